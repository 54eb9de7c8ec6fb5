/*
 * Checks the composite IR types: arrays, pointers, functions, structures, structure definitions
 * and references. One table covers the answers they give through the common IType interface, and
 * the later tests take each class in turn. The recurring themes are which properties count for
 * equality, whether a clone is independent of its source, and how far symbol replacement reaches
 * into nested types. Error cases pin the exception type as well, since it differs between classes
 * for similar mistakes.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "krel/ir/types/array.h"
#include "krel/ir/types/function.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/reference.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/structure.h"
#include "krel/symbolic/symbolic.h"

namespace {

using krel::codegen::Reference;
using krel::symbolic::Expression;
using krel::symbolic::integer;
using krel::symbolic::symbol;
using krel::types::Array;
using krel::types::IType;
using krel::types::Pointer;
using krel::types::PrimitiveType;
using krel::types::Scalar;
using krel::types::StorageType;
using krel::types::Structure;
using krel::types::StructureDefinition;
using krel::types::TypeID;
using FunctionType = krel::types::Function;

const Scalar i8(PrimitiveType::Int8);
const Scalar i32(PrimitiveType::Int32);
// Has the width of i32 and differs only in signedness, so comparing types built on the two shows
// that signedness counts for equality.
const Scalar u32(PrimitiveType::UInt32);
const Scalar f32(PrimitiveType::Float);
const Scalar f64(PrimitiveType::Double);
const Scalar void_scalar(PrimitiveType::Void);

// Taking both sides as IType lets objects of different classes, such as an Array and a Pointer, be
// compared through the same base operator.
bool equal(const IType& a, const IType& b) {
    return a == b;
}

// Interface answers of every composite class, one row per type.
TEST(CompositeTypes, InterfaceAnswers) {
    const Expression n = symbol("n");
    const FunctionType callable(i32, false);
    // Passed as IType: a Pointer or Reference argument would pick the move constructor instead.
    const Pointer to_i8(i8);
    const Reference to_i32(i32);
    // Each row owns its type through a unique_ptr, which makes the row move-only. A plain array
    // can be filled from such rows, while a vector built from a braced list would have to copy
    // them.
    struct Case {
        std::unique_ptr<IType> type;
        TypeID id;
        bool pointer_like;
        bool is_symbol;
        PrimitiveType kind;
        std::string text;
    };
    // The primitive type is looked up through nesting: the array of arrays answers Double and the
    // pointer to a pointer answers Int8. An opaque pointer, a function and a structure answer
    // Void, the function even though it returns Int32. Printed arrays leave out their element
    // count.
    Case cases[] = {
        {std::make_unique<Array>(f32, n), TypeID::Array, true, false, PrimitiveType::Float,
         "Array(Scalar(Float))"},
        {std::make_unique<Array>(Array(f64, n), n), TypeID::Array, true, false, PrimitiveType::Double,
         "Array(Array(Scalar(Double)))"},
        {std::make_unique<Pointer>(), TypeID::Pointer, true, true, PrimitiveType::Void, "Pointer()"},
        {std::make_unique<Pointer>(static_cast<const IType&>(to_i8)), TypeID::Pointer, true, true,
         PrimitiveType::Int8, "Pointer(Pointer(Scalar(Int8)))"},
        {callable.clone(), TypeID::Function, true, false, PrimitiveType::Void, "Function(Scalar(Int32), ())"},
        {std::make_unique<Structure>("point"), TypeID::Structure, false, false, PrimitiveType::Void,
         "Structure(point)"},
        {std::make_unique<Reference>(static_cast<const IType&>(to_i32)), TypeID::Reference, true, false,
         PrimitiveType::Int32, "Reference(Reference(Scalar(Int32)))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.type->type_id(), c.id);
        EXPECT_EQ(c.type->is_pointer_like(), c.pointer_like);
        EXPECT_EQ(c.type->is_symbol(), c.is_symbol);
        EXPECT_EQ(c.type->primitive_type(), c.kind);
        EXPECT_EQ(c.type->print(), c.text);
        // Clones are equal, of the same class, with the same placement.
        const auto copy = c.type->clone();
        EXPECT_TRUE(*copy == *c.type);
        const IType& copied = *copy;
        const IType& original = *c.type;
        // Applied to a reference to a polymorphic class, typeid gives the dynamic type, so a clone
        // that compared equal but had another class would still fail here.
        EXPECT_EQ(typeid(copied), typeid(original));
        EXPECT_EQ(copy->storage_type().value(), c.type->storage_type().value());
    }
}

TEST(Array, EqualityIsStructural) {
    const Expression n = symbol("n");
    const Array a(i32, n);
    // Storage, alignment and initializer do not take part in array equality; only the element type
    // and the count do.
    EXPECT_TRUE(equal(a, Array(StorageType::NV_Shared(), 64, "{0}", i32, n)));
    EXPECT_FALSE(equal(a, Array(i32, krel::symbolic::add(n, integer(1)))));
    EXPECT_FALSE(equal(a, Array(u32, n)));
    EXPECT_FALSE(equal(a, Pointer(i32)));
    // Counts compare structurally: max(n, 0) is not n even where n is known to be non-negative.
    EXPECT_FALSE(equal(a, Array(i32, krel::symbolic::max(n, integer(0)))));
}

TEST(Array, CloneAndReplace) {
    const Expression n = symbol("n"), m = symbol("m");
    Array nested(Array(f32, n), n);
    // One call must rewrite the outer count and the count inside the element type, turning an n by
    // n array into 16 by 16.
    nested.replace_symbols(n, integer(16));
    EXPECT_TRUE(krel::symbolic::eq(nested.num_elements(), integer(16)));
    const auto& inner = static_cast<const Array&>(nested.element_type());
    EXPECT_TRUE(krel::symbolic::eq(inner.num_elements(), integer(16)));

    Array source(StorageType::CPU_Heap(), 32, "x", Array(f32, m), m);
    const auto copy = source.clone();
    EXPECT_EQ(copy->alignment(), 32u);
    EXPECT_EQ(copy->initializer(), "x");
    // Replacing m in the clone must leave the source untouched at both levels. If the clone shared
    // its element type with the source, the inner count of the source would become 3 as well.
    copy->replace_symbols(krel::symbolic::ExpressionMap{{m, integer(3)}});
    EXPECT_TRUE(krel::symbolic::eq(source.num_elements(), m));
    EXPECT_TRUE(krel::symbolic::eq(static_cast<const Array&>(source.element_type()).num_elements(), m));
    const auto& copied = static_cast<const Array&>(*copy);
    EXPECT_TRUE(krel::symbolic::eq(copied.num_elements(), integer(3)));
    EXPECT_TRUE(
        krel::symbolic::eq(static_cast<const Array&>(copied.element_type()).num_elements(), integer(3)));
}

TEST(Pointer, OpaqueAndTyped) {
    const Pointer opaque;
    EXPECT_FALSE(opaque.has_pointee_type());
    // Asking an opaque pointer for its pointee throws, so has_pointee_type() has to be checked
    // first.
    EXPECT_THROW(opaque.pointee_type(), std::bad_optional_access);
    EXPECT_TRUE(equal(opaque, Pointer(StorageType::NV_Global(), 8, "")));
    // A pointer without a pointee is not the same type as a pointer to Void. The check runs in
    // both directions because each operand's own class may decide the comparison.
    EXPECT_FALSE(equal(opaque, Pointer(void_scalar)));
    EXPECT_FALSE(equal(Pointer(void_scalar), opaque));
    EXPECT_TRUE(equal(Pointer(i8), Pointer(StorageType::CPU_Heap(), 0, "", i8)));
    EXPECT_FALSE(equal(Pointer(i8), Pointer(u32)));
    EXPECT_FALSE(opaque.clone()->print() != "Pointer()");
    // The temporary clone lives until the end of the full expression, so the reference made by the
    // cast is still valid when has_pointee_type() runs.
    EXPECT_FALSE(static_cast<const Pointer&>(*opaque.clone()).has_pointee_type());

    // Replacement reaches the pointee; an opaque pointer has nothing to replace.
    const Expression n = symbol("n");
    Pointer typed(Array(f32, n));
    typed.replace_symbols(n, integer(4));
    EXPECT_TRUE(equal(typed.pointee_type(), Array(f32, integer(4))));
    Pointer none;
    none.replace_symbols(n, integer(4));
    EXPECT_FALSE(none.has_pointee_type());
}

TEST(FunctionType, ParametersAndEquality) {
    FunctionType f(i32, false);
    f.add_param(f32);
    f.add_param(Pointer(i8));
    f.add_param(Array(f64, integer(3)));
    EXPECT_EQ(f.num_params(), 3u);
    // Parameters are indexed from zero in the order they were added, so index 1 is the
    // Pointer(i8).
    EXPECT_TRUE(equal(f.param_type(symcore::integer(1)), Pointer(i8)));

    const auto copy = f.clone();
    const auto& cloned = static_cast<const FunctionType&>(*copy);
    ASSERT_EQ(cloned.num_params(), 3u);
    for (long i = 0; i < 3; ++i) {
        const auto index = symcore::integer(i);
        // Distinct addresses show that the clone holds its own parameter objects, and the next
        // check shows that they still compare equal.
        EXPECT_NE(&cloned.param_type(index), &f.param_type(index));
        EXPECT_TRUE(equal(cloned.param_type(index), f.param_type(index)));
    }
    EXPECT_TRUE(equal(cloned, f));

    // Return type and parameters repeat those of f, so the variadic flag alone makes the two
    // unequal. In print the flag appears as a trailing "..." inside the parameter list, even when
    // there are no parameters.
    FunctionType variadic(i32, true);
    variadic.add_param(f32);
    variadic.add_param(Pointer(i8));
    variadic.add_param(Array(f64, integer(3)));
    EXPECT_FALSE(equal(variadic, f));
    EXPECT_EQ(variadic.print(),
              "Function(Scalar(Int32), (Scalar(Float), Pointer(Scalar(Int8)), Array(Scalar(Double)), ...))");
    EXPECT_EQ(FunctionType(void_scalar, true).print(), "Function(Scalar(Void), (...))");

    FunctionType fewer(i32, false);
    fewer.add_param(f32);
    EXPECT_FALSE(equal(fewer, f));
    FunctionType other_return(u32, false);
    EXPECT_FALSE(equal(other_return, FunctionType(i32, false)));
    // Same return type and parameter count as the function above, so only the parameter type,
    // Double against Float, separates them.
    FunctionType other_param(i32, false);
    other_param.add_param(f64);
    EXPECT_FALSE(equal(other_param, fewer));
}

TEST(FunctionType, ParameterIndexOutsideTheListIsRefused) {
    FunctionType f(i32, false);
    f.add_param(f32);
    // With one parameter, index 0 is the only valid one. Both the index just past the end and a
    // negative index give out_of_range.
    EXPECT_THROW(f.param_type(symcore::integer(1)), std::out_of_range);
    EXPECT_THROW(f.param_type(symcore::integer(-1)), std::out_of_range);
    // An index beyond 64 bits fails in the conversion.
    const auto huge =
        symcore::rcp_static_cast<const symcore::Integer>(krel::symbolic::parse("100000000000000000000000"));
    // The value is far above 2^63, so the failure comes before any range check and has a different
    // exception type from the two cases above.
    EXPECT_THROW(f.param_type(huge), symcore::SymEngineException);
}

TEST(FunctionType, ReplaceReachesParametersAndReturn) {
    const Expression n = symbol("n");
    FunctionType f(Array(f32, n), false);
    f.add_param(Array(i32, n));
    // The symbol n occurs in the return type and in the parameter, and a single call has to
    // resolve both.
    f.replace_symbols(n, integer(2));
    EXPECT_TRUE(equal(f.return_type(), Array(f32, integer(2))));
    EXPECT_TRUE(equal(f.param_type(symcore::integer(0)), Array(i32, integer(2))));
}

TEST(Structure, NamesAndPointerLikeness) {
    // Structures are compared by name, case included, whatever their placement.
    EXPECT_TRUE(equal(Structure("point"), Structure(StorageType::NV_Shared(), 4, "", "point")));
    EXPECT_FALSE(equal(Structure("point"), Structure("Point")));
    struct Case {
        const char* name;
        bool pointer_like;
    };
    // A name counts as pointer-like when it starts with "std::shared_ptr". The bare prefix is
    // enough, one character less is not, and neither is the name without its namespace.
    const Case cases[] = {
        {"std::shared_ptr<Foo>", true}, {"std::shared_ptr", true}, {"std::shared_pt", false},
        {"shared_ptr<Foo>", false},     {"point", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Structure(c.name).is_pointer_like(), c.pointer_like) << c.name;
    }
    const auto copy = Structure(StorageType::CPU_Heap(), 2, "i", "s").clone();
    EXPECT_EQ(copy->print(), "Structure(s)");
    EXPECT_EQ(copy->alignment(), 2u);
}

TEST(StructureDefinition, VectorRecords) {
    struct Case {
        const char* name;
        std::vector<const IType*> members;
        std::uint64_t vector_size;
    };
    const Scalar shared_f32(StorageType::NV_Shared(), 0, "", PrimitiveType::Float);
    const Pointer pointer(f32);
    const Array four_floats(f32, integer(4));
    // A record is a vector when it has at least one member and all members are the same scalar
    // type; its size is then the member count, and 0 otherwise. Placement does not matter, so the
    // shared float still counts among the four. An array of four floats is not a scalar, so it
    // gives 0 rather than 4.
    const Case cases[] = {
        {"four floats, one elsewhere", {&f32, &f32, &shared_f32, &f32}, 4},
        {"one float", {&f32}, 1},
        {"float and double", {&f32, &f64}, 0},
        {"float and pointer", {&f32, &pointer}, 0},
        {"array first", {&four_floats}, 0},
        {"no members", {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StructureDefinition definition("s", false);
        for (const auto* member : c.members) {
            definition.add_member(*member);
        }
        EXPECT_EQ(definition.is_vector(), c.vector_size > 0);
        EXPECT_EQ(definition.vector_size(), c.vector_size);
    }
}

TEST(StructureDefinition, MembersAndErrors) {
    StructureDefinition definition("rec", true);
    EXPECT_EQ(definition.name(), "rec");
    EXPECT_TRUE(definition.is_packed());
    // The element type is read from the first member, so the exception depends on what has been
    // added so far: out_of_range with no members, then bad_cast once the first member is an array
    // instead of a scalar.
    EXPECT_THROW(definition.vector_element_type(), std::out_of_range);
    definition.add_member(Array(f32, integer(4)));
    EXPECT_THROW(definition.vector_element_type(), std::bad_cast);
    definition.add_member(i32);
    // A record can refer to itself because Structure carries only a name; no finished definition
    // is needed to build the pointer.
    definition.add_member(Pointer(Structure("rec")));
    EXPECT_EQ(definition.num_members(), 3u);
    EXPECT_TRUE(equal(definition.member_type(symcore::integer(1)), i32));
    EXPECT_THROW(definition.member_type(symcore::integer(3)), std::out_of_range);
    // A negative index fails differently here than in FunctionType::param_type, which gives
    // out_of_range for -1. Code that catches only out_of_range would miss this one.
    EXPECT_THROW(definition.member_type(symcore::integer(-1)), symcore::SymEngineException);

    StructureDefinition floats("v", false);
    floats.add_member(f64);
    EXPECT_EQ(floats.vector_element_type().primitive_type(), PrimitiveType::Double);

    const auto copy = definition.clone();
    // The member added to the clone raises its count to 4 while the source stays at 3, so the two
    // do not share a member list.
    copy->add_member(f64);
    EXPECT_EQ(copy->num_members(), 4u);
    EXPECT_EQ(definition.num_members(), 3u);
    EXPECT_TRUE(copy->is_packed());
    EXPECT_TRUE(equal(copy->member_type(symcore::integer(0)), Array(f32, integer(4))));

    const Expression n = symbol("n");
    StructureDefinition sized("sized", false);
    sized.add_member(Array(f32, n));
    sized.add_member(Array(i32, n));
    // Both members depend on n, so the replacement has to visit each member, not just the first.
    sized.replace_symbols(krel::symbolic::ExpressionMap{{n, integer(5)}});
    EXPECT_TRUE(equal(sized.member_type(symcore::integer(0)), Array(f32, integer(5))));
    EXPECT_TRUE(equal(sized.member_type(symcore::integer(1)), Array(i32, integer(5))));
}

TEST(Reference, EqualityCloneAndReplace) {
    const Reference r(f64);
    EXPECT_TRUE(equal(r, Reference(StorageType::NV_Shared(), 0, "init", f64)));
    // Unlike the array, pointer and structure comparisons above, placement can matter for a
    // reference: CPU_Stack with alignment 16 makes it unequal although both refer to f64.
    EXPECT_FALSE(equal(r, Reference(StorageType::CPU_Stack(), 16, "", f64)));
    EXPECT_FALSE(equal(r, Pointer(f64)));
    EXPECT_FALSE(equal(r, Reference(f32)));

    const Expression n = symbol("n");
    const Reference source(StorageType::NV_Shared(), 16, "", Array(f32, n));
    const auto copy = source.clone();
    EXPECT_EQ(copy->storage_type().value(), "NV_Shared");
    EXPECT_EQ(copy->alignment(), 16u);
    // The clone keeps storage and alignment but owns its referred type: its count becomes 2 while
    // the source still has n.
    copy->replace_symbols(n, integer(2));
    EXPECT_TRUE(equal(source.reference_type(), Array(f32, n)));
    EXPECT_TRUE(equal(static_cast<const Reference&>(*copy).reference_type(), Array(f32, integer(2))));
}

}  // namespace
