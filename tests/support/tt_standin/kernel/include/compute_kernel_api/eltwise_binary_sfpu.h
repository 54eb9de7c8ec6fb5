// Element-wise operations of two destination tiles on the vector unit, declarations only
// (compute_kernel_api/common.h).
#pragma once

#include "compute_kernel_api/common.h"

// Register tile `out` = tile `a` times (plus) tile `b`, element by element.
void mul_binary_tile(std::uint32_t a, std::uint32_t b, std::uint32_t out);
void add_binary_tile(std::uint32_t a, std::uint32_t b, std::uint32_t out);
