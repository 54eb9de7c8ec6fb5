/*
 * Recognises an einsum node that adds a matrix product to its own output and swaps it for one GEMM
 * library node. plan_gemm does the recognising: it settles the loop roles first, then the
 * operands, then the memlets, storage layout and transposition, and fills a GemmPlan without
 * changing the graph. can_be_applied runs it for the verdict and drops the plan. apply runs it
 * again and builds from the plan without testing the verdict, so it may only follow a successful
 * can_be_applied on an unchanged graph.
 */
#include "krel/transformations/einsum_to_gemm.h"

#include <array>
#include <optional>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/constant_node.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/types/array.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/library_nodes/blas/gemm_node.h"
#include "krel/library_nodes/tensor/einsum_node.h"
#include "krel/library_nodes/vocabulary.h"
#include "krel/transformations/einsum_conversion_checks.h"
#include "krel/transformations/einsum_description.h"

namespace krel::transformations {

namespace {

namespace df = data_flow;
using math::blas::BLAS_Transpose;
using math::tensor::EinsumNode;

// Everything the conversion reads off the node, found by the role and operand searches.
struct GemmPlan {
    // Points at memlets of the einsum node, so the plan is of use only while that node is still in
    // the graph.
    EinsumWiring wiring;
    types::PrimitiveType element = types::PrimitiveType::Void;
    // i and j index the rows and columns of C and k is the summed index; m, n and depth are their
    // bounds in the same order.
    symbolic::Symbol i, j, k;
    symbolic::Expression m, n, depth;
    // Positions in the node's input list, which also index wiring.inputs. With three inputs scale
    // stays empty and alpha becomes a constant.
    std::size_t a = 0, b = 0, accumulator = 0;
    std::optional<std::size_t> scale;
    symbolic::Expression lda, ldb, ldc;
};

// Tries the dimensions in every order, since the node may list them in any. With dimensions (k, i,
// j) and output C[i][j], the order {1, 2, 0} matches: i is dimension 1, j is dimension 2, and
// dimension 0, left over, is the summed k. An output index that is not a bare loop variable, such
// as i + 1, matches no order.
bool find_roles(const EinsumNode& e, GemmPlan& plan) {
    static const std::array<std::array<std::size_t, 3>, 6> orders{
        {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}}};
    for (const auto& order : orders) {
        if (symbolic::eq(e.out_index(0), e.indvar(order[0])) &&
            symbolic::eq(e.out_index(1), e.indvar(order[1]))) {
            plan.i = e.indvar(order[0]);
            plan.j = e.indvar(order[1]);
            plan.k = e.indvar(order[2]);
            plan.m = e.bound(order[0]);
            plan.n = e.bound(order[1]);
            plan.depth = e.bound(order[2]);
            return true;
        }
    }
    return false;
}

// A and B (a later match replaces an earlier one) and, with four inputs, the scale input.
bool find_operands(const EinsumNode& e, GemmPlan& plan) {
    const std::size_t inputs = e.inputs().size();
    std::optional<std::size_t> a, b;
    // The last input is the accumulator and stays out of the search. Inputs A[i][k], B[k][j],
    // C[i][j] give a = 0, b = 1 and accumulator = 2.
    for (std::size_t p = 0; p + 1 < inputs; ++p) {
        const auto& indices = e.in_indices(p);
        if (inputs == 4 && indices.empty()) {
            plan.scale = p;
            continue;
        }
        // Every input before the accumulator has to fill a role, so one with another number of
        // indices leaves a role empty and the tests below refuse the node.
        if (indices.size() != 2) {
            break;
        }
        // One matching index is enough here, so an input indexed [i][j] is taken as A;
        // check_matrix_indices refuses it later in plan_gemm.
        if (symbolic::eq(indices[0], plan.i) || symbolic::eq(indices[1], plan.i)) {
            a = p;
        } else if (symbolic::eq(indices[0], plan.j) || symbolic::eq(indices[1], plan.j)) {
            b = p;
        }
    }
    if (inputs == 4 && !plan.scale) {
        return false;
    }
    if (!a || !b || *a == *b) {
        return false;
    }
    plan.a = *a;
    plan.b = *b;
    plan.accumulator = inputs - 1;
    return true;
}

// The row length of a matrix stored row by row in the container: a pointer to rows or an array of
// rows, of scalars of the element type. Null for any other layout.
symbolic::Expression row_length(const types::IType& type, types::PrimitiveType element) {
    // A pointer to rows of 64 doubles and a double[10][64] both give 64: only the distance between
    // rows matters, not their number. A plain pointer to double gives null, because its type does
    // not tell where the next row starts.
    const types::IType* rows = nullptr;
    if (type.type_id() == types::TypeID::Pointer) {
        const auto& pointer = static_cast<const types::Pointer&>(type);
        rows = pointer.has_pointee_type() ? &pointer.pointee_type() : nullptr;
    } else if (type.type_id() == types::TypeID::Array) {
        rows = &static_cast<const types::Array&>(type).element_type();
    }
    if (rows == nullptr || rows->type_id() != types::TypeID::Array) {
        return symbolic::Expression();
    }
    const auto& row = static_cast<const types::Array&>(*rows);
    if (row.element_type().type_id() != types::TypeID::Scalar ||
        row.element_type().primitive_type() != element) {
        return symbolic::Expression();
    }
    return row.num_elements();
}

// The cast is unchecked, so the memlet must start at an access node.
const std::string& container_of(const df::Memlet& memlet) {
    return static_cast<const df::AccessNode&>(memlet.src()).data();
}

// A row of `extent` elements fits in a row of `length` whenever both are numbers.
bool fits_in_row(const symbolic::Expression& extent, const symbolic::Expression& length) {
    if (!symcore::is_a<symcore::Integer>(*extent) || !symcore::is_a<symcore::Integer>(*length)) {
        return true;
    }
    return !symbolic::is_true(symbolic::Lt(length, extent));
}

}  // namespace

