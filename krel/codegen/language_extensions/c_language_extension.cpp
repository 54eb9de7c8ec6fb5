/*
 * Supplies the choices that make the shared C-family helpers produce plain C: the C type names,
 * NULL, isnan and the host zero literals. Most methods only forward, and declarations and
 * subscripts also pass the extension itself, so that the helpers can call back into its virtual
 * methods for nested types and expressions.
 */
#include "krel/codegen/language_extensions/c_language_extension.h"

#include "krel/codegen/language_extensions/c_family_spelling.h"
#include "krel/codegen/language_extensions/c_symbolic_printer.h"
#include "krel/codegen/language_extensions/tasklet_spelling.h"

namespace krel::codegen {

CLanguageExtension::CLanguageExtension(const Function& function, const std::string& externals_prefix)
    : LanguageExtension(function, externals_prefix) {}

std::string CLanguageExtension::language() const {
    return "C";
}

std::string CLanguageExtension::primitive_type(types::PrimitiveType prim_type) {
    return primitive_type_name(prim_type, PrimitiveNames::C);
}

std::string CLanguageExtension::declaration(const std::string& name, const types::IType& type,
                                            bool use_initializer, bool use_alignment) {
    // Before C23, C requires a named parameter in front of "...", hence the empty list. Memory
    // space qualifiers stay off by default.
    return c_family_declaration(*this, name, type, use_initializer, use_alignment,
                                DeclarationRules{.variadic_without_parameters = false});
}

std::string CLanguageExtension::type_cast(const std::string& expr, const types::IType& type) {
    // An empty name leaves just the type. The operand needs its pair because a cast binds tighter
    // than any binary operator: without it, a cast of a + b would convert a alone.
    return "(" + declaration("", type, false, false) + ")(" + expr + ")";
}

std::string CLanguageExtension::subset(const types::IType& type,
                                       const std::vector<symbolic::Expression>& indices) {
    return c_family_subset(*this, type, indices);
}

std::string CLanguageExtension::expression(symbolic::Expression expr) {
    CSymbolicPrinter printer(function_, externals_prefix_, true);
    return printer.apply(expr);
}

std::string CLanguageExtension::access_node(const data_flow::AccessNode& node) {
    return c_family_access_node(*this, node, "NULL", true);
}

std::string CLanguageExtension::tasklet(const data_flow::Tasklet& tasklet) {
    return tasklet_expression(tasklet, "isnan");
}

std::string CLanguageExtension::zero(types::PrimitiveType prim_type) {
    return host_zero(prim_type);
}

}  // namespace krel::codegen
