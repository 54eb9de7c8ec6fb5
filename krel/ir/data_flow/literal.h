// The one rule for literal texts that generated C++ carries as they stand (constant nodes, constant
// returns, declaration initializers): each kind of type accepts only complete literals of a fixed
// grammar, so text that merely starts like a number (" 42; ...") can never carry code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "krel/ir/types/type.h"

namespace krel::data_flow {

// Scalars other than Void, and pointers. Arrays, structures, function types, tensors, references and
// Void have no literal that generated code could write.
bool has_literal_form(const types::IType& type);

// Why `text` is no literal of `type`, as the end of a message that names the text first (" has
// non-integer scalar type", " has non-floating-point scalar type", " has non-address pointer type",
// " has a type without literal form: <type>"); empty when it is one.
std::string literal_problem(std::string_view text, const types::IType& type);

// An optional sign and a decimal number: a 64-bit integer, or digits with a point or a decimal exponent
// ("2", "-0.5", "1e-3"). No suffix, no hexadecimal form, no names such as INFINITY: the texts a front end
// may hand over as a floating-point value.
bool is_decimal_literal(std::string_view text);

// A literal of Int128 or UInt128 as its two's-complement value (modulo 2^128): the names INT128_MIN,
// INT128_MAX and UINT128_MAX, or a decimal or hexadecimal integer whose magnitude fits in 128 bits.
// Empty for any other text or type. C++ has no literal beyond 64 bits, so code generators compose
// such values from the two halves.
struct WideLiteralValue {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    // Whether C++ reads the text itself as this value: a decimal within 64 signed bits or a hexadecimal
    // within 64 bits.
    bool fits_native_literal = false;
};
std::optional<WideLiteralValue> wide_literal_value(std::string_view text, const types::IType& type);

}  // namespace krel::data_flow
