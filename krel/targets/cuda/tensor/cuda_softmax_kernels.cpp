/*
 * Prints the CUDA source of the two softmax kernels as text. Both compute the maximum of a group
 * first, then the sum of exp(x - max), then divide by that sum; subtracting the maximum keeps the
 * largest exponent at 0, so large inputs do not overflow. The row kernel shares one group among
 * all threads of a block and combines partial results first within warps, then across them through
 * shared memory. The strided kernel gives each group to a single thread and needs no
 * communication.
 */
#include "krel/targets/cuda/tensor/cuda_softmax_kernels.h"

#include <ostream>

#include "krel/text/pretty_printer.h"

namespace krel::cuda::tensor {

namespace {

std::string softmax_math_suffix(const std::string& type) {
    // "float" yields fmaxf and expf; "double" yields fmax and exp.
    return type == "float" ? "f" : "";
}

std::string softmax_rows_head(const std::string& name, const std::string& type) {
    // The declaration and the definition of the row kernel both start from this text, so their
    // signatures cannot drift apart. The strided declaration is spelled out separately and has to
    // be kept in step by hand.
    return "__global__ void " + name + "(const " + type + "* __restrict__ input, " + type +
           "* __restrict__ output, int num_rows, int row_size)";
}

// A loop header, its body one level deeper, "}" and, when asked, an empty line.
template <class Body>
void softmax_block(codegen::PrettyPrinter& out, const std::string& header, Body body, bool blank = true) {
    out << header << std::endl;
    out.changeIndent(4);
    body();
    out.changeIndent(-4);
    out << "}" << std::endl;
    if (blank) {
        out << std::endl;
    }
}

// The masks 16, 8, 4, 2 and 1 pair each lane with the one whose index differs in that bit. After
// these five steps all 32 lanes hold the combined value of the warp.
constexpr const char* kSoftmaxShuffleLoop = "for (int mask = 16; mask > 0; mask >>= 1) {";

}  // namespace

std::string softmax_rows_declaration(const std::string& name, const std::string& type) {
    return softmax_rows_head(name, type) + ";";
}

std::string softmax_strided_declaration(const std::string& name, const std::string& type) {
    return "__global__ void " + name + "(const " + type + "* __restrict__ input, " + type +
           "* __restrict__ output, int num_rows, int row_size, int inner);";
}

void generate_kernel_softmax_rows(codegen::PrettyPrinter& out, const std::string& name,
                                  const std::string& type) {
    const std::string s = softmax_math_suffix(type);
    const std::string& T = type;
    out << softmax_rows_head(name, type) << " {" << std::endl;
    out.changeIndent(4);
    out << "int row = blockIdx.x;" << std::endl << "if (row >= num_rows) return;" << std::endl << std::endl;
    // The cast makes the product 64-bit, since row * row_size can pass the int range in a large
    // tensor.
    out << "const " << T << "* row_in = input + (size_t)row * row_size;" << std::endl;
    out << T << "* row_out = output + (size_t)row * row_size;" << std::endl << std::endl;
    out << "extern __shared__ " << T << " sdata[];" << std::endl;
    // Splits the thread index into lane and warp: thread 70 is lane 6 of warp 2.
    out << "int lane_id = threadIdx.x & 31;" << std::endl << "int warp_id = threadIdx.x >> 5;" << std::endl;
    out << "int num_warps = (blockDim.x + 31) >> 5;" << std::endl << std::endl;
    out << "// Phase 1: row max" << std::endl << T << " thread_max = -INFINITY;" << std::endl;
    // Elements are dealt out in turn: with 64 threads, thread 3 reads 3, 67, 131 and so on. A
    // thread whose index is at least row_size reads nothing and keeps -INFINITY, which cannot
    // change a maximum.
    softmax_block(out, "for (int i = threadIdx.x; i < row_size; i += blockDim.x) {",
                  [&] { out << "thread_max = fmax" << s << "(thread_max, row_in[i]);" << std::endl; });
    out << "// Warp-level max reduction" << std::endl;
    softmax_block(out, kSoftmaxShuffleLoop, [&] {
        out << "thread_max = fmax" << s << "(thread_max, __shfl_xor_sync(0xFFFFFFFF, thread_max, mask));"
            << std::endl;
    });
    out << "// Cross-warp max reduction" << std::endl
        << "if (lane_id == 0) sdata[warp_id] = thread_max;" << std::endl;
    // All slots have to be written before the first warp reads them.
    out << "__syncthreads();" << std::endl;
    // The first num_warps threads load one slot each and the rest start neutral. These loaders
    // must all sit in warp 0 for the next shuffle to combine them, which holds up to 32 warps; the
    // host launches at most 256 / 32 = 8.
    out << T << " row_max = (threadIdx.x < num_warps) ? sdata[threadIdx.x] : (" << T << ")(-INFINITY);"
        << std::endl;
    softmax_block(
        out, kSoftmaxShuffleLoop,
        [&] {
            out << "row_max = fmax" << s << "(row_max, __shfl_xor_sync(0xFFFFFFFF, row_max, mask));"
                << std::endl;
        },
        false);
    // Only warp 0 now has the full maximum, so thread 0 publishes it in slot 0 for the whole
    // block.
    out << "if (threadIdx.x == 0) sdata[0] = row_max;" << std::endl << "__syncthreads();" << std::endl;
    // The barrier after the read matters: the next phase reuses slot 0 for warp 0's sum, which
    // must not replace the maximum before the other threads have fetched it.
    out << "row_max = sdata[0];" << std::endl << "__syncthreads();" << std::endl << std::endl;
    out << "// Phase 2: exp(x - max) and sum" << std::endl << T << " thread_sum = 0;" << std::endl;
    softmax_block(out, "for (int i = threadIdx.x; i < row_size; i += blockDim.x) {", [&] {
        // For a row of 1000 and 1001 the maximum is 1001, the values are exp(-1) = 0.368 and
        // exp(0) = 1, and the sum is 1.368, giving 0.269 and 0.731. A direct exp(1000) would be
        // infinite.
        out << T << " val = exp" << s << "(row_in[i] - row_max);" << std::endl;
        out << "row_out[i] = val;" << std::endl << "thread_sum += val;" << std::endl;
    });
    out << "// Warp-level sum reduction" << std::endl;
    softmax_block(out, kSoftmaxShuffleLoop, [&] {
        out << "thread_sum += __shfl_xor_sync(0xFFFFFFFF, thread_sum, mask);" << std::endl;
    });
    out << "// Cross-warp sum reduction" << std::endl
        << "if (lane_id == 0) sdata[warp_id] = thread_sum;" << std::endl;
    out << "__syncthreads();" << std::endl;
    // Same gathering as for the maximum, with 0 as the neutral value of a sum.
    out << T << " row_sum = (threadIdx.x < num_warps) ? sdata[threadIdx.x] : 0;" << std::endl;
    softmax_block(
        out, kSoftmaxShuffleLoop,
        [&] { out << "row_sum += __shfl_xor_sync(0xFFFFFFFF, row_sum, mask);" << std::endl; }, false);
    out << "if (threadIdx.x == 0) sdata[0] = row_sum;" << std::endl << "__syncthreads();" << std::endl;
    // No barrier follows this read, because shared memory is not written again.
    out << "row_sum = sdata[0];" << std::endl << std::endl;
    out << "// Phase 3: normalize" << std::endl;
    // The index pattern repeats that of phase 2, so each thread divides exactly the elements it
    // wrote itself.
    softmax_block(
        out, "for (int i = threadIdx.x; i < row_size; i += blockDim.x) {",
        [&] { out << "row_out[i] /= row_sum;" << std::endl; }, false);
    out.changeIndent(-4);
    out << "}" << std::endl;
}

void generate_kernel_softmax_strided(codegen::PrettyPrinter& out, const std::string& name,
                                     const std::string& type) {
    const std::string s = softmax_math_suffix(type);
    const std::string& T = type;
    out << "__global__ void " << name << "(const " << T << "* __restrict__ input, " << T
        << "* __restrict__ output, int num_groups, int row_size, int inner) {" << std::endl;
    out.changeIndent(4);
    // Each thread starts at its global index and steps by the total thread count, so the groups
    // are covered once whatever the grid size.
    softmax_block(
        out,
        "for (int g = blockIdx.x * blockDim.x + threadIdx.x; g < num_groups; g += gridDim.x * blockDim.x) {",
        [&] {
            // Groups are numbered with the inner index running fastest. With inner = 4, row_size =
            // 3 and g = 6, the outer index is 1 and the inner index 2, so the group starts at 1 *
            // 3 * 4 + 2 = 14 and its elements lie at 14, 18 and 22.
            out << "int __outer = g / inner;" << std::endl << "int __inner_idx = g % inner;" << std::endl;
            out << "const " << T << "* col_in = input + (size_t)__outer * row_size * inner + __inner_idx;"
                << std::endl;
            out << T << "* col_out = output + (size_t)__outer * row_size * inner + __inner_idx;" << std::endl
                << std::endl;
            out << T << " m = -INFINITY;" << std::endl;
            softmax_block(out, "for (int r = 0; r < row_size; ++r) {",
                          [&] { out << "m = fmax" << s << "(m, col_in[(size_t)r * inner]);" << std::endl; });
            out << T << " s = 0;" << std::endl;
            softmax_block(out, "for (int r = 0; r < row_size; ++r) {", [&] {
                out << T << " v = exp" << s << "(col_in[(size_t)r * inner] - m);" << std::endl;
                out << "col_out[(size_t)r * inner] = v;" << std::endl << "s += v;" << std::endl;
            });
            // One division per group; the elements are then scaled by the reciprocal.
            out << T << " inv = (" << T << ")1 / s;" << std::endl;
            softmax_block(
                out, "for (int r = 0; r < row_size; ++r) {",
                [&] { out << "col_out[(size_t)r * inner] *= inv;" << std::endl; }, false);
        },
        false);
    out.changeIndent(-4);
    out << "}" << std::endl;
}

}  // namespace krel::cuda::tensor
