#include "krel/targets/gpu/passes/promote_device_residency.h"

#include <iostream>

#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/passes/dead_cfg_elimination.h"
#include "krel/passes/dead_data_elimination.h"
#include "krel/passes/dead_reference_elimination.h"
#include "krel/passes/reference_propagation.h"
#include "krel/targets/gpu/passes/buffer_reuse.h"
#include "krel/targets/gpu/passes/data_transfer_minimization.h"
#include "krel/targets/gpu/passes/device_resident_arg_promotion.h"

namespace krel::passes {

bool promote_device_residency(StructuredKREL& krel, bool is_rocm, bool verbose) {
    builder::StructuredKRELBuilder builder(krel);
    analysis::AnalysisManager manager(krel);
    DeviceResidentArgPromotionPass promotion(is_rocm);
    if (!promotion.run(builder, manager, false)) {
        if (verbose) {
            std::cerr << "[INFO] promote_device_residency leaves " << krel.name()
                      << " as it was: " << promotion.refusal() << std::endl;
        }
        return false;
    }
    // What one round removes can expose work for the next (a copy gone may leave a buffer free for
    // reuse, a reuse may leave dead data), so the round runs twice.
    for (int round = 0; round < 2; ++round) {
        ReferencePropagation().run(builder, manager, false);
        DeadReferenceElimination().run(builder, manager, false);
        DataTransferMinimizationPass().run(builder, manager, false);
        DeviceBufferReusePass(false).run(builder, manager, false);
        DeadDataElimination().run(builder, manager, false);
        DeadCFGElimination().run(builder, manager, false);
    }
    return true;
}

}  // namespace krel::passes
