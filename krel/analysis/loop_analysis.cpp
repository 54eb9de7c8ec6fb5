/*
 * Builds a forest of the program's loops with summary records for each, and keeps it current while
 * loops are removed, copied or moved. A scan fills loops_ in pre-order, so the subtree of a loop
 * is the contiguous range from its loop_id to its last_child_id; loop_tree_ maps a loop to its
 * parent and children_ a parent to its loops, with null standing for the top level. Local records
 * come from the scan, nest records are then aggregated from children to parents. The updates
 * splice that range, renumber it and only then refresh the enclosing loops, because loops are
 * looked up by position.
 */
#include "krel/analysis/loop_analysis.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <deque>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <stdexcept>

#include "krel/ir/data_flow/library_node.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/structured/while.h"
#include "krel/ir/traced_exception.h"

namespace krel::analysis {

namespace scf = structured_control_flow;

namespace {

// Element types are tested as bit flags, so one mask covers several kinds. While is kept apart
// because it is cast to its own class and has no induction variable to ask for.
constexpr std::uint64_t structured_loop_kinds = ElementType_For | ElementType_Map | ElementType_Reduce;

bool is_loop(const scf::ControlFlowNode* node) {
    return node != nullptr && (node->element_type() & (structured_loop_kinds | ElementType_While)) != 0;
}

bool is_structured_loop(const scf::ControlFlowNode* node) {
    return node != nullptr && (node->element_type() & structured_loop_kinds) != 0;
}

[[noreturn]] void unsupported_node() {
    throw Traced<std::runtime_error>("Unsupported control flow node type");
}

// A library node with side effects, the only data-flow content the nest records care about.
bool has_side_effect_node(const data_flow::DataFlowGraph& graph) {
    for (const data_flow::DataFlowNode& node : graph.nodes()) {
        if (node.element_type() == ElementType_LibraryNode && node.side_effect()) {
            return true;
        }
    }
    return false;
}

void loop_info_to_json(nlohmann::json& json, const LoopInfo& info) {
    json["element_id"] = info.element_id;
    json["has_side_effects"] = info.has_side_effects;
    json["is_elementwise"] = info.is_elementwise;
    json["is_perfectly_nested"] = info.is_perfectly_nested;
    json["is_perfectly_parallel"] = info.is_perfectly_parallel;
    json["loop_level"] = info.loop_level;
    json["loopnest_index"] = info.loopnest_index;
    json["map_stack_depth"] = info.map_stack_depth;
    json["max_depth"] = info.max_depth;
    json["num_fors"] = info.num_fors;
    json["num_loops"] = info.num_loops;
    json["num_maps"] = info.num_maps;
    json["num_whiles"] = info.num_whiles;
}

// Removes every occurrence of `loop` from `list`.
void erase_from(std::vector<scf::ControlFlowNode*>& list, scf::ControlFlowNode* loop) {
    list.erase(std::remove(list.begin(), list.end(), loop), list.end());
}

}  // namespace

void loop_info_local_to_json(nlohmann::json& json, const LocalLoopInfo& info) {
    json["contains_non_perfectly_nested"] = info.contains_non_perfectly_nested;
    json["contains_side_effects"] = info.contains_side_effects;
    json["is_elementwise"] = info.is_elementwise;
    json["last_child_id"] = info.last_child_id;
    json["loop_id"] = info.loop_id;
    json["loop_level"] = info.loop_level;
    json["type"] = static_cast<int>(info.type);
}

LoopAnalysis::LoopAnalysis(StructuredKREL& krel) : Analysis(krel) {}

LoopAnalysis::~LoopAnalysis() = default;

// ---- Building -----------------------------------------------------------------------------------------

void LoopAnalysis::run(AnalysisManager&) {
    loops_.clear();
    loop_tree_.clear();
    children_.clear();
    states_.clear();
    // The top-level entry must exist even in a program without loops, since outermost_loops reads
    // it with at().
    children_[nullptr];
    run(krel_.root(), nullptr, 0);
    const std::vector<Node*>& outermost = children_.at(nullptr);
    for (std::size_t i = 0; i < outermost.size(); ++i) {
        compute_loop_infos(outermost[i]);
        states_.at(outermost[i]).info.loopnest_index = static_cast<int>(i);
    }
}

// Walks one scope and registers each loop it meets under parent. Branches and inner sequences pass
// through the queue at the same level, while the body of a loop is scanned at once by a recursive
// call, which keeps its subtree contiguous in loops_. Siblings follow queue order: if a scope
// holds an if with loop A inside, followed by loop B, then B is registered before A.
void LoopAnalysis::run(Node& scope, Node* parent, unsigned level) {
    std::deque<Node*> queue{&scope};
    bool non_perfect = false;
    bool side_effects = false;
    while (!queue.empty()) {
        Node* node = queue.front();
        queue.pop_front();
        if (node == nullptr) {
            unsupported_node();
        }
        if (is_loop(node)) {
            LoopState& state = states_[node];
            init_new_loop_info(state, static_cast<unsigned>(loops_.size()), level, node,
                               dynamic_cast<scf::Map*>(node),
                               node->element_type() == ElementType_While ? node : nullptr);
            loops_.push_back(node);
            loop_tree_[node] = parent;
            children_[parent].push_back(node);
            // Creates an empty list for a loop that may turn out to have no children, because
            // later lookups use at().
            children_[node];
        }
        switch (node->element_type()) {
        case ElementType_Block:
            if (has_side_effect_node(static_cast<scf::Block&>(*node).dataflow())) {
                side_effects = true;
            }
            // Set even in an innermost loop, whose body usually is a block; aggregate_loop_info
            // disregards the flag where there are no child loops.
            non_perfect = true;
            break;
        case ElementType_AssignmentBlock:
            break;
        case ElementType_Sequence: {
            auto& sequence = static_cast<scf::Sequence&>(*node);
            // The sequence the scan started from is the loop body itself, so only a further
            // sequence inside it breaks perfect nesting.
            if (node != &scope) {
                non_perfect = true;
            }
            for (std::size_t i = 0; i < sequence.size(); ++i) {
                queue.push_back(&sequence.at(i));
            }
            break;
        }
        case ElementType_IfElse: {
            auto& if_else = static_cast<scf::IfElse&>(*node);
            for (std::size_t i = 0; i < if_else.size(); ++i) {
                queue.push_back(&if_else.at(i).first);
            }
            non_perfect = true;
            break;
        }
        case ElementType_While:
            run(static_cast<scf::While&>(*node).root(), node, level + 1);
            break;
        case ElementType_For:
        case ElementType_Map:
        case ElementType_Reduce:
            run(static_cast<scf::StructuredLoop&>(*node).root(), node, level + 1);
            break;
        case ElementType_Break:
        case ElementType_Continue:
        case ElementType_Return:
            non_perfect = true;
            break;
        default:
            unsupported_node();
        }
    }
    // The flags describe only what lies directly in this scope. A recursive call has its own pair,
    // so a side effect in an inner loop reaches the outer one through aggregate_loop_info. The top
    // level has no record to write to.
    if (parent != nullptr) {
        LocalLoopInfo& local = states_.at(parent).local;
        local.contains_non_perfectly_nested = non_perfect;
        local.contains_side_effects = side_effects;
    }
}

// Resets the local record and sets the loop's kind. A Reduce falls into the last branch and is
// recorded as FOR, so it counts in num_fors and keeps its nest from being perfectly parallel. The
// last_child_id of 0 is a placeholder until compute_loop_infos has run.
void LoopAnalysis::init_new_loop_info(LoopState& state, unsigned loop_id, unsigned level, Node*,
                                      scf::Map* map, Node* while_loop) {
    LocalLoopInfo& local = state.local;
    local = LocalLoopInfo();
    local.loop_id = loop_id;
    local.loop_level = level;
    local.last_child_id = 0;
    if (while_loop != nullptr) {
        local.type = LocalLoopInfo::WHILE;
    } else if (map != nullptr) {
        local.type = LocalLoopInfo::MAP;
        local.is_elementwise = map->is_contiguous();
    } else {
        local.type = LocalLoopInfo::FOR;
    }
}

// Derives the nest record of a loop from its local record and its children's stored records, which
// must therefore be current; nothing is stored here. The first result is the last position of the
// subtree: loop 0 with children at 1 (subtree ending at 2) and 3 (ending at 3) gives 3, and a
// childless loop gives its own position.
std::pair<unsigned, LoopInfo> LoopAnalysis::aggregate_loop_info(Node* loop) const {
    const LocalLoopInfo& local = states_.at(loop).local;
    const std::vector<Node*>& kids = children_.at(loop);

    unsigned last = local.loop_id;
    LoopInfo info;
    // Inner loops keep -1. For an outermost loop the real index is lost whenever this record is
    // stored, so the callers must number the outermost loops again afterwards.
    info.loopnest_index = -1;
    info.element_id = loop->element_id();
    info.loop_level = local.loop_level;
    info.num_loops = 1;
    info.max_depth = 1;
    info.map_stack_depth = 0;
    info.num_maps = local.type == LocalLoopInfo::MAP ? 1 : 0;
    info.num_fors = local.type == LocalLoopInfo::FOR ? 1 : 0;
    info.num_whiles = local.type == LocalLoopInfo::WHILE ? 1 : 0;
    bool parallel = local.type == LocalLoopInfo::MAP;
    bool elementwise = local.is_elementwise;
    bool nested = !local.contains_non_perfectly_nested;
    bool side = local.contains_side_effects;

    const LoopState* only_child = nullptr;
    for (Node* child : kids) {
        const LoopState& state = states_.at(child);
        only_child = &state;
        last = std::max(last, state.local.last_child_id);
        // The depth counts the loop itself: children of depth 1 and 2 give 3.
        info.max_depth = std::max(info.max_depth, state.info.max_depth + 1);
        info.num_loops += state.info.num_loops;
        info.num_maps += state.info.num_maps;
        info.num_fors += state.info.num_fors;
        info.num_whiles += state.info.num_whiles;
        side = side || state.info.has_side_effects;
        elementwise = elementwise && state.info.is_elementwise;
        nested = nested && state.info.is_perfectly_nested;
        parallel = parallel && state.info.is_perfectly_parallel;
    }
    info.is_perfectly_parallel = parallel;
    info.has_side_effects = side;
    // A childless loop is a perfect nest whatever its body holds. With one child, the nest is
    // elementwise only if the whole chain below consists of perfectly nested elementwise maps. Two
    // or more children rule out both properties.
    if (kids.empty()) {
        info.is_perfectly_nested = true;
        info.is_elementwise = local.is_elementwise;
    } else if (kids.size() == 1) {
        info.is_perfectly_nested = nested;
        info.is_elementwise = elementwise && parallel && nested;
    } else {
        info.is_perfectly_nested = false;
        info.is_elementwise = false;
    }
    if (local.type == LocalLoopInfo::MAP) {
        // Counts the maps stacked directly inside one another from here down. For a map holding
        // only a map that holds only a For, the values are 0 for the For, 1 for the inner map and
        // 2 for the outer one. A block beside the inner map would cut the outer value to 1.
        info.map_stack_depth = local.contains_non_perfectly_nested || kids.size() != 1
                                   ? 1
                                   : 1 + only_child->info.map_stack_depth;
    }
    return {last, info};
}

// Goes through the subtree in post-order, because aggregate_loop_info reads the stored records of
// the children.
void LoopAnalysis::compute_loop_infos(Node* loop) {
    for (Node* child : children_.at(loop)) {
        compute_loop_infos(child);
    }
    auto [last, info] = aggregate_loop_info(loop);
    LoopState& state = states_.at(loop);
    state.info = info;
    state.local.last_child_id = last;
}

// ---- Queries ------------------------------------------------------------------------------------------

LoopInfo LoopAnalysis::loop_info(Node* loop) const {
    return states_.at(loop).info;
}

const LocalLoopInfo& LoopAnalysis::loop_info_local(Node* loop) const {
    return states_.at(loop).local;
}

// When several loops share the name, the first in the order of loops_ is returned. While loops are
// passed over.
scf::StructuredLoop* LoopAnalysis::find_loop_by_indvar(const std::string& name) const {
    for (Node* loop : loops_) {
        if (is_structured_loop(loop)) {
            auto* structured = static_cast<scf::StructuredLoop*>(loop);
            if (structured->indvar()->get_name() == name) {
                return structured;
            }
        }
    }
    return nullptr;
}

LoopAnalysis::Node* LoopAnalysis::parent_loop(Node* loop) const {
    return loop_tree_.at(loop);
}

const std::vector<LoopAnalysis::Node*>& LoopAnalysis::outermost_loops() const {
    return children_.at(nullptr);
}

// A node that is no registered loop gives false here, whereas parent_loop throws for it.
bool LoopAnalysis::is_outermost_loop(Node* node) const {
    const auto it = loop_tree_.find(node);
    return it != loop_tree_.end() && it->second == nullptr;
}

std::vector<scf::Map*> LoopAnalysis::outermost_maps() const {
    // Down the tree from the top, stopping at the first map of every path: whatever lies below it has a
    // map among its enclosing loops.
    std::vector<scf::Map*> result;
    // Loops are pushed in reverse, here and below, so that the first sibling is popped first and
    // the result keeps pre-order.
    std::vector<Node*> stack(outermost_loops().rbegin(), outermost_loops().rend());
    while (!stack.empty()) {
        Node* loop = stack.back();
        stack.pop_back();
        if (loop->element_type() == ElementType_Map) {
            result.push_back(static_cast<scf::Map*>(loop));
            continue;
        }
        const std::vector<Node*>& kids = children_.at(loop);
        stack.insert(stack.end(), kids.rbegin(), kids.rend());
    }
    return result;
}

const std::vector<LoopAnalysis::Node*>& LoopAnalysis::children(Node* node) const {
    return children_.at(node);
}

// The node itself is not part of the result. Null is accepted and gives all loops, since children_
// has an entry for the top level.
std::unordered_set<LoopAnalysis::Node*> LoopAnalysis::descendants(Node* node) const {
    std::unordered_set<Node*> result;
    std::deque<Node*> queue(children_.at(node).begin(), children_.at(node).end());
    while (!queue.empty()) {
        Node* loop = queue.front();
        queue.pop_front();
        result.insert(loop);
        const std::vector<Node*>& kids = children_.at(loop);
        queue.insert(queue.end(), kids.begin(), kids.end());
    }
    return result;
}

std::unordered_set<LoopAnalysis::Node*> LoopAnalysis::ancestors(Node* loop) const {
    std::unordered_set<Node*> result;
    for (Node* parent = loop_tree_.at(loop); parent != nullptr; parent = loop_tree_.at(parent)) {
        result.insert(parent);
    }
    return result;
}

// Gives one path per innermost loop, each starting at the given loop. If A holds B and D, and B
// holds C, the paths are A, B, C and A, D; each recursion level puts its own loop in front.
std::list<std::vector<LoopAnalysis::Node*>> LoopAnalysis::loop_tree_paths(Node* loop) const {
    const std::vector<Node*>& kids = children_.at(loop);
    if (kids.empty()) {
        return {{loop}};
    }
    std::list<std::vector<Node*>> paths;
    for (Node* child : kids) {
        for (std::vector<Node*>& path : loop_tree_paths(child)) {
            path.insert(path.begin(), loop);
            paths.push_back(std::move(path));
        }
    }
    return paths;
}

// Reads the node alone and not the records, so it also works for a loop the analysis has not
// registered. Null and non-loops end in the exception.
scf::Sequence* LoopAnalysis::get_loop_content_root(Node* node) {
    if (node != nullptr && node->element_type() == ElementType_While) {
        return &static_cast<scf::While*>(node)->root();
    }
    if (is_structured_loop(node)) {
        return &static_cast<scf::StructuredLoop*>(node)->root();
    }
    throw Traced<std::runtime_error>("Node is not a loop");
}

// ---- Positions and building blocks of the updates -----------------------------------------------------

LoopAnalysis::iterator LoopAnalysis::get_loop_iterator(Node* loop) {
    return loops_.begin() + states_.at(loop).local.loop_id;
}

// One past the last loop of the subtree; for a childless loop that is the position right after it.
LoopAnalysis::iterator LoopAnalysis::get_subtree_end(Node* loop) {
    return loops_.begin() + states_.at(loop).local.last_child_id + 1;
}

// The position in loops_ where a new child's subtree has to start to keep pre-order. With A at 0,
// its only child B at 1, B's child C at 2 and a second outermost loop D at 3, a front child of A
// goes to 1 and a last child to 3. A childless parent gives the same position either way.
unsigned LoopAnalysis::child_insertion_index(Node* parent, bool at_front) const {
    const std::vector<Node*>& kids = children_.at(parent);
    if (at_front && !kids.empty()) {
        return states_.at(kids.front()).local.loop_id;
    }
    if (parent == nullptr) {
        return static_cast<unsigned>(loops_.size());
    }
    return states_.at(parent).local.last_child_id + 1;
}

// Makes loop_id match the position again. last_child_id moves by the same distance, which is right
// for a subtree shifted as a whole; loops whose subtree grew or shrank are corrected later by
// propagate_changed_nest_info. The arithmetic is signed because a shift can go towards the front.
void LoopAnalysis::reindex(iterator first, iterator last) {
    for (iterator it = first; it != last; ++it) {
        LocalLoopInfo& local = states_.at(*it).local;
        const auto position = static_cast<std::int64_t>(it - loops_.begin());
        const std::int64_t shift = position - static_cast<std::int64_t>(local.loop_id);
        local.last_child_id =
            static_cast<std::uint32_t>(static_cast<std::int64_t>(local.last_child_id) + shift);
        local.loop_id = static_cast<std::uint32_t>(position);
    }
}

// Climbs from a loop to its outermost ancestor, recomputing each record. It can stop at the first
// unchanged one, since an enclosing loop sees the subtree only through that record. Positions must
// have been renumbered before, as last_child_id is derived from them.
void LoopAnalysis::propagate_changed_nest_info(iterator it) {
    for (Node* loop = *it; loop != nullptr; loop = loop_tree_.at(loop)) {
        auto [last, info] = aggregate_loop_info(loop);
        LoopState& state = states_.at(loop);
        if (last == state.local.last_child_id && info == state.info) {
            return;
        }
        state.local.last_child_id = last;
        state.info = info;
    }
}

// Needed at the end of each update: outermost loops may have been added or dropped, and refreshed
// records carry -1.
void LoopAnalysis::reindex_loop_nest_idx() {
    const std::vector<Node*>& outermost = children_.at(nullptr);
    for (std::size_t i = 0; i < outermost.size(); ++i) {
        // A loop without records gets default ones, as the update contract allows.
        states_[outermost[i]].info.loopnest_index = static_cast<int>(i);
    }
}

// ---- Updates ------------------------------------------------------------------------------------------

void LoopAnalysis::added_local_contents(Node* loop, bool has_side_effects, bool non_perfectly_nested) {
    // Both flags overwrite the stored values rather than being combined with them, so a false
    // argument clears a flag that was true.
    LocalLoopInfo& local = states_.at(loop).local;
    local.contains_side_effects = has_side_effects;
    local.contains_non_perfectly_nested = non_perfectly_nested;
    propagate_changed_nest_info(get_loop_iterator(loop));
    reindex_loop_nest_idx();
}

// Drops the loop together with its whole subtree. The removed nodes serve only as keys and are not
// dereferenced. With A, B, C, D at 0 to 3 and C inside B, removing B erases positions 1 and 2, and
// D moves from 3 to 1.
void LoopAnalysis::removed_loop(Node* loop) {
    const LocalLoopInfo& local = states_.at(loop).local;
    // Copied out as plain numbers because the record behind the reference is erased in the loop
    // below.
    const std::size_t first = local.loop_id;
    const std::size_t end = local.last_child_id + 1;
    Node* parent = loop_tree_.at(loop);
    std::vector<Node*>& siblings = children_.at(parent);

    for (std::size_t position = end; position-- > first;) {
        Node* removed = loops_[position];
        states_.erase(removed);
        loop_tree_.erase(removed);
        children_.erase(removed);
    }
    erase_from(siblings, loop);
    loops_.erase(loops_.begin() + static_cast<std::ptrdiff_t>(first),
                 loops_.begin() + static_cast<std::ptrdiff_t>(end));
    reindex(loops_.begin() + static_cast<std::ptrdiff_t>(first), loops_.end());
    if (parent != nullptr) {
        propagate_changed_nest_info(get_loop_iterator(parent));
    }
    reindex_loop_nest_idx();
}

// The original is not consulted: the records of the copy come from scanning it. The scan appends
// the new loops to the end of loops_, and a rotation then brings them to their place.
void LoopAnalysis::copied_loop(Node*, Node* parent, Node* copy, bool at_front) {
    // Checked first, so that a refused copy leaves the analysis as it was.
    if (!is_loop(copy)) {
        throw Traced<std::out_of_range>("LoopAnalysis: the copy is not a loop");
    }
    if (states_.count(copy) != 0) {
        throw Traced<std::invalid_argument>("LoopAnalysis: the copy is already a loop of the analysis");
    }
    // Both values are taken before the scan, which adds the copy to children_ and loops_. With A,
    // B, C, D at 0 to 3, B and C below A, and a copy of B appended to A, index is 3 and count is
    // 4.
    const unsigned index = child_insertion_index(parent, at_front);
    const std::size_t count = loops_.size();

    if (parent != nullptr) {
        LocalLoopInfo& local = states_.at(parent).local;
        const bool non_perfect = local.contains_non_perfectly_nested;
        const bool side_effects = local.contains_side_effects;
        run(*copy, parent, local.loop_level + 1);
        // The scan saw the copy alone and overwrote the parent's flags with that.
        LocalLoopInfo& restored = states_.at(parent).local;
        restored.contains_non_perfectly_nested = non_perfect;
        restored.contains_side_effects = side_effects;
    } else {
        run(*copy, nullptr, 0);
    }
    // Done while the copy still sits at the end, where its ids are consistent; reindex later
    // shifts them together.
    compute_loop_infos(copy);

    if (at_front) {
        std::vector<Node*>& siblings = children_.at(parent);
        // The scan put the copy last among its siblings. Rotating the reversed range by one brings
        // it to the front and keeps the others in order: x, y, copy becomes copy, x, y.
        std::rotate(siblings.rbegin(), siblings.rbegin() + 1, siblings.rend());
    }
    // Exchanges the appended block with the loops from index on. A, B, C, D, B', C' with index 3
    // and count 4 becomes A, B, C, B', C', D.
    std::rotate(loops_.begin() + index, loops_.begin() + static_cast<std::ptrdiff_t>(count), loops_.end());
    reindex(loops_.begin() + index, loops_.end());
    if (parent != nullptr) {
        propagate_changed_nest_info(get_loop_iterator(parent));
    }
    reindex_loop_nest_idx();
}

// Moves a loop and its subtree under another loop. The lookups and the subtree check come before
// the first change, so a refused move leaves the records intact. A null new_parent is refused too,
// because states_ has no entry for it. The content flags of both parents stay as they are.
void LoopAnalysis::moved_loop(Node* loop, scf::StructuredLoop* new_parent, bool at_front) {
    LocalLoopInfo& local = states_.at(loop).local;
    const std::size_t first = local.loop_id;
    const std::size_t end = local.last_child_id + 1;
    const std::size_t size = end - first;
    Node* old_parent = loop_tree_.at(loop);
    const std::size_t ins = child_insertion_index(new_parent, at_front);
    const LocalLoopInfo& target = states_.at(new_parent).local;
    if (target.loop_id >= first && target.loop_id < end) {
        throw Traced<std::invalid_argument>("LoopAnalysis: a loop cannot move into its own subtree");
    }

    const std::vector<Node*> block(loops_.begin() + static_cast<std::ptrdiff_t>(first),
                                   loops_.begin() + static_cast<std::ptrdiff_t>(end));
    // The whole subtree changes level by the same amount. Moving a loop from level 2 under a
    // parent at level 0 gives a shift of -1.
    const std::int64_t shift =
        static_cast<std::int64_t>(target.loop_level) + 1 - static_cast<std::int64_t>(local.loop_level);
    if (shift != 0) {
        for (Node* moved : block) {
            LocalLoopInfo& moved_local = states_.at(moved).local;
            moved_local.loop_level =
                static_cast<std::uint32_t>(static_cast<std::int64_t>(moved_local.loop_level) + shift);
        }
    }
    erase_from(children_.at(old_parent), loop);
    loop_tree_[loop] = new_parent;

    loops_.erase(loops_.begin() + static_cast<std::ptrdiff_t>(first),
                 loops_.begin() + static_cast<std::ptrdiff_t>(end));
    // ins was computed before the block was erased, so a target behind the block slides forward by
    // size. With B and C at 1 and 2 moving to the end of D at 3, ins is 4 and pos is 2, giving A,
    // D, B, C. A loop that is already the last child has ins equal to end and stays at first.
    const std::size_t pos = end < ins ? ins - size : std::min(ins, first);
    loops_.insert(loops_.begin() + static_cast<std::ptrdiff_t>(pos), block.begin(), block.end());

    std::vector<Node*>& siblings = children_.at(new_parent);
    if (at_front) {
        siblings.insert(siblings.begin(), loop);
    } else {
        siblings.push_back(loop);
    }
    // Loops in front of both the old and the new place keep their positions, so the renumbering
    // starts at the smaller one.
    reindex(loops_.begin() + static_cast<std::ptrdiff_t>(std::min(pos, first)), loops_.end());
    // The moved loops' nest records repeat their level, which may have changed, and a formerly
    // outermost loop must lose its loopnest_index.
    compute_loop_infos(loop);

    // One climb is enough when both parents are the same or the loop came from the top level,
    // which has no record of its own.
    if (old_parent == new_parent || old_parent == nullptr) {
        propagate_changed_nest_info(get_loop_iterator(new_parent));
    } else {
        // The deeper chain first, so that the shallower one meets its updated records.
        const bool old_first =
            states_.at(old_parent).local.loop_level >= states_.at(new_parent).local.loop_level;
        Node* deeper = old_first ? old_parent : new_parent;
        Node* other = old_first ? static_cast<Node*>(new_parent) : old_parent;
        propagate_changed_nest_info(get_loop_iterator(deeper));
        propagate_changed_nest_info(get_loop_iterator(other));
    }
    reindex_loop_nest_idx();
}

// ---- Dump ---------------------------------------------------------------------------------------------

bool LoopAnalysis::dump_to_file(std::filesystem::path path) const {
    // Stays a JSON null when there are no loops, so the file then holds the word null and not an
    // empty array.
    nlohmann::json value;
    for (Node* loop : loops_) {
        const LoopState& state = states_.at(loop);
        nlohmann::json entry;
        loop_info_local_to_json(entry["info"], state.local);
        loop_info_to_json(entry["nest"], state.info);
        value.push_back(std::move(entry));
    }
    // A bare file name has no parent directory to create.
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path());
    }
    std::ofstream file(path, std::ios::out | std::ios::trunc);
    if (!file.is_open()) {
        std::cerr << "Could not open file " << std::quoted(path.string()) << " for writing JSON output."
                  << std::endl;
        return false;
    }
    file << value.dump() << '\n';
    // Closing flushes what is still buffered, so the failure check has to follow it to notice a
    // write that fails this late.
    file.close();
    if (file.fail()) {
        std::cerr << "Could not write JSON output to file " << std::quoted(path.string()) << "." << std::endl;
        return false;
    }
    return true;
}

}  // namespace krel::analysis
