#include "krel/ir/graph/graph.h"

#include "krel/ir/graph/address_table.h"
#include "krel/ir/traced_exception.h"

#include <boost/graph/strong_components.hpp>
#include <boost/graph/topological_sort.hpp>
#include <boost/property_map/property_map.hpp>

#include <algorithm>
#include <iterator>
#include <limits>
#include <stdexcept>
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

constexpr std::uint32_t kNoVertex = std::numeric_limits<std::uint32_t>::max();

// Numbers the vertices of a list-stored graph in vertex order, without one heap node per vertex.
template <class G> AddressTable<Vertex, std::uint32_t> vertex_numbers(const G& g) {
    AddressTable<Vertex, std::uint32_t> numbers;
    numbers.reserve(num_vertices(g));
    std::uint32_t next = 0;
    for (auto v : boost::make_iterator_range(vertices(g))) {
        numbers.emplace(v, next++);
    }
    return numbers;
}

// A graph copied into arrays: successors and predecessors of vertex i are [begin[i], begin[i + 1]) of
// the flat lists. Optionally with one extra vertex, numbered last, that leads to every vertex without
// predecessors (the virtual exit of a post-dominator tree, seen from the reversed graph).
struct IndexedGraph {
    std::vector<Vertex> vertices;
    std::vector<std::uint32_t> succ_begin;
    std::vector<std::uint32_t> succ;
    std::vector<std::uint32_t> pred_begin;
    std::vector<std::uint32_t> pred;

    std::uint32_t size() const { return static_cast<std::uint32_t>(succ_begin.size() - 1); }
};

template <class View> IndexedGraph indexed(const View& view, bool with_entry_to_sources) {
    IndexedGraph result;
    const auto numbers = vertex_numbers(view);
    const std::size_t n = num_vertices(view);
    result.vertices.reserve(n);
    result.succ_begin.reserve(n + 2);
    result.pred_begin.reserve(n + 2);
    const auto extra = static_cast<std::uint32_t>(n);
    for (auto v : boost::make_iterator_range(vertices(view))) {
        result.vertices.push_back(v);
        result.succ_begin.push_back(static_cast<std::uint32_t>(result.succ.size()));
        for (const auto& e : boost::make_iterator_range(out_edges(v, view))) {
            result.succ.push_back(numbers.at(target(e, view)));
        }
        result.pred_begin.push_back(static_cast<std::uint32_t>(result.pred.size()));
        for (const auto& e : boost::make_iterator_range(in_edges(v, view))) {
            result.pred.push_back(numbers.at(source(e, view)));
        }
        if (with_entry_to_sources && in_degree(v, view) == 0) {
            result.pred.push_back(extra);
        }
    }
    if (with_entry_to_sources) {
        result.succ_begin.push_back(static_cast<std::uint32_t>(result.succ.size()));
        for (std::uint32_t i = 0; i < extra; ++i) {
            if (in_degree(result.vertices[i], view) == 0) {
                result.succ.push_back(i);
            }
        }
        result.pred_begin.push_back(static_cast<std::uint32_t>(result.pred.size()));
    }
    result.succ_begin.push_back(static_cast<std::uint32_t>(result.succ.size()));
    result.pred_begin.push_back(static_cast<std::uint32_t>(result.pred.size()));
    return result;
}

// Depth-first preorder from root over g: the vertices in discovery order and, by discovery number, the
// discovery number of the vertex each was found from. Vertices the root never reaches get no number.
struct DepthFirstTree {
    std::vector<std::uint32_t> order;
    std::vector<std::uint32_t> number;
    std::vector<std::uint32_t> parent;
};

DepthFirstTree depth_first_tree(const IndexedGraph& g, std::uint32_t root) {
    DepthFirstTree tree;
    tree.number.assign(g.size(), kNoVertex);
    tree.order.reserve(g.size());
    tree.parent.reserve(g.size());
    // An explicit stack of (vertex, next successor position): a long chain must not exhaust the call stack.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> stack;
    tree.number[root] = 0;
    tree.order.push_back(root);
    tree.parent.push_back(kNoVertex);
    stack.emplace_back(root, g.succ_begin[root]);
    while (!stack.empty()) {
        const std::uint32_t v = stack.back().first;
        const std::uint32_t next = stack.back().second;
        if (next == g.succ_begin[v + 1]) {
            stack.pop_back();
            continue;
        }
        ++stack.back().second;
        const std::uint32_t w = g.succ[next];
        if (tree.number[w] != kNoVertex) {
            continue;
        }
        tree.number[w] = static_cast<std::uint32_t>(tree.order.size());
        tree.parent.push_back(tree.number[v]);
        tree.order.push_back(w);
        stack.emplace_back(w, g.succ_begin[w]);
    }
    return tree;
}

