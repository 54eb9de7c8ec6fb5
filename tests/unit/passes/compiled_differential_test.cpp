// Every simplification pass and named pipeline, compiled before and after: one function holds a table of
// programs aimed at the rewrites, each a branch selected by the first argument. The function is built
// afresh for every pass, the pass runs until it settles, and each variant is generated, compiled, loaded
// and run on the same random arrays as the untouched function. A wrong rewrite shows up as a different
// number, a different return value or a different write into the input array.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../codegen/dataflow_fixture.h"
#include "../codegen/dispatch_fixture.h"
#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/array.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/library_nodes/stdlib/stdlib_builders.h"
#include "krel/passes/block_fusion.h"
#include "krel/passes/block_hoisting.h"
#include "krel/passes/byte_reference_elimination.h"
#include "krel/passes/common_assignment_elimination.h"
#include "krel/passes/condition_elimination.h"
#include "krel/passes/constant_propagation.h"
#include "krel/passes/dead_cfg_elimination.h"
#include "krel/passes/dead_data_elimination.h"
#include "krel/passes/dead_reference_elimination.h"
#include "krel/passes/iterator_to_indvar.h"
#include "krel/passes/loop_fusion/loop_fusion_pass.h"
#include "krel/passes/memlet_simplification.h"
#include "krel/passes/pipeline.h"
#include "krel/passes/redundant_load_elimination.h"
#include "krel/passes/reference_propagation.h"
#include "krel/passes/sequence_fusion.h"
#include "krel/passes/symbol_evolution.h"
#include "krel/passes/symbol_promotion.h"
#include "krel/passes/symbol_propagation.h"
#include "krel/passes/tasklet_fusion.h"
#include "krel/passes/trivial_array_elimination.h"
#include "krel/passes/trivial_reference_conversion.h"
#include "krel/passes/type_minimization.h"
#include "krel/passes/unique_loop_indvars.h"
#include "krel/passes/visitor_pass.h"
#include "krel/passes/while_to_for_conversion.h"
#include "krel/symbolic/symbolic.h"
#include "krel/testing/fusion_test_handler.h"
#include "krel/testing/tasklet_blocks.h"
#include "pass_fixture.h"

