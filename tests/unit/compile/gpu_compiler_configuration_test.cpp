// The "cuda" and "rocm" compiler hooks: what the main builder and the kernel-file sub-compiler get from
// the environment and from the GPU query, and what each of them lacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "compile_fixture.h"
#include "krel/compile/codegen_build_pool.h"
#include "krel/compile/gpu_compiler_configuration.h"
#include "krel/compile/src_file_compiler_builder.h"

namespace vexo::target {
namespace {

namespace fs = std::filesystem;
using compile::SrcFileCompiler;
using compile::SrcFileCompilerBuilder;
using compile::testing::road_builder;
using compile::testing::ScopedEnv;
using Words = std::vector<std::string>;

// What the hook leaves: the main builder's lists and its one built sub-compiler.
struct Configured {
    SrcFileCompilerBuilder main;
    std::unique_ptr<SrcFileCompiler> main_compiler;
    const SrcFileCompiler* kernels = nullptr;
    std::string err;
};

Configured configure(bool (*hook)(SrcFileCompilerBuilder&), const std::string& extension) {
    Configured result;
    result.main = road_builder();
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(hook(result.main));
    result.err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result.main.redirects.size(), 1u);
    const auto it = result.main.redirects.find(extension);
    if (it == result.main.redirects.end()) {
        ADD_FAILURE() << "no sub-compiler for " << extension;
        return result;
    }
    result.kernels = it->second.get();
    return result;
}

const Words kCudaLinks = {"-shared", "-lcuda", "/usr/local/cuda/lib64/libcudart.so",
                          "/usr/local/cuda/lib64/libcublas.so"};

TEST(CudaCompilerHook, TheArchitectureFromTheEnvironmentGoesToBothBuildersAndNothingIsQueried) {
    struct Case {
        const char* value;
        std::string option;
    };
    const std::vector<Case> cases = {
        {"sm_90", "--cuda-gpu-arch=sm_90"},
        {"", "--cuda-gpu-arch="},
        // A value that a shell would split or run stays one word of the command.
        {"sm_80 $(touch x); ls", "--cuda-gpu-arch=sm_80 $(touch x); ls"},
    };
    compile::testing::FakeNvidiaSmi tool;
    tool.set_output("NVIDIA A100, 8.0\n");
    for (const Case& c : cases) {
        ScopedEnv arch(kCudaArchVariable, c.value);
        Configured got = configure(&configure_cuda_compiler, "cu");
        ASSERT_NE(got.kernels, nullptr);
        EXPECT_FALSE(tool.ran()) << c.value;
        EXPECT_EQ(got.err, "") << c.value;

        EXPECT_EQ(got.main.common_options, Words{"-O3"});
        EXPECT_EQ(got.main.compile_options, (Words{"-std=c++20", "-x", "cuda", c.option})) << c.value;
        EXPECT_EQ(got.main.link_options, kCudaLinks);

        // Inherited sources and options, then the architecture once and the toolkit path of its own.
        EXPECT_EQ(got.kernels->common_args(), Words{"-O3"});
        EXPECT_EQ(got.kernels->compile_args(),
                  (Words{"-I", "/inc", "-std=c++20", "-x", "cuda", c.option, "--cuda-path=/usr/local/cuda"}))
            << c.value;
        EXPECT_EQ(got.kernels->compiler(), std::optional<std::string>("clang++-22"));
        EXPECT_EQ(got.kernels->output_dir(), fs::path("/out"));
        EXPECT_EQ(got.kernels->src_extension(), "cpp");
        EXPECT_EQ(got.kernels->bin_extension(), "cu");
        EXPECT_TRUE(got.kernels->link_options().empty());
        EXPECT_TRUE(got.kernels->lib_paths().empty());
        EXPECT_FALSE(got.kernels->linker().has_value());
        EXPECT_FALSE(got.kernels->link_immediately());

        const Words command = got.kernels->compile_command("/out/k.cu", "/out/k.o");
        EXPECT_EQ(std::count(command.begin(), command.end(), c.option), 1) << c.value;
    }
}

TEST(CudaCompilerHook, WithoutTheVariableTheMachinesBestGpuIsChosenAndReported) {
    struct Case {
        std::string what;
        std::string output;
        std::string option;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"two capabilities", "NVIDIA T4, 7.5\nNVIDIA A40, 8.6\nNVIDIA RTX A6000, 8.6\n",
         "--cuda-gpu-arch=sm_86", "[VEXO] Compiling CUDA for sm_86 of NVIDIA A40\n"},
        {"a GPU without a name", ", 12.0\n", "--cuda-gpu-arch=sm_120",
         "[VEXO] Compiling CUDA for sm_120 of unidentified GPU\n"},
    };
    ScopedEnv arch(kCudaArchVariable, nullptr);
    compile::testing::FakeNvidiaSmi tool;
    for (const Case& c : cases) {
        tool.set_output(c.output);
        Configured got = configure(&configure_cuda_compiler, "cu");
        ASSERT_NE(got.kernels, nullptr);
        EXPECT_TRUE(tool.ran()) << c.what;
        EXPECT_EQ(got.err, c.line) << c.what;
        EXPECT_EQ(got.main.compile_options, (Words{"-std=c++20", "-x", "cuda", c.option})) << c.what;
        EXPECT_EQ(got.kernels->compile_args(),
                  (Words{"-I", "/inc", "-std=c++20", "-x", "cuda", c.option, "--cuda-path=/usr/local/cuda"}))
            << c.what;
    }
}

