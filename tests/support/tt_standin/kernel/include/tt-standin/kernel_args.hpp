// The arguments of a kernel as data-movement and compute kernels alike read them: runtime, common runtime
// and compile-time words of the core it runs on. Compile-time words are read when the kernel runs, so
// that one kernel library serves every launch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "tt-standin/kernel_emulation.hpp"

// Argument `index` of the core: sizeof(T) bytes from that word on, as the device's argument memory holds
// them.
template <class T> T get_arg_val(int index) {
    static_assert(std::is_trivially_copyable_v<T>, "a kernel argument is plain bytes");
    T value;
    std::memcpy(&value,
                tt::standin::kernel::runtime_arg_bytes(static_cast<std::uint32_t>(index), sizeof(T), false),
                sizeof(T));
    return value;
}

template <class T> T get_common_arg_val(int index) {
    static_assert(std::is_trivially_copyable_v<T>, "a kernel argument is plain bytes");
    T value;
    std::memcpy(&value,
                tt::standin::kernel::runtime_arg_bytes(static_cast<std::uint32_t>(index), sizeof(T), true),
                sizeof(T));
    return value;
}

inline std::uint32_t get_compile_time_arg_val(int index) {
    return tt::standin::kernel::compile_time_arg(static_cast<std::uint32_t>(index));
}
