#include "krel/transformations/loop_rotate.h"

#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/symbolic/simplification.h"
#include "krel/transformations/loop_legality.h"
#include "krel/transformations/transformation_description.h"

namespace krel::transformations {

namespace scf = structured_control_flow;
namespace sym = symbolic;

LoopRotate::LoopRotate(scf::StructuredLoop& loop) : loop_(loop) {}

std::string LoopRotate::name() const {
    return "LoopRotate";
}

bool LoopRotate::can_be_applied(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager&) {
    const std::optional<std::int64_t> stride = stride_value(loop_);
    if (!stride || *stride != -1 || !counts_in_signed_integers(builder.subject(), loop_)) {
        return false;
    }
    const sym::Expression lower = loop_.canonical_bound_lower();
    if (lower == nullptr) {
        return false;
    }
    // E = init + L + 1 - i reads the old init in every iteration and after the loop.
    if (sym::uses(loop_.init(), loop_.indvar())) {
        return false;
    }
    return !body_writes_indvar_or_inputs(loop_, {loop_.init(), lower});
}

namespace {

// The old condition over the old value, unless it is exactly the lower bound that i < init + 1 restates.
sym::Condition rotated_condition(const scf::StructuredLoop& loop, const sym::Expression& lower,
                                 const sym::Expression& bound, const sym::Expression& old_value) {
    const sym::Symbol& i = loop.indvar();
    const sym::Condition upward = sym::Lt(i, bound);
    if (sym::eq(loop.condition(), sym::Lt(lower, i))) {
        return upward;
    }
    return sym::And(upward, sym::subs(loop.condition(), i, old_value));
}

}  // namespace

void LoopRotate::apply(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager) {
    const sym::Symbol i = loop_.indvar();
    const sym::Expression init = loop_.init();
    const sym::Expression lower = loop_.canonical_bound_lower();
    const sym::Expression new_init = sym::simplify(sym::expand(sym::add(lower, sym::one())));
    const sym::Expression bound = sym::simplify(sym::expand(sym::add(init, sym::one())));
    const sym::Expression old_value = sym::simplify(sym::expand(sym::sub(sym::add(init, new_init), i)));

    orig_container_name_ = add_orig_container(builder, loop_);
    builder.update_loop(loop_, i, rotated_condition(loop_, lower, bound, old_value), new_init,
                        sym::add(i, sym::one()));
    keep_old_index_values(builder, loop_, orig_container_name_, old_value);
    analysis_manager.invalidate_all();
}

void LoopRotate::to_json(nlohmann::json& j) const {
    write_description(j, name(), nlohmann::json::object(), {&loop_});
}

LoopRotate LoopRotate::from_json(builder::StructuredKRELBuilder& builder, const nlohmann::json& j) {
    const std::uint64_t id = read_element_id(j, "0", "LoopRotate");
    return LoopRotate(find_described_loop(builder, id, kRuntimeErrorStructuredLoop));
}

std::string orig_container_name(const Function& function, const std::string& indvar) {
    std::string candidate = "__" + indvar + "_orig__";
    for (std::size_t k = 0; function.exists(candidate); ++k) {
        candidate = "__" + indvar + "_orig_" + std::to_string(k) + "__";
    }
    return candidate;
}

std::string add_orig_container(builder::StructuredKRELBuilder& builder, const scf::StructuredLoop& loop) {
    const std::string& indvar = loop.indvar()->get_name();
    const std::string container = orig_container_name(builder.subject(), indvar);
    builder.add_container(container, builder.subject().type(indvar), false, false);
    return container;
}

void keep_old_index_values(builder::StructuredKRELBuilder& builder, scf::StructuredLoop& loop,
                           const std::string& container, const sym::Expression& old_value) {
    const sym::Symbol i = loop.indvar();
    scf::Sequence& body = loop.root();
    body.replace(i, sym::symbol(container));
    // Added after the renaming, so its right-hand side still reads i.
    builder.add_assignments_at(body, 0, {{sym::symbol(container), old_value}}, DebugInfo());
    scf::ControlFlowNode* parent = loop.get_parent();
    if (parent != nullptr && parent->element_type() == ElementType_Sequence) {
        builder.add_assignments_after(static_cast<scf::Sequence&>(*parent), loop, {{i, old_value}},
                                      loop.debug_info());
    }
}

void replace_index_reads(builder::StructuredKRELBuilder& builder, scf::Sequence& body, const sym::Symbol& i,
                         const sym::Expression& value) {
    if (symcore::is_a<symcore::Symbol>(*value) || !names_container_as_data(body, i->get_name())) {
        body.replace(i, value);
        return;
    }
    const std::string container = orig_container_name(builder.subject(), i->get_name());
    builder.add_container(container, builder.subject().type(i->get_name()), false, false);
    const sym::Symbol copy = sym::symbol(container);
    // Every use of i names the copy first; then the texts read value, while the access nodes, which only
    // ever hold a name, keep the copy.
    body.replace(i, copy);
    body.replace(copy, value);
    builder.add_assignments_at(body, 0, {{copy, value}}, DebugInfo());
}

}  // namespace krel::transformations
