/*
 * Files the CUDA back end into the registries of one plug-in context: loop dispatchers by
 * schedule, library-node dispatchers by node type and implementation type, a serializer and a
 * scheduler. The register functions of the single dispatcher files do not take a context, so a
 * dispatcher added there has to be given a row here as well to reach a context. Rows do not depend
 * on each other's order, but the check of the context has to come first.
 */
#include "krel/targets/cuda/cuda_plugin.h"

#include "krel/ir/structured/gpu_schedule.h"
#include "krel/library_nodes/blas/batched_gemm_node.h"
#include "krel/library_nodes/blas/dot_node.h"
#include "krel/library_nodes/blas/gemm_node.h"
#include "krel/library_nodes/offloading/cuda_data_offloading_node.h"
#include "krel/library_nodes/stdlib/memory_nodes.h"
#include "krel/library_nodes/tensor/softmax_node.h"
#include "krel/library_nodes/vocabulary.h"
#include "krel/targets/cuda/blas/cuda_blas.h"
#include "krel/targets/cuda/cuda_map_dispatcher.h"
#include "krel/targets/cuda/cuda_memory_dispatchers.h"
#include "krel/targets/cuda/cuda_offload_map_dispatcher.h"
#include "krel/targets/cuda/cuda_offload_reduce_dispatcher.h"
#include "krel/targets/cuda/cuda_offloading_dispatcher.h"
#include "krel/targets/cuda/cuda_reduce_dispatcher.h"
#include "krel/targets/cuda/cuda_scheduler.h"
#include "krel/targets/cuda/tensor/cuda_softmax_dispatchers.h"
#include "krel/targets/gpu/gpu_plugin_rows.h"
#include "krel/targets/gpu/kernel_register_accumulators.h"

namespace krel::cuda {

void register_cuda_plugin(plugins::Context& context) {
    // Throws when a registry is missing. It stands before the first row so that a failing call
    // leaves the context as it was, not half filled.
    gpu::require_plugin_registries(context, "register_cuda_plugin");
    // Its kernels' sequential reductions print through a sequence printer, which plug-ins do not reach.
    gpu::register_kernel_register_accumulators();
    using gpu::register_library_node_row;
    using math::blas::BatchedGEMMNode;
    using math::blas::DotNode;
    using math::blas::GEMMNode;

    // Maps and reductions go to separate registries, so both can use the same schedule value as
    // key. The template argument is the class that the row's factory builds.
    gpu::register_map_row<CUDAMapDispatcher>(context, ScheduleType_CUDA::value());
    gpu::register_reduce_row<CUDAReduceDispatcher>(context, ScheduleType_CUDA::value());
    // "CUDA_Offload" is a key of its own: without these two rows its loops would not fall under
    // the "CUDA" ones above.
    gpu::register_map_row<CUDAOffloadMapDispatcher>(context, ScheduleType_CUDA_Offload::value());
    gpu::register_reduce_row<CUDAOffloadReduceDispatcher>(context, ScheduleType_CUDA_Offload::value());
    // The node type given is the base LibraryNode, which is also what the dispatcher's constructor
    // takes, so no cast to the CUDA node is needed.
    register_library_node_row<data_flow::LibraryNode, CUDADataOffloadingNodeDispatcher>(
        context, LibraryNodeType_CUDA_Offloading, data_flow::ImplementationType_NONE);
    // Goes with the row above: one lets the node be turned into code, the other lets it be
    // serialized, under the same node type.
    gpu::register_serializer_row<CUDADataOffloadingNodeSerializer>(context, LibraryNodeType_CUDA_Offloading);

    // From here on rows come in pairs, one per implementation type, and the class has to match the
    // key. A GEMM node marked CUDAWithoutTransfers, for example, gets the dispatcher instantiated
    // with false, which leaves out the staging through device buffers.
    register_library_node_row<DotNode, blas::DotNodeDispatcher_CUBLASWithTransfers>(
        context, math::blas::LibraryNodeType_DOT, ImplementationType_CUDAWithTransfers);
    register_library_node_row<DotNode, blas::DotNodeDispatcher_CUBLASWithoutTransfers>(
        context, math::blas::LibraryNodeType_DOT, ImplementationType_CUDAWithoutTransfers);
    register_library_node_row<GEMMNode, blas::GEMMNodeDispatcher_CUBLASWithTransfers>(
        context, math::blas::LibraryNodeType_GEMM, ImplementationType_CUDAWithTransfers);
    register_library_node_row<GEMMNode, blas::GEMMNodeDispatcher_CUBLASWithoutTransfers>(
        context, math::blas::LibraryNodeType_GEMM, ImplementationType_CUDAWithoutTransfers);
    register_library_node_row<BatchedGEMMNode, blas::BatchedGEMMNodeDispatcher_CUBLASWithTransfers>(
        context, math::blas::LibraryNodeType_BatchedGEMM, ImplementationType_CUDAWithTransfers);
    register_library_node_row<BatchedGEMMNode, blas::BatchedGEMMNodeDispatcher_CUBLASWithoutTransfers>(
        context, math::blas::LibraryNodeType_BatchedGEMM, ImplementationType_CUDAWithoutTransfers);

    using math::tensor::SoftmaxNode;
    // Inside krel::cuda the name tensor means krel::cuda::tensor, where the dispatchers are; the
    // node and its type come from math::tensor.
    register_library_node_row<SoftmaxNode, tensor::SoftmaxNodeDispatcher_CUDAWithTransfers>(
        context, math::tensor::LibraryNodeType_Softmax, ImplementationType_CUDAWithTransfers);
    register_library_node_row<SoftmaxNode, tensor::SoftmaxNodeDispatcher_CUDAWithoutTransfers>(
        context, math::tensor::LibraryNodeType_Softmax, ImplementationType_CUDAWithoutTransfers);

    // The nodes are written krel::stdlib in full because plain stdlib here finds
    // krel::cuda::stdlib, which holds the dispatchers.
    register_library_node_row<krel::stdlib::MemsetNode, stdlib::MemsetNodeDispatcher_CUDAWithTransfers>(
        context, krel::stdlib::LibraryNodeType_Memset, ImplementationType_CUDAWithTransfers);
    register_library_node_row<krel::stdlib::MemsetNode, stdlib::MemsetNodeDispatcher_CUDAWithoutTransfers>(
        context, krel::stdlib::LibraryNodeType_Memset, ImplementationType_CUDAWithoutTransfers);
    register_library_node_row<krel::stdlib::MemcpyNode, stdlib::MemcpyNodeDispatcher_CUDAWithTransfers>(
        context, krel::stdlib::LibraryNodeType_Memcpy, ImplementationType_CUDAWithTransfers);
    register_library_node_row<krel::stdlib::MemcpyNode, stdlib::MemcpyNodeDispatcher_CUDAWithoutTransfers>(
        context, krel::stdlib::LibraryNodeType_Memcpy, ImplementationType_CUDAWithoutTransfers);

    // The scheduler's key is the lower-case "cuda", distinct from the schedule value "CUDA" of the
    // map and reduce rows.
    gpu::register_scheduler_row<passes::scheduler::CUDAScheduler>(context, "cuda");
}

}  // namespace krel::cuda
