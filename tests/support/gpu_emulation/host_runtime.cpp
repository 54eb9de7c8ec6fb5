// The host half of the GPU stand-in: the CUDA and HIP runtime calls that generated host code makes,
// served from host memory, with counters a test reads (krel_gpu_emulation.h). Both runtimes share one
// record of live allocations and one allocation count, so KREL_GPU_EMULATION_FAIL_ALLOCATION=n fails the
// n-th allocation of either since the last reset.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <unordered_set>

#include "cuda_runtime.h"
#include "hip/hip_runtime.h"
#include "krel_gpu_emulation.h"
#include "runtime_records.h"

namespace {

// What both runtimes do, in their common terms; each runtime maps its enumerations onto these.
enum class Outcome { success, invalid_value, out_of_memory, invalid_device, invalid_configuration };

class HostDevice {
public:
    static HostDevice& instance() {
        static HostDevice device;
        return device;
    }

    void count(const char* function) {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++calls_[function];
    }

    Outcome allocate(void** pointer, std::size_t bytes) {
        if (pointer == nullptr) {
            return Outcome::invalid_value;
        }
        *pointer = nullptr;
        const std::lock_guard<std::mutex> lock(mutex_);
        ++allocations_;
        if (allocations_ == failing_allocation()) {
            return Outcome::out_of_memory;
        }
        // One byte at least, so that every allocation is a pointer of its own.
        void* memory = std::malloc(bytes == 0 ? 1 : bytes);
        if (memory == nullptr) {
            return Outcome::out_of_memory;
        }
        live_.insert(memory);
        *pointer = memory;
        return Outcome::success;
    }

    Outcome release(void* pointer) {
        if (pointer == nullptr) {
            return Outcome::success;
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        if (live_.erase(pointer) == 0) {
            return Outcome::invalid_value;
        }
        std::free(pointer);
        return Outcome::success;
    }

    // Kernel malloc: its own numbering for KREL_GPU_EMULATION_FAIL_DEVICE_MALLOC and its own live set.
    void* device_allocate(std::size_t bytes) {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++calls_["deviceMalloc"];
        ++device_allocations_;
        if (device_allocations_ == numbered_setting("KREL_GPU_EMULATION_FAIL_DEVICE_MALLOC")) {
            return nullptr;
        }
        void* memory = std::malloc(bytes == 0 ? 1 : bytes);
        if (memory != nullptr) {
            device_live_.insert(memory);
        }
        return memory;
    }

    // A pointer no kernel malloc gave would be freed on a device too (and corrupt its heap): refused.
    bool device_release(void* pointer) {
        if (pointer == nullptr) {
            return true;
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        ++calls_["deviceFree"];
        if (device_live_.erase(pointer) == 0) {
            return false;
        }
        std::free(pointer);
        return true;
    }

    long device_live() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<long>(device_live_.size());
    }

    long calls(const char* function) {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto found = calls_.find(function);
        return found == calls_.end() ? 0 : found->second;
    }

    long live() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<long>(live_.size());
    }

    void reset() {
        const std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
        live_.clear();
        device_live_.clear();
        allocations_ = 0;
        device_allocations_ = 0;
    }

private:
    static long failing_allocation() { return numbered_setting("KREL_GPU_EMULATION_FAIL_ALLOCATION"); }

    // The variable as a positive number, read at each allocation; 0 for none.
    static long numbered_setting(const char* variable) {
        const char* text = std::getenv(variable);
        if (text == nullptr) {
            return 0;
        }
        const long number = std::strtol(text, nullptr, 10);
        return number > 0 ? number : 0;
    }

    std::mutex mutex_;
    std::map<std::string, long> calls_;
    std::unordered_set<void*> live_;
    std::unordered_set<void*> device_live_;
    long allocations_ = 0;
    long device_allocations_ = 0;
};

Outcome copy(void* dst, const void* src, std::size_t bytes, int kind) {
    if (kind < 0 || kind > 4) {
        return Outcome::invalid_value;
    }
    if (bytes != 0) {
        if (dst == nullptr || src == nullptr) {
            return Outcome::invalid_value;
        }
        std::memmove(dst, src, bytes);
    }
    return Outcome::success;
}

Outcome fill(void* pointer, int value, std::size_t bytes) {
    if (bytes != 0) {
        if (pointer == nullptr) {
            return Outcome::invalid_value;
        }
        std::memset(pointer, value, bytes);
    }
    return Outcome::success;
}

const char* outcome_text(Outcome outcome) {
    switch (outcome) {
    case Outcome::success:
        return "no error";
    case Outcome::invalid_value:
        return "invalid argument";
    case Outcome::out_of_memory:
        return "out of memory";
    case Outcome::invalid_device:
        return "invalid device ordinal";
    case Outcome::invalid_configuration:
        return "invalid configuration argument";
    }
    return "unknown error";
}

// The error of the last failed call, per thread and per runtime.
thread_local cudaError_t cuda_last_error = cudaSuccess;
thread_local hipError_t hip_last_error = hipSuccess;

cudaError_t cuda_result(const char* function, Outcome outcome) {
    HostDevice::instance().count(function);
    static constexpr cudaError_t errors[] = {cudaSuccess, cudaErrorInvalidValue, cudaErrorMemoryAllocation,
                                             cudaErrorInvalidDevice, cudaErrorInvalidConfiguration};
    const cudaError_t error = errors[static_cast<int>(outcome)];
    if (error != cudaSuccess) {
        cuda_last_error = error;
    }
    return error;
}

hipError_t hip_result(const char* function, Outcome outcome) {
    HostDevice::instance().count(function);
    static constexpr hipError_t errors[] = {hipSuccess, hipErrorInvalidValue, hipErrorOutOfMemory,
                                            hipErrorInvalidDevice, hipErrorInvalidConfiguration};
    const hipError_t error = errors[static_cast<int>(outcome)];
    if (error != hipSuccess) {
        hip_last_error = error;
    }
    return error;
}

Outcome select_device(int device) {
    return device == 0 ? Outcome::success : Outcome::invalid_device;
}

}  // namespace

