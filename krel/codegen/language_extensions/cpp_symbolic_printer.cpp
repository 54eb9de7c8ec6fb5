/*
 * Fills the virtual slots of the shared symbolic printer with C++ text, the base class doing the
 * walk over the expression.
 */
#include "krel/codegen/language_extensions/cpp_symbolic_printer.h"

#include "krel/codegen/language_extensions/cpp_language_extension.h"

namespace krel::codegen {

CPPSymbolicPrinter::CPPSymbolicPrinter(const Function& function, const std::string& externals_prefix)
    : CFamilySymbolicPrinter(function, externals_prefix) {}

std::string CPPSymbolicPrinter::null_pointer_integer() const {
    return "(reinterpret_cast<uintptr_t>(nullptr))";
}

std::string CPPSymbolicPrinter::external_integer(const std::string& name) const {
    return "(reinterpret_cast<uintptr_t>(&" + externals_prefix_ + name + "))";
}

// The cast's own parentheses enclose the name, so a compound text would also be converted as a
// whole.
std::string CPPSymbolicPrinter::pointer_integer(const std::string& name) const {
    return "(reinterpret_cast<uintptr_t>(" + name + "))";
}

const char* CPPSymbolicPrinter::min_call() const {
    return "__tavio_min";
}

const char* CPPSymbolicPrinter::max_call() const {
    return "__tavio_max";
}

// A temporary extension with the same function and prefix spells the type; the empty name leaves
// out the declarator's identifier.
std::string CPPSymbolicPrinter::abstract_declaration(const types::IType& type) const {
    CPPLanguageExtension extension(function_, externals_prefix_);
    return extension.declaration("", type, false, false);
}

}  // namespace krel::codegen
