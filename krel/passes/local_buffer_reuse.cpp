#include "krel/passes/local_buffer_reuse.h"

#include <exception>
#include <optional>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/dominance_analysis.h"
#include "krel/analysis/users.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/library_nodes/stdlib/allocation_nodes.h"
#include "krel/passes/copy_block_source.h"
#include "krel/passes/visitor_pass.h"
#include "krel/symbolic/symbolic.h"

namespace krel::passes {

namespace scf = structured_control_flow;

namespace local_buffer_reuse_detail {

scf::Block* block_at(scf::Sequence& sequence, std::size_t index) {
    if (index >= sequence.size() || sequence.at(index).element_type() != ElementType_Block) {
        return nullptr;
    }
    return &static_cast<scf::Block&>(sequence.at(index));
}

data_flow::LibraryNode* single_library_node(scf::Block& block) {
    data_flow::DataFlowGraph& graph = block.dataflow();
    if (!graph.tasklets().empty()) {
        return nullptr;
    }
    const auto nodes = graph.library_nodes();
    return nodes.size() == 1 ? *nodes.begin() : nullptr;
}

namespace {

const data_flow::AccessNode* container_node(const data_flow::DataFlowNode& node) {
    const auto* access = dynamic_cast<const data_flow::AccessNode*>(&node);
    return access == nullptr || access->is_constant() ? nullptr : access;
}

// One stage of a window as found: its blocks, its buffer, its output container and its node.
struct Stage {
    scf::Block* malloc_block = nullptr;
    scf::Block* copy_block = nullptr;
    data_flow::LibraryNode* node = nullptr;
    symbolic::Expression size;
    std::string buffer;
    std::string output;
};

// The buffer of a malloc block: the container at the end of its node's first outgoing memlet. A node
// without one, or one that ends elsewhere than at an access node, is no match.
std::optional<Stage> read_malloc(scf::Block* block) {
    if (block == nullptr) {
        return std::nullopt;
    }
    auto* malloc = dynamic_cast<stdlib::MallocNode*>(single_library_node(*block));
    if (malloc == nullptr) {
        return std::nullopt;
    }
    const data_flow::DataFlowGraph& graph = block->dataflow();
    const auto leaving = graph.out_edges(*malloc);
    if (leaving.begin() == leaving.end()) {
        return std::nullopt;
    }
    const data_flow::AccessNode* buffer = container_node((*leaving.begin()).dst());
    if (buffer == nullptr) {
        return std::nullopt;
    }
    Stage stage;
    stage.malloc_block = block;
    stage.size = malloc->size();
    stage.buffer = buffer->data();
    return stage;
}

// The node moves data through the connector from or to the container: a memlet from an access node of
// it into that input, or from that output into an access node of it.
bool meets_at(const data_flow::DataFlowGraph& graph, const data_flow::LibraryNode& node,
              const std::string& connector, const std::string& name) {
    for (const data_flow::Memlet& memlet : graph.in_edges(node)) {
        const data_flow::AccessNode* source = container_node(memlet.src());
        if (memlet.dst_conn() == connector && source != nullptr && source->data() == name) {
            return true;
        }
    }
    for (const data_flow::Memlet& memlet : graph.out_edges(node)) {
        const data_flow::AccessNode* target = container_node(memlet.dst());
        if (memlet.src_conn() == connector && target != nullptr && target->data() == name) {
            return true;
        }
    }
    return false;
}

// A convolution reading and writing one buffer needs the input and output element counts to agree.
bool keeps_element_count(const data_flow::LibraryNode& node) {
    const auto& conv = static_cast<const math::tensor::ConvNode&>(node);
    try {
        symbolic::Expression inputs = symbolic::one();
        for (const symbolic::Expression& extent : conv.geometry().shape) {
            inputs = symbolic::mul(inputs, extent);
        }
        return symbolic::eq(symbolic::expand(inputs), symbolic::expand(conv.num_output_elements()));
    } catch (const std::exception&) {
        return false;
    }
}

// The free of a buffer that has exactly three uses: the first use that is an access node in a block
// holding nothing but the free and that access node.
scf::Block* free_block_of(const std::string& name, const analysis::Users& users, analysis::User** user) {
    const std::list<analysis::User*> uses = users.uses(name);
    if (uses.size() != 3) {
        return nullptr;
    }
    for (analysis::User* use : uses) {
        if (dynamic_cast<data_flow::AccessNode*>(use->element()) == nullptr) {
            continue;
        }
        scf::ControlFlowNode* scope = analysis::Users::scope(use);
        if (scope == nullptr || scope->element_type() != ElementType_Block) {
            continue;
        }
        auto& block = static_cast<scf::Block&>(*scope);
        // Nothing else in the block, which goes whole: a pointer copy beside the free would go with it.
        if (dynamic_cast<stdlib::FreeNode*>(single_library_node(block)) != nullptr &&
            block.dataflow().nodes().size() == 2) {
            *user = use;
            return &block;
        }
    }
    return nullptr;
}

// The uses of the buffer that hand it to a free, wherever they are.
std::vector<analysis::User*> frees_of(const std::string& name, const analysis::Users& users) {
    std::vector<analysis::User*> result;
    for (analysis::User* use : users.uses(name)) {
        auto* access = dynamic_cast<data_flow::AccessNode*>(use->element());
        if (access == nullptr) {
            continue;
        }
        for (const data_flow::Memlet& memlet : access->get_parent().out_edges(*access)) {
            if (dynamic_cast<const stdlib::FreeNode*>(&memlet.dst()) != nullptr) {
                result.push_back(use);
                break;
            }
        }
    }
    return result;
}

// The child's index at or after `from`, or -1: the frees lie just behind their chain, where a forward look
// finds them at once while the sequence's own search rescans every child that an earlier rewrite shifted.
int index_from(scf::Sequence& sequence, const scf::ControlFlowNode& child, std::size_t from) {
    for (std::size_t k = from; k < sequence.size(); ++k) {
        if (&sequence.at(k) == &child) {
            return static_cast<int>(k);
        }
    }
    return -1;
}

// The stages of the window at k when its blocks have the shape of a chain, nothing looked up yet.
std::optional<std::vector<Stage>> match_shape(scf::Sequence& sequence, std::size_t k,
                                              const std::vector<StageKind>& kinds) {
    std::vector<Stage> stages;
    for (std::size_t j = 0; j < kinds.size(); ++j) {
        std::optional<Stage> stage = read_malloc(block_at(sequence, k + 3 * j));
        if (!stage || (j > 0 && !symbolic::eq(stages.front().size, stage->size))) {
            return std::nullopt;
        }
        stage->copy_block = block_at(sequence, k + 3 * j + 1);
        if (stage->copy_block == nullptr) {
            return std::nullopt;
        }
        stage->output = copy_block_source(*stage->copy_block, stage->buffer);
        scf::Block* node_block = block_at(sequence, k + 3 * j + 2);
        if (stage->output.empty() || node_block == nullptr) {
            return std::nullopt;
        }
        stage->node = single_library_node(*node_block);
        if (stage->node == nullptr || !kinds[j].is(*stage->node)) {
            return std::nullopt;
        }
        const data_flow::DataFlowGraph& graph = node_block->dataflow();
        // Every stage writes its own output container, and each later one reads the previous output.
        if (!meets_at(graph, *stage->node, kinds[j].output, stage->output) ||
            (j > 0 && !meets_at(graph, *stage->node, kinds[j].input, stages.back().output))) {
            return std::nullopt;
        }
        if (j > 0 && kinds[j].is_conv && !keeps_element_count(*stage->node)) {
            return std::nullopt;
        }
        stages.push_back(std::move(*stage));
    }
    return stages;
}

}  // namespace

bool rewrite_chains(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager,
                    scf::Sequence& sequence, const std::vector<StageKind>& kinds) {
    const std::size_t n = kinds.size();
    analysis::Users* users = nullptr;
    analysis::DominanceAnalysis* dominance = nullptr;
    bool changed = false;
    for (std::size_t k = 0; k + 3 * n - 1 < sequence.size(); ++k) {
        std::optional<std::vector<Stage>> stages = match_shape(sequence, k, kinds);
        if (!stages) {
            continue;
        }
        // Fetched at the first window of the walk's sequence that has the shape, before this sequence
        // changes; a change drops the analyses below, so no later sequence reads stale ones.
        if (users == nullptr) {
            users = &manager.get<analysis::Users>();
            dominance = &manager.get<analysis::DominanceAnalysis>();
        }
        std::vector<scf::Block*> frees(n, nullptr);
        std::vector<analysis::User*> free_users(n, nullptr);
        bool sound = true;
        for (std::size_t j = 1; j < n && sound; ++j) {
            frees[j] = free_block_of((*stages)[j].buffer, *users, &free_users[j]);
            auto* parent =
                frees[j] == nullptr ? nullptr : dynamic_cast<scf::Sequence*>(frees[j]->get_parent());
            // A free in this sequence lies behind the window, so that removing it leaves k in place.
            sound =
                parent != nullptr && (parent != &sequence || index_from(sequence, *frees[j], k + 3 * n) >= 0);
        }
        // An output container read elsewhere too would see the later stages' values.
        for (std::size_t j = 0; j + 1 < n && sound; ++j) {
            sound = users->num_uses((*stages)[j].output) == 3;
        }
        if (sound) {
            const std::vector<analysis::User*> first_frees = frees_of((*stages)[0].buffer, *users);
            sound = first_frees.size() <= 1;
            for (std::size_t j = 1; j < n && sound && !first_frees.empty(); ++j) {
                sound = dominance->post_dominates(*first_frees.front(), *free_users[j]);
            }
        }
        if (!sound) {
            continue;
        }
        for (std::size_t j = n - 1; j >= 1; --j) {
            for (data_flow::AccessNode* access : (*stages)[j].copy_block->dataflow().data_nodes()) {
                if (access->data() == (*stages)[j].buffer) {
                    access->data((*stages)[j - 1].output);
                }
            }
            builder.remove_child(sequence, k + 3 * j);
            auto& parent = static_cast<scf::Sequence&>(*frees[j]->get_parent());
            const int at =
                &parent == &sequence ? index_from(sequence, *frees[j], k) : parent.index(*frees[j]);
            builder.remove_child(parent, static_cast<std::size_t>(at));
        }
        changed = true;
    }
    if (changed) {
        manager.invalidate_all();
    }
    return changed;
}

}  // namespace local_buffer_reuse_detail

Pipeline local_buffer_reuse_pipeline() {
    using math::tensor::BatchNormNode;
    using math::tensor::ConvNode;
    using math::tensor::ReLUNode;
    Pipeline pipeline("LocalBufferReusePipeline");
    pipeline.add_pass<
        VisitorPass<LocalBufferReuseN<ConvNode, BatchNormNode, ReLUNode, ConvNode, BatchNormNode>>>();
    pipeline.add_pass<VisitorPass<LocalBufferReuseN<ConvNode, BatchNormNode, ReLUNode, ConvNode>>>();
    pipeline.add_pass<VisitorPass<LocalBufferReuseN<ConvNode, BatchNormNode, ReLUNode>>>();
    pipeline.add_pass<VisitorPass<LocalBufferReuseN<ConvNode, BatchNormNode>>>();
    pipeline.add_pass<VisitorPass<LocalBufferReuseN<BatchNormNode, ReLUNode>>>();
    return pipeline;
}

}  // namespace krel::passes
