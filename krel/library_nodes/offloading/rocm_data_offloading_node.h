// The ROCM flavour of the GPU data-offloading node
// (krel/library_nodes/offloading/gpu_data_offloading_node.h): code "ROCMOffloading", printed as HIP runtime
// calls by the dispatcher of krel/targets/rocm/.
#pragma once

#include <nlohmann/json.hpp>

#include "krel/library_nodes/offloading/gpu_data_offloading_node.h"
#include "krel/library_nodes/vocabulary.h"

namespace krel::rocm {

class ROCMDataOffloadingNode : public offloading::GPUDataOffloadingNodeOf<ROCMDataOffloadingNode> {
public:
    static constexpr const char* name = "ROCMDataOffloadingNode";
    static const StringEnum& code() { return LibraryNodeType_ROCM_Offloading; }
    using GPUDataOffloadingNodeOf::GPUDataOffloadingNodeOf;
};

class ROCMDataOffloadingNodeSerializer : public offloading::GPUDataOffloadingNodeSerializer {
public:
    // std::runtime_error "Invalid library node code" for another code; see GPUDataOffloadingNodeSerializer.
    data_flow::LibraryNode& deserialize(const nlohmann::json& j, builder::StructuredKRELBuilder& builder,
                                        structured_control_flow::Block& block) override;
};

}  // namespace krel::rocm
