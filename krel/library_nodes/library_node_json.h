// What every library-node serializer reads before its own keys. A node's JSON object comes from a file or
// a remote reply, so every member is looked up through the checked readers: a missing or mistyped key is
// an error naming the node, raised before anything is added to the block.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "krel/ir/debug_info.h"
#include "krel/ir/function.h"

namespace krel::serializer {

// How a serializer reports an object of another node's code: the IR's own exception for most families,
// a plain runtime error for those whose callers expect one.
enum class CodeMismatch { invalid_krel, runtime_error };

// "library node 12", or "library node" when the object carries no usable "element_id".
std::string library_node_element(const nlohmann::json& j);

// Reads "code" and fails with "Invalid library node code" unless it is `code`.
void require_library_node_code(const nlohmann::json& j, const StringEnum& code,
                               CodeMismatch mismatch = CodeMismatch::invalid_krel);

// The node's "debug_info" object.
DebugInfo library_node_debug_info(const nlohmann::json& j);

}  // namespace krel::serializer
