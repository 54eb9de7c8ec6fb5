/*
 * Checks the free functions that walk and measure types: peeling pointers and arrays, computing
 * sizes, rebuilding array nests, inferring the type behind a subset and testing contiguity.
 * Peeling and sizing work on the type alone. Inference and the contiguity test also need a
 * function, because a Structure type carries a name whose members are looked up among the
 * function's structures. Most behaviour is laid out in tables, with further checks for object
 * identity and for errors.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "krel/ir/exceptions.h"
#include "krel/ir/types/array.h"
#include "krel/ir/types/function.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/reference.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/structure.h"
#include "krel/ir/types/tensor.h"
#include "krel/ir/types/type_utilities.h"
#include "krel/symbolic/size_of_type_function.h"
#include "tests/unit/types/function_fixture.h"

namespace {

using krel::InvalidKRELException;
using krel::codegen::Reference;
using krel::symbolic::Expression;
using krel::symbolic::integer;
using krel::symbolic::symbol;
using krel::testing::expect_krel_error;
using krel::testing::TestFunction;
using krel::types::Array;
using krel::types::IType;
using krel::types::Pointer;
using krel::types::PrimitiveType;
using krel::types::Scalar;
using krel::types::StorageType;
using krel::types::Structure;
using krel::types::Tensor;
using Subset = std::vector<Expression>;

// Distinct element types, so that peeling too far or not far enough ends in a type that compares
// unequal.
const Scalar utility_i8(PrimitiveType::Int8);
const Scalar utility_i32(PrimitiveType::Int32);
const Scalar utility_f32(PrimitiveType::Float);
const Scalar utility_f64(PrimitiveType::Double);

// Pointer(p) for a pointer p: passed as IType so that it is pointed to, not moved.
Pointer pointer_to(const IType& pointee) {
    return Pointer(pointee);
}

// An unknown size comes back as a null expression, which must not be dereferenced for printing;
// the tables below write it as the text null.
std::string size_text(const Expression& size) {
    return size.is_null() ? "null" : size->__str__();
}

TEST(PeelToInnermostElement, PointerLevels) {
    const Pointer inner(utility_i8);
    const Pointer outer = pointer_to(inner);
    const Pointer to_array(Array(utility_f64, integer(4)));
    const Array of_pointers(inner, integer(4));
    const Pointer opaque;
    const Reference reference(Array(utility_i32, integer(2)));
    const Tensor tensor(utility_f32, {integer(2)});
    struct Case {
        const char* name;
        // The rows hold references, so they must name objects that outlive the table, which is why
        // the types are declared as locals above it.
        const IType& type;
        int levels;
        const IType& expected;
    };
    // A positive level counts pointers, not arrays: one level on an array of pointers passes
    // through the array for free and follows the pointer to Int8. Level -1 goes all the way down,
    // 0 peels nothing, and -100 is the default, which stops at a pointer found inside the outer
    // type. An opaque pointer has nothing beneath it and is returned as it is.
    const Case cases[] = {
        {"pointer to pointer, default", outer, -100, inner},
        {"pointer to pointer, all", outer, -1, utility_i8},
        {"pointer to pointer, none", outer, 0, outer},
        {"pointer to pointer, one", outer, 1, inner},
        {"pointer to array", to_array, -100, utility_f64},
        {"array of pointers, default", of_pointers, -100, inner},
        {"array of pointers, one level", of_pointers, 1, utility_i8},
        {"opaque", opaque, -1, opaque},
        {"reference to array", reference, -100, utility_i32},
        {"tensor", tensor, -100, utility_f32},
        {"scalar", utility_i32, -100, utility_i32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const IType& result = krel::types::peel_to_innermost_element(c.type, c.levels);
        EXPECT_TRUE(result == c.expected) << result.print();
    }
    // The result lies inside the argument, and with 0 levels it is the argument itself.
    EXPECT_EQ(&krel::types::peel_to_innermost_element(outer, 0), &outer);
    // Identity matters because callers receive a reference into the argument: the result is valid
    // as long as the type it was taken from.
    EXPECT_EQ(&krel::types::peel_to_innermost_element(outer), &outer.pointee_type());
}

TEST(PeelToNextElement, OneLevel) {
    const Pointer opaque;
    const Pointer typed(utility_f32);
    const Array array(utility_i32, integer(3));
    const Reference reference(utility_f64);
    const Tensor tensor(utility_i8, {integer(2)});
    const Structure structure("s");
    // An opaque pointer is the one kind here that yields nullptr, since it has no pointee to refer
    // to.
    EXPECT_EQ(krel::types::peel_to_next_element(opaque), nullptr);
    EXPECT_EQ(krel::types::peel_to_next_element(typed), &typed.pointee_type());
    EXPECT_EQ(krel::types::peel_to_next_element(array), &array.element_type());
    EXPECT_EQ(krel::types::peel_to_next_element(reference), &reference.reference_type());
    EXPECT_EQ(krel::types::peel_to_next_element(tensor), &tensor.element_type());
    // Types with nothing to peel return themselves. Code that peels in a loop must therefore stop
    // when the address no longer changes, and not wait for nullptr.
    EXPECT_EQ(krel::types::peel_to_next_element(structure), &structure);
    EXPECT_EQ(krel::types::peel_to_next_element(utility_i32), &utility_i32);
}

TEST(GetTypeSize, Table) {
    const Expression n = symbol("n");
    const Structure structure("s");
    const Array of_structures(structure, integer(10));
    const krel::types::Function callable(utility_i32, false);
    struct Case {
        const char* name;
        // Many rows bind this reference to a temporary. Initializing the aggregate with braces
        // extends the temporary's life to that of the table; a constructor added to Case would end
        // that.
        const IType& type;
        bool allow_sizeof;
        std::string expected;
    };
    // Pointers, references and functions take 8 bytes whatever they refer to, so an unknown extent
    // n behind them does not matter. Arrays and tensors multiply: 3 * n elements of 8 bytes give
    // 24*n, and n * 4 elements of 4 bytes give 16*n. An element of unknown size makes the whole
    // array null.
    const Case cases[] = {
        {"bool", Scalar(PrimitiveType::Bool), false, "1"},
        {"x86 fp80", Scalar(PrimitiveType::X86_FP80), false, "10"},
        {"ppc fp128", Scalar(PrimitiveType::PPC_FP128), false, "16"},
        {"void", Scalar(PrimitiveType::Void), true, "null"},
        {"pointer", Pointer(Array(utility_f64, n)), false, "8"},
        {"opaque pointer", Pointer(), false, "8"},
        {"reference", Reference(Array(utility_f64, n)), false, "8"},
        {"function", callable, false, "8"},
        {"array of 10 int32", Array(utility_i32, integer(10)), false, "40"},
        {"array of n by 3 double", Array(Array(utility_f64, integer(3)), n), false, "24*n"},
        {"array of void", Array(Scalar(PrimitiveType::Void), n), true, "null"},
        {"structure without sizeof", structure, false, "null"},
        {"array of structures without sizeof", of_structures, false, "null"},
        {"tensor n by 4 float", Tensor(utility_f32, {n, integer(4)}), false, "16*n"},
        {"scalar tensor", Tensor(utility_f64, Subset{}), false, "8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(size_text(krel::types::get_type_size(c.type, c.allow_sizeof)), c.expected);
    }
    // With sizeof allowed, a structure's size is its size-of term, times the count for an array.
    const auto size_of_s = krel::symbolic::size_of_type(structure);
    EXPECT_TRUE(krel::symbolic::eq(krel::types::get_type_size(structure, true), size_of_s));
    EXPECT_TRUE(krel::symbolic::eq(krel::types::get_type_size(of_structures, true),
                                   krel::symbolic::mul(size_of_s, integer(10))));
    // The term is multiplied once for each array level, first by 3 and then by n.
    const Array nested(Array(structure, integer(3)), n);
    EXPECT_TRUE(krel::symbolic::eq(krel::types::get_type_size(nested, true),
                                   krel::symbolic::mul(krel::symbolic::mul(size_of_s, integer(3)), n)));
    // Without sizeof the innermost structure has no size, and the null result passes up through
    // both array levels.
    EXPECT_EQ(size_text(krel::types::get_type_size(nested, false)), "null");
    // The structure behind the pointer is not measured, so forbidding sizeof makes no difference.
    EXPECT_EQ(size_text(krel::types::get_type_size(Pointer(structure), false)), "8");
    // Size-of terms of different structures differ.
    EXPECT_FALSE(krel::symbolic::eq(size_of_s, krel::types::get_type_size(Structure("t"), true)));
    // Here an exception is expected and not a null size, so this value is not treated like Void.
    EXPECT_THROW(krel::types::get_type_size(Scalar(static_cast<PrimitiveType>(19)), false),
                 std::invalid_argument);
}

TEST(GetContiguousElementSize, PeelsFirst) {
    // The pointer and the array are both peeled, leaving a Double of 8 bytes and not the 32 bytes
    // of the array.
    EXPECT_EQ(
        size_text(krel::types::get_contiguous_element_size(Pointer(Array(utility_f64, integer(4))), false)),
        "8");
    // Peeling stops at the pointer inside the array, so the answer is the pointer's 8 bytes and
    // not the 1 byte of an Int8.
    EXPECT_EQ(
        size_text(krel::types::get_contiguous_element_size(Array(Pointer(utility_i8), integer(4)), false)),
        "8");
    // One Int16 counts, 2 bytes, and not the 18 bytes of all nine.
    EXPECT_EQ(size_text(krel::types::get_contiguous_element_size(
                  Array(Scalar(PrimitiveType::Int16), integer(9)), false)),
              "2");
}

TEST(RecombineArrayType, ReplacesTheInnermostLevels) {
    const Expression n = symbol("n"), m = symbol("m");
    // Storage, alignment and initializer sit on the outer array, so the checks below can tell
    // whether rebuilding that level keeps them.
    const Array nest(StorageType::NV_Shared(), 16, "{}", Array(utility_f32, m), n);
    // The number says how many array levels are kept, counted from the outside; what lies below
    // them is replaced by the new element. For n by m floats, 1 gives n integers, 2 gives n by m
    // integers and 0 gives the bare integer.
    const auto one = krel::types::recombine_array_type(nest, 1, utility_i32);
    const auto& outer = static_cast<const Array&>(*one);
    EXPECT_TRUE(outer == Array(utility_i32, n));
    // The outer array matched a plain Array above although its placement differs, so the placement
    // needs checks of its own.
    EXPECT_EQ(outer.storage_type().value(), "NV_Shared");
    EXPECT_EQ(outer.alignment(), 16u);
    EXPECT_EQ(outer.initializer(), "{}");

    EXPECT_TRUE(*krel::types::recombine_array_type(nest, 2, utility_i32) == Array(Array(utility_i32, m), n));
    EXPECT_TRUE(*krel::types::recombine_array_type(nest, 0, utility_i32) == utility_i32);
    try {
        // The nest has two levels, so the third step arrives at a Float, which is not an array.
        krel::types::recombine_array_type(nest, 3, utility_i32);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "construct_type: Non array types are not supported yet!");
    }
    // A pointer is not looked through, not even when it is the outermost type.
    EXPECT_THROW(krel::types::recombine_array_type(Pointer(utility_f32), 1, utility_i32), std::runtime_error);
}

// Gives the inference tests one function with two registered structures and a few index symbols.
// The member order of record matters, because the tests select members by position: 0 is an
// integer, 1 an array of three doubles and 2 a vec4.
class InferType : public ::testing::Test {
protected:
    InferType() {
        auto& vec = function.add_structure("vec4");
        for (int k = 0; k < 4; ++k) {
            vec.add_member(utility_f32);
        }
        auto& record = function.add_structure("record");
        record.add_member(utility_i32);
        record.add_member(Array(utility_f64, integer(3)));
        // The member carries just the name vec4; its four floats are found through the function
        // when an index reaches into it.
        record.add_member(Structure("vec4"));
    }

    std::unique_ptr<IType> infer(const IType& type, const Subset& subset) {
        return krel::types::infer_type(function, type, subset);
    }

    TestFunction function;
    // Free symbols without values: indexing an array or a pointer must work without knowing the
    // index.
    const Expression i = symbol("i"), j = symbol("j"), k = symbol("k");
};

TEST_F(InferType, ArraysAndPointers) {
    // The outer array has 3 entries of 4 floats each. An index removes the outermost level, so one
    // index leaves four floats, two leave a Float, and a third has nothing left to index.
    const Array matrix(Array(utility_f32, integer(4)), integer(3));
    // An empty subset gives back the type unchanged.
    EXPECT_TRUE(*infer(matrix, {}) == matrix);
    EXPECT_TRUE(*infer(matrix, {i}) == Array(utility_f32, integer(4)));
    EXPECT_TRUE(*infer(matrix, {i, j}) == utility_f32);
    expect_krel_error([&] { infer(matrix, {i, j, k}); }, "Scalar type must have no subset");

    EXPECT_TRUE(*infer(Pointer(utility_f32), {i}) == utility_f32);
    // The first index steps along the pointer and the second enters the matrix, so two indices
    // still leave a row of four.
    EXPECT_TRUE(*infer(Pointer(matrix), {i, j}) == Array(utility_f32, integer(4)));
    // The second index would need the inner pointer to be loaded first, and one subset may not
    // cross that indirection.
    expect_krel_error(
        [&] {
            infer(pointer_to(Pointer(utility_f32)), {i, j});
        },
        "Subset references non-contiguous memory");
    expect_krel_error([&] { infer(Pointer(), {i}); }, "Opaque pointer with non-empty subset");
    // An opaque pointer is an error when it is indexed, not when it is merely passed through.
    EXPECT_TRUE(*infer(Pointer(), {}) == Pointer());
    expect_krel_error([&] { infer(Reference(utility_f32), {i}); },
                      "Type inference failed because of unknown type");
    expect_krel_error([&] { infer(krel::types::Function(utility_f32, false), {i}); },
                      "Type inference failed because of unknown type");
}

TEST_F(InferType, Structures) {
    const Structure record("record");
    // Members differ in type, so the index into a record must be a known integer; the failing case
    // below uses a symbol instead.
    EXPECT_TRUE(*infer(record, {integer(0)}) == utility_i32);
    // The 1 selects the array member and i then selects one of its doubles.
    EXPECT_TRUE(*infer(record, {integer(1), i}) == utility_f64);
    // A vector record is indexed like an array, whatever the index.
    EXPECT_TRUE(*infer(record, {integer(2), i}) == utility_f32);
    // The pointer uses up i, and the 2 selects the member, which comes back as the named
    // structure.
    EXPECT_TRUE(*infer(Pointer(record), {i, integer(2)}) == Structure("vec4"));
    try {
        // The members of record are of different types, so a symbolic index cannot pick one. The
        // error is the runtime_error of the failed integer cast and not an InvalidKRELException.
        infer(record, {i});
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "rcp_dynamic_cast: cannot convert.");
    }
    // The record has members 0 to 2, so 3 is the first position past the end.
    EXPECT_THROW(infer(record, {integer(3)}), std::out_of_range);
    expect_krel_error([&] { infer(Structure("missing"), {integer(0)}); }, "Structure: missing not found");
}

TEST_F(InferType, Tensors) {
    const Expression a = symbol("a"), b = symbol("b"), c = symbol("c"), o = symbol("o");
    // Empty strides are derived from the shape as [b*c, c, 1].
    const Tensor tensor(StorageType::CPU_Heap(), 8, "", utility_f64, {a, b, c}, {}, o);
    const auto rest = infer(tensor, {i});
    ASSERT_EQ(rest->type_id(), krel::types::TypeID::Tensor);
    const auto& inner = static_cast<const Tensor&>(*rest);
    // Indexing drops the first axis with its stride and keeps the rest. The offset stays o and i
    // is not added to it, so the result describes the shape of the slice and not its position.
    EXPECT_TRUE(inner == Tensor(utility_f64, {b, c}, {c, integer(1)}, o));
    // Tensor equality ignores placement, so it is checked separately.
    EXPECT_EQ(inner.storage_type().value(), "CPU_Heap");
    EXPECT_EQ(inner.alignment(), 8u);
    EXPECT_TRUE(*infer(tensor, {i, j}) == Tensor(utility_f64, {c}, {integer(1)}, o));
    // Once the last axis is used up the result is the element type itself, not a tensor without
    // axes.
    EXPECT_TRUE(*infer(tensor, {i, j, k}) == utility_f64);
    expect_krel_error([&] { infer(tensor, {i, j, k, i}); }, "Scalar type must have no subset");
    // A tensor without axes has nothing to index.
    EXPECT_THROW(infer(Tensor(utility_f64, Subset{}), {i}), InvalidKRELException);
}

// Structure members refer to other structures by name, so every structure the table reaches is
// registered in function first.
TEST(IsContiguousType, Table) {
    TestFunction function;
    function.add_structure("flat").add_member(Array(utility_f64, integer(4)));
    auto& with_pointer = function.add_structure("with_pointer");
    with_pointer.add_member(utility_i32);
    with_pointer.add_member(Pointer(utility_f32));
    // Neither member holds a pointer, but the table expects false for a structure that contains
    // the same one twice, although flat on its own is contiguous.
    auto& twice = function.add_structure("twice");
    twice.add_member(Structure("flat"));
    twice.add_member(Structure("flat"));
    auto& nested = function.add_structure("nested");
    nested.add_member(Structure("flat"));
    nested.add_member(Array(Structure("with_pointer"), integer(2)));
    // The pointer sits one structure further down, so looking at the direct members alone would
    // miss it.
    function.add_structure("deep").add_member(Structure("with_pointer"));
    function.add_structure("pointer_array").add_member(Array(Pointer(utility_f32), integer(4)));
    function.add_structure("flat_array").add_member(Array(Structure("flat"), integer(4)));
    struct Case {
        const char* name;
        // Each row owns its type, as the types are either made on the heap or cloned.
        std::unique_ptr<IType> type;
        bool contiguous;
    };
    Case cases[] = {
        {"pointer to array of double", std::make_unique<Pointer>(Array(utility_f64, integer(8))), true},
        {"array of pointers", std::make_unique<Array>(Pointer(utility_f64), integer(8)), false},
        {"scalar", utility_f32.clone(), true},
        {"opaque pointer", std::make_unique<Pointer>(), false},
        {"structure of arrays", std::make_unique<Pointer>(Structure("flat")), true},
        {"structure with a pointer member", std::make_unique<Structure>("with_pointer"), false},
        {"structure containing another twice", std::make_unique<Structure>("twice"), false},
        // Array members are looked through: pointers inside them are indirections too.
        {"array member of a pointer structure", std::make_unique<Structure>("nested"), false},
        {"array of pointers member", std::make_unique<Structure>("pointer_array"), false},
        {"array of flat structures member", std::make_unique<Structure>("flat_array"), true},
        {"pointer member one structure down", std::make_unique<Structure>("deep"), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(krel::types::is_contiguous_type(*c.type, function), c.contiguous) << c.name;
    }
    // A name that the function does not know is an error; it is not answered with false.
    expect_krel_error([&] { krel::types::is_contiguous_type(Structure("missing"), function); },
                      "Structure: missing not found");
}

}  // namespace
