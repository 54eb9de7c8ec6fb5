/*
 * Two walks over a consumer's blocks, sequences and branches. The first gathers, per container in
 * write_subsets_, the distinct subsets the consumer reads, and gives up when an access does not
 * fit. The second redirects reads that match a candidate with use_temporary to that candidate's
 * scalar register. Both share the child and case helpers, where a true result from a visit ends
 * the walk at once and travels up to the caller.
 */
#include "krel/transformations/fusion/fusion_consumer_visitors.h"

#include <map>
#include <utility>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/sequence.h"
#include "krel/symbolic/isl_text.h"
#include "krel/transformations/fusion/graph_order.h"

namespace krel::transformations {

namespace {

namespace df = data_flow;
namespace scf = structured_control_flow;

using Subset = std::vector<symbolic::Expression>;

// Covers the half-open range from begin to end. The size is checked again on each step, so an end
// past the last child is harmless: begin 2 and end 9 on four children visits 2 and 3.
template <class Visitor>
bool visit_children(Visitor& visitor, scf::Sequence& sequence, std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end && k < sequence.size(); ++k) {
        if (sequence.at(k).accept(visitor)) {
            return true;
        }
    }
    return false;
}

template <class Visitor> bool visit_cases(Visitor& visitor, scf::IfElse& branch) {
    for (std::size_t k = 0; k < branch.size(); ++k) {
        scf::Sequence& body = branch.at(k).first;
        if (visit_children(visitor, body, 0, body.size())) {
            return true;
        }
    }
    return false;
}

// Returns a separate list, so a caller can add or remove nodes in the graph while looping over it.
// The by_element_id order decides the order in which subsets are first listed.
std::vector<df::AccessNode*> access_nodes(df::DataFlowGraph& graph) {
    std::vector<df::AccessNode*> result;
    for (df::DataFlowNode* node : fusion_order::by_element_id(graph.nodes())) {
        if (auto* access = dynamic_cast<df::AccessNode*>(node)) {
            result.push_back(access);
        }
    }
    return result;
}

}  // namespace

// ---- FusionConsumerSubsetVisitor ----

bool FusionConsumerSubsetVisitor::visit(scf::Block& node) {
    df::DataFlowGraph& graph = node.dataflow();
    for (df::AccessNode* access : access_nodes(graph)) {
        const auto written = write_subsets_.find(access->data());
        if (written == write_subsets_.end()) {
            continue;
        }
        // Creates the entry even when the consumer only writes the container, which then has an
        // empty list.
        std::vector<Subset>& listed = unique_subsets_[access->data()];
        const std::size_t in = graph.in_degree(*access);
        const std::size_t out = graph.out_degree(*access);
        if (in > 0 && out == 0) {
            continue;
        }
        // Pure writes were skipped above, so this stops the walk for a node that is both written
        // and read, and for one with no edges at all. Only pure reads go on.
        if ((in > 0) == (out > 0)) {
            return true;
        }
        // A read must have as many dimensions as the producer's write: a two-index write against a
        // one-index read ends the walk. Lists filled before that point stay partly filled.
        for (const df::Memlet& memlet : graph.out_edges(*access)) {
            if (memlet.type() != df::MemletType::Computational ||
                memlet.subset().size() != written->second->size()) {
                return true;
            }
            // The list outlives the block, so duplicates are dropped across the whole walk: reads
            // at i, i+1 and i again leave two entries.
            bool seen = false;
            for (const Subset& subset : listed) {
                seen = seen || symbolic::vectors_of_expressions_match(subset, memlet.subset());
            }
            if (!seen) {
                listed.push_back(memlet.subset());
            }
        }
    }
    return false;
}

bool FusionConsumerSubsetVisitor::visit(scf::Sequence& node) {
    return visit_children(*this, node, 0, node.size());
}

bool FusionConsumerSubsetVisitor::visit(scf::IfElse& node) {
    return visit_cases(*this, node);
}

