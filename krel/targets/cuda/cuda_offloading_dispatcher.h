// CUDA data-offloading nodes as CUDA runtime calls (krel/targets/gpu/gpu_offloading_dispatcher.h), and the
// registration of the node's dispatcher and serializer.
#pragma once

#include "krel/targets/gpu/gpu_offloading_dispatcher.h"

namespace krel::cuda {

class CUDADataOffloadingNodeDispatcher : public gpu::GPUDataOffloadingNodeDispatcher {
public:
    CUDADataOffloadingNodeDispatcher(codegen::LanguageExtension& language_extension, const Function& function,
                                     const data_flow::DataFlowGraph& data_flow_graph,
                                     const data_flow::LibraryNode& node);
};

// The dispatcher under "CUDAOffloading::" (the empty implementation type) and the serializer under
// "CUDAOffloading"; a key already registered keeps its entry.
void register_cuda_offloading_node();

}  // namespace krel::cuda
