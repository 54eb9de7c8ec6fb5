/*
 * Turns the right-hand side text of an assignment into dataflow elements in one block. A Reader
 * parses the text into a tree of ValueTerm nodes, a Planner gives each operation a type and a
 * tasklet code that suit the target's element type, and an Emitter adds the tasklets, access nodes
 * and memlets. AssignmentValue drives the three: its constructor parses, plan() must come next,
 * and add_to() then relies on the types and codes that plan() left in the tree. Text that cannot
 * be read or typed is refused with a message that quotes the whole value.
 */
#include "krel/python/assignment_value.h"

#include <cctype>
#include <charconv>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "krel/ir/data_flow/code_node.h"
#include "krel/ir/data_flow/literal.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/traced_exception.h"
#include "krel/ir/types/array.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/primitive_type.h"
#include "krel/ir/types/scalar.h"
#include "krel/passes/primitive_width.h"
#include "krel/python/py_structured_krel_builder.h"

namespace krel::python {

namespace df = data_flow;
namespace scf = structured_control_flow;
using types::PrimitiveType;

// A node of the parsed value. Containers and numbers are leaves without operands, negate has one
// operand, and the other operations have two. The Reader fills kind, name, source and subset; type
// and code mean nothing until the Planner has visited the node.
struct ValueTerm {
    enum class Kind { container, number, negate, add, subtract, multiply, divide, quotient, remainder };

    // The destructor below suppresses the implicit moves, so they are asked for by name. Declaring
    // them also removes copying, so a subtree has one owner.
    ValueTerm() = default;
    ValueTerm(ValueTerm&&) = default;
    ValueTerm& operator=(ValueTerm&&) = default;
    // A sum of many terms is a chain as long as the sum: its operands are taken apart one at a time here,
    // not by a recursion as deep as the chain.
    ~ValueTerm() {
        // Each popped term hands its operands to pending before it dies, so its own destructor
        // finds an empty vector and the call depth stays constant. For a + b + c the outer sum
        // yields (a + b) and c, and (a + b) yields a and b in a later turn of the loop.
        std::vector<ValueTerm> pending = std::move(operands);
        while (!pending.empty()) {
            ValueTerm last = std::move(pending.back());
            pending.pop_back();
            for (ValueTerm& operand : last.operands) {
                pending.push_back(std::move(operand));
            }
            last.operands.clear();
        }
    }

