/*
 * Implements the dot product node: its checks, its symbolic size and cost figures, and its
 * expansion into a plain loop. validate and expand resolve memlets through the same helpers, which
 * follow a subset through pointer and array types to a vector or a scalar. The constructor refuses
 * a null n, incx or incy, and the other methods use the three without testing them again. expand
 * puts three steps in the node's place: clear a temporary sum, accumulate into it in a loop, and
 * store it in the output.
 */
#include "krel/library_nodes/blas/dot_node.h"

#include <cstdint>
#include <vector>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/constant_node.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/array.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"

namespace krel::math::blas {

namespace {

namespace df = data_flow;
using Subset = std::vector<symbolic::Expression>;

const char* const kX = "__x";
const char* const kY = "__y";
const char* const kOut = "__out";

// What the memlet's subset selects of its base type, through the only steps that reach a vector or a
// scalar: the first index through a pointer, every index through an array. Null for anything else.
const types::IType* dot_selected_type(const df::Memlet& memlet) {
    // With a pointer to arrays of double and the subset {p, k}, index 0 passes the pointer and
    // leaves the array, and index 1 passes the array and leaves the double. With an empty subset
    // the loop does not run and the base type itself is the answer.
    const types::IType* type = &memlet.base_type();
    for (std::size_t index = 0; index < memlet.subset().size(); ++index) {
        if (index == 0 && type->type_id() == types::TypeID::Pointer) {
            const auto& pointer = static_cast<const types::Pointer&>(*type);
            if (!pointer.has_pointee_type()) {
                return nullptr;
            }
            type = &pointer.pointee_type();
        } else if (type->type_id() == types::TypeID::Array) {
            type = &static_cast<const types::Array&>(*type).element_type();
        } else {
            return nullptr;
        }
    }
    return type;
}

// The elements of the vector the memlet hands the node: those of a pointer reached with an empty subset
// (one reached through another pointer cannot be indexed once more), or of an array. Null when they
// are no scalars or the memlet hands over no vector.
const types::Scalar* dot_vector_element(const df::Memlet& memlet) {
    const types::IType* selected = dot_selected_type(memlet);
    const types::IType* element = nullptr;
    if (selected == nullptr) {
        return nullptr;
    }
    // The subset test tells the base pointer from a pointer found on the way: an array of pointers
    // to float with the subset {3} also selects a pointer, but it gets null.
    if (selected->type_id() == types::TypeID::Pointer && memlet.subset().empty()) {
        const auto& pointer = static_cast<const types::Pointer&>(*selected);
        element = pointer.has_pointee_type() ? &pointer.pointee_type() : nullptr;
    } else if (selected->type_id() == types::TypeID::Array) {
        element = &static_cast<const types::Array&>(*selected).element_type();
    }
    if (element == nullptr || element->type_id() != types::TypeID::Scalar) {
        return nullptr;
    }
    return static_cast<const types::Scalar*>(element);
}

// The output has to be narrowed down to one scalar. A pointer to double with the subset {0} gives
// the double, while the same pointer with an empty subset stays a pointer and gives null.
const types::Scalar* dot_result_scalar(const df::Memlet& memlet) {
    const types::IType* selected = dot_selected_type(memlet);
    if (selected == nullptr || selected->type_id() != types::TypeID::Scalar) {
        return nullptr;
    }
    return static_cast<const types::Scalar*>(selected);
}

// Element i of the vector: the memlet's own subset with the index appended. The index walks the n elements
// with stride inc as CBLAS does, from the start of the memory for a stride that is not negative and from
// its end for a negative one, so the loop touches the elements the call does and none before the start.
Subset dot_element_subset(const df::Memlet& memlet, const symbolic::Symbol& i, const symbolic::Expression& n,
                          const symbolic::Expression& inc) {
    // For n = 4 and inc = 3 the indices are 0, 3, 6, 9. For inc = -2, last is (1 - 4) * -2 = 6, so
    // i = 0..3 visits 6, 4, 2, 0.
    symbolic::Expression index = symbolic::mul(i, inc);
    // A stride whose sign cannot be decided here takes this branch too, and the max settles it at
    // run time: if the stride turns out positive, last is at most 0 for n >= 1 and the offset is
    // 0. Testing for a negative stride instead would leave out the offset for such symbols.
    if (!symbolic::is_true(symbolic::Le(symbolic::zero(), inc))) {
        const symbolic::Expression last = symbolic::mul(symbolic::sub(symbolic::one(), n), inc);
        index = symbolic::add(index, symbolic::max(symbolic::zero(), last));
    }
    Subset subset = memlet.subset();
    // One more index fits both shapes that dot_vector_element accepts: it is the first index of a
    // pointer with an empty subset, or the next one into an array.
    subset.push_back(index);
    return subset;
}

// Relies on the numeric order of PrimitiveType: Half and the values after it get the
// floating-point literal, those before it the integer one. Reordering that enumeration would
// change the literals chosen here.
const char* zero_literal(types::PrimitiveType type) {
    return static_cast<std::uint32_t>(type) >= static_cast<std::uint32_t>(types::PrimitiveType::Half) ? "0.0"
                                                                                                      : "0";
}

}  // namespace

DotNode::DotNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                 data_flow::DataFlowGraph& parent, const StringEnum& implementation_type,
                 const BLAS_Precision& precision, symbolic::Expression n, symbolic::Expression incx,
                 symbolic::Expression incy)
    : BLASNode(element_id, debug_info, vertex, parent, LibraryNodeType_DOT, {kOut}, {kX, kY},
               implementation_type, precision),
      n_(std::move(n)), incx_(std::move(incx)), incy_(std::move(incy)) {
    // Symbols, substitution and both lowerings read every expression: refused here, where the builder
    // can still take the node back whole.
    for (const auto& [name, expression] :
         {std::pair{"n", &n_}, std::pair{"incx", &incx_}, std::pair{"incy", &incy_}}) {
        // The members are tested, not the parameters, which have already been moved from at this
        // point.
        if (expression->is_null()) {
            throw InvalidKRELException("DOT node #" + std::to_string(element_id) + ": " + name +
                                       " has no expression");
        }
    }
}

