/*
 * Decides whether a text is a complete literal for a type, and splits 128-bit integers into two
 * 64-bit halves. literal_kind sorts the type, and literal_problem and wide_literal_value choose
 * the grammar from it; is_decimal_literal looks at the text alone. The consume helpers cut matched
 * characters off the front of a view, and the grammars built on them accept a text only if nothing
 * is left over. Recognisers take their view by value, so several can be tried on the same text.
 */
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

// WideInteger is separate from Integer because standard C++ has no 128-bit integer literals: such
// values have to be available as two halves.
enum class LiteralKind { Integer, WideInteger, Floating, Pointer, None };

LiteralKind literal_kind(const types::IType& type) {
    if (type.type_id() == types::TypeID::Pointer) {
        return LiteralKind::Pointer;
    }
    // Pointers were handled above; whatever else is not a scalar ends here, before
    // primitive_type() is asked.
    if (type.type_id() != types::TypeID::Scalar) {
        return LiteralKind::None;
    }
    switch (type.primitive_type()) {
    // Bool shares the kind of the integers up to 64 bits, which is why the named integers include
    // true and false.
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
    // The cast is needed because isxdigit is undefined for negative values, which a plain char can
    // hold.
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// Consumes a run of characters satisfying the predicate; returns how many.
template <class Predicate> std::size_t consume(std::string_view& text, Predicate predicate) {
    std::size_t count = 0;
    while (count < text.size() && predicate(text[count])) {
        ++count;
    }
    // The view is the caller's, so this advances the caller's position: "12.5" with is_digit
    // returns 2 and leaves ".5".
    text.remove_prefix(count);
    return count;
}

// Takes at most one character and leaves the view untouched when nothing matches, so optional
// signs, points and suffixes need no test beforehand.
bool consume_char(std::string_view& text, std::string_view choices) {
    if (!text.empty() && choices.find(text.front()) != std::string_view::npos) {
        text.remove_prefix(1);
        return true;
    }
    return false;
}

// Strips one sign only: "--5" becomes "-5", which the unsigned grammars then refuse.
std::string_view without_sign(std::string_view text) {
    consume_char(text, "+-");
    return text;
}

// "0" or a digit string without a leading zero.
bool is_unsigned_decimal(std::string_view text) {
    // The order of the operands matters: consume shortens text, so the last test sees what follows
    // the digits, such as the "x" of "12x".
    if (text.empty() || consume(text, is_digit) == 0 || !text.empty()) {
        return false;
    }
    return true;
}

bool is_canonical_decimal(std::string_view text) {
    // The callee shortened only its own copy, so size and front still describe the whole text: "0"
    // passes, "007" fails.
    return is_unsigned_decimal(text) && (text.size() == 1 || text.front() != '0');
}

// Takes neither sign nor suffix: "0x1F" passes, while "0x", "-0x1" and "0x1u" fail.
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
    // from_chars understands a leading minus but not a plus, so only the plus is cut off. front()
    // is valid because an empty text has already failed the digit test.
    std::string_view parsed = text.front() == '+' ? text.substr(1) : text;
    long long value = 0;
    const auto [end, error] = std::from_chars(parsed.data(), parsed.data() + parsed.size(), value);
    // Overflow shows up as an error: "-9223372036854775808" passes, "9223372036854775808" does
    // not.
    return error == std::errc() && end == parsed.data() + parsed.size();
}

bool is_named_integer(std::string_view text) {
    static const std::unordered_set<std::string_view> names = {
        "true",       "false",     "INT8_MIN",  "INT8_MAX",   "UINT8_MAX", "INT16_MIN", "INT16_MAX",
        "UINT16_MAX", "INT32_MIN", "INT32_MAX", "UINT32_MAX", "INT64_MIN", "INT64_MAX", "UINT64_MAX",
    };
    // The match is exact, so a signed name such as "-INT8_MAX" is refused.
    return names.count(text) > 0;
}

bool is_integer_literal(std::string_view text) {
    return is_named_integer(text) || is_int64_literal(text);
}

// False means either no marker or no digits after it. In the second case the marker and sign are
// already consumed, so a caller must give up on the text, not try another reading.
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
    // Digits on one side of the point are enough: "1." and ".5" pass, "." fails.
    if (whole + fraction == 0) {
        return false;
    }
    bool exponent = false;
    // The exponent is optional here, so its marker is tested first; otherwise its absence would
    // look like a malformed exponent.
    if (!text.empty() && (text.front() == 'e' || text.front() == 'E')) {
        if (!consume_exponent(text, "eE")) {
            return false;
        }
        exponent = true;
    }
    // Refuses "5" and also "5f", since C allows the suffix only on a floating constant.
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
    // In "0x1.8f" the f counts as a hex digit, and the text fails for want of an exponent;
    // "0x1.8p1" passes and means 1.5 * 2 = 3.
    if (digits == 0 || !consume_exponent(text, "pP")) {
        return false;
    }
    consume_char(text, "fF");
    return text.empty();
}

bool is_floating_literal(std::string_view text) {
    // Integers, named ones included, may initialise floating types. The whole text is passed
    // because that grammar handles its own sign.
    if (is_integer_literal(text)) {
        return true;
    }
    // Removing the sign first lets "-INFINITY" match the names below.
    const std::string_view unsigned_text = without_sign(text);
    return unsigned_text == "INFINITY" || unsigned_text == "NAN" || is_decimal_floating(unsigned_text) ||
           is_hexadecimal_floating(unsigned_text);
}

