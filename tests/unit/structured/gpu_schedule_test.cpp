// The GPU schedule readers against the stored property texts: block sizes by dimension and schedule
// value, an explicit "block_size" overriding them, the integer texts as std::stoi reads them, the target
// level names, the offload accessors and the checked size reader, the tag classes, and each failure with its
// exception type and message.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "krel/ir/exceptions.h"
#include "krel/ir/structured/gpu_schedule.h"

namespace {

namespace scf = krel::structured_control_flow;
namespace gpu = krel::gpu;

// Sets just the properties listed, so a key left out is really absent and its reader meets a
// missing entry. The category is the same for every value, also for names such as "SEQUENTIAL", so
// differences between schedules come from the value and the properties alone.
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
        // One column serves both outcomes, since a result is a bare number and a failure starts
        // with the name of its exception type.
        std::string block_size;  // the integer, or what is thrown
    };
    // For dimension 0 only the exact value "ROCM" gives 64; the offload value "ROCM_Offload" gives
    // 32 like the CUDA ones. With "block_size" present the dimension is not needed and not
    // checked, so 3 passes and so does a missing one. std::stoi skips leading blanks and stops at
    // the first character that is no digit, so " 1" and "1x" both read as 1 and give 8. 2147483648
    // is one more than a 32-bit int holds.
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
        // The lookup is guarded because at() would throw for the rows without a dimension, and
        // here outside thrown_by.
        SCOPED_TRACE(c.value + " " + (c.properties.count("dimension") ? c.properties.at("dimension") : "-"));
        const scf::ScheduleType schedule = schedule_of(c.value, c.properties);
        std::string got;
        // The call returns an expression, so its printed form is compared. If it throws, the
        // assignment never happens and the exception text is used instead.
        const std::string thrown = thrown_by([&] { got = gpu::gpu_block_size(schedule)->__str__(); });
        EXPECT_EQ(thrown.empty() ? got : thrown, c.block_size);
    }
}

TEST(GPUSchedule, DimensionsAreReadAsTheyAreStored) {
    EXPECT_EQ(gpu::gpu_dimension(schedule_of("CUDA", {{"dimension", "0"}})), gpu::GPUDimension::X);
    EXPECT_EQ(gpu::gpu_dimension(schedule_of("ROCM", {{"dimension", "2"}})), gpu::GPUDimension::Z);
    // The reader does not check the range: 3 comes back as the enumeration value 3. It is
    // gpu_block_size that refuses such a dimension, and only when no block size is given. The cast
    // makes the comparison with a plain number possible.
    EXPECT_EQ(
        static_cast<int>(gpu::gpu_dimension(schedule_of("CUDA", {{"dimension", "3"}, {"block_size", "8"}}))),
        3);
    // A block size does not stand in for the dimension here, whereas gpu_block_size manages with
    // the block size alone.
    EXPECT_EQ(thrown_by([] {
                  gpu::gpu_dimension(schedule_of("CUDA", {{"block_size", "8"}}));
              }),
              "out_of_range: unordered_map::at");
}

