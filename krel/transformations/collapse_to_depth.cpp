/*
 * Measures a nest of maps and turns it into one or two maps by running MapCollapse on groups of
 * consecutive levels. can_be_applied and apply each walk the nest again and derive the same split
 * from its depth, so a change to the choice of groups has to be made in both. apply does not
 * repeat the legality test and counts on can_be_applied having accepted the unchanged nest. Once
 * it has run, the object refuses a second application and its accessors return the resulting maps.
 */
#include "krel/transformations/collapse_to_depth.h"

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/transformations/map_collapse.h"
#include "krel/transformations/transformation_description.h"

namespace krel::transformations {

namespace scf = structured_control_flow;
namespace sym = symbolic;

namespace {

// The split point of a nest of depth d for target 2: ceil((d + 1) / 2).
std::size_t collapse_split_point(std::size_t depth) {
    // Integer division gives the rounding: depth 4 gives 3, depth 5 also gives 3. From depth 3 on
    // the result is at least 2 and below the depth, so levels[c] exists.
    return depth / 2 + 1;
}

}  // namespace

std::vector<scf::Map*> collapsible_map_levels(scf::Map& outer) {
    std::vector<scf::Map*> levels{&outer};
    // Holds the index of each level accepted so far. With i outside j outside k, and k running to
    // j, the walk stops at k and returns the levels i and j.
    sym::SymbolSet seen{outer.indvar()};
    while (levels.back()->root().size() == 1 &&
           levels.back()->root().at(0).element_type() == ElementType_Map) {
        auto& child = static_cast<scf::Map&>(levels.back()->root().at(0));
        for (const sym::Expression& header : {child.init(), sym::Expression(child.condition())}) {
            for (const sym::Symbol& atom : sym::atoms(header)) {
                if (seen.count(atom) > 0) {
                    return levels;
                }
            }
        }
        seen.insert(child.indvar());
        levels.push_back(&child);
    }
    return levels;
}

CollapseToDepth::CollapseToDepth(scf::Map& loop, std::size_t target_loops)
    : loop_(&loop), target_loops_(target_loops) {}

std::string CollapseToDepth::name() const {
    return "CollapseToDepth";
}

bool CollapseToDepth::can_be_applied(builder::StructuredKRELBuilder& builder,
                                     analysis::AnalysisManager& analysis_manager) {
    if (applied_ || (target_loops_ != 1 && target_loops_ != 2)) {
        return false;
    }
    const std::vector<scf::Map*> levels = collapsible_map_levels(*loop_);
    const std::size_t d = levels.size();
    // A nest that already has two levels is refused for target 2, as there is nothing to merge. A
    // single map is passed on with a count of 2 for either target.
    if (target_loops_ >= d) {
        return d == 1 && MapCollapse(*loop_, 2).can_be_applied(builder, analysis_manager);
    }
    if (target_loops_ == 1) {
        return MapCollapse(*loop_, d).can_be_applied(builder, analysis_manager);
    }
    const std::size_t c = collapse_split_point(d);
    // A group of one level needs no collapse and is not tested: depth 3 splits into 2 and 1, so
    // just the outer pair is checked. Both tests see the nest before any edit.
    if (d - c >= 2 && !MapCollapse(*levels[c], d - c).can_be_applied(builder, analysis_manager)) {
        return false;
    }
    return c < 2 || MapCollapse(*loop_, c).can_be_applied(builder, analysis_manager);
}

void CollapseToDepth::apply(builder::StructuredKRELBuilder& builder,
                            analysis::AnalysisManager& analysis_manager) {
    const std::vector<scf::Map*> levels = collapsible_map_levels(*loop_);
    const std::size_t d = levels.size();
    if (target_loops_ >= d || target_loops_ == 1) {
        // The count is 2 for a single map and the full depth for target 1; can_be_applied has
        // ruled out depth 2 with target 2 before this point.
        MapCollapse collapse(*loop_, target_loops_ >= d ? 2 : d);
        collapse.apply(builder, analysis_manager);
        outer_ = &collapse.collapsed_loop();
        inner_ = nullptr;
    } else {
        // For depth 5 the split is 3: levels 3 and 4 become the inner map, then levels 0 to 2 the
        // outer one.
        const std::size_t c = collapse_split_point(d);
        scf::Map& first_inner = *levels[c];
        if (d - c >= 2) {
            MapCollapse collapse(first_inner, d - c);
            collapse.apply(builder, analysis_manager);
            inner_ = &collapse.collapsed_loop();
        } else {
            inner_ = &first_inner;
        }
        if (c >= 2) {
            MapCollapse collapse(*loop_, c);
            collapse.apply(builder, analysis_manager);
            outer_ = &collapse.collapsed_loop();
        } else {
            outer_ = loop_;
        }
    }
    // to_json writes loop_, so a description taken after apply names the resulting outer map.
    loop_ = outer_;
    applied_ = true;
}

scf::Map* CollapseToDepth::outer_loop() const {
    return applied_ ? outer_ : loop_;
}

scf::Map* CollapseToDepth::inner_loop() const {
    if (!applied_) {
        throw InvalidKRELException("Accessing collapsed loop before transformation has been applied.");
    }
    return inner_;
}

void CollapseToDepth::to_json(nlohmann::json& j) const {
    write_description(j, name(), {{"target_loops", static_cast<std::uint64_t>(target_loops_)}}, {loop_});
}

// The target's range is not checked here: a description with target 3 builds an object that
// can_be_applied then refuses.
CollapseToDepth CollapseToDepth::from_json(builder::StructuredKRELBuilder& builder, const nlohmann::json& j) {
    const std::uint64_t id = read_element_id(j, "0", "CollapseToDepth");
    const std::uint64_t target = read_unsigned_parameter(j, "target_loops", "CollapseToDepth");
    return CollapseToDepth(find_described_map(builder, id, kDescriptionErrorMap),
                           static_cast<std::size_t>(target));
}

}  // namespace krel::transformations
