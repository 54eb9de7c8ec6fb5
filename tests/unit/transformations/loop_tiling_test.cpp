// Loop tiling and multi-level tiling on small functions, without compiling: the headers both write (the
// examples of their design), the loop kinds, schedules and reductions each level gets, the names of the
// tile variables, the accessors, every refusal (sizes, strides, conditions without a bound, breaks, bodies
// that write the header, exit values read later, sizes the variable's type cannot hold), the descriptions
// with their bad sizes, and the replay on a clone. Every refusal must leave the function's JSON as it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "krel/ir/exceptions.h"
#include "krel/ir/structured/if_else.h"
#include "krel/testing/loop_nest_corpus.h"
#include "krel/transformations/loop_tiling.h"
#include "krel/transformations/multi_level_tiling.h"
#include "krel/transformations/transformation_exceptions.h"
#include "loop_fixture.h"

namespace krel::transformations::testing::tiling_checks {
namespace {

using data_flow::TaskletCode;

// The constructor of TiledLoop maps F to a For, M to a Map and R to a Reduce.
enum class Kind { F, M, R };

// The extra property lets a test tell a full copy of the schedule from one that carries over the
// value alone.
scf::ScheduleType parallel_schedule() {
    scf::ScheduleType schedule("CPU_PARALLEL", scf::ScheduleTypeCategory_Parallelizer);
    schedule.set_property("num_threads", "4");
    return schedule;
}

// One loop over i in a program with the pointers A and B and the double s; its body is B[i] = A[i].
struct TiledLoop {
    LoopProgram program;
    // Points into program, so it is valid only as long as this object's program lives. The tilings
    // keep the loop object and move it inward, which is why tests can still use this pointer after
    // apply.
    scf::StructuredLoop* loop = nullptr;

    // The schedule reaches only the Map and the Reduce; for F it is ignored and the loop gets
    // whatever add_for gives it.
    TiledLoop(Kind kind, const std::string& init, const std::string& condition, const std::string& update,
              const scf::ScheduleType& schedule = scf::ScheduleType_Sequential::create()) {
        auto& b = program.builder();
        b.add_container("A", types::Pointer(kReal), true);
        b.add_container("B", types::Pointer(kReal), true);
        b.add_container("s", kReal);
        switch (kind) {
        case Kind::F:
            loop = &program.add_for("i", init, condition, update);
            break;
        case Kind::M:
            loop =
                &b.add_map(program.root(), sym::symbol("i"), cond(condition), e(init), e(update), schedule);
            break;
        case Kind::R:
            loop = &b.add_reduce(program.root(), sym::symbol("i"), cond(condition), e(init), e(update),
                                 {{scf::ReductionOperation_Add, "s"}}, schedule);
            break;
        }
        // The same body goes into each kind. It writes neither the loop variable nor a container
        // the usual headers read, so it gives no reason for a refusal.
        statement(b, loop->root(), TaskletCode::assign, "B", "i", {{"A", "i"}});
    }
    explicit TiledLoop(Kind kind = Kind::F) : TiledLoop(kind, "0", "i < N", "i + 1") {}

