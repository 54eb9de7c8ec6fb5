#include "krel/transformations/loop_interchange.h"

#include <isl/ctx.h>
#include <isl/set.h>

#include <set>
#include <stdexcept>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/control_flow_children.h"
#include "krel/analysis/data_dependency_analysis.h"
#include "krel/analysis/induction_exit_value.h"
#include "krel/analysis/loop_carried_dependency_analysis.h"
#include "krel/analysis/reference_analysis.h"
#include "krel/analysis/users.h"
#include "krel/analysis/users_view.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/scalar.h"
#include "krel/symbolic/polyhedral.h"
#include "krel/symbolic/polynomials.h"
#include "krel/transformations/loop_legality.h"
#include "krel/transformations/transformation_description.h"

namespace krel::transformations {

namespace scf = structured_control_flow;
namespace sym = symbolic;
using analysis::LoopCarriedDependency;
using analysis::LoopCarriedDependencyPair;

namespace {

const ElementErrors kInterchangeErrors{DescriptionErrorType::invalid_krel, "", " is not a StructuredLoop."};

// An exclusive upper bound of v read from the condition: v < U, v + d < U (giving U - d), or the minimum
// over a conjunction of such literals; null for any other shape.
sym::Expression interchange_condition_bound(const sym::Condition& condition, const sym::Symbol& v) {
    if (symcore::is_a<symcore::StrictLessThan>(*condition)) {
        const auto& relation = symcore::down_cast<const symcore::Relational&>(*condition);
        const sym::Expression lhs = relation.get_arg1();
        const sym::Expression rhs = relation.get_arg2();
        if (sym::eq(lhs, v)) {
            return rhs;
        }
        if (!sym::uses(lhs, v) || sym::uses(rhs, v)) {
            return nullptr;
        }
        const sym::Expression offset = sym::expand(sym::sub(lhs, v));
        return sym::uses(offset, v) ? nullptr : sym::sub(rhs, offset);
    }
    if (!symcore::is_a<symcore::And>(*condition)) {
        return nullptr;
    }
    sym::Expression bound;
    for (const sym::Condition& conjunct :
         symcore::down_cast<const symcore::BooleanSet&>(*condition).get_container()) {
        const sym::Expression next = interchange_condition_bound(conjunct, v);
        if (next == nullptr) {
            return nullptr;
        }
        bound = bound == nullptr ? next : sym::min(bound, next);
    }
    return bound;
}

// e = a*s + b with an integer a >= 1; a is null when e has another form.
struct AffineSplit {
    sym::Expression a;
    sym::Expression b;
};

AffineSplit positive_affine_split(const sym::Expression& e, const sym::Symbol& s) {
    const sym::Polynomial polynomial = sym::polynomial(e, {s});
    if (polynomial == nullptr) {
        return {};
    }
    const sym::AffineCoefficients coefficients = sym::affine_coefficients(polynomial);
    const auto coefficient = coefficients.find(s);
    if (coefficient == coefficients.end() || !symcore::is_a<symcore::Integer>(*coefficient->second)) {
        return {};
    }
    const auto& value = symcore::down_cast<const symcore::Integer&>(*coefficient->second);
    if (!value.is_small() || value.small() < 1) {
        return {};
    }
    const auto constant = coefficients.find(sym::affine_constant_key());
    return {coefficient->second, constant != coefficients.end() ? constant->second : sym::zero()};
}

// What the headers say about the iteration space: rectangular, a parallelogram with its bounds, or
// neither (valid false).
struct NestShape {
    bool valid = false;
    bool rectangular = false;
    // Parallelogram only: U_i, the inner bound U = a*i + c, and the inner init's a*i + b.
    sym::Expression outer_bound;
    sym::Expression inner_bound;
    sym::Expression a, b, c;
};

NestShape nest_shape(const scf::StructuredLoop& outer, const scf::StructuredLoop& inner) {
    const sym::Symbol& i = outer.indvar();
    const sym::Symbol& j = inner.indvar();
    NestShape shape;
    if (sym::uses(inner.update(), i)) {
        return shape;
    }
    if (!sym::uses(inner.init(), i) && !sym::uses(inner.condition(), i)) {
        shape.valid = shape.rectangular = true;
        return shape;
    }
    if (outer.element_type() == ElementType_Map || inner.element_type() == ElementType_Map ||
        !sym::eq(outer.update(), sym::add(i, sym::one()))) {
        return shape;
    }
    // Another inner step would make the new outer loop miss the j values of the other rows.
    const std::optional<std::int64_t> step = stride_value(inner);
    if (!step || *step != 1) {
        return shape;
    }
    shape.outer_bound = interchange_condition_bound(outer.condition(), i);
    const AffineSplit start = positive_affine_split(inner.init(), i);
    shape.inner_bound = interchange_condition_bound(inner.condition(), j);
    if (shape.outer_bound == nullptr || start.a == nullptr || shape.inner_bound == nullptr) {
        return shape;
    }
    const AffineSplit end = positive_affine_split(shape.inner_bound, i);
    if (end.a == nullptr || !sym::eq(start.a, end.a)) {
        return shape;
    }
    shape.a = start.a;
    shape.b = start.b;
    shape.c = end.b;
    shape.valid = true;
    return shape;
}

// floor(x / a) for an integer a >= 1 from the truncating div and mod: x minus its non-negative residue
// is a multiple of a, so the division is exact whatever the sign of x.
sym::Expression floor_div(const sym::Expression& x, const sym::Expression& a) {
    if (sym::eq(a, sym::one())) {
        return x;
    }
    const sym::Expression residue = sym::mod(sym::add(sym::mod(x, a), a), a);
    return sym::div(sym::sub(x, residue), a);
}

// The headers of the exchanged parallelogram: new outer j over [J_start, J_end), new inner i over
// [I_lo, I_hi).
struct ParallelogramHeaders {
    sym::Expression j_start, j_end, i_lo, i_hi;
};

ParallelogramHeaders parallelogram_headers(const scf::StructuredLoop& outer, const scf::StructuredLoop& inner,
                                           const NestShape& shape) {
    const sym::Symbol& i = outer.indvar();
    const sym::Symbol& j = inner.indvar();
    const sym::Expression last_i = sym::sub(shape.outer_bound, sym::one());
    ParallelogramHeaders headers;
    headers.j_start = sym::subs(inner.init(), i, outer.init());
    headers.j_end = sym::subs(shape.inner_bound, i, last_i);
    const sym::Expression lower = sym::add(floor_div(sym::expand(sym::sub(j, shape.c)), shape.a), sym::one());
    const sym::Expression upper = sym::add(floor_div(sym::expand(sym::sub(j, shape.b)), shape.a), sym::one());
    headers.i_lo = sym::max(outer.init(), lower);
    headers.i_hi = sym::min(shape.outer_bound, upper);
    return headers;
}

// The induction variables of the loops below the node.
void nested_indvars(scf::ControlFlowNode& node, std::set<std::string>& names) {
    analysis::for_each_child(node, [&](scf::ControlFlowNode& child) {
        if (is_structured_loop(child)) {
            names.insert(static_cast<scf::StructuredLoop&>(child).indvar()->get_name());
        }
        nested_indvars(child, names);
    });
}

// Whether the pair's distances keep their order once j is the outer loop. An outer pair (carried by i)
// must name j, and its j component may not be negative, nor 0 with a negative i component; an inner pair
// (carried by j, i fixed) may not have a negative j component and passes when j is not among its
// dimensions. False for a text isl cannot read or whose dimensions the names do not describe.
bool distances_keep_order(const sym::maps::DependenceDeltas& deltas, const std::string& i,
                          const std::string& j, bool carried_by_outer) {
    const std::vector<std::string>& names = deltas.dimensions;
    std::size_t k = names.size();
    std::size_t p = names.size();
    for (std::size_t at = names.size(); at-- > 0;) {
        if (names[at] == j) {
            k = at;
        }
        if (names[at] == i) {
            p = at;
        }
    }
    if (k == names.size()) {
        // Without j among the dimensions every j distance is possible.
        return !carried_by_outer;
    }
    std::string tuple;
    for (std::size_t at = 0; at < names.size(); ++at) {
        tuple += (at == 0 ? "x" : ", x") + std::to_string(at);
    }
    const std::string xk = "x" + std::to_string(k);
    std::string negative = xk + " < 0";
    if (carried_by_outer && p < names.size()) {
        negative += " or (" + xk + " = 0 and x" + std::to_string(p) + " < 0)";
    }
    sym::polyhedral::IslCtx isl;
    if (isl.ctx == nullptr) {
        return false;
    }
    isl_set* distances = isl_set_read_from_str(isl.ctx, deltas.deltas.c_str());
    if (distances == nullptr) {
        return false;
    }
    if (isl_set_dim(distances, isl_dim_set) != static_cast<isl_size>(names.size())) {
        isl_set_free(distances);
        return false;
    }
    isl_set* reversed = isl_set_read_from_str(isl.ctx, ("{ [" + tuple + "] : " + negative + " }").c_str());
    if (reversed == nullptr) {
        isl_set_free(distances);
        return false;
    }
    isl_set* common = isl_set_intersect(distances, reversed);
    const bool keeps = common != nullptr && isl_set_is_empty(common) == isl_bool_true;
    isl_set_free(common);
    return keeps;
}

// Containers whose undetermined distances do not count: the variables of loops nested in the inner loop,
// and per-iteration temporaries (scalars with write-after-write pairs only, none of whose writes in the
// nest reaches a read outside it).
class ExemptContainers {
public:
    ExemptContainers(analysis::AnalysisManager& manager, const StructuredKREL& function,
                     scf::StructuredLoop& outer, scf::StructuredLoop& inner,
                     const analysis::LoopCarriedDependencyAnalysis& dependences)
        : manager_(manager), function_(function), outer_(outer) {
        nested_indvars(inner.root(), exempt_);
        for (scf::StructuredLoop* loop : {&outer, &inner}) {
            for (const LoopCarriedDependencyPair& pair : dependences.pairs(*loop)) {
                if (pair.type != LoopCarriedDependency::write_after_write) {
                    carries_hazard_.insert(pair.source->container());
                }
            }
        }
    }

