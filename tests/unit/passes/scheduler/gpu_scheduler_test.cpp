// The CUDA and ROCm loop schedulers on small nests, IR only: which nests they offload (the map-nest rule,
// the nest filter, the offload test with and without unknown sizes), the collapse of a nest to two map
// levels, the loops handed to the kernel shaping and the shaping passes one run makes, read from its
// statistics scopes; under a recorder a refusal raises and changes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "../../transformations/loop_fixture.h"
#include "krel/analysis/loop_analysis.h"
#include "krel/passes/scheduler/loop_scheduling_pass.h"
#include "krel/statistics/compile_statistics.h"
#include "krel/targets/cuda/cuda_scheduler.h"
#include "krel/targets/rocm/rocm_scheduler.h"
#include "krel/testing/thrown_message.h"
#include "krel/transformations/recorder.h"
#include "krel/transformations/transformation_exceptions.h"

namespace krel::passes::scheduler::gpu_testing {
namespace {

using transformations::testing::LoopProgram;
using transformations::testing::statement;
namespace scf = structured_control_flow;

const types::Pointer kReals(transformations::testing::kReal);

// f(N, x, y) with the integer locals i, j, k.
class GpuNest : public LoopProgram {
public:
    GpuNest() : LoopProgram({"N"}, {"i", "j", "k"}) {
        builder().add_container("x", kReals, true);
        builder().add_container("y", kReals, true);
    }
    // A map over var < end (a number or "N").
    scf::Map& map(const std::string& var, const std::string& end, scf::Sequence* parent = nullptr) {
        return add_map(var, "0", var + " < " + end, var + " + 1", parent);
    }
    void body(scf::Sequence& sequence, const std::string& index) {
        statement(builder(), sequence, data_flow::TaskletCode::fp_add, "y", index,
                  {{"x", index}, {"x", index}});
    }
};

// Remembers the schedule of every loop it is handed for the shaping, then shapes as the target does.
template <class Scheduler> class WatchedScheduler : public Scheduler {
public:
    std::vector<std::string> shaped;
    bool shaping_called = false;
    void post_schedule(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& am,
                       std::vector<scf::StructuredLoop*>& loops) override {
        shaping_called = true;
        for (const scf::StructuredLoop* loop : loops) {
            shaped.push_back(loop->indvar()->get_name() + ":" + loop->schedule_type().value());
        }
        Scheduler::post_schedule(builder, am, loops);
    }
};

// The loops of the function as "var:SCHEDULE(children)", outermost first.
std::string loop_tree(analysis::LoopAnalysis& loops, scf::ControlFlowNode* node) {
    const auto& loop = static_cast<const scf::StructuredLoop&>(*node);
    std::string text = loop.indvar()->get_name() + ":" + loop.schedule_type().value();
    const std::vector<scf::ControlFlowNode*> children = loops.children(node);
    for (std::size_t k = 0; k < children.size(); ++k) {
        text += (k == 0 ? "(" : ", ") + loop_tree(loops, children[k]) + (k + 1 == children.size() ? ")" : "");
    }
    return text;
}

std::string loop_forest(GpuNest& p) {
    auto& loops = p.manager().get<analysis::LoopAnalysis>();
    std::string text;
    for (scf::ControlFlowNode* top : loops.outermost_loops()) {
        text += (text.empty() ? "" : " ") + loop_tree(loops, top);
    }
    return text;
}

// Statistics on for one test; the process-wide tree is left empty and off again.
class GpuSchedulers : public ::testing::Test {
protected:
    void SetUp() override {
        CompileStatistics::instance().clear();
        CompileStatistics::enabled_ = true;
    }
    void TearDown() override {
        CompileStatistics::enabled_ = false;
        CompileStatistics::instance().clear();
    }
    // The pass scopes below the scheduling pass's own, in the order they opened.
    static std::vector<std::string> passes_run() {
        std::vector<std::string> names;
        const std::function<void(const HierarchicalStatistics::Node&)> walk =
            [&](const HierarchicalStatistics::Node& node) {
                for (const auto& child : node.children) {
                    if (child->category == "Pass") {
                        names.push_back(child->name);
                    }
                    walk(*child);
                }
            };
        for (const auto& root : CompileStatistics::instance().roots()) {
            walk(*root);
        }
        return names;
    }
};

struct NestCase {
    const char* name;
    std::function<void(GpuNest&)> build;
    bool offload_unknown_sizes;
    // The loops after a "cuda" run, and the loops the shaping was handed (empty: it was not called).
    std::string after;
    std::vector<std::string> shaped;
};

TEST_F(GpuSchedulers, OffloadWhatTheNestRuleAndTheOffloadTestAccept) {
    const std::vector<NestCase> cases = {
        {"a two-level map nest of constant counts",
         [](GpuNest& p) { p.body(p.map("j", "64", &p.map("i", "100").root()).root(), "i*64 + j"); },
         false,
         "i:CUDA(j:CUDA)",
         {"i:CUDA"}},
        {"three perfectly nested maps become two levels",
         [](GpuNest& p) {
             scf::Map& i = p.map("i", "10");
             p.body(p.map("k", "12", &p.map("j", "11", &i.root()).root()).root(), "i*132 + j*12 + k");
         },
         false,
         "i_collapsed0:CUDA(k:CUDA)",
         {"i_collapsed0:CUDA"}},
        // Merged before the offload, the recovered indices would divide by N and leave the accesses
        // without an extent: the nest is offloaded as written, then its kernel collapsed.
        {"three perfectly nested maps of symbolic counts become two levels in their kernel",
         [](GpuNest& p) {
             scf::Map& i = p.map("i", "N");
             p.body(p.map("k", "N", &p.map("j", "N", &i.root()).root()).root(), "(i*N + j)*N + k");
         },
         false,
         "i_collapsed0:CUDA(k:CUDA)",
         {"i:CUDA"}},
        // Merged, the two levels would run the statement between them once per inner iteration, never
        // for an empty inner map. The outer map is the kernel; on the next thread dimension the inner map
        // would have every thread along it write y[i].
        {"a statement between two map levels keeps the nest as it is",
         [](GpuNest& p) {
             p.builder().add_container("z", kReals, true);
             scf::Map& i = p.map("i", "N");
             p.body(i.root(), "i");
             statement(p.builder(), p.add_map("j", "1", "j < N", "j + 1", &i.root()).root(),
                       data_flow::TaskletCode::fp_add, "z", "i*N + j", {{"x", "i"}, {"x", "i"}});
         },
         false,
         "i:CUDA(j:SEQUENTIAL)",
         {"i:CUDA"}},
        {"a vectorised loop anywhere in the nest leaves it alone",
         [](GpuNest& p) {
             scf::Map& j = p.map("j", "64", &p.map("i", "100").root());
             p.builder().update_schedule_type(
                 j, scf::ScheduleType("VECTORIZE", scf::ScheduleTypeCategory_Vectorizer));
             p.body(j.root(), "i*64 + j");
         },
         false,
         "i:SEQUENTIAL(j:VECTORIZE)",
         {}},
        // The flag reaches the offload test, whose argument sizes come out the same either way: a symbolic
        // count gives a symbolic copy size, known whatever the flag.
        {"a symbolic count without unknown sizes",
         [](GpuNest& p) { p.body(p.map("i", "N").root(), "i"); },
         false,
         "i:CUDA",
         {"i:CUDA"}},
        {"a symbolic count with unknown sizes",
         [](GpuNest& p) { p.body(p.map("i", "N").root(), "i"); },
         true,
         "i:CUDA",
         {"i:CUDA"}},
        {"a For around a single map is left alone",
         [](GpuNest& p) {
             p.body(p.map("j", "64", &p.add_for("i", "0", "i < 8", "i + 1").root()).root(), "j");
         },
         false,
         "i:SEQUENTIAL(j:SEQUENTIAL)",
         {}},
    };
    for (const NestCase& c : cases) {
        SCOPED_TRACE(c.name);
        CompileStatistics::instance().clear();
        GpuNest p;
        c.build(p);
        WatchedScheduler<CUDAScheduler> cuda;
        LoopSchedulingPass pass({&cuda}, c.offload_unknown_sizes);
        EXPECT_EQ(pass.run(p.builder(), p.manager(), false), !c.shaped.empty());
        EXPECT_EQ(loop_forest(p), c.after);
        EXPECT_EQ(cuda.shaping_called, !c.shaped.empty());
        EXPECT_EQ(cuda.shaped, c.shaped);
        EXPECT_NO_THROW(p.function().validate());
        // The shaping passes run once per run that offloaded something, never otherwise.
        const auto passes = passes_run();
        for (const char* shaping : {"GPULoopReorderingPass", "GPUNestedParallelizationPass", "GPUTilingPass",
                                    "CudaLibraryNodeTransferExtractionPass"}) {
            EXPECT_EQ(std::count(passes.begin(), passes.end(), shaping), c.shaped.empty() ? 0 : 1) << shaping;
        }
    }
    using Categories = std::unordered_set<scf::ScheduleTypeCategory>;
    EXPECT_EQ(CUDAScheduler().compatible_types(), Categories{scf::ScheduleTypeCategory_None});
    EXPECT_EQ(ROCMScheduler().compatible_types(), Categories{scf::ScheduleTypeCategory_None});
}

// "var:dimension/block" for each loop of the function scheduled `value`, in pre-order.
std::string thread_shape(GpuNest& p, const std::string& value) {
    std::string text;
    std::vector<scf::ControlFlowNode*> pending = p.manager().get<analysis::LoopAnalysis>().outermost_loops();
    std::reverse(pending.begin(), pending.end());
    while (!pending.empty()) {
        auto* loop = static_cast<scf::StructuredLoop*>(pending.back());
        pending.pop_back();
        const auto& properties = loop->schedule_type().properties();
        if (loop->schedule_type().value() == value) {
            text += (text.empty() ? "" : " ") + loop->indvar()->get_name() + ":" +
                    properties.at("dimension") + "/" + properties.at("block_size");
        }
        std::vector<scf::ControlFlowNode*> children =
            p.manager().get<analysis::LoopAnalysis>().children(loop);
        pending.insert(pending.end(), children.rbegin(), children.rend());
    }
    return text;
}

// Both runtimes' kernels: the index that steps the accesses by one element, or leaves them in place, goes
// on x (a narrow one, of fewer than 8 iterations, stays where it is), x a multiple of the warp (32 for
// CUDA, 64 for ROCm), one dimension 128 threads, more 256, no dimension past what its constant count needs.
TEST_F(GpuSchedulers, KernelsTakeTheContiguousIndexOnXAndBlocksOfTheirShape) {
    struct Case {
        const char* name;
        std::function<void(GpuNest&)> build;
        std::string cuda, rocm;
    };
    const std::vector<Case> cases = {
        {"rows: j walks them",
         [](GpuNest& p) { p.body(p.map("j", "64", &p.map("i", "100").root()).root(), "i*64 + j"); },
         "i:1/4 j:0/64", "i:1/4 j:0/64"},
        {"columns: i walks them",
         [](GpuNest& p) { p.body(p.map("j", "64", &p.map("i", "100").root()).root(), "j*100 + i"); },
         "i:0/64 j:1/4", "i:0/64 j:1/4"},
        {"rows of a symbolic count",
         [](GpuNest& p) { p.body(p.map("j", "N", &p.map("i", "N").root()).root(), "i*N + j"); },
         "i:1/4 j:0/64", "i:1/4 j:0/64"},
        {"rows of 40: x takes the warps they need",
         [](GpuNest& p) { p.body(p.map("j", "40", &p.map("i", "100").root()).root(), "i*40 + j"); },
         "i:1/4 j:0/64", "i:1/4 j:0/64"},
        {"rows of 20 on CUDA: one warp along x, more rows",
         [](GpuNest& p) { p.body(p.map("j", "20", &p.map("i", "100").root()).root(), "i*20 + j"); },
         "i:1/8 j:0/32", "i:1/4 j:0/64"},
        {"three long rows: the threads go over their elements",
         [](GpuNest& p) { p.body(p.map("j", "1000", &p.map("i", "3").root()).root(), "i*1000 + j"); },
         "i:1/3 j:0/64", "i:1/3 j:0/64"},
        {"rows of eight: half a segment of doubles, one a warp access where i on x takes sixteen",
         [](GpuNest& p) { p.body(p.map("j", "8", &p.map("i", "256").root()).root(), "i*8 + j"); },
         "i:1/8 j:0/32", "i:1/4 j:0/64"},
        // The interior of a 16 x 16 x 16 grid: the outer two levels merge, k walks the rows and goes on x.
        {"a 3-D stencil's interior",
         [](GpuNest& p) {
             scf::Map& k = p.map("k", "14", &p.map("j", "14", &p.map("i", "14").root()).root());
             statement(p.builder(), k.root(), data_flow::TaskletCode::fp_add, "y",
                       "(i + 1)*256 + (j + 1)*16 + k + 1",
                       {{"x", "i*256 + (j + 1)*16 + k + 1"}, {"x", "(i + 1)*256 + (j + 1)*16 + k"}});
         },
         "i_collapsed0:1/8 k:0/32", "i_collapsed0:1/4 k:0/64"},
        // y[i, j] = x[i, j] * m[i] + r[i]: the row's mean and scale are one address for a warp along j.
        {"a row's elements beside the row's scalars",
         [](GpuNest& p) {
             p.builder().add_container("m", kReals, true);
             p.builder().add_container("r", kReals, true);
             statement(p.builder(), p.map("j", "64", &p.map("i", "64").root()).root(),
                       data_flow::TaskletCode::fp_fma, "y", "i*64 + j",
                       {{"x", "i*64 + j"}, {"m", "i"}, {"r", "i"}});
         },
         "i:1/4 j:0/64", "i:1/4 j:0/64"},
        {"rows of four: too narrow for a warp",
         [](GpuNest& p) { p.body(p.map("j", "4", &p.map("i", "256").root()).root(), "i*4 + j"); },
         "i:0/64 j:1/4", "i:0/64 j:1/4"},
        {"one dimension", [](GpuNest& p) { p.body(p.map("i", "N").root(), "i"); }, "i:0/128", "i:0/128"},
        {"one dimension of 100", [](GpuNest& p) { p.body(p.map("i", "100").root(), "i"); }, "i:0/128",
         "i:0/128"},
        {"one dimension of 10", [](GpuNest& p) { p.body(p.map("i", "10").root(), "i"); }, "i:0/32", "i:0/64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CUDAScheduler cuda;
        ROCMScheduler rocm;
        for (const auto& [scheduler, value, expected] :
             {std::tuple<LoopScheduler*, std::string, std::string>{&cuda, "CUDA", c.cuda},
              {&rocm, "ROCM", c.rocm}}) {
            GpuNest p;
            c.build(p);
            EXPECT_TRUE(LoopSchedulingPass({scheduler}, false).run(p.builder(), p.manager(), false));
            EXPECT_EQ(thread_shape(p, value), expected);
            EXPECT_NO_THROW(p.function().validate());
        }
    }
}

// The shaping passes of one run, after the preparation's, in their order, for both targets.
TEST_F(GpuSchedulers, TheShapingPassesFollowThePreparationInOrder) {
    CUDAScheduler cuda;
    ROCMScheduler rocm;
    for (const auto& [scheduler, extraction] :
         {std::pair<LoopScheduler*, std::string>{&cuda, "CudaLibraryNodeTransferExtractionPass"},
          std::pair<LoopScheduler*, std::string>{&rocm, "RocmLibraryNodeTransferExtractionPass"}}) {
        SCOPED_TRACE(extraction);
        CompileStatistics::instance().clear();
        GpuNest p;
        p.body(p.map("j", "64", &p.map("i", "100").root()).root(), "i*64 + j");
        ASSERT_TRUE(LoopSchedulingPass({scheduler}, false).run(p.builder(), p.manager(), false));
        const std::vector<std::string> passes = passes_run();
        const auto shaping = std::find(passes.begin(), passes.end(), "GPULoopReorderingPass");
        ASSERT_NE(shaping, passes.end());
        EXPECT_EQ(std::vector<std::string>(shaping, passes.end()),
                  (std::vector<std::string>{"GPULoopReorderingPass", "GPUNestedParallelizationPass",
                                            "GPUTilingPass", extraction}));
    }
}

// Under a recorder, a map the offload test refuses (here for the size of its grid) raises the recording
// protocol's message; the history and the function stay as they were.
TEST_F(GpuSchedulers, ARefusalUnderARecorderRaisesAndChangesNothing) {
    struct Case {
        LoopScheduler* scheduler;
        const char* message;
    };
    CUDAScheduler cuda;
    ROCMScheduler rocm;
    for (const Case& c : {Case{&cuda, "Transformation CUDATransform cannot be applied."},
                          Case{&rocm, "Transformation ROCMTransform cannot be applied."}}) {
        SCOPED_TRACE(c.message);
        // More blocks than a grid holds.
        GpuNest p;
        scf::Map& map = p.map("i", "100000000000000");
        p.body(map.root(), "i");
        const std::string before = p.json();
        transformations::Recorder recorder;
        c.scheduler->set_recorder(&recorder);
        EXPECT_EQ(krel::testing::thrown_message<transformations::InvalidTransformationException>(
                      [&] { c.scheduler->apply_schedule(p.builder(), p.manager(), map, false); }),
                  c.message);
        c.scheduler->set_recorder(nullptr);
        EXPECT_TRUE(recorder.history().empty());
        EXPECT_EQ(p.json(), before);
    }
}

}  // namespace
}  // namespace krel::passes::scheduler::gpu_testing
