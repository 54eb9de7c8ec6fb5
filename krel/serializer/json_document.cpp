// The document level of the JSON form: a whole structured function and its control-flow tree. The reader
// rebuilds the function through the structured builder, so every container name passes the builder's
// checks, then gives every element the id stored in the document.
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/traced_exception.h"
#include "krel/serializer/json_reading.h"
#include "krel/serializer/json_serializer.h"

namespace krel::serializer {

using nlohmann::json;
namespace reading = json_reading;
namespace scf = structured_control_flow;

namespace {

constexpr std::int64_t linkage_min = INT32_MIN;
constexpr std::int64_t linkage_max = INT32_MAX;

// The size the legacy-transition message reports for a value of any kind.
std::size_t legacy_size(const json& value) {
    if (value.is_array() || value.is_object())
        return value.size();
    return value.is_null() ? 0 : 1;
}

// Every element of the function exactly once, with the largest id seen. The builder hands out fresh
// ids while reading and the document's ids replace them, so only here can two elements be seen to share
// one: the second would take over what refers to the first, and later fresh ids would collide.
class ElementIdCheck {
public:
    void sequence(const scf::Sequence& sequence) {
        add(sequence);
        for (std::size_t i = 0; i < sequence.size(); ++i)
            node(sequence.at(i));
    }

    std::uint64_t max_id() const { return max_id_; }

private:
    void node(const scf::ControlFlowNode& node) {
        if (const auto* sequence_node = dynamic_cast<const scf::Sequence*>(&node)) {
            sequence(*sequence_node);
            return;
        }
        add(node);
        if (const auto* block = dynamic_cast<const scf::Block*>(&node)) {
            for (const data_flow::DataFlowNode& data_node : block->dataflow().nodes())
                add(data_node);
            for (const data_flow::Memlet& memlet : block->dataflow().edges())
                add(memlet);
        } else if (const auto* if_else = dynamic_cast<const scf::IfElse*>(&node)) {
            for (std::size_t i = 0; i < if_else->size(); ++i)
                sequence(if_else->at(i).first);
        } else if (const auto* loop = dynamic_cast<const scf::While*>(&node)) {
            sequence(loop->root());
        } else if (const auto* counted = dynamic_cast<const scf::StructuredLoop*>(&node)) {
            sequence(counted->root());
        }
    }

    void add(const Element& element) {
        const auto [entry, inserted] = seen_.emplace(element.element_id(), &element);
        if (!inserted)
            reading::fail("document", "element id " + std::to_string(element.element_id()) +
                                          " is used twice (" +
                                          element_type_to_string(entry->second->element_type()) + " and " +
                                          element_type_to_string(element.element_type()) + ")");
        max_id_ = std::max(max_id_, element.element_id());
    }

