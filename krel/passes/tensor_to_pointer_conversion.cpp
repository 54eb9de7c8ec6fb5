/*
 * Handles each block in two phases: conversion_of works out the new base type and subset of each
 * tensor memlet into a list, then accept applies the list. The first phase writes nothing to the
 * graph, so an exception thrown there leaves the block as it was.
 */
#include "krel/passes/tensor_to_pointer_conversion.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/traced_exception.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/tensor.h"
#include "krel/library_nodes/tensor/tensor_node.h"

namespace krel::passes {

namespace {

// The memlet is borrowed from the graph, while the new type and subset are owned here, so they do
// not depend on the tensor type that is about to be replaced.
struct Conversion {
    data_flow::Memlet* memlet;
    std::unique_ptr<types::IType> base_type;
    std::vector<symbolic::Expression> subset;
};

// A tensor node that keeps its node form, printed by the dispatcher of its implementation type, reads the
// views of its operands itself (and validates them as tensors): its memlets stay as they are.
bool kept_for_its_dispatcher(const data_flow::DataFlowNode& end) {
    const auto* node = dynamic_cast<const math::tensor::TensorNode*>(&end);
    return node != nullptr && !(node->implementation_type() == data_flow::ImplementationType_NONE);
}

// The type of the memlet's data side: the source when it is an access node, else the destination.
const types::IType& data_side_type(const data_flow::Memlet& memlet, const Function& function) {
    const auto* access = dynamic_cast<const data_flow::AccessNode*>(&memlet.src());
    if (access == nullptr) {
        access = dynamic_cast<const data_flow::AccessNode*>(&memlet.dst());
    }
    if (access == nullptr) {
        throw Traced<std::invalid_argument>("TensorToPointerConversion: memlet #" +
                                            std::to_string(memlet.element_id()) + " joins no access node");
    }
    if (access->is_constant()) {
        return static_cast<const data_flow::ConstantNode&>(*access).type();
    }
    return function.type(access->data());
}

Conversion conversion_of(data_flow::Memlet& memlet, const types::Tensor& tensor, const Function& function) {
    // Looked up before a case is chosen, so a memlet with no access node at either end throws even
    // where this type is not used.
    const types::IType& data_type = data_side_type(memlet, function);
    const auto& shape = tensor.shape();
    if (shape.empty()) {
        return {&memlet, tensor.element_type().clone(), memlet.subset()};
    }
    const auto& subset = memlet.subset();
    // Must come after the zero-dimensional case, where an empty subset is normal and the element
    // type is wanted rather than the type of the data side.
    if (subset.empty()) {
        return {&memlet, data_type.clone(), {}};
    }
    const auto& strides = tensor.strides();
    // The loop below indexes subset and strides by the dimensions of shape; a shorter one would be
    // read past its end.
    if (subset.size() != shape.size() || strides.size() != shape.size()) {
        throw Traced<std::out_of_range>(
            "TensorToPointerConversion: memlet #" + std::to_string(memlet.element_id()) + " has " +
            std::to_string(subset.size()) + " indices and " + std::to_string(strides.size()) +
            " strides for a tensor of " + std::to_string(shape.size()) + " dimensions");
    }
    // With offset 2, strides {5, 1} and subset {3, 4} the index is 2 + 3*5 + 4*1 = 21. The sum is
    // built symbolically, so indices and strides may be symbols.
    symbolic::Expression linear = tensor.offset();
    for (std::size_t d = 0; d < shape.size(); ++d) {
        linear = symbolic::add(linear, symbolic::mul(subset[d], strides[d]));
    }
    return {&memlet, std::make_unique<types::Pointer>(tensor.element_type()), {linear}};
}

}  // namespace

TensorToPointerConversion::TensorToPointerConversion(builder::StructuredKRELBuilder& builder,
                                                     analysis::AnalysisManager& analysis_manager)
    : NonStoppingStructuredKRELVisitor(builder, analysis_manager) {}

bool TensorToPointerConversion::accept(structured_control_flow::Block& block) {
    const Function& function = builder_.subject();
    std::vector<Conversion> conversions;
    for (auto& memlet : block.dataflow().edges()) {
        // Both ends are tested because the tensor node can be the reader or the writer of the
        // memlet.
        if (memlet.base_type().type_id() == types::TypeID::Tensor && !kept_for_its_dispatcher(memlet.src()) &&
            !kept_for_its_dispatcher(memlet.dst())) {
            conversions.push_back(
                conversion_of(memlet, static_cast<const types::Tensor&>(memlet.base_type()), function));
        }
    }
    for (const auto& conversion : conversions) {
        conversion.memlet->set_subset(conversion.subset);
        conversion.memlet->set_base_type(*conversion.base_type);
    }
    return !conversions.empty();
}

}  // namespace krel::passes
