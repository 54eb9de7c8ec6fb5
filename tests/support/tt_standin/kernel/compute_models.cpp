/*
 * Runs the two compute kernels as plain functions on the emulated circular buffers. A registration
 * object ties a kernel file's name to one of the functions; once started, the function reads its
 * runtime arguments, waits for input pages, copies them into local tiles, computes and packs the
 * result. The models share no state with each other beyond those buffers, so the page counts they
 * wait for, pop and push must match what the core's reader and writer supply and take.
 */
#include "tt-standin/compute_models.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include "tt-standin/kernel_args.hpp"
#include "tt-standin/kernel_emulation.hpp"

namespace tt::standin::kernel {

namespace {

constexpr std::uint32_t kTileElements = 1024;
constexpr std::uint32_t kOneBits = 0x3f800000u;
using Tile = std::array<float, kTileElements>;

// The page at the front of `cb` (what a wait made available).
Tile front_tile(std::uint32_t cb) {
    Tile tile;
    // Call only after a wait on `cb`. The result is a copy, so it stays valid once the page is
    // popped, which the dot model relies on.
    std::memcpy(tile.data(), reinterpret_cast<const void*>(static_cast<std::uintptr_t>(cb_read_address(cb))),
                sizeof(Tile));
    return tile;
}

void pack(const Tile& tile, std::uint32_t cb) {
    // Reserving comes before the write and pushing after it, since the push is what hands the page
    // to the consumer.
    cb_reserve_back(cb, 1);
    std::memcpy(reinterpret_cast<void*>(static_cast<std::uintptr_t>(cb_write_address(cb))), tile.data(),
                sizeof(Tile));
    cb_push_back(cb, 1);
}

float from_bits(std::uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Element (row, column) of a 32 x 32 tile stored as four 16 x 16 faces.
std::uint32_t faced(std::uint32_t row, std::uint32_t column) {
    // Row 17, column 3 lies in face 2: 2 * 256 + 1 * 16 + 3 = 531.
    return ((row / 16) * 2 + column / 16) * 256 + (row % 16) * 16 + column % 16;
}

}  // namespace

void dot_compute_model() {
    const std::uint32_t input_tiles = get_arg_val<std::uint32_t>(0);
    Tile accumulator{};
    for (std::uint32_t t = 0; t < input_tiles; ++t) {
        cb_wait_front(0, 1);
        cb_wait_front(1, 1);
        const Tile x = front_tile(0);
        const Tile y = front_tile(1);
        cb_pop_front(0, 1);
        cb_pop_front(1, 1);
        for (std::uint32_t e = 0; e < kTileElements; ++e) {
            accumulator[e] = t == 0 ? x[e] * y[e] : x[e] * y[e] + accumulator[e];
        }
    }
    // The vector unit's reduction leaves four partial sums, one per group of a quarter of the lanes.
    Tile result{};
    for (std::uint32_t e = 0; e < kTileElements; ++e) {
        // Element 5 has lane 5 % 4 = 1 and is added to float 16; each sum gathers 256 elements.
        // With no input tiles a page of zeros is still packed.
        result[16 * (e % 4)] += accumulator[e];
    }
    pack(result, 2);
}

void gemm_compute_model() {
    const std::uint32_t batch = get_arg_val<std::uint32_t>(0);
    const std::uint32_t mt_count = get_arg_val<std::uint32_t>(1);
    const std::uint32_t kt_count = get_arg_val<std::uint32_t>(2);
    const std::uint32_t nt_count = get_arg_val<std::uint32_t>(3);
    const std::uint32_t alpha = get_arg_val<std::uint32_t>(4);
    const std::uint32_t beta = get_arg_val<std::uint32_t>(5);
    // Inputs are popped after every product, so the reader must send them again for each output
    // tile: batch 2, Mt 3, Nt 4 and Kt 5 take 24 * 5 = 120 pairs.
    for (std::uint32_t tiles = 0; tiles < batch * mt_count * nt_count; ++tiles) {
        Tile out{};
        for (std::uint32_t kt = 0; kt < kt_count; ++kt) {
            cb_wait_front(0, 1);
            cb_wait_front(1, 1);
            const Tile a = front_tile(0);
            const Tile b = front_tile(1);
            for (std::uint32_t r = 0; r < 32; ++r) {
                for (std::uint32_t c = 0; c < 32; ++c) {
                    // Starts from the earlier products' sum, so `out` accumulates over kt.
                    float sum = out[faced(r, c)];
                    for (std::uint32_t i = 0; i < 32; ++i) {
                        sum += a[faced(r, i)] * b[faced(i, c)];
                    }
                    out[faced(r, c)] = sum;
                }
            }
            cb_pop_front(0, 1);
            cb_pop_front(1, 1);
        }
        if (alpha != kOneBits) {
            for (float& value : out) {
                value *= from_bits(alpha);
            }
        }
        // The test is on bits: with beta 0 buffer 2 is never waited on and needs no producer,
        // while -0.0 still consumes a page.
        if (beta != 0) {
            cb_wait_front(2, 1);
            const Tile c = front_tile(2);
            for (std::uint32_t e = 0; e < kTileElements; ++e) {
                out[e] += beta == kOneBits ? c[e] : c[e] * from_bits(beta);
            }
            cb_pop_front(2, 1);
        }
        pack(out, 3);
    }
}

}  // namespace tt::standin::kernel

namespace tt::standin {

struct ComputeModelRegistration::Held {
    kernel::Registration registration;
};

ComputeModelRegistration::ComputeModelRegistration(const std::string& file, ComputeModel model)
    : held_(new Held{kernel::Registration(file.c_str(), model == ComputeModel::Dot
                                                            ? &kernel::dot_compute_model
                                                            : &kernel::gemm_compute_model)}) {}

// Defined here, where Held is complete, because unique_ptr must be able to delete it.
ComputeModelRegistration::~ComputeModelRegistration() = default;

}  // namespace tt::standin
