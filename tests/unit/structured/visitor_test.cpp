// The four walkers over one tree that holds every node kind: the order in which hooks are called, where
// a stopping walk ends, what a non-stopping walk reports, and nodes appended during a walk.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/visitor/structured_krel_visitor.h"
#include "tests/unit/structured/structured_fixture.h"

namespace {

namespace scf = krel::structured_control_flow;
namespace sym = krel::symbolic;
using krel::visitor::ActualStructuredKRELVisitor;
using krel::visitor::ImmutableStructuredKRELVisitor;
using krel::visitor::NonStoppingStructuredKRELVisitor;
using krel::visitor::StructuredKRELVisitor;

// Gives each node kind a short word so walks can be compared as plain lists of strings. A kind
// without a case comes out as "?", which shows up as a mismatch in the compared list instead of
// ending the test.
std::string kind(const scf::ControlFlowNode& node) {
    switch (node.element_type()) {
    case krel::ElementType_Block:
        return "block";
    case krel::ElementType_AssignmentBlock:
        return "assign";
    case krel::ElementType_Sequence:
        return "seq";
    case krel::ElementType_Return:
        return "return";
    case krel::ElementType_IfElse:
        return "if";
    case krel::ElementType_For:
        return "for";
    case krel::ElementType_While:
        return "while";
    case krel::ElementType_Continue:
        return "continue";
    case krel::ElementType_Break:
        return "break";
    case krel::ElementType_Map:
        return "map";
    case krel::ElementType_Reduce:
        return "reduce";
    default:
        return "?";
    }
}

// root: block 1, for { block }, if { case: block, case: assign }, while { block, break },
//       map { reduce { continue } }, seq { block }, return
struct Tree {
    // The builder and the manager are both constructed from the function, and members are
    // initialised in declaration order, so the function has to stay first.
    krel::testing::TestKREL function;
    krel::builder::StructuredKRELBuilder builder{function};
    krel::analysis::AnalysisManager manager{function};

