/*
 * Translates between the texts kept in a schedule's properties and the enums and symbolic
 * expressions that stand for them. The to_string functions hold the spellings, and the from_string
 * functions search for the value whose spelling equals the text, so both directions share one
 * table. The property readers build on these: an offload's target level is parsed from its text,
 * and that level in turn picks the default storage for partial results. Nothing is cached, so each
 * call reads the schedule again.
 */
#include "krel/ir/structured/gpu_schedule.h"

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
    // Reached when the enum holds a number without an enumerator, such as 7 from a cast.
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

bool is_grid_level(TargetLevel level) {
    // Relies on the grid levels having the lowest numbers: a new level numbered below Z_GRID would
    // count as a grid level too.
    return static_cast<std::uint32_t>(level) <= static_cast<std::uint32_t>(TargetLevel::Z_GRID);
}

bool is_block_level(TargetLevel level) {
    return level == TargetLevel::X_BLOCK || level == TargetLevel::Y_BLOCK || level == TargetLevel::Z_BLOCK;
}

bool is_warp_level(TargetLevel level) {
    return level == TargetLevel::WARP;
}

namespace {

// Prints the number, since a level outside the enum has no name to print. The noreturn mark lets
// both callers end with this call and no return value.
[[noreturn]] void refuse_target_level(TargetLevel level) {
    throw InvalidKRELException("Invalid target level for GPU map: " +
                               std::to_string(static_cast<std::int32_t>(level)));
}

}  // namespace

symbolic::Expression get_target_level_dim(TargetLevel level, int warp_size) {
    switch (level) {
    case TargetLevel::X_GRID:
        return symbolic::gridDim_x();
    case TargetLevel::Y_GRID:
        return symbolic::gridDim_y();
    case TargetLevel::Z_GRID:
        return symbolic::gridDim_z();
    case TargetLevel::X_BLOCK:
        return symbolic::blockDim_x();
    case TargetLevel::Y_BLOCK:
        return symbolic::blockDim_y();
    case TargetLevel::Z_BLOCK:
        return symbolic::blockDim_z();
    case TargetLevel::WARP:
        // The warp size is looked at for WARP alone; for X_BLOCK, a warp_size of 0 still gives
        // blockDim.x.
        if (warp_size != 32 && warp_size != 64) {
            throw InvalidKRELException("Invalid warp size: " + std::to_string(warp_size));
        }
        return symbolic::integer(warp_size);
    }
    refuse_target_level(level);
}

symbolic::Expression get_target_level_idx(TargetLevel level) {
    switch (level) {
    case TargetLevel::X_GRID:
        // Indices are named after what is being counted: a grid is made of blocks, so X_GRID pairs
        // gridDim.x with blockIdx.x, and X_BLOCK pairs blockDim.x with threadIdx.x.
        return symbolic::blockIdx_x();
    case TargetLevel::Y_GRID:
        return symbolic::blockIdx_y();
    case TargetLevel::Z_GRID:
        return symbolic::blockIdx_z();
    case TargetLevel::X_BLOCK:
        return symbolic::threadIdx_x();
    case TargetLevel::Y_BLOCK:
        return symbolic::threadIdx_y();
    case TargetLevel::Z_BLOCK:
        return symbolic::threadIdx_z();
    case TargetLevel::WARP:
        throw InvalidKRELException("Cannot get index for WARP target level");
    }
    refuse_target_level(level);
}

TargetLevel target_level_from_string(const std::string& text) {
    // This list has to name every level: one left out could still be written by
    // target_level_to_string but would be refused when read back.
    for (const TargetLevel level :
         {TargetLevel::X_GRID, TargetLevel::Y_GRID, TargetLevel::Z_GRID, TargetLevel::X_BLOCK,
          TargetLevel::Y_BLOCK, TargetLevel::Z_BLOCK, TargetLevel::WARP}) {
        if (text == target_level_to_string(level)) {
            return level;
        }
    }
    throw InvalidKRELException("Invalid TargetLevel: " + text);
}

