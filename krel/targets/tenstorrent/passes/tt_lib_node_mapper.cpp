/*
 * Marks BLAS nodes for the device by overwriting their implementation type, along two separate
 * paths. TTLibNodeMapper judges one node handed to it, looking at layout, transposes and strides
 * too; MathNodeImplementationOverride visits blocks and asks the chain of free functions, which
 * see only code and element type. Both pass over a type that is already chosen, so a second run
 * changes nothing.
 */
#include "krel/targets/tenstorrent/passes/tt_lib_node_mapper.h"

#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/library_nodes/blas/dot_node.h"
#include "krel/library_nodes/blas/gemm_node.h"
#include "krel/library_nodes/vocabulary.h"
#include "krel/symbolic/symbolic.h"

namespace krel::tenstorrent {

namespace {

namespace math_blas = math::blas;

// The empty type and the CBLAS call are the front end's defaults; any other type was chosen on purpose.
bool implementation_is_open(const data_flow::LibraryNode& node) {
    return node.implementation_type() == data_flow::ImplementationType_NONE ||
           node.implementation_type() == math_blas::ImplementationType_BLAS;
}

// The code is compared before the cast because the casts are to references and throw on a mismatch
// instead of giving null.
bool strict_rule_holds(const data_flow::LibraryNode& node) {
    if (node.code() == math_blas::LibraryNodeType_GEMM) {
        const auto& gemm = dynamic_cast<const math_blas::GEMMNode&>(node);
        // The GEMM dispatcher throws for operands outside these conditions, so loosening them here
        // turns an unmapped node into a failed code generation.
        return gemm.scalar_primitive() == types::PrimitiveType::Float &&
               gemm.trans_a() == math_blas::BLAS_Transpose::NoTrans &&
               gemm.trans_b() == math_blas::BLAS_Transpose::NoTrans &&
               gemm.layout() == math_blas::BLAS_Layout::RowMajor;
    }
    if (node.code() == math_blas::LibraryNodeType_DOT) {
        const auto& dot = dynamic_cast<const math_blas::DotNode&>(node);
        // Both strides must be one: incx = 1 with incy = 2 leaves the dot node unmapped.
        return dot.scalar_primitive() == types::PrimitiveType::Float &&
               symbolic::null_safe_eq(dot.incx(), symbolic::one()) &&
               symbolic::null_safe_eq(dot.incy(), symbolic::one());
    }
    return false;
}

}  // namespace

bool TTLibNodeMapper::try_map(builder::StructuredKRELBuilder&, analysis::AnalysisManager&,
                              data_flow::LibraryNode& node) const {
    // The rule first: a node of the wrong class under a BLAS code fails whatever its type.
    if (!strict_rule_holds(node) || !implementation_is_open(node)) {
        return false;
    }
    // Written only after both tests pass, so a false result means the node is unchanged.
    node.implementation_type() = ImplementationType_Tenstorrent_WithTransfers;
    return true;
}

std::optional<std::string> try_map_library_node_implementation(const StringEnum& code) {
    if (code == math_blas::LibraryNodeType_GEMM || code == math_blas::LibraryNodeType_DOT) {
        return ImplementationType_Tenstorrent_WithTransfers.value();
    }
    return std::nullopt;
}

// Filters by element type and leaves the codes to the one-argument form, so the list of supported
// codes stands in one place.
std::optional<std::string> try_map_library_node_implementation(const StringEnum& code,
                                                               types::PrimitiveType element_type) {
    if (element_type != types::PrimitiveType::Float) {
        return std::nullopt;
    }
    return try_map_library_node_implementation(code);
}

std::optional<std::string> try_map_blas_node_implementation(const math::blas::BLASNode& node) {
    return try_map_library_node_implementation(node.code(), node.scalar_primitive());
}

MathNodeImplementationOverride::MathNodeImplementationOverride(builder::StructuredKRELBuilder& builder,
                                                               analysis::AnalysisManager& analysis_manager)
    : StructuredKRELVisitor(builder, analysis_manager) {}

bool MathNodeImplementationOverride::accept(structured_control_flow::Block& block) {
    // Only the type of a node is changed, none is added or removed, so the iteration stays valid.
    for (data_flow::DataFlowNode& node : block.dataflow().nodes()) {
        auto* blas_node = dynamic_cast<math::blas::BLASNode*>(&node);
        if (blas_node == nullptr || !implementation_is_open(*blas_node)) {
            continue;
        }
        // Empty for other BLAS codes and for elements that are not Float; such a node keeps its
        // open type.
        if (const std::optional<std::string> type = try_map_blas_node_implementation(*blas_node)) {
            blas_node->implementation_type() = StringEnum(*type);
        }
    }
    // False even when types were changed, so the result cannot tell a caller whether a node was
    // mapped.
    return false;
}

}  // namespace krel::tenstorrent
