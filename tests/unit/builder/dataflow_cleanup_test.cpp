// The clean-up and merge operations of the structured builder: what clear_node removes along chains of
// writers and where it stops, that a refused clear_node leaves the graph as it was, the edge-removal
// verdicts acted on, the legacy removals, the merges of duplicate access nodes and the replacement of a
// memlet's source by a constant.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "krel/ir/types/array.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/unstructured/state.h"
#include "tests/unit/builder/builder_fixture.h"

namespace {

namespace df = krel::data_flow;
namespace scf = krel::structured_control_flow;
namespace sym = krel::symbolic;
using krel::testing::GraphAccess;
using krel::testing::new_builder;
using krel::testing::refusal_of;
using krel::testing::TestLibraryNode;
using krel::types::PrimitiveType;
using krel::types::Scalar;

// Type of the containers that Graph::access declares and base type of the memlets that read and
// write add, so the two agree in the graphs built from them.
const Scalar cleanup_float64(PrimitiveType::Double);

// An access node whose out-edges answer a verdict of the test's choosing.
class CustomAccessNode : public df::AccessNode {
public:
    // A test passes just the data name and the verdict through Graph::custom; the id, debug info,
    // vertex and graph come from GraphAccess::add.
    CustomAccessNode(std::size_t id, const krel::DebugInfo& info, krel::graph::Vertex vertex,
                     df::DataFlowGraph& graph, const std::string& data, df::EdgeRemovalVerdict out_verdict)
        : AccessNode(id, info, vertex, graph, data), out_verdict_(out_verdict) {}

    // The verdict has to travel with the clone. A walk tried on a copy of the graph asks the
    // copied node, and a plain AccessNode in its place could let the trial run pass where the real
    // one would be refused, or the reverse.
    std::unique_ptr<df::DataFlowNode> clone(std::size_t id, krel::graph::Vertex vertex,
                                            df::DataFlowGraph& graph) const override {
        return std::make_unique<CustomAccessNode>(id, debug_info(), vertex, graph, data(), out_verdict_);
    }
    // Ignores the graph and the memlet, so the answer stays the same however many readers the node
    // still has. That is how a test gets a node that asks to go while another branch reads it.
    df::EdgeRemovalVerdict can_remove_out_edge(const df::DataFlowGraph&, const df::Memlet*) const override {
        return out_verdict_;
    }

private:
    df::EdgeRemovalVerdict out_verdict_;
};

// A library node that wants to hear which connector lost a memlet, on either side.
class NotifiedLibraryNode : public TestLibraryNode {
public:
    // The outputs come first and the inputs second. "_out" and "_in" are the defaults of
    // Graph::write and Graph::read, so memlets can be attached without naming a connector.
    NotifiedLibraryNode(std::size_t id, const krel::DebugInfo& info, krel::graph::Vertex vertex,
                        df::DataFlowGraph& graph, bool side_effect)
        : TestLibraryNode(id, info, vertex, graph, {"_out"}, {"_in"}, side_effect) {}

    std::unique_ptr<df::DataFlowNode> clone(std::size_t id, krel::graph::Vertex vertex,
                                            df::DataFlowGraph& graph) const override {
        auto copy = std::make_unique<NotifiedLibraryNode>(id, debug_info(), vertex, graph, side_effect());
        // The copy gets its own vector. Notices sent to a clone later do not show up in the
        // original, which lets a test tell whether the real node was told.
        copy->lost = lost;
        return copy;
    }
    // Lets the memlet go, keeps the node and asks for a call of update_edge_removed. This holds
    // with side effects as well, since the flag is not looked at here.
    df::EdgeRemovalVerdict can_remove_out_edge(const df::DataFlowGraph&, const df::Memlet*) const override {
        return df::remove_edge_and_notify;
    }
    df::EdgeRemovalVerdict can_remove_in_edge(const df::DataFlowGraph&, const df::Memlet*) const override {
        return df::remove_edge_and_notify;
    }
    // Appends without looking for repeats, so comparing the list with a single name also proves
    // that the notice came exactly once.
    bool update_edge_removed(const std::string& connector) override {
        lost.push_back(connector);
        return true;
    }

    std::vector<std::string> lost;
};

// One block whose containers are declared as the nodes name them.
struct Graph {
    krel::builder::StructuredKRELBuilder builder = new_builder();
    // Has to stay below builder: members are initialised in the order of their declaration, and
    // the block is added through the builder.
    scf::Block& block = builder.add_block(builder.subject().root());

