// The status checks that generated host code writes after calls of a GPU runtime, shared by CUDA and HIP,
// which differ only in the names of the runtime and its debug switch. A status check ends the program with
// the runtime's error text, the source file and line when a call failed; it is written after every call,
// so that a failed allocation or copy never passes for success. The debug switch decides only whether a
// kernel launch is followed by a synchronisation, which catches faults of the kernel itself.
#pragma once

#include <string>

namespace krel::codegen {
class LanguageExtension;
class PrettyPrinter;
}  // namespace krel::codegen

namespace krel::gpu {

// How generated code names one GPU runtime. Every name of the runtime is `api` followed by the same
// suffix ("cudaError_t" and "hipError_t", "cudaMemcpyHostToDevice" and "hipMemcpyHostToDevice").
struct GPURuntimeNames {
    // "VEXO_CUDA_DEBUG".
    const char* debug_variable;
    // The word that opens the error message: "CUDA".
    const char* label;
    // "cuda" or "hip".
    const char* api;
    // The global line that declares the runtime: "#include <cuda.h>".
    const char* include_line;
};

// The status variable of every runtime call that the memory and transfer dispatchers write. The
// "__tavio_" prefix is the generated code's own, so no container of a program is shadowed by it.
inline constexpr const char* kGPUStatusVariable = "__tavio_err";
// The status variable declared after a kernel launch.
inline constexpr const char* kGPULaunchStatusVariable = "__tavio_launch_err";

// The variable is set and its value, lower-cased, is exactly "1" or "true"; read anew at every call.
bool gpu_debug_switch_on(const GPURuntimeNames& runtime);

// Four lines at the printer's indentation, which is the same afterwards:
//   if (V != cudaSuccess) {
//       Pfprintf(stderr, "CUDA error: %s File: %s, Line: %d\n", cudaGetErrorString(V), __FILE__, __LINE__);
//       Pexit(EXIT_FAILURE);
//   }
// with P the extension's externals prefix. A frozen printer throws std::runtime_error "PrettyPrinter is
// frozen" at the first write.
void print_gpu_status_check(codegen::PrettyPrinter& stream,
                            const codegen::LanguageExtension& language_extension,
                            const GPURuntimeNames& runtime, const std::string& variable);

// After a kernel launch. With the debug switch on: "cudaError_t __tavio_launch_err =
// cudaDeviceSynchronize();", its check, "__tavio_launch_err = cudaGetLastError();", its check. With it
// off: "cudaError_t __tavio_launch_err = cudaGetLastError();" and its check, which costs no
// synchronisation.
void print_gpu_launch_check(codegen::PrettyPrinter& stream,
                            const codegen::LanguageExtension& language_extension,
                            const GPURuntimeNames& runtime);

}  // namespace krel::gpu
