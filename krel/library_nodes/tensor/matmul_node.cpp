/*
 * Builds, checks and stores the batched product node that the lowering later expands. Extents are
 * read through one helper that counts axes from the innermost end, so operands of different rank
 * line up without padding their shapes. One walk over the batch axes serves both the throwing
 * functions, such as batch_extents, output_shape and flop, and operands_fault, which returns the
 * message instead. check_operands joins these tests with Y's layout, read from its memlet's type,
 * and both validate and expand go through it. Replacing symbols or rebinding an operand changes
 * the stored layouts without a check, so check_operands has to run afterwards. The serializer
 * writes one JSON form and reads two.
 */
#include "krel/library_nodes/tensor/matmul_node.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/traced_exception.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/tensor.h"
#include "krel/library_nodes/library_node_json.h"
#include "krel/library_nodes/stdlib/stdlib_builders.h"
#include "krel/library_nodes/tensor/map_nest.h"
#include "krel/serializer/json_reading.h"

namespace krel::math::tensor {

namespace {

std::string layout_text(const TensorLayout& layout) {
    std::ostringstream text;
    text << layout;
    return text.str();
}

// The extent of the operand at batch position i counted from its last axis, or null where it has none.
symbolic::Expression extent_from_innermost(const TensorLayout& layout, std::size_t i) {
    const std::vector<symbolic::Expression>& shape = layout.shape();
    // The bound is tested first because the subtraction is unsigned and would wrap for a missing
    // axis. For shape [8, M, K], position 0 gives K, 2 gives 8 and 3 gives null.
    return i < shape.size() ? shape[shape.size() - 1 - i] : symbolic::Expression();
}

// One operand of the older JSON form: "shape_<x>", and the optional "strides_<x>" and "offset_<x>".
TensorLayout legacy_layout(const nlohmann::json& j, const std::string& operand, const std::string& element) {
    namespace reading = serializer::json_reading;
    const std::string shape_key = "shape_" + operand;
    const std::string strides_key = "strides_" + operand;
    const std::string offset_key = "offset_" + operand;
    const std::vector<symbolic::Expression> shape = shape_from_json(j, shape_key.c_str(), element);
    // Stays empty when the key is absent, and the empty list is handed to TensorLayout as it is;
    // an absent offset becomes zero instead.
    std::vector<symbolic::Expression> strides;
    if (j.contains(strides_key)) {
        strides = shape_from_json(j, strides_key.c_str(), element);
    }
    symbolic::Expression offset = symbolic::zero();
    if (j.contains(offset_key)) {
        offset = reading::expression_member(j, offset_key.c_str(), element);
    }
    return TensorLayout(shape, strides, offset);
}

// The batch extents, outermost first, into `extents`; the mismatch message where two are not equal.
std::optional<std::string> matmul_batch_mismatch(const TensorLayout& a, const TensorLayout& b,
                                                 std::vector<symbolic::Expression>& extents) {
    const std::size_t rank = std::max(a.shape().size(), b.shape().size());
    // The test sees i before the decrement: for rank 4 the body runs with i = 3, then 2, so the
    // outermost batch axis comes first and the two matrix axes are never visited. Rank 2 gives no
    // pass and no extents.
    for (std::size_t i = rank; i-- > 2;) {
        const symbolic::Expression a_extent = extent_from_innermost(a, i);
        const symbolic::Expression b_extent = extent_from_innermost(b, i);
        // Both null tests must come before the comparison, since an operand of lower rank has no
        // extent here. A [8, M, K] with B [K, N] gives 8 and null at position 2, which is no
        // mismatch, and 8 is kept.
        if (a_extent != nullptr && b_extent != nullptr && !symbolic::eq(a_extent, b_extent)) {
            // On this path `extents` still holds the axes gathered so far; both callers drop it.
            return "Batch dimension " + std::to_string(i) + " mismatch between A and B. A has " +
                   a_extent->__str__() + ", B has " + b_extent->__str__();
        }
        // One of the two is non-null, because i stays below the larger rank.
        extents.push_back(a_extent != nullptr ? a_extent : b_extent);
    }
    return std::nullopt;
}

}  // namespace

MatMulNode::MatMulNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                       data_flow::DataFlowGraph& parent, const TensorLayout& layout_a,
                       const TensorLayout& layout_b, types::PrimitiveType fixed_quantization,
                       const StringEnum& implementation_type)
    : TensorNode(element_id, debug_info, vertex, parent, LibraryNodeType_MatMul, {}, {"Y", "A", "B"},
                 implementation_type),
      fixed_quantization_(fixed_quantization), layout_a_(layout_a), layout_b_(layout_b) {
    // Only the ranks are tested here, so that m(), k() and n() have an axis to return.
    // Disagreement in K or in the batch extents does not stop construction and surfaces in
    // check_operands.
    if (layout_a_.shape().size() < 2) {
        throw Traced<std::invalid_argument>("MatMulNode: Input A must have at least 2 dimensions");
    }
    if (layout_b_.shape().size() < 2) {
        throw Traced<std::invalid_argument>("MatMulNode: Input B must have at least 2 dimensions");
    }
}

