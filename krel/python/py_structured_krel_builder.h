// The object behind every Python StructuredKRELBuilder: the IR builder plus a stack of open scopes, so
// that Python can emit a program statement by statement in source order. Every statement goes to the
// innermost open scope. Names and expressions arrive as text and are parsed here.
//
// Every method checks all it can before it touches the IR: a refusal leaves the scope stack and the IR
// as they were. After a successful move the builder is emptied: every further call is refused and none
// reaches the moved IR. The object needs no interpreter, so unit tests build programs through it too.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/code_node.h"
#include "krel/ir/data_flow/constant_node.h"
#include "krel/ir/data_flow/library_node.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/debug_info.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/control_flow_node.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/structured/while.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/tensor.h"
#include "krel/ir/types/type.h"
#include "krel/library_nodes/cmath/cmath_function.h"
#include "krel/library_nodes/offloading/data_offloading_node.h"
#include "krel/python/program_watch.h"
#include "krel/python/py_structured_krel.h"
#include "krel/symbolic/integer_expressions.h"
#include "krel/symbolic/symbolic.h"

namespace krel::analysis {
struct LoopInfo;
}

namespace krel::python {

class PyStructuredKRELBuilder {
public:
    // One open scope: the sequence that receives statements, the node that opened it (null for the
    // root) and the IfElse case being filled (-1 for the root, 0 for a loop body or a then-branch, 1 for
    // an else-branch). A transformation or a replay through this builder, or a pipeline stage of the
    // program, may remove the node while the scope is open; the node's record tells, before the scope
    // is used again.
    struct Scope {
        structured_control_flow::Sequence* sequence;
        structured_control_flow::ControlFlowNode* node;
        std::int32_t case_index;
        ViewRecord record = {};
    };

    // A new owned CPU function returning Void, or returning a copy of return_type.
    explicit PyStructuredKRELBuilder(const std::string& name);
    PyStructuredKRELBuilder(const std::string& name, const types::IType& return_type);
    // Edits the IR held by the program in place; the program keeps owning it.
    explicit PyStructuredKRELBuilder(PyStructuredKREL& krel);
    PyStructuredKRELBuilder(const PyStructuredKRELBuilder&) = delete;
    PyStructuredKRELBuilder& operator=(const PyStructuredKRELBuilder&) = delete;
    ~PyStructuredKRELBuilder();

    // Propagates the debug information and hands the IR to a new program; the builder is emptied.
    // A borrowing builder is refused before anything changes.
    std::unique_ptr<PyStructuredKREL> move();
    bool owns_krel() const { return owning_; }
    bool emptied() const { return !builder_; }

    // ---- Declarations (the scope stack is not involved) ----
    void add_metadata(const std::string& key, const std::string& value);
    void remove_metadata(const std::string& key);
    bool has_metadata(const std::string& key);
    // std::out_of_range for an absent key.
    std::string get_metadata(const std::string& key);
    std::unordered_map<std::string, std::string> metadata();
    void add_container(const std::string& name, const types::IType& type, bool is_argument);
    bool exists(const std::string& name);
    void set_return_type(const types::IType& type);
    std::string find_new_name(const std::string& prefix);
    // The bound is parsed only, neither simplified nor expanded. The symbol must already have an
    // assumption (a container of a symbol type).
    void add_assumption_lb(const std::string& symbol, const std::string& bound);
    void add_assumption_ub(const std::string& symbol, const std::string& bound);
    void add_assumption_const(const std::string& symbol, bool constant);
    // An unpacked structure with copies of the members, unless one of that name exists already.
    void add_structure(const std::string& name, const std::vector<const types::IType*>& member_types);

