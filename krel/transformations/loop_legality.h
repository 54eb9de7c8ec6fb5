// Legality checks that several loop transformations share, each a plain walk of the loop's subtree (no
// analysis, so they cost one pass over the body and cannot be stale). Every transformation's header
// says which of them it applies:
// - has_early_exit: the body can leave the loop other than by its condition; has_break: it can do so
//   and still run the code after the loop; has_break_or_return: either way but by a Continue;
// - written_containers: what the body may change, against which header expressions are checked (an
//   expression that a rewrite moves into the body, or evaluates after the loop, must not read them);
//   body_writes_indvar_or_inputs is that check for the rewrites that rename the body's uses of i.
// Whether the induction variable's value after the loop can be read is the exit-value query of
// krel/analysis/, over DataDependencyAnalysis.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>

#include "krel/ir/types/primitive_type.h"
#include "krel/symbolic/symbolic.h"

namespace krel {
class Function;
}
namespace krel::structured_control_flow {
class ControlFlowNode;
class StructuredLoop;
}  // namespace krel::structured_control_flow

namespace krel::transformations {

// A For, Map or Reduce: a loop that the transformations rewrite (a While is none).
bool is_structured_loop(const structured_control_flow::ControlFlowNode& node);

// The constant step of the update as a signed 64-bit value; none when stride() is null or its integer
// does not fit (a step read in fewer bits would change every index).
std::optional<std::int64_t> stride_value(const structured_control_flow::StructuredLoop& loop);

// The induction variable is a container of a signed integer type, whose comparisons C computes as the
// symbolic conditions read them; an unsigned one compares a negative bound as a huge number, so a
// rewrite of its header by the conditions' arithmetic would change the trip count.
bool counts_in_signed_integers(const Function& function, const structured_control_flow::StructuredLoop& loop);

// A Break or Continue that is not inside a loop nested in the body, or a Return anywhere in it.
bool has_early_exit(structured_control_flow::StructuredLoop& loop);

// A Break that is not inside a loop nested in the body: the loop can end before its condition fails
// while the code after it still runs (a Return leaves that code behind too).
bool has_break(structured_control_flow::StructuredLoop& loop);

// has_break, or a Return anywhere in the body: what a rewrite that moves the body into another loop must
// refuse (a Continue still ends the same iteration there).
bool has_break_or_return(structured_control_flow::StructuredLoop& loop);

// The containers the body may write, in name order: written access nodes, the inputs of library nodes
// with side effects, assignment symbols, nested loops' induction variables. The loop's own header is
// not part of the body.
std::set<std::string> written_containers(structured_control_flow::StructuredLoop& loop);

// The condition is an upper bound of the induction variable (v < U, v + d < U, v <= U, U and d free of
// v) or a conjunction of such bounds: the only conditions that a rewrite which replaces the condition by a
// trip count keeps exactly (any other literal, a flag or a bound of another symbol, would be dropped).
bool condition_only_bounds_indvar_above(const structured_control_flow::StructuredLoop& loop);

// An access node of the subtree (not a constant) names the container: a tasklet or library node reads or
// writes it as data, which a rewrite of the symbolic texts alone does not reach.
bool names_container_as_data(structured_control_flow::ControlFlowNode& node, const std::string& container);

// A library node with a side effect somewhere in the subtree.
bool has_side_effect_library_node(structured_control_flow::ControlFlowNode& node);

// Some symbol of the expression is one of the names.
bool reads_any(const symbolic::Expression& expression, const std::set<std::string>& names);

// The body writes the loop's induction variable (a rewrite that renames the body's uses of it would send
// those writes elsewhere), or a container that one of the expressions reads.
bool body_writes_indvar_or_inputs(structured_control_flow::StructuredLoop& loop,
                                  std::initializer_list<symbolic::Expression> expressions);

// The largest value an index of the integer kind holds, at most 2^63 - 1 (the symbolic layer's integers
// are signed 64-bit values); 0 for a kind that is no integer. A rewrite that puts a new constant into a
// loop's header (a tile size, a peeled bound) checks it against the induction variable's kind.
std::uint64_t largest_integer_value(types::PrimitiveType type);

// Overflow of what a rewrite makes the generated code compute. A rewrite that puts a parameter into a
// loop header (a tile size, a shift offset, a skew factor) lists the values the new headers compute (a
// tile's end, a shifted init, the one-past-the-last value an update reaches) and asks of each whether it
// fits the loop variable's integer kind, the type those headers compute in:
// - an integer value is checked exactly;
// - any other value is split into its integer constant term c and the symbolic rest X; c is checked
//   exactly, and X is taken to lie within the bounds that the function's assumptions give it (the
//   declared ones, and the limits of each symbol's own type), but never beyond HALF the range of the
//   loop variable's kind (for Int64: -2^62 <= X <= 2^62; for UInt32: 0 <= X <= 2^31). Without that
//   headroom no rewrite could add anything to a symbolic bound: a tile of 32 on i in [0, n) computes
//   t + 32 with t <= n - 1, which an Int64 n of 2^63 - 1 overflows. Loops over half the index range do
//   not occur (2^62 Int64 elements are 2^65 bytes), so every ordinary parameter stays legal, while
//   one that is large against the range itself is refused: a tile of 2^62 on [0, n) still fits
//   (2^62 - 1 + 2^62 = 2^63 - 1), 2^63 - 2 does not, and neither does a shift of -(2^63 - 1). When the
//   assumptions bound X beyond that half on both sides, they are used as they are.
// A value the code computes only on one side of a value always computed (the end of the last tile is
// above the init) is checked on that side alone. Passes for a loop whose variable is no integer scalar
// container (there is no kind to overflow).
enum class ValueSide { both, lowest, highest };
bool computed_value_fits(const Function& function, const structured_control_flow::StructuredLoop& loop,
                         const symbolic::Expression& value, ValueSide side = ValueSide::both);

}  // namespace krel::transformations
