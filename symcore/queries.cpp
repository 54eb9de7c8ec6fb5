/*
 * Answers structural questions about an expression by descending through its nodes. The two symbol
 * queries share one recursive walk and differ only in the callback, which either gathers and
 * carries on or stops at the first hit. Collecting atoms uses an explicit stack instead and
 * recognises repeats through the handle hash and equality functors, not by address. The
 * numerator/denominator split recurses separately and combines the fractions of the arguments.
 */
#include "symcore/queries.h"

#include <unordered_set>

#include "symcore/add.h"
#include "symcore/arith.h"
#include "symcore/mul.h"
#include "symcore/pow.h"
#include "symcore/rational.h"
#include "symcore/symbol.h"

namespace symcore {

namespace {

// Depth-first walk over every node below b; `visit` returns true to stop. Shared objects are walked once
// (an expression with much sharing would otherwise be walked exponentially often).
template <class Visit> bool walk(const Basic& b, Visit& visit, std::unordered_set<const Basic*>& seen) {
    // The callback runs before the shared-node check, so it can see one node several times and
    // must tolerate repeats. Leaves never enter `seen`, as nothing lies below them.
    if (visit(b))
        return true;
    switch (b.get_type_code()) {
    case SYMCORE_INTEGER:
    case SYMCORE_RATIONAL:
    case SYMCORE_REAL_DOUBLE:
    case SYMCORE_INFTY:
    case SYMCORE_NOT_A_NUMBER:
    case SYMCORE_SYMBOL:
    case SYMCORE_BOOLEAN_ATOM:
        return false;
    default:
        break;
    }
    if (!seen.insert(&b).second)
        return false;
    // Sums and products are read from their dictionaries without the numeric coefficients, so a
    // power inside a product is seen as base and exponent, not as a Pow node.
    if (is_a<Add>(b)) {
        for (const auto& [k, c] : static_cast<const Add&>(b).get_dict())
            if (walk(*k, visit, seen))
                return true;
        return false;
    }
    if (is_a<Mul>(b)) {
        for (const auto& [base, exp] : static_cast<const Mul&>(b).get_dict())
            if (walk(*base, visit, seen) || walk(*exp, visit, seen))
                return true;
        return false;
    }
    for (const auto& a : b.get_args())
        if (walk(*a, visit, seen))
            return true;
    return false;
}

}  // namespace

set_basic free_symbols(const Basic& b) {
    set_basic out;
    std::unordered_set<const Basic*> seen;
    auto visit = [&](const Basic& x) {
        if (is_a<Symbol>(x))
            out.insert(x.rcp_from_this());
        return false;
    };
    walk(b, visit, seen);
    return out;
}

// False for every b when x is not itself a Symbol.
bool has_symbol(const Basic& b, const Basic& x) {
    std::unordered_set<const Basic*> seen;
    auto visit = [&](const Basic& y) {
        return is_a<Symbol>(y) && eq(y, x);
    };
    return walk(b, visit, seen);
}

set_basic detail::collect_atoms(const Basic& b, atom_predicate keep) {
    set_basic out;
    std::unordered_set<RCP<const Basic>, RCPBasicHash, RCPBasicKeyEq> seen;
    std::vector<RCP<const Basic>> stack{b.rcp_from_this()};
    while (!stack.empty()) {
        RCP<const Basic> x = std::move(stack.back());
        stack.pop_back();
        if (!seen.insert(x).second)
            continue;
        if (keep(*x))
            out.insert(x);
        vec_basic args = x->get_args();
        // Pushed in reverse so that the first argument is popped first.
        for (auto it = args.rbegin(); it != args.rend(); ++it)
            stack.push_back(std::move(*it));
    }
    return out;
}

namespace {
// -3 and -2*n count as negative; n and the sum -n - 1 do not.
bool is_negative_exponent(const Basic& e) {
    if (is_a_Number(e))
        return static_cast<const Number&>(e).is_negative();
    return is_a<Mul>(e) && static_cast<const Mul&>(e).get_coef()->is_negative();
}
}  // namespace

// `numer` must not point at the handle passed as x, because x is read again after *numer is
// written.
void as_numer_denom(const RCP<const Basic>& x, const Ptr<RCP<const Basic>>& numer,
                    const Ptr<RCP<const Basic>>& denom) {
    if (is_a<Rational>(*x)) {
        *numer = static_cast<const Rational&>(*x).get_num();
        *denom = static_cast<const Rational&>(*x).get_den();
        return;
    }
    if (is_a<Pow>(*x) && is_negative_exponent(*static_cast<const Pow&>(*x).get_exp())) {
        const auto& p = static_cast<const Pow&>(*x);
        *numer = one;
        *denom = pow(p.get_base(), neg(p.get_exp()));
        return;
    }
    if (is_a<Mul>(*x) || is_a<Add>(*x)) {
        bool product = is_a<Mul>(*x);
        RCP<const Basic> num = product ? RCP<const Basic>(one) : RCP<const Basic>(zero), den = one;
        for (const auto& arg : x->get_args()) {
            RCP<const Basic> n, d;
            as_numer_denom(arg, outArg(n), outArg(d));
            if (product) {
                num = mul(num, n);
            } else {
                // Adds n/d to the running num/den. For x + 1/y taken in that order: 0/1, then x/1,
                // then (x*y + 1)/y. It needs the old den, so den is updated only afterwards.
                num = add(mul(num, d), mul(n, den));
            }
            den = mul(den, d);
        }
        *numer = num;
        *denom = den;
        return;
    }
    *numer = x;
    *denom = one;
}

}  // namespace symcore
