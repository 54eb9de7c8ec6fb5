/*
 * Implements the type of a single value, defined by its primitive kind. The symbol test and the
 * signed and unsigned conversions work on the kind's number, so they depend on the order of the
 * enumeration. The conversions return a changed copy and leave the original as it was.
 */
#include "krel/ir/types/scalar.h"

#include <cstdint>
#include <utility>

namespace krel::types {

namespace {

constexpr std::uint32_t first_signed = static_cast<std::uint32_t>(PrimitiveType::Int8);
constexpr std::uint32_t first_unsigned = static_cast<std::uint32_t>(PrimitiveType::UInt8);
constexpr std::uint32_t last_unsigned = static_cast<std::uint32_t>(PrimitiveType::UInt128);
// The distance is 7 - 2 = 5, and it fits every width only while both integer groups list their
// widths in the same order.
constexpr std::uint32_t twin_distance = first_unsigned - first_signed;

}  // namespace

Scalar::Scalar(PrimitiveType primitive_type) : Scalar(StorageType::CPU_Stack(), 0, "", primitive_type) {}

Scalar::Scalar(StorageType storage_type, std::size_t alignment, const std::string& initializer,
               PrimitiveType primitive_type)
    : IType(std::move(storage_type), alignment, initializer), primitive_type_(primitive_type) {}

bool Scalar::is_symbol() const {
    const auto kind = static_cast<std::uint32_t>(primitive_type_);
    // Bool sits directly before the integers, so one range, 1 to 11, takes in both and leaves out
    // Void and the floating-point kinds.
    return kind >= static_cast<std::uint32_t>(PrimitiveType::Bool) && kind <= last_unsigned;
}

bool Scalar::operator==(const IType& other) const {
    const auto* scalar = dynamic_cast<const Scalar*>(&other);
    return scalar != nullptr && scalar->primitive_type_ == primitive_type_;
}

std::unique_ptr<IType> Scalar::clone() const {
    return std::make_unique<Scalar>(*this);
}

std::string Scalar::print() const {
    return std::string("Scalar(") + primitive_type_to_string(primitive_type_) + ")";
}

Scalar Scalar::as_signed() const {
    // Starting from a full copy keeps storage type, alignment and initializer; only the kind may
    // change.
    Scalar result(*this);
    const auto kind = static_cast<std::uint32_t>(primitive_type_);
    // UInt32 is 9 and becomes 9 - 5 = 4, Int32. Kinds outside the unsigned range, Bool and Float
    // among them, come back unchanged.
    if (kind >= first_unsigned && kind <= last_unsigned) {
        result.primitive_type_ = static_cast<PrimitiveType>(kind - twin_distance);
    }
    return result;
}

Scalar Scalar::as_unsigned() const {
    Scalar result(*this);
    const auto kind = static_cast<std::uint32_t>(primitive_type_);
    // The upper bound stops before the first unsigned kind, so Int64 goes from 5 to 10, UInt64,
    // while a kind that is already unsigned is not shifted again.
    if (kind >= first_signed && kind < first_unsigned) {
        result.primitive_type_ = static_cast<PrimitiveType>(kind + twin_distance);
    }
    return result;
}

}  // namespace krel::types
