// The memcpy and memset dispatchers of the GPU runtimes: one template over the node class, the runtime's
// names (cuda::kCUDARuntime, rocm::kHIPRuntime) and the shape of its statements, where the node's
// pointers are device pointers ("device") or host pointers staged through device buffers ("staged").
// Each registers the runtime's include line and writes the statements of krel/targets/gpu/
// gpu_memory_statements.h over the input expressions as they reach the node, without locals of the
// connectors.
#pragma once

#include <vector>

#include "krel/codegen/code_snippet_factory.h"
#include "krel/codegen/library_node_dispatcher.h"
#include "krel/library_nodes/stdlib/memory_nodes.h"
#include "krel/targets/gpu/gpu_memory_statements.h"

namespace krel::gpu {

// The statements of one node over its inputs (in connector order).
using GPUMemoryWriter = void (*)(const GPUMemoryStatements& statements, const data_flow::LibraryNode& node,
                                 const std::vector<codegen::DispatchInput>& inputs);

// Memcpy: destination "_dst", source "_src", count() bytes. Memset: "_ptr", value(), num() bytes.
void write_device_memcpy(const GPUMemoryStatements& statements, const data_flow::LibraryNode& node,
                         const std::vector<codegen::DispatchInput>& inputs);
void write_staged_memcpy(const GPUMemoryStatements& statements, const data_flow::LibraryNode& node,
                         const std::vector<codegen::DispatchInput>& inputs);
void write_device_memset(const GPUMemoryStatements& statements, const data_flow::LibraryNode& node,
                         const std::vector<codegen::DispatchInput>& inputs);
void write_staged_memset(const GPUMemoryStatements& statements, const data_flow::LibraryNode& node,
                         const std::vector<codegen::DispatchInput>& inputs);

template <class Node, const GPURuntimeNames& Runtime, GPUMemoryWriter Write>
class GPUMemoryDispatcher : public codegen::LibraryNodeDispatcher {
public:
    GPUMemoryDispatcher(codegen::LanguageExtension& language_extension, const Function& function,
                        const data_flow::DataFlowGraph& data_flow_graph, const Node& node)
        : LibraryNodeDispatcher(language_extension, function, data_flow_graph, node) {}

    void dispatch_code_with_edges(codegen::CodegenOutput& output, std::vector<codegen::DispatchInput>& inputs,
                                  std::vector<codegen::DispatchOutput>&) override {
        output.factory.add_global(Runtime.include_line);
        Write(GPUMemoryStatements{output.main, output.language_extension, Runtime}, node_, inputs);
    }
};

}  // namespace krel::gpu