    // ---- Control flow, appended to the innermost scope ----
    void add_return(const std::string& data, const DebugInfo& debug_info);
    void add_constant_return(const std::string& value, const types::IType& type, const DebugInfo& debug_info);
    structured_control_flow::IfElse& begin_if(const std::string& condition, const DebugInfo& debug_info);
    void begin_else(const DebugInfo& debug_info);
    void end_if();
    structured_control_flow::While& begin_while(const DebugInfo& debug_info);
    void add_break(const DebugInfo& debug_info);
    void add_continue(const DebugInfo& debug_info);
    void end_while();
    // end is exclusive; the step's sign decides between var < end and var > end.
    structured_control_flow::For& begin_for(const std::string& var, const std::string& start,
                                            const std::string& end, const std::string& step,
                                            const DebugInfo& debug_info);
    void end_for();
    // A null schedule is the sequential one; otherwise the loop keeps a copy.
    structured_control_flow::Map& begin_map(const std::string& var, const std::string& start,
                                            const std::string& end, const std::string& step,
                                            const structured_control_flow::ScheduleType* schedule_type,
                                            const DebugInfo& debug_info);
    void end_map();
    // (operation, container) pairs; the operations are "add", "mul", "min" and "max".
    structured_control_flow::Reduce&
    begin_reduce(const std::string& var, const std::string& start, const std::string& end,
                 const std::string& step, const std::vector<std::pair<std::string, std::string>>& reductions,
                 const structured_control_flow::ScheduleType* schedule_type, const DebugInfo& debug_info);
    void end_reduce();
    void add_assignments(const std::string& lhs, const std::string& rhs, const DebugInfo& debug_info);
    void add_empty_assignments(const DebugInfo& debug_info);

    // ---- Data flow ----
    // Blocks passed in must belong to this builder's IR.
    structured_control_flow::Block& add_block(const DebugInfo& debug_info);
    data_flow::AccessNode& add_access(structured_control_flow::Block& block, const std::string& name,
                                      const DebugInfo& debug_info);
    data_flow::ConstantNode& add_constant(structured_control_flow::Block& block, const std::string& value,
                                          const types::IType& type, const DebugInfo& debug_info);
    // Only the first output is used; an empty list is refused.
    data_flow::Tasklet& add_tasklet(structured_control_flow::Block& block, data_flow::TaskletCode code,
                                    const std::vector<std::string>& inputs,
                                    const std::vector<std::string>& outputs, const DebugInfo& debug_info);
    // A C-math node alone in the block, its connectors unconnected. The type is judged by validation;
    // a value that names no function is refused (std::invalid_argument) and nothing is added.
    data_flow::LibraryNode& add_cmath(structured_control_flow::Block& block, math::cmath::CMathFunction func,
                                      types::PrimitiveType primitive_type, const DebugInfo& debug_info);
    // A computational memlet between an access node and a code node, in either direction. A null type
    // is derived from the endpoints' containers. The subset is comma-separated index text.
    void add_memlet(structured_control_flow::Block& block, data_flow::DataFlowNode& src,
                    const std::string& src_conn, data_flow::DataFlowNode& dst, const std::string& dst_conn,
                    const std::string& subset, const types::IType* type, const DebugInfo& debug_info);
    void add_reference_memlet(structured_control_flow::Block& block, data_flow::AccessNode& src,
                              data_flow::AccessNode& dst, const std::string& subset, const types::IType* type,
                              const DebugInfo& debug_info);
    void add_dereference_memlet(structured_control_flow::Block& block, data_flow::AccessNode& src,
                                data_flow::AccessNode& dst, bool derefs_src, const types::IType* type,
                                const DebugInfo& debug_info);
    // One block with one tasklet computing value into target ("x" or "A(i)").
    void add_assignment(const std::string& target, const std::string& value, const DebugInfo& debug_info);
    // A new block of the current sequence holding one thread-block barrier and nothing else; both carry
    // the debug information.
    void add_barrier_local_block(const DebugInfo& debug_info);

