// Rotation, shift and unit stride against the reference interpreter, without compiling: for each loop of
// an enumerated table (inits, bounds, steps -3 to 3, a second literal, a flag the body clears, a break,
// loops that run zero times) and every symbol value of a small box, the body must see the same index
// values, in the same order, and i must hold the same value after the loop, before and after each rewrite
// (alone and in the orders the loop normal form pass uses). A table of counts makes sure every rewrite
// was accepted often enough that no case passes by refusing.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "krel/testing/integer_box.h"
#include "krel/testing/structured_interpreter.h"
#include "krel/transformations/loop_rotate.h"
#include "krel/transformations/loop_shift.h"
#include "krel/transformations/loop_unit_stride.h"
#include "loop_fixture.h"

namespace krel::transformations::testing::brute_force {
namespace {

using krel::testing::IntegerBox;
using krel::testing::StructuredInterpreter;

// What the body does besides reading i into v.
enum class Extra { none, second_literal, flag_cleared, break_at_m };

struct EnumeratedLoop {
    std::string init;
    long step;
    std::string bound;  // the canonical literal
    Extra extra;

    std::string condition() const {
        switch (extra) {
        case Extra::second_literal:
            return "(" + bound + ") & (" + (step > 0 ? "i < M + 2" : "i > M - 2") + ")";
        case Extra::flag_cleared:
            return "(" + bound + ") & (flag != 0)";
        default:
            return bound;
        }
    }
    std::string text() const {
        return init + " | " + condition() + " | step " + std::to_string(step) +
               (extra == Extra::break_at_m ? " | break at M" : "");
    }
};

std::vector<EnumeratedLoop> enumerated_loops() {
    std::vector<EnumeratedLoop> loops;
    for (const char* init : {"0", "1", "N", "M + 1"}) {
        for (long step = -3; step <= 3; ++step) {
            if (step == 0) {
                continue;
            }
            const std::vector<std::string> bounds = step > 0 ? std::vector<std::string>{"i < N", "i <= N + 1"}
                                                             : std::vector<std::string>{"M < i", "-N <= i"};
            for (const std::string& bound : bounds) {
                for (Extra extra :
                     {Extra::none, Extra::second_literal, Extra::flag_cleared, Extra::break_at_m}) {
                    loops.push_back({init, step, bound, extra});
                }
            }
        }
    }
    return loops;
}

// root: the loop (body: the extra, then v := i), then w := v, so that the run ends with i's exit value.
scf::For& build(LoopProgram& program, const EnumeratedLoop& loop) {
    const std::string update = "i + " + std::to_string(loop.step);
    scf::For& made = program.add_for("i", loop.init, loop.condition(), update);
    if (loop.extra == Extra::flag_cleared || loop.extra == Extra::break_at_m) {
        auto& branch = program.builder().add_if_else(made.root());
        auto& taken = program.builder().add_case(branch, cond("i == M"));
        if (loop.extra == Extra::flag_cleared) {
            program.assign(taken, "flag", "0");
        } else {
            program.builder().add_break(taken);
        }
    }
    program.assign(made.root(), "v", "i");
    program.assign(program.root(), "w", "v");
    return made;
}

// The values v receives, in order, and the values of i and flag at the end.
class IndexRecorder : public krel::testing::InterpreterObserver {
public:
    std::vector<long> seen;
    void leave(const scf::ControlFlowNode& node, const symcore::SymbolValues& values) override {
        if (assignment_text(node).rfind("v := ", 0) == 0) {
            seen.push_back(values.at("v").get_si());
        }
    }
};

std::string run(const StructuredKREL& function, const symcore::SymbolValues& point) {
    IndexRecorder recorder;
    symcore::SymbolValues values = point;
    values["flag"] = 1;
    values["v"] = -100;
    const auto result = StructuredInterpreter(function, &recorder, 20000).run(values);
    std::string text = "seen";
    for (long v : recorder.seen) {
        text += " " + std::to_string(v);
    }
    return text + " | i " + result.values.at("i").get_str() + " | flag " + result.values.at("flag").get_str();
}

// A rewrite (or a chain of them) of the loop; true when the (last) rewrite was accepted.
using Rewrite = std::function<bool(LoopProgram&, scf::For&)>;

template <class T> bool try_one(LoopProgram& program, T transformation) {
    return transformation.try_apply(program.builder(), program.manager());
}

std::map<std::string, Rewrite> rewrites() {
    return {
        {"rotate",
         [](LoopProgram& p, scf::For& l) {
             return try_one(p, LoopRotate(l));
         }},
        {"shift by init",
         [](LoopProgram& p, scf::For& l) {
             return try_one(p, LoopShift(l));
         }},
        {"shift by M",
         [](LoopProgram& p, scf::For& l) {
             return try_one(p, LoopShift(l, e("M")));
         }},
        {"unit stride",
         [](LoopProgram& p, scf::For& l) {
             return try_one(p, LoopUnitStride(l));
         }},
        {"shift, rotate, shift, unit stride",
         [](LoopProgram& p, scf::For& l) {
             try_one(p, LoopShift(l));
             try_one(p, LoopRotate(l));
             try_one(p, LoopShift(l));
             return try_one(p, LoopUnitStride(l));
         }},
    };
}

TEST(LoopRewritesBruteForce, EveryRewriteKeepsTheIndexValuesAndTheExitValue) {
    const IntegerBox box{{"N", "M"}, -2, 4};
    std::map<std::string, int> accepted;
    for (const EnumeratedLoop& loop : enumerated_loops()) {
        SCOPED_TRACE(loop.text());
        LoopProgram original;
        build(original, loop);
        std::vector<std::string> expected;
        krel::testing::for_each_point(box, [&](const symcore::SymbolValues& point) {
            expected.push_back(run(original.function(), point));
        });
        for (const auto& [name, rewrite] : rewrites()) {
            SCOPED_TRACE(name);
            LoopProgram program;
            scf::For& target = build(program, loop);
            if (rewrite(program, target)) {
                ++accepted[name];
            }
            ASSERT_NO_THROW(program.function().validate());
            std::size_t k = 0;
            krel::testing::for_each_point(box, [&](const symcore::SymbolValues& point) {
                EXPECT_EQ(run(program.function(), point), expected[k])
                    << krel::testing::describe(point) << "\n"
                    << header(target);
                ++k;
            });
        }
    }
    // Of the 192 loops: 32 step by -1; 144 start elsewhere than at 0 (the body never writes M or N); 32
    // start at 0 with a step of magnitude two or more, and after the shift 128 do.
    EXPECT_EQ(accepted["rotate"], 32);
    EXPECT_EQ(accepted["shift by init"], 144);
    EXPECT_EQ(accepted["shift by M"], 192);
    EXPECT_EQ(accepted["unit stride"], 32);
    EXPECT_EQ(accepted["shift, rotate, shift, unit stride"], 128);
}

}  // namespace
}  // namespace krel::transformations::testing::brute_force
