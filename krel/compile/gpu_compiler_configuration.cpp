#include "krel/compile/gpu_compiler_configuration.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "krel/codegen/language_extensions/c_family_spelling.h"
#include "krel/compile/cuda_compute_capability.h"
#include "krel/compile/src_file_compiler_builder.h"
#include "krel/ir/traced_exception.h"

namespace vexo::target {

namespace {

namespace fs = std::filesystem;

#if defined(__aarch64__)
constexpr const char* kMultiarch = "aarch64-linux-gnu";
#else
constexpr const char* kMultiarch = "x86_64-linux-gnu";
#endif

// The value of an architecture variable, which becomes part of one word of the device compiler's command:
// only a name is taken, so that nothing of the environment can stand there but an architecture.
std::optional<std::string> architecture_from(const char* variable) {
    const char* value = std::getenv(variable);
    if (value == nullptr) {
        return std::nullopt;
    }
    if (!krel::codegen::is_ascii_identifier(value)) {
        throw krel::Traced<std::invalid_argument>(std::string(variable) + " must name one architecture " +
                                                  "(letters, digits and \"_\"), not \"" + value + "\"");
    }
    return std::string(value);
}

// nvcc runs the host compiler itself and takes only a few of its options as its own; the rest reach it
// through -Xcompiler. The link stays with the backend compiler, which needs none of them.
bool is_nvcc_option(const std::string& option) {
    for (const char* own : {"-std=", "-D", "-I", "-O"}) {
        if (option.rfind(own, 0) == 0) {
            return true;
        }
    }
    return option == "-g";
}

// The main builder's compiler becomes `device_compiler` and its linker the backend compiler it had; a
// builder without a compiler writes sources only and stays so.
void hand_compiles_to(compile::SrcFileCompilerBuilder& main, const fs::path& device_compiler) {
    if (!main.compiler) {
        return;
    }
    if (!main.linker) {
        main.set_linker(*main.compiler);
    }
    main.set_compiler(device_compiler);
}

// The machine's best GPU, or the oldest architecture the toolkit still builds for, whose PTX the driver
// of any later GPU compiles at load; says which.
std::string cuda_architecture() {
    if (const std::optional<std::string> chosen = architecture_from(kCudaArchVariable)) {
        return *chosen;
    }
    const util::CudaComputeCapabilities found = util::query_cuda_compute_capabilities();
    if (found.empty()) {
        std::cerr << "[VEXO] No CUDA ARCH identified, trying to compile for all supported architectures"
                  << std::endl;
        return kFallbackCudaArch;
    }
    const auto& [capability, names] = found.front();
    std::cerr << "[VEXO] Compiling CUDA for sm_" << capability << " of "
              << (names.empty() || names.front().empty() ? std::string("unidentified GPU") : names.front())
              << std::endl;
    return "sm_" + std::to_string(capability);
}

bool is_executable(const fs::path& file) {
    return access(file.c_str(), X_OK) == 0;
}

}  // namespace

bool configure_cuda_compiler(compile::SrcFileCompilerBuilder& main) {
    const fs::path root = kCudaRoot;
    const std::string architecture = "--gpu-architecture=" + cuda_architecture();

    std::vector<std::string> options;
    for (std::vector<std::string>* list : {&main.common_options, &main.compile_options}) {
        for (const std::string& option : *list) {
            options.push_back(is_nvcc_option(option) ? option : "-Xcompiler=" + option);
        }
    }
    // clang's default: without it gcc (nvcc's host compiler) would keep the host code to stricter rules
    // than every other target's.
    options.push_back("-Xcompiler=-fno-trapping-math");
    main.common_options.clear();
    main.compile_options = std::move(options);
    hand_compiles_to(main, root / "bin" / "nvcc");
    // The host source launches the kernels, so it is CUDA too.
    main.add_compile_option("-x").add_compile_option("cu").add_compile_option(architecture);
    // The driver library is found at load time; its stub only satisfies the link.
    main.add_link_option("-L" + (root / "lib64" / "stubs").string())
        .add_link_option("-lcuda")
        .add_link_option((root / "lib64" / "libcudart.so").string())
        .add_link_option((root / "lib64" / "libcublas.so").string());

    compile::SrcFileCompilerBuilder kernels;
    kernels.inherit(main, true);
    kernels.set_bin_extension("cu");
    main.redirect_snippet("cu", std::move(kernels));
    return true;
}

RocmInstallation find_rocm_installation() {
    for (const char* root : kRocmRoots) {
        const fs::path hipcc = fs::path(root) / "bin" / "hipcc";
        if (!is_executable(hipcc)) {
            continue;
        }
        for (const fs::path& dir : {fs::path(root) / "lib" / kMultiarch, fs::path(root) / "lib"}) {
            if (fs::exists(dir / "libamdhip64.so")) {
                return {root, hipcc, dir};
            }
        }
        return {root, hipcc, fs::path(root) / "lib"};
    }
    return {kRocmRoots[0], fs::path(kRocmRoots[0]) / "bin" / "hipcc", fs::path(kRocmRoots[0]) / "lib"};
}

bool configure_rocm_compiler(compile::SrcFileCompilerBuilder& main) {
    const std::optional<std::string> chosen = architecture_from(kRocmArchVariable);
    const RocmInstallation rocm = find_rocm_installation();
    hand_compiles_to(main, rocm.hipcc);
    main.add_compile_option("-x").add_compile_option("hip");
    main.add_compile_option("-DHIP_ENABLE_WARP_SYNC_BUILTINS");
    main.add_compile_option("--offload-arch=" + chosen.value_or(kDefaultRocmArch));
    main.add_compile_option("--offload-host-only");
    main.add_compile_option("--rocm-path=" + rocm.root.string());
    main.add_include_path(rocm.root / "include");
    // The run-time library always; the others where the installation has them (Debian's has no hipBLAS,
    // which only a program with a BLAS node would need, and that one fails at its include).
    main.add_link_option((rocm.library_dir / "libamdhip64.so").string());
    for (const char* library : {"libhiprtc.so", "libhipblas.so"}) {
        if (fs::exists(rocm.library_dir / library)) {
            main.add_link_option((rocm.library_dir / library).string());
        }
    }

    // The kernel files are compiled for host and device alike, with everything else of the main source.
    compile::SrcFileCompilerBuilder kernels;
    kernels.inherit(main, true);
    kernels.remove_compile_option("--offload-host-only");
    // The host's stack protector is no device option: with it, the AMDGPU backend fails ("Cannot select:
    // FrameIndex") on a kernel that keeps an array on its thread's stack, as a staged tile is.
    kernels.add_compile_option("-Xarch_device").add_compile_option("-fno-stack-protector");
    main.redirect_snippet("rocm.cpp", std::move(kernels));
    return true;
}

}  // namespace vexo::target
