/*
 * Lowers layer normalisation of X over its trailing dimensions into a sequence of sums,
 * element-wise nodes and maps. The node keeps a layout, the number of normalised dimensions and
 * two flags that decide which connectors exist. expand runs its checks first and then fills a
 * LayerNormLowering, whose steps append to one shared sequence and pass values on through named
 * containers. Their order matters: allocate, count, sum, mean, squared deviations, their sum,
 * reciprocal root, normalise, free. The statistics hold one value per position of the leading
 * dimensions and shrink to scalars when there are none.
 */
#include "krel/library_nodes/tensor/layer_norm_node.h"

#include <cstdint>
#include <sstream>
#include <utility>
#include <vector>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/data_flow/pointer_access_meta.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/tensor.h"
#include "krel/library_nodes/cmath/cmath_node.h"
#include "krel/library_nodes/library_node_json.h"
#include "krel/library_nodes/stdlib/stdlib_builders.h"
#include "krel/library_nodes/tensor/binary_ops.h"
#include "krel/library_nodes/tensor/connected_tensor.h"
#include "krel/library_nodes/tensor/norm_helpers.h"
#include "krel/library_nodes/tensor/sum_max_min.h"
#include "krel/library_nodes/tensor/tensor_overlap.h"
#include "krel/serializer/json_reading.h"
#include "krel/symbolic/size_of_type_function.h"

namespace krel::math::tensor {

namespace {

namespace scf = structured_control_flow;
using Extents = std::vector<symbolic::Expression>;
using data_flow::TaskletCode;

// The order fixes the positions used elsewhere: tensors that are read come before epsilon and the
// target comes last. With affine alone the list is X, Gamma, epsilon, Y_out. The flags are
// independent, so Beta can appear without Gamma.
std::vector<std::string> layer_norm_inputs(bool affine, bool has_bias) {
    std::vector<std::string> inputs{"X"};
    if (affine) {
        inputs.emplace_back("Gamma");
    }
    if (has_bias) {
        inputs.emplace_back("Beta");
    }
    inputs.emplace_back("epsilon");
    inputs.emplace_back("Y_out");
    return inputs;
}

// 1 · the extents, in axis order.
symbolic::Expression product_of(const Extents& extents) {
    symbolic::Expression product = symbolic::one();
    for (const symbolic::Expression& extent : extents) {
        product = symbolic::mul(product, extent);
    }
    return product;
}

// Outermost map first. No maps give an empty subset, which is how a scalar container is accessed.
std::vector<symbolic::Expression> indices_of(const std::vector<MapDimension>& maps) {
    std::vector<symbolic::Expression> indices;
    for (const MapDimension& map : maps) {
        indices.push_back(map.indvar);
    }
    return indices;
}

// Everything the steps of the lowering share once the replacement is granted.
struct LayerNormLowering {
    // The members are filled by position in expand's brace list, so a new or moved member needs
    // the same change there. The references are borrowed and last only for that call.
    const LayerNormNode& node;
    passes::LibNodeExpander::AccessNodeExpand& handle;
    builder::StructuredKRELBuilder& builder;
    scf::Sequence& sequence;
    types::Scalar element;
    // full is outer followed by inner. For shape [2, 3, 4] with one normalised dimension, outer is
    // [2, 3] and inner is [4].
    Extents full, outer, inner;
    // Positions of the inner dimensions within full, {2} in the same example.
    std::vector<std::int64_t> axes;
    // Container names chosen while lowering. x2 serves twice: it holds the deviations first and
    // then their squares.
    std::string x2, sumx, sumx2, mean, rstd, count;
    // Only the names that got a Malloc, so that add_frees releases exactly these and leaves the
    // scalars alone.
    std::vector<std::string> allocated;

    const DebugInfo& info() const { return node.debug_info(); }
    types::Tensor full_type() const { return types::Tensor(element, full); }
    types::Tensor outer_type() const { return types::Tensor(element, outer); }

