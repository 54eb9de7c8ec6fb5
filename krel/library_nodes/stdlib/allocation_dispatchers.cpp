#include "krel/library_nodes/stdlib/allocation_dispatchers.h"

#include <memory>
#include <string>

#include "krel/codegen/language_extensions/language_extension.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/types/type.h"
#include "krel/text/pretty_printer.h"

namespace krel::stdlib {

namespace {

// The memlet that takes the new address to its container; the first one when there are several.
const data_flow::Memlet& address_memlet(const data_flow::DataFlowGraph& graph,
                                        const data_flow::LibraryNode& node) {
    const std::vector<const data_flow::Memlet*> edges = graph.out_edges_for_connector(node, node.output(0));
    if (edges.empty()) {
        throw InvalidKRELException(node.code().value() + " node #" + std::to_string(node.element_id()) +
                                   ": output " + node.output(0) +
                                   " has no outgoing memlet to take the pointer type from");
    }
    return *edges.front();
}

// "_ret = " and the call converted to the type that "_ret" was declared with.
void assign_allocation(codegen::PrettyPrinter& main, codegen::LanguageExtension& language,
                       const Function& function, const data_flow::DataFlowGraph& graph,
                       const data_flow::LibraryNode& node, const std::string& call) {
    const std::unique_ptr<types::IType> type = address_memlet(graph, node).result_type(function);
    main << node.output(0) << " = " << language.type_cast(call, *type) << ";" << std::endl;
}

}  // namespace

AllocaNodeDispatcher::AllocaNodeDispatcher(codegen::LanguageExtension& language_extension,
                                           const Function& function,
                                           const data_flow::DataFlowGraph& data_flow_graph,
                                           const AllocaNode& node)
    : LibraryNodeDispatcher(language_extension, function, data_flow_graph, node) {}

void AllocaNodeDispatcher::dispatch_code(codegen::PrettyPrinter& main, codegen::PrettyPrinter&,
                                         codegen::CodeSnippetFactory&) {
    const auto& node = static_cast<const AllocaNode&>(node_);
    // alloca is a compiler built-in on every target: no externals prefix.
    assign_allocation(main, language_extension_, function_, data_flow_graph_, node,
                      "alloca(" + language_extension_.expression(node.size()) + ")");
}

MallocNodeDispatcher::MallocNodeDispatcher(codegen::LanguageExtension& language_extension,
                                           const Function& function,
                                           const data_flow::DataFlowGraph& data_flow_graph,
                                           const MallocNode& node)
    : LibraryNodeDispatcher(language_extension, function, data_flow_graph, node) {}

void MallocNodeDispatcher::dispatch_code_with_edges(codegen::CodegenOutput& output,
                                                    std::vector<codegen::DispatchInput>&,
                                                    std::vector<codegen::DispatchOutput>& outputs) {
    const auto& node = static_cast<const MallocNode&>(node_);
    const data_flow::Memlet& memlet = address_memlet(data_flow_graph_, node);
    codegen::LanguageExtension& language = output.language_extension;
    const std::string call = language.externals_prefix() + "malloc(" + language.expression(node.size()) + ")";
    output.main << language.declaration(node.output(0), *outputs.front().type, false, false) << " = ("
                << language.type_cast(call, memlet.base_type()) << ");" << std::endl;
    register_output(outputs.front(), node.output(0));
}

CallocNodeDispatcher::CallocNodeDispatcher(codegen::LanguageExtension& language_extension,
                                           const Function& function,
                                           const data_flow::DataFlowGraph& data_flow_graph,
                                           const CallocNode& node)
    : LibraryNodeDispatcher(language_extension, function, data_flow_graph, node) {}

void CallocNodeDispatcher::dispatch_code(codegen::PrettyPrinter& main, codegen::PrettyPrinter&,
                                         codegen::CodeSnippetFactory&) {
    const auto& node = static_cast<const CallocNode&>(node_);
    assign_allocation(main, language_extension_, function_, data_flow_graph_, node,
                      language_extension_.externals_prefix() + "calloc(" +
                          language_extension_.expression(node.num()) + ", " +
                          language_extension_.expression(node.size()) + ")");
}

FreeNodeDispatcher::FreeNodeDispatcher(codegen::LanguageExtension& language_extension,
                                       const Function& function,
                                       const data_flow::DataFlowGraph& data_flow_graph, const FreeNode& node)
    : LibraryNodeDispatcher(language_extension, function, data_flow_graph, node) {}

void FreeNodeDispatcher::dispatch_code_with_edges(codegen::CodegenOutput& output,
                                                  std::vector<codegen::DispatchInput>& inputs,
                                                  std::vector<codegen::DispatchOutput>&) {
    output.main << output.language_extension.externals_prefix() << "free(" << inputs.front().expression
                << ");" << std::endl;
}

}  // namespace krel::stdlib
