// How schedule uses the target records of its context: which hooks run, in which order with the clean-up
// passes, and what it refuses before the IR changes (remote tuning without a credential). The records here
// are the test's own. Then the steps each stage runs, read from the statistics tree.
#include "krel/python/py_structured_krel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "../compile/compile_fixture.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/compile/tenstorrent_target.h"
#include "krel/compile/vexo_target.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/passes/normalization/normalize.h"
#include "krel/passes/scheduler/loop_scheduler_registry.h"
#include "krel/python/module_startup.h"
#include "krel/remote/rpc_client_settings.h"
#include "krel/serializer/json_serializer.h"
#include "krel/statistics/compile_statistics.h"
#include "krel/symbolic/symbolic.h"
#include "krel/targets/plugin_context.h"
#include "krel/testing/idle_loop_scheduler.h"
#include "krel/testing/tasklet_blocks.h"
#include "krel/testing/thrown_message.h"
#include "krel/testing/transfer_program.h"

// Named, so that unity batches keep its helpers apart from those of other tests.
namespace krel::python::pipelines_test {
namespace {

using vexo::target::TargetOptions;
using vexo::target::VexoTarget;

// What the hooks of the test's records saw, in call order.
std::vector<std::string> calls;

// Adds an empty block at the end of the root: the CPU and GPU clean-ups remove it, nothing else does.
bool adding_empty_block(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager&,
                        const TargetOptions& options) {
    // Joins the requested name and category with blanks: target "cuda" and category "latency" log
    // "library_node_pass cuda latency". The tests compare these lines exactly, so a change of the
    // wording here must be made in their expected lists too.
    calls.push_back("library_node_pass " + options.target + " " + options.category);
    // The root of the test's program grows from one element to two here, and has_empty_block reads
    // that count after schedule returns.
    builder.add_block(builder.subject().root());
    return true;
}

// Says when the scheduling pass starts its run: it asks for the categories once, before any find.
class AnnouncingScheduler : public testing::IdleLoopScheduler {
public:
    std::unordered_set<structured_control_flow::ScheduleTypeCategory> compatible_types() override {
        calls.push_back("loop scheduling");
        // The base class still gives the answer, so the override adds a log entry and leaves the
        // set of categories as it was.
        return IdleLoopScheduler::compatible_types();
    }
};

// Logs when the hook is asked, while the scheduler it returns logs when it is used. The two
// entries let a test tell a record that was asked from a scheduling pass that ran.
std::vector<std::shared_ptr<passes::scheduler::LoopScheduler>> one_scheduler(const TargetOptions& options) {
    calls.push_back("schedulers " + options.target);
    return {std::make_shared<AnnouncingScheduler>()};
}

// Logs the same line as one_scheduler but hands back no AnnouncingScheduler, so "loop scheduling"
// cannot appear in the log of a target with this hook.
std::vector<std::shared_ptr<passes::scheduler::LoopScheduler>> no_schedulers(const TargetOptions& options) {
    calls.push_back("schedulers " + options.target);
    return {};
}

constexpr int kVersion = vexo::target::kVexoTargetVersion;
// The fields are set by position: version, name, two hooks left null, the library-node hook, the
// schedulers hook. The records are namespace constants because the context keeps raw pointers to
// them.
const VexoTarget sequential_record{kVersion, "sequential",        nullptr,
                                   nullptr,  &adding_empty_block, &no_schedulers};
// Equal to plain_record in everything but its name. A difference between the two in the clean-up
// case table can therefore come only from the target's name, not from the record.
const VexoTarget cuda_record{kVersion, "cuda", nullptr, nullptr, &adding_empty_block, nullptr};
const VexoTarget plain_record{kVersion, "plain", nullptr, nullptr, &adding_empty_block, nullptr};
// Both hooks are set, so when neither runs the cause is the version number and not a null pointer.
const VexoTarget old_record{0, "old", nullptr, nullptr, &adding_empty_block, &one_scheduler};
// Version 1 has no schedulers hook: it is not even asked.
const VexoTarget version_one_record{1, "one", nullptr, nullptr, &adding_empty_block, &one_scheduler};
// Differs from version_one_record in version and name alone, which makes the pair show that the
// version decides whether the schedulers hook is asked.
const VexoTarget scheduling_record{kVersion, "scheduling",        nullptr,
                                   nullptr,  &adding_empty_block, &one_scheduler};
// Carries a working hook and the current version, so that a silent run for "none" must come from
// the name itself.
const VexoTarget none_record{kVersion, "none", nullptr, nullptr, &adding_empty_block, nullptr};

// Fixture for the hook tests: it hands each program a context filled with the records above.
// googletest builds a new fixture object for each test, so the context starts afresh, while the
// log is a global and has to be emptied by hand.
class Schedule : public ::testing::Test {
protected:
    void SetUp() override {
        // The log outlives the fixture, so entries of an earlier test in the same process would
        // otherwise show up in this one. Tests that loop over cases clear it again for each case,
        // since SetUp runs once per test.
        calls.clear();
        for (const VexoTarget* record : {&sequential_record, &cuda_record, &plain_record, &old_record,
                                         &version_one_record, &scheduling_record, &none_record}) {
            // Keyed by the record's own name, so a new record is reachable in schedule as soon as
            // it joins the list above.
            context_.targets[record->name] = record;
        }
        // One record under two keys. The hook must still log "openmp", which shows that the
        // options carry the requested name and not the name field of the record.
        context_.targets["openmp"] = &sequential_record;
        // A key that exists with a null record, as opposed to "nobody", which has no key at all.
        // Both have to be handled without reading through the pointer.
        context_.targets["null"] = nullptr;
    }

