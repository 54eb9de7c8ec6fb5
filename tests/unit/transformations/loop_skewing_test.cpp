// Loop skewing without compiling: the rewrite of the example nest and of a negative factor, every refusal
// (each leaving the function's JSON as it was), the second skew of a pair, the accesses the interpreter
// traces before and after (the same ones in the same order, for sizes 0 to 6 and factors -2 to 2), the
// description with its factor conversions and bad elements, and the replay on a clone.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fusion_fixture.h"
#include "krel/ir/structured/if_else.h"
#include "krel/testing/access_trace.h"
#include "krel/testing/loop_nest_corpus.h"
#include "krel/testing/structured_interpreter.h"
#include "krel/testing/thrown_message.h"
#include "krel/transformations/loop_skewing.h"
#include "krel/transformations/transformation_exceptions.h"
#include "loop_fixture.h"

namespace krel::transformations::testing::skewing_checks {
namespace {

using data_flow::TaskletCode;
using krel::testing::thrown_message;

// for i = outer_init while i < N { for j = init while condition step update { A[i][j] = B[0][j] } }, with
// A and B rows of doubles; the inner loop is a Map when asked.
struct SkewedNest {
    LoopProgram program;
    // Both point to loops inside program, as the base type, so the inner one can be a For or a
    // Map. The tests go on using them after a skew, which works because the rewrite is done in
    // place.
    scf::StructuredLoop* outer = nullptr;
    scf::StructuredLoop* inner = nullptr;

    SkewedNest(const std::string& outer_init, const std::string& init, const std::string& condition,
               const std::string& update, bool inner_map = false) {
        auto& b = program.builder();
        b.add_container("A", kRows, true);
        b.add_container("B", kRows, true);
        outer = &program.add_for("i", outer_init, "i < N", "i + 1");
        // One arm yields a Map*, the other a For*, which have no common pointer type by
        // themselves; the cast gives the conditional its StructuredLoop* type.
        inner = inner_map ? static_cast<scf::StructuredLoop*>(
                                &program.add_map("j", init, condition, update, &outer->root()))
                          : &program.add_for("j", init, condition, update, &outer->root());
        // j occurs in both subsets, i only in that of A, so the body shows whether a skew rewrites
        // j throughout and leaves i alone.
        statement(b, inner->root(), TaskletCode::assign, "A", "i, j", {{"B", "0, j"}});
    }
    SkewedNest() : SkewedNest("0", "0", "j < M", "j + 1") {}

