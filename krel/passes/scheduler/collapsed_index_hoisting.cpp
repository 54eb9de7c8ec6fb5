/*
 * Moves repeated index arithmetic out of a map's body and a costly bound out of its loop
 * condition. A walk over the body gathers the divisions of the map's index that may be computed
 * early, then the call-bearing subterms of those divisions that do not depend on the index. Each
 * gathered term gets a new container, the body is rewritten to read the containers, and assignment
 * blocks are placed before the map and at the top of its body. All checks and gathering finish
 * before the first edit, so a map that is turned down keeps its code.
 */
#include "krel/passes/scheduler/collapsed_index_hoisting.h"

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/stable_sort.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/structured/while.h"
#include "krel/transformations/loop_legality.h"

namespace krel::passes::scheduler {

namespace scf = structured_control_flow;
namespace sym = symbolic;

namespace index_hoisting {

// To the symbolic library these are plain function symbols, so name and argument count are what
// identify them. has_call relies on this to leave them out of the calls.
bool is_division(const sym::Expression& e) {
    if (!symcore::is_a<symcore::FunctionSymbol>(*e)) {
        return false;
    }
    const std::string& name = symcore::down_cast<const symcore::FunctionSymbol&>(*e).get_name();
    return (name == "idiv" || name == "imod") && e->get_args().size() == 2;
}

bool is_nonzero_integer(const sym::Expression& e) {
    return symcore::is_a<symcore::Integer>(*e) && !symcore::down_cast<const symcore::Integer&>(*e).is_zero();
}

// What the printers spell as a call of the run-time library or of the C library.
bool has_call(const sym::Expression& e) {
    if (symcore::is_a<symcore::Max>(*e) || symcore::is_a<symcore::Min>(*e) ||
        symcore::is_a<symcore::Ceiling>(*e) || symcore::is_a<symcore::Pow>(*e) ||
        (symcore::is_a<symcore::FunctionSymbol>(*e) && !is_division(e))) {
        return true;
    }
    const symcore::vec_basic args = e->get_args();
    return std::any_of(args.begin(), args.end(), has_call);
}

std::size_t node_count(const sym::Expression& e) {
    // Counts the expression as a tree, so a term always counts more than any term inside it:
    // idiv(c, Q) gives 3 and imod(idiv(c, Q), P) gives 5. largest_first depends on that.
    std::size_t count = 1;
    for (const sym::Expression& arg : e->get_args()) {
        count += node_count(arg);
    }
    return count;
}

// The factors of a product, powers by their bases; integer factors are left out.
std::vector<sym::Expression> factors(const sym::Expression& e) {
    // For example, 4*N*M**2 yields N and M, and a plain integer yields an empty list.
    const symcore::vec_basic terms = symcore::is_a<symcore::Mul>(*e) ? e->get_args() : symcore::vec_basic{e};
    std::vector<sym::Expression> result;
    for (const sym::Expression& term : terms) {
        if (symcore::is_a<symcore::Integer>(*term)) {
            continue;
        }
        // A non-zero M**2 implies a non-zero M, so the base can stand for the power. With any
        // other exponent, such as a symbolic one, the term stays whole.
        if (symcore::is_a<symcore::Pow>(*term)) {
            const auto& power = symcore::down_cast<const symcore::Pow&>(*term);
            if (symcore::is_a<symcore::Integer>(*power.get_exp()) &&
                symcore::down_cast<const symcore::Integer&>(*power.get_exp()).is_positive()) {
                result.push_back(power.get_base());
                continue;
            }
        }
        result.push_back(term);
    }
    return result;
}

// Every division in e divides by a non-zero integer or, when `bound_factors` is given, by a product of
// factors of the bound.
bool divisors_cannot_be_zero(const sym::Expression& e, const std::vector<sym::Expression>* bound_factors) {
    // A hoisted division also runs when the branch that held it would not, so its divisor has to
    // be non-zero on its own account and not by virtue of a guard in the body.
    if (is_division(e)) {
        const sym::Expression divisor = e->get_args()[1];
        if (!is_nonzero_integer(divisor)) {
            if (bound_factors == nullptr || symcore::is_a<symcore::Integer>(*divisor)) {
                return false;
            }
            // With the bound P*Q, the divisors Q and 2*Q pass, while Q+1 fails because it is no
            // factor. An iteration runs only when 0 <= c < P*Q, so neither P nor Q is zero there.
            for (const sym::Expression& factor : factors(divisor)) {
                if (std::none_of(bound_factors->begin(), bound_factors->end(),
                                 [&](const sym::Expression& b) { return sym::eq(b, factor); })) {
                    return false;
                }
            }
        }
    }
    // Divisions can be nested in the dividend or the divisor, so the arguments are checked even
    // when this level passes.
    for (const sym::Expression& arg : e->get_args()) {
        if (!divisors_cannot_be_zero(arg, bound_factors)) {
            return false;
        }
    }
    return true;
}

// Every expression of the subtree: subsets, loop headers, branch conditions, assigned values.
void visit_expressions(scf::ControlFlowNode& node, const std::function<void(const sym::Expression&)>& visit) {
    if (auto* sequence = dynamic_cast<scf::Sequence*>(&node); sequence != nullptr) {
        for (std::size_t k = 0; k < sequence->size(); ++k) {
            visit_expressions(sequence->at(k), visit);
        }
    } else if (auto* block = dynamic_cast<scf::Block*>(&node); block != nullptr) {
        for (const data_flow::Memlet& memlet : block->dataflow().edges()) {
            for (const sym::Expression& index : memlet.subset()) {
                visit(index);
            }
        }
    } else if (auto* assignments = dynamic_cast<scf::AssignmentBlock*>(&node); assignments != nullptr) {
        // Only the assigned value is visited; the target is a container being written, not an
        // expression to hoist.
        for (const auto& [target, value] : assignments->assignments()) {
            visit(value);
        }
    } else if (auto* loop = dynamic_cast<scf::StructuredLoop*>(&node); loop != nullptr) {
        visit(loop->init());
        visit(sym::Expression(loop->condition()));
        visit(loop->update());
        visit_expressions(loop->root(), visit);
    } else if (auto* while_loop = dynamic_cast<scf::While*>(&node); while_loop != nullptr) {
        visit_expressions(while_loop->root(), visit);
    } else if (auto* if_else = dynamic_cast<scf::IfElse*>(&node); if_else != nullptr) {
        for (std::size_t k = 0; k < if_else->size(); ++k) {
            visit(sym::Expression(if_else->at(k).second));
            visit_expressions(if_else->at(k).first, visit);
        }
    }
}

// Holds what decides whether a term of one map may move, and gathers the terms that may. Build it
// before the map is edited, since the set of written containers is taken in the constructor.
class IndexHoisting {
public:
    IndexHoisting(scf::Map& map, const sym::Expression& bound)
        : index_(map.indvar()), bound_factors_(factors(bound)),
          written_(transformations::written_containers(map)) {}

