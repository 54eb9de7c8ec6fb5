#include "krel/transformations/loop_shift.h"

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
    if (!shifted_range_fits(builder.subject(), loop_, sym::mul(sym::integer(-1), offset_))) {
        return false;
    }
    if (!stride_value(loop_)) {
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
