#include "krel/ir/data_flow/literal.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <unordered_set>

#include "krel/ir/types/scalar.h"
#include "krel/symbolic/symbolic.h"

// Literals are pasted into generated C++ as they stand, so each kind of type accepts only complete
// literals of a fixed grammar: text that merely starts like a number (" 42; ...") could carry code.
// Decimal integers never have leading zeros, which C would read as octal.

namespace krel::data_flow {

namespace {

using types::PrimitiveType;

enum class LiteralKind { Integer, WideInteger, Floating, Pointer, None };

LiteralKind literal_kind(const types::IType& type) {
    if (type.type_id() == types::TypeID::Pointer) {
        return LiteralKind::Pointer;
    }
    if (type.type_id() != types::TypeID::Scalar) {
        return LiteralKind::None;
    }
    switch (type.primitive_type()) {
    case PrimitiveType::Bool:
    case PrimitiveType::Int8:
    case PrimitiveType::Int16:
    case PrimitiveType::Int32:
    case PrimitiveType::Int64:
    case PrimitiveType::UInt8:
    case PrimitiveType::UInt16:
    case PrimitiveType::UInt32:
    case PrimitiveType::UInt64:
        return LiteralKind::Integer;
    case PrimitiveType::Int128:
    case PrimitiveType::UInt128:
        return LiteralKind::WideInteger;
    case PrimitiveType::Half:
    case PrimitiveType::BFloat:
    case PrimitiveType::Float:
    case PrimitiveType::Double:
    case PrimitiveType::X86_FP80:
    case PrimitiveType::FP128:
    case PrimitiveType::PPC_FP128:
        return LiteralKind::Floating;
    default:
        return LiteralKind::None;
    }
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_hex_digit(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// Consumes a run of characters satisfying the predicate; returns how many.
template <class Predicate> std::size_t consume(std::string_view& text, Predicate predicate) {
    std::size_t count = 0;
    while (count < text.size() && predicate(text[count])) {
        ++count;
    }
    text.remove_prefix(count);
    return count;
}

bool consume_char(std::string_view& text, std::string_view choices) {
    if (!text.empty() && choices.find(text.front()) != std::string_view::npos) {
        text.remove_prefix(1);
        return true;
    }
    return false;
}

std::string_view without_sign(std::string_view text) {
    consume_char(text, "+-");
    return text;
}

// "0" or a digit string without a leading zero.
bool is_unsigned_decimal(std::string_view text) {
    if (text.empty() || consume(text, is_digit) == 0 || !text.empty()) {
        return false;
    }
    return true;
}

bool is_canonical_decimal(std::string_view text) {
    return is_unsigned_decimal(text) && (text.size() == 1 || text.front() != '0');
}

bool is_hexadecimal(std::string_view text) {
    if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) {
        return false;
    }
    text.remove_prefix(2);
    return consume(text, is_hex_digit) > 0 && text.empty();
}

// An optional sign and a decimal integer that fits in 64 signed bits.
bool is_int64_literal(std::string_view text) {
    const std::string_view digits = without_sign(text);
    if (!is_canonical_decimal(digits)) {
        return false;
    }
    std::string_view parsed = text.front() == '+' ? text.substr(1) : text;
    long long value = 0;
    const auto [end, error] = std::from_chars(parsed.data(), parsed.data() + parsed.size(), value);
    return error == std::errc() && end == parsed.data() + parsed.size();
}

bool is_named_integer(std::string_view text) {
    static const std::unordered_set<std::string_view> names = {
        "true",       "false",     "INT8_MIN",  "INT8_MAX",   "UINT8_MAX", "INT16_MIN", "INT16_MAX",
        "UINT16_MAX", "INT32_MIN", "INT32_MAX", "UINT32_MAX", "INT64_MIN", "INT64_MAX", "UINT64_MAX",
    };
    return names.count(text) > 0;
}

bool is_integer_literal(std::string_view text) {
    return is_named_integer(text) || is_int64_literal(text);
}

bool consume_exponent(std::string_view& text, std::string_view markers) {
    if (!consume_char(text, markers)) {
        return false;
    }
    consume_char(text, "+-");
    return consume(text, is_digit) > 0;
}

// C's decimal floating constant: digits with a point or an exponent (or both), an optional f/F.
bool is_decimal_floating(std::string_view text) {
    const std::size_t whole = consume(text, is_digit);
    bool point = false;
    std::size_t fraction = 0;
    if (consume_char(text, ".")) {
        point = true;
        fraction = consume(text, is_digit);
    }
    if (whole + fraction == 0) {
        return false;
    }
    bool exponent = false;
    if (!text.empty() && (text.front() == 'e' || text.front() == 'E')) {
        if (!consume_exponent(text, "eE")) {
            return false;
        }
        exponent = true;
    }
    if (!point && !exponent) {
        return false;
    }
    consume_char(text, "fF");
    return text.empty();
}

// C's hexadecimal floating constant: 0x, hex digits with an optional point, a binary exponent that C
// requires, an optional f/F.
bool is_hexadecimal_floating(std::string_view text) {
    if (text.size() < 2 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) {
        return false;
    }
    text.remove_prefix(2);
    std::size_t digits = consume(text, is_hex_digit);
    if (consume_char(text, ".")) {
        digits += consume(text, is_hex_digit);
    }
    if (digits == 0 || !consume_exponent(text, "pP")) {
        return false;
    }
    consume_char(text, "fF");
    return text.empty();
}

bool is_floating_literal(std::string_view text) {
    if (is_integer_literal(text)) {
        return true;
    }
    const std::string_view unsigned_text = without_sign(text);
    return unsigned_text == "INFINITY" || unsigned_text == "NAN" || is_decimal_floating(unsigned_text) ||
           is_hexadecimal_floating(unsigned_text);
}

bool is_wide_integer_literal(std::string_view text) {
    const std::string_view unsigned_text = without_sign(text);
    return is_canonical_decimal(unsigned_text) || is_hexadecimal(unsigned_text);
}

bool is_pointer_literal(std::string_view text) {
    return text == "NULL" || text == "nullptr" || text == symbolic::__nullptr__()->get_name() ||
           is_canonical_decimal(text) || is_hexadecimal(text);
}

}  // namespace

bool has_literal_form(const types::IType& type) {
    return literal_kind(type) != LiteralKind::None;
}

bool is_decimal_literal(std::string_view text) {
    if (is_int64_literal(text)) {
        return true;
    }
    const std::string_view unsigned_text = without_sign(text);
    return !unsigned_text.empty() && unsigned_text.back() != 'f' && unsigned_text.back() != 'F' &&
           is_decimal_floating(unsigned_text);
}

std::string literal_problem(std::string_view text, const types::IType& type) {
    switch (literal_kind(type)) {
    case LiteralKind::Integer:
        return is_integer_literal(text) ? "" : " has non-integer scalar type";
    case LiteralKind::WideInteger:
        return is_wide_integer_literal(text) ? "" : " has non-integer scalar type";
    case LiteralKind::Floating:
        return is_floating_literal(text) ? "" : " has non-floating-point scalar type";
    case LiteralKind::Pointer:
        return is_pointer_literal(text) ? "" : " has non-address pointer type";
    case LiteralKind::None:
        break;
    }
    return " has a type without literal form: " + type.print();
}

}  // namespace krel::data_flow
