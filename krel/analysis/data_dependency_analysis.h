// Reaching definitions over the structured IR: for every write of a container the reads that may see
// the written value, and for every counted loop the reads of its body that may see a value from outside
// the current iteration (upward-exposed) and the definitions still live at the end of the body
// (escaping). Ordinary precision compares uses by container name; detailed precision lets the subsets
// of array uses decide, through isl under the symbol assumptions at each use, and claims an overwrite
// only where the covering write surely runs and covers what the other touched in the same execution.
#pragma once

#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "krel/analysis/analysis.h"
#include "krel/analysis/users.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/return.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/structured/while.h"

namespace krel::analysis {

class AssumptionsAnalysis;
class UseRegions;

using UserSet = std::unordered_set<User*, AddressHash>;
// A definition with the uses it reaches.
using DefinitionMap = std::unordered_map<User*, UserSet, AddressHash>;

// The uses a definition reaches as the walk linked them, in that order, a use linked again listed again.
// The walks keep these instead of sets: where every write of an array reaches every later read the pairs
// grow with the square of the function, and a set per definition made them the walk's largest cost by
// far, most of it in cache misses. The sets are made only for what a caller asks about, by inserting the
// list in its order, so that they come out as the walk's own sets did, iteration order included.
//
// A use linked to every definition a group holds goes once into the group's log, and each definition
// reads the log from where it joined the group: an array written many times at the ordinary precision
// would otherwise copy each later read into the list of every earlier write. What a definition gained
// in a group it has left, and uses linked to it alone, stay as runs in order.
class ReachedUses {
public:
    using Log = std::vector<User*>;

    // Linked to this definition alone.
    void push_back(User* use);
    // Every use in order.
    template <class Visit> void for_each(Visit visit) const {
        for (const Run& run : runs_) {
            const Log& from = run.log != nullptr ? *run.log : own_;
            for (std::size_t k = run.begin; k < run.end; ++k) {
                visit(from[k]);
            }
        }
        if (log_ != nullptr) {
            for (std::size_t k = begin_; k < log_->size(); ++k) {
                visit((*log_)[k]);
            }
        }
    }
    bool contains(const User* use) const;

    // Reads the group's log from its present end on; `leave` ends that, keeping what it read.
    void join(const std::shared_ptr<Log>& log);
    void leave();

private:
    // The run in the log so far becomes one of runs_.
    void leave_log_run();

    struct Run {
        // Null: the definition's own uses.
        std::shared_ptr<const Log> log;
        std::size_t begin;
        std::size_t end;
    };
    std::vector<Run> runs_;
    Log own_;
    std::shared_ptr<Log> log_;
    std::size_t begin_ = 0;
};

// The definitions of one container a walk holds, with the log of the uses linked to all of them.
class ReachMap {
public:
    using Map = std::unordered_map<User*, ReachedUses, AddressHash>;
    using iterator = Map::iterator;
    using const_iterator = Map::const_iterator;

    iterator begin() { return map_.begin(); }
    iterator end() { return map_.end(); }
    const_iterator begin() const { return map_.begin(); }
    const_iterator end() const { return map_.end(); }
    std::size_t size() const { return map_.size(); }
    bool empty() const { return map_.empty(); }
    // Held definitions made for a value that may come from before a branch (no vertex).
    std::size_t undefined() const { return undefined_; }

    // One already held keeps its uses.
    void try_emplace(User* definition, ReachedUses uses = {});
    iterator erase(iterator it);
    // The use reaches every definition held.
    void link_all(User* use) {
        if (!map_.empty()) {
            log_->push_back(use);
        }
    }

private:
    Map map_;
    // Made with the first definition.
    std::shared_ptr<ReachedUses::Log> log_;
    std::size_t undefined_ = 0;
};
// The set of a list, made as the walk would have made it.
UserSet reached_set(const ReachedUses& uses);

// The result of a reaching-definition analysis, per container every definition with the uses it reaches,
// and the queries both analyses answer from it.
class DefinitionResults {
public:
    void clear() {
        by_container_.clear();
        added_.clear();
    }
    // An entry that is already there stays as it is.
    void add(User* definition, ReachedUses uses);