    Kind kind = Kind::number;
    // The container's name, or the number as written (with its sign).
    std::string name;
    // The term as written, for messages: a view of the value's text, which outlives the terms. A copy per
    // operation would make a chain of n terms take n squared characters.
    std::string_view source;
    // True for name(...), false for the bare name. A bare pointer stands for its address, an
    // indexed one for an element.
    bool indexed = false;
    std::vector<symbolic::Expression> subset;
    // In evaluation order, which differs from the written order where sum() swaps the two sides.
    // Long chains grow through the first operand, which is why the walks over the tree loop along
    // operands.front().
    std::vector<ValueTerm> operands;
    // For a number: a floating-point literal; for the rest (set by plan): a floating-point value.
    bool floating = false;
    // Set by plan: the type an operation computes in, a container's value type, a lone number's type.
    PrimitiveType type = PrimitiveType::Void;
    // Stays assign for containers and numbers; plan sets it for operations.
    df::TaskletCode code = df::TaskletCode::assign;
};

// Strips one level only: an array of arrays gives the inner array, and a scalar gives itself. The
// result refers into `type` or to `type` itself, so it must not outlive it.
const types::IType& element_type_of(const std::string& container, const types::IType& type) {
    if (type.type_id() == types::TypeID::Pointer) {
        const auto& pointer = static_cast<const types::Pointer&>(type);
        if (!pointer.has_pointee_type()) {
            fail("Target container " + container + " is a pointer without pointee type");
        }
        return pointer.pointee_type();
    }
    if (type.type_id() == types::TypeID::Array) {
        return static_cast<const types::Array&>(type).element_type();
    }
    return type;
}

// The type a memlet uses for a container. A pointer without an index is moved as its address, a
// 64-bit unsigned integer; with an index the declared pointer type is kept, since the subset is
// applied to it. The caller owns the result.
std::unique_ptr<types::IType> address_or_declared_type(const types::IType& declared, bool has_index) {
    if (declared.type_id() == types::TypeID::Pointer && !has_index) {
        return std::make_unique<types::Scalar>(PrimitiveType::UInt64);
    }
    return declared.clone();
}

// A namespace of its own: the module's sources compile in unity batches.
namespace assignment_values {

using Kind = ValueTerm::Kind;

// Opens the messages that unexpected() builds for a character outside the grammar, so it should
// change whenever the grammar accepts more.
constexpr std::string_view grammar = "a value holds numbers, containers, + - * /, idiv(a, b) and imod(a, b)";

[[noreturn]] void refuse(const std::string& value, const std::string& why) {
    fail("Unsupported assignment expression: " + value + " (" + why + ")");
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The cast matters because std::isalpha is undefined for negative values, which a plain char can
// hold for bytes above 127.
bool is_name_start(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_';
}

bool is_name_char(char c) {
    return is_name_start(c) || is_digit(c);
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Rests on the order of the enumerators: every type from Half to PPC_FP128 counts as floating
// point. An enumerator inserted in that range is treated as floating point everywhere here.
bool is_floating(PrimitiveType type) {
    return type >= PrimitiveType::Half && type <= PrimitiveType::PPC_FP128;
}

bool is_integer(PrimitiveType type) {
    return passes::is_symbol_kind(type);
}

// Recursive descent over the text, in Python's precedence: sums of products of signed primaries.
class Reader {
public:
    // The Reader keeps a reference to the text, and every term's source is a view of it. The
    // string must therefore outlive the terms, not just the Reader.
    Reader(const Function& function, const std::string& value) : function_(function), value_(value) {}

    // After a complete sum nothing but blanks may follow. This is where a ** b ends up: product()
    // and sum() both stop at the first star, and unexpected() then names the operator.
    ValueTerm read() {
        ValueTerm term = sum();
        if (peek() != '\0') {
            unexpected();
        }
        return term;
    }

private:
    [[noreturn]] void refuse(const std::string& why) const { assignment_values::refuse(value_, why); }

    // The next character that is no blank, '\0' at the end.
    char peek() {
        while (position_ < value_.size() && is_blank(value_[position_])) {
            ++position_;
        }
        return position_ < value_.size() ? value_[position_] : '\0';
    }

    // Skips blanks before comparing, so position_ may move even when the answer is false. The
    // characters of `text` itself must be adjacent: "* *" does not match "**".
    bool at(std::string_view text) {
        peek();
        return value_.compare(position_, text.size(), text) == 0;
    }

    std::size_t start() {
        peek();
        return position_;
    }

    // peek() may already have moved position_ over blanks behind the term, so they are trimmed
    // here. The length is measured from `begin`, not from the last operand, so a term's source
    // covers its whole written extent.
    std::string_view source_from(std::size_t begin) const {
        std::size_t end = position_;
        while (end > begin && is_blank(value_[end - 1])) {
            --end;
        }
        return std::string_view(value_).substr(begin, end - begin);
    }

    // One level of parentheses, signs or calls for as long as it lives; past the limit the value is
    // refused before the reader recurses deeper.
    class Nested {
    public:
        explicit Nested(Reader& reader) : reader_(reader) {
            if (++reader_.depth_ > symcore::nesting_limit) {
                reader_.refuse("it nests parentheses, signs and calls more than " +
                               std::to_string(symcore::nesting_limit) + " levels deep");
            }
        }
        // Gives the level back when the scope ends, so the limit applies to depth and not to the
        // total: (a) + (b) + (c) never goes deeper than one level.
        ~Nested() { --reader_.depth_; }
        Nested(const Nested&) = delete;
        Nested& operator=(const Nested&) = delete;

    private:
        Reader& reader_;
    };

    // Picks the message for the character at the reading position. The two-character operators are
    // tested before the general case, which would otherwise report only their first character.
    [[noreturn]] void unexpected() {
        const char c = peek();
        if (c == '\0') {
            refuse("the text ends where an operand is expected");
        }
        if (c == ')') {
            refuse("unbalanced parentheses");
        }
        // Ends with an opening quote; each refusal below appends the offending operator and the
        // closing quote.
        const std::string none_of_them = std::string(grammar) + "; \"";
        if (at("**")) {
            refuse(none_of_them + "**\" is none of them");
        }
        if (at("//")) {
            refuse(none_of_them + "//\" is none of them: write idiv(a, b) for the integer quotient");
        }
        if (c == '%') {
            refuse(none_of_them + "%\" is none of them: write imod(a, b) for the remainder");
        }
        refuse(none_of_them + std::string(1, c) + "\" is none of them");
    }

    // Consumes the closing parenthesis or refuses. Text that has ended is reported as unbalanced
    // here, because unexpected() would say that an operand is missing.
    void expect_closing() {
        if (peek() != ')') {
            if (peek() == '\0') {
                refuse("unbalanced parentheses");
            }
            unexpected();
        }
        ++position_;
    }

    // Builds an operation node without type or code. Its callers pass two operands, or one for
    // negate, and later stages index the operands on that assumption.
    static ValueTerm operation(Kind kind, std::vector<ValueTerm> operands, std::string_view source) {
        ValueTerm term;
        term.kind = kind;
        term.operands = std::move(operands);
        term.source = source;
        return term;
    }

    ValueTerm sum() {
        // Taken before the first operand, so every sum in the chain has a source that starts at
        // the same place: for a + b - c the inner term is "a + b" and the outer one "a + b - c".
        const std::size_t begin = start();
        ValueTerm left = product();
        for (char c = peek(); c == '+' || c == '-'; c = peek()) {
            ++position_;
            ValueTerm right = product();
            Kind kind = c == '+' ? Kind::add : Kind::subtract;
            // -a + b and a + -b are b - a and a - b, exactly so in floating point and in integers.
            if (kind == Kind::add && left.kind == Kind::negate) {
                // The operand is moved out to a local first, because assigning to `left` replaces
                // the node that owns it. With -a + -b this branch wins over the next one and gives
                // (-b) - a. A negative literal such as the -3 in a + -3 is a number, not a negate,
                // so it stays an addition.
                ValueTerm negated = std::move(left.operands.front());
                left = std::move(right);
                right = std::move(negated);
                kind = Kind::subtract;
            } else if (kind == Kind::add && right.kind == Kind::negate) {
                ValueTerm negated = std::move(right.operands.front());
                right = std::move(negated);
                kind = Kind::subtract;
            }
            std::vector<ValueTerm> operands;
            operands.push_back(std::move(left));
            operands.push_back(std::move(right));
            left = operation(kind, std::move(operands), source_from(begin));
        }
        return left;
    }

    // Left-associative like sum(): a / b * c becomes (a / b) * c. Since the operands come from
    // unary(), a sign binds tighter than the product, so -a * b is (-a) * b.
    ValueTerm product() {
        const std::size_t begin = start();
        ValueTerm left = unary();
        // A doubled star or slash ends the loop instead of being read as one operator and a broken
        // operand, so that the caller can report ** or // by name.
        for (char c = peek(); (c == '*' && !at("**")) || (c == '/' && !at("//")); c = peek()) {
            ++position_;
            ValueTerm right = unary();
            std::vector<ValueTerm> operands;
            operands.push_back(std::move(left));
            operands.push_back(std::move(right));
            left =
                operation(c == '*' ? Kind::multiply : Kind::divide, std::move(operands), source_from(begin));
        }
        return left;
    }

    ValueTerm unary() {
        const std::size_t begin = start();
        const char c = peek();
        if (c != '+' && c != '-') {
            return primary();
        }
        // Taken before recursing, since a run of signs such as ---a recurses once per sign and
        // would otherwise be bounded only by the length of the text.
        const Nested level(*this);
        ++position_;
        if (c == '+') {
            return unary();
        }
        ValueTerm operand = unary();
        // A minus before a written number is part of the literal.
        if (operand.kind == Kind::number && (is_digit(operand.name.front()) || operand.name.front() == '.')) {
            // Joining the sign lets the literal check see the whole number: 9223372036854775808
            // alone is beyond a signed 64-bit integer, while -9223372036854775808 is its lowest
            // value. A name such as INT64_MAX, or a number that already has a sign as in - -3,
            // becomes a negate operation instead.
            operand.name = "-" + operand.name;
            operand.source = source_from(begin);
            return operand;
        }
        std::vector<ValueTerm> operands;
        operands.push_back(std::move(operand));
        return operation(Kind::negate, std::move(operands), source_from(begin));
    }

    ValueTerm primary() {
        const std::size_t begin = start();
        const char c = peek();
        if (c == '(') {
            // Parentheses leave no node of their own: the inner term is returned as it is, and the
            // grouping survives only in the shape of the tree.
            const Nested level(*this);
            ++position_;
            ValueTerm inner = sum();
            expect_closing();
            return inner;
        }
        // A dot starts a number only when a digit follows, so .5 is read and a lone dot is refused
        // below.
        if (is_digit(c) || (c == '.' && position_ + 1 < value_.size() && is_digit(value_[position_ + 1]))) {
            return number(begin);
        }
        if (is_name_start(c)) {
            return named(begin);
        }
        if (c == ')' || c == ',') {
            refuse(std::string("an operand is missing before \"") + c + "\"");
        }
        unexpected();
    }

    ValueTerm number(std::size_t begin) {
        const auto digits = [this] {
            while (position_ < value_.size() && is_digit(value_[position_])) {
                ++position_;
            }
        };
        ValueTerm term;
        // Digits are optional on either side of the dot: primary() has made sure there is at least
        // one digit, so both "1." and ".5" are accepted and marked as floating.
        digits();
        if (position_ < value_.size() && value_[position_] == '.') {
            ++position_;
            digits();
            term.floating = true;
        }
        if (position_ < value_.size() && (value_[position_] == 'e' || value_[position_] == 'E')) {
            // Looks ahead without moving position_. In 1e-5 a digit follows the sign, so the
            // exponent is consumed; in "1e" none does, so the e is left for the check below, which
            // refuses it.
            std::size_t exponent = position_ + 1;
            if (exponent < value_.size() && (value_[exponent] == '+' || value_[exponent] == '-')) {
                ++exponent;
            }
            if (exponent < value_.size() && is_digit(value_[exponent])) {
                position_ = exponent;
                digits();
                term.floating = true;
            }
        }
        // A number must not run into a letter, an underscore or another dot. The loop gathers the
        // rest so that the message quotes all of it, as with 1.2.3, 0x10 or 10L.
        if (position_ < value_.size() && (is_name_char(value_[position_]) || value_[position_] == '.')) {
            std::size_t end = position_;
            while (end < value_.size() && (is_name_char(value_[end]) || value_[end] == '.')) {
                ++end;
            }
            refuse(value_.substr(begin, end - begin) + " is no number");
        }
        term.kind = Kind::number;
        term.name = value_.substr(begin, position_ - begin);
        term.source = source_from(begin);
        // Refuses 007 but not 0, which has a single digit, nor 0.5, which is floating.
        if (!term.floating && term.name.size() > 1 && term.name.front() == '0') {
            refuse(term.name + " has a leading zero, which C reads as an octal number");
        }
        return term;
    }

    ValueTerm named(std::size_t begin) {
        while (position_ < value_.size() && is_name_char(value_[position_])) {
            ++position_;
        }
        const std::string name = value_.substr(begin, position_ - begin);
        ValueTerm term;
        term.name = name;
        // peek() skips blanks, so "a (i)" is a subscript just as "a(i)" is. The name alone decides
        // what the parenthesis means: idiv and imod are calls even if a container has that name.
        if (peek() == '(') {
            ++position_;
            if (name == "idiv" || name == "imod") {
                const Nested level(*this);
                return call(name, begin);
            }
            if (!function_.exists(name)) {
                refuse(name + " is no container of the program, and a value calls only idiv and imod");
            }
            // The subscript is an integer text up to the matching parenthesis.
            const std::size_t open = position_;
            // Ends one past the matching parenthesis, hence the length position_ - 1 - open. In
            // "a(f(i))" open is 2 and position_ ends at 7, which gives the 4 characters "f(i)".
            for (int depth = 1; depth > 0; ++position_) {
                if (position_ == value_.size()) {
                    refuse("unbalanced parentheses");
                }
                depth += value_[position_] == '(' ? 1 : value_[position_] == ')' ? -1 : 0;
            }
            term.kind = Kind::container;
            term.indexed = true;
            term.subset.push_back(PyStructuredKRELBuilder::parse_program_expression(
                function_, value_.substr(open, position_ - 1 - open), symbolic::IntegerPlace::value));
            term.source = source_from(begin);
            return term;
        }
        term.source = source_from(begin);
        // Containers are looked up before constants, so a container named like a C constant hides
        // it.
        if (function_.exists(name)) {
            term.kind = Kind::container;
            return term;
        }
        // The names C spells constants with (INT64_MAX, INFINITY, true).
        term.kind = Kind::number;
        // The integer test comes first, so a name that is valid as both an integer and a
        // floating-point literal is kept as an integer.
        if (df::literal_problem(name, types::Scalar(PrimitiveType::Int64)).empty()) {
            return term;
        }
        if (df::literal_problem(name, types::Scalar(PrimitiveType::Double)).empty()) {
            term.floating = true;
            return term;
        }
        refuse(name + " is no container of the program");
    }

    ValueTerm call(const std::string& name, std::size_t begin) {
        const std::string arity = name + " takes two operands: " + name + "(a, b)";
        std::vector<ValueTerm> operands;
        operands.push_back(sum());
        // At this point only a comma continues. A closing parenthesis means one operand, which
        // gets the arity message; for anything else expect_closing() is sure to refuse, so the
        // step over the comma below is reached only when there is one.
        if (peek() != ',') {
            if (peek() == ')') {
                refuse(arity);
            }
            expect_closing();
        }
        ++position_;
        operands.push_back(sum());
        if (peek() == ',') {
            refuse(arity);
        }
        expect_closing();
        return operation(name == "idiv" ? Kind::quotient : Kind::remainder, std::move(operands),
                         source_from(begin));
    }

    const Function& function_;
    const std::string& value_;
    std::size_t position_ = 0;
    int depth_ = 0;
};

// The wider of two types of one kind: more bits, or at equal width the unsigned one.
PrimitiveType wider(PrimitiveType a, PrimitiveType b) {
    const unsigned width_a = passes::primitive_bit_width(a);
    const unsigned width_b = passes::primitive_bit_width(b);
    if (width_a != width_b) {
        return width_a > width_b ? a : b;
    }
    // On a full tie `a` is kept. A 32-bit signed and a 32-bit unsigned type give the unsigned one,
    // but a 32-bit unsigned and a 64-bit signed type give the signed one, because width is
    // compared first.
    return passes::is_unsigned_integer(b) && !passes::is_unsigned_integer(a) ? b : a;
}

// An integer negate has no code of its own and is computed as 0 - x, so it maps to int_sub;
// Emitter::operation supplies the 0. Division and remainder are the only codes that depend on
// signedness.
df::TaskletCode code_of(Kind kind, bool floating, bool is_unsigned) {
    switch (kind) {
    case Kind::negate:
        return floating ? df::TaskletCode::fp_neg : df::TaskletCode::int_sub;
    case Kind::add:
        return floating ? df::TaskletCode::fp_add : df::TaskletCode::int_add;
    case Kind::subtract:
        return floating ? df::TaskletCode::fp_sub : df::TaskletCode::int_sub;
    case Kind::multiply:
        return floating ? df::TaskletCode::fp_mul : df::TaskletCode::int_mul;
    case Kind::divide:
        if (floating) {
            return df::TaskletCode::fp_div;
        }
        return is_unsigned ? df::TaskletCode::int_udiv : df::TaskletCode::int_sdiv;
    case Kind::quotient:
        return is_unsigned ? df::TaskletCode::int_udiv : df::TaskletCode::int_sdiv;
    case Kind::remainder:
        return is_unsigned ? df::TaskletCode::int_urem : df::TaskletCode::int_srem;
    default:
        return df::TaskletCode::assign;
    }
}

bool is_operation(const ValueTerm& term) {
    return term.kind != Kind::container && term.kind != Kind::number;
}

bool integers_only(const ValueTerm& term) {
    return term.kind == Kind::quotient || term.kind == Kind::remainder;
}

// Matches 0 and -0. A named constant fails because its letters are not zeros, and a floating
// literal such as 0.0 is excluded at the start.
bool is_zero_literal(const ValueTerm& term) {
    if (term.kind != Kind::number || term.floating) {
        return false;
    }
    const std::string_view digits = std::string_view(term.name).substr(term.name.front() == '-' ? 1 : 0);
    return !digits.empty() && digits.find_first_not_of('0') == std::string_view::npos;
}

// The number must be a literal of the type: an integer within 64 bits, say, and within the range of a
// narrower integer type, which C would truncate it into (a negative number for an unsigned type is the
// value C wraps it to, as written in C).
void literal_of(const std::string& value, const std::string& number, const types::IType& type) {
    if (!df::literal_problem(number, type).empty()) {
        refuse(value, "the number " + number + " is no literal of " + type.print());
    }
    long long written = 0;
    // std::from_chars accepts a minus but no plus, so a leading plus is dropped.
    const std::string_view digits = number.front() == '+' ? std::string_view(number).substr(1) : number;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), written);
    // The range is checked only when the whole text was parsed as a signed 64-bit integer. Thus
    // 300 is refused for an 8-bit integer type, while 1.5, named constants and numbers above the
    // signed 64-bit range rely on literal_problem alone. For unsigned types a negative number is
    // tested as 0 and so passes.
    if (type.type_id() == types::TypeID::Scalar && passes::is_symbol_kind(type.primitive_type()) &&
        type.primitive_type() != PrimitiveType::Bool && error == std::errc() &&
        end == digits.data() + digits.size() &&
        !passes::holds_integer(type.primitive_type(),
                               passes::is_unsigned_integer(type.primitive_type()) && written < 0 ? 0
                                                                                                 : written)) {
        refuse(value, "the number " + number + " is outside the range of " + type.print());
    }
}

// Types the terms bottom-up for a target element of type `target`.
class Planner {
public:
    Planner(const Function& function, const std::string& value, PrimitiveType target)
        : function_(function), value_(value), target_(target) {}

