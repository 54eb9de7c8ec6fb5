/*
 * Checks dominator_tree and post_dominator_tree in two ways: against hand-written shapes, and
 * against a slow computation from the definition on random graphs. In the shape tests NamedGraph
 * turns text into a graph and the resulting map back into text, with "-" for a vertex that has no
 * immediate dominator. The random test works on vertex numbers instead and translates them to
 * descriptors only when comparing. The last part takes snapshots of a graph to show that computing
 * post-dominators leaves it unchanged.
 */
#include "krel/ir/graph/graph.h"
#include "named_graph.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace krel::graph {
namespace {

using testing::NamedGraph;

struct DominatorCase {
    std::string label;
    std::string vertices;
    std::string edges;
    std::string root;
    std::string expected;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the label in place of the
// whole parameter, so it has to live in the namespace of the type.
void PrintTo(const DominatorCase& c, std::ostream* os) {
    *os << c.label;
}

class DominatorTreeTest : public ::testing::TestWithParam<DominatorCase> {};

TEST_P(DominatorTreeTest, ImmediateDominators) {
    const DominatorCase& c = GetParam();
    NamedGraph n(c.vertices, c.edges);
    EXPECT_EQ(n.render(dominator_tree(n.g, n.vertex(c.root))), c.expected);
}

// The labels become test names through the generator at the end, so they must be unique and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Shapes, DominatorTreeTest,
    ::testing::Values(DominatorCase{"single", "a", "", "a", "a:-"},
                      DominatorCase{"chain", "a b c", "a>b b>c", "a", "a:- b:a c:b"},
                      DominatorCase{"diamond", "a b c d", "a>b a>c b>d c>d", "a", "a:- b:a c:a d:a"},
                      DominatorCase{"loop", "a b c d", "a>b b>c c>b c>d", "a", "a:- b:a c:b d:c"},
                      DominatorCase{"self_loop", "a b", "a>a a>b", "a", "a:- b:a"},
                      DominatorCase{"parallel_edges", "a b c", "a>b a>b b>c", "a", "a:- b:a c:b"},
                      DominatorCase{"unreachable", "a b u", "a>b", "a", "a:- b:a u:-"},
                      // An edge out of a vertex the root never reaches must not disturb the dominators
                      // of the reachable part.
                      DominatorCase{"unreachable_predecessor", "a b u c", "a>b b>c u>c", "a",
                                    "a:- b:a u:- c:b"},
                      DominatorCase{"unreachable_into_diamond", "u a b c d", "u>d u>b a>b a>c b>d c>d", "a",
                                    "u:- a:- b:a c:a d:a"},
                      DominatorCase{"root_not_first", "x a b", "x>a a>b", "a", "x:- a:- b:a"}),
    [](const auto& info) { return info.param.label; });

// A null root is accepted here because an empty graph has no vertex to pass.
TEST(DominatorTree, EmptyGraphGivesEmptyMap) {
    Graph g;
    EXPECT_TRUE(dominator_tree(g, nullptr).empty());
}

// Dominators from their definition, on small graphs given as edge lists over vertex numbers: the vertices
// on every path from root, found by shrinking "all vertices" until nothing changes. The immediate
// dominator is the strict dominator that every other strict dominator dominates. kNone where there is
// none.
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Needs root < n, since root is used as an index at once. The result has n entries; the root and
// vertices it cannot reach keep kNone.
std::vector<std::size_t>
dominators_by_definition(std::size_t n, const std::vector<std::pair<std::size_t, std::size_t>>& edges,
                         std::size_t root) {
    std::vector<bool> reached(n, false);
    reached[root] = true;
    // Sweeps the edge list until a pass adds nothing, so the order of the edges does not matter.
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [from, to] : edges) {
            if (reached[from] && !reached[to]) {
                reached[to] = grew = true;
            }
        }
    }
    // dom[v][d] means that d dominates v. The sets start full and only shrink, which gives the
    // largest solution; starting from empty sets would lose dominators around loops. The root is
    // fixed to itself alone and is never recomputed.
    std::vector<std::vector<bool>> dom(n, std::vector<bool>(n, true));
    dom[root].assign(n, false);
    dom[root][root] = true;
    for (bool changed = true; changed;) {
        changed = false;
        for (std::size_t v = 0; v < n; ++v) {
            if (v == root || !reached[v]) {
                continue;
            }
            // Intersects the sets of the reached predecessors. A reached vertex other than the
            // root has at least one, so the set does not stay full for want of input. In a
            // diamond, d meets {a, b} from b with {a, c} from c, which leaves {a}.
            std::vector<bool> meet(n, true);
            for (const auto& [from, to] : edges) {
                if (to == v && reached[from]) {
                    for (std::size_t d = 0; d < n; ++d) {
                        meet[d] = meet[d] && dom[from][d];
                    }
                }
            }
            // A vertex dominates itself, though its predecessors need not carry it in their sets.
            meet[v] = true;
            if (meet != dom[v]) {
                dom[v] = meet;
                changed = true;
            }
        }
    }
    std::vector<std::size_t> idom(n, kNone);
    for (std::size_t v = 0; v < n; ++v) {
        if (v == root || !reached[v]) {
            continue;
        }
        for (std::size_t d = 0; d < n; ++d) {
            // In the chain a>b>c, both a and b strictly dominate c. b qualifies because a
            // dominates it; a does not, because b does not dominate a. Two vertices cannot both
            // qualify, as each would have to dominate the other.
            bool dominated_by_all_others = dom[v][d] && d != v;
            for (std::size_t other = 0; dominated_by_all_others && other < n; ++other) {
                if (other != v && other != d && dom[v][other] && !dom[d][other]) {
                    dominated_by_all_others = false;
                }
            }
            if (dominated_by_all_others) {
                idom[v] = d;
            }
        }
    }
    return idom;
}

