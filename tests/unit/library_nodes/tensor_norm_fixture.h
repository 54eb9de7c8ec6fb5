// What the normalisation tests share: a function "norm" whose arguments are one pointer per operand of one
// element type (X, V, M, G, B, Y), the scalar eps of that type and the Int64 extents N, C, H, W, and the
// block of one batch or layer normalisation node with its feeds, each operand a dense tensor of the shape
// the node asks for unless the case gives another type.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/tensor.h"
#include "krel/library_nodes/tensor/batch_norm_node.h"
#include "krel/library_nodes/tensor/layer_norm_node.h"
#include "krel/serializer/library_node_serializer.h"
#include "tensor_fixture.h"

namespace krel::math::tensor::tensor_testing::norm {

using krel::testing::LibraryNodeFeed;
using Shape = std::vector<symbolic::Expression>;

inline Shape shape_of(std::initializer_list<const char*> texts) {
    Shape result;
    for (const char* text : texts) {
        result.push_back(symbolic::parse(text));
    }
    return result;
}

inline std::shared_ptr<const types::IType> dense(PrimitiveType type, const Shape& shape) {
    return std::make_shared<types::Tensor>(types::Scalar(type), shape);
}

struct NormFunction {
    explicit NormFunction(PrimitiveType type = PrimitiveType::Float)
        : builder("norm", FunctionType_CPU), type(type) {
        for (const char* name : {"X", "V", "M", "G", "B", "Y"}) {
            builder.add_container(name, types::Pointer(types::Scalar(type)), true);
        }
        builder.add_container("eps", types::Scalar(type), true);
        for (const char* name : {"N", "C", "H", "W"}) {
            builder.add_container(name, types::Scalar(PrimitiveType::Int64), true);
        }
    }
    StructuredKREL& function() { return builder.subject(); }
    structured_control_flow::Sequence& root() { return builder.subject().root(); }

    // The node's feeds in connector order: Batch X, Var V, E M, Gamma G, Beta B, epsilon eps (or the
    // literal), B_out Y. `types_of` replaces an operand's memlet type, `left_out` leaves connectors open.
    BatchNormNode&
    add_batch_norm(const Shape& shape,
                   const std::map<std::string, std::shared_ptr<const types::IType>>& types_of = {},
                   const std::vector<std::string>& left_out = {}, const std::string& literal = "",
                   const DebugInfo& debug_info = DebugInfo()) {
        const Shape channels = shape.size() > 1 ? Shape{shape[1]} : shape;
        const std::vector<std::pair<std::string, std::string>> operands{
            {"Batch", "X"}, {"Var", "V"},       {"E", "M"},    {"Gamma", "G"},
            {"Beta", "B"},  {"epsilon", "eps"}, {"B_out", "Y"}};
        const std::vector<LibraryNodeFeed> feeds =
            feeds_of(operands, {"Batch", "B_out"}, shape, channels, types_of, left_out, literal);
        return krel::testing::add_library_node_block<BatchNormNode>(
            builder, root(), feeds, debug_info, TensorLayout(shape, {}, symbolic::zero()),
            PrimitiveType::Void, data_flow::ImplementationType_NONE);
    }

    // The node's feeds in connector order: X X, Gamma G, Beta B (each with its flag), epsilon eps (or the
    // literal), Y_out Y; Gamma and Beta dense over the last k extents.
    LayerNormNode&
    add_layer_norm(const Shape& shape, unsigned long k, bool affine, bool has_bias,
                   const std::map<std::string, std::shared_ptr<const types::IType>>& types_of = {},
                   const std::vector<std::string>& left_out = {}, const std::string& literal = "",
                   const DebugInfo& debug_info = DebugInfo()) {
        const Shape inner(shape.end() - static_cast<long>(std::min<unsigned long>(k, shape.size())),
                          shape.end());
        std::vector<std::pair<std::string, std::string>> operands{{"X", "X"}};
        if (affine) {
            operands.emplace_back("Gamma", "G");
        }
        if (has_bias) {
            operands.emplace_back("Beta", "B");
        }
        operands.emplace_back("epsilon", "eps");
        operands.emplace_back("Y_out", "Y");
        const std::vector<LibraryNodeFeed> feeds =
            feeds_of(operands, {"X", "Y_out"}, shape, inner, types_of, left_out, literal);
        return krel::testing::add_library_node_block<LayerNormNode>(
            builder, root(), feeds, debug_info, TensorLayout(shape, {}, symbolic::zero()),
            PrimitiveType::Void, k, affine, has_bias, data_flow::ImplementationType_NONE);
    }

    // The feeds of (connector, container) in order, `left_out` skipped: epsilon a scalar (or the literal),
    // the `whole` connectors dense over the shape, the others dense over `part`, unless `types_of` gives
    // the memlet type.
    std::vector<LibraryNodeFeed>
    feeds_of(const std::vector<std::pair<std::string, std::string>>& operands,
             const std::vector<std::string>& whole, const Shape& shape, const Shape& part,
             const std::map<std::string, std::shared_ptr<const types::IType>>& types_of,
             const std::vector<std::string>& left_out, const std::string& literal) const {
        const auto among = [](const std::vector<std::string>& names, const std::string& name) {
            return std::find(names.begin(), names.end(), name) != names.end();
        };
        std::vector<LibraryNodeFeed> feeds;
        for (const auto& [connector, container] : operands) {
            if (among(left_out, connector)) {
                continue;
            }
            std::shared_ptr<const types::IType> given =
                connector == "epsilon" ? krel::testing::shared_type(types::Scalar(type))
                                       : dense(type, among(whole, connector) ? shape : part);
            if (const auto found = types_of.find(connector); found != types_of.end()) {
                given = found->second;
            }
            const bool is_literal = connector == "epsilon" && !literal.empty();
            feeds.push_back({connector, is_literal ? literal : container, given, is_literal});
        }
        return feeds;
    }

    builder::StructuredKRELBuilder builder;
    PrimitiveType type;
};

// Offers the node its expansion as the pass does: true when expanded, empty when left in place.
inline std::optional<bool> expand_node(NormFunction& f, MathNode& node) {
    auto* block = dynamic_cast<structured_control_flow::Block*>(node.get_parent().get_parent());
    return passes::expansion::expand_single_math_node(f.builder, *block, node);
}

inline std::string document_of(NormFunction& f) {
    serializer::register_default_serializers();
    return serializer::JSONSerializer().serialize(f.function(), nullptr, nullptr).dump();
}

}  // namespace krel::math::tensor::tensor_testing::norm