Einsum2Gemm::Einsum2Gemm(EinsumNode& einsum_node) : einsum_node_(einsum_node) {}

std::string Einsum2Gemm::name() const {
    return "Einsum2Gemm";
}

// Reads both indices by position, so the caller tests first that input p has two. Equal indices
// are refused separately because A[i][i] would otherwise pass the last test, each index being one
// of the two symbols.
bool Einsum2Gemm::check_matrix_indices(long long p, const symbolic::Symbol& s1,
                                       const symbolic::Symbol& s2) const {
    const symbolic::Expression& x = einsum_node_.in_index(static_cast<std::size_t>(p), 0);
    const symbolic::Expression& y = einsum_node_.in_index(static_cast<std::size_t>(p), 1);
    if (symbolic::eq(x, y)) {
        return false;
    }
    return (symbolic::eq(x, s1) || symbolic::eq(x, s2)) && (symbolic::eq(y, s1) || symbolic::eq(y, s2));
}

namespace {

// Size tests stand before the indexed reads that rely on them, and the roles come before the
// operands, which are matched against i and j. On false the plan may be partly filled and must not
// be used.
bool plan_gemm(const Einsum2Gemm& self, const EinsumNode& e, const Function& function, GemmPlan& plan) {
    if (e.dims().size() != 3) {
        return false;
    }
    // GEMM gets each matrix from its first element, so a loop that starts at 2 would need shifted
    // pointers.
    for (std::size_t d = 0; d < 3; ++d) {
        if (!symbolic::eq(e.init(d), symbolic::zero())) {
            return false;
        }
    }
    if (e.out_indices().size() != 2 || !find_roles(e, plan)) {
        return false;
    }
    // The product needs a full rectangular range: a bound such as k < i would change the number of
    // terms from row to row, which a single depth cannot express.
    for (std::size_t d = 0; d < 3; ++d) {
        for (const symbolic::Symbol& v : {plan.i, plan.j, plan.k}) {
            if (symbolic::uses(e.bound(d), v)) {
                return false;
            }
        }
    }
    const std::size_t inputs = e.inputs().size();
    if ((inputs != 3 && inputs != 4) || !find_operands(e, plan)) {
        return false;
    }
    if (plan.scale && !e.in_indices(*plan.scale).empty()) {
        return false;
    }
    // The node must update its own output; the constant beta of 1 in apply relies on that.
    if (e.input(plan.accumulator) != e.output(0)) {
        return false;
    }
    if (e.in_indices(plan.a).size() != 2 ||
        !self.check_matrix_indices(static_cast<long long>(plan.a), plan.i, plan.k) ||
        e.in_indices(plan.b).size() != 2 ||
        !self.check_matrix_indices(static_cast<long long>(plan.b), plan.k, plan.j)) {
        return false;
    }
    // C must be read as [i][j] in that order, as GEMM has a transpose flag for A and for B but
    // none for C.
    const auto& c_indices = e.in_indices(plan.accumulator);
    if (c_indices.size() != 2 || !symbolic::eq(c_indices[0], plan.i) || !symbolic::eq(c_indices[1], plan.j)) {
        return false;
    }
    if (!read_einsum_wiring(e, plan.wiring)) {
        return false;
    }
    plan.element = plan.wiring.output->base_type().primitive_type();
    if (!einsum_blas_element(plan.element) || !einsum_inputs_of_element(e, plan.element)) {
        return false;
    }
    // Each matrix is the whole container, stored in rows of known length.
    const df::Memlet* matrices[] = {plan.wiring.inputs[plan.a], plan.wiring.inputs[plan.b],
                                    plan.wiring.inputs[plan.accumulator]};
    // Same order as matrices, so the loop below fills lda, ldb and ldc in step with A, B and C.
    symbolic::Expression* lengths[] = {&plan.lda, &plan.ldb, &plan.ldc};
    for (std::size_t t = 0; t < 3; ++t) {
        const df::Memlet& memlet = *matrices[t];
        if (dynamic_cast<const df::ConstantNode*>(&memlet.src()) != nullptr || !memlet.subset().empty()) {
            return false;
        }
        *lengths[t] = row_length(function.type(container_of(memlet)), plan.element);
        if (lengths[t]->is_null()) {
            return false;
        }
    }
    const std::string& c = container_of(*plan.wiring.inputs[plan.accumulator]);
    if (container_of(*matrices[0]) == c || container_of(*matrices[1]) == c) {
        return false;
    }
    // The index pairs are already known to be {i, k} and {k, j}, so one comparison settles each
    // order: A[k][i] does not start with i, and B[j][k] does not end with j, so both count as
    // transposed.
    const bool trans_a = !symbolic::eq(e.in_index(plan.a, 0), plan.i);
    const bool trans_b = !symbolic::eq(e.in_index(plan.b, 1), plan.j);
    // The row length bounds the second index as stored: depth for A[i][k], but m for A[k][i]. With
    // m = 4, depth = 8 and rows of 6, the plain form is refused and the transposed one fits.
    if (!fits_in_row(trans_a ? plan.m : plan.depth, plan.lda) ||
        !fits_in_row(trans_b ? plan.depth : plan.n, plan.ldb) || !fits_in_row(plan.n, plan.ldc)) {
        return false;
    }
    if (plan.scale) {
        const df::Memlet& scale = *plan.wiring.inputs[*plan.scale];
        if (scale.base_type().type_id() != types::TypeID::Scalar || !scale.subset().empty()) {
            return false;
        }
    }
    // The written node goes with the einsum node: nothing else may use it.
    const df::DataFlowGraph& graph = e.get_parent();
    const df::DataFlowNode& written = plan.wiring.output->dst();
    return graph.in_degree(written) == 1 && graph.out_degree(written) == 0;
}

}  // namespace

