// Structural equality, content hashes and the total order: consistency over random expressions,
// determinism (no addresses, no process state), and the order of type codes and names.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "symcore/symcore.h"
#include "tests/unit/symcore/random_expressions.h"

namespace symcore {
namespace {

using testkit::RandomExpressions;

// Every pair: eq <=> __cmp__ == 0, eq => equal hash, antisymmetry; every triple in a sample: transitivity.
void check_order(const vec_basic& v) {
    for (const auto& a : v) {
        ASSERT_EQ(a->__cmp__(*a), 0);
        for (const auto& b : v) {
            int ab = a->__cmp__(*b), ba = b->__cmp__(*a);
            ASSERT_TRUE(ab >= -1 && ab <= 1) << a << " vs " << b;
            ASSERT_EQ(ab, -ba) << a << " vs " << b;
            ASSERT_EQ(eq(*a, *b), ab == 0) << a << " vs " << b;
            if (ab == 0) {
                ASSERT_EQ(a->hash(), b->hash()) << a << " vs " << b;
                ASSERT_EQ(a->__str__(), b->__str__());
            }
        }
    }
    for (size_t i = 0; i < v.size(); ++i)
        for (size_t j = 0; j < v.size(); j += 3)
            for (size_t k = 0; k < v.size(); k += 5) {
                const auto &a = v[i], &b = v[j], &c = v[k];
                if (a->__cmp__(*b) < 0 && b->__cmp__(*c) < 0) {
                    ASSERT_LT(a->__cmp__(*c), 0) << a << " < " << b << " < " << c;
                }
                if (a->__cmp__(*b) == 0 && b->__cmp__(*c) == 0) {
                    ASSERT_EQ(a->__cmp__(*c), 0);
                }
            }
}

TEST(OrderHash, RandomExpressionsFormAStrictTotalOrder) {
    RandomExpressions gen(11);
    vec_basic v;
    for (int k = 0; k < 150; ++k)
        v.push_back(gen.expr(static_cast<int>(k % 4)));
    // Equal content from separate objects: rebuilding from the same seed gives distinct nodes.
    RandomExpressions again(11);
    for (int k = 0; k < 40; ++k) {
        auto e = again.expr(static_cast<int>(k % 4));
        ASSERT_TRUE(eq(*e, *v[k]));
        v.push_back(e);
    }
    // Mixed numbers, infinities, Booleans and relations, which order by class first.
    auto x = symbol("x");
    vec_basic extra{integer(3),
                    integer(-3),
                    rational(1, 3),
                    real_double(0.5),
                    real_double(-0.0),
                    real_double(0.0),
                    Inf,
                    NegInf,
                    ComplexInf,
                    Nan,
                    boolTrue,
                    boolFalse,
                    Lt(x, integer(2)),
                    Le(integer(2), x),
                    Eq(x, integer(1)),
                    Ne(x, integer(1)),
                    integer(integer_class("123456789012345678901234567890")),
                    integer(integer_class("-123456789012345678901234567890")),
                    function_symbol("f", vec_basic{}),
                    ceiling(div(x, integer(2)))};
    v.insert(v.end(), extra.begin(), extra.end());
    check_order(v);

    // Sorting is then a well-defined permutation: any starting order gives the same sequence of texts.
    auto sorted = v;
    std::sort(sorted.begin(), sorted.end(), RCPBasicKeyLess());
    auto reversed = v;
    std::reverse(reversed.begin(), reversed.end());
    std::sort(reversed.begin(), reversed.end(), RCPBasicKeyLess());
    for (size_t k = 0; k < v.size(); ++k)
        ASSERT_EQ(sorted[k]->__cmp__(*reversed[k]), 0);
}

TEST(OrderHash, ClassesOrderByTypeCode) {
    auto x = symbol("x"), y = symbol("y");
    // One representative per code, in code order.
    vec_basic chain{integer(1000),
                    rational(-1, 2),
                    real_double(-5.0),
                    NegInf,
                    Nan,
                    symbol("a"),
                    mul(x, y),
                    add(x, y),
                    pow(x, y),
                    function_symbol("f", x),
                    max({x, y}),
                    min({x, y}),
                    ceiling(x),
                    boolFalse,
                    Eq(x, y),
                    Ne(x, y),
                    Le(x, y),
                    Lt(x, y),
                    logical_and({Lt(x, y), Lt(y, integer(0))}),
                    logical_or({Lt(x, y), Lt(y, integer(0))}),
                    logical_xor({Lt(x, y), Lt(y, integer(0))})->logical_not(),
                    logical_xor({Lt(x, y), Lt(y, integer(0))})};
    for (size_t k = 1; k < chain.size(); ++k) {
        EXPECT_LT(chain[k - 1]->get_type_code(), chain[k]->get_type_code()) << chain[k];
        EXPECT_LT(chain[k - 1]->__cmp__(*chain[k]), 0) << chain[k - 1] << " < " << chain[k];
    }
    EXPECT_EQ(SYMCORE_INTEGER, 0);
    EXPECT_EQ(SYMCORE_RATIONAL, 1);
    EXPECT_EQ(SYMCORE_REAL_DOUBLE, 6);
    EXPECT_EQ(SYMCORE_INFTY, 7);
    EXPECT_EQ(SYMCORE_NOT_A_NUMBER, 8);
}

TEST(OrderHash, WithinAClass) {
    auto I = [](long v) {
        return integer(v);
    };
    auto S = [](const char* n) {
        return symbol(n);
    };
    auto x = S("x"), y = S("y");
    auto big = integer(integer_class("100000000000000000000"));
    // Each row: a < b.
    std::vector<std::pair<RCP<const Basic>, RCP<const Basic>>> rows{
        {I(-5), I(3)},
        {I(3), big},
        {neg(big), I(-5)},
        {rational(-1, 2), rational(1, 3)},
        {rational(1, 3), rational(1, 2)},
        {real_double(-0.0), real_double(0.0)},  // equal values: the bit pattern decides
        {real_double(0.0), real_double(1e-300)},
        {NegInf, ComplexInf},
        {ComplexInf, Inf},
        {boolFalse, boolTrue},
        {S("M"), S("N")},
        {S("N"), S("i")},  // byte-wise: capitals first
        {S("i"), S("i0")},
        {S("threadIdx.x"), S("threadIdx.y")},
        {S("Z"), S("\xc3\xa9")},  // bytes above 127 sort last
        // function symbols: name, then argument count, then arguments
        {function_symbol("f", vec_basic{y, x}), function_symbol("g", x)},
        {function_symbol("f", x), function_symbol("f", vec_basic{x, x})},
        {function_symbol("f", x), function_symbol("f", y)},
        {function_symbol("f", vec_basic{}), function_symbol("f", x)},
        // sums: coefficient, entry count, keys, coefficients
        {add(x, I(1)), add(x, I(2))},
        {add(x, y), add({x, y, S("z")})},
        {add(x, y), add(x, S("z"))},
        {add(x, y), add(x, mul(I(2), y))},
        // products: coefficient, entry count, bases, exponents
        {mul(x, y), mul(I(2), x)},
        {mul(I(2), x), mul(I(3), x)},
        {mul(I(2), x), mul({I(2), x, y})},
        {mul(x, y), mul(x, S("z"))},
        {mul(x, y), mul(x, pow(y, I(2)))},
        // powers: base, then exponent
        {pow(x, I(2)), pow(x, I(3))},
        {pow(x, I(3)), pow(y, I(2))},
        // max/min: count, then arguments
        {max({x, y}), max({I(1), x, y})},
        {max({I(1), x}), max({x, y})},
        {ceiling(x), ceiling(y)},
        // relations: first operand, then second
        {Lt(x, y), Lt(y, x)},
        {Lt(x, I(1)), Lt(x, y)},
    };
    for (const auto& [a, b] : rows) {
        EXPECT_EQ(a->__cmp__(*b), -1) << a << " < " << b;
        EXPECT_EQ(b->__cmp__(*a), 1) << b << " > " << a;
        EXPECT_FALSE(eq(*a, *b)) << a << " vs " << b;
    }
}

TEST(OrderHash, EqualityIgnoresIdentityAndRepresentation) {
    auto x1 = symbol("x"), x2 = symbol("x");
    EXPECT_FALSE(x1 == x2);  // handles compare identity
    EXPECT_TRUE(eq(*x1, *x2));
    EXPECT_EQ(x1->hash(), x2->hash());

    // One value reached by the inline and the GMP paths.
    integer_class two63 = integer_class(1) << 63;
    auto over = add(integer(LONG_MAX), integer(1));
    auto built = integer(two63);
    EXPECT_TRUE(eq(*over, *built));
    EXPECT_EQ(over->hash(), built->hash());
    auto back = sub(over, integer(1));
    ASSERT_TRUE(is_a<Integer>(*back));
    EXPECT_TRUE(static_cast<const Integer&>(*back).is_small());
    EXPECT_TRUE(eq(*back, *integer(LONG_MAX)));
    EXPECT_EQ(back->hash(), integer(LONG_MAX)->hash());
    EXPECT_TRUE(eq(*integer(integer_class(-7)), *integer(-7)));

    // A sum built in different orders and groupings.
    auto y = symbol("y"), z = symbol("z");
    auto s1 = add(add(x1, y), z);
    auto s2 = add(z, add(y, x2));
    auto s3 = add({y, integer(0), z, x1});
    EXPECT_TRUE(eq(*s1, *s2));
    EXPECT_TRUE(eq(*s1, *s3));
    EXPECT_EQ(s1->hash(), s2->hash());
    EXPECT_EQ(s1->hash(), s3->hash());

    // Different numbers of the same value are different expressions.
    EXPECT_FALSE(eq(*integer(2), *real_double(2.0)));
    EXPECT_FALSE(eq(*real_double(0.0), *real_double(-0.0)));
    EXPECT_NE(integer(2)->hash(), real_double(2.0)->hash());
}

// The hash is a function of content alone, fixed across builds, platforms and runs: sets ordered or
// bucketed by it, and stored documents, may rely on it.
TEST(OrderHash, HashValuesArePinned) {
    auto x = symbol("x");
    EXPECT_EQ(x->hash(), symbol("x")->hash());
    EXPECT_EQ(hash_string(""), 0xcbf29ce484222325ull);
    EXPECT_EQ(hash_string("a"), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(hash_word(0), 0xe220a8397b1dcdafull);
    const std::vector<std::pair<RCP<const Basic>, hash_t>> pinned{
        {x, 0x7906f1e6b7b6be44ull},
        {integer(5), 0xf902968f0cae5a1eull},
        {integer(integer_class("123456789012345678901234567890")), 0xc6b876b3cdf9b828ull},
        {add(x, integer(1)), 0xa0597aef4328ad34ull},
        {mul(integer(2), x), 0x60b5e0d0beab6789ull},
    };
    for (const auto& [e, h] : pinned)
        EXPECT_EQ(e->hash(), h) << e << ": 0x" << std::hex << e->hash();
}

TEST(OrderHash, ContainersFollowContent) {
    auto M = symbol("M"), N = symbol("N"), i = symbol("i");
    set_basic s{i, N, M, symbol("N"), integer(2), add(i, integer(1))};
    std::vector<std::string> order;
    for (const auto& e : s)
        order.push_back(e->__str__());
    EXPECT_EQ(order, (std::vector<std::string>{"2", "M", "N", "i", "1 + i"}));

    umap_basic_basic m;
    m[add(i, integer(1))] = M;
    EXPECT_EQ(m.count(add(integer(1), symbol("i"))), 1u);
    EXPECT_TRUE(RCPBasicKeyEq()(add(i, N), add(N, i)));
    EXPECT_EQ(RCPBasicHash()(add(i, N)), static_cast<size_t>(add(N, i)->hash()));

    map_basic_basic ordered{{N, i}, {M, i}};
    EXPECT_TRUE(eq(*ordered.begin()->first, *M));
}

}  // namespace
}  // namespace symcore
