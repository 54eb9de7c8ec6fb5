#include "krel/targets/gpu/kernel_thread_guards.h"

#include <stdexcept>
#include <vector>

#include "krel/analysis/users.h"
#include "krel/analysis/users_view.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/while.h"
#include "krel/ir/types/array.h"
#include "krel/library_nodes/vocabulary.h"

namespace krel::gpu {

namespace scf = structured_control_flow;

namespace {

using Node = scf::ControlFlowNode;
using Names = std::unordered_set<std::string>;

// What a node holds, for the placement.
struct Summary {
    // The axes the loops inside it spread over.
    ThreadAxes within = 0;
    // A barrier or a reduction that combines across threads: every thread must reach it.
    bool synchronizes = false;
    // Some statement inside it writes what its thread does not hold alone.
    bool shared_write = false;
};

// What one statement (a node with no nodes inside) does, for the check.
struct Statement {
    Node* node = nullptr;
    // The containers it uses and those it writes that are not its thread's alone; accumulations into a
    // reduction's partial left out (the reduction's own combine reaches the container).
    Names used, written;
};

// The nodes directly inside a node: a sequence's children, a branch's cases, a loop's body; none for a
// statement.
std::vector<Node*> inner_nodes(Node& node) {
    std::vector<Node*> inner;
    if (auto* sequence = dynamic_cast<scf::Sequence*>(&node)) {
        for (std::size_t k = 0; k < sequence->size(); ++k) {
            inner.push_back(&sequence->at(k));
        }
    } else if (auto* branch = dynamic_cast<scf::IfElse*>(&node)) {
        for (std::size_t k = 0; k < branch->size(); ++k) {
            inner.push_back(&branch->at(k).first);
        }
    } else if (auto* loop = dynamic_cast<scf::StructuredLoop*>(&node)) {
        inner.push_back(&loop->root());
    } else if (auto* repeat = dynamic_cast<scf::While*>(&node)) {
        inner.push_back(&repeat->root());
    }
    return inner;
}

bool is_statement(Node& node) {
    return dynamic_cast<scf::Sequence*>(&node) == nullptr && dynamic_cast<scf::IfElse*>(&node) == nullptr &&
           dynamic_cast<scf::StructuredLoop*>(&node) == nullptr &&
           dynamic_cast<scf::While*>(&node) == nullptr;
}

bool is_barrier(scf::Block& block) {
    for (const data_flow::LibraryNode* node : block.dataflow().library_nodes()) {
        if (node->code().value() == data_flow::LibraryNodeType_BarrierLocal.value()) {
            return true;
        }
    }
    return false;
}

std::string loop_label(const scf::StructuredLoop& loop) {
    return "loop #" + std::to_string(loop.element_id()) + " (" + loop.indvar()->get_name() + ")";
}

// A loop by its id and variable, a statement by the innermost loop that holds it.
std::string node_label(Node& node) {
    if (auto* loop = dynamic_cast<scf::StructuredLoop*>(&node)) {
        return loop_label(*loop);
    }
    for (Node* at = node.get_parent(); at != nullptr; at = at->get_parent()) {
        if (auto* loop = dynamic_cast<scf::StructuredLoop*>(at)) {
            return "a statement of " + loop_label(*loop);
        }
    }
    return "statement #" + std::to_string(node.element_id());
}

class GuardPlanner {
public:
    GuardPlanner(analysis::AnalysisManager& manager, scf::StructuredLoop& kernel,
                 const KernelThreads& threads, const std::string& label)
        : users_(manager.get<analysis::Users>()), kernel_(kernel), threads_(threads), label_(label) {}

    ThreadGuards plan() {
        Names shadowed = reduced_containers(kernel_);
        if (auto* reduce = dynamic_cast<scf::Reduce*>(&kernel_)) {
            reductions_.push_back(reduce);
        }
        summarize(kernel_.root(), shadowed);
        place(kernel_.root(), threads_.spreads(kernel_));
        check();
        return guards_;
    }

private:
    static Names reduced_containers(Node& node) {
        Names names;
        if (auto* reduce = dynamic_cast<scf::Reduce*>(&node)) {
            for (const scf::ReductionInfo& reduction : reduce->reductions()) {
                names.insert(reduction.container);
            }
        }
        return names;
    }

