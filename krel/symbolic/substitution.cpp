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

bool has_non_finite_value(Expression e) {
    return !symcore::atoms<symcore::Infty, symcore::NaN>(*e).empty();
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

Expression parse_integer_expression(const std::string& text) {
    std::string problem;
    const symcore::ParseStepCheck check = [&problem](const Expression& step) {
        // n/0 is zoo*n to the exact reading: no quotient at all.
        problem = has_non_finite_value(step) ? "divides by zero" : integer_text_problem(step);
        if (!problem.empty()) {
            throw symcore::ParseError(problem);
        }
    };
    Expression e;
    try {
        e = parse_with_check(text, &check);
    } catch (const symcore::ParseError&) {
        if (problem.empty()) {
            throw;
        }
    }
    if (problem.empty()) {
        // What no step shows: a non-integer number written as such ("0.5" is a double, a rational only
        // comes from a division) or a root, sqrt(n).
        problem = integer_text_problem(e);
    }
    if (!problem.empty()) {
        throw Traced<std::invalid_argument>("Integer expression " + quoted(text) + " " + problem);
    }
    return e;
}

}  // namespace krel::symbolic
