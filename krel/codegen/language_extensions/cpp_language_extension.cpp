/*
 * Binds the spelling interface to host C++ by handing nearly all the work to shared free functions
 * and choosing their parameters here. Types, declarations, casts, subscripts and access nodes go
 * to the C-family helpers, tasklets to the common tasklet table, and symbolic expressions to a
 * printer. The helpers that need nested spellings receive this object, so they can ask it for
 * them. The cuda flag is stored but read by none of these methods.
 */
#include "krel/codegen/language_extensions/cpp_language_extension.h"

#include "krel/codegen/language_extensions/c_family_spelling.h"
#include "krel/codegen/language_extensions/cpp_symbolic_printer.h"
#include "krel/codegen/language_extensions/tasklet_spelling.h"

namespace krel::codegen {

using types::PrimitiveType;

CPPLanguageExtension::CPPLanguageExtension(const Function& function, const std::string& externals_prefix,
                                           bool cuda_mode)
    : LanguageExtension(function, externals_prefix), cuda_mode_(cuda_mode) {}

std::string CPPLanguageExtension::language() const {
    return "C++";
}

std::string CPPLanguageExtension::primitive_type(PrimitiveType prim_type) {
    return primitive_type_name(prim_type, PrimitiveNames::FixedWidth);
}

std::string CPPLanguageExtension::declaration(const std::string& name, const types::IType& type,
                                              bool use_initializer, bool use_alignment) {
    return c_family_declaration(*this, name, type, use_initializer, use_alignment, DeclarationRules{});
}

std::string CPPLanguageExtension::type_cast(const std::string& expr, const types::IType& type) {
    return cpp_style_cast(*this, expr, type);
}

std::string CPPLanguageExtension::subset(const types::IType& type,
                                         const std::vector<symbolic::Expression>& indices) {
    return c_family_subset(*this, type, indices);
}

// The printer lives for one call, so nothing carries over from one expression to the next.
std::string CPPLanguageExtension::expression(symbolic::Expression expr) {
    CPPSymbolicPrinter printer(function_, externals_prefix_);
    return printer.apply(expr);
}

// The last argument asks for the prefix on external containers; the device spelling passes false
// here.
std::string CPPLanguageExtension::access_node(const data_flow::AccessNode& node) {
    return c_family_access_node(*this, node, "nullptr", true);
}

std::string CPPLanguageExtension::tasklet(const data_flow::Tasklet& tasklet) {
    return tasklet_expression(tasklet, "std::isnan");
}

std::string CPPLanguageExtension::zero(PrimitiveType prim_type) {
    return host_zero(prim_type);
}

}  // namespace krel::codegen
