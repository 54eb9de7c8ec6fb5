#include "krel/targets/gpu/schedulers/gpu_scheduler.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/arguments_analysis.h"
#include "krel/analysis/loop_analysis.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/type.h"
#include "krel/passes/pass.h"
#include "krel/passes/scheduler/left_nest_report.h"
#include "krel/passes/scheduler/map_nest_rule.h"
#include "krel/passes/scheduler/schedule_recording.h"
#include "krel/targets/gpu/gpu_reduction_accumulators.h"
#include "krel/targets/gpu/passes/gpu_loop_reordering_pass.h"
#include "krel/targets/gpu/passes/gpu_tiling_pass.h"
#include "krel/targets/gpu/schedulers/gpu_nest_shaping.h"
#include "krel/transformations/collapse_to_depth.h"
#include "krel/transformations/offload_transform.h"
#include "krel/transformations/omp_transform.h"
#include "krel/transformations/transformation.h"

namespace krel::passes::scheduler {

// A Reduce heading a nest whose one map moves its slot gives that map as the candidate, which the shaping
// exchanges with it (gpu_nest_shaping.h): a thread per slot, the sum sequential in each.
SchedulerAction GPUScheduler::find(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& am,
                                   structured_control_flow::StructuredLoop& loop, bool) {
    const analysis::LoopInfo info = am.get<analysis::LoopAnalysis>().loop_info(&loop);
    if (info.loopnest_index != -1 && !info.has_side_effects &&
        exchangeable_map(builder, am, loop) != nullptr) {
        return SchedulerAction_Descend;
    }
    // A map whose body allocates or calls a library (a convolution's batch: its patches buffer, their
    // gather and a GEMM per image) is no kernel, but the maps inside it are: it stays a host loop around
    // them, as a For would.
    if (info.has_side_effects && info.num_loops > 1 && loop.element_type() == ElementType_Map &&
        !target_.offload(loop, static_cast<int>(one_dimension_block(loop, target_.threads)), true)
             ->can_be_applied(builder, am)) {
        return SchedulerAction_Descend;
    }
    if (info.loopnest_index != -1 && !info.has_side_effects && info.num_maps == 0 &&
        reduces_in_a_kernel(builder.subject(), loop)) {
        return SchedulerAction_Schedule;
    }
    return map_nest_rule(am, loop, report_);
}

// A While the rule would look into for its maps but that holds none stays on the host with its line, as a
// For around at most one map does.
SchedulerAction GPUScheduler::find(builder::StructuredKRELBuilder&, analysis::AnalysisManager& am,
                                   structured_control_flow::While& loop, bool) {
    const SchedulerAction action = map_nest_rule(am, loop, report_);
    if (action != SchedulerAction_Descend || am.get<analysis::LoopAnalysis>().loop_info(&loop).num_maps > 0) {
        return action;
    }
    if (report_ != nullptr) {
        report_left_loop(*report_, loop, "no map inside it");
    }
    return SchedulerAction_Skip;
}

namespace {

// A kernel's threads each hold their own copy of every scalar the kernel writes, so a map whose variable
// or temporaries other code also uses (sibling sweeps of a time loop over i, j and k) is refused as
// writing a shared scalar. Where no value passes between the iterations or out of the map, such scalars
// move onto containers of their own, as the OpenMP schedule privatises them.
void privatise_map_scalars(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& am,
                           structured_control_flow::Map& map) {
    const transformations::ParallelMapCheck check =
        transformations::check_parallel_map(builder.subject(), am, map);
    if (!check.refusal.empty()) {
        return;
    }
    const std::string& name = map.indvar()->get_name();
    const bool shared_index = am.get<analysis::ArgumentsAnalysis>().arguments(am, map).count(name) != 0;
    if (shared_index) {
        const symbolic::Symbol fresh = symbolic::symbol(builder.find_new_name(name + "_"));
        builder.add_container(fresh->get_name(), builder.subject().type(name));
        // The init runs before the map's first write: a read of the name there is the value from before.
        const symbolic::Expression init = map.init();
        map.replace(map.indvar(), fresh);
        builder.update_loop(map, fresh, map.condition(), init, map.update());
    }
    transformations::privatise_shared_temporaries(builder, map, check.shared_temporaries);
    if (shared_index || !check.shared_temporaries.empty()) {
        am.invalidate_all();
    }
}

// Whether the nest's levels inside its head run a constant number of times. The collapse recovers each
// merged index by dividing by the counts of the levels inside it, and only constant divisors let the
// memlets be read back as the plain indices they were: with a symbolic count the accesses of the merged
// map have no extent the copies could take.
bool has_constant_inner_counts(structured_control_flow::Map& head) {
    const std::vector<structured_control_flow::Map*> levels = transformations::collapsible_map_levels(head);
    for (std::size_t k = 1; k < levels.size(); ++k) {
        const symbolic::Expression count = levels[k]->num_iterations();
        if (count.is_null() || !symcore::is_a<symcore::Integer>(*count)) {
            return false;
        }
    }
    return true;
}

bool collapses_after_offload(structured_control_flow::Map& head) {
    return transformations::collapsible_map_levels(head).size() > 2 && !has_constant_inner_counts(head);
}

}  // namespace

// A lone Reduce whose slots the GPU reduction kernel can merge into (device pointers to 32- or 64-bit
// scalars at one fixed index each), with a step and a count it can stride over.
bool GPUScheduler::reduces_in_a_kernel(const Function& function,
                                       structured_control_flow::StructuredLoop& loop) {
    auto* reduce = dynamic_cast<structured_control_flow::Reduce*>(&loop);
    if (reduce == nullptr || reduce->reductions().empty() || reduce->stride().is_null() ||
        reduce->num_iterations().is_null() ||
        reduce->schedule_type().category() != structured_control_flow::ScheduleTypeCategory_None) {
        return false;
    }
    // Every thread runs a slice of the iterations: memory the body writes that is no reduction's slot
    // would be written by all of them at once.
    for (const structured_control_flow::ControlFlowNode* node : gpu::nodes_within(reduce->root())) {
        const auto* block = dynamic_cast<const structured_control_flow::Block*>(node);
        if (block == nullptr) {
            continue;
        }
        for (const data_flow::Memlet& memlet : block->dataflow().edges()) {
            const auto* access = dynamic_cast<const data_flow::AccessNode*>(&memlet.dst());
            if (access == nullptr || function.type(access->data()).type_id() == types::TypeID::Scalar) {
                continue;
            }
            const auto& reductions = reduce->reductions();
            if (std::none_of(reductions.begin(), reductions.end(),
                             [&](const structured_control_flow::ReductionInfo& reduction) {
                                 return reduction.container == access->data();
                             })) {
                return false;
            }
        }
    }
    constexpr gpu::ReductionDispatcher kernel = gpu::ReductionDispatcher::Kernel;
    try {
        for (const structured_control_flow::ReductionInfo& reduction : reduce->reductions()) {
            const types::PrimitiveType element =
                gpu::accumulator_element_type(function, reduction.container, kernel);
            gpu::accumulator_index(*reduce, reduction.container, kernel);
            gpu::reduction_identity(reduction.op, element, kernel);
            gpu::reduction_combine_function(reduction.op, element, "T", kernel);
        }
    } catch (const InvalidKRELException&) {
        return false;
    }
    return true;
}

std::unique_ptr<transformations::Transformation>
GPUScheduler::kernel_offload(structured_control_flow::StructuredLoop& loop) const {
    auto transformation =
        target_.offload(loop, static_cast<int>(one_dimension_block(loop, target_.threads)), true);
    if (dynamic_cast<structured_control_flow::Reduce*>(&loop) != nullptr) {
        if (auto* offload = dynamic_cast<transformations::OffloadTransform*>(transformation.get())) {
            offload->take_reductions();
        }
    }
    return transformation;
}

void GPUScheduler::pre_schedule(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& am,
                                std::vector<structured_control_flow::StructuredLoop*>& loops) {
    shape_gpu_nests(builder, am, loops);
    // The preparation keeps the maps it takes back; the lone reductions come back by element id after it.
    std::vector<std::uint64_t> reductions;
    for (structured_control_flow::StructuredLoop* loop : loops) {
        if (dynamic_cast<structured_control_flow::Reduce*>(loop) != nullptr) {
            reductions.push_back(loop->element_id());
        }
    }
    // A nest with a symbolic inner count is offloaded as written, its copies sized from its plain indices,
    // and collapsed once it is a kernel (post_schedule).
    prepare_map_nests(builder, am, loops, 2, has_constant_inner_counts);
    for (const std::uint64_t id : reductions) {
        auto* reduce = dynamic_cast<structured_control_flow::Reduce*>(builder.find_element_by_id(id));
        if (reduce != nullptr && std::find(loops.begin(), loops.end(), reduce) == loops.end()) {
            loops.push_back(reduce);
        }
    }
    for (structured_control_flow::StructuredLoop* loop : loops) {
        if (auto* map = dynamic_cast<structured_control_flow::Map*>(loop); map != nullptr) {
            privatise_map_scalars(builder, am, *map);
        }
    }
}

// A kernel map takes its count when it is launched: the scheduler offloads maps of run-time counts,
// whatever the pass's flag, and the kernel-map transformation is built to allow them.
bool GPUScheduler::can_apply_schedule(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& am,
                                      structured_control_flow::StructuredLoop& loop, bool) {
    const auto transformation = kernel_offload(loop);
    // Every map kept on the host has its line in the verbose schedule, with the refusal's reason.
    std::optional<MapRefusalForwarder> refusals;
    if (report_ != nullptr) {
        transformation->set_report(&refusals.emplace(*report_, loop, ""));
    }
    const bool accepted = transformation->can_be_applied(builder, am);
    if (!accepted && refusals.has_value() && !refusals->forwarded()) {
        report_left_loop(*report_, loop, transformation->name() + " refuses it");
    }
    return accepted;
}

void GPUScheduler::apply_schedule(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& am,
                                  structured_control_flow::StructuredLoop& loop, bool) {
    const auto transformation = kernel_offload(loop);
    apply_scheduled_transformation(*transformation, recorder_, builder, am);
}

void GPUScheduler::post_schedule(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& am,
                                 std::vector<structured_control_flow::StructuredLoop*>& loops) {
    // The kernels of symbolic nests take two levels now: the merged index is recovered in the kernel.
    if (std::any_of(loops.begin(), loops.end(), [](structured_control_flow::StructuredLoop* loop) {
            auto* map = dynamic_cast<structured_control_flow::Map*>(loop);
            return map != nullptr && collapses_after_offload(*map);
        })) {
        prepare_map_nests(builder, am, loops, 2);
    }
    // Built once, before the first pass changes anything: the passes take the loops as they were offloaded.
    std::vector<structured_control_flow::Map*> maps;
    std::vector<structured_control_flow::StructuredLoop*> nests;
    for (structured_control_flow::StructuredLoop* loop : loops) {
        auto* map = dynamic_cast<structured_control_flow::Map*>(loop);
        if (map != nullptr) {
            maps.push_back(map);
        }
        // A lone reduction kernel strides over its iterations in one dimension.
        if (map != nullptr || dynamic_cast<structured_control_flow::For*>(loop) != nullptr) {
            nests.push_back(loop);
        }
    }
    if (!maps.empty()) {
        GPULoopReorderingPass(maps).run(builder, am, false);
        am.invalidate_all();
    }
    if (!nests.empty()) {
        // A sum down the columns of a wide kernel stays in the thread that owns its column.
        const char* kernel = target_.threads.schedule_value;
        const auto keep = [kernel](builder::StructuredKRELBuilder& b, analysis::AnalysisManager& manager,
                                   structured_control_flow::StructuredLoop& nested) {
            const auto* parent = dynamic_cast<structured_control_flow::StructuredLoop*>(
                manager.get<analysis::LoopAnalysis>().parent_loop(&nested));
            return reduce_stays_in_its_thread(nested, parent, kernel, b.subject());
        };
        GPUNestedParallelizationPass(nests, target_.nested_target, kGPUNestedBlockSize, keep)
            .run(builder, am, false);
        am.invalidate_all();
    }
    shape_kernel_threads(builder, am, maps, target_.threads);
    if (!maps.empty()) {
        GPUTilingPass(maps, kGPUTileSize).run(builder, am, false);
        am.invalidate_all();
    }
    target_.transfer_extraction()->run(builder, am, false);
    am.invalidate_all();
}

std::unordered_set<structured_control_flow::ScheduleTypeCategory> GPUScheduler::compatible_types() {
    return {structured_control_flow::ScheduleTypeCategory_None};
}

}  // namespace krel::passes::scheduler
