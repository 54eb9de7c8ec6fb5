// The tensor adders of the Python builder: each appends one block holding one tensor library node, the
// access nodes of the named containers and the memlets that join them, every tensor memlet with an
// empty subset and the argument's Tensor as base type.
#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "krel/builder/function_builder.h"
#include "krel/ir/data_flow/literal.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/traced_exception.h"
#include "krel/ir/types/tensor_layout.h"
#include "krel/library_nodes/cmath/cmath_node.h"
#include "krel/library_nodes/tensor/arange_node.h"
#include "krel/library_nodes/tensor/batch_norm_node.h"
#include "krel/library_nodes/tensor/binary_ops.h"
#include "krel/library_nodes/tensor/broadcast_node.h"
#include "krel/library_nodes/tensor/cast_fill.h"
#include "krel/library_nodes/tensor/cmath_tensor_node.h"
#include "krel/library_nodes/tensor/concat_node.h"
#include "krel/library_nodes/tensor/conditional_copy_node.h"
#include "krel/library_nodes/tensor/conv_node.h"
#include "krel/library_nodes/tensor/einsum_node.h"
#include "krel/library_nodes/tensor/gelu_node.h"
#include "krel/library_nodes/tensor/index_node.h"
#include "krel/library_nodes/tensor/layer_norm_node.h"
#include "krel/library_nodes/tensor/matmul_node.h"
#include "krel/library_nodes/tensor/mean_std.h"
#include "krel/library_nodes/tensor/pooling_node.h"
#include "krel/library_nodes/tensor/slice_node.h"
#include "krel/library_nodes/tensor/softmax_node.h"
#include "krel/library_nodes/tensor/sum_max_min.h"
#include "krel/library_nodes/tensor/tasklet_tensor_node.h"
#include "krel/library_nodes/tensor/tensor_copy_node.h"
#include "krel/library_nodes/tensor/unary_ops.h"
#include "krel/library_nodes/tensor/upsample_node.h"
#include "krel/python/py_structured_krel_builder.h"
#include "krel/symbolic/integer_expressions.h"

