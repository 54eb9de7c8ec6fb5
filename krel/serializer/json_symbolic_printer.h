// The expression text of IR documents: the C code printer, except that comparisons are always
// parenthesised, minimum and maximum are nested two-argument calls, and rationals, ceilings and NaN keep
// the forms the parser reads back. Every expression the IR holds prints to a text that parses back to an
// equal expression.
#pragma once

#include <string>

#include "symcore/printers.h"

namespace krel::serializer {

class JSONSymbolicPrinter : public symcore::BaseVisitor<JSONSymbolicPrinter, symcore::CodePrinter> {
public:
    using symcore::CodePrinter::bvisit;

    void bvisit(const symcore::Equality& x);
    void bvisit(const symcore::Unequality& x);
    void bvisit(const symcore::LessThan& x);
    void bvisit(const symcore::StrictLessThan& x);
    void bvisit(const symcore::Min& x);
    void bvisit(const symcore::Max& x);

    // The code printer's "1.0/2.0", "ceil(x)" and "NAN" would read back as a double, another function
    // and a symbol.
    void bvisit(const symcore::Rational& x);
    void bvisit(const symcore::Ceiling& x);
    void bvisit(const symcore::NaN& x);

private:
    std::string relation(const symcore::Basic& x, const char* op);
};

}  // namespace krel::serializer
