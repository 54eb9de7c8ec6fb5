/*
 * Holds the device-side source of a GEMM launch as three string literals: a reader, a compute and
 * a writer program that run together on a core and meet only through circular buffers. The reader
 * pushes operand tiles, the compute kernel pops them and pushes one result tile per output
 * position, and the writer drains those to DRAM. Nothing but tile order and tile counts ties them
 * together, so a changed loop in one needs the matching change in the others. The reader decides
 * on C by its address and the compute kernel by beta's bits; if these disagree, one side waits
 * forever on buffer 2.
 */
#include "krel/targets/tenstorrent/blas/tt_gemm_kernels.h"

namespace krel::tenstorrent::blas {

// Walks the output tiles row by row from output_tile_start_id; A advances along its row, B down
// its column in steps of Nt. With Mt = 2, Kt = 3, Nt = 2 and start 1, the first tile reads A 0, 1,
// 2 and B 1, 3, 5; the column wrap then leaves itileA at 3 and itileB at 0, the start of output
// tile 2. Inside a row itileA goes back by Kt to reuse the same A tiles. The C read has no barrier
// of its own: the one in the kt loop covers it before C is pushed, so Kt must be at least 1. Nt
// and MtNt are divisors and must not be 0.
const std::string reader_kernel_gemm_simple = R"KERNEL(#include <stdint.h>
#include "dataflow_api.h"
#include "debug/dprint.h"

void kernel_main() {
    uint32_t src0_addr = get_arg_val<uint32_t>(0);
    uint32_t src1_addr = get_arg_val<uint32_t>(1);
    uint32_t Mt = get_arg_val<uint32_t>(2);
    uint32_t Kt = get_arg_val<uint32_t>(3);
    uint32_t Nt = get_arg_val<uint32_t>(4);
    uint32_t MtKt = get_arg_val<uint32_t>(5);
    uint32_t KtNt = get_arg_val<uint32_t>(6);
    uint32_t batch = get_arg_val<uint32_t>(7);
    uint32_t bcast_B = get_arg_val<uint32_t>(8);
    uint32_t output_tile_start_id = get_arg_val<uint32_t>(9);
    uint32_t num_output_tiles = get_arg_val<uint32_t>(10);
    uint32_t MtNt = get_arg_val<uint32_t>(11);
    uint32_t c_in_addr = get_arg_val<uint32_t>(12);

    uint32_t src0_is_dram = get_compile_time_arg_val(0);
    uint32_t src1_is_dram = get_compile_time_arg_val(1);
    DPRINT << "tt_reader_gemm_simple: Mt " << Mt << " MtKt " << MtKt << " batch " << batch << " dram "
           << src0_is_dram << " " << src1_is_dram << ENDL();

    constexpr uint32_t cb_id_a = 0;
    constexpr uint32_t cb_id_b = 1;
    constexpr uint32_t cb_id_in_c = 2;

    const uint32_t a_tile_bytes = get_tile_size(cb_id_a);
    const DataFormat a_data_format = get_dataformat(cb_id_a);
    const uint32_t b_tile_bytes = get_tile_size(cb_id_b);
    const DataFormat b_data_format = get_dataformat(cb_id_b);
    const uint32_t c_tile_bytes = get_tile_size(cb_id_in_c);
    const DataFormat c_data_format = get_dataformat(cb_id_in_c);

    const InterleavedAddrGenFast<true> s0 = {
        .bank_base_address = src0_addr, .page_size = a_tile_bytes, .data_format = a_data_format};
    const InterleavedAddrGenFast<true> s1 = {
        .bank_base_address = src1_addr, .page_size = b_tile_bytes, .data_format = b_data_format};
    const InterleavedAddrGenFast<true> s2 = {
        .bank_base_address = c_in_addr, .page_size = c_tile_bytes, .data_format = c_data_format};

    uint32_t itileA = output_tile_start_id / Nt * Kt;
    uint32_t outbatch = output_tile_start_id % MtNt;
    uint32_t itileB_batch = output_tile_start_id % Nt;
    uint32_t itileB = itileB_batch;
    if (bcast_B == 0) {
        itileB += output_tile_start_id / MtNt * KtNt;
    }

    for (uint32_t n = 0; n < num_output_tiles; n++) {
        if (c_in_addr != 0) {
            cb_reserve_back(cb_id_in_c, 1);
            noc_async_read_tile(output_tile_start_id + n, s2, get_write_ptr(cb_id_in_c));
        }
        for (uint32_t kt = 0; kt < Kt; kt++) {
            cb_reserve_back(cb_id_a, 1);
            noc_async_read_tile(itileA, s0, get_write_ptr(cb_id_a));
            cb_reserve_back(cb_id_b, 1);
            noc_async_read_tile(itileB, s1, get_write_ptr(cb_id_b));
            noc_async_read_barrier();
            cb_push_back(cb_id_a, 1);
            cb_push_back(cb_id_b, 1);
            itileA += 1;
            itileB += Nt;
        }
        if (c_in_addr != 0) {
            cb_push_back(cb_id_in_c, 1);
        }

        outbatch += 1;
        itileB_batch += 1;
        itileB -= KtNt;
        itileB += 1;

        if (itileB_batch == Nt) {
            itileB_batch = 0;
            itileB -= Nt;
            if (outbatch == MtNt) {
                if (bcast_B == 0) {
                    itileB += KtNt;
                }
                outbatch = 0;
            }
        } else {
            itileA -= Kt;
        }
    }
}
)KERNEL";

