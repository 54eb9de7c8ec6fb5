#include "krel/passes/collapse_pass.h"

#include <memory>
#include <unordered_set>
#include <utility>

#include "krel/analysis/analysis_manager.h"
#include "krel/transformations/collapse_to_depth.h"

namespace krel::passes {

CollapsePass::CollapsePass(std::vector<structured_control_flow::Map*>& maps, std::uint64_t depth)
    : maps_(maps), depth_(depth) {}

bool CollapsePass::run_pass(builder::StructuredKRELBuilder& builder,
                            analysis::AnalysisManager& analysis_manager) {
    if (maps_.empty() || depth_ == 0) {
        return false;
    }
    // The transformation that was tested is the one applied: it knows the nest it measured.
    std::vector<std::pair<std::size_t, std::unique_ptr<transformations::CollapseToDepth>>> accepted;
    std::unordered_set<structured_control_flow::Map*> seen;
    for (std::size_t position = 0; position < maps_.size(); ++position) {
        structured_control_flow::Map* map = maps_[position];
        if (map == nullptr || !seen.insert(map).second) {
            continue;
        }
        auto collapse = std::make_unique<transformations::CollapseToDepth>(*map, depth_);
        if (collapse->can_be_applied(builder, analysis_manager)) {
            accepted.emplace_back(position, std::move(collapse));
        }
    }
    if (accepted.empty()) {
        return false;
    }
    for (auto& [position, collapse] : accepted) {
        collapse->apply(builder, analysis_manager);
        maps_[position] = collapse->outer_loop();
    }
    analysis_manager.invalidate_all();
    return true;
}

}  // namespace krel::passes
