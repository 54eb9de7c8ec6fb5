#include "krel/passes/scheduler/omp_scheduler.h"

#include <set>
#include <string>

#include <functional>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/control_flow_children.h"
#include "krel/analysis/partial_sums.h"
#include "krel/builder/structured_deep_copy.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/pointer.h"
#include "krel/passes/scheduler/collapsed_index_hoisting.h"
#include "krel/passes/scheduler/map_nest_rule.h"
#include "krel/passes/scheduler/region_barriers.h"
#include "krel/passes/scheduler/schedule_recording.h"
#include "krel/transformations/element_in_scalar.h"
#include "krel/transformations/omp_transform.h"

namespace krel::passes::scheduler {

namespace {

namespace scf = structured_control_flow;

// A Reduce over rows around one map that only sums into arrays, or takes their maxima or minima: its rows
// run at once, each thread combining into a copy of its own (a column sum, maximum or minimum whose width
// may be too small to fill the threads).
bool sums_rows_at_once(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& am,
                       scf::StructuredLoop& loop) {
    return loop.element_type() == ElementType_Reduce &&
           transformations::OMPTransform(loop).can_be_applied(builder, am);
}

// The map walks tiles of the map inside the Reduce it holds alone (map t: reduce i: map j from t): the
// tiles are few where the rows are many, so the rows run in parallel instead.
bool walks_tiles_of_rows_at_once(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& am,
                                 scf::Map& map) {
    scf::Sequence& body = map.root();
    if (body.size() != 1 || body.at(0).element_type() != ElementType_Reduce) {
        return false;
    }
    auto& rows = static_cast<scf::StructuredLoop&>(body.at(0));
    if (rows.root().size() != 1 || rows.root().at(0).element_type() != ElementType_Map) {
        return false;
    }
    const auto& tile = static_cast<const scf::Map&>(rows.root().at(0));
    return symbolic::uses(tile.init(), map.indvar()) && sums_rows_at_once(builder, am, rows);
}

// Below these counts the order the front end wrote runs faster than the walk of the rows (measured on
// sums; column maxima and minima take the same choice): a row of one or two columns sums through memory
// element by element, where the order written keeps each sum in a
// register (on one thread 1.4x faster at 4e6 x 2; from three columns the walk of the rows is faster on one
// thread as on eight), a few rows leave each column's walk in the cache, and a small array takes less time
// to walk than the threads take to add their copies of the sums. Columns fewer than the threads walk the
// rows all the same: the order written would leave threads idle (on eight threads, two columns run on two
// and take twice as long as the walk of the rows).
constexpr long kFewestColumns = 3;
constexpr long kFewestRows = 32;
constexpr long kFewestElements = 65536;

// The tiles' map t walks [start, end) by tiles of `size` and the map inside the rows covers one tile,
// [t, min(end, t + size)): the shape normalize leaves, which one map over [start, end) undoes.
bool covers_tiles(scf::Map& tiles, scf::StructuredLoop& rows) {
    const auto& columns = static_cast<const scf::Map&>(rows.root().at(0));
    const symbolic::Expression end = tiles.canonical_bound_upper();
    const symbolic::Expression step = symbolic::sub(tiles.update(), tiles.indvar());
    const symbolic::Expression last = columns.canonical_bound_upper();
    return !end.is_null() && !last.is_null() && !rows.canonical_bound_upper().is_null() &&
           symbolic::int64_constant(step).has_value() && symbolic::eq(columns.init(), tiles.indvar()) &&
           symbolic::eq(last, symbolic::min(end, symbolic::add(tiles.indvar(), step)));
}

// The subset at which the blocks of the sequence reach the container first; empty where they do not.
std::vector<symbolic::Expression> first_subset(scf::Sequence& body, const std::string& container) {
    for (std::size_t k = 0; k < body.size(); ++k) {
        auto* block = dynamic_cast<scf::Block*>(&body.at(k));
        if (block == nullptr) {
            continue;
        }
        data_flow::DataFlowGraph& graph = block->dataflow();
        for (data_flow::AccessNode* node : graph.data_nodes()) {
            if (node->data() != container) {
                continue;
            }
            for (const data_flow::Memlet& memlet : graph.in_edges(*node)) {
                return memlet.subset();
            }
            for (const data_flow::Memlet& memlet : graph.out_edges(*node)) {
                return memlet.subset();
            }
        }
    }
    return {};
}

// The map right before the tiles that only sets the sums' elements over the same columns, each column's
// where the walk sums it (y[j] = 0 before y[j] += A[i][j]): the order written can set each sum where it
// walks its column instead, which spares it a pass over the sums and the wait for every thread after it.
// Null where there is none.
scf::Map* setting_map(scf::Map& tiles, scf::Map& columns, const analysis::PartialSums& sums) {
    auto& parent = static_cast<scf::Sequence&>(*tiles.get_parent());
    const int at = parent.index(tiles);
    if (at <= 0 || parent.at(static_cast<std::size_t>(at - 1)).element_type() != ElementType_Map) {
        return nullptr;
    }
    auto& setting = static_cast<scf::Map&>(parent.at(static_cast<std::size_t>(at - 1)));
    const symbolic::Expression end = setting.canonical_bound_upper();
    if (setting.schedule_type().category() != scf::ScheduleTypeCategory_None || setting.root().size() == 0 ||
        end.is_null() || !symbolic::eq(end, tiles.canonical_bound_upper()) ||
        !symbolic::eq(setting.init(), tiles.init()) ||
        !symbolic::eq(setting.update(), symbolic::add(setting.indvar(), symbolic::one()))) {
        return nullptr;
    }
    std::set<std::string> summed;
    for (const analysis::PartialSum& partial : sums.sums) {
        summed.insert(partial.container);
    }
    for (std::size_t k = 0; k < setting.root().size(); ++k) {
        auto* block = dynamic_cast<scf::Block*>(&setting.root().at(k));
        if (block == nullptr) {
            return nullptr;
        }
        data_flow::DataFlowGraph& graph = block->dataflow();
        for (data_flow::AccessNode* node : graph.data_nodes()) {
            if (graph.in_degree(*node) == 0) {
                if (summed.count(node->data()) > 0) {
                    return nullptr;
                }
                continue;
            }
            if (summed.count(node->data()) == 0 || graph.out_degree(*node) != 0) {
                return nullptr;
            }
            const std::vector<symbolic::Expression> walked = first_subset(columns.root(), node->data());
            for (const data_flow::Memlet& memlet : graph.in_edges(*node)) {
                const std::vector<symbolic::Expression>& subset = memlet.subset();
                if (subset.size() != walked.size() || walked.empty()) {
                    return nullptr;
                }
                for (std::size_t d = 0; d < subset.size(); ++d) {
                    if (!symbolic::eq(symbolic::subs(subset[d], setting.indvar(), columns.indvar()),
                                      walked[d])) {
                        return nullptr;
                    }
                }
            }
        }
    }
    return &setting;
}

// Puts the tiles in the first case of a branch that takes them where the columns are at least
// kFewestColumns or fewer than the threads, and the rows and the elements at least kFewestRows and
// kFewestElements, and in the other case the order the front end wrote: a map over the columns around the
// Reduce over the rows around a copy of the tile map's body, each sum in a scalar. A map right before the
// tiles that sets the sums goes into the first case, and a copy of its body sets each column's sum in the
// other. Returns that map.
scf::Map& written_order_below_few(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& am,
                                  scf::Map& tiles, scf::StructuredLoop& rows) {
    auto& columns = static_cast<scf::Map&>(rows.root().at(0));
    const analysis::PartialSums sums = analysis::partial_sums(builder.subject(), am, rows);
    const symbolic::Expression start = tiles.init();
    const symbolic::Expression end = tiles.canonical_bound_upper();
    const symbolic::Expression width = symbolic::sub(end, start);
    const symbolic::Expression height = symbolic::sub(rows.canonical_bound_upper(), rows.init());
    const symbolic::Condition walk_rows =
        symbolic::And(symbolic::And(symbolic::Or(symbolic::Ge(width, symbolic::integer(kFewestColumns)),
                                                 symbolic::Lt(width, symbolic::thread_count())),
                                    symbolic::Ge(height, symbolic::integer(kFewestRows))),
                      symbolic::Ge(symbolic::mul(width, height), symbolic::integer(kFewestElements)));
    auto& parent = static_cast<scf::Sequence&>(*tiles.get_parent());
    scf::Map* setting = setting_map(tiles, columns, sums);
    scf::IfElse& choice = builder.add_if_else_before(parent, tiles);
    scf::Sequence& reordered = builder.add_case(choice, walk_rows);
    scf::Sequence& written = builder.add_case(choice, symbolic::Not(walk_rows));
    if (setting != nullptr) {
        builder.move_child(parent, static_cast<std::size_t>(parent.index(*setting)), reordered);
    }
    builder.move_child(parent, static_cast<std::size_t>(parent.index(tiles)), reordered);
    scf::Map& map = builder.add_map(written, columns.indvar(), symbolic::Lt(columns.indvar(), end), start,
                                    symbolic::add(columns.indvar(), symbolic::one()),
                                    scf::ScheduleType_Sequential::create());
    if (setting != nullptr) {
        deepcopy::StructuredKRELDeepCopy(builder, map.root(), setting->root()).insert();
        map.root().replace(setting->indvar(), columns.indvar());
    }
    scf::Reduce& sum = builder.add_reduce(map.root(), rows.indvar(), rows.condition(), rows.init(),
                                          rows.update(), static_cast<scf::Reduce&>(rows).reductions(),
                                          scf::ScheduleType_Sequential::create());
    deepcopy::StructuredKRELDeepCopy(builder, sum.root(), columns.root()).insert();
    for (const analysis::PartialSum& partial : sums.sums) {
        // The running sum of each element in a register, as the front end wrote it before normalize gave
        // it the element.
        sum.replace_reduction_container(partial.container, transformations::keep_element_in_scalar(
                                                               builder, map.root(), sum, partial.container));
    }
    am.invalidate_all();
    return map;
}

}  // namespace

SchedulerAction OMPScheduler::find(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& am,
                                   structured_control_flow::StructuredLoop& loop, bool) {
    if (auto* map = dynamic_cast<scf::Map*>(&loop);
        map != nullptr && walks_tiles_of_rows_at_once(builder, am, *map)) {
        return SchedulerAction_Descend;
    }
    if (sums_rows_at_once(builder, am, loop)) {
        return SchedulerAction_Schedule;
    }
    return map_nest_rule(am, loop, report_);
}

SchedulerAction OMPScheduler::find(builder::StructuredKRELBuilder&, analysis::AnalysisManager& am,
                                   structured_control_flow::While& loop, bool) {
    return map_nest_rule(am, loop, report_);
}

void OMPScheduler::pre_schedule(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& am,
                                std::vector<structured_control_flow::StructuredLoop*>& loops) {
    // The collapse takes maps only; the Reduces over rows are taken back by element id after its clean-up.
    // The map over tiles around rows becomes parallel too: code generation runs the tiles or the rows of
    // each tile in parallel, whichever fill the threads. Where the columns or the rows may be few, the
    // order the front end wrote runs instead, chosen when the nest runs, its map over the columns parallel.
    std::vector<std::uint64_t> rows;
    std::vector<structured_control_flow::StructuredLoop*> maps;
    for (structured_control_flow::StructuredLoop* loop : loops) {
        if (loop->element_type() == ElementType_Map) {
            maps.push_back(loop);
            continue;
        }
        rows.push_back(loop->element_id());
        auto* body = dynamic_cast<scf::Sequence*>(loop->get_parent());
        auto* tiles = body == nullptr ? nullptr : dynamic_cast<scf::Map*>(body->get_parent());
        if (tiles == nullptr || &tiles->root() != body || !walks_tiles_of_rows_at_once(builder, am, *tiles)) {
            continue;
        }
        maps.push_back(tiles);
        if (covers_tiles(*tiles, *loop) && dynamic_cast<scf::Sequence*>(tiles->get_parent()) != nullptr) {
            maps.push_back(&written_order_below_few(builder, am, *tiles, *loop));
        }
    }
    prepare_parallel_map_nests(builder, am, maps);
    loops = maps;
    for (const std::uint64_t id : rows) {
        if (auto* loop =
                dynamic_cast<structured_control_flow::StructuredLoop*>(builder.find_element_by_id(id));
            loop != nullptr) {
            loops.push_back(loop);
        }
    }
}

void OMPScheduler::post_schedule(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& am,
                                 std::vector<structured_control_flow::StructuredLoop*>& loops) {
    for (structured_control_flow::StructuredLoop* loop : loops) {
        if (auto* map = dynamic_cast<structured_control_flow::Map*>(loop); map != nullptr) {
            hoist_collapsed_indices(builder, am, *map);
        }
    }
    // The loops as they now stand share regions: which of them need no barrier is decided on them.
    am.invalidate_all();
    omp::record_region_barriers(builder, am);
}

bool OMPScheduler::can_apply_schedule(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& am,
                                      structured_control_flow::StructuredLoop& loop, bool) {
    if (loop.element_type() == ElementType_Reduce) {
        return sums_rows_at_once(builder, am, loop);
    }
    auto* map = dynamic_cast<structured_control_flow::Map*>(&loop);
    return map != nullptr && transformations::OMPTransform(*map).can_be_applied(builder, am);
}

void OMPScheduler::apply_schedule(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& am,
                                  structured_control_flow::StructuredLoop& loop, bool) {
    if (loop.element_type() != ElementType_Map && loop.element_type() != ElementType_Reduce) {
        throw InvalidKRELException("OMPScheduler: loop " + std::to_string(loop.element_id()) +
                                   " is not a Map or Reduce and cannot run in parallel.");
    }
    transformations::OMPTransform transformation(loop);
    apply_scheduled_transformation(transformation, recorder_, builder, am);
}

std::unordered_set<structured_control_flow::ScheduleTypeCategory> OMPScheduler::compatible_types() {
    return {structured_control_flow::ScheduleTypeCategory_None,
            structured_control_flow::ScheduleTypeCategory_Vectorizer};
}

}  // namespace krel::passes::scheduler
