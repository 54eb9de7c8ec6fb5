/*
 * Gives a memset or memcpy node device buffers of its own and puts the copies, allocations and
 * frees into blocks around it. can_be_applied and apply both find the node's kind by dynamic_cast,
 * and apply hands the work to apply_memset or apply_memcpy. These build the blocks through the
 * base class and then point the node's access nodes at the device containers. The order of the
 * builder calls matters, since each new block goes directly next to the node's block.
 */
#include "krel/targets/gpu/transformations/stdlib_transfer_extraction.h"

#include <memory>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/types/pointer.h"
#include "krel/library_nodes/stdlib/memory_nodes.h"

namespace krel::gpu {

namespace scf = structured_control_flow;

namespace stdlib_extraction_detail {

// The host container's own pointer type, the base type of the operand's memlets and of its device copy;
// InvalidKRELException "<class_name>: container <host> is not a pointer" for another type.
std::unique_ptr<types::Pointer> host_pointer_type(const builder::StructuredKRELBuilder& builder,
                                                  const std::string& host, const std::string& class_name) {
    const auto* pointer = dynamic_cast<const types::Pointer*>(&builder.subject().type(host));
    if (pointer == nullptr) {
        throw InvalidKRELException(class_name + ": container " + host + " is not a pointer");
    }
    // The clone has the same dynamic type as the original, which the check above proved to be a
    // Pointer, so the static_cast holds. release() passes ownership straight to the new
    // unique_ptr.
    return std::unique_ptr<types::Pointer>(static_cast<types::Pointer*>(pointer->clone().release()));
}

}  // namespace stdlib_extraction_detail

template <class Node>
bool StdlibTransferExtraction<Node>::can_be_applied(builder::StructuredKRELBuilder& builder,
                                                    analysis::AnalysisManager&) {
    if (!this->family_accepts()) {
        return false;
    }
    if (dynamic_cast<const stdlib::MemsetNode*>(&this->node_) != nullptr) {
        return movable_operand(builder, this->node_, "_ptr");
    }
    if (dynamic_cast<const stdlib::MemcpyNode*>(&this->node_) != nullptr) {
        return movable_operand(builder, this->node_, "_src") && movable_operand(builder, this->node_, "_dst");
    }
    return false;
}

template <class Node>
void StdlibTransferExtraction<Node>::apply(builder::StructuredKRELBuilder& builder,
                                           analysis::AnalysisManager& analysis_manager) {
    const bool memset = dynamic_cast<const stdlib::MemsetNode*>(&this->node_) != nullptr;
    const bool memcpy = dynamic_cast<const stdlib::MemcpyNode*>(&this->node_) != nullptr;
    if (memset || memcpy) {
        // The place and the operands are looked up while the IR is untouched. The loop drops the
        // access nodes it finds; it runs for the exception alone.
        const ExtractionSite site = extraction_site(this->node_, this->name());
        for (const char* connector :
             memset ? std::vector<const char*>{"_ptr"} : std::vector<const char*>{"_src", "_dst"}) {
            operand_access_node(this->node_, connector, this->name());
        }
        if (memset) {
            apply_memset(builder, analysis_manager, this->node_.get_parent(), *site.sequence, *site.block);
        } else {
            apply_memcpy(builder, analysis_manager, this->node_.get_parent(), *site.sequence, *site.block);
        }
    }
    // The type changes after the helpers return, so a helper that throws over a container that is
    // no pointer leaves the node with its with-transfers type.
    this->node_.implementation_type() = LibraryNodeTransferExtraction<Node>::Types::without_transfers();
    analysis_manager.invalidate_all();
}

template <class Node>
void StdlibTransferExtraction<Node>::apply_memset(builder::StructuredKRELBuilder& builder,
                                                  analysis::AnalysisManager&, data_flow::DataFlowGraph&,
                                                  scf::Sequence& sequence, scf::Block& block) {
    data_flow::AccessNode& access = operand_access_node(this->node_, "_ptr", this->name());
    const std::string host = access.data();
    const std::unique_ptr<types::Pointer> type =
        stdlib_extraction_detail::host_pointer_type(builder, host, this->name());
    // num() serves as the byte count as it stands: a memset of 400 bytes gets a 400-byte buffer,
    // whatever the container points to.
    const symbolic::Expression size = static_cast<const stdlib::MemsetNode&>(this->node_).num();
    const std::string device = this->create_device_container(builder, *type, size);
    this->create_allocate(builder, sequence, block, device, size, *type);
    this->create_copy_from_device_with_deallocation(builder, sequence, block, host, device, size, *type);
    // The host name was copied out above and is already in the copy-back block; from here on the
    // node itself sees the device container.
    access.data(device);
}

template <class Node>
void StdlibTransferExtraction<Node>::apply_memcpy(builder::StructuredKRELBuilder& builder,
                                                  analysis::AnalysisManager&, data_flow::DataFlowGraph&,
                                                  scf::Sequence& sequence, scf::Block& block) {
    const symbolic::Expression size = static_cast<const stdlib::MemcpyNode&>(this->node_).count();
    data_flow::AccessNode& source = operand_access_node(this->node_, "_src", this->name());
    data_flow::AccessNode& destination = operand_access_node(this->node_, "_dst", this->name());

    const std::string source_host = source.data();
    const std::string destination_host = destination.data();
    // Both pointer types are fetched before the first container is added. With a valid source and
    // a destination that is no pointer, the throw therefore comes before either side is changed.
    const std::unique_ptr<types::Pointer> source_type =
        stdlib_extraction_detail::host_pointer_type(builder, source_host, this->name());
    const std::unique_ptr<types::Pointer> destination_type =
        stdlib_extraction_detail::host_pointer_type(builder, destination_host, this->name());

    const std::string source_device = this->create_device_container(builder, *source_type, size);
    this->create_copy_to_device_with_allocation(builder, sequence, block, source_host, source_device, size,
                                                *source_type);
    // Created before the destination's copy back so that it ends up behind it: the later block is
    // inserted between the node and this one. The finished order is source copied in, destination
    // allocated, node, destination copied back and freed, source freed.
    this->create_deallocate(builder, sequence, block, source_device, *source_type);
    source.data(source_device);

    const std::string destination_device = this->create_device_container(builder, *destination_type, size);
    // Inserted directly before the node, so it lands between the source's copy in and the node.
    this->create_allocate(builder, sequence, block, destination_device, size, *destination_type);
    this->create_copy_from_device_with_deallocation(builder, sequence, block, destination_host,
                                                    destination_device, size, *destination_type);
    destination.data(destination_device);
}

// The member templates are defined in this file, so other files can link against these two
// instances only.
template class StdlibTransferExtraction<cuda::CUDADataOffloadingNode>;
template class StdlibTransferExtraction<rocm::ROCMDataOffloadingNode>;

}  // namespace krel::gpu
