// The lowering of a pooling node (pooling_node.h), for n spatial axes:
//
//   _pool_count = K_0 · ... · K_(n-1)                                      (avg only, once)
//   map n < N:  map c < C:  map od0.. < O_i:
//       _pool_accum = identity of the mode
//       reduce k0.. < K_i (max or add into _pool_accum):
//           idx_i = od_i·s_i - pb_i + k_i·d_i
//           if every 0 <= idx_i < D_i (only when a pad is not 0):
//               _pool_accum = combine(_pool_accum, X[n, c, idx..])
//       Y[n, c, od..] = _pool_accum        (avg: _pool_accum / (T) _pool_count)
//
// The indices are Int64, so a window that starts in the leading padding gives a negative idx and the guard
// is a real comparison. The average divides by the full window: padded positions count. The accumulator,
// the divisor and the indices are written before they are read in every iteration of the nest, so a
// parallel schedule on its outermost map privatises them; the count is set once before the nest and only
// read inside it. Every loop is "SEQUENTIAL".
#include <string>
#include <utility>
#include <vector>

#include "krel/ir/data_flow/constant_node.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/tensor.h"
#include "krel/library_nodes/cmath/cmath_node.h"
#include "krel/library_nodes/tensor/pooling_node.h"
#include "krel/library_nodes/tensor/tensor_overlap.h"

namespace krel::math::tensor {

namespace {

namespace scf = structured_control_flow;

// The accumulator's first value: the identity of the combining operation in the element type. The
// signed limits are the fixed-width header's names; INT128_MIN is the closed name that generated code
// composes of two 64-bit halves.
std::string pooling_identity(PoolingMode mode, types::PrimitiveType type) {
    using types::PrimitiveType;
    if (mode != PoolingMode::max) {
        return is_integer_type(type) ? "0" : "0.0";
    }
    switch (type) {
    case PrimitiveType::Int8:
        return "INT8_MIN";
    case PrimitiveType::Int16:
        return "INT16_MIN";
    case PrimitiveType::Int32:
        return "INT32_MIN";
    case PrimitiveType::Int64:
        return "INT64_MIN";
    case PrimitiveType::Int128:
        return "INT128_MIN";
    default:
        return is_integer_type(type) ? "0" : "-INFINITY";
    }
}

// Everything the construction steps share once the replacement is granted.
struct PoolingLowering {
    const PoolingNode& node;
    passes::LibNodeExpander::AccessNodeExpand& handle;
    builder::StructuredKRELBuilder& builder;
    const DebugInfo& info;
    types::Scalar element;
    const data_flow::Memlet& x_memlet;
    const data_flow::Memlet& y_memlet;
    std::string accumulator;
    std::string count;

    bool is_integer() const { return is_integer_type(element.primitive_type()); }

    symbolic::Symbol add_index(const std::string& prefix) const {
        const std::string name = builder.find_new_name(prefix);
        builder.add_container(name, types::Scalar(types::PrimitiveType::Int64), false, false);
        return symbolic::symbol(name);
    }
    scf::Sequence& add_map(scf::Sequence& parent, const symbolic::Symbol& index,
                           const symbolic::Expression& bound) const {
        return builder
            .add_map(parent, index, symbolic::Lt(index, bound), symbolic::zero(),
                     symbolic::add(index, symbolic::one()), scf::ScheduleType_Sequential::create(), info)
            .root();
    }
    scf::Sequence& add_window_loop(scf::Sequence& parent, const symbolic::Symbol& index,
                                   const symbolic::Expression& bound) const {
        const scf::ReductionOperation operation =
            node.mode() == PoolingMode::max ? scf::ReductionOperation_Max : scf::ReductionOperation_Add;
        return builder
            .add_reduce(parent, index, symbolic::Lt(index, bound), symbolic::zero(),
                        symbolic::add(index, symbolic::one()), {{operation, accumulator}},
                        scf::ScheduleType_Sequential::create(), info)
            .root();
    }