TEST(CudaCompilerHook, WithoutAnyGpuTheForwardCompatibleOptionsAreUsed) {
    ScopedEnv arch(kCudaArchVariable, nullptr);
    compile::testing::FakeNvidiaSmi tool;
    tool.set_output("NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver.\n");
    Configured got = configure(&configure_cuda_compiler, "cu");
    ASSERT_NE(got.kernels, nullptr);
    EXPECT_EQ(got.err, "[VEXO] No CUDA ARCH identified, trying to compile for all supported architectures\n");
    const Words fallback = {"--cuda-gpu-arch=sm_70", "--cuda-include-ptx=all"};
    EXPECT_EQ(got.main.compile_options, (Words{"-std=c++20", "-x", "cuda", fallback[0], fallback[1]}));
    EXPECT_EQ(got.kernels->compile_args(), (Words{"-I", "/inc", "-std=c++20", "-x", "cuda", fallback[0],
                                                  fallback[1], "--cuda-path=/usr/local/cuda"}));
    EXPECT_EQ(got.main.link_options, kCudaLinks);
}

TEST(RocmCompilerHook, TheMainBuilderCompilesHostCodeOnlyAndTheKernelsCompileBoth) {
    struct Case {
        const char* value;
        std::string option;
    };
    const std::vector<Case> cases = {
        {nullptr, "--offload-arch=gfx1201"},
        {"gfx90a", "--offload-arch=gfx90a"},
        {"", "--offload-arch="},
    };
    compile::testing::FakeNvidiaSmi tool;
    for (const Case& c : cases) {
        const std::string what = c.value != nullptr ? std::string("\"") + c.value + "\"" : "unset";
        ScopedEnv arch(kRocmArchVariable, c.value);
        Configured got = configure(&configure_rocm_compiler, "rocm.cpp");
        ASSERT_NE(got.kernels, nullptr);
        EXPECT_EQ(got.err, "") << what;
        EXPECT_FALSE(tool.ran());

        EXPECT_EQ(got.main.compile_options,
                  (Words{"-std=c++20", "-x", "hip", "-DHIP_ENABLE_WARP_SYNC_BUILTINS", c.option,
                         "--offload-host-only", "--rocm-path=/opt/rocm"}))
            << what;
        EXPECT_EQ(got.main.include_paths, (std::vector<fs::path>{"/inc", "/opt/rocm/include"}));
        EXPECT_EQ(got.main.link_options,
                  (Words{"-shared", "/opt/rocm/lib/libamdhip64.so", "/opt/rocm/lib/libhiprtc.so",
                         "/opt/rocm/lib/libhipblas.so"}));

        EXPECT_EQ(got.kernels->common_args(), Words{"-O3"});
        EXPECT_EQ(got.kernels->compile_args(),
                  (Words{"-I", "/inc", "-I", "/opt/rocm/include", "-std=c++20", "-x", "hip",
                         "-DHIP_ENABLE_WARP_SYNC_BUILTINS", c.option, "--rocm-path=/opt/rocm"}))
            << what;
        EXPECT_EQ(got.kernels->src_extension(), "cpp");
        EXPECT_TRUE(got.kernels->link_options().empty());
        EXPECT_TRUE(got.kernels->lib_paths().empty());
        EXPECT_FALSE(got.kernels->linker().has_value());
    }
}

