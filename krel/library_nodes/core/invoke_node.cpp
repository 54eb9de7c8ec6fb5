/*
 * Represents a call that may throw and prints it so that the outcome ends up in a bool. The
 * constructor brings the outputs into a fixed shape with "_unwind" last, and is_void and both
 * dispatch methods rely on that shape. dispatch_code_with_edges declares the output variables
 * first and then has dispatch_code print the guarded call that assigns them. The serializer moves
 * the callee name, outputs and inputs to and from JSON through the callee helpers.
 */
#include "krel/library_nodes/core/invoke_node.h"

#include <algorithm>

#include "krel/builder/structured_krel_builder.h"
#include "krel/codegen/language_extensions/language_extension.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/type.h"
#include "krel/library_nodes/core/callee.h"
#include "krel/library_nodes/library_node_json.h"
#include "krel/serializer/json_reading.h"
#include "krel/text/pretty_printer.h"

namespace krel::data_flow {

namespace reading = serializer::json_reading;

namespace {

// One constant serves both the search and the append in with_unwind, so the two cannot drift
// apart.
const char* const unwind_connector = "_unwind";

// The outputs ending in the one "_unwind"; one elsewhere would be declared twice in the generated code.
std::vector<std::string> with_unwind(std::vector<std::string> outputs) {
    // {"_ret"} becomes {"_ret", "_unwind"}, and an empty list becomes {"_unwind"}. A list already
    // ending in "_unwind" is kept, while {"_unwind", "_ret"} and {"_unwind", "_unwind"} both
    // throw.
    const bool ends_with_unwind = !outputs.empty() && outputs.back() == unwind_connector;
    const auto earlier = ends_with_unwind ? outputs.end() - 1 : outputs.end();
    if (std::find(outputs.begin(), earlier, unwind_connector) != earlier) {
        throw InvalidKRELException("InvokeNode: the output _unwind must be the last one");
    }
    if (!ends_with_unwind) {
        outputs.emplace_back(unwind_connector);
    }
    return outputs;
}

// Returns its argument so that the check can run inside the constructor's initializer list.
const std::string& checked_invoke_callee(const std::string& callee_name) {
    callee::check_callee_name(callee_name);
    return callee_name;
}

}  // namespace

// The base class is initialized first, so a misplaced "_unwind" is reported before a bad callee
// name.
InvokeNode::InvokeNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                       DataFlowGraph& parent, const std::string& callee_name,
                       const std::vector<std::string>& outputs, const std::vector<std::string>& inputs)
    : LibraryNode(element_id, debug_info, vertex, parent, LibraryNodeType_Invoke, with_unwind(outputs),
                  inputs, true, ImplementationType_NONE),
      callee_name_(checked_invoke_callee(callee_name)) {}

void InvokeNode::validate(const Function& function) const {
    callee::validate(*this, function, callee_name_, "InvokeNode");
}

// The node stores names and no symbolic expressions, so there is nothing to rewrite; callee_name_
// stays as it is even though symbols() reports it.
void InvokeNode::replace(symbolic::Expression, symbolic::Expression) {}

void InvokeNode::replace(const symbolic::ExpressionMap&) {}

std::unique_ptr<DataFlowNode> InvokeNode::clone(std::size_t element_id, graph::Vertex vertex,
                                                DataFlowGraph& graph) const {
    // outputs() already ends in "_unwind", so the constructor's normalisation leaves the copied
    // list unchanged.
    return std::make_unique<InvokeNode>(element_id, debug_info(), vertex, graph, callee_name_, outputs(),
                                        inputs());
}

symbolic::SymbolSet InvokeNode::symbols() const {
    return {symbolic::symbol(callee_name_)};
}

bool InvokeNode::is_void(const Function&) const {
    // {"_ret", "_unwind"} has a result; {"_unwind"} and {"x", "_unwind"} have none. Calling
    // front() needs no check for emptiness because the constructor guarantees at least one output.
    return outputs().size() == 1 || outputs().front() != "_ret";
}

bool InvokeNode::is_indirect_call(const Function& function) const {
    return callee::is_indirect_call(function, callee_name_);
}

InvokeNodeDispatcher::InvokeNodeDispatcher(codegen::LanguageExtension& language_extension,
                                           const Function& function, const DataFlowGraph& data_flow_graph,
                                           const InvokeNode& node)
    : LibraryNodeDispatcher(language_extension, function, data_flow_graph, node) {}