// Random graphs of up to a dozen vertices with self-loops, parallel edges, unreachable parts and several
// or no sinks, against the definition.
TEST(DominatorTree, RandomGraphsMatchTheDefinition) {
    // The fixed seed makes a failing round repeatable, and the message below names that round.
    std::mt19937 random(52);
    for (int round = 0; round < 400; ++round) {
        const std::size_t n = 1 + random() % 12;
        std::vector<std::pair<std::size_t, std::size_t>> edges;
        // Between 0 and 2n edges, so sparse graphs with unreachable parts turn up as well as dense
        // ones. Ends are drawn independently, which is what allows self-loops and parallel edges.
        const std::size_t edge_count = random() % (2 * n + 1);
        for (std::size_t e = 0; e < edge_count; ++e) {
            edges.emplace_back(random() % n, random() % n);
        }
        Graph g;
        std::vector<Vertex> vertex;
        for (std::size_t v = 0; v < n; ++v) {
            vertex.push_back(add_vertex(g));
        }
        for (const auto& [from, to] : edges) {
            add_edge(vertex[from], vertex[to], g);
        }
        // ASSERT_EQ returns from this lambda only, which is enough to skip the lookups when the
        // size is wrong; the round itself goes on.
        auto expect = [&](const std::unordered_map<Vertex, Vertex>& tree,
                          const std::vector<std::size_t>& want, const std::string& what) {
            ASSERT_EQ(tree.size(), n) << what;
            for (std::size_t v = 0; v < n; ++v) {
                // An index of n stands for the added exit, which is no vertex of g, so it is
                // expected as null just like kNone.
                EXPECT_EQ(tree.at(vertex[v]), want[v] == kNone || want[v] >= n ? nullptr : vertex[want[v]])
                    << what << " of vertex " << v << " in round " << round;
            }
        };
        const std::size_t root = random() % n;
        expect(dominator_tree(g, vertex[root]), dominators_by_definition(n, edges, root), "dominator");

        // Post-dominators: dominators of the reversed graph from the only sink, or from an exit that
        // every sink leads to.
        std::vector<std::pair<std::size_t, std::size_t>> reversed;
        for (const auto& [from, to] : edges) {
            reversed.emplace_back(to, from);
        }
        std::vector<std::size_t> sinks;
        for (std::size_t v = 0; v < n; ++v) {
            // A vertex whose only out-edge is a self-loop is not a sink.
            if (boost::out_degree(vertex[v], g) == 0) {
                sinks.push_back(v);
            }
        }
        // The exit gets number n, and its edges already point in the reversed direction, from the
        // exit to each sink. Without sinks it has no edges, reaches nothing, and every vertex of
        // the graph ends up with kNone.
        if (sinks.size() != 1) {
            for (std::size_t sink : sinks) {
                reversed.emplace_back(n, sink);
            }
        }
        // With the added exit the result has n + 1 entries, but expect reads only the first n.
        const auto post = sinks.size() == 1 ? dominators_by_definition(n, reversed, sinks.front())
                                            : dominators_by_definition(n + 1, reversed, n);
        expect(post_dominator_tree(g), post, "post-dominator");
    }
}

TEST(DominatorTree, RootOutsideTheGraphIsRefused) {
    Graph g;
    add_vertex(g);
    Graph other;
    // The root is a real vertex, but of another graph, so this covers a check of membership and
    // not merely of null.
    EXPECT_THROW(dominator_tree(g, add_vertex(other)), std::invalid_argument);
}

struct PostDominatorCase {
    std::string label;
    std::string vertices;
    std::string edges;
    std::string expected;
};

void PrintTo(const PostDominatorCase& c, std::ostream* os) {
    *os << c.label;
}

class PostDominatorTreeTest : public ::testing::TestWithParam<PostDominatorCase> {};

TEST_P(PostDominatorTreeTest, ImmediatePostDominators) {
    const PostDominatorCase& c = GetParam();
    NamedGraph n(c.vertices, c.edges);
    const auto result = post_dominator_tree(n.g);
    // render skips vertices missing from the map, so the size check is what proves that each
    // vertex has an entry.
    EXPECT_EQ(result.size(), num_vertices(n.g));
    EXPECT_EQ(n.render(result), c.expected);
}

