// The three fixed kernels of a Tenstorrent GEMM launch (tt_gemm_dispatcher.h). They work on the tiled
// layout of the host helpers (tt_host_helpers.h): a matrix of R x T tiles stored tile after tile in
// tile-row-major order, one tile per page of an interleaved DRAM buffer. Circular buffers: 0 tiles of A,
// 1 tiles of B, 2 tiles of the C input, 3 output tiles.
//
// Reader: runtime arguments src0_addr, src1_addr, Mt, Kt, Nt, MtKt, KtNt, batch, bcast_B,
// output_tile_start_id, num_output_tiles, MtNt, c_in_addr (0: no C input); compile-time words 0 and 1 are
// 1 for DRAM operands. Per output tile: the C tile (when there is one), then Kt pairs of A and B tiles.
// Compute: runtime arguments batch, Mt, Kt, Nt, and alpha and beta as float bit patterns. Per output tile
// the sum over k of A x B, times alpha unless its bits are those of 1.0, plus beta times the C tile unless
// beta's bits are 0 (then C is never waited for).
// Writer: runtime arguments dst_addr, num_tiles, start_id; compile-time words the output circular buffer
// and 1 for a DRAM output. Writes each tile and waits for it before the next.
//
// The stand-in reads compile-time words when the kernel runs, so the address generators are typed for
// DRAM (every operand buffer of the dispatcher is one) and the words are only printed.
#pragma once

#include <string>

namespace krel::tenstorrent::blas {

extern const std::string reader_kernel_gemm_simple;
extern const std::string compute_kernel_gemm_simple;
extern const std::string generic_tt_writer_unary_interleaved;

}  // namespace krel::tenstorrent::blas