    std::unordered_map<std::uint64_t, const Element*> seen_;
    std::uint64_t max_id_ = 0;
};

// "rcp_dynamic_cast: cannot convert." is what stored documents with a non-Boolean condition have always
// failed with.
symbolic::Condition condition_member(const json& object, const char* key, const std::string& element) {
    const symbolic::Expression condition = reading::expression_member(object, key, element);
    if (!symcore::is_a_Boolean(*condition))
        throw Traced<std::runtime_error>("rcp_dynamic_cast: cannot convert.");
    return symcore::rcp_static_cast<const symcore::Boolean>(condition);
}

void node_header(const JSONSerializer& serializer, json& j, const char* type, const Element& element) {
    j["type"] = type;
    j["element_id"] = element.element_id();
    json debug_info;
    serializer.debug_info_to_json(debug_info, element.debug_info());
    j["debug_info"] = std::move(debug_info);
}

void put_root(const JSONSerializer& serializer, json& j, const scf::Sequence& body) {
    json root;
    serializer.sequence_to_json(root, body);
    j["root"] = std::move(root);
}

}  // namespace

StringEnum function_type_from_string(const std::string& text) {
    if (text == FunctionType_CPU.value())
        return FunctionType_CPU;
    if (text == FunctionType_NV_GLOBAL.value())
        return FunctionType_NV_GLOBAL;
    return StringEnum(text);
}

// ---- The document ---------------------------------------------------------------------------------------

json JSONSerializer::serialize(const StructuredKREL& function, analysis::AnalysisManager*, scf::Sequence*) {
    json j;
    j["name"] = function.name();
    j["element_counter"] = function.element_counter();
    j["type"] = function.type().value();
    json return_type;
    type_to_json(return_type, function.return_type());
    j["return_type"] = std::move(return_type);

    j["structures"] = structures_to_json(function);

    j["containers"] = json::object();
    for (const auto& [name, type] : function.containers()) {
        json entry;
        type_to_json(entry, type);
        j["containers"][name] = std::move(entry);
    }
    j["arguments"] = function.arguments();
    j["externals"] = json::array();
    for (const std::string& name : function.externals())
        j["externals"].push_back(
            {{"name", name}, {"linkage_type", static_cast<std::int64_t>(function.linkage_type(name))}});
    j["metadata"] = json::object();
    for (const auto& [key, value] : function.metadata())
        j["metadata"][key] = value;
    if (write_bodies_)
        put_root(*this, j, function.root());
    return j;
}

json JSONSerializer::structures_to_json(const Function& function) const {
    // The structure table is hashed; by name the array reads the same every time it is written.
    std::vector<const types::StructureDefinition*> structures;
    for (const auto& [name, definition] : function.structures())
        structures.push_back(&definition);
    std::sort(structures.begin(), structures.end(),
              [](const auto* a, const auto* b) { return a->name() < b->name(); });
    json array = json::array();
    for (const auto* definition : structures) {
        json entry;
        structure_definition_to_json(entry, *definition);
        array.push_back(std::move(entry));
    }
    return array;
}

std::unique_ptr<StructuredKREL> JSONSerializer::deserialize(const json& document) {
    const std::string element = "document";
    std::unique_ptr<types::IType> return_type;
    if (const json* stored = reading::optional_member(document, "return_type", element))
        return_type = json_to_type(*stored);
    else
        return_type = std::make_unique<types::Scalar>(types::PrimitiveType::Void);
    const StringEnum type = function_type_from_string(reading::string_member(document, "type", element));
    const std::string name = reading::string_member(document, "name", element);

    builder::StructuredKRELBuilder builder(name, type, *return_type);
    // The elements read take fresh ids from the builder's own counter before their stored ids replace
    // them; the stored counter is checked against those ids once all are read.
    const std::uint64_t element_counter = reading::unsigned_member(document, "element_counter", element);
    if (element_counter > largest_element_id)
        reading::fail(element, "\"element_counter\" " + std::to_string(element_counter) +
                                   " is above the largest element id " + std::to_string(largest_element_id));

    if (reading::optional_member(document, "structures", element) != nullptr) {
        for (const json& entry : reading::array_member(document, "structures", element))
            json_to_structure_definition(entry, builder);
    }

    const json* containers = nullptr;
    if (reading::optional_member(document, "containers", element) != nullptr)
        containers = &reading::object_member(document, "containers", element);
    // Arguments and externals take their types from "containers".
    const auto declared_type = [&](const std::string& container, const std::string& role) {
        if (containers == nullptr || !containers->contains(container))
            reading::fail(element, role + " \"" + container + "\" has no entry in \"containers\"");
        return json_to_type((*containers)[container]);
    };

    if (reading::optional_member(document, "externals", element) != nullptr) {
        for (const json& entry : reading::array_member(document, "externals", element)) {
            const std::string external = reading::string_member(entry, "name", "external");
            const auto external_type = declared_type(external, "external");
            const auto linkage = static_cast<LinkageType>(reading::integer_member(
                entry, "linkage_type", "external " + external, linkage_min, linkage_max));
            builder.add_external(external, *external_type, linkage);
        }
    }
    if (reading::optional_member(document, "arguments", element) != nullptr) {
        for (const std::string& argument : reading::string_list_member(document, "arguments", element))
            builder.add_container(argument, *declared_type(argument, "argument"), true, false);
    }
    if (containers != nullptr) {
        const Function& function = builder.function();
        for (const auto& [container, stored] : containers->items()) {
            if (function.is_argument(container) || function.is_external(container))
                continue;
            builder.add_container(container, *json_to_type(stored), false, false);
        }
    }

    json_to_sequence(reading::member(document, "root", element), builder, builder.subject().root());

    if (reading::optional_member(document, "metadata", element) != nullptr) {
        for (const auto& [key, value] : reading::object_member(document, "metadata", element).items()) {
            if (!value.is_string())
                reading::fail(element,
                              "metadata \"" + key + "\" must be a string, found " + reading::kind_of(value));
            builder.function().add_metadata(key, value.get<std::string>());
        }
    }

    ElementIdCheck ids;
    ids.sequence(builder.subject().root());
    // The counter is the last id handed out: below an id read, the ids handed out next would repeat it.
    if (element_counter < ids.max_id())
        reading::fail(element, "\"element_counter\" " + std::to_string(element_counter) +
                                   " is below element id " + std::to_string(ids.max_id()) +
                                   ", so new elements would repeat ids in use");
    builder.set_element_counter(element_counter);
    return builder.move();
}

void JSONSerializer::writeToFile(const StructuredKREL& function, const std::filesystem::path& path) {
    const json document = JSONSerializer().serialize(function, nullptr, nullptr);
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::out | std::ios::trunc);
    // A program that was not stored must not look stored: the caller learns of it.
    const auto failure = [&path](const char* what) {
        std::string quoted = "\"";
        for (const char c : path.string()) {
            if (c == '"' || c == '\\')
                quoted += '\\';
            quoted += c;
        }
        quoted += '"';
        throw Traced<std::runtime_error>("Could not " + std::string(what) + " file " + quoted +
                                         " for writing JSON output.");
    };
    if (!file.is_open())
        failure("open");
    file << document.dump() << '\n';
    file.close();
    if (!file)
        failure("write");
}

