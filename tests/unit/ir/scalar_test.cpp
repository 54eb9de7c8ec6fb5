/*
 * Checks the primitive kinds, the storage records and the Scalar type built from both. Kinds are
 * walked by number through a small cast helper, which also produces values outside the
 * enumeration. For Scalar the tests separate what identifies the type, its primitive kind, from
 * its placement: storage, alignment and initializer. Equality and printing look at the kind alone,
 * while cloning and the sign conversions must carry the placement along, so they are checked field
 * by field.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "krel/ir/types/array.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/primitive_type.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/storage_type.h"

namespace {

using krel::types::AllocationType;
using krel::types::IType;
using krel::types::PrimitiveType;
using krel::types::Scalar;
using krel::types::StorageType;
using krel::types::TypeID;

// Does no range check, so it can also make values that name no kind.
constexpr PrimitiveType kind(std::uint32_t value) {
    return static_cast<PrimitiveType>(value);
}

TEST(PrimitiveType, NamesInNumberOrder) {
    // The position in this array is the number of the kind.
    const char* names[] = {"Void",  "Bool",   "Int8",     "Int16",  "Int32",    "Int64", "Int128",
                           "UInt8", "UInt16", "UInt32",   "UInt64", "UInt128",  "Half",  "BFloat",
                           "Float", "Double", "X86_FP80", "FP128",  "PPC_FP128"};
    for (std::uint32_t value = 0; value < 19; ++value) {
        EXPECT_STREQ(krel::types::primitive_type_to_string(kind(value)), names[value]);
    }
    // The loop ties numbers to names; these two lines tie enumerators to numbers, which the loop
    // alone would not show.
    EXPECT_EQ(static_cast<std::uint32_t>(PrimitiveType::UInt32), 9u);
    EXPECT_EQ(static_cast<std::uint32_t>(PrimitiveType::PPC_FP128), 18u);
}

TEST(PrimitiveType, OutOfRangeIsRefused) {
    // 19 is the first number after the last kind, PPC_FP128.
    for (const std::uint32_t value : {19u, 100u, 0xffffffffu}) {
        // The inner handler checks the message and rethrows, so that EXPECT_THROW still sees the
        // exception and checks its type.
        EXPECT_THROW(
            {
                try {
                    krel::types::primitive_type_to_string(kind(value));
                } catch (const std::invalid_argument& e) {
                    EXPECT_STREQ(e.what(), "Invalid primitive type");
                    throw;
                }
            },
            std::invalid_argument);
        EXPECT_THROW(Scalar(kind(value)).print(), std::invalid_argument);
    }
}

TEST(StorageType, NamedRecordsAreUnallocated) {
    // Both the factories and the constructor taking just a name must leave size and arguments null
    // and both allocation modes Unmanaged.
    const std::pair<StorageType, const char*> named[] = {
        {StorageType::CPU_Stack(), "CPU_Stack"},
        {StorageType::CPU_Heap(), "CPU_Heap"},
        {StorageType::NV_Generic(), "NV_Generic"},
        {StorageType::NV_Global(), "NV_Global"},
        {StorageType::NV_Shared(), "NV_Shared"},
        {StorageType::NV_Constant(), "NV_Constant"},
        {StorageType::NV_Symbol(), "NV_Symbol"},
        {StorageType::AMD_Generic(), "AMD_Generic"},
        {StorageType("Tenstorrent_DRAM"), "Tenstorrent_DRAM"},
    };
    for (const auto& [storage, name] : named) {
        EXPECT_EQ(storage.value(), name);
        EXPECT_TRUE(storage.allocation_size().is_null()) << name;
        EXPECT_TRUE(storage.args().is_null()) << name;
        EXPECT_EQ(storage.allocation(), AllocationType::Unmanaged);
        EXPECT_EQ(storage.deallocation(), AllocationType::Unmanaged);
    }
}

TEST(StorageType, FullRecordKeepsEveryField) {
    const auto size = krel::symbolic::mul(krel::symbolic::symbol("N"), krel::symbolic::integer(4));
    const auto page = krel::symbolic::integer(2048);
    // The two allocation modes differ, as do size and page, so swapped arguments or fields would
    // show below.
    const StorageType storage("NV_Generic", size, AllocationType::Unmanaged, AllocationType::Managed, page);
    EXPECT_EQ(storage.value(), "NV_Generic");
    EXPECT_TRUE(krel::symbolic::eq(storage.allocation_size(), size));
    EXPECT_EQ(storage.allocation(), AllocationType::Unmanaged);
    EXPECT_EQ(storage.deallocation(), AllocationType::Managed);
    EXPECT_TRUE(krel::symbolic::eq(storage.args(), page));
}

TEST(Scalar, DefaultsAndQueries) {
    const Scalar scalar(PrimitiveType::Int32);
    EXPECT_EQ(scalar.type_id(), TypeID::Scalar);
    EXPECT_EQ(static_cast<std::uint32_t>(scalar.type_id()), 0u);
    EXPECT_FALSE(scalar.is_pointer_like());
    EXPECT_EQ(scalar.primitive_type(), PrimitiveType::Int32);
    EXPECT_EQ(scalar.storage_type().value(), "CPU_Stack");
    EXPECT_TRUE(scalar.storage_type().allocation_size().is_null());
    EXPECT_EQ(scalar.alignment(), 0u);
    EXPECT_EQ(scalar.initializer(), "");
}

TEST(Scalar, SymbolKindsAreBoolAndIntegers) {
    for (std::uint32_t value = 0; value < 19; ++value) {
        // Numbers 1 to 11 run from Bool through UInt128. Void at 0 and the floating-point kinds
        // from 12 on cannot be symbols.
        EXPECT_EQ(Scalar(kind(value)).is_symbol(), value >= 1 && value <= 11) << value;
    }
}

TEST(Scalar, EqualityIgnoresPlacement) {
    const Scalar plain(PrimitiveType::Int32);
    // Storage, alignment and initializer all differ from those of the plain scalar, and only the
    // kind agrees.
    const Scalar placed(StorageType::NV_Shared(), 16, "7", PrimitiveType::Int32);
    EXPECT_TRUE(plain == placed);
    EXPECT_TRUE(placed == plain);
    EXPECT_FALSE(plain == Scalar(PrimitiveType::UInt32));
    // Through the interface, as callers compare types of unknown class: an array or a pointer of the
    // same kind is another class.
    const krel::types::Pointer pointer(plain);
    const krel::types::Array array(plain, krel::symbolic::integer(1));
    const IType& as_scalar = plain;
    // Both directions are compared, because the left operand decides which class's comparison
    // runs.
    for (const IType* other : {static_cast<const IType*>(&pointer), static_cast<const IType*>(&array)}) {
        // The kinds must agree first, otherwise the inequality below would not prove that the
        // class is taken into account.
        ASSERT_EQ(other->primitive_type(), PrimitiveType::Int32);
        EXPECT_FALSE(as_scalar == *other) << other->print();
        EXPECT_FALSE(*other == as_scalar) << other->print();
    }
}

TEST(Scalar, CloneKeepsEverything) {
    const Scalar source(StorageType::CPU_Heap(), 64, "0", PrimitiveType::Double);
    const std::unique_ptr<IType> copy = source.clone();
    ASSERT_EQ(copy->type_id(), TypeID::Scalar);
    // Equality ignores placement, so it cannot show that the clone is complete; the lines below
    // check the other fields one by one.
    EXPECT_TRUE(*copy == source);
    EXPECT_EQ(copy->storage_type().value(), "CPU_Heap");
    EXPECT_EQ(copy->alignment(), 64u);
    EXPECT_EQ(copy->initializer(), "0");
    EXPECT_EQ(copy->primitive_type(), PrimitiveType::Double);
}

TEST(Scalar, Print) {
    EXPECT_EQ(Scalar(PrimitiveType::Int32).print(), "Scalar(Int32)");
    EXPECT_EQ(Scalar(PrimitiveType::Bool).print(), "Scalar(Bool)");
    EXPECT_EQ(Scalar(PrimitiveType::PPC_FP128).print(), "Scalar(PPC_FP128)");
}

TEST(Scalar, SignMapping) {
    struct Row {
        PrimitiveType from, as_signed, as_unsigned;
    };
    // The conversions keep the width and change only signedness: UInt16 becomes Int16 as signed
    // and stays UInt16 as unsigned. Kinds without a signed and an unsigned form, such as Bool and
    // Half, map to themselves.
    const Row rows[] = {
        {PrimitiveType::Void, PrimitiveType::Void, PrimitiveType::Void},
        {PrimitiveType::Bool, PrimitiveType::Bool, PrimitiveType::Bool},
        {PrimitiveType::Int8, PrimitiveType::Int8, PrimitiveType::UInt8},
        {PrimitiveType::Int16, PrimitiveType::Int16, PrimitiveType::UInt16},
        {PrimitiveType::Int32, PrimitiveType::Int32, PrimitiveType::UInt32},
        {PrimitiveType::Int64, PrimitiveType::Int64, PrimitiveType::UInt64},
        {PrimitiveType::Int128, PrimitiveType::Int128, PrimitiveType::UInt128},
        {PrimitiveType::UInt8, PrimitiveType::Int8, PrimitiveType::UInt8},
        {PrimitiveType::UInt16, PrimitiveType::Int16, PrimitiveType::UInt16},
        {PrimitiveType::UInt32, PrimitiveType::Int32, PrimitiveType::UInt32},
        {PrimitiveType::UInt64, PrimitiveType::Int64, PrimitiveType::UInt64},
        {PrimitiveType::UInt128, PrimitiveType::Int128, PrimitiveType::UInt128},
        {PrimitiveType::Half, PrimitiveType::Half, PrimitiveType::Half},
        {PrimitiveType::Float, PrimitiveType::Float, PrimitiveType::Float},
        {PrimitiveType::PPC_FP128, PrimitiveType::PPC_FP128, PrimitiveType::PPC_FP128},
    };
    for (const auto& row : rows) {
        // None of these values is a default (CPU_Stack, 0 and an empty initializer), so a
        // conversion that rebuilt the scalar from its kind alone would fail below.
        const Scalar source(StorageType::NV_Global(), 8, "1", row.from);
        const Scalar signed_twin = source.as_signed();
        const Scalar unsigned_twin = source.as_unsigned();
        EXPECT_EQ(signed_twin.primitive_type(), row.as_signed) << source.print();
        EXPECT_EQ(unsigned_twin.primitive_type(), row.as_unsigned) << source.print();
        for (const Scalar* twin : {&signed_twin, &unsigned_twin}) {
            EXPECT_EQ(twin->storage_type().value(), "NV_Global");
            EXPECT_EQ(twin->alignment(), 8u);
            EXPECT_EQ(twin->initializer(), "1");
        }
    }
}

TEST(Scalar, ReplaceSymbolsChangesNothing) {
    Scalar scalar(PrimitiveType::Int64);
    const auto n = krel::symbolic::symbol("N");
    // Both overloads, for one pair and for a map, must accept a scalar and leave its kind alone.
    scalar.replace_symbols(n, krel::symbolic::integer(3));
    scalar.replace_symbols(krel::symbolic::ExpressionMap{{n, krel::symbolic::integer(3)}});
    EXPECT_EQ(scalar.primitive_type(), PrimitiveType::Int64);
}

}  // namespace
