// The shared legality checks: which jumps leave a loop early, what its body may write, and the 64-bit
// reading of its step.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/while.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/testing/tasklet_blocks.h"
#include "krel/transformations/loop_legality.h"
#include "loop_fixture.h"

namespace krel::transformations::testing::legality_checks {
namespace {

// Small loops are built in a LoopProgram and handed straight to the legality functions, with no
// transformation involved. The jump and stride tests use a new program per case. The test of
// written containers keeps one loop and extends its body, so its checks depend on their order.
TEST(LoopLegality, EarlyExitsAreJumpsOutOfTheBodyAndReturns) {
    struct Case {
        const char* name;
        std::function<void(LoopProgram&, scf::Sequence&)> body;
        // A continue of the loop itself counts as well, although it does not end the loop; a jump
        // that stays within a nested loop does not.
        bool exits;
    };
    const std::vector<Case> cases = {
        {"nothing", [](LoopProgram& p, scf::Sequence& body) { p.assign(body, "v", "i"); }, false},
        {"a break in a branch",
         [](LoopProgram& p, scf::Sequence& body) {
             p.builder().add_break(p.builder().add_case(p.builder().add_if_else(body), cond("i == M")));
         },
         true},
        {"a continue", [](LoopProgram& p, scf::Sequence& body) { p.builder().add_continue(body); }, true},
        {"a break of a nested for",
         [](LoopProgram& p, scf::Sequence& body) {
             p.builder().add_break(p.add_for("j", "0", "j < N", "j + 1", &body).root());
         },
         false},
        {"a continue of a nested while",
         [](LoopProgram& p, scf::Sequence& body) {
             p.builder().add_continue(p.builder().add_while(body).root());
         },
         false},
        {"a return inside a nested loop",
         [](LoopProgram& p, scf::Sequence& body) {
             // Unlike a break, a return leaves the outer loop too, however deeply it is nested.
             p.builder().add_return(p.add_for("j", "0", "j < N", "j + 1", &body).root(), "v");
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopProgram program;
        scf::For& loop = program.add_for("i", "0", "i < N", "i + 1");
        c.body(program, loop.root());
        EXPECT_EQ(has_early_exit(loop), c.exits);
    }
}

TEST(LoopLegality, WrittenContainersAreWritesAssignmentsAndNestedLoopVariables) {
    LoopProgram program;
    const types::Scalar real(types::PrimitiveType::Double);
    program.builder().add_container("A", types::Pointer(real), true);
    program.builder().add_container("t", real);
    scf::For& loop = program.add_for("i", "M", "i < N", "i + 1");
    // A is both read and written, while t is only read and therefore missing from the expected
    // set.
    krel::testing::add_computation(program.builder(), loop.root(), data_flow::TaskletCode::fp_add, "A", "i",
                                   {{"A", "i + 1"}, {"t", ""}});
    scf::For& inner = program.add_for("j", "0", "j < i", "j + 1", &loop.root());
    program.assign(inner.root(), "flag", "j");
    // The nested loop's variable j is included, but the loop's own i is not, although its header
    // updates it.
    EXPECT_EQ(written_containers(loop), (std::set<std::string>{"A", "flag", "j"}));
    EXPECT_TRUE(reads_any(e("N + flag"), written_containers(loop)));
    EXPECT_FALSE(reads_any(e("N + M"), written_containers(loop)));
    // The list may hold a null expression, which counts as reading nothing. M is not written, so
    // the answer is false.
    EXPECT_FALSE(body_writes_indvar_or_inputs(loop, {e("M"), nullptr}));
    EXPECT_TRUE(body_writes_indvar_or_inputs(loop, {e("2*j")}));
    // This has to come last, as it would turn the false answer above into true. With no inputs
    // given, only the write to i can explain the result.
    program.assign(loop.root(), "i", "i + 1");
    EXPECT_TRUE(body_writes_indvar_or_inputs(loop, {}));
}

TEST(LoopLegality, TheStrideIsReadAsA64BitValue) {
    struct Case {
        const char* update;
        std::optional<std::int64_t> stride;
    };
    // 4294967298 is 2^32 + 2 and would shrink to 2 in 32 bits. 18446744073709551618 is 2^64 + 2
    // and must give no value instead of wrapping to 2. The smallest 64-bit value is still
    // accepted, though its magnitude does not fit as a positive one. The update 2*i has no
    // constant step.
    for (const Case& c :
         {Case{"i + 4294967298", 4294967298LL}, Case{"i - 9223372036854775808", INT64_MIN},
          Case{"i + 18446744073709551618", std::nullopt}, Case{"2*i", std::nullopt}, Case{"i - 3", -3}}) {
        SCOPED_TRACE(c.update);
        LoopProgram program;
        EXPECT_EQ(stride_value(program.add_for("i", "0", "i < N", c.update)), c.stride);
    }
}

}  // namespace
}  // namespace krel::transformations::testing::legality_checks
