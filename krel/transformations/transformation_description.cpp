/*
 * Turns JSON descriptions into checked values, loop nodes and expressions, and writes such
 * descriptions. The readers walk down from the root through required_member and convert the value
 * they reach. An id read this way goes to the lookup functions, which test the element's kind
 * before they cast it. Failed lookups and kind tests take their text and exception type from an
 * ElementErrors row and leave through throw_description_error, while expression parameters pass
 * through a fixed chain of checks.
 */
#include "krel/transformations/transformation_description.h"

#include <stdexcept>
#include <utility>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/type.h"
#include "krel/serializer/json_serializer.h"
#include "krel/symbolic/integer_expressions.h"
#include "krel/symbolic/simplification.h"
#include "krel/transformations/transformation_exceptions.h"

namespace krel::transformations {

// This row and the next produce the same text and differ only in the exception type, so swapping
// them changes which handler of a caller runs.
const ElementErrors kRuntimeErrorStructuredLoop{DescriptionErrorType::runtime_error, "",
                                                " is not a StructuredLoop."};
const ElementErrors kDescriptionErrorStructuredLoop{DescriptionErrorType::description, "",
                                                    " is not a StructuredLoop."};
const ElementErrors kLoopUnitStrideErrors{DescriptionErrorType::runtime_error,
                                          "LoopUnitStride: ", " is not a loop."};
const ElementErrors kDescriptionErrorStructuredLoopLowercase{DescriptionErrorType::description, "",
                                                             " is not a structured loop."};
const ElementErrors kDescriptionErrorMap{DescriptionErrorType::description, "", " is not a Map."};
const ElementErrors kDescriptionErrorNotALoop{DescriptionErrorType::description, "", " is not a loop.", true,
                                              " is not a loop."};
// The last value replaces the default ending " not found.", so neither message of this row ends in
// a full stop.
const ElementErrors kLoopIndvarFinalizeErrors{DescriptionErrorType::runtime_error,
                                              "LoopIndvarFinalize: ", " is not a loop", false, " not found"};

void throw_description_error(DescriptionErrorType type, const std::string& message) {
    switch (type) {
    case DescriptionErrorType::description:
        throw InvalidTransformationDescriptionException(message);
    case DescriptionErrorType::invalid_krel:
        throw InvalidKRELException(message);
    case DescriptionErrorType::runtime_error:
        break;
    }
    // Stands outside the switch so that every path throws, as [[noreturn]] demands; callers rely
    // on it by having no return after the call.
    throw Traced<std::runtime_error>(message);
}

const nlohmann::json& required_member(const nlohmann::json& object, const std::string& key,
                                      const std::string& class_name) {
    if (!object.is_object()) {
        // The const operator[] of a non-object throws the library's own type error, which names the
        // JSON type met; it is only undefined for an object without the key.
        return object[key];
    }
    // A member that is present but null counts as found; the conversion that follows has to reject
    // it. The returned reference points into the caller's JSON and lives no longer than it.
    const auto found = object.find(key);
    if (found == object.end()) {
        throw InvalidTransformationDescriptionException(class_name + ": description has no member \"" + key +
                                                        "\"");
    }
    return *found;
}

namespace {

// What a symbol of an expression may stand for, as in every other expression of the IR: an integer
// scalar (Bool included) or a pointer.
bool is_symbol_container(const types::IType& type) {
    if (type.type_id() == types::TypeID::Pointer) {
        return true;
    }
    // The range test rests on the order of the PrimitiveType enumerators: an integer type placed
    // outside Bool to UInt128 would be refused, and any other type placed inside would be
    // admitted.
    return type.type_id() == types::TypeID::Scalar && type.primitive_type() >= types::PrimitiveType::Bool &&
           type.primitive_type() <= types::PrimitiveType::UInt128;
}

// Without the tests, -1 would turn into 18446744073709551615 and 3.7 into 3. The check for an
// unsigned value comes before the signed read, since 9223372036854775808 read as int64_t would
// look negative and be refused. Strings and null pass the condition and fail in the final get.
std::uint64_t description_unsigned_value(const nlohmann::json& value, const std::string& key,
                                         const std::string& class_name) {
    // A signed integer counts when it is not negative: values set from C++ ints are stored signed. The
    // library would read a boolean as 0 or 1, and so name an element or a count nobody described.
    if (value.is_number_float() || value.is_boolean() ||
        (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() < 0)) {
        throw InvalidTransformationDescriptionException(class_name + ": " + key +
                                                        " is not an unsigned integer: " + value.dump());
    }
    return value.get<std::uint64_t>();
}

}  // namespace

std::uint64_t read_element_id(const nlohmann::json& description, const std::string& slot,
                              const std::string& class_name) {
    // Descending one member at a time lets the error name the level that is absent: "subgraph",
    // the slot or "element_id".
    const nlohmann::json& subgraph = required_member(description, "subgraph", class_name);
    const nlohmann::json& node = required_member(subgraph, slot, class_name);
    return description_unsigned_value(required_member(node, "element_id", class_name), "element_id",
                                      class_name);
}

std::uint64_t read_unsigned_parameter(const nlohmann::json& description, const std::string& key,
                                      const std::string& class_name) {
    const nlohmann::json& parameters = required_member(description, "parameters", class_name);
    // Zero passes, so a caller that needs a positive count must test for it.
    return description_unsigned_value(required_member(parameters, key, class_name), key, class_name);
}

std::string read_string_parameter(const nlohmann::json& description, const std::string& key,
                                  const std::string& class_name) {
    const nlohmann::json& parameters = required_member(description, "parameters", class_name);
    return required_member(parameters, key, class_name).get<std::string>();
}

namespace {

// With kLoopUnitStrideErrors, id 7 and its wrong_kind ending, this gives "LoopUnitStride: Element
// with ID 7 is not a loop.".
std::string element_message(const ElementErrors& errors, std::uint64_t id, const std::string& ending) {
    return errors.prefix + (errors.names_id ? "Element with ID " + std::to_string(id) : "Element") + ending;
}

}  // namespace

Element& find_described_element(const builder::StructuredKRELBuilder& builder, std::uint64_t id,
                                const ElementErrors& errors) {
    Element* element = builder.find_element_by_id(id);
    if (element == nullptr) {
        throw_description_error(errors.type, element_message(errors, id, errors.not_found));
    }
    return *element;
}

// The static_cast checks nothing at run time, so the case labels are the whole guard: a label for
// a kind not derived from StructuredLoop would make the cast undefined. The id serves only the
// message and is not compared with the element.
structured_control_flow::StructuredLoop& as_described_loop(Element& element, std::uint64_t id,
                                                           const ElementErrors& errors) {
    switch (element.element_type()) {
    case ElementType_For:
    case ElementType_Map:
    case ElementType_Reduce:
        return static_cast<structured_control_flow::StructuredLoop&>(element);
    default:
        throw_description_error(errors.type, element_message(errors, id, errors.wrong_kind));
    }
}

structured_control_flow::Map& find_described_map(const builder::StructuredKRELBuilder& builder,
                                                 std::uint64_t id, const ElementErrors& errors) {
    Element& element = find_described_element(builder, id, errors);
    // Stricter than as_described_loop: a For or Reduce is refused here although it is a loop.
    if (element.element_type() != ElementType_Map) {
        throw_description_error(errors.type, element_message(errors, id, errors.wrong_kind));
    }
    return static_cast<structured_control_flow::Map&>(element);
}

structured_control_flow::StructuredLoop& find_described_loop(const builder::StructuredKRELBuilder& builder,
                                                             std::uint64_t id, const ElementErrors& errors) {
    return as_described_loop(find_described_element(builder, id, errors), id, errors);
}

// The checks run from text to tree: caret, syntax, symbols, finiteness, then whether C computes
// the same value. The first failure decides the message, so an unknown symbol is reported before
// anything is said about the expression as a whole.
symbolic::Expression parse_expression_parameter(const builder::StructuredKRELBuilder& builder,
                                                const std::string& text, const std::string& key,
                                                const std::string& class_name) {
    const std::string parameter = class_name + ": " + key;
    // Tested on the text, because C reads a caret as exclusive or: 2^3 is 1 there, but 8 as a
    // power.
    if (text.find('^') != std::string::npos) {
        throw InvalidTransformationDescriptionException(parameter + " " + symbolic::caret_problem);
    }
    symbolic::Expression expression;
    try {
        expression = symbolic::parse(text);
    } catch (const symcore::SymEngineException& error) {
        throw InvalidTransformationDescriptionException(parameter + " is not an expression: " + error.what());
    }
    // The atoms come in a set ordered by value, so the symbol named is the same on every run.
    const Function& function = builder.subject();
    // A constant such as 32 has no symbols and skips this loop. For the others, existence is
    // settled before the container's type is asked for.
    for (const symbolic::Symbol& symbol : symbolic::atoms(expression)) {
        if (!function.exists(symbol->get_name())) {
            throw InvalidTransformationDescriptionException(parameter +
                                                            " names no container: " + symbol->get_name());
        }
        if (!is_symbol_container(function.type(symbol->get_name()))) {
            throw InvalidTransformationDescriptionException(
                parameter +
                " names a container that holds neither an integer "
                "nor a pointer: " +
                symbol->get_name());
        }
    }
    if (!symbolic::is_finite_integer_expression(expression)) {
        throw InvalidTransformationDescriptionException(
            parameter + " is not a finite integer expression: " + expression->__str__());
    }
    // The rule of the builder's texts: C computes the parameter as written.
    if (const std::string problem = symbolic::integer_text_problem(expression); !problem.empty()) {
        // The quoted text is cut to 200 characters, so that a huge parameter does not flood the
        // message.
        throw InvalidTransformationDescriptionException(parameter + " \"" + text.substr(0, 200) + "\" " +
                                                        problem);
    }
    return expression;
}

// The position in the list becomes the slot key, the same string that read_element_id takes, so
// the order of the nodes must match what the class reads back. The pointers must not be null, as
// each is dereferenced.
void write_description(nlohmann::json& j, const std::string& transformation_type, nlohmann::json parameters,
                       std::initializer_list<const structured_control_flow::ControlFlowNode*> subgraph) {
    const serializer::JSONSerializer serializer;
    // Made an object explicitly, so that an empty list is written as {} and not as null.
    nlohmann::json nodes = nlohmann::json::object();
    std::size_t slot = 0;
    for (const structured_control_flow::ControlFlowNode* node : subgraph) {
        nlohmann::json written;
        serializer.serialize_node(written, *node);
        nodes[std::to_string(slot++)] = std::move(written);
    }
    // Nothing is stored in j until every node has been serialized, so an exception from the
    // serializer leaves j as it was. Other members already in j are kept.
    j["transformation_type"] = transformation_type;
    j["parameters"] = std::move(parameters);
    j["subgraph"] = std::move(nodes);
}

}  // namespace krel::transformations
