// How every scheduler applies its transformation. Without a recorder the transformation is applied
// untested: the pass tested it already. With one, it is tested again, described as the IR stands before
// it (with the loop information of the loops it names), applied, and only then appended to the history,
// so a refusal or a failing apply leaves the history and, for a refusal, the IR as they were.
#pragma once

namespace krel {
namespace builder {
class StructuredKRELBuilder;
}
namespace analysis {
class AnalysisManager;
}
namespace transformations {
class Recorder;
class Transformation;
}  // namespace transformations
}  // namespace krel

namespace krel::passes::scheduler {

// Under a recorder, a refusal is InvalidTransformationException "Transformation <name> cannot be applied.".
void apply_scheduled_transformation(transformations::Transformation& transformation,
                                    transformations::Recorder* recorder,
                                    builder::StructuredKRELBuilder& builder,
                                    analysis::AnalysisManager& analysis_manager);

}  // namespace krel::passes::scheduler