symbolic::Expression MatMulNode::m() const {
    return extent_from_innermost(layout_a_, 1);
}

// Read from A alone. B's matching extent is compared with it only in operands_fault, so before
// that check the two may differ.
symbolic::Expression MatMulNode::k() const {
    return extent_from_innermost(layout_a_, 0);
}

symbolic::Expression MatMulNode::n() const {
    return extent_from_innermost(layout_b_, 0);
}

types::PrimitiveType MatMulNode::quantization(const data_flow::DataFlowGraph& graph) const {
    // Void stands for "nothing fixed". A fixed type is returned without looking at the memlets, so
    // a disagreement shows only in uniform_quantization.
    return fixed_quantization_ != types::PrimitiveType::Void ? fixed_quantization_ : primitive_type(graph);
}

std::optional<types::PrimitiveType>
MatMulNode::uniform_quantization(const data_flow::DataFlowGraph& graph) const {
    const types::PrimitiveType common = primitive_type(graph);
    // With Float fixed and Double memlets the result is empty, which expand turns into unable().
    if (fixed_quantization_ == types::PrimitiveType::Void || fixed_quantization_ == common) {
        return common;
    }
    return std::nullopt;
}

bool MatMulNode::has_basic_strides(std::vector<symbolic::Expression> shape,
                                   std::vector<symbolic::Expression> strides) {
    return TensorLayout::has_linear_accesses_no_padding(std::move(shape), std::move(strides));
}

bool MatMulNode::has_transposed_strides(std::vector<symbolic::Expression> shape,
                                        std::vector<symbolic::Expression> strides) {
    // Decided before a TensorLayout is built: with fewer than two axes there is no pair to
    // exchange. Shape [M, K] with strides [1, M] is the plain transposed case.
    if (shape.size() < 2 || strides.size() != shape.size()) {
        return false;
    }
    return TensorLayout(shape, strides, symbolic::zero()).has_transposed_strides_no_padding();
}

std::vector<symbolic::Expression> MatMulNode::batch_extents(const TensorLayout& a, const TensorLayout& b) {
    std::vector<symbolic::Expression> extents;
    if (const std::optional<std::string> mismatch = matmul_batch_mismatch(a, b, extents)) {
        throw InvalidKRELException(*mismatch);
    }
    return extents;
}

std::vector<symbolic::Expression> MatMulNode::batch_extents() const {
    return batch_extents(layout_a_, layout_b_);
}

std::vector<symbolic::Expression> MatMulNode::output_shape(const TensorLayout& a, const TensorLayout& b) {
    // K is not compared here. `a` needs at least two axes and `b` at least one, otherwise a null
    // expression ends up in the shape. A [5, 8, M, K] with B [8, K, N] gives [5, 8, M, N].
    std::vector<symbolic::Expression> shape = batch_extents(a, b);
    shape.push_back(extent_from_innermost(a, 1));
    shape.push_back(extent_from_innermost(b, 0));
    return shape;
}

std::vector<symbolic::Expression> MatMulNode::output_shape() const {
    return output_shape(layout_a_, layout_b_);
}

