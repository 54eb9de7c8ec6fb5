/*
 * Turns a convolution node into explicit loop nests, working in two phases: planning, which may
 * refuse, and building, which may not. Each lowering first fills a ConvPlan, which resolves the
 * node's operands and element type, and applies its own conditions to it. It then constructs a
 * ConvBuild, whose constructor makes the first IR change by inserting a sequence. The build
 * functions append to that sequence in execution order and share the ConvBuild for operands,
 * bounds and debug information. The finish call must come last, because the old block's access
 * nodes and memlets are consulted throughout the build.
 */
#include "krel/targets/gpu/passes/conv_expander.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "krel/analysis/reference_analysis.h"
#include "krel/analysis/users.h"
#include "krel/ir/data_flow/constant_node.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/tensor.h"
#include "krel/ir/types/tensor_layout.h"
#include "krel/library_nodes/blas/gemm_node.h"
#include "krel/library_nodes/stdlib/stdlib_builders.h"
#include "krel/symbolic/size_of_type_function.h"
#include "krel/targets/gpu/passes/expander_support.h"

namespace krel::offloading {

namespace conv_expander_detail {

namespace scf = structured_control_flow;
namespace sym = symbolic;
using math::tensor::ConvNode;

// What both lowerings take from the node once every refusal has been passed; the IR is still untouched.
struct ConvPlan {
    // Holds pointers to the node's block, access nodes and memlets, so a plan can only be used
    // until that block is removed.
    ConvNode::ConvExpandPrerequisits operands;
    types::Scalar element{types::PrimitiveType::Void};
};

// The prerequisite check, the element type and the node's validation, in this order: false for a node
// that cannot be replaced, the exception of primitive_type or validate for an invalid one.
bool conv_plan(builder::StructuredKRELBuilder& builder, const ConvNode& node, ConvPlan& plan) {
    // check_expandable fills the operands that operands_addressable then inspects, so the two
    // tests cannot swap places.
    if (!node.check_expandable(node.get_parent(), plan.operands) ||
        !ConvNode::operands_addressable(plan.operands)) {
        return false;
    }
    plan.element = types::Scalar(node.primitive_type(node.get_parent()));
    // Every extent below is read from the node's lists, which only validation vouches for.
    node.validate(builder.subject());
    return true;
}

// The containers one operand's pointer may reach through moves: its own and what it was set from.
std::set<std::string> conv_operand_origins(analysis::Users& users, analysis::ReferenceAnalysis& references,
                                           const data_flow::AccessNode& access) {
    // The container's own name is always in the set, so a pointer that was never set from another
    // one still yields one entry.
    std::set<std::string> origins{access.data()};
    std::vector<analysis::User*> uses;
    // The analysis lists uses by container name. Only the use made by this very access node is a
    // starting point, since the same pointer may be set from different containers elsewhere.
    for (analysis::User* use : users.uses(access.data())) {
        if (use->element() == &access) {
            uses.push_back(use);
        }
    }
    std::set<const analysis::User*> seen;
    analysis::collect_reference_origins(users, references, uses, origins, seen);
    return origins;
}

// X and Y in one container, or one of them a pointer set from the other (directly or through other
// pointers). Two views that were both set from a third buffer are the caller's layout, as for arguments.
bool conv_input_meets_output(analysis::AnalysisManager& manager, const ConvNode::ConvExpandPrerequisits& o) {
    // The plain name comparison settles the commonest case without requesting any analysis.
    if (o.x_access->data() == o.y_access->data()) {
        return true;
    }
    auto& users = manager.get<analysis::Users>();
    auto& references = manager.get<analysis::ReferenceAnalysis>();
    // Both directions are needed: if X was set from Y, Y's name appears only among X's origins,
    // and the reverse holds for Y set from X. With p and q both set from r, the sets are {p, r}
    // and {q, r}; neither contains the other's name, so the answer is false.
    return conv_operand_origins(users, references, *o.x_access).count(o.y_access->data()) > 0 ||
           conv_operand_origins(users, references, *o.y_access).count(o.x_access->data()) > 0;
}

// The GEMM reads W as one row-major M × V matrix from its start.
bool conv_weights_dense(const ConvNode::ConvExpandPrerequisits& operands) {
    // The reference cast throws std::bad_cast if W's memlet has a base type that is not a Tensor.
    // im2row calls this before it constructs a ConvBuild, so even then nothing has been changed.
    const auto& layout = dynamic_cast<const types::Tensor&>(operands.w_memlet->base_type()).layout();
    return layout.has_linear_accesses_no_padding() && sym::eq(layout.offset(), sym::zero());
}

// The shared set-up and clean-up, and the pieces both lowerings build from.
class ConvBuild {
public:
    // Construction already changes the IR, so every refusal has to come before it. The sequence_
    // initialiser reads o_ and block_info_, and members are initialised in declaration order, so
    // those two must stay declared ahead of sequence_.
    ConvBuild(builder::StructuredKRELBuilder& builder, ConvNode& node, const ConvPlan& plan)
        : builder_(builder), node_(node), o_(plan.operands), element_(plan.element),
          block_info_(o_.block->debug_info()), out_(node.get_out_shape()),
          sequence_(builder.add_sequence_before(*o_.parent_sequence, *o_.block, block_info_)) {}

