/*
 * Reads the code and the debug information of a library node's JSON object, building the node's
 * name from the same object so that errors can point to it.
 */
#include "krel/library_nodes/library_node_json.h"

#include <stdexcept>

#include "krel/ir/exceptions.h"
#include "krel/ir/traced_exception.h"
#include "krel/serializer/json_reading.h"
#include "krel/serializer/json_serializer.h"

namespace krel::serializer {

std::string library_node_element(const nlohmann::json& j) {
    return json_reading::element_name("library node", j);
}

void require_library_node_code(const nlohmann::json& j, const StringEnum& code, CodeMismatch mismatch) {
    // A missing or mistyped "code" already fails inside string_member; `mismatch` only picks the
    // exception for a string that differs.
    if (json_reading::string_member(j, "code", library_node_element(j)) == code.value()) {
        return;
    }
    if (mismatch == CodeMismatch::invalid_krel) {
        throw InvalidKRELException("Invalid library node code");
    }
    throw Traced<std::runtime_error>("Invalid library node code");
}

DebugInfo library_node_debug_info(const nlohmann::json& j) {
    return JSONSerializer().json_to_debug_info(
        json_reading::member(j, "debug_info", library_node_element(j)));
}

}  // namespace krel::serializer
