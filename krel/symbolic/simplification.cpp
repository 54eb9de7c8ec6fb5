#include "krel/symbolic/simplification.h"

#include <cstdint>
#include <optional>
#include <string>

#include "krel/symbolic/function_symbols.h"

namespace krel::symbolic {

namespace {

using symcore::down_cast;
using symcore::is_a;

std::optional<std::int64_t> small_integer(const Expression& e) {
    if (!is_a<symcore::Integer>(*e)) {
        return std::nullopt;
    }
    const auto& value = down_cast<const symcore::Integer&>(*e);
    if (!value.is_small()) {
        return std::nullopt;
    }
    return value.small();
}

symcore::integer_class as_big(std::int64_t value) {
    return symcore::integer_class(static_cast<long>(value));
}

Expression simplify_default(const Expression& e) {
    try {
        return symcore::simplify(e, nullptr);
    } catch (const symcore::SymEngineException&) {
        return e;
    }
}

// Decides a relation where the core can; an operand the core refuses to compare decides nothing.
bool shown(Condition (*relation)(Expression, Expression), const Expression& a, const Expression& b) {
    try {
        return is_true(relation(a, b));
    } catch (const symcore::SymEngineException&) {
        return false;
    }
}

bool is_non_negative_integer(const Expression& e) {
    const auto value = small_integer(e);
    return value && *value >= 0;
}

// Whether e takes an integer value whenever its symbols do: built from integers, symbols and the integer
// functions by sums, products and non-negative integer powers with integer coefficients.
bool is_integer_valued(const Expression& e);

bool is_integer_power(const Expression& base, const Expression& exponent) {
    return is_non_negative_integer(exponent) && is_integer_valued(base);
}

bool is_integer_valued(const Expression& e) {
    switch (e->get_type_code()) {
    case symcore::SYMCORE_INTEGER:
    case symcore::SYMCORE_SYMBOL:
        return true;
    case symcore::SYMCORE_ADD: {
        const auto& sum = down_cast<const symcore::Add&>(*e);
        if (!is_a<symcore::Integer>(*sum.get_coef())) {
            return false;
        }
        for (const auto& [term, coefficient] : sum.get_dict()) {
            if (!is_a<symcore::Integer>(*coefficient) || !is_integer_valued(term)) {
                return false;
            }
        }
        return true;
    }
    case symcore::SYMCORE_MUL: {
        const auto& product = down_cast<const symcore::Mul&>(*e);
        if (!is_a<symcore::Integer>(*product.get_coef())) {
            return false;
        }
        for (const auto& [base, exponent] : product.get_dict()) {
            if (!is_integer_power(base, exponent)) {
                return false;
            }
        }
        return true;
    }
    case symcore::SYMCORE_POW: {
        const auto& power = down_cast<const symcore::Pow&>(*e);
        return is_integer_power(power.get_base(), power.get_exp());
    }
    case symcore::SYMCORE_FUNCTIONSYMBOL:
        return integer_function_arity(down_cast<const symcore::FunctionSymbol&>(*e).get_name()) != 0;
    case symcore::SYMCORE_MAX:
    case symcore::SYMCORE_MIN:
        for (const auto& arg : e->get_args()) {
            if (!is_integer_valued(arg)) {
                return false;
            }
        }
        return true;
    default:
        return false;
    }
}

symcore::vec_basic simplified(const symcore::vec_basic& args) {
    symcore::vec_basic result;
    result.reserve(args.size());
    for (const auto& arg : args) {
        result.push_back(symbolic::simplify(arg));
    }
    return result;
}

// The summands of a sum except the first one equal to `skipped`, added up again.
Expression sum_without(const symcore::vec_basic& summands, const Expression& skipped) {
    symcore::vec_basic others;
    bool dropped = false;
    for (const auto& summand : summands) {
        if (!dropped && eq(summand, skipped)) {
            dropped = true;
            continue;
        }
        others.push_back(summand);
    }
    return symcore::add(others);
}

Expression simplify_idiv(const Expression& e, const Expression& a, const Expression& b) {
    if (eq(b, zero())) {
        return e;
    }
    // The quotient truncates toward zero, so it is 0 for |a| < |b|, not for every a < b: idiv(-7, 2) is
    // -3. Only a dividend shown to be non-negative folds (0 <= a < b also makes b positive).
    if (shown(Le, zero(), a) && shown(Lt, a, b)) {
        return zero();
    }
    if (is_a<symcore::Mul>(*a) && is_a<symcore::Integer>(*b)) {
        Expression product = one();
        bool dropped = false;
        for (const auto& factor : a->get_args()) {
            if (!dropped && eq(factor, b)) {
                dropped = true;
            } else {
                product = symcore::mul(product, factor);
            }
        }
        // b * p / b is p only when p is an integer: idiv(4 / x, 4) at x = 2 is 0, not 1/2.
        if (dropped && is_integer_valued(product)) {
            return product;
        }
        return simplify_default(e);
    }
    const auto dividend = small_integer(a);
    const auto divisor = small_integer(b);
    if (dividend && divisor) {
        // Exact, so -2^63 / -1 gives 2^63 rather than overflowing.
        symcore::integer_class quotient;
        const auto n = as_big(*dividend);
        const auto d = as_big(*divisor);
        mpz_tdiv_q(quotient.get_mpz_t(), n.get_mpz_t(), d.get_mpz_t());
        return symcore::integer(quotient);
    }
    return simplify_default(e);
}

Expression simplify_imod(const Expression& e, const Expression& a, const Expression& b) {
    const auto dividend = small_integer(a);
    const auto divisor = small_integer(b);
    if (!dividend || !divisor || *divisor == 0) {
        return simplify_default(e);
    }
    symcore::integer_class remainder;
    const auto n = as_big(*dividend);
    const auto d = as_big(*divisor);
    mpz_tdiv_r(remainder.get_mpz_t(), n.get_mpz_t(), d.get_mpz_t());
    return symcore::integer(remainder);
}

Expression simplify_zext(const Expression& e, const Expression& x) {
    const auto s = symbolic::simplify(x);
    if (is_non_negative_integer(s)) {
        return s;
    }
    if (is_a<symcore::Max>(*s)) {
        for (const auto& arg : s->get_args()) {
            if (is_non_negative_integer(arg)) {
                return s;
            }
        }
    }
    if (eq(s, x)) {
        return simplify_default(e);
    }
    return zext_i64(s);
}

Expression simplify_iabs(const Expression& e, const Expression& x) {
    const auto value = small_integer(symbolic::simplify(x));
    if (!value) {
        return simplify_default(e);
    }
    // Exact, so |-2^63| is 2^63.
    symcore::integer_class magnitude = as_big(*value);
    mpz_abs(magnitude.get_mpz_t(), magnitude.get_mpz_t());
    return symcore::integer(magnitude);
}

Expression simplify_function(const Expression& e) {
    const auto& function = down_cast<const symcore::FunctionSymbol&>(*e);
    const auto& name = function.get_name();
    const auto args = function.get_args();
    if (name == "idiv" && args.size() == 2) {
        return simplify_idiv(e, args[0], args[1]);
    }
    if (name == "imod" && args.size() == 2) {
        return simplify_imod(e, args[0], args[1]);
    }
    if (name == "zext_i64" && args.size() == 1) {
        return simplify_zext(e, args[0]);
    }
    if (name == "iabs" && args.size() == 1) {
        return simplify_iabs(e, args[0]);
    }
    return simplify_default(e);
}

Expression simplify_sum(const Expression& e) {
    const auto summands = e->get_args();
    for (const auto& summand : summands) {
        if (!is_a<symcore::Max>(*summand)) {
            continue;
        }
        const auto rest = sum_without(summands, summand);
        symcore::vec_basic moved;
        for (const auto& arg : summand->get_args()) {
            moved.push_back(symbolic::simplify(symcore::add(rest, arg)));
        }
        return symcore::max(moved);
    }
    return simplify_default(e);
}

// The largest 64-bit integer among the arguments (the first of equal ones), or null.
Expression largest_constant(const symcore::vec_basic& args) {
    Expression best;
    std::int64_t best_value = 0;
    for (const auto& arg : args) {
        const auto value = small_integer(arg);
        if (value && (best.is_null() || *value > best_value)) {
            best = arg;
            best_value = *value;
        }
    }
    return best;
}

// The direction of an estimate: Upper asks for an expression at least as large as the input, Lower for
// one at most as large. A negative coefficient turns one into the other.
enum class Direction { Upper, Lower };

Direction opposite(Direction direction) {
    return direction == Direction::Upper ? Direction::Lower : Direction::Upper;
}

Expression approximate(const Expression& e, Direction direction);

// Minima and maxima grow with their arguments, so the arguments are estimated in the same direction. A
// constant argument bounds a minimum from above and a maximum from below, and only in that direction may
// it replace the whole: max(N, 16) is no upper estimate of itself for N > 16.
Expression approximate_extremum(const Expression& e, Direction direction) {
    const bool is_min = is_a<symcore::Min>(*e);
    symcore::vec_basic args;
    for (const auto& arg : e->get_args()) {
        args.push_back(approximate(arg, direction));
    }
    if (is_min == (direction == Direction::Upper)) {
        if (auto constant = largest_constant(args); !constant.is_null()) {
            return constant;
        }
    }
    // Keeping the largest offset is exact for a maximum and an upper estimate of a minimum; a lower
    // estimate of a minimum keeps the smallest one.
    const auto merged =
        is_min && direction == Direction::Lower ? merge_min_offsets(args) : merge_max_offsets(args);
    if (!merged.is_null()) {
        return merged;
    }
    return is_min ? symcore::min(args) : symcore::max(args);
}

Expression approximate_sum(const Expression& e, Direction direction) {
    const auto summands = e->get_args();
    for (const auto& summand : summands) {
        if (!is_a<symcore::Min>(*summand)) {
            continue;
        }
        // min(a, b) + rest = min(a + rest, b + rest).
        const auto rest = sum_without(summands, summand);
        symcore::vec_basic moved;
        for (const auto& arg : summand->get_args()) {
            moved.push_back(symbolic::expand(symcore::add(arg, rest)));
        }
        return approximate(symcore::min(moved), direction);
    }
    symcore::vec_basic terms;
    bool changed = false;
    for (const auto& summand : summands) {
        terms.push_back(approximate(summand, direction));
        changed = changed || !eq(terms.back(), summand);
    }
    return changed ? symcore::add(terms) : e;
}

// c * f with a number c estimates f in the direction the sign of c gives. A product of several symbolic
// factors stays as it is: without their signs no factor can be estimated.
Expression approximate_product(const Expression& e, Direction direction) {
    const auto& product = down_cast<const symcore::Mul&>(*e);
    const auto factors = e->get_args();
    Expression symbolic_factor;
    for (const auto& factor : factors) {
        if (symcore::is_a_Number(*factor)) {
            continue;
        }
        if (!symbolic_factor.is_null()) {
            return e;
        }
        symbolic_factor = factor;
    }
    if (symbolic_factor.is_null()) {
        return e;
    }
    const auto inner = product.get_coef()->is_negative() ? opposite(direction) : direction;
    const auto estimated = approximate(symbolic_factor, inner);
    if (eq(estimated, symbolic_factor)) {
        return e;
    }
    return symcore::mul(product.get_coef(), estimated);
}

Expression approximate(const Expression& e, Direction direction) {
    switch (e->get_type_code()) {
    case symcore::SYMCORE_MIN:
    case symcore::SYMCORE_MAX:
        return approximate_extremum(e, direction);
    case symcore::SYMCORE_ADD:
        return approximate_sum(e, direction);
    case symcore::SYMCORE_MUL:
        return approximate_product(e, direction);
    default:
        return e;
    }
}

}  // namespace

Expression simplify(Expression e) {
    switch (e->get_type_code()) {
    case symcore::SYMCORE_STRICTLESSTHAN: {
        const auto& relation = down_cast<const symcore::StrictLessThan&>(*e);
        return symbolic::Lt(symbolic::simplify(relation.get_arg1()), symbolic::simplify(relation.get_arg2()));
    }
    case symcore::SYMCORE_LESSTHAN: {
        const auto& relation = down_cast<const symcore::LessThan&>(*e);
        return symbolic::Le(symbolic::simplify(relation.get_arg1()), symbolic::simplify(relation.get_arg2()));
    }
    case symcore::SYMCORE_MAX: {
        const auto args = simplified(e->get_args());
        if (auto merged = merge_max_offsets(args); !merged.is_null()) {
            return merged;
        }
        return symcore::max(args);
    }
    case symcore::SYMCORE_MIN: {
        const auto args = simplified(e->get_args());
        if (auto merged = merge_min_offsets(args); !merged.is_null()) {
            return merged;
        }
        return symcore::min(args);
    }
    case symcore::SYMCORE_ADD:
        return simplify_sum(e);
    case symcore::SYMCORE_FUNCTIONSYMBOL:
        return simplify_function(e);
    default:
        return simplify_default(e);
    }
}

Expression overapproximate(Expression e) {
    return approximate(e, Direction::Upper);
}

bool is_finite_integer_expression(Expression e) {
    if (!is_integer_valued(e)) {
        return false;
    }
    // is_integer_valued takes an integer function for an integer whatever its arguments are.
    for (const auto& call : symcore::atoms<symcore::FunctionSymbol>(*e)) {
        for (const auto& argument : call->get_args()) {
            if (!is_integer_valued(argument)) {
                return false;
            }
        }
    }
    for (const auto& number : symcore::atoms<symcore::Integer>(*e)) {
        if (!small_integer(number)) {
            return false;
        }
    }
    return true;
}

}  // namespace krel::symbolic
