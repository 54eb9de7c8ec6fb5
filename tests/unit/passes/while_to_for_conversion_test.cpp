// While-to-for conversion: the loops it turns into for loops and the header they get, the uses after the
// update that move to the fresh container, the shapes it must leave alone, and loops that a for loop would
// skip on entry where the while loop runs its body once. Every case runs before and after through the
// reference interpreter with the same results.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "krel/ir/structured/structured_loop.h"
#include "krel/passes/while_to_for_conversion.h"
#include "structure_fixture.h"

namespace krel::testing::while_to_for_test {
namespace {

using tree_symbols::c;
using tree_symbols::i;
using tree_symbols::j;
using tree_symbols::k;
using tree_symbols::n;

// The final choice of a loop body: continue while `go` holds, break on its negation (continue first
// unless `break_first`).
void choose(Tree& f, scf::Sequence& body, const sym::Condition& go, bool break_first = false,
            sym::Condition stop = sym::Condition()) {
    auto& choice = f.builder.add_if_else(body);
    // A default-constructed condition is null and selects the exact negation, so i < 10 gives a
    // break on 10 <= i. Passing stop lets a case build a choice whose two conditions do not
    // complement each other.
    const sym::Condition negation = stop != nullptr ? stop : sym::Not(go);
    // The flag changes only the order of the two cases. Each condition stays with its own jump.
    if (break_first) {
        f.builder.add_break(f.builder.add_case(choice, negation));
        f.builder.add_continue(f.builder.add_case(choice, go));
    } else {
        f.builder.add_continue(f.builder.add_case(choice, go));
        f.builder.add_break(f.builder.add_case(choice, negation));
    }
}

// [i := start] while { [i := i + 1] choose(i < bound) }.
scf::While& counting(Tree& f, scf::Sequence& parent, const sym::Expression& start,
                     const sym::Expression& bound, bool break_first = false) {
    // The start value is assigned in the parent, in front of the loop, and the conversion leaves
    // it there. From 0 with bound 10 the body runs ten times and i ends at 10; a start already at
    // the bound still gets one pass, because the test comes last.
    f.builder.add_assignments(parent, {{i, start}});
    auto& loop = f.builder.add_while(parent);
    f.builder.add_assignments(loop.root(), {{i, sym::add(i, c(1))}});
    choose(f, loop.root(), sym::Lt(i, bound), break_first);
    return loop;
}

// [i := 0] while { [i := i + 1] choose(go) }.
void testing(Tree& f, const sym::Condition& go) {
    // Takes a whole condition instead of a bound, for tests that counting cannot express, such as
    // a disjunction or a comparison with a fractional number.
    f.builder.add_assignments(f.root, {{i, c(0)}});
    auto& loop = f.builder.add_while(f.root);
    f.builder.add_assignments(loop.root(), {{i, sym::add(i, c(1))}});
    choose(f, loop.root(), go);
}

// Each entry holds a description, the tree, its shape before and after, and whether the pass
// should change it. In a converted shape the final choice is gone and the old update writes the
// fresh container i0, while i advances in the for header. The header itself is not printed, so the
// last test of this file checks it.
const std::vector<ShapeCase> cases = {
    {"a counter tested by the final choice", [](Tree& f) { counting(f, f.root, c(0), c(10)); },
     "seq([i:=0] while([i:=1 + i] if<i < 10:(continue); 10 <= i:(break)>))", "seq([i:=0] for i([i0:=1 + i]))",
     true},
    {"the break case first", [](Tree& f) { counting(f, f.root, c(0), c(10), true); },
     "seq([i:=0] while([i:=1 + i] if<10 <= i:(break); i < 10:(continue)>))", "seq([i:=0] for i([i0:=1 + i]))",
     true},
    {"uses after the update read the fresh container, uses before it the counter",
     [](Tree& f) {
         f.builder.add_assignments(f.root, {{i, c(0)}, {k, c(0)}});
         auto& loop = f.builder.add_while(f.root);
         f.builder.add_assignments(loop.root(), {{j, sym::mul(i, c(2))}});
         f.builder.add_assignments(loop.root(), {{i, sym::add(i, c(1))}});
         // This read comes after the update and must see the advanced value. The five passes add 1
         // + 2 + 3 + 4 + 5, so k ends at 15; reading i after the conversion would add 0 to 4 and
         // give 10. The assignment to j above comes before the update and stays on i.
         f.builder.add_assignments(loop.root(), {{k, sym::add(k, i)}});
         choose(f, loop.root(), sym::Lt(i, c(5)));
     },
     "seq([i:=0 k:=0] while([j:=2*i] [i:=1 + i] [k:=i + k] if<i < 5:(continue); 5 <= i:(break)>))",
     "seq([i:=0 k:=0] for i([j:=2*i] [i0:=1 + i] [k:=i0 + k]))", true},
    {"a condition that is not the negation of the other stays",
     [](Tree& f) {
         f.builder.add_assignments(f.root, {{i, c(0)}});
         auto& loop = f.builder.add_while(f.root);
         f.builder.add_assignments(loop.root(), {{i, sym::add(i, c(1))}});
         // Both conditions hold at i = 9, so the break condition does not say when the continue
         // condition fails, and a single loop test cannot stand for the pair.
         choose(f, loop.root(), sym::Lt(i, c(10)), false, sym::Gt(i, c(8)));
     },
     "seq([i:=0] while([i:=1 + i] if<i < 10:(continue); 8 < i:(break)>))",
     "seq([i:=0] while([i:=1 + i] if<i < 10:(continue); 8 < i:(break)>))", false},
    {"a body of the final choice only stays",
     [](Tree& f) {
         auto& loop = f.builder.add_while(f.root);
         // The body has no assignment that could become a for update. The condition is chosen so
         // that an n of -10 or more breaks on the first pass; for a smaller n nothing would ever
         // end the loop.
         choose(f, loop.root(), sym::Lt(n, c(-10)));
     },
     "seq(while(if<n < -10:(continue); -10 <= n:(break)>))",
     "seq(while(if<n < -10:(continue); -10 <= n:(break)>))", false},
    {"two counters in the condition stay",
     [](Tree& f) {
         f.builder.add_assignments(f.root, {{i, c(0)}, {j, c(0)}});
         auto& loop = f.builder.add_while(f.root);
         f.builder.add_assignments(loop.root(), {{i, sym::add(i, c(1))}, {j, sym::add(j, c(1))}});
         // A for header advances one variable, but the test here depends on two that both change
         // in the body.
         choose(f, loop.root(), sym::Lt(sym::add(i, j), c(10)));
     },
     "seq([i:=0 j:=0] while([i:=1 + i j:=1 + j] if<i + j < 10:(continue); 10 <= i + j:(break)>))",
     "seq([i:=0 j:=0] while([i:=1 + i j:=1 + j] if<i + j < 10:(continue); 10 <= i + j:(break)>))", false},
    {"a counter written twice stays",
     [](Tree& f) {
         auto& loop = counting(f, f.root, c(0), c(10));
         // Inserted at index 0, so the body advances i twice before the choice and reaches 10
         // after five passes. No single one of the two assignments is the whole update.
         f.builder.add_assignments_at(loop.root(), 0, {{i, sym::add(i, c(1))}});
     },
     "seq([i:=0] while([i:=1 + i] [i:=1 + i] if<i < 10:(continue); 10 <= i:(break)>))",
     "seq([i:=0] while([i:=1 + i] [i:=1 + i] if<i < 10:(continue); 10 <= i:(break)>))", false},
    {"an update reading what the body changes after it stays",
     [](Tree& f) {
         f.builder.add_assignments(f.root, {{i, c(0)}, {k, c(1)}});
         auto& loop = f.builder.add_while(f.root);
         f.builder.add_assignments(loop.root(), {{i, sym::add(i, k)}});
         // A for header runs its update after the body, when k has already grown. The while loop
         // makes i 0 + 1 = 1 on its first pass, but the same update at the end of the body would
         // read k = 2 and give 2.
         f.builder.add_assignments(loop.root(), {{k, sym::add(k, c(1))}});
         choose(f, loop.root(), sym::Lt(i, c(20)));
     },
     "seq([i:=0 k:=1] while([i:=i + k] [k:=1 + k] if<i < 20:(continue); 20 <= i:(break)>))",
     "seq([i:=0 k:=1] while([i:=i + k] [k:=1 + k] if<i < 20:(continue); 20 <= i:(break)>))", false},
    {"an update reading what its own block assigns stays",
     [](Tree& f) {
         f.builder.add_assignments(f.root, {{i, c(0)}, {k, c(1)}});
         auto& loop = f.builder.add_while(f.root);
         // The same clash inside one block: once the block is done k is 2, so an update moved
         // behind it would add 2 instead of 1.
         f.builder.add_assignments(loop.root(), {{i, sym::add(i, k)}, {k, sym::add(k, c(1))}});
         choose(f, loop.root(), sym::Lt(i, c(20)));
     },
     "seq([i:=0 k:=1] while([i:=i + k k:=1 + k] if<i < 20:(continue); 20 <= i:(break)>))",
     "seq([i:=0 k:=1] while([i:=i + k k:=1 + k] if<i < 20:(continue); 20 <= i:(break)>))", false},
    {"an update inside a branch of the body stays",
     [](Tree& f) {
         f.builder.add_assignments(f.root, {{i, c(0)}});
         auto& loop = f.builder.add_while(f.root);
         auto& sometimes = f.builder.add_if_else(loop.root());
         // The counter advances only when n < 100, whereas a for update would advance it on every
         // pass that reaches the end of the body.
         f.builder.add_assignments(f.builder.add_case(sometimes, sym::Lt(n, c(100))),
                                   {{i, sym::add(i, c(1))}});
         choose(f, loop.root(), sym::Lt(i, c(10)));
     },
     "seq([i:=0] while(if<n < 100:([i:=1 + i])> if<i < 10:(continue); 10 <= i:(break)>))",
     "seq([i:=0] while(if<n < 100:([i:=1 + i])> if<i < 10:(continue); 10 <= i:(break)>))", false},
    {"a break in a branch of the body stays, one in a nested loop does not matter",
     [](Tree& f) {
         auto& kept = counting(f, f.root, c(0), c(10));
         // Index 1 is the final choice, so the extra branch lands between the update and the
         // choice. Its break leaves the while loop itself at i = 5, a second exit besides the
         // final choice, and the loop is kept.
         auto& early = f.builder.add_if_else_before(kept.root(), kept.root().at(1));
         f.builder.add_break(f.builder.add_case(early, sym::Gt(i, c(4))));
         auto& converted = counting(f, f.root, c(0), c(3));
         // Also placed between the update and the choice. The break below leaves only this loop,
         // at k = 3, so it is no exit of the while loop around it.
         auto& inner = f.builder.add_for_at(converted.root(), 1, k, sym::Lt(k, c(9)), c(0), sym::add(k, c(1)),
                                            scf::ScheduleType_Sequential::create());
         f.builder.add_break(f.builder.add_case(f.builder.add_if_else(inner.root()), sym::Gt(k, c(2))));
     },
     "seq([i:=0] while([i:=1 + i] if<4 < i:(break)> if<i < 10:(continue); 10 <= i:(break)>) [i:=0] "
     "while([i:=1 + i] for k(if<2 < k:(break)>) if<i < 3:(continue); 3 <= i:(break)>))",
     "seq([i:=0] while([i:=1 + i] if<4 < i:(break)> if<i < 10:(continue); 10 <= i:(break)>) [i:=0] "
     "for i([i0:=1 + i] for k(if<2 < k:(break)>)))",
     true},
    {"a loop the for loop would skip on entry stays: its body runs once as a while loop",
     [](Tree& f) { counting(f, f.root, c(0), n); },
     "seq([i:=0] while([i:=1 + i] if<i < n:(continue); n <= i:(break)>))",
     "seq([i:=0] while([i:=1 + i] if<i < n:(continue); n <= i:(break)>))", false},
    {"a start proved to pass the test by the loop around converts",
     [](Tree& f) {
         // k starts at 1, so the inner test 0 < k holds on entry for each of k = 1, 2, 3. Starting
         // at 0 would add a pass in which the while body runs once and a for body not at all.
         auto& outer = f.builder.add_for(f.root, k, sym::Lt(k, c(4)), c(1), sym::add(k, c(1)));
         counting(f, outer.root(), c(0), k);
     },
     "seq(for k([i:=0] while([i:=1 + i] if<i < k:(continue); k <= i:(break)>)))",
     "seq(for k([i:=0] for i([i0:=1 + i])))", true},
    // The test becomes the for loop's header, which the loop analyses read as one on integers (i < x as
    // i <= x - 1); a test of a floating-point container or of a number that is no integer keeps the loop.
    {"a test that also compares with an integer container converts",
     [](Tree& f) { testing(f, sym::Or(sym::Lt(i, c(1)), sym::Lt(i, n))); },
     "seq([i:=0] while([i:=1 + i] if<Or(i < 1, i < n):(continue); And(1 <= i, n <= i):(break)>))",
     "seq([i:=0] for i([i0:=1 + i]))", true},
    {"a test that also compares with a floating-point container stays",
     [](Tree& f) { testing(f, sym::Or(sym::Lt(i, c(1)), sym::Lt(i, sym::symbol("A")))); },
     "seq([i:=0] while([i:=1 + i] if<Or(i < 1, i < A):(continue); And(1 <= i, A <= i):(break)>))",
     "seq([i:=0] while([i:=1 + i] if<Or(i < 1, i < A):(continue); And(1 <= i, A <= i):(break)>))", false,
     false},
    {"a test of a number that is no integer stays",
     [](Tree& f) { testing(f, sym::Lt(i, symcore::real_double(2.5))); },
     "seq([i:=0] while([i:=1 + i] if<i < 2.5:(continue); 2.5 <= i:(break)>))",
     "seq([i:=0] while([i:=1 + i] if<i < 2.5:(continue); 2.5 <= i:(break)>))", false},
    {"nested while loops convert in one run",
     [](Tree& f) {
         f.builder.add_assignments(f.root, {{j, c(0)}});
         auto& outer = f.builder.add_while(f.root);
         // The inner counter is reset on each outer pass, so i runs up to 3 twice. Each loop gets
         // its own fresh container, i0 and j0, and the outer body holds an already converted loop
         // in the expected result.
         counting(f, outer.root(), c(0), c(3));
         f.builder.add_assignments(outer.root(), {{j, sym::add(j, c(1))}});
         choose(f, outer.root(), sym::Lt(j, c(2)));
     },
     "seq([j:=0] while([i:=0] while([i:=1 + i] if<i < 3:(continue); 3 <= i:(break)>) [j:=1 + j] "
     "if<j < 2:(continue); 2 <= j:(break)>))",
     "seq([j:=0] for j([i:=0] for i([i0:=1 + i]) [j0:=1 + j]))", true},
};

TEST(WhileToForConversion, ConvertsCountedWhileLoopsThatRunTheSameIterations) {
    check_fixed_point_cases<passes::WhileToForConversion>(cases, "WhileToForConversion");
}

TEST(WhileToForConversion, TheForLoopStartsFromTheCounterAndTestsTheContinueCondition) {
    // Both orders of the final choice must give the same header, so the condition has to come from
    // the continue case and not from whichever case stands first.
    for (const bool break_first : {false, true}) {
        Tree f;
        counting(f, f.root, c(0), c(10), break_first);
        // The assertion stops the test when nothing was converted, because the unchecked cast
        // below relies on a for loop being there.
        ASSERT_TRUE(passes::WhileToForConversion().run(f.builder, f.manager, false));
        // Child 0 is the assignment of the start value, which stays in place; child 1 is the
        // converted loop.
        const auto& loop = static_cast<const scf::For&>(f.root.at(1));
        EXPECT_EQ(loop.indvar()->__str__(), "i");
        // The init is the counter itself, not 0: the loop picks up whatever the assignment in
        // front of it left in i.
        EXPECT_EQ(loop.init()->__str__(), "i");
        EXPECT_EQ(loop.condition()->__str__(), "i < 10");
        EXPECT_EQ(loop.update()->__str__(), "1 + i");
        // The fresh container is internal to the function and must not show up as a new argument.
        EXPECT_TRUE(f.builder.subject().is_transient("i0"));
        f.builder.subject().validate();
    }
}

}  // namespace
}  // namespace krel::testing::while_to_for_test
