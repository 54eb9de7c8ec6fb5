/*
 * Checks that a loop is a sequential map or reduction, then replaces its schedule with the
 * vectorising one. can_be_applied tells the optional report its verdict, and apply records the
 * change there without checking again, so the test has to come first. The loop is held by pointer
 * and must outlive the transform; its JSON form names it by element id.
 */
#include "krel/transformations/vectorize_transform.h"

#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/transformations/transformation_description.h"

namespace krel::transformations {

namespace scf = structured_control_flow;

VectorizeTransform::VectorizeTransform(scf::StructuredLoop& loop) : loop_(&loop) {}

std::string VectorizeTransform::name() const {
    return "VectorizeTransform";
}

bool VectorizeTransform::can_be_applied(builder::StructuredKRELBuilder&, analysis::AnalysisManager&) {
    // Null doubles as the verdict: it stays null exactly when the loop is accepted.
    const char* refusal = nullptr;
    // The first reason found wins, so a For with a non-sequential schedule is reported as "not a
    // Map or Reduce".
    if (loop_->element_type() != ElementType_Map && loop_->element_type() != ElementType_Reduce) {
        refusal = "not a Map or Reduce";
    } else if (loop_->schedule_type().category() != scf::ScheduleTypeCategory_None) {
        refusal = "not sequential";
    }
    if (report != nullptr) {
        if (refusal == nullptr) {
            report->transform_possible(this);
        } else {
            report->transform_impossible(this, refusal);
        }
    }
    return refusal == nullptr;
}

void VectorizeTransform::apply(builder::StructuredKRELBuilder& builder,
                               analysis::AnalysisManager& analysis_manager) {
    // The whole schedule is replaced, not amended, so properties of the old one are dropped.
    builder.update_schedule_type(*loop_,
                                 scf::ScheduleType("VECTORIZE", scf::ScheduleTypeCategory_Vectorizer));
    if (report != nullptr) {
        report->transform_applied(this);
    }
    analysis_manager.invalidate_all();
}

void VectorizeTransform::to_json(nlohmann::json& j) const {
    write_description(j, name(), nlohmann::json::object(), {loop_});
}

VectorizeTransform VectorizeTransform::from_json(builder::StructuredKRELBuilder& builder,
                                                 const nlohmann::json& j) {
    const std::uint64_t id = read_element_id(j, "0", "VectorizeTransform");
    return VectorizeTransform(find_described_loop(builder, id, kDescriptionErrorStructuredLoop));
}

}  // namespace krel::transformations
