/*
 * Keeps a function as a graph whose vertices and edges are keys into tables of owned states and
 * transitions. Queries run the graph algorithms on the bare graph and translate the resulting
 * vertices and edges back through those tables. The pointers and references handed out stay owned
 * here and become invalid with this object. Back edges and dominators start from the start state
 * and throw until it is set, whereas post-dominators, validation and drawing do without it.
 */
#include "krel/ir/unstructured/krel.h"

#include <boost/range/iterator_range.hpp>

#include <utility>

#include "krel/ir/exceptions.h"
#include "krel/ir/types/scalar.h"

namespace krel {

using control_flow::InterstateEdge;
using control_flow::ReturnState;
using control_flow::State;

KREL::KREL(const std::string& name, StringEnum type, const types::IType& return_type)
    : Function(name, std::move(type), return_type) {}

KREL::KREL(const std::string& name, StringEnum type) : Function(name, std::move(type)) {}

KREL::~KREL() {
    // The members would go in this order anyway; spelled out because transitions refer to states.
    start_state_ = nullptr;
    edges_.clear();
    states_.clear();
}

const State* KREL::state_of(graph::Vertex vertex) const {
    if (vertex == nullptr) {
        return nullptr;
    }
    // Uses find rather than at, because the tree queries may pass a vertex that holds no state and
    // expect null for it.
    const auto entry = states_.find(vertex);
    return entry == states_.end() ? nullptr : entry->second.get();
}

const State& KREL::start_state() const {
    if (start_state_ == nullptr) {
        throw InvalidKRELException("Start state not set");
    }
    return *start_state_;
}

std::uint64_t KREL::in_degree(const State& state) const {
    return boost::in_degree(state.vertex(), graph_);
}

std::uint64_t KREL::out_degree(const State& state) const {
    return boost::out_degree(state.vertex(), graph_);
}

const InterstateEdge* KREL::first_edge(const State& a, const State& b) const {
    for (const graph::Edge& edge : boost::make_iterator_range(boost::out_edges(a.vertex(), graph_))) {
        // Two states can be joined by several transitions; the first match in out-edge order wins,
        // and is_adjacent and edge both rely on this choice.
        if (boost::target(edge, graph_) == b.vertex()) {
            // Relies on the table being in step with the graph: at throws for an edge that has no
            // transition.
            return edges_.at(edge).get();
        }
    }
    return nullptr;
}

bool KREL::is_adjacent(const State& a, const State& b) const {
    return first_edge(a, b) != nullptr;
}

const InterstateEdge& KREL::edge(const State& a, const State& b) const {
    if (const InterstateEdge* transition = first_edge(a, b)) {
        return *transition;
    }
    throw InvalidKRELException("Edge does not exist");
}

std::list<const InterstateEdge*> KREL::back_edges() const {
    std::list<const InterstateEdge*> result;
    for (const graph::Edge& edge : graph::back_edges(graph_, start_state().vertex())) {
        result.push_back(edges_.at(edge).get());
    }
    return result;
}

std::list<KREL::Path> KREL::all_simple_paths(const State& a, const State& b) const {
    std::list<Path> result;
    for (const std::list<graph::Edge>& edges : graph::all_simple_paths(graph_, a.vertex(), b.vertex())) {
        // One path is built for each edge list, with the transitions in the same order as the
        // edges.
        Path& path = result.emplace_back();
        for (const graph::Edge& edge : edges) {
            path.push_back(edges_.at(edge).get());
        }
    }
    return result;
}

KREL::StateMap KREL::dominator_tree() const {
    StateMap result;
    // A vertex without a state is left out, while a state without a dominator stays in the result
    // with a null value. Callers can thus find the state and must test the value.
    for (const auto& [vertex, dominator] : graph::dominator_tree(graph_, start_state().vertex())) {
        if (const State* state = state_of(vertex)) {
            result.emplace(state, state_of(dominator));
        }
    }
    return result;
}

// Not const, unlike dominator_tree, because the graph algorithm may add a virtual exit to the
// graph while it runs. Nothing else should be reading the graph during the call.
KREL::StateMap KREL::post_dominator_tree() {
    StateMap result;
    // The virtual exit, when one was needed, is gone again and is no state: its entries map to null.
    for (const auto& [vertex, post_dominator] : graph::post_dominator_tree(graph_)) {
        if (const State* state = state_of(vertex)) {
            result.emplace(state, state_of(post_dominator));
        }
    }
    return result;
}

void KREL::validate() const {
    Function::validate();
    // The element checks run before the structural ones below, so a faulty state or transition is
    // reported ahead of a bad terminal state. With no states at all, these loops pass without an
    // error.
    for (const State& state : states()) {
        state.validate(*this);
    }
    for (const InterstateEdge& transition : edges()) {
        transition.validate(*this);
    }
    for (const State& state : states()) {
        // A state with no outgoing transition ends the function, so it has to be a return state.
        if (out_degree(state) == 0 && dynamic_cast<const ReturnState*>(&state) == nullptr) {
            throw InvalidKRELException("Terminal state is not a valid State");
        }
    }
    for (const State& state : states()) {
        // Covers every return state, whether or not it has outgoing transitions, and checks what
        // it returns through the function's own rule.
        if (const auto* returned = dynamic_cast<const ReturnState*>(&state)) {
            validate_return_value(returned->element_id(), returned->data(), returned->type());
        }
    }
}

std::ostream& KREL::as_dot(std::ostream& stream) const {
    stream << "digraph KREL {\n";
    for (const State& state : states()) {
        // Element ids serve as node names, so they must be distinct among the states for the
        // drawing to keep them apart.
        stream << "  S" << state.element_id() << " [label=\"State " << state.element_id() << "\"];\n";
    }
    for (const InterstateEdge& transition : edges()) {
        stream << "  S" << transition.src().element_id() << " -> S" << transition.dst().element_id()
               << " [label=\"" << transition.condition() << ",";
        if (!transition.assignments().empty()) {
            // The escaped backslash writes a literal \n into the label, which DOT turns into a
            // line break. An assignment of 0 to i and 1 to j appears as {i = 0; j = 1}, in either
            // order, since the map has none.
            stream << "\\n{";
            bool first = true;
            for (const auto& [lhs, rhs] : transition.assignments()) {
                if (!first) {
                    stream << "; ";
                }
                first = false;
                stream << lhs->get_name() << " = " << rhs;
            }
            stream << "}";
        }
        stream << "\"];\n";
    }
    stream << "}\n";
    return stream;
}

}  // namespace krel
