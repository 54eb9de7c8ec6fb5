// What the call and the invoke node share: a callee named by one of the function's containers (an external
// of function type, called by name, or a pointer holding the function's address), its checks, and the text
// that calls it.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "krel/ir/debug_info.h"
#include "krel/ir/function.h"

namespace krel {
class Function;
namespace codegen {
class LanguageExtension;
}
namespace data_flow {
class CodeNode;
}
}  // namespace krel

namespace krel::data_flow::callee {

// The callee is printed as an identifier, so it must pass the name rule of containers; checked when the
// node is made, which the builder does before it adds anything.
void check_callee_name(const std::string& callee_name);

// The code-node checks, then the callee against its container's type; messages begin with node_name and
// ": " ("CallNode", "InvokeNode").
void validate(const CodeNode& node, const Function& function, const std::string& callee_name,
              const char* node_name);

// The callee's container has a pointer type.
bool is_indirect_call(const Function& function, const std::string& callee_name);

// The text in front of the argument list, up to and including its "(": the prefixed name of a direct
// callee, or the pointer converted to the function-pointer type made of result_declaration (empty for
// none) and the parameter declarations. C uses a C cast; C++ and the device dialects, which are C++,
// reinterpret_cast.
std::string call_prefix(codegen::LanguageExtension& language_extension, const std::string& callee_name,
                        bool indirect, const std::string& result_declaration,
                        const std::vector<std::string>& parameter_declarations);

// The entries joined by ", ".
std::string comma_list(const std::vector<std::string>& entries);

// The JSON members both nodes have: "code", "callee_name", "outputs", "inputs".
nlohmann::json call_json(const StringEnum& code, const std::string& callee_name,
                         const std::vector<std::string>& outputs, const std::vector<std::string>& inputs);

struct CallFields {
    DebugInfo debug_info;
    std::string callee_name;
    std::vector<std::string> outputs;
    std::vector<std::string> inputs;
};
// The same members read back, each checked, and the debug information; InvalidKRELException "Invalid
// library node code" for another node's code.
CallFields read_call_fields(const nlohmann::json& j, const StringEnum& code, const std::string& element);

}  // namespace krel::data_flow::callee