// Immediate dominator of every vertex of g by number; kNoVertex for the root and for what it does not
// reach. Lengauer and Tarjan's algorithm with path compression, on discovery numbers throughout.
std::vector<std::uint32_t> immediate_dominator_numbers(const IndexedGraph& g, std::uint32_t root) {
    const DepthFirstTree tree = depth_first_tree(g, root);
    const auto reached = static_cast<std::uint32_t>(tree.order.size());
    std::vector<std::uint32_t> semi(reached);
    std::vector<std::uint32_t> label(reached);
    std::vector<std::uint32_t> ancestor(reached, kNoVertex);
    std::vector<std::uint32_t> dominator(reached, kNoVertex);
    std::vector<std::uint32_t> bucket_head(reached, kNoVertex);
    std::vector<std::uint32_t> bucket_next(reached, kNoVertex);
    for (std::uint32_t i = 0; i < reached; ++i) {
        semi[i] = i;
        label[i] = i;
    }
    // The vertex of smallest semidominator on the forest path above v, compressing the path on the way.
    std::vector<std::uint32_t> path;
    auto eval = [&](std::uint32_t v) {
        if (ancestor[v] == kNoVertex) {
            return v;
        }
        path.clear();
        for (std::uint32_t x = v; ancestor[ancestor[x]] != kNoVertex; x = ancestor[x]) {
            path.push_back(x);
        }
        for (auto it = path.rbegin(); it != path.rend(); ++it) {
            const std::uint32_t up = ancestor[*it];
            if (semi[label[up]] < semi[label[*it]]) {
                label[*it] = label[up];
            }
            ancestor[*it] = ancestor[up];
        }
        return label[v];
    };
    for (std::uint32_t w = reached; w-- > 1;) {
        const std::uint32_t vertex = tree.order[w];
        for (std::uint32_t k = g.pred_begin[vertex]; k < g.pred_begin[vertex + 1]; ++k) {
            const std::uint32_t from = tree.number[g.pred[k]];
            if (from != kNoVertex) {
                semi[w] = std::min(semi[w], semi[eval(from)]);
            }
        }
        bucket_next[w] = bucket_head[semi[w]];
        bucket_head[semi[w]] = w;
        const std::uint32_t parent = tree.parent[w];
        ancestor[w] = parent;
        for (std::uint32_t v = bucket_head[parent]; v != kNoVertex; v = bucket_next[v]) {
            const std::uint32_t u = eval(v);
            dominator[v] = semi[u] < semi[v] ? u : parent;
        }
        bucket_head[parent] = kNoVertex;
    }
    std::vector<std::uint32_t> result(g.size(), kNoVertex);
    for (std::uint32_t w = 1; w < reached; ++w) {
        if (dominator[w] != semi[w]) {
            dominator[w] = dominator[dominator[w]];
        }
        result[tree.order[w]] = tree.order[dominator[w]];
    }
    return result;
}

// The trees by number, a virtual exit (numbered n) left out.
DominatorNumbers dominator_numbers_of(std::vector<Vertex> vertices, std::vector<std::uint32_t> dominators,
                                      std::uint32_t vertex_count) {
    DominatorNumbers result;
    vertices.resize(vertex_count);
    dominators.resize(vertex_count);
    for (std::uint32_t& d : dominators) {
        if (d >= vertex_count) {
            d = DominatorNumbers::kNoParent;
        }
    }
    result.vertices = std::move(vertices);
    result.parent = std::move(dominators);
    return result;
}

// The answer as the map callers take it: every vertex of g in vertex order, mapped to its immediate
// dominator or null. `buckets` is the size the map is reserved for, so that its iteration order stays
// what it was.
std::unordered_map<Vertex, Vertex> dominator_map(const DominatorNumbers& numbers, std::size_t buckets) {
    std::unordered_map<Vertex, Vertex> result;
    result.reserve(buckets);
    for (std::size_t i = 0; i < numbers.vertices.size(); ++i) {
        const std::uint32_t d = numbers.parent[i];
        result.emplace(numbers.vertices[i], d != DominatorNumbers::kNoParent ? numbers.vertices[d] : nullptr);
    }
    return result;
}

// What indexed(reverse(g), with_exit) makes, made from indexed(g, false) without walking g again: the
// lists swapped and, with_exit, one extra vertex leading to every vertex without successors in g.
IndexedGraph reversed_indexed(const IndexedGraph& forward, bool with_exit) {
    IndexedGraph result;
    result.vertices = forward.vertices;
    result.succ_begin = forward.pred_begin;
    result.succ = forward.pred;
    if (!with_exit) {
        result.pred_begin = forward.succ_begin;
        result.pred = forward.succ;
        return result;
    }
    const std::uint32_t n = forward.size();
    const std::uint32_t virtual_exit = n;
    result.pred_begin.reserve(n + 2);
    result.pred.reserve(forward.succ.size() + n);
    for (std::uint32_t i = 0; i < n; ++i) {
        result.pred_begin.push_back(static_cast<std::uint32_t>(result.pred.size()));
        result.pred.insert(result.pred.end(), forward.succ.begin() + forward.succ_begin[i],
                           forward.succ.begin() + forward.succ_begin[i + 1]);
        if (forward.succ_begin[i] == forward.succ_begin[i + 1]) {
            result.pred.push_back(virtual_exit);
        }
    }
    // The exit's successors start where the real vertices' end.
    for (std::uint32_t i = 0; i < n; ++i) {
        if (forward.succ_begin[i] == forward.succ_begin[i + 1]) {
            result.succ.push_back(i);
        }
    }
    result.pred_begin.push_back(static_cast<std::uint32_t>(result.pred.size()));
    result.succ_begin.push_back(static_cast<std::uint32_t>(result.succ.size()));
    result.pred_begin.push_back(static_cast<std::uint32_t>(result.pred.size()));
    return result;
}

