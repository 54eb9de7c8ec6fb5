/*
 * Folds multiplications into the einsum node they feed: if t = x * y is used by nothing but the
 * node, the node reads x and y itself, and the tasklet and t's access node disappear. plan_extend
 * collects the new inputs and the pieces to delete without touching the graph; can_be_applied
 * keeps just its verdict, and apply computes the plan again and carries it out. The plan points
 * into the live graph, so apply builds and wires the new node before it removes anything. One
 * application folds one level of multiplications.
 */
#include "krel/transformations/einsum_extend.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/users.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/constant_node.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/structured/block.h"
#include "krel/library_nodes/tensor/einsum_node.h"
#include "krel/transformations/einsum_description.h"
#include "krel/transformations/einsum_lift.h"

namespace krel::transformations {

namespace {

namespace df = data_flow;
using math::tensor::EinsumNode;

// Returns the first memlet on the connector, or null when the input is not fed.
const df::Memlet* extend_feeding_memlet(const df::DataFlowGraph& graph, const EinsumNode& node,
                                        const std::string& connector) {
    for (const df::Memlet& memlet : graph.in_edges(node)) {
        if (memlet.dst_conn() == connector) {
            return &memlet;
        }
    }
    return nullptr;
}

// The multiplication that input `position` can be folded through, or null: the feeding access node
// carries only the product of an fp_mul of this block, and no other use of its container exists.
const df::Tasklet* foldable_multiplication(const EinsumNode& node, std::size_t position,
                                           const df::Memlet& feed, analysis::Users& users,
                                           const Function& function) {
    const df::DataFlowGraph& graph = node.get_parent();
    const auto* access = dynamic_cast<const df::AccessNode*>(&feed.src());
    // One edge in and one out mean that the product has a single source and that the einsum node
    // is its sole reader in this graph. A constant has no producing tasklet to fold.
    if (access == nullptr || dynamic_cast<const df::ConstantNode*>(access) != nullptr ||
        graph.in_degree(*access) != 1 || graph.out_degree(*access) != 1) {
        return nullptr;
    }
    const df::Memlet& product = *graph.in_edges(*access).begin();
    const auto* multiplication = dynamic_cast<const df::Tasklet*>(&product.src());
    // The product must be stored at the very indices the node reads at this position. If the
    // tasklet wrote t[i] and the node read t[j], replacing t by its factors would change the
    // value.
    if (multiplication == nullptr || multiplication->code() != df::TaskletCode::fp_mul ||
        graph.out_degree(*multiplication) != 1 ||
        !symbolic::all_eq(product.subset(), node.in_indices(position))) {
        return nullptr;
    }
    const std::string& container = access->data();
    // After the fold the product is no longer stored, so another read of the container anywhere in
    // the function would miss it. The container must therefore be transient, with one write and
    // one read in total.
    if (!function.exists(container) || !function.is_transient(container) || users.num_uses(container) != 2 ||
        users.num_writes(container) != 1 || users.num_reads(container) != 1) {
        return nullptr;
    }
    // The counts alone do not say where the two uses are; these lookups tie both to this access
    // node. The const_cast serves the lookup and modifies nothing.
    auto* element = const_cast<df::AccessNode*>(access);
    if (!users.has_user(container, element, analysis::Use::WRITE) ||
        !users.has_user(container, element, analysis::Use::READ)) {
        return nullptr;
    }
    // The operands' sources become direct sources of the einsum node, wired like access nodes, so
    // any other kind of source is refused. Constants pass, being access nodes too.
    for (const df::Memlet& operand : graph.in_edges(*multiplication)) {
        if (dynamic_cast<const df::AccessNode*>(&operand.src()) == nullptr) {
            return nullptr;
        }
    }
    return multiplication;
}

// The inputs of the node after the fold: folded ones expanded in the order of the multiplication's
// memlets; none when two of them would share a name.
struct ExtendPlan {
    // The accumulator has no entry in inputs or in_indices but does have one in feeds, which is
    // therefore one longer.
    std::vector<std::string> inputs;
    std::vector<std::vector<symbolic::Expression>> in_indices;
    // Per new input: the node feeding it, the memlet whose type it takes and the debug info.
    struct Feed {
        df::DataFlowNode* source;
        // Points at the type held by an existing memlet, so it must be read before that memlet is
        // removed.
        const types::IType* base_type;
        DebugInfo debug_info;
    };
    std::vector<Feed> feeds;
    std::vector<const df::Memlet*> memlets_to_remove;
    std::vector<const df::DataFlowNode*> nodes_to_remove;
    DebugInfo debug_info;
    bool folded = false;
};

// Fills the plan in one walk over the inputs. It returns false when an input is unfed, when names
// collide or when nothing can be folded; the plan is then not to be used.
bool plan_extend(const EinsumNode& node, analysis::Users& users, const Function& function, ExtendPlan& plan) {
    const df::DataFlowGraph& graph = node.get_parent();
    plan.debug_info = node.debug_info();
    std::set<std::string> names;
    // The last input is the accumulator. It is carried over but never folded, because the node
    // needs it as the running value and not as a factor.
    const std::size_t last = node.inputs().size() - 1;
    for (std::size_t i = 0; i <= last; ++i) {
        const std::string& connector = node.input(i);
        const df::Memlet* feed = extend_feeding_memlet(graph, node, connector);
        if (feed == nullptr) {
            return false;
        }
        const df::Tasklet* multiplication =
            i < last ? foldable_multiplication(node, i, *feed, users, function) : nullptr;
        if (multiplication != nullptr) {
            for (const df::Memlet& operand : graph.in_edges(*multiplication)) {
                // The new name joins the node's connector and the tasklet's: input "a" fed by a
                // product of "x" and "y" becomes "ax" and "ay". The operand's subset becomes the
                // index list of that input, so with t[i] = x[i] * y[j] the node gets the indices i
                // and j in place of t's.
                plan.inputs.push_back(connector + operand.dst_conn());
                plan.in_indices.push_back(operand.subset());
                plan.feeds.push_back({const_cast<df::DataFlowNode*>(&operand.src()), &operand.base_type(),
                                      DebugInfo::merge(feed->debug_info(), operand.debug_info())});
                plan.memlets_to_remove.push_back(&operand);
            }
            // There is exactly one outgoing memlet here, as foldable_multiplication has checked.
            plan.memlets_to_remove.push_back(&*graph.out_edges(*multiplication).begin());
            plan.debug_info = DebugInfo::merge(plan.debug_info, multiplication->debug_info());
            plan.nodes_to_remove.push_back(multiplication);
            plan.nodes_to_remove.push_back(&feed->src());
            plan.folded = true;
        } else {
            if (i < last) {
                plan.inputs.push_back(connector);
                plan.in_indices.push_back(node.in_indices(i));
            }
            plan.feeds.push_back(
                {const_cast<df::DataFlowNode*>(&feed->src()), &feed->base_type(), feed->debug_info()});
        }
        // Applies to unfolded inputs and the accumulator as well, since the whole node is replaced
        // and its old memlets go with it.
        plan.memlets_to_remove.push_back(feed);
    }
    // Joined names can collide even when the parts differ: "a" with "bc" and "ab" with "c" both
    // give "abc". Connectors must be unique for the wiring to be unambiguous, so such a node is
    // refused, as is a name equal to the accumulator's.
    for (const std::string& input : plan.inputs) {
        if (input == EinsumNode::accumulator || !names.insert(input).second) {
            return false;
        }
    }
    return plan.folded;
}

}  // namespace

EinsumExtend::EinsumExtend(EinsumNode& einsum_node) : einsum_node_(einsum_node) {}

std::string EinsumExtend::name() const {
    return "EinsumExtend";
}

bool EinsumExtend::can_be_applied(builder::StructuredKRELBuilder& builder,
                                  analysis::AnalysisManager& analysis_manager) {
    const df::DataFlowGraph& graph = einsum_node_.get_parent();
    // apply builds the new node with an empty dimension list, so a node that has dimensions would
    // lose them and is refused. The test for a block backs the static_cast in apply.
    if (!einsum_node_.dims().empty() || graph.in_degree(einsum_node_) == 0 ||
        dynamic_cast<const structured_control_flow::Block*>(graph.get_parent()) == nullptr) {
        return false;
    }
    ExtendPlan plan;
    return plan_extend(einsum_node_, analysis_manager.get<analysis::Users>(), builder.subject(), plan);
}

void EinsumExtend::apply(builder::StructuredKRELBuilder& builder,
                         analysis::AnalysisManager& analysis_manager) {
    df::DataFlowGraph& graph = einsum_node_.get_parent();
    auto& block = *static_cast<structured_control_flow::Block*>(graph.get_parent());
    ExtendPlan plan;
    // The verdict is not tested again, so can_be_applied must have returned true on this same
    // graph.
    plan_extend(einsum_node_, analysis_manager.get<analysis::Users>(), builder.subject(), plan);

    // The new node stands beside the old one for now; the old node, its memlets and the planned
    // types must survive until they have been copied.
    auto& node = builder.add_library_node<EinsumNode>(block, plan.debug_info, plan.inputs,
                                                      std::vector<math::tensor::EinsumDimension>{},
                                                      einsum_node_.out_indices(), plan.in_indices, true);
    new_einsum_node_ = &node;
    // feeds follows the order of the new node's inputs, the accumulator last. The memlets get an
    // empty subset because the indices are held by the node itself.
    for (std::size_t k = 0; k < node.inputs().size(); ++k) {
        const ExtendPlan::Feed& feed = plan.feeds.at(k);
        builder.add_memlet(block, *feed.source, "void", node, node.input(k), {}, *feed.base_type,
                           feed.debug_info);
    }
    // Memlets go before the nodes they join, so that the tasklets and access nodes removed next
    // have no edges left.
    for (const df::Memlet* memlet : plan.memlets_to_remove) {
        builder.remove_memlet(block, *memlet);
    }
    for (const df::DataFlowNode* removed : plan.nodes_to_remove) {
        builder.remove_node(block, *removed);
    }
    // Moves the outputs one at a time. The copy is made first because it reads its fields from the
    // old memlet, and the loop ends when the old node has no outgoing edge left.
    while (graph.out_degree(einsum_node_) > 0) {
        df::Memlet& memlet = *graph.out_edges(einsum_node_).begin();
        builder.add_memlet(block, node, memlet.src_conn(), memlet.dst(), memlet.dst_conn(), memlet.subset(),
                           memlet.base_type(), memlet.debug_info());
        builder.remove_memlet(block, memlet);
    }
    builder.remove_node(block, einsum_node_);
    // The cached analyses, the Users result behind the plan among them, describe the graph before
    // the fold and must not be reused.
    analysis_manager.invalidate_all();
}

void EinsumExtend::to_json(nlohmann::json& j) const {
    write_einsum_description(j, name(), kEinsumNodeElementKey, einsum_node_.element_id());
}

// Finding the node is the only check made here; whether the fold is possible is left to
// can_be_applied.
EinsumExtend EinsumExtend::from_json(builder::StructuredKRELBuilder& builder,
                                     const nlohmann::json& description) {
    return EinsumExtend(find_described_einsum_node(builder, description, "EinsumExtend"));
}

}  // namespace krel::transformations
