// Which CUDA architecture to compile for: the compute capabilities of the GPUs the driver tool reports,
// and the clang options that select one of them or, when none is known, a forward-compatible fallback.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vexo::compile {
class SrcFileCompilerBuilder;
}

namespace vexo::util {

// One entry per distinct compute capability (major * 10 + minor, the number after "sm_"), highest first,
// with the names of the GPUs that have it in the order the tool listed them, each once. Empty when no
// GPU was identified.
using CudaComputeCapabilities = std::vector<std::pair<unsigned, std::vector<std::string>>>;

// Asks nvidia-smi (the one first on PATH) for the name and compute capability of every GPU. A missing
// tool or driver, or output without a usable line, gives the empty list; malformed lines are skipped.
CudaComputeCapabilities query_cuda_compute_capabilities();

// The fallback when no GPU is known: "--cuda-gpu-arch=sm_70", then "--cuda-include-ptx=all".
void clang_21_set_cuda_forward_compatible_options(std::vector<std::string>& options);
// Adds the fallback as compile options to the host builder, then to the kernel-file builder.
void clang_21_set_cuda_forward_compatible_options(compile::SrcFileCompilerBuilder& first,
                                                  compile::SrcFileCompilerBuilder& second);

// "--cuda-gpu-arch=sm_" followed by the capability in decimal.
void clang_21_set_cuda_specific_compute_cap(std::vector<std::string>& options, unsigned capability);
// Adds that option as a compile option to the host builder, then to the kernel-file builder.
void clang_21_set_cuda_specific_compute_cap(compile::SrcFileCompilerBuilder& first,
                                            compile::SrcFileCompilerBuilder& second, unsigned capability);

}  // namespace vexo::util
