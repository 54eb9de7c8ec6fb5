// The lowering of a batched GEMM node: a sequential map over the batch whose body is the nest of one
// matrix product, each operand offset by the batch index times its stride.
#include <string>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/library_nodes/blas/batched_gemm_node.h"
#include "krel/library_nodes/blas/matrix_product_nest.h"

namespace krel::math::blas {

bool BatchedGEMMNode::expand(passes::LibNodeExpander::ExpandContext& context, structured_control_flow::Block& block) {
    using Use = passes::LibNodeExpander::InputUse;
    // No real lowering conjugates; a layout or transposition outside the tables (possible after reading
    // JSON) has no formula to index by, and guessing row-major storage would read the wrong elements.
    if (trans_a_ == BLAS_Transpose::ConjTrans || trans_b_ == BLAS_Transpose::ConjTrans) {
        return context.unable();
    }
    const types::PrimitiveType primitive = scalar_primitive();
    if (primitive == types::PrimitiveType::Void || !matrix_product_indexable(layout_, trans_a_, trans_b_)) {
        return context.unable();
    }
    const std::vector<const data_flow::Memlet*> memlets =
        static_cast<const data_flow::DataFlowGraph&>(get_parent()).in_edges_by_connector(*this);
    // A and B are read, C is the target, alpha and beta are scalars.
    auto handle = context.replacement_requires_access_nodes(
        {static_cast<Use>(2), static_cast<Use>(2), static_cast<Use>(3), static_cast<Use>(1), static_cast<Use>(1)});
    if (handle == nullptr) {
        return context.unable();
    }

    auto& builder = handle->builder();
    const DebugInfo& info = block.debug_info();
    auto& sequence = handle->replace_with_sequence();

    const std::string batch_name = builder.find_new_name("_batch");
    builder.add_container(batch_name, types::Scalar(types::PrimitiveType::UInt64), false, false);
    const symbolic::Symbol batch = symbolic::symbol(batch_name);
    auto& batch_map = builder.add_map(sequence, batch, symbolic::Lt(batch, batch_count()), symbolic::zero(),
                                      symbolic::add(batch, symbolic::one()),
                                      structured_control_flow::ScheduleType_Sequential::create(), info);

    const MatrixProduct product{layout_,
                                trans_a_,
                                trans_b_,
                                m(),
                                n(),
                                k(),
                                lda(),
                                ldb(),
                                ldc(),
                                symbolic::mul(batch, stride_a()),
                                symbolic::mul(batch, stride_b()),
                                symbolic::mul(batch, stride_c()),
                                memlets[MatrixProductInput_A],
                                memlets[MatrixProductInput_B],
                                memlets[MatrixProductInput_C],
                                memlets[MatrixProductInput_Alpha],
                                memlets[MatrixProductInput_Beta],
                                types::Scalar(primitive),
                                info};
    add_matrix_product_nest(*handle, batch_map.root(), product);
    return handle->successfully_expanded();
}

}  // namespace krel::math::blas
