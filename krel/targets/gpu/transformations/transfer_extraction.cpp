/*
 * Supplies the shared parts of a transfer extraction: the tests on a node and its operands, the
 * device containers and the blocks that allocate, copy and free. A member class first asks
 * family_accepts and movable_operand, then fetches extraction_site and operand_access_node, which
 * throw where the tests would have refused. The six block builders differ in side, direction and
 * lifecycle and all go through create_transfer_node. That method inserts next to the node's block,
 * so the order of calls decides the order in which the transfers run: before the node the last one
 * created runs last, after the node it runs first.
 */
#include "krel/targets/gpu/transformations/transfer_extraction.h"

#include <memory>
#include <optional>
#include <unordered_set>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/sequence.h"
#include "krel/library_nodes/offloading/cuda_data_offloading_node.h"
#include "krel/library_nodes/offloading/rocm_data_offloading_node.h"
#include "krel/targets/gpu/passes/expander_support.h"
#include "krel/targets/gpu/transformations/gpu_offload_transform.h"

namespace krel::gpu {

namespace scf = structured_control_flow;
using offloading::BufferLifecycle;
using offloading::DataTransferDirection;

// The pointers in the result refer to the IR's own block and sequence; the caller does not own
// them.
ExtractionSite extraction_site(const data_flow::LibraryNode& node, const std::string& class_name) {
    const std::optional<offloading::NodePlace> place = offloading::node_place(node);
    if (!place) {
        throw InvalidKRELException(class_name + ": the node's block is not in a sequence");
    }
    return ExtractionSite{place->block, place->sequence};
}

namespace {

// Returns null when the connector has no memlet, when the memlet starts at something other than an
// access node, and when that node is a constant. In the last two cases *memlet is set all the
// same, so callers have to test the returned node, not the memlet.
const data_flow::AccessNode* extraction_operand_source(const data_flow::LibraryNode& node,
                                                       const std::string& connector,
                                                       const data_flow::Memlet** memlet) {
    *memlet = node.get_parent().in_edge_for_connector(node, connector);
    if (*memlet == nullptr) {
        return nullptr;
    }
    const auto* access = dynamic_cast<const data_flow::AccessNode*>(&(*memlet)->src());
    return access == nullptr || access->is_constant() ? nullptr : access;
}

}  // namespace

bool movable_operand(const builder::StructuredKRELBuilder& builder, const data_flow::LibraryNode& node,
                     const std::string& connector) {
    const data_flow::Memlet* memlet = nullptr;
    const data_flow::AccessNode* access = extraction_operand_source(node, connector, &memlet);
    // exists() comes before type() so that a name without a container is refused and its type is
    // never looked up.
    if (access == nullptr || !builder.subject().exists(access->data()) ||
        dynamic_cast<const types::Pointer*>(&builder.subject().type(access->data())) == nullptr) {
        return false;
    }
    // An empty subset skips the loop and passes, as does {0, 0}; {0, 4} is refused at its second
    // index.
    for (const symbolic::Expression& index : memlet->subset()) {
        if (!symbolic::eq(index, symbolic::zero())) {
            return false;
        }
    }
    return true;
}

data_flow::AccessNode& operand_access_node(const data_flow::LibraryNode& node, const std::string& connector,
                                           const std::string& class_name) {
    const data_flow::Memlet* memlet = nullptr;
    const data_flow::AccessNode* access = extraction_operand_source(node, connector, &memlet);
    if (access == nullptr) {
        throw InvalidKRELException(class_name + ": no memlet from a container into " + connector);
    }
    // The lookup goes through a const node and so yields a const access node, but callers need to
    // rename its container. Neither the container's type nor the memlet's subset is checked here;
    // movable_operand does that.
    return const_cast<data_flow::AccessNode&>(*access);
}

template <class Node> bool LibraryNodeTransferExtraction<Node>::family_accepts() const {
    if (node_.implementation_type().value() != Types::with_transfers().value()) {
        return false;
    }
    const data_flow::DataFlowGraph& graph = node_.get_parent();
    // Counts one node for each memlet plus the library node: a memcpy with two inputs and no
    // outputs needs exactly 3. A further computation in the block is refused because the copy back
    // runs only after the whole block, so it could read host data that is not yet up to date.
    if (graph.nodes().size() != graph.in_degree(node_) + graph.out_degree(node_) + 1) {
        return false;
    }
    // One access node on two memlets would leave room for a node that belongs to neither.
    std::unordered_set<const data_flow::DataFlowNode*> ends;
    for (const data_flow::Memlet& memlet : graph.in_edges(node_)) {
        ends.insert(&memlet.src());
    }
    for (const data_flow::Memlet& memlet : graph.out_edges(node_)) {
        ends.insert(&memlet.dst());
    }
    // With one access node feeding both inputs of a memcpy and one unrelated node beside it, the
    // graph has 3 nodes and passes the first count. The set then holds a single end, and 1 + 1 is
    // not 3, so the node is refused.
    if (ends.size() + 1 != graph.nodes().size()) {
        return false;
    }
    // The transfer blocks go into the sequence around the node's block.
    return offloading::node_place(node_).has_value();
}

template <class Node> void LibraryNodeTransferExtraction<Node>::to_json(nlohmann::json& j) const {
    j["transformation_type"] = name();
    j["parameters"] = nlohmann::json::object();
    j["subgraph"] = {{"0", {{"element_id", node_.element_id()}, {"type", "unknown"}}}};
}

template <class Node>
std::string
LibraryNodeTransferExtraction<Node>::create_device_container(builder::StructuredKRELBuilder& builder,
                                                             const types::Pointer& host_type,
                                                             const symbolic::Expression& size) const {
    // The storage is set on a clone, so the host container's type stays as it is. Both allocation
    // types are Unmanaged because the buffer's lifetime belongs to the offloading nodes; a managed
    // one would be allocated or freed a second time.
    std::unique_ptr<types::IType> device = host_type.clone();
    device->set_storage_type(types::StorageType(GPURuntime<Node>::device_storage, size,
                                                types::AllocationType::Unmanaged,
                                                types::AllocationType::Unmanaged, symbolic::Expression()));
    const std::string name = builder.find_new_name(GPURuntime<Node>::prefix());
    builder.add_container(name, *device, false, false);
    return name;
}

template <class Node>
void LibraryNodeTransferExtraction<Node>::create_transfer_node(
    builder::StructuredKRELBuilder& builder, scf::Sequence& sequence, scf::Block& block, bool before,
    const std::string& host, const std::string& device, DataTransferDirection direction,
    BufferLifecycle lifecycle, const types::Pointer& type, const symbolic::Expression& size) const {
    // The new block sits directly beside the node's block, inside any transfer blocks made earlier
    // on that side. Creating A and then B before the node gives A, B, node; creating them after it
    // gives node, B, A.
    scf::Block& transfer = before ? builder.add_block_before(sequence, block, block.debug_info())
                                  : builder.add_block_after(sequence, block, block.debug_info());
    // The type is passed twice, for the host side and for the device side, and the last argument
    // is the device number 0.
    add_offloading_node<Node>(builder, transfer, host, device, direction, lifecycle, type, type,
                              node_.debug_info(), size, symbolic::zero());
}

template <class Node>
void LibraryNodeTransferExtraction<Node>::create_copy_to_device_with_allocation(
    builder::StructuredKRELBuilder& builder, scf::Sequence& sequence, scf::Block& block,
    const std::string& host, const std::string& device, const symbolic::Expression& size,
    const types::Pointer& type) const {
    // H2D with ALLOC makes one node do both steps, so no create_allocate call belongs with it.
    create_transfer_node(builder, sequence, block, true, host, device, DataTransferDirection::H2D,
                         BufferLifecycle::ALLOC, type, size);
}

template <class Node>
void LibraryNodeTransferExtraction<Node>::create_copy_to_device(builder::StructuredKRELBuilder& builder,
                                                                scf::Sequence& sequence, scf::Block& block,
                                                                const std::string& host,
                                                                const std::string& device,
                                                                const symbolic::Expression& size,
                                                                const types::Pointer& type) const {
    // NO_CHANGE leaves the allocation alone, so the buffer has to exist already. If
    // create_allocate supplies it for the same node, call that one first; the copy then lands
    // between the allocation and the node.
    create_transfer_node(builder, sequence, block, true, host, device, DataTransferDirection::H2D,
                         BufferLifecycle::NO_CHANGE, type, size);
}

template <class Node>
void LibraryNodeTransferExtraction<Node>::create_allocate(builder::StructuredKRELBuilder& builder,
                                                          scf::Sequence& sequence, scf::Block& block,
                                                          const std::string& device,
                                                          const symbolic::Expression& size,
                                                          const types::Pointer& type) const {
    // Nothing is copied with direction NONE, so there is no host container to name and the device
    // container fills both parameters.
    create_transfer_node(builder, sequence, block, true, device, device, DataTransferDirection::NONE,
                         BufferLifecycle::ALLOC, type, size);
}

template <class Node>
void LibraryNodeTransferExtraction<Node>::create_copy_from_device_with_deallocation(
    builder::StructuredKRELBuilder& builder, scf::Sequence& sequence, scf::Block& block,
    const std::string& host, const std::string& device, const symbolic::Expression& size,
    const types::Pointer& type) const {
    // The copy and the free share one node, so a block that still needs the buffer must not run
    // after it.
    create_transfer_node(builder, sequence, block, false, host, device, DataTransferDirection::D2H,
                         BufferLifecycle::FREE, type, size);
}

template <class Node>
void LibraryNodeTransferExtraction<Node>::create_copy_from_device(builder::StructuredKRELBuilder& builder,
                                                                  scf::Sequence& sequence, scf::Block& block,
                                                                  const std::string& host,
                                                                  const std::string& device,
                                                                  const symbolic::Expression& size,
                                                                  const types::Pointer& type) const {
    // The buffer stays allocated after the copy. Where create_deallocate frees it for the same
    // node, that call has to come first, so that this copy is inserted ahead of the free.
    create_transfer_node(builder, sequence, block, false, host, device, DataTransferDirection::D2H,
                         BufferLifecycle::NO_CHANGE, type, size);
}

template <class Node>
void LibraryNodeTransferExtraction<Node>::create_deallocate(builder::StructuredKRELBuilder& builder,
                                                            scf::Sequence& sequence, scf::Block& block,
                                                            const std::string& device,
                                                            const types::Pointer& type) const {
    // A free needs no byte count, so the size is a null expression, and the device container again
    // stands in for the host. Called after a copy back, it runs before that copy, which is only
    // right when the two concern different buffers.
    create_transfer_node(builder, sequence, block, false, device, device, DataTransferDirection::NONE,
                         BufferLifecycle::FREE, type, symbolic::Expression());
}

// The template bodies are in this file, so a further target needs its own line here as well as an
// ExtractionTypes specialisation.
template class LibraryNodeTransferExtraction<cuda::CUDADataOffloadingNode>;
template class LibraryNodeTransferExtraction<rocm::ROCMDataOffloadingNode>;

}  // namespace krel::gpu
