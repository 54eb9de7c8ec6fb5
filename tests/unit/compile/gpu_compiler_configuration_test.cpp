// The "cuda" and "rocm" compiler hooks: what the main builder and the kernel-file sub-compiler get from
// the environment, the GPU query and the installations found, what each of them lacks, and that the
// vendors' compilers take the words.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../codegen/generated_code.h"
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
    // Points into main.redirects and owns nothing, so it is valid only while that entry lives. It
    // stays null when the hook filed no sub-compiler under the expected extension.
    const SrcFileCompiler* kernels = nullptr;
    std::string err;
};

Configured configure(bool (*hook)(SrcFileCompilerBuilder&), const std::string& extension) {
    Configured result;
    result.main = road_builder();
    ::testing::internal::CaptureStderr();
    // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void. It
    // also lets the capture be closed on the next line after a failed hook.
    EXPECT_TRUE(hook(result.main));
    result.err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result.main.redirects.size(), 1u);
    const auto it = result.main.redirects.find(extension);
    if (it == result.main.redirects.end()) {
        ADD_FAILURE() << "no sub-compiler for " << extension;
        // The callers get a null kernels pointer here, which is why they assert on it before the
        // first dereference.
        return result;
    }
    result.kernels = it->second.get();
    return result;
}

// The exact words and order the hook leaves in the link options. road_builder's own "-shared"
// comes first and the CUDA libraries follow.
const Words kCudaLinks = {"-shared", "-L/usr/local/cuda/lib64/stubs", "-lcuda",
                          "/usr/local/cuda/lib64/libcudart.so", "/usr/local/cuda/lib64/libcublas.so"};
// road_builder's options as nvcc takes them: its own "-O3" and "-std=c++20", then what gcc, its host
// compiler, needs to follow the fixed options' floating-point rules.
const Words kCudaHostOptions = {"-O3", "-std=c++20", "-Xcompiler=-fno-trapping-math", "-x", "cu"};

// Takes the first list by value, so the shared constants can be passed in and stay unchanged.
Words with(Words words, const std::vector<std::string>& more) {
    words.insert(words.end(), more.begin(), more.end());
    return words;
}

TEST(CudaCompilerHook, TheArchitectureFromTheEnvironmentGoesToBothBuildersAndNothingIsQueried) {
    compile::testing::FakeNvidiaSmi tool;
    // This GPU would give sm_80, while the variable below says sm_90. If the query won over the
    // environment, the option lists would show it.
    tool.set_output("NVIDIA A100, 8.0\n");
    ScopedEnv arch(kCudaArchVariable, "sm_90");
    Configured got = configure(&configure_cuda_compiler, "cu");
    ASSERT_NE(got.kernels, nullptr);
    EXPECT_FALSE(tool.ran());
    EXPECT_EQ(got.err, "");

    // nvcc compiles, the backend compiler links.
    EXPECT_EQ(got.main.compiler, fs::path("/usr/local/cuda/bin/nvcc"));
    // The compiler that road_builder had set is moved to the linker's place when nvcc takes over
    // compiling.
    EXPECT_EQ(got.main.linker, fs::path("clang++-22"));
    // "-O3" has moved into the compile options, where nvcc's translated words are collected, so
    // the link command checked below does not carry it.
    EXPECT_TRUE(got.main.common_options.empty());
    const Words options = with(kCudaHostOptions, {"--gpu-architecture=sm_90"});
    EXPECT_EQ(got.main.compile_options, options);
    EXPECT_EQ(got.main.link_options, kCudaLinks);

    // Inherited sources and options, the architecture once.
    EXPECT_TRUE(got.kernels->common_args().empty());
    // The sub-compiler's arguments start with the inherited include folder, followed by the same
    // translated options as the main builder's. The architecture must not be appended a second
    // time on the way.
    EXPECT_EQ(got.kernels->compile_args(), with({"-I", "/inc"}, options));
    EXPECT_EQ(got.kernels->compiler(), std::optional<std::string>("/usr/local/cuda/bin/nvcc"));
    EXPECT_EQ(got.kernels->output_dir(), fs::path("/out"));
    EXPECT_EQ(got.kernels->src_extension(), "cpp");
    EXPECT_EQ(got.kernels->bin_extension(), "cu");
    // The sub-compiler only makes objects: it has no link options, library folders or linker, and
    // the main compiler does the linking.
    EXPECT_TRUE(got.kernels->link_options().empty());
    EXPECT_TRUE(got.kernels->lib_paths().empty());
    EXPECT_FALSE(got.kernels->linker().has_value());
    EXPECT_FALSE(got.kernels->link_immediately());

    // The link keeps the library folders and the run-time paths of the backend compiler's road.
    const auto built = got.main.build();
    // With no objects in the pool, the command shows just the fixed words: the linker, each
    // library folder with its run-time path, the link options, then the output.
    compile::CodegenBuildPool no_objects(1);
    const Words link = built->link_command(no_objects, "/out/lib.so");
    EXPECT_EQ(link, (Words{"clang++-22", "-L", "/libdir", "-Wl,-rpath,/libdir", "-shared",
                           "-L/usr/local/cuda/lib64/stubs", "-lcuda", "/usr/local/cuda/lib64/libcudart.so",
                           "/usr/local/cuda/lib64/libcublas.so", "-o", "/out/lib.so"}));
}

