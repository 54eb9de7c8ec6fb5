#include "krel/passes/normalization/accumulator_to_element.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/data_dependency_analysis.h"
#include "krel/analysis/loop_analysis.h"
#include "krel/analysis/users.h"
#include "krel/analysis/users_view.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/scalar.h"
#include "krel/passes/normalization/stride_minimization.h"
#include "krel/transformations/loop_legality.h"

namespace krel::passes::normalization {

namespace scf = structured_control_flow;
namespace sym = symbolic;

namespace {

using Subset = std::vector<sym::Expression>;

// The scalar, the element it ends in and the three places that use it.
struct Accumulator {
    scf::Map* map;
    scf::StructuredLoop* loop;
    scf::Block* init;
    scf::Block* store;
    std::string scalar;
    std::string element;
    Subset subset;
    std::unique_ptr<types::IType> base_type;
};

std::vector<data_flow::AccessNode*> nodes_of(scf::Block& block, const std::string& container) {
    std::vector<data_flow::AccessNode*> nodes;
    for (data_flow::AccessNode* node : block.dataflow().data_nodes()) {
        if (node->data() == container) {
            nodes.push_back(node);
        }
    }
    return nodes;
}

bool holds_only_blocks(scf::Sequence& body) {
    for (std::size_t k = 0; k < body.size(); ++k) {
        if (body.at(k).element_type() != ElementType_Block) {
            return false;
        }
    }
    return true;
}

// The one memlet by which the block stores the scalar's value into an element: every read of the scalar
// feeds one tasklet, whose only output is an access node of another container that nothing else of the
// block reads or writes. Null where the block is not of that form or also writes the scalar.
data_flow::Memlet* store_of(scf::Block& block, const std::string& scalar) {
    data_flow::DataFlowGraph& graph = block.dataflow();
    data_flow::Tasklet* statement = nullptr;
    const std::vector<data_flow::AccessNode*> reads = nodes_of(block, scalar);
    for (data_flow::AccessNode* node : reads) {
        if (graph.in_degree(*node) != 0) {
            return nullptr;
        }
        for (data_flow::Memlet& memlet : graph.out_edges(*node)) {
            auto* code = dynamic_cast<data_flow::Tasklet*>(&memlet.dst());
            if (code == nullptr || (statement != nullptr && statement != code)) {
                return nullptr;
            }
            statement = code;
        }
    }
    if (statement == nullptr || graph.out_degree(*statement) != 1) {
        return nullptr;
    }
    data_flow::Memlet& store = *graph.out_edges(*statement).begin();
    auto* element = dynamic_cast<data_flow::AccessNode*>(&store.dst());
    if (element == nullptr || element->is_constant() || element->data() == scalar || store.subset().empty() ||
        store.type() != data_flow::MemletType::Computational || graph.in_degree(*element) != 1 ||
        graph.out_degree(*element) != 0 || nodes_of(block, element->data()).size() != 1) {
        return nullptr;
    }
    return &store;
}

// The block sets the scalar once, by a tasklet, without reading it, and reads the element's container only
// at the element, into that tasklet.
bool sets_scalar_once(scf::Block& block, const std::string& scalar, const std::string& element,
                      const Subset& subset) {
    data_flow::DataFlowGraph& graph = block.dataflow();
    const std::vector<data_flow::AccessNode*> nodes = nodes_of(block, scalar);
    if (nodes.size() != 1 || graph.out_degree(*nodes[0]) != 0 || graph.in_degree(*nodes[0]) != 1) {
        return false;
    }
    const auto* statement =
        dynamic_cast<const data_flow::Tasklet*>(&(*graph.in_edges(*nodes[0]).begin()).src());
    if (statement == nullptr) {
        return false;
    }
    for (data_flow::AccessNode* node : nodes_of(block, element)) {
        if (graph.in_degree(*node) != 0) {
            return false;
        }
        for (const data_flow::Memlet& memlet : graph.out_edges(*node)) {
            if (&memlet.dst() != statement || !sym::all_eq(memlet.subset(), subset)) {
                return false;
            }
        }
    }
    return true;
}

// The block only copies the element onto itself.
bool copies_onto_itself(scf::Block& block, const std::string& element) {
    data_flow::DataFlowGraph& graph = block.dataflow();
    const std::unordered_set<data_flow::Tasklet*> tasklets = graph.tasklets();
    if (tasklets.size() != 1 || graph.data_nodes().size() != 2) {
        return false;
    }
    const data_flow::Tasklet& copy = **tasklets.begin();
    if (copy.code() != data_flow::TaskletCode::assign || graph.in_degree(copy) != 1 ||
        graph.out_degree(copy) != 1) {
        return false;
    }
    const data_flow::Memlet& in = *graph.in_edges(copy).begin();
    const data_flow::Memlet& out = *graph.out_edges(copy).begin();
    const auto* source = dynamic_cast<const data_flow::AccessNode*>(&in.src());
    const auto* target = dynamic_cast<const data_flow::AccessNode*>(&out.dst());
    return source != nullptr && target != nullptr && source->data() == element && target->data() == element &&
           sym::all_eq(in.subset(), out.subset());
}

bool inside_any(const analysis::User& user, const std::vector<const scf::ControlFlowNode*>& places) {
    for (const scf::ControlFlowNode* place : places) {
        if (analysis::Users::lies_inside(user, *place)) {
            return true;
        }
    }
    return false;
}

// Nothing but the rewrite touches the scalar and the element between the two blocks, so that the element
// can hold the running value.
bool confined(analysis::AnalysisManager& manager, const Accumulator& a) {
    analysis::Users& users = manager.get<analysis::Users>();
    analysis::DataDependencyAnalysis& definitions = manager.get<analysis::DataDependencyAnalysis>();
    const std::vector<const scf::ControlFlowNode*> places = {a.init, a.loop, a.store};
    // The scalar may serve other nests too (a front end reuses one for each): only the values set here
    // must stay here. The first block sets it before anything here reads it.
    for (analysis::User* use : users.uses(a.scalar)) {
        if (!inside_any(*use, places)) {
            continue;
        }
        if (dynamic_cast<const data_flow::AccessNode*>(use->element()) == nullptr) {
            return false;
        }
        if (use->use() != analysis::Use::WRITE) {
            continue;
        }
        try {
            for (const analysis::User* read : definitions.defines(*use)) {
                if (read->element() == nullptr || !inside_any(*read, places)) {
                    return false;
                }
            }
        } catch (const std::out_of_range&) {
            return false;
        }
    }
    if (!users.views(a.element).empty() || !users.moves(a.element).empty() ||
        !analysis::UsersView(users, *a.loop).uses(a.element).empty()) {
        return false;
    }
    for (const sym::Expression& index : a.subset) {
        for (const sym::Symbol& symbol : sym::atoms(index)) {
            for (const analysis::User* use : users.uses(symbol->get_name())) {
                if (use->use() != analysis::Use::READ && inside_any(*use, places)) {
                    return false;
                }
            }
        }
    }
    return true;
}

// The loops from the outermost down to the loop.
StrideMinimization::Path path_to(analysis::AnalysisManager& manager, scf::StructuredLoop& loop) {
    const analysis::LoopAnalysis& loops = manager.get<analysis::LoopAnalysis>();
    StrideMinimization::Path path;
    for (scf::ControlFlowNode* at = &loop; at != nullptr; at = loops.parent_loop(at)) {
        path.push_back(at);
    }
    std::reverse(path.begin(), path.end());
    return path;
}

std::optional<Accumulator> match(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager,
                                 scf::StructuredLoop& loop) {
    if (loop.element_type() != ElementType_For && loop.element_type() != ElementType_Reduce) {
        return std::nullopt;
    }
    auto* body = dynamic_cast<scf::Sequence*>(loop.get_parent());
    auto* map = body == nullptr ? nullptr : dynamic_cast<scf::Map*>(body->get_parent());
    if (map == nullptr || &map->root() != body || !holds_only_blocks(loop.root())) {
        return std::nullopt;
    }
    const int at = body->index(loop);
    if (at <= 0 || static_cast<std::size_t>(at) + 1 >= body->size() ||
        body->at(at - 1).element_type() != ElementType_Block ||
        body->at(at + 1).element_type() != ElementType_Block) {
        return std::nullopt;
    }
    auto& init = static_cast<scf::Block&>(body->at(at - 1));
    auto& store = static_cast<scf::Block&>(body->at(at + 1));
    const StructuredKREL& function = builder.subject();
    // Each scalar that the store block reads is a candidate.
    for (data_flow::AccessNode* node : store.dataflow().data_nodes()) {
        const std::string scalar = node->data();
        if (node->is_constant() || !function.is_transient(scalar) ||
            dynamic_cast<const types::Scalar*>(&function.type(scalar)) == nullptr) {
            continue;
        }
        data_flow::Memlet* written = store_of(store, scalar);
        if (written == nullptr) {
            continue;
        }
        const std::string element = static_cast<const data_flow::AccessNode&>(written->dst()).data();
        const std::unique_ptr<types::IType> selected = written->result_type(function);
        if (selected == nullptr || selected->type_id() != types::TypeID::Scalar ||
            selected->primitive_type() != function.type(scalar).primitive_type() ||
            !sets_scalar_once(init, scalar, element, written->subset())) {
            continue;
        }
        Accumulator a{
            map, &loop, &init, &store, scalar, element, written->subset(), written->base_type().clone()};
        if (!confined(manager, a)) {
            continue;
        }
        // The loop's nearest loop is the map: it is the map's body's child.
        if (StrideMinimization::would_take_last_loop_outside(builder, manager, path_to(manager, loop),
                                                             a.subset)) {
            return a;
        }
    }
    return std::nullopt;
}

void redirect(scf::Block& block, const Accumulator& a) {
    data_flow::DataFlowGraph& graph = block.dataflow();
    for (data_flow::AccessNode* node : nodes_of(block, a.scalar)) {
        node->data(a.element);
        for (data_flow::Memlet& memlet : graph.in_edges(*node)) {
            memlet.set_subset(a.subset);
            memlet.set_base_type(*a.base_type);
        }
        for (data_flow::Memlet& memlet : graph.out_edges(*node)) {
            memlet.set_subset(a.subset);
            memlet.set_base_type(*a.base_type);
        }
    }
}

void rewrite(builder::StructuredKRELBuilder& builder, const Accumulator& a) {
    redirect(*a.init, a);
    redirect(*a.store, a);
    for (std::size_t k = 0; k < a.loop->root().size(); ++k) {
        redirect(static_cast<scf::Block&>(a.loop->root().at(k)), a);
    }
    if (a.loop->element_type() == ElementType_Reduce) {
        static_cast<scf::Reduce&>(*a.loop).replace_reduction_container(a.scalar, a.element);
    }
    scf::Sequence& body = a.map->root();
    for (scf::Block* block : {a.store, a.init}) {
        if (copies_onto_itself(*block, a.element)) {
            builder.remove_child(body, static_cast<std::size_t>(body.index(*block)));
        }
    }
}

}  // namespace

bool AccumulatorToElementPass::run_pass(builder::StructuredKRELBuilder& builder,
                                        analysis::AnalysisManager& analysis_manager) {
    // All found on the unchanged function, then all rewritten: one Map at most each, whose body alone a
    // rewrite edits, so that no rewrite changes what another was found on.
    std::vector<Accumulator> found;
    std::unordered_set<const scf::Map*> maps;
    const analysis::LoopAnalysis::LoopList loops = analysis_manager.get<analysis::LoopAnalysis>().loops();
    for (scf::ControlFlowNode* node : loops) {
        if (node == nullptr || !transformations::is_structured_loop(*node)) {
            continue;
        }
        std::optional<Accumulator> one =
            match(builder, analysis_manager, static_cast<scf::StructuredLoop&>(*node));
        if (one && maps.insert(one->map).second) {
            found.push_back(std::move(*one));
        }
    }
    for (const Accumulator& a : found) {
        rewrite(builder, a);
    }
    if (!found.empty()) {
        analysis_manager.invalidate_all();
    }
    return !found.empty();
}

}  // namespace krel::passes::normalization
