// What an instrumented loop reports through its dispatcher: its kind, where it runs, the CPU event set, its
// loop statistics and, when generated code can evaluate it, its floating-point count as "flop".
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "dataflow_fixture.h"
#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/codegen/arg_capture_plan.h"
#include "krel/codegen/default_dispatchers.h"
#include "krel/codegen/dispatchers/block_dispatchers.h"
#include "krel/codegen/dispatchers/map_dispatchers.h"
#include "krel/codegen/dispatchers/sequence_dispatcher.h"
#include "krel/codegen/instrumentation_plan.h"
#include "krel/codegen/language_extensions/cpp_language_extension.h"
#include "krel/codegen/omp/omp_map_dispatcher.h"
#include "krel/codegen/vectorize/vectorize_dispatcher.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/symbolic/symbolic.h"
#include "krel/testing/tasklet_blocks.h"

namespace krel::codegen::loop_instrumentation_info_test {
namespace {

namespace scf = structured_control_flow;
namespace df = data_flow;
using symbolic::parse;
using symbolic::symbol;
using testing::dataflow::kDouble;
using testing::dataflow::kDoublePointer;
using testing::dataflow::kInt64;

// Builds one function holding loops of several kinds, wraps each loop in the dispatcher that would
// print it and compares the reported information with a table. The fixture registers the
// dispatchers and supplies the loop bodies, and made_for turns a dispatcher type and a loop into a
// factory, so that one checking loop serves all rows. No code is generated or run: the dispatchers
// are only asked for their information. A second test covers a map whose schedule nobody
// registered.
scf::ScheduleType schedule(const char* value) {
    return scf::ScheduleType(value, scf::ScheduleTypeCategory_None);
}

// Registration comes first because the forwarding dispatchers pick their target by the schedule's
// name. The containers are shared by all loops of a test, so sibling loops reuse i and j as their
// index variables.
class LoopInstrumentationInfo : public ::testing::Test {
protected:
    LoopInstrumentationInfo() {
        register_default_dispatchers();
        omp::register_omp_plugin();
        vectorize::register_vectorize_plugin();
        builder_.add_container("A", kDoublePointer, true);
        builder_.add_container("N", kInt64, true);
        builder_.add_container("i", kInt64);
        builder_.add_container("j", kInt64);
        builder_.add_container("x", kDouble);
    }

    scf::Sequence& root() { return builder_.subject().root(); }
    // A[k] = A[k] * A[k] + A[k]: two operations per iteration.
    void body(scf::Sequence& parent, const std::string& index) {
        // The product goes through the scalar x, which the addition below then reads, so the two
        // blocks must stay in this order. An empty index stands for the scalar itself.
        krel::testing::add_computation(builder_, parent, df::TaskletCode::fp_mul, "x", "",
                                       {{"A", index}, {"A", index}});
        krel::testing::add_computation(builder_, parent, df::TaskletCode::fp_add, "A", index,
                                       {{"x", ""}, {"A", index}});
    }
    symbolic::Condition below(const std::string& index, const std::string& bound) {
        return symbolic::Lt(symbol(index), parse(bound));
    }
    // The index is always j, running from 0 to N - 1, so a map with this body counts 2*N
    // operations whatever its schedule is.
    scf::Map& map(scf::Sequence& parent, const char* value) {
        auto& loop = builder_.add_map(parent, symbol("j"), below("j", "N"), parse("0"), parse("j + 1"),
                                      schedule(value));
        body(loop.root(), "j");
        return loop;
    }