    // A program of one non-empty block, held with the test's context.
    std::unique_ptr<PyStructuredKREL> program() {
        builder::StructuredKRELBuilder builder("p", FunctionType_CPU);
        builder.add_container("n", types::Scalar(types::PrimitiveType::Int64), true);
        builder.add_container("m", types::Scalar(types::PrimitiveType::Int64));
        // Gives the block some content. The root must hold exactly one element before schedule, or
        // the count in has_empty_block loses its meaning.
        builder.add_assignments_at(builder.subject().root(), -10,
                                   {{symbolic::symbol("m"), symbolic::symbol("n")}});
        // The builder gives its program away here and must not be used afterwards.
        return std::make_unique<PyStructuredKREL>(builder.move(), context_);
    }

    plugins::Context context_{};
};

// Whether the empty block that adding_empty_block appends is still there, after the one assignment.
bool has_empty_block(PyStructuredKREL& program) {
    // Judges by number alone: 2 means the assignment and the appended block, 1 means that a
    // clean-up took the appended one. A program with a different number of root elements would
    // need another test here.
    return program.root().size() == 2;
}

// Runs each case on a new program and checks two things apart: the hook's log entry, and whether
// the block it appended survived. The survival of that block is how a clean-up becomes visible
// without looking into the passes.
TEST_F(Schedule, TheLibraryNodeHookRunsOnceAndOnlyTheCpuAndGpuTargetsCleanUpAfterIt) {
    struct Case {
        std::string target;
        bool schedule_loops;
        bool cleaned;
    };
    // The two "sequential" rows show that the CPU clean-up does not depend on loop scheduling,
    // while the two "cuda" rows show that the GPU one does. The "plain" row has its loops
    // scheduled and still keeps the block.
    for (const Case& c : std::vector<Case>{{"sequential", true, true},
                                           {"sequential", false, true},
                                           {"openmp", true, true},
                                           {"cuda", true, true},
                                           // The GPU clean-up belongs to loop scheduling.
                                           {"cuda", false, false},
                                           {"plain", true, false}}) {
        SCOPED_TRACE(c.target + (c.schedule_loops ? " scheduling loops" : ""));
        calls.clear();
        auto held = program();
        held->schedule(TargetOptions{c.target, "latency", false, false}, c.schedule_loops);
        // Counts one entry instead of comparing the whole log, because "sequential" with loop
        // scheduling also logs that its schedulers were asked for.
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "library_node_pass " + c.target + " latency"), 1);
        // The expectation is turned round: a cleaned case must no longer have the block.
        EXPECT_EQ(has_empty_block(*held), !c.cleaned);
        held->validate();
    }
}

