/*
 * Turns the JSON object of a CUDA offloading node back into a node in the block by giving the
 * reader shared by GPU offloading nodes this node's class, code and name.
 */
#include "krel/library_nodes/offloading/cuda_data_offloading_node.h"

#include "krel/builder/structured_krel_builder.h"

namespace krel::cuda {

data_flow::LibraryNode& CUDADataOffloadingNodeSerializer::deserialize(const nlohmann::json& j,
                                                                      builder::StructuredKRELBuilder& builder,
                                                                      structured_control_flow::Block& block) {
    return deserialize_gpu_offload<CUDADataOffloadingNode>(j, builder, block, CUDADataOffloadingNode::code(),
                                                           CUDADataOffloadingNode::name);
}

}  // namespace krel::cuda
