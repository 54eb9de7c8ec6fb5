// Views of subtrees and the order walks: what a view holds for each node kind, the uses after a use and
// between two uses over the whole graph and bounded by a view, containers in order of first use, and
// the locals of a node, on straight-line code, a loop, branches, a while loop, breaks, continues and
// returns.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "krel/analysis/users_view.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/structured/while.h"
#include "tests/unit/analysis/program_fixture.h"
#include "tests/unit/analysis/users_fixture.h"

namespace krel::testing {
namespace {

using krel::analysis::UsersView;

// block0: T0 = A[0]; for (i = 0; i < N; i++) { block1: T = A[i]; block2: B[i] = T }; block3: C[0] = T0
class LoopProgram : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"A", "B", "C"}) {
            // The names declared with true, here A, B, C and N, are the ones that Locals expects
            // to be missing from the locals of the root, although their uses all lie inside it. T,
            // T0 and i are declared without it and can be local.
            p.array(name, true);
        }
        p.symbol("N", true);
        p.symbol("i");
        p.scalar("T");
        p.scalar("T0");
        // Each copy gives a read of its source and a write of its destination, plus a read of i
        // where the subset names it. The constant subset zero gives no read.
        before = p.copy(p.root, "T0", {}, "A", {sym::zero()});
        loop = &p.loop(p.root, "i", s("N"));
        load = p.copy(loop->root(), "T", {}, "A", {s("i")});
        store = p.copy(loop->root(), "B", {s("i")}, "T", {});
        after = p.copy(p.root, "C", {sym::zero()}, "T0", {});
        users = &p.users();
    }

    UsersProgram p;
    Copy before, load, store, after;
    scf::For* loop = nullptr;
    UsersProbe* users = nullptr;
};

TEST_F(LoopProgram, ViewOfTheLoopHoldsHeaderBodyAndExit) {
    // Both lists are in sorted order, so the order of the walk does not matter but repeats do: R
    // i@memlet stands twice, once for A[i] and once for B[i]. The eleven uses run from the write
    // of the init to the write of the update.
    const UsersView view(*users, *loop);
    EXPECT_EQ(describe_all(view.uses()),
              sorted({"W i@for[init]", "R i@for[cond]", "R N@for[cond]", "R A@access_node", "R i@memlet",
                      "W T@access_node", "R T@access_node", "R i@memlet", "W B@access_node",
                      "R i@for[update]", "W i@for[update]"}));
    EXPECT_EQ(describe_all(view.writes()),
              sorted({"W i@for[init]", "W T@access_node", "W B@access_node", "W i@for[update]"}));
    EXPECT_EQ(describe_all(view.reads("i")),
              sorted({"R i@for[cond]", "R i@memlet", "R i@memlet", "R i@for[update]"}));
    EXPECT_TRUE(view.views().empty());
    EXPECT_TRUE(view.moves("A").empty());
    EXPECT_TRUE(view.uses("C").empty());

    const UsersView block(*users, *load.block);
    EXPECT_EQ(describe_all(block.uses()), sorted({"R A@access_node", "R i@memlet", "W T@access_node"}));
    EXPECT_EQ(describe_all(block.uses("A")), std::vector<std::string>{"R A@access_node"});
}

TEST_F(LoopProgram, UsesAfterAUseInTheBodyReachTheWholeConditionOfTheNextIteration) {
    // A use is looked up by container, element and kind. This is the write of T in block1, so the
    // read of A[i] and of its index in the same block lie before it.
    User& written = *users->get_user("T", load.dst, Use::WRITE);
    const std::vector<std::string> rest_of_iteration = {"R T@access_node", "R i@memlet", "W B@access_node",
                                                        "R i@for[update]", "W i@for[update]"};
    // Bounded by the loop, the walk stops behind the update and does not take the back edge, so
    // the condition reads and the load are not reached.
    EXPECT_EQ(describe_all(UsersView(*users, *loop).all_uses_after(written)), sorted(rest_of_iteration));

    // The back edge leads to the first condition read, and the others follow it.
    std::vector<std::string> everything = rest_of_iteration;
    // The back edge enters at the condition, not at the init, so W i@for[init] stays out. The load
    // of the next iteration brings R A and a second R i@memlet, and the way out of the loop brings
    // the copy to C.
    everything.insert(everything.end(), {"R i@for[cond]", "R N@for[cond]", "R A@access_node", "R i@memlet",
                                         "R T0@access_node", "W C@access_node"});
    EXPECT_EQ(describe_all(users->all_uses_after(written)), sorted(everything));
    // The walk can come round to the write of T again through the back edge, yet the starting use
    // is not part of its own result.
    EXPECT_EQ(users->all_uses_after(written).count(&written), 0u);
}

