// The JSON form of a GEMM node: "code", the precision, layout and transposes as the integers of their
// values, and the six expressions as text. Reading checks every key before the node is added, so a bad
// object leaves the block as it was; enumeration values are kept as stored and refused later by the
// renderings that need them.
#pragma once

#include <nlohmann/json.hpp>

#include "krel/serializer/library_node_serializer.h"

namespace krel::math::blas {

class GEMMNodeSerializer : public serializer::LibraryNodeSerializer {
public:
    nlohmann::json serialize(const data_flow::LibraryNode& node) override;
    // std::runtime_error "Invalid library node code" for another code; a missing or mistyped key fails
    // naming the node and the key.
    data_flow::LibraryNode& deserialize(const nlohmann::json& j, builder::StructuredKRELBuilder& builder,
                                        structured_control_flow::Block& block) override;
};

}  // namespace krel::math::blas
