/*
 * Sorts the sequential For loops of a function by three verdicts and converts those that need not
 * stay sequential. run_pass asks classify about each For in pre-order, gathers the loops to
 * convert in two lists and works through these afterwards. classify goes from tests of the header
 * and body to the dependence results, then to the containers those results list, and last to the
 * induction variable; the first test that fails returns keep_for. The helpers in the unnamed
 * namespace decide the body test and the two container tests.
 */
#include "krel/passes/for_classification.h"

#include <deque>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/induction_exit_value.h"
#include "krel/analysis/loop_analysis.h"
#include "krel/analysis/loop_carried_dependency_analysis.h"
#include "krel/analysis/users.h"
#include "krel/analysis/users_view.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/library_node.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/return.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/while.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"

namespace krel::passes {

namespace {

namespace scf = structured_control_flow;
using analysis::User;

// Nothing in the body stops its iterations from running in any order or all at once: no library node
// with a side effect, no return, no break that leaves the loop itself (breaks of nested loops and
// continues only shorten one iteration).
bool classification_body_is_plain(scf::StructuredLoop& loop) {
    // Each node with whether a loop nested in the classified one encloses it.
    std::deque<std::pair<scf::ControlFlowNode*, bool>> work{{&loop.root(), false}};
    while (!work.empty()) {
        auto [node, nested] = work.front();
        work.pop_front();
        switch (node->element_type()) {
        case ElementType_Block:
            // Only side effects count here; what the block reads and writes is judged in classify
            // through the dependence results.
            for (const data_flow::LibraryNode* library :
                 static_cast<scf::Block*>(node)->dataflow().library_nodes()) {
                if (library->side_effect()) {
                    return false;
                }
            }
            break;
        case ElementType_AssignmentBlock:
        case ElementType_Continue:
            break;
        case ElementType_Break:
            // The flag travels with each entry: a break in an if directly in the body arrives with
            // false and refuses the loop, while one in a While inside the body arrives with true
            // and is accepted.
            if (!nested) {
                return false;
            }
            break;
        case ElementType_Sequence: {
            auto* sequence = static_cast<scf::Sequence*>(node);
            for (std::size_t k = 0; k < sequence->size(); ++k) {
                work.emplace_back(&sequence->at(k), nested);
            }
            break;
        }
        case ElementType_IfElse: {
            auto* if_else = static_cast<scf::IfElse*>(node);
            for (std::size_t k = 0; k < if_else->size(); ++k) {
                work.emplace_back(&if_else->at(k).first, nested);
            }
            break;
        }
        case ElementType_For:
        case ElementType_Map:
        case ElementType_Reduce:
            // From here down a break ends this inner loop, so the flag stays true for the whole
            // subtree while siblings keep their own value.
            work.emplace_back(&static_cast<scf::StructuredLoop*>(node)->root(), true);
            break;
        case ElementType_While:
            work.emplace_back(&static_cast<scf::While*>(node)->root(), true);
            break;
        // Refused at any depth, since a return leaves the classified loop however many loops
        // enclose it.
        case ElementType_Return:
            return false;
        default:
            // A node kind added to the tree needs a case above; until then the pass stops here
            // rather than accept a body it cannot judge.
            throw InvalidKRELException("Unknown control flow node type in ForClassification pass.");
        }
    }
    return true;
}

// A pointer owned by one iteration: one the generated code allocates, or one set once, inside the body,
// to a buffer of the body that the generated code allocates.
bool classification_private_pointer(const StructuredKREL& function, analysis::Users& users,
                                    const std::unordered_set<std::string>& locals,
                                    const std::string& container) {
    const auto& type = function.type(container);
    if (type.storage_type().allocation() == types::AllocationType::Managed) {
        return true;
    }
    // With no move the target is unknown, and with several the pointer could refer to different
    // buffers, so exactly one is required.
    const auto& moves = users.moves(container);
    if (moves.size() != 1) {
        return false;
    }
    const auto* node = dynamic_cast<const data_flow::AccessNode*>(moves.front()->element());
    if (node == nullptr) {
        return false;
    }
    const data_flow::DataFlowGraph& graph = node->get_parent();
    // Guards the begin() below, which must not be dereferenced when the node has no incoming edge.
    if (graph.in_edges(*node).size() == 0) {
        return false;
    }
    const auto* buffer = dynamic_cast<const data_flow::AccessNode*>(&graph.in_edges(*node).begin()->src());
    // The buffer must be local to the body as well: a pointer private to the iteration would still
    // reach shared memory if its buffer lived outside.
    return buffer != nullptr && locals.count(buffer->data()) > 0 &&
           function.type(buffer->data()).storage_type().allocation() != types::AllocationType::Unmanaged;
}

// A scalar of the caller that every iteration sets to the same integer constant and none reads.
bool classification_constant_scalar(const StructuredKREL& function, analysis::UsersView& body,
                                    const std::string& container) {
    if (function.type(container).type_id() != types::TypeID::Scalar) {
        return false;
    }
    // With a single write and no read, the order of iterations cannot show: flag = 1 leaves 1
    // whichever iteration runs last.
    const std::vector<User*> writes = body.writes(container);
    if (writes.size() != 1 || !body.reads(container).empty()) {
        return false;
    }
    // A write made through an access node is refused here, even if it stores a constant.
    const auto* assignment = dynamic_cast<const scf::AssignmentBlock*>(writes.front()->element());
    if (assignment == nullptr) {
        return false;
    }
    const auto value = assignment->assignments().find(symbolic::symbol(container));
    // The value must be a literal integer; flag = i would leave a result that depends on which
    // iteration finished last.
    return value != assignment->assignments().end() && symcore::is_a<symcore::Integer>(*value->second);
}

}  // namespace

int ForClassificationPass::classify(builder::StructuredKRELBuilder& builder,
                                    analysis::AnalysisManager& analysis_manager, scf::For& loop,
                                    std::vector<scf::ReductionInfo>& reductions) {
    // Cleared before the first return, so keep_for and to_map hand back an empty list even if the
    // caller passes a used one.
    reductions.clear();
    // The body walk comes last because it can throw; a loop refused by an earlier test never
    // reaches it.
    if (!loop.is_monotonic() ||
        analysis_manager.get<analysis::LoopAnalysis>().loop_info(&loop).has_side_effects ||
        !classification_body_is_plain(loop)) {
        return keep_for;
    }
    auto& dependences = analysis_manager.get<analysis::LoopCarriedDependencyAnalysis>();
    // Without a result nothing is known about the loop's dependences.
    if (!dependences.available(loop)) {
        return keep_for;
    }
    std::set<std::string> reduced;
    for (const scf::ReductionInfo& reduction : dependences.reductions(loop)) {
        reduced.insert(reduction.container);
    }
    const bool reduction_only = dependences.is_reduction_only(loop);
    // Reductions excuse a hazard only when is_reduction_only holds for the whole loop; a sum
    // beside another carried hazard keeps the For.
    if (!reduction_only && dependences.has_loop_carried_hazard(loop)) {
        return keep_for;
    }

    const StructuredKREL& function = builder.subject();
    auto& users = analysis_manager.get<analysis::Users>();
    // Limited to the body, so a read after the loop does not disqualify a constant scalar: it
    // finds the same constant in any order.
    analysis::UsersView body(users, loop.root());
    const std::unordered_set<std::string> locals = users.locals(loop.root());
    for (const auto& [container, info] : dependences.dependencies(loop)) {
        if (reduced.count(container) > 0) {
            continue;
        }
        if (locals.count(container) > 0) {
            // A local that is not a pointer passes at once, but a local pointer may still lead to
            // shared memory and needs the ownership test.
            if (function.type(container).type_id() == types::TypeID::Pointer &&
                !classification_private_pointer(function, users, locals, container)) {
                return keep_for;
            }
        } else if (!classification_constant_scalar(function, body, container)) {
            return keep_for;
        }
    }
    // A sequential loop counting i from 0 while i < 10 in steps of 1 leaves i at 10; a possible
    // later read of that value keeps the For.
    if (locals.count(loop.indvar()->get_name()) > 0 ||
        analysis::exit_value_may_be_read(analysis_manager, loop)) {
        return keep_for;
    }
    if (reduction_only) {
        reductions = dependences.reductions(loop);
        return to_reduce;
    }
    return to_map;
}

bool ForClassificationPass::run_pass(builder::StructuredKRELBuilder& builder,
                                     analysis::AnalysisManager& analysis_manager) {
    std::vector<scf::For*> maps;
    std::vector<std::pair<scf::For*, std::vector<scf::ReductionInfo>>> reduces;
    // Conversion waits until this walk ends, so the loop list and the cached analyses still
    // describe the tree while classify uses them.
    for (scf::ControlFlowNode* node : analysis_manager.get<analysis::LoopAnalysis>().loops_in_pre_order()) {
        if (node->element_type() != ElementType_For) {
            continue;
        }
        auto& loop = static_cast<scf::For&>(*node);
        std::vector<scf::ReductionInfo> reductions;
        const int verdict = classify(builder, analysis_manager, loop, reductions);
        if (verdict == to_map) {
            maps.push_back(&loop);
        } else if (verdict == to_reduce) {
            reduces.emplace_back(&loop, std::move(reductions));
        }
    }
    // Pre-order puts an outer loop before the inner ones in this list, so pointers to inner loops
    // must survive its conversion. The cast requires each loop to stand directly in a Sequence.
    for (scf::For* loop : maps) {
        builder.convert_for(static_cast<scf::Sequence&>(*loop->get_parent()), *loop);
    }
    for (auto& [loop, reductions] : reduces) {
        builder.convert_for_to_reduce(static_cast<scf::Sequence&>(*loop->get_parent()), *loop, reductions);
    }
    return !maps.empty() || !reduces.empty();
}

}  // namespace krel::passes
