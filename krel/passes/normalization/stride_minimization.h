// Reorders the loops of every nest so that the innermost loops index the fastest-varying (last)
// dimensions of what the nest accesses. For each root-to-leaf path of a nest it scores the orders that
// disjoint exchanges of adjacent loops can reach (LoopInterchange decides once per adjacent pair which
// exchanges are legal), and realises the best with LoopInterchange. Both modes of normalize run it.
//
// An order's cost is one histogram per position, innermost position compared first: the stride level of
// the loop at that position over every access of the nest's outermost body (m minus the index of the first
// of the access's m kept dimensions that uses the loop's variable, 0 when none does; dimensions that use
// none of the path's variables are dropped). The smaller largest level wins, then the smaller count at
// it, then the next position outwards; a full tie keeps the current order if it is among the tied, else
// the first in lexicographic order. Accesses are read in the memory layout's dimensions where that
// analysis split a linear index (A[i*n + j] as [i, j]), else as the memlet's subset, where a dimension
// that some loops move by one element and others by more counts as two, the larger steps outside (a
// linear index left whole, i*n + j with j's range not proven within a row, is read as [i, j] all the same).
//
// A Map heading a nest keeps its place above a For or Reduce right below it (the schedulers leave a
// sequential loop around one map as it is, so the nest would run on one thread), except in a nest of
// just the two: there the Map is tiled first (kHeadTileSize iterations a tile, unless it runs no more than
// that many times a constant number of times) and only the loop over one tile goes inside, under the
// tile loop, which stays at the head and runs the tiles in parallel.
//
// Only admissible orders are scored: they exchange disjoint pairs of loops adjacent in the nest, so there
// are Fibonacci-many of them, not n!; they are generated directly and scanned in lexicographic order, so
// the choice is the one a scan of every permutation would make. Paths come in loop-tree order and nests
// in the order of outermost_loops(), so that a clone makes the same choices; all nests are decided before
// the first exchange, and only the first better path of each nest is applied in one run.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "krel/passes/pass.h"
#include "krel/symbolic/symbolic.h"

namespace krel::structured_control_flow {
class ControlFlowNode;
}

namespace krel::passes::normalization {

class StrideMinimization : public Pass {
public:
    // One root-to-leaf path of the loop tree, outermost first.
    using Path = std::vector<structured_control_flow::ControlFlowNode*>;
    // Loop names, outermost first: induction variables, "WHILE_<k>" for the k-th While of the path.
    using Order = std::vector<std::string>;

    // Iterations of one tile of a head Map that goes inside.
    static constexpr std::size_t kHeadTileSize = 512;

    StrideMinimization() = default;

    std::string name() const override { return "StrideMinimization"; }
    bool run_pass(builder::StructuredKRELBuilder& builder,
                  analysis::AnalysisManager& analysis_manager) override;
    using Pass::run_pass;

    // Whether a better order than the current one exists, and the best order; changes nothing.
    std::pair<bool, Order> can_be_applied(builder::StructuredKRELBuilder& builder,
                                          analysis::AnalysisManager& analysis_manager, const Path& path);
    // Realises an admissible order by adjacent interchanges, without testing them again.
    void apply(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager,
               const Path& path, Order order);

    // The keys "<outer>_<inner>" of the adjacent pairs of the path that LoopInterchange accepts.
    static std::unordered_set<std::string> allowed_swaps(builder::StructuredKRELBuilder& builder,
                                                         analysis::AnalysisManager& analysis_manager,
                                                         const Path& path);
    // The order is reachable from the current names by allowed exchanges of adjacent loops.
    static bool is_admissible(const Order& current, const Order& order,
                              const std::unordered_set<std::string>& allowed);
    // Every admissible order, in lexicographic order.
    static std::vector<Order> admissible_orders(const Order& current,
                                                const std::unordered_set<std::string>& allowed);
    static Order loop_names(const Path& path);
    // The loops from the outermost down to the loop.
    static Path path_to(analysis::AnalysisManager& analysis_manager,
                        structured_control_flow::ControlFlowNode& loop);
    // The path is a Map heading a For or Reduce, the two alone, and the Map can be tiled: a best order
    // that swaps them tiles the Map first.
    static bool tiles_head(builder::StructuredKRELBuilder& builder,
                           analysis::AnalysisManager& analysis_manager, const Path& path);
    // A Map heading the path keeps its place above the For or Reduce below it: the two may not be
    // exchanged (see above).
    static bool head_stays(builder::StructuredKRELBuilder& builder,
                           analysis::AnalysisManager& analysis_manager, const Path& path);
    // Whether the best order would put the path's last loop right outside the loop above it, a Map, once
    // the last loop is the Map's only child, scoring the accesses of the nest and elements (their subsets)
    // that the last loop's body would read and write besides: the test of a rewrite that first has to
    // make the nest perfect. The exchange counts as allowed where LoopInterchange would accept it of the
    // perfect nest (can_be_applied_once_alone), and a head Map stays as can_be_applied keeps it.
    // Where only_last_loop, the nest is scored as it will stand once the path's outermost loop holds nothing
    // but the last loop: only the accesses in the last loop count (and the elements).
    static bool would_take_last_loop_outside(builder::StructuredKRELBuilder& builder,
                                             analysis::AnalysisManager& analysis_manager, const Path& path,
                                             const std::vector<std::vector<symbolic::Expression>>& elements,
                                             bool only_last_loop = false);
};

}  // namespace krel::passes::normalization
