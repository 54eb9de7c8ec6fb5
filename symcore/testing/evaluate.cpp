/*
 * Folds an expression tree recursively into one exact GMP rational. A short-lived Evaluator holds
 * references to the caller's two tables, and its eval switches on the type code, evaluates the
 * children and combines their values. Factors of a product and power nodes share one power
 * routine, which hands fractional exponents to a root routine; that one takes an exact root and
 * calls back with an integer exponent. A root that is not exact raises an exception instead of
 * being approximated.
 */
#include "symcore/testing/evaluate.h"

#include "symcore/symcore.h"

namespace symcore {

namespace {

// Keeps references, not copies, so both tables must outlive the object.
class Evaluator {
public:
    Evaluator(const SymbolValues& values, const FunctionTable& functions)
        : values_(values), functions_(functions) {}

    rational_class eval(const Basic& e) {
        switch (e.get_type_code()) {
        case SYMCORE_INTEGER:
            return rational_class(static_cast<const Integer&>(e).as_integer_class());
        case SYMCORE_RATIONAL:
            return static_cast<const Rational&>(e).as_rational_class();
        case SYMCORE_REAL_DOUBLE:
            // Takes the double's exact binary value: 0.5 becomes 1/2, but 0.1 becomes the nearest
            // binary fraction, not 1/10.
            return rational_class(static_cast<const RealDouble&>(e).as_double());
        case SYMCORE_SYMBOL: {
            auto it = values_.find(static_cast<const Symbol&>(e).get_name());
            if (it == values_.end())
                throw SymEngineException("evaluate: no value for symbol " +
                                         static_cast<const Symbol&>(e).get_name());
            return rational_class(it->second);
        }
        case SYMCORE_ADD: {
            const auto& s = static_cast<const Add&>(e);
            // The sum is the constant plus coefficient times term for each entry: 3 + 2*x at x = 5
            // gives 3 + 2*5 = 13.
            rational_class r = eval(*s.get_coef());
            for (const auto& [k, c] : s.get_dict())
                r += eval(*c) * eval(*k);
            return r;
        }
        case SYMCORE_MUL: {
            const auto& m = static_cast<const Mul&>(e);
            rational_class r = eval(*m.get_coef());
            // Entries pair a base with its exponent, so a negative exponent divides: coefficient 6
            // with x**-1 at x = 4 gives 6 * 1/4 = 3/2.
            for (const auto& [b, x] : m.get_dict())
                r *= power(eval(*b), eval(*x));
            return r;
        }
        case SYMCORE_POW: {
            const auto& p = static_cast<const Pow&>(e);
            return power(eval(*p.get_base()), eval(*p.get_exp()));
        }
        case SYMCORE_FUNCTIONSYMBOL: {
            const auto& f = static_cast<const FunctionSymbol&>(e);
            auto it = functions_.find(f.get_name());
            if (it == functions_.end())
                throw SymEngineException("evaluate: no value for function " + f.get_name());
            std::vector<rational_class> args;
            // The function has been looked up by now, so an unknown name throws before its
            // arguments are evaluated.
            for (const auto& a : f.get_args())
                args.push_back(eval(*a));
            return it->second(args);
        }
        case SYMCORE_MAX:
        case SYMCORE_MIN: {
            bool is_max = e.get_type_code() == SYMCORE_MAX;
            vec_basic args = e.get_args();
            // Seeds the running extreme with the first argument, so the node must have at least
            // one.
            rational_class r = eval(*args[0]);
            for (size_t i = 1; i < args.size(); ++i) {
                rational_class v = eval(*args[i]);
                if (is_max ? v > r : v < r)
                    r = v;
            }
            return r;
        }
        case SYMCORE_CEILING: {
            rational_class v = eval(*static_cast<const Ceiling&>(e).get_arg());
            integer_class c;
            // Rounds towards positive infinity: 7/2 gives 4 and -7/2 gives -3.
            mpz_cdiv_q(c.get_mpz_t(), v.get_num().get_mpz_t(), v.get_den().get_mpz_t());
            return rational_class(c);
        }
        case SYMCORE_BOOLEAN_ATOM:
            return truth(static_cast<const BooleanAtom&>(e).get_val());
        case SYMCORE_EQUALITY:
        case SYMCORE_UNEQUALITY:
        case SYMCORE_LESSTHAN:
        case SYMCORE_STRICTLESSTHAN: {
            const auto& r = static_cast<const Relational&>(e);
            int c = cmp(eval(*r.get_arg1()), eval(*r.get_arg2()));
            switch (e.get_type_code()) {
            case SYMCORE_EQUALITY:
                return truth(c == 0);
            case SYMCORE_UNEQUALITY:
                return truth(c != 0);
            case SYMCORE_LESSTHAN:
                return truth(c <= 0);
            default:
                return truth(c < 0);
            }
        }
        case SYMCORE_AND:
        case SYMCORE_OR:
        case SYMCORE_XOR: {
            int count = 0;
            size_t n = 0;
            // There is no short circuit: a missing symbol value throws even if earlier operands
            // already settle the result. Operands 1, 0, 1 give count 2 and n 3, so And is 0, Or is
            // 1 and Xor is 0.
            for (const auto& b : static_cast<const BooleanSet&>(e).get_container()) {
                count += eval(*b) != 0;
                ++n;
            }
            if (e.get_type_code() == SYMCORE_AND)
                return truth(static_cast<size_t>(count) == n);
            if (e.get_type_code() == SYMCORE_OR)
                return truth(count > 0);
            return truth(count % 2 == 1);
        }
        case SYMCORE_NOT:
            return truth(eval(*static_cast<const Not&>(e).get_arg()) == 0);
        default:
            throw SymEngineException("evaluate: no rational value for " + e.__str__());
        }
    }

private:
    static rational_class truth(bool b) { return rational_class(b ? 1 : 0); }

