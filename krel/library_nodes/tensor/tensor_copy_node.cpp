/*
 * Checks a copy between two tensor views and lowers it to loops. The two layouts held by the node
 * drive both: the mode tests work out from them, on each call, how the shapes relate, and expand
 * picks the lowering that fits. The four lowerings differ in the bounds of their map nest and in
 * the subsets they compute for X and Y; they meet in add_copy_block, which emits the single
 * assignment. The checks come before the expansion is requested, because a lowering builds
 * straight into the sequence it is given.
 */
#include "krel/library_nodes/tensor/tensor_copy_node.h"

#include <string>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/block.h"
#include "krel/library_nodes/library_node_json.h"
#include "krel/library_nodes/tensor/connected_tensor.h"
#include "krel/library_nodes/tensor/map_nest.h"
#include "krel/library_nodes/tensor/tensor_overlap.h"
#include "krel/serializer/json_reading.h"

namespace krel::math::tensor {

namespace scf = structured_control_flow;
using Expansion = passes::LibNodeExpander::AccessNodeExpand;

namespace {

// The longer shape walked against the shorter one, skipping extents of 1 that do not match: for each
// entry of the longer one the position in the shorter one it matches, or none for a skipped 1. A size-1
// entry equal to the current shorter entry matches. `failed` receives the first entry that neither
// matches nor is 1; the walk then stops.
std::vector<std::optional<std::size_t>> copy_squeeze_walk(const std::vector<symbolic::Expression>& longer,
                                                          const std::vector<symbolic::Expression>& shorter,
                                                          std::optional<std::size_t>& failed) {
    std::vector<std::optional<std::size_t>> matches;
    std::size_t k = 0;
    for (std::size_t d = 0; d < longer.size(); ++d) {
        // A match is tried before a skip, so a 1 in the longer shape pairs with a 1 in the shorter
        // one where it can. [2, 1, 3] against [2, 3] gives 0, none, 1, and [1, 1, 4] against [1,
        // 4] gives 0, none, 1 as well.
        if (k < shorter.size() && symbolic::eq(longer[d], shorter[k])) {
            matches.emplace_back(k++);
        } else if (symbolic::eq(longer[d], symbolic::one())) {
            matches.emplace_back(std::nullopt);
        } else {
            // The result is cut short here, so callers have to look at `failed` before they use
            // the matches.
            failed = d;
            break;
        }
    }
    // Entries of the shorter shape that were not reached are not reported: [1, 1, 2] against [2,
    // 1] gives none, none, 0 and leaves the trailing 1 without a partner.
    return matches;
}

// For each axis of y the lowest untaken axis of x of an equal extent. Structural equality is an
// equivalence, so this greedy choice succeeds exactly when the two shapes hold the same extents with the
// same multiplicities. `failed` receives the first axis of y without a partner; the match then stops.
std::vector<std::size_t> copy_match_axes(const std::vector<symbolic::Expression>& x,
                                         const std::vector<symbolic::Expression>& y,
                                         std::optional<std::size_t>& failed) {
    std::vector<bool> taken(x.size(), false);
    std::vector<std::size_t> perm;
    for (std::size_t d = 0; d < y.size(); ++d) {
        std::size_t e = 0;
        // `taken` keeps two equal extents of y from claiming the same axis of x. With x = [4, 4,
        // 3] and y = [3, 4, 4] the result is [2, 0, 1]: the two axes of extent 4 keep their
        // relative order.
        while (e < x.size() && (taken[e] || !symbolic::eq(x[e], y[d]))) {
            ++e;
        }
        // Only axes of y can fail. Axes of x left over when x has the higher rank go unnoticed,
        // which is why the callers compare the ranks themselves.
        if (e == x.size()) {
            failed = d;
            break;
        }
        taken[e] = true;
        perm.push_back(e);
    }
    return perm;
}

std::string copy_total_text(const TensorLayout& layout) {
    return layout.total_elements()->__str__();
}

}  // namespace

// Y is the destination, yet it is declared as an input connector and the output list is empty. The
// order {"X", "Y"} matters: expand and add_copy_block address the two by position, 0 and 1. The
// layouts are stored unchecked; a mismatch surfaces in validate or expand.
TensorCopyNode::TensorCopyNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                               data_flow::DataFlowGraph& parent, const TensorLayout& layout_x,
                               const TensorLayout& layout_y, const StringEnum& implementation_type)
    : TensorNode(element_id, debug_info, vertex, parent, LibraryNodeType_Copy, {}, {"X", "Y"},
                 implementation_type),
      layout_x_(layout_x), layout_y_(layout_y) {}

