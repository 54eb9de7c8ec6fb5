// The CUDA flavour of the GPU data-offloading node
// (krel/library_nodes/offloading/gpu_data_offloading_node.h): code "CUDAOffloading", printed as CUDA runtime
// calls by the dispatcher of krel/targets/cuda/.
#pragma once

#include <nlohmann/json.hpp>

#include "krel/library_nodes/offloading/gpu_data_offloading_node.h"
#include "krel/library_nodes/vocabulary.h"

namespace krel::cuda {

class CUDADataOffloadingNode : public offloading::GPUDataOffloadingNodeOf<CUDADataOffloadingNode> {
public:
    static constexpr const char* name = "CUDADataOffloadingNode";
    static const StringEnum& code() { return LibraryNodeType_CUDA_Offloading; }
    using GPUDataOffloadingNodeOf::GPUDataOffloadingNodeOf;
};

class CUDADataOffloadingNodeSerializer : public offloading::GPUDataOffloadingNodeSerializer {
public:
    // std::runtime_error "Invalid library node code" for another code; see GPUDataOffloadingNodeSerializer.
    data_flow::LibraryNode& deserialize(const nlohmann::json& j, builder::StructuredKRELBuilder& builder,
                                        structured_control_flow::Block& block) override;
};

}  // namespace krel::cuda
