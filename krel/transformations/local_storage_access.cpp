// How a loop uses the container local storage would stage: the access summary over the user walk, the
// side effects and While bodies that forbid staging, and the Reduce loops that accumulate into it.
#include <algorithm>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/base_user_visitor.h"
#include "krel/analysis/loop_analysis.h"
#include "krel/analysis/pointer_analyzers.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/library_node.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/gpu_schedule.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/structured/while.h"
#include "krel/library_nodes/core/barrier_local_node.h"
#include "krel/transformations/local_storage.h"
#include "krel/transformations/local_storage_walk.h"

namespace krel::transformations {

namespace {

namespace scf = structured_control_flow;

// Routes every report about the staged container into its summary; reports about other names are dropped.
class ContainerAccessPolicy {
public:
    // The name is copied but the summary is only borrowed, so the summary has to outlive the
    // policy.
    ContainerAccessPolicy(const std::string& container, LocalStorage::AccessSummary& summary)
        : container_(container), summary_(summary) {}

    void on_escape(const std::string& name, const scf::ControlFlowNode*, const Element*) {
        // Flags are only ever raised: once true, a later report about another name cannot clear
        // them, so the order of the reports does not matter.
        summary_.escapes = summary_.escapes || name == container_;
    }
    void on_overwrite(const std::string& name, const scf::ControlFlowNode*, const Element*) {
        // A new value for the pointer shares the escape flag, because the copies and the loop's
        // accesses would no longer be sure to mean the same memory.
        summary_.escapes = summary_.escapes || name == container_;
    }
    void on_read_via(const std::string& name, const scf::ControlFlowNode*, const data_flow::Memlet*) {
        summary_.reads = summary_.reads || name == container_;
    }
    void on_write_via(const std::string& name, const scf::ControlFlowNode*, const data_flow::Memlet*) {
        summary_.writes = summary_.writes || name == container_;
    }

    // These two accessors serve the visitor's own capture check, which raises the escape flag
    // directly instead of through an analyzer.
    const std::string& container() const { return container_; }
    LocalStorage::AccessSummary& summary() { return summary_; }

private:
    std::string container_;
    LocalStorage::AccessSummary& summary_;
};

// Each report goes to the analyzers that answer for it: the escape analyzer for leaked addresses, symbol
// reads and returns, the overwrite analyzer for a new pointer value, the used analyzer for reads and writes
// through the pointer. A library node that may keep the pointer (no metadata, or no promise not to capture
// it) lets it escape too: a copy of it could be used after the loop, behind the buffer's back. The
// analyzers are members, not bases: the overwrite analyzer's analyzer base is not virtual, and a second
// base of that kind beside the walk's would leave the walk's ambiguous.
class ContainerAccessVisitor : public analysis::BaseUserVisitor {
public:
    ContainerAccessVisitor(const StructuredKREL& ir, ContainerAccessPolicy& policy)
        : escape_(ir, policy), used_(ir, policy), overwrite_(ir, policy), policy_(policy) {}

    void use_as_symbol_read(const std::string& name, const scf::ControlFlowNode* node, const Element* element,
                            SymbolReadLocation location, int index,
                            symbolic::Expression expression) override {
        escape_.use_as_symbol_read(name, node, element, location, index, expression);
    }
    void use_as_symbol_write(const symbolic::Symbol& symbol, const scf::ControlFlowNode* node,
                             const Element* element, SymbolWriteLocation location) override {
        overwrite_.use_as_symbol_write(symbol, node, element, location);
    }
    void use_as_src_node(const std::string& name, const data_flow::AccessNode& node,
                         const data_flow::Memlet& memlet, const scf::Block& block) override {
        // A pointer handed to a library node is judged by what the node promises (check_capture): passing
        // it is no leak in itself.
        if (dynamic_cast<const data_flow::LibraryNode*>(&memlet.dst()) == nullptr) {
            escape_.use_as_src_node(name, node, memlet, block);
        }
        // The read is recorded whatever stands at the other end, so a pointer passed to a library
        // node still reaches the used analyzer although the escape analyzer was skipped.
        used_.use_as_src_node(name, node, memlet, block);
        check_capture(name, memlet, memlet.dst());
    }
    void use_as_dst_node(const std::string& name, const data_flow::AccessNode& node,
                         const data_flow::Memlet& memlet, const scf::Block& block) override {
        // An edge into an access node can mean a new pointer value or a write through the pointer,
        // so both analyzers see it and each picks out its own case. The possible library node is
        // the edge's source here, not its destination.
        overwrite_.use_as_dst_node(name, node, memlet, block);
        used_.use_as_dst_node(name, node, memlet, block);
        check_capture(name, memlet, memlet.src());
    }
    void use_as_return_src(const std::string& name, const scf::Return& node) override {
        escape_.use_as_return_src(name, node);
    }

private:
    void check_capture(const std::string& name, const data_flow::Memlet& memlet,
                       const data_flow::DataFlowNode& other) {
        // The walk reports every container of the body; without this filter, another container's
        // capture would mark the staged one as escaping.
        if (name != policy_.container()) {
            return;
        }
        const auto* library_node = dynamic_cast<const data_flow::LibraryNode*>(&other);
        if (library_node == nullptr) {
            return;
        }
        const data_flow::PointerAccessMetaHandle meta = library_node->pointer_access_type(memlet);
        // Missing metadata counts as a capture, and testing the handle first keeps an empty one
        // from being dereferenced.
        if (!meta || !meta->no_capture()) {
            policy_.summary().escapes = true;
        }
    }

