// Substitution, structural queries and parsing.
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "krel/ir/traced_exception.h"
#include "krel/symbolic/integer_expressions.h"
#include "krel/symbolic/size_of_type_function.h"
#include "krel/symbolic/symbolic.h"
#include "symcore/utf8.h"

namespace krel::symbolic {

namespace {

// One fresh visitor per rewritten expression, memo seeded with the map.
Expression rewrite(const Expression& e, const ExpressionMap& replacements) {
    return symcore::subs(e, replacements, true);
}

}  // namespace

Expression subs(Expression e, Expression old_expression, Expression new_expression) {
    return rewrite(e, ExpressionMap{{old_expression, new_expression}});
}

Condition subs(Condition c, const ExpressionMap& replacements) {
    Expression result = rewrite(c, replacements);
    // The message of symcore's checked cast, from an exception that records where it was thrown.
    if (result.is_null() || !symcore::is_a_sub<symcore::Boolean>(*result)) {
        throw Traced<std::runtime_error>("rcp_dynamic_cast: cannot convert.");
    }
    return symcore::rcp_static_cast<const symcore::Boolean>(result);
}

Condition subs(Condition c, Expression old_expression, Expression new_expression) {
    return subs(c, ExpressionMap{{old_expression, new_expression}});
}

std::vector<Expression> substitute(const std::vector<Expression>& expressions,
                                   const ExpressionMap& replacements) {
    std::vector<Expression> result;
    result.reserve(expressions.size());
    for (const auto& e : expressions) {
        result.push_back(rewrite(e, replacements));
    }
    return result;
}

bool substitute(ExpressionSet& expressions, const ExpressionMap& replacements) {
    std::vector<std::pair<Expression, ExpressionSet::iterator>> changed;
    for (auto it = expressions.begin(); it != expressions.end(); ++it) {
        Expression result = rewrite(*it, replacements);
        if (result != *it) {
            changed.emplace_back(std::move(result), it);
        }
    }
    // Every changed element leaves the set before any result goes in: a result equal to an element that
    // is itself still to be rewritten ({i, j} with {i -> j, j -> k}) must not be swallowed by it.
    std::vector<ExpressionSet::node_type> nodes;
    nodes.reserve(changed.size());
    for (const auto& entry : changed) {
        nodes.push_back(expressions.extract(entry.second));
    }
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        nodes[i].value() = std::move(changed[i].first);
        expressions.insert(std::move(nodes[i]));
    }
    return !changed.empty();
}

SymbolSet atoms(Expression e) {
    SymbolSet result;
    for (const auto& atom : symcore::atoms<symcore::Symbol>(*e)) {
        if (symcore::is_a<symcore::Symbol>(*atom)) {
            result.insert(symcore::rcp_static_cast<const symcore::Symbol>(atom));
        }
    }
    return result;
}

ExpressionSet muls(Expression e) {
    const auto products = symcore::atoms<symcore::Mul>(*e);
    return ExpressionSet(products.begin(), products.end());
}

bool has_dynamic_sizeof(Expression e) {
    for (const auto& f : symcore::atoms<symcore::FunctionSymbol>(*e)) {
        if (symcore::is_a<symcore::FunctionSymbol>(*f) &&
            symcore::down_cast<const symcore::FunctionSymbol&>(*f).get_name() == "dynamic_sizeof") {
            return true;
        }
    }
    return false;
}

