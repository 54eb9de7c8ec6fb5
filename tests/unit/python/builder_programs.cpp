/*
 * Builds three small programs twice, once through StructuredKRELBuilder with nodes and memlets
 * spelled out, once through PyStructuredKRELBuilder with string expressions and begin/end calls.
 * Both forms of a program get their containers from one shared declare function and their source
 * positions from line(), so they can differ only in the statements that follow. The order of calls
 * is part of the result: moving an add_access past an add_tasklet gives a different sequence of
 * elements. The IR forms append to the root sequence or a nested one and leave through finish(),
 * the Python forms through the builder's own move(). builder_programs() pairs the two under the
 * program's name.
 */
#include "builder_programs.h"

#include <string>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/tensor.h"
#include "krel/library_nodes/cmath/cmath_node.h"
#include "krel/library_nodes/tensor/arange_node.h"
#include "krel/library_nodes/tensor/binary_ops.h"
#include "krel/library_nodes/tensor/cast_fill.h"
#include "krel/library_nodes/tensor/cmath_tensor_node.h"
#include "krel/library_nodes/tensor/gelu_node.h"
#include "krel/library_nodes/tensor/softmax_node.h"
#include "krel/library_nodes/tensor/sum_max_min.h"
#include "krel/library_nodes/tensor/tasklet_tensor_node.h"
#include "krel/library_nodes/tensor/unary_ops.h"
#include "krel/passes/debug_info_propagation.h"
#include "krel/python/py_structured_krel_builder.h"
#include "krel/symbolic/symbolic.h"