    // The answer of can_be_applied; a refusal must not change the JSON.
    bool accepted(int factor) {
        LoopSkewing skewing(*outer, *inner, factor);
        const std::string before = program.json();
        const bool answer = skewing.can_be_applied(program.builder(), program.manager());
        if (!answer) {
            EXPECT_EQ(program.json(), before);
        }
        return answer;
    }
    // A failing ASSERT_TRUE leaves just this method and not the calling test, so the caller's
    // later checks still run, then on a nest that was not skewed.
    void skew(int factor) {
        LoopSkewing skewing(*outer, *inner, factor);
        ASSERT_TRUE(skewing.try_apply(program.builder(), program.manager()));
        program.function().validate();
    }
    std::vector<std::string> body() const { return flows(block_at(inner->root(), 0)); }
};

// At i = 2 with M = 3 the inner loop now runs j = 2, 3, 4, and -i + j gives the body the old 0, 1,
// 2. The condition needs the same substitution, or the loop would stop after j = 2.
TEST(LoopSkewing, SkewsTheExampleNestInPlace) {
    SkewedNest n;
    const std::string outer_header = header(*n.outer);
    n.skew(1);
    // Both loops keep their place and identity; only the inner header and the body's subsets change.
    ASSERT_EQ(&n.program.root().at(0), n.outer);
    ASSERT_EQ(&n.outer->root().at(0), n.inner);
    EXPECT_EQ(header(*n.outer), outer_header);
    EXPECT_EQ(header(*n.inner), "i | -i + j < M | 1 + j");
    EXPECT_EQ(n.body(), std::vector<std::string>({"B[0, -i + j] -> A[i, -i + j]"}));
}

// The shift is s = factor * (i - outer init), so it is zero in the first outer iteration and
// changes by the factor in each one after. In the second case at i = 5 it is 2 * (5 - 3) = 4: j
// starts at 1 + 4 = 5 and the body reads 5 - 4 = 1, the old init.
TEST(LoopSkewing, SkewsByTheFactorTimesTheOuterProgress) {
    struct Case {
        const char* name;
        const char *outer_init, *init, *condition, *update;
        int factor;
        const char* header;
        const char* body;
    };
    const std::vector<Case> cases = {
        {"factor -1", "0", "0", "j < M", "j + 1", -1, "-i | i + j < M | 1 + j", "B[0, i + j] -> A[i, i + j]"},
        {"factor 2 from outer init 3", "3", "1", "j < M", "j + 1", 2,
         "1 + 2*(-3 + i) | j - 2*(-3 + i) < M | 1 + j", "B[0, j - 2*(-3 + i)] -> A[i, j - 2*(-3 + i)]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SkewedNest n(c.outer_init, c.init, c.condition, c.update);
        n.skew(c.factor);
        EXPECT_EQ(header(*n.inner), c.header);
        EXPECT_EQ(n.body(), std::vector<std::string>({c.body}));
    }
}

TEST(LoopSkewing, RefusesWhatWouldNotKeepTheIterationsAndLeavesTheFunctionAsItWas) {
    struct Case {
        const char* name;
        const char *init, *condition, *update;
        int factor;
        bool accepted;
        // Adds statements in or around the nest, once it is built and before can_be_applied is
        // asked; null adds nothing.
        std::function<void(SkewedNest&)> around = nullptr;
        bool inner_map = false;
    };
    // target and value are captured by value, as the returned lambda runs later, when the
    // parameters of this one are gone. The statement lands in the inner body.
    const auto write_in_body = [](const char* target, const char* value) {
        return [target, value](SkewedNest& n) {
            n.program.assign(n.inner->root(), target, value);
        };
    };
    // The inner header may not read i, and its step has to be a constant. With s = 1 a step of 3
    // turns 0, 3 into 1, 4, and taking 1 off restores them. Doubling from 1 would run 2, 4, 8, and
    // less 1 the body would see 1, 3, 7 instead of 1, 2, 4.
    const std::vector<Case> cases = {
        {"factor 1", "0", "j < M", "j + 1", 1, true},
        {"factor 0", "0", "j < M", "j + 1", 0, false},
        {"factor -3", "0", "j < M", "j + 1", -3, true},
        {"an inner map", "0", "j < M", "j + 1", 2, true, nullptr, true},
        {"a triangular nest", "i", "j < M", "j + 1", 1, false},
        {"an inner condition using i", "0", "j < i + M", "j + 1", 1, false},
        {"an inner update using i", "0", "j < M", "j + i", 1, false},
        {"an inner step of 3", "0", "j < M", "j + 3", 1, true},
        {"an inner step that doubles", "1", "j < M", "2*j", 1, false},
        {"a block beside the inner loop", "0", "j < M", "j + 1", 1, false,
         [](SkewedNest& n) {
             n.program.assign(n.outer->root(), "v", "i");
         }},
        // The mends: j after the nest, and bodies that write what s or the bound read.
        {"j read after the nest", "0", "j < M", "j + 1", 1, false,
         [](SkewedNest& n) {
             // The skewed j ends s further on: with N = 3 and M = 4 it would be 6 after the nest,
             // where the old one is 4.
             n.program.assign(n.program.root(), "v", "j");
         }},
        {"i read after the nest", "0", "j < M", "j + 1", 1, true,
         [](SkewedNest& n) {
             n.program.assign(n.program.root(), "v", "i");
         }},
        {"the body writes the inner bound", "0", "j < v", "j + 1", 1, false, write_in_body("v", "N")},
        {"the body writes the inner init", "v", "j < M", "j + 1", 1, false, write_in_body("v", "N")},
        {"the body writes i", "0", "j < M", "j + 1", 1, false, write_in_body("i", "N")},
        {"the body writes j", "0", "j < M", "j + 1", 1, false, write_in_body("j", "j + 1")},
        {"the body writes another scalar", "0", "j < M", "j + 1", 1, true, write_in_body("w", "j")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SkewedNest n("0", c.init, c.condition, c.update, c.inner_map);
        if (c.around) {
            c.around(n);
        }
        EXPECT_EQ(n.accepted(c.factor), c.accepted);
    }
    // The outer init is part of s: a body that writes it is refused too, and so is an outer init that
    // reads j (s would read the skewed j).
    SkewedNest written("w", "0", "j < M", "j + 1");
    // With outer init w and factor 1 the shift is i - w, so this write would change it between two
    // iterations of the same inner loop.
    written.program.assign(written.inner->root(), "w", "j");
    EXPECT_FALSE(written.accepted(1));
    SkewedNest reads_j("j", "0", "j < M", "j + 1");
    EXPECT_FALSE(reads_j.accepted(1));
}

// After the first skew the inner init is i, so the pair looks like the triangular nest refused
// above. That holds for factor -1 too: a skew cannot be taken back by applying its opposite.
TEST(LoopSkewing, ASecondSkewOfTheSamePairIsRefused) {
    SkewedNest n;
    n.skew(1);
    const std::string before = n.program.json();
    EXPECT_FALSE(n.accepted(1));
    EXPECT_FALSE(n.accepted(-1));
    EXPECT_EQ(n.program.json(), before);
}

// The data accesses of a run (kind, container, indices), in order; the headers' and symbols' reads are left
// out, since those are what the skew changes.
std::vector<std::string> data_accesses(const StructuredKREL& function, long n, long m) {
    krel::testing::AccessTracer tracer;
    krel::testing::StructuredInterpreter(function, &tracer).run({{"N", n}, {"M", m}});
    std::vector<std::string> accesses;
    for (const krel::testing::TracedAccess& access : tracer.accesses) {
        if (access.header != krel::testing::TracedAccess::None || access.subset.empty()) {
            continue;
        }
        // At i = 1, j = 2 the nest's statement yields "R B 0 2" for its read and "W A 1 2" for its
        // write. The parentheses matter, since + binds tighter than the conditional.
        std::string text =
            (access.kind == krel::testing::TracedAccess::Read ? "R " : "W ") + access.container;
        for (const mpz_class& index : access.subset) {
            text += " " + index.get_str();
        }
        accesses.push_back(text);
    }
    return accesses;
}

// A loop ends at its first failing test. In the third shape with N = 4 the test 4 < 0 + 4 fails at
// once and no iteration runs, although j = 2 would pass; the skewed condition has to keep that.
TEST(LoopSkewing, TheBodySeesTheSameValuesInTheSameOrder) {
    struct Shape {
        const char* name;
        const char *outer_init, *init, *condition, *update;
        bool inner_map;
    };
    const std::vector<Shape> shapes = {
        {"from 0", "0", "0", "j < M", "j + 1", false},
        {"outer from 2, inner from 1, a map", "2", "1", "j < M", "j + 1", true},
        {"step 2 and a bound from below", "0", "0", "(j < M + 1) & (N < j + 4)", "j + 2", false},
    };
    for (const Shape& shape : shapes) {
        for (int factor = -2; factor <= 2; ++factor) {
            // A factor of 0 is refused, so skew would fail its assertion.
            if (factor == 0) {
                continue;
            }
            SCOPED_TRACE(std::string(shape.name) + ", factor " + std::to_string(factor));
            // Two separate programs are built, because a skew rewrites its nest in place and the
            // unskewed one is still needed for the comparison.
            SkewedNest plain(shape.outer_init, shape.init, shape.condition, shape.update, shape.inner_map);
            SkewedNest skewed(shape.outer_init, shape.init, shape.condition, shape.update, shape.inner_map);
            // A branch on j shows that conditions in the body see the old j too.
            for (SkewedNest* nest : {&plain, &skewed}) {
                auto& nb = nest->program.builder();
                // Added before the skew, so that the rewrite has to reach it: with outer init 0
                // and factor 1, at i = 2 the old j = 2 has become 4, which must still take the
                // branch.
                scf::Sequence& branch = nb.add_case(nb.add_if_else(nest->inner->root()), cond("j < 3"));
                statement(nb, branch, TaskletCode::assign, "B", "1, j", {{"A", "i, j"}});
            }
            skewed.skew(factor);
            // Guards against comparing nothing with nothing. N = 3 is the one size at which all
            // three shapes run: the second needs 2 < N for its first outer iteration, and the
            // third needs N < 4 at j = 0.
            ASSERT_FALSE(data_accesses(plain.program.function(), 3, 6).empty());
            for (long size_n = 0; size_n <= 6; ++size_n) {
                for (long size_m = 0; size_m <= 6; ++size_m) {
                    ASSERT_EQ(data_accesses(skewed.program.function(), size_n, size_m),
                              data_accesses(plain.program.function(), size_n, size_m))
                        << "N = " << size_n << ", M = " << size_m;
                }
            }
        }
    }
}

TEST(LoopSkewing, DescriptionsCarryTheFactorAndBothLoops) {
    SkewedNest n;
    nlohmann::json description;
    LoopSkewing(*n.outer, *n.inner, -3).to_json(description);
    EXPECT_EQ(description["transformation_type"], "LoopSkewing");
    EXPECT_EQ(description["parameters"], nlohmann::json({{"skew_factor", -3}}));
    // Needed beside the comparison above, because nlohmann's == takes -3 and -3.0 as equal.
    EXPECT_TRUE(description["parameters"]["skew_factor"].is_number_integer());
    EXPECT_EQ(description["subgraph"]["0"]["element_id"], n.outer->element_id());
    EXPECT_EQ(description["subgraph"]["1"]["element_id"], n.inner->element_id());
    const LoopSkewing rebuilt = LoopSkewing::from_json(n.program.builder(), description);
    EXPECT_EQ(rebuilt.name(), "LoopSkewing");
    EXPECT_EQ(rebuilt.skew_factor(), -3);
}

TEST(LoopSkewing, FactorsInDescriptionsAreIntegersThatNeverWrap) {
    SkewedNest n;
    nlohmann::json description;
    LoopSkewing(*n.outer, *n.inner, 1).to_json(description);
    const auto with_factor = [&](const nlohmann::json& factor) {
        nlohmann::json changed = description;
        changed["parameters"]["skew_factor"] = factor;
        return changed;
    };
    struct Converted {
        nlohmann::json factor;
        int expected;
    };
    // Whole numbers held as doubles are accepted too, up to the largest int. The smallest int is
    // written as a difference, since 2147483648 alone does not fit an int.
    const std::vector<Converted> converted = {
        {2.0, 2},
        {-3.0, -3},
        {2147483647, 2147483647},
        {-2147483648LL, -2147483647 - 1},
        {2147483647.0, 2147483647},
    };
    for (const Converted& c : converted) {
        SCOPED_TRACE(c.factor.dump());
        EXPECT_EQ(LoopSkewing::from_json(n.program.builder(), with_factor(c.factor)).skew_factor(),
                  c.expected);
    }
    // A factor of 0 is a refusal, not an error.
    LoopSkewing zero = LoopSkewing::from_json(n.program.builder(), with_factor(0));
    EXPECT_FALSE(zero.can_be_applied(n.program.builder(), n.program.manager()));

    // A boolean or a fraction would be read as another factor, one outside 32 bits would wrap.
    for (const nlohmann::json& factor : {nlohmann::json(true), nlohmann::json(false), nlohmann::json(2.9),
                                         nlohmann::json(-2.9), nlohmann::json(2147483647.5)}) {
        SCOPED_TRACE(factor.dump());
        EXPECT_EQ(thrown_message<InvalidTransformationDescriptionException>(
                      [&] { LoopSkewing::from_json(n.program.builder(), with_factor(factor)); }),
                  "LoopSkewing: skew_factor is not an integer: " + factor.dump());
    }
    // 4294967297 is 2^32 + 1 and would wrap to 1, a valid factor, so the range has to be tested
    // before the value is narrowed.
    for (const nlohmann::json& factor :
         {nlohmann::json(2147483648LL), nlohmann::json(-2147483649LL), nlohmann::json(4294967297ULL),
          nlohmann::json(1e30), nlohmann::json(-2147483649.0)}) {
        SCOPED_TRACE(factor.dump());
        EXPECT_EQ(thrown_message<InvalidTransformationDescriptionException>(
                      [&] { LoopSkewing::from_json(n.program.builder(), with_factor(factor)); }),
                  "LoopSkewing: skew_factor is out of range: " + factor.dump());
    }
    // The JSON library's own type_error comes through here instead of
    // InvalidTransformationDescriptionException, and what() is searched for a part of the text,
    // not compared as a whole.
    try {
        LoopSkewing::from_json(n.program.builder(), with_factor("2"));
        ADD_FAILURE() << "a string factor was accepted";
    } catch (const nlohmann::json::type_error& error) {
        EXPECT_NE(std::string(error.what()).find("type must be number, but is string"), std::string::npos);
    }
    for (const char* member : {"parameters", "skew_factor"}) {
        SCOPED_TRACE(member);
        nlohmann::json missing = description;
        // Removing "parameters" takes skew_factor with it, and the message then has to name the
        // outer member.
        if (std::string(member) == "parameters") {
            missing.erase("parameters");
        } else {
            missing["parameters"].erase("skew_factor");
        }
        try {
            LoopSkewing::from_json(n.program.builder(), missing);
            ADD_FAILURE() << "a description without the member was accepted";
        } catch (const InvalidTransformationDescriptionException& error) {
            EXPECT_EQ(error.what(), std::string("LoopSkewing: description has no member \"") + member + "\"");
        }
    }
}

TEST(LoopSkewing, BadElementsFailWithTheFirstIdTestedFirst) {
    SkewedNest n;
    const std::size_t block_id = block_at(n.inner->root(), 0).element_id();
    nlohmann::json description;
    LoopSkewing(*n.outer, *n.inner, 1).to_json(description);
    const auto with_ids = [&](std::size_t outer_id, std::size_t inner_id) {
        nlohmann::json changed = description;
        changed["subgraph"]["0"]["element_id"] = outer_id;
        changed["subgraph"]["1"]["element_id"] = inner_id;
        return changed;
    };
    const std::string outer_id = std::to_string(n.outer->element_id());
    struct Case {
        nlohmann::json description;
        std::string message;
    };
    // The third case settles the order: its first id belongs to a block and its second to nothing,
    // and the error is about the block. So the first element is looked up and its kind checked
    // before the second is looked up.
    const std::vector<Case> cases = {
        {with_ids(9999, 9998), "Element with ID 9999 not found."},
        {with_ids(n.outer->element_id(), 9998), "Element with ID 9998 not found."},
        {with_ids(block_id, 9998),
         "Element with ID " + std::to_string(block_id) + " is not a StructuredLoop."},
        {with_ids(n.outer->element_id(), block_id),
         "Element with ID " + std::to_string(block_id) + " is not a StructuredLoop."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            LoopSkewing::from_json(n.program.builder(), c.description);
            ADD_FAILURE() << "the description was accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), c.message);
        }
    }
    // The factor is read before any lookup: a string factor fails as such even with missing elements.
    nlohmann::json both_bad = with_ids(9999, 9998);
    both_bad["parameters"]["skew_factor"] = "1";
    EXPECT_THROW(LoopSkewing::from_json(n.program.builder(), both_bad), nlohmann::json::type_error);
}

TEST(TransformationReplay, SkewsRebuiltFromTheirDescriptionsGiveTheSameFunction) {
    // 0 is in the list although LoopSkewing refuses it, so a description whose skew is turned down
    // goes through the replay as well.
    for (const int factor : {1, -2, 5, 0}) {
        SCOPED_TRACE(factor);
        SkewedNest n("2", "1", "j < M", "j + 1");
        LoopSkewing skewing(*n.outer, *n.inner, factor);
        EXPECT_EQ(
            krel::testing::loop_nests::replay_difference(n.program.builder(), n.program.manager(), skewing),
            "");
    }
}

}  // namespace
}  // namespace krel::transformations::testing::skewing_checks
