// The compute-kernel interface of the stand-in, declarations only: a compute kernel's text is compiled
// against these headers to check that it is spelled as the interface expects; it never runs from them.
// The stand-in runs compute kernels as models of what their texts compute, registered under the kernel
// files' names (tt-standin/compute_models.hpp). Written from the calls the generated kernels make;
// TRISC_MATH stays undefined, so the math processor's own code is not compiled.
#pragma once

#include <cstdint>

#include "tt-standin/kernel_args.hpp"

// A compute kernel's entry: "namespace NAMESPACE { void MAIN { ... } }".
#define NAMESPACE tt_standin_compute
#define MAIN kernel_main()

void cb_wait_front(std::uint32_t cb, std::uint32_t pages);
void cb_pop_front(std::uint32_t cb, std::uint32_t pages);
void cb_reserve_back(std::uint32_t cb, std::uint32_t pages);
void cb_push_back(std::uint32_t cb, std::uint32_t pages);

// The destination registers: acquired for the math, committed, waited for by the packer, released.
void tile_regs_acquire();
void tile_regs_commit();
void tile_regs_wait();
void tile_regs_release();

// Destination register tile `dst` into page `output_tile` of the back of circular buffer `cb`.
void pack_tile(std::uint32_t dst, std::uint32_t cb, std::uint32_t output_tile = 0);
