// The GPU pipelines a front end runs, differentially: every program of the table runs as built on the host
// and after each pipeline on the kernel emulation, for "cuda" and "rocm", at sizes below, at and past a
// block (1, 31, 33, 257), every array compared. The first pipeline is the sync-condition pass, expand,
// simplify, normalize and schedule; the second adds promote_device_residency and runs the programs
// whose arrays then live on the device, called with buffers of the target's runtime. One library per target
// and pipeline holds every case (tests/support/krel/testing/gpu_differential.h).
//
// The table: kernels over shared arrays, in-place updates, a reduction, offsets, strides, nests, kernels in
// a time loop (a Jacobi sweep of two, a 2-D and a 1-D one, a front end's own kernel map in a host loop), a
// 2-D nest whose launch comes in pieces along y, branches on the index, tensor nodes whose nests normalize
// reorders (a sum, a standard deviation and a maximum down the first axis of a 3-D tensor, a softmax over
// the first axis, an einsum matrix product), concatenations (also of views of their own result); and programs
// with transfers written out, as a front end's offloading adders make them: a copy in and a copy back into
// another array, a size assigned between two copies, a kernel with a barrier and an index computed from the
// map's.
#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../codegen/dispatch_fixture.h"
#include "../codegen/generated_code.h"
#include "../compile/compile_fixture.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/types/tensor.h"
#include "krel/library_nodes/core/barrier_local_node.h"
#include "krel/library_nodes/tensor/binary_ops.h"
#include "krel/library_nodes/tensor/concat_node.h"
#include "krel/library_nodes/tensor/einsum_node.h"
#include "krel/library_nodes/tensor/matmul_node.h"
#include "krel/library_nodes/tensor/mean_std.h"
#include "krel/library_nodes/tensor/pooling_node.h"
#include "krel/library_nodes/tensor/softmax_node.h"
#include "krel/library_nodes/tensor/sum_max_min.h"
#include "krel/library_nodes/tensor/upsample_node.h"
#include "krel/python/module_startup.h"
#include "krel/targets/gpu/passes/sync_condition_propagation.h"
#include "krel/testing/gpu_differential.h"
#include "krel/testing/map_nest_shapes.h"

namespace krel::python::gpu_pipeline_differential {
namespace {

namespace scf = structured_control_flow;
namespace sym = symbolic;
using data_flow::TaskletCode;
using krel::testing::gpu_differential::D;
using krel::testing::gpu_differential::DifferentialFunction;
using krel::testing::gpu_differential::DifferentialProgram;
using krel::testing::gpu_differential::kIndex;
using krel::testing::gpu_differential::kReal;
using krel::testing::gpu_differential::kReals;
using krel::testing::gpu_differential::L;
using krel::testing::gpu_differential::Pipeline;
using krel::testing::gpu_differential::shape_of;
using krel::testing::gpu_differential::Target;
using krel::testing::gpu_differential::tensor_node;
using F = DifferentialFunction;

// Sizes of the tensor programs: empty, one, and off every warp, block and tile.
const std::vector<std::int64_t> kTensorSizes = {0, 1, 37};

// The bytes of a whole argument array for the size n.
const char* const kWhole = "8*(4*n + 8)";

// Y[y0 : y0 + extent] = concatenate([X[x0 : x0 + extent] for each input]) over 1-D views of doubles.
struct View {
    // Name of an array of the function. Two views may name the same one, which is how the table
    // builds a concatenation that reads its own result.
    std::string container;
    // First element of the view and, below, its length, both in elements and written as
    // expressions of the function's symbols, such as "n - 1".
    std::string offset;
    std::string extent;
};

// The start of the view travels in the tensor's offset and its stride is one, so {"A", "1", "n -
// 1"} covers A[1] to A[n - 1]. The same tensor gives the layout stored in the node and the type on
// the edge, which keeps the two in agreement.
types::Tensor tensor_of(const View& view) {
    return types::Tensor(kReal, {sym::parse(view.extent)}, {sym::one()}, sym::parse(view.offset));
}

// The inputs land one after another in the result in the order listed, so the caller gives the
// result the summed extent: two inputs of n need a result of 2*n, as in A[0:2n] = [A[0:n],
// A[0:n]]. Result and inputs may overlap, and what is expected then is the value of the inputs
// before the node wrote anything.
void concatenate(F& f, scf::Sequence& parent, const std::vector<View>& inputs, const View& result) {
    scf::Block& block = f.builder.add_block(parent);
    std::vector<std::string> connectors;
    std::vector<math::tensor::TensorLayout> layouts;
    // Connector names and layouts are filled in step, so position k stands for the same input in
    // both lists. The wiring loop further down relies on it when it pairs connectors[k] with
    // inputs[k].
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        connectors.push_back("X" + std::to_string(k));
        layouts.push_back(tensor_of(inputs[k]).layout());
    }
    auto& node = f.builder.add_library_node<math::tensor::ConcatNode>(
        block, DebugInfo(), "Y", tensor_of(result).layout(), connectors, layouts, 0,
        data_flow::ImplementationType_NONE);
    // One access node per container, as the front end's adder makes them.
    std::map<std::string, data_flow::AccessNode*> accesses;
    // Looking a container up in the map inserts a null pointer the first time. The reference to
    // that slot lets the lambda store the new node there, so a second request for the same
    // container gets the same node. With A listed twice and also as the result, a single access
    // node carries three edges.
    const auto access = [&](const std::string& container) -> data_flow::AccessNode& {
        data_flow::AccessNode*& made = accesses[container];
        if (made == nullptr) {
            made = &f.builder.add_access(block, container);
        }
        return *made;
    };
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        f.builder.add_computational_memlet(block, access(inputs[k].container), node, connectors[k], {},
                                           tensor_of(inputs[k]));
    }
    // The result is wired with its access node first, like the inputs, so for a concatenation into
    // a view of an input both edges hang on the same node.
    f.builder.add_computational_memlet(block, access(result.container), node, "Y", {}, tensor_of(result));
}

// C[n x 2] += einsum('ij,jk->ik', A[n x 2], B[2 x 2]) on the flat arrays.
void matrix_product_einsum(F& f, scf::Sequence& parent) {
    // The three index symbols serve twice: as the dimensions of the einsum and inside the
    // flattened subscripts. The names come from f.index, so the strings it returns must be used in
    // both places.
    const sym::Symbol i = sym::symbol(f.index("i")), j = sym::symbol(f.index("j")),
                      k = sym::symbol(f.index("k"));
    const sym::Expression two = sym::integer(2);
    scf::Block& block = f.builder.add_block(parent);
    // The dimensions are i in [0, n) and j, k in [0, 2). The subscripts flatten rows of two: C at
    // 2*i + k, A at 2*i + j, B at 2*j + k. For i = 3, j = 1, k = 0 the node adds A[7] * B[2] to
    // C[6]. As j is missing from the subscript of C, it is the index summed over.
    auto& node = f.builder.add_library_node<math::tensor::EinsumNode>(
        block, DebugInfo(), std::vector<std::string>{"a", "b"},
        std::vector<math::tensor::EinsumDimension>{
            {i, sym::zero(), sym::symbol("n")}, {j, sym::zero(), two}, {k, sym::zero(), two}},
        std::vector<sym::Expression>{sym::add(sym::mul(two, i), k)},
        std::vector<std::vector<sym::Expression>>{{sym::add(sym::mul(two, i), j)},
                                                  {sym::add(sym::mul(two, j), k)}},
        false);
    f.builder.add_memlet(block, f.builder.add_access(block, "A"), "void", node, "a", {}, kReals);
    f.builder.add_memlet(block, f.builder.add_access(block, "B"), "void", node, "b", {}, kReals);
    // C is attached twice through separate access nodes, here as a value read and below as the
    // value written. The product is added to what C held, so the initial contents of C are part of
    // the result and have to reach the device.
    f.builder.add_memlet(block, f.builder.add_access(block, "C"), "void", node,
                         math::tensor::EinsumNode::accumulator, {}, kReals);
    f.builder.add_memlet(block, node, math::tensor::EinsumNode::accumulator, f.builder.add_access(block, "C"),
                         "void", {}, kReals);
}

