#include "krel/ir/graph/graph.h"

#include <boost/graph/connected_components.hpp>
#include <boost/graph/dominator_tree.hpp>
#include <boost/graph/strong_components.hpp>
#include <boost/graph/topological_sort.hpp>
#include <boost/property_map/property_map.hpp>

#include <iterator>
#include <limits>
#include <vector>

namespace krel::graph {

namespace {

// List-based vertex storage has no vertex index; algorithms that index arrays get one numbered in vertex
// order.
template <class G>
std::unordered_map<typename boost::graph_traits<G>::vertex_descriptor, std::uint64_t>
vertex_index(const G& g) {
    std::unordered_map<typename boost::graph_traits<G>::vertex_descriptor, std::uint64_t> index;
    index.reserve(num_vertices(g));
    std::uint64_t next = 0;
    for (auto v : boost::make_iterator_range(vertices(g))) {
        index.emplace(v, next++);
    }
    return index;
}

using ColorMap = std::unordered_map<Vertex, boost::default_color_type>;

// Immediate dominators over `view` (g itself or its reverse) from `root`.
template <class View> std::unordered_map<Vertex, Vertex> immediate_dominators(const View& view, Vertex root) {
    std::unordered_map<Vertex, Vertex> result;
    const std::size_t n = num_vertices(view);
    if (n == 0) {
        return result;
    }
    // Non-const on purpose: Boost also resets the dominator of the null entries of the by-number vector
    // (the vertices it never reached). Here that adds a null key with index 0, whose slot is written
    // again afterwards; a read-only map would dereference a missing entry instead.
    auto index = vertex_index(view);
    boost::associative_property_map<decltype(index)> index_map(index);

    // Vertices the search never numbers must keep a number Boost recognises as "unreachable" (anything
    // >= n). With 0 they would pass for the root, and an edge from one of them would pull the
    // dominator of a reachable vertex to null.
    std::vector<std::uint64_t> dfnum(n, std::numeric_limits<std::uint64_t>::max());
    std::vector<Vertex> parent(n, nullptr);
    std::vector<Vertex> by_dfnum(n, nullptr);
    std::vector<Vertex> dominator(n, nullptr);
    boost::lengauer_tarjan_dominator_tree(
        view, root, index_map, boost::make_iterator_property_map(dfnum.begin(), index_map),
        boost::make_iterator_property_map(parent.begin(), index_map), by_dfnum,
        boost::make_iterator_property_map(dominator.begin(), index_map));

    result.reserve(n);
    for (auto v : boost::make_iterator_range(vertices(view))) {
        result.emplace(v, dominator[index.at(v)]);
    }
    return result;
}

// Adds the virtual exit of post_dominator_tree and takes it out again however the computation ends.
class VirtualExit {
public:
    explicit VirtualExit(Graph& g) : g_(g), vertex_(add_vertex(g)) {}
    ~VirtualExit() {
        clear_vertex(vertex_, g_);
        remove_vertex(vertex_, g_);
    }
    VirtualExit(const VirtualExit&) = delete;
    VirtualExit& operator=(const VirtualExit&) = delete;

