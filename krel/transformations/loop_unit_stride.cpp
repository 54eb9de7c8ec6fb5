/*
 * Rewrites a loop that starts at 0 and steps by a constant of magnitude 2 or more so that it steps
 * by 1 or -1, with the old index expressed as i times that magnitude. For i = 0, i < 10, step 3,
 * the new loop tests 3 * i < 10 and runs 0 to 3, standing for 0, 3, 6 and 9. apply relies on
 * can_be_applied having accepted the loop.
 */
#include "krel/transformations/loop_unit_stride.h"

#include <limits>

#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/transformations/loop_legality.h"
#include "krel/transformations/loop_rotate.h"
#include "krel/transformations/transformation_description.h"

namespace krel::transformations {

namespace scf = structured_control_flow;
namespace sym = symbolic;

LoopUnitStride::LoopUnitStride(scf::StructuredLoop& loop) : loop_(loop) {}

std::string LoopUnitStride::name() const {
    return "LoopUnitStride";
}

bool LoopUnitStride::can_be_applied(builder::StructuredKRELBuilder&, analysis::AnalysisManager&) {
    // The old index is a pure multiple of the new one only from 0; a start of 1 would need an
    // offset too.
    if (!sym::eq(loop_.init(), sym::zero())) {
        return false;
    }
    const std::optional<std::int64_t> stride = stride_value(loop_);
    // The smallest 64-bit value is excluded because apply negates a negative stride, which would
    // overflow.
    if (!stride || (*stride >= -1 && *stride <= 1) || *stride == std::numeric_limits<std::int64_t>::min()) {
        return false;
    }
    return !body_writes_indvar_or_inputs(loop_, {});
}

void LoopUnitStride::apply(builder::StructuredKRELBuilder& builder,
                           analysis::AnalysisManager& analysis_manager) {
    const sym::Symbol i = loop_.indvar();
    // Dereferenced without a test, as can_be_applied has established that the stride is a
    // constant.
    const std::int64_t stride = *stride_value(loop_);
    // The factor is the magnitude and the update carries the sign: for stride -3, i runs 0, -1, -2
    // and the product gives 0, -3, -6.
    const sym::Expression strided = sym::mul(sym::integer(stride > 0 ? stride : -stride), i);
    const sym::Expression update = stride > 0 ? sym::add(i, sym::one()) : sym::sub(i, sym::one());

    strided_container_name_ = add_orig_container(builder, loop_);
    builder.update_loop(loop_, i, sym::subs(loop_.condition(), i, strided), sym::zero(), update);
    keep_old_index_values(builder, loop_, strided_container_name_, strided);
    analysis_manager.invalidate_all();
}

void LoopUnitStride::to_json(nlohmann::json& j) const {
    write_description(j, name(), nlohmann::json::object(), {&loop_});
}

LoopUnitStride LoopUnitStride::from_json(builder::StructuredKRELBuilder& builder, const nlohmann::json& j) {
    const std::uint64_t id = read_element_id(j, "0", "LoopUnitStride");
    return LoopUnitStride(find_described_loop(builder, id, kLoopUnitStrideErrors));
}

}  // namespace krel::transformations