// A device buffer of the target's storage, for kernels written as offload maps.
std::string device_buffer(F& f, const std::string& name) {
    // Returns the name of the new local, and the callers index and transfer through that string,
    // not through the literal they passed. The storage type follows the target because a kernel
    // map written by hand gets no buffers from the scheduler.
    return f.local(name, types::Pointer(types::StorageType(f.target().is_rocm ? "AMD_Generic" : "NV_Generic"),
                                        0, "", kReal));
}

// i < n: [j = 2*i; barrier; B[j] = A[j]] on device copies of A and B, in an offload map of one block of
// 32 threads; as built on the host, the same loop without the barrier.
void barrier_kernel(F& f, scf::Sequence& s, bool with_barrier) {
    // Both forms of the program go through the same device buffers and transfers, so the kernel
    // schedule and the barrier are all that sets them apart.
    const std::string dA = device_buffer(f, "dA");
    const std::string dB = device_buffer(f, "dB");
    f.transfer(s, D::H2D, L::ALLOC, "A", dA, kWhole);
    // B is copied in although the kernel only writes it. The map stores the even elements below
    // 2*n, and the copy back moves the whole array: for n = 3, elements 0, 2 and 4 out of 4*3 + 8
    // = 20. Without the copy in, the other 17 would come back with whatever the fresh buffer held.
    f.transfer(s, D::H2D, L::ALLOC, "B", dB, kWhole);
    const std::string i = f.index("i");
    const std::string j = f.index("j");
    scf::Sequence& body =
        with_barrier ? f.map(s, "i", "0", "n", f.offload_schedule("X_BLOCK", 32)) : f.map(s, "i", "0", "n");
    // j is set ahead of the barrier and read after it, and that order is the point of the case:
    // the value belongs to one thread and has to survive the wait. Moving the assignment behind
    // the barrier would leave nothing to check.
    f.builder.add_assignments(body, {{sym::symbol(j), sym::parse("2*" + i)}});
    if (with_barrier) {
        scf::Block& block = f.builder.add_block(body);
        f.builder.add_library_node<data_flow::BarrierLocalNode>(block, DebugInfo());
    }
    // Different i give different even targets, so no two threads write the same element. The
    // subscript reaches 2*n - 2, inside the 4*n + 8 elements of both buffers.
    f.statement(body, TaskletCode::assign, dB, j, {{dA, j}});
    f.transfer(s, D::D2H, L::FREE, "B", dB, kWhole);
    // dA was only read, so its buffer is released with no copy back and no host array named.
    f.transfer(s, D::NONE, L::FREE, "", dA, kWhole);
}

// for t < 3: map i < n: A[i] = A[i] + B[i], the map a kernel of the target's own schedule that the front
// end wrote on device copies of A and B; as built on the host, a sequential map on A and B.
void kernel_in_a_host_loop(F& f, scf::Sequence& s, bool as_kernel) {
    const std::string i = f.index("i");
    // The reference for the host works on A and B directly, with no transfers. It computes the
    // same values as the kernel form: three steps that each add B, so A ends as A + B + B + B.
    if (!as_kernel) {
        f.statement(f.map(f.loop(s, "t", "0", "3"), "i", "0", "n"), TaskletCode::fp_add, "A", i,
                    {{"A", i}, {"B", i}});
        return;
    }
    const std::string dA = device_buffer(f, "dA");
    const std::string dB = device_buffer(f, "dB");
    // A goes in whole and comes back whole. The kernel changes the first n elements only, so the
    // tail has to be on the device for the copy back to return it unchanged.
    f.transfer(s, D::H2D, L::ALLOC, "A", dA, kWhole);
    f.transfer(s, D::H2D, L::ALLOC, "B", dB, kWhole);
    scf::ScheduleType kernel(f.target().is_rocm ? "ROCM" : "CUDA", scf::ScheduleTypeCategory_Offloader);
    kernel.set_property("dimension", "0");
    // Blocks of 32 iterations. At n = 33 a second block holds a single iteration, and at n = 1 or
    // 31 the only block is partly filled, so the kernel has to stop at n and not at the end of the
    // block.
    kernel.set_property("block_size", "32");
    // The host loop launches the kernel three times on the same buffers, and the transfers stand
    // outside the loop, so each launch continues from the sums the previous one left in dA.
    // Transfers inside the loop that reloaded A from the host without a copy back would lose those
    // sums.
    f.statement(f.map(f.loop(s, "t", "0", "3"), "i", "0", "n", kernel), TaskletCode::fp_add, dA, i,
                {{dA, i}, {dB, i}});
    f.transfer(s, D::D2H, L::FREE, "A", dA, kWhole);
    f.transfer(s, D::NONE, L::FREE, "", dB, kWhole);
}

