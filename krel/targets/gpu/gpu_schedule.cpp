/*
 * Turns the two schedule enumerations into their property texts with one switch each. Neither
 * switch has a default label, so a value that matches no case leaves the switch and reaches the
 * throw after it.
 */
#include "krel/targets/gpu/gpu_schedule.h"

#include "krel/ir/exceptions.h"

namespace krel::gpu {

std::string target_level_to_string(TargetLevel level) {
    switch (level) {
    case TargetLevel::X_GRID:
        return "X_GRID";
    case TargetLevel::Y_GRID:
        return "Y_GRID";
    case TargetLevel::Z_GRID:
        return "Z_GRID";
    case TargetLevel::X_BLOCK:
        return "X_BLOCK";
    case TargetLevel::Y_BLOCK:
        return "Y_BLOCK";
    case TargetLevel::Z_BLOCK:
        return "Z_BLOCK";
    case TargetLevel::WARP:
        return "WARP";
    }
    // An enumeration with a fixed underlying type can hold a number that no enumerator names, so a
    // cast of 7 ends here.
    throw InvalidKRELException("Invalid TargetLevel");
}

std::string reduce_strategy_to_string(ReduceStrategy strategy) {
    switch (strategy) {
    case ReduceStrategy::Register:
        return "register";
    case ReduceStrategy::Shared:
        return "shared";
    case ReduceStrategy::Global:
        return "global";
    }
    throw InvalidKRELException("Invalid ReduceStrategy");
}

}  // namespace krel::gpu
