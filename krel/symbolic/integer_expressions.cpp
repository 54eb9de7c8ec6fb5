#include "krel/symbolic/integer_expressions.h"

#include "krel/symbolic/function_symbols.h"
#include "krel/symbolic/size_of_type_function.h"

namespace krel::symbolic {

namespace {

const char* const integer_truncation_hint =
    "; integer division truncates as in C: write idiv(a, b) for the quotient (imod(a, b) for the remainder)";

// What keeps an expression from being an integer expression, and the part that shows it. The walk that
// finds it allocates nothing while all is well: validate() and the builder run it on every expression.
struct IntegerOffence {
    enum class Kind {
        none,
        inexact_division,
        zero_divisor,
        large_exponent,
        floating_number,
        large_integer,
        floating_name,
        undeclared_name,
        unknown_function
    };
    Kind kind = Kind::none;
    // The node to name: the Rational, the product or power holding the division, the idiv or imod call,
    // the number, the symbol.
    const symcore::Basic* node = nullptr;
    // A sum's term c*key with a non-integer coefficient c: the term is named, made only then.
    const symcore::Basic* term_coefficient = nullptr;
    // The power base**exponent of a product's factor, named whole with the product.
    const symcore::Basic* exponent = nullptr;

    explicit operator bool() const { return kind != Kind::none; }
    // What a relation of real values may hold.
    bool is_floating() const { return kind == Kind::floating_number || kind == Kind::floating_name; }
};

struct IntegerRules {
    // An idiv or imod by the constant 0 is an offence too.
    bool zero_divisors = false;
    // Floating-point numbers and integers beyond 64 bits are offences (not in the steps of a text's
    // reading, where 2**63 - 1 passes through 2**63).
    bool numbers = true;
    // Null: every name is an integer.
    const IntegerNames* names = nullptr;
    IntegerPlace place = IntegerPlace::value;
    // A call of a function that generated code does not compute is an offence (not in the steps of a
    // text's reading, where a sizeof still holds the key of its type).
    bool functions = true;
};

// real: the walk is inside a relation of real values, where floating-point numbers and names stand.
IntegerOffence integer_offence_of(const symcore::Basic& e, const IntegerRules& rules, bool real);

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

// A number as a coefficient or an operand: a Rational is an exact quotient; a double has no place in
// integer arithmetic; an integer beyond 64 signed bits has no C literal and wraps where C computes it.
IntegerOffence number_offence(const symcore::Basic& number, const IntegerRules& rules, bool real) {
    switch (number.get_type_code()) {
    case symcore::SYMCORE_INTEGER:
        if (rules.numbers && !symcore::down_cast<const symcore::Integer&>(number).is_small()) {
            return {IntegerOffence::Kind::large_integer, &number};
        }
        return {};
    case symcore::SYMCORE_RATIONAL:
        return {IntegerOffence::Kind::inexact_division, &number};
    case symcore::SYMCORE_REAL_DOUBLE:
        return real || !rules.numbers ? IntegerOffence{}
                                      : IntegerOffence{IntegerOffence::Kind::floating_number, &number};
    default:
        return {};
    }
}

// The power base**exponent, alone (`node` is the Pow) or a factor of the product `node`.
IntegerOffence integer_power_offence(const symcore::Basic& base, const symcore::Basic& exponent,
                                     const symcore::Basic& node, const IntegerRules& rules, bool real) {
    if (is_denominator_exponent(exponent)) {
        return {IntegerOffence::Kind::inexact_division, &node};
    }
    if (is_excessive_integer_exponent(exponent)) {
        IntegerOffence offence{IntegerOffence::Kind::large_exponent, &base};
        offence.exponent = &exponent;
        return offence;
    }
    if (IntegerOffence offence = integer_offence_of(base, rules, real)) {
        return offence;
    }
    return integer_offence_of(exponent, rules, real);
}

template <class Range>
IntegerOffence first_integer_offence(const Range& operands, const IntegerRules& rules, bool real) {
    for (const auto& operand : operands) {
        if (IntegerOffence offence = integer_offence_of(*operand, rules, real)) {
            return offence;
        }
    }
    return {};
}

// Whether generated code computes the call: a function of the IR's vocabulary with its number of
// arguments, a sizeof of a type and the usable size of a container's block; dynamic_sizeof is the
// analyses' alone.
bool is_integer_call(const symcore::FunctionSymbol& call) {
    const std::string& name = call.get_name();
    const std::size_t arity = integer_function_arity(name);
    if (arity == 0 || call.get_vec().size() != arity) {
        return false;
    }
    if (name == "sizeof") {
        return dynamic_cast<const SizeOfTypeFunction*>(&call) != nullptr;
    }
    if (name == "malloc_usable_size") {
        return symcore::is_a<symcore::Symbol>(*call.get_vec().front());
    }
    return name != "dynamic_sizeof";
}

bool mentions_floating_name(const symcore::Basic& e, const IntegerNames& names) {
    for (const auto& atom : symcore::atoms<symcore::Symbol>(e)) {
        if (symcore::is_a<symcore::Symbol>(*atom) &&
            names.kind(symcore::down_cast<const symcore::Symbol&>(*atom)) == IntegerNames::Kind::floating) {
            return true;
        }
    }
    return false;
}

IntegerOffence relation_offence(const symcore::Relational& relation, const IntegerRules& rules, bool real) {
    const auto operands_offence = [&](bool real_operands) {
        if (IntegerOffence offence = integer_offence_of(*relation.get_arg1(), rules, real_operands)) {
            return offence;
        }
        return integer_offence_of(*relation.get_arg2(), rules, real_operands);
    };
    IntegerOffence offence = operands_offence(real);
    // Judged again as a comparison of reals only when a floating-point part was found, so that conditions
    // of integers cost no second walk.
    if (offence.is_floating() && rules.place == IntegerPlace::condition && rules.names != nullptr &&
        mentions_floating_name(relation, *rules.names)) {
        return operands_offence(true);
    }
    return offence;
}

IntegerOffence integer_offence_of(const symcore::Basic& e, const IntegerRules& rules, bool real) {
    switch (e.get_type_code()) {
    case symcore::SYMCORE_INTEGER:
    case symcore::SYMCORE_RATIONAL:
    case symcore::SYMCORE_REAL_DOUBLE:
        return number_offence(e, rules, real);
    case symcore::SYMCORE_INFTY:
    case symcore::SYMCORE_NOT_A_NUMBER:
    case symcore::SYMCORE_BOOLEAN_ATOM:
        return {};
    case symcore::SYMCORE_SYMBOL: {
        if (rules.names == nullptr) {
            return {};
        }
        switch (rules.names->kind(symcore::down_cast<const symcore::Symbol&>(e))) {
        case IntegerNames::Kind::integer:
            return {};
        case IntegerNames::Kind::floating:
            return real ? IntegerOffence{} : IntegerOffence{IntegerOffence::Kind::floating_name, &e};
        case IntegerNames::Kind::undeclared:
            return {IntegerOffence::Kind::undeclared_name, &e};
        }
        return {};
    }
    case symcore::SYMCORE_ADD: {
        const auto& sum = symcore::down_cast<const symcore::Add&>(e);
        if (IntegerOffence offence = number_offence(*sum.get_coef(), rules, real)) {
            return offence;
        }
        for (const auto& [term, coefficient] : sum.get_dict()) {
            if (IntegerOffence offence = number_offence(*coefficient, rules, real)) {
                if (offence.kind == IntegerOffence::Kind::inexact_division) {
                    offence.node = term.get();
                    offence.term_coefficient = coefficient.get();
                }
                return offence;
            }
            if (IntegerOffence offence = integer_offence_of(*term, rules, real)) {
                return offence;
            }
        }
        return {};
    }
    case symcore::SYMCORE_MUL: {
        const auto& product = symcore::down_cast<const symcore::Mul&>(e);
        if (IntegerOffence offence = number_offence(*product.get_coef(), rules, real)) {
            if (offence.kind == IntegerOffence::Kind::inexact_division) {
                offence.node = &e;
            }
            return offence;
        }
        for (const auto& [base, exponent] : product.get_dict()) {
            if (IntegerOffence offence = integer_power_offence(*base, *exponent, e, rules, real)) {
                return offence;
            }
        }
        return {};
    }
    case symcore::SYMCORE_POW: {
        const auto& power = symcore::down_cast<const symcore::Pow&>(e);
        return integer_power_offence(*power.get_base(), *power.get_exp(), e, rules, real);
    }
    case symcore::SYMCORE_FUNCTIONSYMBOL: {
        const auto& call = symcore::down_cast<const symcore::FunctionSymbol&>(e);
        const symcore::vec_basic& arguments = call.get_vec();
        if (rules.functions && !is_integer_call(call)) {
            return {IntegerOffence::Kind::unknown_function, &e};
        }
        if (rules.zero_divisors && (call.get_name() == "idiv" || call.get_name() == "imod") &&
            arguments.size() == 2 && symcore::eq(*arguments[1], *symcore::zero)) {
            return {IntegerOffence::Kind::zero_divisor, &e};
        }
        // The IR's functions (idiv, imod, the widths, the sizes) take integers, in a comparison of reals too.
        return first_integer_offence(arguments, rules, false);
    }
    case symcore::SYMCORE_CEILING:
        return integer_offence_of(*symcore::down_cast<const symcore::Ceiling&>(e).get_arg(), rules, real);
    case symcore::SYMCORE_EQUALITY:
    case symcore::SYMCORE_UNEQUALITY:
    case symcore::SYMCORE_LESSTHAN:
    case symcore::SYMCORE_STRICTLESSTHAN:
        return relation_offence(symcore::down_cast<const symcore::Relational&>(e), rules, real);
    case symcore::SYMCORE_AND:
    case symcore::SYMCORE_OR:
    case symcore::SYMCORE_XOR:
        return first_integer_offence(symcore::down_cast<const symcore::BooleanSet&>(e).get_container(), rules,
                                     real);
    case symcore::SYMCORE_NOT:
        return integer_offence_of(*symcore::down_cast<const symcore::Not&>(e).get_arg(), rules, real);
    default:
        // Max and Min keep their arguments behind get_args alone.
        return first_integer_offence(e.get_args(), rules, real);
    }
}

}  // namespace

namespace {

std::string integer_problem_text(const Expression& e, const IntegerRules& rules) {
    const IntegerOffence offence = integer_offence_of(*e, rules, false);
    const char* const integers_only = "; an integer expression holds integers only";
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
    case IntegerOffence::Kind::floating_number:
        return "holds the floating-point number " + offence.node->__str__() + integers_only;
    case IntegerOffence::Kind::large_integer:
        return "holds the integer " + symcore::shortened_number(offence.node->__str__()) +
               ", which is outside the signed 64-bit range";
    case IntegerOffence::Kind::floating_name:
        return "holds the floating-point container " + offence.node->__str__() + integers_only;
    case IntegerOffence::Kind::undeclared_name:
        return "holds the name " + offence.node->__str__() + ", which is no container of the program";
    case IntegerOffence::Kind::unknown_function: {
        const auto& call = symcore::down_cast<const symcore::FunctionSymbol&>(*offence.node);
        const std::string& name = call.get_name();
        const std::size_t arity = integer_function_arity(name);
        const std::string shown = "holds the call " + call.__str__();
        if (arity == 0) {
            return shown + ", and " + name + " is no function of integer expressions (idiv, imod, min, max)";
        }
        if (call.get_vec().size() != arity) {
            return shown + ", and " + name + " takes " + std::to_string(arity) +
                   (arity == 1 ? " argument" : " arguments");
        }
        if (name == "sizeof") {
            return shown + ", whose argument describes no type";
        }
        if (name == "malloc_usable_size") {
            return shown + ", whose argument is no container";
        }
        return shown + ", which generated code has no spelling for";
    }
    }
    return "";
}

}  // namespace