// Named, so that unity batches keep these helpers apart from those of other tests.
namespace krel::testing::compiled_differential {
namespace {

namespace scf = structured_control_flow;
namespace sym = symbolic;
using builder::StructuredKRELBuilder;
using codegen::testing::LoadedLibrary;
using data_flow::TaskletCode;

// The type of which, n, the loop variables, the counters and the return value. The width matters:
// the program of integer tasklets returns 4950419787 at n = 5, which does not fit into 32 bits.
const types::Scalar kIndex(types::PrimitiveType::Int64);
const types::Scalar kReal(types::PrimitiveType::Double);
const types::Pointer kRealPointer(kReal);
// As the base type of a reference memlet this makes the index count bytes: index 8 moves by one
// double, where the same index over kRealPointer would move by eight doubles.
const types::Pointer kBytePointer{types::Scalar(types::PrimitiveType::UInt8)};
// Through IType: a Pointer argument would be copied, not pointed at.
const types::Pointer kPointerToPointers(static_cast<const types::IType&>(kRealPointer));

// A library node computing twice its input, printed by a dispatcher of the test.
const char* const kTwice = "Twice";

// The heap buffers follow the same length, as their 64 bytes hold 8 doubles. Several programs
// reach the last element at n = 5, such as the store to res[i + 3] with i = 4, so neither this
// number nor the list of n in random_inputs can change alone.
constexpr int kSize = 8;  // the length of every argument array; programs index below it for n <= 5

// which, n, x (read and written), y (read), res (written); the return value is the program's own.
using Entry = std::int64_t(std::int64_t, std::int64_t, double*, double*, double*);

// Builds one program into its branch; the names it creates start with the prefix.
using ProgramBuilder = std::function<void(StructuredKRELBuilder&, scf::Sequence&, const std::string&)>;

// The position in the table is the value of which that selects the program, and it also gives the
// prefix of its containers. The name appears in failure messages and plays no part in the
// generated code.
struct Program {
    const char* name;
    ProgramBuilder build;
};

// Pairs with e: a symbol is needed where a container is assigned or serves as a loop variable, an
// expression where its value is used.
sym::Symbol s(const std::string& name) {
    return sym::symbol(name);
}
// Container names are spliced into the text, as in "10*" + r + " + " + c, so they have to be
// spelled with their prefix. The single name n is shared by the programs, because it is an
// argument of the function.
sym::Expression e(const std::string& text) {
    return sym::parse(text);
}

// Declares the counter on first use and accepts one that exists, which lets sibling loops share a
// variable. The returned reference is the parameter itself. A caller passing a temporary such as p
// + "r" therefore has to copy the result in the same statement, as the programs do with const
// std::string r.
const std::string& index_var(StructuredKRELBuilder& b, const std::string& name) {
    if (!b.subject().exists(name)) {
        b.add_container(name, kIndex);
    }
    return name;
}

// The counterpart of index_var for double temporaries, with the same rule about copying the
// returned name. The type of a container that already exists is not checked, so a program has to
// use a name for one type throughout.
const std::string& real_var(StructuredKRELBuilder& b, const std::string& name) {
    if (!b.subject().exists(name)) {
        b.add_container(name, kReal);
    }
    return name;
}

// for (var = 0; var < bound; var++), counted or as a sequential map.
scf::For& count_up(StructuredKRELBuilder& b, scf::Sequence& parent, const std::string& var,
                   const std::string& bound) {
    // Declares the variable unless an earlier loop of the program already has. When the loop ends
    // the variable holds the first value that fails the test: n for the bound n if n is not
    // negative, and 0 if no iteration runs. Several programs read it afterwards.
    index_var(b, var);
    return b.add_for(parent, s(var), sym::Lt(s(var), e(bound)), e("0"), e(var + " + 1"));
}

scf::Map& map_up(StructuredKRELBuilder& b, scf::Sequence& parent, const std::string& var,
                 const std::string& init, const std::string& bound) {
    // Unlike count_up it takes the first value too, so a domain can be a single point such as n to
    // n + 1, or be empty. With init 1 and bound n the body does not run at n = 0 or n = 1.
    index_var(b, var);
    return b.add_map(parent, s(var), sym::Lt(s(var), e(bound)), e(init), e(var + " + 1"),
                     scf::ScheduleType_Sequential::create());
}

// dst = code(operands) on integer scalars in a block of its own; an operand that starts with a digit or
// a minus sign is a constant.
void integer_op(StructuredKRELBuilder& b, scf::Sequence& parent, TaskletCode code, const std::string& dst,
                const std::vector<std::string>& operands) {
    // The operands get separate access nodes, even when one container appears twice, and they keep
    // their order, which counts for the subtraction, the shifts, the quotient and the remainder.
    auto& block = b.add_block(parent);
    std::vector<std::pair<data_flow::AccessNode*, std::string>> sources;
    for (const std::string& operand : operands) {
        // A generated name starts with the p of its prefix and the argument n with a letter, so
        // neither is taken for a constant. The cast is needed because isdigit is undefined for a
        // negative char, and front() requires a non-empty operand.
        const bool constant =
            std::isdigit(static_cast<unsigned char>(operand.front())) || operand.front() == '-';
        sources.emplace_back(
            constant ? &b.add_constant(block, operand, kIndex) : &b.add_access(block, operand), "");
    }
    add_tasklet_between(b, block, code, b.add_access(block, dst), "", sources);
}

// target = source: the byte pointer takes the address of the array's first element.
void point_at(StructuredKRELBuilder& b, scf::Sequence& parent, const std::string& array,
              const std::string& target) {
    // Index 0 makes the address that of the array itself, whatever the element size. The target
    // may be an opaque pointer or a pointer to double; the programs use both.
    auto& block = b.add_block(parent);
    b.add_reference_memlet(block, b.add_access(block, array), b.add_access(block, target), {e("0")},
                           kRealPointer);
}

// dst[index] = the double the byte pointer points at.
void read_through(StructuredKRELBuilder& b, scf::Sequence& parent, const std::string& pointer,
                  const std::string& dst, const std::string& index) {
    // The tasklet is wired by hand because the pointers passed here are opaque: the input memlet
    // has to name the type it reads through. The output memlet names none, since dst is an
    // argument array with a type of its own.
    auto& block = b.add_block(parent);
    auto& tasklet = b.add_tasklet(block, TaskletCode::assign, "out", {"in0"});
    b.add_computational_memlet(block, b.add_access(block, pointer), tasklet, "in0", {e("0")}, kRealPointer);
    b.add_computational_memlet(block, tasklet, "out", b.add_access(block, dst), {e(index)});
}

// pointer = pointer + bytes.
void advance_bytes(StructuredKRELBuilder& b, scf::Sequence& parent, const std::string& pointer, long bytes) {
    // One block holds two access nodes of the same pointer, the old value as source and the new
    // one as target. The index counts bytes because of the UInt8 base type, so 8 steps over one
    // double.
    auto& block = b.add_block(parent);
    b.add_reference_memlet(block, b.add_access(block, pointer), b.add_access(block, pointer),
                           {sym::integer(bytes)}, types::Pointer(types::Scalar(types::PrimitiveType::UInt8)));
}

// target = &source[index] as the base type, in a block of its own.
void refer(StructuredKRELBuilder& b, scf::Sequence& parent, const std::string& source,
           const std::string& target, const std::string& index, const types::IType& base) {
    // The index counts elements of the base type. Index 2 over kRealPointer is 16 bytes, index 8
    // over kBytePointer is 8 bytes. The address is taken when the block runs, so a later change of
    // a symbol in the index must not move the target.
    auto& block = b.add_block(parent);
    b.add_reference_memlet(block, b.add_access(block, source), b.add_access(block, target), {e(index)}, base);
}

// dst[dst_index] = the double at pointer[index].
void read_at(StructuredKRELBuilder& b, scf::Sequence& parent, const std::string& pointer,
             const std::string& index, const std::string& dst, const std::string& dst_index) {
    // The general form of read_through, with an index on the pointer as well. The explicit type on
    // the input memlet lets it read doubles through an opaque pointer.
    auto& block = b.add_block(parent);
    auto& tasklet = b.add_tasklet(block, TaskletCode::assign, "out", {"in0"});
    b.add_computational_memlet(block, b.add_access(block, pointer), tasklet, "in0", {e(index)}, kRealPointer);
    b.add_computational_memlet(block, tasklet, "out", b.add_access(block, dst), {e(dst_index)});
}

// target = literal, a double.
void set_literal(StructuredKRELBuilder& b, scf::Sequence& parent, const std::string& target,
                 const std::string& literal) {
    // The literal stays text and becomes a constant node of type double. The target has to be a
    // scalar, as its subset is empty.
    auto& block = b.add_block(parent);
    add_tasklet_between(b, block, TaskletCode::assign, b.add_access(block, target), "",
                        {{&b.add_constant(block, literal, kReal), ""}});
}

// dst[subset] = code(sources[subsets]) in a block of its own, for subsets of any length.
struct Indexed {
    // One expression per dimension, outermost first: {0, i} addresses row[0][i] in a buffer of 1 x
    // 4 elements. add_computation takes its subset as one string, which is why the programs with
    // nested arrays need this form.
    std::string container;
    std::vector<sym::Expression> subset;
};
// Position k in the sources becomes connector "in" + k, so the order of the sources is the order
// of the operands. Their number has to suit the code: the callers pass one for assign, two for
// fp_mul and fp_add, three for fp_fma.
void element_op(StructuredKRELBuilder& b, scf::Sequence& parent, TaskletCode code, const Indexed& dst,
                const std::vector<Indexed>& sources) {
    // Sources get one access node apiece, also when two of them name the same container. No order
    // between reads and a write of one container arises from a shared node here, so dst should not
    // be among the sources at another index.
    auto& block = b.add_block(parent);
    std::vector<std::string> inputs;
    for (std::size_t k = 0; k < sources.size(); ++k) {
        inputs.push_back("in" + std::to_string(k));
    }
    auto& tasklet = b.add_tasklet(block, code, "out", inputs);
    for (std::size_t k = 0; k < sources.size(); ++k) {
        b.add_computational_memlet(block, b.add_access(block, sources[k].container), tasklet, inputs[k],
                                   sources[k].subset);
    }
    b.add_computational_memlet(block, tasklet, "out", b.add_access(block, dst.container), dst.subset);
}

// Fills `bytes` bytes behind the pointer with zeros, or copies them from `src` to `dst`.
void clear_bytes(StructuredKRELBuilder& b, scf::Sequence& parent, const std::string& pointer, long bytes) {
    // The count is in bytes although the pointer is one to double: 16 clears two elements. Zero
    // bytes are the double 0.0, which differs from the -0.5 that run puts into res beforehand, so
    // a clear that is lost or added is visible.
    stdlib::add_memset_block(b, parent, pointer, sym::zero(), sym::integer(bytes), kRealPointer, DebugInfo());
}
// The source comes before the destination, the other way round than in C's memcpy. As there, the
// two ranges must not overlap; the one caller copies from x into res.
void copy_bytes(StructuredKRELBuilder& b, scf::Sequence& parent, const std::string& src,
                const std::string& dst, long bytes) {
    stdlib::add_memcpy_block(b, parent, src, dst, sym::integer(bytes), kRealPointer, DebugInfo());
}

// The counterpart of index_var for pointers to double, with the same rule about copying the
// returned name. Programs that need an opaque pointer call add_container themselves.
const std::string& pointer_var(StructuredKRELBuilder& b, const std::string& name) {
    if (!b.subject().exists(name)) {
        b.add_container(name, kRealPointer);
    }
    return name;
}

// The table is rebuilt on each call and its builders capture nothing, so two calls yield the same
// programs in the same order. A new program has to keep its indices within 0 to 7 for the n of
// random_inputs, and has to write its results into x, res or the return value, because a write to
// y is not compared.
std::vector<Program> program_table() {
    using B = StructuredKRELBuilder;
    return {
        {"empty blocks, sequences, branches and loops around the work",
         [](B& b, scf::Sequence& body, const std::string& p) {
             // The surroundings can all go, while res[0] = x[0] + y[0] and res[j + 1] = x[j] *
             // y[j] must stay. The empty constructs come in several shapes: a sequence in a
             // sequence, a loop without a body, an if/else with two empty cases, one with no case
             // at all, and an empty block beside real work.
             b.add_block(body);
             b.add_sequence(b.add_sequence(body));
             count_up(b, body, p + "i", "n");
             auto& empty_cases = b.add_if_else(body);
             b.add_case(empty_cases, sym::Lt(s("n"), e("2")));
             b.add_case(empty_cases, sym::Ge(s("n"), e("2")));
             add_computation(b, body, TaskletCode::fp_add, "res", "0", {{"x", "0"}, {"y", "0"}});
             b.add_if_else(body);
             auto& inside = count_up(b, body, p + "j", "n");
             b.add_block(inside.root());
             add_computation(b, inside.root(), TaskletCode::fp_mul, "res", p + "j + 1",
                             {{"x", p + "j"}, {"y", p + "j"}});
         }},
        {"decided branches: a true first case, false cases, a true case after an undecided one",
         [](B& b, scf::Sequence& body, const std::string&) {
             // The first if/else collapses to res[0] = x[1] - y[1]; taking the other case would
             // store y[7].
             auto& taken = b.add_if_else(body);
             add_computation(b, b.add_case(taken, sym::__true__()), TaskletCode::fp_sub, "res", "0",
                             {{"x", "1"}, {"y", "1"}});
             add_computation(b, b.add_case(taken, sym::__false__()), TaskletCode::assign, "res", "0",
                             {{"y", "7"}});
             // Only the false case may vanish here. At n = 2 both n < 3 and the last condition
             // hold, and the earlier case has to win: res[1] is x[2] + y[2]. From n = 3 on it is
             // x[3] * y[3]. Treating the true case as if it decided the whole branch would change
             // the result for n below 3.
             auto& pruned = b.add_if_else(body);
             add_computation(b, b.add_case(pruned, sym::__false__()), TaskletCode::assign, "res", "1",
                             {{"y", "6"}});
             add_computation(b, b.add_case(pruned, sym::Lt(s("n"), e("3"))), TaskletCode::fp_add, "res", "1",
                             {{"x", "2"}, {"y", "2"}});
             add_computation(b, b.add_case(pruned, sym::__true__()), TaskletCode::fp_mul, "res", "1",
                             {{"x", "3"}, {"y", "3"}});
         }},
        {"maps that run once, at zero and at an offset, and a wider one",
         [](B& b, scf::Sequence& body, const std::string& p) {
             // The loop can be replaced by its body with the variable set to 0, giving res[0] =
             // x[0] + y[1].
             auto& once = map_up(b, body, p + "i", "0", "1");
             add_computation(b, once.root(), TaskletCode::fp_add, "res", p + "i",
                             {{"x", p + "i"}, {"y", p + "i + 1"}});
             // The bounds are symbolic, yet n + 1 - n is 1, so this map also runs once. The
             // variable has to become n and not 0: at n = 3 the body is res[4] = x[3] * y[0].
             auto& offset = map_up(b, body, p + "j", "n", "n + 1");
             add_computation(b, offset.root(), TaskletCode::fp_mul, "res", p + "j + 1",
                             {{"x", p + "j"}, {"y", "0"}});
             // Two iterations, updating x[6] and x[7], so unrolling to a single body would leave
             // x[7] as it was.
             auto& wide = map_up(b, body, p + "k", "0", "2");
             add_computation(b, wide.root(), TaskletCode::fp_sub, "x", p + "k + 6",
                             {{"x", p + "k + 6"}, {"y", p + "k"}});
         }},
        {"code behind a return, and a return value computed before it",
         [](B& b, scf::Sequence& body, const std::string& p) {
             // At n = 2 the program returns 7 and res[1] keeps its -0.5. The statements behind the
             // return write both r and res[1]: if they were moved ahead of it, the result would be
             // 0, and if r were taken for dead because of the later assignment, the returned value
             // would be lost.
             const std::string r = index_var(b, p + "r");
             add_computation(b, body, TaskletCode::fp_add, "res", "0", {{"x", "0"}, {"y", "1"}});
             b.add_assignments(body, {{s(r), e("3*n + 1")}});
             b.add_return(body, r);
             add_computation(b, body, TaskletCode::assign, "res", "1", {{"y", "2"}});
             b.add_assignments(body, {{s(r), e("0")}});
         }},
        {"nested sequences whose children read each other's results",
         [](B& b, scf::Sequence& body, const std::string&) {
             // The values form one chain: res[0] = x[0] + y[0], res[1] = res[0] * x[1], res[2] =
             // res[1] - y[2], x[0] = res[2] + res[0]. Flattening the sequences is right only if
             // the children keep their order, since each step reads what an earlier one stored.
             add_computation(b, body, TaskletCode::fp_add, "res", "0", {{"x", "0"}, {"y", "0"}});
             auto& outer = b.add_sequence(body);
             auto& inner = b.add_sequence(outer);
             add_computation(b, inner, TaskletCode::fp_mul, "res", "1", {{"res", "0"}, {"x", "1"}});
             add_computation(b, outer, TaskletCode::fp_sub, "res", "2", {{"res", "1"}, {"y", "2"}});
             add_computation(b, b.add_sequence(body), TaskletCode::fp_add, "x", "0",
                             {{"res", "2"}, {"res", "0"}});
         }},
        {"copies through scalar temporaries inside one block",
         [](B& b, scf::Sequence& body, const std::string& p) {
             // Both temporaries can disappear, leaving res[0] = x[1] * x[1] and res[1] = x[2] +
             // y[2]. The node of t feeds both operands of the product, so a rewrite that forwards
             // x[1] has to replace two edges, not one.
             const std::string t = real_var(b, p + "t"), u = real_var(b, p + "u");
             auto& block = b.add_block(body);
             auto& tn = b.add_access(block, t);
             add_tasklet_between(b, block, TaskletCode::assign, tn, "", {{&b.add_access(block, "x"), "1"}});
             add_tasklet_between(b, block, TaskletCode::fp_mul, b.add_access(block, "res"), "0",
                                 {{&tn, ""}, {&tn, ""}});
             auto& un = b.add_access(block, u);
             add_tasklet_between(b, block, TaskletCode::fp_add, un, "",
                                 {{&b.add_access(block, "x"), "2"}, {&b.add_access(block, "y"), "2"}});
             add_tasklet_between(b, block, TaskletCode::assign, b.add_access(block, "res"), "1", {{&un, ""}});
         }},
        {"a scalar temporary whose source is written between copy and use",
         [](B& b, scf::Sequence& body, const std::string& p) {
             // The copy t must keep the value a had before the product. With x[0] = 2 and y[0] =
             // 3, t is 2, a becomes 6 and res[0] is -4. Replacing t by a would subtract 6 from 6
             // and store 0.
             const std::string t = real_var(b, p + "t"), a = real_var(b, p + "a");
             add_computation(b, body, TaskletCode::assign, a, "", {{"x", "0"}});
             auto& block = b.add_block(body);
             auto& tn = b.add_access(block, t);
             // This node stands for the old value of a and the node named written for the new one.
             // Both belong to the same container, so a rewrite that matches by name instead of by
             // node would mix them up.
             auto& an = b.add_access(block, a);
             add_tasklet_between(b, block, TaskletCode::assign, tn, "", {{&an, ""}});
             auto& written = b.add_access(block, a);
             add_tasklet_between(b, block, TaskletCode::fp_mul, written, "",
                                 {{&an, ""}, {&b.add_access(block, "y"), "0"}});
             add_tasklet_between(b, block, TaskletCode::fp_sub, b.add_access(block, "res"), "0",
                                 {{&tn, ""}, {&written, ""}});
         }},
        {"copies through temporaries across blocks",
         [](B& b, scf::Sequence& body, const std::string& p) {
             // u can be replaced by t, and t by x[3], only up to the block that gives t its second
             // value. From there t is y[4] * y[5], which is what res[1] has to receive.
             const std::string t = real_var(b, p + "t"), u = real_var(b, p + "u");
             add_computation(b, body, TaskletCode::assign, t, "", {{"x", "3"}});
             add_computation(b, body, TaskletCode::assign, u, "", {{t, ""}});
             add_computation(b, body, TaskletCode::fp_add, "res", "0", {{u, ""}, {"y", "3"}});
             add_computation(b, body, TaskletCode::fp_mul, t, "", {{"y", "4"}, {"y", "5"}});
             add_computation(b, body, TaskletCode::assign, "res", "1", {{t, ""}});
         }},
        {"a write after a read and a read after a write in neighbouring blocks",
         [](B& b, scf::Sequence& body, const std::string&) {
             // The old x[0] travels through res[0] into x[1], while x[0] and x[1] get new values
             // in between. If a fused block stored the product into x[0] before res[0] was read
             // from it, res[0] and x[1] would both end up as y[0] * y[1].
             add_computation(b, body, TaskletCode::assign, "res", "0", {{"x", "0"}});
             add_computation(b, body, TaskletCode::fp_mul, "x", "0", {{"y", "0"}, {"y", "1"}});
             add_computation(b, body, TaskletCode::fp_add, "x", "1", {{"y", "1"}, {"y", "2"}});
             add_computation(b, body, TaskletCode::fp_sub, "res", "1", {{"x", "1"}, {"x", "0"}});
             add_computation(b, body, TaskletCode::assign, "x", "1", {{"res", "0"}});
         }},
        {"blocks to fuse inside a loop, with a temporary between them",
         [](B& b, scf::Sequence& body, const std::string& p) {
             // The three blocks can become one, provided that both reads of x[i] stay ahead of the
             // store into it. The final value is x[i] * y[i] + x[i] in both arrays; t has no use
             // outside the iteration.
             const std::string i = p + "i", t = real_var(b, p + "t");
             auto& loop = count_up(b, body, i, "n");
             add_computation(b, loop.root(), TaskletCode::fp_mul, t, "", {{"x", i}, {"y", i}});
             add_computation(b, loop.root(), TaskletCode::fp_add, "res", i, {{t, ""}, {"x", i}});
             add_computation(b, loop.root(), TaskletCode::assign, "x", i, {{"res", i}});
         }},
        {"a guard repeating the loop's entry test, and one whose loop variable is read afterwards",
         [](B& b, scf::Sequence& body, const std::string& p) {
             // The first guard can be dropped: without it the loop would test 0 < n by itself, and
             // i is not read later.
             const std::string i = p + "i", j = p + "j", r = index_var(b, p + "r");
             auto& guard = b.add_if_else(body);
             auto& loop = count_up(b, b.add_case(guard, sym::Lt(e("0"), s("n"))), i, "n");
             add_computation(b, loop.root(), TaskletCode::fp_add, "res", i, {{"x", i}, {"y", i}});
             // This value makes the second guard matter. At n = 0 the guarded loop is skipped, j
             // stays 5 and the program returns 105. Without the guard the loop's init would set j
             // to 0 and the result would be 100. At n = 3 both forms return 103.
             b.add_assignments(body, {{s(index_var(b, j)), e("5")}});
             auto& kept = b.add_if_else(body);
             auto& counted = count_up(b, b.add_case(kept, sym::Lt(e("0"), s("n"))), j, "n");
             add_computation(b, counted.root(), TaskletCode::fp_mul, "x", j, {{"x", j}, {"y", "7"}});
             b.add_assignments(body, {{s(r), e(j + " + 100")}});
             b.add_return(body, r);
         }},
        {"pointers that only receive addresses, next to one that is read through",
         [](B& b, scf::Sequence& body, const std::string& p) {
             // Taking an address has no effect of its own, so the references into the first two
             // pointers can go, including the later one that points the first at res[1]. The third
             // must stay, as res[0] = y[3] + y[4] is computed through it.
             const std::string dead = p + "q", also = p + "o", used = p + "r";
             for (const std::string& name : {dead, also, used}) {
                 b.add_container(name, kRealPointer);
             }
             auto& refs = b.add_block(body);
             b.add_reference_memlet(refs, b.add_access(refs, "x"), b.add_access(refs, dead), {e("2")},
                                    kRealPointer);
             b.add_reference_memlet(refs, b.add_access(refs, "y"), b.add_access(refs, also), {e("n")},
                                    kRealPointer);
             auto& live = b.add_block(body);
             b.add_reference_memlet(live, b.add_access(live, "y"), b.add_access(live, used), {e("3")},
                                    kRealPointer);
             add_computation(b, body, TaskletCode::fp_add, "res", "0", {{used, "0"}, {used, "1"}});
             auto& again = b.add_block(body);
             b.add_reference_memlet(again, b.add_access(again, "res"), b.add_access(again, dead), {e("1")},
                                    kRealPointer);
         }},
        {"a library node without side effects between blocks that read what it reads",
         [](B& b, scf::Sequence& body, const std::string& p) {
             // The node computes res[2] = 2 * t and the last block res[3] = t - res[2]. With t =
             // 1.5 that is 3 and -1.5. Blocks may be fused around the node as long as it runs
             // after t is written and before res[2] is read.
             const std::string t = real_var(b, p + "t");
             add_computation(b, body, TaskletCode::fp_add, t, "", {{"x", "4"}, {"y", "4"}});
             auto& block = b.add_block(body);
             // kTwice has to be the name under which build_corpus registers the statement, and the
             // connectors have to be called _out and _in, because that statement mentions them by
             // these names.
             auto& node = b.add_library_node<codegen::testing::dataflow::CodedNode>(
                 block, DebugInfo(), kTwice, std::vector<std::string>{"_out"},
                 std::vector<std::string>{"_in"}, "", false);
             b.add_computational_memlet(block, b.add_access(block, t), node, "_in", {}, kReal);
             b.add_computational_memlet(block, node, "_out", b.add_access(block, "res"), {e("2")},
                                        kRealPointer);
             add_computation(b, body, TaskletCode::fp_sub, "res", "3", {{t, ""}, {"res", "2"}});
         }},
        {"an element-wise map and a reduction into a scalar",
         [](B& b, scf::Sequence& body, const std::string& p) {
             // The map stores x[i] * y[i] + y[i + 1]. The sum starts at y[0], not at 0, so a
             // reduction that reset its scalar would lose a term. At n = 0 neither loop runs and
             // res[7] is y[0].
             const std::string i = p + "i", k = index_var(b, p + "k"), sum = real_var(b, p + "s");
             auto& map = map_up(b, body, i, "0", "n");
             add_computation(b, map.root(), TaskletCode::fp_fma, "res", i,
                             {{"x", i}, {"y", i}, {"y", i + " + 1"}});
             add_computation(b, body, TaskletCode::assign, sum, "", {{"y", "0"}});
             auto& reduce =
                 b.add_reduce(body, s(k), sym::Lt(s(k), s("n")), e("0"), e(k + " + 1"),
                              {{scf::ReductionOperation_Add, sum}}, scf::ScheduleType_Sequential::create());
             add_computation(b, reduce.root(), TaskletCode::fp_add, sum, "", {{sum, ""}, {"x", k}});
             add_computation(b, body, TaskletCode::assign, "res", "7", {{sum, ""}});
         }},
        {"a while loop with a decided exit and control flow left empty by the other rewrites",
         [](B& b, scf::Sequence& body, const std::string& p) {
             // The counter is advanced before the test, so the body works on 1 to n: at n = 3 it
             // writes res[1] to res[3], each from its left neighbour, and leaves at i = 4. At n =
             // 0 it leaves in the first round. The if/else with an empty sequence and the
             // assignment of i to itself can vanish without changing this.
             const std::string i = index_var(b, p + "i");
             b.add_assignments(body, {{s(i), e("0")}});
             auto& loop = b.add_while(body);
             b.add_assignments(loop.root(), {{s(i), e(i + " + 1")}});
             auto& leave = b.add_if_else(loop.root());
             b.add_break(b.add_case(leave, sym::Gt(s(i), s("n"))));
             auto& nothing = b.add_if_else(loop.root());
             b.add_sequence(b.add_case(nothing, sym::__true__()));
             add_computation(b, loop.root(), TaskletCode::fp_add, "res", i, {{"res", i + " - 1"}, {"x", i}});
             b.add_assignments(loop.root(), {{s(i), s(i)}});
         }},
        {"integer tasklets on scalars, with shifts, quotients and remainders of negative values",
         [](B& b, scf::Sequence& body, const std::string& p) {
             // At n = 5 the scalars are a = -5, t = -3, u = 20, v = 4, w = -1, z = -2, m = -5 and
             // q = 5. The shift rounds down while the quotient rounds towards zero, and the
             // remainder takes the sign of a. Promoting a tasklet to a symbolic expression with
             // another rounding shows up here.
             const std::string a = index_var(b, p + "a"), t = index_var(b, p + "t"),
                               u = index_var(b, p + "u"), v = index_var(b, p + "v"),
                               w = index_var(b, p + "w"), z = index_var(b, p + "z"),
                               m = index_var(b, p + "m"), q = index_var(b, p + "q"),
                               r = index_var(b, p + "r");
             integer_op(b, body, TaskletCode::int_sub, a, {"0", "n"});
             integer_op(b, body, TaskletCode::int_ashr, t, {a, "1"});
             integer_op(b, body, TaskletCode::int_shl, u, {"n", "2"});
             integer_op(b, body, TaskletCode::int_xor, v, {a, "-1"});
             integer_op(b, body, TaskletCode::int_sdiv, w, {a, "3"});
             integer_op(b, body, TaskletCode::int_srem, z, {a, "3"});
             integer_op(b, body, TaskletCode::int_smin, m, {a, "-2"});
             integer_op(b, body, TaskletCode::int_abs, q, {a});
             // Weights spread the seven results over the return value, so that an error in one of
             // them changes the number. At n = 5 the sum is 4950419787.
             b.add_assignments(body,
                               {{s(r), e(t + " + 10*" + w + " + 100*" + z + " + 1000*" + u + " + 100000*" +
                                         v + " + 10000000*" + m + " + 1000000000*" + q)}});
             b.add_return(body, r);
         }},
        {"subsets truncated to 32 bits inside a counted range",
         [](B& b, scf::Sequence& body, const std::string& p) {
             // The bound is the constant 6, so i lies in 0 to 5, where truncation to 32 bits
             // changes nothing and can be removed. What remains is res[i] = x[i] + y[i].
             const std::string i = p + "i";
             auto& loop = count_up(b, body, i, "6");
             add_computation(b, loop.root(), TaskletCode::fp_add, "res", "trunc_i32(" + i + ")",
                             {{"x", "trunc_i32(" + i + ")"}, {"y", i}});
         }},
        {"branches ending with the same assignment, and with the same update of a counter",
         [](B& b, scf::Sequence& body, const std::string& p) {
             // Both cases end with the same two assignments, which can move behind the branch. The
             // one to r could be repeated without harm, the one to c could not: at n = 2 the
             // program returns 10 * 9 + 1 = 91, and a counter advanced both in the branch and
             // behind it would give 92.
             const std::string r = index_var(b, p + "r"), c = index_var(b, p + "c"),
                               k = index_var(b, p + "k");
             b.add_assignments(body, {{s(r), e("n")}, {s(c), e("0")}});
             auto& branch = b.add_if_else(body);
             auto& low = b.add_case(branch, sym::Lt(s("n"), e("2")));
             add_computation(b, low, TaskletCode::fp_add, "res", "0", {{"x", "0"}, {"y", "0"}});
             b.add_assignments(low, {{s(r), e("n + 7")}, {s(c), e(c + " + 1")}});
             auto& high = b.add_case(branch, sym::Ge(s("n"), e("2")));
             add_computation(b, high, TaskletCode::fp_mul, "res", "1", {{"x", "1"}, {"y", "1"}});
             b.add_assignments(high, {{s(r), e("n + 7")}, {s(c), e(c + " + 1")}});
             b.add_assignments(body, {{s(k), e("10*" + r + " + " + c)}});
             b.add_return(body, k);
         }},
        {"while loops counting up, and one whose body runs once before its first test",
         [](B& b, scf::Sequence& body, const std::string& p) {
             // The body comes before the test, but with i starting at 0 and the constant bound 4
             // the first test of an equivalent counted loop holds. It writes res[0] to res[3] and
             // leaves i at 4.
             const std::string i = index_var(b, p + "i"), j = index_var(b, p + "j"),
                               r = index_var(b, p + "r");
             b.add_assignments(body, {{s(i), e("0")}});
             auto& counted = b.add_while(body);
             add_computation(b, counted.root(), TaskletCode::fp_add, "res", i, {{"x", i}, {"y", i}});
             b.add_assignments(counted.root(), {{s(i), e(i + " + 1")}});
             auto& test = b.add_if_else(counted.root());
             b.add_continue(b.add_case(test, sym::Lt(s(i), e("4"))));
             b.add_break(b.add_case(test, sym::Ge(s(i), e("4"))));
             // This loop looks the same, but its bound is n. At n = 0 the body still runs once,
             // multiplies x[0] by y[0] and leaves j at 1, so the program returns 401. A counted
             // loop testing j < n on entry would run no iteration and return 400.
             b.add_assignments(body, {{s(j), e("0")}});
             auto& once = b.add_while(body);
             add_computation(b, once.root(), TaskletCode::fp_mul, "x", j, {{"x", j}, {"y", j}});
             b.add_assignments(once.root(), {{s(j), e(j + " + 1")}});
             auto& again = b.add_if_else(once.root());
             b.add_continue(b.add_case(again, sym::Lt(s(j), s("n"))));
             b.add_break(b.add_case(again, sym::Ge(s(j), s("n"))));
             b.add_assignments(body, {{s(r), e("100*" + i + " + " + j)}});
             b.add_return(body, r);
         }},
        {"counters advanced by constants in loops that may run no iteration",
         [](B& b, scf::Sequence& body, const std::string& p) {
             // At n = 3 the counters end as c = 11, d = 7 and g = 7, and the result is 110707. At
             // n = 0 they keep their start values 5, -2 and 1, which gives 49801. Closed forms for
             // the values after the loops have to hold for both.
             const std::string i = p + "i", j = p + "j", k = index_var(b, p + "k"), c = index_var(b, p + "c"),
                               d = index_var(b, p + "d"), g = index_var(b, p + "g"),
                               r = index_var(b, p + "r");
             b.add_assignments(body, {{s(c), e("5")}});
             auto& first = count_up(b, body, i, "n");
             // Inside the loop c is 5 + 2 * i, so the index c - 5 - i is i. Replacing c by a form
             // that already contains the update of the current iteration would shift the store by
             // two elements.
             add_computation(b, first.root(), TaskletCode::fp_add, "res", c + " - 5 - " + i,
                             {{"x", i}, {"y", i}});
             b.add_assignments(first.root(), {{s(c), e(c + " + 2")}});
             b.add_assignments(body, {{s(d), e("-2")}});
             auto& second = count_up(b, body, j, "n");
             b.add_assignments(second.root(), {{s(d), e("3*" + j + " + 1")}});
             b.add_assignments(body, {{s(g), e("1")}});
             // The step of 2 makes the number of iterations n / 2 rounded up: at n = 5 the
             // variable takes 0, 2 and 4, and g ends as 10. A form that counted one advance per
             // unit of k would be wrong.
             auto& third = b.add_for(body, s(k), sym::Lt(s(k), s("n")), e("0"), e(k + " + 2"));
             b.add_assignments(third.root(), {{s(g), e(g + " + 3")}});
             b.add_assignments(body, {{s(r), e("10000*" + c + " + 100*" + d + " + " + g)}});
             b.add_return(body, r);
         }},
        {"byte pointers advanced per iteration: read in the loop, read after it, advanced in steps "
         "of 2",
         [](B& b, scf::Sequence& body, const std::string& p) {
             // The first pointer can become an index: advancing by 8 bytes per iteration means
             // that iteration i reads x[i].
             const std::string i = p + "i", j = p + "j", k = index_var(b, p + "k");
             const std::string walk = p + "pa", kept = p + "pb", strided = p + "pc";
             for (const std::string& name : {walk, kept, strided}) {
                 b.add_container(name, types::Pointer());
             }
             point_at(b, body, "x", walk);
             auto& loop = count_up(b, body, i, "n");
             read_through(b, loop.root(), walk, "res", i);
             advance_bytes(b, loop.root(), walk, 8);
             // The pointer is read once more after the loop, so replacing it inside the loop is
             // not enough: it has to end at y[n]. At n = 0 that is y[0], at n = 5 it is y[5],
             // which goes into res[7].
             point_at(b, body, "y", kept);
             auto& used_after = count_up(b, body, j, "n");
             read_through(b, used_after.root(), kept, "x", j);
             advance_bytes(b, used_after.root(), kept, 8);
             read_through(b, body, kept, "res", "7");
             point_at(b, body, "y", strided);
             // The variable advances by 2 but the pointer by one double, so the element read is k
             // / 2 and not k. At n = 5 the loop stores y[0], y[1] and y[2] into res[1], res[3] and
             // res[5].
             auto& by_two = b.add_for(body, s(k), sym::Lt(s(k), s("n")), e("0"), e(k + " + 2"));
             read_through(b, by_two.root(), strided, "res", k + " + 1");
             advance_bytes(b, by_two.root(), strided, 8);
         }},
        {"dead scalar writes among live ones, and a symbol nobody reads",
         [](B& b, scf::Sequence& body, const std::string& p) {
             // The first value of t is overwritten unread, u is not read at all, and neither is g.
             // The second value of t must survive, as res[0] = x[1] + y[0] goes through it.
             // Judging a container by its writes alone would drop one too many or one too few.
             const std::string t = real_var(b, p + "t"), u = real_var(b, p + "u"), g = index_var(b, p + "g");
             add_computation(b, body, TaskletCode::assign, t, "", {{"x", "0"}});
             add_computation(b, body, TaskletCode::fp_mul, u, "", {{"y", "1"}, {"y", "2"}});
             add_computation(b, body, TaskletCode::fp_add, t, "", {{"x", "1"}, {"y", "0"}});
             add_computation(b, body, TaskletCode::assign, "res", "0", {{t, ""}});
             b.add_assignments(body, {{s(g), e("n + 4")}});
         }},
        {"owned heap buffers, one read back and one never read",
         [](B& b, scf::Sequence& body, const std::string& p) {
             // The second buffer can go, but its allocation, the stores into it and its release
             // have to go together: a store left behind would write through a pointer that was not
             // set. The first buffer has to stay unless x[i] + y[i] is carried to res[i] some
             // other way.
             const std::string kept = p + "kept", dropped = p + "dropped", i = p + "i";
             for (const std::string& name : {kept, dropped}) {
                 b.add_container(name, kRealPointer);
                 stdlib::add_malloc_block(b, body, name, e("64"), kRealPointer, DebugInfo());
             }
             auto& fill = count_up(b, body, i, "n");
             add_computation(b, fill.root(), TaskletCode::fp_add, kept, i, {{"x", i}, {"y", i}});
             add_computation(b, fill.root(), TaskletCode::fp_mul, dropped, i, {{"x", i}, {"x", i}});
             auto& read_back = count_up(b, body, p + "j", "n");
             add_computation(b, read_back.root(), TaskletCode::assign, "res", p + "j", {{kept, p + "j"}});
             stdlib::add_free_block(b, body, kept, kRealPointer, DebugInfo());
             stdlib::add_free_block(b, body, dropped, kRealPointer, DebugInfo());
         }},
        {"a loop that frees the previous iteration's buffer before allocating the next",
         [](B& b, scf::Sequence& body, const std::string& p) {
             // The pointer carries ownership from one iteration to the next. At n = 2 there are
             // three allocations, two releases inside the loop and one after it. The bound n + 1
             // guarantees one iteration at n = 0, so the last release has a buffer to free.
             const std::string buffer = p + "buf", i = p + "i";
             b.add_container(buffer, kRealPointer);
             auto& loop = count_up(b, body, i, "n + 1");
             auto& previous = b.add_if_else(loop.root());
             stdlib::add_free_block(b, b.add_case(previous, sym::Gt(s(i), e("0"))), buffer, kRealPointer,
                                    DebugInfo());
             stdlib::add_malloc_block(b, loop.root(), buffer, e("64"), kRealPointer, DebugInfo());
             // Nobody reads this element, so the store is dead, yet removing the buffer means
             // removing the guarded release of the previous iteration as well as the one behind
             // the loop.
             add_computation(b, loop.root(), TaskletCode::assign, buffer, "0", {{"x", i}});
             add_computation(b, loop.root(), TaskletCode::fp_add, "res", i, {{"y", i}, {"x", "0"}});
             stdlib::add_free_block(b, body, buffer, kRealPointer, DebugInfo());
         }},
        {"symbols updated between their definition and the reads of a copy",
         [](B& b, scf::Sequence& body, const std::string& p) {
             // At n = 3, a goes from 4 to 5 to 10, while c and d both hold the first value 4. The
             // loop runs j from 0 to 3 and reads x[4], and the last block stores y[4] into x[2],
             // as 10 - 2 * 4 = 2. Forwarding a into the reads of c or d after its updates would
             // give 5 or 10.
             const std::string a = index_var(b, p + "a"), c = index_var(b, p + "c"),
                               d = index_var(b, p + "d"), j = p + "j";
             b.add_assignments(body, {{s(a), e("n + 1")}});
             b.add_assignments(body, {{s(c), s(a)}});
             b.add_assignments(body, {{s(a), e(a + " + 1")}});
             b.add_assignments(body, {{s(d), s(c)}});
             b.add_assignments(body, {{s(a), e("2*" + a)}});
             auto& loop =
                 b.add_for(body, s(index_var(b, j)), sym::Lt(s(j), s(c)), e(d + " - " + c), e(j + " + 1"));
             add_computation(b, loop.root(), TaskletCode::fp_add, "res", j, {{"x", c}, {"y", j}});
             add_computation(b, body, TaskletCode::assign, "x", a + " - 2*" + d, {{"y", d}});
         }},
        {"a copy read in a loop whose body then advances the copied symbol",
         [](B& b, scf::Sequence& body, const std::string& p) {
             // v stays n throughout, so the three iterations all read y[n]. If the copy were
             // replaced by c, they would read y[n], y[n + 1] and y[n + 2]. These indices stay
             // within 7 at n = 5, so the mistake gives a wrong number.
             const std::string c = index_var(b, p + "c"), v = index_var(b, p + "v"), j = p + "j";
             // From a tasklet, so that nothing forwards n into the copy first.
             integer_op(b, body, TaskletCode::int_add, c, {"n", "0"});
             b.add_assignments(body, {{s(v), s(c)}});
             auto& loop = count_up(b, body, j, "3");
             add_computation(b, loop.root(), TaskletCode::fp_add, "res", j, {{"y", v}, {"x", j}});
             b.add_assignments(loop.root(), {{s(c), e(c + " + 1")}});
         }},
        {"a loop bound copied from a symbol that the body advances",
         [](B& b, scf::Sequence& body, const std::string& p) {
             // The loop has to stop after n iterations. With c in the place of v the bound would
             // move along with j, and for n of 1 or more the loop would not end.
             const std::string c = index_var(b, p + "c"), v = index_var(b, p + "v"),
                               j = index_var(b, p + "j");
             // From a tasklet, so that nothing forwards n into the copy first.
             integer_op(b, body, TaskletCode::int_add, c, {"n", "0"});
             b.add_assignments(body, {{s(v), s(c)}});
             auto& loop = b.add_for(body, s(j), sym::Lt(s(j), s(v)), e("0"), e(j + " + 1"));
             add_computation(b, loop.root(), TaskletCode::fp_mul, "res", j, {{"y", j}, {"x", j}});
             b.add_assignments(loop.root(), {{s(c), e(c + " + 1")}});
         }},
        {"a producer map and a consumer map reading every element it writes",
         [](B& b, scf::Sequence& body, const std::string& p) {
             // The domains agree and iteration j reads what iteration j wrote, so the bodies can
             // share one loop: res[j] = y[j] * y[j + 1] - y[j]. The stores into x must remain,
             // since x is compared as well.
             const std::string i = p + "i", j = p + "j";
             auto& producer = map_up(b, body, i, "0", "n");
             add_computation(b, producer.root(), TaskletCode::fp_mul, "x", i, {{"y", i}, {"y", i + " + 1"}});
             auto& consumer = map_up(b, body, j, "0", "n");
             add_computation(b, consumer.root(), TaskletCode::fp_sub, "res", j, {{"x", j}, {"y", j}});
         }},
        {"a consumer reading two neighbouring elements of a wider producer",
         [](B& b, scf::Sequence& body, const std::string& p) {
             // The producer runs one iteration more than the consumer, and x[j + 1] is written
             // after iteration j. Joining the loops as they stand would read an old value.
             // Recomputing the producer's value at both offsets works, but x[0] to x[n] still have
             // to be stored.
             const std::string i = p + "i", j = p + "j";
             auto& producer = map_up(b, body, i, "0", "n + 1");
             add_computation(b, producer.root(), TaskletCode::fp_add, "x", i, {{"y", i}, {"y", i}});
             auto& consumer = map_up(b, body, j, "0", "n");
             add_computation(b, consumer.root(), TaskletCode::fp_mul, "res", j,
                             {{"x", j}, {"x", j + " + 1"}});
         }},
        {"a producer reading its index as a value, read at two offsets",
         [](B& b, scf::Sequence& body, const std::string& p) {
             // The producer stores i * y[i] + y[0]. Recomputing it for the consumer means putting
             // j + 1 and j in the place of i, in the subsets and also where the index is read as a
             // number. If the second were missed, both values would be scaled by the same factor.
             const std::string i = p + "i", j = p + "j", w = real_var(b, p + "w");
             auto& producer = map_up(b, body, i, "0", "n + 1");
             auto& block = b.add_block(producer.root());
             auto& index = b.add_access(block, w);
             // The loop variable is read here as data, not in a subset. The tasklet turns the
             // 64-bit integer into a double, which the multiplication below uses.
             add_tasklet_between(b, block, TaskletCode::assign, index, "", {{&b.add_access(block, i), ""}});
             add_tasklet_between(
                 b, block, TaskletCode::fp_fma, b.add_access(block, "x"), i,
                 {{&index, ""}, {&b.add_access(block, "y"), i}, {&b.add_access(block, "y"), "0"}});
             auto& consumer = map_up(b, body, j, "0", "n");
             add_computation(b, consumer.root(), TaskletCode::fp_sub, "res", j,
                             {{"x", j + " + 1"}, {"x", j}});
         }},
        // Front ends give sibling loops one variable: each loop's is its own.
        {"a producer and a consumer map over one variable",
         [](B& b, scf::Sequence& body, const std::string& p) {
             // The two loops have the same variable but separate bindings. Fusion may not confuse
             // the i of the consumer with that of the producer, although renaming one into the
             // other happens to change nothing here.
             const std::string i = p + "i";
             auto& producer = map_up(b, body, i, "0", "n");
             add_computation(b, producer.root(), TaskletCode::fp_mul, "x", i, {{"y", i}, {"y", i + " + 1"}});
             auto& consumer = map_up(b, body, i, "0", "n");
             add_computation(b, consumer.root(), TaskletCode::fp_sub, "res", i, {{"x", i}, {"y", i}});
         }},
        {"over one variable, a consumer reading neighbours of a wider producer, then a third map",
         [](B& b, scf::Sequence& body, const std::string& p) {
             // Inlining the producer at i and at i + 1 substitutes an expression in i for i
             // itself, so the replacement must not be applied twice. The third map starts at 1 and
             // adds x[i - 1] to res[i]; at n = 3 it updates res[1] and res[2].
             const std::string i = p + "i";
             auto& producer = map_up(b, body, i, "0", "n + 1");
             add_computation(b, producer.root(), TaskletCode::fp_add, "x", i, {{"y", i}, {"y", i}});
             auto& consumer = map_up(b, body, i, "0", "n");
             add_computation(b, consumer.root(), TaskletCode::fp_mul, "res", i,
                             {{"x", i}, {"x", i + " + 1"}});
             auto& third = map_up(b, body, i, "1", "n");
             add_computation(b, third.root(), TaskletCode::fp_add, "res", i, {{"res", i}, {"x", i + " - 1"}});
         }},
        {"two-level nests over one pair of variables, and names that cross between the levels",
         [](B& b, scf::Sequence& body, const std::string& p) {
             const std::string i = p + "i", j = p + "j", k = p + "k";
             // Builds a nest of 2 x 3 iterations whose index 3 * outer + inner runs from 0 to 5.
             // The source is read at the same index, while y is read at the inner variable, so
             // swapping or mixing up the two variables changes the result.
             const auto nest = [&](const std::string& outer, const std::string& inner, TaskletCode code,
                                   const std::string& dst, const std::string& src) {
                 auto& loop = map_up(b, map_up(b, body, outer, "0", "2").root(), inner, "0", "3");
                 const std::string at = "3*" + outer + " + " + inner;
                 add_computation(b, loop.root(), code, dst, at, {{src, at}, {"y", inner}});
             };
             nest(i, j, TaskletCode::fp_add, "x", "y");
             nest(i, j, TaskletCode::fp_mul, "res", "x");
             // Here j is the outer variable, after being the inner one in the nests before.
             // Renaming i to j to match the nests would collide with the inner j unless it is
             // renamed at the same time. The nest also overwrites x, which the second nest has to
             // read first.
             nest(j, k, TaskletCode::fp_sub, "x", "res");
         }},
        // The blocks of redundant-load elimination: x[i] stored and loaded back from the same access node.
        {"a store of x[i] and two loads of it in one block",
         [](B& b, scf::Sequence& body, const std::string& p) {
             // Both loads can take the product directly instead of reading x[i] back, but the
             // store itself stays because x is compared. The iterations also meet in res: at n =
             // 5, iteration 0 writes res[3] and iteration 3 writes it again, so their order
             // counts.
             const std::string i = p + "i";
             auto& block = b.add_block(map_up(b, body, i, "0", "n").root());
             auto& stored = b.add_access(block, "x");
             add_tasklet_between(b, block, TaskletCode::fp_mul, stored, i,
                                 {{&b.add_access(block, "y"), i}, {&b.add_access(block, "y"), i}});
             add_tasklet_between(b, block, TaskletCode::fp_add, b.add_access(block, "res"), i,
                                 {{&stored, i}, {&b.add_access(block, "y"), i + " + 1"}});
             add_tasklet_between(b, block, TaskletCode::fp_sub, b.add_access(block, "res"), i + " + 3",
                                 {{&stored, i}, {&b.add_access(block, "y"), i + " + 2"}});
         }},
        {"a store of x[i], a load of it, and a second store of x[i]",
         [](B& b, scf::Sequence& body, const std::string& p) {
             // The last tasklet has to see the second value, (y[i] + y[0]) * y[i + 1]. Forwarding
             // the first store to it would be wrong. Once the middle load is forwarded, the first
             // store is overwritten unread and may go.
             const std::string i = p + "i";
             auto& block = b.add_block(map_up(b, body, i, "0", "n").root());
             auto& stored = b.add_access(block, "x");
             add_tasklet_between(b, block, TaskletCode::fp_add, stored, i,
                                 {{&b.add_access(block, "y"), i}, {&b.add_access(block, "y"), "0"}});
             auto& again = b.add_access(block, "x");
             add_tasklet_between(b, block, TaskletCode::fp_mul, again, i,
                                 {{&stored, i}, {&b.add_access(block, "y"), i + " + 1"}});
             add_tasklet_between(b, block, TaskletCode::fp_add, b.add_access(block, "res"), i,
                                 {{&again, i}, {&b.add_access(block, "y"), i}});
         }},
        {"a store of x[i] with a read of x[i] through another access node",
         [](B& b, scf::Sequence& body, const std::string& p) {
             // The read has no edge to the store, so the value it gets depends on its place in the
             // block; forwarding the stored sum to it may change that. The difference shows in
             // res[n], because iteration i + 1 overwrites res[i + 1] in the earlier ones.
             const std::string i = p + "i";
             auto& block = b.add_block(map_up(b, body, i, "0", "n").root());
             add_tasklet_between(b, block, TaskletCode::assign, b.add_access(block, "res"), i + " + 1",
                                 {{&b.add_access(block, "x"), i}});
             auto& stored = b.add_access(block, "x");
             add_tasklet_between(b, block, TaskletCode::fp_add, stored, i,
                                 {{&b.add_access(block, "y"), i}, {&b.add_access(block, "y"), i}});
             add_tasklet_between(b, block, TaskletCode::fp_mul, b.add_access(block, "res"), i,
                                 {{&stored, i}, {&b.add_access(block, "y"), i}});
         }},
        // A For leaves its value: the first iteration of the map reads n, the others 1.
        {"a name the second loop reads before its own inner loop over it binds it",
         [](B& b, scf::Sequence& body, const std::string& p) {
             // At n = 3 the first consumer iteration gives res[0] = x[0] + y[3] + x[0], the second
             // res[1] = x[1] + y[1] + x[0]. Fusing the loops needs a new variable for the first
             // one, which must not capture the read of i ahead of the inner loop.
             const std::string i = p + "i", j = p + "j";
             add_computation(b, count_up(b, body, i, "n").root(), TaskletCode::fp_mul, "x", i,
                             {{"y", i}, {"y", i}});
             auto& consumer = map_up(b, body, j, "0", "n");
             add_computation(b, consumer.root(), TaskletCode::fp_add, "res", j, {{"x", j}, {"y", i}});
             add_computation(b, count_up(b, consumer.root(), i, "1").root(), TaskletCode::fp_add, "res", j,
                             {{"res", j}, {"x", i}});
         }},
        {"a consumer updating the fused container before reading it again",
         [](B& b, scf::Sequence& body, const std::string& p) {
             // The first read of x[j] may take the producer's square, the second may not: it has
             // to see that value plus y[j + 1]. A rewrite that replaced both by the same register
             // would drop the update from res[j].
             const std::string i = p + "i", j = p + "j";
             auto& producer = map_up(b, body, i, "0", "n");
             add_computation(b, producer.root(), TaskletCode::fp_mul, "x", i, {{"y", i}, {"y", i}});
             auto& consumer = map_up(b, body, j, "0", "n");
             add_computation(b, consumer.root(), TaskletCode::fp_add, "x", j, {{"x", j}, {"y", j + " + 1"}});
             add_computation(b, consumer.root(), TaskletCode::fp_mul, "res", j, {{"x", j}, {"y", j}});
         }},
        {"a producer reading the container it fuses",
         [](B& b, scf::Sequence& body, const std::string& p) {
             // The producer updates x in place, so its value cannot be computed a second time.
             // With x[0] = 1 and y[0] = 2 it stores 3; evaluating the sum again for the consumer
             // would give 5. The value has to be read from x or kept in a register.
             const std::string i = p + "i", j = p + "j";
             auto& producer = map_up(b, body, i, "0", "n");
             add_computation(b, producer.root(), TaskletCode::fp_add, "x", i, {{"x", i}, {"y", i}});
             auto& consumer = map_up(b, body, j, "0", "n");
             add_computation(b, consumer.root(), TaskletCode::assign, "res", j + " + 1", {{"x", j}});
         }},
        {"a copy after a two-way branch with a read of the copy's old value in between",
         [](B& b, scf::Sequence& body, const std::string& p) {
             // w takes the value 3 of c, before c becomes the copy of a. At n = 5, w is 8, a is 2
             // and the program stores x[2] + y[0] into res[7].
             const std::string a = index_var(b, p + "a"), c = index_var(b, p + "c"),
                               w = index_var(b, p + "w");
             b.add_assignments(body, {{s(c), e("3")}});
             auto& branch = b.add_if_else(body);
             b.add_assignments(b.add_case(branch, sym::Lt(s("n"), e("2"))), {{s(a), e("1")}});
             b.add_assignments(b.add_case(branch, sym::Ge(s("n"), e("2"))), {{s(a), e("2")}});
             b.add_assignments(body, {{s(w), e(c + " + n")}});
             b.add_assignments(body, {{s(c), s(a)}});
             // res[w - 1] is res[n + 2]; after a wrong join it would be res[n] or res[n + 1]. Every
             // one of them lies inside the array, so a wrong join shows as a wrong number, not as a
             // stray write.
             add_computation(b, body, TaskletCode::fp_add, "res", w + " - 1", {{"x", c}, {"y", "0"}});
         }},
        {"a reference whose subset symbol changes before the use, and one whose symbol holds still",
         [](B& b, scf::Sequence& body, const std::string& p) {
             // The address is fixed when the reference is made: moved points at y[n] even after m
             // has become n + 1. Putting the subset into the later reads would fetch y[n + 1] for
             // res[0].
             const std::string m = index_var(b, p + "m"), moved = p + "r", kept = p + "q";
             for (const std::string& name : {moved, kept}) {
                 b.add_container(name, kRealPointer);
             }
             b.add_assignments(body, {{s(m), s("n")}});
             refer(b, body, "y", moved, m, kRealPointer);
             b.add_assignments(body, {{s(m), e(m + " + 1")}});
             add_computation(b, body, TaskletCode::assign, "res", "0", {{moved, "0"}});
             // This reference has a constant subset and can be folded into its use: kept[n] is x[n
             // + 1]. The read moved[1] in the same block is y[n + 1], which at n = 5 is element 6.
             refer(b, body, "x", kept, "1", kRealPointer);
             add_computation(b, body, TaskletCode::fp_add, "res", "1", {{kept, "n"}, {moved, "1"}});
         }},
        {"a loop body that sets a literal for the next iteration, and a literal nobody changes",
         [](B& b, scf::Sequence& body, const std::string& p) {
             // t is 1.5 in the first iteration and 2.5 in the following ones, so neither literal
             // may replace it inside the loop. After the loop it is still 1.5 at n = 0 and 2.5
             // otherwise, which res[7] records. u stays 0.25 and can be replaced.
             const std::string t = real_var(b, p + "t"), u = real_var(b, p + "u");
             set_literal(b, body, t, "1.5");
             set_literal(b, body, u, "0.25");
             auto& loop = count_up(b, body, p + "j", "n");
             add_computation(b, loop.root(), TaskletCode::fp_add, "res", p + "j", {{t, ""}, {"x", p + "j"}});
             set_literal(b, loop.root(), t, "2.5");
             add_computation(b, body, TaskletCode::fp_mul, "res", "6", {{u, ""}, {"y", "0"}});
             add_computation(b, body, TaskletCode::assign, "res", "7", {{t, ""}});
         }},
        {"byte references: 8 bytes into an array read in a loop, and element 0 of a pointer to "
         "pointers",
         [](B& b, scf::Sequence& body, const std::string& p) {
             // Eight bytes are one double, so the first pointer is &y[1] and the loop stores y[j +
             // 1] into res[j]. A conversion that kept the 8 as an element index would leave the
             // array.
             const std::string bytes = p + "pb", whole = p + "pw", j = p + "j";
             // Opaque, as the generated code assigns addresses of any type to them.
             for (const std::string& name : {bytes, whole}) {
                 b.add_container(name, types::Pointer());
             }
             refer(b, body, "y", bytes, "8", kBytePointer);
             auto& loop = count_up(b, body, j, "n");
             read_at(b, loop.root(), bytes, j, "res", j);
             // With index 0 the size of the pointed-at type does not matter: the address is that
             // of x, and res[7] receives x[n].
             refer(b, body, "x", whole, "0", kPointerToPointers);
             read_at(b, body, whole, "n", "res", "7");
         }},
        {"sibling loops reusing a variable, one of them nested in another loop",
         [](B& b, scf::Sequence& body, const std::string& p) {
             // Renaming the shared variable has to treat these loops apart. The nested one scales
             // x[i] by y[0] and then by y[1]. The map is not parallel in effect: res[i + 1] is
             // built from the res[i] that the iteration before stored.
             const std::string i = p + "i", j = p + "j";
             auto& first = count_up(b, body, i, "n");
             add_computation(b, first.root(), TaskletCode::fp_add, "res", i, {{"x", i}, {"y", i}});
             auto& outer = count_up(b, body, j, "2");
             auto& inner = count_up(b, outer.root(), i, "n");
             add_computation(b, inner.root(), TaskletCode::fp_mul, "x", i, {{"x", i}, {"y", j}});
             auto& map = map_up(b, body, i, "0", "n + 1");
             add_computation(b, map.root(), TaskletCode::fp_sub, "res", i + " + 1", {{"res", i}, {"x", i}});
             // Starts where the map left the variable.
             auto& last = b.add_for(body, s(i), sym::Lt(s(i), e("n + 2")), s(i), e(i + " + 1"));
             add_computation(b, last.root(), TaskletCode::fp_add, "res", i, {{"res", i}, {"x", "1"}});
         }},
        {"loop variables read after their loop: by a block, by a later loop's init, by "
         "the enclosing loop",
         [](B& b, scf::Sequence& body, const std::string& p) {
             // The empty loops matter for the variable they leave. i is n after the first loop and
             // 3 after the second, and the latter is what the next loop starts from: it writes
             // res[3] to res[5]. The empty loop over j then sets j to 2, so r is 32 at this point.
             const std::string i = p + "i", j = p + "j", k = p + "k", r = index_var(b, p + "r");
             count_up(b, body, i, "n");
             auto& shorter = count_up(b, body, i, "3");
             add_computation(b, shorter.root(), TaskletCode::fp_add, "res", i, {{"x", i}, {"y", "0"}});
             // Starts where the loop before it left its variable.
             auto& from_there =
                 b.add_for(body, s(index_var(b, j)), sym::Lt(s(j), e("6")), s(i), e(j + " + 1"));
             add_computation(b, from_there.root(), TaskletCode::fp_mul, "res", j, {{"y", j}, {"x", "1"}});
             count_up(b, body, j, "2");
             b.add_assignments(body, {{s(r), e(j + " + 10*" + i)}});
             // The inner loop shares the outer one's variable: the outer one runs once
             // for n <= 5.
             auto& outer = count_up(b, body, k, "n");
             // The inner loop starts at the outer loop's k and leaves 4, which the outer step
             // turns into 5. For n from 1 to 5 that ends the outer loop and the program returns
             // 532. At n = 0, k stays 0 and the result is 32. Giving the inner loop a variable of
             // its own would change both the iterations and the result.
             auto& inner = b.add_for(outer.root(), s(k), sym::Lt(s(k), e("4")), s(k), e(k + " + 1"));
             add_computation(b, inner.root(), TaskletCode::fp_add, "x", k, {{"x", k}, {"y", k}});
             b.add_assignments(body, {{s(r), e(r + " + 100*" + k)}});
             b.add_return(body, r);
         }},
        {"one-dimensional subsets that are the digits of a collapsed map's variable",
         [](B& b, scf::Sequence& body, const std::string& p) {
             const std::string i = p + "i", j = p + "j", k = p + "k";
             // Both subsets equal i for i in 0 to 5. At i = 5 the first is 2 * 2 + 1 and the
             // second 0 + 2 * 2 + 1, so both can be simplified to the variable.
             auto& collapsed = map_up(b, body, i, "0", "6");
             add_computation(
                 b, collapsed.root(), TaskletCode::fp_add, "res", "2*idiv(" + i + ", 2) + imod(" + i + ", 2)",
                 {{"x", "6*idiv(" + i + ", 6) + 2*imod(idiv(" + i + ", 2), 3) + imod(" + i + ", 2)"},
                  {"y", i}});
             // The largest digit wraps at 6: the same index for 6 iterations, and for n +
             // 2 of them.
             auto& bounded = map_up(b, body, j, "0", "6");
             add_computation(b, bounded.root(), TaskletCode::fp_mul, "x",
                             "2*imod(idiv(" + j + ", 2), 3) + imod(" + j + ", 2)", {{"x", j}, {"y", j}});
             // Here the wrap is real. At n = 5 the variable reaches 6, whose index is 2 * (3 mod
             // 3) + 0 = 0, so res[0] is overwritten by res[6] + y[6]. The subset may not be
             // reduced to k unless the range is known to stay below 6.
             auto& wrapping = map_up(b, body, k, "0", "n + 2");
             add_computation(b, wrapping.root(), TaskletCode::fp_add, "res",
                             "2*imod(idiv(" + k + ", 2), 3) + imod(" + k + ", 2)", {{"res", k}, {"y", k}});
         }},
        {"blocks that leave maps: a view in front of a map over 0..4, a clear behind a sequential map",
         [](B& b, scf::Sequence& body, const std::string& p) {
             const std::string i = p + "i", j = p + "j", a = pointer_var(b, p + "a"),
                               c = pointer_var(b, p + "c");
             // The view takes the same address in the four iterations, and the map is known to
             // run, so one assignment in front of it is enough. The reads through a have to stay
             // behind it.
             auto& first = map_up(b, body, i, "0", "4");
             point_at(b, first.root(), "x", a);
             add_computation(b, first.root(), TaskletCode::fp_add, "res", i, {{a, i}, {"y", i}});
             refer(b, body, "res", c, "6", kRealPointer);
             // Touches no memory that c may reach.
             auto& second = map_up(b, body, j, "0", "3");
             b.add_assignments(second.root(), {{s(index_var(b, p + "k")), e(j + " + 1")}});
             clear_bytes(b, second.root(), c, 16);
         }},
        {"blocks that stay in their maps: a per-iteration clear through an alias, a view of y[j] with j set "
         "in the body, a clear in a map over 0..n",
         [](B& b, scf::Sequence& body, const std::string& p) {
             const std::string i = p + "i", m = p + "m", j = index_var(b, p + "j"),
                               cleared = pointer_var(b, p + "c"), viewed = pointer_var(b, p + "v"),
                               late = pointer_var(b, p + "z");
             // The clear resets res[0] in each iteration before x[i] is added, so it ends as x[2].
             // Moved in front of the map, the clear would leave x[0] + x[1] + x[2]; moved behind
             // it, 0. The store does not mention the pointer, so the conflict is found only if the
             // alias is known.
             point_at(b, body, "res", cleared);
             auto& clearing = map_up(b, body, i, "0", "3");
             clear_bytes(b, clearing.root(), cleared, 8);
             add_computation(b, clearing.root(), TaskletCode::fp_add, "res", "0", {{"res", "0"}, {"x", i}});
             // With j starting at 0 and set to m + 1 at the end of the body, iteration m looks at
             // y[m] and res[6] ends as y[2]. Taking the view once in front of the map would fix it
             // at y[0].
             b.add_assignments(body, {{s(j), e("0")}});
             auto& viewing = map_up(b, body, m, "0", "3");
             refer(b, viewing.root(), "y", viewed, j, kRealPointer);
             add_computation(b, viewing.root(), TaskletCode::assign, "res", "6", {{viewed, "0"}});
             b.add_assignments(viewing.root(), {{s(j), e(m + " + 1")}});
             refer(b, body, "res", late, "5", kRealPointer);
             // The loop variable is the prefixed name, distinct from the argument n that bounds
             // it. At n = 0 the map does not run, so res[5] and then res[4] keep -0.5. A clear
             // moved out of it would turn both into 0.
             auto& maybe = map_up(b, body, p + "n", "0", "n");
             clear_bytes(b, maybe.root(), late, 8);
             add_computation(b, maybe.root(), TaskletCode::assign, "x", p + "n", {{"y", p + "n"}});
             add_computation(b, body, TaskletCode::assign, "res", "4", {{"res", "5"}});
         }},
        {"a clear that both branches of a complete if/else start with, a copy that both end with",
         [](B& b, scf::Sequence& body, const std::string& p) {
             // The clear covers res[2] and res[3], the copy fills res[5] and res[6] from x[0] and
             // x[1]. The sum in the middle reads res[3], so the clear may move ahead of the branch
             // but not behind it; the copy may move behind it.
             const std::string c = pointer_var(b, p + "c"), d = pointer_var(b, p + "d");
             refer(b, body, "res", c, "2", kRealPointer);
             refer(b, body, "res", d, "5", kRealPointer);
             auto& branch = b.add_if_else(body);
             auto& small = b.add_case(branch, sym::Lt(s("n"), e("2")));
             auto& large = b.add_case(branch, sym::Ge(s("n"), e("2")));
             // One loop fills both cases, so their first and last blocks are equal by
             // construction. The middle one differs in its source, x[1] or y[1], and has to stay
             // in its case.
             for (auto* arm : {&small, &large}) {
                 clear_bytes(b, *arm, c, 16);
                 add_computation(b, *arm, TaskletCode::fp_add, "res", "0",
                                 {{arm == &small ? "x" : "y", "1"}, {"res", "3"}});
                 copy_bytes(b, *arm, "x", d, 16);
             }
         }},
        {"local buffers of 1 x 4, 4 x 1 and 1 x 1 elements",
         [](B& b, scf::Sequence& body, const std::string& p) {
             const std::string i = p + "i", j = p + "j", row = p + "row", column = p + "col", one = p + "one";
             // The inner array type is the last dimension, so the row is 1 x 4 and the column 4 x
             // 1. A rewrite that drops the dimension of length 1 has to drop the matching subset
             // entry: the first for the row, the second for the column, both for the single
             // element.
             b.add_container(row, types::Array(types::Array(kReal, e("4")), e("1")));
             b.add_container(column, types::Array(types::Array(kReal, e("1")), e("4")));
             b.add_container(one, types::Array(types::Array(kReal, e("1")), e("1")));
             auto& fill = count_up(b, body, i, "4");
             element_op(b, fill.root(), TaskletCode::fp_mul, {row, {e("0"), s(i)}},
                        {{"x", {s(i)}}, {"y", {s(i)}}});
             element_op(b, fill.root(), TaskletCode::fp_add, {column, {s(i), e("0")}},
                        {{"x", {s(i)}}, {"y", {e(i + " + 1")}}});
             element_op(b, body, TaskletCode::assign, {one, {e("0"), e("0")}}, {{"y", {e("7")}}});
             // The remainder keeps the buffer index below 4 although j reaches 4 at n = 5, where
             // it reads row[0][0] and column[3][0] again. The column is read backwards, so
             // dropping the wrong subset entry of it changes res.
             auto& drain = count_up(b, body, j, "n");
             element_op(b, drain.root(), TaskletCode::fp_fma, {"res", {s(j)}},
                        {{row, {e("0"), e("imod(" + j + ", 4)")}},
                         {column, {e("3 - imod(" + j + ", 4)"), e("0")}},
                         {one, {e("0"), e("0")}}});
         }},
        {"element-wise maps chained through heap buffers, one allocation before each stage",
         [](B& b, scf::Sequence& body, const std::string& p) {
             // The second allocation stands between the first two maps, so they are neighbours
             // only if it can be moved out of the way. The first buffer has two readers, the
             // second and the third map, and both have to get x[a] * y[a], whether from memory or
             // from a register.
             const std::string first = p + "t1", second = p + "t2", a = p + "a", c = p + "c", d = p + "d";
             b.add_container(first, kRealPointer);
             b.add_container(second, kRealPointer);
             stdlib::add_malloc_block(b, body, first, e("64"), kRealPointer, DebugInfo());
             add_computation(b, map_up(b, body, a, "0", "n").root(), TaskletCode::fp_mul, first, a,
                             {{"x", a}, {"y", a}});
             stdlib::add_malloc_block(b, body, second, e("64"), kRealPointer, DebugInfo());
             add_computation(b, map_up(b, body, c, "0", "n").root(), TaskletCode::fp_add, second, c,
                             {{first, c}, {"y", c}});
             add_computation(b, map_up(b, body, d, "0", "n").root(), TaskletCode::fp_sub, "res", d,
                             {{second, d}, {first, d}});
             stdlib::add_free_block(b, body, first, kRealPointer, DebugInfo());
             stdlib::add_free_block(b, body, second, kRealPointer, DebugInfo());
         }},
        {"a reduction over what a map computed into a heap buffer",
         [](B& b, scf::Sequence& body, const std::string& p) {
             // The sum starts at 0.5 and not at the neutral 0, so a fusion that set it up anew
             // would show. The allocation between the literal and the map writes the pointer, not
             // the sum. At n = 0 res[0] is 0.5.
             const std::string buffer = p + "t", a = p + "a", k = index_var(b, p + "k"),
                               sum = real_var(b, p + "s");
             b.add_container(buffer, kRealPointer);
             set_literal(b, body, sum, "0.5");
             stdlib::add_malloc_block(b, body, buffer, e("64"), kRealPointer, DebugInfo());
             add_computation(b, map_up(b, body, a, "0", "n").root(), TaskletCode::fp_add, buffer, a,
                             {{"x", a}, {"y", a}});
             auto& reduce =
                 b.add_reduce(body, s(k), sym::Lt(s(k), s("n")), e("0"), e(k + " + 1"),
                              {{scf::ReductionOperation_Add, sum}}, scf::ScheduleType_Sequential::create());
             add_computation(b, reduce.root(), TaskletCode::fp_add, sum, "", {{sum, ""}, {buffer, k}});
             add_computation(b, body, TaskletCode::assign, "res", "0", {{sum, ""}});
             stdlib::add_free_block(b, body, buffer, kRealPointer, DebugInfo());
         }},
        {"a consumer reading its producer's results at j and j + 1",
         [](B& b, scf::Sequence& body, const std::string& p) {
             // Iteration j needs element j + 1, which the producer has not stored by then, so the
             // two bodies cannot simply share a loop. Computing x[j] * y[j] and the product at j +
             // 1 in the consumer gives the same numbers. The producer's bound n + 1 covers the
             // last read, j + 1 = n.
             const std::string buffer = p + "t", a = p + "a", j = p + "j";
             b.add_container(buffer, kRealPointer);
             stdlib::add_malloc_block(b, body, buffer, e("64"), kRealPointer, DebugInfo());
             add_computation(b, map_up(b, body, a, "0", "n + 1").root(), TaskletCode::fp_mul, buffer, a,
                             {{"x", a}, {"y", a}});
             add_computation(b, map_up(b, body, j, "0", "n").root(), TaskletCode::fp_sub, "res", j,
                             {{buffer, j}, {buffer, j + " + 1"}});
             stdlib::add_free_block(b, body, buffer, kRealPointer, DebugInfo());
         }},
        {"nested maps over the same two-level domain",
         [](B& b, scf::Sequence& body, const std::string& p) {
             // The index 4 * a + c runs over 0 to 7 and so covers the buffer exactly. The nests
             // can be fused at both levels if a is matched with d and c with f; a match of the
             // outer level alone leaves two inner loops.
             const std::string buffer = p + "t", a = p + "a", c = p + "c", d = p + "d", f = p + "f";
             b.add_container(buffer, kRealPointer);
             stdlib::add_malloc_block(b, body, buffer, e("64"), kRealPointer, DebugInfo());
             auto& producer = map_up(b, map_up(b, body, a, "0", "2").root(), c, "0", "4");
             add_computation(b, producer.root(), TaskletCode::fp_add, buffer, "4*" + a + " + " + c,
                             {{"x", "4*" + a + " + " + c}, {"y", c}});
             auto& consumer = map_up(b, map_up(b, body, d, "0", "2").root(), f, "0", "4");
             add_computation(b, consumer.root(), TaskletCode::fp_mul, "res", "4*" + d + " + " + f,
                             {{buffer, "4*" + d + " + " + f}, {"y", f + " + 1"}});
             stdlib::add_free_block(b, body, buffer, kRealPointer, DebugInfo());
         }},
        {"two independent counted loops, the first one's variable read after both",
         [](B& b, scf::Sequence& body, const std::string& p) {
             // The loops share no data that is written, so they can be joined. The return value is
             // n + 100, which requires that i, and not just a common variable, holds n afterwards.
             const std::string i = p + "i", j = p + "j", r = index_var(b, p + "r");
             add_computation(b, count_up(b, body, i, "n").root(), TaskletCode::fp_add, "res", i,
                             {{"y", i}, {"y", i}});
             add_computation(b, count_up(b, body, j, "n").root(), TaskletCode::fp_mul, "x", j,
                             {{"x", j}, {"x", j}});
             b.add_assignments(body, {{s(r), e(i + " + 100")}});
             b.add_return(body, r);
         }},
        {"a scalar the first map writes in every iteration and the second reads",
         [](B& b, scf::Sequence& body, const std::string& p) {
             // The second map has to multiply by the scalar's last value, x[n - 1], throughout. If
             // the maps were fused, iteration j would see x[j] instead. At n = 1 the two agree, so
             // the larger n expose it.
             const std::string a = p + "a", j = p + "j", last = real_var(b, p + "s");
             set_literal(b, body, last, "1.5");
             add_computation(b, map_up(b, body, a, "0", "n").root(), TaskletCode::assign, last, "",
                             {{"x", a}});
             add_computation(b, map_up(b, body, j, "0", "n").root(), TaskletCode::fp_mul, "res", j,
                             {{last, ""}, {"y", j}});
         }},
    };
}

// The function of the whole table, named after the variant so that each library has its own.
std::unique_ptr<StructuredKREL> build_corpus(const std::string& name) {
    // The arguments are added in the order of Entry's parameters and with matching types; the two
    // have to change together, as the loaded symbol is cast to Entry without a check by the
    // language. The name is also the one under which the compiled function is looked up.
    StructuredKRELBuilder builder(name, FunctionType_CPU, kIndex);
    builder.add_container("which", kIndex, true);
    builder.add_container("n", kIndex, true);
    for (const char* array : {"x", "y", "res"}) {
        builder.add_container(array, kRealPointer, true);
    }
    StructuredKREL& function = builder.subject();
    // Gives the library node its body for code generation. The statement refers to the node's
    // connectors, so _in and _out here have to match the names in the table.
    codegen::testing::dataflow::register_statements(codegen::library_node_key(kTwice, ""),
                                                    "_out = 2.0 * _in;");
    const std::vector<Program> programs = program_table();
    auto& selector = builder.add_if_else(function.root());
    // Conditions of the form which = k exclude one another, so a run executes a single program.
    // The prefix of program 3 is "p3_": its containers are separate from those of other programs,
    // and the underscore keeps "p1_" and "p10_" apart.
    for (std::size_t k = 0; k < programs.size(); ++k) {
        auto& branch = builder.add_case(selector, sym::Eq(s("which"), sym::integer(static_cast<long>(k))));
        programs[k].build(builder, branch, "p" + std::to_string(k) + "_");
    }
    // Reached by programs that do not return on their own, which is why their returned value is
    // -1. A program whose return were lost would end up here too and differ from the expected
    // number.
    builder.add_constant_return(function.root(), "-1", kIndex);
    function.validate();
    return builder.move();
}

// A pass run on its own until it reports nothing more.
template <class P>
std::function<bool(StructuredKRELBuilder&, analysis::AnalysisManager&)> settle(const std::string& name) {
    // The pipeline is made inside the lambda, so each call starts with a new pass object and
    // nothing carries over from the first run to the second. The answer says whether the function
    // was changed; the name is captured by value because the caller's string is a temporary.
    return [name](StructuredKRELBuilder& builder, analysis::AnalysisManager& manager) {
        passes::Pipeline alone(name);
        alone.add_pass<P>();
        return alone.run(builder, manager);
    };
}

template <class P>
std::function<bool(StructuredKRELBuilder&, analysis::AnalysisManager&)> settle(const std::string& name,
                                                                               bool flag) {
    // For passes whose constructor takes a switch. It lets one pass appear as two variants, such
    // as DeadCFGElimination in dead_cfg and dead_cfg_loops.
    return [name, flag](StructuredKRELBuilder& builder, analysis::AnalysisManager& manager) {
        passes::Pipeline alone(name);
        alone.add_pass<P>(flag);
        return alone.run(builder, manager);
    };
}

// Takes a plain function pointer. A factory that needs an argument is wrapped in a lambda without
// captures, which converts to one, as the two dataflow variants do. The pipeline is made anew on
// each call.
std::function<bool(StructuredKRELBuilder&, analysis::AnalysisManager&)> pipeline(passes::Pipeline (*make)()) {
    return [make](StructuredKRELBuilder& builder, analysis::AnalysisManager& manager) {
        return make().run(builder, manager);
    };
}

// The fusion-by-access worker over every pair of neighbouring loops, in place or through
// registers.
std::function<bool(StructuredKRELBuilder&, analysis::AnalysisManager&)> fusion_by_access(bool in_place) {
    // The flag is fixed per variant, so both ways of handing the value from producer to consumer
    // are compiled and compared on their own.
    return [in_place](StructuredKRELBuilder& builder, analysis::AnalysisManager& manager) {
        return FusionTestHandler(builder, manager).fuse_neighbours(in_place);
    };
}

// One run of loop fusion in the given configuration, with statistics on: its two counters agree with its
// answer, and the first run of each variant fuses both ways (the second, on the fused function, neither).
std::function<bool(StructuredKRELBuilder&, analysis::AnalysisManager&)>
loop_fusion(passes::loop_fusion::LoopFusionConfig config) {
    // The counter is shared because std::function copies its closure, and because a captured int
    // could not be incremented in a lambda that is not mutable. Each call of loop_fusion makes its
    // own, so the variants count their runs separately.
    auto runs = std::make_shared<int>(0);
    return [config, runs](StructuredKRELBuilder& builder, analysis::AnalysisManager& manager) {
        // Has to be alive while the pass runs, as the counters read below are those of that run.
        const StatisticsOn statistics;
        const bool changed = passes::loop_fusion::LoopFusionPass(config).run(builder, manager, false);
        const long by_domain = last_scope_metric("LoopFusionPass", "fused-by-domain");
        const long by_access = last_scope_metric("LoopFusionPass", "fused-by-access");
        EXPECT_EQ(changed, by_domain + by_access > 0);
        if ((*runs)++ == 0) {
            // Lower bounds, so that further programs in the table do not break them. They guard
            // against a configuration in which one way of fusing silently stops working while the
            // other still reports a change.
            EXPECT_GE(by_domain, 3) << "fused by domain";
            EXPECT_GE(by_access, 2) << "fused by access";
        } else {
            // The second run gets the function already fused. A count above zero would mean that
            // the first run had left work behind or that the pass undoes and repeats its own
            // result.
            EXPECT_EQ(by_domain + by_access, 0);
        }
        return changed;
    };
}

// Because of its double use the name has to be a valid C identifier, unique in the list and
// different from "untouched". The transform is called twice on one function and answers whether it
// changed it.
struct Variant {
    // Also the name of the generated function and of its library.
    const char* name;
    std::function<bool(StructuredKRELBuilder&, analysis::AnalysisManager&)> transform;
};

// A new entry needs at least one program in the table that it rewrites, because the test demands a
// change in the first run and none in the second. A pass that undoes its own work from one run to
// the next cannot be listed as it is.
std::vector<Variant> variants() {
    return {
        {"dead_cfg", settle<passes::DeadCFGElimination>("dead_cfg")},
        {"dead_cfg_loops", settle<passes::DeadCFGElimination>("dead_cfg_loops", true)},
        {"sequence_fusion", settle<passes::SequenceFusion>("sequence_fusion")},
        {"block_fusion", settle<passes::VisitorPass<passes::BlockFusion>>("block_fusion")},
        {"block_fusion_no_libnodes", settle<passes::NoLibnodesBlockFusionPass>("block_fusion_no_libnodes")},
        {"tasklet_fusion", settle<passes::VisitorPass<passes::TaskletFusion>>("tasklet_fusion")},
        {"condition_elimination",
         settle<passes::VisitorPass<passes::ConditionElimination>>("condition_elimination")},
        {"dead_reference_elimination",
         settle<passes::DeadReferenceElimination>("dead_reference_elimination")},
        {"dataflow_simplification",
         pipeline([] { return passes::Pipeline::dataflow_simplification(false); })},
        {"dataflow_simplification_no_libnodes",
         pipeline([] { return passes::Pipeline::dataflow_simplification(true); })},
        {"dead_code_elimination", pipeline(&passes::Pipeline::dead_code_elimination)},
        {"controlflow_simplification", pipeline(&passes::Pipeline::controlflow_simplification)},
        {"symbol_promotion", settle<passes::SymbolPromotion>("symbol_promotion")},
        {"type_minimization", settle<passes::VisitorPass<passes::TypeMinimization>>("type_minimization")},
        {"common_assignment_elimination",
         settle<passes::CommonAssignmentElimination>("common_assignment_elimination")},
        {"while_to_for_conversion", settle<passes::WhileToForConversion>("while_to_for_conversion")},
        {"symbol_evolution", settle<passes::SymbolEvolution>("symbol_evolution")},
        {"iterator_to_indvar", settle<passes::VisitorPass<passes::IteratorToIndvar>>("iterator_to_indvar")},
        {"symbol_propagation", settle<passes::SymbolPropagation>("symbol_propagation")},
        {"dead_data_elimination", settle<passes::DeadDataElimination>("dead_data_elimination")},
        {"owned_buffer_elimination", settle<passes::DeadDataElimination>("owned_buffer_elimination", false)},
        {"symbolic_simplification", pipeline(&passes::Pipeline::symbolic_simplification)},
        {"expression_combine", pipeline(&passes::Pipeline::expression_combine)},
        {"fusion_by_access_in_place", fusion_by_access(true)},
        {"fusion_by_access_registers", fusion_by_access(false)},
        {"loop_fusion_program_api", loop_fusion({false, true, true})},
        {"loop_fusion_normalization", loop_fusion({true, true, true})},
        {"constant_propagation", settle<passes::ConstantPropagation>("constant_propagation")},
        {"reference_propagation", settle<passes::ReferencePropagation>("reference_propagation")},
        {"byte_reference_elimination",
         settle<passes::ByteReferenceElimination>("byte_reference_elimination")},
        {"trivial_reference_conversion",
         settle<passes::VisitorPass<passes::TrivialReferenceConversion>>("trivial_reference_conversion")},
        {"memlet_combine", pipeline(&passes::Pipeline::memlet_combine)},
        {"constant_elimination", pipeline(&passes::Pipeline::constant_elimination)},
        {"unique_loop_indvars", settle<passes::UniqueLoopIndvars>("unique_loop_indvars")},
        {"memlet_simplification",
         settle<passes::VisitorPass<passes::MemletSimplification>>("memlet_simplification")},
        {"trivial_array_elimination", settle<passes::TrivialArrayElimination>("trivial_array_elimination")},
        {"block_hoisting", settle<passes::VisitorPass<passes::BlockHoisting>>("block_hoisting")},
        {"redundant_load_elimination",
         settle<passes::RedundantLoadEliminationPass>("redundant_load_elimination")},
    };
}

// What one program did on one input: the return value and both arrays it may write.
struct Outcome {
    // The comparison is by exact equality of the doubles, so a rewrite may not reassociate the
    // arithmetic, even where the results differ just in the last bit. A NaN would be unequal to
    // itself; the inputs are finite and the programs do not divide doubles, so none arises.
    std::int64_t returned;
    std::vector<double> x, res;
    bool operator==(const Outcome&) const = default;
};

// GoogleTest finds this by argument-dependent lookup when a comparison fails. The stream keeps its
// default of six significant digits, so two outcomes that differ further down can look alike in
// the message.
void PrintTo(const Outcome& outcome, std::ostream* out) {
    *out << "returned " << outcome.returned << ", x {";
    for (double v : outcome.x)
        *out << ' ' << v;
    *out << " }, res {";
    for (double v : outcome.res)
        *out << ' ' << v;
    *out << " }";
}

// Holds the initial contents. run works on copies, so one input serves the untouched function and
// the variants alike.
struct Input {
    long n;
    std::vector<double> x, y;
};

std::vector<Input> random_inputs() {
    // The fixed seed makes the arrays repeatable, so a failure can be reproduced. The exact values
    // may differ between standard libraries, which does no harm, as the expected results are
    // computed in the same process.
    std::mt19937 generator(20261217);
    std::uniform_real_distribution<double> value(-4.0, 4.0);
    std::vector<Input> inputs;
    // The values sit on the edges of the programs: 0 runs no iteration, 1 a single one, 2 and 3
    // are where the tests n < 2 and n < 3 change sides, 5 is the largest that fits. At n = 6 the
    // store to res[i + 3] would reach element 8 and leave the array.
    for (const long n : {0L, 1L, 2L, 3L, 5L}) {
        Input input{n, std::vector<double>(kSize), std::vector<double>(kSize)};
        for (int k = 0; k < kSize; ++k) {
            input.x[k] = value(generator);
            input.y[k] = value(generator);
        }
        inputs.push_back(std::move(input));
    }
    return inputs;
}

Outcome run(Entry* entry, std::size_t which, const Input& input) {
    // Filling res with -0.5 gives elements that a program does not write a known value, so a lost
    // or extra write is seen. It also serves as input for programs that read res first, such as
    // the while loop that starts from res[0].
    Outcome outcome{0, input.x, std::vector<double>(kSize, -0.5)};
    // A private copy, so that a stray write into y cannot leak into the next run. It is not part
    // of the outcome; the programs read y and do not write it.
    std::vector<double> y = input.y;
    outcome.returned =
        entry(static_cast<std::int64_t>(which), input.n, outcome.x.data(), y.data(), outcome.res.data());
    return outcome;
}

TEST(CompiledDifferential, EveryPassAndPipelineKeepsWhatTheProgramsCompute) {
    KREL_REQUIRE_BACKEND_COMPILER();
    const std::size_t program_count = program_table().size();
    const std::vector<Input> inputs = random_inputs();
    // Declared before the libraries so that it is destroyed after them: the folder has to exist as
    // long as code loaded from it is in use.
    vexo::compile::testing::TempDir dir;

    // Each library in a folder of its own.
    const auto folder = [&](const char* name) {
        // Takes the variant's name, so two variants with one name would build into the same folder
        // and overwrite each other.
        const auto path = dir.path() / name;
        std::filesystem::create_directories(path);
        return path;
    };
    // The reference passes through the same builder, code generator and compiler options as the
    // variants and differs from them in one point: no transform is applied. A difference in the
    // numbers then comes from the rewrite.
    auto original = build_corpus("untouched");
    LoadedLibrary reference(codegen::testing::build_library(
        *original, folder("untouched"), nullptr, nullptr, codegen::testing::this_builds_sanitizer_options()));
    auto* expected_entry = reference.entry<Entry>("untouched");
    ASSERT_NE(expected_entry, nullptr);
    // Indexed by program, then by input, in the orders of program_table and random_inputs. The
    // variants below use the same two positions to find the outcome they have to match.
    std::vector<std::vector<Outcome>> expected(program_count);
    for (std::size_t k = 0; k < program_count; ++k) {
        for (const Input& input : inputs) {
            expected[k].push_back(run(expected_entry, k, input));
        }
    }

    for (const Variant& variant : variants()) {
        SCOPED_TRACE(variant.name);
        // Passes rewrite the function in place, so each variant starts from a new one. The builder
        // and the manager refer to it without owning it, and it has to outlive both.
        auto function = build_corpus(variant.name);
        StructuredKRELBuilder builder(*function);
        analysis::AnalysisManager manager(*function);
        // Every pass finds something to rewrite in the table, so no variant compiles the
        // untouched code.
        ASSERT_TRUE(variant.transform(builder, manager));
        // A failed ASSERT leaves the whole test, so the variants after it are not run; the EXPECT
        // below lets the work go on. A function that does not validate is not worth compiling,
        // hence the stronger form here.
        ASSERT_NO_THROW(function->validate());
        // Runs on the same manager as the first call, with whatever analyses that call left valid.
        // The code compiled below is the function after both runs, so a wrong change made by the
        // second would be compared as well.
        EXPECT_FALSE(variant.transform(builder, manager)) << "a second run still changed the function";

        // Lives for one round of the loop, and the entry pointer taken from it may not be used
        // beyond that.
        LoadedLibrary library(
            codegen::testing::build_library(*function, folder(variant.name), nullptr, nullptr,
                                            codegen::testing::this_builds_sanitizer_options()));
        auto* entry = library.entry<Entry>(variant.name);
        ASSERT_NE(entry, nullptr);
        // Needed for the names in the messages. The order matches that of the compiled function,
        // because both come from program_table.
        const std::vector<Program> programs = program_table();
        for (std::size_t k = 0; k < program_count; ++k) {
            for (std::size_t v = 0; v < inputs.size(); ++v) {
                // Not fatal, so one variant reports all the programs and inputs on which it goes
                // wrong. The trace set above adds the variant's name to the message.
                EXPECT_EQ(run(entry, k, inputs[v]), expected[k][v])
                    << programs[k].name << " at n = " << inputs[v].n;
            }
        }
    }
}

}  // namespace
}  // namespace krel::testing::compiled_differential
