/*
 * Turns expression text into trees: the Lexer cuts tokens on demand, and the Parser looks at a
 * single current token and has one method per precedence level, building nodes as soon as their
 * operands are read. Both parse overloads meet in parse_text, which runs the parser and, on
 * failure, lexes the text again to choose the error to report. Tokens are views into the caller's
 * string, and the parser keeps the constants map by reference and the step check by pointer, so
 * all three must outlive the parse. Nested guards bound the recursion.
 */
#include "symcore/parser.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string_view>

#include "symcore/symcore.h"
#include "symcore/utf8.h"

namespace symcore {

namespace {

const char* const unsuccessful = "Parsing Unsuccessful";
const char* const expected_boolean = "Parsing Unsuccessful: expected a Boolean operand";

// Deeper texts are refused rather than risking the stack: printers never nest anywhere near this.
constexpr int max_nesting = nesting_limit;

enum class Tok {
    End,
    Integer,
    Decimal,
    Name,
    Pow,  // "**" or "^"
    Star,
    Slash,
    Plus,
    Minus,
    EqEq,
    NotEq,
    LessEq,
    GreaterEq,
    Less,
    Greater,
    And,  // "&" or "&&"
    Or,   // "|" or "||"
    Not,  // "!" or "~"
    LParen,
    RParen,
    Comma,
};

// The text is a slice of the string being parsed, not a copy, so a Token is valid only while that
// string lives. It is empty for End.
struct Token {
    Tok kind = Tok::End;
    std::string_view text;
};

// Plain ASCII ranges rather than the <cctype> calls: the answer does not depend on the locale, and
// a negative char (a byte of 0x80 or more where char is signed) simply falls outside them.
bool is_name_start(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool is_name_char(char c) {
    return is_name_start(c) || (c >= '0' && c <= '9');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The offending character as a message fragment. A multi-byte UTF-8 character is shown whole; other bytes
// that would not survive as text (control characters, stray continuation bytes) are shown escaped, so
// the message itself is always valid UTF-8.
std::string describe_char(std::string_view rest) {
    // `rest` must not be empty. Without the cast, a signed char would make bytes from 0x80 up
    // negative, which breaks the range test and the shift that indexes the hex digits below.
    auto byte = static_cast<unsigned char>(rest[0]);
    if (byte >= 0x20 && byte < 0x7f) {
        return std::string(1, rest[0]);
    }
    if (size_t length = utf8_sequence_length(rest)) {
        return std::string(rest.substr(0, length));
    }
    const char* hex = "0123456789abcdef";
    // Byte 0x1b, for example, has the halves 1 and b and is shown as \x1b.
    return std::string("\\x") + hex[byte >> 4] + hex[byte & 0xf];
}

// The parser recurses once per nesting level, and the frame of each level holds whatever the compiler
// inlined into it. The helpers marked noinline run between recursive calls, never across one: kept out
// of line, their locals do not multiply by the depth (under AddressSanitizer they would take the
// thousand levels the parser allows past an 8 MiB stack).
#define SYMCORE_PARSER_OUT_OF_LINE [[gnu::noinline]]

// Produces tokens from left to right, with pos_ as its only changing state. A new Lexer on the
// same text therefore repeats the same tokens, which parse_text relies on to scan a failed text
// again.
class Lexer {
public:
    explicit Lexer(std::string_view text) : text_(text) {}

    // Skips white space, then chooses by the first character. At the end of the text it returns
    // End without moving, so further calls keep returning End.
    SYMCORE_PARSER_OUT_OF_LINE Token next() {
        while (pos_ < text_.size() && is_space(text_[pos_])) {
            ++pos_;
        }
        if (pos_ == text_.size()) {
            return {Tok::End, {}};
        }
        size_t start = pos_;
        char c = text_[pos_];
        if (is_digit(c)) {
            return number(start);
        }
        if (is_name_start(c)) {
            return name(start);
        }
        auto two = [&](char second) {
            // The bound is tested before the read, so an operator as the last character of the
            // text is taken as its one-character form.
            return pos_ + 1 < text_.size() && text_[pos_ + 1] == second;
        };
        auto emit = [&](Tok kind, size_t length) {
            pos_ += length;
            return Token{kind, text_.substr(start, length)};
        };
        switch (c) {
        case '*':
            // The longer operator is tried first: "a**b" gives one Pow, while "a* *b" gives two
            // Star tokens.
            return two('*') ? emit(Tok::Pow, 2) : emit(Tok::Star, 1);
        case '^':
            return emit(Tok::Pow, 1);
        case '/':
            return emit(Tok::Slash, 1);
        case '+':
            return emit(Tok::Plus, 1);
        case '-':
            return emit(Tok::Minus, 1);
        case '=':
            if (two('=')) {
                return emit(Tok::EqEq, 2);
            }
            // A single "=" is not a token; it leaves the switch and ends in the throw below, like
            // any unknown character.
            break;
        case '!':
            return two('=') ? emit(Tok::NotEq, 2) : emit(Tok::Not, 1);
        case '<':
            return two('=') ? emit(Tok::LessEq, 2) : emit(Tok::Less, 1);
        case '>':
            return two('=') ? emit(Tok::GreaterEq, 2) : emit(Tok::Greater, 1);
        case '&':
            return two('&') ? emit(Tok::And, 2) : emit(Tok::And, 1);
        case '|':
            return two('|') ? emit(Tok::Or, 2) : emit(Tok::Or, 1);
        case '~':
            return emit(Tok::Not, 1);
        case '(':
            return emit(Tok::LParen, 1);
        case ')':
            return emit(Tok::RParen, 1);
        case ',':
            return emit(Tok::Comma, 1);
        default:
            break;
        }
        throw ParseError("Unknown token: '" + describe_char(text_.substr(pos_)) + "'");
    }

private:
    void skip_digits() {
        while (pos_ < text_.size() && is_digit(text_[pos_])) {
            ++pos_;
        }
    }

    // An exponent part "[eE][+-]?[0-9]+"; without digits after it the "e" is not part of the number.
    bool exponent() {
        // Scans with a copy and moves pos_ only once a digit is found. "2e+5" is thus one Decimal,
        // while "2e" gives the Integer "2" and then the Name "e", which the parser refuses as
        // left-over text.
        size_t p = pos_;
        if (p >= text_.size() || (text_[p] != 'e' && text_[p] != 'E')) {
            return false;
        }
        ++p;
        if (p < text_.size() && (text_[p] == '+' || text_[p] == '-')) {
            ++p;
        }
        if (p >= text_.size() || !is_digit(text_[p])) {
            return false;
        }
        pos_ = p;
        skip_digits();
        return true;
    }

    // Starts on a digit, so ".5" is not a number: its point reaches next() as an unknown
    // character. "1." is accepted as a Decimal.
    Token number(size_t start) {
        skip_digits();
        bool decimal = false;
        if (pos_ < text_.size() && text_[pos_] == '.') {
            ++pos_;
            skip_digits();
            decimal = true;
        }
        // exponent() must stand first. With the operands swapped, the short circuit would skip it
        // after a point, and "1.5e3" would stop at "1.5".
        decimal = exponent() || decimal;
        return {decimal ? Tok::Decimal : Tok::Integer, text_.substr(start, pos_ - start)};
    }

    // A name with optional "."-separated parts of the same form: "threadIdx.x".
    Token name(size_t start) {
        while (true) {
            while (pos_ < text_.size() && is_name_char(text_[pos_])) {
                ++pos_;
            }
            // The point is taken only when a name can start right after it. In "a.1" the name ends
            // at "a", and the point is then an unknown token.
            if (pos_ + 1 < text_.size() && text_[pos_] == '.' && is_name_start(text_[pos_ + 1])) {
                ++pos_;
                continue;
            }
            break;
        }
        return {Tok::Name, text_.substr(start, pos_ - start)};
    }

    std::string_view text_;
    size_t pos_ = 0;
};

SYMCORE_PARSER_OUT_OF_LINE RCP<const Basic> parse_integer(std::string_view digits) {
    // Decimal always: a leading zero is not an octal prefix.
    if (digits.size() <= 18) {
        // Eighteen nines are below 2^63, so a 64-bit long holds any value that gets here and the
        // result of from_chars needs no check. Longer literals go through integer_class instead.
        long value = 0;
        std::from_chars(digits.data(), digits.data() + digits.size(), value);
        return integer(value);
    }
    return integer(integer_class(std::string(digits), 10));
}

// Decimal exponent of the leading significant digit of a decimal literal, used only to tell overflow
// from underflow when the value is out of the range of a double.
bool decimal_overflows(std::string_view text) {
    // `order` is the power of ten of the first nonzero digit. "123.4" gives 2, one for each later
    // digit before the point; "0.001" gives -3, one for each zero after the point and one for the
    // digit itself.
    long order = 0;
    bool seen_point = false;
    bool significant = false;
    size_t i = 0;
    for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
        if (text[i] == '.') {
            seen_point = true;
        } else if (!significant && text[i] != '0') {
            significant = true;
            if (seen_point) {
                order -= 1;
            }
        } else if (!significant && seen_point) {
            order -= 1;
        } else if (significant && !seen_point) {
            order += 1;
        }
    }
    // Only zeros before the exponent: the value is zero however large the exponent, as in "0e999".
    if (!significant) {
        return false;
    }
    long exponent = 0;
    if (i < text.size()) {
        ++i;
        bool negative = i < text.size() && text[i] == '-';
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            ++i;
        }
        // Stopping once the exponent has reached 1000000000 keeps the multiplication from
        // overflowing on a long run of digits; by then only its sign matters in practice.
        for (; i < text.size() && exponent < 1000000000L; ++i) {
            exponent = exponent * 10 + (text[i] - '0');
        }
        if (negative) {
            exponent = -exponent;
        }
    }
    // The sign is enough because the caller asks only about values already out of range: "1e400"
    // gives 0 + 400, an overflow, and "0.001e-400" gives -3 - 400, an underflow.
    return order + exponent > 0;
}

SYMCORE_PARSER_OUT_OF_LINE RCP<const Basic> parse_decimal(std::string_view text) {
    double value = 0.0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars reports overflow and underflow with the same error and leaves `value` unchanged,
    // so the text itself must tell which it was. The literal never carries a sign, so positive Inf
    // is enough here; a minus in front is applied later by sign().
    if (error == std::errc::result_out_of_range) {
        if (decimal_overflows(text)) {
            return Inf;
        }
        return real_double(0.0);
    }
    if (error != std::errc() || end != text.data() + text.size()) {
        throw ParseError(unsuccessful);
    }
    return real_double(value);
}

// Recursive descent from loosest to tightest binding: or, and, not, relation, sum, product, sign,
// power, atom. On entry to a parse method current_ is the first token not yet used, and on return
// it is the first token after the operand; every method depends on this.
class Parser {
public:
    Parser(std::string_view text, const std::map<std::string, RCP<const Basic>>& constants,
           const ParseStepCheck* check)
        : lexer_(text), constants_(constants), check_(check) {
        // Loads the first token, as the parse methods expect one to be waiting. This can already
        // throw for an unknown character, so the constructor has to run inside the try of
        // parse_text.
        advance();
    }