// matmul_tiles adds into register 0, so the Kt calls build the sum there while A and B need only
// one tile at a time. Alpha is applied before C is added and so scales the product alone: a sum of
// 5, alpha 2, C 3 and beta 1 give 13. C goes through register 2 to keep the sum intact.
// copy_tile_init sets the unpacker up for C, hence the second mm_init before the next output tile.
// Beta is tested by its bits, so -0.0 would count as non-zero here and has to arrive as 0. The
// product batch * Mt * Nt must equal the reader's num_output_tiles.
const std::string compute_kernel_gemm_simple = R"KERNEL(#include <cstdint>
#include "compute_kernel_api/tile_move_copy.h"
#include "compute_kernel_api/matmul.h"
#include "compute_kernel_api/eltwise_unary/binop_with_scalar.h"
#include "compute_kernel_api/eltwise_binary_sfpu.h"
#include <debug/dprint.h>

namespace NAMESPACE {
void MAIN {
    uint32_t batch = get_arg_val<uint32_t>(0);
    uint32_t Mt = get_arg_val<uint32_t>(1);
    uint32_t Kt = get_arg_val<uint32_t>(2);
    uint32_t Nt = get_arg_val<uint32_t>(3);
    uint32_t alpha = get_arg_val<uint32_t>(4);
    uint32_t beta = get_arg_val<uint32_t>(5);

    constexpr uint32_t cb_a = 0;
    constexpr uint32_t cb_b = 1;
    constexpr uint32_t cb_in_c = 2;
    constexpr uint32_t cb_out_c = 3;
    // The bits of 1.0f: a factor that needs no multiplication.
    constexpr uint32_t one_bits = 0x3f800000u;

    mm_init(cb_a, cb_b, cb_out_c);
    binop_with_scalar_tile_init();

    for (uint32_t nb = 0; nb < batch; ++nb) {
        for (uint32_t mt = 0; mt < Mt; ++mt) {
            for (uint32_t nt = 0; nt < Nt; ++nt) {
                tile_regs_acquire();
                tile_regs_wait();
                for (uint32_t kt = 0; kt < Kt; ++kt) {
                    cb_wait_front(cb_a, 1);
                    cb_wait_front(cb_b, 1);
                    matmul_tiles(cb_a, cb_b, 0, 0, 0, false);
                    cb_pop_front(cb_a, 1);
                    cb_pop_front(cb_b, 1);
                }
                if (alpha != one_bits) {
                    mul_unary_tile(0, alpha);
                }
                if (beta != 0) {
                    copy_tile_init(cb_in_c);
                    cb_wait_front(cb_in_c, 1);
                    copy_tile(cb_in_c, 0, 2);
                    if (beta != one_bits) {
                        mul_unary_tile(2, beta);
                    }
                    add_binary_tile(0, 2, 0);
                    cb_pop_front(cb_in_c, 1);
                    mm_init(cb_a, cb_b, cb_out_c);
                }
                tile_regs_commit();
                cb_reserve_back(cb_out_c, 1);
                pack_tile(0, cb_out_c);
                cb_push_back(cb_out_c, 1);
                tile_regs_release();
            }
        }
    }
}
}  // namespace NAMESPACE
)KERNEL";

// Output tiles carry no index, so start_id and num_tiles must match the range the reader was
// given: start 4 with 3 tiles writes pages 4, 5 and 6. The barrier comes before the pop because
// the write still reads from the buffer page, which the compute kernel may refill once it is
// popped. With BACKWARDS the loop tests for inequality since end_id can wrap below 0: start 2 with
// 3 tiles writes 2, 1, 0 and then stops at the wrapped value. With OUT_SHARDED the tiles stay in
// the buffer, which must therefore hold all num_tiles at once.
const std::string generic_tt_writer_unary_interleaved = R"KERNEL(#include "dataflow_api.h"
#include <debug/dprint.h>

void kernel_main() {
    uint32_t dst_addr = get_arg_val<uint32_t>(0);
    uint32_t num_tiles = get_arg_val<uint32_t>(1);
    uint32_t start_id = get_arg_val<uint32_t>(2);

    const uint32_t cb_id_out = get_compile_time_arg_val(0);
    uint32_t dst_is_dram = get_compile_time_arg_val(1);
    DPRINT << "tt_writer_mat: dram " << dst_is_dram << ENDL();

    const uint32_t tile_bytes = get_tile_size(cb_id_out);
    const DataFormat data_format = get_dataformat(cb_id_out);
    const InterleavedAddrGenFast<true> s = {
        .bank_base_address = dst_addr, .page_size = tile_bytes, .data_format = data_format};

#ifdef OUT_SHARDED
    cb_wait_front(cb_id_out, num_tiles);
#else
#ifdef BACKWARDS
    uint32_t end_id = start_id - num_tiles;
    for (uint32_t i = start_id; i != end_id; --i) {
#else
    uint32_t end_id = start_id + num_tiles;
    for (uint32_t i = start_id; i < end_id; ++i) {
#endif
        cb_wait_front(cb_id_out, 1);
        uint32_t l1_read_addr = get_read_ptr(cb_id_out);
        noc_async_write_tile(i, s, l1_read_addr);
        noc_async_write_barrier();
        cb_pop_front(cb_id_out, 1);
    }
#endif
}
)KERNEL";

}  // namespace krel::tenstorrent::blas
