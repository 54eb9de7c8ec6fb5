/*
 * Writes the host statements that allocate, copy and free device memory for one offloading node.
 * All of them work on a single device pointer expression, either the local just allocated for the
 * output or the text of an incoming connector. The copy comes after the allocation and before the
 * release, so a node may join its copy with either one. The node's size also feeds the byte metric
 * reported for instrumentation.
 */
#include "krel/targets/gpu/gpu_offloading_dispatcher.h"

#include <string>
#include <unordered_map>

#include "krel/codegen/code_snippet_factory.h"
#include "krel/codegen/language_extensions/language_extension.h"
#include "krel/library_nodes/offloading/gpu_data_offloading_node.h"
#include "krel/targets/gpu/gpu_memory_statements.h"

namespace krel::gpu {

GPUDataOffloadingNodeDispatcher::GPUDataOffloadingNodeDispatcher(
    codegen::LanguageExtension& language_extension, const Function& function,
    const data_flow::DataFlowGraph& data_flow_graph, const data_flow::LibraryNode& node,
    const GPURuntimeNames& runtime, const StringEnum& target_type, bool include_runtime)
    : LibraryNodeDispatcher(language_extension, function, data_flow_graph, node), runtime_(runtime),
      target_type_(target_type), include_runtime_(include_runtime) {}

void GPUDataOffloadingNodeDispatcher::dispatch_code_with_edges(
    codegen::CodegenOutput& output, std::vector<codegen::DispatchInput>& inputs,
    std::vector<codegen::DispatchOutput>& outputs) {
    const auto& node = static_cast<const offloading::GPUDataOffloadingNode&>(node_);
    if (include_runtime_) {
        output.factory.add_global(runtime_.include_line);
    }
    const GPUMemoryStatements statements{output.main, output.language_extension, runtime_};
    const std::string api = runtime_.api;
    // Rendered on demand, so a node that only frees never asks the language extension to print its
    // size.
    const auto bytes = [&] {
        return output.language_extension.expression(node.size());
    };
    statements.declare_status();
    std::string device;
    if (node.is_alloc()) {
        // The output keeps the name's address until the base has stored it: the node's own connector.
        const std::string& connector = node.dev_out_conn();
        pre_allocate_output(output, outputs.at(static_cast<std::size_t>(node.dev_ptr_output_idx())),
                            connector);
        device = connector;
        statements.call(api + "Malloc(&" + device + ", " + bytes() + ")");
    } else {
        device = inputs.at(static_cast<std::size_t>(node.dev_ptr_input_idx())).expression;
    }
    // This place in the sequence matters: an allocating upload copies into memory that exists by
    // now, and a download that also frees reads the buffer before it is released.
    if (node.has_transfer()) {
        const std::string& host = inputs.at(static_cast<std::size_t>(node.host_ptr_input_idx())).expression;
        // The destination comes first in both calls, so the two pointers swap places with the
        // direction.
        statements.call(node.is_h2d() ? statements.memcpy_call(device, host, bytes(), "HostToDevice")
                                      : statements.memcpy_call(host, device, bytes(), "DeviceToHost"));
    }
    if (node.is_free()) {
        statements.call(api + "Free(" + device + ")");
    }
}

codegen::InstrumentationInfo GPUDataOffloadingNodeDispatcher::instrumentation_info() const {
    const auto& node = static_cast<const offloading::GPUDataOffloadingNode&>(node_);
    std::unordered_map<std::string, std::string> metrics;
    // Pure allocations and releases move no data and a null size cannot be printed, so both leave
    // the metrics empty.
    if (node.has_transfer() && !node.size().is_null()) {
        metrics.emplace("pcie_bytes", language_extension_.expression(node.size()));
    }
    return codegen::library_node_instrumentation_info(node, target_type_,
                                                      codegen::InstrumentationEventType::NONE, metrics);
}

}  // namespace krel::gpu