    // A container read as an operand (or as the whole value): its subscript must reach a number.
    void container(ValueTerm& term, bool whole_value) const {
        const types::IType& declared = function_.type(term.name);
        const types::TypeID id = declared.type_id();
        if (term.indexed && id == types::TypeID::Scalar) {
            refuse(value_, term.name + " is a scalar container and takes no subscript");
        }
        if (term.indexed && id == types::TypeID::Pointer &&
            !static_cast<const types::Pointer&>(declared).has_pointee_type()) {
            refuse(value_, term.name + " is a pointer without pointee type: its elements have no type");
        }
        // Copying a whole container needs no arithmetic type, so a non-scalar one is allowed here.
        // term.type then stays Void.
        if (whole_value) {
            return;
        }
        const types::IType* value = &declared;
        // A bare pointer in arithmetic is its address and takes part as an unsigned 64-bit
        // integer.
        if (!term.indexed && id == types::TypeID::Pointer) {
            term.type = PrimitiveType::UInt64;
            term.floating = false;
            return;
        }
        if (term.indexed && (id == types::TypeID::Pointer || id == types::TypeID::Array)) {
            value = &element_type_of(term.name, declared);
        } else if (term.indexed || id != types::TypeID::Scalar) {
            // Marks the cases without a number to read, such as a whole array used as an operand.
            // The message below then prints the declared type in place of the element type.
            value = nullptr;
        }
        if (value == nullptr || value->type_id() != types::TypeID::Scalar ||
            value->primitive_type() == PrimitiveType::Void) {
            refuse(value_, std::string(term.source) + " is no number: its type is " +
                               (value != nullptr ? value : &declared)->print());
        }
        term.type = value->primitive_type();
        term.floating = is_floating(term.type);
    }

