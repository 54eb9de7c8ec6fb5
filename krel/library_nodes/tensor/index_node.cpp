/*
 * Gathers elements of X at positions read from index tensors, and covers the node's shape
 * arithmetic, checks, lowering and JSON form. The constructor stores its numbers unchecked;
 * block_fault judges them alone and check_index adds the connected tensors. Both validate and
 * expand go through check_index, because output_shape does iterator arithmetic that needs a valid
 * block of dimensions. expand then builds one map per dimension of Y, with a block that loads the
 * indices followed by a block that copies the element. Inputs are addressed by position
 * throughout: Y is 0, X is 1 and index tensor k is k + 2.
 */
#include "krel/library_nodes/tensor/index_node.h"

#include <string>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/pointer_access_meta.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/tensor.h"
#include "krel/library_nodes/library_node_json.h"
#include "krel/library_nodes/tensor/map_nest.h"
#include "krel/library_nodes/tensor/tensor_overlap.h"
#include "krel/serializer/json_reading.h"

namespace krel::math::tensor {

namespace {

// The order is a contract with check_index, pointer_access_type and expand, which work with
// positions. Two index tensors give Y, X, I0, I1; a count of zero or less gives just Y and X, so a
// node with a bad count can be built and is rejected later by check_index.
std::vector<std::string> index_connectors(std::int64_t num_indices) {
    std::vector<std::string> connectors{"Y", "X"};
    for (std::int64_t k = 0; k < num_indices; ++k) {
        connectors.push_back("I" + std::to_string(k));
    }
    return connectors;
}

}  // namespace

// The list of outputs is empty because the result is written through the input connector "Y".
IndexNode::IndexNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                     data_flow::DataFlowGraph& parent, const std::vector<symbolic::Expression>& input_shape,
                     const std::vector<symbolic::Expression>& index_shape, std::int64_t dim_offset,
                     std::int64_t num_indices, const StringEnum& implementation_type)
    : TensorNode(element_id, debug_info, vertex, parent, LibraryNodeType_Index, {},
                 index_connectors(num_indices), implementation_type),
      input_shape_(input_shape), index_shape_(index_shape), dim_offset_(dim_offset),
      num_indices_(num_indices) {}

std::vector<symbolic::Expression>
IndexNode::output_shape(const std::vector<symbolic::Expression>& input_shape,
                        const std::vector<symbolic::Expression>& index_shape, std::int64_t dim_offset,
                        std::int64_t num_indices) {
    // Needs 0 <= dim_offset and dim_offset + num_indices <= rank, otherwise the iterators below
    // leave the vector. Input [A, B, C] with index shape [Q, R], offset 1 and one index tensor
    // gives [A, Q, R, C].
    const auto d = static_cast<long>(dim_offset);
    std::vector<symbolic::Expression> shape(input_shape.begin(), input_shape.begin() + d);
    // Inserted once however many index tensors there are, since they are all read at the same
    // position. In the example above, two index tensors would replace both B and C and give [A, Q,
    // R].
    shape.insert(shape.end(), index_shape.begin(), index_shape.end());
    shape.insert(shape.end(), input_shape.begin() + d + num_indices, input_shape.end());
    return shape;
}

std::vector<symbolic::Expression> IndexNode::output_shape() const {
    return output_shape(input_shape_, index_shape_, dim_offset_, num_indices_);
}

std::optional<std::string> IndexNode::block_fault(const std::vector<symbolic::Expression>& input_shape,
                                                  const std::vector<symbolic::Expression>& index_shape,
                                                  std::int64_t dim_offset, std::int64_t num_indices) {
    if (num_indices <= 0) {
        return "IndexNode: expected at least one index tensor but got " + std::to_string(num_indices);
    }
    if (index_shape.empty()) {
        return std::string("IndexNode: index_shape must not be empty");
    }
    const auto rank = static_cast<std::int64_t>(input_shape.size());
    // The comparison subtracts instead of adding dim_offset and num_indices, so large values
    // cannot overflow: by then dim_offset is known to lie in [0, rank]. With rank 3, offset 2 and
    // two index tensors, 2 > 1 reports the fault. An offset equal to the rank fails here too, as
    // num_indices is at least 1.
    if (dim_offset < 0 || dim_offset > rank || num_indices > rank - dim_offset) {
        return "IndexNode: indexed dimension block out of range. dim_offset: " + std::to_string(dim_offset) +
               " num_indices: " + std::to_string(num_indices) + " rank: " + std::to_string(rank);
    }
    return std::nullopt;
}

