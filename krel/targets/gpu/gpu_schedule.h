// The vocabulary of offloaded GPU schedules: the level of the launch hierarchy a loop is mapped to and
// where the partial results of an offloaded reduction live. Schedules carry both as property texts;
// the writers here give the only spelling, which the GPU passes and dispatchers read back.
#pragma once

#include <cstdint>
#include <string>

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

// The enumerator's name ("X_BLOCK"); InvalidKRELException "Invalid TargetLevel" outside 0..6.
std::string target_level_to_string(TargetLevel level);

// "register", "shared" or "global"; InvalidKRELException "Invalid ReduceStrategy" outside 0..2.
std::string reduce_strategy_to_string(ReduceStrategy strategy);

}  // namespace krel::gpu
