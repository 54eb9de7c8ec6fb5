// Dominance between uses: whether one use of a container happens before (dominates) or after
// (post-dominates) another on every path through the function. Both trees are computed on the use graph
// of the manager's Users analysis and are meaningful only while that analysis lives; the manager drops
// both together.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "krel/analysis/analysis.h"
#include "krel/ir/graph/address_table.h"
#include "krel/ir/graph/graph.h"

namespace krel::analysis {

class User;

class DominanceAnalysis : public Analysis {
public:
    explicit DominanceAnalysis(StructuredKREL& krel);
    ~DominanceAnalysis() override;

    // Fetches Users from the manager (building it first when it is not cached) and computes both trees.
    void run(AnalysisManager& manager) override;
    std::string name() const override { return "DominanceAnalysis"; }

    // Strict: no user dominates or post-dominates itself. Only the vertices count, not the containers or
    // kinds of the uses. std::out_of_range for a user that is not in the use graph of the manager's Users.
    bool dominates(const User& a, const User& b) const;
    bool post_dominates(const User& a, const User& b) const;

private:
    // Entry and exit numbers of every vertex in a depth-first walk of its tree: a is a proper ancestor of b
    // exactly when a's interval encloses b's. A query then costs two lookups, where climbing the tree costs
    // its depth, the length of the whole function in straight-line code. Only the intervals are kept: at ten
    // thousand blocks the trees as maps of vertices and the maps to number them were most of the analysis'
    // cache misses.
    using Intervals = graph::AddressTable<graph::Vertex, std::pair<std::uint32_t, std::uint32_t>>;
    static Intervals number(const graph::DominatorNumbers& tree);
    static bool encloses(const Intervals& order, const User& a, const User& b);

    Intervals dom_order_;
    Intervals pdom_order_;
};

}  // namespace krel::analysis