// Where paths end in different sinks, only the common exit lies on all of them, and it shows as
// "-". In two_exits_one_merge this holds for a, which can leave through x, while b and c still
// meet in d. Paths that never end do not count: in endless_loop_behind_merge, b keeps d although
// it can also enter the loop at e.
INSTANTIATE_TEST_SUITE_P(
    Shapes, PostDominatorTreeTest,
    ::testing::Values(PostDominatorCase{"single", "a", "", "a:-"},
                      PostDominatorCase{"chain", "a b c", "a>b b>c", "a:b b:c c:-"},
                      PostDominatorCase{"diamond", "a b c d", "a>b a>c b>d c>d", "a:d b:d c:d d:-"},
                      PostDominatorCase{"loop_with_exit", "a b c d", "a>b b>c c>b c>d", "a:b b:c c:d d:-"},
                      PostDominatorCase{"two_sinks", "a b c", "a>b a>c", "a:- b:- c:-"},
                      PostDominatorCase{"two_exits_after_join", "a b c d", "a>b b>c b>d", "a:b b:- c:- d:-"},
                      PostDominatorCase{"two_exits_one_merge", "a b c d e x", "a>b a>c b>d c>d d>e a>x",
                                        "a:- b:d c:d d:e e:- x:-"},
                      PostDominatorCase{"cycle_without_exit", "a b", "a>b b>a", "a:- b:-"},
                      // A branch into a loop that never exits must not hide the exit of the other branch.
                      PostDominatorCase{"branch_into_endless_loop", "a b c", "a>b a>c c>c", "a:b b:- c:-"},
                      PostDominatorCase{"endless_loop_off_a_chain", "x a b c e", "x>a a>b b>c a>e e>e",
                                        "x:a a:b b:c c:- e:-"},
                      PostDominatorCase{"endless_loop_behind_merge", "a b c d e", "a>b a>c b>d c>d b>e e>e",
                                        "a:d b:d c:d d:- e:-"}),
    [](const auto& info) { return info.param.label; });

TEST(PostDominatorTree, EmptyGraphGivesEmptyMapAndStaysEmpty) {
    Graph g;
    EXPECT_TRUE(post_dominator_tree(g).empty());
    // Any vertex added for the computation must be gone again, even when there was nothing to
    // compute.
    EXPECT_EQ(num_vertices(g), 0u);
    EXPECT_EQ(num_edges(g), 0u);
}

// Everything about g that callers can observe through descriptors and iteration order.
struct Snapshot {
    std::vector<Vertex> vertices;
    // Edges are recorded by the address of their property, which tells parallel edges apart where
    // source and target would not. The addresses are only compared, never followed.
    std::vector<const void*> edges;
    std::vector<std::vector<const void*>> out_edges;
    std::vector<std::vector<const void*>> in_edges;

    explicit Snapshot(const Graph& g) {
        for (auto v : boost::make_iterator_range(boost::vertices(g))) {
            vertices.push_back(v);
            // Appended before the inner loop, so a vertex without edges still has an entry and the
            // lists stay aligned with vertices.
            out_edges.emplace_back();
            for (const Edge& e : boost::make_iterator_range(boost::out_edges(v, g))) {
                out_edges.back().push_back(e.get_property());
            }
            in_edges.emplace_back();
            for (const Edge& e : boost::make_iterator_range(boost::in_edges(v, g))) {
                in_edges.back().push_back(e.get_property());
            }
        }
        for (const Edge& e : boost::make_iterator_range(boost::edges(g))) {
            edges.push_back(e.get_property());
        }
    }
    // Compares member by member and in order, so a mere reordering of edges counts as a change.
    bool operator==(const Snapshot&) const = default;
};

TEST(PostDominatorTree, VirtualExitLeavesGraphExactlyAsItWas) {
    const std::vector<std::pair<std::string, std::string>> shapes = {
        {"a b c", "a>b a>c"},                // two sinks
        {"a b c d", "a>b b>c b>d a>a c>c"},  // two sinks, self-loops, sinks not last
        {"a b", "a>b b>a"},                  // no sink: exit without edges
        {"a b c", "a>b a>b a>c"},            // parallel edges into a sink
    };
    for (const auto& [vertices, edges] : shapes) {
        SCOPED_TRACE(edges);
        NamedGraph n(vertices, edges);
        const Snapshot before(n.g);
        // The result is dropped on purpose; this call is made for its effect on the graph.
        post_dominator_tree(n.g);
        EXPECT_TRUE(Snapshot(n.g) == before);
        // A second run sees the same graph and gives the same answer.
        EXPECT_EQ(n.render(post_dominator_tree(n.g)), n.render(post_dominator_tree(n.g)));
        // Compared with the first snapshot again, so that changes building up over repeated runs
        // would show.
        EXPECT_TRUE(Snapshot(n.g) == before);
    }
}

}  // namespace
}  // namespace krel::graph
