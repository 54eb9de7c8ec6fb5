// Tile fusion compiled: producer and consumer stencils over local arrays (radius 0, 1 and 2; a consumer
// that writes another array, one that overwrites the producer's input, one that overwrites two of them;
// one-dimensional and row-tiled two-dimensional), each tiled by 8 and by 32 from 0 and from 1 over sizes
// that are no multiple of the tile and below it, fused in the copy; both are compiled and run: every nest
// must compute the same. Two compiler runs; then the fused corpus with the address sanitizer and its
// driver (two more).
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "differential_runner.h"
#include "isolated_rewrite.h"
#include "krel/ir/types/array.h"
#include "krel/transformations/loop_tiling.h"
#include "krel/transformations/tile_fusion.h"
#include "loop_fixture.h"

namespace krel::transformations::testing::tile_fusion_differential_checks {
namespace {

using data_flow::TaskletCode;
using krel::testing::add_computation;
using loop_nests::LoopNest;
using loop_nests::NestContext;

// Local arrays of 72 doubles (or 9 rows of 8); a nest's indices stay inside them, its output is the sum of
// two of them over the first 64 elements (8 rows).
constexpr long kLocal = 72;

struct Stencil {
    const char* name;
    // Statements of the producer (over @) and of the consumer (over @), each dst[index] = sum of sources;
    // containers are local arrays named by one letter.
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> produce, consume;
    // The arrays summed into res.
    std::vector<std::string> outputs;
    // Rows of 8 columns tiled by rows: the maps run over rows, each with a column loop inside.
    bool rows = false;
    // Both maps over one variable (and one column variable), as front ends build them.
    bool one_variable = false;
};

std::string with(std::string text, const std::string& name) {
    for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + name.size())) {
        text.replace(at, 1, name);
    }
    return text;
}

// The destination text "X[index]" split.
std::pair<std::string, std::string> target(const std::string& text) {
    const std::size_t open = text.find('[');
    return {text.substr(0, open), text.substr(open + 1, text.size() - open - 2)};
}

// Sums the sources into dst[index] as one block (a copy for one source); subsets as loop_fixture's.
void add_sum(builder::StructuredKRELBuilder& b, scf::Sequence& parent, const std::string& dst,
             const std::string& index, const std::vector<std::pair<std::string, std::string>>& sources) {
    statement(b, parent, sources.size() == 2 ? TaskletCode::fp_add : TaskletCode::assign, dst, index,
              sources);
}

LoopNest stencil_nest(const Stencil& s, long tile, const std::string& init) {
    return {
        std::string(s.name) + ", tile " + std::to_string(tile) + " from " + init,
        [=](builder::StructuredKRELBuilder& b, scf::Sequence& parent, const NestContext& nest) {
            // Rows: 9 rows of 8 columns, indexed [row, column].
            const types::Array flat(loop_nests::kCorpusReal, sym::integer(kLocal));
            const types::Array rows(types::Array(loop_nests::kCorpusReal, sym::integer(8)), sym::integer(9));
            const std::string k = loop_nests::index_local(b, nest.name("k"));
            const std::string c = loop_nests::index_local(b, nest.name("c"));
            const auto cell = [&](const std::string& row) {
                return s.rows ? row + ", " + c : row;
            };
            scf::StructuredLoop& fill = loop_nests::add_loop(b, parent, loop_nests::LoopKind::map, k, "0",
                                                             k + (s.rows ? " < 9" : " < 72"), k + " + 1");
            scf::Sequence* fill_body = &fill.root();
            if (s.rows) {
                fill_body = &loop_nests::add_loop(b, *fill_body, loop_nests::LoopKind::map, c, "0",
                                                  c + " < 8", c + " + 1")
                                 .root();
            }
            const std::string flat_index = s.rows ? "8*" + k + " + " + c : k;
            for (const char* array : {"B", "X", "Y", "Z"}) {
                b.add_container(nest.name(array), s.rows ? static_cast<const types::IType&>(rows) : flat);
                add_sum(b, *fill_body, nest.name(array), cell(k),
                        {{"x", flat_index}, {"x", flat_index + " + " + std::to_string(array[0] - 'A')}});
            }
            // n and m from the runs give sizes 0, 7, 17, 36, 41 and 37 (rows: 0 to 5).
            const std::string size = s.rows ? "n" : "7*n + 3*m";
            for (const auto& [var, statements] :
                 {std::make_pair(std::string("i"), s.produce), std::make_pair(std::string("j"), s.consume)}) {
                const std::string v = nest.name(s.one_variable ? "i" : var);
                scf::StructuredLoop& map = loop_nests::add_loop(b, parent, loop_nests::LoopKind::map, v, init,
                                                                v + " < " + size, v + " + 1");
                scf::Sequence* body = &map.root();
                const std::string column = nest.name((s.one_variable ? "i" : var) + "c");
                const auto at_column = [&](const std::string& row) {
                    return s.rows ? row + ", " + column : row;
                };
                if (s.rows) {
                    loop_nests::index_local(b, column);
                    body = &loop_nests::add_loop(b, *body, loop_nests::LoopKind::map, column, "0",
                                                 column + " < 6", column + " + 1")
                                .root();
                }
                for (const auto& [dst, sources] : statements) {
                    const auto [array, at] = target(dst);
                    std::vector<std::pair<std::string, std::string>> reads;
                    for (const auto& [source, offset] : sources) {
                        reads.push_back({nest.name(source), at_column(with(offset, v))});
                    }
                    add_sum(b, *body, nest.name(array), at_column(with(at, v)), reads);
                }
            }
            const std::string o = loop_nests::index_local(b, nest.name("o"));
            scf::StructuredLoop& out = loop_nests::add_loop(b, parent, loop_nests::LoopKind::map, o, "0",
                                                            o + (s.rows ? " < 8" : " < 64"), o + " + 1");
            scf::Sequence* out_body = &out.root();
            if (s.rows) {
                out_body = &loop_nests::add_loop(b, *out_body, loop_nests::LoopKind::map, c, "0", c + " < 8",
                                                 c + " + 1")
                                .root();
            }
            std::vector<std::pair<std::string, std::string>> outputs;
            for (const std::string& array : s.outputs) {
                outputs.push_back({nest.name(array), cell(o)});
            }
            add_sum(b, *out_body, "res", nest.out(s.rows ? "8*" + o + " + " + c : o), outputs);
        }};
}

