/*
 * Copies a strided range along one dimension of X into Y by lowering to a map nest over Y with a
 * single assignment, and moves the node to and from JSON. bounds_fault judges the integers and the
 * sliced extent alone; check_slice adds the shapes of the connected tensors, and both validate and
 * expand go through it. The bounds must pass before output_shape is called, which indexes and
 * divides without testing. Y is operand 0 and X operand 1 in the connectors, memlets, uses and
 * accesses alike.
 */
#include "krel/library_nodes/tensor/slice_node.h"

#include <string>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/types/tensor.h"
#include "krel/library_nodes/library_node_json.h"
#include "krel/library_nodes/tensor/connected_tensor.h"
#include "krel/library_nodes/tensor/map_nest.h"
#include "krel/library_nodes/tensor/tensor_overlap.h"
#include "krel/serializer/json_reading.h"

namespace krel::math::tensor {

// The output list is empty and Y is an input connector, because the node writes through the tensor
// that enters there. Nothing is tested here, so a node with bad bounds can exist until check_slice
// runs.
SliceNode::SliceNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                     data_flow::DataFlowGraph& parent, const std::vector<symbolic::Expression>& input_shape,
                     std::int64_t dim, std::int64_t start, std::int64_t end, std::int64_t step,
                     const StringEnum& implementation_type)
    : TensorNode(element_id, debug_info, vertex, parent, LibraryNodeType_Slice, {}, {"Y", "X"},
                 implementation_type),
      input_shape_(input_shape), dim_(dim), start_(start), end_(end), step_(step) {}

// Takes the shape by value and changes one extent of that copy. With start 2, end 7 and step 2 the
// count is (7 - 2 - 1) / 2 + 1 = 3, for the elements 2, 4 and 6. An empty range needs its own
// case: -1 / 2 truncates to 0, and the formula would give 1.
std::vector<symbolic::Expression> SliceNode::output_shape(std::vector<symbolic::Expression> input_shape,
                                                          std::int64_t dim, std::int64_t start,
                                                          std::int64_t end, std::int64_t step) {
    // ceil((end - start) / step) without end - start + step - 1, which overflows for an end near the top
    // of the range.
    input_shape[static_cast<std::size_t>(dim)] =
        symbolic::integer(end == start ? 0 : (end - start - 1) / step + 1);
    return input_shape;
}

std::vector<symbolic::Expression> SliceNode::output_shape() const {
    return output_shape(input_shape_, dim_, start_, end_, step_);
}

// The order matters: dim is tested before it indexes input_shape, and a rank of 0 fails there for
// every dim. Once these tests pass, output_shape can neither divide by zero nor overflow in end -
// start, since 0 <= start <= end.
std::optional<std::string> SliceNode::bounds_fault(const std::vector<symbolic::Expression>& input_shape,
                                                   std::int64_t dim, std::int64_t start, std::int64_t end,
                                                   std::int64_t step) {
    const auto rank = static_cast<std::int64_t>(input_shape.size());
    if (dim < 0 || dim >= rank) {
        return "SliceNode: dim out of range. dim: " + std::to_string(dim) + " rank: " + std::to_string(rank);
    }
    if (step <= 0) {
        return "SliceNode: step must be positive but got " + std::to_string(step);
    }
    if (start < 0 || start > end) {
        return "SliceNode: expected 0 <= start <= end but got start: " + std::to_string(start) +
               " end: " + std::to_string(end);
    }
    // A copy past a constant extent reads past X; a symbolic extent is the front end's promise.
    const symbolic::Expression& extent = input_shape[static_cast<std::size_t>(dim)];
    // An extent of 8 leaves a rest of zero and the constant 8, so an end of 8 passes and 9 is
    // refused. For N + 4 the rest is N, and the comparison is skipped.
    const auto [rest, constant] = symbolic::split_integer_offset(extent);
    if (symbolic::eq(rest, symbolic::zero()) && constant < end) {
        return "SliceNode: end " + std::to_string(end) + " is beyond the extent " + extent->__str__() +
               " of dimension " + std::to_string(dim);
    }
    return std::nullopt;
}

void SliceNode::check_slice() const {
    if (const std::optional<std::string> fault = bounds_fault(input_shape_, dim_, start_, end_, step_)) {
        throw InvalidKRELException(*fault);
    }
    // output_shape() is evaluated for this list, so the bounds test above has to come first. Only
    // connected operands are compared; expand makes sure that both are there before it calls this.
    for (const auto& [connector, shape] :
         {std::pair{input(1), input_shape_}, std::pair{input(0), output_shape()}}) {
        const data_flow::Memlet* memlet = get_parent().in_edge_for_connector(*this, connector);
        if (memlet == nullptr) {
            continue;
        }
        const auto* tensor = dynamic_cast<const types::Tensor*>(&memlet->base_type());
        if (tensor == nullptr) {
            throw InvalidKRELException("On libNode #" + std::to_string(element_id()) + ": input " +
                                       connector + " must be a tensor, not " + memlet->base_type().print());
        }
        validate_shape_matches(shape, tensor->layout(), connector == "X" ? "input" : "output");
    }
}

void SliceNode::validate(const Function& function) const {
    TensorNode::validate(function);
    check_slice();
}

// Only the extents can hold symbols; dim, start, end and step are plain integers and need no
// substitution.
void SliceNode::replace(symbolic::Expression old_expression, symbolic::Expression new_expression) {
    for (symbolic::Expression& extent : input_shape_) {
        extent = symbolic::subs(extent, old_expression, new_expression);
    }
}

