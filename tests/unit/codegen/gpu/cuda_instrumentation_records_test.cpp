// What the CUDA dispatchers announce to the run-time library for an instrumented region: a kernel map's
// loop statistics and flop count (only a count generated code can evaluate), and a transfer's bytes over
// the bus, on their event sets; a second record of the same map computes no analysis.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kernel_map_fixture.h"
#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/loop_analysis.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/codegen/arg_capture_plan.h"
#include "krel/codegen/instrumentation_info.h"
#include "krel/codegen/instrumentation_plan.h"
#include "krel/codegen/language_extensions/cpp_language_extension.h"
#include "krel/library_nodes/offloading/cuda_data_offloading_node.h"
#include "krel/statistics/compile_statistics.h"
#include "krel/targets/cuda/cuda_map_dispatcher.h"
#include "krel/targets/cuda/cuda_offloading_dispatcher.h"
#include "krel/testing/tasklet_blocks.h"

namespace krel::codegen::testing::cuda_records {
namespace {

namespace scf = structured_control_flow;
namespace sym = symbolic;
using data_flow::TaskletCode;
using krel::testing::add_computation;
using Metrics = std::unordered_map<std::string, std::string>;
using namespace kernel_maps;

// The device pointer types and the map's kernel schedule are both built from this entry, and the
// tests hand the result to a CUDA dispatcher, so the fixture's list must keep CUDA first.
const Runtime& cuda_runtime() {
    return runtimes()[0];
}

// f(N, x, y) with one "CUDA" map over i < N whose body `fill` writes.
struct KernelProgram {
    // The containers come first because the map's bound, step and body name them. `fill` runs
    // last, when both `b` and `map` are set, so a case may use either. Each program declares `j`,
    // though only the cases with an inner loop use it.
    explicit KernelProgram(const std::function<void(KernelProgram&, scf::Sequence&)>& fill)
        : b("f", FunctionType_CPU) {
        b.add_container("N", kIndexType, true);
        b.add_container("x", device_reals(cuda_runtime()), true);
        b.add_container("y", device_reals(cuda_runtime()), true);
        b.add_container("i", kIndexType);
        b.add_container("j", kIndexType);
        // i runs from 0 while i < N in steps of one, so a body with a single addition costs N
        // flops in all.
        map = &b.add_map(b.subject().root(), sym::symbol("i"), condition("i < N"), sym::zero(),
                         sym::parse("i + 1"), kernel(cuda_runtime(), 0, 64));
        fill(*this, map->root());
    }
    builder::StructuredKRELBuilder b;
    // Refers to a node of the function held by `b`, so it must not be used once this object is
    // gone.
    scf::Map* map;
};

// The number of analyses computed while `call` ran, read from the statistics.
std::size_t analyses_computed(const std::function<void()>& call) {
    // The statistics are one process-wide instance; emptying them first keeps the entries of
    // earlier work out of the count.
    passes::CompileStatistics::instance().clear();
    passes::CompileStatistics::enabled_ = true;
    call();
    std::size_t count = 0;
    // A std::function captured by reference in its own lambda, so that the lambda can call itself.
    // It walks the whole tree, since an entry may be nested below another one instead of standing
    // among the roots.
    const std::function<void(const passes::HierarchicalStatistics::Node&)> walk =
        [&](const passes::HierarchicalStatistics::Node& node) {
            count += node.category == "AnalysisMgr" ? 1 : 0;
            for (const auto& child : node.children) {
                walk(*child);
            }
        };
    for (const auto& root : passes::CompileStatistics::instance().roots()) {
        walk(*root);
    }
    // Switched off and emptied, whatever the state was before the call, so that nothing recorded
    // here reaches a later measurement.
    passes::CompileStatistics::enabled_ = false;
    passes::CompileStatistics::instance().clear();
    return count;
}

TEST(CudaInstrumentationRecords, AKernelMapReportsItsLoopsAndOnlyAnEvaluableFlopCount) {
    struct Case {
        const char* name;
        std::function<void(KernelProgram&, scf::Sequence&)> fill;
        // Compared as a whole: an empty map means that no flop entry may appear, not even one with
        // an unknown or infinite value.
        Metrics metrics;
    };
    const std::vector<Case> cases = {
        {"a count over the map's bound",
         [](KernelProgram& p, scf::Sequence& body) {
             // One addition in each of N iterations gives 1 * N, spelled as plain N.
             add_computation(p.b, body, TaskletCode::fp_add, "y", "i", {{"x", "i"}, {"x", "i"}});
         },
         {{"flop", "N"}}},
        {"an unknown count: a loop inside counts down",
         [](KernelProgram& p, scf::Sequence& body) {
             // j starts at N and falls to 1. The flop count of such a loop is unknown, so the
             // record leaves the metric out instead of announcing something generated code cannot
             // evaluate.
             auto& loop = p.b.add_for(body, sym::symbol("j"), condition("j > 0"), sym::symbol("N"),
                                      sym::parse("j - 1"));
             add_computation(p.b, loop.root(), TaskletCode::fp_add, "y", "i", {{"x", "i"}, {"x", "j"}});
         },
         {}},
        {"an infinite count: a loop inside has no upper bound",
         [](KernelProgram& p, scf::Sequence& body) {
             // Only j != N ends this loop, which gives no upper bound for j; the infinite count is
             // left out like the unknown one.
             auto& loop =
                 p.b.add_for(body, sym::symbol("j"), condition("j != N"), sym::zero(), sym::parse("j + 1"));
             add_computation(p.b, loop.root(), TaskletCode::fp_add, "y", "i", {{"x", "i"}, {"x", "j"}});
         },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KernelProgram p(c.fill);
        StructuredKREL& function = p.b.subject();
        // The dispatcher and the checks below share this manager, so the loop information compared
        // further down comes from the same cached analysis that the dispatcher used.
        analysis::AnalysisManager manager(function);
        auto instrumentation = InstrumentationPlan::none(function);
        auto capture = ArgCapturePlan::none(function);
        CPPLanguageExtension extension(function, "");
        const cuda::CUDAMapDispatcher dispatcher(extension, function, manager, *p.map, *instrumentation,
                                                 *capture);
        const InstrumentationInfo info = dispatcher.instrumentation_info();
        EXPECT_EQ(info.element_id(), p.map->element_id());
        EXPECT_EQ(info.element_desc(), "map");
        EXPECT_EQ(info.target_type(), cuda::TargetType_CUDA);
        EXPECT_EQ(info.event_type(), InstrumentationEventType::CUDA);
        EXPECT_EQ(info.loop_info(), manager.get<analysis::LoopAnalysis>().loop_info(p.map));
        // The inner loops of the last two cases are `for` loops, not maps, so the count stays at
        // one in each case.
        EXPECT_EQ(info.loop_info().num_maps, 1u);
        EXPECT_EQ(info.metrics(), c.metrics);
        // Both analyses are cached now: the same record again, and nothing computed for it.
        std::optional<InstrumentationInfo> again;
        // The second record is built inside the measured call but needed after it, hence the
        // optional that the lambda fills.
        EXPECT_EQ(analyses_computed([&] { again.emplace(dispatcher.instrumentation_info()); }), 0u);
        EXPECT_EQ(again->metrics(), info.metrics());
        EXPECT_EQ(again->loop_info(), info.loop_info());
    }
}

TEST(CudaInstrumentationRecords, ATransferReportsTheBytesItMovesAndNothingElse) {
    using D = offloading::DataTransferDirection;
    using L = offloading::BufferLifecycle;
    struct Case {
        const char* name;
        D direction;
        L lifecycle;
        const char* size;  // "" for none
        Metrics metrics;
    };
    // A size alone reports nothing: the third row has one but moves no data. Where bytes are
    // reported the expression stays symbolic, so 8*N with N = 100 stands for 800 bytes at run
    // time.
    const std::vector<Case> cases = {
        {"a copy in with its allocation", D::H2D, L::ALLOC, "8*N", {{"pcie_bytes", "8*N"}}},
        {"a copy back with its free", D::D2H, L::FREE, "8*N", {{"pcie_bytes", "8*N"}}},
        {"an allocation", D::NONE, L::ALLOC, "8*N", {}},
        {"a free", D::NONE, L::FREE, "", {}},
        // Validation refuses such a node; one that reaches the dispatcher unvalidated reports no bytes
        // rather than an empty expression.
        {"a copy without a size", D::H2D, L::NO_CHANGE, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        builder::StructuredKRELBuilder b("f", FunctionType_CPU);
        b.add_container("N", kIndexType, true);
        auto& block = b.add_block(b.subject().root());
        // Empty text becomes a default-constructed expression instead of going through the parser;
        // this is how a row asks for a node without a size.
        const sym::Expression size = *c.size == '\0' ? sym::Expression() : sym::parse(c.size);
        auto& node = b.add_library_node<cuda::CUDADataOffloadingNode>(block, DebugInfo(), c.direction,
                                                                      c.lifecycle, size, sym::zero());
        CPPLanguageExtension extension(b.subject(), "");
        const cuda::CUDADataOffloadingNodeDispatcher dispatcher(extension, b.subject(), node.get_parent(),
                                                                node);
        const InstrumentationInfo info = dispatcher.instrumentation_info();
        EXPECT_EQ(info.element_id(), node.element_id());
        EXPECT_EQ(info.element_desc(), "library_node:::CUDAOffloading");
        EXPECT_EQ(info.target_type(), cuda::TargetType_CUDA);
        // Unlike the kernel map above, whose event type is CUDA, a transfer asks for no event set.
        EXPECT_EQ(info.event_type(), InstrumentationEventType::NONE);
        // A transfer is no loop, so its loop information must equal the default value, whose loop
        // nest index is -1.
        EXPECT_EQ(info.loop_info(), analysis::LoopInfo());
        EXPECT_EQ(info.loop_info().loopnest_index, -1);
        EXPECT_EQ(info.metrics(), c.metrics);
    }
}

}  // namespace
}  // namespace krel::codegen::testing::cuda_records
