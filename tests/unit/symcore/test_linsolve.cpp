#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "symcore/symcore.h"
#include "symcore/testing/evaluate.h"
#include "tests/unit/symcore/random_expressions.h"

namespace symcore {
namespace {

using testkit::I;

RCP<const Symbol> unknown(const std::string& name) {
    return symbol(name);
}

map_basic_basic solution_map(const vec_sym& syms, const vec_basic& values) {
    map_basic_basic m;
    for (size_t k = 0; k < syms.size(); ++k) {
        m[syms[k]] = values[k];
    }
    return m;
}

// Substitutes the solution back into every equation and checks that it vanishes: structurally after
// expansion when `exact_zero`, else exactly at parameter points where no pivot is zero.
void expect_solves(const vec_basic& eqs, const vec_sym& syms, const vec_basic& values, bool exact_zero) {
    ASSERT_EQ(values.size(), syms.size());
    auto m = solution_map(syms, values);
    for (const auto& e : eqs) {
        auto residue = expand(subs(e, m));
        if (exact_zero) {
            EXPECT_TRUE(eq(*residue, *zero)) << e << " leaves " << residue;
            continue;
        }
        int checked = 0;
        for (long a = 2; a < 9 && checked < 4; ++a) {
            SymbolValues point{{"a", a}, {"b", 3 - a}, {"c", 2 * a + 1}, {"d", a * a - 5}, {"e", 7 - a}};
            try {
                EXPECT_EQ(evaluate(*residue, point), 0) << e << " leaves " << residue << " at a = " << a;
                ++checked;
            } catch (const DivisionByZeroError&) {
                // a pivot vanishes at this point: the generic solution does not apply there
            }
        }
        EXPECT_GT(checked, 0) << "no point checked for " << e;
    }
}

TEST(Linsolve, NumericSystems) {
    auto x = unknown("x"), y = unknown("y"), z = unknown("z");
    struct Case {
        vec_basic eqs;
        vec_sym syms;
        vec_basic expected;
    };
    std::vector<Case> cases{
        {{}, {}, {}},
        {{sub(mul(I(2), x), I(3))}, {x}, {rational(3, 2)}},
        {{add(x, I(5))}, {x}, {I(-5)}},
        // x + y = 3, x - y = 1
        {{sub(add(x, y), I(3)), sub(sub(x, y), I(1))}, {x, y}, {I(2), I(1)}},
        // the first row has no x: the pivot is found further down
        {{sub(y, I(4)), sub(add(x, y), I(6))}, {x, y}, {I(2), I(4)}},
        // results follow the order of the symbols, not of the set
        {{sub(y, I(4)), sub(add(x, y), I(6))}, {y, x}, {I(4), I(2)}},
        // 3x3: x + y + z = 6, 2y + 5z = -4, 2x + 5y - z = 27
        {{sub(add({x, y, z}), I(6)), add({mul(I(2), y), mul(I(5), z), I(4)}),
          sub(add({mul(I(2), x), mul(I(5), y), neg(z)}), I(27))},
         {x, y, z},
         {I(5), I(3), I(-2)}},
        // equations as products that expand to linear ones: 2(x + 1) - 3(y - 1) = 0, x = y
        {{sub(mul(I(2), add(x, I(1))), mul(I(3), add(y, I(-1)))), sub(x, y)}, {x, y}, {I(5), I(5)}},
    };
    for (const auto& c : cases) {
        auto values = linsolve(c.eqs, c.syms);
        ASSERT_EQ(values.size(), c.expected.size());
        for (size_t k = 0; k < values.size(); ++k) {
            EXPECT_TRUE(eq(*values[k], *c.expected[k])) << "value " << k << ": " << values[k];
        }
        expect_solves(c.eqs, c.syms, values, true);
    }
}

TEST(Linsolve, SymbolicCoefficients) {
    auto x = unknown("x"), y = unknown("y"), z = unknown("z");
    auto a = unknown("a"), b = unknown("b"), c = unknown("c"), d = unknown("d"), e = unknown("e"),
         N = unknown("N"), i = unknown("i"), j = unknown("j");
    // a*x + b = 0
    vec_basic eq1{add(mul(a, x), b)};
    auto v1 = linsolve(eq1, {x});
    EXPECT_TRUE(eq(*v1[0], *neg(div(b, a)))) << v1[0];
    expect_solves(eq1, {x}, v1, true);

    // A delinearized access: i*N + j = x*N + y with the unknowns x, y solved as i, j.
    vec_basic eq2{sub(add(mul(i, N), j), add(mul(x, N), y)), sub(j, y)};
    auto v2 = linsolve(eq2, {x, y});
    EXPECT_TRUE(eq(*v2[0], *i)) << v2[0];
    EXPECT_TRUE(eq(*v2[1], *j)) << v2[1];

    // 2x2 with symbolic pivots: a*x + b*y = c, x - y = d
    vec_basic eq3{sub(add(mul(a, x), mul(b, y)), c), sub(sub(x, y), d)};
    expect_solves(eq3, {x, y}, linsolve(eq3, {x, y}), false);

    // 3x3 with symbolic coefficients everywhere
    vec_basic eq4{
        sub(add({mul(a, x), y, mul(c, z)}), I(1)),
        sub(add({x, mul(b, y), z}), d),
        sub(add({mul(I(2), x), mul(e, y), mul(a, z)}), add(c, I(1))),
    };
    auto v4 = linsolve(eq4, {x, y, z});
    ASSERT_EQ(v4.size(), 3u);
    expect_solves(eq4, {x, y, z}, v4, false);
    for (const auto& v : v4) {
        EXPECT_TRUE((atoms<Infty, NaN>(*v).empty())) << v;
    }

    // Offsets with symbols: x + N - 1 = 0, y - 2x = i
    vec_basic eq5{add({x, N, I(-1)}), sub(sub(y, mul(I(2), x)), i)};
    auto v5 = linsolve(eq5, {x, y});
    EXPECT_TRUE(eq(*v5[0], *sub(I(1), N))) << v5[0];
    EXPECT_TRUE(eq(*v5[1], *expand(add({I(2), mul(I(-2), N), i})))) << v5[1];
}

void expect_linsolve_error(const vec_basic& eqs, const vec_sym& syms, const std::string& message) {
    try {
        linsolve(eqs, syms);
        ADD_FAILURE() << "no exception, expected " << message;
    } catch (const SymEngineException& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

TEST(Linsolve, Errors) {
    auto x = unknown("x"), y = unknown("y"), N = unknown("N");
    const std::string count = "linsolve: number of equations differs from number of symbols";
    const std::string nonlinear = "linsolve: system is not linear in the given symbols";
    const std::string unique = "linsolve: system has no unique solution";

    expect_linsolve_error({x, y}, {x}, count);
    expect_linsolve_error({x}, {x, y}, count);
    expect_linsolve_error({}, {x}, count);

    for (const auto& e : vec_basic{mul(x, y), pow(x, I(2)), pow(x, I(-1)), function_symbol("idiv", {x, I(2)}),
                                   max({x, I(1)}), pow(I(2), x), mul(N, pow(add(x, I(1)), I(2)))}) {
        expect_linsolve_error({e, sub(y, I(1))}, {x, y}, nonlinear);
    }

    expect_linsolve_error({add(x, y), add(x, y)}, {x, y}, unique);
    expect_linsolve_error({sub(add(x, y), I(1)), sub(add(x, y), I(2))}, {x, y}, unique);
    expect_linsolve_error({mul(I(2), add(x, y)), add(x, y)}, {x, y}, unique);
    expect_linsolve_error({I(0)}, {x}, unique);
    expect_linsolve_error({N}, {x}, unique);
    expect_linsolve_error({x, sub(x, I(1))}, {x, x}, unique);
    // A value that would be infinite is no solution.
    expect_linsolve_error({sub(x, Inf)}, {x}, unique);
    expect_linsolve_error({add(x, Nan)}, {x}, unique);
}

}  // namespace
}  // namespace symcore
