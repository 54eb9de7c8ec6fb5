// The base of the tensor nodes that slide a window over the spatial axes of a tensor laid out as batch,
// channel, spatial axes (convolution, pooling): the window geometry they share (input shape, kernel,
// strides, pads, dilations, all symbolic), an optional fixed result type, the output extents derived
// from them, and the JSON keys both nodes' serializers write and read.
//
// The lists are kept as the creator gave them; empty strides, pads and dilations stand for 1, 0 and 1
// where the values are used, never written back. Derived values read the lists at the indices an axis
// needs, so they first check that the lists have the lengths `shape` asks for (geometry_fault) and throw
// instead of reading past a list: a subclass's validate refuses such nodes before anyone asks.
#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "krel/ir/debug_info.h"
#include "krel/ir/types/primitive_type.h"
#include "krel/library_nodes/tensor/tensor_node.h"
#include "krel/serializer/library_node_serializer.h"
#include "krel/symbolic/symbolic.h"

namespace krel::math::tensor {

class SpatialTensorNode : public TensorNode {
public:
    // Nothing is checked, defaulted or normalised here.
    SpatialTensorNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                      data_flow::DataFlowGraph& parent, const StringEnum& code,
                      const std::vector<std::string>& outputs, const std::vector<std::string>& inputs,
                      const StringEnum& implementation_type, types::PrimitiveType quantization,
                      const std::vector<symbolic::Expression>& shape,
                      const std::vector<symbolic::Expression>& kernel_shape,
                      const std::vector<symbolic::Expression>& strides,
                      const std::vector<symbolic::Expression>& pads,
                      const std::vector<symbolic::Expression>& dilations);

    // N, C, D1 ... Dn.
    const std::vector<symbolic::Expression>& shape() const { return shape_; }
    // K1 ... Kn.
    const std::vector<symbolic::Expression>& kernel_shape() const { return kernel_shape_; }
    // n entries, or none for 1 everywhere.
    const std::vector<symbolic::Expression>& strides() const { return strides_; }
    // The n leading paddings, then the n trailing ones; or none for 0 everywhere.
    const std::vector<symbolic::Expression>& pads() const { return pads_; }
    // n entries, or none for 1 everywhere.
    const std::vector<symbolic::Expression>& dilations() const { return dilations_; }

    types::PrimitiveType fixed_quantization() const { return fixed_quantization_; }
    void set_fixed_quantization(types::PrimitiveType quantization) { fixed_quantization_ = quantization; }
    // The fixed quantization, or the memlets' common type without one.
    types::PrimitiveType quantization(const data_flow::DataFlowGraph& graph) const;
    // The memlets' common type when nothing else is fixed; empty when a different type is fixed.
    std::optional<types::PrimitiveType> uniform_quantization(const data_flow::DataFlowGraph& graph) const;

    // The length of `shape` minus 2 (0 for a shape without spatial axes or shorter still).
    std::size_t num_spatial_dims() const;
    // The first list whose length does not fit `shape`: "<code>: shape must hold the batch and channel
    // axes, not <m> entries", then "<code>: kernel_shape must have <n> entries for <n> spatial axes, not
    // <m>" and likewise "strides must be empty or have ...", "pads ... <2n> entries ...", "dilations ...";
    // empty when every list fits.
    std::optional<std::string> geometry_fault() const;
    // The product of the kernel extents; 1 for none.
    symbolic::Expression kernel_volume() const;
    // ((in + pb + pe) - (d·(k - 1) + 1)) / s + 1 with the integer division, for spatial axis i (from 0).
    // InvalidKRELException with geometry_fault's text when the lists do not fit, or "<code>: spatial axis
    // <i> out of range (<n> axes)".
    symbolic::Expression output_spatial_dim(std::size_t i) const;
    // The product of output_spatial_dim over every spatial axis; 1 for none.
    symbolic::Expression output_spatial_volume() const;

    // The free symbols of the five lists.
    symbolic::SymbolSet symbols() const override;
    // Substitutes in the five lists (shape, kernel_shape, strides, pads, dilations), nothing else.
    void replace(symbolic::Expression old_expression, symbolic::Expression new_expression) override;
    void replace(const symbolic::ExpressionMap& replacements) override;

    // "shape=[N, 3, 32, 32], kernel_shape=[3, 3], strides=[], pads=[], dilations=[], quant=Void": the
    // fixed quantization's name. std::invalid_argument "Invalid primitive type" for a value past 18.
    std::ostream& print_geometry(std::ostream& stream) const;

private:
    types::PrimitiveType fixed_quantization_;
    std::vector<symbolic::Expression> shape_;
    std::vector<symbolic::Expression> kernel_shape_;
    std::vector<symbolic::Expression> strides_;
    std::vector<symbolic::Expression> pads_;
    std::vector<symbolic::Expression> dilations_;
};

std::ostream& operator<<(std::ostream& stream, const SpatialTensorNode& node);

// The JSON keys that convolution and pooling share:
//   {"code": "ml::Conv", "shape": ["N", "3", "32", "32"], "kernel_shape": ["3", "3"], "strides": [],
//    "pads": [], "dilations": [], "result_quant": 14}
// Lists are arrays of expression texts, empty ones written as empty arrays; "result_quant" is the
// effective element type (the fixed one, else the memlets' common one), so a node read back has it fixed.
// On reading, "kernel_shape" and "debug_info" are required, the other lists and "result_quant" optional;
// every key goes through the checked readers, which name the node and the key.
class SpatialTensorNodeBaseSerializer : public serializer::LibraryNodeSerializer {
public:
    struct BaseDeser {
        std::vector<symbolic::Expression> shape;
        std::vector<symbolic::Expression> kernel_shape;
        std::vector<symbolic::Expression> strides;
        std::vector<symbolic::Expression> pads;
        std::vector<symbolic::Expression> dilations;
        types::PrimitiveType quantization = types::PrimitiveType::Void;
        DebugInfo debug_info;
    };

    // Writes "code", the five lists and "result_quant" into j. The node's memlets must agree on one
    // element type when no quantization is fixed (TensorNode::primitive_type's errors otherwise).
    static void fill_base_values(const SpatialTensorNode& node, nlohmann::json& j);
    static BaseDeser deserialize_base_values(const nlohmann::json& j);
};

}  // namespace krel::math::tensor
