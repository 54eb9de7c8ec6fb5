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

}  // namespace krel::passes
