/*
 * Keeps the sizes of a strided batch of matrix products as symbolic expressions and answers
 * questions about them: the symbols used, the operation count, the memory reached through each
 * pointer, the text and the JSON form. The sizes sit in one array whose order is shared by the key
 * table, the constructor, the named accessors and the serializer, so a change of order must be
 * made in all of them. clone and deserialize both build the node through the constructor, so its
 * check for null sizes covers them too. Rules common to matrix products, such as the input checks
 * and the access to C, come from shared helpers.
 */
#include "krel/library_nodes/blas/batched_gemm_node.h"

#include <array>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/exceptions.h"
#include "krel/library_nodes/blas/blas_json.h"
#include "krel/library_nodes/blas/gemm_node.h"
#include "krel/library_nodes/blas/matrix_product.h"
#include "krel/library_nodes/library_node_json.h"
#include "krel/library_nodes/vocabulary.h"
#include "krel/serializer/json_reading.h"
#include "krel/serializer/json_serializer.h"

namespace krel::math::blas {

namespace {

// The JSON keys of the sizes, in the order of BatchedGEMMNode::Sizes.
constexpr std::array<const char*, 10> batched_gemm_size_keys{
    "batch_count", "m", "n", "k", "lda", "ldb", "ldc", "stride_a", "stride_b", "stride_c"};

}  // namespace

// The sizes are moved into the array in key order. They all have the same type, so the compiler
// would not notice two exchanged arguments.
BatchedGEMMNode::BatchedGEMMNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                                 data_flow::DataFlowGraph& parent, const StringEnum& implementation_type,
                                 const BLAS_Precision& precision, const BLAS_Layout& layout,
                                 const BLAS_Transpose& trans_a, const BLAS_Transpose& trans_b,
                                 symbolic::Expression batch_count, symbolic::Expression m,
                                 symbolic::Expression n, symbolic::Expression k, symbolic::Expression lda,
                                 symbolic::Expression ldb, symbolic::Expression ldc,
                                 symbolic::Expression stride_a, symbolic::Expression stride_b,
                                 symbolic::Expression stride_c)
    : BLASNode(element_id, debug_info, vertex, parent, LibraryNodeType_BatchedGEMM, {},
               {matrix_product_input_names().begin(), matrix_product_input_names().end()},
               implementation_type, precision),
      layout_(layout), trans_a_(trans_a),
      trans_b_(trans_b), sizes_{std::move(batch_count), std::move(m),        std::move(n),
                                std::move(k),           std::move(lda),      std::move(ldb),
                                std::move(ldc),         std::move(stride_a), std::move(stride_b),
                                std::move(stride_c)} {
    // Every later question (symbols, substitution, text, lowering) reads each size.
    for (std::size_t index = 0; index < sizes_.size(); ++index) {
        // Reads sizes_ and not the parameters, which were moved from above. The index also selects
        // the key for the message: a null sizes_[4] is reported as lda.
        if (sizes_[index].is_null()) {
            throw InvalidKRELException(code().value() + " node #" + std::to_string(element_id) + ": " +
                                       batched_gemm_size_keys[index] + " has no expression");
        }
    }
}

void BatchedGEMMNode::validate(const Function& function) const {
    BLASNode::validate(function);
    validate_matrix_product_inputs(*this, "BatchedGEMMNode", function);
}

// Only the sizes hold expressions; the layout and the transpositions are plain enumerations and
// stay as they are.
void BatchedGEMMNode::replace(symbolic::Expression old_expression, symbolic::Expression new_expression) {
    for (symbolic::Expression& size : sizes_) {
        size = symbolic::subs(size, old_expression, new_expression);
    }
}

void BatchedGEMMNode::replace(const symbolic::ExpressionMap& replacements) {
    for (symbolic::Expression& size : sizes_) {
        // Each size goes in as a list of one and comes back as its front. With the pairs m to n
        // and n to m, a size m becomes n, whereas two calls of the single-pair replace would turn
        // it back into m.
        size = symbolic::substitute({size}, replacements).front();
    }
}

std::unique_ptr<data_flow::DataFlowNode> BatchedGEMMNode::clone(std::size_t element_id, graph::Vertex vertex,
                                                                data_flow::DataFlowGraph& parent) const {
    // Identity and place (id, vertex, graph) come from the caller, everything else from this node,
    // including the implementation type, so the copy is lowered or printed the same way.
    return std::make_unique<BatchedGEMMNode>(
        element_id, debug_info(), vertex, parent, implementation_type(), precision(), layout_, trans_a_,
        trans_b_, batch_count(), m(), n(), k(), lda(), ldb(), ldc(), stride_a(), stride_b(), stride_c());
}

// Of the sizes, m, n and k are printed bare in that order and the others with a label. The two
// transposition texts are joined without a separator, as in NN.
std::string BatchedGEMMNode::toStr() const {
    std::string text = LibraryNode::toStr() + "(";
    text += precision_letter(precision());
    text += ", ";
    text += layout_description(layout_);
    text += ", ";
    text += transpose_description(trans_a_);
    text += transpose_description(trans_b_);
    text += ", batch=" + batch_count()->__str__() + ", " + m()->__str__() + ", " + n()->__str__() + ", " +
            k()->__str__() + ", lda=" + lda()->__str__() + ", ldb=" + ldb()->__str__() +
            ", ldc=" + ldc()->__str__() + ", strA=" + stride_a()->__str__() +
            ", strB=" + stride_b()->__str__() + ", strC=" + stride_c()->__str__() + ")";
    return text;
}

