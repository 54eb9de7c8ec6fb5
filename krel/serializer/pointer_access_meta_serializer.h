// The JSON form of pointer-access metadata, as a call node stores its list under "ptr_access_meta".
// Each element is an object whose "type" names the class; expressions are expression texts. The
// elements' own serialize_to_json are defined here too, so the IR needs nothing from the serializer.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "krel/ir/data_flow/pointer_access_meta.h"

namespace krel::data_flow {

class PointerAccessMetaSerializer {
public:
    // One object per element, in order; every handle must hold an object (std::invalid_argument).
    static nlohmann::json serialize(const std::vector<PointerAccessMetaHandle>& list);

    // Null gives an empty handle; an unknown "type" is std::runtime_error
    // "Unknown MemoryAccessPattern type: <type>".
    static PointerAccessMetaHandle deserialize(const nlohmann::json& j);
    // Each element in order: null gives no elements, an object its values in key order, any other
    // scalar counts as one element.
    static std::vector<PointerAccessMetaHandle> deserialize_list(const nlohmann::json& j);
    // The list at the iterator, which callers take from a find of their key: the end means no list.
    static std::vector<PointerAccessMetaHandle> deserialize_list(nlohmann::json::const_iterator it,
                                                                 const nlohmann::json& object);

    static PointerAccessMetaHandle deserialize_read_only(const nlohmann::json& j);
    static PointerAccessMetaHandle deserialize_write_only(const nlohmann::json& j);
    // A pattern key that is absent or null is an absent pattern, as the writer leaves it out.
    static PointerAccessMetaHandle deserialize_generic(const nlohmann::json& j);
    static MemoryAccessPatternHandle deserialize_access_pattern(const nlohmann::json& j);
    static MemoryAccessPatternHandle deserialize_convex_pattern(const nlohmann::json& j);
};

}  // namespace krel::data_flow
