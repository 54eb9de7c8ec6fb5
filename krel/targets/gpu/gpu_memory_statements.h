// The host statements of the GPU memcpy, memset and data-offloading dispatchers, written once for CUDA and
// HIP, which differ only in the runtime's names. Every runtime call assigns the status variable "__tavio_err"
// and is followed by its status check; staging buffers are "__tavio_d_ptr", "__tavio_d_ptr_in" and
// "__tavio_d_ptr_out". The generated code's "__tavio_" prefix keeps them from shadowing a container of the
// program that an input expression names. Byte counts and fill values are the language extension's texts
// of the node's expressions, rendered once.
#pragma once

#include <string>

#include "krel/targets/gpu/gpu_status_checks.h"

namespace krel::gpu {

// One node's texts: the printer, the extension (for expressions and the checks' prefix) and the runtime.
struct GPUMemoryStatements {
    codegen::PrettyPrinter& main;
    codegen::LanguageExtension& language_extension;
    const GPURuntimeNames& runtime;

    // Device to device: `dst` and `src` are device pointers.
    void device_memcpy(const std::string& dst, const std::string& src, const std::string& bytes) const;
    // Host to host through two device buffers, so that both directions of the bus are taken.
    void staged_memcpy(const std::string& dst, const std::string& src, const std::string& bytes) const;
    // Fills device memory at `ptr`.
    void device_memset(const std::string& ptr, const std::string& value, const std::string& bytes) const;
    // Fills a device buffer and copies it over the host memory at `dst`.
    void staged_memset(const std::string& dst, const std::string& value, const std::string& bytes) const;

    // "cudaError_t __tavio_err;".
    void declare_status() const;
    // "__tavio_err = " call ";" and the status check.
    void call(const std::string& call) const;
    // "cudaMemcpy(" dst ", " src ", " bytes ", cudaMemcpy" kind ")".
    std::string memcpy_call(const std::string& dst, const std::string& src, const std::string& bytes,
                            const char* kind) const;

private:
    void declare_buffer(const char* name) const;
};

}  // namespace krel::gpu
