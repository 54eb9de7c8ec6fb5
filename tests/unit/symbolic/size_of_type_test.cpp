/*
 * Checks the symbolic size of a type: a plain byte count for scalars, and for other types a term
 * that carries the type inside an expression. The terms have to behave as ordinary expressions, so
 * the tests compare, hash, substitute, print and parse them, then look inside to see whether the
 * type came through. term_of() builds such a term directly, while size_of_type() is the public way
 * in. size_of_term() tells a term that still holds its type from a function symbol that merely
 * looks like one.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "krel/ir/types/array.h"
#include "krel/ir/types/function.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/reference.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/structure.h"
#include "krel/ir/types/tensor.h"
#include "krel/symbolic/size_of_type_function.h"
#include "krel/symbolic/symbolic.h"

namespace {

namespace sym = krel::symbolic;
using krel::types::PrimitiveType;
using krel::types::Scalar;
using sym::Expression;

const sym::SizeOfTypeFunction* size_of_term(const Expression& e) {
    // Gives null for any other expression, which the tests use as the check itself. The pointer is
    // borrowed from e, so some owner of the term has to stay alive while it is used.
    return dynamic_cast<const sym::SizeOfTypeFunction*>(e.get());
}

Expression term_of(const krel::types::IType& type) {
    // Needed for scalars, because size_of_type() answers those with a number and never shows the
    // term.
    return symcore::make_rcp<const sym::SizeOfTypeFunction>(type);
}

TEST(SizeOfType, ScalarsAreByteCounts) {
    // The position is the numeric value of the PrimitiveType, so the array must follow the order
    // of the enumeration. Float, for example, prints as Scalar(14) further down, and entry 14 is 4
    // bytes.
    const long bytes[] = {0, 1, 1, 2, 4, 8, 16, 1, 2, 4, 8, 16, 2, 2, 4, 8, 10, 16, 16};
    for (std::uint32_t kind = 0; kind < 19; ++kind) {
        const Scalar scalar(static_cast<PrimitiveType>(kind));
        EXPECT_TRUE(sym::eq(sym::size_of_type(scalar), sym::integer(bytes[kind]))) << scalar.print();
    }
}

TEST(SizeOfType, InvalidKindIsRefused) {
    try {
        // 19 is the first value past the kinds covered above. A new kind would move this limit
        // together with the array and its loop bound.
        sym::size_of_type(Scalar(static_cast<PrimitiveType>(19)));
        // FAIL returns from the test rather than throwing, so the handler below sees only
        // exceptions from the call.
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Invalid primitive type");
    }
}

TEST(SizeOfTypeFunction, TermsOfDifferentTypesDiffer) {
    const Expression a = term_of(Scalar(PrimitiveType::Int32));
    const Expression b = term_of(Scalar(PrimitiveType::Int64));
    // The same kind as a, but with its own storage, alignment and initial text. None of these may
    // reach the comparison or the hash.
    const Expression a_again =
        term_of(Scalar(krel::types::StorageType::NV_Shared(), 16, "0", PrimitiveType::Int32));
    EXPECT_FALSE(sym::eq(a, b));
    EXPECT_NE(a->hash(), b->hash());
    EXPECT_NE(a->__cmp__(*b), 0);
    EXPECT_TRUE(sym::eq(a, a_again)) << "placement is not part of the type";
    EXPECT_EQ(a->hash(), a_again->hash());
    // Subtraction cancels equal terms. If both sizes compared equal, the difference between an
    // Int32 and an Int64 would vanish from an expression without notice.
    EXPECT_FALSE(sym::eq(sym::sub(a, b), sym::zero()));
    EXPECT_TRUE(sym::eq(sym::sub(a, a_again), sym::zero()));
    // The third entry equals the first, so the set keeps two.
    sym::ExpressionSet set = {a, b, a_again};
    EXPECT_EQ(set.size(), 2u);
}

TEST(SizeOfTypeFunction, OwnsItsType) {
    auto source = std::make_unique<Scalar>(krel::types::StorageType::CPU_Heap(), 8, "", PrimitiveType::Float);
    const Expression term = term_of(*source);
    // The source is destroyed before the term is read, so the term must hold a copy of its own.
    source.reset();
    ASSERT_NE(size_of_term(term), nullptr);
    EXPECT_EQ(size_of_term(term)->get_type().print(), "Scalar(Float)");
    // The storage survives in the held type even though equality and the printed key leave it out.
    EXPECT_EQ(size_of_term(term)->get_type().storage_type().value(), "CPU_Heap");
    EXPECT_EQ(symcore::str(*term), "sizeof(Scalar(14))");
}

TEST(SizeOfTypeFunction, SubstitutionKeepsTheType) {
    const auto n = sym::symbol("n");
    const Expression term = term_of(Scalar(PrimitiveType::Double));
    const Expression size = sym::subs(sym::mul(n, term), n, sym::integer(3));
    // Putting 3 for n gives 3 times the term, still a product: the term is not folded into the
    // byte count of a Double.
    ASSERT_TRUE(symcore::is_a<symcore::Mul>(*size));
    // The term does not contain n, so substitution must hand back something that still carries the
    // type.
    const Expression rebuilt = sym::subs(term, n, sym::integer(3));
    ASSERT_NE(size_of_term(rebuilt), nullptr);
    EXPECT_TRUE(size_of_term(rebuilt)->get_type() == Scalar(PrimitiveType::Double));
    EXPECT_TRUE(sym::eq(size, sym::mul(sym::integer(3), term)));
    for (const auto& factor : size->get_args()) {
        if (symcore::is_a<symcore::FunctionSymbol>(*factor)) {
            // A rebuilt factor could turn into a plain function symbol with the same name and
            // arguments, which would have lost its type. The cast tells the two apart.
            EXPECT_NE(size_of_term(factor), nullptr);
        }
    }
}

TEST(SizeOfTypeFunction, ParseRestoresTheType) {
    const Expression term = term_of(Scalar(PrimitiveType::UInt16));
    const Expression parsed = sym::parse("2*" + symcore::str(*term) + " + n");
    EXPECT_TRUE(sym::eq(parsed, sym::add(sym::mul(sym::integer(2), term), sym::symbol("n"))));
    // The loop checks nothing if no term was restored, so the flag makes sure at least one was
    // seen.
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

// One of each class and shape of key, each unequal to every other.
std::vector<std::unique_ptr<krel::types::IType>> composite_types() {
    using namespace krel::types;
    const Scalar f32(PrimitiveType::Float);
    const Scalar i64(PrimitiveType::Int64);
    const auto N = sym::symbol("N");
    std::vector<std::unique_ptr<IType>> types;
    types.push_back(std::make_unique<Pointer>());
    types.push_back(std::make_unique<Pointer>(f32));
    types.push_back(std::make_unique<Pointer>(Pointer(i64)));
    types.push_back(std::make_unique<Array>(f32, N));
    types.push_back(std::make_unique<Array>(f32, sym::integer(8)));
    types.push_back(std::make_unique<Array>(Array(i64, sym::add(N, sym::integer(1))), sym::integer(4)));
    // The structure names run from a plain identifier to dots, template punctuation, a word that
    // can also name a function, a leading digit, a zero byte and no characters at all. Each has to
    // survive printing and parsing unchanged.
    types.push_back(std::make_unique<Structure>("point"));
    types.push_back(std::make_unique<Structure>("struct.point_2"));
    types.push_back(std::make_unique<Structure>("std::shared_ptr<float>"));
    types.push_back(std::make_unique<Structure>("min"));
    types.push_back(std::make_unique<Structure>("3d"));
    // The explicit length of 3 keeps the zero byte and the b after it; built from the literal
    // alone, the name would end after a.
    types.push_back(std::make_unique<Structure>(std::string("a\0b", 3)));
    types.push_back(std::make_unique<Structure>(""));
    auto callable = std::make_unique<Function>(i64, false);
    callable->add_param(f32);
    callable->add_param(Pointer());
    types.push_back(std::move(callable));
    // Shares the return type of the callable above but differs in the flag and has no parameters,
    // so both must be part of the key.
    types.push_back(std::make_unique<Function>(i64, true));
    types.push_back(std::make_unique<Function>(Scalar(PrimitiveType::Void), false));
    types.push_back(std::make_unique<Tensor>(f32, std::vector<Expression>{N, sym::integer(3)}));
    // Element type and extents match the tensor above. Only the further arguments set the two
    // apart.
    types.push_back(std::make_unique<Tensor>(f32, std::vector<Expression>{N, sym::integer(3)},
                                             std::vector<Expression>{sym::integer(1), N}, sym::integer(2)));
    // An empty list of extents has to read back as an empty list.
    types.push_back(std::make_unique<Tensor>(i64, std::vector<Expression>{}));
    types.push_back(std::make_unique<krel::codegen::Reference>(f32));
    // Wraps the same f32 as the entry above and differs in placement. The two must stay apart,
    // unlike scalars, where placement does not count.
    types.push_back(std::make_unique<krel::codegen::Reference>(StorageType::CPU_Stack(), 16, "", f32));
    return types;
}

TEST(SizeOfTypeFunction, CompositeTypesRoundTripAndStayApart) {
    const auto types = composite_types();
    std::vector<Expression> terms;
    for (const auto& type : types) {
        const Expression term = sym::size_of_type(*type);
        // Stops the test before the next line would dereference a null pointer.
        ASSERT_NE(size_of_term(term), nullptr) << type->print();
        EXPECT_TRUE(size_of_term(term)->get_type() == *type) << type->print();
        const std::string text = symcore::str(*term);
        const Expression parsed = sym::parse(text);
        EXPECT_TRUE(sym::eq(parsed, term)) << text << " read back as " << parsed;
        // Printing the parsed term gives the same text again, so the form is stable over repeated
        // round trips.
        EXPECT_EQ(symcore::str(*parsed), text);
        ASSERT_NE(size_of_term(parsed), nullptr) << text;
        EXPECT_TRUE(size_of_term(parsed)->get_type() == *type) << text;
        terms.push_back(term);
    }
    // Starting b at a + 1 visits each pair once: 21 types make 210 pairs.
    for (std::size_t a = 0; a < terms.size(); ++a) {
        for (std::size_t b = a + 1; b < terms.size(); ++b) {
            EXPECT_FALSE(sym::eq(terms[a], terms[b])) << types[a]->print() << " vs " << types[b]->print();
        }
    }
}

// A count that holds a size-of term of its own reads back with both terms carrying their types.
TEST(SizeOfTypeFunction, ParseRestoresNestedTerms) {
    using namespace krel::types;
    const Expression inner = sym::size_of_type(Structure("point"));
    // The count is itself a product of a size-of term and N, so the key of the array contains the
    // key of the structure.
    const Array array(Scalar(PrimitiveType::Int8), sym::mul(inner, sym::symbol("N")));
    const Expression parsed = sym::parse(symcore::str(*sym::size_of_type(array)));
    ASSERT_NE(size_of_term(parsed), nullptr);
    // The reference points into parsed, which must stay alive. The cast throws if the restored
    // type is not an Array, which also fails the test.
    const auto& read = dynamic_cast<const Array&>(size_of_term(parsed)->get_type());
    bool found = false;
    for (const auto& f : symcore::atoms<symcore::FunctionSymbol>(*read.num_elements())) {
        if (const auto* term = size_of_term(f)) {
            found = true;
            EXPECT_TRUE(term->get_type() == Structure("point"));
        }
    }
    EXPECT_TRUE(found) << read.num_elements();
}

TEST(SizeOfTypeFunction, LongStructureNamesRoundTrip) {
    // The name has 20009 characters, with punctuation near both ends, so neither its length nor
    // its characters may cut it short.
    const krel::types::Structure long_name("ns::" + std::string(20000, 'x') + "<int>");
    const Expression parsed = sym::parse(symcore::str(*sym::size_of_type(long_name)));
    ASSERT_NE(size_of_term(parsed), nullptr);
    EXPECT_TRUE(size_of_term(parsed)->get_type() == long_name);
}

TEST(SizeOfTypeFunction, OnlyCountsAndExtentsAddSymbols) {
    using namespace krel::types;
    const auto N = sym::symbol("N");
    // The name of a structure is part of the key but no variable, so code that gathers free
    // symbols must not see it. In the array below, only the count N is one.
    EXPECT_TRUE(sym::atoms(sym::size_of_type(Structure("point"))).empty());
    EXPECT_TRUE(sym::atoms(sym::size_of_type(Pointer(Scalar(PrimitiveType::Int8)))).empty());
    const auto atoms = sym::atoms(sym::size_of_type(Array(Scalar(PrimitiveType::Float), N)));
    ASSERT_EQ(atoms.size(), 1u);
    EXPECT_TRUE(sym::eq(*atoms.begin(), N));
}

// Substituting into a count rebuilds the term around the type with the new count; a count that becomes
// something no type can hold leaves a plain function symbol rather than a wrong type.
TEST(SizeOfTypeFunction, SubstitutionReachesCounts) {
    using namespace krel::types;
    const auto N = sym::symbol("N");
    const Scalar f32(PrimitiveType::Float);
    const Expression term = sym::size_of_type(Array(f32, N));
    const Expression replaced = sym::subs(term, N, sym::integer(16));
    ASSERT_NE(size_of_term(replaced), nullptr);
    EXPECT_TRUE(size_of_term(replaced)->get_type() == Array(f32, sym::integer(16)));
    // A term reached by substitution must equal one built afresh for 16 elements; otherwise the
    // same size would appear as two different terms.
    EXPECT_TRUE(sym::eq(replaced, sym::size_of_type(Array(f32, sym::integer(16)))));

    const Expression tensor = sym::size_of_type(Tensor(f32, std::vector<Expression>{N}));
    const Expression reshaped = sym::subs(tensor, N, sym::symbol("M"));
    ASSERT_NE(size_of_term(reshaped), nullptr);
    EXPECT_TRUE(size_of_term(reshaped)->get_type() == Tensor(f32, std::vector<Expression>{sym::symbol("M")}));

    // The structure name sits in the key as a function symbol without arguments, so substitution
    // can reach it. Replacing it by -3 leaves a key that names no structure.
    const Expression broken =
        sym::subs(sym::size_of_type(Structure("point")),
                  symcore::function_symbol("point", symcore::vec_basic{}), sym::integer(-3));
    ASSERT_TRUE(symcore::is_a<symcore::FunctionSymbol>(*broken));
    EXPECT_EQ(size_of_term(broken), nullptr);
}

}  // namespace
