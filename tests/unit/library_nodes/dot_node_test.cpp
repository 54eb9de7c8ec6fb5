// The dot node: its queries, its validation, its lowering into a loop (starting from 0 and reading
// through the subsets of its memlets), its CBLAS call with the one include, and its JSON form with the
// refusals of bad documents. The compiled road is the Python end-to-end test, which runs both routes on
// NumPy arrays in one library.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../passes/expansion_fixture.h"
#include "blas_fixture.h"
#include "krel/analysis/analysis_manager.h"
#include "krel/codegen/arg_capture_plan.h"
#include "krel/codegen/cpp_code_generator.h"
#include "krel/codegen/instrumentation_plan.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/array.h"
#include "krel/library_nodes/blas/dot_dispatcher.h"
#include "krel/library_nodes/blas/dot_node.h"
#include "krel/library_nodes/blas/dot_serializer.h"
#include "krel/passes/library_node_expansion_pass.h"
#include "stdlib_fixture.h"

namespace krel::math::blas::dot_test {
namespace {

namespace scf = structured_control_flow;
namespace df = data_flow;
using nlohmann::json;
using symbolic::Expression;
using symbolic::parse;
using symbolic::symbol;

// These objects are shared by all the tests below. The scalars come before the pointers because
// objects of one source file are initialised in the order they are defined, and the pointer types
// are built from the scalars.
const types::Scalar kF64(types::PrimitiveType::Double);
const types::Scalar kF32(types::PrimitiveType::Float);
const types::Scalar kI64(types::PrimitiveType::Int64);
const types::Pointer kF64Pointer(kF64);
const types::Pointer kF32Pointer(kF32);

// How one DOT block is wired: the containers at each connector, the memlets' subsets and base types
// (null: the container's own type).
struct Wiring {
    std::string x = "x";
    std::string y = "y";
    std::string out = "r";
    // An empty subset hands over the container as it is, so a double* arrives as a vector. Each
    // index peels off one level: {1} on x leaves a single double. There is no such field for y,
    // which is always connected with an empty subset.
    std::vector<Expression> x_subset;
    std::vector<Expression> out_subset;
    // A borrowed address, not a copy: the type object must live until add() has used the wiring.
    const types::IType* x_type = nullptr;
    const types::IType* out_type = nullptr;
    bool connect_y = true;
    bool connect_out = true;

    // Single precision throughout: xs · ys into rs.
    Wiring& floats() {
        x = "xs";
        y = "ys";
        out = "rs";
        return *this;
    }
    // Name, subset and type are set together, so a later call also resets the ones it leaves out.
    // The setters return the object itself so that calls can be chained on a temporary and copied
    // into a table of cases.
    Wiring& x_from(const std::string& name, std::vector<Expression> subset = {},
                   const types::IType* type = nullptr) {
        x = name;
        x_subset = std::move(subset);
        x_type = type;
        return *this;
    }
    Wiring& out_to(const std::string& name, std::vector<Expression> subset = {}) {
        out = name;
        out_subset = std::move(subset);
        return *this;
    }
    Wiring& without_y() {
        connect_y = false;
        return *this;
    }
    Wiring& without_out() {
        connect_out = false;
        return *this;
    }
};

// f(N, s, x, y: double*, xs, ys: float*, m: double[4][8] by pointer, r: double, rs: float, res: double*).
struct DotProgram {
    // The container names are those that Wiring uses: x, y and r for double precision, xs, ys and
    // rs for single. A new default in Wiring needs a container here.
    DotProgram() {
        for (const char* name : {"N", "s"}) {
            builder.add_container(name, kI64, true);
        }
        for (const char* name : {"x", "y", "res"}) {
            builder.add_container(name, kF64Pointer, true);
        }
        for (const char* name : {"xs", "ys"}) {
            builder.add_container(name, kF32Pointer, true);
        }
        // One index into m selects a row of eight doubles, which is again a vector. That makes m
        // the container for operands whose memlet already has a subset of its own.
        builder.add_container("m", types::Pointer(types::Array(kF64, symbolic::integer(8))), true);
        builder.add_container("r", kF64);
        builder.add_container("rs", kF32);
    }
    StructuredKREL& function() { return builder.subject(); }
    const types::IType& type(const std::string& name) { return function().type(name); }