// ---- Control-flow nodes: writers ---------------------------------------------------------------------

void JSONSerializer::serialize_node(json& j, const scf::ControlFlowNode& node) const {
    if (const auto* block = dynamic_cast<const scf::Block*>(&node))
        block_to_json(j, *block);
    else if (const auto* assignments = dynamic_cast<const scf::AssignmentBlock*>(&node))
        assignment_block_to_json(j, *assignments);
    else if (const auto* sequence = dynamic_cast<const scf::Sequence*>(&node))
        sequence_to_json(j, *sequence);
    else if (const auto* if_else = dynamic_cast<const scf::IfElse*>(&node))
        if_else_to_json(j, *if_else);
    else if (const auto* loop = dynamic_cast<const scf::While*>(&node))
        while_node_to_json(j, *loop);
    else if (const auto* ret = dynamic_cast<const scf::Return*>(&node))
        return_node_to_json(j, *ret);
    else if (const auto* jump = dynamic_cast<const scf::Break*>(&node))
        break_node_to_json(j, *jump);
    else if (const auto* next = dynamic_cast<const scf::Continue*>(&node))
        continue_node_to_json(j, *next);
    else if (const auto* counted = dynamic_cast<const scf::StructuredLoop*>(&node))
        structured_loop_to_json(j, *counted);
    else
        throw Traced<std::runtime_error>("Unknown child type");
}

void JSONSerializer::sequence_to_json(json& j, const scf::Sequence& sequence) const {
    // The reader's bound, counted as it counts: no document is written that it would refuse.
    const reading::NestingGuard guard("sequence " + std::to_string(sequence.element_id()));
    node_header(*this, j, "sequence", sequence);
    if (!write_bodies_)
        return;
    json children = json::array();
    for (std::size_t i = 0; i < sequence.size(); ++i) {
        json child;
        serialize_node(child, sequence.at(i));
        children.push_back(std::move(child));
    }
    j["children"] = std::move(children);
}

void JSONSerializer::block_to_json(json& j, const scf::Block& block) const {
    node_header(*this, j, "block", block);
    if (!write_bodies_)
        return;
    json dataflow;
    dataflow_to_json(dataflow, block.dataflow());
    j["dataflow"] = std::move(dataflow);
}