TEST(CudaCompilerHook, HostCompilerOptionsReachNvccThroughXcompilerAndItsOwnStayAsTheyAre) {
    ScopedEnv arch(kCudaArchVariable, "sm_80");
    SrcFileCompilerBuilder main = road_builder();
    // A mix of words nvcc knows and words only the host compiler knows. "-g" and "-gdwarf-4" are
    // the telling pair: the first stays as it is and the second must be wrapped, so matching on
    // the prefix "-g" would be wrong.
    main.common_options = {"-fPIC", "-D_FORTIFY_SOURCE=3", "-O3", "-march=native", "-g", "-gdwarf-4"};
    main.compile_options = {"-funroll-loops", "-std=c++20", "-DNDEBUG", "-Iextra"};
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(configure_cuda_compiler(main));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(main.common_options.empty());
    // The order is part of the contract: the former common options, then the compile options, then
    // the hook's fixed words, then the architecture. "-fPIC" becomes "-Xcompiler=-fPIC", while
    // macros, include folders, "-O3" and "-std=c++20" pass through.
    EXPECT_EQ(main.compile_options,
              (Words{"-Xcompiler=-fPIC", "-D_FORTIFY_SOURCE=3", "-O3", "-Xcompiler=-march=native", "-g",
                     "-Xcompiler=-gdwarf-4", "-Xcompiler=-funroll-loops", "-std=c++20", "-DNDEBUG", "-Iextra",
                     "-Xcompiler=-fno-trapping-math", "-x", "cu", "--gpu-architecture=sm_80"}));
}

TEST(CudaCompilerHook, WithoutTheVariableTheMachinesBestGpuIsChosenAndReported) {
    struct Case {
        std::string what;
        std::string output;
        std::string option;
        std::string line;
    };
    // The option is the highest capability without its dot: of 7.5, 8.6 and 8.6 the best is 8.6,
    // giving sm_86, and 12.0 gives sm_120. On a tie the first GPU listed is the one reported, here
    // the A40 and not the A6000. Output that holds no capability leads to the fallback and its own
    // message.
    const std::vector<Case> cases = {
        {"two capabilities", "NVIDIA T4, 7.5\nNVIDIA A40, 8.6\nNVIDIA RTX A6000, 8.6\n",
         "--gpu-architecture=sm_86", "[VEXO] Compiling CUDA for sm_86 of NVIDIA A40\n"},
        {"a GPU without a name", ", 12.0\n", "--gpu-architecture=sm_120",
         "[VEXO] Compiling CUDA for sm_120 of unidentified GPU\n"},
        // The oldest architecture this toolkit builds for, with its PTX for any later GPU.
        {"no GPU", "NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver.\n",
         "--gpu-architecture=sm_75",
         "[VEXO] No CUDA ARCH identified, trying to compile for all supported architectures\n"},
    };
    // A null value stands for an unset variable, which differs from an empty one: unset leads to
    // the query, while empty is refused as a bad name.
    ScopedEnv arch(kCudaArchVariable, nullptr);
    compile::testing::FakeNvidiaSmi tool;
    for (const Case& c : cases) {
        tool.set_output(c.output);
        Configured got = configure(&configure_cuda_compiler, "cu");
        ASSERT_NE(got.kernels, nullptr);
        EXPECT_TRUE(tool.ran()) << c.what;
        // The whole captured text is compared, so a second line or a different ending also fails.
        EXPECT_EQ(got.err, c.line) << c.what;
        EXPECT_EQ(got.main.compile_options, with(kCudaHostOptions, {c.option})) << c.what;
        EXPECT_EQ(got.kernels->compile_args(), with(with({"-I", "/inc"}, kCudaHostOptions), {c.option}))
            << c.what;
        EXPECT_EQ(got.main.link_options, kCudaLinks) << c.what;
    }
}

