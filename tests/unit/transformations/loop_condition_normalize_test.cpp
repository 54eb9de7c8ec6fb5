// Condition normalisation: each rewrite on conditions alone (with the test that says whether it changes
// anything), then the same rows as loops through can_be_applied and apply, with the rows where the rewrite
// would change what the loop does spelled out: a not-equal test the loop may start beyond, a non-strict
// maximum, a maximum bounding something other than i, a descending loop's maximum inside a disjunction.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "krel/ir/function.h"
#include "krel/transformations/loop_condition_normalize.h"
#include "loop_fixture.h"

namespace krel::transformations::testing::condition_checks {
namespace {

namespace lc = loop_conditions;

const sym::Symbol i_ = sym::symbol("i");

// The rewritten condition against the expected one, structurally.
void expect_condition(const sym::Condition& actual, const sym::Condition& expected) {
    EXPECT_TRUE(sym::eq(actual, expected)) << actual->__str__() << " instead of " << expected->__str__();
}

struct RewriteRow {
    sym::Condition condition;
    sym::Condition expected;  // the condition itself where it must stay
};

TEST(LoopConditions, NegationTurnsEachRelationOver) {
    expect_condition(lc::negate_relational(cond("i <= N")), cond("i > N"));
    expect_condition(lc::negate_relational(cond("i < N")), cond("i >= N"));
    expect_condition(lc::negate_relational(sym::Eq(i_, e("N"))), sym::Ne(i_, e("N")));
    expect_condition(lc::negate_relational(sym::Ne(i_, e("N"))), sym::Eq(i_, e("N")));
}

TEST(LoopConditions, BooleanComparisonsResolveToTheRelationOrItsNegation) {
    const sym::Condition less = cond("i < N");
    const sym::Condition at_most = cond("i <= N");
    const sym::Condition equal = sym::Eq(i_, e("N"));
    const std::vector<RewriteRow> rows = {
        {sym::Eq(less, sym::__true__()), less},
        {sym::Eq(sym::__true__(), less), less},
        {sym::Eq(less, sym::__false__()), cond("i >= N")},
        {sym::Ne(at_most, sym::__true__()), cond("i > N")},
        {sym::Ne(sym::__false__(), at_most), at_most},
        {sym::Eq(equal, sym::__false__()), sym::Ne(i_, e("N"))},
        // Inside a conjunction and a disjunction.
        {sym::And(sym::Eq(less, sym::__false__()), cond("M < 3")), sym::And(cond("i >= N"), cond("M < 3"))},
        {sym::Or(sym::Ne(less, sym::__false__()), cond("M < 3")), sym::Or(less, cond("M < 3"))},
        // Two relations, or none, stay.
        {sym::Eq(less, cond("M < 3")), sym::Eq(less, cond("M < 3"))},
        {sym::Eq(i_, e("N")), sym::Eq(i_, e("N"))},
        {less, less},
    };
    for (const RewriteRow& row : rows) {
        SCOPED_TRACE(row.condition->__str__());
        const bool changes = !sym::eq(row.condition, row.expected);
        EXPECT_EQ(lc::contains_boolean_comparison(row.condition), changes);
        expect_condition(lc::simplify_boolean_comparisons(row.condition), row.expected);
    }
}

TEST(LoopConditions, ConstantOffsetsMoveAwayFromTheVariable) {
    const std::vector<RewriteRow> rows = {
        {cond("i + 1 < N"), cond("i < N - 1")},
        {cond("N > i + 1"), cond("i < N - 1")},
        {cond("i + 2 <= N"), cond("i <= N - 2")},
        {sym::Ne(e("M"), e("i + 1")), sym::Ne(e("M - 1"), i_)},
        {sym::Ne(e("i - 3"), e("N")), sym::Ne(i_, e("N + 3"))},
        // A symbolic constant beside i moves too.
        {cond("i + M < N"), cond("i < N - M")},
        {sym::And(cond("i + 1 < N"), cond("i - 1 < M")), sym::And(cond("i < N - 1"), cond("i < M + 1"))},
        {sym::Or(cond("i + 1 < N"), cond("flag < 1")), sym::Or(cond("i < N - 1"), cond("flag < 1"))},
        // A coefficient other than 1, i on both sides, an equality, or no offset: nothing moves, and the
        // test says so (i + 1 < 2*i reported as movable would keep a pass busy forever).
        {cond("2*i + 1 < N"), cond("2*i + 1 < N")},
        {cond("i + 1 < 2*i"), cond("i + 1 < 2*i")},
        {sym::Eq(e("i + 1"), e("N")), sym::Eq(e("i + 1"), e("N"))},
        {cond("i < N"), cond("i < N")},
        {cond("M + 1 < N"), cond("M + 1 < N")},
    };
    for (const RewriteRow& row : rows) {
        SCOPED_TRACE(row.condition->__str__());
        const bool changes = !sym::eq(row.condition, row.expected);
        EXPECT_EQ(lc::contains_indvar_offset(row.condition, i_), changes);
        expect_condition(lc::move_indvar_offsets(row.condition, i_), row.expected);
    }
    EXPECT_TRUE(lc::is_indvar_plus_offset(i_, e("i + N")));
    EXPECT_FALSE(lc::is_indvar_plus_offset(i_, e("i")));
    EXPECT_FALSE(lc::is_indvar_plus_offset(i_, e("N + 1")));
    EXPECT_FALSE(lc::indvar_offset(i_, e("2*i + 1")).has_value());
    EXPECT_TRUE(sym::eq(*lc::indvar_offset(i_, e("i")), sym::zero()));
}

TEST(LoopConditions, TheInitLeavesAStrictMaximumBoundingTheVariable) {
    struct MaxRow {
        sym::Condition condition;
        bool through_or;
        sym::Condition expected;
    };
    const sym::Expression init = sym::zero();
    const std::vector<MaxRow> rows = {
        {cond("i < max(0, N)"), false, cond("i < N")},
        {cond("i < max(0, N, M)"), false, cond("i < max(N, M)")},
        {sym::And(cond("i < max(0, N)"), cond("flag < 1")), false, sym::And(cond("i < N"), cond("flag < 1"))},
        {sym::Or(cond("i < max(0, N)"), cond("flag < 1")), true, sym::Or(cond("i < N"), cond("flag < 1"))},
        // Inside a disjunction only when asked (a descending loop revisits values below the init).
        {sym::Or(cond("i < max(0, N)"), cond("flag < 1")), false,
         sym::Or(cond("i < max(0, N)"), cond("flag < 1"))},
        // Without the init; not strict (with N below the init the loop ran once); not i itself on the left.
        {cond("i < max(N, M)"), true, cond("i < max(N, M)")},
        {cond("i <= max(0, N)"), true, cond("i <= max(0, N)")},
        {cond("2*i < max(0, N)"), true, cond("2*i < max(0, N)")},
        {cond("M < max(0, N)"), true, cond("M < max(0, N)")},
    };
    for (const MaxRow& row : rows) {
        SCOPED_TRACE(row.condition->__str__());
        const bool changes = !sym::eq(row.condition, row.expected);
        EXPECT_EQ(lc::contains_init_in_max_bound(row.condition, i_, init, row.through_or), changes);
        expect_condition(lc::remove_init_from_max_bounds(row.condition, i_, init, row.through_or),
                         row.expected);
    }
    EXPECT_TRUE(sym::eq(lc::remove_from_max(e("max(0, N)"), init), e("N")));
    EXPECT_TRUE(sym::eq(lc::remove_from_max(e("max(1, N)"), init), e("max(1, N)")));
    EXPECT_TRUE(lc::max_contains(e("max(0, N)"), init));
    EXPECT_FALSE(lc::max_contains(e("N"), init));
}

// A loop, its answer and the condition apply writes ("" where it must refuse).
struct LoopRow {
    std::string init;
    sym::Condition condition;
    std::string update;
    std::string expected;
    // What the body does besides reading i.
    enum Body { plain, breaks, writes_n, writes_flag, writes_i } body = plain;
};

void build_body(LoopProgram& program, scf::For& loop, LoopRow::Body body) {
    program.assign(loop.root(), "v", "i");
    switch (body) {
    case LoopRow::breaks: {
        auto& branch = program.builder().add_if_else(loop.root());
        program.builder().add_break(program.builder().add_case(branch, cond("i == M")));
        break;
    }
    case LoopRow::writes_n:
        program.assign(loop.root(), "N", "N + 1");
        break;
    case LoopRow::writes_flag:
        program.assign(loop.root(), "flag", "0");
        break;
    case LoopRow::writes_i:
        program.assign(loop.root(), "i", "i + 1");
        break;
    case LoopRow::plain:
        break;
    }
}

void check_loops(const std::vector<LoopRow>& rows, const std::function<void(LoopProgram&)>& prepare = {}) {
    for (const LoopRow& row : rows) {
        SCOPED_TRACE(row.init + " | " + row.condition->__str__() + " | " + row.update);
        LoopProgram program;
        if (prepare) {
            prepare(program);
        }
        scf::For& loop =
            program.builder().add_for(program.root(), i_, row.condition, e(row.init), e(row.update));
        build_body(program, loop, row.body);
        const std::string before = program.json();
        LoopConditionNormalize normalize(loop);
        const bool accepted = normalize.can_be_applied(program.builder(), program.manager());
        EXPECT_EQ(program.json(), before);
        EXPECT_EQ(accepted, !row.expected.empty());
        if (!accepted) {
            continue;
        }
        normalize.apply(program.builder(), program.manager());
        expect_condition(loop.condition(), cond(row.expected));
        EXPECT_TRUE(sym::eq(loop.init(), e(row.init)));
        EXPECT_TRUE(sym::eq(loop.update(), e(row.update)));
        // Settled: a second test finds nothing more to do.
        EXPECT_FALSE(LoopConditionNormalize(loop).can_be_applied(program.builder(), program.manager()));
        EXPECT_NO_THROW(program.function().validate());
    }
}

TEST(LoopConditionNormalize, RewritesTheRowsOfEachRuleOnLoops) {
    const sym::Condition less = cond("i < N");
    check_loops({
        {"0", less, "i + 1", ""},
        {"0", sym::Eq(less, sym::__true__()), "i + 1", "i < N"},
        {"0", sym::Eq(less, sym::__false__()), "i + 1", "i >= N"},
        {"0", sym::Ne(cond("i <= N"), sym::__true__()), "i + 1", "i > N"},
        {"0", cond("i + 1 < N"), "i + 1", "i < N - 1"},
        {"0", cond("N > i + 1"), "i + 1", "i < N - 1"},
        {"0", cond("2*i + 1 < N"), "i + 1", ""},
        // Not-equal: the only literal bounding i, nothing leaves early, so the loop ends only at N.
        {"0", sym::Ne(i_, e("N")), "i + 1", "i < N"},
        {"0", sym::Ne(i_, e("N")), "i - 1", "i > N"},
        {"0", sym::Ne(i_, e("N")), "i + 2", ""},
        {"0", sym::Ne(i_, e("N")), "2*i", ""},
        {"0", sym::Ne(e("i + 1"), e("N")), "i + 1", "i < N - 1"},
        {"0", sym::Ne(e("2*i"), e("N")), "i + 1", ""},
        // The start decides by constants.
        {"0", sym::And(less, sym::Ne(i_, e("5"))), "i + 1", "(i < N) & (i < 5)"},
        {"0", sym::And(less, sym::Ne(i_, e("0"))), "i + 1", "(i < N) & (i < 0)"},
        {"N", sym::And(cond("M < i"), sym::Ne(i_, e("N - 4"))), "i - 1", "(M < i) & (i > N - 4)"},
        // Starting beyond the tested value: i < N and i != -3 from 0 runs N times; i < -3 would not run.
        {"0", sym::And(less, sym::Ne(i_, e("-3"))), "i + 1", ""},
        {"2", sym::And(less, sym::Ne(i_, e("1"))), "i + 1", ""},
        {"0", sym::And(less, sym::Ne(i_, e("M"))), "i + 1", ""},
        {"N", sym::And(cond("M < i"), sym::Ne(i_, e("N + 1"))), "i - 1", ""},
        // Inside a disjunction it stays.
        {"0", sym::Or(sym::Ne(i_, e("N")), cond("M < 3")), "i + 1", ""},
        // The only literal, but the loop can end elsewhere, or its bound or i changes in the body.
        {"0", sym::Ne(i_, e("N")), "i + 1", "", LoopRow::breaks},
        {"0", sym::And(sym::Ne(i_, e("N")), sym::Ne(e("flag"), e("0"))), "i + 1", "", LoopRow::writes_flag},
        {"0", sym::And(sym::Ne(i_, e("N")), sym::Ne(e("flag"), e("0"))), "i + 1", "(i < N) & (flag != 0)"},
        {"0", sym::Ne(i_, e("N")), "i + 1", "", LoopRow::writes_n},
        {"0", sym::Ne(i_, e("N")), "i + 1", "", LoopRow::writes_i},
        // The init in a maximum: dropped from strict bounds of i.
        {"0", cond("i < max(0, N)"), "i + 1", "i < N"},
        {"M", cond("i < max(M, N)"), "i + 3", "i < N"},
        {"0", cond("i < max(N, M)"), "i + 1", ""},
        {"0", cond("i <= max(0, N)"), "i + 1", ""},
        {"0", cond("i < max(0, N)"), "2*i", ""},
        // The offset moves first, so the bound is no longer a maximum.
        {"0", cond("i + 1 < max(0, N)"), "i + 1", "i < max(0, N) - 1"},
        // A descending loop: only a clause of its own.
        {"M", sym::And(cond("i < max(M, N)"), cond("-5 < i")), "i - 1", "(i < N) & (-5 < i)"},
        {"M", sym::Or(cond("i < max(M, N)"), cond("flag < 1")), "i - 2", ""},
    });
}

TEST(LoopConditionNormalize, AskTheAssumptionsWhenTheConstantsDoNotDecide) {
    // M >= 0 where the loop runs: from 0, i < N and i != M stops at M at the latest.
    check_loops({{"0", sym::And(cond("i < N"), sym::Ne(i_, e("M"))), "i + 1", "(i < N) & (i < M)"},
                 {"1", sym::And(cond("i < N"), sym::Ne(i_, e("M"))), "i + 1", ""}},
                [](LoopProgram& program) {
                    program.function().assumption(sym::symbol("M")).add_lower_bound(sym::zero());
                });
}

TEST(LoopConditionNormalize, MapsAreRewrittenAlike) {
    LoopProgram program;
    scf::Map& map = program.add_map("i", "0", "i + 1 < N", "i + 1");
    program.assign(map.root(), "v", "i");
    ASSERT_TRUE(LoopConditionNormalize(map).try_apply(program.builder(), program.manager()));
    expect_condition(map.condition(), cond("i < N - 1"));
}

}  // namespace
}  // namespace krel::transformations::testing::condition_checks
