// What the offload-map tests share: the two offload runtimes as the tests see them, their schedules, and
// the registration of every dispatcher an offloaded program needs.
#pragma once

#include <string>
#include <vector>

#include "kernel_map_fixture.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/targets/cuda/cuda_offload_map_dispatcher.h"
#include "krel/targets/rocm/rocm_offload_map_dispatcher.h"

namespace krel::codegen::testing::offload_maps {

struct OffloadRuntime {
    std::string value;      // "CUDA_Offload"
    std::string storage;    // "NV_Generic"
    std::string extension;  // "cu"
    bool cuda;
};

inline const std::vector<OffloadRuntime>& offload_runtimes() {
    static const std::vector<OffloadRuntime> all{{"CUDA_Offload", "NV_Generic", "cu", true},
                                                 {"ROCM_Offload", "AMD_Generic", "rocm.cpp", false}};
    return all;
}

inline void register_offload_dispatchers() {
    kernel_maps::register_kernel_dispatchers();
    cuda::register_cuda_offload_map_dispatcher();
    rocm::register_rocm_offload_map_dispatcher();
}

// The runtime's offload schedule at `level` ("X_GRID", ...) with "parallel_size"; "nested_sync" "true"
// when asked.
inline structured_control_flow::ScheduleType offload(const OffloadRuntime& runtime, const std::string& level,
                                                     int parallel_size, bool nested_sync = false) {
    structured_control_flow::ScheduleType schedule(runtime.value,
                                                   structured_control_flow::ScheduleTypeCategory_Offloader);
    schedule.set_property("target_level", level);
    schedule.set_property("parallel_size", std::to_string(parallel_size));
    if (nested_sync) {
        schedule.set_property("nested_sync", "true");
    }
    return schedule;
}

inline types::Pointer device_reals(const OffloadRuntime& runtime) {
    return types::Pointer(types::StorageType(runtime.storage), 0, "", kernel_maps::kRealType);
}

}  // namespace krel::codegen::testing::offload_maps
