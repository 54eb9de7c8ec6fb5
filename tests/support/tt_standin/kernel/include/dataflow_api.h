// The data-movement kernel interface of the stand-in, as Tenstorrent kernels call it: runtime, common
// runtime and compile-time arguments, tensor accessors and interleaved address generators over DRAM
// buffers, page and tile reads and writes with their barriers, and the circular buffers of the core. It
// is written from what the generated kernels print; the calls run on the kernel emulation of the stand-in
// library (tt-standin/kernel_emulation.hpp), which checks every DRAM and L1 access, completes a transfer
// only at its barrier and holds accessors and address generators to their buffer's page size.
// Compile-time arguments are read when the kernel runs: one kernel library serves every launch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "tt-standin/kernel_args.hpp"
#include "tt-standin/kernel_emulation.hpp"

// Where the accessor description of one buffer starts among the compile-time and the common runtime
// arguments. The host's TensorAccessorArgs::append_to adds one compile-time word (1 for DRAM) and no
// common runtime word, so the next description starts one compile-time word later.
template <std::uint32_t CompileTimeOffset, std::uint32_t CommonRuntimeOffset> struct TensorAccessorArgs {
    static constexpr std::uint32_t compile_time_offset = CompileTimeOffset;
    static constexpr std::uint32_t common_runtime_offset = CommonRuntimeOffset;

    constexpr std::uint32_t next_compile_time_args_offset() const { return CompileTimeOffset + 1; }
    constexpr std::uint32_t next_common_runtime_args_offset() const { return CommonRuntimeOffset; }
};

// Pages of one interleaved DRAM buffer: page p starts p * page_size bytes into the buffer.
class TensorAccessor {
public:
    // A fault when the compile-time word of the description is not that of a DRAM buffer (the host
    // appended the descriptions in another order than the kernel reads them), or when the page size is not
    // the buffer's.
    template <class Args>
    TensorAccessor(const Args& args, std::uint32_t bank_base_address, std::uint32_t page_size)
        : address_(bank_base_address), page_size_(page_size) {
        static_cast<void>(args);
        check_layout(Args::compile_time_offset);
        tt::standin::kernel::check_page_size(bank_base_address, page_size, "a tensor accessor");
    }

    std::uint32_t address() const { return address_; }
    std::uint32_t page_size() const { return page_size_; }

private:
    void check_layout(std::uint32_t compile_time_offset) const;

    std::uint32_t address_;
    std::uint32_t page_size_;
};

// A DRAM (or L1) buffer whose pages are tiles of page_size bytes (checked against the buffer's at each
// transfer: an aggregate has no constructor to check it in).
template <bool IsDram> struct InterleavedAddrGenFast {
    std::uint32_t bank_base_address;
    std::uint32_t page_size;
    DataFormat data_format;
};

// Page `page` of the buffer into L1 (from `offset` bytes into the page on, the rest of the page).
inline void noc_async_read_page(std::uint32_t page, const TensorAccessor& accessor, std::uint32_t l1_address,
                                std::uint32_t offset = 0) {
    tt::standin::kernel::dram_to_l1(accessor.address(), std::uint64_t{page} * accessor.page_size() + offset,
                                    l1_address,
                                    accessor.page_size() - (offset < accessor.page_size() ? offset : 0));
}

// A whole page from L1 into page `page` of the buffer.
inline void noc_async_write_page(std::uint32_t page, const TensorAccessor& accessor,
                                 std::uint32_t l1_address) {
    tt::standin::kernel::l1_to_dram(accessor.address(), std::uint64_t{page} * accessor.page_size(),
                                    l1_address, accessor.page_size());
}

// `size` bytes from L1 into page `page` of the buffer, `offset` bytes into the page.
inline void noc_async_write_page(std::uint32_t page, const TensorAccessor& accessor, std::uint32_t l1_address,
                                 std::uint32_t size, std::uint32_t offset) {
    tt::standin::kernel::l1_to_dram(accessor.address(), std::uint64_t{page} * accessor.page_size() + offset,
                                    l1_address, size);
}

template <bool IsDram>
void noc_async_read_tile(std::uint32_t tile, const InterleavedAddrGenFast<IsDram>& generator,
                         std::uint32_t l1_address) {
    tt::standin::kernel::check_page_size(generator.bank_base_address, generator.page_size,
                                         "an address generator");
    tt::standin::kernel::dram_to_l1(generator.bank_base_address, std::uint64_t{tile} * generator.page_size,
                                    l1_address, generator.page_size);
}

template <bool IsDram>
void noc_async_write_tile(std::uint32_t tile, const InterleavedAddrGenFast<IsDram>& generator,
                          std::uint32_t l1_address) {
    tt::standin::kernel::check_page_size(generator.bank_base_address, generator.page_size,
                                         "an address generator");
    tt::standin::kernel::l1_to_dram(generator.bank_base_address, std::uint64_t{tile} * generator.page_size,
                                    l1_address, generator.page_size);
}

// A read is done, its bytes in L1, by the next read barrier; a write has left L1 once flushed and is in
// DRAM by the next write barrier.
inline void noc_async_read_barrier() {
    tt::standin::kernel::read_barrier();
}
inline void noc_async_write_barrier() {
    tt::standin::kernel::write_barrier();
}
inline void noc_async_writes_flushed() {
    tt::standin::kernel::writes_flushed();
}

inline void cb_reserve_back(std::uint32_t cb, std::uint32_t pages) {
    tt::standin::kernel::cb_reserve_back(cb, pages);
}
inline void cb_push_back(std::uint32_t cb, std::uint32_t pages) {
    tt::standin::kernel::cb_push_back(cb, pages);
}
inline void cb_wait_front(std::uint32_t cb, std::uint32_t pages) {
    tt::standin::kernel::cb_wait_front(cb, pages);
}
inline void cb_pop_front(std::uint32_t cb, std::uint32_t pages) {
    tt::standin::kernel::cb_pop_front(cb, pages);
}
// The L1 address of the page the producer fills next and of the page the consumer reads next.
inline std::uint32_t get_write_ptr(std::uint32_t cb) {
    return tt::standin::kernel::cb_write_address(cb);
}
inline std::uint32_t get_read_ptr(std::uint32_t cb) {
    return tt::standin::kernel::cb_read_address(cb);
}
inline std::uint32_t get_tile_size(std::uint32_t cb) {
    return tt::standin::kernel::cb_page_size(cb);
}
inline DataFormat get_dataformat(std::uint32_t cb) {
    return tt::standin::kernel::cb_data_format(cb);
}