void JSONSerializer::assignment_block_to_json(json& j, const scf::AssignmentBlock& block) const {
    node_header(*this, j, "assignment_block", block);
    if (!write_bodies_)
        return;
    // The assignment map is hashed; by symbol name the entries read the same every time.
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& [symbol, value] : block.assignments())
        entries.emplace_back(expression(symbol), expression(value));
    std::sort(entries.begin(), entries.end());
    json assignments = json::array();
    for (auto& [symbol, value] : entries)
        assignments.push_back({{"symbol", std::move(symbol)}, {"expression", std::move(value)}});
    j["assignments"] = std::move(assignments);
}

void JSONSerializer::if_else_to_json(json& j, const scf::IfElse& if_else) const {
    node_header(*this, j, "if_else", if_else);
    json branches = json::array();
    for (std::size_t i = 0; i < if_else.size(); ++i) {
        const auto [branch, condition] = if_else.at(i);
        json entry;
        entry["condition"] = expression(condition);
        if (write_bodies_)
            put_root(*this, entry, branch);
        branches.push_back(std::move(entry));
    }
    j["branches"] = std::move(branches);
}

void JSONSerializer::while_node_to_json(json& j, const scf::While& loop) const {
    node_header(*this, j, "while", loop);
    if (write_bodies_)
        put_root(*this, j, loop.root());
}

void JSONSerializer::structured_loop_to_json(json& j, const scf::StructuredLoop& loop) const {
    const bool is_map = dynamic_cast<const scf::Map*>(&loop) != nullptr;
    const auto* reduce = dynamic_cast<const scf::Reduce*>(&loop);
    node_header(*this, j, is_map ? "map" : "for", loop);
    j["indvar"] = expression(loop.indvar());
    j["init"] = expression(loop.init());
    j["condition"] = expression(loop.condition());
    j["update"] = expression(loop.update());
    json schedule;
    schedule_type_to_json(schedule, loop.schedule_type());
    j["schedule_type"] = std::move(schedule);
    j["sub_type"] = is_map ? "map" : (reduce != nullptr ? "reduce" : "for");
    if (reduce != nullptr) {
        json reductions = json::array();
        for (const scf::ReductionInfo& reduction : reduce->reductions())
            reductions.push_back({{"op", scf::reduction_operation_to_string(reduction.op)},
                                  {"container", reduction.container}});
        j["reductions"] = std::move(reductions);
    }
    if (write_bodies_)
        put_root(*this, j, loop.root());
}

void JSONSerializer::break_node_to_json(json& j, const scf::Break& node) const {
    node_header(*this, j, "break", node);
}

void JSONSerializer::continue_node_to_json(json& j, const scf::Continue& node) const {
    node_header(*this, j, "continue", node);
}

void JSONSerializer::return_node_to_json(json& j, const scf::Return& node) const {
    node_header(*this, j, "return", node);
    j["data"] = node.data();
    if (node.is_constant()) {
        json data_type;
        type_to_json(data_type, *node.type());
        j["data_type"] = std::move(data_type);
    }
}

// ---- Control-flow nodes: readers ---------------------------------------------------------------------

void JSONSerializer::json_to_sequence(const json& j, builder::StructuredKRELBuilder& builder,
                                      scf::Sequence& target) const {
    const std::string element = reading::element_name("sequence", j);
    const reading::NestingGuard guard(element);
    const json& children = reading::member(j, "children", element);
    if (!children.is_null() && !children.is_array())
        reading::fail(element, "\"children\" must be an array, found " + reading::kind_of(children));
    const std::size_t count = children.is_array() ? children.size() : 0;

    target.set_element_id(reading::element_id_member(j, element));
    target.set_debug_info(json_to_debug_info(reading::member(j, "debug_info", element)));
    if (reading::string_member(j, "type", element) != "sequence")
        throw Traced<std::runtime_error>("expected sequence type");

    const json* transitions = reading::optional_member(j, "transitions", element);
    if (transitions != nullptr && (!transitions->is_array() || transitions->size() != count))
        throw Traced<std::runtime_error>("Contains legacy transitions, but count differs from chil count: " +
                                         std::to_string(legacy_size(*transitions)) + " vs. " +
                                         std::to_string(count));
    for (std::size_t n = 0; n < count; ++n) {
        json_to_child(children[n], builder, target);
        if (transitions != nullptr)
            parse_legacy_transition_to_assignment_block((*transitions)[n], builder, target);
    }
}

