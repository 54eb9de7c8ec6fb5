// Unique loop induction variables: which loops move onto a fresh variable and which must keep theirs
// because the value they leave behind is read later, with each tree also run by the interpreter before
// and after, for several sizes, to see that the arguments end with the same values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

const sym::Symbol r = sym::symbol("r");

// The tree's argument r starts at 0; the loops add their variable to it, so the interpreter sees every
// iteration.
void start(Tree& f) {
    f.builder.add_container("r", types::Scalar(types::PrimitiveType::Int64), true);
    f.builder.add_assignments(f.root, {{r, c(0)}});
}

scf::For& count(Tree& f, scf::Sequence& parent, const sym::Symbol& var, const sym::Expression& bound,
                const sym::Expression& init = c(0)) {
    scf::For& loop = f.builder.add_for(parent, var, sym::Lt(var, bound), init, sym::add(var, c(1)));
    f.builder.add_assignments(loop.root(), {{r, sym::add(r, var)}});
    return loop;
}

// A loop whose body counts its iterations without reading its variable.
scf::For& quiet(Tree& f, scf::Sequence& parent, const sym::Symbol& var, const sym::Expression& bound) {
    scf::For& loop = f.builder.add_for(parent, var, sym::Lt(var, bound), c(0), sym::add(var, c(1)));
    f.builder.add_assignments(loop.root(), {{r, sym::add(r, c(1))}});
    return loop;
}

scf::Map& map(Tree& f, scf::Sequence& parent, const sym::Symbol& var, const sym::Expression& bound) {
    scf::Map& loop = f.builder.add_map(parent, var, sym::Lt(var, bound), c(0), sym::add(var, c(1)),
                                       scf::ScheduleType_Sequential::create());
    f.builder.add_assignments(loop.root(), {{r, sym::add(r, var)}});
    return loop;
}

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
         quiet(f, f.root, i, c(3));
         quiet(f, f.root, i, sym::add(n, c(1)));
     },
     "seq([r:=0] for i([r:=i + r]) for i([r:=1 + r]) for i([r:=1 + r]))",
     "seq([r:=0] for i([r:=i + r]) for i_0([r:=1 + r]) for i_1([r:=1 + r]))", true},
    {"a loop whose init reads i moves, its init still reading the value from before it",
     [](Tree& f) {
         start(f);
         count(f, f.root, i, n);
         count(f, f.root, i, sym::add(n, c(3)), sym::sub(i, c(1)));
     },
     "seq([r:=0] for i([r:=i + r]) for i([r:=i + r]))", "seq([r:=0] for i([r:=i + r]) for i_0([r:=i_0 + r]))",
     true},
    {"a read of i after the second loop keeps it on i",
     [](Tree& f) {
         start(f);
         count(f, f.root, i, n);
         count(f, f.root, i, sym::add(n, c(2)));
         f.builder.add_assignments(f.root, {{r, sym::add(r, sym::mul(c(100), i))}});
     },
     "seq([r:=0] for i([r:=i + r]) for i([r:=i + r]) [r:=100*i + r])",
     "seq([r:=0] for i([r:=i + r]) for i([r:=i + r]) [r:=100*i + r])", false},
    {"a later loop whose init reads i keeps the second loop on i",
     [](Tree& f) {
         start(f);
         count(f, f.root, i, n);
         count(f, f.root, i, sym::add(n, c(2)));
         count(f, f.root, j, sym::add(i, c(3)), i);
     },
     "seq([r:=0] for i([r:=i + r]) for i([r:=i + r]) for j([r:=j + r]))",
     "seq([r:=0] for i([r:=i + r]) for i([r:=i + r]) for j([r:=j + r]))", false},
    {"a later loop whose condition reads i keeps the second loop on i",
     [](Tree& f) {
         start(f);
         count(f, f.root, i, n);
         count(f, f.root, i, sym::add(n, c(2)));
         count(f, f.root, j, i);
     },
     "seq([r:=0] for i([r:=i + r]) for i([r:=i + r]) for j([r:=j + r]))",
     "seq([r:=0] for i([r:=i + r]) for i([r:=i + r]) for j([r:=j + r]))", false},
    {"an outer loop over i whose body reads i before the inner loop over i",
     [](Tree& f) {
         start(f);
         scf::For& outer = f.builder.add_for(f.root, i, sym::Lt(i, n), c(0), sym::add(i, c(1)));
         f.builder.add_assignments(outer.root(), {{r, sym::add(r, i)}});
         count(f, outer.root(), i, c(0), i);
     },
     "seq([r:=0] for i([r:=i + r] for i([r:=i + r])))", "seq([r:=0] for i([r:=i + r] for i([r:=i + r])))",
     false},
    {"a reduce over j and a while take no name: the for over j keeps j",
     [](Tree& f) {
         start(f);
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
         f.builder.add_reduce(f.root, i, sym::Lt(i, n), c(0), sym::add(i, c(1)), {},
                              scf::ScheduleType_Sequential::create());
         count(f, f.root, i, c(2));
     },
     "seq([r:=0] for i([r:=i + r]) reduce i() for i([r:=i + r]))",
     "seq([r:=0] for i([r:=i + r]) reduce i() for i_0([r:=i_0 + r]))", true},
    {"loops with distinct names stay",
     [](Tree& f) {
         start(f);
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
    Tree f;
    start(f);
    count(f, f.root, i, n);
    count(f, f.root, i, c(3));
    map(f, f.root, i, sym::add(n, c(1)));
    expect_same_runs(f.builder.subject(),
                     [&] { EXPECT_TRUE(UniqueLoopIndvars().run(f.builder, f.manager, false)); }, {"n", "r"});
    EXPECT_EQ(f.shape(), "seq([r:=0] for i([r:=i + r]) for i([r:=i + r]) map i_0([r:=i_0 + r]))");
    EXPECT_TRUE(UniqueLoopIndvars().run(f.builder, f.manager, false));
    EXPECT_EQ(f.shape(), "seq([r:=0] for i([r:=i + r]) for i_1([r:=i_1 + r]) map i_0([r:=i_0 + r]))");
    EXPECT_FALSE(UniqueLoopIndvars().run(f.builder, f.manager, false));
}

// The final values of the arguments for each size, before and after the pass.
void expect_same_arguments(Tree& f, const std::vector<long>& sizes, bool changed) {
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
    for (const bool outer_is_map : {false, true}) {
        SCOPED_TRACE(outer_is_map ? "inside a sequential map" : "inside a for");
        Tree f;
        start(f);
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
    scf::For& outer = f.builder.add_for(f.root, k, sym::Lt(k, n), c(0), sym::add(k, c(1)));
    quiet(f, outer.root(), i, k);
    count(f, outer.root(), i, c(3));
    expect_same_arguments(f, {-1, 0, 1, 2, 5}, true);
    EXPECT_EQ(f.shape(), "seq([r:=0] for k(for i([r:=1 + r]) for i_0([r:=i_0 + r])))");
    EXPECT_NO_THROW(f.builder.subject().validate());
}

}  // namespace
}  // namespace krel::testing::unique_loop_indvars_test
