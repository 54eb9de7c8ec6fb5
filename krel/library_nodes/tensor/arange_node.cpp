/*
 * Fills a tensor with start + i * step, where i is the index along the first axis; elements that
 * differ only in later indices get the same value. The node stores just its shape, while the
 * output pointer and the scalars arrive through the inputs "_out", "_start", "_end" and "_step",
 * whose positions 0 to 3 are relied on throughout. expand() replaces the node by nested maps
 * around one block of tasklets and takes the extents from the shape, not from "_end". The
 * serializer keeps the code and the shape.
 */
#include "krel/library_nodes/tensor/arange_node.h"

#include <string>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/pointer_access_meta.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/scalar.h"
#include "krel/library_nodes/library_node_json.h"
#include "krel/serializer/json_reading.h"
#include "krel/serializer/json_serializer.h"

namespace krel::math::tensor {

namespace {

// validate() and expand() share this test, so the lowering accepts the same output types as
// validation.
bool is_arange_output_type(const types::IType& type) {
    return type.type_id() == types::TypeID::Tensor || type.type_id() == types::TypeID::Pointer;
}

// The lowering indexes by the first axis; a 0-d range has none.
void require_arange_dimension(const ArangeNode& node) {
    // With an empty shape, expand() would create no loop, leave its body pointer null and then
    // call front() on an empty index list.
    if (node.shape().empty()) {
        throw InvalidKRELException("On libNode #" + std::to_string(node.element_id()) +
                                   ": ArangeNode needs at least one dimension to fill along");
    }
}

}  // namespace

// The output list is empty because "_out" is a pointer handed in, as with the memory nodes.
// Changing the input order means changing validate(), pointer_access_type() and expand() too.
ArangeNode::ArangeNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                       data_flow::DataFlowGraph& parent, const std::vector<symbolic::Expression>& shape,
                       const StringEnum& implementation_type)
    : TensorNode(element_id, debug_info, vertex, parent, LibraryNodeType_Arange, {},
                 {"_out", "_start", "_end", "_step"}, implementation_type),
      shape_(shape) {}

void ArangeNode::validate(const Function& function) const {
    TensorNode::validate(function);
    const std::vector<const data_flow::Memlet*> memlets = get_parent().in_edges_by_connector(*this);
    // The second bound keeps input(k) within the connector list. A connector without an edge has a
    // null entry and is skipped by this loop.
    for (std::size_t k = 0; k < memlets.size() && k < inputs().size(); ++k) {
        if (memlets[k] == nullptr) {
            continue;
        }
        const types::IType& type = memlets[k]->base_type();
        // Position 0 is the output and takes a tensor or a pointer; positions 1 to 3 take scalars.
        // A pointer at "_step" (k = 3) is therefore refused, with the connector named in the
        // message.
        const bool accepted = k == 0 ? is_arange_output_type(type) : type.type_id() == types::TypeID::Scalar;
        if (!accepted) {
            throw InvalidKRELException("ArangeNode: " + input(k) + " input must be of " +
                                       (k == 0 ? "tensor or pointer" : "scalar") +
                                       " type. Found type: " + type.print());
        }
    }
    // This comes last, so a wrongly typed input is reported before a missing dimension.
    require_arange_dimension(*this);
}

void ArangeNode::replace(symbolic::Expression old_expression, symbolic::Expression new_expression) {
    for (symbolic::Expression& extent : shape_) {
        extent = symbolic::subs(extent, old_expression, new_expression);
    }
}

void ArangeNode::replace(const symbolic::ExpressionMap& replacements) {
    // The whole map is applied at once. With N -> M and M -> N, the shape (N, M) becomes (M, N);
    // one pair after the other would give (M, M) and then (N, N).
    shape_ = symbolic::substitute(shape_, replacements);
}

std::unique_ptr<data_flow::DataFlowNode> ArangeNode::clone(std::size_t element_id, graph::Vertex vertex,
                                                           data_flow::DataFlowGraph& parent) const {
    // Unlike the clones of ExpressionsNode, this copy keeps the implementation type of its source.
    return std::make_unique<ArangeNode>(element_id, debug_info(), vertex, parent, shape_,
                                        implementation_type());
}

// Only symbols in the extents are listed; start, end and step reach the node through memlets and
// are no part of its expressions.
symbolic::SymbolSet ArangeNode::symbols() const {
    symbolic::SymbolSet result;
    for (const symbolic::Expression& extent : shape_) {
        result.merge(symbolic::atoms(extent));
    }
    return result;
}