    // Adds a new node per call but declares the container just the first time. Two calls with "v"
    // therefore give two nodes on one container, which the merge tests need. A container that is
    // not a float64 scalar has to be declared before the call.
    df::AccessNode& access(const std::string& data, const krel::DebugInfo& info = krel::DebugInfo()) {
        if (!builder.function().exists(data)) {
            builder.add_container(data, cleanup_float64);
        }
        return builder.add_access(block, data, info);
    }
    df::Tasklet& tasklet() { return builder.add_tasklet(block, df::TaskletCode::assign, "_out", {"_in"}); }
    // With two inputs, "_in1" and "_in2", a read into this tasklet must name its connector; the
    // default "_in" fits the tasklets made by tasklet() instead.
    df::Tasklet& adder() {
        return builder.add_tasklet(block, df::TaskletCode::fp_add, "_out", {"_in1", "_in2"});
    }
    // The subset is empty because the containers declared by access are scalars. The connector
    // belongs to the code node, so it follows dst here and src in write.
    df::Memlet& read(df::AccessNode& src, df::CodeNode& dst, const std::string& conn = "_in") {
        return builder.add_computational_memlet(block, src, dst, conn, {}, cleanup_float64);
    }
    df::Memlet& write(df::CodeNode& src, df::AccessNode& dst, const std::string& conn = "_out") {
        return builder.add_computational_memlet(block, src, conn, dst, {}, cleanup_float64);
    }
    // A copy of src into dst through a new tasklet, which is returned.
    df::Tasklet& copy(df::AccessNode& src, df::AccessNode& dst) {
        // Adds one node and two memlets: src to the tasklet, the tasklet to dst. Chained calls
        // such as copy(X, A) and copy(A, B) make five nodes and four memlets.
        df::Tasklet& t = tasklet();
        read(src, t);
        write(t, dst);
        return t;
    }
    // Unlike access, this declares no container, so a test that adds a custom access node has to
    // add the container first.
    template <class T, class... Args> T& custom(Args&&... args) {
        return GraphAccess::add<T>(builder, block.dataflow(), std::forward<Args>(args)...);
    }

    // The result counts removed nodes and leaves out the memlets that went with them: clearing B
    // in A, tasklet, B gives 3, although two memlets disappear too.
    std::size_t clear(const df::DataFlowNode& node) { return builder.clear_node(block, node); }

