/*
 * Retargets uses of a transient pointer to the container whose address the pointer was given. For
 * each pointer, the reference analysis pairs a use with its definition, the definition's memlet
 * supplies the container and subset, and dominance plus the uses in between decide whether the
 * address still holds at the use. The use's memlets are edited where needed, then its node is
 * renamed and enclosing reductions follow. The analyses are fetched once and not refreshed, so
 * names that received uses are skipped for the rest of the run, and nodes are merged or removed
 * only at its end.
 */
#include "krel/passes/reference_propagation.h"

#include <algorithm>
#include <unordered_set>
#include <utility>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/dominance_analysis.h"
#include "krel/analysis/reference_analysis.h"
#include "krel/analysis/users.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/type_utilities.h"
#include "krel/passes/reference_rewrites.h"
#include "krel/symbolic/symbolic.h"

namespace krel::passes {

namespace scf = structured_control_flow;

bool ReferencePropagation::compatible_type(const Function& function, const data_flow::Memlet& definition,
                                           const data_flow::Memlet& use) {
    // Only an array or a structure can take the further index that the use will append to the
    // definition's subset.
    const auto* defined = dynamic_cast<const types::Pointer*>(&definition.base_type());
    if (defined == nullptr || !defined->has_pointee_type() ||
        (defined->pointee_type().type_id() != types::TypeID::Array &&
         defined->pointee_type().type_id() != types::TypeID::Structure)) {
        return false;
    }
    const auto* used = dynamic_cast<const types::Pointer*>(&use.base_type());
    if (used == nullptr || !used->has_pointee_type() ||
        used->pointee_type().type_id() != types::TypeID::Scalar) {
        return false;
    }
    // A nonzero index steps over scalars from the address, while the same index appended for a
    // structure would choose a member, so only zeros carry over.
    for (const symbolic::Expression& index : use.subset()) {
        if (!symbolic::eq(index, symbolic::zero())) {
            return false;
        }
    }
    std::vector<symbolic::Expression> subset = definition.subset();
    subset.insert(subset.end(), use.subset().begin(), use.subset().end());
    try {
        // For a definition at {i} on a pointer to arrays of 8 floats and a use at {0}, the joined
        // {i, 0} yields a float, as the use does. Were the elements arrays of arrays, {i, 0} would
        // yield an array and the comparison would fail.
        return *types::infer_type(function, definition.base_type(), subset) == *use.result_type(function);
    } catch (const InvalidKRELException&) {
        return false;
    }
}

namespace reference_propagation_detail {

// The definition memlet of a move, when it is a reference from a container with a subset.
const data_flow::Memlet* reference_definition(const analysis::User& definition) {
    const auto* node = dynamic_cast<const data_flow::AccessNode*>(definition.element());
    if (node == nullptr) {
        return nullptr;
    }
    const data_flow::DataFlowGraph& graph = node->get_parent();
    if (graph.in_degree(*node) != 1) {
        return nullptr;
    }
    const data_flow::Memlet& memlet = *graph.in_edges(*node).begin();
    const auto* source = dynamic_cast<const data_flow::AccessNode*>(&memlet.src());
    // Other memlet types do not take an address, so they give no subset to fold. The non-empty
    // subset is also what lets rewrite_general read its last index.
    if (memlet.type() != data_flow::MemletType::Reference || memlet.subset().empty() || source == nullptr ||
        source->is_constant()) {
        return nullptr;
    }
    return &memlet;
}

// Serves a single run: the touched names and nodes are never cleared, and the analyses are those
// obtained at construction.
class Propagation {
public:
    Propagation(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager)
        : builder_(builder), function_(builder.subject()), users_(manager.get<analysis::Users>()),
          dominance_(manager.get<analysis::DominanceAnalysis>()),
          references_(manager.get<analysis::ReferenceAnalysis>()) {}

