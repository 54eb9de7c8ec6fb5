/*
 * Pins how symbols and function symbols are built, named and compared in the symbolic layer. Two
 * notions of sameness run through the tests: == on handles tells objects apart, while sym::eq
 * compares what they stand for. The symbol tests show that null pointers and GPU indices are
 * recognised by name. The function symbol tests take the nodes down to their symcore form and
 * check that they match plain function symbols, which lets a substitution return a plain node that
 * is still equal.
 */
#include <gtest/gtest.h>

#include <string>

#include "krel/ir/exceptions.h"
#include "krel/symbolic/function_symbols.h"
#include "krel/symbolic/symbolic.h"

namespace {

namespace sym = krel::symbolic;

// The refusal is part of the contract down to its message, which starts with the offending name.
TEST(Symbol, ReservedNamesAreRefused) {
    for (const std::string name : {"null", "NULL", "nullptr"}) {
        try {
            sym::symbol(name);
            // Reached only when symbol() returns normally. An exception of another type is not
            // caught here and fails the test through googletest.
            ADD_FAILURE() << name;
        } catch (const krel::InvalidKRELException& e) {
            EXPECT_EQ(std::string(e.what()), name + " is not a valid symbol");
        }
    }
}

TEST(Symbol, EverythingElseIsAccepted) {
    // Only whole names are refused, case included: "Null" differs from "NULL" by case alone, and
    // "nullptr_t" merely starts with a refused name.
    for (const std::string name :
         {"Null", "nullptr_t", "nullptrs", "NULL_", "", "a.b", "x", "__tavio_nullptr", "nul"}) {
        EXPECT_EQ(sym::symbol(name)->get_name(), name);
    }
}

TEST(Symbol, EachCallMakesANewEqualObject) {
    const auto a = sym::symbol("i");
    const auto b = sym::symbol("i");
    // Code that looks for a symbol must use sym::eq, because == is false for two separately made
    // symbols of one name.
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(sym::eq(a, b));
}

TEST(Symbol, NullPointer) {
    const auto null = sym::__nullptr__();
    EXPECT_EQ(null->get_name(), "__tavio_nullptr");
    EXPECT_TRUE(sym::is_pointer(null));
    EXPECT_TRUE(sym::is_nullptr(null));
    // The name alone decides: a hand-made symbol with the same spelling counts as null, and one
    // extra underscore is enough to lose that.
    EXPECT_TRUE(sym::is_nullptr(sym::symbol("__tavio_nullptr")));
    EXPECT_FALSE(sym::is_pointer(sym::symbol("p")));
    EXPECT_FALSE(sym::is_nullptr(sym::symbol("__tavio_nullptr_")));
}

TEST(Symbol, GpuIndexSymbols) {
    // The accessors are kept as function pointers so that each row can be called twice, which the
    // freshness check below needs.
    const std::pair<sym::Symbol (*)(), const char*> accessors[] = {
        {sym::threadIdx_x, "threadIdx.x"}, {sym::threadIdx_y, "threadIdx.y"},
        {sym::threadIdx_z, "threadIdx.z"}, {sym::blockDim_x, "blockDim.x"},
        {sym::blockDim_y, "blockDim.y"},   {sym::blockDim_z, "blockDim.z"},
        {sym::blockIdx_x, "blockIdx.x"},   {sym::blockIdx_y, "blockIdx.y"},
        {sym::blockIdx_z, "blockIdx.z"},   {sym::gridDim_x, "gridDim.x"},
        {sym::gridDim_y, "gridDim.y"},     {sym::gridDim_z, "gridDim.z"},
    };
    for (const auto& [make, name] : accessors) {
        const auto s = make();
        EXPECT_EQ(s->get_name(), name);
        EXPECT_FALSE(s == make()) << "a fresh symbol per call";
        EXPECT_TRUE(sym::is_nv(s)) << name;
        EXPECT_TRUE(sym::is_nv(sym::symbol(name))) << name;
    }
    // Near misses: no axis, an underscore for the dot, an axis outside x, y and z, wrong case, and
    // a trailing extra part.
    for (const char* name : {"threadIdx", "threadIdx_x", "gridDim.w", "blockdim.x", "x", "threadIdx.x.y"}) {
        EXPECT_FALSE(sym::is_nv(sym::symbol(name))) << name;
    }
}

TEST(FunctionSymbols, BuildUnfoldedVocabulary) {
    const auto x = sym::symbol("x");
    const auto p = sym::symbol("p");
    struct Case {
        sym::Expression made;
        const char* name;
        sym::Expression arg;
    };
    // The order of the rows matters: the casts after the loop pick them by index to check the
    // concrete class of each.
    const Case cases[] = {
        {sym::zext_i64(sym::integer(5)), "zext_i64", sym::integer(5)},
        {sym::trunc_i32(x), "trunc_i32", x},
        {sym::dynamic_sizeof(p), "dynamic_sizeof", p},
        {sym::malloc_usable_size(p), "malloc_usable_size", p},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(symcore::is_a<symcore::FunctionSymbol>(*c.made)) << c.name;
        const auto& f = symcore::down_cast<const symcore::FunctionSymbol&>(*c.made);
        EXPECT_EQ(f.get_name(), c.name);
        ASSERT_EQ(f.get_args().size(), 1u);
        EXPECT_TRUE(sym::eq(f.get_args()[0], c.arg));
        // Equal to, hashed and ordered like the plain function symbol of that name.
        const auto plain = symcore::function_symbol(c.name, c.arg);
        // Equality is asked from both sides because a subclass may override it, and the answer
        // could then depend on which operand is on the left.
        EXPECT_TRUE(sym::eq(c.made, plain)) << c.name;
        EXPECT_TRUE(sym::eq(plain, c.made)) << c.name;
        EXPECT_EQ(c.made->hash(), plain->hash()) << c.name;
        EXPECT_EQ(c.made->__cmp__(*plain), 0) << c.name;
    }
    EXPECT_NE(dynamic_cast<const sym::ZExtI64Function*>(cases[0].made.get()), nullptr);
    EXPECT_NE(dynamic_cast<const sym::TruncI32Function*>(cases[1].made.get()), nullptr);
    EXPECT_NE(dynamic_cast<const sym::DynamicSizeOfFunction*>(cases[2].made.get()), nullptr);
    EXPECT_NE(dynamic_cast<const sym::MallocUsableSizeFunction*>(cases[3].made.get()), nullptr);
}

TEST(FunctionSymbols, SubstitutionRebuildsPlainSymbolOfTheSameName) {
    const auto x = sym::symbol("x");
    const auto y = sym::symbol("y");
    const auto rebuilt = sym::subs(sym::zext_i64(x), x, y);
    ASSERT_TRUE(symcore::is_a<symcore::FunctionSymbol>(*rebuilt));
    // The rebuilt node has lost its subclass, so code must recognise such a node by its name and
    // not by a dynamic_cast.
    EXPECT_EQ(dynamic_cast<const sym::ZExtI64Function*>(rebuilt.get()), nullptr);
    EXPECT_EQ(symcore::down_cast<const symcore::FunctionSymbol&>(*rebuilt).get_name(), "zext_i64");
    EXPECT_TRUE(sym::eq(rebuilt, sym::zext_i64(y)));
    EXPECT_EQ(symcore::str(*rebuilt), "zext_i64(y)");
}

}  // namespace
