#include "krel/codegen/omp/omp_region_work.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/users.h"
#include "krel/analysis/users_view.h"
#include "krel/codegen/language_extensions/language_extension.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/symbolic/simplification.h"
#include "krel/symbolic/symbolic.h"
#include "krel/text/pretty_printer.h"
#include "symcore/functions.h"
#include "symcore/subs.h"

namespace krel::omp {

namespace {

namespace scf = structured_control_flow;

// A count of statements, as an expression to test and as the text that computes it in floating point:
// the product of a nest's extents may not fit 64 bits where each extent does.
struct Count {
    symbolic::Expression value;
    std::string text;
};

Count constant(std::int64_t value) {
    return {symbolic::integer(value), std::to_string(value) + ".0"};
}

// Constants are folded, so that a nest of constant extents is decided here and a text holds no 0 + or * 1.
Count folded(symbolic::Expression value, std::string text) {
    if (const std::optional<std::int64_t> known = symbolic::int64_constant(value)) {
        return constant(*known);
    }
    return {std::move(value), std::move(text)};
}

Count sum(const Count& a, const Count& b) {
    if (symbolic::eq(a.value, symbolic::zero())) {
        return b;
    }
    if (symbolic::eq(b.value, symbolic::zero())) {
        return a;
    }
    return folded(symbolic::add(a.value, b.value), "(" + a.text + " + " + b.text + ")");
}

// The sum of the counts of `parts` parts, part(k) for each k; empty where one is: a count that one part
// leaves unknown is unknown.
template <typename Part> std::optional<Count> total_of(std::size_t parts, Part part) {
    std::optional<Count> total = constant(0);
    for (std::size_t k = 0; total && k < parts; ++k) {
        const std::optional<Count> next = part(k);
        total = next ? std::optional<Count>(sum(*total, *next)) : std::nullopt;
    }
    return total;
}

// Expanded inside maxima and minima too, where an extent's index was replaced (max(0, n - i) at i = n - 1
// is max(0, 1)).
symbolic::Expression expanded(const symbolic::Expression& e) {
    if (symcore::is_a<symcore::Max>(*e) || symcore::is_a<symcore::Min>(*e)) {
        symcore::vec_basic args = e->get_args();
        for (symbolic::Expression& arg : args) {
            arg = expanded(arg);
        }
        return symbolic::simplify(symcore::is_a<symcore::Max>(*e) ? symcore::max(args) : symcore::min(args));
    }
    return symbolic::simplify(symbolic::expand(e));
}

bool is_division(const symbolic::Expression& e) {
    if (!symcore::is_a<symcore::FunctionSymbol>(*e)) {
        return false;
    }
    const auto& call = symcore::down_cast<const symcore::FunctionSymbol&>(*e);
    return (call.get_name() == "idiv" || call.get_name() == "imod") && call.get_vec().size() == 2;
}

// The outermost divisions and remainders of e, in `found`.
void collect_divisions(const symbolic::Expression& e, symcore::vec_basic& found) {
    if (is_division(e)) {
        found.push_back(e);
        return;
    }
    for (const symbolic::Expression& arg : e->get_args()) {
        collect_divisions(arg, found);
    }
}

// The count is computed before the region starts, also where the program would never reach the loop (a
// case not taken, a loop inside one that runs no iteration, whose index the count sets to a bound that
// makes a divisor zero): each division or remainder by anything but a constant other than 0 and -1 (the
// one constant whose quotient may overflow) divides by max(divisor, 1), which is the program's divisor
// wherever the program divides and never traps. The count is an estimate, so a divisor below one only
// changes which copy of the region runs.
symbolic::Expression without_traps(const symbolic::Expression& e) {
    symcore::vec_basic divisions;
    collect_divisions(e, divisions);
    if (divisions.empty()) {
        return e;
    }
    symcore::map_basic_basic guarded;
    for (const symbolic::Expression& division : divisions) {
        const auto& call = symcore::down_cast<const symcore::FunctionSymbol&>(*division);
        const symbolic::Expression dividend = without_traps(call.get_vec()[0]);
        symbolic::Expression divisor = without_traps(call.get_vec()[1]);
        const std::optional<std::int64_t> known = symbolic::int64_constant(divisor);
        if (!known || *known == 0 || *known == -1) {
            divisor = symbolic::max(divisor, symbolic::one());
        }
        guarded[division] = symcore::function_symbol(call.get_name(), {dividend, divisor});
    }
    return symcore::xreplace(e, guarded);
}

class StatementCounter {
public:
    explicit StatementCounter(codegen::LanguageExtension& language) : language_(language) {}

