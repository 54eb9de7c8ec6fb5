/*
 * Turns a tile's per-dimension index bounds into sizes and into a range of linear offsets. Both
 * extent methods run through one helper and differ only in its flag. Results are simplified before
 * they are searched for the marker, so a marker that cancels out does no harm.
 */
#include "krel/analysis/memory_tile.h"

#include "krel/symbolic/simplification.h"

namespace krel::analysis {

namespace sym = symbolic;

namespace {

const std::string unbounded_name = "__unbounded__";

std::vector<sym::Expression> extents_of(const MemoryTile& tile, bool approximate) {
    std::vector<sym::Expression> result;
    for (std::size_t i = 0; i < tile.min_subset.size(); ++i) {
        const sym::Expression& low = tile.min_subset[i];
        // A max_subset shorter than min_subset counts as unknown bounds, not as an out-of-range
        // read.
        const sym::Expression high = i < tile.max_subset.size() ? tile.max_subset[i] : sym::Expression();
        if (low.is_null() || high.is_null()) {
            // The null entry keeps result[i] matched to dimension i.
            result.emplace_back();
            continue;
        }
        sym::Expression extent = sym::add(sym::sub(high, low), sym::one());
        if (approximate) {
            extent = sym::overapproximate(extent);
        }
        extent = sym::simplify(sym::expand(extent));
        // With low = __unbounded__ and high = __unbounded__ + 3 the extent is already 4 here, so
        // it is kept.
        result.push_back(MemoryTile::is_unbounded(extent) ? sym::Expression() : extent);
    }
    return result;
}

}  // namespace

sym::Symbol MemoryTile::unbounded() {
    return sym::symbol(unbounded_name);
}

bool MemoryTile::is_unbounded(const sym::Expression& e) {
    if (e.is_null()) {
        return false;
    }
    for (const sym::Symbol& atom : sym::atoms(e)) {
        if (atom->get_name() == unbounded_name) {
            return true;
        }
    }
    return false;
}

std::vector<sym::Expression> MemoryTile::extents() const {
    return extents_of(*this, false);
}

std::vector<sym::Expression> MemoryTile::extents_approx() const {
    return extents_of(*this, true);
}

std::pair<sym::Expression, sym::Expression> MemoryTile::contiguous_range() const {
    const std::pair<sym::Expression, sym::Expression> unknown;
    sym::Expression low = layout.offset();
    sym::Expression high = layout.offset();
    if (low.is_null()) {
        return unknown;
    }
    const auto& strides = layout.strides();
    for (std::size_t i = 0; i < min_subset.size(); ++i) {
        // One unknown dimension voids the whole range, since the sums need every term.
        if (i >= max_subset.size() || i >= strides.size() || min_subset[i].is_null() ||
            max_subset[i].is_null() || strides[i].is_null()) {
            return unknown;
        }
        // Offset 2, strides [10, 1], min [1, 0] and max [3, 4] give 12 and 36; this order relies
        // on strides not being negative.
        low = sym::add(low, sym::mul(strides[i], min_subset[i]));
        high = sym::add(high, sym::mul(strides[i], max_subset[i]));
    }
    low = sym::simplify(sym::expand(low));
    high = sym::simplify(sym::expand(high));
    if (is_unbounded(low) || is_unbounded(high)) {
        return unknown;
    }
    return {low, high};
}

}  // namespace krel::analysis
