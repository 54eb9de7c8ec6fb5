#include "krel/targets/gpu/passes/buffer_reuse.h"

#include <algorithm>
#include <map>
#include <numeric>
#include <set>
#include <utility>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/data_transfer_elimination.h"
#include "krel/analysis/dominance_analysis.h"
#include "krel/analysis/users.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/stable_sort.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/structured/while.h"
#include "krel/ir/types/pointer.h"

namespace krel::passes {

namespace scf = structured_control_flow;
using offloading::DataOffloadingNode;

void add_edge(InterferenceGraph& graph, std::size_t a, std::size_t b) {
    if (a == b) {
        return;
    }
    graph.at(a).insert(b);
    graph.at(b).insert(a);
}

const data_flow::AccessNode* device_access(scf::Block& block, DataOffloadingNode& node) {
    data_flow::DataFlowGraph& graph = block.dataflow();
    if (node.is_alloc()) {
        for (const data_flow::Memlet& memlet : graph.out_edges(node)) {
            if (const auto* access = dynamic_cast<const data_flow::AccessNode*>(&memlet.dst())) {
                return access;
            }
        }
        return nullptr;
    }
    if ((node.is_free() || node.has_transfer()) && !node.inputs().empty()) {
        // The last input carries the device pointer of every node that does not allocate, in the base's
        // scheme and in the external node's alike; the first would be the host pointer of a copy. A copy
        // into an existing buffer counts too: it touches the buffer before its first use.
        for (const data_flow::Memlet* memlet : graph.in_edges_for_connector(node, node.inputs().back())) {
            if (const auto* access = dynamic_cast<const data_flow::AccessNode*>(&memlet->src())) {
                return access;
            }
        }
    }
    return nullptr;
}

analysis::User* user_for_element(analysis::Users& users, const std::string& container,
                                 const data_flow::AccessNode* access) {
    for (analysis::User* user : users.uses(container)) {
        if (user->element() == access) {
            return user;
        }
    }
    return nullptr;
}

BufferReuseMarker::BufferReuseMarker(builder::StructuredKRELBuilder& builder,
                                     analysis::AnalysisManager& manager, analysis::Users& users)
    : StructuredKRELVisitor(builder, manager), users(users), subject(builder.subject()) {}

void BufferReuseMarker::add_edge(std::size_t a, std::size_t b) {
    passes::add_edge(graph, a, b);
}

bool BufferReuseMarker::visit_internal(scf::Sequence& sequence) {
    for (std::size_t k = 0; k < sequence.size(); ++k) {
        scf::ControlFlowNode& child = sequence.at(k);
        if (auto* block = dynamic_cast<scf::Block*>(&child)) {
            process_block(*block);
        } else if (auto* nested = dynamic_cast<scf::Sequence*>(&child)) {
            visit_internal(*nested);
        } else if (auto* branches = dynamic_cast<scf::IfElse*>(&child)) {
            std::vector<std::pair<std::size_t, std::size_t>> ranges;
            for (std::size_t i = 0; i < branches->size(); ++i) {
                const std::size_t begin = candidates.size();
                visit_internal(branches->at(i).first);
                ranges.emplace_back(begin, candidates.size());
            }
            for (std::size_t i = 0; i < ranges.size(); ++i) {
                for (std::size_t j = i + 1; j < ranges.size(); ++j) {
                    for (std::size_t a = ranges[i].first; a < ranges[i].second; ++a) {
                        for (std::size_t b = ranges[j].first; b < ranges[j].second; ++b) {
                            add_edge(a, b);
                        }
                    }
                }
            }
        } else if (auto* loop = dynamic_cast<scf::StructuredLoop*>(&child)) {
            visit_internal(loop->root());
        } else if (auto* repeat = dynamic_cast<scf::While*>(&child)) {
            // Skipping the body would open its buffers only at their free, looking disjoint from every
            // buffer live inside the loop.
            visit_internal(repeat->root());
        }
    }
    return false;
}

void BufferReuseMarker::process_block(scf::Block& block) {
    data_flow::DataFlowGraph& graph = block.dataflow();
    // Every memlet at an access node that does not end at an offloading node is a use: a code node's,
    // and a copy between two access nodes, both of whose containers it uses. Opened in name order.
    std::set<std::string> used;
    for (const data_flow::Memlet& memlet : graph.edges()) {
        const auto* src = dynamic_cast<const data_flow::AccessNode*>(&memlet.src());
        const auto* dst = dynamic_cast<const data_flow::AccessNode*>(&memlet.dst());
        if (src != nullptr && dynamic_cast<const DataOffloadingNode*>(&memlet.dst()) == nullptr) {
            used.insert(src->data());
        }
        if (dst != nullptr && dynamic_cast<const DataOffloadingNode*>(&memlet.src()) == nullptr) {
            used.insert(dst->data());
        }
    }

    struct PendingFree {
        const data_flow::AccessNode* access;
        DataOffloadingNode* node;
        std::string container;
    };
    std::vector<PendingFree> frees;
    // The graph keeps no node order; element ids give one that every run repeats.
    std::vector<DataOffloadingNode*> offloads;
    for (data_flow::DataFlowNode& node : graph.nodes()) {
        if (auto* offload = dynamic_cast<DataOffloadingNode*>(&node)) {
            offloads.push_back(offload);
        }
    }
    std::sort(offloads.begin(), offloads.end(), [](const DataOffloadingNode* a, const DataOffloadingNode* b) {
        return a->element_id() < b->element_id();
    });
    for (DataOffloadingNode* node : offloads) {
        const data_flow::AccessNode* access = device_access(block, *node);
        if (access == nullptr) {
            continue;
        }
        const std::string& name = access->data();
        if (node->has_transfer()) {
            transferred.insert(name);
            allocs.erase(name);
        } else if (node->is_alloc()) {
            if (transferred.count(name) == 0) {
                allocs[name] = AllocRec{&block, node, access};
            }
        } else if (node->is_free()) {
            frees.push_back({access, node, name});
        }
    }
    for (const std::string& container : used) {
        assign(container);
    }
    for (const PendingFree& pending : frees) {
        close(pending.container, block, *pending.node, pending.access);
    }
}

void BufferReuseMarker::assign(const std::string& container) {
    const auto found = allocs.find(container);
    if (found == allocs.end()) {
        return;
    }
    const AllocRec record = found->second;
    allocs.erase(found);
    Candidate candidate;
    candidate.container = container;
    candidate.primitive_type = subject.type(container).primitive_type();
    candidate.size = record.node->size();
    candidate.alloc_block = record.block;
    candidate.alloc_node = record.node;
    candidate.alloc_user = user_for_element(users, container, record.access);
    const std::size_t index = candidates.size();
    candidates.push_back(std::move(candidate));
    graph.emplace_back();
    for (const std::size_t other : live) {
        add_edge(index, other);
    }
    live.push_back(index);
    active[container] = index;
}

void BufferReuseMarker::close(const std::string& container, scf::Block& block, DataOffloadingNode& node,
                              const data_flow::AccessNode* access) {
    if (active.count(container) == 0) {
        assign(container);
    }
    const auto found = active.find(container);
    if (found == active.end()) {
        return;
    }
    const std::size_t index = found->second;
    Candidate& candidate = candidates[index];
    candidate.free_block = &block;
    candidate.free_node = &node;
    candidate.free_user = user_for_element(users, container, access);
    live.erase(std::remove(live.begin(), live.end(), index), live.end());
    active.erase(found);
}

int ordering(const Candidate& a, const Candidate& b, analysis::DominanceAnalysis& dominance) {
    if (!a.complete() || !b.complete()) {
        return 0;
    }
    if (dominance.dominates(*a.free_user, *b.alloc_user)) {
        return 1;
    }
    if (dominance.dominates(*b.free_user, *a.alloc_user)) {
        return 2;
    }
    return 0;
}

bool in_range(const Candidate& candidate, analysis::User* user, analysis::DominanceAnalysis& dominance) {
    return candidate.complete() && user != nullptr && dominance.dominates(*candidate.alloc_user, *user) &&
           dominance.post_dominates(*candidate.free_user, *user);
}

bool data_serialized(const Candidate& first, const Candidate& second, analysis::Users& users,
                     analysis::DominanceAnalysis& dominance) {
    const auto third = [&](const analysis::User* user) {
        return user->container() != first.container && user->container() != second.container;
    };
    std::unordered_set<std::string> written;
    for (analysis::User* user : users.writes()) {
        if (third(user) && in_range(first, user, dominance)) {
            written.insert(user->container());
        }
    }
    if (written.empty()) {
        return false;
    }
    for (analysis::User* user : users.uses()) {
        if (third(user) && written.count(user->container()) > 0 && in_range(second, user, dominance)) {
            return true;
        }
    }
    return false;
}

namespace {

// A member may take the representative's name: a transient pointer of the same pointee type (its uses
// are renamed and its container dropped), allocated by the same target, with a size just as known.
bool mergeable(const StructuredKREL& subject, const Candidate& representative, const Candidate& member) {
    if (member.container == representative.container) {
        return true;
    }
    if (!subject.is_transient(member.container)) {
        return false;
    }
    const auto* own = dynamic_cast<const types::Pointer*>(&subject.type(member.container));
    const auto* kept = dynamic_cast<const types::Pointer*>(&subject.type(representative.container));
    if (own == nullptr || kept == nullptr || own->has_pointee_type() != kept->has_pointee_type() ||
        (own->has_pointee_type() && !(own->pointee_type() == kept->pointee_type()))) {
        return false;
    }
    return member.alloc_node->is_same_target(*representative.alloc_node) &&
           member.size.is_null() == representative.size.is_null();
}

// One colour class to rewrite, decided before anything changes.
struct MergePlan {
    std::vector<std::size_t> members;
    std::size_t first = 0;
    std::size_t last = 0;
};

// The kept allocation must come before every other member's range and the kept free after it; with the
// nodes of one loop body (or none), so that each pass through it allocates and frees once, and the kept
// free on every way out of each member's free. Otherwise the class is left alone.
bool plan_class(const std::vector<Candidate>& candidates, MergePlan& plan,
                analysis::DominanceAnalysis& dominance) {
    const scf::ControlFlowNode* scope =
        analysis::enclosing_loop(candidates[plan.members.front()].alloc_block);
    for (const std::size_t member : plan.members) {
        const Candidate& c = candidates[member];
        if (analysis::enclosing_loop(c.alloc_block) != scope ||
            analysis::enclosing_loop(c.free_block) != scope) {
            return false;
        }
    }
    // At most one member can come before (after) all others, and a member that does ends every
    // tournament it enters, so one pass finds the only possible one and a second confirms it.
    std::size_t first = plan.members.front();
    std::size_t last = plan.members.front();
    for (const std::size_t m : plan.members) {
        if (ordering(candidates[m], candidates[first], dominance) == 1) {
            first = m;
        }
        if (ordering(candidates[last], candidates[m], dominance) == 1) {
            last = m;
        }
    }
    for (const std::size_t m : plan.members) {
        if (m == first || m == last) {
            continue;
        }
        if (ordering(candidates[first], candidates[m], dominance) != 1 ||
            ordering(candidates[m], candidates[last], dominance) != 1 ||
            !dominance.post_dominates(*candidates[last].free_user, *candidates[m].free_user)) {
            return false;
        }
    }
    if (first == last || ordering(candidates[first], candidates[last], dominance) != 1 ||
        !dominance.post_dominates(*candidates[last].free_user, *candidates[first].free_user)) {
        return false;
    }
    plan.first = first;
    plan.last = last;
    return true;
}

// Removes the node with its memlets and the access nodes only it used; a block left empty is noted for
// one sweep over its sequence (removing blocks one by one would search and shift the sequence each time).
void remove_offload(builder::StructuredKRELBuilder& builder, scf::Block& block, DataOffloadingNode& node,
                    std::map<scf::Sequence*, std::unordered_set<const scf::ControlFlowNode*>>& emptied) {
    builder.clear_code_node_legacy(block, node);
    const auto nodes = block.dataflow().nodes();
    auto* parent = dynamic_cast<scf::Sequence*>(block.get_parent());
    if (nodes.begin() == nodes.end() && parent != nullptr) {
        emptied[parent].insert(&block);
    }
}

}  // namespace

bool DeviceBufferReusePass::run_pass(builder::StructuredKRELBuilder& builder,
                                     analysis::AnalysisManager& manager) {
    analysis::Users& users = manager.get<analysis::Users>();
    analysis::DominanceAnalysis& dominance = manager.get<analysis::DominanceAnalysis>();
    BufferReuseMarker marker(builder, manager, users);
    marker.visit();
    std::vector<Candidate>& candidates = marker.candidates;
    InterferenceGraph& graph = marker.graph;
    const std::size_t n = candidates.size();
    if (n < 2) {
        return false;
    }

    // Incomplete candidates stay alone; so do containers with several candidates, since renaming one
    // renames every life of the name.
    std::map<std::string, std::size_t> lives;
    for (const Candidate& candidate : candidates) {
        ++lives[candidate.container];
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (!candidates[i].complete() || lives[candidates[i].container] > 1) {
            for (std::size_t j = 0; j < n; ++j) {
                add_edge(graph, i, j);
            }
        }
    }

    if (check_serialization) {
        for (std::size_t i = 0; i + 1 < n; ++i) {
            for (std::size_t j = i + 1; j < n; ++j) {
                if (graph[i].count(j) > 0 || candidates[i].primitive_type != candidates[j].primitive_type) {
                    continue;
                }
                const int order = ordering(candidates[i], candidates[j], dominance);
                if (order == 0 ||
                    (order == 1 && !data_serialized(candidates[i], candidates[j], users, dominance)) ||
                    (order == 2 && !data_serialized(candidates[j], candidates[i], users, dominance))) {
                    add_edge(graph, i, j);
                }
            }
        }
    }

    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    krel::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const symbolic::Expression& x = candidates[a].size;
        const symbolic::Expression& y = candidates[b].size;
        return !x.is_null() && !y.is_null() && symbolic::is_true(symbolic::Gt(x, y));
    });

    // A class is blocked for s when one of s's neighbours is in it; neighbours are few where lives are
    // short, so this stays linear in the edges.
    std::vector<std::vector<std::size_t>> groups;
    std::vector<std::size_t> colour(n, n);
    for (const std::size_t s : order) {
        std::unordered_set<std::size_t> blocked;
        for (const std::size_t neighbour : graph[s]) {
            if (colour[neighbour] < n) {
                blocked.insert(colour[neighbour]);
            }
        }
        std::size_t chosen = groups.size();
        for (std::size_t g = 0; g < groups.size(); ++g) {
            if (candidates[groups[g].front()].primitive_type == candidates[s].primitive_type &&
                blocked.count(g) == 0) {
                chosen = g;
                break;
            }
        }
        if (chosen == groups.size()) {
            groups.emplace_back();
        }
        groups[chosen].push_back(s);
        colour[s] = chosen;
    }

    const StructuredKREL& subject = builder.subject();
    std::vector<MergePlan> plans;
    for (const std::vector<std::size_t>& group : groups) {
        MergePlan plan;
        for (const std::size_t member : group) {
            if (mergeable(subject, candidates[group.front()], candidates[member])) {
                plan.members.push_back(member);
            }
        }
        if (plan.members.size() >= 2 && plan_class(candidates, plan, dominance)) {
            plans.push_back(std::move(plan));
        }
    }

    // Every rename first, through the users found before any change (walking the whole tree once per
    // member would cost the square of the function's size); then the sizes and the removals.
    for (const MergePlan& plan : plans) {
        const std::string& name = candidates[plan.members.front()].container;
        for (const std::size_t member : plan.members) {
            const std::string container = candidates[member].container;
            if (container == name) {
                continue;
            }
            for (analysis::User* user : users.uses(container)) {
                if (user->element() != nullptr) {
                    user->element()->replace(symbolic::symbol(container), symbolic::symbol(name));
                }
            }
            builder.remove_container(container);
        }
    }
    std::map<scf::Sequence*, std::unordered_set<const scf::ControlFlowNode*>> emptied;
    for (const MergePlan& plan : plans) {
        symbolic::Expression size = candidates[plan.members.front()].size;
        for (const std::size_t member : plan.members) {
            if (!size.is_null()) {
                size = symbolic::max(size, candidates[member].size);
            }
        }
        candidates[plan.first].alloc_node->set_size(size);
        for (const std::size_t member : plan.members) {
            Candidate& c = candidates[member];
            if (member != plan.first) {
                remove_offload(builder, *c.alloc_block, *c.alloc_node, emptied);
            }
            if (member != plan.last) {
                remove_offload(builder, *c.free_block, *c.free_node, emptied);
            }
        }
    }
    for (auto& [sequence, blocks] : emptied) {
        builder.edit_children(*sequence, [&blocks](scf::ControlFlowNode& child) {
            return blocks.count(&child) > 0 ? builder::StructuredKRELBuilder::ChildEdit::remove()
                                            : builder::StructuredKRELBuilder::ChildEdit::keep();
        });
    }
    return !plans.empty();
}

}  // namespace krel::passes
