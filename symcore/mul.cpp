#include "symcore/mul.h"

#include <algorithm>

#include "symcore/add.h"
#include "symcore/arith.h"
#include "symcore/canonical.h"
#include "symcore/nan.h"
#include "symcore/pow.h"
#include "symcore/visitor.h"

namespace symcore {

namespace detail {

std::pair<RCP<const Basic>, RCP<const Basic>> as_base_exp(const RCP<const Basic>& factor) {
    if (is_a<Pow>(*factor)) {
        const auto& p = static_cast<const Pow&>(*factor);
        return {p.get_base(), p.get_exp()};
    }
    return {factor, one};
}

namespace {
bool is_integer_exp(const Basic& e) {
    return is_a<Integer>(e);
}
bool is_one_exp(const Basic& e) {
    return is_a<Integer>(e) && static_cast<const Integer&>(e).is_one();
}
bool is_zero_exp(const Basic& e) {
    return is_a_Number(e) && static_cast<const Number&>(e).is_zero();
}

bool base_less(const std::pair<RCP<const Basic>, RCP<const Basic>>& a,
               const std::pair<RCP<const Basic>, RCP<const Basic>>& b) {
    return a.first->__cmp__(*b.first) < 0;
}
}  // namespace

void ProductBuilder::mul_number(const RCP<const Number>& n) {
    coef_ = mulnum(coef_, n);
}

void ProductBuilder::mul(const RCP<const Basic>& factor) {
    if (is_a_Number(*factor)) {
        mul_number(rcp_static_cast<const Number>(factor));
    } else if (is_a<Mul>(*factor)) {
        const auto& m = static_cast<const Mul&>(*factor);
        mul_number(m.get_coef());
        factors_.insert(factors_.end(), m.get_dict().begin(), m.get_dict().end());
    } else if (is_a<Pow>(*factor)) {
        const auto& p = static_cast<const Pow&>(*factor);
        factors_.emplace_back(p.get_base(), p.get_exp());
    } else {
        factors_.emplace_back(factor, one);
    }
}

void ProductBuilder::mul_power(const RCP<const Basic>& base, const RCP<const Basic>& exp) {
    if (is_one_exp(*exp))
        mul(base);
    else
        factors_.emplace_back(base, exp);
}

RCP<const Basic> ProductBuilder::build() {
    for (bool changed = true; changed;) {
        changed = false;
        if (factors_.size() > 1) {
            if (factors_.size() > 24)
                std::sort(factors_.begin(), factors_.end(), base_less);
            else
                for (size_t i = 1; i < factors_.size(); ++i)
                    for (size_t j = i; j > 0 && base_less(factors_[j], factors_[j - 1]); --j)
                        std::swap(factors_[j], factors_[j - 1]);
        }
        Mul::dict_type merged;
        merged.reserve(factors_.size());
        std::vector<std::pair<RCP<const Basic>, RCP<const Basic>>> redo;
        for (size_t i = 0; i < factors_.size();) {
            RCP<const Basic> base = std::move(factors_[i].first);
            RCP<const Basic> exp = std::move(factors_[i].second);
            size_t j = i + 1;
            for (; j < factors_.size() && factors_[j].first->__cmp__(*base) == 0; ++j)
                exp = symcore::add(exp, factors_[j].second);
            i = j;
            if (is_zero_exp(*exp))
                continue;
            if (is_a_Number(*base) && is_a_Number(*exp)) {
                // A number base folds into the coefficient whenever the power has a numeric value.
                RCP<const Number> v =
                    pow_number(static_cast<const Number&>(*base), static_cast<const Number&>(*exp));
                if (!v.is_null()) {
                    mul_number(v);
                    continue;
                }
            }
            if (is_integer_exp(*exp) && (is_a<Mul>(*base) || is_a<Pow>(*base))) {
                // (a*b)**n and (a**e)**n with an integer n are not canonical factors: take them apart.
                redo.emplace_back(std::move(base), std::move(exp));
                changed = true;
                continue;
            }
            merged.emplace_back(std::move(base), std::move(exp));
        }
        factors_ = std::move(merged);
        for (auto& [base, exp] : redo) {
            if (is_a<Pow>(*base)) {
                const auto& p = static_cast<const Pow&>(*base);
                factors_.emplace_back(p.get_base(), symcore::mul(p.get_exp(), exp));
            } else {
                const auto& m = static_cast<const Mul&>(*base);
                mul(symcore::pow(m.get_coef(), exp));
                for (const auto& [b, e] : m.get_dict())
                    factors_.emplace_back(b, symcore::mul(e, exp));
            }
        }
    }
    if (is_a<NaN>(*coef_))
        return Nan;
    if (coef_->is_zero())
        return zero;
    if (factors_.empty())
        return coef_;
    if (factors_.size() == 1 && coef_->is_one()) {
        if (is_one_exp(*factors_[0].second))
            return factors_[0].first;
        return make_rcp<const Pow>(factors_[0].first, factors_[0].second);
    }
    return make_rcp<const Mul>(std::move(coef_), std::move(factors_));
}

}  // namespace detail

Mul::Mul(RCP<const Number> coef, dict_type dict) : coef_(std::move(coef)), dict_(std::move(dict)) {
    assert(!coef_->is_zero() && !dict_.empty() && (dict_.size() > 1 || !coef_->is_one()));
    hash_ = Mul::__hash__();
}

namespace {
bool is_canonical_product(const Mul::dict_type& d) {
    for (size_t i = 0; i < d.size(); ++i) {
        const auto& [b, e] = d[i];
        if (b.is_null() || e.is_null() || is_a_Number(*b) ||
            (is_a_Number(*e) && static_cast<const Number&>(*e).is_zero()))
            return false;
        if (is_a<Integer>(*e) && (is_a<Mul>(*b) || is_a<Pow>(*b)))
            return false;
        if (i > 0 && d[i - 1].first->__cmp__(*b) >= 0)
            return false;
    }
    return true;
}
}  // namespace

RCP<const Basic> Mul::from_dict(const RCP<const Number>& coef, dict_type dict) {
    if (coef->is_zero())
        return zero;
    if (dict.empty())
        return coef;
    if (is_canonical_product(dict) && !is_a<NaN>(*coef)) {
        if (dict.size() == 1 && coef->is_one()) {
            if (is_a<Integer>(*dict[0].second) && static_cast<const Integer&>(*dict[0].second).is_one())
                return dict[0].first;
            return make_rcp<const Pow>(dict[0].first, dict[0].second);
        }
        return make_rcp<const Mul>(coef, std::move(dict));
    }
    detail::ProductBuilder b;
    b.mul_number(coef);
    for (const auto& [base, exp] : dict)
        b.mul_power(base, exp);
    return b.build();
}

hash_t Mul::__hash__() const {
    hash_t h = hash_seed(SYMCORE_MUL);
    hash_combine(h, coef_->hash());
    for (const auto& [b, e] : dict_) {
        hash_combine(h, b->hash());
        hash_combine(h, e->hash());
    }
    return h;
}

bool Mul::__eq__(const Basic& o) const {
    if (!is_a<Mul>(o))
        return false;
    const auto& m = static_cast<const Mul&>(o);
    if (dict_.size() != m.dict_.size() || !eq(*coef_, *m.coef_))
        return false;
    for (size_t i = 0; i < dict_.size(); ++i)
        if (!eq(*dict_[i].first, *m.dict_[i].first) || !eq(*dict_[i].second, *m.dict_[i].second))
            return false;
    return true;
}

int Mul::compare(const Basic& o) const {
    const auto& m = down_cast<const Mul&>(o);
    if (int c = coef_->__cmp__(*m.coef_))
        return c;
    if (dict_.size() != m.dict_.size())
        return dict_.size() < m.dict_.size() ? -1 : 1;
    for (size_t i = 0; i < dict_.size(); ++i) {
        if (int c = dict_[i].first->__cmp__(*m.dict_[i].first))
            return c;
        if (int c = dict_[i].second->__cmp__(*m.dict_[i].second))
            return c;
    }
    return 0;
}

vec_basic Mul::get_args() const {
    vec_basic args;
    args.reserve(dict_.size() + 1);
    if (!coef_->is_one())
        args.push_back(coef_);
    for (const auto& [b, e] : dict_) {
        if (is_a<Integer>(*e) && static_cast<const Integer&>(*e).is_one())
            args.push_back(b);
        else
            args.push_back(make_rcp<const Pow>(b, e));
    }
    return args;
}

void Mul::accept(Visitor& v) const {
    v.visit(*this);
}

RCP<const Basic> mul(const RCP<const Basic>& a, const RCP<const Basic>& b) {
    if (is_a_Number(*a) && is_a_Number(*b))
        return mulnum(rcp_static_cast<const Number>(a), rcp_static_cast<const Number>(b));
    if (is_a<Integer>(*a) && static_cast<const Integer&>(*a).is_one())
        return b;
    if (is_a<Integer>(*b) && static_cast<const Integer&>(*b).is_one())
        return a;
    detail::ProductBuilder p;
    p.mul(a);
    p.mul(b);
    return p.build();
}

RCP<const Basic> mul(const vec_basic& factors) {
    detail::ProductBuilder p;
    for (const auto& f : factors)
        p.mul(f);
    return p.build();
}

RCP<const Basic> neg(const RCP<const Basic>& a) {
    if (is_a_Number(*a))
        return detail::neg_number(static_cast<const Number&>(*a));
    return mul(minus_one, a);
}

RCP<const Basic> div(const RCP<const Basic>& a, const RCP<const Basic>& b) {
    if (is_a_Number(*a) && is_a_Number(*b))
        return divnum(rcp_static_cast<const Number>(a), rcp_static_cast<const Number>(b));
    return mul(a, pow(b, minus_one));
}

}  // namespace symcore
