#include "krel/library_nodes/stdlib/assertion_dispatchers.h"

#include "krel/codegen/c_string_literal.h"
#include "krel/codegen/code_snippet_factory.h"
#include "krel/codegen/language_extensions/language_extension.h"
#include "krel/text/pretty_printer.h"

namespace krel::stdlib {

AssertNodeDispatcher::AssertNodeDispatcher(codegen::LanguageExtension& language_extension,
                                           const Function& function,
                                           const data_flow::DataFlowGraph& data_flow_graph,
                                           const data_flow::LibraryNode& node)
    : LibraryNodeDispatcher(language_extension, function, data_flow_graph, node) {}

void AssertNodeDispatcher::dispatch_code(codegen::PrettyPrinter& main, codegen::PrettyPrinter&,
                                         codegen::CodeSnippetFactory& factory) {
    const auto& node = dynamic_cast<const AssertNode&>(node_);
    const bool c = language_extension_.language() == "C";
    factory.add_global(c ? "#include <assert.h>" : "#include <cassert>");
    // C has no functional cast: its void arm is a cast of 0, and its condition needs no bool cast.
    const char* cast = c ? "" : "static_cast<bool>";
    const char* void_arm = c ? "((void) 0)" : "void (0)";
    const std::string& argument = node.input(0);
    main << "(" << cast << "(" << argument << ") ? " << void_arm << " : __assert_fail(\"" << argument << "\"";
    if (!node.message().empty()) {
        main << " \" && \" ";
        escape_message(main, node.message());
    }
    main << ", __FILE__, __LINE__, __extension__ __PRETTY_FUNCTION__));" << std::endl;
}

void AssertNodeDispatcher::escape_message(codegen::PrettyPrinter& printer, const std::string& message) const {
    printer << codegen::c_string_literal(message);
}

TrapNodeDispatcher::TrapNodeDispatcher(codegen::LanguageExtension& language_extension,
                                       const Function& function,
                                       const data_flow::DataFlowGraph& data_flow_graph, const TrapNode& node)
    : LibraryNodeDispatcher(language_extension, function, data_flow_graph, node) {}

void TrapNodeDispatcher::dispatch_code(codegen::PrettyPrinter& main, codegen::PrettyPrinter&,
                                       codegen::CodeSnippetFactory&) {
    main << "__builtin_trap();" << std::endl;
}

UnreachableNodeDispatcher::UnreachableNodeDispatcher(codegen::LanguageExtension& language_extension,
                                                     const Function& function,
                                                     const data_flow::DataFlowGraph& data_flow_graph,
                                                     const UnreachableNode& node)
    : LibraryNodeDispatcher(language_extension, function, data_flow_graph, node) {}

void UnreachableNodeDispatcher::dispatch_code(codegen::PrettyPrinter& main, codegen::PrettyPrinter&,
                                              codegen::CodeSnippetFactory&) {
    main << "__builtin_unreachable();" << std::endl;
}

}  // namespace krel::stdlib
