/*
 * Fills Y element by element from X1 where the mask is true and from X2 where it is false, with
 * sources that may broadcast. broadcasts_into holds the shape rule, operands_fault adds the
 * element type rules, and check_operands applies both after matching the stored layouts with the
 * connected memlets. expand runs those checks first and then builds a loop nest over Y that loads
 * the mask element into a scalar and branches on it. The order Mask, X1, X2, Y is shared by the
 * connectors, the layout arrays, the uses and the access indices, so a change to it must be made
 * in all of them.
 */
#include "krel/library_nodes/tensor/conditional_copy_node.h"

#include <sstream>
#include <string>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/types/scalar.h"
#include "krel/library_nodes/library_node_json.h"
#include "krel/library_nodes/tensor/connected_tensor.h"
#include "krel/library_nodes/tensor/map_nest.h"
#include "krel/library_nodes/tensor/tensor_overlap.h"
#include "krel/serializer/json_reading.h"

namespace krel::math::tensor {

namespace scf = structured_control_flow;

namespace {

// The position in this list is the operand's index elsewhere: 0 to 2 are the sources and 3 is Y.
const char* const conditional_copy_connectors[] = {"Mask", "X1", "X2", "Y"};

// The subset that reads a broadcasting source at the indices of the target: 0 along its extents of 1.
std::vector<symbolic::Expression> broadcast_source_subset(const TensorLayout& layout,
                                                          const std::vector<symbolic::Expression>& indices) {
    // A layout [1,6] read at indices (i, j) gives (0, j), and a scalar gives an empty subset. The
    // source must otherwise have as many axes as there are indices, which check_operands ensures
    // before expansion.
    std::vector<symbolic::Expression> subset;
    for (std::size_t k = 0; k < layout.shape().size(); ++k) {
        subset.push_back(symbolic::eq(layout.shape()[k], symbolic::one()) ? symbolic::zero() : indices[k]);
    }
    return subset;
}

}  // namespace

// Y is passed as the last input connector and the output list is empty, although the node writes
// through Y.
ConditionalTensorCopyNode::ConditionalTensorCopyNode(
    std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
    data_flow::DataFlowGraph& parent, const TensorLayout& layout_mask, const TensorLayout& layout_x1,
    const TensorLayout& layout_x2, const TensorLayout& layout_y, const StringEnum& implementation_type)
    : TensorNode(element_id, debug_info, vertex, parent, LibraryNodeType_ConditionalCopy, {},
                 {"Mask", "X1", "X2", "Y"}, implementation_type),
      layout_mask_(layout_mask), layout_x1_(layout_x1), layout_x2_(layout_x2), layout_y_(layout_y) {}

// [1,6] and [4,1] broadcast into [4,6], but [6] does not: apart from scalars the ranks must be
// equal, and no leading axes are supplied as NumPy would do. The relation has a direction, so
// [4,6] does not broadcast into [1,6].
bool ConditionalTensorCopyNode::broadcasts_into(const TensorLayout& source, const TensorLayout& target) {
    // Scalars are accepted before the rank comparison, which would refuse them for a target with
    // axes.
    if (source.is_scalar()) {
        return true;
    }
    if (source.shape().size() != target.shape().size()) {
        return false;
    }
    for (std::size_t k = 0; k < source.shape().size(); ++k) {
        // An extent passes if it equals the target's or is one. Symbolic extents are compared as
        // expressions, without values for their symbols.
        if (!symbolic::eq(source.shape()[k], target.shape()[k]) &&
            !symbolic::eq(source.shape()[k], symbolic::one())) {
            return false;
        }
    }
    return true;
}

namespace {

std::string conditional_copy_mismatch(const TensorLayout& source, const TensorLayout& target) {
    return "ConditionalTensorCopyNode: Shapes mismatch: " + source.toStr() + " != " + target.toStr();
}

}  // namespace

// Accepts broadcasting sources as well as equal shapes. It is the throwing form of the shape test
// in operands_fault and gives the same message.
void ConditionalTensorCopyNode::validate_equal_shapes(const TensorLayout& source,
                                                      const TensorLayout& target) const {
    if (!broadcasts_into(source, target)) {
        throw InvalidKRELException(conditional_copy_mismatch(source, target));
    }
}

// Works on tensor types alone and reports the first fault found: shapes, then the mask's element
// type, then the value types.
std::optional<std::string> ConditionalTensorCopyNode::operands_fault(const types::Tensor& mask,
                                                                     const types::Tensor& x1,
                                                                     const types::Tensor& x2,
                                                                     const types::Tensor& y) {
    // Each source is held against Y and not against the other sources, so a [4,1] mask and a [1,6]
    // X1 fit together with a [4,6] Y. Y itself is not stretched to fit a larger source.
    for (const types::Tensor* source : {&mask, &x1, &x2}) {
        if (!broadcasts_into(source->layout(), y.layout())) {
            return conditional_copy_mismatch(source->layout(), y.layout());
        }
    }
    if (mask.primitive_type() != types::PrimitiveType::Bool) {
        return "ConditionalTensorCopyNode: Expected a boolean element type for tensor type at connector "
               "'Mask' but "
               "got: " +
               mask.element_type().print();
    }
    // The lowering moves values with plain assign tasklets, so X1 and X2 must already have Y's
    // element type.
    if (x1.primitive_type() != y.primitive_type() || x2.primitive_type() != y.primitive_type()) {
        return "ConditionalTensorCopyNode: Expected the same primitive types but got: " +
               x1.element_type().print() + ", " + x2.element_type().print() + ", and " +
               y.element_type().print();
    }
    return std::nullopt;
}

// Goes from the graph to the types: no outputs, a memlet on each connector, tensor types, layouts
// equal to the stored ones, and last the rules between the operands. Each stage relies on the ones
// before it.
void ConditionalTensorCopyNode::check_operands() const {
    const data_flow::DataFlowGraph& graph = get_parent();
    if (graph.out_degree(*this) != 0) {
        throw InvalidKRELException("ConditionalTensorCopyNode: Expected no outputs but got: " +
                                   std::to_string(graph.out_degree(*this)));
    }
    const std::string owner = "ConditionalTensorCopyNode";
    // The results are dropped because this pass looks for missing memlets alone. It runs before
    // the types are read, so a missing memlet on Y is reported ahead of a wrong type on Mask.
    for (const char* connector : conditional_copy_connectors) {
        connected_memlet(*this, connector, owner);
    }
    const types::Tensor* tensors[4];
    for (std::size_t k = 0; k < 4; ++k) {
        tensors[k] = &connected_tensor(*this, conditional_copy_connectors[k], owner);
    }
    // Must list the layouts in the order of conditional_copy_connectors, since k indexes both.
    const TensorLayout* layouts[] = {&layout_mask_, &layout_x1_, &layout_x2_, &layout_y_};
    for (std::size_t k = 0; k < 4; ++k) {
        // expand takes its loop bounds and broadcast subsets from the stored layouts but its
        // memlet types from the edges, so a difference between the two has to be refused.
        if (!(tensors[k]->layout() == *layouts[k])) {
            throw InvalidKRELException(
                owner + ": Provided tensor layout does not match the memlet tensor type for connector '" +
                conditional_copy_connectors[k] + "': " + tensors[k]->layout().toStr() +
                " != " + layouts[k]->toStr());
        }
    }
    // The tensors come from the edges, and the loop above has shown their layouts equal to the
    // stored ones, so this covers both.
    if (const std::optional<std::string> fault =
            operands_fault(*tensors[0], *tensors[1], *tensors[2], *tensors[3])) {
        throw InvalidKRELException(*fault);
    }
}

void ConditionalTensorCopyNode::validate(const Function&) const {
    check_operands();
}

void ConditionalTensorCopyNode::replace(symbolic::Expression old_expression,
                                        symbolic::Expression new_expression) {
    // All four layouts take part: Y's shape bounds the loops, and the others decide which source
    // axes are read at 0.
    for (TensorLayout* layout : {&layout_mask_, &layout_x1_, &layout_x2_, &layout_y_}) {
        layout->replace_symbols(old_expression, new_expression);
    }
}

void ConditionalTensorCopyNode::replace(const symbolic::ExpressionMap& replacements) {
    for (TensorLayout* layout : {&layout_mask_, &layout_x1_, &layout_x2_, &layout_y_}) {
        layout->replace_symbols(replacements);
    }
}

std::unique_ptr<data_flow::DataFlowNode>
ConditionalTensorCopyNode::clone(std::size_t element_id, graph::Vertex vertex,
                                 data_flow::DataFlowGraph& parent) const {
    return std::make_unique<ConditionalTensorCopyNode>(element_id, debug_info(), vertex, parent, layout_mask_,
                                                       layout_x1_, layout_x2_, layout_y_,
                                                       data_flow::ImplementationType_NONE);
}

std::string ConditionalTensorCopyNode::toStr() const {
    std::ostringstream text;
    text << "ConditionalTensorCopyNode(shape: ";
    // Only Y's shape is printed, which is also the shape of the loop nest.
    TensorLayout::emit_symbolic_list(text, layout_y_.shape());
    text << ")";
    return text.str();
}

symbolic::SymbolSet ConditionalTensorCopyNode::symbols() const {
    symbolic::SymbolSet result;
    for (const TensorLayout* layout : {&layout_mask_, &layout_x1_, &layout_x2_, &layout_y_}) {
        layout->collect_symbols(result);
    }
    return result;
}

// Indices 0, 1 and 2 are Mask, X1 and X2. Index 3, which is Y, and anything above it are ignored,
// and the memlet on the edge is left as it is.
void ConditionalTensorCopyNode::rebind_operand_layout(std::size_t input, const TensorLayout& layout) {
    TensorLayout* layouts[] = {&layout_mask_, &layout_x1_, &layout_x2_};
    if (input < 3) {
        *layouts[input] = layout;
    }
}

// Choosing and copying an element counts as no floating-point work.
symbolic::Expression ConditionalTensorCopyNode::flop() const {
    return symbolic::zero();
}

bool ConditionalTensorCopyNode::expand(passes::LibNodeExpander::ExpandContext& context, scf::Block&) {
    // A source with more axes than Y, or any other fault, is refused here before anything is built.
    check_operands();
    // One use per connector in connector order. The numbers given to add_scalar_input_access below
    // refer to the same positions.
    const std::vector<passes::LibNodeExpander::InputUse> uses{input_use_read, input_use_read, input_use_read,
                                                              input_use_write};
    // A value, true or false, ends the expansion here. An empty optional lets the direct lowering
    // go on.
    if (const std::optional<bool> staged =
            expand_through_copies(*this, context, uses, SameViewReads::element_wise)) {
        return *staged;
    }
    std::unique_ptr<passes::LibNodeExpander::AccessNodeExpand> expansion =
        context.replacement_requires_access_nodes(uses);
    if (expansion == nullptr) {
        return context.unable();
    }
    const std::string owner = "ConditionalTensorCopyNode";
    // These references point at the node's own memlets and are used until the last case is built,
    // so the node must keep its edges until then.
    const data_flow::Memlet& mask = connected_memlet(*this, "Mask", owner);
    const data_flow::Memlet& x1 = connected_memlet(*this, "X1", owner);
    const data_flow::Memlet& x2 = connected_memlet(*this, "X2", owner);
    const data_flow::Memlet& y = connected_memlet(*this, "Y", owner);
    builder::StructuredKRELBuilder& builder = expansion->builder();
    scf::Sequence& target = expansion->replace_with_sequence();
    // The nest runs over Y's shape and has one index per axis of Y, so each iteration writes one
    // element of Y.
    const MapNest nest = add_sequence_map_nest(builder, target, layout_y_.shape(), debug_info());

    // The name is looked up afresh, so several expanded nodes in one program get separate flags.
    const std::string flag = builder.find_new_name("tmp_cond_copy_");
    builder.add_container(flag, types::Scalar(types::PrimitiveType::Bool), false, false);
    // The case conditions are symbolic and can name a scalar container, so the mask element is
    // loaded into the flag first. This block must stay ahead of the branches in the loop body.
    scf::Block& read = builder.add_block(*nest.body, debug_info());
    data_flow::AccessNode& mask_source = expansion->add_scalar_input_access(read, 0);
    data_flow::AccessNode& flag_node = builder.add_access(read, flag, debug_info());
    auto& load = builder.add_tasklet(read, data_flow::TaskletCode::assign, "_out", {"_in"}, debug_info());
    builder.add_computational_memlet(read, mask_source, load, "_in",
                                     broadcast_source_subset(layout_mask_, nest.indices), mask.base_type(),
                                     mask.debug_info());
    // The flag is a scalar and therefore takes an empty subset.
    builder.add_computational_memlet(read, load, "_out", flag_node, {}, debug_info());

    scf::IfElse& branches = builder.add_if_else(*nest.body, debug_info());
    const symbolic::Symbol b = symbolic::symbol(flag);
    // Each row ties a flag value to a source: its access index, the memlet giving type and debug
    // info, and the layout giving the broadcast subset. The two conditions exclude each other, so
    // an iteration runs one copy.
    const struct {
        symbolic::Condition condition;
        std::size_t input;
        const data_flow::Memlet* memlet;
        const TensorLayout* layout;
    } cases[] = {{symbolic::Eq(b, symbolic::__true__()), 1, &x1, &layout_x1_},
                 {symbolic::Eq(b, symbolic::__false__()), 2, &x2, &layout_x2_}};
    for (const auto& c : cases) {
        scf::Sequence& branch = builder.add_case(branches, c.condition, debug_info());
        scf::Block& block = builder.add_block(branch, debug_info());
        data_flow::AccessNode& source = expansion->add_scalar_input_access(block, c.input);
        data_flow::AccessNode& destination = expansion->add_scalar_input_access(block, 3);
        auto& assign =
            builder.add_tasklet(block, data_flow::TaskletCode::assign, "_out", {"_in"}, debug_info());
        // With Y [4,6] and X1 [1,6], a true mask at (2, 5) reads X1 at (0, 5) and writes Y at (2,
        // 5).
        builder.add_computational_memlet(block, source, assign, "_in",
                                         broadcast_source_subset(*c.layout, nest.indices),
                                         c.memlet->base_type(), c.memlet->debug_info());
        builder.add_computational_memlet(block, assign, "_out", destination, nest.indices, y.base_type(),
                                         y.debug_info());
    }
    return expansion->successfully_expanded();
}

// The connector names are fixed by the constructor, so the four layouts are enough to rebuild the
// operands.
nlohmann::json ConditionalTensorCopyNodeSerializer::serialize(const data_flow::LibraryNode& node) {
    // A node of another class raises std::bad_cast here, as the cast is to a reference.
    const auto& copy = dynamic_cast<const ConditionalTensorCopyNode&>(node);
    nlohmann::json j;
    j["code"] = copy.code().value();
    j["layout_mask"] = layout_to_json(copy.layout_mask());
    j["layout_x1"] = layout_to_json(copy.layout_x1());
    j["layout_x2"] = layout_to_json(copy.layout_x2());
    j["layout_y"] = layout_to_json(copy.layout_y());
    return j;
}

data_flow::LibraryNode&
ConditionalTensorCopyNodeSerializer::deserialize(const nlohmann::json& j,
                                                 builder::StructuredKRELBuilder& builder, scf::Block& block) {
    namespace reading = serializer::json_reading;
    const std::string element = serializer::library_node_element(j);
    // The registry chose this reader by the code; it must still be there, as a string.
    reading::string_member(j, "code", element);
    // Reading does not test whether the shapes fit together; that is left to check_operands, which
    // needs the connected memlets.
    const TensorLayout mask = layout_member(j, "layout_mask", element);
    const TensorLayout x1 = layout_member(j, "layout_x1", element);
    const TensorLayout x2 = layout_member(j, "layout_x2", element);
    const TensorLayout y = layout_member(j, "layout_y", element);
    const DebugInfo debug_info = serializer::library_node_debug_info(j);
    return builder.add_library_node<ConditionalTensorCopyNode>(block, debug_info, mask, x1, x2, y,
                                                               data_flow::ImplementationType_NONE);
}

}  // namespace krel::math::tensor
