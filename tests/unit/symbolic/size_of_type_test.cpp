#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "krel/ir/types/scalar.h"
#include "krel/symbolic/size_of_type_function.h"
#include "krel/symbolic/symbolic.h"

namespace {

namespace sym = krel::symbolic;
using krel::types::PrimitiveType;
using krel::types::Scalar;
using sym::Expression;

const sym::SizeOfTypeFunction* size_of_term(const Expression& e) {
    return dynamic_cast<const sym::SizeOfTypeFunction*>(e.get());
}

Expression term_of(const krel::types::IType& type) {
    return symcore::make_rcp<const sym::SizeOfTypeFunction>(type);
}

TEST(SizeOfType, ScalarsAreByteCounts) {
    const long bytes[] = {0, 1, 1, 2, 4, 8, 16, 1, 2, 4, 8, 16, 2, 2, 4, 8, 10, 16, 16};
    for (std::uint32_t kind = 0; kind < 19; ++kind) {
        const Scalar scalar(static_cast<PrimitiveType>(kind));
        EXPECT_TRUE(sym::eq(sym::size_of_type(scalar), sym::integer(bytes[kind]))) << scalar.print();
    }
}

TEST(SizeOfType, InvalidKindIsRefused) {
    try {
        sym::size_of_type(Scalar(static_cast<PrimitiveType>(19)));
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Invalid primitive type");
    }
}

TEST(SizeOfTypeFunction, TermsOfDifferentTypesDiffer) {
    const Expression a = term_of(Scalar(PrimitiveType::Int32));
    const Expression b = term_of(Scalar(PrimitiveType::Int64));
    const Expression a_again =
        term_of(Scalar(krel::types::StorageType::NV_Shared(), 16, "0", PrimitiveType::Int32));
    EXPECT_FALSE(sym::eq(a, b));
    EXPECT_NE(a->hash(), b->hash());
    EXPECT_NE(a->__cmp__(*b), 0);
    EXPECT_TRUE(sym::eq(a, a_again)) << "placement is not part of the type";
    EXPECT_EQ(a->hash(), a_again->hash());
    EXPECT_FALSE(sym::eq(sym::sub(a, b), sym::zero()));
    EXPECT_TRUE(sym::eq(sym::sub(a, a_again), sym::zero()));
    sym::ExpressionSet set = {a, b, a_again};
    EXPECT_EQ(set.size(), 2u);
}

TEST(SizeOfTypeFunction, OwnsItsType) {
    auto source = std::make_unique<Scalar>(krel::types::StorageType::CPU_Heap(), 8, "", PrimitiveType::Float);
    const Expression term = term_of(*source);
    source.reset();
    ASSERT_NE(size_of_term(term), nullptr);
    EXPECT_EQ(size_of_term(term)->get_type().print(), "Scalar(Float)");
    EXPECT_EQ(size_of_term(term)->get_type().storage_type().value(), "CPU_Heap");
    EXPECT_EQ(symcore::str(*term), "sizeof(Scalar(14))");
}

TEST(SizeOfTypeFunction, SubstitutionKeepsTheType) {
    const auto n = sym::symbol("n");
    const Expression term = term_of(Scalar(PrimitiveType::Double));
    const Expression size = sym::subs(sym::mul(n, term), n, sym::integer(3));
    ASSERT_TRUE(symcore::is_a<symcore::Mul>(*size));
    const Expression rebuilt = sym::subs(term, n, sym::integer(3));
    ASSERT_NE(size_of_term(rebuilt), nullptr);
    EXPECT_TRUE(size_of_term(rebuilt)->get_type() == Scalar(PrimitiveType::Double));
    EXPECT_TRUE(sym::eq(size, sym::mul(sym::integer(3), term)));
    for (const auto& factor : size->get_args()) {
        if (symcore::is_a<symcore::FunctionSymbol>(*factor)) {
            EXPECT_NE(size_of_term(factor), nullptr);
        }
    }
}

TEST(SizeOfTypeFunction, ParseRestoresTheType) {
    const Expression term = term_of(Scalar(PrimitiveType::UInt16));
    const Expression parsed = sym::parse("2*" + symcore::str(*term) + " + n");
    EXPECT_TRUE(sym::eq(parsed, sym::add(sym::mul(sym::integer(2), term), sym::symbol("n"))));
    bool found = false;
    for (const auto& f : symcore::atoms<symcore::FunctionSymbol>(*parsed)) {
        if (const auto* restored = size_of_term(f)) {
            found = true;
            EXPECT_TRUE(restored->get_type() == Scalar(PrimitiveType::UInt16));
        }
    }
    EXPECT_TRUE(found);
    EXPECT_TRUE(sym::atoms(term).empty()) << "the key adds no symbols";
}

}  // namespace
