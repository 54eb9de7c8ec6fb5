/*
 * Reads an expression tree as a polynomial in chosen generators and turns such a polynomial back
 * into an expression. The from_basic specialisation runs one Converter, whose convert walks the
 * tree from the top and combines the term maps of the parts by adding, multiplying or raising
 * them. A subtree without generators is kept whole as a coefficient. Entries of an exponent vector
 * follow the iteration order of the generator set, and as_symbolic relies on that same order. The
 * limit on term products holds for the whole conversion, not for each product.
 */
#include "symcore/polys.h"

#include <climits>
#include <unordered_set>

#include "symcore/symcore.h"

namespace symcore {

namespace {

using Terms = std::map<vec_int, RCP<const Basic>>;

[[noreturn]] void not_a_polynomial() {
    throw SymEngineException("Not a polynomial");
}

// Keeps the rule that a stored coefficient is never the zero node: adding -2 to an entry of 2
// gives zero and removes the entry. emplace leaves an existing entry alone, so the sum is formed
// only when the exponents were already there.
void add_term(Terms& terms, const vec_int& exponents, const RCP<const Basic>& coefficient) {
    auto [it, inserted] = terms.emplace(exponents, coefficient);
    if (!inserted) {
        it->second = add(it->second, coefficient);
    }
    if (eq(*it->second, *zero)) {
        terms.erase(it);
    }
}

// Meant for one conversion, since the visited set and the product budget carry over between calls.
// It keeps a reference to the generator set, which must outlive it.
class Converter {
public:
    explicit Converter(const set_basic& gens) : gens_(gens) {}

    struct Result {
        Terms terms;
        bool has_generator = false;
    };

    Result convert(const RCP<const Basic>& e) {
        // Tested before the kind of node, so a compound expression that is itself a generator
        // counts as one variable and isn't taken apart.
        int index = generator_index(e);
        if (index >= 0) {
            vec_int exponents(gens_.size(), 0);
            exponents[index] = 1;
            return {Terms{{exponents, one}}, true};
        }
        if (is_a<Add>(*e) || is_a<Mul>(*e)) {
            bool sum = is_a<Add>(*e);
            std::vector<Result> parts;
            bool any = false;
            for (const auto& arg : e->get_args()) {
                parts.push_back(convert(arg));
                any = any || parts.back().has_generator;
            }
            // Returns the original node instead of the converted parts, so a coefficient such as
            // a*(b + c) keeps its form.
            if (!any) {
                return constant(e);
            }
            // Starts from the neutral element: no terms for a sum, the constant 1 for a product.
            Result result{sum ? Terms{} : Terms{{vec_int(gens_.size(), 0), one}}, true};
            for (auto& part : parts) {
                result.terms =
                    sum ? plus(std::move(result.terms), part.terms) : times(result.terms, part.terms);
            }
            return result;
        }
        if (is_a<Pow>(*e)) {
            const auto& power = down_cast<const Pow&>(*e);
            // A generator in the exponent is refused whatever the base is, so 2**i fails when i is
            // a generator.
            if (contains_generator(power.get_exp())) {
                not_a_polynomial();
            }
            Result base = convert(power.get_base());
            // With a base free of generators the exponent needn't be an integer: n**(1/2) is a
            // plain coefficient.
            if (!base.has_generator) {
                return constant(e);
            }
            const RCP<const Basic>& exp = power.get_exp();
            if (!is_a<Integer>(*exp)) {
                not_a_polynomial();
            }
            const auto& n = down_cast<const Integer&>(*exp).as_integer_class();
            // Must come before the cast below, which would otherwise cut off large or negative
            // exponents.
            if (n < 0 || n > INT_MAX) {
                not_a_polynomial();
            }
            return {raise(base.terms, static_cast<unsigned>(n.get_ui())), true};
        }
        if (contains_generator(e)) {
            not_a_polynomial();
        }
        return constant(e);
    }

private:
    int generator_index(const RCP<const Basic>& e) const {
        auto found = gens_.find(e);
        return found == gens_.end() ? -1 : static_cast<int>(std::distance(gens_.begin(), found));
    }