    RCP<const Basic> parse_all() {
        RCP<const Basic> result = parse_or();
        // The grammar stops at the first token it cannot use, so a text like "a b" would otherwise
        // be read as just "a".
        if (current_.kind != Tok::End) {
            throw ParseError(unsuccessful);
        }
        return result;
    }

private:
    // Counts one level of nesting for as long as it lives.
    class Nested {
    public:
        explicit Nested(Parser& parser) : parser_(parser) {
            // Level 500 is accepted and level 501 throws. Each path that recurses back into the
            // grammar (parentheses, calls, signs, negations, exponents) must hold one of these
            // across the recursive call.
            if (++parser_.depth_ > max_nesting) {
                throw ParseError(unsuccessful);
            }
        }
        ~Nested() { --parser_.depth_; }
        Nested(const Nested&) = delete;
        Nested& operator=(const Nested&) = delete;

    private:
        Parser& parser_;
    };

    void advance() { current_ = lexer_.next(); }

    bool accept(Tok kind) {
        if (current_.kind != kind) {
            return false;
        }
        advance();
        return true;
    }

    void expect(Tok kind) {
        if (!accept(kind)) {
            throw ParseError(unsuccessful);
        }
    }

    static RCP<const Boolean> as_boolean(const RCP<const Basic>& e) {
        // The static cast below checks nothing at run time, so this test has to come first.
        if (!is_a_Boolean(*e)) {
            throw ParseError(expected_boolean);
        }
        return rcp_static_cast<const Boolean>(e);
    }