// The HIP installation the records find on this machine: a vendor one under /opt/rocm, else Debian's.
RocmInstallation expected_rocm() {
    // Tests for an executable file, not mere existence, so a leftover folder without a usable
    // hipcc does not count as a vendor installation.
    if (access("/opt/rocm/bin/hipcc", X_OK) == 0) {
        return find_rocm_installation();
    }
    // The fields are the root, the hipcc path and the library folder. Debian keeps the libraries
    // in the multiarch folder, so the third cannot be derived from the root by adding "lib".
    return {"/usr", "/usr/bin/hipcc", "/usr/lib/x86_64-linux-gnu"};
}

TEST(RocmCompilerHook, TheInstallationFoundHasAnExecutableHipccAndItsRunTimeLibrary) {
    const RocmInstallation found = find_rocm_installation();
    const RocmInstallation expected = expected_rocm();
    EXPECT_EQ(found.root, expected.root);
    EXPECT_EQ(found.hipcc, expected.hipcc);
    EXPECT_EQ(found.library_dir, expected.library_dir);
    // Checked on disk as well, since equal paths alone would not show that the compiler can be
    // run.
    EXPECT_EQ(access(found.hipcc.c_str(), X_OK), 0) << found.hipcc << " (scripts/setup installs hipcc)";
    EXPECT_TRUE(fs::exists(found.library_dir / "libamdhip64.so")) << found.library_dir;
}

TEST(RocmCompilerHook, TheMainBuilderCompilesHostCodeOnlyAndTheKernelsCompileBoth) {
    struct Case {
        const char* value;
        std::string option;
    };
    // Without the variable the hook falls back to gfx90a; with it, the given name goes into the
    // option unchanged.
    const std::vector<Case> cases = {
        {nullptr, "--offload-arch=gfx90a"},
        {"gfx1030", "--offload-arch=gfx1030"},
    };
    const RocmInstallation rocm = expected_rocm();
    // The HIP run-time library is expected on every machine, but the two below are linked only
    // where their files exist, so the expected list is built from the same folder at run time.
    Words links = {"-shared", (rocm.library_dir / "libamdhip64.so").string()};
    for (const char* library : {"libhiprtc.so", "libhipblas.so"}) {
        if (fs::exists(rocm.library_dir / library)) {
            links.push_back((rocm.library_dir / library).string());
        }
    }
    compile::testing::FakeNvidiaSmi tool;
    for (const Case& c : cases) {
        const std::string what = c.value != nullptr ? std::string("\"") + c.value + "\"" : "unset";
        ScopedEnv arch(kRocmArchVariable, c.value);
        Configured got = configure(&configure_rocm_compiler, "rocm.cpp");
        ASSERT_NE(got.kernels, nullptr);
        EXPECT_EQ(got.err, "") << what;
        // The ROCm hook has a fixed default and must not ask the NVIDIA tool, even with the
        // variable unset.
        EXPECT_FALSE(tool.ran());

        EXPECT_EQ(got.main.compiler, rocm.hipcc) << what;
        EXPECT_EQ(got.main.linker, fs::path("clang++-22")) << what;
        // Unlike nvcc, hipcc takes the host compiler's options directly, so "-O3" stays a common
        // option without translation.
        EXPECT_EQ(got.main.common_options, Words{"-O3"}) << what;
        // "--offload-host-only" belongs to the main builder alone. If it reached the sub-compiler,
        // the kernel files would be compiled without their device code.
        EXPECT_EQ(got.main.compile_options,
                  (Words{"-std=c++20", "-x", "hip", "-DHIP_ENABLE_WARP_SYNC_BUILTINS", c.option,
                         "--offload-host-only", "--rocm-path=" + rocm.root.string()}))
            << what;
        // The ROCm headers are appended after the caller's folders, so the caller's folder is
        // searched first.
        EXPECT_EQ(got.main.include_paths, (std::vector<fs::path>{"/inc", rocm.root / "include"})) << what;
        EXPECT_EQ(got.main.link_options, links) << what;

        EXPECT_EQ(got.kernels->compiler(), std::optional<std::string>(rocm.hipcc.string())) << what;
        EXPECT_EQ(got.kernels->common_args(), Words{"-O3"});
        // The same words as the main builder's without the host-only one, plus a final pair:
        // "-Xarch_device" limits "-fno-stack-protector" to the device side, leaving the host
        // side's setting alone.
        EXPECT_EQ(got.kernels->compile_args(),
                  (Words{"-I", "/inc", "-I", (rocm.root / "include").string(), "-std=c++20", "-x", "hip",
                         "-DHIP_ENABLE_WARP_SYNC_BUILTINS", c.option, "--rocm-path=" + rocm.root.string(),
                         "-Xarch_device", "-fno-stack-protector"}))
            << what;
        EXPECT_EQ(got.kernels->src_extension(), "cpp");
        EXPECT_TRUE(got.kernels->link_options().empty());
        EXPECT_TRUE(got.kernels->lib_paths().empty());
        EXPECT_FALSE(got.kernels->linker().has_value());
    }
}

