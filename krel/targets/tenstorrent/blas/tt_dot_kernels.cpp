/*
 * Holds the device code of the dot product as text, which the dispatcher hands to the kernel
 * manager. On a core the three kernels form a pipeline joined by circular buffers: the reader
 * pushes tile pairs into 0 and 1, the compute kernel pops them and pushes one result tile into 2,
 * and the writer waits for that tile. A wait without its matching push stalls the core, so the
 * push and pop counts of the three texts have to change together.
 */
#include "krel/targets/tenstorrent/blas/tt_dot_kernels.h"

namespace krel::tenstorrent::blas {

// x and y are fetched as a pair, so both buffers need room before either read starts. The barrier
// comes ahead of the pushes because a push tells the compute kernel that the data has arrived. The
// accessor offsets of y start where those of x end, which fixes the order in which the host
// describes the two. begin_tile 3 with input_tiles 2 reads pages 3 and 4 of both vectors.
const std::string reader_kernel_2_tile_streams = R"KERNEL(#include <stdint.h>
#include "dataflow_api.h"
#include "debug/dprint.h"
#include "tools/profiler/kernel_profiler.hpp"

void kernel_main() {
    uint32_t addr_x = get_arg_val<uint32_t>(0);
    uint32_t addr_y = get_arg_val<uint32_t>(1);
    uint32_t begin_tile = get_arg_val<uint32_t>(2);
    uint32_t input_tiles = get_arg_val<uint32_t>(3);

    constexpr uint32_t cb_x = 0;
    constexpr uint32_t cb_y = 1;

    constexpr auto x_args = TensorAccessorArgs<0, 0>();
    constexpr auto y_args =
        TensorAccessorArgs<x_args.next_compile_time_args_offset(), x_args.next_common_runtime_args_offset()>();
    const auto x = TensorAccessor(x_args, addr_x, get_tile_size(cb_x));
    const auto y = TensorAccessor(y_args, addr_y, get_tile_size(cb_y));

    DPRINT << "tt_reader_2_tile_streams: tiles " << begin_tile << " to " << begin_tile + input_tiles << ENDL();
    for (uint32_t tile = begin_tile; tile < begin_tile + input_tiles; ++tile) {
        {
            DeviceZoneScopedN("WaitingForCbSpace");
            cb_reserve_back(cb_x, 1);
            cb_reserve_back(cb_y, 1);
        }
        {
            DeviceZoneScopedN("FetchingTiles");
            noc_async_read_page(tile, x, get_write_ptr(cb_x));
            noc_async_read_page(tile, y, get_write_ptr(cb_y));
            noc_async_read_barrier();
            cb_push_back(cb_x, 1);
            cb_push_back(cb_y, 1);
        }
    }
}
)KERNEL";

// The first product goes straight into register 2, so that register needs no clearing; later
// products overwrite x in register 0 and are then added to it. After seven rotations each of the 8
// lanes of a sub-vector holds that sub-vector's whole sum, which leaves four partial sums in the
// vector. tile_regs_commit hands the registers to the packer, so the reduction has to stand before
// it.
const std::string compute_kernel_dot = R"KERNEL(#include "compute_kernel_api.h"
#include "compute_kernel_api/common.h"
#include "compute_kernel_api/tile_move_copy.h"
#include "compute_kernel_api/eltwise_unary/eltwise_unary.h"
#include "compute_kernel_api/eltwise_unary/binop_with_scalar.h"
#include "compute_kernel_api/eltwise_binary_sfpu.h"
#include "debug/dprint.h"
#include "tools/profiler/kernel_profiler.hpp"

#ifdef TRISC_MATH
#include "llk_math_eltwise_unary_sfpu_params.h"
#include "sfpi.h"

