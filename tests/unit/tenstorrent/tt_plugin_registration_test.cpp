// The Tenstorrent plug-in's registrations: every key filed once and kept against a second run or an
// earlier entry, the record assigned over another one, the DOT and GEMM factories refusing the other
// node class, and the exported entry that sets the switches without touching the process's targets.
// The registries are the process-wide ones (a context can point nowhere else), and other tests of this
// executable may have filed some keys before: each check holds whichever entry came first.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "../codegen/dispatch_fixture.h"
#include "krel/analysis/analysis_manager.h"
#include "krel/codegen/dispatcher_registries.h"
#include "krel/codegen/language_extensions/cpp_language_extension.h"
#include "krel/codegen/library_node_dispatcher.h"
#include "krel/compile/tenstorrent_plugin.h"
#include "krel/compile/tenstorrent_target.h"
#include "krel/library_nodes/blas/dot_node.h"
#include "krel/library_nodes/blas/gemm_node.h"
#include "krel/passes/scheduler/loop_scheduler_registry.h"
#include "krel/serializer/library_node_serializer.h"
#include "krel/targets/tenstorrent/blas/tt_dot_dispatcher.h"
#include "krel/targets/tenstorrent/blas/tt_gemm_dispatcher.h"
#include "krel/targets/tenstorrent/schedulers/tenstorrent_scheduler.h"
#include "krel/targets/tenstorrent/tenstorrent_vocabulary.h"
#include "krel/targets/tenstorrent/transformations/tt_offloading_expansion.h"
#include "krel/targets/tenstorrent/tt_create_device_node.h"
#include "krel/targets/tenstorrent/tt_data_offloading_node.h"
#include "tenstorrent_fixture.h"