namespace krel::python {

namespace scf = structured_control_flow;
namespace df = data_flow;

namespace {

using types::PrimitiveType;

// Turns the names, types and textual shapes of a builder call into graph nodes in the current
// sequence. Names are first resolved to TensorArguments (add_einsum alone works on plain names),
// shapes and element types are compared with what the node expects, and add_block comes after
// these checks, so a call they refuse leaves no block behind. The access nodes, the code node and
// its memlets then go into the new block. A tensor library node takes its result container on an
// incoming memlet, like an operand; an outgoing memlet exists for the scalar forms and for the
// einsum accumulator.
std::vector<symbolic::Expression> parsed_indices(const std::vector<std::string>& texts) {
    std::vector<symbolic::Expression> result;
    result.reserve(texts.size());
    for (const std::string& text : texts) {
        // One expression per text, in the order given, duplicates kept; an empty list gives an
        // empty result. Einsum subscripts go through this integer parser, while the loop bounds of
        // the same call go through parse_symbolic_expression.
        result.push_back(symbolic::parse_integer_expression(text));
    }
    return result;
}

// ---- The rules of the element-wise adders ----

bool is_floating_element(PrimitiveType type) {
    // A range test on the enumerators: it holds as long as the floating types stand together in
    // PrimitiveType, from Half to PPC_FP128. An enumerator moved into or out of that run changes
    // the answer here without a compile error.
    return type >= PrimitiveType::Half && type <= PrimitiveType::PPC_FP128;
}

// Bool counts as an integer here but falls outside both the signed and the unsigned range below.
// That difference lets scalar_kind accept Bool beside a float, through this test, and reject Bool
// beside an integer.
bool is_integer_element(PrimitiveType type) {
    return type >= PrimitiveType::Bool && type <= PrimitiveType::UInt128;
}

// Starts at Int8 and not at Bool, and ends where the unsigned range begins. Like the other range
// tests it depends on the order of the enumerators.
bool is_signed_element(PrimitiveType type) {
    return type >= PrimitiveType::Int8 && type <= PrimitiveType::Int128;
}

// Together with is_signed_element this splits the integers other than Bool, so for two such
// operands one of the last three rules of scalar_kind matches.
bool is_unsigned_element(PrimitiveType type) {
    return type >= PrimitiveType::UInt8 && type <= PrimitiveType::UInt128;
}

// Decides which family of operation codes scalar_operation picks: the fp_ codes or C-math
// functions, the unsigned int_u codes, or the signed int_s codes. Addition, subtraction and
// multiplication treat the two integer kinds alike.
enum class OperandKind { floating, unsigned_integer, signed_integer };

// What a scalar operation on two operands computes in, and the element type it takes.
struct ScalarKind {
    OperandKind kind;
    // Read where add_elementwise_op builds a CMathNode. Such a node is made for floating operands
    // of one and the same type, so there this is the type of both operands.
    PrimitiveType chosen;
};

// The first matching rule: a float operand makes the operation floating (in its type, A's first), an
// unsigned one makes it unsigned, two signed ones keep it signed. Void, and Bool beside a non-float,
// have no scalar form.
std::optional<ScalarKind> scalar_kind(PrimitiveType a, PrimitiveType b) {
    // With A floating, B may be any float or integer, Bool included. Float with Int32 gives
    // floating in Float; Half with Double gives floating in Half, because A's type is taken
    // without comparing widths.
    if (is_floating_element(a) && (is_floating_element(b) || is_integer_element(b))) {
        return ScalarKind{OperandKind::floating, a};
    }
    // A was not floating, or B was Void, if control gets here, so the type must come from B: Bool
    // with Double gives floating in Double.
    if (is_integer_element(a) && is_floating_element(b)) {
        return ScalarKind{OperandKind::floating, b};
    }
    // Width plays no part: UInt8 with Int64 is unsigned with UInt8 chosen, and a division of the
    // two becomes int_udiv.
    if (is_unsigned_element(a) && (is_signed_element(b) || is_unsigned_element(b))) {
        return ScalarKind{OperandKind::unsigned_integer, a};
    }
    // The mirror of the rule above, so the order of the operands does not change the kind: Int64
    // with UInt8 is unsigned as well, again with UInt8 chosen.
    if (is_signed_element(a) && is_unsigned_element(b)) {
        return ScalarKind{OperandKind::unsigned_integer, b};
    }
    if (is_signed_element(a) && is_signed_element(b)) {
        return ScalarKind{OperandKind::signed_integer, a};
    }
    // An empty result is not an error. For add_elementwise_op it means that even three
    // zero-dimensional tensors, two Bool operands for example, take the tensor node and its
    // connectors instead of a tasklet.
    return std::nullopt;
}

// The offset has to be zero because the scalar form gives its memlets the element type in place of
// the Tensor. A scalar tensor that starts at element 4 would lose that offset, so it stays with
// the tensor node.
bool is_zero_dimensional(const types::Tensor& tensor) {
    return tensor.is_scalar() && symbolic::eq(tensor.offset(), symbolic::zero());
}

// The gate for both scalar_operation and add_binary_tensor_node. Their last return takes whatever
// name is left to be max, so a name added here needs its own branch in both functions, or it is
// computed as a maximum.
const std::array<const char*, 7> elementwise_op_names = {"add", "sub", "mul", "div", "pow", "min", "max"};

// A scalar-mode operation: a tasklet code, or else the C-math function computing it.
struct ScalarOperation {
    // When this holds a value, function carries no meaning. Callers have to test it first.
    std::optional<df::TaskletCode> code;
    // The default lets the tasklet branches return a braced code alone. It says nothing about the
    // operation as long as code is set.
    math::cmath::CMathFunction function = math::cmath::CMathFunction::pow;
};

// The tasklet code or C-math function of op_type over operands of the kind. The C-math functions take
// floating operands of one type: pow of integers, and a C-math min, max or pow whose operands differ in
// type, have no scalar form and are refused.
ScalarOperation scalar_operation(const std::string& op_type, const ScalarKind& kind, PrimitiveType a,
                                 PrimitiveType b) {
    using df::TaskletCode;
    const bool floating = kind.kind == OperandKind::floating;
    const bool is_unsigned = kind.kind == OperandKind::unsigned_integer;
    // One integer code serves signed and unsigned operands for add, sub and mul: in two's
    // complement the low bits of these results do not depend on the sign. The same holds for the
    // next two branches.
    if (op_type == "add") {
        return {floating ? TaskletCode::fp_add : TaskletCode::int_add};
    }
    if (op_type == "sub") {
        return {floating ? TaskletCode::fp_sub : TaskletCode::int_sub};
    }
    if (op_type == "mul") {
        return {floating ? TaskletCode::fp_mul : TaskletCode::int_mul};
    }
    // Division does depend on the sign, so the kind picks the code. The 8-bit pattern 0xFF divided
    // by 2 is 127 when read as unsigned and 0 when read as the signed value -1.
    if (op_type == "div") {
        return {floating ? TaskletCode::fp_div
                         : (is_unsigned ? TaskletCode::int_udiv : TaskletCode::int_sdiv)};
    }
    // Used by the two refusals below. The four arithmetic operations have returned by now, so what
    // remains is pow, min or max.
    const std::string operands =
        std::string(types::primitive_type_to_string(a)) + " and " + types::primitive_type_to_string(b);
    // Must come before the comparison of the operand types: two Int32 operands have equal types
    // and would otherwise pass on to the C-math pow.
    if (op_type == "pow" && !floating) {
        fail("Unsupported elementwise op: pow of the integer scalars " + operands +
             " (the C-math pow takes floating-point operands)");
    }
    // Integer minimum and maximum have tasklet codes of their own, so mixed widths are accepted
    // here: UInt8 with Int64 yields int_umin. The floating kind goes on to the C-math functions.
    if (op_type == "min" && !floating) {
        return {is_unsigned ? TaskletCode::int_umin : TaskletCode::int_smin};
    }
    if (op_type == "max" && !floating) {
        return {is_unsigned ? TaskletCode::int_umax : TaskletCode::int_smax};
    }
    // The kind is floating from here on, but one operand may still be an integer. Float with Int32
    // is refused for max, although add of the same pair has already returned fp_add above.
    if (a != b) {
        fail("Unsupported elementwise op: " + op_type + " of the scalars " + operands +
             " (the C-math function takes two operands of one type)");
    }
    using math::cmath::CMathFunction;
    // The empty code tells the caller to build a CMathNode. The conditional has no branch for an
    // unknown name, since add_elementwise_op has checked op_type against elementwise_op_names
    // before.
    return {std::nullopt, op_type == "pow"   ? CMathFunction::pow
                          : op_type == "min" ? CMathFunction::fmin
                                             : CMathFunction::fmax};
}

// An element-wise node of fixed connectors over the shape, of no fixed result type.
template <class Node>
df::LibraryNode& add_fixed_elementwise_node(builder::StructuredKRELBuilder& builder, scf::Block& block,
                                            const std::vector<symbolic::Expression>& shape,
                                            const DebugInfo& debug_info) {
    // A class used as Node must have a constructor that takes shape, primitive type and
    // implementation type in this order. Nodes with a further attribute, such as GELUNode, or with
    // a fixed result type, such as CastNode, are added by their adders directly.
    return builder.add_library_node<Node>(block, debug_info, shape, PrimitiveType::Void,
                                          df::ImplementationType_NONE);
}

// The tensor node of op_type, one of elementwise_op_names, with the connectors "C", "A" and "B".
df::LibraryNode& add_binary_tensor_node(builder::StructuredKRELBuilder& builder, scf::Block& block,
                                        const std::string& op_type,
                                        const std::vector<symbolic::Expression>& shape,
                                        const DebugInfo& debug_info) {
    namespace mt = math::tensor;
    // The returned node is in the block but has no memlets yet; the caller connects its operands.
    // The shape passed in is the one of the result, C.
    if (op_type == "add") {
        return add_fixed_elementwise_node<mt::AddNode>(builder, block, shape, debug_info);
    }
    if (op_type == "sub") {
        return add_fixed_elementwise_node<mt::SubNode>(builder, block, shape, debug_info);
    }
    if (op_type == "mul") {
        return add_fixed_elementwise_node<mt::MulNode>(builder, block, shape, debug_info);
    }
    if (op_type == "div") {
        return add_fixed_elementwise_node<mt::DivNode>(builder, block, shape, debug_info);
    }
    if (op_type == "pow") {
        return add_fixed_elementwise_node<mt::PowNode>(builder, block, shape, debug_info);
    }
    if (op_type == "min") {
        return add_fixed_elementwise_node<mt::MinimumNode>(builder, block, shape, debug_info);
    }
    // Stands for max, the one name left. This rests on the caller having refused names outside
    // elementwise_op_names.
    return add_fixed_elementwise_node<mt::MaximumNode>(builder, block, shape, debug_info);
}

// The names add_elementwise_unary_op lets through. As with the binary list, a new entry needs a
// branch in add_unary_tensor_node, whose final return would otherwise turn it into rsqrt.
const std::array<const char*, 7> unary_op_names = {"abs",     "sqrt",        "tanh", "exp",
                                                   "sigmoid", "logical_not", "rsqrt"};

// Maps the name to its node class, for names already found in unary_op_names. The caller connects
// the operand on "X" and the result on "Y", unlike the "A", "B" and "C" of the binary nodes.
df::LibraryNode& add_unary_tensor_node(builder::StructuredKRELBuilder& builder, scf::Block& block,
                                       const std::string& op_type,
                                       const std::vector<symbolic::Expression>& shape,
                                       const DebugInfo& debug_info) {
    namespace mt = math::tensor;
    if (op_type == "abs") {
        return add_fixed_elementwise_node<mt::AbsNode>(builder, block, shape, debug_info);
    }
    if (op_type == "sqrt") {
        return add_fixed_elementwise_node<mt::SqrtNode>(builder, block, shape, debug_info);
    }
    if (op_type == "tanh") {
        return add_fixed_elementwise_node<mt::TanhNode>(builder, block, shape, debug_info);
    }
    if (op_type == "exp") {
        return add_fixed_elementwise_node<mt::ExpNode>(builder, block, shape, debug_info);
    }
    if (op_type == "sigmoid") {
        return add_fixed_elementwise_node<mt::SigmoidNode>(builder, block, shape, debug_info);
    }
    if (op_type == "logical_not") {
        return add_fixed_elementwise_node<mt::LogicalNotNode>(builder, block, shape, debug_info);
    }
    // Stands for rsqrt, the last entry of unary_op_names without a branch above.
    return add_fixed_elementwise_node<mt::RsqrtNode>(builder, block, shape, debug_info);
}

// Formats shapes for error messages. Despite its name it also serves the adders outside
// convolution, through check_tensor_shape and the rank message of add_batchnorm_with_bias.
std::string conv_extents_text(const std::vector<symbolic::Expression>& extents) {
    std::ostringstream text;
    math::tensor::TensorLayout::emit_symbolic_list(text, extents);
    return text.str();
}

// The operand on `connector` holds the elements of the tensor on `reference`.
void check_tensor_element(const std::string& method, const std::string& connector,
                          const types::IType& operand, const std::string& reference, PrimitiveType element) {
    // Compares the element types exactly, with no promotion: Int32 against Int64 is refused just
    // as Int32 against Float is. The reference name serves the message alone; the type to match
    // arrives in element.
    if (operand.primitive_type() != element) {
        fail(method + ": " + connector + " holds " +
             types::primitive_type_to_string(operand.primitive_type()) + " elements, " + reference +
             " holds " + types::primitive_type_to_string(element));
    }
}

// The extent with every idiv and imod of two integer constants computed, as C truncates them: a shape
// written 1 + idiv(5, 2) is the extent 3 a node computes.
symbolic::Expression with_constant_quotients(symbolic::Expression extent) {
    // Computes one call per round and starts over on the new extent. Nested calls resolve from the
    // inside out: idiv(idiv(9, 2), 2) has one call with two constants, which becomes 4, and the
    // next round turns idiv(4, 2) into 2. The loop ends because each further round has replaced a
    // call by a number.
    for (bool changed = true; changed;) {
        changed = false;
        for (const auto& call : symcore::atoms<symcore::FunctionSymbol>(*extent)) {
            const std::string& name = symcore::down_cast<const symcore::FunctionSymbol&>(*call).get_name();
            const symcore::vec_basic arguments = call->get_args();
            // The argument count is tested before the arguments are indexed, and the short circuit
            // depends on that order. A call on a symbol, such as idiv(N, 2), is skipped and stays
            // in the extent as written.
            if ((name != "idiv" && name != "imod") || arguments.size() != 2 ||
                !symcore::is_a<symcore::Integer>(*arguments[0]) ||
                !symcore::is_a<symcore::Integer>(*arguments[1])) {
                continue;
            }
            // These static casts rely on the is_a tests just passed.
            const auto& a = static_cast<const symcore::Integer&>(*arguments[0]);
            const auto& b = static_cast<const symcore::Integer&>(*arguments[1]);
            // Leaves alone what C++ cannot divide: values too large for long, a zero divisor, and
            // the smallest long divided by -1, whose quotient overflows. Such a call remains
            // symbolic and matches an extent that contains the same call.
            if (!a.is_small() || !b.is_small() || b.small() == 0 ||
                (b.small() == -1 && a.small() == std::numeric_limits<long>::min())) {
                continue;
            }
            // C++ division rounds towards zero and the remainder takes the sign of the dividend:
            // idiv(-5, 2) is -2 and imod(-5, 2) is -1.
            const long value = name == "idiv" ? a.small() / b.small() : a.small() % b.small();
            extent = symbolic::subs(extent, call->rcp_from_this(), symcore::integer(value));
            changed = true;
            // The remaining atoms were collected from the extent before the substitution and may
            // no longer occur in it, so the scan has to restart on the new expression.
            break;
        }
    }
    // Expanded so that two spellings of one extent, such as 2*(N + 1) and 2*N + 2, can compare
    // equal. Both sides of a comparison must pass through this function for that to help.
    return symbolic::expand(extent);
}

// The tensor on `connector` has exactly the extents the node gives it.
void check_tensor_shape(const std::string& method, const std::string& connector, const types::Tensor& tensor,
                        const std::vector<symbolic::Expression>& wanted) {
    const std::vector<symbolic::Expression>& given = tensor.shape();
    // The ranks are compared first, and the loop runs only while same is true, which keeps
    // wanted[d] in range when the lists differ in length. Two empty shapes count as equal.
    bool same = given.size() == wanted.size();
    for (std::size_t d = 0; same && d < given.size(); ++d) {
        // The extents are compared as written first, and folded when that fails. A given 1 +
        // idiv(5, 2) against a wanted 3 fails the plain test, folds to 1 + 2 and then matches.
        same = symbolic::eq(given[d], wanted[d]) ||
               symbolic::eq(with_constant_quotients(given[d]), with_constant_quotients(wanted[d]));
    }
    if (!same) {
        fail(method + ": " + connector + " must have the shape " + conv_extents_text(wanted) + ", not " +
             conv_extents_text(given));
    }
}

// One operand of a node without an integer form and what it must be: its shape (none for a scalar).
struct ExpectedOperand {
    // Names the operand in the messages; the connector of the first operand in a list also names
    // the reference that the others are measured against.
    std::string connector;
    // Borrowed from the caller of the adder, so an ExpectedOperand must not outlive the argument
    // it describes.
    const types::IType* type;
    // When a shape is set, type has to point to a Tensor, because the check casts it to one. An
    // empty shape vector is a different thing from no shape: it demands a tensor without axes.
    std::optional<std::vector<symbolic::Expression>> shape;
};

// The first operand's element type is floating-point, every other operand's the same, and each tensor
// has its shape.
void check_floating_operands(const std::string& method, const std::vector<ExpectedOperand>& operands) {
    // The list must not be empty, and its order matters: the first entry sets the element type for
    // the rest. The adders put their main input, Batch or X, in front.
    const ExpectedOperand& first = operands.front();
    const PrimitiveType element = first.type->primitive_type();
    if (!is_floating_element(element)) {
        fail(method + ": the elements must be floating-point, not " +
             std::string(types::primitive_type_to_string(element)));
    }
    // The first operand passes through the loop too. Its element comparison holds trivially, but
    // its own shape is still checked here.
    for (const ExpectedOperand& operand : operands) {
        check_tensor_element(method, operand.connector, *operand.type, first.connector, element);
        if (operand.shape) {
            // A reference cast: a type that is not a Tensor throws std::bad_cast instead of giving
            // null. Scalars such as epsilon stay out of it by having no shape.
            check_tensor_shape(method, operand.connector, dynamic_cast<const types::Tensor&>(*operand.type),
                               *operand.shape);
        }
    }
}

// Each tensor has the extents the node gives its connector (expected in input order Y, X, W, B) and X's
// element type, a floating-point one: the node has no integer form.
void check_conv_tensors(const std::string& method,
                        const std::vector<PyStructuredKRELBuilder::ConvTensor>& tensors,
                        const std::array<std::vector<symbolic::Expression>, 4>& expected) {
    std::vector<ExpectedOperand> operands;
    for (const PyStructuredKRELBuilder::ConvTensor& tensor : tensors) {
        const std::string connector = tensor.connector;
        // Translates between two orders. The adders list X, W, Y and perhaps B, while expected is
        // ordered Y, X, W, B, so the first tensor, X, takes slot 1 and the third, Y, takes slot 0.
        // Whatever is not Y, X or W falls to slot 3, the bias.
        const std::size_t slot = connector == "Y" ? 0 : connector == "X" ? 1 : connector == "W" ? 2 : 3;
        operands.push_back({connector, tensor.type, expected[slot]});
    }
    // X stands first in the lists of both convolution adders, which makes its element type the
    // reference for W, Y and B.
    check_floating_operands(method, operands);
}

template <std::size_t N> bool is_one_of(const std::string& name, const std::array<const char*, N>& names) {
    // The comparison is between a std::string and a C string, so it goes by content and not by
    // pointer, and it is case-sensitive.
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The C-math functions of two value arguments that an element-wise node can call: frexp writes its
// second argument through a pointer, and modf, scalbn and scalbln are not offered as binary operations.
bool is_binary_cmath_function(math::cmath::CMathFunction function) {
    using math::cmath::CMathFunction;
    static constexpr std::array<CMathFunction, 12> binary = {
        CMathFunction::atan2,     CMathFunction::pow,   CMathFunction::hypot,     CMathFunction::fmod,
        CMathFunction::remainder, CMathFunction::ldexp, CMathFunction::nextafter, CMathFunction::nexttoward,
        CMathFunction::copysign,  CMathFunction::fmax,  CMathFunction::fmin,      CMathFunction::fdim};
    return std::find(binary.begin(), binary.end(), function) != binary.end();
}

// The names add_reduce_op accepts. The chain of branches there ends in an else for softmax, so a
// name added here without a branch of its own would build a SoftmaxNode.
const std::array<const char*, 6> reduce_op_names = {"sum", "max", "min", "mean", "std", "softmax"};

// Every tensor holds the first one's element type, as a tensor node demands of all its memlets; each is
// named by its role.
void check_one_element_type(const std::string& method,
                            const std::vector<std::pair<std::string, const types::Tensor*>>& tensors) {
    // The list must have at least one entry, whose type and role become the reference. Unlike
    // check_floating_operands this accepts any element type, integers included, provided that the
    // tensors agree.
    const auto& [first_role, first] = tensors.front();
    for (const auto& [role, tensor] : tensors) {
        if (tensor->primitive_type() != first->primitive_type()) {
            fail(method + ": " + role + " holds " +
                 types::primitive_type_to_string(tensor->primitive_type()) + " elements, " + first_role +
                 " holds " + types::primitive_type_to_string(first->primitive_type()));
        }
    }
}

}  // namespace

// Builds the einsum in three stages: the parallel lists are checked, the loop dimensions and
// subscripts are parsed, and the node is connected. The inputs get one connector each; the output
// is joined to the node twice, once as a source and once as a target, so that products accumulate
// onto its present content.
void PyStructuredKRELBuilder::add_einsum(const std::vector<std::string>& inputs, const std::string& output,
                                         const std::vector<EinsumDim>& dims,
                                         const std::vector<std::string>& out_indices,
                                         const std::vector<std::vector<std::string>>& in_indices,
                                         const std::vector<const types::Tensor*>& input_types,
                                         const types::Tensor& output_type, const DebugInfo& debug_info) {
    using math::tensor::EinsumDimension;
    using math::tensor::EinsumNode;
    structured_control_flow::Sequence& sequence = current_sequence();
    // The memlet loop below indexes input_types by the position of the input, so the lengths have
    // to agree before anything is built.
    if (input_types.size() != inputs.size()) {
        fail<InvalidKRELException>("add_einsum: " + std::to_string(inputs.size()) + " inputs but " +
                                   std::to_string(input_types.size()) + " input types");
    }
    if (in_indices.size() != inputs.size()) {
        fail<InvalidKRELException>("EinsumNode: Number of input containers != number of input indices");
    }
    std::vector<EinsumDimension> dimensions;
    for (const auto& [indvar, init, bound] : dims) {
        // The loop variables become containers of the generated code.
        builder::check_name(indvar, "Induction variable");
        // The order of dims is kept. The initial value and the bound are parsed as symbolic
        // expressions, whereas the subscripts that use the loop variable are parsed as integer
        // expressions.
        dimensions.push_back(
            {symbolic::symbol(indvar), parse_symbolic_expression(init), parse_symbolic_expression(bound)});
    }
    const std::vector<symbolic::Expression> outputs = parsed_indices(out_indices);
    std::vector<std::vector<symbolic::Expression>> operands;
    for (const std::vector<std::string>& list : in_indices) {
        // One list of subscripts per input, in input order. An empty inner list is kept as an
        // operand without subscripts, so the positions still line up with inputs.
        operands.push_back(parsed_indices(list));
    }
    std::vector<std::string> connectors;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        // Numbered from 0: two inputs get __einsum_in_0 and __einsum_in_1. The node is built with
        // these strings and the memlets use the same ones, so both must come from this list.
        connectors.push_back("__einsum_in_" + std::to_string(i));
    }