    // The answer of can_be_applied; a refusal must not change the JSON.
    bool accepted(Transformation& tiling) {
        // The snapshot is taken on every call but compared only after a refusal. The expectation
        // is not fatal, so the answer is still returned to the caller.
        const std::string before = program.json();
        const bool answer = tiling.can_be_applied(program.builder(), program.manager());
        if (!answer) {
            EXPECT_EQ(program.json(), before);
        }
        return answer;
    }
    // Builds a throwaway tiling just to ask the question; the program is not tiled by this.
    bool accepted(std::size_t size) {
        LoopTiling tiling(*loop, size);
        return accepted(tiling);
    }
    bool accepted(std::size_t size, std::size_t size_2) {
        MultiLevelTiling tiling(*loop, size, size_2);
        return accepted(tiling);
    }
};

TEST(LoopTiling, StripMinesTheLoopAsItsDesignSays) {
    TiledLoop t;
    LoopTiling tiling(*t.loop, 32);
    ASSERT_TRUE(t.accepted(tiling));
    tiling.apply(t.program.builder(), t.program.manager());
    scf::StructuredLoop* outer = tiling.outer_loop();
    // The new loop takes the old one's place in the root and the old loop becomes its only child,
    // so the root still holds one element.
    ASSERT_EQ(&t.program.root().at(0), outer);
    EXPECT_EQ(outer->indvar()->get_name(), "i_tile0");
    EXPECT_EQ(header(*outer), "0 | i_tile0 < N | 32 + i_tile0");
    ASSERT_EQ(outer->root().size(), 1U);
    EXPECT_EQ(&outer->root().at(0), t.loop);
    EXPECT_EQ(tiling.inner_loop(), t.loop);
    // The old bound stays beside the tile's end because the last tile may be cut short. With N =
    // 70 the tiles start at 0, 32 and 64, and the last one runs 64 to 69 instead of going on to
    // 95.
    EXPECT_EQ(header(*t.loop), "i_tile0 | And(i < N, i < 32 + i_tile0) | 1 + i");
    EXPECT_EQ(t.program.root().size(), 1U);
    EXPECT_EQ(t.program.function().type("i_tile0"), kIndex);
    t.program.function().validate();
}

TEST(MultiLevelTiling, TilesTwiceAsItsDesignSays) {
    TiledLoop t;
    MultiLevelTiling tiling(*t.loop, 64, 16);
    ASSERT_TRUE(t.accepted(tiling));
    tiling.apply(t.program.builder(), t.program.manager());
    scf::StructuredLoop* outer = tiling.outer_loop();
    scf::StructuredLoop* middle = tiling.middle_loop();
    // With N = 100 the outer loop takes 0 and 64. For 64 the middle loop takes 64, 80 and 96, and
    // for 96 the inner loop runs 96 to 99. Each level keeps the bounds of the levels around it, so
    // no level runs past N.
    EXPECT_EQ(header(*outer), "0 | i_tile0 < N | 64 + i_tile0");
    EXPECT_EQ(header(*middle), "i_tile0 | And(i_tile1 < N, i_tile1 < 64 + i_tile0) | 16 + i_tile1");
    EXPECT_EQ(header(*t.loop), "i_tile1 | And(i < N, i < 16 + i_tile1, i < 64 + i_tile0) | 1 + i");
    EXPECT_EQ(tiling.inner_loop(), t.loop);
    ASSERT_EQ(outer->root().size(), 1U);
    EXPECT_EQ(&outer->root().at(0), middle);
    ASSERT_EQ(middle->root().size(), 1U);
    EXPECT_EQ(&middle->root().at(0), t.loop);
    t.program.function().validate();
}

// The kind of each level from the outer tile loop in, and its schedule.
std::string levels(const std::vector<scf::StructuredLoop*>& loops) {
    std::string text;
    for (const scf::StructuredLoop* loop : loops) {
        const char* kind = loop->element_type() == ElementType_Map      ? "Map"
                           : loop->element_type() == ElementType_Reduce ? "Reduce"
                                                                        : "For";
        text += std::string(text.empty() ? "" : ", ") + kind + " " + loop->schedule_type().value();
        if (loop->element_type() == ElementType_Reduce) {
            // The cast is valid because the element type was checked just before.
            const auto& reductions = static_cast<const scf::Reduce*>(loop)->reductions();
            text += "(";
            for (const scf::ReductionInfo& reduction : reductions) {
                text += scf::reduction_operation_to_string(reduction.op) + " " + reduction.container;
            }
            text += ")";
        }
    }
    return text;
}

TEST(LoopTiling, EveryLevelKeepsTheKindAndOnlyTheTiledMapBecomesSequential) {
    struct Case {
        const char* name;
        Kind kind;
        bool parallel;
        const char* one_level;
        const char* two_levels;
    };
    // A parallel Map keeps its schedule on the outermost level and the levels below become
    // sequential. A Reduce differs: each level keeps both the parallel schedule and the reduction
    // on s.
    const std::vector<Case> cases = {
        {"for", Kind::F, false, "For SEQUENTIAL, For SEQUENTIAL",
         "For SEQUENTIAL, For SEQUENTIAL, For SEQUENTIAL"},
        {"parallel map", Kind::M, true, "Map CPU_PARALLEL, Map SEQUENTIAL",
         "Map CPU_PARALLEL, Map SEQUENTIAL, Map SEQUENTIAL"},
        {"sequential map", Kind::M, false, "Map SEQUENTIAL, Map SEQUENTIAL",
         "Map SEQUENTIAL, Map SEQUENTIAL, Map SEQUENTIAL"},
        {"parallel reduce", Kind::R, true, "Reduce CPU_PARALLEL(add s), Reduce CPU_PARALLEL(add s)",
         "Reduce CPU_PARALLEL(add s), Reduce CPU_PARALLEL(add s), Reduce CPU_PARALLEL(add s)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const scf::ScheduleType schedule =
            c.parallel ? parallel_schedule() : scf::ScheduleType_Sequential::create();
        TiledLoop one(c.kind, "0", "i < N", "i + 1", schedule);
        LoopTiling tiling(*one.loop, 8);
        ASSERT_TRUE(tiling.try_apply(one.program.builder(), one.program.manager()));
        EXPECT_EQ(levels({tiling.outer_loop(), tiling.inner_loop()}), c.one_level);
        // The outer loop's schedule is a copy with its properties.
        EXPECT_EQ(tiling.outer_loop()->schedule_type().properties(), schedule.properties());

        // A second program is needed, since the first one has already been rewritten by the
        // single-level tiling.
        TiledLoop two(c.kind, "0", "i < N", "i + 1", schedule);
        MultiLevelTiling multi(*two.loop, 8, 4);
        ASSERT_TRUE(multi.try_apply(two.program.builder(), two.program.manager()));
        EXPECT_EQ(levels({multi.outer_loop(), multi.middle_loop(), multi.inner_loop()}), c.two_levels);
        two.program.function().validate();
    }
}

TEST(LoopTiling, TileVariablesTakeTheFirstFreeNamesWithTheVariablesType) {
    for (const bool multi : {false, true}) {
        SCOPED_TRACE(multi ? "two levels" : "one level");
        LoopProgram program({"N"}, {"v"});
        // The variable is Int32 while the occupied tile names have the index type, so a type taken
        // from the wrong container would be noticed below.
        program.builder().add_container("i", types::Scalar(types::PrimitiveType::Int32));
        program.builder().add_container("i_tile0", kIndex);
        program.builder().add_container("i_tile1", kIndex);
        scf::For& loop = program.add_for("i", "0", "i < N", "i + 1");
        // There are no arrays in this program, so the body simply reads i.
        program.assign(loop.root(), "v", "i");
        if (multi) {
            // Two names are needed and two are taken, so the outer loop gets i_tile2 and the
            // middle one i_tile3, numbered from the outside in.
            MultiLevelTiling tiling(loop, 6, 3);
            ASSERT_TRUE(tiling.try_apply(program.builder(), program.manager()));
            EXPECT_EQ(tiling.outer_loop()->indvar()->get_name(), "i_tile2");
            EXPECT_EQ(tiling.middle_loop()->indvar()->get_name(), "i_tile3");
            EXPECT_EQ(program.function().type("i_tile3"), types::Scalar(types::PrimitiveType::Int32));
        } else {
            LoopTiling tiling(loop, 2);
            ASSERT_TRUE(tiling.try_apply(program.builder(), program.manager()));
            EXPECT_EQ(tiling.outer_loop()->indvar()->get_name(), "i_tile2");
        }
        EXPECT_EQ(program.function().type("i_tile2"), types::Scalar(types::PrimitiveType::Int32));
        // Tile variables must be local to the function: as an argument or an external, a new one
        // would change the interface its callers see.
        EXPECT_FALSE(program.function().is_argument("i_tile2"));
        EXPECT_FALSE(program.function().is_external("i_tile2"));
    }
}

TEST(LoopTiling, TheAccessorsThrowBeforeApply) {
    TiledLoop t;
    // Both tilings are built on one loop without conflict because neither is applied.
    LoopTiling tiling(*t.loop, 4);
    MultiLevelTiling multi(*t.loop, 4, 2);
    // Wrapping the calls lets one loop check that each accessor reports the same error instead of
    // handing out a null pointer.
    const std::vector<std::function<void()>> accessors = {
        [&] { tiling.outer_loop(); }, [&] { tiling.inner_loop(); }, [&] { multi.outer_loop(); },
        [&] { multi.middle_loop(); },
        [&] {
            multi.inner_loop();
        }};
    for (const auto& accessor : accessors) {
        try {
            accessor();
            ADD_FAILURE() << "no error before apply";
        } catch (const InvalidKRELException& error) {
            EXPECT_STREQ(error.what(), "Accessing tiled loop before their creation.");
        }
    }
}

// Zero cannot mark the one-level case here, because a second size of 0 is itself a tested input;
// hence the signed type and the negative marker. The default for around lets most rows leave it
// out.
struct RefusalCase {
    const char* name;
    Kind kind;
    const char *init, *condition, *update;
    std::size_t size;
    long size_2;  // negative: one level
    bool accepted;
    // Adds to the program around the loop (the body already holds B[i] = A[i]).
    std::function<void(TiledLoop&)> around = nullptr;
};

std::vector<RefusalCase> refusal_cases() {
    // Tiling can change what the variable holds afterwards. With N = 0 the original loop still
    // sets i to 0, but the tiled form does not enter the outer loop, so i keeps its earlier value.
    const auto store_i_after = [](TiledLoop& t) {
        t.program.assign(t.program.root(), "v", "i");
    };
    // After tiling, the break would leave the inner loop alone. With N = 10, M = 1 and size 4 the
    // original ends at i = 1, while the tiled form would go on with the tile at 4.
    const auto break_at_m = [](TiledLoop& t) {
        auto& b = t.program.builder();
        b.add_break(b.add_case(b.add_if_else(t.loop->root()), cond("i == M")));
    };
    // A return ends the function from whatever depth it stands at, so an additional loop level
    // does not change its effect.
    const auto return_at_m = [](TiledLoop& t) {
        auto& b = t.program.builder();
        b.add_return(b.add_case(b.add_if_else(t.loop->root()), cond("i == M")), "");
    };
    // This break belongs to the loop over j, which moves as a whole with the body, so it must not
    // cause a refusal.
    const auto break_in_inner_loop = [](TiledLoop& t) {
        auto& b = t.program.builder();
        scf::For& inner = t.program.add_for("j", "0", "j < M", "j + 1", &t.loop->root());
        b.add_break(b.add_case(b.add_if_else(inner.root()), cond("j == i")));
    };
    // A size has to be at least 2 and the stride exactly 1. With two levels, the second size must
    // also be smaller than the first and divide it: 64 % 16 is 0, while 64 % 24 leaves 16. A
    // condition must bound i from above, which neither i != 10 nor 0 < N does; an extra lower
    // bound is accepted.
    return {
        {"size 2", Kind::F, "0", "i < N", "i + 1", 2, -1, true},
        {"size 1", Kind::F, "0", "i < N", "i + 1", 1, -1, false},
        {"size 0", Kind::F, "0", "i < N", "i + 1", 0, -1, false},
        {"stride 2", Kind::F, "0", "i < N", "i + 2", 4, -1, false},
        {"a symbolic stride", Kind::F, "0", "i < N", "i + M", 4, -1, false},
        {"stride -1", Kind::F, "N", "0 < i", "i - 1", 4, -1, false},
        {"a non-zero init and min(N, M)", Kind::M, "3", "i < min(N, M)", "i + 1", 4, -1, true},
        {"a bound from both sides", Kind::F, "0", "(i < N) & (M < i)", "i + 1", 4, -1, true},
        {"(64, 16)", Kind::F, "0", "i < N", "i + 1", 64, 16, true},
        {"(64, 64)", Kind::F, "0", "i < N", "i + 1", 64, 64, false},
        {"(64, 24)", Kind::F, "0", "i < N", "i + 1", 64, 24, false},
        {"(64, 1)", Kind::F, "0", "i < N", "i + 1", 64, 1, false},
        {"(64, 0)", Kind::F, "0", "i < N", "i + 1", 64, 0, false},
        {"(16, 64)", Kind::F, "0", "i < N", "i + 1", 16, 64, false},
        {"(64, 16) on stride 2", Kind::F, "0", "i < N", "i + 2", 64, 16, false},
        // The mends: a condition that is no bound, a break, an exit value, a body that writes the header.
        {"i != 10", Kind::F, "0", "i != 10", "i + 1", 4, -1, false},
        {"i != 10 on two levels", Kind::F, "0", "i != 10", "i + 1", 4, 2, false},
        {"a condition over N only", Kind::F, "0", "0 < N", "i + 1", 4, -1, false},
        {"a break at M", Kind::F, "0", "i < N", "i + 1", 4, -1, false, break_at_m},
        {"a break at M on two levels", Kind::F, "0", "i < N", "i + 1", 8, 4, false, break_at_m},
        {"a return at M", Kind::F, "0", "i < N", "i + 1", 4, -1, true, return_at_m},
        {"a break of an inner loop", Kind::F, "0", "i < N", "i + 1", 4, -1, true, break_in_inner_loop},
        {"i read after the loop", Kind::F, "0", "i < N", "i + 1", 4, -1, false, store_i_after},
        {"i read after a map", Kind::M, "0", "i < N", "i + 1", 4, -1, false, store_i_after},
        {"i read after two levels", Kind::F, "0", "i < N", "i + 1", 8, 4, false, store_i_after},
        {"i overwritten before it is read", Kind::F, "0", "i < N", "i + 1", 4, -1, true,
         [](TiledLoop& t) {
             // The store replaces the loop's exit value before it is read, so whatever value
             // tiling leaves in i cannot be observed.
             t.program.assign(t.program.root(), "i", "N");
             t.program.assign(t.program.root(), "v", "i");
         }},
        {"the body writes i", Kind::F, "0", "i < N", "i + 1", 4, -1, false,
         [](TiledLoop& t) {
             // Together with the update, i advances by 3 and the original runs 0, 3, 6 and so on.
             // With size 4 the first tile runs 0 and 3, but the next restarts at 4 instead of 6.
             t.program.assign(t.loop->root(), "i", "i + 2");
         }},
        {"the body raises a lower bound", Kind::F, "0", "(i < N) & (w < i)", "i + 1", 4, -1, false,
         [](TiledLoop& t) {
             // With w = -1 and N = 10 the original runs i = 0, sets w to 1 and stops, as 1 < 1
             // fails. Tiled by 4, the outer loop would test 1 < 4 for the next tile and carry on.
             t.program.assign(t.loop->root(), "w", "i + 1");
         }},
        {"the body writes the upper bound's symbol", Kind::F, "0", "i < v", "i + 1", 4, -1, false,
         [](TiledLoop& t) {
             // Here v is the bound itself, so the store changes how many iterations remain while
             // the loop is running.
             t.program.assign(t.loop->root(), "v", "N");
         }},
        {"the body writes a container the header does not read", Kind::F, "0", "i < N", "i + 1", 4, -1, true,
         [](TiledLoop& t) {
             // The counterpart of the rows above: w is written but absent from this header, so the
             // write does not matter and the tiling is accepted.
             t.program.assign(t.loop->root(), "w", "i");
         }},
    };
}

TEST(LoopTiling, RefusesWhatTheTilesWouldChangeAndLeavesTheFunctionAsItWas) {
    for (const RefusalCase& c : refusal_cases()) {
        SCOPED_TRACE(c.name);
        // A fresh program for each row keeps the statements added by one case out of the next.
        TiledLoop t(c.kind, c.init, c.condition, c.update);
        if (c.around) {
            c.around(t);
        }
        // The sign selects the overload, and the cast is reached only for values of zero or more.
        // The helper also checks that a refusal left the JSON alone.
        EXPECT_EQ(c.size_2 < 0 ? t.accepted(c.size) : t.accepted(c.size, static_cast<std::size_t>(c.size_2)),
                  c.accepted);
    }
}

TEST(LoopTiling, RefusesSizesTheVariablesTypeCannotHold) {
    using types::PrimitiveType;
    struct Case {
        PrimitiveType type;
        std::uint64_t size;
        bool accepted;
    };
    // Held as unsigned so that adding 1 below gives the next value instead of a signed overflow.
    const std::uint64_t int64_max = std::numeric_limits<std::int64_t>::max();
    // The limit is the largest value of the variable's type, tested on both sides: 127 fits Int8
    // and 128 does not. UInt64 is held to the signed 64-bit range, so int64_max + 1 is refused
    // although the type could represent it. Bool is refused even for 2.
    const std::vector<Case> cases = {
        {PrimitiveType::Int8, 127, true},
        {PrimitiveType::Int8, 128, false},
        {PrimitiveType::UInt8, 255, true},
        {PrimitiveType::UInt8, 256, false},
        {PrimitiveType::Int32, 2147483647, true},
        {PrimitiveType::Int32, 2147483648U, false},
        {PrimitiveType::UInt32, 4294967295U, true},
        {PrimitiveType::Int64, int64_max, true},
        {PrimitiveType::Int64, int64_max + 1, false},
        // A negative size read as unsigned.
        {PrimitiveType::Int64, static_cast<std::uint64_t>(-4), false},
        {PrimitiveType::UInt64, int64_max + 1, false},
        {PrimitiveType::Bool, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(types::primitive_type_to_string(c.type)) + " " + std::to_string(c.size));
        // One tile, from 0 to the size: only the size itself must fit.
        LoopProgram program({"N"}, {});
        program.builder().add_container("i", types::Scalar(c.type));
        scf::For& loop = program.add_for("i", "0", "i < 1", "i + 1");
        const std::string before = program.json();
        LoopTiling tiling(loop, c.size);
        EXPECT_EQ(tiling.can_be_applied(program.builder(), program.manager()), c.accepted);
        MultiLevelTiling multi(loop, c.size, 2);
        // The second size is 2, so two levels need a first size that fits the type and is even.
        // 127 fits Int8 but is odd, so it passes with one level and is refused with two.
        EXPECT_EQ(multi.can_be_applied(program.builder(), program.manager()), c.accepted && c.size % 2 == 0);
        // One comparison after both checks shows that neither of them altered the function.
        EXPECT_EQ(program.json(), before);
    }
}

// A description of the kind with the sizes, for the loop of a new program.
struct Described {
    // Declared before the description because the description names this program's loop by element
    // id, so the two must be used together.
    TiledLoop t;
    nlohmann::json description;

    // The tilings are temporaries that only write their description; the loop itself stays
    // untiled.
    explicit Described(bool multi) {
        if (multi) {
            MultiLevelTiling(*t.loop, 64, 16).to_json(description);
        } else {
            LoopTiling(*t.loop, 32).to_json(description);
        }
    }
};

TEST(LoopTiling, DescriptionsCarryTheirOwnNameAndBothSizes) {
    Described one(false);
    EXPECT_EQ(one.description["transformation_type"], "LoopTiling");
    EXPECT_EQ(one.description["parameters"], nlohmann::json({{"tile_size", 32}}));
    // The equality above cannot show this, because nlohmann JSON compares signed and unsigned
    // integers by value and treats them as equal.
    EXPECT_TRUE(one.description["parameters"]["tile_size"].is_number_unsigned());
    EXPECT_EQ(one.description["subgraph"]["0"]["element_id"], one.t.loop->element_id());
    Described two(true);
    EXPECT_EQ(two.description["transformation_type"], "MultiLevelTiling");
    EXPECT_EQ(two.description["parameters"], nlohmann::json({{"tile_size", 64}, {"tile_size_2", 16}}));
    // Rebuilding uses the builder of the same program, since the id has to be found in it.
    const MultiLevelTiling rebuilt = MultiLevelTiling::from_json(two.t.program.builder(), two.description);
    EXPECT_EQ(rebuilt.name(), "MultiLevelTiling");
    EXPECT_EQ(rebuilt.tile_size(), 64U);
    EXPECT_EQ(rebuilt.tile_size_2(), 16U);
    EXPECT_EQ(LoopTiling::from_json(one.t.program.builder(), one.description).tile_size(), 32U);
}

TEST(LoopTiling, BadSizesInDescriptionsFailOrAreRefused) {
    for (const bool multi : {false, true}) {
        SCOPED_TRACE(multi ? "MultiLevelTiling" : "LoopTiling");
        const std::string name = multi ? "MultiLevelTiling" : "LoopTiling";
        Described d(multi);
        auto& b = d.t.program.builder();
        // Drops the rebuilt object, because these cases care only about the exception thrown on
        // the way.
        const auto rebuild = [&](const nlohmann::json& j) {
            if (multi) {
                MultiLevelTiling::from_json(b, j);
            } else {
                LoopTiling::from_json(b, j);
            }
        };
        for (const char* key : {"tile_size", "tile_size_2"}) {
            // The single-level tiling has no second size, so spoiling that key would test nothing.
            if (!multi && std::string(key) == "tile_size_2") {
                continue;
            }
            SCOPED_TRACE(key);
            nlohmann::json text = d.description;
            text["parameters"][key] = "32";
            try {
                rebuild(text);
                ADD_FAILURE() << "a string size was accepted";
            } catch (const nlohmann::json::type_error& error) {
                // Only a part of the text is compared, because the library puts its own prefix
                // with an error id in front of it.
                EXPECT_NE(std::string(error.what()).find("type must be number, but is string"),
                          std::string::npos);
            }
            // A plain conversion by the library would cut 16.5 to 16 without a word. 1e30 has no
            // fractional part but is stored as floating point and exceeds 64 bits, so it must be
            // rejected too.
            for (const nlohmann::json& fraction : {nlohmann::json(16.5), nlohmann::json(1e30)}) {
                nlohmann::json broken = d.description;
                broken["parameters"][key] = fraction;
                try {
                    rebuild(broken);
                    ADD_FAILURE() << "a floating-point size was accepted";
                } catch (const InvalidTransformationDescriptionException& error) {
                    // The message names the transformation, the key and the value as JSON prints
                    // it, so the user can find the bad entry.
                    EXPECT_EQ(error.what(), name + ": " + key + " is not an integer: " + fraction.dump());
                }
            }
        }
        // A negative size reads as unsigned and is then refused like any size i cannot hold.
        nlohmann::json negative = d.description;
        // As a 64-bit unsigned number this is 2^64 - 32. It is still divisible by the second size
        // 16 and larger than it, so with two levels the refusal comes from the range of the type
        // and not from the divisibility rule.
        negative["parameters"]["tile_size"] = -32;
        const std::string before = d.t.program.json();
        if (multi) {
            MultiLevelTiling tiling = MultiLevelTiling::from_json(b, negative);
            EXPECT_FALSE(tiling.can_be_applied(b, d.t.program.manager()));
        } else {
            LoopTiling tiling = LoopTiling::from_json(b, negative);
            // Rebuilding succeeds and keeps the wrapped value; the rejection is left to
            // can_be_applied.
            EXPECT_EQ(tiling.tile_size(), static_cast<std::size_t>(-32));
            EXPECT_FALSE(tiling.can_be_applied(b, d.t.program.manager()));
        }
        EXPECT_EQ(d.t.program.json(), before);
    }
}

TEST(TransformationReplay, TilingsRebuiltFromTheirDescriptionsGiveTheSameFunction) {
    struct Case {
        const char* name;
        Kind kind;
        std::size_t size, size_2;
        bool parallel;
    };
    // In this table a second size of 0 selects the single-level tiling. The last row is refused
    // because 24 does not divide 64, so replay is also compared for a tiling that does not apply.
    const std::vector<Case> cases = {
        {"for, 32", Kind::F, 32, 0, false},       {"parallel map, 3", Kind::M, 3, 0, true},
        {"reduce, 2", Kind::R, 2, 0, false},      {"for, (64, 16)", Kind::F, 64, 16, false},
        {"map, (64, 16)", Kind::M, 64, 16, true}, {"refused: (64, 24)", Kind::F, 64, 24, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The init 1 and the bound min(N, M) are less regular than the default loop. With size 3
        // the tiles start at 1, 4 and 7, so a replay that assumed a start at 0 would differ.
        TiledLoop t(c.kind, "1", "i < min(N, M)", "i + 1",
                    c.parallel ? parallel_schedule() : scf::ScheduleType_Sequential::create());
        if (c.size_2 == 0) {
            LoopTiling tiling(*t.loop, c.size);
            // An empty string is the expected answer: the helper found nothing to report between
            // the tiling and its replay.
            EXPECT_EQ(krel::testing::loop_nests::replay_difference(t.program.builder(), t.program.manager(),
                                                                   tiling),
                      "");
        } else {
            MultiLevelTiling tiling(*t.loop, c.size, c.size_2);
            EXPECT_EQ(krel::testing::loop_nests::replay_difference(t.program.builder(), t.program.manager(),
                                                                   tiling),
                      "");
        }
    }
}

}  // namespace
}  // namespace krel::transformations::testing::tiling_checks
