// Applies transformations and keeps the description of each one it applied, so that a scheduling run or
// a Python session can be saved and replayed later (replayer.h). Each description is written before the
// change, so its element ids and the loop information added to it describe the IR the transformation
// saw; it joins the history only once apply has returned, so a history never lists a transformation
// that failed halfway.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <utility>

#include "krel/transformations/transformation.h"
#include "krel/transformations/transformation_exceptions.h"

namespace krel::builder {
class StructuredKRELBuilder;
}
namespace krel::analysis {
class AnalysisManager;
}

namespace krel::transformations {

class Recorder {
public:
    Recorder();
    virtual ~Recorder() = default;

    // A template so that the schedulers call the concrete class's operations without the virtual table.
    // A refused transformation returns false when skip_if_not_applicable is set, else throws
    // InvalidTransformationException "Transformation <name> cannot be applied." (with the refusal of a
    // class that tells one, cannot_be_applied); either way nothing is
    // recorded or changed. Exceptions of to_json, the loop analysis and apply pass on; after a failed
    // apply the history is as it was. Invalidates no analysis: the transformation does that itself.
    template <class T>
    bool apply(T& transformation, builder::StructuredKRELBuilder& builder,
               analysis::AnalysisManager& analysis_manager, bool skip_if_not_applicable) {
        if (!transformation.can_be_applied(builder, analysis_manager)) {
            if (skip_if_not_applicable) {
                return false;
            }
            throw InvalidTransformationException(cannot_be_applied(transformation));
        }
        nlohmann::json description;
        transformation.to_json(description);
        annotate_loop_info(description, builder, analysis_manager);
        transformation.apply(builder, analysis_manager);
        history_.push_back(std::move(description));
        return true;
    }

    // Sets "loop_info" (the loop analysis's LoopInfo, thirteen members) on every entry of the
    // description's "subgraph" that names a For, Map or Reduce of the IR; a description without
    // "subgraph" gains it as null. Ids that name nothing and other kinds of element are left alone.
    virtual void annotate_loop_info(nlohmann::json& description, builder::StructuredKRELBuilder& builder,
                                    analysis::AnalysisManager& analysis_manager);

    // The history pretty-printed with four spaces, without a final newline. std::runtime_error "Failed to
    // open file for saving transformations: <path>" when the file cannot be opened for writing.
    void save(std::filesystem::path path) const;

    // Always an array, in the order of recording.
    const nlohmann::json& history() const { return history_; }

private:
    nlohmann::json history_;
};

}  // namespace krel::transformations