    // The node's summary and those of the nodes inside it; `shadowed` are the containers whose name
    // means a reduction's partial here.
    Summary summarize(Node& node, const Names& shadowed) {
        if (is_statement(node)) {
            return summaries_[&node] = summarize_statement(node, shadowed);
        }
        Summary summary;
        Names inner = shadowed;
        if (auto* loop = dynamic_cast<scf::StructuredLoop*>(&node)) {
            const Names reduced = reduced_containers(*loop);
            inner.insert(reduced.begin(), reduced.end());
            summary.within |= threads_.spreads(*loop);
            if (auto* reduce = dynamic_cast<scf::Reduce*>(loop)) {
                summary.synchronizes = threads_.synchronizes(*reduce);
                reductions_.push_back(reduce);
            }
        }
        for (Node* part : inner_nodes(node)) {
            const Summary summarized = summarize(*part, inner);
            summary.within |= summarized.within;
            summary.synchronizes = summary.synchronizes || summarized.synchronizes;
            summary.shared_write = summary.shared_write || summarized.shared_write;
        }
        return summaries_[&node] = summary;
    }

    Summary summarize_statement(Node& node, const Names& shadowed) {
        Summary summary;
        auto* block = dynamic_cast<scf::Block*>(&node);
        summary.synchronizes = block != nullptr && is_barrier(*block);
        Statement statement;
        statement.node = &node;
        std::vector<analysis::User*> uses;
        try {
            uses = analysis::UsersView(users_, node).uses();
        } catch (const std::out_of_range&) {
            // A jump or a node the analysis never reaches uses nothing.
        }
        for (const analysis::User* user : uses) {
            const std::string& container = user->container();
            const bool partial = shadowed.count(container) > 0;
            const bool writes = user->use() != analysis::Use::READ;
            if (writes && (partial || threads_.private_containers.count(container) == 0)) {
                summary.shared_write = true;
            }
            if (partial) {
                continue;
            }
            statement.used.insert(container);
            if (writes && threads_.private_containers.count(container) == 0) {
                statement.written.insert(container);
            }
        }
        statements_.push_back(std::move(statement));
        return summary;
    }

    // Guards the highest nodes below `node` that need one, with `covered` the axes spread over around it.
    void place(Node& node, ThreadAxes covered) {
        const ThreadAxes uncovered = threads_.launch & ~covered;
        const Summary& summary = summaries_.at(&node);
        if (uncovered == 0 || !summary.shared_write) {
            return;
        }
        // A loop is guarded along the axes left once its own are taken, where nothing inside it spreads.
        auto* sequence = dynamic_cast<scf::Sequence*>(&node);
        auto* own = dynamic_cast<scf::StructuredLoop*>(&node);
        const ThreadAxes guard = uncovered & ~(own != nullptr ? threads_.spreads(*own) : 0);
        if (sequence == nullptr && guard != 0 && (summary.within & guard) == 0 && !summary.synchronizes) {
            guards_[&node] = guard;
            return;
        }
        if (is_statement(node)) {
            throw InvalidKRELException(
                label_ + ": " + node_label(node) +
                " waits at a barrier and writes shared data: run once per thread along " +
                threads_.axis_names(uncovered) + ", it would write it several times");
        }
        for (Node* part : inner_nodes(node)) {
            place(*part, own != nullptr ? covered | threads_.spreads(*own) : covered);
        }
    }

    // The guard around the node, or around a node that holds it.
    ThreadAxes guard_around(Node& node) const {
        for (Node* at = &node; at != nullptr && at != &kernel_; at = at->get_parent()) {
            const auto found = guards_.find(at);
            if (found != guards_.end()) {
                return found->second;
            }
        }
        return 0;
    }

    static bool inside(Node& node, Node& outer) {
        for (Node* at = &node; at != nullptr; at = at->get_parent()) {
            if (at == &outer) {
                return true;
            }
        }
        return false;
    }