TEST_F(LoopProgram, UsesBetweenTwoUses) {
    User& first = *users->get_user("T0", before.dst, Use::WRITE);
    User& second = *users->get_user("T0", after.src, Use::READ);
    const std::vector<std::string> the_loop = {"W i@for[init]",   "R i@for[cond]",  "R N@for[cond]",
                                               "R A@access_node", "R i@memlet",     "W T@access_node",
                                               "R T@access_node", "R i@memlet",     "W B@access_node",
                                               "R i@for[update]", "W i@for[update]"};
    EXPECT_EQ(describe_all(users->all_uses_between(first, second)), sorted(the_loop));
    // Backwards from the earlier use, never meeting the later one: back to the start.
    EXPECT_EQ(describe_all(users->all_uses_between(second, first)),
              std::vector<std::string>{"R A@access_node"});
    EXPECT_TRUE(users->all_uses_between(first, first).empty());

    // Forwards inside the view, from the first use of the body up to the store.
    const UsersView view(*users, *loop);
    User& a = *users->get_user("A", load.src, Use::READ);
    User& b = *users->get_user("B", store.dst, Use::WRITE);
    EXPECT_EQ(describe_all(view.all_uses_between(a, b)),
              sorted({"R i@memlet", "W T@access_node", "R T@access_node", "R i@memlet"}));
    // Without meeting the second use the walk ends at the view's exit.
    EXPECT_EQ(describe_all(view.all_uses_between(b, a)), sorted({"R i@for[update]", "W i@for[update]"}));
    EXPECT_TRUE(view.all_uses_between(a, a).empty());
}

TEST_F(LoopProgram, ContainersInOrderOfFirstUse) {
    // Breadth first: the condition reads lead straight to the loop's exit, so C comes before the body.
    EXPECT_EQ(users->all_containers_in_order(),
              (std::vector<std::string>{"A", "T0", "i", "N", "C", "T", "B"}));
    // Inside the view the exit leads nowhere, so the containers of the body follow those of the
    // header. i is first met at the init and is listed once, despite its later uses.
    EXPECT_EQ(UsersView(*users, *loop).all_containers_in_order(),
              (std::vector<std::string>{"i", "N", "A", "T", "B"}));
    // Within a copy the source is read first, then the index, then the destination is written, and
    // the names follow that order.
    EXPECT_EQ(UsersView(*users, *store.block).all_containers_in_order(),
              (std::vector<std::string>{"T", "i", "B"}));
}

TEST_F(LoopProgram, Locals) {
    // i and T are used only inside the loop. T0 has no use there, and N and B are left out
    // although the loop is the only place that uses them.
    EXPECT_EQ(users->locals(*loop), (std::unordered_set<std::string>{"i", "T"}));
    EXPECT_EQ(users->locals(p.root), (std::unordered_set<std::string>{"i", "T", "T0"}));
    // The block uses i and T, but the loop header and the store use them too, so neither is local
    // to this one block.
    EXPECT_TRUE(users->locals(*load.block).empty());
}

