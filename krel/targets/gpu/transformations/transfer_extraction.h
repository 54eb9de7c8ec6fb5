// Taking a GPU library node's own transfers out of it. A node typed "CUDAWithTransfers" or
// "ROCMWithTransfers" is printed with its device allocations and copies inside; an extraction moves them
// into offloading nodes of the target's class, in blocks of their own right before and after the node's
// block, points the node's input access nodes at new device containers and switches the node to the
// without-transfers type. The transfer-minimisation and buffer-reuse passes then see ordinary transfers.
//
// Every member of the family (BLAS, softmax, memset and memcpy, on CUDA and ROCm) is built on
// LibraryNodeTransferExtraction<Node>, Node the target's offloading node class: the family's test, the
// device containers, the block builders and the description. A member adds its kind test and its
// operand plan; the plan checks everything it needs before its first change, so a refusal or an error
// leaves the IR as it was.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/library_node.h"
#include "krel/ir/types/pointer.h"
#include "krel/library_nodes/offloading/data_offloading_node.h"
#include "krel/library_nodes/vocabulary.h"
#include "krel/symbolic/symbolic.h"
#include "krel/transformations/transformation.h"

namespace krel::builder {
class StructuredKRELBuilder;
}
namespace krel::structured_control_flow {
class Block;
class Sequence;
}  // namespace krel::structured_control_flow
namespace krel::cuda {
class CUDADataOffloadingNode;
}
namespace krel::rocm {
class ROCMDataOffloadingNode;
}

namespace krel::gpu {

// The implementation types on either side of an extraction, by the target's offloading node class; its
// device storage and container prefix are GPURuntime<Node>'s (gpu_offload_transform.h).
template <class Node> struct ExtractionTypes;

template <> struct ExtractionTypes<cuda::CUDADataOffloadingNode> {
    static const StringEnum& with_transfers() { return cuda::ImplementationType_CUDAWithTransfers; }
    static const StringEnum& without_transfers() { return cuda::ImplementationType_CUDAWithoutTransfers; }
};

template <> struct ExtractionTypes<rocm::ROCMDataOffloadingNode> {
    static const StringEnum& with_transfers() { return rocm::ImplementationType_ROCMWithTransfers; }
    static const StringEnum& without_transfers() { return rocm::ImplementationType_ROCMWithoutTransfers; }
};

// The node's block and the sequence that holds it, where the transfer blocks go.
struct ExtractionSite {
    structured_control_flow::Block* block = nullptr;
    structured_control_flow::Sequence* sequence = nullptr;
};
// InvalidKRELException "<class_name>: the node's block is not in a sequence" when it is not.
ExtractionSite extraction_site(const data_flow::LibraryNode& node, const std::string& class_name);

// Whether the node's memlet into `connector` comes from an access node of a pointer container (not a
// literal) and addresses it from its first element (an empty subset or zeros): a transfer copies the
// container from its first byte, so an operand further in would be read past what was copied.
bool movable_operand(const builder::StructuredKRELBuilder& builder, const data_flow::LibraryNode& node,
                     const std::string& connector);

// The source access node of the node's memlet into `connector`; InvalidKRELException "<class_name>: no
// memlet from a container into <connector>" when there is none or its source is no access node.
data_flow::AccessNode& operand_access_node(const data_flow::LibraryNode& node, const std::string& connector,
                                           const std::string& class_name);

template <class Node> class LibraryNodeTransferExtraction : public transformations::Transformation {
public:
    using Types = ExtractionTypes<Node>;

    // Holds the node; owns nothing.
    explicit LibraryNodeTransferExtraction(data_flow::LibraryNode& node) : node_(node) {}

    // The family's test, which every member starts with: the node carries the target's with-transfers
    // type, its graph holds nothing but the node and, at the other end of each of its memlets, a node of
    // its own, and its block stands in a sequence. Never throws.
    bool family_accepts() const;

    // {"transformation_type": name(), "parameters": {}, "subgraph": {"0": {"element_id": id, "type":
    // "unknown"}}}. nlohmann's type error for a j that is neither null nor an object.
    void to_json(nlohmann::json& j) const override;

    // A new transient container find_new_name("_cuda_") (or "_hip_"): a copy of the host pointer type
    // whose storage alone is the target's device storage with `size` bytes as its allocation size, neither
    // allocated nor freed by the generated function (the extraction's own nodes do that). Its name.
    std::string create_device_container(builder::StructuredKRELBuilder& builder,
                                        const types::Pointer& host_type,
                                        const symbolic::Expression& size) const;

    // Each adds one block with one offloading node right before (copies in, allocations) or right after
    // (copies out, frees) `block` in `sequence`, with the block's debug information; the node carries the
    // library node's debug information, the size (none for a free) and device 0. Its access nodes are
    // the host container into "_hst" for a copy, the device container into "_dev" for a copy without
    // allocation or a free and out of "_dev" for an allocation; every memlet has the base type `type`
    // (the host pointer type, on the device side too) and an empty subset.
    void create_copy_to_device_with_allocation(builder::StructuredKRELBuilder& builder,
                                               structured_control_flow::Sequence& sequence,
                                               structured_control_flow::Block& block, const std::string& host,
                                               const std::string& device, const symbolic::Expression& size,
                                               const types::Pointer& type) const;
    void create_copy_to_device(builder::StructuredKRELBuilder& builder,
                               structured_control_flow::Sequence& sequence,
                               structured_control_flow::Block& block, const std::string& host,
                               const std::string& device, const symbolic::Expression& size,
                               const types::Pointer& type) const;
    void create_allocate(builder::StructuredKRELBuilder& builder, structured_control_flow::Sequence& sequence,
                         structured_control_flow::Block& block, const std::string& device,
                         const symbolic::Expression& size, const types::Pointer& type) const;
    void create_copy_from_device_with_deallocation(builder::StructuredKRELBuilder& builder,
                                                   structured_control_flow::Sequence& sequence,
                                                   structured_control_flow::Block& block,
                                                   const std::string& host, const std::string& device,
                                                   const symbolic::Expression& size,
                                                   const types::Pointer& type) const;
    void create_copy_from_device(builder::StructuredKRELBuilder& builder,
                                 structured_control_flow::Sequence& sequence,
                                 structured_control_flow::Block& block, const std::string& host,
                                 const std::string& device, const symbolic::Expression& size,
                                 const types::Pointer& type) const;
    void create_deallocate(builder::StructuredKRELBuilder& builder,
                           structured_control_flow::Sequence& sequence, structured_control_flow::Block& block,
                           const std::string& device, const types::Pointer& type) const;

    data_flow::LibraryNode& node() const { return node_; }

protected:
    // The new block before or after `block` with the node of that direction and lifecycle.
    void create_transfer_node(builder::StructuredKRELBuilder& builder,
                              structured_control_flow::Sequence& sequence,
                              structured_control_flow::Block& block, bool before, const std::string& host,
                              const std::string& device, offloading::DataTransferDirection direction,
                              offloading::BufferLifecycle lifecycle, const types::Pointer& type,
                              const symbolic::Expression& size) const;
    data_flow::LibraryNode& node_;
};

}  // namespace krel::gpu
