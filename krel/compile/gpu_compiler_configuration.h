// How the "cuda" and "rocm" targets turn the compile road's builder into a GPU build: options that make
// the main source a CUDA or HIP translation unit and link the vendor run-time libraries, and a sub-compiler
// derived from the main builder that takes over the kernel files ("cu" or "rocm.cpp" snippets). Called
// after the builder has its compiler, paths, extensions, output folder and fixed options, before build().
#pragma once

namespace vexo::compile {
class SrcFileCompilerBuilder;
}

namespace vexo::target {

// The environment variables that choose the GPU architecture. Set (even to the empty text), the value is
// used verbatim as one option word; a bad value shows up as the compiler's failure.
inline constexpr const char* kCudaArchVariable = "VEXO_CUDA_ARCH";
inline constexpr const char* kRocmArchVariable = "VEXO_ROCM_ARCH";

// The architecture when VEXO_ROCM_ARCH is not set.
inline constexpr const char* kDefaultRocmArch = "gfx1201";

// Without VEXO_CUDA_ARCH the GPUs of the machine are queried and the highest compute capability found is
// chosen, or forward-compatible options when there is none; the choice is reported on standard error.
// Both return true. The sub-builder's build() failures (no output folder or source extension on the main
// builder) leave as MissingSettingError.
bool configure_cuda_compiler(compile::SrcFileCompilerBuilder& main);
bool configure_rocm_compiler(compile::SrcFileCompilerBuilder& main);

}  // namespace vexo::target
