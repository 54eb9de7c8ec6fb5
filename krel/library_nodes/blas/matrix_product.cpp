/*
 * Checks the wiring of a matrix-product node, sizes its operands and writes its loop nest. Inputs
 * are identified throughout by their position in matrix_product_input_names, which also indexes
 * the feeds array. A lowering first obtains that array from matrix_product_lowering_feeds and then
 * hands it to add_matrix_product_nest inside a MatrixProduct; the nest dereferences the feeds and
 * uses the index formulas without testing either for null. Extents and element accesses both rest
 * on stored_element_index, so a change to that formula moves them together.
 */
#include "krel/library_nodes/blas/matrix_product.h"

#include <string>
#include <utility>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/pointer.h"

namespace krel::math::blas {

namespace {

using data_flow::TaskletCode;

std::string matrix_product_prefix(const BLASNode& node, const std::string& class_name) {
    return class_name + " #" + std::to_string(node.element_id()) + ": ";
}

// What the input must receive: a pointer to the element type, or a scalar of it; with no element type
// (complex precisions) only the kind is judged.
void check_matrix_product_input_type(const BLASNode& node, const std::string& class_name, std::size_t index,
                                     const types::IType& type) {
    const types::PrimitiveType element = node.scalar_primitive();
    const bool known = element != types::PrimitiveType::Void;
    const std::string& connector = matrix_product_input_names()[index];
    const std::string wanted_element = known ? types::Scalar(element).print() : std::string();
    // Relies on the three matrices coming before the two scalars in the input order: indices 0 to
    // 2 must be pointers, 3 and 4 scalars.
    if (index <= matrix_product_input_C) {
        bool fits = type.type_id() == types::TypeID::Pointer;
        if (fits && known) {
            const auto& pointer = static_cast<const types::Pointer&>(type);
            // The order of the tests matters: the pointee may be asked for only once the pointer
            // is known to have one. A pointer without a pointee type is therefore refused when the
            // element type is known, and accepted when it is not.
            fits = pointer.has_pointee_type() && pointer.pointee_type().type_id() == types::TypeID::Scalar &&
                   pointer.pointee_type().primitive_type() == element;
        }
        if (!fits) {
            throw InvalidKRELException(
                matrix_product_prefix(node, class_name) + "input " + connector + " must be a pointer" +
                (known ? " to " + wanted_element : std::string()) + ", not " + type.print());
        }
        return;
    }
    if (type.type_id() != types::TypeID::Scalar || (known && type.primitive_type() != element)) {
        throw InvalidKRELException(matrix_product_prefix(node, class_name) + "input " + connector +
                                   " must be a scalar" + (known ? " " + wanted_element : std::string()) +
                                   ", not " + type.print());
    }
}

[[noreturn]] void unexpected_matrix_product_input(const std::string& class_name,
                                                  const std::string& connector) {
    throw InvalidKRELException(class_name + " has unexpected input: " + connector);
}

// ConjTrans is left out although stored_element_index can place its elements: the nest multiplies
// the values as they are read and would drop the conjugation.
bool in_matrix_product_tables(BLAS_Layout layout, BLAS_Transpose trans) {
    return (layout == BLAS_Layout::RowMajor || layout == BLAS_Layout::ColMajor) &&
           (trans == BLAS_Transpose::NoTrans || trans == BLAS_Transpose::Trans);
}

// A fresh UInt64 container named from the prefix, as a symbol.
symbolic::Symbol matrix_product_counter(builder::StructuredKRELBuilder& builder, const char* prefix) {
    // The name is registered as a container at once, and the symbol carries the same name, which
    // is what ties the loop variable to its storage.
    const std::string name = builder.find_new_name(prefix);
    builder.add_container(name, types::Scalar(types::PrimitiveType::UInt64));
    return symbolic::symbol(name);
}

}  // namespace

const std::array<std::string, 5>& matrix_product_input_names() {
    // Built once, on the first call, and returned by reference afterwards. The order must match
    // the matrix_product_input_ constants.
    static const std::array<std::string, 5> names{"__A", "__B", "__C", "__alpha", "__beta"};
    return names;
}

std::optional<std::size_t> matrix_product_input_index(const std::string& connector) {
    const auto& names = matrix_product_input_names();
    for (std::size_t index = 0; index < names.size(); ++index) {
        if (names[index] == connector) {
            return index;
        }
    }
    return std::nullopt;
}

// Resolves the transposition first and the layout second, so each layout formula sees stored
// coordinates only. For (row, col) = (1, 2) and ld 5, row-major NoTrans gives 5 * 1 + 2 = 7,
// row-major Trans 5 * 2 + 1 = 11, and column-major NoTrans 1 + 5 * 2 = 11.
symbolic::Expression stored_element_index(BLAS_Layout layout, BLAS_Transpose trans,
                                          const symbolic::Expression& row, const symbolic::Expression& col,
                                          const symbolic::Expression& ld) {
    bool swapped = false;
    switch (trans) {
    case BLAS_Transpose::NoTrans:
        break;
    case BLAS_Transpose::Trans:
    case BLAS_Transpose::ConjTrans:
        swapped = true;
        break;
    // A value outside the enumeration ends here with a null expression, which callers have to test
    // before doing arithmetic with it.
    default:
        return symbolic::Expression();
    }
    const symbolic::Expression& stored_row = swapped ? col : row;
    const symbolic::Expression& stored_col = swapped ? row : col;
    switch (layout) {
    case BLAS_Layout::RowMajor:
        return symbolic::add(symbolic::mul(ld, stored_row), stored_col);
    case BLAS_Layout::ColMajor:
        return symbolic::add(stored_row, symbolic::mul(ld, stored_col));
    }
    return symbolic::Expression();
}

symbolic::Expression stored_matrix_extent(BLAS_Layout layout, BLAS_Transpose trans,
                                          const symbolic::Expression& rows, const symbolic::Expression& cols,
                                          const symbolic::Expression& ld) {
    // The last element has the highest index as long as ld is no shorter than a stored line. A 4 x
    // 6 row-major operand with ld 10 ends at 3 * 10 + 5 = 35 and so spans 36 elements, not 40: the
    // padding after the last line is not counted.
    const symbolic::Expression last = stored_element_index(
        layout, trans, symbolic::sub(rows, symbolic::one()), symbolic::sub(cols, symbolic::one()), ld);
    if (last.is_null()) {
        return last;
    }
    symbolic::Expression extent = symbolic::add(last, symbolic::one());
    for (const symbolic::Expression& dimension : {rows, cols}) {
        // Without this case an empty operand would get a meaningless size: 0 rows, 6 columns and
        // ld 10 would give -10 + 5 + 1 = -4.
        if (symbolic::is_true(symbolic::Le(dimension, symbolic::zero()))) {
            return symbolic::zero();
        }
        // is_true also fails when the comparison cannot be decided, so a symbolic dimension takes
        // this branch. The factor is 1 for a dimension of 6 and 0 for 0 or -3; with two undecided
        // dimensions both factors apply, and either one being 0 clears the extent.
        if (!symbolic::is_true(symbolic::Ge(dimension, symbolic::one()))) {
            const symbolic::Expression nonempty =
                symbolic::max(symbolic::zero(), symbolic::min(symbolic::one(), dimension));
            extent = symbolic::mul(nonempty, extent);
        }
    }
    return extent;
}

symbolic::Expression strided_batch_extent(const symbolic::Expression& batch,
                                          const symbolic::Expression& stride,
                                          const symbolic::Expression& extent) {
    // An empty batch is settled before the formula, which would otherwise count a negative number
    // of strides: batch 0, stride 50 and extent 36 would give -14.
    if (symbolic::is_true(symbolic::Le(batch, symbolic::zero()))) {
        return symbolic::zero();
    }
    // Only the last matrix contributes its extent, the ones before it a stride each: 3 matrices
    // with stride 50 and extent 36 span 2 * 50 + 36 = 136 elements.
    symbolic::Expression span =
        symbolic::add(symbolic::mul(symbolic::sub(batch, symbolic::one()), stride), extent);
    if (!symbolic::is_true(symbolic::Ge(batch, symbolic::one()))) {
        span = symbolic::mul(symbolic::max(symbolic::zero(), symbolic::min(symbolic::one(), batch)), span);
    }
    return span;
}

// Works in two passes: the incoming memlets are first sorted into their slots, then each slot is
// checked for presence and type. A node with several faults thus reports a wrong or doubled
// connector before an outgoing memlet, and that before a missing input or a wrong type.
void validate_matrix_product_inputs(const BLASNode& node, const std::string& class_name,
                                    const Function& function) {
    const data_flow::DataFlowGraph& graph = node.get_parent();
    // The braces set all slots to null, and null means "not fed yet" in the duplicate test and in
    // the final loop.
    MatrixProductFeeds feeds{};
    for (const data_flow::Memlet& memlet : graph.in_edges(node)) {
        const std::optional<std::size_t> index = matrix_product_input_index(memlet.dst_conn());
        if (!index) {
            unexpected_matrix_product_input(class_name, memlet.dst_conn());
        }
        if (feeds[*index] != nullptr) {
            throw InvalidKRELException(matrix_product_prefix(node, class_name) + "input " +
                                       memlet.dst_conn() + " has more than one memlet");
        }
        feeds[*index] = &memlet;
    }
    if (graph.out_degree(node) != 0) {
        throw InvalidKRELException(matrix_product_prefix(node, class_name) + "the node has no outputs, but " +
                                   std::to_string(graph.out_degree(node)) + " memlet(s) leave it");
    }
    for (std::size_t index = 0; index < feeds.size(); ++index) {
        if (feeds[index] == nullptr) {
            throw InvalidKRELException(matrix_product_prefix(node, class_name) + "input " +
                                       matrix_product_input_names()[index] + " is unconnected");
        }
        // Reached only for a slot that is filled, because the type is asked of the memlet itself.
        check_matrix_product_input_type(node, class_name, index, *feeds[index]->result_type(function));
    }
}

std::optional<MatrixProductFeeds> matrix_product_lowering_feeds(const BLASNode& node,
                                                                const std::string& class_name,
                                                                BLAS_Layout layout, BLAS_Transpose trans_a,
                                                                BLAS_Transpose trans_b) {
    // A node refused here returns before its edges are looked at, so a wrong connector on it
    // raises no exception from this function.
    if (node.scalar_primitive() == types::PrimitiveType::Void || !in_matrix_product_tables(layout, trans_a) ||
        !in_matrix_product_tables(layout, trans_b)) {
        return std::nullopt;
    }
    MatrixProductFeeds feeds{};
    for (const data_flow::Memlet& memlet : node.get_parent().in_edges(node)) {
        const std::optional<std::size_t> index = matrix_product_input_index(memlet.dst_conn());
        if (!index) {
            unexpected_matrix_product_input(class_name, memlet.dst_conn());
        }
        // The pointers outlive the loop and refer to the graph's own memlets, so they may be used
        // only while those edges exist. A second memlet on one connector would replace the first;
        // doubled inputs are rejected in validate_matrix_product_inputs.
        feeds[*index] = &memlet;
    }
    // The nest indexes the pointers and copies the scalars' sources as they are: an input that already
    // selects part of its container would be indexed twice.
    for (const data_flow::Memlet* feed : feeds) {
        if (feed == nullptr || !feed->subset().empty()) {
            return std::nullopt;
        }
    }
    return feeds;
}

// Builds map i, map j and, inside them, an initializing block, the For over k and a storing block.
// For a sum of 7, alpha 2, beta 3 and an old element of 5, the store computes 2 * 7 + 3 * 5 = 29.
// Neither the feeds nor the layout and transpositions are checked here.
void add_matrix_product_nest(passes::LibNodeExpander::AccessNodeExpand& handle,
                             structured_control_flow::Sequence& parent, const MatrixProduct& product) {
    auto& builder = handle.builder();
    const DebugInfo& info = product.debug_info;
    const types::Scalar& element = product.element;
    const data_flow::Memlet& a_feed = *product.feeds[matrix_product_input_A];
    const data_flow::Memlet& b_feed = *product.feeds[matrix_product_input_B];
    const data_flow::Memlet& c_feed = *product.feeds[matrix_product_input_C];
    const data_flow::Memlet& alpha_feed = *product.feeds[matrix_product_input_alpha];
    const data_flow::Memlet& beta_feed = *product.feeds[matrix_product_input_beta];

    // One container serves every (i, j). This holds because both maps are sequential and the first
    // block resets the sum for each pair; under a parallel schedule the iterations would overwrite
    // each other's sum.
    const std::string sum = builder.find_new_name("_sum");
    builder.add_container(sum, element);

    const auto next = [](const symbolic::Symbol& index) {
        return symbolic::add(index, symbolic::one());
    };
    const symbolic::Symbol i = matrix_product_counter(builder, "_i");
    auto& rows = builder.add_map(parent, i, symbolic::Lt(i, product.m), symbolic::zero(), next(i),
                                 structured_control_flow::ScheduleType_Sequential::create(), info);
    const symbolic::Symbol j = matrix_product_counter(builder, "_j");
    auto& columns = builder.add_map(rows.root(), j, symbolic::Lt(j, product.n), symbolic::zero(), next(j),
                                    structured_control_flow::ScheduleType_Sequential::create(), info);
    const symbolic::Symbol k = matrix_product_counter(builder, "_k");
    // The one loop that is not a map, since each pass depends on the sum left by the pass before.
    // With k = 0 it runs no pass, the sum stays 0 and C becomes beta * C.
    auto& inner =
        builder.add_for(columns.root(), k, symbolic::Lt(k, product.k), symbolic::zero(), next(k), info);

    // op(A) is read at (i, k) and op(B) at (k, j), while C is never transposed. With offset 100,
    // lda 10, row-major NoTrans, i = 2 and k = 3, the element read from A is 100 + 10 * 2 + 3 =
    // 123.
    const symbolic::Expression a_index = symbolic::add(
        product.offset_a, stored_element_index(product.layout, product.trans_a, i, k, product.lda));
    const symbolic::Expression b_index = symbolic::add(
        product.offset_b, stored_element_index(product.layout, product.trans_b, k, j, product.ldb));
    const symbolic::Expression c_index = symbolic::add(
        product.offset_c, stored_element_index(product.layout, BLAS_Transpose::NoTrans, i, j, product.ldc));

    // _sum = 0
    {
        // Placed relative to the inner loop, which is why the loop is created first although this
        // block runs before it.
        auto& init = builder.add_block_before(columns.root(), inner, info);
        auto& target = builder.add_access(init, sum, info);
        auto& zero = builder.add_constant(init, "0.0", alpha_feed.base_type(), info);
        auto& assign = builder.add_tasklet(init, TaskletCode::assign, "_out", {"_in"}, info);
        builder.add_computational_memlet(init, zero, assign, "_in", {}, info);
        builder.add_computational_memlet(init, assign, "_out", target, {}, info);
    }

    // _sum = op(A)[i, k] * op(B)[k, j] + _sum
    {
        auto& body = builder.add_block(inner.root(), info);
        auto& a = handle.add_indirect_read_access(body, matrix_product_input_A);
        auto& b = handle.add_indirect_read_access(body, matrix_product_input_B);
        auto& fma = builder.add_tasklet(body, TaskletCode::fp_fma, "_out", {"_in1", "_in2", "_in3"}, info);
        // The memlet calls that name a base type take the tasklet as a CodeNode, hence the casts
        // here and below.
        auto& fma_node = static_cast<data_flow::CodeNode&>(fma);
        // The sum gets one access node for reading and another for writing; a single node would
        // close a cycle through the tasklet in the block's data flow.
        auto& sum_in = builder.add_access(body, sum, info);
        auto& sum_out = builder.add_access(body, sum, info);
        builder.add_computational_memlet(body, sum_in, fma, "_in3", {}, info);
        builder.add_computational_memlet(body, a, fma_node, "_in1", {a_index}, a_feed.base_type(),
                                         a_feed.debug_info());
        builder.add_computational_memlet(body, b, fma_node, "_in2", {b_index}, b_feed.base_type(),
                                         b_feed.debug_info());
        builder.add_computational_memlet(body, fma, "_out", sum_out, {}, c_feed.debug_info());
    }

    // C[i, j] = alpha * _sum + beta * C[i, j]
    auto& store = builder.add_block_after(columns.root(), inner, info);
    // Points at the access node holding the value to be stored: the plain sum, or its scaled copy
    // once alpha has been applied. The code after the alpha step reads through it and need not
    // know which case occurred.
    data_flow::AccessNode* result = &builder.add_access(store, sum, info);
    // Only a constant 1 skips the multiplication, and then alpha gets no access node in this
    // block. A constant alpha of 0 has no shortcut: A and B are still read and their sum is
    // multiplied by 0.
    if (!alpha_feed.is_src_constant(1.0)) {
        auto& scale = builder.add_tasklet(store, TaskletCode::fp_mul, "_out", {"_in1", "_in2"}, info);
        builder.add_computational_memlet(store, *result, scale, "_in1", {}, info);
        auto& alpha = handle.add_scalar_input_access(store, matrix_product_input_alpha);
        builder.add_computational_memlet(store, alpha, scale, "_in2", {}, info);
        const std::string scaled = builder.find_new_name("scaled_sum_temp");
        builder.add_container(scaled, element);
        result = &builder.add_access(store, scaled, info);
        builder.add_computational_memlet(store, static_cast<data_flow::CodeNode&>(scale), "_out", *result, {},
                                         element, info);
    }
    auto& c_write = handle.add_indirect_write_access(store, matrix_product_input_C);
    // Leaving out the read is more than a saving: 0 * NaN is NaN, so multiplying an uninitialized
    // element by 0 could carry garbage into the result. Only a constant beta is recognized; one
    // known at run time takes the path below.
    if (beta_feed.is_src_constant(0.0)) {
        auto& assign = builder.add_tasklet(store, TaskletCode::assign, "_out", {"_in"}, info);
        builder.add_computational_memlet(store, *result, assign, "_in", {}, info);
        builder.add_computational_memlet(store, static_cast<data_flow::CodeNode&>(assign), "_out", c_write,
                                         {c_index}, c_feed.base_type(), c_feed.debug_info());
        return;
    }
    // C has separate nodes for reading and writing. The chain from the read through the scaling
    // and the addition to the write makes the old element be fetched before it is replaced, and
    // keeps the graph free of cycles.
    auto& c_read = handle.add_indirect_read_access(store, matrix_product_input_C);
    auto& scale = builder.add_tasklet(store, TaskletCode::fp_mul, "_out", {"_in1", "_in2"}, info);
    auto& scale_node = static_cast<data_flow::CodeNode&>(scale);
    builder.add_computational_memlet(store, c_read, scale_node, "_in1", {c_index}, c_feed.base_type(),
                                     c_feed.debug_info());
    auto& beta = handle.add_scalar_input_access(store, matrix_product_input_beta);
    builder.add_computational_memlet(store, beta, scale, "_in2", {}, info);
    const std::string scaled = builder.find_new_name("scaled_input_temp");
    builder.add_container(scaled, element);
    auto& scaled_c = builder.add_access(store, scaled, info);
    builder.add_computational_memlet(store, scale_node, "_out", scaled_c, {}, element, info);
    // Both operands are temporaries or the sum, so they carry the element type and no subset; only
    // the final write is indexed into C.
    auto& sum_up = builder.add_tasklet(store, TaskletCode::fp_add, "_out", {"_in1", "_in2"}, info);
    auto& sum_up_node = static_cast<data_flow::CodeNode&>(sum_up);
    builder.add_computational_memlet(store, *result, sum_up_node, "_in1", {}, element, info);
    builder.add_computational_memlet(store, scaled_c, sum_up_node, "_in2", {}, element, info);
    builder.add_computational_memlet(store, sum_up_node, "_out", c_write, {c_index}, c_feed.base_type(),
                                     c_feed.debug_info());
}

// For a 4 x 6 C in row-major order, ldc 6 is dense, while ldc 10 leaves 4 elements between lines
// that the product does not write.
bool matrix_product_c_lines_dense(BLAS_Layout layout, const symbolic::Expression& m,
                                  const symbolic::Expression& n, const symbolic::Expression& ldc) {
    switch (layout) {
    case BLAS_Layout::RowMajor:
        return symbolic::eq(ldc, n);
    case BLAS_Layout::ColMajor:
        return symbolic::eq(ldc, m);
    }
    return false;
}

data_flow::PointerAccessMetaHandle matrix_product_c_access(const BLASNode& node, bool fills_span,
                                                           const symbolic::Expression& span) {
    // Looks the connector up in the node's own inputs, which must therefore be in the common order
    // with beta at index 4.
    const auto* beta =
        node.get_parent().in_edge_for_connector(node, node.inputs()[matrix_product_input_beta]);
    // An unconnected beta counts as unknown and so leads to the read-and-write description, as
    // does a beta that is not a constant.
    if (fills_span && beta != nullptr && beta->is_src_constant(0.0)) {
        return data_flow::PointerAccessMeta::create_full_write_only(span, true);
    }
    data_flow::MemoryAccessPatternHandle write = data_flow::ConvexAccessPattern::create(span, false);
    // The second reference is taken before either handle is moved into the call, because the write
    // handle can no longer be relied on after its move.
    data_flow::MemoryAccessPatternHandle read = write->ref();
    return data_flow::PointerAccessMeta::create_generic(std::move(read), std::move(write), true);
}

}  // namespace krel::math::blas
