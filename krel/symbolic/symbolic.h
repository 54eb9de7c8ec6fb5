// The IR's symbolic layer: the free functions through which every size, subscript, bound and condition
// is built, compared, rewritten and read back. Arithmetic, comparison and logic are symcore's; what this
// layer adds is the system's integer semantics (opaque "idiv", "imod", "iabs" folded only in narrow
// cases), the one name check of symbols, the special symbols, and a parser that maps "true"/"false".
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "symcore/symcore.h"

namespace krel::symbolic {

// Null means: no expression (absent, undetermined, not computable).
using Expression = symcore::RCP<const symcore::Basic>;
using Symbol = symcore::RCP<const symcore::Symbol>;
using Condition = symcore::RCP<const symcore::Boolean>;
using SymbolSet = std::set<Symbol, symcore::RCPBasicKeyLess>;
using ExpressionSet = std::set<Expression, symcore::RCPBasicKeyLess>;
using ExpressionMap = std::map<Expression, Expression, symcore::RCPBasicKeyLess>;

// ---- Constants and arithmetic ----------------------------------------------------------------------

Expression integer(long value);
Expression zero();
Expression one();
Condition __true__();
Condition __false__();

Expression add(Expression a, Expression b);
Expression sub(Expression a, Expression b);
Expression mul(Expression a, Expression b);
Expression pow(Expression a, Expression b);

// a / b truncated toward zero. Folds only b = 1, a = 0 (b != 0) and two 64-bit integers; everything else,
// division by zero included, is the function "idiv"(a, b).
Expression div(Expression a, Expression b);
// Rounded-up quotient: the exact ceiling for a constant a; "idiv"(a + b - 1, b) for a symbolic a, which
// is the ceiling when a >= 1 - b and b > 0 (counts and sizes, as callers use it), and for b = 0.
Expression divide_ceil(Expression a, Expression b);
// Remainder with the sign of a: 0 for b = 1 and for a = b, else "imod"(a, b) (constants stay unfolded).
Expression mod(Expression a, Expression b);
// Always "iabs"(a), even for a constant.
Expression abs(Expression a);
Expression min(Expression a, Expression b);
Expression max(Expression a, Expression b);
// The most products of two terms one expansion of the IR's expressions may form. A document, a builder
// text or a remote reply can hold (1 + n)**1000000; past the budget the expression stays as it is, which
// the analyses read as not provable rather than running on without end.
inline constexpr std::size_t expansion_term_products = 20000;

// Products and integer powers of sums multiplied out, within expansion_term_products; past it, e itself.
Expression expand(Expression e);
// expand(), but null past the budget: for callers that must know the expression is not expanded.
Expression expand_within_budget(Expression e);

// ---- Relations and logic ------------------------------------------------------------------------------

// Decidable relations come back as a Boolean constant. There are only the two less-than forms: Gt(a, b)
// is Lt(b, a) and Ge(a, b) is Le(b, a).
Condition Eq(Expression a, Expression b);
Condition Ne(Expression a, Expression b);
Condition Lt(Expression a, Expression b);
Condition Le(Expression a, Expression b);
Condition Gt(Expression a, Expression b);
Condition Ge(Expression a, Expression b);
Condition Not(Condition c);
// Whether b is a's negation: structural (n <= i of i < n), or kept for unordered operands (Not(0.5 < x)).
bool is_negation(const Condition& a, const Condition& b);
Condition And(Condition a, Condition b);
Condition Or(Condition a, Condition b);

bool is_true(Expression e);
// The value of an integer constant that fits a signed 64-bit number; empty for any other expression, a
// null one included.
std::optional<std::int64_t> int64_constant(const Expression& e);
bool is_false(Expression e);

// ---- Comparison and queries ---------------------------------------------------------------------------

bool eq(Expression a, Expression b);
// Same length and eq() entry by entry (subsets, shapes, index lists).
bool all_eq(const std::vector<Expression>& a, const std::vector<Expression>& b);
// Two nulls are equal, a null and a non-null are not.
bool null_safe_eq(Expression a, Expression b);
// s occurs in e, function arguments included.
bool uses(Expression e, Symbol s);
// The name goes through the check of symbol() and may throw.
bool uses(Expression e, const std::string& name);

// e as rest + offset with an integer offset: 7 is (0, 7), n + 3 is (n, 3), 2*n is (2*n, 0). Constants
// beyond 64 bits stay in the rest.
std::pair<Expression, std::int64_t> split_integer_offset(Expression e);
// Merges the arguments of a maximum that differ only by an integer offset, keeping the largest offset
// (the first of a tie). Null when nothing merges.
Expression merge_max_offsets(const std::vector<Expression>& args);
// The same for a minimum, keeping the smallest offset.
Expression merge_min_offsets(const std::vector<Expression>& args);

// The symbols of e, function arguments included (never function names).
SymbolSet atoms(Expression e);
// The product subexpressions of e, e itself included.
ExpressionSet muls(Expression e);
// e contains a "dynamic_sizeof" term, which has no spelling in generated code.
bool has_dynamic_sizeof(Expression e);
// e contains an infinity (oo, -oo, zoo) or NaN somewhere, function arguments included: a value that no
// loop header, index or size of generated code can hold.
bool has_non_finite_value(Expression e);

// ---- Symbols ------------------------------------------------------------------------------------------

// A new symbol of that name; InvalidKRELException for "null", "NULL" and "nullptr".
Symbol symbol(const std::string& name);

// The symbol of the null pointer, "__tavio_nullptr", the only symbol that is a pointer.
Symbol __nullptr__();
bool is_nullptr(Symbol s);
bool is_pointer(Symbol s);

// The GPU index symbols "threadIdx.x" ... "gridDim.z"; each call makes a new symbol.
Symbol threadIdx_x();
Symbol threadIdx_y();
Symbol threadIdx_z();
Symbol blockDim_x();
Symbol blockDim_y();
Symbol blockDim_z();
Symbol blockIdx_x();
Symbol blockIdx_y();
Symbol blockIdx_z();
Symbol gridDim_x();
Symbol gridDim_y();
Symbol gridDim_z();
bool is_nv(Symbol s);

// The symbol of the number of threads that run a parallel loop reached at that point, "__tavio_threads":
// the team's size inside a parallel region, the size of the team a region would start elsewhere, 1 where
// OpenMP is off. Code that chooses between orders by how many threads share them reads it.
Symbol thread_count();
bool is_thread_count(Symbol s);

// The width and size functions; none folds anything.
Expression zext_i64(Expression a);
Expression trunc_i32(Expression a);
Expression dynamic_sizeof(Symbol s);
Expression malloc_usable_size(Symbol s);

// ---- Substitution and parsing -------------------------------------------------------------------------

// One substitution pass over e (keys may be any expression, all replaced at once); nothing is
// simplified afterwards.
Expression subs(Expression e, Expression old_expression, Expression new_expression);
// std::runtime_error "rcp_dynamic_cast: cannot convert." when the result is no condition.
Condition subs(Condition c, const ExpressionMap& replacements);
Condition subs(Condition c, Expression old_expression, Expression new_expression);
std::vector<Expression> substitute(const std::vector<Expression>& expressions,
                                   const ExpressionMap& replacements);
// Rewrites the set in place; true when some element came back as a new object.
bool substitute(ExpressionSet& expressions, const ExpressionMap& replacements);

// What a text read from a user or a peer that writes "^" is told. The printers write a power "**", and "^"
// is exclusive or in C and Python, so that such a text would mean another thing than its writer meant.
inline constexpr const char* caret_problem =
    "uses ^: write a**b for a power (exclusive or is no operation of these expressions)";

// Reads the text form back (the printers' output, "^" as power). The names "true" and "false" become
// the integers 1 and 0; "sizeof" terms come back holding the types their keys describe. Every failure
// is a symcore::ParseError whose message ends in ' in "<text>"' (the first 200 bytes, escaped).
Expression parse(const std::string& text);

}  // namespace krel::symbolic