    // Each level first parses its operand and continues out of line only when its operator follows, so
    // a nesting level that passes through without the operator (as every parenthesis does through all
    // the levels) keeps only a small frame alive. A chain of one operator is built with a single
    // constructor call, so a long chain costs no more than its length.
    RCP<const Basic> parse_or() {
        RCP<const Basic> first = parse_and();
        if (current_.kind != Tok::Or) {
            return first;
        }
        return or_chain(first);
    }

    // Entered with current_ on the operator, so the loop runs at least once. `first` is checked
    // before more text is read, which makes "x + 1 | b" fail on its left operand.
    SYMCORE_PARSER_OUT_OF_LINE RCP<const Basic> or_chain(const RCP<const Basic>& first) {
        set_boolean operands{as_boolean(first)};
        while (accept(Tok::Or)) {
            operands.insert(as_boolean(parse_and()));
        }
        return logical_or(operands);
    }

    RCP<const Basic> parse_and() {
        RCP<const Basic> first = parse_not();
        if (current_.kind != Tok::And) {
            return first;
        }
        return and_chain(first);
    }

    SYMCORE_PARSER_OUT_OF_LINE RCP<const Basic> and_chain(const RCP<const Basic>& first) {
        set_boolean operands{as_boolean(first)};
        while (accept(Tok::And)) {
            operands.insert(as_boolean(parse_not()));
        }
        return logical_and(operands);
    }

