// The JSON form of the dot node: "code" ("DOT"), "precision" (the integer of its value, kept unchecked)
// and the texts of "n", "incx" and "incy". Reading also takes "implementation_type" and checks and parses
// every key before the node is added, so a bad object leaves the block as it was.
#pragma once

#include <nlohmann/json.hpp>

#include "krel/serializer/library_node_serializer.h"

namespace krel::math::blas {

class DotNodeSerializer : public serializer::LibraryNodeSerializer {
public:
    nlohmann::json serialize(const data_flow::LibraryNode& library_node) override;
    // std::runtime_error "Invalid library node code" for another code; a missing or mistyped key fails
    // naming the key.
    data_flow::LibraryNode& deserialize(const nlohmann::json& j, builder::StructuredKRELBuilder& builder,
                                        structured_control_flow::Block& block) override;
};

}  // namespace krel::math::blas
