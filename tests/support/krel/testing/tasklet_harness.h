// A C++ program that applies the C++ spelling of every tasklet code to a table of inputs of every dtype
// it is defined on, laid out as the data-flow dispatcher lays out a tasklet: inputs copied into locals
// named after the connectors (of the unsigned counterpart type for the unsigned codes), the output local,
// then "_out = <spelling>;". It prints one line per application, "<code> <dtype> <inputs> = <result>",
// floating values in C's hexadecimal form, for tests/python/test_tasklet_spelling.py to compare with
// NumPy. Inputs whose result C++ leaves undefined (division by zero, signed overflow, shifts by the
// width or more) are left out by guards, so the program itself never has undefined behaviour.
#pragma once

#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

#include "krel/builder/structured_krel_builder.h"
#include "krel/codegen/language_extensions/cpp_language_extension.h"

namespace krel::testing {

namespace tasklet_harness_detail {

using data_flow::TaskletCode;
using types::PrimitiveType;

// Generates the source text of a test program by crossing every tasklet code with the dtypes it
// applies to. The tables supply names and input values, family and applies pick the pairs, guard
// supplies the skip condition, and tasklet_harness_source writes one function per pair and a main
// that calls them all. The position of a name here is cast to TaskletCode, so the list must follow
// the enumeration's order exactly: int_add at index 22 must be the code with value 22.
inline const char* const code_names[] = {
    "assign",   "fp_neg",   "fp_add",   "fp_sub",   "fp_mul",   "fp_div",  "fp_rem",   "fp_fma",   "fp_oeq",
    "fp_one",   "fp_oge",   "fp_ogt",   "fp_ole",   "fp_olt",   "fp_ord",  "fp_ueq",   "fp_une",   "fp_ugt",
    "fp_uge",   "fp_ult",   "fp_ule",   "fp_uno",   "int_add",  "int_sub", "int_mul",  "int_sdiv", "int_srem",
    "int_udiv", "int_urem", "int_and",  "int_or",   "int_xor",  "int_shl", "int_ashr", "int_lshr", "int_smin",
    "int_smax", "int_scmp", "int_umin", "int_umax", "int_ucmp", "int_eq",  "int_ne",   "int_sge",  "int_sgt",
    "int_sle",  "int_slt",  "int_uge",  "int_ugt",  "int_ule",  "int_ult", "int_abs",
};

// One row of inputs: the type the values are stored in and the values themselves.
struct Dtype {
    // Also becomes part of a generated function name, so it must consist of characters valid in an
    // identifier.
    const char* name;  // NumPy's
    PrimitiveType type;
    // C++ source text, pasted between the braces of an array initialiser. Each item must be a
    // constant that fits the type, since braces reject narrowing; macros such as INT32_MIN resolve
    // in the generated program through the headers that helpers() includes.
    const char* values;
};

// The integer rows hold the extremes, zero and one, and for most widths the largest valid shift
// count, such as 31 for int32. The float rows add NaN, infinities, both zeros and a subnormal.
// Every input loops over the whole row, so a code of three inputs on ten float values gives 1000
// applications; long rows grow quickly.
inline const Dtype dtypes[] = {
    {"int8", PrimitiveType::Int8, "-128, -7, -1, 0, 1, 3, 7, 127"},
    {"int16", PrimitiveType::Int16, "-32768, -300, -1, 0, 1, 15, 255, 32767"},
    {"int32", PrimitiveType::Int32, "INT32_MIN, -100000, -1, 0, 1, 31, 65536, INT32_MAX"},
    {"int64", PrimitiveType::Int64, "INT64_MIN, -5000000000LL, -1, 0, 1, 63, 4294967296LL, INT64_MAX"},
    {"uint8", PrimitiveType::UInt8, "0, 1, 3, 7, 128, 200, 255"},
    {"uint16", PrimitiveType::UInt16, "0, 1, 15, 255, 32768, 65535"},
    {"uint32", PrimitiveType::UInt32, "0u, 1u, 31u, 65536u, 2147483648u, UINT32_MAX"},
    {"uint64", PrimitiveType::UInt64, "0ull, 1ull, 63ull, 4294967296ull, 9223372036854775808ull, UINT64_MAX"},
    {"float32", PrimitiveType::Float,
     "NAN, INFINITY, -INFINITY, -0.0f, 0.0f, 1.0f, -1.5f, 2.5f, 3.0e30f, 1e-40f"},
    {"float64", PrimitiveType::Double, "NAN, INFINITY, -INFINITY, -0.0, 0.0, 1.0, -1.5, 2.5, 1e300, 5e-324"},
};

inline bool is_float(PrimitiveType p) {
    return p == PrimitiveType::Float || p == PrimitiveType::Double;
}
// Relies on the signed types standing together in PrimitiveType, from Int8 to Int64.
inline bool is_signed_integer(PrimitiveType p) {
    return p >= PrimitiveType::Int8 && p <= PrimitiveType::Int64;
}

// Which dtypes a code runs on. Unsigned describes how operands are read, not how they are stored:
// such codes run on signed dtypes too, after a cast.
enum class Family { Any, Float, Integer, Signed, Unsigned };

inline Family family(TaskletCode code) {
    switch (code) {
    case TaskletCode::assign:
        return Family::Any;
    case TaskletCode::int_sdiv:
    case TaskletCode::int_srem:
    case TaskletCode::int_ashr:
    case TaskletCode::int_smin:
    case TaskletCode::int_smax:
    case TaskletCode::int_scmp:
    case TaskletCode::int_sge:
    case TaskletCode::int_sgt:
    case TaskletCode::int_sle:
    case TaskletCode::int_slt:
    case TaskletCode::int_abs:
        return Family::Signed;
    case TaskletCode::int_udiv:
    case TaskletCode::int_urem:
    case TaskletCode::int_lshr:
    case TaskletCode::int_umin:
    case TaskletCode::int_umax:
    case TaskletCode::int_ucmp:
    case TaskletCode::int_uge:
    case TaskletCode::int_ugt:
    case TaskletCode::int_ule:
    case TaskletCode::int_ult:
        return Family::Unsigned;
    default:
        // What is left is split by enumeration order: codes before int_add are floating, the rest
        // work on both signednesses, such as int_add or int_eq. A new code that depends on
        // signedness must be listed above, or it would run here without the cast or the
        // restriction.
        return code < TaskletCode::int_add ? Family::Float : Family::Integer;
    }
}

inline bool applies(TaskletCode code, PrimitiveType p) {
    switch (family(code)) {
    case Family::Any:
        return true;
    case Family::Float:
        return is_float(p);
    case Family::Signed:
        return is_signed_integer(p);
    case Family::Integer:
    case Family::Unsigned:
        return !is_float(p);
    }
    return false;
}

// Two ranges of the enumeration whose result is a bool. The three-way codes int_scmp and int_ucmp
// must stay outside them, since their result is an int32_t.
inline bool is_comparison(TaskletCode code) {
    return (code >= TaskletCode::fp_oeq && code <= TaskletCode::fp_uno) ||
           (code >= TaskletCode::int_eq && code <= TaskletCode::int_ult);
}

// The condition under which C++ defines the spelling's result for the operand values.
inline const char* guard(TaskletCode code) {
    switch (code) {
    case TaskletCode::int_add:
        return "defined_add(_in1, _in2)";
    case TaskletCode::int_sub:
        return "defined_sub(_in1, _in2)";
    case TaskletCode::int_mul:
        return "defined_mul(_in1, _in2)";
    case TaskletCode::int_sdiv:
    case TaskletCode::int_srem:
        // The second test drops the smallest value divided by -1, whose quotient does not fit:
        // INT32_MIN / -1 would be 2147483648. The remainder is undefined for the same pair.
        return "_in2 != 0 && !(_in1 == std::numeric_limits<decltype(_in1)>::min() && _in2 == -1)";
    case TaskletCode::int_udiv:
    case TaskletCode::int_urem:
        return "_in2 != 0";
    case TaskletCode::int_shl:
    case TaskletCode::int_ashr:
    case TaskletCode::int_lshr:
        // The cast turns uint64 counts from 9223372036854775808 up into negative numbers, which
        // the first test rejects. The limit is the operand's own width, so an int8 shifts by at
        // most 7 even though it is promoted to int.
        return "(long long) _in2 >= 0 && (long long) _in2 < (long long) (8 * sizeof(_in1))";
    case TaskletCode::int_abs:
        return "defined_neg(_in1)";
    default:
        return "true";
    }
}

// Text placed at the top of the generated program, in a raw string so that quotes and backslashes
// stand as they are. In defined_mul, 65535 * 65535 as uint16 is 4294836225 and is refused, while
// 32768 * 65535 is 2147450880 and still fits int. The put overloads print 8-bit integers as
// numbers, not characters, and need C++20 for their requires clause.
inline const char* helpers() {
    return R"(#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <type_traits>

// Operands narrower than int are promoted, so their sums and differences are always defined; a product of
// two such unsigned operands can still overflow int.
template <class T> bool defined_add(T a, T b) {
    T r;
    return sizeof(T) < sizeof(int) || std::is_unsigned_v<T> || !__builtin_add_overflow(a, b, &r);
}
template <class T> bool defined_sub(T a, T b) {
    T r;
    return sizeof(T) < sizeof(int) || std::is_unsigned_v<T> || !__builtin_sub_overflow(a, b, &r);
}
template <class T> bool defined_mul(T a, T b) {
    T r;
    if (sizeof(T) < sizeof(int)) {
        const long long product = (long long) a * (long long) b;
        return product >= INT32_MIN && product <= INT32_MAX;
    }
    return std::is_unsigned_v<T> || !__builtin_mul_overflow(a, b, &r);
}
template <class T> bool defined_neg(T a) {
    return sizeof(T) < sizeof(int) || a != std::numeric_limits<T>::min();
}

static void put(FILE* out, float v) { std::fprintf(out, " %a", (double) v); }
static void put(FILE* out, double v) { std::fprintf(out, " %a", v); }
static void put(FILE* out, bool v) { std::fprintf(out, " %d", (int) v); }
template <class T> requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) void put(FILE* out, T v) {
    if constexpr (std::is_signed_v<T>) {
        std::fprintf(out, " %lld", (long long) v);
    } else {
        std::fprintf(out, " %llu", (unsigned long long) v);
    }
}
)";
}

}  // namespace tasklet_harness_detail

