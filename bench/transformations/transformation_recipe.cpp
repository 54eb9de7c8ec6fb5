// Applies one named recipe of loop transformations to a program's JSON and writes the JSON back, so that
// the benchmark script can time each recipe's code against the untransformed program and NumPy without
// Python bindings for the transformations. Recipes come from a closed table; a loop is named by its
// position in the nest (the k-th loop directly below the root, then the k-th loop directly below it). The
// tiling recipes need no position: they tile every perfect nest of two or more loops.
//
//     transformation_recipe RECIPE IN.json OUT.json      (transformation_recipe --list prints the table)
//
// With --replay IN.json it times, for every recipe, the replay of the sequence the recipe applies
// against the recipe itself (one JSON line per recipe, the sequence under "history"); with
// --replay-lengths IN.json the replay of ever longer sequences (replay_lengths).
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <exception>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/control_flow_children.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/storage_type.h"
#include "krel/passes/block_fusion.h"
#include "krel/passes/dead_cfg_elimination.h"
#include "krel/passes/dead_data_elimination.h"
#include "krel/passes/normalization/loop_normal_form.h"
#include "krel/passes/normalization/map_fusion_pass.h"
#include "krel/passes/normalization/perfect_loop_distribution.h"
#include "krel/passes/normalization/stride_minimization.h"
#include "krel/passes/pipeline.h"
#include "krel/passes/visitor_pass.h"
#include "krel/serializer/json_serializer.h"
#include "krel/serializer/library_node_serializer.h"
#include "krel/symbolic/symbolic.h"
#include "krel/transformations/in_local_storage.h"
#include "krel/transformations/local_storage.h"
#include "krel/transformations/loop_interchange.h"
#include "krel/transformations/loop_peeling.h"
#include "krel/transformations/loop_shift.h"
#include "krel/transformations/loop_skewing.h"
#include "krel/transformations/loop_tiling.h"
#include "krel/transformations/loop_unit_stride.h"
#include "krel/transformations/map_collapse.h"
#include "krel/transformations/multi_level_tiling.h"
#include "krel/transformations/omp_transform.h"
#include "krel/transformations/out_local_storage.h"
#include "krel/transformations/recorder.h"
#include "krel/transformations/replayer.h"
#include "krel/transformations/tile_fusion.h"
#include "krel/transformations/transformation_exceptions.h"
#include "krel/transformations/unroll_transform.h"
#include "krel/transformations/vectorize_transform.h"

