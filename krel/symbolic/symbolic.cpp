/*
 * Builds and compares the expressions of the symbolic layer, mostly by handing the work to symcore
 * and adding integer rules where exact arithmetic would differ. Division and remainder fold a few
 * cases and otherwise become opaque function terms, which symcore does not evaluate as quotients.
 * Structural equality through eq() decides those folds and also groups the arguments of a maximum
 * or minimum. That grouping first splits each argument into a rest and a 64-bit offset, then keeps
 * one argument per rest. The functions hold no mutable state, so calls may come in any order.
 */
#include "krel/symbolic/symbolic.h"

#include <algorithm>
#include <limits>
#include <optional>

namespace krel::symbolic {

namespace {

// The value of an Integer when it fits a signed 64-bit number.
std::optional<std::int64_t> integer_value(const symcore::Basic& e) {
    // The type has to be checked before the cast below, which relies on e being an Integer.
    // Rationals and doubles give an empty result, even when their value is whole.
    if (!symcore::is_a<symcore::Integer>(e)) {
        return std::nullopt;
    }
    const auto& value = symcore::down_cast<const symcore::Integer&>(e);
    // Must come before small(), which can only deliver a value that fits; a larger constant gives
    // an empty result instead of a truncated number.
    if (!value.is_small()) {
        return std::nullopt;
    }
    return value.small();
}

Expression function(const char* name, symcore::vec_basic args) {
    return symcore::function_symbol(name, std::move(args));
}

}  // namespace

Expression integer(long value) {
    return symcore::integer(value);
}
Expression zero() {
    return symcore::zero;
}
Expression one() {
    return symcore::one;
}
Condition __true__() {
    return symcore::boolTrue;
}
Condition __false__() {
    return symcore::boolFalse;
}

Expression add(Expression a, Expression b) {
    return symcore::add(a, b);
}
Expression sub(Expression a, Expression b) {
    return symcore::sub(a, b);
}
Expression mul(Expression a, Expression b) {
    return symcore::mul(a, b);
}
Expression pow(Expression a, Expression b) {
    return symcore::pow(a, b);
}

Expression div(Expression a, Expression b) {
    // Has to be the first test: with the a = 0 case ahead of it, 0 / 0 would fold to 0 instead of
    // staying idiv(0, 0).
    if (eq(b, zero())) {
        return function("idiv", {a, b});
    }
    if (eq(b, one())) {
        return a;
    }
    if (eq(a, zero())) {
        return zero();
    }
    // Both operands must be constants of 64 bits; if either is symbolic or larger, the division
    // falls through to the idiv term at the end.
    const auto numerator = integer_value(*a);
    const auto denominator = integer_value(*b);
    if (numerator && denominator) {
        // Exact in GMP: the one 64-bit overflow, -2^63 / -1, gives 2^63 instead of trapping.
        symcore::integer_class quotient;
        const symcore::integer_class n(static_cast<long>(*numerator));
        const symcore::integer_class d(static_cast<long>(*denominator));
        // Truncates toward zero as C does: -7 / 2 gives -3, where a floor division would give -4.
        mpz_tdiv_q(quotient.get_mpz_t(), n.get_mpz_t(), d.get_mpz_t());
        return symcore::integer(quotient);
    }
    return function("idiv", {a, b});
}

Expression divide_ceil(Expression a, Expression b) {
    // A zero divisor keeps the unfolded division as every other division by zero does: the exact
    // quotient would be zoo or nan, which no printer of generated code can spell.
    if (!symcore::free_symbols(*a).empty() || eq(b, zero())) {
        // With a = n and b = 4 this is idiv(n + 3, 4); n = 9 then yields 12 / 4 = 3. The qualified
        // name keeps argument-dependent lookup from also considering symcore::div, which divides
        // exactly.
        return symbolic::div(symcore::add(a, symcore::sub(b, one())), b);
    }
    // Only a is tested for symbols, so b may still be symbolic here. For 7 and 2 the exact
    // quotient 7/2 is rounded up to 4.
    return symcore::ceiling(symcore::div(a, b));
}

Expression mod(Expression a, Expression b) {
    // The equality is structural, so mod(n, n) is 0 for a symbolic n too. A zero dividend has no
    // case of its own: mod(0, n) stays imod(0, n).
    if (eq(b, one()) || eq(a, b)) {
        return zero();
    }
    return function("imod", {a, b});
}

Expression abs(Expression a) {
    return function("iabs", {a});
}
Expression min(Expression a, Expression b) {
    return symcore::min({a, b});
}
Expression max(Expression a, Expression b) {
    return symcore::max({a, b});
}
Expression expand(Expression e) {
    Expression expanded = symcore::expand_within(e, expansion_term_products);
    return expanded.is_null() ? e : expanded;
}
Expression expand_within_budget(Expression e) {
    return symcore::expand_within(e, expansion_term_products);
}

Condition Eq(Expression a, Expression b) {
    return symcore::Eq(a, b);
}
Condition Ne(Expression a, Expression b) {
    return symcore::Ne(a, b);
}
Condition Lt(Expression a, Expression b) {
    return symcore::Lt(a, b);
}
Condition Le(Expression a, Expression b) {
    return symcore::Le(a, b);
}
Condition Gt(Expression a, Expression b) {
    return symcore::Lt(b, a);
}
Condition Ge(Expression a, Expression b) {
    return symcore::Le(b, a);
}
Condition Not(Condition c) {
    return c->logical_not();
}
bool is_negation(const Condition& a, const Condition& b) {
    // Both spellings of the negation are tried because the two calls can build different terms; b
    // matching either one is enough.
    return symcore::eq(*b, *a->logical_not()) || symcore::eq(*b, *symcore::unordered_not(a));
}
Condition And(Condition a, Condition b) {
    return symcore::logical_and(symcore::set_boolean{a, b});
}
Condition Or(Condition a, Condition b) {
    return symcore::logical_or(symcore::set_boolean{a, b});
}

std::optional<std::int64_t> int64_constant(const Expression& e) {
    // The null test has to precede the dereference in the next call.
    if (e.is_null()) {
        return std::nullopt;
    }
    return integer_value(*e);
}

bool is_true(Expression e) {
    // Compares with the Boolean constant, so a condition that is still undecided, such as i < n,
    // is neither is_true nor is_false.
    return eq(e, __true__());
}
bool is_false(Expression e) {
    return eq(e, __false__());
}

bool eq(Expression a, Expression b) {
    // Identical objects are settled without a structural comparison, which also makes two nulls
    // equal. A single null would be dereferenced; null_safe_eq handles that case.
    return a == b || symcore::eq(*a, *b);
}

bool all_eq(const std::vector<Expression>& a, const std::vector<Expression>& b) {
    // Passing both end iterators makes vectors of different lengths compare unequal instead of
    // reading past the shorter one.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const Expression& x, const Expression& y) { return eq(x, y); });
}

bool null_safe_eq(Expression a, Expression b) {
    if (a.is_null() || b.is_null()) {
        return a.is_null() && b.is_null();
    }
    return eq(a, b);
}

bool uses(Expression e, Symbol s) {
    return symcore::has_symbol(*e, *s);
}
bool uses(Expression e, const std::string& name) {
    return uses(e, symbol(name));
}

std::pair<Expression, std::int64_t> split_integer_offset(Expression e) {
    // Constants get the common rest 0, which lets merge_offsets compare them with each other: 3
    // and 7 become (0, 3) and (0, 7).
    if (symcore::is_a<symcore::Integer>(*e)) {
        if (const auto value = integer_value(*e)) {
            return {zero(), *value};
        }
        return {e, 0};
    }
    if (symcore::is_a<symcore::Add>(*e)) {
        const auto& coefficient = symcore::down_cast<const symcore::Add&>(*e).get_coef();
        const auto value = integer_value(*coefficient);
        // A sum without a constant, n + m, or with a fractional one, n + 1/2, is returned whole
        // with offset 0.
        if (value && *value != 0) {
            return {symcore::sub(e, coefficient), *value};
        }
    }
    return {e, 0};
}

namespace {

// Per group of arguments with equal rests, the one whose offset wins (the first of a tie).
Expression merge_offsets(const std::vector<Expression>& args, bool keep_largest) {
    if (args.empty()) {
        return Expression();
    }
    // offset always belongs to kept, so both change together. Keeping the original argument avoids
    // rebuilding it from rest and offset.
    struct Group {
        Expression rest;
        std::int64_t offset;
        Expression kept;
    };
    // For a maximum of n + 1, m and n + 3, the first two open groups and the third replaces n + 1
    // in the group of n, leaving max(n + 3, m).
    std::vector<Group> groups;
    for (const auto& arg : args) {
        auto [rest, offset] = split_integer_offset(arg);
        auto group = groups.begin();
        while (group != groups.end() && !eq(group->rest, rest)) {
            ++group;
        }
        if (group == groups.end()) {
            groups.push_back({rest, offset, arg});
        } else if (keep_largest ? offset > group->offset : offset < group->offset) {
            group->offset = offset;
            group->kept = arg;
        }
    }
    // As many groups as arguments means that no two shared a rest; null tells the caller to keep
    // the expression it has.
    if (groups.size() >= args.size()) {
        return Expression();
    }
    // A lone survivor needs no maximum or minimum around it: n + 1 and n + 3 give plain n + 3 for
    // a maximum.
    if (groups.size() == 1) {
        return groups.front().kept;
    }
    symcore::vec_basic kept;
    kept.reserve(groups.size());
    for (const auto& group : groups) {
        kept.push_back(group.kept);
    }
    return keep_largest ? symcore::max(kept) : symcore::min(kept);
}

}  // namespace

Expression merge_max_offsets(const std::vector<Expression>& args) {
    return merge_offsets(args, true);
}

Expression merge_min_offsets(const std::vector<Expression>& args) {
    return merge_offsets(args, false);
}

}  // namespace krel::symbolic
