/*
 * Builds one RPCNodeTransform over the function's root, tests it, applies it and reports whether
 * the code changed. The constructor fixes the context, options and flags, and each run builds its
 * own transformation from them. For the "openmp" target, a change is followed by a second step
 * that records which loops need no closing barrier.
 */
#include "krel/passes/scheduler/rpc_optimization_pass.h"

#include <utility>

#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/traced_exception.h"
#include "krel/passes/rpc/rpc_node_transform.h"
#include "krel/passes/scheduler/region_barriers.h"

namespace krel::passes::scheduler {

RpcOptimizationPass::RpcOptimizationPass(std::shared_ptr<rpc::RpcContext> context,
                                         vexo::target::TargetOptions options, bool enable_fusion,
                                         bool schedule_loops)
    : context_(std::move(context)), options_(std::move(options)), enable_fusion_(enable_fusion),
      schedule_loops_(schedule_loops) {
    // Tests the member, not the parameter: the parameter has been moved from and is null by now.
    if (context_ == nullptr) {
        throw Traced<std::invalid_argument>("RpcOptimizationPass: no RPC context");
    }
}

bool RpcOptimizationPass::run_pass(builder::StructuredKRELBuilder& builder,
                                   analysis::AnalysisManager& analysis_manager) {
    transformations::RPCNodeTransform transformation(builder.subject().root(), options_.target,
                                                     options_.category, *context_, enable_fusion_,
                                                     !options_.already_normalized, schedule_loops_);
    transformation.set_report(report_);
    if (!transformation.can_be_applied(builder, analysis_manager)) {
        return false;
    }
    transformation.apply(builder, analysis_manager);
    if (!transformation.applied_change()) {
        return false;
    }
    if (options_.target == "openmp") {
        // The replayed schedules are the OpenMP scheduler's: their regions drop the barriers it would.
        analysis_manager.invalidate_all();
        // Runs after the invalidation so that its analyses describe the changed code. Its result
        // is dropped because the pass already returns true here.
        omp::record_region_barriers(builder, analysis_manager);
    }
    return true;
}

}  // namespace krel::passes::scheduler