TEST(UsersView, JumpsAndReturnsHaveEmptyViews) {
    UsersProgram p;
    p.scalar("x");
    p.array("A", true);
    // Builds while { if (x < 0) { continue } break } return x. The branch has a single case, so
    // with x >= 0 control falls through to the break.
    auto& repeat = p.builder.add_while(p.root);
    auto& branch = p.builder.add_if_else(repeat.root());
    scf::Continue& again = p.builder.add_continue(p.builder.add_case(branch, sym::Lt(s("x"), sym::zero())));
    scf::Break& leave = p.builder.add_break(repeat.root());
    scf::Return& ret = p.builder.add_return(p.root, "x");
    UsersProbe& users = p.users();
    // The vector's type is spelled out because three different pointer types in braces would not
    // deduce a common one. The return is the telling case: it reads x and its view is still empty.
    for (const scf::ControlFlowNode* node : std::vector<const scf::ControlFlowNode*>{&again, &leave, &ret}) {
        const UsersView view(users, *node);
        EXPECT_TRUE(view.uses().empty()) << element_kind(node);
    }
    EXPECT_EQ(describe_all(UsersView(users, repeat).uses()), std::vector<std::string>{"R x@if_else"});
}

TEST(UsersView, ViewsSeeTheReadsOfReturnsInside) {
    UsersProgram p;
    p.scalar("x");
    p.array("A", true);
    p.symbol("N", true);
    p.symbol("i");
    scf::For& loop = p.loop(p.root, "i", s("N"));
    auto& branch = p.builder.add_if_else(loop.root());
    scf::Sequence& taken = p.builder.add_case(branch, sym::Lt(s("i"), sym::integer(3)));
    p.copy(taken, "x", {}, "A", {s("i")});
    p.builder.add_return(taken, "x");
    UsersProbe& users = p.users();
    // The view of a sequence around a return does hold the read made by the return, unlike the
    // view of the return itself.
    EXPECT_EQ(describe_all(UsersView(users, taken).uses("x")), sorted({"W x@access_node", "R x@return"}));
    EXPECT_EQ(describe_all(UsersView(users, loop).reads("x")), std::vector<std::string>{"R x@return"});
    // x is used only inside the loop, so it is local to the loop and to the branch.
    EXPECT_TRUE(users.locals(loop).count("x"));
    EXPECT_TRUE(users.locals(taken).count("x"));
}

TEST(UsersView, NodesWithoutExitOrOutsideTheTreeAreRefused) {
    UsersProgram p;
    p.scalar("x");
    p.symbol("k");
    // Both cases end in a return, and their conditions k < 0 and 0 <= k cover every integer, so
    // control cannot go past this branch and it has no exit.
    auto& closed = p.builder.add_if_else(p.root);
    p.builder.add_return(p.builder.add_case(closed, sym::Lt(s("k"), sym::zero())), "x");
    p.builder.add_return(p.builder.add_case(closed, sym::Le(sym::zero(), s("k"))), "x");
    scf::Block& unreached = p.builder.add_block(p.root);
    UsersProbe& users = p.users();
    // A view needs the entry and the exit of its node. Where they are missing the constructor
    // throws instead of giving an empty view, which would look like a node without uses.
    EXPECT_THROW(UsersView(users, closed), std::out_of_range);
    EXPECT_THROW(UsersView(users, unreached), std::out_of_range);
    EXPECT_THROW(users.locals(closed), std::out_of_range);
}

// The walks on the shapes of the use-kind table.
TEST(UsersWalks, Branches) {
    UsersProgram p;
    for (const char* name : {"A", "B", "C"}) {
        p.array(name, true);
    }
    p.symbol("N", true);
    p.symbol("i");
    p.scalar("t");
    auto& branch = p.builder.add_if_else(p.root);
    const sym::Condition taken = sym::Lt(s("i"), s("N"));
    const Copy yes = p.copy(p.builder.add_case(branch, taken), "t", {}, "A", {s("i")});
    const Copy no = p.copy(p.builder.add_case(branch, sym::Not(taken)), "t", {}, "A", {sym::one()});
    const Copy join = p.copy(p.root, "B", {sym::zero()}, "t", {});
    UsersProbe& users = p.users();

    // t is written once in either case and read where the paths meet. In the walk back from
    // joined, in_yes closes the path through its own case, so the R A and W t expected below are
    // those of the other case.
    User& in_yes = *users.get_user("t", yes.dst, Use::WRITE);
    User& in_no = *users.get_user("t", no.dst, Use::WRITE);
    User& joined = *users.get_user("t", join.src, Use::READ);
    // The other branch does not lie after a use in one branch.
    EXPECT_EQ(describe_all(users.all_uses_after(in_yes)), sorted({"R t@access_node", "W B@access_node"}));
    // In another branch: everything that reaches the later use, back to the start.
    EXPECT_EQ(describe_all(users.all_uses_between(in_yes, joined)),
              sorted({"R i@if_else", "R N@if_else", "R A@access_node", "W t@access_node"}));
    // Going backwards from in_no finds the read of A in its own case, then the conditions. The
    // write in the other case is not on that way, so the walk does not stop early and runs to the
    // start.
    EXPECT_EQ(describe_all(users.all_uses_between(in_yes, in_no)),
              sorted({"R i@if_else", "R N@if_else", "R A@access_node"}));
    // i is read by the conditions and in one case only.
    EXPECT_EQ(users.locals(branch), std::unordered_set<std::string>{"i"});
    EXPECT_EQ(users.locals(p.root), (std::unordered_set<std::string>{"i", "t"}));
}

