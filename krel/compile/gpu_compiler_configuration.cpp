#include "krel/compile/gpu_compiler_configuration.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <utility>

#include "krel/compile/cuda_compute_capability.h"
#include "krel/compile/src_file_compiler_builder.h"

namespace vexo::target {

namespace {

const std::filesystem::path kRocmRoot = "/opt/rocm";

// The option that selects the architecture of the machine's best GPU, or the fallback; says which.
void choose_cuda_architecture(compile::SrcFileCompilerBuilder& main,
                              compile::SrcFileCompilerBuilder& kernels) {
    const util::CudaComputeCapabilities found = util::query_cuda_compute_capabilities();
    if (found.empty()) {
        std::cerr << "[VEXO] No CUDA ARCH identified, trying to compile for all supported architectures"
                  << std::endl;
        util::clang_21_set_cuda_forward_compatible_options(main, kernels);
        return;
    }
    const auto& [capability, names] = found.front();
    std::cerr << "[VEXO] Compiling CUDA for sm_" << capability << " of "
              << (names.empty() || names.front().empty() ? std::string("unidentified GPU") : names.front())
              << std::endl;
    util::clang_21_set_cuda_specific_compute_cap(main, kernels, capability);
}

}  // namespace

bool configure_cuda_compiler(compile::SrcFileCompilerBuilder& main) {
    main.add_compile_option("-x").add_compile_option("cuda");
    main.add_link_option("-lcuda")
        .add_link_option("/usr/local/cuda/lib64/libcudart.so")
        .add_link_option("/usr/local/cuda/lib64/libcublas.so");

    compile::SrcFileCompilerBuilder kernels;
    kernels.inherit(main, true);
    if (const char* arch = std::getenv(kCudaArchVariable)) {
        const std::string option = std::string("--cuda-gpu-arch=") + arch;
        main.add_compile_option(option);
        kernels.add_compile_option(option);
    } else {
        choose_cuda_architecture(main, kernels);
    }
    // Only the kernel files need the toolkit's own headers and device libraries.
    kernels.add_compile_option("--cuda-path=/usr/local/cuda");
    kernels.set_bin_extension("cu");
    main.redirect_snippet("cu", std::move(kernels));
    return true;
}

bool configure_rocm_compiler(compile::SrcFileCompilerBuilder& main) {
    const char* arch = std::getenv(kRocmArchVariable);
    main.add_compile_option("-x").add_compile_option("hip");
    main.add_compile_option("-DHIP_ENABLE_WARP_SYNC_BUILTINS");
    main.add_compile_option(std::string("--offload-arch=") + (arch != nullptr ? arch : kDefaultRocmArch));
    main.add_compile_option("--offload-host-only");
    main.add_compile_option("--rocm-path=" + kRocmRoot.string());
    main.add_include_path(kRocmRoot / "include");
    for (const char* library : {"libamdhip64.so", "libhiprtc.so", "libhipblas.so"}) {
        main.add_link_option((kRocmRoot / "lib" / library).string());
    }

    // The kernel files are compiled for host and device alike, with everything else of the main source.
    compile::SrcFileCompilerBuilder kernels;
    kernels.inherit(main, true);
    kernels.remove_compile_option("--offload-host-only");
    main.redirect_snippet("rocm.cpp", std::move(kernels));
    return true;
}

}  // namespace vexo::target
