// Loop nests that compute dot and matrix products, run through einsum detection and conversion into
// "BLAS" dot and GEMM nodes, compiled with -lblas and run: each output equals the product computed here
// and what the same nests give when detection runs alone and the einsum nodes are lowered by their own
// lowering. Dot products in Float and Double from a zero and a non-zero accumulator and x . x; matrix
// products plain, with A and B stored transposed, with a scale factor, A . A, over whole arrays and over
// sub-blocks of wider ones (leading dimensions), in both precisions, the loops in two orders, every C
// starting non-zero. All cases are one function: two compiler runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "../codegen/dispatch_fixture.h"
#include "einsum_steps_kit.h"
#include "krel/ir/data_flow/constant_node.h"
#include "krel/ir/types/array.h"
#include "krel/library_nodes/blas/dot_node.h"
#include "krel/library_nodes/blas/gemm_node.h"
#include "krel/passes/einsum_detection.h"
#include "krel/passes/einsum_passes.h"
#include "krel/passes/visitor_pass.h"
#include "krel/testing/loaded_library.h"
#include "krel/testing/loop_nest_corpus.h"
#include "krel/testing/tasklet_blocks.h"
#include "loop_fixture.h"

namespace krel::transformations::testing::einsum_conversion_end_to_end {
namespace {

using data_flow::TaskletCode;
using krel::testing::add_computation;
using types::PrimitiveType;

// A matrix argument: rows of `width` elements; the product reads or writes rows x cols of it.
struct Matrix {
    long rows, width;
};

// One dot product over n elements. The sum is kept in a local scalar and written to out[0] after
// the loop.
struct DotCase {
    PrimitiveType element;
    long n;
    bool same;       // x . x
    bool from_zero;  // the accumulator starts at 0 instead of out[0]
};

// One product C += A * B, times a scale if asked for, with A taken as m x k and B as k x n once
// any transposition is undone. Each width must be at least the number of columns stored in a row:
// for A that is k, or m when trans_a is set; for B it is n, or k when trans_b is set; for C it is
// n.
struct GemmCase {
    PrimitiveType element;
    long m, n, k;
    long a_width, b_width, c_width;  // row lengths: wider than the product reads for a sub-block
    // scale multiplies by the one element of an extra argument S. square uses A as both factors,
    // so no B argument exists and b_width is ignored; A must then cover both index ranges, which
    // the cases ensure with m = n = k.
    bool trans_a, trans_b, scale, square;
    std::string order;  // loop order, outermost first, of "ijk"
};

// The alternative held in shape decides which builder and which branch of the reference handle the
// case; name only labels failures.
struct Case {
    std::string name;
    std::variant<DotCase, GemmCase> shape;
};

// The position in this list ties everything together: case k owns the containers prefixed "c<k>_"
// and the entry layout.results[k]. The cases together may not declare more than kArguments
// pointers.
const std::vector<Case> kCases{
    {"dot double from zero", DotCase{PrimitiveType::Double, 37, false, true}},
    {"dot double accumulating", DotCase{PrimitiveType::Double, 37, false, false}},
    {"dot float from zero", DotCase{PrimitiveType::Float, 29, false, true}},
    {"dot float accumulating", DotCase{PrimitiveType::Float, 29, false, false}},
    {"dot x . x", DotCase{PrimitiveType::Double, 23, true, false}},
    {"gemm double whole arrays",
     GemmCase{PrimitiveType::Double, 7, 5, 6, 6, 5, 5, false, false, false, false, "ijk"}},
    {"gemm double sub-blocks",
     GemmCase{PrimitiveType::Double, 7, 5, 6, 12, 11, 9, false, false, false, false, "kij"}},
    {"gemm double transposed",
     GemmCase{PrimitiveType::Double, 7, 5, 6, 7, 6, 5, true, true, false, false, "ijk"}},
    {"gemm double transposed sub-blocks",
     GemmCase{PrimitiveType::Double, 4, 3, 5, 9, 8, 10, true, false, false, false, "jik"}},
    {"gemm double scaled",
     GemmCase{PrimitiveType::Double, 6, 4, 5, 5, 4, 4, false, false, true, false, "ijk"}},
    {"gemm double A . A",
     GemmCase{PrimitiveType::Double, 6, 6, 6, 6, 6, 6, false, false, false, true, "ijk"}},
    {"gemm float sub-blocks",
     GemmCase{PrimitiveType::Float, 5, 6, 4, 10, 8, 7, false, false, false, false, "ijk"}},
    {"gemm float transposed scaled",
     GemmCase{PrimitiveType::Float, 5, 3, 4, 5, 4, 3, true, true, true, false, "ikj"}},
    {"gemm float A . A", GemmCase{PrimitiveType::Float, 4, 4, 4, 8, 8, 8, false, false, false, true, "ijk"}},
};

// The number of pointers in the compiled signature, fixed at compile time because the call is
// expanded from an array of this size. The cases use 41 (14 for the dot products, 27 for the
// matrix products), so 7 unused ones fill the rest. Raise it when new cases need more.
inline constexpr std::size_t kArguments = 48;

// One pointer argument of the function and its initial values, laid out as the type says.
struct Argument {
    std::string name;
    PrimitiveType element;
    // Elements in the whole buffer, including the tail of each row that a sub-block product does
    // not touch.
    long count;
};

// Filled while the function is built. The order of arguments is the order of the function's
// parameters, and the call relies on it because it passes pointers by position.
struct Layout {
    std::vector<Argument> arguments;
    // Per case: the argument holding its result.
    std::vector<std::string> results;
};

// A pointer to arrays of `width` elements, so a subset of two indices [r, c] reaches element r *
// width + c of the flat buffer. The width thus becomes the leading dimension, and the reference
// uses the same formula.
std::unique_ptr<types::IType> rows_type(PrimitiveType element, long width) {
    return std::make_unique<types::Pointer>(types::Array(types::Scalar(element), sym::integer(width)));
}

// Declares the parameter and records it in the layout in one step, so that the two orders cannot
// drift apart. Parameters added any other way would shift the pointers passed at the call.
void add_argument(builder::StructuredKRELBuilder& b, Layout& layout, const std::string& name,
                  const types::IType& type, PrimitiveType element, long count) {
    b.add_container(name, type, true);
    layout.arguments.push_back({name, element, count});
}

// res = value of a literal, as a block of one assign tasklet reading a constant.
void assign_literal(builder::StructuredKRELBuilder& b, scf::Sequence& parent, const std::string& target,
                    const std::string& literal, PrimitiveType element) {
    scf::Block& block = b.add_block(parent);
    auto& tasklet = b.add_tasklet(block, TaskletCode::assign, "out", {"in0"});
    b.add_computational_memlet(block, b.add_constant(block, literal, types::Scalar(element)), tasklet, "in0",
                               {});
    b.add_computational_memlet(block, tasklet, "out", b.add_access(block, target), {});
}

// Builds three steps in the root: s = 0 or out[0], a loop with s = x[i] * y[i] + s, then out[0] =
// s. Without from_zero the old out[0] is part of the result.
void build_dot(builder::StructuredKRELBuilder& b, Layout& layout, const std::string& p, const DotCase& c) {
    const types::Scalar scalar(c.element);
    const types::Pointer vector(scalar);
    add_argument(b, layout, p + "x", vector, c.element, c.n);
    if (!c.same) {
        add_argument(b, layout, p + "y", vector, c.element, c.n);
    }
    add_argument(b, layout, p + "out", vector, c.element, 1);
    layout.results.push_back(p + "out");
    const std::string s = p + "s", i = p + "i";
    b.add_container(s, scalar);
    b.add_container(i, loop_nests::kCorpusIndex);
    scf::Sequence& root = b.subject().root();
    // With a zero start the random initial out[0] is never read and must not show up in the
    // result; the other branch loads it.
    if (c.from_zero) {
        assign_literal(b, root, s, "0.0", c.element);
    } else {
        add_computation(b, root, TaskletCode::assign, s, "", {{p + "out", "0"}});
    }
    scf::For& loop =
        b.add_for(root, sym::symbol(i), cond(i + " < " + std::to_string(c.n)), e("0"), e(i + " + 1"));
    // The accumulator goes in as the third operand, the addend of the fused multiply-add. For x .
    // x both factors read the same container.
    add_computation(b, loop.root(), TaskletCode::fp_fma, s, "",
                    {{p + "x", i}, {c.same ? p + "x" : p + "y", i}, {s, ""}});
    add_computation(b, root, TaskletCode::assign, p + "out", "0", {{s, ""}});
}

// Builds a perfect nest of three loops whose single block computes C[i, j] = A * B + C[i, j]. C is
// updated in place and never cleared, so the loops can stand in any order and the initial C stays
// in the sum.
void build_gemm(builder::StructuredKRELBuilder& b, Layout& layout, const std::string& p, const GemmCase& c) {
    // Stored shapes: A is m x k (k x m transposed), B k x n (n x k), C m x n.
    const long a_rows = c.trans_a ? c.k : c.m, b_rows = c.trans_b ? c.n : c.k;
    // Whole rows are allocated, not just the part that is read: the double sub-block case has 7
    // rows of 12, 84 elements, of which the product reads 7 x 6 = 42.
    add_argument(b, layout, p + "A", *rows_type(c.element, c.a_width), c.element, a_rows * c.a_width);
    if (!c.square) {
        add_argument(b, layout, p + "B", *rows_type(c.element, c.b_width), c.element, b_rows * c.b_width);
    }
    add_argument(b, layout, p + "C", *rows_type(c.element, c.c_width), c.element, c.m * c.c_width);
    layout.results.push_back(p + "C");
    // The factor is loaded from S[0] into a local once, ahead of the loops; t holds the scaled
    // element of A inside the innermost block.
    if (c.scale) {
        add_argument(b, layout, p + "S", types::Pointer(types::Scalar(c.element)), c.element, 1);
        b.add_container(p + "s", types::Scalar(c.element));
        b.add_container(p + "t", types::Scalar(c.element));
        add_computation(b, b.subject().root(), TaskletCode::assign, p + "s", "", {{p + "S", "0"}});
    }
    const std::map<char, std::pair<std::string, long>> loops{
        {'i', {p + "i", c.m}}, {'j', {p + "j", c.n}}, {'k', {p + "k", c.k}}};
    // body moves one level down per letter: "kij" puts the k loop in the root, i inside k and j
    // inside i, and leaves body at the innermost sequence, where the block is added.
    scf::Sequence* body = &b.subject().root();
    for (const char letter : c.order) {
        const auto& [var, extent] = loops.at(letter);
        b.add_container(var, loop_nests::kCorpusIndex);
        body = &b.add_for(*body, sym::symbol(var), cond(var + " < " + std::to_string(extent)), e("0"),
                          e(var + " + 1"))
                    .root();
    }
    const std::string i = p + "i", j = p + "j", k = p + "k";
    // Index text in the form "row, column" of the stored matrix; a transposed operand swaps the
    // two, so A is read at [k, i] instead of [i, k].
    const std::string a_index = c.trans_a ? k + ", " + i : i + ", " + k;
    const std::string b_index = c.trans_b ? j + ", " + k : k + ", " + j;
    const std::string a = p + "A", bb = c.square ? p + "A" : p + "B", out = p + "C";
    // Splits such a text at its comma into the two index expressions of a memlet.
    const auto pair = [](const std::string& text) {
        const std::size_t comma = text.find(',');
        return std::vector<sym::Expression>{e(text.substr(0, comma)), e(text.substr(comma + 1))};
    };
    scf::Block& block = b.add_block(*body);
    // C gets two access nodes, one read and one written, so that the data flow runs from the old
    // value through the tasklet to the new one without forming a cycle.
    auto& c_read = b.add_access(block, out);
    auto& c_written = b.add_access(block, out);
    auto& fma = b.add_tasklet(block, TaskletCode::fp_fma, "out", {"in0", "in1", "in2"});
    // Scaled form: t = s * A first, then t takes the place of A as the first factor, so the block
    // holds two chained tasklets instead of one.
    if (c.scale) {
        auto& t = b.add_access(block, p + "t");
        auto& product = b.add_tasklet(block, TaskletCode::fp_mul, "out", {"in0", "in1"});
        b.add_computational_memlet(block, b.add_access(block, p + "s"), product, "in0", {});
        b.add_computational_memlet(block, b.add_access(block, a), product, "in1", pair(a_index));
        b.add_computational_memlet(block, product, "out", t, {});
        b.add_computational_memlet(block, t, fma, "in0", {});
    } else {
        b.add_computational_memlet(block, b.add_access(block, a), fma, "in0", pair(a_index));
    }
    b.add_computational_memlet(block, b.add_access(block, bb), fma, "in1", pair(b_index));
    b.add_computational_memlet(block, c_read, fma, "in2", pair(i + ", " + j));
    b.add_computational_memlet(block, fma, "out", c_written, pair(i + ", " + j));
}

// Puts all the cases one after another in the root of a single function. The result depends only
// on kCases, so two calls with different names give the same nests and the same layout.
std::unique_ptr<StructuredKREL> build(const std::string& name, Layout& layout) {
    builder::StructuredKRELBuilder b(name, FunctionType_CPU);
    for (std::size_t k = 0; k < kCases.size(); ++k) {
        const std::string prefix = "c" + std::to_string(k) + "_";
        if (const auto* dot = std::get_if<DotCase>(&kCases[k].shape)) {
            build_dot(b, layout, prefix, *dot);
        } else {
            build_gemm(b, layout, prefix, std::get<GemmCase>(kCases[k].shape));
        }
    }
    // Unused pointers up to a fixed count, so that the entry is called with exactly its parameters.
    while (layout.arguments.size() < kArguments) {
        add_argument(b, layout, "unused" + std::to_string(layout.arguments.size()),
                     types::Pointer(types::Scalar(PrimitiveType::Double)), PrimitiveType::Double, 1);
    }
    b.subject().validate();
    return b.move();
}

using Values = std::map<std::string, std::vector<double>>;

// The seed is fixed and values are drawn in argument order, so every run of the test sees the same
// data.
Values initial_values(const Layout& layout) {
    std::mt19937 generator(20261218);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    Values values;
    for (const Argument& argument : layout.arguments) {
        std::vector<double>& data = values[argument.name];
        for (long k = 0; k < argument.count; ++k) {
            // Values for Float arguments are rounded to float here, so the reference, which works
            // in double, starts from exactly the numbers the compiled code reads.
            data.push_back(argument.element == PrimitiveType::Float ? static_cast<float>(value(generator))
                                                                    : value(generator));
        }
    }
    return values;
}

// What np.dot / np.matmul (with out += and the scale) give, in double.
void reference(const std::string& p, const Case& c, Values& values) {
    if (const auto* dot = std::get_if<DotCase>(&c.shape)) {
        const std::vector<double>& x = values.at(p + "x");
        const std::vector<double>& y = values.at(dot->same ? p + "x" : p + "y");
        // Mirrors the two ways the built nest starts its accumulator.
        double sum = dot->from_zero ? 0.0 : values.at(p + "out")[0];
        for (long i = 0; i < dot->n; ++i) {
            sum += x[i] * y[i];
        }
        values[p + "out"][0] = sum;
        return;
    }
    const GemmCase& g = std::get<GemmCase>(c.shape);
    const std::vector<double>& a = values.at(p + "A");
    const std::vector<double>& b = values.at(g.square ? p + "A" : p + "B");
    std::vector<double>& out = values.at(p + "C");
    const double s = g.scale ? values.at(p + "S")[0] : 1.0;
    // When A is also the right factor, its rows have A's width, whatever b_width says.
    const long b_width = g.square ? g.a_width : g.b_width;
    for (long i = 0; i < g.m; ++i) {
        for (long j = 0; j < g.n; ++j) {
            double sum = 0.0;
            for (long k = 0; k < g.k; ++k) {
                // Flat index of the stored element. In the transposed sub-block case, with a_width
                // 9, the factor for i = 2, k = 3 sits at 3 * 9 + 2 = 29.
                const double left = g.trans_a ? a[k * g.a_width + i] : a[i * g.a_width + k];
                const double right = g.trans_b ? b[j * b_width + k] : b[k * b_width + j];
                sum += s * left * right;
            }
            // Adds to the initial C and leaves the elements past column n of each row alone, so
            // the later comparison of the whole buffer also catches writes outside the sub-block.
            out[i * g.c_width + j] += sum;
        }
    }
}

// Runs the entry on copies of the values, every argument a pointer in declaration order.
Values run(krel::testing::LoadedLibrary& library, const std::string& name, const Layout& layout,
           const Values& initial) {
    // Each argument is copied into a buffer of its own element type. Both outer vectors are
    // reserved for the full count, so neither regrows while pointers into its elements are
    // collected.
    std::vector<std::vector<double>> doubles;
    std::vector<std::vector<float>> floats;
    doubles.reserve(layout.arguments.size());
    floats.reserve(layout.arguments.size());
    std::array<void*, kArguments> pointers{};
    for (std::size_t k = 0; k < layout.arguments.size(); ++k) {
        const Argument& argument = layout.arguments[k];
        const std::vector<double>& data = initial.at(argument.name);
        if (argument.element == PrimitiveType::Float) {
            floats.emplace_back(data.begin(), data.end());
            pointers[k] = floats.back().data();
        } else {
            doubles.push_back(data);
            pointers[k] = doubles.back().data();
        }
    }
    // All arguments are data pointers, passed as such whatever they point to.
    auto* entry = library.entry<void()>(name);
    // The entry is looked up as a function without parameters and cast to one taking kArguments
    // void pointers; the index sequence unpacks the array into that many arguments. The layout
    // must therefore hold exactly kArguments entries.
    std::apply([&](auto... p) { reinterpret_cast<void (*)(decltype(p)...)>(entry)(p...); },
               [&]<std::size_t... I>(std::index_sequence<I...>) {
                   return std::make_tuple(pointers[I]...);
               }(std::make_index_sequence<std::tuple_size_v<decltype(pointers)>>{}));
    Values result;
    // Doubles and floats were stored in separate lists, each in argument order, so one counter per
    // list finds every buffer again.
    std::size_t d = 0, f = 0;
    for (const Argument& argument : layout.arguments) {
        if (argument.element == PrimitiveType::Float) {
            result[argument.name] = std::vector<double>(floats[f].begin(), floats[f].end());
            ++f;
        } else {
            result[argument.name] = doubles[d++];
        }
    }
    return result;
}

// Returns "" when all elements agree, else the first mismatch. The tolerance is relative above
// magnitude 1 and absolute below it: with 1e-4, an expected 20 may be off by 0.002 and an expected
// 0.5 by 0.0001.
std::string first_difference(const std::vector<double>& expected, const std::vector<double>& actual,
                             double tolerance) {
    for (std::size_t k = 0; k < expected.size(); ++k) {
        if (std::fabs(expected[k] - actual[k]) > tolerance * std::max(1.0, std::fabs(expected[k]))) {
            return "[" + std::to_string(k) + "]: " + std::to_string(expected[k]) + " expected, " +
                   std::to_string(actual[k]);
        }
    }
    return "";
}

// Counts the library nodes of type Node, or derived from it, in the blocks below the function's
// root.
template <class Node> std::size_t count_nodes(StructuredKREL& function) {
    std::size_t count = 0;
    for (scf::Block* block : einsum_steps::blocks_below(function.root())) {
        for (data_flow::LibraryNode* node : block->dataflow().library_nodes()) {
            count += dynamic_cast<Node*>(node) != nullptr ? 1 : 0;
        }
    }
    return count;
}

// Builds the same function twice, turns one copy into BLAS nodes and expands the einsum nodes of
// the other, then runs both on the same initial values and compares each with the reference.
TEST(EinsumConversionEndToEnd, ConvertedProductsComputeWhatTheLoopsAndTheLoweredEinsumsCompute) {
    Layout layout, unused;
    auto converted = build("einsum_blas", layout);
    auto lowered = build("einsum_lowered", unused);
    // Must hold before anything runs: with more arguments than kArguments the pointer array would
    // be overrun.
    ASSERT_EQ(layout.arguments.size(), kArguments);
    std::size_t dots = 0, gemms = 0;
    for (const Case& c : kCases) {
        (std::holds_alternative<DotCase>(c.shape) ? dots : gemms)++;
    }
    {
        builder::StructuredKRELBuilder b(*converted);
        analysis::AnalysisManager manager(*converted);
        // Detection has to come first, since the conversion works on the einsum nodes it creates.
        // The counts then require that no einsum node is left and that there is one BLAS node per
        // case, of the expected kinds.
        EXPECT_TRUE(passes::EinsumDetectionPass().run(b, manager, false));
        EXPECT_TRUE(passes::VisitorPass<passes::EinsumConversion>().run(b, manager, false));
        EXPECT_EQ(count_nodes<math::tensor::EinsumNode>(*converted), 0u);
        EXPECT_EQ(count_nodes<math::blas::DotNode>(*converted), dots);
        EXPECT_EQ(count_nodes<math::blas::GEMMNode>(*converted), gemms);
        converted->validate();
    }
    {
        builder::StructuredKRELBuilder b(*lowered);
        analysis::AnalysisManager manager(*lowered);
        EXPECT_TRUE(passes::EinsumDetectionPass().run(b, manager, false));
        EXPECT_EQ(count_nodes<math::tensor::EinsumNode>(*lowered), kCases.size());
        passes::VisitorPass<passes::EinsumExpansion> expansion;
        // Repeats the expansion until a pass reports no change; all the work happens in the
        // condition.
        while (expansion.run(b, manager, false)) {
        }
        EXPECT_EQ(count_nodes<math::tensor::EinsumNode>(*lowered), 0u);
        lowered->validate();
    }
    vexo::compile::testing::TempDir dir;
    std::filesystem::create_directories(dir.path() / "blas");
    std::filesystem::create_directories(dir.path() / "lowered");
    krel::testing::LoadedLibrary blas(
        codegen::testing::build_library(*converted, dir.path() / "blas", nullptr, nullptr, {"-lblas"}));
    krel::testing::LoadedLibrary loops(
        codegen::testing::build_library(*lowered, dir.path() / "lowered", nullptr, nullptr));
    const Values initial = initial_values(layout);
    // The reference updates the results in place, and each case touches only its own prefix.
    Values expected = initial;
    for (std::size_t k = 0; k < kCases.size(); ++k) {
        reference("c" + std::to_string(k) + "_", kCases[k], expected);
    }
    const Values from_blas = run(blas, "einsum_blas", layout, initial);
    const Values from_loops = run(loops, "einsum_lowered", layout, initial);
    for (std::size_t k = 0; k < kCases.size(); ++k) {
        SCOPED_TRACE(kCases[k].name);
        const bool single = std::visit(
            [](const auto& shape) { return shape.element == PrimitiveType::Float; }, kCases[k].shape);
        // The reference sums in double, so Float results carry far larger rounding errors and get
        // the wider bound.
        const double tolerance = single ? 1e-4 : 1e-12;
        const std::string& result = layout.results[k];
        EXPECT_EQ(first_difference(expected.at(result), from_blas.at(result), tolerance), "") << "BLAS";
        EXPECT_EQ(first_difference(expected.at(result), from_loops.at(result), tolerance), "") << "lowered";
    }
    // Nothing else changed: every input argument comes back as it went in.
    for (const Argument& argument : layout.arguments) {
        // Inputs and padding arguments are compared exactly, without a tolerance, because nothing
        // should have written to them.
        if (std::find(layout.results.begin(), layout.results.end(), argument.name) == layout.results.end()) {
            EXPECT_EQ(from_blas.at(argument.name), initial.at(argument.name)) << argument.name;
        }
    }
}

}  // namespace
}  // namespace krel::transformations::testing::einsum_conversion_end_to_end