TEST(GPUSchedule, TargetLevelsAreTheirExactNames) {
    // Ties the numeric order of the levels to their groups: 0 to 2 are grid levels, 3 to 5 block
    // levels, and 6 is neither. A level inserted between them would shift these ranges, here and
    // in the extent table further down.
    for (int level = 0; level <= 6; ++level) {
        const auto target = static_cast<gpu::TargetLevel>(level);
        const scf::ScheduleType schedule =
            schedule_of("CUDA_Offload", {{"target_level", gpu::target_level_to_string(target)}});
        EXPECT_EQ(gpu::gpu_target_level(schedule), target);
        EXPECT_EQ(gpu::is_grid_level(target), level <= 2) << level;
        EXPECT_EQ(gpu::is_block_level(target), level >= 3 && level <= 5) << level;
    }
    // Values just outside the known levels. Testing only level <= 2 would take -1 for a grid
    // level, and testing only level >= 3 would take 7 for a block level, so both groups need both
    // bounds.
    EXPECT_FALSE(gpu::is_grid_level(static_cast<gpu::TargetLevel>(-1)));
    EXPECT_FALSE(gpu::is_block_level(static_cast<gpu::TargetLevel>(7)));
    // Neither case nor blanks are forgiven, and part of a name is not enough. The message repeats
    // the text unchanged, including its trailing blank.
    for (const std::string text : {"x_block", "X_BLOCK ", "", "BLOCK"}) {
        EXPECT_EQ(thrown_by([&] {
                      gpu::gpu_target_level(schedule_of("CUDA_Offload", {{"target_level", text}}));
                  }),
                  "InvalidKRELException: Invalid TargetLevel: " + text);
    }
    // A missing property is reported differently from an empty one: the lookup itself fails with
    // out_of_range, before any name is compared.
    EXPECT_EQ(thrown_by([] { gpu::gpu_target_level(schedule_of("CUDA_Offload", {})); }),
              "out_of_range: unordered_map::at");
}

TEST(GPUSchedule, OnlyTheFourExactValuesAreGPUSchedules) {
    for (const char* value : {"CUDA", "ROCM", "CUDA_Offload", "ROCM_Offload"}) {
        EXPECT_TRUE(gpu::is_gpu_schedule(schedule_of(value, {}))) << value;
    }
    // Covers a different case, a cut-off name, extra characters, a trailing blank and the empty
    // string, so a comparison by prefix or without regard to case would fail here. All of them
    // carry the offloader category, which therefore does not decide the answer.
    for (const char* value :
         {"cuda", "CUDA_", "ROCM_Offload2", "ROCM_Offload ", "", "SEQUENTIAL", "CPU_PARALLEL"}) {
        EXPECT_FALSE(gpu::is_gpu_schedule(schedule_of(value, {}))) << value;
    }
}

// What one accessor gives for a schedule, as text: "X" for a dimension, the level or strategy name, the
// integer of an expression, "true"/"false".
using Accessor = std::function<std::string(const scf::ScheduleType&)>;

// Maps the accessor names used in the case table to calls that give text, so readers with
// different result types fit one column. Built on the first call and then shared; the entries hold
// no state, so rows cannot influence each other.
const std::unordered_map<std::string, Accessor>& accessors() {
    static const std::unordered_map<std::string, Accessor> table{
        {"dimension<CUDA>",
         [](const scf::ScheduleType& s) {
             // Dimensions are printed as numbers, which lets a value outside the named ones, such
             // as 3, show up as it was read.
             return std::to_string(
                 static_cast<int>(gpu::ScheduleType_GPU_Base<krel::cuda::ScheduleType_CUDA>::dimension(s)));
         }},
        {"dimension<ROCM>",
         [](const scf::ScheduleType& s) {
             // The template argument does not restrict the schedule: the table passes a CUDA
             // schedule through this ROCM reader and gets its dimension all the same.
             return std::to_string(
                 static_cast<int>(gpu::ScheduleType_GPU_Base<krel::rocm::ScheduleType_ROCM>::dimension(s)));
         }},
        {"gpu_dimension",
         [](const scf::ScheduleType& s) {
             return std::to_string(static_cast<int>(gpu::gpu_dimension(s)));
         }},
        {"gpu_block_size",
         [](const scf::ScheduleType& s) {
             return gpu::gpu_block_size(s)->__str__();
         }},
        {"target_level",
         [](const scf::ScheduleType& s) {
             return gpu::target_level_to_string(gpu::ScheduleType_GPU_Offload::target_level(s));
         }},
        {"gpu_target_level",
         [](const scf::ScheduleType& s) {
             return gpu::target_level_to_string(gpu::gpu_target_level(s));
         }},
        {"parallel_size",
         [](const scf::ScheduleType& s) {
             // Unlike the other readers of required properties, this one answers a missing entry
             // with its own InvalidKRELException that names the schedule value. It accepts
             // negative sizes, so "-4" gives -4.
             return gpu::ScheduleType_GPU_Offload::parallel_size(s)->__str__();
         }},
        {"partial_storage",
         [](const scf::ScheduleType& s) {
             // A stored strategy wins, and then no target level is needed. Without one it follows
             // from the level: WARP gives register, block levels give shared, grid levels give
             // global. With neither property the lookup of the level fails. A stored empty text
             // counts as present and is refused as an invalid name instead of falling back to the
             // level.
             return gpu::reduce_strategy_to_string(gpu::ScheduleType_GPU_Offload::partial_storage(s));
         }},
        {"nested_sync",
         [](const scf::ScheduleType& s) {
             // The only text that counts as true is exactly "true". A missing property and every
             // other text in the table, such as "1" or "TRUE", give false without an exception.
             return std::string(gpu::ScheduleType_GPU_Offload::nested_sync(s) ? "true" : "false");
         }},
        {"positive block_size",
         [](const scf::ScheduleType& s) {
             // The checked reader takes the property's name, so the same function serves both
             // sizes, and the name appears in its message. Unlike gpu_block_size, which returns 0
             // as stored, it demands at least 1.
             return std::to_string(gpu::positive_int_property(s, "block_size"));
         }},
        {"positive parallel_size",
         [](const scf::ScheduleType& s) {
             return std::to_string(gpu::positive_int_property(s, "parallel_size"));
         }},
    };
    return table;
}

