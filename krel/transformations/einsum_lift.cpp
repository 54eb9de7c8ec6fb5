/*
 * Rewrites a scalar add, subtract or fused multiply-add that updates its own destination into an
 * einsum node with an empty dimension list, inside the same block. can_be_applied proves the
 * accumulating shape without touching the graph; apply then repeats the operand search to split
 * the operands into the accumulator and the ordinary inputs. Both use the two local helpers, one
 * for the operand that may accumulate and one for the written memlet. apply does not test the
 * shape again, so it must follow a successful can_be_applied on an unchanged block.
 */
#include "krel/transformations/einsum_lift.h"

#include <map>
#include <utility>

#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/constant_node.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/types/scalar.h"
#include "krel/library_nodes/tensor/einsum_node.h"
#include "krel/transformations/einsum_description.h"

namespace krel::transformations {

namespace {

namespace df = data_flow;

// The connector at which the accumulator must arrive; empty for fp_add (either operand), none for a
// tasklet that is not accumulating at all.
bool lift_accumulator_connector(const df::Tasklet& tasklet, std::string& connector) {
    // The connector is taken from the tasklet's input order, not from fixed names: with inputs {a,
    // b, c}, fp_fma yields c. The count is tested before front() or back() relies on it.
    switch (tasklet.code()) {
    case df::TaskletCode::fp_add:
        connector.clear();
        return tasklet.inputs().size() == 2;
    // Subtraction does not commute: x - out would negate the old value, which an accumulation
    // cannot express, so the second operand is not accepted.
    case df::TaskletCode::fp_sub:
        if (tasklet.inputs().size() != 2) {
            return false;
        }
        connector = tasklet.inputs().front();
        return true;
    case df::TaskletCode::fp_fma:
        if (tasklet.inputs().size() != 3) {
            return false;
        }
        connector = tasklet.inputs().back();
        return true;
    default:
        return false;
    }
}

// Null when the tasklet writes nothing. With several outgoing memlets it returns the first, so the
// caller must check the out degree itself. The pointer refers to the graph's own memlet and dies
// with it.
const df::Memlet* lift_output_memlet(const df::Tasklet& tasklet) {
    const df::DataFlowGraph& graph = tasklet.get_parent();
    const auto out = graph.out_edges(tasklet);
    if (out.begin() == out.end()) {
        return nullptr;
    }
    return &*out.begin();
}

}  // namespace

EinsumLift::EinsumLift(df::Tasklet& tasklet) : tasklet_(tasklet) {}

std::string EinsumLift::name() const {
    return "EinsumLift";
}

bool EinsumLift::can_be_applied(builder::StructuredKRELBuilder&, analysis::AnalysisManager&) {
    std::string connector;
    if (!lift_accumulator_connector(tasklet_, connector)) {
        return false;
    }
    const df::DataFlowGraph& graph = tasklet_.get_parent();
    if (dynamic_cast<const structured_control_flow::Block*>(graph.get_parent()) == nullptr) {
        return false;
    }
    // The einsum node writes one destination; a second write of the tasklet would be lost.
    const df::Memlet* output = lift_output_memlet(tasklet_);
    if (output == nullptr || graph.out_degree(tasklet_) != 1) {
        return false;
    }
    const auto* destination = dynamic_cast<const df::AccessNode*>(&output->dst());
    if (destination == nullptr || dynamic_cast<const df::ConstantNode*>(destination) != nullptr) {
        return false;
    }
    // One matching operand is enough. Comparing subsets keeps recurrences out: out[i] = out[i - 1]
    // + x names the same container but another element and is refused, while out[i] = x + out[i]
    // passes on its second operand.
    for (const df::Memlet& memlet : graph.in_edges(tasklet_)) {
        if (!connector.empty() && memlet.dst_conn() != connector) {
            continue;
        }
        // A constant is an access node too, so without this test its text would be compared with
        // the container name.
        if (dynamic_cast<const df::ConstantNode*>(&memlet.src()) != nullptr) {
            continue;
        }
        const auto* source = dynamic_cast<const df::AccessNode*>(&memlet.src());
        if (source != nullptr && source->data() == destination->data() &&
            symbolic::all_eq(memlet.subset(), output->subset())) {
            return true;
        }
    }
    return false;
}

void EinsumLift::apply(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager) {
    df::DataFlowGraph& graph = tasklet_.get_parent();
    auto& block = *static_cast<structured_control_flow::Block*>(graph.get_parent());
    const df::Memlet& output = *lift_output_memlet(tasklet_);
    const std::vector<symbolic::Expression> out_indices = output.subset();
    const std::string& container = static_cast<const df::AccessNode&>(output.dst()).data();

    std::string accumulator;
    lift_accumulator_connector(tasklet_, accumulator);
    const bool any_operand = accumulator.empty();
    // Limits the accumulator to one operand. In out = out + out both memlets match: the first one
    // visited is set aside and the second stays an ordinary input, giving out += out. Without the
    // flag both would be missing from the inputs.
    bool set_aside = false;
    std::vector<std::string> inputs;
    std::vector<std::vector<symbolic::Expression>> in_indices;
    for (const df::Memlet& memlet : graph.in_edges(tasklet_)) {
        const auto* source = dynamic_cast<const df::AccessNode*>(&memlet.src());
        const bool accumulates = dynamic_cast<const df::ConstantNode*>(&memlet.src()) == nullptr &&
                                 source != nullptr && source->data() == container &&
                                 symbolic::all_eq(memlet.subset(), out_indices);
        if (!set_aside && accumulates && (any_operand || memlet.dst_conn() == accumulator)) {
            accumulator = memlet.dst_conn();
            set_aside = true;
            continue;
        }
        // Names and index lists grow together, so entry k of one belongs to entry k of the other.
        // The constant below gets an empty list for the same reason.
        inputs.push_back(memlet.dst_conn());
        in_indices.push_back(memlet.subset());
    }
    const bool subtracts = tasklet_.code() == df::TaskletCode::fp_sub;
    if (subtracts) {
        inputs.push_back("__einsum_const");
        in_indices.emplace_back();
    }
    auto& einsum = builder.add_library_node<math::tensor::EinsumNode>(
        block, tasklet_.debug_info(), inputs, std::vector<math::tensor::EinsumDimension>{}, out_indices,
        in_indices, true);

    // Takes the first remaining edge afresh on each pass, since removing a memlet changes the
    // range being walked. The replacement is added before the removal because it copies its ends,
    // type and debug info from the old memlet.
    while (graph.in_degree(tasklet_) > 0) {
        df::Memlet& memlet = *graph.in_edges(tasklet_).begin();
        const std::string connector =
            memlet.dst_conn() == accumulator ? math::tensor::EinsumNode::accumulator : memlet.dst_conn();
        builder.add_memlet(block, memlet.src(), memlet.src_conn(), einsum, connector, {}, memlet.base_type(),
                           memlet.debug_info());
        builder.remove_memlet(block, memlet);
    }
    if (subtracts) {
        const types::Scalar type(types::PrimitiveType::Float);
        df::ConstantNode& minus_one = builder.add_constant(block, "-1.0", type, DebugInfo());
        builder.add_memlet(block, minus_one, "void", einsum, "__einsum_const", {}, type, DebugInfo());
    }
    while (graph.out_degree(tasklet_) > 0) {
        df::Memlet& memlet = *graph.out_edges(tasklet_).begin();
        builder.add_memlet(block, einsum, math::tensor::EinsumNode::accumulator, memlet.dst(),
                           memlet.dst_conn(), {}, memlet.base_type(), memlet.debug_info());
        builder.remove_memlet(block, memlet);
    }
    // By now both loops have moved the tasklet's edges to the einsum node. tasklet_ dangles from
    // here on.
    builder.remove_node(block, tasklet_);
    analysis_manager.invalidate_all();
}

void EinsumLift::to_json(nlohmann::json& j) const {
    write_einsum_description(j, name(), kTaskletElementKey, tasklet_.element_id());
}

EinsumLift EinsumLift::from_json(builder::StructuredKRELBuilder& builder, const nlohmann::json& description) {
    return EinsumLift(find_described_tasklet(builder, description, "EinsumLift"));
}

}  // namespace krel::transformations