    // Empty for a container without definitions.
    DefinitionMap definitions(const std::string& container) const;
    std::unordered_map<User*, UserSet, AddressHash> defined_by(const std::string& container) const;
    UserSet defined_by(User& use) const;
    // Empty when the container has no definitions, std::out_of_range ("unordered_map::at") when it has
    // some and `definition` is none of them.
    UserSet defines(User& definition) const;

private:
    std::unordered_map<std::string, ReachMap::Map> by_container_;
    // Per container the definitions in the order they were added, so that a map made for a caller is
    // built by the same insertions as the one the results used to hold.
    std::unordered_map<std::string, std::vector<User*>> added_;
};

// The definitions a walk holds, grouped by container. Every test of the walks pairs a use with
// definitions of its own container, so a use looks at those alone and not at every definition held:
// that keeps the walk linear in the number of uses where a single map made it quadratic.
class DefinitionsByContainer {
public:
    using Groups = std::unordered_map<std::string, ReachMap>;

    // Null when the container has none.
    ReachMap* find(const std::string& container);
    const ReachMap* find(const std::string& container) const;
    // A definition without uses; one already held keeps its uses.
    void try_emplace(User* definition);
    // One already held keeps its uses.
    void insert(User* definition, ReachedUses uses);
    // Every definition of `other` that is not held yet, taken over; `other` is left empty.
    void take(DefinitionsByContainer&& other);
    // Moves the definitions of `container` for which `test` holds to `to`.
    template <class Test> void move_if(const std::string& container, DefinitionsByContainer& to, Test test) {
        ReachMap* held = find(container);
        if (held == nullptr) {
            return;
        }
        for (auto it = held->begin(); it != held->end();) {
            if (test(*it->first)) {
                User* definition = it->first;
                ReachedUses uses = std::move(it->second);
                it = held->erase(it);
                to.insert(definition, std::move(uses));
            } else {
                ++it;
            }
        }
    }
    const Groups& groups() const { return groups_; }
    Groups& groups() { return groups_; }
    // All definitions in one map, their uses as sets.
    DefinitionMap flattened() const;
    void clear() { groups_.clear(); }

private:
    Groups groups_;
};

class DataDependencyAnalysis : public Analysis {
public:
    // The whole function: what the manager builds.
    explicit DataDependencyAnalysis(StructuredKREL& krel);
    // Only the given sequence.
    DataDependencyAnalysis(StructuredKREL& krel, structured_control_flow::Sequence& node);

    void run(AnalysisManager& manager) override;
    ~DataDependencyAnalysis() override;
    std::string name() const override { return "DataDependencyAnalysis"; }

    // ---- Results, valid until the next run ----
    // Every definition of the container with its reads; empty when it has none. Undefined definitions
    // (is_undefined_user) have no element.
    DefinitionMap definitions(const std::string& container);
    // Each read of the container with the definitions that reach it.
    std::unordered_map<User*, UserSet, AddressHash> defined_by(const std::string& container);
    UserSet defined_by(User& read);
    // The reads of a definition; empty when its container has no definitions, std::out_of_range
    // ("unordered_map::at") when it has some but `write` is none of them.
    UserSet defines(User& write);
    // std::out_of_range for a loop the last run did not reach.
    const UserSet& upward_exposed_reads(structured_control_flow::StructuredLoop& loop) const;
    const DefinitionMap& escaping_definitions(structured_control_flow::StructuredLoop& loop) const;
    bool has_loop_boundary(structured_control_flow::StructuredLoop& loop) const;
    // A definition the analysis made for a value that may come from before a branch that wrote it only in
    // some cases.
    bool is_undefined_user(User& user) const;

    // ---- The tests ----
    // b overwrites all that a defined (with check_dominance: and b post-dominates a). Any write of a
    // scalar does; an array write only at the detailed precision, where b surely runs in the innermost
    // region holding both and covers a's elements in each execution of it.
    bool closes(AnalysisManager& manager, User& a, User& b, bool check_dominance);
    // The read may see what the definition wrote.
    bool depends(AnalysisManager& manager, User& definition, User& read);
    bool intersects(User& a, User& b, AnalysisManager& manager);
    // b's writes cover all that a touches.
    bool supersedes_restrictive(User& a, User& b, AnalysisManager& manager);
    // Definitions of the read's region, made before it in the same execution, cover all it reads: for a
    // scalar one that surely ran (only sequences between it and the region), for an array at the detailed
    // precision writes that cover its elements; never an array at the ordinary precision.
    bool fully_covered(AnalysisManager& manager, User& read, const DefinitionsByContainer& open_definitions);
    // The private instance whose tables include the facts of branch conditions, made on first need.
    AssumptionsAnalysis& ensure_detailed_assumptions(AnalysisManager& manager);

