/*
 * Wraps the free arithmetic functions in operators. Each operator passes the held handles on and
 * the returned handle converts implicitly into a new Expression, so results are as canonical as
 * those functions make them.
 */
#include "symcore/expression.h"

#include "symcore/arith.h"
#include "symcore/integer.h"
#include "symcore/parser.h"

namespace symcore {

Expression::Expression() : m_basic(zero) {}
Expression::Expression(long n) : m_basic(integer(n)) {}
Expression::Expression(const std::string& text) : m_basic(parse(text)) {}

Expression operator+(const Expression& a, const Expression& b) {
    return add(a.m_basic, b.m_basic);
}
Expression operator-(const Expression& a, const Expression& b) {
    return sub(a.m_basic, b.m_basic);
}
Expression operator*(const Expression& a, const Expression& b) {
    return mul(a.m_basic, b.m_basic);
}
Expression operator/(const Expression& a, const Expression& b) {
    return div(a.m_basic, b.m_basic);
}
Expression Expression::operator-() const {
    return neg(m_basic);
}
// Rebinds this wrapper to a new node; other handles to the old node keep their value.
Expression& Expression::operator+=(const Expression& o) {
    return *this = *this + o;
}
Expression& Expression::operator-=(const Expression& o) {
    return *this = *this - o;
}
Expression& Expression::operator*=(const Expression& o) {
    return *this = *this * o;
}
Expression& Expression::operator/=(const Expression& o) {
    return *this = *this / o;
}
// Nothing is expanded first, so equal values in different forms, such as a product and its
// expansion, can compare unequal.
bool operator==(const Expression& a, const Expression& b) {
    return eq(*a.m_basic, *b.m_basic);
}

std::ostream& operator<<(std::ostream& out, const Expression& e) {
    return out << *e.get_basic();
}

}  // namespace symcore
