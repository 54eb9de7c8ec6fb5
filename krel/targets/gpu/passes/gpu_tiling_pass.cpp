/*
 * Chooses the loops to tile while the IR is still untouched, then rewrites them in a last sweep.
 * Loops below the given maps are listed from the loop analysis, filtered by the staging test and
 * the loop tiling test, and the loops below the survivors become GPUTiling objects. An object is
 * kept when its own test passes and is applied later, so the loop analysis reference is read only
 * before the first change.
 */
#include "krel/targets/gpu/passes/gpu_tiling_pass.h"

#include <memory>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/loop_analysis.h"
#include "krel/analysis/users.h"
#include "krel/analysis/users_view.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/targets/gpu/passes/gpu_tiling.h"
#include "krel/targets/gpu/passes/kernel_local_storage.h"
#include "krel/transformations/loop_tiling.h"

namespace krel::passes {

namespace scf = structured_control_flow;

namespace {

// The loops below `node` (itself excluded) in program order: the loop tree walked down, children in the
// order their sequences hold them. Which loop a choice meets first (which tiling stages a container and
// gets its first buffer) must not follow the addresses a set of loops is kept by.
std::vector<scf::StructuredLoop*> loops_below(const analysis::LoopAnalysis& loops,
                                              analysis::LoopAnalysis::Node* node) {
    std::vector<scf::StructuredLoop*> below;
    // The stack pops from its back, so children are pushed in reverse. With children A and B, and
    // A1 below A, it holds B, A; popping A pushes A1, and the result is A, A1, B.
    std::vector<analysis::LoopAnalysis::Node*> pending(loops.children(node).rbegin(),
                                                       loops.children(node).rend());
    while (!pending.empty()) {
        analysis::LoopAnalysis::Node* next = pending.back();
        pending.pop_back();
        if (auto* loop = dynamic_cast<scf::StructuredLoop*>(next)) {
            below.push_back(loop);
        }
        // Children are pushed for a node that is no StructuredLoop too, so loops nested in it are
        // still found.
        const std::vector<analysis::LoopAnalysis::Node*>& children = loops.children(next);
        pending.insert(pending.end(), children.rbegin(), children.rend());
    }
    return below;
}

}  // namespace

GPUTilingPass::GPUTilingPass(const std::vector<scf::Map*>& maps, std::size_t tile_size)
    : maps_(maps), tile_size_(tile_size) {}

bool GPUTilingPass::run_pass(builder::StructuredKRELBuilder& builder,
                             analysis::AnalysisManager& analysis_manager) {
    if (maps_.empty()) {
        return false;
    }
    auto& loops = analysis_manager.get<analysis::LoopAnalysis>();
    auto& users = analysis_manager.get<analysis::Users>();
    std::vector<scf::StructuredLoop*> candidates;
    for (scf::Map* map : maps_) {
        for (scf::StructuredLoop* loop : loops_below(loops, map)) {
            bool stageable = false;
            for (analysis::User* read : analysis::UsersView(users, loop->root()).reads()) {
                if (dynamic_cast<data_flow::AccessNode*>(read->element()) != nullptr &&
                    transformations::KernelLocalStorage::is_candidate(*loop, read->container(), builder,
                                                                      analysis_manager)) {
                    stageable = true;
                    break;
                }
            }
            // LoopTiling is built here just to ask its test; the temporary is dropped and its
            // rewrite is not run.
            if (stageable &&
                transformations::LoopTiling(*loop, tile_size_).can_be_applied(builder, analysis_manager)) {
                candidates.push_back(loop);
            }
        }
    }
    if (candidates.empty()) {
        return false;
    }
    std::vector<std::unique_ptr<transformations::GPUTiling>> retained;
    for (scf::StructuredLoop* candidate : candidates) {
        for (scf::StructuredLoop* loop : loops_below(loops, candidate)) {
            auto tiling = std::make_unique<transformations::GPUTiling>(*loop, tile_size_);
            if (tiling->can_be_applied(builder, analysis_manager)) {
                retained.push_back(std::move(tiling));
            }
        }
    }
    for (const auto& tiling : retained) {
        // The rewrite makes cached analyses outdated, so they are dropped before the next object
        // works on the changed IR.
        tiling->apply(builder, analysis_manager);
        analysis_manager.invalidate_all();
    }
    return !retained.empty();
}

}  // namespace krel::passes
