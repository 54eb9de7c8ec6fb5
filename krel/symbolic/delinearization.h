// Turns a linearised offset such as i*N*M + j*M + k back into per-dimension indices (outermost first)
// and the sizes of the inner dimensions. A successful split is proved: it recomposes to the offset
// exactly and every index is shown to lie in [0, its dimension), so two offsets with different indices
// are different; set tests may therefore compare the indices instead of the offset.
#pragma once

#include <vector>

#include "krel/symbolic/assumptions.h"
#include "krel/symbolic/bound_analysis.h"
#include "krel/symbolic/symbolic.h"

namespace krel::symbolic {

// success with m indices has m - 1 dimensions (the outermost size is never produced). Without index
// variables or stride terms the result is the input itself as its only index, with success; on failure
// it is the same single index without success.
struct DelinearizeResult {
    std::vector<Expression> indices;
    std::vector<Expression> dimensions;
    bool success = false;
};

// The bound context of delinearisations against one table: two caching analyses (bound sets, tight
// bounds) that treat no symbol as a parameter. The table must outlive the record and must not change.
struct AssumptionsBounds {
    explicit AssumptionsBounds(const Assumptions& assumptions);
    // The record keeps a reference: a temporary table would dangle.
    explicit AssumptionsBounds(Assumptions&& assumptions) = delete;

    static const SymbolSet& empty_params();

    const Assumptions& assumptions;
    BoundAnalysis bounds;
    BoundAnalysis tight_bounds;
};

DelinearizeResult delinearize(const Expression& expr, AssumptionsBounds& bounds);
DelinearizeResult delinearize(const Expression& expr, const Assumptions& assumptions);

}  // namespace krel::symbolic