namespace {

// Without collecting the atoms: validate() asks this of every loop header and the integer texts of
// every division they write. Canonical forms keep infinities as numbers, coefficients included.
bool holds_non_finite_value(const symcore::Basic& e) {
    const auto any = [](const auto& operands) {
        for (const auto& operand : operands) {
            if (holds_non_finite_value(*operand)) {
                return true;
            }
        }
        return false;
    };
    switch (e.get_type_code()) {
    case symcore::SYMCORE_INFTY:
    case symcore::SYMCORE_NOT_A_NUMBER:
        return true;
    case symcore::SYMCORE_INTEGER:
    case symcore::SYMCORE_RATIONAL:
    case symcore::SYMCORE_REAL_DOUBLE:
    case symcore::SYMCORE_SYMBOL:
    case symcore::SYMCORE_BOOLEAN_ATOM:
        return false;
    case symcore::SYMCORE_ADD: {
        const auto& sum = symcore::down_cast<const symcore::Add&>(e);
        if (holds_non_finite_value(*sum.get_coef())) {
            return true;
        }
        for (const auto& [term, coefficient] : sum.get_dict()) {
            if (holds_non_finite_value(*coefficient) || holds_non_finite_value(*term)) {
                return true;
            }
        }
        return false;
    }
    case symcore::SYMCORE_MUL: {
        const auto& product = symcore::down_cast<const symcore::Mul&>(e);
        if (holds_non_finite_value(*product.get_coef())) {
            return true;
        }
        for (const auto& [base, exponent] : product.get_dict()) {
            if (holds_non_finite_value(*base) || holds_non_finite_value(*exponent)) {
                return true;
            }
        }
        return false;
    }
    case symcore::SYMCORE_POW: {
        const auto& power = symcore::down_cast<const symcore::Pow&>(e);
        return holds_non_finite_value(*power.get_base()) || holds_non_finite_value(*power.get_exp());
    }
    case symcore::SYMCORE_FUNCTIONSYMBOL:
        return any(symcore::down_cast<const symcore::FunctionSymbol&>(e).get_vec());
    case symcore::SYMCORE_EQUALITY:
    case symcore::SYMCORE_UNEQUALITY:
    case symcore::SYMCORE_LESSTHAN:
    case symcore::SYMCORE_STRICTLESSTHAN: {
        const auto& relation = symcore::down_cast<const symcore::Relational&>(e);
        return holds_non_finite_value(*relation.get_arg1()) || holds_non_finite_value(*relation.get_arg2());
    }
    case symcore::SYMCORE_AND:
    case symcore::SYMCORE_OR:
    case symcore::SYMCORE_XOR:
        return any(symcore::down_cast<const symcore::BooleanSet&>(e).get_container());
    default:
        // Max, Min, Ceiling and Not keep their arguments behind get_args alone.
        return any(e.get_args());
    }
}

}  // namespace

bool has_non_finite_value(Expression e) {
    return holds_non_finite_value(*e);
}

namespace {

// At most this many bytes of a refused text go into the message: a document may hold megabytes.
constexpr std::size_t quoted_text_limit = 200;

// The text as a message fragment in double quotes: printable ASCII and well-formed multi-byte UTF-8 as
// they are, every other byte, quote and backslash escaped, cut after the limit at a character boundary,
// so the message is valid UTF-8 whatever bytes a document brought.
std::string quoted(const std::string& text) {
    static const char* const hex = "0123456789abcdef";
    std::string out = "\"";
    std::size_t i = 0;
    while (i < text.size() && i < quoted_text_limit) {
        if (const std::size_t length = symcore::utf8_sequence_length(std::string_view(text).substr(i))) {
            out.append(text, i, length);
            i += length;
            continue;
        }
        const auto byte = static_cast<unsigned char>(text[i++]);
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += static_cast<char>(byte);
        } else if (byte >= 0x20 && byte < 0x7f) {
            out += static_cast<char>(byte);
        } else {
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 0xf];
        }
    }
    if (i < text.size()) {
        out += "...";
    }
    return out + "\"";
}

const std::map<std::string, Expression>& truth_values() {
    static const std::map<std::string, Expression> values{{"true", symcore::integer(1)},
                                                          {"false", symcore::integer(0)}};
    return values;
}

}  // namespace

namespace {

Expression parse_with_check(const std::string& text, const symcore::ParseStepCheck* check) {
    try {
        // The truth values are constants of the reader, so a refused operation on them (0 > 2/false
        // compares zoo) is refused while reading, like any other.
        Expression e = check == nullptr ? symcore::parse(text, true, truth_values())
                                        : symcore::parse(text, *check, truth_values());
        if (text.find("sizeof") == std::string::npos) {
            return e;
        }
        return restore_size_of_types(e);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& error) {
        throw symcore::ParseError(std::string(error.what()) + " in " + quoted(text));
    }
}

}  // namespace

Expression parse(const std::string& text) {
    return parse_with_check(text, nullptr);
}

namespace {

bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

// What to write for an operator of Python or C that the expression language spells otherwise; empty
// when the text uses none.
std::string written_operator_problem(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '^') {
            return caret_problem;
        }
        if (c == '%') {
            return "uses %: write imod(a, b) for the remainder, as C's % computes it";
        }
        if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
            return "uses //: write idiv(a, b) for the integer quotient, which truncates toward zero as C's / "
                   "does";
        }
        if (!is_word_char(c) || (i > 0 && is_word_char(text[i - 1]))) {
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && is_word_char(text[end])) {
            ++end;
        }
        const std::string_view word = text.substr(i, end - i);
        if (word == "and") {
            return "uses and: write & between two conditions";
        }
        if (word == "or") {
            return "uses or: write | between two conditions";
        }
        if (word == "not") {
            return "uses not: write ~ before a condition";
        }
        i = end - 1;
    }
    return "";
}

