// The functions of the C math library that the IR can call: each is named after its double-precision
// variant, takes one, two or three arguments, and is called under a precision suffix chosen by the
// element type ("sinf", "sin", "sinl"). The numbering is stored in Python programs and must not change;
// JSON documents store the names instead.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "krel/ir/types/primitive_type.h"

namespace krel::math::cmath {

enum class CMathFunction : std::int32_t {
    sin,
    cos,
    tan,
    asin,
    acos,
    atan,
    atan2,
    sinh,
    cosh,
    tanh,
    asinh,
    acosh,
    atanh,
    exp,
    exp2,
    exp10,
    expm1,
    log,
    log10,
    log2,
    log1p,
    pow,
    sqrt,
    cbrt,
    hypot,
    erf,
    erfc,
    tgamma,
    lgamma,
    fabs,
    ceil,
    floor,
    trunc,
    round,
    lround,
    llround,
    roundeven,
    nearbyint,
    rint,
    lrint,
    llrint,
    fmod,
    remainder,
    frexp,
    ldexp,
    modf,
    scalbn,
    scalbln,
    ilogb,
    logb,
    nextafter,
    nexttoward,
    copysign,
    fmax,
    fmin,
    fdim,
    fma,
};

// One row per function, in the order of the enumeration.
struct CMathFunctionEntry {
    CMathFunction function;
    const char* name;
    std::size_t arity;
};

inline constexpr std::array<CMathFunctionEntry, 57> cmath_functions{{
    {CMathFunction::sin, "sin", 1},
    {CMathFunction::cos, "cos", 1},
    {CMathFunction::tan, "tan", 1},
    {CMathFunction::asin, "asin", 1},
    {CMathFunction::acos, "acos", 1},
    {CMathFunction::atan, "atan", 1},
    {CMathFunction::atan2, "atan2", 2},
    {CMathFunction::sinh, "sinh", 1},
    {CMathFunction::cosh, "cosh", 1},
    {CMathFunction::tanh, "tanh", 1},
    {CMathFunction::asinh, "asinh", 1},
    {CMathFunction::acosh, "acosh", 1},
    {CMathFunction::atanh, "atanh", 1},
    {CMathFunction::exp, "exp", 1},
    {CMathFunction::exp2, "exp2", 1},
    {CMathFunction::exp10, "exp10", 1},
    {CMathFunction::expm1, "expm1", 1},
    {CMathFunction::log, "log", 1},
    {CMathFunction::log10, "log10", 1},
    {CMathFunction::log2, "log2", 1},
    {CMathFunction::log1p, "log1p", 1},
    {CMathFunction::pow, "pow", 2},
    {CMathFunction::sqrt, "sqrt", 1},
    {CMathFunction::cbrt, "cbrt", 1},
    {CMathFunction::hypot, "hypot", 2},
    {CMathFunction::erf, "erf", 1},
    {CMathFunction::erfc, "erfc", 1},
    {CMathFunction::tgamma, "tgamma", 1},
    {CMathFunction::lgamma, "lgamma", 1},
    {CMathFunction::fabs, "fabs", 1},
    {CMathFunction::ceil, "ceil", 1},
    {CMathFunction::floor, "floor", 1},
    {CMathFunction::trunc, "trunc", 1},
    {CMathFunction::round, "round", 1},
    {CMathFunction::lround, "lround", 1},
    {CMathFunction::llround, "llround", 1},
    {CMathFunction::roundeven, "roundeven", 1},
    {CMathFunction::nearbyint, "nearbyint", 1},
    {CMathFunction::rint, "rint", 1},
    {CMathFunction::lrint, "lrint", 1},
    {CMathFunction::llrint, "llrint", 1},
    {CMathFunction::fmod, "fmod", 2},
    {CMathFunction::remainder, "remainder", 2},
    {CMathFunction::frexp, "frexp", 2},
    {CMathFunction::ldexp, "ldexp", 2},
    {CMathFunction::modf, "modf", 2},
    {CMathFunction::scalbn, "scalbn", 2},
    {CMathFunction::scalbln, "scalbln", 2},
    {CMathFunction::ilogb, "ilogb", 1},
    {CMathFunction::logb, "logb", 1},
    {CMathFunction::nextafter, "nextafter", 2},
    {CMathFunction::nexttoward, "nexttoward", 2},
    {CMathFunction::copysign, "copysign", 2},
    {CMathFunction::fmax, "fmax", 2},
    {CMathFunction::fmin, "fmin", 2},
    {CMathFunction::fdim, "fdim", 2},
    {CMathFunction::fma, "fma", 3},
}};

// The C name of the double-precision variant ("exp2"). std::invalid_argument "Invalid CMath function: "
// and the number for a value without a function (a Python program can make one).
const char* cmath_function_to_string(CMathFunction function);

// 1, 2 or 3; the same failure as cmath_function_to_string.
std::size_t cmath_function_arity(CMathFunction function);

// lround, llround, lrint and llrint: the functions whose C result is an integer.
bool cmath_function_returns_integer(CMathFunction function);

// frexp and modf take a pointer as second argument, which the call writes through; a node that passes
// values cannot supply it. The refusal "<node class>: <name> is not supported: ..." for them, empty for
// every other function.
std::string cmath_pointer_argument_refusal(const std::string& node_class, CMathFunction function);

// Reads a C name in any of its three precisions ("sin", "sinf", "sinl"), exactly as written.
// std::runtime_error "Unknown CMath function: " and the text for anything else.
CMathFunction string_to_cmath_function(const std::string& name);

// The C name of the variant for the element type: no suffix for Double, "f" for Float, Half and BFloat,
// "l" for the three extended types. InvalidKRELException "Unsupported primitive type for C math
// intrinsic name generation." for a type that is not floating-point.
std::string get_cmath_intrinsic_name(CMathFunction function, types::PrimitiveType primitive_type);

// The suffix alone ("", "f" or "l"); null for a type that is not floating-point, which no variant
// serves.
const char* cmath_precision_suffix(types::PrimitiveType primitive_type);

}  // namespace krel::math::cmath
