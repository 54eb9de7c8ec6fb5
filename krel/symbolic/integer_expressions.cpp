#include "krel/symbolic/integer_expressions.h"

namespace krel::symbolic {

namespace {

const char* const integer_truncation_hint =
    "; integer division truncates as in C: write idiv(a, b) for the quotient (imod(a, b) for the remainder)";

// What keeps an expression from being an integer expression, and the part that shows it. The walk that
// finds it allocates nothing while all is well: validate() and the builder run it on every expression.
struct IntegerOffence {
    enum class Kind { none, inexact_division, zero_divisor, large_exponent };
    Kind kind = Kind::none;
    // The node to name: the Rational, the product or power holding the division, the idiv or imod call.
    const symcore::Basic* node = nullptr;
    // A sum's term c*key with a non-integer coefficient c: the term is named, made only then.
    const symcore::Basic* term_coefficient = nullptr;
    // The power base**exponent of a product's factor, named whole with the product.
    const symcore::Basic* exponent = nullptr;

    explicit operator bool() const { return kind != Kind::none; }
};

bool is_denominator_exponent(const symcore::Basic& exponent) {
    if (symcore::is_a_Number(exponent)) {
        return symcore::down_cast<const symcore::Number&>(exponent).is_negative() ||
               symcore::is_a<symcore::Rational>(exponent);
    }
    // -k: a power that prints as a denominator.
    return symcore::is_a<symcore::Mul>(exponent) &&
           symcore::down_cast<const symcore::Mul&>(exponent).get_coef()->is_negative();
}

bool is_excessive_integer_exponent(const symcore::Basic& exponent) {
    return symcore::is_a<symcore::Integer>(exponent) &&
           symcore::down_cast<const symcore::Integer&>(exponent).as_integer_class() > max_integer_exponent;
}

IntegerOffence integer_offence_of(const symcore::Basic& e, bool zero_divisors);

// The power base**exponent, alone (`node` is the Pow) or a factor of the product `node`.
IntegerOffence integer_power_offence(const symcore::Basic& base, const symcore::Basic& exponent,
                                     const symcore::Basic& node, bool zero_divisors) {
    if (is_denominator_exponent(exponent)) {
        return {IntegerOffence::Kind::inexact_division, &node};
    }
    if (is_excessive_integer_exponent(exponent)) {
        IntegerOffence offence{IntegerOffence::Kind::large_exponent, &base};
        offence.exponent = &exponent;
        return offence;
    }
    if (IntegerOffence offence = integer_offence_of(base, zero_divisors)) {
        return offence;
    }
    return integer_offence_of(exponent, zero_divisors);
}

template <class Range> IntegerOffence first_integer_offence(const Range& operands, bool zero_divisors) {
    for (const auto& operand : operands) {
        if (IntegerOffence offence = integer_offence_of(*operand, zero_divisors)) {
            return offence;
        }
    }
    return {};
}

// zero_divisors: an idiv or imod by the constant 0 is an offence too.
IntegerOffence integer_offence_of(const symcore::Basic& e, bool zero_divisors) {
    switch (e.get_type_code()) {
    case symcore::SYMCORE_INTEGER:
    case symcore::SYMCORE_REAL_DOUBLE:
    case symcore::SYMCORE_INFTY:
    case symcore::SYMCORE_NOT_A_NUMBER:
    case symcore::SYMCORE_SYMBOL:
    case symcore::SYMCORE_BOOLEAN_ATOM:
        return {};
    case symcore::SYMCORE_RATIONAL:
        return {IntegerOffence::Kind::inexact_division, &e};
    case symcore::SYMCORE_ADD: {
        const auto& sum = symcore::down_cast<const symcore::Add&>(e);
        if (symcore::is_a<symcore::Rational>(*sum.get_coef())) {
            return {IntegerOffence::Kind::inexact_division, sum.get_coef().get()};
        }
        for (const auto& [term, coefficient] : sum.get_dict()) {
            if (symcore::is_a<symcore::Rational>(*coefficient)) {
                IntegerOffence offence{IntegerOffence::Kind::inexact_division, term.get()};
                offence.term_coefficient = coefficient.get();
                return offence;
            }
            if (IntegerOffence offence = integer_offence_of(*term, zero_divisors)) {
                return offence;
            }
        }
        return {};
    }
    case symcore::SYMCORE_MUL: {
        const auto& product = symcore::down_cast<const symcore::Mul&>(e);
        if (symcore::is_a<symcore::Rational>(*product.get_coef())) {
            return {IntegerOffence::Kind::inexact_division, &e};
        }
        for (const auto& [base, exponent] : product.get_dict()) {
            if (IntegerOffence offence = integer_power_offence(*base, *exponent, e, zero_divisors)) {
                return offence;
            }
        }
        return {};
    }
    case symcore::SYMCORE_POW: {
        const auto& power = symcore::down_cast<const symcore::Pow&>(e);
        return integer_power_offence(*power.get_base(), *power.get_exp(), e, zero_divisors);
    }
    case symcore::SYMCORE_FUNCTIONSYMBOL: {
        const auto& call = symcore::down_cast<const symcore::FunctionSymbol&>(e);
        const symcore::vec_basic& arguments = call.get_vec();
        if (zero_divisors && (call.get_name() == "idiv" || call.get_name() == "imod") &&
            arguments.size() == 2 && symcore::eq(*arguments[1], *symcore::zero)) {
            return {IntegerOffence::Kind::zero_divisor, &e};
        }
        return first_integer_offence(arguments, zero_divisors);
    }
    case symcore::SYMCORE_CEILING:
        return integer_offence_of(*symcore::down_cast<const symcore::Ceiling&>(e).get_arg(), zero_divisors);
    case symcore::SYMCORE_EQUALITY:
    case symcore::SYMCORE_UNEQUALITY:
    case symcore::SYMCORE_LESSTHAN:
    case symcore::SYMCORE_STRICTLESSTHAN: {
        const auto& relation = symcore::down_cast<const symcore::Relational&>(e);
        if (IntegerOffence offence = integer_offence_of(*relation.get_arg1(), zero_divisors)) {
            return offence;
        }
        return integer_offence_of(*relation.get_arg2(), zero_divisors);
    }
    case symcore::SYMCORE_AND:
    case symcore::SYMCORE_OR:
    case symcore::SYMCORE_XOR:
        return first_integer_offence(symcore::down_cast<const symcore::BooleanSet&>(e).get_container(),
                                     zero_divisors);
    case symcore::SYMCORE_NOT:
        return integer_offence_of(*symcore::down_cast<const symcore::Not&>(e).get_arg(), zero_divisors);
    default:
        // Max and Min keep their arguments behind get_args alone.
        return first_integer_offence(e.get_args(), zero_divisors);
    }
}

}  // namespace

namespace {

std::string integer_problem_text(const Expression& e, bool zero_divisors) {
    const IntegerOffence offence = integer_offence_of(*e, zero_divisors);
    switch (offence.kind) {
    case IntegerOffence::Kind::none:
        return "";
    case IntegerOffence::Kind::inexact_division: {
        const Expression node = offence.node->rcp_from_this();
        const Expression part = offence.term_coefficient == nullptr
                                    ? node
                                    : symcore::mul(offence.term_coefficient->rcp_from_this(), node);
        return "holds the inexact division " + part->__str__() + integer_truncation_hint;
    }
    case IntegerOffence::Kind::zero_divisor:
        return "holds the division by zero " + offence.node->__str__();
    case IntegerOffence::Kind::large_exponent:
        return "holds the power " +
               symcore::pow(offence.node->rcp_from_this(), offence.exponent->rcp_from_this())->__str__() +
               ", whose exponent is above the limit of " + std::to_string(max_integer_exponent);
    }
    return "";
}

}  // namespace

std::string integer_expression_problem(const Expression& e) {
    return integer_problem_text(e, false);
}

std::string integer_text_problem(const Expression& e) {
    return integer_problem_text(e, true);
}

}  // namespace krel::symbolic