bool TensorCopyNode::is_identity_mode() const {
    return symbolic::all_eq(layout_x_.shape(), layout_y_.shape());
}

std::optional<std::vector<std::size_t>> TensorCopyNode::permutation() const {
    // Without this test X = [2, 3] and Y = [3] would pass as a permutation, since the one axis of
    // Y finds a partner and the extra axis of X is not reported.
    if (layout_x_.shape().size() != layout_y_.shape().size()) {
        return std::nullopt;
    }
    std::optional<std::size_t> failed;
    std::vector<std::size_t> perm = copy_match_axes(layout_x_.shape(), layout_y_.shape(), failed);
    if (failed) {
        return std::nullopt;
    }
    return perm;
}

bool TensorCopyNode::is_permutation_mode() const {
    // Equal shapes also have a permutation, so identity has to be excluded here for the modes to
    // stay disjoint.
    return !is_identity_mode() && permutation().has_value();
}

bool TensorCopyNode::is_squeeze_mode() const {
    const std::vector<symbolic::Expression>& x = layout_x_.shape();
    const std::vector<symbolic::Expression>& y = layout_y_.shape();
    // At equal rank, shapes that differ only in where their 1s stand, such as [1, 4] and [4, 1],
    // already count as permutations.
    if (x.size() == y.size()) {
        return false;
    }
    std::optional<std::size_t> failed;
    if (x.size() > y.size()) {
        // The matches are dropped; only whether the walk got through counts here.
        // expand_squeeze_mode repeats the walk to use them.
        copy_squeeze_walk(x, y, failed);
    } else {
        copy_squeeze_walk(y, x, failed);
    }
    return !failed;
}

bool TensorCopyNode::is_reshape_mode() const {
    return !is_identity_mode() && !is_permutation_mode() && !is_squeeze_mode();
}

void TensorCopyNode::validate(const Function& function) const {
    TensorNode::validate(function);
    check_operands();
}

void TensorCopyNode::check_operands() const {
    const data_flow::DataFlowGraph& graph = get_parent();
    // Called for its exceptions, the type itself is not needed. expand reaches this method without
    // TensorNode::validate, so mixed element types have to be caught here too. A node without
    // edges fails on this line and not on the input count below.
    primitive_type(graph);
    // The count does not say which connectors are used: two memlets at X pass it, and the loop
    // below then finds Y unconnected.
    if (graph.in_degree(*this) != 2) {
        throw InvalidKRELException("TensorCopyNode: Expected exactly 2 inputs (X, Y) but got: " +
                                   std::to_string(graph.in_degree(*this)));
    }
    if (graph.out_degree(*this) != 0) {
        throw InvalidKRELException("TensorCopyNode: Expected no outputs but got: " +
                                   std::to_string(graph.out_degree(*this)));
    }
    if (const std::optional<std::string> fault = layouts_fault(layout_x_, layout_y_)) {
        throw InvalidKRELException(*fault);
    }
    for (const auto& [connector, layout] : {std::pair{"X", &layout_x_}, std::pair{"Y", &layout_y_}}) {
        const types::Tensor& tensor = connected_tensor(*this, connector, "TensorCopyNode");
        // Only the shapes have to agree. The memlet's tensor may have other strides or another
        // offset than the node's layout, because the layout supplies loop bounds and indices while
        // the memlet's type addresses the memory.
        if (!symbolic::all_eq(tensor.shape(), layout->shape())) {
            throw InvalidKRELException(
                std::string("TensorCopyNode: Tensor shape at connector '") + connector +
                "' does not match the node's layout: " + tensor.layout().toStr() + " != " + layout->toStr());
        }
    }
}

