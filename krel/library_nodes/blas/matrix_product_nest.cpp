#include "krel/library_nodes/blas/matrix_product_nest.h"

#include <stdexcept>
#include <string>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/traced_exception.h"
#include "krel/library_nodes/blas/matrix_indexing.h"

namespace krel::math::blas {

namespace {

using data_flow::TaskletCode;

// A fresh UInt64 container named from the prefix, as a symbol.
symbolic::Symbol matrix_product_counter(builder::StructuredKRELBuilder& builder, const char* prefix) {
    const std::string name = builder.find_new_name(prefix);
    builder.add_container(name, types::Scalar(types::PrimitiveType::UInt64), false, false);
    return symbolic::symbol(name);
}

// The checked formula: add_matrix_product_nest is only called for indexable products.
symbolic::Expression matrix_product_index(std::optional<symbolic::Expression> index, const symbolic::Expression& offset) {
    if (!index) {
        throw Traced<std::logic_error>("matrix product lowered with a layout or transposition it cannot index");
    }
    return symbolic::add(offset, *index);
}

}  // namespace

bool matrix_product_indexable(BLAS_Layout layout, BLAS_Transpose trans_a, BLAS_Transpose trans_b) {
    const symbolic::Expression zero = symbolic::zero();
    return operand_element_index(layout, trans_a, zero, zero, zero).has_value() &&
           operand_element_index(layout, trans_b, zero, zero, zero).has_value();
}

void add_matrix_product_nest(passes::LibNodeExpander::AccessNodeExpand& handle,
                             structured_control_flow::Sequence& parent, const MatrixProduct& product) {
    auto& builder = handle.builder();
    const DebugInfo& info = product.debug_info;
    const types::Scalar& element = product.element;

    const std::string sum = builder.find_new_name("_sum");
    builder.add_container(sum, element, false, false);

    const auto schedule = structured_control_flow::ScheduleType_Sequential::create();
    const symbolic::Symbol i = matrix_product_counter(builder, "_i");
    auto& rows = builder.add_map(parent, i, symbolic::Lt(i, product.m), symbolic::zero(),
                                 symbolic::add(i, symbolic::one()), schedule, info);
    const symbolic::Symbol j = matrix_product_counter(builder, "_j");
    auto& columns = builder.add_map(rows.root(), j, symbolic::Lt(j, product.n), symbolic::zero(),
                                    symbolic::add(j, symbolic::one()), schedule, info);
    const symbolic::Symbol k = matrix_product_counter(builder, "_k");
    auto& inner = builder.add_for(columns.root(), k, symbolic::Lt(k, product.k), symbolic::zero(),
                                  symbolic::add(k, symbolic::one()), info);

    // sum = 0
    {
        auto& init = builder.add_block_before(columns.root(), inner, info);
        auto& target = builder.add_access(init, sum, info);
        auto& zero = builder.add_constant(init, "0.0", element, info);
        auto& assign = builder.add_tasklet(init, TaskletCode::assign, "_out", {"_in"}, info);
        builder.add_computational_memlet(init, zero, assign, "_in", {}, info);
        builder.add_computational_memlet(init, assign, "_out", target, {}, info);
    }

    // sum = op(A)[i, k] * op(B)[k, j] + sum
    {
        auto& body = builder.add_block(inner.root(), info);
        auto& a = handle.add_indirect_read_access(body, MatrixProductInput_A);
        auto& b = handle.add_indirect_read_access(body, MatrixProductInput_B);
        auto& fma = builder.add_tasklet(body, TaskletCode::fp_fma, "_out", {"_in1", "_in2", "_in3"}, info);
        auto& sum_in = builder.add_access(body, sum, info);
        auto& sum_out = builder.add_access(body, sum, info);
        const symbolic::Expression a_index = matrix_product_index(
            operand_element_index(product.layout, product.trans_a, i, k, product.lda), product.offset_a);
        const symbolic::Expression b_index = matrix_product_index(
            operand_element_index(product.layout, product.trans_b, k, j, product.ldb), product.offset_b);
        builder.add_computational_memlet(body, sum_in, fma, "_in3", {}, info);
        builder.add_computational_memlet(body, a, fma, "_in1", {a_index}, product.a->base_type(),
                                         product.a->debug_info());
        builder.add_computational_memlet(body, b, fma, "_in2", {b_index}, product.b->base_type(),
                                         product.b->debug_info());
        builder.add_computational_memlet(body, fma, "_out", sum_out, {}, product.c->debug_info());
    }

    // C[i, j] = alpha * sum + beta * C[i, j]
    {
        const bool alpha_is_one = product.alpha->is_src_constant(1.0);
        const bool beta_is_zero = product.beta->is_src_constant(0.0);
        auto& store = builder.add_block_after(columns.root(), inner, info);
        const symbolic::Expression c_index = matrix_product_index(
            stored_element_index(product.layout, i, j, product.ldc), product.offset_c);
        data_flow::AccessNode* result = &builder.add_access(store, sum, info);
        if (!alpha_is_one) {
            auto& scale = builder.add_tasklet(store, TaskletCode::fp_mul, "_out", {"_in1", "_in2"}, info);
            builder.add_computational_memlet(store, *result, scale, "_in1", {}, info);
            auto& alpha = handle.add_scalar_input_access(store, MatrixProductInput_Alpha);
            builder.add_computational_memlet(store, alpha, scale, "_in2", {}, info);
            const std::string scaled = builder.find_new_name("scaled_sum_temp");
            builder.add_container(scaled, element, false, false);
            result = &builder.add_access(store, scaled, info);
            builder.add_computational_memlet(store, scale, "_out", *result, {}, element, info);
        }
        auto& c_out = handle.add_indirect_write_access(store, MatrixProductInput_C);
        if (beta_is_zero) {
            auto& assign = builder.add_tasklet(store, TaskletCode::assign, "_out", {"_in"}, info);
            builder.add_computational_memlet(store, *result, assign, "_in", {}, info);
            builder.add_computational_memlet(store, assign, "_out", c_out, {c_index}, product.c->base_type(),
                                             product.c->debug_info());
            return;
        }
        auto& c_in = handle.add_indirect_read_access(store, MatrixProductInput_C);
        auto& scale = builder.add_tasklet(store, TaskletCode::fp_mul, "_out", {"_in1", "_in2"}, info);
        builder.add_computational_memlet(store, c_in, scale, "_in1", {c_index}, product.c->base_type(),
                                         product.c->debug_info());
        auto& beta = handle.add_scalar_input_access(store, MatrixProductInput_Beta);
        builder.add_computational_memlet(store, beta, scale, "_in2", {}, info);
        const std::string scaled = builder.find_new_name("scaled_input_temp");
        builder.add_container(scaled, element, false, false);
        auto& scaled_input = builder.add_access(store, scaled, info);
        builder.add_computational_memlet(store, scale, "_out", scaled_input, {}, element, info);
        auto& add = builder.add_tasklet(store, TaskletCode::fp_add, "_out", {"_in1", "_in2"}, info);
        builder.add_computational_memlet(store, *result, add, "_in1", {}, element, info);
        builder.add_computational_memlet(store, scaled_input, add, "_in2", {}, element, info);
        builder.add_computational_memlet(store, add, "_out", c_out, {c_index}, product.c->base_type(),
                                         product.c->debug_info());
    }
}

}  // namespace krel::math::blas
