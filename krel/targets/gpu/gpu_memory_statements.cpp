/*
 * Prints the host statements that copy or fill memory through the GPU runtime, building type and
 * routine names from the runtime's prefix. An operation declares the status variable once and then
 * passes its runtime calls one at a time through call(), which prints the assignment and its
 * check. No scope is opened here, so two operations printed into the same scope would declare the
 * same names twice.
 */
#include "krel/targets/gpu/gpu_memory_statements.h"

#include <ostream>

#include "krel/text/pretty_printer.h"

namespace krel::gpu {

namespace {

constexpr const char* kStagingBuffer = "__tavio_d_ptr";
constexpr const char* kStagingInput = "__tavio_d_ptr_in";
constexpr const char* kStagingOutput = "__tavio_d_ptr_out";

}  // namespace

void GPUMemoryStatements::declare_status() const {
    main << runtime.api << "Error_t " << kGPUStatusVariable << ";" << std::endl;
}

void GPUMemoryStatements::declare_buffer(const char* name) const {
    main << "void *" << name << ";" << std::endl;
}

void GPUMemoryStatements::call(const std::string& call) const {
    main << kGPUStatusVariable << " = " << call << ";" << std::endl;
    print_gpu_status_check(main, language_extension, runtime, kGPUStatusVariable);
}

// `kind` completes the direction constant: with the prefix "hip", "DeviceToHost" gives
// hipMemcpyDeviceToHost.
std::string GPUMemoryStatements::memcpy_call(const std::string& dst, const std::string& src,
                                             const std::string& bytes, const char* kind) const {
    const std::string api = runtime.api;
    return api + "Memcpy(" + dst + ", " + src + ", " + bytes + ", " + api + "Memcpy" + kind + ")";
}

void GPUMemoryStatements::device_memcpy(const std::string& dst, const std::string& src,
                                        const std::string& bytes) const {
    declare_status();
    call(memcpy_call(dst, src, bytes, "DeviceToDevice"));
}

// The data goes from src to the input buffer, on to the output buffer and then to dst; the buffers
// are freed only after the last copy has read them. The text of `bytes` is printed into five calls
// and evaluated by each, so it must have no side effects.
void GPUMemoryStatements::staged_memcpy(const std::string& dst, const std::string& src,
                                        const std::string& bytes) const {
    const std::string api = runtime.api;
    declare_status();
    declare_buffer(kStagingInput);
    declare_buffer(kStagingOutput);
    call(api + "Malloc(&" + kStagingInput + ", " + bytes + ")");
    call(api + "Malloc(&" + kStagingOutput + ", " + bytes + ")");
    call(memcpy_call(kStagingInput, src, bytes, "HostToDevice"));
    call(memcpy_call(kStagingOutput, kStagingInput, bytes, "DeviceToDevice"));
    call(memcpy_call(dst, kStagingOutput, bytes, "DeviceToHost"));
    call(api + "Free(" + kStagingInput + ")");
    call(api + "Free(" + kStagingOutput + ")");
}

void GPUMemoryStatements::device_memset(const std::string& ptr, const std::string& value,
                                        const std::string& bytes) const {
    declare_status();
    call(std::string(runtime.api) + "Memset(" + ptr + ", " + value + ", " + bytes + ")");
}

// One buffer is enough here, since the fill starts on the device and only the way back to the host
// is a copy.
void GPUMemoryStatements::staged_memset(const std::string& dst, const std::string& value,
                                        const std::string& bytes) const {
    const std::string api = runtime.api;
    declare_status();
    declare_buffer(kStagingBuffer);
    call(api + "Malloc(&" + kStagingBuffer + ", " + bytes + ")");
    call(api + "Memset(" + kStagingBuffer + ", " + value + ", " + bytes + ")");
    call(memcpy_call(dst, kStagingBuffer, bytes, "DeviceToHost"));
    call(api + "Free(" + kStagingBuffer + ")");
}

}  // namespace krel::gpu
