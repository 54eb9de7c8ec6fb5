/* The run-time library that every generated program includes and links (-ltavio_rtl): region
 * instrumentation (timings and metrics as JSON lines), argument capture (region inputs and outputs as .npy
 * files) and the integer helpers that printed symbolic expressions call. Formats and environment variables
 * are described in rtl/README.md. The header compiles as C, C++ and CUDA/HIP code; in CUDA and HIP it
 * also brings the device functions of generated kernels (tavio_device.h). */
#ifndef TAVIO_RTL_TAVIO_RTL_H
#define TAVIO_RTL_TAVIO_RTL_H

#ifdef __cplusplus
#include <cmath>
#else
#include <math.h>
#include <stdbool.h>
#endif

#if defined(__cplusplus)
#define __TAVIO_EXTERN_C extern "C"
#define __TAVIO_NOEXCEPT noexcept
#else
#define __TAVIO_EXTERN_C
#define __TAVIO_NOEXCEPT
#endif
#define __TAVIO_API __TAVIO_EXTERN_C __attribute__((visibility("default")))

/* The integer helpers also run in device code. */
#if defined(__CUDA__) || defined(__HIP__)
#define __TAVIO_HD __attribute__((host)) __attribute__((device))
#elif defined(__CUDACC__) || defined(__HIPCC__)
#define __TAVIO_HD __host__ __device__
#else
#define __TAVIO_HD
#endif

/* ---- Instrumentation ------------------------------------------------------------------------------- */

#define __TAVIO_EVENT_SET_CPU 0
#define __TAVIO_EVENT_SET_CUDA 1
#define __TAVIO_EVENT_SET_NONE 2

/* The description of one instrumented region. Generated code fills a local record field by field before
 * each execution; __tavio_instrumentation_init copies what it keeps, so the record may die right after. */
typedef struct __tavio_metadata {
    const char* file_name;
    const char* function_name;
    unsigned long long line_begin;
    unsigned long long line_end;
    unsigned long long column_begin;
    unsigned long long column_end;
    const char* krel_name;
    const char* krel_file;
    const char* arg_capture_path;
    const char* features_file;
    const char* opt_report_file;
    unsigned long long element_id;
    const char* element_type;
    const char* target_type;
    long long loopnest_index;
    unsigned long long num_loops;
    unsigned long long num_maps;
    unsigned long long num_fors;
    unsigned long long num_whiles;
    unsigned long long max_depth;
    bool is_perfectly_nested;
    bool is_perfectly_parallel;
    bool is_elementwise;
    bool has_side_effects;
    const char* region_uuid;
    const char* transfer_tuning_session_id;
} __tavio_metadata_t;

/* Opens one execution of a region; the handle names it in the calls below. 0 means "not measured" (the
 * trace is off or the record was unusable) and is accepted, and ignored, by every call. */
__TAVIO_API long long __tavio_instrumentation_init(const __tavio_metadata_t* metadata,
                                                   int event_set) __TAVIO_NOEXCEPT;
__TAVIO_API void __tavio_instrumentation_enter(long long handle) __TAVIO_NOEXCEPT;
__TAVIO_API void __tavio_instrumentation_exit(long long handle) __TAVIO_NOEXCEPT;
__TAVIO_API void __tavio_instrumentation_metric(long long handle, const char* key,
                                                double value) __TAVIO_NOEXCEPT;
/* Appends the execution's trace line and releases the handle. */
__TAVIO_API void __tavio_instrumentation_finalize(long long handle) __TAVIO_NOEXCEPT;

/* ---- Argument capture ------------------------------------------------------------------------------ */

typedef struct __tavio_capture __tavio_capture_t;

/* One context per generated function, made by the function's load-time constructor; it creates the
 * capture folder. Null only when memory is short; a context whose folder cannot be made dumps nothing. */
__TAVIO_API __tavio_capture_t* __tavio_capture_init(const char* function_name,
                                                    const char* capture_path) __TAVIO_NOEXCEPT;