std::optional<std::string> TensorCopyNode::layouts_fault(const TensorLayout& layout_x,
                                                         const TensorLayout& layout_y) {
    // The comparison is symbolic, so for symbolic extents the two products must be recognised as
    // the same expression; equal values at run time are not enough.
    if (symbolic::eq(layout_x.total_elements(), layout_y.total_elements())) {
        return std::nullopt;
    }
    return "TensorCopyNode: Number of elements of layouts do not match: " + copy_total_text(layout_x) +
           " != " + copy_total_text(layout_y);
}

// Both layouts have to see the same substitution, otherwise their element counts could drift
// apart. No mode needs updating, as the modes are computed on demand.
void TensorCopyNode::replace(symbolic::Expression old_expression, symbolic::Expression new_expression) {
    layout_x_.replace_symbols(old_expression, new_expression);
    layout_y_.replace_symbols(old_expression, new_expression);
}

void TensorCopyNode::replace(const symbolic::ExpressionMap& replacements) {
    layout_x_.replace_symbols(replacements);
    layout_y_.replace_symbols(replacements);
}

std::unique_ptr<data_flow::DataFlowNode> TensorCopyNode::clone(std::size_t element_id, graph::Vertex vertex,
                                                               data_flow::DataFlowGraph& parent) const {
    return std::make_unique<TensorCopyNode>(element_id, debug_info(), vertex, parent, layout_x_, layout_y_,
                                            implementation_type());
}

std::string TensorCopyNode::toStr() const {
    return "TensorCopyNode(X: " + layout_x_.toStr() + ", Y: " + layout_y_.toStr() + ")";
}

symbolic::SymbolSet TensorCopyNode::symbols() const {
    symbolic::SymbolSet result;
    layout_x_.collect_symbols(result);
    layout_y_.collect_symbols(result);
    return result;
}

symbolic::Expression TensorCopyNode::flop() const {
    // The lowering computes nothing but assignments, and the index arithmetic of a reshape is not
    // counted.
    return symbolic::zero();
}

bool TensorCopyNode::expand(passes::LibNodeExpander::ExpandContext& context, scf::Block&) {
    // Everything that can refuse the node is decided before the grant.
    if (is_reshape_mode() && !symbolic::eq(layout_x_.total_elements(), layout_y_.total_elements())) {
        // Thrown ahead of check_operands so that a failed expansion carries its own message. In
        // squeeze mode unequal counts can still occur, for instance [1, 1, 1] against [1, 5], and
        // are left to check_operands.
        throw InvalidKRELException(
            "TensorCopyNode: Cannot expand because number of elements of layouts do not match: " +
            copy_total_text(layout_x_) + " != " + copy_total_text(layout_y_));
    }
    check_operands();
    // One entry per input connector, in their order: X is read, Y is written.
    const std::vector<passes::LibNodeExpander::InputUse> uses{input_use_read, input_use_write};
    // A value means that this call has settled the expansion, with or without success, and nothing
    // below may run. element_wise fits when X and Y are one view: their shapes are then equal, so
    // identity mode applies and each iteration reads the very element it writes.
    if (const std::optional<bool> staged =
            expand_through_copies(*this, context, uses, SameViewReads::element_wise)) {
        return *staged;
    }
    std::unique_ptr<Expansion> expansion = context.replacement_requires_access_nodes(uses);
    if (expansion == nullptr) {
        return context.unable();
    }
    builder::StructuredKRELBuilder& builder = expansion->builder();
    scf::Sequence& target = expansion->replace_with_sequence();
    // The last branch needs no test because reshape is defined as none of the other three.
    if (is_identity_mode()) {
        expand_identity_mode(*expansion, builder, target);
    } else if (is_permutation_mode()) {
        expand_permutation_mode(*expansion, builder, target);
    } else if (is_squeeze_mode()) {
        expand_squeeze_mode(*expansion, builder, target);
    } else {
        expand_reshape_mode(*expansion, builder, target);
    }
    return expansion->successfully_expanded();
}

