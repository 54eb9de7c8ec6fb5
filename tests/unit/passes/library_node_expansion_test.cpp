// The library-node expansion pass and its context, with a copy node that lowers into a Map of
// tasklets: where replacements go, in which order nodes are lowered, which nodes are left alone, what a
// refused or failed lowering leaves (the JSON document must not change), and bad single-node requests.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "expansion_fixture.h"
#include "krel/ir/exceptions.h"
#include "krel/passes/expansion/lib_node_expansion_context.h"
#include "krel/passes/library_node_expansion_pass.h"
#include "pass_fixture.h"

namespace krel::testing {
namespace {

using Behaviour = CopyMathNode::Behaviour;
using passes::LibNodeExpander;

// Lowers copy nodes over whole functions through run_expansion and one by one through the
// expand_single functions, then compares the tree's text or the whole document with what is
// expected. run_expansion returns what the pass reports, true when something was replaced. A
// node's Behaviour, chosen where it is built, decides whether its lowering goes through, is
// refused or throws. Where nothing may change, the document is saved before the request and
// compared after it. CountingAnalysis shows on the side whether a run dropped the cached analyses.
bool run_expansion(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager) {
    passes::LibraryNodeExpansionPass pass(std::make_shared<passes::MathNodeExpander>());
    EXPECT_EQ(pass.name(), "LibraryNodeExpansionPass");
    return pass.run(builder, manager, false);
}

// The loop that a copy from x to y turns into. Loop variables are numbered in the order of
// lowering, so i0 belongs to the first node lowered in a function.
const std::string lowered_xy = "map i0 [block(assign x y)]";

TEST_F(ExpansionFixture, BlockHoldingOnlyTheNodeIsReplaced) {
    auto& block = builder.add_block(root, DebugInfo("in.py", 1, 1, 2, 9));
    copy(block, "x", "y");
    // Puts one analysis into the manager's cache, so the count of 0 after the run shows that a
    // change drops it.
    manager.get<CountingAnalysis>();
    EXPECT_TRUE(run_expansion(builder, manager));
    EXPECT_EQ(tree_text(root), "[" + lowered_xy + "]");
    EXPECT_EQ(CountingAnalysis::alive, 0);
    EXPECT_NO_THROW(builder.subject().validate());

    // The loop takes the block's location, the new access nodes their originals'.
    const auto& map = static_cast<const scf::Map&>(root.at(0));
    EXPECT_EQ(map.debug_info().start_line(), 1u);
    EXPECT_EQ(map.debug_info().end_line(), 2u);
    EXPECT_EQ(map.schedule_type().value(), "SEQUENTIAL");
    for (const auto& node : static_cast<const scf::Block&>(map.root().at(0)).dataflow().nodes()) {
        if (const auto* access = dynamic_cast<const data_flow::AccessNode*>(&node)) {
            EXPECT_EQ(access->debug_info().start_line(), access->data() == "x" ? 1u : 2u);
        }
    }
}

TEST_F(ExpansionFixture, ReplacementsFollowTheBlockInLoweringOrder) {
    struct Case {
        const char* title;
        std::function<void(ExpansionProgram&)> build;
        std::string after;
    };
    const Case cases[] = {
        {"other nodes keep the block",
         [](ExpansionProgram& f) {
             // The block keeps its assignment and stays in place; the loop goes right behind it.
             auto& block = f.builder.add_block(f.root);
             f.copy(block, "x", "y");
             f.assign(block, "u", "v");
         },
         "[block(assign u v), " + lowered_xy + "]"},
        // The node lowered later stands closer to the block.
        {"two lowerings in one block",
         [](ExpansionProgram& f) {
             // x to y is lowered first and gets i0. u to v gets i1 and goes directly behind the
             // block, which pushes i0 one place back.
             auto& block = f.builder.add_block(f.root);
             f.copy(block, "x", "y");
             f.copy(block, "u", "v");
             f.assign(block, "w", "z");
         },
         "[block(assign w z), map i1 [block(assign u v)], map i0 [block(assign x y)]]"},
        {"two lowerings empty the block",
         [](ExpansionProgram& f) {
             // The block itself disappears here, yet the loops stand in the same order as if it
             // were still in front of them.
             auto& block = f.builder.add_block(f.root);
             f.copy(block, "x", "y");
             f.copy(block, "u", "v");
         },
         "[map i1 [block(assign u v)], map i0 [block(assign x y)]]"},
        // The copy node that a lowering creates is lowered in the same run.
        {"nodes created by a lowering",
         [](ExpansionProgram& f) { f.copy(f.builder.add_block(f.root), "x", "y", Behaviour::Spawn); },
         "[[" + lowered_xy + "]]"},
        {"nodes inside loops and branches",
         [](ExpansionProgram& f) {
             // The node inside the loop is met before the one in the later root block, so it gets
             // i0. Its replacement stays within the branch that held it.
             const auto k = symbolic::symbol("k");
             auto& loop = f.builder.add_for(f.root, k, symbolic::Lt(k, f.n), symbolic::zero(),
                                            symbolic::add(k, symbolic::one()));
             auto& branch = f.builder.add_if_else(loop.root());
             f.copy(f.builder.add_block(f.builder.add_case(branch, symbolic::__true__())), "x", "y");
             f.copy(f.builder.add_block(f.root), "u", "v");
         },
         "[for k [if([" + lowered_xy + "])], map i1 [block(assign u v)]]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // A new program per case starts the numbering at i0 again.
        ExpansionProgram fresh;
        c.build(fresh);
        EXPECT_TRUE(run_expansion(fresh.builder, fresh.manager));
        EXPECT_EQ(tree_text(fresh.root), c.after);
        // A second run finds nothing left to lower.
        EXPECT_FALSE(run_expansion(fresh.builder, fresh.manager));
    }
}

// A library node that no math-node expander handles.
class PlainNode : public data_flow::LibraryNode {
public:
    // It carries the copy node's code text and connectors of the same names, so an expander that
    // chose by code text instead of class would wrongly pick it.
    PlainNode(std::size_t id, const DebugInfo& info, graph::Vertex vertex, data_flow::DataFlowGraph& graph)
        : LibraryNode(id, info, vertex, graph, StringEnum(CopyMathNode::code_text), {"_out"}, {"_in"}, false,
                      data_flow::ImplementationType_NONE) {}
    void replace(symbolic::Expression, symbolic::Expression) override {}
    using Element::replace;
    std::unique_ptr<data_flow::DataFlowNode> clone(std::size_t id, graph::Vertex vertex,
                                                   data_flow::DataFlowGraph& graph) const override {
        return std::make_unique<PlainNode>(id, debug_info(), vertex, graph);
    }
    symbolic::SymbolSet symbols() const override { return {}; }
};

TEST_F(ExpansionFixture, NodesThatAreNotLoweredStayUntouched) {
    auto& block = builder.add_block(root);
    // Three reasons in one block: the first lowering refuses, the second does not apply, and the
    // third is held back by "BLAS" although its behaviour is Lower.
    copy(block, "x", "y", Behaviour::Refuse);
    copy(block, "u", "v", Behaviour::NotApplicable);
    copy(block, "w", "z", Behaviour::Lower, "BLAS");
    // The context refuses: the input's access node is written by a tasklet of the same block.
    auto& written = builder.add_block(root);
    auto& fed = copy(written, "x", "y");
    // The graph hands out its nodes as const; the cast is needed to give this one an incoming edge
    // below.
    auto& fed_from = const_cast<data_flow::AccessNode&>(
        *written.dataflow().find_standalone_entry(written.dataflow().in_edge_for_connector(fed, "_in")));
    auto& writer = builder.add_tasklet(written, data_flow::TaskletCode::assign, "_out", {"_in"});
    builder.add_computational_memlet(written, builder.add_access(written, "u"), writer, "_in",
                                     {symbolic::zero()});
    // Makes x a value computed inside the block, in the chain u, tasklet, x, copy.
    builder.add_computational_memlet(written, writer, "_out", fed_from, {symbolic::zero()});
    // An output with two memlets, and an output whose access node feeds another node.
    auto& doubled = builder.add_block(root);
    auto& twice = copy(doubled, "u", "v");
    // One connector now writes both v and w.
    builder.add_computational_memlet(doubled, twice, "_out", builder.add_access(doubled, "w"), {},
                                     builder.subject().type("w"));
    auto& read_on = builder.add_block(root);
    copy(read_on, "w", "z");
    for (const auto& node : read_on.dataflow().nodes()) {
        if (const auto* access = dynamic_cast<const data_flow::AccessNode*>(&node);
            access && access->data() == "z") {
            auto& tasklet = builder.add_tasklet(read_on, data_flow::TaskletCode::assign, "_out", {"_in"});
            builder.add_computational_memlet(read_on, const_cast<data_flow::AccessNode&>(*access), tasklet,
                                             "_in", {symbolic::zero()});
            builder.add_computational_memlet(read_on, tasklet, "_out", builder.add_access(read_on, "u"),
                                             {symbolic::zero()});
            // Nodes were added to the graph being walked, so the loop must end before its iterator
            // is used again.
            break;
        }
    }
    const std::string before = document();
    const std::string shape = tree_text(root);
    manager.get<CountingAnalysis>();
    EXPECT_FALSE(run_expansion(builder, manager));
    expect_same_document(before);
    EXPECT_EQ(tree_text(root), shape);
    // A run that changes nothing keeps the cached analysis, unlike the runs that replace or throw.
    EXPECT_EQ(CountingAnalysis::alive, 1);

    // Library nodes of other classes are not handled by the math-node expander.
    auto& plain_block = builder.add_block(root);
    auto& plain = builder.add_library_node<PlainNode>(plain_block, DebugInfo());
    builder.add_computational_memlet(plain_block, builder.add_access(plain_block, "x"), plain, "_in", {},
                                     builder.subject().type("x"));
    builder.add_computational_memlet(plain_block, plain, "_out", builder.add_access(plain_block, "y"), {},
                                     builder.subject().type("y"));
    const std::string with_plain = document();
    EXPECT_FALSE(run_expansion(builder, manager));
    // An empty optional means the request was refused; a granted one holds a value, as in
    // SingleNodeExpansion.
    EXPECT_FALSE(passes::expansion::expand_single_math_node(builder, plain_block, plain).has_value());
    EXPECT_FALSE(passes::expansion::expand_single_math_node(builder, written, fed).has_value());
    expect_same_document(with_plain);
}

TEST_F(ExpansionFixture, ThrowingLoweringLeavesTheDocumentUnchanged) {
    auto& block = builder.add_block(root);
    // The lowering inserts part of its result and then throws, so there is something to take back.
    copy(block, "x", "y", Behaviour::ThrowAfterInsert);
    assign(block, "u", "v");
    copy(builder.add_block(root), "w", "z", Behaviour::ThrowAfterInsert);
    const std::string before = document();
    manager.get<CountingAnalysis>();
    try {
        // The exception has to come through the pass with its type and message unchanged.
        run_expansion(builder, manager);
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "lowering failed half-way");
    }
    expect_same_document(before);
    // The document is as it was, yet the cache is emptied: analyses go when a lowering throws, not
    // only when one succeeds.
    EXPECT_EQ(CountingAnalysis::alive, 0);
    // The variable made for the half-built loop must be gone as well.
    EXPECT_FALSE(builder.subject().exists("i0"));
}

// Runs the given lowering for every node it is offered.
class ScriptedExpander : public LibNodeExpander {
public:
    using Lowering = std::function<bool(ExpandContext&, scf::Block&, data_flow::LibraryNode&)>;
    explicit ScriptedExpander(Lowering lowering) : lowering_(std::move(lowering)) {}
    // Returning itself for every node leaves all decisions to the lowering.
    const LibNodeExpander* for_lib_node(const data_flow::LibraryNode&) const override { return this; }
    bool handle_expand(ExpandContext& context, scf::Block& block,
                       data_flow::LibraryNode& node) const override {
        return lowering_(context, block, node);
    }

private:
    Lowering lowering_;
};

TEST_F(ExpansionFixture, BadRequestsThrowAndChangeNothing) {
    auto& block = builder.add_block(root);
    auto& node = copy(block, "x", "y");
    const auto uses = std::vector<LibNodeExpander::InputUse>{static_cast<LibNodeExpander::InputUse>(1)};
    const auto i = symbolic::symbol("i");
    const auto sequential = scf::ScheduleType_Sequential::create();
    struct Case {
        const char* title;
        std::function<void(LibNodeExpander::ExpandContext&, scf::Block&)> lowering;
        std::string message;
    };
    const Case cases[] = {
        {"unsupported loop type",
         [&](auto& context, auto&) {
             // The grant succeeds and the loop request fails; the number in the message is the
             // cast value.
             context.replacement_requires_access_nodes(uses)->replace_with_structured_loop(
                 static_cast<LibNodeExpander::AccessNodeExpand::LoopType>(7), i, symbolic::Lt(i, n),
                 symbolic::zero(), symbolic::add(i, symbolic::one()), sequential);
         },
         "Unsupported LoopType: 7"},
        {"input beyond the connectors",
         [&](auto& context, auto&) {
             auto handle = context.replacement_requires_access_nodes(uses);
             // The node is already replaced by a sequence when the bad index is used, so the whole
             // replacement must be undone. With one input, index 0 is the last valid one.
             auto& sequence = handle->replace_with_sequence();
             handle->add_indirect_read_access(handle->builder().add_block(sequence), 1);
         },
         "Expansion of library node #" + std::to_string(node.element_id()) +
             " (testing::Copy): input 1 is beyond its 1 declared uses"},
        {"output beyond the connectors",
         [&](auto& context, auto&) {
             auto handle = context.replacement_requires_access_nodes(uses);
             auto& sequence = handle->replace_with_sequence();
             auto& new_block = handle->builder().add_block(sequence);
             // Output 0 is accepted, so an access node exists by the time output 1 is rejected.
             handle->add_output_access(new_block, 0);
             handle->add_output_access(new_block, 1);
         },
         "Expansion of library node #" + std::to_string(node.element_id()) +
             " (testing::Copy): output 1 is beyond its 1 outputs"},
        {"input declared unused",
         [&](auto& context, auto&) {
             // Declaring the input unused is no error in itself; reading it afterwards is.
             auto handle = context.replacement_requires_access_nodes({LibNodeExpander::InputUse_Unused});
             auto& loop = handle->replace_with_structured_loop(
                 LibNodeExpander::AccessNodeExpand::LoopType_For, i, symbolic::Lt(i, n), symbolic::zero(),
                 symbolic::add(i, symbolic::one()), sequential);
             handle->add_scalar_input_access(handle->builder().add_block(loop.root()), 0);
         },
         "Expansion of library node #" + std::to_string(node.element_id()) +
             " (testing::Copy): input 0 was declared unused"},
        {"more uses than inputs",
         [&](auto& context, auto&) {
             // Rejected by the request for the grant, before any replacement.
             context.replacement_requires_access_nodes({uses[0], uses[0]});
         },
         "Expansion of library node #" + std::to_string(node.element_id()) +
             " (testing::Copy): 2 input uses for 1 inputs"},
    };
    // Saved once for all cases: each one must restore it, since the next works on the same block
    // and node.
    const std::string before = document();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const ScriptedExpander expander([&](auto& context, auto& b, auto&) {
            c.lowering(context, b);
            return true;
        });
        try {
            passes::expansion::expand_single_node(builder, block, node, expander);
            // Unlike FAIL, this lets the comparison below and the remaining cases run.
            ADD_FAILURE() << "no exception";
        } catch (const std::exception& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
        expect_same_document(before);
    }

    // Blocks outside a sequence and nodes of another block are refused before anything is tried.
    const ScriptedExpander never([](auto&, auto&, auto&) -> bool { throw std::logic_error("tried"); });
    // Built by hand and added to no sequence.
    scf::Block orphan(builder.new_element_id(), DebugInfo(), nullptr);
    auto& stray = builder.add_library_node<CopyMathNode>(orphan, DebugInfo(), n);
    EXPECT_THROW(passes::expansion::expand_single_node(builder, orphan, stray, never), InvalidKRELException);
    // Here the block is a proper one, but the node lives in the orphan.
    EXPECT_THROW(passes::expansion::expand_single_node(builder, block, stray, never), InvalidKRELException);
    // No check for a missing exception is needed, as the same call was tested above.
    try {
        passes::expansion::expand_single_node(builder, orphan, stray, never);
    } catch (const InvalidKRELException& error) {
        EXPECT_EQ(std::string(error.what()), "expand_single_node: block #" +
                                                 std::to_string(orphan.element_id()) +
                                                 " does not lie directly in a sequence");
    }
}

TEST_F(ExpansionFixture, SingleNodeExpansion) {
    auto& kept = builder.add_block(root);
    assign(kept, "u", "v");
    auto& block = builder.add_block(root);
    auto& node = copy(block, "x", "y");
    assign(block, "w", "z");
    // The value is false although the node was lowered: having a value at all says it was granted.
    // In both calls of this test the block keeps other nodes and stays.
    EXPECT_EQ(passes::expansion::expand_single_math_node(builder, block, node), std::optional<bool>(false));
    EXPECT_EQ(tree_text(root), "[block(assign u v), block(assign w z), " + lowered_xy + "]");

    // A grant that uses an input 0 does not need a standalone access node there; granted replacements
    // are final whatever the lowering answers, and an emptied block goes.
    auto& alone = builder.add_block(root);
    auto& tasklet = builder.add_tasklet(alone, data_flow::TaskletCode::assign, "_out", {"_in"});
    auto& fed = builder.add_library_node<CopyMathNode>(alone, DebugInfo(), n);
    builder.add_computational_memlet(alone, builder.add_access(alone, "u"), tasklet, "_in",
                                     {symbolic::zero()});
    // w is written by the tasklet and read by the copy node, an arrangement that
    // NodesThatAreNotLoweredStayUntouched expects to be refused. It is granted here because the
    // input is declared unused.
    auto& between = builder.add_access(alone, "w");
    builder.add_computational_memlet(alone, tasklet, "_out", between, {symbolic::zero()});
    builder.add_computational_memlet(alone, between, fed, "_in", {}, builder.subject().type("w"));
    builder.add_computational_memlet(alone, fed, "_out", builder.add_access(alone, "z"), {},
                                     builder.subject().type("z"));
    const ScriptedExpander unused_input([](auto& context, auto&, auto&) {
        auto handle = context.replacement_requires_access_nodes({LibNodeExpander::InputUse_Unused});
        EXPECT_NE(handle, nullptr);
        // Leaves an empty sequence, the "[]" checked at the end, and the answer of unable() comes
        // too late to take it back.
        handle->replace_with_sequence();
        return context.unable();
    });
    EXPECT_EQ(passes::expansion::expand_single_node(builder, alone, fed, unused_input),
              std::optional<bool>(false));
    // The tasklet still writes w, so that access node stays while the copy and its output z go.
    EXPECT_EQ(tree_text(root.at(root.size() - 2)), "block(assign u w)");
    EXPECT_EQ(tree_text(root.at(root.size() - 1)), "[]");
}

}  // namespace
}  // namespace krel::testing
