// One host/device step of the Tenstorrent target as a library node: allocating a buffer in device DRAM,
// copying host memory into it or out of it, releasing it, or an allowed combination. Beside the
// offloading base's direction, lifecycle and size it carries what TT-Metalium needs to print the step:
// whether the host waits, the buffer's page size, the command queue and the host variable of the device.
// The handle is printed into host code, so it must be a name that passes the builder's check; the queue
// number is a non-negative integer; an allocating node has a page size of at least one byte.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "krel/library_nodes/offloading/data_offloading_node.h"
#include "krel/symbolic/symbolic.h"

namespace krel::tenstorrent {

class TTDataOffloadingNode : public offloading::DataOffloadingNode {
public:
    TTDataOffloadingNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                         data_flow::DataFlowGraph& parent,
                         offloading::DataTransferDirection transfer_direction,
                         offloading::BufferLifecycle buffer_lifecycle, symbolic::Expression size,
                         bool blocking, std::string device_handle, symbolic::Expression page_size, int cq_no);

    // InvalidKRELException, in this order: "TTDataOffloadingNode: Combination copy-in and free is not
    // allowed" and "... copy-out and alloc ..."; then, each naming the node, a device handle that is no
    // valid name, a negative queue number, an allocating node without a page size, a constant page size
    // below 1, and a size or page size using a symbol that is not a container of `function`.
    void validate(const Function& function) const override;
    // In the size, then in the page size.
    void replace(symbolic::Expression old_expression, symbolic::Expression new_expression) override;
    using offloading::DataOffloadingNode::replace;
    std::unique_ptr<data_flow::DataFlowNode> clone(std::size_t element_id, graph::Vertex vertex,
                                                   data_flow::DataFlowGraph& graph) const override;
    // The size's and the page size's.
    symbolic::SymbolSet symbols() const override;

    // The size raised to whole pages; the size itself without a page size (validation refuses that for an
    // allocating node), and no size without a size.
    symbolic::Expression alloc_size() const override;
    // The base's rule, then null-safely equal page sizes, equal queues and equal handles.
    bool redundant_with(const offloading::DataOffloadingNode& other) const override;
    bool equal_with(const offloading::DataOffloadingNode& other) const override;
    // A Tenstorrent node on the same device handle.
    bool is_same_target(const offloading::DataOffloadingNode& other) const override;
    bool blocking() const override { return blocking_; }

    const symbolic::Expression& page_size() const { return page_size_; }
    int cq_no() const { return cq_no_; }
    std::string device_handle() const { return device_handle_; }

private:
    // The Tenstorrent fields are equal; `other` is any offloading node.
    bool same_tenstorrent_fields(const offloading::DataOffloadingNode& other) const;

    bool blocking_;
    symbolic::Expression page_size_;
    int cq_no_;
    std::string device_handle_;
};

// The base's members, then "blocking", "cq_no", "device_handle" and "page_size" (null without one).
class TTDataOffloadingNodeSerializer : public offloading::DataOffloadingNodeSerializer {
public:
    nlohmann::json serialize(const data_flow::LibraryNode& node) override;
    // Every member is checked before the node is added: "code" must be "TTOffloading" (std::runtime_error
    // "Invalid library node code"), "blocking" a boolean, "cq_no" a JSON integer in [0, 2^31 - 1] (a
    // truncated number would name another queue), "device_handle" a string that passes the name check,
    // "page_size" absent, null or an expression text.
    data_flow::LibraryNode& deserialize(const nlohmann::json& j, builder::StructuredKRELBuilder& builder,
                                        structured_control_flow::Block& block) override;
};

}  // namespace krel::tenstorrent
