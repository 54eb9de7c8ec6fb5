// Placeholder definitions while the library is being filled in; each throws.
#include "symcore/symcore.h"
#include "symcore/testing/evaluate.h"

namespace symcore {

namespace {
// Marked noreturn so that a function with a return type may end in this call without a return
// statement. The text is put after a fixed prefix, so pending("Add") throws with "Not supported:
// Add".
[[noreturn]] void pending(const char* what) {
    throw NotImplementedError(std::string("Not supported: ") + what);
}
}  // namespace

// Defines the hash, equality and ordering methods of one class. #C turns the macro argument into
// text, so a comparison that fails on a Pow reports "Not supported: Pow", while the three methods
// of one class share the same message.
#define CLS(C)                                                                                               \
    hash_t C::__hash__() const {                                                                             \
        pending(#C);                                                                                         \
    }                                                                                                        \
    bool C::__eq__(const Basic&) const {                                                                     \
        pending(#C);                                                                                         \
    }                                                                                                        \
    int C::compare(const Basic&) const {                                                                     \
        pending(#C);                                                                                         \
    }
// The body is repeated for each class because overload resolution works on the static type: inside
// C::accept, *this is a const C&, so visit is called for C itself rather than for a common base.
// Unlike the CLS methods, accept does real work, and what follows depends on the visitor.
#define ACC(C)                                                                                               \
    void C::accept(Visitor& v) const {                                                                       \
        v.visit(*this);                                                                                      \
    }

// Relational and BooleanSet stand here for the classes built on them, such as Equality or And,
// whose constructors below forward to them. The calls take no semicolon because each expands to
// complete function definitions.
CLS(Integer)
CLS(Rational) CLS(RealDouble) CLS(Infty) CLS(NaN) CLS(Symbol) CLS(Add) CLS(Mul) CLS(Pow) CLS(FunctionSymbol)
    CLS(Max) CLS(Min) CLS(Ceiling) CLS(BooleanAtom) CLS(Relational) CLS(BooleanSet) CLS(Not)
        SYMCORE_FOR_EACH_CLASS(ACC)

            int Basic::__cmp__(const Basic&) const {
    // Body of Basic::__cmp__, whose head stands after the macro calls above.
    pending("cmp");
}
std::string Basic::__str__() const {
    pending("str");
}
RCP<const Basic> Basic::subs(const map_basic_basic&) const {
    pending("subs");
}
// The free function and the stream operator below throw the same text as Basic::__str__, so the
// message alone doesn't tell which of the three was called.
std::string str(const Basic&) {
    pending("str");
}
std::ostream& operator<<(std::ostream&, const Basic&) {
    pending("str");
}

// The arithmetic methods of Number and the addnum family below share the word "number" in their
// message. To find out which operation was asked for, look at the call stack.
RCP<const Number> Number::add(const Number&) const {
    pending("number");
}
RCP<const Number> Number::sub(const Number&) const {
    pending("number");
}
RCP<const Number> Number::mul(const Number&) const {
    pending("number");
}
RCP<const Number> Number::div(const Number&) const {
    pending("number");
}
RCP<const Number> Number::pow(const Number&) const {
    pending("number");
}
RCP<const Number> addnum(const RCP<const Number>&, const RCP<const Number>&) {
    pending("number");
}
RCP<const Number> subnum(const RCP<const Number>&, const RCP<const Number>&) {
    pending("number");
}
RCP<const Number> mulnum(const RCP<const Number>&, const RCP<const Number>&) {
    pending("number");
}
RCP<const Number> divnum(const RCP<const Number>&, const RCP<const Number>&) {
    pending("number");
}

// The long constructor stores its value and works, so small integers can be built and held even
// though reading them back through as_int or sign throws.
Integer::Integer(long v) : small_(v) {}
// Throws from the constructor body, so no Integer comes into being and make_rcp callers get the
// exception instead of an object.
Integer::Integer(const integer_class&) {
    pending("Integer");
}
bool Integer::is_positive() const {
    pending("Integer");
}
bool Integer::is_negative() const {
    pending("Integer");
}
long Integer::as_int() const {
    pending("Integer");
}
unsigned long Integer::as_uint() const {
    pending("Integer");
}
integer_class Integer::as_integer_class() const {
    pending("Integer");
}
int Integer::sign() const {
    pending("Integer");
}
// Makes a new node on each call. Code that wants a shared node for a common value goes through
// cached_integer.
RCP<const Integer> integer(long v) {
    return make_rcp<const Integer>(v);
}
RCP<const Integer> integer(const integer_class&) {
    pending("Integer");
}
// Valid only for 0, 1, -1 and 2. The last branch doesn't test v: -1 selects c[2], and whatever
// isn't 0, 1 or -1 selects c[3], the node for 2.
const RCP<const Integer>& detail::cached_integer(long v) {
    // A local static is built on the first call, so the constants are ready even when another
    // static object asks for them during start-up. The order here must match the indices in the
    // return statement.
    static RCP<const Integer> c[4] = {integer(0), integer(1), integer(-1), integer(2)};
    return v == 0 ? c[0] : v == 1 ? c[1] : v == -1 ? c[2] : c[3];
}

// Keeps q as it is handed over, with no reduction to lowest terms and no change to an Integer when
// the denominator is 1.
Rational::Rational(rational_class q) : q_(std::move(q)) {}
RCP<const Number> Rational::from_mpq(rational_class) {
    pending("Rational");
}
RCP<const Number> Rational::from_two_ints(const Integer&, const Integer&) {
    pending("Rational");
}
RCP<const Integer> Rational::get_num() const {
    pending("Rational");
}
RCP<const Integer> Rational::get_den() const {
    pending("Rational");
}
RCP<const Number> rational(long, long) {
    pending("Rational");
}

// The constructor accepts a double and stores it, whereas the real_double function below throws.
RealDouble::RealDouble(double d) : d_(d) {}
RCP<const Number> real_double(double) {
    pending("RealDouble");
}

// dir_ holds the direction, and the constants below use -1, 0 and 1 for it. The constructor
// doesn't check the range.
Infty::Infty(int d) : dir_(d) {}
RCP<const Infty> Infty::from_int(int) {
    pending("Infty");
}
// d must be -1, 0 or 1, since it is shifted by one to index the array: -1 reads c[0], 0 reads c[1]
// and 1 reads c[2]. Another value would read outside the array.
const RCP<const Infty>& detail::infinity_constant(int d) {
    static RCP<const Infty> c[3] = {make_rcp<const Infty>(-1), make_rcp<const Infty>(0),
                                    make_rcp<const Infty>(1)};
    return c[d + 1];
}
NaN::NaN() {}
// One node is built on first use and returned by reference, so callers share it and may keep the
// reference while the program runs.
const RCP<const NaN>& detail::nan_constant() {
    static RCP<const NaN> c = make_rcp<const NaN>();
    return c;
}

Symbol::Symbol(std::string name) : name_(std::move(name)) {}
// Two calls with the same name give two separate nodes, so comparing pointers doesn't tell whether
// two symbols are the same.
RCP<const Symbol> symbol(const std::string& name) {
    return make_rcp<const Symbol>(name);
}

// Takes both parts by value and moves them in, which spares a copy when the caller passes
// temporaries. The dictionary isn't checked or simplified.
Add::Add(RCP<const Number> coef, dict_type dict) : coef_(std::move(coef)), dict_(std::move(dict)) {}
RCP<const Basic> Add::from_dict(const RCP<const Number>&, dict_type) {
    pending("Add");
}
vec_basic Add::get_args() const {
    pending("Add");
}
// Stores coefficient and dictionary as given, under the same terms as Add.
Mul::Mul(RCP<const Number> coef, dict_type dict) : coef_(std::move(coef)), dict_(std::move(dict)) {}
RCP<const Basic> Mul::from_dict(const RCP<const Number>&, dict_type) {
    pending("Mul");
}
vec_basic Mul::get_args() const {
    pending("Mul");
}
// Doesn't compute a hash, because Pow::__hash__ throws here and calling it would make construction
// fail. pow.cpp defines this same constructor, and one program may hold only one of the two
// definitions.
Pow::Pow(RCP<const Basic> b, RCP<const Basic> e) : base_(std::move(b)), exp_(std::move(e)) {}

// The arguments keep the order of the vector, which is the order they have in the call.
FunctionSymbol::FunctionSymbol(std::string name, vec_basic args)
    : name_(std::move(name)), args_(std::move(args)) {}
RCP<const Basic> FunctionSymbol::create(const vec_basic&) const {
    pending("FunctionSymbol");
}
// The vector form and the single-argument form are separate overloads, and both throw the message
// of the class.
RCP<const Basic> function_symbol(std::string, const vec_basic&) {
    pending("FunctionSymbol");
}
RCP<const Basic> function_symbol(std::string, const RCP<const Basic>&) {
    pending("FunctionSymbol");
}
// The argument list is stored untouched: nested or repeated entries stay, and an empty vector is
// accepted.
Max::Max(vec_basic a) : args_(std::move(a)) {}
RCP<const Basic> Max::create(const vec_basic&) const {
    pending("Max");
}
Min::Min(vec_basic a) : args_(std::move(a)) {}
RCP<const Basic> Min::create(const vec_basic&) const {
    pending("Min");
}
Ceiling::Ceiling(RCP<const Basic> a) : arg_(std::move(a)) {}
RCP<const Basic> Ceiling::create(const RCP<const Basic>&) const {
    pending("Ceiling");
}
RCP<const Basic> max(const vec_basic&) {
    pending("max");
}
RCP<const Basic> min(const vec_basic&) {
    pending("min");
}
RCP<const Basic> ceiling(const RCP<const Basic>&) {
    pending("ceiling");
}

BooleanAtom::BooleanAtom(bool b) : b_(b) {}
RCP<const Boolean> BooleanAtom::logical_not() const {
    pending("logic");
}
// bool converts to 0 or 1, so the false node must come first in the array and the true node
// second.
const RCP<const BooleanAtom>& detail::boolean_constant(bool b) {
    static RCP<const BooleanAtom> c[2] = {make_rcp<const BooleanAtom>(false),
                                          make_rcp<const BooleanAtom>(true)};
    return c[b];
}
// Picks one of two existing constants, so no new node is made however often it is called.
RCP<const BooleanAtom> boolean(bool b) {
    return b ? boolTrue : boolFalse;
}
// The relational constructors pass both operands to Relational in the order given; none of them
// swaps or evaluates the operands.
Equality::Equality(RCP<const Basic> a, RCP<const Basic> b) : Relational(std::move(a), std::move(b)) {}
Unequality::Unequality(RCP<const Basic> a, RCP<const Basic> b) : Relational(std::move(a), std::move(b)) {}
LessThan::LessThan(RCP<const Basic> a, RCP<const Basic> b) : Relational(std::move(a), std::move(b)) {}
StrictLessThan::StrictLessThan(RCP<const Basic> a, RCP<const Basic> b)
    : Relational(std::move(a), std::move(b)) {}
RCP<const Boolean> Equality::logical_not() const {
    pending("logic");
}
RCP<const Boolean> Unequality::logical_not() const {
    pending("logic");
}
RCP<const Boolean> LessThan::logical_not() const {
    pending("logic");
}
RCP<const Boolean> StrictLessThan::logical_not() const {
    pending("logic");
}
vec_basic BooleanSet::get_args() const {
    pending("logic");
}
// The operands arrive as a set that is moved into BooleanSet, without folding constants or looking
// at how many operands there are.
And::And(set_boolean s) : BooleanSet(std::move(s)) {}
Or::Or(set_boolean s) : BooleanSet(std::move(s)) {}
Xor::Xor(set_boolean s) : BooleanSet(std::move(s)) {}
RCP<const Boolean> And::logical_not() const {
    pending("logic");
}
RCP<const Boolean> Or::logical_not() const {
    pending("logic");
}
RCP<const Boolean> Xor::logical_not() const {
    pending("logic");
}
Not::Not(RCP<const Boolean> a) : arg_(std::move(a)) {}
RCP<const Boolean> Not::logical_not() const {
    pending("logic");
}
// The comparison builders and the logical functions after them throw before looking at their
// operands, so even a comparison of constants gives no Boolean.
RCP<const Boolean> Eq(const RCP<const Basic>&, const RCP<const Basic>&) {
    pending("logic");
}
RCP<const Boolean> Ne(const RCP<const Basic>&, const RCP<const Basic>&) {
    pending("logic");
}
RCP<const Boolean> Lt(const RCP<const Basic>&, const RCP<const Basic>&) {
    pending("logic");
}
RCP<const Boolean> Le(const RCP<const Basic>&, const RCP<const Basic>&) {
    pending("logic");
}
RCP<const Boolean> Gt(const RCP<const Basic>&, const RCP<const Basic>&) {
    pending("logic");
}
RCP<const Boolean> Ge(const RCP<const Basic>&, const RCP<const Basic>&) {
    pending("logic");
}
RCP<const Boolean> logical_and(const set_boolean&) {
    pending("logic");
}
RCP<const Boolean> logical_or(const set_boolean&) {
    pending("logic");
}
RCP<const Boolean> logical_not(const RCP<const Boolean>&) {
    pending("logic");
}
RCP<const Boolean> logical_xor(const vec_boolean&) {
    pending("logic");
}

// The Expression operators further down end in these functions, so an exception from here also
// comes out of a + b on two Expressions.
RCP<const Basic> add(const RCP<const Basic>&, const RCP<const Basic>&) {
    pending("add");
}
RCP<const Basic> add(const vec_basic&) {
    pending("add");
}
RCP<const Basic> sub(const RCP<const Basic>&, const RCP<const Basic>&) {
    pending("sub");
}
RCP<const Basic> mul(const RCP<const Basic>&, const RCP<const Basic>&) {
    pending("mul");
}
RCP<const Basic> mul(const vec_basic&) {
    pending("mul");
}
RCP<const Basic> neg(const RCP<const Basic>&) {
    pending("neg");
}
RCP<const Basic> div(const RCP<const Basic>&, const RCP<const Basic>&) {
    pending("div");
}
RCP<const Basic> pow(const RCP<const Basic>&, const RCP<const Basic>&) {
    pending("pow");
}
RCP<const Basic> expand(const RCP<const Basic>&, bool) {
    pending("expand");
}

PrecedenceEnum precedence(const Basic&) {
    pending("printer");
}
// Overload for a class that has none of its own. Its message carries no suffix, which tells it
// apart from the per-class overloads made by PRN.
void StrPrinter::bvisit(const Basic&) {
    throw NotImplementedError("Not supported");
}
// Gives each listed class its own overload, so a visit to such a class reports "Not supported:
// printer" instead of falling back to the Basic overload.
#define PRN(C)                                                                                               \
    void StrPrinter::bvisit(const C&) {                                                                      \
        pending("printer");                                                                                  \
    }
SYMCORE_FOR_EACH_CLASS(PRN)
std::string StrPrinter::apply(const RCP<const Basic>& b) {
    // Dereferences b without a check, so b must not be null.
    return apply(*b);
}
// Printing goes through accept, which leads back to a bvisit of this printer, and the result is
// picked up from str_. When the bvisit throws, the return is not reached and the exception passes
// to the caller.
std::string StrPrinter::apply(const Basic& b) {
    b.accept(*this);
    return str_;
}
void StrPrinter::_print_pow(std::ostringstream&, const RCP<const Basic>&, const RCP<const Basic>&) {
    pending("printer");
}
std::string StrPrinter::print_div(const std::string&, const std::string&, bool) {
    pending("printer");
}
// Pure text work that doesn't visit a node: "a + b" becomes "(a + b)".
std::string StrPrinter::parenthesize(const std::string& s) {
    return "(" + s + ")";
}
std::string StrPrinter::parenthesizeLT(const RCP<const Basic>&, PrecedenceEnum) {
    pending("printer");
}
std::string StrPrinter::parenthesizeLE(const RCP<const Basic>&, PrecedenceEnum) {
    pending("printer");
}
// CodePrinter has its own overloads for these few classes only; they throw the same message as
// those of StrPrinter.
void CodePrinter::bvisit(const Rational&) {
    pending("printer");
}
void CodePrinter::bvisit(const NaN&) {
    pending("printer");
}
void CodePrinter::bvisit(const Max&) {
    pending("printer");
}
void CodePrinter::bvisit(const Min&) {
    pending("printer");
}
void CodePrinter::bvisit(const Ceiling&) {
    pending("printer");
}

// Only records the map and the cache flag; the work of replacing belongs to apply.
XReplaceVisitor::XReplaceVisitor(const map_basic_basic& d, bool cache) : subs_dict_(d), cache_(cache) {}
RCP<const Basic> XReplaceVisitor::apply(const RCP<const Basic>&) {
    pending("subs");
}
// Makes one overload per class for the replacing visitor. XRV(Basic) supplies the general one, and
// the others take precedence for their own class.
#define XRV(C)                                                                                               \
    void XReplaceVisitor::bvisit(const C&) {                                                                 \
        pending("subs");                                                                                     \
    }
XRV(Basic)
XRV(Add) XRV(Mul) XRV(Pow) XRV(FunctionSymbol) XRV(Max) XRV(Min) XRV(Ceiling) XRV(Equality) XRV(Unequality)
    XRV(LessThan) XRV(StrictLessThan) XRV(And) XRV(Or) XRV(Xor)
        XRV(Not) void SubsVisitor::bvisit(const Pow&) {
    // Body of SubsVisitor::bvisit for Pow, whose head follows the last XRV call.
    pending("subs");
}
RCP<const Basic> xreplace(const RCP<const Basic>&, const map_basic_basic&, bool) {
    pending("subs");
}
RCP<const Basic> subs(const RCP<const Basic>&, const map_basic_basic&, bool) {
    pending("subs");
}

set_basic free_symbols(const Basic&) {
    pending("free_symbols");
}
bool has_symbol(const Basic&, const Basic&) {
    pending("has_symbol");
}
set_basic detail::collect_atoms(const Basic&, atom_predicate) {
    pending("atoms");
}
// Throws before writing through either Ptr, so the caller's two variables keep their former
// values.
void as_numer_denom(const RCP<const Basic>&, const Ptr<RCP<const Basic>>&, const Ptr<RCP<const Basic>>&) {
    pending("as_numer_denom");
}

// Wraps the zero constant rather than a null pointer, so a default Expression can be dereferenced
// and used in arithmetic like another value.
Expression::Expression() : m_basic(zero) {}
Expression::Expression(long n) : m_basic(integer(n)) {}
Expression::Expression(const std::string&) {
    pending("Expression");
}
// Unwraps both operands, calls the function for nodes and lets the returned pointer convert to an
// Expression.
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
// The sum is complete before the assignment starts. So e += e is fine, and when add throws, the
// left operand keeps its old value. The other compound operators work the same way.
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
// Compares the nodes through eq and not the pointers, so separately built nodes can be equal.
bool operator==(const Expression& a, const Expression& b) {
    return eq(*a.m_basic, *b.m_basic);
}
// Hands the node to the stream operator for Basic, which throws before it writes, so nothing of e
// reaches out.
std::ostream& operator<<(std::ostream& out, const Expression& e) {
    return out << *e.get_basic();
}

}  // namespace symcore
