// Destination tiles with a scalar, declarations only (compute_kernel_api/common.h).
#pragma once

#include "compute_kernel_api/common.h"

void binop_with_scalar_tile_init();
// Destination register tile `dst` times the float whose bits are `scalar_bits`.
void mul_unary_tile(std::uint32_t dst, std::uint32_t scalar_bits);
