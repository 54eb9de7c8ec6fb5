#include "krel/passes/iterator_to_indvar.h"

#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/dominance_analysis.h"
#include "krel/analysis/users.h"
#include "krel/analysis/users_view.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/types/pointer.h"
#include "krel/passes/primitive_width.h"

namespace krel::passes {

namespace scf = structured_control_flow;

namespace iterator_detail {

// A pointer to a scalar of the given width in bits (any width when 0), or to a byte when `bytes`.
bool points_to_scalar(const types::IType& type, unsigned width, bool bytes) {
    if (type.type_id() != types::TypeID::Pointer) {
        return false;
    }
    const auto& pointer = static_cast<const types::Pointer&>(type);
    if (!pointer.has_pointee_type() || pointer.pointee_type().type_id() != types::TypeID::Scalar) {
        return false;
    }
    const types::PrimitiveType pointee = pointer.pointee_type().primitive_type();
    if (bytes) {
        return pointee == types::PrimitiveType::UInt8 || pointee == types::PrimitiveType::Int8;
    }
    return primitive_bit_width(pointee) == width;
}

// The memlet accesses one element of the given width at offset 0 through the pointer.
bool is_offset_zero_access(const data_flow::Memlet& memlet, unsigned width) {
    return memlet.subset().size() == 1 && symbolic::eq(memlet.subset().front(), symbolic::zero()) &&
           points_to_scalar(memlet.base_type(), width, false);
}

bool mentions_written(const symbolic::Expression& e, const analysis::UsersView& view,
                      const std::string& indvar) {
    for (const symbolic::Symbol& atom : symbolic::atoms(e)) {
        if (atom->get_name() == indvar || !view.writes(atom->get_name()).empty()) {
            return true;
        }
    }
    return false;
}

// Every use of the pointer outside the loop body comes before the loop on every path: it lies in a
// child, standing before the loop, of the loop's sequence or of a sequence around it, and no loop
// around this one brings control back to such a use after the loop has run. Read off the tree, so
// that each test costs the pointer's own uses rather than a walk of the whole function.
bool used_only_before(analysis::Users& users, const analysis::UsersView& view, const std::string& pointer,
                      const scf::StructuredLoop& loop) {
    // The position, in each sequence around the loop, of the child that holds it.
    std::unordered_map<const scf::ControlFlowNode*, int> position;
    for (const scf::ControlFlowNode* node = &loop; node->get_parent() != nullptr; node = node->get_parent()) {
        const scf::ControlFlowNode* parent = node->get_parent();
        const ElementType type = parent->element_type();
        if (type == ElementType_For || type == ElementType_Map || type == ElementType_Reduce ||
            type == ElementType_While) {
            return users.uses(pointer).size() == view.uses(pointer).size();
        }
        if (type == ElementType_Sequence) {
            position.emplace(parent, static_cast<const scf::Sequence*>(parent)->index(*node));
        }
    }
    const auto inside = view.uses(pointer);
    const std::unordered_set<const analysis::User*> body_uses(inside.begin(), inside.end());
    for (const analysis::User* use : users.uses(pointer)) {
        if (body_uses.count(use) > 0) {
            continue;
        }
        bool before = false;
        for (const scf::ControlFlowNode* node = analysis::Users::scope(use); node != nullptr;
             node = node->get_parent()) {
            const auto found =
                node->get_parent() == nullptr ? position.end() : position.find(node->get_parent());
            if (found != position.end()) {
                before = static_cast<const scf::Sequence*>(node->get_parent())->index(*node) < found->second;
                break;
            }
        }
        if (!before) {
            return false;
        }
    }
    return true;
}

}  // namespace iterator_detail

IteratorToIndvar::IteratorToIndvar(builder::StructuredKRELBuilder& builder,
                                   analysis::AnalysisManager& analysis_manager)
    : NonStoppingStructuredKRELVisitor(builder, analysis_manager) {}

bool IteratorToIndvar::accept(scf::For& loop) {
    namespace itd = iterator_detail;
    if (!loop.is_contiguous()) {
        return false;
    }
    auto& users = analysis_manager_.get<analysis::Users>();
    const analysis::UsersView view(users, loop.root());
    // The iteration number i - init needs an init that keeps its value through the loop.
    if (itd::mentions_written(loop.init(), view, loop.indvar()->get_name())) {
        return false;
    }
    const auto moves = view.moves();
    if (moves.size() != 1) {
        return false;
    }
    analysis::User& advance = *moves.front();
    const std::string& pointer = advance.container();
    const auto* destination = dynamic_cast<const data_flow::AccessNode*>(advance.element());
    if (destination == nullptr) {
        return false;
    }
    const data_flow::DataFlowGraph& graph = destination->get_parent();
    // Once per iteration: the advance stands directly in the body, not in a branch or an inner loop.
    auto* block = dynamic_cast<scf::Block*>(const_cast<Element*>(graph.get_parent()));
    if (block == nullptr || loop.root().index(*block) < 0) {
        return false;
    }
    const data_flow::Memlet* step = graph.in_edge_if_single(*destination);
    if (step == nullptr || step->type() != data_flow::MemletType::Reference ||
        graph.out_degree(*destination) != 0) {
        return false;
    }
    const auto* source = dynamic_cast<const data_flow::AccessNode*>(&step->src());
    if (source == nullptr || source->is_constant() || source->data() != pointer ||
        graph.in_degree(*source) != 0 || graph.out_degree(*source) != 1) {
        return false;
    }
    if (step->subset().size() != 1 || !symcore::is_a<symcore::Integer>(*step->subset().front())) {
        return false;
    }
    const auto& offset = symcore::down_cast<const symcore::Integer&>(*step->subset().front());
    if (!offset.is_small() || offset.small() <= 0 || offset.small() > 0x7fffffff) {
        return false;
    }
    const long bytes = offset.small();
    if (!itd::points_to_scalar(step->base_type(), 0, true)) {
        return false;
    }

    auto& dominance = analysis_manager_.get<analysis::DominanceAnalysis>();
    std::vector<data_flow::Memlet*> accesses;
    for (analysis::User* use : view.uses(pointer)) {
        if (use == &advance || (use->element() == source && use->use() == analysis::Use::VIEW)) {
            continue;
        }
        auto* node = dynamic_cast<data_flow::AccessNode*>(use->element());
        if (node == nullptr || !dominance.post_dominates(advance, *use)) {
            return false;
        }
        data_flow::DataFlowGraph& node_graph = node->get_parent();
        if (use->use() == analysis::Use::READ) {
            for (data_flow::Memlet& memlet : node_graph.out_edges(*node)) {
                if (!itd::is_offset_zero_access(memlet, static_cast<unsigned>(8 * bytes))) {
                    return false;
                }
                accesses.push_back(&memlet);
            }
        } else if (use->use() == analysis::Use::WRITE) {
            for (data_flow::Memlet& memlet : node_graph.in_edges(*node)) {
                if (!itd::is_offset_zero_access(memlet, static_cast<unsigned>(8 * bytes))) {
                    return false;
                }
                accesses.push_back(&memlet);
            }
        } else {
            return false;
        }
    }
    // After the rewrite the pointer stays where the loop found it: nothing may look at it afterwards.
    if (!itd::used_only_before(users, view, pointer, loop)) {
        return false;
    }

    const std::vector<symbolic::Expression> index{symbolic::sub(loop.indvar(), loop.init())};
    for (data_flow::Memlet* memlet : accesses) {
        memlet->set_subset(index);
    }
    builder_.remove_memlet(*block, *step);
    builder_.remove_node(*block, *destination);
    builder_.remove_node(*block, *source);
    // The cached analyses stay for the rest of the walk: loops are visited before the loops inside them,
    // the advance stood directly in this body, so what the later loops' tests read (their own bodies'
    // uses, order and dominance) is as it was. Pass::run drops them after the run.
    return true;
}

}  // namespace krel::passes
