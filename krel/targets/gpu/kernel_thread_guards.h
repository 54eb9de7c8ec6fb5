// Which statements of a GPU kernel run on only part of its threads. Every thread of a launch runs the
// kernel's body; a loop of the kernel spreads its iterations over the threads along its axes (a kernel
// map over its dimension, an offloaded loop over its level), and what no loop around it spreads along an
// axis of the launch would run once per thread along that axis. A statement that writes only what each
// thread holds for itself may do so; any other such statement must run on the threads whose index along
// those axes is 0 alone. The planner chooses where the conditions go: around the highest node of the
// kernel whose whole subtree is alike (nothing inside it spreads along the axes, and it holds no barrier
// or warp exchange, which every thread must reach), else around its children, one level down at a time,
// so that each guarded statement costs one comparison per thread where it runs. Reductions keep their
// barriers and exchanges unguarded; their accumulations into the thread's partial are guarded like any
// write, so that the threads left out hold the identity, and a reduction's leader delivers the result
// from index 0 along the axes nothing around or inside it spreads over. A value that each thread holds for
// itself and that only the threads at index 0 along some axes write (a guarded statement, a reduction's
// accumulation or its delivery) never reaches the others: a statement they run that reads it is refused
// (InvalidKRELException naming the writer, the container, the axes and the reader).
//
// What one thread writes, another sees only after a barrier of their block. Two statements (or a
// reduction's delivery and a statement) that touch a container the threads share, one of them writing,
// are ordered by a barrier where they may run on different threads: a guarded statement and what the
// threads of a spread loop write or read, two sibling loops spread along one axis unless both touch the
// same indices in the same iteration (two passes of a loop every thread runs in order the same way). One
// loop spread along an axis touches an element in one iteration (a map's iterations share nothing), so
// on one thread. The barrier stands in the sequence that holds both, before the later one (before the
// earlier one, for two passes), unless one already stands between them. Where the threads lie in
// different blocks (a grid axis, or any axis of a kernel map, whose threads along an axis span blocks),
// or the barrier would stand where not every thread of the block comes (a thread guard, a branch or loop
// whose header differs between threads, a while loop, the bounds guard of a block-level loop that is no
// map whose passes are the same for every thread), the nest is refused (InvalidKRELException naming both,
// the container and the axis, and the loop or branch), before any text of the kernel is written. A
// barrier of the program itself (a barrier node) is held to the same: the bounds guard of a map around it
// moves onto the map's other nodes, else the nest is refused naming the loop.
#pragma once

#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/ir/structured/control_flow_node.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/type.h"

namespace krel::gpu {

// Axes along which the threads of one kernel are told apart, one bit each. Offloaded kernels use all
// seven (Block X the warps of a block where the kernel has a WARP loop, Lane the lanes within a warp);
// kernel maps use Block X, Y and Z for their three global indices.
using ThreadAxes = unsigned;
inline constexpr ThreadAxes kGridX = 1U << 0, kGridY = 1U << 1, kGridZ = 1U << 2;
inline constexpr ThreadAxes kBlockX = 1U << 3, kBlockY = 1U << 4, kBlockZ = 1U << 5, kLane = 1U << 6;

// What the planner needs to know of a kernel's threads, given by its dispatcher.
struct KernelThreads {
    // The axes along which the launch has more than one thread.
    ThreadAxes launch = 0;
    // The axes a loop of the kernel spreads its iterations over; 0 for a loop every thread runs whole.
    std::function<ThreadAxes(const structured_control_flow::StructuredLoop&)> spreads;
    // The containers each thread holds for itself.
    std::unordered_set<std::string> private_containers;
    // Whether a reduction of the kernel waits at barriers or exchanges lanes when it combines.
    std::function<bool(const structured_control_flow::Reduce&)> synchronizes;
    // The axes along which a reduction of the kernel delivers its result from index 0 only, apart from
    // those nothing around or inside it spreads over (which the delivery of a reduction that synchronizes
    // also leaves out; the others deliver the identity there).
    std::function<ThreadAxes(const structured_control_flow::Reduce&)> leader_axes;
    // The name of axes in messages ("y", "block x").
    std::function<std::string(ThreadAxes)> axis_names;
    // The axes along which the threads of one block are told apart, which a barrier orders; none where
    // every axis spans blocks.
    ThreadAxes block_axes = 0;
    // Whether every thread of a block passes the bounds guard of a loop that spreads over block axes in
    // every pass; never when unset.
    std::function<bool(const structured_control_flow::StructuredLoop&)> passes_all;
    // Whether iteration k of two loops spread along the same axes, with the same start and step, runs on
    // the same thread; always when unset.
    std::function<bool(const structured_control_flow::StructuredLoop&,
                       const structured_control_flow::StructuredLoop&)>
        same_units;
};

// Whether a kernel local of this type is its thread's alone: a scalar, an array with no level in
// "NV_Shared" storage, a pointer to memory the kernel allocates for each thread. Shared memory and
// pointers into memory the kernel did not allocate are seen by other threads.
bool held_by_each_thread(const types::IType& type);

// The nodes directly inside a node: a sequence's children, a branch's cases, a loop's body; none for a
// statement.
std::vector<structured_control_flow::ControlFlowNode*>
inner_nodes(structured_control_flow::ControlFlowNode& node);

// The nodes of a kernel to run inside a condition, with the axes whose index 0 it requires.
using ThreadGuards = std::unordered_map<const structured_control_flow::ControlFlowNode*, ThreadAxes>;

// The guards of a kernel, and the nodes before which a barrier of the block stands (outside their guard).
// A barrier inside a block-level map whose bounds guard not every thread of the block passes (its count
// leaves threads of the block's extent along its axis idle in some pass) takes the map's guard off its
// body: every thread runs the map's passes, which are the same for all, and the guard's condition goes
// around each node of the body that holds no barrier, so that the barriers stand between them outside it.
struct ThreadPlan {
    ThreadGuards guards;
    std::unordered_set<const structured_control_flow::ControlFlowNode*> barriers_before;
    // The maps whose bounds guard has moved onto the nodes inside them.
    std::unordered_set<const structured_control_flow::ControlFlowNode*> lifted;
    // The nodes that run inside the conditions of these maps, outermost map first.
    std::unordered_map<const structured_control_flow::ControlFlowNode*,
                       std::vector<const structured_control_flow::StructuredLoop*>>
        bounds;
};

// The plan of the kernel whose outermost loop is `kernel`; `label` begins every refusal.
ThreadPlan plan_kernel_threads(analysis::AnalysisManager& manager,
                               structured_control_flow::StructuredLoop& kernel, const KernelThreads& threads,
                               const std::string& label);
// Its guards alone, for kernels whose threads no barrier orders (block_axes 0).
ThreadGuards plan_thread_guards(analysis::AnalysisManager& manager,
                                structured_control_flow::StructuredLoop& kernel, const KernelThreads& threads,
                                const std::string& label);

// The launch's axes that no loop of the kernel around the node (the node included) nor inside it spreads
// over: the threads along them that are not at index 0 run the node without effect.
ThreadAxes uncovered_axes(structured_control_flow::StructuredLoop& kernel,
                          structured_control_flow::ControlFlowNode& node, const KernelThreads& threads);

}  // namespace krel::gpu