    RCP<const Basic> parse_not() {
        if (current_.kind == Tok::Not) {
            return negation();
        }
        return parse_relation();
    }

    // The operand is read by parse_not again, so "!!a" works and uses two nesting levels, and "!a
    // == b" negates the whole relation a == b.
    SYMCORE_PARSER_OUT_OF_LINE RCP<const Basic> negation() {
        advance();
        Nested nested(*this);
        return logical_not(as_boolean(parse_not()));
    }

    static bool is_relation(Tok op) {
        return op == Tok::EqEq || op == Tok::NotEq || op == Tok::Less || op == Tok::LessEq ||
               op == Tok::Greater || op == Tok::GreaterEq;
    }

    RCP<const Basic> parse_relation() {
        RCP<const Basic> left = parse_sum();
        if (!is_relation(current_.kind)) {
            return left;
        }
        return relation(left);
    }

    SYMCORE_PARSER_OUT_OF_LINE RCP<const Basic> relation(const RCP<const Basic>& left) {
        // Saved before advance() overwrites current_. Only one relation is read here, so in "a < b
        // < c" the second "<" is left over and the parse fails.
        Tok op = current_.kind;
        advance();
        RCP<const Basic> right = parse_sum();
        switch (op) {
        case Tok::EqEq:
            return Eq(left, right);
        case Tok::NotEq:
            return Ne(left, right);
        case Tok::Less:
            return Lt(left, right);
        case Tok::LessEq:
            return Le(left, right);
        case Tok::Greater:
            return Gt(left, right);
        // Reached for GreaterEq alone, since parse_relation lets no other kind through.
        default:
            return Ge(left, right);
        }
    }

