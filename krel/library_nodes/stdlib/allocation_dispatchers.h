// The C calls of the allocation nodes. The address a call returns is converted to the pointer type of
// the memlet leaving "_ret" (a C++ compiler converts no void* implicitly), so every allocation node needs
// that memlet; a node without one is refused by name.
#pragma once

#include <vector>

#include "krel/codegen/library_node_dispatcher.h"
#include "krel/library_nodes/stdlib/allocation_nodes.h"

namespace krel::stdlib {

class AllocaNodeDispatcher : public codegen::LibraryNodeDispatcher {
public:
    AllocaNodeDispatcher(codegen::LanguageExtension& language_extension, const Function& function,
                         const data_flow::DataFlowGraph& data_flow_graph, const AllocaNode& node);
    // "_ret = " the converted "alloca(" size ")" ";", after the base has declared "_ret".
    void dispatch_code(codegen::PrettyPrinter& main, codegen::PrettyPrinter& globals,
                       codegen::CodeSnippetFactory& factory) override;
};

class MallocNodeDispatcher : public codegen::LibraryNodeDispatcher {
public:
    MallocNodeDispatcher(codegen::LanguageExtension& language_extension, const Function& function,
                         const data_flow::DataFlowGraph& data_flow_graph, const MallocNode& node);
    // One line that declares "_ret" and converts the malloc call's result to the memlet's base type.
    void dispatch_code_with_edges(codegen::CodegenOutput& output, std::vector<codegen::DispatchInput>& inputs,
                                  std::vector<codegen::DispatchOutput>& outputs) override;
};

class CallocNodeDispatcher : public codegen::LibraryNodeDispatcher {
public:
    CallocNodeDispatcher(codegen::LanguageExtension& language_extension, const Function& function,
                         const data_flow::DataFlowGraph& data_flow_graph, const CallocNode& node);
    // "_ret = " the converted "calloc(" num ", " size ")" ";", after the base has declared "_ret".
    void dispatch_code(codegen::PrettyPrinter& main, codegen::PrettyPrinter& globals,
                       codegen::CodeSnippetFactory& factory) override;
};

class FreeNodeDispatcher : public codegen::LibraryNodeDispatcher {
public:
    FreeNodeDispatcher(codegen::LanguageExtension& language_extension, const Function& function,
                       const data_flow::DataFlowGraph& data_flow_graph, const FreeNode& node);
    // "free(" the pointer reaching "_ptr" ");", with no local copy of it.
    void dispatch_code_with_edges(codegen::CodegenOutput& output, std::vector<codegen::DispatchInput>& inputs,
                                  std::vector<codegen::DispatchOutput>& outputs) override;
};

}  // namespace krel::stdlib
