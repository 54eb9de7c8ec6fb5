// Texts that once hung the reader, built numbers out of all proportion to their length, changed on a
// round trip or decided a relation by the order of its operands. Each reproducer is read, printed and
// read back; the numbers stay within the limit of exact results (2**22 bits).
#include <gtest/gtest.h>

#include <map>

#include <stdexcept>
#include <string>
#include <vector>

#include "symcore/symcore.h"

namespace symcore {
namespace {

constexpr size_t limit_bits = size_t{1} << 22;

size_t bits(const Basic& n) {
    if (is_a<Integer>(n)) {
        return mpz_sizeinbase(static_cast<const Integer&>(n).as_integer_class().get_mpz_t(), 2);
    }
    const auto& q = static_cast<const Rational&>(n).as_rational_class();
    return std::max(mpz_sizeinbase(q.get_num().get_mpz_t(), 2), mpz_sizeinbase(q.get_den().get_mpz_t(), 2));
}

// Every exact number anywhere in e, with its size.
void collect_numbers(const RCP<const Basic>& e, std::vector<size_t>& sizes) {
    if (is_a<Integer>(*e) || is_a<Rational>(*e)) {
        sizes.push_back(bits(*e));
    }
    for (const auto& arg : e->get_args()) {
        collect_numbers(arg, sizes);
    }
}

RCP<const Basic> read_back(const RCP<const Basic>& e) {
    const RCP<const Basic> again = parse(e->__str__());
    EXPECT_TRUE(eq(*again, *e)) << "read back differently";
    return again;
}

TEST(HostileTexts, ProductsOfNumbersStayWithinTheLimit) {
    // Eight powers of 3 just under 2**22: each is past the limit (3**4194300 has 6.6 million bits) and
    // the product of the texts stays one unevaluated power.
    const RCP<const Basic> powers =
        parse("3^4194300*3^4194301*3^4194302*3^4194303*3^4194304*3^4194305*3^4194306*3^4194307");
    ASSERT_TRUE(is_a<Pow>(*powers)) << powers->__str__();
    EXPECT_TRUE(eq(*powers, *pow(integer(3), integer(33554428))));
    EXPECT_EQ(powers->__str__(), "3**33554428");
    read_back(powers);

    // Two powers that are exact alone, 2.1 and 2.2 million bits, but not together: the product keeps
    // them as two number factors, also when each was formed first, and prints as their product. A text
    // computes no power past 65536 bits, so the numbers come in as named constants.
    const std::map<std::string, RCP<const Basic>> large{{"P", pow(two, integer(2100000))},
                                                        {"Q", pow(integer(3), integer(1400000))},
                                                        {"R", pow(two, integer(4194000))},
                                                        {"S", pow(two, integer(100000))},
                                                        {"T", pow(integer(3), integer(100000))}};
    const auto with_large = [&large](const std::string& text) {
        return parse(text, true, large);
    };
    for (const char* text : {"P*Q", "(P)*(Q)", "Q*P"}) {
        const RCP<const Basic> product = with_large(text);
        ASSERT_TRUE(is_a<Mul>(*product)) << text;
        std::vector<size_t> sizes;
        collect_numbers(product, sizes);
        EXPECT_EQ(sizes.size(), 2u) << text;
        for (size_t size : sizes) {
            EXPECT_LE(size, limit_bits) << text;
        }
        EXPECT_TRUE(eq(*product, *with_large("P*Q"))) << text;
    }
    const RCP<const Basic> product = with_large("x*P*Q");
    // Such a product still cancels, divides and compares.
    EXPECT_TRUE(eq(*sub(product, product), *zero));
    EXPECT_TRUE(eq(*with_large("(P*Q)/P"), *pow(integer(3), integer(1400000))));
    EXPECT_TRUE(eq(*Lt(product, add(product, one)), *boolTrue));
    // Twice such a product: the factor 2 joins the smaller number, and the sum reads back as itself.
    const RCP<const Basic> twice = with_large("P*Q*y + P*Q*y");
    EXPECT_TRUE(eq(*twice, *mul(two, with_large("P*Q*y"))));
    read_back(twice);
    // Numerator and denominator parts share no factor once settled: 3**300*5 and 2**4194000 do not fit
    // together, but after 3**300 cancels against 3**400 the rest does, and the product is one number
    // (found by the fuzzer: printed with the factors apart, it read back with them cancelled).
    const RCP<const Basic> cancelled = with_large("R*3^300*5/3^400");
    EXPECT_TRUE(
        eq(*cancelled, *div(mul(integer(5), pow(two, integer(4194000))), pow(integer(3), integer(100)))));
    EXPECT_TRUE(is_a<Rational>(*cancelled));
    // Within the limit nothing changes: the product of numbers is one number.
    EXPECT_TRUE(is_a<Integer>(*with_large("S*T*5")));
}

// A text computes no power of numbers past 65536 bits: it is refused before it is computed, naming it
// (8888888888888**88888, almost four million bits, took seconds); past the core's bound for exact numbers
// the power is kept as written, as the core keeps it, and reads back.
TEST(HostileTexts, ATextComputesNoLargePower) {
    EXPECT_TRUE(is_a<Integer>(*parse("2**65536")));
    EXPECT_TRUE(is_a<Rational>(*parse("2**-65536")));
    for (const auto& [text, power] : std::vector<std::pair<std::string, std::string>>{
             {"2**65537", "2**65537"},
             {"x + 8888888888888**88888", "8888888888888**88888"},
             {"(2/3)**41400", "2/3**41400"},
             {"(2**1000)**1000", "107150860718...205668069376 (302 "
                                 "digits)**1000"}}) {
        try {
            parse(text);
            ADD_FAILURE() << text << " was read";
        } catch (const ParseError& error) {
            EXPECT_EQ(std::string(error.what()),
                      "Parsing Unsuccessful: the power " + power + " would hold more than 65536 bits")
                << text;
        }
    }
    EXPECT_TRUE(is_a<Pow>(*parse("10**2000000000")));
}

TEST(HostileTexts, PowerGuardIsExact) {
    // 7**1679616 has 4.7 million bits: past the limit, the power stays unevaluated and reads back.
    const RCP<const Basic> p = parse("7^-6^8");
    ASSERT_TRUE(is_a<Pow>(*p)) << p->__str__();
    EXPECT_EQ(p->__str__(), "7**(-1679616)");
    read_back(p);
    // The limit itself, for base 2 and base 3.
    EXPECT_TRUE(is_a<Pow>(*pow(integer(2), integer(4194304))));
    EXPECT_TRUE(is_a<Integer>(*pow(integer(3), integer(2646311))));
    EXPECT_TRUE(is_a<Pow>(*pow(integer(3), integer(2646312))));
    // A reciprocal is never larger than its number: pow(N, -1) and 1/N agree past the limit too, and
    // the printed 1/N reads back as the same Rational.
    integer_class huge = 1;
    huge <<= limit_bits + 10;
    huge += 1;
    const RCP<const Basic> n = integer(huge);
    const RCP<const Basic> reciprocal = pow(n, minus_one);
    ASSERT_TRUE(is_a<Rational>(*reciprocal));
    EXPECT_TRUE(eq(*reciprocal, *div(one, n)));
    read_back(reciprocal);
}

TEST(HostileTexts, MergedExponentsThatGiveNanGiveNan) {
    for (const char* text : {"e^oo/e^oo", "x**oo*x**-oo", "x**zoo*x**zoo"}) {
        const RCP<const Basic> e = parse(text);
        EXPECT_TRUE(is_a<NaN>(*e)) << text << " gave " << e->__str__();
    }
    EXPECT_TRUE(is_a<NaN>(*mul(pow(symbol("x"), Inf), pow(symbol("x"), NegInf))));
}

// Relations decide on the difference with numbers distributed over sums, so both operand orders, and
// every relation of a pair, agree; products and powers are not multiplied out.
TEST(HostileTexts, RelationsDoNotDependOnOperandOrder) {
    const RCP<const Basic> x = symbol("x"), y = symbol("y");
    struct Row {
        const char* a;
        const char* b;
        const char* eq;  // "True", "False" or "" for undecided
        const char* lt;
        const char* le;
    };
    const Row rows[] = {
        {"x", "x + 1", "False", "True", "True"},
        {"x + 1", "x + 2", "False", "True", "True"},
        {"e", "e + 9", "False", "True", "True"},
        {"2*(x + 1)", "2*x + 2", "True", "False", "True"},
        {"3*(x + 2*(y + 1))", "3*x + 6*y + 6", "True", "False", "True"},
        {"-(x - y)", "y - x", "True", "False", "True"},
        {"x - (x + 1)", "-1", "True", "False", "True"},
        {"2*(x + 1) - x", "x + 3", "False", "True", "True"},
        {"x*(y + 1)", "x*y + x", "", "", ""},
        {"(x + 1)**2", "x**2 + 2*x + 1", "", "", ""},
        {"x", "y", "", "", ""},
    };
    auto verdict = [](const RCP<const Boolean>& b) -> std::string {
        return is_a<BooleanAtom>(*b) ? b->__str__() : "";
    };
    for (const Row& row : rows) {
        const RCP<const Basic> a = parse(row.a), b = parse(row.b);
        const std::string name = std::string(row.a) + " vs " + row.b;
        EXPECT_EQ(verdict(Eq(a, b)), row.eq) << name;
        EXPECT_EQ(verdict(Eq(b, a)), row.eq) << name;
        EXPECT_EQ(verdict(Lt(a, b)), row.lt) << name;
        EXPECT_EQ(verdict(Le(a, b)), row.le) << name;
        EXPECT_EQ(verdict(Gt(b, a)), row.lt) << name;
        EXPECT_EQ(verdict(Ge(b, a)), row.le) << name;
        // Undecided relations keep their operands as written and read back as themselves.
        for (const auto& relation : {Eq(a, b), Ne(a, b), Lt(a, b), Le(a, b)}) {
            read_back(relation);
        }
    }
    // The text that changed on a round trip.
    const RCP<const Basic> ne = parse("e != e + 9");
    EXPECT_TRUE(eq(*ne, *boolTrue)) << ne->__str__();
    // Arithmetic itself keeps a number times a sum as one term.
    EXPECT_EQ(sub(x, add(x, one))->__str__(), "x - (1 + x)");
}

// Expansion and polynomial reading of a power too large to multiply out stop at their budgets, in about
// the time the budget allows, and say so; below the budget nothing changes.
TEST(HostileTexts, ExpansionsStopAtTheirBudget) {
    const RCP<const Basic> i = symbol("i");
    const RCP<const Basic> small = parse("(1 + n)**3*(n - 1)");
    EXPECT_TRUE(eq(*expand_within(small, 20000), *expand(small)));
    EXPECT_TRUE(expand_within(small, 3).is_null());
    for (const char* text : {"(1 + n)**1000000", "(a + b + c + d + e)**64"}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(expand_within(parse(text), 20000).is_null());
    }
    EXPECT_THROW(from_basic<MExprPoly>(parse("(1 + i)**1000000"), {i}), SymEngineException);
    EXPECT_THROW(from_basic<MExprPoly>(parse("(i + j + k + l + m)**64"),
                                       {i, symbol("j"), symbol("k"), symbol("l"), symbol("m")}),
                 SymEngineException);
    EXPECT_EQ(from_basic<MExprPoly>(parse("(1 + i)**64"), {i})->size(), 65u);
}

// The step check of the parser sees each quotient as C groups it and each power, in the order written.
TEST(HostileTexts, ParseStepsAreTheQuotientsAndPowersAsWritten) {
    std::vector<std::string> steps;
    const ParseStepCheck record = [&steps](const RCP<const Basic>& step) {
        steps.push_back(step->__str__());
    };
    const RCP<const Basic> read = parse("a*b/c*d/2 + x**2 - (n/2)*2", record);
    EXPECT_TRUE(eq(*read, *parse("a*b/c*d/2 + x**2 - (n/2)*2")));
    EXPECT_EQ(steps, (std::vector<std::string>{"a*b/c", "a*b*d/(2*c)", "x**2", "n/2"}));
    const ParseStepCheck refuse = [](const RCP<const Basic>&) {
        throw std::logic_error("refused");
    };
    EXPECT_THROW(parse("n/2", refuse), std::logic_error);
    EXPECT_NO_THROW(parse("n*2 + 1", refuse));
}

}  // namespace
}  // namespace symcore