// Each entry holds a name and a builder, then optionally a second builder for the host's reference
// where the first is written for a device, and the sizes to run where they differ from the usual
// ones. The name is also the key into expected_kernels(), so it has to be unique, and an entry
// that is added or renamed needs its row there.
std::vector<DifferentialProgram> kernel_programs() {
    return {
        {"triad",
         [](F& f, scf::Sequence& s) {
             const std::string i = f.index("i");
             // C[i] = A[i] * A[i] + B[i]. A feeds two operands of one statement, so a single array
             // arrives at the kernel through two reads.
             f.statement(f.map(s, "i", "0", "n"), TaskletCode::fp_fma, "C", i,
                         {{"A", i}, {"A", i}, {"B", i}});
         },
         nullptr, true},
        {"two kernels sharing an array",
         [](F& f, scf::Sequence& s) {
             const std::string i = f.index("i");
             const std::string k = f.index("k");
             f.statement(f.map(s, "i", "0", "n"), TaskletCode::fp_add, "B", i, {{"A", i}, {"A", i}});
             // Reads the B that the first map has just written, so C becomes 2 * A[k] * A[k].
             // expected_kernels() holds this pair to two kernels when it is scheduled alone and to
             // one after the front end's passes. Both B and C must still come back.
             f.statement(f.map(s, "k", "0", "n"), TaskletCode::fp_mul, "C", k, {{"B", k}, {"A", k}});
         },
         nullptr, true},
        {"an update in place",
         [](F& f, scf::Sequence& s) {
             const std::string i = f.index("i");
             // A[i] = A[i] * A[i] + A[i], for example 3 becomes 12. Each iteration reads and
             // writes its own element alone, so the order of the threads does not matter.
             f.statement(f.map(s, "i", "0", "n"), TaskletCode::fp_fma, "A", i,
                         {{"A", i}, {"A", i}, {"A", i}});
         },
         nullptr, true},
        {"two updates in place of one array",
         [](F& f, scf::Sequence& s) {
             const std::string i = f.index("i");
             const std::string k = f.index("k");
             f.statement(f.map(s, "i", "0", "n"), TaskletCode::fp_add, "A", i, {{"A", i}, {"B", i}});
             // The product must see the finished sum: with A = 1 and B = 2 the result is (1 + 2) *
             // 2 = 6, while the opposite order would give 1 * 2 + 2 = 4.
             f.statement(f.map(s, "k", "0", "n"), TaskletCode::fp_mul, "A", k, {{"A", k}, {"B", k}});
         },
         nullptr, true},
        {"row sums",
         [](F& f, scf::Sequence& s) {
             const std::string p = f.index("p");
             const std::string q = f.index("q");
             // The loop over q runs in order inside each iteration of the map and adds four
             // elements onto the value B[p] already held. Row p reads A[4*p] to A[4*p + 3], so A
             // is needed up to 4*n elements while B needs n.
             f.statement(f.loop(f.map(s, "p", "0", "n"), "q", "0", "4"), TaskletCode::fp_add, "B", p,
                         {{"B", p}, {"A", "4*" + p + " + " + q}});
         },
         nullptr, true},
        {"reads and writes at offsets",
         [](F& f, scf::Sequence& s) {
             const std::string i = f.index("i");
             // The last iteration, i = n - 2, reads A[n], one element past the size, and writes
             // B[n - 1]. B[0] is not written and must keep its value. At n = 1 the range is empty
             // and B stays as it was.
             f.statement(f.map(s, "i", "0", "n - 1"), TaskletCode::fp_add, "B", i + " + 1",
                         {{"A", i}, {"A", i + " + 2"}});
         },
         nullptr, true},
        {"one kernel writing two arrays",
         [](F& f, scf::Sequence& s) {
             const std::string i = f.index("i");
             // Two statements share one map body, so the single kernel has two results, and both C
             // and D have to be brought back.
             scf::Sequence& body = f.map(s, "i", "0", "n");
             f.statement(body, TaskletCode::fp_add, "C", i, {{"A", i}, {"B", i}});
             f.statement(body, TaskletCode::fp_sub, "D", i, {{"A", i}, {"B", i}});
         },
         nullptr, true},
        {"a map from 1",
         [](F& f, scf::Sequence& s) {
             const std::string i = f.index("i");
             // Starting at 1 keeps the read of A[i - 1] inside the array. C[0] is left alone, so a
             // copy back that covers it must return its old value, and at n = 1 nothing runs.
             f.statement(f.map(s, "i", "1", "n"), TaskletCode::fp_sub, "C", i, {{"A", i + " - 1"}, {"A", i}});
         },
         nullptr, true},
        {"a stencil and its copy back into its input",
         [](F& f, scf::Sequence& s) {
             const std::string i = f.index("i");
             const std::string k = f.index("k");
             f.statement(f.map(s, "i", "1", "n - 1"), TaskletCode::fp_add, "B", i,
                         {{"A", i + " - 1"}, {"A", i + " + 1"}});
             // The copy back may start only once the whole stencil is done. Merged into one loop,
             // iteration i would overwrite A[i] before iteration i + 1 reads it as its left
             // neighbour, which is why two kernels are expected here even after the passes. The
             // end elements of both arrays keep their values.
             f.statement(f.map(s, "k", "1", "n - 1"), TaskletCode::assign, "A", k, {{"B", k}});
         },
         nullptr, true},
        {"a nest of two maps",
         [](F& f, scf::Sequence& s) {
             const std::string i = f.index("i");
             const std::string j = f.index("j");
             // B is read at j alone, so its first four elements are needed at every size, at n = 1
             // too, where a copy sized by n would bring in just one of them.
             f.statement(f.map(f.map(s, "i", "0", "n"), "j", "0", "4"), TaskletCode::fp_add, "C",
                         "4*" + i + " + " + j, {{"A", "4*" + i + " + " + j}, {"B", j}});
         },
         nullptr, true},
        {"strided writes",
         [](F& f, scf::Sequence& s) {
             const std::string i = f.index("i");
             const std::string j = f.index("j");
             // Writes the transpose: the four elements of row i are scattered n apart. At n = 33,
             // i = 2 and j = 3 store A[11] into D[101]. Together the iterations fill the first 4*n
             // elements of D once each, though a single thread leaves gaps.
             f.statement(f.map(f.map(s, "i", "0", "n"), "j", "0", "4"), TaskletCode::assign, "D",
                         j + "*n + " + i, {{"A", "4*" + i + " + " + j}});
         },
         nullptr, true},
        {"kernels in a time loop",
         [](F& f, scf::Sequence& s) {
             const std::string i = f.index("i");
             // Each time step computes A = A * B + C from the A of the step before, so the steps
             // must stay in order and A must carry over between launches. The expected count is no
             // kernel when scheduled alone and one after the passes.
             f.statement(f.map(f.loop(s, "t", "0", "3"), "i", "0", "n"), TaskletCode::fp_fma, "A", i,
                         {{"A", i}, {"B", i}, {"C", i}});
         },
         nullptr, true},
        {"a Jacobi time loop around two kernels",
         [](F& f, scf::Sequence& s) {
             const std::string i = f.index("i");
             const std::string j = f.index("j");
             // Four steps of B = A + C followed by A = B * D. The second map needs the B of its
             // own step, and the next step needs the A it wrote, so both maps depend on each other
             // around the loop.
             scf::Sequence& time = f.loop(s, "t", "0", "4");
             f.statement(f.map(time, "i", "0", "n"), TaskletCode::fp_add, "B", i, {{"A", i}, {"C", i}});
             f.statement(f.map(time, "j", "0", "n"), TaskletCode::fp_mul, "A", j, {{"B", j}, {"D", j}});
         },
         nullptr, true},
        {"a 2-D kernel and a 1-D kernel in a time loop",
         [](F& f, scf::Sequence& s) {
             const std::string i = f.index("i");
             const std::string j = f.index("j");
             const std::string k = f.index("k");
             scf::Sequence& time = f.loop(s, "t", "0", "2");
             f.statement(f.map(f.map(time, "i", "0", "n"), "j", "0", "4"), TaskletCode::fp_add, "C",
                         "4*" + i + " + " + j, {{"C", "4*" + i + " + " + j}, {"B", i}});
             // B changes after C has used it. Over the two steps C gains B and then B + A, that is
             // 2 * B + A with the initial B. If this kernel ran ahead of the nest, C would gain 2
             // * B + 3 * A.
             f.statement(f.map(time, "k", "0", "n"), TaskletCode::fp_add, "B", k, {{"B", k}, {"A", k}});
         },
         nullptr, true},
        {"a front end's own kernel map in a host loop",
         [](F& f, scf::Sequence& s) { kernel_in_a_host_loop(f, s, true); },
         [](F& f, scf::Sequence& s) {
             kernel_in_a_host_loop(f, s, false);
         }},
        // The inner map along y, whose grid may exceed the runtime's for some n: the launch comes in pieces
        // (one at these sizes; reduce_end_to_end_test.cpp runs two).
        {"a 2-D nest whose inner extent is the size",
         [](F& f, scf::Sequence& s) {
             const std::string i = f.index("i");
             const std::string j = f.index("j");
             // Two rows of n elements: at n = 33, i = 1 and j = 2 touch element 35 of A and C.
             // Both rows read the same n elements of B.
             f.statement(f.map(f.map(s, "i", "0", "2"), "j", "0", "n"), TaskletCode::fp_add, "C",
                         i + "*n + " + j, {{"A", i + "*n + " + j}, {"B", j}});
         },
         nullptr, true},
        {"a reversal",
         [](F& f, scf::Sequence& s) {
             const std::string i = f.index("i");
             // The subscript falls as i rises, from n - 1 down to 0. The elements read are still
             // [0, n), so a range taken from the first and last iteration has to be put in order
             // before it sizes a copy.
             f.statement(f.map(s, "i", "0", "n"), TaskletCode::assign, "B", i, {{"A", "n - 1 - " + i}});
         },
         nullptr, true},
        {"the upper half of an array from its lower half",
         [](F& f, scf::Sequence& s) {
             const std::string i = f.index("i");
             // A is input and output of one kernel, with reads in [0, n) and writes in [n, 2*n).
             // The two halves do not meet, so the iterations are independent, but the device needs
             // 2*n elements, not n.
             f.statement(f.map(s, "i", "0", "n"), TaskletCode::fp_add, "A", i + " + n", {{"A", i}, {"A", i}});
         },
         nullptr, true},
        {"a branch on the index",
         [](F& f, scf::Sequence& s) {
             const std::string i = f.index("i");
             scf::Sequence& body = f.map(s, "i", "0", "n");
             scf::IfElse& branch = f.builder.add_if_else(body);
             // The two conditions are complements, so each i takes exactly one case and every B[i]
             // below n is written once. At n = 33, i = 16 is the last one copied, since 32 < 33,
             // and from i = 17 on the squares are stored.
             const sym::Expression twice = sym::parse("2*" + i);
             f.statement(f.builder.add_case(branch, sym::Lt(twice, sym::symbol("n"))), TaskletCode::assign,
                         "B", i, {{"A", i}});
             f.statement(f.builder.add_case(branch, sym::Ge(twice, sym::symbol("n"))), TaskletCode::fp_mul,
                         "B", i, {{"A", i}, {"A", i}});
         },
         nullptr, true},
        {"a boundary branch: if i < n - 1",
         [](F& f, scf::Sequence& s) {
             const std::string i = f.index("i");
             // There is no other case: the last iteration does nothing, which keeps A[n] from
             // being read and leaves C[n - 1] as it was. A kernel over the whole range must
             // therefore not treat C as fully overwritten. At n = 1 no element of C changes.
             scf::IfElse& branch = f.builder.add_if_else(f.map(s, "i", "0", "n"));
             f.statement(f.builder.add_case(branch, sym::Lt(sym::symbol(i), sym::parse("n - 1"))),
                         TaskletCode::fp_sub, "C", i, {{"A", i + " + 1"}, {"A", i}});
         },
         nullptr, true},
        {"a sum into one element",
         [](F& f, scf::Sequence& s) {
             const std::string acc = f.local("acc", kReal);
             const std::string j = f.index("j");
             // The accumulator starts from C[0] instead of zero, so the final store holds the old
             // C[0] plus A[0] to A[n - 1]. An empty subscript denotes the scalar itself.
             f.statement(s, TaskletCode::assign, acc, "", {{"C", "0"}});
             // The loop is given as index, condition, start and next value, with acc declared as a
             // sum. That declaration is what allows the additions to be regrouped.
             // expected_kernels() has no kernel for this program, neither alone nor after the
             // passes.
             scf::Reduce& reduce = f.builder.add_reduce(
                 s, sym::symbol(j), sym::Lt(sym::symbol(j), sym::symbol("n")), sym::zero(),
                 sym::add(sym::symbol(j), sym::one()), {{scf::ReductionOperation_Add, acc}},
                 scf::ScheduleType_Sequential::create());
             f.statement(reduce.root(), TaskletCode::fp_add, acc, "", {{acc, ""}, {"A", j}});
             f.statement(s, TaskletCode::assign, "C", "0", {{acc, ""}});
         }},
        {"row sums by a reduction in a map",
         [](F& f, scf::Sequence& s) {
             const std::string acc = f.local("acc", kReal);
             const std::string p = f.index("p");
             const std::string q = f.index("q");
             scf::Sequence& row = f.map(s, "p", "0", "n");
             // acc is one container for the whole function, yet every row loads it anew from B[p]
             // before summing. Run in parallel, each row needs an acc of its own, otherwise the
             // rows would add into each other.
             f.statement(row, TaskletCode::assign, acc, "", {{"B", p}});
             scf::Reduce& reduce = f.builder.add_reduce(
                 row, sym::symbol(q), sym::Lt(sym::symbol(q), sym::integer(4)), sym::zero(),
                 sym::add(sym::symbol(q), sym::one()), {{scf::ReductionOperation_Add, acc}},
                 scf::ScheduleType_Sequential::create());
             f.statement(reduce.root(), TaskletCode::fp_add, acc, "",
                         {{acc, ""}, {"A", "4*" + p + " + " + q}});
             f.statement(row, TaskletCode::assign, "B", p, {{acc, ""}});
         },
         nullptr, true},
        // Tensor nodes whose nests normalize reorders (a reduction down the first axis, a product).
        {"a sum over the first axis of a 3-D tensor",
         [](F& f, scf::Sequence& s) {
             // Adds the two slices along axis 0, so 4*n elements give 2*n, and the reduced axis is
             // absent from the result's shape. The sizes include n = 0, where both tensors are
             // empty and there is nothing to compute.
             tensor_node<math::tensor::SumNode>(f, s, "A", {"2", "2", "n"}, "B", {"2", "n"},
                                                std::vector<std::int64_t>{0}, false);
         },
         nullptr, false, kTensorSizes},
        {"a standard deviation over the first axis of a 3-D tensor",
         [](F& f, scf::Sequence& s) {
             tensor_node<math::tensor::StdNode>(f, s, "A", {"2", "2", "n"}, "B", {"2", "n"},
                                                std::vector<std::int64_t>{0}, false);
         },
         nullptr, false, kTensorSizes},
        {"a maximum over the first axis of a 3-D tensor",
         [](F& f, scf::Sequence& s) {
             tensor_node<math::tensor::MaxNode>(f, s, "A", {"2", "2", "n"}, "B", {"2", "n"},
                                                std::vector<std::int64_t>{0}, false);
         },
         nullptr, false, kTensorSizes},
        {"a softmax over the first axis",
         [](F& f, scf::Sequence& s) {
             // The result keeps the shape of the input, and the four values down each column are
             // scaled by their own sum. This is the row of expected_kernels() where the targets
             // differ: after the passes "cuda" makes one kernel and "rocm" six.
             tensor_node<math::tensor::SoftmaxNode>(f, s, "A", {"4", "n"}, "B", {"4", "n"},
                                                    std::vector<std::int64_t>{0}, false);
         },
         nullptr, false, kTensorSizes},
        {"einsum ij,jk->ik", [](F& f, scf::Sequence& s) { matrix_product_einsum(f, s); }, nullptr, false,
         kTensorSizes},
        {"a concatenation of two arrays",
         [](F& f, scf::Sequence& s) {
             concatenate(f, s, {{"A", "0", "n"}, {"B", "0", "n"}}, {"C", "0", "2*n"});
         }},
        {"a concatenation of a view of its result: A[1:n] = A[0:n-1]",
         [](F& f, scf::Sequence& s) {
             // Source and result overlap, shifted by one. With A = [1, 2, 3] the answer is [1, 1,
             // 2]; an element-by-element copy from the front would carry A[0] along and give [1,
             // 1, 1]. At n = 1 both views are empty.
             concatenate(f, s, {{"A", "0", "n - 1"}}, {"A", "1", "n - 1"});
         }},
        {"an array twice into itself: A[0:2n] = [A[0:n], A[0:n]]",
         [](F& f, scf::Sequence& s) {
             // The result starts where its input starts, so the first half is copied onto itself
             // and the second half repeats it: [1, 2] becomes [1, 2, 1, 2].
             concatenate(f, s, {{"A", "0", "n"}, {"A", "0", "n"}}, {"A", "0", "2*n"});
         }},
        {"a concatenation into another part of its input: A[n:2n] = A[0:n]",
         [](F& f, scf::Sequence& s) {
             // One array again, but the two views do not overlap, so a direct copy is enough. One
             // kernel is expected after the passes, against two for the overlapping shift above.
             concatenate(f, s, {{"A", "0", "n"}}, {"A", "n", "n"});
         }},
    };
}