TEST(UsersWalks, WhileLoopRepeatsUntilABreakLeavesIt) {
    UsersProgram p;
    p.array("A", true);
    p.array("B", true);
    p.symbol("j");
    p.symbol("N", true);
    auto& loop = p.builder.add_while(p.root);
    const Copy body = p.copy(loop.root(), "B", {s("j")}, "A", {s("j")});
    scf::AssignmentBlock& step =
        p.builder.add_assignments(loop.root(), {{sym::symbol("j"), sym::add(s("j"), sym::one())}});
    auto& done = p.builder.add_if_else(loop.root());
    // While N <= j is false, control falls off the end of the body and goes back to its start.
    // Nothing follows the loop, so the uses after a use are all inside it.
    p.builder.add_break(p.builder.add_case(done, sym::Le(s("N"), s("j"))));
    UsersProbe& users = p.users();

    User& stored = *users.get_user("B", body.dst, Use::WRITE);
    User& bumped = *users.get_user("j", &step, Use::WRITE);
    // Around the loop and back into the body.
    EXPECT_EQ(describe_all(users.all_uses_after(bumped)),
              sorted({"R j@if_else", "R N@if_else", "R A@access_node", "R j@memlet", "R j@memlet",
                      "W B@access_node", "R j@assignment_block"}));
    // The view ends at the loop's exit, which leads back to its entry, and at the break.
    EXPECT_EQ(describe_all(UsersView(users, loop).all_uses_after(bumped)),
              sorted({"R j@if_else", "R N@if_else"}));
    EXPECT_EQ(describe_all(UsersView(users, loop).all_uses_after(stored)),
              sorted({"R j@assignment_block", "W j@assignment_block", "R j@if_else", "R N@if_else"}));
    EXPECT_EQ(users.locals(loop), std::unordered_set<std::string>{"j"});
}

// for (i = 0; i < N; i++) { T = A[i]; if (i < K) { x = T; JUMP } B[i] = T }; C[0] = x
class JumpProgram : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        for (const char* name : {"A", "B", "C"}) {
            p.array(name, true);
        }
        p.symbol("N", true);
        p.symbol("K", true);
        p.symbol("i");
        p.scalar("T");
        p.scalar("x");
        loop = &p.loop(p.root, "i", s("N"));
        p.copy(loop->root(), "T", {}, "A", {s("i")});
        auto& branch = p.builder.add_if_else(loop->root());
        taken = &p.builder.add_case(branch, sym::Lt(s("i"), s("K")));
        saved = p.copy(*taken, "x", {}, "T", {});
        if (GetParam()) {
            p.builder.add_break(*taken);
        } else {
            p.builder.add_continue(*taken);
        }
        store = p.copy(loop->root(), "B", {s("i")}, "T", {});
        // Reading x behind the loop keeps x from being local to the loop, though it is written
        // only inside.
        after = p.copy(p.root, "C", {sym::zero()}, "x", {});
        users = &p.users();
        written = users->get_user("x", saved.dst, Use::WRITE);
    }

    UsersProgram p;
    scf::For* loop = nullptr;
    scf::Sequence* taken = nullptr;
    Copy saved, store, after;
    UsersProbe* users = nullptr;
    User* written = nullptr;
};

