// The type of one primitive value. Scalars of one kind are equal wherever they live; the kinds Bool and
// the integers may stand as symbols.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "krel/ir/types/type.h"

namespace krel::types {

class Scalar : public IType {
public:
    // Default storage ("CPU_Stack"), natural alignment, no initializer.
    explicit Scalar(PrimitiveType primitive_type);
    Scalar(StorageType storage_type, std::size_t alignment, const std::string& initializer,
           PrimitiveType primitive_type);
    Scalar(const Scalar&) = default;
    Scalar& operator=(const Scalar&) = default;

    TypeID type_id() const override { return TypeID::Scalar; }
    bool is_pointer_like() const override { return false; }
    PrimitiveType primitive_type() const override { return primitive_type_; }
    bool is_symbol() const override;
    bool operator==(const IType& other) const override;
    // Two Scalars compare as types; without this, C++20 also finds the call with the operands reversed
    // through the base and calls the pair ambiguous.
    bool operator==(const Scalar& other) const { return *this == static_cast<const IType&>(other); }
    std::unique_ptr<IType> clone() const override;
    // "Scalar(Int32)".
    std::string print() const override;
    // A scalar holds no expressions.
    void replace_symbols(symbolic::Expression, symbolic::Expression) override {}
    void replace_symbols(const symbolic::ExpressionMap&) override {}

    // The signed (unsigned) twin of an unsigned (signed) integer kind; every other kind is kept. Storage
    // type, alignment and initializer are kept.
    Scalar as_signed() const;
    Scalar as_unsigned() const;

private:
    PrimitiveType primitive_type_;
};

}  // namespace krel::types
