// What a data-offloading node does to one buffer: the direction of its host/device copy and what
// happens to the device buffer. Both values are stored in IR files and bound in Python with exactly
// these numbers, so D2H and FREE stay true negatives.
//
// DataOffloadingNode is the base of every node that moves one buffer between host and device memory. Its
// steps, when a target prints them, run in the order allocate, copy in, copy out, release. The transfer
// passes work on this interface alone: what a node does, whether two nodes repeat or cancel each other, and
// stripping a copy or a release from a node. The connectors follow from the direction and the lifecycle: a
// new device pointer leaves through the output "_dev", an existing one enters through the input "_dev", and
// the host pointer "_hst" is always an input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "krel/ir/data_flow/library_node.h"
#include "krel/serializer/library_node_serializer.h"
#include "krel/symbolic/symbolic.h"

namespace krel::offloading {

enum class DataTransferDirection : std::int8_t {
    D2H = -1,  // device to host
    NONE = 0,
    H2D = 1,  // host to device
};

enum class BufferLifecycle : std::int8_t {
    FREE = -1,  // free the device buffer
    NO_CHANGE = 0,
    ALLOC = 1,  // allocate the device buffer
};

class DataOffloadingNode : public data_flow::LibraryNode {
public:
    // Connectors of the concrete class's own scheme.
    DataOffloadingNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                       data_flow::DataFlowGraph& parent, StringEnum code,
                       const std::vector<std::string>& outputs, const std::vector<std::string>& inputs,
                       DataTransferDirection transfer_direction, BufferLifecycle buffer_lifecycle,
                       symbolic::Expression size);
    // Connectors derived from direction and lifecycle.
    DataOffloadingNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                       data_flow::DataFlowGraph& parent, StringEnum code,
                       DataTransferDirection transfer_direction, BufferLifecycle buffer_lifecycle,
                       symbolic::Expression size);

    // {"_dev"} for an allocation, else none.
    static std::vector<std::string> output_conns(DataTransferDirection transfer_direction,
                                                 BufferLifecycle buffer_lifecycle);
    static std::vector<std::string> input_conns(DataTransferDirection transfer_direction,
                                                BufferLifecycle buffer_lifecycle);

    void replace(symbolic::Expression old_expression, symbolic::Expression new_expression) override;
    using data_flow::LibraryNode::replace;
    // 1 for one of several memlets of a connector; 3 for the only memlet of an allocation's only output.
    data_flow::EdgeRemovalVerdict can_remove_out_edge(const data_flow::DataFlowGraph& graph,
                                                      const data_flow::Memlet* memlet) const override;
    // 2 for the host edge of an allocating copy-in, which then becomes an allocation alone; 3 for the host
    // edge of a plain copy-out, which is then pointless.
    data_flow::EdgeRemovalVerdict can_remove_in_edge(const data_flow::DataFlowGraph& graph,
                                                     const data_flow::Memlet* memlet) const override;
    // The host edge of an allocating copy-in has gone: the node keeps only its allocation.
    bool update_edge_removed(const std::string& connector) override;
    // "<code> #<id> H2D ALLOC".
    std::string toStr() const override;
    symbolic::SymbolSet symbols() const override;
    // Zero.
    symbolic::Expression flop() const override;
    data_flow::PointerAccessMetaHandle pointer_access_type(int input_index) const override;
    using data_flow::LibraryNode::pointer_access_type;

    // The bytes to allocate; the size unless a target computes another figure.
    virtual symbolic::Expression alloc_size() const;
    // Same code and equal (or both no) size.
    virtual bool is_compatible_with(const DataOffloadingNode& other) const;
    // Compatible, with opposite directions and opposite lifecycles: the two cancel each other.
    virtual bool redundant_with(const DataOffloadingNode& other) const;
    // Compatible, with the same direction and lifecycle.
    virtual bool equal_with(const DataOffloadingNode& other) const;
    virtual bool is_same_target(const DataOffloadingNode& other) const = 0;
    // The transfer has completed when the next statement runs.
    virtual bool blocking() const = 0;

    DataTransferDirection transfer_direction() const { return transfer_direction_; }
    BufferLifecycle buffer_lifecycle() const { return buffer_lifecycle_; }
    const symbolic::Expression& size() const { return size_; }
    void set_size(const symbolic::Expression& size) { size_ = size; }

    bool is_h2d() const { return transfer_direction_ == DataTransferDirection::H2D; }
    bool is_d2h() const { return transfer_direction_ == DataTransferDirection::D2H; }
    bool has_transfer() const { return is_d2h() || is_h2d(); }
    bool is_alloc() const { return buffer_lifecycle_ == BufferLifecycle::ALLOC; }
    bool is_free() const { return buffer_lifecycle_ == BufferLifecycle::FREE; }

    // -1 where the node has no such connector.
    int dev_ptr_input_idx() const;
    int host_ptr_input_idx() const;
    int dev_ptr_output_idx() const;
    // std::out_of_range where the node has no such connector.
    const std::string& dev_in_conn() const;
    const std::string& host_in_conn() const;
    const std::string& dev_out_conn() const;

    // Each strips one step; InvalidKRELException, with nothing changed, when the node would be left with
    // nothing to do. A node without that step is left as it is.
    void remove_h2d();
    void remove_d2h();
    void remove_free();

private:
    // Drops the copy in that direction, which only a node with that other purpose may lose.
    void remove_transfer(DataTransferDirection direction, BufferLifecycle purpose, const char* name);

    DataTransferDirection transfer_direction_;
    BufferLifecycle buffer_lifecycle_;
    symbolic::Expression size_;
};

// The shared members of every offloading node's JSON object; the concrete serializers add their own.
class DataOffloadingNodeSerializer : public serializer::LibraryNodeSerializer {
public:
    // "code", "size" (null without one, which the IR writer's merge then leaves out), "transfer_direction"
    // and "buffer_lifecycle" as 1, 0 or -1.
    nlohmann::json serialize(const data_flow::LibraryNode& node) override;

    // Reads the debug information, "size", "transfer_direction" and "buffer_lifecycle" (each checked), then
    // adds a Node built from (direction, lifecycle, size, extra...) through the builder. The caller has
    // checked "code".
    template <class Node, class Builder, class... Extra>
    static Node& deserialize_generic_offload(const nlohmann::json& j, Builder& builder,
                                             structured_control_flow::Block& block, Extra&&... extra);

    struct SharedFields {
        DebugInfo debug_info;
        DataTransferDirection transfer_direction;
        BufferLifecycle buffer_lifecycle;
        symbolic::Expression size;
    };
    static SharedFields read_shared_fields(const nlohmann::json& j);
};

template <class Node, class Builder, class... Extra>
Node& DataOffloadingNodeSerializer::deserialize_generic_offload(const nlohmann::json& j, Builder& builder,
                                                                structured_control_flow::Block& block,
                                                                Extra&&... extra) {
    SharedFields fields = read_shared_fields(j);
    return builder.template add_library_node<Node>(block, fields.debug_info, fields.transfer_direction,
                                                   fields.buffer_lifecycle, std::move(fields.size),
                                                   std::forward<Extra>(extra)...);
}

}  // namespace krel::offloading
