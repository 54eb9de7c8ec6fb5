/*
 * Supplies the shared GPU data-offloading dispatcher with the HIP runtime description and the ROCM
 * target, and registers it together with the node's serializer.
 */
#include "krel/targets/rocm/rocm_offloading_dispatcher.h"

#include "krel/library_nodes/offloading/rocm_data_offloading_node.h"
#include "krel/library_nodes/registration.h"
#include "krel/targets/rocm/rocm_error_checks.h"

namespace krel::rocm {

// The constructor is the whole specialization; code generation is inherited.
ROCMDataOffloadingNodeDispatcher::ROCMDataOffloadingNodeDispatcher(
    codegen::LanguageExtension& language_extension, const Function& function,
    const data_flow::DataFlowGraph& data_flow_graph, const data_flow::LibraryNode& node)
    : GPUDataOffloadingNodeDispatcher(language_extension, function, data_flow_graph, node, kHIPRuntime,
                                      TargetType_ROCM,
                                      /*include_runtime=*/true) {}

void register_rocm_offloading_node() {
    // The dispatcher's key includes an implementation type, here the empty one, while the
    // serializer below is found by the node type alone.
    codegen::register_library_node_dispatcher<ROCMDataOffloadingNode, ROCMDataOffloadingNodeDispatcher>(
        LibraryNodeType_ROCM_Offloading, data_flow::ImplementationType_NONE);
    serializer::register_library_node_serializer<ROCMDataOffloadingNodeSerializer>(
        LibraryNodeType_ROCM_Offloading);
}

}  // namespace krel::rocm
