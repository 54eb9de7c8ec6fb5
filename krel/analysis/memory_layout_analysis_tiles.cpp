// The merge step of the memory layout analysis: the tile and the tile groups of every container in one
// scope, from the access records of the scope's memlets or from the tiles and groups of its children.
#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <utility>

#include "krel/analysis/control_flow_children.h"
#include "krel/analysis/memory_layout_analysis.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/structured/while.h"
#include "krel/symbolic/simplification.h"

namespace krel::analysis {

namespace scf = structured_control_flow;
namespace sym = symbolic;
using math::tensor::TensorLayout;

namespace {

// Exactly the kinds that are cast to StructuredLoop below to reach an induction variable and a
// root. A while loop is not among them and is handled like any other scope.
constexpr std::uint64_t tile_loop_kinds = ElementType_For | ElementType_Map | ElementType_Reduce;

bool is_tile_loop(const scf::ControlFlowNode& node) {
    return (node.element_type() & tile_loop_kinds) != 0;
}

bool is_integer_literal(const sym::Expression& e) {
    return !e.is_null() && symcore::is_a<symcore::Integer>(*e);
}

// Recognises the marker that pointer_layout puts in front by its symbol name. The negated answer
// becomes the bounded flag of tiles and groups; an empty shape counts as bounded.
bool starts_unbounded(const TensorLayout& layout) {
    if (layout.shape().empty()) {
        return false;
    }
    const sym::Expression& outer = layout.shape().front();
    return !outer.is_null() && symcore::is_a<symcore::Symbol>(*outer) &&
           symcore::down_cast<const symcore::Symbol&>(*outer).get_name() ==
               MemoryTile::unbounded()->get_name();
}

// Keys that differ by integer constants in every dimension.
bool constant_offsets(const std::vector<sym::Expression>& a, const std::vector<sym::Expression>& b) {
    // {i, j + 1} and {i, j} differ by 0 and 1 and match. {i} and {2*i} differ by a term in i and
    // do not, because their distance changes with i.
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t d = 0; d < a.size(); ++d) {
        if (!is_integer_literal(sym::simplify(sym::sub(a[d], b[d])))) {
            return false;
        }
    }
    return true;
}

// Orders lists of expressions element by element, the order of the symbolic sets.
struct ExpressionsLess {
    // The order has no numeric meaning and serves just to find equal keys in a map. Equality is by
    // form, so keys must be brought to one form before they are looked up.
    bool operator()(const std::vector<sym::Expression>& a, const std::vector<sym::Expression>& b) const {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                            symcore::RCPBasicKeyLess());
    }
};

// e without its integer summand (a fractional constant keeps the part of it below one), so that two
// simplified starts whose difference is an integer have one form. Assumes e is in canonical form.
sym::Expression without_integer_offset(const sym::Expression& e) {
    const auto floor_of = [](const symcore::RCP<const symcore::Number>& constant) -> sym::Expression {
        if (symcore::is_a<symcore::Integer>(*constant)) {
            return constant;
        }
        if (symcore::is_a<symcore::Rational>(*constant)) {
            const symcore::rational_class& q =
                symcore::down_cast<const symcore::Rational&>(*constant).as_rational_class();
            symcore::integer_class floor;
            // Rounds towards minus infinity, which matters for negative fractions. 1/2 has floor 0
            // and -1/2 has floor -1, so both leave 1/2. Truncation would leave -1/2 for the
            // second, and two starts one apart would get different keys.
            mpz_fdiv_q(floor.get_mpz_t(), q.get_num_mpz_t(), q.get_den_mpz_t());
            return symcore::integer(floor);
        }
        // Numbers of other kinds have no integer part taken out, so the expression keeps them
        // whole.
        return sym::zero();
    };
    // N + 3 gives offset 3 and leaves N, and the plain number 5 leaves 0. An expression that is
    // neither a number nor a sum, such as 2*i, has no constant summand and comes back unchanged.
    sym::Expression offset = sym::zero();
    if (symcore::is_a_Number(*e)) {
        offset = floor_of(symcore::rcp_static_cast<const symcore::Number>(e));
    } else if (symcore::is_a<symcore::Add>(*e)) {
        offset = floor_of(symcore::down_cast<const symcore::Add&>(*e).get_coef());
    }
    return sym::eq(offset, sym::zero()) ? e : sym::sub(e, offset);
}