    builder::StructuredKRELBuilder& builder = ir_builder();
    structured_control_flow::Block& block = builder.add_block(sequence, debug_info);
    EinsumNode& node = builder.add_library_node<EinsumNode>(block, debug_info, connectors, dimensions,
                                                            outputs, operands, true);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        builder.add_computational_memlet(block, builder.add_access(block, inputs[i], debug_info), node,
                                         connectors[i], {}, *input_types[i], debug_info);
    }
    // The incoming half of the accumulation: the node reads the current value of the output on the
    // accumulator connector.
    builder.add_computational_memlet(block, builder.add_access(block, output, debug_info), node,
                                     EinsumNode::accumulator, {}, output_type, debug_info);
    // The outgoing half: the node now stands in the source position, and the memlet ends in a
    // second access node of the same container. A single access node for both directions would
    // close a cycle in the dataflow graph.
    builder.add_computational_memlet(block, static_cast<data_flow::CodeNode&>(node), EinsumNode::accumulator,
                                     builder.add_access(block, output, debug_info), {}, output_type,
                                     debug_info);
}

// ---- Check, then connect ----

PyStructuredKRELBuilder::TensorArgument
PyStructuredKRELBuilder::container_argument(const std::string& method, const std::string& role,
                                            const std::string& name, const types::IType& base_type,
                                            const std::string& connector) {
    if (!subject().exists(name)) {
        fail(method + ": " + role + " is not a container: " + name);
    }
    // Keeps the address of base_type, not a copy, so the type must stay alive until the memlet is
    // added. The adders pass their own parameters or parts of them, which outlast the call. The
    // null literal type goes with is_literal being false.
    return {name, false, &base_type, nullptr, connector};
}

// Resolves an operand that may be written as a constant. It takes two types because they can
// differ: base_type goes on the memlet, a whole Tensor in most callers, and literal_type is the
// type of the constant itself, the element type of that Tensor.
PyStructuredKRELBuilder::TensorArgument PyStructuredKRELBuilder::literal_or_container_argument(
    const std::string& method, const std::string& role, const std::string& name,
    const types::IType& base_type, const types::IType& literal_type, const std::string& connector) {
    // Containers are looked up first, so a name that exists as a container is used as one,
    // whatever it would mean as a literal.
    if (subject().exists(name)) {
        return {name, false, &base_type, nullptr, connector};
    }
    // The rule the code generator applies to the constant later, applied now.
    if (const std::string problem = df::literal_problem(name, literal_type); !problem.empty()) {
        fail(method + ": " + role + " is neither a container nor a literal: ConstantNode " + name + problem);
    }
    // Both types are kept by address, as in container_argument. add_argument_node later reads
    // literal_type, and connect_input reads base_type.
    return {name, true, &base_type, &literal_type, connector};
}

// Gives the access node that an argument is read from: a new constant for a literal, otherwise an
// existing unwritten node of the container, otherwise a new one. For an addition c = a + a in
// tensor form this yields one node for a with two memlets, one to "A" and one to "B".
df::AccessNode& PyStructuredKRELBuilder::add_argument_node(scf::Block& block, const TensorArgument& argument,
                                                           const DebugInfo& debug_info) {
    builder::StructuredKRELBuilder& builder = ir_builder();
    // Literals are not shared: two operands with the text 0.5 get two constant nodes, and each may
    // have a literal type of its own.
    if (argument.is_literal) {
        return builder.add_constant(block, argument.data, *argument.literal_type, debug_info);
    }
    // A code node takes each container from one access node, so a result named like an operand (z *= 0.5)
    // reads the operand's node. A node something writes (a scalar tasklet's result) is not a source.
    const df::DataFlowGraph& graph = block.dataflow();
    for (df::DataFlowNode& node : block.dataflow().nodes()) {
        auto* access = dynamic_cast<df::AccessNode*>(&node);
        // Constants are excluded because their data is the text of a literal, not the name of a
        // container. The in-degree test tells a node that is read from one that holds a fresh
        // result, and the first match in the block is taken.
        if (access != nullptr && !access->is_constant() && access->data() == argument.data &&
            graph.in_degree(*access) == 0) {
            return *access;
        }
    }
    return builder.add_access(block, argument.data, debug_info);
}

// Adds the memlet from an access node into the code node. The adders of tensor nodes call this for
// the result as well, since the node expects that container on an incoming connector.
void PyStructuredKRELBuilder::connect_input(scf::Block& block, df::AccessNode& source,
                                            const TensorArgument& argument, df::CodeNode& node,
                                            const DebugInfo& debug_info) {
    ir_builder().add_computational_memlet(block, source, node, argument.connector, {}, *argument.base_type,
                                          debug_info);
}

// Node and memlet in one step, for callers whose code node already exists. Adders that create
// their access nodes before the library node call add_argument_node and connect_input separately
// instead.
df::AccessNode& PyStructuredKRELBuilder::feed_argument(scf::Block& block, const TensorArgument& argument,
                                                       df::CodeNode& node, const DebugInfo& debug_info) {
    df::AccessNode& source = add_argument_node(block, argument, debug_info);
    connect_input(block, source, argument, node, debug_info);
    return source;
}

// Used by the scalar forms, where the result leaves the code node. The target is a fresh access
// node even if the container is also an operand; reusing the node that is read would make the
// graph cyclic.
void PyStructuredKRELBuilder::connect_output(scf::Block& block, df::CodeNode& node,
                                             const TensorArgument& argument, const DebugInfo& debug_info) {
    builder::StructuredKRELBuilder& builder = ir_builder();
    df::AccessNode& target = builder.add_access(block, argument.data, debug_info);
    builder.add_computational_memlet(block, node, argument.connector, target, {}, *argument.base_type,
                                     debug_info);
}

// ---- Element-wise operations ----

