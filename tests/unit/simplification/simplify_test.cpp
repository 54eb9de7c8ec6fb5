#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "krel/symbolic/simplification.h"
#include "krel/symbolic/symbolic.h"
#include "rows.h"

namespace {

using namespace simplification_test;

using Simplify = Symbols;

TEST_F(Simplify, MaximaMinimaAndSums) {
    expect_rows({
        {"max(x + 1, x + 3)", sym::simplify(sym::max(add(x, I(1)), add(x, I(3)))), add(x, I(3))},
        {"max(x + 1, y)", sym::simplify(sym::max(add(x, I(1)), y)), sym::max(add(x, I(1)), y)},
        {"min(2, 5, x)", sym::simplify(symcore::min({I(2), I(5), x})), sym::min(I(2), x)},
        {"min(x + 1, x - 2, y)", sym::simplify(symcore::min({add(x, I(1)), add(x, I(-2)), y})),
         sym::min(add(x, I(-2)), y)},
        {"max(x + 1, x + 1 + y)", sym::simplify(sym::max(add(x, I(1)), add(add(x, I(1)), y))),
         sym::max(add(x, I(1)), add(add(x, I(1)), y))},
        {"x + max(a, b)", sym::simplify(add(x, sym::max(a, b))), sym::max(add(x, a), add(x, b))},
        {"x + max(a, a + 2)", sym::simplify(add(x, sym::max(a, add(a, I(2))))),
         sym::max(add(x, a), add(add(x, a), I(2)))},
        {"2*max(a, b) + x", sym::simplify(add(mul(I(2), sym::max(a, b)), x)),
         add(mul(I(2), sym::max(a, b)), x)},
        {"max(i, i + 1) <= N", sym::simplify(sym::Le(sym::max(i, add(i, I(1))), n)),
         sym::Le(add(i, I(1)), n)},
        {"idiv(a, b) < N", sym::simplify(sym::Lt(fn("idiv", {a, b}), n)), sym::Lt(fn("idiv", {a, b}), n)},
        {"max(x, x + 1) < x decides", sym::simplify(sym::Lt(sym::max(x, add(x, I(1))), x)), sym::__false__()},
    });
}

TEST_F(Simplify, IntegerFunctions) {
    const auto by_zero = fn("idiv", {x, I(0)});
    EXPECT_EQ(sym::simplify(by_zero), by_zero) << "idiv by zero comes back as the same object";
    expect_rows({
        {"idiv(3, 5)", sym::simplify(fn("idiv", {I(3), I(5)})), I(0)},
        {"idiv(7, -2)", sym::simplify(fn("idiv", {I(7), I(-2)})), I(-3)},
        {"idiv(4*x, 4)", sym::simplify(fn("idiv", {mul(I(4), x), I(4)})), x},
        {"idiv(-4*x, -4)", sym::simplify(fn("idiv", {mul(I(-4), x), I(-4)})), x},
        {"idiv(8*x, 4)", sym::simplify(fn("idiv", {mul(I(8), x), I(4)})), fn("idiv", {mul(I(8), x), I(4)})},
        {"idiv(x, y)", sym::simplify(fn("idiv", {x, y})), fn("idiv", {x, y})},
        {"imod(7, 3)", sym::simplify(fn("imod", {I(7), I(3)})), I(1)},
        {"imod(-7, 3)", sym::simplify(fn("imod", {I(-7), I(3)})), I(-1)},
        {"imod(7, -3)", sym::simplify(fn("imod", {I(7), I(-3)})), I(1)},
        {"imod(x, 3)", sym::simplify(fn("imod", {x, I(3)})), fn("imod", {x, I(3)})},
        {"zext_i64(5)", sym::simplify(sym::zext_i64(I(5))), I(5)},
        {"zext_i64(max(x, 0))", sym::simplify(sym::zext_i64(sym::max(x, I(0)))), sym::max(x, I(0))},
        {"zext_i64(-1)", sym::simplify(sym::zext_i64(I(-1))), sym::zext_i64(I(-1))},
        {"zext_i64(idiv(8*x, 8))", sym::simplify(sym::zext_i64(fn("idiv", {mul(I(8), x), I(8)}))),
         sym::zext_i64(x)},
        {"zext_i64 read back by name", sym::simplify(fn("zext_i64", {I(5)})), I(5)},
        {"iabs(-4)", sym::simplify(sym::abs(I(-4))), I(4)},
        {"iabs(x)", sym::simplify(sym::abs(x)), sym::abs(x)},
        {"trunc_i32(5) is not folded", sym::simplify(sym::trunc_i32(I(5))), sym::trunc_i32(I(5))},
    });
}

// Truncating division is 0 only for |a| < |b|, so a < b alone must not fold it; and b*p / b is p only
// for an integer p.
TEST_F(Simplify, FoldsAgreeWithTruncatingDivision) {
    const auto unchanged = [](const Expression& e) {
        return Row{e->__str__().c_str(), sym::simplify(e), e};
    };
    expect_rows({
        {"idiv(-7, 2)", sym::simplify(fn("idiv", {I(-7), I(2)})), I(-3)},
        {"idiv(-10, -3)", sym::simplify(fn("idiv", {I(-10), I(-3)})), I(3)},
        {"idiv(-1, 5)", sym::simplify(fn("idiv", {I(-1), I(5)})), I(0)},
        unchanged(fn("idiv", {sub(x, I(5)), x})),
        unchanged(fn("idiv", {mul(I(4), symcore::div(I(1), x)), I(4)})),
        unchanged(fn("idiv", {mul(I(4), add(symcore::div(x, I(2)), symcore::div(I(1), I(2)))), I(4)})),
    });
}

TEST_F(Simplify, ConstantsBeyondSixtyFourBits) {
    const auto min64 = I(INT64_MIN);
    const auto two_63 = big("9223372036854775808");
    const auto two_70 = big("1180591620717411303424");
    expect_rows({
        {"idiv(-2^63, -1)", sym::simplify(fn("idiv", {min64, I(-1)})), two_63},
        {"imod(-2^63, -1)", sym::simplify(fn("imod", {min64, I(-1)})), I(0)},
        {"iabs(-2^63)", sym::simplify(sym::abs(min64)), two_63},
        {"idiv(2^70, 3)", sym::simplify(fn("idiv", {two_70, I(3)})), fn("idiv", {two_70, I(3)})},
        {"imod(2^70, 3)", sym::simplify(fn("imod", {two_70, I(3)})), fn("imod", {two_70, I(3)})},
        {"imod(7, 0)", sym::simplify(fn("imod", {I(7), I(0)})), fn("imod", {I(7), I(0)})},
        {"imod(0, 0)", sym::simplify(fn("imod", {I(0), I(0)})), fn("imod", {I(0), I(0)})},
        {"iabs(2^70)", sym::simplify(sym::abs(two_70)), sym::abs(two_70)},
        {"zext_i64(2^70)", sym::simplify(sym::zext_i64(two_70)), sym::zext_i64(two_70)},
        {"max(x + 2^70, x + 1)", sym::simplify(sym::max(add(x, two_70), add(x, I(1)))),
         sym::max(add(x, two_70), add(x, I(1)))},
    });
}

TEST_F(Simplify, KeepsValuesAtEveryPoint) {
    auto functions = krel::testing::integer_functions();
    // Zero extension is the identity on the values where it is defined independently of a width.
    functions["zext_i64"] = [](const std::vector<mpq_class>& args) {
        if (args.at(0) < 0) {
            throw std::invalid_argument("zext_i64 of a negative value");
        }
        return args.at(0);
    };
    const auto idiv = [](Expression p, Expression q) {
        return fn("idiv", {p, q});
    };
    const auto imod = [](Expression p, Expression q) {
        return fn("imod", {p, q});
    };
    const std::vector<Expression> expressions = {
        idiv(x, y),
        idiv(sub(x, I(5)), x),
        idiv(x, add(x, I(1))),
        idiv(sub(x, y), add(x, I(7))),
        idiv(mul(I(3), x), I(3)),
        idiv(mul(I(-3), x), I(-3)),
        idiv(mul(mul(I(6), x), y), I(6)),
        idiv(mul(I(6), pow(x, I(2))), I(6)),
        idiv(mul(I(4), symcore::div(I(1), x)), I(4)),
        idiv(mul(I(2), add(x, I(1))), I(2)),
        idiv(mul(I(4), add(symcore::div(x, I(2)), symcore::div(I(1), I(2)))), I(4)),
        idiv(I(-7), I(2)),
        imod(x, y),
        imod(I(-7), I(-3)),
        add(imod(I(7), I(0)), x),
        sym::max(add(x, I(1)), sym::max(add(x, I(3)), y)),
        symcore::min({add(x, I(1)), sub(x, I(2)), y, add(y, I(4))}),
        add(x, sym::max(y, z)),
        sub(y, sym::max(x, I(2))),
        add(add(x, sym::max(y, add(y, I(2)))), sym::max(z, I(0))),
        sym::zext_i64(sym::max(x, I(0))),
        sym::zext_i64(idiv(mul(I(8), x), I(8))),
        sym::abs(sub(I(3), I(7))),
        sym::abs(sub(x, y)),
        sym::Lt(idiv(x, I(2)), y),
        sym::Lt(idiv(sub(x, I(5)), x), I(0)),
        sym::Le(sym::max(x, add(x, I(1))), y),
        sym::Lt(add(x, sym::max(y, z)), I(3)),
        sym::max(add(x, idiv(I(3), I(5))), sym::min(x, add(x, idiv(I(-7), I(2))))),
    };
    const IntegerBox box{{"x", "y", "z"}};
    for (const auto& e : expressions) {
        const auto simplified = sym::simplify(e);
        EXPECT_EQ(first_difference(*e, *simplified, box, functions), "")
            << e->__str__() << " simplified to " << simplified->__str__();
    }
}

TEST_F(Simplify, OverapproximateDropsMinimaAndMaxima) {
    const auto max_n_16 = sym::max(n, I(16));
    expect_rows({
        {"min(N, 16)", sym::overapproximate(sym::min(n, I(16))), I(16)},
        {"min(N, M)", sym::overapproximate(sym::min(n, m)), sym::min(n, m)},
        {"2*min(N, 16)", sym::overapproximate(mul(I(2), sym::min(n, I(16)))), I(32)},
        {"min(N, 16)/2", sym::overapproximate(symcore::div(sym::min(n, I(16)), I(2))), I(8)},
        {"N", sym::overapproximate(n), n},
        {"min(N + 1, N + 3)", sym::overapproximate(sym::min(add(n, I(1)), add(n, I(3)))), add(n, I(3))},
        {"min(N + 1, N + 3, M)", sym::overapproximate(symcore::min({add(n, I(1)), add(n, I(3)), m})),
         sym::max(add(n, I(3)), m)},
        {"min(N, 16) - i", sym::overapproximate(sub(sym::min(n, I(16)), i)),
         sym::min(sub(n, i), sub(I(16), i))},
        {"min(N, 16) - 4", sym::overapproximate(sub(sym::min(n, I(16)), I(4))), I(12)},
        {"max(N + 1, N + 3)", sym::overapproximate(sym::max(add(n, I(1)), add(n, I(3)))), add(n, I(3))},
        {"max(min(N, 4), 2)", sym::overapproximate(sym::max(sym::min(n, I(4)), I(2))), I(4)},
        {"min(N, 2^70)", sym::overapproximate(sym::min(n, big("1180591620717411303424"))),
         sym::min(n, big("1180591620717411303424"))},
        // An upper estimate keeps a maximum's symbolic arguments and drops it only where it is subtracted.
        {"max(N, 16)", sym::overapproximate(max_n_16), max_n_16},
        {"i + max(N, 8)", sym::overapproximate(add(i, sym::max(n, I(8)))), add(i, sym::max(n, I(8)))},
        {"N - max(0, i)", sym::overapproximate(sub(n, sym::max(I(0), i))), n},
        {"min(N - 1, i + 15) - max(0, i) + 1",
         sym::overapproximate(add(sub(sym::min(sub(n, I(1)), add(i, I(15))), sym::max(I(0), i)), I(1))),
         sym::min(n, add(i, I(16)))},
        {"-min(N, 16)", sym::overapproximate(mul(I(-1), sym::min(n, I(16)))), mul(I(-1), sym::min(n, I(16)))},
        {"-min(N + 1, N + 3)", sym::overapproximate(mul(I(-1), sym::min(add(n, I(1)), add(n, I(3))))),
         mul(I(-1), add(n, I(1)))},
        {"N*min(M, 16)", sym::overapproximate(mul(n, sym::min(m, I(16)))), mul(n, sym::min(m, I(16)))},
    });
}

// Trip counts and local buffer sizes rely on the estimate never being smaller than the value.
TEST_F(Simplify, OverapproximateIsNeverSmaller) {
    const std::vector<Expression> expressions = {
        sym::min(x, I(4)),
        sym::max(x, I(4)),
        add(y, sym::max(x, I(-2))),
        sub(y, sym::max(x, I(-2))),
        sub(y, sym::min(x, I(3))),
        mul(I(3), sym::min(x, add(y, I(2)))),
        mul(I(-2), sym::max(x, sym::min(y, I(1)))),
        add(sub(sym::min(sub(x, I(1)), add(y, I(5))), sym::max(I(0), y)), I(1)),
        symcore::min({add(x, I(1)), add(x, I(3)), y}),
        mul(I(-1), symcore::min({add(x, I(1)), add(x, I(3)), y})),
        sub(sym::min(x, I(5)), sym::min(y, I(2))),
        mul(x, sym::min(y, I(2))),
        add(sym::min(x, y), sym::min(z, I(0))),
        sym::max(sym::min(x, I(2)), sub(I(0), sym::max(y, I(1)))),
    };
    const IntegerBox box{{"x", "y", "z"}};
    for (const auto& e : expressions) {
        const auto estimate = sym::overapproximate(e);
        std::string smaller;
        krel::testing::for_each_point(box, [&](const symcore::SymbolValues& values) {
            if (smaller.empty() && symcore::evaluate(*estimate, values) < symcore::evaluate(*e, values)) {
                smaller = krel::testing::describe(values);
            }
        });
        EXPECT_EQ(smaller, "") << e << " estimated as " << estimate;
    }
}

}  // namespace
