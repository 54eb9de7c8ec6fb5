// The stand-in's one record of device memory, which the runtime half (host_runtime.cpp) and the BLAS half
// (blas_runtime.cpp) share: the live allocations with their sizes, the library handles, the call
// counters and the failure hooks. Device memory is host memory; what the record adds is where it lies, so
// that an operand that leaves its allocation, or a host pointer passed as a device one, is caught.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace krel_gpu_emulation {

// What both runtimes and both libraries answer, in common terms; each maps them onto its enumeration.
enum class Outcome { success, invalid_value, out_of_memory, invalid_device, invalid_configuration };

class HostDevice {
public:
    static HostDevice& instance();

    void count(const char* function);
    // At least one byte is taken, so that every allocation is a pointer of its own, on a boundary of 256
    // bytes as a device's allocator gives it (a warp's accesses meet the segments a device's would); the
    // requested size is what operands are checked against. KREL_GPU_EMULATION_FAIL_ALLOCATION=n fails the
    // n-th. The allocation belongs to `runtime` ("CUDA", "HIP"), whose kernels alone may reach it.
    Outcome allocate(void** pointer, std::size_t bytes, const char* runtime);
    Outcome release(void* pointer);
    // A test's host memory taken for device memory until forgotten or reset; no allocation.
    void adopt(const void* pointer, std::size_t bytes);
    void forget(const void* pointer);
    // [pointer, pointer + bytes) lies inside one live allocation or adopted region; always for 0 bytes.
    bool on_device(const void* pointer, std::size_t bytes);
    // [pointer, pointer + bytes) meets no live allocation or adopted region; always for 0 bytes.
    bool on_host(const void* pointer, std::size_t bytes);

    // Every live allocation of `runtime` and every adopted region as (address, size), by address: what a
    // kernel of that runtime may reach.
    std::vector<std::pair<const char*, std::size_t>> regions(const char* runtime);
    // [pointer, pointer + bytes) lies inside one block that a kernel malloc gave and no free took back.
    bool on_device_heap(const void* pointer, std::size_t bytes);

    // Library handles: made, checked, destroyed.
    void* create_handle();
    bool destroy_handle(void* handle);
    bool valid_handle(const void* handle);

    // Kernel malloc and free: their own live set and numbering (KREL_GPU_EMULATION_FAIL_DEVICE_MALLOC=n
    // makes the n-th return null), counted as "deviceMalloc" and "deviceFree". A pointer no kernel malloc
    // gave is refused (false), as a device heap would be corrupted by it.
    void* device_allocate(std::size_t bytes);
    bool device_release(void* pointer);
    long device_live();

    long calls(const char* function);
    // The traffic counters (krel_gpu_emulation_count): `amount` more of `counter`; its total since the
    // last reset.
    void add(const char* counter, long amount);
    long traffic(const char* counter);
    long live_allocations();
    long live_handles();
    // Counters, allocations and handles forgotten (not freed).
    void reset();

private:
    std::mutex mutex_;
    std::map<std::string, long> calls_;
    std::map<std::string, long> traffic_;
    // Address to requested size.
    std::map<const char*, std::size_t> live_;
    std::map<const char*, std::size_t> adopted_;
    // The runtime of each live allocation.
    std::map<const char*, std::string> runtimes_;
    std::set<const void*> handles_;
    std::map<const char*, std::size_t> device_live_;
    long allocations_ = 0;
    long device_allocations_ = 0;
};

// Reports "krel_gpu_emulation: <routine>: <operand> (<bytes> bytes at <address>) is not inside a live
// device allocation" on stderr and returns false when the operand is not device memory.
bool device_operand(const char* routine, const char* operand, const void* pointer, std::size_t bytes);
// The same for an operand that must be host memory ("... lies in device memory").
bool host_operand(const char* routine, const char* operand, const void* pointer, std::size_t bytes);
// KREL_GPU_EMULATION_FAIL_ROUTINE names this routine (read at each call).
bool routine_fails(const char* routine);

}  // namespace krel_gpu_emulation