    static rational_class power(const rational_class& b, const rational_class& x) {
        if (x.get_den() != 1)
            return root_power(b, x);
        if (!x.get_num().fits_slong_p())
            throw SymEngineException("evaluate: exponent too large");
        long n = x.get_num().get_si();
        rational_class base = b;
        // Inverting the base first leaves a non-negative exponent: (2/3)**-2 becomes (3/2)**2 =
        // 9/4. Zero has to be caught before the division.
        if (n < 0) {
            if (sgn(base) == 0)
                throw DivisionByZeroError("Division by zero");
            base = 1 / base;
            n = -n;
        }
        integer_class num, den;
        mpz_pow_ui(num.get_mpz_t(), base.get_num().get_mpz_t(), static_cast<unsigned long>(n));
        mpz_pow_ui(den.get_mpz_t(), base.get_den().get_mpz_t(), static_cast<unsigned long>(n));
        // This constructor does not reduce the fraction. Powers of a reduced numerator and
        // denominator stay coprime, so the result is already canonical.
        return rational_class(num, den);
    }

    // b**(p/q) when it is rational.
    static rational_class root_power(const rational_class& b, const rational_class& x) {
        // Negative bases are refused for odd roots too, so (-8)**(1/3) throws.
        if (sgn(b) < 0 || !x.get_den().fits_ulong_p())
            throw SymEngineException("evaluate: no rational value for a root");
        unsigned long q = x.get_den().get_ui();
        integer_class rn, rd;
        // mpz_root returns zero for an inexact root. For a reduced fraction both parts must be
        // perfect q-th powers.
        if (mpz_root(rn.get_mpz_t(), b.get_num().get_mpz_t(), q) == 0 ||
            mpz_root(rd.get_mpz_t(), b.get_den().get_mpz_t(), q) == 0)
            throw SymEngineException("evaluate: no rational value for a root");
        // The exponent is now an integer, so the mutual recursion ends here. (4/9)**(3/2) takes
        // square roots to get 2/3, then cubes it to 8/27.
        return power(rational_class(rn, rd), rational_class(x.get_num()));
    }

    const SymbolValues& values_;
    const FunctionTable& functions_;
};

}  // namespace

rational_class evaluate(const Basic& e, const SymbolValues& values, const FunctionTable& functions) {
    return Evaluator(values, functions).eval(e);
}

}  // namespace symcore