    // ---- Memory ----
    // A standard-library node alone in the block; the caller connects "_ret", "_ptr", "_src" and "_dst".
    data_flow::LibraryNode& add_malloc(structured_control_flow::Block& block, const std::string& size,
                                       const DebugInfo& debug_info);
    data_flow::LibraryNode& add_memset(structured_control_flow::Block& block, const std::string& value,
                                       const std::string& num, const DebugInfo& debug_info);
    data_flow::LibraryNode& add_memcpy(structured_control_flow::Block& block, const std::string& count,
                                       const DebugInfo& debug_info);
    data_flow::LibraryNode& add_free(structured_control_flow::Block& block, const DebugInfo& debug_info);
    // A new block in the innermost scope, wired to the named containers with memlets of their declared
    // types. Every container and expression is checked first: a refusal adds nothing.
    void add_malloc_block(const std::string& container, const std::string& size, const DebugInfo& debug_info);
    void add_memcpy_block(const std::string& src_container, const std::string& dst_container,
                          const std::string& count, const DebugInfo& debug_info);
    void add_free_block(const std::string& container, const DebugInfo& debug_info);
    // ---- Host/device transfers ----
    // A new block of the current sequence holding one CUDA (ROCm) data-offloading node, with the caller's
    // debug information on the node only: the host container "_hst" is an input when the node copies,
    // the device container an input "_dev" when it already exists (a copy-out, a copy-in without
    // allocation, a free alone) and the destination of the output "_dev" when the node allocates; every
    // memlet has an empty subset and the base type `data_type`. The size and the device id are parsed
    // first; nothing else is checked here (validation judges the node), so a node that neither copies
    // nor changes the buffer stands alone in its block.
    void add_cuda_offloading_block(const std::string& host_container, const std::string& dev_container,
                                   offloading::DataTransferDirection direction,
                                   offloading::BufferLifecycle lifecycle, const types::IType& data_type,
                                   const std::string& size, const std::string& device_id,
                                   const DebugInfo& debug_info);
    void add_rocm_offloading_block(const std::string& host_container, const std::string& dev_container,
                                   offloading::DataTransferDirection direction,
                                   offloading::BufferLifecycle lifecycle, const types::IType& data_type,
                                   const std::string& size, const std::string& device_id,
                                   const DebugInfo& debug_info);

    // True when every symbol of the size is an argument of the function, so that it can be computed on
    // entry.
    bool is_hoistable_size(const std::string& size_expr);
    // A new block in front of the root's first child, whatever scopes are open.
    structured_control_flow::Block& insert_block_at_root_start(const DebugInfo& debug_info);
    // The text of the type's byte size: a number for a scalar, a size-of term otherwise.
    std::string get_sizeof(const types::IType& type);

    // ---- BLAS ----
    // C = alpha · op(A) · op(B) + beta · C in row-major order, as a GEMM node printed through CBLAS. Two
    // blocks are appended to the innermost scope, a view block and the GEMM block. A, B and C must be
    // pointers to one element type, Float or Double, which gives the precision. An operand with a subset
    // is passed as a view: a new pointer container "<name>_view_<n>" referring to the element at the
    // subset, made in the view block. alpha and beta are decimal literals (constants of the element type)
    // or names of Float or Double scalar containers. Leading dimensions default to those of dense
    // row-major operands. Everything is checked and parsed before the first block is added: a refusal
    // leaves the program as it was.
    void add_gemm(const std::string& a, const std::string& b, const std::string& c, const std::string& alpha,
                  const std::string& beta, const std::string& m, const std::string& n, const std::string& k,
                  bool trans_a, bool trans_b, const std::vector<std::string>& a_subset,
                  const std::vector<std::string>& b_subset, const std::vector<std::string>& c_subset,
                  const std::string& lda, const std::string& ldb, const std::string& ldc,
                  const DebugInfo& debug_info);
    // result = x · y as a DOT node printed through CBLAS, in a view block and the DOT block. x and y are
    // pointers to the element type of the scalar container result, Float or Double, which gives the
    // precision; operands with a subset are passed as views, as for add_gemm. Everything is checked and
    // parsed before the first block is added.
    void add_dot(const std::string& x, const std::string& y, const std::string& result, const std::string& n,
                 const std::string& incx, const std::string& incy, const std::vector<std::string>& x_subset,
                 const std::vector<std::string>& y_subset, const DebugInfo& debug_info);

