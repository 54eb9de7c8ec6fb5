/*
 * Replaces the host-device copies inside one softmax node with separate blocks around it. apply
 * does not repeat the test of can_be_applied, so the test has to come first. It collects operands,
 * type and place, adds containers and transfer blocks, and last renames the access nodes and
 * switches the node's type.
 */
#include "krel/targets/gpu/transformations/softmax_transfer_extraction.h"

#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/type_utilities.h"
#include "krel/targets/gpu/softmax_kernel_rules.h"

namespace krel::cuda {

namespace {

// The cast is unchecked; it holds because the constructor takes nothing but a SoftmaxNode.
const math::tensor::SoftmaxNode& softmax_of(const data_flow::LibraryNode& node) {
    return static_cast<const math::tensor::SoftmaxNode&>(node);
}

}  // namespace

bool CUDASoftmaxDataTransferExtraction::can_be_applied(builder::StructuredKRELBuilder& builder,
                                                       analysis::AnalysisManager&) {
    const math::tensor::SoftmaxNode& node = softmax_of(node_);
    // An empty refusal text means that the kernels take the node.
    return family_accepts() && gpu::movable_operand(builder, node, "X") &&
           gpu::movable_operand(builder, node, "Y") &&
           tensor::cuda_softmax_refusal(node, node.get_parent(), true).empty();
}

void CUDASoftmaxDataTransferExtraction::apply(builder::StructuredKRELBuilder& builder,
                                              analysis::AnalysisManager& analysis_manager) {
    const math::tensor::SoftmaxNode& node = softmax_of(node_);
    const data_flow::DataFlowGraph& graph = node.get_parent();
    if (graph.in_edge_for_connector(node, "X") == nullptr ||
        graph.in_edge_for_connector(node, "Y") == nullptr) {
        throw InvalidKRELException(name() + ": Softmax node is missing X or Y connector");
    }
    data_flow::AccessNode& x = gpu::operand_access_node(node_, "X", name());
    data_flow::AccessNode& y = gpu::operand_access_node(node_, "Y", name());
    const types::Pointer type{types::Scalar(node.primitive_type(graph))};
    const gpu::ExtractionSite site = gpu::extraction_site(node_, name());

    // A Float tensor of shape {2, 3, 4} gives 1 * 2 * 3 * 4 = 24 elements and, at 4 bytes each, 96
    // bytes for each of the two buffers.
    symbolic::Expression bytes = symbolic::one();
    for (const symbolic::Expression& extent : node.shape()) {
        bytes = symbolic::mul(bytes, extent);
    }
    bytes = symbolic::mul(bytes, types::get_contiguous_element_size(type, true));
    const std::string device_x = create_device_container(builder, type, bytes);
    const std::string device_y = create_device_container(builder, type, bytes);
    create_copy_to_device_with_allocation(builder, *site.sequence, *site.block, x.data(), device_x, bytes,
                                          type);
    create_allocate(builder, *site.sequence, *site.block, device_y, bytes, type);
    // This block and the next are both inserted directly behind the node, so the one created last
    // runs first: device_x is freed, then device_y is copied back.
    create_copy_from_device_with_deallocation(builder, *site.sequence, *site.block, y.data(), device_y, bytes,
                                              type);
    create_deallocate(builder, *site.sequence, *site.block, device_x, type);
    // The renaming follows the transfers because they read the host names from x.data() and
    // y.data(); done earlier, the copies would name the device buffer as their host side.
    x.data(device_x);
    y.data(device_y);
    node_.implementation_type() = ImplementationType_CUDAWithoutTransfers;
    analysis_manager.invalidate_all();
}

void CUDASoftmaxDataTransferExtraction::to_json(nlohmann::json& j) const {
    LibraryNodeTransferExtraction::to_json(j);
    j.erase("parameters");
    j["softmax_node_element_id"] = node_.element_id();
}

}  // namespace krel::cuda
