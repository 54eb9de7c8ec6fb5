/*
 * Builds structured functions, draws them as nested DOT clusters and compares the text in full or
 * in telling parts. The numbers in names such as if_1 or block_5 are element ids, handed out in
 * the order of the builder calls with the root as 0; loop bodies and cases take one too, so an
 * added call shifts those after it. Consecutive elements of a sequence are joined by an edge
 * between nodes, with ltail and lhead naming the cluster where an end is one. The drawings are
 * also given to dot in nearly all cases, and the final test confirms that this check can fail.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dot_check.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/types/pointer.h"
#include "sketch.h"

namespace krel::testing {
namespace {

using builder::StructuredKRELBuilder;

// Counts overlapping matches too, since the search resumes one character after the start of the
// last match: "aa" occurs twice in "aaa".
int count(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

TEST(StructuredDot, BranchBetweenAReturnAndABlock) {
    SketchKREL ir("branchy");
    StructuredKRELBuilder builder(ir);
    const auto N = sym::symbol("N");
    auto& branch = builder.add_if_else(ir.root());
    // The branch takes id 1 and its first case 2, so this return is 3. The second case takes 4 and
    // its block 5, which leaves 6 for the return after the branch.
    builder.add_return(builder.add_case(branch, sym::Lt(N, sym::integer(10))), "");
    builder.add_block(builder.add_case(branch, sym::Ge(N, sym::integer(10))));
    builder.add_return(ir.root(), "");

    // Case clusters are numbered by position, cluster_if_1_0 and cluster_if_1_1, not by id. N >=
    // 10 is printed as 10 <= N. The cases are alternatives and get no edge between them; the edge
    // to return_6 has ltail but no lhead, because a return is a plain node and not a cluster.
    const std::string expected = R"(digraph branchy {
    graph [compound=true];
    subgraph cluster_branchy {
        node [style=filled,fillcolor=white];
        style=filled;color=lightblue;label="";
        subgraph cluster_if_1 {
            style=filled;shape=box;fillcolor=white;color=black;label="#1 if:";
            if_1 [shape=point,style=invis,label=""];
            subgraph cluster_if_1_0 {
                style=filled;shape=box;fillcolor=white;color=black;label="N < 10";
                return_3 [shape=cds,label=" return "];
            }
            subgraph cluster_if_1_1 {
                style=filled;shape=box;fillcolor=white;color=black;label="10 <= N";
                subgraph cluster_block_5 {
                    style=filled;shape=box;fillcolor=white;color=black;label="#5 ";
                    block_5 [shape=point,style=invis,label=""];
                }
            }
        }
        return_6 [shape=cds,label=" return "];
        if_1 -> return_6 [ltail="cluster_if_1",minlen=3];
    }
}
)";
    const std::string text = draw(ir);
    EXPECT_EQ(text, expected);
    expect_valid_dot(text);
}

TEST(StructuredDot, LoopsJumpsAndAssignments) {
    SketchKREL ir("loops");
    StructuredKRELBuilder builder(ir);
    const auto i = sym::symbol("i"), j = sym::symbol("j"), N = sym::symbol("N");
    // The arguments after the loop variable are the condition, the start value and the update,
    // while the label prints them in the order of a C loop head: i = 0; i < N; i = 1 + i.
    auto& outer = builder.add_for(ir.root(), i, sym::Lt(i, N), sym::zero(), sym::add(i, sym::one()));
    auto& spin = builder.add_while(outer.root());
    builder.add_continue(spin.root());
    builder.add_break(spin.root());
    // The label lists N before j although j comes first here, so it does not follow this order.
    // The product i * i is printed as i**2.
    builder.add_assignments(outer.root(), {{j, sym::add(i, sym::integer(2))}, {N, sym::mul(i, i)}});
    // This text appears in brackets in the map's label.
    scf::ScheduleType parallel("CPU_PARALLEL", scf::ScheduleTypeCategory_Parallelizer);
    auto& map = builder.add_map(ir.root(), j, sym::Lt(j, N), sym::zero(), sym::add(j, sym::one()), parallel);
    // Without assignments there is no record to draw, so the cluster holds only an invisible
    // point.
    builder.add_assignments(map.root(), {});
    // The reductions are printed as operation and container in the order given, {add: s, max: m}.
    // The body is left empty and so shows up as the cluster of empty sequence 12.
    builder.add_reduce(ir.root(), i, sym::Lt(i, N), sym::zero(), sym::add(i, sym::one()),
                       {{scf::ReductionOperation_Add, "s"}, {scf::ReductionOperation_Max, "m"}},
                       scf::ScheduleType_Sequential::create());

    // Ids: for 1 (body 2), while 3 (body 4), continue 5, break 6, assignments 7, map 8 (body 9),
    // assignments 10, reduce 11 (body 12, empty).
    const std::string expected = R"(digraph loops {
    graph [compound=true];
    subgraph cluster_loops {
        node [style=filled,fillcolor=white];
        style=filled;color=lightblue;label="";
        subgraph cluster_for_1 {
            style=filled;shape=box;fillcolor=white;color=black;label="#1 for: i = 0; i < N; i = 1 + i";
            for_1 [shape=point,style=invis,label=""];
            subgraph cluster_while_3 {
                style=filled;shape=box;fillcolor=white;color=black;label="#3 while:";
                while_3 [shape=point,style=invis,label=""];
                cont_5 [shape=cds,label=" continue  "];
                break_6 [shape=cds,label=" break  "];
                cont_5 -> break_6 [minlen=3];
            }
            subgraph cluster_assign_7 {
                style=filled;shape=box;fillcolor=white;color=black;label="#7 assign:";
                assign_7 [shape=record,color=transparent,label="{N = i**2 | j = 2 + i}"];
            }
            while_3 -> assign_7 [ltail="cluster_while_3",lhead="cluster_assign_7",minlen=3];
        }
        subgraph cluster_map_8 {
            style=filled;shape=box;fillcolor=white;color=black;label="#8 map [CPU_PARALLEL]: j = 0; j < N; j = 1 + j";
            map_8 [shape=point,style=invis,label=""];
            subgraph cluster_assign_10 {
                style=filled;shape=box;fillcolor=white;color=black;label="#10 assign:";
                assign_10 [shape=point,style=invis,label=""];
            }
        }
        for_1 -> map_8 [ltail="cluster_for_1",lhead="cluster_map_8",minlen=3];
        subgraph cluster_reduce_11 {
            style=filled;shape=box;fillcolor=white;color=black;label="#11 reduce [SEQUENTIAL] {add: s, max: m}: i = 0; i < N; i = 1 + i";
            reduce_11 [shape=point,style=invis,label=""];
            subgraph cluster_empty_seq_12 {
                style=filled;shape=box;fillcolor=white;color=black;label="Seq #12 ";
                empty_seq_12 [shape=point,style=invis,label=""];
            }
        }
        map_8 -> reduce_11 [ltail="cluster_map_8",lhead="cluster_reduce_11",minlen=3];
    }
}
)";
    // Both clusters and plain nodes are chained here: while_3 -> assign_7 needs ltail and lhead,
    // whereas cont_5 -> break_6 joins two plain nodes and needs neither.
    const std::string text = draw(ir);
    EXPECT_EQ(text, expected);
    expect_valid_dot(text);
}

TEST(StructuredDot, EmptyRootIsAnEmptySequenceCluster) {
    SketchKREL ir;
    const std::string text = draw(ir);
    // The indentation is part of the search text, which pins the cluster directly inside the
    // function's own cluster.
    EXPECT_NE(text.find("        subgraph cluster_empty_seq_0 {\n"
                        "            style=filled;shape=box;fillcolor=white;color=black;label=\"Seq #0 \";\n"
                        "            empty_seq_0 [shape=point,style=invis,label=\"\"];\n"
                        "        }\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(count(text, "->"), 0);
    expect_valid_dot(text);
}

TEST(StructuredDot, GraphNameIsSanitisedAndQuotedWhereDotNeedsIt) {
    struct Case {
        std::string name;
        std::string header;
        std::string cluster;
    };
    // A run of unsuitable bytes becomes one underscore, so the two bytes C3 A9 in the fifth name
    // leave a single one. Node is quoted because DOT keywords are matched in any letter case. The
    // cluster names need no quotes, since their prefix keeps them from starting with a digit or
    // being a keyword.
    const Case cases[] = {
        {"fwd-pass.3", "digraph fwd_pass_3 {\n", "subgraph cluster_fwd_pass_3 {\n"},
        {"a  b", "digraph a_b {\n", "subgraph cluster_a_b {\n"},
        {"", "digraph  {\n", "subgraph cluster_ {\n"},
        {"../../etc/passwd", "digraph _etc_passwd {\n", "subgraph cluster__etc_passwd {\n"},
        {"k\xC3\xA9rnel", "digraph k_rnel {\n", "subgraph cluster_k_rnel {\n"},
        // A bare DOT identifier cannot start with a digit nor be a keyword.
        {"3mm", "digraph \"3mm\" {\n", "subgraph cluster_3mm {\n"},
        {"Node", "digraph \"Node\" {\n", "subgraph cluster_Node {\n"},
        {"subgraph", "digraph \"subgraph\" {\n", "subgraph cluster_subgraph {\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SketchKREL ir(c.name);
        const std::string text = draw(ir);
        // Only the start of the text is compared; substr from position 0 is valid even on a text
        // shorter than the header.
        EXPECT_EQ(text.substr(0, c.header.size()), c.header);
        EXPECT_NE(text.find("    " + c.cluster), std::string::npos) << text;
        expect_valid_dot(text);
    }
}

TEST(StructuredDot, ConsecutiveElementsAreChainedOnceAcrossClusterBorders) {
    // The edges field is the complete list for a case and not a sample, because the loop below
    // also compares the total number of edges.
    struct Case {
        std::string what;
        std::function<void(StructuredKRELBuilder&, scf::Sequence&)> build;
        std::vector<std::string> edges;
    };
    // Two of the builders below capture this by reference, so it has to outlive the loop that
    // calls them.
    const auto i = sym::symbol("i");
    const Case cases[] = {
        {"two returns",
         [](StructuredKRELBuilder& b, scf::Sequence& root) {
             b.add_return(root, "");
             b.add_return(root, "");
         },
         {"return_1 -> return_2 [minlen=3];"}},
        {"loop then empty block",
         [&](StructuredKRELBuilder& b, scf::Sequence& root) {
             // The loop takes id 1 and its body 2, hence block_3 in the expected edge.
             b.add_for(root, i, sym::Lt(i, sym::integer(4)), sym::zero(), sym::add(i, sym::one()));
             b.add_block(root);
         },
         {"for_1 -> block_3 [ltail=\"cluster_for_1\",lhead=\"cluster_block_3\",minlen=3];"}},
        {"nested sequence joins its siblings",
         [](StructuredKRELBuilder& b, scf::Sequence& root) {
             b.add_return(root, "");
             // This sequence takes id 2 but leaves no trace in the drawing: its break and continue
             // are chained straight between the two returns, as if they stood in the root.
             auto& inner = b.add_sequence(root);
             b.add_break(inner);
             b.add_continue(inner);
             b.add_return(root, "");
         },
         {"return_1 -> break_3 [minlen=3];", "break_3 -> cont_4 [minlen=3];",
          "cont_4 -> return_5 [minlen=3];"}},
        {"loop body with one element draws no edge inside",
         [&](StructuredKRELBuilder& b, scf::Sequence& root) {
             b.add_break(root);
             auto& loop =
                 b.add_for(root, i, sym::Lt(i, sym::integer(4)), sym::zero(), sym::add(i, sym::one()));
             // This return has id 4 and no neighbour in the loop body, so it appears in no edge.
             // The chain of the root runs from the loop to cont_5 past it.
             b.add_return(loop.root(), "");
             b.add_continue(root);
         },
         {"break_1 -> for_2 [lhead=\"cluster_for_2\",minlen=3];",
          "for_2 -> cont_5 [ltail=\"cluster_for_2\",minlen=3];"}},
        {"empty nested sequence is a cluster of its own",
         [](StructuredKRELBuilder& b, scf::Sequence& root) {
             b.add_return(root, "");
             // Unlike a filled nested sequence, an empty one has no element to link to, so it gets
             // a cluster and a point for the edge to end at.
             b.add_sequence(root);
         },
         {"return_1 -> empty_seq_2 [lhead=\"cluster_empty_seq_2\",minlen=3];"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SketchKREL ir;
        StructuredKRELBuilder builder(ir);
        c.build(builder, ir.root());
        const std::string text = draw(ir);
        // Catches surplus edges, which the search for the expected ones alone would miss.
        EXPECT_EQ(count(text, " -> "), static_cast<int>(c.edges.size())) << text;
        for (const std::string& edge : c.edges) {
            // Exactly one match is required, so an edge drawn twice fails as well.
            EXPECT_EQ(count(text, edge), 1) << edge << "\n" << text;
        }
        expect_valid_dot(text);
    }
}

TEST(StructuredDot, IfElseWithoutCasesDrawsOnlyItsAnchor) {
    SketchKREL ir;
    StructuredKRELBuilder builder(ir);
    builder.add_if_else(ir.root());
    const std::string text = draw(ir);
    // The closing brace right after the anchor shows that nothing else is drawn in the cluster.
    EXPECT_NE(
        text.find("label=\"#1 if:\";\n            if_1 [shape=point,style=invis,label=\"\"];\n        }\n"),
        std::string::npos)
        << text;
    // Case clusters would be named with this prefix followed by their position.
    EXPECT_EQ(count(text, "cluster_if_1_"), 0);
    expect_valid_dot(text);
}

TEST(StructuredDot, WithoutElementIdsLabelsOmitThem) {
    SketchKREL ir;
    StructuredKRELBuilder builder(ir);
    builder.add_block(ir.root());
    builder.add_sequence(ir.root());
    ProbeVisualizer visualizer(ir);
    // Has to be set before visualize(), which writes the labels. A ProbeVisualizer is needed
    // because draw() makes its own visualizer with the default setting.
    visualizer.show_element_ids_ = false;
    visualizer.visualize();
    const std::string text = visualizer.take();
    // The ids vanish from the labels only. Cluster and node names keep them, as edges refer to
    // elements by these names.
    EXPECT_NE(
        text.find(
            "subgraph cluster_block_1 {\n            style=filled;shape=box;fillcolor=white;color=black;"
            "label=\"\";\n"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("subgraph cluster_empty_seq_2 {\n            style=filled;shape=box;fillcolor=white;"
                        "color=black;label=\"\";\n"),
              std::string::npos)
        << text;
}

TEST(StructuredDot, ScopesAreBalancedAfterADrawing) {
    SketchKREL ir;
    StructuredKRELBuilder builder(ir);
    const auto i = sym::symbol("i");
    auto& loop =
        builder.add_for(ir.root(), i, sym::Lt(i, sym::integer(4)), sym::zero(), sym::add(i, sym::one()));
    // Nests a branch and a case inside the loop, so that several scopes are opened and have to be
    // closed again.
    auto& branch = builder.add_if_else(loop.root());
    builder.add_break(builder.add_case(branch, sym::Lt(i, sym::integer(2))));
    ProbeVisualizer visualizer(ir);
    visualizer.visualize();
    // One scope, the outermost, remains after a drawing; more would mean that some element did not
    // close its own.
    EXPECT_EQ(visualizer.chain_scopes_.size(), 1u);
    // The last scope cannot be left. The refused call does not remove it either, as the next line
    // shows.
    EXPECT_THROW(visualizer.exit_scope(), std::logic_error);
    // The result is the depth after entering: the one scope that remained plus the new one.
    EXPECT_EQ(visualizer.enter_scope(), 2);
}

// Texts that DOT gives a meaning to still come out as text: nothing closes a label early, adds an
// attribute or breaks a record. Loop variables, assignment symbols and reduction containers pass the
// name rule, so the hostile texts stand where the IR keeps text free: symbols in conditions and values,
// return data, the schedule value and the function's name.
TEST(StructuredDot, QuotesBracesAndBackslashesInNamesKeepTheFileValid) {
    // Tries to close the label, start another node with its own attributes and end on a lone
    // backslash, which would swallow the closing quote if it were not doubled.
    const std::string evil = "x\"] ; n [label=\"boom\"] {a|b} <p> \\";
    SketchKREL ir("say \"hi\" {to} \\ all");
    StructuredKRELBuilder builder(ir);
    // Holds the characters that matter in a quoted string and those that matter in a record, so
    // one symbol tests both kinds of label.
    const auto odd = sym::symbol("n\"{|}<>\\");
    const auto i = sym::symbol("i");
    auto& loop = builder.add_for(ir.root(), i, sym::Lt(i, odd), sym::zero(), sym::add(i, sym::one()));
    auto& branch = builder.add_if_else(loop.root());
    auto& taken = builder.add_case(branch, sym::Lt(odd, sym::integer(3)));
    // Assignments are drawn in a record-shaped node, where braces, bars and angle brackets divide
    // fields, so they need escapes that an ordinary label does not.
    builder.add_assignments(taken, {{sym::symbol("k"), sym::add(odd, sym::one())}});
    builder.add_return(taken, evil);
    scf::ScheduleType schedule("S\"\\", scf::ScheduleTypeCategory_None);
    builder.add_map(ir.root(), i, sym::Lt(i, odd), sym::zero(), sym::add(i, sym::one()), schedule);
    builder.add_reduce(ir.root(), i, sym::Lt(i, odd), sym::zero(), sym::add(i, sym::one()),
                       {{scf::ReductionOperation_Mul, "acc"}}, schedule);
    // The two control characters are treated differently: the newline becomes DOT's \n escape,
    // while the tab is written out as a visible \x09.
    builder.add_return(ir.root(), "line\nbreak\ttab");

    const std::string text = draw(ir);
    // The 32 characters are the 24 of the header line with its newline, then four spaces and the
    // start of the next statement. They show that nothing from the function's name spills past the
    // header.
    EXPECT_EQ(text.substr(0, 32), "digraph say_hi_to_all {\n    grap");
    EXPECT_NE(text.find("label=\" return x\\\"] ; n [label=\\\"boom\\\"] {a|b} <p> \\\\\"];"),
              std::string::npos)
        << text;
    // In an ordinary label only the quote and the backslash of the symbol are escaped.
    EXPECT_NE(text.find("label=\"#1 for: i = 0; i < n\\\"{|}<>\\\\; i = 1 + i\";"), std::string::npos)
        << text;
    // The same symbol inside a record: the outer braces are the record's own and stay bare, while
    // the symbol's braces, bar and angle brackets each get a backslash.
    EXPECT_NE(text.find("label=\"{k = 1 + n\\\"\\{\\|\\}\\<\\>\\\\}\"]"), std::string::npos) << text;
    EXPECT_NE(text.find("map [S\\\"\\\\]: "), std::string::npos) << text;
    EXPECT_NE(text.find("{mul: acc}: "), std::string::npos) << text;
    EXPECT_NE(text.find("label=\" return line\\nbreak\\\\x09tab\"];"), std::string::npos) << text;
    expect_valid_dot(text);
}

}  // namespace
}  // namespace krel::testing

namespace krel::testing {
namespace {

// The check the drawings are held to notices what escaping and cluster bookkeeping prevent.
TEST(DotCheck, NoticesBrokenLabelsAndDanglingClusters) {
    // The quote before hi ends the label early, which is a syntax error and makes dot exit with a
    // non-zero status.
    const DotVerdict broken = run_dot("digraph g {\n    a [label=\"say \"hi\"\"];\n}\n");
    // Needed before the checks: without dot the exit status keeps its default of -1, and the first
    // check would pass although nothing had run.
    if (!broken.dot_found) {
        GTEST_SKIP() << "Graphviz's dot is not on PATH: DOT texts are not checked";
    }
    EXPECT_NE(broken.exit_status, 0);
    // No cluster_a exists. dot still draws the graph and exits with 0, leaving only a warning on
    // standard error, which is why expect_valid_dot looks at the diagnostics as well as the
    // status.
    const DotVerdict dangling =
        run_dot("digraph g {\n    graph [compound=true];\n    a -> b [ltail=\"cluster_a\",minlen=3];\n}\n");
    EXPECT_EQ(dangling.exit_status, 0);
    EXPECT_NE(dangling.diagnostics, "");
}

}  // namespace
}  // namespace krel::testing
