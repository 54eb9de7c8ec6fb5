// What the two halves of the stand-in share: the process-wide state under its mutex, and a program's
// records before launch.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tt-metalium/host_api.hpp"
#include "tt-standin/fake_device.hpp"

namespace tt::standin {

class Device;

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

struct ProgramState {
    ProgramRecord record;
};

}  // namespace tt::standin
