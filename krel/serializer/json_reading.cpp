/*
 * Reads members out of a parsed JSON document and turns faults such as a missing key, a wrong kind
 * or a value out of range into errors that name the element and the key. The typed readers reach
 * their value through member, which builds on optional_member, so the missing-key error is raised
 * in one place. Expression texts take one path, whether they come from a member or from an array
 * entry. The only state kept between calls is a pair of per-thread depth counters, which
 * NestingGuard raises and lowers.
 */
#include "krel/serializer/json_reading.h"

#include <cmath>
#include <stdexcept>

#include "krel/ir/function.h"
#include "krel/ir/traced_exception.h"
#include "krel/symbolic/integer_expressions.h"

namespace krel::serializer::json_reading {

namespace {

std::string quoted(const char* key) {
    return std::string("\"") + key + "\"";
}

[[noreturn]] void wrong_kind(const char* key, const std::string& element, const char* expected,
                             const json& value) {
    fail(element, quoted(key) + " must be " + expected + ", found " + kind_of(value));
}

// The number's value as a long double, which holds every 64-bit integer exactly. A floating-point number
// must hold an integer (14.0, not 14.7): truncating it would read another value than the document's.
long double number_value(const json& value, const char* key, const std::string& element) {
    // The unsigned test has to come first: is_number_integer is true for unsigned values as well,
    // and reading 18446744073709551615 as int64_t would give -1.
    if (value.is_number_unsigned())
        return static_cast<long double>(value.get<std::uint64_t>());
    if (value.is_number_integer())
        return static_cast<long double>(value.get<std::int64_t>());
    if (value.is_number_float()) {
        const auto number = static_cast<long double>(value.get<double>());
        // NaN fails here too, since it compares unequal to itself. An infinity equals its own
        // truncation and passes, so it is left to the range checks of the callers.
        if (std::trunc(number) != number)
            fail(element, quoted(key) + " must be an integer, found " + value.dump());
        return number;
    }
    wrong_kind(key, element, "a number", value);
}

[[noreturn]] void out_of_range(const char* key, const std::string& element, const json& value) {
    fail(element, quoted(key) + " is out of range: " + value.dump());
}

// The number of live guards of each kind on this thread. A NestingGuard holds a reference to one
// of the two.
thread_local std::size_t sequence_depth = 0;
thread_local std::size_t type_depth = 0;

// The reference returned points into entry, so it is valid only as long as that JSON value lives
// unchanged.
const std::string& string_entry(const json& entry, const char* key, const std::string& element) {
    if (!entry.is_string())
        fail(element, "entries of " + quoted(key) + " must be strings, found " + kind_of(entry));
    return entry.get_ref<const std::string&>();
}

}  // namespace

void fail(const std::string& element, const std::string& problem) {
    throw Traced<std::runtime_error>("JSON " + element + ": " + problem);
}

std::string kind_of(const json& value) {
    return value.type_name();
}

std::string element_name(const std::string& kind, const json& object) {
    if (object.is_object()) {
        const auto it = object.find("element_id");
        // An id of 2^63 or more turns negative as int64_t, and such an element is named by its
        // kind alone. An unusable id raises no error here, because the name is needed for messages
        // about faults, a bad id included.
        if (it != object.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0)
            return kind + " " + std::to_string(it->get<std::uint64_t>());
    }
    return kind;
}

const json* optional_member(const json& object, const char* key, const std::string& element) {
    if (!object.is_object())
        fail(element, "expected an object, found " + kind_of(object));
    const auto it = object.find(key);
    // A key present with the value null yields a pointer to that null; only an absent key gives
    // nullptr.
    return it == object.end() ? nullptr : &*it;
}

const json& member(const json& object, const char* key, const std::string& element) {
    const json* value = optional_member(object, key, element);
    if (value == nullptr)
        fail(element, "missing key " + quoted(key));
    return *value;
}

std::vector<std::string> string_list_member(const json& object, const char* key, const std::string& element) {
    std::vector<std::string> result;
    for (const json& entry : array_member(object, key, element))
        result.push_back(string_entry(entry, key, element));
    return result;
}

std::string string_member(const json& object, const char* key, const std::string& element) {
    const json& value = member(object, key, element);
    if (!value.is_string())
        wrong_kind(key, element, "a string", value);
    return value.get<std::string>();
}

bool bool_member(const json& object, const char* key, const std::string& element) {
    const json& value = member(object, key, element);
    if (!value.is_boolean())
        wrong_kind(key, element, "a boolean", value);
    return value.get<bool>();
}

std::uint64_t unsigned_member(const json& object, const char* key, const std::string& element,
                              std::uint64_t max) {
    const json& value = member(object, key, element);
    // Unsigned values are compared as 64-bit integers, with no detour through floating point.
    // Signed integers and floating-point numbers go on to number_value, which also refuses
    // anything that is no number.
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > max)
            out_of_range(key, element, value);
        return v;
    }
    const long double v = number_value(value, key, element);
    // The range is checked before the cast, because converting a floating-point value that does
    // not fit the target type is undefined. With max 100, 14.0 gives 14, while -1 and 101.0 are
    // out of range.
    if (v < 0 || v > static_cast<long double>(max))
        out_of_range(key, element, value);
    return static_cast<std::uint64_t>(v);
}

