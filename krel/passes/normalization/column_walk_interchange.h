// Takes a sequential loop over k inside the Map over j that it holds, where the Map walks down a column
// per step of k and sums into one element per j (syrk's `for k: t = alpha A[i][k]; map j to i: C[i][j] +=
// t A[j][k]`):
//
//     For k: { blocks setting scalars; Map j: { blocks } }
//
// becomes `Map j: { c = C[e]; For k: { the blocks setting the scalars; the Map's blocks, C[e] read and
// written as c }; C[e] = c }`: every walk over k then runs along a row, and the element's running sum
// stays in a register (a load and a store of it per step would keep the walk from being vectorised). The
// blocks before the Map cannot be taken apart from it (their scalars would need one element per step) and
// the nest is not perfect, so the stride minimization cannot exchange the two.
//
// Only where it is the same computation, in any order of the steps: the Map is sequential and holds only
// blocks, its bounds use neither k nor what the loop writes, and the loop's bounds nothing it writes. The
// loop's blocks before the Map read nothing that the loop writes and write only transient scalars; every
// scalar written in the loop is transient and no value it takes there is read outside the loop (nor is
// k's). Each array the loop writes is reached only by the Map's blocks, never viewed or re-pointed, and at
// one subset, which uses neither k nor another symbol the loop writes and moves by a constant number of
// elements with j in one dimension (one element per j).
//
// Only where it pays: every subset in the loop that uses k moves by one element with it in its last
// dimension and uses it nowhere else, and the Map reads a column (a subset using both k and j, j not by
// one element in the last dimension). One run rewrites every such loop of the function.
#pragma once

#include <string>

#include "krel/passes/pass.h"

namespace krel::passes::normalization {

class ColumnWalkInterchangePass : public Pass {
public:
    ColumnWalkInterchangePass() = default;

    std::string name() const override { return "ColumnWalkInterchange"; }
    bool run_pass(builder::StructuredKRELBuilder& builder,
                  analysis::AnalysisManager& analysis_manager) override;
    using Pass::run_pass;
};

}  // namespace krel::passes::normalization
