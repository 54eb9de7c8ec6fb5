/*
 * Builds small state machines, draws them with DotVisualizer and compares the resulting DOT text,
 * either as a whole or by searching for one label. The helper runs the visualizer to completion
 * before reading its stream. State numbers in the output start at 1 and follow the order of the
 * add calls, so reordering those calls changes the expected strings.
 */
#include <gtest/gtest.h>

#include <string>

#include "dot_check.h"
#include "krel/testing/unstructured_krel.h"
#include "krel/visualizer/dot_visualizer.h"

namespace krel::testing {
namespace {

std::string draw_unstructured(const KREL& ir) {
    visualizer::DotVisualizer visualizer(ir);
    visualizer.visualize();
    return visualizer.stream().str();
}

TEST(UnstructuredDot, StatesTransitionsAndAReturn) {
    TestUnstructuredKREL ir;
    // Set to a text that must not appear: the graph header below still reads "digraph KREL".
    ir.name("any name: the graph is always KREL");
    const auto i = sym::symbol("i"), N = sym::symbol("N");
    cf::State& entry = ir.add_state();
    cf::State& loop = ir.add_state();
    cf::ReturnState& exit = ir.add_return("x");
    ir.add_transition(entry, loop, sym::__true__(), {{i, sym::zero()}});
    // Source and target are the same state, so the expected edge has no ltail or lhead.
    ir.add_transition(loop, loop, sym::Lt(i, N), {{i, sym::add(i, sym::one())}});
    ir.add_transition(loop, exit, sym::Le(N, i));
    // With neither condition nor assignments, the edge still gets a label, but an empty one.
    ir.add_transition(exit, entry);

    // In this raw string \n stays a backslash and an n, which is how a DOT label writes a line
    // break. The first edge shows only "{i = 0}" because a true condition is left out.
    const std::string expected = R"(digraph KREL {
    graph [compound=true];
    node [style=filled,fillcolor=white];
    subgraph cluster_state_1 {
        style=filled;fillcolor=white;color=black;label="State 1";
        state_1 [shape=point,style=invis;label=""];
        state_1 [shape=point,style=invis,label=""];
    }
    subgraph cluster_state_2 {
        style=filled;fillcolor=white;color=black;label="State 2";
        state_2 [shape=point,style=invis;label=""];
        state_2 [shape=point,style=invis,label=""];
    }
    subgraph cluster_state_3 {
        style=filled;fillcolor=white;color=black;label="State 3";
        state_3 [shape=cds,label=" return x "];
    }
    state_1 -> state_2 [ltail=cluster_state_1,lhead=cluster_state_2,label="{i = 0}"];
    state_2 -> state_2 [label="i < N,\n{i = 1 + i}"];
    state_2 -> state_3 [ltail=cluster_state_2,lhead=cluster_state_3,label="N <= i"];
    state_3 -> state_1 [ltail=cluster_state_3,lhead=cluster_state_1,label=""];
}
)";
    const std::string text = draw_unstructured(ir);
    EXPECT_EQ(text, expected);
    expect_valid_dot(text);
}

TEST(UnstructuredDot, WithoutStatesOnlyTheFrame) {
    TestUnstructuredKREL ir;
    EXPECT_EQ(draw_unstructured(ir),
              "digraph KREL {\n    graph [compound=true];\n    node [style=filled,fillcolor=white];\n}\n");
}

TEST(UnstructuredDot, AssignmentsAreSortedByName) {
    TestUnstructuredKREL ir;
    const auto a = sym::symbol("a"), b = sym::symbol("b"), c = sym::symbol("c");
    cf::State& from = ir.add_state();
    cf::State& to = ir.add_state();
    // Given in the order c, a, b, while the label must list a, b, c.
    ir.add_transition(from, to, sym::__true__(), {{c, sym::one()}, {a, b}, {b, sym::integer(2)}});
    const std::string text = draw_unstructured(ir);
    EXPECT_NE(text.find("label=\"{a = b; b = 2; c = 1}\"];"), std::string::npos) << text;
}

TEST(UnstructuredDot, OddNamesInConditionsAssignmentsAndReturnsStayText) {
    TestUnstructuredKREL ir;
    // Left unescaped, the quote in this name would close the label and the rest would be read as
    // DOT attributes.
    const auto odd = sym::symbol("n\"] [color=red");
    const auto slash = sym::symbol("s\\");
    cf::State& from = ir.add_state();
    cf::ReturnState& to = ir.add_return("r\" \\");
    ir.add_transition(from, to, sym::Lt(slash, odd), {{slash, odd}});
    const std::string text = draw_unstructured(ir);
    EXPECT_NE(text.find("state_2 [shape=cds,label=\" return r\\\" \\\\ \"];"), std::string::npos) << text;
    EXPECT_NE(text.find("label=\"s\\\\ < n\\\"] [color=red,\\n{s\\\\ = n\\\"] [color=red}\"];"),
              std::string::npos)
        << text;
    expect_valid_dot(text);
}

}  // namespace
}  // namespace krel::testing
