// A host/device transfer whose steps are functions outside the generated code: allocation, copy in, copy
// out and free each call <callee>_alloc_<k>, <callee>_in_<k>, <callee>_out_<k> or <callee>_free_<k>, where
// k is the index of the transferred datum among the caller-given inputs. Whoever uses the node supplies
// the functions and registers the dispatcher (key "ExternalOffloading::") and the serializer
// ("ExternalOffloading"); the module registers neither.
//
// The node's connectors are the caller-given inputs followed by one of its own: "_ret" carries the device
// handle that an allocation or copy in produces, "_ptr" the handle a free consumes and overwrites, and
// "_arg<n>" (n = the number of given inputs) the handle a copy out reads; a copy out writes the host datum
// through an output named like the transferred input. The base's connector positions (host_in_conn,
// dev_in_conn, ...) do not describe these, so the transfer analysis leaves such nodes to its generic
// handling of library nodes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "krel/codegen/library_node_dispatcher.h"
#include "krel/library_nodes/offloading/data_offloading_node.h"
#include "krel/library_nodes/vocabulary.h"

namespace krel::offloading {

class ExternalDataOffloadingNode : public DataOffloadingNode {
public:
    // InvalidKRELException for a callee that could not stand in a function name, or a given input named
    // like one of the node's own connectors ("_ret", "_ptr", "_arg" and digits); std::out_of_range for a
    // copy out whose index names no given input.
    ExternalDataOffloadingNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                               data_flow::DataFlowGraph& parent, const std::vector<std::string>& inputs,
                               const std::string& callee_name, std::uint64_t transfer_index,
                               DataTransferDirection transfer_direction, BufferLifecycle buffer_lifecycle);

    const std::string& callee_name() const { return callee_name_; }
    std::uint64_t transfer_index() const { return transfer_index_; }
    // The inputs without the connector the node appended for a copy or a free.
    std::vector<std::string> given_inputs() const;

    // InvalidKRELException "ExternalDataOffloadingNode: " + "Empty callee name", "Transfer index out of
    // range", "Combination copy-in and free is not allowed" or "Combination copy-out and alloc is not
    // allowed", the first that applies.
    void validate(const Function& function) const override;
    std::unique_ptr<data_flow::DataFlowNode> clone(std::size_t element_id, graph::Vertex vertex,
                                                   data_flow::DataFlowGraph& graph) const override;
    // The base's test, the same callee and the same transfer index: a copy in of one datum does not
    // cancel the copy out of another.
    bool redundant_with(const DataOffloadingNode& other) const override;
    bool equal_with(const DataOffloadingNode& other) const override;
    bool is_same_target(const DataOffloadingNode& other) const override;
    bool blocking() const override { return true; }
    // Nothing is known of what the callees do with a pointer: the base's answers follow the positions of
    // its own connector scheme, which this node does not have.
    data_flow::PointerAccessMetaHandle pointer_access_type(int input_index) const override;
    using DataOffloadingNode::pointer_access_type;

private:
    std::string callee_name_;
    std::uint64_t transfer_index_;
};

// The calls in the node's order of steps; a name is the language extension's externals prefix, the
// callee, the step and the index.
class ExternalDataOffloadingNodeDispatcher : public codegen::LibraryNodeDispatcher {
public:
    ExternalDataOffloadingNodeDispatcher(codegen::LanguageExtension& language_extension,
                                         const Function& function,
                                         const data_flow::DataFlowGraph& data_flow_graph,
                                         const data_flow::LibraryNode& node);

    // An output named like an input (the handle of "_ret", the host datum of a copy out) is that input's
    // local, declared once.
    void dispatch_code_with_edges(codegen::CodegenOutput& output, std::vector<codegen::DispatchInput>& inputs,
                                  std::vector<codegen::DispatchOutput>& outputs) override;
    void dispatch_code(codegen::PrettyPrinter& main, codegen::PrettyPrinter& globals,
                       codegen::CodeSnippetFactory& factory) override;

private:
    const ExternalDataOffloadingNode& external_;
};

// "inputs" (the given ones), "callee_name", "transfer_index", "transfer_direction" and "buffer_lifecycle",
// with the debug information also flat at the node's top level.
class ExternalDataOffloadingNodeSerializer : public serializer::LibraryNodeSerializer {
public:
    nlohmann::json serialize(const data_flow::LibraryNode& node) override;
    // std::runtime_error "Invalid library node code" for another code; every key is required and checked
    // (the two enumerations are -1, 0 or 1 and integers; the index an unsigned integer); nothing is added
    // to the block when one is refused.
    data_flow::LibraryNode& deserialize(const nlohmann::json& j, builder::StructuredKRELBuilder& builder,
                                        structured_control_flow::Block& block) override;
};

}  // namespace krel::offloading
