/*
 * Checks the tasklets of a data flow graph: how many inputs a code takes, which message validation
 * gives, which cast predicates hold for an assign, and what removing a memlet does to the node.
 * The tests declare containers in a TestFunction, build nodes and memlets in a TestGraph, and then
 * question the tasklet, mostly through validation_message or holding_predicates. The two
 * parameterised suites keep their cases in tables, one row per graph to build. The type rule table
 * uses raw code numbers, so it depends on the numbering that the first test pins in part.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "graph_fixture.h"

namespace {

using namespace krel::testing;
using df::TaskletCode;

// Casts without a range check, so that tests can also build codes such as 52 that name no
// operation.
TaskletCode code_of(std::uint32_t value) {
    return static_cast<TaskletCode>(value);
}

TEST(TaskletCode, ArityOfEveryCode) {
    std::vector<std::size_t> arities;
    for (std::uint32_t value = 0; value <= 51; ++value) {
        arities.push_back(df::arity(code_of(value)));
    }
    // Two inputs is the common arity, so the list starts as 52 twos and only the exceptions are
    // patched. Comparing whole lists shows every wrong code in one failure.
    std::vector<std::size_t> expected(52, 2);
    expected[0] = 1;   // assign
    expected[1] = 1;   // fp_neg
    expected[7] = 3;   // fp_fma
    expected[51] = 1;  // int_abs
    EXPECT_EQ(arities, expected);
    // The message tables below spell codes as numbers. These checks fix where the floating point
    // codes end (21) and the integer codes begin (22), so an enumerator inserted in between is
    // noticed.
    EXPECT_EQ(static_cast<std::uint32_t>(TaskletCode::fp_uno), 21u);
    EXPECT_EQ(static_cast<std::uint32_t>(TaskletCode::int_add), 22u);
    EXPECT_EQ(static_cast<std::uint32_t>(TaskletCode::int_ult), 50u);
}

TEST(TaskletCode, CodePastTheLastHasNoArity) {
    for (std::uint32_t value : {52u, 1000u}) {
        try {
            df::arity(code_of(value));
            // Reached only when arity returns instead of throwing. The failure is not fatal, so
            // the second value is still tried.
            ADD_FAILURE() << value;
        } catch (const krel::InvalidKRELException& error) {
            EXPECT_STREQ(error.what(), "Invalid tasklet code");
        }
    }
}

// One tasklet fed from containers of the given kinds (one memlet per kind) writing a Double.
struct TypeRuleCase {
    std::uint32_t code;
    std::vector<PrimitiveType> inputs;
    // Empty when validation is expected to find nothing to complain about.
    std::string message;
};

class TaskletTypeRule : public testing::TestWithParam<TypeRuleCase> {};

TEST_P(TaskletTypeRule, InputKindsFollowTheCode) {
    const TypeRuleCase& c = GetParam();
    TestFunction function;
    TestGraph graph;
    // The output stays Double even for integer codes: the row for code 22 with Int32 and UInt64
    // inputs expects no message, so the output kind plays no part in this rule.
    function.declare("out", PrimitiveType::Double);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < c.inputs.size(); ++i) {
        names.push_back("_in" + std::to_string(i));
    }
    // The tasklet gets as many connectors as the case has inputs, and the loop below gives each
    // one its memlet. A wrong count, as in code 7 with two inputs, therefore fails on arity and
    // not on unconnected edges.
    df::Tasklet& tasklet = graph.tasklet(code_of(c.code), names);
    for (std::size_t i = 0; i < c.inputs.size(); ++i) {
        const std::string container = "a" + std::to_string(i);
        function.declare(container, c.inputs[i]);
        graph.read(graph.access(container), tasklet, names[i], c.inputs[i]);
    }
    graph.write(tasklet, "_out", graph.access("out"));
    EXPECT_EQ(validation_message(tasklet, function), c.message);
}

constexpr auto TI32 = PrimitiveType::Int32;
constexpr auto U64 = PrimitiveType::UInt64;
constexpr auto Bool = PrimitiveType::Bool;
constexpr auto TI128 = PrimitiveType::Int128;
constexpr auto TF = PrimitiveType::Float;
constexpr auto TD = PrimitiveType::Double;
constexpr auto Fp80 = PrimitiveType::X86_FP80;
constexpr auto Half = PrimitiveType::Half;

// The rows with an empty message show what is accepted: assign takes either family, widths may be
// mixed (Double with X86_FP80), and Bool counts as an integer, so code 41 takes it and code 8
// refuses it. The refused rows put the offending input first in some cases and second in others,
// so a check of just one position would fail.
INSTANTIATE_TEST_SUITE_P(
    Kinds, TaskletTypeRule,
    testing::Values(
        TypeRuleCase{0, {TI32}, ""}, TypeRuleCase{0, {TF}, ""}, TypeRuleCase{1, {Half}, ""},
        TypeRuleCase{2, {TD, TF}, ""}, TypeRuleCase{7, {TD, TD, Fp80}, ""}, TypeRuleCase{21, {TD, TD}, ""},
        TypeRuleCase{22, {TI32, U64}, ""}, TypeRuleCase{41, {Bool, TI128}, ""}, TypeRuleCase{51, {U64}, ""},
        TypeRuleCase{22,
                     {TF, TI32},
                     "Tasklet (Code: 22): Integer operation with non-integer input type: Scalar(Float)"},
        TypeRuleCase{50,
                     {TI32, TD},
                     "Tasklet (Code: 50): Integer operation with non-integer input type: Scalar(Double)"},
        TypeRuleCase{2,
                     {TI32, TD},
                     "Tasklet (Code: 2): Floating point operation with integer input type: Scalar(Int32)"},
        TypeRuleCase{8,
                     {TD, Bool},
                     "Tasklet (Code: 8): Floating point operation with integer input type: Scalar(Bool)"},
        TypeRuleCase{7, {TD, TD}, "Tasklet (Code: 7): Invalid number of inputs. Expected 3, got 2"},
        TypeRuleCase{0, {}, "Tasklet (Code: 0): Invalid number of inputs. Expected 1, got 0"}));

TEST(Tasklet, InvalidCodeFailsValidation) {
    TestFunction function;
    TestGraph graph;
    // The tasklet has no memlets either, yet the expected message is about the code. It also lacks
    // the "Tasklet (Code: ...)" prefix of the other messages.
    EXPECT_EQ(validation_message(graph.tasklet(code_of(52), {"_in"}), function), "Invalid tasklet code");
}

TEST(Tasklet, EveryConnectorNeedsExactlyOneMemlet) {
    TestFunction function;
    function.declare("a", TD);
    function.declare("b", TD);
    TestGraph graph;
    // Two connectors satisfy the arity of fp_add, so validation gets as far as the memlets, where
    // "_in2" has none.
    df::Tasklet& missing_input = graph.tasklet(TaskletCode::fp_add, {"_in1", "_in2"});
    graph.read(graph.access("a"), missing_input, "_in1");
    graph.write(missing_input, "_out", graph.access("b"));
    EXPECT_EQ(validation_message(missing_input, function),
              "Tasklet (Code: 2): Number of input edges does not match number of inputs.");

    // The incomplete tasklet above stays in the same graph. Code 0 in the expected message shows
    // that the complaint belongs to this one.
    df::Tasklet& two_outputs = graph.tasklet(TaskletCode::assign, {"_in"});
    graph.read(graph.access("a"), two_outputs, "_in");
    graph.write(two_outputs, "_out", graph.access("b"));
    graph.write(two_outputs, "_out", graph.access("b"));
    EXPECT_EQ(validation_message(two_outputs, function),
              "Tasklet (Code: 0): Number of output edges does not match number of outputs.");

    // Zero output memlets give the same message as two, so the rule is exactly one and not at
    // least one.
    df::Tasklet& no_output = graph.tasklet(TaskletCode::assign, {"_in"});
    graph.read(graph.access("a"), no_output, "_in");
    EXPECT_EQ(validation_message(no_output, function),
              "Tasklet (Code: 0): Number of output edges does not match number of outputs.");
}

TEST(Tasklet, TwoAccessNodesOfOneContainerAreAllowed) {
    TestFunction function;
    function.declare("a", TD);
    TestGraph graph;
    // Container "a" serves as both operands and as the result; sharing it must not be taken for a
    // duplicate memlet, since the connectors differ.
    df::Tasklet& tasklet = graph.tasklet(TaskletCode::fp_add, {"_in1", "_in2"});
    graph.read(graph.access("a"), tasklet, "_in1");
    graph.read(graph.access("a"), tasklet, "_in2");
    graph.write(tasklet, "_out", graph.access("a"));
    EXPECT_EQ(validation_message(tasklet, function), "");
}

// An assign from a container of kind `in` into one of kind `out`; the predicates that hold.
struct CastCase {
    PrimitiveType in;
    PrimitiveType out;
    // Names must stand in the order of the table in holding_predicates, because the lists are
    // compared element by element.
    std::vector<std::string> holds;
};

std::vector<std::string> holding_predicates(const df::Tasklet& t, const krel::Function& f) {
    // Every predicate is evaluated for every case, so a row also states which ones must be false.
    // A new predicate has to be added here to be covered.
    const std::pair<const char*, bool> all[] = {
        {"trivial", t.is_trivial(f)}, {"cast", t.is_cast(f)},       {"zext", t.is_zext(f)},
        {"sext", t.is_sext(f)},       {"trunc", t.is_trunc(f)},     {"fptoui", t.is_fptoui(f)},
        {"fptosi", t.is_fptosi(f)},   {"uitofp", t.is_uitofp(f)},   {"sitofp", t.is_sitofp(f)},
        {"fpext", t.is_fpext(f)},     {"fptrunc", t.is_fptrunc(f)},
    };
    std::vector<std::string> result;
    for (const auto& [name, holds] : all) {
        if (holds) {
            result.push_back(name);
        }
    }
    return result;
}

class TaskletCast : public testing::TestWithParam<CastCase> {};

TEST_P(TaskletCast, PredicatesFollowKindsAndWidths) {
    const CastCase& c = GetParam();
    TestFunction function;
    function.declare("in", c.in);
    function.declare("out", c.out);
    TestGraph graph;
    df::Tasklet& tasklet = graph.tasklet(TaskletCode::assign, {"_in"});
    // The memlet is given the same kind as its container, so the two ends of the assign differ
    // only in the conversion under test.
    graph.read(graph.access("in"), tasklet, "_in", c.in);
    graph.write(tasklet, "_out", graph.access("out"), c.out);
    EXPECT_EQ(holding_predicates(tasklet, function), c.holds);
}

// Equal kinds are trivial and not a cast. For integers, narrowing counts as trunc only when
// signedness stays the same: Int64 to Int32 does, while Int64 to UInt32 is left with the bare
// cast. Widening follows the source, zext from UInt8 and sext from Int8. Between the families, the
// signedness of the integer side picks the predicate, as in Double to UInt32 (fptoui) against
// Double to Int16 (fptosi).
INSTANTIATE_TEST_SUITE_P(
    Conversions, TaskletCast,
    testing::Values(CastCase{PrimitiveType::UInt8, PrimitiveType::UInt32, {"cast", "zext"}},
                    CastCase{PrimitiveType::Int8, PrimitiveType::Int64, {"cast", "sext"}},
                    CastCase{TF, TD, {"cast", "sext", "fpext"}}, CastCase{TD, TF, {"cast", "fptrunc"}},
                    CastCase{PrimitiveType::Int64, TI32, {"cast", "trunc"}},
                    CastCase{U64, PrimitiveType::UInt32, {"cast", "trunc"}},
                    CastCase{PrimitiveType::Int64, PrimitiveType::UInt32, {"cast"}},
                    CastCase{TD, PrimitiveType::UInt32, {"cast", "fptoui"}},
                    CastCase{TD, PrimitiveType::Int16, {"cast", "fptosi"}},
                    CastCase{PrimitiveType::UInt16, TF, {"cast", "uitofp"}},
                    CastCase{TI32, TF, {"cast", "sitofp"}}, CastCase{Bool, TI32, {"cast", "sext"}},
                    CastCase{TI32, Bool, {"cast", "trunc"}}, CastCase{TI32, TI32, {"trivial"}}));

TEST(Tasklet, CastPredicatesNeedAnAssignWithBothMemlets) {
    TestFunction function;
    function.declare("a", PrimitiveType::UInt8);
    function.declare("b", PrimitiveType::UInt32);
    TestGraph graph;
    // UInt8 to UInt32 would be a cast and a zext for an assign, as the first row above shows, so
    // the empty result is due to the code alone.
    df::Tasklet& neg = graph.tasklet(TaskletCode::int_abs, {"_in"});
    graph.read(graph.access("a"), neg, "_in", PrimitiveType::UInt8);
    graph.write(neg, "_out", graph.access("b"), PrimitiveType::UInt32);
    EXPECT_TRUE(holding_predicates(neg, function).empty());

    // With no output memlet there is no target to compare with. The predicates must then answer
    // false; an exception would fail the test.
    df::Tasklet& unconnected = graph.tasklet(TaskletCode::assign, {"_in"});
    graph.read(graph.access("a"), unconnected, "_in", PrimitiveType::UInt8);
    EXPECT_TRUE(holding_predicates(unconnected, function).empty());
}

TEST(Tasklet, NodeOperations) {
    TestFunction function;
    TestGraph graph;
    TestGraph other;
    df::Tasklet& tasklet = graph.tasklet(TaskletCode::fp_fma, {"a", "b", "c"});
    EXPECT_EQ(tasklet.element_type(), krel::ElementType_Tasklet);
    EXPECT_FALSE(tasklet.side_effect());
    EXPECT_FALSE(tasklet.is_assign());
    EXPECT_EQ(tasklet.output(), "_out");

    const auto copy = tasklet.clone(42, nullptr, other);
    // The cast to a reference throws if the clone is not a tasklet. The reference points into
    // copy, which has to stay alive for the checks below.
    const auto& cloned = dynamic_cast<const df::Tasklet&>(*copy);
    EXPECT_EQ(cloned.element_id(), 42u);
    // Compares addresses: the clone must belong to the graph it was cloned into, not to the one it
    // came from.
    EXPECT_EQ(&cloned.get_parent(), &other);
    EXPECT_EQ(cloned.code(), TaskletCode::fp_fma);
    EXPECT_EQ(cloned.outputs(), std::vector<std::string>{"_out"});
    EXPECT_EQ(cloned.inputs(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Tasklet, GoesWithTheLastMemletOfItsOutput) {
    TestGraph graph;
    df::Tasklet& tasklet = graph.tasklet(TaskletCode::assign, {"_in"});
    df::AccessNode& in = graph.access("a");
    const df::Memlet& input = graph.read(in, tasklet, "_in");
    const df::Memlet& first = graph.write(tasklet, "_out", graph.access("b"));
    // This is the only output memlet, so without it the tasklet would compute a value that goes
    // nowhere.
    EXPECT_EQ(tasklet.can_remove_out_edge(graph, &first), df::remove_edge_and_node);
    graph.write(tasklet, "_out", graph.access("c"));
    // The same memlet gets a different answer once a second one leaves "_out", so the result
    // depends on the graph at the time of the call.
    EXPECT_EQ(tasklet.can_remove_out_edge(graph, &first), df::remove_edge);
    EXPECT_EQ(tasklet.can_remove_in_edge(graph, &input), df::keep_edge);
}

}  // namespace
