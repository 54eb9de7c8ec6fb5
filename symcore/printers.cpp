/*
 * Turns expression trees into text, in a general notation through StrPrinter and with C-style
 * names and number forms through CodePrinter. apply sends a node through accept to the matching
 * bvisit, which leaves its text in str_, and apply returns a copy. Since nested calls overwrite
 * str_, a bvisit first builds its whole text and assigns str_ last. Brackets come from comparing
 * the precedence of a child with that of its surroundings, and products as well as the scaled
 * terms of sums go through print_product.
 */
#include "symcore/printers.h"

#include <charconv>
#include <cmath>

#include "symcore/add.h"
#include "symcore/arith.h"
#include "symcore/canonical.h"
#include "symcore/errors.h"
#include "symcore/functions.h"
#include "symcore/infinity.h"
#include "symcore/logic.h"
#include "symcore/mul.h"
#include "symcore/nan.h"
#include "symcore/pow.h"
#include "symcore/rational.h"
#include "symcore/real_double.h"
#include "symcore/symbol.h"

namespace symcore {

namespace {

std::string integer_text(const Integer& i) {
    return i.is_small() ? std::to_string(i.small()) : i.big().get_str();
}

// Numerator and denominator are compared separately, so the value must be in lowest terms to be
// recognised.
bool is_half(const Basic& e) {
    if (!is_a<Rational>(e))
        return false;
    const rational_class& q = static_cast<const Rational&>(e).as_rational_class();
    return q.get_num() == 1 && q.get_den() == 2;
}

bool is_negative_exact(const Basic& e) {
    return (is_a<Integer>(e) || is_a<Rational>(e)) && static_cast<const Number&>(e).is_negative();
}

std::string join(const std::vector<std::string>& parts, const char* sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            out += sep;
        out += parts[i];
    }
    return out;
}

}  // namespace

// Ranks a node by how its text looks, not only by its class. A rational contains a division sign
// and a negative number starts with a minus, so both rank as products: the base -2 gives (-2)**x.
PrecedenceEnum precedence(const Basic& x) {
    switch (x.get_type_code()) {
    case SYMCORE_ADD:
        return PrecedenceEnum::Add;
    case SYMCORE_MUL:
        return PrecedenceEnum::Mul;
    case SYMCORE_POW:
        return PrecedenceEnum::Pow;
    case SYMCORE_EQUALITY:
    case SYMCORE_UNEQUALITY:
    case SYMCORE_LESSTHAN:
    case SYMCORE_STRICTLESSTHAN:
        return PrecedenceEnum::Relational;
    case SYMCORE_RATIONAL:
        return PrecedenceEnum::Mul;
    case SYMCORE_INTEGER:
    case SYMCORE_INFTY:
        return static_cast<const Number&>(x).is_negative() ? PrecedenceEnum::Mul : PrecedenceEnum::Atom;
    case SYMCORE_REAL_DOUBLE:
        // -0.0 prints with its sign too.
        return std::signbit(static_cast<const RealDouble&>(x).as_double()) ? PrecedenceEnum::Mul
                                                                           : PrecedenceEnum::Atom;
    default:
        return PrecedenceEnum::Atom;
    }
}

std::string StrPrinter::apply(const RCP<const Basic>& b) {
    return apply(*b);
}

// Returns a copy because the next apply on this printer replaces str_.
std::string StrPrinter::apply(const Basic& b) {
    b.accept(*this);
    return str_;
}

std::string StrPrinter::parenthesize(const std::string& s) {
    return "(" + s + ")";
}

// Leaves equal precedence without brackets, while parenthesizeLE brackets it too. Powers use the
// second, so a power as base prints as (x**y)**z.
std::string StrPrinter::parenthesizeLT(const RCP<const Basic>& x, PrecedenceEnum p) {
    return precedence(*x) < p ? parenthesize(apply(x)) : apply(x);
}

std::string StrPrinter::parenthesizeLE(const RCP<const Basic>& x, PrecedenceEnum p) {
    return precedence(*x) <= p ? parenthesize(apply(x)) : apply(x);
}

std::string StrPrinter::print_div(const std::string& num, const std::string& den, bool paren) {
    return num + "/" + (paren ? parenthesize(den) : den);
}

void StrPrinter::_print_pow(std::ostringstream& o, const RCP<const Basic>& base,
                            const RCP<const Basic>& exp) {
    // The call's own brackets enclose the base, so sqrt(x + y) needs no further ones.
    if (is_half(*exp))
        o << "sqrt(" << apply(base) << ")";
    else
        o << parenthesizeLE(base, PrecedenceEnum::Pow) << "**" << parenthesizeLE(exp, PrecedenceEnum::Pow);
}

void StrPrinter::bvisit(const Basic&) {
    throw NotImplementedError("Not supported");
}

void StrPrinter::bvisit(const Integer& x) {
    str_ = integer_text(x);
}