void IndexNode::check_index() const {
    // The numbers come first because output_shape below is only defined once they have passed.
    if (const std::optional<std::string> fault =
            block_fault(input_shape_, index_shape_, dim_offset_, num_indices_)) {
        throw InvalidKRELException(*fault);
    }
    const std::vector<symbolic::Expression> output = output_shape();
    for (std::size_t k = 0; k < inputs().size(); ++k) {
        const data_flow::Memlet* memlet = get_parent().in_edge_for_connector(*this, input(k));
        // A connector without an edge is no fault here; expand looks for missing edges itself.
        if (memlet == nullptr) {
            continue;
        }
        // The shape comparison needs a layout, so a memlet typed as a scalar or a plain pointer is
        // refused.
        const auto* tensor = dynamic_cast<const types::Tensor*>(&memlet->base_type());
        if (tensor == nullptr) {
            throw InvalidKRELException("On libNode #" + std::to_string(element_id()) + ": input " + input(k) +
                                       " must be a tensor, not " + memlet->base_type().print());
        }
        // Y is compared with the derived output shape, X with input_shape_ and each index tensor
        // with the one shared index_shape_.
        const std::vector<symbolic::Expression>& shape = k == 0   ? output
                                                         : k == 1 ? input_shape_
                                                                  : index_shape_;
        validate_shape_matches(shape, tensor->layout(), k == 0 ? "output" : k == 1 ? "input" : input(k));
    }
}

void IndexNode::validate(const Function& function) const {
    // Not TensorNode::validate: the index tensors are integers whatever X holds.
    CodeNode::validate(function);
    check_index();
}

void IndexNode::replace(symbolic::Expression old_expression, symbolic::Expression new_expression) {
    // Only the two shapes are symbolic. The offset and the count are plain integers, and the
    // output shape follows by itself because it is computed anew on each call.
    for (std::vector<symbolic::Expression>* shape : {&input_shape_, &index_shape_}) {
        for (symbolic::Expression& extent : *shape) {
            extent = symbolic::subs(extent, old_expression, new_expression);
        }
    }
}

void IndexNode::replace(const symbolic::ExpressionMap& replacements) {
    input_shape_ = symbolic::substitute(input_shape_, replacements);
    index_shape_ = symbolic::substitute(index_shape_, replacements);
}

std::unique_ptr<data_flow::DataFlowNode> IndexNode::clone(std::size_t element_id, graph::Vertex vertex,
                                                          data_flow::DataFlowGraph& parent) const {
    return std::make_unique<IndexNode>(element_id, debug_info(), vertex, parent, input_shape_, index_shape_,
                                       dim_offset_, num_indices_, data_flow::ImplementationType_NONE);
}

symbolic::SymbolSet IndexNode::symbols() const {
    symbolic::SymbolSet result;
    for (const std::vector<symbolic::Expression>* shape : {&input_shape_, &index_shape_}) {
        for (const symbolic::Expression& extent : *shape) {
            // An extent that is a plain number has no symbols to add, and a symbol used in several
            // extents appears once in the set.
            result.merge(symbolic::atoms(extent));
        }
    }
    return result;
}

data_flow::PointerAccessMetaHandle IndexNode::pointer_access_type(int input_index) const {
    if (input_index == 0) {
        // The write counts as full because the lowering's maps run over the whole output shape and
        // store one element at each position.
        return data_flow::PointerAccessMeta::create_full_write_only(symbolic::__nullptr__(), true);
    }
    // X sits at 1 and the index tensors at 2 to num_indices_ + 1, so two index tensors make 1 to 3
    // read-only. Other positions get an empty handle.
    if (input_index >= 1 && input_index <= num_indices_ + 1) {
        return data_flow::PointerAccessMeta::create_read_only(symbolic::__nullptr__(), true);
    }
    return data_flow::PointerAccessMetaHandle();
}

