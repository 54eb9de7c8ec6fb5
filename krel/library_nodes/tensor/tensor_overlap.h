// A tensor node may write its result into the container it reads an operand from (z *= 0.5,
// np.add(a, b, out=a), x[...] = x.T). NumPy's rule is that the result is as if every operand had been
// read before anything was written, while a lowering reads and writes element by element. The two agree
// where the operand is the result's own view and the lowering reads each element just before it writes
// the element of the same index (the element-wise nodes), and where the views share no byte. For every
// other operand in the result's container the node is lowered in two steps: the operand copied into a
// dense heap buffer first, then the node reading the copy.
//
// A lowering calls expand_through_copies just before it asks for its replacement, with the use codes it
// is about to ask for (tensor_node.h): they say which inputs it writes and which tensors it reads.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "krel/ir/types/tensor.h"
#include "krel/library_nodes/tensor/tensor_node.h"
#include "krel/passes/library_node_expander.h"

namespace krel::math::tensor {

// Same element type, and structurally equal extents, strides and offset.
bool same_view(const types::Tensor& a, const types::Tensor& b);

// Whether the bytes two views of one container cover may intersect. A view covers the bytes between its
// lowest and its highest element; the two are apart only when the gap between them is a positive
// integer, so a stride of unknown sign or a symbolic gap counts as overlapping. (A view with an extent 0
// has no element, so whatever is answered for it is sound.)
bool views_may_overlap(const types::Tensor& a, const types::Tensor& b);

// How the lowering reads an operand that is the very view it writes.
enum class SameViewReads {
    // Each element just before the element of the same index is written: no copy is needed.
    element_wise,
    // Any other order: the same view is copied like any overlapping one.
    any_order,
};

// The inputs the lowering reads as tensors (use input_use_read) whose views may share a byte with an
// input it writes (input_use_write or input_use_read_write) from an access node of the same container,
// in input order. An operand fed by a literal, or through a memlet of another type or with a subset, is
// left out: the lowering refuses it anyway.
std::vector<std::size_t> overlapping_operands(const TensorNode& node,
                                              const std::vector<passes::LibNodeExpander::InputUse>& uses,
                                              SameViewReads same_view_reads);

// Empty, changing nothing, when no operand overlaps a result. Otherwise the node's place is taken by a
// sequence of a block of Malloc nodes, one dense row-major buffer per overlapping view (named by
// find_new_name from "_<container>_copy"), a block per buffer with an "ml::Copy" of the view into it, a
// block with a copy of the node that reads the buffers where it read the views, and a block of Free
// nodes; the expansion run lowers the new nodes next. The value is then what a lowering returns
// (false with nothing changed when the replacement is refused).
std::optional<bool> expand_through_copies(TensorNode& node, passes::LibNodeExpander::ExpandContext& context,
                                          const std::vector<passes::LibNodeExpander::InputUse>& uses,
                                          SameViewReads same_view_reads);

}  // namespace krel::math::tensor
