#include "krel/targets/tenstorrent/tt_data_offloading_node.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "krel/builder/function_builder.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/exceptions.h"
#include "krel/library_nodes/library_node_json.h"
#include "krel/serializer/json_reading.h"
#include "krel/serializer/json_serializer.h"
#include "krel/targets/tenstorrent/tenstorrent_vocabulary.h"
#include "krel/targets/tenstorrent/tt_node_validation.h"

namespace krel::tenstorrent {

namespace reading = serializer::json_reading;
using offloading::BufferLifecycle;
using offloading::DataTransferDirection;

TTDataOffloadingNode::TTDataOffloadingNode(std::size_t element_id, const DebugInfo& debug_info,
                                           graph::Vertex vertex, data_flow::DataFlowGraph& parent,
                                           DataTransferDirection transfer_direction,
                                           BufferLifecycle buffer_lifecycle, symbolic::Expression size,
                                           bool blocking, std::string device_handle,
                                           symbolic::Expression page_size, int cq_no)
    : DataOffloadingNode(element_id, debug_info, vertex, parent, LibraryNodeType_Tenstorrent_Offloading,
                         transfer_direction, buffer_lifecycle, std::move(size)),
      blocking_(blocking), page_size_(std::move(page_size)), cq_no_(cq_no),
      device_handle_(std::move(device_handle)) {}

void TTDataOffloadingNode::validate(const Function& function) const {
    if (is_h2d() && is_free()) {
        throw InvalidKRELException("TTDataOffloadingNode: Combination copy-in and free is not allowed");
    }
    if (is_d2h() && is_alloc()) {
        throw InvalidKRELException("TTDataOffloadingNode: Combination copy-out and alloc is not allowed");
    }
    const std::string self = "TTDataOffloadingNode #" + std::to_string(element_id());
    builder::check_name(device_handle_, (self + ": device handle").c_str());
    if (cq_no_ < 0) {
        throw InvalidKRELException(self + ": command queue " + std::to_string(cq_no_) + " is negative");
    }
    if (is_alloc() && page_size_.is_null()) {
        throw InvalidKRELException(self + ": an allocating node needs a page size");
    }
    if (!page_size_.is_null() && symcore::is_a<symcore::Integer>(*page_size_) &&
        symbolic::is_true(symbolic::Lt(page_size_, symbolic::one()))) {
        throw InvalidKRELException(self + ": page size " + page_size_->__str__() + " is below one byte");
    }
    require_container_symbols(function, size(), self, "the size");
    require_container_symbols(function, page_size_, self, "the page size");
    DataOffloadingNode::validate(function);
}

void TTDataOffloadingNode::replace(symbolic::Expression old_expression, symbolic::Expression new_expression) {
    DataOffloadingNode::replace(old_expression, new_expression);
    if (!page_size_.is_null()) {
        page_size_ = symbolic::subs(page_size_, old_expression, new_expression);
    }
}

std::unique_ptr<data_flow::DataFlowNode> TTDataOffloadingNode::clone(std::size_t element_id,
                                                                     graph::Vertex vertex,
                                                                     data_flow::DataFlowGraph& graph) const {
    return std::make_unique<TTDataOffloadingNode>(element_id, debug_info(), vertex, graph,
                                                  transfer_direction(), buffer_lifecycle(), size(),
                                                  blocking(), device_handle_, page_size_, cq_no_);
}

symbolic::SymbolSet TTDataOffloadingNode::symbols() const {
    symbolic::SymbolSet symbols = DataOffloadingNode::symbols();
    if (!page_size_.is_null()) {
        const symbolic::SymbolSet page = symbolic::atoms(page_size_);
        symbols.insert(page.begin(), page.end());
    }
    return symbols;
}

symbolic::Expression TTDataOffloadingNode::alloc_size() const {
    if (size().is_null() || page_size_.is_null()) {
        return size();
    }
    return symbolic::mul(symbolic::divide_ceil(size(), page_size_), page_size_);
}

bool TTDataOffloadingNode::same_tenstorrent_fields(const offloading::DataOffloadingNode& other) const {
    const auto* tenstorrent = dynamic_cast<const TTDataOffloadingNode*>(&other);
    return tenstorrent != nullptr && symbolic::null_safe_eq(page_size_, tenstorrent->page_size_) &&
           cq_no_ == tenstorrent->cq_no_ && device_handle_ == tenstorrent->device_handle_;
}

bool TTDataOffloadingNode::redundant_with(const offloading::DataOffloadingNode& other) const {
    return DataOffloadingNode::redundant_with(other) && same_tenstorrent_fields(other);
}

bool TTDataOffloadingNode::equal_with(const offloading::DataOffloadingNode& other) const {
    return DataOffloadingNode::equal_with(other) && same_tenstorrent_fields(other);
}

bool TTDataOffloadingNode::is_same_target(const offloading::DataOffloadingNode& other) const {
    const auto* tenstorrent = dynamic_cast<const TTDataOffloadingNode*>(&other);
    return tenstorrent != nullptr && tenstorrent->device_handle_ == device_handle_;
}

nlohmann::json TTDataOffloadingNodeSerializer::serialize(const data_flow::LibraryNode& library_node) {
    const auto& node = dynamic_cast<const TTDataOffloadingNode&>(library_node);
    nlohmann::json j = DataOffloadingNodeSerializer::serialize(node);
    j["blocking"] = node.blocking();
    j["cq_no"] = node.cq_no();
    j["device_handle"] = node.device_handle();
    j["page_size"] = node.page_size().is_null()
                         ? nlohmann::json()
                         : nlohmann::json(serializer::JSONSerializer::expression(node.page_size()));
    return j;
}

data_flow::LibraryNode& TTDataOffloadingNodeSerializer::deserialize(const nlohmann::json& j,
                                                                    builder::StructuredKRELBuilder& builder,
                                                                    structured_control_flow::Block& block) {
    serializer::require_library_node_code(j, LibraryNodeType_Tenstorrent_Offloading,
                                          serializer::CodeMismatch::runtime_error);
    const std::string element = reading::element_name("TTOffloading node", j);
    const bool blocking = reading::bool_member(j, "blocking", element);
    const auto cq_no = static_cast<int>(
        reading::exact_integer_member(j, "cq_no", element, 0, std::numeric_limits<std::int32_t>::max()));
    std::string device_handle = reading::string_member(j, "device_handle", element);
    builder::check_name(device_handle, ("JSON " + element + ": device handle").c_str());
    symbolic::Expression page_size;
    const nlohmann::json* page = reading::optional_member(j, "page_size", element);
    if (page != nullptr && !page->is_null()) {
        page_size = reading::expression_member(j, "page_size", element);
    }
    return deserialize_generic_offload<TTDataOffloadingNode>(
        j, builder, block, blocking, std::move(device_handle), std::move(page_size), cq_no);
}

}  // namespace krel::tenstorrent
