/*
 * Reorders loop nests so that the inner loops step through memory in small strides. For each
 * root-to-leaf path, can_be_applied names the loops, collects the legal exchanges of neighbours
 * and the accesses of the nest, and picks the cheapest reachable order, which apply then carries
 * out by exchanging loops. run_pass chooses for all nests before it changes the first one. A loop
 * moves by one place at most per run, so longer moves depend on the pass being repeated.
 * would_take_last_loop_outside puts the same scoring to a nest that is not yet perfect, without
 * changing it.
 */
#include "krel/passes/normalization/stride_minimization.h"

#include <algorithm>
#include <cstdint>
#include <map>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/loop_analysis.h"
#include "krel/analysis/memory_layout_analysis.h"
#include "krel/analysis/users.h"
#include "krel/analysis/users_view.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/structured/while.h"
#include "krel/symbolic/polynomials.h"
#include "krel/transformations/loop_interchange.h"
#include "krel/transformations/loop_legality.h"
#include "krel/transformations/loop_tiling.h"

namespace krel::passes::normalization {

namespace scf = structured_control_flow;
namespace sym = symbolic;

namespace {

using Order = StrideMinimization::Order;
// Per dimension, outermost first, the loop names that move it.
using Access = std::vector<std::vector<std::string>>;
// Per position of an order: stride level to the number of accesses at it.
using Cost = std::vector<std::map<std::uint64_t, std::uint64_t>>;

// The key is directed: "i_j" permits taking j out of i where i is the outer loop, and says nothing
// about the reverse nesting.
std::string swap_key(const std::string& outer, const std::string& inner) {
    return outer + "_" + inner;
}

// The position of each current loop in the order (its name's first occurrence).
std::vector<std::size_t> target_positions(const Order& current, const Order& order) {
    // For current {i, j, k} and order {j, i, k} the result is {1, 0, 2}. A name that the order
    // lacks gets order.size(), so callers must check before they index with it.
    std::vector<std::size_t> targets;
    for (const std::string& name : current) {
        targets.push_back(
            static_cast<std::size_t>(std::find(order.begin(), order.end(), name) - order.begin()));
    }
    return targets;
}

// Walking backwards by one element counts like walking forwards. A dimension that is not affine in
// the name fails the test and is therefore treated as a larger step.
bool moves_by_one(const sym::Expression& dimension, const std::string& name) {
    const sym::AffineDecomposition affine = sym::affine_decomposition(dimension, sym::symbol(name));
    return affine.success &&
           (sym::eq(affine.coefficient, sym::one()) || sym::eq(affine.coefficient, sym::integer(-1)));
}

// The kept dimensions of a subset: those using one of the names. A dimension that moves by one element
// for some names and by more for others (a linear index the layout analysis left whole, i*n + j) counts
// as two, the names of the larger steps outside.
Access kept_dimensions(const std::vector<sym::Expression>& subset, const Order& names) {
    // Dimensions that use none of the names are dropped, so A[0][i] ranks i as if the array had
    // one dimension. For the single index i*n + j, i has coefficient n and j has 1, which gives
    // {{i}, {j}}: the same result as for A[i][j].
    Access kept;
    for (const sym::Expression& dimension : subset) {
        std::vector<std::string> coarse;
        std::vector<std::string> fine;
        for (const std::string& name : names) {
            if (sym::uses(dimension, name)) {
                (moves_by_one(dimension, name) ? fine : coarse).push_back(name);
            }
        }
        // The larger steps have to be pushed first, since stride_level reads a place nearer the
        // front as a larger stride.
        for (std::vector<std::string>* part : {&coarse, &fine}) {
            if (!part->empty()) {
                kept.push_back(std::move(*part));
            }
        }
    }
    return kept;
}

// Every memlet leaving a read access node and entering a written one, in the body of the path's
// outermost loop.
std::vector<Access> nest_accesses(analysis::AnalysisManager& manager, const scf::ControlFlowNode& body,
                                  const Order& names) {
    analysis::Users& users = manager.get<analysis::Users>();
    const analysis::MemoryLayoutAnalysis& layout = manager.get<analysis::MemoryLayoutAnalysis>();
    const analysis::UsersView view(users, body);
    std::vector<Access> accesses;
    const auto take = [&](const data_flow::Memlet& memlet) {
        // The layout analysis can split a linear index into dimensions; where it has no entry for
        // the memlet, the memlet's own subset is scored.
        const analysis::MemoryAccess* split = layout.access(memlet);
        Access kept = kept_dimensions(split != nullptr ? split->subset : memlet.subset(), names);
        // An access that no loop of the path moves costs the same in every order, so it is left
        // out. If all are like this the list stays empty, which callers must handle before they
        // compare costs.
        if (!kept.empty()) {
            accesses.push_back(std::move(kept));
        }
    };
    // Reads contribute the edges leaving their node and writes the edges entering it, so an
    // element that is both loaded and stored weighs twice.
    for (const bool reads : {true, false}) {
        for (analysis::User* user : reads ? view.reads() : view.writes()) {
            const auto* node = dynamic_cast<const data_flow::AccessNode*>(user->element());
            if (node == nullptr) {
                continue;
            }
            const data_flow::DataFlowGraph& graph = node->get_parent();
            if (reads) {
                for (const data_flow::Memlet& memlet : graph.out_edges(*node)) {
                    take(memlet);
                }
            } else {
                for (const data_flow::Memlet& memlet : graph.in_edges(*node)) {
                    take(memlet);
                }
            }
        }
    }
    return accesses;
}

// The level counts from the last kept dimension: in A[i][j], j has level 1 and i level 2, while a
// loop the access does not use has level 0. A name found in several dimensions takes the outermost
// of them, its largest stride.
std::uint64_t stride_level(const Access& access, const std::string& name) {
    for (std::size_t k = 0; k < access.size(); ++k) {
        if (std::find(access[k].begin(), access[k].end(), name) != access[k].end()) {
            return access.size() - k;
        }
    }
    return 0;
}

// Accesses at level 0 are counted too, so with at least one access no position's map is empty. For
// A[i][j] and B[j] in the order {i, j}, position 0 holds one access at level 2 and one at level 0,
// and position 1 holds two at level 1.
Cost order_cost(const Order& order, const std::vector<Access>& accesses) {
    Cost cost(order.size());
    for (std::size_t position = 0; position < order.size(); ++position) {
        for (const Access& access : accesses) {
            ++cost[position][stride_level(access, order[position])];
        }
    }
    return cost;
}

// -1: a is better, 1: b is better, 0: a tie at every position; innermost position first.
int compare_costs(const Cost& a, const Cost& b) {
    // Only the highest level at a position and its count are compared; lower levels do not break a
    // tie. In C[i][j] += A[i][k] * B[k][j], the order i, j, k has level 2 innermost because k
    // walks down B, while i, k, j has level 1 there and wins before the outer positions are looked
    // at. Both costs need the same length and at least one access, or rbegin() would be
    // dereferenced on an empty map.
    for (std::size_t position = a.size(); position-- > 0;) {
        const auto& [level_a, count_a] = *a[position].rbegin();
        const auto& [level_b, count_b] = *b[position].rbegin();
        if (level_a != level_b) {
            return level_a < level_b ? -1 : 1;
        }
        if (count_a != count_b) {
            return count_a < count_b ? -1 : 1;
        }
    }
    return 0;
}

// Builds orders by either keeping the loop at this position or exchanging it with the next one and
// skipping both, so the exchanged pairs never overlap. With i, j, k and both exchanges allowed,
// this yields i j k, i k j and j i k, but not j k i. The number of orders grows quickly with
// depth: four loops with all exchanges allowed give five.
void admissible_from(const Order& current, const std::unordered_set<std::string>& allowed, std::size_t at,
                     Order& prefix, std::vector<Order>& orders) {
    if (at >= current.size()) {
        orders.push_back(prefix);
        return;
    }
    prefix.push_back(current[at]);
    admissible_from(current, allowed, at + 1, prefix, orders);
    // The prefix is shared by the whole recursion, so each branch must remove exactly what it
    // pushed before the next branch starts.
    prefix.pop_back();
    if (at + 1 < current.size() && allowed.count(swap_key(current[at], current[at + 1])) > 0) {
        prefix.push_back(current[at + 1]);
        prefix.push_back(current[at]);
        admissible_from(current, allowed, at + 2, prefix, orders);
        prefix.pop_back();
        prefix.pop_back();
    }
}

bool is_map(const scf::ControlFlowNode& node) {
    return node.element_type() == ElementType_Map;
}

// The nest is headed by a Map with a For or Reduce right below it.
bool map_heads_sequential_loop(const StrideMinimization::Path& path) {
    return path.size() >= 2 && is_map(*path[0]) && transformations::is_structured_loop(*path[1]) &&
           !is_map(*path[1]);
}

// A constant number of iterations that fits in one tile: tiling would change nothing worth a loop.
bool fits_one_tile(scf::StructuredLoop& loop) {
    // An unknown or symbolic trip count answers false, so such a loop is treated as long enough to
    // tile. is_small() is asked before small() so that a huge constant is not read as a machine
    // integer.
    const sym::Expression trips = loop.num_iterations();
    if (trips.is_null() || !symcore::is_a<symcore::Integer>(*trips)) {
        return false;
    }
    const auto& count = symcore::down_cast<const symcore::Integer&>(*trips);
    return count.is_small() && count.small() <= static_cast<long>(StrideMinimization::kHeadTileSize);
}

// The best admissible order of the names by the accesses' costs: the current one where it is among the
// best, else the first of them in lexicographic order.
Order best_order(const Order& names, const std::unordered_set<std::string>& allowed,
                 const std::vector<Access>& accesses) {
    // The orders arrive sorted and include the current one. On a tie the current order replaces an
    // earlier candidate, and no later tie can displace it; without this, a nest could be exchanged
    // between equally good orders and the pass would keep reporting changes.
    Order best;
    Cost best_cost;
    for (const Order& order : StrideMinimization::admissible_orders(names, allowed)) {
        Cost cost = order_cost(order, accesses);
        const int verdict = best.empty() ? -1 : compare_costs(cost, best_cost);
        if (verdict < 0 || (verdict == 0 && order == names)) {
            best = order;
            best_cost = std::move(cost);
        }
    }
    return best;
}

// The body of the path's outermost loop or While.
const scf::ControlFlowNode& outermost_body(const StrideMinimization::Path& path) {
    // The head of the path must be a structured loop or a While, since anything else would be cast
    // to a While.
    scf::ControlFlowNode& first = *path.front();
    return transformations::is_structured_loop(first)
               ? static_cast<const scf::ControlFlowNode&>(static_cast<scf::StructuredLoop&>(first).root())
               : static_cast<const scf::ControlFlowNode&>(static_cast<scf::While&>(first).root());
}

}  // namespace

// Predicts whether the two innermost loops of the path would trade places, given accesses that are
// not in the code yet. Both must be structured loops; a While in either place answers false.
bool StrideMinimization::would_take_last_loop_outside(
    builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager, const Path& path,
    const std::vector<std::vector<symbolic::Expression>>& elements, bool only_last_loop) {
    if (path.size() < 2 || !transformations::is_structured_loop(*path[path.size() - 2]) ||
        !transformations::is_structured_loop(*path.back())) {
        return false;
    }
    const Order names = loop_names(path);
    const std::size_t last = names.size() - 1;
    std::unordered_set<std::string> allowed = allowed_swaps(builder, analysis_manager, path);
    // Statements still stand beside the inner loop, so the ordinary test on the current nest may
    // refuse the pair. This one asks about the nest as it will be once the inner loop is alone.
    if (transformations::LoopInterchange(static_cast<scf::StructuredLoop&>(*path[last - 1]),
                                         static_cast<scf::StructuredLoop&>(*path[last]))
            .can_be_applied_once_alone(analysis_manager)) {
        allowed.insert(swap_key(names[last - 1], names[last]));
    }
    // This has to follow the insertion above: in a nest of two, both concern the same key, and the
    // rule for the head must win.
    if (head_stays(builder, analysis_manager, path)) {
        allowed.erase(swap_key(names[0], names[1]));
    }
    // When the statements beside the last loop will leave for a nest of their own, their accesses
    // must not influence the choice, so only the last loop's body is scored.
    const scf::ControlFlowNode& scored =
        only_last_loop
            ? static_cast<const scf::ControlFlowNode&>(static_cast<scf::StructuredLoop&>(*path.back()).root())
            : outermost_body(path);
    std::vector<Access> accesses = nest_accesses(analysis_manager, scored, names);
    for (const std::vector<symbolic::Expression>& element : elements) {
        Access added = kept_dimensions(element, names);
        if (!added.empty()) {
            // Read and written where the scalar was.
            accesses.push_back(added);
            accesses.push_back(std::move(added));
        }
    }
    if (accesses.empty()) {
        return false;
    }
    // Both positions are checked, so an exchange further out does not count: for i, j, k the order
    // i, k, j answers true and j, i, k false.
    const Order best = best_order(names, allowed, accesses);
    return best[last - 1] == names[last] && best[last] == names[last - 1];
}

// True where a Map around one sequential loop can go inside and still leave a loop over its tiles
// at the head. That needs a nest of exactly two, a trip count not known to fit in one tile, and a
// tiling that is legal.
bool StrideMinimization::tiles_head(builder::StructuredKRELBuilder& builder,
                                    analysis::AnalysisManager& analysis_manager, const Path& path) {
    if (path.size() != 2 || !map_heads_sequential_loop(path)) {
        return false;
    }
    auto& head = static_cast<scf::StructuredLoop&>(*path[0]);
    return !fits_one_tile(head) &&
           transformations::LoopTiling(head, kHeadTileSize).can_be_applied(builder, analysis_manager);
}

// With three or more loops, a Map heading a sequential loop stays where it is. With two, it stays
// only if it is too long for one tile, or of unknown length, and cannot be tiled; a Map that fits
// in one tile may go inside untiled.
bool StrideMinimization::head_stays(builder::StructuredKRELBuilder& builder,
                                    analysis::AnalysisManager& analysis_manager, const Path& path) {
    // The schedulers leave a sequential loop around one map as it is, so the nest would keep no parallel
    // loop at its head. In a nest of two the Map may still go innermost, tiled: apply() keeps the tile loop
    // at the head.
    return map_heads_sequential_loop(path) && !tiles_head(builder, analysis_manager, path) &&
           !(path.size() == 2 && fits_one_tile(static_cast<scf::StructuredLoop&>(*path[0])));
}

// A While has no loop variable, so it gets a placeholder that keeps names and path aligned by
// index: For i, While, For j gives {i, WHILE_0, j}.
Order StrideMinimization::loop_names(const Path& path) {
    Order names;
    std::size_t whiles = 0;
    for (const scf::ControlFlowNode* node : path) {
        if (transformations::is_structured_loop(*node)) {
            names.push_back(static_cast<const scf::StructuredLoop&>(*node).indvar()->get_name());
        } else {
            names.push_back("WHILE_" + std::to_string(whiles++));
        }
    }
    return names;
}

// Climbs from the loop through its parents and then reverses the result, so the outermost loop
// comes first and the given loop last.
StrideMinimization::Path StrideMinimization::path_to(analysis::AnalysisManager& analysis_manager,
                                                     scf::ControlFlowNode& loop) {
    const analysis::LoopAnalysis& loops = analysis_manager.get<analysis::LoopAnalysis>();
    Path path;
    for (scf::ControlFlowNode* at = &loop; at != nullptr; at = loops.parent_loop(at)) {
        path.push_back(at);
    }
    std::reverse(path.begin(), path.end());
    return path;
}

std::unordered_set<std::string> StrideMinimization::allowed_swaps(builder::StructuredKRELBuilder& builder,
                                                                  analysis::AnalysisManager& analysis_manager,
                                                                  const Path& path) {
    const Order names = loop_names(path);
    std::unordered_set<std::string> allowed;
    // Only pairs that are neighbours in the present nest are tested, and a While blocks the
    // exchange on both of its sides. For i, j, k there can be keys "i_j" and "j_k", but no "i_k".
    for (std::size_t n = 1; n < path.size(); ++n) {
        if (!transformations::is_structured_loop(*path[n - 1]) ||
            !transformations::is_structured_loop(*path[n])) {
            continue;
        }
        transformations::LoopInterchange interchange(static_cast<scf::StructuredLoop&>(*path[n - 1]),
                                                     static_cast<scf::StructuredLoop&>(*path[n]));
        if (interchange.can_be_applied(builder, analysis_manager)) {
            allowed.insert(swap_key(names[n - 1], names[n]));
        }
    }
    return allowed;
}

// Replays a bubble sort from the current order to the wanted one and requires permission for each
// exchange on the way. From {i, j} to {j, i} the targets are {1, 0}, one exchange is needed, and
// its key is "i_j".
bool StrideMinimization::is_admissible(const Order& current, const Order& order,
                                       const std::unordered_set<std::string>& allowed) {
    if (current.empty()) {
        return true;
    }
    std::vector<std::size_t> targets = target_positions(current, order);
    for (std::size_t length = targets.size(); length > 1; --length) {
        for (std::size_t k = 0; k + 1 < length; ++k) {
            if (targets[k] > targets[k + 1]) {
                // A target past the end belongs to a name the order lacks; the range check comes
                // first so that it is not used as an index.
                if (targets[k] >= order.size() || targets[k + 1] >= order.size() ||
                    allowed.count(swap_key(order[targets[k]], order[targets[k + 1]])) == 0) {
                    return false;
                }
                std::swap(targets[k], targets[k + 1]);
            }
        }
    }
    return true;
}

std::vector<Order> StrideMinimization::admissible_orders(const Order& current,
                                                         const std::unordered_set<std::string>& allowed) {
    std::vector<Order> orders;
    Order prefix;
    admissible_from(current, allowed, 0, prefix, orders);
    // Sorting gives best_order its lexicographic tie-break and brings equal orders together for
    // unique, which can occur when two loops share a variable name.
    std::sort(orders.begin(), orders.end());
    orders.erase(std::unique(orders.begin(), orders.end()), orders.end());
    return orders;
}

// The order in the result is meaningful for apply when the flag is true. It is empty for a path
// shorter than two or without scored accesses, and equals the current order when nothing better is
// reachable.
std::pair<bool, Order> StrideMinimization::can_be_applied(builder::StructuredKRELBuilder& builder,
                                                          analysis::AnalysisManager& analysis_manager,
                                                          const Path& path) {
    if (path.size() < 2) {
        return {false, {}};
    }
    const Order names = loop_names(path);
    std::unordered_set<std::string> allowed = allowed_swaps(builder, analysis_manager, path);
    if (head_stays(builder, analysis_manager, path)) {
        allowed.erase(swap_key(names[0], names[1]));
    }
    const std::vector<Access> accesses = nest_accesses(analysis_manager, outermost_body(path), names);
    // Must come before the scoring, as compare_costs reads the last entry of each position's map
    // and there would be none.
    if (accesses.empty()) {
        return {false, {}};
    }
    Order best = best_order(names, allowed, accesses);
    return {best != names, best};
}

// The order should come from can_be_applied for this same path. The path is not permuted along
// with the targets, so an order moving a loop by two places, such as targets {2, 0, 1}, would
// exchange a pair that is no longer nested that way.
void StrideMinimization::apply(builder::StructuredKRELBuilder& builder,
                               analysis::AnalysisManager& analysis_manager, const Path& path, Order order) {
    const Order names = loop_names(path);
    std::vector<std::size_t> targets = target_positions(names, order);
    // A first target of 1 means the head moves one place inward. The question is asked before any
    // exchange, while path[0] is still the Map directly around path[1].
    if (!targets.empty() && targets[0] == 1 && tiles_head(builder, analysis_manager, path)) {
        // The head Map goes inside, over one tile; the loop over the tiles stays at the head.
        transformations::LoopTiling(static_cast<scf::StructuredLoop&>(*path[0]), kHeadTileSize)
            .apply(builder, analysis_manager);
    }
    for (std::size_t length = targets.size(); length > 1; --length) {
        for (std::size_t k = 0; k + 1 < length; ++k) {
            // For targets {1, 0, 3, 2} this exchanges the first pair and then the second, after
            // which the targets are sorted and the remaining rounds find nothing to do.
            if (targets[k] > targets[k + 1]) {
                // Disjoint exchanges: each element of the path takes part in one at most, and the loops
                // below a pair are moved, not replaced.
                transformations::LoopInterchange(static_cast<scf::StructuredLoop&>(*path[k]),
                                                 static_cast<scf::StructuredLoop&>(*path[k + 1]))
                    .apply(builder, analysis_manager);
                std::swap(targets[k], targets[k + 1]);
            }
        }
    }
}

bool StrideMinimization::run_pass(builder::StructuredKRELBuilder& builder,
                                  analysis::AnalysisManager& analysis_manager) {
    const std::vector<scf::ControlFlowNode*> outermost =
        analysis_manager.get<analysis::LoopAnalysis>().outermost_loops();
    // The first better path of each nest, nests in outermost_loops() order.
    std::vector<std::pair<Order, Path>> chosen;
    for (scf::ControlFlowNode* loop : outermost) {
        const auto paths = analysis_manager.get<analysis::LoopAnalysis>().loop_tree_paths(loop);
        bool found = false;
        for (const Path& path : paths) {
            auto [better, order] = can_be_applied(builder, analysis_manager, path);
            // One path per nest is taken because paths of a nest share their outer loops, and an
            // exchange for one path could replace loops that another still points to. The others
            // get their turn when the pass runs again.
            if (better && !found) {
                chosen.emplace_back(std::move(order), path);
                found = true;
            }
        }
    }
    for (auto& [order, path] : chosen) {
        apply(builder, analysis_manager, path, order);
    }
    // Reporting the change lets a surrounding pipeline run the pass again, which is how a loop can
    // travel further than one place.
    return !chosen.empty();
}

}  // namespace krel::passes::normalization
