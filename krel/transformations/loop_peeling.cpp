#include "krel/transformations/loop_peeling.h"

#include <optional>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/induction_exit_value.h"
#include "krel/builder/structured_deep_copy.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/type.h"
#include "krel/transformations/loop_legality.h"
#include "krel/transformations/loop_rotate.h"
#include "krel/transformations/transformation_description.h"
#include "krel/transformations/transformation_exceptions.h"

namespace krel::transformations {

namespace scf = structured_control_flow;
namespace sym = symbolic;

namespace {

// A loop of the chain with what its rewrite needs: the new bound a * stride of its 0-based counter and
// the index of its last constant iteration, init + (a - 1) * stride.
struct PeeledLoop {
    scf::StructuredLoop* loop;
    sym::Expression bound;
    sym::Expression last_index;
};

// The loop's rewrite when it can be peeled below the chain's loops `above`, none otherwise.
std::optional<PeeledLoop> peelable_loop(const builder::StructuredKRELBuilder& builder,
                                        analysis::AnalysisManager& manager, scf::StructuredLoop& loop,
                                        const std::vector<PeeledLoop>& above) {
    const std::optional<std::int64_t> step = stride_value(loop);
    if (!loop.is_monotonic() || !step.has_value()) {
        return std::nullopt;
    }
    const sym::Expression approx = loop.num_iterations_approx();
    if (approx == nullptr || !symcore::is_a<symcore::Integer>(*approx) ||
        !symcore::down_cast<const symcore::Integer&>(*approx).is_positive()) {
        return std::nullopt;
    }
    const sym::Expression exact = loop.num_iterations();
    if (exact == nullptr || (symcore::is_a<symcore::Integer>(*exact) &&
                             symcore::down_cast<const symcore::Integer&>(*exact).is_positive())) {
        return std::nullopt;
    }
    const Function& function = builder.subject();
    const std::string& name = loop.indvar()->get_name();
    if (!function.exists(name) || function.type(name).type_id() != types::TypeID::Scalar) {
        return std::nullopt;
    }
    // The counter ends at the new bound: a bound its kind cannot hold would wrap it.
    const sym::Expression bound = sym::mul(approx, sym::integer(static_cast<long>(*step)));
    if (!symcore::is_a<symcore::Integer>(*bound)) {
        return std::nullopt;
    }
    const auto& bound_value = symcore::down_cast<const symcore::Integer&>(*bound);
    if (!bound_value.is_small() || static_cast<std::uint64_t>(bound_value.small()) >
                                       largest_integer_value(function.type(name).primitive_type())) {
        return std::nullopt;
    }
    if (sym::uses(loop.init(), loop.indvar())) {
        return std::nullopt;
    }
    for (const PeeledLoop& outer : above) {
        if (sym::uses(loop.init(), outer.loop->indvar()) ||
            sym::uses(loop.condition(), outer.loop->indvar())) {
            return std::nullopt;
        }
    }
    if (!condition_only_bounds_indvar_above(loop) ||
        body_writes_indvar_or_inputs(loop, {loop.init(), loop.condition()})) {
        return std::nullopt;
    }
    if (analysis::exit_value_may_be_read(manager, loop)) {
        return std::nullopt;
    }
    const sym::Expression last_index =
        sym::add(loop.init(), sym::mul(sym::sub(approx, sym::one()), sym::integer(static_cast<long>(*step))));
    return PeeledLoop{&loop, bound, last_index};
}

// The loop and the perfectly nested peelable loops below it, outermost first; empty when the loop itself
// cannot be peeled.
std::vector<PeeledLoop> peeling_chain(const builder::StructuredKRELBuilder& builder,
                                      analysis::AnalysisManager& manager, scf::StructuredLoop& loop) {
    std::vector<PeeledLoop> chain;
    if (loop.get_parent() == nullptr || loop.get_parent()->element_type() != ElementType_Sequence) {
        return chain;
    }
    for (scf::StructuredLoop* next = &loop; next != nullptr;) {
        std::optional<PeeledLoop> peeled = peelable_loop(builder, manager, *next, chain);
        if (!peeled.has_value()) {
            break;
        }
        chain.push_back(*peeled);
        scf::Sequence& body = next->root();
        next = body.size() == 1 && is_structured_loop(body.at(0))
                   ? &static_cast<scf::StructuredLoop&>(body.at(0))
                   : nullptr;
    }
    return chain;
}

// The new nest as the last child of the sequence: a 0-based loop of each chain loop's kind, schedule and
// reductions, stepping as before up to its bound; the innermost body comes back.
scf::Sequence& add_peeled_nest(builder::StructuredKRELBuilder& builder, scf::Sequence& target,
                               const std::vector<PeeledLoop>& chain) {
    scf::Sequence* sequence = &target;
    for (const PeeledLoop& peeled : chain) {
        const scf::StructuredLoop& loop = *peeled.loop;
        const sym::Symbol i = loop.indvar();
        const sym::Condition condition = sym::Lt(i, peeled.bound);
        scf::StructuredLoop* added = nullptr;
        switch (loop.element_type()) {
        case ElementType_Map:
            added = &builder.add_map(*sequence, i, condition, sym::zero(), loop.update(),
                                     loop.schedule_type(), loop.debug_info());
            break;
        case ElementType_Reduce:
            added = &builder.add_reduce(*sequence, i, condition, sym::zero(), loop.update(),
                                        static_cast<const scf::Reduce&>(loop).reductions(),
                                        loop.schedule_type(), loop.debug_info());
            break;
        default:
            added = &builder.add_for(*sequence, i, condition, sym::zero(), loop.update(), loop.debug_info());
            break;
        }
        sequence = &added->root();
    }
    return *sequence;
}

// The body's children copied to the end of the target, each counter read as the index it replaces.
void copy_peeled_body(builder::StructuredKRELBuilder& builder, scf::Sequence& target, scf::Sequence& body,
                      const sym::ExpressionMap& shifted) {
    deepcopy::StructuredKRELDeepCopy(builder, target, body).insert();
    // No shifted value reads another counter of the chain, so one counter after another is the same
    // rewrite as all at once.
    for (const auto& [counter, value] : shifted) {
        replace_index_reads(builder, target, symcore::rcp_static_cast<const symcore::Symbol>(counter), value);
    }
}

}  // namespace

LoopPeeling::LoopPeeling(scf::StructuredLoop& loop, bool predicate) : loop_(&loop), predicate_(predicate) {}

std::string LoopPeeling::name() const {
    return "LoopPeeling";
}

bool LoopPeeling::can_be_applied(builder::StructuredKRELBuilder& builder,
                                 analysis::AnalysisManager& analysis_manager) {
    return !peeling_chain(builder, analysis_manager, *loop_).empty();
}

void LoopPeeling::apply(builder::StructuredKRELBuilder& builder,
                        analysis::AnalysisManager& analysis_manager) {
    const std::vector<PeeledLoop> chain = peeling_chain(builder, analysis_manager, *loop_);
    if (chain.empty()) {
        throw InvalidTransformationException("Transformation " + name() + " cannot be applied.");
    }
    scf::StructuredLoop& loop = *loop_;
    auto& parent = static_cast<scf::Sequence&>(*loop.get_parent());
    // The guard: every replaced loop's condition at the index it would have had. The full-range test:
    // every condition at its loop's last constant iteration (the conditions are upper bounds, so it then
    // holds at all of them). Both mean the same at every iteration, as no header reads a counter of the
    // chain or anything the body writes.
    sym::Condition guard = sym::__true__();
    sym::Condition full_range = sym::__true__();
    sym::ExpressionMap shifted;
    for (const PeeledLoop& peeled : chain) {
        const sym::Symbol i = peeled.loop->indvar();
        const sym::Expression& init = peeled.loop->init();
        guard = sym::And(guard, sym::subs(peeled.loop->condition(), i, sym::add(i, init)));
        full_range = sym::And(full_range, sym::subs(peeled.loop->condition(), i, peeled.last_index));
        if (!sym::eq(init, sym::zero())) {
            shifted[i] = sym::add(i, init);
        }
    }
    scf::Sequence& body = chain.back().loop->root();
    const DebugInfo& debug_info = loop.debug_info();
    if (predicate_) {
        scf::Sequence& nest = builder.add_sequence_before(parent, loop, debug_info);
        scf::IfElse& guarded = builder.add_if_else(add_peeled_nest(builder, nest, chain), debug_info);
        copy_peeled_body(builder, builder.add_case(guarded, guard, debug_info), body, shifted);
    } else {
        scf::IfElse& choice = builder.add_if_else_before(parent, loop, debug_info);
        scf::Sequence& whole = builder.add_case(choice, full_range, debug_info);
        copy_peeled_body(builder, add_peeled_nest(builder, whole, chain), body, shifted);
        scf::Sequence& remainder = builder.add_case(choice, sym::Not(full_range), debug_info);
        scf::IfElse& guarded = builder.add_if_else(add_peeled_nest(builder, remainder, chain), debug_info);
        copy_peeled_body(builder, builder.add_case(guarded, guard, debug_info), body, shifted);
    }
    builder.remove_child(parent, static_cast<std::size_t>(parent.index(loop)));
    analysis_manager.invalidate_all();
}

void LoopPeeling::to_json(nlohmann::json& j) const {
    write_description(j, name(), {{"predicate", predicate_}}, {loop_});
}

LoopPeeling LoopPeeling::from_json(builder::StructuredKRELBuilder& builder, const nlohmann::json& j) {
    const std::uint64_t id = read_element_id(j, "0", "LoopPeeling");
    scf::StructuredLoop& loop = find_described_loop(builder, id, kDescriptionErrorStructuredLoopLowercase);
    bool predicate = false;
    const auto parameters = j.find("parameters");
    if (parameters != j.end() && parameters->is_object() && parameters->contains("predicate")) {
        predicate = parameters->at("predicate").get<bool>();
    }
    return LoopPeeling(loop, predicate);
}

}  // namespace krel::transformations
