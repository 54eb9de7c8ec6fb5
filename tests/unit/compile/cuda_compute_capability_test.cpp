// The GPU query against a stand-in nvidia-smi first on PATH, and the architecture options it leads to.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "compile_fixture.h"
#include "krel/compile/cuda_compute_capability.h"
#include "krel/compile/src_file_compiler_builder.h"

namespace vexo::util {
namespace {

namespace fs = std::filesystem;
using compile::testing::TempDir;
using Words = std::vector<std::string>;

TEST(CudaComputeCapabilityQuery, ParsesWhatTheDriverToolPrintsLineByLine) {
    struct Case {
        std::string what;
        std::string output;
        CudaComputeCapabilities expected;
    };
    const std::string long_name(300, 'G');
    // A capability is major times ten plus minor, so "8.6" gives 86 and "12.0" gives 120. GPUs
    // sharing a number form one entry whose names appear once, in listing order: B, A, B at 8.6
    // becomes {86, {B, A}}. The last comma separates the fields, which keeps "Tesla, rev B" whole.
    // Letters after the minor digits are dropped, while a line missing a number on either side of
    // the dot adds nothing.
    const std::vector<Case> cases = {
        {"one GPU", "NVIDIA A100-SXM4-40GB, 8.0\n", {{80, {"NVIDIA A100-SXM4-40GB"}}}},
        {"no final line break", "NVIDIA A100, 8.0", {{80, {"NVIDIA A100"}}}},
        {"two identical GPUs", "NVIDIA T4, 7.5\nNVIDIA T4, 7.5\n", {{75, {"NVIDIA T4"}}}},
        {"two GPUs, one capability, listing order kept", "B, 8.6\nA, 8.6\nB, 8.6\n", {{86, {"B", "A"}}}},
        {"higher capability first", "T4, 7.5\nA40, 8.6\n", {{86, {"A40"}}, {75, {"T4"}}}},
        {"higher capability first, other order", "A40, 8.6\nT4, 7.5\n", {{86, {"A40"}}, {75, {"T4"}}}},
        {"two-digit major", "B200, 12.0\n", {{120, {"B200"}}}},
        {"a comma inside the name", "Tesla, rev B, 8.6\n", {{86, {"Tesla, rev B"}}}},
        {"blanks and a carriage return around both fields", "  \tGPU A ,  8.6 \r\n", {{86, {"GPU A"}}}},
        {"letters after the minor number", "GPU, 8.6abc\n", {{86, {"GPU"}}}},
        {"an empty name", ", 9.0\n", {{90, {""}}}},
        {"a name longer than any read buffer", long_name + ", 9.0\n", {{90, {long_name}}}},
        {"empty output", "", {}},
        {"blank lines only", "\n   \n\t\r\n\n", {}},
        {"blank lines between GPUs", "\nA, 8.0\n\n\nB, 9.0\n", {{90, {"B"}}, {80, {"A"}}}},
        {"no comma", "No devices were found\n", {}},
        {"no dot", "GPU, 8\n", {}},
        {"empty major", "GPU, .6\n", {}},
        {"empty minor", "GPU, 8.\n", {}},
        {"empty capability", "GPU,\n", {}},
        {"not a number", "GPU, x.y\nGPU, 8.y\n", {}},
        {"beyond the range of int", "GPU, 99999999999.0\n", {}},
        {"a negative side", "GPU, -1.5\nGPU, 8.-5\n", {}},
        {"malformed lines skipped, the rest kept", "garbage\nGPU, 8\nH100, 9.0\nGPU, .6\n", {{90, {"H100"}}}},
    };

    compile::testing::FakeNvidiaSmi tool;
    for (const Case& c : cases) {
        // Set before each query, because this also deletes the record of the previous call; the
        // words checked after the loop therefore come from the last row's run.
        tool.set_output(c.output);
        ::testing::internal::CaptureStderr();
        const CudaComputeCapabilities found = query_cuda_compute_capabilities();
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(found, c.expected) << c.what;
        EXPECT_EQ(err, "") << c.what;
    }
    // Plain words, no shell: the two arguments arrive as they are written.
    EXPECT_EQ(tool.args(), "--query-gpu=name,compute_cap\n--format=csv,noheader\n");
}

TEST(CudaComputeCapabilityQuery, AMissingToolIsNoGpuAndNoFailure) {
    TempDir empty;
    // Declared after the folder, so PATH is restored before the folder is removed.
    compile::testing::ScopedEnv on_path("PATH", empty.path().c_str());
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(query_cuda_compute_capabilities().empty());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(CudaArchitectureOptions, AppendToAListOrToBothBuildersInTheSameOrder) {
    Words list = {"-O3"};
    clang_21_set_cuda_forward_compatible_options(list);
    clang_21_set_cuda_specific_compute_cap(list, 120);
    // The number goes into the option as it is, without a range check: 120 gives sm_120 and 0
    // gives sm_0.
    clang_21_set_cuda_specific_compute_cap(list, 0);
    EXPECT_EQ(list, (Words{"-O3", "--cuda-gpu-arch=sm_70", "--cuda-include-ptx=all", "--cuda-gpu-arch=sm_120",
                           "--cuda-gpu-arch=sm_0"}));

    compile::SrcFileCompilerBuilder host;
    compile::SrcFileCompilerBuilder kernels;
    // An option already present shows that the calls append after it; the second builder starts
    // empty and receives just the architecture options.
    host.add_compile_option("-x");
    clang_21_set_cuda_forward_compatible_options(host, kernels);
    clang_21_set_cuda_specific_compute_cap(host, kernels, 86);
    EXPECT_EQ(host.compile_options,
              (Words{"-x", "--cuda-gpu-arch=sm_70", "--cuda-include-ptx=all", "--cuda-gpu-arch=sm_86"}));
    EXPECT_EQ(kernels.compile_options,
              (Words{"--cuda-gpu-arch=sm_70", "--cuda-include-ptx=all", "--cuda-gpu-arch=sm_86"}));
    EXPECT_TRUE(host.common_options.empty());
    EXPECT_TRUE(kernels.link_options.empty());
}

}  // namespace
}  // namespace vexo::util