    // Plans the chain of first operands that are operations themselves in a loop, from the innermost
    // out, as a recursion into each first operand would: a sum of n terms is such a chain n long.
    void operation(ValueTerm& top, bool floating_context) const {
        // Each entry keeps the context that holds for that term. The context for the next one in
        // is cleared below idiv or imod, whose operands are integers even when the target is
        // floating point.
        std::vector<std::pair<ValueTerm*, bool>> chain;
        for (ValueTerm* term = &top;; term = &term->operands.front()) {
            chain.emplace_back(term, floating_context);
            floating_context = floating_context && !integers_only(*term);
            if (!is_operation(term->operands.front())) {
                break;
            }
        }
        // Innermost first, because settle() reads the type and floating flag of the operands. All
        // but the innermost find their first operand already planned and must not plan it again.
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            settle(*it->first, it->second, it != chain.rbegin());
        }
    }

    void literal(const ValueTerm& number, PrimitiveType type) const {
        literal_of(value_, number.name, types::Scalar(type));
    }

private:
    // The operands of the operation (all but the first when that one is planned already), then its code
    // and type.
    void settle(ValueTerm& term, bool floating_context, bool first_planned) const {
        const bool integers_only = assignment_values::integers_only(term);
        const bool context = floating_context && !integers_only;
        for (std::size_t k = first_planned ? 1 : 0; k < term.operands.size(); ++k) {
            ValueTerm& operand = term.operands[k];
            if (operand.kind == Kind::container) {
                container(operand, false);
            } else if (operand.kind != Kind::number) {
                // Recurses for operands outside the chain of first operands. Such an operand is a
                // product inside a sum or sits under parentheses, a sign or a call, so the depth
                // is bounded by the Reader's nesting limit.
                operation(operand, context);
            }
        }
        // A floating target makes / a true division: with i = 7 and j = 2, i / j gives 3.5 for a
        // Double target. For an integer target, i / j + x with a Double x settles i / j first as
        // an integer division, giving 3, and only the addition is floating.
        bool floating = context;
        for (const ValueTerm& operand : term.operands) {
            floating = floating || operand.floating;
            if (integers_only && operand.floating) {
                const std::string name = term.kind == Kind::quotient ? "idiv" : "imod";
                refuse(value_, name + " takes integers: " + std::string(operand.source) + " is " +
                                   (operand.kind == Kind::number
                                        ? std::string("a floating-point number")
                                        : std::string(types::primitive_type_to_string(operand.type))));
            }
        }
        std::optional<PrimitiveType> widest;
        // The target's type is the starting width of a floating operation, and operands can only
        // widen it: a Double operand makes the operation Double even if the target is narrower.
        if (floating && is_floating(target_)) {
            widest = target_;
        }
        for (const ValueTerm& operand : term.operands) {
            // Numbers do not count, since they adopt the type of the operation. Integer operands
            // of a floating operation do not count either, because they are converted to its type.
            if (operand.kind != Kind::number && operand.floating == floating) {
                widest = widest ? wider(*widest, operand.type) : operand.type;
            }
        }
        term.floating = floating;
        // Reached without a type when no operand sets one: 1 + 2 takes an integer target's type,
        // and i * 2.5 for an integer target is computed in Double.
        term.type = widest ? *widest
                           : (floating ? PrimitiveType::Double
                                       : (is_integer(target_) ? target_ : PrimitiveType::Int64));
        term.code = code_of(term.kind, floating, passes::is_unsigned_integer(term.type));
        for (const ValueTerm& operand : term.operands) {
            // Possible only now, since a number is checked against the type of the operation it
            // feeds and not against the target's.
            if (operand.kind == Kind::number) {
                literal(operand, term.type);
            }
        }
        const bool divides = term.kind == Kind::divide || integers_only;
        // `divides` is tested before operands[1] is touched, because negate has no second operand.
        // Only a written zero is caught; a container that holds zero is known only at run time.
        if (!floating && divides && is_zero_literal(term.operands[1])) {
            refuse(value_, std::string(term.source) + " divides an integer by zero");
        }
    }