bool is_relation_start(std::string_view text, std::size_t i) {
    const char c = text[i];
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    return c == '<' || c == '>' || (c == '=' && next == '=') || (c == '!' && next == '=');
}

std::size_t relation_length(std::string_view text, std::size_t i) {
    return i + 1 < text.size() && text[i + 1] == '=' ? 2 : 1;
}

std::string_view trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t\n\r\v\f");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\n\r\v\f") - first + 1);
}

// For a text that failed to read: a run of two or more comparisons between the same separators
// ("1 < i < 5"), written as the comparisons joined by & ("1 < i & i < 5"). Empty when there is none.
std::string chained_comparison_problem(std::string_view text) {
    // Each nesting level keeps where its current run starts and the comparisons in it.
    struct Run {
        std::size_t start = 0;
        std::vector<std::size_t> relations;
    };
    std::vector<Run> runs{Run{}};
    const auto problem = [&](const Run& run, std::size_t end) {
        std::string rewritten;
        std::size_t from = run.start;
        std::vector<std::string> parts;
        std::vector<std::string> operators;
        for (const std::size_t at : run.relations) {
            parts.emplace_back(trimmed(text.substr(from, at - from)));
            const std::size_t length = relation_length(text, at);
            operators.emplace_back(text.substr(at, length));
            from = at + length;
        }
        parts.emplace_back(trimmed(text.substr(from, end - from)));
        for (std::size_t k = 0; k < operators.size(); ++k) {
            rewritten += (k == 0 ? "" : " & ") + parts[k] + " " + operators[k] + " " + parts[k + 1];
        }
        return "chains comparisons: write two comparisons joined by &, as " + rewritten;
    };
    for (std::size_t i = 0; i <= text.size(); ++i) {
        const char c = i < text.size() ? text[i] : ')';
        const bool closes = c == ')' || c == ',' || c == '&' || c == '|';
        if (closes && runs.back().relations.size() >= 2) {
            return problem(runs.back(), i);
        }
        if (c == '(') {
            runs.push_back(Run{i + 1, {}});
        } else if (c == ')') {
            if (runs.size() > 1) {
                runs.pop_back();
            }
            runs.back() = Run{i + 1, {}};
        } else if (closes) {
            runs.back() = Run{i + 1, {}};
        } else if (is_relation_start(text, i)) {
            runs.back().relations.push_back(i);
            i += relation_length(text, i) - 1;
        }
    }
    return "";
}

[[noreturn]] void refuse_integer_text(const std::string& text, const std::string& problem) {
    throw Traced<std::invalid_argument>("Integer expression " + quoted(text) + " " + problem);
}

// parse() for a text a user wrote, refusing what Python or C would spell otherwise.
Expression parse_written(const std::string& text, const symcore::ParseStepCheck* check) {
    const std::string operator_problem = written_operator_problem(text);
    if (!operator_problem.empty()) {
        refuse_integer_text(text, operator_problem);
    }
    try {
        return parse_with_check(text, check);
    } catch (const symcore::ParseError&) {
        const std::string problem = chained_comparison_problem(text);
        if (!problem.empty()) {
            refuse_integer_text(text, problem);
        }
        throw;
    }
}

}  // namespace

Expression parse_integer_expression(const std::string& text, const IntegerNames* names, IntegerPlace place) {
    std::string problem;
    const symcore::ParseStepCheck check = [&problem](const Expression& step) {
        // n/0 is zoo*n to the exact reading: no quotient at all.
        problem = has_non_finite_value(step) ? "divides by zero" : integer_step_problem(step);
        if (!problem.empty()) {
            throw symcore::ParseError(problem);
        }
    };
    Expression e;
    try {
        e = parse_written(text, &check);
    } catch (const symcore::ParseError&) {
        if (problem.empty()) {
            throw;
        }
    }
    if (problem.empty()) {
        // What no step shows: a number that is no integer of 64 bits written as such ("0.5" is a double,
        // a rational only comes from a division), a root, sqrt(n), and what the names hold.
        problem = integer_text_problem(e, names, place);
    }
    if (!problem.empty()) {
        refuse_integer_text(text, problem);
    }
    return e;
}

}  // namespace krel::symbolic
