// The rewrites compiled: loops aimed at rotation, shift and unit stride (steps -1, -3, 2, 4 and 2^32 + 2;
// inits 0, 1 and n; symbolic and constant bounds; shift offsets up to +-(2^63 - 1); a break; an inner loop
// bounded by the outer variable), whose bodies index the output by the old index value with a dependence from
// one iteration to the next and store i after the loop, each nest rewritten by the transformation it is aimed
// at; and a corpus for the whole loop normal form (not-equal and Boolean-compared conditions, maxima with the
// init, breaks, a return), after which every loop the pass changed must be in normal form. Then the harness
// itself: two test-only transformations that break a dependence-carrying loop must be caught, and the
// enumerated small nests must survive a shift of every loop.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "differential_runner.h"
#include "krel/passes/normalization/loop_normal_form.h"
#include "krel/transformations/loop_rotate.h"
#include "krel/transformations/loop_shift.h"
#include "krel/transformations/loop_unit_stride.h"
#include "loop_fixture.h"

namespace krel::transformations::testing::differential_checks {
namespace {

using krel::testing::add_computation;
using loop_nests::LoopKind;
using loop_nests::LoopNest;
using loop_nests::NestBuilder;
using loop_nests::NestContext;

enum class Aim { rotate, shift, unit_stride };

struct AimedNest {
    LoopNest nest;
    Aim aim;
    int must_apply;                // how many loops of the nest the rewrite must accept
    const char* offset = nullptr;  // of a shift: the init when null
};

// How the body may leave the loop at i == m, and how the condition may be compared with a constant.
enum class Exit { none, break_at_m, return_at_m };
enum class Wrap { none, equals_true, differs_from_false };

// for (i = init; condition; i = update) res[i + 8] = res[i + 7] + x[i + 8]; optionally a break or a return
// at m; after the loop res[60] = i.
LoopNest counted(const std::string& name, LoopKind kind, const std::string& init,
                 const std::string& condition, const std::string& update, Exit exit = Exit::none,
                 Wrap wrap = Wrap::none) {
    return {name, [=](builder::StructuredKRELBuilder& b, scf::Sequence& parent, const NestContext& nest) {
                const std::string i = nest.name("i");
                const auto rename = [&](std::string text) {
                    for (std::size_t at = text.find('i'); at != std::string::npos;
                         at = text.find('i', at + i.size())) {
                        text.replace(at, 1, i);
                    }
                    return text;
                };
                scf::StructuredLoop& loop =
                    loop_nests::add_loop(b, parent, kind, i, init, rename(condition), rename(update));
                if (wrap != Wrap::none) {
                    const sym::Condition wrapped = wrap == Wrap::equals_true
                                                       ? sym::Eq(loop.condition(), sym::__true__())
                                                       : sym::Ne(loop.condition(), sym::__false__());
                    b.update_loop(loop, loop.indvar(), wrapped, loop.init(), loop.update());
                }
                if (kind == LoopKind::map) {
                    add_computation(b, loop.root(), data_flow::TaskletCode::fp_mul, "res",
                                    nest.out(i + " + 8"), {{"x", i + " + 8"}, {"x", i + " + 9"}});
                    return;
                }
                add_computation(b, loop.root(), data_flow::TaskletCode::fp_add, "res", nest.out(i + " + 8"),
                                {{"res", nest.out(i + " + 7")}, {"x", i + " + 8"}});
                if (exit == Exit::break_at_m) {
                    loop_nests::break_if(b, loop.root(), i + " == m");
                } else if (exit == Exit::return_at_m) {
                    b.add_return(
                        b.add_case(b.add_if_else(loop.root()), loop_nests::corpus_condition(i + " == m")),
                        "");
                }
                loop_nests::store_scalar(b, parent, nest, "60", i);
            }};
}

// for (i = n; 0 < i; i--) for (j = i; 0 < j; j--) res[8i + j] = res[8i + j - 1] + x[j]; then res[60] = i.
LoopNest triangle_down() {
    return {"triangle counting down",
            [](builder::StructuredKRELBuilder& b, scf::Sequence& parent, const NestContext& nest) {
                const std::string i = nest.name("i");
                const std::string j = nest.name("j");
                auto& outer =
                    loop_nests::add_loop(b, parent, LoopKind::for_loop, i, "n", "0 < " + i, i + " - 1");
                auto& inner =
                    loop_nests::add_loop(b, outer.root(), LoopKind::for_loop, j, i, "0 < " + j, j + " - 1");
                add_computation(b, inner.root(), data_flow::TaskletCode::fp_add, "res",
                                nest.out("8*" + i + " + " + j),
                                {{"res", nest.out("8*" + i + " + " + j + " - 1")}, {"x", j}});
                loop_nests::store_scalar(b, parent, nest, "60", i);
            }};
}

// for (i = 1; i <= n; i += 2) for (j = 0; j < i; j += 2) ...: shifted and then unit-strided.
LoopNest triangle_up(int step) {
    return {"triangle counting up by " + std::to_string(step),
            [step](builder::StructuredKRELBuilder& b, scf::Sequence& parent, const NestContext& nest) {
                const std::string i = nest.name("i");
                const std::string j = nest.name("j");
                const std::string s = std::to_string(step);
                auto& outer =
                    loop_nests::add_loop(b, parent, LoopKind::for_loop, i, "1", i + " <= n", i + " + " + s);
                auto& inner = loop_nests::add_loop(b, outer.root(), LoopKind::for_loop, j, "0", j + " < " + i,
                                                   j + " + " + s);
                add_computation(b, inner.root(), data_flow::TaskletCode::fp_add, "res",
                                nest.out("8*" + i + " + " + j),
                                {{"res", nest.out("8*" + i + " + " + j + " + 1")}, {"x", j}});
                loop_nests::store_scalar(b, parent, nest, "60", i);
            }};
}

std::vector<AimedNest> aimed_nests() {
    const LoopKind F = LoopKind::for_loop;
    return {
        {counted("rotate from n to 1", F, "n", "0 < i", "i - 1"), Aim::rotate, 1},
        {counted("rotate from n to m + 1", F, "n", "m < i", "i - 1"), Aim::rotate, 1},
        {counted("rotate from 5 down, a break at m", F, "5", "0 < i", "i - 1", Exit::break_at_m), Aim::rotate,
         1},
        {counted("rotate with a second literal", F, "n", "(-1 < i) & (i > m - 2)", "i - 1"), Aim::rotate, 1},
        {counted("rotate a map", LoopKind::map, "n", "0 < i", "i - 1"), Aim::rotate, 1},
        {counted("rotate refuses step -3", F, "n", "0 < i", "i - 3"), Aim::rotate, 0},
        {triangle_down(), Aim::rotate, 2},
        {counted("shift from 1", F, "1", "i < n", "i + 1"), Aim::shift, 1},
        {counted("shift from n up by 2", F, "n", "i < 2*n + 1", "i + 2"), Aim::shift, 1},
        {counted("shift from m down by 3", F, "m", "-1 < i", "i - 3"), Aim::shift, 1},
        {counted("shift from 1 with a break", F, "1", "i <= 5", "i + 1", Exit::break_at_m), Aim::shift, 1},
        {counted("shift from 1 by 2^32 + 2", F, "1", "i < n", "i + 4294967298"), Aim::shift, 1},
        {counted("shift refuses init 0", F, "0", "i < n", "i + 1"), Aim::shift, 0},
        // Offsets at the ends of the Int64 range: the new init and, up to n within half the range, the
        // value past the last must fit.
        {counted("shift from 1 by 2^63 - 1", F, "1", "i < n", "i + 1"), Aim::shift, 1, "9223372036854775807"},
        {counted("shift from -1 by 2^63 - 1", F, "-1", "i < n", "i + 1"), Aim::shift, 1,
         "9223372036854775807"},
        {counted("shift refuses -2 by 2^63 - 1", F, "-2", "i < n", "i + 1"), Aim::shift, 0,
         "9223372036854775807"},
        {counted("shift from 0 by -2^62", F, "0", "i < n", "i + 1"), Aim::shift, 1, "-4611686018427387904"},
        {counted("shift refuses 0 by -(2^63 - 1) below n", F, "0", "i < n", "i + 1"), Aim::shift, 0,
         "-9223372036854775807"},
        {counted("shift refuses 1 by -(2^63 - 1) below 5", F, "1", "i < 5", "i + 1"), Aim::shift, 0,
         "-9223372036854775807"},
        {counted("unit stride by 2", F, "0", "i < n", "i + 2"), Aim::unit_stride, 1},
        {counted("unit stride by 4 to a constant", F, "0", "i < 6", "i + 4"), Aim::unit_stride, 1},
        {counted("unit stride by -3", F, "0", "-n < i", "i - 3"), Aim::unit_stride, 1},
        {counted("unit stride by 2 with a break", F, "0", "i < 2*n", "i + 2", Exit::break_at_m),
         Aim::unit_stride, 1},
        {counted("unit stride by 2^32 + 2", F, "0", "i < n", "i + 4294967298"), Aim::unit_stride, 1},
        {counted("unit stride refuses step -1", F, "0", "-n < i", "i - 1"), Aim::unit_stride, 0},
        {triangle_up(2), Aim::unit_stride, 2},
        {triangle_up(3), Aim::unit_stride, 2},
    };
}

// Every loop of the nest, outer first, gets the rewrite (a shift to 0 first for unit stride, as the loop
// normal form pass does); counts the rewrites aimed at that were applied.
int apply_aimed(builder::StructuredKRELBuilder& b, analysis::AnalysisManager& manager, scf::Sequence& nest,
                Aim aim, const char* offset) {
    int applied = 0;
    for (scf::StructuredLoop* loop : loop_nests::loops_in(nest)) {
        switch (aim) {
        case Aim::rotate:
            applied += LoopRotate(*loop).try_apply(b, manager) ? 1 : 0;
            break;
        case Aim::shift:
            applied +=
                (offset == nullptr ? LoopShift(*loop) : LoopShift(*loop, e(offset))).try_apply(b, manager)
                    ? 1
                    : 0;
            break;
        case Aim::unit_stride:
            LoopShift(*loop).try_apply(b, manager);
            applied += LoopUnitStride(*loop).try_apply(b, manager) ? 1 : 0;
            break;
        }
    }
    return applied;
}

TEST(TransformationDifferential, RotationShiftAndUnitStrideKeepWhatTheLoopsCompute) {
    KREL_REQUIRE_BACKEND_COMPILER();
    const std::vector<AimedNest> aimed = aimed_nests();
    std::vector<LoopNest> nests;
    for (const AimedNest& a : aimed) {
        nests.push_back(a.nest);
    }
    vexo::compile::testing::TempDir dir;
    const DifferentialOutcome outcome = run_differential(
        "loop_rewrites", nests,
        [&](builder::StructuredKRELBuilder& b, analysis::AnalysisManager& manager, scf::Sequence& nest,
            std::size_t k) { return apply_aimed(b, manager, nest, aimed[k].aim, aimed[k].offset); },
        dir.path());
    EXPECT_TRUE(outcome.changed_by_refusal.empty());
    for (std::size_t k = 0; k < aimed.size(); ++k) {
        SCOPED_TRACE(aimed[k].nest.name);
        EXPECT_EQ(outcome.applied[k], aimed[k].must_apply);
        EXPECT_EQ(outcome.differences[k], "");
    }
}

// Loops the normal form pass has work on, each with whether the pass must change it and leave every loop it
// changed in normal form (false: it must leave the loop as it was). The nest with a return comes last:
// returning ends the whole corpus function.
struct NormalisedNest {
    LoopNest nest;
    bool normal_form;
};

std::vector<NormalisedNest> normal_form_nests() {
    const LoopKind F = LoopKind::for_loop;
    return {
        {counted("from n down to 1", F, "n", "0 < i", "i - 1"), true},
        {counted("from 1 up by 2", F, "1", "i < 2*n", "i + 2"), true},
        {counted("from m down by 3", F, "m", "-1 < i", "i - 3"), true},
        {counted("not equal, the only bound", F, "0", "i != n", "i + 1"), true},
        {counted("not equal beside a bound, decided by constants", F, "2", "(i < n + 3) & (i != 4)", "i + 1"),
         true},
        {counted("not equal with an offset", F, "0", "i + 1 != n + 2", "i + 1"), true},
        {counted("not equal counting down", F, "2*n", "i != n", "i - 1"), true},
        {counted("not equal beside a bound, undecided", F, "0", "(i < n) & (i != m)", "i + 1"), false},
        {counted("compared with true", F, "0", "i < n", "i + 1", Exit::none, Wrap::equals_true), true},
        {counted("compared with false, from 3", F, "3", "i <= n + 2", "i + 1", Exit::none,
                 Wrap::differs_from_false),
         true},
        {counted("the init in a maximum", F, "0", "i < max(0, n)", "i + 1"), true},
        {counted("a symbolic init in a maximum", F, "m", "i < max(m, n)", "i + 1"), true},
        {counted("a non-strict maximum with the init", F, "1", "i <= max(1, n)", "i + 1"), true},
        {counted("a break at m", F, "1", "i < n", "i + 1", Exit::break_at_m), true},
        {counted("a map from n down to 1", LoopKind::map, "n", "0 < i", "i - 1"), true},
        {triangle_down(), true},
        {triangle_up(2), true},
        {counted("a return at m", F, "1", "i < n", "i + 1", Exit::return_at_m), true},
    };
}

TEST(TransformationDifferential, TheLoopNormalFormKeepsWhatTheLoopsCompute) {
    KREL_REQUIRE_BACKEND_COMPILER();
    const std::vector<NormalisedNest> normalised = normal_form_nests();
    std::vector<LoopNest> nests;
    for (const NormalisedNest& n : normalised) {
        nests.push_back(n.nest);
    }
    std::vector<std::string> not_normal(nests.size());
    vexo::compile::testing::TempDir dir;
    const DifferentialOutcome outcome = run_differential(
        "normal_form", nests,
        [&](builder::StructuredKRELBuilder& b, analysis::AnalysisManager& manager, scf::Sequence& nest,
            std::size_t k) {
            int changed = 0;
            passes::normalization::LoopNormalFormPass pass;
            for (scf::StructuredLoop* loop : loop_nests::loops_in(nest)) {
                if (pass.apply(b, manager, *loop)) {
                    ++changed;
                    if (!loop->is_loop_normal_form()) {
                        not_normal[k] += header(*loop) + "; ";
                    }
                }
            }
            return changed;
        },
        dir.path());
    EXPECT_TRUE(outcome.changed_by_refusal.empty());
    for (std::size_t k = 0; k < nests.size(); ++k) {
        SCOPED_TRACE(nests[k].name);
        EXPECT_EQ(outcome.applied[k] >= 1, normalised[k].normal_form);
        EXPECT_EQ(outcome.differences[k], "");
        EXPECT_EQ(not_normal[k], "");
    }
}

// Test-only faults: a For that carries a dependence runs backwards, or becomes a map (which the runner then
// reverses).
class ReverseFor : public Transformation {
public:
    explicit ReverseFor(scf::StructuredLoop& loop) : loop_(loop) {}
    std::string name() const override { return "ReverseFor"; }
    bool can_be_applied(builder::StructuredKRELBuilder&, analysis::AnalysisManager&) override {
        return loop_.is_loop_normal_form();
    }
    void apply(builder::StructuredKRELBuilder& b, analysis::AnalysisManager& manager) override {
        const sym::Symbol i = loop_.indvar();
        b.update_loop(loop_, i, sym::Lt(sym::integer(-1), i), sym::sub(loop_.canonical_bound(), sym::one()),
                      sym::sub(i, sym::one()));
        manager.invalidate_all();
    }
    void to_json(nlohmann::json&) const override {}

private:
    scf::StructuredLoop& loop_;
};

class ForToMap : public Transformation {
public:
    explicit ForToMap(scf::For& loop) : loop_(loop) {}
    std::string name() const override { return "ForToMap"; }
    bool can_be_applied(builder::StructuredKRELBuilder&, analysis::AnalysisManager&) override { return true; }
    void apply(builder::StructuredKRELBuilder& b, analysis::AnalysisManager& manager) override {
        b.convert_for(static_cast<scf::Sequence&>(*loop_.get_parent()), loop_);
        manager.invalidate_all();
    }
    void to_json(nlohmann::json&) const override {}

private:
    scf::For& loop_;
};

TEST(TransformationDifferential, TheHarnessCatchesLoopsWronglyReversedOrMadeMaps) {
    KREL_REQUIRE_BACKEND_COMPILER();
    // The carried dependence res[i + 8] = res[i + 7] + ... over i = 0 .. n - 1, without the after-loop store
    // (a reversed loop leaves another i behind, which would hide what the check is for).
    const NestBuilder chain = [](builder::StructuredKRELBuilder& b, scf::Sequence& parent,
                                 const NestContext& nest) {
        const std::string i = nest.name("i");
        auto& loop = loop_nests::add_loop(b, parent, LoopKind::for_loop, i, "0", i + " < n", i + " + 1");
        add_computation(b, loop.root(), data_flow::TaskletCode::fp_add, "res", nest.out(i + " + 8"),
                        {{"res", nest.out(i + " + 7")}, {"x", i}});
    };
    const std::vector<LoopNest> nests = {{"reversed", chain}, {"made a map", chain}, {"left alone", chain}};
    vexo::compile::testing::TempDir dir;
    const DifferentialOutcome outcome = run_differential(
        "faults", nests,
        [](builder::StructuredKRELBuilder& b, analysis::AnalysisManager& manager, scf::Sequence& nest,
           std::size_t k) {
            auto& loop = static_cast<scf::For&>(nest.at(0));
            if (k == 0) {
                return ReverseFor(loop).try_apply(b, manager) ? 1 : 0;
            }
            if (k == 1) {
                return ForToMap(loop).try_apply(b, manager) ? 1 : 0;
            }
            return 0;
        },
        dir.path());
    EXPECT_EQ(outcome.applied, (std::vector<int>{1, 1, 0}));
    EXPECT_NE(outcome.differences[0], "");
    EXPECT_NE(outcome.differences[1], "");
    EXPECT_EQ(outcome.differences[2], "");
}

TEST(TransformationDifferential, EnumeratedNestsSurviveAShiftOfEveryLoop) {
    KREL_REQUIRE_BACKEND_COMPILER();
    const std::vector<LoopNest> nests = loop_nests::enumerate_small_nests();
    // Maps with carried dependences are left out, so fewer than all 324 shapes remain, but both kinds do.
    ASSERT_GT(nests.size(), 100U);
    ASSERT_LT(nests.size(), 324U);
    vexo::compile::testing::TempDir dir;
    const DifferentialOutcome outcome = run_differential(
        "enumerated", nests,
        [](builder::StructuredKRELBuilder& b, analysis::AnalysisManager& manager, scf::Sequence& nest,
           std::size_t) {
            int applied = 0;
            for (scf::StructuredLoop* loop : loop_nests::loops_in(nest)) {
                applied += LoopShift(*loop, sym::integer(-1)).try_apply(b, manager) ? 1 : 0;
            }
            return applied;
        },
        dir.path());
    for (std::size_t k = 0; k < nests.size(); ++k) {
        SCOPED_TRACE(nests[k].name);
        EXPECT_GE(outcome.applied[k], 1);
        EXPECT_EQ(outcome.differences[k], "");
    }
}

TEST(TransformationReplay, ShiftsRebuiltFromTheirDescriptionsOnACloneGiveTheSameFunction) {
    // Every tenth enumerated nest: each check clones the whole function.
    std::vector<LoopNest> nests;
    const std::vector<LoopNest> all = loop_nests::enumerate_small_nests();
    for (std::size_t k = 0; k < all.size(); k += 10) {
        nests.push_back(all[k]);
    }
    auto corpus = loop_nests::build_corpus("replayed", nests);
    builder::StructuredKRELBuilder b(*corpus);
    analysis::AnalysisManager manager(*corpus);
    int checked = 0;
    for (scf::StructuredLoop* loop : loop_nests::loops_in(corpus->root())) {
        for (const char* offset : {"m", "-1", "0"}) {
            LoopShift shift(*loop, e(offset));
            EXPECT_EQ(loop_nests::replay_difference(b, manager, shift), "") << offset;
            ++checked;
        }
    }
    EXPECT_GT(checked, 30);
}

}  // namespace
}  // namespace krel::transformations::testing::differential_checks