// Throws at the first rule that fails, in the order base class, inputs, output. The messages carry
// the node's id and the connector, and for a wrong shape also the printed base type and the number
// of indices.
void DotNode::validate(const Function& function) const {
    BLASNode::validate(function);
    const std::string self = "DOT node #" + std::to_string(element_id()) + ": ";
    const types::PrimitiveType element = scalar_primitive();
    const auto require_element = [&](const std::string& what, const types::Scalar& scalar) {
        // For c, z and unknown precisions scalar_primitive() is Void and there is no type to
        // compare with, so the scalars pass here. Such a precision is refused later, when
        // cblas_precision_letter is asked for its routine.
        if (element != types::PrimitiveType::Void && scalar.primitive_type() != element) {
            throw InvalidKRELException(self + what + " is " +
                                       types::primitive_type_to_string(scalar.primitive_type()) +
                                       ", precision " + precision_letter(precision()) + " needs " +
                                       types::primitive_type_to_string(element));
        }
    };
    const df::DataFlowGraph& graph = get_parent();
    for (const char* connector : {kX, kY}) {
        const std::vector<const df::Memlet*> memlets = graph.in_edges_for_connector(*this, connector);
        // Exactly one memlet per input, because the front one alone is examined below and
        // describes the whole vector.
        if (memlets.size() != 1) {
            throw InvalidKRELException(self + "input " + connector + " needs one memlet, has " +
                                       std::to_string(memlets.size()));
        }
        const types::Scalar* scalar = dot_vector_element(*memlets.front());
        if (scalar == nullptr) {
            throw InvalidKRELException(
                self + "input " + connector +
                " gets no vector (a pointer to scalars, or an array of scalars) from " +
                memlets.front()->base_type().print() + " with a subset of " +
                std::to_string(memlets.front()->subset().size()) + " indices");
        }
        require_element(std::string("the element type of input ") + connector, *scalar);
    }
    const std::vector<const df::Memlet*> results = graph.out_edges_for_connector(*this, kOut);
    // The output may have several memlets, and each is checked below. expand is stricter and takes
    // a node with a single one.
    if (results.empty()) {
        throw InvalidKRELException(self + "output " + kOut + " has no memlet");
    }
    for (const df::Memlet* memlet : results) {
        const types::Scalar* scalar = dot_result_scalar(*memlet);
        if (scalar == nullptr) {
            throw InvalidKRELException(
                self + "output " + kOut + " does not write a scalar: " + memlet->base_type().print() +
                " with a subset of " + std::to_string(memlet->subset().size()) + " indices");
        }
        require_element(std::string("output ") + kOut, *scalar);
    }
}

