// Shorthands, symbols and the row table shared by the tests of simplification, polynomials, factoring and
// clauses: every row names a case, the expression a function produced and the one expected.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krel/symbolic/symbolic.h"
#include "krel/testing/integer_box.h"

namespace simplification_test {

namespace sym = krel::symbolic;
using krel::testing::first_difference;
using krel::testing::IntegerBox;
using sym::Expression;
using sym::Symbol;

// The symbols the tests speak of.
class Symbols : public testing::Test {
protected:
    Symbol x = sym::symbol("x");
    Symbol y = sym::symbol("y");
    Symbol z = sym::symbol("z");
    Symbol a = sym::symbol("a");
    Symbol b = sym::symbol("b");
    Symbol i = sym::symbol("i");
    Symbol j = sym::symbol("j");
    Symbol n = sym::symbol("N");
    Symbol m = sym::symbol("M");
};

inline Expression I(long value) {
    return krel::symbolic::integer(value);
}
inline Expression big(const char* digits) {
    return symcore::integer(symcore::integer_class(digits));
}
inline Expression fn(const char* name, symcore::vec_basic args) {
    return symcore::function_symbol(name, std::move(args));
}
// add, sub, mul and pow are symcore's, found through the argument type.

struct Row {
    std::string name;
    Expression actual;
    Expression expected;
};

// Structural equality; a null expected value asks for a null result.
inline void expect_rows(const std::vector<Row>& rows) {
    for (const auto& row : rows) {
        if (row.expected.is_null() || row.actual.is_null()) {
            EXPECT_TRUE(row.expected.is_null() && row.actual.is_null())
                << row.name << ": got "
                << (row.actual.is_null() ? std::string("null") : row.actual->__str__());
            continue;
        }
        EXPECT_TRUE(krel::symbolic::eq(row.actual, row.expected))
            << row.name << ": got " << row.actual << ", expected " << row.expected;
    }
}

}  // namespace simplification_test
