/*
 * Fills the registries of a plug-in context with all that the ROCm target offers: map and reduce
 * dispatchers, library-node dispatchers, the offloading serializer and the loop scheduler. Most
 * rows name a dispatcher class and a key; the GEMM row on device memory instead stores a function
 * that picks the class per node. The rows reach the registries through the context, whereas the
 * register functions of the single dispatchers use the process-wide ones.
 */
#include "krel/targets/rocm/rocm_plugin.h"

#include <memory>

#include "krel/ir/structured/gpu_schedule.h"
#include "krel/library_nodes/blas/batched_gemm_node.h"
#include "krel/library_nodes/blas/dot_node.h"
#include "krel/library_nodes/blas/gemm_node.h"
#include "krel/library_nodes/offloading/rocm_data_offloading_node.h"
#include "krel/library_nodes/stdlib/memory_nodes.h"
#include "krel/library_nodes/vocabulary.h"
#include "krel/targets/gpu/gpu_plugin_rows.h"
#include "krel/targets/gpu/kernel_register_accumulators.h"
#include "krel/targets/rocm/blas/rocm_blas.h"
#include "krel/targets/rocm/blas/rocm_handtuned_sgemm.h"
#include "krel/targets/rocm/rocm_map_dispatcher.h"
#include "krel/targets/rocm/rocm_memory_dispatchers.h"
#include "krel/targets/rocm/rocm_offload_map_dispatcher.h"
#include "krel/targets/rocm/rocm_offload_reduce_dispatcher.h"
#include "krel/targets/rocm/rocm_offloading_dispatcher.h"
#include "krel/targets/rocm/rocm_reduce_dispatcher.h"
#include "krel/targets/rocm/rocm_scheduler.h"

