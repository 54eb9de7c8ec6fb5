// The widths in bits of the primitive types, and the integer kinds a symbol may carry, as the symbolic
// passes test them on the base types of memlets.
#pragma once

#include <stdexcept>

#include "krel/ir/traced_exception.h"
#include "krel/ir/types/primitive_type.h"

namespace krel::passes {

// std::invalid_argument "Invalid primitive type" outside the enumeration.
inline unsigned primitive_bit_width(types::PrimitiveType type) {
    static constexpr unsigned widths[] = {0,  1,   8,  16, 32, 64, 128, 8,   16, 32,
                                          64, 128, 16, 16, 32, 64, 80,  128, 128};
    const auto index = static_cast<std::uint32_t>(type);
    if (index >= sizeof(widths) / sizeof(widths[0])) {
        throw Traced<std::invalid_argument>("Invalid primitive type");
    }
    return widths[index];
}

// Bool and the signed integers.
inline bool is_signed_or_bool(types::PrimitiveType type) {
    const auto index = static_cast<std::uint32_t>(type);
    return index >= 1 && index <= 6;
}

inline bool is_unsigned_integer(types::PrimitiveType type) {
    const auto index = static_cast<std::uint32_t>(type);
    return index >= 7 && index <= 11;
}

// Bool and every integer: the kinds of symbol containers.
inline bool is_symbol_kind(types::PrimitiveType type) {
    const auto index = static_cast<std::uint32_t>(type);
    return index >= 1 && index <= 11;
}

// Whether a container of the integer kind holds the 64-bit value as it is: a signed kind narrower than 64
// bits holds its range, an unsigned kind narrower than 64 bits its range (C would truncate the rest),
// UInt64 and UInt128 every value that is not negative (C would wrap a negative one). True for the 64- and
// 128-bit signed kinds, false for Bool and the kinds that are no integers.
inline bool holds_integer(types::PrimitiveType type, long long value) {
    if (!is_symbol_kind(type) || type == types::PrimitiveType::Bool) {
        return false;
    }
    const unsigned bits = primitive_bit_width(type);
    if (is_unsigned_integer(type)) {
        return value >= 0 && (bits >= 64 || value < (1LL << bits));
    }
    return bits >= 64 || (value >= -(1LL << (bits - 1)) && value < (1LL << (bits - 1)));
}

}  // namespace krel::passes