void SliceNode::replace(const symbolic::ExpressionMap& replacements) {
    input_shape_ = symbolic::substitute(input_shape_, replacements);
}

std::unique_ptr<data_flow::DataFlowNode> SliceNode::clone(std::size_t element_id, graph::Vertex vertex,
                                                          data_flow::DataFlowGraph& parent) const {
    return std::make_unique<SliceNode>(element_id, debug_info(), vertex, parent, input_shape_, dim_, start_,
                                       end_, step_, data_flow::ImplementationType_NONE);
}

symbolic::SymbolSet SliceNode::symbols() const {
    symbolic::SymbolSet result;
    for (const symbolic::Expression& extent : input_shape_) {
        result.merge(symbolic::atoms(extent));
    }
    return result;
}

data_flow::PointerAccessMetaHandle SliceNode::pointer_access_type(int input_index) const {
    return result_then_source_access(input_index);
}

bool SliceNode::expand(passes::LibNodeExpander::ExpandContext& context, structured_control_flow::Block&) {
    const data_flow::DataFlowGraph& graph = get_parent();
    // Both tensors enter the node, so a fully wired one has two incoming edges and no outgoing
    // edge. The memlets are tested as well, because the edge count alone does not show that each
    // connector has one.
    if (graph.in_degree(*this) != 2 || graph.out_degree(*this) != 0) {
        return context.unable();
    }
    const std::vector<const data_flow::Memlet*> memlets = graph.in_edges_by_connector(*this);
    if (memlets.size() != 2 || memlets[0] == nullptr || memlets[1] == nullptr) {
        return context.unable();
    }
    // Throws on a fault instead of returning unable. It stays ahead of the staged copies and the
    // grant, so that a throw cannot leave the node half replaced.
    check_slice();
    const data_flow::Memlet& y = *memlets[0];
    const data_flow::Memlet& x = *memlets[1];
    const std::vector<passes::LibNodeExpander::InputUse> uses{input_use_write, input_use_read};
    // A value here means that the expansion is already decided, and it is returned as it is, even
    // when false. Only an empty optional goes on to the direct nest below.
    if (const std::optional<bool> staged =
            expand_through_copies(*this, context, uses, SameViewReads::element_wise)) {
        return *staged;
    }
    std::unique_ptr<passes::LibNodeExpander::AccessNodeExpand> expansion =
        context.replacement_requires_access_nodes(uses);
    if (expansion == nullptr) {
        return context.unable();
    }
    builder::StructuredKRELBuilder& builder = expansion->builder();
    // The nest runs over Y's shape, so each iteration writes one element of Y; an empty slice
    // gives the sliced dimension the extent 0.
    const MapNest nest = add_map_nest(*expansion, output_shape(), debug_info());
    structured_control_flow::Block& block = builder.add_block(*nest.body, debug_info());
    data_flow::AccessNode& source = expansion->add_indirect_read_access(block, 1);
    data_flow::AccessNode& target = expansion->add_indirect_write_access(block, 0);
    std::vector<symbolic::Expression> source_subset = nest.indices;
    const auto d = static_cast<std::size_t>(dim_);
    // Position i of Y reads start + i * step of X: with start 2 and step 2, the positions 0, 1 and
    // 2 read 2, 4 and 6. The last one stays below end because of how output_shape rounds. The
    // other dimensions keep their index.
    source_subset[d] =
        symbolic::add(symbolic::integer(start_), symbolic::mul(nest.indices[d], symbolic::integer(step_)));
    auto& assign = builder.add_tasklet(block, data_flow::TaskletCode::assign, "_out", {"_in"}, debug_info());
    builder.add_computational_memlet(block, source, assign, "_in", source_subset, x.base_type(),
                                     debug_info());
    builder.add_computational_memlet(block, assign, "_out", target, nest.indices, y.base_type(),
                                     debug_info());
    return expansion->successfully_expanded();
}

nlohmann::json SliceNodeSerializer::serialize(const data_flow::LibraryNode& node) {
    const auto& slice = dynamic_cast<const SliceNode&>(node);
    nlohmann::json j;
    j["code"] = slice.code().value();
    j["input_shape"] = shape_to_json(slice.input_shape());
    j["dim"] = slice.dim();
    j["start"] = slice.start();
    j["end"] = slice.end();
    j["step"] = slice.step();
    return j;
}

data_flow::LibraryNode& SliceNodeSerializer::deserialize(const nlohmann::json& j,
                                                         builder::StructuredKRELBuilder& builder,
                                                         structured_control_flow::Block& block) {
    namespace reading = serializer::json_reading;
    serializer::require_library_node_code(j, LibraryNodeType_Slice);
    const std::string element = serializer::library_node_element(j);
    const std::vector<symbolic::Expression> shape = shape_from_json(j, "input_shape", element);
    std::int64_t values[4];
    const char* keys[] = {"dim", "start", "end", "step"};
    // The order of the keys must match the constructor's parameters, as the values are passed on
    // by position. The full 64-bit range is accepted, so a negative dim or a step of 0 is read
    // here and left to check_slice.
    for (int k = 0; k < 4; ++k) {
        values[k] = reading::integer_member(j, keys[k], element, INT64_MIN, INT64_MAX);
    }
    // The last read from the object comes before the node is added, so a malformed object leaves
    // the block as it was.
    const DebugInfo debug_info = serializer::library_node_debug_info(j);
    return builder.add_library_node<SliceNode>(block, debug_info, shape, values[0], values[1], values[2],
                                               values[3], data_flow::ImplementationType_NONE);
}

}  // namespace krel::math::tensor
