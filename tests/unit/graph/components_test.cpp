/*
 * Checks the count and the numbering that the weakly and strongly connected component functions
 * return for small graphs written as text. Both tests hand their table and the function under test
 * to one shared loop, which renders the result as vertex:number pairs.
 */
#include "krel/ir/graph/graph.h"
#include "named_graph.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace krel::graph {
namespace {

using testing::NamedGraph;

struct ComponentCase {
    std::string vertices, edges;
    std::uint64_t count;
    std::string expected;
};

// Runs `components` on each case and compares the count and the numbering of every vertex.
template <class Components> void check(const std::vector<ComponentCase>& cases, Components components) {
    for (const ComponentCase& c : cases) {
        SCOPED_TRACE(c.edges);
        NamedGraph n(c.vertices, c.edges);
        const auto [count, component] = components(n.g);
        EXPECT_EQ(static_cast<std::uint64_t>(count), c.count);
        // render leaves out vertices missing from the map, so the size is checked separately.
        EXPECT_EQ(component.size(), num_vertices(n.g));
        EXPECT_EQ(n.render(component), c.expected);
    }
}

// A component takes its number from its earliest vertex, whatever the edge direction: with "c>a",
// c joins a in 0 and b gets 1.
TEST(WeaklyConnectedComponents, NumberedInVertexOrder) {
    check(
        {
            {"", "", 0, ""},
            {"a", "", 1, "a:0"},
            {"a b c d", "a>b c>d", 2, "a:0 b:0 c:1 d:1"},
            {"a b c", "c>a", 2, "a:0 b:1 c:0"},
            {"a b c d", "b>a d>c c>a", 1, "a:0 b:0 c:0 d:0"},
            {"a b c", "a>a", 3, "a:0 b:1 c:2"},
            {"x a b y", "b>y a>x", 2, "x:0 a:0 b:1 y:1"},
        },
        weakly_connected_components);
}

// For "a>b b>a b>c", c is 0 because the cycle of a and b leads into it.
TEST(StronglyConnectedComponents, TargetComponentsComeFirst) {
    check(
        {
            {"", "", 0, ""},
            {"a b c", "a>b b>a b>c", 2, "a:1 b:1 c:0"},
            {"a b c", "a>b b>c", 3, "a:2 b:1 c:0"},
            {"a", "a>a", 1, "a:0"},
            {"a b c d", "a>b b>a c>d d>c b>c", 2, "a:1 b:1 c:0 d:0"},
            {"a b c", "a>b b>c c>a", 1, "a:0 b:0 c:0"},
            {"a b", "", 2, "a:0 b:1"},
        },
        strongly_connected_components);
}

}  // namespace
}  // namespace krel::graph
