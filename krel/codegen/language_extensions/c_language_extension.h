// The plain C spelling: C type names, C casts, "NULL" for the null pointer, "isnan" for the NaN test and
// symbolic expressions through CSymbolicPrinter; everything else as in C++. The C symbolic printer builds
// one to spell the type inside "sizeof(".
#pragma once

#include <string>
#include <vector>

#include "krel/codegen/language_extensions/language_extension.h"

namespace krel::codegen {

class CLanguageExtension final : public LanguageExtension {
public:
    CLanguageExtension(const Function& function, const std::string& externals_prefix);

    // "C".
    std::string language() const override;
    // C names; UInt8 is "unsigned char", Half "_Float16".
    std::string primitive_type(types::PrimitiveType prim_type) override;
    // As in C++, except that a variadic function type without parameters gets an empty list.
    std::string declaration(const std::string& name, const types::IType& type, bool use_initializer,
                            bool use_alignment) override;
    // "(T )(expr)": the operand is parenthesised, so a cast applies to the whole of it.
    std::string type_cast(const std::string& expr, const types::IType& type) override;
    std::string subset(const types::IType& type, const std::vector<symbolic::Expression>& indices) override;
    // Minimum and maximum as __tavio_min and __tavio_max.
    std::string expression(symbolic::Expression expr) override;
    // "NULL" for the null-pointer constant; externals with the prefix, as in C++.
    std::string access_node(const data_flow::AccessNode& node) override;
    std::string tasklet(const data_flow::Tasklet& tasklet) override;
    // The C++ literals.
    std::string zero(types::PrimitiveType prim_type) override;
};

}  // namespace krel::codegen