void PyStructuredKRELBuilder::add_elementwise_op(const std::string& op_type, const std::string& a,
                                                 const types::Tensor& a_type, const std::string& b,
                                                 const types::Tensor& b_type, const std::string& c,
                                                 const types::Tensor& c_type, const DebugInfo& debug_info) {
    static const std::string method = "add_elementwise_op";
    scf::Sequence& sequence = current_sequence();
    // Comes before both dispatch functions, which treat an unknown name as max.
    if (!is_one_of(op_type, elementwise_op_names)) {
        fail("Unsupported elementwise op: " + op_type);
    }
    std::optional<ScalarKind> kind;
    // The scalar form needs all three tensors to be zero-dimensional, the result included. Adding
    // two scalars into a result with axes therefore uses the tensor node, which spans the shape of
    // C. The element type of C has no influence on the kind.
    if (is_zero_dimensional(a_type) && is_zero_dimensional(b_type) && is_zero_dimensional(c_type)) {
        kind = scalar_kind(a_type.primitive_type(), b_type.primitive_type());
    }
    std::optional<ScalarOperation> scalar;
    if (kind) {
        // Throws for pairs without a scalar form, such as pow of integers, while the sequence is
        // still untouched. When it returns, kind and scalar are both set; without a kind both are
        // empty, so the code below may test either one.
        scalar = scalar_operation(op_type, *kind, a_type.primitive_type(), b_type.primitive_type());
    }
    // Picks the base type of the memlets: the bare element type in the scalar form, the whole
    // Tensor in the tensor form. The cast gives both arms of the conditional the common type
    // IType.
    const auto base = [&](const types::Tensor& tensor) -> const types::IType& {
        return kind ? static_cast<const types::IType&>(tensor.element_type()) : tensor;
    };
    // The connector names follow the form: "_out", "_in1" and "_in2" for the scalar code node,
    // "C", "A" and "B" for the tensor node. They have to change together with the node built
    // below.
    const TensorArgument result = container_argument(method, "C", c, base(c_type), kind ? "_out" : "C");
    const TensorArgument first = literal_or_container_argument(method, "A", a, base(a_type),
                                                               a_type.element_type(), kind ? "_in1" : "A");
    const TensorArgument second = literal_or_container_argument(method, "B", b, base(b_type),
                                                                b_type.element_type(), kind ? "_in2" : "B");

    builder::StructuredKRELBuilder& builder = ir_builder();
    scf::Block& block = builder.add_block(sequence, debug_info);
    df::CodeNode* node = nullptr;
    if (!scalar) {
        node = &add_binary_tensor_node(builder, block, op_type, c_type.shape(), debug_info);
        // The tensor form reads the result container like an operand. In z *= 0.5 this creates the
        // node for z, and feeding the operand z afterwards finds it again, so one access node
        // serves "C" and "A".
        feed_argument(block, result, *node, debug_info);
    } else {
        if (scalar->code) {
            node = &builder.add_tasklet(block, *scalar->code, "_out", {"_in1", "_in2"}, debug_info);
        } else {
            // Reached for pow, min and max of two floats of one type, so chosen is the type of
            // both operands.
            node = &builder.add_library_node<math::cmath::CMathNode>(block, debug_info, scalar->function,
                                                                     kind->chosen);
        }
        // The result's node now has an incoming memlet. If an operand has the same name,
        // add_argument_node passes over this node and creates another one: z = z + 1 in scalar
        // form ends up with one z that is read and one that is written.
        connect_output(block, *node, result, debug_info);
    }
    feed_argument(block, first, *node, debug_info);
    feed_argument(block, second, *node, debug_info);
}

// Takes the operation code from the caller instead of deriving it from a name. The element types
// of the operands therefore play no part in the choice; the shapes alone decide between a plain
// tasklet and a TaskletTensorNode.
void PyStructuredKRELBuilder::add_elementwise_tasklet_op(data_flow::TaskletCode tasklet_code,
                                                         const std::vector<std::string>& inputs,
                                                         const std::vector<const types::Tensor*>& input_types,
                                                         const std::string& output,
                                                         const types::Tensor& output_type,
                                                         const DebugInfo& debug_info) {
    static const std::string method = "add_elementwise_tasklet_op";
    scf::Sequence& sequence = current_sequence();
    if (input_types.size() != inputs.size()) {
        fail<Traced<std::invalid_argument>>(method + ": " + std::to_string(inputs.size()) + " inputs but " +
                                            std::to_string(input_types.size()) + " input types");
    }
    // Must come before the loops below, which dereference the pointers.
    if (std::find(input_types.begin(), input_types.end(), nullptr) != input_types.end()) {
        fail<Traced<std::invalid_argument>>(method + ": an input type is missing");
    }
    // One tensor with axes or an offset is enough to send the whole operation to the tensor form.
    // With an empty input list the output alone decides.
    bool scalar = is_zero_dimensional(output_type);
    for (const types::Tensor* type : input_types) {
        scalar = scalar && is_zero_dimensional(*type);
    }
    const auto base = [&](const types::Tensor& tensor) -> const types::IType& {
        return scalar ? static_cast<const types::IType&>(tensor.element_type()) : tensor;
    };
    const TensorArgument result = container_argument(method, "output", output, base(output_type), "_out");
    std::vector<TensorArgument> operands;
    std::vector<std::string> connectors;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        // Connectors count from 1 here, so two inputs become "_in1" and "_in2", and the messages
        // number the inputs in the same way. Both forms of the node use these names.
        connectors.push_back("_in" + std::to_string(i + 1));
        operands.push_back(literal_or_container_argument(method, "input " + std::to_string(i + 1), inputs[i],
                                                         base(*input_types[i]),
                                                         input_types[i]->element_type(), connectors.back()));
    }

    builder::StructuredKRELBuilder& builder = ir_builder();
    scf::Block& block = builder.add_block(sequence, debug_info);
    df::CodeNode* node = nullptr;
    if (scalar) {
        node = &builder.add_tasklet(block, tasklet_code, "_out", connectors, debug_info);
        // In the scalar form the result is written through an outgoing memlet; the tensor form
        // below hands it in as an operand on "_out" instead.
        connect_output(block, *node, result, debug_info);
    } else {
        node = &builder.add_library_node<math::tensor::TaskletTensorNode>(
            block, debug_info, tasklet_code, "_out", connectors, output_type.shape(), PrimitiveType::Void,
            df::ImplementationType_NONE);
        feed_argument(block, result, *node, debug_info);
    }
    for (const TensorArgument& operand : operands) {
        feed_argument(block, operand, *node, debug_info);
    }
}

// Takes containers for both operands and has no scalar form: zero-dimensional tensors go through
// the CMathTensorNode as well. The operands are not offered to the literal parser, so a constant
// has to be stored in a container first.
void PyStructuredKRELBuilder::add_elementwise_cmath_op(math::cmath::CMathFunction func, const std::string& a,
                                                       const types::Tensor& a_type, const std::string& b,
                                                       const types::Tensor& b_type, const std::string& c,
                                                       const types::Tensor& c_type,
                                                       const DebugInfo& debug_info) {
    static const std::string method = "add_elementwise_cmath_op";
    scf::Sequence& sequence = current_sequence();
    // The test is for membership in the list and not for arity, because a function can have two
    // parameters without being offered here, as modf shows.
    if (!is_binary_cmath_function(func)) {
        fail<InvalidKRELException>(
            std::string("Tried to construct an elementwise binary CMath op but provided CMathFunction: ") +
            math::cmath::cmath_function_to_string(func));
    }
    const TensorArgument first = container_argument(method, "A", a, a_type, "_in1");
    const TensorArgument second = container_argument(method, "B", b, b_type, "_in2");
    const TensorArgument result = container_argument(method, "C", c, c_type, "_out");

    builder::StructuredKRELBuilder& builder = ir_builder();
    scf::Block& block = builder.add_block(sequence, debug_info);
    df::AccessNode& a_source = add_argument_node(block, first, debug_info);
    df::AccessNode& b_source = add_argument_node(block, second, debug_info);
    // The result comes last, so if it names an operand, as in a = pow(a, b), the call returns the
    // node made for A. The container then has one access node with memlets to "_in1" and "_out".
    df::AccessNode& c_source = add_argument_node(block, result, debug_info);
    auto& node = builder.add_library_node<math::tensor::CMathTensorNode>(
        block, debug_info, func, "_out", std::vector<std::string>{"_in1", "_in2"}, c_type.shape(),
        PrimitiveType::Void, df::ImplementationType_NONE);
    connect_input(block, a_source, first, node, debug_info);
    connect_input(block, b_source, second, node, debug_info);
    connect_input(block, c_source, result, node, debug_info);
}

// Applies a named unary function over the shape of C. A may be a literal, typed with the element
// type of a_type, and that constant is joined to the node by a memlet that has the whole tensor
// type as base.
void PyStructuredKRELBuilder::add_elementwise_unary_op(const std::string& op_type, const std::string& a,
                                                       const types::Tensor& a_type, const std::string& c,
                                                       const types::Tensor& c_type,
                                                       const DebugInfo& debug_info) {
    static const std::string method = "add_elementwise_unary_op";
    scf::Sequence& sequence = current_sequence();
    // add_unary_tensor_node has no answer for an unknown name and would build a RsqrtNode, so the
    // name has to be settled here.
    if (!is_one_of(op_type, unary_op_names)) {
        fail("Unsupported elementwise unary op: " + op_type);
    }
    const TensorArgument result = container_argument(method, "C", c, c_type, "Y");
    const TensorArgument operand =
        literal_or_container_argument(method, "A", a, a_type, a_type.element_type(), "X");

    builder::StructuredKRELBuilder& builder = ir_builder();
    scf::Block& block = builder.add_block(sequence, debug_info);
    df::LibraryNode& node = add_unary_tensor_node(builder, block, op_type, c_type.shape(), debug_info);
    feed_argument(block, result, node, debug_info);
    feed_argument(block, operand, node, debug_info);
}

// The unary counterpart of add_elementwise_cmath_op: containers only, no scalar form, and one node
// class for all functions it accepts.
void PyStructuredKRELBuilder::add_elementwise_unary_cmath_op(
    math::cmath::CMathFunction func, const std::string& a, const types::Tensor& a_type, const std::string& c,
    const types::Tensor& c_type, const DebugInfo& debug_info) {
    static const std::string method = "add_elementwise_unary_cmath_op";
    scf::Sequence& sequence = current_sequence();
    // The arity decides: modf, scalbn and scalbln take a second argument.
    if (math::cmath::cmath_function_arity(func) != 1) {
        fail<InvalidKRELException>(
            std::string("Tried to construct an elementwise unary CMath op but provided CMathFunction: ") +
            math::cmath::cmath_function_to_string(func));
    }
    // The single operand sits on "_in", without a number, unlike the "_in1" and "_in2" of the
    // binary form. The connector list given to the node below must use the same spelling.
    const TensorArgument operand = container_argument(method, "A", a, a_type, "_in");
    const TensorArgument result = container_argument(method, "C", c, c_type, "_out");

    builder::StructuredKRELBuilder& builder = ir_builder();
    scf::Block& block = builder.add_block(sequence, debug_info);
    df::AccessNode& a_source = add_argument_node(block, operand, debug_info);
    df::AccessNode& c_source = add_argument_node(block, result, debug_info);
    auto& node = builder.add_library_node<math::tensor::CMathTensorNode>(
        block, debug_info, func, "_out", std::vector<std::string>{"_in"}, c_type.shape(), PrimitiveType::Void,
        df::ImplementationType_NONE);
    connect_input(block, a_source, operand, node, debug_info);
    connect_input(block, c_source, result, node, debug_info);
}

// ---- Activations and casts ----

