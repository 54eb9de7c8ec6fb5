// The IR's file format: writer and reader of a structured function as one JSON document, and of every
// part of it (control-flow nodes, data-flow graphs, types, storage types, structure definitions,
// schedule types, debug information, expression text). Objects print their keys in ascending byte
// order; every symbolic value is a string in the expression text of JSONSymbolicPrinter. A document
// comes from users and remote services, so readers trust nothing: a missing key, a value of the wrong
// JSON kind, an enumeration value out of range or an element id used twice is a std::runtime_error
// naming the element and the key. Element ids survive a write and a read unchanged.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "krel/ir/debug_info.h"
#include "krel/ir/function.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/storage_type.h"
#include "krel/ir/types/structure.h"
#include "krel/ir/types/type.h"
#include "krel/symbolic/symbolic.h"

namespace krel {
class StructuredKREL;
}
namespace krel::analysis {
class AnalysisManager;
}
namespace krel::builder {
class StructuredKRELBuilder;
}
namespace krel::data_flow {
class DataFlowGraph;
}
namespace krel::structured_control_flow {
class ControlFlowNode;
class Sequence;
class IfElse;
class While;
class Break;
class Continue;
class Return;
class StructuredLoop;
}  // namespace krel::structured_control_flow

namespace krel::serializer {

class JSONSerializer {
public:
    // write_bodies false leaves every nested body out of what is written; skip_empty_legacy_transitions
    // drops legacy transitions without assignments when reading.
    explicit JSONSerializer(bool write_bodies = true, bool skip_empty_legacy_transitions = false);
    virtual ~JSONSerializer() = default;

    // ---- The document ----
    // The whole function. The manager and the region are for subclasses that write part of a function;
    // this class ignores them and callers that write a whole program pass null.
    virtual nlohmann::json serialize(const StructuredKREL& function, analysis::AnalysisManager* manager,
                                     structured_control_flow::Sequence* region);
    // A new function rebuilt through the builder, with the document's element ids. The element counter
    // is the stored one or the largest id read, whichever is greater. Nothing is validated.
    std::unique_ptr<StructuredKREL> deserialize(const nlohmann::json& document);
    // One line of compact JSON, creating missing parent folders; std::runtime_error when the file cannot
    // be opened or written.
    static void writeToFile(const StructuredKREL& function, const std::filesystem::path& path);

    // ---- Control-flow nodes: writers (each fills the empty value it is given) ----
    // "Unknown child type" for a node of no known class.
    void serialize_node(nlohmann::json& j, const structured_control_flow::ControlFlowNode& node) const;
    void sequence_to_json(nlohmann::json& j, const structured_control_flow::Sequence& sequence) const;
    void block_to_json(nlohmann::json& j, const structured_control_flow::Block& block) const;
    void assignment_block_to_json(nlohmann::json& j,
                                  const structured_control_flow::AssignmentBlock& block) const;
    void if_else_to_json(nlohmann::json& j, const structured_control_flow::IfElse& if_else) const;
    void while_node_to_json(nlohmann::json& j, const structured_control_flow::While& loop) const;
    void structured_loop_to_json(nlohmann::json& j,
                                 const structured_control_flow::StructuredLoop& loop) const;
    void break_node_to_json(nlohmann::json& j, const structured_control_flow::Break& node) const;
    void continue_node_to_json(nlohmann::json& j, const structured_control_flow::Continue& node) const;
    void return_node_to_json(nlohmann::json& j, const structured_control_flow::Return& node) const;

