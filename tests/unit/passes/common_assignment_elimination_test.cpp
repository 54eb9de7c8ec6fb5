// Common assignment elimination on small trees: where the shared assignments of the branches end up,
// the if/else it must leave alone (self-reading updates, branches that are not always taken), that a
// second run over the result reports no change, and that a run of the tree leaves the symbols as before.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "krel/passes/common_assignment_elimination.h"
#include "structure_fixture.h"

namespace krel::testing::common_assignment_test {
namespace {

using tree_symbols::c;
using tree_symbols::i;
using tree_symbols::j;
using tree_symbols::k;
using tree_symbols::n;

// Two complementary cases, each ending with the given assignments (an empty list: a block of A).
scf::IfElse& two_cases(Tree& f, scf::Sequence& parent, const scf::Assignments& first,
                       const scf::Assignments& second, sym::Condition condition = sym::Lt(n, c(0)),
                       sym::Condition other = sym::Ge(n, c(0))) {
    // The default conditions n < 0 and n >= 0 cover every integer, so exactly one case runs. A
    // caller that passes its own pair decides whether a gap remains, and the expected result
    // depends on that.
    auto& branch = f.builder.add_if_else(parent);
    auto& case0 = f.builder.add_case(branch, condition);
    auto& case1 = f.builder.add_case(branch, other);
    // Pointers pair each case with its own list without copying the lists. Block A goes in first,
    // so a non-empty list becomes the last element of its case, the position these tests are
    // about.
    for (auto [sequence, assignments] : {std::pair{&case0, &first}, std::pair{&case1, &second}}) {
        f.block(*sequence, "A");
        if (!assignments->empty()) {
            f.builder.add_assignments(*sequence, *assignments);
        }
    }
    // Handing back the if/else lets a test append to a case afterwards, behind the assignments.
    return branch;
}

// Each row gives a name, the tree to build, its printed form before and after the pass, and
// whether a change is expected. The printer normalises expressions, so Ge(n, 0) has to be written
// as 0 <= n and Gt(n, 2) as 2 < n.
const std::vector<ShapeCase> cases = {
    {"a single case is left alone",
     [](Tree& f) {
         // With n = 0 the case is skipped and i keeps its old value, which an assignment after the
         // if/else would overwrite with 1.
         auto& branch = f.builder.add_if_else(f.root);
         f.builder.add_assignments(f.builder.add_case(branch, sym::Lt(n, c(0))), {{i, sym::add(n, c(1))}});
     },
     "seq(if<n < 0:([i:=1 + n])>)", "seq(if<n < 0:([i:=1 + n])>)", false},
    {"a shared last assignment goes into a new block after the if/else",
     [](Tree& f) {
         // The operands are swapped on purpose: both sums print as 1 + n and must count as equal.
         // The branches keep their assignments, so for n = -3 i becomes -2 twice, which is
         // harmless because n does not change in between.
         two_cases(f, f.root, {{i, sym::add(n, c(1))}}, {{i, sym::add(c(1), n)}});
     },
     "seq(if<n < 0:({A} [i:=1 + n]); 0 <= n:({A} [i:=1 + n])>)",
     "seq(if<n < 0:({A} [i:=1 + n]); 0 <= n:({A} [i:=1 + n])> [i:=1 + n])", true},
    {"into the following assignment block when that does not read it",
     [](Tree& f) {
         two_cases(f, f.root, {{i, sym::add(n, c(1))}}, {{i, sym::add(n, c(1))}});
         // The value of k reads only n, so i can join this block without affecting it.
         f.builder.add_assignments(f.root, {{k, sym::mul(n, c(2))}});
     },
     "seq(if<n < 0:({A} [i:=1 + n]); 0 <= n:({A} [i:=1 + n])> [k:=2*n])",
     "seq(if<n < 0:({A} [i:=1 + n]); 0 <= n:({A} [i:=1 + n])> [i:=1 + n k:=2*n])", true},
    {"nothing when the following block assigns the symbol itself",
     [](Tree& f) {
         two_cases(f, f.root, {{i, sym::add(n, c(1))}}, {{i, sym::add(n, c(1))}});
         // Here i ends as 5 whichever branch ran, so restating 1 + n would gain nothing.
         f.builder.add_assignments(f.root, {{i, c(5)}});
     },
     "seq(if<n < 0:({A} [i:=1 + n]); 0 <= n:({A} [i:=1 + n])> [i:=5])",
     "seq(if<n < 0:({A} [i:=1 + n]); 0 <= n:({A} [i:=1 + n])> [i:=5])", false},
    {"a new block in front of a following block that reads the symbol",
     [](Tree& f) {
         two_cases(f, f.root, {{i, sym::add(n, c(1))}}, {{i, sym::add(n, c(1))}});
         // For n = 4, k must be 10, computed from i = 5. The restated assignment therefore needs a
         // block of its own ahead of this one.
         f.builder.add_assignments(f.root, {{k, sym::mul(i, c(2))}});
     },
     "seq(if<n < 0:({A} [i:=1 + n]); 0 <= n:({A} [i:=1 + n])> [k:=2*i])",
     "seq(if<n < 0:({A} [i:=1 + n]); 0 <= n:({A} [i:=1 + n])> [i:=1 + n] [k:=2*i])", true},
    {"a branch ending with a data-flow block shares nothing",
     [](Tree& f) {
         auto& branch = two_cases(f, f.root, {{i, c(1)}}, {{i, c(1)}});
         // B lands behind the assignment in the second case, which then no longer ends with an
         // assignment block.
         f.block(branch.at(1).first, "B");
     },
     "seq(if<n < 0:({A} [i:=1]); 0 <= n:({A} [i:=1] {B})>)",
     "seq(if<n < 0:({A} [i:=1]); 0 <= n:({A} [i:=1] {B})>)", false},
    {"an empty branch shares nothing",
     [](Tree& f) {
         auto& branch = f.builder.add_if_else(f.root);
         f.builder.add_assignments(f.builder.add_case(branch, sym::Lt(n, c(0))), {{i, c(1)}});
         // This case stays empty, so for n >= 0 i must keep the value it had on entry.
         f.builder.add_case(branch, sym::Ge(n, c(0)));
     },
     "seq(if<n < 0:([i:=1]); 0 <= n:()>)", "seq(if<n < 0:([i:=1]); 0 <= n:()>)", false},
    {"different values are not shared, equal ones still are",
     [](Tree& f) {
         // Restating j would be wrong on one of the two paths, so only i moves on.
         two_cases(f, f.root, {{i, c(1)}, {j, c(2)}}, {{i, c(1)}, {j, c(3)}});
     },
     "seq(if<n < 0:({A} [i:=1 j:=2]); 0 <= n:({A} [i:=1 j:=3])>)",
     "seq(if<n < 0:({A} [i:=1 j:=2]); 0 <= n:({A} [i:=1 j:=3])> [i:=1])", true},
    {"a self-reading update is not applied a second time",
     [](Tree& f) {
         // Starting from i = 4, a branch leaves 5, and a restated update would make it 6.
         two_cases(f, f.root, {{i, sym::add(i, c(1))}}, {{i, sym::add(i, c(1))}});
     },
     "seq(if<n < 0:({A} [i:=1 + i]); 0 <= n:({A} [i:=1 + i])>)",
     "seq(if<n < 0:({A} [i:=1 + i]); 0 <= n:({A} [i:=1 + i])>)", false},
    {"a value reading a symbol its own block assigns is not shared",
     [](Tree& f) {
         // With j = 7 on entry, i becomes 8 and j becomes 2. Evaluating 1 + j again after the
         // branches would give 3, so only the constant for j is restated.
         two_cases(f, f.root, {{i, sym::add(j, c(1))}, {j, c(2)}}, {{i, sym::add(j, c(1))}, {j, c(2)}});
     },
     "seq(if<n < 0:({A} [i:=1 + j j:=2]); 0 <= n:({A} [i:=1 + j j:=2])>)",
     "seq(if<n < 0:({A} [i:=1 + j j:=2]); 0 <= n:({A} [i:=1 + j j:=2])> [j:=2])", true},
    {"cases that may all be skipped are left alone",
     [](Tree& f) {
         // For n = 0, 1 or 2 neither case runs, and i must stay untouched.
         two_cases(f, f.root, {{i, c(1)}}, {{i, c(1)}}, sym::Lt(n, c(0)), sym::Gt(n, c(2)));
     },
     "seq(if<n < 0:({A} [i:=1]); 2 < n:({A} [i:=1])>)", "seq(if<n < 0:({A} [i:=1]); 2 < n:({A} [i:=1])>)",
     false},
    {"an if/else in a loop body inside a branch is reached",
     [](Tree& f) {
         auto& outer = f.builder.add_if_else(f.root);
         auto& taken = f.builder.add_case(outer, sym::Gt(n, c(-5)));
         auto& loop = f.builder.add_for(taken, k, sym::Lt(k, n), c(0), sym::add(k, c(1)));
         // The restated assignment reads the loop variable k, so it belongs at the end of the loop
         // body, not after the loop. The outer if/else has a single case and gains nothing.
         two_cases(f, loop.root(), {{j, sym::add(k, c(1))}}, {{j, sym::add(k, c(1))}}, sym::Lt(k, c(2)),
                   sym::Ge(k, c(2)));
     },
     "seq(if<-5 < n:(for k(if<k < 2:({A} [j:=1 + k]); 2 <= k:({A} [j:=1 + k])>))>)",
     "seq(if<-5 < n:(for k(if<k < 2:({A} [j:=1 + k]); 2 <= k:({A} [j:=1 + k])> [j:=1 + k]))>)", true},
};

TEST(CommonAssignmentElimination, RestatesSharedAssignmentsOnceAndKeepsWhatRunsDo) {
    // The result is a fixed point: the pipelines that repeat the pass must come to an end.
    check_fixed_point_cases<passes::CommonAssignmentElimination>(cases, "CommonAssignmentElimination");
}

}  // namespace
}  // namespace krel::testing::common_assignment_test
