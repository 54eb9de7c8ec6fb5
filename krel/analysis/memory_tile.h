// The part of one container that a scope touches: per dimension of the container's layout the lowest and
// the highest index accessed, over the symbols fixed while the scope runs. Local-storage transformations
// size buffers from its extents, the arguments analysis sizes regions from its range of linear offsets.
// A pointer's outermost extent is unknown; the layout then carries the marker symbol "__unbounded__".
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "krel/ir/types/tensor_layout.h"
#include "krel/symbolic/symbolic.h"

namespace krel::analysis {

struct MemoryTile {
    std::string container;
    // Outermost first, as long as the layout has extents; a null entry is unknown.
    std::vector<symbolic::Expression> min_subset;
    // Inclusive.
    std::vector<symbolic::Expression> max_subset;
    math::tensor::TensorLayout layout;
    // False when the layout's outermost extent is the unbounded marker.
    bool bounded;

    // max - min + 1 per dimension, simplified; null where a bound is unknown or mentions the marker.
    std::vector<symbolic::Expression> extents() const;
    // The same, over-approximated to an integer expression with fewer minima and maxima first.
    std::vector<symbolic::Expression> extents_approx() const;
    // The linear element offsets of the first and the last element the tile spans (gaps included, the
    // last one itself, not one past it); two nulls where a bound is unknown or mentions the marker.
    std::pair<symbolic::Expression, symbolic::Expression> contiguous_range() const;

    // The marker symbol, and whether one of an expression's atoms is it (never for null).
    static symbolic::Symbol unbounded();
    static bool is_unbounded(const symbolic::Expression& e);
};

}  // namespace krel::analysis