    // A buffer over the extents, Malloc'd in a block of its own, or a scalar for no extents.
    std::string add_buffer(const std::string& prefix, const Extents& extents) {
        const std::string name = builder.find_new_name(prefix);
        // Without outer dimensions a statistic is one number. Later accesses need no special path
        // for it, as their subset is empty in that case too.
        if (extents.empty()) {
            builder.add_container(name, element, false, false);
            return name;
        }
        const types::Pointer pointer(element);
        builder.add_container(name, pointer, false, false);
        // The size is in bytes: with 4-byte elements, extents [2, 3] ask for 4 * 6 = 24.
        stdlib::add_malloc_block(builder, sequence, name,
                                 symbolic::mul(symbolic::size_of_type(element), product_of(extents)), pointer,
                                 info());
        allocated.push_back(name);
        return name;
    }

    data_flow::AccessNode& access(scf::Block& block, const std::string& name) const {
        return builder.add_access(block, name, info());
    }
    // Serves results as well as operands, because the sum and element-wise nodes write through an
    // input connector such as "Y" or "C".
    void connect(scf::Block& block, data_flow::AccessNode& source, data_flow::CodeNode& target,
                 const std::string& connector, const std::vector<symbolic::Expression>& subset,
                 const types::IType& type) const {
        builder.add_computational_memlet(block, source, target, connector, subset, type, info());
    }
    // For code nodes whose result leaves by "_out": the tasklets made here and the square root
    // call.
    void store(scf::Block& block, data_flow::CodeNode& source, data_flow::AccessNode& target,
               const std::vector<symbolic::Expression>& subset, const types::IType& type) const {
        builder.add_computational_memlet(block, source, "_out", target, subset, type, info());
    }
    data_flow::Tasklet& tasklet(scf::Block& block, TaskletCode code,
                                const std::vector<std::string>& inputs) const {
        return builder.add_tasklet(block, code, "_out", inputs, info());
    }
    // The code node's result in a new temporary of the prefix.
    data_flow::AccessNode& into_temporary(scf::Block& block, data_flow::CodeNode& source, const char* prefix,
                                          int index) const {
        data_flow::AccessNode& result = access(block, create_temp_var(builder, prefix, index, element));
        store(block, source, result, {}, element);
        return result;
    }

    // The block of a statistics nest: in the innermost map over the outer axes, or in the sequence itself.
    scf::Block& statistics_block(std::vector<symbolic::Expression>& at_outer) const {
        // Fills at_outer with one index per outer dimension. Outer [2, 3] gives two nested maps
        // and two indices; an empty outer gives no map and an empty subset, so the test before
        // maps.back() is required.
        const std::vector<MapDimension> maps = create_maps(builder, outer, sequence);
        at_outer = indices_of(maps);
        return builder.add_block(maps.empty() ? sequence : *maps.back().body, info());
    }

    // target = the sum of source (X when empty) over the inner axes.
    void add_sum(const std::string& source, const std::string& target) const {
        scf::Block& block = builder.add_block(sequence, info());
        auto& sum = builder.add_library_node<SumNode>(block, info(), full, axes, false);
        // An empty name means the node's own X, which must be reached through the handle and not
        // by a container name.
        data_flow::AccessNode& from = source.empty()
                                          ? handle.add_scalar_input_access(block, LayerNormNode::x_input())
                                          : access(block, source);
        connect(block, from, sum, "X", {}, full_type());
        // The target has the outer extents only, since the summed axes are dropped and not kept
        // with extent 1.
        connect(block, access(block, target), sum, "Y", {}, outer_type());
    }

    // The temporary "_ln_rstd_tmp_<index>" = sum[o] / "_ln_count".
    data_flow::AccessNode& averaged(scf::Block& block, const std::string& sum,
                                    const std::vector<symbolic::Expression>& at_outer, int index) const {
        // Shared by the mean and the variance. The divisor is the full number of inner elements,
        // not one less: squared deviations 9, 1, 1 and 9 give 20 / 4 = 5.
        auto& divide = tasklet(block, TaskletCode::fp_div, {"_in1", "_in2"});
        connect(block, access(block, sum), divide, "_in1", at_outer, outer_type());
        connect(block, access(block, count), divide, "_in2", {}, element);
        return into_temporary(block, divide, "_ln_rstd_tmp", index);
    }

