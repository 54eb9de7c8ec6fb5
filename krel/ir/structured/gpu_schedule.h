// The vocabulary of GPU schedules and the readers of their property texts. A kernel map ("CUDA", "ROCM")
// is distributed over one thread dimension with a block size along it; an offloaded loop
// ("CUDA_Offload", "ROCM_Offload") is mapped to a level of the launch hierarchy, and an offloaded
// reduction keeps its partial results in registers, shared or global memory. Schedules carry all of it as
// property texts, a stored format: the writers here give the only spelling, and the readers take every
// property as it is, whatever family the schedule value names (a caller that needs one tests the value
// first, with is_gpu_schedule for instance).
#pragma once

#include <cstdint>
#include <string>

#include "krel/ir/structured/schedule_type.h"
#include "krel/symbolic/symbolic.h"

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

}  // namespace krel::gpu