void JSONSerializer::json_to_child(const json& child, builder::StructuredKRELBuilder& builder,
                                   scf::Sequence& parent) const {
    const std::string type =
        reading::string_member(child, "type", reading::element_name("child node", child));
    if (type == "block")
        json_to_block_node(child, builder, parent);
    else if (type == "assignment_block")
        json_to_assignment_block(child, builder, parent);
    else if (type == "if_else")
        json_to_if_else_node(child, builder, parent);
    else if (type == "while")
        json_to_while_node(child, builder, parent);
    else if (type == "break")
        json_to_break_node(child, builder, parent);
    else if (type == "continue")
        json_to_continue_node(child, builder, parent);
    else if (type == "return")
        json_to_return_node(child, builder, parent);
    else if (type == "for" || type == "map")
        json_to_structured_loop_node(child, builder, parent);
    else if (type == "sequence") {
        const DebugInfo debug_info = json_to_debug_info(
            reading::member(child, "debug_info", reading::element_name("sequence", child)));
        json_to_sequence(child, builder, builder.add_sequence(parent, debug_info));
    } else
        throw Traced<std::runtime_error>("Unknown child type");
}

void JSONSerializer::json_to_block_node(const json& j, builder::StructuredKRELBuilder& builder,
                                        scf::Sequence& parent) const {
    const std::string element = reading::element_name("block", j);
    const DebugInfo debug_info = json_to_debug_info(reading::member(j, "debug_info", element));
    const std::uint64_t id = reading::element_id_member(j, element);
    scf::Block& block = builder.add_block(parent, debug_info);
    block.set_element_id(id);
    const json& dataflow = reading::member(j, "dataflow", element);
    if (reading::string_member(dataflow, "type", element + " data-flow graph") != "dataflow")
        throw Traced<std::runtime_error>("Unknown dataflow type");
    json_to_dataflow(dataflow, builder, block);
}

void JSONSerializer::json_to_assignment_block(const json& j, builder::StructuredKRELBuilder& builder,
                                              scf::Sequence& parent) const {
    const std::string element = reading::element_name("assignment block", j);
    const scf::Assignments assignments = parse_assignments(reading::member(j, "assignments", element));
    const DebugInfo debug_info = json_to_debug_info(reading::member(j, "debug_info", element));
    const std::uint64_t id = reading::element_id_member(j, element);
    builder.add_assignments(parent, assignments, debug_info).set_element_id(id);
}

void JSONSerializer::json_to_if_else_node(const json& j, builder::StructuredKRELBuilder& builder,
                                          scf::Sequence& parent) const {
    const std::string element = reading::element_name("if_else", j);
    const DebugInfo debug_info = json_to_debug_info(reading::member(j, "debug_info", element));
    const std::uint64_t id = reading::element_id_member(j, element);
    const json& branches = reading::array_member(j, "branches", element);
    scf::IfElse& if_else = builder.add_if_else(parent, debug_info);
    if_else.set_element_id(id);
    for (const json& branch : branches) {
        const std::string branch_element = element + " branch";
        const symbolic::Condition condition = condition_member(branch, "condition", branch_element);
        const json& root = reading::member(branch, "root", branch_element);
        scf::Sequence& sequence = builder.add_case(if_else, condition, DebugInfo());
        if (reading::string_member(root, "type", reading::element_name("sequence", root)) != "sequence")
            throw Traced<std::runtime_error>("Unknown child type");
        json_to_sequence(root, builder, sequence);
    }
}

