/*
 * Replaces an einsum node of the form s += x[i] * y[i] by a BLAS dot node followed by a scalar
 * addition. can_be_applied checks first the node's dimensions and index lists, then the types and
 * subsets of the memlets wired to it. apply reads the same wiring again without testing the
 * result, so it needs a successful can_be_applied first. The dot result passes through a new
 * scalar container, and the old node goes last because the new memlets are copied from its own.
 */
#include "krel/transformations/einsum_to_dot.h"

#include <map>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/constant_node.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/types/array.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/library_nodes/blas/dot_node.h"
#include "krel/library_nodes/tensor/einsum_node.h"
#include "krel/library_nodes/vocabulary.h"
#include "krel/transformations/einsum_conversion_checks.h"
#include "krel/transformations/einsum_description.h"

namespace krel::transformations {

namespace {

namespace df = data_flow;
using math::tensor::EinsumNode;

// A vector as the dot node reads it through an empty subset: a pointer to scalars or an array of them.
bool dot_vector_of(const types::IType& type, types::PrimitiveType element) {
    const types::IType* inner = nullptr;
    if (type.type_id() == types::TypeID::Pointer) {
        const auto& pointer = static_cast<const types::Pointer&>(type);
        // A pointer without a pointee type leaves inner null and is refused, as its element type
        // cannot be verified.
        inner = pointer.has_pointee_type() ? &pointer.pointee_type() : nullptr;
    } else if (type.type_id() == types::TypeID::Array) {
        inner = &static_cast<const types::Array&>(type).element_type();
    }
    // Rejects nested vectors, such as an array of arrays, and elements of another precision than
    // the result.
    return inner != nullptr && inner->type_id() == types::TypeID::Scalar &&
           inner->primitive_type() == element;
}

}  // namespace

Einsum2Dot::Einsum2Dot(EinsumNode& einsum_node) : einsum_node_(einsum_node) {}

std::string Einsum2Dot::name() const {
    return "Einsum2Dot";
}

bool Einsum2Dot::can_be_applied(builder::StructuredKRELBuilder&, analysis::AnalysisManager&) {
    const EinsumNode& e = einsum_node_;
    // The third input must be the accumulator, recognised by sharing its connector name with the
    // output. A start of zero lets apply pass the bound as the element count: {i, 0, 8} means 8
    // elements, whereas {i, 2, 8} would need 6 and shifted vectors.
    if (e.dims().size() != 1 || !symbolic::eq(e.init(0), symbolic::zero()) || !e.out_indices().empty() ||
        e.inputs().size() != 3 || e.input(2) != e.output(0)) {
        return false;
    }
    const symbolic::Symbol& i = e.indvar(0);
    // Both factors must be indexed by exactly i. The dot node is given no stride or offset, so x[2
    // * i] or x[i + 1] cannot be expressed.
    for (std::size_t k = 0; k < 2; ++k) {
        if (e.in_indices(k).size() != 1 || !symbolic::eq(e.in_index(k, 0), i)) {
            return false;
        }
    }
    // The bound becomes an operand of the dot node, outside the dimension, where i has no value.
    if (symbolic::uses(e.bound(0), i)) {
        return false;
    }
    EinsumWiring wiring;
    if (!read_einsum_wiring(e, wiring)) {
        return false;
    }
    const types::PrimitiveType element = wiring.output->base_type().primitive_type();
    // apply dereferences the BLAS precision for this element type without a test, so it depends on
    // the type being filtered here.
    if (!einsum_blas_element(element) || !einsum_inputs_of_element(e, element)) {
        return false;
    }
    // The result is one scalar, accumulated from its own old value; x and y are whole vectors.
    if (wiring.output->base_type().type_id() != types::TypeID::Scalar || !wiring.output->subset().empty() ||
        wiring.inputs[2]->base_type().type_id() != types::TypeID::Scalar) {
        return false;
    }
    // A constant has no vector behind it, and a non-empty subset would already select a part of
    // the container instead of handing over the whole vector.
    for (std::size_t k = 0; k < 2; ++k) {
        const df::Memlet& memlet = *wiring.inputs[k];
        if (dynamic_cast<const df::ConstantNode*>(&memlet.src()) != nullptr || !memlet.subset().empty() ||
            !dot_vector_of(memlet.base_type(), element)) {
            return false;
        }
    }
    return true;
}

void Einsum2Dot::apply(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager) {
    EinsumNode& e = einsum_node_;
    auto& block = *static_cast<structured_control_flow::Block*>(e.get_parent().get_parent());
    EinsumWiring wiring;
    read_einsum_wiring(e, wiring);
    const types::PrimitiveType element = wiring.output->base_type().primitive_type();
    const types::Scalar scalar(element);
    // The node is created unconnected; the memlets that follow attach it to the access nodes the
    // einsum node already uses.
    auto& dot = builder.add_library_node<math::blas::DotNode>(
        block, e.debug_info(), math::blas::ImplementationType_BLAS, *math::blas::cblas_precision_of(element),
        e.bound(0));
    const df::Memlet& x = *wiring.inputs[0];
    const df::Memlet& y = *wiring.inputs[1];
    builder.add_memlet(block, const_cast<df::DataFlowNode&>(x.src()), x.src_conn(), dot, "__x", x.subset(),
                       x.base_type(), x.debug_info());
    // x . x: the dot node takes each container once, through one access node.
    df::DataFlowNode& y_source = einsum_same_container(x.src(), y.src())
                                     ? const_cast<df::DataFlowNode&>(x.src())
                                     : const_cast<df::DataFlowNode&>(y.src());
    builder.add_memlet(block, y_source, y.src_conn(), dot, "__y", y.subset(), y.base_type(), y.debug_info());

    // The dot node yields the bare product sum, without the old value of s, so it goes to a
    // container of its own under an unused name. With x = (1, 2), y = (3, 4) and s = 10, the
    // container receives 3 + 8 = 11 and the addition below writes 11 + 10 = 21 to s.
    const std::string product = builder.find_new_name("_einsum_dot_");
    builder.add_container(product, scalar);
    df::AccessNode& product_access = builder.add_access(block, product, e.debug_info());
    builder.add_memlet(block, dot, "__out", product_access, "void", {}, scalar, e.debug_info());

    df::Tasklet& sum =
        builder.add_tasklet(block, df::TaskletCode::fp_add, "_out", {"_in0", "_in1"}, e.debug_info());
    builder.add_memlet(block, product_access, "void", sum, "_in0", {}, scalar, e.debug_info());
    const df::Memlet& accumulator = *wiring.inputs[2];
    // The old value is read through the accumulator's existing source and the sum is written to
    // the existing destination, so the surrounding data flow keeps its nodes.
    builder.add_memlet(block, const_cast<df::DataFlowNode&>(accumulator.src()), accumulator.src_conn(), sum,
                       "_in1", accumulator.subset(), accumulator.base_type(), accumulator.debug_info());
    const df::Memlet& output = *wiring.output;
    builder.add_memlet(block, sum, "_out", const_cast<df::DataFlowNode&>(output.dst()), output.dst_conn(),
                       output.subset(), output.base_type(), output.debug_info());

    // Has to come last: x, y, accumulator and output are references to memlets of the node being
    // removed. y's source is passed along because, when x and y share a container, the dot node
    // reads x's access node and y's may be left without a memlet.
    remove_einsum_node(builder, block, e, {&y.src()});
    analysis_manager.invalidate_all();
}

void Einsum2Dot::to_json(nlohmann::json& j) const {
    write_einsum_description(j, name(), kEinsumNodeElementKey, einsum_node_.element_id());
}

Einsum2Dot Einsum2Dot::from_json(builder::StructuredKRELBuilder& builder, const nlohmann::json& description) {
    return Einsum2Dot(find_described_einsum_node(builder, description, "Einsum2Dot"));
}

}  // namespace krel::transformations