// A block of one node of the arguments given, each operand (connector, container, extents) a dense tensor
// of doubles fed from an access node of its own, as the front end's tensor adders wire them.
struct Operand {
    // The connector has to be the name the node itself uses for this operand, as X and Y are for
    // the pooling node. The extents are expressions of the function's symbols, outermost first.
    std::string connector;
    std::string container;
    std::vector<std::string> extents;
};

// The arguments after the operands go to the node's constructor behind the block and the debug
// info, in the order given. Results are listed among the operands like inputs, as Y is in
// max_pooling. Unlike concatenate, an access node is made per operand and not per container.
template <class Node, class... Arguments>
void tensor_call(F& f, scf::Sequence& parent, const std::vector<Operand>& operands,
                 const Arguments&... arguments) {
    scf::Block& block = f.builder.add_block(parent);
    auto& node = f.builder.add_library_node<Node>(block, DebugInfo(), arguments...);
    for (const Operand& operand : operands) {
        f.builder.add_computational_memlet(block, f.builder.add_access(block, operand.container), node,
                                           operand.connector, {},
                                           types::Tensor(kReal, shape_of(operand.extents)));
    }
}

// B = max pooling of A (3x3 windows, stride 2, a pad of 1 on every side) over [n + 2, 1, 1, 4]: every
// window reaches into the padding, the second starts at the stride.
void max_pooling(F& f, scf::Sequence& s) {
    // The outer extent n + 2 keeps the tensor from being empty at n = 0, and 4 * (n + 2) is
    // exactly the 4*n + 8 elements an array holds, so A is used to its last element.
    const std::vector<std::string> x = {"n + 2", "1", "1", "4"};
    const auto list = [](std::initializer_list<long> values) {
        std::vector<sym::Expression> expressions;
        for (const long value : values) {
            expressions.push_back(sym::integer(value));
        }
        return expressions;
    };
    // With a pad of 1, a 3-wide window and stride 2, the height of 1 gives (1 + 2 - 3) / 2 + 1 = 1
    // and the width of 4 gives (4 + 2 - 3) / 2 + 1 = 2, rounding down. These are the last two
    // extents of Y. Along the width the windows begin at -1 and 1 and so cover columns 0 to 1 and
    // 1 to 3.
    tensor_call<math::tensor::PoolingNode>(f, s, {{"X", "A", x}, {"Y", "B", {"n + 2", "1", "1", "2"}}},
                                           math::tensor::PoolingMode::max, shape_of(x), list({3, 3}),
                                           list({2, 2}), list({1, 1, 1, 1}), list({1, 1}),
                                           types::PrimitiveType::Void, data_flow::ImplementationType_NONE);
}

