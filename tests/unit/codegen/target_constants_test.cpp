// The names by which the CUDA and ROCm targets are recognised: their texts, comparison by text with
// names made at run time, and one object per process however many units include the headers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krel/codegen/instrumentation_info.h"
#include "krel/ir/structured/gpu_schedule.h"
#include "krel/library_nodes/vocabulary.h"

namespace krel::codegen::target_constants_test {

std::vector<const void*> constants_seen_from_another_unit();

namespace {

struct Constant {
    const StringEnum* constant;
    std::string text;
};

// In the order of constants_seen_from_another_unit.
const std::vector<Constant>& string_constants() {
    static const std::vector<Constant> constants{
        {&cuda::TargetType_CUDA, "CUDA"},
        {&cuda::ImplementationType_CUDAWithTransfers, "CUDAWithTransfers"},
        {&cuda::ImplementationType_CUDAWithoutTransfers, "CUDAWithoutTransfers"},
        {&cuda::LibraryNodeType_CUDA_Offloading, "CUDAOffloading"},
        {&rocm::TargetType_ROCM, "ROCM"},
        {&rocm::ImplementationType_ROCMWithTransfers, "ROCMWithTransfers"},
        {&rocm::ImplementationType_ROCMWithoutTransfers, "ROCMWithoutTransfers"},
        {&rocm::LibraryNodeType_ROCM_Offloading, "ROCMOffloading"},
    };
    return constants;
}

TEST(TargetConstants, TextsCompareByValueOnly) {
    for (const Constant& c : string_constants()) {
        EXPECT_EQ(c.constant->value(), c.text);
        EXPECT_TRUE(*c.constant == StringEnum(c.text)) << c.text;
        // Implementation types and codes have no underscore; only the offload schedule names do.
        EXPECT_EQ(c.text.find('_'), std::string::npos) << c.text;
    }
    for (const char* other : {"cuda", "CUDA_Offload", "CUDA ", ""}) {
        EXPECT_FALSE(cuda::TargetType_CUDA == StringEnum(other)) << other;
    }
    for (const char* other : {"rocm", "ROCM_Offload", "HIP"}) {
        EXPECT_FALSE(rocm::TargetType_ROCM == StringEnum(other)) << other;
    }
    EXPECT_NE(cuda::ScheduleType_CUDA_Offload::value().find('_'), std::string::npos);
    EXPECT_NE(rocm::ScheduleType_ROCM_Offload::value().find('_'), std::string::npos);
    // The target type and the kernel schedule value share a text and nothing else.
    EXPECT_EQ(cuda::TargetType_CUDA.value(), cuda::ScheduleType_CUDA::value());
    EXPECT_EQ(rocm::TargetType_ROCM.value(), rocm::ScheduleType_ROCM::value());
}

TEST(TargetConstants, OneObjectPerProcess) {
    std::vector<const void*> here;
    for (const Constant& c : string_constants()) {
        here.push_back(c.constant);
    }
    here.push_back(&cuda::CUDA_DEVICE_VAR_PREFIX);
    here.push_back(&rocm::ROCM_DEVICE_VAR_PREFIX);
    EXPECT_EQ(constants_seen_from_another_unit(), here);
}

}  // namespace
}  // namespace krel::codegen::target_constants_test
