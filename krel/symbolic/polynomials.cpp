/*
 * Reads expressions as polynomials over chosen symbols and builds on that reading: division with
 * remainder, affine coefficients per symbol, and solving an affine form for its symbol. The
 * conversion to a polynomial is the common gate. Its null result travels on as an empty map, a
 * failed decomposition or a null expression, which callers must test before use. Solving for a
 * bound relies on the decomposition having vetted the coefficient first. No state is kept between
 * calls.
 */
#include "krel/symbolic/polynomials.h"

#include <cstddef>
#include <cstdint>
#include <limits>

namespace krel::symbolic {

namespace {

// Long division gives up after this many steps.
constexpr int division_step_limit = 100;

Expression negated(const Expression& e) {
    return symcore::mul(symcore::minus_one, e);
}

// coefficient * v_0^e_0 * v_1^e_1 * ..., in variable order, powers with exponent 0 left out.
Expression monomial(Expression coefficient, const symcore::set_basic& vars,
                    const symcore::vec_int& exponents) {
    // position runs alongside the ordered set, so entry k of the exponents belongs to the k-th
    // variable: coefficient 3 with exponents (2, 0) over (x, y) gives 3*x^2.
    std::size_t position = 0;
    for (const auto& var : vars) {
        if (position < exponents.size() && exponents[position] > 0) {
            coefficient = symbolic::mul(coefficient, symbolic::pow(var, integer(exponents[position])));
        }
        ++position;
    }
    return coefficient;
}

// The rational division of p by q, split into its polynomial part (the terms without denominator) and
// what is left, for a q that is no polynomial in the symbols of p and q.
std::pair<Expression, Expression> divide_exactly(const Expression& p, const Expression& q) {
    // Expanding the fraction splits it term by term. For p = 3*max(N, 1) + N and q = max(N, 1) it
    // becomes 3 + N/max(N, 1), so the quotient is 3. The remainder comes from subtraction, here N,
    // which keeps p = quotient*q + remainder whichever terms were kept.
    const auto quotient_terms = symbolic::expand(symcore::div(p, q));
    const auto terms = symcore::is_a<symcore::Add>(*quotient_terms) ? quotient_terms->get_args()
                                                                    : symcore::vec_basic{quotient_terms};
    Expression quotient = zero();
    for (const auto& term : terms) {
        Expression numerator;
        Expression denominator;
        symcore::as_numer_denom(term, symcore::outArg(numerator), symcore::outArg(denominator));
        if (eq(denominator, one())) {
            quotient = symbolic::add(quotient, term);
        }
    }
    return {quotient, symbolic::expand(symbolic::sub(p, symbolic::mul(quotient, q)))};
}

}  // namespace

// A new symbol still finds the entry, because the map hashes and compares its keys by structure
// and not by address.
Symbol affine_constant_key() {
    return symbol("__tavio_constant__");
}

Polynomial polynomial(Expression e, const std::vector<Symbol>& symbols) {
    const symcore::set_basic variables(symbols.begin(), symbols.end());
    Polynomial result;
    try {
        result = symcore::from_basic<symcore::MExprPoly>(e, variables);
    } catch (const symcore::SymEngineException&) {
        return Polynomial();
    }
    // A coefficient that still holds a chosen variable would make the exponents understate how the
    // expression depends on it, so the whole reading is refused. With N*i over {i} the coefficient
    // N is fine, since N was not chosen.
    for (const auto& [exponents, coefficient] : result->get_poly().dict_) {
        const auto coefficient_symbols = atoms(coefficient.get_basic());
        for (const auto& variable : variables) {
            if (coefficient_symbols.count(symcore::rcp_static_cast<const symcore::Symbol>(variable)) != 0) {
                return Polynomial();
            }
        }
    }
    return result;
}

LeadingTerm get_leading_term(const symcore::MExprPoly& poly) {
    const auto& terms = poly.get_poly().dict_;
    if (terms.empty()) {
        return {symcore::vec_int{}, zero()};
    }
    // The dictionary is not ordered by exponents, so every term is scanned. Vectors compare
    // lexicographically: (1, 0) beats (0, 5) although its degree is lower.
    auto best = terms.begin();
    for (auto term = std::next(terms.begin()); term != terms.end(); ++term) {
        if (term->first > best->first) {
            best = term;
        }
    }
    return {best->first, best->second.get_basic()};
}

std::pair<Expression, Expression> polynomial_div(const Expression& p, const Expression& q) {
    if (eq(p, zero())) {
        return {zero(), zero()};
    }
    SymbolSet symbol_set = atoms(p);
    const auto q_symbols = atoms(q);
    symbol_set.insert(q_symbols.begin(), q_symbols.end());
    const std::vector<Symbol> symbols(symbol_set.begin(), symbol_set.end());

    // Divisor and rest are read over the same symbols, so their exponent vectors agree in length
    // and order and can be subtracted entry by entry.
    const auto divisor = polynomial(q, symbols);
    if (divisor.is_null()) {
        return divide_exactly(p, q);
    }
    if (divisor->size() == 0) {
        // Division by the zero polynomial: nothing divides, everything is rest.
        return {zero(), symbolic::expand(p)};
    }
    const auto& vars = divisor->get_vars();
    const auto [divisor_exponents, divisor_coefficient] = get_leading_term(*divisor);

    Expression quotient = zero();
    Expression set_aside = zero();
    Expression rest = p;
    // The budget is decremented before it is tested, hence the extra one: 100 passes can divide.
    // The huge start value of previous_terms lets the first pass through the shrink test.
    int budget = division_step_limit + 1;
    std::size_t previous_terms = std::numeric_limits<std::size_t>::max();
    while (!eq(rest, zero())) {
        if (--budget == 0) {
            break;
        }
        const auto rest_polynomial = polynomial(rest, symbols);
        // Each pass must see fewer terms than the one before. For N^2 divided by N + 1 the first
        // step takes N and leaves -N, still one term, so the loop stops with quotient N and
        // remainder -N. A p that is no polynomial stops here at once and ends up whole in the
        // remainder.
        if (rest_polynomial.is_null() || rest_polynomial->size() >= previous_terms) {
            break;
        }
        const auto [exponents, coefficient] = get_leading_term(*rest_polynomial);
        if (exponents.empty() && eq(coefficient, zero())) {
            break;
        }
        bool divisible = exponents.size() == divisor_exponents.size();
        symcore::vec_int difference(exponents.size(), 0);
        for (std::size_t i = 0; divisible && i < exponents.size(); ++i) {
            divisible = exponents[i] >= divisor_exponents[i];
            difference[i] = exponents[i] - divisor_exponents[i];
        }
        Expression step_coefficient;
        if (divisible) {
            step_coefficient = symbolic::div(coefficient, divisor_coefficient);
        }
        // An integer division can yield 0, as for coefficients 1 and 2. Such a step would leave
        // the rest unchanged, so the term is set aside like one whose exponents do not divide.
        if (divisible && !eq(step_coefficient, zero())) {
            const auto step = monomial(step_coefficient, vars, difference);
            quotient = symbolic::add(quotient, step);
            rest = symbolic::expand(symbolic::sub(rest, symbolic::mul(step, q)));
        } else {
            const auto leading = monomial(coefficient, vars, exponents);
            set_aside = symbolic::add(set_aside, leading);
            rest = symbolic::expand(symbolic::sub(rest, leading));
        }
        previous_terms = rest_polynomial->size();
    }
    // Whatever ended the loop, the unprocessed rest joins the terms set aside, so no part of p is
    // lost.
    return {quotient, symbolic::expand(symbolic::add(set_aside, rest))};
}

AffineCoefficients affine_coefficients(const Polynomial& poly) {
    AffineCoefficients result;
    if (poly.is_null()) {
        return result;
    }
    std::vector<Symbol> variables;
    for (const auto& var : poly->get_vars()) {
        if (!symcore::is_a<symcore::Symbol>(*var)) {
            return AffineCoefficients();
        }
        variables.push_back(symcore::rcp_static_cast<const symcore::Symbol>(var));
        // Every variable gets an entry, even one that does not occur, and the constant key is
        // added too. A valid polynomial thus never gives an empty map, which leaves empty free to
        // mean failure.
        result[variables.back()] = zero();
    }
    const auto constant_key = affine_constant_key();
    result[constant_key] = zero();
    for (const auto& [exponents, coefficient] : poly->get_poly().dict_) {
        // 4*i + N over {i} gives 4 under i and N under the constant key. A term i*j over {i, j}
        // has degree 2 and rejects the whole polynomial.
        Symbol key = constant_key;
        std::uint32_t degree = 0;
        for (std::size_t i = 0; i < exponents.size(); ++i) {
            degree += static_cast<std::uint32_t>(exponents[i]);
            if (exponents[i] >= 1) {
                key = variables.at(i);
            }
        }
        if (degree > 1) {
            return AffineCoefficients();
        }
        result[key] = symbolic::add(result[key], coefficient.get_basic());
    }
    return result;
}

Expression affine_inverse(AffineCoefficients coefficients, Symbol s) {
    const auto found = coefficients.find(s);
    if (found == coefficients.end() || eq(found->second, zero())) {
        return Expression();
    }
    Expression value = s;
    // For y = 4*s + 8 this builds div(s - 8, 4). Other entries are subtracted as bare coefficients
    // without their symbols, so the result is an inverse only when the remaining variables have
    // coefficient 0.
    for (const auto& [key, coefficient] : coefficients) {
        if (!eq(key, s)) {
            value = symbolic::add(value, negated(coefficient));
        }
    }
    return symbolic::div(value, found->second);
}

AffineDecomposition affine_decomposition(const Expression& e, const Symbol& s) {
    const auto coefficients = affine_coefficients(polynomial(e, {s}));
    if (coefficients.empty()) {
        return {};
    }
    const auto coefficient = coefficients.find(s);
    const auto constant = coefficients.find(affine_constant_key());
    Expression factor = coefficient != coefficients.end() ? coefficient->second : zero();
    Expression offset = constant != coefficients.end() ? constant->second : zero();
    if (!symcore::is_a<symcore::Integer>(*factor)) {
        return {};
    }
    const auto& value = symcore::down_cast<const symcore::Integer&>(*factor);
    // A zero factor means e does not depend on s and cannot be solved for it. The size check lets
    // solve_affine_bound read the factor as a machine integer.
    if (!value.is_small() || value.is_zero()) {
        return {};
    }
    return {true, factor, offset};
}

Expression solve_affine_bound(const Expression& e, const Symbol& s, const Expression& bound, bool) {
    const auto decomposition = affine_decomposition(e, s);
    if (!decomposition.success) {
        return Expression();
    }
    const auto& coefficient = symcore::down_cast<const symcore::Integer&>(*decomposition.coefficient);
    // Dividing by a negative coefficient would turn an upper bound into a lower one, so only
    // positive coefficients are accepted.
    if (coefficient.small() < 1) {
        return Expression();
    }
    auto result = symbolic::expand(symbolic::sub(bound, decomposition.offset));
    // For e = 2*i + 1 and bound 8 this is 7 divided by 2, giving 3. Coefficient 1 skips the
    // division, so the result stays a plain expression.
    if (!coefficient.is_one()) {
        result = symbolic::expand(symbolic::div(result, decomposition.coefficient));
    }
    return result;
}

}  // namespace krel::symbolic