void DotNode::replace(symbolic::Expression old_expression, symbolic::Expression new_expression) {
    n_ = symbolic::subs(n_, old_expression, new_expression);
    incx_ = symbolic::subs(incx_, old_expression, new_expression);
    incy_ = symbolic::subs(incy_, old_expression, new_expression);
}

// The three expressions go through one call and come back by position, so the order of the list
// and that of the assignments below have to stay the same.
void DotNode::replace(const symbolic::ExpressionMap& replacements) {
    const std::vector<symbolic::Expression> replaced = symbolic::substitute({n_, incx_, incy_}, replacements);
    n_ = replaced[0];
    incx_ = replaced[1];
    incy_ = replaced[2];
}

// Copies the node's own attributes only. Its edges are not recreated here, so the copy starts
// without memlets in the given parent graph.
std::unique_ptr<data_flow::DataFlowNode> DotNode::clone(std::size_t element_id, graph::Vertex vertex,
                                                        data_flow::DataFlowGraph& parent) const {
    return std::make_unique<DotNode>(element_id, debug_info(), vertex, parent, implementation_type(),
                                     precision(), n_, incx_, incy_);
}

// Covers all three expressions, since a symbol may occur in a stride alone; leaving one out would
// hide that use from callers.
symbolic::SymbolSet DotNode::symbols() const {
    symbolic::SymbolSet result = symbolic::atoms(n_);
    result.merge(symbolic::atoms(incx_));
    result.merge(symbolic::atoms(incy_));
    return result;
}

// The number of elements from the lowest to the highest one touched, (n - 1) * |inc| + 1. For n =
// 4 and inc = -2 that is 3 * 2 + 1 = 7, the indices 0 to 6. The formula presumes n >= 1.
symbolic::Expression strided_vector_extent(const symbolic::Expression& n, const symbolic::Expression& inc) {
    symbolic::Expression stride = symbolic::abs(inc);
    // A constant stride is made positive directly, so -3 becomes 3 and no abs term is left in the
    // extent. Other strides keep the symbolic abs.
    if (symcore::is_a<symcore::Integer>(*inc)) {
        stride = symbolic::is_true(symbolic::Lt(inc, symbolic::zero()))
                     ? symbolic::mul(symbolic::integer(-1), inc)
                     : inc;
    }
    return symbolic::add(symbolic::mul(symbolic::sub(n, symbolic::one()), stride), symbolic::one());
}

// n multiplications and n - 1 additions, so 15 for n = 8.
symbolic::Expression DotNode::flop() const {
    return symbolic::add(n_, symbolic::sub(n_, symbolic::one()));
}

// The index is the position in the input list given to the base constructor: 0 is __x and 1 is
// __y. Any other index gets an empty handle.
data_flow::PointerAccessMetaHandle DotNode::pointer_access_type(int input_index) const {
    switch (input_index) {
    case 0:
        return data_flow::PointerAccessMeta::create_read_only(symbolic::mul(n_, incx_), true);
    case 1:
        return data_flow::PointerAccessMeta::create_read_only(symbolic::mul(n_, incy_), true);
    default:
        return {};
    }
}

