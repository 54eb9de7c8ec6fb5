#include "krel/transformations/loop_distribute.h"

#include <set>
#include <stdexcept>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/control_flow_children.h"
#include "krel/analysis/data_dependency_analysis.h"
#include "krel/analysis/loop_carried_dependency_analysis.h"
#include "krel/analysis/reference_analysis.h"
#include "krel/analysis/users.h"
#include "krel/analysis/users_view.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/transformations/loop_legality.h"
#include "krel/transformations/transformation_description.h"

namespace krel::transformations {

namespace scf = structured_control_flow;
namespace sym = symbolic;
using analysis::LoopCarriedDependency;
using analysis::LoopCarriedDependencyPair;
using analysis::User;

namespace {

// Where the uses of a loop's body lie: the index of the body child that holds them (n for a use outside
// the body or without an element), and the group of an index (0 before the child, 1 the child, 2 after
// it, 3 outside).
class BodyGroups {
public:
    BodyGroups(scf::Sequence& body, std::size_t child) : body_(body), child_(child) {}

    std::size_t size() const { return body_.size(); }

    std::size_t index(const User& use) const {
        Element* element = use.element();
        if (element == nullptr) {
            return body_.size();
        }
        // An assignment block's scope is the sequence holding it: start from the block itself.
        const scf::ControlFlowNode* node = dynamic_cast<const scf::ControlFlowNode*>(element);
        if (node == nullptr) {
            node = analysis::Users::scope(&use);
        }
        for (; node != nullptr; node = node->get_parent()) {
            if (node->get_parent() == &body_) {
                return static_cast<std::size_t>(body_.index(*node));
            }
        }
        return body_.size();
    }

