// Prints the data-flow graph of one block, in the graph's topological order: every tasklet as a braced
// scope over connector-named locals, every reference and dereference memlet when its source access node
// is reached, and every library node through the dispatcher registered for its code and implementation
// type. Computational memlets have no text of their own: the code node at their end reads or writes them.
#pragma once

#include <string>
#include <vector>

namespace krel {
class Function;
namespace data_flow {
class AccessNode;
class DataFlowGraph;
class LibraryNode;
class Memlet;
class Tasklet;
}  // namespace data_flow
}  // namespace krel

namespace krel::codegen {

class LanguageExtension;
class InstrumentationPlan;
class PrettyPrinter;
class CodeSnippetFactory;

// The element of `node` a memlet selects: the node's spelling, cast in parentheses when the memlet's base
// type is a pointer, followed by the subset.
std::string element_access(LanguageExtension& language_extension, const data_flow::AccessNode& node,
                           const data_flow::Memlet& memlet);

class DataFlowDispatcher {
public:
    DataFlowDispatcher(LanguageExtension& language_extension, const Function& function,
                       const data_flow::DataFlowGraph& data_flow_graph,
                       const InstrumentationPlan& instrumentation_plan);

    // InvalidKRELException "Codegen: Node type not supported" for a node of any other kind. A malformed
    // graph (an end that is not an access node, a tasklet memlet of a non-scalar type) fails with an
    // InvalidKRELException naming the element.
    void dispatch(PrettyPrinter& main, PrettyPrinter& globals, CodeSnippetFactory& factory);
    void dispatch_tasklet(PrettyPrinter& main, const data_flow::Tasklet& tasklet);
    void dispatch_ref(PrettyPrinter& main, const data_flow::Memlet& memlet);
    void dispatch_deref_src(PrettyPrinter& main, const data_flow::Memlet& memlet);
    void dispatch_deref_dst(PrettyPrinter& main, const data_flow::Memlet& memlet);
    // std::runtime_error "No library node dispatcher found for library node id: " and the key when nothing
    // is registered for the node.
    void dispatch_library_node(PrettyPrinter& main, PrettyPrinter& globals, CodeSnippetFactory& factory,
                               const data_flow::LibraryNode& node);

private:
    // The output connector's declaration and the statement that computes it.
    void print_tasklet_body(PrettyPrinter& main, const data_flow::Tasklet& tasklet,
                            const data_flow::Memlet& out, bool is_unsigned);
    // A tasklet one of whose connectors is named like a container or structure, which the connector's
    // declaration would hide from the subsets printed after it.
    void dispatch_shadowing_tasklet(PrettyPrinter& main, const data_flow::Tasklet& tasklet,
                                    const std::vector<const data_flow::Memlet*>& inputs,
                                    const data_flow::Memlet& out, bool is_unsigned);

    LanguageExtension& language_extension_;
    const Function& function_;
    const data_flow::DataFlowGraph& data_flow_graph_;
    const InstrumentationPlan& instrumentation_plan_;
};

}  // namespace krel::codegen