    analysis::PointerEscapeAnalyzer<ContainerAccessPolicy> escape_;
    analysis::PointerUsedAnalyzer<ContainerAccessPolicy> used_;
    analysis::PointerOverwriteAnalyzer<ContainerAccessPolicy> overwrite_;
    ContainerAccessPolicy& policy_;
};

bool local_storage_reduce_lists(const scf::Reduce& reduce, const std::string& container) {
    const auto& reductions = reduce.reductions();
    return std::any_of(reductions.begin(), reductions.end(),
                       [&](const scf::ReductionInfo& info) { return info.container == container; });
}

// Null stands for a null node, a node that is no Reduce, and a Reduce that does not list the
// container, so callers can pass any node without testing its type first.
const scf::Reduce* local_storage_reduce_into(scf::ControlFlowNode* node, const std::string& container) {
    const auto* reduce = dynamic_cast<const scf::Reduce*>(node);
    return reduce != nullptr && local_storage_reduce_lists(*reduce, container) ? reduce : nullptr;
}

bool local_storage_side_effect_in(scf::Block& block) {
    for (const data_flow::LibraryNode* node : block.dataflow().library_nodes()) {
        // A local barrier is passed over before its side_effect is asked for, so a body that
        // already synchronises its threads is not refused for that alone.
        if (dynamic_cast<const data_flow::BarrierLocalNode*>(node) == nullptr && node->side_effect()) {
            return true;
        }
    }
    return false;
}

bool local_storage_block_accesses(const scf::Block& block, const std::string& container) {
    for (const data_flow::AccessNode* node : block.dataflow().data_nodes()) {
        // Reads and writes count alike: an access node naming the container is enough, whichever
        // way its edges run.
        if (node->data() == container) {
            return true;
        }
    }
    return false;
}

// Every block below the node, While bodies included.
void local_storage_every_block(scf::ControlFlowNode& node, const std::function<void(scf::Block&)>& visit) {
    for_each_local_storage_block(node, visit,
                                 [&](scf::While& inner) { local_storage_every_block(inner.root(), visit); });
}

// A loop is listed before its body is searched, which gives pre-order: a loop i holding j and then
// k yields i, j, k. A While or a branch adds no entry of its own, but loops inside it are found.
void local_storage_collect_loops(scf::ControlFlowNode& node, std::vector<scf::StructuredLoop*>& loops) {
    if (auto* sequence = dynamic_cast<scf::Sequence*>(&node)) {
        for (std::size_t k = 0; k < sequence->size(); ++k) {
            local_storage_collect_loops(sequence->at(k), loops);
        }
    } else if (auto* loop = dynamic_cast<scf::StructuredLoop*>(&node)) {
        loops.push_back(loop);
        local_storage_collect_loops(loop->root(), loops);
    } else if (auto* inner = dynamic_cast<scf::While*>(&node)) {
        local_storage_collect_loops(inner->root(), loops);
    } else if (auto* branches = dynamic_cast<scf::IfElse*>(&node)) {
        for (std::size_t k = 0; k < branches->size(); ++k) {
            local_storage_collect_loops(branches->at(k).first, loops);
        }
    }
}

}  // namespace

// Visits blocks in the order they stand in sequences and branches, descending through structured
// loops. The body of a While is never entered here; what happens to it is left to on_while.
void for_each_local_storage_block(scf::ControlFlowNode& node,
                                  const std::function<void(scf::Block&)>& on_block,
                                  const std::function<void(scf::While&)>& on_while) {
    if (auto* block = dynamic_cast<scf::Block*>(&node)) {
        on_block(*block);
    } else if (auto* sequence = dynamic_cast<scf::Sequence*>(&node)) {
        for (std::size_t k = 0; k < sequence->size(); ++k) {
            for_each_local_storage_block(sequence->at(k), on_block, on_while);
        }
    } else if (auto* loop = dynamic_cast<scf::StructuredLoop*>(&node)) {
        for_each_local_storage_block(loop->root(), on_block, on_while);
    } else if (auto* branches = dynamic_cast<scf::IfElse*>(&node)) {
        for (std::size_t k = 0; k < branches->size(); ++k) {
            for_each_local_storage_block(branches->at(k).first, on_block, on_while);
        }
    } else if (auto* inner = dynamic_cast<scf::While*>(&node); inner != nullptr && on_while) {
        on_while(*inner);
    }
}

std::vector<scf::StructuredLoop*> structured_loops_in_pre_order(scf::StructuredLoop& loop) {
    std::vector<scf::StructuredLoop*> loops;
    // The search starts at the body, so the given loop itself is not in the result; a caller that
    // needs it has to add it.
    local_storage_collect_loops(loop.root(), loops);
    return loops;
}

LocalStorage::AccessSummary LocalStorage::summarize(const StructuredKREL& ir, scf::StructuredLoop& loop,
                                                    const std::string& container) {
    // Declared before the policy and the visitor, which only hold references down to it, and
    // filled while the visit runs. A container the body does not touch leaves all three flags
    // false.
    AccessSummary summary;
    ContainerAccessPolicy policy(container, summary);
    ContainerAccessVisitor visitor(ir, policy);
    visitor.visit(loop.root());
    return summary;
}

bool LocalStorage::has_side_effect(scf::StructuredLoop& loop) {
    bool found = false;
    for_each_local_storage_block(
        loop.root(), [&](scf::Block& block) { found = found || local_storage_side_effect_in(block); });
    return found;
}

bool LocalStorage::while_uses_container(scf::StructuredLoop& loop, const std::string& container) {
    bool found = false;
    for_each_local_storage_block(
        loop.root(), [](scf::Block&) {},
        [&](scf::While& inner) {
            local_storage_every_block(inner, [&](scf::Block& block) {
                // A side effect counts even when the While never names the container, because the
                // accesses in the loop could not be ordered against it.
                found = found || local_storage_block_accesses(block, container) ||
                        local_storage_side_effect_in(block);
            });
        });
    return found;
}

bool LocalStorage::is_reduction_accumulator(scf::StructuredLoop& loop, const std::string& container,
                                            analysis::AnalysisManager& analysis_manager) {
    // The loop itself is tested first, so the loop analysis is only requested when that does not
    // settle the answer.
    if (local_storage_reduce_into(&loop, container) != nullptr) {
        return true;
    }
    auto& loops = analysis_manager.get<analysis::LoopAnalysis>();
    for (const auto& related : {loops.ancestors(&loop), loops.descendants(&loop)}) {
        for (scf::ControlFlowNode* node : related) {
            if (local_storage_reduce_into(node, container) != nullptr) {
                return true;
            }
        }
    }
    return false;
}

// The ancestors are checked before anything is collected, so a Reduce around the loop gives false
// with owners untouched. A true result with nothing appended means that no Reduce here accumulates
// into the container.
bool LocalStorage::collect_reduction_owners(scf::StructuredLoop& loop, const std::string& container,
                                            analysis::AnalysisManager& analysis_manager,
                                            std::vector<scf::Reduce*>& owners) {
    auto& loops = analysis_manager.get<analysis::LoopAnalysis>();
    for (scf::ControlFlowNode* node : loops.ancestors(&loop)) {
        if (local_storage_reduce_into(node, container) != nullptr) {
            return false;
        }
    }
    // In the body's pre-order, so that the owners' order does not follow addresses.
    std::vector<scf::Reduce*> candidates;
    // The loop goes in first because the pre-order list leaves it out; together they keep outer
    // Reduces ahead of the ones inside them.
    if (auto* own = dynamic_cast<scf::Reduce*>(&loop);
        own != nullptr && local_storage_reduce_lists(*own, container)) {
        candidates.push_back(own);
    }
    for (scf::StructuredLoop* inner : structured_loops_in_pre_order(loop)) {
        auto* reduce = dynamic_cast<scf::Reduce*>(inner);
        if (reduce != nullptr && local_storage_reduce_lists(*reduce, container)) {
            candidates.push_back(reduce);
        }
    }
    for (scf::Reduce* reduce : candidates) {
        // A GPU Reduce ends the collection at once, and entries appended before it stay: with
        // candidates A on the CPU and B on the GPU, the result is false and owners already holds
        // A. The list is meaningful only after true.
        if (gpu::is_gpu_schedule(reduce->schedule_type())) {
            return false;
        }
        // The caller's vector may already hold entries, so a Reduce present there is not added
        // twice and earlier entries keep their place.
        if (std::find(owners.begin(), owners.end(), reduce) == owners.end()) {
            owners.push_back(reduce);
        }
    }
    return true;
}

}  // namespace krel::transformations