TEST(GpuCompilerHooks, AMainBuilderThatCannotBuildASubCompilerFailsAsAMissingSetting) {
    for (bool (*hook)(SrcFileCompilerBuilder&) : {&configure_cuda_compiler, &configure_rocm_compiler}) {
        ScopedEnv arch(kCudaArchVariable, "sm_80");
        SrcFileCompilerBuilder no_output;
        no_output.set_compiler("clang++-22").set_src_extension("cpp");
        EXPECT_THROW(hook(no_output), std::bad_optional_access);
        SrcFileCompilerBuilder no_extension;
        no_extension.set_compiler("clang++-22").set_output_dir("/out");
        EXPECT_THROW(hook(no_extension), std::bad_optional_access);
    }
}

// The words the hook adds are accepted by the real compiler: the host source as CUDA, a kernel file through
// the sub-compiler, and the link against the toolkit's libraries. Nothing runs without a GPU.
TEST(CudaCompilerHook, AHostSourceAndAKernelFileBuildIntoOneLibrary) {
    const std::string compiler = compile::testing::real_compiler();
    if (compiler.empty() || compiler.find("clang") == std::string::npos) {
        GTEST_SKIP() << "CUDA sources need clang as the backend compiler";
    }
    if (!fs::exists("/usr/local/cuda/lib64/libcudart.so")) {
        GTEST_SKIP() << "no CUDA toolkit at /usr/local/cuda";
    }
    ScopedEnv arch(kCudaArchVariable, "sm_80");
    compile::testing::TempDir dir;
    SrcFileCompilerBuilder builder;
    builder.set_compiler(compiler).set_src_extension("cpp").set_bin_extension("so").set_output_dir(
        dir.path());
    builder.add_common_option("-fPIC").add_common_option("-O2").add_compile_option(
        "-Wno-unknown-cuda-version");
    builder.add_link_option("-shared");
    ASSERT_TRUE(configure_cuda_compiler(builder));
    auto built = builder.build();

    compile::testing::ScriptedGenerator generator("gpu_fill");
    generator.main_text = "void gpu_fill_launch(float* a);\n"
                          "extern \"C\" void gpu_fill(float* a) { gpu_fill_launch(a); }\n";
    generator.planned_snippets = {{"gpu_fill_kernels", "cu", true,
                                   "__global__ void fill(float* a) { a[threadIdx.x] = 1.0f; }\n"
                                   "void gpu_fill_launch(float* a) { fill<<<1, 32>>>(a); }\n"}};
    compile::CodegenBuildPool pool(2);
    const fs::path library = built->process(generator, pool, "libgpu_fill", false);
    EXPECT_TRUE(fs::is_regular_file(library));
    EXPECT_TRUE(fs::is_regular_file(dir / "gpu_fill_kernels.o"));
}

}  // namespace
}  // namespace vexo::target