    // The largest divisions of the index in e that may be computed at the top of an iteration.
    void collect_indices(const sym::Expression& e) {
        if (e.is_null()) {
            return;
        }
        // A division that fails a test is not given up whole: in imod(idiv(c, Q), P) with P
        // written by the body, the descent below still finds idiv(c, Q). One that passes ends the
        // descent, so its inner divisions are not gathered from this expression.
        if (is_division(e) && sym::uses(e, index_) && reads_only_invariants(e, true) &&
            divisors_cannot_be_zero(e, &bound_factors_)) {
            indices.insert(e);
            return;
        }
        for (const sym::Expression& arg : e->get_args()) {
            collect_indices(arg);
        }
    }

    // The largest subterms with calls of e that may be computed before the map.
    void collect_extents(const sym::Expression& e) {
        if (!has_call(e)) {
            return;
        }
        // Code in front of the map runs even when the map has no iterations, so the bound proves
        // nothing about divisors here. The null argument therefore admits non-zero integer
        // divisors only.
        if (!sym::uses(e, index_) && reads_only_invariants(e, false) && divisors_cannot_be_zero(e, nullptr)) {
            extents.insert(e);
            return;
        }
        for (const sym::Expression& arg : e->get_args()) {
            collect_extents(arg);
        }
    }

    // As sets, these keep one entry for a term found in several accesses, so the accesses share
    // one container.
    sym::ExpressionSet indices;
    sym::ExpressionSet extents;

private:
    bool reads_only_invariants(const sym::Expression& e, bool index_allowed) const {
        for (const sym::Symbol& atom : sym::atoms(e)) {
            // The index is judged by index_allowed alone and not by the written set, since it
            // holds one value throughout an iteration.
            const bool is_index = sym::eq(atom, index_);
            if ((is_index && !index_allowed) || (!is_index && written_.count(atom->get_name()) > 0)) {
                return false;
            }
        }
        return true;
    }