struct Fused {
    LoopNest nest;
    long tile;
    int must_apply;
};

std::vector<Fused> fused_nests() {
    const std::vector<Stencil> stencils = {
        {"three-point into another array",
         {{"B[@ + 4]", {{"X", "@ + 3"}, {"X", "@ + 5"}}}},
         {{"Y[@ + 4]", {{"B", "@ + 3"}, {"B", "@ + 5"}}}},
         {"Y", "B"}},
        {"three-point overwriting the input",
         {{"B[@ + 4]", {{"X", "@ + 3"}, {"X", "@ + 5"}}}},
         {{"X[@ + 4]", {{"B", "@ + 3"}, {"B", "@ + 5"}}}},
         {"X", "B"}},
        {"point-wise overwriting the input (radius 0)",
         {{"B[@ + 4]", {{"X", "@ + 3"}, {"X", "@ + 6"}}}},
         {{"X[@ + 4]", {{"B", "@ + 4"}}}},
         {"X", "B"}},
        {"five-point overwriting two inputs (radius 2)",
         {{"B[@ + 4]", {{"X", "@ + 2"}, {"Z", "@ + 6"}}}},
         {{"X[@ + 4]", {{"B", "@ + 2"}, {"B", "@ + 6"}}}, {"Z[@ + 4]", {{"B", "@ + 3"}, {"B", "@ + 5"}}}},
         {"X", "Z"}},
        {"rows, three-point overwriting the input",
         {{"B[@ + 1]", {{"X", "@"}, {"X", "@ + 2"}}}},
         {{"X[@ + 1]", {{"B", "@"}, {"B", "@ + 2"}}}},
         {"X", "B"},
         true},
        {"three-point overwriting the input, both maps over one variable",
         {{"B[@ + 4]", {{"X", "@ + 3"}, {"X", "@ + 5"}}}},
         {{"X[@ + 4]", {{"B", "@ + 3"}, {"B", "@ + 5"}}}},
         {"X", "B"},
         false,
         true},
        {"rows, three-point overwriting the input, both nests over one pair of variables",
         {{"B[@ + 1]", {{"X", "@"}, {"X", "@ + 2"}}}},
         {{"X[@ + 1]", {{"B", "@"}, {"B", "@ + 2"}}}},
         {"X", "B"},
         true,
         true},
    };
    std::vector<Fused> nests;
    for (const Stencil& s : stencils) {
        for (const long tile : {8L, 32L}) {
            for (const std::string init : {"0", "1"}) {
                nests.push_back(
                    {stencil_nest(s, s.rows ? tile / 8 + 1 : tile, init), s.rows ? tile / 8 + 1 : tile, 1});
            }
        }
    }
    return nests;
}