namespace krel::rocm {

namespace {

// Chosen anew for every node: single precision runs the hand-tuned kernel, every other precision
// hipBLAS, which refuses what it cannot serve.
std::unique_ptr<codegen::LibraryNodeDispatcher> device_gemm_dispatcher(codegen::LanguageExtension& language,
                                                                       const Function& function,
                                                                       const data_flow::DataFlowGraph& graph,
                                                                       const data_flow::LibraryNode& node) {
    // The cast is to a reference, so a node of another type ends in std::bad_cast and not in a
    // null pointer. The function must therefore be registered under GEMM keys only.
    const auto& gemm = dynamic_cast<const math::blas::GEMMNode&>(node);
    // The precision belongs to the node, so two GEMM nodes of one function can get different
    // dispatchers: s takes the hand-tuned one, d falls through to hipBLAS.
    if (gemm.precision() == math::blas::BLAS_Precision::s) {
        return std::make_unique<blas::GEMMNodeDispatcher_ROCMHandTuned>(language, function, graph, gemm);
    }
    return std::make_unique<blas::GEMMNodeDispatcher_ROCMBLASWithoutTransfers>(language, function, graph,
                                                                               gemm);
}

}  // namespace

void register_rocm_plugin(plugins::Context& context) {
    // This has to come first: the GEMM row further down dereferences a registry pointer of the
    // context directly, and a context that is refused here has received no rows.
    gpu::require_plugin_registries(context, "register_rocm_plugin");
    // Its kernels' sequential reductions print through a sequence printer, which plug-ins do not reach.
    gpu::register_kernel_register_accumulators();
    using gpu::register_library_node_row;
    using math::blas::BatchedGEMMNode;
    using math::blas::DotNode;
    using math::blas::GEMMNode;

    // Maps and reductions share a schedule value without a clash because they live in separate
    // registries.
    gpu::register_map_row<ROCMMapDispatcher>(context, ScheduleType_ROCM::value());
    gpu::register_reduce_row<ROCMReduceDispatcher>(context, ScheduleType_ROCM::value());
    // The offload schedule has a value of its own, so both kinds of dispatcher stay available and
    // the schedule of a loop decides between them.
    gpu::register_map_row<ROCMOffloadMapDispatcher>(context, ScheduleType_ROCM_Offload::value());
    gpu::register_reduce_row<ROCMOffloadReduceDispatcher>(context, ScheduleType_ROCM_Offload::value());
    // The node type given is the base LibraryNode, which is what this dispatcher's constructor
    // takes; the rows below name the concrete node class.
    register_library_node_row<data_flow::LibraryNode, ROCMDataOffloadingNodeDispatcher>(
        context, LibraryNodeType_ROCM_Offloading, data_flow::ImplementationType_NONE);
    gpu::register_serializer_row<ROCMDataOffloadingNodeSerializer>(context, LibraryNodeType_ROCM_Offloading);

    register_library_node_row<DotNode, blas::DotNodeDispatcher_ROCMBLASWithTransfers>(
        context, math::blas::LibraryNodeType_DOT, ImplementationType_ROCMWithTransfers);
    register_library_node_row<DotNode, blas::DotNodeDispatcher_ROCMBLASWithoutTransfers>(
        context, math::blas::LibraryNodeType_DOT, ImplementationType_ROCMWithoutTransfers);
    // With transfers there is no choice by precision: single precision goes to hipBLAS here too.
    register_library_node_row<GEMMNode, blas::GEMMNodeDispatcher_ROCMBLASWithTransfers>(
        context, math::blas::LibraryNodeType_GEMM, ImplementationType_ROCMWithTransfers);
    // Written without the row helper, which takes one dispatcher class, while this key needs a
    // choice at dispatch time. The key is composed by library_node_key from the same two parts
    // that the helper calls receive.
    context.library_node_dispatcher_registry->register_library_node_dispatcher(
        codegen::library_node_key(math::blas::LibraryNodeType_GEMM.value(),
                                  ImplementationType_ROCMWithoutTransfers.value()),
        &device_gemm_dispatcher);
    // Batched GEMM is a node type of its own, so the hand-tuned choice above does not reach it.
    register_library_node_row<BatchedGEMMNode, blas::BatchedGEMMNodeDispatcher_ROCMBLASWithTransfers>(
        context, math::blas::LibraryNodeType_BatchedGEMM, ImplementationType_ROCMWithTransfers);
    register_library_node_row<BatchedGEMMNode, blas::BatchedGEMMNodeDispatcher_ROCMBLASWithoutTransfers>(
        context, math::blas::LibraryNodeType_BatchedGEMM, ImplementationType_ROCMWithoutTransfers);

    // The same four memory dispatchers that register_rocm_memory_dispatchers enters; a new variant
    // has to be added in both places to be found either way.
    register_library_node_row<krel::stdlib::MemsetNode, stdlib::MemsetNodeDispatcher_ROCMWithTransfers>(
        context, krel::stdlib::LibraryNodeType_Memset, ImplementationType_ROCMWithTransfers);
    register_library_node_row<krel::stdlib::MemsetNode, stdlib::MemsetNodeDispatcher_ROCMWithoutTransfers>(
        context, krel::stdlib::LibraryNodeType_Memset, ImplementationType_ROCMWithoutTransfers);
    register_library_node_row<krel::stdlib::MemcpyNode, stdlib::MemcpyNodeDispatcher_ROCMWithTransfers>(
        context, krel::stdlib::LibraryNodeType_Memcpy, ImplementationType_ROCMWithTransfers);
    register_library_node_row<krel::stdlib::MemcpyNode, stdlib::MemcpyNodeDispatcher_ROCMWithoutTransfers>(
        context, krel::stdlib::LibraryNodeType_Memcpy, ImplementationType_ROCMWithoutTransfers);

    // The scheduler goes by the lower-case "rocm", unlike the schedule value "ROCM" of the loops.
    gpu::register_scheduler_row<passes::scheduler::ROCMScheduler>(context, "rocm");
}

}  // namespace krel::rocm
