#include "krel/targets/gpu/schedulers/gpu_nest_shaping.h"

#include <string>
#include <utility>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/loop_analysis.h"
#include "krel/analysis/users.h"
#include "krel/analysis/users_view.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/symbolic/symbolic.h"
#include "krel/targets/gpu/gpu_reduction_accumulators.h"
#include "krel/transformations/loop_interchange.h"
#include "symcore/integer.h"

namespace krel::passes::scheduler {

namespace scf = structured_control_flow;
namespace sym = symbolic;

namespace {

bool is_unscheduled(const scf::StructuredLoop& loop) {
    return loop.schedule_type().value() == scf::ScheduleType_Sequential::value;
}

// The one child of a loop's body when it is a loop, else null.
scf::StructuredLoop* only_loop_in(scf::StructuredLoop& loop) {
    if (loop.root().size() != 1) {
        return nullptr;
    }
    return dynamic_cast<scf::StructuredLoop*>(&loop.root().at(0));
}

bool header_uses(const scf::StructuredLoop& loop, const sym::Symbol& symbol) {
    return sym::uses(loop.condition(), symbol) || sym::uses(loop.init(), symbol) ||
           sym::uses(loop.update(), symbol);
}

// A map over tiles: `tile` from t0 while c(tile), step S >= 2, around `point` from tile while
// point < tile + S && c(point), step 1 (with at most one loop between them that reads neither variable):
// together they walk the range of c from t0, each element once, in order. The point map's body does not
// read the tile's variable.
bool is_tile_pair(analysis::AnalysisManager& analysis_manager, scf::Map& tile, scf::StructuredLoop* between,
                  scf::Map& point) {
    if (!is_unscheduled(tile) || !is_unscheduled(point)) {
        return false;
    }
    const sym::Symbol& t = tile.indvar();
    const sym::Symbol& p = point.indvar();
    const sym::Expression step = sym::sub(tile.update(), t);
    if (!symcore::is_a<symcore::Integer>(*step) ||
        symcore::down_cast<const symcore::Integer&>(*step).as_integer_class() < 2) {
        return false;
    }
    if (sym::uses(tile.condition(), p) || sym::uses(tile.init(), t) || sym::uses(tile.init(), p)) {
        return false;
    }
    const sym::Expression tile_end = sym::add(t, step);
    if (!sym::eq(point.init(), t) || !sym::eq(point.update(), sym::add(p, sym::one())) ||
        !sym::eq(point.condition(), sym::And(sym::Lt(p, tile_end), sym::subs(tile.condition(), t, p)))) {
        return false;
    }
    if (between != nullptr && (header_uses(*between, t) || header_uses(*between, p))) {
        return false;
    }
    analysis::Users& users = analysis_manager.get<analysis::Users>();
    return analysis::UsersView(users, point.root()).uses(t->get_name()).empty();
}

// The tile loop becomes the map over the whole range, around the loop between (if any), whose body the
// point map's becomes.
bool untile(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager,
            scf::StructuredLoop& candidate) {
    auto* tile = dynamic_cast<scf::Map*>(&candidate);
    if (tile == nullptr) {
        return false;
    }
    scf::StructuredLoop* inner = only_loop_in(*tile);
    if (inner == nullptr) {
        return false;
    }
    scf::StructuredLoop* between = nullptr;
    auto* point = dynamic_cast<scf::Map*>(inner);
    if (point == nullptr) {
        if (inner->element_type() == ElementType_Map) {
            return false;
        }
        between = inner;
        point = dynamic_cast<scf::Map*>(only_loop_in(*inner));
    }
    if (point == nullptr || !is_tile_pair(analysis_manager, *tile, between, *point)) {
        return false;
    }
    const sym::Symbol t = tile->indvar();
    const sym::Symbol p = point->indvar();
    const sym::Condition whole = sym::subs(tile->condition(), t, p);
    const sym::Expression start = tile->init();
    scf::Sequence& body = point->root();
    scf::Sequence& holder = between != nullptr ? between->root() : tile->root();
    builder.move_children(body, holder);
    builder.remove_child(holder, 0);
    builder.update_loop(*tile, p, whole, start, sym::add(p, sym::one()));
    analysis_manager.invalidate_all();
    return true;
}

// Whether the generator could not take the reduction's slots as one each.
bool slot_moves(const scf::Reduce& reduce) {
    for (const scf::ReductionInfo& reduction : reduce.reductions()) {
        try {
            gpu::accumulator_index(reduce, reduction.container, gpu::ReductionDispatcher::Kernel);
        } catch (const InvalidKRELException&) {
            return true;
        }
    }
    return false;
}

// Each Reduce below the candidate whose body is one map and whose slot moves, with that map.
std::vector<std::pair<scf::Reduce*, scf::Map*>> moving_slots(analysis::AnalysisManager& analysis_manager,
                                                             scf::StructuredLoop& candidate) {
    std::vector<std::pair<scf::Reduce*, scf::Map*>> found;
    for (scf::ControlFlowNode* node :
         analysis_manager.get<analysis::LoopAnalysis>().descendants(&candidate)) {
        auto* reduce = dynamic_cast<scf::Reduce*>(node);
        if (reduce == nullptr || !is_unscheduled(*reduce)) {
            continue;
        }
        auto* map = dynamic_cast<scf::Map*>(only_loop_in(*reduce));
        if (map != nullptr && is_unscheduled(*map) && slot_moves(*reduce)) {
            found.emplace_back(reduce, map);
        }
    }
    return found;
}

// The Reduce around the candidate map that is to be exchanged with it (see exchangeable_map), else null.
scf::Reduce* reduce_around(builder::StructuredKRELBuilder& builder,
                           analysis::AnalysisManager& analysis_manager, scf::StructuredLoop& candidate) {
    if (candidate.get_parent() == nullptr) {
        return nullptr;
    }
    auto* reduce = dynamic_cast<scf::Reduce*>(candidate.get_parent()->get_parent());
    if (reduce == nullptr || exchangeable_map(builder, analysis_manager, *reduce) != &candidate) {
        return nullptr;
    }
    return reduce;
}

}  // namespace

scf::Map* exchangeable_map(builder::StructuredKRELBuilder& builder,
                           analysis::AnalysisManager& analysis_manager, scf::StructuredLoop& loop) {
    auto* reduce = dynamic_cast<scf::Reduce*>(&loop);
    if (reduce == nullptr || !is_unscheduled(*reduce)) {
        return nullptr;
    }
    auto* map = dynamic_cast<scf::Map*>(only_loop_in(*reduce));
    if (map == nullptr || !is_unscheduled(*map) || !slot_moves(*reduce)) {
        return nullptr;
    }
    transformations::LoopInterchange interchange(*reduce, *map);
    return interchange.can_be_applied(builder, analysis_manager) ? map : nullptr;
}

void shape_gpu_nests(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager,
                     std::vector<scf::StructuredLoop*>& loops) {
    for (scf::StructuredLoop*& candidate : loops) {
        // The map a Reduce holds alone heads the nest once they are exchanged: the candidate is the new map.
        if (scf::Reduce* reduce = reduce_around(builder, analysis_manager, *candidate); reduce != nullptr) {
            transformations::LoopInterchange interchange(*reduce, *candidate);
            interchange.apply(builder, analysis_manager);
            candidate = interchange.new_outer_loop();
            analysis_manager.invalidate_all();
        }
        untile(builder, analysis_manager, *candidate);
        // Each exchange makes new loops of the two it takes and leaves every other loop in place.
        for (const auto& [reduce, map] : moving_slots(analysis_manager, *candidate)) {
            transformations::LoopInterchange interchange(*reduce, *map);
            if (interchange.can_be_applied(builder, analysis_manager)) {
                interchange.apply(builder, analysis_manager);
            }
        }
    }
}

}  // namespace krel::passes::scheduler