// The layouts index the same space: as many extents, the inner ones equal (the outermost never matters).
bool same_inner_extents(const TensorLayout& a, const TensorLayout& b) {
    if (a.shape().size() != b.shape().size()) {
        return false;
    }
    // Starts at 1, so {unbounded, 8} and {4, 8} match while {4, 8} and {4, 16} do not. Ranks 0 and
    // 1 match on the number of extents alone.
    for (std::size_t i = 1; i < a.shape().size(); ++i) {
        if (!sym::eq(a.shape()[i], b.shape()[i])) {
            return false;
        }
    }
    return true;
}

// Bounds of one scope: the tight analysis first, the bound sets when it has no answer.
class ScopeBounds {
public:
    ScopeBounds(sym::BoundAnalysis& primary, sym::BoundAnalysis& fallback)
        : primary_(primary), fallback_(fallback) {}

    // Null when neither analysis finds a bound, so callers must test the result before they
    // simplify or fold it.
    sym::Expression lower(const sym::Expression& e) {
        const sym::Expression bound = primary_.lower_bound(e);
        return bound.is_null() ? fallback_.lower_bound(e) : bound;
    }
    sym::Expression upper(const sym::Expression& e) {
        const sym::Expression bound = primary_.upper_bound(e);
        return bound.is_null() ? fallback_.upper_bound(e) : bound;
    }

private:
    sym::BoundAnalysis& primary_;
    sym::BoundAnalysis& fallback_;
};

// Folds lower bounds into a minimum and upper bounds into a maximum; empty when one is missing.
class Fold {
public:
    // False means the bound was null and the fold is unchanged; callers then give up on the whole
    // tile or group, as a range that skips one member would not cover it. min and max need at
    // least one successful add of their own side before they are read.
    bool add_low(const sym::Expression& bound) { return add(min_, bound, false); }
    bool add_high(const sym::Expression& bound) { return add(max_, bound, true); }
    sym::Expression min() const { return sym::simplify(min_); }
    sym::Expression max() const { return sym::simplify(max_); }

private:
    static bool add(sym::Expression& into, const sym::Expression& bound, bool is_max) {
        if (bound.is_null()) {
            return false;
        }
        // The first bound seeds the fold and later ones widen it: highs 3 and 7 give 7. Bounds
        // that cannot be compared stay as a symbolic min or max.
        into = into.is_null() ? bound : is_max ? sym::max(into, bound) : sym::min(into, bound);
        return true;
    }

    sym::Expression min_;
    sym::Expression max_;
};

// Per dimension, the folded bounds of a list of members (memlets, child groups); nothing when a bound is
// missing in some dimension.
template <class Member, class Low, class High>
std::optional<std::pair<std::vector<sym::Expression>, std::vector<sym::Expression>>>
fold_members(const std::vector<Member>& members, std::size_t dims, Low low, High high) {
    std::vector<sym::Expression> mins;
    std::vector<sym::Expression> maxs;
    // Members covering 0 to 3 and 2 to 9 in one dimension give 0 and 9 there. The member list must
    // not be empty, or the fold would have nothing to simplify; both callers build lists from at
    // least one member.
    for (std::size_t d = 0; d < dims; ++d) {
        Fold fold;
        for (const Member& member : members) {
            if (!fold.add_low(low(member, d)) || !fold.add_high(high(member, d))) {
                return std::nullopt;
            }
        }
        mins.push_back(fold.min());
        maxs.push_back(fold.max());
    }
    return std::make_pair(std::move(mins), std::move(maxs));
}

}  // namespace

MemoryLayoutAnalysis::NodeSet MemoryLayoutAnalysis::children_of(scf::ControlFlowNode& scope) {
    // A sequence's blocks count as children too: a tile of the sequence that left out the accesses of
    // its own blocks would not bound what the sequence touches.
    NodeSet children;
    // The set iterates by node address rather than by program position, and the passes over the
    // children follow that order.
    for_each_child(scope, [&](scf::ControlFlowNode& child) { children.insert(&child); });
    return children;
}

