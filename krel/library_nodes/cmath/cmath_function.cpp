#include "krel/library_nodes/cmath/cmath_function.h"

#include <stdexcept>
#include <unordered_map>

#include "krel/ir/exceptions.h"
#include "krel/ir/traced_exception.h"

namespace krel::math::cmath {

namespace {

constexpr bool cmath_table_follows_enumeration() {
    for (std::size_t i = 0; i < cmath_functions.size(); ++i) {
        if (static_cast<std::size_t>(cmath_functions[i].function) != i) {
            return false;
        }
    }
    return true;
}
static_assert(cmath_table_follows_enumeration(), "cmath_functions lists every function at its own value");
static_assert(static_cast<std::size_t>(CMathFunction::fma) + 1 == cmath_functions.size());

const CMathFunctionEntry& cmath_entry_of(CMathFunction function) {
    const auto value = static_cast<std::int32_t>(function);
    if (value < 0 || static_cast<std::size_t>(value) >= cmath_functions.size()) {
        throw Traced<std::invalid_argument>("Invalid CMath function: " + std::to_string(value));
    }
    return cmath_functions[static_cast<std::size_t>(value)];
}

// Every C name in its three precisions; no two of the 171 texts coincide.
std::unordered_map<std::string, CMathFunction> build_cmath_name_table() {
    std::unordered_map<std::string, CMathFunction> table;
    table.reserve(3 * cmath_functions.size());
    for (const CMathFunctionEntry& entry : cmath_functions) {
        for (const char* suffix : {"", "f", "l"}) {
            table.emplace(std::string(entry.name) + suffix, entry.function);
        }
    }
    return table;
}

}  // namespace

const char* cmath_function_to_string(CMathFunction function) {
    return cmath_entry_of(function).name;
}

std::size_t cmath_function_arity(CMathFunction function) {
    return cmath_entry_of(function).arity;
}

bool cmath_function_returns_integer(CMathFunction function) {
    switch (function) {
    case CMathFunction::lround:
    case CMathFunction::llround:
    case CMathFunction::lrint:
    case CMathFunction::llrint:
        return true;
    default:
        return false;
    }
}

std::string cmath_pointer_argument_refusal(const std::string& node_class, CMathFunction function) {
    if (function != CMathFunction::frexp && function != CMathFunction::modf) {
        return "";
    }
    return node_class + ": " + cmath_function_to_string(function) +
           " is not supported: its second argument is a pointer that the call writes through, and a C-math "
           "node passes values only";
}

CMathFunction string_to_cmath_function(const std::string& name) {
    static const std::unordered_map<std::string, CMathFunction> table = build_cmath_name_table();
    const auto found = table.find(name);
    if (found == table.end()) {
        throw Traced<std::runtime_error>("Unknown CMath function: " + name);
    }
    return found->second;
}

const char* cmath_precision_suffix(types::PrimitiveType primitive_type) {
    using types::PrimitiveType;
    switch (primitive_type) {
    case PrimitiveType::Double:
        return "";
    // Half and BFloat have no functions of their own: their values are widened to float for the call.
    case PrimitiveType::Half:
    case PrimitiveType::BFloat:
    case PrimitiveType::Float:
        return "f";
    case PrimitiveType::X86_FP80:
    case PrimitiveType::FP128:
    case PrimitiveType::PPC_FP128:
        return "l";
    default:
        return nullptr;
    }
}

std::string get_cmath_intrinsic_name(CMathFunction function, types::PrimitiveType primitive_type) {
    const char* suffix = cmath_precision_suffix(primitive_type);
    if (suffix == nullptr) {
        throw InvalidKRELException("Unsupported primitive type for C math intrinsic name generation.");
    }
    return std::string(cmath_function_to_string(function)) + suffix;
}

}  // namespace krel::math::cmath
