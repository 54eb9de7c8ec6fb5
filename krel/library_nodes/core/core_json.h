// The members every core node's reader checks first: its own "code" and the debug information.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "krel/ir/debug_info.h"
#include "krel/ir/function.h"

namespace krel::data_flow::core_json {

// How a reader reports an object of another node's code: as invalid IR, or as a plain runtime_error.
enum class CodeFault { InvalidIR, RuntimeError };

// "Invalid library node code" unless j's "code" is a string equal to code.
void check_code(const nlohmann::json& j, const StringEnum& code, const std::string& element, CodeFault fault);

DebugInfo read_debug_info(const nlohmann::json& j, const std::string& element);

}  // namespace krel::data_flow::core_json
