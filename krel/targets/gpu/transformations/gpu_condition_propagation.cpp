#include "krel/targets/gpu/transformations/gpu_condition_propagation.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/users.h"
#include "krel/analysis/users_view.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/debug_info.h"
#include "krel/ir/structured/gpu_schedule.h"
#include "krel/ir/structured/return.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/types/type.h"
#include "krel/library_nodes/core/barrier_local_node.h"
#include "krel/transformations/transformation_description.h"

namespace krel::transformations {

namespace scf = structured_control_flow;
namespace sym = symbolic;

namespace {

// What the walk does with one piece of the map's body.
struct PropagationGuard {
    enum class Kind {
        // An if/else of the map's condition takes the node's place in its parent sequence.
        Node,
        // An if/else of the map's condition becomes the sequence's only child and takes its children.
        Children,
    };
    Kind kind;
    scf::ControlFlowNode* node;
    scf::Sequence* parent;
};

using Names = std::set<std::string>;

bool reads_symbol(const sym::Expression& expression, const Names& names) {
    for (const sym::Symbol& atom : sym::atoms(expression)) {
        if (names.count(atom->get_name()) != 0) {
            return true;
        }
    }
    return false;
}

// The map's index and every scalar the body computes from it, through assignments, data flow, loop
// headers, or a branch or loop condition that decides whether the scalar is written: a piece that uses
// one of them behaves differently on the threads past the map's end, whichever of them it names.
class IndexDependence {
public:
    IndexDependence(const Function& function, std::string index) : function_(function) {
        names_.insert(std::move(index));
    }

    const Names& of(scf::Sequence& body) {
        for (std::size_t before = 0; before != names_.size();) {
            before = names_.size();
            walk(body, false);
        }
        return names_;
    }

private:
    void walk(scf::ControlFlowNode& node, bool dependent_control) {
        switch (node.element_type()) {
        case ElementType_Block:
            walk_block(static_cast<scf::Block&>(node), dependent_control);
            break;
        case ElementType_AssignmentBlock:
            for (const auto& [symbol, value] : static_cast<scf::AssignmentBlock&>(node).assignments()) {
                if (dependent_control || reads_symbol(value, names_)) {
                    names_.insert(symbol->get_name());
                }
            }
            break;
        case ElementType_Sequence: {
            auto& sequence = static_cast<scf::Sequence&>(node);
            for (std::size_t i = 0; i < sequence.size(); ++i) {
                walk(sequence.at(i), dependent_control);
            }
            break;
        }
        case ElementType_IfElse: {
            auto& if_else = static_cast<scf::IfElse&>(node);
            bool dependent = dependent_control;
            for (std::size_t c = 0; c < if_else.size(); ++c) {
                // A later case is taken only where the earlier conditions fail.
                dependent = dependent || reads_symbol(if_else.at(c).second, names_);
                walk(if_else.at(c).first, dependent);
            }
            break;
        }
        case ElementType_For:
        case ElementType_Map:
        case ElementType_Reduce: {
            auto& loop = static_cast<scf::StructuredLoop&>(node);
            if (dependent_control || reads_symbol(loop.init(), names_) ||
                reads_symbol(loop.update(), names_)) {
                names_.insert(loop.indvar()->get_name());
            }
            walk(loop.root(), dependent_control || reads_symbol(loop.condition(), names_));
            break;
        }
        case ElementType_While:
            // Left through breaks under branches, whose conditions the if/else rule judges.
            walk(static_cast<scf::While&>(node).root(), dependent_control);
            break;
        default:
            break;
        }
    }

    void walk_block(scf::Block& block, bool dependent_control) {
        const data_flow::DataFlowGraph& graph = block.dataflow();
        for (const data_flow::AccessNode* access : graph.data_nodes()) {
            if (graph.in_degree(*access) == 0 || !function_.exists(access->data()) ||
                function_.type(access->data()).type_id() != types::TypeID::Scalar) {
                continue;
            }
            if (dependent_control || computed_from_dependent(graph, *access)) {
                names_.insert(access->data());
            }
        }
    }

    // Whether what flows into the node comes from a dependent name, a dependent subset or a library node
    // that reads one, over every path back through the block's graph.
    bool computed_from_dependent(const data_flow::DataFlowGraph& graph, const data_flow::DataFlowNode& node) {
        std::vector<const data_flow::DataFlowNode*> stack{&node};
        std::set<const data_flow::DataFlowNode*> seen{&node};
        while (!stack.empty()) {
            const data_flow::DataFlowNode* at = stack.back();
            stack.pop_back();
            if (const auto* library = dynamic_cast<const data_flow::LibraryNode*>(at)) {
                for (const sym::Symbol& symbol : library->symbols()) {
                    if (names_.count(symbol->get_name()) != 0) {
                        return true;
                    }
                }
            }
            for (const data_flow::Memlet& memlet : graph.in_edges(*at)) {
                for (const sym::Expression& index : memlet.subset()) {
                    if (reads_symbol(index, names_)) {
                        return true;
                    }
                }
                const auto* source = dynamic_cast<const data_flow::AccessNode*>(&memlet.src());
                if (source != nullptr && names_.count(source->data()) != 0) {
                    return true;
                }
                if (seen.insert(&memlet.src()).second) {
                    stack.push_back(&memlet.src());
                }
            }
        }
        return false;
    }

