#include "krel/transformations/loop_skewing.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/induction_exit_value.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/symbolic/simplification.h"
#include "krel/transformations/loop_legality.h"
#include "krel/transformations/loop_rotate.h"
#include "krel/transformations/transformation_description.h"
#include "krel/transformations/transformation_exceptions.h"

namespace krel::transformations {

namespace scf = structured_control_flow;
namespace sym = symbolic;

LoopSkewing::LoopSkewing(scf::StructuredLoop& outer_loop, scf::StructuredLoop& inner_loop, int skew_factor)
    : outer_loop_(outer_loop), inner_loop_(inner_loop), skew_factor_(skew_factor) {}

std::string LoopSkewing::name() const {
    return "LoopSkewing";
}

bool LoopSkewing::can_be_applied(builder::StructuredKRELBuilder& builder,
                                 analysis::AnalysisManager& analysis_manager) {
    if (skew_factor_ == 0 || !skewed_range_fits(builder.subject())) {
        return false;
    }
    const sym::Symbol i = outer_loop_.indvar();
    if (sym::uses(inner_loop_.init(), i) || sym::uses(inner_loop_.condition(), i) ||
        sym::uses(inner_loop_.update(), i)) {
        return false;
    }
    const scf::Sequence& body = outer_loop_.root();
    if (body.size() != 1 || &body.at(0) != &inner_loop_) {
        return false;
    }
    // s reads the outer init inside the inner loop, where j is the skewed value.
    if (!stride_value(inner_loop_) || sym::uses(outer_loop_.init(), inner_loop_.indvar())) {
        return false;
    }
    // The outer body is the inner loop alone, so the inner body is everything the nest writes besides
    // the two headers.
    if (body_writes_indvar_or_inputs(inner_loop_,
                                     {i, outer_loop_.init(), inner_loop_.init(), inner_loop_.condition()})) {
        return false;
    }
    return !analysis::exit_value_may_be_read(analysis_manager, inner_loop_);
}

bool LoopSkewing::skewed_range_fits(const Function& function) const {
    // The inner range moves by s = f * (i - init) in each outer iteration: by 0 in the first one, by
    // f * (last - init) in the last one. The nest computes s, the skewed init and the skewed values of j
    // up to the one past the last, each farthest out at the last s.
    const sym::Expression bound = outer_loop_.canonical_bound();
    const std::optional<std::int64_t> stride = stride_value(outer_loop_);
    if (bound.is_null() || !stride) {
        return true;
    }
    const sym::Expression last = sym::add(bound, sym::integer(*stride > 0 ? -1 : 1));
    const sym::Expression shift = sym::mul(sym::integer(skew_factor_), sym::sub(last, outer_loop_.init()));
    std::vector<sym::Expression> inner_ends{inner_loop_.init()};
    const sym::Expression inner_bound = inner_loop_.canonical_bound();
    const std::optional<std::int64_t> inner_stride = stride_value(inner_loop_);
    if (!inner_bound.is_null() && inner_stride) {
        inner_ends.push_back(
            sym::add(inner_bound, sym::integer(*inner_stride > 0 ? *inner_stride - 1 : *inner_stride + 1)));
    }
    // s runs from 0 towards its last value: the skewed values pass the unskewed ones on that side only.
    const ValueSide side = (skew_factor_ > 0) == (*stride > 0) ? ValueSide::highest : ValueSide::lowest;
    if (!computed_value_fits(function, inner_loop_, shift, side)) {
        return false;
    }
    for (const sym::Expression& end : inner_ends) {
        if (!computed_value_fits(function, inner_loop_, sym::add(end, shift), side)) {
            return false;
        }
    }
    return true;
}

void LoopSkewing::apply(builder::StructuredKRELBuilder& builder,
                        analysis::AnalysisManager& analysis_manager) {
    const sym::Symbol i = outer_loop_.indvar();
    const sym::Symbol j = inner_loop_.indvar();
    const sym::Expression s = sym::mul(sym::integer(skew_factor_), sym::sub(i, outer_loop_.init()));
    const sym::Expression unskewed = sym::sub(j, s);
    const sym::Expression init = sym::add(inner_loop_.init(), s);
    const sym::Condition condition = sym::subs(inner_loop_.condition(), j, unskewed);
    builder.update_loop(inner_loop_, j, condition, init, inner_loop_.update());
    replace_index_reads(builder, inner_loop_.root(), j, unskewed);
    analysis_manager.invalidate_all();
}

void LoopSkewing::to_json(nlohmann::json& j) const {
    write_description(j, name(), {{"skew_factor", skew_factor_}}, {&outer_loop_, &inner_loop_});
}

namespace {

// The factor as an int: a boolean or a number with a fraction is no factor, and a number outside int's
// range would wrap around or be undefined.
int read_skew_factor(const nlohmann::json& j) {
    const nlohmann::json& parameters = required_member(j, "parameters", "LoopSkewing");
    const nlohmann::json& factor = required_member(parameters, "skew_factor", "LoopSkewing");
    constexpr auto lowest = std::numeric_limits<int>::min();
    constexpr auto highest = std::numeric_limits<int>::max();
    if (factor.is_boolean() ||
        (factor.is_number_float() && std::trunc(factor.get<double>()) != factor.get<double>())) {
        throw InvalidTransformationDescriptionException("LoopSkewing: skew_factor is not an integer: " +
                                                        factor.dump());
    }
    bool in_range = true;
    if (factor.is_number_unsigned()) {
        in_range = factor.get<std::uint64_t>() <= static_cast<std::uint64_t>(highest);
    } else if (factor.is_number_integer()) {
        const std::int64_t value = factor.get<std::int64_t>();
        in_range = value >= lowest && value <= highest;
    } else if (factor.is_number_float()) {
        const double value = factor.get<double>();
        in_range = value >= static_cast<double>(lowest) && value <= static_cast<double>(highest);
    }
    if (!in_range) {
        throw InvalidTransformationDescriptionException("LoopSkewing: skew_factor is out of range: " +
                                                        factor.dump());
    }
    return factor.get<int>();
}

}  // namespace

LoopSkewing LoopSkewing::from_json(builder::StructuredKRELBuilder& builder, const nlohmann::json& j) {
    const std::uint64_t outer_id = read_element_id(j, "0", "LoopSkewing");
    const std::uint64_t inner_id = read_element_id(j, "1", "LoopSkewing");
    const int skew_factor = read_skew_factor(j);
    scf::StructuredLoop& outer = find_described_loop(builder, outer_id, kRuntimeErrorStructuredLoop);
    scf::StructuredLoop& inner = find_described_loop(builder, inner_id, kRuntimeErrorStructuredLoop);
    return LoopSkewing(outer, inner, skew_factor);
}

}  // namespace krel::transformations
