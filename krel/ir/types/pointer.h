// A pointer that either names its pointee type or is opaque (an untyped address, as the null-pointer
// symbol holds). Whether a pointee exists is a flag of its own, never read from a null pointee.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "krel/ir/types/type.h"

namespace krel::types {

class Pointer : public IType {
public:
    // Opaque, default storage ("CPU_Stack"), natural alignment, no initializer.
    Pointer();
    // A temporary of this class as the argument is moved rather than referred to: to refer to a
    // pointer or reference, pass it as an IType.
    explicit Pointer(const IType& pointee_type);
    Pointer(StorageType storage_type, std::size_t alignment, const std::string& initializer);
    Pointer(StorageType storage_type, std::size_t alignment, const std::string& initializer,
            const IType& pointee_type);

    bool has_pointee_type() const { return pointee_type_.has_value(); }
    // std::bad_optional_access on an opaque pointer.
    const IType& pointee_type() const;

    TypeID type_id() const override { return TypeID::Pointer; }
    bool is_pointer_like() const override { return true; }
    // The pointee's kind; Void when opaque.
    PrimitiveType primitive_type() const override;
    bool is_symbol() const override { return true; }
    // An opaque pointer equals only another opaque one.
    bool operator==(const IType& other) const override;
    // Two Pointers compare as types; without this, C++20 also finds the call with the operands reversed
    // through the base and calls the pair ambiguous.
    bool operator==(const Pointer& other) const { return *this == static_cast<const IType&>(other); }
    std::unique_ptr<IType> clone() const override;
    // "Pointer()" when opaque, else "Pointer(Scalar(Int8))".
    std::string print() const override;
    void replace_symbols(symbolic::Expression old_expression, symbolic::Expression new_expression) override;
    void replace_symbols(const symbolic::ExpressionMap& replacements) override;

private:
    std::optional<std::unique_ptr<IType>> pointee_type_;
};

}  // namespace krel::types
