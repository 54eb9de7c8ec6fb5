// Checked access to the members of a JSON document being read. IR documents come from users and from
// remote services, so every member is looked up, kind-checked and range-checked here, and a fault is a
// std::runtime_error naming the element being read and the key: "JSON scalar type: missing key
// "primitive_type"". Shared by the readers of the serializer; not part of its interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "krel/symbolic/symbolic.h"

namespace krel::serializer::json_reading {

using nlohmann::json;

// Throws the runtime_error "JSON <element>: <problem>".
[[noreturn]] void fail(const std::string& element, const std::string& problem);

// The JSON type name used in messages ("string", "number", "object", ...).
std::string kind_of(const json& value);

// "tasklet 12" when the object carries a non-negative integer "element_id", else the kind alone: messages
// name the element they are about.
std::string element_name(const std::string& kind, const json& object);

// The value of the key; the value itself must be an object.
const json& member(const json& object, const char* key, const std::string& element);

std::string string_member(const json& object, const char* key, const std::string& element);
bool bool_member(const json& object, const char* key, const std::string& element);
// Any JSON number holding an integer (a floating-point one too, 14.0 but not 14.7); it must lie in [0, max].
std::uint64_t unsigned_member(const json& object, const char* key, const std::string& element,
                              std::uint64_t max = UINT64_MAX);
// The "element_id" member, at most largest_element_id (krel/ir/function.h).
std::uint64_t element_id_member(const json& object, const std::string& element);
// Any JSON number holding an integer (a floating-point one too, 14.0 but not 14.7); it must lie in [min,
// max].
std::int64_t integer_member(const json& object, const char* key, const std::string& element, std::int64_t min,
                            std::int64_t max);
// A JSON integer (never a floating-point number, which would first be truncated into another value); it
// must lie in [min, max].
std::int64_t exact_integer_member(const json& object, const char* key, const std::string& element,
                                  std::int64_t min, std::int64_t max);
const json& array_member(const json& object, const char* key, const std::string& element);
const json& object_member(const json& object, const char* key, const std::string& element);
// The value of the key, or null when the object has no such key; the value itself must be an object.
const json* optional_member(const json& object, const char* key, const std::string& element);
// Every entry of an array member, each a string.
std::vector<std::string> string_list_member(const json& object, const char* key, const std::string& element);
// The parsed text of a string member; parse failures pass through as the parser reports them.
symbolic::Expression expression_member(const json& object, const char* key, const std::string& element);
// The parsed text of one array entry (a string) of the member `key`.
symbolic::Expression expression_entry(const json& entry, const char* key, const std::string& element);

// Bounds how deeply the readers recurse into nested sequences and types, so that a hostile document
// fails with an error instead of exhausting the stack; the writers count the same way, so that no document
// is written that the reader refuses. One guard per level; sequences and types are counted apart (a type
// read inside a deep sequence starts its own count), each per thread.
class NestingGuard {
public:
    static constexpr std::size_t max_depth = symcore::nesting_limit;
    enum class Of { sequences, types };

    explicit NestingGuard(const std::string& element, Of of = Of::sequences);
    ~NestingGuard();
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;

private:
    std::size_t& depth_;
};

}  // namespace krel::serializer::json_reading