TEST(GPUSchedule, EveryAccessorReadsThePropertyTextsAsStored) {
    struct Case {
        std::string value;
        std::map<std::string, std::string> properties;
        std::string accessor;
        std::string expected;  // the result, or what is thrown
    };
    // The standard library's own messages are kept together here, so that a library with other
    // wording needs a change in one place for this table.
    const std::string at = "out_of_range: unordered_map::at";
    const std::string stoi_argument = "invalid_argument: stoi";
    const std::string stoi_range = "out_of_range: stoi";
    // The same awkward texts, a leading blank, trailing letters, leading letters and a value one
    // past the int range, go through the plain and the checked reader. Text that is no number
    // therefore fails with std::stoi's exception in both, and the test for at least 1 applies only
    // to what was read as an integer.
    const std::vector<Case> cases{
        // Kernel maps: "dimension" and "block_size" through every reader.
        {"CUDA", {{"dimension", "1"}}, "dimension<CUDA>", "1"},
        {"ROCM", {{"dimension", "2"}}, "dimension<ROCM>", "2"},
        {"CUDA", {{"dimension", " 1"}}, "dimension<CUDA>", "1"},
        {"CUDA", {{"dimension", "1x"}}, "dimension<ROCM>", "1"},
        {"CUDA", {{"dimension", "x1"}}, "dimension<CUDA>", stoi_argument},
        {"CUDA", {{"dimension", "2147483648"}}, "dimension<CUDA>", stoi_range},
        {"CUDA", {{"dimension", "3"}}, "dimension<CUDA>", "3"},
        {"CUDA", {}, "dimension<CUDA>", at},
        {"CUDA", {{"dimension", "0"}}, "gpu_dimension", "0"},
        {"ROCM", {{"dimension", "0"}}, "gpu_block_size", "64"},
        {"CUDA", {{"dimension", "0"}, {"block_size", " 1"}}, "gpu_block_size", "1"},
        {"CUDA", {{"block_size", "1x"}}, "gpu_block_size", "1"},
        {"CUDA", {{"block_size", "x1"}}, "gpu_block_size", stoi_argument},
        {"CUDA", {{"block_size", "2147483648"}}, "gpu_block_size", stoi_range},
        // The Parts' reader keeps a block size of 0; the checked one refuses it.
        {"CUDA", {{"block_size", "0"}}, "gpu_block_size", "0"},
        {"CUDA",
         {{"block_size", "0"}},
         "positive block_size",
         "InvalidKRELException: GPU schedule property block_size must be at least 1, got 0"},
        {"CUDA",
         {{"block_size", "-1"}},
         "positive block_size",
         "InvalidKRELException: GPU schedule property block_size must be at least 1, got -1"},
        {"CUDA", {{"block_size", "1"}}, "positive block_size", "1"},
        {"CUDA", {{"block_size", "1024"}}, "positive block_size", "1024"},
        {"CUDA", {{"block_size", " 1"}}, "positive block_size", "1"},
        {"CUDA", {{"block_size", "x1"}}, "positive block_size", stoi_argument},
        {"CUDA", {{"block_size", "2147483648"}}, "positive block_size", stoi_range},
        {"CUDA", {{"dimension", "0"}}, "positive block_size", at},
        {"CUDA_Offload",
         {{"parallel_size", "0"}},
         "positive parallel_size",
         "InvalidKRELException: GPU schedule property parallel_size must be at least 1, got 0"},
        {"CUDA_Offload", {{"parallel_size", "1024"}}, "positive parallel_size", "1024"},
        // Offload maps.
        {"CUDA_Offload", {{"target_level", "WARP"}}, "target_level", "WARP"},
        {"ROCM_Offload", {{"target_level", "Y_GRID"}}, "gpu_target_level", "Y_GRID"},
        {"CUDA_Offload",
         {{"target_level", "warp"}},
         "target_level",
         "InvalidKRELException: Invalid TargetLevel: warp"},
        {"CUDA_Offload",
         {{"target_level", "X_BLOCK "}},
         "target_level",
         "InvalidKRELException: Invalid TargetLevel: X_BLOCK "},
        {"CUDA_Offload", {}, "target_level", at},
        {"CUDA_Offload", {{"parallel_size", "128"}}, "parallel_size", "128"},
        {"ROCM_Offload", {{"parallel_size", "-4"}}, "parallel_size", "-4"},
        {"CUDA_Offload", {{"parallel_size", " 7x"}}, "parallel_size", "7"},
        {"CUDA_Offload", {{"parallel_size", "many"}}, "parallel_size", stoi_argument},
        {"CUDA_Offload", {{"parallel_size", "2147483648"}}, "parallel_size", stoi_range},
        {"CUDA_Offload",
         {},
         "parallel_size",
         "InvalidKRELException: Parallel size not set for schedule type: CUDA_Offload"},
        {"ROCM_Offload",
         {{"target_level", "X_BLOCK"}},
         "parallel_size",
         "InvalidKRELException: Parallel size not set for schedule type: ROCM_Offload"},
        {"CUDA_Offload", {{"target_level", "WARP"}}, "partial_storage", "register"},
        {"CUDA_Offload", {{"target_level", "X_BLOCK"}}, "partial_storage", "shared"},
        {"CUDA_Offload", {{"target_level", "Y_BLOCK"}}, "partial_storage", "shared"},
        {"CUDA_Offload", {{"target_level", "Z_BLOCK"}}, "partial_storage", "shared"},
        {"CUDA_Offload", {{"target_level", "X_GRID"}}, "partial_storage", "global"},
        {"CUDA_Offload", {{"target_level", "Z_GRID"}}, "partial_storage", "global"},
        {"CUDA_Offload",
         {{"target_level", "WARP"}, {"partial_storage", "global"}},
         "partial_storage",
         "global"},
        {"CUDA_Offload", {{"partial_storage", "shared"}}, "partial_storage", "shared"},
        {"CUDA_Offload",
         {{"partial_storage", "Shared"}},
         "partial_storage",
         "InvalidKRELException: Invalid ReduceStrategy: Shared"},
        {"CUDA_Offload",
         {{"target_level", "WARP"}, {"partial_storage", ""}},
         "partial_storage",
         "InvalidKRELException: Invalid ReduceStrategy: "},
        {"CUDA_Offload", {}, "partial_storage", at},
        {"CUDA_Offload",
         {{"target_level", "warp"}},
         "partial_storage",
         "InvalidKRELException: Invalid TargetLevel: warp"},
        {"CUDA_Offload", {{"nested_sync", "true"}}, "nested_sync", "true"},
        {"CUDA", {{"nested_sync", "true"}}, "nested_sync", "true"},
        {"CUDA_Offload", {}, "nested_sync", "false"},
        {"CUDA_Offload", {{"nested_sync", "TRUE"}}, "nested_sync", "false"},
        {"CUDA_Offload", {{"nested_sync", "True"}}, "nested_sync", "false"},
        {"CUDA_Offload", {{"nested_sync", "1"}}, "nested_sync", "false"},
        {"CUDA_Offload", {{"nested_sync", ""}}, "nested_sync", "false"},
        {"CUDA_Offload", {{"nested_sync", "true "}}, "nested_sync", "false"},
    };
    for (const Case& c : cases) {
        std::string properties;
        for (const auto& [key, text] : c.properties) {
            // The quotes keep blanks and empty texts visible in the trace, where "X_BLOCK " would
            // otherwise look like "X_BLOCK".
            properties += " " + key + "='" + text + "'";
        }
        SCOPED_TRACE(c.accessor + " of " + c.value + properties);
        const scf::ScheduleType schedule = schedule_of(c.value, c.properties);
        // A copy, not a reference, so the comparison after the call would notice a reader that
        // stores a default or otherwise changes the schedule.
        const auto before = schedule.properties();
        std::string got;
        // The accessor name has to be a key of the table. Its lookup also runs inside thrown_by,
        // so a misspelt name gives the same text as a missing property.
        const std::string thrown = thrown_by([&] { got = accessors().at(c.accessor)(schedule); });
        EXPECT_EQ(thrown.empty() ? got : thrown, c.expected);
        EXPECT_EQ(schedule.properties(), before);
    }
}