    // Appends a new block with one DOT node to the end of the root, so the first call's block is
    // root().at(0), an index many tests rely on. Nothing is validated here, which lets the tests
    // build wirings that break the rules.
    DotNode& add(const StringEnum& implementation, BLAS_Precision precision, const Wiring& wiring = {},
                 Expression n = symbol("N"), Expression incx = symbolic::one(),
                 Expression incy = symbolic::one()) {
        scf::Block& block = builder.add_block(function().root());
        auto& node =
            builder.add_library_node<DotNode>(block, DebugInfo(), implementation, precision, n, incx, incy);
        df::AccessNode& x = builder.add_access(block, wiring.x);
        // The base type is normally the container's own; an override lets a test claim a type that
        // the container does not have.
        builder.add_computational_memlet(block, x, node, "__x", wiring.x_subset,
                                         wiring.x_type != nullptr ? *wiring.x_type : type(wiring.x));
        if (wiring.connect_y) {
            builder.add_computational_memlet(block, builder.add_access(block, wiring.y), node, "__y", {},
                                             type(wiring.y));
        }
        if (wiring.connect_out) {
            builder.add_computational_memlet(
                block, node, "__out", builder.add_access(block, wiring.out), wiring.out_subset,
                wiring.out_type != nullptr ? *wiring.out_type : type(wiring.out));
        }
        return node;
    }

    // The expansion pass over the whole function; true when it lowered something.
    bool expand() {
        // A new manager for each run, so no analysis computed for an earlier state of the function
        // is reused.
        analysis::AnalysisManager manager(function());
        return passes::LibraryNodeExpansionPass(std::make_shared<passes::MathNodeExpander>())
            .run(builder, manager, false);
    }

    // Its initializer runs before the constructor body, which already adds containers through it,
    // although the member is declared last.
    builder::StructuredKRELBuilder builder{"f", FunctionType_CPU};
};

using testing::failure_of;

TEST(DotNode, AnswersTheGenericQuestionsFromItsExpressions) {
    DotProgram p;
    DotNode& node =
        p.add(ImplementationType_BLAS, BLAS_Precision::d, {}, parse("10"), parse("s"), parse("1"));
    EXPECT_EQ(node.code(), LibraryNodeType_DOT);
    EXPECT_EQ(node.outputs(), (std::vector<std::string>{"__out"}));
    EXPECT_EQ(node.inputs(), (std::vector<std::string>{"__x", "__y"}));
    EXPECT_TRUE(node.side_effect());
    EXPECT_EQ(node.toStr(), "DOT");
    // The count is 2n - 1: for n = 10, ten multiplications and nine additions give 19. The formula
    // is not clamped, so n = 0 gives -1.
    EXPECT_TRUE(symbolic::eq(node.flop(), symbolic::integer(19)));
    EXPECT_TRUE(symbolic::eq(p.add(ImplementationType_BLAS, BLAS_Precision::d, {}, parse("0")).flop(),
                             symbolic::integer(-1)));

    // The size of an access is n times the stride: 8 * 2 = 16 for x and 8 * 3 = 24 for y. That is
    // an upper bound, since the last element of x is at index 7 * 2 = 14.
    DotNode& strided =
        p.add(ImplementationType_BLAS, BLAS_Precision::d, {}, parse("8"), parse("2"), parse("3"));
    // The index follows the order of inputs(): 0 is __x and 1 is __y. Both are declared as read
    // and not written; an index outside that range gives null rather than an exception.
    const auto x_use = strided.pointer_access_type(0);
    ASSERT_NE(x_use, nullptr);
    EXPECT_TRUE(x_use->no_capture());
    EXPECT_TRUE(x_use->may_contain_reads());
    EXPECT_FALSE(x_use->may_contain_writes());
    EXPECT_TRUE(
        symbolic::eq(dynamic_cast<const df::SizedPointerAccess&>(*x_use).size(), symbolic::integer(16)));
    const auto y_use = strided.pointer_access_type(1);
    EXPECT_TRUE(
        symbolic::eq(dynamic_cast<const df::SizedPointerAccess&>(*y_use).size(), symbolic::integer(24)));
    EXPECT_FALSE(y_use->may_contain_writes());
    EXPECT_EQ(strided.pointer_access_type(2), nullptr);
    EXPECT_EQ(strided.pointer_access_type(-1), nullptr);

    // N stands in both n and incx but must be reported once.
    DotNode& symbolic_node =
        p.add(ImplementationType_BLAS, BLAS_Precision::d, {}, parse("N"), parse("N"), parse("s"));
    std::vector<std::string> names;
    for (const symbolic::Symbol& used : symbolic_node.symbols()) {
        names.push_back(used->get_name());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"N", "s"}));
    // The replacement has to reach every expression that holds N, here n and incx, and leave incy
    // alone.
    symbolic_node.replace(symbol("N"), symbolic::integer(64));
    EXPECT_TRUE(symbolic::eq(symbolic_node.n(), symbolic::integer(64)));
    EXPECT_TRUE(symbolic::eq(symbolic_node.incx(), symbolic::integer(64)));
    EXPECT_TRUE(symbolic::eq(symbolic_node.incy(), symbol("s")));
    // All pairs at once: a swap swaps.
    DotNode& swapped =
        p.add(ImplementationType_BLAS, BLAS_Precision::s, {}, parse("N"), parse("s"), parse("N"));
    // Applied one after the other, N to s and then s to N would turn n, incx and incy all into N.
    // The checks on n and incx tell the two ways apart.
    swapped.replace(symbolic::ExpressionMap{{symbol("N"), symbol("s")}, {symbol("s"), symbol("N")}});
    EXPECT_TRUE(symbolic::eq(swapped.n(), symbol("s")));
    EXPECT_TRUE(symbolic::eq(swapped.incx(), symbol("N")));