    // ---- Tensor operations ----
    // Each appends one block to the innermost scope holding the access nodes of the named containers,
    // constant nodes for literal operands where a method takes them, one node and its memlets, every
    // memlet of a tensor node running into the node (the result included) with an empty subset and the
    // argument's Tensor as base type. Every argument is checked first (containers exist, names and
    // functions are in their sets, literals are literals of their type): a refusal adds nothing.

    // C = A op B for op "add", "sub", "mul", "div", "pow", "min" or "max". When A, B and C are all 0-d
    // tensors at offset 0 and their element types have a common kind, a scalar tasklet or C-math node
    // instead of the tensor node. B may be the same container as A; A and B may be literals.
    void add_elementwise_op(const std::string& op_type, const std::string& a, const types::Tensor& a_type,
                            const std::string& b, const types::Tensor& b_type, const std::string& c,
                            const types::Tensor& c_type, const DebugInfo& debug_info);
    // output = code(inputs...) on connectors "_in1", "_in2", ...; inputs of one name share an access
    // node; inputs may be literals. input_types pairs with inputs by position.
    void add_elementwise_tasklet_op(data_flow::TaskletCode tasklet_code,
                                    const std::vector<std::string>& inputs,
                                    const std::vector<const types::Tensor*>& input_types,
                                    const std::string& output, const types::Tensor& output_type,
                                    const DebugInfo& debug_info);
    // C = func(A, B) for a C-math function of two value arguments.
    void add_elementwise_cmath_op(math::cmath::CMathFunction func, const std::string& a,
                                  const types::Tensor& a_type, const std::string& b,
                                  const types::Tensor& b_type, const std::string& c,
                                  const types::Tensor& c_type, const DebugInfo& debug_info);
    // C = op(A) for op "abs", "sqrt", "tanh", "exp", "sigmoid", "logical_not" or "rsqrt"; A may be a
    // literal.
    void add_elementwise_unary_op(const std::string& op_type, const std::string& a,
                                  const types::Tensor& a_type, const std::string& c,
                                  const types::Tensor& c_type, const DebugInfo& debug_info);
    // C = func(A) for a C-math function of one argument.
    void add_elementwise_unary_cmath_op(math::cmath::CMathFunction func, const std::string& a,
                                        const types::Tensor& a_type, const std::string& c,
                                        const types::Tensor& c_type, const DebugInfo& debug_info);
    void add_relu(const std::string& x, const types::Tensor& x_type, const std::string& y,
                  const types::Tensor& y_type, const DebugInfo& debug_info);
    void add_gelu(const std::string& x, const types::Tensor& x_type, const std::string& y,
                  const types::Tensor& y_type, bool tanh_approx, const DebugInfo& debug_info);
    // C = A converted to C's element type; A may be a literal.
    void add_cast_op(const std::string& a, const types::Tensor& a_type, const std::string& c,
                     const types::Tensor& c_type, const DebugInfo& debug_info);
    // Y = conv(X, W) over the spatial axes of X (shape N, C, D1 ... Dn), as a ConvNode; pads lists the n
    // leading, then the n trailing paddings. The lists and channel counts are checked as the node's
    // validation checks them, and each tensor against the shape and element type the node gives it
    // (X the shape, W [C_out, C / group, K...], Y [N, C_out, O...], B [C_out]), before the block is added.
    void add_conv(const std::string& x, const types::Tensor& x_type, const std::string& w,
                  const types::Tensor& w_type, const std::string& y, const types::Tensor& y_type,
                  const std::vector<std::string>& shape, const std::vector<std::string>& kernel_shape,
                  const std::vector<std::string>& strides, const std::vector<std::string>& pads,
                  const std::vector<std::string>& dilations, const std::string& output_channels,
                  const std::string& group, const DebugInfo& debug_info);
    // add_conv with B[c] added to every output element of channel c.
    void add_conv_with_bias(const std::string& x, const types::Tensor& x_type, const std::string& w,
                            const types::Tensor& w_type, const std::string& y, const types::Tensor& y_type,
                            const std::string& b, const types::Tensor& b_type,
                            const std::vector<std::string>& shape,
                            const std::vector<std::string>& kernel_shape,
                            const std::vector<std::string>& strides, const std::vector<std::string>& pads,
                            const std::vector<std::string>& dilations, const std::string& output_channels,
                            const std::string& group, const DebugInfo& debug_info);
    // B_out = (Batch - E) / sqrt(Var + epsilon) * Gamma + Beta per channel (the second axis of Batch), as
    // a BatchNormNode with the layout of B_out_type; epsilon is a container or a literal of epsilon_type.
    // Checked first: the containers, the literal, one floating-point element type, at least two axes,
    // B_out of Batch's shape, Var, E, Gamma and Beta of the shape [C].
    void add_batchnorm_with_bias(const std::string& batch, const types::Tensor& batch_type,
                                 const std::string& var, const types::Tensor& var_type, const std::string& e,
                                 const types::Tensor& e_type, const std::string& gamma,
                                 const types::Tensor& gamma_type, const std::string& beta,
                                 const types::Tensor& beta_type, const std::string& epsilon,
                                 const types::Scalar& epsilon_type, const std::string& b_out,
                                 const types::Tensor& b_out_type, const DebugInfo& debug_info);
    // Y_out = (X - mean) / sqrt(variance + epsilon) [* Gamma] [+ Beta] over the last num_normalized_dims
    // axes of X, as a LayerNormNode with the layout of Y_out_type; an empty Gamma or Beta name leaves the
    // scale or the shift out, epsilon is a container or a literal of epsilon_type. Checked first: the
    // containers, the literal, num_normalized_dims within the axes, one floating-point element type, Y_out
    // of X's shape, Gamma and Beta of the normalised axes' shape, and X, Gamma, Beta and Y_out dense
    // row-major from offset 0 (the lowering addresses them as flat arrays).
    void add_layernorm_with_bias(const std::string& x, const types::Tensor& x_type, const std::string& gamma,
                                 const types::Tensor& gamma_type, const std::string& beta,
                                 const types::Tensor& beta_type, const std::string& epsilon,
                                 const types::Scalar& epsilon_type, const std::string& y_out,
                                 const types::Tensor& y_out_type, std::int64_t num_normalized_dims,
                                 const DebugInfo& debug_info);
    // Y = max, sum or average (mode_type "max", "sum", "avg") of every window of X (shape N, C, D1 ... Dn)
    // as a PoolingNode; pads lists the n leading, then the n trailing paddings. The mode first, then the
    // lists as the node's validation checks them, then X's shape (the shape) and Y's ([N, C, O...]) and
    // their common element type, all before the block is added.
    void add_pooling(const std::string& mode_type, const std::string& x, const types::Tensor& x_type,
                     const std::string& y, const types::Tensor& y_type, const std::vector<std::string>& shape,
                     const std::vector<std::string>& kernel_shape, const std::vector<std::string>& strides,
                     const std::vector<std::string>& pads, const std::vector<std::string>& dilations,
                     const DebugInfo& debug_info);
    // Y = X resized bilinearly from input_shape [N, C, H, W] to output_shape [N, C, H', W'] as an
    // UpsampleBilinear2DNode; scale_factors (height, width) replace the ratio of the extents unless
    // align_corners. The attributes as the node's validation checks them, X's and Y's shapes and their
    // common floating-point element type, all before the block is added.
    void add_upsample_bilinear2d(const std::string& x, const types::Tensor& x_type, const std::string& y,
                                 const types::Tensor& y_type, const std::vector<std::string>& input_shape,
                                 const std::vector<std::string>& output_shape, bool align_corners,
                                 const std::vector<double>& scale_factors, const DebugInfo& debug_info);
    // Y = X element by element between two views of one element count, as a TensorCopyNode: the shapes
    // decide between a plain copy, an axis permutation (a transpose: [2, 3] to [3, 2] never reshapes), the
    // removal or insertion of extents of 1, and a row-major reshape.
    void add_copy_op(const std::string& x, const types::Tensor& x_type, const std::string& y,
                     const types::Tensor& y_type, const DebugInfo& debug_info);
    // Y = np.where(Mask, X1, X2); Mask, X1 and X2 broadcast into Y; X1 and X2 may be literals of 0-d types,
    // never the same text.
    void add_conditional_copy_op(const std::string& mask, const types::Tensor& mask_type,
                                 const std::string& x1, const types::Tensor& x1_type, const std::string& x2,
                                 const types::Tensor& x2_type, const std::string& y,
                                 const types::Tensor& y_type, const DebugInfo& debug_info);
    // result = np.concatenate(tensors, dim) on connectors "X0", "X1", ... and "Y"; a name given twice reads
    // one access node. tensor_types pairs with tensors by position.
    void add_concat_op(const std::vector<std::string>& tensors,
                       const std::vector<const types::Tensor*>& tensor_types, const std::string& result,
                       const types::Tensor& result_type, std::int64_t dim, const DebugInfo& debug_info);
    // Y = X[(:,) * dim_offset, I0, I1, ...] with the index tensors `indices` (index_types pairs with them
    // by position; their values are used as read, neither wrapped nor bounds-checked). A list of no
    // index tensors, or of another length than index_types, is a std::invalid_argument (ValueError).
    void add_index_op(const std::string& x, const types::Tensor& x_type,
                      const std::vector<std::string>& indices,
                      const std::vector<const types::Tensor*>& index_types, const std::string& y,
                      const types::Tensor& y_type, std::int64_t dim_offset, const DebugInfo& debug_info);
    // Y = X[..., start:end:step, ...] along dim, integer bounds 0 <= start <= end, a positive step.
    void add_slice_op(const std::string& x, const types::Tensor& x_type, const std::string& y,
                      const types::Tensor& y_type, std::int64_t dim, std::int64_t start, std::int64_t end,
                      std::int64_t step, const DebugInfo& debug_info);
    // output = op(input) over axes for op "sum", "max", "min", "mean", "std" or "softmax" (which keeps
    // every dimension: keepdims is refused).
    void add_reduce_op(const std::string& op_type, const std::string& input, const types::Tensor& input_type,
                       const std::string& output, const types::Tensor& output_type,
                       const std::vector<std::int64_t>& axes, bool keepdims, const DebugInfo& debug_info);
    // Y = np.broadcast_to(X, output_shape), the axes of X lined up with the trailing ones of Y; the shapes
    // are expression texts and must be those of X_type (unless it is 0-d) and Y_type.
    void add_broadcast_op(const std::string& x, const types::Tensor& x_type, const std::string& y,
                          const types::Tensor& y_type, const std::vector<std::string>& input_shape,
                          const std::vector<std::string>& output_shape, const DebugInfo& debug_info);
    // Y = A @ B with the batch axes aligned from the innermost end (equal where both have one: an extent
    // 1 does not broadcast); Y holds row-major matrices of shape [batch..., m, n].
    void add_matmul_op(const std::string& a, const types::Tensor& a_type, const std::string& b,
                       const types::Tensor& b_type, const std::string& y, const types::Tensor& y_type,
                       const DebugInfo& debug_info);
    // Y = X everywhere; X is a container or a literal of X_type.
    void add_fill_op(const std::string& x, const types::Scalar& x_type, const std::string& y,
                     const types::Tensor& y_type, const DebugInfo& debug_info);
    // out = start + step * i0 along the first axis of out; start, end and step are containers or literals
    // of their own scalar types.
    void add_arange(const std::string& start, const types::Scalar& start_type, const std::string& end,
                    const types::Scalar& end_type, const std::string& step, const types::Scalar& step_type,
                    const std::string& out, const types::Tensor& out_type, const DebugInfo& debug_info);

