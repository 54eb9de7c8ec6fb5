/*
 * Gathers the rules and text for calling a function named by a container. The container's type
 * decides everything: a function type means a direct call by name, a pointer type a call through a
 * cast. Validation admits only these two, so the later test for a pointer is enough to tell them
 * apart.
 */
#include "krel/library_nodes/core/callee.h"

#include "krel/builder/function_builder.h"
#include "krel/codegen/language_extensions/language_extension.h"
#include "krel/ir/data_flow/code_node.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/function.h"
#include "krel/ir/types/function.h"
#include "krel/ir/types/pointer.h"
#include "krel/library_nodes/library_node_json.h"
#include "krel/serializer/json_reading.h"

namespace krel::data_flow::callee {

void check_callee_name(const std::string& callee_name) {
    builder::check_name(callee_name, "Function");
}

void validate(const CodeNode& node, const Function& function, const std::string& callee_name,
              const char* node_name) {
    // The qualified name switches off virtual dispatch. A plain node.validate(function) would
    // reach CallNode::validate, which calls this function again without end.
    node.CodeNode::validate(function);
    const std::string prefix = std::string(node_name) + ": ";
    if (!function.exists(callee_name)) {
        throw InvalidKRELException(prefix + "Function '" + callee_name + "' does not exist.");
    }
    const types::IType& type = function.type(callee_name);
    if (const auto* function_type = dynamic_cast<const types::Function*>(&type)) {
        if (!function.is_external(callee_name)) {
            throw InvalidKRELException(prefix + "Function '" + callee_name + "' must be declared.");
        }
        // The count must match exactly unless the callee is variadic: two parameters and three
        // inputs end in "Expected 2, got 3".
        if (!function_type->is_var_arg() && node.inputs().size() != function_type->num_params()) {
            throw InvalidKRELException(
                prefix + "Number of inputs does not match number of function parameters. Expected " +
                std::to_string(function_type->num_params()) + ", got " +
                std::to_string(node.inputs().size()));
        }
        return;
    }
    // No argument count is checked for a pointer, since the function type it is called with is
    // made up from the arguments themselves.
    if (dynamic_cast<const types::Pointer*>(&type) == nullptr) {
        throw InvalidKRELException(prefix + "'" + callee_name + "' is not a function or pointer.");
    }
}

bool is_indirect_call(const Function& function, const std::string& callee_name) {
    return dynamic_cast<const types::Pointer*>(&function.type(callee_name)) != nullptr;
}

// An empty list gives empty text, so a call without arguments prints as "()".
std::string comma_list(const std::vector<std::string>& entries) {
    std::string text;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        text += entries[i];
        if (i + 1 < entries.size()) {
            text += ", ";
        }
    }
    return text;
}

std::string call_prefix(codegen::LanguageExtension& language_extension, const std::string& callee_name,
                        bool indirect, const std::string& result_declaration,
                        const std::vector<std::string>& parameter_declarations) {
    if (!indirect) {
        // Only a direct callee gets the externals prefix; a pointer is printed under its bare
        // container name.
        return language_extension.externals_prefix() + callee_name + "(";
    }
    const std::string pointer_type =
        (result_declaration.empty() ? std::string("void (*)") : result_declaration + " (*)") + "(" +
        comma_list(parameter_declarations) + ")";
    if (language_extension.language() == "C") {
        // The outer parentheses are required because a call binds tighter than a C cast. For one
        // int argument and no result this gives "((void (*)(int)) fp)(", and the C++ form below
        // "reinterpret_cast<void (*)(int)>(fp)(".
        return "((" + pointer_type + ") " + callee_name + ")(";
    }
    return "reinterpret_cast<" + pointer_type + ">(" + callee_name + ")(";
}

nlohmann::json call_json(const StringEnum& code, const std::string& callee_name,
                         const std::vector<std::string>& outputs, const std::vector<std::string>& inputs) {
    // These keys must stay in step with those read_call_fields asks for.
    return {{"code", code.value()}, {"callee_name", callee_name}, {"outputs", outputs}, {"inputs", inputs}};
}

CallFields read_call_fields(const nlohmann::json& j, const StringEnum& code, const std::string& element) {
    namespace reading = serializer::json_reading;
    // The code is checked first, so another node's JSON is refused for its code and not for some
    // key it lacks.
    serializer::require_library_node_code(j, code);
    CallFields fields;
    fields.debug_info = serializer::library_node_debug_info(j);
    fields.callee_name = reading::string_member(j, "callee_name", element);
    fields.outputs = reading::string_list_member(j, "outputs", element);
    fields.inputs = reading::string_list_member(j, "inputs", element);
    return fields;
}

}  // namespace krel::data_flow::callee