    scf::Block& block = p.builder.add_block(p.function().root());
    // The caller chooses the element id of a clone, and the clone goes with the data flow of
    // another block. Precision s is used here so that a clone falling back to the d of the other
    // nodes would be noticed.
    const auto copy = swapped.clone(999, nullptr, block.dataflow());
    const auto& clone = dynamic_cast<const DotNode&>(*copy);
    EXPECT_EQ(clone.element_id(), 999u);
    EXPECT_EQ(clone.precision(), BLAS_Precision::s);
    EXPECT_EQ(clone.implementation_type(), ImplementationType_BLAS);
    EXPECT_TRUE(symbolic::eq(clone.n(), swapped.n()) && symbolic::eq(clone.incx(), swapped.incx()) &&
                symbolic::eq(clone.incy(), swapped.incy()));
}

TEST(DotNode, AMissingExpressionIsRefusedAndLeavesNoNodeBehind) {
    DotProgram p;
    scf::Block& block = p.builder.add_block(p.function().root());
    // A default-constructed Expression is null. The failure has to come before the node is stored
    // in the block, otherwise later passes would meet a node with a null stride; the node count
    // below checks that.
    EXPECT_NE(failure_of([&] {
                  p.builder.add_library_node<DotNode>(block, DebugInfo(), ImplementationType_BLAS,
                                                      BLAS_Precision::d, symbol("N"), Expression(),
                                                      symbolic::one());
              }).find("incx has no expression"),
              std::string::npos);
    EXPECT_EQ(block.dataflow().nodes().size(), 0u);
}

TEST(DotNode, ValidationNamesTheConnectorThatBreaksTheRules) {
    // Both pointer types are locals of the test because the cases keep only their addresses; they
    // must outlive the table and the loop over it.
    const types::Pointer opaque;
    // The cast picks the constructor that takes a pointee. Without it the copy constructor would
    // be chosen and nested would be double* again instead of double**, so the case with two
    // pointers would be valid.
    const types::Pointer nested(static_cast<const types::IType&>(kF64Pointer));
    struct Case {
        const char* name;
        BLAS_Precision precision;
        Wiring wiring;
        const char* message;  // "" when the node is valid
    };
    // The rule behind the cases: after its subset is applied, an input must be a vector and the
    // output a scalar, both of the element type that the precision asks for. So res with the index
    // 3 is a valid output, while res without an index is still a pointer.
    const std::vector<Case> cases = {
        {"double operands", BLAS_Precision::d, Wiring(), ""},
        {"float operands", BLAS_Precision::s, Wiring().floats(), ""},
        {"a row of a matrix", BLAS_Precision::d, Wiring().x_from("m", {parse("2")}), ""},
        {"an element of an array", BLAS_Precision::d, Wiring().out_to("res", {parse("3")}), ""},
        // No element type to compare with: the dispatcher refuses the precision instead.
        {"complex precision", BLAS_Precision::c, Wiring().floats(), ""},
        {"y unconnected", BLAS_Precision::d, Wiring().without_y(), "input __y needs one memlet, has 0"},
        {"no output", BLAS_Precision::d, Wiring().without_out(), "output __out has no memlet"},
        {"x is one element", BLAS_Precision::d, Wiring().x_from("x", {parse("1")}),
         "input __x gets no vector"},
        {"x an opaque pointer", BLAS_Precision::d, Wiring().x_from("x", {}, &opaque),
         "input __x gets no vector"},
        {"x through two pointers", BLAS_Precision::d, Wiring().x_from("x", {}, &nested),
         "input __x gets no vector"},
        {"float x, double precision", BLAS_Precision::d, Wiring().x_from("xs"),
         "the element type of input __x is Float, precision d needs Double"},
        {"float result, double precision", BLAS_Precision::d, Wiring().out_to("rs"),
         "output __out is Float, precision d needs Double"},
        {"result is a pointer", BLAS_Precision::d, Wiring().out_to("res"),
         "output __out does not write a scalar"},
        {"half precision on doubles", BLAS_Precision::h, Wiring(), "precision h needs Half"},
    };
    // Each case gets a program of its own, so the whole-function validation of a valid case sees
    // that one node and nothing left over from a bad one.
    for (const Case& c : cases) {
        DotProgram p;
        DotNode& node = p.add(ImplementationType_BLAS, c.precision, c.wiring);
        const std::string message = failure_of([&] { node.validate(p.function()); });
        if (std::string(c.message).empty()) {
            EXPECT_EQ(message, "") << c.name;
            // The function's own validation must accept the wiring too, not just the node's check.
            EXPECT_EQ(failure_of([&] { p.function().validate(); }), "") << c.name;
        } else {
            // rfind with position 0 can match only at the start, so this is a prefix test: the
            // message has to begin with the id of the node at fault.
            EXPECT_EQ(message.rfind("DOT node #" + std::to_string(node.element_id()) + ": ", 0), 0u)
                << c.name << ": " << message;
            EXPECT_NE(message.find(c.message), std::string::npos) << c.name << ": " << message;
        }
    }
    // Two memlets into one input.
    DotProgram p;
    DotNode& node = p.add(ImplementationType_BLAS, BLAS_Precision::d);
    scf::Block& block = static_cast<scf::Block&>(p.function().root().at(0));
    // The extra memlet comes from res, a double* just like x, so its type is right and the number
    // of memlets is the one rule broken.
    p.builder.add_computational_memlet(block, p.builder.add_access(block, "res"), node, "__x", {},
                                       kF64Pointer);
    EXPECT_NE(failure_of([&] { node.validate(p.function()); }).find("input __x needs one memlet, has 2"),
              std::string::npos);
}

