// The loop-scheduling pass driven by a scheduler that answers from a table and logs every call: the walk
// order, the nest filter, the tests made before the first application, the cache drops and the pointers
// a run hands to its scheduler and takes back; the decisions of the OpenMP and vectorise schedulers over
// small nests and what the two make of map nests of one to three levels; the indices, extents and bound
// that a collapsed map computes once; the map collapse pass over a list with a refused and a repeated
// entry.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "../../transformations/loop_fixture.h"
#include "../pass_fixture.h"
#include "krel/analysis/loop_analysis.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/structured/while.h"
#include "krel/library_nodes/stdlib/allocation_nodes.h"
#include "krel/passes/collapse_pass.h"
#include "krel/passes/scheduler/collapsed_index_hoisting.h"
#include "krel/passes/scheduler/loop_scheduling_pass.h"
#include "krel/passes/scheduler/omp_scheduler.h"
#include "krel/passes/scheduler/vectorize_scheduler.h"
#include "krel/testing/idle_loop_scheduler.h"
#include "krel/testing/thrown_message.h"
#include "krel/transformations/recorder.h"
#include "krel/transformations/replayer.h"
#include "krel/transformations/transformation_exceptions.h"

namespace krel::passes::scheduler::testing {
namespace {

using krel::testing::CountingAnalysis;
using transformations::testing::cond;
using transformations::testing::e;
using transformations::testing::LoopProgram;
using transformations::testing::RecordingConsumer;
using transformations::testing::statement;
namespace scf = structured_control_flow;
namespace sym = symbolic;

const types::Pointer kReals(transformations::testing::kReal);

// f(N, M, x, y) with the integer locals i, j, k, a, b and the real t.
class NestProgram : public LoopProgram {
public:
    NestProgram() : LoopProgram({"N", "M"}, {"i", "j", "k", "a", "b"}) {
        builder().add_container("x", kReals, true);
        builder().add_container("y", kReals, true);
    }
    // y[var] = x[var] * 2 in the loop's body.
    void body(scf::Sequence& sequence, const std::string& var) {
        statement(builder(), sequence, data_flow::TaskletCode::fp_add, "y", var, {{"x", var}, {"x", var}});
    }
    scf::Map& map(const std::string& var, scf::Sequence* parent = nullptr) {
        return add_map(var, "0", var + " < N", var + " + 1", parent);
    }
    scf::For& loop(const std::string& var, scf::Sequence* parent = nullptr) {
        return add_for(var, "0", var + " < N", var + " + 1", parent);
    }
    // A reduction over var < end without reduction records (the schedulers read none).
    scf::Reduce& reduce(const std::string& var, const std::string& end, scf::Sequence& parent) {
        return builder().add_reduce(parent, sym::symbol(var), cond(var + " < " + end), e("0"),
                                    e(var + " + 1"), {}, scf::ScheduleType_Sequential::create());
    }
};

// Answers find from a table of loops (Skip for the rest), passes every test, and logs every call by the
// names the test gave the loops.
class TableScheduler : public krel::testing::IdleLoopScheduler {
public:
    std::map<const scf::ControlFlowNode*, std::string> names;
    std::map<const scf::ControlFlowNode*, SchedulerAction> answers;
    std::vector<std::string> log;
    std::vector<std::string> refused;
    bool empty_candidates = false;
    bool throw_in_apply = false;
    std::unordered_set<scf::ScheduleTypeCategory> accepted{scf::ScheduleTypeCategory_None};
    // The report consumer the scheduler held during its last find.
    PassReportConsumer* report_seen = nullptr;

    SchedulerAction find(builder::StructuredKRELBuilder&, analysis::AnalysisManager& manager,
                         scf::StructuredLoop& loop, bool) override {
        return answer(manager, loop);
    }
    SchedulerAction find(builder::StructuredKRELBuilder&, analysis::AnalysisManager& manager,
                         scf::While& loop, bool) override {
        return answer(manager, loop);
    }
    void pre_schedule(builder::StructuredKRELBuilder&, analysis::AnalysisManager&,
                      std::vector<scf::StructuredLoop*>& loops) override {
        log.push_back("pre" + list(loops));
        if (empty_candidates) {
            loops.clear();
        }
    }
    bool can_apply_schedule(builder::StructuredKRELBuilder&, analysis::AnalysisManager&,
                            scf::StructuredLoop& loop, bool) override {
        log.push_back("can " + names.at(&loop));
        for (const std::string& name : refused) {
            if (name == names.at(&loop)) {
                return false;
            }
        }
        return true;
    }
    void apply_schedule(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager,
                        scf::StructuredLoop& loop, bool) override {
        log.push_back("apply " + names.at(&loop));
        manager.get<CountingAnalysis>();
        builder.update_schedule_type(loop,
                                     scf::ScheduleType("VECTORIZE", scf::ScheduleTypeCategory_Vectorizer));
        if (throw_in_apply) {
            throw std::runtime_error("apply failed");
        }
    }
    void post_schedule(builder::StructuredKRELBuilder&, analysis::AnalysisManager&,
                       std::vector<scf::StructuredLoop*>& loops) override {
        log.push_back("post" + list(loops));
    }
    std::unordered_set<scf::ScheduleTypeCategory> compatible_types() override { return accepted; }