namespace krel::testing {

namespace {

namespace scf = structured_control_flow;
namespace df = data_flow;
namespace sym = symbolic;
using builder::StructuredKRELBuilder;
using python::PyStructuredKRELBuilder;
using types::PrimitiveType;

// Kept at namespace scope because Operand stores its type by reference: these objects outlive
// every operand built from them.
const types::Scalar int64(PrimitiveType::Int64);
const types::Scalar int32(PrimitiveType::Int32);
const types::Scalar uint64(PrimitiveType::UInt64);
const types::Scalar float64(PrimitiveType::Double);
// Built from float64, so it has to stay below it: namespace-scope objects of one source file are
// initialized in the order they are defined.
const types::Pointer float64_pointer(float64);

// The number goes in twice: line(3) gives ("prog.py", "kernel", 3, 1, 3, 20). Both forms of a
// program call this separately and still get equal values. Statements use different numbers, so a
// position attached to the wrong statement can be told apart.
DebugInfo line(std::uint64_t number) {
    return DebugInfo("prog.py", "kernel", number, 1, number, 20);
}

// Gives a symbol as a general expression for arithmetic and comparisons. Loop variables and the
// left sides of assignments use sym::symbol directly, since a symbol is wanted there.
sym::Expression s(const std::string& name) {
    return sym::symbol(name);
}

// What the Python builder's move does before it hands the function out.
std::unique_ptr<StructuredKREL> finish(StructuredKRELBuilder& builder) {
    // The manager and the pass work on the function while the builder still holds it, so both come
    // before move(). Callers return the result at once and don't touch the builder again.
    analysis::AnalysisManager manager(builder.subject());
    passes::DebugInfoPropagation().run(builder, manager, false);
    return builder.move();
}

// Shared by both forms of the parallel map. The reduce uses the same schedule without the
// num_threads property, so the program covers a schedule with a property and one without.
scf::ScheduleType omp_with_four_threads() {
    scf::ScheduleType schedule("CPU_PARALLEL", scf::ScheduleTypeCategory_Parallelizer);
    schedule.set_property("num_threads", "4");
    return schedule;
}

// ---- branches_and_loops: nested if/else, while with break and continue, for, maps, reduce ----

void declare_loop_containers(auto& builder) {
    // The auto& parameter lets one list of declarations serve both builder types. A container
    // added, retyped or moved here changes both forms together.
    builder.add_container("N", int64, true);
    for (const char* name : {"i", "j", "k", "x"}) {
        builder.add_container(name, int64, false);
    }
    // The two reduction targets, for the add and the max operation. No assignment in the program
    // writes them; they appear just in the list given to the reduce.
    builder.add_container("acc", float64, false);
    builder.add_container("m", float64, false);
}

// Nesting is expressed by the sequence each call receives: loop.root(), then_branch or
// else_branch. The references must therefore be kept for as long as something is still added to
// that scope.
std::unique_ptr<StructuredKREL> branches_and_loops_ir() {
    StructuredKRELBuilder builder("branches_and_loops", FunctionType_CPU);
    declare_loop_containers(builder);
    scf::Sequence& root = builder.subject().root();

    // The while takes no condition, so the break below is its way out. With i at 2 and N at 3, the
    // first pass makes i 3; the second takes the else branch, finds i equal to N and breaks.
    scf::While& loop = builder.add_while(root, line(1));
    scf::IfElse& outer = builder.add_if_else(loop.root(), line(2));
    const sym::Condition less = sym::Lt(s("i"), s("N"));
    scf::Sequence& then_branch = builder.add_case(outer, less, line(2));
    builder.add_assignments(then_branch, {{sym::symbol("i"), sym::add(s("i"), sym::one())}}, line(3));
    // There is no separate else: a case carries its own condition, so the else branch is a second
    // case with the negated one. The Python form passes just a position to begin_else and has to
    // arrive at the same condition.
    scf::Sequence& else_branch = builder.add_case(outer, sym::Not(less), line(4));
    // This inner if has a single case. When i differs from N, control falls past it to the
    // continue, which is why the continue goes into else_branch and not into inner_then.
    scf::IfElse& inner = builder.add_if_else(else_branch, line(5));
    scf::Sequence& inner_then = builder.add_case(inner, sym::Eq(s("i"), s("N")), line(5));
    builder.add_break(inner_then, line(6));
    builder.add_continue(else_branch, line(7));

    // Arguments run variable, condition, start, update. The loop counts down and -1 is the
    // exclusive bound, hence Gt: for N = 3, j takes 2, 1, 0, and for N = 0 it starts at -1 and the
    // body is skipped.
    scf::For& down =
        builder.add_for(root, sym::symbol("j"), sym::Gt(s("j"), sym::integer(-1)),
                        sym::sub(s("N"), sym::one()), sym::add(s("j"), sym::integer(-1)), line(8));
    builder.add_assignments(down.root(), {{sym::symbol("x"), s("j")}}, line(9));

    // Carries no position and names the sequential schedule explicitly; the Python form passes
    // nullptr for the schedule and an empty DebugInfo instead.
    scf::Map& sequential =
        builder.add_map(root, sym::symbol("k"), sym::Lt(s("k"), s("N")), sym::zero(),
                        sym::add(s("k"), sym::one()), scf::ScheduleType_Sequential::create());
    // An assignments element with nothing in it, the counterpart of add_empty_assignments. Leaving
    // it out would make the loop body differ from the Python form.
    builder.add_assignments(sequential.root(), {});
    // Reuses k, which works because the two maps follow one another and are not nested. Apart from
    // schedule and position it equals the map above.
    scf::Map& parallel = builder.add_map(root, sym::symbol("k"), sym::Lt(s("k"), s("N")), sym::zero(),
                                         sym::add(s("k"), sym::one()), omp_with_four_threads(), line(10));
    builder.add_assignments(parallel.root(), {}, line(11));

    // Steps by 2, so for N = 5 the variable i takes 0, 2, 4. The pairs of operation and container
    // stand in the same order as "add" and "max" in the Python call.
    scf::Reduce& reduce = builder.add_reduce(
        root, sym::symbol("i"), sym::Lt(s("i"), s("N")), sym::zero(), sym::add(s("i"), sym::integer(2)),
        {{scf::ReductionOperation_Add, "acc"}, {scf::ReductionOperation_Max, "m"}},
        scf::ScheduleType("CPU_PARALLEL", scf::ScheduleTypeCategory_Parallelizer));
    builder.add_assignments(reduce.root(), {});
    return finish(builder);
}

// Scope is held inside the builder here: a begin call opens one, and later statements land in it
// until the matching end. A misplaced end call would move all following statements to another
// level.
std::unique_ptr<python::PyStructuredKREL> branches_and_loops_python() {
    PyStructuredKRELBuilder builder("branches_and_loops");
    declare_loop_containers(builder);
    builder.begin_while(line(1));
    builder.begin_if("i < N", line(2));
    builder.add_assignments("i", "i + 1", line(3));
    // Continues the if that is open and gets no end call of its own: the first end_if below closes
    // the inner if, the second closes this one with both its branches.
    builder.begin_else(line(4));
    builder.begin_if("i == N", line(5));
    builder.add_break(line(6));
    builder.end_if();
    builder.add_continue(line(7));
    builder.end_if();
    builder.end_while();

    // Takes variable, start, exclusive stop and step. The negative step is what turns the stop
    // into the condition j > -1 written out in the IR form; a positive step gives i < N in
    // data_flow.
    builder.begin_for("j", "N - 1", "-1", "-1", line(8));
    builder.add_assignments("x", "j", line(9));
    builder.end_for();

    builder.begin_map("k", "0", "N", "1", nullptr, DebugInfo());
    builder.add_empty_assignments(DebugInfo());
    builder.end_map();
    // Named locals are needed for the schedules because begin_map and begin_reduce take them by
    // address, and the address of a temporary can't be taken.
    const scf::ScheduleType omp = omp_with_four_threads();
    builder.begin_map("k", "0", "N", "1", &omp, line(10));
    builder.add_empty_assignments(line(11));
    builder.end_map();

    const scf::ScheduleType omp_default("CPU_PARALLEL", scf::ScheduleTypeCategory_Parallelizer);
    builder.begin_reduce("i", "0", "N", "2", {{"add", "acc"}, {"max", "m"}}, &omp_default, DebugInfo());
    builder.add_empty_assignments(DebugInfo());
    builder.end_reduce();
    return builder.move();
}

// ---- data_flow: assignments of every form, memlets between explicit nodes ----

void declare_data_containers(auto& builder) {
    builder.add_container("A", float64_pointer, true);
    builder.add_container("B", float64_pointer, true);
    builder.add_container("N", int64, true);
    builder.add_container("i", int64, false);
    builder.add_container("x", float64, false);
    // Int32 on purpose: the same + and - have to become int_add and int_sub for these containers,
    // but fp_sub for the elements of A and B.
    for (const char* name : {"a", "b", "c"}) {
        builder.add_container(name, int32, false);
    }
    // A pointer that is itself a target: data_flow first assigns A to it and later binds it to one
    // element of A.
    builder.add_container("p", float64_pointer, false);
}

// An operand of an assignment: a container with its subset, or (no container) a constant.
struct Operand {
    // Name of a container, or the literal's text such as "2" when constant is set.
    std::string data;
    std::vector<sym::Expression> subset;
    // Type put on the operand's memlet: the pointer type for an indexed element, the scalar type
    // for a whole scalar or a literal. It is a reference, so the object passed has to outlive the
    // operand.
    const types::IType& type;
    bool constant = false;
};

// What add_assignment makes, call by call: the block, the target's access node, the tasklet, each
// operand's node and memlet, the output memlet.
void assignment(StructuredKRELBuilder& builder, scf::Sequence& parent, const std::string& target,
                const std::vector<sym::Expression>& target_subset, const types::IType& output_type,
                df::TaskletCode code, const std::vector<std::pair<std::string, Operand>>& operands,
                const DebugInfo& debug_info = DebugInfo()) {
    scf::Block& block = builder.add_block(parent, debug_info);
    // The target's node is created first although data reaches it last. For A(i) = A(i) - B(i)
    // this gives two nodes for A, the written one here and a separate one for the read.
    df::AccessNode& written = builder.add_access(block, target, debug_info);
    std::vector<std::string> inputs;
    // The tasklet wants all its input connectors at creation, so the names are collected in a pass
    // of their own. The operands sit in a vector, not a map, which keeps them in the order of the
    // expression.
    for (const auto& [connector, operand] : operands) {
        inputs.push_back(connector);
    }
    df::Tasklet& tasklet = builder.add_tasklet(block, code, "_out", inputs, debug_info);
    for (const auto& [connector, operand] : operands) {
        // Node and memlet of one operand are made before the next operand's node. Splitting this
        // into a loop for nodes and a loop for memlets would change the order of creation.
        df::AccessNode& node = operand.constant
                                   ? builder.add_constant(block, operand.data, operand.type, debug_info)
                                   : builder.add_access(block, operand.data, debug_info);
        // The cast fixes the argument's static type to CodeNode, so overload resolution sees a
        // code node rather than a tasklet.
        builder.add_computational_memlet(block, node, static_cast<df::CodeNode&>(tasklet), connector,
                                         operand.subset, operand.type, debug_info);
    }
    builder.add_computational_memlet(block, static_cast<df::CodeNode&>(tasklet), "_out", written,
                                     target_subset, output_type, debug_info);
}

std::unique_ptr<StructuredKREL> data_flow_ir() {
    StructuredKRELBuilder builder("data_flow", FunctionType_CPU);
    declare_data_containers(builder);
    scf::Sequence& root = builder.subject().root();
    // Subset of one index, shared by the element accesses in the loop; scalars and constants use
    // an empty subset.
    const std::vector<sym::Expression> at_i{s("i")};

    scf::For& loop = builder.add_for(root, sym::symbol("i"), sym::Lt(s("i"), s("N")), sym::zero(),
                                     sym::add(s("i"), sym::one()));
    scf::Sequence& body = loop.root();
    assignment(builder, body, "A", at_i, float64_pointer, df::TaskletCode::fp_sub,
               {{"_in1", {"A", at_i, float64_pointer}}, {"_in2", {"B", at_i, float64_pointer}}}, line(2));
    // The literal is written "2" but typed Double, as it multiplies a Double element. It stays the
    // first input because it comes first in 2*B(i).
    assignment(builder, body, "A", at_i, float64_pointer, df::TaskletCode::fp_mul,
               {{"_in1", {"2", {}, float64, true}}, {"_in2", {"B", at_i, float64_pointer}}});
    assignment(builder, body, "x", {}, float64, df::TaskletCode::fp_div,
               {{"_in1", {"A", at_i, float64_pointer}}, {"_in2", {"B", at_i, float64_pointer}}});
    assignment(builder, root, "c", {}, int32, df::TaskletCode::int_add,
               {{"_in1", {"a", {}, int32}}, {"_in2", {"b", {}, int32}}});
    // Inputs follow the expression, not the declarations: for b - a, "_in1" is b. Swapping them
    // would compute a - b.
    assignment(builder, root, "c", {}, int32, df::TaskletCode::int_sub,
               {{"_in1", {"b", {}, int32}}, {"_in2", {"a", {}, int32}}});
    // Copies the pointer itself, not an element: no subset, and both memlets are typed UInt64
    // instead of with the pointer type. The single input is named "_in", without a number.
    assignment(builder, root, "p", {}, uint64, df::TaskletCode::assign, {{"_in", {"A", {}, uint64}}});

    // Made by hand in the order source, tasklet, sink, unlike assignment(), which begins with the
    // target. The Python form makes these same calls itself. For N = 8 the subset N - 1 reads
    // element 7 of A.
    scf::Block& copy = builder.add_block(root, line(3));
    df::AccessNode& source = builder.add_access(copy, "A", line(3));
    df::Tasklet& move = builder.add_tasklet(copy, df::TaskletCode::assign, "_out", {"_in"}, line(3));
    df::AccessNode& sink = builder.add_access(copy, "x", line(3));
    builder.add_computational_memlet(copy, source, static_cast<df::CodeNode&>(move), "_in",
                                     {sym::sub(s("N"), sym::one())}, float64_pointer, line(3));
    builder.add_computational_memlet(copy, static_cast<df::CodeNode&>(move), "_out", sink, {}, float64,
                                     line(3));

    scf::Block& sum = builder.add_block(root);
    df::ConstantNode& half = builder.add_constant(sum, "1.5", float64);
    // x is read and written through two access nodes. With one node for both, the edges x to
    // tasklet and tasklet to x would form a cycle in the block's graph.
    df::AccessNode& read = builder.add_access(sum, "x");
    df::Tasklet& add = builder.add_tasklet(sum, df::TaskletCode::fp_add, "_out", {"_in1", "_in2"});
    df::AccessNode& write = builder.add_access(sum, "x");
    builder.add_computational_memlet(sum, half, static_cast<df::CodeNode&>(add), "_in1", {}, float64);
    builder.add_computational_memlet(sum, read, static_cast<df::CodeNode&>(add), "_in2", {}, float64);
    builder.add_computational_memlet(sum, static_cast<df::CodeNode&>(add), "_out", write, {}, float64);

    scf::Block& view = builder.add_block(root);
    df::AccessNode& array = builder.add_access(view, "A");
    df::AccessNode& element = builder.add_access(view, "p");
    // No tasklet stands between the two nodes: the reference memlet ties the pointer p to a
    // position in A, for i = 2 element 3, where the blocks above compute or copy values.
    builder.add_reference_memlet(view, array, element, {sym::add(s("i"), sym::one())}, float64_pointer);
    return finish(builder);
}

std::unique_ptr<python::PyStructuredKREL> data_flow_python() {
    PyStructuredKRELBuilder builder("data_flow");
    declare_data_containers(builder);
    const DebugInfo none;
    builder.begin_for("i", "0", "N", "1", none);
    // One string stands for a whole assignment() call: the builder has to find the tasklet code,
    // the connectors, the subsets and the memlet types from the text and the declared containers.
    builder.add_assignment("A(i)", "A(i) - B(i)", line(2));
    builder.add_assignment("A(i)", "2*B(i)", none);
    builder.add_assignment("x", "A(i)/B(i)", none);
    builder.end_for();
    builder.add_assignment("c", "a + b", none);
    builder.add_assignment("c", "b - a", none);
    builder.add_assignment("p", "A", none);

    scf::Block& copy = builder.add_block(line(3));
    df::AccessNode& source = builder.add_access(copy, "A", line(3));
    // Inputs come before outputs here, the reverse of the IR builder's add_tasklet, which takes
    // "_out" first.
    df::Tasklet& move = builder.add_tasklet(copy, df::TaskletCode::assign, {"_in"}, {"_out"}, line(3));
    df::AccessNode& sink = builder.add_access(copy, "x", line(3));
    // Takes a connector for both ends, with "void" on the access node's side. The nullptr stands
    // where the IR form names a type, so the builder must come to float64_pointer for A and to
    // float64 for x.
    builder.add_memlet(copy, source, "void", move, "_in", "N - 1", nullptr, line(3));
    builder.add_memlet(copy, move, "_out", sink, "void", "", nullptr, line(3));

    scf::Block& sum = builder.add_block(none);
    df::ConstantNode& half = builder.add_constant(sum, "1.5", float64, none);
    df::AccessNode& read = builder.add_access(sum, "x", none);
    df::Tasklet& add = builder.add_tasklet(sum, df::TaskletCode::fp_add, {"_in1", "_in2"}, {"_out"}, none);
    df::AccessNode& write = builder.add_access(sum, "x", none);
    builder.add_memlet(sum, half, "void", add, "_in1", "", nullptr, none);
    builder.add_memlet(sum, read, "void", add, "_in2", "", nullptr, none);
    builder.add_memlet(sum, add, "_out", write, "void", "", nullptr, none);

    scf::Block& view = builder.add_block(none);
    df::AccessNode& array = builder.add_access(view, "A", none);
    df::AccessNode& element = builder.add_access(view, "p", none);
    builder.add_reference_memlet(view, array, element, "i + 1", nullptr, none);
    return builder.move();
}

// ---- tensor_ops: one statement of each tensor adder, in the order each creates its elements ----

const types::Scalar float32(PrimitiveType::Float);
const types::Pointer float32_pointer(float32);

void declare_tensor_containers(auto& builder) {
    builder.add_container("n", int64, true);
    for (const char* name : {"x", "y", "z"}) {
        builder.add_container(name, float32_pointer, true);
    }
    // The one Int32 array, as the cast and the arange both write integers; it goes with
    // int_vector.
    builder.add_container("w", types::Pointer(int32), true);
    builder.add_container("a", float32, true);
    builder.add_container("b", float32, true);
    builder.add_container("c", float32, false);
    // Start value of the arange, and Int32 like that node's other two inputs.
    builder.add_container("k", int32, true);
}

// The tensors of the program: vectors of n Float or Int32 elements, n x 4 Float matrices, 0-d Floats.
struct TensorTypes {
    // The containers are plain pointers, so a shape exists only in the type put on a memlet. That
    // lets x be read as a vector of n in one statement and as an n x 4 matrix in another.
    types::Tensor vector{float32, {s("n")}};
    types::Tensor int_vector{int32, {s("n")}};
    types::Tensor matrix{float32, {s("n"), sym::integer(4)}};
    // Rank 0 marks a scalar for the Python adders. When all operands are points, the expected
    // result is a scalar tasklet or C-math node whose memlets are typed Float, not a tensor node.
    types::Tensor point{float32, std::vector<sym::Expression>{}};
};

// Every memlet of a tensor node enters it, with an empty subset.
void feed(StructuredKRELBuilder& builder, scf::Block& block, df::AccessNode& source, df::CodeNode& node,
          const std::string& connector, const types::IType& type, const DebugInfo& debug_info) {
    // The access node is the source even when the connector names a result: in the maximum, z is
    // the output and still gets an edge from z to "C". Scalar nodes differ, as their "_out" memlet
    // leaves the node and is added without this helper.
    builder.add_computational_memlet(block, source, node, connector, {}, type, debug_info);
}

// The element-wise statements: binary and tasklet operations in tensor and scalar form, C-math ones.
void elementwise_ir(StructuredKRELBuilder& builder, scf::Sequence& root, const TensorTypes& t) {
    namespace mt = math::tensor;
    const std::vector<sym::Expression> shape{s("n")};
    const PrimitiveType none = PrimitiveType::Void;
    const DebugInfo at = line(1);
    // Here the library node comes first, then result, first and second operand. The adders do not
    // share one order: for atan2 below, the access nodes of x, y and z precede the library node.
    scf::Block& maximum = builder.add_block(root, at);
    auto& max_node =
        builder.add_library_node<mt::MaximumNode>(maximum, at, shape, none, df::ImplementationType_NONE);
    // The nested add_access is evaluated before feed runs, so an access node is followed directly
    // by its own memlet. Pulling the add_access calls out in front would create all nodes first
    // and then all memlets.
    feed(builder, maximum, builder.add_access(maximum, "z", at), max_node, "C", t.vector, at);
    feed(builder, maximum, builder.add_access(maximum, "x", at), max_node, "A", t.vector, at);
    feed(builder, maximum, builder.add_access(maximum, "y", at), max_node, "B", t.vector, at);

    const DebugInfo empty;
    scf::Block& twice = builder.add_block(root, empty);
    auto& mul_node =
        builder.add_library_node<mt::MulNode>(twice, empty, shape, none, df::ImplementationType_NONE);
    feed(builder, twice, builder.add_access(twice, "y", empty), mul_node, "C", t.vector, empty);
    feed(builder, twice, builder.add_access(twice, "z", empty), mul_node, "A", t.vector, empty);
    // A literal factor enters through the general add_memlet, typed as a rank 0 tensor, while the
    // array operand beside it goes through feed with the vector type.
    builder.add_memlet(twice, builder.add_constant(twice, "2", float32, empty), "void", mul_node, "B", {},
                       t.point, empty);

    scf::Block& sum = builder.add_block(root, line(2));
    // All three operands are points, so the sum becomes a plain tasklet. Its output memlet is
    // added before the inputs.
    df::Tasklet& add = builder.add_tasklet(sum, df::TaskletCode::fp_add, "_out", {"_in1", "_in2"}, line(2));
    builder.add_computational_memlet(sum, static_cast<df::CodeNode&>(add), "_out",
                                     builder.add_access(sum, "c", line(2)), {}, float32, line(2));
    feed(builder, sum, builder.add_access(sum, "a", line(2)), add, "_in1", float32, line(2));
    feed(builder, sum, builder.add_access(sum, "b", line(2)), add, "_in2", float32, line(2));

    scf::Block& larger = builder.add_block(root, empty);
    // The scalar maximum is a C-math fmax node, where the scalar add above is a tasklet.
    auto& fmax = builder.add_library_node<math::cmath::CMathNode>(
        larger, empty, math::cmath::CMathFunction::fmax, PrimitiveType::Float);
    builder.add_computational_memlet(larger, fmax, "_out", builder.add_access(larger, "c", empty), {},
                                     float32, empty);
    // Both operands are a, and one access node serves both; the two memlets differ in their
    // connector. A second node for a would no longer match the Python form.
    df::AccessNode& both = builder.add_access(larger, "a", empty);
    feed(builder, larger, both, fmax, "_in1", float32, empty);
    feed(builder, larger, both, fmax, "_in2", float32, empty);

    scf::Block& fused = builder.add_block(root, line(3));
    // Operands x, y, x give x * y + x for a fused multiply-add: 2 and 3 yield 8.
    auto& fma = builder.add_library_node<mt::TaskletTensorNode>(
        fused, line(3), df::TaskletCode::fp_fma, "_out", std::vector<std::string>{"_in1", "_in2", "_in3"},
        shape, none, df::ImplementationType_NONE);
    feed(builder, fused, builder.add_access(fused, "z", line(3)), fma, "_out", t.vector, line(3));
    // Kept in a variable because it feeds "_in1" and "_in3". The node for y is created between
    // those two memlets.
    df::AccessNode& x_once = builder.add_access(fused, "x", line(3));
    feed(builder, fused, x_once, fma, "_in1", t.vector, line(3));
    feed(builder, fused, builder.add_access(fused, "y", line(3)), fma, "_in2", t.vector, line(3));
    feed(builder, fused, x_once, fma, "_in3", t.vector, line(3));

    scf::Block& half = builder.add_block(root, empty);
    df::Tasklet& mul = builder.add_tasklet(half, df::TaskletCode::fp_mul, "_out", {"_in1", "_in2"}, empty);
    builder.add_computational_memlet(half, static_cast<df::CodeNode&>(mul), "_out",
                                     builder.add_access(half, "c", empty), {}, float32, empty);
    feed(builder, half, builder.add_access(half, "a", empty), mul, "_in1", float32, empty);
    // The constant's memlet is typed Float here, not as a rank 0 tensor as in the tensor
    // multiplication, because the consumer is a scalar tasklet.
    builder.add_memlet(half, builder.add_constant(half, "0.5", float32, empty), "void", mul, "_in2", {},
                       float32, empty);

    scf::Block& angle = builder.add_block(root, line(4));
    df::AccessNode& ax = builder.add_access(angle, "x", line(4));
    df::AccessNode& ay = builder.add_access(angle, "y", line(4));
    df::AccessNode& az = builder.add_access(angle, "z", line(4));
    auto& atan2 = builder.add_library_node<mt::CMathTensorNode>(
        angle, line(4), math::cmath::CMathFunction::atan2, "_out", std::vector<std::string>{"_in1", "_in2"},
        shape, none, df::ImplementationType_NONE);
    feed(builder, angle, ax, atan2, "_in1", t.vector, line(4));
    feed(builder, angle, ay, atan2, "_in2", t.vector, line(4));
    feed(builder, angle, az, atan2, "_out", t.vector, line(4));

    scf::Block& exponential = builder.add_block(root, empty);
    df::AccessNode& ex = builder.add_access(exponential, "x", empty);
    df::AccessNode& ez = builder.add_access(exponential, "z", empty);
    // With one operand the connector is "_in"; two or more are numbered, as in atan2.
    auto& exp = builder.add_library_node<mt::CMathTensorNode>(
        exponential, empty, math::cmath::CMathFunction::exp, "_out", std::vector<std::string>{"_in"}, shape,
        none, df::ImplementationType_NONE);
    feed(builder, exponential, ex, exp, "_in", t.vector, empty);
    feed(builder, exponential, ez, exp, "_out", t.vector, empty);
}

// The activations, the cast, the reduction and the fills.
void activations_ir(StructuredKRELBuilder& builder, scf::Sequence& root, const TensorTypes& t) {
    namespace mt = math::tensor;
    const std::vector<sym::Expression> shape{s("n")};
    // Void is passed where a node takes a primitive type and none is chosen. The cast names a real
    // one, Int32, which agrees with the element type of w.
    const PrimitiveType none = PrimitiveType::Void;
    const DebugInfo empty;
    scf::Block& sigmoid = builder.add_block(root, line(5));
    auto& sigmoid_node =
        builder.add_library_node<mt::SigmoidNode>(sigmoid, line(5), shape, none, df::ImplementationType_NONE);
    feed(builder, sigmoid, builder.add_access(sigmoid, "z", line(5)), sigmoid_node, "Y", t.vector, line(5));
    feed(builder, sigmoid, builder.add_access(sigmoid, "x", line(5)), sigmoid_node, "X", t.vector, line(5));

    // Same connectors as the sigmoid but another order: access nodes, library node, then X before
    // Y. The sigmoid creates its library node first and connects Y before X.
    scf::Block& relu = builder.add_block(root, empty);
    df::AccessNode& rx = builder.add_access(relu, "x", empty);
    df::AccessNode& ry = builder.add_access(relu, "z", empty);
    auto& relu_node =
        builder.add_library_node<mt::ReLUNode>(relu, empty, shape, none, df::ImplementationType_NONE);
    feed(builder, relu, rx, relu_node, "X", t.vector, empty);
    feed(builder, relu, ry, relu_node, "Y", t.vector, empty);

    scf::Block& gelu = builder.add_block(root, empty);
    df::AccessNode& gx = builder.add_access(gelu, "x", empty);
    df::AccessNode& gy = builder.add_access(gelu, "z", empty);
    // The true after the shape has to equal the flag handed to add_gelu in the Python form.
    auto& gelu_node =
        builder.add_library_node<mt::GELUNode>(gelu, empty, shape, true, none, df::ImplementationType_NONE);
    feed(builder, gelu, gx, gelu_node, "X", t.vector, empty);
    feed(builder, gelu, gy, gelu_node, "Y", t.vector, empty);

    scf::Block& cast = builder.add_block(root, line(6));
    auto& cast_node = builder.add_library_node<mt::CastNode>(cast, line(6), shape, PrimitiveType::Int32,
                                                             df::ImplementationType_NONE);
    feed(builder, cast, builder.add_access(cast, "w", line(6)), cast_node, "Y", t.int_vector, line(6));
    feed(builder, cast, builder.add_access(cast, "x", line(6)), cast_node, "X", t.vector, line(6));

    scf::Block& reduce = builder.add_block(root, line(7));
    // The node gets the input's shape, not the result's. Reducing axis 1 of n x 4 leaves n, hence
    // the vector type on Y: for n = 2, eight elements become two.
    auto& sum = builder.add_library_node<mt::SumNode>(reduce, line(7), t.matrix.shape(),
                                                      std::vector<std::int64_t>{1}, false);
    df::AccessNode& sx = builder.add_access(reduce, "x", line(7));
    df::AccessNode& sy = builder.add_access(reduce, "z", line(7));
    feed(builder, reduce, sx, sum, "X", t.matrix, line(7));
    feed(builder, reduce, sy, sum, "Y", t.vector, line(7));

    scf::Block& softmax = builder.add_block(root, empty);
    // Keeps the shape, so X and Y are both typed as the matrix. The axis is handed over as -1, the
    // same value the Python call gives, and not rewritten to 1.
    auto& softmax_node = builder.add_library_node<mt::SoftmaxNode>(softmax, empty, t.matrix.shape(),
                                                                   std::vector<std::int64_t>{-1}, false);
    df::AccessNode& mx = builder.add_access(softmax, "x", empty);
    df::AccessNode& my = builder.add_access(softmax, "y", empty);
    feed(builder, softmax, mx, softmax_node, "X", t.matrix, empty);
    feed(builder, softmax, my, softmax_node, "Y", t.matrix, empty);

    scf::Block& range = builder.add_block(root, line(8));
    df::AccessNode& start = builder.add_access(range, "k", line(8));
    // The constants are held as AccessNode references, so a container and literals can be wired to
    // the node in the same way. All four access nodes are made before the arange node.
    df::AccessNode& end = builder.add_constant(range, "100", int32, line(8));
    df::AccessNode& step = builder.add_constant(range, "3", int32, line(8));
    df::AccessNode& out = builder.add_access(range, "w", line(8));
    auto& arange = builder.add_library_node<mt::ArangeNode>(
        range, line(8), std::vector<sym::Expression>{s("n")}, df::ImplementationType_NONE);
    feed(builder, range, start, arange, "_start", int32, line(8));
    feed(builder, range, end, arange, "_end", int32, line(8));
    feed(builder, range, step, arange, "_step", int32, line(8));
    feed(builder, range, out, arange, "_out", t.int_vector, line(8));

    // Runs the fill once with a literal and once with a container, in the order of the two
    // add_fill_op calls.
    for (const char* value : {"1.5", "a"}) {
        scf::Block& fill = builder.add_block(root, empty);
        // The text is wrapped in std::string so that == compares characters; on two const char
        // pointers it would compare addresses.
        df::AccessNode& fx = std::string(value) == "a" ? builder.add_access(fill, value, empty)
                                                       : builder.add_constant(fill, value, float32, empty);
        df::AccessNode& fy = builder.add_access(fill, "z", empty);
        auto& fill_node =
            builder.add_library_node<mt::FillNode>(fill, empty, shape, none, df::ImplementationType_NONE);
        feed(builder, fill, fx, fill_node, "X", float32, empty);
        feed(builder, fill, fy, fill_node, "Y", t.vector, empty);
    }
}

std::unique_ptr<StructuredKREL> tensor_ops_ir() {
    StructuredKRELBuilder builder("tensor_ops", FunctionType_CPU);
    declare_tensor_containers(builder);
    const TensorTypes types;
    // Both helpers append to the same root, so their order is the statement order of the program
    // and has to follow the Python form.
    elementwise_ir(builder, builder.subject().root(), types);
    activations_ir(builder, builder.subject().root(), types);
    return finish(builder);
}

std::unique_ptr<python::PyStructuredKREL> tensor_ops_python() {
    PyStructuredKRELBuilder builder("tensor_ops");
    declare_tensor_containers(builder);
    const TensorTypes t;
    const DebugInfo none;
    // The result is the last operand here, though the IR form creates its access node before those
    // of the inputs.
    builder.add_elementwise_op("max", "x", t.vector, "y", t.vector, "z", t.vector, line(1));
    builder.add_elementwise_op("mul", "z", t.vector, "2", t.point, "y", t.vector, none);
    builder.add_elementwise_op("add", "a", t.point, "b", t.point, "c", t.point, line(2));
    builder.add_elementwise_op("max", "a", t.point, "a", t.point, "c", t.point, none);
    // Names and types are parallel lists, one type pointer per operand. They point into t, which
    // lives until the function returns.
    builder.add_elementwise_tasklet_op(df::TaskletCode::fp_fma, {"x", "y", "x"},
                                       {&t.vector, &t.vector, &t.vector}, "z", t.vector, line(3));
    builder.add_elementwise_tasklet_op(df::TaskletCode::fp_mul, {"a", "0.5"}, {&t.point, &t.point}, "c",
                                       t.point, none);
    builder.add_elementwise_cmath_op(math::cmath::CMathFunction::atan2, "x", t.vector, "y", t.vector, "z",
                                     t.vector, line(4));
    builder.add_elementwise_unary_cmath_op(math::cmath::CMathFunction::exp, "x", t.vector, "z", t.vector,
                                           none);
    builder.add_elementwise_unary_op("sigmoid", "x", t.vector, "z", t.vector, line(5));
    builder.add_relu("x", t.vector, "z", t.vector, none);
    builder.add_gelu("x", t.vector, "z", t.vector, true, none);
    builder.add_cast_op("x", t.vector, "w", t.int_vector, line(6));
    // The sum and the softmax share this adder; the string picks the node. The axes and the flag
    // after them must equal those given to the node in the IR form.
    builder.add_reduce_op("sum", "x", t.matrix, "z", t.vector, {1}, false, line(7));
    builder.add_reduce_op("softmax", "x", t.matrix, "y", t.matrix, {-1}, false, none);
    builder.add_arange("k", int32, "100", int32, "3", int32, "w", t.int_vector, line(8));
    builder.add_fill_op("1.5", float32, "z", t.vector, none);
    builder.add_fill_op("a", float32, "z", t.vector, none);
    return builder.move();
}

}  // namespace

// Holds functions, so nothing is built until a caller invokes one. The name also selects the
// document: tensor_ops is compared with builder/tensor_ops.json, so renaming an entry means
// renaming its file. In an entry the IR form comes first, then the Python form.
std::vector<std::pair<std::string, BuilderProgram>> builder_programs() {
    return {
        {"branches_and_loops", {branches_and_loops_ir, branches_and_loops_python}},
        {"data_flow", {data_flow_ir, data_flow_python}},
        {"tensor_ops", {tensor_ops_ir, tensor_ops_python}},
    };
}

}  // namespace krel::testing
