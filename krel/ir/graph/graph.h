// The one directed graph type of the IR and the algorithms run on it: dominators, post-dominators,
// components, topological and depth-first orders, back edges and simple paths. Vertices and edges keep
// insertion order, and every result below comes out in an order fixed by it, so callers may rely on it.
#pragma once

#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/depth_first_search.hpp>
#include <boost/graph/reverse_graph.hpp>

#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace krel::graph {

// List storage throughout: descriptors stay valid while their vertex or edge exists, and vertices,
// out-edges and the graph's own edge list iterate in insertion order.
using Graph = boost::adjacency_list<boost::listS, boost::listS, boost::bidirectionalS, boost::no_property,
                                    boost::no_property, boost::no_property, boost::listS>;
using Vertex = boost::graph_traits<Graph>::vertex_descriptor;
using Edge = boost::graph_traits<Graph>::edge_descriptor;

using UndirectedGraph =
    boost::adjacency_list<boost::listS, boost::listS, boost::undirectedS, boost::no_property,
                          boost::no_property, boost::no_property, boost::listS>;
using UndirectedVertex = boost::graph_traits<UndirectedGraph>::vertex_descriptor;

using ReverseGraph = boost::reverse_graph<Graph>;

// Records discovered vertices and back edges of a depth-first search into lists the caller owns.
class DFSVisitor : public boost::default_dfs_visitor {
public:
    DFSVisitor(std::list<Vertex>& vertices, std::list<Edge>& back_edges)
        : vertices_(vertices), back_edges_(back_edges) {}

    void discover_vertex(Vertex v, const Graph&) { vertices_.push_back(v); }
    void back_edge(const Edge& e, const Graph&) { back_edges_.push_back(e); }

private:
    std::list<Vertex>& vertices_;
    std::list<Edge>& back_edges_;
};

// A view of g with every edge turned around; g is not copied and must outlive the view.
ReverseGraph reverse(const Graph& g);

// Every path from source to destination that enters no vertex twice, as lists of edges, in depth-first
// order (out-edge order at each step). With source == destination the result is the cycles through it.
// Exponential in the worst case: meant for small graphs.
std::list<std::list<Edge>> all_simple_paths(const Graph& g, Vertex source, Vertex destination);

// The search step of all_simple_paths: follows `edge` and everything beyond it, appending each path that
// reaches `destination` to `result`. `path` and `entered` are the current path and the targets of its
// edges; both are as they were on entry when the call returns.
void all_simple_paths_dfs(const Graph& g, const Edge& edge, Vertex destination,
                          std::list<std::list<Edge>>& result, std::list<Edge>& path,
                          std::set<Vertex>& entered);

// An undirected copy of g (one undirected edge per directed edge), the map from each vertex of g to its
// copy and the map back.
std::tuple<std::unique_ptr<const UndirectedGraph>, const std::unordered_map<Vertex, UndirectedVertex>,
           const std::unordered_map<UndirectedVertex, Vertex>>
undirected(const Graph& g);

// Immediate dominator of every vertex of g; null for the root and for vertices the root does not reach.
std::unordered_map<Vertex, Vertex> dominator_tree(const Graph& g, Vertex root);

// Immediate post-dominator of every vertex of g, which is left as it is. Without a single sink, every sink
// leads to a virtual exit that exists only in the working copy. Null for the exit itself, for vertices
// that cannot reach it, and where the only common post-dominator is the virtual exit.
std::unordered_map<Vertex, Vertex> post_dominator_tree(Graph& g);

// A tree of the two above by vertex number, for callers that keep arrays: vertices[i] is vertex i of g in
// vertex order and parent[i] the number of its immediate (post-)dominator, kNoParent where the maps hold
// null.
struct DominatorNumbers {
    static constexpr std::uint32_t kNoParent = 0xFFFFFFFFu;
    std::vector<Vertex> vertices;
    std::vector<std::uint32_t> parent;
};
// Both trees from one walk of g.
std::pair<DominatorNumbers, DominatorNumbers> dominator_and_post_dominator_numbers(Graph& g, Vertex root);

// Components of g with edge directions ignored, numbered from 0 in vertex order: (count, vertex -> number).
std::pair<std::uint64_t, std::unordered_map<Vertex, std::uint64_t>>
weakly_connected_components(const Graph& g);

// Strongly connected components in the order Tarjan's algorithm completes them, so an edge between two
// components leads into the one with the smaller number: (count, vertex -> number).
std::pair<int, std::unordered_map<Vertex, std::uint64_t>> strongly_connected_components(const Graph& g);

// Vertices so that every edge leads forward. Throws boost::not_a_dag ("The graph must be a DAG.") on a
// cycle or a self-loop.
std::list<Vertex> topological_sort(const Graph& g);

bool is_acyclic(const Graph& g);

// All vertices of g in depth-first discovery order: start first, then searches from every vertex not yet
// reached, in vertex order.
std::list<Vertex> depth_first_search(const Graph& g, Vertex start);

// The edges into a vertex still on the search stack (self-loops included) during depth_first_search from
// start, in the order the search meets them: from the entry of a state graph, the edges that close loops.
std::list<Edge> back_edges(const Graph& g, Vertex start);

}  // namespace krel::graph
