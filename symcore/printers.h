// Text forms of expressions. StrPrinter gives the system's own text (messages, DOT labels, the form the
// parser reads back); CodePrinter is the base of the code printers and differs only in C spellings of
// rationals, min/max, ceiling and NaN. Refine either with BaseVisitor<Yours, CodePrinter>.
#pragma once

#include <sstream>
#include <string>

#include "symcore/visitor.h"

namespace symcore {

class Number;

// Binding strength of a printed node, low to high.
enum class PrecedenceEnum { Relational, Add, Mul, Pow, Atom };

PrecedenceEnum precedence(const Basic& x);

class StrPrinter : public BaseVisitor<StrPrinter> {
public:
    // Anything without its own overload: NotImplementedError "Not supported".
    void bvisit(const Basic& x);
    void bvisit(const Integer& x);
    void bvisit(const Rational& x);
    void bvisit(const RealDouble& x);
    void bvisit(const Infty& x);
    void bvisit(const NaN& x);
    void bvisit(const Symbol& x);
    void bvisit(const Add& x);
    void bvisit(const Mul& x);
    void bvisit(const Pow& x);
    void bvisit(const FunctionSymbol& x);
    void bvisit(const Max& x);
    void bvisit(const Min& x);
    void bvisit(const Ceiling& x);
    void bvisit(const BooleanAtom& x);
    void bvisit(const Equality& x);
    void bvisit(const Unequality& x);
    void bvisit(const LessThan& x);
    void bvisit(const StrictLessThan& x);
    void bvisit(const And& x);
    void bvisit(const Or& x);
    void bvisit(const Xor& x);
    void bvisit(const Not& x);

    std::string apply(const RCP<const Basic>& b);
    std::string apply(const Basic& b);

protected:
    // Every power, alone or as a factor; a denominator factor arrives with its exponent negated.
    virtual void _print_pow(std::ostringstream& o, const RCP<const Basic>& base, const RCP<const Basic>& exp);
    virtual std::string print_div(const std::string& num, const std::string& den, bool paren);
    virtual std::string parenthesize(const std::string& s);
    // apply(x), parenthesized when x binds less tightly than (or, for LE, as tightly as) `p`.
    std::string parenthesizeLT(const RCP<const Basic>& x, PrecedenceEnum p);
    std::string parenthesizeLE(const RCP<const Basic>& x, PrecedenceEnum p);

    std::string str_;

private:
    // The text of coef * (product of the factors); shared by products and the terms of sums.
    std::string print_product(const Number& coef, const std::pair<RCP<const Basic>, RCP<const Basic>>* begin,
                              const std::pair<RCP<const Basic>, RCP<const Basic>>* end);
    std::string print_relation(const Basic& x, const char* op);
    std::string print_call(const char* name, const vec_basic& args);
};

class CodePrinter : public BaseVisitor<CodePrinter, StrPrinter> {
public:
    using StrPrinter::bvisit;
    void bvisit(const Rational& x);
    void bvisit(const NaN& x);
    void bvisit(const Max& x);
    void bvisit(const Min& x);
    void bvisit(const Ceiling& x);

private:
    std::string print_nested(const char* name, const vec_basic& args);
};

}  // namespace symcore
