#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krel/ir/types/scalar.h"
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
Expression big(const char* digits) {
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
    ASSERT_TRUE(symcore::is_a<symcore::FunctionSymbol>(*parsed));
    EXPECT_EQ(symcore::down_cast<const symcore::FunctionSymbol&>(*parsed).get_name(), "idiv");
}

TEST(Parse, MalformedTextThrows) {
    for (const char* text : {"N +", "(x", "", "2x", "$"}) {
        EXPECT_THROW(sym::parse(text), symcore::ParseError) << text;
    }
}

// Text that merely looks like a size-of term stays a plain function symbol.
TEST(Parse, SizeofWithoutTypeKeyStaysPlain) {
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
        EXPECT_EQ(dynamic_cast<const sym::SizeOfTypeFunction*>(parsed.get()), nullptr) << text;
    }
}

// Printing then parsing gives back an equal expression for every kind the IR holds.
TEST(Parse, RoundTripsEveryKind) {
    const auto i = s("i"), j = s("j"), n = s("n"), m = s("m"), x = s("x"), y = s("y"), z = s("z"), N = s("N");
    const auto M = s("M"), p = s("p");
    const Scalar int32(PrimitiveType::Int32);
    const std::vector<Expression> table = {
        // numbers
        c(0),
        c(-5),
        c(1024),
        big("1180591620717411303424"),
        big("-1267650600228229401496703205376"),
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
            continue;
        }
        EXPECT_TRUE(sym::eq(parsed, e)) << text << " read back as " << parsed;
        EXPECT_EQ(symcore::str(*parsed), text);
    }
    (void)p;
}

}  // namespace
