// Symbolic lower and upper bounds of integer expressions in terms of a chosen set of parameter symbols:
// every other symbol is replaced, recursively, by what its assumption says about it. A side that cannot
// be shown stays null, so a bound is always safe to use; legality tests of transformations rest on it.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "krel/symbolic/assumptions.h"
#include "krel/symbolic/polynomials.h"
#include "krel/symbolic/symbolic.h"

namespace krel::symbolic {

// Null sides mean "no bound known", never "infinite".
struct Interval {
    Expression lower;
    Expression upper;
};

// Keeps references to the parameter set and the assumptions, which must outlive it and must not change
// while it lives (its cache is never invalidated). One thread at a time: every query writes the cache.
class BoundAnalysis {
public:
    struct BasicHash {
        std::size_t operator()(const Expression& e) const { return static_cast<std::size_t>(e->hash()); }
    };
    struct BasicEq {
        bool operator()(const Expression& a, const Expression& b) const { return a == b || eq(*a, *b); }
    };

    // With `tight`, a symbol is bounded only through its assumption's tight bounds; without, through its
    // bound sets, falling back to the tight bounds.
    BoundAnalysis(const SymbolSet& parameters, const Assumptions& assumptions, bool tight);
    // The analysis keeps references: temporaries would dangle.
    BoundAnalysis(SymbolSet&& parameters, const Assumptions& assumptions, bool tight) = delete;
    BoundAnalysis(const SymbolSet& parameters, Assumptions&& assumptions, bool tight) = delete;
    BoundAnalysis(SymbolSet&& parameters, Assumptions&& assumptions, bool tight) = delete;

    Interval bound(const Expression& e);
    Expression lower_bound(const Expression& e);
    Expression upper_bound(const Expression& e);

private:
    // One row of a linear constraint sum(coefficients[i] * variables[i]) + constant <= 0.
    struct ConstraintRow {
        Expression constraint;
        std::vector<std::int64_t> coefficients;
        Expression constant;
    };

    Interval visit(const Expression& e, std::uint64_t depth);
    Interval visit_uncached(const Expression& e, std::uint64_t depth);
    Interval visit_symbol(const symcore::RCP<const symcore::Symbol>& s, std::uint64_t depth);
    Interval visit_function(const symcore::RCP<const symcore::FunctionSymbol>& f, std::uint64_t depth);
    Interval visit_pow(const symcore::RCP<const symcore::Pow>& p, std::uint64_t depth);
    Interval visit_mul(const symcore::RCP<const symcore::Mul>& m, std::uint64_t depth);
    Interval visit_max(const Expression& e, std::uint64_t depth);
    Interval visit_min(const Expression& e, std::uint64_t depth);
    Interval visit_extremum(const Expression& e, std::uint64_t depth, bool is_max);

    // Sums: affine form, coupled constraints, monomials, or argument by argument.
    Interval visit_add(const symcore::RCP<const symcore::Add>& e, std::uint64_t depth);
    Interval visit_add_affine(const AffineCoefficients& coefficients, const std::vector<Symbol>& variables,
                              std::uint64_t depth);
    Interval visit_add_polynomial(const Polynomial& poly, const std::vector<Symbol>& variables,
                                  std::uint64_t depth);
    Interval visit_add_argwise(const symcore::vec_basic& args, std::uint64_t depth);
    Interval visit_add_coupled_constraints(const AffineCoefficients& coefficients,
                                           const std::vector<Symbol>& variables, std::uint64_t depth);
    Expression combine_constraints(int sign, const std::vector<std::int64_t>& target,
                                   const Expression& constant, const std::vector<Symbol>& variables,
                                   const std::vector<ConstraintRow>& rows, std::uint64_t depth);

    const SymbolSet& parameters_;
    const Assumptions& assumptions_;
    bool tight_;
    SymbolSet in_progress_;
    std::int64_t cycle_cuts_ = 0;
    std::unordered_map<Expression, Interval, BasicHash, BasicEq> cache_;
};

}  // namespace krel::symbolic
