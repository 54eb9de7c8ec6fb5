/*
 * Turns a concatenation node into plain copy loops, one nest per input tensor, each writing its
 * input into the result behind the inputs before it. Both expanders share one static function,
 * which builds everything in a new sequence placed before the node's block and removes that block
 * at the end. Inputs that may overlap the result go through heap buffers, so the sequence runs in
 * a fixed order: allocations, staging copies, the nests that write the result, frees. Until the
 * removal, the copy descriptions borrow types from the node's own memlets.
 */
#include "krel/targets/gpu/passes/concat_expander.h"

#include <optional>
#include <string>
#include <vector>

#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/tensor.h"
#include "krel/library_nodes/stdlib/stdlib_builders.h"
#include "krel/library_nodes/tensor/tensor_node.h"
#include "krel/library_nodes/tensor/tensor_overlap.h"
#include "krel/targets/gpu/passes/expander_support.h"

namespace krel::offloading {

namespace concat_expander_detail {

namespace scf = structured_control_flow;
namespace sym = symbolic;

// Serves the result as well as the inputs, because the node receives the result's pointer through
// an input connector. A connector without an edge throws.
const data_flow::Memlet& concat_memlet(const math::tensor::ConcatNode& node, const std::string& connector) {
    const data_flow::Memlet* memlet = node.get_parent().in_edge_for_connector(node, connector);
    if (memlet == nullptr) {
        throw InvalidKRELException("ConcatNode: Cannot get in edge for connector: " + connector);
    }
    return *memlet;
}

// One end of a copy: the container, the memlet's base type and debug information, and the access node's.
struct CopyEnd {
    std::string container;
    // Borrowed: points at the base type of one of the node's memlets or at a StagedInput's dense
    // layout, either of which must outlive the nests built from it.
    const types::IType* type;
    DebugInfo memlet_info;
    DebugInfo access_info;
};

// A nest of sequential maps over `shape` in `parent` that copies `from` at the indices into `to` at the
// indices, the one at `dim` moved by `offset`.
void add_copy_nest(builder::StructuredKRELBuilder& builder, scf::Sequence& parent,
                   const std::vector<sym::Expression>& shape, const CopyEnd& from, const CopyEnd& to,
                   std::size_t dim, const sym::Expression& offset, const DebugInfo& loop_info,
                   const DebugInfo& copy_info) {
    scf::Sequence* body = &parent;
    std::vector<sym::Expression> indices;
    // The first extent becomes the outermost map and each further one nests in the root of the map
    // before. An empty shape adds no map, so the block lands directly in the parent and copies a
    // single element.
    for (const sym::Expression& extent : shape) {
        const std::string name = builder.find_new_name("_i");
        builder.add_container(name, types::Scalar(types::PrimitiveType::UInt64), false, false);
        const sym::Symbol index = sym::symbol(name);
        indices.push_back(index);
        body = &builder
                    .add_map(*body, index, sym::Lt(index, extent), sym::zero(), sym::add(index, sym::one()),
                             scf::ScheduleType_Sequential::create(), loop_info)
                    .root();
    }
    scf::Block& block = builder.add_block(*body, loop_info);
    data_flow::AccessNode& source = builder.add_access(block, from.container, from.access_info);
    data_flow::AccessNode& target = builder.add_access(block, to.container, to.access_info);
    data_flow::Tasklet& copy =
        builder.add_tasklet(block, data_flow::TaskletCode::assign, "_out", {"_in"}, copy_info);
    builder.add_computational_memlet(block, source, static_cast<data_flow::CodeNode&>(copy), "_in", indices,
                                     *from.type, from.memlet_info);
    // Only the target side is shifted. With shape (2, 3), dim 1 and offset 4, element [i, j] is
    // read and [i, j + 4] is written.
    std::vector<sym::Expression> placed = indices;
    // A shape of rank zero has no index at dim to move.
    if (!shape.empty()) {
        placed[dim] = sym::add(indices[dim], offset);
    }
    builder.add_computational_memlet(block, static_cast<data_flow::CodeNode&>(copy), "_out", target, placed,
                                     *to.type, to.memlet_info);
}

CopyEnd end_of(const data_flow::Memlet& memlet, const data_flow::AccessNode& access) {
    return {access.data(), &memlet.base_type(), memlet.debug_info(), access.debug_info()};
}

// An input whose view of the result's container may share a byte with the result, copied into a dense
// buffer of its own before any nest writes the result.
struct StagedInput {
    // Position among the node's input tensors, which also indexes the memlets and the sources.
    std::size_t input;
    std::string buffer;
    // Built from the view's element type and shape alone, so the buffer is laid out independently
    // of how the view lies in its container.
    types::Tensor dense;
};

// The inputs to stage, by the test the CPU expansion uses: the nests write the result while later nests
// still read, so an input that overlaps the result is read from its copy. Adds each buffer's container.
std::vector<StagedInput> staged_inputs(builder::StructuredKRELBuilder& builder,
                                       const math::tensor::ConcatNode& node,
                                       const std::vector<const data_flow::Memlet*>& memlets) {
    // The entries follow the operands: a read for each input in order, then the write for the
    // result. The positions that come back index memlets directly, so this order must match it.
    std::vector<passes::LibNodeExpander::InputUse> uses(memlets.size(), math::tensor::input_use_read);
    uses.push_back(math::tensor::input_use_write);
    std::vector<StagedInput> staged;
    for (const std::size_t input :
         math::tensor::overlapping_operands(node, uses, math::tensor::SameViewReads::element_wise)) {
        const auto& view = static_cast<const types::Tensor&>(memlets[input]->base_type());
        const auto& source = static_cast<const data_flow::AccessNode&>(memlets[input]->src());
        const std::string buffer = builder.find_new_name("_" + source.data() + "_copy");
        builder.add_container(buffer, types::Pointer(view.element_type()), false, false);
        staged.push_back({input, buffer, types::Tensor(view.element_type(), view.shape())});
    }
    return staged;
}

}  // namespace concat_expander_detail

bool CudaConcatExpander::expand(builder::StructuredKRELBuilder& builder,
                                analysis::AnalysisManager& analysis_manager) {
    return expand_concat_separately(builder, analysis_manager, node_);
}

bool CudaConcatExpander::expand_concat_separately(builder::StructuredKRELBuilder& builder,
                                                  analysis::AnalysisManager& analysis_manager,
                                                  math::tensor::ConcatNode& node) {
    using namespace concat_expander_detail;
    const std::optional<NodePlace> place = node_place(node);
    // Both refusals come before the first change to the program, so false leaves it as it was.
    if (!place || !node_alone_with_its_inputs(node)) {
        return false;
    }
    // One of the inputs is the result's pointer: a node with four inputs joins three tensors.
    const std::size_t tensors = node.inputs().size() - 1;
    std::vector<const data_flow::Memlet*> memlets;
    const data_flow::Memlet& result = concat_memlet(node, node.result());
    for (std::size_t i = 0; i < tensors; ++i) {
        memlets.push_back(&concat_memlet(node, node.input(i)));
    }
    // Every extent and the axis below come from the layouts, which only validation vouches for.
    node.validate(builder.subject());

    const DebugInfo block_info = place->block->debug_info();
    scf::Sequence& sequence = builder.add_sequence_before(*place->sequence, *place->block, block_info);
    const auto dim = static_cast<std::size_t>(node.dim());
    const CopyEnd target = end_of(result, static_cast<const data_flow::AccessNode&>(result.src()));
    std::vector<CopyEnd> sources;
    for (const data_flow::Memlet* memlet : memlets) {
        sources.push_back(end_of(*memlet, static_cast<const data_flow::AccessNode&>(memlet->src())));
    }
    // Decided while the sources still name the original containers, and kept until the end because
    // the redirected sources point at the layouts held here.
    const std::vector<StagedInput> staged = staged_inputs(builder, node, memlets);
    if (!staged.empty()) {
        scf::Block& allocations = builder.add_block(sequence, block_info);
        for (const StagedInput& stage : staged) {
            stdlib::add_malloc_node(builder, allocations, stage.buffer, stage.dense.total_size(),
                                    types::Pointer(stage.dense.element_type()), node.debug_info());
        }
        for (const StagedInput& stage : staged) {
            const CopyEnd buffer{stage.buffer, &stage.dense, node.debug_info(), node.debug_info()};
            // The copy keeps every index, hence the zero offset. All staging nests precede the
            // first nest that writes the result, so each buffer holds the input's values from
            // before any overwrite.
            add_copy_nest(builder, sequence, stage.dense.shape(), sources[stage.input], buffer, dim,
                          sym::zero(), block_info, node.debug_info());
            // From here on the input is read from its buffer with the dense layout; the loop below
            // needs no special case for staged inputs.
            sources[stage.input] = buffer;
        }
    }
    // Start of the current input along the axis, as the sum of the extents before it. Extents 2, 3
    // and 4 give offsets 0, 2 and 5; being symbolic, the extents need not be constants.
    sym::Expression offset = sym::zero();
    for (std::size_t t = 0; t < tensors; ++t) {
        const std::vector<sym::Expression>& shape = node.tensor_layouts()[t].shape();
        add_copy_nest(builder, sequence, shape, sources[t], target, dim, offset, block_info,
                      node.debug_info());
        offset = sym::add(offset, shape[dim]);
    }
    // The buffers are read by the nests above, so they can be released only after the last of
    // them.
    if (!staged.empty()) {
        scf::Block& frees = builder.add_block(sequence, block_info);
        for (const StagedInput& stage : staged) {
            stdlib::add_free_node(builder, frees, stage.buffer, types::Pointer(stage.dense.element_type()),
                                  node.debug_info());
        }
    }
    // Has to come last, since the sources, the target and the layouts used above refer to the node
    // and its memlets.
    remove_node_block(builder, analysis_manager, *place, node);
    return true;
}

// The nests are sequential maps with nothing specific to either target, so the same expansion
// serves here.
bool RocmConcatExpander::expand(builder::StructuredKRELBuilder& builder,
                                analysis::AnalysisManager& analysis_manager) {
    return CudaConcatExpander::expand_concat_separately(builder, analysis_manager, node_);
}

}  // namespace krel::offloading