// Every refusal comes before the first container or block is added, so a node that cannot be
// expanded keeps its program as it was. The checks repeat part of validate and answer with
// unable() instead of throwing.
bool DotNode::expand(passes::LibNodeExpander::ExpandContext& context, structured_control_flow::Block& block) {
    const df::DataFlowGraph& graph = get_parent();
    const std::vector<const df::Memlet*> x_memlets = graph.in_edges_for_connector(*this, kX);
    const std::vector<const df::Memlet*> y_memlets = graph.in_edges_for_connector(*this, kY);
    const std::vector<const df::Memlet*> results = graph.out_edges_for_connector(*this, kOut);
    if (x_memlets.size() != 1 || y_memlets.size() != 1 || results.size() != 1) {
        return context.unable();
    }
    const df::Memlet& x = *x_memlets.front();
    const df::Memlet& y = *y_memlets.front();
    const df::Memlet& result = *results.front();
    const types::Scalar* result_type = dot_result_scalar(result);
    if (dot_vector_element(x) == nullptr || dot_vector_element(y) == nullptr || result_type == nullptr) {
        return context.unable();
    }
    // The sum has the type of the scalar that the output memlet writes. It is not derived from
    // precision(), for which scalar_primitive() may be Void.
    const types::Scalar accumulator_type(result_type->primitive_type());

    using Use = passes::LibNodeExpander::InputUse;
    // One entry per input, in connector order; the positions 0 and 1 are used again below to get
    // the access nodes of x and y.
    const auto handle = context.replacement_requires_access_nodes({static_cast<Use>(2), static_cast<Use>(2)});
    if (handle == nullptr) {
        return context.unable();
    }
    builder::StructuredKRELBuilder& builder = handle->builder();
    const DebugInfo& outer = block.debug_info();

    // The sum builds up in a temporary and reaches the output once, at the end: the output starts from
    // nothing it held before, and an output that lies inside x or y is not read half-written.
    const symbolic::Symbol i = symbolic::symbol(builder.find_new_name("_i"));
    // Both containers get names found to be new, so the counter and the sum cannot clash with a
    // variable the program already has.
    builder.add_container(i->get_name(), types::Scalar(types::PrimitiveType::Int64));
    const std::string sum = builder.find_new_name("_sum");
    builder.add_container(sum, accumulator_type);

    structured_control_flow::Sequence& sequence = handle->replace_with_sequence();

    // The first iteration reads the sum before writing it, so it has to be cleared in a block
    // ahead of the loop.
    structured_control_flow::Block& init = builder.add_block(sequence, outer);
    df::ConstantNode& zero =
        builder.add_constant(init, zero_literal(accumulator_type.primitive_type()), accumulator_type, outer);
    df::Tasklet& clear = builder.add_tasklet(init, df::TaskletCode::assign, "_out", {"_in"}, outer);
    builder.add_computational_memlet(init, zero, clear, "_in", {}, outer);
    builder.add_computational_memlet(init, clear, "_out", builder.add_access(init, sum, outer), {}, outer);

    // A signed counter: a negative n runs no iteration, as CBLAS returns 0 for it.
    structured_control_flow::For& loop = builder.add_for(sequence, i, symbolic::Lt(i, n_), symbolic::zero(),
                                                         symbolic::add(i, symbolic::one()), outer);
    structured_control_flow::Block& body = builder.add_block(loop.root());
    df::AccessNode& x_node = handle->add_indirect_read_access(body, 0);
    df::AccessNode& y_node = handle->add_indirect_read_access(body, 1);
    // The sum gets two access nodes, one read and one written. A single node would close a cycle
    // with the tasklet in the data flow graph.
    df::AccessNode& sum_in = builder.add_access(body, sum);
    df::AccessNode& sum_out = builder.add_access(body, sum);
    // Computes _in1 * _in2 + _in3, so each iteration adds one product to the sum. The name __out
    // is here just the tasklet's own connector; the node's output is not written in the loop.
    df::Tasklet& fma = builder.add_tasklet(body, df::TaskletCode::fp_fma, kOut, {"_in1", "_in2", "_in3"});
    // The base type stays that of the original memlet, because the lengthened subset still starts
    // from there. The same holds for y.
    builder.add_computational_memlet(body, x_node, static_cast<df::CodeNode&>(fma), "_in1",
                                     dot_element_subset(x, i, n_, incx_), x.base_type(), x.debug_info());
    // With n = 3, incx = 1 and incy = -1 the loop adds x[0] * y[2], x[1] * y[1] and x[2] * y[0].
    builder.add_computational_memlet(body, y_node, static_cast<df::CodeNode&>(fma), "_in2",
                                     dot_element_subset(y, i, n_, incy_), y.base_type(), y.debug_info());
    builder.add_computational_memlet(body, sum_in, fma, "_in3", {});
    builder.add_computational_memlet(body, fma, kOut, sum_out, {});

    // Stands after the loop and not inside it, so it also runs when n is 0 or negative, and the
    // output then receives the cleared sum, 0.
    structured_control_flow::Block& store = builder.add_block(sequence, outer);
    df::AccessNode& sum_final = builder.add_access(store, sum, outer);
    df::Tasklet& copy = builder.add_tasklet(store, df::TaskletCode::assign, "_out", {"_in"}, outer);
    builder.add_computational_memlet(store, sum_final, copy, "_in", {}, outer);
    df::AccessNode& output = handle->add_output_access(store, 0);
    // The node's own output subset and base type are reused, so the result lands in the same
    // element that the node's memlet named.
    builder.add_computational_memlet(store, static_cast<df::CodeNode&>(copy), "_out", output, result.subset(),
                                     result.base_type(), result.debug_info());
    return handle->successfully_expanded();
}

}  // namespace krel::math::blas