    builder::StructuredKRELBuilder& builder() const { return builder_; }
    const ConvNode& node() const { return node_; }
    const ConvNode::ConvExpandPrerequisits& operands() const { return o_; }
    const types::Scalar& element() const { return element_; }
    const DebugInfo& block_info() const { return block_info_; }
    const DebugInfo& node_info() const { return node_.debug_info(); }
    const std::vector<sym::Expression>& out() const { return out_; }
    std::size_t axes() const { return out_.size(); }
    scf::Sequence& sequence() const { return sequence_; }

    // A new Int64 index container from the base name.
    sym::Symbol index(const std::string& base) const {
        // The container is registered before the next name is requested, so repeated calls with
        // one base, such as "_o" once per axis, give distinct indices.
        const std::string name = builder_.find_new_name(base);
        builder_.add_container(name, types::Scalar(types::PrimitiveType::Int64), false, false);
        return sym::symbol(name);
    }
    // Counts the index from 0 to bound - 1 in steps of one, so a zero extent runs nothing. The
    // body is returned so that callers can nest by passing it as the next parent.
    scf::Sequence& map(scf::Sequence& parent, const sym::Symbol& index, const sym::Expression& bound) const {
        return builder_
            .add_map(parent, index, sym::Lt(index, bound), sym::zero(), sym::add(index, sym::one()),
                     scf::ScheduleType_Sequential::create(), block_info_)
            .root();
    }
    // Same range as map, but as an ordinary loop. It serves the reduction axes, where an iteration
    // reads the sum its predecessor left and iterations are therefore not independent.
    scf::Sequence& loop(scf::Sequence& parent, const sym::Symbol& index, const sym::Expression& bound) const {
        return builder_
            .add_for(parent, index, sym::Lt(index, bound), sym::zero(), sym::add(index, sym::one()),
                     block_info_)
            .root();
    }
    // (o_d · s_d − p_d) + k_d · e_d.
    sym::Expression window(std::size_t d, const sym::Expression& o, const sym::Expression& k) const {
        // With stride 2, pad 1 and dilation 1, o = 0 and k = 0 give -1, a position in the padding,
        // while o = 3 and k = 2 give 6 - 1 + 2 = 7. Only the first entries of pads(), one per
        // spatial axis, shift the window; the result may be negative or past the extent, which
        // callers have to guard.
        return sym::add(sym::sub(sym::mul(o, node_.strides()[d]), node_.pads()[d]),
                        sym::mul(k, node_.dilations()[d]));
    }
    // An access node of an operand's container with its access node's debug information, and the memlet
    // into or out of a code node with the operand memlet's base type and debug information.
    data_flow::AccessNode& operand(scf::Block& block, const data_flow::AccessNode& access) const {
        return builder_.add_access(block, access.data(), access.debug_info());
    }
    void read(scf::Block& block, data_flow::AccessNode& source, data_flow::CodeNode& code,
              const std::string& connector, const std::vector<sym::Expression>& subset,
              const data_flow::Memlet& like) const {
        builder_.add_computational_memlet(block, source, code, connector, subset, like.base_type(),
                                          like.debug_info());
    }
    void write(scf::Block& block, data_flow::CodeNode& code, data_flow::AccessNode& target,
               const std::vector<sym::Expression>& subset, const data_flow::Memlet& like) const {
        builder_.add_computational_memlet(block, code, "_out", target, subset, like.base_type(),
                                          like.debug_info());
    }
    data_flow::Tasklet& tasklet(scf::Block& block, data_flow::TaskletCode code,
                                const std::vector<std::string>& inputs) const {
        return builder_.add_tasklet(block, code, "_out", inputs, node_info());
    }