// The node gets both shapes, and the same extents type the edges, so x and y must be the real
// shapes of A and B. In both calls the result has 4 * (n + 2) elements and fills B to its
// capacity.
void bilinear_upsample(F& f, scf::Sequence& s, const std::vector<std::string>& x,
                       const std::vector<std::string>& y, bool align_corners) {
    tensor_call<math::tensor::UpsampleBilinear2DNode>(f, s, {{"X", "A", x}, {"Y", "B", y}}, shape_of(x),
                                                      shape_of(y), align_corners, std::vector<double>{},
                                                      data_flow::ImplementationType_NONE);
}

// Y = A @ B over tensors of those extents (A, B and C of the function).
void matmul(F& f, scf::Sequence& s, const std::vector<std::string>& a, const std::vector<std::string>& b,
            const std::vector<std::string>& y) {
    // The result comes first in the operand list and lands in C. Shapes a and b are used twice,
    // for the node's layouts and for the edges, so the two descriptions cannot drift apart.
    tensor_call<math::tensor::MatMulNode>(f, s, {{"Y", "C", y}, {"A", "A", a}, {"B", "B", b}},
                                          types::Tensor(kReal, shape_of(a)).layout(),
                                          types::Tensor(kReal, shape_of(b)).layout(),
                                          types::PrimitiveType::Void, data_flow::ImplementationType_NONE);
}

// The nests of tensor nodes a front end hands over, the arrays filled to the end of their capacity where
// the node reads or writes whole tensors: a copy sized past what the node touches runs into the fence.
std::vector<DifferentialProgram> tensor_chain_programs() {
    return {
        {"a max pooling, 3x3 windows, stride 2, pads 1, over [n + 2, 1, 1, 4]",
         [](F& f, scf::Sequence& s) { max_pooling(f, s); }, nullptr, true, kTensorSizes},
        {"a bilinear upsample [n + 2, 1, 1, 3] to [n + 2, 1, 1, 4]",
         [](F& f, scf::Sequence& s) {
             bilinear_upsample(f, s, {"n + 2", "1", "1", "3"}, {"n + 2", "1", "1", "4"}, false);
         },
         nullptr, true, kTensorSizes},
        {"a bilinear upsample [n + 2, 1, 1, 2] to [n + 2, 1, 2, 2], corners aligned",
         [](F& f, scf::Sequence& s) {
             // The height grows from one row to two, and with aligned corners both output rows
             // fall on the single input row, while the width of two maps onto itself. It covers
             // the input extent of 1, where the distance between the corners is zero.
             bilinear_upsample(f, s, {"n + 2", "1", "1", "2"}, {"n + 2", "1", "2", "2"}, true);
         },
         nullptr, true, kTensorSizes},
        // Two extents the program computes from n: m = 1 + n % 2, k = n / 2 + 1, so m*k*4 <= 4n + 8.
        {"an element-wise sum of rank 3 over [m, k, 4], m and k symbolic",
         [](F& f, scf::Sequence& s) {
             const std::string m = f.index("m");
             const std::string k = f.index("k");
             const sym::Symbol n = sym::symbol("n");
             // The assignments must precede the node, whose extents read m and k. As both are
             // computed inside the program, a copy of the arrays can be sized only after this
             // point. At n = 37, m = 2 and k = 19, giving 152 elements of the 156 an array holds;
             // at n = 0 both are 1.
             f.builder.add_assignments(
                 s, {{sym::symbol(m), sym::add(sym::one(), sym::mod(n, sym::integer(2)))},
                     {sym::symbol(k), sym::add(sym::div(n, sym::integer(2)), sym::one())}});
             const std::vector<std::string> shape = {m, k, "4"};
             tensor_call<math::tensor::AddNode>(
                 f, s, {{"C", "C", shape}, {"A", "A", shape}, {"B", "B", shape}}, shape_of(shape),
                 types::PrimitiveType::Void, data_flow::ImplementationType_NONE);
         },
         nullptr, true, kTensorSizes},
        {"a matrix product [n, 0] @ [0, 4]: zeros",
         [](F& f, scf::Sequence& s) {
             // Each element of the result is a sum of no terms, so the first 4*n elements of C
             // must become zero although A and B contribute nothing. Skipping the node because its
             // inputs are empty would leave the old C.
             matmul(f, s, {"n", "0"}, {"0", "4"}, {"n", "4"});
         },
         nullptr, false, kTensorSizes},
        {"a batched matrix product [2, n, 0] @ [2, 0, 2]: zeros",
         [](F& f, scf::Sequence& s) {
             // The same with a leading batch extent: the inputs are empty, and the result has 2 *
             // n * 2 = 4*n elements to set to zero.
             matmul(f, s, {"2", "n", "0"}, {"2", "0", "2"}, {"2", "n", "2"});
         },
         nullptr, false, kTensorSizes},
    };
}

// Apart from the last entry these programs have no kernel. They consist of transfers whose net
// effect on the host arrays is known, so a pass that joins, moves or drops copies has to leave the
// arrays with the same contents.
std::vector<DifferentialProgram> transfer_programs() {
    return {
        {"a copy in and a copy back into another array",
         [](F& f, scf::Sequence& s) {
             const std::string dA = f.local("dA");
             f.transfer(s, D::H2D, L::ALLOC, "A", dA);
             // The buffer is filled from A and emptied into B. The pair may look like a round trip
             // that changes nothing, but dropping it would lose the copy from A to B.
             f.transfer(s, D::D2H, L::FREE, "B", dA);
         }},
        {"a copy back into another array around a scratch buffer",
         [](F& f, scf::Sequence& s) {
             const std::string dA = f.local("dA");
             const std::string scratch = f.local("scratch");
             f.transfer(s, D::H2D, L::ALLOC, "A", dA);
             // The scratch buffer is allocated and freed with no data moved, between the two
             // halves of the copy through dA. Handling it must not end the life of dA early or
             // hide that B still takes its contents from dA.
             f.transfer(s, D::NONE, L::ALLOC, "", scratch, "4*n");
             f.transfer(s, D::NONE, L::FREE, "", scratch, "4*n");
             f.transfer(s, D::D2H, L::FREE, "B", dA);
         }},
        {"a round trip, then a second copy of the same array",
         [](F& f, scf::Sequence& s) {
             const std::string dA = f.local("dA");
             const std::string dB = f.local("dB");
             f.transfer(s, D::H2D, L::ALLOC, "A", dA);
             f.transfer(s, D::D2H, L::FREE, "A", dA);
             // The first pair hands A back unchanged, so reading A again gives the same data.
             // Whichever buffer serves the second pair, C must end equal to A over the copied
             // range.
             f.transfer(s, D::H2D, L::ALLOC, "A", dB);
             f.transfer(s, D::D2H, L::FREE, "C", dB);
         }},
        {"the size assigned between a copy back and a copy in",
         [](F& f, scf::Sequence& s) {
             const std::string dA = f.local("dA");
             const std::string dB = f.local("dB");
             const std::string k = f.index("k");
             f.builder.add_assignments(s, {{sym::symbol(k), sym::one()}});
             f.transfer(s, D::H2D, L::ALLOC, "A", dA, "8*" + k);
             f.transfer(s, D::D2H, L::FREE, "A", dA, "8*" + k);
             // Both pairs give their size as 8*k, but k is 1 for the first and n for the second.
             // At n = 33 that is 8 bytes and then 264. Keeping the first buffer for the second
             // copy because the expressions match would leave it too small.
             f.builder.add_assignments(s, {{sym::symbol(k), sym::symbol("n")}});
             f.transfer(s, D::H2D, L::ALLOC, "A", dB, "8*" + k);
             f.transfer(s, D::D2H, L::FREE, "B", dB, "8*" + k);
         }},
        {"a host write between a copy back and a copy in",
         [](F& f, scf::Sequence& s) {
             const std::string dA = f.local("dA");
             const std::string dB = f.local("dB");
             f.transfer(s, D::H2D, L::ALLOC, "A", dA);
             f.transfer(s, D::D2H, L::FREE, "C", dA);
             // The host changes C[0] after C came back from dA, so the next copy in must take C
             // from the host. Reusing dA would deliver A[0] in D[0], where B[1] is expected.
             f.statement(s, TaskletCode::assign, "C", "0", {{"B", "1"}});
             f.transfer(s, D::H2D, L::ALLOC, "C", dB);
             f.transfer(s, D::D2H, L::FREE, "D", dB);
         }},
        {"round trips under a branch on the size",
         [](F& f, scf::Sequence& s) {
             const std::string dA = f.local("dA");
             const std::string dB = f.local("dB");
             f.transfer(s, D::H2D, L::ALLOC, "A", dA);
             f.transfer(s, D::D2H, L::FREE, "B", dA);
             scf::IfElse& branch = f.builder.add_if_else(s);
             // The branch has this case only: sizes 1 and 31 run the second pair, 33 and 257 skip
             // it and leave C untouched. The copy in rereads the B just copied back ahead of the
             // branch, so any joining of the two has to hold on both ways through.
             scf::Sequence& small = f.builder.add_case(branch, sym::Lt(sym::symbol("n"), sym::integer(32)));
             f.transfer(small, D::H2D, L::ALLOC, "B", dB);
             f.transfer(small, D::D2H, L::FREE, "C", dB);
         }},
        {"round trips repeated in a loop",
         [](F& f, scf::Sequence& s) {
             const std::string dA = f.local("dA");
             // One name serves two allocations per step, first for B = A and then for A = C. The
             // first step leaves B with the old A, and from the second step on B receives C,
             // because A was replaced at the end of the step before. Moving a transfer out of the
             // loop has to respect that change.
             scf::Sequence& body = f.loop(s, "t", "0", "3");
             f.transfer(body, D::H2D, L::ALLOC, "A", dA);
             f.transfer(body, D::D2H, L::FREE, "B", dA);
             f.transfer(body, D::H2D, L::ALLOC, "C", dA);
             f.transfer(body, D::D2H, L::FREE, "A", dA);
         }},
        {"a barrier between an index computed from the map's and its use",
         [](F& f, scf::Sequence& s) { barrier_kernel(f, s, true); },
         [](F& f, scf::Sequence& s) {
             barrier_kernel(f, s, false);
         }},
    };
}