    // ---- The shared steps of the tensor adders: check everything, then connect ----
    // One argument of a tensor node, checked and not yet added: what feeds (or receives) the node's
    // connector, and the memlet's base type. The types point into the caller's arguments.
    struct TensorArgument {
        std::string data;  // the container's name, or the literal's text
        bool is_literal = false;
        const types::IType* base_type = nullptr;
        const types::IType* literal_type = nullptr;  // the constant's type, for a literal
        std::string connector;
    };
    // `name` must be a container of the function; refused naming the method and the argument's role.
    TensorArgument container_argument(const std::string& method, const std::string& role,
                                      const std::string& name, const types::IType& base_type,
                                      const std::string& connector);
    // A container, or else a literal of literal_type, refused as the code generator would refuse it.
    TensorArgument literal_or_container_argument(const std::string& method, const std::string& role,
                                                 const std::string& name, const types::IType& base_type,
                                                 const types::IType& literal_type,
                                                 const std::string& connector);
    // Only changes: the argument's access node (or constant node) in the block. A container that already
    // has an access node in the block that nothing writes gets that node back, so every adder feeds a
    // node each container once (a result named like an operand, an operand given twice).
    data_flow::AccessNode& add_argument_node(structured_control_flow::Block& block,
                                             const TensorArgument& argument, const DebugInfo& debug_info);
    // Only changes: the memlet from source into the node's connector of the argument.
    void connect_input(structured_control_flow::Block& block, data_flow::AccessNode& source,
                       const TensorArgument& argument, data_flow::CodeNode& node,
                       const DebugInfo& debug_info);
    // Only changes: add_argument_node, then connect_input; returns the source node.
    data_flow::AccessNode& feed_argument(structured_control_flow::Block& block,
                                         const TensorArgument& argument, data_flow::CodeNode& node,
                                         const DebugInfo& debug_info);
    // Only changes: the memlet from the node's connector of the argument to a new access node of it.
    void connect_output(structured_control_flow::Block& block, data_flow::CodeNode& node,
                        const TensorArgument& argument, const DebugInfo& debug_info);

