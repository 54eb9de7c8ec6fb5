/* Device functions that generated GPU kernels call, reached through tavio_rtl.h, which includes this header
 * in CUDA and HIP compiles (nvcc, hipcc, clang with the runtime headers) and where __TAVIO_DEVICE_ON_HOST
 * is defined: a host stand-in of the device that runs kernels as host threads defines it, and then these are
 * host functions over the compiler's atomic built-ins. C++ only.
 *
 * __tavio_reduce_combine_<op>_<T>(T* slot, T value), op one of add, mul, min, max and T one of int,
 * unsigned_int, long_long, unsigned_long_long, float, double (the kernel's spelling of the element type with
 * every blank as "_"): combines value into *slot with the operation, atomically, by a compare-and-swap loop
 * on the slot's bits, so that any number of threads may merge into one slot at once. Integer sums and
 * products wrap modulo 2^32 or 2^64. Floating-point min and max skip a NaN operand as fmin and fmax do, so
 * that an unordered merge does not depend on which thread came first.
 *
 * __shfl_xor_sync(mask, value, lane_mask), on HIP versions that lack it: the exchange of lanes over the
 * whole warp, which is what generated kernels ask for. */
#ifndef TAVIO_RTL_TAVIO_DEVICE_H
#define TAVIO_RTL_TAVIO_DEVICE_H

/* A device compile with its runtime: nvcc or clang's CUDA mode with the CUDA headers, or HIP with clang's
 * runtime wrapper (hipcc; not clang -nogpuinc, which has no atomics to build on). */
#if defined(__CUDACC__) || (defined(__HIPCC__) && defined(__CLANG_HIP_RUNTIME_WRAPPER_INCLUDED__))
#define __TAVIO_DEVICE_RUNTIME 1
#endif

#if defined(__cplusplus) && (defined(__TAVIO_DEVICE_RUNTIME) || defined(__TAVIO_DEVICE_ON_HOST))

#if defined(__TAVIO_DEVICE_RUNTIME) && defined(__HIPCC__)
/* Kernel files include the generated header, and so this one, before the runtime header. */
#include <hip/hip_runtime.h>
#endif

#if defined(__TAVIO_DEVICE_RUNTIME)
#define __TAVIO_DEVICE_FN __device__ inline
#else
#define __TAVIO_DEVICE_FN inline
#endif