// The other tests take the first element as the front end's passes without promotion, so that
// pipeline has to stay at the front.
std::vector<Pipeline> pipelines() {
    // The sync-condition pass first, as a front end that writes kernels with barriers runs it on them.
    const auto front_end = [](PyStructuredKREL& held, const Target& target) {
        held.run_stage("SyncConditionPropagation",
                       [](builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager) {
                           passes::SyncConditionPropagation().run(builder, manager, false);
                       });
        // Expansion has to come before the schedule: it turns tensor nodes into loop nests, and
        // the scheduler finds no map to make a kernel of in an unexpanded node. Simplify and
        // normalize then work on those nests as on the hand-written ones.
        held.expand(target.name, "");
        held.simplify();
        held.normalize();
        held.schedule(target.name, "", false);
        return true;
    };
    return {
        {"front_end", front_end, false},
        {"promoted",
         [front_end](PyStructuredKREL& held, const Target& target) {
             // The lambda holds front_end by value, since the returned pipeline is run after this
             // function's locals are gone.
             front_end(held, target);
             // The result says whether the pass promoted the function. It is false where the pass
             // declines, as the test with two live copies of one argument checks.
             return held.promote_device_residency(target.is_rocm);
         },
         true},
    };
}

TEST(GpuPipelineDifferential, EveryProgramComputesAfterEachPipelineWhatItComputesAsBuilt) {
    KREL_REQUIRE_GENERATED_CODE();
    KREL_REQUIRE_UNSANITIZED_RUNTIME();
    fill_plugin_registries();
    std::vector<DifferentialProgram> table = kernel_programs();
    // The loop variable is a plain reference so that the programs can be moved out of the
    // temporary table, which lives until the loop ends.
    for (DifferentialProgram& program : transfer_programs()) {
        table.push_back(std::move(program));
    }
    const vexo::compile::testing::TempDir dir;
    krel::testing::gpu_differential::run_differential_table(table, pipelines(), {true, true}, dir.path());
}

// The tensor chains on either road: expanded for the target and scheduled, and through the front end's
// passes; one library per road and target.
TEST(GpuPipelineDifferential, TensorChainsComputeOnEitherRoadWhatTheyComputeAsBuilt) {
    KREL_REQUIRE_GENERATED_CODE();
    KREL_REQUIRE_UNSANITIZED_RUNTIME();
    fill_plugin_registries();
    // The shorter road leaves out the sync-condition pass, simplify and normalize, so the
    // scheduler meets the nests as the expansion wrote them. A difference between the two roads
    // then points at those passes and not at the expansion.
    const Pipeline as_built{"expanded", [](PyStructuredKREL& held, const Target& target) {
                                held.expand(target.name, "");
                                held.schedule(target.name, "", false);
                                return true;
                            }};
    const vexo::compile::testing::TempDir dir;
    krel::testing::gpu_differential::run_differential_table(
        tensor_chain_programs(), {as_built, pipelines().front()}, {true, true}, dir.path());
}

// Two live device copies of one argument, one read reversed into the other: made one buffer, the copy
// would read what it has just written. promote_device_residency declines, says why when asked to be
// verbose, and the function is the one built, which computes the reversal as the stand-in runs it.
TEST(GpuPipelineDifferential, PromotionLeavesTwoLiveCopiesOfOneArgumentAsBuilt) {
    // This test builds functions and compares their JSON, and runs no generated code, so it does
    // without the two requirements the tests above begin with.
    fill_plugin_registries();
    for (const Target& target : krel::testing::gpu_differential::targets()) {
        SCOPED_TRACE(target.name);
        F f(target);
        scf::Sequence& s = f.next_case();
        const std::string d1 = f.local("d1");
        const std::string d2 = f.local("d2");
        const std::string i = f.index("i");
        f.transfer(s, D::H2D, L::ALLOC, "A", d1);
        f.transfer(s, D::H2D, L::ALLOC, "A", d2);
        // With both copies in one buffer and A = [1, 2, 3], i = 0 would store 3 in the first
        // element and i = 2 would read that 3 back, giving [3, 2, 3] in place of [3, 2, 1].
        f.statement(f.map(s, "i", "0", "n"), TaskletCode::assign, d1, i, {{d2, "n - 1 - " + i}});
        f.transfer(s, D::D2H, L::FREE, "A", d1);
        f.transfer(s, D::NONE, L::FREE, "", d2);
        // The function moves out of the builder here, so s must not be used below. The names d1
        // and d2 are strings of their own and remain usable in the expected message.
        PyStructuredKREL held(f.builder.move());
        // Taken before the pass runs, so that the last comparison also catches a pass that returns
        // false after it has already changed part of the function.
        const std::string before = held.to_json();
        ::testing::internal::CaptureStderr();
        // The second argument asks for the explanation. The captured text is compared as a whole,
        // so a change to the wording of that message, or to the order in which it names the two
        // copies, has to be made here too.
        EXPECT_FALSE(held.promote_device_residency(target.is_rocm, true));
        EXPECT_EQ(
            ::testing::internal::GetCapturedStderr(),
            "[INFO] promote_device_residency leaves diff as it was: A has two device copies that may be "
            "live at once, " +
                d1 + " and " + d2 + "\n");
        EXPECT_EQ(held.to_json(), before);
    }
}

// The kernel files each program of the tables below makes for either target, scheduled alone and after the
// front end's passes. A count that changes is a program the schedulers now shape otherwise: fewer kernels
// put work back on the host, more need the differential tests' word that they compute right.
struct KernelCounts {
    // Kernel files made when the function goes straight to the scheduler, with no expansion before
    // it. Programs that consist of a tensor node therefore have 0 here.
    int alone;
    // Kernel files made after the first pipeline of pipelines(), which expands, simplifies and
    // normalizes before it schedules.
    int after_passes;
    // Where "rocm" makes others (its softmax has no kernel of its own); -1: as "cuda".
    int rocm_alone = -1;
    // Each of the two fields for "rocm" falls back on its own, so a row can give one and leave the
    // other at -1. The softmax row {0, 1, 0, 6} reads: "cuda" 0 and 1, "rocm" 0 and 6.
    int rocm_after_passes = -1;
};

