// What the offload-reduce tests share: the offload runtimes of the map tests, their schedules with a
// partial storage, and the registration of every dispatcher an offloaded reduction needs.
#pragma once

#include <string>

#include "krel/ir/structured/schedule_type.h"
#include "krel/targets/cuda/cuda_offload_reduce_dispatcher.h"
#include "krel/targets/rocm/rocm_offload_reduce_dispatcher.h"
#include "offload_map_fixture.h"

namespace krel::codegen::testing::offload_reductions {

using offload_maps::offload_runtimes;
using offload_maps::OffloadRuntime;

inline void register_offload_reduce_dispatchers() {
    offload_maps::register_offload_dispatchers();
    cuda::register_cuda_offload_reduce_dispatcher();
    rocm::register_rocm_offload_reduce_dispatcher();
}

// The runtime's offload schedule at `level` with "parallel_size", "nested_sync" "true" when asked and
// "partial_storage" when given ("register", "shared", "global").
inline structured_control_flow::ScheduleType reduce_schedule(const OffloadRuntime& runtime,
                                                             const std::string& level, int parallel_size,
                                                             bool nested_sync = false,
                                                             const std::string& storage = "") {
    structured_control_flow::ScheduleType schedule =
        offload_maps::offload(runtime, level, parallel_size, nested_sync);
    if (!storage.empty()) {
        schedule.set_property("partial_storage", storage);
    }
    return schedule;
}

}  // namespace krel::codegen::testing::offload_reductions
