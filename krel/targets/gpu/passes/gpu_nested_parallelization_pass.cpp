/*
 * Searches below the listed loops for those that the target's transformation accepts and the
 * caller's filter does not hold back, then parallelises them. The pass object picks the
 * transformation from the target, and one template does the search and the rewrite as separate
 * phases. The rewrite runs no tests and relies on the pointers gathered by the search.
 */
#include "krel/targets/gpu/passes/gpu_nested_parallelization_pass.h"

#include <unordered_set>
#include <utility>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/loop_analysis.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/targets/gpu/transformations/parallelize_nested_map.h"

namespace krel::passes {

namespace scf = structured_control_flow;

namespace {

template <class Transformation>
bool parallelize_below(const std::vector<scf::StructuredLoop*>& loops, std::uint64_t block_size,
                       const GPUNestedParallelizationPass::Keep& keep,
                       builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager) {
    auto& loop_analysis = analysis_manager.get<analysis::LoopAnalysis>();
    std::vector<scf::StructuredLoop*> candidates;
    std::unordered_set<scf::StructuredLoop*> seen;
    for (scf::StructuredLoop* listed : loops) {
        // The set's order; no candidate is another's parent, so the order changes nothing.
        for (scf::ControlFlowNode* node : loop_analysis.descendants(listed)) {
            auto* loop = dynamic_cast<scf::StructuredLoop*>(node);
            // With A around B around C and both A and B listed, C turns up below A and again below
            // B; insert() reports the second time as a duplicate.
            if (loop == nullptr || !seen.insert(loop).second) {
                continue;
            }
            // The filter is asked only about loops the transformation accepts. An empty one is
            // never called, since calling an empty std::function throws.
            if (Transformation(*loop, block_size).can_be_applied(builder, analysis_manager) &&
                !(keep && keep(builder, analysis_manager, *loop))) {
                candidates.push_back(loop);
            }
        }
    }
    // Changing loops during the search could make the child of a changed loop acceptable in the
    // same run, and two levels would go parallel at once.
    for (scf::StructuredLoop* loop : candidates) {
        Transformation(*loop, block_size).apply(builder, analysis_manager);
    }
    return !candidates.empty();
}

}  // namespace

GPUNestedParallelizationPass::GPUNestedParallelizationPass(const std::vector<scf::StructuredLoop*>& loops,
                                                           GPUTarget target, std::uint64_t block_size,
                                                           Keep keep)
    : loops_(loops), target_(target), block_size_(block_size), keep_(std::move(keep)) {}

bool GPUNestedParallelizationPass::run_pass(builder::StructuredKRELBuilder& builder,
                                            analysis::AnalysisManager& analysis_manager) {
    // With nothing listed, no loop analysis is requested.
    if (loops_.empty()) {
        return false;
    }
    if (target_ == GPUTarget::CUDA) {
        return parallelize_below<transformations::CUDAParallelizeNestedMap>(loops_, block_size_, keep_,
                                                                            builder, analysis_manager);
    }
    return parallelize_below<transformations::ROCMParallelizeNestedMap>(loops_, block_size_, keep_, builder,
                                                                        analysis_manager);
}

}  // namespace krel::passes
