#include "krel/passes/memlet_simplification.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <vector>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/stable_sort.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/passes/symbolic_facts.h"
#include "symcore/symcore.h"

namespace krel::passes {

namespace scf = structured_control_flow;

namespace memlet_simplification_detail {

// One term of a candidate sum: coefficient * imod(idiv(base, divisor), modulus), where a divisor of 1
// means no division and a modulus of 0 no remainder.
struct MixedRadixTerm {
    symbolic::Expression base;
    std::int64_t coefficient = 1;
    std::int64_t divisor = 1;
    std::int64_t modulus = 0;
};

// The value of an integer constant that fits in 64 bits.
std::optional<std::int64_t> small_integer(const symbolic::Expression& e) {
    if (!symcore::is_a<symcore::Integer>(*e)) {
        return std::nullopt;
    }
    const auto& value = symcore::down_cast<const symcore::Integer&>(*e);
    if (!value.is_small()) {
        return std::nullopt;
    }
    return value.small();
}

// f(argument, k) for the function named `name` with a nonzero 64-bit constant k: (argument, k).
std::optional<std::pair<symbolic::Expression, std::int64_t>>
integer_function_of(const symbolic::Expression& e, const char* name) {
    if (!symcore::is_a<symcore::FunctionSymbol>(*e)) {
        return std::nullopt;
    }
    const auto& function = symcore::down_cast<const symcore::FunctionSymbol&>(*e);
    if (function.get_name() != name || function.get_vec().size() != 2) {
        return std::nullopt;
    }
    const std::optional<std::int64_t> constant = small_integer(function.get_vec()[1]);
    // A zero divisor or modulus divides by zero when the index is evaluated: no digit of anything.
    if (!constant || *constant == 0) {
        return std::nullopt;
    }
    return std::make_pair(function.get_vec()[0], *constant);
}

// The term read as c * imod(idiv(i, D), M) with its parts optional, or nothing when its centre is not i.
std::optional<MixedRadixTerm> read_term(symbolic::Expression term, const symbolic::Symbol& indvar) {
    MixedRadixTerm result;
    if (symcore::is_a<symcore::Mul>(*term)) {
        symbolic::Expression rest = symbolic::one();
        bool found = false;
        for (const symbolic::Expression& factor : term->get_args()) {
            if (!found && symcore::is_a<symcore::Integer>(*factor)) {
                const std::optional<std::int64_t> coefficient = small_integer(factor);
                if (!coefficient) {
                    return std::nullopt;
                }
                result.coefficient = *coefficient;
                found = true;
            } else {
                rest = symbolic::mul(rest, factor);
            }
        }
        if (found) {
            term = rest;
        }
    }
    if (const auto remainder = integer_function_of(term, "imod")) {
        result.modulus = remainder->second;
        term = remainder->first;
    }
    if (const auto quotient = integer_function_of(term, "idiv")) {
        result.divisor = quotient->second;
        term = quotient->first;
    }
    if (!symcore::is_a<symcore::Symbol>(*term) || !symbolic::eq(term, indvar)) {
        return std::nullopt;
    }
    result.base = term;
    return result;
}

// The terms of the index, largest place value first, when they are the mixed-radix digits of i: every
// coefficient is its divisor, each place value is the next one times the next digit's remainder, the
// last digit is i's remainder itself and only the first may go without a remainder.
std::optional<std::vector<MixedRadixTerm>> mixed_radix_digits(const symbolic::Expression& index,
                                                              const symbolic::Symbol& indvar) {
    if (!symcore::is_a<symcore::Add>(*index)) {
        return std::nullopt;
    }
    const symcore::vec_basic terms = index->get_args();
    if (terms.size() < 2) {
        return std::nullopt;
    }
    std::vector<MixedRadixTerm> digits;
    for (const symbolic::Expression& term : terms) {
        std::optional<MixedRadixTerm> digit = read_term(term, indvar);
        if (!digit) {
            return std::nullopt;
        }
        digits.push_back(std::move(*digit));
    }
    krel::stable_sort(digits.begin(), digits.end(),
                      [](const MixedRadixTerm& a, const MixedRadixTerm& b) { return a.divisor > b.divisor; });
    for (std::size_t k = 0; k < digits.size(); ++k) {
        const MixedRadixTerm& digit = digits[k];
        if (digit.coefficient != digit.divisor || (k > 0 && digit.modulus == 0)) {
            return std::nullopt;
        }
        if (k + 1 < digits.size()) {
            std::int64_t place = 0;
            const MixedRadixTerm& next = digits[k + 1];
            if (__builtin_mul_overflow(next.divisor, next.modulus, &place) || digit.coefficient != place) {
                return std::nullopt;
            }
        }
    }
    if (digits.back().divisor != 1) {
        return std::nullopt;
    }
    return digits;
}

// The memlets of the blocks in the map's body and its branches, not those inside nested loops.
std::vector<data_flow::Memlet*> body_memlets(scf::Map& map) {
    std::vector<data_flow::Memlet*> memlets;
    std::deque<scf::ControlFlowNode*> work{&map.root()};
    while (!work.empty()) {
        scf::ControlFlowNode* node = work.front();
        work.pop_front();
        if (auto* block = dynamic_cast<scf::Block*>(node)) {
            for (data_flow::Memlet& memlet : block->dataflow().edges()) {
                memlets.push_back(&memlet);
            }
        } else if (auto* sequence = dynamic_cast<scf::Sequence*>(node)) {
            for (std::size_t i = 0; i < sequence->size(); ++i) {
                work.push_back(&sequence->at(i));
            }
        } else if (auto* branch = dynamic_cast<scf::IfElse*>(node)) {
            for (std::size_t c = 0; c < branch->size(); ++c) {
                work.push_back(&branch->at(c).first);
            }
        }
    }
    return memlets;
}

}  // namespace memlet_simplification_detail

MemletSimplification::MemletSimplification(builder::StructuredKRELBuilder& builder,
                                           analysis::AnalysisManager& analysis_manager)
    : NonStoppingStructuredKRELVisitor(builder, analysis_manager) {}

std::optional<symbolic::Expression>
MemletSimplification::try_simplify_mixed_radix(const symbolic::Expression& index,
                                               const symbolic::Symbol& indvar) {
    if (symcore::is_a<symcore::Symbol>(*index)) {
        return symbolic::eq(index, indvar) ? std::optional<symbolic::Expression>(indvar) : std::nullopt;
    }
    if (!memlet_simplification_detail::mixed_radix_digits(index, indvar)) {
        return std::nullopt;
    }
    return indvar;
}

std::optional<std::int64_t>
MemletSimplification::range_limit_of_mixed_radix(const symbolic::Expression& index,
                                                 const symbolic::Symbol& indvar) {
    const auto digits = memlet_simplification_detail::mixed_radix_digits(index, indvar);
    if (!digits || digits->front().modulus == 0) {
        return std::nullopt;
    }
    std::int64_t limit = 0;
    // Past the 64-bit range every value of the variable lies below the limit.
    if (__builtin_mul_overflow(digits->front().divisor, digits->front().modulus, &limit)) {
        return std::nullopt;
    }
    return limit;
}

bool MemletSimplification::accept(scf::Map& map) {
    if (!map.is_loop_normal_form()) {
        return false;
    }
    const symbolic::Symbol indvar = map.indvar();
    const symbolic::Expression bound = map.canonical_bound();
    bool changed = false;
    for (data_flow::Memlet* memlet : memlet_simplification_detail::body_memlets(map)) {
        if (memlet->subset().size() != 1) {
            continue;
        }
        const symbolic::Expression& index = memlet->subset().front();
        const std::optional<symbolic::Expression> simplified = try_simplify_mixed_radix(index, indvar);
        if (!simplified || symbolic::eq(*simplified, index)) {
            continue;
        }
        if (const std::optional<std::int64_t> limit = range_limit_of_mixed_radix(index, indvar)) {
            const symbolic::Condition within = symbolic::Le(bound, symbolic::integer(*limit));
            if (!provably_holds(
                    within, facts_at(analysis_manager_, builder_.subject(), map, symbolic::atoms(bound)))) {
                continue;
            }
        }
        memlet->set_subset({*simplified});
        changed = true;
    }
    return changed;
}

}  // namespace krel::passes