void PyStructuredKRELBuilder::add_relu(const std::string& x, const types::Tensor& x_type,
                                       const std::string& y, const types::Tensor& y_type,
                                       const DebugInfo& debug_info) {
    scf::Sequence& sequence = current_sequence();
    const TensorArgument operand = container_argument("add_relu", "X", x, x_type, "X");
    const TensorArgument result = container_argument("add_relu", "Y", y, y_type, "Y");

    builder::StructuredKRELBuilder& builder = ir_builder();
    scf::Block& block = builder.add_block(sequence, debug_info);
    // Both access nodes are made before the library node. An in-place call, with x and y naming
    // one container, gets the same node twice and so one access node with two memlets.
    df::AccessNode& x_source = add_argument_node(block, operand, debug_info);
    df::AccessNode& y_source = add_argument_node(block, result, debug_info);
    df::LibraryNode& node =
        add_fixed_elementwise_node<math::tensor::ReLUNode>(builder, block, y_type.shape(), debug_info);
    connect_input(block, x_source, operand, node, debug_info);
    connect_input(block, y_source, result, node, debug_info);
}

void PyStructuredKRELBuilder::add_gelu(const std::string& x, const types::Tensor& x_type,
                                       const std::string& y, const types::Tensor& y_type, bool tanh_approx,
                                       const DebugInfo& debug_info) {
    scf::Sequence& sequence = current_sequence();
    const TensorArgument operand = container_argument("add_gelu", "X", x, x_type, "X");
    const TensorArgument result = container_argument("add_gelu", "Y", y, y_type, "Y");

    builder::StructuredKRELBuilder& builder = ir_builder();
    scf::Block& block = builder.add_block(sequence, debug_info);
    df::AccessNode& x_source = add_argument_node(block, operand, debug_info);
    df::AccessNode& y_source = add_argument_node(block, result, debug_info);
    // Added directly and not through add_fixed_elementwise_node, because tanh_approx stands
    // between the shape and the primitive type in this constructor.
    auto& node = builder.add_library_node<math::tensor::GELUNode>(
        block, debug_info, y_type.shape(), tanh_approx, PrimitiveType::Void, df::ImplementationType_NONE);
    connect_input(block, x_source, operand, node, debug_info);
    connect_input(block, y_source, result, node, debug_info);
}

// ---- Convolution ----

void PyStructuredKRELBuilder::add_conv(
    const std::string& x, const types::Tensor& x_type, const std::string& w, const types::Tensor& w_type,
    const std::string& y, const types::Tensor& y_type, const std::vector<std::string>& shape,
    const std::vector<std::string>& kernel_shape, const std::vector<std::string>& strides,
    const std::vector<std::string>& pads, const std::vector<std::string>& dilations,
    const std::string& output_channels, const std::string& group, const DebugInfo& debug_info) {
    // X must stay first, since check_conv_tensors measures the element types of the others against
    // it. Three entries mean a convolution without bias.
    add_conv_node("add_conv", {{x, &x_type, "X"}, {w, &w_type, "W"}, {y, &y_type, "Y"}}, shape, kernel_shape,
                  strides, pads, dilations, output_channels, group, debug_info);
}

void PyStructuredKRELBuilder::add_conv_with_bias(
    const std::string& x, const types::Tensor& x_type, const std::string& w, const types::Tensor& w_type,
    const std::string& y, const types::Tensor& y_type, const std::string& b, const types::Tensor& b_type,
    const std::vector<std::string>& shape, const std::vector<std::string>& kernel_shape,
    const std::vector<std::string>& strides, const std::vector<std::string>& pads,
    const std::vector<std::string>& dilations, const std::string& output_channels, const std::string& group,
    const DebugInfo& debug_info) {
    // The fourth entry is what makes this a convolution with bias: add_conv_node takes the bias
    // flag from the number of tensors.
    add_conv_node("add_conv_with_bias",
                  {{x, &x_type, "X"}, {w, &w_type, "W"}, {y, &y_type, "Y"}, {b, &b_type, "B"}}, shape,
                  kernel_shape, strides, pads, dilations, output_channels, group, debug_info);
}

// The common body of both convolution adders. It parses the geometry, resolves the names, lets
// ConvNode judge the geometry and derive the operand shapes, and compares the tensors with them
// before it adds the block. The method name is passed in so that errors name the adder that was
// called.
void PyStructuredKRELBuilder::add_conv_node(
    const std::string& method, const std::vector<ConvTensor>& tensors, const std::vector<std::string>& shape,
    const std::vector<std::string>& kernel_shape, const std::vector<std::string>& strides,
    const std::vector<std::string>& pads, const std::vector<std::string>& dilations,
    const std::string& output_channels, const std::string& group, const DebugInfo& debug_info) {
    using math::tensor::ConvNode;
    scf::Sequence& sequence = current_sequence();
    // Braced initialisation goes by position, so the order here has to follow the fields of
    // Geometry. Five of the seven values are lists of the same type, and a swap among them would
    // still compile.
    const ConvNode::Geometry geometry{
        parse_symbolic_expressions(shape),     parse_symbolic_expressions(kernel_shape),
        parse_symbolic_expressions(strides),   parse_symbolic_expressions(pads),
        parse_symbolic_expressions(dilations), parse_symbolic_expression(output_channels),
        parse_symbolic_expression(group)};
    std::vector<TensorArgument> arguments;
    for (const ConvTensor& tensor : tensors) {
        // The connector doubles as the role in the message. The arguments keep the order of
        // tensors, which the parallel sources vector below depends on.
        arguments.push_back(
            container_argument(method, tensor.connector, tensor.name, *tensor.type, tensor.connector));
    }
    // Has to run before operand_shapes, which computes the expected extents from this same
    // geometry and is given one that has passed.
    if (const std::optional<std::string> fault = ConvNode::geometry_fault(geometry)) {
        fail(method + ": " + *fault);
    }
    check_conv_tensors(method, tensors, ConvNode::operand_shapes(geometry));

    builder::StructuredKRELBuilder& builder = ir_builder();
    scf::Block& block = builder.add_block(sequence, debug_info);
    std::vector<df::AccessNode*> sources;
    for (const TensorArgument& argument : arguments) {
        sources.push_back(&add_argument_node(block, argument, debug_info));
    }
    // The comparison with 4 tells the node whether to expect an operand on "B". It must agree with
    // the tensors connected in the loop below.
    auto& node = builder.add_library_node<ConvNode>(
        block, debug_info, geometry.shape, geometry.kernel_shape, geometry.strides, geometry.pads,
        geometry.dilations, geometry.output_channels, geometry.group, tensors.size() == 4,
        PrimitiveType::Void, df::ImplementationType_NONE);
    for (std::size_t k = 0; k < arguments.size(); ++k) {
        // Index k pairs each access node with the argument it was made from. Both lists were
        // filled in the order X, W, Y and, with a bias, B.
        connect_input(block, *sources[k], arguments[k], node, debug_info);
    }
}

// ---- Normalisation ----

void PyStructuredKRELBuilder::add_batchnorm_with_bias(
    const std::string& batch, const types::Tensor& batch_type, const std::string& var,
    const types::Tensor& var_type, const std::string& e, const types::Tensor& e_type,
    const std::string& gamma, const types::Tensor& gamma_type, const std::string& beta,
    const types::Tensor& beta_type, const std::string& epsilon, const types::Scalar& epsilon_type,
    const std::string& b_out, const types::Tensor& b_out_type, const DebugInfo& debug_info) {
    const std::string method = "add_batchnorm_with_bias";
    scf::Sequence& sequence = current_sequence();
    std::vector<TensorArgument> arguments;
    // The tuples hold references, so the arguments store the addresses of the caller's tensors and
    // not of copies that would vanish with the loop. The list itself is a temporary that lives
    // until the loop ends.
    for (const auto& [name, type, connector] :
         std::vector<std::tuple<const std::string&, const types::Tensor&, const char*>>{
             {batch, batch_type, "Batch"},
             {var, var_type, "Var"},
             {e, e_type, "E"},
             {gamma, gamma_type, "Gamma"},
             {beta, beta_type, "Beta"}}) {
        arguments.push_back(container_argument(method, connector, name, type, connector));
    }
    // A plain number is accepted for epsilon, as a constant of epsilon_type. It is a Scalar, so
    // the memlet and the literal use the same type.
    arguments.push_back(
        literal_or_container_argument(method, "epsilon", epsilon, epsilon_type, epsilon_type, "epsilon"));
    arguments.push_back(container_argument(method, "B_out", b_out, b_out_type, "B_out"));
    const std::vector<symbolic::Expression>& shape = batch_type.shape();
    // Guards shape[1] below, which would read past the end for a batch of rank 0 or 1.
    if (shape.size() < 2) {
        fail(method + ": Batch needs a batch and a channel axis, not the shape " + conv_extents_text(shape));
    }
    // The four statistics and scale tensors are one-dimensional over axis 1 of the batch. For a
    // Batch of shape (8, 3, 32, 32) Var, E, Gamma and Beta must each have the shape (3).
    const std::vector<symbolic::Expression> channels{shape[1]};
    // Batch stands first and so fixes the floating element type for the other six. epsilon has no
    // shape to compare but must still have that element type; B_out must have the full shape of
    // Batch.
    check_floating_operands(method, {{"Batch", &batch_type, shape},
                                     {"Var", &var_type, channels},
                                     {"E", &e_type, channels},
                                     {"Gamma", &gamma_type, channels},
                                     {"Beta", &beta_type, channels},
                                     {"epsilon", &epsilon_type, std::nullopt},
                                     {"B_out", &b_out_type, shape}});

    builder::StructuredKRELBuilder& builder = ir_builder();
    scf::Block& block = builder.add_block(sequence, debug_info);
    std::vector<df::AccessNode*> sources;
    for (const TensorArgument& argument : arguments) {
        // A literal epsilon is added with empty debug information, while containers, and an
        // epsilon that names one, carry the location of the call.
        sources.push_back(
            &add_argument_node(block, argument, argument.is_literal ? DebugInfo() : debug_info));
    }
    // The node is built from the layout of B_out, not from a bare shape as in the element-wise
    // adders. The shape of Batch was found equal to it above.
    auto& node = builder.add_library_node<math::tensor::BatchNormNode>(
        block, debug_info, b_out_type.layout(), PrimitiveType::Void, df::ImplementationType_NONE);
    for (std::size_t k = 0; k < arguments.size(); ++k) {
        connect_input(block, *sources[k], arguments[k], node, debug_info);
    }
}