    // "_ln_mean"[o] = "_ln_sumx"[o] / "_ln_count".
    void add_mean() const {
        std::vector<symbolic::Expression> at_outer;
        scf::Block& block = statistics_block(at_outer);
        // Temporary 0 belongs to the mean; add_rstd goes on with 1 to 3.
        data_flow::AccessNode& t0 = averaged(block, sumx, at_outer, 0);
        auto& copy = tasklet(block, TaskletCode::assign, {"_in"});
        connect(block, t0, copy, "_in", {}, element);
        store(block, copy, access(block, mean), at_outer, outer_type());
    }

    // "_ln_x2" = (X - mean)², the mean read through a view that repeats it along the inner axes.
    void add_squared_deviations() const {
        const types::Tensor squares = full_type();
        scf::Block& block = builder.add_block(sequence, info());
        auto& deviation = builder.add_library_node<SubNode>(block, info(), full, types::PrimitiveType::Void,
                                                            data_flow::ImplementationType_NONE);
        data_flow::AccessNode& written = access(block, x2);
        connect(block, handle.add_scalar_input_access(block, LayerNormNode::x_input()), deviation, "A", {},
                full_type());
        // A scalar mean is presented as a tensor without dimensions, so that the subtraction node
        // still receives a tensor type.
        if (outer.empty()) {
            connect(block, access(block, mean), deviation, "B", {}, types::Tensor(element, Extents{}));
        } else {
            // Stride zero along the inner axes makes every inner position read the same mean
            // without copying it. Outer [2, 3] with inner [4] gives strides [3, 1, 0], so position
            // (1, 2, 3) reads element 3 + 2 + 0 = 5, the mean of row (1, 2).
            Extents strides = TensorLayout::linear_strides(outer);
            strides.resize(full.size(), symbolic::zero());
            connect(block, access(block, mean), deviation, "B", {},
                    types::Tensor(element, full, strides, symbolic::zero()));
        }
        connect(block, written, deviation, "C", {}, squares);

        // A block of its own, after the subtraction, because it reads what that one has just
        // written.
        scf::Block& square_block = builder.add_block(sequence, info());
        auto& square = builder.add_library_node<MulNode>(
            square_block, info(), full, types::PrimitiveType::Void, data_flow::ImplementationType_NONE);
        data_flow::AccessNode& squared = access(square_block, x2);
        // One access node serves both factors and the target: the buffer is squared in place,
        // element by element, and no second full-size buffer is needed.
        for (const char* connector : {"A", "B", "C"}) {
            connect(square_block, squared, square, connector, {}, squares);
        }
    }

    // "_ln_rstd"[o] = 1.0 / sqrt("_ln_sumx2"[o] / "_ln_count" + epsilon).
    void add_rstd() const {
        std::vector<symbolic::Expression> at_outer;
        scf::Block& block = statistics_block(at_outer);
        // The variance at this outer position, before epsilon is added.
        data_flow::AccessNode& t1 = averaged(block, sumx2, at_outer, 1);
        // Epsilon is added under the root. A row of equal values has variance 0, and a positive
        // epsilon then keeps the division below finite.
        auto& shifted = tasklet(block, TaskletCode::fp_add, {"_in1", "_in2"});
        connect(block, t1, shifted, "_in1", {}, element);
        connect(block, handle.add_scalar_input_access(block, node.epsilon_input()), shifted, "_in2", {},
                element);
        data_flow::AccessNode& t2 = into_temporary(block, shifted, "_ln_rstd_tmp", 2);
        auto& root = builder.add_library_node<cmath::CMathNode>(block, info(), cmath::CMathFunction::sqrt,
                                                                element.primitive_type());
        connect(block, t2, root, "_in1", {}, element);
        data_flow::AccessNode& t3 = into_temporary(block, root, "_ln_rstd_tmp", 3);
        data_flow::AccessNode& one = builder.add_constant(block, "1.0", element, info());
        // The reciprocal is stored so that the final step multiplies each element instead of
        // dividing it. Variance 5 with a negligible epsilon gives about 0.4472.
        auto& inverse = tasklet(block, TaskletCode::fp_div, {"_in1", "_in2"});
        connect(block, one, inverse, "_in1", {}, element);
        connect(block, t3, inverse, "_in2", {}, element);
        store(block, inverse, access(block, rstd), at_outer, outer_type());
    }

