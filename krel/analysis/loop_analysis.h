// The loop tree of a structured function: every For, Map, Reduce and While, numbered in pre-order so
// that each subtree is one contiguous range of the loop list, with a record of each loop's own body and
// a record of the whole nest below it. Loop fusion keeps the tree exact across its edits through the
// incremental updates instead of recomputing it; the nest records can be dumped as JSON for inspection.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "krel/analysis/analysis.h"

namespace krel::structured_control_flow {
class ControlFlowNode;
class Map;
class Sequence;
class StructuredLoop;
}  // namespace krel::structured_control_flow

namespace krel::analysis {

// What one loop's own body holds: its body minus the bodies of its inner loops.
struct LocalLoopInfo {
    enum LoopType : std::uint8_t {
        WHILE = 0,
        // For and Reduce.
        FOR = 1,
        MAP = 2,
    };

    // Position in the loop list.
    std::uint32_t loop_id = 0;
    // Position of the last loop of the subtree; the subtree is the range loop_id..last_child_id.
    std::uint32_t last_child_id = 0;
    // 0 for an outermost loop.
    std::uint32_t loop_level = 0;
    LoopType type = WHILE;
    // A Map with stride 1.
    bool is_elementwise = false;
    // Blocks, branches, nested sequences or jumps besides the inner loops.
    bool contains_non_perfectly_nested = false;
    // A library node with side effects in a block of the own body.
    bool contains_side_effects = false;

    bool operator==(const LocalLoopInfo&) const = default;
};

// Facts about the loop nest rooted at one loop, the loop included.
struct LoopInfo {
    // Position among the outermost loops; -1 for inner loops.
    int loopnest_index = -1;
    std::size_t element_id = 0;
    std::size_t num_loops = 0;
    std::size_t num_maps = 0;
    // Reduce loops count here.
    std::size_t num_fors = 0;
    std::size_t num_whiles = 0;
    // 1 for a loop without inner loops.
    std::size_t max_depth = 0;
    // Every loop above the innermost one has exactly one inner loop and only assignments besides.
    bool is_perfectly_nested = false;
    // Every loop of the nest is a Map.
    bool is_perfectly_parallel = false;
    // A perfectly nested chain of maps with stride 1.
    bool is_elementwise = false;
    bool has_side_effects = false;
    std::uint32_t loop_level = 0;
    // For a Map, the number of perfectly nested maps starting here, itself included; 0 otherwise.
    std::uint32_t map_stack_depth = 0;

    bool operator==(const LoopInfo&) const = default;
};

// Sets the seven members of a loop's own-body record on `json`, which becomes an object if it was null.
void loop_info_local_to_json(nlohmann::json& json, const LocalLoopInfo& info);

class LoopAnalysis : public Analysis {
public:
    using Node = structured_control_flow::ControlFlowNode;
    using LoopList = std::vector<Node*>;
    using iterator = LoopList::iterator;

    struct LoopState {
        LocalLoopInfo local;
        LoopInfo info;
    };

    explicit LoopAnalysis(StructuredKREL& krel);
    ~LoopAnalysis() override;

    // Computes everything from scratch; uses no other analysis.
    void run(AnalysisManager& manager) override;
    std::string name() const override { return "LoopAnalysis"; }

    // Records every loop met below `scope` (the scope itself included, when it is a loop) under `parent`
    // at `level`, and sets the parent's two content flags from what the scan saw outside inner loops.
    // std::runtime_error "Unsupported control flow node type" for a node of no known kind.
    void run(Node& scope, Node* parent, unsigned level);
    // A fresh own-body record: `while_loop` makes it a While, else `map` a Map, else a For.
    void init_new_loop_info(LoopState& state, unsigned loop_id, unsigned level, Node* loop,
                            structured_control_flow::Map* map, Node* while_loop);
    // The subtree's last position and the loop's nest record, from its own-body record and the stored
    // records of its child loops; the nest index is always -1.
    std::pair<unsigned, LoopInfo> aggregate_loop_info(Node* loop) const;
    // Recomputes and stores the records of the loop's whole subtree, inner loops first.
    void compute_loop_infos(Node* loop);

