// The walk over a loop body that local storage checks and rewrites by: blocks in order, into sequences,
// counted loops and branches. A While is not entered (its accesses run an unknown number of times); the
// caller may look into it through on_while, which the checks do to refuse what would stay unstaged.
#pragma once

#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "krel/transformations/local_storage.h"
#include "krel/transformations/local_storage_helpers.h"

namespace krel::structured_control_flow {
class Block;
class ControlFlowNode;
class Map;
class ScheduleType;
class StructuredLoop;
class While;
}  // namespace krel::structured_control_flow

namespace krel::transformations {

// The tile the checks and the rewrite work on, the loop's entry clauses included.
LocalStorageTile local_storage_tile_of(const std::string& container, const LocalStorage::TileInfo& info,
                                       const std::unordered_set<const data_flow::Memlet*>& memlets);

void for_each_local_storage_block(
    structured_control_flow::ControlFlowNode& node,
    const std::function<void(structured_control_flow::Block&)>& on_block,
    const std::function<void(structured_control_flow::While&)>& on_while = nullptr);

// Every For, Map and Reduce below the loop (the loop excluded), While bodies included, in pre-order: an
// order that follows the program, not addresses.
std::vector<structured_control_flow::StructuredLoop*>
structured_loops_in_pre_order(structured_control_flow::StructuredLoop& loop);

// The schedule value is "CUDA_Offload" or "ROCM_Offload".
bool is_local_storage_offload_value(const structured_control_flow::ScheduleType& schedule);
// An Offloader whose target level is a block level (the target level's errors pass through).
bool is_local_storage_block_level_offloader(const structured_control_flow::StructuredLoop& loop);
// The first such loop inside the loop, in pre-order; null when none.
structured_control_flow::StructuredLoop*
local_storage_block_level_descendant(structured_control_flow::StructuredLoop& loop);
// The nearest offloaded block-level Map around the loop whose index is that of one of the dims.
structured_control_flow::Map*
local_storage_enclosing_block_map(structured_control_flow::StructuredLoop& loop,
                                  const std::vector<LocalStorage::LocalityPlan::Dim>& dims);

}  // namespace krel::transformations