void InvokeNodeDispatcher::dispatch_code_with_edges(codegen::CodegenOutput& output,
                                                    std::vector<codegen::DispatchInput>& inputs,
                                                    std::vector<codegen::DispatchOutput>& outputs) {
    // The cast needs no run-time check, since the dispatcher's constructor accepts only an
    // InvokeNode.
    const auto& node = static_cast<const InvokeNode&>(node_);
    for (codegen::DispatchInput& input : inputs) {
        require_locally_modifiable_var(output, input);
    }
    // These declarations are printed ahead of the try block. Inside its braces the variables would
    // be out of reach for the handler and for the code that follows.
    for (std::size_t n = 0; n < outputs.size(); ++n) {
        const std::string& connector = node.output(n);
        // With {"_ret", "_unwind"}, n = 0 is the result and n = 1 the unwind flag. With "_unwind"
        // alone, n = 0 is the flag, and is_void keeps it from counting as a result.
        const bool unwind = n + 1 == outputs.size();
        const bool result = n == 0 && !node.is_void(function_);
        if (outputs[n].has_out_edges || result) {
            // A result nobody reads has no type; pre_allocate_output refuses it with its message.
            pre_allocate_output(output, outputs[n], connector);
        } else if (unwind) {
            output.main << language_extension_.declaration(
                               connector, types::Scalar(types::PrimitiveType::Bool), false, false)
                        << ";" << std::endl;
        }
    }
    output.main << std::endl;
    dispatch_code(output.main, output.globals, output.factory);
    output.main << std::endl;
}

void InvokeNodeDispatcher::dispatch_code(codegen::PrettyPrinter& main, codegen::PrettyPrinter&,
                                         codegen::CodeSnippetFactory&) {
    const auto& node = static_cast<const InvokeNode&>(node_);
    const std::string& unwind = node.outputs().back();
    main << "try {" << std::endl;
    main.changeIndent(4);
    std::string line;
    if (!node.is_void(function_)) {
        line = node.output(0) + " = ";
    }
    const bool indirect = node.is_indirect_call(function_);
    std::string result_declaration;
    std::vector<std::string> parameters;
    if (indirect) {
        // The node holds no types, so those for an indirect call are taken from the connected
        // memlets; for the result, the first edge out of "_ret" decides.
        const std::vector<const Memlet*> results = data_flow_graph_.out_edges_for_connector(node, "_ret");
        if (!results.empty()) {
            result_declaration =
                language_extension_.declaration("", *results.front()->result_type(function_), false, false);
        }
        for (const Memlet* memlet : data_flow_graph_.in_edges_by_connector(node)) {
            parameters.push_back(
                language_extension_.declaration("", *memlet->result_type(function_), false, false));
        }
    }
    line += callee::call_prefix(language_extension_, node.callee_name(), indirect, result_declaration,
                                parameters);
    // Completes the statement begun by the prefix, which therefore has to leave the argument list
    // open.
    main << line << callee::comma_list(node.inputs()) << ");" << std::endl;
    // Reached only when the call returned. If it throws, control jumps to the handler and the
    // result variable is not assigned by this statement.
    main << unwind << " = false;" << std::endl;
    main.changeIndent(-4);
    main << "} catch (...) {" << std::endl;
    main.changeIndent(4);
    main << unwind << " = true;" << std::endl;
    main.changeIndent(-4);
    main << "}" << std::endl;
}

nlohmann::json InvokeNodeSerializer::serialize(const LibraryNode& library_node) {
    const auto& node = dynamic_cast<const InvokeNode&>(library_node);
    // The outputs are written with "_unwind" included, so reading them back finds the list already
    // in its final shape.
    return callee::call_json(node.code(), node.callee_name(), node.outputs(), node.inputs());
}

LibraryNode& InvokeNodeSerializer::deserialize(const nlohmann::json& j,
                                               builder::StructuredKRELBuilder& builder,
                                               structured_control_flow::Block& block) {
    const callee::CallFields fields =
        callee::read_call_fields(j, LibraryNodeType_Invoke, serializer::library_node_element(j));
    // The outputs pass through with_unwind again in the constructor, so JSON that lists only
    // "_ret" still yields a node with the flag.
    return builder.add_library_node<InvokeNode>(block, fields.debug_info, fields.callee_name, fields.outputs,
                                                fields.inputs);
}

}  // namespace krel::data_flow
