// Seeded random expressions over a few integer symbols, and a checker of the canonical-form invariants
// of sums, products, powers and min/max, for the property tests of the core.
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "symcore/symcore.h"
#include "symcore/testing/evaluate.h"

namespace symcore::testkit {

// Short spellings for the tables of the tests.
inline RCP<const Basic> S(const std::string& name) {
    return symbol(name);
}
inline RCP<const Basic> I(long n) {
    return integer(n);
}
inline RCP<const Basic> Q(long n, long d) {
    return rational(n, d);
}
inline RCP<const Basic> D(double d) {
    return real_double(d);
}

// Deterministic for a seed (std::mt19937_64 and our own ranges: no distribution objects, whose results
// differ between standard libraries).
class RandomExpressions {
public:
    explicit RandomExpressions(uint64_t seed) : rng_(seed) {}

    long pick(long lo, long hi) {
        return lo + static_cast<long>(rng_() % static_cast<uint64_t>(hi - lo + 1));
    }

    RCP<const Basic> symbol_() {
        static const char* names[] = {"a", "b", "c", "N"};
        return symbol(names[pick(0, 3)]);
    }

    RCP<const Basic> number() {
        switch (pick(0, 5)) {
        case 0:
            return rational(pick(-7, 7), pick(1, 4));
        case 1:
            return integer(pick(-1, 1));
        default:
            return integer(pick(-9, 9));
        }
    }

    // An integer-valued affine expression: 2 to 6 terms over 1 to 4 symbols.
    RCP<const Basic> affine() {
        vec_basic terms{integer(pick(-20, 20))};
        long count = pick(1, 5);
        for (long k = 0; k < count; ++k)
            terms.push_back(mul(integer(pick(-5, 5)), symbol_()));
        return add(terms);
    }

    // Any expression of the arithmetic classes, `depth` levels deep. With `functions`, the tree also holds
    // f(...), max, min and ceiling nodes.
    RCP<const Basic> expr(int depth, bool functions = true) {
        if (depth <= 0)
            return pick(0, 2) == 0 ? number() : symbol_();
        switch (pick(0, functions ? 12 : 8)) {
        case 0:
        case 1:
            return add(expr(depth - 1, functions), expr(depth - 1, functions));
        case 2:
            return sub(expr(depth - 1, functions), expr(depth - 1, functions));
        case 3:
        case 4:
            return mul(expr(depth - 1, functions), expr(depth - 1, functions));
        case 5:
            return mul(number(), expr(depth - 1, functions));
        case 6:
            return pow(expr(depth - 1, functions), integer(pick(-2, 3)));
        case 7:
            return neg(expr(depth - 1, functions));
        case 8:
            return expr(depth - 1, functions);
        case 9:
            return function_symbol("f", vec_basic{expr(depth - 1, functions), expr(depth - 1, functions)});
        case 10:
            return extremum(true, {expr(depth - 1, functions), expr(depth - 1, functions)});
        case 11:
            return extremum(false, {expr(depth - 1, functions), expr(depth - 1, functions), number()});
        default:
            return ceiling(expr(depth - 1, functions));
        }
    }

    SymbolValues values(long lo = -6, long hi = 6) {
        return {{"a", pick(lo, hi)}, {"b", pick(lo, hi)}, {"c", pick(lo, hi)}, {"N", pick(lo, hi)}};
    }

private:
    // max or min; an argument that cannot be compared (zoo) leaves the first argument instead.
    static RCP<const Basic> extremum(bool is_max, const vec_basic& args) {
        try {
            return is_max ? max(args) : min(args);
        } catch (const SymEngineException&) {
            return args[0];
        }
    }

