#include "krel/library_nodes/cmath/cmath_node.h"

#include <string>
#include <vector>

#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/types/tensor.h"
#include "krel/ir/types/type_utilities.h"

namespace krel::math::cmath {

namespace {

// "_in1" ... "_inN", N the function's arity.
std::vector<std::string> cmath_input_connectors(CMathFunction function) {
    std::vector<std::string> inputs;
    for (std::size_t position = 1; position <= cmath_function_arity(function); ++position) {
        inputs.push_back("_in" + std::to_string(position));
    }
    return inputs;
}

// Bool counts: an integer result may be stored into a flag.
bool cmath_integer_result_type(types::PrimitiveType type) {
    return type >= types::PrimitiveType::Bool && type <= types::PrimitiveType::UInt128;
}

// A scalar, or a tensor without dimensions.
bool cmath_scalar_operand(const types::IType& type) {
    if (type.type_id() == types::TypeID::Scalar) {
        return true;
    }
    const auto* tensor = dynamic_cast<const types::Tensor*>(&type);
    return tensor != nullptr && tensor->is_scalar();
}

std::string cmath_type_id_text(const types::IType& type) {
    return std::to_string(static_cast<std::uint32_t>(type.type_id()));
}

std::string cmath_type_name(types::PrimitiveType type) {
    return types::primitive_type_to_string(type);
}

}  // namespace

CMathNode::CMathNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                     data_flow::DataFlowGraph& parent, CMathFunction function,
                     types::PrimitiveType primitive_type)
    : MathNode(element_id, debug_info, vertex, parent, LibraryNodeType_CMath, {"_out"},
               cmath_input_connectors(function), data_flow::ImplementationType_NONE, false),
      function_(function), primitive_type_(primitive_type) {}

std::string CMathNode::name() const {
    return get_cmath_intrinsic_name(function_, primitive_type_);
}

void CMathNode::validate(const Function& function) const {
    CodeNode::validate(function);
    if (cmath_precision_suffix(primitive_type_) == nullptr) {
        throw InvalidKRELException("CMathNode: Primitive type must be a floating point type");
    }
    if (const std::string refusal = cmath_pointer_argument_refusal("CMathNode", function_);
        !refusal.empty()) {
        throw InvalidKRELException(refusal);
    }
    const data_flow::DataFlowGraph& graph = get_parent();
    if (inputs().size() != graph.in_degree(*this)) {
        throw InvalidKRELException("CMathNode: Mismatch between number of inputs and in-degree of the node");
    }
    if (outputs().size() != graph.out_degree(*this)) {
        throw InvalidKRELException(
            "CMathNode: Mismatch between number of outputs and out-degree of the node");
    }
    const std::string id = std::to_string(element_id());
    for (const data_flow::Memlet& memlet : graph.in_edges(*this)) {
        const std::unique_ptr<types::IType> type =
            types::infer_type(function, memlet.base_type(), memlet.subset());
        if (!cmath_scalar_operand(*type)) {
            throw InvalidKRELException("CMathNode: Input type on " + id + ":" + memlet.dst_conn() +
                                       " must be scalar, but was " + cmath_type_id_text(*type));
        }
        if (type->primitive_type() != primitive_type_) {
            throw InvalidKRELException(
                "CMathNode: Input primitive type " + cmath_type_name(type->primitive_type()) +
                " does not match node primitive type " + cmath_type_name(primitive_type_) + " for function " +
                cmath_function_to_string(function_));
        }
    }
    for (const data_flow::Memlet& memlet : graph.out_edges(*this)) {
        const std::unique_ptr<types::IType> type =
            types::infer_type(function, memlet.base_type(), memlet.subset());
        if (!cmath_scalar_operand(*type)) {
            throw InvalidKRELException("Output: Input type in " + id + " must be scalar, but was " +
                                       cmath_type_id_text(*type));
        }
        if (cmath_function_returns_integer(function_)) {
            if (!cmath_integer_result_type(type->primitive_type())) {
                throw InvalidKRELException("CMathNode: Output primitive type must be an integer type for "
                                           "lrint, llrint, lround, llround functions. Found: " +
                                           cmath_type_name(type->primitive_type()));
            }
        } else if (type->primitive_type() != primitive_type_) {
            throw InvalidKRELException(
                "CMathNode: Output primitive type " + cmath_type_name(type->primitive_type()) +
                " does not match node primitive type " + cmath_type_name(primitive_type_));
        }
    }
}

void CMathNode::replace(symbolic::Expression, symbolic::Expression) {}

void CMathNode::replace(const symbolic::ExpressionMap&) {}

std::unique_ptr<data_flow::DataFlowNode> CMathNode::clone(std::size_t element_id, graph::Vertex vertex,
                                                          data_flow::DataFlowGraph& parent) const {
    return std::make_unique<CMathNode>(element_id, debug_info(), vertex, parent, function_, primitive_type_);
}

data_flow::EdgeRemovalVerdict CMathNode::can_remove_out_edge(const data_flow::DataFlowGraph& graph,
                                                             const data_flow::Memlet* memlet) const {
    if (graph.out_edges_for_connector(*this, memlet->src_conn()).size() <= 1) {
        return data_flow::remove_edge_and_node;
    }
    return data_flow::remove_edge;
}

std::string CMathNode::toStr() const {
    return LibraryNode::toStr() + "(" + name() + ")";
}

symbolic::SymbolSet CMathNode::symbols() const {
    return {};
}

symbolic::Expression CMathNode::flop() const {
    return symbolic::one();
}

data_flow::PointerAccessMetaHandle CMathNode::pointer_access_type(int input_index) const {
    if (input_index < 0 || static_cast<std::size_t>(input_index) >= inputs().size()) {
        return {};
    }
    return data_flow::PointerAccessMeta::create_read_only(symbolic::__nullptr__(), true);
}

bool CMathNode::expand(passes::LibNodeExpander::ExpandContext& context, structured_control_flow::Block&) {
    return context.unable();
}

}  // namespace krel::math::cmath