    // The two convolution adders' steps: tensors holds X, W, Y and (with bias) B, each checked as a
    // container, the lists are not yet parsed.
    struct ConvTensor {
        std::string name;
        const types::Tensor* type;
        const char* connector;
    };
    void add_conv_node(const std::string& method, const std::vector<ConvTensor>& tensors,
                       const std::vector<std::string>& shape, const std::vector<std::string>& kernel_shape,
                       const std::vector<std::string>& strides, const std::vector<std::string>& pads,
                       const std::vector<std::string>& dilations, const std::string& output_channels,
                       const std::string& group, const DebugInfo& debug_info);

    // One einsum dimension as Python gives it: loop variable, first value, exclusive bound.
    using EinsumDim = std::tuple<std::string, std::string, std::string>;
    // out[out_indices] += inputs[0][in_indices[0]] * ... in a new block of the innermost scope, as an
    // einsum node whose loop variables are renamed to names of its own. The lists' lengths, the loop
    // variables' names and every expression are checked first: a refusal adds nothing.
    void add_einsum(const std::vector<std::string>& inputs, const std::string& output,
                    const std::vector<EinsumDim>& dims, const std::vector<std::string>& out_indices,
                    const std::vector<std::vector<std::string>>& in_indices,
                    const std::vector<const types::Tensor*>& input_types, const types::Tensor& output_type,
                    const DebugInfo& debug_info);

