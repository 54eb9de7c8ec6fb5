// The base of every library-node code emitter. Its dispatch checks the node's connectors, turns each input
// into an expression, hands inputs and outputs to the subclass and afterwards stores every output into each
// destination of its connector; a subclass overrides dispatch_code (statements over connector-named
// locals), dispatch_code_with_edges (the records themselves) or dispatch (everything).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "krel/codegen/instrumentation_info.h"

namespace krel {
class Function;
namespace types {
class IType;
}
namespace data_flow {
class DataFlowGraph;
class LibraryNode;
class Memlet;
}  // namespace data_flow
}  // namespace krel

namespace krel::codegen {

class LanguageExtension;
class PrettyPrinter;
class CodeSnippetFactory;

struct CodegenOutput {
    PrettyPrinter& main;
    PrettyPrinter& globals;
    CodeSnippetFactory& factory;
    LanguageExtension& language_extension;
};

// One per input connector, in connector order.
struct DispatchInput {
    std::string expression;
    const data_flow::Memlet* memlet;
    // A local variable named after the connector holds a copy.
    bool locally_modifiable;
};

// One per output connector, in connector order.
struct DispatchOutput {
    // The variable holding the connector's value after the node's code; it must outlive dispatch.
    const std::string* variable = nullptr;
    // The result type of the connector's outgoing memlets; null when it has none.
    std::unique_ptr<types::IType> type;
    bool has_out_edges = false;
};

// The text of the data reaching a library-node input: the source's spelling (cast to the base type when
// that is a pointer and the source is a container) followed by the subset. InvalidKRELException "Edge does
// not start at access-node: " when the source is not an access node.
std::string resolve_input_edge_to_expression(const data_flow::Memlet& memlet, const Function& function,
                                             LanguageExtension& language_extension);

class LibraryNodeDispatcher {
public:
    LibraryNodeDispatcher(LanguageExtension& language_extension, const Function& function,
                          const data_flow::DataFlowGraph& data_flow_graph,
                          const data_flow::LibraryNode& node);
    virtual ~LibraryNodeDispatcher();

    virtual bool begin_node(PrettyPrinter& main);
    virtual void end_node(PrettyPrinter& main, bool opened);
    virtual void dispatch(PrettyPrinter& main, PrettyPrinter& globals, CodeSnippetFactory& factory);
    virtual void dispatch_code(PrettyPrinter& main, PrettyPrinter& globals, CodeSnippetFactory& factory);
    // By default: a local copy of every input, a local variable for every output connector that has
    // out-edges, then dispatch_code.
    virtual void dispatch_code_with_edges(CodegenOutput& output, std::vector<DispatchInput>& inputs,
                                          std::vector<DispatchOutput>& outputs);
    // The node's id, "library_node:::" and its code, sequential, no events, no loop statistics, no metrics.
    virtual InstrumentationInfo instrumentation_info() const;

protected:
    // Once per input: a local named after the connector, initialised from the input's expression.
    void require_locally_modifiable_var(CodegenOutput& output, DispatchInput& input) const;
    // Declares `name` and makes it the output's variable; the connector must have out-edges.
    void pre_allocate_output(CodegenOutput& output, DispatchOutput& dispatch_output,
                             const std::string& name) const;
    void register_output(DispatchOutput& dispatch_output, const std::string& name) const;
    void copy_output(CodegenOutput& output, const DispatchOutput& dispatch_output,
                     const data_flow::Memlet& memlet) const;

    LanguageExtension& language_extension_;
    const Function& function_;
    const data_flow::DataFlowGraph& data_flow_graph_;
    const data_flow::LibraryNode& node_;
};

}  // namespace krel::codegen
