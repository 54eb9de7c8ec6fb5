/*
 * Fills the virtual slots of the shared symbolic printer with C text, so that walking the
 * expression stays in the base class and this class contributes fragments.
 */
#include "krel/codegen/language_extensions/c_symbolic_printer.h"

#include "krel/codegen/language_extensions/c_language_extension.h"

namespace krel::codegen {

CSymbolicPrinter::CSymbolicPrinter(const Function& function, const std::string& externals_prefix,
                                   bool prefixed_min_max)
    : CFamilySymbolicPrinter(function, externals_prefix), prefixed_min_max_(prefixed_min_max) {}

std::string CSymbolicPrinter::null_pointer_integer() const {
    return "((uintptr_t) NULL)";
}

std::string CSymbolicPrinter::external_integer(const std::string& name) const {
    return "((uintptr_t) (&" + externals_prefix_ + name + "))";
}

// The name is cast without parentheses of its own, so it must be a single operand: "p" gives
// "((uintptr_t) p)", while in "p + 1" the cast would bind to p alone.
std::string CSymbolicPrinter::pointer_integer(const std::string& name) const {
    return "((uintptr_t) " + name + ")";
}

const char* CSymbolicPrinter::min_call() const {
    return prefixed_min_max_ ? "__tavio_min" : "min";
}

const char* CSymbolicPrinter::max_call() const {
    return prefixed_min_max_ ? "__tavio_max" : "max";
}

// The empty name turns the declaration into a bare type name.
std::string CSymbolicPrinter::abstract_declaration(const types::IType& type) const {
    CLanguageExtension extension(function_, externals_prefix_);
    return extension.declaration("", type, false, false);
}

}  // namespace krel::codegen