void StrPrinter::bvisit(const Rational& x) {
    str_ = x.as_rational_class().get_str();
}

void StrPrinter::bvisit(const RealDouble& x) {
    // The shortest text that reads back to the same double, always recognisable as a decimal.
    char buf[64];
    // The shortest form of a double takes at most 24 characters, so the buffer is large enough and
    // the error code needn't be looked at. A value such as 2.0 comes out as "2" and gets its ".0"
    // below.
    auto r = std::to_chars(buf, buf + sizeof buf, x.as_double());
    std::string s(buf, r.ptr);
    if (s.find_first_of(".e") == std::string::npos)
        s += ".0";
    str_ = std::move(s);
}

void StrPrinter::bvisit(const Infty& x) {
    str_ = x.is_positive_infinity() ? "oo" : (x.is_negative_infinity() ? "-oo" : "zoo");
}

void StrPrinter::bvisit(const NaN&) {
    str_ = "nan";
}

void StrPrinter::bvisit(const Symbol& x) {
    str_ = x.get_name();
}

void StrPrinter::bvisit(const BooleanAtom& x) {
    str_ = x.get_val() ? "True" : "False";
}

// Sorts factors into numerator and denominator and puts the sign in front. With coefficient -3/2,
// x to the power 1 and y to the power -1, num holds 3 and x, den holds 2 and y, and the text is
// -3*x/(2*y).
std::string StrPrinter::print_product(const Number& coef,
                                      const std::pair<RCP<const Basic>, RCP<const Basic>>* begin,
                                      const std::pair<RCP<const Basic>, RCP<const Basic>>* end) {
    std::vector<std::string> num, den;
    bool negative = coef.is_negative();
    // Works on the magnitude so that the minus appears once, at the very start, where the Add
    // printer looks for it. rcp_from_this requires that coef is already owned by an RCP.
    RCP<const Number> magnitude =
        negative ? detail::neg_number(coef) : rcp_static_cast<const Number>(coef.rcp_from_this());
    if (is_a<Integer>(*magnitude)) {
        if (!magnitude->is_one())
            num.push_back(integer_text(static_cast<const Integer&>(*magnitude)));
    } else if (is_a<Rational>(*magnitude)) {
        const rational_class& q = static_cast<const Rational&>(*magnitude).as_rational_class();
        if (q.get_num() != 1)
            num.push_back(q.get_num().get_str());
        den.push_back(q.get_den().get_str());
    } else {
        num.push_back(apply(*magnitude));
    }
    for (auto it = begin; it != end; ++it) {
        const auto& [base, exp] = *it;
        // Only exact negative exponents move below the line. A symbolic exponent such as -n stays
        // in the numerator.
        if (is_negative_exact(*exp)) {
            if (static_cast<const Number&>(*exp).is_minus_one()) {
                den.push_back(parenthesizeLT(base, PrecedenceEnum::Mul));
            } else {
                std::ostringstream o;
                // The sign is dropped because the factor now stands in the denominator: y**(-2)
                // prints there as y**2, and y**(-1/2) as sqrt(y).
                _print_pow(o, base, neg(exp));
                den.push_back(o.str());
            }
        } else if (is_a<Integer>(*exp) && static_cast<const Integer&>(*exp).is_one()) {
            num.push_back(parenthesizeLT(base, PrecedenceEnum::Mul));
        } else {
            std::ostringstream o;
            _print_pow(o, base, exp);
            num.push_back(o.str());
        }
    }
    // Without numerator factors a 1 is needed, as in 1/x. The denominator is bracketed only from
    // two factors on, since a/b*c would divide by b alone.
    std::string n = num.empty() ? "1" : join(num, "*");
    std::string text = den.empty() ? n : print_div(n, join(den, "*"), den.size() > 1);
    return negative ? "-" + text : text;
}

void StrPrinter::bvisit(const Mul& x) {
    const auto& d = x.get_dict();
    // Passes the dictionary as a pointer range, so the pairs must lie next to each other in
    // memory.
    str_ = print_product(*x.get_coef(), d.data(), d.data() + d.size());
}