    bool run();

private:
    void propagate(const std::string& pointer);
    bool rewrite(const std::string& pointer, analysis::User& definition, analysis::User& use);
    // Neither a move of the referenced container nor a write of a symbol of the subset lies between.
    bool unchanged_between(const data_flow::Memlet& definition, analysis::User& from,
                           analysis::User& to) const;
    bool rewrite_general(data_flow::AccessNode& node, const data_flow::Memlet& definition);
    void rename_reductions(data_flow::AccessNode& node, const std::string& from, const std::string& to);

    builder::StructuredKRELBuilder& builder_;
    StructuredKREL& function_;
    analysis::Users& users_;
    analysis::DominanceAnalysis& dominance_;
    analysis::ReferenceAnalysis& references_;
    // Containers that took over uses in this run. With p = &q[i], folding p first puts the name q
    // on nodes that the analyses recorded under p, so q is then not visited.
    std::unordered_set<std::string> touched_names_;
    std::vector<data_flow::AccessNode*> touched_nodes_;
};

bool Propagation::run() {
    for (const std::string& name : sorted_container_names(function_)) {
        if (touched_names_.count(name) == 0 && function_.is_transient(name) &&
            function_.type(name).type_id() == types::TypeID::Pointer) {
            propagate(name);
        }
    }
    // Merging and removing wait until the last pointer is done, because the analyses' users point
    // at the nodes themselves.
    tidy_rewritten_access_nodes(builder_, touched_nodes_);
    return !touched_nodes_.empty();
}

void Propagation::propagate(const std::string& pointer) {
    std::vector<std::pair<analysis::User*, analysis::User*>> candidates;
    for (auto& [use, definitions] : references_.defined_by(pointer)) {
        // With two reaching definitions, say one from each branch of a condition, no single subset
        // describes the address at the use.
        if (definitions.size() == 1) {
            candidates.emplace_back(use, *definitions.begin());
        }
    }
    // By element, so that the edits do not follow hash order.
    const auto id = [](const analysis::User* user) {
        // A user without an element sorts as 0; rewrite turns it down later, since its cast to an
        // access node gives null.
        return user->element() == nullptr ? 0 : user->element()->element_id();
    };
    // Users of one node share an id, so the kind of use breaks the tie.
    std::sort(candidates.begin(), candidates.end(), [&](const auto& a, const auto& b) {
        return std::make_pair(id(a.first), static_cast<int>(a.first->use())) <
               std::make_pair(id(b.first), static_cast<int>(b.first->use()));
    });
    for (const auto& [use, definition] : candidates) {
        rewrite(pointer, *definition, *use);
    }
}

bool Propagation::unchanged_between(const data_flow::Memlet& definition, analysis::User& from,
                                    analysis::User& to) const {
    const std::string& target = static_cast<const data_flow::AccessNode&>(definition.src()).data();
    std::unordered_set<std::string> symbols;
    for (const symbolic::Expression& index : definition.subset()) {
        for (const symbolic::Symbol& atom : symbolic::atoms(index)) {
            symbols.insert(atom->get_name());
        }
    }
    // A container that is never moved keeps its address, so with no symbols in the subset either,
    // the search for uses in between can be skipped.
    const bool target_moves = !users_.moves(target).empty();
    if (!target_moves && symbols.empty()) {
        return true;
    }
    for (const analysis::User* between : users_.all_uses_between(from, to)) {
        // After such a move the container's name stands for a new address, while the pointer still
        // holds one derived from the old.
        if (target_moves && between->use() == analysis::Use::MOVE && between->container() == target) {
            return false;
        }
        // The address was taken with the symbols' values at the definition: A[n] after n := n + 1 is
        // another element.
        if ((between->use() == analysis::Use::WRITE || between->use() == analysis::Use::MOVE) &&
            symbols.count(between->container()) > 0) {
            return false;
        }
    }
    return true;
}

bool Propagation::rewrite(const std::string& pointer, analysis::User& definition, analysis::User& use) {
    const data_flow::Memlet* memlet = reference_definition(definition);
    auto* node = dynamic_cast<data_flow::AccessNode*>(use.element());
    // The name is compared again because an earlier use of the same node may already have renamed
    // it; folding the subset a second time would shift the access twice.
    if (memlet == nullptr || node == nullptr || node->is_constant() || node->data() != pointer ||
        !dominance_.dominates(definition, use) || !unchanged_between(*memlet, definition, use)) {
        return false;
    }
    const std::string& target = static_cast<const data_flow::AccessNode&>(memlet->src()).data();
    // A lone index 0 gives the very address the container holds, so the memlets keep their types
    // and subsets and only the node's name changes. A subset such as {0, 0} takes the general way.
    const bool at_start =
        memlet->subset().size() == 1 && symbolic::eq(memlet->subset().front(), symbolic::zero());
    // The memlets must be converted before the name changes, so that a refusal leaves a node that
    // still reads through the pointer.
    if (!at_start && !rewrite_general(*node, *memlet)) {
        return false;
    }
    // Taken before the node changes: the name is a reference into the node.
    const std::string target_name = target;
    node->data(target_name);
    rename_reductions(*node, pointer, target_name);
    touched_names_.insert(target_name);
    touched_nodes_.push_back(node);
    return true;
}

// Every memlet of the node takes the definition's subset in front of its own; one that cannot leaves the
// node as it was.
bool Propagation::rewrite_general(data_flow::AccessNode& node, const data_flow::Memlet& definition) {
    // The type under which the pointer addresses whole elements as the definition selects them; a
    // memlet with this base type counts its first index in those elements.
    const types::Pointer element(*definition.result_type(function_));
    data_flow::DataFlowGraph& graph = node.get_parent();
    std::vector<data_flow::Memlet*> memlets;
    for (data_flow::Memlet& memlet : graph.out_edges(node)) {
        memlets.push_back(&memlet);
    }
    for (data_flow::Memlet& memlet : graph.in_edges(node)) {
        memlets.push_back(&memlet);
    }
    // All memlets are checked before the first is edited, because the node has one name for all of
    // them and a half-converted node would mix both addressings.
    for (const data_flow::Memlet* memlet : memlets) {
        if ((memlet->type() != data_flow::MemletType::Computational &&
             memlet->type() != data_flow::MemletType::Reference) ||
            memlet->subset().empty() ||
            !(memlet->base_type() == element ||
              ReferencePropagation::compatible_type(function_, definition, *memlet))) {
            return false;
        }
    }
    for (data_flow::Memlet* memlet : memlets) {
        std::vector<symbolic::Expression> subset = definition.subset();
        const std::vector<symbolic::Expression>& own = memlet->subset();
        // The first index moves on from the element the definition chose, so it is added to the
        // last index: definition {i, 2} and use {3, k} give {i, 5, k}.
        if (memlet->base_type() == element) {
            subset.back() = symbolic::add(subset.back(), own.front());
            subset.insert(subset.end(), own.begin() + 1, own.end());
        } else {
            // Here the use's zeros select the first scalar inside the element, so they are
            // appended: {i} and {0} give {i, 0}.
            subset.insert(subset.end(), own.begin(), own.end());
        }
        memlet->set_subset(subset);
        // The joined subset counts from the container's own type, so the base type has to change
        // along with it.
        memlet->set_base_type(definition.base_type());
    }
    return true;
}

// Reductions refer to their containers by name, so each Reduce around the block, at any nesting
// depth, must learn the new one.
void Propagation::rename_reductions(data_flow::AccessNode& node, const std::string& from,
                                    const std::string& to) {
    if (from == to) {
        return;
    }
    auto* block = dynamic_cast<scf::ControlFlowNode*>(node.get_parent().get_parent());
    for (scf::ControlFlowNode* parent = block; parent != nullptr; parent = parent->get_parent()) {
        if (auto* reduce = dynamic_cast<scf::Reduce*>(parent)) {
            reduce->replace_reduction_container(from, to);
        }
    }
}

}  // namespace reference_propagation_detail

bool ReferencePropagation::run_pass(builder::StructuredKRELBuilder& builder,
                                    analysis::AnalysisManager& analysis_manager) {
    reference_propagation_detail::Propagation propagation(builder, analysis_manager);
    return propagation.run();
}

}  // namespace krel::passes
