/*
 * Exchanges a For with the Map that ends its body, so that a nest stepping down a column of an
 * array in its inner loop walks along the row instead. For each loop the analysis lists, match
 * tests shape, bounds, written containers and subsets without changing anything, and hands back a
 * Walk with the two loops and the arrays written. apply then builds the new nest from that Walk,
 * moves the blocks over and deletes the old loop. The pointers in a Walk are good for one apply
 * only, so run_pass drops all analyses and searches afresh after each rewrite.
 */
#include "krel/passes/normalization/column_walk_interchange.h"

#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/data_dependency_analysis.h"
#include "krel/analysis/loop_analysis.h"
#include "krel/analysis/users.h"
#include "krel/analysis/users_view.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/symbolic/polynomials.h"
#include "krel/transformations/element_in_scalar.h"

namespace krel::passes::normalization {

namespace scf = structured_control_flow;
namespace sym = symbolic;

// Named apart: the unity build shares one unnamed namespace between the pass files.
namespace column_walk {

using Subset = std::vector<sym::Expression>;

// One memlet's end at an access node of a block.
struct Access {
    std::string container;
    Subset subset;
    // True for a block of the Map's body, false for one that stands before the Map in the loop.
    // The two are held to different rules in match.
    bool in_map = false;
};

// Filled by match only when every test has passed. The loops are borrowed from the function, and
// apply removes both of them.
struct Walk {
    scf::StructuredLoop* loop = nullptr;
    scf::Map* map = nullptr;
    // The arrays the loop writes, each at its one subset.
    std::vector<std::string> elements;
};

bool is_block(const scf::ControlFlowNode& node) {
    return node.element_type() == ElementType_Block;
}

// Appends one entry per memlet, incoming and outgoing alike, so an array that is read and written
// gives at least two entries. Constant nodes are skipped, as they name no container.
void accesses_of(scf::Block& block, bool in_map, std::vector<Access>& accesses) {
    data_flow::DataFlowGraph& graph = block.dataflow();
    for (data_flow::AccessNode* node : block.dataflow().data_nodes()) {
        if (node->is_constant()) {
            continue;
        }
        for (const data_flow::Memlet& memlet : graph.in_edges(*node)) {
            accesses.push_back({node->data(), memlet.subset(), in_map});
        }
        for (const data_flow::Memlet& memlet : graph.out_edges(*node)) {
            accesses.push_back({node->data(), memlet.subset(), in_map});
        }
    }
}

// Equality is symbolic and per dimension. Subsets of different rank never match.
bool same_subset(const Subset& a, const Subset& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t d = 0; d < a.size(); ++d) {
        if (!sym::eq(a[d], b[d])) {
            return false;
        }
    }
    return true;
}

bool uses_any(const sym::Expression& e, const std::set<std::string>& names) {
    for (const sym::Symbol& symbol : sym::atoms(e)) {
        if (names.count(symbol->get_name()) > 0) {
            return true;
        }
    }
    return false;
}

// The constant step of e in the symbol, where e is affine in it.
std::optional<std::int64_t> step_of(const sym::Expression& e, const sym::Symbol& s) {
    // For example 4*j + 2 gives 4 in j, while n*j gives no value because its coefficient is not an
    // integer constant. Callers must treat the empty result as an unknown step, not as zero.
    const sym::AffineDecomposition affine = sym::affine_decomposition(e, s);
    if (!affine.success) {
        return std::nullopt;
    }
    return sym::int64_constant(affine.coefficient);
}

// k only in the last dimension, by one element.
bool walks_row(const Subset& subset, const sym::Symbol& k) {
    // With k as the loop variable, A[j][k] and A[j][n - k] pass and A[k][j] fails. A subset
    // without k, such as y[j], passes too, since the new inner loop stays on one element there.
    for (std::size_t d = 0; d < subset.size(); ++d) {
        if (!sym::uses(subset[d], k)) {
            continue;
        }
        const std::optional<std::int64_t> step = step_of(subset[d], k);
        if (d + 1 != subset.size() || !step || (*step != 1 && *step != -1)) {
            return false;
        }
    }
    return true;
}

// Uses k and j, j elsewhere than by one element in the last dimension.
bool walks_column(const Subset& subset, const sym::Symbol& k, const sym::Symbol& j) {
    bool k_used = false;
    bool strided = false;
    for (std::size_t d = 0; d < subset.size(); ++d) {
        k_used = k_used || sym::uses(subset[d], k);
        if (!sym::uses(subset[d], j)) {
            continue;
        }
        const std::optional<std::int64_t> step = step_of(subset[d], j);
        // An unknown step counts as strided: in a flat A[j*n + k] the step in j is n, no constant,
        // so the Map walks a column there.
        strided = strided || d + 1 != subset.size() || !step || (*step != 1 && *step != -1);
    }
    return k_used && strided;
}

// One element per j: a dimension moves by a constant, non-zero number of elements with j.
bool one_element_per_step(const Subset& subset, const sym::Symbol& j) {
    for (const sym::Expression& dimension : subset) {
        // y[2*j] qualifies with step 2. y[0] does not: every j would share that element, and the
        // Map's iterations could not each own their running value.
        const std::optional<std::int64_t> step =
            sym::uses(dimension, j) ? step_of(dimension, j) : std::nullopt;
        if (step && *step != 0) {
            return true;
        }
    }
    return false;
}

// No value that a write inside the loop gives the container is read outside it.
bool stays_inside(analysis::AnalysisManager& manager, scf::StructuredLoop& loop, const std::string& name) {
    analysis::Users& users = manager.get<analysis::Users>();
    analysis::DataDependencyAnalysis& definitions = manager.get<analysis::DataDependencyAnalysis>();
    for (analysis::User* use : users.uses(name)) {
        if (use->use() != analysis::Use::WRITE || !analysis::Users::lies_inside(*use, loop)) {
            continue;
        }
        try {
            for (const analysis::User* read : definitions.defines(*use)) {
                // A read without an element cannot be placed in the loop, so it counts as outside.
                if (read->element() == nullptr || !analysis::Users::lies_inside(*read, loop)) {
                    return false;
                }
            }
        } catch (const std::out_of_range&) {
            // A write the analysis has no entry for is taken as escaping, which refuses the
            // rewrite.
            return false;
        }
    }
    return true;
}

// Returns a Walk only if the loop is a For in a sequence whose body is blocks followed by one Map
// of blocks. The function is left untouched either way.
std::optional<Walk> match(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager,
                          scf::StructuredLoop& loop) {
    if (loop.element_type() != ElementType_For ||
        dynamic_cast<scf::Sequence*>(loop.get_parent()) == nullptr) {
        return std::nullopt;
    }
    scf::Sequence& body = loop.root();
    // The empty body is tested first because size() - 1 would wrap around on zero.
    if (body.size() == 0 || body.at(body.size() - 1).element_type() != ElementType_Map) {
        return std::nullopt;
    }
    for (std::size_t c = 0; c + 1 < body.size(); ++c) {
        if (!is_block(body.at(c))) {
            return std::nullopt;
        }
    }
    auto& map = static_cast<scf::Map&>(body.at(body.size() - 1));
    if (map.schedule_type().category() != scf::ScheduleTypeCategory_None || map.root().size() == 0) {
        return std::nullopt;
    }
    for (std::size_t c = 0; c < map.root().size(); ++c) {
        if (!is_block(map.root().at(c))) {
            return std::nullopt;
        }
    }
    const sym::Symbol& k = loop.indvar();
    const sym::Symbol& j = map.indvar();
    const StructuredKREL& function = builder.subject();
    analysis::Users& users = manager.get<analysis::Users>();

    // What the loop writes besides its variable and the Map's.
    std::set<std::string> written;
    for (const analysis::User* use : analysis::UsersView(users, body).writes()) {
        written.insert(use->container());
    }
    // Both variables are set by the loops themselves and are judged separately. Left in, j would
    // make an element such as y[j] look as if its index changed during the loop.
    written.erase(j->get_name());
    written.erase(k->get_name());
    std::set<std::string> moved = written;
    moved.insert(k->get_name());
    // After the exchange the Map's bounds are evaluated before the loop starts, so they may use
    // neither k nor anything the loop writes. The loop's bounds are evaluated again for each j, so
    // nothing written inside may change them. The final k may not be read later either, since an
    // empty Map would now leave k unset.
    if (uses_any(map.init(), moved) || uses_any(map.update(), moved) || uses_any(map.condition(), moved) ||
        uses_any(loop.init(), written) || uses_any(loop.update(), written) ||
        uses_any(loop.condition(), written) || !stays_inside(manager, loop, k->get_name())) {
        return std::nullopt;
    }

    std::vector<Access> accesses;
    for (std::size_t c = 0; c + 1 < body.size(); ++c) {
        auto& block = static_cast<scf::Block&>(body.at(c));
        // The leading blocks ran once per k and will run once per j and k. Repeating them gives
        // the same values only if they read nothing the loop writes.
        for (const analysis::User* use : analysis::UsersView(users, block).reads()) {
            if (written.count(use->container()) > 0) {
                return std::nullopt;
            }
        }
        accesses_of(block, false, accesses);
    }
    for (std::size_t c = 0; c < map.root().size(); ++c) {
        accesses_of(static_cast<scf::Block&>(map.root().at(c)), true, accesses);
    }

    Walk walk{&loop, &map, {}};
    for (const std::string& name : written) {
        const auto* pointer = dynamic_cast<const types::Pointer*>(&function.type(name));
        if (pointer == nullptr) {
            // A written container that is not a pointer must be a transient whose value from the
            // loop is not read after it.
            if (!function.is_transient(name) || !stays_inside(manager, loop, name)) {
                return std::nullopt;
            }
            continue;
        }
        if (dynamic_cast<const types::Scalar*>(&pointer->pointee_type()) == nullptr ||
            !users.views(name).empty() || !users.moves(name).empty()) {
            return std::nullopt;
        }
        // Points into accesses, which must not grow from here on.
        const Subset* element = nullptr;
        for (const Access& access : accesses) {
            if (access.container != name) {
                continue;
            }
            // An array written in the loop may be touched only inside the Map and at a single
            // subset. With y[j] and y[j + 1] together, one j would depend on another and the order
            // of the iterations would matter.
            if (!access.in_map || (element != nullptr && !same_subset(*element, access.subset))) {
                return std::nullopt;
            }
            element = &access.subset;
        }
        if (element == nullptr || !one_element_per_step(*element, j)) {
            return std::nullopt;
        }
        for (const sym::Expression& index : *element) {
            // The element must stay put while k runs: y[j] is accepted, y[j + k] is not. This is
            // what lets apply treat it as one value for the whole inner loop.
            if (uses_any(index, moved)) {
                return std::nullopt;
            }
        }
        walk.elements.push_back(name);
    }
    bool column = false;
    for (const Access& access : accesses) {
        // Applies to every access, the leading blocks included, so that no array gets a strided
        // walk in the new inner loop.
        if (!walks_row(access.subset, k)) {
            return std::nullopt;
        }
        column = column || (access.in_map && walks_column(access.subset, k, j));
    }
    // At least one access in the Map must gain from the exchange. In y[j] += A[j][k] * x[k] it is
    // A, whose first dimension moves with j.
    if (!column || walk.elements.empty()) {
        return std::nullopt;
    }
    return walk;
}

void apply(builder::StructuredKRELBuilder& builder, const Walk& walk) {
    scf::StructuredLoop& loop = *walk.loop;
    scf::Map& map = *walk.map;
    auto& parent = static_cast<scf::Sequence&>(*loop.get_parent());
    // Bounds, schedule and debug info are taken from the old loops, so those must stay alive until
    // the new ones are built.
    scf::Map& outer = builder.add_map_before(parent, loop, map.indvar(), map.condition(), map.init(),
                                             map.update(), map.schedule_type(), map.debug_info());
    scf::For& inner = builder.add_for(outer.root(), loop.indvar(), loop.condition(), loop.init(),
                                      loop.update(), loop.debug_info());
    // Stops at one child, the Map, which match found to be last. These blocks go first so that the
    // Map's blocks still find the values they set.
    while (loop.root().size() > 1) {
        builder.move_child(loop.root(), 0, inner.root());
    }
    while (map.root().size() > 0) {
        builder.move_child(map.root(), 0, inner.root());
    }
    // The index is looked up only now because inserting the new Map shifted the old loop's
    // position. What is removed is the For with its emptied Map.
    builder.remove_child(parent, static_cast<std::size_t>(parent.index(loop)));
    // Runs last, when the inner loop holds all its blocks.
    for (const std::string& element : walk.elements) {
        transformations::keep_element_in_scalar(builder, outer.root(), inner, element);
    }
}

}  // namespace column_walk

bool ColumnWalkInterchangePass::run_pass(builder::StructuredKRELBuilder& builder,
                                         analysis::AnalysisManager& analysis_manager) {
    bool changed = false;
    // Each rewrite takes a loop holding a Map out of the function and adds none: the search ends.
    for (;;) {
        // The search stops at the first match, before the list of loops being walked goes stale
        // through apply.
        std::optional<column_walk::Walk> found;
        for (scf::ControlFlowNode* node : analysis_manager.get<analysis::LoopAnalysis>().loops()) {
            if (auto* loop = dynamic_cast<scf::StructuredLoop*>(node); loop != nullptr) {
                found = column_walk::match(builder, analysis_manager, *loop);
                if (found) {
                    break;
                }
            }
        }
        if (!found) {
            return changed;
        }
        column_walk::apply(builder, *found);
        // Needed before the next search: the cached loops and users still refer to the removed
        // nest.
        analysis_manager.invalidate_all();
        changed = true;
    }
}

}  // namespace krel::passes::normalization
