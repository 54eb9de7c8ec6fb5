/*
 * Builds products in canonical form: equal bases are merged, nested products are taken apart, and
 * exact numbers are folded together as far as a bit limit allows. Unless a shortcut applies, the
 * free functions and Mul::from_dict feed a ProductBuilder, which just collects a coefficient,
 * postponed numbers and unsorted base/exponent pairs. Its build() sorts and merges in rounds until
 * nothing more has to be taken apart, then lets settle_numbers place the exact numbers and picks
 * the simplest result type. Merging depends on the sort, and settling depends on the merge, so
 * these steps cannot be swapped.
 */
#include "symcore/mul.h"

#include <algorithm>
#include <map>

#include "symcore/add.h"
#include "symcore/arith.h"
#include "symcore/canonical.h"
#include "symcore/nan.h"
#include "symcore/pow.h"
#include "symcore/visitor.h"

namespace symcore {

namespace detail {

// Gives any factor the shape base**exp, so x**3 becomes (x, 3) and a plain x becomes (x, 1).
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
// Accepts a zero of any Number type that reports is_zero, whereas the test for one above accepts
// an Integer only.
bool is_zero_exp(const Basic& e) {
    return is_a_Number(e) && static_cast<const Number&>(e).is_zero();
}

// Ignores the exponents on purpose: it uses the same __cmp__ that build() uses to detect equal
// bases, so powers of one base end up next to each other after sorting.
bool base_less(const std::pair<RCP<const Basic>, RCP<const Basic>>& a,
               const std::pair<RCP<const Basic>, RCP<const Basic>>& b) {
    return a.first->__cmp__(*b.first) < 0;
}
}  // namespace

// Multiplies at once only when the product is sure to stay within the size limit. Otherwise the
// number waits in pending_, and settle_numbers decides how to split the numbers once all of them
// are known.
void ProductBuilder::mul_number(const RCP<const Number>& n) {
    if (product_surely_fits(*coef_, *n))
        coef_ = mulnum(coef_, n);
    else
        pending_.push_back(n);
}

// Flattens one level without merging: 2*x*y**3 sends 2 to the coefficient and appends (x, 1) and
// (y, 3). Duplicates and order are left to build().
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

// An exponent of one goes through mul() so that a base which is itself a number, product or power
// is flattened. Other exponents are stored as given and build() simplifies them.
void ProductBuilder::mul_power(const RCP<const Basic>& base, const RCP<const Basic>& exp) {
    if (is_one_exp(*exp))
        mul(base);
    else
        factors_.emplace_back(base, exp);
}

namespace {

// The exact numbers of a product as a sign and powers of integers >= 2 (a rational splits into its
// numerator and denominator), equal bases merged.
struct NumberAtoms {
    // Kept apart from the powers, so the bases can stay positive; it is 1 or -1.
    int sign = 1;
    std::map<integer_class, integer_class> powers;

    void add_power(const integer_class& base, const integer_class& exp) {
        // A base not seen before starts at exponent 0. If the sum returns to 0 the entry is
        // erased, so a stored exponent is never zero and two equal maps mean the same number.
        integer_class& e = powers[base];
        e += exp;
        if (e == 0)
            powers.erase(base);
    }

