// Debug-info propagation over a table of location sets placed on one tree that holds every kind of
// control-flow node: which locations each node ends up covering.
#include <gtest/gtest.h>

#include <string>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/types/scalar.h"
#include "krel/passes/debug_info_propagation.h"
#include "pass_fixture.h"

namespace krel::testing {
namespace {

namespace scf = structured_control_flow;
namespace sym = symbolic;

DebugInfo at(const char* file, std::uint64_t first_line, std::uint64_t first_column, std::uint64_t last_line,
             std::uint64_t last_column) {
    return DebugInfo(file, "f", first_line, first_column, last_line, last_column);
}

std::string text(const DebugInfo& info) {
    if (!info.has()) {
        return "none";
    }
    return info.filename() + ":" + std::to_string(info.start_line()) + "." +
           std::to_string(info.start_column()) + "-" + std::to_string(info.end_line()) + "." +
           std::to_string(info.end_column());
}

// Where locations go in the tree
//   root [ for { block(a -> assign -> b), if { case [ continue ] }, break },
//          while { block(w) }, assignments, return ]
struct Placed {
    DebugInfo block, a, to_a, b, w;
    // Left out of a case that has no such node.
    DebugInfo loop_node{}, continue_node{}, break_node{}, assignments{}, return_node{};
};

struct Expected {
    std::string block, if_else, loop_body, loop_node, while_node, root, continue_node, break_node,
        assignments, return_node;
};

struct Case {
    const char* title;
    Placed placed;
    Expected expected;
};

const DebugInfo none;

const Case cases[] = {
    {"no locations anywhere",
     {},
     {"none", "none", "none", "none", "none", "none", "none", "none", "none", "none"}},
    // The block spans its nodes and its memlet; everything around it covers at least that.
    {"one file",
     {none, at("a.py", 3, 1, 3, 5), at("a.py", 4, 2, 5, 2), at("a.py", 4, 1, 4, 9), at("a.py", 12, 1, 12, 4)},
     {"a.py:3.1-5.2", "none", "a.py:3.1-5.2", "a.py:3.1-5.2", "a.py:12.1-12.4", "a.py:3.1-12.4", "none",
      "none", "none", "none"}},
    // The block's own location decides the file; a node in another file changes nothing.
    {"a second file is ignored",
     {at("a.py", 2, 1, 2, 4), at("a.py", 3, 1, 3, 5), none, at("b.py", 40, 1, 40, 2),
      at("b.py", 50, 1, 50, 2)},
     {"a.py:2.1-3.5", "none", "a.py:2.1-3.5", "a.py:2.1-3.5", "b.py:50.1-50.2", "a.py:2.1-3.5", "none",
      "none", "none", "none"}},
    // Jumps, assignments and returns keep exactly their own locations and are merged into their parents.
    // A loop's body starts out with the loop's own location.
    {"leaves keep their own",
     {none, at("a.py", 3, 1, 3, 5), none, none, none, at("a.py", 1, 1, 20, 1), at("a.py", 6, 3, 6, 11),
      at("a.py", 7, 1, 7, 6), at("a.py", 8, 1, 8, 3), at("a.py", 9, 1, 9, 7)},
     {"a.py:3.1-3.5", "a.py:6.3-6.11", "a.py:1.1-20.1", "a.py:1.1-20.1", "none", "a.py:1.1-20.1",
      "a.py:6.3-6.11", "a.py:7.1-7.6", "a.py:8.1-8.3", "a.py:9.1-9.7"}},
};

TEST(DebugInfoPropagation, MergesLocationsUpTheTree) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        builder::StructuredKRELBuilder builder("f", FunctionType_CPU);
        const types::Scalar scalar(types::PrimitiveType::Int32);
        builder.add_container("a", scalar);
        builder.add_container("b", scalar);
        builder.add_container("w", scalar);
        auto& root = builder.subject().root();
        const auto i = sym::symbol("i");
        auto& loop = builder.add_for(root, i, sym::Lt(i, sym::symbol("N")), sym::zero(),
                                     sym::add(i, sym::one()), c.placed.loop_node);
        auto& block = builder.add_block(loop.root(), c.placed.block);
        auto& a = builder.add_access(block, "a", c.placed.a);
        auto& b = builder.add_access(block, "b", c.placed.b);
        auto& assign = builder.add_tasklet(block, data_flow::TaskletCode::assign, "_out", {"_in"});
        builder.add_computational_memlet(block, a, assign, "_in", {}, c.placed.to_a);
        builder.add_computational_memlet(block, assign, "_out", b, {});
        auto& if_else = builder.add_if_else(loop.root());
        auto& taken = builder.add_case(if_else, sym::__true__());
        auto& jump = builder.add_continue(taken, c.placed.continue_node);
        auto& leave = builder.add_break(loop.root(), c.placed.break_node);
        auto& while_loop = builder.add_while(root);
        builder.add_access(builder.add_block(while_loop.root()), "w", c.placed.w);
        auto& assignments = builder.add_assignments(root, {{i, sym::zero()}}, c.placed.assignments);
        auto& ret = builder.add_return(root, "", c.placed.return_node);

        analysis::AnalysisManager manager(builder.subject());
        manager.get<CountingAnalysis>();
        passes::DebugInfoPropagation pass;
        EXPECT_EQ(pass.name(), "DebugInfoPropagation");
        // A change is reported on every run, so cached analyses always go.
        EXPECT_TRUE(pass.run(builder, manager, false));
        EXPECT_EQ(CountingAnalysis::alive, 0);

        EXPECT_EQ(text(block.debug_info()), c.expected.block);
        EXPECT_EQ(text(if_else.debug_info()), c.expected.if_else);
        EXPECT_EQ(text(loop.root().debug_info()), c.expected.loop_body);
        EXPECT_EQ(text(loop.debug_info()), c.expected.loop_node);
        EXPECT_EQ(text(while_loop.debug_info()), c.expected.while_node);
        EXPECT_EQ(text(root.debug_info()), c.expected.root);
        EXPECT_EQ(text(jump.debug_info()), c.expected.continue_node);
        EXPECT_EQ(text(leave.debug_info()), c.expected.break_node);
        EXPECT_EQ(text(assignments.debug_info()), c.expected.assignments);
        EXPECT_EQ(text(ret.debug_info()), c.expected.return_node);
        // Data-flow elements are read, never written.
        EXPECT_EQ(text(a.debug_info()), text(c.placed.a));
        EXPECT_EQ(text(b.debug_info()), text(c.placed.b));
    }
}

// Transformations may nest a program far deeper than a reader accepts; the walk keeps a stack of its own,
// so the location of the innermost block still reaches the root.
TEST(DebugInfoPropagation, ANestDeeperThanAnyReaderAcceptsDoesNotExhaustTheStack) {
    builder::StructuredKRELBuilder builder("f", FunctionType_CPU);
    builder.add_container("a", types::Scalar(types::PrimitiveType::Int32));
    const auto i = sym::symbol("i");
    scf::Sequence* body = &builder.subject().root();
    for (int level = 0; level < 15000; ++level) {
        body = &builder.add_for(*body, i, sym::Lt(i, sym::symbol("N")), sym::zero(), sym::add(i, sym::one()))
                    .root();
    }
    builder.add_access(builder.add_block(*body), "a", at("a.py", 7, 1, 7, 9));
    analysis::AnalysisManager manager(builder.subject());
    EXPECT_TRUE(passes::DebugInfoPropagation().run(builder, manager, false));
    EXPECT_EQ(text(builder.subject().root().debug_info()), "a.py:7.1-7.9");
}

}  // namespace
}  // namespace krel::testing