// The memlet of the block's tasklet connector, found by connector.
const df::Memlet& memlet_into(const scf::Block& block, const std::string& connector) {
    // The first match wins, so the name should occur once in the block. Only the connector is
    // compared, which makes this work for the connectors of library nodes such as __x as well.
    for (const df::Memlet& memlet : block.dataflow().edges()) {
        if (memlet.dst_conn() == connector) {
            return memlet;
        }
    }
    // The result is a reference and cannot say "not found", so a missing connector ends the test
    // with its name in the message.
    throw std::runtime_error("no memlet into " + connector);
}

// The same search by source connector, for memlets that leave a node.
const df::Memlet& memlet_from(const scf::Block& block, const std::string& connector) {
    for (const df::Memlet& memlet : block.dataflow().edges()) {
        if (memlet.src_conn() == connector) {
            return memlet;
        }
    }
    throw std::runtime_error("no memlet from " + connector);
}

// Gives the indices as printed by the symbolic library, for example "[3, _i0]"; an empty subset
// gives "[]". Expected texts must therefore follow the term order of that printer.
std::string subset_text(const df::Memlet& memlet) {
    std::string text;
    for (const Expression& index : memlet.subset()) {
        text += (text.empty() ? "" : ", ") + index->__str__();
    }
    return "[" + text + "]";
}

TEST(DotExpansion, ALoopThatStartsFromZeroAndStoresTheSumOnce) {
    DotProgram p;
    p.add(data_flow::ImplementationType_NONE, BLAS_Precision::d, {}, symbol("N"), parse("2"), parse("s"));
    ASSERT_TRUE(p.expand());
    const scf::Sequence& root = p.function().root();
    // The node's block is replaced by one sequence of three parts: clear the sum, loop, store the
    // sum. The indices used below (0, 1 and 2) and the casts depend on this order.
    EXPECT_EQ(krel::testing::tree_text(root),
              "[[block(0.0 _sum0 assign), for _i0 [block(_sum0 _sum0 assign x y)], block(_sum0 assign r)]]");
    const auto& sequence = static_cast<const scf::Sequence&>(root.at(0));
    const auto& loop = static_cast<const scf::StructuredLoop&>(sequence.at(1));
    // The expansion creates both containers: a 64-bit counter and a sum with the element type of
    // the precision.
    EXPECT_EQ(p.function().type("_i0"), kI64);
    EXPECT_EQ(p.function().type("_sum0"), kF64);
    // With a start of 0 and a strict comparison the loop runs N times. For N = 0 it does not run
    // at all, and the output gets the 0.0 from the first block.
    EXPECT_EQ(loop.condition()->__str__(), "_i0 < N");
    EXPECT_TRUE(symbolic::eq(loop.init(), symbolic::zero()));

    const auto& body = static_cast<const scf::Block&>(loop.root().at(0));
    // The sign of the constant stride 2 is known, so x needs no start offset.
    EXPECT_EQ(subset_text(memlet_into(body, "_in1")), "[2*_i0]");
    // A stride whose sign is unknown starts from the far end when it is negative, as CBLAS does.
    EXPECT_EQ(subset_text(memlet_into(body, "_in2")), "[_i0*s + max(0, s*(1 - N))]");
    // The third input is the running sum, a scalar, hence no index.
    EXPECT_EQ(subset_text(memlet_into(body, "_in3")), "[]");
    for (const df::DataFlowNode& node : body.dataflow().nodes()) {
        if (const auto* tasklet = dynamic_cast<const df::Tasklet*>(&node)) {
            EXPECT_EQ(tasklet->code(), df::TaskletCode::fp_fma);
        }
    }
    const auto& clear = static_cast<const scf::Block&>(sequence.at(0));
    // The zero is a constant in the data flow, not a container that something else would have to
    // fill first.
    EXPECT_EQ(memlet_into(clear, "_in").src().element_type(), ElementType_ConstantNode);
    EXPECT_NO_THROW(p.function().validate());
}