    // q**exp for a non-zero exact q.
    void add(const Number& q, const integer_class& exp) {
        rational_class v = q.get_type_code() == SYMCORE_INTEGER
                               ? rational_class(static_cast<const Integer&>(q).as_integer_class())
                               : static_cast<const Rational&>(q).as_rational_class();
        // Only an odd exponent lets a negative sign through. For q = -3/4 and exp = 3 the sign
        // flips and the map gains 3 with exponent 3 and 4 with exponent -3; bases are not factored
        // into primes.
        if (sgn(v) < 0 && mpz_odd_p(exp.get_mpz_t()))
            sign = -sign;
        integer_class num = abs(v.get_num());
        // A part equal to 1 adds nothing and is left out, which keeps every base at 2 or more. A
        // zero would be dropped here silently, hence the precondition.
        if (num > 1)
            add_power(num, exp);
        if (v.get_den() > 1)
            add_power(v.get_den(), -exp);
    }
};

bool fits(const integer_class& v) {
    return mpz_sizeinbase(v.get_mpz_t(), 2) <= kMaxExactPowerBits;
}

// Folds sorted values into products while each stays within the limit. Since a group closes only when
// its product with the next value is too large, no two groups fit together: grouping the groups again
// changes nothing, which keeps a printed product reading back as itself.
std::vector<integer_class> group(std::vector<integer_class> values) {
    // Sorting makes the grouping depend on the values alone, not on the order in which the factors
    // were given.
    std::sort(values.begin(), values.end());
    std::vector<integer_class> groups;
    for (auto& v : values) {
        if (!groups.empty()) {
            integer_class& last = groups.back();
            // A product has either the sum of the two bit lengths or one bit less: 2*2 = 4 takes 3
            // bits, 3*3 = 9 takes 4. If even the smaller count is over the limit, the
            // multiplication is skipped; otherwise the real product is measured.
            size_t bits = mpz_sizeinbase(last.get_mpz_t(), 2) + mpz_sizeinbase(v.get_mpz_t(), 2);
            if (bits - 1 <= kMaxExactPowerBits) {
                integer_class product = last * v;
                if (fits(product)) {
                    last = std::move(product);
                    continue;
                }
            }
        }
        // A value that is over the limit by itself also lands here and forms its own group.
        groups.push_back(std::move(v));
    }
    return groups;
}

// base**exp for base >= 2 when the power has a value, else nothing.
bool power_value(const integer_class& base, const integer_class& exp, integer_class& value) {
    // Uses the magnitude of the exponent, so the result is an integer even for a negative one; the
    // caller reads the sign to choose numerator or denominator. An exponent of 1 or -1 has a value
    // for a base of any size.
    RCP<const Number> v = pow_number(*integer(base), *integer(abs(exp)));
    if (v.is_null())
        return false;
    value = static_cast<const Integer&>(*v).as_integer_class();
    return true;
}

// Zero is left out because it cannot be stored as a power in NumberAtoms, and 0**(-1) is not an
// exact number. Such bases go through pow_number in build() instead.
bool is_exact_nonzero(const Basic& b) {
    return (is_a<Integer>(b) || is_a<Rational>(b)) && !static_cast<const Number&>(b).is_zero();
}

}  // namespace

// Last step of build(): distributes the coefficient, the pending numbers and the number powers
// between coef_ and factors_. It expects factors_ to be merged already, and it may move entries
// out of number_factors.
void ProductBuilder::settle_numbers(Mul::dict_type& number_factors) {
    if (!coef_->is_exact()) {
        // A double, infinite or NaN coefficient takes every number with a value: nothing grows.
        for (const auto& n : pending_)
            coef_ = mulnum(coef_, n);
        pending_.clear();
        for (auto& [base, exp] : number_factors) {
            RCP<const Number> v =
                pow_number(static_cast<const Number&>(*base), static_cast<const Number&>(*exp));
            if (v.is_null())
                factors_.emplace_back(std::move(base), std::move(exp));
            else
                coef_ = mulnum(coef_, v);
        }
        return;
    }
    NumberAtoms atoms;
    // With a zero coefficient build() returns 0 whatever the factors are, so nothing else needs
    // settling. The same holds for a pending zero below.
    if (coef_->is_zero()) {
        pending_.clear();
        return;
    }
    atoms.add(*coef_, 1);
    for (const auto& n : pending_) {
        if (n->is_zero()) {
            coef_ = zero;
            pending_.clear();
            return;
        }
        atoms.add(*n, 1);
    }
    pending_.clear();
    for (const auto& [base, exp] : number_factors)
        atoms.add(static_cast<const Number&>(*base), static_cast<const Integer&>(*exp).as_integer_class());

    // Positive integer bases of the other factors, whose exponents are not Integers (sqrt(2), 2**x): a
    // number factor of the same base joins that power instead of standing beside it.
    std::map<integer_class, size_t> root_bases;
    // Stores positions in factors_. They stay valid because the loop below changes exponents in
    // place, and factors_ is neither extended nor reordered until that loop has ended.
    for (size_t i = 0; i < factors_.size(); ++i) {
        const auto& base = *factors_[i].first;
        if (is_a<Integer>(base) && static_cast<const Integer&>(base).is_positive())
            root_bases.emplace(static_cast<const Integer&>(base).as_integer_class(), i);
    }

    std::vector<integer_class> nums, dens;
    std::vector<std::pair<integer_class, integer_class>> large;
    // Repeats until regrouping gives back the same powers. For 6 * 4**(-1) the first round has
    // groups 6 and 4, cancels them to 3 and 2, and so differs from its input; the second round
    // reproduces 3 and 2 and stops with the coefficient 3/2.
    for (;;) {
        nums.clear();
        dens.clear();
        large.clear();
        for (const auto& [base, exp] : atoms.powers) {
            integer_class value;
            if (power_value(base, exp, value))
                (exp > 0 ? nums : dens).push_back(std::move(value));
            else
                large.emplace_back(base, exp);
        }
        nums = group(std::move(nums));
        dens = group(std::move(dens));
        // Numerator and denominator groups share no factor: the coefficient of a printed product is
        // formed by exact division, which would cancel one and regroup what is left.
        for (auto& n : nums) {
            for (auto& d : dens) {
                // Dividing both sides by their gcd leaves this pair coprime: 6 and 4 become 3 and
                // 2. The smaller groups may now fit with others, which the next round finds out.
                integer_class g;
                mpz_gcd(g.get_mpz_t(), n.get_mpz_t(), d.get_mpz_t());
                if (g != 1) {
                    n /= g;
                    d /= g;
                }
            }
        }
        auto unit = [](const integer_class& v) {
            return v == 1;
        };
        // Cancelling can leave groups equal to 1. They have to go before the sizes of nums and
        // dens are used to tell a single coefficient from several factors.
        nums.erase(std::remove_if(nums.begin(), nums.end(), unit), nums.end());
        dens.erase(std::remove_if(dens.begin(), dens.end(), unit), dens.end());
        // Rebuilt through add_power so that a group equal to the base of a large power merges with
        // it. The maps then differ and another round runs.
        NumberAtoms settled;
        for (const auto& g : nums)
            settled.add_power(g, 1);
        for (const auto& g : dens)
            settled.add_power(g, -1);
        for (const auto& [base, exp] : large)
            settled.add_power(base, exp);
        if (settled.powers == atoms.powers) {
            // Stable. A power that stands as a factor must not share its base with another factor.
            bool joined = false;
            for (auto it = atoms.powers.begin(); it != atoms.powers.end();) {
                // A lone numerator or denominator group goes into the coefficient and may share a
                // base with a root, so 2*sqrt(2) stays as it is. Several groups on one side, or a
                // power too large to compute, stand as factors of their own.
                const bool factor = (it->second == 1 && nums.size() > 1) ||
                                    (it->second == -1 && dens.size() > 1) ||
                                    (it->second != 1 && it->second != -1);
                auto root = factor ? root_bases.find(it->first) : root_bases.end();
                if (root == root_bases.end()) {
                    ++it;
                    continue;
                }
                auto& entry = factors_[root->second];
                // Adding the exponents keeps the bases distinct: a standing factor 3 beside
                // 3**(1/2) turns into 3**(3/2).
                entry.second = symcore::add(entry.second, integer(it->second));
                it = atoms.powers.erase(it);
                joined = true;
            }
            // Removing a power can change how the rest groups, so the loop ends only after a
            // stable round that joined nothing.
            if (!joined)
                break;
        } else {
            atoms.powers = std::move(settled.powers);
        }
    }

    // The coefficient takes a side only if it has exactly one group. With several numerator groups
    // its numerator is just the sign, and the groups are appended as factors below.
    rational_class c(atoms.sign);
    if (nums.size() == 1)
        c *= nums[0];
    if (dens.size() == 1)
        c /= dens[0];
    coef_ = Rational::from_mpq(c);
    if (nums.size() > 1)
        for (const auto& g : nums)
            factors_.emplace_back(integer(g), one);
    if (dens.size() > 1)
        for (const auto& g : dens)
            factors_.emplace_back(integer(g), minus_one);
    for (const auto& [base, exp] : large)
        factors_.emplace_back(integer(base), integer(exp));
    // The appended numbers are out of order, while Mul needs its pairs sorted by base.
    std::sort(factors_.begin(), factors_.end(), base_less);
}

// Runs rounds of sorting, merging equal bases and taking apart powers that are not canonical. A
// round that takes something apart adds new pairs, which may match bases already merged, so
// another round follows.
RCP<const Basic> ProductBuilder::build() {
    // Exact number bases with Integer exponents, settled together with the coefficient at the end.
    Mul::dict_type number_factors;
    for (bool changed = true; changed;) {
        changed = false;
        if (factors_.size() > 1) {
            // Short lists use an insertion sort, which costs little when the pairs are already
            // nearly in order, as they are after flattening a sorted product.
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
            // Moving out of factors_ is fine because each entry is visited once and the vector is
            // replaced by merged after the loop.
            RCP<const Basic> base = std::move(factors_[i].first);
            RCP<const Basic> exp = std::move(factors_[i].second);
            size_t j = i + 1;
            // Collects the run of equal bases that sorting placed side by side: x**2 * x**3 gives
            // one pair with exponent 5.
            for (; j < factors_.size() && factors_[j].first->__cmp__(*base) == 0; ++j)
                exp = symcore::add(exp, factors_[j].second);
            i = j;
            if (is_a<NaN>(*exp)) {
                // x**oo * x**(-oo): the merged power is pow(x, nan), which is NaN.
                mul_number(Nan);
                continue;
            }
            // The base has cancelled out, as in x * x**(-1), and leaves a factor of 1.
            if (is_zero_exp(*exp))
                continue;
            // Held back across rounds instead of being computed here, because the limit applies to
            // all the numbers together. The same base may be added again in a later round;
            // NumberAtoms merges the two.
            if (is_exact_nonzero(*base) && is_a<Integer>(*exp)) {
                number_factors.emplace_back(std::move(base), std::move(exp));
                continue;
            }
            if (is_a_Number(*base) && is_a_Number(*exp)) {
                // A number base folds into the coefficient whenever the power has a numeric value.
                RCP<const Number> v =
                    pow_number(static_cast<const Number&>(*base), static_cast<const Number&>(*exp));
                // 4**(1/2) yields 2 and goes to the coefficient. 2**(1/2) has no exact value, so
                // it stays a factor.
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
        // Done after factors_ has been replaced, since these lines append to it.
        for (auto& [base, exp] : redo) {
            if (is_a<Pow>(*base)) {
                const auto& p = static_cast<const Pow&>(*base);
                // With an integer outer exponent the exponents multiply: (x**(1/2))**2 becomes
                // x**1.
                factors_.emplace_back(p.get_base(), symcore::mul(p.get_exp(), exp));
            } else {
                const auto& m = static_cast<const Mul&>(*base);
                // The coefficient is raised too, so (2*x)**3 contributes 2**3 and x**3. It goes
                // through mul() because the power may come back as a number or as a symbolic
                // factor.
                mul(symcore::pow(m.get_coef(), exp));
                for (const auto& [b, e] : m.get_dict())
                    factors_.emplace_back(b, symcore::mul(e, exp));
            }
        }
    }
    // Without number powers or postponed numbers, coef_ already holds the full numeric part and
    // factors_ is sorted.
    if (!number_factors.empty() || !pending_.empty())
        settle_numbers(number_factors);
    // Tested before the cases below, so NaN absorbs whatever symbolic factors remain.
    if (is_a<NaN>(*coef_))
        return Nan;
    if (coef_->is_zero())
        return zero;
    if (factors_.empty())
        return coef_;
    // A single factor with coefficient 1 must not become a Mul: x**1 is returned as x, and x**2 as
    // a Pow.
    if (factors_.size() == 1 && coef_->is_one()) {
        if (is_one_exp(*factors_[0].second))
            return factors_[0].first;
        return make_rcp<const Pow>(factors_[0].first, factors_[0].second);
    }
    // Moves the coefficient and the factors out, so the builder cannot be used again after this.
    return make_rcp<const Mul>(std::move(coef_), std::move(factors_));
}

}  // namespace detail

Mul::Mul(RCP<const Number> coef, dict_type dict) : coef_(std::move(coef)), dict_(std::move(dict)) {
    // Zero, a bare number and a single power with coefficient 1 have simpler forms, so they may
    // not be stored as a Mul. Structural equality depends on each value having one form.
    assert(!coef_->is_zero() && !dict_.empty() && (dict_.size() > 1 || !coef_->is_one()));
    // The hash reads both fields, so it is computed after they are set.
    hash_ = Mul::__hash__();
}

namespace {
// Checks whether a dictionary can be stored unchanged. It is stricter than necessary, since it
// refuses every number base, even that of 2**(1/2); a refusal only means that from_dict goes
// through the builder.
bool is_canonical_product(const Mul::dict_type& d) {
    for (size_t i = 0; i < d.size(); ++i) {
        const auto& [b, e] = d[i];
        if (b.is_null() || e.is_null() || is_a_Number(*b) || is_a<NaN>(*e) ||
            (is_a_Number(*e) && static_cast<const Number&>(*e).is_zero()))
            return false;
        if (is_a<Integer>(*e) && (is_a<Mul>(*b) || is_a<Pow>(*b)))
            return false;
        // Strictly rising order proves sortedness and distinct bases in one comparison of
        // neighbours.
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
    // The fast path skips merging completely. A NaN coefficient goes to the builder, which reduces
    // the whole product to NaN.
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

// Depends on the order of the pairs; equal products hash alike because their pairs are sorted by
// base.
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
    // Comparing position by position is enough because both lists are sorted by base.
    for (size_t i = 0; i < dict_.size(); ++i)
        if (!eq(*dict_[i].first, *m.dict_[i].first) || !eq(*dict_[i].second, *m.dict_[i].second))
            return false;
    return true;
}

// Orders by coefficient, then by number of factors, then pair by pair, so 2*z comes before 2*x*y.
// The argument must be a Mul.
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
        // An exponent of one is dropped, so x appears as x and not as x**1.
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

// Two numbers whose product surely fits are multiplied directly, and an Integer 1 returns the
// other operand unchanged. Everything else goes through a builder.
RCP<const Basic> mul(const RCP<const Basic>& a, const RCP<const Basic>& b) {
    if (is_a_Number(*a) && is_a_Number(*b) &&
        detail::product_surely_fits(static_cast<const Number&>(*a), static_cast<const Number&>(*b)))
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

// Uses one builder for the whole list, so sorting and merging happen once and not after each
// factor.
RCP<const Basic> mul(const vec_basic& factors) {
    detail::ProductBuilder p;
    for (const auto& f : factors)
        p.mul(f);
    return p.build();
}

RCP<const Basic> neg(const RCP<const Basic>& a) {
    // Negating a number does not need the size check that a product does.
    if (is_a_Number(*a))
        return detail::neg_number(static_cast<const Number&>(*a));
    return mul(minus_one, a);
}

RCP<const Basic> div(const RCP<const Basic>& a, const RCP<const Basic>& b) {
    // The product test also covers a quotient: a/b multiplies the parts of a by the swapped parts
    // of b, so the same sum of bit sizes bounds the result.
    if (is_a_Number(*a) && is_a_Number(*b) &&
        detail::product_surely_fits(static_cast<const Number&>(*a), static_cast<const Number&>(*b)))
        return divnum(rcp_static_cast<const Number>(a), rcp_static_cast<const Number>(b));
    return mul(a, pow(b, minus_one));
}

}  // namespace symcore