    // ---- Control-flow nodes: readers (each appends one node with its subtree to the parent) ----
    // Fills an existing empty sequence: its id, its debug information and its children, turning legacy
    // "transitions" into assignment blocks after their children.
    void json_to_sequence(const nlohmann::json& j, builder::StructuredKRELBuilder& builder,
                          structured_control_flow::Sequence& target) const;
    void json_to_block_node(const nlohmann::json& j, builder::StructuredKRELBuilder& builder,
                            structured_control_flow::Sequence& parent) const;
    void json_to_assignment_block(const nlohmann::json& j, builder::StructuredKRELBuilder& builder,
                                  structured_control_flow::Sequence& parent) const;
    void json_to_if_else_node(const nlohmann::json& j, builder::StructuredKRELBuilder& builder,
                              structured_control_flow::Sequence& parent) const;
    void json_to_while_node(const nlohmann::json& j, builder::StructuredKRELBuilder& builder,
                            structured_control_flow::Sequence& parent) const;
    // A "map" object, or a "for" object whose "sub_type" is "map" or "reduce", goes to the map or reduce
    // reader; any other loop object is a For.
    void json_to_structured_loop_node(const nlohmann::json& j, builder::StructuredKRELBuilder& builder,
                                      structured_control_flow::Sequence& parent) const;
    void json_to_map_node(const nlohmann::json& j, builder::StructuredKRELBuilder& builder,
                          structured_control_flow::Sequence& parent) const;
    void json_to_reduce_node(const nlohmann::json& j, builder::StructuredKRELBuilder& builder,
                             structured_control_flow::Sequence& parent) const;
    void json_to_break_node(const nlohmann::json& j, builder::StructuredKRELBuilder& builder,
                            structured_control_flow::Sequence& parent) const;
    void json_to_continue_node(const nlohmann::json& j, builder::StructuredKRELBuilder& builder,
                               structured_control_flow::Sequence& parent) const;
    void json_to_return_node(const nlohmann::json& j, builder::StructuredKRELBuilder& builder,
                             structured_control_flow::Sequence& parent) const;
    // Appends one assignment block, or nothing for an entry without assignments when
    // skip_empty_legacy_transitions is set.
    void parse_legacy_transition_to_assignment_block(const nlohmann::json& j,
                                                     builder::StructuredKRELBuilder& builder,
                                                     structured_control_flow::Sequence& parent) const;
    // The first entry of a symbol assigned twice wins; null gives no assignments.
    structured_control_flow::Assignments parse_assignments(const nlohmann::json& j) const;
    // (name, scalar type) of each {"name", "type"} entry, in order.
    std::vector<std::pair<std::string, types::Scalar>> json_to_arguments(const nlohmann::json& j) const;

    bool write_bodies() const { return write_bodies_; }
    bool skip_empty_legacy_transitions() const { return skip_empty_legacy_transitions_; }

    // ---- Expression text ----
    // std::invalid_argument for a null expression.
    static std::string expression(symbolic::Expression expr);
    // The parsed text of a JSON string; a value of another kind is refused.
    symbolic::Expression json_to_expr(const nlohmann::json& j) const;

    // ---- Types ----
    // "Unknown type" for a type of no class the format knows.
    void type_to_json(nlohmann::json& j, const types::IType& type) const;
    // "Type not found" without an object with a "type"; "Unknown type" for a "type" of no known kind.
    std::unique_ptr<types::IType> json_to_type(const nlohmann::json& j) const;
    void storage_type_to_json(nlohmann::json& j, const types::StorageType& storage) const;
    // Anything but an object with a "value" is the default "CPU_Stack" storage.
    types::StorageType json_to_storage_type(const nlohmann::json& j) const;
    void structure_definition_to_json(nlohmann::json& j, const types::StructureDefinition& definition) const;
    // Every structure definition of the function, ascending by name.
    nlohmann::json structures_to_json(const Function& function) const;
    // Creates the definition in the function being built; a name in use fails in the builder.
    void json_to_structure_definition(const nlohmann::json& j, builder::StructuredKRELBuilder& builder) const;

    // ---- Schedule types ----
    void schedule_type_to_json(nlohmann::json& j,
                               const structured_control_flow::ScheduleType& schedule) const;
    // Without "category" the category is None; a boolean category counts as 0 or 1.
    structured_control_flow::ScheduleType json_to_schedule_type(const nlohmann::json& j) const;

    // ---- Debug information ----
    void debug_info_to_json(nlohmann::json& j, const DebugInfo& debug_info) const;
    // With "has" false only "has" is read.
    DebugInfo json_to_debug_info(const nlohmann::json& j) const;

    // ---- Data-flow graphs ----
    // "Unknown node type" for a node of no known class; "Unknown library node code: <code>" for a
    // library node whose code has no registered serializer.
    void dataflow_to_json(nlohmann::json& j, const data_flow::DataFlowGraph& graph) const;
    // Adds the nodes, then the memlets, of the object to the block's empty graph. A memlet naming a node
    // id the object does not hold is std::out_of_range "map::at"; a node id used twice is refused.
    void json_to_dataflow(const nlohmann::json& j, builder::StructuredKRELBuilder& builder,
                          structured_control_flow::Block& block) const;

private:
    // The reader of one child object of a sequence, chosen by its "type".
    void json_to_child(const nlohmann::json& child, builder::StructuredKRELBuilder& builder,
                       structured_control_flow::Sequence& parent) const;

    bool write_bodies_;
    bool skip_empty_legacy_transitions_;
};

// "CPU" and "NV_GLOBAL" give the two constants; any other text is kept as it is (validation refuses it).
StringEnum function_type_from_string(const std::string& text);

}  // namespace krel::serializer
