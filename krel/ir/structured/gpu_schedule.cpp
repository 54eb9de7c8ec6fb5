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
    return static_cast<std::uint32_t>(level) <= static_cast<std::uint32_t>(TargetLevel::Z_GRID);
}

bool is_block_level(TargetLevel level) {
    return level == TargetLevel::X_BLOCK || level == TargetLevel::Y_BLOCK || level == TargetLevel::Z_BLOCK;
}

bool is_gpu_schedule(const structured_control_flow::ScheduleType& schedule) {
    const std::string& value = schedule.value();
    return value == "CUDA" || value == "ROCM" || value == "CUDA_Offload" || value == "ROCM_Offload";
}

GPUDimension gpu_dimension(const structured_control_flow::ScheduleType& schedule) {
    return static_cast<GPUDimension>(std::stoi(schedule.properties().at("dimension")));
}

symbolic::Expression gpu_block_size(const structured_control_flow::ScheduleType& schedule) {
    const auto& properties = schedule.properties();
    if (const auto found = properties.find("block_size"); found != properties.end()) {
        return symbolic::integer(std::stoi(found->second));
    }
    switch (gpu_dimension(schedule)) {
    case GPUDimension::X:
        return symbolic::integer(schedule.value() == "ROCM" ? 64 : 32);
    case GPUDimension::Y:
        return symbolic::integer(8);
    case GPUDimension::Z:
        return symbolic::integer(4);
    }
    throw InvalidKRELException("Invalid GPU dimension");
}

TargetLevel gpu_target_level(const structured_control_flow::ScheduleType& schedule) {
    const std::string& text = schedule.properties().at("target_level");
    for (const TargetLevel level :
         {TargetLevel::X_GRID, TargetLevel::Y_GRID, TargetLevel::Z_GRID, TargetLevel::X_BLOCK,
          TargetLevel::Y_BLOCK, TargetLevel::Z_BLOCK, TargetLevel::WARP}) {
        if (text == target_level_to_string(level)) {
            return level;
        }
    }
    throw InvalidKRELException("Invalid TargetLevel: " + text);
}

}  // namespace krel::gpu
