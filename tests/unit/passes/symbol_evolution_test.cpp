// Symbol evolution on small loop nests: the closed forms it gives, the value it leaves after the loop
// (also for loops that run no iteration, as n from -2 on makes them), and the updates it must leave in
// the loop. Every case runs before and after through the reference interpreter with the same results.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krel/ir/structured/structured_loop.h"
#include "krel/passes/symbol_evolution.h"
#include "structure_fixture.h"

namespace krel::testing::symbol_evolution_test {
namespace {

using tree_symbols::c;
using tree_symbols::i;
using tree_symbols::j;
using tree_symbols::k;
using tree_symbols::n;

// Small For loops over i are built, with symbols that change on each iteration, and the tables
// state whether symbol evolution may replace those updates by functions of i. Where it may, the
// closed form stands at the head of the body, the old update leaves an empty block, and an
// assignment after the loop gives the final value. Each entry runs through
// check_fixed_point_cases, which observes all four symbols for n from -2 to 4 and demands that a
// second run change nothing. The last test instead asks the pass about single loops, without
// interpreting them. The stride is added to i, so a negative one counts down.
scf::For& loop_over(Tree& f, scf::Sequence& parent, const sym::Condition& condition,
                    const sym::Expression& init, long stride) {
    return f.builder.add_for(parent, i, condition, init, sym::add(i, c(stride)));
}

// After this loop i is 0 for n <= 0 and n otherwise. A closed form in i placed behind it therefore
// also gives the start value when no iteration ran.
scf::For& up_to_n(Tree& f, scf::Sequence& parent) {
    return loop_over(f, parent, sym::Lt(i, n), c(0), 1);
}

const std::vector<ShapeCase> cases = {
    {"a counter advanced by a constant",
     [](Tree& f) {
         f.builder.add_assignments(f.root, {{j, c(5)}});
         // For n = 3 the updates give 7, 9, 11. The closed form at the head gives the value on
         // entry to each iteration, 5, 7, 9, and with i = 3 after the loop it gives 11.
         f.builder.add_assignments(up_to_n(f, f.root).root(), {{j, sym::add(j, c(2))}});
     },
     "seq([j:=5] for i([j:=2 + j]))", "seq([j:=5] for i([j:=5 + 2*i] []) [j:=5 + 2*i])", true},
    {"a negative stride counts from the start down",
     [](Tree& f) {
         f.builder.add_assignments(f.root, {{j, c(5)}});
         // The iterations done so far are n - i. For n = 3 the loop ends at i = 0 and j is 5 + 2*3
         // = 11; for n = -1 it never runs, i stays -1 and j is 5.
         f.builder.add_assignments(loop_over(f, f.root, sym::Gt(i, c(0)), n, -1).root(),
                                   {{j, sym::add(j, c(2))}});
     },
     "seq([j:=5] for i([j:=2 + j]))", "seq([j:=5] for i([j:=5 + 2*(-i + n)] []) [j:=5 + 2*(-i + n)])", true},
    {"a stride of 4 divides the distance",
     [](Tree& f) {
         f.builder.add_assignments(f.root, {{j, c(5)}});
         // For n = 3, i goes 1, 5 and stops at 9, and (9 - 1) / 4 = 2 iterations give j = 9. The
         // division is exact, as i moves from 1 in steps of 4.
         f.builder.add_assignments(loop_over(f, f.root, sym::Lt(i, sym::mul(n, c(3))), c(1), 4).root(),
                                   {{j, sym::add(j, c(2))}});
     },
     "seq([j:=5] for i([j:=2 + j]))",
     "seq([j:=5] for i([j:=5 + 2*idiv(-1 + i, 4)] []) [j:=5 + 2*idiv(-1 + i, 4)])", true},
    {"an affine function of the induction variable whose start is its value one step before",
     [](Tree& f) {
         // The update at i leaves 3*i + 1 for the next iteration, so on entry j is the function at
         // i - 1. At i = 0 that is -2, just this start, which makes the form right for a loop that
         // never runs.
         f.builder.add_assignments(f.root, {{j, c(-2)}});
         f.builder.add_assignments(up_to_n(f, f.root).root(), {{j, sym::add(sym::mul(c(3), i), c(1))}});
     },
     "seq([j:=-2] for i([j:=1 + 3*i]))", "seq([j:=-2] for i([j:=1 + 3*(-1 + i)] []) [j:=1 + 3*(-1 + i)])",
     true},
    {"the same with another start stays",
     [](Tree& f) {
         // For n = 0 the closed form would leave j = -2 where the program leaves 0.
         f.builder.add_assignments(f.root, {{j, c(0)}});
         f.builder.add_assignments(up_to_n(f, f.root).root(), {{j, sym::add(sym::mul(c(3), i), c(1))}});
     },
     "seq([j:=0] for i([j:=1 + 3*i]))", "seq([j:=0] for i([j:=1 + 3*i]))", false},
    {"a doubling, an update by the induction variable and one by a symbol the body writes stay",
     [](Tree& f) {
         f.builder.add_assignments(f.root, {{j, c(1)}, {k, c(0)}});
         auto& first = up_to_n(f, f.root);
         // The growth is not a fixed step: from 1, three iterations give 3, 7, 15.
         f.builder.add_assignments(first.root(), {{j, sym::add(sym::mul(c(2), j), c(1))}});
         auto& second = up_to_n(f, f.root);
         // The step is i itself, so k adds 0, 1, 2 and so on, which is quadratic in i and not
         // affine.
         f.builder.add_assignments(second.root(), {{k, sym::add(k, i)}});
     },
     "seq([j:=1 k:=0] for i([j:=1 + 2*j]) for i([k:=i + k]))",
     "seq([j:=1 k:=0] for i([j:=1 + 2*j]) for i([k:=i + k]))", false},
    {"an update in a branch, two updates, a third assignment and a read after the update stay",
     [](Tree& f) {
         f.builder.add_assignments(f.root, {{j, c(0)}, {k, c(0)}});
         auto& first = up_to_n(f, f.root);
         auto& branch = f.builder.add_if_else(first.root());
         // Only the iterations with i < 2 count, so for n = 4 j ends at 2 and no longer follows i.
         f.builder.add_assignments(f.builder.add_case(branch, sym::Lt(i, c(2))), {{j, sym::add(j, c(1))}});
         auto& second = up_to_n(f, f.root);
         f.builder.add_assignments(second.root(), {{k, sym::add(k, c(1))}});
         f.builder.add_assignments(second.root(), {{k, sym::add(k, c(1))}});
         f.builder.add_assignments(f.root, {{j, c(4)}});
         auto& third = loop_over(f, f.root, sym::Lt(i, c(4)), c(0), 1);
         f.builder.add_assignments(third.root(), {{j, sym::add(j, c(1))}});
         // This reads j after its update, which is 5 in the first iteration. A closed form at the
         // head of the body would supply 4 there.
         f.builder.add_assignments(third.root(), {{n, sym::add(n, j)}});
     },
     "seq([j:=0 k:=0] for i(if<i < 2:([j:=1 + j])>) for i([k:=1 + k] [k:=1 + k]) [j:=4] for i([j:=1 + j] "
     "[n:=j + n]))",
     "seq([j:=0 k:=0] for i(if<i < 2:([j:=1 + j])>) for i([k:=1 + k] [k:=1 + k]) [j:=4] for i([j:=1 + j] "
     "[n:=j + n]))",
     false},
    {"a start assigned after the loop stays",
     [](Tree& f) {
         f.builder.add_assignments(up_to_n(f, f.root).root(), {{j, sym::add(j, c(1))}});
         // This 3 is assigned too late to be the start. For n = 2 the loop counts from the value j
         // had before it.
         f.builder.add_assignments(f.root, {{j, c(3)}});
     },
     "seq(for i([j:=1 + j]) [j:=3])", "seq(for i([j:=1 + j]) [j:=3])", false},
    {"a start reading what changes before the loop, or what its own block assigns, stays",
     [](Tree& f) {
         f.builder.add_assignments(f.root, {{j, sym::add(n, c(1))}});
         // The start of j was computed from the old n. A form reading n inside the loop would see
         // 7 and start from 8 for every parameter value.
         f.builder.add_assignments(f.root, {{n, c(7)}});
         f.builder.add_assignments(up_to_n(f, f.root).root(), {{j, sym::add(j, c(1))}});
         // Here k gets 7 but n is already 2 when the loop begins, so n cannot stand for the start
         // of k.
         f.builder.add_assignments(f.root, {{k, n}, {n, c(2)}});
         f.builder.add_assignments(up_to_n(f, f.root).root(), {{k, sym::add(k, c(1))}});
     },
     "seq([j:=1 + n] [n:=7] for i([j:=1 + j]) [k:=n n:=2] for i([k:=1 + k]))",
     "seq([j:=1 + n] [n:=7] for i([j:=1 + j]) [k:=n n:=2] for i([k:=1 + k]))", false},
    {"a start reading what the body writes stays",
     [](Tree& f) {
         f.builder.add_assignments(f.root, {{j, k}});
         auto& loop = up_to_n(f, f.root);
         // With n = 3, j ends at 0 + 3 = 3, but k has become 3 by then, so k + i would give 6.
         f.builder.add_assignments(loop.root(), {{k, sym::add(k, i)}});
         f.builder.add_assignments(loop.root(), {{j, sym::add(j, c(1))}});
     },
     "seq([j:=k] for i([k:=i + k] [j:=1 + j]))", "seq([j:=k] for i([k:=i + k] [j:=1 + j]))", false},
    {"a symbol the loop condition reads stays",
     [](Tree& f) {
         f.builder.add_assignments(f.root, {{j, c(0)}});
         // j helps to decide when the loop ends: i and j rise together, 4 + 4 < 9 still passes and
         // 5 + 5 does not.
         auto& loop = loop_over(f, f.root, sym::Lt(sym::add(i, j), c(9)), c(0), 1);
         f.builder.add_assignments(loop.root(), {{j, sym::add(j, c(1))}});
     },
     "seq([j:=0] for i([j:=1 + j]))", "seq([j:=0] for i([j:=1 + j]))", false},
    {"a body that may break stays",
     [](Tree& f) {
         f.builder.add_assignments(f.root, {{j, c(0)}});
         auto& loop = up_to_n(f, f.root);
         f.builder.add_assignments(loop.root(), {{j, sym::add(j, c(1))}});
         // For n = 4 the break comes at i = 2, after the update made j = 3 and before i steps on.
         // A form in i behind the loop would give 2.
         f.builder.add_break(f.builder.add_case(f.builder.add_if_else(loop.root()), sym::Gt(i, c(1))));
     },
     "seq([j:=0] for i([j:=1 + j] if<1 < i:(break)>))", "seq([j:=0] for i([j:=1 + j] if<1 < i:(break)>))",
     false},
    {"a loop that starts from its induction variable's old value stays",
     [](Tree& f) {
         f.builder.add_assignments(f.root, {{i, c(1)}, {j, c(0)}});
         // The distance from the start cannot be written as i minus the init, because the init is
         // i and changes with it.
         auto& loop = f.builder.add_for(f.root, i, sym::Lt(i, n), i, sym::add(i, c(1)));
         f.builder.add_assignments(loop.root(), {{j, sym::add(j, c(1))}});
     },
     "seq([i:=1 j:=0] for i([j:=1 + j]))", "seq([i:=1 j:=0] for i([j:=1 + j]))", false},
    {"every symbol of a loop, inner loops first",
     [](Tree& f) {
         // The outer loop counts with n itself, so the parameter value is overwritten and all runs
         // are alike.
         auto& outer = f.builder.add_for(f.root, n, sym::Lt(n, c(3)), c(0), sym::add(n, c(1)));
         f.builder.add_assignments(outer.root(), {{j, c(0)}, {k, c(1)}});
         auto& inner = loop_over(f, outer.root(), sym::Lt(i, c(4)), c(0), 1);
         // The inner loop ends with i = 4, so the forms after it give j = 12 and k = -3. Both are
         // reset at the head of the next outer iteration.
         f.builder.add_assignments(inner.root(), {{j, sym::add(j, c(3))}, {k, sym::add(k, c(-1))}});
     },
     "seq(for n([j:=0 k:=1] for i([j:=3 + j k:=-1 + k])))",
     "seq(for n([j:=0 k:=1] for i([k:=1 - i] [j:=3*i] []) [k:=1 - i] [j:=3*i]))", true},
    {"a sequential map leaves the value after its exact trip count",
     [](Tree& f) {
         f.builder.add_assignments(f.root, {{j, c(5)}});
         // The value after the map uses the trip count max(0, n) and not i, so it does not rely on
         // what i holds once the map is done. For n = -2 it is 5, for n = 3 it is 11.
         auto& map = f.builder.add_map(f.root, i, sym::Lt(i, n), c(0), sym::add(i, c(1)),
                                       scf::ScheduleType_Sequential::create());
         f.builder.add_assignments(map.root(), {{j, sym::add(j, c(2))}});
     },
     "seq([j:=5] map i([j:=2 + j]))", "seq([j:=5] map i([j:=5 + 2*i] []) [j:=5 + 2*max(0, n)])", true},
};

TEST(SymbolEvolution, ReplacesAffineUpdatesByClosedFormsThatRunsAgreeWith) {
    check_fixed_point_cases<passes::SymbolEvolution>(cases, "SymbolEvolution");
}

TEST(SymbolEvolution, LoopsWithoutAConstantStrideOrABodyAreLeftAlone) {
    Tree f;
    f.builder.add_assignments(f.root, {{j, c(0)}});
    // This is the loop with an empty body: it has a constant stride but no update to replace.
    f.builder.add_for(f.root, i, sym::Lt(i, n), c(0), sym::add(i, c(1)));
    auto& doubling = f.builder.add_for(f.root, i, sym::Lt(i, n), c(1), sym::mul(i, c(2)));
    f.builder.add_assignments(doubling.root(), {{j, sym::add(j, c(1))}});
    // The stride is the symbol k. Such a loop need not advance, for example with k = 0, so the
    // tree is only examined and never run.
    auto& by_k = f.builder.add_for(f.root, i, sym::Lt(i, n), c(1), sym::add(i, k));
    f.builder.add_assignments(by_k.root(), {{j, sym::add(j, c(1))}});
    passes::SymbolEvolution pass;
    // Child 0 of the root is the assignment block. Children 1 to 3 are the For loops, which the
    // cast to StructuredLoop depends on.
    for (std::size_t index : {1, 2, 3}) {
        EXPECT_FALSE(pass.eliminate_symbols(f.builder, f.manager, f.root,
                                            static_cast<scf::StructuredLoop&>(f.root.at(index)), nullptr));
    }
}

}  // namespace
}  // namespace krel::testing::symbol_evolution_test