    RCP<const Basic> parse_sum() {
        RCP<const Basic> first = parse_product();
        if (current_.kind != Tok::Plus && current_.kind != Tok::Minus) {
            return first;
        }
        return sum_chain(first);
    }

    // Terms are gathered and added at once: folding them one by one would copy the growing sum each time.
    SYMCORE_PARSER_OUT_OF_LINE RCP<const Basic> sum_chain(const RCP<const Basic>& first) {
        vec_basic terms{first};
        while (true) {
            if (accept(Tok::Plus)) {
                terms.push_back(parse_product());
            } else if (accept(Tok::Minus)) {
                // The minus covers the whole product after it: "a - b*c + d" gathers a, -(b*c) and
                // d.
                terms.push_back(neg(parse_product()));
            } else {
                break;
            }
        }
        return add(terms);
    }

    RCP<const Basic> parse_product() {
        RCP<const Basic> first = parse_unary();
        if (current_.kind != Tok::Star && current_.kind != Tok::Slash) {
            return first;
        }
        return product_chain(first);
    }

    SYMCORE_PARSER_OUT_OF_LINE RCP<const Basic> product_chain(const RCP<const Basic>& first) {
        vec_basic factors{first};
        // The product so far, for the step check only: made at the first division, then one
        // multiplication per factor rather than one of all the factors at every division.
        RCP<const Basic> running;
        while (true) {
            bool division = false;
            if (accept(Tok::Star)) {
                factors.push_back(parse_unary());
            } else if (accept(Tok::Slash)) {
                // Division is multiplication by the power -1. The divisor is read by parse_unary,
                // so "a/b*c" groups as (a/b)*c and "a/-b" is allowed. Steps inside the divisor
                // reach the check before this division does.
                factors.push_back(pow(parse_unary(), minus_one));
                division = true;
            } else {
                break;
            }
            // Nothing is multiplied out until a division needs it. With a check, "a*b/c*d" skips
            // b, forms a*b/c from all the factors at "/" and reports it, then multiplies d into
            // `running` without a report.
            if (check_ == nullptr || (running.is_null() && !division)) {
                continue;
            }
            running = running.is_null() ? mul(factors) : mul(running, factors.back());
            if (division) {
                (*check_)(running);
            }
        }
        return mul(factors);
    }

    RCP<const Basic> parse_unary() {
        if (current_.kind == Tok::Plus || current_.kind == Tok::Minus) {
            return sign();
        }
        return parse_power();
    }

    SYMCORE_PARSER_OUT_OF_LINE RCP<const Basic> sign() {
        bool minus = current_.kind == Tok::Minus;
        advance();
        // Counted because a run of signs such as "- - -x" recurses once per sign. The operand
        // includes any power after it, so "-2**2" is -(2**2), that is -4.
        Nested nested(*this);
        RCP<const Basic> operand = parse_unary();
        return minus ? neg(operand) : operand;
    }

    RCP<const Basic> parse_power() {
        RCP<const Basic> base = parse_atom();
        if (current_.kind != Tok::Pow) {
            return base;
        }
        return power(base);
    }

    SYMCORE_PARSER_OUT_OF_LINE RCP<const Basic> power(const RCP<const Basic>& base) {
        advance();
        Nested nested(*this);
        // Reading the exponent with parse_unary makes powers group from the right and allows
        // "2**-1". "2**3**2" computes 3**2 = 9 first and then 2**9 = 512, and the check receives 9
        // before 512.
        RCP<const Basic> value = pow(base, parse_unary());
        if (check_ != nullptr) {
            (*check_)(value);
        }
        return value;
    }

