// How the memory of a function is accessed: for every memlet into an array, a tensor or a typed pointer
// the per-dimension indices and the layout they refer to (a linear index into a pointer split into
// dimensions where that is proven), and for every scope and container the tile of all its accesses and
// the tile groups, memlets whose accessed regions start at constant offsets of each other. A scope holding
// an access of a container that has no record (say a linear index that cannot be split) gets neither tile
// nor groups of that container: they would bound the other accesses only. Local-storage
// transformations, the arguments analysis and the dependence analyses read it.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "krel/analysis/analysis.h"
#include "krel/analysis/assumptions_analysis.h"
#include "krel/analysis/memory_tile.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/control_flow_node.h"
#include "krel/ir/types/tensor_layout.h"
#include "krel/symbolic/bound_analysis.h"
#include "krel/symbolic/symbolic.h"

namespace krel::analysis {

// What one memlet touches: the index of every dimension, outermost first, in the given layout.
struct MemoryAccess {
    std::string container;
    std::vector<symbolic::Expression> subset;
    math::tensor::TensorLayout layout;
    // False for a layout built for a pointer, whose outermost extent is the unbounded marker.
    bool bounded;
};

struct MemoryTileGroup {
    // Bounds every access of the group's memlets in the scope.
    MemoryTile tile;
    std::vector<const data_flow::Memlet*> memlets;
};

class MemoryLayoutAnalysis : public Analysis {
public:
    explicit MemoryLayoutAnalysis(StructuredKREL& krel);
    ~MemoryLayoutAnalysis() override;

    // Recomputes everything; builds and runs its own assumptions analysis, which uses branch conditions.
    void run(AnalysisManager& manager) override;
    std::string name() const override { return "MemoryLayoutAnalysis"; }

    // Null for whatever the last run did not record. Pointers stay valid until the next run.
    const MemoryAccess* access(const data_flow::Memlet& memlet) const;
    const MemoryTile* tile(const structured_control_flow::ControlFlowNode& node,
                           const std::string& container) const;
    const std::vector<MemoryTileGroup>* tile_groups(const structured_control_flow::ControlFlowNode& node,
                                                    const std::string& container) const;
    // The first group of the scope, for the memlet's container, that holds the memlet.
    const MemoryTileGroup* tile_group_for(const structured_control_flow::ControlFlowNode& node,
                                          const data_flow::Memlet& memlet) const;

private:
    using ScopeKey = std::pair<const structured_control_flow::ControlFlowNode*, std::string>;
    struct ScopeKeyLess {
        bool operator()(const ScopeKey& a, const ScopeKey& b) const;
    };
    using NodeSet = std::set<const structured_control_flow::ControlFlowNode*,
                             std::less<const structured_control_flow::ControlFlowNode*>>;

    // Depth first; returns the symbols that conditions of the subtree's branches bound on their own.
    symbolic::SymbolSet traverse(structured_control_flow::ControlFlowNode& node);
    void process_block(structured_control_flow::Block& block);

    // A scope's new memlets by container, each list in element-id order.
    using NewMemlets = std::map<std::string, std::vector<const data_flow::Memlet*>>;
    class ScopeTable;

    // The tiles and groups of one scope from the records made since position first_new of recorded_
    // (those of the scope's blocks) and from its children's tiles and groups.
    void merge_scope_layouts(structured_control_flow::ControlFlowNode& scope, std::size_t first_new,
                             const symbolic::SymbolSet& refined_inside);
    // The records from first_new on are the scope's own; marks their containers accessed in the scope.
    NewMemlets collect_new_memlets(structured_control_flow::ControlFlowNode& scope, std::size_t first_new);
    // The symbols of the new accesses and of the children's tiles and groups of the same containers, all
    // the scope's bounds look up; assumes the children are merged.
    symbolic::SymbolSet mentioned_symbols(const NewMemlets& new_memlets, const NodeSet& children) const;
    // The tile and groups of the container from the children's, when every child that accessed it has a
    // tile and all of them share one index space; false (and nothing stored) otherwise.
    bool tile_from_children(structured_control_flow::ControlFlowNode& scope, const std::string& container,
                            const NodeSet& children, ScopeTable& table);
    // The children's groups of the container in dims dimensions, those whose starts differ by integers
    // merged into one; assumes the children's tiles serve (tile_from_children).
    std::vector<MemoryTileGroup> merge_child_groups(const std::string& container, const NodeSet& children,
                                                    const math::tensor::TensorLayout& layout,
                                                    std::size_t dims, ScopeTable& table) const;
    // The tile and groups of the container from its accesses in the scope, when they share one index space
    // of at least one dimension; assumes memlets is not empty.
    void tile_from_accesses(structured_control_flow::ControlFlowNode& scope, const std::string& container,
                            const std::vector<const data_flow::Memlet*>& memlets, ScopeTable& table);
    void compute_tile_groups(structured_control_flow::ControlFlowNode& scope, const std::string& container,
                             const std::vector<const data_flow::Memlet*>& memlets,
                             const math::tensor::TensorLayout& layout, std::size_t dims,
                             symbolic::BoundAnalysis& primary, symbolic::BoundAnalysis& fallback);

    // The symbols that vary while the scope runs, which its tiles are bounded over.
    symbolic::SymbolSet varying_symbols(const structured_control_flow::ControlFlowNode& scope,
                                        const symbolic::SymbolSet& refined_inside) const;
    static NodeSet children_of(structured_control_flow::ControlFlowNode& scope);

    std::unordered_map<const data_flow::Memlet*, MemoryAccess> accesses_;
    std::map<ScopeKey, MemoryTile, ScopeKeyLess> tiles_;
    std::map<ScopeKey, std::vector<MemoryTileGroup>, ScopeKeyLess> tile_groups_;
    std::unique_ptr<AssumptionsAnalysis> assumptions_analysis_;

    // Working state of a run: the recorded memlets in the order of recording (a subtree's are
    // contiguous), and the containers accessed below each merged node whose parent is not merged yet.
    std::vector<const data_flow::Memlet*> recorded_;
    std::unordered_map<const structured_control_flow::ControlFlowNode*, std::set<std::string>> accessed_;
    // The containers with an access below each node whose parent is not merged yet that has no record
    // (an index that cannot be described): no scope holding it gets a tile or groups of them, since those
    // would leave that access out.
    std::unordered_map<const structured_control_flow::ControlFlowNode*, std::set<std::string>> undescribed_;
};

}  // namespace krel::analysis