    Tree() {
        const sym::Symbol i = sym::symbol("i");
        // Adds a loop over i from 0 while i < 4 in steps of one, and returns the loop itself so
        // that the caller can fill its body through root().
        const auto header = [&](scf::Sequence& parent) -> scf::For& {
            return builder.add_for(parent, i, sym::Lt(i, sym::integer(4)), sym::zero(),
                                   sym::add(i, sym::one()));
        };
        // The calls below fix the order of the children, and full_walk is written out from it. A
        // change here also changes the expected five blocks, the seven children of the root and
        // the loop lists further down.
        auto& root = function.root();
        builder.add_block(root);
        builder.add_block(header(root).root());
        auto& branch = builder.add_if_else(root);
        // add_case returns the sequence of the new case, which is why a "seq" stands before the
        // contents of either case in the expected walk.
        builder.add_block(builder.add_case(branch, sym::Lt(i, sym::integer(2))));
        builder.add_assignments(builder.add_case(branch, sym::Le(sym::integer(2), i)), {{i, sym::one()}});
        auto& repeat = builder.add_while(root);
        builder.add_block(repeat.root());
        builder.add_break(repeat.root());
        auto& map = builder.add_map(root, i, sym::Lt(i, sym::integer(4)), sym::zero(),
                                    sym::add(i, sym::one()), scf::ScheduleType_Sequential::create());
        auto& reduce =
            builder.add_reduce(map.root(), i, sym::Lt(i, sym::integer(4)), sym::zero(),
                               sym::add(i, sym::one()), {}, scf::ScheduleType_Sequential::create());
        builder.add_continue(reduce.root());
        // A sequence placed directly in another one, not as the body of a loop or a case. It
        // accounts for the "seq", "block" pair just before the final "return".
        builder.add_block(builder.add_sequence(root));
        builder.add_return(root, "");
    }
};

// Pre-order: every node's hook before its contents; sequences included, loop bodies and cases too.
const std::vector<std::string> full_walk = {
    "seq", "block", "for",   "seq", "block", "if",     "seq", "block",    "seq", "assign", "while",
    "seq", "block", "break", "map", "seq",   "reduce", "seq", "continue", "seq", "block",  "return",
};

// Records every hook call and answers true for the kinds in `applies`, the nth block (counted from 1)
// or nothing.
template <class Base> class Recorder : public Base {
public:
    using Base::Base;

    std::vector<std::string> calls;
    std::set<std::string> applies;
    // Zero means no block stops the walk: the counter is raised before it is compared, so the
    // first block is already number 1.
    int stop_at_block = 0;

    // record() comes first in the condition, so the block is logged whatever the count says, and
    // the block that stops a walk is the last entry in calls.
    bool accept(scf::Block& node) override {
        ++blocks_;
        return record(node) || blocks_ == stop_at_block;
    }
    bool accept(scf::AssignmentBlock& node) override { return record(node); }
    bool accept(scf::Sequence& node) override { return record(node); }
    bool accept(scf::Return& node) override { return record(node); }
    bool accept(scf::IfElse& node) override { return record(node); }
    bool accept(scf::For& node) override { return record(node); }
    bool accept(scf::While& node) override { return record(node); }
    bool accept(scf::Continue& node) override { return record(node); }
    bool accept(scf::Break& node) override { return record(node); }
    bool accept(scf::Map& node) override { return record(node); }
    bool accept(scf::Reduce& node) override { return record(node); }

private:
    // Logs before it looks at applies, so a node whose hook answers true is still part of the
    // recorded walk.
    bool record(scf::ControlFlowNode& node) {
        calls.push_back(kind(node));
        return applies.count(kind(node)) > 0;
    }
    // Not reset between walks: a second visit() on the same recorder goes on counting where the
    // first one ended, just as calls keeps growing.
    int blocks_ = 0;
};

// With applies empty and stop_at_block zero no hook answers true, so all three walks run to the
// end and report false. The hooks change nothing in the tree, which lets one tree serve three
// recorders.
TEST(StructuredVisitors, WalksVisitEveryNodeInPreOrder) {
    Tree tree;
    Recorder<StructuredKRELVisitor> stopping(tree.builder, tree.manager);
    EXPECT_FALSE(stopping.visit());
    EXPECT_EQ(stopping.calls, full_walk);

    Recorder<ImmutableStructuredKRELVisitor> immutable(tree.function, tree.manager);
    EXPECT_FALSE(immutable.visit());
    EXPECT_EQ(immutable.calls, full_walk);

    Recorder<NonStoppingStructuredKRELVisitor> sweeping(tree.builder, tree.manager);
    EXPECT_FALSE(sweeping.visit());
    EXPECT_EQ(sweeping.calls, full_walk);
}

TEST(StructuredVisitors, StoppingWalkEndsAtFirstSuccess) {
    Tree tree;
    Recorder<StructuredKRELVisitor> second_block(tree.builder, tree.manager);
    // The first block is a child of the root, the second is the loop body's. The walk therefore
    // has to unwind from inside the for, and neither the if nor anything after it may show up.
    second_block.stop_at_block = 2;
    EXPECT_TRUE(second_block.visit());
    EXPECT_EQ(second_block.calls, std::vector<std::string>({"seq", "block", "for", "seq", "block"}));

    // A branch whose hook applies is not entered; the walk ends there.
    Recorder<ImmutableStructuredKRELVisitor> at_if(tree.function, tree.manager);
    at_if.applies = {"if"};
    EXPECT_TRUE(at_if.visit());
    EXPECT_EQ(at_if.calls, std::vector<std::string>({"seq", "block", "for", "seq", "block", "if"}));
}

TEST(StructuredVisitors, NonStoppingWalkCoversEverythingAndRemembers) {
    Tree tree;
    Recorder<NonStoppingStructuredKRELVisitor> sweeping(tree.builder, tree.manager);
    // Six hooks answer true here, five blocks and the if. The full list is still expected, so in
    // this walker a true answer neither ends the walk nor keeps it out of the branch.
    sweeping.applies = {"block", "if"};
    EXPECT_TRUE(sweeping.visit());
    EXPECT_EQ(sweeping.calls, full_walk);
    // Nothing applies the second time, but the flag is never cleared.
    sweeping.applies.clear();
    // Only the result is checked this time, since calls now holds both walks one after the other.
    EXPECT_TRUE(sweeping.visit());
}

// Appends a break to the root at the first block it sees.
class Appender : public StructuredKRELVisitor {
public:
    using StructuredKRELVisitor::StructuredKRELVisitor;
    int breaks = 0;
    // The first block is also the first child of the root, so the root grows while the walk is
    // still among its children. The flag limits this to one append; without it each block visited
    // would add another break. Returning false keeps the walk going far enough to meet the new
    // node.
    bool accept(scf::Block&) override {
        if (!appended_) {
            appended_ = true;
            builder_.add_break(builder_.subject().root());
        }
        return false;
    }
    bool accept(scf::Break&) override {
        ++breaks;
        return false;
    }

private:
    bool appended_ = false;
};

TEST(StructuredVisitors, NodesAppendedDuringTheWalkAreVisited) {
    Tree tree;
    Appender appender(tree.builder, tree.manager);
    EXPECT_FALSE(appender.visit());
    // One break is in the while body and the other is the appended one, which comes after the
    // return. A walk that had fixed the number of children at the start would count 1.
    EXPECT_EQ(appender.breaks, 2);
    // Seven children from the Tree constructor plus the appended break.
    EXPECT_EQ(tree.function.root().size(), 8u);
}

// Double dispatch: only blocks and loops overridden.
class BlockCollector : public ActualStructuredKRELVisitor {
public:
    using ActualStructuredKRELVisitor::visit;
    std::vector<std::uint64_t> blocks;
    std::vector<std::string> loops;
    bool enter_loops = true;

