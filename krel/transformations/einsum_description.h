// The description the five einsum transformations share. It is flat, unlike the general form of
// transformation_description.h: {"transformation_type": name(), <element key>: id}, the id being that of
// the node the transformation was built on (a tasklet for EinsumLift, an einsum node for the others).
// Reading one:
// - not an object: nlohmann's type error 305, from the keyed read;
// - no element key: InvalidTransformationDescriptionException "<class>: description has no member
//   \"<key>\"";
// - an id that is no JSON number or boolean: nlohmann's type error 302 ("type must be number, but is
//   ..."); a boolean, a fraction, a negative value or one beyond 64 bits names no element and is
//   InvalidTransformationDescriptionException "<class>: <key> is not an unsigned integer: <value>" (a
//   floating-point number without a fraction reads as that integer);
// - "Element with ID <id> not found", or "Element with ID <id>" + the class's kind tail, without a full
//   stop.
// "transformation_type" is not read: the replayer has chosen the class by it already.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace krel::builder {
class StructuredKRELBuilder;
}
namespace krel::data_flow {
class Tasklet;
}
namespace krel::math::tensor {
class EinsumNode;
}

namespace krel::transformations {

inline constexpr const char* kTaskletElementKey = "tasklet_element_id";
inline constexpr const char* kEinsumNodeElementKey = "einsum_node_element_id";

void write_einsum_description(nlohmann::json& j, const std::string& transformation_type,
                              const std::string& element_key, std::uint64_t element_id);

std::uint64_t read_einsum_element_id(const nlohmann::json& description, const std::string& element_key,
                                     const std::string& class_name);

// The tasklet under "tasklet_element_id" (tail " is not a tasklet").
data_flow::Tasklet& find_described_tasklet(const builder::StructuredKRELBuilder& builder,
                                           const nlohmann::json& description, const std::string& class_name);

// The einsum node under "einsum_node_element_id" (tail " is not an EinsumNode").
math::tensor::EinsumNode& find_described_einsum_node(const builder::StructuredKRELBuilder& builder,
                                                     const nlohmann::json& description,
                                                     const std::string& class_name);

}  // namespace krel::transformations
