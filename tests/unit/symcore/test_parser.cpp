/*
 * Checks that parse turns text into the expression the constructors build, and that it refuses bad
 * text with a fixed message. Table tests pair a text with an expected expression or with an
 * expected error. expect_round_trip works in the other direction: it prints an expression with
 * StrPrinter and with JsonPrinter, parses both texts and compares the results by eq. Later tests
 * push on limits: nesting depth, long flat chains on a small stack and several threads at once. A
 * seeded generator then feeds random expressions into the same round trip, so the printers and the
 * parser have to change together.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "symcore/symcore.h"
#include "tests/unit/symcore/random_expressions.h"

namespace symcore {
namespace {

using testkit::I;
using testkit::Q;
using testkit::S;

// Builds an uninterpreted function symbol, which is what the parser yields for a call to a name it
// does not reserve. An empty args list is valid and stands for a call such as sizeof().
RCP<const Basic> F(const std::string& name, const vec_basic& args) {
    return function_symbol(name, args);
}

// The JSON document printer of the IR, as the serializer refines CodePrinter: parenthesised relations,
// right-nested min/max, and the StrPrinter forms of rationals, ceilings and NaN so that they read back.
class JsonPrinter : public BaseVisitor<JsonPrinter, CodePrinter> {
public:
    using CodePrinter::bvisit;
    void bvisit(const Equality& x) { relation(x, " == "); }
    void bvisit(const Unequality& x) { relation(x, " != "); }
    void bvisit(const LessThan& x) { relation(x, " <= "); }
    void bvisit(const StrictLessThan& x) { relation(x, " < "); }
    void bvisit(const Min& x) {
        nested(x.get_args(), "min(", [](const vec_basic& v) { return min(v); });
    }
    void bvisit(const Max& x) {
        nested(x.get_args(), "max(", [](const vec_basic& v) { return max(v); });
    }
    // A quotient of floating literals such as 1.0/2.0 would read back as a real double and not as
    // Q(1, 2), so the exact form has to be printed.
    void bvisit(const Rational& x) { str_ = x.__str__(); }
    void bvisit(const NaN& x) { str_ = x.__str__(); }
    void bvisit(const Ceiling& x) { str_ = "ceiling(" + apply(x.get_arg()) + ")"; }

private:
    // Prints both sides through this same printer and wraps the result, so that a relation can
    // stand inside another one. Without the inner parentheses, an equality with x < y on one side
    // would print as a chained comparison, which the parser refuses just as it refuses a < b < c.
    void relation(const Relational& x, const char* op) {
        str_ = parenthesize(apply(x.get_arg1()) + op + apply(x.get_arg2()));
    }
    // Prints the first operand, combines the remaining ones into a smaller Min or Max and prints
    // that in turn. Operands a, b, c under max give max(a, max(b, c)): the last combine call
    // receives only c and yields it bare. The parser flattens such nesting again, so the text
    // still reads back as one three-operand Max.
    void nested(const vec_basic& args, const char* open,
                const std::function<RCP<const Basic>(const vec_basic&)>& combine) {
        if (args.size() == 1) {
            str_ = apply(args[0]);
            return;
        }
        // Both parts are printed into locals before str_ is assigned, because the nested prints
        // run on this same object and its visitors overwrite str_.
        std::string first = apply(args[0]);
        std::string rest = apply(combine(vec_basic(args.begin() + 1, args.end())));
        str_ = open + first + ", " + rest + ")";
    }
};

std::string json(const RCP<const Basic>& e) {
    return JsonPrinter().apply(e);
}
std::string text(const RCP<const Basic>& e) {
    return StrPrinter().apply(e);
}

// Compares the whole message, so a plain "Parsing Unsuccessful" does not match one that carries a
// reason after a colon. Only ParseError is caught here; an exception of another type leaves the
// helper and fails the test that called it. The input is a std::string so that it can hold a NUL
// byte.
void expect_parse_error(const std::string& input, const std::string& message) {
    try {
        parse(input);
        ADD_FAILURE() << "no ParseError for \"" << input << "\"";
    } catch (const ParseError& e) {
        EXPECT_EQ(std::string(e.what()), message) << "for \"" << input << "\"";
    }
}

// The input is a C string and would end at an embedded NUL, so texts with such bytes belong in the
// table of failing texts, which stores std::string.
struct ParseCase {
    const char* input;
    RCP<const Basic> expected;
};

// Failures here are non-fatal: a case that throws is reported and skipped, and the remaining cases
// still run. Equality is structural, so the expected side has to be built with constructors that
// reach the same canonical form, as 4/6 and Q(2, 3) do.
void expect_parses(const std::vector<ParseCase>& cases) {
    for (const auto& c : cases) {
        RCP<const Basic> got;
        try {
            got = parse(c.input);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "\"" << c.input << "\" threw " << e.what();
            continue;
        }
        EXPECT_TRUE(eq(*got, *c.expected))
            << "\"" << c.input << "\" gave " << got << ", expected " << c.expected;
    }
}

// The table fixes precedence and associativity. Powers group to the right, so 2**3**2 is 2**9 =
// 512 and not 8**2 = 64, and they bind tighter than a leading minus, so -x**2 is -(x**2). A
// leading zero does not mean octal: 010 is ten. A decimal too large for a double, 1e400, becomes
// symbolic infinity, while 1e-400 underflows to the real 0.0.
TEST(Parser, NumbersAndArithmetic) {
    auto x = S("x"), y = S("y"), z = S("z");
    // The value exceeds 64 bits, so it is built from decimal text in place of an integer literal.
    integer_class big("123456789012345678901234567890", 10);
    expect_parses({
        {"42", I(42)},
        {"010", I(10)},
        {"123456789012345678901234567890", integer(big)},
        {"-5", I(-5)},
        {"1/2", Q(1, 2)},
        {"4/6", Q(2, 3)},
        {"2**-1", Q(1, 2)},
        {"2^3", I(8)},
        {"2**3**2", I(512)},
        {"-x**2", neg(pow(x, I(2)))},
        {"(-x)**2", pow(neg(x), I(2))},
        {"x**y**z", pow(x, pow(y, z))},
        {"x/y/z", div(div(x, y), z)},
        {"x - y - z", sub(sub(x, y), z)},
        {"x - (x + y)", sub(x, add(x, y))},
        {"2*(1 + x)", mul(I(2), add(I(1), x))},
        {"+x", x},
        {"--x", x},
        {"- - 3", I(3)},
        {"  x\t+\n1\r ", add(x, I(1))},
        {"1.5", real_double(1.5)},
        {"1.", real_double(1.0)},
        {"1e3", real_double(1000.0)},
        {"2.5E-3", real_double(0.0025)},
        {"1.e+2", real_double(100.0)},
        {"0.1", real_double(0.1)},
        {"1e400", Inf},
        {"-1e400", NegInf},
        {"1e-400", real_double(0.0)},
        {"1.0*x", mul(real_double(1.0), x)},
        {"sqrt(x)", pow(x, Q(1, 2))},
        {"sqrt(4)", I(2)},
        {"1/sqrt(x)", pow(x, Q(-1, 2))},
    });
}

// Whether a word is special depends on its position: min and True keep their meaning only as a
// call and as a bare name respectively, so a bare min is a symbol and True(x) is a function
// symbol. A dotted name is one symbol, not a member access. Calls to min, max and ceiling are
// evaluated while reading: min(3, 7, x) keeps only 3 and x, and ceiling(7/2) is 4.
TEST(Parser, NamesCallsAndConstants) {
    auto x = S("x"), i = S("i");
    expect_parses({
        {"threadIdx.x", S("threadIdx.x")},
        {"a.b.c_1", S("a.b.c_1")},
        {"_x1", S("_x1")},
        {"f()", F("f", {})},
        {"sizeof()", F("sizeof", {})},
        {"idiv(i, 4)", F("idiv", {i, I(4)})},
        {"zext_i64(x)", F("zext_i64", {x})},
        {"B(i, i + 1, x < 1)", F("B", {i, add(i, I(1)), Lt(x, I(1))})},
        {"min(x)", x},
        {"max(9, 25)", I(25)},
        {"min(3, 7, x)", min({I(3), x})},
        {"max(x, max(i, 2))", max({x, i, I(2)})},
        {"ceiling(7/2)", I(4)},
        {"ceiling(x)", ceiling(x)},
        {"True", boolTrue},
        {"False", boolFalse},
        {"oo", Inf},
        {"-oo", NegInf},
        {"zoo", ComplexInf},
        {"nan", Nan},
        {"oo + x", add(Inf, x)},
        // Names SymEngine knows as constants or built-ins are plain symbols and function symbols here.
        {"e", S("e")},
        {"E", S("E")},
        {"I", S("I")},
        {"pi", S("pi")},
        {"inf", S("inf")},
        {"EulerGamma", S("EulerGamma")},
        {"exp(x)", F("exp", {x})},
        {"abs(x)", F("abs", {x})},
        {"pow(x, 2)", F("pow", {x, I(2)})},
        {"floor(x)", F("floor", {x})},
        // The parser leaves true/false to its callers; reserved words are symbols when not called.
        {"true", S("true")},
        {"false", S("false")},
        {"min", S("min")},
        {"True(x)", F("True", {x})},
    });
}

// Greater-than forms are stored as less-than with the sides swapped, so a > b equals Lt(b, a).
// Negation takes in a whole relation: ~a < b means ~(a < b), which is b <= a. The & operator binds
// tighter than |, and both bind looser than a comparison. Relations that can be decided, such as 1
// < 2 or x == x, collapse to a Boolean constant.
TEST(Parser, RelationsAndLogic) {
    auto a = S("a"), b = S("b"), c = S("c"), d = S("d");
    auto ab = Lt(a, b), cd = Lt(c, d);
    expect_parses({
        {"a < b", ab},
        {"a > b", Lt(b, a)},
        {"a <= b", Le(a, b)},
        {"a >= 0", Le(I(0), a)},
        {"a == b", Eq(a, b)},
        {"b == a", Eq(a, b)},
        {"a != b", Ne(a, b)},
        {"a + 1 < b*2", Lt(add(a, I(1)), mul(b, I(2)))},
        {"1 < 2", boolTrue},
        {"x == x", boolTrue},
        {"a < b & c < d", logical_and({ab, cd})},
        {"a < b && c < d", logical_and({ab, cd})},
        {"a < b | c < d", logical_or({ab, cd})},
        {"a < b || c < d", logical_or({ab, cd})},
        {"a < b | c < d & a == b", logical_or({ab, logical_and({cd, Eq(a, b)})})},
        {"~(a < b)", Le(b, a)},
        {"!(a < b)", Le(b, a)},
        {"~a < b", Le(b, a)},
        {"~~(a < b)", ab},
        {"~a < b & c < d", logical_and({Le(b, a), cd})},
        {"And(a < b, c < d)", logical_and({ab, cd})},
        {"And(a < b)", ab},
        {"Or(a < b, True)", boolTrue},
        {"Xor(a < b, c < d)", logical_xor({ab, cd})},
        {"Not(Xor(a < b, c < d))", logical_not(logical_xor({ab, cd}))},
        {"Not(True)", boolFalse},
        {"(a < b) == True", Eq(ab, boolTrue)},
        {"m*n*(M < 8)", mul({S("m"), S("n"), Lt(S("M"), I(8))})},
    });
}

// The map is consulted before the reserved names, which is why True can be turned into the integer
// 1 here. The value put in place of a name is an expression, not text, so e gives the symbol euler
// without being parsed again.
TEST(Parser, CallerConstantsComeFirst) {
    std::map<std::string, RCP<const Basic>> constants{{"n", I(5)}, {"True", I(1)}, {"e", S("euler")}};
    EXPECT_TRUE(eq(*parse("n + 1", true, constants), *I(6)));
    EXPECT_TRUE(eq(*parse("True", true, constants), *I(1)));
    EXPECT_TRUE(eq(*parse("e*x", true, constants), *mul(S("euler"), S("x"))));
    // Constants replace bare names only, not the names of calls.
    EXPECT_TRUE(eq(*parse("n(2)", true, constants), *F("n", {I(2)})));
}

// With the flag on, ^ is another spelling of **, as in 2^3 = 8. With it off, parse refuses by
// throwing NotImplementedError, which is a different failure from the ParseError given for
// unreadable text.
TEST(Parser, ConvertXorOffIsNotSupported) {
    try {
        parse("x^2", false);
        ADD_FAILURE() << "no exception";
    } catch (const NotImplementedError& e) {
        EXPECT_STREQ(e.what(), "Not supported");
    }
}

// Compares the complete set, so a word added to or removed from the parser's reserved names has to
// be changed here as well.
TEST(Parser, ReservedNames) {
    std::set<std::string> expected{"True",    "False", "oo",  "zoo", "nan", "min", "max",
                                   "ceiling", "sqrt",  "And", "Or",  "Xor", "Not"};
    EXPECT_EQ(reserved_names(), expected);
}

// Two kinds of failure are told apart: a character that starts no token is quoted in the message,
// and a wrong arrangement of valid tokens gives the general one. The unknown character wins over a
// grammar error that is also present, as in (x $ with its missing parenthesis. In 1..2 the first
// dot belongs to the number 1. and the second one is reported.
TEST(Parser, FailingTextsAndTheirMessages) {
    const std::string bad = "Parsing Unsuccessful";
    // Used where a logical operator or function gets an operand that is not a Boolean. The check
    // also holds for a single operand, as in Xor(x), where there is nothing to combine.
    const std::string boolean = "Parsing Unsuccessful: expected a Boolean operand";
    struct Case {
        std::string input, message;
    };
    // A valid multi-byte UTF-8 character is quoted whole, while a stray byte or a control
    // character is shown as a hex escape. The entry with the NUL byte passes an explicit length of
    // 3, since construction from the bare literal would stop after x.
    std::vector<Case> cases{
        {"2x", bad},
        {"2 x", bad},
        {"1e", bad},
        {"x +", bad},
        {"(x", bad},
        {"x)", bad},
        {"()", bad},
        {"a < b < c", bad},
        {"a == b == c", bad},
        {"$", "Unknown token: '$'"},
        {"x + $", "Unknown token: '$'"},
        {"(x $", "Unknown token: '$'"},
        {"x = 1", "Unknown token: '='"},
        {"1..2", "Unknown token: '.'"},
        {".5", "Unknown token: '.'"},
        {"x.", "Unknown token: '.'"},
        {"a.1", "Unknown token: '.'"},
        {"x # y", "Unknown token: '#'"},
        {"x \xc3\xa9", "Unknown token: '\xc3\xa9'"},
        {"x \xff", "Unknown token: '\\xff'"},
        {std::string("x \x01", 3), "Unknown token: '\\x01'"},
        {std::string("x\0y", 3), "Unknown token: '\\x00'"},
        {"", bad},
        {"   ", bad},
        {"f(x,)", bad},
        {"f(,x)", bad},
        {"f(x", bad},
        {"f x", bad},
        {"min()", bad},
        {"max()", bad},
        {"ceiling()", bad},
        {"ceiling(x, y)", bad},
        {"sqrt(x, y)", bad},
        {"Not()", bad},
        {"Not(a < b, c < d)", bad},
        {"And()", bad},
        {"Xor()", bad},
        {"x * * y", bad},
        {"x ** ", bad},
        {"< x", bad},
        {"x < ", bad},
        {"x & (y < 1)", boolean},
        {"(y < 1) | 2", boolean},
        {"~x", boolean},
        {"!1", boolean},
        {"And(x, y < 1)", boolean},
        {"Or(y < 1, x + 1)", boolean},
        {"Xor(x)", boolean},
        {"Not(x)", boolean},
        // Well-formed, but the operation is refused: still a text that cannot be read.
        {"(a < b) < c", "Parsing Unsuccessful: Invalid comparison of Boolean objects."},
        {"nan < 1", "Parsing Unsuccessful: Invalid NaN comparison."},
        {"zoo <= x", "Parsing Unsuccessful: Invalid comparison of complex zoo."},
        {"ceiling(x < 1)", "Parsing Unsuccessful: Boolean objects not allowed in this context."},
    };
    for (const auto& c : cases) {
        expect_parse_error(c.input, c.message);
    }
}

// ParseError has to stay derived from both types, so that callers which catch either base class
// also get parse failures.
TEST(Parser, ErrorsAreSymEngineExceptions) {
    EXPECT_THROW(parse("2x"), SymEngineException);
    EXPECT_THROW(parse("2x"), std::exception);
}

std::string repeat(const std::string& s, size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (size_t k = 0; k < n; ++k) {
        out += s;
    }
    return out;
}

// Printing with either printer and reading back must give the same expression.
void expect_round_trip(const RCP<const Basic>& e) {
    // The two names have different array lengths but decay to const char* inside std::pair, so
    // both elements have one type and can share the list. Both texts are printed here, outside the
    // try block, so an exception from a printer is not reported as a failure to read back.
    for (const auto& [printer, printed] : {std::pair{"str", text(e)}, std::pair{"json", json(e)}}) {
        RCP<const Basic> back;
        try {
            // A parse exception is turned into a failure that shows the printed text, and the loop
            // goes on so that the other printer's text is still tried.
            back = parse(printed);
        } catch (const std::exception& ex) {
            ADD_FAILURE() << printer << " text \"" << printed << "\" does not read back: " << ex.what();
            continue;
        }
        EXPECT_TRUE(eq(*back, *e)) << printer << " text \"" << printed << "\" reads back as " << back;
    }
}

TEST(Parser, NestingIsBounded) {
    // Up to the limit the text reads; beyond it the parser refuses instead of exhausting the stack.
    const size_t limit = nesting_limit;
    EXPECT_TRUE(eq(*parse(repeat("(", limit) + "x" + repeat(")", limit)), *S("x")));
    expect_parse_error(repeat("(", limit + 1) + "x" + repeat(")", limit + 1), "Parsing Unsuccessful");
    // Parentheses are not the only thing that nests. Prefix operators, calls and the right operand
    // of ** count as well, so long runs of each of them have to end in a ParseError.
    const size_t deep = 100000;
    expect_parse_error(repeat("(", deep) + "x" + repeat(")", deep), "Parsing Unsuccessful");
    expect_parse_error(repeat("(", deep), "Parsing Unsuccessful");
    expect_parse_error(repeat("-", deep) + "x", "Parsing Unsuccessful");
    expect_parse_error(repeat("~", deep) + "(x < 1)", "Parsing Unsuccessful");
    expect_parse_error(repeat("f(", deep) + repeat(")", deep), "Parsing Unsuccessful");
    expect_parse_error("x" + repeat("**x", deep), "Parsing Unsuccessful");
    expect_parse_error(repeat("2**-", deep) + "2", "Parsing Unsuccessful");
    // Sequential groups do not add up.
    EXPECT_NO_THROW(parse(repeat("(x)*", 5000) + "1"));

    // Expressions about as deep as the limit allows print, compare and read back like any other (one
    // nesting short of it: the document printer parenthesises the innermost relation).
    struct Deep {
        const char* open;
        const char* inner;
        const char* close;
        size_t levels;
    };
    for (const auto& d : std::vector<Deep>{{"f(", "y", ")", limit - 1},
                                           {"-(1 + ", "y", ")", limit / 2 - 1},
                                           {"2**(x + ", "y", ")", limit / 2 - 1},
                                           {"Not(Xor(x < 1, ", "y < 1", "))", limit / 2 - 1}}) {
        auto deep_e = parse(repeat(d.open, d.levels) + d.inner + repeat(d.close, d.levels));
        expect_round_trip(deep_e);
    }

    // Every operator level between two nestings: each level of these texts nests three times, so a third
    // of the limit stays within it and one level more goes past it.
    struct Layered {
        const char* open;
        const char* inner;
        const char* close;
    };
    // The three nestings of a level are, in the first text, the unary minus, the ** operand and
    // the parenthesis; in the last one they are Not(, And( and the innermost parenthesis. The
    // binary operators between them add none. A change to what the parser counts as a nesting
    // shifts the boundary tested below.
    const std::vector<Layered> layered{
        {"a + b * -c ** (", "x", ")"},
        {"a - b / +c ^ f(", "x", ")"},
        {"p < 1 | q < 2 & !(c == (", "x < 1", "))"},
        {"p < 1 || q < 2 && Not(And(c != (", "x < 1", "), True))"},
    };
    for (const auto& l : layered) {
        // Integer division rounds down, so 3 * third never exceeds the limit and 3 * (third + 1)
        // always does. With a limit of 200, 66 levels make 198 nestings and 67 make 201.
        const size_t third = limit / 3;
        EXPECT_NO_THROW(parse(repeat(l.open, third) + l.inner + repeat(l.close, third))) << l.open;
        expect_parse_error(repeat(l.open, third + 1) + l.inner + repeat(l.close, third + 1),
                           "Parsing Unsuccessful");
    }
}

// Runs `body` on a thread with a 256 KiB stack. A flat chain needs the same few frames at any length; a
// parser recursing once per operator would need a frame per operator and overflow such a stack on a
// chain of 10^4 operators.
void on_small_stack(const std::function<void()>& body) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
    // A lambda without captures converts to the plain function pointer that pthread_create takes,
    // so the body has to travel through the void* argument.
    auto run = [](void* arg) -> void* {
        // An exception that leaves a thread's start function ends the whole process, so it is
        // caught here and reported as a test failure.
        try {
            (*static_cast<const std::function<void()>*>(arg))();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "threw " << e.what();
        }
        return nullptr;
    };
    pthread_t thread;
    // The const_cast only serves to pass the pointer as void*; the thread casts it back to const
    // and does not modify the function.
    int created = pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&body));
    // A created thread does not depend on the attributes any more. They are destroyed before the
    // assertion so that they are released even when creation failed.
    pthread_attr_destroy(&attr);
    ASSERT_EQ(created, 0);
    // The thread uses body and whatever it captured by reference, so this function must not return
    // before the thread has ended.
    pthread_join(thread, nullptr);
}

// Long flat texts: chains of one operator read without recursion, and distinct operands are gathered
// and combined once (folding them one by one into a growing sum or conjunction would copy it once per
// operand: minutes at these lengths).
TEST(Parser, LongInputs) {
    const size_t n = 10000;
    auto x = S("x");
    // A null expected expression marks a text that has to be refused.
    struct Chain {
        const char* what;
        std::string text;
        RCP<const Basic> expected;
    };
    // Each repeated piece of the two arithmetic chains holds two operators, so n / 2 copies give n
    // operators.
    const size_t k = n / 2;
    const long lk = static_cast<long>(k);
    // Expected values follow from the counts. Each " + 2 - 1" adds 1, so 5000 copies give x +
    // 5000; each "*x/y" adds one x and one 1/y, giving x**5001 * y**-5000. The True and False
    // operands are neutral and vanish, leaving the single relation. The last text ends in an
    // operator without an operand, so the error comes only after the whole chain has been read.
    const std::vector<Chain> chains{
        {"x + 2 - 1 + 2 - 1 ...", "x" + repeat(" + 2 - 1", k), add(x, I(lk))},
        {"x*x/y*x/y ...", "x" + repeat("*x/y", k), mul(pow(x, I(lk + 1)), pow(S("y"), I(-lk)))},
        {"True & ...", repeat("True & ", n - 1) + "(x < 1)", Lt(x, I(1))},
        {"False | ...", repeat("False | ", n - 1) + "(x < 1)", Lt(x, I(1))},
        {"f(x, x, ...)", "f(" + repeat("x, ", n - 1) + "x)", F("f", vec_basic(n, x))},
        {"x + x + ... +", repeat("x + ", n), RCP<const Basic>()},
    };
    // The expected expressions were built on the caller's stack; parsing, comparing and releasing
    // the parsed result happen on the small one.
    on_small_stack([&] {
        for (const auto& c : chains) {
            if (c.expected.is_null()) {
                expect_parse_error(c.text, "Parsing Unsuccessful");
            } else {
                // Only the short description is printed on a mismatch, not a text with thousands
                // of operators.
                EXPECT_TRUE(eq(*parse(c.text), *c.expected)) << c.what;
            }
        }
    });

    // Distinct operands.
    const size_t terms = 50000;
    std::string sum = "a0";
    for (size_t k = 1; k < terms; ++k) {
        sum += " + a" + std::to_string(k);
    }
    auto parsed_sum = parse(sum);
    // The fatal assertion stops the test before the cast, which would be invalid on any other
    // class.
    ASSERT_TRUE(is_a<Add>(*parsed_sum));
    // The dictionary has one entry per distinct symbol, so its size shows that no operand was lost
    // or merged. The container of the And below is counted for the same reason.
    EXPECT_EQ(down_cast<const Add&>(*parsed_sum).get_dict().size(), terms);
    const size_t conditions = 20000;
    std::string conj = "a0 < 1";
    for (size_t k = 1; k < conditions; ++k) {
        conj += " & a" + std::to_string(k) + " < 1";
    }
    auto parsed_conj = parse(conj);
    ASSERT_TRUE(is_a<And>(*parsed_conj));
    EXPECT_EQ(down_cast<const And&>(*parsed_conj).get_container().size(), conditions);

    const size_t digits = 100000;
    // A number followed directly by a name is an error at any length, just as 2x is.
    expect_parse_error(std::string(digits, '1') + "x", "Parsing Unsuccessful");
    integer_class big(std::string(digits, '9'), 10);
    EXPECT_TRUE(eq(*parse(std::string(digits, '9')), *integer(big)));
}

// Results parsed on the main thread beforehand serve as the reference. Four threads then parse the
// same four texts 200 times each, 3200 parses in all, so state shared between calls of parse could
// show up as a mismatch.
TEST(Parser, Reentrant) {
    const std::vector<std::string> texts{"idiv(i, 4) + 2*N", "And(i < N, 0 <= i)", "x**(1/3) - oo",
                                         "min(a, b, 3)"};
    std::vector<RCP<const Basic>> expected;
    for (const auto& t : texts) {
        expected.push_back(parse(t));
    }
    // Each thread writes only the element with its own index, so no lock is needed; the counts are
    // read after the joins.
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The loop variable t is captured by value because it changes while the threads run. The
        // rest is captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 200; ++round) {
                for (size_t k = 0; k < texts.size(); ++k) {
                    if (!eq(*parse(texts[k]), *expected[k])) {
                        ++mismatches[t];
                    }
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

TEST(Parser, RoundTripTable) {
    auto x = S("x"), y = S("y"), z = S("z"), i = S("i"), N = S("N"), M = S("M");
    auto ab = Lt(x, y), le = Le(I(0), i);
    // The inputs are chosen where printing can lose information. The power (x**y)**z needs its
    // parentheses, since x**y**z reads as x**(y**z); 2.0 / 3.0 needs enough digits to give back
    // the same double; 5e-324 and 1.7976931348623157e308 are the smallest and largest positive
    // finite doubles; 9223372036854775808 is one above the largest signed 64-bit integer.
    // Constructors may simplify an entry before it is printed, and the comparison is then with the
    // simplified form.
    vec_basic cases{
        I(0),
        I(-7),
        integer(integer_class("-98765432109876543210", 10)),
        Q(1, 2),
        Q(-3, 4),
        real_double(0.5),
        real_double(-1.0),
        real_double(0.1),
        real_double(1e20),
        real_double(1e-300),
        real_double(2.0 / 3.0),
        real_double(123456789.125),
        Inf,
        NegInf,
        ComplexInf,
        Nan,
        boolTrue,
        boolFalse,
        x,
        S("threadIdx.x"),
        S("blockDim.y"),
        S("__tavio_nullptr"),
        // sums and products with negative and rational coefficients and constants
        add(I(1), i),
        add(I(-1), N),
        add(x, neg(y)),
        add(neg(x), y),
        sub(x, mul(I(2), y)),
        sub(z, add(x, y)),
        add(Q(1, 2), x),
        add(Q(-1, 2), mul(Q(3, 2), x)),
        add(real_double(0.0), x),
        add(real_double(-2.5), x),
        mul(I(2), x),
        neg(x),
        div(x, y),
        div(x, mul(y, z)),
        div(neg(x), I(2)),
        div(mul(I(2), x), I(3)),
        div(I(-1), y),
        mul(I(2), add(I(1), x)),
        neg(add(x, y)),
        mul(real_double(-1.0), x),
        mul(M, N),
        mul(Q(-1, 3), mul(x, y)),
        add(mul(I(8), i), S("j")),
        mul(N, I(4)),
        add(Inf, x),
        add(NegInf, x),
        mul(Inf, x),
        add(mul(I(2), add(x, I(1))), y),
        sub(I(3), mul(I(2), add(x, y))),
        // powers
        pow(x, I(2)),
        pow(x, I(-1)),
        pow(x, Q(1, 3)),
        pow(x, Q(1, 2)),
        pow(x, Q(-1, 2)),
        pow(x, Q(-2, 3)),
        pow(I(-2), x),
        pow(Q(1, 2), x),
        pow(real_double(2.5), x),
        pow(add(I(1), x), I(2)),
        pow(add(x, y), I(-1)),
        pow(x, pow(y, z)),
        pow(pow(x, y), z),
        pow(x, mul(I(2), y)),
        pow(x, add(y, I(1))),
        pow(x, neg(y)),
        mul(I(3), pow(x, I(-2))),
        div(pow(x, I(2)), pow(y, I(3))),
        pow(mul(I(2), x), y),
        pow(F("f", {x}), I(2)),
        div(I(1), add(x, pow(y, I(2)))),
        pow(Inf, x),
        // function symbols, min, max, ceiling
        F("idiv", {i, I(4)}),
        F("imod", {add(i, I(1)), N}),
        F("B", {i}),
        F("sizeof", {}),
        F("zext_i64", {neg(x)}),
        F("f", {Lt(x, y), boolTrue}),
        max({x, y, z}),
        min({I(2), x}),
        max({x, add(y, I(1))}),
        min({x, max({y, z})}),
        ceiling(div(I(6), N)),
        ceiling(add(x, Q(1, 2))),
        add(I(1), ceiling(x)),
        min({x, Q(1, 2)}),
        max({Nan, x}),
        // relations inside arithmetic, And/Or, Booleans as factors
        ab,
        Lt(N, i),
        le,
        Le(i, N),
        Eq(i, I(0)),
        Ne(x, y),
        Lt(add(x, I(1)), mul(I(2), y)),
        Le(S("s"), Inf),
        Lt(NegInf, x),
        Eq(ab, boolTrue),
        Eq(ab, le),
        Ne(Eq(x, y), boolFalse),
        logical_and({ab, le}),
        logical_or({ab, Eq(i, I(0))}),
        logical_and({ab, logical_or({le, Ne(x, z)})}),
        logical_xor({ab, le}),
        logical_not(logical_xor({ab, le})),
        logical_xor({ab, le, Eq(x, z)}),
        mul({S("m"), S("n"), S("k"), Lt(M, I(8))}),
        mul(I(2), ab),
        mul(x, logical_and({ab, le})),
        Eq(F("f", {ab}), I(1)),
        Lt(Q(1, 2), x),
        Le(x, Q(-3, 2)),
        Lt(real_double(0.5), x),
        Eq(x, add(y, Q(1, 2))),
        Eq(ceiling(x), I(3)),
        Lt(min({x, y}), max({x, z})),
        // numbers at the edges of their forms
        integer(integer_class(std::to_string(LONG_MIN), 10)),
        integer(integer_class("9223372036854775808", 10)),
        Q(-7, 1000000000000),
        div(integer(integer_class("123456789012345678901", 10)), I(7)),
        real_double(5e-324),
        real_double(1.7976931348623157e308),
        real_double(-0.0),
        real_double(1e16),
        real_double(-1e-5),
        // numbers as bases, exponents and coefficients
        pow(I(-8), Q(1, 3)),
        pow(Q(2, 3), x),
        pow(Q(-2, 3), x),
        pow(real_double(-2.5), x),
        pow(x, real_double(0.5)),
        pow(x, real_double(-0.5)),
        pow(x, integer(integer_class("123456789012345678901", 10))),
        pow(x, NegInf),
        pow(I(-2), Inf),
        mul(real_double(2.5), pow(x, I(-1))),
        mul(NegInf, x),
        mul(Inf, pow(x, I(-1))),
        mul(Q(1, 2), add(x, I(1))),
        mul(Q(-3, 2), add(x, y)),
        mul(real_double(-0.5), add(x, y)),
        div(x, mul(add(y, I(1)), z)),
        div(add(x, I(1)), add(y, I(1))),
        pow(add(x, I(1)), Q(-1, 2)),
        pow(x, mul(I(-2), y)),
        mul(x, pow(y, neg(z))),
        pow(neg(x), y),
        pow(ab, I(2)),
        mul(I(-1), ab),
        add(I(1), ab),
        ceiling(neg(x)),
        max({I(-3), x}),
        min({Q(-1, 2), x, y}),
        F("a.b", {x}),
        F("g", {F("h", {}), neg(F("h", {}))}),
        Ne(ab, le),
        Lt(I(-1), x),
        Le(neg(x), Q(-1, 2)),
        logical_and({logical_not(logical_xor({ab, le})), Ne(x, y)}),
        logical_or({Eq(ab, boolFalse), Le(x, Inf)}),
    };
    for (const auto& e : cases) {
        expect_round_trip(e);
    }
}

TEST(Parser, GoldenTextsReadBack) {
    // Texts the printers of the layer above write, read back to the expressions they came from.
    auto i = S("i"), N = S("N");
    // The expected side uses Gt and Ge on purpose beside texts written with < and <=, because
    // these constructors swap their sides. The nested max text has to come back as one Max of
    // three operands.
    expect_parses({
        {"(i < N)", Lt(i, N)},
        {"(N < i)", Gt(i, N)},
        {"(0 <= i)", Ge(i, I(0))},
        {"(i == 0)", Eq(i, I(0))},
        {"min(a, b)", min({S("a"), S("b")})},
        {"max(a, max(b, c))", max({S("a"), S("b"), S("c")})},
        {"And((i < N), (0 <= i))", logical_and({Lt(i, N), Le(I(0), i)})},
        {"8*i + j", add(mul(i, I(8)), S("j"))},
        {"4*N", mul(N, I(4))},
        {"1 + N", add(N, I(1))},
        {"ceiling(6/n)", ceiling(div(I(6), S("n")))},
    });
}

// Random expressions over every class, with a fixed seed so a failure reproduces. Operands are drawn
// into named locals one statement at a time: the order of draws within one call's arguments is
// unspecified, and an initializer list inside a conditional operator whose element throws is cleaned up
// after its scope ends by GCC 12 (an AddressSanitizer stack-use-after-scope report).
class RoundTripExpressions {
public:
    explicit RoundTripExpressions(uint32_t seed) : rng_(seed) {}

    // Builds a random arithmetic expression, spending one unit of depth per level until only atoms
    // are left, so the recursion ends. Of the eleven equally likely kinds, 0 to 5 are binary
    // arithmetic, with add and mul twice as likely as sub and div. A constructor may throw on an
    // unlucky combination; the exception passes through to the test loop.
    RCP<const Basic> value(int depth) {
        if (depth <= 0) {
            return atom();
        }
        uint32_t kind = pick(11);
        if (kind <= 5) {
            auto a = value(depth - 1);
            auto b = value(depth - 1);
            switch (kind) {
            case 0:
            case 1:
                return add(a, b);
            case 2:
                return sub(a, b);
            case 3:
            case 4:
                return mul(a, b);
            default:
                return div(a, b);
            }
        }
        switch (kind) {
        case 6: {
            static const long exps[] = {2, 3, -1, -2};
            auto base = value(depth - 1);
            if (pick(2) == 0) {
                return pow(base, I(exps[pick(4)]));
            }
            return pow(base, small_rational());
        }
        // The reverse of the case above: the base is a single atom and the depth goes into the
        // exponent.
        case 7: {
            auto base = atom();
            return pow(base, value(depth - 1));
        }
        case 8: {
            const char* name = pick(2) == 0 ? "idiv" : "g";
            auto a = value(depth - 1);
            auto b = value(depth - 1);
            return F(name, {a, b});
        }
        case 9: {
            auto a = value(depth - 1);
            auto b = value(depth - 1);
            if (pick(2) == 0) {
                auto c = atom();
                return max({a, b, c});
            }
            return min({a, b});
        }
        // Only kind 10 arrives here. Half of the draws give a ceiling, the other half a condition
        // used as a factor, since products accept Booleans.
        default:
            if (pick(2) == 0) {
                return ceiling(value(depth - 1));
            }
            auto factor = atom();
            return mul(factor, condition(depth - 1));
        }
    }

    // At depth zero only a relation between atoms or a Boolean constant is drawn. Above that, two
    // of the six kinds are relations, one is a constant and three combine operands with And, Or
    // and Xor. The constructors may decide a relation at once, so the result can be a constant
    // even where a relation was drawn.
    RCP<const Basic> condition(int depth) {
        switch (depth <= 0 ? pick(2) : pick(6)) {
        case 0:
            return relation(0);
        case 1:
            return pick(2) == 0 ? boolTrue : boolFalse;
        case 2:
            return relation(depth - 1);
        case 3: {
            auto a = boolean(depth - 1);
            auto b = boolean(depth - 1);
            return logical_and({a, b});
        }
        case 4: {
            auto a = boolean(depth - 1);
            auto b = boolean(depth - 1);
            return logical_or({a, b});
        }
        default: {
            auto a = boolean(depth - 1);
            auto b = boolean(depth - 1);
            auto c = boolean(depth - 1);
            return logical_xor({a, b, c});
        }
        }
    }

private:
    // Returns a value from 0 to n - 1; n must not be zero. The standard fixes the output of
    // mt19937 but not that of its distributions, so taking the remainder keeps a draw the same
    // across standard libraries.
    uint32_t pick(uint32_t n) { return rng_() % n; }

    // The fraction is reduced, so the result can also be an integer: 2/2 gives 1 and -3/3 gives
    // -1.
    RCP<const Basic> small_rational() {
        static const long nums[] = {1, -1, 2, 3, -3};
        static const long dens[] = {2, 3, 4};
        return Q(nums[pick(5)], dens[pick(3)]);
    }

    RCP<const Basic> atom() {
        static const char* names[] = {"x", "y", "N", "i", "threadIdx.x"};
        static const double doubles[] = {0.5, -2.25, 1e-7, 3.0, 0.1};
        switch (pick(9)) {
        case 0:
        case 1:
        case 2:
            return S(names[pick(5)]);
        case 3:
            // Gives -10 to 10. The cast comes before the subtraction because unsigned arithmetic
            // would wrap: a draw of 4 has to give -6 and not 4294967290.
            return I(static_cast<long>(pick(21)) - 10);
        case 4:
            return small_rational();
        case 5:
            return real_double(doubles[pick(5)]);
        case 6:
            return pick(4) == 0 ? RCP<const Basic>(NegInf) : RCP<const Basic>(Inf);
        case 7:
            return F("sizeof", {});
        default:
            // A value beyond the 64-bit range, so that arbitrary-precision integers also occur
            // inside larger expressions.
            return integer(integer_class("100000000000000000000", 10));
        }
    }

    // The cast is not checked at run time. It holds because each branch of condition returns a
    // relation, a Boolean constant or a logical connective; a new branch has to keep to that.
    RCP<const Boolean> boolean(int depth) { return rcp_static_cast<const Boolean>(condition(depth)); }

    // Relations over values that cannot be NaN or zoo, which the deciding constructors refuse.
    RCP<const Basic> relation(int depth) {
        auto a = finite(depth);
        auto b = finite(depth);
        switch (pick(6)) {
        case 0:
            return Eq(a, b);
        case 1:
            return Ne(a, b);
        case 2:
            return Lt(a, b);
        case 3:
            return Le(a, b);
        case 4:
            return Gt(a, b);
        default:
            return Ge(a, b);
        }
    }

    // Draws an atom and, at a positive depth, adds another atom times y; a larger depth changes
    // nothing further.
    RCP<const Basic> finite(int depth) {
        RCP<const Basic> e = atom();
        if (depth > 0) {
            auto factor = atom();
            e = add(e, mul(factor, S("y")));
        }
        // Infinities and NaN can come from an atom or arise in the sum, so the finished expression
        // is searched and replaced by z if it contains one. Ordinary infinities are dropped too,
        // not just zoo.
        return atoms<Infty, NaN>(*e).empty() ? e : S("z");
    }

    // Every draw advances this generator, so an additional draw anywhere changes all the
    // expressions that follow for the same seed.
    std::mt19937 rng_;
};

TEST(Parser, RandomRoundTrips) {
    RoundTripExpressions gen(20240611);
    int built = 0;
    for (int k = 0; k < 3000; ++k) {
        RCP<const Basic> e;
        try {
            // Remainders 0, 1 and 2 give values of depth 1, 2 and 3, and remainder 3 gives a
            // condition of depth 3. That makes 2250 values and 750 conditions.
            e = k % 4 == 3 ? gen.condition(3) : gen.value(k % 4 + 1);
        } catch (const SymEngineException&) {
            continue;  // a constructor refused a random combination (a comparison of NaN, ...)
        }
        ++built;
        expect_round_trip(e);
        // Stops at the first expression that fails, so the log shows one case instead of many.
        if (HasFailure()) {
            break;
        }
    }
    // The catch above drops refused combinations silently. This lower bound keeps the test from
    // passing when most of the 3000 attempts were dropped.
    EXPECT_GT(built, 2000);
}

}  // namespace
}  // namespace symcore