    // Y[lin] = (X[lin] - mean[o]) · rstd[o] [· Gamma[i]] [+ Beta[i]], lin = o · Ni + i.
    void add_normalisation() const {
        // The outer and the inner dimensions are each folded into one count, so two maps are
        // enough for any rank.
        const symbolic::Expression outer_count = product_of(outer), inner_count = product_of(inner);
        // Without outer dimensions there is only the inner map, and the front and back of the list
        // are then the same map; hence the separate choice of o below.
        const std::vector<MapDimension> maps = create_maps(
            builder, outer.empty() ? Extents{inner_count} : Extents{outer_count, inner_count}, sequence);
        const symbolic::Expression o = outer.empty() ? symbolic::zero() : maps.front().indvar;
        const symbolic::Expression i = maps.back().indvar;
        // Row-major position: with outer [2, 3] and inner [4], o = 5 and i = 3 give 5 * 4 + 3 =
        // 23, the last of 24 elements. This holds only for dense operands at offset 0, which
        // validate_flat_operands demands.
        const std::vector<symbolic::Expression> at{symbolic::add(symbolic::mul(o, inner_count), i)};
        const std::vector<symbolic::Expression> at_outer =
            outer.empty() ? std::vector<symbolic::Expression>{} : std::vector<symbolic::Expression>{o};
        const types::Tensor flat(element, {symbolic::mul(outer_count, inner_count)});
        // A flat view of the statistics, which were written with one index per outer dimension.
        // Row (1, 2) of outer [2, 3] is element 1 * 3 + 2 = 5 in both views.
        const types::Tensor per_outer(element, {outer_count});
        const types::Tensor per_inner(element, {inner_count});
        // The cast gives both branches the base type, so the reference binds to the existing
        // object and no temporary copy is made.
        const types::IType& statistic = outer.empty() ? static_cast<const types::IType&>(element) : per_outer;

        scf::Block& block = builder.add_block(*maps.back().body, info());
        data_flow::AccessNode& x = handle.add_indirect_read_access(block, LayerNormNode::x_input());
        data_flow::AccessNode& mean_node = access(block, mean);
        data_flow::AccessNode& rstd_node = access(block, rstd);
        // The connector exists only with the flag set. From here on a null pointer means that the
        // step is left out.
        data_flow::AccessNode* gamma =
            node.affine() ? &handle.add_indirect_read_access(block, node.gamma_input()) : nullptr;
        data_flow::AccessNode* beta =
            node.has_bias() ? &handle.add_indirect_read_access(block, node.beta_input()) : nullptr;
        data_flow::AccessNode& y = handle.add_indirect_write_access(block, node.y_input());

        auto& centred = tasklet(block, TaskletCode::fp_sub, {"_in1", "_in2"});
        connect(block, x, centred, "_in1", at, flat);
        connect(block, mean_node, centred, "_in2", at_outer, statistic);
        data_flow::AccessNode& z0 = into_temporary(block, centred, "_ln_norm_tmp", 0);

        auto& scaled = tasklet(block, TaskletCode::fp_mul, {"_in1", "_in2"});
        connect(block, z0, scaled, "_in1", {}, element);
        connect(block, rstd_node, scaled, "_in2", at_outer, statistic);
        // Whichever step comes last stores straight into Y: the scaling here, the multiplication
        // by Gamma when there is no Beta, and otherwise the addition.
        if (gamma == nullptr && beta == nullptr) {
            store(block, scaled, y, at, flat);
            return;
        }
        // Tracks the newest intermediate value, so the addition of Beta need not know whether
        // Gamma was applied.
        data_flow::AccessNode* last = &into_temporary(block, scaled, "_ln_norm_tmp", 1);
        if (gamma != nullptr) {
            auto& multiplied = tasklet(block, TaskletCode::fp_mul, {"_in1", "_in2"});
            connect(block, *last, multiplied, "_in1", {}, element);
            // Gamma and Beta are addressed by the inner position alone and repeat for every outer
            // position.
            connect(block, *gamma, multiplied, "_in2", {i}, per_inner);
            if (beta == nullptr) {
                store(block, multiplied, y, at, flat);
                return;
            }
            last = &into_temporary(block, multiplied, "_ln_norm_tmp", 2);
        }
        auto& added = tasklet(block, TaskletCode::fp_add, {"_in1", "_in2"});
        connect(block, *last, added, "_in1", {}, element);
        // beta cannot be null here: with neither operand, or with Gamma alone, the function has
        // already returned.
        connect(block, *beta, added, "_in2", {i}, per_inner);
        store(block, added, y, at, flat);
    }