ReduceStrategy reduce_strategy_from_string(const std::string& text) {
    for (const ReduceStrategy strategy :
         {ReduceStrategy::Register, ReduceStrategy::Shared, ReduceStrategy::Global}) {
        // The match is case-sensitive and uses the stored spelling, not the enumerator's: "shared"
        // is found, "Shared" is not.
        if (text == reduce_strategy_to_string(strategy)) {
            return strategy;
        }
    }
    throw InvalidKRELException("Invalid ReduceStrategy: " + text);
}

bool is_gpu_schedule(const structured_control_flow::ScheduleType& schedule) {
    const std::string& value = schedule.value();
    return value == "CUDA" || value == "ROCM" || value == "CUDA_Offload" || value == "ROCM_Offload";
}

GPUDimension gpu_dimension(const structured_control_flow::ScheduleType& schedule) {
    // The cast does not check the range, so "3" yields a value with no enumerator; callers that
    // switch over the result need a path for it.
    return static_cast<GPUDimension>(std::stoi(schedule.properties().at("dimension")));
}

symbolic::Expression gpu_block_size(const structured_control_flow::ScheduleType& schedule) {
    const auto& properties = schedule.properties();
    // A stored size wins outright, and "dimension" is then not read, so it may be absent.
    if (const auto found = properties.find("block_size"); found != properties.end()) {
        return symbolic::integer(std::stoi(found->second));
    }
    switch (gpu_dimension(schedule)) {
    case GPUDimension::X:
        // These two numbers repeat default_block_size_x of the CUDA and ROCM tag classes and have
        // to change together with them.
        return symbolic::integer(schedule.value() == "ROCM" ? 64 : 32);
    case GPUDimension::Y:
        return symbolic::integer(8);
    case GPUDimension::Z:
        return symbolic::integer(4);
    }
    throw InvalidKRELException("Invalid GPU dimension");
}

TargetLevel gpu_target_level(const structured_control_flow::ScheduleType& schedule) {
    return target_level_from_string(schedule.properties().at("target_level"));
}

int positive_int_property(const structured_control_flow::ScheduleType& schedule, const std::string& key) {
    const int value = std::stoi(schedule.properties().at(key));
    // "16" is returned as 16, while "0" and "-4" are refused. A missing key or a text without a
    // number fails on the line above, with a standard library exception instead of this one.
    if (value < 1) {
        throw InvalidKRELException("GPU schedule property " + key + " must be at least 1, got " +
                                   std::to_string(value));
    }
    return value;
}

TargetLevel ScheduleType_GPU_Offload::target_level(const structured_control_flow::ScheduleType& schedule) {
    return gpu_target_level(schedule);
}

symbolic::Expression
ScheduleType_GPU_Offload::parallel_size(const structured_control_flow::ScheduleType& schedule) {
    const auto& properties = schedule.properties();
    const auto found = properties.find("parallel_size");
    // Looked up with find rather than at, so that an absent size is reported with the schedule's
    // name.
    if (found == properties.end()) {
        throw InvalidKRELException("Parallel size not set for schedule type: " + schedule.value());
    }
    return symbolic::integer(std::stoi(found->second));
}

ReduceStrategy
ScheduleType_GPU_Offload::partial_storage(const structured_control_flow::ScheduleType& schedule) {
    const auto& properties = schedule.properties();
    if (const auto found = properties.find("partial_storage"); found != properties.end()) {
        return reduce_strategy_from_string(found->second);
    }
    // The level is read only when no storage is stated, so "target_level" is required just for the
    // default. With "Y_GRID" the result is Global, with "Y_BLOCK" Shared.
    const TargetLevel level = target_level(schedule);
    if (is_warp_level(level)) {
        return ReduceStrategy::Register;
    }
    return is_grid_level(level) ? ReduceStrategy::Global : ReduceStrategy::Shared;
}

bool ScheduleType_GPU_Offload::nested_sync(const structured_control_flow::ScheduleType& schedule) {
    const auto& properties = schedule.properties();
    const auto found = properties.find("nested_sync");
    // Any other text, "True" or "1" included, counts as false and raises nothing.
    return found != properties.end() && found->second == "true";
}

}  // namespace krel::gpu
