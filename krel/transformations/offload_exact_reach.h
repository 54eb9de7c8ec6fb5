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

#include <vector>

#include "krel/symbolic/symbolic.h"

namespace krel {
class StructuredKREL;
}
namespace krel::structured_control_flow {
class StructuredLoop;
}

namespace krel::transformations {

// One past the highest value `index` takes over the iterations of `path` (the offloaded loop first) where
// every condition of `guards` holds, max(0, that) as an expression of the symbols fixed while the loop
// runs (`varying` holds every symbol the loop writes, its indices included); null where it is not such
// an expression or isl cannot state the set. A condition is followed as the copy sizes follow branches:
// a clause that reads no loop index, reads a value the loop writes or a value that need not be an integer
// is taken to hold everywhere; a truncating division or remainder counts only where its dividend is never
// negative over the loops' ranges.
symbolic::Expression exact_reach_end(const StructuredKREL& function,
                                     const std::vector<structured_control_flow::StructuredLoop*>& path,
                                     const std::vector<symbolic::Condition>& guards,
                                     const symbolic::SymbolSet& varying, const symbolic::Expression& index);

}  // namespace krel::transformations
