/*
 * Holds the call node, its printing and its JSON form, and leaves to the callee helpers whatever
 * does not depend on pointer metadata. The metadata list runs parallel to the inputs: entry i
 * describes argument i, and an empty handle means nothing is known about it. Cloning, storing and
 * lookup all keep these positions. For printing, the node says whether there is a result and
 * whether the call goes through a pointer, and the dispatcher assembles a single statement from
 * that.
 */
#include "krel/library_nodes/core/call_node.h"

#include <utility>

#include "krel/builder/structured_krel_builder.h"
#include "krel/codegen/language_extensions/language_extension.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/types/type.h"
#include "krel/library_nodes/core/callee.h"
#include "krel/library_nodes/library_node_json.h"
#include "krel/serializer/json_reading.h"
#include "krel/serializer/pointer_access_meta_serializer.h"
#include "krel/text/pretty_printer.h"

namespace krel::data_flow {

namespace reading = serializer::json_reading;

namespace {

// Lets the name be checked inside the constructor's initializer list: a bad name throws before
// callee_name_ is set, so no CallNode with such a name ever exists. The argument is passed through
// by reference and copied only into the member.
const std::string& checked_callee(const std::string& callee_name) {
    callee::check_callee_name(callee_name);
    return callee_name;
}

}  // namespace

// The metadata list is not compared with the inputs here. It may be shorter, in which case
// pointer_access_type answers for the remaining arguments with an empty handle.
CallNode::CallNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                   DataFlowGraph& parent, const std::string& callee_name,
                   const std::vector<std::string>& outputs, const std::vector<std::string>& inputs,
                   std::vector<PointerAccessMetaHandle> pointer_access_meta)
    : LibraryNode(element_id, debug_info, vertex, parent, LibraryNodeType_Call, outputs, inputs, true,
                  ImplementationType_NONE),
      callee_name_(checked_callee(callee_name)), pointer_access_meta_(std::move(pointer_access_meta)) {}

void CallNode::validate(const Function& function) const {
    callee::validate(*this, function, callee_name_, "CallNode");
}

// Only the metadata can hold expressions. The callee is kept as plain text, so substitution leaves
// it alone even though symbols() reports it.
void CallNode::replace(symbolic::Expression old_expression, symbolic::Expression new_expression) {
    for (PointerAccessMetaHandle& meta : pointer_access_meta_) {
        if (meta) {
            meta->replace(old_expression, new_expression);
        }
    }
}

void CallNode::replace(const symbolic::ExpressionMap& replacements) {
    for (PointerAccessMetaHandle& meta : pointer_access_meta_) {
        if (meta) {
            meta->replace(replacements);
        }
    }
}

std::unique_ptr<DataFlowNode> CallNode::clone(std::size_t element_id, graph::Vertex vertex,
                                              DataFlowGraph& graph) const {
    std::vector<PointerAccessMetaHandle> copies;
    for (const PointerAccessMetaHandle& meta : pointer_access_meta_) {
        // Each entry is cloned so that a later replace on one node does not alter the other's
        // metadata. Empty entries are copied as empty, not skipped: dropping the middle one of
        // three would move the third argument's metadata to the second.
        copies.push_back(meta ? meta->clone() : PointerAccessMetaHandle());
    }
    return std::make_unique<CallNode>(element_id, debug_info(), vertex, graph, callee_name_, outputs(),
                                      inputs(), std::move(copies));
}

std::string CallNode::toStr() const {
    return LibraryNode::toStr() + "('" + callee_name_ + "')";
}

symbolic::SymbolSet CallNode::symbols() const {
    // The callee is a name and not an input connector, so it has to be reported here for its
    // container to count as used by this node.
    return {symbolic::symbol(callee_name_)};
}

PointerAccessMetaHandle CallNode::pointer_access_type(int input_index) const {
    // With three inputs and one entry, index 0 reaches the metadata, while 1, 2 and any negative
    // index give an empty handle.
    if (input_index < 0 || static_cast<std::size_t>(input_index) >= pointer_access_meta_.size()) {
        return PointerAccessMetaHandle();
    }
    const PointerAccessMetaHandle& meta = pointer_access_meta_[static_cast<std::size_t>(input_index)];
    return meta ? meta->ref() : PointerAccessMetaHandle();
}

