/*
 * Turns each equation into a row of polynomial coefficients and reduces the augmented matrix to
 * the identity, leaving the solution in the last column. Entries are expanded after each step so
 * that cancelling terms can be recognised as zero when a pivot is sought. Failures leave as
 * exceptions through two helpers, one for non-linear input and one for systems without a unique
 * solution.
 */
#include "symcore/linsolve.h"

#include "symcore/polys.h"
#include "symcore/symcore.h"

namespace symcore {

namespace {

[[noreturn]] void not_linear() {
    throw SymEngineException("linsolve: system is not linear in the given symbols");
}
[[noreturn]] void not_unique() {
    throw SymEngineException("linsolve: system has no unique solution");
}

// A structural test, so callers looking for a pivot expand the entry first.
bool is_zero_entry(const RCP<const Basic>& e) {
    return eq(*e, *zero);
}

// An infinity or NaN anywhere in a value means a pivot or right-hand side was not finite: such a value is
// no solution.
bool has_non_finite(const RCP<const Basic>& e) {
    if (is_a<Infty>(*e) || is_a<NaN>(*e)) {
        return true;
    }
    for (const auto& arg : e->get_args()) {
        if (has_non_finite(arg)) {
            return true;
        }
    }
    return false;
}

// One row of the augmented matrix: the coefficients of `syms`, then minus the constant term.
vec_basic row_of(const RCP<const Basic>& equation, const vec_sym& syms, const set_basic& gens) {
    RCP<const MExprPoly> poly;
    try {
        poly = from_basic<MExprPoly>(expand(equation), gens);
    } catch (const SymEngineException&) {
        // Any symbolic error while expanding or converting is reported as non-linearity.
        not_linear();
    }
    // Position of each generator in the set, to map columns back to the order of `syms`.
    vec_basic by_generator(gens.size(), zero);
    RCP<const Basic> constant = zero;
    for (const auto& [exponents, coefficient] : poly->get_poly().dict_) {
        int degree = 0;
        size_t position = 0;
        for (size_t i = 0; i < exponents.size(); ++i) {
            if (exponents[i] != 0) {
                degree += exponents[i];
                position = i;
            }
            // The total degree is checked, so x*y (1 + 1) is refused just like x**2.
            if (degree > 1) {
                not_linear();
            }
        }
        if (degree == 0) {
            constant = coefficient.get_basic();
        } else {
            by_generator[position] = coefficient.get_basic();
        }
    }
    vec_basic row;
    row.reserve(syms.size() + 1);
    for (const auto& sym : syms) {
        // gens has its own order: if it holds y before x while syms is {x, y}, column 0 comes from
        // by_generator[1].
        row.push_back(by_generator[std::distance(gens.begin(), gens.find(sym))]);
    }
    // a*x + b = 0 becomes a*x = -b, so 2*x - 6 gives the row {2, 6}.
    row.push_back(neg(constant));
    return row;
}

}  // namespace

vec_basic linsolve(const vec_basic& eqs, const vec_sym& syms) {
    if (eqs.size() != syms.size()) {
        throw SymEngineException("linsolve: number of equations differs from number of symbols");
    }
    const size_t n = syms.size();
    // A symbol listed twice collapses in the set but still fills two equal columns, so elimination
    // ends without a pivot.
    set_basic gens(syms.begin(), syms.end());
    std::vector<vec_basic> rows;
    rows.reserve(n);
    for (const auto& equation : eqs) {
        rows.push_back(row_of(equation, syms, gens));
    }
    for (size_t column = 0; column < n; ++column) {
        size_t pivot = column;
        // Rows above column already hold earlier pivots, so the search starts at the diagonal.
        while (pivot < n && is_zero_entry(expand(rows[pivot][column]))) {
            ++pivot;
        }
        if (pivot == n) {
            not_unique();
        }
        std::swap(rows[pivot], rows[column]);
        vec_basic& pivot_row = rows[column];
        // A copy, because the first pass of the loop overwrites this entry with 1.
        RCP<const Basic> divisor = pivot_row[column];
        for (size_t k = column; k <= n; ++k) {
            pivot_row[k] = expand(div(pivot_row[k], divisor));
        }
        // Clears the column above the pivot as well as below, so no back substitution is needed.
        // With {1, 2, 5} as pivot row, {3, 4, 6} becomes {0, -2, -9}.
        for (size_t r = 0; r < n; ++r) {
            if (r == column || is_zero_entry(rows[r][column])) {
                continue;
            }
            // Copied for the same reason as divisor: the first pass turns this entry to 0.
            RCP<const Basic> factor = rows[r][column];
            for (size_t k = column; k <= n; ++k) {
                rows[r][k] = expand(sub(rows[r][k], mul(factor, pivot_row[k])));
            }
        }
    }
    vec_basic solution;
    solution.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        if (has_non_finite(rows[i][n])) {
            not_unique();
        }
        solution.push_back(rows[i][n]);
    }
    return solution;
}

}  // namespace symcore