    // Subexpressions shared inside one tree are visited once.
    bool contains_generator(const RCP<const Basic>& e) {
        // The set is shared by all searches of one conversion. A hit makes convert throw, so
        // answering false for a node seen before can't hide an earlier hit.
        if (!visited_.insert(e.get()).second) {
            return false;
        }
        if (generator_index(e) >= 0) {
            return true;
        }
        for (const auto& arg : e->get_args()) {
            if (contains_generator(arg)) {
                return true;
            }
        }
        return false;
    }

    // Zero becomes an empty map, in keeping with the rule of add_term.
    Result constant(const RCP<const Basic>& e) const {
        Result result;
        if (!eq(*e, *zero)) {
            result.terms.emplace(vec_int(gens_.size(), 0), e);
        }
        return result;
    }

    static Terms plus(Terms a, const Terms& b) {
        for (const auto& [exponents, coefficient] : b) {
            add_term(a, exponents, coefficient);
        }
        return a;
    }

    Terms times(const Terms& a, const Terms& b) {
        // Charged before multiplying, so an oversized product costs no work. From 20000, a product
        // of 100 by 150 terms leaves 5000, and a following one of 100 by 60 is refused.
        if (a.size() * b.size() > remaining_products_) {
            not_a_polynomial();
        }
        remaining_products_ -= a.size() * b.size();
        Terms product;
        for (const auto& [ea, ca] : a) {
            for (const auto& [eb, cb] : b) {
                vec_int exponents(ea.size());
                for (size_t i = 0; i < ea.size(); ++i) {
                    long sum = static_cast<long>(ea[i]) + eb[i];
                    if (sum > INT_MAX) {
                        not_a_polynomial();
                    }
                    exponents[i] = static_cast<int>(sum);
                }
                add_term(product, exponents, mul(ca, cb));
            }
        }
        return product;
    }

    // Raises by repeated squaring. For n = 5 it takes base, skips base**2, then multiplies by
    // base**4. Returning before the next squaring avoids spending budget on a power that isn't
    // needed; n = 0 returns the constant 1.
    Terms raise(const Terms& base, unsigned n) {
        Terms result{{vec_int(gens_.size(), 0), one}};
        Terms square = base;
        while (true) {
            if (n & 1U) {
                result = times(result, square);
            }
            n >>= 1U;
            if (n == 0) {
                return result;
            }
            square = times(square, square);
        }
    }

    const set_basic& gens_;
    std::unordered_set<const Basic*> visited_;
    size_t remaining_products_ = max_polynomial_term_products;
};

}  // namespace

RCP<const Basic> MExprPoly::as_symbolic() const {
    vec_basic terms;
    terms.reserve(poly_.dict_.size());
    for (const auto& [exponents, coefficient] : poly_.dict_) {
        vec_basic factors{coefficient.get_basic()};
        size_t i = 0;
        // i moves in step with the variables, so exponents {2, 0} with coefficient 3 in (x, y)
        // give 3*x**2; a zero exponent adds no factor.
        for (const auto& var : vars_) {
            if (exponents[i] != 0) {
                factors.push_back(pow(var, integer(exponents[i])));
            }
            ++i;
        }
        terms.push_back(mul(factors));
    }
    return add(terms);
}

template <> RCP<const MExprPoly> from_basic<MExprPoly>(const RCP<const Basic>& e, const set_basic& gens) {
    Converter::Result result = Converter(gens).convert(e);
    MExprDict poly;
    for (auto& [exponents, coefficient] : result.terms) {
        poly.dict_.emplace(exponents, Expression(coefficient));
    }
    return make_rcp<const MExprPoly>(gens, std::move(poly));
}

}  // namespace symcore