// Two's-complement arithmetic on 128 bits, in two halves.
struct Wide {
    std::uint64_t high = 0, low = 0;
};

// value * factor + digit; false when the magnitude leaves 128 bits.
bool wide_multiply_add(Wide& value, std::uint64_t factor, std::uint64_t digit) {
    // Multiplies in 32-bit pieces so that no product overflows 64 bits with the small factors used
    // here, each piece passing its upper half on. From low = 2^64 - 1 and high = 0, factor 16 and
    // digit 15 carry 15 out of the low half, giving high = 15 and low all ones.
    const std::uint64_t low_low = (value.low & 0xffffffffu) * factor + (digit & 0xffffffffu);
    const std::uint64_t low_high = (value.low >> 32) * factor + (low_low >> 32) + (digit >> 32);
    const std::uint64_t carry = low_high >> 32;
    const std::uint64_t high_low = (value.high & 0xffffffffu) * factor + carry;
    const std::uint64_t high_high = (value.high >> 32) * factor + (high_low >> 32);
    // Tested before anything is stored, so a failed call leaves value unchanged.
    if ((high_high >> 32) != 0) {
        return false;
    }
    value.low = (low_high << 32) | (low_low & 0xffffffffu);
    value.high = (high_high << 32) | (high_low & 0xffffffffu);
    return true;
}

Wide wide_negate(Wide value) {
    value.high = ~value.high;
    value.low = ~value.low;
    value.low += 1;
    // The increment wraps low to 0 only if low was 0 before, and then the carry belongs to high:
    // {1, 0} becomes {2^64 - 1, 0}, which is -2^64.
    value.high += value.low == 0 ? 1 : 0;
    return value;
}

// The text must already be without its sign. Yields nothing for a malformed number or one of 2^128
// and above.
std::optional<Wide> wide_magnitude(std::string_view digits) {
    Wide value;
    const bool hexadecimal = is_hexadecimal(digits);
    if (!hexadecimal && !is_canonical_decimal(digits)) {
        return std::nullopt;
    }
    if (hexadecimal) {
        digits.remove_prefix(2);
    }
    for (const char c : digits) {
        // Lowercasing lets one formula serve both cases: "1F" gives 1, then 1 * 16 + 15 = 31.
        const std::uint64_t digit = is_digit(c) ? static_cast<std::uint64_t>(c - '0')
                                                : static_cast<std::uint64_t>(std::tolower(c) - 'a' + 10);
        if (!wide_multiply_add(value, hexadecimal ? 16 : 10, digit)) {
            return std::nullopt;
        }
    }
    return value;
}

// None of these values fits in 64 bits, so the last field is false for all three.
std::optional<WideLiteralValue> named_wide_value(std::string_view text) {
    constexpr std::uint64_t ones = ~std::uint64_t{0};
    if (text == "INT128_MIN") {
        return WideLiteralValue{std::uint64_t{1} << 63, 0, false};
    }
    if (text == "INT128_MAX") {
        return WideLiteralValue{ones >> 1, ones, false};
    }
    if (text == "UINT128_MAX") {
        return WideLiteralValue{ones, ones, false};
    }
    return std::nullopt;
}

std::optional<WideLiteralValue> parse_wide_literal(std::string_view text) {
    // Names are tried on the unstripped text, so they take no sign.
    if (std::optional<WideLiteralValue> named = named_wide_value(text)) {
        return named;
    }
    const std::string_view digits = without_sign(text);
    std::optional<Wide> magnitude = wide_magnitude(digits);
    if (!magnitude) {
        return std::nullopt;
    }
    const bool negative = text.front() == '-';
    const Wide value = negative ? wide_negate(*magnitude) : *magnitude;
    // C++ gives an unsuffixed hexadecimal an unsigned type before the sign applies, and a decimal beyond
    // INT64_MAX one too: those keep their value only when composed.
    const bool hexadecimal = is_hexadecimal(digits);
    // Thus "-1" is native but "-0x1" is not, and neither is "-9223372036854775808": its minus
    // applies to 9223372036854775808, which is above INT64_MAX.
    const bool native = magnitude->high == 0 && (hexadecimal ? !negative : magnitude->low <= INT64_MAX);
    return WideLiteralValue{value.high, value.low, native};
}

bool is_wide_integer_literal(std::string_view text) {
    return parse_wide_literal(text).has_value();
}

// An address takes no sign, so "-1" is refused; the symbolic null pointer's own name is accepted
// next to the C and C++ spellings.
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
    // is_decimal_floating would take the suffix, so it is excluded first: "2.5" and "1e5" pass,
    // "2.5f" does not.
    return !unsigned_text.empty() && unsigned_text.back() != 'f' && unsigned_text.back() != 'F' &&
           is_decimal_floating(unsigned_text);
}

// No value can mean two things: the type is not a 128-bit integer, or the text is no literal for
// it.
std::optional<WideLiteralValue> wide_literal_value(std::string_view text, const types::IType& type) {
    if (literal_kind(type) != LiteralKind::WideInteger) {
        return std::nullopt;
    }
    return parse_wide_literal(text);
}

// The messages start with a space and have no subject, so the caller has to put one in front.
std::string literal_problem(std::string_view text, const types::IType& type) {
    switch (literal_kind(type)) {
    case LiteralKind::Integer:
        if (is_integer_literal(text)) {
            return "";
        }
        // Digits that are an integer all the same: what is wrong is their size, not their kind.
        if (is_canonical_decimal(without_sign(text))) {
            return " is an integer outside the range of " + type.print();
        }
        return " has non-integer scalar type";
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
