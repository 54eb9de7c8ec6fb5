// An unstructured function that a test populates the way its builder does: a vertex or an edge first,
// then the owned state, transition, data-flow node or memlet under it in its table, with fresh element
// ids. Containers are declared directly.
#pragma once

#include <boost/graph/adjacency_list.hpp>

#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/structure.h"
#include "krel/ir/unstructured/krel.h"

namespace krel::testing {

namespace cf = krel::control_flow;
namespace df = krel::data_flow;
namespace sym = krel::symbolic;
using krel::types::PrimitiveType;

// Reaches the tables of any data-flow graph, as the builders that fill a state's graph do.
class GraphTables : public df::DataFlowGraph {
public:
    // Naming graph_ through GraphTables satisfies protected access, yet the member pointer's type
    // belongs to the base class, so it applies to a g that is no GraphTables. The reference is to
    // g's own table, and changes through it change g.
    static graph::Graph& graph(df::DataFlowGraph& g) { return g.*(&GraphTables::graph_); }
    static NodeMap& nodes(df::DataFlowGraph& g) { return g.*(&GraphTables::nodes_); }
    static MemletMap& memlets(df::DataFlowGraph& g) { return g.*(&GraphTables::memlets_); }
};

// Vertex and edge descriptors tie each element to its place: the graph entry comes first because
// the element's constructor takes the descriptor, which is then also the key in the owning table.
// One counter numbers states, transitions, data-flow nodes and memlets alike, so no two elements
// added here share an id.
class TestUnstructuredKREL : public krel::KREL {
public:
    explicit TestUnstructuredKREL(const std::string& type = "CPU") : KREL("f", StringEnum(type)) {}

    // Stores a clone, so the caller may pass a temporary, as the overload below does. Declaring a
    // name again replaces its type.
    void declare(const std::string& name, const types::IType& type) { containers_[name] = type.clone(); }
    // What the returns hand back; Void until set.
    void returns(PrimitiveType primitive) { return_type_ = types::Scalar(primitive).clone(); }
    void declare(const std::string& name, PrimitiveType primitive) {
        declare(name, types::Scalar(primitive));
    }
    // The order of calls is the order of the arguments. A repeated name would be listed twice,
    // though it keeps one type.
    void declare_argument(const std::string& name, const types::IType& type) {
        declare(name, type);
        arguments_.push_back(name);
    }
    void declare_external(const std::string& name, const types::IType& type, LinkageType linkage) {
        declare(name, type);
        externals_.push_back(name);
        linkage_types_[name] = linkage;
    }
    // Defining a name again destroys the earlier definition, and references returned for it
    // dangle.
    types::StructureDefinition& define_structure(const std::string& name, bool is_packed = false) {
        auto& slot = structures_[name];
        slot = std::make_unique<types::StructureDefinition>(name, is_packed);
        return *slot;
    }

    cf::State& add_state() { return add<cf::State>(); }
    cf::ReturnState& add_return(const std::string& data = "") { return add<cf::ReturnState>(data); }
    cf::ReturnState& add_constant_return(const std::string& data, PrimitiveType primitive) {
        return add<cf::ReturnState>(data, types::Scalar(primitive));
    }

    // Both states must belong to this function, since their vertices are used as positions in
    // graph_. With the defaults the transition is unconditional and assigns nothing.
    cf::InterstateEdge& add_transition(const cf::State& src, const cf::State& dst,
                                       sym::Condition condition = sym::__true__(),
                                       const cf::Assignments& assignments = {}) {
        const auto [edge, added] = boost::add_edge(src.vertex(), dst.vertex(), graph_);
        auto transition = std::make_unique<cf::InterstateEdge>(++element_counter_, DebugInfo(), edge, src,
                                                               dst, condition, assignments);
        // Taken before the move, which leaves the unique_ptr null; the object itself stays where
        // it is on the heap.
        cf::InterstateEdge& result = *transition;
        edges_.emplace(edge, std::move(transition));
        return result;
    }

    // Keeps only the address, so the state must be one this function owns. Adding a state does not
    // make it the start.
    void set_start(const cf::State& state) { start_state_ = &state; }

    // Data-flow nodes and memlets in a state's graph.
    template <class T, class... Args> T& add_node(cf::State& state, Args&&... args) {
        // The vertex is local to this state's graph, while the id comes from the function's
        // counter.
        df::DataFlowGraph& g = state.dataflow();
        const graph::Vertex vertex = boost::add_vertex(GraphTables::graph(g));
        auto node =
            std::make_unique<T>(++element_counter_, DebugInfo(), vertex, g, std::forward<Args>(args)...);
        T& result = *node;
        GraphTables::nodes(g).emplace(vertex, std::move(node));
        return result;
    }
    df::Memlet& add_memlet(cf::State& state, df::DataFlowNode& src, const std::string& src_conn,
                           df::DataFlowNode& dst, const std::string& dst_conn,
                           const std::vector<sym::Expression>& subset, const types::IType& base_type) {
        df::DataFlowGraph& g = state.dataflow();
        // Both nodes must have been added to this same state: a vertex of another state's graph
        // would denote an unrelated node here.
        const auto [edge, added] = boost::add_edge(src.vertex(), dst.vertex(), GraphTables::graph(g));
        auto memlet = std::make_unique<df::Memlet>(++element_counter_, DebugInfo(), edge, g, src, src_conn,
                                                   dst, dst_conn, subset, base_type);
        df::Memlet& result = *memlet;
        GraphTables::memlets(g).emplace(edge, std::move(memlet));
        return result;
    }
    // dst = src in the state: two access nodes and an assigning tasklet, joined by two memlets.
    void add_copy(cf::State& state, const std::string& dst, const std::string& src) {
        // With the counter at 1, the input gets id 2, the tasklet 3, the output 4 and the memlets
        // 5 and 6.
        df::AccessNode& input = add_node<df::AccessNode>(state, src);
        df::Tasklet& tasklet =
            add_node<df::Tasklet>(state, df::TaskletCode::assign, "_out", std::vector<std::string>{"_in"});
        df::AccessNode& output = add_node<df::AccessNode>(state, dst);
        // The connector names must match those given to the tasklet above; the access-node ends
        // use "void". The empty subsets apply no index.
        add_memlet(state, input, "void", tasklet, "_in", {}, type(src));
        add_memlet(state, tasklet, "_out", output, "void", {}, type(dst));
    }

    std::size_t num_vertices() const { return boost::num_vertices(graph_); }
    std::size_t num_edges() const { return boost::num_edges(graph_); }

private:
    // Shared by plain and return states: T's constructor receives id, debug info and vertex, then
    // the caller's own arguments.
    template <class T, class... Args> T& add(Args&&... args) {
        const graph::Vertex vertex = boost::add_vertex(graph_);
        auto state =
            std::make_unique<T>(++element_counter_, DebugInfo(), vertex, std::forward<Args>(args)...);
        T& result = *state;
        states_.emplace(vertex, std::move(state));
        return result;
    }
};

// The message of what validate throws, or "" when it passes. Other exceptions are marked as such.
template <class Validate> std::string failure_of(Validate validate) {
    try {
        validate();
    } catch (const krel::InvalidKRELException& error) {
        return error.what();
    } catch (const std::exception& error) {
        // The prefix keeps an exception of another class from passing for the expected failure
        // when a test compares texts.
        return std::string("other exception: ") + error.what();
    }
    return "";
}

}  // namespace krel::testing