std::optional<std::string> MatMulNode::operands_fault(const TensorLayout& a, const TensorLayout& b) {
    // The ranks come first because the K test below dereferences both extents, which are null for
    // a missing axis. On an existing node these tests still matter, since rebind_operand_layout
    // can store a layout of any rank.
    if (a.shape().size() < 2) {
        return "MatMulNode: Input A must have at least 2 dimensions";
    }
    if (b.shape().size() < 2) {
        return "MatMulNode: Input B must have at least 2 dimensions";
    }
    const symbolic::Expression a_k = extent_from_innermost(a, 0);
    const symbolic::Expression b_k = extent_from_innermost(b, 1);
    if (!symbolic::eq(a_k, b_k)) {
        return "MatMulNode: K dimension mismatch. A has K=" + a_k->__str__() + ", B has K=" + b_k->__str__();
    }
    // Needed only as the output argument of the walk; the result is the message, if there is one.
    std::vector<symbolic::Expression> extents;
    return matmul_batch_mismatch(a, b, extents);
}

std::optional<std::string> MatMulNode::output_layout_fault(const TensorLayout& y,
                                                           const symbolic::Expression& n) {
    // Each GEMM writes row i of its matrix from Y_ref + i · ldc on: the columns must be adjacent and
    // the rows must not overlap.
    if (y.shape().size() < 2) {
        // There are no rows to judge. check_operands compares Y's shape with output_shape before
        // it calls this, so a caller that uses this function alone has to check the rank itself.
        return std::nullopt;
    }
    const auto [row_rest, row_constant] = symbolic::split_integer_offset(y.get_stride_innermost(1));
    const auto [n_rest, n_constant] = symbolic::split_integer_offset(n);
    // The row stride is compared with n only when both are plain integers. Stride 8 with n = 4
    // passes as padded rows, and stride 3 with n = 4 is a fault. If either holds a symbol, nothing
    // is decided here and the layout passes.
    const bool constants = symbolic::eq(row_rest, symbolic::zero()) && symbolic::eq(n_rest, symbolic::zero());
    if (!symbolic::eq(y.get_stride_innermost(0), symbolic::one()) ||
        (constants && row_constant < n_constant)) {
        return "MatMulNode: Y must hold row-major matrices but got: " + layout_text(y);
    }
    return std::nullopt;
}

void MatMulNode::validate(const Function& function) const {
    TensorNode::validate(function);
    const data_flow::DataFlowGraph& graph = get_parent();
    if (graph.in_degree(*this) != 3) {
        throw InvalidKRELException("MatMulNode: Expected exactly 3 inputs (Y, A, B)");
    }
    if (graph.out_degree(*this) != 0) {
        throw InvalidKRELException("MatMulNode: Expected no outputs");
    }
    // expand repeats this call before it asks for a replacement, but tests the wiring itself and
    // answers unable() where this function throws.
    check_operands();
}

void MatMulNode::check_operands() const {
    // Has to pass before output_shape() is called below, which relies on the ranks and on matching
    // batch extents.
    if (const std::optional<std::string> fault = operands_fault(layout_a_, layout_b_)) {
        throw InvalidKRELException(*fault);
    }
    const data_flow::Memlet* memlet = get_parent().in_edge_for_connector(*this, input(input_Y));
    // Without a memlet on Y there is no layout to compare, so only A and B are checked. expand has
    // refused such a node before it gets here.
    if (memlet == nullptr) {
        return;
    }
    // The pointer form of the cast gives null for another type, so the message can name it. expand
    // casts the same type by reference after this check and relies on it being a tensor.
    const auto* tensor = dynamic_cast<const types::Tensor*>(&memlet->base_type());
    if (tensor == nullptr) {
        throw InvalidKRELException("On libNode #" + std::to_string(element_id()) +
                                   ": input Y must be a tensor, not " + memlet->base_type().print());
    }
    validate_shape_matches(output_shape(), tensor->layout(), "output");
    if (const std::optional<std::string> fault = output_layout_fault(tensor->layout(), n())) {
        throw InvalidKRELException(*fault);
    }
}

void MatMulNode::replace(symbolic::Expression old_expression, symbolic::Expression new_expression) {
    // Only A's and B's layouts are rewritten; Y's belongs to its memlet's type and is not reached
    // from here.
    layout_a_.replace_symbols(old_expression, new_expression);
    layout_b_.replace_symbols(old_expression, new_expression);
}

void MatMulNode::replace(const symbolic::ExpressionMap& replacements) {
    layout_a_.replace_symbols(replacements);
    layout_b_.replace_symbols(replacements);
}

std::unique_ptr<data_flow::DataFlowNode> MatMulNode::clone(std::size_t element_id, graph::Vertex vertex,
                                                           data_flow::DataFlowGraph& parent) const {
    // The current layouts and quantization are passed on, so earlier replacements and rebindings
    // carry over, and the constructor tests the ranks again.
    return std::make_unique<MatMulNode>(element_id, debug_info(), vertex, parent, layout_a_, layout_b_,
                                        fixed_quantization_, implementation_type());
}

