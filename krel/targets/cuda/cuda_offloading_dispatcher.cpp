/*
 * Connects CUDA data-offloading nodes to the shared GPU offloading dispatcher, which writes the
 * runtime calls from the names in kCUDARuntime, and registers what is needed to generate code for
 * such nodes and to serialize them.
 */
#include "krel/targets/cuda/cuda_offloading_dispatcher.h"

#include "krel/library_nodes/offloading/cuda_data_offloading_node.h"
#include "krel/library_nodes/registration.h"
#include "krel/targets/cuda/cuda_error_checks.h"

namespace krel::cuda {

CUDADataOffloadingNodeDispatcher::CUDADataOffloadingNodeDispatcher(
    codegen::LanguageExtension& language_extension, const Function& function,
    const data_flow::DataFlowGraph& data_flow_graph, const data_flow::LibraryNode& node)
    : GPUDataOffloadingNodeDispatcher(language_extension, function, data_flow_graph, node, kCUDARuntime,
                                      TargetType_CUDA,
                                      /*include_runtime=*/false) {}

void register_cuda_offloading_node() {
    // These nodes are filed without an implementation type, as there is one dispatcher for them.
    codegen::register_library_node_dispatcher<CUDADataOffloadingNode, CUDADataOffloadingNodeDispatcher>(
        LibraryNodeType_CUDA_Offloading, data_flow::ImplementationType_NONE);
    // The serializer is keyed by the node type alone.
    serializer::register_library_node_serializer<CUDADataOffloadingNodeSerializer>(
        LibraryNodeType_CUDA_Offloading);
}

}  // namespace krel::cuda
