// The lowering of a GEMM node into plain loops and tasklets:
//
//   map _i < m:  map _j < n:
//       _sum = 0.0
//       for _k < k:  _sum = fma(A[index of op(A)(_i, _k)], B[index of op(B)(_k, _j)], _sum)
//       C[index of C(_i, _j)] = alpha · _sum + beta · C[index of C(_i, _j)]
//
// Every element index comes from stored_element_index, so row- and column-major nodes read the elements
// their CBLAS call and their pointer metadata describe. Alpha equal to the constant 1 skips its product;
// beta equal to the constant 0 does not read C at all, so whatever C held before (NaN included) is
// overwritten as CBLAS overwrites it.
#include <array>

#include "krel/ir/data_flow/constant_node.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/scalar.h"
#include "krel/library_nodes/blas/gemm_node.h"

namespace krel::math::blas {

namespace {

using data_flow::TaskletCode;
using Uses = std::vector<passes::LibNodeExpander::InputUse>;

// How the lowering uses each input, in connector order: the matrices through their pointers (C read
// and written), the scalars as values.
Uses gemm_input_uses() {
    using passes::LibNodeExpander;
    return {static_cast<LibNodeExpander::InputUse>(2), static_cast<LibNodeExpander::InputUse>(2),
            static_cast<LibNodeExpander::InputUse>(4), static_cast<LibNodeExpander::InputUse>(1),
            static_cast<LibNodeExpander::InputUse>(1)};
}

bool is_gemm_index_transpose(BLAS_Transpose trans) {
    return trans == BLAS_Transpose::NoTrans || trans == BLAS_Transpose::Trans;
}

}  // namespace

bool GEMMNode::expand(passes::LibNodeExpander::ExpandContext& context, structured_control_flow::Block& block) {
    data_flow::DataFlowGraph& graph = get_parent();
    if (trans_a_ == BLAS_Transpose::ConjTrans || trans_b_ == BLAS_Transpose::ConjTrans) {
        return context.unable();
    }
    const types::PrimitiveType element = scalar_primitive();
    if (element == types::PrimitiveType::Void) {
        return context.unable();
    }
    if ((layout_ != BLAS_Layout::RowMajor && layout_ != BLAS_Layout::ColMajor) || !is_gemm_index_transpose(trans_a_) ||
        !is_gemm_index_transpose(trans_b_)) {
        return context.unable();
    }

    std::array<const data_flow::Memlet*, 5> feeds{};
    for (const data_flow::Memlet& memlet : graph.in_edges(*this)) {
        const std::optional<std::size_t> index = gemm_input_index(memlet.dst_conn());
        if (!index) {
            throw InvalidKRELException("GEMMNode has unexpected input: " + memlet.dst_conn());
        }
        feeds[*index] = &memlet;
    }
    // The nest indexes the pointers and copies the scalars' sources as they are: an input that already
    // selects part of its container would be indexed twice.
    for (const data_flow::Memlet* feed : feeds) {
        if (feed == nullptr || !feed->subset().empty()) {
            return context.unable();
        }
    }
    const data_flow::Memlet& a_feed = *feeds[input_A];
    const data_flow::Memlet& b_feed = *feeds[input_B];
    const data_flow::Memlet& c_feed = *feeds[input_C];
    const bool alpha_is_one = feeds[input_alpha]->is_src_constant(1.0);
    const bool beta_is_zero = feeds[input_beta]->is_src_constant(0.0);
    // The memlets stay until the pass removes the node, after this returns.
    const types::IType& alpha_type = feeds[input_alpha]->base_type();

    std::unique_ptr<passes::LibNodeExpander::AccessNodeExpand> handle =
        context.replacement_requires_access_nodes(gemm_input_uses());
    if (handle == nullptr) {
        return context.unable();
    }
    builder::StructuredKRELBuilder& builder = handle->builder();
    const DebugInfo& info = block.debug_info();
    const types::Scalar value_type(element);
    structured_control_flow::Sequence& nest = handle->replace_with_sequence();

    const std::string sum = builder.find_new_name("_sum");
    builder.add_container(sum, value_type);
    const auto loop_index = [&builder](const char* base) {
        const std::string name = builder.find_new_name(base);
        builder.add_container(name, types::Scalar(types::PrimitiveType::UInt64));
        return symbolic::symbol(name);
    };
    const auto next = [](const symbolic::Symbol& index) { return symbolic::add(index, symbolic::one()); };
    const symbolic::Symbol i = loop_index("_i");
    auto& rows = builder.add_map(nest, i, symbolic::Lt(i, m_), symbolic::zero(), next(i),
                                 structured_control_flow::ScheduleType_Sequential::create(), info);
    const symbolic::Symbol j = loop_index("_j");
    auto& cols = builder.add_map(rows.root(), j, symbolic::Lt(j, n_), symbolic::zero(), next(j),
                                 structured_control_flow::ScheduleType_Sequential::create(), info);
    const symbolic::Symbol k = loop_index("_k");
    auto& inner = builder.add_for(cols.root(), k, symbolic::Lt(k, k_), symbolic::zero(), next(k), info);

    const symbolic::Expression a_index = stored_element_index(layout_, trans_a_, i, k, lda_);
    const symbolic::Expression b_index = stored_element_index(layout_, trans_b_, k, j, ldb_);
    const symbolic::Expression c_index = stored_element_index(layout_, BLAS_Transpose::NoTrans, i, j, ldc_);

    // _sum = 0
    structured_control_flow::Block& init = builder.add_block_before(cols.root(), inner, info);
    {
        auto& target = builder.add_access(init, sum, info);
        auto& zero = builder.add_constant(init, "0.0", alpha_type, info);
        auto& assign = builder.add_tasklet(init, TaskletCode::assign, "_out", {"_in"}, info);
        builder.add_computational_memlet(init, zero, assign, "_in", {}, info);
        builder.add_computational_memlet(init, assign, "_out", target, {}, info);
    }

    // _sum = A · B + _sum
    structured_control_flow::Block& body = builder.add_block(inner.root(), info);
    {
        auto& a = handle->add_indirect_read_access(body, input_A);
        auto& b = handle->add_indirect_read_access(body, input_B);
        auto& fma = builder.add_tasklet(body, TaskletCode::fp_fma, "_out", {"_in1", "_in2", "_in3"}, info);
        auto& sum_in = builder.add_access(body, sum, info);
        auto& sum_out = builder.add_access(body, sum, info);
        auto& fma_node = static_cast<data_flow::CodeNode&>(fma);
        builder.add_computational_memlet(body, sum_in, fma, "_in3", {}, info);
        builder.add_computational_memlet(body, a, fma_node, "_in1", {a_index}, a_feed.base_type(), a_feed.debug_info());
        builder.add_computational_memlet(body, b, fma_node, "_in2", {b_index}, b_feed.base_type(), b_feed.debug_info());
        builder.add_computational_memlet(body, fma, "_out", sum_out, {}, c_feed.debug_info());
    }

    // C = alpha · _sum + beta · C
    structured_control_flow::Block& store = builder.add_block_after(cols.root(), inner, info);
    data_flow::AccessNode* result = &builder.add_access(store, sum, info);
    if (!alpha_is_one) {
        auto& scale = builder.add_tasklet(store, TaskletCode::fp_mul, "_out", {"_in1", "_in2"}, info);
        builder.add_computational_memlet(store, *result, scale, "_in1", {}, info);
        auto& alpha = handle->add_scalar_input_access(store, input_alpha);
        builder.add_computational_memlet(store, alpha, scale, "_in2", {}, info);
        const std::string scaled = builder.find_new_name("scaled_sum_temp");
        builder.add_container(scaled, value_type);
        result = &builder.add_access(store, scaled, info);
        builder.add_computational_memlet(store, static_cast<data_flow::CodeNode&>(scale), "_out", *result, {},
                                         value_type, info);
    }
    auto& c_write = handle->add_indirect_write_access(store, input_C);
    if (beta_is_zero) {
        auto& assign = builder.add_tasklet(store, TaskletCode::assign, "_out", {"_in"}, info);
        builder.add_computational_memlet(store, *result, assign, "_in", {}, info);
        builder.add_computational_memlet(store, static_cast<data_flow::CodeNode&>(assign), "_out", c_write, {c_index},
                                         c_feed.base_type(), c_feed.debug_info());
    } else {
        auto& c_read = handle->add_indirect_read_access(store, input_C);
        auto& scale = builder.add_tasklet(store, TaskletCode::fp_mul, "_out", {"_in1", "_in2"}, info);
        auto& scale_node = static_cast<data_flow::CodeNode&>(scale);
        builder.add_computational_memlet(store, c_read, scale_node, "_in1", {c_index}, c_feed.base_type(),
                                         c_feed.debug_info());
        auto& beta = handle->add_scalar_input_access(store, input_beta);
        builder.add_computational_memlet(store, beta, scale, "_in2", {}, info);
        const std::string scaled = builder.find_new_name("scaled_input_temp");
        builder.add_container(scaled, value_type);
        auto& scaled_c = builder.add_access(store, scaled, info);
        builder.add_computational_memlet(store, scale_node, "_out", scaled_c, {}, value_type, info);
        auto& sum_up = builder.add_tasklet(store, TaskletCode::fp_add, "_out", {"_in1", "_in2"}, info);
        auto& sum_up_node = static_cast<data_flow::CodeNode&>(sum_up);
        builder.add_computational_memlet(store, *result, sum_up_node, "_in1", {}, value_type, info);
        builder.add_computational_memlet(store, scaled_c, sum_up_node, "_in2", {}, value_type, info);
        builder.add_computational_memlet(store, sum_up_node, "_out", c_write, {c_index}, c_feed.base_type(),
                                         c_feed.debug_info());
    }
    return handle->successfully_expanded();
}

}  // namespace krel::math::blas