    const Function& function_;
    Names names_;
};

// Walks a sequence for an if/else with a case condition that reads one of the symbols.
class BranchOnSymbol : public visitor::StructuredKRELVisitor {
public:
    BranchOnSymbol(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager, Names names)
        : StructuredKRELVisitor(builder, manager), names_(std::move(names)) {}
    bool accept(scf::IfElse& if_else) override {
        for (std::size_t c = 0; c < if_else.size(); ++c) {
            if (reads_symbol(if_else.at(c).second, names_)) {
                return true;
            }
        }
        return false;
    }
    using StructuredKRELVisitor::accept;

private:
    Names names_;
};

// Walks a sequence for a return of one of the symbols' values.
class ReturnOfSymbol : public visitor::StructuredKRELVisitor {
public:
    ReturnOfSymbol(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager, Names names)
        : StructuredKRELVisitor(builder, manager), names_(std::move(names)) {}
    bool accept(scf::Return& ret) override { return ret.is_data() && names_.count(ret.data()) != 0; }
    using StructuredKRELVisitor::accept;

private:
    Names names_;
};

// The guards the map's body needs, in walk order, or nothing when a barrier would stand in divergent code
// or a piece cannot be guarded. The IR is not changed: the guards are placed afterwards, each on a piece
// that no other guard contains, so the order of placing them does not matter.
std::optional<std::vector<PropagationGuard>> plan_guards(scf::Map& map,
                                                         builder::StructuredKRELBuilder& builder,
                                                         analysis::AnalysisManager& analysis_manager) {
    const Names index = IndexDependence(builder.subject(), map.indvar()->get_name()).of(map.root());
    // A guarded return would return nothing on the threads past the end; the users analysis does not
    // count a return's value as a use, so they are looked for here.
    if (ReturnOfSymbol(builder, analysis_manager, index).visit_internal(map.root())) {
        return std::nullopt;
    }
    BarrierFinder finder(builder, analysis_manager);
    auto& users = analysis_manager.get<analysis::Users>();
    std::vector<PropagationGuard> guards;
    std::vector<scf::ControlFlowNode*> stack{&map.root()};
    while (!stack.empty()) {
        scf::ControlFlowNode* node = stack.back();
        stack.pop_back();
        auto* parent = dynamic_cast<scf::Sequence*>(node->get_parent());
        bool uses_index = false;
        try {
            const analysis::UsersView view(users, *node);
            for (const std::string& name : index) {
                uses_index = uses_index || !view.uses(name).empty();
            }
        } catch (const std::out_of_range&) {
            // A piece the analysis never reaches (after a return): nothing to judge it by.
            return std::nullopt;
        }
        if (!uses_index) {
            continue;
        }
        const auto guard_node = [&]() {
            if (parent == nullptr) {
                return false;
            }
            guards.push_back({PropagationGuard::Kind::Node, node, parent});
            return true;
        };
        const bool holds_barrier = finder.visit(node);
        switch (node->element_type()) {
        case ElementType_Block:
            // The barrier and the index-using code are one data-flow graph: no guard can split them.
            if (holds_barrier || !guard_node()) {
                return std::nullopt;
            }
            break;
        case ElementType_AssignmentBlock:
            if (!guard_node()) {
                return std::nullopt;
            }
            break;
        case ElementType_Sequence: {
            auto& sequence = static_cast<scf::Sequence&>(*node);
            if (holds_barrier) {
                for (std::size_t i = 0; i < sequence.size(); ++i) {
                    stack.push_back(&sequence.at(i));
                }
            } else {
                guards.push_back({PropagationGuard::Kind::Children, node, &sequence});
            }
            break;
        }
        case ElementType_IfElse: {
            auto& if_else = static_cast<scf::IfElse&>(*node);
            if (!holds_barrier) {
                if (!guard_node()) {
                    return std::nullopt;
                }
                break;
            }
            for (std::size_t c = 0; c < if_else.size(); ++c) {
                // A later case is taken only where the earlier conditions fail, so every condition counts.
                if (reads_symbol(if_else.at(c).second, index)) {
                    return std::nullopt;
                }
            }
            for (std::size_t c = 0; c < if_else.size(); ++c) {
                stack.push_back(&if_else.at(c).first);
            }
            break;
        }
        case ElementType_For:
        case ElementType_Map:
        case ElementType_Reduce: {
            auto& loop = static_cast<scf::StructuredLoop&>(*node);
            if (!finder.visit(&loop.root())) {
                if (!guard_node()) {
                    return std::nullopt;
                }
                break;
            }
            if (reads_symbol(loop.init(), index) || reads_symbol(loop.condition(), index) ||
                reads_symbol(loop.update(), index)) {
                return std::nullopt;
            }
            stack.push_back(&loop.root());
            break;
        }
        case ElementType_While: {
            auto& loop = static_cast<scf::While&>(*node);
            if (!holds_barrier) {
                if (!guard_node()) {
                    return std::nullopt;
                }
                break;
            }
            // The loop ends through breaks under its branches: one that reads the index lets threads
            // leave at different iterations.
            if (BranchOnSymbol(builder, analysis_manager, index).visit_internal(loop.root())) {
                return std::nullopt;
            }
            stack.push_back(&loop.root());
            break;
        }
        default:
            break;
        }
    }
    return guards;
}

}  // namespace

// ---- BarrierFinder ----

BarrierFinder::BarrierFinder(builder::StructuredKRELBuilder& builder,
                             analysis::AnalysisManager& analysis_manager)
    : StructuredKRELVisitor(builder, analysis_manager) {}

bool BarrierFinder::accept(scf::Block& block) {
    for (const data_flow::LibraryNode* node : block.dataflow().library_nodes()) {
        if (dynamic_cast<const data_flow::BarrierLocalNode*>(node) != nullptr) {
            return true;
        }
    }
    return false;
}

bool BarrierFinder::visit(scf::ControlFlowNode* node) {
    if (node == nullptr) {
        return false;
    }
    switch (node->element_type()) {
    case ElementType_Block:
        return accept(static_cast<scf::Block&>(*node));
    case ElementType_Sequence:
        return visit_internal(static_cast<scf::Sequence&>(*node));
    case ElementType_IfElse: {
        auto& if_else = static_cast<scf::IfElse&>(*node);
        for (std::size_t c = 0; c < if_else.size(); ++c) {
            if (visit_internal(if_else.at(c).first)) {
                return true;
            }
        }
        return false;
    }
    case ElementType_For:
    case ElementType_Map:
        return visit_internal(static_cast<scf::StructuredLoop&>(*node).root());
    case ElementType_While:
        return visit_internal(static_cast<scf::While&>(*node).root());
    case ElementType_Continue:
        return accept(static_cast<scf::Continue&>(*node));
    case ElementType_Break:
        return accept(static_cast<scf::Break&>(*node));
    case ElementType_Return:
        return accept(static_cast<scf::Return&>(*node));
    default:
        return false;
    }
}

// ---- GPUConditionPropagation ----

GPUConditionPropagation::GPUConditionPropagation(scf::Map& map) : map_(map) {}

bool GPUConditionPropagation::can_be_applied(builder::StructuredKRELBuilder& builder,
                                             analysis::AnalysisManager& analysis_manager) {
    if (!gpu::is_gpu_schedule(map_.schedule_type())) {
        return false;
    }
    if (!BarrierFinder(builder, analysis_manager).visit(&map_)) {
        return false;
    }
    return plan_guards(map_, builder, analysis_manager).has_value();
}

void GPUConditionPropagation::apply(builder::StructuredKRELBuilder& builder,
                                    analysis::AnalysisManager& analysis_manager) {
    scf::ScheduleType schedule = map_.schedule_type();
    schedule.set_property("nested_sync", "true");
    builder.update_schedule_type(map_, schedule);
    // Pieces that cannot be guarded (which can_be_applied refuses) stay as they are.
    const std::vector<PropagationGuard> guards =
        plan_guards(map_, builder, analysis_manager).value_or(std::vector<PropagationGuard>{});
    for (const PropagationGuard& guard : guards) {
        if (guard.kind == PropagationGuard::Kind::Node) {
            scf::IfElse& if_else = builder.add_if_else_before(*guard.parent, *guard.node, DebugInfo());
            scf::Sequence& inside = builder.add_case(if_else, map_.condition(), DebugInfo());
            builder.move_child(*guard.parent, static_cast<std::size_t>(guard.parent->index(*guard.node)),
                               inside);
            continue;
        }
        const std::size_t children = guard.parent->size();
        scf::IfElse& if_else = builder.add_if_else(*guard.parent, DebugInfo());
        scf::Sequence& inside = builder.add_case(if_else, map_.condition(), DebugInfo());
        for (std::size_t i = 0; i < children; ++i) {
            builder.move_child(*guard.parent, 0, inside);
        }
    }
    analysis_manager.invalidate_all();
}

void GPUConditionPropagation::to_json(nlohmann::json& j) const {
    write_description(j, name(), nlohmann::json::object(), {&map_});
}

GPUConditionPropagation GPUConditionPropagation::from_json(builder::StructuredKRELBuilder& builder,
                                                           const nlohmann::json& j) {
    const std::uint64_t id = read_element_id(j, "0", "GPUConditionPropagation");
    return GPUConditionPropagation(find_described_map(builder, id, kDescriptionErrorMap));
}

}  // namespace krel::transformations