data_flow::PointerAccessMetaHandle ArangeNode::pointer_access_type(int input_index) const {
    if (input_index == 0) {
        // The node holds no byte count, so symbolic::__nullptr__() stands where MemcpyNode passes
        // its count.
        return data_flow::PointerAccessMeta::create_full_write_only(symbolic::__nullptr__(), true);
    }
    if (input_index >= 1 && input_index <= 3) {
        return data_flow::PointerAccessMeta::create_read_only(symbolic::__nullptr__(), true);
    }
    return data_flow::PointerAccessMetaHandle();
}

bool ArangeNode::expand(passes::LibNodeExpander::ExpandContext& context, structured_control_flow::Block&) {
    const data_flow::DataFlowGraph& graph = get_parent();
    // All four inputs have to be connected, "_end" included, although its value is not used by the
    // lowering.
    if (graph.in_degree(*this) != 4 || graph.out_degree(*this) != 0) {
        return context.unable();
    }
    const std::vector<const data_flow::Memlet*> memlets = graph.in_edges_by_connector(*this);
    // The entry for "_end" (index 2) is not tested because nothing below dereferences it.
    if (memlets.size() != 4 || memlets[0] == nullptr || memlets[1] == nullptr || memlets[3] == nullptr) {
        return context.unable();
    }
    const data_flow::Memlet& out = *memlets[0];
    const data_flow::Memlet& start = *memlets[1];
    const data_flow::Memlet& step = *memlets[3];
    // A missing dimension throws, whereas unsuitable wiring or an unsuitable output type only
    // declines the expansion.
    require_arange_dimension(*this);
    if (!is_arange_output_type(out.base_type())) {
        return context.unable();
    }
    // The uses are listed in input order, so 0, 1 and 3 in the access calls below mean "_out",
    // "_start" and "_step". The checks that can decline are all finished before the first
    // container or loop is made.
    std::unique_ptr<passes::LibNodeExpander::AccessNodeExpand> expansion =
        context.replacement_requires_access_nodes(
            {input_use_write, input_use_read, input_use_unused, input_use_read});
    if (expansion == nullptr) {
        return context.unable();
    }
    builder::StructuredKRELBuilder& builder = expansion->builder();
    const DebugInfo& info = debug_info();

    std::vector<symbolic::Expression> indices;
    structured_control_flow::Sequence* body = nullptr;
    for (std::size_t k = 0; k < shape_.size(); ++k) {
        // A fresh name per axis keeps the index apart from containers that already exist, such as
        // those of an earlier expansion.
        const std::string name = builder.find_new_name("_i" + std::to_string(k));
        builder.add_container(name, types::Scalar(types::PrimitiveType::Int64), false, false);
        const symbolic::Symbol index = symbolic::symbol(name);
        // The extent is exclusive: 4 gives the indices 0 to 3, and an extent of 0 gives no
        // iteration.
        const symbolic::Condition condition = symbolic::Lt(index, shape_[k]);
        const symbolic::Expression update = symbolic::add(index, symbolic::one());
        const auto schedule = structured_control_flow::ScheduleType_Sequential::create();
        // The first axis puts its loop in the place of the node; each later axis nests a map in
        // the body of the one before. Shape (4, 3) gives an outer map of 4 iterations around an
        // inner map of 3, and body ends as the innermost sequence.
        body =
            k == 0
                ? &expansion
                       ->replace_with_structured_loop(passes::LibNodeExpander::AccessNodeExpand::LoopType_Map,
                                                      index, condition, symbolic::zero(), update, schedule)
                       .root()
                : &builder.add_map(*body, index, condition, symbolic::zero(), update, schedule, DebugInfo())
                       .root();
        indices.push_back(index);
    }
    // The shape is known to be non-empty here, so body points to a real sequence.
    structured_control_flow::Block& block = builder.add_block(*body, info);
    data_flow::AccessNode& written = expansion->add_indirect_write_access(block, 0);
    data_flow::AccessNode& first = expansion->add_indirect_read_access(block, 1);
    data_flow::AccessNode& stride = expansion->add_indirect_read_access(block, 3);
    const types::PrimitiveType element = out.base_type().primitive_type();
    const types::Scalar element_type(element);
    const types::Scalar index_type(types::PrimitiveType::Int64);
    // Only the first index enters the value, while the write below uses all of them. With shape
    // (2, 3), start 5 and step 2, row 0 holds 5, 5, 5 and row 1 holds 7, 7, 7.
    data_flow::AccessNode& outer = builder.add_access(block, indices.front()->__str__(), info);

    // The index is an Int64, so it is first assigned to a container of the element type, which
    // gives the floating-point tasklet an operand of that type. With start 0.5, step 0.25 and i =
    // 3 the result is 0.25 * 3 + 0.5 = 1.25.
    if (is_floating_type(element)) {
        const std::string cast_name = builder.find_new_name("_i_cast");
        builder.add_container(cast_name, element_type, false, false);
        data_flow::AccessNode& cast = builder.add_access(block, cast_name, info);
        auto& assign = builder.add_tasklet(block, data_flow::TaskletCode::assign, "_out", {"_in"}, info);
        builder.add_computational_memlet(block, outer, assign, "_in", {}, index_type, info);
        builder.add_computational_memlet(block, assign, "_out", cast, {}, element_type, info);
        auto& fma = builder.add_tasklet(block, data_flow::TaskletCode::fp_fma, "_out",
                                        {"_step", "_i", "_start"}, info);
        builder.add_computational_memlet(block, stride, fma, "_step", {}, step.base_type(), info);
        builder.add_computational_memlet(block, cast, fma, "_i", {}, element_type, info);
        builder.add_computational_memlet(block, first, fma, "_start", {}, start.base_type(), info);
        builder.add_computational_memlet(block, fma, "_out", written, indices, out.base_type(), info);
    } else {
        // Integers take two tasklets joined by a temporary of the element type, and the index is
        // used without a cast. With start 10, step -2 and i = 3 the temporary holds -6 and the
        // element becomes 4.
        const std::string product_name = builder.find_new_name("_arange_tmp");
        builder.add_container(product_name, element_type, false, false);
        data_flow::AccessNode& product = builder.add_access(block, product_name, info);
        auto& multiply =
            builder.add_tasklet(block, data_flow::TaskletCode::int_mul, "_out", {"_step", "_i"}, info);
        builder.add_computational_memlet(block, stride, multiply, "_step", {}, step.base_type(), info);
        builder.add_computational_memlet(block, outer, multiply, "_i", {}, index_type, info);
        builder.add_computational_memlet(block, multiply, "_out", product, {}, element_type, info);
        auto& add =
            builder.add_tasklet(block, data_flow::TaskletCode::int_add, "_out", {"_tmp", "_start"}, info);
        builder.add_computational_memlet(block, product, add, "_tmp", {}, element_type, info);
        builder.add_computational_memlet(block, first, add, "_start", {}, start.base_type(), info);
        builder.add_computational_memlet(block, add, "_out", written, indices, out.base_type(), info);
    }
    return expansion->successfully_expanded();
}

