/*
 * Writes a C-math node as a small JSON object and rebuilds it from either of two layouts. Reading
 * settles the code, then the function and type, and only then hands them to the builder, so a
 * throw on the way leaves the block as it was.
 */
#include "krel/library_nodes/cmath/cmath_serializer.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "krel/ir/traced_exception.h"
#include "krel/library_nodes/cmath/cmath_node.h"
#include "krel/library_nodes/library_node_json.h"
#include "krel/serializer/json_reading.h"

namespace krel::math::cmath {

namespace reading = serializer::json_reading;

nlohmann::json CMathNodeSerializer::serialize(const data_flow::LibraryNode& library_node) {
    // The cast is to a reference, so a node of another class throws std::bad_cast before any JSON
    // is built.
    const auto& node = dynamic_cast<const CMathNode&>(library_node);
    nlohmann::json j;
    j["code"] = node.code().value();
    j["name"] = node.name();
    j["function_stem"] = cmath_function_to_string(node.function());
    j["primitive_type"] = static_cast<std::uint32_t>(node.primitive_type());
    return j;
}

data_flow::LibraryNode& CMathNodeSerializer::deserialize(const nlohmann::json& j,
                                                         builder::StructuredKRELBuilder& builder,
                                                         structured_control_flow::Block& block) {
    const std::string element = serializer::library_node_element(j);
    const std::string code = reading::string_member(j, "code", element);
    if (code != LibraryNodeType_CMath.value() && code != LibraryNodeType_Intrinsic.value()) {
        throw Traced<std::runtime_error>("Invalid library node code");
    }
    const DebugInfo debug_info = serializer::library_node_debug_info(j);

    CMathFunction function;
    types::PrimitiveType primitive_type;
    // Both keys are needed for the direct form; with just one of them present, the pair is derived
    // from "name" instead.
    if (j.contains("function_stem") && j.contains("primitive_type")) {
        function = string_to_cmath_function(reading::string_member(j, "function_stem", element));
        primitive_type = static_cast<types::PrimitiveType>(
            reading::unsigned_member(j, "primitive_type", element, UINT32_MAX));
    } else {
        const std::string name = reading::string_member(j, "name", element);
        function = string_to_cmath_function(name);
        // The table matched the whole text, so what follows the C name is one of the three suffixes.
        const std::string suffix = name.substr(std::strlen(cmath_function_to_string(function)));
        // For "sinf" the function's C name is "sin", so substr(3) leaves "f" and the type is
        // Float; "sin" leaves nothing and gives Double. The last branch needs no test of its own,
        // because "l" is the one suffix left.
        primitive_type = suffix.empty()  ? types::PrimitiveType::Double
                         : suffix == "f" ? types::PrimitiveType::Float
                                         : types::PrimitiveType::X86_FP80;
    }
    return builder.add_library_node<CMathNode>(block, debug_info, function, primitive_type);
}

}  // namespace krel::math::cmath