sym::SymbolSet MemoryLayoutAnalysis::varying_symbols(const scf::ControlFlowNode& scope,
                                                     const sym::SymbolSet& refined_inside) const {
    if (is_tile_loop(scope)) {
        return {static_cast<const scf::StructuredLoop&>(scope).indvar()};
    }
    const scf::ControlFlowNode* parent = scope.get_parent();
    // The root sequence of a loop gets the same answer as the loop, so its tile already spans all
    // values of the induction variable instead of describing one iteration.
    if (parent != nullptr && is_tile_loop(*parent) &&
        &static_cast<const scf::StructuredLoop&>(*parent).root() == &scope) {
        return {static_cast<const scf::StructuredLoop&>(*parent).indvar()};
    }

    sym::SymbolSet varying;
    sym::SymbolSet enclosing;
    sym::SymbolSet refined = refined_inside;
    // child trails one step behind parent, so that at an if-else it is the branch the scope lies
    // in and its condition can be looked up.
    for (const scf::ControlFlowNode* child = &scope; parent != nullptr;
         child = parent, parent = parent->get_parent()) {
        if (is_tile_loop(*parent)) {
            const sym::Symbol& indvar = static_cast<const scf::StructuredLoop&>(*parent).indvar();
            // The set is still empty at the innermost enclosing loop, so that loop's variable
            // varies unconditionally. Variables of loops further out are just noted here and
            // qualify below.
            if (enclosing.empty()) {
                varying.insert(indvar);
            }
            enclosing.insert(indvar);
        } else if (parent->element_type() == ElementType_IfElse) {
            const auto& if_else = static_cast<const scf::IfElse&>(*parent);
            const int index = if_else.index(static_cast<const scf::Sequence&>(*child));
            if (index >= 0) {
                const sym::SymbolSet bounded = AssumptionsAnalysis::per_symbol_refined_symbols(
                    if_else.at(static_cast<std::size_t>(index)).second);
                refined.insert(bounded.begin(), bounded.end());
            }
        }
    }
    // With loop j inside loop i and a branch on i < 4 around or inside the scope, both i and j
    // vary. Without such a condition i stays out of the result and can serve as a parameter.
    // Refined symbols that are no enclosing loop's variable, say a size N, are ignored.
    for (const sym::Symbol& s : refined) {
        if (enclosing.count(s) != 0) {
            varying.insert(s);
        }
    }
    return varying;
}

// The bounds the tiles of one scope are made with: the reachable table of the scope's body, in which the
// constant symbols that do not vary while the scope runs count as parameters, the tight bounds first.
class MemoryLayoutAnalysis::ScopeTable {
public:
    // Takes over the full table but merely refers to the plain one, which must outlive this
    // object.
    ScopeTable(sym::Assumptions full, const sym::Assumptions& plain, sym::SymbolSet varying,
               const sym::SymbolSet& parameters)
        : full_(std::move(full)), plain_(plain), varying_(std::move(varying)),
          parameters_(scope_parameters(full_, varying_, parameters)), primary_(parameters_, full_, true),
          fallback_(parameters_, full_, false) {}
    // The analyses keep references to the table and the parameters.
    ScopeTable(const ScopeTable&) = delete;
    ScopeTable& operator=(const ScopeTable&) = delete;

    sym::BoundAnalysis& primary() { return primary_; }
    sym::BoundAnalysis& fallback() { return fallback_; }