    std::mt19937_64 rng_;
};

// f(x, y) = 2x - y + 1: not symmetric, so swapped arguments show.
inline const FunctionTable& test_functions() {
    static const FunctionTable table{{"f", [](const std::vector<rational_class>& v) {
                                          return rational_class(2 * v[0] - v[1] + 1);
                                      }}};
    return table;
}

// The value of e, or false when it has none (a zero denominator, an irrational root).
inline bool try_evaluate(const RCP<const Basic>& e, const SymbolValues& values, rational_class& out) {
    try {
        out = evaluate(*e, values, test_functions());
        return true;
    } catch (const SymEngineException&) {
        return false;
    }
}

inline bool is_integer_one(const Basic& e) {
    return is_a<Integer>(e) && static_cast<const Integer&>(e).is_one();
}

// Checks the stored form of every sum, product and min/max below e against the canonical rules; the
// failure message names the offending node.
inline void expect_canonical(const RCP<const Basic>& e) {
    const std::string where = e->__str__();
    if (is_a<Add>(*e)) {
        const auto& s = static_cast<const Add&>(*e);
        const auto& d = s.get_dict();
        EXPECT_FALSE(d.empty()) << where;
        EXPECT_TRUE(d.size() > 1 || !s.get_coef()->is_zero()) << "lone term in a sum: " << where;
        for (size_t i = 0; i < d.size(); ++i) {
            const auto& [k, c] = d[i];
            EXPECT_FALSE(is_a_Number(*k)) << "number key: " << where;
            EXPECT_FALSE(c->is_zero()) << "zero coefficient: " << where;
            if (is_a<Mul>(*k)) {
                EXPECT_TRUE(static_cast<const Mul&>(*k).get_coef()->is_one())
                    << "scaled product key: " << where;
            }
            if (is_a<Add>(*k)) {
                EXPECT_FALSE(c->is_one()) << "unflattened sum key: " << where;
            }
            if (i > 0) {
                EXPECT_LT(d[i - 1].first->__cmp__(*k), 0) << "keys out of order: " << where;
            }
            expect_canonical(k);
        }
        return;
    }
    if (is_a<Mul>(*e)) {
        const auto& m = static_cast<const Mul&>(*e);
        const auto& d = m.get_dict();
        EXPECT_FALSE(m.get_coef()->is_zero()) << where;
        EXPECT_FALSE(d.empty()) << where;
        EXPECT_TRUE(d.size() > 1 || !m.get_coef()->is_one()) << "lone factor in a product: " << where;
        for (size_t i = 0; i < d.size(); ++i) {
            const auto& [b, x] = d[i];
            EXPECT_FALSE(is_a_Number(*x) && static_cast<const Number&>(*x).is_zero()) << where;
            EXPECT_FALSE(is_a<Mul>(*b) && is_a<Integer>(*x)) << "product to an integer power: " << where;
            EXPECT_FALSE(is_a<Pow>(*b) && is_a<Integer>(*x)) << "power to an integer power: " << where;
            EXPECT_FALSE(is_a<Mul>(*b) && is_integer_one(*x)) << "nested product: " << where;
            EXPECT_FALSE(is_a_Number(*b) && is_a<Integer>(*x) && static_cast<const Integer&>(*x).is_small() &&
                         std::abs(static_cast<const Integer&>(*x).small()) < 64)
                << "unfolded number factor: " << where;
            if (i > 0) {
                EXPECT_LT(d[i - 1].first->__cmp__(*b), 0) << "bases out of order: " << where;
            }
            expect_canonical(b);
            expect_canonical(x);
        }
        return;
    }
    if (is_a<Max>(*e) || is_a<Min>(*e)) {
        vec_basic args = e->get_args();
        EXPECT_GE(args.size(), 2u) << where;
        int numbers = 0;
        for (size_t i = 0; i < args.size(); ++i) {
            numbers += is_a_Number(*args[i]);
            EXPECT_NE(args[i]->get_type_code(), e->get_type_code()) << "nested " << where;
            if (i > 0) {
                EXPECT_LT(args[i - 1]->__cmp__(*args[i]), 0) << "arguments out of order: " << where;
            }
            expect_canonical(args[i]);
        }
        EXPECT_LE(numbers, 1) << where;
        return;
    }
    for (const auto& a : e->get_args())
        expect_canonical(a);
}

}  // namespace symcore::testkit
