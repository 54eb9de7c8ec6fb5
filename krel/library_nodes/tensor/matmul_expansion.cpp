// The CPU lowering of a batched matrix product (matmul_node.h), for nb batch axes:
//
//   map _b0 < bound_0:  ...  map _b<nb-1> < bound_<nb-1>:
//       A_ref = &A[A's offset + Σ _b_j · A's batch stride]   (only the axes A has)
//       B_ref = &B[B's offset + Σ _b_j · B's batch stride]
//       Y_ref = &Y[Y's offset + Σ _b_j · Y's batch stride]
//       GEMM "BLAS" row-major: Y_ref (m × n, ldc Y's row stride) = 1.0 · op(A_ref) · op(B_ref) + 0.0
//
// A and B are row-major, or row-major with their last two axes exchanged (a transposed GEMM operand);
// anything else is refused before the replacement is asked for, as is every operand validation refuses,
// so a refusal leaves the program as it was. Every map is "SEQUENTIAL". The batch indices and the
// three references are written inside the batch maps and read only there, so a parallel schedule on the
// outermost map privatises them; each GEMM writes a matrix of Y of its own.
#include <optional>
#include <string>
#include <vector>

#include "krel/ir/data_flow/constant_node.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/tensor.h"
#include "krel/library_nodes/blas/gemm_node.h"
#include "krel/library_nodes/tensor/conv_node.h"
#include "krel/library_nodes/tensor/matmul_node.h"
#include "krel/library_nodes/tensor/tensor_overlap.h"

