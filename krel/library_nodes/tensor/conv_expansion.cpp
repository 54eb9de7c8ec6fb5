// The CPU lowering of a convolution (conv_node.h), for r spatial axes, cin_g = C_in / G, cout_g = C_out / G:
//
//   map _n < N:  map _g < G:
//       _patches = malloc(cin_g · Π K_i · O_i elements)
//       map _c < cin_g:  map _k.. < K_i:  map _o.. < O_i:          (im2col, the padding guarded)
//           in_i = o_i·s_i - pb_i + k_i·d_i
//           _patches[c, k.., o..] = every 0 <= in_i < D_i ? X[n, cin_g·g + c, in..] : 0.0
//       _ref_W = &W[g · cout_g · cin_g · Π K_i];  _ref_Y = &Y[(n · C_out + g · cout_g) · Π O_i]
//       GEMM "BLAS": _ref_Y (cout_g × Π O_i) = 1.0 · _ref_W (cout_g × cin_g · Π K_i) · _patches + 0.0
//       map _l < cout_g:  map _o.. < O_i:  Y[n, cout_g·g + l, o..] += B[cout_g·g + l]     (with bias)
//       free(_patches)
//
// A group's patches are filled before its GEMM writes Y, and freed after its bias: buffer reuse relies on
// that order. W and Y are addressed as dense row-major arrays from their start, so any other layout of
// theirs is refused; X and B are read through their own tensor types and may be any view. Every loop is
// "SEQUENTIAL". The patches, the two views and the im2col indices are written only inside the "_n" map and
// read nowhere else, so a parallel schedule on it privatises them: each thread fills its own patches.
#include <sstream>
#include <string>
#include <utility>

#include "krel/ir/data_flow/constant_node.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/tensor_layout.h"
#include "krel/library_nodes/blas/gemm_node.h"
#include "krel/library_nodes/stdlib/stdlib_builders.h"
#include "krel/library_nodes/tensor/conv_node.h"
#include "krel/library_nodes/tensor/tensor_overlap.h"
#include "krel/symbolic/size_of_type_function.h"

namespace krel::math::tensor {

namespace {

namespace scf = structured_control_flow;

// Everything the construction steps share once the replacement is granted.
struct ConvLowering {
    // The struct holds references to the node, the operands, the handle and the builder, so it
    // must not outlive the expand call that fills it.
    const ConvNode& node;
    const ConvNode::ConvExpandPrerequisits& operands;
    passes::LibNodeExpander::AccessNodeExpand& handle;
    builder::StructuredKRELBuilder& builder;
    const DebugInfo& block_debug_info;
    types::Scalar element;
    blas::BLAS_Precision precision;
    std::vector<symbolic::Expression> out_shape;
    symbolic::Expression cin_g, cout_g;
    // These start empty and are assigned by expand once the two outer maps exist. The steps that
    // build subscripts or offsets from them must run after that.
    symbolic::Symbol n, g;
    std::string patches;

    const DebugInfo& node_debug_info() const { return node.debug_info(); }
    // The number of spatial axes, taken from the kernel. The same index runs through out_shape,
    // strides, dilations and the leading entries of pads, so each of them needs at least this many
    // entries.
    std::size_t axes() const { return node.kernel_shape().size(); }

    // A fresh Int64 index from the prefix and a sequential map over [0, bound) in `parent`.
    std::pair<symbolic::Symbol, scf::Sequence*> add_map(scf::Sequence& parent, const std::string& prefix,
                                                        const symbolic::Expression& bound) const {
        // The container must exist before the map uses its symbol. The fresh name lets the same
        // prefix serve several axes and both the fill and the bias nests without clashes.
        const std::string name = builder.find_new_name(prefix);
        builder.add_container(name, types::Scalar(types::PrimitiveType::Int64));
        const symbolic::Symbol index = symbolic::symbol(name);
        scf::Map& map = builder.add_map(parent, index, symbolic::Lt(index, bound), symbolic::zero(),
                                        symbolic::add(index, symbolic::one()),
                                        scf::ScheduleType_Sequential::create(), block_debug_info);
        // The body is handed back so that the next map or block can be put inside this one;
        // callers build a nest by passing it on as the parent.
        return {index, &map.root()};
    }

