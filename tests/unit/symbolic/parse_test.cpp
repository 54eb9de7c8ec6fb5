/*
 * Pins down how texts become symbolic expressions and how expressions become text again.
 * Table-driven tests compare parsed results with expressions built by hand, require exact messages
 * for refused input, and send a table of expressions through printing and parsing. Size-of terms
 * get tests of their own, since they come back as a typed node only when their argument spells a
 * valid type. The last tests cover the stricter integer reading, whose accepted results must equal
 * those of the plain parser, and then apply its rule to expressions built directly.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "krel/ir/types/array.h"
#include "krel/ir/types/scalar.h"
#include "krel/symbolic/integer_expressions.h"
#include "krel/symbolic/size_of_type_function.h"
#include "krel/symbolic/symbolic.h"

namespace {

namespace sym = krel::symbolic;
using krel::types::PrimitiveType;
using krel::types::Scalar;
using sym::Expression;

Expression c(long v) {
    return sym::integer(v);
}
// Takes decimal digits, because the round-trip table holds values such as 2**70 and -2**100 that
// do not fit the long taken by c().
Expression big_integer(const char* digits) {
    return symcore::integer(symcore::integer_class(digits));
}
Expression s(const char* name) {
    return sym::symbol(name);
}

TEST(Parse, Rows) {
    struct Row {
        const char* text;
        Expression expected;
    };
    // Spelling decides the kind of truth value: lower-case true and false are the numbers 1 and 0,
    // so true*N + false is 1*N + 0 and folds to N, while True is the Boolean constant. A caret
    // means power here, a leading zero does not make 010 octal, and e is an ordinary symbol rather
    // than Euler's number. N > i and i < N must give the same relation.
    const Row rows[] = {
        {"true", c(1)},
        {"false", c(0)},
        {"x + false", s("x")},
        {"true*N + false", s("N")},
        {"2^3", c(8)},
        {"2**3", c(8)},
        {"idiv(i, 4)", symcore::function_symbol("idiv", {s("i"), c(4)})},
        {"i < N", sym::Lt(s("i"), s("N"))},
        {"N > i", sym::Lt(s("i"), s("N"))},
        {"i >= 0", sym::Le(c(0), s("i"))},
        {"True", sym::__true__()},
        {"threadIdx.x + 1", sym::add(sym::threadIdx_x(), c(1))},
        {"010", c(10)},
        {"e", s("e")},
    };
    for (const auto& row : rows) {
        const Expression parsed = sym::parse(row.text);
        EXPECT_TRUE(sym::eq(parsed, row.expected)) << row.text << ": got " << parsed;
    }
    const Expression parsed = sym::parse("idiv(i, 4)");
    // The fatal check guards the cast below: the name can be read only once the node is known to
    // be a function symbol.
    ASSERT_TRUE(symcore::is_a<symcore::FunctionSymbol>(*parsed));
    EXPECT_EQ(symcore::down_cast<const symcore::FunctionSymbol&>(*parsed).get_name(), "idiv");
}

// Every text that cannot be read ends in ParseError, whose message names the text: syntax errors,
// refused operations (the truth values are read as numbers before anything is compared: 0 > 2/false
// compares zoo), and refused operations on them.
TEST(Parse, EveryFailureIsAParseErrorNamingTheText) {
    // Both fields are std::string because some rows are assembled at run time, such as the 300
    // parentheses.
    struct Row {
        std::string text;
        std::string message;
    };
    // Messages quote the text in a printable form: quotes and backslashes get a backslash, the
    // control byte 1 becomes \x01, and a stray byte ff becomes \xff, while the valid UTF-8 pair c3
    // a9 is kept. Long text is cut, so 300 opening parentheses show as 200 followed by three dots.
    const Row rows[] = {
        {"N +", "Parsing Unsuccessful in \"N +\""},
        {"(x", "Parsing Unsuccessful in \"(x\""},
        {"", "Parsing Unsuccessful in \"\""},
        {"2x", "Parsing Unsuccessful in \"2x\""},
        {"$", "Unknown token: '$' in \"$\""},
        {"0>2/false", "Parsing Unsuccessful: Invalid comparison of complex zoo. in \"0>2/false\""},
        {"true < (x < 1)",
         "Parsing Unsuccessful: Invalid comparison of Boolean objects. in \"true < (x < 1)\""},
        {"true & x", "Parsing Unsuccessful: expected a Boolean operand in \"true & x\""},
        {"\"a\\b\x01", "Unknown token: '\"' in \"\\\"a\\\\b\\x01\""},
        {"\xc3\xa9\xff", "Unknown token: '\xc3\xa9' in \"\xc3\xa9\\xff\""},
        {std::string(300, '('), "Parsing Unsuccessful in \"" + std::string(200, '(') + "...\""},
    };
    for (const Row& row : rows) {
        // Handlers are tried in order, so ParseError has to come first; another standard exception
        // then lands in the second one and fails the row. Failures are recorded without leaving
        // the loop, so the remaining rows still run.
        try {
            sym::parse(row.text);
            ADD_FAILURE() << row.text << " was read";
        } catch (const symcore::ParseError& error) {
            EXPECT_EQ(error.what(), row.message);
        } catch (const std::exception& error) {
            ADD_FAILURE() << row.text << " threw another kind of exception: " << error.what();
        }
    }
    // Read as numbers, the truth values take part in arithmetic and comparisons like any number.
    EXPECT_TRUE(sym::eq(sym::parse("2 > false"), sym::__true__()));
    // The exponent true is the number 1, and x**1 folds to x.
    EXPECT_TRUE(sym::eq(sym::parse("x**true"), s("x")));
}

// A size-of term inside the key of another one (an array counted by a size) is restored in one pass:
// nesting costs its length, not twice as much per level.
TEST(Parse, NestedSizeofTermsAreRestoredInOnePass) {
    // Builds 300 nested calls around x. The innermost argument is no type key, so no level becomes
    // typed and the printed text must equal the input.
    std::string plain;
    for (int level = 0; level < 300; ++level) {
        plain += "sizeof(";
    }
    plain += "x";
    plain += std::string(300, ')');
    const Expression untyped = sym::parse(plain);
    EXPECT_EQ(symcore::str(*untyped), plain);
    EXPECT_EQ(dynamic_cast<const sym::SizeOfTypeFunction*>(untyped.get()), nullptr);

    // sizeof(Array(Scalar(4), sizeof(Array(Scalar(4), ... N)))): every level comes back typed.
    const Scalar int32(PrimitiveType::Int32);
    // Each round uses the expression so far as the element count of a new array: first
    // sizeof(Array(Scalar(4), N)), then that term as the count of the next, until 100 type keys
    // are nested in one another.
    Expression typed = s("N");
    for (int level = 0; level < 100; ++level) {
        typed = sym::size_of_type(krel::types::Array(int32, typed));
    }
    const Expression back = sym::parse(symcore::str(*typed));
    ASSERT_TRUE(sym::eq(back, typed));
    Expression level = back;
    // Walks from the outermost term inwards through the element counts and checks the node class
    // at each level, so a level that came back as a plain function symbol is reported with its
    // depth.
    for (int depth = 0; depth < 100; ++depth) {
        const auto* term = dynamic_cast<const sym::SizeOfTypeFunction*>(level.get());
        ASSERT_NE(term, nullptr) << "level " << depth;
        // The unchecked cast relies on every level having been built as an Array above and on the
        // equality asserted before the walk.
        level = static_cast<const krel::types::Array&>(term->get_type()).num_elements();
    }
    EXPECT_TRUE(sym::eq(level, s("N")));
}

// Text that merely looks like a size-of term stays a plain function symbol.
TEST(Parse, SizeofWithoutTypeKeyStaysPlain) {
    // Many of these are near misses: sizeof(Scalar(4), 1) has an argument too many,
    // sizeof(Array(Scalar(4))) lacks the element count, and sizeof(Structure(-1)) holds a negative
    // number. They must still be read without an error, only not as types.
    for (const char* text :
         {"sizeof()", "sizeof(Scalar(99))", "sizeof(x)", "sizeof(Scalar(4), 1)", "sizeof(Pointer(x))",
          "sizeof(Array(Scalar(4)))", "sizeof(Function(Scalar(4), 2))",
          "sizeof(Tensor(Scalar(4), 0, shape(1), strides()))",
          "sizeof(Tensor(Pointer(), 0, shape(), strides()))", "sizeof(Structure(-1))", "sizeof(Structure(2))",
          "sizeof(Structure(p(1)))",
          // 353 is the bytes 1, 'a': a readable name has one spelling, a().
          "sizeof(Structure(353))", "sizeof(Reference(Scalar(4), -1))"}) {
        const Expression parsed = sym::parse(text);
        ASSERT_TRUE(symcore::is_a<symcore::FunctionSymbol>(*parsed)) << text;
        // The cast gives null for a node of any other class, which is the wanted result here.
        EXPECT_EQ(dynamic_cast<const sym::SizeOfTypeFunction*>(parsed.get()), nullptr) << text;
    }
}

// Printing then parsing gives back an equal expression for every kind the IR holds.
TEST(Parse, RoundTripsEveryKind) {
    const auto i = s("i"), j = s("j"), n = s("n"), m = s("m"), x = s("x"), y = s("y"), z = s("z"), N = s("N");
    const auto M = s("M"), p = s("p");
    const Scalar int32(PrimitiveType::Int32);
    // symcore::div builds an exact quotient, while sym::div builds the truncating idiv call, so
    // both kinds of division are covered. The printed form must keep the grouping: x/(y*z) without
    // its parentheses would read as (x/y)*z, and (-2)**x as -(2**x).
    const std::vector<Expression> table = {
        // numbers
        c(0),
        c(-5),
        c(1024),
        big_integer("1180591620717411303424"),
        big_integer("-1267650600228229401496703205376"),
        symcore::div(c(1), c(2)),
        symcore::div(c(-7), c(3)),
        symcore::Inf,
        symcore::NegInf,
        // symbols
        i,
        sym::threadIdx_x(),
        sym::gridDim_z(),
        sym::__nullptr__(),
        s("N_1"),
        s("_tmp"),
        // sums
        sym::add(i, c(1)),
        sym::sub(x, y),
        sym::sub(y, x),
        sym::add(sym::sub(sym::mul(c(2), x), sym::mul(c(3), y)), c(7)),
        sym::sub(z, sym::add(x, y)),
        sym::add(n, symcore::div(c(1), c(2))),
        sym::sub(c(-1), N),
        // products
        sym::mul(c(2), x),
        symcore::neg(x),
        symcore::div(x, y),
        symcore::div(x, sym::mul(y, z)),
        symcore::div(x, c(-2)),
        sym::mul(c(2), sym::add(x, c(1))),
        symcore::neg(sym::add(x, y)),
        sym::mul(sym::mul(M, N), c(4)),
        sym::mul(symcore::div(c(2), c(3)), x),
        sym::mul(c(-2), sym::mul(x, sym::pow(y, c(-2)))),
        // powers
        sym::pow(x, c(2)),
        sym::pow(x, c(-1)),
        sym::pow(sym::add(x, c(1)), c(2)),
        sym::pow(x, sym::pow(y, z)),
        sym::pow(c(2), x),
        sym::pow(x, symcore::div(c(1), c(3))),
        sym::pow(x, symcore::div(c(1), c(2))),
        sym::pow(c(-2), x),
        // the IR's function vocabulary
        sym::div(i, c(4)),
        sym::mod(sym::add(i, c(1)), N),
        sym::abs(sym::sub(x, c(3))),
        sym::zext_i64(i),
        sym::trunc_i32(sym::mul(c(2), j)),
        sym::size_of_type(int32),
        sym::dynamic_sizeof(sym::symbol("p")),
        sym::malloc_usable_size(sym::symbol("p")),
        sym::div(sym::mod(i, c(4)), c(2)),
        sym::add(sym::mul(N, sym::div(i, c(2))), c(-1)),
        symcore::function_symbol("B", {i}),
        symcore::make_rcp<const sym::SizeOfTypeFunction>(int32),
        sym::mul(sym::add(n, c(1)),
                 symcore::make_rcp<const sym::SizeOfTypeFunction>(Scalar(PrimitiveType::Double))),
        // min, max, ceiling
        sym::min(x, y),
        symcore::max({x, y, z}),
        sym::max(c(0), sym::sub(n, c(1))),
        sym::min(c(3), sym::mul(c(2), N)),
        sym::divide_ceil(c(6), n),
        // relations
        sym::Lt(i, N),
        sym::Gt(i, N),
        sym::Ge(i, c(0)),
        sym::Eq(i, c(0)),
        sym::Ne(i, N),
        sym::Le(sym::add(i, c(1)), sym::mul(c(2), N)),
        sym::Eq(sym::div(i, c(2)), j),
        sym::Le(s("s"), symcore::Inf),
        // logic
        sym::And(sym::Lt(i, N), sym::Ge(i, c(0))),
        sym::Or(sym::Eq(i, c(0)), sym::Eq(j, c(0))),
        sym::Or(sym::And(sym::Lt(i, N), sym::Lt(j, M)), sym::Eq(i, j)),
        sym::Not(sym::Lt(i, N)),
        symcore::logical_xor({sym::Lt(i, N), sym::Lt(j, N), sym::__true__()}),
        sym::__true__(),
        sym::__false__(),
        sym::mul(sym::mul(m, n), sym::Lt(M, c(8))),
    };
    for (const auto& e : table) {
        const std::string text = symcore::str(*e);
        Expression parsed;
        try {
            parsed = sym::parse(text);
        } catch (const std::exception& error) {
            ADD_FAILURE() << text << ": " << error.what();
            // Nothing was assigned to parsed, so the two checks below cannot run for this entry.
            continue;
        }
        EXPECT_TRUE(sym::eq(parsed, e)) << text << " read back as " << parsed;
        // Equality alone would accept a result that prints differently; getting the same text
        // again shows that printing is stable after a round trip.
        EXPECT_EQ(symcore::str(*parsed), text);
    }
    (void)p;
}

}  // namespace

namespace {

// Integer texts: each division and power is judged as written, so a quotient that a later factor cancels
// in the exact reading is refused with it; exact integer quotients, idiv and imod are read.
TEST(ParseIntegerExpression, DivisionsArePlacedAsWritten) {
    // Shared tail of the messages about inexact divisions. It starts with a semicolon because each
    // row puts the offending quotient in front of it.
    const std::string hint = "; integer division truncates as in C: write idiv(a, b) for the quotient "
                             "(imod(a, b) for the remainder)";
    struct Row {
        const char* text;
        std::string problem;  // empty: read, as parse() reads it
    };
    // Exact arithmetic would turn (n/2)*2 into n, but truncation gives 4 for n = 5, so the inner
    // quotient is refused. Order matters: 2*n/2 passes because 2*n is divided exactly, and 4/2*n
    // because 4/2 is 2. The range rule looks at folded values, so 2**63 - 1 passes though 2**63
    // alone does not. Messages about divisions quote the printed expression, hence (1 + n)/2 for
    // (n + 1)/2. Operator words count only when they stand alone: and_n is a name.
    const Row rows[] = {
        {"(n/2)*2", "holds the inexact division n/2" + hint},
        {"n/2*2", "holds the inexact division n/2" + hint},
        {"n - n/2", "holds the inexact division n/2" + hint},
        {"(n + 1)/2", "holds the inexact division (1 + n)/2" + hint},
        {"i > 2*(n/3)", "holds the inexact division n/3" + hint},
        {"A(idiv(i, 2)/2)", "holds the inexact division idiv(i, 2)/2" + hint},
        {"n**-1*n", "holds the inexact division n**(-1)" + hint},
        {"n**(1 - 2)", "holds the inexact division n**(-1)" + hint},
        {"2**-1", "holds the inexact division 1/2" + hint},
        {"m/n", "holds the inexact division m/n" + hint},
        {"sqrt(n)", "holds the inexact division sqrt(n)" + hint},
        {"n/0", "divides by zero"},
        {"idiv(n, 0)", "holds the division by zero idiv(n, 0)"},
        {"imod(n, 0) + 1", "holds the division by zero imod(n, 0)"},
        {"n**65", "holds the power n**65, whose exponent is above the limit of 64"},
        {"(n + 1)**1000000", "holds the power (1 + n)**1000000, whose exponent is above the limit of 64"},
        {"3**4194300", "holds the power 3**4194300, whose exponent is above the limit of 64"},
        {"n**64", ""},
        {"n**63 - 1", ""},
        {"4/2*n", ""},
        {"2*n/2", ""},
        {"idiv(n, 2)*2", ""},
        {"n - imod(n, 2)", ""},
        {"0.5*x", "holds the floating-point number 0.5; an integer expression holds integers only"},
        {"n + 2.0", "holds the floating-point number 2.0; an integer expression holds integers only"},
        {"idiv(n, 2.0)", "holds the floating-point number 2.0; an integer expression holds integers only"},
        {"i < n - 0.5", "holds the floating-point number -0.5; an integer expression holds integers only"},
        {"2**63", "holds the integer 9223372036854775808, which is outside the signed 64-bit range"},
        {"9223372036854775807 + 1",
         "holds the integer 9223372036854775808, which is outside the signed 64-bit range"},
        {"2**64*n", "holds the integer 18446744073709551616, which is outside the signed 64-bit range"},
        {"n < -9223372036854775809",
         "holds the integer -9223372036854775809, which is outside the signed 64-bit range"},
        {"2**63 - 1", ""},
        {"-9223372036854775808", ""},
        {"n ^ 2", "uses ^: write a**b for a power (exclusive or is no operation of these expressions)"},
        {"n // 2", "uses //: write idiv(a, b) for the integer quotient, which truncates toward zero as C's / "
                   "does"},
        {"n % 2", "uses %: write imod(a, b) for the remainder, as C's % computes it"},
        {"i > 1 and i < 5", "uses and: write & between two conditions"},
        {"i < 1 or i > 5", "uses or: write | between two conditions"},
        {"not(i < 5)", "uses not: write ~ before a condition"},
        {"1 < i < 5", "chains comparisons: write two comparisons joined by &, as 1 < i & i < 5"},
        {"(n == 0) | (0 <= i<=n)",
         "chains comparisons: write two comparisons joined by &, as 0 <= i & i <= n"},
        {"and_n + n.or", ""},
        {"(i < n) & (idiv(i, 3) == 1)", ""},
    };
    for (const Row& row : rows) {
        // Adds the row's text to every failure reported in this round.
        SCOPED_TRACE(row.text);
        try {
            const Expression read = sym::parse_integer_expression(row.text);
            // Reached only if the text was read, so a row that expects a problem fails here and
            // shows the expression that came out instead.
            EXPECT_EQ(row.problem, "") << "read as " << read->__str__();
            // The stricter reader may refuse a text but must not give it another meaning than
            // parse() does.
            EXPECT_TRUE(sym::eq(read, sym::parse(row.text)));
        } catch (const std::invalid_argument& error) {
            // The whole message is compared, prefix included, so a row with an empty problem also
            // fails if its text is refused.
            EXPECT_EQ(error.what(), "Integer expression \"" + std::string(row.text) + "\" " + row.problem);
        }
    }
    // What parse() refuses is refused the same way.
    EXPECT_THROW(sym::parse_integer_expression("n +"), symcore::ParseError);
}

// The rule on expressions already built (read from a document, or made by a rewrite): the first offending
// part in argument order is named; what idiv, imod and integer coefficients make passes.
TEST(ParseIntegerExpression, ProblemsOfBuiltExpressions) {
    const Expression n = s("n");
    // An exact fraction: multiplied into n or added to it, it makes an expression that integer
    // arithmetic cannot represent.
    const Expression half = symcore::rational(1, 2);
    EXPECT_EQ(sym::integer_expression_problem(sym::add(sym::mul(c(3), n), sym::div(n, c(2)))), "");
    EXPECT_NE(sym::integer_expression_problem(symcore::mul(half, n)), "");
    // The search has to go into operands: here the fraction sits inside a comparison, and in the
    // next two checks the offending part is inside a max and inside a function argument.
    EXPECT_NE(sym::integer_expression_problem(sym::Lt(s("i"), symcore::add(half, n))), "");
    EXPECT_NE(sym::integer_expression_problem(sym::max(c(0), symcore::div(n, s("m")))), "");
    EXPECT_NE(sym::integer_expression_problem(symcore::function_symbol("B", {symcore::pow(n, c(-2))})), "");
    // The exponent -1*k has a negative coefficient and is refused, while the bare k in the next
    // check passes although nothing is known about its sign.
    EXPECT_NE(sym::integer_expression_problem(symcore::pow(n, symcore::mul(c(-1), s("k")))), "");
    EXPECT_EQ(sym::integer_expression_problem(symcore::pow(n, s("k"))), "");
    // A rewrite may leave a division by zero where it is never evaluated; a text may not ask for one.
    const Expression by_zero = symcore::function_symbol("imod", {n, c(0)});
    EXPECT_EQ(sym::integer_expression_problem(by_zero), "");
    // The text rule finds the call inside the sum and quotes only that call, not the whole n +
    // imod(n, 0).
    EXPECT_EQ(sym::integer_text_problem(sym::add(n, by_zero)), "holds the division by zero imod(n, 0)");
    // An exponent equal to the limit is still accepted, as n**64 is among the texts above; refusal
    // starts one step later, at 65.
    EXPECT_EQ(
        sym::integer_expression_problem(symcore::pow(symcore::add(n, c(1)), c(sym::max_integer_exponent))),
        "");
}

}  // namespace
