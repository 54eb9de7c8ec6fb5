/*
 * Prints a library node as a braced block of generated code: input variables, output variables,
 * the node's own code, then the stores to the destinations. dispatch resolves and checks the edges
 * first and describes them in two lists, one entry per connector in connector order.
 * dispatch_code_with_edges works on those lists, declaring locals named after the connectors
 * before calling dispatch_code. Back in dispatch, every out-edge gets its value copied from the
 * variable its output entry names. The braces keep the connector names local, so several nodes can
 * use the same names in one function.
 */
#include "krel/codegen/library_node_dispatcher.h"

#include <string>

#include "krel/codegen/dataflow_dispatcher.h"
#include "krel/codegen/language_extensions/language_extension.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/constant_node.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/library_node.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/types/type.h"
#include "krel/text/pretty_printer.h"

namespace krel::codegen {

namespace df = data_flow;

namespace {

// Arrays and the structures that are not pointer-like are copied with memcpy, everything else by assignment.
bool copied_by_assignment(const types::IType& type) {
    // The type decides between the two forms because C arrays cannot be assigned. A pointer-like
    // structure counts as a plain value here.
    switch (type.type_id()) {
    case types::TypeID::Array:
        return false;
    case types::TypeID::Structure:
        return type.is_pointer_like();
    default:
        return true;
    }
}

std::string id(const Element& element) {
    return std::to_string(element.element_id());
}

}  // namespace

// Gives the text that reads the value an edge carries. The source must be an access node; an edge
// from any other kind of node throws with the ids of both the edge and that node.
std::string resolve_input_edge_to_expression(const df::Memlet& memlet, const Function&,
                                             LanguageExtension& language_extension) {
    const auto* source = dynamic_cast<const df::AccessNode*>(&memlet.src());
    if (source == nullptr) {
        throw InvalidKRELException("Edge does not start at access-node: " + id(memlet) + ", but #" +
                                   id(memlet.src()));
    }
    // Constants are access nodes too, so they have to be picked out before the general path. Their
    // text is the literal followed by whatever suffix the edge's subset yields.
    if (dynamic_cast<const df::ConstantNode*>(source) != nullptr) {
        return language_extension.access_node(*source) +
               language_extension.subset(memlet.base_type(), memlet.subset());
    }
    return element_access(language_extension, *source, memlet);
}

LibraryNodeDispatcher::LibraryNodeDispatcher(LanguageExtension& language_extension, const Function& function,
                                             const df::DataFlowGraph& data_flow_graph,
                                             const df::LibraryNode& node)
    : language_extension_(language_extension), function_(function), data_flow_graph_(data_flow_graph),
      node_(node) {}

LibraryNodeDispatcher::~LibraryNodeDispatcher() = default;

bool LibraryNodeDispatcher::begin_node(PrettyPrinter&) {
    return false;
}

void LibraryNodeDispatcher::end_node(PrettyPrinter&, bool) {}

// The order is fixed: inputs are resolved before anything is declared, and outputs are stored
// after the node's code has run. An unconnected input, conflicting output types or an output
// without a variable end in InvalidKRELException.
void LibraryNodeDispatcher::dispatch(PrettyPrinter& main, PrettyPrinter& globals,
                                     CodeSnippetFactory& factory) {
    main << "{" << std::endl;
    main.changeIndent(4);

    // Position n in this list belongs to input connector n.
    const std::vector<const df::Memlet*> in_edges = data_flow_graph_.in_edges_by_connector(node_);
    std::vector<DispatchInput> inputs;
    for (std::size_t n = 0; n < node_.inputs().size(); ++n) {
        // A list that is too short and a null entry both mean that the connector has no edge, and
        // both lead to the same error.
        const df::Memlet* edge = n < in_edges.size() ? in_edges[n] : nullptr;
        if (edge == nullptr) {
            throw InvalidKRELException("On libNode #" + id(node_) + ", input " + std::to_string(n) + ":" +
                                       node_.input(n) + " is unconnected!");
        }
        // The entry starts as not locally modifiable: so far the input is an expression over the
        // source container, with no variable of its own.
        inputs.push_back(
            {resolve_input_edge_to_expression(*edge, function_, language_extension_), edge, false});
    }

    std::vector<DispatchOutput> outputs;
    // One variable serves all edges of an output connector, so their result types must agree. With
    // two edges of types float and double, the first sets the type and the second throws. A
    // connector without edges keeps a null type, which is allowed here.
    for (const std::string& connector : node_.outputs()) {
        std::unique_ptr<types::IType> type;
        const std::vector<const df::Memlet*> edges =
            data_flow_graph_.out_edges_for_connector(node_, connector);
        for (const df::Memlet* edge : edges) {
            std::unique_ptr<types::IType> next = edge->result_type(function_);
            if (type != nullptr && !(*next == *type)) {
                throw InvalidKRELException("Output connector " + connector + " on #" + id(node_) +
                                           " has different types");
            }
            type = std::move(next);
        }
        DispatchOutput output;
        output.type = std::move(type);
        output.has_out_edges = !edges.empty();
        outputs.push_back(std::move(output));
    }

    CodegenOutput output{main, globals, factory, language_extension_};
    dispatch_code_with_edges(output, inputs, outputs);

    // Entry i still belongs to output connector i, so dispatch_code_with_edges must neither
    // reorder nor shorten the list. It has to leave a variable in each entry that has out-edges;
    // an entry without edges may stay empty.
    for (std::size_t i = 0; i < node_.outputs().size(); ++i) {
        const std::vector<const df::Memlet*> edges =
            data_flow_graph_.out_edges_for_connector(node_, node_.output(i));
        if (outputs[i].variable != nullptr) {
            // A value read by several edges is computed once and stored once per edge.
            for (const df::Memlet* edge : edges) {
                copy_output(output, outputs[i], *edge);
            }
        } else if (!edges.empty()) {
            throw InvalidKRELException("Output connector " + node_.output(i) + " on #" + id(node_) +
                                       " has no output, but out-edges");
        }
    }

    main.changeIndent(-4);
    main << "}" << std::endl;
}

// Prints nothing by itself, so a node dispatched with this body gets its variables declared and
// its outputs stored, but never computed.
void LibraryNodeDispatcher::dispatch_code(PrettyPrinter&, PrettyPrinter&, CodeSnippetFactory&) {}

// The standard arrangement: each input is copied into a local named after its connector, each
// output in use gets an uninitialised local, and dispatch_code then works on those names alone.
// Since inputs are copies, the node's code may change them without touching the source containers.
void LibraryNodeDispatcher::dispatch_code_with_edges(CodegenOutput& output,
                                                     std::vector<DispatchInput>& inputs,
                                                     std::vector<DispatchOutput>& outputs) {
    for (DispatchInput& input : inputs) {
        require_locally_modifiable_var(output, input);
    }
    // A connector nothing reads has no type to declare a variable with, and nothing to store.
    for (std::size_t n = 0; n < outputs.size(); ++n) {
        if (outputs[n].has_out_edges) {
            pre_allocate_output(output, outputs[n], node_.output(n));
        }
    }
    if (!inputs.empty() || !outputs.empty()) {
        output.main << std::endl;
    }
    dispatch_code(output.main, output.globals, output.factory);
    output.main << std::endl;
}

InstrumentationInfo LibraryNodeDispatcher::instrumentation_info() const {
    return library_node_instrumentation_info(node_, TargetType_SEQUENTIAL, InstrumentationEventType::NONE);
}

// Declares a variable named after the connector and fills it from the input expression. The flag
// makes a repeated call print nothing, which would otherwise declare the same name twice in one
// block.
void LibraryNodeDispatcher::require_locally_modifiable_var(CodegenOutput& output,
                                                           DispatchInput& input) const {
    if (input.locally_modifiable) {
        return;
    }
    const std::string& name = input.memlet->dst_conn();
    const std::unique_ptr<types::IType> type = input.memlet->result_type(function_);
    output.main << output.language_extension.declaration(name, *type, false, false);
    if (copied_by_assignment(*type)) {
        output.main << " = " << input.expression << ";" << std::endl;
    } else {
        output.main << ";" << std::endl;
        // Both operands are taken by address, so the input expression must denote an object in
        // memory. As the variable has the full array or structure type, sizeof covers all of it:
        // for four 4-byte elements, 16 bytes.
        output.main << "memcpy(&" << name << ", &" << input.expression << ", sizeof " << name << ");"
                    << std::endl;
    }
    input.locally_modifiable = true;
}

// Declares the variable without a value; the node's code must assign it before the stores that
// follow the code read it.
void LibraryNodeDispatcher::pre_allocate_output(CodegenOutput& output, DispatchOutput& dispatch_output,
                                                const std::string& name) const {
    if (dispatch_output.type == nullptr) {
        throw InvalidKRELException("Output " + name + " on #" + id(node_) +
                                   " has no out-edges to take a type from");
    }
    output.main << output.language_extension.declaration(name, *dispatch_output.type, false, false) << ";"
                << std::endl;
    // The address of the name is kept, not a copy, so the caller must pass a string that lives
    // until copy_output has run, never a temporary.
    dispatch_output.variable = &name;
}

// For code that declares its own result variable: nothing is printed, and copy_output will read
// from that name. Here too the string must outlive the output entry.
void LibraryNodeDispatcher::register_output(DispatchOutput& dispatch_output, const std::string& name) const {
    dispatch_output.variable = &name;
}

// Stores an output variable into the element one out-edge addresses. It checks the destination
// first, so an edge that does not end at an access node is reported even when the variable is
// missing as well.
void LibraryNodeDispatcher::copy_output(CodegenOutput& output, const DispatchOutput& dispatch_output,
                                        const df::Memlet& memlet) const {
    const auto* destination = dynamic_cast<const df::AccessNode*>(&memlet.dst());
    if (destination == nullptr) {
        throw InvalidKRELException("Output " + memlet.src_conn() + " does not end at access-node: " +
                                   id(memlet) + ", but #" + id(memlet.dst()));
    }
    const std::string target = output.language_extension.access_node(*destination) +
                               output.language_extension.subset(memlet.base_type(), memlet.subset());
    if (dispatch_output.variable == nullptr) {
        throw InvalidKRELException("Output " + memlet.src_conn() + " does not exist on #" + id(node_));
    }
    const std::string& variable = *dispatch_output.variable;
    // With no type recorded, the store falls back to plain assignment. Otherwise the same test as
    // for inputs applies, so a value is copied in and out by the same means when the types match.
    if (dispatch_output.type == nullptr || copied_by_assignment(*dispatch_output.type)) {
        output.main << target << " = " << variable << ";";
    } else {
        output.main << "memcpy(&" << target << ", &" << variable << ", sizeof " << variable << ");";
    }
    output.main << std::endl;
}

}  // namespace krel::codegen
