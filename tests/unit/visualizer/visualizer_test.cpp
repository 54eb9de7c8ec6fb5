/*
 * Drives single steps of the visualizer through ProbeVisualizer: access paths, tasklet texts,
 * replacement and escaping in expressions, and dispatch on node and function kinds. The table
 * tests run each row on a new probe and compare what it gives back with the expected text. The
 * failure tests check the exception type, in places also its message or that no text was written
 * before the throw.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "krel/ir/exceptions.h"
#include "krel/ir/types/array.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/structure.h"
#include "krel/ir/types/tensor.h"
#include "sketch.h"
#include "tests/unit/data_flow/graph_fixture.h"

namespace krel::testing {
namespace {

using df::TaskletCode;

TEST(VisualizerSubset, AccessPathsThroughEveryKindOfType) {
    SketchKREL ir;
    types::StructureDefinition pair("Pair", false);
    pair.add_member(types::Scalar(PrimitiveType::Int32));
    pair.add_member(types::Array(types::Scalar(PrimitiveType::Double), sym::integer(4)));
    // The Structure type below carries only the name "Pair", so the definition has to be
    // registered in the function the visualizer works on before a member can be resolved.
    ir.define_structure(pair);

    const auto i = sym::symbol("i"), j = sym::symbol("j"), k = sym::symbol("k");
    const auto N = sym::symbol("N"), M = sym::symbol("M");
    const types::Scalar scalar(PrimitiveType::Double);
    const types::Array row(scalar, N);
    const types::Array matrix(row, M);
    const types::Pointer opaque;
    const types::Pointer to_double(scalar);
    const types::Structure structure("Pair");
    const types::Tensor tensor(scalar, {N, M});
    const types::Pointer to_tensor(tensor);

    struct Case {
        std::string what;
        std::vector<sym::Expression> subset;
        const types::IType* type;
        // Position in the subset where printing starts. For {i, j} on the matrix, 1 gives "[j]"; a
        // start equal to the subset's size gives no text.
        int from;
        std::string text;
    };
    // Each index consumes one layer of the type, and once no type is left the rest is marked
    // "(rogue)". For {i, j} on a scalar, i prints as "[i]", then nothing remains for j, giving
    // "[i](rogue)[j]". A constant member index such as 1 selects the array member, so k can still
    // index it; a symbolic one leaves the member's type unknown, so j becomes rogue. A tensor
    // consumes one index per axis and prints the extent beside it.
    const Case cases[] = {
        {"empty subset", {}, &to_double, 0, ""},
        {"start at the end", {i}, &to_double, 1, ""},
        {"past a scalar", {i, j}, &scalar, 0, "[i](rogue)[j]"},
        {"no type at all", {i}, nullptr, 0, "(rogue)[i]"},
        {"array of arrays", {i, j}, &matrix, 0, "[i][j]"},
        {"from the second position", {i, j}, &matrix, 1, "[j]"},
        {"typed pointer", {i}, &to_double, 0, "[i]"},
        {"opaque pointer at 0", {sym::zero()}, &opaque, 0, "[0]"},
        {"opaque pointer at 4", {sym::integer(4)}, &opaque, 0, "[4]#illgl"},
        {"structure member by constant", {sym::one(), k}, &structure, 0, ".member_1[k]"},
        {"structure member by symbol", {k, j}, &structure, 0, ".member[k](rogue)[j]"},
        {"tensor, every axis", {i, j}, &tensor, 0, "[i:N][j:M]"},
        {"tensor, first axis only", {i}, &tensor, 0, "[i:N]"},
        {"tensor, then its element", {i, j, k}, &tensor, 0, "[i:N][j:M][k]"},
        {"pointer to a tensor", {sym::zero(), i, j}, &to_tensor, 0, "[0][i:N][j:M]"},
        {"expression texts",
         {sym::add(i, sym::integer(2)), sym::mul(sym::integer(3), j)},
         &matrix,
         0,
         "[2 + i][3*j]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new visualizer for each row keeps the text of one case out of the next.
        ProbeVisualizer visualizer(ir);
        visualizer.visualizeSubset(c.subset, c.type, c.from);
        EXPECT_EQ(visualizer.take(), c.text);
    }
}

TEST(VisualizerSubset, FailuresOfLookupsPassThrough) {
    SketchKREL ir;
    types::StructureDefinition single("Single", false);
    single.add_member(types::Scalar(PrimitiveType::Int32));
    ir.define_structure(single);
    ProbeVisualizer visualizer(ir);
    const types::Structure missing("Missing");
    EXPECT_THROW(visualizer.visualizeSubset({sym::zero()}, &missing, 0), InvalidKRELException);
    const types::Structure present("Single");
    // "Single" has one member, index 0, so 1 is the first index past the end.
    EXPECT_THROW(visualizer.visualizeSubset({sym::integer(1)}, &present, 0), std::out_of_range);
    // The subset has one entry, so dimension 1 is just past the end and -1 just before the start;
    // both must be refused.
    EXPECT_THROW(visualizer.subsetRangeString({sym::zero()}, 1), std::out_of_range);
    EXPECT_THROW(visualizer.subsetRangeString({sym::zero()}, -1), std::out_of_range);
}

TEST(VisualizerTasklet, OperationTexts) {
    TestFunction function;
    TestGraph graph;
    struct Case {
        TaskletCode code;
        std::vector<std::string> inputs;
        std::string text;
    };
    // Signed and unsigned division both print "/", while smin and umax keep the signedness
    // visible. Codes without a text of their own, here int_eq, int_abs and fp_neg, fall back to
    // "?" with whatever inputs they have, even none. Assign shows its bare input, and the fused
    // multiply-add is written infix.
    const Case cases[] = {
        {TaskletCode::assign, {"_in"}, "_in"},
        {TaskletCode::assign, {"1.5"}, "1.5"},
        {TaskletCode::fp_add, {"_in1", "_in2"}, "+(_in1, _in2)"},
        {TaskletCode::int_sub, {"_in1", "_in2"}, "-(_in1, _in2)"},
        {TaskletCode::fp_mul, {"_in1", "_in2"}, "*(_in1, _in2)"},
        {TaskletCode::int_udiv, {"_in1", "_in2"}, "/(_in1, _in2)"},
        {TaskletCode::int_sdiv, {"_in1", "_in2"}, "/(_in1, _in2)"},
        {TaskletCode::fp_rem, {"_in1", "_in2"}, "%(_in1, _in2)"},
        {TaskletCode::fp_one, {"_in1", "_in2"}, "of!=(_in1, _in2)"},
        {TaskletCode::int_smin, {"_in1", "_in2"}, "smin(_in1, _in2)"},
        {TaskletCode::int_umax, {"_in1", "_in2"}, "umax(_in1, _in2)"},
        {TaskletCode::int_eq, {"_in1", "_in2"}, "?(_in1, _in2)"},
        {TaskletCode::int_abs, {"_in1"}, "?(_in1)"},
        {TaskletCode::fp_neg, {}, "?()"},
        {TaskletCode::fp_fma, {"a", "b", "c"}, "a * b + c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ProbeVisualizer visualizer(function);
        visualizer.visualizeTasklet(graph.tasklet(c.code, c.inputs));
        EXPECT_EQ(visualizer.take(), c.text);
    }
}

TEST(VisualizerTasklet, MalformedTaskletsFailBeforeWriting) {
    TestFunction function;
    TestGraph graph;
    // One probe serves both failing calls, so the empty text at the end covers them together.
    ProbeVisualizer visualizer(function);
    // Caught by hand instead of with EXPECT_THROW because the message is compared too; ADD_FAILURE
    // reports the case where nothing is thrown.
    try {
        visualizer.visualizeTasklet(graph.tasklet(TaskletCode::fp_fma, {"a", "b"}));
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "FMA requires 3 arguments");
    }
    EXPECT_THROW(visualizer.visualizeTasklet(graph.tasklet(TaskletCode::assign, {})), std::out_of_range);
    EXPECT_EQ(visualizer.take(), "");
}

TEST(VisualizerExpression, ReplacementsApplyInOrderWithoutOverlap) {
    TestFunction function;
    struct Case {
        std::vector<std::pair<std::string, std::string>> replacements;
        std::string text;
        std::string result;
    };
    // Pairs run one after another over the whole text: with a to b and then b to c, "ab" becomes
    // "bb" and then "cc". Within one pair, inserted text is not searched again: "aaaa" with aa to
    // a gives "aa", where a rescan would shrink it to "a". An empty search string matches
    // everywhere, so it must be skipped.
    const Case cases[] = {
        {{}, "", ""},
        {{}, "i + 1", "i + 1"},
        {{{"a", "bb"}}, "aXa", "bbXbb"},
        {{{"a", "bb"}}, "aaa", "bbbbbb"},
        {{{"aa", "a"}}, "aaaa", "aa"},
        {{{"a", "b"}, {"b", "c"}}, "ab", "cc"},
        {{{"x", "y"}}, "abc", "abc"},
        {{{"", "z"}}, "abc", "abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ProbeVisualizer visualizer(function);
        visualizer.replacements_ = c.replacements;
        EXPECT_EQ(visualizer.expression(c.text), c.result);
    }
}

TEST(VisualizerExpression, DotEscapesAfterTheReplacements) {
    TestFunction function;
    ProbeVisualizer visualizer(function);
    EXPECT_EQ(visualizer.expression("a\"b\\c"), "a\\\"b\\\\c");
    // The replacement itself brings in a quote. Escaping first would miss it and leave a bare
    // quote in the label.
    visualizer.replacements_ = {{"q", "\""}};
    EXPECT_EQ(visualizer.expression("q"), "\\\"");
}

// A control flow node whose kind the dispatch does not know. The overrides do the least needed to
// make the class concrete.
class Stray : public scf::ControlFlowNode {
public:
    Stray() : ControlFlowNode(7, DebugInfo(), nullptr) {}
    ElementType element_type() const override { return ElementType_Memlet; }
    void validate(const Function&) const override {}
    // Declaring this overload hides the other replace overloads of Element, so the
    // using-declaration brings them back into scope.
    void replace(sym::Expression, sym::Expression) override {}
    using Element::replace;
    bool accept(visitor::ActualStructuredKRELVisitor&) override { return false; }
};

TEST(VisualizerDispatch, UnknownKindsAndFormsAreRefused) {
    SketchKREL ir;
    ProbeVisualizer visualizer(ir);
    try {
        visualizer.visualizeNode(ir, Stray());
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Unsupported control flow node");
    }
    EXPECT_EQ(visualizer.take(), "");

    // A plain Function is accepted by the visualizer's constructor, which stands outside the try
    // block; the refusal comes from visualize().
    Function neither("g", FunctionType_CPU);
    ProbeVisualizer of_neither(neither);
    try {
        of_neither.visualize();
        ADD_FAILURE() << "no exception";
    } catch (const InvalidKRELException& e) {
        EXPECT_EQ(std::string(e.what()), "Visualizer: Invalid KREL type");
    }
}

}  // namespace
}  // namespace krel::testing
