// The element kinds of the IR's value types. The numbering is part of the file format and of the type
// rules: signed integer kinds 2..6 and their unsigned twins 7..11 stand in one width order (twin = kind
// + 5), and 1..11 (Bool and the integers) are the kinds a symbol may carry.
#pragma once

#include <cstdint>

namespace krel::types {

enum class PrimitiveType : std::uint32_t {
    Void = 0,
    Bool = 1,
    Int8 = 2,
    Int16 = 3,
    Int32 = 4,
    Int64 = 5,
    Int128 = 6,
    UInt8 = 7,
    UInt16 = 8,
    UInt32 = 9,
    UInt64 = 10,
    UInt128 = 11,
    Half = 12,
    BFloat = 13,
    Float = 14,
    Double = 15,
    X86_FP80 = 16,
    FP128 = 17,
    PPC_FP128 = 18,
};

// The enumerator's own name ("Int32"); std::invalid_argument "Invalid primitive type" outside 0..18.
const char* primitive_type_to_string(PrimitiveType type);
// Bytes of one value of the kind as generated code stores it; 0 for Void and outside the enumeration.
std::uint64_t primitive_type_bytes(PrimitiveType type);

}  // namespace krel::types
