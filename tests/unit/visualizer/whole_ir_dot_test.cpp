/*
 * Builds one complete structured program, a loop nest around a tasklet followed by a library call
 * and a return, and compares its entire DOT drawing with a fixed text. The builder hands out
 * element ids as things are added, and these ids become node and cluster names, so the order of
 * the builder calls is part of what is tested. The finished text also goes through
 * expect_valid_dot.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dot_check.h"
#include "krel/ir/types/pointer.h"
#include "sketch.h"
#include "tests/unit/data_flow/graph_fixture.h"

namespace krel::testing {
namespace {

using builder::StructuredKRELBuilder;

TEST(WholeIrDot, LoopNestWithATaskletThenALibraryNode) {
    StructuredKRELBuilder builder("scale", FunctionType_CPU);
    const types::Scalar int64(PrimitiveType::Int64);
    const types::Scalar real(PrimitiveType::Double);
    const types::Pointer reals(real);
    // The flag shows in the drawing: A, added with true, has a plain outline, while D, added
    // without it, is dashed.
    builder.add_container("N", int64, true);
    builder.add_container("A", reals, true);
    builder.add_container("D", reals);
    StructuredKREL& ir = builder.subject();
    const auto i = sym::symbol("i"), j = sym::symbol("j"), N = sym::symbol("N");

    auto& rows = builder.add_for(ir.root(), i, sym::Lt(i, N), sym::zero(), sym::add(i, sym::one()));
    auto& columns = builder.add_for(rows.root(), j, sym::Lt(j, N), sym::zero(), sym::add(j, sym::one()));
    auto& body = builder.add_block(columns.root());
    auto& in = builder.add_access(body, "A");
    auto& two = builder.add_constant(body, "2.0", real);
    auto& times = builder.add_tasklet(body, df::TaskletCode::fp_mul, "_out", {"_in1", "_in2"});
    auto& out = builder.add_access(body, "A");
    // Built as i*N + j but printed as "j + N*i", since the symbolic library picks its own order of
    // terms.
    const sym::Expression element = sym::add(sym::mul(i, N), j);
    // Memlets use up ids as well: the nodes of this block are 6 to 9, the three memlets take 10 to
    // 12, and the next block is therefore 13.
    builder.add_computational_memlet(body, in, times, "_in1", {element});
    // A constant has nothing to index, so the subset is empty and the label reads "_in2 = 2.0".
    builder.add_computational_memlet(body, two, times, "_in2", {});
    builder.add_computational_memlet(body, times, "_out", out, {element});

    auto& call = builder.add_block(ir.root());
    auto& source = builder.add_access(call, "A");
    // Only X is connected below. Y is at index 1 of the inputs, which gives the names id15_in1 and
    // "1:Y".
    auto& node = builder.add_library_node<TestLibraryNode>(
        call, DebugInfo(), std::vector<std::string>{"_out"}, std::vector<std::string>{"X", "Y"}, false);
    auto& result = builder.add_access(call, "D");
    // An empty subset with the pointer type passes the pointer itself, so the label is "X = A"
    // without brackets.
    builder.add_computational_memlet(call, source, node, "X", {}, reals);
    builder.add_computational_memlet(call, node, "_out", result, {}, reals);
    // An empty return value leaves just " return " as the label. The node has no cluster around
    // it, so the edge leading to it carries ltail but no lhead.
    builder.add_return(ir.root(), "");

    // Blocks with nodes are anchored at their first node; the unfed input Y gets a placeholder.
    const std::string expected = R"dot(digraph scale {
    graph [compound=true];
    subgraph cluster_scale {
        node [style=filled,fillcolor=white];
        style=filled;color=lightblue;label="";
        subgraph cluster_for_1 {
            style=filled;shape=box;fillcolor=white;color=black;label="#1 for: i = 0; i < N; i = 1 + i";
            for_1 [shape=point,style=invis,label=""];
            subgraph cluster_for_3 {
                style=filled;shape=box;fillcolor=white;color=black;label="#3 for: j = 0; j < N; j = 1 + j";
                for_3 [shape=point,style=invis,label=""];
                subgraph cluster_block_5 {
                    style=filled;shape=box;fillcolor=white;color=black;label="#5 ";
                    id6 [penwidth=3.0,label="A"];
                    id7 [penwidth=3.0,style="dashed,filled",label="2.0"];
                    id8 [shape=octagon,label="_out = *(_in1, _in2)"];
                    id6 -> id8 [label="   _in1 = A[j + N*i]   "];
                    id7 -> id8 [label="   _in2 = 2.0   "];
                    id9 [penwidth=3.0,label="A"];
                    id8 -> id9 [label="   A[j + N*i] = _out   "];
                }
            }
        }
        subgraph cluster_block_13 {
            style=filled;shape=box;fillcolor=white;color=black;label="#13 ";
            id14 [penwidth=3.0,label="A"];
            id15 [shape=doubleoctagon,label="TestNode"];
            id14 -> id15 [label="   X = A   "];
            id15_in1 [style="invis", label=""];
            id15_in1 -> id15 [style="dotted", label="1:Y"];
            id16 [penwidth=3.0,style="dashed,filled",label="D"];
            id15 -> id16 [label="   D = _out   "];
        }
        for_1 -> id14 [ltail="cluster_for_1",lhead="cluster_block_13",minlen=3];
        return_19 [shape=cds,label=" return "];
        id14 -> return_19 [ltail="cluster_block_13",minlen=3];
    }
}
)dot";
    // The edges between the top-level parts follow program order, loop to call block to return.
    // DOT edges join nodes, not clusters, so each one names a node inside and uses ltail and
    // lhead, which need compound=true, to end at the cluster's border.
    const std::string text = draw(ir);
    EXPECT_EQ(text, expected);
    expect_valid_dot(text);
}

}  // namespace
}  // namespace krel::testing
