#include "krel/library_nodes/stdlib/memory_dispatchers.h"

#include <string>

#include "krel/codegen/language_extensions/language_extension.h"
#include "krel/text/pretty_printer.h"

namespace krel::stdlib {

namespace {

// prefix routine "(" arguments joined by ", " ");"
void print_memory_call(codegen::CodegenOutput& output, const char* routine,
                       const std::vector<std::string>& arguments) {
    output.main << output.language_extension.externals_prefix() << routine << "(";
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        output.main << (i == 0 ? "" : ", ") << arguments[i];
    }
    output.main << ");" << std::endl;
}

void print_copy(codegen::CodegenOutput& output, const char* routine,
                const std::vector<codegen::DispatchInput>& inputs, const symbolic::Expression& count) {
    print_memory_call(
        output, routine,
        {inputs.at(0).expression, inputs.at(1).expression, output.language_extension.expression(count)});
}

}  // namespace

MemcpyNodeDispatcher::MemcpyNodeDispatcher(codegen::LanguageExtension& language_extension,
                                           const Function& function,
                                           const data_flow::DataFlowGraph& data_flow_graph,
                                           const MemcpyNode& node)
    : LibraryNodeDispatcher(language_extension, function, data_flow_graph, node) {}

void MemcpyNodeDispatcher::dispatch_code_with_edges(codegen::CodegenOutput& output,
                                                    std::vector<codegen::DispatchInput>& inputs,
                                                    std::vector<codegen::DispatchOutput>&) {
    print_copy(output, "memcpy", inputs, static_cast<const MemcpyNode&>(node_).count());
}

MemmoveNodeDispatcher::MemmoveNodeDispatcher(codegen::LanguageExtension& language_extension,
                                             const Function& function,
                                             const data_flow::DataFlowGraph& data_flow_graph,
                                             const MemmoveNode& node)
    : LibraryNodeDispatcher(language_extension, function, data_flow_graph, node) {}

void MemmoveNodeDispatcher::dispatch_code_with_edges(codegen::CodegenOutput& output,
                                                     std::vector<codegen::DispatchInput>& inputs,
                                                     std::vector<codegen::DispatchOutput>&) {
    print_copy(output, "memmove", inputs, static_cast<const MemmoveNode&>(node_).count());
}

MemsetNodeDispatcher::MemsetNodeDispatcher(codegen::LanguageExtension& language_extension,
                                           const Function& function,
                                           const data_flow::DataFlowGraph& data_flow_graph,
                                           const MemsetNode& node)
    : LibraryNodeDispatcher(language_extension, function, data_flow_graph, node) {}

void MemsetNodeDispatcher::dispatch_code_with_edges(codegen::CodegenOutput& output,
                                                    std::vector<codegen::DispatchInput>& inputs,
                                                    std::vector<codegen::DispatchOutput>&) {
    const auto& node = static_cast<const MemsetNode&>(node_);
    print_memory_call(output, "memset",
                      {inputs.at(0).expression, output.language_extension.expression(node.value()),
                       output.language_extension.expression(node.num())});
}

}  // namespace krel::stdlib
