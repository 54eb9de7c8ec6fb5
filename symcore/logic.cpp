/*
 * Builds Boolean expressions in a canonical form and folds those whose operands settle the answer.
 * Relations go through Eq, Ne, Lt and Le, which look for a numeric difference of the operands
 * before they create a node. Connectives go through logical_and, logical_or and logical_xor, which
 * flatten and simplify a set before building And, Or or Xor. Negation calls back into these same
 * functions, so a negated node is simplified again. Constructors compute hash_ last, once the
 * operands are in their final order.
 */
#include "symcore/logic.h"

#include "symcore/arith.h"
#include "symcore/canonical.h"
#include "symcore/errors.h"
#include "symcore/infinity.h"
#include "symcore/nan.h"
#include "symcore/number.h"
#include "symcore/visitor.h"

namespace symcore {

BooleanAtom::BooleanAtom(bool b) : b_(b) {
    hash_ = BooleanAtom::__hash__();
}

hash_t BooleanAtom::__hash__() const {
    hash_t h = hash_seed(SYMCORE_BOOLEAN_ATOM);
    hash_combine(h, hash_word(b_ ? 1 : 0));
    return h;
}
bool BooleanAtom::__eq__(const Basic& o) const {
    return is_a<BooleanAtom>(o) && static_cast<const BooleanAtom&>(o).b_ == b_;
}
// False sorts before True.
int BooleanAtom::compare(const Basic& o) const {
    bool b = down_cast<const BooleanAtom&>(o).b_;
    return b_ == b ? 0 : (b_ ? 1 : -1);
}
void BooleanAtom::accept(Visitor& v) const {
    v.visit(*this);
}
RCP<const Boolean> BooleanAtom::logical_not() const {
    return boolean(!b_);
}

// The two shared atoms are created on first use, which lets boolTrue and boolFalse be initialised
// from any translation unit.
const RCP<const BooleanAtom>& detail::boolean_constant(bool b) {
    static const RCP<const BooleanAtom> constants[2] = {make_rcp<const BooleanAtom>(false),
                                                        make_rcp<const BooleanAtom>(true)};
    return constants[b ? 1 : 0];
}

RCP<const BooleanAtom> boolean(bool b) {
    return detail::boolean_constant(b);
}

hash_t Relational::__hash__() const {
    // Seeding with the type code separates x < y from x <= y, which hold the same operands.
    hash_t h = hash_seed(get_type_code());
    hash_combine(h, arg1_->hash());
    hash_combine(h, arg2_->hash());
    return h;
}
bool Relational::__eq__(const Basic& o) const {
    if (o.get_type_code() != get_type_code())
        return false;
    const auto& r = static_cast<const Relational&>(o);
    return eq(*arg1_, *r.arg1_) && eq(*arg2_, *r.arg2_);
}
// Lexicographic: the second operands matter only when the first ones tie. o must be a relation of
// the same type as this one.
int Relational::compare(const Basic& o) const {
    const auto& r = down_cast<const Relational&>(o);
    if (int c = arg1_->__cmp__(*r.arg1_))
        return c;
    return arg2_->__cmp__(*r.arg2_);
}

namespace {
// Equality and Unequality hold their operands in descending order.
std::pair<RCP<const Basic>, RCP<const Basic>> descending(RCP<const Basic> a, RCP<const Basic> b) {
    if (a->__cmp__(*b) < 0)
        std::swap(a, b);
    return {std::move(a), std::move(b)};
}
}  // namespace

// The base starts with null operands because both fields come from one ordered pair. Hashing has
// to wait for that, or Eq(x, y) and Eq(y, x) could hash differently.
Equality::Equality(RCP<const Basic> lhs, RCP<const Basic> rhs) : Relational(nullptr, nullptr) {
    std::tie(arg1_, arg2_) = descending(std::move(lhs), std::move(rhs));
    hash_ = Relational::__hash__();
}
void Equality::accept(Visitor& v) const {
    v.visit(*this);
}
// Goes through Ne instead of building Unequality directly, so the result may still fold to a
// constant.
RCP<const Boolean> Equality::logical_not() const {
    return Ne(arg1_, arg2_);
}

Unequality::Unequality(RCP<const Basic> lhs, RCP<const Basic> rhs) : Relational(nullptr, nullptr) {
    std::tie(arg1_, arg2_) = descending(std::move(lhs), std::move(rhs));
    hash_ = Relational::__hash__();
}
void Unequality::accept(Visitor& v) const {
    v.visit(*this);
}
RCP<const Boolean> Unequality::logical_not() const {
    return Eq(arg1_, arg2_);
}

LessThan::LessThan(RCP<const Basic> lhs, RCP<const Basic> rhs) : Relational(std::move(lhs), std::move(rhs)) {
    hash_ = Relational::__hash__();
}
void LessThan::accept(Visitor& v) const {
    v.visit(*this);
}
// Not (a <= b) is b < a, with the operands swapped; this presumes that the two can be ordered, and
// unordered_not serves the case where they cannot.
RCP<const Boolean> LessThan::logical_not() const {
    return Lt(arg2_, arg1_);
}

StrictLessThan::StrictLessThan(RCP<const Basic> lhs, RCP<const Basic> rhs)
    : Relational(std::move(lhs), std::move(rhs)) {
    hash_ = Relational::__hash__();
}
void StrictLessThan::accept(Visitor& v) const {
    v.visit(*this);
}
// Not (a < b) is b <= a.
RCP<const Boolean> StrictLessThan::logical_not() const {
    return Le(arg2_, arg1_);
}

// Mixes operands in iteration order, so equal sets must iterate alike to hash alike.
hash_t BooleanSet::__hash__() const {
    hash_t h = hash_seed(get_type_code());
    for (const auto& b : container_)
        hash_combine(h, b->hash());
    return h;
}
bool BooleanSet::__eq__(const Basic& o) const {
    if (o.get_type_code() != get_type_code())
        return false;
    const auto& s = static_cast<const BooleanSet&>(o).container_;
    if (s.size() != container_.size())
        return false;
    // Walking both sets in step is enough, since equal sets of equal size list their operands in
    // the same order.
    for (auto i = s.begin(), j = container_.begin(); i != s.end(); ++i, ++j)
        if (!eq(**i, **j))
            return false;
    return true;
}
// Orders by size first, so a set of two operands sorts before any set of three; equal sizes are
// decided by the first differing operand.
int BooleanSet::compare(const Basic& o) const {
    const auto& s = down_cast<const BooleanSet&>(o).container_;
    if (s.size() != container_.size())
        return container_.size() < s.size() ? -1 : 1;
    for (auto i = container_.begin(), j = s.begin(); i != container_.end(); ++i, ++j)
        if (int c = (*i)->__cmp__(**j))
            return c;
    return 0;
}
vec_basic BooleanSet::get_args() const {
    return vec_basic(container_.begin(), container_.end());
}

// The set must already be simplified: the constructor neither flattens nor drops constants, and
// one operand or none trips the assertion.
And::And(set_boolean s) : BooleanSet(std::move(s)) {
    assert(container_.size() >= 2);
    hash_ = BooleanSet::__hash__();
}
void And::accept(Visitor& v) const {
    v.visit(*this);
}
// De Morgan: each operand is negated and the results are joined by logical_or, which flattens them
// again. Not (x < y and p) becomes y <= x or not p.
RCP<const Boolean> And::logical_not() const {
    set_boolean s;
    for (const auto& b : container_)
        s.insert(b->logical_not());
    return logical_or(s);
}

Or::Or(set_boolean s) : BooleanSet(std::move(s)) {
    assert(container_.size() >= 2);
    hash_ = BooleanSet::__hash__();
}
void Or::accept(Visitor& v) const {
    v.visit(*this);
}
// The dual of And::logical_not: negated operands joined by logical_and.
RCP<const Boolean> Or::logical_not() const {
    set_boolean s;
    for (const auto& b : container_)
        s.insert(b->logical_not());
    return logical_and(s);
}

Xor::Xor(set_boolean s) : BooleanSet(std::move(s)) {
    assert(container_.size() >= 2);
    hash_ = BooleanSet::__hash__();
}
void Xor::accept(Visitor& v) const {
    v.visit(*this);
}
// Xor has no simpler negated form here, so the node wraps itself; rcp_from_this shares this object
// instead of copying it.
RCP<const Boolean> Xor::logical_not() const {
    return make_rcp<const Not>(rcp_static_cast<const Boolean>(rcp_from_this()));
}

Not::Not(RCP<const Boolean> arg) : arg_(std::move(arg)) {
    hash_ = Not::__hash__();
}
hash_t Not::__hash__() const {
    hash_t h = hash_seed(SYMCORE_NOT);
    hash_combine(h, arg_->hash());
    return h;
}
bool Not::__eq__(const Basic& o) const {
    return is_a<Not>(o) && eq(*arg_, *static_cast<const Not&>(o).arg_);
}
int Not::compare(const Basic& o) const {
    return arg_->__cmp__(*down_cast<const Not&>(o).arg_);
}
void Not::accept(Visitor& v) const {
    v.visit(*this);
}
// Unwrapping keeps double negation from stacking: a Not handed back to logical_not returns its
// original operand.
RCP<const Boolean> Not::logical_not() const {
    return arg_;
}

namespace {

bool is_complex_inf(const Basic& b) {
    return is_a<Infty>(b) && static_cast<const Infty&>(b).is_complex_infinity();
}

// The checks shared by Lt and Le.
void check_comparable(const Basic& a, const Basic& b) {
    if (is_a_Boolean(a) || is_a_Boolean(b))
        throw SymEngineException("Invalid comparison of Boolean objects.");
    if (is_a<NaN>(a) || is_a<NaN>(b))
        throw SymEngineException("Invalid NaN comparison.");
    if (is_complex_inf(a) || is_complex_inf(b))
        throw SymEngineException("Invalid comparison of complex zoo.");
}

// c * e into the sum with every number times a sum distributed, recursively. Products of several
// factors and powers are kept whole, so each node is visited once: linear in the expression.
void add_distributed_term(detail::SumBuilder& s, const RCP<const Number>& c, const RCP<const Basic>& e) {
    if (is_a<Add>(*e)) {
        const auto& sum = static_cast<const Add&>(*e);
        // The sum's own constant is scaled too: with c = 2, the sum 3 + x adds 6 here and 2*x
        // through the loop.
        s.add_number(mulnum(c, sum.get_coef()));
        // A key can itself be a sum, as the 1 + x in y + 2*(1 + x), hence the recursion with the
        // combined coefficient.
        for (const auto& [key, coef] : sum.get_dict())
            add_distributed_term(s, mulnum(c, coef), key);
        return;
    }
    if (is_a<Mul>(*e)) {
        const auto& m = static_cast<const Mul&>(*e);
        const auto& factors = m.get_dict();
        // Matches just a number times one sum to the power 1, such as 2*(1 + x). Then c = -1
        // recurses with -2 and 1 + x, adding -2 and -2*x. Expanding (1 + x)**2 or x*(1 + y) could
        // multiply the number of terms.
        if (factors.size() == 1 && is_a<Add>(*factors[0].first) && is_a<Integer>(*factors[0].second) &&
            static_cast<const Integer&>(*factors[0].second).is_one()) {
            add_distributed_term(s, mulnum(c, m.get_coef()), factors[0].first);
            return;
        }
    }
    s.add(c, e);
}

// a - b with numbers distributed over sums. Arithmetic keeps 2*(1 + x) as one term, so a plain
// difference of x and x + 1 would stay symbolic while that of x + 1 and x is 1: relations decide on
// this form so that the verdict never depends on the order of the operands.
RCP<const Basic> difference(const RCP<const Basic>& a, const RCP<const Basic>& b) {
    detail::SumBuilder s;
    add_distributed_term(s, one, a);
    add_distributed_term(s, minus_one, b);
    return s.build();
}

// The difference a - b when it is a real number (NaN and zoo decide nothing), else null.
RCP<const Number> numeric_difference(const RCP<const Basic>& a, const RCP<const Basic>& b) {
    // The result may be oo or -oo, whose sign still settles Lt and Le. Callers must test for null
    // before using it.
    RCP<const Basic> d = difference(a, b);
    if (!is_a_Number(*d) || is_a<NaN>(*d) || is_complex_inf(*d))
        return RCP<const Number>();
    return rcp_static_cast<const Number>(d);
}

}  // namespace

RCP<const Boolean> Eq(const RCP<const Basic>& lhs, const RCP<const Basic>& rhs) {
    // Comes before the structural test, which would otherwise make NaN equal to itself.
    if (is_a<NaN>(*lhs) || is_a<NaN>(*rhs))
        return boolFalse;
    if (eq(*lhs, *rhs))
        return boolTrue;
    if (is_a_Number(*lhs) && is_a_Number(*rhs)) {
        // The structural test has already answered zoo against zoo, so here zoo faces a different
        // number.
        if (is_complex_inf(*lhs) || is_complex_inf(*rhs))
            return boolFalse;
        // Compares by value, since numbers that are structurally different may still be equal.
        return boolean(
            detail::compare_values(static_cast<const Number&>(*lhs), static_cast<const Number&>(*rhs)) == 0);
    }
    // Equal atoms were caught by the structural test, so these two differ.
    if (is_a<BooleanAtom>(*lhs) && is_a<BooleanAtom>(*rhs))
        return boolFalse;
    // Booleans have no arithmetic difference, so this must return before difference is called.
    if (is_a_Boolean(*lhs) || is_a_Boolean(*rhs))
        return make_rcp<const Equality>(lhs, rhs);
    RCP<const Basic> d = difference(lhs, rhs);
    // x + 1 against x leaves 1 and gives False; 2*(1 + x) against 2 + 2*x leaves 0 and gives True.
    // An infinite difference skips compare_values and gives False.
    if (is_a_Number(*d) && !is_a<NaN>(*d))
        return boolean(
            static_cast<const Number&>(*d).is_zero() ||
            (!is_a<Infty>(*d) && detail::compare_values(static_cast<const Number&>(*d), *zero) == 0));
    return make_rcp<const Equality>(lhs, rhs);
}

// Leaves the decision to Eq, so the two cannot disagree. As Eq is False for NaN, Ne is True there,
// even for NaN against itself.
RCP<const Boolean> Ne(const RCP<const Basic>& lhs, const RCP<const Basic>& rhs) {
    RCP<const Boolean> e = Eq(lhs, rhs);
    if (is_a<BooleanAtom>(*e))
        return boolean(!static_cast<const BooleanAtom&>(*e).get_val());
    return make_rcp<const Unequality>(lhs, rhs);
}

RCP<const Boolean> Lt(const RCP<const Basic>& lhs, const RCP<const Basic>& rhs) {
    check_comparable(*lhs, *rhs);
    // Settles oo < oo before a subtraction, since oo - oo has no usable value.
    if (eq(*lhs, *rhs))
        return boolFalse;
    // For x and x + 1 the difference is -1, so the answer is True though x is unknown.
    if (RCP<const Number> d = numeric_difference(lhs, rhs); !d.is_null())
        return boolean(d->is_negative());
    return make_rcp<const StrictLessThan>(lhs, rhs);
}

RCP<const Boolean> Le(const RCP<const Basic>& lhs, const RCP<const Basic>& rhs) {
    check_comparable(*lhs, *rhs);
    if (eq(*lhs, *rhs))
        return boolTrue;
    // Zero counts as true here: 2*(1 + x) <= 2 + 2*x has difference 0, while Lt gives False for
    // the same pair.
    if (RCP<const Number> d = numeric_difference(lhs, rhs); !d.is_null())
        return boolean(!d->is_positive());
    return make_rcp<const LessThan>(lhs, rhs);
}

RCP<const Boolean> Gt(const RCP<const Basic>& lhs, const RCP<const Basic>& rhs) {
    return Lt(rhs, lhs);
}
RCP<const Boolean> Ge(const RCP<const Basic>& lhs, const RCP<const Basic>& rhs) {
    return Le(rhs, lhs);
}

namespace {

// logical_and (absorbing = False) and logical_or (absorbing = True) share one canonicalisation.
template <class Node> RCP<const Boolean> connective(const set_boolean& s, bool absorbing) {
    set_boolean args;
    for (const auto& b : s) {
        if (is_a<Node>(*b)) {
            // One level is enough, because a nested node built by this function has already been
            // flattened.
            const auto& inner = static_cast<const Node&>(*b).get_container();
            args.insert(inner.begin(), inner.end());
        } else if (is_a<BooleanAtom>(*b)) {
            if (static_cast<const BooleanAtom&>(*b).get_val() == absorbing)
                return boolean(absorbing);
        } else {
            args.insert(b);
        }
    }
    // Runs after flattening, so a Not and its operand are found even when one came from a nested
    // node. The match is structural: an operand equal to what the Not wraps.
    for (const auto& b : args)
        if (is_a<Not>(*b) && args.count(static_cast<const Not&>(*b).get_arg()))
            return boolean(absorbing);
    // With nothing left, the neutral value is the result: True for And, False for Or.
    if (args.empty())
        return boolean(!absorbing);
    if (args.size() == 1)
        return *args.begin();
    return make_rcp<const Node>(std::move(args));
}

// args and inverted are running state shared by all operands. args holds the operands seen an odd
// number of times so far, and inverted the parity of the True constants.
void collect_xor(const RCP<const Boolean>& b, set_boolean& args, bool& inverted) {
    if (is_a<BooleanAtom>(*b)) {
        if (static_cast<const BooleanAtom&>(*b).get_val())
            inverted = !inverted;
    } else if (is_a<Xor>(*b)) {
        // Nested operands are fed in one by one so that they can cancel against those already
        // collected: x, then Xor(x, y), leaves y.
        for (const auto& x : static_cast<const Xor&>(*b).get_container())
            collect_xor(x, args, inverted);
    } else if (auto it = args.find(b); it != args.end()) {
        args.erase(it);  // x xor x cancels
    } else {
        args.insert(b);
    }
}

}  // namespace

RCP<const Boolean> logical_and(const set_boolean& s) {
    return connective<And>(s, false);
}
RCP<const Boolean> logical_or(const set_boolean& s) {
    return connective<Or>(s, true);
}
RCP<const Boolean> logical_not(const RCP<const Boolean>& b) {
    return b->logical_not();
}

RCP<const Boolean> unordered_not(const RCP<const Boolean>& b) {
    switch (b->get_type_code()) {
    case SYMCORE_EQUALITY:
    case SYMCORE_UNEQUALITY:
    case SYMCORE_LESSTHAN:
    case SYMCORE_STRICTLESSTHAN:
        // With a NaN operand both x < y and y <= x are false, so swapping the relation would not
        // negate it; wrapping it does.
        return make_rcp<const Not>(b);
    case SYMCORE_AND:
    case SYMCORE_OR: {
        set_boolean negated;
        // Recurses so that relations deep inside are wrapped as well: x < y and y < z becomes
        // Not(x < y) or Not(y < z).
        for (const auto& operand : static_cast<const BooleanSet&>(*b).get_container())
            negated.insert(unordered_not(operand));
        return is_a<And>(*b) ? logical_or(negated) : logical_and(negated);
    }
    default:
        // Covers constants, Xor and Not; a Not made here around a relation unwraps to that
        // relation.
        return b->logical_not();
    }
}

// Takes a vector because repeats count: {x, True, y, x} cancels x, flips inverted and returns the
// negation of y. A set would have merged the two x.
RCP<const Boolean> logical_xor(const vec_boolean& v) {
    set_boolean args;
    bool inverted = false;
    for (const auto& b : v)
        collect_xor(b, args, inverted);
    // Everything cancelled or was constant, so the parity is the answer: {True} gives True, {True,
    // True} gives False.
    if (args.empty())
        return boolean(inverted);
    if (args.size() == 1)
        return inverted ? (*args.begin())->logical_not() : *args.begin();
    RCP<const Boolean> x = make_rcp<const Xor>(std::move(args));
    // The inversion is kept outside the Xor, so its set stays free of constants.
    return inverted ? make_rcp<const Not>(x) : x;
}

}  // namespace symcore
