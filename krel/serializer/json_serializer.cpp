/*
 * Converts types, storage, schedules, debug information, structure definitions and data-flow
 * graphs to JSON and back. The writers fill a json value supplied by the caller, and the matching
 * readers look for the same keys, so the two halves of a pair have to change together. Types
 * recurse on both sides under a depth guard, while expressions travel as text that is printed on
 * writing and parsed on reading. A graph is read in two passes, nodes first and then memlets,
 * which find their ends through a map from document id to node.
 */
#include "krel/serializer/json_serializer.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <vector>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/constant_node.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/traced_exception.h"
#include "krel/ir/types/array.h"
#include "krel/ir/types/function.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/reference.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/structure.h"
#include "krel/ir/types/tensor.h"
#include "krel/serializer/json_reading.h"
#include "krel/serializer/json_symbolic_printer.h"
#include "krel/serializer/library_node_serializer.h"

namespace krel::serializer {

using nlohmann::json;
namespace reading = json_reading;

namespace {

// Upper bounds for enumerators stored as plain numbers. The writers cast whatever value they hold,
// so an enumerator added above one of these would be written but refused on reading until the
// bound moves with it.
constexpr std::uint64_t last_primitive_type = static_cast<std::uint64_t>(types::PrimitiveType::PPC_FP128);
constexpr std::uint64_t last_allocation_type = static_cast<std::uint64_t>(types::AllocationType::Managed);
constexpr std::int64_t last_tasklet_code = static_cast<std::int64_t>(data_flow::TaskletCode::int_abs);

// Keeps the order of the vector, and an empty vector gives an empty array rather than null, which
// the reader's array check would refuse. A null expression in the list makes the whole call throw.
json expressions_to_json(const std::vector<symbolic::Expression>& expressions) {
    json list = json::array();
    for (const auto& e : expressions)
        list.push_back(JSONSerializer::expression(e));
    return list;
}

std::vector<symbolic::Expression> json_to_expressions(const json& object, const char* key,
                                                      const std::string& element) {
    std::vector<symbolic::Expression> result;
    for (const json& entry : reading::array_member(object, key, element))
        result.push_back(reading::expression_entry(entry, key, element));
    return result;
}

// The serializer registered for a library-node code; "Unknown library node code: <code>" without one.
std::unique_ptr<LibraryNodeSerializer> library_node_serializer(const std::string& code) {
    const auto factory = LibraryNodeSerializerRegistry::instance().get_library_node_serializer(code);
    // A factory that returns null is treated like a code without a factory. The caller owns the
    // serializer, and a fresh one is made for each call.
    std::unique_ptr<LibraryNodeSerializer> serializer = factory ? factory() : nullptr;
    if (!serializer)
        throw Traced<std::runtime_error>("Unknown library node code: " + code);
    return serializer;
}

// The elements of a graph table in ascending id order: the tables are hashed, and a document written
// twice from equal graphs must be the same text.
template <class Range> auto by_element_id(const Range& range) {
    // The pointers refer to the elements inside the graph's own table, so the result must not
    // outlive the graph or a change to that table.
    std::vector<const typename Range::element_type*> sorted;
    sorted.reserve(range.size());
    for (const auto& element : range)
        sorted.push_back(&element);
    std::sort(sorted.begin(), sorted.end(),
              [](const auto* a, const auto* b) { return a->element_id() < b->element_id(); });
    return sorted;
}

}  // namespace

JSONSerializer::JSONSerializer(bool write_bodies, bool skip_empty_legacy_transitions)
    : write_bodies_(write_bodies), skip_empty_legacy_transitions_(skip_empty_legacy_transitions) {}

// ---- Expression text ----------------------------------------------------------------------------------

std::string JSONSerializer::expression(symbolic::Expression expr) {
    // Callers with an optional expression have to test is_null themselves and leave the key out,
    // as storage_type_to_json does for the allocation size and the arguments.
    if (expr.is_null())
        throw Traced<std::invalid_argument>("JSONSerializer: no expression to write");
    JSONSymbolicPrinter printer;
    return printer.apply(expr);
}

symbolic::Expression JSONSerializer::json_to_expr(const json& j) const {
    if (!j.is_string())
        reading::fail("expression", "expected a string, found " + reading::kind_of(j));
    const std::string& text = j.get_ref<const std::string&>();
    // The caret is refused before parsing, as it is for expressions read through json_reading, and
    // the quoted text is cut to 200 characters.
    if (text.find('^') != std::string::npos)
        reading::fail("expression", text.substr(0, 200) + " " + symbolic::caret_problem);
    return symbolic::parse(text);
}

// ---- Types ----------------------------------------------------------------------------------------------

void JSONSerializer::type_to_json(json& j, const types::IType& type) const {
    // The reader's bound, counted as it counts: no document is written that it would refuse.
    const reading::NestingGuard guard("type", reading::NestingGuard::Of::types);
    // Each case writes the keys of its own kind and, except for a reference, breaks to the shared
    // keys below the switch. Nested types recurse into a fresh json value, which starts as null
    // and becomes an object with its first key. A pointer to an array of scalars holds three
    // guards at its deepest point.
    switch (type.type_id()) {
    case types::TypeID::Scalar:
        j["type"] = "scalar";
        j["primitive_type"] = static_cast<std::uint64_t>(type.primitive_type());
        break;
    case types::TypeID::Array: {
        const auto& array = static_cast<const types::Array&>(type);
        j["type"] = "array";
        json element;
        type_to_json(element, array.element_type());
        j["element_type"] = std::move(element);
        j["num_elements"] = expression(array.num_elements());
        break;
    }
    case types::TypeID::Pointer: {
        const auto& pointer = static_cast<const types::Pointer&>(type);
        j["type"] = "pointer";
        // A pointer without a pointee type leaves the key out entirely. The reader takes the
        // absence of "pointee_type" as the sign to build such a pointer, so writing a null here
        // would make it fail.
        if (pointer.has_pointee_type()) {
            json pointee;
            type_to_json(pointee, pointer.pointee_type());
            j["pointee_type"] = std::move(pointee);
        }
        break;
    }
    case types::TypeID::Structure:
        j["type"] = "structure";
        // Only the name is written; the members go into the structure definition. This also ends
        // the recursion for a structure that contains a pointer to itself.
        j["name"] = static_cast<const types::Structure&>(type).name();
        break;
    case types::TypeID::Function: {
        const auto& function = static_cast<const types::Function&>(type);
        j["type"] = "function";
        json return_type;
        type_to_json(return_type, function.return_type());
        j["return_type"] = std::move(return_type);
        json params = json::array();
        for (std::uint64_t i = 0; i < function.num_params(); ++i) {
            json param;
            // Parameter types are looked up by a symbolic integer, hence the wrapping of the loop
            // counter. The array keeps the parameter order, which is all that ties a type to its
            // position.
            type_to_json(param, function.param_type(symcore::integer(static_cast<long>(i))));
            params.push_back(std::move(param));
        }
        j["params"] = std::move(params);
        j["is_var_arg"] = function.is_var_arg();
        break;
    }
    case types::TypeID::Reference: {
        j["type"] = "reference";
        json referenced;
        type_to_json(referenced, static_cast<const codegen::Reference&>(type).reference_type());
        j["reference_type"] = std::move(referenced);
        return;  // a reference carries no storage, alignment or initializer of its own
    }
    case types::TypeID::Tensor: {
        const auto& tensor = static_cast<const types::Tensor&>(type);
        j["type"] = "tensor";
        json element;
        type_to_json(element, tensor.element_type());
        j["element_type"] = std::move(element);
        j["shape"] = expressions_to_json(tensor.shape());
        j["strides"] = expressions_to_json(tensor.strides());
        j["offset"] = expression(tensor.offset());
        break;
    }
    default:
        throw Traced<std::runtime_error>("Unknown type");
    }
    // Shared by every kind that breaks out of the switch. The reader requires all three keys for
    // those kinds, so none may be dropped when it holds a default value.
    json storage;
    storage_type_to_json(storage, type.storage_type());
    j["storage_type"] = std::move(storage);
    j["initializer"] = type.initializer();
    j["alignment"] = static_cast<std::uint64_t>(type.alignment());
}

std::unique_ptr<types::IType> JSONSerializer::json_to_type(const json& j) const {
    if (!j.is_object() || !j.contains("type"))
        throw Traced<std::runtime_error>("Type not found");
    const json& kind = j["type"];
    // A "type" that is no string becomes an empty name, which matches no kind and ends in the
    // "Unknown type" error below instead of a JSON library exception.
    const std::string name = kind.is_string() ? kind.get<std::string>() : std::string();
    const std::string element = name + " type";
    const reading::NestingGuard guard(element, reading::NestingGuard::Of::types);

    // Handled ahead of the rest because the writer stores no storage type, initializer or
    // alignment for a reference, and the code below would report them as missing.
    if (name == "reference") {
        const auto referenced = json_to_type(reading::member(j, "reference_type", element));
        return std::make_unique<codegen::Reference>(*referenced);
    }
    // Refusing unknown names here lets the last else branch and the final return stand for a
    // tensor without testing the name. A new kind has to be added to this list as well as to both
    // chains below.
    if (name != "scalar" && name != "array" && name != "pointer" && name != "structure" &&
        name != "function" && name != "tensor")
        throw Traced<std::runtime_error>("Unknown type");

    // The kind's own keys first, then the keys every kind but a reference has.
    std::unique_ptr<types::IType> element_type;
    std::vector<std::unique_ptr<types::IType>> params;
    std::vector<symbolic::Expression> shape, strides;
    // Serves two kinds: it takes "num_elements" for an array and "offset" for a tensor. In the
    // same way element_type holds an array or tensor element, a pointee or a function's return
    // type.
    symbolic::Expression count;
    types::PrimitiveType primitive = types::PrimitiveType::Void;
    std::string structure_name;
    bool is_var_arg = false;
    if (name == "scalar") {
        primitive = static_cast<types::PrimitiveType>(
            reading::unsigned_member(j, "primitive_type", element, last_primitive_type));
    } else if (name == "array") {
        element_type = json_to_type(reading::member(j, "element_type", element));
        count = reading::expression_member(j, "num_elements", element);
    } else if (name == "pointer") {
        // Without the key, element_type stays empty, and that selects the constructor without a
        // pointee further down.
        if (j.contains("pointee_type"))
            element_type = json_to_type(j["pointee_type"]);
    } else if (name == "structure") {
        structure_name = reading::string_member(j, "name", element);
    } else if (name == "function") {
        element_type = json_to_type(reading::member(j, "return_type", element));
        for (const json& param : reading::array_member(j, "params", element))
            params.push_back(json_to_type(param));
        is_var_arg = reading::bool_member(j, "is_var_arg", element);
    } else {  // tensor
        element_type = json_to_type(reading::member(j, "element_type", element));
        // The cast to Scalar in the final return relies on this check; without it, a tensor of
        // arrays would be cast to a class it does not have.
        if (element_type->type_id() != types::TypeID::Scalar)
            reading::fail(element, "\"element_type\" must be a scalar type");
        shape = json_to_expressions(j, "shape", element);
        strides = json_to_expressions(j, "strides", element);
        count = reading::expression_member(j, "offset", element);
    }
    // The key itself is required, but its content may fall back: an object without "value" gives
    // CPU stack storage.
    const types::StorageType storage = json_to_storage_type(reading::member(j, "storage_type", element));
    const std::string initializer = reading::string_member(j, "initializer", element);
    const auto alignment = static_cast<std::size_t>(reading::unsigned_member(j, "alignment", element));

    // Reading is complete at this point, so a faulty key has raised its error before the outer
    // type object is made. The branches only choose the constructor.
    if (name == "scalar")
        return std::make_unique<types::Scalar>(storage, alignment, initializer, primitive);
    if (name == "array")
        return std::make_unique<types::Array>(storage, alignment, initializer, *element_type, count);
    if (name == "pointer") {
        // Tests the pointer that the reading step may have left empty; dereferencing it unchecked
        // would be undefined for a document without "pointee_type".
        if (!element_type)
            return std::make_unique<types::Pointer>(storage, alignment, initializer);
        return std::make_unique<types::Pointer>(storage, alignment, initializer, *element_type);
    }
    if (name == "structure")
        return std::make_unique<types::Structure>(storage, alignment, initializer, structure_name);
    if (name == "function") {
        auto function =
            std::make_unique<types::Function>(storage, alignment, initializer, *element_type, is_var_arg);
        // Parameters are added in document order, which is the index order used on writing.
        for (const auto& param : params)
            function->add_param(*param);
        return function;
    }
    return std::make_unique<types::Tensor>(storage, alignment, initializer,
                                           static_cast<const types::Scalar&>(*element_type), shape, strides,
                                           count);
}

void JSONSerializer::storage_type_to_json(json& j, const types::StorageType& storage) const {
    j["value"] = storage.value();
    j["allocation"] = static_cast<std::uint64_t>(storage.allocation());
    j["deallocation"] = static_cast<std::uint64_t>(storage.deallocation());
    // A null size is expressed by leaving the key out, because expression throws on a null
    // argument. The reader then passes on a default-constructed expression.
    if (!storage.allocation_size().is_null())
        j["allocation_size"] = expression(storage.allocation_size());
    // The single argument expression is wrapped in an array of one entry, so an argument N is
    // written as ["N"]. The reader takes the first entry back out.
    if (!storage.args().is_null())
        j["args"] = json::array({expression(storage.args())});
}

types::StorageType JSONSerializer::json_to_storage_type(const json& j) const {
    // Anything that is no object, or an object without "value", is read as CPU stack storage
    // instead of an error. Once "value" is there, "allocation" and "deallocation" are required
    // too.
    if (!j.is_object() || !j.contains("value"))
        return types::StorageType::CPU_Stack();
    const std::string element = "storage type";
    const std::string value = reading::string_member(j, "value", element);
    const auto allocation = static_cast<types::AllocationType>(
        reading::unsigned_member(j, "allocation", element, last_allocation_type));
    const auto deallocation = static_cast<types::AllocationType>(
        reading::unsigned_member(j, "deallocation", element, last_allocation_type));
    symbolic::Expression allocation_size;
    if (j.contains("allocation_size"))
        allocation_size = reading::expression_member(j, "allocation_size", element);
    symbolic::Expression args;
    if (j.contains("args")) {
        const json& list = reading::array_member(j, "args", element);
        // An empty array counts as no arguments, the same as a missing key. The test is needed
        // because calling front on an empty JSON array is undefined. Only the first entry is used.
        if (!list.empty())
            args = reading::expression_entry(list.front(), "args", element);
    }
    return types::StorageType(value, allocation_size, allocation, deallocation, args);
}

void JSONSerializer::structure_definition_to_json(json& j,
                                                  const types::StructureDefinition& definition) const {
    j["name"] = definition.name();
    json members = json::array();
    for (std::uint64_t i = 0; i < definition.num_members(); ++i) {
        json member;
        // Members carry no names, only their place in the array, so index order has to be kept for
        // the definition to come back with the same layout.
        type_to_json(member, definition.member_type(symcore::integer(static_cast<long>(i))));
        members.push_back(std::move(member));
    }
    j["members"] = std::move(members);
    j["is_packed"] = definition.is_packed();
}

void JSONSerializer::json_to_structure_definition(const json& j,
                                                  builder::StructuredKRELBuilder& builder) const {
    const std::string element = "structure definition";
    const bool is_packed = reading::bool_member(j, "is_packed", element);
    const std::string name = reading::string_member(j, "name", element);
    // The members are read before the definition is added, so a faulty one leaves no half definition.
    std::vector<std::unique_ptr<types::IType>> members;
    for (const json& member : reading::array_member(j, "members", element))
        members.push_back(json_to_type(member));
    // Passes name and packing in one call, after which the members are appended in document order.
    // An empty "members" array gives a definition with no members.
    types::StructureDefinition& definition = builder.add_structure(name, is_packed);
    for (const auto& member : members)
        definition.add_member(*member);
}

// ---- Schedule types ---------------------------------------------------------------------------------------

void JSONSerializer::schedule_type_to_json(json& j,
                                           const structured_control_flow::ScheduleType& schedule) const {
    j["value"] = schedule.value();
    j["category"] = static_cast<std::int64_t>(schedule.category());
    // Set to an empty object before the loop so that a schedule without properties still writes
    // the key; the reader demands an object there and would report it as missing.
    j["properties"] = json::object();
    for (const auto& [key, text] : schedule.properties())
        j["properties"][key] = text;
}

structured_control_flow::ScheduleType JSONSerializer::json_to_schedule_type(const json& j) const {
    const std::string element = "schedule type";
    std::int64_t category = structured_control_flow::ScheduleTypeCategory_None;
    // The category may be absent, in which case it stays at the None category. If j is no object
    // at all, the test is skipped and string_member below reports the fault.
    if (j.is_object() && j.contains("category")) {
        // Booleans are accepted as well, true as 1 and false as 0. They need their own branch
        // because integer_member refuses a value that is no number.
        if (j["category"].is_boolean())
            category = j["category"].get<bool>() ? 1 : 0;
        else
            category = reading::integer_member(j, "category", element,
                                               structured_control_flow::ScheduleTypeCategory_Offloader,
                                               structured_control_flow::ScheduleTypeCategory_None);
    }
    structured_control_flow::ScheduleType schedule(
        reading::string_member(j, "value", element),
        static_cast<structured_control_flow::ScheduleTypeCategory>(category));
    // The keys are free-form, so they are walked instead of looked up, and an empty object leaves
    // the schedule without added properties. Each text is checked by hand because the member
    // helpers expect a known key.
    for (const auto& [key, text] : reading::object_member(j, "properties", element).items()) {
        if (!text.is_string())
            reading::fail(element,
                          "property \"" + key + "\" must be a string, found " + reading::kind_of(text));
        schedule.set_property(key, text.get<std::string>());
    }
    return schedule;
}

// ---- Debug information ------------------------------------------------------------------------------------

void JSONSerializer::debug_info_to_json(json& j, const DebugInfo& debug_info) const {
    // All fields are written even when "has" is false, so the object has the same keys in both
    // cases.
    j["has"] = debug_info.has();
    j["filename"] = debug_info.filename();
    j["function"] = debug_info.function();
    j["start_line"] = debug_info.start_line();
    j["start_column"] = debug_info.start_column();
    j["end_line"] = debug_info.end_line();
    j["end_column"] = debug_info.end_column();
}

DebugInfo JSONSerializer::json_to_debug_info(const json& j) const {
    const std::string element = "debug info";
    // When "has" is false the other keys are not looked at, so {"has": false} is enough. When it
    // is true all six others are required.
    if (!reading::bool_member(j, "has", element))
        return DebugInfo();
    return DebugInfo(
        reading::string_member(j, "filename", element), reading::string_member(j, "function", element),
        reading::unsigned_member(j, "start_line", element),
        reading::unsigned_member(j, "start_column", element),
        reading::unsigned_member(j, "end_line", element), reading::unsigned_member(j, "end_column", element));
}

// ---- Data-flow graphs ---------------------------------------------------------------------------------

void JSONSerializer::dataflow_to_json(json& j, const data_flow::DataFlowGraph& graph) const {
    j["type"] = "dataflow";
    // Both lists are created up front, so a graph without nodes or memlets writes empty arrays.
    // The reader requires both keys and would not accept their absence.
    j["nodes"] = json::array();
    j["edges"] = json::array();

    // Ascending ids fix the order of the nodes in the text. The reader does not depend on it,
    // since memlets look up their ends by id.
    for (const data_flow::DataFlowNode* node : by_element_id(graph.nodes())) {
        json entry;
        entry["element_id"] = node->element_id();
        json debug_info;
        debug_info_to_json(debug_info, node->debug_info());
        entry["debug_info"] = std::move(debug_info);
        // A constant node is also an access node, so it is tested first.
        if (const auto* tasklet = dynamic_cast<const data_flow::Tasklet*>(node)) {
            entry["type"] = "tasklet";
            entry["code"] = static_cast<std::int64_t>(tasklet->code());
            entry["inputs"] = tasklet->inputs();
            entry["output"] = tasklet->output();
        } else if (const auto* library_node = dynamic_cast<const data_flow::LibraryNode*>(node)) {
            entry["type"] = "library_node";
            entry["implementation_type"] = library_node->implementation_type().value();
            // The keys from the node's own serializer are laid over those set so far: an equal key
            // is replaced, and one with a null value is removed. That serializer has to supply
            // "code", which is not written here but is needed by the reader to find the serializer
            // again.
            entry.merge_patch(
                library_node_serializer(library_node->code().value())->serialize(*library_node));
        } else if (const auto* constant = dynamic_cast<const data_flow::ConstantNode*>(node)) {
            entry["type"] = "constant_node";
            entry["data"] = constant->data();
            json data_type;
            type_to_json(data_type, constant->type());
            entry["data_type"] = std::move(data_type);
        } else if (const auto* access = dynamic_cast<const data_flow::AccessNode*>(node)) {
            entry["type"] = "access_node";
            entry["data"] = access->data();
        } else {
            // A new node class needs a branch above and a matching one in json_to_dataflow; until
            // then, writing a graph that contains it fails as a whole.
            throw Traced<std::runtime_error>("Unknown node type");
        }
        j["nodes"].push_back(std::move(entry));
    }

    for (const data_flow::Memlet* memlet : by_element_id(graph.edges())) {
        json entry;
        entry["element_id"] = memlet->element_id();
        json debug_info;
        debug_info_to_json(debug_info, memlet->debug_info());
        entry["debug_info"] = std::move(debug_info);
        // The ends are stored as node ids, not as positions in the "nodes" array, so they stay
        // right whatever the order of that array.
        entry["src"] = memlet->src().element_id();
        entry["dst"] = memlet->dst().element_id();
        entry["src_conn"] = memlet->src_conn();
        entry["dst_conn"] = memlet->dst_conn();
        entry["subset"] = expressions_to_json(memlet->subset());
        json base_type;
        type_to_json(base_type, memlet->base_type());
        entry["base_type"] = std::move(base_type);
        j["edges"].push_back(std::move(entry));
    }
}

void JSONSerializer::json_to_dataflow(const json& j, builder::StructuredKRELBuilder& builder,
                                      structured_control_flow::Block& block) const {
    const std::string graph_element = "data-flow graph";
    // Memlets name their ends by id; every node is made before the first memlet.
    std::map<std::uint64_t, data_flow::DataFlowNode*> nodes;
    for (const json& entry : reading::array_member(j, "nodes", graph_element)) {
        // Used for the checks common to all node types. Once the type is known, each branch makes
        // a more exact name, so a fault in node 12 reads "tasklet 12" instead of "data-flow node
        // 12".
        const std::string element = reading::element_name("data-flow node", entry);
        const std::uint64_t id = reading::element_id_member(entry, element);
        const std::string type = reading::string_member(entry, "type", element);
        data_flow::DataFlowNode* node = nullptr;
        if (type == "tasklet") {
            const std::string tasklet = reading::element_name("tasklet", entry);
            const std::vector<std::string> inputs = reading::string_list_member(entry, "inputs", tasklet);
            // The range check comes before the cast, so no number outside 0 to last_tasklet_code
            // becomes a TaskletCode.
            const auto code = static_cast<data_flow::TaskletCode>(
                reading::integer_member(entry, "code", tasklet, 0, last_tasklet_code));
            const std::string output = reading::string_member(entry, "output", tasklet);
            const DebugInfo debug_info = json_to_debug_info(reading::member(entry, "debug_info", tasklet));
            node = &builder.add_tasklet(block, code, output, inputs, debug_info);
        } else if (type == "library_node") {
            const std::string library = reading::element_name("library node", entry);
            const std::string code = reading::string_member(entry, "code", library);
            const std::string implementation = reading::string_member(entry, "implementation_type", library);
            // The serializer is a temporary that is gone after this statement, so the returned
            // reference must be to a node that lives on without it, such as one the builder put
            // into the block.
            data_flow::LibraryNode& library_node =
                library_node_serializer(code)->deserialize(entry, builder, block);
            // The stored implementation type wins over whatever the node's serializer chose.
            library_node.implementation_type() = StringEnum(implementation);
            node = &library_node;
        } else if (type == "access_node") {
            const std::string access = reading::element_name("access node", entry);
            const std::string data = reading::string_member(entry, "data", access);
            node = &builder.add_access(block, data,
                                       json_to_debug_info(reading::member(entry, "debug_info", access)));
        } else if (type == "constant_node") {
            const std::string constant = reading::element_name("constant node", entry);
            const auto data_type = json_to_type(reading::member(entry, "data_type", constant));
            const std::string data = reading::string_member(entry, "data", constant);
            node = &builder.add_constant(block, data, *data_type,
                                         json_to_debug_info(reading::member(entry, "debug_info", constant)));
        } else {
            throw Traced<std::runtime_error>("Unknown node type");
        }
        // The block already has its id when its graph is read, and the comparison depends on that.
        // A node sharing it would make the id ambiguous.
        if (id == block.element_id())
            reading::fail(element, "element id " + std::to_string(id) + " is the id of its block");
        // A second node of the same id would silently take over the memlets meant for the first.
        if (!nodes.emplace(id, node).second)
            reading::fail(element, "element id " + std::to_string(id) + " is used by another node");
        // Replaces the id the node had on creation with the one from the document, so that memlets
        // written later refer to the same numbers.
        node->set_element_id(id);
    }

    const auto node_at = [&](const json& memlet, const char* end,
                             const std::string& element) -> data_flow::DataFlowNode& {
        // No upper bound is given, since an id too large for any node simply is not found. With
        // nodes 3 and 5 in the map, "src" 3 resolves while "dst" 6 fails with an error naming the
        // memlet and the block.
        const std::uint64_t id = reading::unsigned_member(memlet, end, element);
        const auto it = nodes.find(id);
        if (it == nodes.end())
            reading::fail(element, std::string("\"") + end + "\" " + std::to_string(id) +
                                       " is no node of the data-flow graph of block " +
                                       std::to_string(block.element_id()));
        // The lambda states its reference return type explicitly; a deduced type would drop the
        // reference and try to return a copy of the node.
        return *it->second;
    };
    for (const json& entry : reading::array_member(j, "edges", graph_element)) {
        const std::string element = reading::element_name("memlet", entry);
        const std::uint64_t id = reading::element_id_member(entry, element);
        // Both ends are resolved and the remaining keys read before add_memlet is called, so a
        // faulty entry adds no memlet to the block.
        data_flow::DataFlowNode& src = node_at(entry, "src", element);
        data_flow::DataFlowNode& dst = node_at(entry, "dst", element);
        const auto base_type = json_to_type(reading::member(entry, "base_type", element));
        const std::vector<symbolic::Expression> subset = json_to_expressions(entry, "subset", element);
        const std::string src_conn = reading::string_member(entry, "src_conn", element);
        const std::string dst_conn = reading::string_member(entry, "dst_conn", element);
        const DebugInfo debug_info = json_to_debug_info(reading::member(entry, "debug_info", element));
        data_flow::Memlet& memlet =
            builder.add_memlet(block, src, src_conn, dst, dst_conn, subset, *base_type, debug_info);
        // As with the nodes, the document's id replaces the one from creation, which keeps ids
        // stable when a graph is read and written again.
        memlet.set_element_id(id);
    }
}

}  // namespace krel::serializer
