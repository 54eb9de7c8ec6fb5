// The GPU schedule readers against the stored property texts: block sizes by dimension and schedule
// value, an explicit "block_size" overriding them, the integer texts as std::stoi reads them, the target
// level names, and each failure with its exception type and message.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "krel/ir/exceptions.h"
#include "krel/ir/structured/gpu_schedule.h"

namespace {

namespace scf = krel::structured_control_flow;
namespace gpu = krel::gpu;

scf::ScheduleType schedule_of(const std::string& value,
                              const std::map<std::string, std::string>& properties) {
    scf::ScheduleType schedule(value, scf::ScheduleTypeCategory_Offloader);
    for (const auto& [key, text] : properties) {
        schedule.set_property(key, text);
    }
    return schedule;
}

// "<type>: <message>" of what the call throws; "" when it returns.
std::string thrown_by(const std::function<void()>& call) {
    try {
        call();
    } catch (const krel::InvalidKRELException& e) {
        return std::string("InvalidKRELException: ") + e.what();
    } catch (const std::invalid_argument& e) {
        return std::string("invalid_argument: ") + e.what();
    } catch (const std::out_of_range& e) {
        return std::string("out_of_range: ") + e.what();
    }
    return "";
}

TEST(GPUSchedule, BlockSizesComeFromTheDimensionUnlessBlockSizeIsGiven) {
    struct Case {
        std::string value;
        std::map<std::string, std::string> properties;
        std::string block_size;  // the integer, or what is thrown
    };
    const std::vector<Case> cases{
        {"CUDA", {{"dimension", "0"}}, "32"},
        {"ROCM", {{"dimension", "0"}}, "64"},
        {"ROCM_Offload", {{"dimension", "0"}}, "32"},
        {"CUDA_Offload", {{"dimension", "0"}}, "32"},
        {"CUDA", {{"dimension", "1"}}, "8"},
        {"ROCM", {{"dimension", "1"}}, "8"},
        {"CUDA", {{"dimension", "2"}}, "4"},
        {"ROCM", {{"dimension", "2"}}, "4"},
        {"CUDA", {{"dimension", "0"}, {"block_size", "128"}}, "128"},
        {"ROCM", {{"block_size", "128"}}, "128"},
        {"CUDA", {{"dimension", "3"}, {"block_size", "16"}}, "16"},
        {"CUDA", {{"dimension", "3"}}, "InvalidKRELException: Invalid GPU dimension"},
        {"CUDA", {{"dimension", "-1"}}, "InvalidKRELException: Invalid GPU dimension"},
        {"CUDA", {}, "out_of_range: unordered_map::at"},
        {"CUDA", {{"dimension", " 1"}}, "8"},
        {"CUDA", {{"dimension", "1x"}}, "8"},
        {"CUDA", {{"dimension", "x1"}}, "invalid_argument: stoi"},
        {"CUDA", {{"dimension", "2147483648"}}, "out_of_range: stoi"},
        {"CUDA", {{"block_size", "wide"}}, "invalid_argument: stoi"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value + " " + (c.properties.count("dimension") ? c.properties.at("dimension") : "-"));
        const scf::ScheduleType schedule = schedule_of(c.value, c.properties);
        std::string got;
        const std::string thrown = thrown_by([&] { got = gpu::gpu_block_size(schedule)->__str__(); });
        EXPECT_EQ(thrown.empty() ? got : thrown, c.block_size);
    }
}

TEST(GPUSchedule, DimensionsAreReadAsTheyAreStored) {
    EXPECT_EQ(gpu::gpu_dimension(schedule_of("CUDA", {{"dimension", "0"}})), gpu::GPUDimension::X);
    EXPECT_EQ(gpu::gpu_dimension(schedule_of("ROCM", {{"dimension", "2"}})), gpu::GPUDimension::Z);
    EXPECT_EQ(
        static_cast<int>(gpu::gpu_dimension(schedule_of("CUDA", {{"dimension", "3"}, {"block_size", "8"}}))),
        3);
    EXPECT_EQ(thrown_by([] {
                  gpu::gpu_dimension(schedule_of("CUDA", {{"block_size", "8"}}));
              }),
              "out_of_range: unordered_map::at");
}

TEST(GPUSchedule, TargetLevelsAreTheirExactNames) {
    for (int level = 0; level <= 6; ++level) {
        const auto target = static_cast<gpu::TargetLevel>(level);
        const scf::ScheduleType schedule =
            schedule_of("CUDA_Offload", {{"target_level", gpu::target_level_to_string(target)}});
        EXPECT_EQ(gpu::gpu_target_level(schedule), target);
        EXPECT_EQ(gpu::is_grid_level(target), level <= 2) << level;
        EXPECT_EQ(gpu::is_block_level(target), level >= 3 && level <= 5) << level;
    }
    EXPECT_FALSE(gpu::is_grid_level(static_cast<gpu::TargetLevel>(-1)));
    EXPECT_FALSE(gpu::is_block_level(static_cast<gpu::TargetLevel>(7)));
    for (const std::string text : {"x_block", "X_BLOCK ", "", "BLOCK"}) {
        EXPECT_EQ(thrown_by([&] {
                      gpu::gpu_target_level(schedule_of("CUDA_Offload", {{"target_level", text}}));
                  }),
                  "InvalidKRELException: Invalid TargetLevel: " + text);
    }
    EXPECT_EQ(thrown_by([] { gpu::gpu_target_level(schedule_of("CUDA_Offload", {})); }),
              "out_of_range: unordered_map::at");
}

TEST(GPUSchedule, OnlyTheFourExactValuesAreGPUSchedules) {
    for (const char* value : {"CUDA", "ROCM", "CUDA_Offload", "ROCM_Offload"}) {
        EXPECT_TRUE(gpu::is_gpu_schedule(schedule_of(value, {}))) << value;
    }
    for (const char* value :
         {"cuda", "CUDA_", "ROCM_Offload2", "ROCM_Offload ", "", "SEQUENTIAL", "CPU_PARALLEL"}) {
        EXPECT_FALSE(gpu::is_gpu_schedule(schedule_of(value, {}))) << value;
    }
}

}  // namespace