void PyStructuredKRELBuilder::add_layernorm_with_bias(
    const std::string& x, const types::Tensor& x_type, const std::string& gamma,
    const types::Tensor& gamma_type, const std::string& beta, const types::Tensor& beta_type,
    const std::string& epsilon, const types::Scalar& epsilon_type, const std::string& y_out,
    const types::Tensor& y_out_type, std::int64_t num_normalized_dims, const DebugInfo& debug_info) {
    const std::string method = "add_layernorm_with_bias";
    scf::Sequence& sequence = current_sequence();
    const TensorArgument operand = container_argument(method, "X", x, x_type, "X");
    std::optional<TensorArgument> scale, shift;
    // An empty name means that the operand is absent. Its type argument is then ignored, and the
    // node is built without the matching connector.
    if (!gamma.empty()) {
        scale = container_argument(method, "Gamma", gamma, gamma_type, "Gamma");
    }
    if (!beta.empty()) {
        shift = container_argument(method, "Beta", beta, beta_type, "Beta");
    }
    const TensorArgument shifted =
        literal_or_container_argument(method, "epsilon", epsilon, epsilon_type, epsilon_type, "epsilon");
    const TensorArgument result = container_argument(method, "Y_out", y_out, y_out_type, "Y_out");
    const std::vector<symbolic::Expression>& shape = x_type.shape();
    // The test for values below 1 comes first, so the conversion to unsigned sees positive numbers
    // only; -1 would otherwise turn into a huge value. The bound is also what keeps the iterator
    // arithmetic below inside the shape. A scalar X has no valid count and is refused for any
    // value.
    if (num_normalized_dims < 1 || static_cast<std::uint64_t>(num_normalized_dims) > shape.size()) {
        fail(method + ": num_normalized_dims must be between 1 and " + std::to_string(shape.size()) +
             ", not " + std::to_string(num_normalized_dims));
    }
    // The trailing extents are the normalised ones. For X of shape (2, 5, 8) and a count of 2,
    // inner is (5, 8), which is the shape that Gamma and Beta must have.
    const std::vector<symbolic::Expression> inner(shape.end() - num_normalized_dims, shape.end());
    // Built step by step because Gamma and Beta may be missing. X goes in first so that its
    // element type becomes the reference.
    std::vector<ExpectedOperand> operands{{"X", &x_type, shape}};
    if (scale) {
        operands.push_back({"Gamma", &gamma_type, inner});
    }
    if (shift) {
        operands.push_back({"Beta", &beta_type, inner});
    }
    operands.push_back({"epsilon", &epsilon_type, std::nullopt});
    operands.push_back({"Y_out", &y_out_type, shape});
    check_floating_operands(method, operands);
    // The node's lowering addresses these tensors as flat arrays.
    for (const ExpectedOperand& tensor : operands) {
        // epsilon is the entry without a shape. It is a Scalar with no layout, and the cast below
        // would throw for it.
        if (!tensor.shape) {
            continue;
        }
        const std::string fault = math::tensor::LayerNormNode::flat_layout_fault(
            dynamic_cast<const types::Tensor&>(*tensor.type).layout());
        if (!fault.empty()) {
            fail(method + ": " + tensor.connector + " " + fault);
        }
    }

    builder::StructuredKRELBuilder& builder = ir_builder();
    scf::Block& block = builder.add_block(sequence, debug_info);
    df::AccessNode& x_source = add_argument_node(block, operand, debug_info);
    // As in the batch normalisation, a literal epsilon gets empty debug information and a
    // container gets that of the call.
    df::AccessNode& epsilon_source =
        add_argument_node(block, shifted, shifted.is_literal ? DebugInfo() : debug_info);
    df::AccessNode& y_source = add_argument_node(block, result, debug_info);
    // The two flags must match the operands connected below. They come from the same optionals
    // that decide whether Gamma and Beta are fed, so the two cannot drift apart.
    auto& node = builder.add_library_node<math::tensor::LayerNormNode>(
        block, debug_info, y_out_type.layout(), PrimitiveType::Void,
        static_cast<unsigned long>(num_normalized_dims), scale.has_value(), shift.has_value(),
        df::ImplementationType_NONE);
    connect_input(block, x_source, operand, node, debug_info);
    // The braces copy the optionals, but the copies still point to the caller's types. Gamma and
    // Beta are connected between X and epsilon, and a missing one is skipped.
    for (const std::optional<TensorArgument>& argument : {scale, shift}) {
        if (argument) {
            feed_argument(block, *argument, node, debug_info);
        }
    }
    connect_input(block, epsilon_source, shifted, node, debug_info);
    connect_input(block, y_source, result, node, debug_info);
}

// ---- Pooling and upsampling ----

void PyStructuredKRELBuilder::add_pooling(const std::string& mode_type, const std::string& x,
                                          const types::Tensor& x_type, const std::string& y,
                                          const types::Tensor& y_type, const std::vector<std::string>& shape,
                                          const std::vector<std::string>& kernel_shape,
                                          const std::vector<std::string>& strides,
                                          const std::vector<std::string>& pads,
                                          const std::vector<std::string>& dilations,
                                          const DebugInfo& debug_info) {
    using math::tensor::PoolingMode;
    using math::tensor::PoolingNode;
    static const std::string method = "add_pooling";
    // The starting value doubles as the answer for "max", so the chain below has to test that name
    // only to tell it from an unknown one.
    PoolingMode mode = PoolingMode::max;
    if (mode_type == "sum") {
        mode = PoolingMode::sum;
    } else if (mode_type == "avg") {
        mode = PoolingMode::avg;
    } else if (mode_type != "max") {
        fail("Unknown pooling mode. Only max, sum, and avg are supported bug got: " + mode_type);
    }
    scf::Sequence& sequence = current_sequence();
    // Filled by position: shape, kernel, strides, pads, dilations. All five are lists of one type,
    // so the compiler would not notice a wrong order.
    const PoolingNode::Geometry geometry{
        parse_symbolic_expressions(shape), parse_symbolic_expressions(kernel_shape),
        parse_symbolic_expressions(strides), parse_symbolic_expressions(pads),
        parse_symbolic_expressions(dilations)};
    const TensorArgument operand = container_argument(method, "X", x, x_type, "X");
    const TensorArgument result = container_argument(method, "Y", y, y_type, "Y");
    // Comes before operand_shapes, which derives the expected extents of X and Y from the
    // geometry.
    if (const std::optional<std::string> fault = PoolingNode::geometry_fault(geometry)) {
        fail(method + ": " + *fault);
    }
    const std::array<std::vector<symbolic::Expression>, 2> expected = PoolingNode::operand_shapes(geometry);
    // Y must hold the same element type as X, but it need not be a floating one: integer tensors
    // pass here, unlike in the convolution and upsampling adders.
    check_tensor_element(method, "Y", y_type, "X", x_type.primitive_type());
    // The named indices select the entries of expected, so this code does not depend on which of
    // the two tensors PoolingNode lists first.
    check_tensor_shape(method, "X", x_type, expected[PoolingNode::input_X]);
    check_tensor_shape(method, "Y", y_type, expected[PoolingNode::input_Y]);

    builder::StructuredKRELBuilder& builder = ir_builder();
    scf::Block& block = builder.add_block(sequence, debug_info);
    df::AccessNode& x_source = add_argument_node(block, operand, debug_info);
    df::AccessNode& y_source = add_argument_node(block, result, debug_info);
    auto& node = builder.add_library_node<PoolingNode>(
        block, debug_info, mode, geometry.shape, geometry.kernel_shape, geometry.strides, geometry.pads,
        geometry.dilations, PrimitiveType::Void, df::ImplementationType_NONE);
    connect_input(block, x_source, operand, node, debug_info);
    connect_input(block, y_source, result, node, debug_info);
}

void PyStructuredKRELBuilder::add_upsample_bilinear2d(
    const std::string& x, const types::Tensor& x_type, const std::string& y, const types::Tensor& y_type,
    const std::vector<std::string>& input_shape, const std::vector<std::string>& output_shape,
    bool align_corners, const std::vector<double>& scale_factors, const DebugInfo& debug_info) {
    using math::tensor::UpsampleBilinear2DNode;
    static const std::string method = "add_upsample_bilinear2d";
    scf::Sequence& sequence = current_sequence();
    const std::vector<symbolic::Expression> input_extents = parse_symbolic_expressions(input_shape);
    const std::vector<symbolic::Expression> output_extents = parse_symbolic_expressions(output_shape);
    const TensorArgument operand = container_argument(method, "X", x, x_type, "X");
    const TensorArgument result = container_argument(method, "Y", y, y_type, "Y");
    // The extents and the scale factors are judged together, before they are compared with the
    // tensors. The node is later built from these same three values.
    if (const std::optional<std::string> fault =
            UpsampleBilinear2DNode::attribute_fault(input_extents, output_extents, scale_factors)) {
        fail(method + ": " + *fault);
    }
    // The same rule as in check_floating_operands, applied to X alone; the next check carries it
    // over to Y by demanding X's element type.
    if (!is_floating_element(x_type.primitive_type())) {
        fail(method + ": the elements must be floating-point, not " +
             std::string(types::primitive_type_to_string(x_type.primitive_type())));
    }
    check_tensor_element(method, "Y", y_type, "X", x_type.primitive_type());
    // The extents come twice, as text and in the tensor types, and both must agree. The node is
    // built from the parsed text, while the memlets carry the types.
    check_tensor_shape(method, "X", x_type, input_extents);
    check_tensor_shape(method, "Y", y_type, output_extents);

    builder::StructuredKRELBuilder& builder = ir_builder();
    scf::Block& block = builder.add_block(sequence, debug_info);
    df::AccessNode& x_source = add_argument_node(block, operand, debug_info);
    df::AccessNode& y_source = add_argument_node(block, result, debug_info);
    auto& node = builder.add_library_node<UpsampleBilinear2DNode>(block, debug_info, input_extents,
                                                                  output_extents, align_corners,
                                                                  scale_factors, df::ImplementationType_NONE);
    connect_input(block, x_source, operand, node, debug_info);
    connect_input(block, y_source, result, node, debug_info);
}

// Converts A to the element type of C, so the two types may differ and are not compared. A may
// also be a literal, which is read in the element type of a_type and not in that of the result.
void PyStructuredKRELBuilder::add_cast_op(const std::string& a, const types::Tensor& a_type,
                                          const std::string& c, const types::Tensor& c_type,
                                          const DebugInfo& debug_info) {
    scf::Sequence& sequence = current_sequence();
    const TensorArgument result = container_argument("add_cast_op", "C", c, c_type, "Y");
    const TensorArgument operand =
        literal_or_container_argument("add_cast_op", "A", a, a_type, a_type.element_type(), "X");

    builder::StructuredKRELBuilder& builder = ir_builder();
    scf::Block& block = builder.add_block(sequence, debug_info);
    // The element type of C goes to the node as its result type, where most adders pass Void. That
    // is how the node learns what to convert to.
    auto& node = builder.add_library_node<math::tensor::CastNode>(
        block, debug_info, c_type.shape(), c_type.primitive_type(), df::ImplementationType_NONE);
    feed_argument(block, result, node, debug_info);
    feed_argument(block, operand, node, debug_info);
}

// ---- Gathers, slices and matrix products ----

