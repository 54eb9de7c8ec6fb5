/*
 * Converts a dot node to a JSON object and back. Writing copies the node's fields out one by one;
 * reading gathers them in locals through shared helpers and hands them to the builder in one last
 * call, which runs the node's constructor.
 */
#include "krel/library_nodes/blas/dot_serializer.h"

#include <string>

#include "krel/builder/structured_krel_builder.h"
#include "krel/library_nodes/blas/blas_json.h"
#include "krel/library_nodes/blas/dot_node.h"
#include "krel/library_nodes/library_node_json.h"
#include "krel/serializer/json_reading.h"
#include "krel/serializer/json_serializer.h"

namespace krel::math::blas {

nlohmann::json DotNodeSerializer::serialize(const data_flow::LibraryNode& library_node) {
    // The reference form of dynamic_cast throws std::bad_cast for a node of another class, before
    // a key is written.
    const auto& node = dynamic_cast<const DotNode&>(library_node);
    nlohmann::json j;
    j["code"] = node.code().value();
    j["precision"] = enumeration_json(node.precision());
    j["n"] = serializer::JSONSerializer::expression(node.n());
    j["incx"] = serializer::JSONSerializer::expression(node.incx());
    j["incy"] = serializer::JSONSerializer::expression(node.incy());
    // The implementation type is not among the keys written here, so it has to be added to the
    // object before deserialize can read it back.
    return j;
}

data_flow::LibraryNode& DotNodeSerializer::deserialize(const nlohmann::json& j,
                                                       builder::StructuredKRELBuilder& builder,
                                                       structured_control_flow::Block& block) {
    // The code is tested first, so an object of another node kind is refused as such and not for a
    // key it lacks.
    serializer::require_library_node_code(j, LibraryNodeType_DOT, serializer::CodeMismatch::runtime_error);
    const DebugInfo debug_info = serializer::library_node_debug_info(j);
    const std::string element = serializer::library_node_element(j);
    const auto precision = enumeration_member<BLAS_Precision>(j, "precision", element);
    symbolic::Expression n = serializer::json_reading::expression_member(j, "n", element);
    symbolic::Expression incx = serializer::json_reading::expression_member(j, "incx", element);
    symbolic::Expression incy = serializer::json_reading::expression_member(j, "incy", element);
    const StringEnum implementation_type(
        serializer::json_reading::string_member(j, "implementation_type", element));
    return builder.add_library_node<DotNode>(block, debug_info, implementation_type, precision, std::move(n),
                                             std::move(incx), std::move(incy));
}

}  // namespace krel::math::blas
