// The BLAS adders of the Python builder. Each appends a view block and then the node's block to the
// innermost scope. Everything that can be refused (the scope stack, the expression texts, the containers
// and their element types) is decided before the first block exists, so a refusal leaves the IR as it was.
#include <string>
#include <vector>

#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/traced_exception.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/library_nodes/blas/dot_node.h"
#include "krel/python/py_structured_krel_builder.h"

namespace krel::python {

namespace scf = structured_control_flow;
namespace df = data_flow;
using math::blas::BLAS_Precision;

namespace {

// Builds a BLAS dot product as two consecutive blocks. add_dot parses its texts, blas_operand
// joins each container with its type and subset, and blas_element finds the element type that
// decides the precision. After these checks make_view_container supplies the access node that each
// input reads. An operand with an index gets a new pointer container, set in the first block and
// read in the second, so the blocks must keep their order. Bad arguments found here leave through
// refuse_blas, which puts the method's name before the message.
[[noreturn]] void refuse_blas(const std::string& method, const std::string& message) {
    throw Traced<std::runtime_error>(method + ": " + message);
}

// The element type of a scalar container or of the scalars a pointer container points to, when a CBLAS
// routine computes on it (Float or Double); refused otherwise.
types::PrimitiveType blas_element(const std::string& method, const std::string& role, const std::string& name,
                                  const types::IType& type, types::TypeID expected) {
    // Ends up as the type to test, or null. With Pointer expected, a pointer to Double gives
    // Double, while a plain Double container gives null and is refused.
    const types::IType* element = &type;
    if (expected == types::TypeID::Pointer) {
        const auto* pointer = type.type_id() == types::TypeID::Pointer ? static_cast<const types::Pointer*>(&type)
                                                                       : nullptr;
        // A pointer without a pointee type gives null too, since nothing tells what its elements
        // are.
        element = pointer != nullptr && pointer->has_pointee_type() ? &pointer->pointee_type() : nullptr;
    }
    // The scalar test comes before primitive_type is asked. It also refuses a pointer to pointers,
    // and a pointer container where a scalar is expected.
    if (element == nullptr || element->type_id() != types::TypeID::Scalar ||
        !math::blas::cblas_precision_of(element->primitive_type())) {
        refuse_blas(method, role + " '" + name + "' must be " +
                                (expected == types::TypeID::Pointer ? "a pointer to Float or Double elements"
                                                                    : "a Float or Double scalar") +
                                ", is " + type.print());
    }
    return element->primitive_type();
}

}  // namespace

// Keeps the address of the container's type, not a copy. An empty subset is accepted and means the
// container itself, {"i"} means the address of element i, and {"i", "j"} is refused.
PyStructuredKRELBuilder::BlasOperand PyStructuredKRELBuilder::blas_operand(const std::string& method,
                                                                           const std::string& name,
                                                                           const std::vector<std::string>& subset,
                                                                           const std::string& connector) {
    BlasOperand operand{name, &subject().type(name), parse_symbolic_expressions(subset), connector};
    // A view is the address of one element: a pointer's subset has one index.
    if (operand.subset.size() > 1) {
        refuse_blas(method, "the subset of '" + name + "' has " + std::to_string(operand.subset.size()) +
                                " indices, a pointer takes one");
    }
    return operand;
}

// Returns the access node in node_block from which the BLAS node reads its operand. For x with
// subset {"i"}, view_block makes a new pointer refer to element i of x, and the returned node
// names that pointer instead of x.
df::AccessNode& PyStructuredKRELBuilder::make_view_container(scf::Block& view_block, scf::Block& node_block,
                                                             const BlasOperand& operand,
                                                             const DebugInfo& debug_info) {
    builder::StructuredKRELBuilder& builder = ir_builder();
    // No view is needed here, so nothing is added to view_block; it stays empty when neither
    // operand has an index.
    if (operand.subset.empty()) {
        return builder.add_access(node_block, operand.container, debug_info);
    }
    const std::string view = builder.find_new_name(operand.container + "_view_");
    // Adding the container at once takes the name, so a second view of the same operand gets a
    // different one. The view has the operand's own pointer type, which lets the caller use that
    // type on its memlets with or without a view.
    builder.add_container(view, *operand.type);
    df::AccessNode& target = builder.add_access(view_block, view, debug_info);
    df::AccessNode& source = builder.add_access(view_block, operand.container, debug_info);
    builder.add_reference_memlet(view_block, source, target, operand.subset, *operand.type, debug_info);
    return builder.add_access(node_block, view, debug_info);
}

void PyStructuredKRELBuilder::add_dot(const std::string& x, const std::string& y, const std::string& result,
                                      const std::string& n, const std::string& incx, const std::string& incy,
                                      const std::vector<std::string>& x_subset,
                                      const std::vector<std::string>& y_subset, const DebugInfo& debug_info) {
    const std::string method = "add_dot";
    scf::Sequence& sequence = current_sequence();
    const symbolic::Expression count = parse_symbolic_expression(n);
    const symbolic::Expression x_step = parse_symbolic_expression(incx);
    const symbolic::Expression y_step = parse_symbolic_expression(incy);
    const BlasOperand x_operand = blas_operand(method, x, x_subset, "__x");
    const BlasOperand y_operand = blas_operand(method, y, y_subset, "__y");
    const types::IType& result_type = subject().type(result);
    // The result sets the element type that both operands must match: a Float result with a Double
    // x is refused in the loop below.
    const types::PrimitiveType element = blas_element(method, "result", result, result_type, types::TypeID::Scalar);
    for (const BlasOperand* operand : {&x_operand, &y_operand}) {
        const types::PrimitiveType operand_element =
            blas_element(method, "operand", operand->container, *operand->type, types::TypeID::Pointer);
        if (operand_element != element) {
            refuse_blas(method, "operand '" + operand->container + "' holds " +
                                    types::primitive_type_to_string(operand_element) + " elements, result '" + result +
                                    "' is " + types::primitive_type_to_string(element) +
                                    ": both must have one element type");
        }
    }
    // The optional holds a value here, because blas_element refuses an element type without a
    // CBLAS precision.
    const BLAS_Precision precision = *math::blas::cblas_precision_of(element);

    builder::StructuredKRELBuilder& builder = ir_builder();
    // Added before the dot block so that the view pointers are set by the time the dot node reads
    // them.
    scf::Block& view_block = builder.add_block(sequence, debug_info);
    scf::Block& dot_block = builder.add_block(sequence, debug_info);
    auto& node = builder.add_library_node<math::blas::DotNode>(dot_block, debug_info, math::blas::ImplementationType_BLAS,
                                                               precision, count, x_step, y_step);
    df::AccessNode& x_node = make_view_container(view_block, dot_block, x_operand, debug_info);
    // One access node for a container that feeds both inputs, as a code node takes each container once.
    const bool shared = x_operand.subset.empty() && y_operand.subset.empty() && x == y;
    // With x and y both "a" and no subsets, one access node feeds both inputs. As soon as one side
    // has an index, that side reads its own view container, so the two nodes name different
    // containers.
    df::AccessNode& y_node = shared ? x_node : make_view_container(view_block, dot_block, y_operand, debug_info);
    // The subset is empty because an index, if there was one, is already part of the view's
    // address.
    builder.add_computational_memlet(dot_block, x_node, node, "__x", {}, *x_operand.type, debug_info);
    builder.add_computational_memlet(dot_block, y_node, node, "__y", {}, *y_operand.type, debug_info);
    builder.add_computational_memlet(dot_block, node, "__out", builder.add_access(dot_block, result, debug_info), {},
                                     result_type, debug_info);
}

}  // namespace krel::python
