#include "krel/passes/symbol_evolution.h"

#include <optional>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/users.h"
#include "krel/analysis/users_view.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/structured/while.h"
#include "krel/passes/primitive_width.h"
#include "krel/passes/structural_walk.h"
#include "krel/symbolic/polynomials.h"
#include "krel/symbolic/simplification.h"

namespace krel::passes {

namespace scf = structured_control_flow;

namespace symbol_evolution_detail {

using Names = std::set<std::string>;

bool provably_equal(const symbolic::Expression& p, const symbolic::Expression& q) {
    if (symbolic::eq(p, q)) {
        return true;
    }
    const symbolic::Expression difference = symbolic::simplify(symbolic::expand(symbolic::sub(p, q)));
    return symcore::is_a<symcore::Integer>(*difference) && symbolic::eq(difference, symbolic::zero());
}

bool mentions_any(const symbolic::Expression& e, const Names& names) {
    for (const symbolic::Symbol& atom : symbolic::atoms(e)) {
        if (names.count(atom->get_name()) > 0) {
            return true;
        }
    }
    return false;
}

symbolic::Expression coefficient_of(const symbolic::AffineCoefficients& coefficients,
                                    const symbolic::Symbol& s) {
    const auto it = coefficients.find(s);
    return it == coefficients.end() ? symbolic::zero() : it->second;
}

struct AffineUpdate {
    bool valid = false;
    symbolic::Expression a;
    symbolic::Expression b;
    symbolic::Expression c;
};

AffineUpdate affine_update(const symbolic::Expression& u, const symbolic::Symbol& x,
                           const symbolic::Symbol& i, const Names& written) {
    const symbolic::Polynomial poly = symbolic::polynomial(u, {x, i});
    if (poly == nullptr) {
        return {};
    }
    const symbolic::AffineCoefficients coefficients = symbolic::affine_coefficients(poly);
    if (coefficients.empty()) {
        return {};
    }
    AffineUpdate update{true, coefficient_of(coefficients, x), coefficient_of(coefficients, i),
                        coefficient_of(coefficients, symbolic::affine_constant_key())};
    if (mentions_any(update.a, written) || mentions_any(update.b, written) ||
        mentions_any(update.c, written)) {
        return {};
    }
    return update;
}

// The value of x at the top of the iteration with induction value i; null when there is none.
symbolic::Expression closed_form(const symbolic::Symbol& i, const symbolic::Expression& i_start, long stride,
                                 const symbolic::Expression& x_start, const AffineUpdate& update) {
    if (provably_equal(update.a, symbolic::one()) && provably_equal(update.b, symbolic::zero())) {
        const symbolic::Expression d =
            stride == 1    ? symbolic::sub(i, i_start)
            : stride == -1 ? symbolic::sub(i_start, i)
                           : symbolic::div(symbolic::sub(i, i_start), symbolic::integer(stride));
        return symbolic::add(x_start, symbolic::mul(update.c, d));
    }
    if (provably_equal(update.a, symbolic::zero())) {
        const symbolic::Expression f =
            symbolic::add(symbolic::mul(update.b, symbolic::sub(i, symbolic::integer(stride))), update.c);
        if (provably_equal(symbolic::subs(f, i, i_start), x_start)) {
            return f;
        }
    }
    return symbolic::Expression();
}

// The names of the integer and boolean scalars written in the view.
Names written_symbols(const StructuredKREL& function, const analysis::UsersView& view) {
    Names names;
    for (const analysis::User* user : view.writes()) {
        const std::string& name = user->container();
        if (function.exists(name) && function.type(name).type_id() == types::TypeID::Scalar &&
            is_symbol_kind(function.type(name).primitive_type())) {
            names.insert(name);
        }
    }
    return names;
}

// The value the loop leaves in x: the closed form at the induction variable's value after the loop. A
// for loop leaves that value in its variable; for the other loops it is the start advanced by the
// exact trip count, or unknown (null).
symbolic::Expression exit_value(const scf::StructuredLoop& loop, const symbolic::Expression& f, long stride) {
    if (loop.element_type() == ElementType_For) {
        return f;
    }
    const symbolic::Expression trips = loop.num_iterations();
    if (trips == nullptr) {
        return trips;
    }
    return symbolic::subs(f, loop.indvar(),
                          symbolic::add(loop.init(), symbolic::mul(symbolic::integer(stride), trips)));
}

struct Rewrite {
    symbolic::Symbol x;
    scf::AssignmentBlock* update_block = nullptr;
    symbolic::Expression top;
    symbolic::Expression exit;
};

// Whether some child of `parent` strictly between positions `from` and `to` writes one of the names.
bool written_between(analysis::Users& users, const scf::Sequence& parent, std::size_t from, std::size_t to,
                     const Names& names) {
    for (std::size_t k = from + 1; k < to; ++k) {
        // An assignment block is read directly: it may be one this run put after a loop, which the
        // analyses of the round do not know.
        if (parent.at(k).element_type() == ElementType_AssignmentBlock) {
            for (const auto& [symbol, value] :
                 static_cast<const scf::AssignmentBlock&>(parent.at(k)).assignments()) {
                if (names.count(symbol->get_name()) > 0) {
                    return true;
                }
            }
            continue;
        }
        const analysis::UsersView between(users, parent.at(k));
        for (const std::string& name : names) {
            if (!between.writes(name).empty()) {
                return true;
            }
        }
    }
    return false;
}

std::optional<Rewrite> candidate(analysis::Users& users, const analysis::UsersView& body_view,
                                 scf::Sequence& parent, scf::StructuredLoop& loop,
                                 scf::AssignmentBlock* after, const std::string& n, const Names& written,
                                 long stride) {
    const symbolic::Symbol x = symbolic::symbol(n);
    const symbolic::Symbol& i = loop.indvar();
    if (after != nullptr && after->assignments().count(x) > 0) {
        return std::nullopt;
    }
    const auto updates = body_view.writes(n);
    if (updates.size() != 1 || updates.front()->element() == nullptr ||
        updates.front()->element()->element_type() != ElementType_AssignmentBlock) {
        return std::nullopt;
    }
    auto* update_block = static_cast<scf::AssignmentBlock*>(updates.front()->element());
    scf::Sequence& body = loop.root();
    if (body.index(*update_block) < 0 || update_block->assignments().count(x) == 0) {
        return std::nullopt;
    }
    const symbolic::Expression u = update_block->assignments().at(x);
    const auto& all_writes = users.writes(n);
    if (all_writes.size() != 2) {
        return std::nullopt;
    }
    const analysis::User* initial =
        all_writes.front() == updates.front() ? all_writes.back() : all_writes.front();
    if (initial->element() == nullptr || initial->element()->element_type() != ElementType_AssignmentBlock) {
        return std::nullopt;
    }
    // The start value is assigned before the loop in the same sequence, so it is what the loop starts
    // from on every path.
    const auto& initial_block = static_cast<const scf::AssignmentBlock&>(*initial->element());
    const int initial_index = parent.index(initial_block);
    const int loop_index = parent.index(loop);
    if (initial_index < 0 || initial_index >= loop_index || initial_block.assignments().count(x) == 0) {
        return std::nullopt;
    }
    const symbolic::Expression x_start = initial_block.assignments().at(x);
    const AffineUpdate update = affine_update(u, x, i, written);
    if (!update.valid) {
        return std::nullopt;
    }
    // The start value keeps its value from its block to the end of the loop: it reads nothing the loop
    // writes, nothing its own block assigns and nothing written in between.
    Names start_reads;
    for (const symbolic::Symbol& atom : symbolic::atoms(x_start)) {
        if (atom->get_name() == n || atom->get_name() == i->get_name() ||
            written.count(atom->get_name()) > 0 || initial_block.assignments().count(atom) > 0) {
            return std::nullopt;
        }
        start_reads.insert(atom->get_name());
    }
    if (written_between(users, parent, static_cast<std::size_t>(initial_index),
                        static_cast<std::size_t>(loop_index), start_reads)) {
        return std::nullopt;
    }
    const symbolic::Expression top = closed_form(i, loop.init(), stride, x_start, update);
    if (top == nullptr) {
        return std::nullopt;
    }
    // Nothing in the body reads x after its update; the header, which the body's view leaves out, does
    // not read it at all.
    for (const analysis::User* user : body_view.all_uses_after(*updates.front())) {
        if (user->container() == n) {
            return std::nullopt;
        }
    }
    const Names own{n};
    if (mentions_any(loop.init(), own) || mentions_any(loop.update(), own) ||
        mentions_any(loop.condition(), own)) {
        return std::nullopt;
    }
    const symbolic::Expression exit = exit_value(loop, top, stride);
    if (exit == nullptr) {
        return std::nullopt;
    }
    return Rewrite{x, update_block, top, exit};
}

void collect_loops(scf::ControlFlowNode& node,
                   std::vector<std::pair<scf::StructuredLoop*, scf::Sequence*>>& loops) {
    switch (node.element_type()) {
    case ElementType_Sequence: {
        auto& sequence = static_cast<scf::Sequence&>(node);
        for (std::size_t k = 0; k < sequence.size(); ++k) {
            scf::ControlFlowNode& child = sequence.at(k);
            collect_loops(child, loops);
            const ElementType type = child.element_type();
            if (type == ElementType_For || type == ElementType_Map || type == ElementType_Reduce) {
                loops.emplace_back(static_cast<scf::StructuredLoop*>(&child), &sequence);
            }
        }
        break;
    }
    case ElementType_While:
        collect_loops(static_cast<scf::While&>(node).root(), loops);
        break;
    case ElementType_For:
    case ElementType_Map:
    case ElementType_Reduce:
        collect_loops(static_cast<scf::StructuredLoop&>(node).root(), loops);
        break;
    case ElementType_IfElse: {
        auto& if_else = static_cast<scf::IfElse&>(node);
        for (std::size_t k = 0; k < if_else.size(); ++k) {
            collect_loops(if_else.at(k).first, loops);
        }
        break;
    }
    default:
        break;
    }
}

}  // namespace symbol_evolution_detail

bool SymbolEvolution::eliminate_symbols(builder::StructuredKRELBuilder& builder,
                                        analysis::AnalysisManager& analysis_manager, scf::Sequence& parent,
                                        scf::StructuredLoop& loop, scf::AssignmentBlock* after) {
    namespace sed = symbol_evolution_detail;
    scf::Sequence& body = loop.root();
    if (body.size() == 0 || loop.indvar() == nullptr || loop.init() == nullptr || loop.update() == nullptr ||
        loop.condition() == nullptr) {
        return false;
    }
    const auto stride_constant = loop.stride();
    if (stride_constant.is_null() || stride_constant->is_zero() || !stride_constant->is_small()) {
        return false;
    }
    const long stride = stride_constant->small();
    // A break or continue would end an iteration before the update or the loop before its count.
    if (has_jump_outside_loops(body, false)) {
        return false;
    }
    auto& users = analysis_manager.get<analysis::Users>();
    const analysis::UsersView view(users, body);
    const sed::Names written = sed::written_symbols(builder.subject(), view);
    const std::string& indvar = loop.indvar()->get_name();
    if (written.empty() || written.count(indvar) > 0 || sed::mentions_any(loop.init(), written) ||
        sed::mentions_any(loop.init(), sed::Names{indvar})) {
        return false;
    }
    for (const std::string& n : written) {
        const auto rewrite = sed::candidate(users, view, parent, loop, after, n, written, stride);
        if (!rewrite) {
            continue;
        }
        builder.add_assignments_before(body, body.at(0), {{rewrite->x, rewrite->top}},
                                       body.at(0).debug_info());
        rewrite->update_block->assignments().erase(rewrite->x);
        if (after != nullptr) {
            after->assignments()[rewrite->x] = rewrite->exit;
        } else {
            builder.add_assignments_after(parent, loop, {{rewrite->x, rewrite->exit}}, loop.debug_info());
        }
        return true;
    }
    return false;
}

bool SymbolEvolution::run_pass(builder::StructuredKRELBuilder& builder,
                               analysis::AnalysisManager& analysis_manager) {
    std::vector<std::pair<scf::StructuredLoop*, scf::Sequence*>> loops;
    symbol_evolution_detail::collect_loops(builder.subject().root(), loops);
    // In rounds, each with the analyses of the tree as the round found it. A rewrite changes the loop's
    // body and adds an assignment block after it, which the tests of other loops read directly, so a
    // later loop is tested on the same analyses unless it contains a rewritten loop; such loops, and a
    // rewritten loop's further symbols, wait for the next round. Rounds are as many as the most symbols
    // one loop gives up (or rewritten loops are nested), instead of one fresh analysis per rewrite.
    bool changed = false;
    for (bool again = true; again;) {
        again = false;
        std::unordered_set<const scf::ControlFlowNode*> touched;
        for (const auto& [loop, parent] : loops) {
            if (parent->index(*loop) == -1) {
                continue;
            }
            if (touched.count(loop) > 0) {
                again = true;
                continue;
            }
            if (eliminate_symbols(builder, analysis_manager, *parent, *loop, nullptr)) {
                changed = true;
                again = true;
                for (const scf::ControlFlowNode* up = loop; up != nullptr; up = up->get_parent()) {
                    touched.insert(up);
                }
            }
        }
        if (again) {
            analysis_manager.invalidate_all();
        }
    }
    return changed;
}

}  // namespace krel::passes
