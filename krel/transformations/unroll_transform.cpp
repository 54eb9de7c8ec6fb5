/*
 * Decides whether a loop's exact trip count allows a full unroll and, if so, marks its schedule.
 * The transform holds a bare pointer to the loop, so the loop must outlive it. can_be_applied does
 * the checking and leaves its reason in refusal_; apply repeats none of those checks, so callers
 * test first. to_json and from_json carry the loop as an element id, which from_json looks up
 * again through the builder.
 */
#include "krel/transformations/unroll_transform.h"

#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/transformations/transformation_description.h"

namespace krel::transformations {

namespace scf = structured_control_flow;

UnrollTransform::UnrollTransform(scf::StructuredLoop& loop) : loop_(&loop) {}

std::string UnrollTransform::name() const {
    return "UnrollTransform";
}

bool UnrollTransform::can_be_applied(builder::StructuredKRELBuilder&, analysis::AnalysisManager&) {
    // Cleared on entry so that the text of an earlier refusal does not outlive a later test.
    refusal_.clear();
    const symbolic::Expression trips = loop_->num_iterations();
    if (trips == nullptr || !symcore::is_a<symcore::Integer>(*trips)) {
        return false;
    }
    const auto& count = symcore::down_cast<const symcore::Integer&>(*trips);
    // A count of zero or below is refused with refusal_ left empty.
    if (!count.is_positive()) {
        return false;
    }
    // The bound is inclusive: 64 trips pass, 65 are refused with a message.
    if (count.as_integer_class() > max_copies) {
        refusal_ = "Its " + symcore::str(count) + " trips are more than UnrollTransform::max_copies (" +
                   std::to_string(max_copies) +
                   " copies of the body); to unroll it partially, tile it by at most that many (LoopTiling), "
                   "peel the tile's loop (LoopPeeling) and unroll the full tile's loop.";
        return false;
    }
    return true;
}

void UnrollTransform::apply(builder::StructuredKRELBuilder& builder,
                            analysis::AnalysisManager& analysis_manager) {
    // Working on a copy keeps the schedule's other properties; the change reaches the loop through
    // the builder.
    scf::ScheduleType marked = loop_->schedule_type();
    marked.set_property("unroll", "full");
    builder.update_schedule_type(*loop_, marked);
    analysis_manager.invalidate_all();
}

void UnrollTransform::to_json(nlohmann::json& j) const {
    write_description(j, name(), nlohmann::json::object(), {loop_});
}

UnrollTransform UnrollTransform::from_json(builder::StructuredKRELBuilder& builder, const nlohmann::json& j) {
    const std::uint64_t id = read_element_id(j, "0", "UnrollTransform");
    return UnrollTransform(find_described_loop(builder, id, kDescriptionErrorStructuredLoopLowercase));
}

}  // namespace krel::transformations
