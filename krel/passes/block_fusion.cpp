#include "krel/passes/block_fusion.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/library_node.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/symbolic/symbolic.h"

namespace krel::passes {

namespace scf = structured_control_flow;
using data_flow::AccessNode;
using data_flow::DataFlowGraph;
using data_flow::DataFlowNode;

namespace {

bool is_plain_access(const DataFlowNode& node) {
    const auto* access = dynamic_cast<const AccessNode*>(&node);
    return access != nullptr && !access->is_constant();
}

// The symbol containers the graph writes; false when a library node forbids fusing the graph at all.
bool collect_symbol_writes(const Function& function, const DataFlowGraph& graph, bool no_libnodes,
                           std::unordered_set<std::string>& written) {
    for (const DataFlowNode& node : graph.nodes()) {
        if (const auto* library = dynamic_cast<const data_flow::LibraryNode*>(&node)) {
            if (no_libnodes || library->side_effect()) {
                return false;
            }
        } else if (is_plain_access(node) && graph.in_degree(node) > 0) {
            const auto& access = static_cast<const AccessNode&>(node);
            if (function.type(access.data()).is_symbol()) {
                written.insert(access.data());
            }
        }
    }
    return true;
}

// Whether a subset of a memlet or a library node of the graph reads one of the symbols.
bool reads_any(const DataFlowGraph& graph, const std::unordered_set<std::string>& symbols) {
    if (symbols.empty()) {
        return false;
    }
    const auto hit = [&](const symbolic::SymbolSet& atoms) {
        return std::any_of(atoms.begin(), atoms.end(),
                           [&](const symbolic::Symbol& atom) { return symbols.count(atom->get_name()) > 0; });
    };
    for (const data_flow::Memlet& memlet : graph.edges()) {
        for (const auto& index : memlet.subset()) {
            if (hit(symbolic::atoms(index))) {
                return true;
            }
        }
    }
    for (const DataFlowNode& node : graph.nodes()) {
        if (const auto* library = dynamic_cast<const data_flow::LibraryNode*>(&node);
            library && hit(library->symbols())) {
            return true;
        }
    }
    return false;
}

bool only_computational(const DataFlowGraph& graph) {
    return std::all_of(graph.edges().begin(), graph.edges().end(), [](const data_flow::Memlet& memlet) {
        return memlet.type() == data_flow::MemletType::Computational;
    });
}

// One state per component; the boundary is the sinks (first graph) or the sources (second graph).
std::vector<ComponentState> components(DataFlowGraph& graph, bool boundary_is_sinks) {
    const auto [count, component_of] = graph.weakly_connected_components();
    std::vector<ComponentState> states(count);
    for (DataFlowNode& node : graph.nodes()) {
        if (!is_plain_access(node)) {
            continue;
        }
        auto* access = static_cast<AccessNode*>(&node);
        ComponentState& state = states.at(component_of.at(&node));
        state.access_nodes.insert(access);
        if ((boundary_is_sinks ? graph.out_degree(node) : graph.in_degree(node)) == 0) {
            state.boundary_nodes.insert(access);
        }
    }
    return states;
}

// Every container the two components share keeps its order: the second graph only reads it. Its reads
// are joined to the node that holds the value the first graph leaves behind (a flow, or a container
// both only read); a write of it in the second graph could overtake a read or a write of the first.
bool keeps_order(const ComponentState& c1, const DataFlowGraph& second, const ComponentState& c2) {
    for (const AccessNode* a : c1.access_nodes) {
        for (const AccessNode* b : c2.access_nodes) {
            if (a->data() == b->data() && second.in_degree(*b) > 0) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

BlockFusion::BlockFusion(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager,
                         bool no_libnodes)
    : NonStoppingStructuredKRELVisitor(builder, analysis_manager), no_libnodes_(no_libnodes) {}

bool BlockFusion::accept(scf::Sequence& sequence) {
    using ChildEdit = builder::StructuredKRELBuilder::ChildEdit;
    // The last child kept is the left neighbour: a run of fusable blocks gathers in its first block.
    return builder_.edit_children(sequence, [&](scf::ControlFlowNode& right) {
        if (sequence.size() == 0 || right.element_type() != ElementType_Block) {
            return ChildEdit::keep();
        }
        scf::ControlFlowNode& left = sequence.at(sequence.size() - 1);
        if (left.element_type() != ElementType_Block) {
            return ChildEdit::keep();
        }
        auto& first = static_cast<scf::Block&>(left);
        auto& second = static_cast<scf::Block&>(right);
        if (!can_be_applied(first.dataflow(), second.dataflow())) {
            return ChildEdit::keep();
        }
        apply(first, second);
        return ChildEdit::remove();
    });
}

bool BlockFusion::can_be_applied(DataFlowGraph& first, DataFlowGraph& second) {
    const Function& function = builder_.subject();
    std::unordered_set<std::string> first_writes;
    std::unordered_set<std::string> second_writes;
    if (!collect_symbol_writes(function, first, no_libnodes_, first_writes) ||
        !collect_symbol_writes(function, second, no_libnodes_, second_writes)) {
        return false;
    }
    if (reads_any(first, second_writes) || reads_any(second, first_writes)) {
        return false;
    }
    if (!only_computational(first) || !only_computational(second)) {
        return false;
    }
    const std::vector<ComponentState> first_components = components(first, true);
    const std::vector<ComponentState> second_components = components(second, false);
    for (const ComponentState& c1 : first_components) {
        for (const ComponentState& c2 : second_components) {
            if (!keeps_order(c1, second, c2)) {
                return false;
            }
        }
    }
    return true;
}

void BlockFusion::apply(scf::Block& first, scf::Block& second) {
    DataFlowGraph& merged = first.dataflow();
    // Where a container of the second graph was last accessed in the first one. A written node is
    // preferred: a read of the same container elsewhere in the first graph must not stand for the value
    // the first graph leaves behind.
    std::unordered_map<std::string, AccessNode*> last;
    std::unordered_map<std::string, AccessNode*> last_written;
    for (DataFlowNode* node : merged.topological_sort()) {
        if (auto* access = dynamic_cast<AccessNode*>(node)) {
            last[access->data()] = access;
            if (merged.in_degree(*access) > 0) {
                last_written[access->data()] = access;
            }
        }
    }
    for (const auto& [data, access] : last_written) {
        last[data] = access;
    }
    std::unordered_set<const DataFlowNode*> existing;
    for (const DataFlowNode& node : merged.nodes()) {
        existing.insert(&node);
    }
    builder_.add_dataflow(second.dataflow(), first);

    // The copies of the second graph's sources that stand for a node of the first graph are joined to it.
    std::vector<AccessNode*> joined;
    for (DataFlowNode& node : merged.nodes()) {
        auto* access = dynamic_cast<AccessNode*>(&node);
        if (access == nullptr || existing.count(access) > 0 || merged.in_degree(*access) > 0) {
            continue;
        }
        const auto target = last.find(access->data());
        if (target != last.end() && target->second->is_constant() == access->is_constant()) {
            joined.push_back(access);
        }
    }
    std::sort(joined.begin(), joined.end(),
              [](const AccessNode* a, const AccessNode* b) { return a->element_id() < b->element_id(); });
    for (AccessNode* copy : joined) {
        AccessNode& target = *last.at(copy->data());
        std::vector<data_flow::Memlet*> outgoing;
        for (data_flow::Memlet& memlet : merged.out_edges(*copy)) {
            outgoing.push_back(&memlet);
        }
        for (data_flow::Memlet* memlet : outgoing) {
            builder_.add_memlet(first, target, memlet->src_conn(), memlet->dst(), memlet->dst_conn(),
                                memlet->subset(), memlet->base_type(), memlet->debug_info());
            builder_.remove_memlet(first, *memlet);
        }
        builder_.remove_node(first, *copy);
    }
    builder_.merge_sinks(first);
}

bool NoLibnodesBlockFusionPass::run_pass(builder::StructuredKRELBuilder& builder,
                                         analysis::AnalysisManager& analysis_manager) {
    BlockFusion fusion(builder, analysis_manager, true);
    return fusion.visit();
}

}  // namespace krel::passes