/* Starts one execution of region element_id; true when this execution's arguments are to be dumped. */
__TAVIO_API bool __tavio_capture_enter(__tavio_capture_t* context,
                                       unsigned long long element_id) __TAVIO_NOEXCEPT;
/* Dumps size_bytes bytes at address, the container of that name (a C string; null when not known),
 * as argument arg_idx of the region's current execution, before the region ran (after false) or after it
 * (after true); primitive_type is the element's type code (0..18). */
__TAVIO_API void __tavio_capture_arg(__tavio_capture_t* context, const char* container, int arg_idx,
                                     const void* address, long long size_bytes, int primitive_type,
                                     bool after, unsigned long long element_id) __TAVIO_NOEXCEPT;
/* The same without a container name, for libraries generated before the call above existed. */
__TAVIO_API void __tavio_capture_raw(__tavio_capture_t* context, int arg_idx, const void* address,
                                     long long size_bytes, int primitive_type, bool after,
                                     unsigned long long element_id) __TAVIO_NOEXCEPT;
/* Ends the innermost execution that this thread entered with this context. */
__TAVIO_API void __tavio_capture_end(__tavio_capture_t* context) __TAVIO_NOEXCEPT;

/* ---- Parallel regions ------------------------------------------------------------------------------
 * __tavio_omp_worth_threads(statements, synchronisations): whether an OpenMP region that runs that many
 * statements and meets at that many barriers (its end included) is worth its threads: at least
 * TAVIO_RTL_OMP_STATEMENTS (12288 when unset) statements for each barrier. Generated code asks it where
 * the region starts, and a region too small for its threads runs its plain copy on the thread that reaches
 * it. */
__TAVIO_API bool __tavio_omp_worth_threads(double statements, long long synchronisations) __TAVIO_NOEXCEPT;

/* __tavio_omp_threads(): how many threads run a parallel loop reached here: the size of the team inside
 * a parallel region, else the size of the team a region started here would have; 1 without OpenMP.
 * Generated code chooses by it between orders of a nest whose better one depends on the threads. */
#ifdef _OPENMP
#include <omp.h>
static inline int __tavio_omp_threads(void) __TAVIO_NOEXCEPT {
    /* The level, not omp_in_parallel(): a region of one thread is inactive, and its team is still one. */
    return omp_get_level() > 0 ? omp_get_num_threads() : omp_get_max_threads();
}
#else
static inline int __tavio_omp_threads(void) __TAVIO_NOEXCEPT {
    return 1;
}
#endif

/* ---- Integer helpers of symbolic expressions -------------------------------------------------------
 * __tavio_min(a, b), __tavio_max(a, b): the mathematical minimum and maximum of two integers of any
 * widths and signedness (a signed -1 is less than every unsigned value), in a type that holds the result.
 * __tavio_sym_pow(b, e): the exact integer power for e >= 0 (0 to the 0 is 1), as a 64-bit integer of the
 * base's signedness (128-bit for a 128-bit base), wrapping modulo that width on overflow; for e < 0 it is
 * 1 / b^-e in truncating division: 1 for b = 1, +1 or -1 for b = -1 by the parity of e, 0 otherwise (also
 * for b = 0, where it does not trap). A floating-point operand makes them plain floating-point minimum,
 * maximum and pow. In C all three work on 128-bit integers. */

#ifdef __cplusplus