    // Holds plain ids and no references, so the set can still be compared after nodes have been
    // destroyed.
    std::set<std::uint64_t> ids() const {
        std::set<std::uint64_t> result;
        for (const auto& node : block.dataflow().nodes()) {
            result.insert(node.element_id());
        }
        return result;
    }
    // Every node with its in- and out-edges in order, by id: equal texts are equal graphs.
    std::string shape() const {
        // A tasklet 3 that reads from node 1 by memlet 5 and writes to node 4 by memlet 6 becomes
        // "3 in 5<1 out 6>4". Connectors and subsets are not part of the text, so a change in
        // those alone would not show.
        std::vector<std::string> lines;
        const auto& graph = block.dataflow();
        for (const auto& node : graph.nodes()) {
            std::ostringstream line;
            line << node.element_id() << " in";
            for (const auto& memlet : graph.in_edges(node)) {
                line << ' ' << memlet.element_id() << '<' << memlet.src().element_id();
            }
            line << " out";
            for (const auto& memlet : graph.out_edges(node)) {
                line << ' ' << memlet.element_id() << '>' << memlet.dst().element_id();
            }
            lines.push_back(line.str());
        }
        // Makes the text independent of the order in which nodes() lists the nodes. The order of
        // the memlets within a line still counts. Sorting as text, with 10 before 2, does no harm
        // because both sides of a comparison are sorted alike.
        std::sort(lines.begin(), lines.end());
        std::string result;
        for (const auto& line : lines) {
            result += line + "\n";
        }
        return result;
    }
};

// Reads the ids through the pointers, so it must run before a call that may destroy one of the
// nodes.
std::set<std::uint64_t> ids_of(std::initializer_list<const df::DataFlowNode*> nodes) {
    std::set<std::uint64_t> result;
    for (const auto* node : nodes) {
        result.insert(node->element_id());
    }
    return result;
}

TEST(ClearNode, RemovesTheWritersOfANodeNobodyReads) {
    // In the first round the chain goes as a whole: B, its tasklet and A make 3. In the second A
    // still feeds t2, so the walk stops there, 2 nodes go and the two memlets of the branch to C
    // remain.
    for (const bool a_read_elsewhere : {false, true}) {
        Graph g;
        auto& A = g.access("A");
        auto& B = g.access("B");
        g.copy(A, B);
        // Stays empty in the first round, where nothing may survive.
        std::set<std::uint64_t> rest;
        if (a_read_elsewhere) {
            auto& C = g.access("C");
            auto& t2 = g.copy(A, C);
            rest = ids_of({&A, &t2, &C});
        }
        EXPECT_EQ(g.clear(B), a_read_elsewhere ? 2u : 3u);
        EXPECT_EQ(g.ids(), rest);
        EXPECT_EQ(g.block.dataflow().edges().size(), a_read_elsewhere ? 2u : 0u);
    }
}

TEST(ClearNode, LeavesCodeNodesWithReadersAndSideEffectsAlone) {
    {
        // The walk starts at the tasklet itself. Its output still feeds B, so the answer is 0 and
        // no exception, with the graph as it was.
        Graph g;
        auto& A = g.access("A");
        auto& B = g.access("B");
        auto& t = g.copy(A, B);
        const auto before = g.shape();
        EXPECT_EQ(g.clear(t), 0u);
        EXPECT_EQ(g.shape(), before);
    }
    {
        // A library node with side effects keeps the memlet into the cleared node, and so the node.
        Graph g;
        // The outputs come before the inputs, and the final true marks the side effects; the block
        // further down leaves it out.
        auto& library = g.builder.add_library_node<TestLibraryNode>(
            g.block, krel::DebugInfo(), std::vector<std::string>{"_out"}, std::vector<std::string>{}, true);
        auto& B = g.access("B");
        g.write(library, B);
        const auto before = g.shape();
        EXPECT_EQ(g.clear(B), 0u);
        EXPECT_EQ(g.shape(), before);
    }
    {
        // Without side effects and with its one output gone, it goes too.
        Graph g;
        auto& library = g.builder.add_library_node<TestLibraryNode>(
            g.block, krel::DebugInfo(), std::vector<std::string>{"_out"}, std::vector<std::string>{"_in"});
        auto& A = g.access("A");
        auto& B = g.access("B");
        g.read(A, library);
        g.write(library, B);
        // The three are B, the library node and A, which loses its last reader when the library
        // node goes.
        EXPECT_EQ(g.clear(B), 3u);
        EXPECT_TRUE(g.ids().empty());
    }
}

TEST(ClearNode, RequestedNodesGoDespiteTheirSideEffects) {
    Graph g;
    auto& X = g.access("X");
    auto& A = g.access("A");
    auto& B = g.access("B");
    g.copy(X, A);
    g.copy(A, B);
    // The set names the nodes the caller wants gone. A is still written by the tasklet behind X,
    // and without the set the walk would stop there after 2 nodes, as ClearingWriters shows for
    // the same chain. With A in the set it goes on to X, and three access nodes and two tasklets
    // make 5.
    EXPECT_EQ(g.builder.clear_node(g.block, B, {&B, &A}), 5u);
    EXPECT_TRUE(g.ids().empty());
}

// X is written by tw into P, a custom access node that answers "remove me too" for its out-edges and
// feeds two tasklets; clearing the end of one branch reaches P while it still feeds the other.
TEST(ClearNode, ARefusedClearLeavesTheGraphAsItWas) {
    Graph g;
    // custom() does not declare the container, so this must come before P is added.
    g.builder.add_container("P", cleanup_float64);
    auto& X = g.access("X");
    auto& P = g.custom<CustomAccessNode>("P", df::remove_edge_and_node);
    auto& B = g.access("B");
    auto& C = g.access("C");
    g.copy(X, P);
    g.copy(P, B);
    auto& t2 = g.copy(P, C);
    // Taken once the graph is complete, for comparison after the refusal. The tasklet and the B at
    // the start of the walk lie before P on its way, so a walk that changed the graph directly
    // would have lost them by the time P refuses.
    const auto before = g.shape();
    try {
        g.clear(B);
        ADD_FAILURE() << "clear_node did not refuse";
    } catch (const std::runtime_error& error) {
        // The id in the message must be the one P has in this graph, since that is the node a
        // caller can look up.
        EXPECT_EQ(std::string(error.what()), "Not yet supported: RemoveNodeAfter with more than 1 edge: #" +
                                                 std::to_string(P.element_id()));
    }
    EXPECT_EQ(g.shape(), before);
    // Equal shapes say nothing about connectors or types, so the whole function is validated too.
    EXPECT_NO_THROW(g.builder.subject().validate());

    // Once P has no other reader, the same clear goes through.
    g.builder.clear_code_node_legacy(g.block, t2);
    // The legacy call took t2 and also C, which had no memlet left. What remains is X, its
    // tasklet, P, its tasklet and B: 5 nodes, with P down to one out-edge so that its verdict can
    // be followed.
    EXPECT_EQ(g.clear(B), 5u);
    EXPECT_TRUE(g.ids().empty());
}

// The same graph with a plain and with a custom access node at its end: the custom one makes the walk
// run on a copy first. Both must come out alike, and the real library node hears of its lost output.
TEST(ClearNode, AWalkRunOnACopyFirstMakesTheSameChanges) {
    for (const bool custom : {false, true}) {
        Graph g;
        // Created with side effects, so it must stay even though its one output loses its memlet.
        auto& library = g.custom<NotifiedLibraryNode>(true);
        // Needed by the custom node. In the other round access("B") finds the container present
        // and does not declare it again.
        g.builder.add_container("B", cleanup_float64);
        df::AccessNode& B = custom ? g.custom<CustomAccessNode>("B", df::remove_edge)
                                   : static_cast<df::AccessNode&>(g.access("B"));
        auto& A = g.access("A");
        auto& D = g.access("D");
        g.write(library, B);
        // A chain with no link to B; it has to come through both kinds of walk untouched.
        auto& t = g.copy(A, D);
        const auto survivors = ids_of({&library, &A, &t, &D});
        // B is the one node removed. The memlet from the library node goes with it but is not
        // counted.
        EXPECT_EQ(g.clear(B), 1u) << custom;
        EXPECT_EQ(g.ids(), survivors) << custom;
        // Read through the reference taken before the clear, so the node in the graph must still
        // be the same object. One entry means the notice neither ended in a clone nor came twice,
        // from the trial and from the real run.
        EXPECT_EQ(library.lost, std::vector<std::string>{"_out"}) << custom;
    }
}

TEST(ClearPtrBorrowEdge, ActsOnTheDestinationsVerdict) {
    {
        // An access node nobody reads goes with its writers: 1 plus what clear_node removed.
        Graph g;
        auto& A = g.access("A");
        auto& t = g.tasklet();
        auto& B = g.access("B");
        g.read(A, t);
        auto& m = g.write(t, B);
        // clear_node would answer 3 here, for B, the tasklet and A; the borrowed memlet itself
        // adds the 1. After the call m refers to a destroyed memlet.
        EXPECT_EQ(g.builder.clear_ptr_borrow_edge(g.block, m), 4u);
        EXPECT_TRUE(g.ids().empty());
    }
    {
        // A tasklet keeps its inputs.
        Graph g;
        auto& A = g.access("A");
        auto& t = g.tasklet();
        auto& m = g.read(A, t);
        const auto before = g.shape();
        // The tasklet refuses to give up the input, so the count is 0 and the memlet m stays in
        // the graph.
        EXPECT_EQ(g.builder.clear_ptr_borrow_edge(g.block, m), 0u);
        EXPECT_EQ(g.shape(), before);
    }
    {
        // An access node with readers lets the memlet go and stays.
        Graph g;
        auto& t = g.tasklet();
        auto& B = g.access("B");
        auto& t2 = g.tasklet();
        auto& m = g.write(t, B);
        g.read(B, t2);
        const auto survivors = ids_of({&t, &B, &t2});
        // The 1 stands for the memlet alone. The tasklet t is left without an output and still
        // stays, because the writers are not followed when the destination survives. The remaining
        // edge is the read of B.
        EXPECT_EQ(g.builder.clear_ptr_borrow_edge(g.block, m), 1u);
        EXPECT_EQ(g.ids(), survivors);
        EXPECT_EQ(g.block.dataflow().edges().size(), 1u);
    }
    {
        // The destination asks to be notified. Its memlet is removed and "_in" reported, yet the
        // result is 0, so a caller cannot take 0 to mean that the graph is unchanged.
        Graph g;
        auto& A = g.access("A");
        auto& library = g.custom<NotifiedLibraryNode>(false);
        auto& m = g.read(A, library);
        const auto survivors = ids_of({&A, &library});
        EXPECT_EQ(g.builder.clear_ptr_borrow_edge(g.block, m), 0u);
        EXPECT_EQ(library.lost, std::vector<std::string>{"_in"});
        EXPECT_EQ(g.ids(), survivors);
        EXPECT_TRUE(g.block.dataflow().edges().empty());
    }
}

TEST(ClearCodeNodeLegacy, RemovesTheNodeAndTheNeighboursLeftAlone) {
    Graph g;
    auto& A = g.access("A");
    auto& C = g.access("C");
    // Three neighbours with two fates: C and B hang on this tasklet alone and go with it, while A
    // also feeds t2 and must stay.
    auto& t = g.adder();
    auto& B = g.access("B");
    auto& D = g.access("D");
    g.read(A, t, "_in1");
    g.read(C, t, "_in2");
    g.write(t, B);
    auto& t2 = g.copy(A, D);
    const auto survivors = ids_of({&A, &t2, &D});
    g.builder.clear_code_node_legacy(g.block, t);
    EXPECT_EQ(g.ids(), survivors);
    // The two memlets left are A to t2 and t2 to D.
    EXPECT_EQ(g.block.dataflow().edges().size(), 2u);
}

// Both walks that remove the writers of an access node stop where the graph still needs a node: at an
// access node that is still written, and at the node itself when it has readers.
TEST(ClearingWriters, StopsWhereNodesAreStillInUse) {
    // clear_node's count, none for the legacy walk.
    using Clear = std::function<std::optional<std::size_t>(Graph&, const df::AccessNode&)>;
    // Both walks sit behind one signature so that the same graphs and expectations serve for each;
    // the name is printed to tell a failure of one from the other.
    const std::vector<std::pair<std::string, Clear>> walks = {
        {"clear_node",
         [](Graph& g, const df::AccessNode& node) {
             return std::optional(g.clear(node));
         }},
        {"clear_access_node_legacy",
         [](Graph& g, const df::AccessNode& node) {
             g.builder.clear_access_node_legacy(g.block, node);
             return std::optional<std::size_t>();
         }},
    };
    for (const auto& [name, clear] : walks) {
        {
            // X, t1, A, tasklet, B: clearing B takes B and the tasklet before it. A then has no
            // reader but is still written by t1, so it stays along with everything upstream.
            Graph g;
            auto& X = g.access("X");
            auto& A = g.access("A");
            auto& B = g.access("B");
            auto& t1 = g.copy(X, A);
            g.copy(A, B);
            const auto survivors = ids_of({&X, &t1, &A});
            // The legacy walk gives no count, so value_or supplies the expected 2 and the check
            // passes; for that walk the remaining graph is what is tested.
            EXPECT_EQ(clear(g, B).value_or(2), 2u) << name;
            EXPECT_EQ(g.ids(), survivors) << name;
            EXPECT_EQ(g.block.dataflow().edges().size(), 2u) << name;
        }
        {
            // Here the cleared node has a reader itself. The 2 removed nodes are its writer and A,
            // while B stays with in-degree 0 and keeps its memlet to t3.
            Graph g;
            auto& A = g.access("A");
            auto& B = g.access("B");
            auto& C = g.access("C");
            g.copy(A, B);
            auto& t3 = g.copy(B, C);
            const auto survivors = ids_of({&B, &t3, &C});
            EXPECT_EQ(clear(g, B).value_or(2), 2u) << name;
            EXPECT_EQ(g.ids(), survivors) << name;
            EXPECT_EQ(g.block.dataflow().in_degree(B), 0u) << name;
            EXPECT_EQ(g.block.dataflow().out_degree(B), 1u) << name;
        }
    }
}

TEST(ClearAccessNodeLegacy, RefusesToRemoveAProducerThatFeedsOthers) {
    Graph g;
    auto& A = g.access("A");
    auto& t = g.tasklet();
    auto& B = g.access("B");
    auto& D = g.access("D");
    g.read(A, t);
    g.write(t, B);
    // A second memlet from the same output. Removing t for the sake of B would leave D without its
    // writer.
    g.write(t, D);
    const auto before = g.shape();
    EXPECT_EQ(refusal_of([&] { g.builder.clear_access_node_legacy(g.block, B); }),
              "StructuredKRELBuilder: Cannot clear the writers of access node #" +
                  std::to_string(B.element_id()) + ": node #" + std::to_string(t.element_id()) +
                  " also feeds other nodes");
    // The refusal has to come before the first removal, so B and its memlet are still there.
    EXPECT_EQ(g.shape(), before);
}

TEST(MergeSinks, OneSinkPerContainerWithAllWriters) {
    Graph g;
    // Declared by hand because access would make it a scalar; two elements let the writers hit
    // different places, and the merged node must keep both subsets.
    g.builder.add_container("x", krel::types::Array(cleanup_float64, sym::integer(2)));
    auto& t1 = g.tasklet();
    auto& t2 = g.tasklet();
    auto& x1 = g.builder.add_access(g.block, "x", krel::DebugInfo("f.py", 1, 1, 1, 4));
    auto& x2 = g.builder.add_access(g.block, "x", krel::DebugInfo("f.py", 5, 1, 5, 4));
    auto& x3 = g.builder.add_access(g.block, "x");
    auto& t3 = g.tasklet();
    auto& y = g.access("y");
    g.builder.add_computational_memlet(g.block, t1, "_out", x1, {sym::integer(0)});
    g.builder.add_computational_memlet(g.block, t2, "_out", x2, {sym::integer(1)});
    g.builder.add_computational_memlet(g.block, x3, t3, "_in", {sym::integer(0)});
    g.write(t3, y);

    g.builder.merge_sinks(g.block);
    const auto& graph = g.block.dataflow();
    std::vector<const df::AccessNode*> sinks_of_x;
    // sinks() also yields y, so the nodes are filtered by kind and container.
    for (const auto* node : graph.sinks()) {
        const auto* access = dynamic_cast<const df::AccessNode*>(node);
        if (access != nullptr && access->data() == "x") {
            sinks_of_x.push_back(access);
        }
    }
    // An assertion that ends the test, because front() on an empty vector would be undefined.
    ASSERT_EQ(sinks_of_x.size(), 1u);
    const df::AccessNode& sink = *sinks_of_x.front();
    // Which of the two nodes survives is left open.
    EXPECT_TRUE(&sink == &x1 || &sink == &x2);
    std::set<std::string> writes;
    for (const auto& memlet : graph.in_edges(sink)) {
        // Gives texts such as "2_out>void[0]" for a memlet from node 2 to element 0. Both writers
        // with their own index must appear; a merge that kept one subset for both would fail here.
        writes.insert(std::to_string(memlet.src().element_id()) + memlet.src_conn() + ">" +
                      memlet.dst_conn() + "[" + memlet.subset()[0]->__str__() + "]");
    }
    const auto id1 = std::to_string(t1.element_id());
    const auto id2 = std::to_string(t2.element_id());
    EXPECT_EQ(writes, (std::set<std::string>{id1 + "_out>void[0]", id2 + "_out>void[1]"}));
    EXPECT_EQ(sink.debug_info().start_line(), 1u);
    EXPECT_EQ(sink.debug_info().end_line(), 5u);
    // The node of x that is read was no sink and stays with its reader.
    EXPECT_EQ(graph.out_degree(x3), 1u);
    // Seven nodes before the merge, six after: three tasklets, one written x, the x that is read,
    // and y.
    EXPECT_EQ(graph.nodes().size(), 6u);
}

TEST(MergeSiblings, MovesReadsAndLibraryWritesOntoTheNode) {
    Graph g;
    auto& a1 = g.access("x", krel::DebugInfo("f.py", 2, 1, 2, 9));
    auto& a2 = g.access("x", krel::DebugInfo("f.py", 7, 1, 7, 9));
    auto& other = g.access("z");
    auto& t = g.adder();
    auto& out = g.access("y");
    g.read(a1, t, "_in1");
    g.read(a2, t, "_in2");
    g.write(t, out);
    auto& t2 = g.tasklet();
    g.read(other, t2);
    g.write(t2, g.access("w"));
    // A library node writing x through both nodes.
    auto& library = g.builder.add_library_node<TestLibraryNode>(
        g.block, krel::DebugInfo(), std::vector<std::string>{"_o1", "_o2"}, std::vector<std::string>{});
    auto& b1 = g.access("v");
    // A second node for the container of b1, fed by the other output of the same library node.
    auto& b2 = g.access("v");
    g.write(library, b1, "_o1");
    g.write(library, b2, "_o2");

    // Acts on the container of the node passed in: the z and v nodes are not touched by this call.
    g.builder.merge_siblings(a1);
    const auto& graph = g.block.dataflow();
    EXPECT_EQ(graph.out_degree(a1), 2u);
    EXPECT_EQ(graph.out_degree(a2), 0u);
    // The moved read keeps its connector, so the adder still gets both operands, now both from a1.
    EXPECT_EQ(graph.in_edge_for_connector(t, "_in2")->src().element_id(), a1.element_id());
    EXPECT_EQ(a1.debug_info().start_line(), 2u);
    EXPECT_EQ(a1.debug_info().end_line(), 7u);
    EXPECT_EQ(graph.out_degree(other), 1u);
    // Siblings stay, even without memlets.
    EXPECT_EQ(graph.nodes().size(), 10u);

    g.builder.merge_siblings(b1);
    // Writes move as well. The two memlets now join the same pair of nodes and differ by source
    // connector alone, so both names must survive.
    EXPECT_EQ(graph.in_degree(b1), 2u);
    EXPECT_EQ(graph.in_degree(b2), 0u);
    std::set<std::string> connectors;
    for (const auto& memlet : graph.in_edges(b1)) {
        connectors.insert(memlet.src_conn());
    }
    EXPECT_EQ(connectors, (std::set<std::string>{"_o1", "_o2"}));
}

TEST(MergeSiblings, OnlyInsideABlock) {
    // The graph of a State has the state as its parent and not a block; the graph below has no
    // parent at all. Both must be refused with the same message.
    krel::control_flow::State state(1, krel::DebugInfo(), krel::graph::Vertex());
    krel::graph::Graph unused;
    // The nodes need some vertex to be constructed, and this one belongs to an unrelated graph.
    // They are not entered in the graphs they refer to, so the parent has to be checked before any
    // search for siblings.
    const auto vertex = boost::add_vertex(unused);
    df::AccessNode in_state(2, krel::DebugInfo(), vertex, state.dataflow(), "x");
    df::DataFlowGraph orphan(nullptr);
    df::AccessNode in_orphan(3, krel::DebugInfo(), vertex, orphan, "x");
    auto builder = new_builder();
    for (df::AccessNode* node : {&in_state, &in_orphan}) {
        EXPECT_EQ(refusal_of([&] { builder.merge_siblings(*node); }),
                  "Parent of user graph must be a block!");
    }
}

TEST(ReplaceMemletSrcWithConstant, TheSourceGoesWithItsLastMemlet) {
    for (const bool second_reader : {false, true}) {
        Graph g;
        auto& A = g.access("A");
        // Copied now, since A is destroyed by the call when m was its last memlet.
        const auto a_id = A.element_id();
        auto& t = g.adder();
        // The new constant node and the new memlet are both expected to take over this debug info.
        auto& m = g.builder.add_computational_memlet(g.block, A, t, "_in1", {}, cleanup_float64,
                                                     krel::DebugInfo("f.py", 4, 2, 4, 8));
        if (second_reader) {
            g.read(A, t, "_in2");
        }
        const Scalar int64(PrimitiveType::Int64);
        // The type passed in differs from the float64 of m, so the checks below show that the node
        // and the memlet follow the argument and not the old memlet.
        auto& replaced = g.builder.replace_memlet_src_with_constant(g.block, m, "7", int64);
        const auto& constant = dynamic_cast<const df::ConstantNode&>(replaced.src());
        EXPECT_EQ(constant.data(), "7");
        EXPECT_EQ(constant.type(), int64);
        EXPECT_EQ(constant.debug_info().start_line(), 4u);
        EXPECT_EQ(replaced.src_conn(), "void");
        // Compared by address: the reader is the same tasklet as before and not a new one.
        EXPECT_EQ(&replaced.dst(), &t);
        EXPECT_EQ(replaced.dst_conn(), "_in1");
        EXPECT_EQ(replaced.base_type(), int64);
        EXPECT_EQ(replaced.debug_info().end_column(), 8u);
        // Index 0 is "_in1", the first input of the adder.
        EXPECT_TRUE(t.has_constant_input(0));
        EXPECT_EQ(g.ids().count(a_id), second_reader ? 1u : 0u);
        // Without a second reader the adder and the constant remain; with one, A stays as the
        // source of "_in2" and makes it 3.
        EXPECT_EQ(g.block.dataflow().nodes().size(), second_reader ? 3u : 2u);
    }
}

}  // namespace
