/*
 * Rewrites an expression bottom-up against a map of replacements. Each node goes through apply,
 * which first looks for the whole node in the map or memo and only then dispatches to the overload
 * for its class; that overload applies the visitor to the parts, rebuilds the node and leaves it
 * in result_. Sums and products need extra lookups because their terms and factors are stored as
 * dictionary entries, not as nodes. The substituting variant differs only in how it treats powers.
 */
#include "symcore/subs.h"

#include "symcore/add.h"
#include "symcore/arith.h"
#include "symcore/canonical.h"
#include "symcore/errors.h"
#include "symcore/functions.h"
#include "symcore/logic.h"
#include "symcore/mul.h"
#include "symcore/pow.h"

namespace symcore {

// The map is held by reference and pow_keys_ points into its keys, so it must outlive the visitor
// unchanged.
XReplaceVisitor::XReplaceVisitor(const map_basic_basic& subs_dict, bool cache)
    : subs_dict_(subs_dict), cache_(cache) {
    if (cache_)
        visited_.insert(subs_dict.begin(), subs_dict.end());
    for (const auto& [k, v] : subs_dict) {
        // These flags let sums and products skip lookups that no key could satisfy.
        has_mul_key_ = has_mul_key_ || is_a<Mul>(*k);
        has_number_key_ = has_number_key_ || is_a_Number(*k);
        if (is_a<Pow>(*k) && !is_a<Add>(*static_cast<const Pow&>(*k).get_exp()))
            pow_keys_.emplace_back(static_cast<const Pow*>(k.get()), v);
    }
}

RCP<const Basic> XReplaceVisitor::lookup_key(const RCP<const Basic>& k) const {
    auto it = subs_dict_.find(k);
    return it == subs_dict_.end() ? RCP<const Basic>() : it->second;
}

// A hit is returned without being visited, so replacement values are not rewritten again; this is
// what makes a swap work.
RCP<const Basic> XReplaceVisitor::apply(const RCP<const Basic>& x) {
    if (cache_) {
        if (auto it = visited_.find(x); it != visited_.end())
            return it->second;
    } else if (auto it = subs_dict_.find(x); it != subs_dict_.end()) {
        return it->second;
    }
    // Nested calls overwrite result_, so an overload must keep the handles apply returns and set
    // result_ last.
    x->accept(*this);
    // Leaves come back as themselves; only composite results are worth remembering.
    TypeID code = x->get_type_code();
    if (cache_ && code != SYMCORE_SYMBOL && code != SYMCORE_BOOLEAN_ATOM && !is_a_Number(*x))
        visited_.emplace(x, result_);
    return result_;
}

void XReplaceVisitor::bvisit(const Basic& x) {
    result_ = x.rcp_from_this();
}

void XReplaceVisitor::bvisit(const Add& x) {
    detail::SumBuilder b;
    RCP<const Basic> v;
    if (has_number_key_ && !(v = lookup_key(x.get_coef())).is_null())
        b.add(v);
    else
        b.add_number(x.get_coef());
    for (const auto& [key, c] : x.get_dict()) {
        // With number keys even a coefficient of 1 takes the longer path, since {1 -> z} turns the
        // term x into z*x.
        if (c->is_one() && !has_number_key_) {
            b.add(apply(key));
            continue;
        }
        // The whole term is tried before its parts: with {2*x -> y, 2 -> z} the term 2*x becomes
        // y, not z*x.
        if ((c->is_one() || has_mul_key_) && !(v = lookup_key(detail::scaled_key(c, key))).is_null()) {
            b.add(v);
            continue;
        }
        if (has_number_key_ && !(v = lookup_key(c)).is_null()) {
            b.add(mul(v, apply(key)));
            continue;
        }
        b.add(c, apply(key));
    }
    result_ = b.build();
}

void XReplaceVisitor::bvisit(const Mul& x) {
    detail::ProductBuilder p;
    for (const auto& [base, exp] : x.get_dict()) {
        bool unit = is_a<Integer>(*exp) && static_cast<const Integer&>(*exp).is_one();
        // The factor is rebuilt as a Pow node so that power keys can match it and the power
        // overload, including the derived one, handles it.
        RCP<const Basic> factor = apply(unit ? base : make_rcp<const Pow>(base, exp));
        // An exact zero settles the product, whatever the other factors become; a floating-point
        // zero does not take this exit.
        if (is_a<Integer>(*factor) && static_cast<const Integer&>(*factor).is_zero()) {
            result_ = zero;
            return;
        }
        p.mul(factor);
    }
    if (has_number_key_)
        p.mul(apply(x.get_coef()));
    else
        p.mul_number(x.get_coef());
    result_ = p.build();
}

void XReplaceVisitor::bvisit(const Pow& x) {
    RCP<const Basic> b = apply(x.get_base());
    RCP<const Basic> e = apply(x.get_exp());
    // Handle identity suffices: an untouched operand comes back as the same handle, and a rebuilt
    // equal one merely costs a call to pow.
    if (b == x.get_base() && e == x.get_exp())
        result_ = x.rcp_from_this();
    else
        result_ = pow(b, e);
}

void SubsVisitor::bvisit(const Pow& x) {
    RCP<const Basic> b = apply(x.get_base());
    RCP<const Basic> e = apply(x.get_exp());
    // x**4 with {x**2 -> y} gives y**2: a key's power divides this one by an integer.
    for (const auto& [key, value] : pow_keys_) {
        // The base is compared after its own replacement, so {x -> z, z**2 -> y} turns x**4 into
        // y**2. The first fitting key in map order wins.
        if (!eq(*key->get_base(), *b))
            continue;
        RCP<const Basic> q = div(e, key->get_exp());
        // With {x**2 -> y}, x**-2 has quotient -1 and becomes y**-1, while x**3 has quotient 3/2
        // and falls through.
        if (is_a<Integer>(*q)) {
            result_ = pow(value, q);
            return;
        }
    }
    if (b == x.get_base() && e == x.get_exp())
        result_ = x.rcp_from_this();
    else
        result_ = pow(b, e);
}

void XReplaceVisitor::bvisit(const FunctionSymbol& x) {
    vec_basic args = x.get_args();
    for (auto& a : args)
        a = apply(a);
    // Rebuilt through the node's own create, which lets a subclass decide what it becomes.
    result_ = x.create(args);
}

void XReplaceVisitor::bvisit(const Max& x) {
    vec_basic args = x.get_args();
    for (auto& a : args)
        a = apply(a);
    result_ = max(args);
}

void XReplaceVisitor::bvisit(const Min& x) {
    vec_basic args = x.get_args();
    for (auto& a : args)
        a = apply(a);
    result_ = min(args);
}

void XReplaceVisitor::bvisit(const Ceiling& x) {
    result_ = ceiling(apply(x.get_arg()));
}

namespace {
// Shared by the four relations; `make` runs only when a side came back as a different handle.
template <class Rel, class Make>
RCP<const Basic> rebuild_relation(XReplaceVisitor& v, const Rel& x, Make make) {
    RCP<const Basic> a = v.apply(x.get_arg1());
    RCP<const Basic> b = v.apply(x.get_arg2());
    if (a == x.get_arg1() && b == x.get_arg2())
        return x.rcp_from_this();
    return make(a, b);
}
}  // namespace

void XReplaceVisitor::bvisit(const Equality& x) {
    result_ = rebuild_relation(*this, x, Eq);
}
void XReplaceVisitor::bvisit(const Unequality& x) {
    result_ = rebuild_relation(*this, x, Ne);
}
void XReplaceVisitor::bvisit(const LessThan& x) {
    result_ = rebuild_relation(*this, x, Le);
}
void XReplaceVisitor::bvisit(const StrictLessThan& x) {
    result_ = rebuild_relation(*this, x, Lt);
}

namespace {
// Guards the static cast: replacing an operand of a connective by, say, 2 throws here.
RCP<const Boolean> as_boolean(const RCP<const Basic>& b) {
    if (!is_a_Boolean(*b))
        throw SymEngineException("expected an object of type Boolean");
    return rcp_static_cast<const Boolean>(b);
}
}  // namespace

// Operands that become equal merge in the set, which is harmless for And and Or.
set_boolean XReplaceVisitor::apply_booleans(const set_boolean& s) {
    set_boolean out;
    for (const auto& b : s)
        out.insert(as_boolean(apply(b)));
    return out;
}

void XReplaceVisitor::bvisit(const And& x) {
    result_ = logical_and(apply_booleans(x.get_container()));
}
void XReplaceVisitor::bvisit(const Or& x) {
    result_ = logical_or(apply_booleans(x.get_container()));
}

void XReplaceVisitor::bvisit(const Xor& x) {
    // A vector, not a set: if both operands turn into a, a xor a is false, but a set would leave a
    // single a.
    vec_boolean args;
    for (const auto& b : x.get_container())
        args.push_back(as_boolean(apply(b)));
    result_ = logical_xor(args);
}

void XReplaceVisitor::bvisit(const Not& x) {
    // A Not around a relation keeps the negation that holds for unordered operands.
    const RCP<const Boolean> arg = as_boolean(apply(x.get_arg()));
    // The test looks at the operand as it was before replacement, not at `arg`.
    result_ = is_a<Xor>(*x.get_arg()) ? logical_not(arg) : unordered_not(arg);
}

RCP<const Basic> xreplace(const RCP<const Basic>& x, const map_basic_basic& subs_dict, bool cache) {
    XReplaceVisitor v(subs_dict, cache);
    return v.apply(x);
}

RCP<const Basic> subs(const RCP<const Basic>& x, const map_basic_basic& subs_dict, bool cache) {
    SubsVisitor v(subs_dict, cache);
    return v.apply(x);
}

}  // namespace symcore
