// The host interface of the TT-Metalium stand-in: what generated Tenstorrent host code calls to open a
// device, make buffers in its DRAM, move data through command queues, and describe and launch programs
// (circular buffers, kernels, their arguments). It is written from what the generated code prints and
// expects of the interface, for tests only; it is never installed. The device behind it lives in host
// memory (src/fake_device.cpp) and checks what real hardware would punish: every buffer access stays
// inside the buffer and on whole pages, a non-blocking write reads the caller's memory only when the queue
// runs its next command, a closed device is never used again, and nothing is left open at exit.
// tt-standin/fake_device.hpp is the tests' view of the device's records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "tt-metalium/core_coord.hpp"

namespace tt {

enum class DataFormat : std::uint8_t {
    Float32 = 0,
    Int32 = 1,
    UInt32 = 2,
};

// The largest multiple of `b` not above `a`; std::invalid_argument for b = 0.
std::uint64_t round_down(std::uint64_t a, std::uint64_t b);

}  // namespace tt

namespace tt::standin {
struct ProgramState;
class Device;
}  // namespace tt::standin

namespace tt::tt_metal {

using DeviceAddr = std::uint64_t;
using KernelHandle = std::uint32_t;
using CBHandle = std::uintptr_t;
// Where a circular buffer, a kernel or a set of runtime arguments applies.
using CoreSpec = std::variant<CoreCoord, CoreRange, CoreRangeSet>;

class IDevice;

// One of a device's command queues. Commands run in order; a non-blocking one runs when the queue's next
// command is issued (or at Finish or CloseDevice), a blocking one runs every earlier command and then
// itself before it returns.
class CommandQueue {
public:
    IDevice& device() const;
    std::uint32_t id() const { return id_; }

private:
    friend class tt::standin::Device;
    CommandQueue(tt::standin::Device& device, std::uint32_t id) : device_(&device), id_(id) {}
    tt::standin::Device* device_;
    std::uint32_t id_;
};

class IDevice {
public:
    IDevice(const IDevice&) = delete;
    IDevice& operator=(const IDevice&) = delete;

    int id() const;
    // The extent of the compute grid: x columns, y rows.
    CoreCoord compute_with_storage_grid_size() const;
    std::size_t num_hw_cqs() const;
    // std::out_of_range for a queue the device does not have.
    CommandQueue& command_queue(std::size_t cq_id = 0);
    bool is_initialized() const;

private:
    friend class tt::standin::Device;
    explicit IDevice(tt::standin::Device& device) : device_(&device) {}
    tt::standin::Device* device_;
};

// Opens the device; std::runtime_error for a number the stand-in does not have or a device already open.
IDevice* CreateDevice(int device_id);
// Runs what its queues still hold, reports buffers it still holds (tt-standin/fake_device.hpp) and closes
// it; every later use of the device fails. True on success.
bool CloseDevice(IDevice* device);

enum class BufferType { DRAM, L1 };

struct InterleavedBufferConfig {
    IDevice* device = nullptr;
    DeviceAddr size = 0;
    DeviceAddr page_size = 0;
    BufferType buffer_type = BufferType::DRAM;
};

// A part of a buffer, in bytes from its start.
struct BufferRegion {
    DeviceAddr offset = 0;
    DeviceAddr size = 0;
};

// A buffer in device memory, released when its last owner lets go of it.
class Buffer {
public:
    ~Buffer();
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    // Its device address, which kernels receive as an argument.
    std::uint32_t address() const { return address_; }
    DeviceAddr size() const { return size_; }
    DeviceAddr page_size() const { return page_size_; }
    DeviceAddr num_pages() const { return size_ / page_size_; }
    BufferType buffer_type() const { return buffer_type_; }
    IDevice* device() const { return device_; }

private:
    friend std::shared_ptr<Buffer> CreateBuffer(const InterleavedBufferConfig& config);
    Buffer(IDevice* device, std::uint32_t address, DeviceAddr size, DeviceAddr page_size, BufferType type)
        : device_(device), address_(address), size_(size), page_size_(page_size), buffer_type_(type) {}
    IDevice* device_;
    std::uint32_t address_;
    DeviceAddr size_;
    DeviceAddr page_size_;
    BufferType buffer_type_;
};

// std::invalid_argument for a size of 0, a page size of 0 or a size that is not a whole number of pages.
std::shared_ptr<Buffer> CreateBuffer(const InterleavedBufferConfig& config);

// Whole-buffer transfers: buffer->size() bytes.
void EnqueueWriteBuffer(CommandQueue& cq, const std::shared_ptr<Buffer>& buffer, const void* src,
                        bool blocking);
void EnqueueReadBuffer(CommandQueue& cq, const std::shared_ptr<Buffer>& buffer, void* dst, bool blocking);
// Transfers of a region, which must lie inside the buffer and begin and end on page boundaries.
void EnqueueWriteSubBuffer(CommandQueue& cq, const std::shared_ptr<Buffer>& buffer, const void* src,
                           const BufferRegion& region, bool blocking);
void EnqueueReadSubBuffer(CommandQueue& cq, const std::shared_ptr<Buffer>& buffer, void* dst,
                          const BufferRegion& region, bool blocking);
// Runs every command the queue holds.
void Finish(CommandQueue& cq);

// A device program: circular buffers, kernels and their arguments, launched with EnqueueProgram.
class Program {
public:
    Program();
    ~Program();
    Program(Program&& other) noexcept;
    Program& operator=(Program&& other) noexcept;
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    tt::standin::ProgramState& state() const { return *state_; }

private:
    std::unique_ptr<tt::standin::ProgramState> state_;
};

class CircularBufferConfig {
public:
    CircularBufferConfig(std::uint32_t total_size,
                         const std::map<std::uint8_t, tt::DataFormat>& data_formats);
    // std::invalid_argument for an index without a data format.
    CircularBufferConfig& set_page_size(std::uint8_t buffer_index, std::uint32_t page_size);

