/*
 * Writes and reads the flat JSON description of an einsum transformation. Reading goes in three
 * steps: the id is taken from its key and checked strictly, the element is looked up in the
 * builder, and a cast confirms its kind. Failures found by the checks here become description
 * exceptions naming the class and key or the element id, while a value of another JSON type is
 * left to nlohmann's own error.
 */
#include "krel/transformations/einsum_description.h"

#include <cmath>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/library_nodes/tensor/einsum_node.h"
#include "krel/transformations/transformation_description.h"
#include "krel/transformations/transformation_exceptions.h"

namespace krel::transformations {

namespace {

// The wrong_kind text is used again by the finders below when their cast fails, giving for example
// "Element with ID 12 is not a tasklet".
const ElementErrors kEinsumTaskletErrors{DescriptionErrorType::description, "", " is not a tasklet", true,
                                         " not found"};
const ElementErrors kEinsumNodeErrors{DescriptionErrorType::description, "", " is not an EinsumNode", true,
                                      " not found"};

// dump() puts the refused value into the message as JSON text, so a fraction or a boolean shows up
// as it was written.
[[noreturn]] void throw_not_unsigned(const nlohmann::json& value, const std::string& key,
                                     const std::string& class_name) {
    throw InvalidTransformationDescriptionException(class_name + ": " + key +
                                                    " is not an unsigned integer: " + value.dump());
}

}  // namespace

void write_einsum_description(nlohmann::json& j, const std::string& transformation_type,
                              const std::string& element_key, std::uint64_t element_id) {
    // Starts from an empty object, so whatever j held before is dropped.
    j = nlohmann::json::object();
    j["transformation_type"] = transformation_type;
    j[element_key] = element_id;
}

std::uint64_t read_einsum_element_id(const nlohmann::json& description, const std::string& element_key,
                                     const std::string& class_name) {
    const nlohmann::json& value = required_member(description, element_key, class_name);
    // nlohmann would read a boolean as 0 or 1, and truncate a fraction, and so name an element nobody
    // described.
    if (value.is_boolean()) {
        throw_not_unsigned(value, element_key, class_name);
    }
    if (value.is_number_float()) {
        // The negated comparison also refuses NaN, for which every ordered comparison is false.
        // The upper bound is 2^64, which a double holds exactly. So 7.0 reads as 7, while 7.5 and
        // -1.0 are refused.
        const double number = value.get<double>();
        // Converting a value outside [0, 2^64) is undefined behaviour, not a truncation.
        if (!(number >= 0.0) || number >= 18446744073709551616.0 || std::trunc(number) != number) {
            throw_not_unsigned(value, element_key, class_name);
        }
        return static_cast<std::uint64_t>(number);
    }
    // nlohmann keeps signed and unsigned integers apart, and a signed one may still hold a value
    // of 0 or more, so the sign itself is tested. Unsigned values are excluded first because one
    // above the int64 range could come out negative from the signed read.
    if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() < 0) {
        throw_not_unsigned(value, element_key, class_name);
    }
    // Strings, null, arrays and objects also get this far, and get() throws its type error for
    // them.
    return value.get<std::uint64_t>();
}

data_flow::Tasklet& find_described_tasklet(const builder::StructuredKRELBuilder& builder,
                                           const nlohmann::json& description, const std::string& class_name) {
    const std::uint64_t id = read_einsum_element_id(description, kTaskletElementKey, class_name);
    Element& element = find_described_element(builder, id, kEinsumTaskletErrors);
    // The lookup returns a general Element, so an id that exists but belongs to something else is
    // caught by this cast.
    auto* tasklet = dynamic_cast<data_flow::Tasklet*>(&element);
    if (tasklet == nullptr) {
        throw InvalidTransformationDescriptionException("Element with ID " + std::to_string(id) +
                                                        kEinsumTaskletErrors.wrong_kind);
    }
    return *tasklet;
}

math::tensor::EinsumNode& find_described_einsum_node(const builder::StructuredKRELBuilder& builder,
                                                     const nlohmann::json& description,
                                                     const std::string& class_name) {
    // Same steps as for a tasklet, with the other key and error texts.
    const std::uint64_t id = read_einsum_element_id(description, kEinsumNodeElementKey, class_name);
    Element& element = find_described_element(builder, id, kEinsumNodeErrors);
    auto* node = dynamic_cast<math::tensor::EinsumNode*>(&element);
    if (node == nullptr) {
        throw InvalidTransformationDescriptionException("Element with ID " + std::to_string(id) +
                                                        kEinsumNodeErrors.wrong_kind);
    }
    return *node;
}

}  // namespace krel::transformations
