#include "krel/passes/scheduler/schedule_recording.h"

#include <stdexcept>

#include "krel/transformations/transformation.h"

namespace krel::passes::scheduler {

void apply_scheduled_transformation(transformations::Transformation& transformation,
                                    transformations::Recorder* recorder,
                                    builder::StructuredKRELBuilder& builder,
                                    analysis::AnalysisManager& analysis_manager) {
    if (recorder == nullptr) {
        transformation.apply(builder, analysis_manager);
        return;
    }
    // No recorder can exist until the recorder class is part of the core.
    throw std::logic_error("apply_scheduled_transformation: recording is not available");
}

}  // namespace krel::passes::scheduler
