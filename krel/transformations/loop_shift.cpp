#include "krel/transformations/loop_shift.h"

#include <cstdint>
#include <optional>

#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/symbolic/simplification.h"
#include "krel/transformations/loop_legality.h"
#include "krel/transformations/loop_rotate.h"
#include "krel/transformations/transformation_description.h"

namespace krel::transformations {

namespace scf = structured_control_flow;
namespace sym = symbolic;

namespace {

// The shifted loop always computes the offset (in its condition) and its new init; when it runs, every
// old value minus the offset up to the one its update reaches past the last iteration, beyond the new
// init in the stride's direction.
bool shifted_values_fit(const Function& function, const scf::StructuredLoop& loop,
                        const sym::Expression& offset, std::int64_t stride) {
    if (!computed_value_fits(function, loop, offset) ||
        !computed_value_fits(function, loop, sym::sub(loop.init(), offset))) {
        return false;
    }
    const sym::Expression bound = loop.canonical_bound();
    if (bound.is_null()) {
        return true;
    }
    // The bound is exclusive: the last value lies one step inside it.
    const sym::Expression past_last = sym::add(bound, sym::integer(stride > 0 ? stride - 1 : stride + 1));
    return computed_value_fits(function, loop, sym::sub(past_last, offset),
                               stride > 0 ? ValueSide::highest : ValueSide::lowest);
}

}  // namespace

LoopShift::LoopShift(scf::StructuredLoop& loop) : loop_(loop), offset_(loop.init()) {}

LoopShift::LoopShift(scf::StructuredLoop& loop, const sym::Expression& offset)
    : loop_(loop), offset_(offset) {}

std::string LoopShift::name() const {
    return "LoopShift";
}

bool LoopShift::can_be_applied(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager&) {
    if (!sym::is_finite_integer_expression(offset_) || sym::eq(offset_, sym::zero()) ||
        sym::uses(offset_, loop_.indvar())) {
        return false;
    }
    const std::optional<std::int64_t> stride = stride_value(loop_);
    if (!stride || !shifted_values_fit(builder.subject(), loop_, offset_, *stride)) {
        return false;
    }
    return !body_writes_indvar_or_inputs(loop_, {offset_});
}

void LoopShift::apply(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager) {
    const sym::Symbol i = loop_.indvar();
    const sym::Expression new_init = sym::simplify(sym::expand(sym::sub(loop_.init(), offset_)));
    const sym::Expression shifted = sym::simplify(sym::expand(sym::add(i, offset_)));

    orig_container_name_ = add_orig_container(builder, loop_);
    builder.update_loop(loop_, i, sym::subs(loop_.condition(), i, shifted), new_init, loop_.update());
    keep_old_index_values(builder, loop_, orig_container_name_, shifted);
    analysis_manager.invalidate_all();
}

void LoopShift::to_json(nlohmann::json& j) const {
    write_description(j, name(), {{"offset", offset_->__str__()}}, {&loop_});
}

LoopShift LoopShift::from_json(builder::StructuredKRELBuilder& builder, const nlohmann::json& j) {
    const std::uint64_t id = read_element_id(j, "0", "LoopShift");
    const std::string offset = read_string_parameter(j, "offset", "LoopShift");
    scf::StructuredLoop& loop = find_described_loop(builder, id, kRuntimeErrorStructuredLoop);
    return LoopShift(loop, parse_expression_parameter(builder, offset, "offset", "LoopShift"));
}

}  // namespace krel::transformations
