// What the data-flow tests share: the types of their containers, library nodes of any code and
// implementation type with nothing of their own (with side effects unless told otherwise), and a way to
// register a dispatcher for a key that prints fixed statements over the connector names.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "krel/codegen/dispatcher_registries.h"
#include "krel/codegen/library_node_dispatcher.h"
#include "krel/ir/data_flow/library_node.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/text/pretty_printer.h"

// In a namespace of their own: unity batches share one scope with tests that name their own kInt64.
namespace krel::codegen::testing::dataflow {

inline const types::Scalar kInt64(types::PrimitiveType::Int64);
inline const types::Scalar kDouble(types::PrimitiveType::Double);
inline const types::Pointer kDoublePointer(kDouble);
inline const types::Pointer kInt64Pointer(kInt64);

class CodedNode : public data_flow::LibraryNode {
public:
    CodedNode(std::size_t id, const DebugInfo& info, graph::Vertex vertex, data_flow::DataFlowGraph& graph,
              const std::string& code, const std::vector<std::string>& outputs,
              const std::vector<std::string>& inputs, const std::string& implementation = "",
              bool side_effect = true)
        : LibraryNode(id, info, vertex, graph, StringEnum(code), outputs, inputs, side_effect,
                      StringEnum(implementation)) {}

    void replace(symbolic::Expression, symbolic::Expression) override {}
    using Element::replace;
    std::unique_ptr<data_flow::DataFlowNode> clone(std::size_t id, graph::Vertex vertex,
                                                   data_flow::DataFlowGraph& graph) const override {
        return std::make_unique<CodedNode>(id, debug_info(), vertex, graph, code().value(), outputs(),
                                           inputs(), implementation_type().value(), side_effect());
    }
    symbolic::SymbolSet symbols() const override { return {}; }
};

// Prints `statements` as its code and `globals` at file scope.
class StatementsDispatcher : public LibraryNodeDispatcher {
public:
    StatementsDispatcher(LanguageExtension& language_extension, const Function& function,
                         const data_flow::DataFlowGraph& graph, const data_flow::LibraryNode& node,
                         std::string statements, std::string globals)
        : LibraryNodeDispatcher(language_extension, function, graph, node),
          statements_(std::move(statements)), globals_(std::move(globals)) {}

    void dispatch_code(PrettyPrinter& main, PrettyPrinter& globals, CodeSnippetFactory&) override {
        main << statements_;
        globals << globals_;
    }

private:
    std::string statements_;
    std::string globals_;
};

inline void register_statements(const std::string& key, const std::string& statements,
                                const std::string& globals = "") {
    LibraryNodeDispatcherRegistry::instance().register_library_node_dispatcher(
        key,
        [statements, globals](LanguageExtension& language, const Function& function,
                              const data_flow::DataFlowGraph& graph, const data_flow::LibraryNode& node) {
            return std::make_unique<StatementsDispatcher>(language, function, graph, node, statements,
                                                          globals);
        });
}

}  // namespace krel::codegen::testing::dataflow
