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
#include "krel/ir/types/scalar.h"
#include "krel/targets/gpu/passes/expander_support.h"

namespace krel::offloading {

namespace concat_expander_detail {

namespace scf = structured_control_flow;
namespace sym = symbolic;

const data_flow::Memlet& concat_memlet(const math::tensor::ConcatNode& node, const std::string& connector) {
    const data_flow::Memlet* memlet = node.get_parent().in_edge_for_connector(node, connector);
    if (memlet == nullptr) {
        throw InvalidKRELException("ConcatNode: Cannot get in edge for connector: " + connector);
    }
    return *memlet;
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
    if (!place || !node_alone_with_its_inputs(node)) {
        return false;
    }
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
    const auto& target = static_cast<const data_flow::AccessNode&>(result.src());
    sym::Expression offset = sym::zero();
    for (std::size_t t = 0; t < tensors; ++t) {
        const std::vector<sym::Expression>& shape = node.tensor_layouts()[t].shape();
        scf::Sequence* body = &sequence;
        std::vector<sym::Expression> indices;
        for (const sym::Expression& extent : shape) {
            const std::string name = builder.find_new_name("_i");
            builder.add_container(name, types::Scalar(types::PrimitiveType::UInt64), false, false);
            const sym::Symbol index = sym::symbol(name);
            indices.push_back(index);
            body =
                &builder
                     .add_map(*body, index, sym::Lt(index, extent), sym::zero(), sym::add(index, sym::one()),
                              scf::ScheduleType_Sequential::create(), block_info)
                     .root();
        }
        const data_flow::Memlet& input = *memlets[t];
        const auto& source = static_cast<const data_flow::AccessNode&>(input.src());
        scf::Block& block = builder.add_block(*body, block_info);
        data_flow::AccessNode& from = builder.add_access(block, source.data(), source.debug_info());
        data_flow::AccessNode& to = builder.add_access(block, target.data(), target.debug_info());
        data_flow::Tasklet& copy =
            builder.add_tasklet(block, data_flow::TaskletCode::assign, "_out", {"_in"}, node.debug_info());
        builder.add_computational_memlet(block, from, static_cast<data_flow::CodeNode&>(copy), "_in", indices,
                                         input.base_type(), input.debug_info());
        std::vector<sym::Expression> placed = indices;
        placed[dim] = sym::add(indices[dim], offset);
        builder.add_computational_memlet(block, static_cast<data_flow::CodeNode&>(copy), "_out", to, placed,
                                         result.base_type(), result.debug_info());
        offset = sym::add(offset, shape[dim]);
    }
    remove_node_block(builder, analysis_manager, *place, node);
    return true;
}

bool RocmConcatExpander::expand(builder::StructuredKRELBuilder& builder,
                                analysis::AnalysisManager& analysis_manager) {
    return CudaConcatExpander::expand_concat_separately(builder, analysis_manager, node_);
}

}  // namespace krel::offloading
