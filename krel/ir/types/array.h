// A fixed-length array of one element type with a symbolic element count (any integer expression,
// symbols allowed). Owns its element type; nested arrays answer primitive_type() with the innermost kind.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "krel/ir/types/type.h"

namespace krel::types {

class Array : public IType {
public:
    // Default storage ("CPU_Stack"), natural alignment, no initializer.
    Array(const IType& element_type, symbolic::Expression num_elements);
    Array(StorageType storage_type, std::size_t alignment, const std::string& initializer,
          const IType& element_type, symbolic::Expression num_elements);

    const IType& element_type() const { return *element_type_; }
    symbolic::Expression num_elements() const { return num_elements_; }

    TypeID type_id() const override { return TypeID::Array; }
    bool is_pointer_like() const override { return true; }
    PrimitiveType primitive_type() const override { return element_type_->primitive_type(); }
    bool is_symbol() const override { return false; }
    // Element counts compare structurally, not by value under assumptions.
    bool operator==(const IType& other) const override;
    // Two Arrays compare as types; without this, C++20 also finds the call with the operands reversed
    // through the base and calls the pair ambiguous.
    bool operator==(const Array& other) const { return *this == static_cast<const IType&>(other); }
    std::unique_ptr<IType> clone() const override;
    // "Array(Scalar(Float))": the count is not shown.
    std::string print() const override;
    void replace_symbols(symbolic::Expression old_expression, symbolic::Expression new_expression) override;
    void replace_symbols(const symbolic::ExpressionMap& replacements) override;

private:
    std::unique_ptr<IType> element_type_;
    symbolic::Expression num_elements_;
};

}  // namespace krel::types
