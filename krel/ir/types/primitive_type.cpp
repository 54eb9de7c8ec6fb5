/*
 * Looks up the name and the stored size of an element kind. A value outside the enumeration makes
 * the name lookup throw, while the size lookup answers 0, the same as for Void.
 */
#include "krel/ir/types/primitive_type.h"

#include <array>
#include <stdexcept>

#include "krel/ir/traced_exception.h"

namespace krel::types {

const char* primitive_type_to_string(PrimitiveType type) {
    // The position in this table is the enumerator's number, so Float, numbered 14, must stay at
    // index 14. A new kind needs its name at the matching place and a larger array size.
    static constexpr std::array<const char*, 19> names = {
        "Void",   "Bool",    "Int8", "Int16",  "Int32", "Int64",  "Int128",   "UInt8", "UInt16",   "UInt32",
        "UInt64", "UInt128", "Half", "BFloat", "Float", "Double", "X86_FP80", "FP128", "PPC_FP128"};
    const auto index = static_cast<std::uint32_t>(type);
    // The index is unsigned, so this one test covers every value that a cast could have put into
    // the enum.
    if (index >= names.size()) {
        throw Traced<std::invalid_argument>("Invalid primitive type");
    }
    return names[index];
}

std::uint64_t primitive_type_bytes(PrimitiveType kind) {
    switch (kind) {
    case PrimitiveType::Bool:
    case PrimitiveType::Int8:
    case PrimitiveType::UInt8:
        return 1;
    case PrimitiveType::Int16:
    case PrimitiveType::UInt16:
    case PrimitiveType::Half:
    case PrimitiveType::BFloat:
        return 2;
    case PrimitiveType::Int32:
    case PrimitiveType::UInt32:
    case PrimitiveType::Float:
        return 4;
    case PrimitiveType::Int64:
    case PrimitiveType::UInt64:
    case PrimitiveType::Double:
        return 8;
    case PrimitiveType::Int128:
    case PrimitiveType::UInt128:
    // The 80-bit format has ten bytes of data but is counted with its padding to 16.
    case PrimitiveType::X86_FP80:
    case PrimitiveType::FP128:
    case PrimitiveType::PPC_FP128:
        return 16;
    // A kind added without a case of its own ends here and reports 0 bytes.
    default:
        return 0;
    }
}

}  // namespace krel::types
