/*
 * Checks replacement in symbolic expressions and the queries that walk over them. subs() works on
 * a single expression or condition, and substitute() on a vector or, in place, on a set. The other
 * tests cover gathering symbols and products, finding dynamic_sizeof calls, and the rules for
 * building And and Or. Results are compared by structure with sym::eq, so a row also fixes the
 * form of an answer and not just its value.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "krel/ir/traced_exception.h"
#include "krel/symbolic/symbolic.h"

namespace {

namespace sym = krel::symbolic;
using sym::Expression;

// The test framework builds a new fixture for each test, so no state passes from one to the next.
class Substitution : public testing::Test {
protected:
    Expression i = sym::symbol("i");
    Expression j = sym::symbol("j");
    Expression k = sym::symbol("k");
    Expression x = sym::symbol("x");
    Expression y = sym::symbol("y");
    Expression z = sym::symbol("z");
    Expression N = sym::symbol("N");

    static Expression c(long v) { return sym::integer(v); }
};

TEST_F(Substitution, ExpressionRows) {
    struct Row {
        const char* name;
        Expression e, old_expression, new_expression, expected;
    };
    // A key may be a whole subexpression: x*y is found inside 3*x*y + 1 and gives 3*z + 1. The row
    // "no simplification" shows that replacing an argument does not evaluate the call, so idiv(8,
    // 4) stays a call and does not become 2. Its expected value is therefore built by name.
    const Row rows[] = {
        {"identity", sym::add(x, c(1)), x, x, sym::add(x, c(1))},
        {"constant", c(5), x, y, c(5)},
        {"symbol", sym::mul(c(2), x), x, y, sym::mul(c(2), y)},
        {"whole sum", sym::add(x, y), sym::add(x, y), z, z},
        {"product key", sym::add(sym::mul(c(3), sym::mul(x, y)), c(1)), sym::mul(x, y), z,
         sym::add(sym::mul(c(3), z), c(1))},
        {"function key", sym::add(sym::div(i, c(4)), c(1)), sym::div(i, c(4)), j, sym::add(j, c(1))},
        {"inside function", sym::div(sym::add(i, N), c(4)), N, c(3), sym::div(sym::add(i, c(3)), c(4))},
        {"no simplification", sym::div(i, c(4)), i, c(8), symcore::function_symbol("idiv", {c(8), c(4)})},
        {"inside max", sym::max(i, N), N, c(2), sym::max(i, c(2))},
    };
    for (const auto& row : rows) {
        const Expression result = sym::subs(row.e, row.old_expression, row.new_expression);
        EXPECT_TRUE(sym::eq(result, row.expected)) << row.name << ": got " << result;
    }
}

TEST_F(Substitution, ConditionForms) {
    const sym::Condition condition = sym::Lt(i, N);
    EXPECT_TRUE(sym::eq(sym::subs(condition, i, j), sym::Lt(j, N)));
    // Both sides become numbers, 1 < 4, and the comparison folds to true.
    EXPECT_TRUE(sym::is_true(sym::subs(condition, sym::ExpressionMap{{i, c(1)}, {N, c(4)}})));
    EXPECT_TRUE(sym::eq(sym::subs(sym::And(condition, sym::Lt(j, N)), N, c(8)),
                        sym::And(sym::Lt(i, c(8)), sym::Lt(j, c(8)))));

    // A condition replaced by something that is no condition.
    try {
        // The whole condition is replaced by the symbol x, which cannot be returned as a
        // Condition, so the conversion throws.
        sym::subs(condition, condition, x);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "rcp_dynamic_cast: cannot convert.");
        // The exception must also carry the stack trace recorded for it, not just the message.
        EXPECT_NE(krel::recorded_stack_trace(e), nullptr);
    }
    // The form that takes a map has to refuse the same replacement.
    EXPECT_THROW(sym::subs(condition, sym::ExpressionMap{{condition, x}}), std::runtime_error);
}

TEST_F(Substitution, VectorKeepsLengthAndOrder) {
    const std::vector<Expression> v = {i, j, i, sym::add(i, c(1))};
    // Both occurrences of i become 0 and stay separate entries, where a set would merge them. The
    // last entry folds from 0 + 1 to 1.
    const auto result = sym::substitute(v, sym::ExpressionMap{{i, c(0)}});
    ASSERT_EQ(result.size(), 4u);
    EXPECT_TRUE(sym::eq(result[0], c(0)));
    EXPECT_TRUE(sym::eq(result[1], j));
    EXPECT_TRUE(sym::eq(result[2], c(0)));
    EXPECT_TRUE(sym::eq(result[3], c(1)));
    EXPECT_TRUE(sym::eq(v[0], i)) << "the input stays as it was";
}

TEST_F(Substitution, SetRows) {
    struct Row {
        const char* name;
        sym::ExpressionSet set;
        sym::ExpressionMap map;
        sym::ExpressionSet expected;
        // Tells whether an element was rebuilt, not whether the set has new contents. The sum i +
        // 1 without a match still reports true, and so does a swap of i and j that ends in the
        // same set.
        bool changed;
    };
    // All entries of the map apply at once. With i to j and j to k, the set {i, j} becomes {j, k};
    // applying them one after another would leave only k.
    const std::vector<Row> rows = {
        {"shift", {i, sym::add(i, c(1))}, {{i, c(0)}}, {c(0), c(1)}, true},
        {"no match", {i, j}, {{k, c(0)}}, {i, j}, false},
        {"rebuilt sum counts", {sym::add(i, c(1))}, {{k, c(0)}}, {sym::add(i, c(1))}, true},
        {"collapse", {i, j}, {{i, j}}, {j}, true},
        {"chain keeps both", {i, j}, {{i, j}, {j, k}}, {j, k}, true},
        {"swap", {i, j}, {{i, j}, {j, i}}, {i, j}, true},
        {"empty", {}, {{i, j}}, {}, false},
    };
    // Taken by value, because substitute() writes into the set and the rows are const.
    for (auto row : rows) {
        const bool changed = sym::substitute(row.set, row.map);
        EXPECT_EQ(changed, row.changed) << row.name;
        // The sizes must match before the walk below, or the iterator could run past the end of
        // the actual set. Both sets sort alike, so elements can be compared in step.
        ASSERT_EQ(row.set.size(), row.expected.size()) << row.name;
        auto actual = row.set.begin();
        for (const auto& expected : row.expected) {
            EXPECT_TRUE(sym::eq(*actual++, expected)) << row.name;
        }
    }
}

TEST_F(Substitution, Atoms) {
    struct Row {
        const char* name;
        Expression e;
        std::vector<std::string> names;  // in set order
    };
    // Only symbols are gathered, each once. Names of functions such as idiv and plain numbers do
    // not appear.
    const Row rows[] = {
        {"constant", c(5), {}},
        {"functions", sym::add(sym::div(i, N), sym::zext_i64(j)), {"N", "i", "j"}},
        {"condition", sym::Lt(i, N), {"N", "i"}},
        {"special symbols",
         sym::add(sym::threadIdx_x(), sym::__nullptr__()),
         {"__tavio_nullptr", "threadIdx.x"}},
        {"nested",
         sym::And(sym::Lt(i, sym::max(N, sym::mul(x, y))), sym::Eq(sym::mod(j, c(2)), c(0))),
         {"N", "i", "j", "x", "y"}},
        {"repeated", sym::add(sym::mul(i, i), i), {"i"}},
    };
    for (const auto& row : rows) {
        const sym::SymbolSet symbols = sym::atoms(row.e);
        std::vector<std::string> names;
        for (const auto& s : symbols) {
            names.push_back(s->get_name());
        }
        // Comparing vectors checks the order of the set as well as its members: N comes before i.
        EXPECT_EQ(names, row.names) << row.name;
    }
}

TEST_F(Substitution, Muls) {
    // The nested products flatten into the single product 2*x*y, which is why it counts once below
    // and not twice.
    const auto product = sym::mul(c(2), sym::mul(x, y));
    const auto in_sum = sym::muls(sym::add(product, z));
    ASSERT_EQ(in_sum.size(), 1u);
    EXPECT_TRUE(sym::eq(*in_sum.begin(), product));
    EXPECT_TRUE(sym::muls(x).empty());
    EXPECT_EQ(sym::muls(product).size(), 1u) << "the root counts";
    // The division is a call and no product itself; the two found are its arguments x*y and 3*z.
    EXPECT_EQ(sym::muls(sym::div(sym::mul(x, y), sym::mul(c(3), z))).size(), 2u)
        << "inside function arguments";
}

TEST_F(Substitution, HasDynamicSizeof) {
    const auto p = sym::symbol("p");
    EXPECT_TRUE(sym::has_dynamic_sizeof(sym::add(sym::dynamic_sizeof(p), c(8))));
    EXPECT_TRUE(sym::has_dynamic_sizeof(sym::max(c(1), sym::div(sym::dynamic_sizeof(p), c(4)))));
    // A call built by hand counts too, so the function is recognised by its name.
    EXPECT_TRUE(sym::has_dynamic_sizeof(symcore::function_symbol("dynamic_sizeof", p)));
    // Another function over the same pointer does not count, and neither does the pointer alone.
    EXPECT_FALSE(sym::has_dynamic_sizeof(sym::malloc_usable_size(p)));
    EXPECT_FALSE(sym::has_dynamic_sizeof(p));
}

TEST_F(Substitution, LogicalConstructors) {
    const sym::Condition condition = sym::Lt(i, N);
    // A repeated operand collapses, so the result is the condition itself and not an And with one
    // entry.
    EXPECT_TRUE(sym::eq(sym::And(condition, condition), condition));
    EXPECT_TRUE(sym::eq(sym::Or(condition, condition), condition));
    EXPECT_TRUE(sym::is_true(sym::Or(condition, sym::__true__())));
    EXPECT_TRUE(sym::is_false(sym::And(condition, sym::__false__())));
    EXPECT_TRUE(sym::eq(sym::And(condition, sym::__true__()), condition));
    EXPECT_TRUE(sym::eq(sym::Or(condition, sym::__false__()), condition));
    const sym::Condition other = sym::Lt(j, N);
    // The order of the operands does not matter to equality, so callers may join conditions in any
    // order.
    EXPECT_TRUE(sym::eq(sym::And(condition, other), sym::And(other, condition)));
    EXPECT_TRUE(symcore::is_a<symcore::And>(*sym::And(condition, other)));
    // Nested conjunctions flatten: both groupings of the three conditions give the same
    // expression.
    EXPECT_TRUE(sym::eq(sym::And(sym::And(condition, other), sym::Lt(k, N)),
                        sym::And(condition, sym::And(other, sym::Lt(k, N)))));
}

}  // namespace
