/*
 * Turns symbolic expressions into text by visiting them: each overload leaves its result in str_,
 * and operands are printed through apply, so nested comparisons, minima and maxima come back to
 * these same overloads. Results of relation and nested_call are assigned to str_ only after all
 * operands are printed.
 */
#include "krel/serializer/json_symbolic_printer.h"

#include "symcore/functions.h"
#include "symcore/logic.h"

namespace krel::serializer {

namespace {

// "min(a, min(b, c))": the rest of the list goes back through the library's n-ary constructor, which
// orders and flattens it as it would any other minimum.
template <class Fold>
std::string nested_call(JSONSymbolicPrinter& printer, const char* name, const symcore::vec_basic& args,
                        Fold fold) {
    // With a single argument the rest would be empty and fold would get an empty list.
    if (args.size() == 1)
        return printer.apply(args.front());
    const symcore::vec_basic rest(args.begin() + 1, args.end());
    // For a, b, c the fold of {b, c} is itself a minimum, whose visit yields the inner "min(b,
    // c)".
    return std::string(name) + "(" + printer.apply(args.front()) + ", " + printer.apply(fold(rest)) + ")";
}

}  // namespace

std::string JSONSymbolicPrinter::relation(const symcore::Basic& x, const char* op) {
    // The cast is unchecked, so x must be a Relational.
    const auto& r = static_cast<const symcore::Relational&>(x);
    // Held in its own string because printing the right operand overwrites str_.
    const std::string a = apply(r.get_arg1());
    return parenthesize(a + op + apply(r.get_arg2()));
}

void JSONSymbolicPrinter::bvisit(const symcore::Equality& x) {
    str_ = relation(x, " == ");
}

void JSONSymbolicPrinter::bvisit(const symcore::Unequality& x) {
    str_ = relation(x, " != ");
}

void JSONSymbolicPrinter::bvisit(const symcore::LessThan& x) {
    str_ = relation(x, " <= ");
}

void JSONSymbolicPrinter::bvisit(const symcore::StrictLessThan& x) {
    str_ = relation(x, " < ");
}

void JSONSymbolicPrinter::bvisit(const symcore::Min& x) {
    str_ =
        nested_call(*this, "min", x.get_args(), [](const symcore::vec_basic& v) { return symcore::min(v); });
}

void JSONSymbolicPrinter::bvisit(const symcore::Max& x) {
    str_ =
        nested_call(*this, "max", x.get_args(), [](const symcore::vec_basic& v) { return symcore::max(v); });
}

// Naming StrPrinter bypasses the CodePrinter overload.
void JSONSymbolicPrinter::bvisit(const symcore::Rational& x) {
    symcore::StrPrinter::bvisit(x);
}

void JSONSymbolicPrinter::bvisit(const symcore::Ceiling& x) {
    symcore::StrPrinter::bvisit(x);
}

void JSONSymbolicPrinter::bvisit(const symcore::NaN& x) {
    symcore::StrPrinter::bvisit(x);
}

}  // namespace krel::serializer
