#include "krel/passes/redundant_load_elimination.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/code_node.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/types/scalar.h"
#include "krel/symbolic/isl_text.h"

namespace krel::passes {

namespace redundant_loads {

namespace df = data_flow;

// The node's single memlet when it stores through the pointer from a code node; null otherwise.
df::Memlet* store_into(df::DataFlowGraph& graph, const df::AccessNode& node) {
    if (graph.in_edge_if_single(node) == nullptr) {
        return nullptr;
    }
    df::Memlet& store = *graph.in_edges(node).begin();
    if (!store.is_dst_pointed_to_write() || dynamic_cast<const df::CodeNode*>(&store.src()) == nullptr) {
        return nullptr;
    }
    return &store;
}

// Every outgoing memlet loads the stored element: the same subset and base type, through the pointer.
bool loads_only_the_stored_element(df::DataFlowGraph& graph, df::AccessNode& node, const df::Memlet& store,
                                   std::vector<df::Memlet*>& reads) {
    for (df::Memlet& load : graph.out_edges(node)) {
        if (!(load.base_type() == store.base_type()) || !load.is_src_pointed_to_read() ||
            !symbolic::vectors_of_expressions_match(load.subset(), store.subset())) {
            return false;
        }
        reads.push_back(&load);
    }
    return !reads.empty();
}

// What a scalar can hold: a register stands for one element, never for a pointer or an array.
bool stores_a_scalar(const df::Memlet& store, const Function& function) {
    return dynamic_cast<const types::Scalar*>(store.result_type(function).get()) != nullptr;
}

// The candidates of one block in creation order, each marked; nothing is changed.
class BlockTest {
public:
    BlockTest(df::DataFlowGraph& graph, const Function& function) : graph_(graph), function_(function) {}

    std::vector<std::unique_ptr<RedundantCandidate>> candidates() {
        for (df::DataFlowNode* node : graph_.topological_sort()) {
            position_.emplace(node, position_.size());
            auto* access = dynamic_cast<df::AccessNode*>(node);
            if (access != nullptr && !access->is_constant()) {
                meet(*access);
            }
        }
        for (const std::unique_ptr<RedundantCandidate>& candidate : candidates_) {
            candidate->other_access = accessed_elsewhere(*candidate);
        }
        return std::move(candidates_);
    }

private:
    void meet(df::AccessNode& access) {
        accesses_[access.data()].push_back(&access);
        df::Memlet* store = store_into(graph_, access);
        if (store == nullptr) {
            return;
        }
        const auto first = first_of_.find(access.data());
        if (first != first_of_.end()) {
            const bool same =
                symbolic::vectors_of_expressions_match(store->subset(), first->second->write->subset());
            (same ? first->second->rewritten_same : first->second->rewritten_other) = true;
            return;
        }
        auto candidate = std::make_unique<RedundantCandidate>();
        if (!loads_only_the_stored_element(graph_, access, *store, candidate->reads) ||
            !stores_a_scalar(*store, function_)) {
            return;
        }
        candidate->access = &access;
        candidate->write = store;
        first_of_.emplace(access.data(), candidate.get());
        candidates_.push_back(std::move(candidate));
    }

    // Some other access node of the container touches memory at its own place: anything but a later
    // store from a code node, whose own loads follow it.
    bool accessed_elsewhere(const RedundantCandidate& candidate) const {
        const std::size_t at = position_.at(candidate.access);
        for (df::AccessNode* other : accesses_.at(candidate.access->data())) {
            if (other != candidate.access &&
                (position_.at(other) < at || store_into(graph_, *other) == nullptr)) {
                return true;
            }
        }
        return false;
    }

    df::DataFlowGraph& graph_;
    const Function& function_;
    std::unordered_map<const df::DataFlowNode*, std::size_t> position_;
    std::unordered_map<std::string, std::vector<df::AccessNode*>> accesses_;
    std::unordered_map<std::string, RedundantCandidate*> first_of_;
    std::vector<std::unique_ptr<RedundantCandidate>> candidates_;
};

// The store goes into a fresh scalar that the loads read, and memory takes it by a copy unless a later
// store of the same element makes it dead.
// The name find_new_name("rle_") gives, searched from the run's last one on.
std::string fresh_name(const Function& function, std::uint64_t& next) {
    std::string name = "rle_" + std::to_string(next);
    while (function.exists(name)) {
        name = "rle_" + std::to_string(++next);
    }
    ++next;
    return name;
}

void rewrite(builder::StructuredKRELBuilder& builder, structured_control_flow::Block& block,
             const RedundantCandidate& candidate, std::uint64_t& next_name) {
    const std::unique_ptr<types::IType> element = candidate.write->result_type(builder.subject());
    const std::string name = fresh_name(builder.subject(), next_name);
    builder.add_container(name, *element, false, false);
    df::AccessNode& value = builder.add_access(block, name);
    builder.add_memlet(block, candidate.write->src(), candidate.write->src_conn(), value, "void", {},
                       *element);
    if (!candidate.rewritten_same) {
        df::Tasklet& copy = builder.add_tasklet(block, df::TaskletCode::assign, "out", {"in"});
        builder.add_memlet(block, value, "void", copy, "in", {}, *element);
        builder.add_memlet(block, copy, "out", *candidate.access, "void", candidate.write->subset(),
                           candidate.write->base_type(), candidate.write->debug_info());
    }
    for (df::Memlet* load : candidate.reads) {
        builder.add_memlet(block, value, "void", load->dst(), load->dst_conn(), {}, *element,
                           load->debug_info());
    }
    builder.remove_memlet(block, *candidate.write);
    for (const df::Memlet* load : candidate.reads) {
        builder.remove_memlet(block, *load);
    }
}

}  // namespace redundant_loads

bool RedundantLoadVisitor::visit(structured_control_flow::Block& block) {
    redundant_loads::BlockTest test(block.dataflow(), builder_.subject());
    for (const std::unique_ptr<RedundantCandidate>& candidate : test.candidates()) {
        if (candidate->rewritten_other || candidate->other_access) {
            continue;
        }
        redundant_loads::rewrite(builder_, block, *candidate, state_.next_name);
        ++state_.count;
    }
    return true;
}

bool RedundantLoadEliminationPass::run_pass(builder::StructuredKRELBuilder& builder,
                                            analysis::AnalysisManager&) {
    State state;
    RedundantLoadVisitor visitor(builder, state);
    builder.subject().root().accept(visitor);
    return state.count > 0;
}

}  // namespace krel::passes
