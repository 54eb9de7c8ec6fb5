/*
 * Pins down how a memlet derives its kind from its two connector names, and what validate accepts
 * for each kind. Validation applies a different set of rules to each kind, so the expected
 * messages show which set was reached as well as which rule failed. The validation tests share a
 * fixture of declared containers, add memlets through TestGraph and compare the complete message,
 * where an empty one means accepted. The access predicates run from a parameter table and need
 * neither a function nor validation. The last tests cover constant sources, symbol replacement,
 * result types and cloning.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "graph_fixture.h"
#include "krel/ir/types/array.h"
#include "krel/ir/types/function.h"
#include "krel/ir/types/tensor.h"

namespace {

using namespace krel::testing;
using df::MemletType;
using krel::types::Array;
using krel::types::Pointer;
using krel::types::Scalar;
using krel::types::Tensor;

// Must stay above double_pointer, which is built from it: objects at namespace scope in one source
// file are initialized in the order they are declared.
const Scalar double_type(PrimitiveType::Double);
const Pointer double_pointer(double_type);

// A symbolic index whose value is unknown, for subsets where a literal number would prove less.
// The validation fixture declares an Int64 container of the same name.
sym::Expression i() {
    return sym::symbol("i");
}

// One row of the table below: a pair of connector names and the kind expected from them.
struct ConnectorCase {
    const char* src_conn;
    const char* dst_conn;
    MemletType type;
};

// A destination of "ref" settles the kind whatever the source says, then a destination of "deref",
// and only then a source of "deref". So "deref" to "ref" is Reference, and "deref" to "deref" is
// Dereference_Src. Everything else falls back to Computational, including "ref" on the source
// side, which has no special meaning there.
TEST(Memlet, TypeFollowsTheConnectorsDestinationFirst) {
    const ConnectorCase cases[] = {
        {"void", "_in", MemletType::Computational},      {"_out", "void", MemletType::Computational},
        {"a", "b", MemletType::Computational},           {"void", "ref", MemletType::Reference},
        {"deref", "ref", MemletType::Reference},         {"void", "deref", MemletType::Dereference_Src},
        {"deref", "deref", MemletType::Dereference_Src}, {"deref", "void", MemletType::Dereference_Dst},
        {"deref", "x", MemletType::Dereference_Dst},     {"ref", "void", MemletType::Computational},
    };
    TestGraph graph;
    df::AccessNode& a = graph.access("a");
    df::AccessNode& b = graph.access("b");
    // Nothing is validated here, so type() has to answer even for pairs that validate refuses,
    // such as "a" to "b". The same two access nodes serve all rows because the node types play no
    // part in the result.
    for (const ConnectorCase& c : cases) {
        EXPECT_EQ(graph.memlet(a, c.src_conn, b, c.dst_conn, {}, double_type).type(), c.type)
            << c.src_conn << " -> " << c.dst_conn;
    }
}

// Containers every validation case may use.
class MemletValidation : public testing::Test {
protected:
    // The types are chosen to trigger particular rules: "a" is a plain value, "n" an integer that
    // is no pointer, "p" and "q" are typed pointers, and "fn" has a function type that may not be
    // stored through a pointer.
    MemletValidation() {
        function.declare("a", PrimitiveType::Double);
        function.declare("n", PrimitiveType::Int64);
        function.declare("i", PrimitiveType::Int64);
        function.declare("p", double_pointer);
        function.declare("q", double_pointer);
        function.declare("opaque", Pointer());
        function.declare("arr", Array(double_type, sym::integer(10)));
        function.declare("fn", krel::types::Function(double_type, false));
    }

    // The function is needed because a memlet knows only the names in its access nodes; the
    // container types behind them are looked up here.
    std::string check(const df::Memlet& memlet) const { return validation_message(memlet, function); }

    // GoogleTest builds a new fixture object for each TEST_F, so declarations, nodes and element
    // ids start afresh in each test. Within one test the memlets pile up in the graph, but each
    // check looks at the one memlet it is given.
    TestFunction function;
    TestGraph graph;
};

// Three accepted forms come first: container to tasklet, tasklet to container, constant to
// tasklet. Each later case then breaks a rule.
TEST_F(MemletValidation, Computational) {
    df::Tasklet& t = graph.tasklet(df::TaskletCode::assign, {"_in"});
    df::AccessNode& a = graph.access("a");
    EXPECT_EQ(check(graph.read(a, t, "_in")), "");
    EXPECT_EQ(check(graph.write(t, "_out", a)), "");
    EXPECT_EQ(check(graph.read(graph.constant("1.0", PrimitiveType::Double), t, "_in")), "");

    // The subset here has one dimension that is a null expression. That differs from an empty
    // subset, which read and write pass and which is valid for a scalar.
    EXPECT_EQ(check(graph.memlet(a, "void", t, "_in", {sym::Expression()}, double_type)),
              "Memlet: Subset dimensions cannot be null");
    EXPECT_EQ(check(graph.memlet(a, "void", graph.access("a"), "void", {}, double_type)),
              "Memlet: Computation memlets must connect a code node and an access node");
    EXPECT_EQ(check(graph.memlet(t, "void", graph.tasklet(df::TaskletCode::assign, {"_in"}), "_in", {},
                                 double_type)),
              "Memlet: Computation memlets must connect a code node and an access node");
    // One end is a code node, yet the memlet is refused: a void destination calls for the code
    // node at the source, and here an access node stands there.
    EXPECT_EQ(check(graph.memlet(graph.access("a"), "_out", t, "void", {}, double_type)),
              "Memlet: Computation memlets must connect a code node and an access node");
    // The tasklet declares only "_in", so a connector name that merely resembles it is not
    // accepted.
    EXPECT_EQ(check(graph.read(a, t, "_in2")),
              "Memlet: Computation memlets must have an input in the code node");
    EXPECT_EQ(check(graph.memlet(a, "a", t, "b", {}, double_type)),
              "Memlet: Computation memlets must have void connector at source or destination");

    // An unknown output connector gives a message with element ids in it, unlike the unknown input
    // above. The ids depend on how many elements the test has already created, so the expected
    // text takes them from the memlet and the tasklet instead of spelling out numbers.
    const df::Memlet& undeclared = graph.write(t, "y", a);
    EXPECT_EQ(check(undeclared), "Memlet " + std::to_string(undeclared.element_id()) +
                                     " attached to non-existent y connector on #" +
                                     std::to_string(t.element_id()));
}

// A tensor base type is a view laid over a buffer, and its rank decides which buffers fit: rank 0
// needs a scalar container or constant, a higher rank needs a pointer.
TEST_F(MemletValidation, TensorViews) {
    df::Tasklet& t = graph.tasklet(df::TaskletCode::assign, {"_in"});
    // An empty shape makes this a rank 0 tensor.
    const Tensor scalar_tensor(double_type, std::vector<sym::Expression>{});
    const Tensor matrix(double_type, {sym::integer(2), sym::integer(3)});

    EXPECT_EQ(check(graph.memlet(graph.access("a"), "void", t, "_in", {}, scalar_tensor)), "");
    EXPECT_EQ(check(graph.memlet(graph.constant("2.0", PrimitiveType::Double), "void", t, "_in", {},
                                 scalar_tensor)),
              "");
    // The expected text is assembled with print(), so a change in how types are spelled does not
    // break this check; only the rule and its wording are fixed.
    EXPECT_EQ(check(graph.memlet(graph.access("p"), "void", t, "_in", {}, scalar_tensor)),
              "Memlet: Scalar tensors must reference scalar buffers. Base type: " + scalar_tensor.print() +
                  " Buffer type: " + double_pointer.print());

    // A partial index is allowed. For the 2 by 3 matrix, one index and two indices pass, while the
    // three further down exceed the rank and are refused.
    EXPECT_EQ(check(graph.memlet(graph.access("p"), "void", t, "_in", {i()}, matrix)), "");
    EXPECT_EQ(check(graph.memlet(t, "_out", graph.access("p"), "void", {i(), i()}, matrix)), "");
    // The tensor and index are the ones accepted for "p"; only the buffer changes, to a plain
    // double, so the refusal comes from the container type.
    EXPECT_EQ(check(graph.memlet(graph.access("a"), "void", t, "_in", {i()}, matrix)),
              "Memlet: Non-scalar tensors must reference pointer buffers. Base type: " + matrix.print() +
                  " Buffer type: " + double_type.print());
    EXPECT_EQ(check(graph.memlet(graph.access("p"), "void", t, "_in", {i(), i(), i()}, matrix)),
              "Memlet: Subset dimensions must match base type dimensions. Base type: " + matrix.print() +
                  " Subset Dim: 3");
}

TEST_F(MemletValidation, Reference) {
    df::AccessNode& a = graph.access("a");
    df::AccessNode& p = graph.access("p");
    // The trailing return type matters: without it the lambda would deduce a value and try to copy
    // the memlet. The reference stays valid after the call because the graph owns the memlet.
    const auto ref = [&](df::DataFlowNode& src, df::DataFlowNode& dst, std::vector<sym::Expression> subset,
                         const krel::types::IType& base) -> const df::Memlet& {
        return graph.memlet(src, "void", dst, "ref", subset, base);
    };
    // The base type describes the source container, here a double, while the destination is the
    // pointer that receives the address.
    EXPECT_EQ(check(ref(a, p, {}, double_type)), "");
    EXPECT_EQ(check(ref(graph.access("arr"), p, {i()}, Array(double_type, sym::integer(10)))), "");
    EXPECT_EQ(check(ref(graph.access("q"), p, {i()}, double_pointer)), "");
    // "0" and "__tavio_nullptr" are not declared in the function, yet both are accepted as sources
    // because they are treated as raw addresses and not looked up as containers. As destinations
    // the same two names are refused as constants.
    EXPECT_EQ(check(ref(graph.access("0"), p, {}, double_pointer)), "");
    EXPECT_EQ(check(ref(graph.access("__tavio_nullptr"), p, {}, double_pointer)), "");

    EXPECT_EQ(check(ref(a, graph.tasklet(df::TaskletCode::assign, {"ref"}), {}, double_type)),
              "Memlet: Reference memlets must have an access node destination");
    EXPECT_EQ(check(ref(a, graph.access("0"), {}, double_type)),
              "Memlet: Reference memlets must have a non-constant destination");
    EXPECT_EQ(check(ref(a, graph.access("__tavio_nullptr"), {}, double_type)),
              "Memlet: Reference memlets must have a non-constant destination");
    EXPECT_EQ(check(ref(a, graph.access("a"), {}, double_type)),
              "Memlet: Reference memlets must have a pointer destination");
    // Although the source says "deref", the destination "ref" makes this a Reference memlet, so
    // the message comes from the reference rules.
    EXPECT_EQ(check(graph.memlet(a, "deref", p, "ref", {}, double_type)),
              "Memlet: Reference memlets must have a void source");
    EXPECT_EQ(check(ref(graph.tasklet(df::TaskletCode::assign, {"_in"}), p, {}, double_type)),
              "Memlet: Reference memlets must have an access node source");
    // A raw address has no extent to index into, so even a constant offset of 1 is refused. The
    // same address with an empty subset passed above.
    EXPECT_EQ(check(ref(graph.access("0"), p, {sym::integer(1)}, double_pointer)),
              "Memlet: Reference memlets for raw addresses must not have a subset");
    // The subset must address something in the base type.
    EXPECT_EQ(check(ref(a, p, {i()}, double_type)), "Scalar type must have no subset");
    // The failure comes from looking up the container's type, not from a memlet rule. The text has
    // no "other exception" prefix, which shows that the lookup throws InvalidKRELException too.
    EXPECT_EQ(check(ref(a, graph.access("undeclared"), {}, double_type)),
              "Type: Container undeclared not found");
}

// Loads through a pointer: the source holds the address and the destination receives the value
// found there.
TEST_F(MemletValidation, DereferenceSource) {
    df::AccessNode& p = graph.access("p");
    df::AccessNode& a = graph.access("a");
    // A subset of exactly one dimension equal to 0 is the only form a dereference accepts, so the
    // cases that test other rules all share this one.
    const std::vector<sym::Expression> zero{sym::zero()};
    const auto load = [&](df::DataFlowNode& src, df::DataFlowNode& dst, std::vector<sym::Expression> subset,
                          const krel::types::IType& base) -> const df::Memlet& {
        return graph.memlet(src, "void", dst, "deref", subset, base);
    };
    EXPECT_EQ(check(load(p, a, zero, double_pointer)), "");
    // An integer constant may serve as an address, with the base type supplying the pointer type.
    // This holds for constants only: the Int64 container "n" is refused below.
    EXPECT_EQ(check(load(graph.constant("4096", PrimitiveType::Int64), a, zero, double_pointer)), "");
    EXPECT_EQ(check(load(graph.constant("0", double_pointer), a, zero, double_pointer)), "");

    EXPECT_EQ(check(graph.memlet(p, "x", a, "deref", zero, double_pointer)),
              "Memlet: Dereference memlets must have a void destination");
    EXPECT_EQ(check(load(graph.tasklet(df::TaskletCode::assign, {"_in"}), a, zero, double_pointer)),
              "Memlet: Dereference memlets must have an access node source");
    EXPECT_EQ(check(load(p, graph.tasklet(df::TaskletCode::assign, {"deref"}), zero, double_pointer)),
              "Memlet: Dereference memlets must have an access node destination");
    // The four subsets fail in different ways: a wrong value, one dimension too many, none at all,
    // and a symbol. The symbol is refused even though it could be 0 at run time, because the rule
    // looks at the expression itself.
    for (const auto& subset : std::vector<std::vector<sym::Expression>>{
             {sym::integer(1)}, {sym::zero(), sym::zero()}, {}, {i()}}) {
        EXPECT_EQ(check(load(p, a, subset, double_pointer)),
                  "Memlet: Dereference memlets must have '0' as the only dimension");
    }
    EXPECT_EQ(check(load(graph.access("n"), a, zero, double_pointer)),
              "Memlet: Dereference memlets must have a pointer source");
    // The source container is still a valid pointer in this case and the next; it is the base type
    // given to the memlet that is examined. First it is no pointer, then a pointer without a
    // pointee.
    EXPECT_EQ(check(load(p, a, zero, double_type)),
              "Memlet: Dereference memlets must have a typed pointer base type");
    EXPECT_EQ(check(load(p, a, zero, Pointer())), "Memlet: Dereference memlets must have a pointee type");
}

// Stores through a pointer, the mirror image of the loads: here the destination holds the address,
// so the pointer rules apply to it and the source supplies the value.
TEST_F(MemletValidation, DereferenceDestination) {
    df::AccessNode& p = graph.access("p");
    df::AccessNode& a = graph.access("a");
    const std::vector<sym::Expression> zero{sym::zero()};
    const auto store = [&](df::DataFlowNode& src, df::DataFlowNode& dst, std::vector<sym::Expression> subset,
                           const krel::types::IType& base) -> const df::Memlet& {
        return graph.memlet(src, "deref", dst, "void", subset, base);
    };
    EXPECT_EQ(check(store(a, p, zero, double_pointer)), "");
    // A constant may be the stored value, just as it may be the address in a load.
    EXPECT_EQ(check(store(graph.constant("1.5", PrimitiveType::Double), p, zero, double_pointer)), "");

    EXPECT_EQ(check(graph.memlet(a, "deref", p, "x", zero, double_pointer)),
              "Memlet: Dereference memlets must have a void source");
    EXPECT_EQ(check(store(graph.tasklet(df::TaskletCode::assign, {"_in"}), p, zero, double_pointer)),
              "Memlet: Dereference memlets must have an access node source");
    EXPECT_EQ(check(store(a, graph.tasklet(df::TaskletCode::assign, {"_in"}), zero, double_pointer)),
              "Memlet: Dereference memlets must have an access node destination");
    EXPECT_EQ(check(store(a, p, {sym::integer(1)}, double_pointer)),
              "Memlet: Dereference memlets must have '0' as the only dimension");
    EXPECT_EQ(check(store(graph.access("fn"), p, zero, double_pointer)),
              "Memlet: Dereference memlets cannot have source of type Function");
    // A store needs a container as its address. The same pointer constant "0" is accepted as the
    // address of a load, so the two directions are not symmetric here.
    EXPECT_EQ(check(store(a, graph.constant("0", double_pointer), zero, double_pointer)),
              "Memlet: Dereference memlets must have a non-constant destination");
    EXPECT_EQ(check(store(a, graph.access("n"), zero, double_pointer)),
              "Memlet: Dereference memlets must have a pointer destination");
    EXPECT_EQ(check(store(a, p, zero, Pointer())), "Memlet: Dereference memlets must have a pointee type");
}

// The access predicates depend on connectors, base type and subset only.
enum class Base { Scalar, Pointer, Array };

// One parameter set for MemletPredicates. When indexed is false the subset stays empty, so the
// memlet concerns the container as a whole.
struct PredicateCase {
    // Becomes the suffix of the test name, so it has to be unique and made of letters and digits
    // that GoogleTest accepts.
    const char* name;
    const char* src_conn;
    const char* dst_conn;
    Base base;
    bool indexed;
    // Compared as an ordered list, so entries must follow the order of the table in
    // holding_predicates.
    std::vector<std::string> holds;
};

// Returns the names of the predicates that are true, so one comparison catches both a missing and
// an unexpected one, and a failure prints names rather than booleans.
// is_src_pointed_to_address_leak takes a type, so it is asked once with a pointer and once with a
// scalar.
std::vector<std::string> holding_predicates(const df::Memlet& m) {
    const std::pair<const char*, bool> all[] = {
        {"src_read", m.is_src_read()},
        {"src_direct_read", m.is_src_direct_read()},
        {"src_pointed_to_read", m.is_src_pointed_to_read()},
        {"src_address_leak", m.is_src_address_leak()},
        {"pointed_to_leak(pointer)", m.is_src_pointed_to_address_leak(double_pointer)},
        {"pointed_to_leak(scalar)", m.is_src_pointed_to_address_leak(double_type)},
        {"dst_write", m.is_dst_write()},
        {"dst_read", m.is_dst_read()},
        {"dst_pointed_to_write", m.is_dst_pointed_to_write()},
    };
    std::vector<std::string> result;
    for (const auto& [name, holds] : all) {
        if (holds) {
            result.push_back(name);
        }
    }
    return result;
}

class MemletPredicates : public testing::TestWithParam<PredicateCase> {};

TEST_P(MemletPredicates, ReadsWritesAndLeaks) {
    const PredicateCase& c = GetParam();
    TestGraph graph;
    const Array array(double_type, sym::integer(4));
    // The casts give the branches a common base type, which lets the reference bind to the chosen
    // object itself. The array is a local declared before it and outlives its use.
    const krel::types::IType& base =
        c.base == Base::Scalar    ? static_cast<const krel::types::IType&>(double_type)
        : c.base == Base::Pointer ? static_cast<const krel::types::IType&>(double_pointer)
                                  : array;
    std::vector<sym::Expression> subset;
    if (c.indexed) {
        // Dereference memlets get the 0 that validation demands of them, the others the symbolic
        // index. Converting one side to std::string makes this compare text; two char pointers
        // would compare addresses.
        subset.push_back(
            c.dst_conn == std::string("deref") || c.src_conn == std::string("deref") ? sym::zero() : i());
    }
    const df::Memlet& memlet =
        graph.memlet(graph.access("x"), c.src_conn, graph.access("y"), c.dst_conn, subset, base);
    EXPECT_EQ(holding_predicates(memlet), c.holds);
}

// The index separates a pointer from what it points to. Reading with a Pointer base and an index
// is src_pointed_to_read; without an index the pointer itself is copied, which is src_direct_read
// and a possible leak. An array element counts as both kinds of read. Writing through a pointer
// reads the destination container to get the address, hence dst_read and no dst_write, whereas a
// scalar or array element is dst_write. With connectors "a" and "b" no predicate holds.
INSTANTIATE_TEST_SUITE_P(
    Kinds, MemletPredicates,
    testing::Values(
        PredicateCase{
            "ReadThroughPointer", "void", "_in", Base::Pointer, true, {"src_read", "src_pointed_to_read"}},
        PredicateCase{"ReadPointerItself",
                      "void",
                      "_in",
                      Base::Pointer,
                      false,
                      {"src_read", "src_direct_read", "pointed_to_leak(pointer)", "pointed_to_leak(scalar)"}},
        PredicateCase{"ReadScalar",
                      "void",
                      "_in",
                      Base::Scalar,
                      false,
                      {"src_read", "src_direct_read", "pointed_to_leak(pointer)"}},
        PredicateCase{"ReadArrayElement",
                      "void",
                      "_in",
                      Base::Array,
                      true,
                      {"src_read", "src_direct_read", "src_pointed_to_read"}},
        PredicateCase{
            "WriteThroughPointer", "_out", "void", Base::Pointer, true, {"dst_read", "dst_pointed_to_write"}},
        PredicateCase{"WriteScalar", "_out", "void", Base::Scalar, false, {"dst_write"}},
        PredicateCase{
            "WriteArrayElement", "_out", "void", Base::Array, true, {"dst_write", "dst_pointed_to_write"}},
        PredicateCase{"ReferenceIntoPointee",
                      "void",
                      "ref",
                      Base::Pointer,
                      true,
                      {"src_read", "pointed_to_leak(pointer)", "pointed_to_leak(scalar)", "dst_write"}},
        PredicateCase{
            "ReferenceToContainer", "void", "ref", Base::Scalar, false, {"src_address_leak", "dst_write"}},
        PredicateCase{
            "Load", "void", "deref", Base::Pointer, true, {"src_read", "src_pointed_to_read", "dst_write"}},
        PredicateCase{"Store",
                      "deref",
                      "void",
                      Base::Pointer,
                      true,
                      {"src_read", "src_direct_read", "pointed_to_leak(pointer)", "pointed_to_leak(scalar)",
                       "dst_read", "dst_pointed_to_write"}},
        PredicateCase{"CodeNodeConnectorsOnly", "a", "b", Base::Pointer, true, {}}),
    [](const testing::TestParamInfo<PredicateCase>& info) { return info.param.name; });

// The type of the argument decides how the literal is read, not the declared type of the constant,
// which is Double throughout the table.
TEST(Memlet, SourceConstantComparesTheLiteral) {
    TestGraph graph;
    df::Tasklet& t = graph.tasklet(df::TaskletCode::assign, {"_in"});
    const auto from = [&](const std::string& literal) -> const df::Memlet& {
        return graph.read(graph.constant(literal, PrimitiveType::Double), t, "_in");
    };
    struct Case {
        const char* literal;
        bool as_long;
        bool as_double;
    };
    // "12" equals both 12L and 12.0. "12.0" and "12abc" match only as a double, since the integer
    // form needs the whole literal to be an integer. The twenty-digit literal does not fit a
    // 64-bit integer and must give false instead of throwing; "13" is well formed but has another
    // value.
    const Case cases[] = {{"12", true, true},     {"12.0", false, true},
                          {"12abc", false, true}, {"abc", false, false},
                          {"", false, false},     {"99999999999999999999", false, false},
                          {"13", false, false}};
    for (const Case& c : cases) {
        const df::Memlet& memlet = from(c.literal);
        EXPECT_EQ(memlet.is_src_constant(12L), c.as_long) << c.literal;
        EXPECT_EQ(memlet.is_src_constant(12.0), c.as_double) << c.literal;
    }
    // Only a computational memlet straight from a constant counts.
    EXPECT_FALSE(graph.read(graph.access("12"), t, "_in").is_src_constant(12L));
    // The literal would match, but the "ref" destination makes this a Reference memlet.
    EXPECT_FALSE(graph
                     .memlet(graph.constant("12", PrimitiveType::Int64), "void", graph.access("p"), "ref", {},
                             double_type)
                     .is_src_constant(12L));
}

// Both places that can hold symbols have to change together. Replacing N by M turns the index N -
// 1 into M - 1 and the array size N into M; were only one updated, index and extent would
// disagree.
TEST(Memlet, ReplaceRewritesSubsetAndBaseType) {
    TestGraph graph;
    const sym::Expression n = sym::symbol("N");
    const sym::Expression m = sym::symbol("M");
    df::Memlet& memlet =
        graph.memlet(graph.access("a"), "void", graph.tasklet(df::TaskletCode::assign, {"_in"}), "_in",
                     {sym::sub(n, sym::one())}, Array(double_type, n));
    memlet.replace(n, m);
    // ASSERT ends the test here on a wrong size, since the next line would otherwise index into an
    // empty vector.
    ASSERT_EQ(memlet.subset().size(), 1u);
    EXPECT_TRUE(sym::eq(memlet.subset()[0], sym::sub(m, sym::one())));
    EXPECT_EQ(memlet.base_type(), Array(double_type, m));

    // The map form replaces all pairs at once: N and M swap.
    memlet.set_subset({sym::sub(n, sym::mul(sym::integer(2), m))});
    // Starting from N - 2M, the swap gives M - 2N. Replacing N first and M afterwards would turn
    // it into M - 2M and then into -N, which is what this case rules out.
    memlet.replace(sym::ExpressionMap{{n, m}, {m, n}});
    EXPECT_TRUE(sym::eq(memlet.subset()[0], sym::sub(m, sym::mul(sym::integer(2), n))));
    EXPECT_EQ(memlet.base_type(), Array(double_type, n));
}

TEST(Memlet, ResultTypeCloneAndSetters) {
    TestFunction function;
    TestGraph graph;
    TestGraph other;
    df::AccessNode& a = graph.access("arr");
    df::Tasklet& t = graph.tasklet(df::TaskletCode::assign, {"_in"});
    df::Memlet& memlet = graph.memlet(a, "void", t, "_in", {i()}, Array(double_type, sym::integer(10)));
    EXPECT_EQ(memlet.element_type(), krel::ElementType_Memlet);
    // Indexing the array of ten doubles once leaves a double.
    EXPECT_EQ(*memlet.result_type(function), double_type);

    // Handing the memlet its own subset must leave that subset intact.
    memlet.set_subset(memlet.subset());
    EXPECT_EQ(memlet.subset().size(), 1u);
    memlet.set_base_type(double_pointer);
    EXPECT_EQ(memlet.base_type(), double_pointer);
    EXPECT_EQ(*memlet.result_type(function), double_type);
    // With nothing to index, the result is the base type itself, so the pointer comes back where
    // the indexed form gave its pointee.
    memlet.set_subset({});
    EXPECT_EQ(*memlet.result_type(function), double_pointer);

    df::AccessNode& a2 = other.access("arr");
    df::Tasklet& t2 = other.tasklet(df::TaskletCode::assign, {"_in"});
    // The caller supplies id, edge, parent graph and both end nodes, which therefore come from the
    // other graph; connectors and base type are taken over from the memlet.
    const auto copy = memlet.clone(77, memlet.edge(), other, a2, t2);
    EXPECT_EQ(copy->element_id(), 77u);
    EXPECT_EQ(&copy->get_parent(), &other);
    EXPECT_EQ(&copy->src(), &a2);
    EXPECT_EQ(&copy->dst(), &t2);
    EXPECT_EQ(copy->src_conn(), "void");
    EXPECT_EQ(copy->dst_conn(), "_in");
    EXPECT_EQ(copy->base_type(), double_pointer);
    // Equal in value but a separate object, so the two memlets do not share a base type.
    EXPECT_NE(&copy->base_type(), &memlet.base_type());
}

}  // namespace
