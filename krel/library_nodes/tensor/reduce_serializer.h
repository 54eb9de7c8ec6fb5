// The JSON form of a reduction:
//   {"code": "ml::Sum", "shape": ["N", "4"], "axes": [-1, 0], "keepdims": false}
// beside the keys every library node has. The axes keep their order and sign. On reading every key is
// required and goes through the checked readers, so a missing or mistyped one (a "keepdims" of 0, an
// axis that is no integer) fails naming the node and the key before anything is added to the block.
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/debug_info.h"
#include "krel/ir/structured/block.h"
#include "krel/library_nodes/library_node_json.h"
#include "krel/library_nodes/tensor/reduce_node.h"
#include "krel/serializer/library_node_serializer.h"

namespace krel::math::tensor {

// What every reduction's object holds.
struct ReduceValues {
    std::vector<symbolic::Expression> shape;
    std::vector<std::int64_t> axes;
    bool keepdims = false;
    DebugInfo debug_info;
};

nlohmann::json serialize_reduce_node(const ReduceNode& node);
// InvalidKRELException "Invalid library node code" for an object of another code.
ReduceValues deserialize_reduce_values(const nlohmann::json& j, const StringEnum& code);

template <class Node> class ReduceNodeSerializer : public serializer::LibraryNodeSerializer {
public:
    nlohmann::json serialize(const data_flow::LibraryNode& node) override {
        return serialize_reduce_node(dynamic_cast<const ReduceNode&>(node));
    }
    data_flow::LibraryNode& deserialize(const nlohmann::json& j, builder::StructuredKRELBuilder& builder,
                                        structured_control_flow::Block& block) override {
        const ReduceValues values = deserialize_reduce_values(j, Node::node_code());
        return builder.add_library_node<Node>(block, values.debug_info, values.shape, values.axes,
                                              values.keepdims);
    }
};

}  // namespace krel::math::tensor
