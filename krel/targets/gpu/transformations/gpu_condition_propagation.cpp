#include "krel/targets/gpu/transformations/gpu_condition_propagation.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/users.h"
#include "krel/analysis/users_view.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/debug_info.h"
#include "krel/ir/structured/gpu_schedule.h"
#include "krel/ir/structured/return.h"
#include "krel/ir/structured/schedule_type.h"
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

bool reads_symbol(const sym::Expression& expression, const std::string& name) {
    for (const sym::Symbol& atom : sym::atoms(expression)) {
        if (atom->get_name() == name) {
            return true;
        }
    }
    return false;
}

// Walks a sequence for an if/else with a case condition that reads the symbol.
class BranchOnSymbol : public visitor::StructuredKRELVisitor {
public:
    BranchOnSymbol(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager,
                   std::string name)
        : StructuredKRELVisitor(builder, manager), name_(std::move(name)) {}
    bool accept(scf::IfElse& if_else) override {
        for (std::size_t c = 0; c < if_else.size(); ++c) {
            if (reads_symbol(if_else.at(c).second, name_)) {
                return true;
            }
        }
        return false;
    }
    using StructuredKRELVisitor::accept;

private:
    std::string name_;
};

// Walks a sequence for a return of the symbol's value.
class ReturnOfSymbol : public visitor::StructuredKRELVisitor {
public:
    ReturnOfSymbol(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager,
                   std::string name)
        : StructuredKRELVisitor(builder, manager), name_(std::move(name)) {}
    bool accept(scf::Return& ret) override { return ret.is_data() && ret.data() == name_; }
    using StructuredKRELVisitor::accept;

private:
    std::string name_;
};

// The guards the map's body needs, in walk order, or nothing when a barrier would stand in divergent code
// or a piece cannot be guarded. The IR is not changed: the guards are placed afterwards, each on a piece
// that no other guard contains, so the order of placing them does not matter.
std::optional<std::vector<PropagationGuard>> plan_guards(scf::Map& map,
                                                         builder::StructuredKRELBuilder& builder,
                                                         analysis::AnalysisManager& analysis_manager) {
    const std::string index = map.indvar()->get_name();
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
            uses_index = !analysis::UsersView(users, *node).uses(index).empty();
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