    // The scope's tile of the container from per-dimension lists of lowest and highest indices; nothing
    // when an index has no bound or mentions a symbol the scope knows nothing of.
    std::optional<MemoryTile> bounded_tile(const std::string& container, const TensorLayout& layout,
                                           const std::vector<std::vector<sym::Expression>>& lows,
                                           const std::vector<std::vector<sym::Expression>>& highs) {
        ScopeBounds bounds(primary_, fallback_);
        // Callers pass lows and highs of the same length, one entry per dimension, with at least
        // one expression in each list.
        MemoryTile result{container, {}, {}, layout, !starts_unbounded(layout)};
        // With i running from 0 to 9, the indices i and i + 2 have lower bounds 0 and 2 and upper
        // bounds 9 and 11, so the tile spans 0 to 11. One expression without a bound discards the
        // tile for all dimensions.
        for (std::size_t d = 0; d < lows.size(); ++d) {
            Fold fold;
            for (const sym::Expression& e : lows[d]) {
                if (!describable(e) || !fold.add_low(bounds.lower(e))) {
                    return std::nullopt;
                }
            }
            for (const sym::Expression& e : highs[d]) {
                if (!describable(e) || !fold.add_high(bounds.upper(e))) {
                    return std::nullopt;
                }
            }
            result.min_subset.push_back(fold.min());
            result.max_subset.push_back(fold.max());
        }
        return result;
    }

private:
    static sym::SymbolSet scope_parameters(const sym::Assumptions& full, const sym::SymbolSet& varying,
                                           sym::SymbolSet parameters) {
        // Parameters may remain in the bounds. If the table marks the outer i as constant and j
        // varies from 0 to 7, the index i + j is bounded by i and i + 7. Adding a varying symbol
        // here would leave it standing in the tile instead of being replaced by its range.
        for (const auto& [s, facts] : full) {
            if (facts.constant() && varying.count(s) == 0) {
                parameters.insert(s);
            }
        }
        return parameters;
    }

    // Every symbol of e is a parameter, varies in the scope or has a bound in the plain table.
    bool describable(const sym::Expression& e) const {
        for (const sym::Symbol& s : sym::atoms(e)) {
            if (parameters_.count(s) != 0 || varying_.count(s) != 0) {
                continue;
            }
            const auto known = plain_.find(s);
            // A symbol with a bound on one side passes; if the missing side is needed, the bound
            // query returns null and the caller drops the tile then.
            if (known == plain_.end() ||
                (known->second.lower_bounds().empty() && known->second.upper_bounds().empty())) {
                return false;
            }
        }
        return true;
    }

    // The declaration order is the initialisation order and matters: parameters_ is computed from
    // full_ and varying_, and the two analyses are built on parameters_ and full_. Moving a member
    // up would make it read one that is not constructed yet.
    sym::Assumptions full_;
    const sym::Assumptions& plain_;
    sym::SymbolSet varying_;
    sym::SymbolSet parameters_;
    sym::BoundAnalysis primary_;
    sym::BoundAnalysis fallback_;
};

// Builds one bounds table for the scope and shares it among all its containers. Each container is
// first tried from the children's tiles; a block, which has none, and a scope whose child tiles do
// not fit together fall back to the raw accesses.
void MemoryLayoutAnalysis::merge_scope_layouts(scf::ControlFlowNode& scope, std::size_t first_new,
                                               const sym::SymbolSet& refined_inside) {
    const NodeSet children = children_of(scope);
    const NewMemlets new_memlets = collect_new_memlets(scope, first_new);
    if (!new_memlets.empty()) {
        // For a loop the assumptions are taken at its root sequence, where the induction variable
        // that the tile is bounded over has its range.
        const scf::ControlFlowNode& body =
            is_tile_loop(scope)
                ? static_cast<const scf::ControlFlowNode&>(static_cast<scf::StructuredLoop&>(scope).root())
                : scope;
        // The symbols are collected before the table is made, because the table reaches just as
        // far as the symbols it is given.
        sym::Assumptions full =
            assumptions_analysis_->reachable_full_table(body, mentioned_symbols(new_memlets, children));
        const sym::Assumptions& plain = assumptions_analysis_->get(body, false);
        ScopeTable table(std::move(full), plain, varying_symbols(scope, refined_inside),
                         assumptions_analysis_->parameters());

        const auto undescribed = undescribed_.find(&scope);
        for (const auto& [container, memlets] : new_memlets) {
            if (undescribed != undescribed_.end() && undescribed->second.count(container) != 0) {
                continue;
            }
            if (!tile_from_children(scope, container, children, table)) {
                tile_from_accesses(scope, container, memlets, table);
            }
        }
    }

    // The children's lists have served their last merge.
    for (const scf::ControlFlowNode* child : children) {
        accessed_.erase(child);
    }
}