    void add_frees() const {
        scf::Block& block = builder.add_block(sequence, info());
        // Has to be the last step, because the normalisation still reads the mean and the
        // reciprocal root. The list is never empty, as x2 has the full shape and is always a
        // buffer.
        for (const std::string& name : allocated) {
            stdlib::add_free_node(builder, block, name, types::Pointer(element), info());
        }
    }
};

}  // namespace

// The number of normalised dimensions is stored as given and not compared with the rank of the
// layout. The result has no output connector; it goes through "Y_out".
LayerNormNode::LayerNormNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                             data_flow::DataFlowGraph& parent, TensorLayout layout,
                             types::PrimitiveType quantization, unsigned long num_normalized_dims,
                             bool affine, bool has_bias, const StringEnum& implementation_type)
    : TensorNode(element_id, debug_info, vertex, parent, LibraryNodeType_LayerNorm, {},
                 layer_norm_inputs(affine, has_bias), implementation_type),
      layout_(std::move(layout)), quantization_(quantization), num_normalized_dims_(num_normalized_dims),
      affine_(affine), has_bias_(has_bias) {}

std::string LayerNormNode::flat_layout_fault(const TensorLayout& layout) {
    // Both conditions are needed: a dense tensor that starts at another offset would shift every
    // flat position. An empty string means no fault, and other text is worded to follow a
    // connector name.
    if (layout.has_linear_accesses_no_padding() && symbolic::eq(layout.offset(), symbolic::zero())) {
        return "";
    }
    std::ostringstream text;
    text << layout;
    return "must be a dense row-major tensor at offset 0, not " + text.str();
}

void LayerNormNode::validate_flat_operands() const {
    const Extents& shape = layout_.shape();
    // Requires num_normalized_dims_ to be at most the rank, or the iterator would start before the
    // shape.
    const Extents inner(shape.end() - static_cast<std::ptrdiff_t>(num_normalized_dims_), shape.end());
    // Only element counts are compared, not shapes, because the lowering addresses the operands by
    // flat position. For layout [2, 3, 4], a Y of shape [6, 4] passes with 24 elements; with one
    // normalised dimension Gamma needs 4.
    std::vector<std::pair<std::size_t, symbolic::Expression>> operands{{x_input(), layout_.total_elements()},
                                                                       {y_input(), layout_.total_elements()}};
    if (affine_) {
        operands.emplace_back(gamma_input(), product_of(inner));
    }
    if (has_bias_) {
        operands.emplace_back(beta_input(), product_of(inner));
    }
    for (const auto& [input, count] : operands) {
        const types::Tensor* tensor = input_tensor(input);
        if (tensor == nullptr) {
            continue;
        }
        std::string fault = flat_layout_fault(tensor->layout());
        // The count is looked at only for a flat layout, so a message names one fault, the layout
        // first.
        if (fault.empty() && !symbolic::eq(tensor->layout().total_elements(), count)) {
            fault = "must hold " + count->__str__() + " elements, not " +
                    tensor->layout().total_elements()->__str__();
        }
        if (!fault.empty()) {
            // The loop variable hides the member function of the same name, hence the explicit
            // this.
            throw InvalidKRELException("On libNode #" + std::to_string(element_id()) + ": LayerNormNode " +
                                       this->input(input) + " " + fault);
        }
    }
}

symbolic::SymbolSet LayerNormNode::symbols() const {
    symbolic::SymbolSet result;
    // The layout is the only symbolic state; the remaining fields are plain numbers and flags.
    layout_.collect_symbols(result);
    return result;
}

void LayerNormNode::replace(symbolic::Expression old_expression, symbolic::Expression new_expression) {
    layout_.replace_symbols(old_expression, new_expression);
}

void LayerNormNode::replace(const symbolic::ExpressionMap& replacements) {
    layout_.replace_symbols(replacements);
}

