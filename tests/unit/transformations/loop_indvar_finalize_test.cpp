// Induction-variable finalisation: which loops it accepts (normal form, a condition the canonical bound
// stands for entirely, no break, a body that leaves i and the bound alone), where the block goes, that
// offering it twice adds one block, and that analyses fetched before are recomputed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krel/analysis/assumptions_analysis.h"
#include "krel/transformations/loop_indvar_finalize.h"
#include "loop_fixture.h"

namespace krel::transformations::testing::finalize_checks {
namespace {

// Each test builds a fresh LoopProgram with one loop at the root and offers that loop to
// LoopIndvarFinalize. The table test joins a header with a Body value, which build_body turns into
// statements, and only asks can_be_applied. The other tests change the program and then read the
// root sequence, since the finalising block becomes a sibling of the loop.
enum class Body { plain, breaks, nested_break, returns, continues, writes_i, writes_n };

struct FinalizeRow {
    const char* init;
    const char* condition;
    const char* update;
    Body body;
    bool accepted;
};

// The assignment v := i comes first in each variant, so even the plain body is not empty and reads
// i. The switch then adds at most one feature.
void build_body(LoopProgram& program, scf::For& loop, Body body) {
    auto& b = program.builder();
    program.assign(loop.root(), "v", "i");
    const auto guarded = [&](scf::Sequence& parent) -> scf::Sequence& {
        return b.add_case(b.add_if_else(parent), cond("i == M"));
    };
    switch (body) {
    case Body::breaks:
        b.add_break(guarded(loop.root()));
        break;
    // The break belongs to the loop over j. It cuts that loop short at j = 2, while i still runs
    // up to its bound.
    case Body::nested_break: {
        scf::For& inner = program.add_for("j", "0", "j < M", "j + 1", &loop.root());
        b.add_break(b.add_case(b.add_if_else(inner.root()), cond("j == 2")));
        break;
    }
    // A return ends the function, so a block behind the loop is not reached with an i short of the
    // bound.
    case Body::returns:
        b.add_return(guarded(loop.root()), "");
        break;
    case Body::continues:
        b.add_continue(guarded(loop.root()));
        break;
    // The extra increment makes i advance by two: with N = 5 it goes 0, 2, 4, 6 and ends at 6, not
    // at 5.
    case Body::writes_i:
        program.assign(loop.root(), "i", "i + 1");
        break;
    // The bound moves while the loop runs: N = 5 ends with i = 3 and N = 2, so a count read from N
    // afterwards would be wrong.
    case Body::writes_n:
        program.assign(loop.root(), "N", "N - 1");
        break;
    case Body::plain:
        break;
    }
}

TEST(LoopIndvarFinalize, AcceptsNormalFormLoopsWhoseBoundIsTheirOnlyExit) {
    // Two upper bounds on i act as their minimum: N = 7 and M = 4 end at 4. By contrast, 3 < i
    // already fails at i = 0, so that loop leaves i at 0 whatever N is.
    const std::vector<FinalizeRow> rows = {
        {"0", "i < N", "i + 1", Body::plain, true},
        {"0", "i <= N", "i + 1", Body::plain, true},
        {"0", "(i < N) & (i < M)", "i + 1", Body::plain, true},
        {"0", "i < N", "i + 1", Body::nested_break, true},
        {"0", "i < N", "i + 1", Body::returns, true},
        {"0", "i < N", "i + 1", Body::continues, true},
        {"1", "i < N", "i + 1", Body::plain, false},
        {"0", "i < N", "i + 2", Body::plain, false},
        {"0", "i < N", "i + M", Body::plain, false},
        {"0", "i < N", "i + 1", Body::breaks, false},
        {"0", "i < N", "i + 1", Body::writes_i, false},
        {"0", "i < N", "i + 1", Body::writes_n, false},
        // The loop may end before the bound: a literal that bounds i from below, one without i, a
        // disjunction.
        {"0", "(i < N) & (3 < i)", "i + 1", Body::plain, false},
        {"0", "(i < N) & (flag != 0)", "i + 1", Body::plain, false},
        {"0", "(i < N) | (i < M)", "i + 1", Body::plain, false},
    };
    for (const FinalizeRow& row : rows) {
        // The body is printed as its position in Body, so 4 stands for continues. Reordering the
        // enumerators changes these numbers.
        SCOPED_TRACE(std::string(row.init) + " | " + row.condition + " | " + row.update + " | body " +
                     std::to_string(static_cast<int>(row.body)));
        LoopProgram program;
        scf::For& loop = program.add_for("i", row.init, row.condition, row.update);
        build_body(program, loop, row.body);
        // Taken after the body is built, so the comparison sees only what can_be_applied does. It
        // covers accepted rows too: asking must not edit the program.
        const std::string before = program.json();
        LoopIndvarFinalize finalize(loop);
        EXPECT_EQ(finalize.can_be_applied(program.builder(), program.manager()), row.accepted);
        EXPECT_EQ(program.json(), before);
    }
}

TEST(LoopIndvarFinalize, PutsTheTripCountRightAfterTheLoop) {
    for (const bool followed : {false, true}) {
        SCOPED_TRACE(followed ? "followed by an assignment" : "last child");
        LoopProgram program;
        // Moves the loop to index 1, so a block inserted at a fixed position would show.
        program.assign(program.root(), "w", "1");
        scf::For& loop = program.add_for("i", "0", "(i < N) & (i < M)", "i + 1");
        program.assign(loop.root(), "v", "i");
        if (followed) {
            // This reads i after the loop and therefore has to end up behind the new block, at
            // index 3.
            program.assign(program.root(), "w", "i");
        }
        LoopIndvarFinalize finalize(loop);
        ASSERT_TRUE(finalize.can_be_applied(program.builder(), program.manager()));
        finalize.apply(program.builder(), program.manager());
        ASSERT_EQ(program.root().size(), followed ? 4U : 3U);
        EXPECT_EQ(&program.root().at(1), &loop);
        EXPECT_EQ(assignment_text(program.root().at(2)), "i := " + loop.num_iterations()->__str__());
        // For N = 7 and M = 4 this is 4. For a negative N it is 0, the value i keeps when the loop
        // does not run.
        EXPECT_TRUE(sym::eq(loop.num_iterations(), e("max(0, min(N, M))")));
        if (followed) {
            EXPECT_EQ(assignment_text(program.root().at(3)), "w := i");
        }
        EXPECT_NO_THROW(program.function().validate());
    }
}

TEST(LoopIndvarFinalize, OfferedTwiceAddsOneBlock) {
    LoopProgram program;
    scf::For& loop = program.add_for("i", "0", "i < N", "i + 1");
    // Each offer constructs its own object, so the second refusal cannot rest on something the
    // first one remembered.
    EXPECT_TRUE(LoopIndvarFinalize(loop).try_apply(program.builder(), program.manager()));
    const std::string once = program.json();
    EXPECT_FALSE(LoopIndvarFinalize(loop).try_apply(program.builder(), program.manager()));
    EXPECT_EQ(program.json(), once);
    EXPECT_EQ(program.root().size(), 2U);
    // A block after the loop that assigns i something else is no finalisation.
    LoopProgram other;
    scf::For& second = other.add_for("i", "0", "i < N", "i + 1");
    // N is not the final value for a negative bound: with N = -1 the loop leaves i at 0, but this
    // block sets -1.
    other.assign(other.root(), "i", "N");
    EXPECT_TRUE(LoopIndvarFinalize(second).can_be_applied(other.builder(), other.manager()));
}

TEST(LoopIndvarFinalize, AnalysesFetchedBeforeAreRecomputed) {
    LoopProgram program;
    scf::For& loop = program.add_for("i", "0", "i < N", "i + 1");
    // A cached analysis does not know the new block and would give it an empty table.
    EXPECT_FALSE(program.manager().get<analysis::AssumptionsAnalysis>().get(loop, true).empty());
    // The manager passed here already holds the analysis fetched above, which is the situation
    // under test.
    ASSERT_TRUE(LoopIndvarFinalize(loop).try_apply(program.builder(), program.manager()));
    const scf::ControlFlowNode& block = program.root().at(1);
    EXPECT_FALSE(program.manager().get<analysis::AssumptionsAnalysis>().get(block, true).empty());
}

}  // namespace
}  // namespace krel::transformations::testing::finalize_checks