    // A pointer operand of a BLAS node, checked: its container, the container's type and the parsed
    // subset (empty: the container itself is passed).
    struct BlasOperand {
        std::string container;
        const types::IType* type;
        std::vector<symbolic::Expression> subset;
        std::string connector;
    };
    // Where the operands of one BLAS node go: views into the view block, everything else into the
    // node's block, each element with the debug information.
    struct BlasTarget {
        structured_control_flow::Block& view_block;
        structured_control_flow::Block& node_block;
        data_flow::CodeNode& node;
        DebugInfo debug_info;
    };
    // The container must be a pointer to a scalar; the subset texts are parsed and must select an element
    // of it. Nothing is changed.
    BlasOperand blas_operand(const std::string& container, const std::vector<std::string>& subset,
                             const std::string& connector);
    // Connects a checked operand to its connector, directly or through a new view container; returns the
    // access node in the node's block that feeds the connector.
    data_flow::AccessNode& make_view_container(const BlasTarget& target, const BlasOperand& operand);
    // Connects a scalar given as text to its connector: a constant node of `type` for a decimal literal,
    // else an access node of the container of that name. The text must have been checked (check_blas_scalar).
    void connect_blas_scalar(const BlasTarget& target, const std::string& text, const std::string& connector,
                             const types::Scalar& type);
    // Refuses a text that is neither a decimal literal nor a Float or Double scalar container.
    void check_blas_scalar(const std::string& text, const char* role);