symbolic::SymbolSet BatchedGEMMNode::symbols() const {
    symbolic::SymbolSet result;
    for (const symbolic::Expression& size : sizes_) {
        // A symbol used by several sizes is kept once: if k and lda are both K, the set holds a
        // single K. Containers wired to the inputs are not included.
        result.merge(symbolic::atoms(size));
    }
    return result;
}

// For m = 2, n = 3, k = 4 and a batch of 5, mn is 6, with 24 multiplications and 6 * 3 = 18
// additions per matrix, so the result is 5 * 42 = 210.
symbolic::Expression BatchedGEMMNode::flop() const {
    const symbolic::Expression mn = symbolic::mul(m(), n());
    const symbolic::Expression multiplications = symbolic::mul(mn, k());
    const symbolic::Expression additions = symbolic::mul(mn, symbolic::sub(k(), symbolic::one()));
    return symbolic::mul(batch_count(), symbolic::add(multiplications, additions));
}

data_flow::PointerAccessMetaHandle BatchedGEMMNode::pointer_access_type(int input_index) const {
    const auto batch = [&](const symbolic::Expression& range) {
        return symbolic::mul(batch_count(), range);
    };
    // A and B: from the first matrix to the end of the last, so that a stride of 0 (one matrix shared by
    // the batch) or one longer than a matrix is stated as the span the device copies move.
    switch (input_index) {
    // op(A) is m by k. If one matrix spans 20 elements, a batch of 3 with stride 30 spans 2 * 30 +
    // 20 = 80, and with stride 0 just 20.
    case static_cast<int>(matrix_product_input_A):
        return data_flow::PointerAccessMeta::create_read_only(
            strided_batch_extent(batch_count(), stride_a(),
                                 GEMMNode::calc_matrix_access_range(m(), k(), lda(), trans_a_, layout_)),
            true);
    // op(B) is k by n, so the inner size k comes first here but second for A.
    case static_cast<int>(matrix_product_input_B):
        return data_flow::PointerAccessMeta::create_read_only(
            strided_batch_extent(batch_count(), stride_b(),
                                 GEMMNode::calc_matrix_access_range(k(), n(), ldb(), trans_b_, layout_)),
            true);
    // C leaves the switch because its access depends on more than a range: whether its old
    // contents can survive is worked out below.
    case static_cast<int>(matrix_product_input_C):
        break;
    default:
        return data_flow::PointerAccessMetaHandle();
    }
    // Neither transposition applies to the result, so C is measured as m by n with NoTrans.
    const symbolic::Expression size =
        batch(GEMMNode::calc_matrix_access_range(m(), n(), ldc(), BLAS_Transpose::NoTrans, layout_));
    // A stride longer than one matrix leaves elements between the batch's matrices.
    const bool dense =
        matrix_product_c_lines_dense(layout_, m(), n(), ldc()) &&
        (symbolic::eq(batch_count(), symbolic::one()) || symbolic::eq(stride_c(), symbolic::mul(m(), n())));
    // Elements that the product skips keep their old values, so C counts as dense only without
    // gaps inside or between matrices. Row-major with m = 4, n = 5 and ldc = 5, a stride of 20 is
    // dense; a stride of 24 leaves 4 elements between matrices and is not, unless the batch count
    // is 1, where the stride never comes into play.
    return matrix_product_c_access(*this, dense, size);
}

nlohmann::json BatchedGEMMNodeSerializer::serialize(const data_flow::LibraryNode& library_node) {
    // A cast to a reference throws std::bad_cast for a node of another class, before any key is
    // written.
    const auto& node = dynamic_cast<const BatchedGEMMNode&>(library_node);
    nlohmann::json j;
    j["code"] = node.code().value();
    write_matrix_product_enumerations(j, {node.precision(), node.layout(), node.trans_a(), node.trans_b()});
    for (std::size_t index = 0; index < batched_gemm_size_keys.size(); ++index) {
        // Key and size are paired by index alone: index 3 writes k under "k".
        j[batched_gemm_size_keys[index]] = serializer::JSONSerializer::expression(node.sizes()[index]);
    }
    return j;
}

data_flow::LibraryNode& BatchedGEMMNodeSerializer::deserialize(const nlohmann::json& j,
                                                               builder::StructuredKRELBuilder& builder,
                                                               structured_control_flow::Block& block) {
    // Checked first, so that an object of another node kind fails on its code and not on some key
    // it happens to lack.
    serializer::require_library_node_code(j, LibraryNodeType_BatchedGEMM,
                                          serializer::CodeMismatch::runtime_error);
    const DebugInfo debug_info = serializer::library_node_debug_info(j);
    const std::string element = serializer::library_node_element(j);
    const MatrixProductEnumerations enumerations = read_matrix_product_enumerations(j, element);
    BatchedGEMMNode::Sizes sizes;
    for (std::size_t index = 0; index < batched_gemm_size_keys.size(); ++index) {
        sizes[index] = serializer::json_reading::expression_member(j, batched_gemm_size_keys[index], element);
    }
    const StringEnum implementation_type(
        serializer::json_reading::string_member(j, "implementation_type", element));
    // std::apply unpacks the array into separate arguments in array order, which is also the
    // constructor's order. The stated return type keeps the result a reference to the node in the
    // graph; a deduced one would drop the reference and ask for a copy.
    return std::apply(
        [&](auto&... size) -> data_flow::LibraryNode& {
            // The id, vertex and graph that the constructor also takes are left to the builder.
            // sizes is not read again, so its elements can be moved out.
            return builder.add_library_node<BatchedGEMMNode>(
                block, debug_info, implementation_type, enumerations.precision, enumerations.layout,
                enumerations.trans_a, enumerations.trans_b, std::move(size)...);
        },
        sizes);
}

}  // namespace krel::math::blas
