// The vocabulary of GPU schedules and the readers of their property texts. A kernel map ("CUDA", "ROCM")
// is distributed over one thread dimension with a block size along it; an offloaded loop
// ("CUDA_Offload", "ROCM_Offload") is mapped to a level of the launch hierarchy, and an offloaded
// reduction keeps its partial results in registers, shared or global memory. Schedules carry all of it as
// property texts, a stored format: the writers here give the only spelling, and the readers take every
// property as it is, whatever family the schedule value names (a caller that needs one tests the value
// first, with is_gpu_schedule for instance). The CUDA and ROCm tag classes name the four schedule values
// at compile time: the nest analyses and the offload transformations are templates over them.
#pragma once

#include <cstdint>
#include <string>

#include "krel/ir/structured/schedule_type.h"
#include "krel/symbolic/symbolic.h"

namespace krel::cuda {

// "CUDA": a map written as (part of) a CUDA kernel.
struct ScheduleType_CUDA {
    // A new string on each call.
    static std::string value() { return "CUDA"; }
    static constexpr int default_block_size_x = 32;
};

// "CUDA_Offload": a loop mapped to one level of the CUDA launch hierarchy.
struct ScheduleType_CUDA_Offload {
    static std::string value() { return "CUDA_Offload"; }
};

// Starts the names of the device containers that transformations and passes add for CUDA. Not the
// generated code's own "__tavio_" prefix, which the builder refuses for containers: an IR holding such
// names could not be built again from its JSON form.
inline const std::string CUDA_DEVICE_VAR_PREFIX = "_cuda_";

}  // namespace krel::cuda

namespace krel::rocm {

// "ROCM": a map written as (part of) a HIP kernel.
struct ScheduleType_ROCM {
    static std::string value() { return "ROCM"; }
    static constexpr int default_block_size_x = 64;
};

// "ROCM_Offload": a loop mapped to one level of the HIP launch hierarchy.
struct ScheduleType_ROCM_Offload {
    static std::string value() { return "ROCM_Offload"; }
};

// The ROCm twin of CUDA_DEVICE_VAR_PREFIX.
inline const std::string ROCM_DEVICE_VAR_PREFIX = "_hip_";

}  // namespace krel::rocm

namespace krel::gpu {

enum class TargetLevel : std::int32_t {
    X_GRID = 0,
    Y_GRID = 1,
    Z_GRID = 2,
    X_BLOCK = 3,
    Y_BLOCK = 4,
    Z_BLOCK = 5,
    WARP = 6,
};

enum class ReduceStrategy : std::int32_t {
    Register = 0,  // per-thread registers (warp-level combining)
    Shared = 1,    // the block's shared memory
    Global = 2,    // device global memory
};

// The thread dimension of a kernel map.
enum class GPUDimension : std::int32_t {
    X = 0,
    Y = 1,
    Z = 2,
};

// The enumerator's name ("X_BLOCK"); InvalidKRELException "Invalid TargetLevel" outside 0..6.
std::string target_level_to_string(TargetLevel level);

// "register", "shared" or "global"; InvalidKRELException "Invalid ReduceStrategy" outside 0..2.
std::string reduce_strategy_to_string(ReduceStrategy strategy);

// X_GRID to Z_GRID (values 0..2 taken as unsigned, so no negative value is one).
bool is_grid_level(TargetLevel level);
// X_BLOCK to Z_BLOCK.
bool is_block_level(TargetLevel level);
// WARP only.
bool is_warp_level(TargetLevel level);

// The extent of a level: "gridDim.x" ... "blockDim.z", and for WARP the integer warp_size, which must be
// 32 or 64 (InvalidKRELException "Invalid warp size: " + number otherwise: it becomes an array extent and
// a lane mask in generated code). InvalidKRELException "Invalid target level for GPU map: " + number for a
// level outside 0..6.
symbolic::Expression get_target_level_dim(TargetLevel level, int warp_size);
// The index along a level: "blockIdx.x" ... "threadIdx.z". InvalidKRELException "Cannot get index for
// WARP target level" for WARP (a lane has no index symbol), and the message above outside 0..6.
symbolic::Expression get_target_level_idx(TargetLevel level);

// The level of exactly that name; InvalidKRELException "Invalid TargetLevel: " + text otherwise.
TargetLevel target_level_from_string(const std::string& text);
// "register", "shared" or "global" exactly; InvalidKRELException "Invalid ReduceStrategy: " + text
// otherwise.
ReduceStrategy reduce_strategy_from_string(const std::string& text);

// The value is exactly "CUDA", "ROCM", "CUDA_Offload" or "ROCM_Offload".
bool is_gpu_schedule(const structured_control_flow::ScheduleType& schedule);

// The property texts "dimension", "block_size" are read as std::stoi reads them (leading blanks, a sign
// and digits; what follows is ignored): std::invalid_argument "stoi" without a leading number,
// std::out_of_range "stoi" outside 32 bits. A required key that is absent gives std::out_of_range
// "unordered_map::at".

// "dimension" (required), returned as read even outside 0..2.
GPUDimension gpu_dimension(const structured_control_flow::ScheduleType& schedule);

// "block_size" as an integer constant when present; else by "dimension" (required): x 32 (64 for the
// value "ROCM" exactly), y 8, z 4, and InvalidKRELException "Invalid GPU dimension" for another number.
symbolic::Expression gpu_block_size(const structured_control_flow::ScheduleType& schedule);

// "target_level" (required), one of the seven names exactly; InvalidKRELException "Invalid TargetLevel: "
// followed by the text otherwise.
TargetLevel gpu_target_level(const structured_control_flow::ScheduleType& schedule);

// The integer property `key` (required, read as above) when it is at least 1; InvalidKRELException "GPU
// schedule property " + key + " must be at least 1, got " + number otherwise. The readers above take any
// 32-bit value, as stored schedules may hold one; the code generators and transformations read the sizes
// they print or divide by here, so that a block or parallel size of 0 or below is refused where it is used.
int positive_int_property(const structured_control_flow::ScheduleType& schedule, const std::string& key);

// A kernel-map schedule read through its tag (cuda::ScheduleType_CUDA, rocm::ScheduleType_ROCM).
template <class T> struct ScheduleType_GPU_Base {
    // As gpu_dimension.
    static GPUDimension dimension(const structured_control_flow::ScheduleType& schedule) {
        return gpu_dimension(schedule);
    }
};

// An offload schedule ("CUDA_Offload", "ROCM_Offload"); no reader tests the value.
struct ScheduleType_GPU_Offload {
    // As gpu_target_level.
    static TargetLevel target_level(const structured_control_flow::ScheduleType& schedule);
    // "parallel_size" as an integer constant; InvalidKRELException "Parallel size not set for schedule
    // type: " + value when absent.
    static symbolic::Expression parallel_size(const structured_control_flow::ScheduleType& schedule);
    // "partial_storage" as reduce_strategy_from_string reads it; when absent by the target level: WARP
    // Register, a grid level Global, a block level Shared.
    static ReduceStrategy partial_storage(const structured_control_flow::ScheduleType& schedule);
    // "nested_sync" is present and exactly "true".
    static bool nested_sync(const structured_control_flow::ScheduleType& schedule);
};

}  // namespace krel::gpu