namespace __tavio_device_detail {

/* The unsigned integer of a type's width, and the value's bits in it. */
template <class T> struct bits;

template <> struct bits<int> {
    typedef unsigned int type;
    __TAVIO_DEVICE_FN static type to(int value) { return static_cast<type>(value); }
    __TAVIO_DEVICE_FN static int from(type value) { return static_cast<int>(value); }
};
template <> struct bits<unsigned int> {
    typedef unsigned int type;
    __TAVIO_DEVICE_FN static type to(unsigned int value) { return value; }
    __TAVIO_DEVICE_FN static unsigned int from(type value) { return value; }
};
template <> struct bits<long long> {
    typedef unsigned long long type;
    __TAVIO_DEVICE_FN static type to(long long value) { return static_cast<type>(value); }
    __TAVIO_DEVICE_FN static long long from(type value) { return static_cast<long long>(value); }
};
template <> struct bits<unsigned long long> {
    typedef unsigned long long type;
    __TAVIO_DEVICE_FN static type to(unsigned long long value) { return value; }
    __TAVIO_DEVICE_FN static unsigned long long from(type value) { return value; }
};

#if defined(__TAVIO_DEVICE_RUNTIME)

template <> struct bits<float> {
    typedef unsigned int type;
    __TAVIO_DEVICE_FN static type to(float value) { return __float_as_uint(value); }
    __TAVIO_DEVICE_FN static float from(type value) { return __uint_as_float(value); }
};
template <> struct bits<double> {
    typedef unsigned long long type;
    __TAVIO_DEVICE_FN static type to(double value) { return static_cast<type>(__double_as_longlong(value)); }
    __TAVIO_DEVICE_FN static double from(type value) {
        return __longlong_as_double(static_cast<long long>(value));
    }
};

/* The slot's value as the other threads' atomics leave it. */
template <class U> __TAVIO_DEVICE_FN U load(U* address) {
    return *static_cast<volatile U*>(address);
}
/* Stores desired when *address holds expected; the value it held either way. */
__TAVIO_DEVICE_FN unsigned int compare_and_swap(unsigned int* address, unsigned int expected,
                                                unsigned int desired) {
    return atomicCAS(address, expected, desired);
}
__TAVIO_DEVICE_FN unsigned long long
compare_and_swap(unsigned long long* address, unsigned long long expected, unsigned long long desired) {
    return atomicCAS(address, expected, desired);
}

#else

template <class T, class U> struct host_bits {
    typedef U type;
    __TAVIO_DEVICE_FN static type to(T value) {
        type result;
        __builtin_memcpy(&result, &value, sizeof result);
        return result;
    }
    __TAVIO_DEVICE_FN static T from(type value) {
        T result;
        __builtin_memcpy(&result, &value, sizeof result);
        return result;
    }
};
template <> struct bits<float> : host_bits<float, unsigned int> {};
template <> struct bits<double> : host_bits<double, unsigned long long> {};

template <class U> __TAVIO_DEVICE_FN U load(U* address) {
    return __atomic_load_n(address, __ATOMIC_SEQ_CST);
}
template <class U> __TAVIO_DEVICE_FN U compare_and_swap(U* address, U expected, U desired) {
    __atomic_compare_exchange_n(address, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return expected;
}

#endif

/* The operations. Integers add and multiply in their unsigned twin, where overflow wraps. */
struct add {
    template <class T> __TAVIO_DEVICE_FN static T apply(T a, T b) {
        return bits<T>::from(bits<T>::to(a) + bits<T>::to(b));
    }
    __TAVIO_DEVICE_FN static float apply(float a, float b) { return a + b; }
    __TAVIO_DEVICE_FN static double apply(double a, double b) { return a + b; }
};
struct mul {
    template <class T> __TAVIO_DEVICE_FN static T apply(T a, T b) {
        return bits<T>::from(bits<T>::to(a) * bits<T>::to(b));
    }
    __TAVIO_DEVICE_FN static float apply(float a, float b) { return a * b; }
    __TAVIO_DEVICE_FN static double apply(double a, double b) { return a * b; }
};
struct min {
    template <class T> __TAVIO_DEVICE_FN static T apply(T a, T b) { return b < a ? b : a; }
    __TAVIO_DEVICE_FN static float apply(float a, float b) { return fminf(a, b); }
    __TAVIO_DEVICE_FN static double apply(double a, double b) { return fmin(a, b); }
};
struct max {
    template <class T> __TAVIO_DEVICE_FN static T apply(T a, T b) { return a < b ? b : a; }
    __TAVIO_DEVICE_FN static float apply(float a, float b) { return fmaxf(a, b); }
    __TAVIO_DEVICE_FN static double apply(double a, double b) { return fmax(a, b); }
};

/* Retries until no other thread changed the slot between the read and the swap; a value that leaves the
 * slot as it is (a min above it, say) is merged without a write. */
template <class Operation, class T> __TAVIO_DEVICE_FN void combine(T* slot, T value) {
    typedef typename bits<T>::type U;
    U* address = reinterpret_cast<U*>(slot);
    U seen = load(address);
    for (;;) {
        const U desired = bits<T>::to(Operation::apply(bits<T>::from(seen), value));
        if (desired == seen) {
            return;
        }
        const U before = compare_and_swap(address, seen, desired);
        if (before == seen) {
            return;
        }
        seen = before;
    }
}

} /* namespace __tavio_device_detail */

#define __TAVIO_COMBINE(operation, name, T)                                                                  \
    __TAVIO_DEVICE_FN void __tavio_reduce_combine_##operation##_##name(T* slot, T value) {                   \
        __tavio_device_detail::combine<__tavio_device_detail::operation>(slot, value);                       \
    }
#define __TAVIO_COMBINE_ALL(operation)                                                                       \
    __TAVIO_COMBINE(operation, int, int)                                                                     \
    __TAVIO_COMBINE(operation, unsigned_int, unsigned int)                                                   \
    __TAVIO_COMBINE(operation, long_long, long long)                                                         \
    __TAVIO_COMBINE(operation, unsigned_long_long, unsigned long long)                                       \
    __TAVIO_COMBINE(operation, float, float)                                                                 \
    __TAVIO_COMBINE(operation, double, double)

__TAVIO_COMBINE_ALL(add)
__TAVIO_COMBINE_ALL(mul)
__TAVIO_COMBINE_ALL(min)
__TAVIO_COMBINE_ALL(max)

#undef __TAVIO_COMBINE_ALL
#undef __TAVIO_COMBINE

#if defined(__HIPCC__) && (HIP_VERSION_MAJOR < 6 || (HIP_VERSION_MAJOR == 6 && HIP_VERSION_MINOR < 2))
/* HIP before 6.2 exchanges lanes only without a mask. Generated warp reductions exchange over the whole
 * warp, every lane taking part, so the masked form they are written in is the plain one. */
template <class T>
__TAVIO_DEVICE_FN T __shfl_xor_sync(unsigned long long mask, T value, int lane_mask, int width = warpSize) {
    (void)mask;
    return __shfl_xor(value, lane_mask, width);
}
#endif

#undef __TAVIO_DEVICE_FN

#endif /* C++ with a device, or the device's host stand-in */

#undef __TAVIO_DEVICE_RUNTIME

#endif /* TAVIO_RTL_TAVIO_DEVICE_H */
