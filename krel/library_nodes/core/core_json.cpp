/*
 * Reads the two members that core node readers share, the code and the debug information, with
 * member lookup left to json_reading.
 */
#include "krel/library_nodes/core/core_json.h"

#include <stdexcept>

#include "krel/ir/exceptions.h"
#include "krel/ir/traced_exception.h"
#include "krel/serializer/json_reading.h"
#include "krel/serializer/json_serializer.h"

namespace krel::data_flow::core_json {

namespace reading = serializer::json_reading;

void check_code(const nlohmann::json& j, const StringEnum& code, const std::string& element, CodeFault fault) {
    if (reading::string_member(j, "code", element) == code.value()) {
        return;
    }
    // Both faults carry the same message and differ only in exception type, so a caller that
    // catches by type depends on the fault it passed in.
    if (fault == CodeFault::InvalidIR) {
        throw InvalidKRELException("Invalid library node code");
    }
    throw Traced<std::runtime_error>("Invalid library node code");
}

DebugInfo read_debug_info(const nlohmann::json& j, const std::string& element) {
    return serializer::JSONSerializer().json_to_debug_info(reading::member(j, "debug_info", element));
}

}  // namespace krel::data_flow::core_json
