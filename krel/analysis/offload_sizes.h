// The bytes of each pointer argument that an offloaded loop moves to the device and back: from the start
// of the host array up to the last element the loop touches, and nothing for an argument the loop does
// not touch for the sizes given. Each access counts only where it runs: an access under loops contributes
// under the product of their "runs at least once" factors (min(1, trip count), 0 or 1 at run time), the
// whole under the offloaded loop's own, so that an empty range never sizes a copy from the indices its
// bounds would have reached, nor a negative one. The highest element of an access comes from its record
// in the memory layout analysis, bounded over the loops between it and the offloaded loop with the facts
// that hold where it runs (branch conditions included); a loop that walks downwards is bounded by its
// start and the last value its steps reach. A bound that only the range of an integer type gives (an
// index the program never bounds) is no bound: the argument is then named as unbounded.
//
// An access under a branch counts only for the iterations that take it. Where the branch bounds a loop
// index by values fixed while the loop runs (i < k, 2*i < n, i > n - 3, i == 2, i != 0, their conjunctions
// and disjunctions, an else after them), the index's range is narrowed to each of the boxes the conditions
// leave, with the box's own "runs at least once" factor: the copy then ends where the branch stops the
// accesses, not where the loop would have. A branch that bounds an index in any other way (i % 2 == 0,
// j < i, a loop of another step) cannot be followed, and its accesses are unbounded, with the reason. A
// condition on values the loop computes, or on nothing the loop changes that is not an argument the
// program never assigns, is taken to hold everywhere; an integer comparison of such arguments (m > 0
// around A[i*m]) counts as 0 or 1 at run time, the accesses under it only where it holds. One
// that compares a loop index with a value that need not be an integer bounds it as C compares them: a
// number is rounded to the side it bounds (i < 2.5 runs i = 2, which i <= 1.5 leaves out), and a
// floating-point container (i < x) leaves the accesses unbounded, with the reason: taking it to hold would
// copy past what the branch lets the accesses reach.
//
// Interval bounds are exact only over a box: where a loop's range reads another loop's index (a
// triangle, whose longest row is not its last), or where the element offset reads one index in two terms,
// the access counts by its exact end (offload_exact_reach.h), and is unbounded, with the access named,
// where that has none.
//
// An access the memory layout analysis has no record of (a linear index it cannot split into dimensions:
// i*m outside the loops that show m >= 1, i*m + j - 1 under a branch on j) counts by its linear index when
// that index is a sum of fixed factors times distinct loop indices whose ranges read no other loop's
// index: its highest value is then the sum of its terms' highest. Any other such access, or one through a
// view of another element size, leaves its container unbounded, with the reason.
//
// An argument written by a heap allocation keeps that allocation's size, as the arguments analysis
// gives it: copying the whole allocation stays inside it.
#pragma once

#include <map>
#include <string>
#include <unordered_map>

#include "krel/symbolic/symbolic.h"

namespace krel::structured_control_flow {
class StructuredLoop;
}

namespace krel::analysis {

class AnalysisManager;
struct RegionArgument;

struct OffloadSizes {
    // Bytes per pointer argument; complete only when `unbounded` is empty.
    std::unordered_map<std::string, symbolic::Expression> bytes;
    // The first pointer argument in name order whose extent has no symbolic bound.
    std::string unbounded;
    // Why, where it is known ("B is accessed where a branch on ... bounds a loop index in a way the copy
    // cannot follow", "B is accessed at k, which has no bound the loop keeps fixed"); empty otherwise.
    std::string reason;
};

// A pointer argument whose elements have no known size is unbounded, with the reason.
OffloadSizes offload_sizes(AnalysisManager& manager, structured_control_flow::StructuredLoop& loop,
                           const std::map<std::string, RegionArgument>& arguments);

}  // namespace krel::analysis