TEST_P(JumpProgram, TheRestOfTheIterationDoesNotFollowTheJump) {
    User& stored = *users->get_user("B", store.dst, Use::WRITE);
    const UsersView view(*users, *loop);
    if (GetParam()) {
        // A break leaves the loop for good: no other iteration follows, only what lies after the loop.
        EXPECT_EQ(describe_all(users->all_uses_after(*written)),
                  sorted({"R x@access_node", "W C@access_node"}));
        // The view ends at the break and the uses behind the loop lie outside it, so nothing is
        // left. Looking for the store gives the same empty result, since the walk does not meet
        // it.
        EXPECT_TRUE(view.all_uses_after(*written).empty());
        EXPECT_TRUE(view.all_uses_between(*written, stored).empty());
    } else {
        // A continue goes on with the update, then with the next iteration from its condition on.
        const std::vector<std::string> update = {"R i@for[update]", "W i@for[update]"};
        EXPECT_EQ(describe_all(view.all_uses_after(*written)), sorted(update));
        EXPECT_EQ(describe_all(view.all_uses_between(*written, stored)), sorted(update));
        // Over the whole graph fifteen uses follow. Both reads of T are among them, the one for x
        // and the one for B[i], as the next iteration may take either path. Only the init and the
        // starting write are left out.
        EXPECT_EQ(describe_all(users->all_uses_after(*written)),
                  sorted({"R i@for[cond]", "R N@for[cond]", "R A@access_node", "R i@memlet",
                          "W T@access_node", "R i@if_else", "R K@if_else", "R T@access_node",
                          "R T@access_node", "R i@memlet", "W B@access_node", "R i@for[update]",
                          "W i@for[update]", "R x@access_node", "W C@access_node"}));
    }
}

// The views of the body and of the branch that the jump leaves end at the jump.
TEST_P(JumpProgram, ViewsLeftByTheJumpEndThere) {
    const UsersView body(*users, loop->root());
    EXPECT_EQ(
        describe_all(body.uses()),
        sorted({"R A@access_node", "R i@memlet", "W T@access_node", "R i@if_else", "R K@if_else",
                "R T@access_node", "W x@access_node", "R T@access_node", "R i@memlet", "W B@access_node"}));
    // This holds for a continue too: the update it goes on to belongs to the loop and not to the
    // body, so the view has nothing after the write.
    EXPECT_TRUE(body.all_uses_after(*written).empty());
    // T and i are met again behind the condition and are not repeated. The write of x lies behind
    // one read of T, that of B behind the reads of T and i.
    EXPECT_EQ(body.all_containers_in_order(), (std::vector<std::string>{"A", "i", "T", "K", "x", "B"}));
    const UsersView branch(*users, *taken);
    EXPECT_EQ(describe_all(branch.uses()), sorted({"R T@access_node", "W x@access_node"}));
    EXPECT_TRUE(branch.all_uses_after(*written).empty());
    // The header also uses i, and x is read behind the loop, which leaves T alone. The loop as a
    // whole takes in i as well.
    EXPECT_EQ(users->locals(loop->root()), std::unordered_set<std::string>{"T"});
    EXPECT_EQ(users->locals(*loop), (std::unordered_set<std::string>{"i", "T"}));
}

INSTANTIATE_TEST_SUITE_P(BreakAndContinue, JumpProgram, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Break" : "Continue");
                         });

// for (i = 0; i < N; i++) { B[i] = A[i]; JUMP }: the update is never run, yet it is part of the loop.
TEST(UsersView, LoopWhoseBodyAlwaysJumpsHoldsItsUpdate) {
    for (const bool breaks : {true, false}) {
        SCOPED_TRACE(breaks ? "break" : "continue");
        UsersProgram p;
        scf::For& loop = *p.copy_loop().first;
        if (breaks) {
            p.builder.add_break(loop.root());
        } else {
            p.builder.add_continue(loop.root());
        }
        UsersProbe& users = p.users();
        // The read of i in the update has to be found even with a break, where no path from the
        // body leads to it: the view goes by what belongs to the loop, not by what can run.
        EXPECT_EQ(describe_all(UsersView(users, loop).reads("i")),
                  sorted({"R i@for[cond]", "R i@memlet", "R i@memlet", "R i@for[update]"}));
        EXPECT_EQ(describe_all(UsersView(users, loop).writes("i")),
                  sorted({"W i@for[init]", "W i@for[update]"}));
        EXPECT_EQ(users.locals(loop), std::unordered_set<std::string>{"i"});
        EXPECT_EQ(UsersView(users, loop.root()).reads("i").size(), 2u);
    }
}