namespace krel::tenstorrent::testing::plugin_registration {
namespace {

using math::blas::BLAS_Layout;
using math::blas::BLAS_Precision;
using math::blas::BLAS_Transpose;
using math::blas::DotNode;
using math::blas::GEMMNode;
using passes::scheduler::LoopSchedulerRegistry;

// Every library-node dispatcher key the plug-in files, with the node class its factory accepts.
const std::vector<std::string> kDispatcherKeys = {
    "TTOffloading::", "TTCreateDevice::", "GEMM::TENSTORRENT_WithTransfers", "DOT::TENSTORRENT_WithTransfers",
    "DOT::TENSTORRENT_WithoutTransfers"};
const std::vector<std::string> kSerializerCodes = {"TTOffloading", "TTCreateDevice"};

plugins::Context context_over_process_registries() {
    return {&serializer::LibraryNodeSerializerRegistry::instance(),
            &codegen::NodeDispatcherRegistry::instance(),
            &codegen::MapDispatcherRegistry::instance(),
            &codegen::ReduceDispatcherRegistry::instance(),
            &codegen::LibraryNodeDispatcherRegistry::instance(),
            &LoopSchedulerRegistry::instance(),
            {}};
}

void expect_every_key_filed() {
    EXPECT_TRUE(bool(codegen::MapDispatcherRegistry::instance().get_map_dispatcher("TENSTORRENT_Dev")));
    for (const std::string& key : kDispatcherKeys) {
        EXPECT_TRUE(bool(codegen::LibraryNodeDispatcherRegistry::instance().get_library_node_dispatcher(key)))
            << key;
    }
    for (const std::string& code : kSerializerCodes) {
        EXPECT_TRUE(
            bool(serializer::LibraryNodeSerializerRegistry::instance().get_library_node_serializer(code)))
            << code;
    }
    passes::scheduler::LoopScheduler* scheduler =
        LoopSchedulerRegistry::instance().get_loop_scheduler("tenstorrent");
    ASSERT_NE(scheduler, nullptr);
    EXPECT_EQ(std::type_index(typeid(*scheduler)),
              std::type_index(typeid(passes::scheduler::TenstorrentScheduler)));
}

// The stored factories' classes: a later registration that replaced one would change its class only if
// it was another lambda, which the intruder of the test below is.
std::type_index map_factory_type() {
    return codegen::MapDispatcherRegistry::instance().get_map_dispatcher("TENSTORRENT_Dev").target_type();
}

// Restores both switches whatever a test set them to.
struct SwitchGuard {
    ~SwitchGuard() {
        tt_emit_full_metrics = false;
        tt_force_close_devices_after_kernel = false;
    }
};

const vexo::target::VexoTarget kOtherRecord{
    vexo::target::kVexoTargetVersion, "tenstorrent", nullptr, nullptr, nullptr, nullptr};

TEST(TTPluginRegistration, FilesEveryKeyOnceAndAssignsTheRecord) {
    plugins::Context context = context_over_process_registries();
    context.targets["tenstorrent"] = &kOtherRecord;
    context.targets["sequential"] = &vexo::target::sequential_target;
    vexo::target::tenstorrent::register_plugin(context);
    expect_every_key_filed();
    EXPECT_EQ(context.targets.at("tenstorrent"), &tenstorrent_target);
    EXPECT_EQ(context.targets.at("sequential"), &vexo::target::sequential_target);
    EXPECT_EQ(context.targets.size(), 2u);

    // Again on the same context: nothing added, no second scheduler, the record unchanged.
    const std::size_t serializers = serializer::LibraryNodeSerializerRegistry::instance().size();
    passes::scheduler::LoopScheduler* scheduler =
        LoopSchedulerRegistry::instance().get_loop_scheduler("tenstorrent");
    const std::type_index map_factory = map_factory_type();
    vexo::target::tenstorrent::register_plugin(context);
    EXPECT_EQ(serializer::LibraryNodeSerializerRegistry::instance().size(), serializers);
    EXPECT_EQ(LoopSchedulerRegistry::instance().get_loop_scheduler("tenstorrent"), scheduler);
    EXPECT_EQ(map_factory_type(), map_factory);
    EXPECT_EQ(context.targets.at("tenstorrent"), &tenstorrent_target);
    EXPECT_EQ(context.targets.size(), 2u);

    // The reduce registry gets nothing: a reduction on the device has no dispatcher.
    EXPECT_FALSE(
        bool(codegen::ReduceDispatcherRegistry::instance().get_reduce_dispatcher("TENSTORRENT_Dev")));
}

TEST(TTPluginRegistration, AMapDispatcherFiledFirstStaysAndTheOtherKeysStillArrive) {
    auto& maps = codegen::MapDispatcherRegistry::instance();
    // Absent in a process of its own; an earlier test of the same process may have filed it.
    maps.register_map_dispatcher(
        "TENSTORRENT_Dev",
        [](codegen::LanguageExtension&, StructuredKREL&, analysis::AnalysisManager&,
           structured_control_flow::Map&, codegen::InstrumentationPlan&,
           codegen::ArgCapturePlan&) -> std::unique_ptr<codegen::NodeDispatcher> { return nullptr; });
    const std::type_index first = map_factory_type();
    plugins::Context context = context_over_process_registries();
    vexo::target::tenstorrent::register_plugin(context);
    EXPECT_EQ(map_factory_type(), first);
    expect_every_key_filed();
    EXPECT_EQ(context.targets.at("tenstorrent"), &tenstorrent_target);
}

// A function with one float DOT and one float GEMM, as the library-node mapping leaves them.
struct BlasNodes {
    BlasNodes() : builder("plugin", FunctionType_CPU) {
        builder.add_container("n", kInt64, true);
        for (const char* name : {"x", "y", "A", "B", "C"}) {
            builder.add_container(name, kFloatPointer, true);
        }
        builder.add_container("r", kFloat, true);
        auto& dot_block = builder.add_block(builder.subject().root());
        dot_parent = &dot_block;
        dot = &builder.add_library_node<DotNode>(dot_block, DebugInfo(),
                                                 ImplementationType_Tenstorrent_WithTransfers,
                                                 BLAS_Precision::s, symbolic::symbol("n"));
        builder.add_computational_memlet(dot_block, builder.add_access(dot_block, "x"), *dot, "__x", {},
                                         kFloatPointer);
        builder.add_computational_memlet(dot_block, builder.add_access(dot_block, "y"), *dot, "__y", {},
                                         kFloatPointer);
        builder.add_computational_memlet(dot_block, *dot, "__out", builder.add_access(dot_block, "r"), {},
                                         kFloat);
        auto& gemm_block = builder.add_block(builder.subject().root());
        const symbolic::Expression n = symbolic::symbol("n");
        gemm = &math::blas::add_gemm_node(
            builder, gemm_block, "A", "B", "C", builder.add_constant(gemm_block, "1.0", kFloat),
            builder.add_constant(gemm_block, "0.0", kFloat), BLAS_Precision::s, BLAS_Layout::RowMajor,
            BLAS_Transpose::NoTrans, BLAS_Transpose::NoTrans, n, n, n, n, n, n, kFloatPointer, kFloat,
            DebugInfo(), ImplementationType_Tenstorrent_WithTransfers);
    }
    builder::StructuredKRELBuilder builder;
    structured_control_flow::Block* dot_parent;
    DotNode* dot;
    GEMMNode* gemm;
};

TEST(TTPluginRegistration, TheBlasFactoriesBuildTheirDispatcherAndRefuseTheOtherClass) {
    plugins::Context context = context_over_process_registries();
    vexo::target::tenstorrent::register_plugin(context);
    BlasNodes nodes;
    const Function& function = nodes.builder.subject();
    codegen::CPPLanguageExtension language(function, "");
    auto& dispatchers = codegen::LibraryNodeDispatcherRegistry::instance();
    struct Case {
        std::string key;
        const data_flow::LibraryNode* accepted;
        const data_flow::LibraryNode* refused;
        std::type_index dispatcher;
    };
    const std::vector<Case> cases = {
        {"DOT::TENSTORRENT_WithTransfers", nodes.dot, nodes.gemm,
         typeid(krel::tenstorrent::blas::DotNodeDispatcher_Tenstorrent)},
        {"DOT::TENSTORRENT_WithoutTransfers", nodes.dot, nodes.gemm,
         typeid(krel::tenstorrent::blas::DotNodeDispatcher_Tenstorrent)},
        {"GEMM::TENSTORRENT_WithTransfers", nodes.gemm, nodes.dot,
         typeid(krel::tenstorrent::blas::GEMMNodeDispatcher_Tenstorrent)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const codegen::LibraryNodeDispatcherFactory factory = dispatchers.get_library_node_dispatcher(c.key);
        ASSERT_TRUE(bool(factory));
        const std::unique_ptr<codegen::LibraryNodeDispatcher> made =
            factory(language, function, c.accepted->get_parent(), *c.accepted);
        ASSERT_NE(made, nullptr);
        const codegen::LibraryNodeDispatcher& dispatcher = *made;
        EXPECT_EQ(std::type_index(typeid(dispatcher)), c.dispatcher);
        EXPECT_THROW(factory(language, function, c.refused->get_parent(), *c.refused), std::bad_cast);
    }
}

// The offloading expansion moves a DOT's inputs into device buffers and marks it
// "TENSTORRENT_WithoutTransfers": code generation finds the DOT dispatcher under that type too, and the
// dispatcher reads the device buffers as they are, copying nothing in itself.
TEST(TTPluginRegistration, ADotTheExpansionMovedToTheDeviceIsGenerated) {
    plugins::Context context = context_over_process_registries();
    vexo::target::tenstorrent::register_plugin(context);
    serializer::register_default_serializers();
    BlasNodes nodes;
    {
        analysis::AnalysisManager manager(nodes.builder.subject());
        TenstorrentOffloadingExpansion(nodes.builder, manager, *nodes.dot_parent).expand_blas(*nodes.dot);
    }
    ASSERT_EQ(nodes.dot->implementation_type().value(), "TENSTORRENT_WithoutTransfers");
    vexo::compile::testing::TempDir dir;
    const fs::path source =
        codegen::testing::write_generated_sources(nodes.builder.subject(), dir.path(), "dot");
    std::ifstream in(source);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("tt_compute_dot"), std::string::npos);
    EXPECT_NE(text.find("_tt_x"), std::string::npos);
    EXPECT_NE(text.find("_tt_y"), std::string::npos);
    // The dispatcher's own host-vector copies are block-local "x_tt" and "y_tt".
    EXPECT_EQ(text.find("x_tt"), std::string::npos);
    EXPECT_EQ(text.find("y_tt"), std::string::npos);
}

TEST(TTPluginRegistration, TheExportedEntrySetsTheSwitchesAndLeavesTheProcessTargetsAlone) {
    const SwitchGuard guard;
    // As the module's start-up leaves the process's context.
    plugins::Context& process = plugins::global_plugin_context();
    vexo::target::tenstorrent::register_plugin(process);
    const auto targets = process.targets;
    const std::size_t serializers = serializer::LibraryNodeSerializerRegistry::instance().size();
    passes::scheduler::LoopScheduler* scheduler =
        LoopSchedulerRegistry::instance().get_loop_scheduler("tenstorrent");

    register_tenstorrent_plugin(true, true);
    EXPECT_TRUE(tt_emit_full_metrics);
    EXPECT_TRUE(tt_force_close_devices_after_kernel);
    EXPECT_EQ(process.targets, targets);
    EXPECT_EQ(serializer::LibraryNodeSerializerRegistry::instance().size(), serializers);
    EXPECT_EQ(LoopSchedulerRegistry::instance().get_loop_scheduler("tenstorrent"), scheduler);

    register_tenstorrent_plugin(false, true);
    EXPECT_FALSE(tt_emit_full_metrics);
    EXPECT_TRUE(tt_force_close_devices_after_kernel);
    register_tenstorrent_plugin(true, false);
    EXPECT_TRUE(tt_emit_full_metrics);
    EXPECT_FALSE(tt_force_close_devices_after_kernel);
}

}  // namespace
}  // namespace krel::tenstorrent::testing::plugin_registration