TEST(DotExpansion, ReadsThroughTheSubsetsOfItsMemletsAndKeepsTheOutputsOwn) {
    DotProgram p;
    p.add(data_flow::ImplementationType_NONE, BLAS_Precision::d,
          Wiring().x_from("m", {parse("3")}).out_to("res", {parse("N + 1")}));
    ASSERT_TRUE(p.expand());
    const auto& sequence = static_cast<const scf::Sequence&>(p.function().root().at(0));
    const auto& loop = static_cast<const scf::StructuredLoop&>(sequence.at(1));
    const auto& body = static_cast<const scf::Block&>(loop.root().at(0));
    // The loop index is appended to the subset the memlet already had: row 3 of m is read as
    // m[3][_i0]. The empty subset of y becomes just [_i0].
    EXPECT_EQ(subset_text(memlet_into(body, "_in1")), "[3, _i0]");
    EXPECT_EQ(subset_text(memlet_into(body, "_in2")), "[_i0]");
    const auto& store = static_cast<const scf::Block&>(sequence.at(2));
    // The output keeps its subset unchanged, without a loop index, since the sum is stored once.
    // The expected text goes through parse() so that it has the printer's term order, whatever
    // that is.
    EXPECT_EQ(subset_text(memlet_from(store, "_out")), "[" + parse("N + 1")->__str__() + "]");
    EXPECT_EQ(memlet_from(store, "_out").base_type(), kF64Pointer);
    EXPECT_NO_THROW(p.function().validate());
}

TEST(DotExpansion, TwoNodesGetCountersOfTheirOwnAndCBLASNodesStay) {
    DotProgram p;
    // One node of each kind and precision: the two without an implementation are lowered, the
    // CBLAS node between them must survive untouched.
    p.add(data_flow::ImplementationType_NONE, BLAS_Precision::d);
    p.add(ImplementationType_BLAS, BLAS_Precision::d);
    p.add(data_flow::ImplementationType_NONE, BLAS_Precision::s, Wiring().floats());
    ASSERT_TRUE(p.expand());
    const std::string tree = krel::testing::tree_text(p.function().root());
    EXPECT_NE(tree.find("for _i0 "), std::string::npos) << tree;
    EXPECT_NE(tree.find("for _i1 "), std::string::npos) << tree;
    EXPECT_NE(tree.find("block(lib r x y)"), std::string::npos) << tree;
    // The second lowered node has single precision, so its sum is a Float while _sum0 belongs to
    // the double node.
    EXPECT_EQ(p.function().type("_sum1"), kF32);
    EXPECT_NO_THROW(p.function().validate());
}