void PyStructuredKRELBuilder::add_index_op(const std::string& x, const types::Tensor& x_type,
                                           const std::vector<std::string>& indices,
                                           const std::vector<const types::Tensor*>& index_types,
                                           const std::string& y, const types::Tensor& y_type,
                                           std::int64_t dim_offset, const DebugInfo& debug_info) {
    using math::tensor::IndexNode;
    static const std::string method = "add_index_op";
    scf::Sequence& sequence = current_sequence();
    // Needed before index_types.front() below; the equal length tested next then guarantees that
    // the first type exists.
    if (indices.empty()) {
        fail<Traced<std::invalid_argument>>(method + ": expected at least one index tensor");
    }
    if (index_types.size() != indices.size()) {
        fail<Traced<std::invalid_argument>>(method + ": " + std::to_string(indices.size()) +
                                            " index tensors but " + std::to_string(index_types.size()) +
                                            " index types");
    }
    const TensorArgument operand = container_argument(method, "X", x, x_type, "X");
    const TensorArgument result = container_argument(method, "Y", y, y_type, "Y");
    std::vector<TensorArgument> index_arguments;
    for (std::size_t j = 0; j < indices.size(); ++j) {
        // Index tensors are numbered from 0, so two of them sit on "I0" and "I1". The same string
        // serves as the role in messages.
        const std::string connector = "I" + std::to_string(j);
        index_arguments.push_back(
            container_argument(method, connector, indices[j], *index_types[j], connector));
    }
    // A reference to the shape of the first index tensor, which stands for all of them: the node
    // is built with one index shape, and the loop below holds the other tensors to it.
    const std::vector<symbolic::Expression>& index_shape = index_types.front()->shape();
    const auto count = static_cast<std::int64_t>(indices.size());
    // Checks that the indexed axes, count of them from dim_offset on, fit the shape of X.
    // output_shape takes the same arguments and is asked afterwards.
    if (const std::optional<std::string> fault =
            IndexNode::block_fault(x_type.shape(), index_shape, dim_offset, count)) {
        fail(method + ": " + *fault);
    }
    check_tensor_shape(method, "Y", y_type,
                       IndexNode::output_shape(x_type.shape(), index_shape, dim_offset, count));
    // Starts at 1 because tensor 0 supplied index_shape and would be compared with itself.
    for (std::size_t j = 1; j < indices.size(); ++j) {
        check_tensor_shape(method, index_arguments[j].connector, *index_types[j], index_shape);
    }

    builder::StructuredKRELBuilder& builder = ir_builder();
    scf::Block& block = builder.add_block(sequence, debug_info);
    df::AccessNode& x_source = add_argument_node(block, operand, debug_info);
    df::AccessNode& y_source = add_argument_node(block, result, debug_info);
    auto& node = builder.add_library_node<IndexNode>(block, debug_info, x_type.shape(), index_shape,
                                                     dim_offset, count, df::ImplementationType_NONE);
    // The result is connected before the input here and in add_slice_op, the reverse of the order
    // in most other adders.
    connect_input(block, y_source, result, node, debug_info);
    connect_input(block, x_source, operand, node, debug_info);
    for (const TensorArgument& argument : index_arguments) {
        // One container may index several axes: feeding it the second time finds the access node
        // of the first, which then has memlets to "I0" and "I1".
        feed_argument(block, argument, node, debug_info);
    }
}

// Takes one axis, dim, from start to end by step. These are plain integers, not parsed
// expressions, so a slice has constant bounds even where the extents of X are symbolic.
void PyStructuredKRELBuilder::add_slice_op(const std::string& x, const types::Tensor& x_type,
                                           const std::string& y, const types::Tensor& y_type,
                                           std::int64_t dim, std::int64_t start, std::int64_t end,
                                           std::int64_t step, const DebugInfo& debug_info) {
    using math::tensor::SliceNode;
    static const std::string method = "add_slice_op";
    scf::Sequence& sequence = current_sequence();
    const TensorArgument operand = container_argument(method, "X", x, x_type, "X");
    const TensorArgument result = container_argument(method, "Y", y, y_type, "Y");
    check_tensor_element(method, "Y", y_type, "X", x_type.primitive_type());
    // Settles dim and the bounds before output_shape derives the extents that Y must have from the
    // same values.
    if (const std::optional<std::string> fault =
            SliceNode::bounds_fault(x_type.shape(), dim, start, end, step)) {
        fail(method + ": " + *fault);
    }
    check_tensor_shape(method, "Y", y_type, SliceNode::output_shape(x_type.shape(), dim, start, end, step));

    builder::StructuredKRELBuilder& builder = ir_builder();
    scf::Block& block = builder.add_block(sequence, debug_info);
    df::AccessNode& x_source = add_argument_node(block, operand, debug_info);
    df::AccessNode& y_source = add_argument_node(block, result, debug_info);
    auto& node = builder.add_library_node<SliceNode>(block, debug_info, x_type.shape(), dim, start, end, step,
                                                     df::ImplementationType_NONE);
    connect_input(block, y_source, result, node, debug_info);
    connect_input(block, x_source, operand, node, debug_info);
}

// Checks from the inputs outwards: element types, then whether A and B can be multiplied, then the
// shape of Y, and last its layout. Each step uses values that the earlier ones have accepted, so
// the order matters.
void PyStructuredKRELBuilder::add_matmul_op(const std::string& a, const types::Tensor& a_type,
                                            const std::string& b, const types::Tensor& b_type,
                                            const std::string& y, const types::Tensor& y_type,
                                            const DebugInfo& debug_info) {
    using math::tensor::MatMulNode;
    static const std::string method = "add_matmul_op";
    scf::Sequence& sequence = current_sequence();
    const TensorArgument arguments[] = {container_argument(method, "A", a, a_type, "A"),
                                        container_argument(method, "B", b, b_type, "B"),
                                        container_argument(method, "Y", y, y_type, "Y")};
    check_tensor_element(method, "B", b_type, "A", a_type.primitive_type());
    check_tensor_element(method, "Y", y_type, "A", a_type.primitive_type());
    if (const std::optional<std::string> fault =
            MatMulNode::operands_fault(a_type.layout(), b_type.layout())) {
        fail(method + ": " + *fault);
    }
    check_tensor_shape(method, "Y", y_type, MatMulNode::output_shape(a_type.layout(), b_type.layout()));
    // Y needs a check of its layout beyond its shape, because two tensors of equal shape can
    // differ in strides. The last extent of B is also the number of columns of the product.
    if (const std::optional<std::string> fault =
            MatMulNode::output_layout_fault(y_type.layout(), b_type.shape().back())) {
        fail(method + ": " + *fault);
    }

    builder::StructuredKRELBuilder& builder = ir_builder();
    scf::Block& block = builder.add_block(sequence, debug_info);
    std::vector<df::AccessNode*> sources;
    for (const TensorArgument& argument : arguments) {
        sources.push_back(&add_argument_node(block, argument, debug_info));
    }
    // The node is given the layouts of A and B only. Y's layout reaches it through the memlet's
    // base type, after the checks above have accepted it.
    auto& node = builder.add_library_node<MatMulNode>(block, debug_info, a_type.layout(), b_type.layout(),
                                                      PrimitiveType::Void, df::ImplementationType_NONE);
    for (std::size_t k = 0; k < sources.size(); ++k) {
        // k runs over the array arguments and the list sources alike; both hold A, B and Y in that
        // order.
        connect_input(block, *sources[k], arguments[k], node, debug_info);
    }
}

// ---- Copies, concatenations and broadcasts ----

void PyStructuredKRELBuilder::add_copy_op(const std::string& x, const types::Tensor& x_type,
                                          const std::string& y, const types::Tensor& y_type,
                                          const DebugInfo& debug_info) {
    static const std::string method = "add_copy_op";
    scf::Sequence& sequence = current_sequence();
    const TensorArgument source = container_argument(method, "X", x, x_type, "X");
    const TensorArgument result = container_argument(method, "Y", y, y_type, "Y");
    // A copy does not convert: X and Y must hold one element type. A change of type goes through
    // add_cast_op.
    check_one_element_type(method, {{"X", &x_type}, {"Y", &y_type}});
    // The node works from the full layouts and not only from the shapes, so both are put to it
    // before the block exists.
    if (const std::optional<std::string> fault =
            math::tensor::TensorCopyNode::layouts_fault(x_type.layout(), y_type.layout())) {
        fail(method + ": " + *fault);
    }

    builder::StructuredKRELBuilder& builder = ir_builder();
    scf::Block& block = builder.add_block(sequence, debug_info);
    df::AccessNode& x_source = add_argument_node(block, source, debug_info);
    df::AccessNode& y_source = add_argument_node(block, result, debug_info);
    auto& node = builder.add_library_node<math::tensor::TensorCopyNode>(
        block, debug_info, x_type.layout(), y_type.layout(), df::ImplementationType_NONE);
    connect_input(block, x_source, source, node, debug_info);
    connect_input(block, y_source, result, node, debug_info);
}

void PyStructuredKRELBuilder::add_conditional_copy_op(const std::string& mask, const types::Tensor& mask_type,
                                                      const std::string& x1, const types::Tensor& x1_type,
                                                      const std::string& x2, const types::Tensor& x2_type,
                                                      const std::string& y, const types::Tensor& y_type,
                                                      const DebugInfo& debug_info) {
    static const std::string method = "add_conditional_copy_op";
    // Compares the names as text. This refuses one container given for both choices, and equally
    // two literals spelled alike, such as "0" and "0".
    if (x1 == x2) {
        fail<InvalidKRELException>("Cannot add ConditionalTensorCopyNode with the same data for X1 and X2");
    }
    scf::Sequence& sequence = current_sequence();
    const TensorArgument selector = container_argument(method, "Mask", mask, mask_type, "Mask");
    // Each choice may be a literal of its own tensor's element type. The mask and the result must
    // be containers.
    const TensorArgument first =
        literal_or_container_argument(method, "X1", x1, x1_type, x1_type.element_type(), "X1");
    const TensorArgument second =
        literal_or_container_argument(method, "X2", x2, x2_type, x2_type.element_type(), "X2");
    const TensorArgument result = container_argument(method, "Y", y, y_type, "Y");
    // A literal is one value: it has no elements to index.
    for (const auto& [argument, type] : {std::pair{&first, &x1_type}, std::pair{&second, &x2_type}}) {
        if (argument->is_literal && !type->is_scalar()) {
            fail(method + ": " + argument->connector + " is the literal " + argument->data +
                 ", which needs a tensor type without axes, not " + type->print());
        }
    }
    // Judges the four types together, after the literals are known to have types without axes.
    if (const std::optional<std::string> fault =
            math::tensor::ConditionalTensorCopyNode::operands_fault(mask_type, x1_type, x2_type, y_type)) {
        fail(method + ": " + *fault);
    }

    builder::StructuredKRELBuilder& builder = ir_builder();
    scf::Block& block = builder.add_block(sequence, debug_info);
    // Gives one order, Mask, X1, X2, Y, to the creation of the access nodes and to the memlets
    // that are added from them below.
    const TensorArgument* arguments[] = {&selector, &first, &second, &result};
    std::vector<df::AccessNode*> sources;
    for (const TensorArgument* argument : arguments) {
        sources.push_back(&add_argument_node(block, *argument, debug_info));
    }
    auto& node = builder.add_library_node<math::tensor::ConditionalTensorCopyNode>(
        block, debug_info, mask_type.layout(), x1_type.layout(), x2_type.layout(), y_type.layout(),
        df::ImplementationType_NONE);
    for (std::size_t k = 0; k < sources.size(); ++k) {
        connect_input(block, *sources[k], *arguments[k], node, debug_info);
    }
}