void JSONSerializer::json_to_while_node(const json& j, builder::StructuredKRELBuilder& builder,
                                        scf::Sequence& parent) const {
    const std::string element = reading::element_name("while", j);
    const DebugInfo debug_info = json_to_debug_info(reading::member(j, "debug_info", element));
    const std::uint64_t id = reading::element_id_member(j, element);
    scf::While& loop = builder.add_while(parent, debug_info);
    loop.set_element_id(id);
    json_to_sequence(reading::member(j, "root", element), builder, loop.root());
}

namespace {

// The header of a counted loop, in the order the readers take it after any kind-specific members.
struct LoopHeader {
    symbolic::Symbol indvar;
    symbolic::Expression init;
    symbolic::Expression update;
    symbolic::Condition condition;
    DebugInfo debug_info;
    std::uint64_t id = 0;
};

LoopHeader read_loop_header(const JSONSerializer& serializer, const json& j, const std::string& element) {
    LoopHeader header;
    header.indvar = symbolic::symbol(reading::string_member(j, "indvar", element));
    header.init = reading::expression_member(j, "init", element);
    header.update = reading::expression_member(j, "update", element);
    header.condition = condition_member(j, "condition", element);
    header.debug_info = serializer.json_to_debug_info(reading::member(j, "debug_info", element));
    header.id = reading::element_id_member(j, element);
    return header;
}

}  // namespace

void JSONSerializer::json_to_structured_loop_node(const json& j, builder::StructuredKRELBuilder& builder,
                                                  scf::Sequence& parent) const {
    const std::string element = reading::element_name("loop", j);
    if (reading::string_member(j, "type", element) == "map") {
        json_to_map_node(j, builder, parent);
        return;
    }
    if (const json* sub_type = reading::optional_member(j, "sub_type", element)) {
        if (!sub_type->is_string())
            reading::fail(element, "\"sub_type\" must be a string, found " + reading::kind_of(*sub_type));
        if (*sub_type == "map") {
            json_to_map_node(j, builder, parent);
            return;
        }
        if (*sub_type == "reduce") {
            json_to_reduce_node(j, builder, parent);
            return;
        }
    }
    const std::string for_element = reading::element_name("for loop", j);
    const LoopHeader h = read_loop_header(*this, j, for_element);
    scf::For& loop = builder.add_for(parent, h.indvar, h.condition, h.init, h.update, h.debug_info);
    loop.set_element_id(h.id);
    // A For stays sequential whatever a file says its schedule is, but the schedule's properties (an
    // "unroll" mark) shape its code and must survive a round trip.
    if (const json* schedule = reading::optional_member(j, "schedule_type", for_element)) {
        scf::ScheduleType sequential = loop.schedule_type();
        const scf::ScheduleType written = json_to_schedule_type(*schedule);
        for (const auto& [key, text] : written.properties()) {
            sequential.set_property(key, text);
        }
        builder.update_schedule_type(loop, sequential);
    }
    json_to_sequence(reading::member(j, "root", for_element), builder, loop.root());
}

void JSONSerializer::json_to_map_node(const json& j, builder::StructuredKRELBuilder& builder,
                                      scf::Sequence& parent) const {
    const std::string element = reading::element_name("map", j);
    const scf::ScheduleType schedule = json_to_schedule_type(reading::member(j, "schedule_type", element));
    const LoopHeader h = read_loop_header(*this, j, element);
    scf::Map& loop = builder.add_map(parent, h.indvar, h.condition, h.init, h.update, schedule, h.debug_info);
    loop.set_element_id(h.id);
    json_to_sequence(reading::member(j, "root", element), builder, loop.root());
}

void JSONSerializer::json_to_reduce_node(const json& j, builder::StructuredKRELBuilder& builder,
                                         scf::Sequence& parent) const {
    const std::string element = reading::element_name("reduce", j);
    std::vector<scf::ReductionInfo> reductions;
    for (const json& entry : reading::array_member(j, "reductions", element)) {
        const std::string reduction = element + " reduction";
        const scf::ReductionOperation op =
            scf::reduction_operation_from_string(reading::string_member(entry, "op", reduction));
        reductions.push_back({op, reading::string_member(entry, "container", reduction)});
    }
    const scf::ScheduleType schedule = json_to_schedule_type(reading::member(j, "schedule_type", element));
    const LoopHeader h = read_loop_header(*this, j, element);
    scf::Reduce& loop = builder.add_reduce(parent, h.indvar, h.condition, h.init, h.update, reductions,
                                           schedule, h.debug_info);
    loop.set_element_id(h.id);
    json_to_sequence(reading::member(j, "root", element), builder, loop.root());
}

