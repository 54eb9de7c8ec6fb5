/*
 * Converts lists of pointer-access metadata to JSON and back, with the "type" text of each object
 * deciding which class is rebuilt. Writing is virtual: serialize walks the list and lets each
 * element fill its own object through serialize_to_json. Reading goes from deserialize_list to
 * deserialize, which branches on the type and hands over to a reader for that shape; generic
 * accesses go one level deeper into their read and write patterns. Writers and readers share no
 * table of names, so a type text or key changed on one side must change on the other.
 */
#include "krel/serializer/pointer_access_meta_serializer.h"

#include <stdexcept>
#include <string>

#include "krel/ir/traced_exception.h"
#include "krel/serializer/json_reading.h"
#include "krel/serializer/json_serializer.h"

namespace krel::data_flow {

using nlohmann::json;
namespace reading = serializer::json_reading;

namespace {

// Both pointer metadata and nested access patterns end here, so the message says
// MemoryAccessPattern in either case: a list entry of type "Foo" gives "Unknown
// MemoryAccessPattern type: Foo".
[[noreturn]] void unknown_type(const std::string& type) {
    throw Traced<std::runtime_error>("Unknown MemoryAccessPattern type: " + type);
}

// A null size stands for an unknown one.
symbolic::Expression size_member(const json& j, const std::string& element) {
    // Null has to be caught first, so that only a real value is read as an expression text.
    if (reading::member(j, "size", element).is_null())
        return symbolic::Expression();
    return reading::expression_member(j, "size", element);
}

// The flag's key is a parameter because the sized classes share this layout but not the flag:
// pointer accesses write "no_capture", convex patterns "not_sparse".
void write_sized(nlohmann::json& j, const char* type, const symbolic::Expression& size, const char* flag,
                 bool value) {
    j["type"] = type;
    // An unknown size is written as null and read back as unknown.
    if (size.is_null())
        j["size"] = nullptr;
    else
        j["size"] = serializer::JSONSerializer::expression(size);
    j[flag] = value;
}

}  // namespace

json PointerAccessMetaSerializer::serialize(const std::vector<PointerAccessMetaHandle>& list) {
    json result = json::array();
    for (const auto& meta : list) {
        // Must precede the call through the handle. It also makes writing stricter than reading,
        // since deserialize accepts null and returns an empty handle that could not be written
        // again.
        if (!meta)
            throw Traced<std::invalid_argument>(
                "PointerAccessMetaSerializer: empty metadata handle in the list");
        // Starts as JSON null and turns into an object at the element's first keyed write.
        json entry;
        meta->serialize_to_json(entry);
        result.push_back(std::move(entry));
    }
    return result;
}

PointerAccessMetaHandle PointerAccessMetaSerializer::deserialize(const json& j) {
    if (j.is_null())
        return PointerAccessMetaHandle();
    const std::string type = reading::string_member(j, "type", "pointer access metadata");
    // These texts must equal the ones the writers below store. They are not always the class
    // names: PointerFullWriteOnly is stored as "PointerWriteOnly".
    if (type == "PointerReadOnly")
        return deserialize_read_only(j);
    if (type == "PointerWriteOnly")
        return deserialize_write_only(j);
    // An invalidation carries no fields besides its type, so nothing more is read.
    if (type == "PointerInvalidate")
        return PointerAccessMeta::create_invalidate();
    if (type == "PointerGenericAccess")
        return deserialize_generic(j);
    unknown_type(type);
}

std::vector<PointerAccessMetaHandle> PointerAccessMetaSerializer::deserialize_list(const json& j) {
    std::vector<PointerAccessMetaHandle> result;
    if (j.is_null())
        return result;
    if (!j.is_array() && !j.is_object()) {
        result.push_back(deserialize(j));
        return result;
    }
    // Null entries keep their place as empty handles, so [null, {...}] gives two elements. A
    // single metadata object must be wrapped in an array: passed bare, its member values would be
    // taken as the elements.
    for (const json& element : j)
        result.push_back(deserialize(element));
    return result;
}

std::vector<PointerAccessMetaHandle> PointerAccessMetaSerializer::deserialize_list(json::const_iterator it,
                                                                                   const json& object) {
    // The end iterator may not be dereferenced, so this test comes first. The iterator must belong
    // to the given object, because iterators of different JSON values cannot be compared.
    if (it == object.end())
        return {};
    return deserialize_list(*it);
}

PointerAccessMetaHandle PointerAccessMetaSerializer::deserialize_read_only(const json& j) {
    const std::string element = "PointerReadOnly";
    const bool no_capture = reading::bool_member(j, "no_capture", element);
    return PointerAccessMeta::create_read_only(size_member(j, element), no_capture);
}

PointerAccessMetaHandle PointerAccessMetaSerializer::deserialize_write_only(const json& j) {
    const std::string element = "PointerWriteOnly";
    const bool no_capture = reading::bool_member(j, "no_capture", element);
    return PointerAccessMeta::create_full_write_only(size_member(j, element), no_capture);
}

PointerAccessMetaHandle PointerAccessMetaSerializer::deserialize_generic(const json& j) {
    const auto pattern = [&j](const char* key) {
        // Looked up with find because operator[] on a const object requires the key to exist, and
        // the writer omits absent patterns.
        const auto it = j.find(key);
        return it == j.end() ? MemoryAccessPatternHandle() : deserialize_access_pattern(*it);
    };
    MemoryAccessPatternHandle read = pattern("read_pattern");
    MemoryAccessPatternHandle write = pattern("write_pattern");
    const bool no_capture = reading::bool_member(j, "no_capture", "PointerGenericAccess");
    return PointerAccessMeta::create_generic(std::move(read), std::move(write), no_capture);
}

// No pattern and NoAccessPattern are different results: null yields an empty handle, while an
// object typed "NoAccessPattern" yields a handle to a pattern.
MemoryAccessPatternHandle PointerAccessMetaSerializer::deserialize_access_pattern(const json& j) {
    if (j.is_null())
        return MemoryAccessPatternHandle();
    const std::string type = reading::string_member(j, "type", "memory access pattern");
    if (type == "NoAccessPattern")
        return NoAccessPattern::instance();
    if (type == "ConvexAccessPattern")
        return deserialize_convex_pattern(j);
    unknown_type(type);
}

MemoryAccessPatternHandle PointerAccessMetaSerializer::deserialize_convex_pattern(const json& j) {
    const std::string element = "ConvexAccessPattern";
    symbolic::Expression size = size_member(j, element);
    return ConvexAccessPattern::create(std::move(size), reading::bool_member(j, "not_sparse", element));
}

// ---- The elements' own writers ----------------------------------------------------------------------

void ConvexAccessPattern::serialize_to_json(nlohmann::json& j) const {
    write_sized(j, "ConvexAccessPattern", size_, "not_sparse", not_sparse_);
}

void NoAccessPattern::serialize_to_json(nlohmann::json& j) const {
    j["type"] = "NoAccessPattern";
}

void SizedPointerAccess::write_json(nlohmann::json& j, const char* type) const {
    write_sized(j, type, size_, "no_capture", no_capture_);
}

void PointerReadOnly::serialize_to_json(nlohmann::json& j) const {
    write_json(j, "PointerReadOnly");
}

void PointerFullWriteOnly::serialize_to_json(nlohmann::json& j) const {
    write_json(j, "PointerWriteOnly");
}

void PointerGenericAccess::serialize_to_json(nlohmann::json& j) const {
    j["type"] = "PointerGenericAccess";
    // An empty handle leaves its key out altogether. With only a read pattern set, the object
    // holds "type", "read_pattern" and "no_capture", and the reader returns an empty write handle.
    if (read_) {
        nlohmann::json read;
        read_->serialize_to_json(read);
        j["read_pattern"] = std::move(read);
    }
    if (write_) {
        nlohmann::json write;
        write_->serialize_to_json(write);
        j["write_pattern"] = std::move(write);
    }
    j["no_capture"] = no_capture_;
}

void PointerInvalidate::serialize_to_json(nlohmann::json& j) const {
    j["type"] = "PointerInvalidate";
}

}  // namespace krel::data_flow