    // The axis order carries the matrix form: the channel and kernel axes come first and make up
    // the rows, the output axes come last and make up the columns. With cin_g = 2, a 3×3 kernel
    // and a 4×4 output the type is [2, 3, 3, 4, 4], which GEMM reads as an 18 × 16 matrix.
    types::Tensor patch_type() const {
        std::vector<symbolic::Expression> extents{cin_g};
        extents.insert(extents.end(), node.kernel_shape().begin(), node.kernel_shape().end());
        extents.insert(extents.end(), out_shape.begin(), out_shape.end());
        return types::Tensor(element, extents);
    }
    // cin_g · Π K_i and Π O_i: the GEMM's k and n.
    symbolic::Expression patch_rows() const {
        symbolic::Expression rows = cin_g;
        for (const symbolic::Expression& k : node.kernel_shape()) {
            rows = symbolic::mul(rows, k);
        }
        return rows;
    }
    symbolic::Expression patch_columns() const {
        // Starting from one keeps the product neutral: a 4×4 output gives 1 · 4 · 4 = 16 columns,
        // one for each output position.
        symbolic::Expression columns = symbolic::one();
        for (const symbolic::Expression& o : out_shape) {
            columns = symbolic::mul(columns, o);
        }
        return columns;
    }

    void add_patch_allocation(scf::Sequence& body) const;
    void add_patch_fill(scf::Sequence& body) const;
    void add_patch_copy(scf::Sequence& body, const symbolic::Expression& c,
                        const std::vector<symbolic::Symbol>& k, const std::vector<symbolic::Symbol>& o) const;
    // "_ref_<input>" = &input[offset]; the new container's name.
    std::string add_view(scf::Sequence& body, std::size_t input, const std::string& prefix,
                         const symbolic::Expression& offset) const;
    void add_product(scf::Sequence& body, const std::string& weights, const std::string& output) const;
    void add_bias(scf::Sequence& body) const;
    void add_patch_release(scf::Sequence& body) const;
};

void ConvLowering::add_patch_allocation(scf::Sequence& body) const {
    // The count must equal patch_rows times patch_columns, or the fill would run past the buffer.
    // For cin_g = 2, a 3×3 kernel and a 4×4 output it is 2 · (3 · 4) · (3 · 4) = 288 elements.
    symbolic::Expression count = cin_g;
    for (std::size_t i = 0; i < axes(); ++i) {
        count = symbolic::mul(count, symbolic::mul(node.kernel_shape()[i], out_shape[i]));
    }
    // malloc takes bytes, hence the factor for the element size: 288 four-byte elements ask for
    // 1152 bytes. The memory comes uninitialised, so the fill has to write the whole buffer before
    // the product reads it.
    stdlib::add_malloc_block(builder, body, patches, symbolic::mul(count, symbolic::size_of_type(element)),
                             types::Pointer(element), node_debug_info());
}

void ConvLowering::add_patch_fill(scf::Sequence& body) const {
    // The maps are nested in the axis order of patch_type, so the buffer is written from front to
    // back, and each iteration has an element of its own.
    auto [c, current] = add_map(body, "_c", cin_g);
    std::vector<symbolic::Symbol> k, o;
    for (std::size_t i = 0; i < axes(); ++i) {
        auto [index, inner] = add_map(*current, "_k", node.kernel_shape()[i]);
        k.push_back(index);
        current = inner;
    }
    // The output maps go inside the kernel maps. One row of the patch matrix thus belongs to one
    // channel and kernel position and runs over the output positions.
    for (std::size_t i = 0; i < axes(); ++i) {
        auto [index, inner] = add_map(*current, "_o", out_shape[i]);
        o.push_back(index);
        current = inner;
    }
    add_patch_copy(*current, c, k, o);
}

void ConvLowering::add_patch_copy(scf::Sequence& body, const symbolic::Expression& c,
                                  const std::vector<symbolic::Symbol>& k,
                                  const std::vector<symbolic::Symbol>& o) const {
    std::vector<symbolic::Expression> patch_subset{c};
    patch_subset.insert(patch_subset.end(), k.begin(), k.end());
    patch_subset.insert(patch_subset.end(), o.begin(), o.end());
    // The channel is shifted to the current group's slice of X. With 4 input channels in 2 groups
    // cin_g is 2, so g = 1 and c = 1 read channel 2 · 1 + 1 = 3.
    std::vector<symbolic::Expression> input_subset{n, symbolic::add(symbolic::mul(cin_g, g), c)};
    // Each condition starts from the neutral value of its operator: true for the conjunction,
    // false for the disjunction.
    symbolic::Condition inside = symbolic::__true__();
    symbolic::Condition outside = symbolic::__false__();
    for (std::size_t i = 0; i < axes(); ++i) {
        // Only the leading pads shift the window; the trailing ones only lengthen the output.
        const symbolic::Expression in =
            symbolic::add(symbolic::sub(symbolic::mul(o[i], node.strides()[i]), node.pads()[i]),
                          symbolic::mul(k[i], node.dilations()[i]));
        // The first two extents of X are batch and channel, so spatial axis i is found at i + 2.
        const symbolic::Expression& extent = node.shape()[i + 2];
        // Both bounds are needed. With extent 4, kernel 3, stride 1, dilation 1 and a leading pad
        // of 1, o = 0 and k = 0 give -1, before the start, while o = 3 and k = 2 give 3 - 1 + 2 =
        // 4, past the end.
        inside = symbolic::And(inside,
                               symbolic::And(symbolic::Lt(in, extent), symbolic::Ge(in, symbolic::zero())));
        // This is the exact negation of the inside test, one axis being out of range is enough.
        // The two must be changed together: a gap between them would leave patch elements
        // unwritten, an overlap would make the cases ambiguous.
        outside =
            symbolic::Or(outside, symbolic::Or(symbolic::Ge(in, extent), symbolic::Lt(in, symbolic::zero())));
        input_subset.push_back(in);
    }
    const types::Tensor patch = patch_type();
    // Exactly one of the two cases holds for an iteration, and both write the same patch element.
    // The guard also keeps an out-of-range subscript from ever reaching X.
    scf::IfElse& guard = builder.add_if_else(body, block_debug_info);

    scf::Block& copy = builder.add_block(builder.add_case(guard, inside, block_debug_info), block_debug_info);
    data_flow::AccessNode& x = handle.add_indirect_read_access(copy, ConvNode::input_X);
    data_flow::AccessNode& copied = builder.add_access(copy, patches, node_debug_info());
    data_flow::Tasklet& read =
        builder.add_tasklet(copy, data_flow::TaskletCode::assign, "_out", {"_in"}, node_debug_info());
    // X is subscripted through its memlet's own type, so the strides and offset of a view apply
    // here. The patch side uses the dense patch type instead, which turns a strided input into the
    // contiguous matrix GEMM needs.
    builder.add_computational_memlet(copy, x, static_cast<data_flow::CodeNode&>(read), "_in", input_subset,
                                     operands.x_memlet->base_type(), operands.x_memlet->debug_info());
    builder.add_computational_memlet(copy, static_cast<data_flow::CodeNode&>(read), "_out", copied,
                                     patch_subset, patch, node_debug_info());

    scf::Block& pad = builder.add_block(builder.add_case(guard, outside, block_debug_info), block_debug_info);
    // A padded position is stored as an explicit zero, so its weight adds nothing to the sum and
    // the product needs no special case at the borders.
    data_flow::ConstantNode& zero = builder.add_constant(pad, "0.0", element, node_debug_info());
    data_flow::AccessNode& padded = builder.add_access(pad, patches, node_debug_info());
    data_flow::Tasklet& fill =
        builder.add_tasklet(pad, data_flow::TaskletCode::assign, "_out", {"_in"}, node_debug_info());
    builder.add_computational_memlet(pad, zero, static_cast<data_flow::CodeNode&>(fill), "_in", {}, element,
                                     node_debug_info());
    builder.add_computational_memlet(pad, static_cast<data_flow::CodeNode&>(fill), "_out", padded,
                                     patch_subset, patch, node_debug_info());
}

std::string ConvLowering::add_view(scf::Sequence& body, std::size_t input, const std::string& prefix,
                                   const symbolic::Expression& offset) const {
    scf::Block& block = builder.add_block(body, block_debug_info);
    data_flow::AccessNode& source = handle.add_scalar_input_access(block, input);
    // The pointer takes its element type from the container and not from a tensor type, so the
    // offset is one flat count of elements and no layout is applied to it.
    const types::Pointer type(types::Scalar(builder.subject().type(source.data()).primitive_type()));
    const std::string name = builder.find_new_name(prefix);
    builder.add_container(name, type);
    data_flow::AccessNode& view = builder.add_access(block, name, source.debug_info());
    // A reference memlet forms the address and moves no data, so what GEMM writes through the
    // output view lands directly in Y.
    builder.add_reference_memlet(block, source, view, {offset}, type, DebugInfo());
    // Callers must use this name, since the prefix may already be taken and find_new_name may then
    // have changed it.
    return name;
}

void ConvLowering::add_product(scf::Sequence& body, const std::string& weights,
                               const std::string& output) const {
    scf::Block& block = builder.add_block(body, block_debug_info);
    data_flow::ConstantNode& alpha = builder.add_constant(block, "1.0", element, node_debug_info());
    // A beta of zero keeps the old contents of Y out of the result. It also means that the product
    // replaces what is there, so a bias added earlier would be lost.
    data_flow::ConstantNode& beta = builder.add_constant(block, "0.0", element, node_debug_info());
    data_flow::AccessNode& a = builder.add_access(block, weights, operands.w_access->debug_info());
    data_flow::AccessNode& b = builder.add_access(block, patches, node_debug_info());
    data_flow::AccessNode& c = builder.add_access(block, output, operands.y_access->debug_info());
    const symbolic::Expression rows = patch_rows();
    const symbolic::Expression columns = patch_columns();
    // The sizes after the transpose flags are m, n and k, then the leading dimensions of A, B and
    // C. In row-major order without transposition a leading dimension is the row length: k for the
    // weights, n for the patches and the output. With cout_g = 3 and the 18 × 16 patches, a 3 × 18
    // matrix times an 18 × 16 one gives 3 × 16, with leading dimensions 18, 16 and 16.
    auto& gemm = builder.add_library_node<blas::GEMMNode>(
        block, node_debug_info(), blas::ImplementationType_BLAS, precision, blas::BLAS_Layout::RowMajor,
        blas::BLAS_Transpose::NoTrans, blas::BLAS_Transpose::NoTrans, cout_g, columns, rows, rows, columns,
        columns);
    const auto& names = blas::GEMMNode::input_names();
    const types::Pointer patch_pointer(element);
    builder.add_computational_memlet(block, alpha, gemm, names[blas::GEMMNode::input_alpha], {}, element,
                                     node_debug_info());
    builder.add_computational_memlet(block, beta, gemm, names[blas::GEMMNode::input_beta], {}, element,
                                     node_debug_info());
    // A and C are the shifted views, not W and Y themselves, and their memlets have an empty
    // subset because the group's offset is already in the pointer.
    builder.add_computational_memlet(block, a, gemm, names[blas::GEMMNode::input_A], {},
                                     builder.subject().type(weights), operands.w_memlet->debug_info());
    builder.add_computational_memlet(block, b, gemm, names[blas::GEMMNode::input_B], {}, patch_pointer,
                                     node_debug_info());
    builder.add_computational_memlet(block, c, gemm, names[blas::GEMMNode::input_C], {},
                                     builder.subject().type(output), operands.y_memlet->debug_info());
}

void ConvLowering::add_bias(scf::Sequence& body) const {
    auto [l, current] = add_map(body, "_l", cout_g);
    // The channel counts across groups and indexes both Y and B. With 6 output channels in 2
    // groups cout_g is 3, so g = 1 and l = 2 give channel 5.
    const symbolic::Expression channel = symbolic::add(symbolic::mul(cout_g, g), l);
    std::vector<symbolic::Expression> output_subset{n, channel};
    // The bias has no spatial axes: one value of B is added at each output position of its
    // channel, so these indices go into the subscript of Y only.
    for (std::size_t i = 0; i < axes(); ++i) {
        auto [index, inner] = add_map(*current, "_o", out_shape[i]);
        output_subset.push_back(index);
        current = inner;
    }
    scf::Block& block = builder.add_block(*current, block_debug_info);
    data_flow::AccessNode& bias = handle.add_indirect_read_access(block, ConvNode::input_B);
    // Y needs two access nodes in this block, one feeding the addition and one taking its result.
    // Both use the same subset, so an iteration updates a single element in place and touches no
    // other iteration's element.
    data_flow::AccessNode& read = handle.add_indirect_read_access(block, ConvNode::input_Y);
    data_flow::AccessNode& written = handle.add_indirect_write_access(block, ConvNode::input_Y);
    auto& sum = static_cast<data_flow::CodeNode&>(builder.add_tasklet(
        block, data_flow::TaskletCode::fp_add, "_out", {"_in1", "_in2"}, node_debug_info()));
    const types::IType& output_type = operands.y_memlet->base_type();
    builder.add_computational_memlet(block, read, sum, "_in1", output_subset, output_type, node_debug_info());
    builder.add_computational_memlet(block, bias, sum, "_in2", {channel}, operands.b_memlet->base_type(),
                                     operands.b_memlet->debug_info());
    builder.add_computational_memlet(block, sum, "_out", written, output_subset, output_type,
                                     operands.y_memlet->debug_info());
}

void ConvLowering::add_patch_release(scf::Sequence& body) const {
    // The release stands in the same group body as the allocation, so each iteration frees the
    // buffer it allocated. Moving only one of them to another loop level would leak buffers or
    // free one twice.
    scf::Block& block = builder.add_block(body, block_debug_info);
    data_flow::AccessNode& pointer = builder.add_access(block, patches, node_debug_info());
    auto& release = builder.add_library_node<stdlib::FreeNode>(block, node_debug_info());
    builder.add_computational_memlet(block, pointer, release, "_ptr", {}, types::Pointer(element),
                                     node_debug_info());
}

// A W or Y that is no dense row-major tensor from offset 0 would be read or written at wrong places.
void require_dense_operand(const ConvNode& node, const data_flow::Memlet& memlet, const char* connector) {
    // The cast to a reference throws std::bad_cast if the type is no tensor, so callers must have
    // a tensor at this connector.
    const TensorLayout& layout = dynamic_cast<const types::Tensor&>(memlet.base_type()).layout();
    // Density alone is not enough. The offsets of the two views are computed from the start of the
    // container and leave out the layout's own offset, so a dense tensor that starts at element 5
    // would be addressed 5 elements too early.
    if (!layout.has_linear_accesses_no_padding() || !symbolic::eq(layout.offset(), symbolic::zero())) {
        std::ostringstream text;
        text << layout;
        throw InvalidKRELException("On libNode #" + std::to_string(node.element_id()) + ": ConvNode " +
                                   connector + " must be a dense row-major tensor at offset 0, not " +
                                   text.str());
    }
}

}  // namespace

bool ConvNode::expand(passes::LibNodeExpander::ExpandContext& context,
                      structured_control_flow::Block& block) {
    ConvExpandPrerequisits operands;
    // check_expandable comes first because it fills the operands that the second test and the
    // later steps use. A failure here gives a plain refusal, whereas the validation further down
    // throws.
    if (!check_expandable(get_parent(), operands) || !operands_addressable(operands)) {
        return context.unable();
    }
    const types::Scalar element(primitive_type(get_parent()));
    const blas::BLAS_Precision precision = get_blas_precision(element);
    // A zero precision is taken to mean that BLAS has no routine for the element type; without
    // GEMM this lowering has nothing to offer, so it refuses.
    if (precision == static_cast<blas::BLAS_Precision>(0)) {
        return context.unable();
    }
    // The lowering addresses every operand with the node's extents: what validation refuses is refused
    // here too, before anything changes.
    validate_geometry();
    // The dense checks follow the general validation, so a malformed operand is reported as such
    // before its layout is judged.
    validate_operands();
    require_dense_operand(*this, *operands.w_memlet, "W");
    require_dense_operand(*this, *operands.y_memlet, "Y");
    std::vector<passes::LibNodeExpander::InputUse> uses{input_use_read_write, input_use_read, input_use_read};
    if (with_bias_) {
        uses.push_back(input_use_scalar);
    }
    // A value means that the attempt through copies has settled the expansion, and its outcome is
    // returned as it is. Only an empty optional leads on to the direct lowering below.
    if (const std::optional<bool> staged =
            expand_through_copies(*this, context, uses, SameViewReads::any_order)) {
        return *staged;
    }
    std::unique_ptr<passes::LibNodeExpander::AccessNodeExpand> handle =
        context.replacement_requires_access_nodes(uses);
    // Without a handle there is no right to replace the node. Nothing has been built at this
    // point, so the refusal needs no undoing.
    if (handle == nullptr) {
        return context.unable();
    }

    builder::StructuredKRELBuilder& builder = handle->builder();
    scf::Sequence& sequence = handle->replace_with_sequence();
    // The three empty initialisers at the end stand for n, g and patches. add_map needs only the
    // builder and the debug info, so it can already be called while they are unset.
    ConvLowering lowering{*this,
                          operands,
                          *handle,
                          builder,
                          block.debug_info(),
                          element,
                          precision,
                          get_out_shape(),
                          symbolic::div(shape()[1], group_),
                          symbolic::div(output_channels_, group_),
                          {},
                          {},
                          {}};
    auto [n, batch_body] = lowering.add_map(sequence, "_n", shape()[0]);
    lowering.n = n;
    auto [g, body] = lowering.add_map(*batch_body, "_g", group_);
    lowering.g = g;
    // A single pointer container serves all groups; each iteration of the group map assigns it a
    // new allocation.
    lowering.patches = builder.find_new_name("_patches");
    builder.add_container(lowering.patches, types::Pointer(element));

    lowering.add_patch_allocation(*body);
    lowering.add_patch_fill(*body);
    // The offset skips the weights of the earlier groups. With cout_g = 3, cin_g = 2 and a 3×3
    // kernel, group 1 starts at 3 · 1 · 2 · 3 · 3 = 54.
    symbolic::Expression weights_offset = symbolic::mul(symbolic::mul(lowering.cout_g, g), lowering.cin_g);
    for (const symbolic::Expression& k : kernel_shape()) {
        weights_offset = symbolic::mul(weights_offset, k);
    }
    const std::string weights = lowering.add_view(*body, input_W, "_ref_W", weights_offset);
    // The channels are counted first, over whole batches and then over earlier groups, and the
    // loop scales them by the output extents. For 6 output channels, cout_g = 3 and a 4×4 output,
    // n = 1 and g = 1 start at (6 + 3) · 16 = 144.
    symbolic::Expression output_offset =
        symbolic::add(symbolic::mul(output_channels_, n), symbolic::mul(lowering.cout_g, g));
    for (const symbolic::Expression& o : lowering.out_shape) {
        output_offset = symbolic::mul(output_offset, o);
    }
    // Both views are created inside the group map because their offsets depend on g, and this one
    // on n as well; outside it those symbols would have no value.
    const std::string output = lowering.add_view(*body, input_Y, "_ref_Y", output_offset);
    lowering.add_product(*body, weights, output);
    if (with_bias_) {
        lowering.add_bias(*body);
    }
    // The release is added whether or not there is a bias, so the buffer does not leak in the case
    // without one.
    lowering.add_patch_release(*body);
    // Success is reported through the handle only after the last step has been added, so the
    // sequence is complete by then.
    return handle->successfully_expanded();
}

}  // namespace krel::math::tensor