    Vertex vertex() const { return vertex_; }

private:
    Graph& g_;
    Vertex vertex_;
};

}  // namespace

ReverseGraph reverse(const Graph& g) {
    return boost::make_reverse_graph(g);
}

std::list<std::list<Edge>> all_simple_paths(const Graph& g, Vertex source, Vertex destination) {
    std::list<std::list<Edge>> result;
    std::list<Edge> path;
    std::set<Vertex> entered;
    // A path between two different vertices must not come back through its source either; with source ==
    // destination, coming back is what the caller asks for.
    if (source != destination) {
        entered.insert(source);
    }
    for (const Edge& e : boost::make_iterator_range(out_edges(source, g))) {
        all_simple_paths_dfs(g, e, destination, result, path, entered);
    }
    return result;
}

void all_simple_paths_dfs(const Graph& g, const Edge& edge, Vertex destination,
                          std::list<std::list<Edge>>& result, std::list<Edge>& path,
                          std::set<Vertex>& entered) {
    // An explicit stack instead of recursion: a long chain must not exhaust the call stack.
    using OutEdges = std::pair<boost::graph_traits<Graph>::out_edge_iterator,
                               boost::graph_traits<Graph>::out_edge_iterator>;

    // Follows e; true when the search has to go on beyond its target.
    auto enter = [&](const Edge& e) {
        const Vertex t = target(e, g);
        if (entered.count(t) != 0) {
            return false;
        }
        if (t == destination) {
            path.push_back(e);
            result.push_back(path);
            path.pop_back();
            return false;
        }
        path.push_back(e);
        entered.insert(t);
        return true;
    };

    if (!enter(edge)) {
        return;
    }
    std::vector<OutEdges> stack;
    stack.push_back(out_edges(target(edge, g), g));
    while (!stack.empty()) {
        OutEdges& top = stack.back();
        if (top.first == top.second) {
            stack.pop_back();
            entered.erase(target(path.back(), g));
            path.pop_back();
            continue;
        }
        const Edge next = *top.first++;
        if (enter(next)) {
            stack.push_back(out_edges(target(next, g), g));
        }
    }
}

std::tuple<std::unique_ptr<const UndirectedGraph>, const std::unordered_map<Vertex, UndirectedVertex>,
           const std::unordered_map<UndirectedVertex, Vertex>>
undirected(const Graph& g) {
    auto copy = std::make_unique<UndirectedGraph>();
    std::unordered_map<Vertex, UndirectedVertex> to_copy;
    std::unordered_map<UndirectedVertex, Vertex> from_copy;
    to_copy.reserve(num_vertices(g));
    from_copy.reserve(num_vertices(g));
    for (auto v : boost::make_iterator_range(vertices(g))) {
        const UndirectedVertex c = add_vertex(*copy);
        to_copy.emplace(v, c);
        from_copy.emplace(c, v);
    }
    for (const Edge& e : boost::make_iterator_range(edges(g))) {
        add_edge(to_copy.at(source(e, g)), to_copy.at(target(e, g)), *copy);
    }
    return {std::unique_ptr<const UndirectedGraph>(std::move(copy)), std::move(to_copy),
            std::move(from_copy)};
}

std::unordered_map<Vertex, Vertex> dominator_tree(const Graph& g, Vertex root) {
    return immediate_dominators(g, root);
}

std::unordered_map<Vertex, Vertex> post_dominator_tree(Graph& g) {
    std::vector<Vertex> sinks;
    for (auto v : boost::make_iterator_range(vertices(g))) {
        if (out_degree(v, g) == 0) {
            sinks.push_back(v);
        }
    }
    if (sinks.size() == 1) {
        return immediate_dominators(reverse(g), sinks.front());
    }

    VirtualExit exit(g);
    for (Vertex sink : sinks) {
        add_edge(sink, exit.vertex(), g);
    }
    auto dominators = immediate_dominators(reverse(g), exit.vertex());
    dominators.erase(exit.vertex());
    for (auto& [v, post_dominator] : dominators) {
        if (post_dominator == exit.vertex()) {
            post_dominator = nullptr;
        }
    }
    return dominators;
}

std::pair<std::uint64_t, std::unordered_map<Vertex, std::uint64_t>>
weakly_connected_components(const Graph& g) {
    const auto [copy, to_copy, from_copy] = undirected(g);
    auto index = vertex_index(*copy);
    boost::associative_property_map<decltype(index)> index_map(index);
    std::vector<boost::default_color_type> colors(num_vertices(*copy));
    std::unordered_map<UndirectedVertex, std::uint64_t> copy_component;
    boost::associative_property_map<decltype(copy_component)> component_map(copy_component);

    const std::uint64_t count = boost::connected_components(
        *copy, component_map, boost::color_map(boost::make_iterator_property_map(colors.begin(), index_map)));

    std::unordered_map<Vertex, std::uint64_t> component;
    component.reserve(copy_component.size());
    for (const auto& [c, number] : copy_component) {
        component.emplace(from_copy.at(c), number);
    }
    return {count, std::move(component)};
}

std::pair<int, std::unordered_map<Vertex, std::uint64_t>> strongly_connected_components(const Graph& g) {
    auto index = vertex_index(g);
    boost::associative_property_map<decltype(index)> index_map(index);
    std::vector<Vertex> roots(num_vertices(g), nullptr);
    std::vector<std::uint64_t> discover_time(num_vertices(g), 0);
    std::unordered_map<Vertex, std::uint64_t> component;
    boost::associative_property_map<decltype(component)> component_map(component);

    const std::uint64_t count = boost::strong_components(
        g, component_map,
        boost::root_map(boost::make_iterator_property_map(roots.begin(), index_map))
            .discover_time_map(boost::make_iterator_property_map(discover_time.begin(), index_map))
            .vertex_index_map(index_map));
    return {static_cast<int>(count), std::move(component)};
}

std::list<Vertex> topological_sort(const Graph& g) {
    ColorMap colors;
    std::list<Vertex> order;
    boost::topological_sort(g, std::front_inserter(order),
                            boost::color_map(boost::associative_property_map<ColorMap>(colors)));
    return order;
}

bool is_acyclic(const Graph& g) {
    try {
        topological_sort(g);
    } catch (const boost::not_a_dag&) {
        return false;
    }
    return true;
}

namespace {

// The search shared by depth_first_search and back_edges.
void record_depth_first(const Graph& g, Vertex start, std::list<Vertex>& discovered, std::list<Edge>& back) {
    if (num_vertices(g) == 0) {
        return;
    }
    ColorMap colors;
    boost::depth_first_search(g, DFSVisitor(discovered, back),
                              boost::associative_property_map<ColorMap>(colors), start);
}

}  // namespace

std::list<Vertex> depth_first_search(const Graph& g, Vertex start) {
    std::list<Vertex> discovered;
    std::list<Edge> back;
    record_depth_first(g, start, discovered, back);
    return discovered;
}

std::list<Edge> back_edges(const Graph& g, Vertex start) {
    std::list<Vertex> discovered;
    std::list<Edge> back;
    record_depth_first(g, start, discovered, back);
    return back;
}

}  // namespace krel::graph