MemoryLayoutAnalysis::NewMemlets MemoryLayoutAnalysis::collect_new_memlets(scf::ControlFlowNode& scope,
                                                                           std::size_t first_new) {
    NewMemlets new_memlets;
    for (std::size_t i = first_new; i < recorded_.size(); ++i) {
        new_memlets[accesses_.at(recorded_[i]).container].push_back(recorded_[i]);
    }
    // Creates the entry even when nothing was accessed; an empty set and a missing one mean the
    // same to tile_from_children.
    std::set<std::string>& accessed = accessed_[&scope];
    for (auto& [container, memlets] : new_memlets) {
        // Makes the lists independent of the recording order. The first memlet supplies the layout
        // in tile_from_accesses, and the list order decides the order of the groups, so both
        // follow the element ids.
        std::sort(memlets.begin(), memlets.end(), [](const data_flow::Memlet* a, const data_flow::Memlet* b) {
            return a->element_id() < b->element_id();
        });
        accessed.insert(container);
    }
    return new_memlets;
}

sym::SymbolSet MemoryLayoutAnalysis::mentioned_symbols(const NewMemlets& new_memlets,
                                                       const NodeSet& children) const {
    sym::SymbolSet symbols;
    const auto mention = [&](const std::vector<sym::Expression>& expressions) {
        for (const sym::Expression& e : expressions) {
            const sym::SymbolSet atoms = sym::atoms(e);
            symbols.insert(atoms.begin(), atoms.end());
        }
    };
    for (const auto& [container, memlets] : new_memlets) {
        for (const data_flow::Memlet* memlet : memlets) {
            mention(accesses_.at(memlet).subset);
        }
        // Child tiles can name symbols that no index contains: the index j may have become 0 to N
        // - 1 in a child, and bounding that needs N in the table.
        for (const scf::ControlFlowNode* child : children) {
            if (const MemoryTile* child_tile = tile(*child, container)) {
                mention(child_tile->min_subset);
                mention(child_tile->max_subset);
            }
            if (const std::vector<MemoryTileGroup>* groups = tile_groups(*child, container)) {
                for (const MemoryTileGroup& group : *groups) {
                    mention(group.tile.min_subset);
                    mention(group.tile.max_subset);
                }
            }
        }
    }
    return symbols;
}

bool MemoryLayoutAnalysis::tile_from_children(scf::ControlFlowNode& scope, const std::string& container,
                                              const NodeSet& children, ScopeTable& table) {
    // Children that do not touch the container are passed over, but one that does and has no tile
    // ends the attempt, since the others' tiles would not cover its accesses.
    std::vector<const MemoryTile*> child_tiles;
    for (const scf::ControlFlowNode* child : children) {
        const auto below = accessed_.find(child);
        if (below == accessed_.end() || below->second.count(container) == 0) {
            continue;
        }
        const MemoryTile* child_tile = tile(*child, container);
        if (child_tile == nullptr ||
            (!child_tiles.empty() &&
             (child_tile->min_subset.size() != child_tiles.front()->min_subset.size() ||
              !same_inner_extents(child_tile->layout, child_tiles.front()->layout)))) {
            return false;
        }
        child_tiles.push_back(child_tile);
    }
    // The normal outcome for a block, whose memlets are its own and not a child's.
    if (child_tiles.empty()) {
        return false;
    }

    const MemoryTile& first = *child_tiles.front();
    const std::size_t n = first.min_subset.size();
    // Turned from one tile per child into one list per dimension, the form bounded_tile expects.
    std::vector<std::vector<sym::Expression>> lows(n);
    std::vector<std::vector<sym::Expression>> highs(n);
    for (const MemoryTile* child_tile : child_tiles) {
        for (std::size_t d = 0; d < n; ++d) {
            lows[d].push_back(child_tile->min_subset[d]);
            highs[d].push_back(child_tile->max_subset[d]);
        }
    }
    // Groups and tile are stored independently: a scope can have groups although its whole tile
    // has no bound, and the other way round.
    std::vector<MemoryTileGroup> merged = merge_child_groups(container, children, first.layout, n, table);
    if (!merged.empty()) {
        tile_groups_.try_emplace({&scope, container}, std::move(merged));
    }
    if (std::optional<MemoryTile> result = table.bounded_tile(container, first.layout, lows, highs)) {
        tiles_.try_emplace({&scope, container}, std::move(*result));
    }
    // True also when bounded_tile found nothing. The children's tiles were usable, so the caller
    // does not try the raw accesses and the scope stays without a tile for this container.
    return true;
}

