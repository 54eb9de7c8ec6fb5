/*
 * Replaces a nest of parallel maps by one map over a linear index c, once the checks have shown
 * that every old index can be rebuilt from c and that nothing relies on the old iteration
 * structure. can_be_applied tries the perfect shape first and the imperfect one only for a count
 * of 2; apply repeats the perfect test to pick the matching rewrite. Both rewrites insert the new
 * map before the old one, write a block deriving the indices, move the statements across,
 * substitute the derived values and remove the old map. From then on applied_ and collapsed_
 * redirect collapsed_loop() to the new map.
 */
#include "krel/transformations/map_collapse.h"

#include <set>
#include <stdexcept>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/induction_exit_value.h"
#include "krel/analysis/users.h"
#include "krel/analysis/users_view.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/transformations/loop_legality.h"
#include "krel/transformations/transformation_description.h"

namespace krel::transformations {

namespace scf = structured_control_flow;
namespace sym = symbolic;

namespace {

// A null expression counts as reading nothing, because canonical_bound() may be null;
// collapse_level_is_collapsible refuses such a map by itself.
bool collapse_reads_any_of(const sym::Expression& expression, const std::set<std::string>& names) {
    return expression != nullptr && reads_any(expression, names);
}

// What every collapsed level must offer: step 1, an exact bound and a condition the trip count replaces
// without losing a literal.
bool collapse_level_is_collapsible(const scf::Map& map) {
    return map.is_contiguous() && map.canonical_bound() != nullptr && condition_only_bounds_indvar_above(map);
}

// Each rewrite needs this sequence twice, to insert the new map and to remove the old one by its
// position, so any other kind of parent is an error.
scf::Sequence& collapse_parent_sequence(scf::ControlFlowNode& node) {
    auto* parent = dynamic_cast<scf::Sequence*>(node.get_parent());
    if (parent == nullptr) {
        throw InvalidKRELException("MapCollapse: the outer map is not in a sequence");
    }
    return *parent;
}

// The start is added to a derived index that counts from 0; a start of 0 adds nothing.
sym::Expression collapse_from_start(const sym::Expression& offset, const sym::Expression& start) {
    return sym::eq(start, sym::zero()) ? offset : sym::add(offset, start);
}

// The substitution reaches the moved statements only: an index block written here keeps its keys even
// where a derived index folds into a plain symbol.
void collapse_replace_from(scf::Sequence& sequence, std::size_t first,
                           const sym::ExpressionMap& replacements) {
    for (std::size_t k = first; k < sequence.size(); ++k) {
        sequence.at(k).replace(replacements);
    }
}

std::set<std::string> collapse_user_containers(const std::vector<analysis::User*>& users) {
    std::set<std::string> names;
    for (const analysis::User* user : users) {
        names.insert(user->container());
    }
    return names;
}

bool collapse_intersects(const std::set<std::string>& a, const std::set<std::string>& b) {
    for (const std::string& name : a) {
        if (b.count(name) > 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

MapCollapse::MapCollapse(scf::Map& loop, std::size_t count) : loop_(loop), count_(count) {}

std::string MapCollapse::name() const {
    return "MapCollapse";
}

// to_json goes through here, so a description written after apply names the new map and not the
// one that was taken out of the tree.
scf::Map& MapCollapse::collapsed_loop() const {
    return applied_ ? *collapsed_ : loop_;
}

// Descends from loop_ until count_ maps are collected. A body on the way that holds anything
// besides exactly one map makes the whole result empty, which callers read as "not this shape".
std::vector<scf::Map*> MapCollapse::perfect_nest() const {
    std::vector<scf::Map*> nest{&loop_};
    while (nest.size() < count_) {
        scf::Sequence& body = nest.back()->root();
        if (body.size() != 1 || body.at(0).element_type() != ElementType_Map) {
            return {};
        }
        nest.push_back(static_cast<scf::Map*>(&body.at(0)));
    }
    return nest;
}

bool MapCollapse::check_perfect_nest(analysis::AnalysisManager& analysis_manager) const {
    const std::vector<scf::Map*> nest = perfect_nest();
    if (nest.empty()) {
        return false;
    }
    // All index names are gathered before any header is tested, so a bound that reads an index is
    // refused whichever level owns that index. A triangular nest with j < i fails here: its inner
    // trip count changes with i, and no single product describes the iterations.
    std::set<std::string> indices;
    for (const scf::Map* map : nest) {
        if (!collapse_level_is_collapsible(*map)) {
            return false;
        }
        indices.insert(map->indvar()->get_name());
    }
    // The body of the innermost level runs unchanged; it must not change an index or what a header reads.
    const std::set<std::string> body_writes = written_containers(*nest.back());
    for (const scf::Map* map : nest) {
        if (collapse_reads_any_of(map->init(), indices) ||
            collapse_reads_any_of(map->canonical_bound(), indices) ||
            collapse_reads_any_of(map->init(), body_writes) ||
            collapse_reads_any_of(map->canonical_bound(), body_writes) ||
            body_writes.count(map->indvar()->get_name()) > 0) {
            return false;
        }
    }
    // The new map assigns the indices anew in each iteration and does not leave them at their old
    // exit values, so a possible later read of one of them rules the nest out.
    for (scf::Map* map : nest) {
        if (analysis::exit_value_may_be_read(analysis_manager, *map)) {
            return false;
        }
    }
    return true;
}

// check_imperfect and apply_imperfect both select inner maps with this test. They must keep
// agreeing, or the rewrite would guard and dissolve a map whose bounds and effects were checked as
// those of an ordinary statement.
bool MapCollapse::is_collapsible_inner_map(scf::Map& map, const sym::Symbol& outer_index) const {
    return collapse_level_is_collapsible(map) && !sym::uses(map.init(), outer_index) &&
           !sym::uses(map.canonical_bound(), outer_index);
}

// Marks the children that are collapsible maps, then checks the headers, each child by itself, and
// each ordered pair of children. A map that fails is_collapsible_inner_map is not a reason to
// refuse: it stays an unmarked child and must then bear being repeated like any other statement.
bool MapCollapse::check_imperfect(analysis::AnalysisManager& analysis_manager) {
    const sym::Symbol& i = loop_.indvar();
    if (!collapse_level_is_collapsible(loop_) || sym::uses(loop_.init(), i) ||
        sym::uses(loop_.canonical_bound(), i)) {
        return false;
    }
    scf::Sequence& body = loop_.root();
    if (body.size() == 0) {
        return false;
    }
    std::vector<bool> marked(body.size(), false);
    bool any = false;
    for (std::size_t k = 0; k < body.size(); ++k) {
        if (body.at(k).element_type() == ElementType_Map &&
            is_collapsible_inner_map(static_cast<scf::Map&>(body.at(k)), i)) {
            marked[k] = any = true;
        }
    }
    if (!any) {
        return false;
    }
    // The headers are evaluated once, before the new map; nothing in the body may change them.
    const std::set<std::string> body_writes = written_containers(loop_);
    if (body_writes.count(i->get_name()) > 0 || collapse_reads_any_of(loop_.init(), body_writes) ||
        collapse_reads_any_of(loop_.canonical_bound(), body_writes)) {
        return false;
    }
    analysis::Users& users = analysis_manager.get<analysis::Users>();
    std::vector<std::set<std::string>> writes(body.size());
    std::vector<std::set<std::string>> reads(body.size());
    for (std::size_t k = 0; k < body.size(); ++k) {
        // A view may be used for reading and writing alike, so its container goes into both sets;
        // a move counts as a write. An unmarked child that makes a view is therefore refused by
        // the read and write test below.
        const analysis::UsersView view(users, body.at(k));
        writes[k] = collapse_user_containers(view.writes());
        const std::set<std::string> moved = collapse_user_containers(view.moves());
        const std::set<std::string> viewed = collapse_user_containers(view.views());
        writes[k].insert(moved.begin(), moved.end());
        writes[k].insert(viewed.begin(), viewed.end());
        reads[k] = collapse_user_containers(view.reads());
        reads[k].insert(viewed.begin(), viewed.end());
        if (marked[k]) {
            auto& inner = static_cast<scf::Map&>(body.at(k));
            if (collapse_reads_any_of(inner.init(), body_writes) ||
                collapse_reads_any_of(inner.canonical_bound(), body_writes)) {
                return false;
            }
            // A marked map skips the repetition test, since its body still runs once for each pair
            // of outer and inner iteration. It may thus read and write one container, as in a[j] =
            // a[j] + 1.
            continue;
        }
        // Run once per new iteration, an unmarked child must give the same state however often it runs.
        if (collapse_intersects(writes[k], reads[k]) || has_side_effect_library_node(body.at(k))) {
            return false;
        }
    }
    // Example with child 0 writing t and child 1, a marked map, reading it: allowed, as t is
    // written again before each read. With the order reversed, child 0 would read in the next new
    // iteration the t that child 1 left, where the old nest had finished all of child 0's work for
    // that outer iteration first, so the pair is refused.
    for (std::size_t a = 0; a < body.size(); ++a) {
        for (std::size_t b = 0; b < body.size(); ++b) {
            if (a == b) {
                continue;
            }
            if (collapse_intersects(writes[a], writes[b])) {
                return false;
            }
            // An inner map's write is seen by its siblings at other inner positions; any write is seen
            // by an earlier child in the next new iteration.
            if ((marked[a] || b < a) && collapse_intersects(writes[a], reads[b])) {
                return false;
            }
        }
    }
    if (analysis::exit_value_may_be_read(analysis_manager, loop_)) {
        return false;
    }
    for (std::size_t k = 0; k < body.size(); ++k) {
        if (marked[k] &&
            analysis::exit_value_may_be_read(analysis_manager, static_cast<scf::Map&>(body.at(k)))) {
            return false;
        }
    }
    return true;
}

bool MapCollapse::can_be_applied(builder::StructuredKRELBuilder&,
                                 analysis::AnalysisManager& analysis_manager) {
    // A second application is refused because loop_ is no longer in the tree, and a count below 2
    // leaves nothing to merge.
    if (applied_ || count_ < 2) {
        return false;
    }
    if (check_perfect_nest(analysis_manager)) {
        return true;
    }
    // The imperfect rewrite dissolves only the direct children of loop_, hence exactly two levels.
    return count_ == 2 && check_imperfect(analysis_manager);
}

// Expects can_be_applied to have returned true on the same tree: when the perfect test fails, the
// imperfect rewrite starts without running its own check again.
void MapCollapse::apply(builder::StructuredKRELBuilder& builder,
                        analysis::AnalysisManager& analysis_manager) {
    if (check_perfect_nest(analysis_manager)) {
        apply_perfect(builder, analysis_manager);
    } else {
        apply_imperfect(builder, analysis_manager);
    }
}

// The schedule and debug info come from the outer map; those of the inner maps are not consulted.
// With a total of 0 the new map runs no iteration, as the old nest did.
scf::Map& MapCollapse::add_collapsed_map(builder::StructuredKRELBuilder& builder, const sym::Symbol& c,
                                         const sym::Expression& total) {
    scf::Map& collapsed =
        builder.add_map_before(collapse_parent_sequence(loop_), loop_, c, sym::Lt(c, total), sym::zero(),
                               sym::add(c, sym::one()), loop_.schedule_type(), loop_.debug_info());
    return collapsed;
}

// Uses the mixed radix form of c. For trip counts 2, 3 and 4, c runs from 0 to 23, and c = 17
// gives 17 / 12 = 1, (17 / 4) mod 3 = 1 and 17 mod 4 = 1, which leads back to 1 * 12 + 1 * 4 + 1 =
// 17.
void MapCollapse::apply_perfect(builder::StructuredKRELBuilder& builder,
                                analysis::AnalysisManager& analysis_manager) {
    const std::vector<scf::Map*> nest = perfect_nest();
    const std::size_t n = nest.size();
    std::vector<sym::Expression> trips;
    sym::Expression total;
    for (const scf::Map* map : nest) {
        trips.push_back(map->num_iterations());
        total = total == nullptr ? trips.back() : sym::mul(total, trips.back());
    }
    const std::string& outer_index = loop_.indvar()->get_name();
    const std::string name = builder.find_new_name(outer_index + "_collapsed");
    builder.add_container(name, builder.subject().type(outer_index));
    const sym::Symbol c = sym::symbol(name);

    // Each index from the linear one: the levels inside it make its stride.
    scf::Assignments assignments;
    sym::ExpressionMap replacements;
    for (std::size_t k = 0; k < n; ++k) {
        sym::Expression stride = sym::one();
        for (std::size_t inner = k + 1; inner < n; ++inner) {
            stride = sym::mul(stride, trips[inner]);
        }
        sym::Expression derived;
        // The outermost index needs no remainder, because c < total keeps its quotient below its
        // own trip count. The innermost needs no division, its stride being 1.
        if (k == 0) {
            derived = sym::div(c, stride);
        } else if (k + 1 < n) {
            derived = sym::mod(sym::div(c, stride), trips[k]);
        } else {
            derived = sym::mod(c, trips[k]);
        }
        derived = collapse_from_start(derived, nest[k]->init());
        assignments[nest[k]->indvar()] = derived;
        replacements[nest[k]->indvar()] = derived;
    }
    scf::Map& collapsed = add_collapsed_map(builder, c, total);
    builder.add_assignments(collapsed.root(), assignments, DebugInfo());
    builder.move_children(nest.back()->root(), collapsed.root());
    // Child 0 is the block that assigns the indices. Substituting there would replace the very
    // symbols it assigns, so the replacement starts at the first moved statement.
    collapse_replace_from(collapsed.root(), 1, replacements);
    scf::Sequence& parent = collapse_parent_sequence(loop_);
    // The position is looked up now and not remembered from before, as inserting the new map ahead
    // of loop_ has shifted it.
    builder.remove_child(parent, static_cast<std::size_t>(parent.index(loop_)));
    applied_ = true;
    collapsed_ = &collapsed;
    analysis_manager.invalidate_all();
}

// Example with an outer map of 10 iterations and inner maps of 4 and 6: the extent is 6 and the
// total 60. At c = 23 the outer offset is 23 / 6 = 3 and the position 23 mod 6 = 5, so the guard 5
// < 6 lets the second body run while 5 < 4 skips the first. check_imperfect must have found at
// least one inner map, otherwise the extent would still be null when the maximum with 1 is taken.
void MapCollapse::apply_imperfect(builder::StructuredKRELBuilder& builder,
                                  analysis::AnalysisManager& analysis_manager) {
    const sym::Symbol i = loop_.indvar();
    scf::Sequence& body = loop_.root();
    std::vector<scf::Map*> inner_maps;
    sym::Expression extent;
    // The maps are collected before anything moves, because the scan needs the children still in
    // the old body and the extent must be known before the new map's condition is built.
    for (std::size_t k = 0; k < body.size(); ++k) {
        if (body.at(k).element_type() != ElementType_Map) {
            continue;
        }
        auto& map = static_cast<scf::Map&>(body.at(k));
        if (!is_collapsible_inner_map(map, i)) {
            continue;
        }
        inner_maps.push_back(&map);
        extent = extent == nullptr ? map.num_iterations() : sym::max(extent, map.num_iterations());
    }
    // The other statements run once for each inner position: with every inner map empty there must still
    // be one position, or they would never run at all.
    extent = sym::max(extent, sym::one());
    const sym::Expression total = sym::mul(loop_.num_iterations(), extent);
    const std::string& outer_index = i->get_name();
    const types::IType& index_type = builder.subject().type(outer_index);
    const std::string linear = builder.find_new_name(outer_index + "_collapsed");
    builder.add_container(linear, index_type);
    const std::string position = builder.find_new_name(outer_index + "_inner");
    builder.add_container(position, index_type);
    const sym::Symbol c = sym::symbol(linear);
    const sym::Symbol p = sym::symbol(position);

    scf::Map& collapsed = add_collapsed_map(builder, c, total);
    scf::Sequence& new_body = collapsed.root();
    const sym::Expression outer_derived = collapse_from_start(sym::div(c, extent), loop_.init());
    builder.add_assignments(new_body, {{i, outer_derived}, {p, sym::mod(c, extent)}}, DebugInfo());
    builder.move_children(body, new_body);

    sym::ExpressionMap replacements{{i, outer_derived}};
    std::set<const scf::Sequence*> branches;
    // Each inner map gives way to a guard at its own place, so the order of the children is kept.
    // The index is assigned inside the branch, from p plus the map's start, and the map is removed
    // only after its body has moved out and its position has served to place the guard.
    for (scf::Map* map : inner_maps) {
        scf::IfElse& guard = builder.add_if_else_before(new_body, *map, loop_.debug_info());
        scf::Sequence& branch =
            builder.add_case(guard, sym::Lt(p, map->num_iterations()), loop_.debug_info());
        builder.add_assignments(branch, {{map->indvar(), collapse_from_start(p, map->init())}}, DebugInfo());
        builder.move_children(map->root(), branch);
        replacements[map->indvar()] = collapse_from_start(sym::mod(c, extent), map->init());
        builder.remove_child(new_body, static_cast<std::size_t>(new_body.index(*map)));
        branches.insert(&branch);
    }
    // Runs after all inner maps are dissolved, when replacements is complete. Guards made above
    // are recognised by the address of their branch, not by being an IfElse, since the old body
    // may hold conditionals of its own. In a made guard the condition and the leading index
    // assignment stay as written; everything else is substituted in full.
    for (std::size_t k = 1; k < new_body.size(); ++k) {
        scf::ControlFlowNode& child = new_body.at(k);
        if (child.element_type() == ElementType_IfElse) {
            auto& guard = static_cast<scf::IfElse&>(child);
            if (guard.size() == 1 && branches.count(&guard.at(0).first) > 0) {
                collapse_replace_from(guard.at(0).first, 1, replacements);
                continue;
            }
        }
        child.replace(replacements);
    }
    scf::Sequence& parent = collapse_parent_sequence(loop_);
    builder.remove_child(parent, static_cast<std::size_t>(parent.index(loop_)));
    applied_ = true;
    collapsed_ = &collapsed;
    analysis_manager.invalidate_all();
}

void MapCollapse::to_json(nlohmann::json& j) const {
    write_description(j, name(), {{"count", static_cast<std::uint64_t>(count_)}}, {&collapsed_loop()});
}

// The count is taken as given; a value below 2 builds an object that can_be_applied then refuses.
MapCollapse MapCollapse::from_json(builder::StructuredKRELBuilder& builder, const nlohmann::json& j) {
    const std::uint64_t id = read_element_id(j, "0", "MapCollapse");
    const std::uint64_t count = read_unsigned_parameter(j, "count", "MapCollapse");
    return MapCollapse(find_described_map(builder, id, kDescriptionErrorMap),
                       static_cast<std::size_t>(count));
}

}  // namespace krel::transformations