    void add_init(scf::Sequence& body) const;
    void add_accumulate(scf::Sequence& body, const std::vector<symbolic::Expression>& input_subset) const;
    void add_finish(scf::Sequence& body, const std::vector<symbolic::Expression>& output_subset) const;
};

void PoolingLowering::add_init(scf::Sequence& body) const {
    scf::Block& block = builder.add_block(body, info);
    data_flow::AccessNode& written = builder.add_access(block, accumulator, info);
    data_flow::ConstantNode& identity =
        builder.add_constant(block, pooling_identity(node.mode(), element.primitive_type()), element, info);
    auto& assign = static_cast<data_flow::CodeNode&>(
        builder.add_tasklet(block, data_flow::TaskletCode::assign, "_out", {"_in"}, info));
    builder.add_computational_memlet(block, identity, assign, "_in", {}, element, info);
    builder.add_computational_memlet(block, assign, "_out", written, {}, element, info);
}

void PoolingLowering::add_accumulate(scf::Sequence& body,
                                     const std::vector<symbolic::Expression>& input_subset) const {
    scf::Block& block = builder.add_block(body, info);
    data_flow::AccessNode& x = handle.add_indirect_read_access(block, PoolingNode::input_X);
    data_flow::AccessNode& read = builder.add_access(block, accumulator, info);
    data_flow::AccessNode& written = builder.add_access(block, accumulator, info);
    data_flow::CodeNode* combine = nullptr;
    if (node.mode() != PoolingMode::max) {
        combine = &builder.add_tasklet(
            block, is_integer() ? data_flow::TaskletCode::int_add : data_flow::TaskletCode::fp_add, "_out",
            {"_in1", "_in2"}, info);
    } else if (is_integer()) {
        combine = &builder.add_tasklet(block,
                                       TensorNode::get_integer_minmax_tasklet(element.primitive_type(), true),
                                       "_out", {"_in1", "_in2"}, info);
    } else {
        combine = &builder.add_library_node<cmath::CMathNode>(block, info, cmath::CMathFunction::fmax,
                                                              element.primitive_type());
    }
    builder.add_computational_memlet(block, x, *combine, "_in1", input_subset, x_memlet.base_type(), info);
    builder.add_computational_memlet(block, read, *combine, "_in2", {}, element, info);
    builder.add_computational_memlet(block, *combine, "_out", written, {}, element, info);
}

void PoolingLowering::add_finish(scf::Sequence& body,
                                 const std::vector<symbolic::Expression>& output_subset) const {
    scf::Block& block = builder.add_block(body, info);
    data_flow::AccessNode& read = builder.add_access(block, accumulator, info);
    data_flow::AccessNode& y = handle.add_indirect_write_access(block, PoolingNode::input_Y);
    if (node.mode() != PoolingMode::avg) {
        auto& assign = static_cast<data_flow::CodeNode&>(
            builder.add_tasklet(block, data_flow::TaskletCode::assign, "_out", {"_in"}, info));
        builder.add_computational_memlet(block, read, assign, "_in", {}, element, info);
        builder.add_computational_memlet(block, assign, "_out", y, output_subset, y_memlet.base_type(),
                                         y_memlet.debug_info());
        return;
    }
    // The count converted into the element type, then the division: unsigned and Boolean sums divide
    // unsigned, so a sum with its top bit set is not read as negative.
    const std::string divisor = builder.find_new_name("_pool_divisor");
    builder.add_container(divisor, element, false, false);
    data_flow::AccessNode& counted = builder.add_access(block, count, info);
    data_flow::AccessNode& converted = builder.add_access(block, divisor, info);
    auto& convert = static_cast<data_flow::CodeNode&>(
        builder.add_tasklet(block, data_flow::TaskletCode::assign, "_out", {"_in"}, info));
    builder.add_computational_memlet(block, counted, convert, "_in", {},
                                     types::Scalar(types::PrimitiveType::Int64), info);
    builder.add_computational_memlet(block, convert, "_out", converted, {}, element, info);
    const data_flow::TaskletCode division = !is_integer() ? data_flow::TaskletCode::fp_div
                                            : is_signed_integer_type(element.primitive_type())
                                                ? data_flow::TaskletCode::int_sdiv
                                                : data_flow::TaskletCode::int_udiv;
    auto& divide = static_cast<data_flow::CodeNode&>(
        builder.add_tasklet(block, division, "_out", {"_in1", "_in2"}, info));
    builder.add_computational_memlet(block, read, divide, "_in1", {}, element, info);
    builder.add_computational_memlet(block, converted, divide, "_in2", {}, element, info);
    builder.add_computational_memlet(block, divide, "_out", y, output_subset, y_memlet.base_type(),
                                     y_memlet.debug_info());
}

// A memlet that already selects part of its container, or a literal on a tensor input, cannot take the
// element subsets of the lowering; nor can an operand that is no tensor.
bool pooling_operand_addressable(const data_flow::Memlet& memlet) {
    const auto* source = dynamic_cast<const data_flow::AccessNode*>(&memlet.src());
    return memlet.subset().empty() && source != nullptr && !source->is_constant() &&
           dynamic_cast<const types::Tensor*>(&memlet.base_type()) != nullptr;
}

// A constant stride below 1 would divide the output extents by it.
bool pooling_strides_positive(const std::vector<symbolic::Expression>& strides) {
    for (const symbolic::Expression& stride : strides) {
        if (symcore::is_a<symcore::Integer>(*stride) &&
            !symcore::down_cast<const symcore::Integer&>(*stride).is_positive()) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool PoolingNode::expand(passes::LibNodeExpander::ExpandContext& context,
                         structured_control_flow::Block& block) {
    const types::Scalar element(primitive_type(get_parent()));
    const data_flow::Memlet* x_memlet = get_parent().in_edge_for_connector(*this, input(input_X));
    const data_flow::Memlet* y_memlet = get_parent().in_edge_for_connector(*this, input(input_Y));
    const std::size_t axes = kernel_shape().size();
    // The lowering reads the extent of every spatial axis, and Y is indexed with one index per output
    // extent: a shape of another length is refused rather than read past.
    if (x_memlet == nullptr || y_memlet == nullptr || axes == 0 || shape().size() != axes + 2) {
        return context.unable();
    }
    const Geometry g = geometry();
    if (!pooling_strides_positive(g.strides) || !pooling_operand_addressable(*x_memlet) ||
        !pooling_operand_addressable(*y_memlet)) {
        return context.unable();
    }
    // Every tensor is addressed with the node's extents: tensors of other shapes are refused as validation
    // refuses them, before anything changes.
    const std::vector<symbolic::Expression> out = output_extents(g);
    std::vector<symbolic::Expression> output_shape{shape()[0], shape()[1]};
    output_shape.insert(output_shape.end(), out.begin(), out.end());
    validate_shape_matches(output_shape, dynamic_cast<const types::Tensor&>(y_memlet->base_type()).layout(),
                           input(input_Y));
    validate_shape_matches(shape(), dynamic_cast<const types::Tensor&>(x_memlet->base_type()).layout(),
                           input(input_X));
    const std::vector<passes::LibNodeExpander::InputUse> uses{input_use_write, input_use_read};
    if (const std::optional<bool> staged =
            expand_through_copies(*this, context, uses, SameViewReads::any_order)) {
        return *staged;
    }
    std::unique_ptr<passes::LibNodeExpander::AccessNodeExpand> handle =
        context.replacement_requires_access_nodes(uses);
    if (handle == nullptr) {
        return context.unable();
    }

    builder::StructuredKRELBuilder& builder = handle->builder();
    scf::Sequence& sequence = handle->replace_with_sequence();
    PoolingLowering lowering{*this,     *handle, builder, block.debug_info(), element, *x_memlet,
                             *y_memlet, {},      {}};
    if (mode_ == PoolingMode::avg) {
        lowering.count = builder.find_new_name("_pool_count");
        builder.add_container(lowering.count, types::Scalar(types::PrimitiveType::Int64), false, false);
        builder.add_assignments(sequence, {{symbolic::symbol(lowering.count), kernel_volume()}},
                                block.debug_info());
    }
    const symbolic::Symbol n = lowering.add_index("n");
    scf::Sequence* body = &lowering.add_map(sequence, n, shape()[0]);
    const symbolic::Symbol c = lowering.add_index("c");
    body = &lowering.add_map(*body, c, shape()[1]);
    std::vector<symbolic::Expression> output_subset{n, c};
    for (std::size_t i = 0; i < axes; ++i) {
        const symbolic::Symbol od = lowering.add_index("od" + std::to_string(i));
        body = &lowering.add_map(*body, od, out[i]);
        output_subset.push_back(od);
    }
    lowering.accumulator = builder.find_new_name("_pool_accum");
    builder.add_container(lowering.accumulator, element, false, false);
    lowering.add_init(*body);

    scf::Sequence* window = body;
    std::vector<symbolic::Expression> input_subset{n, c};
    symbolic::Condition inside = symbolic::__true__();
    for (std::size_t i = 0; i < axes; ++i) {
        const symbolic::Symbol k = lowering.add_index("k" + std::to_string(i));
        window = &lowering.add_window_loop(*window, k, kernel_shape()[i]);
        const symbolic::Expression s = i < strides().size() ? strides()[i] : symbolic::one();
        const symbolic::Expression d = i < dilations().size() ? dilations()[i] : symbolic::one();
        const symbolic::Expression pb = i < pads().size() ? pads()[i] : symbolic::zero();
        // Only the leading pads shift the window; the trailing ones only lengthen the output.
        const symbolic::Expression idx =
            symbolic::add(symbolic::sub(symbolic::mul(output_subset[i + 2], s), pb), symbolic::mul(k, d));
        inside = symbolic::And(
            inside, symbolic::And(symbolic::Lt(idx, shape()[i + 2]), symbolic::Ge(idx, symbolic::zero())));
        input_subset.push_back(idx);
    }
    bool padded = false;
    for (const symbolic::Expression& pad : pads()) {
        padded = padded || !symbolic::eq(pad, symbolic::zero());
    }
    if (padded) {
        scf::IfElse& guard = builder.add_if_else(*window, block.debug_info());
        window = &builder.add_case(guard, inside, block.debug_info());
    }
    lowering.add_accumulate(*window, input_subset);
    lowering.add_finish(*body, output_subset);
    return handle->successfully_expanded();
}

}  // namespace krel::math::tensor
