// Generated host code built against the GPU host stand-in (tests/support/gpu_emulation/README.md): the
// words that compile it as plain C++ with the stand-in's headers first on the include path, the words
// that link the stand-in's library, a hook that adds both to a compile-driver build, and the counters.
// The test executables link the same library, so a generated library loaded into the test shares one
// stand-in with it.
#pragma once

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "gpu_emulation/include/krel_gpu_emulation.h"
#include "krel/compile/src_file_compiler_builder.h"

namespace krel::testing {

// tests/support/gpu_emulation/include of the source tree that KREL_SOURCE_DIR names (CTest sets it).
inline std::filesystem::path gpu_emulation_include_dir() {
    const char* root = std::getenv("KREL_SOURCE_DIR");
    if (root == nullptr || *root == '\0') {
        throw std::runtime_error(
            "KREL_SOURCE_DIR is not set: the GPU host stand-in's headers cannot be found");
    }
    return std::filesystem::path(root) / "tests" / "support" / "gpu_emulation" / "include";
}

// The stand-in library this process runs with.
inline std::filesystem::path gpu_emulation_library() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&krel_gpu_emulation_reset), &info) == 0 || info.dli_fname == nullptr) {
        throw std::runtime_error("the GPU host stand-in library is not loaded");
    }
    return std::filesystem::canonical(info.dli_fname);
}

// Compile words: the stand-in's headers before every other folder, and cuda_runtime.h included ahead of
// the source, as CUDA compilers include it implicitly in the code they compile.
inline std::vector<std::string> gpu_emulation_compile_options() {
    return {"-I", gpu_emulation_include_dir().string(), "-include", "cuda_runtime.h"};
}

// Link words: the stand-in library by its path, found again at run time through the rpath.
inline std::vector<std::string> gpu_emulation_link_options() {
    const std::filesystem::path library = gpu_emulation_library();
    return {library.string(), "-Wl,-rpath," + library.parent_path().string()};
}

// Host arrays that a test hands to generated code as its caller's device buffers, taken for device memory
// while the guard lives (krel_gpu_emulation_adopt_device_memory), so that kernels may reach them; a kernel
// that reaches host memory fails. Adopt after the counters' reset, which forgets what was adopted.
class AdoptedDeviceArrays {
public:
    AdoptedDeviceArrays() = default;
    AdoptedDeviceArrays(const AdoptedDeviceArrays&) = delete;
    AdoptedDeviceArrays& operator=(const AdoptedDeviceArrays&) = delete;
    ~AdoptedDeviceArrays() {
        for (void* pointer : adopted_) {
            krel_gpu_emulation_forget_device_memory(pointer);
        }
    }

    template <class T> AdoptedDeviceArrays& adopt(std::vector<T>& array) {
        krel_gpu_emulation_adopt_device_memory(array.data(), array.size() * sizeof(T));
        adopted_.push_back(array.data());
        return *this;
    }
    template <class T> AdoptedDeviceArrays& adopt(std::vector<std::vector<T>>& arrays) {
        for (std::vector<T>& array : arrays) {
            adopt(array);
        }
        return *this;
    }

private:
    std::vector<void*> adopted_;
};

// For the compile driver's target hook (build_library's configure_compiler, say).
inline bool configure_gpu_emulation(vexo::compile::SrcFileCompilerBuilder& builder) {
    for (const std::string& option : gpu_emulation_compile_options()) {
        builder.add_compile_option(option);
    }
    for (const std::string& option : gpu_emulation_link_options()) {
        builder.add_link_option(option);
    }
    return true;
}

}  // namespace krel::testing