std::unique_ptr<data_flow::DataFlowNode> LayerNormNode::clone(std::size_t element_id, graph::Vertex vertex,
                                                              data_flow::DataFlowGraph& parent) const {
    return std::make_unique<LayerNormNode>(element_id, debug_info(), vertex, parent, layout_, quantization_,
                                           num_normalized_dims_, affine_, has_bias_, implementation_type());
}

std::string LayerNormNode::toStr() const {
    return "LayerNorm(" + layout_.toStr() + ")";
}

symbolic::Expression LayerNormNode::flop() const {
    // A flat estimate of eight operations per element, whatever the two flags say: layout [2, 3,
    // 4] counts 8 * 24 = 192.
    return symbolic::mul(symbolic::integer(8), layout_.total_elements());
}

data_flow::PointerAccessMetaHandle LayerNormNode::pointer_access_type(int input_index) const {
    if (input_index == static_cast<int>(y_input())) {
        return data_flow::PointerAccessMeta::create_full_write_only(symbolic::__nullptr__(), true);
    }
    // Positions before epsilon are X and whichever of Gamma and Beta exist. With both, 0 to 2 are
    // read-only, 3 is epsilon with an empty handle and 4 is the target.
    if (input_index >= 0 && input_index < static_cast<int>(epsilon_input())) {
        return data_flow::PointerAccessMeta::create_read_only(symbolic::__nullptr__(), true);
    }
    return data_flow::PointerAccessMetaHandle();
}

bool LayerNormNode::expand(passes::LibNodeExpander::ExpandContext& context, structured_control_flow::Block&) {
    const data_flow::DataFlowGraph& graph = get_parent();
    // Every connector must have its edge, epsilon included. The memlet loop further down
    // dereferences without a test because of this.
    for (std::size_t input = 0; input < inputs().size(); ++input) {
        if (graph.in_edge_for_connector(*this, this->input(input)) == nullptr) {
            return context.unable();
        }
    }
    const Extents& shape = layout_.shape();
    const auto k = static_cast<std::int32_t>(num_normalized_dims_);
    // At least one dimension must be normalised, so inner is never empty. All of them may be,
    // which leaves outer empty and turns the statistics into scalars.
    if (k < 1 || static_cast<std::size_t>(k) > shape.size()) {
        return context.unable();
    }
    const types::PrimitiveType element = primitive_type(graph);
    // The steps use floating-point tasklets and a square root, so integer elements are declined.
    if (!is_floating_type(element)) {
        return context.unable();
    }
    // Throws where the tests around it only decline: an operand with the wrong layout or size is
    // an error in the program, not an unsupported case.
    validate_flat_operands();
    // The lowering adds its own element subsets: a memlet that already selects part of its container,
    // or a literal standing for a tensor, cannot take them.
    for (std::size_t input = 0; input < inputs().size(); ++input) {
        const data_flow::Memlet* memlet = graph.in_edge_for_connector(*this, this->input(input));
        const bool literal = dynamic_cast<const data_flow::AccessNode&>(memlet->src()).is_constant();
        // Epsilon is exempt because it is used as a single value and takes no element subset.
        if (input != epsilon_input() && (!memlet->subset().empty() || literal)) {
            return context.unable();
        }
    }
    std::vector<passes::LibNodeExpander::InputUse> uses(inputs().size(), input_use_read);
    uses[epsilon_input()] = input_use_scalar;
    uses[y_input()] = input_use_write;
    // A value settles the expansion and is returned as it is; an empty optional continues with the
    // direct lowering.
    if (const std::optional<bool> staged =
            expand_through_copies(*this, context, uses, SameViewReads::any_order)) {
        return *staged;
    }
    std::unique_ptr<passes::LibNodeExpander::AccessNodeExpand> handle =
        context.replacement_requires_access_nodes(uses);
    if (handle == nullptr) {
        return context.unable();
    }

    const auto split = shape.end() - k;
    // The initialisers follow the member order. The eight empty ones at the end are the axes, the
    // six container names and the list of allocations, all filled in below.
    LayerNormLowering lowering{*this,
                               *handle,
                               handle->builder(),
                               handle->replace_with_sequence(),
                               types::Scalar(element),
                               shape,
                               Extents(shape.begin(), split),
                               Extents(split, shape.end()),
                               {},
                               {},
                               {},
                               {},
                               {},
                               {},
                               {},
                               {}};
    // Runs from rank - k to rank - 1: for rank 3 and k = 1, just axis 2.
    for (std::size_t axis = shape.size() - static_cast<std::size_t>(k); axis < shape.size(); ++axis) {
        lowering.axes.push_back(static_cast<std::int64_t>(axis));
    }
    // The buffers are created before any step so that their allocations stand ahead of every use
    // in the sequence. Only this one always has extents.
    lowering.x2 = lowering.add_buffer("_ln_x2", lowering.full);
    lowering.sumx = lowering.add_buffer("_ln_sumx", lowering.outer);
    lowering.sumx2 = lowering.add_buffer("_ln_sumx2", lowering.outer);
    lowering.mean = lowering.add_buffer("_ln_mean", lowering.outer);
    lowering.rstd = lowering.add_buffer("_ln_rstd", lowering.outer);

    builder::StructuredKRELBuilder& builder = lowering.builder;
    lowering.count = builder.find_new_name("_ln_count");
    builder.add_container(lowering.count, types::Scalar(types::PrimitiveType::Int64), false, false);
    // The number of inner elements is known only symbolically, so it is assigned at run time,
    // ahead of the two divisions that read it.
    builder.add_assignments(lowering.sequence,
                            {{symbolic::symbol(lowering.count), product_of(lowering.inner)}}, debug_info());

    // Each step reads what an earlier one wrote. For a row 1, 3, 5, 7 the sum is 16 and the mean
    // 4; the squared deviations 9, 1, 1, 9 add up to 20; the variance is 5 and the factor about
    // 0.447. The row becomes about -1.342, -0.447, 0.447, 1.342 before Gamma and Beta.
    lowering.add_sum("", lowering.sumx);
    lowering.add_mean();
    lowering.add_squared_deviations();
    lowering.add_sum(lowering.x2, lowering.sumx2);
    lowering.add_rstd();
    lowering.add_normalisation();
    lowering.add_frees();
    return handle->successfully_expanded();
}

