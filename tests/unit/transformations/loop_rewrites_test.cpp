// Rotation, shift and unit stride on single loops: which loops each accepts, the header, body and
// after-loop assignment it writes, the name and type of the container for the old index values, and
// that every refusal leaves the function's JSON as it was.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "krel/ir/types/scalar.h"
#include "krel/transformations/loop_rotate.h"
#include "krel/transformations/loop_shift.h"
#include "krel/transformations/loop_unit_stride.h"
#include "loop_fixture.h"

namespace krel::transformations::testing::rewrite_checks {
namespace {

// A loop header and what a transformation must answer for it.
struct HeaderCase {
    const char* init;
    const char* condition;
    const char* update;
    bool accepted;
};

// Builds the loop in a fresh program, with a body that reads i, and checks the answer; a refusal must
// leave the JSON unchanged.
template <class MakeTransformation>
void check_answers(const std::vector<HeaderCase>& cases, MakeTransformation make) {
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(std::string(c.init) + " | " + c.condition + " | " + c.update);
        LoopProgram program;
        scf::For& loop = program.add_for("i", c.init, c.condition, c.update);
        program.assign(loop.root(), "v", "i");
        // Taken once the body is complete and before make runs, so the comparison below covers
        // both the construction of the transformation and the question. It is made for accepted
        // loops as well: asking must not rewrite anything yet.
        const std::string before = program.json();
        auto transformation = make(loop);
        EXPECT_EQ(transformation.can_be_applied(program.builder(), program.manager()), c.accepted);
        EXPECT_EQ(program.json(), before);
    }
}

// Operand order does not matter (-1 + i counts as i - 1), and a conjunction needs just one lower
// bound on i, while i != 0 or a disjunction does not supply one. A step of -M is refused because
// it is not a constant.
TEST(LoopRotate, AcceptsOnlyStepMinusOneWithALowerBound) {
    check_answers(
        {
            {"N", "0 < i", "i - 1", true},
            {"N", "-1 < i", "-1 + i", true},
            {"N", "M <= i", "i - 1", true},
            {"N", "(0 < i) & (i < M)", "i - 1", true},
            {"N", "0 < i", "i - 2", false},
            {"0", "i < N", "i + 1", false},
            {"N", "0 < i", "2*i", false},
            {"N", "0 < i", "i - M", false},
            {"N", "i != 0", "i - 1", false},
            {"N", "(0 < i) | (M < i)", "i - 1", false},
            // Old values read the init in every iteration: it may not depend on i.
            {"i + 3", "0 < i", "i - 1", false},
        },
        [](scf::For& loop) { return LoopRotate(loop); });
}

// With N = 3 the old loop gives i = 3, 2, 1. The rotated one counts 1, 2, 3, and 1 + N - i turns
// these back into 3, 2, 1.
TEST(LoopRotate, RunsUpwardWhileTheBodySeesTheOldValues) {
    LoopProgram program;
    scf::For& loop = program.add_for("i", "N", "0 < i", "i - 1");
    program.assign(loop.root(), "v", "i");
    LoopRotate rotate(loop);
    ASSERT_TRUE(rotate.can_be_applied(program.builder(), program.manager()));
    rotate.apply(program.builder(), program.manager());
    EXPECT_EQ(header(loop), "1 | i < 1 + N | 1 + i");
    ASSERT_EQ(loop.root().size(), 2U);
    EXPECT_EQ(assignment_text(loop.root().at(0)), "__i_orig__ := 1 + N - i");
    EXPECT_EQ(assignment_text(loop.root().at(1)), "v := __i_orig__");
    ASSERT_EQ(program.root().size(), 2U);
    // After the loop i has to hold what the downward loop left behind: for N = 3 the new count
    // stops at 4, and 1 + 3 - 4 gives 0. For N = -2 no iteration runs, i is still 1 and the result
    // is -2, the old init.
    EXPECT_EQ(assignment_text(program.root().at(1)), "i := 1 + N - i");
    EXPECT_NO_THROW(program.function().validate());
}

TEST(LoopRotate, KeepsEveryOtherLiteralOfTheConditionOverTheOldValue) {
    LoopProgram program;
    scf::For& loop = program.add_for("i", "N", "(0 < i) & (flag != 0)", "i - 1");
    LoopRotate rotate(loop);
    ASSERT_TRUE(rotate.can_be_applied(program.builder(), program.manager()));
    rotate.apply(program.builder(), program.manager());
    // Compared as expressions, so the printed form does not matter. The whole old condition is
    // kept with i replaced by 1 + N - i; the flag literal has no i and comes through as it was.
    // Without it the rotated loop would run on where the old one had stopped.
    EXPECT_TRUE(sym::eq(loop.condition(),
                        sym::And(cond("i < 1 + N"),
                                 sym::subs(cond("(0 < i) & (flag != 0)"), sym::symbol("i"), e("1 + N - i")))))
        << loop.condition()->__str__();
}

TEST(LoopRotate, RefusesHeadersThatReadWhatTheBodyWrites) {
    // init N, lower bound M, each written by the body in turn; and a body that writes i.
    for (const char* written : {"N", "M", "i"}) {
        SCOPED_TRACE(written);
        LoopProgram program;
        scf::For& loop = program.add_for("i", "N", "M < i", "i - 1");
        program.assign(loop.root(), written, "3");
        const std::string before = program.json();
        // The old value is computed from the init and the lower bound inside the loop, so a body
        // that changes N or M would shift the values midway; one that writes i would disturb the
        // count itself.
        EXPECT_FALSE(LoopRotate(loop).can_be_applied(program.builder(), program.manager()));
        EXPECT_EQ(program.json(), before);
    }
    // A flag of the condition that the body clears is fine: the old loop read it in every test too.
    LoopProgram program;
    scf::For& loop = program.add_for("i", "N", "(M < i) & (flag != 0)", "i - 1");
    // The flag takes no part in the mapping from new to old values, so clearing it can end the
    // loop but not alter the value an iteration sees.
    program.assign(loop.root(), "flag", "0");
    EXPECT_TRUE(LoopRotate(loop).can_be_applied(program.builder(), program.manager()));
}

// The three rewrites on a loop each accepts; the body is empty or reads i.
struct RewriteOnLoop {
    const char* name;
    const char* init;
    const char* condition;
    const char* update;
    std::function<std::string(LoopProgram&, scf::StructuredLoop&)> apply;  // the container made
};

// The lambdas use EXPECT_TRUE because a fatal ASSERT_TRUE returns without a value and would not
// compile in a function that returns a string. Each loop leaves its rewrite something to do: step
// -1, init 1 and step 4.
std::vector<RewriteOnLoop> rewrites() {
    return {
        {"rotate", "N", "0 < i", "i - 1",
         [](LoopProgram& p, scf::StructuredLoop& loop) {
             LoopRotate t(loop);
             EXPECT_TRUE(t.try_apply(p.builder(), p.manager()));
             return std::string();
         }},
        {"shift", "1", "i < N", "i + 1",
         [](LoopProgram& p, scf::StructuredLoop& loop) {
             LoopShift t(loop);
             EXPECT_TRUE(t.try_apply(p.builder(), p.manager()));
             return std::string();
         }},
        {"unit stride", "0", "i < N", "i + 4",
         [](LoopProgram& p, scf::StructuredLoop& loop) {
             LoopUnitStride t(loop);
             EXPECT_TRUE(t.try_apply(p.builder(), p.manager()));
             return t.strided_container_name();
         }},
    };
}

TEST(LoopRewrites, NameTheContainerAfterTheFirstFreeCandidate) {
    for (const RewriteOnLoop& rewrite : rewrites()) {
        SCOPED_TRACE(rewrite.name);
        for (const std::vector<std::string>& taken :
             {std::vector<std::string>{}, {"__i_orig__"}, {"__i_orig__", "__i_orig_0__"}}) {
            LoopProgram program;
            for (const std::string& name : taken) {
                program.builder().add_container(name, kIndex);
            }
            // The plain name has no number, so numbering starts one behind the count of taken
            // names: one taken gives __i_orig_0__, two give __i_orig_1__. The test for empty is
            // needed because size() - 1 would wrap around on an unsigned zero.
            const std::string expected =
                taken.empty() ? "__i_orig__" : "__i_orig_" + std::to_string(taken.size() - 1) + "__";
            scf::For& loop = program.add_for("i", rewrite.init, rewrite.condition, rewrite.update);
            const std::string made = rewrite.apply(program, loop);
            EXPECT_TRUE(program.function().exists(expected)) << expected;
            if (std::string(rewrite.name) == "unit stride") {
                EXPECT_EQ(made, expected);
            }
            // An empty body receives the assignment as its only child.
            ASSERT_EQ(loop.root().size(), 1U);
            EXPECT_EQ(assignment_text(loop.root().at(0)).substr(0, expected.size()), expected);
        }
    }
}

TEST(LoopRewrites, GiveTheContainerTheTypeOfTheInductionVariable) {
    for (const RewriteOnLoop& rewrite : rewrites()) {
        SCOPED_TRACE(rewrite.name);
        LoopProgram program({"N"}, {});
        const types::Scalar narrow(types::PrimitiveType::Int32);
        program.builder().add_container("i", narrow);
        scf::For& loop = program.add_for("i", rewrite.init, rewrite.condition, rewrite.update);
        rewrite.apply(program, loop);
        EXPECT_EQ(program.function().type("__i_orig__").print(), narrow.print());
        EXPECT_FALSE(program.function().is_argument("__i_orig__"));
        EXPECT_FALSE(program.function().is_external("__i_orig__"));
    }
}

TEST(LoopRewrites, WorkOnMapsAndLeaveTheirSchedule) {
    LoopProgram program;
    scf::Map& map = program.add_map("i", "N", "0 < i", "i - 1");
    program.assign(map.root(), "v", "i");
    // Read before the rewrite, because the map is changed in place and the old value could not be
    // recovered from it afterwards.
    const std::string schedule = map.schedule_type().value();
    LoopRotate rotate(map);
    ASSERT_TRUE(rotate.try_apply(program.builder(), program.manager()));
    EXPECT_EQ(header(map), "1 | i < 1 + N | 1 + i");
    EXPECT_EQ(map.schedule_type().value(), schedule);
    EXPECT_EQ(map.element_type(), ElementType_Map);
}

TEST(LoopShift, AcceptsANonZeroOffsetFreeOfTheLoopVariableOnAConstantStep) {
    // A null offset selects the constructor without one, which uses the init as offset: init 0
    // then has nothing to shift and is refused, init 2 is accepted. The inner lambda keeps the
    // pointer by value, since it runs after with_offset has returned.
    const auto with_offset = [](const char* offset) {
        return [offset](scf::For& loop) {
            return offset == nullptr ? LoopShift(loop) : LoopShift(loop, e(offset));
        };
    };
    check_answers({{"0", "i < N", "i + 1", false}}, with_offset(nullptr));
    check_answers({{"2", "i < N", "i + 1", true}}, with_offset(nullptr));
    check_answers({{"0", "i < N", "i + 1", false}}, with_offset("0"));
    check_answers({{"0", "i < N", "i + 1", false}}, with_offset("i + 1"));
    check_answers({{"0", "i < N", "i + 1", true}}, with_offset("N + 1"));
    // The update is kept, so only one that adds a constant keeps the values the body sees.
    check_answers({{"1", "i < N", "2*i", false}, {"1", "i < N", "i + M", false}}, with_offset(nullptr));
    check_answers({{"i", "i < N", "i + 1", false}}, with_offset(nullptr));
}

TEST(LoopShift, RefusesAnOffsetThatReadsWhatTheBodyWrites) {
    for (const char* offset : {"", "M"}) {
        SCOPED_TRACE(offset);
        LoopProgram program;
        // The init is M, so the default offset and the explicit one both read the container that
        // the body increments. The old value is computed from the offset inside the loop and would
        // drift with it.
        scf::For& loop = program.add_for("i", "M", "i < N", "i + 1");
        program.assign(loop.root(), "M", "M + 1");
        const std::string before = program.json();
        LoopShift shift = *offset == '\0' ? LoopShift(loop) : LoopShift(loop, e(offset));
        EXPECT_FALSE(shift.can_be_applied(program.builder(), program.manager()));
        EXPECT_EQ(program.json(), before);
    }
}

// The new init is the old one less the offset, and the old value is the offset plus the new count.
// With init 1 and N = 4 the loop counts 0, 1, 2 and the body sees 1, 2, 3; with init 0 and offset
// -2 it starts at 2, and the body still starts at -2 + 2 = 0.
TEST(LoopShift, MovesInitAndConditionAndKeepsTheUpdate) {
    struct Case {
        const char* init;
        const char* update;
        const char* offset;  // null: the default one
        const char* header;
        const char* first;
        const char* after;
    };
    for (const Case& c : {
             Case{"1", "i + 1", nullptr, "0 | 1 + i < N | 1 + i", "__i_orig__ := 1 + i", "i := 1 + i"},
             Case{"0", "i + 1", "-2", "2 | -2 + i < N | 1 + i", "__i_orig__ := -2 + i", "i := -2 + i"},
             Case{"M", "i + 3", nullptr, "0 | M + i < N | 3 + i", "__i_orig__ := M + i", "i := M + i"},
         }) {
        SCOPED_TRACE(c.header);
        LoopProgram program;
        scf::For& loop = program.add_for("i", c.init, "i < N", c.update);
        program.assign(loop.root(), "v", "i");
        LoopShift shift = c.offset == nullptr ? LoopShift(loop) : LoopShift(loop, e(c.offset));
        ASSERT_TRUE(shift.try_apply(program.builder(), program.manager()));
        EXPECT_EQ(header(loop), c.header);
        ASSERT_EQ(loop.root().size(), 2U);
        EXPECT_EQ(assignment_text(loop.root().at(0)), c.first);
        EXPECT_EQ(assignment_text(loop.root().at(1)), "v := __i_orig__");
        EXPECT_EQ(assignment_text(program.root().at(1)), c.after);
    }
}

// The large steps check that none is cut to a narrower integer: 4294967298 is 2^32 + 2 and would
// become 2 in 32 bits, as 18446744073709551618 would in 64. The direction of the condition is not
// judged, since a step down with i < N is accepted.
TEST(LoopUnitStride, AcceptsStepsOfMagnitudeTwoOrMoreFromZero) {
    check_answers(
        {
            {"0", "i < N", "i + 2", true},
            {"0", "-N < i", "i - 2", true},
            {"0", "i < N", "i + 4294967298", true},
            {"0", "i < N", "i - 9223372036854775807", true},
            {"1", "i < N", "i + 2", false},
            {"0", "i < N", "i + 1", false},
            {"0", "-N < i", "i - 1", false},
            {"0", "i < N", "i", false},
            {"0", "i < N", "i + M", false},
            {"0", "i < N", "2*i", false},
            // Beyond 64 bits, and the one 64-bit step whose magnitude does not fit.
            {"0", "i < N", "i + 18446744073709551618", false},
            {"0", "-N < i", "i - 9223372036854775808", false},
        },
        [](scf::For& loop) { return LoopUnitStride(loop); });
}

TEST(LoopUnitStride, AShiftedLoopBecomesAcceptable) {
    LoopProgram program;
    scf::For& loop = program.add_for("i", "1", "i < N", "i + 2");
    EXPECT_FALSE(LoopUnitStride(loop).can_be_applied(program.builder(), program.manager()));
    // The shift moves the 1 from the init into the condition, which leaves init 0 and step 2. It
    // works in place, so the same loop reference serves the next LoopUnitStride.
    ASSERT_TRUE(LoopShift(loop).try_apply(program.builder(), program.manager()));
    EXPECT_TRUE(LoopUnitStride(loop).can_be_applied(program.builder(), program.manager()));
}

// With N = 10 and step 4 the old loop gives 0, 4, 8; the new one counts 0, 1, 2 and multiplies by
// 4. A negative step keeps its sign in the update, not in the factor: with N = 7 and step -3 the
// count 0, -1, -2 times 3 gives 0, -3, -6.
TEST(LoopUnitStride, CountsByOneAndRewritesTheConditionEverywhere) {
    struct Case {
        const char* condition;
        const char* update;
        const char* header;
        const char* strided;
    };
    for (const Case& c : {
             Case{"i < N", "i + 4", "0 | 4*i < N | 1 + i", "4*i"},
             Case{"-N < i", "i - 3", "0 | -N < 3*i | -1 + i", "3*i"},
             Case{"(i < N) & (i < M)", "i + 4", "0 | 4*i < N & 4*i < M | 1 + i", "4*i"},
             Case{"i < N", "i + 4294967298", "0 | 4294967298*i < N | 1 + i", "4294967298*i"},
         }) {
        SCOPED_TRACE(c.header);
        LoopProgram program;
        scf::For& loop = program.add_for("i", "0", c.condition, c.update);
        program.assign(loop.root(), "v", "i");
        LoopUnitStride unit(loop);
        EXPECT_EQ(unit.strided_container_name(), "");
        ASSERT_TRUE(unit.try_apply(program.builder(), program.manager()));
        // Checked as an expression against the old condition with i replaced, so the result does
        // not depend on how a product or a conjunction is printed.
        EXPECT_TRUE(sym::eq(loop.condition(), sym::subs(cond(c.condition), sym::symbol("i"), e(c.strided))))
            << header(loop);
        EXPECT_EQ(header(loop).substr(0, 2), "0 ");
        // rfind takes the last separator, so for "0 | 4*i < N | 1 + i" the text that is parsed is
        // 1 + i.
        EXPECT_TRUE(
            sym::eq(loop.update(), e(std::string(c.header).substr(std::string(c.header).rfind("| ") + 2))));
        EXPECT_EQ(assignment_text(loop.root().at(0)), std::string("__i_orig__ := ") + c.strided);
        EXPECT_EQ(assignment_text(program.root().at(1)), std::string("i := ") + c.strided);
    }
}

}  // namespace
}  // namespace krel::transformations::testing::rewrite_checks
