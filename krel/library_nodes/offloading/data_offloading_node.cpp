/*
 * Models one buffer operation as a direction, a lifecycle and an optional size, and derives the
 * connectors, their positions and the pointer accesses from the first two. Edge removal and the
 * remove methods change direction or lifecycle and connectors together, because the index methods
 * compute positions from the two values without looking at the lists. Comparisons between nodes
 * use the code, the size and the numeric values of the enumerators. The serializer writes these
 * fields, and its reader checks them again before a node is built.
 */
#include "krel/library_nodes/offloading/data_offloading_node.h"

#include <utility>

#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/exceptions.h"
#include "krel/serializer/json_reading.h"
#include "krel/serializer/json_serializer.h"

namespace krel::offloading {

namespace reading = serializer::json_reading;

// The lists are taken as given, but the index methods assume their order: the host pointer is
// input 0 whenever there is a copy, an existing device pointer follows it, and a new one is output
// 0. A scheme with its own connector names has to keep these positions. The node is always marked
// as having side effects.
DataOffloadingNode::DataOffloadingNode(std::size_t element_id, const DebugInfo& debug_info,
                                       graph::Vertex vertex, data_flow::DataFlowGraph& parent,
                                       StringEnum code, const std::vector<std::string>& outputs,
                                       const std::vector<std::string>& inputs,
                                       DataTransferDirection transfer_direction,
                                       BufferLifecycle buffer_lifecycle, symbolic::Expression size)
    : LibraryNode(element_id, debug_info, vertex, parent, code, outputs, inputs, true,
                  data_flow::ImplementationType_NONE),
      transfer_direction_(transfer_direction), buffer_lifecycle_(buffer_lifecycle), size_(std::move(size)) {}

DataOffloadingNode::DataOffloadingNode(std::size_t element_id, const DebugInfo& debug_info,
                                       graph::Vertex vertex, data_flow::DataFlowGraph& parent,
                                       StringEnum code, DataTransferDirection transfer_direction,
                                       BufferLifecycle buffer_lifecycle, symbolic::Expression size)
    : DataOffloadingNode(element_id, debug_info, vertex, parent, std::move(code),
                         output_conns(transfer_direction, buffer_lifecycle),
                         input_conns(transfer_direction, buffer_lifecycle), transfer_direction,
                         buffer_lifecycle, std::move(size)) {}

std::vector<std::string> DataOffloadingNode::output_conns(DataTransferDirection,
                                                          BufferLifecycle buffer_lifecycle) {
    if (buffer_lifecycle == BufferLifecycle::ALLOC) {
        return {"_dev"};
    }
    return {};
}

std::vector<std::string> DataOffloadingNode::input_conns(DataTransferDirection transfer_direction,
                                                         BufferLifecycle buffer_lifecycle) {
    // The device pointer does not exist before an allocating copy-in, so only the host pointer
    // enters. The order of the names here must match dev_ptr_input_idx and host_ptr_input_idx.
    if (transfer_direction == DataTransferDirection::H2D && buffer_lifecycle == BufferLifecycle::ALLOC) {
        return {"_hst"};
    }
    // Covers a copy into an existing buffer and every copy-out. The host pointer is an input even
    // when the host memory is written, since the node needs its address.
    if (transfer_direction != DataTransferDirection::NONE) {
        return {"_hst", "_dev"};
    }
    if (buffer_lifecycle == BufferLifecycle::FREE) {
        return {"_dev"};
    }
    return {};
}

void DataOffloadingNode::replace(symbolic::Expression old_expression, symbolic::Expression new_expression) {
    // A node without a size has no expression to substitute into and stays without one.
    if (!size_.is_null()) {
        size_ = symbolic::subs(size_, old_expression, new_expression);
    }
}

data_flow::EdgeRemovalVerdict DataOffloadingNode::can_remove_out_edge(const data_flow::DataFlowGraph& graph,
                                                                      const data_flow::Memlet* memlet) const {
    // Another memlet still carries the pointer from this connector, so this one can go without
    // affecting the node.
    if (graph.out_edges_for_connector(*this, memlet->src_conn()).size() > 1) {
        return data_flow::remove_edge;
    }
    // The last memlet was the only way to reach the new buffer, so the allocation, and a copy into
    // it, serve nobody once it is gone.
    if (is_alloc() && outputs().size() == 1 && memlet->src_conn() == outputs().front()) {
        return data_flow::remove_edge_and_node;
    }
    return data_flow::keep_edge;
}

data_flow::EdgeRemovalVerdict DataOffloadingNode::can_remove_in_edge(const data_flow::DataFlowGraph&,
                                                                     const data_flow::Memlet* memlet) const {
    const int host = host_ptr_input_idx();
    // The negative index must be ruled out first: cast to std::size_t, -1 becomes a huge number
    // and at() would throw. Device edges are kept.
    if (host < 0 || memlet->dst_conn() != inputs().at(static_cast<std::size_t>(host))) {
        return data_flow::keep_edge;
    }
    if (is_h2d() && is_alloc()) {
        return data_flow::remove_edge_and_notify;
    }
    // A copy-out that also frees the buffer does not qualify, because its release is still needed;
    // it falls through to keep_edge.
    if (is_d2h() && buffer_lifecycle_ == BufferLifecycle::NO_CHANGE) {
        return data_flow::remove_edge_and_node;
    }
    return data_flow::keep_edge;
}

// Completes the removal that can_remove_in_edge answers with remove_edge_and_notify. The direction
// is tested before host_in_conn(), which throws for a node without a host input. After one
// successful call the direction is NONE, so a repeated call returns false.
bool DataOffloadingNode::update_edge_removed(const std::string& connector) {
    // Left as it was, the node would copy from a host buffer that no memlet provides any more.
    if (is_h2d() && is_alloc() && host_ptr_input_idx() >= 0 && connector == host_in_conn()) {
        remove_h2d();
        return true;
    }
    return false;
}

std::string DataOffloadingNode::toStr() const {
    std::string text = code().value() + " #" + std::to_string(element_id());
    text += is_h2d() ? " H2D" : is_d2h() ? " D2H" : " NONE";
    text += is_alloc() ? " ALLOC" : is_free() ? " FREE" : " NO_CHANGE";
    return text;
}

symbolic::SymbolSet DataOffloadingNode::symbols() const {
    // Must cover what replace can change, and the size is the only expression held here.
    return size_.is_null() ? symbolic::SymbolSet() : symbolic::atoms(size_);
}

symbolic::Expression DataOffloadingNode::flop() const {
    return symbolic::zero();
}

data_flow::PointerAccessMetaHandle DataOffloadingNode::pointer_access_type(int input_index) const {
    using data_flow::PointerAccessMeta;
    if (is_h2d() && input_index == host_ptr_input_idx()) {
        return PointerAccessMeta::create_read_only(size_, true);
    }
    // A copy into an existing buffer reads input 0 and overwrites input 1. With an allocation the
    // device pointer is an output, so there is no device input to describe.
    if (is_h2d() && !is_alloc() && input_index == dev_ptr_input_idx()) {
        return PointerAccessMeta::create_full_write_only(size_, true);
    }
    if (is_d2h() && input_index == dev_ptr_input_idx()) {
        // A released device pointer must not be used after the node.
        return is_free() ? PointerAccessMeta::create_invalidate()
                         : PointerAccessMeta::create_read_only(size_, true);
    }
    // The host pointer is an input connector, yet the memory behind it is what the copy-out
    // overwrites.
    if (is_d2h() && input_index == host_ptr_input_idx()) {
        return PointerAccessMeta::create_full_write_only(size_, true);
    }
    return data_flow::PointerAccessMetaHandle();
}

symbolic::Expression DataOffloadingNode::alloc_size() const {
    return size_;
}

bool DataOffloadingNode::is_compatible_with(const DataOffloadingNode& other) const {
    return code().value() == other.code().value() && symbolic::null_safe_eq(size_, other.size_);
}

// Opposites are found by adding enumerators: H2D with ALLOC against D2H with FREE gives 1 + -1 = 0
// twice. NONE pairs with NONE and NO_CHANGE with NO_CHANGE, so a plain allocation and a plain
// release cancel as well. Neither the target nor the attached buffers are compared here.
bool DataOffloadingNode::redundant_with(const DataOffloadingNode& other) const {
    return is_compatible_with(other) &&
           static_cast<int>(transfer_direction_) + static_cast<int>(other.transfer_direction_) == 0 &&
           static_cast<int>(buffer_lifecycle_) + static_cast<int>(other.buffer_lifecycle_) == 0;
}

bool DataOffloadingNode::equal_with(const DataOffloadingNode& other) const {
    return is_compatible_with(other) && transfer_direction_ == other.transfer_direction_ &&
           buffer_lifecycle_ == other.buffer_lifecycle_;
}

// Without a copy there is no host input, so a plain release has its device pointer at 0; with a
// copy "_hst" takes 0 and pushes it to 1. An allocation has no device input unless it is paired
// with a copy-out.
int DataOffloadingNode::dev_ptr_input_idx() const {
    if (transfer_direction_ == DataTransferDirection::NONE) {
        return is_free() ? 0 : -1;
    }
    if (is_d2h()) {
        return 1;
    }
    return is_alloc() ? -1 : 1;
}

int DataOffloadingNode::host_ptr_input_idx() const {
    return transfer_direction_ == DataTransferDirection::NONE ? -1 : 0;
}

int DataOffloadingNode::dev_ptr_output_idx() const {
    return is_alloc() ? 0 : -1;
}

namespace {

// An index of -1 turns into the largest std::size_t, so at() throws the std::out_of_range that the
// connector getters promise.
const std::string& connector_at(const std::vector<std::string>& connectors, int index) {
    return connectors.at(static_cast<std::size_t>(index));
}

}  // namespace

const std::string& DataOffloadingNode::dev_in_conn() const {
    return connector_at(inputs(), dev_ptr_input_idx());
}

const std::string& DataOffloadingNode::host_in_conn() const {
    return connector_at(inputs(), host_ptr_input_idx());
}

const std::string& DataOffloadingNode::dev_out_conn() const {
    return connector_at(outputs(), dev_ptr_output_idx());
}

void DataOffloadingNode::remove_transfer(DataTransferDirection direction, BufferLifecycle purpose,
                                         const char* name) {
    if (transfer_direction_ != direction) {
        return;
    }
    // Checked before anything is modified, so a failed call leaves direction and inputs as they
    // were.
    if (buffer_lifecycle_ != purpose) {
        throw InvalidKRELException(std::string("DataOffloadingNode: Tried removing ") + name +
                                   " but node has no other purpose");
    }
    // For example, D2H with FREE and inputs {"_hst", "_dev"} becomes NONE with FREE and {"_dev"},
    // and dev_ptr_input_idx moves from 1 to 0 to match. Only the connector is dropped; a memlet
    // that ends in it is not touched here.
    transfer_direction_ = DataTransferDirection::NONE;
    // The host input comes first: what remains is the scheme of the node without a copy.
    inputs().erase(inputs().begin());
}

void DataOffloadingNode::remove_h2d() {
    remove_transfer(DataTransferDirection::H2D, BufferLifecycle::ALLOC, "h2d");
}

void DataOffloadingNode::remove_d2h() {
    remove_transfer(DataTransferDirection::D2H, BufferLifecycle::FREE, "d2h");
}

void DataOffloadingNode::remove_free() {
    if (!is_free()) {
        return;
    }
    if (!has_transfer()) {
        throw InvalidKRELException(
            "DataOffloadingNode: Tried removing free but no data transfer direction present");
    }
    // The connectors need no change: a copy takes the host and device pointers whether the
    // lifecycle is FREE or NO_CHANGE.
    buffer_lifecycle_ = BufferLifecycle::NO_CHANGE;
}

nlohmann::json DataOffloadingNodeSerializer::serialize(const data_flow::LibraryNode& library_node) {
    // The cast is unchecked, so the caller must pass a DataOffloadingNode.
    const auto& node = static_cast<const DataOffloadingNode&>(library_node);
    nlohmann::json j;
    j["code"] = node.code().value();
    j["size"] = node.size().is_null() ? nlohmann::json()
                                      : nlohmann::json(serializer::JSONSerializer::expression(node.size()));
    j["transfer_direction"] = static_cast<int>(node.transfer_direction());
    j["buffer_lifecycle"] = static_cast<int>(node.buffer_lifecycle());
    return j;
}

DataOffloadingNodeSerializer::SharedFields
DataOffloadingNodeSerializer::read_shared_fields(const nlohmann::json& j) {
    const std::string element = reading::element_name("data-offloading node", j);
    SharedFields fields;
    fields.debug_info =
        serializer::JSONSerializer().json_to_debug_info(reading::member(j, "debug_info", element));
    // The writer's null "size" does not survive the merge into the node's object, so an absent size is no
    // size as well.
    const nlohmann::json* size = reading::optional_member(j, "size", element);
    if (size != nullptr && !size->is_null()) {
        fields.size = reading::expression_member(j, "size", element);
    }
    // The bounds are applied before the cast, so a stored 2 is an error and never becomes a value
    // without an enumerator. Both enum fields of SharedFields have no initial value and must be
    // set before the return.
    fields.transfer_direction =
        static_cast<DataTransferDirection>(reading::integer_member(j, "transfer_direction", element, -1, 1));
    fields.buffer_lifecycle =
        static_cast<BufferLifecycle>(reading::integer_member(j, "buffer_lifecycle", element, -1, 1));
    return fields;
}

}  // namespace krel::offloading