nlohmann::json LayerNormNodeSerializer::serialize(const data_flow::LibraryNode& library_node) {
    const auto& node = dynamic_cast<const LayerNormNode&>(library_node);
    nlohmann::json j;
    j["code"] = node.code().value();
    j["layout"] = layout_to_json(node.layout());
    // The type is written as its enumerator's number, so renumbering PrimitiveType would change
    // the meaning of stored files.
    j["quant"] = static_cast<std::uint64_t>(node.quantization());
    j["num_normalized_dims"] = static_cast<std::uint64_t>(node.num_normalized_dims());
    j["affine"] = node.affine();
    j["has_bias"] = node.has_bias();
    return j;
}

data_flow::LibraryNode& LayerNormNodeSerializer::deserialize(const nlohmann::json& j,
                                                             builder::StructuredKRELBuilder& builder,
                                                             structured_control_flow::Block& block) {
    namespace reading = serializer::json_reading;
    serializer::require_library_node_code(j, LibraryNodeType_LayerNorm);
    const std::string element = serializer::library_node_element(j);
    TensorLayout layout = layout_member(j, "layout", element);
    // The bound limits the number before the cast to the enumeration.
    const auto quantization = static_cast<types::PrimitiveType>(reading::unsigned_member(
        j, "quant", element, static_cast<std::uint64_t>(types::PrimitiveType::PPC_FP128)));
    // Any unsigned 64-bit count is accepted here; expand compares it with the rank of the layout.
    const std::uint64_t dims = reading::unsigned_member(j, "num_normalized_dims", element, UINT64_MAX);
    const bool affine = reading::bool_member(j, "affine", element);
    const bool has_bias = reading::bool_member(j, "has_bias", element);
    const DebugInfo debug_info = serializer::library_node_debug_info(j);
    // The implementation type is not among the serialized keys, so a node that is read back starts
    // with none.
    return builder.add_library_node<LayerNormNode>(block, debug_info, std::move(layout), quantization,
                                                   static_cast<unsigned long>(dims), affine, has_bias,
                                                   data_flow::ImplementationType_NONE);
}

}  // namespace krel::math::tensor