    const Function& function_;
    const std::string& value_;
    PrimitiveType target_;
};

// Adds the elements in the order the terms are written: a tasklet, then its operands (each with what
// computes it), then the memlet from the tasklet.
class Emitter {
public:
    Emitter(builder::StructuredKRELBuilder& builder, scf::Block& block, const Function& function,
            const DebugInfo& debug_info)
        : builder_(builder), block_(block), function_(function), debug_info_(debug_info) {}

    // The chain of first operands that are operations themselves is walked in a loop, in the order a
    // recursion into each first operand would add the elements: the tasklets from the outermost in, then
    // from the innermost out each one's first operand and the rest.
    df::Tasklet& operation(const ValueTerm& top) {
        std::vector<std::pair<const ValueTerm*, df::Tasklet*>> chain;
        for (const ValueTerm* term = &top;; term = &term->operands.front()) {
            const bool unary = is_unary(*term);
            df::Tasklet& tasklet = builder_.add_tasklet(block_, term->code, "_out",
                                                        unary ? std::vector<std::string>{"_in"}
                                                              : std::vector<std::string>{"_in1", "_in2"},
                                                        debug_info_);
            // Computes an integer negate as 0 - x: the zero goes to _in1 here, and the operand
            // goes to _in2 in the loop below.
            if (!unary && term->kind == Kind::negate) {
                constant("0", term->type, tasklet, "_in1");
            }
            chain.emplace_back(term, &tasklet);
            if (!is_operation(term->operands.front())) {
                break;
            }
        }
        for (std::size_t k = chain.size(); k-- > 0;) {
            const ValueTerm& term = *chain[k].first;
            df::Tasklet& tasklet = *chain[k].second;
            const std::string first = is_unary(term) ? "_in" : term.kind == Kind::negate ? "_in2" : "_in1";
            // The innermost term's first operand is a leaf and is fed directly. Every other term
            // takes the result of the next tasklet in, which this loop, running backwards, has
            // already connected.
            if (k + 1 == chain.size()) {
                feed(term.operands[0], tasklet, first, term.type);
            } else {
                through_temporary(*chain[k + 1].second, term.type, tasklet, first);
            }
            if (term.kind != Kind::negate) {
                feed(term.operands[1], tasklet, "_in2", term.type);
            }
        }
        return *chain.front().second;
    }

