// The Tenstorrent loop scheduler: its decisions over a loop tree, its silent refusals, the one refusal it
// tells (a body the kernel cannot hold), and a run of the loop-scheduling pass that offloads one map,
// leaves a refused one as it was and records nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/passes/scheduler/loop_scheduling_pass.h"
#include "krel/targets/tenstorrent/schedulers/tenstorrent_scheduler.h"
#include "krel/testing/recording_consumer.h"
#include "krel/transformations/recorder.h"
#include "tt_map_fixture.h"

namespace krel::tenstorrent {
namespace {

using namespace testing;
using krel::testing::RecordingConsumer;
using passes::scheduler::SchedulerAction_Descend;
using passes::scheduler::SchedulerAction_Schedule;
using passes::scheduler::SchedulerAction_Skip;
using passes::scheduler::TenstorrentScheduler;

using TenstorrentSchedulerTest = OffloadTest;

TEST_F(TenstorrentSchedulerTest, MapsAreCandidatesAndOnlyNestsAreLookedInto) {
    // The tree under test is: for j { map i; for w { map k }; for u {} }, then while { while {};
    // map l }, then a while with no map. It gives find a bare map, outermost loops with and
    // without a map, and nested loops with and without one.
    OffloadProgram p;
    scf::For& top = p.add_for("j", "0", "j < 4", "j + 1");
    scf::Map& map = p.add_map("i", "0", "i < 1000", "i + 1", &top.root());
    scf::For& inner = p.add_for("w", "0", "w < 4", "w + 1", &top.root());
    p.add_map("k", "0", "k < 1000", "k + 1", &inner.root());
    scf::For& empty_inner = p.add_for("u", "0", "u < 4", "u + 1", &top.root());
    scf::While& outer_while = p.builder().add_while(p.root());
    scf::While& inner_while = p.builder().add_while(outer_while.root());
    // Map l sits beside inner_while, not in it. The outer while therefore has a map to descend to,
    // while the inner one has none.
    p.add_map("l", "0", "l < 1000", "l + 1", &outer_while.root());
    p.builder().add_break(inner_while.root());
    p.builder().add_break(outer_while.root());
    scf::While& empty_while = p.builder().add_while(p.root());
    p.builder().add_break(empty_while.root());

    TenstorrentScheduler scheduler;
    RecordingConsumer consumer;
    scheduler.set_report(&consumer);
    auto& b = p.builder();
    auto& m = p.manager();
    EXPECT_EQ(scheduler.find(b, m, map, false), SchedulerAction_Schedule);
    EXPECT_EQ(scheduler.find(b, m, top, false), SchedulerAction_Descend);
    EXPECT_EQ(scheduler.find(b, m, outer_while, false), SchedulerAction_Descend);
    // The streamed front() is evaluated only when the check fails, that is when a report exists,
    // so an empty vector is never dereferenced.
    EXPECT_TRUE(consumer.reports.empty()) << consumer.reports.front();
    // A loop left alone with a map inside, or a nest with no map, stays on the host with its line.
    EXPECT_EQ(scheduler.find(b, m, inner, true), SchedulerAction_Skip);
    // For u is nested and holds no map, so neither reason applies and the skip is silent; the same
    // goes for inner_while on the next line.
    EXPECT_EQ(scheduler.find(b, m, empty_inner, true), SchedulerAction_Skip);
    EXPECT_EQ(scheduler.find(b, m, inner_while, false), SchedulerAction_Skip);
    EXPECT_EQ(scheduler.find(b, m, empty_while, false), SchedulerAction_Skip);
    // Four loops were skipped but two lines are expected, in the order of the find calls. The
    // comparison is exact, so an extra line for u or inner_while fails here, as would one for a
    // scheduled or descended loop.
    EXPECT_EQ(consumer.reports,
              (std::vector<std::string>{
                  "impossible MapNestRule: For w (element " + std::to_string(inner.element_id()) +
                      "): not the outermost loop of a nest",
                  "impossible MapNestRule: While (element " + std::to_string(empty_while.element_id()) +
                      "): no map inside it"}));
    // From here on the scheduler has no consumer, so the refusal of top below also has to work
    // with nowhere to report.
    scheduler.set_report(nullptr);
    EXPECT_EQ(scheduler.compatible_types(),
              std::unordered_set<scf::ScheduleTypeCategory>{scf::ScheduleTypeCategory_None});
    // Nothing but a map is ever scheduled, and a For is left as it was.
    const std::string before = p.json();
    EXPECT_FALSE(scheduler.can_apply_schedule(b, m, top, false));
    // apply_schedule is called although can_apply_schedule has just said no: it has to leave the
    // program alone by itself, which the JSON comparison shows.
    scheduler.apply_schedule(b, m, top, false);
    EXPECT_EQ(p.json(), before);
}

TEST_F(TenstorrentSchedulerTest, OffloadsAnAcceptedMapAndNamesARefusedOneWithItsReason) {
    OffloadProgram p;
    scf::Map& accepted = p.thousand();
    p.put(accepted, TaskletCode::fp_mul, "B", "i", {{"A", "i"}, {"A", "i"}});
    // The body is the same kind of multiplication as in the accepted map, so the step of 2 is what
    // decides the refusal.
    scf::Map& refused = p.add_map("j", "0", "j < 1000", "j + 2");
    p.put(refused, TaskletCode::fp_mul, "C", "j", {{"A", "j"}, {"A", "j"}});
    TenstorrentScheduler scheduler;
    RecordingConsumer consumer;
    scheduler.set_report(&consumer);
    auto& b = p.builder();
    auto& m = p.manager();

    // The refused map goes first, while the program is still untouched, so the whole program's
    // JSON can be compared before and after.
    EXPECT_FALSE(scheduler.can_apply_schedule(b, m, refused, false));
    const std::string before = p.json();
    scheduler.apply_schedule(b, m, refused, false);
    EXPECT_EQ(p.json(), before);
    ASSERT_TRUE(scheduler.can_apply_schedule(b, m, accepted, false));
    // Each array has 1000 floats of 4 bytes, hence size=4000. A feeds both inputs of the
    // multiplication but is copied in once, and map j keeps its place after the new blocks.
    scheduler.apply_schedule(b, m, accepted, false);
    // B, written at every element and never read, is allocated without a copy in.
    EXPECT_EQ(layout(p.root()), (std::vector<std::string>{
                                    "block: H2D ALLOC hst=A dev>_tt_A size=4000 page=4096;",
                                    "block: NONE ALLOC dev>_tt_B size=4000 page=4096;",
                                    "map i_tile0 TENSTORRENT_Dev",
                                    "block: D2H NO_CHANGE hst=B dev<_tt_B size=4000 page=4096;",
                                    "block: NONE FREE dev<_tt_A size=none page=4096;",
                                    "map j SEQUENTIAL",
                                }));
    EXPECT_EQ(accepted.schedule_type().value(), "TENSTORRENT");
    // The refused map went through both can_apply_schedule and apply_schedule, yet one line is
    // expected, and none for the accepted map.
    EXPECT_EQ(consumer.reports,
              std::vector<std::string>{"impossible MapNestRule: Map j (element " +
                                       std::to_string(refused.element_id()) + "): non-1 stride"});
}

TEST_F(TenstorrentSchedulerTest, ThePassOffloadsInsideANestNamesTheMapItLeavesAndRecordsNothing) {
    // for t { map i: B[i] = A[i] * A[i] }; map j (stride 2): C[j] = A[j] * A[j].
    OffloadProgram p;
    scf::For& top = p.add_for("v", "0", "v < 4", "v + 1");
    scf::Map& inside = p.add_map("i", "0", "i < 1000", "i + 1", &top.root());
    p.put(inside, TaskletCode::fp_mul, "B", "i", {{"A", "i"}, {"A", "i"}});
    scf::Map& refused = p.add_map("j", "0", "j < 1000", "j + 2");
    p.put(refused, TaskletCode::fp_mul, "C", "j", {{"A", "j"}, {"A", "j"}});
    // Only this map is serialized: the pass rewrites the nest beside it, so the JSON of the whole
    // program would differ in any case.
    const std::string refused_before = [&] {
        nlohmann::json j;
        serializer::JSONSerializer().serialize_node(j, refused);
        return j.dump();
    }();

    TenstorrentScheduler scheduler;
    // The pass is given the scheduler's address, so the scheduler is declared first and outlives
    // it.
    passes::scheduler::LoopSchedulingPass pass({&scheduler}, false);
    RecordingConsumer consumer;
    transformations::Recorder recorder;
    // The consumer is set on the pass alone, and the refusal from the scheduler's rule is still
    // expected to arrive in it.
    pass.set_report(&consumer);
    pass.set_recorder(&recorder);
    // One offloaded map is enough for the pass to return true, even though the other was refused.
    EXPECT_TRUE(pass.run_pass(p.builder(), p.manager()));

    // The transfers and allocations land inside the body of the outer loop, next to the map they
    // serve, so they run again in each of its 4 iterations.
    EXPECT_EQ(layout(top.root()), (std::vector<std::string>{
                                      "block: H2D ALLOC hst=A dev>_tt_A size=4000 page=4096;",
                                      "block: NONE ALLOC dev>_tt_B size=4000 page=4096;",
                                      "map i_tile0 TENSTORRENT_Dev",
                                      "block: D2H NO_CHANGE hst=B dev<_tt_B size=4000 page=4096;",
                                      "block: NONE FREE dev<_tt_A size=none page=4096;",
                                  }));
    EXPECT_EQ(top.schedule_type().value(), "SEQUENTIAL");
    nlohmann::json after;
    serializer::JSONSerializer().serialize_node(after, refused);
    EXPECT_EQ(after.dump(), refused_before);
    EXPECT_EQ(consumer.reports,
              std::vector<std::string>{"impossible MapNestRule: Map j (element " +
                                       std::to_string(refused.element_id()) + "): non-1 stride"});
    // The recorder was attached before the run, so an empty history means that the offloading
    // itself added no entry.
    EXPECT_TRUE(recorder.history().empty());
    EXPECT_NO_THROW(p.function().validate());
}

TEST_F(TenstorrentSchedulerTest, TellsOfEveryMapLeftOnTheHostAndWhy) {
    // map i: C[i] = fmod(A[i], B[i]) and the stride-2 map j stay on the host, each named with its reason.
    OffloadProgram p;
    // Each map has a single obstacle: this one has step 1 but a remainder in its body, while j has
    // a plain multiplication but step 2. Neither reason can hide the other.
    scf::Map& kept = p.thousand();
    p.put(kept, TaskletCode::fp_rem, "C", "i", {{"A", "i"}, {"B", "i"}});
    scf::Map& refused = p.add_map("j", "0", "j < 1000", "j + 2");
    p.put(refused, TaskletCode::fp_mul, "B", "j", {{"A", "j"}, {"A", "j"}});
    TenstorrentScheduler scheduler;
    passes::scheduler::LoopSchedulingPass pass({&scheduler}, false);
    RecordingConsumer consumer;
    pass.set_report(&consumer);
    pass.run_pass(p.builder(), p.manager());
    EXPECT_EQ(kept.schedule_type().value(), "SEQUENTIAL");
    EXPECT_EQ(refused.schedule_type().value(), "SEQUENTIAL");
    std::vector<std::string> told;
    for (const std::string& line : consumer.reports) {
        // rfind with position 0 can match only at the start of the line, so this is a prefix test.
        // Lines of another kind from the pass are dropped.
        if (line.rfind("impossible", 0) == 0) {
            told.push_back(line);
        }
    }
    // The order matters too: i comes before j, as in the program.
    EXPECT_EQ(told, (std::vector<std::string>{
                        "impossible MapNestRule: Map i (element " + std::to_string(kept.element_id()) +
                            "): body calls fmod, which a Tenstorrent kernel does not define",
                        "impossible MapNestRule: Map j (element " + std::to_string(refused.element_id()) +
                            "): non-1 stride"}));
}

}  // namespace
}  // namespace krel::tenstorrent
