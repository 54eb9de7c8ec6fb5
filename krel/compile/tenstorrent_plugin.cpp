/*
 * Fills the registries that a context points to, then enters the target record in the context's
 * own map. Dispatchers for library nodes are filed under a node type together with an
 * implementation type, serializers under the node type alone. The native entry point sets two
 * global switches and then runs the same registration over the process-wide registries, so both
 * routes file the same entries.
 */
#include "krel/compile/tenstorrent_plugin.h"

#include <memory>

#include "krel/codegen/dispatcher_registries.h"
#include "krel/compile/tenstorrent_target.h"
#include "krel/library_nodes/blas/dot_node.h"
#include "krel/library_nodes/blas/gemm_node.h"
#include "krel/library_nodes/registration.h"
#include "krel/library_nodes/vocabulary.h"
#include "krel/passes/scheduler/loop_scheduler_registry.h"
#include "krel/serializer/library_node_serializer.h"
#include "krel/targets/tenstorrent/blas/tt_dot_dispatcher.h"
#include "krel/targets/tenstorrent/blas/tt_gemm_dispatcher.h"
#include "krel/targets/tenstorrent/schedulers/tenstorrent_scheduler.h"
#include "krel/targets/tenstorrent/tenstorrent_vocabulary.h"
#include "krel/targets/tenstorrent/tt_create_device_dispatcher.h"
#include "krel/targets/tenstorrent/tt_create_device_node.h"
#include "krel/targets/tenstorrent/tt_data_offloading_dispatcher.h"
#include "krel/targets/tenstorrent/tt_data_offloading_node.h"
#include "krel/targets/tenstorrent/tt_map_dispatcher.h"

namespace vexo::target::tenstorrent {

// The context's map dispatcher, library node dispatcher, serializer and loop scheduler pointers
// are dereferenced without a check, so the caller must have set them. The node and reduce
// dispatcher registries are not used here.
void register_plugin(krel::plugins::Context& context) {
    using krel::data_flow::ImplementationType_NONE;
    using krel::data_flow::LibraryNode;
    namespace tt = krel::tenstorrent;
    namespace blas = krel::math::blas;

    // The factory captures nothing, so it doesn't depend on the context and may outlive it. Each
    // call makes a new dispatcher, owned by whoever asked for it.
    context.map_dispatcher_registry->register_map_dispatcher(
        tt::ScheduleType_Tenstorrent_Device::value,
        [](krel::codegen::LanguageExtension& language_extension, krel::StructuredKREL& function,
           krel::analysis::AnalysisManager& analysis_manager, krel::structured_control_flow::Map& node,
           krel::codegen::InstrumentationPlan& instrumentation_plan,
           krel::codegen::ArgCapturePlan& capture_plan) -> std::unique_ptr<krel::codegen::NodeDispatcher> {
            return std::make_unique<tt::TenstorrentMapDispatcher>(
                language_extension, function, analysis_manager, node, instrumentation_plan, capture_plan);
        });

    krel::codegen::LibraryNodeDispatcherRegistry& dispatchers = *context.library_node_dispatcher_registry;
    krel::serializer::LibraryNodeSerializerRegistry& serializers = *context.library_node_serializer_registry;
    // The two nodes' dispatchers take any library node: they read only the base's fields through it.
    krel::codegen::register_library_node_dispatcher<LibraryNode, tt::TTDataOffloadingNodeDispatcher>(
        dispatchers, tt::LibraryNodeType_Tenstorrent_Offloading, ImplementationType_NONE);
    // No implementation type is given here: one serializer serves the node type, however the node
    // is implemented.
    krel::serializer::register_library_node_serializer<tt::TTDataOffloadingNodeSerializer>(
        serializers, tt::LibraryNodeType_Tenstorrent_Offloading);
    krel::codegen::register_library_node_dispatcher<LibraryNode, tt::TTCreateDeviceDispatcher>(
        dispatchers, tt::LibraryNodeType_Tenstorrent_CreateDevice, ImplementationType_NONE);
    krel::serializer::register_library_node_serializer<tt::TTCreateDeviceSerializer>(
        serializers, tt::LibraryNodeType_Tenstorrent_CreateDevice);
    // GEMM is filed under the variant with transfers only, whereas DOT gets two keys that lead to
    // the same dispatcher class.
    krel::codegen::register_library_node_dispatcher<blas::GEMMNode, tt::blas::GEMMNodeDispatcher_Tenstorrent>(
        dispatchers, blas::LibraryNodeType_GEMM, tt::ImplementationType_Tenstorrent_WithTransfers);
    krel::codegen::register_library_node_dispatcher<blas::DotNode, tt::blas::DotNodeDispatcher_Tenstorrent>(
        dispatchers, blas::LibraryNodeType_DOT, tt::ImplementationType_Tenstorrent_WithTransfers);
    // The offloading expansion marks a DOT so once its inputs are device buffers.
    krel::codegen::register_library_node_dispatcher<blas::DotNode, tt::blas::DotNodeDispatcher_Tenstorrent>(
        dispatchers, blas::LibraryNodeType_DOT, tt::ImplementationType_Tenstorrent_WithoutTransfers);

    krel::passes::scheduler::LoopSchedulerRegistry& schedulers = *context.loop_scheduler_registry;
    // Scheduler and target are both filed under the record's own name, so the two keys cannot
    // drift apart.
    const std::string& name = tt::tenstorrent_target.name;
    // Asking first avoids constructing a scheduler that the registry would not keep; a null result
    // means that the name is still free.
    if (schedulers.get_loop_scheduler(name) == nullptr) {
        schedulers.register_loop_scheduler(name,
                                           std::make_unique<krel::passes::scheduler::TenstorrentScheduler>());
    }

    // Stores the address of a namespace-scope object, so the pointer stays valid after the context
    // is gone and nobody has to free it.
    context.targets[name] = &tt::tenstorrent_target;
}

}  // namespace vexo::target::tenstorrent

namespace krel::tenstorrent {

// Both switches are assigned on each call, so the last call wins: (true, false) followed by
// (false, false) leaves both off. They are set before the registration, and therefore hold even
// when it finds its entries already present.
void register_tenstorrent_plugin(bool emit_full_metrics, bool force_close_devices_after_kernel) {
    tt_emit_full_metrics = emit_full_metrics;
    tt_force_close_devices_after_kernel = force_close_devices_after_kernel;
    // The pointers lead to the singletons, so what is registered through them outlasts this local
    // context. The closing empty braces are the target map, which starts empty and ends with the
    // function.
    plugins::Context own{&serializer::LibraryNodeSerializerRegistry::instance(),
                         &codegen::NodeDispatcherRegistry::instance(),
                         &codegen::MapDispatcherRegistry::instance(),
                         &codegen::ReduceDispatcherRegistry::instance(),
                         &codegen::LibraryNodeDispatcherRegistry::instance(),
                         &passes::scheduler::LoopSchedulerRegistry::instance(),
                         {}};
    vexo::target::tenstorrent::register_plugin(own);
}

}  // namespace krel::tenstorrent
