#include "krel/transformations/loop_indvar_finalize.h"

#include <cstdint>
#include <exception>

#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/symbolic/conjunctive_normal_form.h"
#include "krel/transformations/loop_legality.h"
#include "krel/transformations/transformation_description.h"

namespace krel::transformations {

namespace scf = structured_control_flow;
namespace sym = symbolic;

namespace {

// Every clause is one < or <= literal with i on the left only: the loop then runs exactly while i is
// below the canonical bound, the minimum of those literals' bounds.
bool bounded_only_from_above(const scf::StructuredLoop& loop) {
    sym::ClauseList clauses;
    try {
        clauses = sym::conjunctive_normal_form(loop.condition());
    } catch (const std::exception&) {
        return false;
    }
    for (const sym::Clause& clause : clauses) {
        if (clause.size() != 1) {
            return false;
        }
        const sym::Condition& literal = clause.front();
        if (!symcore::is_a<symcore::StrictLessThan>(*literal) &&
            !symcore::is_a<symcore::LessThan>(*literal)) {
            return false;
        }
        const auto& relation = symcore::down_cast<const symcore::Relational&>(*literal);
        if (!sym::uses(relation.get_arg1(), loop.indvar()) || sym::uses(relation.get_arg2(), loop.indvar())) {
            return false;
        }
    }
    return true;
}

scf::Sequence* parent_sequence(scf::StructuredLoop& loop) {
    scf::ControlFlowNode* parent = loop.get_parent();
    if (parent == nullptr || parent->element_type() != ElementType_Sequence) {
        return nullptr;
    }
    return static_cast<scf::Sequence*>(parent);
}

bool already_finalized(scf::Sequence& parent, const scf::StructuredLoop& loop, const sym::Expression& count) {
    const int position = parent.index(loop);
    if (position < 0 || static_cast<std::size_t>(position) + 1 >= parent.size()) {
        return false;
    }
    const scf::ControlFlowNode& next = parent.at(static_cast<std::size_t>(position) + 1);
    if (next.element_type() != ElementType_AssignmentBlock) {
        return false;
    }
    const scf::Assignments& assignments = static_cast<const scf::AssignmentBlock&>(next).assignments();
    const auto found = assignments.find(loop.indvar());
    return found != assignments.end() && sym::eq(found->second, count);
}

}  // namespace

LoopIndvarFinalize::LoopIndvarFinalize(scf::StructuredLoop& loop) : loop_(loop) {}

std::string LoopIndvarFinalize::name() const {
    return "LoopIndvarFinalize";
}

bool LoopIndvarFinalize::can_be_applied(builder::StructuredKRELBuilder&, analysis::AnalysisManager&) {
    if (!loop_.is_loop_normal_form() || !bounded_only_from_above(loop_)) {
        return false;
    }
    scf::Sequence* parent = parent_sequence(loop_);
    if (parent == nullptr || has_break(loop_)) {
        return false;
    }
    if (body_writes_indvar_or_inputs(loop_, {loop_.canonical_bound()})) {
        return false;
    }
    return !already_finalized(*parent, loop_, loop_.num_iterations());
}

void LoopIndvarFinalize::apply(builder::StructuredKRELBuilder& builder,
                               analysis::AnalysisManager& analysis_manager) {
    scf::Sequence& parent = *parent_sequence(loop_);
    builder.add_assignments_after(parent, loop_, {{loop_.indvar(), loop_.num_iterations()}},
                                  loop_.debug_info());
    analysis_manager.invalidate_all();
}

void LoopIndvarFinalize::to_json(nlohmann::json& j) const {
    write_description(j, name(), nlohmann::json::object(), {&loop_});
}

LoopIndvarFinalize LoopIndvarFinalize::from_json(builder::StructuredKRELBuilder& builder,
                                                 const nlohmann::json& j) {
    const std::uint64_t id = read_element_id(j, "0", "LoopIndvarFinalize");
    return LoopIndvarFinalize(find_described_loop(builder, id, kLoopIndvarFinalizeErrors));
}

}  // namespace krel::transformations