namespace {

namespace scf = krel::structured_control_flow;

// Set in the replay mode only: every transformation the recipe applies, in order, as the replayer reads
// them.
krel::transformations::Recorder* recording = nullptr;

// try_apply, or the recorder's apply with the skip flag, which tests and applies alike and keeps the
// description of what it applied.
template <class T>
bool attempt(T&& transformation, krel::builder::StructuredKRELBuilder& builder,
             krel::analysis::AnalysisManager& manager) {
    if (recording == nullptr) {
        return transformation.try_apply(builder, manager);
    }
    return recording->apply(transformation, builder, manager, true);
}

// The loops directly below the node: reached without passing through another loop.
void child_loops(scf::ControlFlowNode& node, std::vector<scf::StructuredLoop*>& loops) {
    krel::analysis::for_each_child(node, [&](scf::ControlFlowNode& child) {
        switch (child.element_type()) {
        case krel::ElementType_For:
        case krel::ElementType_Map:
        case krel::ElementType_Reduce:
            loops.push_back(&static_cast<scf::StructuredLoop&>(child));
            return;
        default:
            child_loops(child, loops);
        }
    });
}

// The loop at the position ({0, 1}: the second loop inside the first outermost one).
scf::StructuredLoop& loop_at(scf::Sequence& root, const std::vector<std::size_t>& position) {
    scf::ControlFlowNode* node = &root;
    scf::StructuredLoop* loop = nullptr;
    for (const std::size_t k : position) {
        std::vector<scf::StructuredLoop*> loops;
        child_loops(*node, loops);
        if (k >= loops.size()) {
            throw std::runtime_error("the program has no loop at a position the recipe names");
        }
        loop = loops[k];
        node = loop;
    }
    if (loop == nullptr) {
        throw std::runtime_error("a recipe step names no loop");
    }
    return *loop;
}

// The transformations a step may name; the passes take the whole program. An interchange or a skew names
// the outer loop; the inner one is the only child of its body.
enum class Step {
    loop_shift,
    loop_unit_stride,
    loop_interchange,
    loop_normal_form,
    stride_minimization,
    loop_normalization,
    map_collapse,
    tile_nests,
    stage_tiles,
    register_tile,
    tile_outer_maps,
    fuse_tiles,
    loop_skewing,
    cpu_schedule,
    map_fusion,
    local_storage
};

struct RecipeStep {
    Step transformation;
    // Empty for a step over the whole program.
    std::vector<std::size_t> position;
    // tile_nests: the tile size, and the second level's (0: one level); register_tile: the tile's edge.
    std::size_t tile_size = 0;
    std::size_t tile_size_2 = 0;
    // loop_skewing: the factor.
    int skew_factor = 0;
    // local_storage: the container staged.
    const char* container = "";
};

struct Recipe {
    const char* name;
    const char* description;
    std::vector<RecipeStep> steps;
};

const std::vector<Recipe>& recipes() {
    static const std::vector<Recipe> table = {
        {"untransformed", "the program as it came", {}},
        {"unit_stride_rows",
         "the first loop inside the first outermost one shifted to 0, then stepped by one",
         {{Step::loop_shift, {0, 0}}, {Step::loop_unit_stride, {0, 0}}}},
        {"normal_form", "the loop normal form pass over the whole program", {{Step::loop_normal_form, {}}}},
        {"interchange_outer",
         "the first outermost loop exchanged with the loop directly inside it",
         {{Step::loop_interchange, {0}}}},
        {"stride_minimization",
         "stride minimisation over the whole program",
         {{Step::stride_minimization, {}}}},
        {"loop_normalization",
         "the pipeline \"Loop Normalization\": perfect loop distribution, then stride minimisation",
         {{Step::loop_normalization, {}}}},
        {"collapse_outer",
         "the first outermost map and the map directly inside it collapsed into one map",
         {{Step::map_collapse, {0}}}},
        {"tiled_16",
         "every loop of each perfect nest tiled by 16, the tile loops moved outwards",
         {{Step::tile_nests, {}, 16}}},
        {"tiled_32", "the same by 32", {{Step::tile_nests, {}, 32}}},
        {"tiled_64", "the same by 64", {{Step::tile_nests, {}, 64}}},
        {"tiled_64_16",
         "the same on two levels, 64 and 16 (multi-level tiling)",
         {{Step::tile_nests, {}, 64, 16}}},
        {"staged_32",
         "tiled as tiled_32, then in each tiled nest the tiles of the first point loop staged: the containers"
         " it only reads copied into stack buffers before it (in-local storage), the one it writes staged and"
         " written back after it (out-local storage)",
         {{Step::tile_nests, {}, 32}, {Step::stage_tiles, {}}}},
        {"register_tile_4x4",
         "the first two loops of each perfect nest of three or more tiled by 4, the third loop moved between"
         " the tile loops and the 4 x 4 tile, the tile peeled (a full case and a remainder) and its loops of"
         " constant trip count marked for full unrolling",
         {{Step::register_tile, {}, 4}}},
        {"tiled_rows_32",
         "every outermost map tiled by 32 (its inner loops as they were)",
         {{Step::tile_outer_maps, {}, 32}}},
        {"tile_fused_32",
         "the same, then each tiled map fused with the tiled map after it (tile fusion: the consumer's tile"
         " runs right after the producer's tile widened by the halo)",
         {{Step::tile_outer_maps, {}, 32}, {Step::fuse_tiles, {}}}},
        {"skew_outer",
         "the loop directly inside the first outermost one skewed by 1 (no other change)",
         {{Step::loop_skewing, {0}, 0, 0, 1}}},
        {"skew_interchange",
         "the same skew, then the two loops exchanged: a wavefront order",
         {{Step::loop_skewing, {0}, 0, 0, 1}, {Step::loop_interchange, {0}}}},
        {"cpu_schedule",
         "OMPTransform on every map that lies in no other map, VectorizeTransform on every map or reduction "
         "inside it that holds no loop",
         {{Step::cpu_schedule, {}}}},
        {"tiled_32_cpu_schedule",
         "tiled as tiled_32, then the schedules of cpu_schedule",
         {{Step::tile_nests, {}, 32}, {Step::cpu_schedule, {}}}},
        {"map_fusion",
         "neighbouring maps fused, producer into consumer allowed, then block fusion and dead data and "
         "control flow removed, repeated while anything changes",
         {{Step::map_fusion, {}}}},
        {"tiled_32_local_storage",
         "tiled as tiled_32, then in each nest the tile of C staged in a private buffer (local storage) at "
         "the"
         " outermost loop that accepts it: copied in before that loop, written back after it",
         {{Step::tile_nests, {}, 32}, {Step::local_storage, {}, 0, 0, 0, "C"}}},
    };
    return table;
}

// The perfect nests of two or more loops below the node, by their outermost loop: a loop whose body is one
// loop starts one unless it lies in another.
void perfect_nests(scf::ControlFlowNode& node, std::vector<scf::StructuredLoop*>& nests) {
    krel::analysis::for_each_child(node, [&](scf::ControlFlowNode& child) {
        auto* loop = dynamic_cast<scf::StructuredLoop*>(&child);
        if (loop != nullptr && loop->root().size() == 1 &&
            dynamic_cast<scf::StructuredLoop*>(&loop->root().at(0)) != nullptr) {
            nests.push_back(loop);
            return;
        }
        perfect_nests(child, nests);
    });
}

// The loops of the perfect nest headed by the loop, outermost first.
std::vector<scf::StructuredLoop*> nest_chain(scf::StructuredLoop& top) {
    std::vector<scf::StructuredLoop*> chain = {&top};
    while (chain.back()->root().size() == 1) {
        auto* inner = dynamic_cast<scf::StructuredLoop*>(&chain.back()->root().at(0));
        if (inner == nullptr) {
            break;
        }
        chain.push_back(inner);
    }
    return chain;
}

// The chain headed by `head` bubbled into level order by interchanges of neighbours; `head` follows the
// loop that heads it after each. A refused interchange stops the moving. The number of interchanges applied.
int move_into_levels(krel::builder::StructuredKRELBuilder& builder, krel::analysis::AnalysisManager& manager,
                     scf::StructuredLoop*& head, std::map<std::string, int>& level) {
    namespace transformations = krel::transformations;
    int applied = 0;
    for (bool moved = true; moved;) {
        moved = false;
        const std::vector<scf::StructuredLoop*> chain = nest_chain(*head);
        for (std::size_t k = 0; k + 1 < chain.size(); ++k) {
            if (level[chain[k]->indvar()->get_name()] <= level[chain[k + 1]->indvar()->get_name()]) {
                continue;
            }
            transformations::LoopInterchange interchange(*chain[k], *chain[k + 1]);
            if (!attempt(interchange, builder, manager)) {
                return applied;
            }
            if (k == 0) {
                head = interchange.new_outer_loop();
            }
            ++applied;
            moved = true;
            break;
        }
    }
    return applied;
}

// Every loop of the nest tiled (one or two levels), then the tile loops moved outwards by interchanges of
// neighbours, level by level (the outer tile loops first, the loops themselves innermost); an interchange
// that is refused stops the moving. The number of tilings and interchanges applied.
int tile_nest(krel::builder::StructuredKRELBuilder& builder, krel::analysis::AnalysisManager& manager,
              scf::StructuredLoop& top, std::size_t tile_size, std::size_t tile_size_2) {
    namespace transformations = krel::transformations;
    const std::vector<scf::StructuredLoop*> loops = nest_chain(top);
    // Each header keeps its variable through the interchanges: the level of each variable.
    std::map<std::string, int> level;
    scf::StructuredLoop* head = nullptr;
    int applied = 0;
    for (scf::StructuredLoop* loop : loops) {
        const std::string name = loop->indvar()->get_name();
        if (tile_size_2 == 0) {
            transformations::LoopTiling tiling(*loop, tile_size);
            if (attempt(tiling, builder, manager)) {
                level[tiling.outer_loop()->indvar()->get_name()] = 0;
                head = head != nullptr ? head : tiling.outer_loop();
                ++applied;
            }
        } else {
            transformations::MultiLevelTiling tiling(*loop, tile_size, tile_size_2);
            if (attempt(tiling, builder, manager)) {
                level[tiling.outer_loop()->indvar()->get_name()] = 0;
                level[tiling.middle_loop()->indvar()->get_name()] = 1;
                head = head != nullptr ? head : tiling.outer_loop();
                ++applied;
            }
        }
        level[name] = 2;
        head = head != nullptr ? head : loop;
    }
    return applied + move_into_levels(builder, manager, head, level);
}

// The first loop of the chain that starts where another loop of the chain stands (i from i_tile): the
// outermost point loop of a tiled nest, whose body touches one tile of each container; null when none.
scf::StructuredLoop* first_point_loop(const std::vector<scf::StructuredLoop*>& chain) {
    for (scf::StructuredLoop* loop : chain) {
        for (const scf::StructuredLoop* other : chain) {
            if (loop != other && krel::symbolic::eq(loop->init(), other->indvar())) {
                return loop;
            }
        }
    }
    return nullptr;
}

// The access nodes below the node by container, first one of each.
void first_access_nodes(scf::ControlFlowNode& node,
                        std::map<std::string, krel::data_flow::AccessNode*>& nodes,
                        std::map<std::string, bool>& written) {
    if (auto* block = dynamic_cast<scf::Block*>(&node)) {
        for (krel::data_flow::AccessNode* access : block->dataflow().data_nodes()) {
            nodes.emplace(access->data(), access);
            written[access->data()] = written[access->data()] || block->dataflow().in_degree(*access) > 0;
        }
        return;
    }
    krel::analysis::for_each_child(
        node, [&](scf::ControlFlowNode& child) { first_access_nodes(child, nodes, written); });
}

// The tiles of the first point loop of the nest staged in "CPU_Stack" buffers: each pointer container
// the loop only reads by in-local storage, each it writes by out-local storage, in name order. How many.
int stage_nest_tiles(krel::builder::StructuredKRELBuilder& builder, krel::analysis::AnalysisManager& manager,
                     scf::StructuredLoop& top) {
    scf::StructuredLoop* loop = first_point_loop(nest_chain(top));
    if (loop == nullptr) {
        return 0;
    }
    std::map<std::string, krel::data_flow::AccessNode*> nodes;
    std::map<std::string, bool> written;
    first_access_nodes(loop->root(), nodes, written);
    const krel::types::StorageType stack = krel::types::StorageType::CPU_Stack();
    int applied = 0;
    for (const auto& [container, writes] : written) {
        // Each staging rewrites the body: the node of the next container is found again.
        nodes.clear();
        std::map<std::string, bool> ignored;
        first_access_nodes(loop->root(), nodes, ignored);
        if (nodes.count(container) == 0) {
            continue;
        }
        krel::data_flow::AccessNode& node = *nodes[container];
        applied += writes
                       ? attempt(krel::transformations::OutLocalStorage(*loop, node, stack), builder, manager)
                       : attempt(krel::transformations::InLocalStorage(*loop, node, stack), builder, manager);
    }
    return applied;
}

// The access node of the container with the lowest id in the first block below the node that has one;
// null when none.
const krel::data_flow::AccessNode* first_access(scf::ControlFlowNode& node, const std::string& container) {
    if (auto* block = dynamic_cast<scf::Block*>(&node)) {
        const krel::data_flow::AccessNode* first = nullptr;
        for (const krel::data_flow::AccessNode* access : block->dataflow().data_nodes()) {
            if (access->data() == container &&
                (first == nullptr || access->element_id() < first->element_id())) {
                first = access;
            }
        }
        return first;
    }
    const krel::data_flow::AccessNode* found = nullptr;
    krel::analysis::for_each_child(node, [&](scf::ControlFlowNode& child) {
        found = found != nullptr ? found : first_access(child, container);
    });
    return found;
}

// The container staged at the outermost loop of each of the node's loop trees that local storage accepts;
// how many stagings.
int stage_outermost(krel::builder::StructuredKRELBuilder& builder, krel::analysis::AnalysisManager& manager,
                    scf::ControlFlowNode& node, const std::string& container) {
    std::vector<scf::StructuredLoop*> loops;
    child_loops(node, loops);
    int applied = 0;
    for (scf::StructuredLoop* loop : loops) {
        const krel::data_flow::AccessNode* access = first_access(*loop, container);
        if (access == nullptr) {
            continue;
        }
        krel::transformations::LocalStorage staging(*loop, *access);
        if (staging.try_apply(builder, manager)) {
            ++applied;
        } else {
            applied += stage_outermost(builder, manager, *loop, container);
        }
    }
    return applied;
}

// Every loop below the node whose trip count is a positive constant marked for full unrolling; how many.
int unroll_constant_loops(krel::builder::StructuredKRELBuilder& builder,
                          krel::analysis::AnalysisManager& manager, scf::ControlFlowNode& node) {
    std::vector<scf::StructuredLoop*> loops;
    child_loops(node, loops);
    int applied = 0;
    for (scf::StructuredLoop* loop : loops) {
        applied += unroll_constant_loops(builder, manager, *loop);
        applied += attempt(krel::transformations::UnrollTransform(*loop), builder, manager) ? 1 : 0;
    }
    return applied;
}

// A register tile of the nest i, j, k, ...: i and j tiled by the edge, the loops ordered i_tile, j_tile, k,
// ..., i, j (the tile loops outermost, the e x e tile innermost so that its e * e statements share each k),
// the tile peeled into a full case and a remainder, and the tile's constant loops marked for full
// unrolling. Stops at the first step that is refused; the number of transformations applied.
int register_tile_nest(krel::builder::StructuredKRELBuilder& builder,
                       krel::analysis::AnalysisManager& manager, scf::StructuredLoop& top, std::size_t edge) {
    namespace transformations = krel::transformations;
    const std::vector<scf::StructuredLoop*> loops = nest_chain(top);
    if (loops.size() < 3) {
        return 0;
    }
    std::map<std::string, int> level;
    scf::StructuredLoop* head = nullptr;
    int applied = 0;
    for (std::size_t k = 0; k < loops.size(); ++k) {
        level[loops[k]->indvar()->get_name()] = k < 2 ? 2 : 1;
        if (k < 2) {
            transformations::LoopTiling tiling(*loops[k], edge);
            if (!attempt(tiling, builder, manager)) {
                return applied;
            }
            level[tiling.outer_loop()->indvar()->get_name()] = 0;
            head = head != nullptr ? head : tiling.outer_loop();
            ++applied;
        }
    }
    // The interchanges rebuild loops: the tile's row loop is found again by its variable.
    const std::string tile_row = loops[0]->indvar()->get_name();
    applied += move_into_levels(builder, manager, head, level);
    for (scf::StructuredLoop* loop : nest_chain(*head)) {
        if (loop->indvar()->get_name() != tile_row) {
            continue;
        }
        scf::ControlFlowNode* parent = loop->get_parent();
        transformations::LoopPeeling peeling(*loop, false);
        if (attempt(peeling, builder, manager)) {
            applied += 1 + unroll_constant_loops(builder, manager, *parent);
        }
        break;
    }
    return applied;
}

// The maps below the node that lie in no other map.
void outermost_maps(scf::ControlFlowNode& node, std::vector<scf::Map*>& maps) {
    krel::analysis::for_each_child(node, [&](scf::ControlFlowNode& child) {
        if (child.element_type() == krel::ElementType_Map) {
            maps.push_back(&static_cast<scf::Map&>(child));
            return;
        }
        outermost_maps(child, maps);
    });
}

// The maps and reductions below the node that hold no loop.
void innermost_parallel_loops(scf::ControlFlowNode& node, std::vector<scf::StructuredLoop*>& loops) {
    krel::analysis::for_each_child(node, [&](scf::ControlFlowNode& child) {
        auto* loop = dynamic_cast<scf::StructuredLoop*>(&child);
        const std::size_t before = loops.size();
        std::vector<scf::StructuredLoop*> inside;
        child_loops(child, inside);
        innermost_parallel_loops(child, loops);
        if (loop != nullptr && inside.empty() && loops.size() == before &&
            (child.element_type() == krel::ElementType_Map ||
             child.element_type() == krel::ElementType_Reduce)) {
            loops.push_back(loop);
        }
    });
}

// The OpenMP schedule on the outermost maps, the vectorise schedule on the innermost loops inside them.
int cpu_schedule(krel::builder::StructuredKRELBuilder& builder, krel::analysis::AnalysisManager& manager) {
    std::vector<scf::Map*> outer;
    outermost_maps(builder.subject().root(), outer);
    std::vector<scf::StructuredLoop*> inner;
    for (scf::Map* map : outer) {
        innermost_parallel_loops(*map, inner);
    }
    int applied = 0;
    for (scf::Map* map : outer) {
        applied += attempt(krel::transformations::OMPTransform(*map), builder, manager);
    }
    for (scf::StructuredLoop* loop : inner) {
        applied += attempt(krel::transformations::VectorizeTransform(*loop), builder, manager);
    }
    return applied;
}

// How many of the step's transformations applied.
int apply_step(krel::builder::StructuredKRELBuilder& builder, krel::analysis::AnalysisManager& manager,
               const RecipeStep& step) {
    namespace normalization = krel::passes::normalization;
    switch (step.transformation) {
    case Step::loop_normal_form:
        return normalization::LoopNormalFormPass().run(builder, manager, false);
    case Step::stride_minimization:
        return normalization::StrideMinimization().run(builder, manager, false);
    case Step::loop_normalization: {
        krel::passes::Pipeline pipeline("Loop Normalization");
        pipeline.add_pass<normalization::PerfectLoopDistributionPass>();
        pipeline.add_pass<normalization::StrideMinimization>();
        return pipeline.run(builder, manager);
    }
    case Step::map_fusion: {
        krel::passes::Pipeline pipeline("MapFusion");
        pipeline.add_pass<normalization::MapFusionPass>(true, true);
        pipeline.add_pass<krel::passes::VisitorPass<krel::passes::BlockFusion>>();
        pipeline.add_pass<krel::passes::DeadDataElimination>(true);
        pipeline.add_pass<krel::passes::DeadCFGElimination>(true);
        return pipeline.run(builder, manager);
    }
    case Step::cpu_schedule:
        return cpu_schedule(builder, manager);
    case Step::tile_nests: {
        std::vector<scf::StructuredLoop*> nests;
        perfect_nests(builder.subject().root(), nests);
        int applied = 0;
        for (scf::StructuredLoop* nest : nests) {
            applied += tile_nest(builder, manager, *nest, step.tile_size, step.tile_size_2);
        }
        return applied;
    }
    case Step::tile_outer_maps: {
        std::vector<scf::StructuredLoop*> maps;
        child_loops(builder.subject().root(), maps);
        int applied = 0;
        for (scf::StructuredLoop* map : maps) {
            if (map->element_type() == krel::ElementType_Map) {
                applied += attempt(krel::transformations::LoopTiling(*map, step.tile_size), builder, manager);
            }
        }
        return applied;
    }
    case Step::fuse_tiles: {
        // Neighbouring outermost maps, first to last; a fused pair leaves one loop, which fuses no further.
        int applied = 0;
        scf::Sequence& root = builder.subject().root();
        for (std::size_t k = 0; k + 1 < root.size(); ++k) {
            auto* producer = dynamic_cast<scf::Map*>(&root.at(k));
            auto* consumer = dynamic_cast<scf::Map*>(&root.at(k + 1));
            if (producer != nullptr && consumer != nullptr &&
                attempt(krel::transformations::TileFusion(*producer, *consumer), builder, manager)) {
                ++applied;
            }
        }
        return applied;
    }
    case Step::stage_tiles: {
        std::vector<scf::StructuredLoop*> nests;
        perfect_nests(builder.subject().root(), nests);
        int applied = 0;
        for (scf::StructuredLoop* nest : nests) {
            applied += stage_nest_tiles(builder, manager, *nest);
        }
        return applied;
    }
    case Step::local_storage:
        return stage_outermost(builder, manager, builder.subject().root(), step.container);
    case Step::register_tile: {
        std::vector<scf::StructuredLoop*> nests;
        perfect_nests(builder.subject().root(), nests);
        int applied = 0;
        for (scf::StructuredLoop* nest : nests) {
            applied += register_tile_nest(builder, manager, *nest, step.tile_size);
        }
        return applied;
    }
    default:
        break;
    }
    scf::StructuredLoop& loop = loop_at(builder.subject().root(), step.position);
    switch (step.transformation) {
    case Step::loop_shift:
        return attempt(krel::transformations::LoopShift(loop), builder, manager);
    case Step::loop_unit_stride:
        return attempt(krel::transformations::LoopUnitStride(loop), builder, manager);
    case Step::loop_interchange:
    case Step::loop_skewing: {
        if (loop.root().size() != 1 || dynamic_cast<scf::StructuredLoop*>(&loop.root().at(0)) == nullptr) {
            return 0;
        }
        auto& inner = static_cast<scf::StructuredLoop&>(loop.root().at(0));
        if (step.transformation == Step::loop_skewing) {
            return attempt(krel::transformations::LoopSkewing(loop, inner, step.skew_factor), builder,
                           manager);
        }
        return attempt(krel::transformations::LoopInterchange(loop, inner), builder, manager);
    }
    case Step::map_collapse:
        return loop.element_type() == krel::ElementType_Map &&
               attempt(krel::transformations::MapCollapse(static_cast<scf::Map&>(loop), 2), builder, manager);
    default:
        break;
    }
    return 0;
}

const Recipe* find_recipe(const std::string& name) {
    for (const Recipe& candidate : recipes()) {
        if (name == candidate.name) {
            return &candidate;
        }
    }
    return nullptr;
}

// The number of transformations the recipe's steps applied to the program.
int apply_recipe(const Recipe& recipe, krel::StructuredKREL& program) {
    krel::builder::StructuredKRELBuilder builder(program);
    krel::analysis::AnalysisManager manager(program);
    int applied = 0;
    for (const RecipeStep& step : recipe.steps) {
        applied += apply_step(builder, manager, step);
    }
    return applied;
}

bool read_document(const std::string& in_path, nlohmann::json& document) {
    std::ifstream in(in_path);
    if (!in) {
        std::cerr << "[ERROR] cannot read " << in_path << "\n";
        return false;
    }
    document = nlohmann::json::parse(in);
    return true;
}

int run(const std::string& name, const std::string& in_path, const std::string& out_path) {
    const Recipe* recipe = find_recipe(name);
    if (recipe == nullptr) {
        std::cerr << "[ERROR] unknown recipe " << nlohmann::json(name).dump() << " (--list names them)\n";
        return 2;
    }
    nlohmann::json document;
    if (!read_document(in_path, document)) {
        return 1;
    }
    krel::serializer::JSONSerializer serializer;
    std::unique_ptr<krel::StructuredKREL> program = serializer.deserialize(document);
    const int applied = apply_recipe(*recipe, *program);
    std::cerr << "[INFO] " << recipe->name << ": " << applied << " transformations applied\n";
    program->validate();
    std::ofstream out(out_path);
    out << serializer.serialize(*program, nullptr, nullptr).dump();
    if (!out) {
        std::cerr << "[ERROR] cannot write " << out_path << "\n";
        return 1;
    }
    return 0;
}

// The median of five runs of `once`, which returns the seconds of the part it times.
double median_seconds(const std::function<double()>& once) {
    std::vector<double> times;
    for (int k = 0; k < 5; ++k) {
        times.push_back(once());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

template <class Call> double seconds_of(Call&& call) {
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One recipe of the replay mode: its transformations recorded on a copy of the program, then, each on a
// fresh copy, the recipe applied unrecorded and the history replayed (a dry run on a clone of its own,
// then the program, one invalidation per entry), both timed.
nlohmann::json replay_row(const Recipe& recipe, const nlohmann::json& document) {
    krel::serializer::JSONSerializer serializer;
    nlohmann::json row = {{"recipe", recipe.name}};
    krel::transformations::Recorder recorder;
    std::unique_ptr<krel::StructuredKREL> recorded = serializer.deserialize(document);
    recording = &recorder;
    try {
        apply_recipe(recipe, *recorded);
    } catch (...) {
        recording = nullptr;
        throw;
    }
    recording = nullptr;
    row["entries"] = recorder.history().size();
    // The sequence itself: the replayer fuzz harness takes these as its seeds (fuzz/record-replayer-seeds).
    row["history"] = recorder.history();
    row["recipe_seconds"] = median_seconds([&] {
        std::unique_ptr<krel::StructuredKREL> program = serializer.deserialize(document);
        return seconds_of([&] { apply_recipe(recipe, *program); });
    });
    std::unique_ptr<krel::StructuredKREL> replayed;
    row["replay_seconds"] = median_seconds([&] {
        replayed = serializer.deserialize(document);
        krel::builder::StructuredKRELBuilder builder(*replayed);
        krel::analysis::AnalysisManager manager(*replayed);
        return seconds_of([&] {
            krel::transformations::Replayer().replay(builder, manager, recorder.history(), false, 0);
        });
    });
    // The passes of a recipe are no transformations, and no history holds them.
    row["identical"] = serializer.serialize(*replayed, nullptr, nullptr) ==
                       serializer.serialize(*recorded, nullptr, nullptr);
    return row;
}

// Every recipe of the table replayed on the program: one JSON line per recipe on standard output, with
// "error" for a recipe whose replay fails (a transformation the replayer does not know).
int replay_all(const std::string& in_path) {
    nlohmann::json document;
    if (!read_document(in_path, document)) {
        return 1;
    }
    for (const Recipe& recipe : recipes()) {
        try {
            std::cout << replay_row(recipe, document).dump() << "\n";
        } catch (const std::exception& error) {
            std::cout << nlohmann::json{{"recipe", recipe.name}, {"error", error.what()}}.dump() << "\n";
        }
    }
    return 0;
}

// The replayer's cost per entry against the length of a sequence: the history of the
// "register_tile_4x4" recipe followed by copies of its last full-unroll mark, which marks the same loop
// again, up to 10^3, 10^4 and 10^5 entries, replayed on a fresh copy (one JSON line per length); and the
// same sequence with an unknown name at its end, which the replayer refuses before it applies anything.
int replay_lengths(const std::string& in_path) {
    nlohmann::json document;
    if (!read_document(in_path, document)) {
        return 1;
    }
    krel::serializer::JSONSerializer serializer;
    krel::transformations::Recorder recorder;
    std::unique_ptr<krel::StructuredKREL> recorded = serializer.deserialize(document);
    recording = &recorder;
    apply_recipe(*find_recipe("register_tile_4x4"), *recorded);
    recording = nullptr;
    const nlohmann::json& history = recorder.history();
    if (history.empty() || history.back()["transformation_type"] != "UnrollTransform") {
        std::cerr << "[ERROR] register_tile_4x4 ends in no unroll mark on " << in_path << "\n";
        return 1;
    }
    for (const std::size_t entries : {std::size_t{1000}, std::size_t{10000}, std::size_t{100000}}) {
        nlohmann::json sequence = history;
        while (sequence.size() < entries) {
            sequence.push_back(history.back());
        }
        const auto replay_seconds = [&](const nlohmann::json& transformations) {
            std::unique_ptr<krel::StructuredKREL> program = serializer.deserialize(document);
            krel::builder::StructuredKRELBuilder builder(*program);
            krel::analysis::AnalysisManager manager(*program);
            return seconds_of([&] {
                try {
                    krel::transformations::Replayer().replay(builder, manager, transformations, false, 0);
                } catch (const krel::transformations::InvalidTransformationDescriptionException&) {
                }
            });
        };
        const double replayed = replay_seconds(sequence);
        sequence.push_back({{"transformation_type", "NoSuchTransformation"}});
        const double refused = replay_seconds(sequence);
        std::cout << nlohmann::json{{"entries", entries},
                                    {"replay_seconds", replayed},
                                    {"refusal_seconds", refused}}
                         .dump()
                  << "\n";
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--list") {
        for (const Recipe& recipe : recipes()) {
            std::cout << recipe.name << "\t" << recipe.description << "\n";
        }
        return 0;
    }
    const bool replay = argc == 3 && std::string(argv[1]) == "--replay";
    const bool lengths = argc == 3 && std::string(argv[1]) == "--replay-lengths";
    if (argc != 4 && !replay && !lengths) {
        std::cerr
            << "usage: transformation_recipe RECIPE IN.json OUT.json | --replay IN.json | --replay-lengths "
               "IN.json | --list\n";
        return 2;
    }
    try {
        // Kernels that allocate their temporaries carry library nodes (Malloc, Free) in their JSON.
        krel::serializer::register_default_serializers();
        if (lengths) {
            return replay_lengths(argv[2]);
        }
        return replay ? replay_all(argv[2]) : run(argv[1], argv[2], argv[3]);
    } catch (const std::exception& error) {
        std::cerr << "[ERROR] " << error.what() << "\n";
        return 1;
    }
}