    int group_of_index(std::size_t index) const {
        if (index >= body_.size()) {
            return 3;
        }
        return index < child_ ? 0 : (index == child_ ? 1 : 2);
    }
    int group(const User& use) const { return group_of_index(index(use)); }

private:
    scf::Sequence& body_;
    std::size_t child_;
};

std::size_t child_index(scf::Sequence& body, const scf::ControlFlowNode& child) {
    for (std::size_t k = 0; k < body.size(); ++k) {
        if (&body.at(k) == &child) {
            return k;
        }
    }
    return body.size();
}

void distributed_indvars(scf::ControlFlowNode& node, std::set<std::string>& names) {
    if (is_structured_loop(node)) {
        names.insert(static_cast<scf::StructuredLoop&>(node).indvar()->get_name());
    }
    analysis::for_each_child(node, [&](scf::ControlFlowNode& child) { distributed_indvars(child, names); });
}

// Some write of the container in the loop's body reaches a read outside the body (or the analysis cannot
// say which reads it reaches).
bool value_leaves_body(analysis::AnalysisManager& manager, scf::StructuredLoop& loop,
                       const std::string& container) {
    analysis::Users& users = manager.get<analysis::Users>();
    analysis::DataDependencyAnalysis& definitions = manager.get<analysis::DataDependencyAnalysis>();
    for (User* write : analysis::UsersView(users, loop.root()).writes(container)) {
        try {
            for (const User* read : definitions.defines(*write)) {
                if (read->element() == nullptr || !analysis::Users::lies_inside(*read, loop.root())) {
                    return true;
                }
            }
        } catch (const std::out_of_range&) {
            return true;
        }
    }
    return false;
}

// Whether the new loop of the group may run its iterations in any order: no pair has both ends in the
// group, but write-after-write pairs on the variable of a loop inside the group whose header writes it
// first in each iteration and whose value no read after the loop sees.
bool group_is_independent(analysis::AnalysisManager& manager, scf::StructuredLoop& loop,
                          const BodyGroups& groups, int group) {
    auto& dependences = manager.get<analysis::LoopCarriedDependencyAnalysis>();
    std::set<std::string> indvars;
    for (std::size_t k = 0; k < groups.size(); ++k) {
        if (groups.group_of_index(k) == group) {
            distributed_indvars(loop.root().at(k), indvars);
        }
    }
    for (const LoopCarriedDependencyPair& pair : dependences.pairs(loop)) {
        if (groups.group(*pair.source) != group || groups.group(*pair.sink) != group) {
            continue;
        }
        const std::string& container = pair.source->container();
        if (pair.type != LoopCarriedDependency::write_after_write || indvars.count(container) == 0 ||
            value_leaves_body(manager, loop, container)) {
            return false;
        }
    }
    return true;
}

// Step 5: every pair across groups is a write-after-write pair from an earlier group to a later one.
bool pairs_stay_in_order(const analysis::LoopCarriedDependencyAnalysis& dependences,
                         scf::StructuredLoop& loop, const BodyGroups& groups) {
    const std::string& i = loop.indvar()->get_name();
    for (const LoopCarriedDependencyPair& pair : dependences.pairs(loop)) {
        if (pair.source->container() == i) {
            continue;
        }
        const int source = groups.group(*pair.source);
        const int sink = groups.group(*pair.sink);
        if (source == 3 || sink == 3) {
            return false;
        }
        if (source != sink && (pair.type != LoopCarriedDependency::write_after_write || source > sink)) {
            return false;
        }
    }
    return true;
}

// Step 6: no scalar that carries a pair hands a value from one group to another.
bool scalars_stay_in_groups(analysis::AnalysisManager& manager,
                            const analysis::LoopCarriedDependencyAnalysis& dependences,
                            scf::StructuredLoop& loop, const BodyGroups& groups) {
    const std::string& i = loop.indvar()->get_name();
    std::set<std::string> carrying;
    for (const LoopCarriedDependencyPair& pair : dependences.pairs(loop)) {
        carrying.insert(pair.source->container());
    }
    analysis::Users& users = manager.get<analysis::Users>();
    analysis::DataDependencyAnalysis& definitions = manager.get<analysis::DataDependencyAnalysis>();
    for (User* write : analysis::UsersView(users, loop.root()).writes()) {
        const std::string& container = write->container();
        if (container == i || carrying.count(container) == 0) {
            continue;
        }
        bool scalar = true;
        for (const auto& subset : write->subsets()) {
            scalar = scalar && subset.empty();
        }
        const std::size_t at = groups.index(*write);
        if (!scalar || at == groups.size()) {
            continue;
        }
        try {
            for (const User* read : definitions.defines(*write)) {
                const std::size_t seen = groups.index(*read);
                if (seen != groups.size() && seen != at &&
                    groups.group_of_index(seen) != groups.group_of_index(at)) {
                    return false;
                }
            }
        } catch (const std::out_of_range&) {
            return false;
        }
    }
    return true;
}

// A pointer the body re-points (a reference `p = &A[f(i)]` a library call then reads through) holds one
// address per iteration: split from its uses, they would all see the last iteration's. The dependence
// pairs know nothing of such a move, so a re-pointed pointer must stay in one group with every use.
bool pointers_stay_in_groups(analysis::AnalysisManager& manager, scf::StructuredLoop& loop,
                             const BodyGroups& groups) {
    const analysis::UsersView body(manager.get<analysis::Users>(), loop.root());
    for (const User* move : body.moves()) {
        const int at = groups.group(*move);
        for (const User* use : body.uses(move->container())) {
            if (groups.group(*use) != at) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

LoopDistribute::LoopDistribute(scf::StructuredLoop& loop, scf::ControlFlowNode& child)
    : loop_(loop), child_(child) {}

LoopDistribute::LoopDistribute(scf::StructuredLoop& loop) : LoopDistribute(loop, loop.root().at(0)) {}

std::string LoopDistribute::name() const {
    return "LoopDistribute";
}

namespace {

// The dependence pairs are kept per container name: no two of the new loops (the children before
// `child`, the child, those after it) may reach one written buffer under two names, a view and the array.
bool groups_meet_through_views(StructuredKREL& function, analysis::AnalysisManager& manager,
                               scf::Sequence& body, std::size_t child) {
    std::vector<analysis::AliasFootprint> groups(3);
    for (std::size_t k = 0; k < body.size(); ++k) {
        groups[k < child ? 0 : (k == child ? 1 : 2)].merge(
            analysis::alias_footprint(function, manager, body.at(k)));
    }
    return analysis::footprints_meet(groups[0], groups[1]) ||
           analysis::footprints_meet(groups[0], groups[2]) || analysis::footprints_meet(groups[1], groups[2]);
}

}  // namespace

bool LoopDistribute::can_be_applied(builder::StructuredKRELBuilder& builder,
                                    analysis::AnalysisManager& analysis_manager) {
    scf::Sequence& body = loop_.root();
    const std::size_t c = child_index(body, child_);
    if (body.size() < 2 || c == body.size()) {
        return false;
    }
    // Every new loop evaluates the header again, and a jump out of one group would skip the others.
    if (has_early_exit(loop_) ||
        body_writes_indvar_or_inputs(loop_, {loop_.init(), loop_.condition(), loop_.update()})) {
        return false;
    }
    if (groups_meet_through_views(builder.subject(), analysis_manager, body, c)) {
        return false;
    }
    auto& dependences = analysis_manager.get<analysis::LoopCarriedDependencyAnalysis>();
    if (!dependences.available(loop_)) {
        return false;
    }
    const BodyGroups groups(body, c);
    if (!pairs_stay_in_order(dependences, loop_, groups) ||
        !scalars_stay_in_groups(analysis_manager, dependences, loop_, groups) ||
        !pointers_stay_in_groups(analysis_manager, loop_, groups)) {
        return false;
    }
    kinds_ = new_loop_kinds(analysis_manager);
    return true;
}

LoopDistribute::NewLoopKinds
LoopDistribute::new_loop_kinds(analysis::AnalysisManager& analysis_manager) const {
    if (loop_.element_type() == ElementType_Map) {
        return {true, true};
    }
    const BodyGroups groups(loop_.root(), child_index(loop_.root(), child_));
    return {group_is_independent(analysis_manager, loop_, groups, 0),
            group_is_independent(analysis_manager, loop_, groups, 2)};
}

namespace {

// The loop over the same iteration space before or after the loop, holding `count` children of the
// body taken from position `from`, with a fresh induction variable.
void split_off(builder::StructuredKRELBuilder& builder, scf::StructuredLoop& loop, bool after,
               std::size_t from, std::size_t count, bool independent) {
    auto& parent = static_cast<scf::Sequence&>(*loop.get_parent());
    const sym::Symbol& i = loop.indvar();
    scf::StructuredLoop* made = nullptr;
    if (independent) {
        const scf::ScheduleType schedule = loop.element_type() == ElementType_Map
                                               ? loop.schedule_type()
                                               : scf::ScheduleType_Sequential::create();
        made = after ? &builder.add_map_after(parent, loop, i, loop.condition(), loop.init(), loop.update(),
                                              schedule, loop.debug_info())
                     : &builder.add_map_before(parent, loop, i, loop.condition(), loop.init(), loop.update(),
                                               schedule, loop.debug_info());
    } else {
        made = after ? &builder.add_for_after(parent, loop, i, loop.condition(), loop.init(), loop.update(),
                                              loop.debug_info())
                     : &builder.add_for_before(parent, loop, i, loop.condition(), loop.init(), loop.update(),
                                               loop.debug_info());
    }
    for (std::size_t k = 0; k < count; ++k) {
        builder.move_child(loop.root(), from, made->root());
    }
    const std::string fresh = builder.find_new_name(i->get_name());
    builder.add_container(fresh, builder.subject().type(i->get_name()), false, false);
    made->replace(i, sym::symbol(fresh));
}

}  // namespace

void LoopDistribute::apply(builder::StructuredKRELBuilder& builder,
                           analysis::AnalysisManager& analysis_manager) {
    scf::Sequence& body = loop_.root();
    const std::size_t n = body.size();
    const std::size_t c = child_index(body, child_);
    // Decided on the unchanged body, before any child moves.
    const NewLoopKinds kinds = kinds_ ? *kinds_ : new_loop_kinds(analysis_manager);
    kinds_.reset();
    if (c + 1 < n) {
        split_off(builder, loop_, true, c + 1, n - c - 1, kinds.after_independent);
    }
    if (c > 0) {
        split_off(builder, loop_, false, 0, c, kinds.before_independent);
    }
    analysis_manager.invalidate_all();
}

void LoopDistribute::to_json(nlohmann::json& j) const {
    write_description(j, name(), nlohmann::json::object(), {&loop_});
}

LoopDistribute LoopDistribute::from_json(builder::StructuredKRELBuilder& builder, const nlohmann::json& j) {
    const std::uint64_t id = read_element_id(j, "0", "LoopDistribute");
    return LoopDistribute(find_described_loop(builder, id, kDescriptionErrorStructuredLoop));
}

}  // namespace krel::transformations
