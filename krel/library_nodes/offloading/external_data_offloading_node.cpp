/*
 * Derives an external transfer's connectors from the caller's inputs, prints the step as calls of
 * named functions, and writes and reads it as JSON. The constructor appends the node's own
 * connector to the inputs; given_inputs() takes it off again, and cloning and serializing go
 * through it so that a rebuilt node gets the connector once. The dispatcher relies on the same
 * layout: for a copy or a free, the last input is the device handle. A change to how connectors
 * are appended must therefore be carried into given_inputs() and dispatch_code().
 */
#include "krel/library_nodes/offloading/external_data_offloading_node.h"

#include <cctype>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "krel/builder/structured_krel_builder.h"
#include "krel/codegen/language_extensions/language_extension.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/traced_exception.h"
#include "krel/library_nodes/core/callee.h"
#include "krel/library_nodes/library_node_json.h"
#include "krel/serializer/json_reading.h"
#include "krel/serializer/json_serializer.h"
#include "krel/text/pretty_printer.h"

namespace krel::offloading {

namespace reading = serializer::json_reading;

namespace {

// The connector the node appends for a copy or a free, or empty.
std::string own_input(std::size_t given, DataTransferDirection direction, BufferLifecycle lifecycle) {
    // The direction decides before the lifecycle, so a copy out that also frees gets "_arg<n>" and
    // not "_ptr". With two given inputs that name is "_arg2". An allocation without a copy appends
    // nothing.
    if (direction == DataTransferDirection::H2D) {
        return "_ret";
    }
    if (direction == DataTransferDirection::D2H) {
        return "_arg" + std::to_string(given);
    }
    return lifecycle == BufferLifecycle::FREE ? "_ptr" : "";
}

// Covers the names own_input can append, whatever the number of inputs. "_arg2" is reserved, while
// "_arg" alone, "_argx" and "_arg2b" stay free for callers.
bool reserved_connector(const std::string& name) {
    if (name == "_ret" || name == "_ptr") {
        return true;
    }
    if (name.size() <= 4 || name.compare(0, 4, "_arg") != 0) {
        return false;
    }
    for (std::size_t k = 4; k < name.size(); ++k) {
        // isdigit is undefined for a negative value other than EOF, which a plain char outside
        // ASCII can be, hence the cast.
        if (std::isdigit(static_cast<unsigned char>(name[k])) == 0) {
            return false;
        }
    }
    return true;
}

// Returns its argument so that the check can run inside the constructor's initializer list, before
// the base exists. Without it, a given "_ret" on a copy in would stand twice among the inputs, and
// a lookup by name could not tell them apart.
const std::vector<std::string>& checked_inputs(const std::vector<std::string>& given) {
    for (const std::string& name : given) {
        if (reserved_connector(name)) {
            throw InvalidKRELException("ExternalDataOffloadingNode: Input name reserved for the node: " +
                                       name);
        }
    }
    return given;
}

const std::string& checked_callee(const std::string& callee_name) {
    data_flow::callee::check_callee_name(callee_name);
    return callee_name;
}

// Gives at most one output. For inputs {"A", "N"} and index 0, a copy out yields "A", a copy in or
// an allocation "_ret", a lone free "_ptr", and a node with neither copy nor lifecycle change
// none.
std::vector<std::string> external_outputs(const std::vector<std::string>& given, std::uint64_t index,
                                          DataTransferDirection direction, BufferLifecycle lifecycle) {
    if (direction == DataTransferDirection::D2H) {
        // Only a copy out uses the index as a subscript, so only here does a bad one stop
        // construction; for the other steps validate() refuses it.
        if (index >= given.size()) {
            throw Traced<std::out_of_range>("ExternalDataOffloadingNode: Transfer index " +
                                            std::to_string(index) + " names no input of " +
                                            std::to_string(given.size()));
        }
        return {given[index]};
    }
    if (direction == DataTransferDirection::H2D || lifecycle == BufferLifecycle::ALLOC) {
        return {"_ret"};
    }
    if (lifecycle == BufferLifecycle::FREE) {
        return {"_ptr"};
    }
    return {};
}

// The node's own connector goes last, where given_inputs() and dispatch_code() look for it: {"A",
// "N"} becomes {"A", "N", "_ret"} for a copy in.
std::vector<std::string> external_inputs(const std::vector<std::string>& given,
                                         DataTransferDirection direction, BufferLifecycle lifecycle) {
    std::vector<std::string> inputs = given;
    const std::string own = own_input(given.size(), direction, lifecycle);
    if (!own.empty()) {
        inputs.push_back(own);
    }
    return inputs;
}

}  // namespace

ExternalDataOffloadingNode::ExternalDataOffloadingNode(
    std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
    data_flow::DataFlowGraph& parent, const std::vector<std::string>& inputs, const std::string& callee_name,
    std::uint64_t transfer_index, DataTransferDirection transfer_direction, BufferLifecycle buffer_lifecycle)
    : DataOffloadingNode(
          element_id, debug_info, vertex, parent, LibraryNodeType_External_Offloading,
          external_outputs(checked_inputs(inputs), transfer_index, transfer_direction, buffer_lifecycle),
          external_inputs(inputs, transfer_direction, buffer_lifecycle), transfer_direction, buffer_lifecycle,
          symbolic::Expression()),
      callee_name_(checked_callee(callee_name)), transfer_index_(transfer_index) {}

std::vector<std::string> ExternalDataOffloadingNode::given_inputs() const {
    std::vector<std::string> given = inputs();
    // Has to match the cases in which own_input returns a name. A wider test would drop one of the
    // caller's inputs, a narrower one would leak the node's connector. In these cases the list
    // holds at least that connector, so pop_back has an element to remove.
    if (has_transfer() || is_free()) {
        given.pop_back();
    }
    return given;
}

void ExternalDataOffloadingNode::validate(const Function&) const {
    const std::string prefix = "ExternalDataOffloadingNode: ";
    if (callee_name_.empty()) {
        throw InvalidKRELException(prefix + "Empty callee name");
    }
    // Applies to every direction and lifecycle, and counts without the appended connector: with
    // two given inputs, index 2 is refused although a copy has a third input. A node without given
    // inputs fails for any index.
    if (transfer_index_ >= given_inputs().size()) {
        throw InvalidKRELException(prefix + "Transfer index out of range");
    }
    if (is_h2d() && is_free()) {
        throw InvalidKRELException(prefix + "Combination copy-in and free is not allowed");
    }
    if (is_d2h() && is_alloc()) {
        throw InvalidKRELException(prefix + "Combination copy-out and alloc is not allowed");
    }
}

std::unique_ptr<data_flow::DataFlowNode>
ExternalDataOffloadingNode::clone(std::size_t element_id, graph::Vertex vertex,
                                  data_flow::DataFlowGraph& graph) const {
    // Passes the given inputs, not inputs(): the constructor appends the connector itself and
    // would refuse a list already holding "_ret", "_ptr" or "_arg<n>".
    return std::make_unique<ExternalDataOffloadingNode>(element_id, debug_info(), vertex, graph,
                                                        given_inputs(), callee_name_, transfer_index_,
                                                        transfer_direction(), buffer_lifecycle());
}

bool ExternalDataOffloadingNode::redundant_with(const DataOffloadingNode& other) const {
    const auto* external = dynamic_cast<const ExternalDataOffloadingNode*>(&other);
    return external != nullptr && DataOffloadingNode::redundant_with(other) &&
           external->callee_name_ == callee_name_ && external->transfer_index_ == transfer_index_;
}

bool ExternalDataOffloadingNode::equal_with(const DataOffloadingNode& other) const {
    const auto* external = dynamic_cast<const ExternalDataOffloadingNode*>(&other);
    return external != nullptr && DataOffloadingNode::equal_with(other) &&
           external->callee_name_ == callee_name_ && external->transfer_index_ == transfer_index_;
}

// Any external node counts as the same target, whatever its callee; the callee is compared in
// redundant_with and equal_with.
bool ExternalDataOffloadingNode::is_same_target(const DataOffloadingNode& other) const {
    return dynamic_cast<const ExternalDataOffloadingNode*>(&other) != nullptr;
}

data_flow::PointerAccessMetaHandle ExternalDataOffloadingNode::pointer_access_type(int) const {
    return data_flow::PointerAccessMetaHandle();
}

// The cast to a reference throws std::bad_cast for a node of another class. The dispatcher keeps a
// reference, so the node must outlive it.
ExternalDataOffloadingNodeDispatcher::ExternalDataOffloadingNodeDispatcher(
    codegen::LanguageExtension& language_extension, const Function& function,
    const data_flow::DataFlowGraph& data_flow_graph, const data_flow::LibraryNode& node)
    : LibraryNodeDispatcher(language_extension, function, data_flow_graph, node),
      external_(dynamic_cast<const ExternalDataOffloadingNode&>(node)) {}

void ExternalDataOffloadingNodeDispatcher::dispatch_code_with_edges(
    codegen::CodegenOutput& output, std::vector<codegen::DispatchInput>& inputs,
    std::vector<codegen::DispatchOutput>& outputs) {
    for (codegen::DispatchInput& input : inputs) {
        require_locally_modifiable_var(output, input);
    }
    // Outputs are matched to the node's output names by position, so outputs must be in the node's
    // order.
    for (std::size_t n = 0; n < outputs.size(); ++n) {
        const std::string& name = node_.output(n);
        bool shared = false;
        for (std::size_t k = 0; k < node_.inputs().size(); ++k) {
            if (node_.input(k) == name) {
                register_output(outputs[n], node_.input(k));
                shared = true;
                break;
            }
        }
        // An allocation without a copy is the case that gets here: its "_ret" is no input. The
        // output of a copy or a free is always found among the inputs above.
        if (!shared && outputs[n].has_out_edges) {
            pre_allocate_output(output, outputs[n], name);
        }
    }
    if (!inputs.empty() || !outputs.empty()) {
        output.main << std::endl;
    }
    dispatch_code(output.main, output.globals, output.factory);
    output.main << std::endl;
}

// Prints the steps in the order allocate, copy, free. With callee "dev", index 0, inputs "A" and
// "N" and an empty prefix, an allocation with copy in assigns "_ret" from dev_alloc_0 on A and N,
// then again from dev_in_0 on A, N and "_ret".
void ExternalDataOffloadingNodeDispatcher::dispatch_code(codegen::PrettyPrinter& main,
                                                         codegen::PrettyPrinter&,
                                                         codegen::CodeSnippetFactory&) {
    const ExternalDataOffloadingNode& node = external_;
    const std::string name_start = language_extension_.externals_prefix() + node.callee_name();
    const std::string index = std::to_string(node.transfer_index());
    const std::vector<std::string>& all = node.inputs();
    // Drops the handle for an allocation that precedes a copy, since the handle has no value
    // before that call. The test for empty avoids forming end() - 1 on an empty vector.
    const std::vector<std::string> all_but_last =
        all.empty() ? all : std::vector<std::string>(all.begin(), all.end() - 1);
    const auto call = [&](const std::string& step, const std::vector<std::string>& arguments) {
        return name_start + "_" + step + "_" + index + "(" + data_flow::callee::comma_list(arguments) + ");";
    };
    const auto alloc_line = [&](const std::vector<std::string>& arguments) {
        main << "// External alloc" << std::endl;
        main << node.output(0) << " = " << call("alloc", arguments) << std::endl;
    };
    const auto free_line = [&](const std::string& target) {
        main << "// External free" << std::endl;
        main << target << " = " << call("free", all) << std::endl;
    };
    // Without a copy, an allocation has no appended connector, so it passes the whole list. A node
    // with no lifecycle change either prints nothing.
    if (!node.has_transfer()) {
        if (node.is_alloc()) {
            alloc_line(all);
        } else if (node.is_free()) {
            free_line(node.output(0));
        }
        return;
    }
    if (node.is_alloc()) {
        alloc_line(all_but_last);
    }
    if (node.is_h2d()) {
        main << "// External copy-in" << std::endl;
        main << node.output(0) << " = " << call("in", all) << std::endl;
    } else {
        main << "// External copy-out" << std::endl;
        // The result is not assigned: the host datum is itself one of the arguments, and the
        // handle comes last.
        main << call("out", all) << std::endl;
    }
    if (node.is_free()) {
        // After a copy out, output(0) is the host datum, so the result of the free goes to the
        // handle, the last input. With two given inputs, "_arg2" is both passed and overwritten.
        free_line(all.back());
    }
}

nlohmann::json ExternalDataOffloadingNodeSerializer::serialize(const data_flow::LibraryNode& library_node) {
    const auto& node = static_cast<const ExternalDataOffloadingNode&>(library_node);
    nlohmann::json j;
    j["type"] = "library_node";
    j["element_id"] = node.element_id();
    const DebugInfo& info = node.debug_info();
    j["has"] = info.has();
    j["filename"] = info.filename();
    j["start_line"] = info.start_line();
    j["start_column"] = info.start_column();
    j["end_line"] = info.end_line();
    j["end_column"] = info.end_column();
    j["code"] = node.code().value();
    // Stored without the node's own connector, because deserialize hands this list to the
    // constructor, which appends it anew.
    j["inputs"] = node.given_inputs();
    j["callee_name"] = node.callee_name();
    j["transfer_index"] = node.transfer_index();
    j["transfer_direction"] = static_cast<int>(node.transfer_direction());
    j["buffer_lifecycle"] = static_cast<int>(node.buffer_lifecycle());
    return j;
}

data_flow::LibraryNode& ExternalDataOffloadingNodeSerializer::deserialize(
    const nlohmann::json& j, builder::StructuredKRELBuilder& builder, structured_control_flow::Block& block) {
    serializer::require_library_node_code(j, LibraryNodeType_External_Offloading,
                                          serializer::CodeMismatch::runtime_error);
    const std::string element = serializer::library_node_element(j);
    const DebugInfo debug_info = serializer::library_node_debug_info(j);
    const std::vector<std::string> inputs = reading::string_list_member(j, "inputs", element);
    const std::string callee_name = reading::string_member(j, "callee_name", element);
    // The upper bound keeps the value within a signed 64-bit integer, so the cast to unsigned
    // cannot change it; a larger index is refused.
    const auto transfer_index =
        static_cast<std::uint64_t>(reading::exact_integer_member(j, "transfer_index", element, 0, INT64_MAX));
    const auto direction = static_cast<DataTransferDirection>(
        reading::exact_integer_member(j, "transfer_direction", element, -1, 1));
    const auto lifecycle =
        static_cast<BufferLifecycle>(reading::exact_integer_member(j, "buffer_lifecycle", element, -1, 1));
    // Comes after all members are read, so a refused one leaves the block untouched. The
    // constructor's checks on input names, callee and copy-out index still apply. The stored
    // element_id is not passed on.
    return builder.add_library_node<ExternalDataOffloadingNode>(block, debug_info, inputs, callee_name,
                                                                transfer_index, direction, lifecycle);
}

}  // namespace krel::offloading