std::string integer_expression_problem(const Expression& e, const IntegerNames* names, IntegerPlace place) {
    return integer_problem_text(e, IntegerRules{false, true, names, place});
}

std::string integer_text_problem(const Expression& e, const IntegerNames* names, IntegerPlace place) {
    return integer_problem_text(e, IntegerRules{true, true, names, place});
}

namespace {

const symcore::Basic* first_zero_divisor(const symcore::Basic& e) {
    if (symcore::is_a<symcore::FunctionSymbol>(e)) {
        const auto& call = symcore::down_cast<const symcore::FunctionSymbol&>(e);
        const symcore::vec_basic& arguments = call.get_vec();
        if ((call.get_name() == "idiv" || call.get_name() == "imod") && arguments.size() == 2 &&
            symcore::eq(*arguments[1], *symcore::zero)) {
            return &e;
        }
    }
    for (const auto& argument : e.get_args()) {
        if (const symcore::Basic* found = first_zero_divisor(*argument)) {
            return found;
        }
    }
    return nullptr;
}

}  // namespace

std::string zero_divisor_problem(const Expression& e) {
    const symcore::Basic* found = first_zero_divisor(*e);
    return found == nullptr ? "" : "holds the division by zero " + found->__str__();
}

std::string integer_step_problem(const Expression& step) {
    return integer_problem_text(step, IntegerRules{true, false, nullptr, IntegerPlace::value, false});
}

Condition negation(const Condition& c, const IntegerNames& names) {
    switch (c->get_type_code()) {
    case symcore::SYMCORE_EQUALITY:
    case symcore::SYMCORE_UNEQUALITY:
    case symcore::SYMCORE_LESSTHAN:
    case symcore::SYMCORE_STRICTLESSTHAN:
        return mentions_floating_name(*c, names) ? symcore::unordered_not(c) : c->logical_not();
    case symcore::SYMCORE_AND:
    case symcore::SYMCORE_OR: {
        symcore::set_boolean negated;
        for (const Condition& operand : symcore::down_cast<const symcore::BooleanSet&>(*c).get_container()) {
            negated.insert(negation(operand, names));
        }
        return symcore::is_a<symcore::And>(*c) ? symcore::logical_or(negated) : symcore::logical_and(negated);
    }
    default:
        return c->logical_not();
    }
}

}  // namespace krel::symbolic