std::uint64_t element_id_member(const json& object, const std::string& element) {
    return unsigned_member(object, "element_id", element, largest_element_id);
}

std::int64_t integer_member(const json& object, const char* key, const std::string& element, std::int64_t min,
                            std::int64_t max) {
    const json& value = member(object, key, element);
    const long double v = number_value(value, key, element);
    if (v < static_cast<long double>(min) || v > static_cast<long double>(max))
        out_of_range(key, element, value);
    return static_cast<std::int64_t>(v);
}

std::int64_t exact_integer_member(const json& object, const char* key, const std::string& element,
                                  std::int64_t min, std::int64_t max) {
    const json& value = member(object, key, element);
    if (!value.is_number_integer())
        wrong_kind(key, element, "an integer", value);
    // JSON text gives a non-negative integer the unsigned kind, which may exceed every int64_t.
    const bool in_range =
        value.is_number_unsigned()
            ? max >= 0 && value.get<std::uint64_t>() <= static_cast<std::uint64_t>(max) &&
                  (min <= 0 || value.get<std::uint64_t>() >= static_cast<std::uint64_t>(min))
            : value.get<std::int64_t>() >= min && value.get<std::int64_t>() <= max;
    // The signs of the bounds are tested before they are cast to uint64_t. With min -5 and max 10,
    // an unsigned 7 passes because min <= 0 settles the lower bound; cast, -5 would become
    // 18446744073709551611 and refuse it. A negative max refuses every unsigned value at once.
    if (!in_range)
        out_of_range(key, element, value);
    return value.get<std::int64_t>();
}

const json& array_member(const json& object, const char* key, const std::string& element) {
    const json& value = member(object, key, element);
    if (!value.is_array())
        wrong_kind(key, element, "an array", value);
    return value;
}

const json& object_member(const json& object, const char* key, const std::string& element) {
    const json& value = member(object, key, element);
    if (!value.is_object())
        wrong_kind(key, element, "an object", value);
    return value;
}

namespace {

// The writer spells a power "**": a "^" comes from another hand, which may have meant exclusive or.
symbolic::Expression document_expression(const std::string& text, const char* key,
                                         const std::string& element) {
    // Tested on the raw text, before the parser can give the caret a meaning. The message quotes
    // at most 200 characters, so a huge expression does not flood it.
    if (text.find('^') != std::string::npos)
        fail(element, quoted(key) + " " + text.substr(0, 200) + " " + symbolic::caret_problem);
    symbolic::Expression expression = symbolic::parse(text);
    // An empty string means that no problem was found. The check needs the parsed expression, so
    // parse errors are reported ahead of it.
    if (const std::string problem = symbolic::zero_divisor_problem(expression); !problem.empty())
        fail(element, quoted(key) + " " + text.substr(0, 200) + " " + problem);
    return expression;
}

}  // namespace

symbolic::Expression expression_member(const json& object, const char* key, const std::string& element) {
    return document_expression(string_member(object, key, element), key, element);
}

symbolic::Expression expression_entry(const json& entry, const char* key, const std::string& element) {
    return document_expression(string_entry(entry, key, element), key, element);
}

NestingGuard::NestingGuard(const std::string& element, Of of)
    : depth_(of == Of::sequences ? sequence_depth : type_depth) {
    // The test comes before the increment: a constructor that throws gets no destructor call, so a
    // level counted before the throw would never be given back. Exactly max_depth guards can be
    // alive at once, and the next one fails.
    if (depth_ >= max_depth)
        fail(element, "nested more than " + std::to_string(max_depth) + " levels deep");
    ++depth_;
}

// Runs during unwinding as well, so a reader that throws deep inside a document leaves the counter
// as it found it for the next document on the same thread.
NestingGuard::~NestingGuard() {
    --depth_;
}

}  // namespace krel::serializer::json_reading