    // ---- The region walk ----
    void visit_sequence(AnalysisManager& manager, structured_control_flow::Sequence& node, UserSet& undefined,
                        DefinitionsByContainer& open_definitions, DefinitionsByContainer& closed_definitions);
    void visit_block(AnalysisManager& manager, structured_control_flow::Block& node, UserSet& undefined,
                     DefinitionsByContainer& open_definitions, DefinitionsByContainer& closed_definitions);
    void visit_assignment_block(AnalysisManager& manager, structured_control_flow::AssignmentBlock& node,
                                UserSet& undefined, DefinitionsByContainer& open_definitions,
                                DefinitionsByContainer& closed_definitions);
    void visit_if_else(AnalysisManager& manager, structured_control_flow::IfElse& node, UserSet& undefined,
                       DefinitionsByContainer& open_definitions, DefinitionsByContainer& closed_definitions);
    void visit_for(AnalysisManager& manager, structured_control_flow::StructuredLoop& node,
                   UserSet& undefined, DefinitionsByContainer& open_definitions,
                   DefinitionsByContainer& closed_definitions);
    void visit_while(AnalysisManager& manager, structured_control_flow::While& node, UserSet& undefined,
                     DefinitionsByContainer& open_definitions, DefinitionsByContainer& closed_definitions);
    void visit_return(AnalysisManager& manager, structured_control_flow::Return& node, UserSet& undefined,
                      DefinitionsByContainer& open_definitions, DefinitionsByContainer& closed_definitions);

    // Set before run by the loop-carried dependency analysis.
    bool detailed = false;

private:
    bool is_scalar(const std::string& container);
    // The tests asked once per container instead of once per definition, which at the ordinary precision
    // would be once per pair of an array write and a later read. Without may_close no definition of the
    // container that `open` holds is closed by a write (closes, closed_by_branches) nor supersedes a read
    // (supersedes_restrictive); with reaches_all every definition of the container reaches every read it
    // is tested with (depends, intersects).
    bool may_close(const DefinitionsByContainer& open, const std::string& container);
    bool reaches_all(const std::string& container);
    // Per subset of a: b wrote all of it earlier in the same execution of the innermost region holding
    // both, b running there whenever `guard` (null: that region) runs to its end. False where not proven.
    std::vector<bool> subsets_covered(AnalysisManager& manager, User& a, User& b,
                                      const structured_control_flow::Sequence* guard);
    bool covers(AnalysisManager& manager, User& a, User& b, const structured_control_flow::Sequence* guard);
    // The read goes to `undefined` unless definitions reach it, none of them undefined; true when it went.
    bool link_by_test(AnalysisManager& manager, User& read, DefinitionsByContainer& open_definitions,
                      UserSet& undefined);
    bool link_by_name(User& read, DefinitionsByContainer& open_definitions, UserSet& undefined);
    // A read that the linking rule kept out of `undefined` still goes there unless it is fully covered.
    void require_cover(AnalysisManager& manager, User& read, bool added,
                       const DefinitionsByContainer& open_definitions, UserSet& undefined);
    // After a complete if/else: d was overwritten in every branch.
    bool closed_by_branches(AnalysisManager& manager, User& d, structured_control_flow::IfElse& node,
                            const std::vector<DefinitionsByContainer>& open,
                            const std::vector<DefinitionsByContainer>& closed);
    Users& users(AnalysisManager& manager);

    structured_control_flow::Sequence& node_;
    DefinitionResults results_;
    std::unordered_map<structured_control_flow::StructuredLoop*, std::pair<UserSet, DefinitionMap>,
                       AddressHash>
        loop_boundaries_;
    std::list<std::unique_ptr<User>> undefined_users_;
    std::unique_ptr<AssumptionsAnalysis> detailed_assumptions_;
    std::unique_ptr<UseRegions> regions_;
    // During a run, the last container is_scalar answered for: the walk asks about one container many
    // times in a row, once per open definition of it, and the run changes no types.
    bool walking_ = false;
    bool scalar_known_ = false;
    std::string scalar_name_;
    bool scalar_answer_ = false;
};

}  // namespace krel::analysis
