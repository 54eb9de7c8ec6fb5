// The matrix engine of the stand-in's compute kernels, declarations only (compute_kernel_api/common.h).
#pragma once

#include "compute_kernel_api/common.h"

void mm_init(std::uint32_t in0, std::uint32_t in1, std::uint32_t out);
// Adds tile `tile0` of circular buffer `in0` times tile `tile1` of `in1` into destination tile `dst`.
void matmul_tiles(std::uint32_t in0, std::uint32_t in1, std::uint32_t tile0, std::uint32_t tile1,
                  std::uint32_t dst, bool transpose);
