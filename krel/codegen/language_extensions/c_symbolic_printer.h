// Symbolic expressions as C expressions (see CFamilySymbolicPrinter): addresses become integers through C
// casts, minimum and maximum call __tavio_min and __tavio_max (or plain min and max when the generated
// file provides those), and "sizeof(" spells its type with the C extension.
#pragma once

#include <string>

#include "krel/codegen/language_extensions/c_family_symbolic_printer.h"

namespace krel::codegen {

class CSymbolicPrinter final : public CFamilySymbolicPrinter {
public:
    // `function` must outlive the printer; the prefix is copied.
    CSymbolicPrinter(const Function& function, const std::string& externals_prefix, bool prefixed_min_max);

    bool prefixed_min_max() const { return prefixed_min_max_; }

protected:
    std::string null_pointer_integer() const override;
    std::string external_integer(const std::string& name) const override;
    std::string pointer_integer(const std::string& name) const override;
    const char* min_call() const override;
    const char* max_call() const override;
    std::string abstract_declaration(const types::IType& type) const override;

private:
    bool prefixed_min_max_;
};

}  // namespace krel::codegen
