// The CUDA and ROCm plug-ins as the registries see them: every row under its key, a second call and an
// earlier registration left alone, a context with a missing registry refused before anything is filed,
// the ROCm GEMM choice by implementation type and precision, and the node class each factory demands.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <typeinfo>
#include <vector>

#include "../library_nodes/gemm_fixture.h"
#include "krel/codegen/dispatcher_registries.h"
#include "krel/codegen/language_extensions/cpp_language_extension.h"
#include "krel/codegen/library_node_dispatcher.h"
#include "krel/ir/exceptions.h"
#include "krel/library_nodes/vocabulary.h"
#include "krel/passes/scheduler/loop_scheduler_registry.h"
#include "krel/serializer/library_node_serializer.h"
#include "krel/targets/cuda/blas/cuda_blas.h"
#include "krel/targets/cuda/cuda_plugin.h"
#include "krel/targets/cuda/cuda_scheduler.h"
#include "krel/targets/plugin_context.h"
#include "krel/targets/rocm/blas/rocm_blas.h"
#include "krel/targets/rocm/blas/rocm_handtuned_sgemm.h"
#include "krel/targets/rocm/rocm_plugin.h"
#include "krel/targets/rocm/rocm_scheduler.h"
#include "krel/testing/thrown_message.h"

namespace krel::gpu::plugin_registration_test {
namespace {

void register_both(plugins::Context& context = plugins::global_plugin_context()) {
    cuda::register_cuda_plugin(context);
    rocm::register_rocm_plugin(context);
}

// The library-node keys of each plug-in, joined as the code generator joins a node's.
std::vector<std::string> library_node_keys(const std::string& with, const std::string& without,
                                           const std::string& offloading) {
    std::vector<std::string> keys{offloading + "::"};
    for (const char* code : {"DOT", "GEMM", "BatchedGEMM", "Memset", "Memcpy"}) {
        keys.push_back(std::string(code) + "::" + with);
        keys.push_back(std::string(code) + "::" + without);
    }
    return keys;
}

TEST(GpuPluginRegistration, EveryRowIsFiledUnderItsKey) {
    register_both();
    auto& library_nodes = codegen::LibraryNodeDispatcherRegistry::instance();
    for (const auto& keys :
         {library_node_keys("CUDAWithTransfers", "CUDAWithoutTransfers", "CUDAOffloading"),
          library_node_keys("ROCMWithTransfers", "ROCMWithoutTransfers", "ROCMOffloading")}) {
        for (const std::string& key : keys) {
            EXPECT_TRUE(bool(library_nodes.get_library_node_dispatcher(key))) << key;
        }
    }
    for (const char* key : {"ml::Softmax::CUDAWithTransfers", "ml::Softmax::CUDAWithoutTransfers"}) {
        EXPECT_TRUE(bool(library_nodes.get_library_node_dispatcher(key))) << key;
    }
    // Softmax has no ROCm row: such a node finds no dispatcher at all.
    for (const char* key : {"ml::Softmax::ROCMWithTransfers", "ml::Softmax::ROCMWithoutTransfers"}) {
        EXPECT_FALSE(bool(library_nodes.get_library_node_dispatcher(key))) << key;
    }
    auto& serializers = serializer::LibraryNodeSerializerRegistry::instance();
    for (const char* code : {"CUDAOffloading", "ROCMOffloading"}) {
        EXPECT_TRUE(bool(serializers.get_library_node_serializer(code))) << code;
        EXPECT_FALSE(bool(serializers.get_library_node_serializer(std::string(code) + "::"))) << code;
    }
    auto& maps = codegen::MapDispatcherRegistry::instance();
    auto& reductions = codegen::ReduceDispatcherRegistry::instance();
    for (const char* schedule : {"CUDA", "CUDA_Offload", "ROCM", "ROCM_Offload"}) {
        EXPECT_TRUE(bool(maps.get_map_dispatcher(schedule))) << schedule;
        EXPECT_TRUE(bool(reductions.get_reduce_dispatcher(schedule))) << schedule;
    }
    // One scheduler object per name, kept by a second call.
    auto& schedulers = passes::scheduler::LoopSchedulerRegistry::instance();
    passes::scheduler::LoopScheduler* cuda = schedulers.get_loop_scheduler("cuda");
    passes::scheduler::LoopScheduler* rocm = schedulers.get_loop_scheduler("rocm");
    EXPECT_NE(dynamic_cast<passes::scheduler::CUDAScheduler*>(cuda), nullptr);
    EXPECT_NE(dynamic_cast<passes::scheduler::ROCMScheduler*>(rocm), nullptr);
    register_both();
    EXPECT_EQ(schedulers.get_loop_scheduler("cuda"), cuda);
    EXPECT_EQ(schedulers.get_loop_scheduler("rocm"), rocm);
}

// A map factory filed before the plug-in under its key: the plug-in's own is dropped without a word, and
// its other rows still go in; a second call changes nothing. In a fresh process, so that the stand-in
// factory reaches no other test.
TEST(GpuPluginRegistration, AnEarlierKeyStaysAndTheRestIsFiled) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            plugins::Context& context = plugins::global_plugin_context();
            const auto earlier = [](codegen::LanguageExtension&, StructuredKREL&, analysis::AnalysisManager&,
                                    structured_control_flow::Map&, codegen::InstrumentationPlan&,
                                    codegen::ArgCapturePlan&) -> std::unique_ptr<codegen::NodeDispatcher> {
                return nullptr;
            };
            context.map_dispatcher_registry->register_map_dispatcher("CUDA", earlier);
            register_both(context);
            register_both(context);
            const bool kept =
                context.map_dispatcher_registry->get_map_dispatcher("CUDA").target_type() == typeid(earlier);
            const bool rest = bool(context.map_dispatcher_registry->get_map_dispatcher("ROCM")) &&
                              bool(context.library_node_dispatcher_registry->get_library_node_dispatcher(
                                  "GEMM::CUDAWithTransfers"));
            std::exit(kept && rest ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Each missing registry is named, and the refusal comes before the first row: checked in a fresh process,
// where nothing has filed a GPU key yet.
TEST(GpuPluginRegistration, AContextWithANullRegistryIsRefusedBeforeAnyRow) {
    struct Case {
        plugins::Context context;
        std::string registry;
    };
    const plugins::Context full = plugins::global_plugin_context();
    std::vector<Case> cases(5, Case{full, ""});
    cases[0].context.library_node_serializer_registry = nullptr;
    cases[0].registry = "library-node serializer registry";
    cases[1].context.map_dispatcher_registry = nullptr;
    cases[1].registry = "map-dispatcher registry";
    cases[2].context.reduce_dispatcher_registry = nullptr;
    cases[2].registry = "reduce-dispatcher registry";
    cases[3].context.library_node_dispatcher_registry = nullptr;
    cases[3].registry = "library-node dispatcher registry";
    cases[4].context.loop_scheduler_registry = nullptr;
    cases[4].registry = "loop-scheduler registry";
    for (auto& c : cases) {
        SCOPED_TRACE(c.registry);
        EXPECT_EQ(
            testing::thrown_message<InvalidKRELException>([&] { cuda::register_cuda_plugin(c.context); }),
            "register_cuda_plugin: the plugin context has no " + c.registry);
        EXPECT_EQ(
            testing::thrown_message<InvalidKRELException>([&] { rocm::register_rocm_plugin(c.context); }),
            "register_rocm_plugin: the plugin context has no " + c.registry);
    }

    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // The scheduler registry is tested last: with only it missing, any row filed before the
            // test would show here.
            plugins::Context context = plugins::global_plugin_context();
            context.loop_scheduler_registry = nullptr;
            bool refused = false;
            for (auto* entry : {&cuda::register_cuda_plugin, &rocm::register_rocm_plugin}) {
                try {
                    entry(context);
                } catch (const InvalidKRELException&) {
                    refused = true;
                }
            }
            auto& global = plugins::global_plugin_context();
            const bool untouched =
                !global.map_dispatcher_registry->get_map_dispatcher("CUDA") &&
                !global.map_dispatcher_registry->get_map_dispatcher("ROCM") &&
                !global.library_node_dispatcher_registry->get_library_node_dispatcher("CUDAOffloading::") &&
                !global.library_node_dispatcher_registry->get_library_node_dispatcher("ROCMOffloading::") &&
                !global.library_node_serializer_registry->get_library_node_serializer("CUDAOffloading");
            std::exit(refused && untouched ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The dispatcher class a GEMM node gets, by implementation type and precision: only single precision on
// device-resident ROCm operands takes the hand-tuned kernel.
TEST(GpuPluginRegistration, TheGemmFactoryChoosesByImplementationTypeAndPrecision) {
    register_both();
    using math::blas::BLAS_Precision;
    struct Case {
        const StringEnum* implementation_type;
        BLAS_Precision precision;
        const std::type_info& dispatcher;
    };
    const std::vector<Case> cases = {
        {&rocm::ImplementationType_ROCMWithoutTransfers, BLAS_Precision::s,
         typeid(rocm::blas::GEMMNodeDispatcher_ROCMHandTuned)},
        {&rocm::ImplementationType_ROCMWithoutTransfers, BLAS_Precision::d,
         typeid(rocm::blas::GEMMNodeDispatcher_ROCMBLASWithoutTransfers)},
        {&rocm::ImplementationType_ROCMWithTransfers, BLAS_Precision::s,
         typeid(rocm::blas::GEMMNodeDispatcher_ROCMBLASWithTransfers)},
        {&rocm::ImplementationType_ROCMWithTransfers, BLAS_Precision::d,
         typeid(rocm::blas::GEMMNodeDispatcher_ROCMBLASWithTransfers)},
        {&cuda::ImplementationType_CUDAWithoutTransfers, BLAS_Precision::s,
         typeid(cuda::blas::GEMMNodeDispatcher_CUBLASWithoutTransfers)},
        {&cuda::ImplementationType_CUDAWithoutTransfers, BLAS_Precision::d,
         typeid(cuda::blas::GEMMNodeDispatcher_CUBLASWithoutTransfers)},
        {&cuda::ImplementationType_CUDAWithTransfers, BLAS_Precision::s,
         typeid(cuda::blas::GEMMNodeDispatcher_CUBLASWithTransfers)},
        {&cuda::ImplementationType_CUDAWithTransfers, BLAS_Precision::d,
         typeid(cuda::blas::GEMMNodeDispatcher_CUBLASWithTransfers)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.implementation_type->value() + " " + char(c.precision));
        math::blas::gemm_testing::GemmFunction g;
        const auto& node = g.add("alpha", "beta", math::blas::BLAS_Layout::RowMajor,
                                 math::blas::BLAS_Transpose::NoTrans, math::blas::BLAS_Transpose::NoTrans,
                                 math::blas::gemm_testing::GemmShape(), c.precision, *c.implementation_type);
        codegen::CPPLanguageExtension extension(g.function(), "");
        const auto factory = codegen::LibraryNodeDispatcherRegistry::instance().get_library_node_dispatcher(
            codegen::library_node_key(node.code().value(), node.implementation_type().value()));
        ASSERT_TRUE(bool(factory));
        const auto dispatcher = factory(extension, g.function(), node.get_parent(), node);
        ASSERT_NE(dispatcher, nullptr);
        const auto& made = *dispatcher;
        EXPECT_EQ(typeid(made), c.dispatcher);
    }
}

// A factory handed a node of another class than its row's throws std::bad_cast; the offloading factories
// take any library node.
TEST(GpuPluginRegistration, AForeignNodeIsABadCastExceptAtTheOffloadingFactories) {
    register_both();
    math::blas::gemm_testing::GemmFunction g;
    const auto& gemm = g.add();
    codegen::CPPLanguageExtension extension(g.function(), "");
    auto& registry = codegen::LibraryNodeDispatcherRegistry::instance();
    for (const char* key :
         {"DOT::CUDAWithTransfers", "BatchedGEMM::CUDAWithoutTransfers", "Memcpy::CUDAWithTransfers",
          "Memset::ROCMWithoutTransfers", "DOT::ROCMWithoutTransfers", "BatchedGEMM::ROCMWithTransfers"}) {
        SCOPED_TRACE(key);
        const auto factory = registry.get_library_node_dispatcher(key);
        ASSERT_TRUE(bool(factory));
        EXPECT_THROW(factory(extension, g.function(), gemm.get_parent(), gemm), std::bad_cast);
    }
    for (const char* key : {"CUDAOffloading::", "ROCMOffloading::"}) {
        SCOPED_TRACE(key);
        const auto factory = registry.get_library_node_dispatcher(key);
        ASSERT_TRUE(bool(factory));
        EXPECT_NE(factory(extension, g.function(), gemm.get_parent(), gemm), nullptr);
    }
}

}  // namespace
}  // namespace krel::gpu::plugin_registration_test
