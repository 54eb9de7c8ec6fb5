// The JSON form of the tensor nodes. An element-wise node is written as
//   {"code": "ml::Add", "shape": ["N", "4"], "result_quant": 0}
// beside the keys every library node has: the shape as expression texts (an empty array for no axes,
// never null: the writer's merge would drop a null), the fixed quantization as its PrimitiveType value.
// On reading, "code" and "debug_info" are required, "shape" (absent: no axes) and "result_quant"
// (absent: Void) optional; every key goes through the checked readers, so a missing or mistyped one fails
// naming the node and the key before anything is added to the block.
//
// An element-wise operation without keys of its own registers
// SimpleElementWiseDataflowTensorNodeSerializer<ItsNode> (the node class gives its code as node_code());
// one with keys of its own derives from BaseElementWiseDataflowTensorNodeSerializer, adds them to the
// base serialize and reads the shared ones with deserialize_base_values. Connector names read from a
// document reach generated code as tasklet connectors: a reader adds its node through the builder, whose
// name check is the one check of them.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/debug_info.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/types/primitive_type.h"
#include "krel/library_nodes/library_node_json.h"
#include "krel/serializer/library_node_serializer.h"
#include "krel/symbolic/symbolic.h"

namespace krel::math::tensor {

class BaseElementWiseDataflowTensorNodeSerializer : public serializer::LibraryNodeSerializer {
public:
    // What every element-wise node's object holds.
    struct BaseDeser {
        std::vector<symbolic::Expression> shape;
        types::PrimitiveType quantization;
        DebugInfo debug_info;
    };

    // "code", "shape" and "result_quant" of an element-wise node.
    nlohmann::json serialize(const data_flow::LibraryNode& node) override;
    // "debug_info", "shape" and "result_quant", checked.
    BaseDeser deserialize_base_values(const nlohmann::json& j) const;
};

template <class Node>
class SimpleElementWiseDataflowTensorNodeSerializer : public BaseElementWiseDataflowTensorNodeSerializer {
public:
    // InvalidKRELException "Invalid library node code" for an object of another code.
    data_flow::LibraryNode& deserialize(const nlohmann::json& j, builder::StructuredKRELBuilder& builder,
                                        structured_control_flow::Block& block) override {
        serializer::require_library_node_code(j, Node::node_code());
        const BaseDeser values = deserialize_base_values(j);
        return builder.add_library_node<Node>(block, values.debug_info, values.shape, values.quantization,
                                              data_flow::ImplementationType_NONE);
    }
};

// GELU: the element-wise keys and "tanh_approx", a boolean.
class GELUNodeSerializer : public BaseElementWiseDataflowTensorNodeSerializer {
public:
    nlohmann::json serialize(const data_flow::LibraryNode& node) override;
    data_flow::LibraryNode& deserialize(const nlohmann::json& j, builder::StructuredKRELBuilder& builder,
                                        structured_control_flow::Block& block) override;
};

// The C-math tensor node: the element-wise keys, "inputs" (the connector names, the target first; never
// empty) and "cmath_function", a C name of the closed table of cmath_function.h.
class CMathTensorNodeSerializer : public BaseElementWiseDataflowTensorNodeSerializer {
public:
    nlohmann::json serialize(const data_flow::LibraryNode& node) override;
    data_flow::LibraryNode& deserialize(const nlohmann::json& j, builder::StructuredKRELBuilder& builder,
                                        structured_control_flow::Block& block) override;
};

// The tasklet tensor node: the element-wise keys, "inputs" as above and "tasklet_code", the code's
// number; any 32-bit number is read, validation judges it.
class TaskletTensorNodeSerializer : public BaseElementWiseDataflowTensorNodeSerializer {
public:
    nlohmann::json serialize(const data_flow::LibraryNode& node) override;
    data_flow::LibraryNode& deserialize(const nlohmann::json& j, builder::StructuredKRELBuilder& builder,
                                        structured_control_flow::Block& block) override;
};

}  // namespace krel::math::tensor