void TensorCopyNode::add_copy_block(Expansion& expansion, builder::StructuredKRELBuilder& builder,
                                    scf::Sequence& body, const std::vector<symbolic::Expression>& sx,
                                    const std::vector<symbolic::Expression>& sy) {
    // The memlets are looked up on this node, so it must still be connected while a lowering runs.
    const data_flow::Memlet& x = connected_memlet(*this, "X", "TensorCopyNode");
    const data_flow::Memlet& y = connected_memlet(*this, "Y", "TensorCopyNode");
    scf::Block& block = builder.add_block(body, debug_info());
    data_flow::AccessNode& source = expansion.add_scalar_input_access(block, 0);
    data_flow::AccessNode& destination = expansion.add_scalar_input_access(block, 1);
    auto& assign = builder.add_tasklet(block, data_flow::TaskletCode::assign, "_out", {"_in"}, debug_info());
    // sx needs one index per axis of X and sy one per axis of Y. The memlets' own types are passed
    // on, so their strides and offsets decide which bytes are touched.
    builder.add_computational_memlet(block, source, assign, "_in", sx, x.base_type(), x.debug_info());
    builder.add_computational_memlet(block, assign, "_out", destination, sy, y.base_type(), y.debug_info());
}

void TensorCopyNode::expand_identity_mode(Expansion& expansion, builder::StructuredKRELBuilder& builder,
                                          scf::Sequence& target) {
    const MapNest nest = add_sequence_map_nest(builder, target, layout_x_.shape(), debug_info());
    // The same indices serve both sides even if the strides differ. For shape [2, 3] with X
    // strides [3, 1] and Y strides [1, 2], element [1, 0] is read at position 3 and written at
    // position 1, counted from each offset.
    add_copy_block(expansion, builder, *nest.body, nest.indices, nest.indices);
}

void TensorCopyNode::expand_permutation_mode(Expansion& expansion, builder::StructuredKRELBuilder& builder,
                                             scf::Sequence& target) {
    std::optional<std::size_t> failed;
    const std::vector<std::size_t> perm = copy_match_axes(layout_x_.shape(), layout_y_.shape(), failed);
    // The rank test also protects the loop below: sx is sized by the rank of Y, and with a longer
    // X an entry of perm could point past its end.
    if (failed || layout_x_.shape().size() != layout_y_.shape().size()) {
        // When only the ranks differ there is no failed axis, so the message names the first
        // extent of Y, or "[]" if Y has rank 0.
        const std::size_t d = failed.value_or(0);
        throw InvalidKRELException("TensorCopyNode: Could not find dimension in layout x matching to: " +
                                   (d < layout_y_.shape().size() ? layout_y_.shape()[d]->__str__() : "[]"));
    }
    // The nest follows the axes of Y, so Y is written at the plain loop indices and only the
    // subset of X is rearranged.
    const MapNest nest = add_sequence_map_nest(builder, target, layout_y_.shape(), debug_info());
    std::vector<symbolic::Expression> sx(nest.indices.size());
    for (std::size_t d = 0; d < perm.size(); ++d) {
        // perm maps axes of Y to axes of X, so it is applied as a scatter. For X = [2, 3] and Y =
        // [3, 2], perm is [1, 0] and the copy becomes Y[i0, i1] = X[i1, i0].
        sx[perm[d]] = nest.indices[d];
    }
    add_copy_block(expansion, builder, *nest.body, sx, nest.indices);
}

void TensorCopyNode::expand_squeeze_mode(Expansion& expansion, builder::StructuredKRELBuilder& builder,
                                         scf::Sequence& target) {
    const bool x_longer = layout_x_.shape().size() > layout_y_.shape().size();
    const TensorLayout& longer = x_longer ? layout_x_ : layout_y_;
    const TensorLayout& shorter = x_longer ? layout_y_ : layout_x_;
    std::optional<std::size_t> failed;
    const auto matches = copy_squeeze_walk(longer.shape(), shorter.shape(), failed);
    if (failed) {
        throw InvalidKRELException("TensorCopyNode: Got not matching dimension that is not one: " +
                                   std::to_string(*failed) + " in " + longer.toStr());
    }
    // Looping over the shorter shape is enough, since the axes it lacks have extent 1. An axis of
    // it that the walk left unmatched still gets its loop.
    const MapNest nest = add_sequence_map_nest(builder, target, shorter.shape(), debug_info());
    std::vector<symbolic::Expression> long_subset;
    for (const std::optional<std::size_t>& match : matches) {
        // A skipped axis has 0 as its only valid index. X = [2, 1, 3] and Y = [2, 3] give Y[i0,
        // i1] = X[i0, 0, i1].
        long_subset.push_back(match ? nest.indices[*match] : symbolic::zero());
    }
    if (x_longer) {
        add_copy_block(expansion, builder, *nest.body, long_subset, nest.indices);
    } else {
        add_copy_block(expansion, builder, *nest.body, nest.indices, long_subset);
    }
}