// The keys repeat the program names letter for letter: the names of the tables in this file,
// "shapes: " before the name of a reproducer, and "seed " before the number of a drawn shape. The
// lookup runs from the programs made to the rows, so a row should be removed together with its
// program. The table is built once, on the first call.
const std::map<std::string, KernelCounts>& expected_kernels() {
    static const std::map<std::string, KernelCounts> counts = {
        {"triad", {1, 1}},
        {"two kernels sharing an array", {2, 1}},
        {"an update in place", {1, 1}},
        {"two updates in place of one array", {2, 2}},
        {"row sums", {1, 1}},
        {"reads and writes at offsets", {1, 1}},
        {"one kernel writing two arrays", {1, 1}},
        {"a map from 1", {1, 1}},
        {"a stencil and its copy back into its input", {2, 2}},
        {"a nest of two maps", {1, 1}},
        {"strided writes", {1, 1}},
        {"kernels in a time loop", {0, 1}},
        {"a Jacobi time loop around two kernels", {2, 2}},
        {"a 2-D kernel and a 1-D kernel in a time loop", {2, 2}},
        {"a front end's own kernel map in a host loop", {1, 1}},
        {"a 2-D nest whose inner extent is the size", {1, 1}},
        {"a reversal", {1, 1}},
        {"the upper half of an array from its lower half", {1, 1}},
        {"a branch on the index", {1, 1}},
        {"a boundary branch: if i < n - 1", {1, 1}},
        {"a sum into one element", {0, 0}},
        {"row sums by a reduction in a map", {1, 1}},
        {"a sum over the first axis of a 3-D tensor", {0, 2}},
        {"a standard deviation over the first axis of a 3-D tensor", {0, 9}},
        {"a maximum over the first axis of a 3-D tensor", {0, 2}},
        {"a softmax over the first axis", {0, 1, 0, 6}},
        {"einsum ij,jk->ik", {0, 1}},
        {"a concatenation of two arrays", {0, 2}},
        {"a concatenation of a view of its result: A[1:n] = A[0:n-1]", {0, 2}},
        {"an array twice into itself: A[0:2n] = [A[0:n], A[0:n]]", {0, 3}},
        {"a concatenation into another part of its input: A[n:2n] = A[0:n]", {0, 1}},
        // Scheduled alone a tensor node is no loop: its nests are the expansion's.
        {"a max pooling, 3x3 windows, stride 2, pads 1, over [n + 2, 1, 1, 4]", {0, 1}},
        {"a bilinear upsample [n + 2, 1, 1, 3] to [n + 2, 1, 1, 4]", {0, 1}},
        {"a bilinear upsample [n + 2, 1, 1, 2] to [n + 2, 1, 2, 2], corners aligned", {0, 1}},
        {"an element-wise sum of rank 3 over [m, k, 4], m and k symbolic", {0, 1}},
        // An empty inner extent: the GEMM's beta C, no kernel of its own.
        {"a matrix product [n, 0] @ [0, 4]: zeros", {0, 0}},
        {"a batched matrix product [2, n, 0] @ [2, 0, 2]: zeros", {0, 0}},
        {"a copy in and a copy back into another array", {0, 0}},
        {"a copy back into another array around a scratch buffer", {0, 0}},
        {"a round trip, then a second copy of the same array", {0, 0}},
        {"the size assigned between a copy back and a copy in", {0, 0}},
        {"a host write between a copy back and a copy in", {0, 0}},
        {"round trips under a branch on the size", {0, 0}},
        {"round trips repeated in a loop", {0, 0}},
        {"a barrier between an index computed from the map's and its use", {1, 1}},
        {"shapes: an empty range (n = 1 gives no row)", {1, 1}},
        {"shapes: a step of 2 over an odd extent and over n = 1", {1, 1}},
        {"shapes: a reversed row index with 0 rows", {1, 1}},
        {"shapes: a map that counts down", {1, 1}},
        {"shapes: an imperfect nest whose inner map is empty for m = 1", {1, 2}},
        {"shapes: an imperfect nest whose outer statement adds to its element", {1, 2}},
        {"shapes: a For whose condition bounds no index (l*l < n)", {0, 0}},
        {"shapes: a row reduction: a For sums row i of D0 into D1[i]", {1, 1}},
        {"shapes: a row less its sum: acc = 0; for j < m: acc += D0[i*m + j]; map j < m: D1[i*m + j] = D0 - "
         "acc, "
         "one name for both loops",
         {1, 1}},
        {"shapes: a row less its sum: acc = 0; for l < m: acc += D0[i*m + l]; map j < m: D1[i*m + j] = D0 - "
         "acc",
         {1, 1}},
        {"shapes: a row less its sum: acc = 0; reduce l < m into acc; map j < m: D1[i*m + j] = D0 - acc",
         {1, 1}},
        {"shapes: a nest whose outer map runs once: map a < 1, map b < m: D1[a*m + b] = D0[b] + 1.5", {1, 1}},
        {"shapes: a branch on i < 3 writing D1[i + 5], 8 elements for n >= 3", {1, 1}},
        {"shapes: a branch on i < 3 and on a value the map computes (t := i + 1; t > 0) writing D1[i + 5]",
         {1, 1}},
        {"shapes: the boundary branch i < k writing F1[i], k elements, and its else F2[i - k]", {1, 1}},
        {"shapes: a branch on 2*i < n writing F1[i], its else the reversed F2[n - 1 - i]", {1, 1}},
        {"shapes: a branch on i > n - 3 writing the reversed I1[n - 1 - i], 2 elements", {1, 1}},
        {"shapes: a branch on i != 0 writing D2[i - 1] in a 2-D nest whose inner branch j < k bounds D3",
         {1, 1}},
        {"shapes: a row statement D1[i] = 3 D0[i*m] before an inner map over m", {1, 2}},
        {"shapes: a branch on j > 0 reading D0[i*m + j - 1] in a 2-D nest", {1, 1}},
        {"shapes: the 2-D boundary stencil: if i < 1 | i > n - 2 | j < 1 | j > m - 2 copy, else the "
         "neighbours",
         {1, 1}},
        {"shapes: a pooling window: if 0 <= 2*o + l - 1 < 3, D1[2*i + o] += D0[3*i + 2*o + l - 1], windows "
         "past "
         "both ends of a row",
         {1, 1}},
        {"shapes: a collapsed window: map p [0, 6*max(0, n)): if imod(p, 6) >= 1, D1[p] = D0[7*idiv(p, 6) + "
         "imod(p, 6) - 1]",
         {1, 1}},
        {"shapes: a 3-D nest of symbolic extents, collapsed in its kernel", {1, 1}},
        {"shapes: triangles: upper, strict upper over m, a band from the diagonal's left, a batched upper",
         {4, 4}},
        {"shapes: triangle sums and reads: the row sums of an upper one, the column sums of a lower one, "
         "D0[n - i + j]",
         {3, 3}},
        {"shapes: a For while l < 4 && t < 2 that steps t before D1[4*i + t] (stays on the host)", {0, 0}},
        {"shapes: D1[i] = D0[i*m + n - 1 - i], whose index reads i twice (stays on the host)", {0, 0}},
        {"shapes: D1[i*n + j] = D0[(n - 1 - i + j)*m] over j < i, a range that reads i (stays on the host)",
         {0, 0}},
        {"shapes: a branch on i % 2 == 0, whose iterations no range holds (stays on the host)", {0, 0}},
        {"shapes: a Jacobi time loop around two kernels", {2, 2}},
        {"shapes: a time loop around a 2-D kernel and a 1-D kernel that starts at the time step", {2, 1}},
        {"shapes: a time loop around three kernels, the first an imperfect nest", {3, 4}},
        {"shapes: two kernels under a branch in a time loop", {2, 0}},
        {"shapes: a 3-D Jacobi time loop of symbolic extents, two sweeps over one set of indices", {2, 2}},
        {"shapes: a 2-D Jacobi time loop of symbolic extents, two sweeps over one set of indices", {2, 2}},
        {"shapes: a kernel in a while loop", {1, 1}},
        {"shapes: a matrix product D2 = D0 D1 with its sum in a scalar", {1, 2}},
        {"shapes: a matrix product F2 = F0 F1 summed into its element", {1, 2}},
        {"shapes: a product nested map i, reduce l, map j into D3", {1, 1}},
        {"shapes: a product nested map i, reduce l, map j into D3 beside a copy of row i of D0 into D4",
         {1, 2}},
        {"shapes: two products in a row: D2 = D0 D1, then D4 = D2 D3 (m x m)", {2, 4}},
        {"shapes: a column sum D1[j] of D0 in a scalar", {1, 2}},
        {"shapes: a column maximum I1[j] of I0 from below every element", {1, 2}},
        {"shapes: y = A^T x: D2[j] = the sum over i of D0[i*m + j] D1[i]", {1, 2}},
        {"shapes: a sum over axes 0 and 1 of D0 (n x m x k) into D1, a reduce around a For over m", {1, 1}},
        {"shapes: a maximum over axes 0 and 2 of I0 (n x m x k) into I1, a reduce around a For over k",
         {1, 1}},
        {"seed 1", {3, 4}},
        {"seed 2", {1, 1}},
        {"seed 3", {3, 3}},
        {"seed 4", {1, 1}},
        {"seed 5", {2, 2}},
        {"seed 6", {3, 4}},
        {"seed 7", {1, 1}},
        {"seed 8", {2, 2}},
        {"seed 9", {2, 3}},
        {"seed 10", {2, 2}},
        {"seed 11", {1, 1}},
        {"seed 12", {3, 4}},
        {"seed 13", {2, 3}},
        {"seed 14", {1, 1}},
        {"seed 15", {1, 1}},
        {"seed 16", {2, 2}},
        {"seed 17", {3, 5}},
        {"seed 18", {1, 1}},
        {"seed 19", {2, 2}},
        {"seed 20", {3, 3}},
        {"seed 21", {3, 3}},
        {"seed 22", {2, 2}},
        {"seed 23", {3, 4}},
        {"seed 24", {1, 1}},
        {"seed 25", {3, 3}},
        {"seed 26", {1, 1}},
        {"seed 27", {2, 2}},
        {"seed 28", {1, 1}},
        {"seed 29", {1, 1}},
        {"seed 30", {2, 2}},
        {"seed 31", {2, 2}},
        {"seed 32", {2, 2}},
    };
    return counts;
}