namespace __tavio_detail {

__extension__ typedef __int128 int128;
__extension__ typedef unsigned __int128 uint128;

/* Integer types after the usual promotions; anything else (floating point) takes the floating path. */
template <class T> struct integer { static constexpr bool known = false; };
template <class S, class U, bool Signed> struct integer_of {
    static constexpr bool known = true;
    static constexpr bool is_signed = Signed;
    static constexpr unsigned width = sizeof(S);
    typedef S signed_type;
    typedef U unsigned_type;
};
template <> struct integer<int> : integer_of<int, unsigned, true> {};
template <> struct integer<unsigned> : integer_of<int, unsigned, false> {};
template <> struct integer<long> : integer_of<long, unsigned long, true> {};
template <> struct integer<unsigned long> : integer_of<long, unsigned long, false> {};
template <> struct integer<long long> : integer_of<long long, unsigned long long, true> {};
template <> struct integer<unsigned long long> : integer_of<long long, unsigned long long, false> {};
template <> struct integer<int128> : integer_of<int128, uint128, true> {};
template <> struct integer<uint128> : integer_of<int128, uint128, false> {};

template <unsigned Width, bool Signed> struct integer_by_width;
template <> struct integer_by_width<4, true> { typedef int type; };
template <> struct integer_by_width<4, false> { typedef unsigned type; };
template <> struct integer_by_width<8, true> { typedef long long type; };
template <> struct integer_by_width<8, false> { typedef unsigned long long type; };
template <> struct integer_by_width<16, true> { typedef int128 type; };
template <> struct integer_by_width<16, false> { typedef uint128 type; };

/* Result types of two integer operands. The minimum of a signed and an unsigned operand lies between the
 * signed one and zero, the maximum between zero and the larger of the two: each fits the type chosen here. */
template <class A, class B> struct integer_pair {
    static constexpr unsigned width =
        integer<A>::width > integer<B>::width ? integer<A>::width : integer<B>::width;
    static constexpr bool both_signed = integer<A>::is_signed && integer<B>::is_signed;
    static constexpr bool mixed = integer<A>::is_signed != integer<B>::is_signed;
    static constexpr bool signed_wider =
        integer<A>::is_signed ? integer<A>::width > integer<B>::width : integer<B>::width > integer<A>::width;
    typedef typename integer_by_width<width, both_signed || mixed>::type min_type;
    typedef typename integer_by_width<width, both_signed || (mixed && signed_wider)>::type max_type;
    typedef typename integer_by_width<width, both_signed>::type same_sign_type;
    typedef typename integer_by_width<width, false>::type unsigned_type;
};

template <class A, class B, bool Integral = integer<A>::known&& integer<B>::known> struct arithmetic {
    typedef typename integer_pair<A, B>::min_type min_type;
    typedef typename integer_pair<A, B>::max_type max_type;
    /* a < b by value, whatever the signedness of either. */
    __TAVIO_HD static constexpr bool less(A a, B b) noexcept {
        typedef integer_pair<A, B> types;
        if constexpr (!types::mixed) {
            return typename types::same_sign_type(a) < typename types::same_sign_type(b);
        } else if constexpr (integer<A>::is_signed) {
            return a < A(0) || typename types::unsigned_type(a) < typename types::unsigned_type(b);
        } else {
            return !(b < B(0)) && typename types::unsigned_type(a) < typename types::unsigned_type(b);
        }
    }
};
template <class A, class B> struct arithmetic<A, B, false> {
    typedef decltype(A() + B()) min_type;
    typedef decltype(A() + B()) max_type;
    __TAVIO_HD static constexpr bool less(A a, B b) noexcept { return a < b; }
};

/* B and E are the promoted operand types; BaseSigned is the signedness of the base as written, so that an
 * unsigned char base gives an unsigned result although it promotes to int. */
template <class B, class E, bool BaseSigned, bool Integral = integer<B>::known&& integer<E>::known>
struct power {
    static constexpr unsigned width = integer<B>::width > 8 ? integer<B>::width : 8;
    typedef typename integer_by_width<width, BaseSigned>::type type;
    typedef typename integer_by_width<width, false>::type bits;
    typedef typename integer<E>::unsigned_type exponent_bits;
    __TAVIO_HD static constexpr type apply(B base, E exponent) noexcept {
        if constexpr (integer<E>::is_signed) {
            if (exponent < E(0)) {
                if (base == B(1))
                    return type(1);
                if (BaseSigned && type(base) == type(-1))
                    return (exponent_bits(exponent) & 1u) ? type(-1) : type(1);
                return type(0);
            }
        }
        /* Square and multiply in unsigned arithmetic: overflow wraps instead of being undefined. */
        bits result = 1, factor = bits(type(base));
        for (exponent_bits e = exponent_bits(exponent); e != 0; e >>= 1) {
            if (e & 1u)
                result *= factor;
            factor *= factor;
        }
        return type(result);
    }
};
template <class B, class E, bool BaseSigned> struct power<B, E, BaseSigned, false> {
    typedef decltype(B() + E()) type;
    __TAVIO_HD static type apply(B base, E exponent) noexcept {
        using std::pow;
        return pow(type(base), type(exponent));
    }
};

}  // namespace __tavio_detail

