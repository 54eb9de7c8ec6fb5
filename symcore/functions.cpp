/*
 * Builds, compares and hashes function symbols, maxima, minima and ceilings. The free functions
 * `max`, `min` and `ceiling` fold what they can and construct a node just for what is left, so the
 * constructors take their arguments as already canonical, store them and compute the hash. The
 * `create` methods lead back to the free functions, so a node rebuilt with other arguments is
 * folded again. Hash, equality and order read the same stored data through shared helpers, which
 * keeps equal nodes on equal hashes, as `eq` needs because it rejects on the hash first.
 */
#include "symcore/functions.h"

#include <cmath>
#include <typeinfo>

#include "symcore/add.h"
#include "symcore/arith.h"
#include "symcore/canonical.h"
#include "symcore/errors.h"
#include "symcore/infinity.h"
#include "symcore/nan.h"
#include "symcore/rational.h"
#include "symcore/real_double.h"
#include "symcore/visitor.h"

namespace symcore {

namespace {
// The running value enters every step, so argument order counts. Max and Min still hash alike for
// equal sets, because their lists are sorted.
hash_t hash_args(hash_t h, const vec_basic& args) {
    for (const auto& a : args)
        hash_combine(h, a->hash());
    return h;
}

bool eq_args(const vec_basic& a, const vec_basic& b) {
    if (a.size() != b.size())
        return false;
    // Equal sizes, tested above, keep the index within both lists.
    for (size_t i = 0; i < a.size(); ++i)
        if (!eq(*a[i], *b[i]))
            return false;
    return true;
}

// Count first, then the arguments in order.
int compare_args(const vec_basic& a, const vec_basic& b) {
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    for (size_t i = 0; i < a.size(); ++i)
        if (int c = a[i]->__cmp__(*b[i]))
            return c;
    return 0;
}

// `is_a` cannot tell these apart, since subclasses keep the type code; the exact dynamic type can.
bool is_plain(const FunctionSymbol& f) {
    return typeid(f) == typeid(FunctionSymbol);
}
}  // namespace

FunctionSymbol::FunctionSymbol(std::string name, vec_basic args)
    : name_(std::move(name)), args_(std::move(args)) {
    // Virtual dispatch does not reach a subclass during base construction, so this is the plain
    // hash until the subclass replaces it.
    hash_ = FunctionSymbol::__hash__();
}

hash_t FunctionSymbol::__hash__() const {
    hash_t h = hash_seed(SYMCORE_FUNCTIONSYMBOL);
    hash_combine(h, hash_string(name_));
    return hash_args(h, args_);
}

bool FunctionSymbol::__eq__(const Basic& o) const {
    if (!is_a<FunctionSymbol>(o))
        return false;
    const auto& f = static_cast<const FunctionSymbol&>(o);
    // A subclass decides how it relates to plain function symbols.
    if (is_plain(*this) && !is_plain(f))
        return f.__eq__(*this);
    return name_ == f.name_ && eq_args(args_, f.args_);
}

int FunctionSymbol::compare(const Basic& o) const {
    const auto& f = down_cast<const FunctionSymbol&>(o);
    // The subclass decides here too, and its answer is negated because the operands are swapped:
    // if it ranks itself lower (-1), this node is the greater (1). The call cannot bounce back, as
    // `f` is not plain and fails this test if it inherits this method.
    if (is_plain(*this) && !is_plain(f))
        return -f.compare(*this);
    // std::string promises just a sign, which is reduced to -1 or 1.
    if (int c = name_.compare(f.name_))
        return c < 0 ? -1 : 1;
    return compare_args(args_, f.args_);
}

void FunctionSymbol::accept(Visitor& v) const {
    v.visit(*this);
}

// The result is a plain symbol, so a subclass that wants to keep its class must override this.
RCP<const Basic> FunctionSymbol::create(const vec_basic& args) const {
    return function_symbol(name_, args);
}

RCP<const Basic> function_symbol(std::string name, const vec_basic& args) {
    return make_rcp<const FunctionSymbol>(std::move(name), args);
}

RCP<const Basic> function_symbol(std::string name, const RCP<const Basic>& arg) {
    return make_rcp<const FunctionSymbol>(std::move(name), vec_basic{arg});
}

Max::Max(vec_basic args) : args_(std::move(args)) {
    // Checked in debug builds only; `max` returns a lone argument itself instead of wrapping it.
    assert(args_.size() >= 2);
    hash_ = hash_args(hash_seed(SYMCORE_MAX), args_);
}
hash_t Max::__hash__() const {
    return hash_args(hash_seed(SYMCORE_MAX), args_);
}
bool Max::__eq__(const Basic& o) const {
    return is_a<Max>(o) && eq_args(args_, static_cast<const Max&>(o).args_);
}
int Max::compare(const Basic& o) const {
    return compare_args(args_, down_cast<const Max&>(o).args_);
}
void Max::accept(Visitor& v) const {
    v.visit(*this);
}
// The result need not be a Max: new arguments 1 and 2 fold to the number 2.
RCP<const Basic> Max::create(const vec_basic& args) const {
    return max(args);
}

Min::Min(vec_basic args) : args_(std::move(args)) {
    assert(args_.size() >= 2);
    hash_ = hash_args(hash_seed(SYMCORE_MIN), args_);
}
hash_t Min::__hash__() const {
    return hash_args(hash_seed(SYMCORE_MIN), args_);
}
bool Min::__eq__(const Basic& o) const {
    return is_a<Min>(o) && eq_args(args_, static_cast<const Min&>(o).args_);
}
int Min::compare(const Basic& o) const {
    return compare_args(args_, down_cast<const Min&>(o).args_);
}
void Min::accept(Visitor& v) const {
    v.visit(*this);
}
RCP<const Basic> Min::create(const vec_basic& args) const {
    return min(args);
}

Ceiling::Ceiling(RCP<const Basic> arg) : arg_(std::move(arg)) {
    hash_ = Ceiling::__hash__();
}
hash_t Ceiling::__hash__() const {
    hash_t h = hash_seed(SYMCORE_CEILING);
    hash_combine(h, arg_->hash());
    return h;
}
bool Ceiling::__eq__(const Basic& o) const {
    return is_a<Ceiling>(o) && eq(*arg_, *static_cast<const Ceiling&>(o).arg_);
}
int Ceiling::compare(const Basic& o) const {
    return arg_->__cmp__(*down_cast<const Ceiling&>(o).arg_);
}
void Ceiling::accept(Visitor& v) const {
    v.visit(*this);
}
// May return something other than a Ceiling, for example an Integer once the new argument is a
// number.
RCP<const Basic> Ceiling::create(const RCP<const Basic>& arg) const {
    return ceiling(arg);
}

namespace {

// max (sign = 1) and min (sign = -1) share one canonicalisation.
template <class Node> RCP<const Basic> extremum(const vec_basic& args, int sign, const char* name) {
    if (args.empty())
        throw SymEngineException(std::string("Empty vec_basic passed to ") + name + "!");
    // `best` is the winning number so far, null until one is met; `rest` sorts the other arguments
    // and drops duplicates.
    RCP<const Number> best;
    set_basic rest;
    auto consider = [&](const RCP<const Basic>& a) {
        if (!is_a_Number(*a)) {
            rest.insert(a);
            return;
        }
        auto n = rcp_static_cast<const Number>(a);
        if (best.is_null()) {
            best = n;
            return;
        }
        // The sign turns "larger" into "better" for both uses: for min, 2 against a best of 5
        // compares as -1, times -1 gives 1, and 2 takes over.
        int c = detail::compare_values(*n, *best) * sign;
        // On equal values the exact number wins, then the order decides (so the result never depends on
        // the order of the arguments).
        if (c > 0 || (c == 0 && (n->is_exact() != best->is_exact() ? n->is_exact() : n->__cmp__(*best) < 0)))
            best = n;
    };
    for (const auto& a : args) {
        if (is_a<NaN>(*a))
            return Nan;
        if (is_a<Infty>(*a) && static_cast<const Infty&>(*a).is_complex_infinity())
            throw SymEngineException("Invalid comparison of complex zoo.");
        // One level of unpacking is enough, since a node of this kind holds none of its own kind:
        // max(1, max(3, x)) considers 1, 3 and x, and gives max(3, x).
        if (is_a<Node>(*a)) {
            for (const auto& b : static_cast<const Node&>(*a).get_args())
                consider(b);
        } else {
            consider(a);
        }
    }
    // Left until the loop has ended, so that a NaN after an infinity still decides the result.
    if (!best.is_null() && is_a<Infty>(*best)) {
        int d = static_cast<const Infty&>(*best).get_direction();
        if (d == sign)
            return best;
        // The opposite infinity is neutral, so max(-oo, x) is x. With nothing else left it has to
        // stay, or max(-oo) would have no result.
        if (!rest.empty())
            best.reset();
    }
    vec_basic out;
    out.reserve(rest.size() + 1);
    // The number goes first because number type codes sort below all others, which keeps the whole
    // list in the total order the node expects.
    if (!best.is_null())
        out.push_back(best);
    out.insert(out.end(), rest.begin(), rest.end());
    if (out.size() == 1)
        return out[0];
    return make_rcp<const Node>(std::move(out));
}

}  // namespace

RCP<const Basic> max(const vec_basic& args) {
    return extremum<Max>(args, 1, "max");
}
RCP<const Basic> min(const vec_basic& args) {
    return extremum<Min>(args, -1, "min");
}

RCP<const Basic> ceiling(const RCP<const Basic>& arg) {
    switch (arg->get_type_code()) {
    case SYMCORE_INTEGER:
    case SYMCORE_INFTY:
    case SYMCORE_NOT_A_NUMBER:
    case SYMCORE_CEILING:
        return arg;
    case SYMCORE_RATIONAL: {
        const rational_class& q = static_cast<const Rational&>(*arg).as_rational_class();
        integer_class r;
        // Rounds towards plus infinity for either sign: 7/2 gives 4 and -7/2 gives -3.
        mpz_cdiv_q(r.get_mpz_t(), q.get_num().get_mpz_t(), q.get_den().get_mpz_t());
        return integer(r);
    }
    case SYMCORE_REAL_DOUBLE:
        return integer(integer_class(std::ceil(static_cast<const RealDouble&>(*arg).as_double())));
    case SYMCORE_ADD: {
        const auto& s = static_cast<const Add&>(*arg);
        // An integer offset moves outside: 3 + x gives 3 + ceiling(x). The rest is rebuilt with a
        // zero coefficient, which fails this test, so the recursion does not split it again. A
        // fractional offset, as in 5/2 + x, stays inside the node.
        if (is_a<Integer>(*s.get_coef()) && !s.get_coef()->is_zero())
            return add(s.get_coef(), ceiling(Add::from_dict(zero, s.get_dict())));
        break;
    }
    default:
        if (is_a_Boolean(*arg))
            throw SymEngineException("Boolean objects not allowed in this context.");
    }
    return make_rcp<const Ceiling>(arg);
}

}  // namespace symcore
