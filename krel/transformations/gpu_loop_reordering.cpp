/*
 * Sorts the single loop chain under a GPU map by swapping neighbouring loops until maps stand
 * outside For loops wherever the swap is accepted. The loop analysis supplies the chain once, and
 * a local copy of it is then kept in step with the tree, since each interchange hands back new
 * loops. Serialisation stores only the map's element id, from which the transformation is rebuilt.
 */
#include "krel/transformations/gpu_loop_reordering.h"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/loop_analysis.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/structured/gpu_schedule.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/traced_exception.h"
#include "krel/transformations/loop_interchange.h"
#include "krel/transformations/transformation_description.h"

namespace krel::transformations {

namespace scf = structured_control_flow;

GPULoopReordering::GPULoopReordering(scf::Map& map) : map_(map) {}

bool GPULoopReordering::can_be_applied(builder::StructuredKRELBuilder&,
                                       analysis::AnalysisManager& analysis_manager) {
    const auto paths = analysis_manager.get<analysis::LoopAnalysis>().loop_tree_paths(&map_);
    return paths.size() == 1 && paths.front().size() >= 2 && gpu::is_gpu_schedule(map_.schedule_type());
}

void GPULoopReordering::apply(builder::StructuredKRELBuilder& builder,
                              analysis::AnalysisManager& analysis_manager) {
    const auto paths = analysis_manager.get<analysis::LoopAnalysis>().loop_tree_paths(&map_);
    if (paths.empty()) {
        analysis_manager.invalidate_all();
        return;
    }
    // The path as it stands now; each exchange puts the loops it returns in place of the two it took.
    std::vector<scf::ControlFlowNode*> path = paths.front();
    const std::size_t n = path.size();
    for (std::size_t i = 0; i < n; ++i) {
        // After pass i the last i positions are left alone. For the chain Map, For a, For b, Map
        // c, the first pass swaps b with c and the second swaps a with c, giving Map, Map c, For
        // a, For b.
        for (std::size_t j = 0; j + 1 < n - i; ++j) {
            auto* upper = path[j]->element_type() == ElementType_For
                              ? static_cast<scf::StructuredLoop*>(path[j])
                              : nullptr;
            auto* lower = path[j + 1]->element_type() == ElementType_Map
                              ? static_cast<scf::StructuredLoop*>(path[j + 1])
                              : nullptr;
            if (upper == nullptr || lower == nullptr) {
                continue;
            }
            LoopInterchange interchange(*upper, *lower);
            if (!interchange.can_be_applied(builder, analysis_manager)) {
                continue;
            }
            interchange.apply(builder, analysis_manager);
            // The next step compares path[j + 1] with its successor, so the slots must hold the
            // loops now in the tree and not the two that were exchanged.
            path[j] = interchange.new_outer_loop();
            path[j + 1] = interchange.new_inner_loop();
        }
    }
    analysis_manager.invalidate_all();
}

void GPULoopReordering::to_json(nlohmann::json& j) const {
    write_description(j, name(), nlohmann::json::object(), {&map_});
}

GPULoopReordering GPULoopReordering::from_json(builder::StructuredKRELBuilder& builder,
                                               const nlohmann::json& j) {
    const std::uint64_t id = read_element_id(j, "0", "GPULoopReordering");
    // The cast yields null both for an id without an element and for an element of another type,
    // so one check covers both.
    auto* map = dynamic_cast<scf::Map*>(builder.find_element_by_id(id));
    if (map == nullptr) {
        throw Traced<std::runtime_error>("Invalid first_loop_id in GPULoopReordering deserialization");
    }
    return GPULoopReordering(*map);
}

}  // namespace krel::transformations
