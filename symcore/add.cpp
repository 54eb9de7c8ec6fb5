/*
 * Builds sums in a canonical form: one number plus a list of key and coefficient pairs, sorted by
 * key, with no key twice and no zero coefficient. add and sub hand their operands to a SumBuilder,
 * which collects pairs and leaves sorting and merging to build. build returns a number, a single
 * scaled term or an Add node, whichever the merged terms amount to. Add::from_dict bypasses the
 * builder when its pairs already have that form. Hashing, equality and comparison walk the pairs
 * in order and so depend on the sorting.
 */
#include "symcore/add.h"

#include <algorithm>

#include "symcore/arith.h"
#include "symcore/canonical.h"
#include "symcore/nan.h"
#include "symcore/pow.h"
#include "symcore/visitor.h"

namespace symcore {

namespace detail {

// Splits a term so that like terms get the same key: 3*x gives 3 and x, 3*x**2 gives 3 and x**2,
// 3*x*y gives 3 and x*y, and a plain x gives 1 and x.
std::pair<RCP<const Number>, RCP<const Basic>> as_coef_term(const RCP<const Basic>& term) {
    if (is_a<Mul>(*term)) {
        const auto& m = static_cast<const Mul&>(*term);
        if (m.get_coef()->is_one())
            return {one, term};
        const auto& d = m.get_dict();
        // With one factor left, the key is the bare base or power, not a product of one factor.
        // Otherwise the x in 3*x would not equal a plain x, and the two would not merge.
        if (d.size() == 1) {
            if (is_a<Integer>(*d[0].second) && static_cast<const Integer&>(*d[0].second).is_one())
                return {m.get_coef(), d[0].first};
            return {m.get_coef(), make_rcp<const Pow>(d[0].first, d[0].second)};
        }
        return {m.get_coef(), make_rcp<const Mul>(one, d)};
    }
    return {one, term};
}

// c * key as a product node, for a key of a canonical sum (never a number, never a product with a
// coefficient).
RCP<const Basic> scaled_key(const RCP<const Number>& c, const RCP<const Basic>& key) {
    if (c->is_one())
        return key;
    if (is_a<Mul>(*key))
        return make_rcp<const Mul>(c, static_cast<const Mul&>(*key).get_dict());
    // The power's own base and exponent become the factor, which is the shape as_coef_term takes
    // apart again.
    if (is_a<Pow>(*key)) {
        const auto& p = static_cast<const Pow&>(*key);
        return make_rcp<const Mul>(c, Mul::dict_type{{p.get_base(), p.get_exp()}});
    }
    return make_rcp<const Mul>(c, Mul::dict_type{{key, one}});
}

namespace {
// Leaves the coefficients out, so that equal keys end up side by side, where build merges them.
bool key_less(const std::pair<RCP<const Basic>, RCP<const Number>>& a,
              const std::pair<RCP<const Basic>, RCP<const Number>>& b) {
    return a.first->__cmp__(*b.first) < 0;
}

// Sorts by key; insertion sort for the short, mostly sorted lists that dominate.
template <class V, class Less> void sort_small(V& v, Less less) {
    if (v.size() > 24) {
        std::sort(v.begin(), v.end(), less);
        return;
    }
    for (size_t i = 1; i < v.size(); ++i) {
        // An element already in place costs one comparison and no move.
        if (!less(v[i], v[i - 1]))
            continue;
        auto x = std::move(v[i]);
        size_t j = i;
        while (j > 0 && less(x, v[j - 1])) {
            v[j] = std::move(v[j - 1]);
            --j;
        }
        v[j] = std::move(x);
    }
}
}  // namespace

void SumBuilder::add_number(const RCP<const Number>& n) {
    coef_ = addnum(coef_, n);
}

// Does not look for an equal key; the list may hold duplicates and be unsorted until build runs.
void SumBuilder::push(RCP<const Number> c, RCP<const Basic> key) {
    terms_.emplace_back(std::move(key), std::move(c));
}

// Adds c * v * key; a null key stands for the plain number c * v.
void SumBuilder::push_scaled(const RCP<const Number>& c, const RCP<const Number>& v,
                             const RCP<const Basic>& key) {
    if (product_surely_fits(*c, *v)) {
        if (key.is_null())
            add_number(mulnum(c, v));
        else
            push(mulnum(c, v), key);
        return;
    }
    // The product of the numbers may be past the limit: the product builder decides what it becomes.
    add(one, key.is_null() ? symcore::mul(c, v) : symcore::mul(c, scaled_key(v, key)));
}

// Distributes c over the number and each term: with c = 2, the sum 3 + 5*x adds 6 and 10*x.
void SumBuilder::add_sum(const RCP<const Number>& c, const Add& s) {
    push_scaled(c, s.get_coef(), RCP<const Basic>());
    for (const auto& [k, v] : s.get_dict())
        push_scaled(c, v, k);
}

// Only a sum with the factor one is flattened into its terms. With another factor it is kept whole
// as a key, so 2 times x + y stays one term with the coefficient 2.
void SumBuilder::add(const RCP<const Number>& c, const RCP<const Basic>& term) {
    if (is_a_Number(*term)) {
        push_scaled(c, rcp_static_cast<const Number>(term), RCP<const Basic>());
    } else if (is_a<Add>(*term)) {
        if (c->is_one())
            add_sum(c, static_cast<const Add&>(*term));
        else
            push(c, term);
    } else if (is_a<Mul>(*term)) {
        auto [mc, key] = as_coef_term(term);
        push_scaled(c, mc, key);
    } else {
        push(c, term);
    }
}

// True for keys such as 2**x or 2**x*y, whose number bases may combine with the coefficient in
// front.
bool has_number_factor(const Basic& key) {
    if (is_a<Pow>(key))
        return is_a_Number(*static_cast<const Pow&>(key).get_base());
    // Number bases sort first.
    return is_a<Mul>(key) && is_a_Number(*static_cast<const Mul&>(key).get_dict().front().first);
}

// Returns true when a term was rewritten or became a number. build must then sort and merge again,
// because a new key may be out of order or equal to another one.
bool SumBuilder::settle_number_terms() {
    bool changed = false;
    for (size_t i = 0; i < terms_.size(); ++i) {
        if (!has_number_factor(*terms_[i].first))
            continue;
        // How the coefficient and the key's numbers share the limit depends on both: the term is what
        // the product builder makes of it, so that it prints and reads back as itself.
        RCP<const Basic> t = symcore::mul(terms_[i].second, terms_[i].first);
        if (is_a_Number(*t)) {
            add_number(rcp_static_cast<const Number>(t));
            // Erasing moves the next term to index i, so i steps back to cancel the loop's
            // increment. At 0 it wraps round and the increment brings it back to 0.
            terms_.erase(terms_.begin() + static_cast<long>(i--));
            changed = true;
            continue;
        }
        auto [c, key] = as_coef_term(t);
        // Only a real difference counts as a change; otherwise build would never leave its loop.
        if (!eq(*c, *terms_[i].second) || !eq(*key, *terms_[i].first)) {
            terms_[i] = {std::move(key), std::move(c)};
            changed = true;
        }
    }
    return changed;
}

// Repeats until a pass flattens and rewrites nothing. With x + 2*(x + y) - (x + y), the first pass
// leaves x and 1*(x + y), flattens to x, x and y, and the second merges them to 2*x + y. The
// members are moved into the result, so a builder is good for one build.
RCP<const Basic> SumBuilder::build() {
    for (;;) {
        sort_small(terms_, key_less);
        // Merge equal keys, drop exact zeros.
        size_t out = 0;
        for (size_t i = 0; i < terms_.size();) {
            auto key = std::move(terms_[i].first);
            auto c = std::move(terms_[i].second);
            size_t j = i + 1;
            for (; j < terms_.size() && terms_[j].first->__cmp__(*key) == 0; ++j)
                c = addnum(c, terms_[j].second);
            i = j;
            // out never passes the start of the group just read, so this overwrites only pairs
            // already moved out.
            if (!c->is_zero())
                terms_[out++] = {std::move(key), std::move(c)};
        }
        terms_.resize(out);
        // A sum key whose coefficient became 1 flattens into this sum (its terms may combine again).
        bool flattened = false;
        for (size_t i = 0; i < terms_.size();) {
            if (is_a<Add>(*terms_[i].first) && terms_[i].second->is_one()) {
                // Holds its own reference, because the erase drops the one in terms_. add_sum
                // appends at the end and i stays put, so this same loop also visits the new terms.
                auto s = rcp_static_cast<const Add>(terms_[i].first);
                terms_.erase(terms_.begin() + static_cast<long>(i));
                add_sum(one, *s);
                flattened = true;
            } else {
                ++i;
            }
        }
        if (settle_number_terms())
            flattened = true;
        if (!flattened)
            break;
    }
    // Tested after merging, since adding coefficients can itself produce NaN. One NaN makes the
    // whole sum NaN.
    if (is_a<NaN>(*coef_))
        return Nan;
    for (const auto& t : terms_)
        if (is_a<NaN>(*t.second))
            return Nan;
    if (terms_.empty())
        return coef_;
    // A single term without a number is no sum: 0 + 3*x is returned as the product 3*x.
    if (terms_.size() == 1 && coef_->is_zero())
        return scaled_key(terms_[0].second, terms_[0].first);
    return make_rcp<const Add>(std::move(coef_), std::move(terms_));
}

}  // namespace detail

// Stores the pairs as they come, so they must already be sorted and merged. The assert checks only
// that there are two parts at least, counting a nonzero number as one: 5 + x passes, 0 + x does
// not.
Add::Add(RCP<const Number> coef, dict_type dict) : coef_(std::move(coef)), dict_(std::move(dict)) {
    assert(!dict_.empty() && (dict_.size() > 1 || !coef_->is_zero()));
    hash_ = Add::__hash__();
}

namespace {
bool is_canonical_sum(const Add::dict_type& d) {
    for (size_t i = 0; i < d.size(); ++i) {
        const auto& [k, v] = d[i];
        if (k.is_null() || v.is_null() || is_a_Number(*k) || v->is_zero())
            return false;
        if (is_a<Mul>(*k) && !static_cast<const Mul&>(*k).get_coef()->is_one())
            return false;
        if ((is_a<Add>(*k) && v->is_one()) || detail::has_number_factor(*k))
            return false;
        // Strictly ascending order rules out duplicate keys as well as wrong order.
        if (i > 0 && d[i - 1].first->__cmp__(*k) >= 0)
            return false;
    }
    return true;
}
}  // namespace

// An empty list gives the number alone. Pairs that are not canonical go through the builder, which
// splits scaled products, flattens sums and merges equal keys.
RCP<const Basic> Add::from_dict(const RCP<const Number>& coef, dict_type dict) {
    if (dict.empty())
        return coef;
    if (is_canonical_sum(dict) && !is_a<NaN>(*coef)) {
        if (dict.size() == 1 && coef->is_zero())
            return detail::scaled_key(dict[0].second, dict[0].first);
        return make_rcp<const Add>(coef, std::move(dict));
    }
    detail::SumBuilder b(coef);
    for (const auto& [k, v] : dict)
        b.add(v, k);
    return b.build();
}

// The result depends on the order of the pairs; since they are sorted, equal sums still get equal
// hashes.
hash_t Add::__hash__() const {
    hash_t h = hash_seed(SYMCORE_ADD);
    hash_combine(h, coef_->hash());
    for (const auto& [k, v] : dict_) {
        hash_combine(h, k->hash());
        hash_combine(h, v->hash());
    }
    return h;
}

bool Add::__eq__(const Basic& o) const {
    if (!is_a<Add>(o))
        return false;
    const auto& b = static_cast<const Add&>(o);
    if (dict_.size() != b.dict_.size() || !eq(*coef_, *b.coef_))
        return false;
    for (size_t i = 0; i < dict_.size(); ++i)
        if (!eq(*dict_[i].first, *b.dict_[i].first) || !eq(*dict_[i].second, *b.dict_[i].second))
            return false;
    return true;
}

// Requires o to be an Add. The number decides first, then the count of terms, then the pairs from
// the front, key before coefficient.
int Add::compare(const Basic& o) const {
    const auto& b = down_cast<const Add&>(o);
    if (int c = coef_->__cmp__(*b.coef_))
        return c;
    if (dict_.size() != b.dict_.size())
        return dict_.size() < b.dict_.size() ? -1 : 1;
    for (size_t i = 0; i < dict_.size(); ++i) {
        if (int c = dict_[i].first->__cmp__(*b.dict_[i].first))
            return c;
        if (int c = dict_[i].second->__cmp__(*b.dict_[i].second))
            return c;
    }
    return 0;
}

// Puts the number first and leaves it out when it is zero. The constructor's condition means that
// at least two arguments come back.
vec_basic Add::get_args() const {
    vec_basic args;
    args.reserve(dict_.size() + 1);
    if (!coef_->is_zero())
        args.push_back(coef_);
    for (const auto& [k, v] : dict_)
        args.push_back(detail::scaled_key(v, k));
    return args;
}

void Add::accept(Visitor& v) const {
    v.visit(*this);
}

RCP<const Basic> add(const RCP<const Basic>& a, const RCP<const Basic>& b) {
    if (is_a_Number(*a) && is_a_Number(*b))
        return addnum(rcp_static_cast<const Number>(a), rcp_static_cast<const Number>(b));
    // Only an Integer zero returns the other operand untouched; a zero of another number type goes
    // on to the builder.
    if (is_a<Integer>(*a) && static_cast<const Integer&>(*a).is_zero())
        return b;
    if (is_a<Integer>(*b) && static_cast<const Integer&>(*b).is_zero())
        return a;
    detail::SumBuilder s;
    s.add(a);
    s.add(b);
    return s.build();
}

// Collects the whole list before one build, which spares the sorting and node creation of adding
// pair by pair.
RCP<const Basic> add(const vec_basic& terms) {
    detail::SumBuilder s;
    for (const auto& t : terms)
        s.add(t);
    return s.build();
}

RCP<const Basic> sub(const RCP<const Basic>& a, const RCP<const Basic>& b) {
    if (is_a_Number(*a) && is_a_Number(*b))
        return rcp_static_cast<const Number>(a)->sub(static_cast<const Number&>(*b));
    detail::SumBuilder s;
    s.add(a);
    // The factor goes into the coefficient of b, so 5*x - 2*x collects 5 and -2 under the key x
    // and merges to 3*x.
    s.add(minus_one, b);
    return s.build();
}

}  // namespace symcore