    std::uint32_t total_size() const { return total_size_; }
    const std::map<std::uint8_t, tt::DataFormat>& data_formats() const { return data_formats_; }
    const std::map<std::uint8_t, std::uint32_t>& page_sizes() const { return page_sizes_; }

private:
    std::uint32_t total_size_;
    std::map<std::uint8_t, tt::DataFormat> data_formats_;
    std::map<std::uint8_t, std::uint32_t> page_sizes_;
};

// std::invalid_argument for an index without a page size, a total size that is 0 or no whole number of
// pages, an index above 31, or an index that the program already uses on one of the cores.
CBHandle CreateCircularBuffer(Program& program, const CoreSpec& cores, const CircularBufferConfig& config);

enum class DataMovementProcessor { RISCV_0 = 0, RISCV_1 = 1 };

struct DataMovementConfig {
    DataMovementProcessor processor = DataMovementProcessor::RISCV_0;
    std::vector<std::uint32_t> compile_args;
    std::map<std::string, std::string> defines;
};

// The data-movement kernel that brings data in (on the first data-movement processor).
struct ReaderDataMovementConfig : DataMovementConfig {
    ReaderDataMovementConfig(std::vector<std::uint32_t> compile_args = {},
                             std::map<std::string, std::string> defines = {});
};

// The data-movement kernel that takes results out (on the second data-movement processor).
struct WriterDataMovementConfig : DataMovementConfig {
    WriterDataMovementConfig(std::vector<std::uint32_t> compile_args = {},
                             std::map<std::string, std::string> defines = {});
};

struct ComputeConfig {
    bool fp32_dest_acc_en = false;
    std::vector<std::uint32_t> compile_args = {};
    std::map<std::string, std::string> defines = {};
};

// std::invalid_argument when the kernel source does not exist, or when a data-movement processor runs
// another kernel of the program on one of the cores.
KernelHandle CreateKernel(Program& program, const std::string& file_name, const CoreSpec& cores,
                          const DataMovementConfig& config);
KernelHandle CreateKernel(Program& program, const std::string& file_name, const CoreSpec& cores,
                          const ComputeConfig& config);

// Per core; std::invalid_argument for a kernel the program does not have or a core it does not run on.
void SetRuntimeArgs(Program& program, KernelHandle kernel, const CoreSpec& cores,
                    const std::vector<std::uint32_t>& runtime_args);
// Shared by every core of the kernel.
void SetCommonRuntimeArgs(Program& program, KernelHandle kernel,
                          const std::vector<std::uint32_t>& runtime_args);

// std::invalid_argument when a core of the program lies outside the device's grid.
void EnqueueProgram(CommandQueue& cq, Program& program, bool blocking);

}  // namespace tt::tt_metal

namespace tt::standin::detail {

inline void format_next(std::ostringstream& out, const char*& format) {
    out << format;
    format += std::char_traits<char>::length(format);
}

template <class First, class... Rest>
void format_next(std::ostringstream& out, const char*& format, const First& first, const Rest&... rest) {
    const std::string text(format);
    const std::size_t hole = text.find("{}");
    if (hole == std::string::npos) {
        out << text;
        format += text.size();
        return;
    }
    out << text.substr(0, hole) << first;
    format += hole + 2;
    format_next(out, format, rest...);
}

inline std::string format_message() {
    return "";
}

// The message with each "{}" replaced by the next argument, as the assertions of TT-Metalium format it.
template <class... Args> std::string format_message(const char* format, const Args&... args) {
    std::ostringstream out;
    format_next(out, format, args...);
    return out.str();
}

[[noreturn]] void assertion_failed(const char* condition, const char* file, int line,
                                   const std::string& message);

}  // namespace tt::standin::detail

// Throws std::runtime_error whose text begins with the formatted message; the stand-in checks in every
// build, so a test sees what a debug build of the real library would stop at.
#define TT_ASSERT(condition, ...)                                                                            \
    do {                                                                                                     \
        if (!(condition)) {                                                                                  \
            ::tt::standin::detail::assertion_failed(#condition, __FILE__, __LINE__,                          \
                                                    ::tt::standin::detail::format_message(__VA_ARGS__));     \
        }                                                                                                    \
    } while (0)