TEST(DotExpansion, IsRefusedWhereTheNodeCannotBeReplacedAlone) {
    struct Case {
        const char* name;
        // A plain function pointer suffices because the lambdas capture nothing. Each one changes
        // a block that could be expanded into one that must be left alone.
        void (*disturb)(DotProgram&, scf::Block&, DotNode&);
    };
    const std::vector<Case> cases = {
        {"x written in the same block",
         [](DotProgram& p, scf::Block& block, DotNode& node) {
             // Finds the very access node the DOT node reads from. Writing to that node, and not
             // to a second one for x, makes the read depend on a write within the same block.
             df::AccessNode* x = nullptr;
             for (const df::Memlet& memlet : block.dataflow().in_edges(node)) {
                 if (memlet.dst_conn() == "__x") {
                     x = &const_cast<df::AccessNode&>(static_cast<const df::AccessNode&>(memlet.src()));
                 }
             }
             auto& write = p.builder.add_tasklet(block, df::TaskletCode::assign, "_out", {"_in"});
             p.builder.add_computational_memlet(block, p.builder.add_access(block, "y"), write, "_in",
                                                {parse("0")});
             p.builder.add_computational_memlet(block, write, "_out", *x, {parse("0")});
         }},
        {"the result feeds another node",
         [](DotProgram& p, scf::Block& block, DotNode& node) {
             const df::Memlet& out = *block.dataflow().out_edges_for_connector(node, "__out").front();
             // The graph hands out const references, while the builder needs a mutable node to
             // attach edges to; the node itself belongs to the non-const function.
             auto& r = const_cast<df::AccessNode&>(static_cast<const df::AccessNode&>(out.dst()));
             auto& read = p.builder.add_tasklet(block, df::TaskletCode::assign, "_out", {"_in"});
             p.builder.add_computational_memlet(block, r, read, "_in", {});
             p.builder.add_computational_memlet(block, read, "_out", p.builder.add_access(block, "res"),
                                                {parse("0")});
         }},
        {"no output memlet",
         [](DotProgram& p, scf::Block& block, DotNode& node) {
             // Without an output memlet there is no place to store the sum.
             p.builder.remove_memlet(block, *block.dataflow().out_edges_for_connector(node, "__out").front());
         }},
    };
    for (const Case& c : cases) {
        DotProgram p;
        DotNode& node = p.add(data_flow::ImplementationType_NONE, BLAS_Precision::d);
        auto& block = static_cast<scf::Block&>(p.function().root().at(0));
        c.disturb(p, block, node);
        // Taken after the disturbance, so any difference later comes from the pass. A refusal must
        // leave the function exactly as it was, not merely return false.
        const std::string before = stdlib::testing::json_text(p.function());
        EXPECT_FALSE(p.expand()) << c.name;
        EXPECT_EQ(stdlib::testing::json_text(p.function()), before) << c.name;
    }
    // An x access node that also feeds another node does not prevent it.
    DotProgram p;
    DotNode& node = p.add(data_flow::ImplementationType_NONE, BLAS_Precision::d);
    auto& block = static_cast<scf::Block&>(p.function().root().at(0));
    // Here x is only read by the second tasklet, and that tasklet writes to res, which the DOT
    // node does not use. The two have no order between them, so the node can be taken out alone.
    const df::Memlet& x_memlet = memlet_into(block, "__x");
    auto& x = const_cast<df::AccessNode&>(static_cast<const df::AccessNode&>(x_memlet.src()));
    auto& read = p.builder.add_tasklet(block, df::TaskletCode::assign, "_out", {"_in"});
    p.builder.add_computational_memlet(block, x, read, "_in", {parse("0")});
    p.builder.add_computational_memlet(block, read, "_out", p.builder.add_access(block, "res"), {parse("0")});
    (void)node;
    EXPECT_TRUE(p.expand());
}

TEST(DotDispatcher, OneCBLASCallAssignedToTheOutput) {
    DotProgram p;
    // N and s are known only at run time, so the expected text has a guard for each, with the
    // argument's name. The literal 2 has none.
    DotNode& node =
        p.add(ImplementationType_BLAS, BLAS_Precision::d, {}, symbol("N"), parse("2"), parse("s"));
    using stdlib::testing::cblas_int_guard;
    // A constant stride needs no check at run time.
    EXPECT_EQ(stdlib::testing::dispatched(p.function(), node),
              "{\n" + cblas_int_guard(node, "N", "n") + cblas_int_guard(node, "s", "incy") +
                  "    double __out;\n"
                  "    __out = cblas_ddot(N, (reinterpret_cast<double *>(x)), 2, (reinterpret_cast<double "
                  "*>(y)), s);\n"
                  "    r = __out;\n"
                  "}\n");
    // The result goes to an element of ys, which is also an operand. The call first fills the
    // local __out, and ys[4] is assigned after it.
    DotNode& single = p.add(ImplementationType_BLAS, BLAS_Precision::s,
                            Wiring().floats().out_to("ys", {parse("4")}), parse("N - 1"));
    // Prints N - 1 the way the generator does, so the expected text does not fix how such an
    // expression is spelled in C++.
    codegen::CPPLanguageExtension language(p.function(), "");
    EXPECT_EQ(stdlib::testing::dispatched(p.function(), single),
              "{\n" + cblas_int_guard(single, language.expression(parse("N - 1")), "n") +
                  "    float __out;\n"
                  "    __out = cblas_sdot(" +
                  language.expression(parse("N - 1")) +
                  ", (reinterpret_cast<float *>(xs)), 1, (reinterpret_cast<float *>(ys)), 1);\n"
                  "    ys[4] = __out;\n"
                  "}\n");
}

