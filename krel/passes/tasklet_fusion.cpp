/*
 * Shortens chains of access nodes and assign tasklets in the data flow graph of one block. First
 * forward_loads turns source -> assign -> t -> readers into source -> readers, then store_results
 * turns producer -> t -> assign -> destination into producer -> destination. Both match on node
 * degrees and primitive types and ask container_allowed_accesses whether the temporary is used
 * elsewhere. They add the new memlet while the old ones can still be read from, and only then
 * remove the old edges and nodes.
 */
#include "krel/passes/tasklet_fusion.h"

#include <algorithm>
#include <memory>
#include <unordered_set>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/data_flow/tasklet.h"

namespace krel::passes {

namespace scf = structured_control_flow;
using data_flow::AccessNode;
using data_flow::DataFlowGraph;
using data_flow::Memlet;
using data_flow::Tasklet;

namespace {

bool is_scalar(const types::IType& type) {
    return type.type_id() == types::TypeID::Scalar;
}

// The memlet moves a scalar of the primitive.
bool moves_scalar(const Memlet& memlet, types::PrimitiveType primitive) {
    return is_scalar(memlet.base_type()) && memlet.base_type().primitive_type() == primitive;
}

// Tests the memlet's result type, not its base type, so a memlet with a non-scalar base type can
// still qualify. A null result type counts as no match.
bool results_in_scalar(const Memlet& memlet, const Function& function, types::PrimitiveType primitive) {
    const std::unique_ptr<types::IType> result = memlet.result_type(function);
    return result != nullptr && is_scalar(*result) && result->primitive_type() == primitive;
}

// Null for no edge as well as for two or more: the caller gets the one link of a chain or nothing.
Memlet* single_in(DataFlowGraph& graph, const data_flow::DataFlowNode& node) {
    return graph.in_degree(node) == 1 ? &*graph.in_edges(node).begin() : nullptr;
}

Memlet* single_out(DataFlowGraph& graph, const data_flow::DataFlowNode& node) {
    return graph.out_degree(node) == 1 ? &*graph.out_edges(node).begin() : nullptr;
}

Tasklet* assign_tasklet(data_flow::DataFlowNode& node) {
    auto* tasklet = dynamic_cast<Tasklet*>(&node);
    return tasklet != nullptr && tasklet->is_assign() ? tasklet : nullptr;
}

// The access nodes of the graph in element-id order, so that runs are repeatable.
std::vector<AccessNode*> access_snapshot(DataFlowGraph& graph) {
    std::vector<AccessNode*> nodes;
    for (AccessNode* node : graph.data_nodes()) {
        nodes.push_back(node);
    }
    std::sort(nodes.begin(), nodes.end(),
              [](const AccessNode* a, const AccessNode* b) { return a->element_id() < b->element_id(); });
    return nodes;
}

// No node of the container is written in the graph: every read of it in the block sees the same value.
bool unwritten_in(DataFlowGraph& graph, const AccessNode& source) {
    if (source.is_constant()) {
        return true;
    }
    for (const AccessNode* node : graph.data_nodes()) {
        if (!node->is_constant() && node->data() == source.data() && graph.in_degree(*node) > 0) {
            return false;
        }
    }
    return true;
}

// A copy of the edge list, so that callers can add and remove memlets while they walk it.
std::vector<Memlet*> in_memlets(DataFlowGraph& graph, const data_flow::DataFlowNode& node) {
    std::vector<Memlet*> result;
    for (Memlet& memlet : graph.in_edges(node)) {
        result.push_back(&memlet);
    }
    return result;
}

}  // namespace

TaskletFusion::TaskletFusion(builder::StructuredKRELBuilder& builder,
                             analysis::AnalysisManager& analysis_manager)
    : NonStoppingStructuredKRELVisitor(builder, analysis_manager),
      users_(analysis_manager.get<analysis::Users>()) {}

// Elements are compared by address, so a second access node for the same container already makes
// this false, even when it sits in another block.
bool TaskletFusion::container_allowed_accesses(const std::string& container, const Element* element) const {
    for (const analysis::User* user : users_.uses(container)) {
        const bool counts = user->use() == analysis::Use::READ || user->use() == analysis::Use::WRITE;
        if (counts && user->element() != element) {
            return false;
        }
    }
    return true;
}

bool TaskletFusion::accept(scf::Block& block) {
    // Both calls come before the results are joined; writing them directly into the || would skip
    // store_results whenever a load was forwarded.
    const bool forwarded = forward_loads(block);
    const bool stored = store_results(block);
    return forwarded || stored;
}

bool TaskletFusion::forward_loads(scf::Block& block) {
    DataFlowGraph& graph = block.dataflow();
    const Function& function = builder_.subject();
    // The snapshot holds raw pointers, and the merging of sources below can remove an access node
    // that has not had its turn yet. This set keeps the loop from touching it.
    std::unordered_set<const AccessNode*> removed;
    bool changed = false;
    for (AccessNode* t : access_snapshot(graph)) {
        if (removed.count(t) > 0) {
            continue;
        }
        Memlet* im = single_in(graph, *t);
        if (im == nullptr || graph.out_degree(*t) == 0 || !is_scalar(im->base_type())) {
            continue;
        }
        const types::PrimitiveType primitive = im->base_type().primitive_type();
        // The producer goes with the temporary: it must write nothing else.
        Tasklet* producer = assign_tasklet(im->src());
        Memlet* pm =
            producer == nullptr || graph.out_degree(*producer) != 1 ? nullptr : single_in(graph, *producer);
        auto* source = pm == nullptr ? nullptr : dynamic_cast<AccessNode*>(&pm->src());
        if (source == nullptr) {
            continue;
        }
        std::vector<Memlet*> readers;
        for (Memlet& m : graph.out_edges(*t)) {
            if (moves_scalar(m, primitive) && dynamic_cast<Tasklet*>(&m.dst()) != nullptr) {
                readers.push_back(&m);
            }
        }
        // All or nothing: one reader that is no tasklet, or that moves another type, keeps t. The
        // same primitive at pm, im and the readers means that no conversion, such as double to
        // float, is lost with the assign tasklet.
        if (readers.size() != graph.out_degree(*t) || !results_in_scalar(*pm, function, primitive) ||
            !container_allowed_accesses(t->data(), t)) {
            continue;
        }
        // The readers will read the source where they run instead of the copy made before: only sound
        // when nothing in the block writes the source's container.
        if (!unwritten_in(graph, *source)) {
            continue;
        }
        for (Memlet* m : readers) {
            auto& consumer = static_cast<Tasklet&>(m->dst());
            // The consumer may already read the source's container through another access node.
            // Such memlets are moved over to source with their own subsets, so that the consumer
            // reads the container through one node, and a node left without edges is removed.
            for (Memlet* other : in_memlets(graph, consumer)) {
                auto* other_source = dynamic_cast<AccessNode*>(&other->src());
                if (other_source == nullptr || other_source->is_constant() || other_source == t ||
                    other_source == source || other_source->data() != source->data()) {
                    continue;
                }
                builder_.add_memlet(block, *source, other->src_conn(), consumer, other->dst_conn(),
                                    other->subset(), other->base_type(), other->debug_info());
                builder_.remove_memlet(block, *other);
                source->set_debug_info(DebugInfo::merge(source->debug_info(), other_source->debug_info()));
                if (graph.in_degree(*other_source) == 0 && graph.out_degree(*other_source) == 0) {
                    builder_.remove_node(block, *other_source);
                    removed.insert(other_source);
                }
            }
            const DebugInfo info = DebugInfo::merge(
                pm->debug_info(),
                DebugInfo::merge(
                    producer->debug_info(),
                    DebugInfo::merge(im->debug_info(), DebugInfo::merge(t->debug_info(), m->debug_info()))));
            // The source end and subset come from pm, the consumer's connector from m. With t =
            // A[i] and b = t + 1, the addition now reads A[i] itself; three readers of t get three
            // such memlets.
            builder_.add_memlet(block, *source, pm->src_conn(), consumer, m->dst_conn(), pm->subset(),
                                pm->base_type(), info);
            builder_.remove_memlet(block, *m);
        }
        // pm and im had to last until here, because the new memlet of each reader is built from
        // them. The edges go before the nodes they join.
        builder_.remove_memlet(block, *pm);
        builder_.remove_memlet(block, *im);
        builder_.remove_node(block, *producer);
        builder_.remove_node(block, *t);
        removed.insert(t);
        changed = true;
    }
    return changed;
}

bool TaskletFusion::store_results(scf::Block& block) {
    DataFlowGraph& graph = block.dataflow();
    const Function& function = builder_.subject();
    bool changed = false;
    // No set of removed nodes is needed here: a step deletes only its own t and a tasklet, so the
    // access nodes still waiting in the snapshot remain valid.
    for (AccessNode* t : access_snapshot(graph)) {
        Memlet* in = single_in(graph, *t);
        Memlet* out = single_out(graph, *t);
        if (in == nullptr || out == nullptr || !is_scalar(in->base_type()) || !is_scalar(out->base_type())) {
            continue;
        }
        auto* producer = dynamic_cast<Tasklet*>(&in->src());
        Tasklet* copy = assign_tasklet(out->dst());
        Memlet* cm = copy == nullptr ? nullptr : single_out(graph, *copy);
        const types::PrimitiveType primitive = in->base_type().primitive_type();
        // The value will skip t, so in, out and cm must agree on the primitive or a conversion
        // would be lost. The producer stays, which is why it may have other outputs.
        if (producer == nullptr || cm == nullptr || out->base_type().primitive_type() != primitive ||
            !results_in_scalar(*cm, function, primitive) || !container_allowed_accesses(t->data(), t)) {
            continue;
        }
        const DebugInfo info = DebugInfo::merge(
            in->debug_info(),
            DebugInfo::merge(
                t->debug_info(),
                DebugInfo::merge(out->debug_info(), DebugInfo::merge(copy->debug_info(), cm->debug_info()))));
        // The connector comes from in, the destination and subset from cm: t = a + b followed by
        // C[i] = t becomes C[i] = a + b.
        builder_.add_memlet(block, *producer, in->src_conn(), cm->dst(), cm->dst_conn(), cm->subset(),
                            cm->base_type(), info);
        builder_.remove_memlet(block, *in);
        builder_.remove_memlet(block, *out);
        builder_.remove_memlet(block, *cm);
        builder_.remove_node(block, *t);
        builder_.remove_node(block, *copy);
        changed = true;
    }
    return changed;
}

}  // namespace krel::passes
