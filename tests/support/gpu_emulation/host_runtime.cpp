// The host half of the GPU stand-in: the CUDA and HIP runtime calls that generated host code makes,
// served from host memory, with counters a test reads (krel_gpu_emulation.h). Both runtimes share one
// record of live allocations and one allocation count (device_memory.h), so
// KREL_GPU_EMULATION_FAIL_ALLOCATION=n fails the n-th allocation of either since the last reset. A copy or
// fill whose device operand leaves its allocation, or whose host operand lies in device memory, is
// refused with the invalid-value error and a line on stderr.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "cuda_runtime.h"
#include "device_memory.h"
#include "hip/hip_runtime.h"
#include "krel_gpu_emulation.h"
#include "runtime_records.h"

namespace {

using krel_gpu_emulation::device_operand;
using krel_gpu_emulation::host_operand;
using krel_gpu_emulation::HostDevice;
using krel_gpu_emulation::Outcome;

// A copy between the host and the device, or within the device, for the traffic counters; one between
// two host buffers is none. The default kind counts by where its operands lie.
void count_copy(const void* dst, const void* src, std::size_t bytes, int kind) {
    HostDevice& device = HostDevice::instance();
    // For kinds 0 to 3 the kind alone tells the sides, since copy() has already checked the
    // operands against it; only kind 4 needs a lookup. on_device() accepts any pointer for 0
    // bytes, so an empty copy must not get here; copy() returns before that.
    const bool device_destination = kind == 4 ? device.on_device(dst, bytes) : kind == 1 || kind == 3;
    const bool device_source = kind == 4 ? device.on_device(src, bytes) : kind == 2 || kind == 3;
    if (!device_destination && !device_source) {
        return;
    }
    // At least one side is the device here. A kind 4 copy of 64 bytes from a stack buffer into a
    // live allocation adds 1 to "copies_to_device" and 64 to "bytes_to_device".
    const char* direction = !device_source ? "to_device" : !device_destination ? "to_host" : "on_device";
    device.add((std::string("copies_") + direction).c_str(), 1);
    device.add((std::string("bytes_") + direction).c_str(), static_cast<long>(bytes));
}

// The kinds of both runtimes share their numbers: host to host 0, host to device 1, device to host 2,
// device to device 3, default 4 (either side, unchecked).
Outcome copy(const char* routine, void* dst, const void* src, std::size_t bytes, int kind) {
    // Checked before the size, so an unknown kind is refused even for an empty copy.
    if (kind < 0 || kind > 4) {
        return Outcome::invalid_value;
    }
    // Comes before the null check: a copy of 0 bytes succeeds with null pointers and leaves the
    // traffic counters alone.
    if (bytes == 0) {
        return Outcome::success;
    }
    if (dst == nullptr || src == nullptr) {
        return Outcome::invalid_value;
    }
    if (kind != 4) {
        const bool device_destination = kind == 1 || kind == 3;
        const bool device_source = kind == 2 || kind == 3;
        // The source is looked at only if the destination passed, so a call with both operands
        // misplaced reports just the destination.
        const bool placed = (device_destination ? device_operand(routine, "destination", dst, bytes)
                                                : host_operand(routine, "destination", dst, bytes)) &&
                            (device_source ? device_operand(routine, "source", src, bytes)
                                           : host_operand(routine, "source", src, bytes));
        if (!placed) {
            return Outcome::invalid_value;
        }
    }
    // memmove, because the two ranges may overlap, for instance within one device allocation.
    std::memmove(dst, src, bytes);
    // Reached only by copies that were carried out; refused ones add no traffic.
    count_copy(dst, src, bytes, kind);
    return Outcome::success;
}

Outcome fill(const char* routine, void* pointer, int value, std::size_t bytes) {
    // As in copy(), an empty fill succeeds whatever the pointer is.
    if (bytes == 0) {
        return Outcome::success;
    }
    if (pointer == nullptr || !device_operand(routine, "destination", pointer, bytes)) {
        return Outcome::invalid_value;
    }
    // memset stores the low byte of `value` in each byte, so 257 fills with 1. Fills are not part
    // of the copy traffic.
    std::memset(pointer, value, bytes);
    return Outcome::success;
}

const char* outcome_text(Outcome outcome) {
    // One wording for both runtimes: their error-string functions translate each code back to an
    // Outcome first.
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

// Every CUDA call that yields an Outcome ends here. The work is done while the arguments are
// evaluated, so the call is counted afterwards, whether it succeeded or not.
cudaError_t cuda_result(const char* function, Outcome outcome) {
    HostDevice::instance().count(function);
    // Indexed by the value of Outcome, so the order must follow the enumeration: out_of_memory is
    // 2 and picks cudaErrorMemoryAllocation. A new Outcome needs an entry here and in
    // hip_result().
    static constexpr cudaError_t errors[] = {cudaSuccess, cudaErrorInvalidValue, cudaErrorMemoryAllocation,
                                             cudaErrorInvalidDevice, cudaErrorInvalidConfiguration};
    const cudaError_t error = errors[static_cast<int>(outcome)];
    // A success leaves an earlier error in place until cudaGetLastError() collects it.
    if (error != cudaSuccess) {
        cuda_last_error = error;
    }
    return error;
}

// The HIP twin of cuda_result(), with its own table and its own last error, so a failed HIP call
// never shows up in cudaGetLastError().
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
    // There is one device, number 0; any other ordinal, negative ones included, is refused.
    return device == 0 ? Outcome::success : Outcome::invalid_device;
}

}  // namespace

