// The C calls of the copy and fill nodes: one line each, over the pointers as they reach the inputs; no
// local is declared and no output registered.
#pragma once

#include <vector>

#include "krel/codegen/library_node_dispatcher.h"
#include "krel/library_nodes/stdlib/memory_nodes.h"

namespace krel::stdlib {

class MemcpyNodeDispatcher : public codegen::LibraryNodeDispatcher {
public:
    MemcpyNodeDispatcher(codegen::LanguageExtension& language_extension, const Function& function,
                         const data_flow::DataFlowGraph& data_flow_graph, const MemcpyNode& node);
    // "memcpy(" destination ", " source ", " count ");".
    void dispatch_code_with_edges(codegen::CodegenOutput& output, std::vector<codegen::DispatchInput>& inputs,
                                  std::vector<codegen::DispatchOutput>& outputs) override;
};

class MemmoveNodeDispatcher : public codegen::LibraryNodeDispatcher {
public:
    MemmoveNodeDispatcher(codegen::LanguageExtension& language_extension, const Function& function,
                          const data_flow::DataFlowGraph& data_flow_graph, const MemmoveNode& node);
    // "memmove(" destination ", " source ", " count ");".
    void dispatch_code_with_edges(codegen::CodegenOutput& output, std::vector<codegen::DispatchInput>& inputs,
                                  std::vector<codegen::DispatchOutput>& outputs) override;
};

class MemsetNodeDispatcher : public codegen::LibraryNodeDispatcher {
public:
    MemsetNodeDispatcher(codegen::LanguageExtension& language_extension, const Function& function,
                         const data_flow::DataFlowGraph& data_flow_graph, const MemsetNode& node);
    // "memset(" pointer ", " value ", " num ");".
    void dispatch_code_with_edges(codegen::CodegenOutput& output, std::vector<codegen::DispatchInput>& inputs,
                                  std::vector<codegen::DispatchOutput>& outputs) override;
};

}  // namespace krel::stdlib