// A nest the schedulers build is never refused by the generator: every program of the GPU differential
// tables (the table above and the map-nest shapes of gpu_offload_differential_test.cpp), alone in its
// function, scheduled for both targets as built and after the front end's passes, schedules and generates,
// and makes the kernels expected_kernels() says. Generation only: the differential tests run the code.
TEST(GpuPipelineDifferential, EveryProgramScheduledForATargetIsGenerated) {
    fill_plugin_registries();
    namespace shapes = krel::testing::map_nest_shapes;
    using Make = std::function<std::unique_ptr<StructuredKREL>(const Target&)>;
    std::vector<std::pair<std::string, Make>> programs;
    std::vector<DifferentialProgram> table = kernel_programs();
    // The loop takes each table by value because the elements of an initializer list are constant,
    // and the programs can be moved only out of a copy.
    for (std::vector<DifferentialProgram> more : {transfer_programs(), tensor_chain_programs()}) {
        for (DifferentialProgram& program : more) {
            table.push_back(std::move(program));
        }
    }
    for (const DifferentialProgram& program : table) {
        // Captures a copy of the builder, so the maker does not depend on the table entry. It uses
        // the program's own builder and not the host's reference, so the barrier case, for one, is
        // generated with its barrier. Every call builds a fresh function with a single case.
        programs.emplace_back(program.name, [build = program.build](const Target& target) {
            F f(target);
            build(f, f.next_case());
            return f.builder.move();
        });
    }
    // Wraps a drawing routine into a complete function: declare the arguments the shapes share,
    // let the routine add its nests, and hand the function over. The target plays no part, so both
    // targets start from the same function.
    const auto shape = [](const std::function<void(builder::StructuredKRELBuilder&)>& draw) {
        builder::StructuredKRELBuilder b("shapes", FunctionType_CPU);
        shapes::declare_shapes_function(b);
        draw(b);
        return b.move();
    };
    // The lists are walked through their addresses and not copied, since the makers below keep a
    // reference to each reproducer and call it after this loop has finished.
    for (const std::vector<shapes::Reproducer>* list :
         {&shapes::reproducers(), &shapes::host_loop_reproducers(), &shapes::product_reproducers()}) {
        for (const shapes::Reproducer& reproducer : *list) {
            programs.emplace_back(std::string("shapes: ") + reproducer.name,
                                  [&reproducer, shape](const Target&) {
                                      return shape([&](builder::StructuredKRELBuilder& b) {
                                          reproducer.build(b, b.subject().root(), "r");
                                      });
                                  });
        }
    }
    for (const std::uint64_t seed : shapes::shape_seeds()) {
        // The seed is held by value and a new draw starts from it on each call, so the four builds
        // of one seed begin alike and their counts can stand in a fixed table.
        programs.emplace_back("seed " + std::to_string(seed), [seed, shape](const Target&) {
            return shape([&](builder::StructuredKRELBuilder& b) {
                shapes::ShapeDraw(b, seed, "s").draw(b.subject().root());
            });
        });
    }
    const vexo::compile::testing::TempDir dir;
    const Pipeline front_end = pipelines().front();
    // Per program, the kernels made for each target alone and after the passes; -1 where it failed.
    std::map<std::string, std::vector<int>> made;
    for (const Target& target : krel::testing::gpu_differential::targets()) {
        // Each program is built and scheduled four times, once per target with and without the
        // passes. A failure is recorded and the loop goes on, so one run reports all programs that
        // break.
        for (const bool passes : {false, true}) {
            for (const auto& [name, make] : programs) {
                const std::string what =
                    name + " for " + target.name + (passes ? " after the front end's passes" : "");
                // The four slots are "cuda" alone, "cuda" after the passes, "rocm" alone and
                // "rocm" after the passes, in that order. try_emplace creates them at -1 on the
                // first visit and leaves them as they are later. A program that fails keeps its
                // -1, which then also differs from the expected row.
                int& count = made.try_emplace(name, std::vector<int>(4, -1))
                                 .first->second[(target.is_rocm ? 2 : 0) + (passes ? 1 : 0)];
                // A new function for every combination, because scheduling changes the one it is
                // given.
                PyStructuredKREL held(make(target));
                try {
                    if (passes) {
                        front_end.run(held, target);
                    } else {
                        held.schedule(target.name, "", false);
                    }
                } catch (const std::exception& e) {
                    ADD_FAILURE() << what << ": the schedule failed: " << e.what();
                    // Nothing was scheduled, so generation is skipped and the failure is reported
                    // as the scheduler's and not as the generator's.
                    continue;
                }
                try {
                    // What stays on the host, as the host lowers it.
                    held.expand();
                    // The count is taken from the list returned and not from the directory, which
                    // all programs share under one name.
                    count = static_cast<int>(
                        krel::testing::write_program_sources(held.krel(), dir.path(), "program")
                            .kernels.size());
                } catch (const std::exception& e) {
                    ADD_FAILURE() << what
                                  << ": the schedule succeeded, the generator refused it: " << e.what();
                }
            }
        }
    }
    const std::map<std::string, KernelCounts>& expected = expected_kernels();
    for (const auto& [name, counts] : made) {
        const auto row = expected.find(name);
        if (row == expected.end()) {
            // The message prints a row ready to paste, built from the two "cuda" counts. If "rocm"
            // makes others, the comparison below reports them once the row is in, and they go into
            // the third and fourth places.
            ADD_FAILURE() << name << ": no row in expected_kernels(); it made {\"" << name << "\", {"
                          << counts[0] << ", " << counts[1] << "}}";
            continue;
        }
        const KernelCounts& want = row->second;
        // Puts the row in the order of the slots above, with a negative "rocm" entry replaced by
        // its "cuda" counterpart: {1, 1} becomes 1, 1, 1, 1, while {0, 1, 0, 6} stays as it is.
        const std::vector<int> wanted = {
            want.alone, want.after_passes, want.rocm_alone < 0 ? want.alone : want.rocm_alone,
            want.rocm_after_passes < 0 ? want.after_passes : want.rocm_after_passes};
        for (std::size_t k = 0; k < counts.size(); ++k) {
            // The position tells what failed: the first two slots belong to "cuda", the last two
            // to "rocm", and the odd ones were made after the passes.
            EXPECT_EQ(counts[k], wanted[k]) << name << ": kernels made for " << (k < 2 ? "cuda" : "rocm")
                                            << (k % 2 == 0 ? "" : " after the front end's passes");
        }
    }
}

}  // namespace
}  // namespace krel::python::gpu_pipeline_differential