std::vector<MemoryTileGroup> MemoryLayoutAnalysis::merge_child_groups(const std::string& container,
                                                                      const NodeSet& children,
                                                                      const TensorLayout& layout,
                                                                      std::size_t dims,
                                                                      ScopeTable& table) const {
    ScopeBounds bounds(table.primary(), table.fallback());
    // Groups whose starts differ by integers share a record, found by the start without its offset;
    // records keep the order of their first group.
    struct Record {
        std::vector<const MemoryTileGroup*> groups;
    };
    std::vector<Record> records;
    std::map<std::vector<sym::Expression>, std::size_t, ExpressionsLess> record_of_start;
    for (const scf::ControlFlowNode* child : children) {
        const std::vector<MemoryTileGroup>* groups = tile_groups(*child, container);
        if (groups == nullptr) {
            continue;
        }
        for (const MemoryTileGroup& group : *groups) {
            if (group.tile.min_subset.size() != dims) {
                continue;
            }
            std::vector<sym::Expression> start;
            // The second condition stops at the first dimension without a lower bound, since start
            // then falls behind d. The size check after the loop turns that into skipping the
            // group.
            for (std::size_t d = 0; d < dims && start.size() == d; ++d) {
                // The child's minimum is bounded again over this scope: a group starting at j in
                // the child starts at 0 here if j varies from 0.
                const sym::Expression low = bounds.lower(group.tile.min_subset[d]);
                if (!low.is_null()) {
                    // Groups starting at i + 1 and i + 3 both reduce to the key i and land in one
                    // record, while one starting at i + N gets its own. Simplifying first is
                    // required, as the offset is read off the canonical form.
                    start.push_back(without_integer_offset(sym::simplify(low)));
                }
            }
            if (start.size() != dims) {
                continue;
            }
            // records.size() is the position the new record is about to take, so it has to be
            // followed by emplace_back whenever the key was new.
            const auto [entry, inserted] = record_of_start.try_emplace(std::move(start), records.size());
            if (inserted) {
                records.emplace_back();
            }
            // Points into the children's stored groups, which stay put because nothing is written
            // to tile_groups_ until the caller has the result.
            records[entry->second].groups.push_back(&group);
        }
    }

    std::vector<MemoryTileGroup> merged;
    for (const Record& record : records) {
        // The real bounds with their offsets are used again here; the stripped starts served for
        // matching alone. Child groups covering i to i + 1 and i + 3 to i + 4 merge into i to i +
        // 4, gap included.
        const auto folded = fold_members(
            record.groups, dims,
            [&](const MemoryTileGroup* g, std::size_t d) { return bounds.lower(g->tile.min_subset[d]); },
            [&](const MemoryTileGroup* g, std::size_t d) { return bounds.upper(g->tile.max_subset[d]); });
        // A missing upper bound drops the whole record, and its memlets then belong to no group of
        // this scope.
        if (!folded.has_value()) {
            continue;
        }
        MemoryTileGroup group{
            MemoryTile{container, folded->first, folded->second, layout, !starts_unbounded(layout)}, {}};
        for (const MemoryTileGroup* part : record.groups) {
            group.memlets.insert(group.memlets.end(), part->memlets.begin(), part->memlets.end());
        }
        merged.push_back(std::move(group));
    }
    return merged;
}

void MemoryLayoutAnalysis::tile_from_accesses(scf::ControlFlowNode& scope, const std::string& container,
                                              const std::vector<const data_flow::Memlet*>& memlets,
                                              ScopeTable& table) {
    const MemoryAccess& first = accesses_.at(memlets.front());
    const std::size_t n = first.layout.shape().size();
    std::vector<std::vector<sym::Expression>> indices(n);
    for (const data_flow::Memlet* memlet : memlets) {
        const MemoryAccess& record = accesses_.at(memlet);
        if (!same_inner_extents(record.layout, first.layout) || record.subset.size() != n) {
            // One access in another index space or with the wrong number of indices gives up on
            // the container for this scope, before groups or a tile are stored.
            return;
        }
        for (std::size_t d = 0; d < n; ++d) {
            indices[d].push_back(record.subset[d]);
        }
    }
    // Without dimensions the bounds loop would not run at all and an empty tile would be stored as
    // if it were a result.
    if (n == 0) {
        return;
    }
    compute_tile_groups(scope, container, memlets, first.layout, n, table.primary(), table.fallback());
    // The indices serve as lows and highs alike: each is a single position before bounding, and
    // the varying symbols spread it into a range.
    if (std::optional<MemoryTile> result = table.bounded_tile(container, first.layout, indices, indices)) {
        tiles_.try_emplace({&scope, container}, std::move(*result));
    }
}

