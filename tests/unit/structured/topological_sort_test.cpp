// The orders of a data-flow graph: the semantic order on the shapes that decide it (operands in
// connector order, writers and readers by weight, shared values, components), the fallback to the
// depth-first order, the failures on cycles and ambiguous outputs, and the first and last access nodes.
#include <gtest/gtest.h>

#include <boost/config.hpp>
#include <boost/graph/exception.hpp>

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/unit/data_flow/graph_fixture.h"

namespace {

namespace df = krel::data_flow;
using df::TaskletCode;
using krel::testing::TestGraph;

// A short name per node: the container of an access node, else the label given to it.
class Names {
public:
    void label(const df::DataFlowNode& node, const std::string& name) { labels_[&node] = name; }

    template <class List> std::vector<std::string> of(const List& order) const {
        std::vector<std::string> result;
        for (const auto* node : order) {
            const auto label = labels_.find(node);
            if (label != labels_.end()) {
                result.push_back(label->second);
            } else {
                result.push_back(static_cast<const df::AccessNode*>(node)->data());
            }
        }
        return result;
    }

private:
    std::unordered_map<const df::DataFlowNode*, std::string> labels_;
};

using Order = std::vector<std::string>;

TEST(TopologicalSort, EmptyGraph) {
    TestGraph graph;
    const auto& view = graph;
    EXPECT_TRUE(view.topological_sort().empty());
    EXPECT_TRUE(graph.topological_sort().empty());
    EXPECT_TRUE(view.semantic_topological_sort().empty());
    EXPECT_TRUE(view.boost_topological_sort().empty());
    EXPECT_TRUE(view.is_valid_topological_order(std::list<const df::DataFlowNode*>()));
    EXPECT_TRUE(view.dominators().empty());
    EXPECT_TRUE(graph.post_dominators().empty());
}

TEST(TopologicalSort, OperandsComeInConnectorOrder) {
    for (bool second_first : {false, true}) {
        TestGraph graph;
        Names names;
        auto& a = graph.access("A");
        auto& b = graph.access("B");
        auto& t = graph.tasklet(TaskletCode::int_add, {"_in1", "_in2"});
        auto& c = graph.access("C");
        names.label(t, "T");
        if (second_first) {
            graph.read(b, t, "_in2");
            graph.read(a, t, "_in1");
        } else {
            graph.read(a, t, "_in1");
            graph.read(b, t, "_in2");
        }
        graph.write(t, "_out", c);
        EXPECT_EQ(names.of(std::as_const(graph).topological_sort()), Order({"A", "B", "T", "C"}));
        EXPECT_EQ(names.of(graph.topological_sort()), Order({"A", "B", "T", "C"}));
    }
}

TEST(TopologicalSort, ReadersOfASharedValueComeByWeight) {
    // A feeds T1 (writing X) and T2 (writing Y); the heavier reader takes slot 0 and goes first,
    // whatever the order of the sinks.
    for (bool swapped : {false, true}) {
        TestGraph graph;
        Names names;
        auto& a = graph.access("A");
        auto& t2 = graph.tasklet(swapped ? TaskletCode::int_add : TaskletCode::int_mul, {"_in1"});
        auto& t1 = graph.tasklet(swapped ? TaskletCode::int_mul : TaskletCode::int_add, {"_in1"});
        auto& x = graph.access("X");
        auto& y = graph.access("Y");
        names.label(t1, "T1");
        names.label(t2, "T2");
        graph.read(a, t1, "_in1");
        graph.write(t1, "_out", x);
        graph.read(a, t2, "_in1");
        graph.write(t2, "_out", y);
        const Order expected =
            swapped ? Order({"A", "T1", "X", "T2", "Y"}) : Order({"A", "T2", "Y", "T1", "X"});
        EXPECT_EQ(names.of(std::as_const(graph).semantic_topological_sort()), expected);
        EXPECT_EQ(names.of(std::as_const(graph).topological_sort()), expected);
    }
}

TEST(TopologicalSort, LibraryWriterBeforeTaskletWriter) {
    for (bool tasklet_first : {false, true}) {
        TestGraph graph;
        Names names;
        auto& p = graph.access("P");
        auto& q = graph.access("Q");
        auto& library = graph.library_node({"_out"}, {"_in"});
        auto& tasklet = graph.tasklet(TaskletCode::int_abs, {"_in1"});
        auto& c = graph.access("C");
        names.label(library, "L");
        names.label(tasklet, "T");
        graph.read(q, tasklet, "_in1");
        graph.read(p, library, "_in");
        if (tasklet_first) {
            graph.write(tasklet, "_out", c);
            graph.write(library, "_out", c);
        } else {
            graph.write(library, "_out", c);
            graph.write(tasklet, "_out", c);
        }
        EXPECT_EQ(names.of(std::as_const(graph).topological_sort()), Order({"P", "L", "Q", "T", "C"}));
    }
}

TEST(TopologicalSort, LargerComponentsFirst) {
    TestGraph graph;
    Names names;
    auto& lone = graph.access("Z");
    // Three nodes: D -> U -> E.
    auto& d = graph.access("D");
    auto& u = graph.tasklet(TaskletCode::assign, {"_in1"});
    auto& e = graph.access("E");
    graph.read(d, u, "_in1");
    graph.write(u, "_out", e);
    // Five nodes: F, G -> V -> H -> W.
    auto& f = graph.access("F");
    auto& g = graph.access("G");
    auto& v = graph.tasklet(TaskletCode::int_sub, {"_in1", "_in2"});
    auto& h = graph.access("H");
    auto& w = graph.access("W");
    graph.read(f, v, "_in1");
    graph.read(g, v, "_in2");
    graph.write(v, "_out", h);
    graph.memlet(h, "void", w, "void", {}, krel::types::Scalar(krel::types::PrimitiveType::Double));
    auto& lone2 = graph.access("Y");
    names.label(u, "U");
    names.label(v, "V");
    (void)lone;
    (void)lone2;
    // The two single nodes are ordered by element id: Z was made first.
    EXPECT_EQ(names.of(std::as_const(graph).topological_sort()),
              Order({"F", "G", "V", "H", "W", "D", "U", "E", "Z", "Y"}));
}

TEST(TopologicalSort, UnfollowedMemletFallsBackToDepthFirstOrder) {
    TestGraph graph;
    Names names;
    auto& a = graph.access("A");
    auto& t = graph.tasklet(TaskletCode::assign, {"_in1"});
    auto& c = graph.access("C");
    names.label(t, "T");
    graph.read(a, t, "_bogus");
    graph.write(t, "_out", c);
    const auto semantic = std::as_const(graph).semantic_topological_sort();
    EXPECT_EQ(names.of(semantic), Order({"T", "C"}));
    EXPECT_FALSE(graph.is_valid_topological_order(semantic));
    EXPECT_EQ(names.of(std::as_const(graph).topological_sort()), Order({"A", "T", "C"}));
    EXPECT_EQ(names.of(graph.boost_topological_sort()), Order({"A", "T", "C"}));
}

TEST(TopologicalSort, Failures) {
    {
        // A is read and written by one tasklet: no sink.
        TestGraph graph;
        auto& a = graph.access("A");
        auto& t = graph.tasklet(TaskletCode::assign, {"_in1"});
        graph.read(a, t, "_in1");
        graph.write(t, "_out", a);
        EXPECT_THROW(std::as_const(graph).topological_sort(), boost::not_a_dag);
        EXPECT_THROW(graph.dominators(), boost::not_a_dag);
    }
}

// The IR lets one output feed several access nodes (the edge-removal verdicts count such memlets): its
// its consumers come after it, ordered by output and then by memlet, whatever the sink order says.
TEST(TopologicalSort, OneOutputFeedingSeveralAccessNodes) {
    for (bool second_first : {false, true}) {
        TestGraph graph;
        Names names;
        auto& library = graph.library_node({"_out"}, {});
        names.label(library, "L");
        auto& x = graph.access("X");
        auto& y = graph.access("Y");
        graph.write(library, "_out", second_first ? y : x);
        graph.write(library, "_out", second_first ? x : y);
        const Order expected = second_first ? Order({"L", "Y", "X"}) : Order({"L", "X", "Y"});
        EXPECT_EQ(names.of(std::as_const(graph).semantic_topological_sort()), expected);
        EXPECT_EQ(names.of(graph.topological_sort()), expected);
    }
    {
        // The memlet into Z comes first, so Z does, though B is the first sink by name.
        TestGraph graph;
        Names names;
        auto& a = graph.access("A");
        auto& t = graph.tasklet(TaskletCode::assign, {"_in1"});
        names.label(t, "T");
        graph.read(a, t, "_in1");
        graph.write(t, "_out", graph.access("Z"));
        graph.write(t, "_out", graph.access("B"));
        EXPECT_EQ(names.of(std::as_const(graph).topological_sort()), Order({"A", "T", "Z", "B"}));
    }
}

TEST(TopologicalSort, ValidityAndFirstAndLastAccess) {
    TestGraph graph;
    auto& read = graph.access("A");
    auto& t = graph.tasklet(TaskletCode::int_add, {"_in1", "_in2"});
    auto& written = graph.access("A");
    auto& lone = graph.access("B");
    graph.read(read, t, "_in1");
    graph.read(read, t, "_in2");
    graph.write(t, "_out", written);

    const std::list<const df::DataFlowNode*> all = {&lone, &read, &t, &written};
    EXPECT_TRUE(graph.is_valid_topological_order(all));
    EXPECT_TRUE(graph.is_valid_topological_order(std::list<const df::DataFlowNode*>{&read, &t, &written}));
    EXPECT_FALSE(graph.is_valid_topological_order(std::list<const df::DataFlowNode*>{&read, &written}));
    EXPECT_FALSE(graph.is_valid_topological_order(std::list<df::DataFlowNode*>{&t, &read, &written}));
    // A node listed twice counts at its last place.
    EXPECT_FALSE(
        graph.is_valid_topological_order(std::list<const df::DataFlowNode*>{&read, &t, &written, &read}));

    const auto first = std::as_const(graph).dominators();
    const auto last = std::as_const(graph).post_dominators();
    EXPECT_EQ(first.at("A"), &read);
    EXPECT_EQ(last.at("A"), &written);
    EXPECT_EQ(graph.post_dominators().at("A"), &written);
    EXPECT_EQ(first.at("B"), &lone);
}

}  // namespace
