/*
 * Decides which loops get the vector mark and gives it to them. find proposes an innermost loop,
 * or one further out when every loop below it is short; can_apply_schedule refuses loops that sum
 * into a fixed element under a branch or that VectorizeTransform does not accept; apply_schedule
 * then builds a new VectorizeTransform and applies it, through the recorder if there is one.
 */
#include "krel/passes/scheduler/vectorize_scheduler.h"

#include <algorithm>
#include <unordered_set>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/control_flow_children.h"
#include "krel/analysis/loop_analysis.h"
#include "krel/analysis/users.h"
#include "krel/analysis/users_view.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/constant_node.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/structured/while.h"
#include "krel/ir/types/type.h"
#include "krel/passes/scheduler/schedule_recording.h"
#include "krel/passes/scheduler/unit_stride.h"
#include "krel/transformations/vectorize_transform.h"

namespace krel::passes::scheduler {

namespace {

// Shared by both find overloads. It looks only at whether the loop analysis knows a child loop, so
// the loop's kind and body are left to the later test.
SchedulerAction innermost_rule(analysis::AnalysisManager& am,
                               structured_control_flow::ControlFlowNode& loop) {
    return am.get<analysis::LoopAnalysis>().children(&loop).empty() ? SchedulerAction_Schedule
                                                                    : SchedulerAction_Descend;
}

// True only for a trip count known as a constant below kShortLoopLanes: 3 gives true, 4 and a
// symbolic N give false. A While also gives false, so one anywhere below a loop keeps that loop
// from taking the mark.
bool fills_no_vector(structured_control_flow::ControlFlowNode& node) {
    auto* loop = dynamic_cast<structured_control_flow::StructuredLoop*>(&node);
    if (loop == nullptr) {
        return false;
    }
    const symbolic::Expression trips = loop->num_iterations();
    // The order matters: null is ruled out before the dereference, the kind before the cast, and
    // the size before small() is read.
    return !trips.is_null() && symcore::is_a<symcore::Integer>(*trips) &&
           symcore::down_cast<const symcore::Integer&>(*trips).is_small() &&
           symcore::down_cast<const symcore::Integer&>(*trips).small() < VectorizeScheduler::kShortLoopLanes;
}

// Unrolled, the short loops below leave this loop innermost, and it walks memory in unit steps.
bool takes_the_mark_of_short_loops(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& am,
                                   structured_control_flow::StructuredLoop& loop) {
    const std::unordered_set<structured_control_flow::ControlFlowNode*> below =
        am.get<analysis::LoopAnalysis>().descendants(&loop);
    // The test for an empty set is needed because all_of is true of one, and a loop with nothing
    // below would pass.
    if (below.empty() ||
        !std::all_of(below.begin(), below.end(), [](auto* inner) { return fills_no_vector(*inner); })) {
        return false;
    }
    // The transform is tested here already because taking the mark ends the search below this
    // loop: a refusal that came only later would leave the inner loops without their turn.
    return is_unit_stride(am, loop) && transformations::VectorizeTransform(loop).can_be_applied(builder, am);
}

// Under a branch, the body writes an element of an array that it also reads and that stays where it is
// from one iteration to the next (if (...) y[j] = y[j] + A[i][j] in a loop over i): the store does not
// run in every iteration, so the compiler keeps the sum in memory and cannot vectorise the loop.
bool sums_in_memory_under_a_branch(StructuredKREL& function, analysis::AnalysisManager& am,
                                   structured_control_flow::StructuredLoop& loop,
                                   structured_control_flow::ControlFlowNode& node, bool branched) {
    if (auto* block = dynamic_cast<structured_control_flow::Block*>(&node); block != nullptr) {
        // Blocks are where the walk ends and the stores are found; one reached without crossing a
        // branch cannot be the pattern.
        if (!branched) {
            return false;
        }
        const data_flow::DataFlowGraph& graph = block->dataflow();
        for (const data_flow::DataFlowNode& vertex : graph.nodes()) {
            const auto* access = dynamic_cast<const data_flow::AccessNode*>(&vertex);
            // The type is asked for only once the container is known to exist. Scalars must be
            // passed over because a write without indices would look like an element that stays
            // put.
            if (access == nullptr || dynamic_cast<const data_flow::ConstantNode*>(&vertex) != nullptr ||
                !function.exists(access->data()) ||
                function.type(access->data()).type_id() == types::TypeID::Scalar) {
                continue;
            }
            for (const data_flow::Memlet& write : graph.in_edges(*access)) {
                // In a loop over i, a write to y[j] does not move, while a write to y[i] or y[i +
                // j] does.
                const bool moves = std::any_of(
                    write.subset().begin(), write.subset().end(),
                    [&](const symbolic::Expression& index) { return symbolic::uses(index, loop.indvar()); });
                // The read is matched by container over the whole loop body, not by index: a write
                // to y[j] with a read of y[k] outside the branch also counts, which errs towards
                // leaving the loop unmarked.
                if (!moves && !analysis::UsersView(am.get<analysis::Users>(), loop.root())
                                   .reads(access->data())
                                   .empty()) {
                    return true;
                }
            }
        }
        return false;
    }
    bool found = false;
    // Once set, the flag holds for everything further down, so a block in a loop inside the branch
    // still counts as branched.
    const bool below_branch = branched || node.element_type() == ElementType_IfElse;
    analysis::for_each_child(node, [&](structured_control_flow::ControlFlowNode& child) {
        found = found || sums_in_memory_under_a_branch(function, am, loop, child, below_branch);
    });
    return found;
}

}  // namespace

SchedulerAction VectorizeScheduler::find(builder::StructuredKRELBuilder& builder,
                                         analysis::AnalysisManager& am,
                                         structured_control_flow::StructuredLoop& loop, bool) {
    const SchedulerAction action = innermost_rule(am, loop);
    // The wider test runs only for loops with loops below them; an innermost one is proposed
    // without it.
    if (action == SchedulerAction_Descend && takes_the_mark_of_short_loops(builder, am, loop)) {
        return SchedulerAction_Schedule;
    }
    return action;
}

SchedulerAction VectorizeScheduler::find(builder::StructuredKRELBuilder&, analysis::AnalysisManager& am,
                                         structured_control_flow::While& loop, bool) {
    return innermost_rule(am, loop);
}

bool VectorizeScheduler::can_apply_schedule(builder::StructuredKRELBuilder& builder,
                                            analysis::AnalysisManager& am,
                                            structured_control_flow::StructuredLoop& loop, bool) {
    // The walk starts at the loop's body with the flag false, so a branch around the loop itself
    // does not count.
    return !sums_in_memory_under_a_branch(builder.subject(), am, loop, loop.root(), false) &&
           transformations::VectorizeTransform(loop).can_be_applied(builder, am);
}

void VectorizeScheduler::apply_schedule(builder::StructuredKRELBuilder& builder,
                                        analysis::AnalysisManager& am,
                                        structured_control_flow::StructuredLoop& loop, bool) {
    // Without a recorder nothing tests the loop again, so can_apply_schedule must have accepted it
    // on the IR as it now stands.
    transformations::VectorizeTransform transformation(loop);
    apply_scheduled_transformation(transformation, recorder_, builder, am);
}

std::unordered_set<structured_control_flow::ScheduleTypeCategory> VectorizeScheduler::compatible_types() {
    return {structured_control_flow::ScheduleTypeCategory_None,
            structured_control_flow::ScheduleTypeCategory_Parallelizer};
}

}  // namespace krel::passes::scheduler