// ---- FusionConsumerUpdateVisitor ----

bool FusionConsumerUpdateVisitor::visit(scf::Block& node) {
    df::DataFlowGraph& graph = node.dataflow();
    // Fixed before any rewriting, so register nodes added below are not visited as readers.
    std::vector<df::AccessNode*> readers;
    for (df::AccessNode* access : access_nodes(graph)) {
        if (graph.out_degree(*access) > 0) {
            readers.push_back(access);
        }
    }
    const Function& function = builder_.subject();
    for (df::AccessNode* access : readers) {
        // (memlet, candidate) for every computational read whose subset a candidate names.
        std::vector<std::pair<df::Memlet*, std::size_t>> matches;
        // Matches are gathered first because removing memlets inside this loop would change the
        // edges being iterated.
        for (df::Memlet& memlet : graph.out_edges(*access)) {
            if (memlet.type() != df::MemletType::Computational) {
                continue;
            }
            for (std::size_t k = 0; k < candidates_.size(); ++k) {
                const auto& candidate = candidates_[k];
                if (candidate.container == access->data() && candidate.use_temporary &&
                    symbolic::vectors_of_expressions_match(candidate.subset, memlet.subset())) {
                    matches.emplace_back(&memlet, k);
                    // The first matching candidate wins, so a memlet is listed at most once and is
                    // not rewired twice.
                    break;
                }
            }
        }
        if (matches.empty()) {
            continue;
        }
        bool one_candidate = true;
        for (const auto& match : matches) {
            one_candidate = one_candidate && match.second == matches.front().second;
        }
        // With a single candidate the node itself can be renamed to the register. The subsets
        // become empty because a register is a scalar.
        if (one_candidate) {
            const std::string& name = register_names_.at(matches.front().second);
            const types::IType& type = function.type(name);
            access->data(name);
            for (auto& match : matches) {
                match.first->set_subset({});
                match.first->set_base_type(type);
            }
            for (df::Memlet& memlet : graph.in_edges(*access)) {
                memlet.set_subset({});
                memlet.set_base_type(type);
            }
            continue;
        }
        // One node can carry only one name, so reads of several candidates are split. Matches 0,
        // 1, 0 give two register nodes, the first with two outgoing edges.
        std::map<std::size_t, df::AccessNode*> registers;
        for (const auto& [memlet, k] : matches) {
            const std::string& name = register_names_.at(k);
            df::AccessNode*& reader = registers[k];
            if (reader == nullptr) {
                reader = &builder_.add_access(node, name, DebugInfo());
            }
            df::DataFlowNode& destination = memlet->dst();
            // The connectors and debug info are copied because remove_memlet ends the life of the
            // memlet they come from.
            const std::string src_conn = memlet->src_conn();
            const std::string dst_conn = memlet->dst_conn();
            const DebugInfo debug_info = memlet->debug_info();
            builder_.remove_memlet(node, *memlet);
            builder_.add_memlet(node, *reader, src_conn, destination, dst_conn, {}, function.type(name),
                                debug_info);
        }
        // Reads that matched no candidate, or incoming writes, still need the original node, so it
        // goes only once it has no edges.
        if (graph.in_degree(*access) == 0 && graph.out_degree(*access) == 0) {
            builder_.remove_node(node, *access);
        }
    }
    return false;
}

bool FusionConsumerUpdateVisitor::visit(scf::Sequence& node) {
    return visit_children(*this, node, 0, node.size());
}

bool FusionConsumerUpdateVisitor::visit(scf::IfElse& node) {
    return visit_cases(*this, node);
}

// Limits the rewrite to part of a sequence, so children outside the range keep their original
// accesses.
bool FusionConsumerUpdateVisitor::dispatch_partial_sequence(scf::Sequence& sequence, std::size_t begin,
                                                            std::size_t end) {
    return visit_children(*this, sequence, begin, end);
}

}  // namespace krel::transformations