    bool contains(const std::string& container) {
        if (exempt_.count(container) > 0) {
            return true;
        }
        if (refused_.count(container) > 0) {
            return false;
        }
        if (is_temporary(container)) {
            exempt_.insert(container);
            return true;
        }
        refused_.insert(container);
        return false;
    }

private:
    bool is_temporary(const std::string& container) {
        if (carries_hazard_.count(container) > 0 ||
            dynamic_cast<const types::Scalar*>(&function_.type(container)) == nullptr) {
            return false;
        }
        analysis::Users& users = manager_.get<analysis::Users>();
        analysis::DataDependencyAnalysis& definitions = manager_.get<analysis::DataDependencyAnalysis>();
        for (analysis::User* write : analysis::UsersView(users, outer_.root()).writes(container)) {
            try {
                for (const analysis::User* read : definitions.defines(*write)) {
                    if (read->element() == nullptr || !analysis::Users::lies_inside(*read, outer_)) {
                        return false;
                    }
                }
            } catch (const std::out_of_range&) {
                return false;
            }
        }
        return true;
    }

    analysis::AnalysisManager& manager_;
    const StructuredKREL& function_;
    scf::StructuredLoop& outer_;
    std::set<std::string> carries_hazard_;
    std::set<std::string> exempt_;
    std::set<std::string> refused_;
};

}  // namespace

LoopInterchange::LoopInterchange(scf::StructuredLoop& outer_loop, scf::StructuredLoop& inner_loop)
    : outer_loop_(outer_loop), inner_loop_(inner_loop) {}

std::string LoopInterchange::name() const {
    return "LoopInterchange";
}

// The checks that do not look at distances: perfect nesting, exits, header inputs, exit values.
bool LoopInterchange::nest_is_separable(analysis::AnalysisManager& analysis_manager) {
    scf::Sequence& body = outer_loop_.root();
    return body.size() == 1 && &body.at(0) == &inner_loop_ && headers_are_separable(analysis_manager);
}

bool LoopInterchange::headers_are_separable(analysis::AnalysisManager& analysis_manager) {
    if (has_break_or_return(inner_loop_)) {
        return false;
    }
    const sym::Symbol& i = outer_loop_.indvar();
    const sym::Symbol& j = inner_loop_.indvar();
    const std::set<std::string> written = written_containers(inner_loop_);
    if (written.count(i->get_name()) > 0 || written.count(j->get_name()) > 0) {
        return false;
    }
    for (const scf::StructuredLoop* loop : {&outer_loop_, &inner_loop_}) {
        for (const sym::Expression& e : {loop->init(), sym::Expression(loop->condition()), loop->update()}) {
            if (reads_any(e, written)) {
                return false;
            }
            // The outer header runs once per new inner loop, where j has no value of its own.
            if (loop == &outer_loop_ && sym::uses(e, j)) {
                return false;
            }
        }
    }
    return !analysis::exit_value_may_be_read(analysis_manager, outer_loop_) &&
           !analysis::exit_value_may_be_read(analysis_manager, inner_loop_);
}

bool LoopInterchange::distances_allow(builder::StructuredKRELBuilder& builder,
                                      analysis::AnalysisManager& analysis_manager) {
    analysis::Users& users = analysis_manager.get<analysis::Users>();
    const analysis::UsersView view(users, inner_loop_.root());
    if (!view.views().empty() || !view.moves().empty()) {
        return false;
    }
    // The distances are kept per container name: a written buffer the nest reaches under two names (a
    // view and the array) has pairs they miss.
    const analysis::AliasFootprint footprint =
        analysis::alias_footprint(builder.subject(), analysis_manager, outer_loop_);
    if (analysis::footprints_meet(footprint, footprint)) {
        return false;
    }
    auto& dependences = analysis_manager.get<analysis::LoopCarriedDependencyAnalysis>();
    if (!dependences.available(outer_loop_) || !dependences.available(inner_loop_)) {
        return false;
    }
    const std::string& i = outer_loop_.indvar()->get_name();
    const std::string& j = inner_loop_.indvar()->get_name();
    ExemptContainers exempt(analysis_manager, builder.subject(), outer_loop_, inner_loop_, dependences);
    for (scf::StructuredLoop* loop : {&outer_loop_, &inner_loop_}) {
        const bool carried_by_outer = loop == &outer_loop_;
        for (const LoopCarriedDependencyPair& pair : dependences.pairs(*loop)) {
            const std::string& container = pair.source->container();
            if (container == i || container == j) {
                continue;
            }
            if (pair.deltas.deltas.empty()) {
                if (exempt.contains(container)) {
                    continue;
                }
                return false;
            }
            if (!distances_keep_order(pair.deltas, i, j, carried_by_outer)) {
                return false;
            }
        }
    }
    return true;
}

bool LoopInterchange::can_be_applied(builder::StructuredKRELBuilder& builder,
                                     analysis::AnalysisManager& analysis_manager) {
    if (!nest_shape(outer_loop_, inner_loop_).valid || !nest_is_separable(analysis_manager)) {
        return false;
    }
    // The outer iterations are independent: no distance of the nest has a negative inner component.
    if (outer_loop_.element_type() == ElementType_Map) {
        return true;
    }
    return distances_allow(builder, analysis_manager);
}

bool LoopInterchange::can_be_applied_once_alone(analysis::AnalysisManager& analysis_manager) {
    return outer_loop_.element_type() == ElementType_Map && inner_loop_.get_parent() != nullptr &&
           inner_loop_.get_parent()->get_parent() == &outer_loop_ &&
           nest_shape(outer_loop_, inner_loop_).valid && headers_are_separable(analysis_manager);
}

namespace {

// A loop of the given loop's kind, schedule, reductions and debug information, with the header given,
// directly after `after` in the sequence.
scf::StructuredLoop& add_loop_like(builder::StructuredKRELBuilder& builder, scf::Sequence& parent,
                                   const scf::ControlFlowNode& after, const scf::StructuredLoop& like,
                                   const sym::Condition& condition, const sym::Expression& init) {
    switch (like.element_type()) {
    case ElementType_Map:
        return builder.add_map_after(parent, after, like.indvar(), condition, init, like.update(),
                                     like.schedule_type(), like.debug_info());
    case ElementType_Reduce:
        return builder.add_reduce_after(parent, after, like.indvar(), condition, init, like.update(),
                                        static_cast<const scf::Reduce&>(like).reductions(),
                                        like.schedule_type(), like.debug_info());
    default:
        return builder.add_for_after(parent, after, like.indvar(), condition, init, like.update(),
                                     like.debug_info());
    }
}

}  // namespace

void LoopInterchange::apply(builder::StructuredKRELBuilder& builder,
                            analysis::AnalysisManager& analysis_manager) {
    auto& parent = static_cast<scf::Sequence&>(*outer_loop_.get_parent());
    const int index = parent.index(outer_loop_);
    scf::Sequence& outer_body = outer_loop_.root();
    const NestShape shape = nest_shape(outer_loop_, inner_loop_);

    sym::Condition outer_condition = inner_loop_.condition();
    sym::Expression outer_init = inner_loop_.init();
    sym::Condition inner_condition = outer_loop_.condition();
    sym::Expression inner_init = outer_loop_.init();
    if (!shape.rectangular) {
        const ParallelogramHeaders headers = parallelogram_headers(outer_loop_, inner_loop_, shape);
        outer_condition = sym::Lt(inner_loop_.indvar(), headers.j_end);
        outer_init = headers.j_start;
        inner_condition = sym::Lt(outer_loop_.indvar(), headers.i_hi);
        inner_init = headers.i_lo;
    }
    scf::StructuredLoop& new_outer =
        add_loop_like(builder, parent, outer_loop_, inner_loop_, outer_condition, outer_init);
    scf::StructuredLoop& new_inner =
        add_loop_like(builder, outer_body, inner_loop_, outer_loop_, inner_condition, inner_init);
    builder.move_children(inner_loop_.root(), new_inner.root());
    builder.move_children(outer_body, new_outer.root());
    builder.remove_child(new_outer.root(), 0);
    builder.remove_child(parent, static_cast<std::size_t>(index));
    analysis_manager.invalidate_all();
    new_outer_loop_ = &new_outer;
    new_inner_loop_ = &new_inner;
    applied_ = true;
}

void LoopInterchange::to_json(nlohmann::json& j) const {
    write_description(j, name(), nlohmann::json::object(), {&outer_loop_, &inner_loop_});
}

LoopInterchange LoopInterchange::from_json(builder::StructuredKRELBuilder& builder, const nlohmann::json& j) {
    const std::uint64_t outer_id = read_element_id(j, "0", "LoopInterchange");
    const std::uint64_t inner_id = read_element_id(j, "1", "LoopInterchange");
    Element& outer = find_described_element(builder, outer_id, kInterchangeErrors);
    Element& inner = find_described_element(builder, inner_id, kInterchangeErrors);
    return LoopInterchange(as_described_loop(outer, outer_id, kInterchangeErrors),
                           as_described_loop(inner, inner_id, kInterchangeErrors));
}

scf::StructuredLoop* LoopInterchange::new_outer_loop() const {
    if (!applied_) {
        throw InvalidKRELException("Transformation has not been applied yet.");
    }
    return new_outer_loop_;
}

scf::StructuredLoop* LoopInterchange::new_inner_loop() const {
    if (!applied_) {
        throw InvalidKRELException("Transformation has not been applied yet.");
    }
    return new_inner_loop_;
}

}  // namespace krel::transformations