// Works in three passes: collect memlets with equal starts, join collections whose starts lie
// constant integers apart, then bound each joined group. With i and N as parameters, the accesses
// i, i + 2 and N give one group spanning i to i + 2 and one holding N alone.
void MemoryLayoutAnalysis::compute_tile_groups(scf::ControlFlowNode& scope, const std::string& container,
                                               const std::vector<const data_flow::Memlet*>& memlets,
                                               const TensorLayout& layout, std::size_t dims,
                                               sym::BoundAnalysis& primary, sym::BoundAnalysis& fallback) {
    ScopeBounds bounds(primary, fallback);
    struct Group {
        std::vector<sym::Expression> key;
        std::vector<const data_flow::Memlet*> memlets;
    };

    // Memlets whose lowest indices over the scope are the same expressions.
    std::vector<Group> by_start;
    for (const data_flow::Memlet* memlet : memlets) {
        const MemoryAccess& record = accesses_.at(memlet);
        if (record.subset.size() != dims) {
            continue;
        }
        std::vector<sym::Expression> key;
        for (std::size_t d = 0; d < dims && key.size() == d; ++d) {
            const sym::Expression low = bounds.lower(record.subset[d]);
            if (!low.is_null()) {
                key.push_back(sym::simplify(low));
            }
        }
        // A memlet whose start has no lower bound in some dimension joins no group, but it does
        // not stop the others from being grouped.
        if (key.size() != dims) {
            continue;
        }
        const auto same = std::find_if(by_start.begin(), by_start.end(), [&](const Group& group) {
            return std::equal(
                key.begin(), key.end(), group.key.begin(), group.key.end(),
                [](const sym::Expression& a, const sym::Expression& b) { return sym::eq(a, b); });
        });
        if (same != by_start.end()) {
            same->memlets.push_back(memlet);
        } else {
            by_start.push_back({key, {memlet}});
        }
    }

    // Starts that differ by constants share a group, which keeps the first start as its key.
    std::vector<Group> merged;
    for (const Group& group : by_start) {
        // Comparing with the first start is enough, since integer distances add up: starts that
        // each lie an integer from the key also lie an integer from each other.
        const auto match = std::find_if(merged.begin(), merged.end(), [&](const Group& into) {
            return constant_offsets(group.key, into.key);
        });
        if (match != merged.end()) {
            match->memlets.insert(match->memlets.end(), group.memlets.begin(), group.memlets.end());
        } else {
            merged.push_back(group);
        }
    }

    std::vector<MemoryTileGroup> groups;
    for (const Group& group : merged) {
        // Every member is bounded anew rather than taking the key as the minimum, because the key
        // is whichever start came first and not necessarily the lowest: i + 2 may precede i.
        const auto folded = fold_members(
            group.memlets, dims,
            [&](const data_flow::Memlet* m, std::size_t d) {
                return bounds.lower(accesses_.at(m).subset[d]);
            },
            [&](const data_flow::Memlet* m, std::size_t d) {
                return bounds.upper(accesses_.at(m).subset[d]);
            });
        if (!folded.has_value()) {
            continue;
        }
        groups.push_back(
            {MemoryTile{container, folded->first, folded->second, layout, !starts_unbounded(layout)},
             group.memlets});
    }
    // An empty list is not stored, so tile_groups returns null and callers need not tell it from a
    // list without entries.
    if (!groups.empty()) {
        tile_groups_.try_emplace({&scope, container}, std::move(groups));
    }
}

}  // namespace krel::analysis
