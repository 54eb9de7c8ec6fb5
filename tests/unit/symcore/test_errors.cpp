/*
 * Checks which exception type and which exact message symcore raises for refused operations, and
 * that simplify raises none. The first test is driven by a table: one loop runs each row's call
 * and compares the exception it throws with the type and text the row expects. The static
 * assertions fix the class relations at compile time, so a handler for SymEngineException also
 * receives the parse, not-implemented and division errors.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeindex>
#include <vector>

#include "symcore/symcore.h"

namespace symcore {
namespace {

static_assert(std::is_base_of_v<std::exception, SymEngineException>);
// The failed casts in the table below raise std::runtime_error itself, so a handler for
// SymEngineException does not receive them, and a handler for std::runtime_error does not receive
// a plain SymEngineException.
static_assert(!std::is_base_of_v<std::runtime_error, SymEngineException>);
static_assert(std::is_base_of_v<SymEngineException, ParseError>);
static_assert(std::is_base_of_v<SymEngineException, NotImplementedError>);
static_assert(std::is_base_of_v<SymEngineException, DivisionByZeroError>);

struct ErrorRow {
    std::string what;
    std::function<void()> call;
    // std::type_info cannot be copied; std::type_index wraps it, so that a row can be stored in a
    // vector and compared with ==.
    std::type_index type;
    std::string message;
};

TEST(Errors, TypesAndMessages) {
    auto x = symbol("x"), y = symbol("y");
    // One past the largest signed 64-bit value. The negative row derives -(2**63) - 1 from it, one
    // below the smallest, so both ends of the range are probed just outside.
    auto too_big = integer(integer_class("9223372036854775808", 10));     // 2**63
    auto too_big_u = integer(integer_class("18446744073709551616", 10));  // 2**64
    auto x1 = Lt(x, integer(1));
    using SE = SymEngineException;
    std::vector<ErrorRow> rows{
        {"cast of null", [] { rcp_dynamic_cast<const Symbol>(RCP<const Basic>()); },
         typeid(std::runtime_error), "rcp_dynamic_cast: cannot convert."},
        {"cast to another class", [&] { rcp_dynamic_cast<const Boolean>(RCP<const Basic>(x)); },
         typeid(std::runtime_error), "rcp_dynamic_cast: cannot convert."},
        {"as_int", [&] { too_big->as_int(); }, typeid(SE), "as_int: Integer larger than int"},
        {"as_int negative", [&] { integer(-(too_big->as_integer_class()) - 1)->as_int(); }, typeid(SE),
         "as_int: Integer larger than int"},
        {"as_uint negative", [] { integer(-1)->as_uint(); }, typeid(SE), "as_uint: negative Integer"},
        {"as_uint", [&] { too_big_u->as_uint(); }, typeid(SE), "as_uint: Integer larger than uint"},
        {"unknown character", [] { parse("x $"); }, typeid(ParseError), "Unknown token: '$'"},
        {"syntax error", [] { parse("x +"); }, typeid(ParseError), "Parsing Unsuccessful"},
        {"logical operator on a non-Boolean", [] { parse("x | (y < 1)"); }, typeid(ParseError),
         "Parsing Unsuccessful: expected a Boolean operand"},
        {"Lt on a Boolean", [&] { Lt(x1, y); }, typeid(SE), "Invalid comparison of Boolean objects."},
        {"Le on NaN", [&] { Le(Nan, y); }, typeid(SE), "Invalid NaN comparison."},
        {"Gt on zoo", [&] { Gt(ComplexInf, y); }, typeid(SE), "Invalid comparison of complex zoo."},
        {"empty max", [] { max(vec_basic{}); }, typeid(SE), "Empty vec_basic passed to max!"},
        {"empty min", [] { min(vec_basic{}); }, typeid(SE), "Empty vec_basic passed to min!"},
        {"non-Boolean under a rebuilt And",
         [&] {
             // Replacing the relation x < 1 by the plain symbol x gives the And an operand that is
             // no Boolean.
             subs(logical_and({x1, Lt(y, integer(2))}), map_basic_basic{{x1, x}});
         },
         typeid(SE), "expected an object of type Boolean"},
        {"ceiling of a Boolean", [&] { ceiling(x1); }, typeid(SE),
         "Boolean objects not allowed in this context."},
        {"non-polynomial", [&] { from_basic<MExprPoly>(pow(x, integer(-1)), {x}); }, typeid(SE),
         "Not a polynomial"},
        {"linsolve counts", [&] { linsolve({x}, {}); }, typeid(SE),
         "linsolve: number of equations differs from number of symbols"},
        {"linsolve non-linear", [&] { linsolve({mul(x, x)}, {rcp_static_cast<const Symbol>(x)}); },
         typeid(SE), "linsolve: system is not linear in the given symbols"},
        {"linsolve singular", [&] { linsolve({y}, {rcp_static_cast<const Symbol>(x)}); }, typeid(SE),
         "linsolve: system has no unique solution"},
        {"rational(n, 0)", [] { rational(3, 0); }, typeid(DivisionByZeroError), "Division by zero"},
        {"complex power", [] { pow(real_double(-1.0), rational(1, 2)); }, typeid(NotImplementedError),
         "Not supported: complex result"},
        {"parse without convert_xor", [] { parse("x", false); }, typeid(NotImplementedError),
         "Not supported"},
    };
    for (const auto& row : rows) {
        try {
            row.call();
            // Reached when the call returned normally. The failure is recorded without leaving the
            // loop, so the remaining rows still run.
            ADD_FAILURE() << row.what << ": no exception";
        } catch (const std::exception& e) {
            // typeid on a polymorphic reference gives the dynamic type, so the match is exact: a
            // row expecting SymEngineException fails on a ParseError, although that derives from
            // it.
            EXPECT_EQ(std::type_index(typeid(e)), row.type) << row.what << ": " << typeid(e).name();
            EXPECT_EQ(std::string(e.what()), row.message) << row.what;
        }
    }
}

TEST(Errors, SimplifyNeverThrowsAndKeepsTheObject) {
    for (const auto& e : vec_basic{symbol("x"), add(symbol("x"), integer(1)), Nan, ComplexInf, boolTrue,
                                   function_symbol("sizeof", vec_basic{})}) {
        RCP<const Basic> result;
        EXPECT_NO_THROW(result = simplify(e));
        // Uses == on the handles, not eq on the expressions they point to, since the test is about
        // getting the same object back.
        EXPECT_TRUE(result == e);
        EXPECT_TRUE(simplify(e, nullptr) == e);
    }
}

}  // namespace
}  // namespace symcore
