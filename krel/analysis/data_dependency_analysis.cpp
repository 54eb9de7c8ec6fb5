/*
 * Links writes of containers to the reads they may reach by walking one region tree in program
 * order. Three collections pass through the visit methods: reads that may see a value from before
 * the region, open definitions that later reads can see, and closed ones. Branches and loop bodies
 * get collections of their own, which the parent resolves against its open definitions and then
 * merges. Scalars are judged by name and dominance, other containers in detailed mode by symbolic
 * subset tests. A run files the outcome by container, and the queries read it from there.
 */
#include "krel/analysis/data_dependency_analysis.h"

#include <algorithm>
#include <set>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/assumptions_analysis.h"
#include "krel/analysis/dominance_analysis.h"
#include "krel/analysis/use_regions.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/library_node.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/types/type.h"
#include "krel/symbolic/delinearization.h"
#include "krel/symbolic/polyhedral.h"

namespace krel::analysis {

namespace scf = structured_control_flow;
namespace sym = symbolic;

namespace {

using SymbolNames = std::unordered_set<std::string>;

const std::string& dependency_null_name() {
    static const std::string name = sym::__nullptr__()->get_name();
    return name;
}

// A fact may enter a subset test only when every symbol it mentions keeps its value through the region's
// execution or is a dimension of the footprint.
bool dependency_admissible(const sym::Expression& fact, const SymbolNames& written,
                           const SymbolNames& dimensions) {
    for (const sym::Symbol& s : sym::atoms(fact)) {
        // If i is written in the region and is no dimension, the bound i + 1 is refused, since i
        // may differ between the two uses compared; once i is a dimension the same bound is kept.
        if (written.count(s->get_name()) > 0 && dimensions.count(s->get_name()) == 0) {
            return false;
        }
    }
    return true;
}

// Copies an assumption fact by fact and leaves out those that mention a changing symbol. The map
// and the constant flag are carried over unfiltered; for a parameter the caller overwrites both.
sym::Assumption dependency_admissible_facts(const sym::Assumption& from, const SymbolNames& written,
                                            const SymbolNames& dimensions) {
    sym::Assumption kept(from.symbol());
    for (const sym::Expression& bound : from.lower_bounds()) {
        if (dependency_admissible(bound, written, dimensions)) {
            kept.add_lower_bound(bound);
        }
    }
    for (const sym::Expression& bound : from.upper_bounds()) {
        if (dependency_admissible(bound, written, dimensions)) {
            kept.add_upper_bound(bound);
        }
    }
    for (const sym::Expression& constraint : from.constraints()) {
        if (dependency_admissible(constraint, written, dimensions)) {
            kept.add_constraint(constraint);
        }
    }
    if (!from.tight_lower_bound().is_null() &&
        dependency_admissible(from.tight_lower_bound(), written, dimensions)) {
        kept.tight_lower_bound(from.tight_lower_bound());
    }
    if (!from.tight_upper_bound().is_null() &&
        dependency_admissible(from.tight_upper_bound(), written, dimensions)) {
        kept.tight_upper_bound(from.tight_upper_bound());
    }
    kept.map(from.map());
    kept.constant(from.constant());
    return kept;
}

void dependency_push_atoms(const sym::Expression& e, std::vector<sym::Symbol>& work) {
    for (const sym::Symbol& s : sym::atoms(e)) {
        work.push_back(s);
    }
}

// The table one side of a subset test is judged under. A symbol that keeps its value through the region's
// execution becomes a parameter, so that both sides are compared at the same value of it, not over all
// values the tables allow; the dimensions are the induction variables of the loops inside the region
// around the use (`given` ones taken as they are, the others from the scope's table). False when a subset
// mentions a symbol that changes inside the region and is no dimension.
bool dependency_side_table(const sym::Assumptions& scope,
                           const std::vector<std::vector<sym::Expression>>& subsets,
                           const SymbolNames& written,
                           const std::unordered_map<std::string, sym::Assumption>& given,
                           const SymbolNames& dimensions, sym::Assumptions& table) {
    // The facts kept for one symbol may mention further symbols, which need entries of their own.
    // For the index i with the upper bound N - 1 the list first yields i, then N through the
    // bound, and an N that the region does not write becomes a parameter with its own facts.
    std::vector<sym::Symbol> work;
    for (const auto& subset : subsets) {
        for (const sym::Expression& index : subset) {
            for (const sym::Symbol& s : sym::atoms(index)) {
                if (written.count(s->get_name()) > 0 && dimensions.count(s->get_name()) == 0) {
                    return false;
                }
                work.push_back(s);
            }
        }
    }
    while (!work.empty()) {
        const sym::Symbol s = work.back();
        work.pop_back();
        if (table.count(s) > 0) {
            continue;
        }
        const std::string& name = s->get_name();
        const auto found = scope.find(s);
        sym::Assumption entry(s);
        if (const auto made = given.find(name); made != given.end()) {
            entry = made->second;
        } else if (dimensions.count(name) > 0) {
            // Without facts the footprint test refuses the dimension.
            if (found == scope.end()) {
                continue;
            }
            entry = dependency_admissible_facts(found->second, written, dimensions);
        } else {
            if (found != scope.end()) {
                entry = dependency_admissible_facts(found->second, written, dimensions);
            }
            entry.constant(true);
            entry.map(sym::Expression());
        }
        for (const sym::Expression& bound : entry.lower_bounds()) {
            dependency_push_atoms(bound, work);
        }
        for (const sym::Expression& bound : entry.upper_bounds()) {
            dependency_push_atoms(bound, work);
        }
        for (const sym::Expression& constraint : entry.constraints()) {
            dependency_push_atoms(constraint, work);
        }
        table.emplace(s, std::move(entry));
    }
    return true;
}

// The induction variable of a loop around a covering write, as a dimension that runs over exactly the
// values the loop takes: unit steps up to an exact bound that nothing in the body changes, and a body
// that no break or continue leaves early. False for any other loop.
bool dependency_covering_dimension(const scf::StructuredLoop& loop, UseRegions& regions,
                                   const SymbolNames& written, const SymbolNames& outer,
                                   sym::Assumption& dimension) {
    const std::string& name = loop.indvar()->get_name();
    const sym::Expression bound = loop.canonical_bound_upper();
    if (!loop.is_contiguous() || bound.is_null() || regions.has_jumps(loop.root())) {
        return false;
    }
    const SymbolNames& in_body = regions.written(loop.root());
    // The loop itself advances the variable, but a body that writes it as well could make the loop
    // skip values.
    if (in_body.count(name) > 0) {
        return false;
    }
    for (const sym::Expression& e : {loop.init(), bound}) {
        for (const sym::Symbol& s : sym::atoms(e)) {
            const std::string& atom = s->get_name();
            // Enclosing covering loops were accepted before this one, so their variables may
            // appear in its range: a loop over j from 0 while j < i passes when i is in outer,
            // although the region writes i. A symbol that the body changes would move the bound
            // while the loop runs.
            if (atom == name || in_body.count(atom) > 0 ||
                (written.count(atom) > 0 && outer.count(atom) == 0)) {
                return false;
            }
        }
    }
    dimension = sym::Assumption(loop.indvar());
    dimension.add_lower_bound(loop.init());
    dimension.tight_lower_bound(loop.init());
    // The bound is exclusive and may be a minimum, in which case the variable stays below each of
    // its arguments. Min(N, 16) gives the two inclusive upper bounds N - 1 and 15; a plain N gives
    // N - 1.
    const symcore::vec_basic exclusive =
        symcore::is_a<symcore::Min>(*bound) ? bound->get_args() : symcore::vec_basic{bound};
    for (const sym::Expression& argument : exclusive) {
        dimension.add_upper_bound(sym::sub(argument, sym::one()));
    }
    dimension.map(loop.update());
    return true;
}

bool dependency_is_move(const data_flow::Memlet& memlet) {
    const data_flow::MemletType type = memlet.type();
    return type == data_flow::MemletType::Reference || type == data_flow::MemletType::Dereference_Src;
}

// Asked of the edges out of an access node, where one such edge makes visit_block record no read;
// dependency_is_move does the same for the edges into it and the write. Reference counts for both
// tests, the two dereference types for one each.
bool dependency_is_view(const data_flow::Memlet& memlet) {
    const data_flow::MemletType type = memlet.type();
    return type == data_flow::MemletType::Reference || type == data_flow::MemletType::Dereference_Dst;
}

}  // namespace

// ---- Results
// ------------------------------------------------------------------------------------------------

void ReachedUses::push_back(User* use) {
    // Uses come from two places, the object's own list and a log shared with other definitions,
    // and runs_ keeps their order, so pending log entries are settled first. After two own uses,
    // two logged ones and another own one the runs are own 0 to 2, the log's stretch of two, and
    // own 2 to 3, ends exclusive.
    leave_log_run();
    if (!runs_.empty() && runs_.back().log == nullptr && runs_.back().end == own_.size()) {
        ++runs_.back().end;
    } else {
        runs_.push_back({nullptr, own_.size(), own_.size() + 1});
    }
    own_.push_back(use);
}

void ReachedUses::leave_log_run() {
    if (log_ != nullptr) {
        // Entries from begin_ on have been logged since the last run was closed. They become one
        // run, and begin_ moves past them so that they are not counted twice; with nothing pending
        // no run is made.
        if (begin_ < log_->size()) {
            runs_.push_back({log_, begin_, log_->size()});
        }
        begin_ = log_->size();
    }
}

bool ReachedUses::contains(const User* use) const {
    bool found = false;
    for_each([&](const User* each) { found = found || each == use; });
    return found;
}

// Settling the former log first keeps what was gathered there. Starting at the new log's current
// size leaves out its earlier entries: on a log of three uses the definition sees those from index
// 3 on, not the ones linked before it was held.
void ReachedUses::join(const std::shared_ptr<Log>& log) {
    leave();
    log_ = log;
    begin_ = log->size();
}

void ReachedUses::leave() {
    leave_log_run();
    log_.reset();
    begin_ = 0;
}

void ReachMap::try_emplace(User* definition, ReachedUses uses) {
    const auto [it, made] = map_.try_emplace(definition, std::move(uses));
    if (!made) {
        return;
    }
    if (log_ == nullptr) {
        log_ = std::make_shared<ReachedUses::Log>();
    }
    it->second.join(log_);
    if (definition->vertex() == nullptr) {
        ++undefined_;
    }
}

ReachMap::iterator ReachMap::erase(iterator it) {
    if (it->first->vertex() == nullptr) {
        --undefined_;
    }
    it->second.leave();
    return map_.erase(it);
}

UserSet reached_set(const ReachedUses& uses) {
    // One insertion at a time into an empty set, as the walk made its sets: a set made from the whole
    // range at once would size its buckets differently and iterate in another order.
    UserSet set;
    uses.for_each([&](User* use) { set.insert(use); });
    return set;
}

// leave() detaches the uses from the walk's log before they are stored. The first entry for a
// definition wins, and added_ grows only with it, so it lists a definition once and in the order
// of arrival, which definitions() follows.
void DefinitionResults::add(User* definition, ReachedUses uses) {
    const std::string& container = definition->container();
    uses.leave();
    if (by_container_[container].emplace(definition, std::move(uses)).second) {
        added_[container].push_back(definition);
    }
}

DefinitionMap DefinitionResults::definitions(const std::string& container) const {
    DefinitionMap result;
    const auto found = by_container_.find(container);
    if (found == by_container_.end()) {
        return result;
    }
    for (User* definition : added_.at(container)) {
        result.emplace(definition, reached_set(found->second.at(definition)));
    }
    return result;
}

std::unordered_map<User*, UserSet, AddressHash>
DefinitionResults::defined_by(const std::string& container) const {
    std::unordered_map<User*, UserSet, AddressHash> result;
    const auto found = by_container_.find(container);
    if (found == by_container_.end()) {
        return result;
    }
    for (const auto& [definition, uses] : found->second) {
        for (User* use : reached_set(uses)) {
            result[use].insert(definition);
        }
    }
    return result;
}

UserSet DefinitionResults::defined_by(User& use) const {
    UserSet result;
    const auto found = by_container_.find(use.container());
    if (found == by_container_.end()) {
        return result;
    }
    for (const auto& [definition, uses] : found->second) {
        if (uses.contains(&use)) {
            result.insert(definition);
        }
    }
    return result;
}

UserSet DefinitionResults::defines(User& definition) const {
    const auto found = by_container_.find(definition.container());
    if (found == by_container_.end()) {
        return {};
    }
    return reached_set(found->second.at(&definition));
}

// ---- Definitions by container ---------------------------------------------------------------------------

ReachMap* DefinitionsByContainer::find(const std::string& container) {
    const auto found = groups_.find(container);
    return found != groups_.end() ? &found->second : nullptr;
}

const ReachMap* DefinitionsByContainer::find(const std::string& container) const {
    const auto found = groups_.find(container);
    return found != groups_.end() ? &found->second : nullptr;
}

void DefinitionsByContainer::try_emplace(User* definition) {
    groups_[definition->container()].try_emplace(definition);
}

void DefinitionsByContainer::insert(User* definition, ReachedUses uses) {
    groups_[definition->container()].try_emplace(definition, std::move(uses));
}

// Takes a container's whole group over when none is held here. Otherwise the definitions move one
// at a time, and try_emplace settles the uses gathered under the other map's log before it joins
// them to this one's. A definition held on both sides keeps the entry held here.
void DefinitionsByContainer::take(DefinitionsByContainer&& other) {
    for (auto& [container, definitions] : other.groups_) {
        const auto [group, made] = groups_.try_emplace(container);
        if (made) {
            group->second = std::move(definitions);
            continue;
        }
        for (auto& [definition, uses] : definitions) {
            group->second.try_emplace(definition, std::move(uses));
        }
    }
    other.groups_.clear();
}

DefinitionMap DefinitionsByContainer::flattened() const {
    DefinitionMap all;
    std::vector<DefinitionMap::value_type> group;
    for (const auto& [container, definitions] : groups_) {
        // A range insertion per container, as the map of sets was taken over.
        group.clear();
        for (const auto& [definition, uses] : definitions) {
            group.emplace_back(definition, reached_set(uses));
        }
        all.insert(group.begin(), group.end());
    }
    return all;
}

// ---- The analysis ---------------------------------------------------------------------------------------

DataDependencyAnalysis::DataDependencyAnalysis(StructuredKREL& krel) : Analysis(krel), node_(krel.root()) {}

DataDependencyAnalysis::DataDependencyAnalysis(StructuredKREL& krel, scf::Sequence& node)
    : Analysis(krel), node_(node) {}

DataDependencyAnalysis::~DataDependencyAnalysis() = default;

Users& DataDependencyAnalysis::users(AnalysisManager& manager) {
    return manager.get<Users>();
}

// ---- Run and queries
// ---------------------------------------------------------------------------------------

void DataDependencyAnalysis::run(AnalysisManager& manager) {
    results_.clear();
    undefined_users_.clear();
    loop_boundaries_.clear();
    detailed_assumptions_.reset();
    regions_ = std::make_unique<UseRegions>(node_);

    UserSet undefined;
    DefinitionsByContainer open_definitions;
    DefinitionsByContainer closed_definitions;
    // No remembered answer outlives the walk, nor one that threw.
    scalar_known_ = false;
    walking_ = true;
    try {
        visit_sequence(manager, node_, undefined, open_definitions, closed_definitions);
    } catch (...) {
        walking_ = false;
        throw;
    }
    walking_ = false;
    // Definitions still open at the end are results like the closed ones; the distinction matters
    // during the walk and is not kept afterwards.
    closed_definitions.take(std::move(open_definitions));
    for (auto& [container, definitions] : closed_definitions.groups()) {
        for (auto& [definition, reads] : definitions) {
            results_.add(definition, std::move(reads));
        }
    }
}

DefinitionMap DataDependencyAnalysis::definitions(const std::string& container) {
    return results_.definitions(container);
}

std::unordered_map<User*, UserSet, AddressHash>
DataDependencyAnalysis::defined_by(const std::string& container) {
    return results_.defined_by(container);
}

UserSet DataDependencyAnalysis::defined_by(User& read) {
    return results_.defined_by(read);
}

UserSet DataDependencyAnalysis::defines(User& write) {
    return results_.defines(write);
}

const UserSet& DataDependencyAnalysis::upward_exposed_reads(scf::StructuredLoop& loop) const {
    return loop_boundaries_.at(&loop).first;
}

const DefinitionMap& DataDependencyAnalysis::escaping_definitions(scf::StructuredLoop& loop) const {
    return loop_boundaries_.at(&loop).second;
}

bool DataDependencyAnalysis::has_loop_boundary(scf::StructuredLoop& loop) const {
    return loop_boundaries_.count(&loop) > 0;
}

bool DataDependencyAnalysis::is_undefined_user(User& user) const {
    return user.vertex() == nullptr;
}

// ---- Tests
// -------------------------------------------------------------------------------------------------

bool DataDependencyAnalysis::is_scalar(const std::string& container) {
    // Outside a walk the type is asked for afresh, as it may have changed since. Within one the
    // last name and answer are kept, which saves the lookup when several tests in a row concern
    // the same container.
    if (!walking_) {
        return krel_.type(container).type_id() == types::TypeID::Scalar;
    }
    if (!scalar_known_ || container != scalar_name_) {
        scalar_known_ = false;
        scalar_answer_ = krel_.type(container).type_id() == types::TypeID::Scalar;
        scalar_name_ = container;
        scalar_known_ = true;
    }
    return scalar_answer_;
}

// Tells whether a closing test can succeed at all, so that callers skip move_if otherwise. Outside
// detailed mode a write to a non-scalar replaces nothing, which matches the refusal in closes().
bool DataDependencyAnalysis::may_close(const DefinitionsByContainer& open, const std::string& container) {
    // Without a held definition there is nothing to close: the type is not even looked up.
    return open.find(container) != nullptr && (detailed || is_scalar(container));
}

// Must agree with depends() and intersects(): where this is true, both hold for the definitions of
// the container, so linking can take them together without asking one by one.
bool DataDependencyAnalysis::reaches_all(const std::string& container) {
    return !detailed || is_scalar(container);
}

AssumptionsAnalysis& DataDependencyAnalysis::ensure_detailed_assumptions(AnalysisManager& manager) {
    if (detailed_assumptions_ == nullptr) {
        // Built on first need and kept until the next run. It is stored after its own run has
        // succeeded, so that a throw leaves the member null and the next call starts over.
        auto made = std::make_unique<AssumptionsAnalysis>(krel_, true);
        made->run(manager);
        detailed_assumptions_ = std::move(made);
    }
    return *detailed_assumptions_;
}

// Answers for each subset of a whether one subset of b surely contains it; false means not proven,
// and the early returns give that for all of them. Two subsets of b together do not count: 0 to 9
// is not covered by 0 to 4 and 5 to 9.
std::vector<bool> DataDependencyAnalysis::subsets_covered(AnalysisManager& manager, User& a, User& b,
                                                          const scf::Sequence* guard) {
    const auto& covered_subsets = a.subsets();
    const auto& covering_subsets = b.subsets();
    std::vector<bool> covered(covered_subsets.size(), false);
    if (covered_subsets.empty() || covering_subsets.empty()) {
        return covered;
    }
    if (regions_ == nullptr) {
        regions_ = std::make_unique<UseRegions>(node_);
    }
    // Both ran in one execution of this region, b surely, and every symbol that nothing inside the region
    // writes had the same value at both.
    const scf::Sequence& region = regions_->common_region(a, b);
    std::vector<const scf::StructuredLoop*> loops;
    // A guard narrows the demand on b: within an if branch it is enough that b surely runs once
    // the branch is taken, and closed_by_branches sees to the other branches. The loops around b
    // are collected here because their variables become the covering dimensions.
    if (!regions_->unconditional_in(b, guard != nullptr ? *guard : region, true, &loops)) {
        return covered;
    }
    const SymbolNames& written = regions_->written(region);
    std::unordered_map<std::string, sym::Assumption> covering_dimensions;
    SymbolNames covering_names;
    for (const scf::StructuredLoop* loop : loops) {
        sym::Assumption dimension;
        // One loop whose range is not exact spoils the proof, as the write might leave out
        // elements that its subset names. The names gathered so far pass as outer, so a loop's
        // bound may use the variable of a loop listed before it.
        if (!dependency_covering_dimension(*loop, *regions_, written, covering_names, dimension)) {
            return covered;
        }
        covering_names.insert(loop->indvar()->get_name());
        covering_dimensions.emplace(loop->indvar()->get_name(), std::move(dimension));
    }
    SymbolNames covered_names;
    // On the covered side the loop ranges need not be exact, so their facts come from the scope's
    // table: a range that is too wide only makes the proof harder.
    for (const scf::StructuredLoop* loop : regions_->loops_between(a, region)) {
        covered_names.insert(loop->indvar()->get_name());
    }
    const scf::ControlFlowNode* scope_a = Users::scope(&a);
    const scf::ControlFlowNode* scope_b = Users::scope(&b);
    if (scope_a == nullptr || scope_b == nullptr) {
        return covered;
    }
    AssumptionsAnalysis& assumptions = ensure_detailed_assumptions(manager);
    sym::Assumptions table_a;
    sym::Assumptions table_b;
    if (!dependency_side_table(assumptions.get(*scope_a, true), covered_subsets, written, {}, covered_names,
                               table_a) ||
        !dependency_side_table(assumptions.get(*scope_b, true), covering_subsets, written,
                               covering_dimensions, covering_names, table_b)) {
        return covered;
    }
    sym::AssumptionsBounds bounds_a(table_a);
    sym::AssumptionsBounds bounds_b(table_b);
    // For a write of element 2 and a covering write of element j in a loop with j from 0 while j <
    // 8, the covering dimension runs from 0 to 7 and the test asks whether 2 lies in it. The first
    // covering subset that fits settles the entry.
    for (std::size_t k = 0; k < covered_subsets.size(); ++k) {
        for (const auto& covering : covering_subsets) {
            if (sym::is_subset(covered_subsets[k], covering, bounds_a, bounds_b)) {
                covered[k] = true;
                break;
            }
        }
    }
    return covered;
}

bool DataDependencyAnalysis::covers(AnalysisManager& manager, User& a, User& b, const scf::Sequence* guard) {
    if (a.subsets().empty()) {
        return true;
    }
    for (const bool covered : subsets_covered(manager, a, b, guard)) {
        if (!covered) {
            return false;
        }
    }
    return true;
}

// Tells whether b replaces the whole value of a for later reads. That takes two things: every way
// on from a passes b, which check_dominance asks for, and b covers what a wrote. A scalar has one
// value, so the first is enough for it. After a false answer a stays open, which can add surplus
// links but loses none.
bool DataDependencyAnalysis::closes(AnalysisManager& manager, User& a, User& b, bool check_dominance) {
    if (a.container() != b.container() || is_undefined_user(a) || is_undefined_user(b)) {
        return false;
    }
    // The cheap answers first: a dominance query climbs the post-dominator tree.
    const bool scalar = is_scalar(a.container());
    if (!scalar && !detailed) {
        return false;
    }
    if (check_dominance && !manager.get<DominanceAnalysis>().post_dominates(b, a)) {
        return false;
    }
    return scalar || covers(manager, a, b, nullptr);
}

bool DataDependencyAnalysis::depends(AnalysisManager& manager, User& definition, User& read) {
    if (definition.container() != read.container()) {
        return false;
    }
    if (is_scalar(read.container()) || is_undefined_user(definition) || !detailed) {
        return true;
    }
    return intersects(definition, read, manager);
}

bool DataDependencyAnalysis::intersects(User& a, User& b, AnalysisManager& manager) {
    if (a.container() != b.container()) {
        return false;
    }
    if (is_scalar(a.container()) || is_undefined_user(a) || is_undefined_user(b) || !detailed) {
        return true;
    }
    const auto& subsets_a = a.subsets();
    const auto& subsets_b = b.subsets();
    if (subsets_a.empty() || subsets_b.empty()) {
        return false;
    }
    AssumptionsAnalysis& assumptions = ensure_detailed_assumptions(manager);
    const scf::ControlFlowNode* scope_a = Users::scope(&a);
    const scf::ControlFlowNode* scope_b = Users::scope(&b);
    if (scope_a == nullptr || scope_b == nullptr) {
        return true;
    }
    // Both sides keep the tables of their own scopes, unlike in subsets_covered, where unchanging
    // symbols are pinned to one value. This test also serves links between iterations, where a
    // symbol may differ from one use to the other.
    sym::AssumptionsBounds bounds_a(assumptions.get(*scope_a, true));
    sym::AssumptionsBounds bounds_b(assumptions.get(*scope_b, true));
    for (const auto& subset_b : subsets_b) {
        for (const auto& subset_a : subsets_a) {
            // One pair that is not proven disjoint makes an overlap. A write of elements 0 to 3
            // and a read of element 4 give none; if the read had a second subset naming element 2,
            // that pair would count.
            if (!sym::is_disjoint(subset_b, subset_a, bounds_b, bounds_a)) {
                return true;
            }
        }
    }
    return false;
}

bool DataDependencyAnalysis::supersedes_restrictive(User& a, User& b, AnalysisManager& manager) {
    if (a.container() != b.container()) {
        return false;
    }
    if (is_scalar(a.container())) {
        return true;
    }
    if (is_undefined_user(a) || is_undefined_user(b) || !detailed) {
        return false;
    }
    return covers(manager, a, b, nullptr);
}

// Tells whether the read surely gets its value from definitions held here. If not, it must also be
// handed to the enclosing region, because an older value may arrive.
bool DataDependencyAnalysis::fully_covered(AnalysisManager& manager, User& read,
                                           const DefinitionsByContainer& open_definitions) {
    if (regions_ == nullptr) {
        regions_ = std::make_unique<UseRegions>(node_);
    }
    const ReachMap* held = open_definitions.find(read.container());
    if (held == nullptr) {
        return false;
    }
    const bool scalar = is_scalar(read.container());
    if (scalar || read.subsets().empty()) {
        // Only a write that ran on every way to the read replaced the value from before the region.
        for (const auto& [definition, reads] : *held) {
            if (!is_undefined_user(*definition) &&
                regions_->unconditional_in(*definition, regions_->common_region(read, *definition), false)) {
                return true;
            }
        }
        return false;
    }
    // An array write replaces nothing at the ordinary precision.
    if (!detailed || is_undefined_user(read)) {
        return false;
    }
    // Different definitions may cover different subsets. For a read of elements 0 and 1, a write
    // of element 0 marks the first entry and a write of element 1 the second, and together they
    // suffice; a single subset still needs one write that covers it whole.
    std::vector<bool> covered(read.subsets().size(), false);
    for (const auto& [definition, reads] : *held) {
        if (is_undefined_user(*definition)) {
            continue;
        }
        const std::vector<bool> by_definition = subsets_covered(manager, read, *definition, nullptr);
        bool all = true;
        for (std::size_t k = 0; k < covered.size(); ++k) {
            covered[k] = covered[k] || by_definition[k];
            all = all && covered[k];
        }
        if (all) {
            return true;
        }
    }
    return false;
}

// ---- Linking
// -----------------------------------------------------------------------------------------------

bool DataDependencyAnalysis::link_by_test(AnalysisManager& manager, User& read,
                                          DefinitionsByContainer& open_definitions, UserSet& undefined) {
    bool reached = false;
    bool reached_undefined = false;
    if (ReachMap* held = open_definitions.find(read.container())) {
        if (reaches_all(read.container())) {
            held->link_all(&read);
            reached = !held->empty();
            reached_undefined = held->undefined() > 0;
        } else {
            for (auto& [definition, reads] : *held) {
                if (depends(manager, *definition, read)) {
                    reads.push_back(&read);
                    reached = true;
                    reached_undefined = reached_undefined || is_undefined_user(*definition);
                }
            }
        }
    }
    const bool added = !reached || reached_undefined;
    if (added) {
        undefined.insert(&read);
    }
    return added;
}

bool DataDependencyAnalysis::link_by_name(User& read, DefinitionsByContainer& open_definitions,
                                          UserSet& undefined) {
    bool reached = false;
    if (ReachMap* held = open_definitions.find(read.container())) {
        held->link_all(&read);
        reached = !held->empty();
    }
    if (!reached) {
        undefined.insert(&read);
    }
    return !reached;
}

void DataDependencyAnalysis::require_cover(AnalysisManager& manager, User& read, bool added,
                                           const DefinitionsByContainer& open_definitions,
                                           UserSet& undefined) {
    // A link says that a definition may reach the read, not that it surely does. After a write of
    // x under a condition, a read of x is linked to it, yet goes into undefined unless some held
    // write of x ran on every way to the read.
    if (!added && !fully_covered(manager, read, open_definitions)) {
        undefined.insert(&read);
    }
}

// ---- Regions
// -----------------------------------------------------------------------------------------------

void DataDependencyAnalysis::visit_sequence(AnalysisManager& manager, scf::Sequence& node, UserSet& undefined,
                                            DefinitionsByContainer& open_definitions,
                                            DefinitionsByContainer& closed_definitions) {
    // Breaks and continues are passed over: the dominance tests see where they lead.
    struct Dispatch {
        // The references let the children of one sequence work on the same collections in program
        // order, so a definition from one child is open for the next. A nested sequence gets the
        // same ones and adds no boundary of its own.
        DataDependencyAnalysis& self;
        AnalysisManager& manager;
        UserSet& undefined;
        DefinitionsByContainer& open;
        DefinitionsByContainer& closed;

        void operator()(scf::Block& child) { self.visit_block(manager, child, undefined, open, closed); }
        void operator()(scf::AssignmentBlock& child) {
            self.visit_assignment_block(manager, child, undefined, open, closed);
        }
        void operator()(scf::StructuredLoop& child) {
            self.visit_for(manager, child, undefined, open, closed);
        }
        void operator()(scf::IfElse& child) { self.visit_if_else(manager, child, undefined, open, closed); }
        void operator()(scf::While& child) { self.visit_while(manager, child, undefined, open, closed); }
        void operator()(scf::Return& child) { self.visit_return(manager, child, undefined, open, closed); }
        void operator()(scf::Sequence& child) {
            self.visit_sequence(manager, child, undefined, open, closed);
        }
    };
    for_each_region_child(node, Dispatch{*this, manager, undefined, open_definitions, closed_definitions});
}

void DataDependencyAnalysis::visit_block(AnalysisManager& manager, scf::Block& node, UserSet& undefined,
                                         DefinitionsByContainer& open_definitions,
                                         DefinitionsByContainer& closed_definitions) {
    Users& uses = users(manager);
    data_flow::DataFlowGraph& graph = node.dataflow();
    // The order puts a node after the nodes that feed it, so a write is open before the reads that
    // depend on it. For an access node with edges on both sides the write comes first for the same
    // reason: the read then sees the value just stored.
    for (data_flow::DataFlowNode* data_node : graph.topological_sort()) {
        const ElementType kind = data_node->element_type();
        if (kind == ElementType_ConstantNode) {
            continue;
        }
        if (kind == ElementType_AccessNode) {
            auto& access = static_cast<data_flow::AccessNode&>(*data_node);
            const std::string& container = access.data();
            if (container != dependency_null_name()) {
                if (graph.in_degree(access) > 0) {
                    bool moved = false;
                    for (const data_flow::Memlet& memlet : graph.in_edges(access)) {
                        moved = moved || dependency_is_move(memlet);
                    }
                    if (!moved) {
                        User& write = *uses.get_user(container, &access, Use::WRITE);
                        // Across blocks a jump may skip the later write; inside one the use graph is a chain
                        // and the later write post-dominates the earlier ones.
                        if (may_close(open_definitions, container)) {
                            open_definitions.move_if(container, closed_definitions, [&](User& definition) {
                                return closes(manager, definition, write, true);
                            });
                        }
                        // Opened after the closing test, so that the write is not tested against
                        // itself.
                        open_definitions.try_emplace(&write);
                    }
                }
                if (graph.out_degree(access) > 0) {
                    const types::IType& type = krel_.type(container);
                    const bool pointer = type.type_id() == types::TypeID::Pointer;
                    // One edge is enough to leave out the read for the whole access node. An
                    // address passed on through a pointer does so unless the callee is a library
                    // node whose metadata exists and reports no capture, no reads and no writes.
                    bool vetoed = false;
                    for (const data_flow::Memlet& memlet : graph.out_edges(access)) {
                        if (pointer && memlet.is_src_pointed_to_address_leak(type)) {
                            // A call that only passes the address through, touching nothing, reads nothing.
                            const auto* callee = dynamic_cast<const data_flow::LibraryNode*>(&memlet.dst());
                            data_flow::PointerAccessMetaHandle meta;
                            if (callee != nullptr) {
                                meta = callee->pointer_access_type(memlet);
                            }
                            vetoed = vetoed || meta == nullptr || !meta->no_capture() ||
                                     meta->may_contain_reads() || meta->may_contain_writes();
                        } else if (dependency_is_view(memlet)) {
                            vetoed = true;
                        }
                    }
                    if (!vetoed) {
                        User& read = *uses.get_user(container, &access, Use::READ);
                        require_cover(manager, read, link_by_test(manager, read, open_definitions, undefined),
                                      open_definitions, undefined);
                    }
                }
            }
        } else if (kind == ElementType_LibraryNode) {
            auto& library_node = static_cast<data_flow::LibraryNode&>(*data_node);
            for (const sym::Symbol& symbol : library_node.symbols()) {
                User& read = *uses.get_user(symbol->get_name(), &library_node, Use::READ);
                require_cover(manager, read, link_by_test(manager, read, open_definitions, undefined),
                              open_definitions, undefined);
            }
        }
        for (data_flow::Memlet& memlet : graph.out_edges(*data_node)) {
            // The set joins repeated symbols: the indices i and i + 1 on one edge give one read of
            // i. Taking outgoing edges means that an edge is met once, at its source.
            std::set<std::string> names;
            for (const sym::Expression& index : memlet.subset()) {
                for (const sym::Symbol& atom : sym::atoms(index)) {
                    names.insert(atom->get_name());
                }
            }
            for (const std::string& name : names) {
                User& read = *uses.get_user(name, &memlet, Use::READ);
                require_cover(manager, read, link_by_test(manager, read, open_definitions, undefined),
                              open_definitions, undefined);
            }
        }
    }
}

void DataDependencyAnalysis::visit_assignment_block(AnalysisManager& manager, scf::AssignmentBlock& node,
                                                    UserSet& undefined,
                                                    DefinitionsByContainer& open_definitions,
                                                    DefinitionsByContainer& closed_definitions) {
    Users& uses = users(manager);
    // The reads are linked before a write is opened, because the assignments of one block are
    // treated as taking effect together. With i set to i + 1 and j set to i, both reads refer to
    // the i from before the block.
    for (const auto& [symbol, expression] : node.assignments()) {
        for (const sym::Symbol& atom : sym::atoms(expression)) {
            if (sym::is_nullptr(atom)) {
                continue;
            }
            User& read = *uses.get_user(atom->get_name(), &node, Use::READ);
            require_cover(manager, read, link_by_name(read, open_definitions, undefined), open_definitions,
                          undefined);
        }
    }
    for (const auto& [symbol, expression] : node.assignments()) {
        User& write = *uses.get_user(symbol->get_name(), &node, Use::WRITE);
        if (may_close(open_definitions, symbol->get_name())) {
            open_definitions.move_if(symbol->get_name(), closed_definitions, [&](User& definition) {
                return closes(manager, definition, write, true);
            });
        }
        open_definitions.try_emplace(&write);
    }
}

void DataDependencyAnalysis::visit_return(AnalysisManager& manager, scf::Return& node, UserSet& undefined,
                                          DefinitionsByContainer& open_definitions,
                                          DefinitionsByContainer& closed_definitions) {
    if (node.is_data() && !node.data().empty()) {
        User& read = *users(manager).get_user(node.data(), &node, Use::READ);
        require_cover(manager, read, link_by_name(read, open_definitions, undefined), open_definitions,
                      undefined);
    }
    // Nothing after a return reads what is open in this collection. Inside a branch this is the
    // branch's own collection, so definitions from outside the if remain open for the code that
    // follows it.
    closed_definitions.take(std::move(open_definitions));
}

bool DataDependencyAnalysis::closed_by_branches(AnalysisManager& manager, User& definition, scf::IfElse& node,
                                                const std::vector<DefinitionsByContainer>& open,
                                                const std::vector<DefinitionsByContainer>& closed) {
    if (is_undefined_user(definition)) {
        return false;
    }
    const bool scalar = is_scalar(definition.container());
    if (!scalar && !detailed) {
        return false;
    }
    for (std::size_t i = 0; i < node.size(); ++i) {
        scf::Sequence& branch = node.at(i).first;
        // A branch left by a jump carries the old value to where the jump leads.
        if (regions_->has_jumps(branch)) {
            return false;
        }
        bool overwritten = false;
        // Both collections are searched, since a write followed by another one in the same branch
        // may already be closed and has replaced the outer value all the same.
        for (const DefinitionsByContainer* branch_held : {&open[i], &closed[i]}) {
            const ReachMap* held = branch_held->find(definition.container());
            if (held == nullptr) {
                continue;
            }
            for (const auto& [candidate, reads] : *held) {
                if (overwritten || is_undefined_user(*candidate)) {
                    continue;
                }
                overwritten = scalar ? regions_->unconditional_in(*candidate, branch, false)
                                     : covers(manager, definition, *candidate, &branch);
            }
        }
        if (!overwritten) {
            return false;
        }
    }
    return true;
}

void DataDependencyAnalysis::visit_if_else(AnalysisManager& manager, scf::IfElse& node, UserSet& undefined,
                                           DefinitionsByContainer& open_definitions,
                                           DefinitionsByContainer& closed_definitions) {
    Users& uses = users(manager);
    // Conditions are evaluated before a branch runs, so their reads are linked while just the
    // outer definitions are open.
    for (std::size_t i = 0; i < node.size(); ++i) {
        for (const sym::Symbol& atom : sym::atoms(node.at(i).second)) {
            User& read = *uses.get_user(atom->get_name(), &node, Use::READ);
            require_cover(manager, read, link_by_test(manager, read, open_definitions, undefined),
                          open_definitions, undefined);
        }
    }

    const std::size_t n = node.size();
    // Each branch starts empty, so a read in one branch does not link to a write in another.
    std::vector<UserSet> branch_undefined(n);
    std::vector<DefinitionsByContainer> branch_open(n);
    std::vector<DefinitionsByContainer> branch_closed(n);
    for (std::size_t i = 0; i < n; ++i) {
        visit_sequence(manager, node.at(i).first, branch_undefined[i], branch_open[i], branch_closed[i]);
    }
    for (std::size_t i = 0; i < n; ++i) {
        // What a branch could not settle is looked up in the outer definitions. This has to happen
        // before the branches' own definitions are merged in at the end, or a read in the first
        // branch would link to a write in the second.
        for (User* read : branch_undefined[i]) {
            require_cover(manager, *read, link_by_test(manager, *read, open_definitions, undefined),
                          open_definitions, undefined);
        }
    }
    if (!node.is_surely_complete()) {
        // One stand-in per container for the value from before the if: every use links to all of them
        // alike, so one per definition the branches hold said nothing more, and nested ifs without an
        // else doubled them at each level.
        std::set<std::string> stood_in;
        for (std::size_t i = 0; i < n; ++i) {
            for (const auto& [container, definitions] : branch_open[i].groups()) {
                if (!definitions.empty() && stood_in.insert(container).second) {
                    undefined_users_.push_back(
                        std::make_unique<User>(nullptr, container, nullptr, Use::WRITE));
                    open_definitions.try_emplace(undefined_users_.back().get());
                }
            }
        }
    } else if (n > 0) {
        // An outer definition ends only where every branch surely overwrote all of it, so only the
        // containers the first branch defines are candidates.
        std::vector<std::string> defined;
        for (const auto& [container, definitions] : branch_open[0].groups()) {
            defined.push_back(container);
        }
        for (const auto& [container, definitions] : branch_closed[0].groups()) {
            if (branch_open[0].find(container) == nullptr) {
                defined.push_back(container);
            }
        }
        for (const std::string& container : defined) {
            if (may_close(open_definitions, container)) {
                open_definitions.move_if(container, closed_definitions, [&](User& definition) {
                    return closed_by_branches(manager, definition, node, branch_open, branch_closed);
                });
            }
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        closed_definitions.take(std::move(branch_closed[i]));
        open_definitions.take(std::move(branch_open[i]));
    }
}

void DataDependencyAnalysis::visit_for(AnalysisManager& manager, scf::StructuredLoop& node,
                                       UserSet& undefined, DefinitionsByContainer& open_definitions,
                                       DefinitionsByContainer& closed_definitions) {
    Users& uses = users(manager);
    const std::string& indvar = node.indvar()->get_name();
    for (const sym::Symbol& atom : sym::atoms(node.init())) {
        // The three flags pick the use in the loop's init, condition or update, in that order; one
        // name can have a use in each of them.
        User& read = *uses.get_user(atom->get_name(), &node, Use::READ, true, false, false);
        require_cover(manager, read, link_by_test(manager, read, open_definitions, undefined),
                      open_definitions, undefined);
    }
    User& first = *uses.get_user(indvar, &node, Use::WRITE, true, false, false);
    if (may_close(open_definitions, indvar)) {
        open_definitions.move_if(indvar, closed_definitions,
                                 [&](User& definition) { return closes(manager, definition, first, true); });
    }
    open_definitions.try_emplace(&first);
    // The advanced value joins the initial one instead of closing it: the condition, read next,
    // and the body see the first in the first iteration and the second in later ones.
    User& next = *uses.get_user(indvar, &node, Use::WRITE, false, false, true);
    open_definitions.try_emplace(&next);
    for (const sym::Symbol& atom : sym::atoms(node.condition())) {
        User& read = *uses.get_user(atom->get_name(), &node, Use::READ, false, true, false);
        require_cover(manager, read, link_by_test(manager, read, open_definitions, undefined),
                      open_definitions, undefined);
    }

    // The body gets its own collections, which describe one iteration. A read left in
    // body_undefined may take its value from before the loop or from the iteration before, and
    // both are linked below.
    UserSet body_undefined;
    DefinitionsByContainer body_open;
    DefinitionsByContainer body_closed;
    visit_sequence(manager, node.root(), body_undefined, body_open, body_closed);
    // A continue reaches the update without the rest of the body.
    const bool body_jumps = regions_->has_jumps(node.root());
    for (const sym::Symbol& atom : sym::atoms(node.update())) {
        User& read = *uses.get_user(atom->get_name(), &node, Use::READ, false, false, true);
        // The update runs after the body, so its reads look to the body's definitions first and
        // join body_undefined if the body does not surely supply the value.
        const bool added = link_by_test(manager, read, body_open, body_undefined);
        if (!added && (body_jumps || !fully_covered(manager, read, body_open))) {
            body_undefined.insert(&read);
        }
    }
    closed_definitions.take(std::move(body_closed));

    DominanceAnalysis& dominance = manager.get<DominanceAnalysis>();
    for (User* read : body_undefined) {
        std::vector<User*> reaching;
        bool reached_any = false;
        bool reached_undefined = false;
        if (ReachMap* held = open_definitions.find(read->container())) {
            // Only where a definition may close another may one supersede the read: the others need no
            // list.
            const bool may_supersede = may_close(open_definitions, read->container());
            if (reaches_all(read->container())) {
                held->link_all(read);
                reached_any = !held->empty();
                reached_undefined = held->undefined() > 0;
                for (auto it = held->begin(); may_supersede && it != held->end(); ++it) {
                    reaching.push_back(it->first);
                }
            } else {
                for (auto& [definition, reads] : *held) {
                    if (intersects(*definition, *read, manager)) {
                        reads.push_back(read);
                        reached_any = true;
                        reached_undefined = reached_undefined || is_undefined_user(*definition);
                        if (may_supersede) {
                            reaching.push_back(definition);
                        }
                    }
                }
            }
        }
        const bool reached = reached_any && !reached_undefined;
        // The dominance query last: it climbs the dominator tree.
        bool superseded = false;
        for (std::size_t k = 0; reached && !superseded && k < reaching.size(); ++k) {
            // A read is settled here only if one definition both covers and dominates it. The
            // loop's initial write of i can do so for a read of i in the body; a write under a
            // condition before the loop cannot, and the read goes on to the enclosing region.
            superseded = supersedes_restrictive(*read, *reaching[k], manager) &&
                         dominance.dominates(*reaching[k], *read);
        }
        if (!reached || !superseded) {
            undefined.insert(read);
        }
    }
    // A condition that reads symbols may fail before the first iteration, so nothing in the body
    // post-dominates what comes before the loop: the dominance queries are left out then.
    if (sym::atoms(node.condition()).empty()) {
        for (const auto& [container, candidates] : body_open.groups()) {
            if (!may_close(open_definitions, container)) {
                continue;
            }
            open_definitions.move_if(container, closed_definitions, [&](User& definition) {
                for (const auto& [candidate, reads] : candidates) {
                    if (closes(manager, definition, *candidate, true)) {
                        return true;
                    }
                }
                return false;
            });
        }
    }
    // What the end of one iteration leaves is what the next one reads first, its condition included.
    const auto link_to_next_iteration = [&](User& read) {
        if (ReachMap* held = body_open.find(read.container())) {
            const bool all = reaches_all(read.container());
            if (all && held->undefined() == 0) {
                held->link_all(&read);
                return;
            }
            for (auto& [definition, reads] : *held) {
                if (!is_undefined_user(*definition) && (all || depends(manager, *definition, read))) {
                    reads.push_back(&read);
                }
            }
        }
    };
    for (const sym::Symbol& atom : sym::atoms(node.condition())) {
        link_to_next_iteration(*uses.get_user(atom->get_name(), &node, Use::READ, false, true, false));
    }
    // In a body that does s = s + 1 the read of s is undefined within the iteration and the write
    // is still open at its end; this is where the two are linked across iterations.
    for (User* read : body_undefined) {
        link_to_next_iteration(*read);
    }
    // Taken before the body's definitions move out and after the links between iterations, so the
    // escaping definitions include the loop-carried reads but not reads that follow the loop.
    loop_boundaries_[&node] = {body_undefined, body_open.flattened()};
    open_definitions.take(std::move(body_open));
}

void DataDependencyAnalysis::visit_while(AnalysisManager& manager, scf::While& node, UserSet& undefined,
                                         DefinitionsByContainer& open_definitions,
                                         DefinitionsByContainer& closed_definitions) {
    // No boundary is recorded for a while loop, and its body closes no outer definition.
    UserSet body_undefined;
    DefinitionsByContainer body_open;
    DefinitionsByContainer body_closed;
    visit_sequence(manager, node.root(), body_undefined, body_open, body_closed);
    closed_definitions.take(std::move(body_closed));
    for (User* read : body_undefined) {
        // The link from the end of one iteration to the start of the next goes by name here,
        // without subset tests. The read is then offered to the outer definitions before the
        // body's own are merged in, for otherwise those would be linked to it a second time.
        if (ReachMap* held = body_open.find(read->container())) {
            held->link_all(read);
        }
        require_cover(manager, *read, link_by_name(*read, open_definitions, undefined), open_definitions,
                      undefined);
    }
    open_definitions.take(std::move(body_open));
}

}  // namespace krel::analysis