    // Removes the node, then its block, which now stands right after the new sequence.
    bool finish(analysis::AnalysisManager& manager) const {
        remove_node_block(builder_, manager,
                          NodePlace{o_.block, o_.parent_sequence, static_cast<std::size_t>(o_.block_index)},
                          node_);
        return true;
    }

private:
    builder::StructuredKRELBuilder& builder_;
    ConvNode& node_;
    // A copy of the plan's operands; the pointers inside it still refer to the node's old block.
    ConvNode::ConvExpandPrerequisits o_;
    types::Scalar element_;
    DebugInfo block_info_;
    // One output extent per spatial axis. Its length is what axes() reports, so it sets the depth
    // of the spatial nests.
    std::vector<sym::Expression> out_;
    // The insertion point for everything that is built. Appending to it in order is what fixes the
    // order of execution.
    scf::Sequence& sequence_;
};

// ---- The direct nest ----

void conv_add_direct_update(const ConvBuild& b, scf::Sequence& body, const std::string& accumulator,
                            const std::vector<sym::Expression>& x_subset,
                            const std::vector<sym::Expression>& w_subset) {
    builder::StructuredKRELBuilder& builder = b.builder();
    const auto& o = b.operands();
    scf::Block& block = builder.add_block(body, b.block_info());
    data_flow::AccessNode& x = b.operand(block, *o.x_access);
    data_flow::AccessNode& w = b.operand(block, *o.w_access);
    // The old and the new sum get separate access nodes for the same container, so that data flows
    // one way: out of the first, through the multiply-add, into the second.
    data_flow::AccessNode& sum_in = builder.add_access(block, accumulator, b.node_info());
    data_flow::AccessNode& sum_out = builder.add_access(block, accumulator, b.node_info());
    data_flow::Tasklet& fma = b.tasklet(block, data_flow::TaskletCode::fp_fma, {"_in1", "_in2", "_in3"});
    b.read(block, x, fma, "_in1", x_subset, *o.x_memlet);
    b.read(block, w, fma, "_in2", w_subset, *o.w_memlet);
    // The accumulator is a scalar, so its subset is empty and the element type itself serves as
    // base type.
    builder.add_computational_memlet(block, sum_in, static_cast<data_flow::CodeNode&>(fma), "_in3", {},
                                     b.element(), b.node_info());
    builder.add_computational_memlet(block, static_cast<data_flow::CodeNode&>(fma), "_out", sum_out, {},
                                     b.element(), b.node_info());
}

// Stores one finished sum and belongs after the reduction loops. The bias has one value per output
// channel, hence the subset {m}, and joining it here adds it once per output element instead of
// once per kernel position.
void conv_add_direct_write_out(const ConvBuild& b, scf::Sequence& body, const std::string& accumulator,
                               const std::vector<sym::Expression>& y_subset, const sym::Expression& m) {
    builder::StructuredKRELBuilder& builder = b.builder();
    const auto& o = b.operands();
    scf::Block& block = builder.add_block(body, b.block_info());
    data_flow::AccessNode& sum = builder.add_access(block, accumulator, b.node_info());
    // The bias access node and memlet are read only under this test; without a connected bias the
    // sum is moved unchanged by an assign.
    if (o.bias_connected) {
        data_flow::AccessNode& bias = b.operand(block, *o.b_access);
        data_flow::AccessNode& y = b.operand(block, *o.y_access);
        data_flow::Tasklet& add = b.tasklet(block, data_flow::TaskletCode::fp_add, {"_in1", "_in2"});
        builder.add_computational_memlet(block, sum, static_cast<data_flow::CodeNode&>(add), "_in1", {},
                                         b.element(), b.node_info());
        b.read(block, bias, add, "_in2", {m}, *o.b_memlet);
        b.write(block, add, y, y_subset, *o.y_memlet);
        return;
    }
    data_flow::AccessNode& y = b.operand(block, *o.y_access);
    data_flow::Tasklet& copy = b.tasklet(block, data_flow::TaskletCode::assign, {"_in"});
    builder.add_computational_memlet(block, sum, static_cast<data_flow::CodeNode&>(copy), "_in", {},
                                     b.element(), b.node_info());
    b.write(block, copy, y, y_subset, *o.y_memlet);
}

// Looks at every pad entry, not just those that shift the window. A symbolic pad that does not
// compare equal to zero counts as padding, so in doubt the bounds guard is generated.
bool conv_has_padding(const ConvNode& node) {
    for (const sym::Expression& pad : node.pads()) {
        if (!sym::eq(pad, sym::zero())) {
            return true;
        }
    }
    return false;
}

// Builds the maps over batch, output channel and output position, then puts three things into the
// innermost body in this order: the clearing block, the reduction loops and the write-out.
void conv_build_direct(const ConvBuild& b) {
    builder::StructuredKRELBuilder& builder = b.builder();
    const ConvNode& node = b.node();
    const std::size_t n = b.axes();
    const sym::Symbol batch = b.index("_n");
    scf::Sequence* body = &b.map(b.sequence(), batch, node.shape()[0]);
    const sym::Symbol m = b.index("_l");
    body = &b.map(*body, m, node.output_channels());
    std::vector<sym::Expression> out_positions;
    for (std::size_t d = 0; d < n; ++d) {
        const sym::Symbol position = b.index("_o");
        out_positions.push_back(position);
        body = &b.map(*body, position, b.out()[d]);
    }
    // Kept under its own name because body moves on into the reduction loops, while the write-out
    // has to return to this level.
    scf::Sequence& element_body = *body;

    // One scalar serves all output elements, so the clearing block must come first in the element
    // body. Otherwise a sum would start from the previous element's result.
    const std::string accumulator = builder.find_new_name("_conv_accum");
    builder.add_container(accumulator, b.element(), false, false);
    scf::Block& init = builder.add_block(element_body, b.block_info());
    data_flow::ConstantNode& zero = builder.add_constant(init, "0.0", b.element(), b.node_info());
    data_flow::AccessNode& cleared = builder.add_access(init, accumulator, b.node_info());
    data_flow::Tasklet& clear = b.tasklet(init, data_flow::TaskletCode::assign, {"_in"});
    builder.add_computational_memlet(init, zero, clear, "_in", {}, b.node_info());
    builder.add_computational_memlet(init, clear, "_out", cleared, {}, b.node_info());

    const sym::Expression group = node.group();
    const sym::Expression channels_per_group = sym::div(node.shape()[1], group);
    const sym::Symbol c = b.index("_c");
    body = &b.loop(element_body, c, channels_per_group);
    std::vector<sym::Expression> kernel_offsets;
    for (std::size_t d = 0; d < n; ++d) {
        const sym::Symbol k = b.index("_k");
        kernel_offsets.push_back(k);
        body = &b.loop(*body, k, node.kernel_shape()[d]);
    }

    std::vector<sym::Expression> positions;
    for (std::size_t d = 0; d < n; ++d) {
        positions.push_back(b.window(d, out_positions[d], kernel_offsets[d]));
    }
    // A position in the padding stands for a zero input, so the guard needs no second case:
    // skipping the update leaves the sum as it is. Without pads the windows stay inside X and no
    // branch is generated; extent 5, kernel 3, stride 2 and dilation 1 give two positions, and the
    // last one reaches 1 · 2 + 2 = 4.
    if (conv_has_padding(node)) {
        sym::Condition inside = sym::__true__();
        for (std::size_t d = 0; d < n; ++d) {
            // Both ends are tested on every axis, since leading pads make a position negative and
            // trailing pads push it past the extent.
            inside = sym::And(inside, sym::And(sym::Lt(positions[d], node.shape()[d + 2]),
                                               sym::Ge(positions[d], sym::zero())));
        }
        scf::IfElse& guard = builder.add_if_else(*body, b.block_info());
        // From here body is the guarded case, so the update below lands inside the condition.
        body = &builder.add_case(guard, inside, b.block_info());
    }

    // With 8 input channels, 6 output channels and 2 groups, a group has 4 inputs and 3 outputs.
    // Output channel m = 4 then lies in group 4 / 3 = 1, and c = 2 reads input channel 1 · 4 + 2 =
    // 6.
    const sym::Expression outputs_per_group = sym::div(node.output_channels(), group);
    const sym::Expression g = sym::div(m, outputs_per_group);
    const sym::Expression input_channel = sym::add(sym::mul(g, channels_per_group), c);
    std::vector<sym::Expression> x_subset{batch, input_channel};
    x_subset.insert(x_subset.end(), positions.begin(), positions.end());
    // W is indexed by c itself and not by the input channel, because its second axis covers just
    // the channels of one group.
    std::vector<sym::Expression> w_subset{m, c};
    w_subset.insert(w_subset.end(), kernel_offsets.begin(), kernel_offsets.end());
    conv_add_direct_update(b, *body, accumulator, x_subset, w_subset);

    std::vector<sym::Expression> y_subset{batch, m};
    y_subset.insert(y_subset.end(), out_positions.begin(), out_positions.end());
    conv_add_direct_write_out(b, element_body, accumulator, y_subset, m);
}

// ---- im2row ----

struct Im2RowBuffers {
    // Names of the two heap containers; both are freed at the end of the generated sequence.
    std::string patches, result;
    // Element type of Y's container, which sizes and types the product buffer; the patches use the
    // node's element type instead.
    types::Scalar result_element{types::PrimitiveType::Void};
    // Logical shapes of the flat buffers: (N, O.., C, K..) for the patches and (M, N, O..) for the
    // product. Their axis order must match the subsets built in conv_add_gather and
    // conv_add_output, or elements land in the wrong place.
    std::vector<sym::Expression> patch_shape, result_shape;
};

// Fills one branch of the gather guard. A null x_subset selects the zero fill, and any other value
// copies that element of X.
void conv_add_gather_case(const ConvBuild& b, scf::IfElse& guard, const sym::Condition& condition,
                          const Im2RowBuffers& buffers, const std::vector<sym::Expression>& patch_subset,
                          const std::vector<sym::Expression>* x_subset) {
    builder::StructuredKRELBuilder& builder = b.builder();
    const auto& o = b.operands();
    scf::Block& block = builder.add_block(builder.add_case(guard, condition, b.block_info()), b.block_info());
    const types::Tensor patch_view(b.element(), buffers.patch_shape);
    if (x_subset != nullptr) {
        data_flow::AccessNode& x = b.operand(block, *o.x_access);
        data_flow::AccessNode& patches = builder.add_access(block, buffers.patches, b.node_info());
        data_flow::Tasklet& copy = b.tasklet(block, data_flow::TaskletCode::assign, {"_in"});
        b.read(block, x, copy, "_in", *x_subset, *o.x_memlet);
        builder.add_computational_memlet(block, static_cast<data_flow::CodeNode&>(copy), "_out", patches,
                                         patch_subset, patch_view, b.node_info());
        return;
    }
    // Padding has to be written explicitly: malloc leaves the buffer uninitialised, and the matrix
    // product reads all of it.
    data_flow::ConstantNode& zero = builder.add_constant(block, "0.0", b.element(), b.node_info());
    data_flow::AccessNode& patches = builder.add_access(block, buffers.patches, b.node_info());
    data_flow::Tasklet& fill = b.tasklet(block, data_flow::TaskletCode::assign, {"_in"});
    builder.add_computational_memlet(block, zero, static_cast<data_flow::CodeNode&>(fill), "_in", {},
                                     b.element(), b.node_info());
    builder.add_computational_memlet(block, static_cast<data_flow::CodeNode&>(fill), "_out", patches,
                                     patch_subset, patch_view, b.node_info());
}

// Writes every patch element exactly once, so the channel and kernel axes can be maps here, unlike
// in the direct nest, where they accumulate.
void conv_add_gather(const ConvBuild& b, const sym::Symbol& batch, const Im2RowBuffers& buffers) {
    const ConvNode& node = b.node();
    const std::size_t n = b.axes();
    scf::Sequence* body = &b.map(b.sequence(), batch, node.shape()[0]);
    std::vector<sym::Expression> out_positions, kernel_offsets;
    for (std::size_t d = 0; d < n; ++d) {
        const sym::Symbol position = b.index("_o");
        out_positions.push_back(position);
        body = &b.map(*body, position, b.out()[d]);
    }
    const sym::Symbol c = b.index("_c");
    body = &b.map(*body, c, node.shape()[1]);
    for (std::size_t d = 0; d < n; ++d) {
        const sym::Symbol k = b.index("_k");
        kernel_offsets.push_back(k);
        body = &b.map(*body, k, node.kernel_shape()[d]);
    }
    // The two conditions start from the neutral values of And and Or and grow as exact
    // complements, so one case is taken for each patch element. For extent 5, h = -1 fails h >= 0
    // on the inside and satisfies h < 0 on the outside.
    sym::Condition inside = sym::__true__();
    sym::Condition outside = sym::__false__();
    std::vector<sym::Expression> x_subset{batch, c};
    for (std::size_t d = 0; d < n; ++d) {
        const sym::Expression h = b.window(d, out_positions[d], kernel_offsets[d]);
        const sym::Expression& extent = node.shape()[d + 2];
        inside = sym::And(inside, sym::And(sym::Lt(h, extent), sym::Ge(h, sym::zero())));
        outside = sym::Or(outside, sym::Or(sym::Ge(h, extent), sym::Lt(h, sym::zero())));
        x_subset.push_back(h);
    }
    // Batch and output position come first and channel and kernel offset last, so the row-major
    // buffer is also a T × V matrix with one window per row. For N = 1, a 2 × 2 output, C = 3 and
    // a 2 × 2 kernel, V is 12; position (1, 0) with c = 2 and k = (0, 1) is row 2, column 2 · 4 +
    // 1 = 9, flat index 33.
    std::vector<sym::Expression> patch_subset{batch};
    patch_subset.insert(patch_subset.end(), out_positions.begin(), out_positions.end());
    patch_subset.push_back(c);
    patch_subset.insert(patch_subset.end(), kernel_offsets.begin(), kernel_offsets.end());
    scf::IfElse& guard = b.builder().add_if_else(*body, b.block_info());
    conv_add_gather_case(b, guard, inside, buffers, patch_subset, &x_subset);
    conv_add_gather_case(b, guard, outside, buffers, patch_subset, nullptr);
}

// Computes all output elements in one product, pairing each row of W with each gathered window.
// W's axes (M, C, K..) flatten to M × V in the same column order as the patches, which is what
// makes the dot products line up.
void conv_add_product(const ConvBuild& b, const Im2RowBuffers& buffers) {
    builder::StructuredKRELBuilder& builder = b.builder();
    const ConvNode& node = b.node();
    const auto& o = b.operands();
    scf::Block& block = builder.add_block(b.sequence(), b.block_info());
    data_flow::ConstantNode& alpha = builder.add_constant(block, "1.0", b.element(), b.node_info());
    // With beta zero, BLAS does not use the previous content of the result, so the freshly
    // allocated buffer needs no clearing.
    data_flow::ConstantNode& beta = builder.add_constant(block, "0.0", b.element(), b.node_info());
    sym::Expression rows = node.shape()[0];
    for (const sym::Expression& extent : b.out()) {
        rows = sym::mul(rows, extent);
    }
    sym::Expression reduction = node.shape()[1];
    for (const sym::Expression& extent : node.kernel_shape()) {
        reduction = sym::mul(reduction, extent);
    }
    // W is handed over as a bare element pointer and its tensor layout is lost at this point,
    // hence the earlier density and offset test.
    const types::Pointer weights(types::Scalar(o.w_memlet->base_type().primitive_type()));
    // In row-major order a leading dimension is the length of a stored row: V for W, V for the
    // patches, which are stored untransposed as T × V, and T for the result. With M = 5, T = 4 and
    // V = 12 that is 5 × 12 times the transpose of 4 × 12, giving 5 × 4 with leading dimensions
    // 12, 12 and 4.
    math::blas::add_gemm_node(
        builder, block, o.w_access->data(), buffers.patches, buffers.result, alpha, beta,
        ConvNode::get_blas_precision(b.element()), math::blas::BLAS_Layout::RowMajor,
        math::blas::BLAS_Transpose::NoTrans, math::blas::BLAS_Transpose::Trans, node.output_channels(), rows,
        reduction, reduction, reduction, rows, weights, types::Pointer(b.element()),
        types::Pointer(buffers.result_element), b.element(), b.node_info(), o.w_access->debug_info(),
        b.node_info(), o.y_access->debug_info(), o.w_memlet->debug_info(), b.node_info(),
        o.y_memlet->debug_info(), math::blas::ImplementationType_BLAS);
}

// Moves the product into Y and adds the bias on the way. The product has output channels as rows,
// so its first two axes are swapped relative to Y, which begins with the batch.
void conv_add_output(const ConvBuild& b, const sym::Symbol& batch, const Im2RowBuffers& buffers) {
    builder::StructuredKRELBuilder& builder = b.builder();
    const ConvNode& node = b.node();
    const auto& o = b.operands();
    scf::Sequence* body = &b.map(b.sequence(), batch, node.shape()[0]);
    const sym::Symbol m = b.index("_l");
    body = &b.map(*body, m, node.output_channels());
    std::vector<sym::Expression> positions;
    for (std::size_t d = 0; d < b.axes(); ++d) {
        const sym::Symbol position = b.index("_o");
        positions.push_back(position);
        body = &b.map(*body, position, b.out()[d]);
    }
    std::vector<sym::Expression> result_subset{m, batch};
    result_subset.insert(result_subset.end(), positions.begin(), positions.end());
    std::vector<sym::Expression> y_subset{batch, m};
    y_subset.insert(y_subset.end(), positions.begin(), positions.end());
    const types::Tensor result_view(buffers.result_element, buffers.result_shape);

    scf::Block& block = builder.add_block(*body, b.block_info());
    data_flow::AccessNode& result = builder.add_access(block, buffers.result, b.node_info());
    // A null pointer means no bias. The same test picks the tasklet and the connector name below,
    // and these must agree: "_in1" and "_in2" belong to fp_add, "_in" to assign.
    data_flow::AccessNode* bias = o.bias_connected ? &b.operand(block, *o.b_access) : nullptr;
    data_flow::AccessNode& y = b.operand(block, *o.y_access);
    data_flow::Tasklet& move = bias != nullptr
                                   ? b.tasklet(block, data_flow::TaskletCode::fp_add, {"_in1", "_in2"})
                                   : b.tasklet(block, data_flow::TaskletCode::assign, {"_in"});
    builder.add_computational_memlet(block, result, static_cast<data_flow::CodeNode&>(move),
                                     bias != nullptr ? "_in1" : "_in", result_subset, result_view,
                                     b.node_info());
    if (bias != nullptr) {
        b.read(block, *bias, move, "_in2", {m}, *o.b_memlet);
    }
    b.write(block, move, y, y_subset, *o.y_memlet);
}

// Sets up shapes, sizes and buffers, then appends gather, product and output in that order, since
// each stage reads what the one before it wrote.
void conv_build_im2row(const ConvBuild& b) {
    builder::StructuredKRELBuilder& builder = b.builder();
    const ConvNode& node = b.node();
    const std::size_t n = b.axes();
    Im2RowBuffers buffers;
    buffers.result_element =
        types::Scalar(builder.subject().type(b.operands().y_access->data()).primitive_type());
    buffers.patch_shape = {node.shape()[0]};
    buffers.patch_shape.insert(buffers.patch_shape.end(), b.out().begin(), b.out().end());
    buffers.patch_shape.push_back(node.shape()[1]);
    buffers.patch_shape.insert(buffers.patch_shape.end(), node.kernel_shape().begin(),
                               node.kernel_shape().end());
    buffers.result_shape = {node.output_channels(), node.shape()[0]};
    buffers.result_shape.insert(buffers.result_shape.end(), b.out().begin(), b.out().end());

    // The byte counts must stay in step with the two shapes above. For N = 1, C = 3, a 2 × 2
    // kernel, a 2 × 2 output, M = 5 and Float, the patches take 3 · 4 · 4 = 48 elements or 192
    // bytes, and the product takes 5 · 4 = 20 elements or 80 bytes.
    sym::Expression patch_bytes = sym::mul(node.shape()[0], node.shape()[1]);
    sym::Expression result_bytes = sym::mul(node.output_channels(), node.shape()[0]);
    for (std::size_t d = 0; d < n; ++d) {
        patch_bytes = sym::mul(patch_bytes, sym::mul(node.kernel_shape()[d], b.out()[d]));
        result_bytes = sym::mul(result_bytes, b.out()[d]);
    }
    patch_bytes = sym::mul(patch_bytes, sym::size_of_type(b.element()));
    result_bytes = sym::mul(result_bytes, sym::size_of_type(buffers.result_element));

    const types::Pointer patch_pointer(b.element());
    const types::Pointer result_pointer(buffers.result_element);
    buffers.patches = builder.find_new_name("_patches");
    // The pointer container has to exist before the allocation block that assigns to it is added.
    builder.add_container(buffers.patches, patch_pointer, false, false);
    stdlib::add_malloc_block(builder, b.sequence(), buffers.patches, patch_bytes, patch_pointer,
                             b.node_info());
    buffers.result = builder.find_new_name("_tmp_Y");
    builder.add_container(buffers.result, result_pointer, false, false);
    stdlib::add_malloc_block(builder, b.sequence(), buffers.result, result_bytes, result_pointer,
                             b.node_info());

    // One batch index serves both the gather and the output nest. They run one after the other and
    // each starts it again from zero.
    const sym::Symbol batch = b.index("_n");
    conv_add_gather(b, batch, buffers);
    conv_add_product(b, buffers);
    conv_add_output(b, batch, buffers);
    // The frees are appended last because the output nest still reads the product buffer; the
    // patches are last read by the matrix product.
    stdlib::add_free_block(builder, b.sequence(), buffers.patches, patch_pointer, b.node_info());
    stdlib::add_free_block(builder, b.sequence(), buffers.result, result_pointer, b.node_info());
}

}  // namespace conv_expander_detail

bool CudaConvExpander::expand(builder::StructuredKRELBuilder& builder,
                              analysis::AnalysisManager& analysis_manager) {
    return expand_conv(builder, analysis_manager, node_);
}

bool CudaConvExpander::expand_conv(builder::StructuredKRELBuilder& builder,
                                   analysis::AnalysisManager& analysis_manager,
                                   math::tensor::ConvNode& node) {
    // A false result leaves the node as it was, so the direct nest can plan again from the
    // beginning. An exception from the first attempt is passed on, and the second is then not
    // tried.
    if (expand_conv_im2row(builder, analysis_manager, node)) {
        return true;
    }
    return expand_conv_naive(builder, analysis_manager, node);
}

bool CudaConvExpander::expand_conv_im2row(builder::StructuredKRELBuilder& builder,
                                          analysis::AnalysisManager& analysis_manager,
                                          math::tensor::ConvNode& node) {
    using namespace conv_expander_detail;
    ConvPlan plan;
    // The node is planned first because the later tests read the plan. A symbolic group that does
    // not compare equal to one is refused here and left to the direct nest, which handles any
    // group count.
    if (!conv_plan(builder, node, plan) || !symbolic::eq(node.group(), symbolic::one())) {
        return false;
    }
    const types::PrimitiveType element = plan.element.primitive_type();
    if ((element != types::PrimitiveType::Float && element != types::PrimitiveType::Double) ||
        !conv_weights_dense(plan.operands)) {
        return false;
    }
    // From this point the lowering has no way to refuse, as the new sequence is already in the IR.
    const ConvBuild build(builder, node, plan);
    conv_build_im2row(build);
    return build.finish(analysis_manager);
}

bool CudaConvExpander::expand_conv_naive(builder::StructuredKRELBuilder& builder,
                                         analysis::AnalysisManager& analysis_manager,
                                         math::tensor::ConvNode& node) {
    using namespace conv_expander_detail;
    ConvPlan plan;
    // The overlap test dereferences the X and Y access nodes, which are set only after conv_plan
    // has succeeded, so it must stand on the right of the ||.
    if (!conv_plan(builder, node, plan) || conv_input_meets_output(analysis_manager, plan.operands)) {
        return false;
    }
    const ConvBuild build(builder, node, plan);
    conv_build_direct(build);
    return build.finish(analysis_manager);
}

bool RocmConvExpander::expand(builder::StructuredKRELBuilder& builder,
                              analysis::AnalysisManager& analysis_manager) {
    return CudaConvExpander::expand_conv(builder, analysis_manager, node_);
}

}  // namespace krel::offloading
