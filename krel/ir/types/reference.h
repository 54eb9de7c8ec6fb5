// A C++ reference to a value of another type: a container of this type aliases an object of the
// referenced type instead of being one. The code generator declares it with "&" before the name; the
// type utilities peel it like one array level.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "krel/ir/types/type.h"

namespace krel::codegen {

class Reference : public types::IType {
public:
    // Default storage ("CPU_Stack"), alignment 0 (none), no initializer.
    explicit Reference(const types::IType& reference_type);
    Reference(types::StorageType storage_type, std::size_t alignment, const std::string& initializer,
              const types::IType& reference_type);
    // Copies go through clone(). Without these, a Reference argument would pick a copy or move of
    // itself instead of a reference to it; pass it as an IType to refer to a reference.
    Reference(const Reference&) = delete;
    Reference& operator=(const Reference&) = delete;

    const types::IType& reference_type() const { return *reference_type_; }

    types::TypeID type_id() const override { return types::TypeID::Reference; }
    bool is_pointer_like() const override { return true; }
    types::PrimitiveType primitive_type() const override { return reference_type_->primitive_type(); }
    bool is_symbol() const override { return false; }
    // Equal referenced types and equal alignments; storage type and initializer do not count.
    bool operator==(const types::IType& other) const override;
    std::unique_ptr<types::IType> clone() const override;
    // "Reference(Scalar(Int64))".
    std::string print() const override;
    void replace_symbols(symbolic::Expression old_expression, symbolic::Expression new_expression) override;
    void replace_symbols(const symbolic::ExpressionMap& replacements) override;

private:
    std::unique_ptr<types::IType> reference_type_;
};

}  // namespace krel::codegen
