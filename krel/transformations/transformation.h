// The one interface of every rewrite: a transformation is built for IR nodes it does not own, answers
// whether it is legal (can_be_applied, which changes nothing), performs itself through the builder
// (apply, only after a passing test) and describes itself by its inputs as JSON, so that the recorder
// and the replayer can store and rebuild it (to_json here, a static from_json per class).
//
// What every transformation of this folder keeps to:
// - name() is the unqualified class name; it is the description's "transformation_type".
// - apply ends with invalidate_all whenever it changed the IR: a cached analysis would describe the
//   loops as they were.
// - No choice that shapes the IR (names, ids, order of rewrites) follows the iteration order of a
//   pointer-keyed set, so that a replay on a clone gives the same JSON.
// - A refusal leaves the IR untouched, to the byte of its JSON.
// - Descriptions are read with the helpers of transformation_description.h (missing members, element
//   lookups, expression parameters); legality checks shared between classes live in loop_legality.h.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "krel/transformations/pass_report_consumer.h"

namespace krel::builder {
class StructuredKRELBuilder;
}
namespace krel::analysis {
class AnalysisManager;
}

namespace krel::transformations {

class Transformation {
public:
    virtual ~Transformation() = default;

    // Null switches reports off. The consumer is not owned.
    virtual void set_report(PassReportConsumer* report) { this->report = report; }
    virtual std::string name() const = 0;
    // Reads the IR and may compute analyses; never changes the IR.
    virtual bool can_be_applied(builder::StructuredKRELBuilder& builder,
                                analysis::AnalysisManager& analysis_manager) = 0;
    // Presumes that can_be_applied has just returned true on the same IR.
    virtual void apply(builder::StructuredKRELBuilder& builder,
                       analysis::AnalysisManager& analysis_manager) = 0;
    // The test, and apply only when it passed; returns the test's answer.
    virtual bool try_apply(builder::StructuredKRELBuilder& builder,
                           analysis::AnalysisManager& analysis_manager);
    // Fills j (an object, or null that becomes one) with "transformation_type", "parameters" and
    // "subgraph".
    virtual void to_json(nlohmann::json& j) const = 0;
    // Why the last can_be_applied refused, where the class tells more than that it did: the message of a
    // caller that insisted ends with it. Empty by default.
    virtual std::string refusal() const { return ""; }

protected:
    Transformation() = default;
    Transformation(const Transformation&) = default;
    Transformation& operator=(const Transformation&) = default;

    PassReportConsumer* report = nullptr;
};

// "Transformation <name> cannot be applied.", followed by the transformation's refusal where it has one:
// what a caller that insisted on a refused transformation throws.
std::string cannot_be_applied(const Transformation& transformation);

}  // namespace krel::transformations