    // The operand's value into the connector of an operation computing in `type`.
    void feed(const ValueTerm& operand, df::Tasklet& tasklet, const std::string& connector,
              PrimitiveType type) {
        switch (operand.kind) {
        case Kind::number:
            constant(operand.name, type, tasklet, connector);
            return;
        case Kind::container:
            // An integer container in a floating operation first goes through an assign tasklet
            // into a temporary of the operation's type. Types of the same kind but of different
            // width are connected directly.
            if (is_floating(type) && !operand.floating) {
                df::Tasklet& conversion =
                    builder_.add_tasklet(block_, df::TaskletCode::assign, "_out", {"_in"}, debug_info_);
                read(operand, conversion, "_in");
                through_temporary(conversion, type, tasklet, connector);
            } else {
                read(operand, tasklet, connector);
            }
            return;
        default:
            through_temporary(operation(operand), type, tasklet, connector);
            return;
        }
    }

    void read(const ValueTerm& container, df::Tasklet& tasklet, const std::string& connector) {
        // Every read adds its own access node, so a + a has two nodes for the container a.
        df::AccessNode& node = builder_.add_access(block_, container.name, debug_info_);
        const std::unique_ptr<types::IType> base =
            address_or_declared_type(function_.type(container.name), container.indexed);
        builder_.add_computational_memlet(block_, node, static_cast<df::CodeNode&>(tasklet), connector,
                                          container.subset, *base, debug_info_);
    }

