// Expansion: products and integer powers of sums multiplied out, like terms merged.
#include <climits>

#include "symcore/add.h"
#include "symcore/arith.h"
#include "symcore/canonical.h"
#include "symcore/mul.h"
#include "symcore/pow.h"

namespace symcore {

namespace {

using Term = std::pair<RCP<const Number>, RCP<const Basic>>;  // coefficient, key (null: the number 1)

// What is left of the products of two terms an expansion may form; none spent when unlimited.
struct ExpansionBudget {
    bool limited = false;
    size_t remaining = 0;

    // Thrown once the budget is spent, caught by expand_within.
    struct Spent {};

    void spend(size_t a, size_t b) {
        if (!limited) {
            return;
        }
        if (b != 0 && a > remaining / b) {
            throw Spent{};
        }
        remaining -= a * b;
    }
};

// The terms of an expanded expression.
std::vector<Term> terms_of(const RCP<const Basic>& e) {
    std::vector<Term> out;
    if (is_a<Add>(*e)) {
        const auto& s = static_cast<const Add&>(*e);
        out.reserve(s.get_dict().size() + 1);
        if (!s.get_coef()->is_zero())
            out.emplace_back(s.get_coef(), nullptr);
        for (const auto& [k, c] : s.get_dict())
            out.emplace_back(c, k);
    } else if (is_a_Number(*e)) {
        out.emplace_back(rcp_static_cast<const Number>(e), nullptr);
    } else {
        out.push_back(detail::as_coef_term(e));
    }
    return out;
}

// c * t into the sum, distributing c over t when t is a sum.
void add_distributed(detail::SumBuilder& s, const RCP<const Number>& c, const RCP<const Basic>& t) {
    if (is_a<Add>(*t))
        s.add_sum(c, static_cast<const Add&>(*t));
    else
        s.add(c, t);
}

// The product of two expanded expressions, multiplied out.
RCP<const Basic> mul_expanded(const RCP<const Basic>& a, const RCP<const Basic>& b, ExpansionBudget& budget) {
    if (!is_a<Add>(*a) && !is_a<Add>(*b))
        return mul(a, b);
    std::vector<Term> ta = terms_of(a), tb = terms_of(b);
    budget.spend(ta.size(), tb.size());
    detail::SumBuilder s;
    for (const auto& [ca, ka] : ta) {
        for (const auto& [cb, kb] : tb) {
            RCP<const Number> c = mulnum(ca, cb);
            if (ka.is_null() && kb.is_null())
                s.add_number(c);
            else if (ka.is_null())
                s.add(c, kb);
            else if (kb.is_null())
                s.add(c, ka);
            else
                add_distributed(s, c, mul(ka, kb));
        }
    }
    return s.build();
}

RCP<const Basic> power_expanded(const RCP<const Basic>& base, long n, ExpansionBudget& budget) {
    // Binary powering over expanded products.
    RCP<const Basic> result = one, square = base;
    for (;;) {
        if (n & 1)
            result = mul_expanded(result, square, budget);
        n >>= 1;
        if (n == 0)
            return result;
        square = mul_expanded(square, square, budget);
    }
}

RCP<const Basic> expand_rec(const RCP<const Basic>& e, ExpansionBudget& budget);

RCP<const Basic> expand_power(const RCP<const Basic>& base, const RCP<const Basic>& exp,
                              ExpansionBudget& budget) {
    RCP<const Basic> b = expand_rec(base, budget);
    RCP<const Basic> x = expand_rec(exp, budget);
    if (is_a<Add>(*b) && is_a<Integer>(*x) && static_cast<const Integer&>(*x).is_small()) {
        long n = static_cast<const Integer&>(*x).small();
        if (n > 0)
            return power_expanded(b, n, budget);
        if (n < 0 && n != LONG_MIN)
            return pow(power_expanded(b, -n, budget), minus_one);
    }
    RCP<const Basic> p = pow(b, x);
    // pow may distribute over a product and bring out sums again: (x*sqrt(1 + y))**2 = x**2*(1 + y).
    if (is_a<Mul>(*p) || is_a<Add>(*p))
        return expand_rec(p, budget);
    return p;
}

RCP<const Basic> expand_rec(const RCP<const Basic>& e, ExpansionBudget& budget) {
    switch (e->get_type_code()) {
    case SYMCORE_ADD: {
        const auto& s = static_cast<const Add&>(*e);
        detail::SumBuilder b;
        b.add_number(s.get_coef());
        for (const auto& [k, c] : s.get_dict())
            add_distributed(b, c, expand_rec(k, budget));
        return b.build();
    }
    case SYMCORE_MUL: {
        const auto& m = static_cast<const Mul&>(*e);
        // Monomial factors first, then the sums one by one.
        detail::ProductBuilder mono;
        mono.mul_number(m.get_coef());
        std::vector<RCP<const Basic>> sums;
        for (const auto& [base, exp] : m.get_dict()) {
            bool unit = is_a<Integer>(*exp) && static_cast<const Integer&>(*exp).is_one();
            RCP<const Basic> f = unit ? expand_rec(base, budget) : expand_power(base, exp, budget);
            if (is_a<Add>(*f))
                sums.push_back(std::move(f));
            else
                mono.mul(f);
        }
        RCP<const Basic> result = mono.build();
        for (const auto& s : sums)
            result = mul_expanded(result, s, budget);
        return result;
    }
    case SYMCORE_POW: {
        const auto& p = static_cast<const Pow&>(*e);
        return expand_power(p.get_base(), p.get_exp(), budget);
    }
    default:
        return e;
    }
}

}  // namespace

RCP<const Basic> expand(const RCP<const Basic>& e, bool) {
    ExpansionBudget unlimited;
    return expand_rec(e, unlimited);
}

RCP<const Basic> expand_within(const RCP<const Basic>& e, size_t term_products) {
    ExpansionBudget budget{true, term_products};
    try {
        return expand_rec(e, budget);
    } catch (const ExpansionBudget::Spent&) {
        return RCP<const Basic>();
    }
}

}  // namespace symcore
