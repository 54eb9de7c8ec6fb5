// The IR's file format: writer and reader of the JSON form of expressions, types, storage types,
// structure definitions, debug information and data-flow graphs. Objects print their keys in ascending
// byte order; every symbolic value is a string in the expression text of JSONSymbolicPrinter. Readers
// trust nothing: a missing key, a value of the wrong JSON kind or an enumeration value out of range is
// a std::runtime_error naming the element and the key.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "krel/ir/debug_info.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/types/storage_type.h"
#include "krel/ir/types/structure.h"
#include "krel/ir/types/type.h"
#include "krel/symbolic/symbolic.h"

namespace krel::data_flow {
class DataFlowGraph;
}

namespace krel::serializer {

class JSONSerializer {
public:
    // write_bodies false leaves every nested body out of what is written; skip_empty_legacy_transitions
    // drops legacy transitions without assignments when reading.
    explicit JSONSerializer(bool write_bodies = true, bool skip_empty_legacy_transitions = false);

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

private:
    bool write_bodies_;
    bool skip_empty_legacy_transitions_;
};

}  // namespace krel::serializer
