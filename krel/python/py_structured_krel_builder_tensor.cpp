// The tensor adders of the Python builder: each appends one block holding one tensor library node, the
// access nodes of the named containers and the memlets that join them, every tensor memlet with an
// empty subset and the argument's Tensor as base type.
#include <string>
#include <tuple>
#include <vector>

#include "krel/builder/function_builder.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/traced_exception.h"
#include "krel/library_nodes/tensor/einsum_node.h"
#include "krel/python/py_structured_krel_builder.h"

namespace krel::python {

namespace {

std::vector<symbolic::Expression> parsed_indices(const std::vector<std::string>& texts) {
    std::vector<symbolic::Expression> result;
    result.reserve(texts.size());
    for (const std::string& text : texts) {
        result.push_back(symbolic::parse(text));
    }
    return result;
}

}  // namespace

void PyStructuredKRELBuilder::add_einsum(const std::vector<std::string>& inputs, const std::string& output,
                                         const std::vector<EinsumDim>& dims,
                                         const std::vector<std::string>& out_indices,
                                         const std::vector<std::vector<std::string>>& in_indices,
                                         const std::vector<const types::Tensor*>& input_types,
                                         const types::Tensor& output_type, const DebugInfo& debug_info) {
    using math::tensor::EinsumDimension;
    using math::tensor::EinsumNode;
    structured_control_flow::Sequence& sequence = current_sequence();
    if (input_types.size() != inputs.size()) {
        fail<InvalidKRELException>("add_einsum: " + std::to_string(inputs.size()) + " inputs but " +
                                   std::to_string(input_types.size()) + " input types");
    }
    if (in_indices.size() != inputs.size()) {
        fail<InvalidKRELException>("EinsumNode: Number of input containers != number of input indices");
    }
    std::vector<EinsumDimension> dimensions;
    for (const auto& [indvar, init, bound] : dims) {
        // The loop variables become containers of the generated code.
        builder::check_name(indvar, "Induction variable");
        dimensions.push_back(
            {symbolic::symbol(indvar), parse_symbolic_expression(init), parse_symbolic_expression(bound)});
    }
    const std::vector<symbolic::Expression> outputs = parsed_indices(out_indices);
    std::vector<std::vector<symbolic::Expression>> operands;
    for (const std::vector<std::string>& list : in_indices) {
        operands.push_back(parsed_indices(list));
    }
    std::vector<std::string> connectors;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        connectors.push_back("__einsum_in_" + std::to_string(i));
    }

    builder::StructuredKRELBuilder& builder = ir_builder();
    structured_control_flow::Block& block = builder.add_block(sequence, debug_info);
    EinsumNode& node = builder.add_library_node<EinsumNode>(block, debug_info, connectors, dimensions,
                                                            outputs, operands, true);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        builder.add_computational_memlet(block, builder.add_access(block, inputs[i], debug_info), node,
                                         connectors[i], {}, *input_types[i], debug_info);
    }
    builder.add_computational_memlet(block, builder.add_access(block, output, debug_info), node,
                                     EinsumNode::accumulator, {}, output_type, debug_info);
    builder.add_computational_memlet(block, static_cast<data_flow::CodeNode&>(node), EinsumNode::accumulator,
                                     builder.add_access(block, output, debug_info), {}, output_type,
                                     debug_info);
}

}  // namespace krel::python
