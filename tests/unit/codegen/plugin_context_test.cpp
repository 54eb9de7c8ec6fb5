#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>

#include "krel/codegen/dispatcher_registries.h"
#include "krel/codegen/dispatchers/node_dispatcher.h"
#include "krel/passes/scheduler/loop_scheduler_registry.h"
#include "krel/serializer/library_node_serializer.h"
#include "krel/targets/plugin_context.h"
#include "krel/testing/idle_loop_scheduler.h"

namespace krel {
namespace {

using passes::scheduler::LoopScheduler;
using passes::scheduler::LoopSchedulerRegistry;
using passes::scheduler::SchedulerAction;

// Native plug-ins read the context by offset: six pointers, then the map of targets.
static_assert(std::is_standard_layout_v<plugins::Context>);
static_assert(offsetof(plugins::Context, library_node_serializer_registry) == 0 * sizeof(void*));
static_assert(offsetof(plugins::Context, node_dispatcher_registry) == 1 * sizeof(void*));
static_assert(offsetof(plugins::Context, map_dispatcher_registry) == 2 * sizeof(void*));
static_assert(offsetof(plugins::Context, reduce_dispatcher_registry) == 3 * sizeof(void*));
static_assert(offsetof(plugins::Context, library_node_dispatcher_registry) == 4 * sizeof(void*));
static_assert(offsetof(plugins::Context, loop_scheduler_registry) == 5 * sizeof(void*));
static_assert(offsetof(plugins::Context, targets) == 6 * sizeof(void*));

class CountingScheduler final : public testing::IdleLoopScheduler {
public:
    explicit CountingScheduler(int* destroyed) : destroyed_(destroyed) {}
    ~CountingScheduler() override { ++*destroyed_; }
    bool has_report_and_recorder() const { return report_ != nullptr && recorder_ != nullptr; }

private:
    int* destroyed_;
};

TEST(PluginContext, PointsAtTheProcessWideRegistries) {
    plugins::Context context{&serializer::LibraryNodeSerializerRegistry::instance(),
                             &codegen::NodeDispatcherRegistry::instance(),
                             &codegen::MapDispatcherRegistry::instance(),
                             &codegen::ReduceDispatcherRegistry::instance(),
                             &codegen::LibraryNodeDispatcherRegistry::instance(),
                             &LoopSchedulerRegistry::instance(),
                             {}};
    // A plug-in registering through the context reaches what code generation looks up.
    context.map_dispatcher_registry->register_map_dispatcher(
        "TEST_CONTEXT_SCHEDULE",
        codegen::MapDispatcherFactory(
            [](codegen::LanguageExtension&, StructuredKREL&, analysis::AnalysisManager&,
               structured_control_flow::Map&, codegen::InstrumentationPlan&,
               codegen::ArgCapturePlan&) { return std::unique_ptr<codegen::NodeDispatcher>(); }));
    EXPECT_TRUE(static_cast<bool>(
        codegen::MapDispatcherRegistry::instance().get_map_dispatcher("TEST_CONTEXT_SCHEDULE")));
    EXPECT_TRUE(context.targets.empty());
}

TEST(LoopSchedulerRegistry, FirstSchedulerOfANameWinsAndLaterOnesAreDestroyed) {
    // The kept scheduler lives in the process-wide registry until exit, when its destructor counts once
    // more: the counter must outlive the test.
    static int destroyed = 0;
    LoopSchedulerRegistry& registry = LoopSchedulerRegistry::instance();
    EXPECT_EQ(registry.get_loop_scheduler("test_target"), nullptr);
    auto first = std::make_unique<CountingScheduler>(&destroyed);
    CountingScheduler* kept = first.get();
    registry.register_loop_scheduler("test_target", std::move(first));
    registry.register_loop_scheduler("test_target", std::make_unique<CountingScheduler>(&destroyed));
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(registry.get_loop_scheduler("test_target"), kept);
    EXPECT_EQ(registry.get_loop_scheduler("Test_target"), nullptr);

    EXPECT_FALSE(kept->has_report_and_recorder());
    kept->set_report(reinterpret_cast<PassReportConsumer*>(kept));
    kept->set_recorder(reinterpret_cast<transformations::Recorder*>(kept));
    EXPECT_TRUE(kept->has_report_and_recorder());
    kept->set_report(nullptr);
    kept->set_recorder(nullptr);
}

}  // namespace
}  // namespace krel
