// The unstructured form of a function: a state machine whose states hold data-flow graphs and whose
// guarded transitions assign integer symbols. It owns its states and transitions, answers the graph
// questions the structuring into loops and branches asks (dominators, post-dominators, back edges,
// incoming and outgoing transitions), validates the whole and draws itself in the DOT language.
#pragma once

#include <boost/functional/hash.hpp>

#include <cstdint>
#include <list>
#include <memory>
#include <ostream>
#include <ranges>
#include <string>
#include <unordered_map>

#include "krel/ir/function.h"
#include "krel/ir/graph/graph.h"
#include "krel/ir/indirect.h"
#include "krel/ir/types/type.h"
#include "krel/ir/unstructured/interstate_edge.h"
#include "krel/ir/unstructured/state.h"

namespace krel {

namespace builder {
class KRELBuilder;
}

class KREL : public Function {
public:
    using StateTable = std::unordered_map<graph::Vertex, std::unique_ptr<control_flow::State>>;
    using EdgeTable = std::unordered_map<graph::Edge, std::unique_ptr<control_flow::InterstateEdge>,
                                         boost::hash<graph::Edge>>;
    using StateMap = std::unordered_map<const control_flow::State*, const control_flow::State*>;
    using Path = std::list<const control_flow::InterstateEdge*>;

    // Empty: no states, no transitions, no start state.
    KREL(const std::string& name, StringEnum type, const types::IType& return_type);
    // Returns Void.
    KREL(const std::string& name, StringEnum type);
    // Transitions go first, then states, then the graph: no transition outlives its states.
    ~KREL() override;

    // ---- Views (nothing copied) ----
    // Every state, every transition: in the tables' order, which carries no meaning.
    auto states() const {
        return states_ | std::views::values | std::views::transform(&helpers::indirect<control_flow::State>) |
               std::views::transform(&helpers::add_const<control_flow::State>);
    }
    auto edges() const {
        return edges_ | std::views::values |
               std::views::transform(&helpers::indirect<control_flow::InterstateEdge>) |
               std::views::transform(&helpers::add_const<control_flow::InterstateEdge>);
    }
    // The transitions leaving, and those entering, a state, in the order they were added.
    auto out_edges(const control_flow::State& state) const {
        const auto [first, last] = boost::out_edges(state.vertex(), graph_);
        return std::ranges::subrange(first, last) | std::views::transform(transition_of());
    }
    auto in_edges(const control_flow::State& state) const {
        const auto [first, last] = boost::in_edges(state.vertex(), graph_);
        return std::ranges::subrange(first, last) | std::views::transform(transition_of());
    }

    // ---- Queries ----
    // InvalidKRELException "Start state not set" until one is set.
    const control_flow::State& start_state() const;
    std::uint64_t in_degree(const control_flow::State& state) const;
    std::uint64_t out_degree(const control_flow::State& state) const;
    bool is_adjacent(const control_flow::State& a, const control_flow::State& b) const;
    // The first transition from a to b in a's out-edge order; InvalidKRELException "Edge does not exist".
    const control_flow::InterstateEdge& edge(const control_flow::State& a,
                                             const control_flow::State& b) const;
    // The transitions that close loops, in the order of a depth-first search from the start state
    // (states it does not reach are searched afterwards). Needs the start state.
    std::list<const control_flow::InterstateEdge*> back_edges() const;
    // Every path from a to b that enters no state twice, depth first in out-edge order.
    std::list<Path> all_simple_paths(const control_flow::State& a, const control_flow::State& b) const;
    // Every state to its immediate dominator from the start state; null for the start state and for
    // states it does not reach. Needs the start state.
    StateMap dominator_tree() const;
    // Every state to its immediate post-dominator; null for the one terminal state, and, where there are
    // several terminal states or none, wherever only the virtual common exit would post-dominate. Works
    // on the graph and restores it before returning.
    StateMap post_dominator_tree();

    // The function part, every state, every transition, then that every terminal state is a return
    // state. Neither a start state nor reachability is required.
    void validate() const override;

    // The state graph as a DOT digraph; returns stream.
    std::ostream& as_dot(std::ostream& stream) const;

protected:
    // Whatever builds the unstructured form adds vertices, edges, states and transitions directly and
    // keeps the tables in step with the graph: one state per vertex, one transition per edge.
    friend class builder::KRELBuilder;

    graph::Graph graph_;
    StateTable states_;
    EdgeTable edges_;
    const control_flow::State* start_state_ = nullptr;

private:
    struct TransitionOf {
        const EdgeTable* table;
        const control_flow::InterstateEdge& operator()(const graph::Edge& edge) const {
            return *table->at(edge);
        }
    };
    TransitionOf transition_of() const { return TransitionOf{&edges_}; }

    // Null for the null vertex and for a vertex that holds no state.
    const control_flow::State* state_of(graph::Vertex vertex) const;
    // The first transition from a to b in a's out-edge order, null if none.
    const control_flow::InterstateEdge* first_edge(const control_flow::State& a,
                                                   const control_flow::State& b) const;
};

}  // namespace krel