TEST_F(Schedule, RecordsWithoutUsableHooksAreSkippedAndOnlyAMissingRecordWarns) {
    // Three ways to have no usable record: a version that is too low, a null pointer under an
    // existing key, and no key.
    for (const std::string target : {"old", "null", "nobody"}) {
        SCOPED_TRACE(target);
        calls.clear();
        auto held = program();
        // The serialized program serves as a snapshot. Equal text afterwards shows that nothing
        // was changed, including changes that no hook would have logged.
        const std::string before = held->to_json();
        ::testing::internal::CaptureStderr();
        held->schedule(target, "", false);
        const std::string warning = ::testing::internal::GetCapturedStderr();
        // Covers both hooks, so "old" is not asked for its schedulers either, although its record
        // names them.
        EXPECT_TRUE(calls.empty());
        EXPECT_EQ(held->to_json(), before);
        // The null record and the absent one must give the same message with their own name in it,
        // for example "[WARNING] Target 'nobody' is unknown, ignoring!". The comparison is exact,
        // so any further output on stderr fails too.
        EXPECT_EQ(warning,
                  target == "old" ? "" : "[WARNING] Target '" + target + "' is unknown, ignoring!\n");
    }
}

TEST_F(Schedule, TheTargetNoneRunsNoHookEvenWithARecord) {
    auto held = program();
    const std::string before = held->to_json();
    // Loop scheduling is asked for as well, and the program must still come out unchanged.
    held->schedule(TargetOptions{"none", "", true, false}, true);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(held->to_json(), before);
}

TEST_F(Schedule, TheRecordsSchedulersRunAfterTheLibraryNodeHookAndTheCleanUp) {
    auto held = program();
    held->schedule("scheduling", "", false);
    // The schedulers are fetched first, before the hook changes the program, yet they are put to
    // use last. Comparing the whole log fixes this order and also rules out a second call of
    // either hook.
    EXPECT_EQ(calls, (std::vector<std::string>{"schedulers scheduling", "library_node_pass scheduling ",
                                               "loop scheduling"}));
}

// Compares the complete log in each case, so both a hook that is missing and one that runs without
// need are caught.
TEST_F(Schedule, SchedulersAreAskedForOnlyWhenLoopsAreScheduledByARecordThatHasThem) {
    struct Case {
        std::string target;
        bool schedule_loops;
        // Hides the global log inside the struct: c.calls is the expected list, and plain calls in
        // the loop below is what the hooks wrote.
        std::vector<std::string> calls;
    };
    // The first row has a usable schedulers hook but does not schedule loops, the second schedules
    // loops but has too low a version, and the third is asked and answers with an empty list.
    for (const Case& c : std::vector<Case>{
             {"scheduling", false, {"library_node_pass scheduling "}},
             {"one", true, {"library_node_pass one "}},
             // An empty list is no refusal: the target runs as one without schedulers.
             {"sequential", true, {"schedulers sequential", "library_node_pass sequential "}},
         }) {
        SCOPED_TRACE(c.target);
        calls.clear();
        auto held = program();
        held->schedule(TargetOptions{c.target, "", false, false}, c.schedule_loops);
        EXPECT_EQ(calls, c.calls);
    }
}