    sym::Symbol index_;
    std::vector<sym::Expression> bound_factors_;
    std::set<std::string> written_;
};

// One new container per expression, of the index's type; the expressions in the order given.
std::vector<std::pair<sym::Symbol, sym::Expression>> name_all(builder::StructuredKRELBuilder& builder,
                                                              const std::string& stem,
                                                              const types::IType& type,
                                                              const std::vector<sym::Expression>& values) {
    std::vector<std::pair<sym::Symbol, sym::Expression>> named;
    for (const sym::Expression& value : values) {
        // The container is added before the next name is sought, so terms with the same stem get
        // different names.
        const std::string name = builder.find_new_name(stem);
        builder.add_container(name, type);
        named.emplace_back(sym::symbol(name), value);
    }
    return named;
}

// Larger terms first, so that no term is rewritten before a term that contains it.
std::vector<sym::Expression> largest_first(const sym::ExpressionSet& terms) {
    // The set can hold a term and its subterm, found in different accesses. Replacing idiv(c, Q)
    // first would turn imod(idiv(c, Q), P) into a form that the later search for it no longer
    // matches.
    std::vector<sym::Expression> ordered(terms.begin(), terms.end());
    krel::stable_sort(ordered.begin(), ordered.end(), [](const sym::Expression& a, const sym::Expression& b) {
        return node_count(a) > node_count(b);
    });
    return ordered;
}

}  // namespace index_hoisting

using index_hoisting::has_call;

bool hoist_collapsed_indices(builder::StructuredKRELBuilder& builder,
                             analysis::AnalysisManager& analysis_manager, scf::Map& map) {
    const sym::Expression bound = map.canonical_bound_upper();
    // The start must be a non-negative integer because the divisor argument rests on 0 <= index <
    // bound. The condition may hold nothing but the upper bound, since it can be replaced below by
    // a single comparison.
    if (bound.is_null() || !map.is_contiguous() ||
        !transformations::condition_only_bounds_indvar_above(map) ||
        !symcore::is_a<symcore::Integer>(*map.init()) ||
        symcore::down_cast<const symcore::Integer&>(*map.init()).is_negative()) {
        return false;
    }
    auto* parent = dynamic_cast<scf::Sequence*>(map.get_parent());
    if (parent == nullptr) {
        throw InvalidKRELException("Map " + std::to_string(map.element_id()) + " is not in a sequence");
    }
    index_hoisting::IndexHoisting hoisting(map, bound);
    index_hoisting::visit_expressions(map.root(),
                                      [&](const sym::Expression& e) { hoisting.collect_indices(e); });
    // Extents are sought only inside the gathered indices: for idiv(c, min(Q, 8)) the extent is
    // min(Q, 8).
    for (const sym::Expression& index : hoisting.indices) {
        hoisting.collect_extents(index);
    }
    const bool hoist_bound = has_call(bound);
    // Returns before any container is created, so an unchanged map leaves no unused names behind.
    if (hoisting.indices.empty() && !hoist_bound) {
        return false;
    }

    const std::string& stem = map.indvar()->get_name();
    const types::IType& type = builder.subject().type(stem);
    const auto extents = index_hoisting::name_all(builder, stem + "_extent", type,
                                                  index_hoisting::largest_first(hoisting.extents));
    const auto indices = index_hoisting::name_all(builder, stem + "_index", type,
                                                  index_hoisting::largest_first(hoisting.indices));
    sym::ExpressionMap extent_names;
    scf::Assignments before;
    for (const auto& [name, value] : extents) {
        extent_names[value] = name;
        before[name] = value;
    }
    sym::Condition condition = map.condition();
    if (hoist_bound) {
        const std::string name = builder.find_new_name(stem + "_bound");
        builder.add_container(name, type);
        before[sym::symbol(name)] = bound;
        condition = sym::Lt(map.indvar(), sym::symbol(name));
    }
    // Both blocks compute from the values the map's header reads: the extents and the bound in front
    // of the map, the indices from those at the top of each iteration.
    scf::Assignments per_iteration;
    for (const auto& [name, value] : indices) {
        // The extents go into the assigned value only. The body still holds the original term, so
        // the replacement below has to search for the unsubstituted value.
        per_iteration[name] = sym::substitute({value}, extent_names).front();
        // The children are rewritten one by one, which keeps the replacement away from the map's
        // own header.
        for (std::size_t k = 0; k < map.root().size(); ++k) {
            map.root().at(k).replace(value, sym::Expression(name));
        }
    }
    if (!before.empty()) {
        builder.add_assignments_before(*parent, map, before, map.debug_info());
    }
    builder.update_loop(map, map.indvar(), condition, map.init(), map.update());
    // Inserted only after the body was rewritten; otherwise the replacement would also hit these
    // assignments and turn c_index = idiv(c, Q) into c_index = c_index.
    if (!per_iteration.empty()) {
        builder.add_assignments_at(map.root(), 0, per_iteration, map.debug_info());
    }
    analysis_manager.invalidate_all();
    return true;
}

}  // namespace krel::passes::scheduler
