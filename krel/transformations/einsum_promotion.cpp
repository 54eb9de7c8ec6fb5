/*
 * Replaces a loop around a lone einsum node by an extra leading dimension of that node.
 * find_promotion_site collects the block, body, loop and enclosing sequence, and
 * cnf_to_upper_bound turns the loop condition into one exclusive bound; can_be_applied and apply
 * both call them, so the check and the rewrite see the same site and bound. apply builds the new
 * block completely from the old node before it deletes the loop. It ignores the helpers' failure
 * results and therefore needs a successful can_be_applied on the unchanged structure.
 */
#include "krel/transformations/einsum_promotion.h"

#include <map>
#include <set>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/induction_exit_value.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/constant_node.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/library_nodes/tensor/einsum_node.h"
#include "krel/symbolic/conjunctive_normal_form.h"
#include "krel/transformations/einsum_description.h"
#include "krel/transformations/einsum_lift.h"
#include "krel/transformations/loop_legality.h"

namespace krel::transformations {

namespace {

namespace df = data_flow;
namespace scf = structured_control_flow;
using math::tensor::EinsumNode;

// The control flow around the node, when it has the shape promotion needs.
struct PromotionSite {
    // Borrowed pointers, ordered from the inside out: the block holding the node, the sequence
    // that is the loop's body, the loop, and the sequence the loop stands in.
    scf::Block* block = nullptr;
    scf::Sequence* body = nullptr;
    scf::StructuredLoop* loop = nullptr;
    scf::Sequence* parent = nullptr;
};

// Walks outwards from the node and fills the site as it goes, so after a false result the later
// fields may still be null.
bool find_promotion_site(EinsumNode& node, PromotionSite& site) {
    df::DataFlowGraph& graph = node.get_parent();
    // apply rebuilds just this node and its memlets, so a tasklet or second library node in the
    // block would vanish with the loop.
    if (graph.library_nodes().size() >= 2 || !graph.tasklets().empty()) {
        return false;
    }
    site.block = dynamic_cast<scf::Block*>(graph.get_parent());
    if (site.block == nullptr) {
        return false;
    }
    site.body = dynamic_cast<scf::Sequence*>(site.block->get_parent());
    if (site.body == nullptr || site.body->size() >= 2) {
        return false;
    }
    scf::ControlFlowNode* loop = site.body->get_parent();
    if (loop == nullptr || !is_structured_loop(*loop)) {
        return false;
    }
    site.loop = static_cast<scf::StructuredLoop*>(loop);
    // The loop must stand in a sequence because apply inserts the new block there and removes the
    // loop by its index.
    site.parent = dynamic_cast<scf::Sequence*>(site.loop->get_parent());
    return site.parent != nullptr;
}

}  // namespace

EinsumPromotion::EinsumPromotion(EinsumNode& einsum_node) : einsum_node_(einsum_node) {}

std::string EinsumPromotion::name() const {
    return "EinsumPromotion";
}

bool EinsumPromotion::subset_contains_symbol(const std::vector<symbolic::Expression>& subset,
                                             const symbolic::Symbol& symbol) const {
    for (const symbolic::Expression& expression : subset) {
        if (symbolic::uses(expression, symbol)) {
            return true;
        }
    }
    return false;
}

symbolic::Expression
EinsumPromotion::cnf_to_upper_bound(const std::vector<std::vector<symbolic::Condition>>& cnf,
                                    symbolic::Symbol v) const {
    // Starts null and stays null for an empty clause list, which tells the caller that the loop
    // has no upper bound.
    symbolic::Expression bound;
    for (const std::vector<symbolic::Condition>& clause : cnf) {
        // Clauses are joined by "and", the literals inside one by "or". A clause with two
        // literals, such as i < n or i < m, cannot be reduced to a min, so the whole condition is
        // given up.
        if (clause.size() != 1) {
            return symbolic::Expression();
        }
        const symbolic::Condition& literal = clause.front();
        const bool strict = symcore::is_a<symcore::StrictLessThan>(*literal);
        if (!strict && !symcore::is_a<symcore::LessThan>(*literal)) {
            return symbolic::Expression();
        }
        const auto& relation = symcore::down_cast<const symcore::Relational&>(*literal);
        const symbolic::Expression rhs = relation.get_arg2();
        // The variable must stand alone on the left: i + 1 < n is refused, not solved for i. A
        // right side that uses v would give a bound that moves with the iteration.
        if (!symbolic::eq(relation.get_arg1(), v) || symbolic::uses(rhs, v)) {
            return symbolic::Expression();
        }
        // Loop variables are integers here, so i <= r equals i < r + 1. For i < n and i <= m the
        // result is min(n, m + 1); with n = 10 and m = 7 that is min(10, 8) = 8, and the last
        // iteration is 7.
        const symbolic::Expression candidate = strict ? rhs : symbolic::add(rhs, symbolic::one());
        bound = bound.is_null() ? candidate : symbolic::min(bound, candidate);
    }
    return bound;
}

bool EinsumPromotion::can_be_applied(builder::StructuredKRELBuilder&,
                                     analysis::AnalysisManager& analysis_manager) {
    PromotionSite site;
    if (!find_promotion_site(einsum_node_, site)) {
        return false;
    }
    scf::StructuredLoop& loop = *site.loop;
    const symbolic::Symbol v = loop.indvar();
    symbolic::Expression bound;
    // The conversion to normal form can throw; such a condition counts as one without a usable
    // bound.
    try {
        bound = cnf_to_upper_bound(symbolic::conjunctive_normal_form(loop.condition()), v);
    } catch (const symbolic::CNFException&) {
        return false;
    }
    // A dimension carries a start and a bound but no step, so an update other than v + 1 cannot be
    // represented.
    if (bound.is_null() || symbolic::uses(loop.init(), v) ||
        !symbolic::eq(loop.update(), symbolic::add(v, symbolic::one()))) {
        return false;
    }
    const df::DataFlowGraph& graph = einsum_node_.get_parent();
    // Input connector to the container read; "" for a constant.
    std::map<std::string, std::string> inputs;
    for (const df::Memlet& memlet : graph.in_edges(einsum_node_)) {
        // An input that reads the loop variable as a value is refused: after promotion the
        // variable belongs to the node's dimension and no loop sets the container any more.
        const auto* source = dynamic_cast<const df::AccessNode*>(&memlet.src());
        if (source == nullptr || source->data() == v->get_name()) {
            return false;
        }
        const bool constant = dynamic_cast<const df::ConstantNode*>(source) != nullptr;
        // One memlet per input: the new block rebuilds the connections by connector.
        if (!inputs.emplace(memlet.dst_conn(), constant ? std::string() : source->data()).second) {
            return false;
        }
    }
    // Index lists refer to a dimension by its variable, so two dimensions with the same one could
    // not be told apart.
    for (const math::tensor::EinsumDimension& dim : einsum_node_.dims()) {
        if (symbolic::eq(dim.indvar, v)) {
            return false;
        }
    }
    // At least one input index list must depend on the loop variable. A loop that merely repeats
    // the same term, such as s += a[j] run over i, is left as a loop.
    bool uses_v = false;
    for (const std::vector<symbolic::Expression>& indices : einsum_node_.in_indices()) {
        uses_v = uses_v || subset_contains_symbol(indices, v);
    }
    if (!uses_v || graph.out_degree(einsum_node_) != 1) {
        return false;
    }
    const df::Memlet& output = *graph.out_edges(einsum_node_).begin();
    const auto* destination = dynamic_cast<const df::AccessNode*>(&output.dst());
    if (output.src_conn() != einsum_node_.output(0) || destination == nullptr ||
        dynamic_cast<const df::ConstantNode*>(destination) != nullptr) {
        return false;
    }
    const std::string& written = destination->data();
    // Stops before the last input, the accumulator, which is expected to read the written element.
    // For the others, a[i] += a[i] * b[i] passes, a[i] += a[i - 1] fails on the indices, and s +=
    // s * b[i] fails because s has no index that uses i.
    for (std::size_t i = 0; i + 1 < einsum_node_.inputs().size(); ++i) {
        const auto found = inputs.find(einsum_node_.input(i));
        if (found == inputs.end() || found->second != written) {
            continue;
        }
        // Only the element being accumulated may be read back: any other is a recurrence over i.
        if (!symbolic::all_eq(einsum_node_.in_indices(i), einsum_node_.out_indices()) ||
            !subset_contains_symbol(einsum_node_.in_indices(i), v)) {
            return false;
        }
    }
    if (body_writes_indvar_or_inputs(loop, {loop.init(), bound})) {
        return false;
    }
    return !analysis::exit_value_may_be_read(analysis_manager, loop);
}

void EinsumPromotion::apply(builder::StructuredKRELBuilder& builder,
                            analysis::AnalysisManager& analysis_manager) {
    PromotionSite site;
    find_promotion_site(einsum_node_, site);
    scf::StructuredLoop& loop = *site.loop;
    const symbolic::Symbol v = loop.indvar();
    // init and bound are held as local values because they go into the new node while the loop
    // that supplied them is deleted at the end.
    const symbolic::Expression init = loop.init();
    const symbolic::Expression bound =
        cnf_to_upper_bound(symbolic::conjunctive_normal_form(loop.condition()), v);
    df::DataFlowGraph& graph = einsum_node_.get_parent();

    // Inserted directly after the loop, so once the loop is removed the block takes its place in
    // the execution order.
    scf::Block& block = builder.add_block_after(*site.parent, loop, site.block->debug_info());
    std::map<std::string, df::DataFlowNode*> outputs;
    for (const df::Memlet& memlet : graph.out_edges(einsum_node_)) {
        const auto& destination = static_cast<const df::AccessNode&>(memlet.dst());
        df::AccessNode& made = builder.add_access(block, destination.data(), destination.debug_info());
        outputs.emplace(memlet.src_conn(), &made);
    }
    std::map<std::string, df::DataFlowNode*> inputs;
    // Makes a separate access node for each incoming memlet, even when two inputs read the same
    // container, and files it by connector. The connector is the key by which the memlets are
    // reattached below, hence the refusal of duplicates in can_be_applied.
    for (const df::Memlet& memlet : graph.in_edges(einsum_node_)) {
        df::DataFlowNode* made = nullptr;
        if (const auto* constant = dynamic_cast<const df::ConstantNode*>(&memlet.src())) {
            made = &builder.add_constant(block, constant->data(), constant->type(), constant->debug_info());
        } else {
            const auto& source = static_cast<const df::AccessNode&>(memlet.src());
            made = &builder.add_access(block, source.data(), source.debug_info());
        }
        inputs.emplace(memlet.dst_conn(), made);
    }
    // The absorbed loop goes first because it was the outer one: bounds of the existing dimensions
    // may use v. For a node with {j, 0, i} inside a loop over i from 0 to n, the result is {i, 0,
    // n}, {j, 0, i}.
    std::vector<math::tensor::EinsumDimension> dims{{v, init, bound}};
    dims.insert(dims.end(), einsum_node_.dims().begin(), einsum_node_.dims().end());
    // The last input and its index list are left out of the constructor arguments, yet its memlet
    // is still connected below with the rest.
    std::vector<std::string> names(einsum_node_.inputs().begin(), einsum_node_.inputs().end() - 1);
    std::vector<std::vector<symbolic::Expression>> in_indices(einsum_node_.in_indices().begin(),
                                                              einsum_node_.in_indices().end() - 1);
    auto& node = builder.add_library_node<EinsumNode>(block, einsum_node_.debug_info(), names, dims,
                                                      einsum_node_.out_indices(), in_indices, false);
    new_einsum_node_ = &node;
    // Memlets are copied, not moved: the originals disappear with the old block. The old node has
    // to stay alive until both loops are done.
    for (const df::Memlet& memlet : graph.out_edges(einsum_node_)) {
        const auto found = outputs.find(memlet.src_conn());
        if (found != outputs.end()) {
            builder.add_memlet(block, node, memlet.src_conn(), *found->second, memlet.dst_conn(),
                               memlet.subset(), memlet.base_type(), memlet.debug_info());
        }
    }
    for (const df::Memlet& memlet : graph.in_edges(einsum_node_)) {
        const auto found = inputs.find(memlet.dst_conn());
        if (found != inputs.end()) {
            builder.add_memlet(block, *found->second, memlet.src_conn(), node, memlet.dst_conn(),
                               memlet.subset(), memlet.base_type(), memlet.debug_info());
        }
    }
    // Each index is looked up right before its removal, so the block inserted above cannot make it
    // stale. From here on einsum_node_, site.block and then loop must not be used;
    // new_einsum_node_ is the node to continue with.
    builder.remove_child(*site.body, static_cast<std::size_t>(site.body->index(*site.block)));
    builder.remove_child(*site.parent, static_cast<std::size_t>(site.parent->index(loop)));
    analysis_manager.invalidate_all();
}

void EinsumPromotion::to_json(nlohmann::json& j) const {
    write_einsum_description(j, name(), kEinsumNodeElementKey, einsum_node_.element_id());
}

EinsumPromotion EinsumPromotion::from_json(builder::StructuredKRELBuilder& builder,
                                           const nlohmann::json& description) {
    return EinsumPromotion(find_described_einsum_node(builder, description, "EinsumPromotion"));
}

}  // namespace krel::transformations