    // Empty where the count is not known before the nodes run.
    std::optional<Count> of(scf::ControlFlowNode& node) {
        if (auto* block = dynamic_cast<scf::Block*>(&node)) {
            data_flow::DataFlowGraph& graph = block->dataflow();
            if (!graph.library_nodes().empty()) {
                return std::nullopt;
            }
            return constant(std::max<std::int64_t>(1, static_cast<std::int64_t>(graph.tasklets().size())));
        }
        if (auto* assignments = dynamic_cast<scf::AssignmentBlock*>(&node)) {
            // The indices a collapsed nest recovers from its one index, for instance.
            return constant(std::max<std::int64_t>(1, static_cast<std::int64_t>(assignments->size())));
        }
        if (auto* sequence = dynamic_cast<scf::Sequence*>(&node)) {
            return of_children(*sequence);
        }
        if (auto* branch = dynamic_cast<scf::IfElse*>(&node)) {
            // Every case counted: more than the one taken, so a branch never makes a region serial alone.
            return total_of(branch->size(), [&](std::size_t k) { return of_children(branch->at(k).first); });
        }
        if (auto* loop = dynamic_cast<scf::StructuredLoop*>(&node)) {
            return of_loop(*loop);
        }
        return std::nullopt;
    }

    // The indices of the loops counted, which the count must not hold.
    const std::vector<symbolic::Symbol>& indices() const { return indices_; }

private:
    std::optional<Count> of_children(scf::Sequence& sequence) {
        return total_of(sequence.size(), [&](std::size_t k) { return of(sequence.at(k)); });
    }

    // The extent at the largest of its values over the loops around (an extent set by an index of theirs,
    // a triangle's, taken at either end of that loop: it is linear in the index where it is affine).
    std::optional<Count> of_loop(scf::StructuredLoop& loop) {
        symbolic::Expression extent = loop.num_iterations();
        if (extent.is_null()) {
            return std::nullopt;
        }
        for (auto around = around_.rbegin(); around != around_.rend(); ++around) {
            const scf::StructuredLoop& outer = **around;
            if (!symbolic::uses(extent, outer.indvar())) {
                continue;
            }
            const symbolic::Expression bound = outer.canonical_bound_upper();
            const std::optional<std::int64_t> step =
                symbolic::int64_constant(symbolic::sub(outer.update(), outer.indvar()));
            if (bound.is_null() || !step || *step <= 0) {
                return std::nullopt;
            }
            const symbolic::Expression last = symbolic::sub(bound, symbolic::one());
            const auto at = [&](const symbolic::Expression& index) {
                return expanded(symbolic::subs(extent, outer.indvar(), index));
            };
            extent = symbolic::simplify(symbolic::max(at(outer.init()), at(last)));
        }
        extent = without_traps(extent);
        indices_.push_back(loop.indvar());
        around_.push_back(&loop);
        const std::optional<Count> body = of_children(loop.root());
        around_.pop_back();
        if (!body) {
            return std::nullopt;
        }
        const std::string times = "(double)(" + language_.expression(extent) + ")";
        return folded(symbolic::mul(extent, body->value),
                      symbolic::eq(body->value, symbolic::one()) ? times : times + " * " + body->text);
    }

    codegen::LanguageExtension& language_;
    std::vector<const scf::StructuredLoop*> around_;
    std::vector<symbolic::Symbol> indices_;
};

}  // namespace

std::string worth_threads_condition(codegen::LanguageExtension& language, analysis::AnalysisManager& manager,
                                    const std::vector<structured_control_flow::ControlFlowNode*>& nodes,
                                    std::size_t synchronisations) {
    StatementCounter counter(language);
    const std::optional<Count> total =
        total_of(nodes.size(), [&](std::size_t k) { return counter.of(*nodes[k]); });
    if (!total) {
        return "";
    }
    // The count is computed where the region starts: from nothing the region itself sets.
    analysis::Users& users = manager.get<analysis::Users>();
    std::unordered_set<std::string> set_inside;
    for (structured_control_flow::ControlFlowNode* node : nodes) {
        const analysis::UsersView view(users, *node);
        for (const analysis::User* write : view.writes()) {
            set_inside.insert(write->container());
        }
    }
    for (const symbolic::Symbol& index : counter.indices()) {
        set_inside.insert(index->get_name());
    }
    for (const symbolic::Symbol& atom : symbolic::atoms(total->value)) {
        if (set_inside.count(atom->get_name()) > 0) {
            return "";
        }
    }
    return "__tavio_omp_worth_threads(" + total->text + ", " +
           std::to_string(std::max<std::size_t>(1, synchronisations)) + ")";
}

void print_worth_threads_choice(codegen::PrettyPrinter& main, const std::string& condition,
                                const std::function<void()>& region, const std::function<void()>& plain) {
    if (condition.empty()) {
        region();
        return;
    }
    const auto in_block = [&](const std::function<void()>& print) {
        main << "{" << std::endl;
        main.changeIndent(4);
        print();
        main.changeIndent(-4);
        main << "}" << std::endl;
    };
    main << "if (" << condition << ")" << std::endl;
    in_block(region);
    main << "else" << std::endl;
    in_block(plain);
}

}  // namespace krel::omp