symbolic::SymbolSet MatMulNode::symbols() const {
    // Symbols that occur only in Y's layout are not reported, because the node does not hold that
    // layout.
    symbolic::SymbolSet result;
    layout_a_.collect_symbols(result);
    layout_b_.collect_symbols(result);
    return result;
}

void MatMulNode::rebind_operand_layout(std::size_t input, const TensorLayout& layout) {
    // Any other index, input_Y included, is ignored without an error. The new layout is not
    // compared with the other operand here.
    if (input == input_A) {
        layout_a_ = layout;
    } else if (input == input_B) {
        layout_b_ = layout;
    }
}

symbolic::Expression MatMulNode::flop() const {
    const symbolic::Expression mn = symbolic::mul(m(), n());
    // For m = 2, n = 3, k = 4 this is 24 multiplications plus 6 · 3 = 18 additions, 42 per matrix;
    // a batch extent of 5 makes it 210.
    symbolic::Expression count =
        symbolic::add(symbolic::mul(mn, k()), symbolic::mul(mn, symbolic::sub(k(), symbolic::one())));
    const std::vector<symbolic::Expression> batch = batch_extents();
    for (auto extent = batch.rbegin(); extent != batch.rend(); ++extent) {
        count = symbolic::mul(count, *extent);
    }
    return count;
}

std::string MatMulNode::toStr() const {
    std::ostringstream text;
    text << "MatMul(" << types::primitive_type_to_string(fixed_quantization_) << ", A: " << layout_a_
         << ", B: " << layout_b_ << ")";
    return text.str();
}

nlohmann::json MatMulNodeSerializer::serialize(const data_flow::LibraryNode& node) {
    const auto& matmul = dynamic_cast<const MatMulNode&>(node);
    nlohmann::json j;
    j["code"] = matmul.code().value();
    nlohmann::json layout_a = nlohmann::json::object();
    nlohmann::json layout_b = nlohmann::json::object();
    matmul.layout_a().serialize_to_json(layout_a);
    matmul.layout_b().serialize_to_json(layout_b);
    j["layout_a"] = layout_a;
    j["layout_b"] = layout_b;
    // Stored as the enumerator's integer, so renumbering PrimitiveType would change the meaning of
    // saved files. The implementation type is not written.
    j["result_quant"] = static_cast<int>(matmul.fixed_quantization());
    return j;
}

data_flow::LibraryNode& MatMulNodeSerializer::deserialize(const nlohmann::json& j,
                                                          builder::StructuredKRELBuilder& builder,
                                                          structured_control_flow::Block& block) {
    namespace reading = serializer::json_reading;
    serializer::require_library_node_code(j, LibraryNodeType_MatMul);
    const std::string element = serializer::library_node_element(j);
    // This one key selects the form for both operands, so "layout_a" next to "shape_b" fails on
    // the required "layout_b" instead of mixing the forms.
    const bool current = j.is_object() && j.contains("layout_a");
    const TensorLayout layout_a =
        current ? TensorLayout::deserialize_from_json(reading::object_member(j, "layout_a", element))
                : legacy_layout(j, "a", element);
    const TensorLayout layout_b =
        current ? TensorLayout::deserialize_from_json(reading::object_member(j, "layout_b", element))
                : legacy_layout(j, "b", element);
    const types::PrimitiveType quantization =
        deserialize_quantization(j, "result_quant", types::PrimitiveType::Void);
    const DebugInfo debug_info = serializer::library_node_debug_info(j);
    // The implementation type is reset to NONE, whatever the serialized node had.
    return builder.add_library_node<MatMulNode>(block, debug_info, layout_a, layout_b, quantization,
                                                data_flow::ImplementationType_NONE);
}

void free_after_copy(const std::string& name, builder::StructuredKRELBuilder& builder,
                     structured_control_flow::Sequence& sequence) {
    // The block goes at the end of the sequence as it stands at the call, so everything that uses
    // the container must have been added before.
    stdlib::add_free_block(builder, sequence, name, types::Pointer(types::Scalar(types::PrimitiveType::Void)),
                           DebugInfo());
}

}  // namespace krel::math::tensor
