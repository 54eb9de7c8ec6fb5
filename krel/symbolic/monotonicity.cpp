/*
 * Shows from lower bounds alone that an index grows strictly with a loop variable, and so that two
 * accesses in different iterations stay apart. The pairwise test walks two index vectors, keeps
 * the positions that are equal in both and invariant apart from the loop variable, and asks for
 * each whether it is monotonic, first as an affine form and then as a power. Both forms rest on a
 * bound drawn from the table of assumptions, so a bound that cannot be found ends in false.
 */
#include "krel/symbolic/monotonicity.h"

#include "krel/symbolic/delinearization.h"
#include "krel/symbolic/polynomials.h"
#include "krel/symbolic/predicates.h"

namespace krel::symbolic::maps {

namespace {

// The value of an integer constant that fits a machine word.
bool small_integer(const Expression& e, long& value) {
    if (e.is_null() || !is_a<symcore::Integer>(*e)) {
        return false;
    }
    // as_int throws for an integer too large for its result type, such as 2**80; the value then
    // counts as unknown.
    try {
        value = symcore::down_cast<const symcore::Integer&>(*e).as_int();
    } catch (const symcore::SymEngineException&) {
        return false;
    }
    return true;
}

// Every symbol of e is the loop variable or constant in the table; a symbol without an entry is neither.
bool invariant_but_for(const Expression& e, const Symbol& loop_variable, const Assumptions& assumptions) {
    for (const auto& s : atoms(e)) {
        if (s->get_name() == loop_variable->get_name()) {
            continue;
        }
        const auto found = assumptions.find(s);
        if (found == assumptions.end() || !found->second.constant()) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool is_monotonic(const Expression& expr, const Symbol& loop_variable, const Assumptions& assumptions) {
    return is_monotonic_affine(expr, loop_variable, assumptions) ||
           is_monotonic_pow(expr, loop_variable, assumptions);
}

bool is_monotonic_affine(const Expression& expr, const Symbol& loop_variable,
                         const Assumptions& assumptions) {
    const Polynomial poly = polynomial(expr, {loop_variable});
    if (poly.is_null()) {
        return false;
    }
    const AffineCoefficients coefficients = affine_coefficients(poly);
    const auto coefficient = coefficients.find(loop_variable);
    if (coefficient == coefficients.end()) {
        return false;
    }
    // For n*i + m with a lower bound of 2 on n the test passes, and m plays no part. With a lower
    // bound of 0 it fails, since n = 0 would give every iteration the same index.
    const Expression bound =
        minimum(coefficient->second, AssumptionsBounds::empty_params(), assumptions, false);
    long value = 0;
    return small_integer(bound, value) && value > 0;
}

bool is_monotonic_pow(const Expression& expr, const Symbol& loop_variable, const Assumptions& assumptions) {
    if (!is_a<symcore::Pow>(*expr)) {
        return false;
    }
    const auto& power = symcore::down_cast<const symcore::Pow&>(*expr);
    const Expression base = power.get_base();
    if (!is_a<symcore::Integer>(*power.get_exp()) || !is_a<symcore::Symbol>(*base) ||
        symcore::down_cast<const symcore::Symbol&>(*base).get_name() != loop_variable->get_name()) {
        return false;
    }
    long exponent = 0;
    if (!small_integer(power.get_exp(), exponent) || exponent <= 0) {
        return false;
    }
    // Squares fall from 9 to 4 as the variable goes from -3 to -2, so growth needs a base that is
    // never negative.
    const Expression bound = minimum(base, AssumptionsBounds::empty_params(), assumptions, false);
    return !bound.is_null() && symbolic::is_true(symbolic::Ge(bound, zero()));
}

bool is_disjoint_monotonic(const std::vector<Expression>& a, const std::vector<Expression>& b,
                           const Symbol& loop_variable, const Assumptions& assumptions_a,
                           const Assumptions& assumptions_b) {
    // Vectors of different lengths index the container in different forms: no position compares.
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (!eq(a[k], b[k])) {
            continue;
        }
        // A symbol that varies where b happens can take other values there than at a.
        if (!invariant_but_for(a[k], loop_variable, assumptions_a) ||
            !invariant_but_for(a[k], loop_variable, assumptions_b)) {
            continue;
        }
        // One such position is enough: with [j, 2*i] in both vectors, a varying j is skipped and
        // 2*i gives the proof.
        if (is_monotonic(a[k], loop_variable, assumptions_a)) {
            return true;
        }
    }
    return false;
}

}  // namespace krel::symbolic::maps
