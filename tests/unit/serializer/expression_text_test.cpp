/*
 * Pins down the text form of symbolic expressions, first as exact strings and then by reading the
 * text back and comparing expressions. JSONSerializer::expression() prints and json_to_expr()
 * parses a JSON string, so the two must agree on every form used here. Exact text is checked where
 * the spelling matters; elsewhere sym::eq compares the expressions themselves.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "krel/ir/types/array.h"
#include "krel/ir/types/scalar.h"
#include "krel/serializer/json_serializer.h"
#include "krel/serializer/json_symbolic_printer.h"
#include "krel/symbolic/size_of_type_function.h"
#include "krel/symbolic/symbolic.h"

namespace {

namespace sym = krel::symbolic;
using krel::serializer::JSONSerializer;
using sym::Expression;

Expression c(long v) {
    return sym::integer(v);
}
Expression s(const char* name) {
    return sym::symbol(name);
}

TEST(ExpressionText, PrintedForms) {
    // The variable x stands for the symbol "c", since the name c is taken by the integer helper.
    const Expression i = s("i"), n = s("N"), a = s("a"), b = s("b"), x = s("c");
    struct Row {
        Expression expression;
        const char* text;
    };
    // Greater-than forms come out with their sides swapped: i > N prints as "(N < i)" and i >= 0
    // as "(0 <= i)". A maximum of three prints as nested calls of two arguments each.
    const Row rows[] = {
        {sym::Lt(i, n), "(i < N)"},
        {sym::Gt(i, n), "(N < i)"},
        {sym::Ge(i, c(0)), "(0 <= i)"},
        {sym::Eq(i, c(0)), "(i == 0)"},
        {sym::Ne(i, c(0)), "(i != 0)"},
        {sym::min(a, b), "min(a, b)"},
        {symcore::max({a, b, x}), "max(a, max(b, c))"},
        {symcore::div(c(1), c(2)), "1/2"},
        {symcore::ceiling(symcore::div(i, c(2))), "ceiling(i/2)"},
        {symcore::Nan, "nan"},
        {sym::__true__(), "True"},
        {sym::add(i, c(1)), "1 + i"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(JSONSerializer::expression(row.expression), row.text);

    // Comparisons inside a larger condition keep their own parentheses.
    const std::string conjunction = JSONSerializer::expression(sym::And(sym::Lt(i, n), sym::Ge(i, c(0))));
    // Searches for the parts, so the order of the operands and the way they are joined stay open.
    EXPECT_NE(conjunction.find("(i < N)"), std::string::npos) << conjunction;
    EXPECT_NE(conjunction.find("(0 <= i)"), std::string::npos) << conjunction;
}

// The core folds a one-argument minimum to its argument (a Min node always holds two or more), so the
// text never carries a bare "min(a)".
TEST(ExpressionText, MinimumOfOneArgumentIsThatArgument) {
    const Expression single = symcore::min(symcore::vec_basic{s("a")});
    EXPECT_EQ(JSONSerializer::expression(single), "a");
}

// Every kind the IR can hold reads back to an equal expression: clone() and cut-out rest on this.
TEST(ExpressionText, RoundTripsEveryKind) {
    const Expression i = s("i"), n = s("N"), m = s("M");
    const krel::types::Scalar float_type(krel::types::PrimitiveType::Float);
    // Several entries probe limits of the text form: an integer of 30 digits that no 64-bit type
    // can hold, doubles such as 0.1 that need enough digits to come back exactly, a symbol name
    // with a dot in it, and a function without arguments.
    const std::vector<Expression> expressions = {
        c(0),
        c(-7),
        symcore::integer(symcore::integer_class("123456789012345678901234567890")),
        symcore::div(c(-3), c(4)),
        symcore::real_double(0.1),
        symcore::real_double(-2.5e-300),
        symcore::Inf,
        symcore::NegInf,
        symcore::Nan,
        s("threadIdx.x"),
        sym::add(sym::mul(c(2), i), sym::mul(symcore::div(c(1), c(3)), n)),
        sym::sub(i, sym::add(n, m)),
        sym::mul(sym::pow(i, c(-1)), n),
        sym::pow(sym::add(i, c(1)), c(2)),
        sym::pow(i, symcore::div(c(1), c(3))),
        sym::pow(n, symcore::div(c(1), c(2))),
        symcore::function_symbol("idiv", {i, c(4)}),
        symcore::function_symbol("f", symcore::vec_basic{}),
        sym::min(i, sym::add(n, c(-1))),
        symcore::max({i, n, m}),
        symcore::min({c(3), i, n}),
        symcore::ceiling(symcore::div(n, c(8))),
        sym::__true__(),
        sym::__false__(),
        sym::Lt(i, n),
        sym::Le(sym::add(i, c(1)), n),
        sym::Eq(sym::Lt(i, n), sym::__true__()),
        sym::Ne(i, m),
        sym::And(sym::Lt(i, n), sym::Ge(i, c(0))),
        sym::Or(sym::Eq(i, c(0)), sym::Lt(m, i)),
        sym::Not(symcore::logical_xor({sym::Lt(i, n), sym::Lt(m, c(2))})),
        sym::mul(sym::mul(m, n), sym::Lt(m, c(8))),
        sym::size_of_type(krel::types::Array(float_type, n)),
    };
    for (const auto& e : expressions) {
        const std::string text = JSONSerializer::expression(e);
        const Expression back = JSONSerializer().json_to_expr(nlohmann::json(text));
        // The nested text of a three-argument maximum must fold back into an expression equal to
        // the flat one. Nan has to equal itself here, unlike a floating-point NaN compared with
        // ==.
        EXPECT_TRUE(sym::eq(back, e)) << text << " read back as " << JSONSerializer::expression(back);
    }
}

// Texts that stored files may hold in the code printer's C forms still read.
TEST(ExpressionText, ReadsCStyleBooleans) {
    const Expression i = s("i"), n = s("N");
    // The negated equality !(i == 0) must read as the same expression as i != 0, with the doubled
    // parentheses making no difference.
    const Expression back = JSONSerializer().json_to_expr(nlohmann::json("(((i < N)) && (!((i == 0))))"));
    EXPECT_TRUE(sym::eq(back, sym::And(sym::Lt(i, n), sym::Ne(i, c(0)))));
    EXPECT_TRUE(sym::eq(JSONSerializer().json_to_expr(nlohmann::json("((i < N)) || ((N < i))")),
                        sym::Or(sym::Lt(i, n), sym::Lt(n, i))));
}

TEST(ExpressionText, NonStringIsRefused) {
    try {
        JSONSerializer().json_to_expr(nlohmann::json(3));
        FAIL() << "a number was read as an expression";
    } catch (const std::runtime_error& error) {
        // Compares the characters; EXPECT_EQ on two C strings would compare their addresses.
        EXPECT_STREQ(error.what(), "JSON expression: expected a string, found number");
    }
    // A string passes the type check, so malformed text fails later, in the parser, with that
    // parser's own exception type.
    EXPECT_THROW(JSONSerializer().json_to_expr(nlohmann::json("i +")), symcore::ParseError);
}

}  // namespace
