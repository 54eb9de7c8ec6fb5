// The stand-in's compute-kernel entry header, declarations only (compute_kernel_api/common.h).
#pragma once

#include "compute_kernel_api/common.h"

// Prepares the vector unit for tiles from circular buffer `in` packed into `out`.
void init_sfpu(std::uint32_t in, std::uint32_t out);