    SYMCORE_PARSER_OUT_OF_LINE RCP<const Basic> parse_atom() {
        // A copy, because advance() replaces current_ while the kind and text are still needed.
        Token token = current_;
        switch (token.kind) {
        case Tok::Integer:
            advance();
            return parse_integer(token.text);
        case Tok::Decimal:
            advance();
            return parse_decimal(token.text);
        case Tok::Name:
            advance();
            // An opening parenthesis makes any name a call, and the constants map is then not
            // consulted. White space between the two makes no difference.
            if (current_.kind == Tok::LParen) {
                return parse_call(token.text);
            }
            return name_value(token.text);
        case Tok::LParen: {
            advance();
            Nested nested(*this);
            RCP<const Basic> inner = parse_or();
            expect(Tok::RParen);
            return inner;
        }
        default:
            throw ParseError(unsuccessful);
        }
    }

    SYMCORE_PARSER_OUT_OF_LINE RCP<const Basic> name_value(std::string_view name) const {
        // A dotted name is looked up whole, as one key. The map comes first, so an entry named
        // "oo" would take the place of infinity.
        std::string text(name);
        auto found = constants_.find(text);
        if (found != constants_.end()) {
            return found->second;
        }
        if (name == "True") {
            return boolTrue;
        }
        if (name == "False") {
            return boolFalse;
        }
        if (name == "oo") {
            return Inf;
        }
        if (name == "zoo") {
            return ComplexInf;
        }
        if (name == "nan") {
            return Nan;
        }
        return symbol(text);
    }

    SYMCORE_PARSER_OUT_OF_LINE RCP<const Basic> parse_call(std::string_view name) {
        expect(Tok::LParen);
        Nested nested(*this);
        vec_basic args;
        // An empty list "f()" is allowed, but "f(a,)" is not: after the comma parse_or meets ")"
        // and throws. Arguments start at the loosest level, so relations and Boolean operators can
        // stand in them without extra parentheses.
        if (!accept(Tok::RParen)) {
            do {
                args.push_back(parse_or());
            } while (accept(Tok::Comma));
            expect(Tok::RParen);
        }
        return call(name, std::move(args));
    }

    // Built-in names are matched first, with their argument count checked, and any other name
    // becomes a function symbol with any number of arguments. A built-in added here also belongs
    // in reserved_names(). Being static, this has no access to check_, so the power made for
    // "sqrt" is not reported as a step.
    SYMCORE_PARSER_OUT_OF_LINE static RCP<const Basic> call(std::string_view name, vec_basic args) {
        auto require = [&](bool ok) {
            if (!ok) {
                throw ParseError(unsuccessful);
            }
        };
        if (name == "max" || name == "min") {
            require(!args.empty());
            return name == "max" ? max(args) : min(args);
        }
        if (name == "ceiling") {
            require(args.size() == 1);
            return ceiling(args[0]);
        }
        if (name == "sqrt") {
            require(args.size() == 1);
            return pow(args[0], div(one, two));
        }
        if (name == "Not") {
            // The printed form of a Not, which may hold a relation (unordered_not).
            require(args.size() == 1);
            return unordered_not(as_boolean(args[0]));
        }
        if (name == "And" || name == "Or") {
            require(!args.empty());
            set_boolean operands;
            for (const auto& arg : args) {
                operands.insert(as_boolean(arg));
            }
            return name == "And" ? logical_and(operands) : logical_or(operands);
        }
        if (name == "Xor") {
            require(!args.empty());
            // A vector rather than the set used for And and Or, because a repeated operand counts
            // in an exclusive or: Xor(a, a, b) equals b, while Or(a, a, b) equals Or(a, b).
            vec_boolean operands;
            operands.reserve(args.size());
            for (const auto& arg : args) {
                operands.push_back(as_boolean(arg));
            }
            return logical_xor(operands);
        }
        return function_symbol(std::string(name), args);
    }

