/*
 * Implements the Pow node and the function pow that decides whether a node is needed. pow tries
 * the trivial exponents first, then NaN, numeric folding and the rules for integer exponents, and
 * builds a Pow only when none of these applies. The rules for products and nested powers call pow
 * again on smaller parts.
 */
#include "symcore/pow.h"

#include "symcore/arith.h"
#include "symcore/canonical.h"
#include "symcore/nan.h"
#include "symcore/visitor.h"

namespace symcore {

Pow::Pow(RCP<const Basic> base, RCP<const Basic> exp) : base_(std::move(base)), exp_(std::move(exp)) {
    // Must run after both members are set, since the hash is made from theirs.
    hash_ = Pow::__hash__();
}

hash_t Pow::__hash__() const {
    hash_t h = hash_seed(SYMCORE_POW);
    hash_combine(h, base_->hash());
    hash_combine(h, exp_->hash());
    return h;
}

bool Pow::__eq__(const Basic& o) const {
    if (!is_a<Pow>(o))
        return false;
    const auto& p = static_cast<const Pow&>(o);
    return eq(*base_, *p.base_) && eq(*exp_, *p.exp_);
}

int Pow::compare(const Basic& o) const {
    const auto& p = down_cast<const Pow&>(o);
    if (int c = base_->__cmp__(*p.base_))
        return c;
    return exp_->__cmp__(*p.exp_);
}

void Pow::accept(Visitor& v) const {
    v.visit(*this);
}

RCP<const Basic> pow(const RCP<const Basic>& a, const RCP<const Basic>& b) {
    // Tested before NaN, so NaN**0 gives 1.
    if (is_a_Number(*b)) {
        const auto& e = static_cast<const Number&>(*b);
        if (e.is_zero())
            return one;
        if (e.is_one())
            return a;
    }
    if (is_a<NaN>(*a) || is_a<NaN>(*b))
        return Nan;
    if (is_a_Number(*a)) {
        const auto& base = static_cast<const Number&>(*a);
        if (is_a_Number(*b)) {
            // A null result means that the power has no folded form, and the node is kept.
            RCP<const Number> r = detail::pow_number(base, static_cast<const Number&>(*b));
            if (!r.is_null())
                return r;
        } else if (base.is_one()) {
            return one;
        }
        return make_rcp<const Pow>(a, b);
    }
    // Restricted to integers because the rules fail otherwise: (x**2)**(1/2) isn't x for x = -1,
    // whereas (x**(1/2))**2 is x.
    if (is_a<Integer>(*b)) {
        if (is_a<Mul>(*a)) {
            // (c * x**e...)**n = c**n * x**(e*n)...
            const auto& m = static_cast<const Mul&>(*a);
            detail::ProductBuilder p;
            p.mul(pow(m.get_coef(), b));
            for (const auto& [base, exp] : m.get_dict())
                p.mul_power(base, mul(exp, b));
            return p.build();
        }
        if (is_a<Pow>(*a)) {
            const auto& p = static_cast<const Pow&>(*a);
            return pow(p.get_base(), mul(p.get_exp(), b));
        }
    }
    return make_rcp<const Pow>(a, b);
}

}  // namespace symcore
