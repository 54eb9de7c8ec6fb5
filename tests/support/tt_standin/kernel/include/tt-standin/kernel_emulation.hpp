// What the kernel headers of the stand-in (dataflow_api.h, debug/dprint.h, tools/profiler/
// kernel_profiler.hpp) share with the stand-in library that runs the kernels: the calls through which a
// kernel reaches the core it runs on (its arguments, its L1 memory and circular buffers, the DRAM of its
// device) and the registration of a kernel under the name of its source file. A kernel runs on a host
// thread; every call below acts for the kernel of the calling thread and notes what real hardware would
// punish (an access outside a buffer or outside L1, an argument nobody set, a circular buffer that never
// fills) as a fault of the launch instead of going on with undefined data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The circular-buffer and accessor data formats, as the host's tt::DataFormat numbers them.
enum class DataFormat : std::uint8_t {
    Float32 = 0,
    Int32 = 1,
    UInt32 = 2,
};

namespace tt::standin::kernel {

using KernelMain = void (*)();

// Files `main` as the kernel of the source file `file` for as long as it lives (a kernel library keeps
// one per kernel file, so unloading the library withdraws its kernels). The file name is compared as a
// path, after making it absolute and normal.
class Registration {
public:
    Registration(const char* file, KernelMain main);
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

private:
    std::string file_;
};

// `size` bytes of the runtime (or common runtime) arguments from word `index` on; zeros and a fault
// past the words the host set.
const void* runtime_arg_bytes(std::uint32_t index, std::size_t size, bool common);
std::uint32_t compile_time_arg(std::uint32_t index);

// Transfers between a DRAM buffer (by its address) and the core's L1, as the NoC runs them: issued now,
// done by the calling kernel's next barrier of their direction. Until then the L1 of a read keeps its old
// bytes and the DRAM of a write its old ones; a write takes its L1 bytes when its writes are flushed or at
// its barrier, whichever comes first. An access outside either memory is a fault and transfers nothing; a
// kernel that ends with a transfer its barrier never completed is a fault.
void dram_to_l1(std::uint32_t buffer_address, std::uint64_t offset, std::uint32_t l1_address,
                std::uint32_t size);
void l1_to_dram(std::uint32_t buffer_address, std::uint64_t offset, std::uint32_t l1_address,
                std::uint32_t size);
void read_barrier();
void write_barrier();
void writes_flushed();
// A fault unless the DRAM buffer at the address exists and has pages of `page_size` bytes; `what` names
// the accessor or address generator that assumes them.
void check_page_size(std::uint32_t buffer_address, std::uint32_t page_size, const char* what);

// Circular buffers of the core: waits block until another kernel of the core moves the buffer on, and
// a wait that lasts longer than the stand-in's watchdog allows is a stall, which ends the core's kernels.
void cb_reserve_back(std::uint32_t cb, std::uint32_t pages);
void cb_push_back(std::uint32_t cb, std::uint32_t pages);
void cb_wait_front(std::uint32_t cb, std::uint32_t pages);
void cb_pop_front(std::uint32_t cb, std::uint32_t pages);
std::uint32_t cb_write_address(std::uint32_t cb);
std::uint32_t cb_read_address(std::uint32_t cb);
std::uint32_t cb_page_size(std::uint32_t cb);
::DataFormat cb_data_format(std::uint32_t cb);

// Text of the device print, kept with the launch line by line.
void print_text(const std::string& text);
void print_end_line();
// A profiler zone entered.
void enter_zone(const char* name);

}  // namespace tt::standin::kernel