// The dominator numbers from the copy of g.
DominatorNumbers dominator_numbers_of_copy(const IndexedGraph& copy, Vertex root) {
    const auto found = std::find(copy.vertices.begin(), copy.vertices.end(), root);
    if (found == copy.vertices.end()) {
        throw Traced<std::invalid_argument>("dominator tree: the root is not a vertex of the graph");
    }
    const auto root_number = static_cast<std::uint32_t>(found - copy.vertices.begin());
    std::vector<std::uint32_t> dominators = immediate_dominator_numbers(copy, root_number);
    return dominator_numbers_of(copy.vertices, std::move(dominators), copy.size());
}

// The post-dominator numbers from the copy of g, and whether they needed a virtual exit.
std::pair<DominatorNumbers, bool> post_dominator_numbers_of(const IndexedGraph& forward) {
    const std::uint32_t n = forward.size();
    if (n == 0) {
        return {};
    }
    std::uint32_t sinks = 0;
    std::uint32_t sink = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (forward.succ_begin[i] == forward.succ_begin[i + 1]) {
            ++sinks;
            sink = i;
        }
    }
    // Without a single sink, every sink leads to one exit kept in the copy only.
    const bool with_exit = sinks != 1;
    IndexedGraph copy = reversed_indexed(forward, with_exit);
    std::vector<std::uint32_t> dominators = immediate_dominator_numbers(copy, with_exit ? n : sink);
    return {dominator_numbers_of(std::move(copy.vertices), std::move(dominators), n), with_exit};
}

std::pair<DominatorNumbers, bool> post_dominator_numbers_with_exit(const Graph& g) {
    if (num_vertices(g) == 0) {
        return {};
    }
    return post_dominator_numbers_of(indexed(g, false));
}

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

std::pair<DominatorNumbers, DominatorNumbers> dominator_and_post_dominator_numbers(Graph& g, Vertex root) {
    if (num_vertices(g) == 0) {
        return {};
    }
    // One walk of g for both trees: at ten thousand blocks the walks of its lists were most of the cost.
    const IndexedGraph copy = indexed(g, false);
    DominatorNumbers post = post_dominator_numbers_of(copy).first;
    return {dominator_numbers_of_copy(copy, root), std::move(post)};
}

std::unordered_map<Vertex, Vertex> dominator_tree(const Graph& g, Vertex root) {
    if (num_vertices(g) == 0) {
        return {};
    }
    const DominatorNumbers numbers = dominator_numbers_of_copy(indexed(g, false), root);
    return dominator_map(numbers, numbers.vertices.size());
}

std::unordered_map<Vertex, Vertex> post_dominator_tree(Graph& g) {
    const auto [numbers, virtual_exit] = post_dominator_numbers_with_exit(g);
    // The map is reserved for a virtual exit too: callers walk it, and what they build follows its
    // iteration order.
    return dominator_map(numbers, numbers.vertices.size() + (virtual_exit ? 1 : 0));
}

std::pair<std::uint64_t, std::unordered_map<Vertex, std::uint64_t>>
weakly_connected_components(const Graph& g) {
    // Union-find over vertex numbers: every block's semantic order asks for its components, and an
    // undirected copy of the graph cost an allocation per vertex and per edge.
    const auto numbers = vertex_numbers(g);
    const std::size_t n = num_vertices(g);
    std::vector<std::uint32_t> parent(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        parent[i] = i;
    }
    const auto find = [&](std::uint32_t v) {
        while (parent[v] != v) {
            parent[v] = parent[parent[v]];
            v = parent[v];
        }
        return v;
    };
    for (const Edge& e : boost::make_iterator_range(edges(g))) {
        const std::uint32_t a = find(numbers.at(source(e, g)));
        const std::uint32_t b = find(numbers.at(target(e, g)));
        if (a != b) {
            parent[std::max(a, b)] = std::min(a, b);
        }
    }
    // Numbered by their first vertex in vertex order.
    std::vector<std::uint64_t> number_of_root(n, std::numeric_limits<std::uint64_t>::max());
    std::unordered_map<Vertex, std::uint64_t> component;
    component.reserve(n);
    std::uint64_t count = 0;
    std::uint32_t i = 0;
    for (auto v : boost::make_iterator_range(vertices(g))) {
        std::uint64_t& number = number_of_root[find(i++)];
        if (number == std::numeric_limits<std::uint64_t>::max()) {
            number = count++;
        }
        component.emplace(v, number);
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