    Lexer lexer_;
    const std::map<std::string, RCP<const Basic>>& constants_;
    const ParseStepCheck* check_;
    Token current_;
    // Levels open at this moment, not a total: Nested raises it and lowers it again, so siblings
    // as in "(a) + (b)" reach only 1.
    int depth_ = 0;
};

}  // namespace

namespace {

RCP<const Basic> parse_text(const std::string& text, const std::map<std::string, RCP<const Basic>>& constants,
                            const ParseStepCheck* check) {
    // Only SymEngineException is handled. Anything else, such as another type thrown by the step
    // check, passes through untouched.
    try {
        return Parser(text, constants, check).parse_all();
    } catch (const SymEngineException& e) {
        // An unknown character is reported before any other failure, wherever it stands in the text.
        Lexer scan(text);
        // Runs for its throw alone: in "a ) $" the parser stops at ")", but this loop goes on to
        // "$" and its ParseError replaces the first one. If the whole text lexes, the original
        // failure is dealt with below.
        while (scan.next().kind != Tok::End) {
        }
        // The pointer form of the cast gives null instead of throwing, and the bare throw passes
        // on the original exception with its message unchanged.
        if (dynamic_cast<const ParseError*>(&e) != nullptr) {
            throw;
        }
        // A well-formed text whose operations are refused (a comparison of Booleans, of NaN, ...) is
        // still a text that cannot be read.
        throw ParseError(std::string(unsuccessful) + ": " + e.what());
    }
}

}  // namespace

RCP<const Basic> parse(const std::string& text, bool convert_xor,
                       const std::map<std::string, RCP<const Basic>>& constants) {
    // Decided before the text is looked at, and outside parse_text, whose handler would report it
    // as a ParseError.
    if (!convert_xor) {
        throw NotImplementedError("Not supported");
    }
    return parse_text(text, constants, nullptr);
}

RCP<const Basic> parse(const std::string& text, const ParseStepCheck& check,
                       const std::map<std::string, RCP<const Basic>>& constants) {
    // `check` must hold a callable. The parser tests only the pointer, which is never null here,
    // so an empty std::function would throw std::bad_function_call at the first division or power.
    return parse_text(text, constants, &check);
}

// Length in bytes of the multi-byte character at the start of `text`, or 0 if none starts there.
// ASCII gives 0 as well, so callers handle it first, as describe_char does.
size_t utf8_sequence_length(std::string_view text) {
    if (text.empty()) {
        return 0;
    }
    auto byte = static_cast<unsigned char>(text[0]);
    size_t length = 0;
    if (byte >= 0xc2 && byte <= 0xdf) {
        length = 2;
    } else if (byte >= 0xe0 && byte <= 0xef) {
        length = 3;
    } else if (byte >= 0xf0 && byte <= 0xf4) {
        length = 4;
    }
    // The size test also protects the loop below, which reads up to `length` bytes: a text that
    // ends after the first byte of a two-byte character gives 0.
    if (length == 0 || text.size() < length) {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        // Continuation bytes have the form 10xxxxxx. For the bytes c3 a9 the length is 2, and a9 &
        // c0 is 80, so the result is 2.
        if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) {
            return 0;
        }
    }
    return length;
}

// Must match the names that name_value and call compare against. The set is built on the first
// call and lives until the program ends, so the reference may be kept.
const std::set<std::string>& reserved_names() {
    static const std::set<std::string> names{"True",    "False", "oo",  "zoo", "nan", "min", "max",
                                             "ceiling", "sqrt",  "And", "Or",  "Xor", "Not"};
    return names;
}

}  // namespace symcore

// The files compiled after this one in a unity batch must not see it.
#undef SYMCORE_PARSER_OUT_OF_LINE
