// The run-time library's reduction merges (rtl/include/tavio_rtl/tavio_device.h) as the kernel emulation
// runs them: the threads of a launch hammer one slot with each function at once, and the slot must end as
// the sequential fold of every value, which a merge that is not atomic misses. Compiled on its own (the
// emulation's kernel header defines threadIdx and its kin as macros).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "gpu_emulation/include/krel_gpu_kernels.h"

#ifndef __TAVIO_DEVICE_ON_HOST
#define __TAVIO_DEVICE_ON_HOST 1
#endif
#include "rtl/include/tavio_rtl/tavio_device.h"

namespace krel::testing::reduce_combine {
namespace {

constexpr unsigned kBlocks = 3;
constexpr unsigned kThreads = 128;
constexpr unsigned kMergesPerThread = 16;

// Merge k of a thread: the value it combines into the slot.
template <class T> using Value = T (*)(unsigned thread, unsigned k);

// Every thread of the launch merges its values with `combine`; `fold` is the same operation on the host.
template <class T>
void hammer(const char* name, void (*combine)(T*, T), T (*fold)(T, T), T start, Value<T> value) {
    SCOPED_TRACE(name);
    T slot = start;
    T expected = start;
    for (unsigned thread = 0; thread < kBlocks * kThreads; ++thread) {
        for (unsigned k = 0; k < kMergesPerThread; ++k) {
            expected = fold(expected, value(thread, k));
        }
    }
    krel_gpu_emulation_run("CUDA", 32, dim3(kBlocks), dim3(kThreads), 0, [&] {
        const unsigned thread = threadIdx.x + blockIdx.x * blockDim.x;
        for (unsigned k = 0; k < kMergesPerThread; ++k) {
            combine(&slot, value(thread, k));
        }
    });
    if constexpr (std::is_floating_point_v<T>) {
        if (std::isnan(expected)) {
            EXPECT_TRUE(std::isnan(slot));
            return;
        }
    }
    EXPECT_EQ(slot, expected);
}

template <class T> T add(T a, T b) {
    using U = std::make_unsigned_t<std::conditional_t<std::is_integral_v<T>, T, int>>;
    if constexpr (std::is_integral_v<T>) {
        return static_cast<T>(static_cast<U>(a) + static_cast<U>(b));
    } else {
        return a + b;
    }
}
template <class T> T mul(T a, T b) {
    using U = std::make_unsigned_t<std::conditional_t<std::is_integral_v<T>, T, int>>;
    if constexpr (std::is_integral_v<T>) {
        return static_cast<T>(static_cast<U>(a) * static_cast<U>(b));
    } else {
        return a * b;
    }
}
template <class T> T min(T a, T b) {
    if constexpr (std::is_floating_point_v<T>) {
        return std::fmin(a, b);
    } else {
        return b < a ? b : a;
    }
}
template <class T> T max(T a, T b) {
    if constexpr (std::is_floating_point_v<T>) {
        return std::fmax(a, b);
    } else {
        return a < b ? b : a;
    }
}

// Sums that wrap for the integers and stay exact for the floating types (small integers).
template <class T> T summand(unsigned thread, unsigned k) {
    if constexpr (std::is_integral_v<T>) {
        return static_cast<T>(std::numeric_limits<T>::max() / 1000 * ((thread * 7 + k) % 5) - T(thread % 3));
    } else {
        return static_cast<T>(static_cast<int>((thread + k) % 9) - 4);
    }
}
// Products: odd integers (a product that wraps, never 0), and for floats a few powers of two among ones,
// so that every order of the merges gives the same exact product (2^24) and none leaves the range.
template <class T> T factor(unsigned thread, unsigned k) {
    if constexpr (std::is_integral_v<T>) {
        return static_cast<T>(2 * ((thread + 3 * k) % 11) + 1);
    } else {
        if (k == 0 && thread % 8 == 0) {
            return T(2);
        }
        return k == 1 && thread % 16 == 4 ? T(0.5) : T(1);
    }
}
// A spread with the extreme in one late merge of one thread, and, for floats, NaNs that min and max skip.
template <class T> T spread(unsigned thread, unsigned k) {
    if (thread == kBlocks * kThreads - 5 && k == kMergesPerThread - 2) {
        return std::is_signed_v<T> ? static_cast<T>(-1000003) : T(1);
    }
    if (thread == 7 && k == 3) {
        return static_cast<T>(2000003);
    }
    if constexpr (std::is_floating_point_v<T>) {
        if ((thread + k) % 13 == 0) {
            return std::numeric_limits<T>::quiet_NaN();
        }
    }
    return static_cast<T>(1000 + (thread * 31 + k * 17) % 5000);
}

template <class T>
void every_operation(const char* type, void (*add_)(T*, T), void (*mul_)(T*, T), void (*min_)(T*, T),
                     void (*max_)(T*, T)) {
    SCOPED_TRACE(type);
    hammer<T>("add", add_, &add<T>, T(3), &summand<T>);
    hammer<T>("mul", mul_, &mul<T>, T(1), &factor<T>);
    hammer<T>("min", min_, &min<T>, static_cast<T>(50000), &spread<T>);
    hammer<T>("max", max_, &max<T>, T(0), &spread<T>);
}

TEST(ReduceCombine, ManyThreadsMergingIntoOneSlotEndAtTheSequentialFold) {
    every_operation<int>("int", __tavio_reduce_combine_add_int, __tavio_reduce_combine_mul_int,
                         __tavio_reduce_combine_min_int, __tavio_reduce_combine_max_int);
    every_operation<unsigned int>(
        "unsigned int", __tavio_reduce_combine_add_unsigned_int, __tavio_reduce_combine_mul_unsigned_int,
        __tavio_reduce_combine_min_unsigned_int, __tavio_reduce_combine_max_unsigned_int);
    every_operation<long long>("long long", __tavio_reduce_combine_add_long_long,
                               __tavio_reduce_combine_mul_long_long, __tavio_reduce_combine_min_long_long,
                               __tavio_reduce_combine_max_long_long);
    every_operation<unsigned long long>("unsigned long long", __tavio_reduce_combine_add_unsigned_long_long,
                                        __tavio_reduce_combine_mul_unsigned_long_long,
                                        __tavio_reduce_combine_min_unsigned_long_long,
                                        __tavio_reduce_combine_max_unsigned_long_long);
    every_operation<float>("float", __tavio_reduce_combine_add_float, __tavio_reduce_combine_mul_float,
                           __tavio_reduce_combine_min_float, __tavio_reduce_combine_max_float);
    every_operation<double>("double", __tavio_reduce_combine_add_double, __tavio_reduce_combine_mul_double,
                            __tavio_reduce_combine_min_double, __tavio_reduce_combine_max_double);
}

TEST(ReduceCombine, FloatingMinAndMaxSkipANaNOnEitherSide) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    float slot = nan;
    __tavio_reduce_combine_min_float(&slot, 2.5f);
    EXPECT_EQ(slot, 2.5f);
    __tavio_reduce_combine_min_float(&slot, nan);
    EXPECT_EQ(slot, 2.5f);
    double wide = std::numeric_limits<double>::quiet_NaN();
    __tavio_reduce_combine_max_double(&wide, -7.0);
    __tavio_reduce_combine_max_double(&wide, std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(wide, -7.0);
}

}  // namespace
}  // namespace krel::testing::reduce_combine