bool Einsum2Gemm::can_be_applied(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager&) {
    GemmPlan plan;
    return plan_gemm(*this, einsum_node_, builder.subject(), plan);
}

void Einsum2Gemm::apply(builder::StructuredKRELBuilder& builder,
                        analysis::AnalysisManager& analysis_manager) {
    EinsumNode& e = einsum_node_;
    auto& block = *static_cast<structured_control_flow::Block*>(e.get_parent().get_parent());
    GemmPlan plan;
    plan_gemm(*this, e, builder.subject(), plan);
    const bool trans_a = !symbolic::eq(e.in_index(plan.a, 0), plan.i);
    const bool trans_b = !symbolic::eq(e.in_index(plan.b, 1), plan.j);
    const auto transpose = [](bool flag) {
        return flag ? BLAS_Transpose::Trans : BLAS_Transpose::NoTrans;
    };
    // m, n and depth describe the operands after transposition, so they stay the same whichever
    // way A and B are stored.
    auto& gemm = builder.add_library_node<math::blas::GEMMNode>(
        block, e.debug_info(), math::blas::ImplementationType_BLAS,
        *math::blas::cblas_precision_of(plan.element), math::blas::BLAS_Layout::RowMajor, transpose(trans_a),
        transpose(trans_b), plan.m, plan.n, plan.depth, plan.lda, plan.ldb, plan.ldc);
    const types::Scalar scalar(plan.element);
    const types::Pointer matrix(scalar);
    const auto& names = math::blas::GEMMNode::input_names();

    const df::Memlet& a = *plan.wiring.inputs[plan.a];
    const df::Memlet& b = *plan.wiring.inputs[plan.b];
    const df::Memlet& c = *plan.wiring.inputs[plan.accumulator];
    // Passes the matrix as a plain element pointer with an empty subset, whatever the container's
    // own type; the row structure reaches GEMM through the leading dimensions alone.
    const auto connect_matrix = [&](const df::Memlet& memlet, const df::DataFlowNode& source,
                                    std::size_t input) {
        builder.add_memlet(block, const_cast<df::DataFlowNode&>(source), memlet.src_conn(), gemm,
                           names[input], {}, matrix, memlet.debug_info());
    };
    connect_matrix(a, a.src(), math::blas::GEMMNode::input_A);
    // A . A: one access node feeds both inputs, as a code node takes each container once.
    connect_matrix(b, einsum_same_container(a.src(), b.src()) ? a.src() : b.src(),
                   math::blas::GEMMNode::input_B);
    connect_matrix(c, c.src(), math::blas::GEMMNode::input_C);
    const auto connect_constant = [&](std::size_t input) {
        df::ConstantNode& one = builder.add_constant(block, "1.0", scalar, e.debug_info());
        builder.add_memlet(block, one, "void", gemm, names[input], {}, scalar, e.debug_info());
    };
    if (plan.scale) {
        const df::Memlet& scale = *plan.wiring.inputs[*plan.scale];
        builder.add_memlet(block, const_cast<df::DataFlowNode&>(scale.src()), scale.src_conn(), gemm,
                           names[math::blas::GEMMNode::input_alpha], scale.subset(), scale.base_type(),
                           scale.debug_info());
    } else {
        connect_constant(math::blas::GEMMNode::input_alpha);
    }
    // A beta of 1 keeps the accumulation: where C holds 5 and the product is 6 the result is 11,
    // while a beta of 0 would leave 6.
    connect_constant(math::blas::GEMMNode::input_beta);

    const df::DataFlowNode& written = plan.wiring.output->dst();
    // Comes last because the memlets read above belong to the einsum node. B's access node is
    // handed over too: for A . A the GEMM is fed from A's node, which can leave B's without a
    // reader.
    remove_einsum_node(builder, block, e, {&b.src(), &written});
    analysis_manager.invalidate_all();
}

void Einsum2Gemm::to_json(nlohmann::json& j) const {
    write_einsum_description(j, name(), kEinsumNodeElementKey, einsum_node_.element_id());
}

// The returned object keeps a reference to the node found through the builder, so it must not
// outlive that node.
Einsum2Gemm Einsum2Gemm::from_json(builder::StructuredKRELBuilder& builder,
                                   const nlohmann::json& description) {
    return Einsum2Gemm(find_described_einsum_node(builder, description, "Einsum2Gemm"));
}

}  // namespace krel::transformations
