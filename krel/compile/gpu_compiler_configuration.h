// How the "cuda" and "rocm" targets turn the compile road's builder into a GPU build: the vendor's own
// compiler (the toolkit's nvcc, the installation's hipcc) takes over the compiles of the main source and of
// a sub-compiler derived from the main builder for the kernel files ("cu" or "rocm.cpp" snippets), the
// backend compiler links the objects with the vendor run-time libraries. Called after the builder has its
// compiler, paths, extensions, output folder and fixed options, before build().
#pragma once

#include <filesystem>

namespace vexo::compile {
class SrcFileCompilerBuilder;
}

namespace vexo::target {

// The environment variables that choose the GPU architecture. A set value must be a name (letters, digits
// and "_", not starting with a digit): it becomes part of one word of the device compiler's command, so
// anything else (the empty text too) is refused with std::invalid_argument naming the variable, before
// the builder changes.
inline constexpr const char* kCudaArchVariable = "VEXO_CUDA_ARCH";
inline constexpr const char* kRocmArchVariable = "VEXO_ROCM_ARCH";

// The architecture when VEXO_ROCM_ARCH is not set: one that the HIP compilers of these machines and their
// device libraries know.
inline constexpr const char* kDefaultRocmArch = "gfx90a";
// The CUDA toolkit, and the architecture built for when no GPU is known: the oldest the toolkit still
// targets, carried as PTX too, so that the driver of a later GPU compiles it when the library loads.
inline constexpr const char* kCudaRoot = "/usr/local/cuda";
inline constexpr const char* kFallbackCudaArch = "sm_75";
// Where a HIP installation is looked for, in this order: a vendor installation, then the distribution's.
inline constexpr const char* kRocmRoots[] = {"/opt/rocm", "/usr"};

// The first root of kRocmRoots with an executable bin/hipcc, its compiler and the folder of its run-time
// library (lib/<multiarch> or lib, whichever holds libamdhip64.so; lib when neither does). Without any,
// the first root's paths: the compile then fails naming its hipcc.
struct RocmInstallation {
    std::filesystem::path root;
    std::filesystem::path hipcc;
    std::filesystem::path library_dir;
};
RocmInstallation find_rocm_installation();

// Without VEXO_CUDA_ARCH the GPUs of the machine are queried and the highest compute capability found is
// chosen, or kFallbackCudaArch when there is none; the choice is reported on standard error. The host
// compiler's options of the main builder reach nvcc's host compile through -Xcompiler (those nvcc reads
// itself, "-std=", "-D", "-I", "-O" and "-g", as they are). Both return true. The sub-builder's build()
// failures (no output folder or source extension on the main builder) leave as MissingSettingError.
bool configure_cuda_compiler(compile::SrcFileCompilerBuilder& main);
bool configure_rocm_compiler(compile::SrcFileCompilerBuilder& main);

}  // namespace vexo::target
