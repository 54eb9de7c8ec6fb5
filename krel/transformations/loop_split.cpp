/*
 * Splits a loop by building a restricted copy ahead of it and then raising the start of the loop
 * itself. can_be_applied holds the legality tests, and apply runs them again before it touches
 * anything, so a direct call to apply is checked too. The copy is made from the loop's header and
 * body while both are still unchanged. A description carries the loop's element id and the point
 * as text, which from_json parses back into an expression.
 */
#include "krel/transformations/loop_split.h"

#include <stdexcept>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/induction_exit_value.h"
#include "krel/builder/structured_deep_copy.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/symbolic/simplification.h"
#include "krel/transformations/loop_legality.h"
#include "krel/transformations/transformation_description.h"
#include "krel/transformations/transformation_exceptions.h"

namespace krel::transformations {

namespace scf = structured_control_flow;
namespace sym = symbolic;

LoopSplit::LoopSplit(scf::StructuredLoop& loop, const sym::Expression& split_point)
    : loop_(&loop), split_point_(split_point) {}

std::string LoopSplit::name() const {
    return "LoopSplit";
}

bool LoopSplit::can_be_applied(builder::StructuredKRELBuilder& builder,
                               analysis::AnalysisManager& analysis_manager) {
    // The point is tested for null first, because the checks below all take it as an expression.
    if (!loop_->is_contiguous() || loop_->canonical_bound() == nullptr || split_point_ == nullptr) {
        return false;
    }
    if (!sym::is_finite_integer_expression(split_point_) ||
        !computed_value_fits(builder.subject(), *loop_, split_point_)) {
        return false;
    }
    if (sym::uses(split_point_, loop_->indvar()) || body_writes_indvar_or_inputs(*loop_, {split_point_}) ||
        has_break(*loop_)) {
        return false;
    }
    return !analysis::exit_value_may_be_read(analysis_manager, *loop_);
}

void LoopSplit::apply(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager) {
    // Throwing here leaves the structure as it was, since the first change comes further down.
    if (!can_be_applied(builder, analysis_manager)) {
        throw InvalidTransformationException("Transformation " + name() + " cannot be applied.");
    }
    scf::StructuredLoop& loop = *loop_;
    const sym::Symbol i = loop.indvar();
    // The copy becomes a sibling in front of the loop, so the parent has to be a sequence that can
    // take one.
    auto* parent = dynamic_cast<scf::Sequence*>(loop.get_parent());
    if (parent == nullptr) {
        throw InvalidTransformationException("Transformation " + name() + " cannot be applied.");
    }
    // The loop's own condition stays in the conjunction for points beyond the bound. With init 0,
    // i < 10 and s = 4, the copy runs 0 to 3 and the loop 4 to 9. With s = 12 the copy still stops
    // after 9, and the loop starts at 12 and runs nothing.
    const sym::Condition first_condition = sym::And(sym::Lt(i, split_point_), loop.condition());
    scf::StructuredLoop* first = nullptr;
    switch (loop.element_type()) {
    case ElementType_Map:
        first = &builder.add_map_before(*parent, loop, i, first_condition, loop.init(), loop.update(),
                                        loop.schedule_type(), loop.debug_info());
        break;
    case ElementType_Reduce:
        first = &builder.add_reduce_before(*parent, loop, i, first_condition, loop.init(), loop.update(),
                                           static_cast<scf::Reduce&>(loop).reductions(), loop.schedule_type(),
                                           loop.debug_info());
        break;
    default:
        first = &builder.add_for_before(*parent, loop, i, first_condition, loop.init(), loop.update(),
                                        loop.debug_info());
        break;
    }
    // The body has to be copied before the rename below, as the copied statements still use i and
    // one replace on the new loop then covers header and body.
    deepcopy::StructuredKRELDeepCopy(builder, first->root(), loop.root()).insert();
    const std::string fresh = builder.find_new_name(i->get_name());
    builder.add_container(fresh, builder.subject().type(i->get_name()));
    first->replace(i, sym::symbol(fresh));
    // max(init, s) is exact for every s: a point below the init leaves the loop where it started.
    builder.update_loop(loop, i, loop.condition(), sym::max(loop.init(), split_point_), loop.update());
    // Analysis results computed earlier describe one loop where there are now two.
    analysis_manager.invalidate_all();
}

void LoopSplit::to_json(nlohmann::json& j) const {
    write_description(j, name(), {{"split_point", split_point_->__str__()}}, {loop_});
}

LoopSplit LoopSplit::from_json(builder::StructuredKRELBuilder& builder, const nlohmann::json& j) {
    const std::uint64_t id = read_element_id(j, "0", "LoopSplit");
    const std::string text = read_string_parameter(j, "split_point", "LoopSplit");
    scf::StructuredLoop& loop = find_described_loop(builder, id, kDescriptionErrorStructuredLoop);
    return LoopSplit(loop, parse_expression_parameter(builder, text, "split_point", "LoopSplit"));
}

}  // namespace krel::transformations
