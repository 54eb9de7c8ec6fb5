// The C-math vocabulary and node: names, arities, parsing and precision names of the 57 functions; the
// node's connectors, validation, generic answers and declined expansion; the call its dispatcher prints;
// both of its JSON forms and the refusals of the reader.
#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include <nlohmann/json.hpp>

#include "../codegen/spelling_types.h"
#include "krel/analysis/analysis_manager.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/data_flow/pointer_access_meta.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/types/array.h"
#include "krel/ir/types/tensor.h"
#include "krel/library_nodes/cmath/cmath_function.h"
#include "krel/library_nodes/cmath/cmath_node.h"
#include "krel/library_nodes/cmath/cmath_serializer.h"
#include "krel/library_nodes/stdlib/allocation_nodes.h"
#include "krel/passes/library_node_expansion_pass.h"
#include "stdlib_fixture.h"

namespace krel::math::cmath::testing {
namespace {

using codegen::testing::message_of;
using nlohmann::json;
using types::PrimitiveType;
namespace df = data_flow;

// Types for which an intrinsic name exists. This list and the next one share no type, and the
// tests treat them as opposites: a type here must yield a name that parses back, a type there must
// throw. Moving a type from one side to the other means editing both lists.
const std::vector<PrimitiveType> kFloatingTypes = {
    PrimitiveType::Half,     PrimitiveType::BFloat, PrimitiveType::Float,    PrimitiveType::Double,
    PrimitiveType::X86_FP80, PrimitiveType::FP128,  PrimitiveType::PPC_FP128};

// Types for which asking for an intrinsic name throws. Void and Bool stand here beside the
// integers, so the rule under test is "floating point or refused", not "numeric or refused".
const std::vector<PrimitiveType> kOtherTypes = {
    PrimitiveType::Void,   PrimitiveType::Bool,   PrimitiveType::Int8,   PrimitiveType::Int16,
    PrimitiveType::Int32,  PrimitiveType::Int64,  PrimitiveType::Int128, PrimitiveType::UInt8,
    PrimitiveType::UInt16, PrimitiveType::UInt32, PrimitiveType::UInt64, PrimitiveType::UInt128};

// ---- Vocabulary ----

TEST(CMathFunctions, NamesValuesAndArities) {
    // The stored numbering, at the rows a program may name.
    const std::vector<std::pair<CMathFunction, int>> values = {
        {CMathFunction::sin, 0},     {CMathFunction::atan2, 6},    {CMathFunction::exp, 13},
        {CMathFunction::exp10, 15},  {CMathFunction::pow, 21},     {CMathFunction::fabs, 29},
        {CMathFunction::lround, 34}, {CMathFunction::llround, 35}, {CMathFunction::lrint, 39},
        {CMathFunction::llrint, 40}, {CMathFunction::fmod, 41},    {CMathFunction::copysign, 52},
        {CMathFunction::fdim, 55},   {CMathFunction::fma, 56}};
    // An enumerator inserted in the middle would shift the ones after it. Putting one before pow,
    // for example, would turn pow from 21 into 22 and fma from 56 into 57, and this loop would
    // report both by name.
    for (const auto& [function, value] : values) {
        EXPECT_EQ(static_cast<int>(function), value) << cmath_function_to_string(function);
    }
    // Arity counts the arguments of the C function, pointer arguments included. That is why frexp
    // and modf are listed as binary here although node validation refuses them later.
    const std::set<std::string> binary = {"atan2",    "pow",  "hypot",  "fmod",    "remainder", "frexp",
                                          "ldexp",    "modf", "scalbn", "scalbln", "nextafter", "nexttoward",
                                          "copysign", "fmax", "fmin",   "fdim"};
    // Collecting into a set makes a repeated spelling collapse: 57 table rows with one name used
    // twice would leave 56 entries and fail the size check after the loop.
    std::set<std::string> names;
    for (const CMathFunctionEntry& entry : cmath_functions) {
        const std::string name = cmath_function_to_string(entry.function);
        names.insert(name);
        // Names outside both groups count as unary, so a new binary function must also be added to
        // the set above. Traced: "fma" gives 3, "pow" is found in the set and gives 2, "sin" is
        // not found and gives 1.
        const std::size_t expected = name == "fma" ? 3 : binary.count(name) != 0 ? 2 : 1;
        EXPECT_EQ(cmath_function_arity(entry.function), expected) << name;
    }
    EXPECT_EQ(names.size(), 57u);
    EXPECT_STREQ(cmath_function_to_string(CMathFunction::log1p), "log1p");
    EXPECT_STREQ(cmath_function_to_string(CMathFunction::tgamma), "tgamma");
    EXPECT_STREQ(cmath_function_to_string(CMathFunction::roundeven), "roundeven");
}

TEST(CMathFunctions, ValuesWithoutAFunctionAreRefused) {
    // The values sit just below the first function, just past the last one (fma is 56, so 57 is
    // the first free number) and far outside. An upper bound written as "<= 57" would be caught by
    // the middle one.
    for (const int value : {-1, 57, 1000}) {
        const auto function = static_cast<CMathFunction>(value);
        // The message carries the number itself, as in "Invalid CMath function: 57", because a
        // value without a function has no name to print.
        EXPECT_EQ(message_of([&] { cmath_function_to_string(function); }),
                  "Invalid CMath function: " + std::to_string(value));
        // The arity lookup and the name lookup must make the same range check. The precision
        // passed to the name lookup is a valid one, so the refusal can come only from the function
        // value.
        EXPECT_THROW(cmath_function_arity(function), std::invalid_argument);
        EXPECT_THROW(get_cmath_intrinsic_name(function, PrimitiveType::Double), std::invalid_argument);
    }
}

TEST(CMathFunctions, EveryNameParsesInEveryPrecision) {
    // Round trip over the whole table: first the plain name, then the name built for each floating
    // type, must lead back to the same enumerator.
    for (const CMathFunctionEntry& entry : cmath_functions) {
        EXPECT_EQ(string_to_cmath_function(entry.name), entry.function) << entry.name;
        for (const PrimitiveType type : kFloatingTypes) {
            // Parsing drops the precision. Half, BFloat and Float all produce "sinf", and that
            // text comes back as plain sin, so a caller that needs the type has to take it from
            // elsewhere.
            const std::string intrinsic = get_cmath_intrinsic_name(entry.function, type);
            EXPECT_EQ(string_to_cmath_function(intrinsic), entry.function) << intrinsic;
        }
    }
    EXPECT_EQ(string_to_cmath_function("sinf"), CMathFunction::sin);
    EXPECT_EQ(string_to_cmath_function("sinl"), CMathFunction::sin);
    // The risky names are those whose own last letter looks like a suffix. A parser that cut a
    // trailing "f" before trying the whole name would turn "erf" into "er"; "modf" and "ceil" have
    // the same trap, with "modff" and "ceill" as their suffixed forms.
    EXPECT_EQ(string_to_cmath_function("erff"), CMathFunction::erf);
    EXPECT_EQ(string_to_cmath_function("modff"), CMathFunction::modf);
    EXPECT_EQ(string_to_cmath_function("ceill"), CMathFunction::ceil);
}

TEST(CMathFunctions, ParsingIsExact) {
    // Near misses: wrong case, surrounding blanks, a doubled suffix, a "d" suffix that does not
    // exist for double, and a name cut short. "mod" matters because adding the float suffix to it
    // spells "modf", which is a different function's plain name.
    for (const std::string text :
         {"SIN", "", " sin", "sin ", "sinff", "sind", "Sinf", "mod", "exp10ff", "sin\n"}) {
        // The rejected text is repeated unchanged in the message, blanks and newline included, so
        // nothing may trim or fold it on the way.
        EXPECT_EQ(message_of([&] { string_to_cmath_function(text); }), "Unknown CMath function: " + text);
        EXPECT_THROW(string_to_cmath_function(text), std::runtime_error);
    }
    // The explicit length 5 keeps the bytes after the NUL. Built from the literal alone, the
    // string would end at the NUL and be "sin", which parses. The case therefore catches a
    // comparison that goes through C strings.
    const std::string with_nul("sin\0f", 5);
    EXPECT_THROW(string_to_cmath_function(with_nul), std::runtime_error);
}

TEST(CMathFunctions, IntrinsicNamesFollowThePrecision) {
    struct Case {
        CMathFunction function;
        PrimitiveType type;
        const char* name;
    };
    // The table covers the three spellings: no suffix for Double, "f" for Float and the two
    // narrower types, "l" for the three wider types. lround shows that the suffix follows the type
    // of the argument, not the integer result, and modf shows that a suffix is added even after a
    // final "f".
    const Case cases[] = {
        {CMathFunction::sin, PrimitiveType::Double, "sin"},
        {CMathFunction::sin, PrimitiveType::Float, "sinf"},
        {CMathFunction::sin, PrimitiveType::Half, "sinf"},
        {CMathFunction::sin, PrimitiveType::BFloat, "sinf"},
        {CMathFunction::sin, PrimitiveType::X86_FP80, "sinl"},
        {CMathFunction::sin, PrimitiveType::FP128, "sinl"},
        {CMathFunction::sin, PrimitiveType::PPC_FP128, "sinl"},
        {CMathFunction::fma, PrimitiveType::Half, "fmaf"},
        {CMathFunction::lround, PrimitiveType::X86_FP80, "lroundl"},
        {CMathFunction::lround, PrimitiveType::Float, "lroundf"},
        {CMathFunction::exp10, PrimitiveType::Float, "exp10f"},
        {CMathFunction::remainder, PrimitiveType::Double, "remainder"},
        {CMathFunction::modf, PrimitiveType::Float, "modff"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(get_cmath_intrinsic_name(c.function, c.type), c.name);
    }
    // The function stays fixed at sin and the type varies, so the refusal depends on the type
    // alone. The trace puts the type's name into a failure, since the message is the same for all
    // of them.
    for (const PrimitiveType type : kOtherTypes) {
        SCOPED_TRACE(types::primitive_type_to_string(type));
        EXPECT_EQ(message_of([&] { get_cmath_intrinsic_name(CMathFunction::sin, type); }),
                  "Unsupported primitive type for C math intrinsic name generation.");
        EXPECT_THROW(get_cmath_intrinsic_name(CMathFunction::sin, type), InvalidKRELException);
    }
}

// ---- The node ----

const types::Scalar kFloat(PrimitiveType::Float);
const types::Scalar kDouble(PrimitiveType::Double);
const types::Scalar kInt64(PrimitiveType::Int64);
const types::Scalar kBool(PrimitiveType::Bool);
// Must stay below kFloat: objects at namespace scope in one source file are initialized in the
// order of their definitions, and this one and the pointer type after it are built from kFloat.
const types::Array kFloatArray(kFloat, symbolic::integer(4));
const types::Pointer kFloatPointer(kFloat);

// A function "f" with the Float scalars a, b, c, r, the Double scalars x, y, the Int64 n, the Bool flag,
// the array arr of four floats, the float pointer p and one block.
struct CMathFunctionFixture {
    // The block is added last, after the containers exist, and its address is kept for the helpers
    // below. It starts without nodes, which lets tests state exact node counts.
    CMathFunctionFixture() : builder("f", FunctionType_CPU) {
        for (const char* name : {"a", "b", "c", "r"}) {
            builder.add_container(name, kFloat);
        }
        for (const char* name : {"x", "y"}) {
            builder.add_container(name, kDouble);
        }
        builder.add_container("n", kInt64);
        builder.add_container("flag", kBool);
        builder.add_container("arr", kFloatArray);
        builder.add_container("p", kFloatPointer, true);
        block = &builder.add_block(builder.subject().root());
    }
    StructuredKREL& function() { return builder.subject(); }
    // Counts access nodes as well as library nodes. One function node with one read and one write
    // gives 3.
    std::size_t node_count() const { return block->dataflow().nodes().size(); }

    // The builder hands back a more general reference. The unchecked cast is right because the
    // template argument fixes the type of the node just created. The node gets an empty source
    // location here; a test that needs a location calls the builder directly.
    CMathNode& node(CMathFunction function, PrimitiveType type) {
        return static_cast<CMathNode&>(
            builder.add_library_node<CMathNode>(*block, DebugInfo(), function, type));
    }
    // container[subset] -> connector, with the container's type as base type unless one is given.
    void read(CMathNode& node, const std::string& connector, const std::string& container,
              std::vector<symbolic::Expression> subset = {}, const types::IType* base = nullptr) {
        // A new access node is made on each call, even for a container already read. Reading "a"
        // twice therefore yields two access nodes with the same data, which is what the last
        // validation case relies on.
        builder.add_computational_memlet(*block, builder.add_access(*block, container), node, connector,
                                         subset, base != nullptr ? *base : function().type(container));
    }
    // Writes start from "_out" and use the container's own type. Calling this twice on one node
    // gives its output two edges, which the tests for edge removal and for output counts need.
    void write(CMathNode& node, const std::string& container, std::vector<symbolic::Expression> subset = {}) {
        builder.add_computational_memlet(*block, node, "_out", builder.add_access(*block, container), subset,
                                         function().type(container));
    }

    builder::StructuredKRELBuilder builder;
    // Not owned: it refers to the block that the builder created in the constructor, and is set in
    // the constructor's body because it needs the finished builder.
    structured_control_flow::Block* block;
};

TEST(CMathNode, ConnectorsFollowTheArity) {
    CMathFunctionFixture f;
    const DebugInfo info("f.py", "g", 3, 1, 3, 9);
    // Built through the builder, not through the fixture's helper, so that the node carries the
    // location above.
    auto& sin = static_cast<CMathNode&>(
        f.builder.add_library_node<CMathNode>(*f.block, info, CMathFunction::sin, PrimitiveType::Float));
    auto& pow = f.node(CMathFunction::pow, PrimitiveType::Double);
    auto& fma = f.node(CMathFunction::fma, PrimitiveType::X86_FP80);
    EXPECT_EQ(sin.inputs(), (std::vector<std::string>{"_in1"}));
    EXPECT_EQ(pow.inputs(), (std::vector<std::string>{"_in1", "_in2"}));
    EXPECT_EQ(fma.inputs(), (std::vector<std::string>{"_in1", "_in2", "_in3"}));
    // What does not depend on function or precision is checked on one node of each arity: a single
    // output, the code, no side effect, a cost of one operation and no symbols.
    for (const CMathNode* node : {&sin, &pow, &fma}) {
        EXPECT_EQ(node->outputs(), (std::vector<std::string>{"_out"}));
        EXPECT_EQ(node->code().value(), "CMath");
        EXPECT_EQ(node->implementation_type().value(), "");
        EXPECT_FALSE(node->side_effect());
        EXPECT_TRUE(symbolic::eq(node->flop(), symbolic::one()));
        EXPECT_TRUE(node->symbols().empty());
    }
    // The printed name combines function and type, so it already carries the suffix: Float gives
    // "sinf", Double gives "pow", X86_FP80 gives "fmal".
    EXPECT_EQ(sin.toStr(), "CMath(sinf)");
    EXPECT_EQ(pow.toStr(), "CMath(pow)");
    EXPECT_EQ(fma.toStr(), "CMath(fmal)");
    EXPECT_EQ(sin.name(), "sinf");

    // Substitution finds nothing to change; a clone keeps function, type and location.
    sin.replace(symbolic::symbol("a"), symbolic::symbol("b"));
    sin.replace(symbolic::ExpressionMap{{symbolic::symbol("a"), symbolic::symbol("b")}});
    EXPECT_EQ(sin.toStr(), "CMath(sinf)");
    // The clone takes its element id from the argument, here 99, and not from the source node.
    // Everything else compared below must match the source.
    const std::unique_ptr<df::DataFlowNode> copy = sin.clone(99, nullptr, f.block->dataflow());
    // A cast to a reference throws when the type is wrong, so a clone that came back as another
    // node class would fail the test here and not be read as a C-math node.
    const auto& cloned = dynamic_cast<const CMathNode&>(*copy);
    EXPECT_EQ(cloned.element_id(), 99u);
    EXPECT_EQ(cloned.function(), CMathFunction::sin);
    EXPECT_EQ(cloned.primitive_type(), PrimitiveType::Float);
    EXPECT_EQ(cloned.debug_info().start_line(), 3u);
    EXPECT_EQ(cloned.inputs(), sin.inputs());
}

TEST(CMathNode, ANonFloatingTypeIsAcceptedUntilNamed) {
    CMathFunctionFixture f;
    // Construction stores the type without judging it. The refusal comes once a name has to be
    // built, so code that prints or logs an unvalidated node must expect an exception from toStr
    // and name.
    auto& node = f.node(CMathFunction::sin, PrimitiveType::Int32);
    EXPECT_EQ(message_of([&] { node.toStr(); }),
              "Unsupported primitive type for C math intrinsic name generation.");
    EXPECT_THROW(node.name(), InvalidKRELException);
}

TEST(CMathNode, AValueWithoutAFunctionAddsNothing) {
    CMathFunctionFixture f;
    // Both numbers are taken before the attempt. The node count shows that no half-built node
    // stays in the block, and the counter shows that no element id was used up by the failure.
    const std::size_t before = f.node_count();
    const std::size_t counter = f.function().element_counter();
    // 57 is the first number without a function. The exception type is the one the arity lookup
    // throws for such a value.
    EXPECT_THROW(f.node(static_cast<CMathFunction>(57), PrimitiveType::Float), std::invalid_argument);
    EXPECT_EQ(f.node_count(), before);
    EXPECT_EQ(f.function().element_counter(), counter);
}

TEST(CMathNode, PointerAccessAndEdgeRemoval) {
    CMathFunctionFixture f;
    auto& sin = f.node(CMathFunction::sin, PrimitiveType::Float);
    auto& fma = f.node(CMathFunction::fma, PrimitiveType::Float);
    // Two descriptions are compared through their JSON text, so they count as equal when they
    // serialize alike, whichever objects hold them.
    const auto text = [](const df::PointerAccessMetaHandle& meta) {
        json j;
        meta->serialize_to_json(j);
        return j.dump();
    };
    const std::string read_only =
        text(df::PointerAccessMeta::create_read_only(symbolic::__nullptr__(), true));
    // Asserted, not merely expected, because the next line dereferences the result.
    ASSERT_TRUE(sin.pointer_access_type(0));
    EXPECT_EQ(text(sin.pointer_access_type(0)), read_only);
    // The index counts inputs from zero. sin has one input, so 0 is answered while 1 and -1 give
    // an empty result; for fma the answers run from 0 to 2 and stop at 3.
    EXPECT_FALSE(sin.pointer_access_type(1));
    EXPECT_FALSE(sin.pointer_access_type(-1));
    for (int index = 0; index < 3; ++index) {
        ASSERT_TRUE(fma.pointer_access_type(index));
        EXPECT_EQ(text(fma.pointer_access_type(index)), read_only);
    }
    EXPECT_FALSE(fma.pointer_access_type(3));

    f.read(sin, "_in1", "a");
    f.write(sin, "b");
    const df::DataFlowGraph& graph = f.block->dataflow();
    // Taken while the output has exactly one edge, so the front element is the edge to "b".
    const df::Memlet* only = graph.out_edges_for_connector(sin, "_out").front();
    // With one reader left, dropping the edge leaves the result unused, so the node may go too.
    EXPECT_EQ(sin.can_remove_out_edge(graph, only), df::remove_edge_and_node);
    // A second reader changes the answer for both edges: whichever is dropped, the other still
    // needs the node. The query gets the graph as a const reference, so asking about one edge does
    // not disturb the question about the next.
    f.write(sin, "c");
    for (const df::Memlet* memlet : graph.out_edges_for_connector(sin, "_out")) {
        EXPECT_EQ(sin.can_remove_out_edge(graph, memlet), df::remove_edge);
    }
}

TEST(CMathNode, ExpansionDeclinesAndLeavesTheBlockAlone) {
    CMathFunctionFixture f;
    auto& node = f.node(CMathFunction::exp, PrimitiveType::Float);
    f.read(node, "_in1", "a");
    f.write(node, "b");
    // Three nodes at this point: the function node and the access nodes for "a" and "b".
    const std::size_t before = f.node_count();
    // An empty optional means the node was not expanded. The same answer is then required through
    // the whole pass, whose false result reports that nothing changed.
    EXPECT_FALSE(passes::expansion::expand_single_math_node(f.builder, *f.block, node).has_value());
    analysis::AnalysisManager manager(f.function());
    EXPECT_FALSE(passes::LibraryNodeExpansionPass(std::make_shared<passes::MathNodeExpander>())
                     .run(f.builder, manager, false));
    EXPECT_EQ(f.node_count(), before);
    // Asserted because the next line reads element 0.
    ASSERT_EQ(f.function().root().size(), 1u);
    // Addresses are compared, not contents, so replacing the block by an equal copy would also be
    // caught. The line after checks that the node still belongs to that block's graph.
    EXPECT_EQ(&f.function().root().at(0), f.block);
    EXPECT_EQ(&f.block->dataflow(), &node.get_parent());
    EXPECT_NO_THROW(f.function().validate());
}

// One memlet of a validation case: the container, the subset, and the base type when it is not the
// container's own.
struct Operand {
    const char* container;
    // The defaults let a case write just {"a"} for a whole container. The base type is a plain
    // pointer, so the type it points to has to outlive the table of cases.
    std::vector<symbolic::Expression> subset = {};
    const types::IType* base = nullptr;
};

TEST(CMathNode, Validation) {
    using symbolic::integer;
    struct Case {
        const char* title;
        CMathFunction function;
        PrimitiveType type;
        // Into "_in1", "_in2", ... in this order, and out of "_out".
        std::vector<Operand> reads;
        // Only container and subset are used for a write; a base type given here would have no
        // effect.
        std::vector<Operand> writes;
        // Empty: valid. "#": the node's element id.
        std::string message;
    };
    // A tensor without dimensions holds a single element and is accepted where a scalar is
    // required. It is declared ahead of the table because a case stores its address.
    const types::Tensor scalar_tensor(kFloat, std::vector<symbolic::Expression>{});
    // Shared ending of the frexp and modf messages. Both cases connect as many inputs as the arity
    // asks for, so the refusal concerns the function itself and not its wiring.
    const std::string refused = " is not supported: its second argument is a pointer that the call writes "
                                "through, and a C-math node passes values only";
    // Several cases fix the order of the checks: the node's type comes before the connection
    // counts (void with no edges), and the counts come before the operand types (two outputs
    // beside a Double input). The result rule depends on the function: lround and llrint need an
    // integer container of any width, Bool included, while round needs the node's own type, so
    // round into an Int64 is refused.
    const Case cases[] = {
        {"a float sine", CMathFunction::sin, PrimitiveType::Float, {{"a"}}, {{"b"}}, ""},
        {"elements of a pointer and an array",
         CMathFunction::pow,
         PrimitiveType::Float,
         {{"p", {integer(2)}}, {"arr", {integer(1)}}},
         {{"p", {integer(0)}}},
         ""},
        {"a zero-dimensional tensor",
         CMathFunction::sqrt,
         PrimitiveType::Float,
         {{"a", {}, &scalar_tensor}},
         {{"b"}},
         ""},
        {"an integer type",
         CMathFunction::sin,
         PrimitiveType::Int32,
         {{"n"}},
         {{"n"}},
         "CMathNode: Primitive type must be a floating point type"},
        {"void, before the connections",
         CMathFunction::exp,
         PrimitiveType::Void,
         {},
         {},
         "CMathNode: Primitive type must be a floating point type"},
        {"frexp",
         CMathFunction::frexp,
         PrimitiveType::Float,
         {{"a"}, {"b"}},
         {{"c"}},
         "CMathNode: frexp" + refused},
        {"modf",
         CMathFunction::modf,
         PrimitiveType::Double,
         {{"x"}, {"y"}},
         {{"x"}},
         "CMathNode: modf" + refused},
        {"scalbln passes its second value through",
         CMathFunction::scalbln,
         PrimitiveType::Float,
         {{"a"}, {"b"}},
         {{"c"}},
         ""},
        {"pow with one input",
         CMathFunction::pow,
         PrimitiveType::Float,
         {{"a"}},
         {{"b"}},
         "CMathNode: Mismatch between number of inputs and in-degree of the node"},
        {"two outputs, before the mistyped input is looked at",
         CMathFunction::sin,
         PrimitiveType::Float,
         {{"x"}},
         {{"b"}, {"c"}},
         "CMathNode: Mismatch between number of outputs and out-degree of the node"},
        {"no output",
         CMathFunction::sin,
         PrimitiveType::Float,
         {{"a"}},
         {},
         "CMathNode: Mismatch between number of outputs and out-degree of the node"},
        {"a whole array in",
         CMathFunction::cos,
         PrimitiveType::Float,
         {{"arr"}},
         {{"b"}},
         "CMathNode: Input type on #:_in1 must be scalar, but was 1"},
        {"a whole pointer in",
         CMathFunction::atan2,
         PrimitiveType::Float,
         {{"a"}, {"p"}},
         {{"b"}},
         "CMathNode: Input type on #:_in2 must be scalar, but was 3"},
        {"a float into a double sine",
         CMathFunction::sin,
         PrimitiveType::Double,
         {{"a"}},
         {{"x"}},
         "CMathNode: Input primitive type Float does not match node primitive type Double for function sin"},
        {"a whole array out",
         CMathFunction::cos,
         PrimitiveType::Float,
         {{"a"}},
         {{"arr"}},
         "Output: Input type in # must be scalar, but was 1"},
        {"lround into an Int64", CMathFunction::lround, PrimitiveType::Float, {{"a"}}, {{"n"}}, ""},
        {"llrint into a flag", CMathFunction::llrint, PrimitiveType::Double, {{"x"}}, {{"flag"}}, ""},
        {"lround into a float",
         CMathFunction::lround,
         PrimitiveType::Float,
         {{"a"}},
         {{"b"}},
         "CMathNode: Output primitive type must be an integer type for lrint, llrint, lround, llround "
         "functions. "
         "Found: Float"},
        {"round into an Int64",
         CMathFunction::round,
         PrimitiveType::Float,
         {{"a"}},
         {{"n"}},
         "CMathNode: Output primitive type Int64 does not match node primitive type Float"},
        {"two access nodes of one container",
         CMathFunction::hypot,
         PrimitiveType::Float,
         {{"a"}, {"a"}},
         {{"b"}},
         "Two access nodes with the same data as iedge: a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // A fresh function per case keeps edges and element ids of one case out of the next.
        CMathFunctionFixture f;
        CMathNode& node = f.node(c.function, c.type);
        for (std::size_t position = 0; position < c.reads.size(); ++position) {
            const Operand& read = c.reads[position];
            // Connector names count from one: position 0 becomes "_in1", position 1 becomes
            // "_in2".
            f.read(node, "_in" + std::to_string(position + 1), read.container, read.subset, read.base);
        }
        for (const Operand& write : c.writes) {
            f.write(node, write.container, write.subset);
        }
        std::string expected = c.message;
        // The element id is known only once the node exists, so the table holds a placeholder that
        // is filled in here. With an id of 7, "#:_in1" becomes "7:_in1". Messages without the mark
        // pass through unchanged.
        if (const std::size_t mark = expected.find('#'); mark != std::string::npos) {
            expected.replace(mark, 1, std::to_string(node.element_id()));
        }
        if (expected.empty()) {
            EXPECT_NO_THROW(node.validate(f.function()));
            EXPECT_NO_THROW(f.function().validate());
        } else {
            // The exact text is demanded from the node's own check. For the function as a whole
            // only the exception type is compared, which shows that the node's refusal is not
            // swallowed on the way up.
            EXPECT_EQ(message_of([&] { node.validate(f.function()); }), expected);
            EXPECT_THROW(f.function().validate(), InvalidKRELException);
        }
    }
}

// ---- Code generation ----

TEST(CMathNode, PrintsOneCall) {
    CMathFunctionFixture f;
    auto& fmax = f.node(CMathFunction::fmax, PrimitiveType::Double);
    f.read(fmax, "_in1", "x");
    f.read(fmax, "_in2", "y");
    // "x" is both an input and the target, so the expected text below also proves that the inputs
    // are copied to locals before the result is stored.
    f.write(fmax, "x");
    // The whole text is compared once, blank lines and indentation included; the later checks look
    // for single lines. The call sits in an inner scope and works on locals alone, and the
    // container is assigned after that scope closes.
    EXPECT_EQ(stdlib::testing::dispatched(f.function(), fmax), "{\n"
                                                               "    double _in1 = x;\n"
                                                               "    double _in2 = y;\n"
                                                               "    double _out;\n"
                                                               "\n"
                                                               "    {\n"
                                                               "        _out = fmax(_in1, _in2);\n"
                                                               "    }\n"
                                                               "\n"
                                                               "    x = _out;\n"
                                                               "}\n");

    auto& lround = f.node(CMathFunction::lround, PrimitiveType::Float);
    f.read(lround, "_in1", "p", {symbolic::integer(3)});
    f.write(lround, "n");
    const std::string rounded = stdlib::testing::dispatched(f.function(), lround);
    // The local for the result takes its type from the container written, Int64, although the node
    // itself is Float. Declaring it with the node's type would pass the rounded integer through a
    // float and lose digits of large values.
    EXPECT_NE(rounded.find("int64_t _out;"), std::string::npos) << rounded;
    EXPECT_NE(rounded.find("        _out = lroundf(_in1);\n"), std::string::npos) << rounded;

    auto& fma = f.node(CMathFunction::fma, PrimitiveType::Float);
    for (const char* connector : {"_in1", "_in2", "_in3"}) {
        // Index 3 is the digit in the connector's name, so "_in1" reads "a", "_in2" reads "b" and
        // "_in3" reads "c". Distinct containers are needed since validation refuses two access
        // nodes of one container.
        f.read(fma, connector, connector[3] == '1' ? "a" : connector[3] == '2' ? "b" : "c");
    }
    f.write(fma, "r");
    EXPECT_NE(stdlib::testing::dispatched(f.function(), fma).find("_out = fmaf(_in1, _in2, _in3);"),
              std::string::npos);
}

TEST(CMathNode, PrecisionsPrintTheirVariants) {
    struct Case {
        PrimitiveType type;
        const char* call;
    };
    const Case cases[] = {{PrimitiveType::Half, "_out = expf(_in1);"},
                          {PrimitiveType::BFloat, "_out = expf(_in1);"},
                          {PrimitiveType::PPC_FP128, "_out = expl(_in1);"},
                          {PrimitiveType::X86_FP80, "_out = expl(_in1);"}};
    // Each precision gets its own function, because the shared fixture has no containers of these
    // types. Container and node use the same type, as validation would demand.
    for (const Case& c : cases) {
        SCOPED_TRACE(types::primitive_type_to_string(c.type));
        builder::StructuredKRELBuilder b("f", FunctionType_CPU);
        b.add_container("u", types::Scalar(c.type));
        b.add_container("v", types::Scalar(c.type));
        auto& block = b.add_block(b.subject().root());
        auto& node = b.add_library_node<CMathNode>(block, DebugInfo(), CMathFunction::exp, c.type);
        b.add_computational_memlet(block, b.add_access(block, "u"), node, "_in1", {}, b.subject().type("u"));
        b.add_computational_memlet(block, node, "_out", b.add_access(block, "v"), {}, b.subject().type("v"));
        EXPECT_NE(stdlib::testing::dispatched(b.subject(), node).find(c.call), std::string::npos);
    }
}

TEST(CMathNode, TheDispatcherRefusesWhatItCannotName) {
    CMathFunctionFixture f;
    // The containers match the node's type, so the missing name for Int64 is the one thing left to
    // refuse.
    auto& node = f.node(CMathFunction::sin, PrimitiveType::Int64);
    f.read(node, "_in1", "n");
    f.write(node, "n");
    // Has to run before the lookup, which otherwise could find no factory for the key.
    codegen::register_default_dispatchers();
    const auto factory = codegen::LibraryNodeDispatcherRegistry::instance().get_library_node_dispatcher(
        codegen::library_node_key("CMath", ""));
    ASSERT_TRUE(factory);
    codegen::CPPLanguageExtension language(f.function(), "");
    codegen::PrettyPrinter main(0, false);
    codegen::PrettyPrinter globals(0, false);
    codegen::CodeSnippetFactory snippets(nullptr);
    // The exception type is the one raised when a name is asked for with an unsupported type, so
    // the dispatcher passes that refusal on and does not print a default spelling.
    EXPECT_THROW(
        factory(language, f.function(), f.block->dataflow(), node)->dispatch(main, globals, snippets),
        InvalidKRELException);
    // The refusal must come before the call is written: no part of it may be left in the output.
    EXPECT_EQ(main.str().find("sin"), std::string::npos);

    // The key serves C-math nodes only.
    auto& other = f.builder.add_library_node<stdlib::FreeNode>(*f.block, DebugInfo());
    // Here making the dispatcher already throws, with no dispatch call needed. The factory is
    // handed a general node and has to check its class before treating it as a C-math node.
    EXPECT_THROW(factory(language, f.function(), f.block->dataflow(), other), std::bad_cast);
}

// ---- JSON ----

json debug_info_json(const DebugInfo& debug_info) {
    json j;
    serializer::JSONSerializer().debug_info_to_json(j, debug_info);
    return j;
}

TEST(CMathSerializer, WritesAndReadsBothForms) {
    CMathFunctionFixture f;
    auto& node = f.node(CMathFunction::sin, PrimitiveType::Float);
    f.read(node, "_in1", "a");
    f.write(node, "b");
    CMathNodeSerializer serializer;
    // The comparison is for equality of the whole object, so no further key may appear. There is
    // no "debug_info" in it although the reader demands one; whoever stores the object has to add
    // it.
    EXPECT_EQ(serializer.serialize(node),
              json::parse(R"({"code":"CMath","name":"sinf","function_stem":"sin","primitive_type":14})"));

    // Through a whole document: read back, the node is the same and writes the same bytes.
    const std::string text = stdlib::testing::json_text(f.function());
    const std::unique_ptr<StructuredKREL> read = stdlib::testing::read_json(text);
    // Comparing text after one write, read and write catches a field that is lost or altered in
    // either direction.
    EXPECT_EQ(stdlib::testing::json_text(*read), text);
    EXPECT_NO_THROW(read->validate());

    struct Case {
        const char* object;
        CMathFunction function;
        PrimitiveType type;
    };
    // The newer form needs both "function_stem" and "primitive_type". With one of them missing,
    // the name alone decides: "cosf" beside the stem "sin" is cos in Float, and "expl" beside a
    // type number is exp in X86_FP80. In the older form "f" means Float, "l" means X86_FP80 and no
    // suffix means Double, so the other types cannot be expressed there.
    const Case cases[] = {
        {R"({"code":"CMath","name":"sinf","function_stem":"sin","primitive_type":14})", CMathFunction::sin,
         PrimitiveType::Float},
        {R"({"code":"Intrinsic","name":"sinf","function_stem":"sin","primitive_type":14})",
         CMathFunction::sin, PrimitiveType::Float},
        // The type number wins over the name's suffix, which only the older form reads.
        {R"({"code":"CMath","name":"powf","function_stem":"pow","primitive_type":12})", CMathFunction::pow,
         PrimitiveType::Half},
        {R"({"code":"CMath","name":"atan2l"})", CMathFunction::atan2, PrimitiveType::X86_FP80},
        {R"({"code":"CMath","name":"erf"})", CMathFunction::erf, PrimitiveType::Double},
        {R"({"code":"CMath","name":"erff"})", CMathFunction::erf, PrimitiveType::Float},
        {R"({"code":"CMath","name":"ceil"})", CMathFunction::ceil, PrimitiveType::Double},
        {R"({"code":"Intrinsic","name":"llrintl"})", CMathFunction::llrint, PrimitiveType::X86_FP80},
        {R"({"code":"CMath","name":"cosf","function_stem":"sin"})", CMathFunction::cos, PrimitiveType::Float},
        {R"({"code":"CMath","name":"expl","primitive_type":15})", CMathFunction::exp,
         PrimitiveType::X86_FP80},
        // Not judged when read: validation refuses the type later.
        {R"({"code":"CMath","name":"sin","function_stem":"sin","primitive_type":5})", CMathFunction::sin,
         PrimitiveType::Int64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.object);
        CMathFunctionFixture g;
        json object = json::parse(c.object);
        object["debug_info"] = debug_info_json(DebugInfo("f.py", "g", 4, 1, 4, 7));
        auto& made = dynamic_cast<CMathNode&>(serializer.deserialize(object, g.builder, *g.block));
        EXPECT_EQ(made.function(), c.function);
        EXPECT_EQ(made.primitive_type(), c.type);
        // An object read under "Intrinsic" becomes a node with the code "CMath", so writing it
        // again converts it to the current code.
        EXPECT_EQ(made.code().value(), "CMath");
        EXPECT_EQ(made.implementation_type().value(), "");
        EXPECT_EQ(made.inputs().size(), cmath_function_arity(c.function));
        EXPECT_EQ(made.outputs(), (std::vector<std::string>{"_out"}));
        EXPECT_EQ(made.debug_info().start_line(), 4u);
        // Reading creates the function node alone. Its access nodes and edges are not part of this
        // object.
        EXPECT_EQ(g.node_count(), 1u);
    }
}

TEST(CMathSerializer, RefusalsAddNothing) {
    // A piece of JSON text, not an object, because it is pasted into the raw strings below. Cases
    // that carry it can fail only for the reason they name.
    const std::string debug = "\"debug_info\":" + debug_info_json(DebugInfo()).dump();
    struct Case {
        std::string object;
        // A part of the message.
        std::string message;
    };
    // A field that is present but malformed is refused, not ignored in favour of the name.
    // 4294967296 is 2 to the power 32 and would turn into 0 if cut to 32 bits, so the range has to
    // be checked before narrowing. Function names are matched as a whole, so a name holding C code
    // is just an unknown name. That case uses the delimiter "j" because its text contains a
    // closing parenthesis followed by a quote, which would end a plain raw string.
    const Case cases[] = {
        {R"({"code":"GEMM","name":"sinf","function_stem":"sin","primitive_type":14,)" + debug + "}",
         "Invalid library node code"},
        {R"({"name":"sinf","function_stem":"sin","primitive_type":14,)" + debug + "}", "\"code\""},
        {R"({"code":7,"name":"sinf",)" + debug + "}", "\"code\""},
        {R"({"code":"CMath","name":"sinf","function_stem":"sin","primitive_type":14})", "\"debug_info\""},
        {R"({"code":"CMath","name":"sinf","function_stem":"sine","primitive_type":14,)" + debug + "}",
         "Unknown CMath function: sine"},
        {R"j({"code":"CMath","name":"_out = system(\"ls\")",)j" + debug + "}",
         "Unknown CMath function: _out = system(\"ls\")"},
        {R"({"code":"CMath","function_stem":"sin",)" + debug + "}", "\"name\""},
        {R"({"code":"CMath",)" + debug + "}", "\"name\""},
        {R"({"code":"CMath","name":["sin"],)" + debug + "}", "\"name\""},
        {R"({"code":"CMath","function_stem":14,"primitive_type":14,)" + debug + "}", "\"function_stem\""},
        {R"({"code":"CMath","function_stem":"sin","primitive_type":"Float",)" + debug + "}",
         "\"primitive_type\""},
        {R"({"code":"CMath","function_stem":"sin","primitive_type":-1,)" + debug + "}", "\"primitive_type\""},
        {R"({"code":"CMath","function_stem":"sin","primitive_type":4294967296,)" + debug + "}",
         "\"primitive_type\""},
        {"[1, 2]", ""},
    };
    CMathNodeSerializer serializer;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.object);
        CMathFunctionFixture f;
        // Taken per case from a fresh function, before the attempt, as the reference for the last
        // check.
        const std::size_t counter = f.function().element_counter();
        const std::string message =
            message_of([&] { serializer.deserialize(json::parse(c.object), f.builder, *f.block); });
        // This text stands for a call that returned normally, so a case that is wrongly accepted
        // fails here.
        EXPECT_NE(message, "<no exception>");
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
        // Refusal must come before the builder is touched: the block stays empty and no element id
        // is consumed, so a caller can catch the exception and go on with the same function.
        EXPECT_EQ(f.node_count(), 0u);
        EXPECT_EQ(f.function().element_counter(), counter);
    }
}

TEST(CMathSerializer, IsRegisteredUnderBothCodes) {
    // Fills the registry that is queried next.
    serializer::register_default_serializers();
    // Documents may carry either code, so both have to lead to the same reader. Removing the
    // "Intrinsic" entry would make objects stored under that code unreadable even though the
    // reader itself accepts them.
    for (const char* code : {"CMath", "Intrinsic"}) {
        const auto factory =
            serializer::LibraryNodeSerializerRegistry::instance().get_library_node_serializer(code);
        ASSERT_TRUE(factory) << code;
        // The cast gives null for any other class. The serializer made by the factory is a
        // temporary that lives until the end of the full expression, long enough for the raw
        // pointer to be tested.
        EXPECT_NE(dynamic_cast<CMathNodeSerializer*>(factory().get()), nullptr) << code;
    }
}

}  // namespace
}  // namespace krel::math::cmath::testing
