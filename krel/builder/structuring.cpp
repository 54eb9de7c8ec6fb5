// Turning a state machine into structured control flow. Loops are found from the back edges of a
// depth-first search and become While nodes left through Break; branches become IfElse nodes that join
// again at the branching state's immediate post-dominator. A shape that this cannot express (an
// irreducible loop, a conditional single transition, a jump out of no loop) is refused as a whole.
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <ranges>
#include <stdexcept>
#include <string>
#include <utility>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/exceptions.h"

namespace krel::builder {

namespace scf = structured_control_flow;
namespace cf = control_flow;

namespace {

// Every id the structuring hands out counts: a state machine whose tree would need more than this
// many per state is taken for one that the region walk keeps copying.
constexpr std::uint64_t ids_per_state = 30;

bool has_nodes(const cf::State& state) {
    return !state.dataflow().nodes().empty();
}

// Whether dominators has an entry for state whose chain of immediate dominators reaches header.
bool dominated_by(const cf::State* state, const cf::State& header, const KREL::StateMap& dominators) {
    for (auto entry = dominators.find(state); entry != dominators.end() && entry->second != nullptr;
         entry = dominators.find(entry->second)) {
        if (entry->second == &header) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool post_dominates(const cf::State* a, const cf::State* b, const KREL::StateMap& post_dominators) {
    if (a == b) {
        return true;
    }
    for (const cf::State* current = post_dominators.at(b); current != nullptr;
         current = post_dominators.at(current)) {
        if (current == a) {
            return true;
        }
    }
    return false;
}

StructuredKRELBuilder::StructuredKRELBuilder(KREL& unstructured)
    // Delegating, so that the destructor frees the new function if the structuring throws.
    : StructuredKRELBuilder(unstructured.name(), unstructured.type(), unstructured.return_type()) {
    StructuredKREL& function = *subject_;
    for (const auto& [name, definition] : unstructured.structures()) {
        function.structures_[name] = definition.clone();
    }
    for (const auto& [name, type] : unstructured.containers()) {
        function.containers_[name] = type.clone();
    }
    function.arguments_ = unstructured.arguments();
    function.externals_ = unstructured.externals();
    for (const std::string& name : unstructured.externals()) {
        function.linkage_types_[name] = unstructured.linkage_type(name);
    }
    for (const auto& [symbol, assumption] : unstructured.assumptions()) {
        function.assumptions_.insert_or_assign(symbol, assumption);
    }
    for (const auto& [key, value] : unstructured.metadata()) {
        function.metadata_[key] = value;
    }
    traverse(unstructured);
}

void StructuredKRELBuilder::traverse(KREL& unstructured) {
    const cf::State& start = unstructured.start_state();
    const KREL::StateMap post_dominators = unstructured.post_dominator_tree();
    TransitionSet continues;
    for (const cf::InterstateEdge* edge : unstructured.back_edges()) {
        continues.insert(edge);
    }
    StateSet visited;
    current_while_ = nullptr;
    structure_region(unstructured, subject_->root(), &start, nullptr, continues, {}, post_dominators, visited,
                     false);
}

void StructuredKRELBuilder::add_state_block(scf::Sequence& target, const cf::State& state) {
    if (has_nodes(state)) {
        add_block(target, state.dataflow(), state.debug_info());
    }
}

bool StructuredKRELBuilder::add_jump(scf::Sequence& target, const cf::InterstateEdge& edge,
                                     const TransitionSet& continues, const TransitionSet& breaks) {
    const bool is_continue = continues.contains(&edge);
    if (!is_continue && !breaks.contains(&edge)) {
        return false;
    }
    if (current_while_ == nullptr) {
        throw UnstructuredControlFlowException();
    }
    if (is_continue) {
        add_continue(target, edge.debug_info());
    } else {
        add_break(target, edge.debug_info());
    }
    return true;
}

void StructuredKRELBuilder::structure_region(KREL& unstructured, scf::Sequence& target,
                                             const cf::State* entry, const cf::State* exit,
                                             const TransitionSet& continues, const TransitionSet& breaks,
                                             const KREL::StateMap& post_dominators, StateSet& visited,
                                             bool loop_body) {
    if (entry == exit) {
        return;
    }
    const std::uint64_t id_limit = ids_per_state * std::ranges::size(unstructured.states());
    const cf::State* current = entry;
    while (current != nullptr) {
        if (subject_->element_counter() > id_limit) {
            throw UnstructuredControlFlowException();
        }
        if (!visited.insert(current).second) {
            throw UnstructuredControlFlowException();
        }

        if (!(current == entry && loop_body)) {
            bool header = false;
            for (const cf::InterstateEdge& edge : unstructured.in_edges(*current)) {
                header = header || continues.contains(&edge);
            }
            if (header) {
                current = structure_loop(unstructured, target, *current, exit, continues, breaks,
                                         post_dominators, visited);
                if (current == exit) {
                    return;
                }
                continue;
            }
        }

        const std::uint64_t out_degree = unstructured.out_degree(*current);
        if (out_degree == 0) {
            // A valid state machine ends only in return states; anything else has no structured form.
            const auto* ret = dynamic_cast<const cf::ReturnState*>(current);
            if (ret == nullptr) {
                throw UnstructuredControlFlowException();
            }
            add_state_block(target, *ret);
            if (ret->is_constant()) {
                add_constant_return(target, ret->data(), *ret->type(), ret->debug_info());
            } else {
                add_return(target, ret->data(), ret->debug_info());
            }
            return;
        }

        if (out_degree == 1) {
            const cf::InterstateEdge& edge = *unstructured.out_edges(*current).begin();
            if (!edge.is_unconditional()) {
                throw UnstructuredControlFlowException();
            }
            add_state_block(target, *current);
            if (!edge.assignments().empty()) {
                add_assignments(target, edge.assignments(), current->debug_info());
            }
            if (add_jump(target, edge, continues, breaks)) {
                return;
            }
            current = &edge.dst();
            if (current == exit) {
                return;
            }
            continue;
        }

        add_state_block(target, *current);
        // The branches join again where the state's immediate post-dominator is, unless that lies
        // outside this region or was structured already.
        const cf::State* merge = exit;
        if (const auto entry_of = post_dominators.find(current); entry_of != post_dominators.end()) {
            const cf::State* candidate = entry_of->second;
            const bool outside = candidate == nullptr ||
                                 (exit != nullptr && post_dominates(candidate, exit, post_dominators)) ||
                                 visited.contains(candidate);
            if (!outside) {
                merge = candidate;
            }
        }

        scf::IfElse& if_else = add_if_else(target, current->debug_info());
        for (const cf::InterstateEdge& edge : unstructured.out_edges(*current)) {
            scf::Sequence& branch = add_case(if_else, edge.condition(), edge.debug_info());
            if (!edge.assignments().empty()) {
                add_assignments(branch, edge.assignments(), edge.debug_info());
            }
            if (add_jump(branch, edge, continues, breaks)) {
                continue;
            }
            StateSet branch_visited = visited;
            structure_region(unstructured, branch, &edge.dst(), merge, continues, breaks, post_dominators,
                             branch_visited, false);
        }
        current = merge;
        if (current == exit) {
            return;
        }
    }
}

const cf::State* StructuredKRELBuilder::structure_loop(KREL& unstructured, scf::Sequence& target,
                                                       const cf::State& header, const cf::State* region_exit,
                                                       const TransitionSet& continues,
                                                       const TransitionSet& breaks,
                                                       const KREL::StateMap& post_dominators,
                                                       const StateSet& visited) {
    StateSet loop_states;
    for (const cf::InterstateEdge& edge : unstructured.in_edges(header)) {
        if (continues.contains(&edge)) {
            loop_states.merge(determine_loop_nodes(unstructured, edge.src(), header));
        }
    }

    TransitionSet exit_transitions;
    StateSet exits;
    DebugInfo debug_info = header.debug_info();
    for (const cf::InterstateEdge& edge : unstructured.in_edges(header)) {
        debug_info = DebugInfo::merge(debug_info, edge.debug_info());
    }
    for (const cf::State* state : loop_states) {
        debug_info = DebugInfo::merge(debug_info, state->debug_info());
        for (const cf::InterstateEdge& edge : unstructured.out_edges(*state)) {
            // A transition back to the header of an enclosing loop is a continue of that loop.
            if (!loop_states.contains(&edge.dst()) && !continues.contains(&edge)) {
                exit_transitions.insert(&edge);
                exits.insert(&edge.dst());
            }
        }
    }
    for (const cf::InterstateEdge* edge : exit_transitions) {
        debug_info = DebugInfo::merge(debug_info, edge->debug_info());
    }
    for (const cf::InterstateEdge* edge : breaks) {
        debug_info = DebugInfo::merge(debug_info, edge->debug_info());
    }

    // Where control goes on after the loop: the one exit, or among several the one state that neither
    // returns nor ends the function.
    const cf::State* after = nullptr;
    if (exits.size() == 1) {
        after = *exits.begin();
    } else {
        for (const cf::State* state : exits) {
            if (dynamic_cast<const cf::ReturnState*>(state) == nullptr &&
                unstructured.out_degree(*state) > 0) {
                if (after != nullptr) {
                    throw UnstructuredControlFlowException();
                }
                after = state;
            }
        }
    }
    if (after == nullptr) {
        throw UnstructuredControlFlowException();
    }
    // Only the exits to that state leave through Break. A transition to one of the returning exits
    // stays a path of the body, even when it also leaves an enclosing loop, so that its return is kept
    // rather than turned into a jump to `after`.
    TransitionSet loop_breaks = breaks;
    for (const cf::InterstateEdge* edge : exit_transitions) {
        if (&edge->dst() != after) {
            loop_breaks.erase(edge);
            continue;
        }
        // A Break leaves this loop only. Where `after` also ends the enclosing region, control would
        // fall through to the end of the enclosing loop's body and run it again instead of leaving it.
        if (after == region_exit && breaks.contains(edge)) {
            throw UnstructuredControlFlowException();
        }
        loop_breaks.insert(edge);
    }

    scf::While& loop = add_while(target, debug_info);
    scf::While* enclosing = std::exchange(current_while_, &loop);
    StateSet body_visited = visited;
    body_visited.erase(&header);
    structure_region(unstructured, loop.root(), &header, after, continues, loop_breaks, post_dominators,
                     body_visited, true);
    current_while_ = enclosing;
    return after;
}

StructuredKRELBuilder::StateSet StructuredKRELBuilder::determine_loop_nodes(const KREL& unstructured,
                                                                            const cf::State& latch,
                                                                            const cf::State& header) const {
    // The natural loop: the latch and every state that reaches it without passing the header.
    StateSet loop;
    std::deque<const cf::State*> work{&latch};
    while (!work.empty()) {
        const cf::State* state = work.front();
        work.pop_front();
        if (!loop.insert(state).second || state == &header) {
            continue;
        }
        for (const cf::InterstateEdge& edge : unstructured.in_edges(*state)) {
            work.push_back(&edge.src());
        }
    }

    // Its exits as the header sees them, else as the latch sees them, else as any of its states does.
    auto exits_from = [&](auto&& states) {
        StateSet exits;
        for (const cf::State* state : states) {
            for (const cf::InterstateEdge& edge : unstructured.out_edges(*state)) {
                if (!loop.contains(&edge.dst())) {
                    exits.insert(&edge.dst());
                }
            }
        }
        return exits;
    };
    StateSet exits = exits_from(std::initializer_list<const cf::State*>{&header});
    if (exits.empty()) {
        exits = exits_from(std::initializer_list<const cf::State*>{&latch});
    }
    if (exits.empty()) {
        exits = exits_from(loop);
    }

    // Code that only the loop reaches (the header dominates it) and that is none of those exits belongs
    // to the loop, such as a path out of the body that ends in a return of its own.
    const KREL::StateMap dominators = unstructured.dominator_tree();
    for (bool grown = true; grown;) {
        grown = false;
        for (const cf::State* candidate : exits_from(loop)) {
            if (!exits.contains(candidate) && dominated_by(candidate, header, dominators)) {
                loop.insert(candidate);
                grown = true;
            }
        }
    }
    return loop;
}

}  // namespace krel::builder
