// The loop normal form pass: what it leaves alone (no loops, while loops, loops already in normal form),
// the order of its steps on one loop (a rotation followed by shift and condition normalisation, then
// finalisation) and over a nest (the outer loop completely before the inner one), both checked against
// the same transformations applied by hand in that order, and that a pipeline around it settles.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../transformations/loop_fixture.h"
#include "krel/passes/normalization/loop_normal_form.h"
#include "krel/passes/pipeline.h"
#include "krel/transformations/loop_condition_normalize.h"
#include "krel/transformations/loop_indvar_finalize.h"
#include "krel/transformations/loop_rotate.h"
#include "krel/transformations/loop_shift.h"
#include "krel/transformations/loop_unit_stride.h"

namespace krel::passes::normalization {
namespace {

using transformations::testing::LoopProgram;
namespace scf = structured_control_flow;
namespace sym = symbolic;
namespace tf = transformations;

bool run_once(LoopProgram& program) {
    return LoopNormalFormPass().run(program.builder(), program.manager(), false);
}

TEST(LoopNormalFormPass, LeavesProgramsWithoutStructuredLoopsAlone) {
    LoopProgram empty;
    empty.assign(empty.root(), "v", "1");
    const std::string before = empty.json();
    EXPECT_FALSE(run_once(empty));
    EXPECT_EQ(empty.json(), before);

    LoopProgram whiles;
    scf::While& loop = whiles.builder().add_while(whiles.root());
    whiles.assign(loop.root(), "v", "v + 1");
    whiles.builder().add_break(loop.root());
    const std::string while_before = whiles.json();
    EXPECT_FALSE(run_once(whiles));
    EXPECT_EQ(whiles.json(), while_before);
    EXPECT_EQ(LoopNormalFormPass().name(), "LoopNormalForm");
}

TEST(LoopNormalFormPass, ALoopNoStepAppliesToGivesFalse) {
    LoopProgram program;
    // A normal-form loop already finalised, and one no step can handle (a non-constant update).
    scf::For& done = program.add_for("i", "0", "i < N", "i + 1");
    program.assign(program.root(), "i", "max(0, N)");
    scf::For& doubling = program.add_for("j", "1", "j < N", "2*j");
    const std::string before = program.json();
    LoopNormalFormPass pass;
    EXPECT_FALSE(pass.apply(program.builder(), program.manager(), done));
    EXPECT_FALSE(pass.apply(program.builder(), program.manager(), doubling));
    EXPECT_EQ(program.json(), before);
}

// The program built twice: once for the pass, once for the transformations by hand.
using Build = std::function<std::vector<scf::StructuredLoop*>(LoopProgram&)>;

template <class T> void step(LoopProgram& program, scf::StructuredLoop& loop) {
    T(loop).try_apply(program.builder(), program.manager());
}

TEST(LoopNormalFormPass, RotatesThenShiftsAndNormalisesTheConditionAgainBeforeFinalising) {
    const Build build = [](LoopProgram& program) -> std::vector<scf::StructuredLoop*> {
        // Starting at 0, so that only the rotation applies among the first four steps.
        scf::For& loop = program.add_for("i", "0", "-N < i", "i - 1");
        program.assign(loop.root(), "v", "v + i");
        program.assign(program.root(), "w", "i");
        return {&loop};
    };
    LoopProgram by_pass;
    scf::StructuredLoop& loop = *build(by_pass).front();
    EXPECT_TRUE(LoopNormalFormPass().apply(by_pass.builder(), by_pass.manager(), loop));
    EXPECT_TRUE(loop.is_loop_normal_form());

    LoopProgram by_hand;
    scf::StructuredLoop& same = *build(by_hand).front();
    ASSERT_TRUE(tf::LoopRotate(same).try_apply(by_hand.builder(), by_hand.manager()));
    ASSERT_TRUE(tf::LoopShift(same).try_apply(by_hand.builder(), by_hand.manager()));
    step<tf::LoopConditionNormalize>(by_hand, same);
    ASSERT_TRUE(tf::LoopIndvarFinalize(same).try_apply(by_hand.builder(), by_hand.manager()));
    // The element ids of the new blocks and containers follow the order of the rewrites.
    EXPECT_EQ(by_pass.json(), by_hand.json());
}

TEST(LoopNormalFormPass, NormalisesTheOuterLoopCompletelyBeforeTheInnerOne) {
    const Build build = [](LoopProgram& program) -> std::vector<scf::StructuredLoop*> {
        scf::For& outer = program.add_for("i", "1", "i + 1 < N", "i + 2");
        scf::For& inner = program.add_for("j", "M", "j != -1", "j - 1", &outer.root());
        program.assign(inner.root(), "v", "v + i * j");
        return {&outer, &inner};
    };
    LoopProgram by_pass;
    build(by_pass);
    EXPECT_TRUE(run_once(by_pass));

    LoopProgram by_hand;
    for (scf::StructuredLoop* loop : build(by_hand)) {
        step<tf::LoopShift>(by_hand, *loop);
        step<tf::LoopUnitStride>(by_hand, *loop);
        step<tf::LoopConditionNormalize>(by_hand, *loop);
        if (tf::LoopRotate(*loop).try_apply(by_hand.builder(), by_hand.manager())) {
            step<tf::LoopShift>(by_hand, *loop);
            step<tf::LoopConditionNormalize>(by_hand, *loop);
        }
        step<tf::LoopIndvarFinalize>(by_hand, *loop);
    }
    EXPECT_EQ(by_pass.json(), by_hand.json());
}

TEST(LoopNormalFormPass, SettlesInsideAPipeline) {
    LoopProgram program;
    program.add_for("i", "3", "(i <= N) & (i != 2*M)", "i + 3");
    scf::For& down = program.add_for("j", "N", "j != 0", "j - 1");
    program.add_for("i", "0", "i + 1 < max(0, M)", "i + 1", &down.root());
    scf::Map& map = program.add_map("w", "M", "w < 2*N", "w + 2");
    program.assign(map.root(), "v", "w");
    program.add_for("j", "0", "j < N", "2*j + 1");
    Pipeline pipeline("normal form");
    pipeline.add_pass<LoopNormalFormPass>();
    EXPECT_TRUE(pipeline.run(program.builder(), program.manager()));
    EXPECT_NO_THROW(program.function().validate());
    const std::string settled = program.json();
    EXPECT_FALSE(pipeline.run(program.builder(), program.manager()));
    EXPECT_FALSE(run_once(program));
    EXPECT_EQ(program.json(), settled);
}

}  // namespace
}  // namespace krel::passes::normalization