TEST_F(Schedule, RemoteTuningWithoutACredentialIsRefusedBeforeAnyHook) {
    using vexo::compile::testing::ScopedEnv;
    // Declared before the environment objects and thus destroyed after them, so the directory
    // exists for as long as HOME names it. It keeps a token in the real home directory from
    // changing the result.
    vexo::compile::testing::TempDir home;
    ScopedEnv home_variable("HOME", home.path().c_str());
    ScopedEnv job("VEXO_JOB_TOKEN", nullptr);
    ScopedEnv access("VEXO_ACCESS_TOKEN", "");
    // Points the process-wide client settings at a file that this test does not create, so that a
    // session of the user's own cannot stand in for the missing token.
    passes::rpc::rpc_client_settings().session_file = home / "no_session";
    // A CPU target, a GPU target and one without a record: the refusal has to come whatever the
    // lookup of the target would find.
    for (const std::string target : {"sequential", "cuda", "nobody"}) {
        SCOPED_TRACE(target);
        calls.clear();
        auto held = program();
        const std::string before = held->to_json();
        ::testing::internal::CaptureStderr();
        // The last argument asks for remote tuning. This form of schedule takes plain strings and
        // schedules loops without being told to, unlike the form with TargetOptions, where the
        // caller says so.
        EXPECT_EQ(
            testing::thrown_message<std::runtime_error>([&] { held->schedule(target, "", true); }),
            "VEXO access token not found. Please set VEXO_JOB_TOKEN or VEXO_ACCESS_TOKEN, or place a token "
            "in $HOME/.config/vexo/token");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_TRUE(calls.empty());
        // The refusal must leave the program as it was, so that a caller can supply a token and
        // use the same object again.
        EXPECT_EQ(held->to_json(), before);
    }
    // The settings are shared by the whole process, so the defaults are put back for the tests
    // that follow.
    passes::rpc::rpc_client_settings() = passes::rpc::RpcClientSettings();
}

}  // namespace
}  // namespace krel::python::pipelines_test

namespace krel::python::pipelines_test {
namespace {

// Statistics on for one test; the process-wide tree is left empty and off again.
class StageOrder : public ::testing::Test {
protected:
    // Empties the tree before recording starts. Scopes left by earlier tests would add roots, and
    // stage_steps accepts exactly one.
    void SetUp() override {
        // The programs use the process-wide context, as in the module: filled here, so that the steps do
        // not depend on whether an earlier test of the same process filled it.
        fill_plugin_registries();
        passes::CompileStatistics::instance().clear();
        passes::CompileStatistics::enabled_ = true;
    }
    // googletest calls this after a fatal assertion too, so a failed test does not leave recording
    // switched on for the next one.
    void TearDown() override {
        passes::CompileStatistics::enabled_ = false;
        passes::CompileStatistics::instance().clear();
    }

    // A loop over an array and a statement after it, held with the default context.
    static std::unique_ptr<PyStructuredKREL> program() { return PyStructuredKREL::parse(program_text()); }

    // Returns text instead of a program, so that each caller can parse its own copy, edit it
    // first, or attach it to a context of its choice.
    static std::string program_text() {
        builder::StructuredKRELBuilder builder("p", FunctionType_CPU);
        const types::Scalar real(types::PrimitiveType::Double);
        builder.add_container("n", types::Scalar(types::PrimitiveType::Int64), true);
        builder.add_container("i", types::Scalar(types::PrimitiveType::Int64));
        builder.add_container("A", types::Pointer(real), true);
        builder.add_container("s", real, true);
        // The loop runs i from 0 to n - 1 and adds s to A[i]; the statement after it stores A[0]
        // in s. With n = 3, A = {1, 2, 3} and s = 10, the array becomes {11, 12, 13} and s becomes
        // 11.
        auto& loop = builder.add_for(builder.subject().root(), symbolic::symbol("i"),
                                     symbolic::Lt(symbolic::symbol("i"), symbolic::symbol("n")),
                                     symbolic::zero(), symbolic::add(symbolic::symbol("i"), symbolic::one()));
        testing::add_computation(builder, loop.root(), data_flow::TaskletCode::fp_add, "A", "i",
                                 {{"A", "i"}, {"s", ""}});
        testing::add_computation(builder, builder.subject().root(), data_flow::TaskletCode::assign, "s", "",
                                 {{"A", "0"}});
        return PyStructuredKREL(builder.move()).to_json();
    }

