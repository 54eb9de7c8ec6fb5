// The loop rewrites against the reference interpreter, without compiling: for each loop of an enumerated
// table (inits, bounds, steps -3 to 3, a second literal, a flag the body clears, a break, loops that run
// zero times) and every symbol value of a small box, the body must see the same index values, in the same
// order, and i must hold the same value after the loop, before and after each rewrite (alone and in the
// orders the loop normal form pass uses). A second table adds the conditions that condition normalisation
// and finalisation act on (not-equal tests, non-strict and maximum bounds with the init, constants beside
// i, Boolean comparisons) and runs both and the whole normal-form sequence. A table of counts makes sure
// every rewrite was accepted often enough that no case passes by refusing.
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "krel/passes/normalization/loop_normal_form.h"
#include "krel/testing/integer_box.h"
#include "krel/testing/structured_interpreter.h"
#include "krel/transformations/loop_condition_normalize.h"
#include "krel/transformations/loop_indvar_finalize.h"
#include "krel/transformations/loop_rotate.h"
#include "krel/transformations/loop_shift.h"
#include "krel/transformations/loop_unit_stride.h"
#include "loop_fixture.h"

namespace krel::transformations::testing::brute_force {
namespace {

using krel::testing::IntegerBox;
using krel::testing::StructuredInterpreter;

// What the body does besides reading i into v, or how the condition is wrapped: (c) == true, (c) != false.
enum class Extra { none, second_literal, flag_cleared, break_at_m, compared_true, compared_false };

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
    sym::Condition built_condition() const {
        const sym::Condition c = cond(condition());
        if (extra == Extra::compared_true) {
            return sym::Eq(c, sym::__true__());
        }
        return extra == Extra::compared_false ? sym::Ne(c, sym::__false__()) : c;
    }
    std::string text() const {
        return init + " | " + built_condition()->__str__() + " | step " + std::to_string(step) +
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
    scf::For& made = program.builder().add_for(program.root(), sym::symbol("i"), loop.built_condition(),
                                               e(loop.init), e(update));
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
    krel::testing::InterpreterResult result;
    try {
        result = StructuredInterpreter(function, &recorder, 800).run(values);
    } catch (const krel::testing::StepLimitExceeded&) {
        return "does not end";
    }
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

// Every rewrite on a fresh copy of every loop of the table, compared point by point with the untouched
// loop; returns how often each rewrite was accepted. `after` sees each rewritten loop.
std::map<std::string, int>
check_rewrites(const std::vector<EnumeratedLoop>& loops, const std::map<std::string, Rewrite>& table,
               const std::function<void(const std::string&, scf::For&)>& after = {}) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers check the rewrites' memory, which every loop exercises; the values they keep are the
    // normal build's to check on the whole box, which costs minutes under the sanitizers.
    const IntegerBox box{{"N", "M"}, -1, 1};
#else
    const IntegerBox box{{"N", "M"}, -2, 4};
#endif
    std::map<std::string, int> accepted;
    for (const EnumeratedLoop& loop : loops) {
        SCOPED_TRACE(loop.text());
        LoopProgram original;
        build(original, loop);
        std::vector<std::string> expected;
        krel::testing::for_each_point(box, [&](const symcore::SymbolValues& point) {
            expected.push_back(run(original.function(), point));
        });
        for (const auto& [name, rewrite] : table) {
            SCOPED_TRACE(name);
            LoopProgram program;
            scf::For& target = build(program, loop);
            if (rewrite(program, target)) {
                ++accepted[name];
            }
            if (after) {
                after(name, target);
            }
            EXPECT_NO_THROW(program.function().validate());
            std::size_t k = 0;
            krel::testing::for_each_point(box, [&](const symcore::SymbolValues& point) {
                // A loop that never ends may end after a rewrite (i != N started beyond N).
                if (expected[k] != "does not end") {
                    EXPECT_EQ(run(program.function(), point), expected[k])
                        << krel::testing::describe(point) << "\n"
                        << header(target);
                }
                ++k;
            });
        }
    }
    return accepted;
}

TEST(LoopRewritesBruteForce, EveryRewriteKeepsTheIndexValuesAndTheExitValue) {
    std::map<std::string, int> accepted = check_rewrites(enumerated_loops(), rewrites());
    // Of the 192 loops: 32 step by -1; 144 start elsewhere than at 0 (the body never writes M or N); 32
    // start at 0 with a step of magnitude two or more, and after the shift 128 do.
    EXPECT_EQ(accepted["rotate"], 32);
    EXPECT_EQ(accepted["shift by init"], 144);
    EXPECT_EQ(accepted["shift by M"], 192);
    EXPECT_EQ(accepted["unit stride"], 32);
    EXPECT_EQ(accepted["shift, rotate, shift, unit stride"], 128);
}

// The conditions of the second table; INIT stands for the loop's init.
std::vector<EnumeratedLoop> condition_loops() {
    const std::vector<std::string> ascending = {
        "i != N",    "i + 1 != N",         "i <= N + 1",         "i < max(INIT, N)", "i <= max(INIT, N)",
        "i + 2 < N", "(i < N) & (i != M)", "(i != N) | (M < 0)", "i - 1 != M",
    };
    const std::vector<std::string> descending = {
        "i != -N",   "M - 1 != i - 1", "-N <= i", "(i < max(INIT, N)) & (-3 < i)", "(M < i) & (i != -N)",
        "i - 1 > M",
    };
    std::vector<EnumeratedLoop> loops;
    for (const char* init : {"0", "1", "N", "M + 1"}) {
        for (long step = -3; step <= 3; ++step) {
            if (step == 0) {
                continue;
            }
            for (std::string bound : step > 0 ? ascending : descending) {
                for (std::size_t at = bound.find("INIT"); at != std::string::npos; at = bound.find("INIT")) {
                    bound.replace(at, 4, std::string("(") + init + ")");
                }
                for (Extra extra : {Extra::none, Extra::flag_cleared, Extra::break_at_m, Extra::compared_true,
                                    Extra::compared_false}) {
                    loops.push_back({init, step, bound, extra});
                }
            }
        }
    }
    return loops;
}

std::map<std::string, Rewrite> normal_form_rewrites() {
    return {
        {"condition normalisation",
         [](LoopProgram& p, scf::For& l) {
             return try_one(p, LoopConditionNormalize(l));
         }},
        {"shift, condition normalisation, finalisation",
         [](LoopProgram& p, scf::For& l) {
             try_one(p, LoopShift(l));
             try_one(p, LoopConditionNormalize(l));
             return try_one(p, LoopIndvarFinalize(l));
         }},
        {"normal form",
         [](LoopProgram& p, scf::For& l) {
             return passes::normalization::LoopNormalFormPass().apply(p.builder(), p.manager(), l);
         }},
    };
}

TEST(LoopRewritesBruteForce, ConditionNormalisationAndFinalisationKeepTheIndexValuesAndTheExitValue) {
    int normal_form = 0;
    std::map<std::string, int> accepted = check_rewrites(
        condition_loops(), normal_form_rewrites(), [&](const std::string& name, scf::For& loop) {
            if (name == "normal form" && loop.is_loop_normal_form()) {
                ++normal_form;
            }
        });
    for (const auto& [name, count] : accepted) {
        std::cout << name << ": " << count << " accepted\n";
    }
    std::cout << "in normal form after the sequence: " << normal_form << "\n";
    EXPECT_GT(accepted["condition normalisation"], 200);
    EXPECT_GT(accepted["shift, condition normalisation, finalisation"], 60);
    EXPECT_GT(normal_form, 200);
}

}  // namespace
}  // namespace krel::transformations::testing::brute_force