TEST(DotDispatcher, RefusesPrecisionsWithoutACBLASRoutineBeforeWritingTheCall) {
    // The last value is no named precision at all: a number from a document can reach the
    // dispatcher, since the serializer accepts 7.
    for (const auto precision :
         {BLAS_Precision::h, BLAS_Precision::c, BLAS_Precision::z, static_cast<BLAS_Precision>(7)}) {
        DotProgram p;
        DotNode& node = p.add(ImplementationType_BLAS, precision);
        codegen::CPPLanguageExtension language(p.function(), "");
        // Registration has to come before the lookup, also when this test runs by itself. Other
        // helpers call it again in the same process, so it must bear repetition.
        codegen::register_default_dispatchers();
        const auto factory = codegen::LibraryNodeDispatcherRegistry::instance().get_library_node_dispatcher(
            codegen::library_node_key("DOT", "BLAS"));
        // A fatal check, because the factory is called below.
        ASSERT_TRUE(factory);
        codegen::PrettyPrinter main(0, false);
        codegen::PrettyPrinter globals(0, false);
        codegen::CodeSnippetFactory snippets(nullptr);
        const std::string message = failure_of([&] {
            factory(language, p.function(), node.get_parent(), node)->dispatch(main, globals, snippets);
        });
        EXPECT_EQ(message.rfind("Invalid BLAS_Precision value", 0), 0u) << message;
        // Only the call is excluded; the test does not demand that the output is empty.
        EXPECT_EQ(main.str().find("cblas"), std::string::npos);
        // A refused node must not leave a library dependency behind, as that would bring in an
        // include for a call that was never written.
        EXPECT_TRUE(snippets.get_used_lib_dependencies().empty());
    }
}

TEST(DotDispatcher, TheInstrumentationRecordIsThatOfACBLASCall) {
    DotProgram p;
    DotNode& node = p.add(ImplementationType_BLAS, BLAS_Precision::d);
    codegen::CPPLanguageExtension language(p.function(), "");
    // The dispatcher is built directly, without the registry, and asked only for its record; no
    // code is generated.
    const DotNodeDispatcher_BLAS dispatcher(language, p.function(), node.get_parent(), node);
    const codegen::InstrumentationInfo info = dispatcher.instrumentation_info();
    EXPECT_EQ(info.element_desc(), "library_node:::DOT");
    EXPECT_EQ(info.element_id(), node.element_id());
    EXPECT_EQ(info.target_type(), codegen::TargetType_CPU_PARALLEL);
    EXPECT_EQ(info.event_type(), codegen::InstrumentationEventType::CPU);
}

// The includes of the main source that the compile driver writes.
std::size_t cblas_includes(StructuredKREL& function) {
    codegen::register_default_dispatchers();
    analysis::AnalysisManager manager(function);
    // Both plans are handed to the generator as references, so they are kept in locals that live
    // as long as it does.
    auto instrumentation = codegen::InstrumentationPlan::none(function);
    auto capture = codegen::ArgCapturePlan::none(function);
    codegen::CPPCodeGenerator generator(function, manager, *instrumentation, *capture,
                                        std::make_shared<codegen::CodeSnippetFactory>(nullptr), "", 0);
    // Must run before the main source is emitted: which includes are needed depends on the nodes
    // dispatched here.
    generator.generate();
    std::ostringstream source;
    generator.emit_main_source(source, "f.h");
    const std::string text = source.str();
    std::size_t count = 0;
    for (std::size_t at = text.find("#include <cblas.h>"); at != std::string::npos;
         at = text.find("#include <cblas.h>", at + 1)) {
        ++count;
    }
    // The first and the last occurrence coincide, so the header is named at most once in any
    // spelling, not just in the one counted above. With no occurrence both are npos and the check
    // still holds.
    EXPECT_EQ(text.find("cblas.h"), text.rfind("cblas.h"));
    return count;
}

TEST(DotDispatcher, TwoCBLASNodesGiveOneIncludeAndAnExpandedOneNone) {
    DotProgram two;
    // The nodes differ in precision and so call different routines, yet they share the header.
    two.add(ImplementationType_BLAS, BLAS_Precision::d);
    two.add(ImplementationType_BLAS, BLAS_Precision::s, Wiring().floats());
    EXPECT_EQ(cblas_includes(two.function()), 1u);

    DotProgram expanded;
    expanded.add(data_flow::ImplementationType_NONE, BLAS_Precision::d);
    ASSERT_TRUE(expanded.expand());
    EXPECT_EQ(cblas_includes(expanded.function()), 0u);
}