namespace krel::math::tensor {

namespace {

namespace scf = structured_control_flow;

// No-transpose for a row-major operand, transpose for one whose last two axes are stored exchanged.
blas::BLAS_Transpose matmul_operand_transpose(const TensorLayout& layout, const char* operand) {
    if (layout.has_linear_accesses_no_padding()) {
        return blas::BLAS_Transpose::NoTrans;
    }
    if (layout.has_transposed_strides_no_padding()) {
        return blas::BLAS_Transpose::Trans;
    }
    throw InvalidKRELException(std::string(operand) + " must be in c-order but got: " + layout.toStr());
}

// The leading dimension: the distance between the stored lines of the matrix.
symbolic::Expression matmul_leading_dimension(const TensorLayout& layout, blas::BLAS_Transpose transpose) {
    return layout.get_stride_innermost(transpose == blas::BLAS_Transpose::NoTrans ? 1 : 0);
}

// offset + Σ over the layout's batch axes of the index of its batch position times the axis' stride. The
// operand's batch axes are the innermost of the nest's.
symbolic::Expression matmul_batch_offset(const TensorLayout& layout,
                                         const std::vector<symbolic::Symbol>& indices) {
    const std::size_t axes = layout.shape().size() - 2;
    const std::size_t first = indices.size() - axes;
    symbolic::Expression offset = layout.offset();
    for (std::size_t i = 0; i < axes; ++i) {
        offset = symbolic::add(offset, symbolic::mul(indices[first + i], layout.strides().at(i)));
    }
    return offset;
}

}  // namespace

bool MatMulNode::expand(passes::LibNodeExpander::ExpandContext& context,
                        structured_control_flow::Block& block) {
    const data_flow::DataFlowGraph& graph = get_parent();
    if (graph.in_degree(*this) != 3 || graph.out_degree(*this) != 0) {
        return context.unable();
    }
    const std::vector<const data_flow::Memlet*> memlets = graph.in_edges_by_connector(*this);
    for (const data_flow::Memlet* memlet : memlets) {
        if (memlet == nullptr) {
            return context.unable();
        }
    }
    const std::optional<types::PrimitiveType> element = uniform_quantization(graph);
    if (!element) {
        return context.unable();
    }
    const blas::BLAS_Precision precision = ConvNode::get_blas_precision(types::Scalar(*element));
    if (precision == static_cast<blas::BLAS_Precision>(0)) {
        return context.unable();
    }
    // Everything the lowering relies on is checked before the replacement exists.
    check_operands();
    const TensorLayout& layout_y = dynamic_cast<const types::Tensor&>(memlets[input_Y]->base_type()).layout();
    const blas::BLAS_Transpose trans_a = matmul_operand_transpose(layout_a_, "A");
    const blas::BLAS_Transpose trans_b = matmul_operand_transpose(layout_b_, "B");
    const std::vector<symbolic::Expression> bounds = batch_extents();

    const std::vector<passes::LibNodeExpander::InputUse> uses{input_use_read_write, input_use_read,
                                                              input_use_read};
    if (const std::optional<bool> staged =
            expand_through_copies(*this, context, uses, SameViewReads::any_order)) {
        return *staged;
    }
    std::unique_ptr<passes::LibNodeExpander::AccessNodeExpand> expansion =
        context.replacement_requires_access_nodes(uses);
    if (expansion == nullptr) {
        return context.unable();
    }
    builder::StructuredKRELBuilder& builder = expansion->builder();
    const DebugInfo& outer_info = block.debug_info();
    const DebugInfo& info = debug_info();
    scf::Sequence* current = &expansion->replace_with_sequence();
    std::vector<symbolic::Symbol> indices;
    for (const symbolic::Expression& bound : bounds) {
        const std::string name = builder.find_new_name("_b");
        builder.add_container(name, types::Scalar(types::PrimitiveType::UInt64), false, false);
        const symbolic::Symbol index = symbolic::symbol(name);
        current = &builder
                       .add_map(*current, index, symbolic::Lt(index, bound), symbolic::zero(),
                                symbolic::add(index, symbolic::one()), scf::ScheduleType_Sequential::create(),
                                outer_info)
                       .root();
        indices.push_back(index);
    }

    const types::Scalar scalar(*element);
    const types::Pointer typed_pointer(scalar);
    const types::Pointer untyped_pointer{types::Scalar(types::PrimitiveType::Void)};
    scf::Block& references = builder.add_block(*current, outer_info);
    data_flow::AccessNode* sources[] = {&expansion->add_scalar_input_access(references, input_A),
                                        &expansion->add_scalar_input_access(references, input_B),
                                        &expansion->add_indirect_read_access(references, input_Y)};
    std::string pointers[3];
    data_flow::AccessNode* pointer_nodes[3];
    for (std::size_t p = 0; p < 3; ++p) {
        pointers[p] = builder.find_new_name(sources[p]->data() + "_ref");
        builder.add_container(pointers[p], untyped_pointer, false, false);
        pointer_nodes[p] = &builder.add_access(references, pointers[p], info);
    }
    const symbolic::Expression offsets[] = {matmul_batch_offset(layout_a_, indices),
                                            matmul_batch_offset(layout_b_, indices),
                                            matmul_batch_offset(layout_y, indices)};
    for (std::size_t p = 0; p < 3; ++p) {
        builder.add_reference_memlet(references, *sources[p], *pointer_nodes[p], {offsets[p]}, typed_pointer,
                                     info);
    }

    scf::Block& product = builder.add_block(*current, outer_info);
    auto& gemm = builder.add_library_node<blas::GEMMNode>(
        product, info, blas::ImplementationType_BLAS, precision, blas::BLAS_Layout::RowMajor, trans_a,
        trans_b, m(), n(), k(), matmul_leading_dimension(layout_a_, trans_a),
        matmul_leading_dimension(layout_b_, trans_b), layout_y.get_stride_innermost(1));
    data_flow::AccessNode* operands[3];
    for (std::size_t p = 0; p < 3; ++p) {
        operands[p] = &builder.add_access(product, pointers[p], info);
    }
    data_flow::ConstantNode& alpha = builder.add_constant(product, "1.0", scalar, info);
    data_flow::ConstantNode& beta = builder.add_constant(product, "0.0", scalar, info);
    const auto& names = blas::GEMMNode::input_names();
    const std::size_t connectors[] = {blas::GEMMNode::input_A, blas::GEMMNode::input_B,
                                      blas::GEMMNode::input_C};
    for (std::size_t p = 0; p < 3; ++p) {
        builder.add_computational_memlet(product, *operands[p], gemm, names[connectors[p]], {}, typed_pointer,
                                         info);
    }
    builder.add_computational_memlet(product, alpha, gemm, names[blas::GEMMNode::input_alpha], {}, scalar,
                                     info);
    builder.add_computational_memlet(product, beta, gemm, names[blas::GEMMNode::input_beta], {}, scalar,
                                     info);
    return expansion->successfully_expanded();
}

}  // namespace krel::math::tensor