namespace krel::gpu_emulation {

void count_launch(const char* api) {
    // Any name but "HIP" counts as CUDA; fail_launch() decides the same way.
    HostDevice::instance().count(std::strcmp(api, "HIP") == 0 ? "hipLaunchKernel" : "cudaLaunchKernel");
}

namespace {

// The names of the traffic counters of a launch, in the order of its record.
constexpr const char* kLaunchTraffic[4] = {"warp_loads", "load_segments", "warp_stores", "store_segments"};

// Filled in two steps: record_launch_shape() stores the shape, and record_launch_traffic() adds
// the traffic later under the number the first step returned. Until then the traffic reads as 0.
struct LaunchRecord {
    std::array<unsigned long, 7> shape;
    std::array<long, 4> traffic{};
};

// Guards launch_records alone, apart from the mutex in HostDevice. The functions here never hold
// both at once, which rules out a deadlock between them.
std::mutex launch_shapes_mutex;
std::vector<LaunchRecord> launch_records;

}  // namespace

long record_launch_shape(const unsigned long (&shape)[7]) {
    const std::lock_guard<std::mutex> lock(launch_shapes_mutex);
    launch_records.push_back({std::to_array(shape)});
    // The number of a launch is its index: 0 for the first after a reset, then 1, and so on. An
    // index stays usable when the vector grows, where a pointer to the record would not.
    return static_cast<long>(launch_records.size()) - 1;
}

void record_launch_traffic(long number, const long (&traffic)[4]) {
    HostDevice& device = HostDevice::instance();
    // The totals go first, before the lock below is taken, and are added even if the launch no
    // longer has a record.
    device.add("launches", 1);
    for (int c = 0; c < 4; ++c) {
        // The position carries the meaning: traffic {12, 40, 3, 8} adds 12 to "warp_loads", 40 to
        // "load_segments", 3 to "warp_stores" and 8 to "store_segments".
        device.add(kLaunchTraffic[c], traffic[c]);
    }
    const std::lock_guard<std::mutex> lock(launch_shapes_mutex);
    // A reset while the launch ran forgot it.
    if (number >= 0 && static_cast<std::size_t>(number) < launch_records.size()) {
        launch_records[number].traffic = std::to_array(traffic);
    }
}

void forget_launch_shapes() {
    const std::lock_guard<std::mutex> lock(launch_shapes_mutex);
    // Launch numbers start at 0 again after this.
    launch_records.clear();
}

int launch_shape(long n, unsigned long* shape) {
    const std::lock_guard<std::mutex> lock(launch_shapes_mutex);
    // The sign is tested first, because a negative `n` cast to size_t would become a huge index.
    if (n < 0 || static_cast<std::size_t>(n) >= launch_records.size()) {
        return 0;
    }
    // Writes seven values, so `shape` must have room for them; when the launch is unknown it is
    // left untouched.
    std::copy(launch_records[n].shape.begin(), launch_records[n].shape.end(), shape);
    return 1;
}

// Counter `name` of launch n; -1 when there is no such launch or counter.
long launch_traffic(long n, const char* name) {
    // Searches the four per-launch names only, so a counter that exists just as a total, such as
    // "launches", gives -1. `name` must not be null, which krel_gpu_emulation_launch_count() sees
    // to.
    const auto* found = std::find_if(std::begin(kLaunchTraffic), std::end(kLaunchTraffic),
                                     [&](const char* known) { return std::strcmp(known, name) == 0; });
    const std::lock_guard<std::mutex> lock(launch_shapes_mutex);
    if (found == std::end(kLaunchTraffic) || n < 0 || static_cast<std::size_t>(n) >= launch_records.size()) {
        return -1;
    }
    // The place of the name is the index of its value: "warp_stores" is found at 2 and reads
    // traffic[2].
    return launch_records[n].traffic[found - std::begin(kLaunchTraffic)];
}

// A counter of the totals: the launch's and the host's.
bool known_traffic(const char* name) {
    // Must list each name that allocate(), count_copy() and record_launch_traffic() write, apart
    // from the four per-launch ones. A counter added there but not here would be answered with -1.
    static constexpr const char* kHostTraffic[] = {"launches",         "allocations",      "allocated_bytes",
                                                   "copies_to_device", "bytes_to_device",  "copies_to_host",
                                                   "bytes_to_host",    "copies_on_device", "bytes_on_device"};
    const auto named = [&](const char* known) {
        return std::strcmp(known, name) == 0;
    };
    return std::any_of(std::begin(kHostTraffic), std::end(kHostTraffic), named) ||
           std::any_of(std::begin(kLaunchTraffic), std::end(kLaunchTraffic), named);
}

// Leaves the error for the launching thread to find with its next cudaGetLastError() or
// hipGetLastError(). It counts no call and returns nothing itself.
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
    return cuda_result("cudaMalloc", HostDevice::instance().allocate(pointer, bytes, "CUDA"));
}
cudaError_t cudaFree(void* pointer) {
    // Null succeeds; a pointer freed twice, or one not at the start of an allocation, gives
    // cudaErrorInvalidValue.
    return cuda_result("cudaFree", HostDevice::instance().release(pointer));
}
cudaError_t cudaMemcpy(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind) {
    // The name goes in twice: copy() puts it in the stderr report, cuda_result() counts under it.
    return cuda_result("cudaMemcpy", copy("cudaMemcpy", dst, src, bytes, static_cast<int>(kind)));
}
cudaError_t cudaMemset(void* pointer, int value, size_t bytes) {
    return cuda_result("cudaMemset", fill("cudaMemset", pointer, value, bytes));
}
cudaError_t cudaGetLastError(void) {
    HostDevice::instance().count("cudaGetLastError");
    // Reading clears: after a failed cudaMalloc the first call returns its error and the next one
    // cudaSuccess. It bypasses cuda_result(), which handles an Outcome and would not reset the
    // stored error.
    const cudaError_t error = cuda_last_error;
    cuda_last_error = cudaSuccess;
    return error;
}
cudaError_t cudaDeviceSynchronize(void) {
    // Nothing to wait for, since copies and fills are finished when their calls return; the call
    // is only counted.
    return cuda_result("cudaDeviceSynchronize", Outcome::success);
}
cudaError_t cudaSetDevice(int device) {
    return cuda_result("cudaSetDevice", select_device(device));
}
const char* cudaGetErrorString(cudaError_t error) {
    // Maps the code back to its Outcome, the reverse of the table in cuda_result(); a new error
    // code needs a case here too. Codes outside the list fall through to the last return.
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
    // Draws its number from the same count as cudaMalloc: after one cudaMalloc, the first
    // hipMalloc is allocation 2 for the failure variable.
    return hip_result("hipMalloc", HostDevice::instance().allocate(pointer, bytes, "HIP"));
}
hipError_t hipFree(void* pointer) {
    return hip_result("hipFree", HostDevice::instance().release(pointer));
}
hipError_t hipMemcpy(void* dst, const void* src, size_t bytes, hipMemcpyKind kind) {
    return hip_result("hipMemcpy", copy("hipMemcpy", dst, src, bytes, static_cast<int>(kind)));
}
hipError_t hipMemset(void* pointer, int value, size_t bytes) {
    return hip_result("hipMemset", fill("hipMemset", pointer, value, bytes));
}
hipError_t hipGetLastError(void) {
    HostDevice::instance().count("hipGetLastError");
    // Clears only the HIP error of the calling thread; other threads and the CUDA error keep
    // theirs.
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
    // Same texts as cudaGetErrorString() for the same Outcome, although the codes belong to
    // different enumerations.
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
    // Null is caught here because the lookup builds a std::string from the name, which null would
    // make undefined. A function never called gives 0 as well.
    return function == nullptr ? 0 : HostDevice::instance().calls(function);
}
long krel_gpu_emulation_live_allocations(void) {
    return HostDevice::instance().live_allocations();
}
long krel_gpu_emulation_live_handles(void) {
    return HostDevice::instance().live_handles();
}
long krel_gpu_emulation_live_device_allocations(void) {
    return HostDevice::instance().device_live();
}
void* krel_gpu_emulation_device_malloc(size_t bytes) {
    return HostDevice::instance().device_allocate(bytes);
}
void krel_gpu_emulation_device_free(void* pointer) {
    // The kernel's free has no result through which to report an error, so a refused pointer ends
    // the process with status 3. Null is accepted.
    if (!HostDevice::instance().device_release(pointer)) {
        std::fprintf(stderr, "GPU emulation: a kernel frees %p, which no kernel malloc gave\n", pointer);
        // std::_Exit runs no exit handlers and need not flush streams, so the message is pushed
        // out first.
        std::fflush(stderr);
        std::_Exit(3);
    }
}
void krel_gpu_emulation_reset(void) {
    // Two records under two locks, cleared one after the other, so the pair is not cleared as one
    // step. The last errors of the threads are kept.
    HostDevice::instance().reset();
    krel::gpu_emulation::forget_launch_shapes();
}
long krel_gpu_emulation_count(const char* counter) {
    // Tells a misspelt name, which gives -1, from a known counter that nothing has added to yet,
    // which gives 0.
    if (counter == nullptr || !krel::gpu_emulation::known_traffic(counter)) {
        return -1;
    }
    return HostDevice::instance().traffic(counter);
}
long krel_gpu_emulation_launch_count(long n, const char* counter) {
    return counter == nullptr ? -1 : krel::gpu_emulation::launch_traffic(n, counter);
}
int krel_gpu_emulation_launch_shape(long n, unsigned long shape[7]) {
    return krel::gpu_emulation::launch_shape(n, shape);
}
void krel_gpu_emulation_adopt_device_memory(void* pointer, size_t bytes) {
    HostDevice::instance().adopt(pointer, bytes);
}
void krel_gpu_emulation_forget_device_memory(void* pointer) {
    HostDevice::instance().forget(pointer);
}

}  // extern "C"