// Adds the 32 register rows of the selected destination tile (face f in rows 8f to 8f + 7), then each
// lane's neighbours within its sub-vector, and leaves the partial sums in row 0.
inline void calculate_tavio_sum() {
    sfpi::vFloat sum = 0.0f;
    for (int rBlock = 0; rBlock < 8; rBlock += 2) {
        sum += sfpi::dst_reg[rBlock];
        sum += sfpi::dst_reg[rBlock + 1];
        sum += sfpi::dst_reg[rBlock + 8];
        sum += sfpi::dst_reg[rBlock + 9];
        sum += sfpi::dst_reg[rBlock + 16];
        sum += sfpi::dst_reg[rBlock + 17];
        sum += sfpi::dst_reg[rBlock + 24];
        sum += sfpi::dst_reg[rBlock + 25];
    }
    sfpi::vFloat rotated = sum;
    for (int i = 0; i < 7; ++i) {
        rotated = sfpi::subvec_shflror1(rotated);
        sum += rotated;
    }
    sfpi::dst_reg[0] = sum;
}
#endif

namespace NAMESPACE {
void MAIN {
    uint32_t input_tiles = get_arg_val<uint32_t>(0);

    constexpr uint32_t cb_x = 0;
    constexpr uint32_t cb_y = 1;
    constexpr uint32_t cb_res = 2;

    init_sfpu(cb_x, cb_res);
    // Register 2 accumulates over every tile of the core; the registers stay acquired throughout.
    tile_regs_acquire();
    for (uint32_t tile = 0; tile < input_tiles; ++tile) {
        {
            DeviceZoneScopedN("WaitingForTiles");
            cb_wait_front(cb_x, 1);
            cb_wait_front(cb_y, 1);
        }
        copy_tile(cb_x, 0, 0);
        copy_tile(cb_y, 0, 1);
        cb_pop_front(cb_x, 1);
        cb_pop_front(cb_y, 1);
        if (tile == 0) {
            mul_binary_tile(0, 1, 2);
        } else {
            mul_binary_tile(0, 1, 0);
            add_binary_tile(0, 2, 2);
        }
    }
#ifdef TRISC_MATH
    {
        DeviceZoneScopedN("CustomVecMath");
        _llk_math_eltwise_unary_sfpu_params_<APPROX>(calculate_tavio_sum, 2, (int)VectorMode::RC_custom);
    }
#endif
    tile_regs_commit();
    {
        DeviceZoneScopedN("WritingResult");
        tile_regs_wait();
        cb_reserve_back(cb_res, 1);
        pack_tile(2, cb_res);
        cb_push_back(cb_res, 1);
        tile_regs_release();
    }
}
}  // namespace NAMESPACE
)KERNEL";

// The sums lie 16 floats apart because a row of a tile face is 16 wide. Moving them in place loses
// nothing, since floats 1 to 3 are not sources. The core with index 5 writes bytes 80 to 95 of
// page 0. The flush precedes the pop so that the data has left the circular buffer before its page
// is given back; the barrier keeps the kernel from ending before the write has arrived.
const std::string writer_kernel_1_scalar = R"KERNEL(#include "dataflow_api.h"
#include "debug/dprint.h"
#include "tools/profiler/kernel_profiler.hpp"

void kernel_main() {
    uint32_t dst_addr = get_arg_val<uint32_t>(0);
    uint32_t core_idx = get_arg_val<uint32_t>(1);
    uint32_t bytes_per_page = get_arg_val<uint32_t>(2);

    constexpr uint32_t cb_res = 2;
    constexpr auto res_args = TensorAccessorArgs<0, 0>();
    const auto res = TensorAccessor(res_args, dst_addr, bytes_per_page);

    {
        DeviceZoneScopedN("WaitingForData");
        cb_wait_front(cb_res, 1);
    }
    uint32_t read_ptr = get_read_ptr(cb_res);
    {
        DeviceZoneScopedN("SoftFloat");
        float* values = reinterpret_cast<float*>(read_ptr);
        values[1] = values[16];
        values[2] = values[32];
        values[3] = values[48];
    }
    DPRINT << "tt_writer_dotcollect: slot " << core_idx << ENDL();
    noc_async_write_page(0, res, read_ptr, 16, core_idx * sizeof(float) * 4);
    noc_async_writes_flushed();
    cb_pop_front(cb_res, 1);
    noc_async_write_barrier();
}
)KERNEL";

}  // namespace krel::tenstorrent::blas
