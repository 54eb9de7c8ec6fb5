// The assertion as the C library's own assert expands it, so that a false value reports the message with
// the generated source's file, line and function and aborts; trap and unreachable as compiler built-ins.
// The message is written as a C string literal with octal escapes: no byte of it can end the literal
// early or change the bytes that follow.
#pragma once

#include <string>

#include "krel/codegen/library_node_dispatcher.h"
#include "krel/library_nodes/stdlib/assertion_nodes.h"

namespace krel::stdlib {

class AssertNodeDispatcher : public codegen::LibraryNodeDispatcher {
public:
    // The node is read as an AssertNode.
    AssertNodeDispatcher(codegen::LanguageExtension& language_extension, const Function& function,
                         const data_flow::DataFlowGraph& data_flow_graph, const data_flow::LibraryNode& node);
    void dispatch_code(codegen::PrettyPrinter& main, codegen::PrettyPrinter& globals,
                       codegen::CodeSnippetFactory& factory) override;
    // The message between double quotes.
    void escape_message(codegen::PrettyPrinter& printer, const std::string& message) const;
};

class TrapNodeDispatcher : public codegen::LibraryNodeDispatcher {
public:
    TrapNodeDispatcher(codegen::LanguageExtension& language_extension, const Function& function,
                       const data_flow::DataFlowGraph& data_flow_graph, const TrapNode& node);
    // "__builtin_trap();"
    void dispatch_code(codegen::PrettyPrinter& main, codegen::PrettyPrinter& globals,
                       codegen::CodeSnippetFactory& factory) override;
};

class UnreachableNodeDispatcher : public codegen::LibraryNodeDispatcher {
public:
    UnreachableNodeDispatcher(codegen::LanguageExtension& language_extension, const Function& function,
                              const data_flow::DataFlowGraph& data_flow_graph, const UnreachableNode& node);
    // "__builtin_unreachable();"
    void dispatch_code(codegen::PrettyPrinter& main, codegen::PrettyPrinter& globals,
                       codegen::CodeSnippetFactory& factory) override;
};

}  // namespace krel::stdlib