template <class A, class B>
__TAVIO_HD constexpr auto __tavio_min(A a, B b) noexcept ->
    typename __tavio_detail::arithmetic<decltype(+a), decltype(+b)>::min_type {
    typedef __tavio_detail::arithmetic<decltype(+a), decltype(+b)> ops;
    typedef typename ops::min_type result;
    return ops::less(+a, +b) ? result(+a) : result(+b);
}

template <class A, class B>
__TAVIO_HD constexpr auto __tavio_max(A a, B b) noexcept ->
    typename __tavio_detail::arithmetic<decltype(+a), decltype(+b)>::max_type {
    typedef __tavio_detail::arithmetic<decltype(+a), decltype(+b)> ops;
    typedef typename ops::max_type result;
    return ops::less(+a, +b) ? result(+b) : result(+a);
}

template <class B, class E>
__TAVIO_HD constexpr auto __tavio_sym_pow(B base, E exponent) noexcept ->
    typename __tavio_detail::power<decltype(+base), decltype(+exponent), (B(-1) < B(0))>::type {
    return __tavio_detail::power<decltype(+base), decltype(+exponent), (B(-1) < B(0))>::apply(+base,
                                                                                              +exponent);
}

#else /* C: integer operands travel as 128-bit values, which hold every 64-bit value of either sign. */

__extension__ typedef __int128 __tavio_int128_t;

static inline __tavio_int128_t __tavio_min_int(__tavio_int128_t a, __tavio_int128_t b) {
    return b < a ? b : a;
}
static inline __tavio_int128_t __tavio_max_int(__tavio_int128_t a, __tavio_int128_t b) {
    return a < b ? b : a;
}
static inline double __tavio_min_double(double a, double b) {
    return b < a ? b : a;
}
static inline double __tavio_max_double(double a, double b) {
    return a < b ? b : a;
}
static inline long double __tavio_min_ldouble(long double a, long double b) {
    return b < a ? b : a;
}
static inline long double __tavio_max_ldouble(long double a, long double b) {
    return a < b ? b : a;
}

static inline __tavio_int128_t __tavio_sym_pow_int(__tavio_int128_t base, __tavio_int128_t exponent) {
    if (exponent < 0) {
        if (base == 1)
            return 1;
        if (base == -1)
            return (exponent & 1) ? -1 : 1;
        return 0;
    }
    __extension__ unsigned __int128 result = 1, factor = (unsigned __int128)base;
    for (; exponent != 0; exponent >>= 1) {
        if (exponent & 1)
            result *= factor;
        factor *= factor;
    }
    return (__tavio_int128_t)result;
}
static inline double __tavio_sym_pow_double(double base, double exponent) {
    return pow(base, exponent);
}
static inline long double __tavio_sym_pow_ldouble(long double base, long double exponent) {
    return powl(base, exponent);
}

/* The sum's type tells whether either operand is floating point; it is not evaluated. */
#define __TAVIO_PICK(a, b, name)                                                                             \
    _Generic((a) + (b), float                                                                                \
             : name##_double, double                                                                         \
             : name##_double, long double                                                                    \
             : name##_ldouble, default                                                                       \
             : name##_int)
#define __tavio_min(a, b) __TAVIO_PICK(a, b, __tavio_min)((a), (b))
#define __tavio_max(a, b) __TAVIO_PICK(a, b, __tavio_max)((a), (b))
#define __tavio_sym_pow(a, b) __TAVIO_PICK(a, b, __tavio_sym_pow)((a), (b))

#endif /* __cplusplus */

/* The device functions of generated kernels (tavio_device.h), where kernels are compiled. */
#include "tavio_device.h"

#endif /* TAVIO_RTL_TAVIO_RTL_H */