    // The text is typed as the operation computes, so the 2 in x * 2 becomes a Double constant
    // when x is a Double.
    void constant(const std::string& text, PrimitiveType type, df::Tasklet& tasklet,
                  const std::string& connector) {
        const types::Scalar scalar(type);
        df::AccessNode& node = builder_.add_constant(block_, text, scalar, debug_info_);
        builder_.add_computational_memlet(block_, node, static_cast<df::CodeNode&>(tasklet), connector, {},
                                          scalar, debug_info_);
    }

    // Links two tasklets through a new scalar container, since one tasklet's output reaches
    // another only by way of an access node. The temporary has the type the consumer computes in,
    // so an integer result that feeds a floating operation is stored as floating point.
    void through_temporary(df::Tasklet& producer, PrimitiveType type, df::Tasklet& consumer,
                           const std::string& connector) {
        const types::Scalar scalar(type);
        // The names this value took are consecutive: the search goes on from the last one instead of
        // starting at 0 for each, which made a value of n operations take n squared lookups.
        std::string name;
        do {
            // The counter starts at 0 for each emitter, so names in use are skipped: if
            // _assign_tmp0 and _assign_tmp1 exist, the first new name is _assign_tmp2.
            name = "_assign_tmp" + std::to_string(next_temporary_++);
        } while (function_.exists(name));
        builder_.add_container(name, scalar);
        df::AccessNode& node = builder_.add_access(block_, name, debug_info_);
        builder_.add_computational_memlet(block_, static_cast<df::CodeNode&>(producer), "_out", node, {},
                                          scalar, debug_info_);
        builder_.add_computational_memlet(block_, node, static_cast<df::CodeNode&>(consumer), connector, {},
                                          scalar, debug_info_);
    }

private:
    // Only the floating negate has a single connector. The answer depends on the floating flag set
    // by plan, so it is meaningless for an unplanned term.
    static bool is_unary(const ValueTerm& term) { return term.kind == Kind::negate && term.floating; }

