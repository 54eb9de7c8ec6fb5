/*
 * Runs the graph algorithms on small graphs and pins both what they return and in which order.
 * Most tests build a NamedGraph from a list of vertex names and a list of from>to edges, call one
 * algorithm on its graph g, and compare the rendered result with plain text. The order of names
 * and edges in those strings is therefore part of the input, since it decides how ties are broken.
 * The later tests use the graph interface directly where text would hide the property: distinct
 * parallel edges, restored search state, a very long chain, and the vertex maps of an undirected
 * copy.
 */
#include "krel/ir/graph/graph.h"
#include "named_graph.h"

#include <boost/graph/exception.hpp>
#include <gtest/gtest.h>

#include <string>

namespace krel::graph {
namespace {

using testing::NamedGraph;

// Ties are pinned too: the expected orders are the reversed finishing order of a depth-first
// search in vertex and edge order. In the diamond d, b, c, a finish in turn, which gives a c b d;
// three isolated vertices finish as a, b, c and give c b a.
TEST(TopologicalSort, OrdersEveryEdgeForward) {
    struct Case {
        std::string vertices, edges, expected;
    };
    const Case cases[] = {
        {"", "", ""},
        {"a b c", "a>b b>c", "a b c"},
        {"c b a", "a>b b>c", "a b c"},
        {"a b c d", "a>b a>c b>d c>d", "a c b d"},
        {"a b c", "", "c b a"},
        {"a b", "a>b a>b", "a b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.edges);
        NamedGraph n(c.vertices, c.edges);
        EXPECT_EQ(n.render(topological_sort(n.g)), c.expected);
        EXPECT_TRUE(is_acyclic(n.g));
    }
}

TEST(TopologicalSort, CycleOrSelfLoopIsNotADag) {
    // The third graph hides its cycle behind a, which is not on it, and the second has two
    // vertices that the self-loop does not touch.
    for (const std::string edges : {"a>b b>a", "a>a", "a>b b>c c>b", "c>a a>b b>c"}) {
        SCOPED_TRACE(edges);
        NamedGraph n("a b c", edges);
        try {
            topological_sort(n.g);
            // This failure is not fatal, so is_acyclic and the remaining graphs are still checked.
            ADD_FAILURE() << "no exception";
        } catch (const boost::not_a_dag& e) {
            EXPECT_STREQ(e.what(), "The graph must be a DAG.");
        }
        EXPECT_FALSE(is_acyclic(n.g));
    }
}

TEST(DepthFirstSearch, DiscoveryOrderAndBackEdges) {
    struct Case {
        std::string vertices, edges, start, order, back;
    };
    // In the row that starts at b, the search takes b and c, restarts at a and then at u. The edge
    // u>a meets a vertex that is already finished, so it is no back edge; a>a is one, because a is
    // still open when the edge is examined.
    const Case cases[] = {
        {"a", "", "a", "a", ""},
        {"a b c d", "a>b a>c b>d c>d", "a", "a b d c", ""},
        {"a b", "a>b b>a", "a", "a b", "b>a"},
        {"a b", "a>a a>b", "a", "a b", "a>a"},
        // Nested loops: the inner one closes first.
        {"a b c d e", "a>b b>c c>c c>d d>b d>e", "a", "a b c d e", "c>c d>b"},
        // Start other than the first vertex: the rest follows in vertex order of the unvisited ones.
        {"x y a b", "a>b b>a x>a", "a", "a b x y", "b>a"},
        {"a b c u", "b>c u>a", "b", "b c a u", ""},
        // Parallel back edges are two back edges.
        {"a b", "a>b b>a b>a", "a", "a b", "b>a b>a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.edges + " from " + c.start);
        NamedGraph n(c.vertices, c.edges);
        EXPECT_EQ(n.render(depth_first_search(n.g, n.vertex(c.start))), c.order);
        EXPECT_EQ(n.render(back_edges(n.g, n.vertex(c.start))), c.back);
    }
}

// Rendered text is the same for parallel edges, so the edge handles themselves are compared here.
TEST(DepthFirstSearch, BackEdgesAreDistinctHandles) {
    NamedGraph n("a b", "a>b b>a b>a");
    const auto back = back_edges(n.g, n.vertex("a"));
    ASSERT_EQ(back.size(), 2u);
    EXPECT_NE(back.front(), back.back());
}

TEST(AllSimplePaths, PathsInDepthFirstOrder) {
    struct Case {
        std::string vertices, edges, from, to;
        std::vector<std::string> expected;
    };
    // Paths come in out-edge order, and parallel edges give separate paths that render alike.
    const Case cases[] = {
        {"a b", "a>b a>b", "a", "b", {"a>b", "a>b"}},
        {"a b c", "a>b b>c a>c", "a", "c", {"a>b b>c", "a>c"}},
        {"a b c d", "a>b a>c b>d c>d", "a", "d", {"a>b b>d", "a>c c>d"}},
        {"a b c", "a>b", "a", "c", {}},
        {"a b c", "a>b b>c", "c", "a", {}},
        // Source equal to destination: the cycles through it.
        {"a b c", "a>b b>a b>c c>a a>a", "a", "a", {"a>b b>a", "a>b b>c c>a", "a>a"}},
        {"a b", "a>b", "a", "a", {}},
        // A cycle not through the destination is walked once, not forever.
        {"a b c d", "a>b b>c c>b c>d", "a", "d", {"a>b b>c c>d"}},
        // A path between different vertices does not come back through its source.
        {"a b c", "a>b b>a a>c", "a", "c", {"a>c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.edges + " from " + c.from + " to " + c.to);
        NamedGraph n(c.vertices, c.edges);
        std::vector<std::string> paths;
        for (const auto& path : all_simple_paths(n.g, n.vertex(c.from), n.vertex(c.to))) {
            paths.push_back(n.render(path));
        }
        EXPECT_EQ(paths, c.expected);
    }
}

// The step appends to result but must leave path and entered as it found them, or a caller trying
// the next out edge would start from stale state. From a>b it finds b>c c>d and b>d.
TEST(AllSimplePaths, SearchStepRestoresPathAndEnteredSet) {
    NamedGraph n("a b c d", "a>b b>c b>d c>d");
    std::list<std::list<Edge>> result;
    std::list<Edge> path;
    std::set<Vertex> entered;
    const Edge first = *out_edges(n.vertex("a"), n.g).first;
    all_simple_paths_dfs(n.g, first, n.vertex("d"), result, path, entered);
    EXPECT_EQ(result.size(), 2u);
    EXPECT_TRUE(path.empty());
    EXPECT_TRUE(entered.empty());
}

// Recursion with one call per edge would need 200000 nested frames here.
TEST(AllSimplePaths, LongChainDoesNotExhaustTheStack) {
    constexpr int length = 200000;
    Graph g;
    const Vertex first = add_vertex(g);
    Vertex last = first;
    for (int i = 0; i < length; ++i) {
        const Vertex next = add_vertex(g);
        add_edge(last, next, g);
        last = next;
    }
    const auto paths = all_simple_paths(g, first, last);
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths.front().size(), static_cast<std::size_t>(length));
}

TEST(Reverse, OutEdgesAreInEdgesOfTheGraph) {
    NamedGraph n("a b c", "a>b c>b b>b");
    const auto r = reverse(n.g);
    std::string out_of_b;
    for (const auto& e : boost::make_iterator_range(out_edges(n.vertex("b"), r))) {
        out_of_b += n.name(target(e, r));
    }
    // The in-edges of b come from a, c and b itself, in that order.
    EXPECT_EQ(out_of_b, "acb");
    EXPECT_EQ(out_degree(n.vertex("a"), r), 0u);
    EXPECT_EQ(num_edges(n.g), 3u);
}

TEST(Undirected, CopiesVerticesAndEveryEdge) {
    NamedGraph n("a b c d", "a>b b>a a>b c>c");
    const auto [copy, to_copy, from_copy] = undirected(n.g);
    // Fatal, because the checks below dereference the copy.
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(num_vertices(*copy), 4u);
    EXPECT_EQ(num_edges(*copy), 4u);
    ASSERT_EQ(to_copy.size(), 4u);
    ASSERT_EQ(from_copy.size(), 4u);
    // Same vertex order, and the maps are each other's inverse.
    auto original = vertices(n.g).first;
    for (auto c : boost::make_iterator_range(vertices(*copy))) {
        EXPECT_EQ(from_copy.at(c), *original);
        EXPECT_EQ(to_copy.at(*original), c);
        ++original;
    }
    // Edges in edge order between the copies of their ends.
    auto e = edges(n.g).first;
    for (const auto& ce : boost::make_iterator_range(edges(*copy))) {
        const Vertex s = from_copy.at(source(ce, *copy));
        const Vertex t = from_copy.at(target(ce, *copy));
        // An undirected edge may report its ends in either order, so both are accepted.
        EXPECT_TRUE((s == source(*e, n.g) && t == target(*e, n.g)) ||
                    (s == target(*e, n.g) && t == source(*e, n.g)));
        ++e;
    }
    EXPECT_EQ(out_degree(to_copy.at(n.vertex("d")), *copy), 0u);
}

}  // namespace
}  // namespace krel::graph