// Lists a node and what lies below it, parents before children, by going down into the node types
// named here. Other nodes, such as blocks, jumps and returns, are taken as leaves. A further node
// type with children would need its own branch, or the test below would pass over its content in
// silence.
void collect(scf::ControlFlowNode& node, std::vector<scf::ControlFlowNode*>& nodes) {
    nodes.push_back(&node);
    if (auto* sequence = dynamic_cast<scf::Sequence*>(&node)) {
        for (std::size_t i = 0; i < sequence->size(); ++i) {
            collect(sequence->at(i), nodes);
        }
    } else if (auto* branch = dynamic_cast<scf::IfElse*>(&node)) {
        for (std::size_t i = 0; i < branch->size(); ++i) {
            collect(branch->at(i).first, nodes);
        }
    } else if (auto* loop = dynamic_cast<scf::StructuredLoop*>(&node)) {
        collect(loop->root(), nodes);
    } else if (auto* repeat = dynamic_cast<scf::While*>(&node)) {
        collect(repeat->root(), nodes);
    }
}

// Climbs from inner to the root by parent links, comparing addresses. A node counts as within
// itself, and a null inner gives false.
bool within(const scf::ControlFlowNode* inner, const scf::ControlFlowNode& outer) {
    for (; inner != nullptr; inner = inner->get_parent()) {
        if (inner == &outer) {
            return true;
        }
    }
    return false;
}

// However jumps and returns leave loops and branches, the view of every node that has one holds exactly
// the uses made inside the node.
TEST(UsersView, EveryViewHoldsExactlyTheUsesInsideItsNode) {
    // The shapes put breaks, continues and returns at different depths: in one or both cases of a
    // branch, in nested loops, in a plain sequence and in a map. The last one has a break with no
    // loop around it, which the analysis has to accept as well.
    for (const char* text : {
             "for i { assign a if H { break X } assign b } assign c",
             "while W { if H { continue X } else { break Y } } assign c",
             "for i { for j { if H { break X } else { continue Y } } if G { continue Z } assign b }",
             "for i { seq S { assign a break X } } assign c",
             "while W { seq S { if H { return r } else { continue X } } assign d } assign c",
             "for i { if H { for j { break X } continue Y } assign b } return q",
             "for i { if H { if G { break X } else { return r } } else { continue Y } } assign c",
             "map m { for i { assign a continue X } break Y } reduce k { assign b }",
             "assign a if H { break X } assign b",
         }) {
        SCOPED_TRACE(text);
        Program program(text);
        analysis::AnalysisManager manager(program.function());
        // The probe is made for the same function as the manager and is run before it is asked
        // anything. A throw ends the test there, as the queries after it would have no results to
        // work on.
        UsersProbe users(program.function());
        ASSERT_NO_THROW(users.run(manager));
        // Exactly one use has no predecessor and exactly one has no successor, so no jump or
        // return leaves a use hanging in the graph.
        EXPECT_EQ(users.without_predecessors(), std::vector<User*>{users.source()});
        EXPECT_EQ(users.without_successors(), std::vector<User*>{users.sink()});
        std::vector<scf::ControlFlowNode*> nodes;
        collect(program.function().root(), nodes);
        for (const scf::ControlFlowNode* node : nodes) {
            if (!users.has_entry(*node) || !users.has_exit(*node)) {
                continue;
            }
            // A return's entry is its exit, so its own read is not in its own view.
            const bool one_user = users.entry(*node) == users.exit(*node);
            std::vector<User*> inside;
            // The expected set is found without the view's own walk: take the uses of the whole
            // function and keep those whose place in the tree is inside the node.
            for (User* use : users.uses()) {
                // A use may sit on a control flow node itself, such as a loop or a return, or on
                // something within a block, such as an access node. For the latter the cast gives
                // null, and the scope of the use supplies the node to climb from.
                const auto* place = dynamic_cast<const scf::ControlFlowNode*>(use->element());
                if (!one_user && within(place != nullptr ? place : analysis::Users::scope(use), *node)) {
                    inside.push_back(use);
                }
            }
            EXPECT_EQ(describe_all(UsersView(users, *node).uses()), describe_all(inside))
                << program.name_of(node) << " " << element_kind(node);
        }
    }
}