namespace krel::gpu_emulation {

void count_launch(const char* api) {
    HostDevice::instance().count(std::strcmp(api, "HIP") == 0 ? "hipLaunchKernel" : "cudaLaunchKernel");
}

void fail_launch(const char* api) {
    if (std::strcmp(api, "HIP") == 0) {
        hip_last_error = hipErrorInvalidConfiguration;
    } else {
        cuda_last_error = cudaErrorInvalidConfiguration;
    }
}

}  // namespace krel::gpu_emulation

extern "C" {

cudaError_t cudaMalloc(void** pointer, size_t bytes) {
    return cuda_result("cudaMalloc", HostDevice::instance().allocate(pointer, bytes));
}
cudaError_t cudaFree(void* pointer) {
    return cuda_result("cudaFree", HostDevice::instance().release(pointer));
}
cudaError_t cudaMemcpy(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind) {
    return cuda_result("cudaMemcpy", copy(dst, src, bytes, static_cast<int>(kind)));
}
cudaError_t cudaMemset(void* pointer, int value, size_t bytes) {
    return cuda_result("cudaMemset", fill(pointer, value, bytes));
}
cudaError_t cudaGetLastError(void) {
    HostDevice::instance().count("cudaGetLastError");
    const cudaError_t error = cuda_last_error;
    cuda_last_error = cudaSuccess;
    return error;
}
cudaError_t cudaDeviceSynchronize(void) {
    return cuda_result("cudaDeviceSynchronize", Outcome::success);
}
cudaError_t cudaSetDevice(int device) {
    return cuda_result("cudaSetDevice", select_device(device));
}
const char* cudaGetErrorString(cudaError_t error) {
    switch (error) {
    case cudaSuccess:
        return outcome_text(Outcome::success);
    case cudaErrorInvalidValue:
        return outcome_text(Outcome::invalid_value);
    case cudaErrorMemoryAllocation:
        return outcome_text(Outcome::out_of_memory);
    case cudaErrorInvalidDevice:
        return outcome_text(Outcome::invalid_device);
    case cudaErrorInvalidConfiguration:
        return outcome_text(Outcome::invalid_configuration);
    }
    return "unknown error";
}

hipError_t hipMalloc(void** pointer, size_t bytes) {
    return hip_result("hipMalloc", HostDevice::instance().allocate(pointer, bytes));
}
hipError_t hipFree(void* pointer) {
    return hip_result("hipFree", HostDevice::instance().release(pointer));
}
hipError_t hipMemcpy(void* dst, const void* src, size_t bytes, hipMemcpyKind kind) {
    return hip_result("hipMemcpy", copy(dst, src, bytes, static_cast<int>(kind)));
}
hipError_t hipMemset(void* pointer, int value, size_t bytes) {
    return hip_result("hipMemset", fill(pointer, value, bytes));
}
hipError_t hipGetLastError(void) {
    HostDevice::instance().count("hipGetLastError");
    const hipError_t error = hip_last_error;
    hip_last_error = hipSuccess;
    return error;
}
hipError_t hipDeviceSynchronize(void) {
    return hip_result("hipDeviceSynchronize", Outcome::success);
}
hipError_t hipSetDevice(int device) {
    return hip_result("hipSetDevice", select_device(device));
}
const char* hipGetErrorString(hipError_t error) {
    switch (error) {
    case hipSuccess:
        return outcome_text(Outcome::success);
    case hipErrorInvalidValue:
        return outcome_text(Outcome::invalid_value);
    case hipErrorOutOfMemory:
        return outcome_text(Outcome::out_of_memory);
    case hipErrorInvalidDevice:
        return outcome_text(Outcome::invalid_device);
    case hipErrorInvalidConfiguration:
        return outcome_text(Outcome::invalid_configuration);
    }
    return "unknown error";
}

long krel_gpu_emulation_calls(const char* function) {
    return function == nullptr ? 0 : HostDevice::instance().calls(function);
}
long krel_gpu_emulation_live_allocations(void) {
    return HostDevice::instance().live();
}
long krel_gpu_emulation_live_device_allocations(void) {
    return HostDevice::instance().device_live();
}
void* krel_gpu_emulation_device_malloc(size_t bytes) {
    return HostDevice::instance().device_allocate(bytes);
}
void krel_gpu_emulation_device_free(void* pointer) {
    if (!HostDevice::instance().device_release(pointer)) {
        std::fprintf(stderr, "GPU emulation: a kernel frees %p, which no kernel malloc gave\n", pointer);
        std::fflush(stderr);
        std::_Exit(3);
    }
}
void krel_gpu_emulation_reset(void) {
    HostDevice::instance().reset();
}

}  // extern "C"
