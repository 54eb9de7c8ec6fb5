// Which BLAS library nodes run on the Tenstorrent device: those given the implementation type
// "TENSTORRENT_WithTransfers", whose dispatchers code generation then picks. The target's library-node pass
// runs TTLibNodeMapper, the strict rule (single precision; a GEMM without transposes in row-major layout;
// a DOT over unit strides). The free functions and MathNodeImplementationOverride state a looser rule, by
// element type only, for callers that want it.
//
// Only nodes whose implementation is still open are mapped: the empty type or the CBLAS call ("BLAS").
// A type that another target or an earlier mapping chose stays.
#pragma once

#include <optional>
#include <string>

#include "krel/ir/function.h"
#include "krel/ir/types/primitive_type.h"
#include "krel/ir/visitor/structured_krel_visitor.h"
#include "krel/passes/target_mapper.h"

namespace krel::math::blas {
class BLASNode;
}

namespace krel::tenstorrent {

class TTLibNodeMapper : public plugins::TargetMapper {
public:
    // True when it set the node's implementation type. A node coded "GEMM" or "DOT" that is not a GEMM or
    // dot node is a std::bad_cast.
    bool try_map(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager,
                 data_flow::LibraryNode& node) const override;
};

// "TENSTORRENT_WithTransfers" for the codes "GEMM" and "DOT", with the element type Float in the second
// form; nothing otherwise.
std::optional<std::string> try_map_library_node_implementation(const StringEnum& code);
std::optional<std::string> try_map_library_node_implementation(const StringEnum& code,
                                                               types::PrimitiveType element_type);
std::optional<std::string> try_map_blas_node_implementation(const math::blas::BLASNode& node);

// Applies the looser rule to every BLAS node of the function whose implementation is still open.
class MathNodeImplementationOverride : public visitor::StructuredKRELVisitor {
public:
    MathNodeImplementationOverride(builder::StructuredKRELBuilder& builder,
                                   analysis::AnalysisManager& analysis_manager);

    // Always false, so that the walk reaches every block.
    bool accept(structured_control_flow::Block& block) override;
    using StructuredKRELVisitor::accept;
};

}  // namespace krel::tenstorrent
