/*
 * Turns a symbolic expression tree into C text by walking it: each visitor leaves its result in
 * str_, and apply on a subexpression runs the visitor for that node and hands back its text. A
 * nested apply writes the same str_, so a visitor renders its operands first and assigns str_
 * last. Integers, sums and products work together on coefficients that the base code printer
 * cannot write, and other sums and products go to that printer. Symbols are resolved against the
 * function's containers, and what has no spelling here throws instead of being written out.
 */
#include "krel/codegen/language_extensions/c_family_symbolic_printer.h"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>

#include "krel/codegen/language_extensions/c_family_spelling.h"
#include "krel/ir/traced_exception.h"
#include "krel/symbolic/size_of_type_function.h"
#include "krel/symbolic/symbolic.h"
#include "symcore/functions.h"
#include "symcore/logic.h"
#include "symcore/rational.h"

namespace krel::codegen {

namespace {

// The names the expression parser reads: identifiers, possibly dotted ("threadIdx.x").
bool is_dotted_identifier(std::string_view text) {
    while (true) {
        const std::size_t dot = text.find('.');
        // At the last piece find returns npos, and substr then takes the whole remainder, so that
        // piece is checked before the loop ends: "threadIdx.x" tests "threadIdx", then "x".
        if (!is_ascii_identifier(text.substr(0, dot))) {
            return false;
        }
        if (dot == std::string_view::npos) {
            return true;
        }
        text.remove_prefix(dot + 1);
    }
}

// Builds a call of many arguments from calls of two: for a, b, c it renders a, folds b and c into
// a new minimum or maximum, and applies the printer to that, which comes back here with one
// argument fewer, giving name(a, name(b, c)). The arguments must not be empty, as front() is read
// unconditionally.
template <class Fold>
std::string nested_call(CFamilySymbolicPrinter& printer, const char* name, const symcore::vec_basic& args,
                        Fold fold) {
    if (args.size() == 1) {
        return printer.apply(args.front());
    }
    const symcore::vec_basic rest(args.begin() + 1, args.end());
    const std::string first = printer.apply(args.front());
    return std::string(name) + "(" + first + ", " + printer.apply(fold(rest)) + ")";
}

std::string relation(CFamilySymbolicPrinter& printer, const symcore::Relational& x, const char* op) {
    const std::string a = printer.apply(x.get_arg1());
    return "(" + a + op + printer.apply(x.get_arg2()) + ")";
}

bool is_rational(const symcore::Basic& x, long num, long den) {
    return symcore::eq(x, *symcore::rational(num, den));
}

// The one int64 value whose magnitude has no int64 literal: the code printer writes a coefficient as its
// sign and its magnitude.
bool is_int64_min(const symcore::Basic& x) {
    // The order of the tests matters: small() may be read only once is_small has shown that the
    // value fits a machine integer.
    return symcore::is_a<symcore::Integer>(x) && symcore::down_cast<const symcore::Integer&>(x).is_small() &&
           symcore::down_cast<const symcore::Integer&>(x).small() == std::numeric_limits<std::int64_t>::min();
}

// -2^63, or a value outside the signed 64-bit range (which the integer spelling refuses).
bool has_own_spelling(const symcore::Basic& coefficient) {
    return symcore::is_a<symcore::Integer>(coefficient) &&
           (!symcore::down_cast<const symcore::Integer&>(coefficient).is_small() ||
            is_int64_min(coefficient));
}

// One such coefficient, on the constant or on a single term, is enough to switch the whole sum to
// the term-by-term spelling.
bool has_coefficient_of_own_spelling(const symcore::Add& x) {
    if (has_own_spelling(*x.get_coef())) {
        return true;
    }
    for (const auto& term : x.get_dict()) {
        if (has_own_spelling(*term.second)) {
            return true;
        }
    }
    return false;
}

}  // namespace

// A sum that starts with a negative constant and reads a container of an unsigned type that C does not
// promote to int.
bool CFamilySymbolicPrinter::negative_constant_meets_unsigned(const symcore::Add& x) const {
    if (!symcore::is_a<symcore::Integer>(*x.get_coef()) ||
        !symcore::down_cast<const symcore::Integer&>(*x.get_coef()).is_negative()) {
        return false;
    }
    for (const symbolic::Symbol& name : symbolic::atoms(x.rcp_from_this())) {
        // A symbol that is no container has no type to look up, so it is skipped before type() is
        // asked.
        if (!function_.exists(name->get_name())) {
            continue;
        }
        const types::IType& type = function_.type(name->get_name());
        const types::PrimitiveType kind = type.primitive_type();
        // Narrower unsigned kinds are left out because C promotes them to int: with an 8-bit u, -2
        // + u is computed as a signed int and no negative value is converted.
        if (type.type_id() == types::TypeID::Scalar &&
            (kind == types::PrimitiveType::UInt32 || kind == types::PrimitiveType::UInt64 ||
             kind == types::PrimitiveType::UInt128)) {
            return true;
        }
    }
    return false;
}

CFamilySymbolicPrinter::CFamilySymbolicPrinter(const Function& function, const std::string& externals_prefix)
    : function_(function), externals_prefix_(externals_prefix) {}

void CFamilySymbolicPrinter::bvisit(const symcore::BooleanAtom& x) {
    str_ = x.get_val() ? "true" : "false";
}

void CFamilySymbolicPrinter::bvisit(const symcore::Not& x) {
    // A relation prints without parentheses of its own: `!0.5 < x` would compare !0.5.
    const std::string arg = apply(x.get_arg());
    // The outer pair keeps the negation whole inside a larger condition: the negation of a symbol
    // b becomes (!(b)). An Xor takes the "!" directly, without a further pair.
    str_ = symcore::is_a<symcore::Xor>(*x.get_arg()) ? "(!" + arg + ")" : "(!(" + arg + "))";
}

void CFamilySymbolicPrinter::bvisit(const symcore::Symbol& x) {
    const std::string& name = x.get_name();
    // The order of these tests decides the spelling. The null pointer and thread count symbols are
    // taken before any container lookup, and an external becomes its address integer before exists
    // could have it written as a bare name.
    if (symbolic::is_nullptr(symbolic::symbol(name))) {
        str_ = null_pointer_integer();
    } else if (symbolic::is_thread_count(symbolic::symbol(name))) {
        str_ = "__tavio_omp_threads()";
    } else if (function_.is_external(name)) {
        str_ = external_integer(name);
    } else if (function_.exists(name)) {
        if (function_.type(name).type_id() == types::TypeID::Pointer) {
            str_ = pointer_integer(name);
        } else {
            str_ = name;
        }
    } else if (is_dotted_identifier(name)) {
        str_ = name;
    } else {
        // Containers passed the name rule; any other symbol is pasted only when it could be read back
        // from expression text.
        throw Traced<std::runtime_error>("Unsupported symbol: " + name);
    }
}

void CFamilySymbolicPrinter::bvisit(const symcore::Infty& x) {
    if (x.is_negative_infinity()) {
        str_ = "-INFINITY";
    } else if (x.is_positive_infinity()) {
        str_ = "INFINITY";
    } else {
        throw Traced<std::runtime_error>("Unsupported infinity: " + x.__str__());
    }
}

// The pair around the whole chain preserves grouping when chains nest: "a and b, or c" becomes ((a
// && b) || c).
std::string CFamilySymbolicPrinter::chain(const symcore::Basic& x, const char* op) {
    std::string text = "(";
    bool first = true;
    for (const auto& operand : x.get_args()) {
        if (!first) {
            text += op;
        }
        text += apply(operand);
        first = false;
    }
    return text + ")";
}

void CFamilySymbolicPrinter::bvisit(const symcore::And& x) {
    str_ = chain(x, " && ");
}

void CFamilySymbolicPrinter::bvisit(const symcore::Or& x) {
    str_ = chain(x, " || ");
}

void CFamilySymbolicPrinter::bvisit(const symcore::Min& x) {
    str_ = nested_call(*this, min_call(), x.get_args(),
                       [](const symcore::vec_basic& v) { return symcore::min(v); });
}

void CFamilySymbolicPrinter::bvisit(const symcore::Max& x) {
    str_ = nested_call(*this, max_call(), x.get_args(),
                       [](const symcore::vec_basic& v) { return symcore::max(v); });
}

void CFamilySymbolicPrinter::bvisit(const symcore::FunctionSymbol& x) {
    const std::string& name = x.get_name();
    const symcore::vec_basic& args = x.get_args();
    // Sets a lower bound only and must run before args is indexed; operands beyond the count are
    // ignored.
    const auto operands = [&](std::size_t count) {
        if (args.size() < count) {
            throw Traced<std::runtime_error>("Unsupported function symbol: " + x.__str__());
        }
    };
    if (name == "idiv" || name == "imod") {
        operands(2);
        const std::string a = apply(args[0]);
        const std::string b = apply(args[1]);
        // Both operands get their own pair, since either may be a sum. The C operators truncate
        // toward zero: -7 and 2 give -3 for "/" and -1 for "%".
        str_ = "((" + a + ") " + (name == "idiv" ? "/" : "%") + " (" + b + "))";
    } else if (name == "iabs") {
        operands(1);
        const std::string a = apply(args[0]);
        str_ = "((" + a + ") < 0 ? -(" + a + ") : (" + a + "))";
    } else if (name == "zext_i64") {
        operands(1);
        str_ = "((long long) ((unsigned long long) (" + apply(args[0]) + ")))";
    } else if (name == "trunc_i32") {
        operands(1);
        // Narrowing through unsigned types reduces the value modulo 2^32 before the sign is read
        // again: 2^32 + 5 gives 5.
        str_ = "((int) ((unsigned int) ((unsigned long long) (" + apply(args[0]) + "))))";
    } else if (name == "sizeof") {
        const auto& size_of = dynamic_cast<const symbolic::SizeOfTypeFunction&>(x);
        str_ = "sizeof(" + abstract_declaration(size_of.get_type()) + ")";
    } else if (name == "malloc_usable_size") {
        operands(1);
        // Only a bare symbol is accepted: an operand such as p + 8 throws.
        if (!symcore::is_a<symcore::Symbol>(*args[0])) {
            throw Traced<std::runtime_error>("Unsupported function symbol: " + x.__str__());
        }
        // The pointer itself, not the integer form a pointer symbol takes elsewhere.
        const std::string& pointer = static_cast<const symcore::Symbol&>(*args[0]).get_name();
        if (!function_.exists(pointer)) {
            throw Traced<std::runtime_error>("Unsupported function symbol: " + x.__str__());
        }
        str_ = "malloc_usable_size(" + pointer + ")";
    } else {
        throw Traced<std::runtime_error>("Unsupported function symbol: " + name);
    }
}

void CFamilySymbolicPrinter::bvisit(const symcore::Integer& x) {
    if (!x.is_small()) {
        throw Traced<std::runtime_error>("Unsupported integer: " + x.__str__());
    }
    // C reads -9223372036854775808 as a minus applied to 9223372036854775808, which exceeds the
    // signed 64-bit maximum, so the value is composed from literals that fit.
    str_ = is_int64_min(x) ? "(-9223372036854775807 - 1)" : std::to_string(x.small());
}

void CFamilySymbolicPrinter::bvisit(const symcore::Mul& x) {
    if (!has_own_spelling(*x.get_coef())) {
        CodePrinter::bvisit(x);
        return;
    }
    // Rendering the coefficient through the integer visitor gives -2^63 its composed form and
    // makes anything beyond 64 bits throw. The product is then rebuilt with coefficient one, so
    // -2^63 times x becomes ((-9223372036854775807 - 1) * x).
    const std::string coefficient = apply(x.get_coef());
    const symcore::RCP<const symcore::Basic> rest = symcore::Mul::from_dict(symcore::one, x.get_dict());
    str_ = "(" + coefficient + " * " + parenthesizeLT(rest, symcore::PrecedenceEnum::Mul) + ")";
}

void CFamilySymbolicPrinter::bvisit(const symcore::Add& x) {
    // The first test also protects the negation below: -2^63 has no positive int64 counterpart,
    // and it never gets into this branch.
    if (!has_coefficient_of_own_spelling(x) && negative_constant_meets_unsigned(x)) {
        // -2 + u converts -2 to unsigned, which nvcc warns of as a change of sign; u - 2 is the same value
        // in the same type and converts nothing negative.
        const auto& constant = symcore::down_cast<const symcore::Integer&>(*x.get_coef());
        // With its constant set to zero the rest cannot enter this branch again, so the recursion
        // ends. For -2 + u the rest is u and the text is "u - 2".
        const symcore::RCP<const symcore::Basic> rest = symcore::Add::from_dict(symcore::zero, x.get_dict());
        str_ = apply(rest) + " - " + std::to_string(-constant.small());
        return;
    }
    if (!has_coefficient_of_own_spelling(x)) {
        CodePrinter::bvisit(x);
        return;
    }
    // Every term on its own, so that such a coefficient reaches the product's spelling.
    std::string text = "(";
    if (!x.get_coef()->is_zero()) {
        text += apply(x.get_coef()) + " + ";
    }
    for (const auto& [key, coefficient] : x.get_dict()) {
        text += parenthesizeLT(symcore::mul(coefficient, key), symcore::PrecedenceEnum::Add) + " + ";
    }
    // Drops the final " + ". There is one to drop, because this point is reached only with a
    // nonzero constant or at least one term: -2^63 + x gives ((-9223372036854775807 - 1) + x).
    str_ = text.substr(0, text.size() - 3) + ")";
}

void CFamilySymbolicPrinter::bvisit(const symcore::Equality& x) {
    str_ = relation(*this, x, " == ");
}

void CFamilySymbolicPrinter::bvisit(const symcore::Unequality& x) {
    str_ = relation(*this, x, " != ");
}

// Picks the cheapest spelling by exact exponent: 1/2, 1/3 and 2 have their own forms, while others
// such as 3 or 3/2 go to the run-time helper.
void CFamilySymbolicPrinter::_print_pow(std::ostringstream& out,
                                        const symcore::RCP<const symcore::Basic>& base,
                                        const symcore::RCP<const symcore::Basic>& exp) {
    // The core has no Euler constant, so an exponential never reaches this hook as a power of E.
    if (is_rational(*exp, 1, 2)) {
        out << "sqrt(" << apply(base) << ")";
    } else if (is_rational(*exp, 1, 3)) {
        out << "cbrt(" << apply(base) << ")";
    } else if (symcore::eq(*exp, *symcore::integer(2))) {
        const std::string x = apply(base);
        // The base is written twice, so each needs its own pair, and nested squares double the
        // text at every level.
        out << "((" << x << ") * (" << x << "))";
    } else {
        const std::string x = apply(base);
        out << "__tavio_sym_pow(" << x << ", " << apply(exp) << ")";
    }
}

}  // namespace krel::codegen