    // A guarded node's writes reach other threads only through a barrier: refused where a statement, or a
    // reduction's delivery, uses them on threads that do not run the guarded node.
    void check() {
        for (const auto& [guarded, axes] : guards_) {
            Node& s = *const_cast<Node*>(guarded);
            Names written;
            for (const Statement& statement : statements_) {
                if (inside(*statement.node, s)) {
                    written.insert(statement.written.begin(), statement.written.end());
                }
            }
            for (scf::Reduce* reduce : reductions_) {
                if (inside(*reduce, s)) {
                    const Names reduced = reduced_containers(*reduce);
                    written.insert(reduced.begin(), reduced.end());
                }
            }
            for (const Statement& statement : statements_) {
                if (!inside(*statement.node, s)) {
                    check_user(s, axes, written, *statement.node, statement.used,
                               guard_around(*statement.node));
                }
            }
            for (scf::Reduce* reduce : reductions_) {
                if (!inside(*reduce, s)) {
                    const ThreadAxes delivering =
                        threads_.synchronizes(*reduce) ? uncovered_axes(kernel_, *reduce, threads_) : 0;
                    const ThreadAxes zero =
                        guard_around(*reduce) | delivering | threads_.leader_axes(*reduce);
                    check_user(s, axes, written, *reduce, reduced_containers(*reduce), zero);
                }
            }
        }
    }

    void check_user(Node& guarded, ThreadAxes axes, const Names& written, Node& user, const Names& used,
                    ThreadAxes zero) const {
        const ThreadAxes others = axes & ~zero;
        if (others == 0) {
            return;
        }
        for (const std::string& container : used) {
            if (written.count(container) > 0) {
                throw InvalidKRELException(label_ + ": " + node_label(guarded) + " writes " + container +
                                           " only on the threads at index 0 along " +
                                           threads_.axis_names(axes) + ", and " + node_label(user) +
                                           " uses it on the others along " + threads_.axis_names(others) +
                                           "; no barrier orders them");
            }
        }
    }

    analysis::Users& users_;
    scf::StructuredLoop& kernel_;
    const KernelThreads& threads_;
    const std::string& label_;
    std::unordered_map<const Node*, Summary> summaries_;
    std::vector<Statement> statements_;
    std::vector<scf::Reduce*> reductions_;
    ThreadGuards guards_;
};

// The axes the loops inside the node spread over.
ThreadAxes axes_within(Node& node, const KernelThreads& threads) {
    ThreadAxes axes = 0;
    if (auto* loop = dynamic_cast<scf::StructuredLoop*>(&node)) {
        axes |= threads.spreads(*loop);
    }
    for (Node* part : inner_nodes(node)) {
        axes |= axes_within(*part, threads);
    }
    return axes;
}

}  // namespace

bool held_by_each_thread(const types::IType& type) {
    if (type.storage_type().value() == types::StorageType::NV_Shared().value()) {
        return false;
    }
    switch (type.type_id()) {
    case types::TypeID::Scalar:
        return true;
    case types::TypeID::Array:
        return held_by_each_thread(static_cast<const types::Array&>(type).element_type());
    case types::TypeID::Pointer:
        return type.storage_type().allocation() == types::AllocationType::Managed;
    default:
        return false;
    }
}

ThreadGuards plan_thread_guards(analysis::AnalysisManager& manager, scf::StructuredLoop& kernel,
                                const KernelThreads& threads, const std::string& label) {
    return GuardPlanner(manager, kernel, threads, label).plan();
}

ThreadAxes uncovered_axes(scf::StructuredLoop& kernel, scf::ControlFlowNode& node,
                          const KernelThreads& threads) {
    ThreadAxes covered = axes_within(node, threads);
    for (Node* at = node.get_parent(); at != nullptr; at = at->get_parent()) {
        if (auto* loop = dynamic_cast<scf::StructuredLoop*>(at)) {
            covered |= threads.spreads(*loop);
        }
        if (at == &kernel) {
            break;
        }
    }
    return threads.launch & ~covered;
}

}  // namespace krel::gpu