    builder::StructuredKRELBuilder& builder_;
    scf::Block& block_;
    const Function& function_;
    const DebugInfo& debug_info_;
    std::size_t next_temporary_ = 0;
};

}  // namespace assignment_values

// Parses text_, not the `value` argument, because the terms keep views of the string. This needs
// text_ to be initialized before term_, and text_ must not change or move while the terms are in
// use.
AssignmentValue::AssignmentValue(const Function& function, const std::string& value)
    : function_(function), text_(value),
      term_(std::make_unique<ValueTerm>(assignment_values::Reader(function, text_).read())) {}

// Defined here, where ValueTerm is a complete type, as std::unique_ptr requires in order to delete
// it.
AssignmentValue::~AssignmentValue() = default;

void AssignmentValue::plan(const types::IType& element) {
    using assignment_values::Kind;
    const assignment_values::Planner planner(function_, text_, element.primitive_type());
    // Only the address is kept, so the caller's element type must stay alive until add_to() has
    // run.
    element_ = &element;
    if (term_->kind == Kind::container) {
        planner.container(*term_, true);
        return;
    }
    const bool scalar = element.type_id() == types::TypeID::Scalar;
    if (term_->kind == Kind::number) {
        // A floating-point number for an integer target is converted by the assign tasklet.
        term_->type = scalar && assignment_values::is_integer(element.primitive_type()) && term_->floating
                          ? PrimitiveType::Double
                          : element.primitive_type();
        if (term_->type == element.primitive_type()) {
            assignment_values::literal_of(text_, term_->name, element);
        }
        return;
    }
    // Applies to operations only. A lone container has already returned above, so elements that
    // are not numbers can still be copied whole.
    if (!scalar || element.primitive_type() == PrimitiveType::Void) {
        assignment_values::refuse(text_,
                                  "the target's elements are no numbers: their type is " + element.print());
    }
    planner.operation(*term_, assignment_values::is_floating(element.primitive_type()));
}

void AssignmentValue::add_to(builder::StructuredKRELBuilder& builder, scf::Block& block,
                             df::AccessNode& target, const std::vector<symbolic::Expression>& target_subset,
                             const types::IType& target_declared, bool target_indexed,
                             const DebugInfo& debug_info) const {
    using assignment_values::Kind;
    // One emitter serves the whole value, which keeps its temporary names consecutive.
    assignment_values::Emitter emitter(builder, block, function_, debug_info);
    df::Tasklet* tasklet = nullptr;
    std::unique_ptr<types::IType> output_type;
    if (term_->kind == Kind::container || term_->kind == Kind::number) {
        tasklet = &builder.add_tasklet(block, df::TaskletCode::assign, "_out", {"_in"}, debug_info);
        if (term_->kind == Kind::container) {
            emitter.read(*term_, *tasklet, "_in");
        } else if (term_->type == element_->primitive_type()) {
            // Uses the target's element type itself, whereas Emitter::constant would build a plain
            // scalar from the primitive type.
            df::AccessNode& node = builder.add_constant(block, term_->name, *element_, debug_info);
            builder.add_computational_memlet(block, node, static_cast<df::CodeNode&>(*tasklet), "_in", {},
                                             *element_, debug_info);
        } else {
            emitter.constant(term_->name, term_->type, *tasklet, "_in");
        }
        // Mirrors the reading side: a bare pointer target receives an address as a 64-bit unsigned
        // integer. The result of an operation, below, is written through the declared type
        // instead.
        output_type = address_or_declared_type(target_declared, target_indexed);
    } else {
        tasklet = &emitter.operation(*term_);
        output_type = target_declared.clone();
    }
    // The outermost tasklet writes straight into the target, without a temporary. The target's
    // access node comes from the caller, so this memlet is all that is added for it.
    builder.add_computational_memlet(block, static_cast<df::CodeNode&>(*tasklet), "_out", target,
                                     target_subset, *output_type, debug_info);
}

}  // namespace krel::python
