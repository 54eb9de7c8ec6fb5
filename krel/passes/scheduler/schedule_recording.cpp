/*
 * Applies a transformation directly when there is no recorder, and otherwise hands it to the
 * recorder, which does the applying.
 */
#include "krel/passes/scheduler/schedule_recording.h"

#include "krel/transformations/recorder.h"
#include "krel/transformations/transformation.h"

namespace krel::passes::scheduler {

void apply_scheduled_transformation(transformations::Transformation& transformation,
                                    transformations::Recorder* recorder,
                                    builder::StructuredKRELBuilder& builder,
                                    analysis::AnalysisManager& analysis_manager) {
    // The return keeps the transformation from being applied twice, since the recorder's apply
    // runs it too.
    if (recorder == nullptr) {
        transformation.apply(builder, analysis_manager);
        return;
    }
    recorder->apply(transformation, builder, analysis_manager, false);
}

}  // namespace krel::passes::scheduler
