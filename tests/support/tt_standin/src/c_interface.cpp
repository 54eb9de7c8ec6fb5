// The stand-in's records for callers without C++ linkage (Python tests through ctypes): counts, the bytes
// transferred, the faults as text, and the compute models of the fixed DOT and GEMM kernel files.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tt-standin/compute_models.hpp"
#include "tt-standin/fake_device.hpp"

extern "C" {

__attribute__((visibility("default"))) std::size_t tt_standin_open_device_count() {
    return tt::standin::open_device_count();
}

__attribute__((visibility("default"))) std::size_t tt_standin_live_buffer_count() {
    return tt::standin::live_buffer_count();
}

__attribute__((visibility("default"))) std::size_t tt_standin_launch_count() {
    return tt::standin::launches().size();
}

// Host/device transfers so far in one direction (0 host to device, 1 device to host): how many, and how
// many bytes they moved.
__attribute__((visibility("default"))) std::size_t tt_standin_transfer_count(int direction) {
    std::size_t count = 0;
    for (const tt::standin::TransferRecord& transfer : tt::standin::transfers()) {
        count += static_cast<int>(transfer.direction) == direction ? 1 : 0;
    }
    return count;
}

__attribute__((visibility("default"))) std::uint64_t tt_standin_transfer_bytes(int direction) {
    std::uint64_t bytes = 0;
    for (const tt::standin::TransferRecord& transfer : tt::standin::transfers()) {
        bytes += static_cast<int>(transfer.direction) == direction ? transfer.size : 0;
    }
    return bytes;
}

// Kernel runs of every launch so far that no kernel library (nor model) ran.
__attribute__((visibility("default"))) std::size_t tt_standin_unemulated_run_count() {
    std::size_t count = 0;
    for (const tt::standin::LaunchRecord& launch : tt::standin::launches()) {
        for (const tt::standin::KernelRunRecord& run : launch.runs) {
            count += run.emulated ? 0 : 1;
        }
    }
    return count;
}

// The faults noticed since the last call, one per line; the text stays valid until the next call.
__attribute__((visibility("default"))) const char* tt_standin_take_faults() {
    static std::string text;
    text.clear();
    for (const std::string& fault : tt::standin::take_faults()) {
        text += fault + "\n";
    }
    return text.c_str();
}

// 0 runs the DOT model for the file, 1 the GEMM model, until the handle is released; null for another
// model number.
__attribute__((visibility("default"))) void* tt_standin_register_compute_model(const char* file, int model) {
    if (model != 0 && model != 1) {
        return nullptr;
    }
    return new tt::standin::ComputeModelRegistration(file, model == 0 ? tt::standin::ComputeModel::Dot
                                                                      : tt::standin::ComputeModel::Gemm);
}

__attribute__((visibility("default"))) void tt_standin_release_compute_model(void* registration) {
    delete static_cast<tt::standin::ComputeModelRegistration*>(registration);
}
}
