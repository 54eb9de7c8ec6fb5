// The exact end of an access that interval bounds cannot size: an index that reads a loop index in more
// than one term (a pooling window's od*s + k - p, the digits idiv(x, 12), imod(x, 4) of a collapsed
// map), clamps of values the loop computes (min(3, max(0, t))), or a branch on several loop indices
// (0 <= od*s + k - p < D). The iterations where the access runs are stated as an integer set: the ranges of
// the loops from the offloaded one down (each steps by a constant and stops at bounds its condition puts on
// its index in the direction it steps), the branch conditions above it, every other value the loop writes
// left free. Its highest element is then the set's maximum of the index, which isl computes for every value
// of what stays fixed; the answer counts only where it is one affine expression of those values wherever
// the access runs, and 0 where it does not.
#pragma once

#include <optional>
#include <vector>

#include "krel/symbolic/symbolic.h"

namespace krel {
class Function;
class StructuredKREL;
}  // namespace krel
namespace krel::structured_control_flow {
class StructuredLoop;
}

namespace krel::analysis {

// One past the highest value `index` takes over the iterations of `path` (the offloaded loop first) where
// every condition of `guards` holds, max(0, that) as an expression of the symbols fixed while the loop
// runs (`varying` holds every symbol the loop writes, its indices included); null where it is not such
// an expression or isl cannot state the set. A condition is followed as the copy sizes follow branches:
// a clause that reads no loop index or reads a value the loop writes is taken to hold everywhere, one that
// compares a loop index with a value that need not be an integer is read as C compares them
// (integer_comparison) or gives null; a truncating division or remainder counts only where its dividend
// is never negative over the loops' ranges. A loop condition's clause that reads a value the loop writes
// (k < 4 && t < 2 with t set in the body) bounds nothing at the access, where t may have moved on.
symbolic::Expression exact_reach_end(const StructuredKREL& function,
                                     const std::vector<structured_control_flow::StructuredLoop*>& path,
                                     const std::vector<symbolic::Condition>& guards,
                                     const symbolic::SymbolSet& varying, const symbolic::Expression& index);

// The same for a row-major access: one past the highest offset + sum of strides[d] * subset[d], the
// strides those of `shape` times a constant innermost one; null where an inner index may leave its row.
symbolic::Expression exact_rows_end(
    const StructuredKREL& function, const std::vector<structured_control_flow::StructuredLoop*>& path,
    const std::vector<symbolic::Condition>& guards, const symbolic::SymbolSet& varying,
    const std::vector<symbolic::Expression>& subset, const std::vector<symbolic::Expression>& shape,
    const std::vector<symbolic::Expression>& strides, const symbolic::Expression& offset);

// exact_reach_end, and where the index multiplies loop indices by values fixed while the loop runs, the
// rows it splits into (index = q*s + r, q split the same way) as exact_rows_end sizes them.
symbolic::Expression exact_linear_end(const StructuredKREL& function,
                                      const std::vector<structured_control_flow::StructuredLoop*>& path,
                                      const std::vector<symbolic::Condition>& guards,
                                      const symbolic::SymbolSet& varying, const symbolic::Expression& index);

// A comparison that holds for the same integer values of its symbols and reads only integers, as C
// compares an integer with a double: the literal itself where it reads only integers; where its one value
// that need not be an integer is a number c (i < 2.5), the comparison with c rounded to the side it bounds
// (i <= 2); none otherwise (i < x for a double x, whose rounding no copy size can state).
std::optional<symbolic::Condition> integer_comparison(const Function& function,
                                                      const symbolic::Condition& literal);

}  // namespace krel::analysis
