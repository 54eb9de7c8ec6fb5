// Loop split and the unroll mark. A split must run exactly the loop's iterations in their order for every
// split point (below the init, at it, inside, at the bound, beyond it; constant and symbolic), checked by
// the interpreter; its refusals leave the JSON byte-identical. The unroll mark sets one property and
// nothing else, on a loop of at most max_copies trips. Both rebuild from their descriptions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krel/ir/structured/schedule_type.h"
#include "krel/testing/loop_nest_corpus.h"
#include "krel/testing/structured_interpreter.h"
#include "krel/transformations/loop_split.h"
#include "krel/transformations/recorder.h"
#include "krel/transformations/replayer.h"
#include "krel/transformations/transformation_exceptions.h"
#include "krel/transformations/unroll_transform.h"
#include "loop_fixture.h"

namespace krel::transformations::testing {
namespace {

// The value of the enclosing loop's variable at every entry of a block, in order.
class BlockIterations : public krel::testing::InterpreterObserver {
public:
    std::vector<long> seen;
    // The parent of a block is a sequence and the parent of that sequence may be a loop, hence the
    // two steps up. Blocks outside a loop make the cast null and are skipped. The value is looked
    // up under that loop's own variable name, so iterations stay comparable after a split gives
    // one part a new variable.
    void enter(const scf::ControlFlowNode& node, const symcore::SymbolValues& values) override {
        if (node.element_type() != ElementType_Block) {
            return;
        }
        const auto* loop = dynamic_cast<const scf::StructuredLoop*>(node.get_parent()->get_parent());
        if (loop != nullptr) {
            seen.push_back(values.at(loop->indvar()->get_name()).get_si());
        }
    }
};

// Runs the function once with N and M fixed and returns the values in the order the body ran. Two
// functions with equal results ran the same iterations in the same sequence, duplicates included.
std::vector<long> block_iterations(const StructuredKREL& function, long n, long m) {
    BlockIterations recorder;
    krel::testing::StructuredInterpreter(function, &recorder).run({{"N", n}, {"M", m}});
    return recorder.seen;
}

class SplitProgram : public LoopProgram {
public:
    // i0 is taken here on purpose: a fresh name derived from i then has to move on to i1, which
    // the header test below expects.
    SplitProgram() : LoopProgram({"N", "M"}, {"i", "j", "v", "i0", "flag"}) {
        builder().add_container("A", kRows, true);
        builder().add_container("s", kReal);
    }
    // A loop of the kind over i with A[i][0] = A[i][1] as its body.
    scf::StructuredLoop& loop(ElementType kind, const std::string& init, const std::string& condition,
                              const std::string& update = "i + 1") {
        // A kind other than Map or Reduce falls through to a For. The Reduce starts with a
        // sequential schedule, so a test that wants a parallel one has to update it afterwards.
        scf::StructuredLoop* result = nullptr;
        if (kind == ElementType_Map) {
            result = &add_map("i", init, condition, update);
        } else if (kind == ElementType_Reduce) {
            result = &builder().add_reduce(root(), sym::symbol("i"), cond(condition), e(init), e(update),
                                           {{scf::ReductionOperation_Add, "s"}},
                                           scf::ScheduleType_Sequential::create());
        } else {
            result = &add_for("i", init, condition, update);
        }
        // The body touches neither N, M nor the loop variable, so a refusal in these tests comes
        // from what the test itself adds or from its header.
        statement(builder(), result->root(), data_flow::TaskletCode::assign, "A", "i, 0", {{"A", "i, 1"}});
        return *result;
    }
};

TEST(LoopSplit, BothPartsRunTheLoopsIterationsInOrderForEveryPoint) {
    // With the inits 0 and 3, a point can change its role: 1 lies inside a loop from 0 but below a
    // loop from 3, and 3 is exactly the second init. The points over N and M move with the inputs
    // of each run.
    const std::vector<std::string> points = {"-2", "1", "3", "4", "N - 2", "N", "N + 3", "M", "7"};
    int checked = 0;
    for (const ElementType kind : {ElementType_For, ElementType_Map, ElementType_Reduce}) {
        for (const std::string init : {"0", "3"}) {
            for (const std::string& point : points) {
                SCOPED_TRACE(std::to_string(kind) + " from " + init + " split at " + point);
                SplitProgram program;
                // Two upper bounds at once: with N = 11 the loop still stops before 9, so the
                // split has to respect the smaller of them.
                scf::StructuredLoop& loop = program.loop(kind, init, "(i < N) & (i < 9)");
                // The clone must be taken before apply, because the split rewrites the program in
                // place and the original would otherwise be gone.
                auto original = program.function().clone();
                LoopSplit split(loop, e(point));
                ASSERT_TRUE(split.can_be_applied(program.builder(), program.manager()));
                split.apply(program.builder(), program.manager());
                ASSERT_NO_THROW(program.function().validate());
                ASSERT_EQ(program.root().size(), 2u);
                EXPECT_EQ(program.root().at(0).element_type(), kind);
                // The loop passed in survives as the second part, so references held to it stay
                // usable; the new loop is put in front of it.
                EXPECT_EQ(&program.root().at(1), &loop);
                // N = -1 gives an empty loop and N = 10 or 11 lies past the constant bound 9. The
                // step of 7 makes M take just -1 and 6.
                for (long n = -1; n <= 11; ++n) {
                    for (long m = -1; m <= 6; m += 7) {
                        // From 0 with N = 5 and point 3, the parts run 0, 1, 2 and then 3, 4. With
                        // point N + 3 = 8 the first part runs 0 to 4 and the second nothing. With
                        // point -2, a second part that began at -2 would record -2 and -1 as extra
                        // entries and fail here.
                        ASSERT_EQ(block_iterations(program.function(), n, m),
                                  block_iterations(*original, n, m))
                            << "N = " << n << ", M = " << m;
                        ++checked;
                    }
                }
            }
        }
    }
    // Kinds, inits, points, values of N and values of M multiply to 1404 runs. A list or range
    // that is shortened by accident shows up here instead of passing with less coverage.
    EXPECT_EQ(checked, 3 * 2 * 9 * 13 * 2);
}

TEST(LoopSplit, TheFirstPartTakesAFreshVariableAndTheLoopsKindScheduleAndReductions) {
    SplitProgram program;
    scf::ScheduleType parallel("CPU_PARALLEL", scf::ScheduleTypeCategory_Parallelizer);
    scf::StructuredLoop& reduce = program.loop(ElementType_Reduce, "0", "i < N");
    // The schedule is replaced before the split is built, so the first part has something other
    // than the default to take over.
    program.builder().update_schedule_type(reduce, parallel);
    LoopSplit split(reduce, e("4"));
    ASSERT_TRUE(split.can_be_applied(program.builder(), program.manager()));
    split.apply(program.builder(), program.manager());
    const auto& first = static_cast<const scf::Reduce&>(program.root().at(0));
    // i0 exists already.
    EXPECT_EQ(first.indvar()->get_name(), "i1");
    // The split adds i1 < 4 and keeps the old condition with the variable renamed. Without i1 < N,
    // a run with N = 2 would execute iterations 2 and 3 as well.
    EXPECT_EQ(header(first), "0 | And(i1 < 4, i1 < N) | 1 + i1");
    EXPECT_EQ(first.schedule_type().value(), "CPU_PARALLEL");
    ASSERT_EQ(first.reductions().size(), 1u);
    EXPECT_EQ(first.reductions()[0].container, "s");
    // On the original loop only the init moves to the point. With N = 2 it starts at 4, fails 4 <
    // 2 at once and adds no iteration.
    EXPECT_EQ(header(reduce), "4 | i < N | 1 + i");
    // The copied body needs element ids of its own, because descriptions find their elements by id
    // and a shared id would be ambiguous.
    EXPECT_NE(first.root().at(0).element_id(), reduce.root().at(0).element_id());
}

TEST(LoopSplit, RefusalsLeaveTheFunctionAsItWas) {
    struct Refusal {
        const char* name;
        std::string condition, update, point;
        bool body_writes_m, breaks, read_after;
    };
    // Each row departs from an accepted split in one respect. The point becomes the second part's
    // init, which is evaluated after the first part has run, so a body that writes M would move
    // it. For the read after the loop, take N = 2 and point 4: the second part sets i to 4 and
    // leaves it there, while the whole loop would leave 2.
    const std::vector<Refusal> refusals = {
        {"stride 2", "i < N", "i + 2", "4", false, false, false},
        {"no canonical bound", "i != N", "i + 1", "4", false, false, false},
        {"a point reading i", "i < N", "i + 1", "i + 1", false, false, false},
        {"a point the body writes", "i < N", "i + 1", "M", true, false, false},
        {"a break", "i < N", "i + 1", "4", false, true, false},
        {"i read after the loop", "i < N", "i + 1", "4", false, false, true},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        SplitProgram program;
        scf::StructuredLoop& loop = program.loop(ElementType_For, "0", r.condition, r.update);
        if (r.body_writes_m) {
            program.assign(loop.root(), "M", "M + 1");
        }
        // A break leaves just the loop around it. With N = 10, M = 2 and point 4, the first part
        // would stop at 2 but the second would still run 4 to 9.
        if (r.breaks) {
            program.builder().add_break(
                program.builder().add_case(program.builder().add_if_else(loop.root()), cond("i == M")));
        }
        if (r.read_after) {
            program.assign(program.root(), "v", "i");
        }
        // Taken after the extra statements are added, so the comparison covers exactly the check
        // and the throwing apply.
        const std::string before = program.json();
        LoopSplit split(loop, e(r.point));
        EXPECT_FALSE(split.can_be_applied(program.builder(), program.manager()));
        // Calling apply without heeding the check must throw before it edits anything, which the
        // JSON comparison after it confirms.
        EXPECT_THROW(split.apply(program.builder(), program.manager()), InvalidTransformationException);
        EXPECT_EQ(program.json(), before);
    }
}

TEST(LoopSplit, DescriptionsRebuildTheSplitAndRefuseBadOnes) {
    SplitProgram program;
    scf::StructuredLoop& loop = program.loop(ElementType_Map, "0", "i < N");
    nlohmann::json description;
    LoopSplit(loop, e("M + 2")).to_json(description);
    // The point is stored as the printed form of the expression, with its terms in the printer's
    // order: M + 2 becomes 2 + M.
    EXPECT_EQ(description["parameters"], nlohmann::json({{"split_point", "2 + M"}}));
    // Takes the JSON by value and catches one exception type; another type escapes and fails the
    // test rather than being mistaken for a refusal.
    const auto message = [&](nlohmann::json j) -> std::string {
        try {
            LoopSplit::from_json(program.builder(), j);
        } catch (const InvalidTransformationDescriptionException& error) {
            return error.what();
        }
        return "accepted";
    };
    nlohmann::json unknown = description;
    unknown["parameters"]["split_point"] = "K + 1";
    EXPECT_EQ(message(unknown), "LoopSplit: split_point names no container: K");
    nlohmann::json block = description;
    const std::uint64_t block_id = loop.root().at(0).element_id();
    // The id belongs to an existing element of the wrong type, so the lookup succeeds and the type
    // check has to reject it.
    block["subgraph"]["0"]["element_id"] = block_id;
    EXPECT_EQ(message(block), "Element with ID " + std::to_string(block_id) + " is not a StructuredLoop.");
    nlohmann::json number = description;
    // Two faults at once, a numeric point and a false id. Expecting the JSON type error pins down
    // which of them is reported first.
    number["parameters"]["split_point"] = 4;
    number["subgraph"]["0"]["element_id"] = 999999;
    EXPECT_THROW(LoopSplit::from_json(program.builder(), number), nlohmann::json::type_error);
    LoopSplit replayed = LoopSplit::from_json(program.builder(), description);
    EXPECT_EQ(krel::testing::loop_nests::replay_difference(program.builder(), program.manager(), replayed),
              "");
}

TEST(UnrollTransform, MarksConstantTripLoopsAndChangesNothingElse) {
    struct Case {
        const char* name;
        ElementType kind;
        std::string init, condition, update;
        bool applies;
    };
    // Trips are counted from init, bound and stride together: from 2 below 9 by 3 gives 2, 5, 8,
    // so three trips, and 512 by 8 gives 64, which is still within the limit. Zero trips are
    // refused, and so is i != 8, although stepping from 0 would reach 8.
    const std::vector<Case> cases = {
        {"for below 8", ElementType_For, "0", "i < 8", "i + 1", true},
        {"map from 2 below 9 by 3", ElementType_Map, "2", "i < 9", "i + 3", true},
        {"reduce below 1", ElementType_Reduce, "0", "i < 1", "i + 1", true},
        {"for of max_copies trips", ElementType_For, "0", "i < 64", "i + 1", true},
        {"for of one trip more", ElementType_For, "0", "i < 65", "i + 1", false},
        {"map of 512 trips", ElementType_Map, "0", "i < 512", "i + 1", false},
        {"map of 64 trips by 8", ElementType_Map, "0", "i < 512", "i + 8", true},
        {"a symbolic trip count", ElementType_For, "0", "i < N", "i + 1", false},
        {"no trip", ElementType_For, "4", "i < 4", "i + 1", false},
        {"an undetermined trip count", ElementType_For, "0", "i != 8", "i + 1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SplitProgram program;
        scf::StructuredLoop& loop = program.loop(c.kind, c.init, c.condition, c.update);
        // An unroll property is already present with another value, so the mark must replace it,
        // and chunk is there to show that unrelated properties stay. Both together explain the
        // expected size of 2 below.
        if (c.kind != ElementType_For) {
            scf::ScheduleType schedule("CPU_PARALLEL", scf::ScheduleTypeCategory_Parallelizer);
            schedule.set_property("unroll", "4");
            schedule.set_property("chunk", "8");
            program.builder().update_schedule_type(loop, schedule);
        }
        const std::string before = program.json();
        UnrollTransform unroll(loop);
        ASSERT_EQ(unroll.can_be_applied(program.builder(), program.manager()), c.applies);
        if (!c.applies) {
            EXPECT_EQ(program.json(), before);
            continue;
        }
        const std::string head = header(loop);
        // Applying twice checks that the mark is idempotent: the second call must neither throw
        // nor add a property.
        unroll.apply(program.builder(), program.manager());
        unroll.apply(program.builder(), program.manager());
        EXPECT_EQ(loop.schedule_type().properties().at("unroll"), "full");
        EXPECT_EQ(header(loop), head);
        if (c.kind != ElementType_For) {
            EXPECT_EQ(loop.schedule_type().value(), "CPU_PARALLEL");
            EXPECT_EQ(loop.schedule_type().properties().size(), 2u);
            EXPECT_EQ(loop.schedule_type().properties().at("chunk"), "8");
        }
    }
}

// A loop past the bound is refused by the recorder and by a replayed description alike, with a message
// that names the trips, the bound and the partial unroll; nothing changes. A loop the bound admits tells
// nothing more than a refusal of another kind.
TEST(UnrollTransform, AFullUnrollPastTheBoundIsRefusedNamingTheBoundAndThePartialUnroll) {
    const std::string expected =
        "Transformation UnrollTransform cannot be applied. Its 512 trips are more than "
        "UnrollTransform::max_copies (64 copies of the body); to unroll it partially, tile it by at most "
        "that "
        "many (LoopTiling), peel the tile's loop (LoopPeeling) and unroll the full tile's loop.";
    SplitProgram program;
    scf::StructuredLoop& loop = program.loop(ElementType_For, "0", "i < 512");
    const std::string before = program.json();
    UnrollTransform unroll(loop);
    nlohmann::json description;
    // Written before either attempt, so that the recorder and the replayer face the same
    // transformation on the same unchanged function.
    unroll.to_json(description);
    // Returns the error text, or a word that cannot equal the expected message when the call goes
    // through.
    const auto message = [](auto&& call) {
        try {
            call();
        } catch (const InvalidTransformationException& error) {
            return std::string(error.what());
        }
        return std::string("accepted");
    };
    Recorder recorder;
    EXPECT_EQ(message([&] { recorder.apply(unroll, program.builder(), program.manager(), false); }),
              expected);
    EXPECT_EQ(message([&] {
                  Replayer().replay(program.builder(), program.manager(),
                                    nlohmann::json::array({description}), false, 0);
              }),
              expected);
    EXPECT_EQ(program.json(), before);
    // A refused transformation must not enter the history, or a later replay of that history would
    // fail on it.
    EXPECT_TRUE(recorder.history().empty());

    SplitProgram symbolic;
    // The trip count is N, so there is no number to set against the limit and the explanation
    // stays empty.
    UnrollTransform unknown(symbolic.loop(ElementType_For, "0", "i < N"));
    EXPECT_FALSE(unknown.can_be_applied(symbolic.builder(), symbolic.manager()));
    EXPECT_EQ(unknown.refusal(), "");
}

TEST(UnrollTransform, AMarkedForKeepsItsMarkThroughJsonAndStaysSequential) {
    SplitProgram program;
    scf::StructuredLoop& loop = program.loop(ElementType_For, "0", "i < 8");
    UnrollTransform unroll(loop);
    ASSERT_TRUE(unroll.can_be_applied(program.builder(), program.manager()));
    unroll.apply(program.builder(), program.manager());
    nlohmann::json document = nlohmann::json::parse(program.json());
    // A file that calls the For's schedule parallel cannot make it so.
    nlohmann::json& schedule = document["root"]["children"][0]["schedule_type"];
    // Indexing a mutable JSON object with an absent key inserts a null. Without this check, a
    // changed layout would let the edit below create a new entry that the reader ignores.
    ASSERT_TRUE(schedule.is_object()) << document.dump();
    schedule["value"] = "CPU_PARALLEL";
    const auto read = serializer::JSONSerializer().deserialize(document);
    const auto& loaded = static_cast<const scf::StructuredLoop&>(read->root().at(0));
    // Reading back keeps the properties but not the edited schedule value, so the mark survives
    // while the For remains sequential.
    EXPECT_EQ(loaded.schedule_type().properties().at("unroll"), "full");
    EXPECT_EQ(loaded.schedule_type().value(), scf::ScheduleType_Sequential::create().value());
}

TEST(UnrollTransform, DescriptionsRebuildTheMark) {
    SplitProgram program;
    scf::StructuredLoop& loop = program.loop(ElementType_For, "0", "i < 8");
    nlohmann::json description;
    UnrollTransform(loop).to_json(description);
    EXPECT_EQ(description["transformation_type"], "UnrollTransform");
    // The mark has a single form, so nothing beyond the element id is needed to rebuild it.
    EXPECT_EQ(description["parameters"], nlohmann::json::object());
    nlohmann::json block = description;
    const std::uint64_t block_id = loop.root().at(0).element_id();
    block["subgraph"]["0"]["element_id"] = block_id;
    try {
        UnrollTransform::from_json(program.builder(), block);
        // Reached only if from_json returns normally; otherwise a wrongly accepted block would
        // pass the test unnoticed.
        ADD_FAILURE() << "accepted a block";
    } catch (const InvalidTransformationDescriptionException& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Element with ID " + std::to_string(block_id) + " is not a structured loop.");
    }
    UnrollTransform replayed = UnrollTransform::from_json(program.builder(), description);
    EXPECT_EQ(krel::testing::loop_nests::replay_difference(program.builder(), program.manager(), replayed),
              "");
}

}  // namespace
}  // namespace krel::transformations::testing
