// Symbolic expressions as C++ expressions (see CFamilySymbolicPrinter): addresses become integers through
// reinterpret_cast, minimum and maximum call __tavio_min and __tavio_max, and "sizeof(" spells its type
// with the C++ extension.
#pragma once

#include <string>

#include "krel/codegen/language_extensions/c_family_symbolic_printer.h"

namespace krel::codegen {

class CPPSymbolicPrinter final : public CFamilySymbolicPrinter {
public:
    // `function` must outlive the printer; the prefix is copied.
    CPPSymbolicPrinter(const Function& function, const std::string& externals_prefix);

protected:
    std::string null_pointer_integer() const override;
    std::string external_integer(const std::string& name) const override;
    std::string pointer_integer(const std::string& name) const override;
    const char* min_call() const override;
    const char* max_call() const override;
    std::string abstract_declaration(const types::IType& type) const override;
};

}  // namespace krel::codegen