    // The loop program with the array A renamed to a container nobody declared: a pass that asks for its
    // type fails part-way.
    static std::unique_ptr<PyStructuredKREL> failing_program() {
        std::string text = program_text();
        // Relies on the JSON being written without blanks, as the search text has none. The search
        // can resume at the same position because the replaced text no longer matches.
        for (std::size_t at = text.find("\"data\":\"A\""); at != std::string::npos;
             at = text.find("\"data\":\"A\"", at)) {
            // The search text is 10 characters long and so is its replacement; a name of another
            // length would need a new count here.
            text.replace(at, 10, "\"data\":\"Z\"");
        }
        // Parsing must still succeed, since the tests expect the exception from the stage and not
        // from here.
        return PyStructuredKREL::parse(text);
    }
};

// The pass and pipeline scopes right under the only stage scope, one line each ("Pass X", "Pipeline Y");
// a pipeline's line lists the passes it ran, each once, in the order of their first run.
std::vector<std::string> stage_steps(const std::string& stage) {
    // Flattens the recorded tree into text lines that a test can compare at once. It needs a tree
    // with a single root, so callers clear the statistics before each stage they inspect.
    const auto& roots = passes::CompileStatistics::instance().roots();
    EXPECT_EQ(passes::CompileStatistics::instance().current(), nullptr) << "a scope was left open";
    // Reports the failure and returns an empty list, because googletest's fatal assertions cannot
    // be used in a function that returns a value. A caller that compares two results must
    // therefore also check that they are not empty.
    if (roots.size() != 1 || roots[0]->name != stage || roots[0]->category != "Stage") {
        ADD_FAILURE() << "expected the one stage scope " << stage;
        return {};
    }
    std::vector<std::string> steps;
    for (const auto& child : roots[0]->children) {
        // Scopes of other categories are left out, so they can come and go without breaking the
        // expected lists.
        if (child->category != "Pass" && child->category != "Pipeline") {
            continue;
        }
        std::string line = child->category + " " + child->name;
        if (child->category == "Pipeline") {
            std::vector<std::string> passes;
            // Looks one level down only. Runs named A, B, A under a pipeline P give "Pipeline P: A
            // B", which keeps the line the same however many rounds the pipeline needed.
            for (const auto& run : child->children) {
                if (run->category == "Pass" &&
                    std::find(passes.begin(), passes.end(), run->name) == passes.end()) {
                    passes.push_back(run->name);
                }
            }
            line += ":";
            for (const std::string& pass : passes) {
                line += " " + pass;
            }
        }
        // Repeats are dropped within a pipeline but not between steps: a pass that runs twice
        // directly under the stage gives two lines.
        steps.push_back(line);
    }
    return steps;
}

TEST_F(StageOrder, NormalizeRunsTheStepsOfItsMode) {
    const std::vector<std::string> fusion = {
        "Pipeline Stride Minimization: StrideMinimization",
        "Pass LoopFusionPass",
        "Pass DeadDataElimination",
        "Pipeline DeadCodeElimination: DeadCFGElimination SequenceFusion",
        "Pipeline BlockFusion: BlockFusion",
        "Pass MemoryDependency",
        "Pass DeadDataElimination",
        "Pass TaskletFusion",
        "Pipeline MapFusion: MapFusion BlockFusion DeadDataElimination DeadCFGElimination",
        "Pipeline Reduction Interchange: AccumulatorToElement PerfectLoopDistribution StrideMinimization "
        "ColumnWalkInterchange",
    };
    auto held = program();
    // The expected list holds for the fusion mode alone, so the test stops here if a parsed
    // program does not start in it.
    ASSERT_TRUE(held->enable_fusion());
    held->normalize();
    EXPECT_EQ(stage_steps("normalize"), fusion);

    // Without this the second run would add another root, and stage_steps would reject the tree.
    passes::CompileStatistics::instance().clear();
    // Calls the normalization directly, with fusion off. The stage scope is expected here as well,
    // so it does not depend on going through the Python-facing object.
    passes::normalization::normalize(program()->krel(), false);
    EXPECT_EQ(
        stage_steps("normalize"),
        std::vector<std::string>{
            "Pipeline Loop Normalization: AccumulatorToElement PerfectLoopDistribution StrideMinimization "
            "ColumnWalkInterchange"});
}

TEST_F(StageOrder, ExpandSimplifyAndScheduleRunTheirStepsInOrder) {
    const std::string dead_data = "Pass DeadDataElimination";
    const std::string dead_code = "Pipeline DeadCodeElimination: DeadCFGElimination SequenceFusion";
    const std::string constants = "Pipeline ConstantElimination: ConstantPropagation DeadDataElimination";
    const std::string dataflow = "Pipeline DataflowSimplification: BlockFusion TaskletFusion SequenceFusion";
    // The same pass shows up in two shapes: as the one member of this pipeline and, in the
    // constant below, as a direct step of the stage.
    const std::string symbolic = "Pipeline SymbolicSimplification: SymbolPropagation";
    const std::string propagation = "Pass SymbolPropagation";
    const std::string loop_normal_form = "Pass LoopNormalForm";
    const std::string hoisting = "Pass BlockHoisting";
    struct Case {
        std::string stage;
        std::function<void(PyStructuredKREL&)> run;
        std::vector<std::string> steps;
    };
    // Order and repeats both count. The clean-up steps in "simplify" are not one fixed group:
    // after type minimization dead code goes before dead data, and after the memory-dependency
    // pass dead code is absent. For the CPU targets the clean-up stands before loop scheduling,
    // for the GPU targets after it.
    const std::vector<Case> cases = {
        {"expand",
         [](PyStructuredKREL& held) { held.expand(); },
         {"Pipeline LocalBufferReusePipeline: LocalBufferReuseN", "Pipeline EinsumExpansion: EinsumExpansion",
          "Pass LibraryNodeExpansionPass", "Pass TensorToPointerConversion", "Pass DotExpansion"}},
        {"simplify",
         [](PyStructuredKREL& held) { held.simplify(); },
         {"Pass SymbolPromotion",
          dataflow,
          dead_data,
          dead_code,
          constants,
          symbolic,
          dead_data,
          dead_code,
          constants,
          "Pass CommonAssignmentElimination",
          dead_data,
          dead_code,
          constants,
          symbolic,
          "Pass WhileToForConversion",
          propagation,
          "Pass ConditionElimination",
          loop_normal_form,
          propagation,
          dead_data,
          dead_code,
          constants,
          "Pipeline MemletCombine: ReferencePropagation DeadReferenceElimination ByteReferenceElimination "
          "TrivialReferenceConversion",
          hoisting,
          "Pass IteratorToIndvar",
          loop_normal_form,
          "Pass TypeMinimization",
          "Pass TypeMinimization",
          propagation,
          dead_code,
          dead_data,
          constants,
          "Pass ForClassification",
          hoisting,
          dead_data,
          dead_code,
          constants,
          dataflow,
          "Pass LoopFusionPass",
          dead_data,
          dead_code,
          constants,
          "Pipeline BlockFusion: BlockFusion",
          "Pass MemoryDependency",
          dead_data,
          constants,
          "Pass TaskletFusion",
          "Pipeline MapFusion: MapFusion BlockFusion DeadDataElimination DeadCFGElimination"}},
        {"schedule",
         [](PyStructuredKREL& held) { held.schedule("sequential", "", false); },
         {propagation, dead_data, dead_code, "Pass LoopSchedulingPass"}},
        {"schedule",
         [](PyStructuredKREL& held) { held.schedule("openmp", "", false); },
         {propagation, dead_data, dead_code, "Pass LoopSchedulingPass"}},
        {"schedule",
         [](PyStructuredKREL& held) { held.schedule("cuda", "", false); },
         {"Pass CudaLibraryNodeRewriterPass", "Pass LoopSchedulingPass", "Pass HostLoopResidency",
          "Pass DataTransferMinimization", "Pass DeviceBufferReuse", dead_data, "Pass DeadCFGElimination",
          "Pass ReferencePropagation", "Pass DeadReferenceElimination", "Pass ReferencePropagation",
          "Pass DeadReferenceElimination", "Pass DeadCFGElimination"}},
        {"schedule",
         [](PyStructuredKREL& held) { held.schedule("rocm", "", false); },
         {"Pass RocmLibraryNodeRewriterPass", "Pass LoopSchedulingPass", "Pass HostLoopResidency",
          "Pass DataTransferMinimization", "Pass DeviceBufferReuse", dead_data, "Pass DeadCFGElimination",
          "Pass ReferencePropagation", "Pass DeadReferenceElimination", "Pass ReferencePropagation",
          "Pass DeadReferenceElimination", "Pass DeadCFGElimination"}},
        // A target without a record runs neither clean-up; the loop-scheduling pass runs, with no scheduler.
        {"schedule",
         [](PyStructuredKREL& held) { held.schedule("nobody", "", false); },
         {"Pass LoopSchedulingPass"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stage);
        passes::CompileStatistics::instance().clear();
        // Each stage changes its program, so every case starts from a new one.
        auto held = program();
        ::testing::internal::CaptureStderr();
        // Output on stderr is captured and dropped; the "nobody" case prints its unknown-target
        // warning here.
        c.run(*held);
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(stage_steps(c.stage), c.steps);
        held->validate();
    }
}

// The promotion stage: the promotion pass, and only after a change the clean-up twice, all under the
// stage scope "promote_device_residency".
TEST_F(StageOrder, PromoteDeviceResidencyCleansUpTwiceOnlyAfterAPromotion) {
    const std::vector<std::string> round = {"Pass ReferencePropagation",     "Pass DeadReferenceElimination",
                                            "Pass DataTransferMinimization", "Pass DeviceBufferReuse",
                                            "Pass DeadDataElimination",      "Pass DeadCFGElimination"};
    // One promotion line and two rounds of six make 13 expected lines.
    std::vector<std::string> promoted{"Pass DeviceResidentArgPromotionPass"};
    promoted.insert(promoted.end(), round.begin(), round.end());
    promoted.insert(promoted.end(), round.begin(), round.end());
    // The second case adds a read of B. The promotion must then report no change, and the list
    // ends after its first line.
    for (const bool host_use : {false, true}) {
        SCOPED_TRACE(host_use);
        passes::CompileStatistics::instance().clear();
        krel::testing::transfers::TransferProgram p;
        p.upload(p.root, "A", "dA");
        p.write(p.root, "dA");
        p.download(p.root, "dA", "A");
        if (host_use) {
            p.read(p.root, "B");
        }
        PyStructuredKREL held(p.builder.move());
        // The return value and the recorded steps have to agree: true goes with both clean-up
        // rounds, false with none.
        EXPECT_EQ(held.promote_device_residency(false), !host_use);
        EXPECT_EQ(stage_steps("promote_device_residency"),
                  host_use ? std::vector<std::string>{"Pass DeviceResidentArgPromotionPass"} : promoted);
        held.validate();
    }
}

// The Tenstorrent record has no expansion hook, and its library-node hook runs its mapping pass directly,
// outside the statistics; scheduling cleans up after neither the CPU nor the GPU way.
TEST_F(StageOrder, TheTenstorrentRecordExpandsAsATargetWithoutHookAndSchedulesWithoutCleanUp) {
    plugins::Context context{};
    context.targets["tenstorrent"] = &tenstorrent::tenstorrent_target;
    // Takes the context by reference and builds programs that use it instead of the process-wide
    // one. The context is declared first, so it outlives them.
    const auto held_in_context = [&context] {
        return std::make_unique<PyStructuredKREL>(
            serializer::JSONSerializer().deserialize(nlohmann::json::parse(program_text())), context);
    };
    std::vector<std::vector<std::string>> expanded;
    for (const std::string target : {"none", "tenstorrent"}) {
        passes::CompileStatistics::instance().clear();
        auto held = held_in_context();
        held->expand(target, "");
        expanded.push_back(stage_steps("expand"));
    }
    EXPECT_EQ(expanded[0], expanded[1]);
    // Two empty lists would be equal as well, and stage_steps returns one when it fails, so the
    // comparison above needs this check.
    EXPECT_FALSE(expanded[0].empty());

    passes::CompileStatistics::instance().clear();
    auto held = held_in_context();
    held->schedule("tenstorrent", "", false);
    EXPECT_EQ(stage_steps("schedule"), std::vector<std::string>{"Pass LoopSchedulingPass"});
    held->validate();
}

// The GPU records' own expansions run before the generic one; the CPU records have none.
TEST_F(StageOrder, TheGpuRecordsExpandFirstWithTheirOwnPass) {
    plugins::Context context{};
    vexo::target::register_builtin_targets(context);
    std::vector<std::vector<std::string>> expanded;
    // The order matters below: index 0 is the baseline without a target, 1 a CPU target, 2 and 3
    // the GPU targets.
    for (const std::string target : {"none", "openmp", "cuda", "rocm"}) {
        passes::CompileStatistics::instance().clear();
        PyStructuredKREL held(serializer::JSONSerializer().deserialize(nlohmann::json::parse(program_text())),
                              context);
        held.expand(target, "");
        expanded.push_back(stage_steps("expand"));
        held.validate();
    }
    EXPECT_FALSE(expanded[0].empty());
    EXPECT_EQ(expanded[1], expanded[0]);
    for (std::size_t i : {2, 3}) {
        // Must be fatal: front() and begin() + 1 are undefined on an empty vector.
        ASSERT_FALSE(expanded[i].empty());
        EXPECT_EQ(expanded[i].front(), i == 2 ? "Pass CudaExpansion" : "Pass RocmExpansion");
        // Without its first line the GPU list must equal the baseline, so a baseline of five lines
        // means six for the GPU.
        EXPECT_EQ(std::vector<std::string>(expanded[i].begin() + 1, expanded[i].end()), expanded[0]);
    }
}

TEST_F(StageOrder, AStageThatThrowsClosesItsScopes) {
    const std::vector<std::pair<std::string, std::function<void(PyStructuredKREL&)>>> stages = {
        {"simplify",
         [](PyStructuredKREL& held) {
             held.simplify();
         }},
        {"normalize",
         [](PyStructuredKREL& held) {
             held.normalize();
         }},
    };
    for (const auto& [stage, run] : stages) {
        SCOPED_TRACE(stage);
        passes::CompileStatistics::instance().clear();
        // Built outside the throw check, so an exception from parsing fails the test instead of
        // passing for one from the stage.
        auto held = failing_program();
        EXPECT_THROW(run(*held), InvalidKRELException);
        // The scopes must be closed while the exception unwinds, since nothing after the failing
        // pass gets to run.
        EXPECT_EQ(passes::CompileStatistics::instance().current(), nullptr);
        ASSERT_EQ(passes::CompileStatistics::instance().roots().size(), 1u);
        EXPECT_EQ(passes::CompileStatistics::instance().roots()[0]->name, stage);
        // The next stage is a scope of its own, not one inside the failed stage.
        program()->normalize();
        // The tree is deliberately not cleared in between. One root is the failed stage and the
        // other the new normalize; had the failed scope stayed open, the new one would hang below
        // it and the count would still be 1.
        EXPECT_EQ(passes::CompileStatistics::instance().roots().size(), 2u);
    }
}

}  // namespace
}  // namespace krel::python::pipelines_test