    // ---- Queries; a node that is not a loop of the analysis gives std::out_of_range ----
    LoopList loops() const { return loops_; }
    const LoopList& loops_in_pre_order() const { return loops_; }
    LoopInfo loop_info(Node* loop) const;
    const LocalLoopInfo& loop_info_local(Node* loop) const;
    // The first For, Map or Reduce in list order with that induction variable; null for none.
    structured_control_flow::StructuredLoop* find_loop_by_indvar(const std::string& name) const;
    // Each loop mapped to its parent loop, null for an outermost loop.
    const std::unordered_map<Node*, Node*>& loop_tree() const { return loop_tree_; }
    Node* parent_loop(Node* loop) const;
    const std::vector<Node*>& outermost_loops() const;
    // Never fails: false for a node that is not a loop.
    bool is_outermost_loop(Node* node) const;
    // Every Map without a Map among its enclosing loops, in no defined order.
    std::vector<structured_control_flow::Map*> outermost_maps() const;
    // The child loops in discovery order; null stands for the top level.
    const std::vector<Node*>& children(Node* node) const;
    // Every loop below the node, the node excluded; null gives every loop.
    std::unordered_set<Node*> descendants(Node* node) const;
    // Every loop enclosing the loop.
    std::unordered_set<Node*> ancestors(Node* loop) const;
    // Every path from the loop down to a loop without inner loops, depth first.
    std::list<std::vector<Node*>> loop_tree_paths(Node* loop) const;
    // The body of a loop; std::runtime_error "Node is not a loop" for null or any other node.
    static structured_control_flow::Sequence* get_loop_content_root(Node* node);

    // ---- Positions in the loop list ----
    iterator get_loop_iterator(Node* loop);
    // One past the last loop of the subtree.
    iterator get_subtree_end(Node* loop);
    // Where a new child loop of `parent` (null: the top level) goes, first or last among its children.
    unsigned child_insertion_index(Node* parent, bool at_front) const;

    // ---- Building blocks of the updates ----
    // Renumbers the loops of the range to their positions, shifting their subtree ends alike.
    void reindex(iterator first, iterator last);
    // Recomputes nest records from the loop at `it` upwards until one comes out unchanged.
    void propagate_changed_nest_info(iterator it);
    // Gives the outermost loops their nest indices.
    void reindex_loop_nest_idx();

    // ---- Incremental updates: the caller edits the IR and reports each edit by one call ----
    // The loop's own body received content (not loops); the flags describe old and new content together.
    void added_local_contents(Node* loop, bool has_side_effects, bool non_perfectly_nested);
    // The loop, with everything in it, leaves the IR; reported while the node still exists.
    void removed_loop(Node* loop);
    // `copy`, already placed in the IR as the first or last child loop of `parent` (null: the top
    // level), is added with its subtree. `source` is not consulted. std::out_of_range, before anything
    // changes, when the copy is no loop or the parent is unknown.
    void copied_loop(Node* source, Node* parent, Node* copy, bool at_front);
    // The loop and its subtree now sit first or last under `new_parent`. std::out_of_range for a new
    // parent that is null or unknown, std::invalid_argument for one inside the moved subtree; nothing
    // changes then.
    void moved_loop(Node* loop, structured_control_flow::StructuredLoop* new_parent, bool at_front);

    // Writes every loop's two records as one compact JSON line (null without loops), creating missing
    // directories (whose failure throws std::filesystem::filesystem_error). A file that cannot be
    // opened or written is reported on standard error and by the result false; nothing is thrown then.
    bool dump_to_file(std::filesystem::path path) const;

protected:
    LoopList loops_;
    std::unordered_map<Node*, Node*> loop_tree_;
    std::unordered_map<Node*, std::vector<Node*>> children_;
    std::unordered_map<Node*, LoopState> states_;
};

}  // namespace krel::analysis