bool CallNode::is_void(const Function&) const {
    // The empty test must come first, as front() on an empty vector is undefined. Only the first
    // position counts: outputs "x", "_ret" still make a void call.
    return outputs().empty() || outputs().front() != "_ret";
}

bool CallNode::is_indirect_call(const Function& function) const {
    return callee::is_indirect_call(function, callee_name_);
}

CallNodeDispatcher::CallNodeDispatcher(codegen::LanguageExtension& language_extension,
                                       const Function& function, const DataFlowGraph& data_flow_graph,
                                       const CallNode& node)
    : LibraryNodeDispatcher(language_extension, function, data_flow_graph, node) {}

void CallNodeDispatcher::dispatch_code_with_edges(codegen::CodegenOutput& output,
                                                  std::vector<codegen::DispatchInput>& inputs,
                                                  std::vector<codegen::DispatchOutput>& outputs) {
    // The unchecked cast holds because the constructor takes nothing but a CallNode.
    const auto& node = static_cast<const CallNode&>(node_);
    const bool is_void = node.is_void(function_);
    std::string line;
    std::string result_declaration;
    // For a void call result_declaration stays empty, which call_prefix turns into a void return
    // type.
    if (!is_void) {
        pre_allocate_output(output, outputs.front(), node.output(0));
        result_declaration = language_extension_.declaration("", *outputs.front().type, false, false);
        line = "_ret = ";
    }
    std::vector<std::string> parameters;
    std::vector<std::string> arguments;
    for (const codegen::DispatchInput& input : inputs) {
        arguments.push_back(input.expression);
        // Parameter types are taken from the memlets that feed the inputs, because a callee held
        // in a pointer offers no signature here. They matter only for an indirect call; a direct
        // one ignores them.
        parameters.push_back(
            language_extension_.declaration("", *input.memlet->result_type(function_), false, false));
    }
    line += callee::call_prefix(language_extension_, node.callee_name(), node.is_indirect_call(function_),
                                result_declaration, parameters);
    // call_prefix has already opened the parenthesis closed here. A void call without arguments
    // through pointer fp prints "((void (*)()) fp)();" in C.
    output.main << line << callee::comma_list(arguments) << ");" << std::endl;
}

nlohmann::json CallNodeSerializer::serialize(const LibraryNode& library_node) {
    const auto& node = dynamic_cast<const CallNode&>(library_node);
    nlohmann::json j = callee::call_json(node.code(), node.callee_name(), node.outputs(), node.inputs());
    // An argument without metadata is written as null, which reads back as an empty entry.
    nlohmann::json meta = nlohmann::json::array();
    for (const PointerAccessMetaHandle& entry : node.pointer_access_meta()) {
        nlohmann::json object;
        if (entry) {
            entry->serialize_to_json(object);
        }
        meta.push_back(std::move(object));
    }
    j["ptr_access_meta"] = std::move(meta);
    return j;
}

LibraryNode& CallNodeSerializer::deserialize(const nlohmann::json& j, builder::StructuredKRELBuilder& builder,
                                             structured_control_flow::Block& block) {
    const std::string element = serializer::library_node_element(j);
    const callee::CallFields fields = callee::read_call_fields(j, LibraryNodeType_Call, element);
    std::vector<PointerAccessMetaHandle> meta;
    // The member is optional: without it the list stays empty and every argument counts as having
    // no metadata.
    if (const nlohmann::json* list = reading::optional_member(j, "ptr_access_meta", element)) {
        meta = PointerAccessMetaSerializer::deserialize_list(*list);
    }
    return builder.add_library_node<CallNode>(block, fields.debug_info, fields.callee_name, fields.outputs,
                                              fields.inputs, std::move(meta));
}

}  // namespace krel::data_flow
