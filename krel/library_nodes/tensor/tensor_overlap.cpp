/*
 * Proves by byte ranges whether a tensor node may write bytes it still has to read, and if so
 * rewrites the node to read heap copies. The entry point for lowerings first has
 * overlapping_operands pair the written views with the read ones of the same container. Then
 * operand_buffers gives each distinct view a buffer, and add_node_reading_buffers rebuilds the
 * node on top of them, the two linked by buffer_of, which is indexed by input. Where a bound or a
 * gap is not known, the answer leans to overlap, which costs a copy but keeps the result right.
 */
#include "krel/library_nodes/tensor/tensor_overlap.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/types/pointer.h"
#include "krel/library_nodes/stdlib/stdlib_builders.h"
#include "krel/library_nodes/tensor/connected_tensor.h"
#include "krel/library_nodes/tensor/tensor_copy_node.h"
#include "krel/symbolic/size_of_type_function.h"

namespace krel::math::tensor {

namespace {

using InputUse = passes::LibNodeExpander::InputUse;

// The value of an expression that is a plain integer, empty when a symbolic part remains.
// Expanding first lets equal terms cancel: 4*(N + 1) - 4*N becomes 4, while 4*N - 4 keeps 4*N as
// its rest and gives nothing.
std::optional<std::int64_t> overlap_constant(const symbolic::Expression& e) {
    const auto [rest, constant] = symbolic::split_integer_offset(symbolic::expand(e));
    if (!symbolic::eq(rest, symbolic::zero())) {
        return std::nullopt;
    }
    return constant;
}

// The sign of a stride along an axis of a view with at least one element: a constant's own, and
// non-negative for the row-major stride of the axis or one of the view's extents (a transposed view),
// since every extent of such a view is at least 1. Empty where it is not known.
std::optional<int> stride_sign(const types::Tensor& view, std::size_t axis) {
    const symbolic::Expression& stride = view.strides()[axis];
    if (const std::optional<std::int64_t> value = overlap_constant(stride)) {
        return *value > 0 ? 1 : (*value < 0 ? -1 : 0);
    }
    // For shape (M, N) the row-major strides are N and 1, so a stride N on axis 0 passes here. Its
    // transpose has shape (N, M) and strides (1, N); there N sits on axis 1 and passes the extent
    // test below.
    if (symbolic::eq(stride, view.layout().linear_strides()[axis])) {
        return 1;
    }
    for (const symbolic::Expression& extent : view.shape()) {
        if (symbolic::eq(stride, extent)) {
            return 1;
        }
    }
    return std::nullopt;
}

// The first and the last byte a view covers, counted from its container's start; empty when a stride
// of unknown sign leaves them open.
struct ByteRange {
    symbolic::Expression first;
    symbolic::Expression last;
};

// Starts both ends at the offset and lets each axis move at most one of them by (extent - 1) *
// stride. With 4-byte elements, shape (3, 4), strides (4, 1) and offset 0 reach element 8 + 3 =
// 11, hence bytes 0 to 47. Five elements with stride -1 from offset 4 run down to element 0, hence
// bytes 0 to 19.
std::optional<ByteRange> byte_range(const types::Tensor& view) {
    symbolic::Expression low = view.offset();
    symbolic::Expression high = view.offset();
    for (std::size_t d = 0; d < view.shape().size(); ++d) {
        const symbolic::Expression& extent = view.shape()[d];
        // An axis of one element moves neither end, so its stride is not looked at; an unknown
        // stride there would otherwise leave the whole range open.
        if (symbolic::eq(extent, symbolic::one())) {
            continue;
        }
        const std::optional<int> sign = stride_sign(view, d);
        if (!sign) {
            return std::nullopt;
        }
        const symbolic::Expression span =
            symbolic::mul(symbolic::sub(extent, symbolic::one()), view.strides()[d]);
        if (*sign > 0) {
            high = symbolic::add(high, span);
        } else if (*sign < 0) {
            low = symbolic::add(low, span);
        }
    }
    const symbolic::Expression size = symbolic::size_of_type(view.element_type());
    return ByteRange{
        symbolic::mul(low, size),
        symbolic::sub(symbolic::mul(symbolic::add(high, symbolic::one()), size), symbolic::one())};
}

// `before` ends, as a constant number of bytes, ahead of where `after` begins.
bool ends_before(const ByteRange& before, const ByteRange& after) {
    // The last byte is inclusive, so adjacent views have gap 1: bytes 0 to 15 end before bytes 16
    // to 31. A gap of 0 is a shared byte, and a gap that keeps a symbol proves nothing.
    const std::optional<std::int64_t> gap = overlap_constant(symbolic::sub(after.first, before.last));
    return gap && *gap > 0;
}

// An input's view: the access node of a container and the tensor of the memlet; empty for anything the
// lowerings refuse or read as one value.
struct InputView {
    const data_flow::Memlet* memlet;
    const data_flow::AccessNode* source;
    const types::Tensor* tensor;
};

std::optional<InputView> input_view(const TensorNode& node, std::size_t input) {
    const data_flow::Memlet* memlet = node.get_parent().in_edge_for_connector(node, node.input(input));
    if (memlet == nullptr || !memlet->subset().empty()) {
        return std::nullopt;
    }
    const auto* source = dynamic_cast<const data_flow::AccessNode*>(&memlet->src());
    const auto* tensor = dynamic_cast<const types::Tensor*>(&memlet->base_type());
    if (source == nullptr || source->is_constant() || tensor == nullptr) {
        return std::nullopt;
    }
    return InputView{memlet, source, tensor};
}

bool is_written(InputUse use) {
    return use == input_use_write || use == input_use_read_write;
}

// A dense buffer that stands for one overlapping view in the copy of the node.
struct OperandBuffer {
    std::string name;
    std::size_t input;  // the first input reading the view
    InputView view;
    types::Tensor dense;
};

// Fills buffer_of for the staged inputs and returns the buffers its entries index. If staged
// inputs 1 and 2 read one view, both entries become 0 and one container is added. The caller
// passes buffer_of with one empty entry per input of the node.
std::vector<OperandBuffer> operand_buffers(builder::StructuredKRELBuilder& builder, const TensorNode& node,
                                           const std::vector<std::size_t>& staged,
                                           std::vector<std::optional<std::size_t>>& buffer_of) {
    std::vector<OperandBuffer> buffers;
    for (const std::size_t input : staged) {
        // Dereferenced without a test because overlapping_operands lists an input only after
        // input_view gave it a value.
        const InputView view = *input_view(node, input);
        for (std::size_t b = 0; b < buffers.size() && !buffer_of[input]; ++b) {
            // The container name is part of the test: same_view compares element types and
            // layouts, and two containers may agree in both.
            if (buffers[b].view.source->data() == view.source->data() &&
                same_view(*buffers[b].view.tensor, *view.tensor)) {
                buffer_of[input] = b;
            }
        }
        if (buffer_of[input]) {
            continue;
        }
        const std::string name = builder.find_new_name("_" + view.source->data() + "_copy");
        builder.add_container(name, types::Pointer(view.tensor->element_type()), false, false);
        buffer_of[input] = buffers.size();
        buffers.push_back(
            {name, input, view, types::Tensor(view.tensor->element_type(), view.tensor->shape())});
    }
    return buffers;
}

// The copy of the node in `block`, each input fed as the node's was, the staged ones from their buffers.
void add_node_reading_buffers(passes::LibNodeExpander::AccessNodeExpand& handle,
                              structured_control_flow::Block& block, const TensorNode& node,
                              const std::vector<OperandBuffer>& buffers,
                              const std::vector<std::optional<std::size_t>>& buffer_of) {
    builder::StructuredKRELBuilder& builder = handle.builder();
    auto& copy = dynamic_cast<TensorNode&>(builder.copy_node(block, node));
    // One access node per distinct source: inputs that hung on the same node of the old graph
    // share one in the new block too, and a buffer gets one however many inputs read it.
    std::unordered_map<const data_flow::DataFlowNode*, data_flow::AccessNode*> sources;
    std::vector<data_flow::AccessNode*> buffer_nodes(buffers.size(), nullptr);
    for (std::size_t i = 0; i < node.inputs().size(); ++i) {
        const data_flow::Memlet* memlet = node.get_parent().in_edge_for_connector(node, node.input(i));
        if (memlet == nullptr) {
            continue;
        }
        if (buffer_of[i]) {
            const OperandBuffer& buffer = buffers[*buffer_of[i]];
            data_flow::AccessNode*& source = buffer_nodes[*buffer_of[i]];
            if (source == nullptr) {
                source = &builder.add_access(block, buffer.name, node.debug_info());
            }
            // A node that keeps the operand's layout among its attributes would otherwise still
            // hold the view's strides and offset, which do not describe the dense buffer.
            copy.rebind_operand_layout(i, buffer.dense.layout());
            builder.add_computational_memlet(block, *source, copy, node.input(i), {}, buffer.dense,
                                             memlet->debug_info());
            continue;
        }
        data_flow::AccessNode*& source = sources[&memlet->src()];
        if (source == nullptr) {
            source = &handle.add_scalar_input_access(block, i);
        }
        builder.add_computational_memlet(block, *source, copy, node.input(i), memlet->subset(),
                                         memlet->base_type(), memlet->debug_info());
    }
}

}  // namespace

bool same_view(const types::Tensor& a, const types::Tensor& b) {
    return a.primitive_type() == b.primitive_type() && symbolic::all_eq(a.shape(), b.shape()) &&
           symbolic::all_eq(a.strides(), b.strides()) && symbolic::eq(a.offset(), b.offset());
}

bool views_may_overlap(const types::Tensor& a, const types::Tensor& b) {
    const std::optional<ByteRange> first = byte_range(a);
    const std::optional<ByteRange> second = byte_range(b);
    // An open range cannot prove the views apart, so it has to count as overlap.
    if (!first || !second) {
        return true;
    }
    return !ends_before(*first, *second) && !ends_before(*second, *first);
}

std::vector<std::size_t> overlapping_operands(const TensorNode& node, const std::vector<InputUse>& uses,
                                              SameViewReads same_view_reads) {
    const std::size_t count = std::min(uses.size(), node.inputs().size());
    std::vector<InputView> written;
    for (std::size_t i = 0; i < count; ++i) {
        if (is_written(uses[i])) {
            if (const std::optional<InputView> view = input_view(node, i)) {
                written.push_back(*view);
            }
        }
    }
    std::vector<std::size_t> result;
    for (std::size_t k = 0; k < count; ++k) {
        // An input that is written, even one that is also read, is no candidate for a buffer:
        // results written into a copy would be lost when the copy is freed.
        const bool read_only = uses[k] != passes::LibNodeExpander::InputUse_Unused && !is_written(uses[k]);
        const std::optional<InputView> read = read_only ? input_view(node, k) : std::nullopt;
        if (!read) {
            continue;
        }
        for (const InputView& target : written) {
            if (target.source->data() != read->source->data()) {
                continue;
            }
            // The exemption covers this target alone. The loop goes on, since another written view
            // of the same container may still overlap the operand.
            if (same_view_reads == SameViewReads::element_wise && same_view(*target.tensor, *read->tensor)) {
                continue;
            }
            if (views_may_overlap(*target.tensor, *read->tensor)) {
                result.push_back(k);
                // One overlapping target is enough; stopping here keeps an input from being listed
                // twice.
                break;
            }
        }
    }
    return result;
}

std::optional<bool> expand_through_copies(TensorNode& node, passes::LibNodeExpander::ExpandContext& context,
                                          const std::vector<InputUse>& uses, SameViewReads same_view_reads) {
    const std::vector<std::size_t> staged = overlapping_operands(node, uses, same_view_reads);
    if (staged.empty()) {
        return std::nullopt;
    }
    const data_flow::DataFlowGraph& graph = node.get_parent();
    // The copy of the node is given input memlets and nothing else, so a node with outgoing edges
    // is refused before anything is changed.
    if (graph.out_degree(node) != 0) {
        return context.unable();
    }
    // The copy of the node takes every input from the access node that fed the node.
    std::vector<InputUse> every(node.inputs().size(), passes::LibNodeExpander::InputUse_Unused);
    // The written target gets the read code too, since what matters here is that it is not unused.
    // An unconnected input keeps the unused code, having no access node to hand over.
    for (std::size_t i = 0; i < every.size(); ++i) {
        if (graph.in_edge_for_connector(node, node.input(i)) != nullptr) {
            every[i] = input_use_read;
        }
    }
    std::unique_ptr<passes::LibNodeExpander::AccessNodeExpand> handle =
        context.replacement_requires_access_nodes(every);
    if (handle == nullptr) {
        return context.unable();
    }
    // Both refusals lie above this point, so containers and blocks are added only once the
    // replacement is granted.
    builder::StructuredKRELBuilder& builder = handle->builder();
    structured_control_flow::Sequence& sequence = handle->replace_with_sequence();
    const DebugInfo& info = node.debug_info();
    std::vector<std::optional<std::size_t>> buffer_of(node.inputs().size());
    const std::vector<OperandBuffer> buffers = operand_buffers(builder, node, staged, buffer_of);

    structured_control_flow::Block& allocations = builder.add_block(sequence, info);
    for (const OperandBuffer& buffer : buffers) {
        stdlib::add_malloc_node(builder, allocations, buffer.name, buffer.dense.total_size(),
                                types::Pointer(buffer.dense.element_type()), info);
    }
    // Every staged view is copied before the node's block, so the node sees its operands as they
    // were before its first write.
    for (const OperandBuffer& buffer : buffers) {
        structured_control_flow::Block& block = builder.add_block(sequence, info);
        auto& copy = builder.add_library_node<TensorCopyNode>(block, info, buffer.view.tensor->layout(),
                                                              buffer.dense.layout(),
                                                              data_flow::ImplementationType_NONE);
        builder.add_computational_memlet(block, handle->add_scalar_input_access(block, buffer.input), copy,
                                         "X", {}, *buffer.view.tensor, buffer.view.memlet->debug_info());
        // The buffer reaches Y through an incoming memlet as well, because the copy node writes
        // its result through the tensor connected there.
        builder.add_computational_memlet(block, builder.add_access(block, buffer.name, info), copy, "Y", {},
                                         buffer.dense, info);
    }
    // The staged operands of this copy come from containers other than the result's. When its
    // lowering calls expand_through_copies with the same uses, nothing is left to stage and the
    // ordinary lowering follows, which ends the recursion.
    add_node_reading_buffers(*handle, builder.add_block(sequence, info), node, buffers, buffer_of);
    // The frees come last, once the node has read the buffers. Both loops walk the same list, so
    // each malloc has its one free.
    structured_control_flow::Block& frees = builder.add_block(sequence, info);
    for (const OperandBuffer& buffer : buffers) {
        stdlib::add_free_node(builder, frees, buffer.name, types::Pointer(buffer.dense.element_type()), info);
    }
    return handle->successfully_expanded();
}

}  // namespace krel::math::tensor