void JSONSerializer::json_to_break_node(const json& j, builder::StructuredKRELBuilder& builder,
                                        scf::Sequence& parent) const {
    const std::string element = reading::element_name("break", j);
    const DebugInfo debug_info = json_to_debug_info(reading::member(j, "debug_info", element));
    const std::uint64_t id = reading::element_id_member(j, element);
    builder.add_break(parent, debug_info).set_element_id(id);
}

void JSONSerializer::json_to_continue_node(const json& j, builder::StructuredKRELBuilder& builder,
                                           scf::Sequence& parent) const {
    const std::string element = reading::element_name("continue", j);
    const DebugInfo debug_info = json_to_debug_info(reading::member(j, "debug_info", element));
    const std::uint64_t id = reading::element_id_member(j, element);
    builder.add_continue(parent, debug_info).set_element_id(id);
}

void JSONSerializer::json_to_return_node(const json& j, builder::StructuredKRELBuilder& builder,
                                         scf::Sequence& parent) const {
    const std::string element = reading::element_name("return", j);
    const std::string data = reading::string_member(j, "data", element);
    std::unique_ptr<types::IType> data_type;
    if (const json* stored = reading::optional_member(j, "data_type", element))
        data_type = json_to_type(*stored);
    const DebugInfo debug_info = json_to_debug_info(reading::member(j, "debug_info", element));
    const std::uint64_t id = reading::element_id_member(j, element);
    scf::Return& node = data_type ? builder.add_constant_return(parent, data, *data_type, debug_info)
                                  : builder.add_return(parent, data, debug_info);
    node.set_element_id(id);
}

void JSONSerializer::parse_legacy_transition_to_assignment_block(const json& j,
                                                                 builder::StructuredKRELBuilder& builder,
                                                                 scf::Sequence& parent) const {
    const std::string element = reading::element_name("legacy transition", j);
    const scf::Assignments assignments = parse_assignments(reading::member(j, "assignments", element));
    if (skip_empty_legacy_transitions_ && assignments.empty())
        return;
    const DebugInfo debug_info = json_to_debug_info(reading::member(j, "debug_info", element));
    const std::uint64_t id = reading::element_id_member(j, element);
    builder.add_assignments(parent, assignments, debug_info).set_element_id(id);
}

scf::Assignments JSONSerializer::parse_assignments(const json& j) const {
    scf::Assignments assignments;
    if (j.is_null())
        return assignments;
    if (!j.is_array())
        reading::fail("assignments", "expected an array, found " + reading::kind_of(j));
    for (const json& entry : j) {
        const symbolic::Expression value = reading::expression_member(entry, "expression", "assignment");
        const symbolic::Symbol symbol =
            symbolic::symbol(reading::string_member(entry, "symbol", "assignment"));
        assignments.emplace(symbol, value);
    }
    return assignments;
}

std::vector<std::pair<std::string, types::Scalar>> JSONSerializer::json_to_arguments(const json& j) const {
    if (!j.is_array())
        reading::fail("arguments", "expected an array, found " + reading::kind_of(j));
    std::vector<std::pair<std::string, types::Scalar>> arguments;
    for (const json& entry : j) {
        const std::string name = reading::string_member(entry, "name", "argument");
        const auto type = json_to_type(reading::member(entry, "type", "argument " + name));
        if (type->type_id() != types::TypeID::Scalar)
            reading::fail("argument " + name, "\"type\" must be a scalar type");
        arguments.emplace_back(name, static_cast<const types::Scalar&>(*type));
    }
    return arguments;
}

}  // namespace krel::serializer
