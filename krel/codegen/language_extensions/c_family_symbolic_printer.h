// Symbolic expressions as C and C++ expressions, written once for both: the IR's integer functions become
// operators and casts, pointer and external symbols become unsigned integers (uintptr_t) so address
// arithmetic and null tests stay integer expressions, minimum, maximum and integer powers call the
// run-time helpers, and every condition is parenthesised. Everything else is the code printer's. Function
// symbols are a closed vocabulary: a name outside it never reaches generated code. The two languages
// differ only in the hooks: how an address becomes an integer, the minimum and maximum calls, and which
// extension spells the type inside "sizeof(".
#pragma once

#include <sstream>
#include <string>

#include "krel/ir/function.h"
#include "symcore/printers.h"

namespace krel::codegen {

class CFamilySymbolicPrinter : public symcore::BaseVisitor<CFamilySymbolicPrinter, symcore::CodePrinter> {
public:
    using symcore::CodePrinter::bvisit;
    void bvisit(const symcore::BooleanAtom& x);
    void bvisit(const symcore::Not& x);
    // std::runtime_error "Unsupported symbol: <name>" for a name that is no container and not a
    // (dotted) identifier.
    void bvisit(const symcore::Symbol& x);
    // std::runtime_error "Unsupported infinity: zoo" for the complex infinity.
    void bvisit(const symcore::Infty& x);
    void bvisit(const symcore::And& x);
    void bvisit(const symcore::Or& x);
    void bvisit(const symcore::Min& x);
    void bvisit(const symcore::Max& x);
    // std::runtime_error "Unsupported function symbol: <name>" for a name outside the vocabulary, and
    // "Unsupported function symbol: <expression>" for one with fewer operands than its spelling reads;
    // std::bad_cast for a "sizeof" that carries no type.
    void bvisit(const symcore::FunctionSymbol& x);
    void bvisit(const symcore::Equality& x);
    void bvisit(const symcore::Unequality& x);
    // Integers print as int64 literals that C reads as the same value: -2^63 as
    // (-9223372036854775807 - 1), also as a coefficient. std::runtime_error "Unsupported integer: <value>"
    // outside the signed 64-bit range, which no such literal holds.
    void bvisit(const symcore::Integer& x);
    void bvisit(const symcore::Mul& x);
    void bvisit(const symcore::Add& x);

protected:
    // `function` must outlive the printer; the prefix is copied.
    CFamilySymbolicPrinter(const Function& function, const std::string& externals_prefix);

    void _print_pow(std::ostringstream& out, const symcore::RCP<const symcore::Basic>& base,
                    const symcore::RCP<const symcore::Basic>& exp) override;

    // The null pointer, the address of external `name` and the value of pointer container `name`, each
    // as a uintptr_t.
    virtual std::string null_pointer_integer() const = 0;
    virtual std::string external_integer(const std::string& name) const = 0;
    virtual std::string pointer_integer(const std::string& name) const = 0;
    // The names of the minimum and maximum calls.
    virtual const char* min_call() const = 0;
    virtual const char* max_call() const = 0;
    // The type name inside "sizeof(".
    virtual std::string abstract_declaration(const types::IType& type) const = 0;

    const Function& function_;
    std::string externals_prefix_;

private:
    std::string chain(const symcore::Basic& x, const char* op);
    bool negative_constant_meets_unsigned(const symcore::Add& x) const;
};

}  // namespace krel::codegen