    // ---- Support ----
    // The sequence of the innermost scope. Every use of the scope stack first checks that each open
    // scope's node is still in the program with that sequence: a removed one is refused (std::runtime_error
    // naming the node) for as long as it stays open.
    structured_control_flow::Sequence& current_sequence();
    // current_sequence() for a begin_<what> that opens a scope in it; std::runtime_error "Cannot
    // begin_<what>: the program would nest more than <limit> levels ..." at the nesting limit.
    structured_control_flow::Sequence& sequence_to_open(const char* what);
    const std::vector<Scope>& scopes() const { return scopes_; }
    // The IR builder; refused once the builder is emptied.
    builder::StructuredKRELBuilder& ir_builder();
    StructuredKREL& subject() { return ir_builder().subject(); }
    // The watch of the IR (program_watch.h): the program's own when the builder borrows it; when it owns
    // the IR, a watch of its own that the program made by move takes over, and that closes when the
    // builder is destroyed without a move.
    const std::shared_ptr<ProgramWatch>& watch() const { return watch_; }

    // Parse the text of an integer expression (a bound, stride, subscript, size or condition), refusing
    // a division other than idiv/imod (symbolic::parse_integer_expression), then simplify and expand.
    static symbolic::Expression parse_symbolic_expression(const std::string& text);
    // The same for a text of the program `function`, as validate() reads it: a floating-point container
    // is refused where an integer is computed (anywhere in a value, outside a comparison with one in a
    // condition); a name the program does not declare (yet) is left to validate().
    static symbolic::Expression parse_program_expression(const Function& function, const std::string& text,
                                                         symbolic::IntegerPlace place);
    static std::vector<symbolic::Expression>
    parse_symbolic_expressions(const std::vector<std::string>& texts);

private:
    void push_root_scope();
    // The innermost scope, once every open scope has been checked.
    const Scope& innermost_scope();
    void push(structured_control_flow::Sequence& sequence, structured_control_flow::ControlFlowNode& node,
              std::int32_t case_index);
    // The innermost scope's node, refused with message unless it has the element kind.
    void end_scope(ElementType kind, const char* message);
    void require_own_block(const structured_control_flow::Block& block);
    // The base type a memlet takes from one endpoint: a constant's own type, else its container's.
    const types::IType& endpoint_type(const data_flow::AccessNode& node);
    template <class Node>
    void add_offloading_block(const std::string& host_container, const std::string& dev_container,
                              offloading::DataTransferDirection direction,
                              offloading::BufferLifecycle lifecycle, const types::IType& data_type,
                              const std::string& size, const std::string& device_id,
                              const DebugInfo& debug_info);

    std::unique_ptr<builder::StructuredKRELBuilder> builder_;
    bool owning_;
    std::shared_ptr<ProgramWatch> watch_;
    std::vector<Scope> scopes_;
};

// "<LoopInfo element_id=7 num_loops=2 max_depth=2 is_perfectly_nested=True>".
std::string loop_info_repr(const analysis::LoopInfo& info);

}  // namespace krel::python
