// Tile copies of the stand-in's compute kernels, declarations only (compute_kernel_api/common.h).
#pragma once

#include "compute_kernel_api/common.h"

void copy_tile_init(std::uint32_t cb);
// Tile `tile` of the front pages of circular buffer `cb` into destination register tile `dst`.
void copy_tile(std::uint32_t cb, std::uint32_t tile, std::uint32_t dst);