// An architecture value becomes part of a command's word: only a name is taken, and a refusal leaves the
// builder as it was and queries nothing.
TEST(GpuCompilerHooks, AnArchitectureThatIsNoNameIsRefusedNamingTheVariableBeforeAnyChange) {
    struct Hook {
        bool (*configure)(SrcFileCompilerBuilder&);
        const char* variable;
    };
    const std::vector<Hook> hooks = {{&configure_cuda_compiler, kCudaArchVariable},
                                     {&configure_rocm_compiler, kRocmArchVariable}};
    compile::testing::FakeNvidiaSmi tool;
    for (const Hook& hook : hooks) {
        // Each value breaks the rule in another way: nothing at all, spaces and shell characters,
        // a leading dash that would read as an option, a leading digit, and a target feature
        // suffix with ":" and "+". The last is refused although HIP itself uses that spelling.
        for (const char* value : {"", "sm_80 $(touch x); ls", "-o/tmp/x", "9sm", "gfx90a:xnack+"}) {
            ScopedEnv arch(hook.variable, value);
            SrcFileCompilerBuilder main = road_builder();
            try {
                hook.configure(main);
                // Records the failure without leaving the test, so the remaining values and the
                // other hook are still tried.
                ADD_FAILURE() << hook.variable << "=" << value << " was taken";
            } catch (const std::invalid_argument& e) {
                EXPECT_EQ(e.what(), std::string(hook.variable) +
                                        " must name one architecture (letters, digits and \"_\"), not \"" +
                                        value + "\"");
            }
            // From here on the values are those road_builder set. They hold only if the name is
            // checked before the hook touches the builder, so a new step in a hook belongs after
            // that check.
            EXPECT_EQ(main.compiler, fs::path("clang++-22")) << value;
            EXPECT_FALSE(main.linker.has_value()) << value;
            EXPECT_EQ(main.common_options, Words{"-O3"}) << value;
            EXPECT_EQ(main.compile_options, Words{"-std=c++20"}) << value;
            EXPECT_EQ(main.link_options, Words{"-shared"}) << value;
            EXPECT_TRUE(main.redirects.empty()) << value;
        }
    }
    // Covers both hooks and all the values: a variable that is set but refused does not fall back
    // to the query.
    EXPECT_FALSE(tool.ran());
}

TEST(GpuCompilerHooks, ABuilderWithoutACompilerStaysCodeGenerationOnly) {
    ScopedEnv cuda(kCudaArchVariable, "sm_80");
    for (bool (*hook)(SrcFileCompilerBuilder&) : {&configure_cuda_compiler, &configure_rocm_compiler}) {
        // No compiler is set, which means the builder is meant to write sources without compiling
        // them.
        SrcFileCompilerBuilder main;
        main.set_src_extension("cpp").set_output_dir("/out");
        // Having nothing to compile is not an error: the hook returns true, and it must not fill
        // in a vendor compiler that would turn the builder into a compiling one.
        ASSERT_TRUE(hook(main));
        EXPECT_FALSE(main.compiler.has_value());
        EXPECT_FALSE(main.linker.has_value());
    }
}

