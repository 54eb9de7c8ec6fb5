// Which arrays a For or Reduce only sums into, so that its iterations can run at once with a partial sum
// per thread: the rows of a column sum walked by a loop over rows around one map over a tile of columns
// (for i: map j: y[j] = y[j] + A[i][j]), where each thread adds its rows into a copy of the tile that
// starts from the operation's identity and the copies are combined into y at the end. Column maxima and
// minima qualify the same way. An array qualifies when every use of it inside the loop is a read and a
// write of one element by one update (x + y, fma(a, b, y), both connectors of an integer or floating
// addition; fmax or fmin of floating-point numbers; the signed or unsigned integer max or min of the
// array's own signedness), every update of it by the same operation, in one block, the element not moving
// with the loop's variable, so that the order of the updates is all that changes; the elements it
// combines into are one range, at most kMaxPartialSumElements long, which each thread holds a copy of.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "krel/ir/structured/structured_loop.h"
#include "krel/symbolic/symbolic.h"

namespace krel {
class StructuredKREL;
}

namespace krel::analysis {

class AnalysisManager;

// Elements of one partial sum: what a thread's copy holds (a tile of the walks normalize makes).
inline constexpr std::size_t kMaxPartialSumElements = 512;

// The elements [begin, end) of an array that the loop combines into by op (Add, Max or Min).
struct PartialSum {
    structured_control_flow::ReductionOperation op;
    std::string container;
    symbolic::Expression begin;
    symbolic::Expression end;
};

struct PartialSums {
    // "" when every array the loop writes is a partial sum; otherwise why not. Scalars are not judged.
    std::string refusal;
    // In container order.
    std::vector<PartialSum> sums;
};

// For a For or Reduce whose body is one Map of blocks and branches (the map walking one row): the arrays
// it sums into, or the refusal. Another loop kind, or another body, is refused.
PartialSums partial_sums(StructuredKREL& function, AnalysisManager& manager,
                         structured_control_flow::StructuredLoop& loop);

}  // namespace krel::analysis
