// A value wrapper of an expression handle with operators, for code that reads better with infix
// arithmetic (polynomial coefficients, tests).
#pragma once

#include <string>

#include "symcore/basic.h"
#include "symcore/constants.h"

namespace symcore {

class Expression {
public:
    // Zero.
    Expression();
    Expression(const RCP<const Basic>& b) : m_basic(b) {}
    Expression(RCP<const Basic>&& b) : m_basic(std::move(b)) {}
    Expression(long n);
    Expression(int n) : Expression(static_cast<long>(n)) {}
    // Parses the text (symbols "true"/"false" stay symbols); throws ParseError.
    Expression(const std::string& text);
    Expression(const char* text) : Expression(std::string(text)) {}

    const RCP<const Basic>& get_basic() const noexcept { return m_basic; }

    friend Expression operator+(const Expression& a, const Expression& b);
    friend Expression operator-(const Expression& a, const Expression& b);
    friend Expression operator*(const Expression& a, const Expression& b);
    // Exact division.
    friend Expression operator/(const Expression& a, const Expression& b);
    Expression operator-() const;
    Expression& operator+=(const Expression& o);
    Expression& operator-=(const Expression& o);
    Expression& operator*=(const Expression& o);
    Expression& operator/=(const Expression& o);
    // Structural equality.
    friend bool operator==(const Expression& a, const Expression& b);

private:
    RCP<const Basic> m_basic;
};

std::ostream& operator<<(std::ostream& out, const Expression& e);

}  // namespace symcore
