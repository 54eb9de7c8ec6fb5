#include "krel/passes/normalization/loop_normal_form.h"

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/loop_analysis.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/transformations/loop_condition_normalize.h"
#include "krel/transformations/loop_indvar_finalize.h"
#include "krel/transformations/loop_rotate.h"
#include "krel/transformations/loop_shift.h"
#include "krel/transformations/loop_unit_stride.h"

namespace krel::passes::normalization {

namespace scf = structured_control_flow;
namespace tf = transformations;

bool LoopNormalFormPass::run_pass(builder::StructuredKRELBuilder& builder,
                                  analysis::AnalysisManager& analysis_manager) {
    const analysis::LoopAnalysis::LoopList loops = analysis_manager.get<analysis::LoopAnalysis>().loops();
    bool changed = false;
    for (scf::ControlFlowNode* node : loops) {
        if (node == nullptr) {
            continue;
        }
        switch (node->element_type()) {
        case ElementType_For:
        case ElementType_Map:
        case ElementType_Reduce:
            changed = apply(builder, analysis_manager, static_cast<scf::StructuredLoop&>(*node)) || changed;
            break;
        default:
            break;
        }
    }
    return changed;
}

bool LoopNormalFormPass::apply(builder::StructuredKRELBuilder& builder,
                               analysis::AnalysisManager& analysis_manager, scf::StructuredLoop& loop) {
    bool applied = tf::LoopShift(loop).try_apply(builder, analysis_manager);
    applied = tf::LoopUnitStride(loop).try_apply(builder, analysis_manager) || applied;
    applied = tf::LoopConditionNormalize(loop).try_apply(builder, analysis_manager) || applied;
    if (tf::LoopRotate(loop).try_apply(builder, analysis_manager)) {
        // The rotated loop starts above 0 and restates the old condition over the old values.
        tf::LoopShift(loop).try_apply(builder, analysis_manager);
        tf::LoopConditionNormalize(loop).try_apply(builder, analysis_manager);
        applied = true;
    }
    // The variable of a map or a reduction has no value after the loop, so there is no exit value to
    // assign; the clean-ups would remove the assignment again, and every later run would add it anew.
    if (loop.element_type() == ElementType_For) {
        applied = tf::LoopIndvarFinalize(loop).try_apply(builder, analysis_manager) || applied;
    }
    return applied;
}

}  // namespace krel::passes::normalization