void PyStructuredKRELBuilder::add_concat_op(const std::vector<std::string>& tensors,
                                            const std::vector<const types::Tensor*>& tensor_types,
                                            const std::string& result, const types::Tensor& result_type,
                                            std::int64_t dim, const DebugInfo& debug_info) {
    static const std::string method = "add_concat_op";
    scf::Sequence& sequence = current_sequence();
    if (tensor_types.size() != tensors.size()) {
        fail<Traced<std::invalid_argument>>(method + ": " + std::to_string(tensors.size()) + " tensors but " +
                                            std::to_string(tensor_types.size()) + " tensor types");
    }
    // The length and null tests come before the loop that dereferences each type, and the test for
    // an empty list keeps check_one_element_type and the node from starting with no inputs.
    if (std::find(tensor_types.begin(), tensor_types.end(), nullptr) != tensor_types.end()) {
        fail<Traced<std::invalid_argument>>(method + ": a tensor type is missing");
    }
    if (tensors.empty()) {
        fail<Traced<std::invalid_argument>>(method + ": no tensors to concatenate");
    }
    std::vector<TensorArgument> inputs;
    std::vector<std::pair<std::string, const types::Tensor*>> elements;
    std::vector<math::tensor::TensorLayout> layouts;
    std::vector<std::string> connectors;
    for (std::size_t i = 0; i < tensors.size(); ++i) {
        // Connectors are numbered from 0: three tensors sit on "X0", "X1" and "X2". The names also
        // identify the tensors in element-type errors, while a name that is not a container is
        // reported as "tensor 0" and so on.
        connectors.push_back("X" + std::to_string(i));
        inputs.push_back(container_argument(method, "tensor " + std::to_string(i), tensors[i],
                                            *tensor_types[i], connectors.back()));
        elements.emplace_back(connectors.back(), tensor_types[i]);
        layouts.push_back(tensor_types[i]->layout());
    }
    const TensorArgument target = container_argument(method, "result", result, result_type, "Y");
    // Appended after the inputs, so X0 is the reference and the result is measured against it like
    // the remaining tensors.
    elements.emplace_back("Y", &result_type);
    check_one_element_type(method, elements);
    if (const std::optional<std::string> fault =
            math::tensor::ConcatNode::layouts_fault(result_type.layout(), layouts, dim)) {
        fail(method + ": " + *fault);
    }

    builder::StructuredKRELBuilder& builder = ir_builder();
    scf::Block& block = builder.add_block(sequence, debug_info);
    std::vector<df::AccessNode*> sources;
    for (const TensorArgument& input : inputs) {
        // The same tensor may be listed twice: the second lookup returns the access node of the
        // first, which then feeds two connectors.
        sources.push_back(&add_argument_node(block, input, debug_info));
    }
    df::AccessNode& result_source = add_argument_node(block, target, debug_info);
    // connectors and layouts must correspond position by position, and inputs and sources follow
    // the same order in the loop below.
    auto& node = builder.add_library_node<math::tensor::ConcatNode>(
        block, debug_info, "Y", result_type.layout(), connectors, layouts, dim, df::ImplementationType_NONE);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        connect_input(block, *sources[i], inputs[i], node, debug_info);
    }
    connect_input(block, result_source, target, node, debug_info);
}

// ---- Reductions and fills ----

void PyStructuredKRELBuilder::add_reduce_op(const std::string& op_type, const std::string& input,
                                            const types::Tensor& input_type, const std::string& output,
                                            const types::Tensor& output_type,
                                            const std::vector<std::int64_t>& axes, bool keepdims,
                                            const DebugInfo& debug_info) {
    namespace mt = math::tensor;
    scf::Sequence& sequence = current_sequence();
    // Has to precede the chain below, whose final else builds a SoftmaxNode for whatever name is
    // left.
    if (!is_one_of(op_type, reduce_op_names)) {
        fail("Unsupported reduce operation: " + op_type);
    }
    // The softmax keeps every dimension; its constructor refuses keepdims, here before anything is added.
    if (op_type == "softmax" && keepdims) {
        fail<InvalidKRELException>("Unsupported attribute on library node: softmax");
    }
    const TensorArgument operand = container_argument("add_reduce_op", "input", input, input_type, "X");
    const TensorArgument result = container_argument("add_reduce_op", "output", output, output_type, "Y");

    builder::StructuredKRELBuilder& builder = ir_builder();
    scf::Block& block = builder.add_block(sequence, debug_info);
    // The nodes are built from the shape of the input, not of the output. What the reduction
    // leaves over follows from this shape, axes and keepdims.
    const std::vector<symbolic::Expression>& shape = input_type.shape();
    // A pointer to the common base, because each branch creates a different class. Every branch
    // assigns it, so it is not null when the memlets are added.
    df::LibraryNode* node = nullptr;
    if (op_type == "sum") {
        node = &builder.add_library_node<mt::SumNode>(block, debug_info, shape, axes, keepdims);
    } else if (op_type == "max") {
        node = &builder.add_library_node<mt::MaxNode>(block, debug_info, shape, axes, keepdims);
    } else if (op_type == "min") {
        node = &builder.add_library_node<mt::MinNode>(block, debug_info, shape, axes, keepdims);
    } else if (op_type == "mean") {
        node = &builder.add_library_node<mt::MeanNode>(block, debug_info, shape, axes, keepdims);
    } else if (op_type == "std") {
        node = &builder.add_library_node<mt::StdNode>(block, debug_info, shape, axes, keepdims);
    } else {
        // keepdims is false whenever this line is reached, because the combination with softmax
        // was refused at the top.
        node = &builder.add_library_node<mt::SoftmaxNode>(block, debug_info, shape, axes, keepdims);
    }
    df::AccessNode& x_source = add_argument_node(block, operand, debug_info);
    df::AccessNode& y_source = add_argument_node(block, result, debug_info);
    connect_input(block, x_source, operand, *node, debug_info);
    connect_input(block, y_source, result, *node, debug_info);
}

void PyStructuredKRELBuilder::add_broadcast_op(const std::string& x, const types::Tensor& x_type,
                                               const std::string& y, const types::Tensor& y_type,
                                               const std::vector<std::string>& input_shape,
                                               const std::vector<std::string>& output_shape,
                                               const DebugInfo& debug_info) {
    static const std::string method = "add_broadcast_op";
    scf::Sequence& sequence = current_sequence();
    const std::vector<symbolic::Expression> in = parse_symbolic_expressions(input_shape);
    const std::vector<symbolic::Expression> out = parse_symbolic_expressions(output_shape);
    // The tensor X and the list in describe one operand from two sides: the memlet uses x_type,
    // the node uses in. shapes_fault below is given both pairs for that reason.
    const TensorArgument source = container_argument(method, "X", x, x_type, "X");
    const TensorArgument result = container_argument(method, "Y", y, y_type, "Y");
    check_one_element_type(method, {{"X", &x_type}, {"Y", &y_type}});
    using math::tensor::BroadcastNode;
    if (const std::optional<std::string> fault = BroadcastNode::shapes_fault(x_type, y_type, in, out)) {
        fail(method + ": " + *fault);
    }
    // Asks for the mapping from input to output axes with the same arguments, false included, that
    // the constructor receives below. If one call changes, the other has to follow, or the check
    // no longer speaks for the node that is added.
    if (!BroadcastNode::input_axes(in, out, false)) {
        fail(method + ": BroadcastNode: Could not resolve indvars for inputs");
    }

    builder::StructuredKRELBuilder& builder = ir_builder();
    scf::Block& block = builder.add_block(sequence, debug_info);
    df::AccessNode& x_source = add_argument_node(block, source, debug_info);
    df::AccessNode& y_source = add_argument_node(block, result, debug_info);
    auto& node = builder.add_library_node<math::tensor::BroadcastNode>(block, debug_info, in, out, false);
    connect_input(block, x_source, source, node, debug_info);
    connect_input(block, y_source, result, node, debug_info);
}

void PyStructuredKRELBuilder::add_fill_op(const std::string& x, const types::Scalar& x_type,
                                          const std::string& y, const types::Tensor& y_type,
                                          const DebugInfo& debug_info) {
    scf::Sequence& sequence = current_sequence();
    // The value is a Scalar, so its memlet and a possible literal share x_type. It may be a number
    // or the name of a container.
    const TensorArgument value = literal_or_container_argument("add_fill_op", "X", x, x_type, x_type, "X");
    const TensorArgument result = container_argument("add_fill_op", "Y", y, y_type, "Y");

    builder::StructuredKRELBuilder& builder = ir_builder();
    scf::Block& block = builder.add_block(sequence, debug_info);
    df::AccessNode& x_source = add_argument_node(block, value, debug_info);
    df::AccessNode& y_source = add_argument_node(block, result, debug_info);
    // The node spans the shape of Y; the value on "X" has no axes and is connected like any other
    // operand.
    df::LibraryNode& node =
        add_fixed_elementwise_node<math::tensor::FillNode>(builder, block, y_type.shape(), debug_info);
    connect_input(block, x_source, value, node, debug_info);
    connect_input(block, y_source, result, node, debug_info);
}

void PyStructuredKRELBuilder::add_arange(const std::string& start, const types::Scalar& start_type,
                                         const std::string& end, const types::Scalar& end_type,
                                         const std::string& step, const types::Scalar& step_type,
                                         const std::string& out, const types::Tensor& out_type,
                                         const DebugInfo& debug_info) {
    static const std::string method = "add_arange";
    scf::Sequence& sequence = current_sequence();
    // A bound may be a number or a container, and each has its own scalar type. The order start,
    // end, step is repeated by sources, which the loop at the end relies on.
    const TensorArgument bounds[] = {
        literal_or_container_argument(method, "start", start, start_type, start_type, "_start"),
        literal_or_container_argument(method, "end", end, end_type, end_type, "_end"),
        literal_or_container_argument(method, "step", step, step_type, step_type, "_step")};
    const TensorArgument result = container_argument(method, "out", out, out_type, "_out");

    builder::StructuredKRELBuilder& builder = ir_builder();
    scf::Block& block = builder.add_block(sequence, debug_info);
    std::vector<df::AccessNode*> sources;
    for (const TensorArgument& bound : bounds) {
        // Bounds that name the same container share one access node, while equal numbers get a
        // constant node each.
        sources.push_back(&add_argument_node(block, bound, debug_info));
    }
    df::AccessNode& out_source = add_argument_node(block, result, debug_info);
    // The extent of the sequence is taken from the shape of out. The bounds reach the node as
    // operands on "_start", "_end" and "_step", not as constructor arguments, so they may be
    // values known only at run time.
    auto& node = builder.add_library_node<math::tensor::ArangeNode>(block, debug_info, out_type.shape(),
                                                                    df::ImplementationType_NONE);
    for (std::size_t i = 0; i < sources.size(); ++i) {
        connect_input(block, *sources[i], bounds[i], node, debug_info);
    }
    connect_input(block, out_source, result, node, debug_info);
}

}  // namespace krel::python
