// The lowering of a batched GEMM node: a sequential map over the batch whose body is the nest of one
// matrix product (matrix_product.h), each operand offset by the batch index times its stride.
#include <string>
#include <vector>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/library_nodes/blas/batched_gemm_node.h"
#include "krel/library_nodes/blas/matrix_product.h"

namespace krel::math::blas {

bool BatchedGEMMNode::expand(passes::LibNodeExpander::ExpandContext& context,
                             structured_control_flow::Block& block) {
    using Use = passes::LibNodeExpander::InputUse;
    const std::optional<MatrixProductFeeds> feeds =
        matrix_product_lowering_feeds(*this, "BatchedGEMMNode", layout_, trans_a_, trans_b_);
    if (!feeds) {
        return context.unable();
    }
    // A and B are read, C is the target, alpha and beta are scalars.
    auto handle = context.replacement_requires_access_nodes({static_cast<Use>(2), static_cast<Use>(2),
                                                             static_cast<Use>(3), static_cast<Use>(1),
                                                             static_cast<Use>(1)});
    if (handle == nullptr) {
        return context.unable();
    }

    auto& builder = handle->builder();
    const DebugInfo& info = block.debug_info();
    auto& sequence = handle->replace_with_sequence();
    const std::string batch_name = builder.find_new_name("_batch");
    builder.add_container(batch_name, types::Scalar(types::PrimitiveType::UInt64));
    const symbolic::Symbol batch = symbolic::symbol(batch_name);
    auto& batch_map = builder.add_map(sequence, batch, symbolic::Lt(batch, batch_count()), symbolic::zero(),
                                      symbolic::add(batch, symbolic::one()),
                                      structured_control_flow::ScheduleType_Sequential::create(), info);
    // The memlets stay until the pass removes the node, after this returns.
    add_matrix_product_nest(*handle, batch_map.root(),
                            MatrixProduct{layout_, trans_a_, trans_b_, m(), n(), k(), lda(), ldb(), ldc(),
                                          symbolic::mul(batch, stride_a()), symbolic::mul(batch, stride_b()),
                                          symbolic::mul(batch, stride_c()), *feeds,
                                          types::Scalar(scalar_primitive()), info});
    return handle->successfully_expanded();
}

}  // namespace krel::math::blas