    // Declaring this overload would hide the other visit overloads of the base by name. The using
    // declaration above keeps them reachable, and the tests need the one that takes a
    // ControlFlowNode.
    bool visit(scf::Block& node) override {
        blocks.push_back(node.element_id());
        return false;
    }
    // The loop is noted before the descent, so an outer loop precedes an inner one: "map" before
    // "reduce". With enter_loops false the && skips the base handler, which is the step that walks
    // the body.
    bool handleStructuredLoop(scf::StructuredLoop& loop) override {
        loops.push_back(kind(loop));
        return enter_loops && ActualStructuredKRELVisitor::handleStructuredLoop(loop);
    }
};

// Collects the block ids in the pre-order of the immutable walker, as a reference for the
// double-dispatch walk. Comparing ids checks that the same nodes are met in the same order, not
// just equally many.
std::vector<std::uint64_t> block_ids(Tree& tree) {
    std::vector<std::uint64_t> ids;
    class Ids : public ImmutableStructuredKRELVisitor {
    public:
        using ImmutableStructuredKRELVisitor::ImmutableStructuredKRELVisitor;
        std::vector<std::uint64_t>* out = nullptr;
        bool accept(scf::Block& node) override {
            out->push_back(node.element_id());
            return false;
        }
    } walker(tree.function, tree.manager);
    // A local class cannot use the local variables of its function, so the result is handed over
    // by pointer. It must be set before visit(), because the hook dereferences it unchecked.
    walker.out = &ids;
    walker.visit();
    return ids;
}

TEST(StructuredVisitors, DoubleDispatchReachesEveryBlock) {
    Tree tree;
    BlockCollector collector;
    // The cast selects the overload for the base type, so the call has to find out at run time
    // that the node is a sequence. The expected result is true even though the block hook answers
    // false, so it does not tell whether a block was found.
    EXPECT_TRUE(collector.visit(static_cast<scf::ControlFlowNode&>(tree.function.root())));
    EXPECT_EQ(collector.blocks, block_ids(tree));
    EXPECT_EQ(collector.blocks.size(), 5u);
    EXPECT_EQ(collector.loops, std::vector<std::string>({"for", "map", "reduce"}));

    // A loop handler that does not descend hides the blocks inside.
    BlockCollector shallow;
    shallow.enter_loops = false;
    shallow.visit(static_cast<scf::ControlFlowNode&>(tree.function.root()));
    // Just the block in the for body is missing, 5 - 1 = 4, because the map holds no block. The
    // reduce is missing from the loops below, as it sits inside the map that was not entered.
    EXPECT_EQ(shallow.blocks.size(), 4u);
    EXPECT_EQ(shallow.loops, std::vector<std::string>({"for", "map"}));
}

}  // namespace