TEST(GpuCompilerHooks, AMainBuilderThatCannotBuildASubCompilerFailsAsAMissingSetting) {
    for (bool (*hook)(SrcFileCompilerBuilder&) : {&configure_cuda_compiler, &configure_rocm_compiler}) {
        // A valid architecture lets the CUDA hook get past its name check without querying the
        // machine, so the exception below comes from the missing setting.
        ScopedEnv arch(kCudaArchVariable, "sm_80");
        SrcFileCompilerBuilder no_output;
        no_output.set_compiler("clang++-22").set_src_extension("cpp");
        // The sub-compiler is built inside the hook and takes the output folder and source
        // extension from the main builder. Reading either while it is unset throws at once, so
        // both have to be set before the hook is called.
        EXPECT_THROW(hook(no_output), std::bad_optional_access);
        SrcFileCompilerBuilder no_extension;
        no_extension.set_compiler("clang++-22").set_output_dir("/out");
        EXPECT_THROW(hook(no_extension), std::bad_optional_access);
    }
}

// The words the hooks add are accepted by the vendors' compilers: a host source and a kernel file through
// the sub-compiler, linked by the backend compiler against the run-time libraries. Nothing runs without a
// GPU, so the library is not loaded.
TEST(GpuCompilerHooks, AHostSourceAndAKernelFileBuildIntoOneLibraryDeviceCompile) {
    if (!krel::codegen::testing::kDeviceCompilesRun) {
        GTEST_SKIP() << "the device compilers run in build/ only";
    }
    const std::string compiler = compile::testing::real_compiler();
    ASSERT_FALSE(compiler.empty()) << "no backend compiler installed";
    krel::codegen::testing::require_device_compiler(krel::codegen::testing::kNvcc, "the CUDA toolkit");
    krel::codegen::testing::require_device_compiler(krel::codegen::testing::kHipcc, "hipcc");
    struct Case {
        bool (*configure)(SrcFileCompilerBuilder&);
        std::string extension;
        std::string kernels;
    };
    // Both kernel files define the same launch function and start one block of 32 threads, in each
    // vendor's syntax. The extension is the key under which the hook filed its sub-compiler, so it
    // must match for the snippet to reach it.
    const std::vector<Case> cases = {
        {&configure_cuda_compiler, "cu",
         "__global__ void fill(float* a) { a[threadIdx.x] = 1.0f; }\n"
         "void gpu_fill_launch(float* a) { fill<<<1, 32>>>(a); }\n"},
        {&configure_rocm_compiler, "rocm.cpp",
         "#include <hip/hip_runtime.h>\n"
         "__global__ void fill(float* a) { a[threadIdx.x] = 1.0f; }\n"
         "void gpu_fill_launch(float* a) { hipLaunchKernelGGL(fill, dim3(1), dim3(32), 0, 0, a); }\n"},
    };
    // Both variables are pinned for both cases, so neither the caller's environment nor the GPUs
    // present can change the options.
    ScopedEnv arch(kCudaArchVariable, "sm_80");
    ScopedEnv rocm_arch(kRocmArchVariable, nullptr);
    for (const Case& c : cases) {
        compile::testing::TempDir dir;
        SrcFileCompilerBuilder builder;
        builder.set_compiler(compiler).set_src_extension("cpp").set_bin_extension("so").set_output_dir(
            dir.path());
        // Added before the hook runs, because the hook translates these options and builds the
        // sub-compiler from them; an option added later would not reach the kernel files. "-fPIC"
        // is needed since the objects end up in a shared library.
        builder.add_common_option("-fPIC").add_common_option("-O2").add_link_option("-shared");
        ASSERT_TRUE(c.configure(builder));
        auto built = builder.build();

        compile::testing::ScriptedGenerator generator("gpu_fill");
        // The host source only declares the launch function and calls it. Its definition is in the
        // kernel file, with C++ linkage on both sides so that the names match at link time.
        generator.main_text = "void gpu_fill_launch(float* a);\n"
                              "extern \"C\" void gpu_fill(float* a) { gpu_fill_launch(a); }\n";
        generator.planned_snippets = {{"gpu_fill_kernels", c.extension, true, c.kernels}};
        compile::CodegenBuildPool pool(2);
        // Runs the whole road: the sources are generated, each is compiled by the compiler for its
        // extension, and the objects are linked into one library whose path is returned.
        const fs::path library = built->process(generator, pool, "libgpu_fill", false);
        EXPECT_TRUE(fs::is_regular_file(library)) << c.extension;
        // The kernel file's own object shows that it was compiled separately and not pulled into
        // the host source.
        EXPECT_TRUE(fs::is_regular_file(dir / "gpu_fill_kernels.o")) << c.extension;
    }
}

}  // namespace
}  // namespace vexo::target
