// ROCM data-offloading nodes as HIP runtime calls (krel/targets/gpu/gpu_offloading_dispatcher.h), and the
// registration of the node's dispatcher and serializer.
#pragma once

#include "krel/targets/gpu/gpu_offloading_dispatcher.h"

namespace krel::rocm {

class ROCMDataOffloadingNodeDispatcher : public gpu::GPUDataOffloadingNodeDispatcher {
public:
    ROCMDataOffloadingNodeDispatcher(codegen::LanguageExtension& language_extension, const Function& function,
                                     const data_flow::DataFlowGraph& data_flow_graph,
                                     const data_flow::LibraryNode& node);
};

// The dispatcher under "ROCMOffloading::" (the empty implementation type) and the serializer under
// "ROCMOffloading"; a key already registered keeps its entry.
void register_rocm_offloading_node();

}  // namespace krel::rocm
