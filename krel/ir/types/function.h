// The type of a callable: return type, parameter types and whether more arguments may follow. It is
// the type of a container that names a function rather than data, such as an external function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "krel/ir/types/type.h"

namespace krel::types {

class Function : public IType {
public:
    // No parameters; default storage ("CPU_Stack"), natural alignment, no initializer.
    Function(const IType& return_type, bool is_var_arg);
    Function(StorageType storage_type, std::size_t alignment, const std::string& initializer,
             const IType& return_type, bool is_var_arg);

    void add_param(const IType& param);
    std::uint64_t num_params() const { return params_.size(); }
    // The parameter at the index read as a signed 64-bit value (SymEngineException when it does not
    // fit); std::out_of_range for a position outside the list.
    const IType& param_type(symcore::RCP<const symcore::Integer> index) const;
    const IType& return_type() const { return *return_type_; }
    bool is_var_arg() const { return is_var_arg_; }

    TypeID type_id() const override { return TypeID::Function; }
    bool is_pointer_like() const override { return true; }
    PrimitiveType primitive_type() const override { return PrimitiveType::Void; }
    bool is_symbol() const override { return false; }
    bool operator==(const IType& other) const override;
    // Two Functions compare as types; without this, C++20 also finds the call with the operands reversed
    // through the base and calls the pair ambiguous.
    bool operator==(const Function& other) const { return *this == static_cast<const IType&>(other); }
    std::unique_ptr<IType> clone() const override;
    // "Function(Scalar(Int32), (Scalar(Float), Pointer()))", with ", ..." ending a variadic list.
    std::string print() const override;
    // Parameters in order, then the return type.
    void replace_symbols(symbolic::Expression old_expression, symbolic::Expression new_expression) override;
    void replace_symbols(const symbolic::ExpressionMap& replacements) override;

private:
    std::vector<std::unique_ptr<IType>> params_;
    std::unique_ptr<IType> return_type_;
    bool is_var_arg_;
};

}  // namespace krel::types
