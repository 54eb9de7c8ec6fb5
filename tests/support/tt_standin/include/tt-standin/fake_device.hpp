// The tests' view of the stand-in device behind tt-metalium/host_api.hpp: its shape, what programs were
// launched and with what, every host/device transfer, and the faults it noticed without being able to
// refuse them at once (host memory changed under a non-blocking write, buffers left on a closing device).
// At process exit the stand-in prints one line per device still open, per buffer still allocated and per
// fault nobody took, and then ends the process with status 3, so that a leak fails the test process that
// made it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tt-metalium/host_api.hpp"

namespace tt::standin {

struct Config {
    // Devices 0 .. devices - 1.
    int devices = 1;
    tt::tt_metal::CoreCoord grid{8, 8};
    std::size_t command_queues = 2;
    // The L1 memory of each core, which holds its circular buffers.
    std::uint32_t l1_bytes = 1 << 20;
    // How long a kernel may wait on a circular buffer before the watchdog calls it a stall.
    std::uint32_t stall_timeout_ms = 5000;
};
// For devices opened afterwards; std::invalid_argument for an empty grid or no queue.
void configure(const Config& config);
Config configuration();

struct CircularBufferRecord {
    std::vector<tt::tt_metal::CoreCoord> cores;
    std::uint32_t total_size = 0;
    std::map<std::uint8_t, tt::DataFormat> data_formats;
    std::map<std::uint8_t, std::uint32_t> page_sizes;
};

enum class KernelKind { Reader, Writer, Compute };

struct KernelRecord {
    std::string file_name;
    KernelKind kind = KernelKind::Reader;
    std::vector<tt::tt_metal::CoreCoord> cores;
    std::vector<std::uint32_t> compile_args;
    std::map<std::string, std::string> defines;
    bool fp32_dest_acc_en = false;
    std::map<tt::tt_metal::CoreCoord, std::vector<std::uint32_t>> runtime_args;
    std::vector<std::uint32_t> common_runtime_args;
};

struct ProgramRecord {
    std::vector<CircularBufferRecord> circular_buffers;
    std::vector<KernelRecord> kernels;
};

// One kernel on one core during a launch.
struct KernelRunRecord {
    std::string file_name;
    tt::tt_metal::CoreCoord core;
    // False when no kernel library registered the file: the kernel was not run.
    bool emulated = false;
    // Profiler zone name to the number of times the kernel entered it.
    std::map<std::string, std::uint32_t> zones;
    // Its device print, line by line.
    std::vector<std::string> printed;
};

// Bytes a launch moved between one DRAM buffer and L1, by the buffer's address and the byte offset of
// the access in it: the number of accesses there and the bytes of the last one.
struct DramAccess {
    std::uint32_t count = 0;
    std::uint32_t size = 0;
};
using DramAccesses = std::map<std::pair<std::uint32_t, std::uint64_t>, DramAccess>;

struct LaunchRecord {
    int device = 0;
    std::uint32_t queue = 0;
    bool blocking = false;
    ProgramRecord program;
    // Core by core (row by row), the kernels of each core in the program's order.
    std::vector<KernelRunRecord> runs;
    DramAccesses dram_reads;
    DramAccesses dram_writes;
};

struct TransferRecord {
    enum Direction { Write, Read } direction = Write;
    int device = 0;
    std::uint32_t queue = 0;
    std::uint32_t buffer_address = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    bool blocking = false;
};

// Launches and transfers in the order they ran.
std::vector<LaunchRecord> launches();
std::vector<TransferRecord> transfers();
// The faults noticed so far, which the exit report then no longer names.
std::vector<std::string> take_faults();

std::size_t open_device_count();
// The open device of that number, or null.
tt::tt_metal::IDevice* open_device(int id);
std::size_t live_buffer_count();
// The buffer's bytes as the device holds them now.
std::vector<std::uint8_t> buffer_bytes(const tt::tt_metal::Buffer& buffer);

// Forgets launches, transfers and faults; std::logic_error while a device is open or a buffer allocated.
void reset();

}  // namespace tt::standin
