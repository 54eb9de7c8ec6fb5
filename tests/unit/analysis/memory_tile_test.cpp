// Extents and linear ranges of memory tiles: simplified per dimension, over-approximated on request, and
// unknown wherever a bound is unknown or mentions the unbounded marker of a pointer's outermost extent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krel/analysis/memory_tile.h"
#include "krel/symbolic/simplification.h"
#include "tests/unit/analysis/analysis_fixture.h"

namespace analysis_test {
namespace {

using krel::analysis::MemoryTile;
using krel::math::tensor::TensorLayout;

// The text "null" becomes a default-constructed expression, the table's way to write an unknown
// bound or result; other texts go through e().
std::vector<sym::Expression> exprs(const std::vector<std::string>& texts) {
    std::vector<sym::Expression> result;
    for (const std::string& t : texts) {
        result.push_back(t == "null" ? sym::Expression() : e(t));
    }
    return result;
}

// The texts of the results next to those of the expected expressions brought into the same form.
std::string texts(const std::vector<sym::Expression>& list) {
    // Each entry ends in "; ", so lists of different lengths give different texts and one string
    // comparison checks both count and content.
    std::string result;
    for (const auto& x : list) {
        result += text(x) + "; ";
    }
    return result;
}
// Only the expected side is expanded and simplified here. The tile's own results are compared as
// they come, so they must already have that form. Null entries skip both calls.
std::string normal(const std::vector<std::string>& expected) {
    std::vector<sym::Expression> list;
    for (const auto& x : exprs(expected)) {
        list.push_back(x.is_null() ? x : sym::simplify(sym::expand(x)));
    }
    return texts(list);
}

// Bounds are inclusive: min 0 and max 3 give the extent 4. The two entries of range are inclusive
// positions as well, with strides and offset applied.
struct TileCase {
    std::string label;
    std::vector<std::string> min;
    std::vector<std::string> max;
    std::vector<std::string> shape;
    std::vector<std::string> strides;
    std::string offset;
    std::vector<std::string> extents;
    std::vector<std::string> approx;
    std::vector<std::string> range;
};

TEST(MemoryTile, ExtentsAndRanges) {
    const std::string unbounded = "__unbounded__";
    const std::vector<TileCase> cases = {
        {"no dimensions", {}, {}, {}, {}, "1 + k", {}, {}, {"1 + k", "1 + k"}},
        {"two rows of a matrix",
         {"i", "0"},
         {"i + 1", "N - 1"},
         {"M", "N"},
         {"N", "1"},
         "0",
         {"2", "N"},
         {"2", "N"},
         {"i*N", "i*N + 2*N - 1"}},
        {"the marker in one bound",
         {"0", "0"},
         {unbounded + " - 1", "N - 1"},
         {unbounded, "N"},
         {"N", "1"},
         "0",
         {"null", "N"},
         {"null", "N"},
         {"null", "null"}},
        {"the marker only in the layout's outer extent",
         {"0", "j"},
         {"3", "j"},
         {unbounded, "N"},
         {"N", "1"},
         "0",
         {"4", "1"},
         {"4", "1"},
         {"j", "3*N + j"}},
        {"a stride of two spans the gaps", {"0"}, {"3"}, {"8"}, {"2"}, "0", {"4"}, {"4"}, {"0", "6"}},
        {"an offset", {"1"}, {"N"}, {"N + 1"}, {"1"}, "5", {"N"}, {"N"}, {"6", "5 + N"}},
        {"a minimum is over-approximated",
         {"0"},
         {"min(N, 8) - 1"},
         {"8"},
         {"1"},
         "0",
         {"min(8, N)"},
         {"8"},
         {"0", "min(8, N) - 1"}},
        {"an unknown bound",
         {"null", "0"},
         {"3", "N"},
         {"4", "N"},
         {"N", "1"},
         "0",
         {"null", "1 + N"},
         {"null", "1 + N"},
         {"null", "null"}},
    };
    // Range ends are the offset plus each bound times its stride. For the two matrix rows the high
    // end is (i + 1)*N + (N - 1) = i*N + 2*N - 1; with stride two, 3*2 = 6, although just 4
    // elements are touched.
    for (const TileCase& c : cases) {
        // The tile counts as bounded unless the outermost extent is the marker. The empty() test
        // must come first, because front() on an empty shape is undefined.
        const MemoryTile tile{"A", exprs(c.min), exprs(c.max),
                              TensorLayout(exprs(c.shape), exprs(c.strides), e(c.offset)),
                              c.shape.empty() || c.shape.front() != unbounded};
        EXPECT_EQ(texts(tile.extents()), normal(c.extents)) << c.label;
        // Approximation changes just the case with a minimum: min(8, N) becomes the constant 8,
        // while its exact range keeps the minimum.
        EXPECT_EQ(texts(tile.extents_approx()), normal(c.approx)) << c.label;
        // One unknown dimension makes both ends null, even where the other dimension still has a
        // known extent.
        const auto [low, high] = tile.contiguous_range();
        EXPECT_EQ(texts({low, high}), normal(c.range)) << c.label;

        // A copy shares the expressions and answers alike.
        const MemoryTile copy(tile);
        EXPECT_EQ(texts(copy.extents()), texts(tile.extents())) << c.label;
        EXPECT_EQ(copy.bounded, tile.bounded) << c.label;
    }
}

TEST(MemoryTile, TheMarker) {
    EXPECT_EQ(MemoryTile::unbounded()->get_name(), "__unbounded__");
    // The marker has to be found inside sums, products and function arguments, not only as a whole
    // expression.
    EXPECT_TRUE(MemoryTile::is_unbounded(e("2*__unbounded__ + N")));
    EXPECT_TRUE(MemoryTile::is_unbounded(e("min(N, __unbounded__)")));
    // One underscore fewer is a different symbol, so names must match in full. A null expression,
    // tested next, counts as not unbounded.
    EXPECT_FALSE(MemoryTile::is_unbounded(e("__unbounded_ + 1")));
    EXPECT_FALSE(MemoryTile::is_unbounded(sym::Expression()));
}

}  // namespace
}  // namespace analysis_test