// Both maps of the nest (children 1 and 2) tiled, then fused; 1 when all three applied.
int tile_and_fuse(builder::StructuredKRELBuilder& b, analysis::AnalysisManager& manager, scf::Sequence& nest,
                  long tile) {
    scf::StructuredLoop* tiled[2] = {nullptr, nullptr};
    for (int side = 0; side < 2; ++side) {
        LoopTiling tiling(static_cast<scf::StructuredLoop&>(nest.at(1 + side)),
                          static_cast<std::size_t>(tile));
        if (!tiling.try_apply(b, manager)) {
            return 0;
        }
        tiled[side] = tiling.outer_loop();
    }
    TileFusion fusion(static_cast<scf::Map&>(*tiled[0]), static_cast<scf::Map&>(*tiled[1]));
    return fusion.try_apply(b, manager) ? 1 : 0;
}

TEST(TransformationDifferential, TiledStencilsComputeTheSameFused) {
    KREL_REQUIRE_BACKEND_COMPILER();
    const std::vector<Fused> aimed = fused_nests();
    std::vector<LoopNest> nests;
    for (const Fused& f : aimed) {
        nests.push_back(f.nest);
    }
    vexo::compile::testing::TempDir dir;
    const DifferentialOutcome outcome = run_differential(
        "tile_fusion", nests,
        [&](builder::StructuredKRELBuilder& b, analysis::AnalysisManager&, scf::Sequence& nest,
            std::size_t k) {
            return rewrite_alone(b, nest, nests[k], k,
                                 [&](builder::StructuredKRELBuilder& alone,
                                     analysis::AnalysisManager& manager, scf::Sequence& alone_nest) {
                                     return tile_and_fuse(alone, manager, alone_nest, aimed[k].tile);
                                 });
        },
        dir.path());
    EXPECT_TRUE(outcome.changed_by_refusal.empty());
    for (std::size_t k = 0; k < aimed.size(); ++k) {
        SCOPED_TRACE(aimed[k].nest.name);
        EXPECT_EQ(outcome.applied[k], aimed[k].must_apply);
        EXPECT_EQ(outcome.differences[k], "");
    }
}

// The fused corpus built with the address sanitizer and run by a sanitized driver over the sizes of the
// runs: the widened producers and the window copies read and write nothing outside the arrays.
TEST(TransformationDifferential, FusedStencilsStayInsideTheirArrays) {
    KREL_REQUIRE_BACKEND_COMPILER();
    KREL_REQUIRE_UNSANITIZED_RUNTIME();
    const std::vector<Fused> aimed = fused_nests();
    std::vector<LoopNest> nests;
    for (const Fused& f : aimed) {
        nests.push_back(f.nest);
    }
    auto corpus = loop_nests::build_corpus("tile_fusion_sanitized", nests);
    {
        builder::StructuredKRELBuilder b(*corpus);
        for (std::size_t k = 0; k < nests.size(); ++k) {
            auto& nest = static_cast<scf::Sequence&>(corpus->root().at(k));
            EXPECT_EQ(rewrite_alone(b, nest, nests[k], k,
                                    [&](builder::StructuredKRELBuilder& alone,
                                        analysis::AnalysisManager& manager, scf::Sequence& alone_nest) {
                                        return tile_and_fuse(alone, manager, alone_nest, aimed[k].tile);
                                    }),
                      1)
                << nests[k].name;
        }
        corpus->validate();
    }
    vexo::compile::testing::TempDir dir;
    const std::filesystem::path library = codegen::testing::build_library(
        *corpus, dir.path(), nullptr, nullptr, codegen::testing::sanitized_library_options());
    std::ostringstream driver;
    driver << "#include <cstdint>\n#include <vector>\n"
              "extern \"C\" void tile_fusion_sanitized(int64_t, int64_t, double*, double*);\n"
              "int main() {\n"
              "  const int64_t sizes[6][2] = {{0, 0}, {1, 0}, {2, 1}, {3, 5}, {5, 2}, {4, 3}};\n"
              "  for (const auto& size : sizes) {\n"
              "    std::vector<double> x("
           << loop_nests::kCorpusInput << ", 0.5), res(" << nests.size() * loop_nests::kCorpusSlot
           << ", 0.0);\n"
              "    tile_fusion_sanitized(size[0], size[1], x.data(), res.data());\n"
              "  }\n"
              "  return 0;\n"
              "}\n";
    codegen::testing::run_sanitized_driver(dir.path(), driver.str(), {library});
}

}  // namespace
}  // namespace krel::transformations::testing::tile_fusion_differential_checks