void StrPrinter::bvisit(const Add& x) {
    std::string out;
    bool first = true;
    // Joins terms by looking at their first character: after x, the term -2*y loses its minus and
    // gives x - 2*y. The first term keeps its own sign.
    auto append = [&](const std::string& t) {
        if (first)
            out = t;
        else if (!t.empty() && t[0] == '-')
            out.append(" - ").append(t, 1, std::string::npos);
        else
            out.append(" + ").append(t);
        first = false;
    };
    if (!x.get_coef()->is_zero())
        append(apply(*x.get_coef()));
    for (const auto& [key, c] : x.get_dict()) {
        if (c->is_one()) {
            append(parenthesizeLT(key, PrecedenceEnum::Add));
        } else if (c->is_minus_one()) {
            // Compares with Mul rather than Add, so a sum under the minus is bracketed and the
            // sign applies to all of it.
            append("-" + parenthesizeLT(key, PrecedenceEnum::Mul));
        } else if (is_a<Mul>(*key)) {
            // The text of c*key, without building that product.
            const auto& d = static_cast<const Mul&>(*key).get_dict();
            append(print_product(*c, d.data(), d.data() + d.size()));
        } else {
            // Presents a single key as a base and exponent pair, with exponent 1 unless it is a
            // Pow. That way 2 times x**(-1) prints as 2/x; &f and &f + 1 form a range of one
            // element.
            std::pair<RCP<const Basic>, RCP<const Basic>> f =
                is_a<Pow>(*key)
                    ? std::pair<RCP<const Basic>, RCP<const Basic>>(static_cast<const Pow&>(*key).get_base(),
                                                                    static_cast<const Pow&>(*key).get_exp())
                    : std::pair<RCP<const Basic>, RCP<const Basic>>(key, one);
            append(print_product(*c, &f, &f + 1));
        }
    }
    str_ = std::move(out);
}

void StrPrinter::bvisit(const Pow& x) {
    std::ostringstream o;
    _print_pow(o, x.get_base(), x.get_exp());
    str_ = o.str();
}

std::string StrPrinter::print_call(const char* name, const vec_basic& args) {
    std::string out = name;
    out += "(";
    for (size_t i = 0; i < args.size(); ++i) {
        if (i > 0)
            out += ", ";
        out += apply(args[i]);
    }
    out += ")";
    return out;
}

void StrPrinter::bvisit(const FunctionSymbol& x) {
    str_ = print_call(x.get_name().c_str(), x.get_args());
}
void StrPrinter::bvisit(const Max& x) {
    str_ = print_call("max", x.get_args());
}
void StrPrinter::bvisit(const Min& x) {
    str_ = print_call("min", x.get_args());
}
void StrPrinter::bvisit(const Ceiling& x) {
    str_ = print_call("ceiling", x.get_args());
}

// x must be a Relational, as the cast isn't checked. Equal precedence is bracketed, so a relation
// inside another reads (a < b) == c.
std::string StrPrinter::print_relation(const Basic& x, const char* op) {
    const auto& r = static_cast<const Relational&>(x);
    std::string a = parenthesizeLE(r.get_arg1(), PrecedenceEnum::Relational);
    return a + op + parenthesizeLE(r.get_arg2(), PrecedenceEnum::Relational);
}

void StrPrinter::bvisit(const Equality& x) {
    str_ = print_relation(x, " == ");
}
void StrPrinter::bvisit(const Unequality& x) {
    str_ = print_relation(x, " != ");
}
void StrPrinter::bvisit(const LessThan& x) {
    str_ = print_relation(x, " <= ");
}
void StrPrinter::bvisit(const StrictLessThan& x) {
    str_ = print_relation(x, " < ");
}
void StrPrinter::bvisit(const And& x) {
    str_ = print_call("And", x.get_args());
}
void StrPrinter::bvisit(const Or& x) {
    str_ = print_call("Or", x.get_args());
}
void StrPrinter::bvisit(const Xor& x) {
    str_ = print_call("Xor", x.get_args());
}
void StrPrinter::bvisit(const Not& x) {
    str_ = print_call("Not", x.get_args());
}

void CodePrinter::bvisit(const Rational& x) {
    const rational_class& q = x.as_rational_class();
    // Both parts are written as floating-point literals, because 1/2 in C is an integer division
    // and gives 0; the text is 1.0/2.0.
    str_ = q.get_num().get_str() + ".0/" + q.get_den().get_str() + ".0";
}

void CodePrinter::bvisit(const NaN&) {
    str_ = "NAN";
}

// For a, b, c and fmax the loop writes "fmax(a, fmax(b, ", then c follows with two closing
// brackets. A single argument prints without a call. args must not be empty, since back() and
// size() - 1 need an element.
std::string CodePrinter::print_nested(const char* name, const vec_basic& args) {
    // name(a, name(b, c)): two arguments per call, nested to the right.
    std::string out;
    for (size_t i = 0; i + 1 < args.size(); ++i)
        out += std::string(name) + "(" + apply(args[i]) + ", ";
    out += apply(args.back());
    out.append(args.size() - 1, ')');
    return out;
}

void CodePrinter::bvisit(const Max& x) {
    // fmax and fmin from the C math library take exactly two arguments, hence the nesting for
    // longer lists.
    str_ = print_nested("fmax", x.get_args());
}
void CodePrinter::bvisit(const Min& x) {
    str_ = print_nested("fmin", x.get_args());
}
void CodePrinter::bvisit(const Ceiling& x) {
    str_ = "ceil(" + apply(x.get_arg()) + ")";
}

}  // namespace symcore
