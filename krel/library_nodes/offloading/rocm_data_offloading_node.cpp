#include "krel/library_nodes/offloading/rocm_data_offloading_node.h"

#include "krel/builder/structured_krel_builder.h"

namespace krel::rocm {

data_flow::LibraryNode& ROCMDataOffloadingNodeSerializer::deserialize(const nlohmann::json& j,
                                                                      builder::StructuredKRELBuilder& builder,
                                                                      structured_control_flow::Block& block) {
    return deserialize_gpu_offload<ROCMDataOffloadingNode>(j, builder, block, ROCMDataOffloadingNode::code(),
                                                           ROCMDataOffloadingNode::name);
}

}  // namespace krel::rocm