// for (i = 0; i < N + M; i++) { B[i] = A[i] }: after the update every condition read comes again.
TEST(UsersWalks, NextIterationReadsTheWholeConditionAfterTheUpdate) {
    UsersProgram p;
    p.array("A", true);
    p.array("B", true);
    p.symbol("N", true);
    p.symbol("M", true);
    p.symbol("i");
    const sym::Symbol i = sym::symbol("i");
    scf::For& loop = p.builder.add_for(p.root, i, sym::Lt(i, sym::add(s("N"), s("M"))), sym::zero(),
                                       sym::add(i, sym::one()));
    p.copy(loop.root(), "B", {s("i")}, "A", {s("i")});
    UsersProbe& users = p.users();
    // The loop node holds two writes of i, the init and the update, so container, element and kind
    // are not enough to name one. The last flag picks the update.
    User& update = *users.get_user("i", &loop, Use::WRITE, false, false, true);
    // One full round follows: the condition, the body and the update's own read of i. The init is
    // not on the back edge, and the write started from is left out.
    EXPECT_EQ(describe_all(users.all_uses_after(update)),
              sorted({"R i@for[cond]", "R N@for[cond]", "R M@for[cond]", "R A@access_node", "R i@memlet",
                      "R i@memlet", "W B@access_node", "R i@for[update]"}));
}

TEST(UsersWalks, ViewsMovesAndNullPointers) {
    UsersProgram p;
    const types::Pointer pointer{types::Scalar(types::PrimitiveType::Double)};
    p.array("A", true);
    p.builder.add_container("r", pointer);
    p.builder.add_container("q", pointer);
    p.symbol("k");
    scf::Block& reset = p.builder.add_block(p.root);
    // Sets r from the null pointer. The null node gives no use of its own, so the first use of the
    // program is the read of k in the subset.
    p.builder.add_memlet(reset, p.builder.add_access(reset, sym::__nullptr__()->get_name()), "void",
                         p.builder.add_access(reset, "r"), "ref", {s("k")}, pointer);
    scf::Block& take = p.builder.add_block(p.root);
    auto& a = p.builder.add_access(take, "A");
    auto& r = p.builder.add_access(take, "r");
    // Taking a reference is a view of the source and a move of the destination: V A, then k read
    // by the memlet, then M r.
    p.builder.add_reference_memlet(take, a, r, {s("k")}, pointer);
    scf::Block& copy = p.builder.add_block(p.root);
    auto& r_again = p.builder.add_access(copy, "r");
    auto& q = p.builder.add_access(copy, "q");
    p.builder.add_reference_memlet(copy, r_again, q, {sym::zero()}, pointer);
    UsersProbe& users = p.users();

    User& viewed = *users.get_user("A", &a, Use::VIEW);
    User& moved = *users.get_user("r", &r, Use::MOVE);
    EXPECT_EQ(describe_all(users.all_uses_after(viewed)),
              sorted({"R k@memlet", "M r@access_node", "V r@access_node", "M q@access_node"}));
    EXPECT_EQ(describe_all(users.all_uses_between(viewed, moved)), sorted({"R k@memlet"}));
    EXPECT_EQ(describe_all(UsersView(users, take).all_uses_after(viewed)),
              sorted({"R k@memlet", "M r@access_node"}));
    // k and r come from the block with the null pointer, ahead of A, which is met only in the
    // block after it.
    EXPECT_EQ(users.all_containers_in_order(), (std::vector<std::string>{"k", "r", "A", "q"}));
    EXPECT_EQ(users.locals(p.root), (std::unordered_set<std::string>{"r", "q", "k"}));
    EXPECT_EQ(users.locals(copy), std::unordered_set<std::string>{"q"});
}

}  // namespace
}  // namespace krel::testing
