// The einsum node's own lowering. The node's block (head) is split at the node: what comes after it in
// the block's topological order moves into a new block (tail) right after head, and a loop nest, one
// loop per dimension, goes between the two. The innermost body reads every operand at its indices and
// adds their product to the output element: one multiply-accumulate step per point of the space.
//
// Nothing here runs under the expansion context, so nothing would roll a half-made lowering back: every
// reason to refuse is found by plan_lowering before the first edit, and a refused node leaves the IR as
// it was.
//
// Loops: the leading dimensions whose output index is the loop variable itself (plus terms free of
// loop variables) become maps, since every iteration of such a loop writes an element of its own; the
// first dimension that fails this, and every one after it, becomes a For. A map is created
// "SEQUENTIAL"; a parallel schedule is a later decision.
#include <algorithm>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/constant_node.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/scalar.h"
#include "krel/library_nodes/tensor/einsum_node.h"
#include "krel/library_nodes/tensor/tensor_node.h"

namespace krel::math::tensor {

namespace {

namespace df = data_flow;
namespace scf = structured_control_flow;
using Indices = std::vector<symbolic::Expression>;

// Everything the lowering needs, gathered before the first edit.
struct EinsumLoweringPlan {
    scf::Sequence* sequence = nullptr;
    scf::Block* head = nullptr;
    // The nodes that get a copy in tail, in the order the copies are made.
    std::vector<df::DataFlowNode*> copied;
    // Per input position: the memlet that feeds it (the first one for its connector).
    std::vector<const df::Memlet*> operands;
    const df::Memlet* result = nullptr;
    // Integer tasklet codes for integer elements, floating-point ones otherwise.
    bool integer = false;
};

bool is_copyable_source(const df::DataFlowNode& node) {
    return dynamic_cast<const df::AccessNode*>(&node) != nullptr;
}

// The result access node stays in head: it is written by the einsum node and read by nothing.
bool is_result_access(const df::DataFlowGraph& graph, const df::DataFlowNode& node,
                      const EinsumNode& einsum) {
    if (graph.out_degree(node) != 0 || graph.in_degree(node) != 1) {
        return false;
    }
    return &(*graph.in_edges(node).begin()).src() == &einsum;
}

// The nodes after the einsum node, and the sources that code nodes among them read, in copy order.
// False for a node that cannot be copied into tail: a library node (a node is cloned into another graph
// only by the builder's own graph copy) or a source that is neither an access nor a constant node.
bool plan_split(const EinsumNode& node, EinsumLoweringPlan& plan) {
    df::DataFlowGraph& graph = plan.head->dataflow();
    const std::list<df::DataFlowNode*> order = graph.topological_sort();
    auto position = std::find(order.begin(), order.end(), static_cast<const df::DataFlowNode*>(&node));
    std::unordered_set<const df::DataFlowNode*> planned;
    for (auto it = std::next(position); it != order.end(); ++it) {
        df::DataFlowNode& visited = **it;
        if (planned.count(&visited) != 0) {
            continue;
        }
        if (dynamic_cast<df::AccessNode*>(&visited) != nullptr) {
            if (!is_result_access(graph, visited, node)) {
                plan.copied.push_back(&visited);
                planned.insert(&visited);
            }
            continue;
        }
        if (dynamic_cast<df::Tasklet*>(&visited) == nullptr) {
            return false;
        }
        plan.copied.push_back(&visited);
        planned.insert(&visited);
        for (const df::Memlet& memlet : graph.in_edges(visited)) {
            const df::DataFlowNode& source = memlet.src();
            if (planned.count(&source) != 0) {
                continue;
            }
            if (!is_copyable_source(source)) {
                return false;
            }
            plan.copied.push_back(const_cast<df::DataFlowNode*>(&source));
            planned.insert(&source);
        }
    }
    return true;
}

// Every input fed from an access or constant node, the result reaching an access node, and one kind of
// element throughout, so the tasklets' codes fit every operand.
bool plan_operands(const EinsumNode& node, EinsumLoweringPlan& plan) {
    const df::DataFlowGraph& graph = node.get_parent();
    std::map<std::string, const df::Memlet*> by_connector;
    for (const df::Memlet& memlet : graph.in_edges(node)) {
        if (!is_copyable_source(memlet.src())) {
            return false;
        }
        by_connector.emplace(memlet.dst_conn(), &memlet);
    }
    for (const std::string& input : node.inputs()) {
        const auto found = by_connector.find(input);
        if (found == by_connector.end()) {
            return false;
        }
        plan.operands.push_back(found->second);
    }
    const auto outgoing = graph.out_edges(node);
    if (outgoing.begin() == outgoing.end()) {
        return false;
    }
    plan.result = &*outgoing.begin();
    const df::DataFlowNode& destination = plan.result->dst();
    if (dynamic_cast<const df::AccessNode*>(&destination) == nullptr ||
        dynamic_cast<const df::ConstantNode*>(&destination) != nullptr) {
        return false;
    }
    std::vector<types::PrimitiveType> elements{plan.result->base_type().primitive_type()};
    for (const df::Memlet* memlet : plan.operands) {
        elements.push_back(memlet->base_type().primitive_type());
    }
    const auto integer = [](types::PrimitiveType type) {
        return is_integer_type(type);
    };
    const auto floating = [](types::PrimitiveType type) {
        return type != types::PrimitiveType::Void && !is_integer_type(type);
    };
    plan.integer = std::all_of(elements.begin(), elements.end(), integer);
    return plan.integer || std::all_of(elements.begin(), elements.end(), floating);
}

// A container already named like a loop variable is taken as it is, so it must be an integer scalar.
bool loop_variables_usable(const EinsumNode& node, const Function& function) {
    for (const EinsumDimension& dim : node.dims()) {
        const std::string& name = dim.indvar->get_name();
        if (!function.exists(name)) {
            continue;
        }
        const types::IType& type = function.type(name);
        if (type.type_id() != types::TypeID::Scalar || !is_integer_type(type.primitive_type()) ||
            type.primitive_type() == types::PrimitiveType::Bool) {
            return false;
        }
    }
    return true;
}

bool plan_lowering(const EinsumNode& node, const Function& function, EinsumLoweringPlan& plan) {
    auto* head = dynamic_cast<scf::Block*>(const_cast<df::DataFlowGraph&>(node.get_parent()).get_parent());
    if (head == nullptr) {
        return false;
    }
    plan.head = head;
    plan.sequence = dynamic_cast<scf::Sequence*>(head->get_parent());
    return plan.sequence != nullptr && loop_variables_usable(node, function) && plan_operands(node, plan) &&
           plan_split(node, plan);
}

// ---- Step 1: the split ----

df::DataFlowNode& copy_into(builder::StructuredKRELBuilder& builder, scf::Block& tail,
                            df::DataFlowNode& node) {
    if (auto* constant = dynamic_cast<df::ConstantNode*>(&node)) {
        return builder.add_constant(tail, constant->data(), constant->type(), constant->debug_info());
    }
    if (auto* access = dynamic_cast<df::AccessNode*>(&node)) {
        return builder.add_access(tail, access->data(), access->debug_info());
    }
    auto& tasklet = dynamic_cast<df::Tasklet&>(node);
    return builder.add_tasklet(tail, tasklet.code(), tasklet.output(), tasklet.inputs(),
                               tasklet.debug_info());
}

scf::Block& split_block(builder::StructuredKRELBuilder& builder, const EinsumLoweringPlan& plan) {
    scf::Block& head = *plan.head;
    scf::Block& tail = builder.add_block_after(*plan.sequence, head, head.debug_info());
    std::unordered_map<const df::DataFlowNode*, df::DataFlowNode*> copies;
    for (df::DataFlowNode* node : plan.copied) {
        copies.emplace(node, &copy_into(builder, tail, *node));
    }
    std::vector<const df::Memlet*> moved;
    for (const df::Memlet& memlet : head.dataflow().edges()) {
        if (copies.count(&memlet.src()) != 0 && copies.count(&memlet.dst()) != 0) {
            moved.push_back(&memlet);
        }
    }
    // The graph's memlet order is no order of the program's: add the copies in element-id order.
    std::sort(moved.begin(), moved.end(),
              [](const df::Memlet* a, const df::Memlet* b) { return a->element_id() < b->element_id(); });
    for (const df::Memlet* memlet : moved) {
        builder.add_memlet(tail, *copies.at(&memlet->src()), memlet->src_conn(), *copies.at(&memlet->dst()),
                           memlet->dst_conn(), memlet->subset(), memlet->base_type(), memlet->debug_info());
    }
    for (const df::Memlet* memlet : moved) {
        builder.remove_memlet(head, *memlet);
    }
    std::vector<const df::DataFlowNode*> isolated;
    for (const df::DataFlowNode& node : head.dataflow().nodes()) {
        if (head.dataflow().in_degree(node) == 0 && head.dataflow().out_degree(node) == 0) {
            isolated.push_back(&node);
        }
    }
    for (const df::DataFlowNode* node : isolated) {
        builder.remove_node(head, *node);
    }
    return tail;
}

// ---- Steps 2 to 4: loop variables, the nest and the body ----

// The output index is the loop variable plus terms without any loop variable.
bool writes_distinct_elements(const EinsumNode& node, std::size_t i) {
    if (i >= node.out_indices().size()) {
        return false;
    }
    const symbolic::Expression rest = symbolic::expand(symbolic::sub(node.out_index(i), node.indvar(i)));
    for (const EinsumDimension& dim : node.dims()) {
        if (symbolic::uses(rest, dim.indvar)) {
            return false;
        }
    }
    return true;
}

bool bounds_free_of_outer_loops(const EinsumNode& node, std::size_t i) {
    for (std::size_t j = 0; j < i; ++j) {
        if (symbolic::uses(node.init(i), node.indvar(j)) || symbolic::uses(node.bound(i), node.indvar(j))) {
            return false;
        }
    }
    return true;
}

// The innermost sequence of the nest, or null without dimensions.
scf::Sequence* build_loop_nest(builder::StructuredKRELBuilder& builder, const EinsumNode& node,
                               const EinsumLoweringPlan& plan) {
    for (const EinsumDimension& dim : node.dims()) {
        if (!builder.subject().exists(dim.indvar->get_name())) {
            builder.add_container(dim.indvar->get_name(), types::Scalar(types::PrimitiveType::Int64));
        }
    }
    scf::Sequence* inner = nullptr;
    bool maps = true;
    for (std::size_t i = 0; i < node.dims().size(); ++i) {
        maps = maps && writes_distinct_elements(node, i) && bounds_free_of_outer_loops(node, i);
        const symbolic::Symbol& indvar = node.indvar(i);
        const symbolic::Condition condition = symbolic::Lt(indvar, node.bound(i));
        const symbolic::Expression update = symbolic::add(indvar, symbolic::one());
        scf::StructuredLoop* loop = nullptr;
        if (maps && inner == nullptr) {
            loop = &builder.add_map_after(*plan.sequence, *plan.head, indvar, condition, node.init(i), update,
                                          scf::ScheduleType_Sequential::create(), node.debug_info());
        } else if (maps) {
            loop = &builder.add_map(*inner, indvar, condition, node.init(i), update,
                                    scf::ScheduleType_Sequential::create(), node.debug_info());
        } else if (inner == nullptr) {
            loop = &builder.add_for_after(*plan.sequence, *plan.head, indvar, condition, node.init(i), update,
                                          node.debug_info());
        } else {
            loop = &builder.add_for(*inner, indvar, condition, node.init(i), update, node.debug_info());
        }
        inner = &loop->root();
    }
    return inner;
}

// ---- Steps 5 to 7: the body ----

// One factor as the tasklets see it: where it is read, at which indices and through which type.
struct Factor {
    df::AccessNode* node;
    Indices subset;
    const types::IType* type;
    std::string connector;
};

std::vector<Factor> body_operands(builder::StructuredKRELBuilder& builder, const EinsumNode& node,
                                  const EinsumLoweringPlan& plan, scf::Block& body) {
    std::unordered_map<const df::Memlet*, df::AccessNode*> made;
    std::map<std::string, df::AccessNode*> containers;
    // Access nodes in the order of the node's incoming memlets, one per container.
    std::vector<const df::Memlet*> incoming;
    for (const df::Memlet& memlet : node.get_parent().in_edges(node)) {
        incoming.push_back(&memlet);
    }
    for (const df::Memlet* memlet : incoming) {
        const df::DataFlowNode& source = memlet->src();
        if (const auto* constant = dynamic_cast<const df::ConstantNode*>(&source)) {
            made.emplace(memlet, &builder.add_constant(body, constant->data(), constant->type(),
                                                       constant->debug_info()));
            continue;
        }
        const auto& access = static_cast<const df::AccessNode&>(source);
        auto [entry, added] = containers.emplace(access.data(), nullptr);
        if (added) {
            entry->second = &builder.add_access(body, access.data(), access.debug_info());
        }
        made.emplace(memlet, entry->second);
    }
    std::vector<Factor> factors;
    for (std::size_t i = 0; i < plan.operands.size(); ++i) {
        const df::Memlet* memlet = plan.operands[i];
        factors.push_back(
            {made.at(memlet), node.in_indices(i), &memlet->base_type(), "_in" + std::to_string(i)});
    }
    return factors;
}

void connect(builder::StructuredKRELBuilder& builder, scf::Block& body, const Factor& factor,
             df::Tasklet& tasklet, const DebugInfo& debug_info) {
    builder.add_memlet(body, *factor.node, "void", tasklet, factor.connector, factor.subset, *factor.type,
                       debug_info);
}

// The product of the factors first and second into a new scalar temporary, which then stands for second.
void multiply_into_temporary(builder::StructuredKRELBuilder& builder, scf::Block& body, const Factor& first,
                             Factor& second, bool integer, const DebugInfo& debug_info) {
    const std::string name = builder.find_new_name("tmp_");
    const types::Scalar type(first.type->primitive_type());
    builder.add_container(name, type);
    df::AccessNode& temporary = builder.add_access(body, name, DebugInfo());
    df::Tasklet& product =
        builder.add_tasklet(body, integer ? df::TaskletCode::int_mul : df::TaskletCode::fp_mul, "_out",
                            {first.connector, second.connector}, debug_info);
    connect(builder, body, first, product, debug_info);
    connect(builder, body, second, product, debug_info);
    const types::IType& stored = builder.subject().type(name);
    builder.add_memlet(body, product, "_out", temporary, "void", {}, stored, debug_info);
    second.node = &temporary;
    second.subset = {};
    second.type = &stored;
}

// out = acc, out = a + acc, or the products of all but the accumulator folded into temporaries and then
// added to it: one fused multiply-add of the last two factors for floating-point elements, a product and
// an addition for integers (there is no integer fused multiply-add).
df::Tasklet& accumulate(builder::StructuredKRELBuilder& builder, scf::Block& body,
                        std::vector<Factor>& factors, bool integer, const DebugInfo& debug_info) {
    const std::size_t n = factors.size();
    if (n == 1) {
        df::Tasklet& tasklet =
            builder.add_tasklet(body, df::TaskletCode::assign, "_out", {"_in0"}, debug_info);
        connect(builder, body, factors[0], tasklet, debug_info);
        return tasklet;
    }
    const std::size_t products = integer ? n - 2 : n - 3;
    for (std::size_t k = 0; n >= 3 && k < products; ++k) {
        multiply_into_temporary(builder, body, factors[k], factors[k + 1], integer, debug_info);
    }
    const Factor& accumulator = factors[n - 1];
    if (n == 2 || integer) {
        const Factor& addend = factors[n - 2];
        df::Tasklet& sum =
            builder.add_tasklet(body, integer ? df::TaskletCode::int_add : df::TaskletCode::fp_add, "_out",
                                {addend.connector, accumulator.connector}, debug_info);
        connect(builder, body, addend, sum, debug_info);
        connect(builder, body, accumulator, sum, debug_info);
        return sum;
    }
    const Factor& left = factors[n - 3];
    const Factor& right = factors[n - 2];
    df::Tasklet& fma =
        builder.add_tasklet(body, df::TaskletCode::fp_fma, "_out",
                            {left.connector, right.connector, accumulator.connector}, debug_info);
    connect(builder, body, left, fma, debug_info);
    connect(builder, body, right, fma, debug_info);
    connect(builder, body, accumulator, fma, debug_info);
    return fma;
}

// ---- Step 8: removing the node ----

void remove_einsum(builder::StructuredKRELBuilder& builder, const EinsumNode& node, scf::Block& head) {
    df::DataFlowGraph& graph = head.dataflow();
    std::vector<const df::Memlet*> memlets;
    std::vector<const df::DataFlowNode*> neighbours;
    for (const df::Memlet& memlet : graph.in_edges(node)) {
        memlets.push_back(&memlet);
        neighbours.push_back(&memlet.src());
    }
    for (const df::Memlet& memlet : graph.out_edges(node)) {
        memlets.push_back(&memlet);
        neighbours.push_back(&memlet.dst());
    }
    for (const df::Memlet* memlet : memlets) {
        builder.remove_memlet(head, *memlet);
    }
    std::unordered_set<const df::DataFlowNode*> removed;
    for (const df::DataFlowNode* neighbour : neighbours) {
        if (removed.count(neighbour) == 0 && graph.in_degree(*neighbour) == 0 &&
            graph.out_degree(*neighbour) == 0) {
            removed.insert(neighbour);
            builder.remove_node(head, *neighbour);
        }
    }
    builder.remove_node(head, node);
}

bool graph_empty(const scf::Block& block) {
    const auto nodes = block.dataflow().nodes();
    return nodes.begin() == nodes.end();
}

}  // namespace

bool EinsumNode::expand(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager&) {
    EinsumLoweringPlan plan;
    if (!plan_lowering(*this, builder.subject(), plan)) {
        return false;
    }
    scf::Sequence& sequence = *plan.sequence;
    scf::Block& head = *plan.head;
    scf::Block& tail = split_block(builder, plan);
    scf::Sequence* inner = build_loop_nest(builder, *this, plan);
    scf::Block& body = inner != nullptr ? builder.add_block(*inner, DebugInfo())
                                        : builder.add_block_after(sequence, head, debug_info());

    std::vector<Factor> factors = body_operands(builder, *this, plan, body);
    df::Tasklet& step = accumulate(builder, body, factors, plan.integer, debug_info());
    const auto& destination = static_cast<const df::AccessNode&>(plan.result->dst());
    df::AccessNode& out = builder.add_access(body, destination.data(), destination.debug_info());
    builder.add_memlet(body, step, "_out", out, "void", out_indices(), plan.result->base_type(),
                       debug_info());

    remove_einsum(builder, *this, head);
    // `this` is gone from here on.
    if (graph_empty(head)) {
        builder.remove_child(sequence, static_cast<std::size_t>(sequence.index(head)));
    }
    if (graph_empty(tail)) {
        builder.remove_child(sequence, static_cast<std::size_t>(sequence.index(tail)));
    }
    return true;
}

}  // namespace krel::math::tensor