// The whole program; main takes the output file as its one argument.
inline std::string tasklet_harness_source() {
    using namespace tasklet_harness_detail;
    // The function built here is only a place to create tasklets, because the extension spells a
    // tasklet object; it gets no memlets and no code is generated from it.
    builder::StructuredKRELBuilder builder("tasklet_harness", FunctionType_CPU);
    codegen::CPPLanguageExtension extension(builder.subject(), "");
    auto& block = builder.add_block(builder.subject().root());
    // The guards name _in1 and _in2 literally, so these names must match them. Three is the
    // largest arity the copy below can serve.
    const std::vector<std::string> connectors = {"_in1", "_in2", "_in3"};

    std::ostringstream source;
    source << helpers();
    std::vector<std::string> runs;
    for (std::size_t k = 0; k < std::size(code_names); ++k) {
        const auto code = static_cast<TaskletCode>(k);
        const std::size_t arity = data_flow::arity(code);
        const std::vector<std::string> inputs(connectors.begin(), connectors.begin() + arity);
        // Spelled once per code and reused for every dtype, so width and signedness come solely
        // from the types of the generated locals.
        const std::string spelling = extension.tasklet(builder.add_tasklet(block, code, "_out", inputs));
        for (const auto& dtype : dtypes) {
            if (!applies(code, dtype.type)) {
                continue;
            }
            PrimitiveType operand = dtype.type;
            if (family(code) == Family::Unsigned && is_signed_integer(operand)) {
                // Relies on each unsigned type standing five places after its signed counterpart
                // in PrimitiveType, so that Int8 becomes UInt8. An int8 input of -1 is then
                // computed as 255.
                operand = static_cast<PrimitiveType>(static_cast<int>(operand) + 5);
            }
            const std::string container = extension.primitive_type(dtype.type);
            const std::string local = extension.primitive_type(operand);
            // Comparisons give a bool and the three-way codes an int32_t; the others give the type
            // they computed in.
            const std::string result = is_comparison(code) ? "bool"
                                       : code == TaskletCode::int_scmp || code == TaskletCode::int_ucmp
                                           ? "int32_t"
                                           : local;
            const std::string run = std::string("run_") + code_names[k] + "_" + dtype.name;
            runs.push_back(run);
            source << "static void " << run << "(FILE* out) {\n"
                   << "    static const " << container << " values[] = {" << dtype.values << "};\n";
            // The loops have no braces, so each one nests in the one before and the block that
            // follows is the body of the innermost.
            for (std::size_t i = 0; i < arity; ++i) {
                source << "    for (" << container << " v" << i << " : values)\n";
            }
            source << "    {\n";
            for (std::size_t i = 0; i < arity; ++i) {
                source << "        " << local << " " << inputs[i] << " = (" << local << ") v" << i << ";\n";
            }
            // Tested after the locals exist, because it reads them, and before anything is
            // printed, so a skipped combination leaves no partial line. The continue moves the
            // innermost loop on.
            source << "        if (!(" << guard(code) << ")) continue;\n"
                   << "        " << result << " _out;\n"
                   << "        _out = " << spelling << ";\n"
                   << "        std::fprintf(out, \"" << code_names[k] << " " << dtype.name << "\");\n";
            for (std::size_t i = 0; i < arity; ++i) {
                // Prints the stored value, not the local, so an unsigned code on int8 still shows
                // its input as -1.
                source << "        put(out, v" << i << ");\n";
            }
            // A result in the operand type is cast back to the dtype before printing: int_udiv of
            // -1 by 1 on int8 computes 255 and prints -1. Bool and int32_t results are printed as
            // they are.
            source << "        std::fprintf(out, \" =\");\n"
                   << "        put(out, " << (result == local ? "(" + container + ") _out" : "_out") << ");\n"
                   << "        std::fprintf(out, \"\\n\");\n    }\n}\n";
        }
    }
    source << "int main(int argc, char** argv) {\n    if (argc != 2) return 2;\n"
           << "    FILE* out = std::fopen(argv[1], \"w\");\n    if (out == nullptr) return 1;\n";
    // Calls follow the order of generation, so the output is grouped by code and then by dtype.
    for (const auto& run : runs) {
        source << "    " << run << "(out);\n";
    }
    // Buffered output may only reach the file on closing, so a failed write at that point ends
    // with status 1 instead of passing as success.
    source << "    return std::fclose(out) == 0 ? 0 : 1;\n}\n";
    return source.str();
}

}  // namespace krel::testing
