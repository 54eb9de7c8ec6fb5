/*
 * Converts a GEMM node to JSON and back, with a single key table driving the six expressions in
 * both directions. The two enumeration helpers, write_matrix_product_enumerations and
 * read_matrix_product_enumerations, are counterparts and must agree on their keys. Reading
 * collects its values in locals and reaches the builder only in its last statement.
 */
#include "krel/library_nodes/blas/gemm_serializer.h"

#include "krel/builder/structured_krel_builder.h"
#include "krel/library_nodes/blas/blas_json.h"
#include "krel/library_nodes/blas/gemm_node.h"
#include "krel/library_nodes/library_node_json.h"
#include "krel/serializer/json_reading.h"
#include "krel/serializer/json_serializer.h"

namespace krel::math::blas {

namespace {

// The order is a contract: the pointer array in serialize and the positional arguments at the end
// of deserialize follow it, so index 3 is "lda" in all three places. Since the entries share one
// type, reordering just one place would compile and silently swap dimensions.
constexpr const char* gemm_expression_keys[] = {"m", "n", "k", "lda", "ldb", "ldc"};

}  // namespace

nlohmann::json GEMMNodeSerializer::serialize(const data_flow::LibraryNode& library_node) {
    // The reference form of the cast throws std::bad_cast for another node type instead of
    // yielding a null to test.
    const auto& node = dynamic_cast<const GEMMNode&>(library_node);
    nlohmann::json j;
    j["code"] = node.code().value();
    write_matrix_product_enumerations(j, {node.precision(), node.layout(), node.trans_a(), node.trans_b()});
    const symbolic::Expression* expressions[] = {&node.m(),   &node.n(),   &node.k(),
                                                 &node.lda(), &node.ldb(), &node.ldc()};
    for (std::size_t i = 0; i < std::size(gemm_expression_keys); ++i) {
        j[gemm_expression_keys[i]] = serializer::JSONSerializer::expression(*expressions[i]);
    }
    return j;
}

data_flow::LibraryNode& GEMMNodeSerializer::deserialize(const nlohmann::json& j,
                                                        builder::StructuredKRELBuilder& builder,
                                                        structured_control_flow::Block& block) {
    // Checked first, so that an object of another node kind is reported by its code and not by the
    // first GEMM key it lacks.
    serializer::require_library_node_code(j, LibraryNodeType_GEMM, serializer::CodeMismatch::runtime_error);
    const DebugInfo debug_info = serializer::library_node_debug_info(j);
    const std::string element = serializer::library_node_element(j);
    const MatrixProductEnumerations enumerations = read_matrix_product_enumerations(j, element);
    symbolic::Expression expressions[std::size(gemm_expression_keys)];
    for (std::size_t i = 0; i < std::size(gemm_expression_keys); ++i) {
        expressions[i] = serializer::json_reading::expression_member(j, gemm_expression_keys[i], element);
    }
    const StringEnum implementation_type(
        serializer::json_reading::string_member(j, "implementation_type", element));
    return builder.add_library_node<GEMMNode>(block, debug_info, implementation_type, enumerations.precision,
                                              enumerations.layout, enumerations.trans_a, enumerations.trans_b,
                                              expressions[0], expressions[1], expressions[2], expressions[3],
                                              expressions[4], expressions[5]);
}

}  // namespace krel::math::blas
