// The three fixed kernels of a Tenstorrent DOT launch (tt_dot_dispatcher.h). The vectors lie in
// interleaved DRAM buffers of one 1024-float page per tile, in their natural order; circular buffer 0
// takes the tiles of x, 1 those of y, 2 the core's result tile.
//
// Reader: runtime arguments addr_x, addr_y, begin_tile, input_tiles; the accessor descriptions of x and
// then y from compile-time and common offset 0. Fetches the core's tile pairs in increasing order.
// Compute: runtime argument input_tiles (at least 1). Multiplies the pairs element by element into one
// accumulator tile and reduces it on the vector unit to four partial sums, at floats 0, 16, 32 and 48 of
// the packed result tile.
// Writer: runtime arguments dst_addr, core_idx, bytes_per_page; the result buffer's accessor description
// at offset 0. Moves the four sums to the front of the page and writes those 16 bytes at byte core_idx * 16
// of the result buffer, for the host to add up.
#pragma once

#include <string>

namespace krel::tenstorrent::blas {

extern const std::string reader_kernel_2_tile_streams;
extern const std::string compute_kernel_dot;
extern const std::string writer_kernel_1_scalar;

}  // namespace krel::tenstorrent::blas