TEST(DotSerializer, RoundTripsEveryFieldUnderANewElementId) {
    DotProgram p;
    p.add(ImplementationType_BLAS, BLAS_Precision::s, Wiring().floats(), parse("2*N + 1"), parse("s"),
          parse("3"));
    p.add(data_flow::ImplementationType_NONE, BLAS_Precision::d);
    // Comparing the JSON of the whole function before and after reading covers the wiring around
    // the nodes as well as their own fields.
    const std::string text = stdlib::testing::json_text(p.function());
    const auto read = stdlib::testing::read_json(text);
    EXPECT_EQ(stdlib::testing::json_text(*read), text);

    DotNodeSerializer serializer;
    const auto& first = dynamic_cast<const DotNode&>(
        **static_cast<const scf::Block&>(p.function().root().at(0)).dataflow().library_nodes().begin());
    // The serializer writes just these five fields. The precision is a number, 115 for s, and the
    // expressions are text in the printer's order, so 2*N + 1 comes back as "1 + 2*N".
    const json written = serializer.serialize(first);
    EXPECT_EQ(written, json::parse(R"({"code":"DOT","precision":115,"n":"1 + 2*N","incx":"s","incy":"3"})"));

    json entry = written;
    // Deserializing also needs debug_info and implementation_type, which serialize() does not
    // write. They are added by hand, the former taken from the function's own JSON.
    entry["debug_info"] = json::parse(stdlib::testing::json_text(
        p.function()))["root"]["children"][0]["dataflow"]["nodes"][0]["debug_info"];
    entry["implementation_type"] = "BLAS";
    // Not a named precision: the reader keeps the number as it is, and refusing it is left to the
    // dispatcher.
    entry["precision"] = 7;
    scf::Block& block = p.builder.add_block(p.function().root());
    auto& node = dynamic_cast<DotNode&>(serializer.deserialize(entry, p.builder, block));
    EXPECT_EQ(static_cast<std::uint32_t>(node.precision()), 7u);
    // Reading an entry into a function that still holds the original must not reuse its id, or two
    // elements would share one.
    EXPECT_NE(node.element_id(), first.element_id());
    EXPECT_EQ(node.implementation_type(), ImplementationType_BLAS);
    EXPECT_TRUE(symbolic::eq(node.n(), first.n()));
}

TEST(DotSerializer, ABadObjectFailsBeforeTheBlockChanges) {
    DotProgram p;
    DotNode& node = p.add(ImplementationType_BLAS, BLAS_Precision::d);
    DotNodeSerializer serializer;
    // A complete entry that deserializes once the two extra fields are set; each case below spoils
    // one thing in a copy of it.
    json good = serializer.serialize(node);
    good["implementation_type"] = "BLAS";
    good["debug_info"] = json::parse(stdlib::testing::json_text(
        p.function()))["root"]["children"][0]["dataflow"]["nodes"][0]["debug_info"];
    struct Case {
        const char* name;
        void (*spoil)(json&);
        // A part of the expected message. An empty text matches anything, so those cases only
        // require that some error is reported.
        const char* message;
    };
    const std::vector<Case> cases = {
        {"another code", [](json& j) { j["code"] = "GEMM"; }, "Invalid library node code"},
        {"code not a string", [](json& j) { j["code"] = 3; }, "code"},
        {"no precision", [](json& j) { j.erase("precision"); }, "precision"},
        {"precision a string", [](json& j) { j["precision"] = "d"; }, "precision"},
        {"no incx", [](json& j) { j.erase("incx"); }, "incx"},
        {"n a number", [](json& j) { j["n"] = 4; }, "\"n\""},
        {"incy not an expression", [](json& j) { j["incy"] = "1 +"; }, ""},
        {"no implementation type", [](json& j) { j.erase("implementation_type"); }, "implementation_type"},
        {"no debug information", [](json& j) { j.erase("debug_info"); }, "debug_info"},
        {"not an object",
         [](json& j) {
             j = json::array({1, 2});
         },
         ""},
    };
    for (const Case& c : cases) {
        json spoiled = good;
        c.spoil(spoiled);
        scf::Block& block = p.builder.add_block(p.function().root());
        // Read after the block has been added, so that only the call to deserialize could change
        // it.
        const std::size_t counter = p.function().element_counter();
        const std::string message = failure_of([&] { serializer.deserialize(spoiled, p.builder, block); });
        EXPECT_NE(message, "") << c.name;
        EXPECT_NE(message.find(c.message), std::string::npos) << c.name << ": " << message;
        // All fields have to be read and checked before the node is created: a failure leaves
        // neither a node in the block nor a used-up element id.
        EXPECT_EQ(block.dataflow().nodes().size(), 0u) << c.name;
        EXPECT_EQ(p.function().element_counter(), counter) << c.name;
    }
    // The table looks for a part of the message; here the whole text must match.
    EXPECT_EQ(failure_of([&] {
                  json other = good;
                  other["code"] = "GEMM";
                  scf::Block& block = p.builder.add_block(p.function().root());
                  serializer.deserialize(other, p.builder, block);
              }),
              "Invalid library node code");
}

}  // namespace
}  // namespace krel::math::blas::dot_test