bool IndexNode::expand(passes::LibNodeExpander::ExpandContext& context, structured_control_flow::Block&) {
    const data_flow::DataFlowGraph& graph = get_parent();
    // An equal edge count together with the null test below means that every connector has exactly
    // one edge. The lowering relies on this when it takes base types from the memlets.
    if (graph.in_degree(*this) != inputs().size() || graph.out_degree(*this) != 0) {
        return context.unable();
    }
    const std::vector<const data_flow::Memlet*> memlets = graph.in_edges_by_connector(*this);
    for (const data_flow::Memlet* memlet : memlets) {
        if (memlet == nullptr) {
            return context.unable();
        }
    }
    // Throws on a bad shape instead of declining, so it comes after the tests that merely return
    // unable and before anything is requested from the context.
    check_index();
    std::vector<passes::LibNodeExpander::InputUse> uses(memlets.size(), input_use_read);
    // The other entries, X and the index tensors, keep the read default.
    uses[0] = input_use_write;
    // A value means the expansion has been decided there, and it is returned as the answer.
    // Without one, the direct lowering below goes ahead.
    if (const std::optional<bool> staged =
            expand_through_copies(*this, context, uses, SameViewReads::any_order)) {
        return *staged;
    }
    std::unique_ptr<passes::LibNodeExpander::AccessNodeExpand> expansion =
        context.replacement_requires_access_nodes(uses);
    // The last point at which the expansion can decline: from here on the replacement is built to
    // the end.
    if (expansion == nullptr) {
        return context.unable();
    }
    builder::StructuredKRELBuilder& builder = expansion->builder();
    const DebugInfo& info = debug_info();
    // The nest has one index variable per dimension of Y, in order. For Y of shape [A, Q, R, C],
    // with offset 1 and an index shape of two dimensions, variables 1 and 2 form index_subset,
    // while 0 and 3 address X directly.
    const MapNest nest = add_map_nest(*expansion, output_shape(), info);
    const auto d = static_cast<std::size_t>(dim_offset_);
    const std::size_t m = index_shape_.size();
    const std::vector<symbolic::Expression> index_subset(nest.indices.begin() + static_cast<long>(d),
                                                         nest.indices.begin() + static_cast<long>(d + m));
    const types::Scalar index_type(types::PrimitiveType::Int64);

    // The loads need a block before the copy, because the copy uses the loaded containers as
    // symbols in its memlet subset and they must hold their values by then.
    structured_control_flow::Block& loads = builder.add_block(*nest.body, info);
    std::vector<symbolic::Expression> source_subset(nest.indices.begin(),
                                                    nest.indices.begin() + static_cast<long>(d));
    for (std::int64_t k = 0; k < num_indices_; ++k) {
        const std::string name = builder.find_new_name("_idx" + std::to_string(k));
        builder.add_container(name, index_type, false, false);
        // Skips Y and X, which take the first two inputs.
        const auto input_index = static_cast<std::size_t>(k + 2);
        data_flow::AccessNode& source = expansion->add_indirect_read_access(loads, input_index);
        data_flow::AccessNode& target = builder.add_access(loads, name, info);
        auto& assign = builder.add_tasklet(loads, data_flow::TaskletCode::assign, "_out", {"_in"}, info);
        // Reads with the index tensor's own type while the target is Int64, so the index tensors
        // may have different integer types.
        builder.add_computational_memlet(loads, source, assign, "_in", index_subset,
                                         memlets[input_index]->base_type(), info);
        builder.add_computational_memlet(loads, assign, "_out", target, {}, index_type, info);
        // Pushed in order of k, so index tensor k selects along dimension dim_offset_ + k of X.
        source_subset.push_back(symbolic::symbol(name));
    }
    // The remaining variables address the dimensions of X behind the block. The subset now has d +
    // num_indices_ + (rank - d - num_indices_) entries, which is the rank of X.
    source_subset.insert(source_subset.end(), nest.indices.begin() + static_cast<long>(d + m),
                         nest.indices.end());

    structured_control_flow::Block& copy = builder.add_block(*nest.body, info);
    data_flow::AccessNode& x = expansion->add_indirect_read_access(copy, 1);
    data_flow::AccessNode& y = expansion->add_indirect_write_access(copy, 0);
    auto& assign = builder.add_tasklet(copy, data_flow::TaskletCode::assign, "_out", {"_in"}, info);
    builder.add_computational_memlet(copy, x, assign, "_in", source_subset, memlets[1]->base_type(), info);
    // Y takes all map variables unchanged, so each iteration writes an element of its own.
    builder.add_computational_memlet(copy, assign, "_out", y, nest.indices, memlets[0]->base_type(), info);
    return expansion->successfully_expanded();
}

nlohmann::json IndexNodeSerializer::serialize(const data_flow::LibraryNode& node) {
    // A cast to a reference: a node of another class raises std::bad_cast instead of giving null.
    const auto& index = dynamic_cast<const IndexNode&>(node);
    nlohmann::json j;
    j["code"] = index.code().value();
    j["input_shape"] = shape_to_json(index.input_shape());
    j["index_shape"] = shape_to_json(index.index_shape());
    j["dim_offset"] = index.dim_offset();
    j["num_indices"] = index.num_indices();
    return j;
}

data_flow::LibraryNode& IndexNodeSerializer::deserialize(const nlohmann::json& j,
                                                         builder::StructuredKRELBuilder& builder,
                                                         structured_control_flow::Block& block) {
    namespace reading = serializer::json_reading;
    serializer::require_library_node_code(j, LibraryNodeType_Index);
    const std::string element = serializer::library_node_element(j);
    const std::vector<symbolic::Expression> input_shape = shape_from_json(j, "input_shape", element);
    const std::vector<symbolic::Expression> index_shape = shape_from_json(j, "index_shape", element);
    // The whole 64-bit range is let through here, since the offset can only be judged against the
    // rank, which check_index does.
    const std::int64_t dim_offset = reading::integer_member(j, "dim_offset", element, INT64_MIN, INT64_MAX);
    // The count makes the connectors: a huge one would allocate without end.
    const std::int64_t num_indices = reading::integer_member(j, "num_indices", element, 1, 1024);
    const DebugInfo debug_info = serializer::library_node_debug_info(j);
    return builder.add_library_node<IndexNode>(block, debug_info, input_shape, index_shape, dim_offset,
                                               num_indices, data_flow::ImplementationType_NONE);
}

}  // namespace krel::math::tensor
