// Writing and reading the JSON description every transformation shares: {"transformation_type": name(),
// "parameters": {...}, "subgraph": {"0": node, "1": node}}, each node as the IR file writes it. The
// readers are the only way a from_json touches a description, because descriptions come from files
// and remote services:
// - a member that is needed and absent is an InvalidTransformationDescriptionException naming the
//   class and the key, never a read past the object;
// - a value of the wrong JSON type keeps nlohmann-json's own type error ("type must be number, but is
//   string", "cannot use operator[] with a string argument with array"), which callers match on;
// - an element id goes through find_element_by_id with the null check, then the kind test, each failing
//   with the class's row of the error table (ElementErrors);
// - an expression parameter parses with symbolic::parse, every symbol in it must name an integer or
//   pointer container of the function and the whole must be a finite integer expression, so that no text
//   of a description reaches generated code unchecked and no infinity or relation reaches a loop header.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <string>

#include "krel/symbolic/symbolic.h"

namespace krel {
class Element;
}
namespace krel::builder {
class StructuredKRELBuilder;
}
namespace krel::structured_control_flow {
class ControlFlowNode;
class Map;
class StructuredLoop;
}  // namespace krel::structured_control_flow

namespace krel::transformations {

// The exception a class throws for a bad element.
enum class DescriptionErrorType {
    description,    // InvalidTransformationDescriptionException
    invalid_krel,   // krel::InvalidKRELException
    runtime_error,  // std::runtime_error
};

// One row of the from_json error table: the messages are prefix + "Element with ID <id>" + not_found
// (or + wrong_kind); without names_id the id is left out ("Element" + not_found).
struct ElementErrors {
    DescriptionErrorType type;
    std::string prefix;
    std::string wrong_kind;
    bool names_id = true;
    std::string not_found = " not found.";
};

// LoopConditionNormalize, LoopRotate, LoopShift, LoopSkewing.
extern const ElementErrors kRuntimeErrorStructuredLoop;
// LoopTiling, MultiLevelTiling, LoopDistribute, LoopSplit.
extern const ElementErrors kDescriptionErrorStructuredLoop;
extern const ElementErrors kLoopUnitStrideErrors;
// UnrollTransform, LoopPeeling: "... is not a structured loop.".
extern const ElementErrors kDescriptionErrorStructuredLoopLowercase;
// MapCollapse, CollapseToDepth: "... is not a Map.".
extern const ElementErrors kDescriptionErrorMap;
// The nested GPU parallelisations: "... is not a loop." for an unknown id as for another element.
extern const ElementErrors kDescriptionErrorNotALoop;
// "LoopIndvarFinalize: Element not found" / "... is not a loop", without the id.
extern const ElementErrors kLoopIndvarFinalizeErrors;

// Throws the row's exception type with the message.
[[noreturn]] void throw_description_error(DescriptionErrorType type, const std::string& message);

// object[key] for a member that must be there. Not an object: nlohmann's type error; absent:
// InvalidTransformationDescriptionException "<class>: description has no member \"<key>\"".
const nlohmann::json& required_member(const nlohmann::json& object, const std::string& key,
                                      const std::string& class_name);

// "subgraph" / slot / "element_id" as an unsigned 64-bit number. A floating-point number, a sign or a
// boolean is InvalidTransformationDescriptionException "<class>: element_id is not an unsigned integer:
// <value>" (read as an integer it would name another element); a number past 2^64 reads as floating-point.
std::uint64_t read_element_id(const nlohmann::json& description, const std::string& slot,
                              const std::string& class_name);

// "parameters" / key as a string (nlohmann's type error for any other JSON type).
std::string read_string_parameter(const nlohmann::json& description, const std::string& key,
                                  const std::string& class_name);

// "parameters" / key as an unsigned 64-bit number: a floating-point number, a sign or a boolean is
// InvalidTransformationDescriptionException "<class>: <key> is not an unsigned integer: <value>"; another
// JSON type keeps nlohmann's type error.
std::uint64_t read_unsigned_parameter(const nlohmann::json& description, const std::string& key,
                                      const std::string& class_name);

// The element with the id, or the row's "not found" error.
Element& find_described_element(const builder::StructuredKRELBuilder& builder, std::uint64_t id,
                                const ElementErrors& errors);
// The element as a For, Map or Reduce, or the row's "wrong kind" error.
structured_control_flow::StructuredLoop& as_described_loop(Element& element, std::uint64_t id,
                                                           const ElementErrors& errors);
// The element as a Map, or the row's "wrong kind" error.
structured_control_flow::Map& find_described_map(const builder::StructuredKRELBuilder& builder,
                                                 std::uint64_t id, const ElementErrors& errors);
// Both steps for a class with one loop.
structured_control_flow::StructuredLoop& find_described_loop(const builder::StructuredKRELBuilder& builder,
                                                             std::uint64_t id, const ElementErrors& errors);

// The parsed text as a finite integer expression over the function's containers, as every symbolic
// parameter that ends up in a loop header must be. Refusals are InvalidTransformationDescriptionException
// "<class>: <key> " + "is not an expression: <parse error>", "names no container: <symbol>", "names a
// container that holds neither an integer nor a pointer: <symbol>" or "is not a finite integer
// expression: <expression>" (an infinity, NaN, fraction, double, relation or truth value, an integer
// beyond 64 bits, a call outside the IR's integer functions: symbolic::is_finite_integer_expression).
symbolic::Expression parse_expression_parameter(const builder::StructuredKRELBuilder& builder,
                                                const std::string& text, const std::string& key,
                                                const std::string& class_name);

// The three members, the nodes written by JSONSerializer::serialize_node under "0", "1", ....
void write_description(nlohmann::json& j, const std::string& transformation_type, nlohmann::json parameters,
                       std::initializer_list<const structured_control_flow::ControlFlowNode*> subgraph);

}  // namespace krel::transformations