    PassReportConsumer* report() const { return report_; }

private:
    SchedulerAction answer(analysis::AnalysisManager& manager, scf::ControlFlowNode& loop) {
        report_seen = report_;
        manager.get<CountingAnalysis>();
        log.push_back("find " + names.at(&loop));
        const auto it = answers.find(&loop);
        return it == answers.end() ? SchedulerAction_Skip : it->second;
    }
    std::string list(const std::vector<scf::StructuredLoop*>& loops) const {
        std::string text;
        for (const scf::StructuredLoop* loop : loops) {
            text += " " + names.at(loop);
        }
        return text;
    }
};

bool run_with(NestProgram& p, LoopScheduler& scheduler, PassReportConsumer* report = nullptr) {
    LoopSchedulingPass pass({&scheduler}, false);
    pass.set_report(report);
    return pass.run_pass(p.builder(), p.manager());
}

TEST(LoopSchedulingPass, WalksDescendedChildrenLastFirstAndTestsEveryCandidateBeforeApplying) {
    // T { A { inner }, B }, then C: T descends, A and B and C are scheduled, B refuses its test.
    NestProgram p;
    scf::For& top = p.loop("i");
    scf::Map& a = p.map("j", &top.root());
    scf::Map& inner = p.map("k", &a.root());
    p.body(inner.root(), "k");
    scf::Map& b = p.map("a", &top.root());
    p.body(b.root(), "a");
    scf::Map& c = p.map("b");
    p.body(c.root(), "b");

    TableScheduler scheduler;
    scheduler.names = {{&top, "T"}, {&a, "A"}, {&inner, "inner"}, {&b, "B"}, {&c, "C"}};
    scheduler.answers = {{&top, SchedulerAction_Descend},
                         {&a, SchedulerAction_Schedule},
                         {&b, SchedulerAction_Schedule},
                         {&c, SchedulerAction_Schedule}};
    scheduler.refused = {"B"};
    RecordingConsumer consumer;
    CountingAnalysis::alive = 0;
    EXPECT_TRUE(run_with(p, scheduler, &consumer));
    EXPECT_EQ(scheduler.log,
              (std::vector<std::string>{"find T", "find B", "find A", "find C", "pre B A C", "can B", "can A",
                                        "can C", "apply A", "apply C", "post A C"}));
    EXPECT_EQ(a.schedule_type().value(), "VECTORIZE");
    EXPECT_EQ(b.schedule_type().value(), "SEQUENTIAL");
    // The scheduler held the consumer while it ran, and holds nothing once the run is over.
    EXPECT_EQ(scheduler.report_seen, &consumer);
    EXPECT_EQ(scheduler.report(), nullptr);
    // The schedules changed the IR: nothing cached survives the run.
    EXPECT_EQ(CountingAnalysis::alive, 0);
}

// Writes the loop nests it hears of into a log, between the calls its scheduler logs there.
class NestLog : public RecordingConsumer {
public:
    explicit NestLog(std::vector<std::string>& log) : log_(log) {}
    void set_loop_nest(int loopnest_index) override {
        log_.push_back("nest " + std::to_string(loopnest_index));
    }

private:
    std::vector<std::string>& log_;
};

TEST(LoopSchedulingPass, TellsTheConsumerEachOutermostNestBeforeItsLoopIsExamined) {
    // T { A, B }, then a nest with a vectorised map that the filter drops, then C.
    NestProgram p;
    scf::For& top = p.loop("i");
    scf::Map& a = p.map("j", &top.root());
    p.body(a.root(), "j");
    scf::Map& b = p.map("k", &top.root());
    p.body(b.root(), "k");
    scf::Map& dropped = p.map("a");
    p.body(dropped.root(), "a");
    p.builder().update_schedule_type(dropped,
                                     scf::ScheduleType("VECTORIZE", scf::ScheduleTypeCategory_Vectorizer));
    scf::Map& c = p.map("b");
    p.body(c.root(), "b");

    TableScheduler scheduler;
    scheduler.names = {{&top, "T"}, {&a, "A"}, {&b, "B"}, {&c, "C"}};
    scheduler.answers = {{&top, SchedulerAction_Descend},
                         {&a, SchedulerAction_Schedule},
                         {&b, SchedulerAction_Schedule},
                         {&c, SchedulerAction_Schedule}};
    NestLog consumer(scheduler.log);
    EXPECT_TRUE(run_with(p, scheduler, &consumer));
    // The nests are numbered among all outermost loops, the dropped one included; the inner loops are
    // part of their nest and announce none.
    EXPECT_EQ(scheduler.log, (std::vector<std::string>{"nest 0", "find T", "find B", "find A", "nest 2",
                                                       "find C", "pre B A C", "can B", "can A", "can C",
                                                       "apply B", "apply A", "apply C", "post B A C"}));
}

TEST(LoopSchedulingPass, SkipsWholeNestsWithAnIncompatibleLoopAndStopsWithoutCandidates) {
    struct Case {
        const char* name;
        // 0: a map nest whose inner map is vectorised; 1: a While over an unscheduled map, the While
        // answering Schedule; 2: no loop at all; 3: candidates that pre_schedule takes away; 4: a
        // scheduler that accepts vectorised loops, over the nest of case 0.
        int shape;
        std::vector<std::string> log;
    };
    const std::vector<Case> cases = {
        {"vectorised loop inside", 0, {"find plain"}},
        {"while at the top", 1, {"find W"}},
        {"no loops", 2, {}},
        {"pre_schedule empties the list", 3, {"find plain", "pre plain"}},
        {"vectorised accepted",
         4,
         {"find outer", "find plain", "pre outer plain", "can outer", "can plain", "apply outer",
          "apply plain", "post outer plain"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NestProgram p;
        TableScheduler scheduler;
        if (c.shape == 0 || c.shape == 3 || c.shape == 4) {
            scf::Map& outer = p.map("i");
            scf::Map& vectorised = p.map("j", &outer.root());
            p.body(vectorised.root(), "j");
            p.builder().update_schedule_type(
                vectorised, scf::ScheduleType("VECTORIZE", scf::ScheduleTypeCategory_Vectorizer));
            scf::Map& plain = p.map("k");
            p.body(plain.root(), "k");
            scheduler.names = {{&outer, "outer"}, {&vectorised, "vectorised"}, {&plain, "plain"}};
            scheduler.answers = {{&outer, SchedulerAction_Schedule}, {&plain, SchedulerAction_Schedule}};
            if (c.shape == 3) {
                scheduler.answers.erase(&outer);
                scheduler.empty_candidates = true;
            }
            if (c.shape == 4) {
                scheduler.accepted.insert(scf::ScheduleTypeCategory_Vectorizer);
                scheduler.log.clear();
            }
        } else if (c.shape == 1) {
            scf::While& loop = p.builder().add_while(p.root());
            // A vectorised loop below a While does not let the While pass; an unscheduled one does.
            scf::Map& map = p.map("i", &loop.root());
            p.body(map.root(), "i");
            p.builder().add_break(loop.root());
            scheduler.names = {{&loop, "W"}, {&map, "M"}};
            scheduler.answers = {{&loop, SchedulerAction_Schedule}};
        }
        const bool changed = run_with(p, scheduler);
        if (c.shape == 0) {
            // Only the unscheduled nest was walked: the pass found "plain" and scheduled it.
            EXPECT_TRUE(changed);
            EXPECT_EQ(std::vector<std::string>(scheduler.log.begin(), scheduler.log.begin() + 1), c.log);
            continue;
        }
        EXPECT_EQ(changed, c.shape == 4);
        EXPECT_EQ(scheduler.log, c.log);
    }
}

TEST(LoopSchedulingPass, FailingSchedulerLeavesNoCachedAnalysisAndNoPointers) {
    NestProgram p;
    scf::Map& map = p.map("i");
    p.body(map.root(), "i");
    TableScheduler scheduler;
    scheduler.names = {{&map, "M"}};
    scheduler.answers = {{&map, SchedulerAction_Schedule}};
    scheduler.throw_in_apply = true;
    RecordingConsumer consumer;
    CountingAnalysis::alive = 0;
    EXPECT_THROW(run_with(p, scheduler, &consumer), std::runtime_error);
    EXPECT_EQ(CountingAnalysis::alive, 0);
    EXPECT_EQ(scheduler.report(), nullptr);
}

TEST(LoopSchedulingPass, KeepsTheCacheWhenNothingWasAppliedAndResolvesRegisteredNamesInOrder) {
    NestProgram p;
    scf::Map& map = p.map("i");
    p.body(map.root(), "i");
    TableScheduler idle;
    idle.names = {{&map, "M"}};
    CountingAnalysis::alive = 0;
    EXPECT_FALSE(run_with(p, idle));
    EXPECT_EQ(CountingAnalysis::alive, 1);

    auto& registry = LoopSchedulerRegistry::instance();
    registry.register_loop_scheduler("scheduling-test-a", std::make_unique<VectorizeScheduler>());
    LoopScheduler* a = registry.get_loop_scheduler("scheduling-test-a");
    EXPECT_EQ(resolve_loop_schedulers({"scheduling-test-a", "scheduling-test-a"}),
              (std::vector<LoopScheduler*>{a, a}));
    try {
        resolve_loop_schedulers({"scheduling-test-a", "sequential"});
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "No loop scheduler registered for target 'sequential'");
    }
}

// Shows the recorder a scheduler holds, to see that a run takes it back.
class WatchedVectorize : public VectorizeScheduler {
public:
    transformations::Recorder* recorder() const { return recorder_; }
};

TEST(LoopSchedulingPass, RecordsEachScheduleAsItStoodBeforeAndTheHistoryReplaysOnACopy) {
    // map i { for k { map j { y[i*N + j] = x[i*N + j] + x[k] } } } and for a { map b { ... } }: OpenMP
    // takes map i (a For between the maps leaves nothing to collapse), the vectoriser maps j and b.
    NestProgram p;
    scf::Map& outer = p.map("i");
    scf::Map& inner = p.map("j", &p.loop("k", &outer.root()).root());
    statement(p.builder(), inner.root(), data_flow::TaskletCode::fp_add, "y", "i*N + j",
              {{"x", "i*N + j"}, {"x", "k"}});
    scf::For& sequential = p.loop("a");
    scf::Map& last = p.map("b", &sequential.root());
    p.body(last.root(), "b");
    const std::uint64_t outer_id = outer.element_id();
    const std::uint64_t sequential_id = sequential.element_id();
    const analysis::LoopInfo outer_before = p.manager().get<analysis::LoopAnalysis>().loop_info(&outer);

    std::unique_ptr<StructuredKREL> copy = p.function().clone();
    builder::StructuredKRELBuilder copy_builder(*copy);
    copy_builder.copy_assumptions(p.function());
    analysis::AnalysisManager copy_manager(*copy);

    transformations::Recorder recorder;
    OMPScheduler omp;
    WatchedVectorize vectorize;
    LoopSchedulingPass pass({&omp, &vectorize}, false);
    pass.set_recorder(&recorder);
    ASSERT_TRUE(pass.run_pass(p.builder(), p.manager()));
    EXPECT_EQ(vectorize.recorder(), nullptr);

    const nlohmann::json& history = recorder.history();
    std::vector<std::pair<std::string, std::uint64_t>> steps;
    for (const nlohmann::json& step : history) {
        const nlohmann::json& loop = step["subgraph"]["0"];
        EXPECT_TRUE(loop.contains("loop_info")) << step.dump();
        steps.emplace_back(step["transformation_type"], loop["element_id"]);
    }
    EXPECT_EQ(steps, (std::vector<std::pair<std::string, std::uint64_t>>{
                         {"OMPTransform", outer_id},
                         {"VectorizeTransform", inner.element_id()},
                         {"VectorizeTransform", last.element_id()}}));
    // The nest as OpenMP found it: two maps and a For below a sequential map.
    const nlohmann::json& info = history[0]["subgraph"]["0"]["loop_info"];
    EXPECT_EQ(info["num_maps"], outer_before.num_maps);
    EXPECT_EQ(info["num_fors"], 1u);
    EXPECT_EQ(info["max_depth"], 3u);

    transformations::Replayer().replay(copy_builder, copy_manager, history, false, 0);
    EXPECT_EQ(serializer::JSONSerializer().serialize(*copy, nullptr, nullptr).dump(), p.json());

    // Under a recorder a refused schedule throws and leaves the history and the function as they were.
    omp.set_recorder(&recorder);
    vectorize.set_recorder(&recorder);
    const std::string scheduled = p.json();
    struct Refusal {
        LoopScheduler& scheduler;
        std::uint64_t loop;
        const char* message;
    };
    for (const Refusal& refusal :
         {Refusal{omp, outer_id, "Transformation OMPTransform cannot be applied."},
          Refusal{vectorize, sequential_id, "Transformation VectorizeTransform cannot be applied."}}) {
        SCOPED_TRACE(refusal.message);
        auto& loop = static_cast<scf::StructuredLoop&>(*p.builder().find_element_by_id(refusal.loop));
        EXPECT_EQ(krel::testing::thrown_message<transformations::InvalidTransformationException>(
                      [&] { refusal.scheduler.apply_schedule(p.builder(), p.manager(), loop, false); }),
                  refusal.message);
        EXPECT_EQ(recorder.history().size(), 3u);
        EXPECT_EQ(p.json(), scheduled);
    }
}

// The actions of both schedulers for every loop of a nest, in the loop analysis's pre-order.
std::string actions(NestProgram& p, LoopScheduler& scheduler) {
    std::string text;
    for (scf::ControlFlowNode* node : p.manager().get<analysis::LoopAnalysis>().loops_in_pre_order()) {
        SchedulerAction action;
        if (auto* loop = dynamic_cast<scf::StructuredLoop*>(node); loop != nullptr) {
            action = scheduler.find(p.builder(), p.manager(), *loop, false);
        } else {
            action = scheduler.find(p.builder(), p.manager(), static_cast<scf::While&>(*node), false);
        }
        const char* names[] = {"Schedule", "Skip", "Descend"};
        text += std::string(text.empty() ? "" : " ") + names[action];
    }
    return text;
}

// What the OpenMP scheduler's map-nest rule tells a report consumer, element ids left out.
std::vector<std::string> left_nests(NestProgram& p) {
    krel::testing::RecordingConsumer consumer;
    OMPScheduler omp;
    omp.set_report(&consumer);
    actions(p, omp);
    const std::regex element(R"( \(element \d+\))");
    std::vector<std::string> reports;
    for (const std::string& report : consumer.reports) {
        reports.push_back(std::regex_replace(report, element, ""));
    }
    return reports;
}

TEST(CpuSchedulers, DecideByTheMapNestRuleAndTheInnermostRule) {
    struct Case {
        const char* name;
        std::function<void(NestProgram&)> build;
        std::string omp, vectorize;
        // Each loop the rule skips, with the reason, as the OpenMP scheduler reports it.
        std::vector<std::string> left{};
    };
    const std::vector<Case> cases = {
        {"map around a map",
         [](NestProgram& p) {
             scf::Map& outer = p.map("i");
             p.body(p.map("j", &outer.root()).root(), "j");
         },
         "Schedule Schedule", "Descend Schedule"},
        {"sibling maps under a for",
         [](NestProgram& p) {
             scf::For& top = p.loop("i");
             p.body(p.map("j", &top.root()).root(), "j");
             p.body(p.map("k", &top.root()).root(), "k");
         },
         "Descend Schedule Schedule", "Descend Schedule Schedule"},
        {"for around one map",
         [](NestProgram& p) { p.body(p.map("j", &p.loop("i").root()).root(), "j"); },
         "Skip Schedule",
         "Descend Schedule",
         {"impossible MapNestRule: For i: a For around at most one map"}},
        {"a perfectly nested for around two maps",
         [](NestProgram& p) {
             scf::Map& outer = p.map("j", &p.loop("i").root());
             p.body(p.map("k", &outer.root()).root(), "k");
         },
         "Skip Schedule Schedule",
         "Descend Descend Schedule",
         {"impossible MapNestRule: For i: a perfectly nested For"}},
        {"a for with a side effect over two maps",
         [](NestProgram& p) {
             scf::For& top = p.loop("i");
             p.body(p.map("j", &top.root()).root(), "j");
             p.body(p.map("k", &top.root()).root(), "k");
             p.builder().add_library_node<stdlib::FreeNode>(p.builder().add_block(top.root()), DebugInfo());
         },
         "Skip Schedule Schedule",
         "Descend Schedule Schedule",
         {"impossible MapNestRule: For i: a For with side effects: Free"}},
        {"while over two maps",
         [](NestProgram& p) {
             scf::While& loop = p.builder().add_while(p.root());
             p.body(p.map("j", &loop.root()).root(), "j");
             p.body(p.map("k", &loop.root()).root(), "k");
             p.builder().add_break(loop.root());
         },
         "Descend Schedule Schedule", "Descend Schedule Schedule"},
        {"while with a side effect over two maps",
         [](NestProgram& p) {
             scf::While& loop = p.builder().add_while(p.root());
             p.body(p.map("j", &loop.root()).root(), "j");
             p.body(p.map("k", &loop.root()).root(), "k");
             p.builder().add_library_node<stdlib::FreeNode>(p.builder().add_block(loop.root()), DebugInfo());
             p.builder().add_break(loop.root());
         },
         "Skip Schedule Schedule",
         "Descend Schedule Schedule",
         {"impossible MapNestRule: While: a While with side effects: Free"}},
        {"for(for(map))",
         [](NestProgram& p) {
             scf::For& outer = p.loop("i");
             p.body(p.map("k", &p.loop("j", &outer.root()).root()).root(), "k");
         },
         "Skip Skip Schedule",
         "Descend Descend Schedule",
         {"impossible MapNestRule: For i: a For around at most one map",
          "impossible MapNestRule: For j: not the outermost loop of a nest"}},
        {"a lone for",
         [](NestProgram& p) { p.body(p.loop("i").root(), "i"); },
         "Skip",
         "Schedule",
         {"impossible MapNestRule: For i: a For around at most one map"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NestProgram p;
        c.build(p);
        OMPScheduler omp;
        VectorizeScheduler vectorize;
        EXPECT_EQ(actions(p, omp), c.omp);
        EXPECT_EQ(actions(p, vectorize), c.vectorize);
        EXPECT_EQ(left_nests(p), c.left);
    }
    using Categories = std::unordered_set<scf::ScheduleTypeCategory>;
    EXPECT_EQ(OMPScheduler().compatible_types(),
              (Categories{scf::ScheduleTypeCategory_None, scf::ScheduleTypeCategory_Vectorizer}));
    EXPECT_EQ(VectorizeScheduler().compatible_types(),
              (Categories{scf::ScheduleTypeCategory_None, scf::ScheduleTypeCategory_Parallelizer}));
}

// The loops below `node` as "var:SCHEDULE(children)" ("for var" for a For), in loop-tree order.
std::string loop_tree(analysis::LoopAnalysis& loops, scf::ControlFlowNode* node) {
    const auto& loop = static_cast<const scf::StructuredLoop&>(*node);
    std::string text = loop.element_type() == ElementType_For
                           ? "for " + loop.indvar()->get_name()
                           : loop.indvar()->get_name() + ":" + loop.schedule_type().value();
    const std::vector<scf::ControlFlowNode*> children = loops.children(node);
    for (std::size_t k = 0; k < children.size(); ++k) {
        text += (k == 0 ? "(" : ", ") + loop_tree(loops, children[k]) + (k + 1 == children.size() ? ")" : "");
    }
    return text;
}

TEST(CpuSchedulers, OpenMPCollapsesAboveAUnitStrideInnermostMapAndTheVectoriserTakesIt) {
    // A nest of maps over `vars` (outermost first) around y[index] = x[index] + x[j]; `build`, when set,
    // makes the program instead.
    struct Case {
        const char* name;
        std::vector<std::string> vars;
        std::string index;
        std::string scheduled;
        std::function<void(NestProgram&)> build;
    };
    // A single level whose body holds a map among other statements is not collapsed: the merged loop
    // would run the assignment once per inner iteration, never when the inner map is empty.
    const auto single_level = [](const std::string& index) {
        return [index](NestProgram& p) {
            scf::Map& outer = p.map("i");
            p.assign(outer.root(), "a", "2*i");
            statement(p.builder(), p.map("j", &outer.root()).root(), data_flow::TaskletCode::fp_add, "y",
                      index, {{"x", "j"}, {"x", "j"}});
        };
    };
    // maps i, j around y[out] += x[in] in a reduction k < 3, with a For b < N around the reduction.
    const auto three_tap = [](const std::string& out, const std::string& in, bool symbolic_loop) {
        return [=](NestProgram& p) {
            scf::Sequence* body = &p.map("j", &p.map("i").root()).root();
            if (symbolic_loop) {
                body = &p.loop("b", body).root();
            }
            statement(p.builder(), p.reduce("k", "3", *body).root(), data_flow::TaskletCode::fp_add, "y", out,
                      {{"y", out}, {"x", in}});
        };
    };
    const std::vector<Case> cases = {
        {"one map", {"i"}, "i", "i:CPU_PARALLEL", nullptr},
        {"two maps, inner unit-stride", {"i", "j"}, "i*N + j", "i:CPU_PARALLEL(j:VECTORIZE)", nullptr},
        {"two maps, inner strided", {"i", "j"}, "j*N + i", "i_collapsed0:CPU_PARALLEL", nullptr},
        {"three maps, inner unit-stride",
         {"i", "j", "k"},
         "(i*N + j)*N + k",
         "i_collapsed0:CPU_PARALLEL(k:VECTORIZE)",
         nullptr},
        {"three maps, inner strided",
         {"i", "j", "k"},
         "(k*N + j)*N + i",
         "i_collapsed0:CPU_PARALLEL",
         nullptr},
        {"three maps, the middle one unit-stride",
         {"i", "j", "k"},
         "(i*N + k)*N + j",
         "i_collapsed0:CPU_PARALLEL",
         nullptr},
        {"a for between maps",
         {},
         "",
         "i:CPU_PARALLEL(for k(j:VECTORIZE))",
         [](NestProgram& p) {
             scf::Map& outer = p.map("i");
             statement(p.builder(), p.map("j", &p.loop("k", &outer.root()).root()).root(),
                       data_flow::TaskletCode::fp_add, "y", "i*N + j", {{"y", "i*N + j"}, {"x", "k*N + j"}});
         }},
        {"a single level with a unit-stride map",
         {},
         "",
         "i:CPU_PARALLEL(j:VECTORIZE)",
         single_level("i*N + j")},
        {"a single level with a strided map", {}, "", "i:CPU_PARALLEL(j:VECTORIZE)", single_level("j*N + i")},
        // The vectoriser passes the mark of a loop too short for one vector to the unit-stride map around
        // it, but not past a loop of unknown length, and not to a parallel map.
        {"a 3-tap reduction below a unit-stride map",
         {},
         "",
         "i:CPU_PARALLEL(j:VECTORIZE(k:SEQUENTIAL))",
         three_tap("i*N + j", "i*N + j + k", false)},
        {"a 3-tap reduction below a symbolic loop",
         {},
         "",
         "i:CPU_PARALLEL(j:SEQUENTIAL(for b(k:VECTORIZE)))",
         three_tap("i*N + j", "b*N + j + k", true)},
        {"a 3-tap reduction below a strided map",
         {},
         "",
         "i_collapsed0:CPU_PARALLEL(k:VECTORIZE)",
         three_tap("j*N + i", "j*N + i + k", false)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NestProgram p;
        if (c.build) {
            c.build(p);
        } else {
            scf::Sequence* body = nullptr;
            for (const std::string& var : c.vars) {
                body = &p.map(var, body).root();
            }
            statement(p.builder(), *body, data_flow::TaskletCode::fp_add, "y", c.index,
                      {{"x", c.index}, {"x", "j"}});
        }
        OMPScheduler omp;
        VectorizeScheduler vectorize;
        LoopSchedulingPass pass({&omp, &vectorize}, false);
        EXPECT_TRUE(pass.run_pass(p.builder(), p.manager()));
        auto& loops = p.manager().get<analysis::LoopAnalysis>();
        ASSERT_EQ(loops.outermost_loops().size(), 1u);
        EXPECT_EQ(loop_tree(loops, loops.outermost_loops().front()), c.scheduled);
    }
}

// The values of an assignment block as "name := value" lines in name order.
std::string assignments_text(const scf::ControlFlowNode& node) {
    std::string text;
    if (node.element_type() != ElementType_AssignmentBlock) {
        return "not assignments";
    }
    std::map<std::string, std::string> lines;
    for (const auto& [target, value] : static_cast<const scf::AssignmentBlock&>(node).assignments()) {
        lines[target->get_name()] = value->__str__();
    }
    for (const auto& [name, value] : lines) {
        text += (text.empty() ? "" : "; ") + name + " := " + value;
    }
    return text;
}

// y[dst] = x[src] * x[src2] with single indices that may hold commas (function arguments).
void indexed_statement(NestProgram& p, scf::Sequence& parent, const std::string& dst, const std::string& src,
                       const std::string& src2) {
    scf::Block& block = p.builder().add_block(parent);
    data_flow::Tasklet& tasklet =
        p.builder().add_tasklet(block, data_flow::TaskletCode::fp_mul, "out", {"a", "b"});
    p.builder().add_computational_memlet(block, p.builder().add_access(block, "x"), tasklet, "a", {e(src)});
    p.builder().add_computational_memlet(block, p.builder().add_access(block, "x"), tasklet, "b", {e(src2)});
    p.builder().add_computational_memlet(block, tasklet, "out", p.builder().add_access(block, "y"), {e(dst)});
}

// The index with which the statement's block writes y. The graph's memlets come in no fixed order.
std::string written_index(const scf::ControlFlowNode& node) {
    for (const data_flow::Memlet& memlet : static_cast<const scf::Block&>(node).dataflow().edges()) {
        if (dynamic_cast<const data_flow::AccessNode*>(&memlet.dst()) != nullptr &&
            !memlet.subset().empty()) {
            return memlet.subset().front()->__str__();
        }
    }
    return "";
}

TEST(CollapsedIndexHoisting, RecoversDivisionsThatCannotTrapOncePerIterationAndCallsBeforeTheMap) {
    NestProgram p;
    scf::Map& map = p.add_map("i", "0", "i < max(0, N - 2)*max(0, M)", "i + 1");
    // Divisions by factors of the bound and by constants move to the top of the iteration; one by another
    // symbol, which may be 0 where the loop runs, and one of a value the body writes stay.
    indexed_statement(p, map.root(), "idiv(i, max(0, N - 2))*N + 1", "imod(i, max(0, M))",
                      "imod(idiv(i, max(0, M)), 3)");
    indexed_statement(p, map.root(), "idiv(i, M)", "i", "i");
    p.assign(map.root(), "a", "2*i");
    indexed_statement(p, map.root(), "imod(a, 2)", "i", "i");

    EXPECT_TRUE(hoist_collapsed_indices(p.builder(), p.manager(), map));
    ASSERT_EQ(p.root().size(), 2u);
    EXPECT_EQ(assignments_text(p.root().at(0)),
              "i_bound0 := max(0, M)*max(0, -2 + N); i_extent0 := max(0, -2 + N); i_extent1 := max(0, M)");
    EXPECT_EQ(transformations::testing::header(map), "0 | i < i_bound0 | 1 + i");
    ASSERT_EQ(map.root().size(), 5u);
    EXPECT_EQ(assignments_text(map.root().at(0)), "i_index0 := idiv(i, i_extent0); i_index1 := imod(idiv(i, "
                                                  "i_extent1), 3); i_index2 := imod(i, i_extent1)");
    EXPECT_EQ(written_index(map.root().at(1)), "1 + N*i_index0");
    EXPECT_EQ(written_index(map.root().at(2)), "idiv(i, M)");
    EXPECT_EQ(written_index(map.root().at(4)), "imod(a, 2)");

    // Nothing to recover and a bound without a call: nothing changes.
    NestProgram plain;
    scf::Map& lone = plain.map("i");
    plain.body(lone.root(), "i");
    EXPECT_FALSE(hoist_collapsed_indices(plain.builder(), plain.manager(), lone));
    EXPECT_EQ(plain.root().size(), 1u);
}

TEST(CollapsePass, CollapsesEachListedMapOnceAndKeepsRefusedAndRepeatedEntries) {
    NestProgram p;
    scf::Map& outer = p.map("i");
    scf::Map& inner = p.map("j", &outer.root());
    statement(p.builder(), inner.root(), data_flow::TaskletCode::fp_add, "y", "i*N + j",
              {{"x", "i*N + j"}, {"x", "j"}});
    // A lone map that is already one level deep: CollapseToDepth to depth 1 refuses it.
    scf::Map& lone = p.map("k");
    p.body(lone.root(), "k");

    std::vector<scf::Map*> empty;
    EXPECT_FALSE(CollapsePass(empty, 1).run_pass(p.builder(), p.manager()));
    std::vector<scf::Map*> maps{&outer, &lone, &outer};
    EXPECT_FALSE(CollapsePass(maps, 0).run_pass(p.builder(), p.manager()));
    EXPECT_EQ(maps, (std::vector<scf::Map*>{&outer, &lone, &outer}));

    scf::Map* const old_outer = &outer;
    CountingAnalysis::alive = 0;
    p.manager().get<CountingAnalysis>();
    EXPECT_TRUE(CollapsePass(maps, 1).run_pass(p.builder(), p.manager()));
    EXPECT_EQ(CountingAnalysis::alive, 0);
    auto& loops = p.manager().get<analysis::LoopAnalysis>();
    ASSERT_EQ(loops.loops().size(), 2u);
    EXPECT_EQ(maps[0], loops.loops().front());
    EXPECT_EQ(maps[1], &lone);
    // The repeated entry was not collapsed a second time: it keeps what it held.
    EXPECT_EQ(maps[2], old_outer);
}

}  // namespace
}  // namespace krel::passes::scheduler::testing