TEST(GPUSchedule, LevelsHaveTheirExtentAndIndexSymbols) {
    struct Case {
        int level;
        // Matters for level 6 only. The rows for levels 4 and 5 pass 64 and 48 to show that the
        // other levels ignore it, even a size that WARP refuses.
        int warp_size;
        std::string dim;  // get_target_level_dim, or what it throws
        std::string idx;  // get_target_level_idx, or what it throws
    };
    const std::string warp_index = "InvalidKRELException: Cannot get index for WARP target level";
    // Grid levels have gridDim as extent and blockIdx as index; block levels have blockDim and
    // threadIdx. At level 6 the extent is the warp size itself as an integer, accepted only as 32
    // or 64, and there is no index. Levels -1 and 7 are refused by both functions.
    const std::vector<Case> cases{
        {0, 32, "gridDim.x", "blockIdx.x"},
        {1, 32, "gridDim.y", "blockIdx.y"},
        {2, 32, "gridDim.z", "blockIdx.z"},
        {3, 32, "blockDim.x", "threadIdx.x"},
        {4, 64, "blockDim.y", "threadIdx.y"},
        {5, 48, "blockDim.z", "threadIdx.z"},
        {6, 32, "32", warp_index},
        {6, 64, "64", warp_index},
        {6, 48, "InvalidKRELException: Invalid warp size: 48", warp_index},
        {6, 0, "InvalidKRELException: Invalid warp size: 0", warp_index},
        {6, -32, "InvalidKRELException: Invalid warp size: -32", warp_index},
        {-1, 32, "InvalidKRELException: Invalid target level for GPU map: -1",
         "InvalidKRELException: Invalid target level for GPU map: -1"},
        {7, 32, "InvalidKRELException: Invalid target level for GPU map: 7",
         "InvalidKRELException: Invalid target level for GPU map: 7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("level " + std::to_string(c.level) + " warp " + std::to_string(c.warp_size));
        const auto level = static_cast<gpu::TargetLevel>(c.level);
        std::string dim;
        std::string idx;
        // The two calls are caught separately because one can succeed where the other fails: level
        // 6 with warp size 32 has an extent but no index.
        const std::string dim_thrown =
            thrown_by([&] { dim = gpu::get_target_level_dim(level, c.warp_size)->__str__(); });
        const std::string idx_thrown = thrown_by([&] { idx = gpu::get_target_level_idx(level)->__str__(); });
        EXPECT_EQ(dim_thrown.empty() ? dim : dim_thrown, c.dim);
        EXPECT_EQ(idx_thrown.empty() ? idx : idx_thrown, c.idx);
        EXPECT_EQ(gpu::is_warp_level(level), c.level == 6);
        // Leaves out the rows with no symbol to compare: either the call threw, or the extent is
        // an integer, for which a symbol named "32" would be the wrong thing to expect.
        if (!dim_thrown.empty() || c.level == 6) {
            continue;
        }
        // The symbols are the symbolic layer's own, not new ones of the same spelling elsewhere.
        EXPECT_TRUE(
            symcore::eq(*gpu::get_target_level_dim(level, c.warp_size), *krel::symbolic::symbol(c.dim)));
    }
    // Goes from each level to its name and back, so two levels sharing a name, or a name known in
    // one direction only, would be noticed.
    for (int level = 0; level <= 6; ++level) {
        const auto target = static_cast<gpu::TargetLevel>(level);
        EXPECT_EQ(gpu::target_level_from_string(gpu::target_level_to_string(target)), target);
    }
    EXPECT_EQ(thrown_by([] { gpu::target_level_from_string("Warp"); }),
              "InvalidKRELException: Invalid TargetLevel: Warp");
    // The same round trip for the strategies, whose names are lower case while those of the levels
    // are upper case. Both readers want the exact spelling.
    for (const gpu::ReduceStrategy strategy :
         {gpu::ReduceStrategy::Register, gpu::ReduceStrategy::Shared, gpu::ReduceStrategy::Global}) {
        EXPECT_EQ(gpu::reduce_strategy_from_string(gpu::reduce_strategy_to_string(strategy)), strategy);
    }
    EXPECT_EQ(thrown_by([] { gpu::reduce_strategy_from_string("global "); }),
              "InvalidKRELException: Invalid ReduceStrategy: global ");
}

TEST(GPUSchedule, TagsNameTheFourValuesAndTheDefaultBlockSizes) {
    EXPECT_EQ(krel::cuda::ScheduleType_CUDA::value(), "CUDA");
    EXPECT_EQ(krel::cuda::ScheduleType_CUDA_Offload::value(), "CUDA_Offload");
    EXPECT_EQ(krel::rocm::ScheduleType_ROCM::value(), "ROCM");
    EXPECT_EQ(krel::rocm::ScheduleType_ROCM_Offload::value(), "ROCM_Offload");
    // The same numbers as in the first table for "CUDA" and "ROCM" at dimension 0, so a change of
    // either default has to be made in both tests.
    EXPECT_EQ(krel::cuda::ScheduleType_CUDA::default_block_size_x, 32);
    EXPECT_EQ(krel::rocm::ScheduleType_ROCM::default_block_size_x, 64);
    // A new string on each call: changing one result leaves the next one whole.
    std::string first = krel::cuda::ScheduleType_CUDA_Offload::value();
    first += "x";
    EXPECT_EQ(krel::cuda::ScheduleType_CUDA_Offload::value(), "CUDA_Offload");
    std::string rocm = krel::rocm::ScheduleType_ROCM_Offload::value();
    rocm.clear();
    EXPECT_EQ(krel::rocm::ScheduleType_ROCM_Offload::value(), "ROCM_Offload");
    // The device-container prefixes start valid container names outside the generated code's "__tavio_".
    EXPECT_EQ(krel::cuda::CUDA_DEVICE_VAR_PREFIX, "_cuda_");
    // This prefix is not formed from the schedule value: the value says "ROCM" while the prefix
    // says "_hip_". Code that looks for such containers has to use the constant.
    EXPECT_EQ(krel::rocm::ROCM_DEVICE_VAR_PREFIX, "_hip_");
}

}  // namespace
