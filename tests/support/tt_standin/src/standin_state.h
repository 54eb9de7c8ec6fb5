// What the two halves of the stand-in share: the process-wide state under its mutex, and a program's
// records before launch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tt-metalium/host_api.hpp"
#include "tt-standin/fake_device.hpp"

namespace tt::standin {

class Device;

struct BufferState {
    std::uint64_t size = 0;
    std::uint64_t page_size = 0;
    std::vector<std::uint8_t> bytes;
};

struct State {
    std::mutex mutex;
    Config config;
    // Every device ever opened, closed ones too.
    std::vector<std::unique_ptr<Device>> devices;
    std::vector<LaunchRecord> launches;
    std::vector<TransferRecord> transfers;
    std::vector<std::string> faults;
    std::size_t live_buffers = 0;
};

State& state();
// The device behind a handle; std::invalid_argument for null or a handle CreateDevice never returned.
// The caller holds the mutex.
Device& device_of(const tt_metal::IDevice* handle, const char* use);
void add_fault(const std::string& fault);
// Queues the launch of the program as recorded; the caller holds the mutex.
void submit_launch(tt_metal::CommandQueue& cq, LaunchRecord record, bool blocking);

// Runs the kernels of a launch, core by core, on the kernel emulation (kernel/kernel_runtime.cpp):
// `buffer_at` finds a DRAM buffer of the device by its address (null when there is none). What the run
// shows goes into the record; its faults into the state's. The caller holds the mutex.
void run_kernels(LaunchRecord& record, const std::function<BufferState*(std::uint32_t)>& buffer_at);

struct ProgramState {
    ProgramRecord record;
};

}  // namespace tt::standin