nlohmann::json ArangeNodeSerializer::serialize(const data_flow::LibraryNode& node) {
    const auto& arange = dynamic_cast<const ArangeNode&>(node);
    nlohmann::json j;
    j["code"] = arange.code().value();
    // Creating the array first makes an empty shape serialize as [] and not as null.
    j["shape"] = nlohmann::json::array();
    for (const symbolic::Expression& extent : arange.shape()) {
        j["shape"].push_back(serializer::JSONSerializer::expression(extent));
    }
    return j;
}

data_flow::LibraryNode& ArangeNodeSerializer::deserialize(const nlohmann::json& j,
                                                          builder::StructuredKRELBuilder& builder,
                                                          structured_control_flow::Block& block) {
    namespace reading = serializer::json_reading;
    serializer::require_library_node_code(j, LibraryNodeType_Arange);
    // This text identifies the node in the errors raised while its members are read.
    const std::string element = serializer::library_node_element(j);
    std::vector<symbolic::Expression> shape;
    for (const nlohmann::json& entry : reading::array_member(j, "shape", element)) {
        // Entries are appended in file order, which is the axis order; the first one is the axis
        // the values run along.
        shape.push_back(reading::expression_entry(entry, "shape", element));
    }
    const DebugInfo debug_info = serializer::library_node_debug_info(j);
    // serialize() writes no implementation type, and the rebuilt node gets the empty one.
    return builder.add_library_node<ArangeNode>(block, debug_info, shape, data_flow::ImplementationType_NONE);
}

}  // namespace krel::math::tensor