namespace {

// The row-major position of the linear index l in the shape; [l] for no or one axis.
std::vector<symbolic::Expression>
copy_row_major_decomposition(const symbolic::Expression& l, const std::vector<symbolic::Expression>& shape) {
    if (shape.size() < 2) {
        return {l};
    }
    std::vector<symbolic::Expression> subset(shape.size());
    symbolic::Expression stride = symbolic::one();
    // Runs from the last axis to the first; the test-then-decrement form handles axis 0 and stops
    // without wrapping the unsigned counter. `stride` is the product of the extents to the right
    // of d.
    for (std::size_t d = shape.size(); d-- > 0;) {
        const symbolic::Expression q = symbolic::div(l, stride);
        // The first axis needs no modulo, because l stays below the element count and the quotient
        // is therefore already below shape[0]. For shape [2, 3] and l = 5: axis 1 gets 5 mod 3 =
        // 2, axis 0 gets 5 / 3 = 1.
        subset[d] = d > 0 ? symbolic::mod(q, shape[d]) : q;
        stride = symbolic::mul(stride, shape[d]);
    }
    return subset;
}

}  // namespace

void TensorCopyNode::expand_reshape_mode(Expansion& expansion, builder::StructuredKRELBuilder& builder,
                                         scf::Sequence& target) {
    // expand has checked this already, but the method is public and can be called on its own. With
    // unequal counts the single loop below would overrun one side or leave part of it out.
    if (!symbolic::eq(layout_x_.total_elements(), layout_y_.total_elements())) {
        throw InvalidKRELException(
            "TensorCopyNode: Cannot expand because number of elements of layouts do not match: " +
            copy_total_text(layout_x_) + " != " + copy_total_text(layout_y_));
    }
    // One loop over the linear index serves both shapes, and each side decomposes it by its own
    // extents. For X = [2, 6] and Y = [3, 4], l = 7 copies X[1, 1] to Y[1, 3].
    const MapNest nest = add_sequence_map_nest(builder, target, {layout_x_.total_elements()}, debug_info());
    const symbolic::Expression& l = nest.indices.front();
    add_copy_block(expansion, builder, *nest.body, copy_row_major_decomposition(l, layout_x_.shape()),
                   copy_row_major_decomposition(l, layout_y_.shape()));
}

nlohmann::json TensorCopyNodeSerializer::serialize(const data_flow::LibraryNode& node) {
    // The reference cast throws std::bad_cast when the node is not a copy node.
    const auto& copy = dynamic_cast<const TensorCopyNode&>(node);
    nlohmann::json j;
    j["code"] = copy.code().value();
    j["layout_x"] = layout_to_json(copy.layout_x());
    j["layout_y"] = layout_to_json(copy.layout_y());
    return j;
}

data_flow::LibraryNode& TensorCopyNodeSerializer::deserialize(const nlohmann::json& j,
                                                              builder::StructuredKRELBuilder& builder,
                                                              scf::Block& block) {
    namespace reading = serializer::json_reading;
    const std::string element = serializer::library_node_element(j);
    // The registry chose this reader by the code; it must still be there, as a string.
    reading::string_member(j, "code", element);
    const TensorLayout layout_x = layout_member(j, "layout_x", element);
    const TensorLayout layout_y = layout_member(j, "layout_y", element);
    const DebugInfo debug_info = serializer::library_node_debug_info(j);
    // The node is added only after its members have been read, so a rejected member leaves the
    // block as it was. Layouts of different element counts are not compared here; check_operands
    // refuses them later.
    return builder.add_library_node<TensorCopyNode>(block, debug_info, layout_x, layout_y,
                                                    data_flow::ImplementationType_NONE);
}

}  // namespace krel::math::tensor
