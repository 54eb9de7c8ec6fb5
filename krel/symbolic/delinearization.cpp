#include "krel/symbolic/delinearization.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "krel/ir/stable_sort.h"
#include "krel/symbolic/factoring.h"
#include "krel/symbolic/polynomials.h"
#include "krel/symbolic/predicates.h"
#include "krel/symbolic/simplification.h"

namespace krel::symbolic {

namespace {

// (stride, index): the offset is the sum of stride * index over the terms plus an offset held apart.
using Terms = std::vector<std::pair<Expression, Expression>>;

constexpr int kSubstitutionPasses = 16;
constexpr int kBorrowSteps = 64;

Expression expanded_simplified(const Expression& e) {
    return symbolic::simplify(symbolic::expand(e));
}

bool simplifies_to_zero(const Expression& e) {
    return symbolic::eq(expanded_simplified(e), symbolic::zero());
}

bool provably_ge(const Expression& a, const Expression& b) {
    return symbolic::is_true(symbolic::Ge(a, b));
}

bool all_parameters(const Expression& e, const SymbolSet& parameters) {
    for (const auto& s : symbolic::atoms(e)) {
        if (parameters.count(s) == 0) {
            return false;
        }
    }
    return true;
}

// Multiplies into an accumulator that starts at one without leaving a factor 1 behind.
Expression times(const Expression& acc, const Expression& factor) {
    return symbolic::eq(acc, symbolic::one()) ? factor : symbolic::mul(acc, factor);
}

// Adds into an accumulator that starts at zero.
Expression plus(const Expression& acc, const Expression& summand) {
    return symbolic::eq(acc, symbolic::zero()) ? summand : symbolic::add(acc, summand);
}

bool is_integer_literal(const Expression& e) {
    return is_a<symcore::Integer>(*e);
}

bool is_infinite(const Expression& e) {
    return is_a<symcore::Infty>(*e);
}

void split_strides(const Expression& expr, const SymbolSet& parameters, Terms& terms, Expression& offset) {
    offset = symbolic::zero();
    const symcore::vec_basic summands =
        is_a<symcore::Add>(*expr) ? expr->get_args() : symcore::vec_basic{expr};
    for (const auto& t : summands) {
        if (all_parameters(t, parameters)) {
            offset = symbolic::add(offset, t);
            continue;
        }
        const symcore::vec_basic factors = is_a<symcore::Mul>(*t) ? t->get_args() : symcore::vec_basic{t};
        Expression stride = symbolic::one();
        Expression index = symbolic::one();
        for (const auto& f : factors) {
            if (all_parameters(f, parameters)) {
                stride = times(stride, f);
            } else {
                index = times(index, f);
            }
        }
        auto same = std::find_if(terms.begin(), terms.end(),
                                 [&](const auto& term) { return symbolic::eq(term.first, stride); });
        if (same != terms.end()) {
            same->second = symbolic::add(same->second, index);
        } else {
            terms.emplace_back(stride, index);
        }
    }
}

std::uint64_t polynomial_degree(const Expression& e) {
    const auto& b = *e;
    if (is_a<symcore::Integer>(b)) {
        return 0;
    }
    if (is_a<symcore::Symbol>(b)) {
        return 1;
    }
    const auto args = e->get_args();
    if (is_a<symcore::Pow>(b) && is_integer_literal(args[1])) {
        long n = 0;
        try {
            n = symcore::down_cast<const symcore::Integer&>(*args[1]).as_int();
        } catch (const symcore::SymEngineException&) {
            return 0;
        }
        if (n >= 0) {
            return static_cast<std::uint64_t>(n) * polynomial_degree(args[0]);
        }
    }
    if (is_a<symcore::Add>(b)) {
        std::uint64_t degree = 0;
        for (const auto& arg : args) {
            degree = std::max(degree, polynomial_degree(arg));
        }
        return degree;
    }
    std::uint64_t degree = is_a<symcore::FunctionSymbol>(b) ? 1 : 0;
    for (const auto& arg : args) {
        degree += polynomial_degree(arg);
    }
    return degree;
}

std::int64_t integer_literal_value(const Expression& e) {
    return symcore::down_cast<const symcore::Integer&>(*e).as_int();
}

// What makes the split usable as a proof that different indices mean different offsets: it recomposes
// to the offset exactly, and every index lies in [0, its dimension) (the outermost in [0, oo)).
template <class NonNeg, class Less>
bool proven_split(const Expression& expr, const std::vector<Expression>& strides,
                  const std::vector<Expression>& indices, const std::vector<Expression>& dimensions,
                  const NonNeg& nonneg, const Less& less) {
    Expression sum = symbolic::zero();
    for (std::size_t k = 0; k < indices.size(); ++k) {
        sum = symbolic::add(sum, symbolic::mul(strides[k], indices[k]));
    }
    if (!simplifies_to_zero(symbolic::sub(expr, sum))) {
        return false;
    }
    if (indices.size() < 2) {
        return true;
    }
    for (std::size_t k = 0; k < indices.size(); ++k) {
        if (!nonneg(indices[k])) {
            return false;
        }
        if (k > 0 && !less(indices[k], dimensions[k - 1])) {
            return false;
        }
    }
    return true;
}

// a < b, also where a adds an inner loop's variable to the outer variables its range depends on (i + j
// with j <= m - 1 - i: a triangle's row from the diagonal on, its loop started at 0): the inner variable,
// with a positive integer coefficient, is replaced by such an upper bound first, which can only raise a.
template <class Less>
bool less_through_inner_bounds(const Expression& a, const Expression& b, const SymbolSet& parameters,
                               const Assumptions& table, const Less& less) {
    if (less(a, b)) {
        return true;
    }
    const SymbolSet atoms = symbolic::atoms(a);
    for (const auto& inner : atoms) {
        const auto found = table.find(inner);
        if (found == table.end() || parameters.count(inner) != 0) {
            continue;
        }
        const AffineDecomposition affine = affine_decomposition(a, inner);
        if (!affine.success || !is_integer_literal(affine.coefficient) ||
            !symcore::down_cast<const symcore::Integer&>(*affine.coefficient).is_positive()) {
            continue;
        }
        std::vector<Expression> uppers(found->second.upper_bounds().begin(),
                                       found->second.upper_bounds().end());
        if (!found->second.tight_upper_bound().is_null()) {
            uppers.insert(uppers.begin(), found->second.tight_upper_bound());
        }
        for (const auto& upper : uppers) {
            if (upper.is_null() || is_infinite(upper)) {
                continue;
            }
            bool relative = false;
            for (const auto& named : symbolic::atoms(upper)) {
                relative = relative || (atoms.count(named) != 0 && !symbolic::eq(named, inner));
            }
            if (relative && less(expanded_simplified(symbolic::subs(a, inner, upper)), b)) {
                return true;
            }
        }
    }
    return false;
}

std::optional<DelinearizeResult> delinearize_affine(const Expression& expr, const Assumptions& table,
                                                    const SymbolSet& variables, const SymbolSet& parameters) {
    Terms terms;
    Expression offset;
    split_strides(expr, parameters, terms, offset);
    if (terms.empty()) {
        return std::nullopt;
    }
    const std::vector<Symbol> variable_list(variables.begin(), variables.end());
    Terms normal;
    for (const auto& [stride, index] : terms) {
        bool negative = false;
        if (is_a_Number(*stride)) {
            negative = symcore::down_cast<const symcore::Number&>(*stride).is_negative();
        } else if (is_a<symcore::Mul>(*stride)) {
            negative = symcore::down_cast<const symcore::Mul&>(*stride).get_coef()->is_negative();
        }
        const auto new_stride = negative ? symbolic::mul(symbolic::integer(-1), stride) : stride;
        const auto new_index =
            expanded_simplified(symbolic::mul(negative ? symbolic::integer(-1) : symbolic::one(), index));
        if (symbolic::eq(new_index, symbolic::zero())) {
            continue;
        }
        const auto poly = symbolic::polynomial(new_index, variable_list);
        if (poly.is_null() || symbolic::affine_coefficients(poly).empty()) {
            return std::nullopt;
        }
        auto same = std::find_if(normal.begin(), normal.end(),
                                 [&](const auto& term) { return symbolic::eq(term.first, new_stride); });
        if (same != normal.end()) {
            same->second = expanded_simplified(symbolic::add(same->second, new_index));
        } else {
            normal.emplace_back(new_stride, new_index);
        }
    }
    if (normal.empty()) {
        return std::nullopt;
    }
    for (const auto& term : normal) {
        if (!is_ge(term.first, symbolic::one(), parameters, table, false)) {
            return std::nullopt;
        }
    }
    const bool symbolic_stride = std::any_of(
        normal.begin(), normal.end(), [](const auto& term) { return !is_integer_literal(term.first); });
    const bool unit_stride = std::any_of(normal.begin(), normal.end(), [](const auto& term) {
        return symbolic::eq(term.first, symbolic::one());
    });
    if (symbolic_stride && !unit_stride) {
        normal.emplace_back(symbolic::one(), symbolic::zero());
    }
    krel::stable_sort(normal.begin(), normal.end(), [](const auto& a, const auto& b) {
        return !symbolic::eq(a.first, b.first) &&
               simplifies_to_zero(symbolic::polynomial_div(a.first, b.first).second);
    });
    const std::size_t n = normal.size();
    for (std::size_t k = 1; k < n; ++k) {
        if (!simplifies_to_zero(symbolic::polynomial_div(normal[k - 1].first, normal[k].first).second)) {
            return std::nullopt;
        }
    }
    if (!symbolic::eq(normal.back().first, symbolic::one())) {
        return std::nullopt;
    }
    Expression rest = offset;
    for (auto& term : normal) {
        const auto [q, r] = symbolic::polynomial_div(rest, term.first);
        term.second = expanded_simplified(symbolic::add(term.second, q));
        rest = r;
    }
    if (!simplifies_to_zero(rest)) {
        return std::nullopt;
    }
    if (n > 1) {
        for (std::size_t k = n - 1; k >= 1; --k) {
            const auto [q, r] = symbolic::polynomial_div(normal[k - 1].first, normal[k].first);
            if (!simplifies_to_zero(r)) {
                continue;
            }
            for (int step = 0; step < kBorrowSteps && is_negative(normal[k].second, parameters, table, false);
                 ++step) {
                normal[k].second = expanded_simplified(symbolic::add(normal[k].second, q));
                normal[k - 1].second =
                    expanded_simplified(symbolic::sub(normal[k - 1].second, symbolic::one()));
            }
        }
    }
    DelinearizeResult result;
    std::vector<Expression> strides;
    for (const auto& [stride, index] : normal) {
        strides.push_back(stride);
        result.indices.push_back(index);
    }
    for (std::size_t k = 1; k < n; ++k) {
        result.dimensions.push_back(
            symbolic::simplify(symbolic::polynomial_div(normal[k - 1].first, normal[k].first).first));
    }
    const auto nonneg = [&](const Expression& e) {
        return is_nonneg(e, parameters, table, false);
    };
    const auto less = [&](const Expression& a, const Expression& b) {
        return less_through_inner_bounds(
            a, b, parameters, table,
            [&](const Expression& x, const Expression& y) { return is_lt(x, y, parameters, table, false); });
    };
    if (!proven_split(expr, strides, result.indices, result.dimensions, nonneg, less)) {
        return std::nullopt;
    }
    result.success = true;
    return result;
}

struct Candidate {
    std::size_t position = 0;
    Expression lower;
    Expression upper;
    std::uint64_t degree = 0;
    std::size_t symbols = 0;
};

bool strictly_greater(const Expression& a, const Expression& b) {
    return provably_ge(a, b) && !provably_ge(b, a);
}

// Whether candidate k replaces the best b: higher degree, then larger bounds, more symbols, and finally the
// larger index text, so that the choice never depends on anything but the terms.
bool replaces(const Candidate& k, const Candidate& b, const Terms& terms) {
    if (k.degree != b.degree) {
        return k.degree > b.degree;
    }
    const bool lowers = !k.lower.is_null() && !b.lower.is_null();
    const bool uppers = !k.upper.is_null() && !b.upper.is_null();
    if (lowers && strictly_greater(k.lower, b.lower)) {
        return true;
    }
    if (uppers && strictly_greater(k.upper, b.upper)) {
        return true;
    }
    if (k.symbols != b.symbols) {
        return k.symbols > b.symbols;
    }
    if (lowers && strictly_greater(b.lower, k.lower)) {
        return false;
    }
    if (uppers && strictly_greater(b.upper, k.upper)) {
        return false;
    }
    return str(*terms[k.position].second) > str(*terms[b.position].second);
}

Candidate select(const Terms& terms, BoundAnalysis& bounds) {
    Candidate best;
    for (std::size_t k = 0; k < terms.size(); ++k) {
        const auto& stride = terms[k].first;
        Candidate c{k, bounds.lower_bound(stride), bounds.upper_bound(stride), polynomial_degree(stride),
                    symbolic::atoms(stride).size()};
        if (k == 0 || replaces(c, best, terms)) {
            best = std::move(c);
        }
    }
    return best;
}

// The remainder with its symbols replaced by their upper bounds, compared with the stride.
bool fits_after_substitution(const Expression& s, const Expression& remainder, AssumptionsBounds& context) {
    Expression r = remainder;
    const auto stride_symbols = symbolic::atoms(s);
    for (int pass = 0; pass < kSubstitutionPasses; ++pass) {
        bool changed = false;
        for (const auto& a : symbolic::atoms(r)) {
            if (stride_symbols.count(a) != 0) {
                continue;
            }
            const auto found = context.assumptions.find(a);
            if (found == context.assumptions.end()) {
                continue;
            }
            const auto& entry = found->second;
            Expression u;
            if (!entry.tight_upper_bound().is_null() && !is_infinite(entry.tight_upper_bound())) {
                u = entry.tight_upper_bound();
            }
            for (const auto& e : entry.upper_bounds()) {
                if (!e.is_null() && !is_infinite(e)) {
                    u = u.is_null() ? e : symbolic::min(u, e);
                }
            }
            if (u.is_null()) {
                continue;
            }
            const auto r2 = expanded_simplified(symbolic::subs(r, a, u));
            if (!symbolic::eq(r2, r)) {
                r = r2;
                changed = true;
            }
        }
        if (!changed) {
            break;
        }
    }
    return is_gt(s, r, context.bounds);
}

// An upper bound of the remainder, or one argument of it, below the stride.
bool fits_below_upper_bound(const Expression& s, const Expression& remainder, const Expression& stride_upper,
                            AssumptionsBounds& context) {
    auto u_r = context.tight_bounds.upper_bound(remainder);
    if (u_r.is_null()) {
        u_r = context.bounds.upper_bound(remainder);
    }
    if (u_r.is_null()) {
        return false;
    }
    const symcore::vec_basic candidates =
        is_a<symcore::Min>(*u_r) ? u_r->get_args() : symcore::vec_basic{u_r};
    for (const auto& c : candidates) {
        const auto d = symbolic::expand(symbolic::sub(s, c));
        if (is_integer_literal(d) && symcore::down_cast<const symcore::Integer&>(*d).is_positive()) {
            return true;
        }
        if (symbolic::is_true(symbolic::Gt(s, c))) {
            return true;
        }
    }
    const auto u_s = stride_upper.is_null() ? context.bounds.upper_bound(s) : stride_upper;
    return !u_s.is_null() && symbolic::is_true(symbolic::Ge(u_s, u_r));
}

DelinearizeResult trivial(const Expression& expr, bool success) {
    return DelinearizeResult{{expr}, {}, success};
}

// Symbols the table leaves free (or knows only as constants without a map) are parameters, whose products
// form strides; every other symbol varies and forms indices. Assumes nothing of expr.
std::pair<SymbolSet, SymbolSet> classify_symbols(const Expression& expr, const Assumptions& table) {
    SymbolSet variables;
    SymbolSet parameters;
    for (const auto& s : symbolic::atoms(expr)) {
        const auto found = table.find(s);
        if (found == table.end() || (found->second.constant() && found->second.map().is_null())) {
            parameters.insert(s);
        } else {
            variables.insert(s);
        }
    }
    return {std::move(variables), std::move(parameters)};
}

// Parameter summands of an index belong to the offset (stride * summand moves there), and terms left
// without an index are dropped. Assumes the terms and offset of split_strides over the same parameters.
void move_parameter_summands(Terms& terms, Expression& offset, const SymbolSet& parameters) {
    for (auto& [stride, index] : terms) {
        if (!is_a<symcore::Add>(*index)) {
            continue;
        }
        Expression varying = symbolic::zero();
        Expression fixed = symbolic::zero();
        for (const auto& u : index->get_args()) {
            if (all_parameters(u, parameters)) {
                fixed = plus(fixed, u);
            } else {
                varying = plus(varying, u);
            }
        }
        if (!symbolic::eq(fixed, symbolic::zero())) {
            offset = symbolic::add(offset, symbolic::mul(stride, fixed));
            index = varying;
        }
    }
    std::erase_if(terms, [](const auto& term) { return symbolic::eq(term.second, symbolic::zero()); });
}

// Terms that share one index and whose strides are not known to be at least one become one term, their
// strides summed (and factored) at the end of the list. Assumes terms with non-zero indices.
void merge_unbounded_strides(Terms& terms, BoundAnalysis& bounds) {
    std::vector<Expression> shared;
    for (std::size_t i = 0; i < terms.size(); ++i) {
        const auto lb = bounds.lower_bound(terms[i].first);
        if (!lb.is_null() && provably_ge(lb, symbolic::one())) {
            continue;
        }
        bool repeated = false;
        for (std::size_t j = 0; j < terms.size() && !repeated; ++j) {
            repeated = j != i && symbolic::eq(terms[j].second, terms[i].second);
        }
        const bool listed = std::any_of(shared.begin(), shared.end(),
                                        [&](const auto& x) { return symbolic::eq(x, terms[i].second); });
        if (repeated && !listed) {
            shared.push_back(terms[i].second);
        }
    }
    for (const auto& x : shared) {
        Expression sum;
        for (std::size_t k = terms.size(); k-- > 0;) {
            if (symbolic::eq(terms[k].second, x)) {
                sum = sum.is_null() ? terms[k].first : symbolic::add(terms[k].first, sum);
                terms.erase(terms.begin() + static_cast<std::ptrdiff_t>(k));
            }
        }
        if (!sum.is_null()) {
            terms.emplace_back(symbolic::factor(symbolic::expand(sum)), x);
        }
    }
}

// Whether the remainder below stride s stays under it: directly, after substituting upper bounds, under an
// upper bound, or together with what the offset leaves below s. Assumes s >= 1 and a non-negative
// remainder.
bool remainder_fits(const Expression& s, const Expression& remainder, const Expression& offset,
                    const Candidate& chosen, AssumptionsBounds& context) {
    if (symbolic::is_true(symbolic::Gt(s, remainder)) || fits_after_substitution(s, remainder, context) ||
        fits_below_upper_bound(s, remainder, chosen.upper, context)) {
        return true;
    }
    const auto [q, r] = symbolic::polynomial_div(offset, s);
    const auto t = symbolic::expand(symbolic::add(remainder, r));
    return is_nonneg(t, context.bounds) && is_gt(s, t, context.bounds);
}

// An integer stride that is a multiple of a finer integer stride of another index joins that term, its
// index scaled by the quotient; false when there is none. Assumes chosen names a term of terms.
bool join_finer_integer_stride(Terms& terms, const Candidate& chosen) {
    const auto& [s, x] = terms[chosen.position];
    if (!is_integer_literal(s)) {
        return false;
    }
    const auto v_s = integer_literal_value(s);
    for (std::size_t j = 0; j < terms.size(); ++j) {
        if (j == chosen.position || !is_integer_literal(terms[j].first)) {
            continue;
        }
        const auto v_j = integer_literal_value(terms[j].first);
        if (v_j > 0 && v_s > v_j && v_s % v_j == 0 && !symbolic::eq(terms[j].second, x)) {
            terms[j].second = symbolic::expand(
                symbolic::add(symbolic::mul(symbolic::integer(v_s / v_j), x), terms[j].second));
            terms.erase(terms.begin() + static_cast<std::ptrdiff_t>(chosen.position));
            return true;
        }
    }
    return false;
}

// Indices and their strides, coarsest first, as peel_strides takes them off the offset.
struct Peeled {
    std::vector<Expression> indices;
    std::vector<Expression> strides;
};

// Takes the terms off one at a time, the chosen stride first, while each index is non-negative, its stride
// at least one and everything left below it smaller than the stride; the offset's multiples of each stride
// join that index. Nothing when a stride cannot be peeled or the offset and last stride leave more than a
// unit stride. Assumes offset holds only parameter summands of expr.
std::optional<Peeled> peel_strides(const Expression& expr, Terms terms, Expression offset,
                                   AssumptionsBounds& context) {
    auto& bounds = context.bounds;
    Expression rem = symbolic::sub(expr, offset);
    Peeled peeled;
    while (!terms.empty()) {
        const auto chosen = select(terms, bounds);
        const auto s = terms[chosen.position].first;
        const auto x = terms[chosen.position].second;
        if (!is_nonneg(x, bounds)) {
            return std::nullopt;
        }
        const auto lb = chosen.lower.is_null() ? bounds.lower_bound(s) : chosen.lower;
        if (lb.is_null() || !provably_ge(lb, symbolic::one())) {
            return std::nullopt;
        }
        const auto remainder = expanded_simplified(symbolic::sub(rem, symbolic::mul(s, x)));
        if (!is_nonneg(remainder, bounds)) {
            return std::nullopt;
        }
        if (!remainder_fits(s, remainder, offset, chosen, context)) {
            if (!join_finer_integer_stride(terms, chosen)) {
                return std::nullopt;
            }
            continue;
        }
        const auto [q, r] = symbolic::polynomial_div(offset, s);
        offset = r;
        peeled.indices.push_back(symbolic::add(x, q));
        peeled.strides.push_back(s);
        terms.erase(terms.begin() + static_cast<std::ptrdiff_t>(chosen.position));
        rem = remainder;
    }
    if (!symbolic::eq(offset, symbolic::zero()) || peeled.strides.empty() ||
        !symbolic::eq(peeled.strides.back(), symbolic::one())) {
        return std::nullopt;
    }
    return peeled;
}

// The dimensions between the peeled strides and the proof of the split; nothing when a stride does not
// divide the one above it or the proof fails. Assumes strides coarsest first, the last one 1.
std::optional<DelinearizeResult> proven_peeling(const Expression& expr, Peeled peeled,
                                                const SymbolSet& parameters, AssumptionsBounds& context) {
    const auto& strides = peeled.strides;
    std::vector<Expression> dimensions;
    for (std::size_t k = 1; k < strides.size(); ++k) {
        const auto [q, r] = symbolic::polynomial_div(strides[k - 1], strides[k]);
        if (!symbolic::eq(r, symbolic::zero())) {
            return std::nullopt;
        }
        dimensions.push_back(q);
    }
    // The shared analysis bounds constant sizes by their ranges, which loses j < N for j <= N - 1; the
    // per-question form keeps them as parameters.
    auto& bounds = context.bounds;
    const auto& table = context.assumptions;
    const auto nonneg = [&](const Expression& e) {
        return is_nonneg(e, bounds) || is_nonneg(e, parameters, table, false);
    };
    const auto less = [&](const Expression& a, const Expression& b) {
        return less_through_inner_bounds(
            a, b, parameters, table, [&](const Expression& x, const Expression& y) {
                return is_lt(x, y, bounds) || is_lt(x, y, parameters, table, false);
            });
    };
    if (!proven_split(expr, strides, peeled.indices, dimensions, nonneg, less)) {
        return std::nullopt;
    }
    return DelinearizeResult{std::move(peeled.indices), std::move(dimensions), true};
}

}  // namespace

AssumptionsBounds::AssumptionsBounds(const Assumptions& table)
    : assumptions(table), bounds(empty_params(), table, false), tight_bounds(empty_params(), table, true) {}

const SymbolSet& AssumptionsBounds::empty_params() {
    static const SymbolSet kEmpty;
    return kEmpty;
}

DelinearizeResult delinearize(const Expression& expr, const Assumptions& assumptions) {
    AssumptionsBounds context(assumptions);
    return delinearize(expr, context);
}

DelinearizeResult delinearize(const Expression& expr, AssumptionsBounds& context) {
    const auto [variables, parameters] = classify_symbols(expr, context.assumptions);
    if (variables.empty()) {
        return trivial(expr, true);
    }
    if (auto affine = delinearize_affine(expr, context.assumptions, variables, parameters)) {
        return std::move(*affine);
    }

    Terms terms;
    Expression offset;
    split_strides(expr, parameters, terms, offset);
    if (terms.empty()) {
        return trivial(expr, true);
    }
    move_parameter_summands(terms, offset, parameters);
    if (terms.empty()) {
        return trivial(expr, true);
    }
    merge_unbounded_strides(terms, context.bounds);
    std::optional<Peeled> peeled = peel_strides(expr, std::move(terms), offset, context);
    if (!peeled.has_value()) {
        return trivial(expr, false);
    }
    std::optional<DelinearizeResult> result = proven_peeling(expr, std::move(*peeled), parameters, context);
    return result.has_value() ? std::move(*result) : trivial(expr, false);
}

}  // namespace krel::symbolic