    builder::StructuredKRELBuilder builder_{"kernel", FunctionType_CPU, kInt64};
};

using Make = std::function<std::unique_ptr<NodeDispatcher>(CPPLanguageExtension&, StructuredKREL&,
                                                           analysis::AnalysisManager&, InstrumentationPlan&,
                                                           ArgCapturePlan&)>;

// Only the dispatcher type is written out at the call, and the node type is deduced. The node is
// held by reference, so the factory must not outlive the function that owns the loop.
template <class Dispatcher, class Node> Make made_for(Node& node) {
    return
        [&node](CPPLanguageExtension& language, StructuredKREL& function, analysis::AnalysisManager& manager,
                InstrumentationPlan& instrumentation, ArgCapturePlan& capture) {
            return std::make_unique<Dispatcher>(language, function, manager, node, instrumentation, capture);
        };
}

TEST_F(LoopInstrumentationInfo, EveryLoopDispatcherReportsItsKindTargetStatisticsAndCount) {
    // A nest of a for over a sequential map; the count of the map is per execution of it.
    auto& nest = builder_.add_for(root(), symbol("i"), below("i", "10"), parse("0"), parse("i + 1"));
    auto& inner = map(nest.root(), "SEQUENTIAL");
    auto& parallel = map(root(), "CPU_PARALLEL");
    auto& vectorized = map(root(), "VECTORIZE");
    auto& reduction = builder_.add_reduce(root(), symbol("j"), below("j", "N"), parse("0"), parse("j + 1"),
                                          {}, schedule("VECTORIZE"));
    body(reduction.root(), "j");
    // The loop leaves through its break after one pass, yet a while is still expected to report no
    // count.
    auto& repeated = builder_.add_while(root());
    body(repeated.root(), "0");
    builder_.add_break(repeated.root());
    // A step of 0 never ends and one of -1 never reaches the bound: neither has a count to report.
    auto& still = builder_.add_for(root(), symbol("i"), below("i", "N"), parse("0"), parse("i"));
    body(still.root(), "i");
    auto& backwards = builder_.add_for(root(), symbol("i"), below("i", "N"), parse("0"), parse("i - 1"));
    body(backwards.root(), "i");

    struct Row {
        const char* what;
        Make make;
        const char* kind;
        const char* target;
        const char* flop;  // null: no metric
        int nest_index;    // numbered among the outermost loops; -1 inside a nest
        unsigned long loops;
    };
    // The nest row multiplies through: 10 outer iterations times N inner ones times 2 operations
    // give 20*N, and its loop count of 2 includes the inner map. The target follows the dispatcher
    // and not the schedule, which is why the parallel map reports SEQUENTIAL when the sequential
    // dispatcher prints it, as do the vectorized loops.
    const Row rows[] = {
        {"for nest", made_for<ForDispatcher>(nest), "for", "SEQUENTIAL", "20*N", 0, 2},
        {"sequential map", made_for<SequentialMapDispatcher>(inner), "map", "SEQUENTIAL", "2*N", -1, 1},
        {"forwarded sequential map", made_for<SchedTypeMapDispatcher>(inner), "map", "SEQUENTIAL", "2*N", -1,
         1},
        {"OpenMP map", made_for<omp::OMPMapDispatcher>(parallel), "map", "CPU_PARALLEL", "2*N", 1, 1},
        {"forwarded OpenMP map", made_for<SchedTypeMapDispatcher>(parallel), "map", "CPU_PARALLEL", "2*N", 1,
         1},
        {"the same map printed sequentially", made_for<SequentialMapDispatcher>(parallel), "map",
         "SEQUENTIAL", "2*N", 1, 1},
        {"vectorized map", made_for<vectorize::VectorizeDispatcher>(vectorized), "map", "SEQUENTIAL", "2*N",
         2, 1},
        {"vectorized reduce", made_for<vectorize::VectorizeDispatcher>(reduction), "reduce", "SEQUENTIAL",
         "2*N", 3, 1},
        {"forwarded reduce", made_for<SchedTypeReduceDispatcher>(reduction), "reduce", "SEQUENTIAL", "2*N", 3,
         1},
        {"while", made_for<WhileDispatcher>(repeated), "while", "SEQUENTIAL", nullptr, 4, 1},
        {"for with step 0", made_for<ForDispatcher>(still), "for", "SEQUENTIAL", nullptr, 5, 1},
        {"for with step -1", made_for<ForDispatcher>(backwards), "for", "SEQUENTIAL", nullptr, 6, 1},
    };

    StructuredKREL& function = builder_.subject();
    // Created once all loops are in place, so that the analyses shared by the rows see the
    // finished function.
    analysis::AnalysisManager manager(function);
    // Both plans select nothing, which shows that a dispatcher can describe its loop even when
    // that loop is not instrumented or captured.
    auto instrumentation = InstrumentationPlan::none(function);
    auto capture = ArgCapturePlan::none(function);
    CPPLanguageExtension language(function, "");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const InstrumentationInfo info =
            row.make(language, function, manager, *instrumentation, *capture)->instrumentation_info();
        EXPECT_EQ(info.element_desc(), row.kind);
        EXPECT_EQ(info.target_type().value(), row.target);
        EXPECT_EQ(info.event_type(), InstrumentationEventType::CPU);
        EXPECT_EQ(info.loop_info().loopnest_index, row.nest_index);
        EXPECT_EQ(info.loop_info().num_loops, row.loops);
        // An unknown count must leave the metrics empty, not appear as a zero or as text that
        // generated code cannot evaluate.
        if (row.flop == nullptr) {
            EXPECT_TRUE(info.metrics().empty());
        } else {
            ASSERT_EQ(info.metrics().size(), 1u);
            // Both counts are parsed, expanded and printed the same way before comparing, so a
            // factored form such as 2*(10*N) would match 20*N. The size check above keeps at()
            // from throwing on a missing entry.
            EXPECT_EQ(language.expression(symbolic::expand(parse(info.metrics().at("flop")))),
                      language.expression(symbolic::expand(parse(row.flop))));
        }
    }
}

TEST_F(LoopInstrumentationInfo, AMapWithoutARegisteredScheduleCannotReport) {
    auto& loop = map(root(), "NO_SUCH_SCHEDULE");
    StructuredKREL& function = builder_.subject();
    analysis::AnalysisManager manager(function);
    auto instrumentation = InstrumentationPlan::none(function);
    auto capture = ArgCapturePlan::none(function);
    CPPLanguageExtension language(function, "");
    // Construction stays outside the try block: an unknown schedule is expected to be reported
    // only when the information is asked for, so an exception from the constructor would fail the
    // test.
    SchedTypeMapDispatcher dispatcher(language, function, manager, loop, *instrumentation, *capture);
    try {
        dispatcher.instrumentation_info();
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        // The message has to name the schedule, so that a user can tell which registration is
        // absent.
        EXPECT_STREQ(error.what(), "Unsupported map schedule type: NO_SUCH_SCHEDULE");
    }
}

}  // namespace
}  // namespace krel::codegen::loop_instrumentation_info_test
