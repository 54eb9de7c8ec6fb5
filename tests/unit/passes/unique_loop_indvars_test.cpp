// Unique loop induction variables: which loops move onto a fresh variable and which must keep theirs
// because the value they leave behind is read later, with each tree also run by the interpreter before
// and after, for several sizes, to see that the arguments end with the same values.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "krel/analysis/users.h"
#include "krel/ir/visitor/structured_krel_visitor.h"

#include "krel/passes/unique_loop_indvars.h"
#include "structure_fixture.h"

namespace krel::testing::unique_loop_indvars_test {
namespace {

using passes::UniqueLoopIndvars;
using tree_symbols::c;
using tree_symbols::i;
using tree_symbols::j;
using tree_symbols::k;
using tree_symbols::n;

// Symbol for the container that start declares. Each builder below feeds it, and it is one of the
// two arguments compared after a run.
const sym::Symbol r = sym::symbol("r");

// The tree's argument r starts at 0; the loops add their variable to it, so the interpreter sees every
// iteration.
void start(Tree& f) {
    f.builder.add_container("r", types::Scalar(types::PrimitiveType::Int64), true);
    // This assignment is the leading [r:=0] in the expected shapes of this file's hand-built
    // trees.
    f.builder.add_assignments(f.root, {{r, c(0)}});
}

// Builds var = init; var < bound; var + 1 with a body that adds var to r, so both the number of
// iterations and the values they see end up in r: init 0 and bound 3 add 0 + 1 + 2 = 3. The body
// is also a read of var outside a loop header, which can keep an earlier loop on the same name.
// The loop is returned so that callers can nest further nodes in it.
scf::For& count(Tree& f, scf::Sequence& parent, const sym::Symbol& var, const sym::Expression& bound,
                const sym::Expression& init = c(0)) {
    scf::For& loop = f.builder.add_for(parent, var, sym::Lt(var, bound), init, sym::add(var, c(1)));
    f.builder.add_assignments(loop.root(), {{r, sym::add(r, var)}});
    return loop;
}

// A loop whose body counts its iterations without reading its variable.
scf::For& quiet(Tree& f, scf::Sequence& parent, const sym::Symbol& var, const sym::Expression& bound) {
    // The header still reads var in its condition and update. Only the body is free of it, and
    // that is the difference from count that several cases turn on.
    scf::For& loop = f.builder.add_for(parent, var, sym::Lt(var, bound), c(0), sym::add(var, c(1)));
    f.builder.add_assignments(loop.root(), {{r, sym::add(r, c(1))}});
    return loop;
}

// Same header and sum as count, but as a map with a sequential schedule, to show that maps are
// renamed by the same rules as for loops.
scf::Map& map(Tree& f, scf::Sequence& parent, const sym::Symbol& var, const sym::Expression& bound) {
    scf::Map& loop = f.builder.add_map(parent, var, sym::Lt(var, bound), c(0), sym::add(var, c(1)),
                                       scf::ScheduleType_Sequential::create());
    f.builder.add_assignments(loop.root(), {{r, sym::add(r, var)}});
    return loop;
}

// Each entry gives a description, the tree, its shape before and after, and whether the pass
// reports a change. A shape prints a loop's variable but not its init, bound or update, so a wrong
// header can only show up in the interpreted results.
const std::vector<ShapeCase> cases = {
    {"two sibling loops over i, nothing reads i afterwards",
     [](Tree& f) {
         start(f);
         count(f, f.root, i, n);
         count(f, f.root, i, sym::add(n, c(2)));
     },
     "seq([r:=0] for i([r:=i + r]) for i([r:=i + r]))", "seq([r:=0] for i([r:=i + r]) for i_0([r:=i_0 + r]))",
     true},
    {"a container i_0 already declared",
     [](Tree& f) {
         start(f);
         // The taken name pushes the fresh one on to i_1, so the renamed map cannot share a
         // container with something already declared.
         f.builder.add_container("i_0", types::Scalar(types::PrimitiveType::Int64));
         count(f, f.root, i, n);
         map(f, f.root, i, n);
     },
     "seq([r:=0] for i([r:=i + r]) map i([r:=i + r]))", "seq([r:=0] for i([r:=i + r]) map i_1([r:=i_1 + r]))",
     true},
    {"three sibling loops whose bodies do not read i take one name each",
     [](Tree& f) {
         start(f);
         count(f, f.root, i, n);
         // Neither later body reads i, so one run can move both loops. With a body that reads i in
         // the third loop, the second would have to wait for another run, as the sibling test
         // below shows.
         quiet(f, f.root, i, c(3));
         quiet(f, f.root, i, sym::add(n, c(1)));
     },
     "seq([r:=0] for i([r:=i + r]) for i([r:=1 + r]) for i([r:=1 + r]))",
     "seq([r:=0] for i([r:=i + r]) for i_0([r:=1 + r]) for i_1([r:=1 + r]))", true},
    {"a loop whose init reads i moves, its init still reading the value from before it",
     [](Tree& f) {
         start(f);
         count(f, f.root, i, n);
         // With n = 3 the first loop leaves i at 3, so this one starts at 2 and adds 2 + 3 + 4 + 5
         // = 14. If the rename reached the init, it would read the fresh variable before anything
         // was written to it.
         count(f, f.root, i, sym::add(n, c(3)), sym::sub(i, c(1)));
     },
     "seq([r:=0] for i([r:=i + r]) for i([r:=i + r]))", "seq([r:=0] for i([r:=i + r]) for i_0([r:=i_0 + r]))",
     true},
    {"a read of i after the second loop keeps it on i",
     [](Tree& f) {
         start(f);
         count(f, f.root, i, n);
         count(f, f.root, i, sym::add(n, c(2)));
         // The second loop leaves i at n + 2, so n = 3 adds 500 here. Were that loop moved, i
         // would still hold the 3 left by the first loop and only 300 would be added.
         f.builder.add_assignments(f.root, {{r, sym::add(r, sym::mul(c(100), i))}});
     },
     "seq([r:=0] for i([r:=i + r]) for i([r:=i + r]) [r:=100*i + r])",
     "seq([r:=0] for i([r:=i + r]) for i([r:=i + r]) [r:=100*i + r])", false},
    {"a later loop whose init reads i keeps the second loop on i",
     [](Tree& f) {
         start(f);
         count(f, f.root, i, n);
         count(f, f.root, i, sym::add(n, c(2)));
         // Here the reads of i sit in the header of a loop over another name. With n = 3 the loop
         // starts at 5 and adds 5 + 6 + 7 = 18, which depends on the second loop leaving its value
         // in i.
         count(f, f.root, j, sym::add(i, c(3)), i);
     },
     "seq([r:=0] for i([r:=i + r]) for i([r:=i + r]) for j([r:=j + r]))",
     "seq([r:=0] for i([r:=i + r]) for i([r:=i + r]) for j([r:=j + r]))", false},
    {"a later loop whose condition reads i keeps the second loop on i",
     [](Tree& f) {
         start(f);
         count(f, f.root, i, n);
         count(f, f.root, i, sym::add(n, c(2)));
         // With n = 3 the condition compares j with 5, so r gains 0 + 1 + 2 + 3 + 4 = 10. With the
         // second loop moved, the bound would be the first loop's 3.
         count(f, f.root, j, i);
     },
     "seq([r:=0] for i([r:=i + r]) for i([r:=i + r]) for j([r:=j + r]))",
     "seq([r:=0] for i([r:=i + r]) for i([r:=i + r]) for j([r:=j + r]))", false},
    {"an outer loop over i whose body reads i before the inner loop over i",
     [](Tree& f) {
         start(f);
         scf::For& outer = f.builder.add_for(f.root, i, sym::Lt(i, n), c(0), sym::add(i, c(1)));
         f.builder.add_assignments(outer.root(), {{r, sym::add(r, i)}});
         // The inner loop starts from the current i and tests i < 0, which fails at once for the
         // outer loop's values from 0 up. It leaves i as it found it, so the outer loop still
         // ends.
         count(f, outer.root(), i, c(0), i);
     },
     "seq([r:=0] for i([r:=i + r] for i([r:=i + r])))", "seq([r:=0] for i([r:=i + r] for i([r:=i + r])))",
     false},
    {"a reduce over j and a while take no name: the for over j keeps j",
     [](Tree& f) {
         start(f);
         // The reduce has no reductions and an empty body. It does not claim j, so the for loop
         // further down is the first to take that name and keeps it.
         f.builder.add_reduce(f.root, j, sym::Lt(j, n), c(0), sym::add(j, c(1)), {},
                              scf::ScheduleType_Sequential::create());
         f.builder.add_break(f.builder.add_while(f.root).root());
         count(f, f.root, j, n);
     },
     "seq([r:=0] reduce j() while(break) for j([r:=j + r]))",
     "seq([r:=0] reduce j() while(break) for j([r:=j + r]))", false},
    {"a for after a reduce over i: the reduce keeps its name, the for may still move",
     [](Tree& f) {
         start(f);
         count(f, f.root, i, n);
         // The first for loop has already claimed i when this is reached. The reduce stays on i
         // although it repeats the name, while the last for loop gets i_0.
         f.builder.add_reduce(f.root, i, sym::Lt(i, n), c(0), sym::add(i, c(1)), {},
                              scf::ScheduleType_Sequential::create());
         count(f, f.root, i, c(2));
     },
     "seq([r:=0] for i([r:=i + r]) reduce i() for i([r:=i + r]))",
     "seq([r:=0] for i([r:=i + r]) reduce i() for i_0([r:=i_0 + r]))", true},
    {"loops with distinct names stay",
     [](Tree& f) {
         start(f);
         // The inner loop is bounded by the outer variable, so each name is read while its loop is
         // active. No name occurs twice, so there is nothing to move.
         count(f, count(f, f.root, i, n).root(), j, i);
         map(f, f.root, k, n);
     },
     "seq([r:=0] for i([r:=i + r] for j([r:=j + r])) map k([r:=k + r]))",
     "seq([r:=0] for i([r:=i + r] for j([r:=j + r])) map k([r:=k + r]))", false},
    {"sibling loops over j inside a loop over i, the first one's body reading j",
     [](Tree& f) {
         start(f);
         scf::For& outer = count(f, f.root, i, n);
         count(f, outer.root(), j, i);
         // The enclosing loop's back edge leads from here to the first loop's body, which reads j.
         // That read counts against moving this loop, even though the first loop's init writes j
         // before its body runs.
         quiet(f, outer.root(), j, c(2));
     },
     "seq([r:=0] for i([r:=i + r] for j([r:=j + r]) for j([r:=1 + r])))",
     "seq([r:=0] for i([r:=i + r] for j([r:=j + r]) for j([r:=1 + r])))", false},
};

TEST(UniqueLoopIndvars, LoopsReusingANameMoveWhenTheirFinalValueIsDead) {
    EXPECT_EQ(UniqueLoopIndvars().name(), "UniqueLoopIndvars");
    check_cases(
        cases, [](Tree& f) { return UniqueLoopIndvars().run(f.builder, f.manager, false); }, {"n", "r"},
        true);
}

// The third loop's body reads i after the second loop: only the third moves, and a second run, which no
// longer sees that read, moves the second.
TEST(UniqueLoopIndvars, SiblingsWhoseBodiesReadTheVariableMoveFromTheLastOneOn) {
    // The loops are judged in tree order. When the second is looked at, the map still reads i in
    // its body, so the second stays; the map has no reader after it and becomes i_0.
    Tree f;
    start(f);
    count(f, f.root, i, n);
    count(f, f.root, i, c(3));
    map(f, f.root, i, sym::add(n, c(1)));
    expect_same_runs(f.builder.subject(),
                     [&] { EXPECT_TRUE(UniqueLoopIndvars().run(f.builder, f.manager, false)); }, {"n", "r"});
    EXPECT_EQ(f.shape(), "seq([r:=0] for i([r:=i + r]) for i([r:=i + r]) map i_0([r:=i_0 + r]))");
    EXPECT_TRUE(UniqueLoopIndvars().run(f.builder, f.manager, false));
    // The second loop gets i_1 because i_0 now belongs to the map. All three names are then
    // distinct, so the third run reports no change.
    EXPECT_EQ(f.shape(), "seq([r:=0] for i([r:=i + r]) for i_1([r:=i_1 + r]) map i_0([r:=i_0 + r]))");
    EXPECT_FALSE(UniqueLoopIndvars().run(f.builder, f.manager, false));
}

// The final values of the arguments for each size, before and after the pass.
void expect_same_arguments(Tree& f, const std::vector<long>& sizes, bool changed) {
    // The records have to be taken before the pass runs, because it changes the tree in place.
    // Entry s of each result belongs to sizes[s].
    const auto before = run_records(f.builder.subject(), sizes, {"n", "r"});
    EXPECT_EQ(UniqueLoopIndvars().run(f.builder, f.manager, false), changed);
    const auto after = run_records(f.builder.subject(), sizes, {"n", "r"});
    for (std::size_t s = 0; s < sizes.size(); ++s) {
        EXPECT_EQ(before[s].values, after[s].values) << "n = " << sizes[s];
    }
}

// An inner loop over the variable of the enclosing loop shares it in the generated header, so renaming it
// would change how often the outer loop runs. Runs end only for n <= 3 (the inner loop leaves i at 2).
TEST(UniqueLoopIndvars, AnInnerLoopOverTheEnclosingLoopsVariableKeepsIt) {
    // With n = 3 the first outer pass adds 10, the inner loop adds 0 + 1 and leaves i at 2, and
    // the outer update makes it 3, so r ends at 11. With the inner loop renamed, the outer one
    // would run three times and r would be 33. For n = 4 the value 3 passes the outer test again
    // and again.
    for (const bool outer_is_map : {false, true}) {
        SCOPED_TRACE(outer_is_map ? "inside a sequential map" : "inside a for");
        Tree f;
        start(f);
        // Map and For have no common type for the conditional operator, so one side is cast to the
        // shared base and the other converts to it.
        scf::StructuredLoop& outer =
            outer_is_map ? static_cast<scf::StructuredLoop&>(
                               f.builder.add_map(f.root, i, sym::Lt(i, n), c(0), sym::add(i, c(1)),
                                                 scf::ScheduleType_Sequential::create()))
                         : f.builder.add_for(f.root, i, sym::Lt(i, n), c(0), sym::add(i, c(1)));
        f.builder.add_assignments(outer.root(), {{r, sym::add(r, c(10))}});
        count(f, outer.root(), i, c(2));
        expect_same_arguments(f, {0, 1, 2, 3}, false);
        EXPECT_EQ(f.shape(), std::string("seq([r:=0] ") + (outer_is_map ? "map" : "for") +
                                 " i([r:=10 + r] for i([r:=i + r])))");
    }
}

// A loop over the name after the renamed loop reads only what its own init wrote, also in a loop nest
// where the back edge of the enclosing loop leads from the renamed loop to the earlier sibling.
TEST(UniqueLoopIndvars, SiblingsInsideAnOuterLoopMoveWhenOnlyHeadersReadTheName) {
    Tree f;
    start(f);
    // With n = 2 the passes k = 0 and k = 1 add 0 + 3 and 1 + 3, so r ends at 7. The back edge
    // leads from the second inner loop to the first, whose header reads i only after its own init
    // has set it.
    scf::For& outer = f.builder.add_for(f.root, k, sym::Lt(k, n), c(0), sym::add(k, c(1)));
    quiet(f, outer.root(), i, k);
    count(f, outer.root(), i, c(3));
    // The sizes -1 and 0 never enter the outer loop, which covers the run in which neither inner
    // loop executes.
    expect_same_arguments(f, {-1, 0, 1, 2, 5}, true);
    EXPECT_EQ(f.shape(), "seq([r:=0] for k(for i([r:=1 + r]) for i_0([r:=i_0 + r])))");
    EXPECT_NO_THROW(f.builder.subject().validate());
}

// The search as it first stood: every use after the loop's update collected, and every analysis dropped
// after each rename. The pass must choose exactly as it does, however it gets there.
namespace reference {

// The walk starts at the node's parent, so a loop does not enclose itself.
bool encloses(const scf::ControlFlowNode& loop, const scf::ControlFlowNode& node) {
    for (const scf::ControlFlowNode* parent = node.get_parent(); parent != nullptr;
         parent = parent->get_parent()) {
        if (parent == &loop) {
            return true;
        }
    }
    return false;
}

// Tells whether a read is harmless because another loop's init has just written the value. Only
// condition and update reads qualify: an init reads what was there before the loop. Loops around
// the given one are excluded, since their update reads whatever the inner loop left behind.
bool reads_own_value_of_other_loop(const analysis::User& read, const scf::StructuredLoop& loop) {
    const auto* header = dynamic_cast<const analysis::ForUser*>(&read);
    if (header == nullptr || !(header->is_condition() || header->is_update())) {
        return false;
    }
    const auto* other = dynamic_cast<const scf::StructuredLoop*>(read.element());
    return other != nullptr && other != &loop && other->indvar()->get_name() == loop.indvar()->get_name() &&
           !encloses(*other, loop);
}

// True means the loop must keep its variable. Besides a real read of the final value, that covers
// a loop without an update write and one where the search finds nothing it can rely on.
bool final_value_read(analysis::Users& users, scf::StructuredLoop& loop) {
    const std::string& name = loop.indvar()->get_name();
    if (!users.has_user(name, &loop, analysis::Use::WRITE, false, false, true)) {
        return true;
    }
    analysis::User* update = users.get_user(name, &loop, analysis::Use::WRITE, false, false, true);
    bool any_read = false;
    for (analysis::User* after : users.all_uses_after(*update)) {
        if (after->use() != analysis::Use::READ || after->container() != name) {
            continue;
        }
        // Recorded before the harmless reads are skipped, so that the loop's own condition,
        // reached over its back edge, counts too. Header reads of other loops do not count.
        any_read =
            any_read || dynamic_cast<const analysis::ForUser*>(after) == nullptr || after->element() == &loop;
        if (analysis::Users::lies_inside(*after, loop) || reads_own_value_of_other_loop(*after, loop)) {
            continue;
        }
        return true;
    }
    // If not even the loop's own header or some body read was reached from the update, the loop is
    // kept rather than renamed.
    return !any_read;
}

// For loops and maps share one rename routine. Other nodes fall through to the base visitor, so a
// reduce neither moves nor claims a name.
class Renamer : public visitor::NonStoppingStructuredKRELVisitor {
public:
    using NonStoppingStructuredKRELVisitor::NonStoppingStructuredKRELVisitor;
    bool accept(scf::For& loop) override { return rename(loop); }
    bool accept(scf::Map& loop) override { return rename(loop); }
    using NonStoppingStructuredKRELVisitor::accept;

private:
    bool rename(scf::StructuredLoop& loop) {
        const std::string name = loop.indvar()->get_name();
        // The first loop met with a name claims it and stays. The short circuit means the users
        // analysis is fetched only for a repeated name.
        if (taken_.insert(name).second || final_value_read(analysis_manager_.get<analysis::Users>(), loop)) {
            return false;
        }
        const std::string fresh = builder_.find_new_name(name + "_");
        builder_.add_container(fresh, builder_.subject().type(name));
        const sym::Symbol renamed = sym::symbol(fresh);
        // Saved before the replacement so that update_loop can put back the init in the old name.
        // The condition and update are fetched afterwards and so use the fresh one.
        const sym::Expression init = loop.init();
        loop.replace(loop.indvar(), renamed);
        builder_.update_loop(loop, renamed, loop.condition(), init, loop.update());
        taken_.insert(fresh);
        // The cached analyses describe the tree before the rename, and the next loop's decision
        // has to see the new names.
        analysis_manager_.invalidate_all();
        return true;
    }
    std::unordered_set<std::string> taken_;
};

}  // namespace reference

// Random trees of loops over three names, nested up to three deep, among branches, reads of the names in
// bodies, conditions and inits, and breaks, continues and returns.
void grow(Tree& f, scf::Sequence& parent, std::mt19937& random, int depth, bool in_loop) {
    // The shape depends only on the generator's sequence of draws, which is why both names are
    // drawn for each child even if it uses neither. Adding or reordering a draw changes the tree
    // of every seed.
    const sym::Symbol names[] = {i, j, k};
    const int children = 1 + static_cast<int>(random() % 4);
    for (int child = 0; child < children; ++child) {
        const sym::Symbol& var = names[random() % 3];
        const sym::Symbol& other = names[random() % 3];
        // Below depth 3 the eight outcomes are three kinds of leaf, one branch, two for loops and
        // two maps. At depth 3 only the leaves remain, which bounds the recursion.
        switch (random() % (depth < 3 ? 8 : 3)) {
        case 0:
            f.builder.add_assignments(parent, {{r, sym::add(r, other)}});
            break;
        case 1:
            f.builder.add_assignments(parent, {{r, sym::add(r, c(1))}});
            break;
        case 2:
            if (random() % 4 == 0) {
                if (in_loop) {
                    random() % 2 == 0 ? static_cast<void>(f.builder.add_break(parent))
                                      : static_cast<void>(f.builder.add_continue(parent));
                } else {
                    f.builder.add_return(parent, "");
                }
                // Nothing may follow a jump in the same sequence, so the remaining children are
                // dropped.
                return;
            }
            f.builder.add_assignments(parent, {{r, sym::add(r, c(2))}});
            break;
        case 3: {
            scf::IfElse& branch = f.builder.add_if_else(parent);
            // The two cases are complementary, and each is grown in its own statement so that the
            // draws happen in a fixed order. A branch passes in_loop on unchanged, since a break
            // inside it still leaves the loop around it.
            grow(f, f.builder.add_case(branch, sym::Lt(other, c(2))), random, depth + 1, in_loop);
            grow(f, f.builder.add_case(branch, sym::Ge(other, c(2))), random, depth + 1, in_loop);
            break;
        }
        case 4:
        case 5: {
            // One init in five and one bound in four read a name, possibly the loop's own, as in i
            // < i. These are the header reads that the search must tell apart.
            const sym::Expression init = random() % 5 == 0 ? sym::Expression(other) : c(0);
            const sym::Expression bound = random() % 4 == 0 ? sym::Expression(other) : c(3);
            scf::For& loop = f.builder.add_for(parent, var, sym::Lt(var, bound), init, sym::add(var, c(1)));
            grow(f, loop.root(), random, depth + 1, true);
            break;
        }
        default: {
            scf::Map& loop = f.builder.add_map(parent, var, sym::Lt(var, c(3)), c(0), sym::add(var, c(1)),
                                               scf::ScheduleType_Sequential::create());
            grow(f, loop.root(), random, depth + 1, true);
            break;
        }
        }
    }
}

// Only the reported change and the resulting shape are compared. The trees are not executed, and
// reused names in nested loops could keep some of them from ending.
TEST(UniqueLoopIndvars, ChoosesAsTheWholeSearchOverEveryUseAfterTheLoop) {
    int renamed = 0;
    for (unsigned seed = 0; seed < 300; ++seed) {
        Tree ours;
        Tree theirs;
        for (Tree* f : {&ours, &theirs}) {
            start(*f);
            // A new generator with the same seed for each tree makes the two identical, which the
            // assertion below confirms before either is changed.
            std::mt19937 random(seed);
            grow(*f, f->root, random, 0, false);
        }
        ASSERT_EQ(ours.shape(), theirs.shape());
        const bool changed = UniqueLoopIndvars().run(ours.builder, ours.manager, false);
        const bool expected = reference::Renamer(theirs.builder, theirs.manager).visit();
        EXPECT_EQ(changed, expected) << "seed " << seed;
        EXPECT_EQ(ours.shape(), theirs.shape()) << "seed " << seed;
        // Counts trees with at least one rename, not single loops.
        renamed += expected ? 1 : 0;
    }
    // The trees must give the search something to decide both ways.
    EXPECT_GT(renamed, 30);
    EXPECT_LT(renamed, 270);
}

}  // namespace
}  // namespace krel::testing::unique_loop_indvars_test
