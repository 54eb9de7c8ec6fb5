#include "krel/targets/gpu/kernel_thread_guards.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <vector>

#include "krel/analysis/users.h"
#include "krel/analysis/users_view.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/stable_sort.h"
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

// One access of a container that other threads of the kernel reach.
struct Access {
    bool write = false;
    // The indices it touches; none known for a reduction's delivery.
    std::vector<std::vector<symbolic::Expression>> subsets;
    bool known = true;
};

// A statement (a node with no nodes inside), or a reduction's delivery of its results, with what it
// touches that its thread does not hold alone; accumulations into a reduction's partial left out (the
// reduction's own combine reaches the container).
struct Event {
    Node* node = nullptr;
    bool delivery = false;
    std::map<std::string, std::vector<Access>> accesses;
    // The axes along which only the threads at index 0 run it, once placed.
    ThreadAxes zero = 0;
};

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

    ThreadPlan plan() {
        Names shadowed = reduced_containers(kernel_);
        if ((threads_.spreads(kernel_) & threads_.block_axes) != 0) {
            varying_.insert(kernel_.indvar()->get_name());
        }
        summarize(kernel_.root(), shadowed);
        place(kernel_.root(), threads_.spreads(kernel_));
        for (Event& event : events_) {
            event.zero = guard_around(*event.node);
            if (event.delivery) {
                auto& reduce = static_cast<scf::Reduce&>(*event.node);
                const ThreadAxes delivering =
                    threads_.synchronizes(reduce) ? uncovered_axes(kernel_, reduce, threads_) : 0;
                event.zero |= delivering | threads_.leader_axes(reduce);
            }
        }
        hold_private_values();
        order();
        if (threads_.block_axes != 0) {
            hold_program_barriers();
        }
        bound_lifted(kernel_);
        return {guards_, barriers_, lifted_, bounds_};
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
            indvars_.insert(loop->indvar()->get_name());
            if ((threads_.spreads(*loop) & threads_.block_axes) != 0) {
                varying_.insert(loop->indvar()->get_name());
            }
            if (auto* reduce = dynamic_cast<scf::Reduce*>(loop)) {
                summary.synchronizes = threads_.synchronizes(*reduce);
                // A result delivered into an enclosing reduction's partial stays with the reductions.
                Event delivery;
                delivery.node = reduce;
                delivery.delivery = true;
                for (const std::string& container : reduced) {
                    if (shadowed.count(container) == 0) {
                        Access access;
                        access.write = true;
                        access.known = false;
                        delivery.accesses[container].push_back(std::move(access));
                    }
                }
                if (!delivery.accesses.empty()) {
                    deliveries_.push_back(std::move(delivery));
                }
            }
        }
        for (Node* part : inner_nodes(node)) {
            const Summary summarized = summarize(*part, inner);
            summary.within |= summarized.within;
            summary.synchronizes = summary.synchronizes || summarized.synchronizes;
            summary.shared_write = summary.shared_write || summarized.shared_write;
        }
        // A delivery follows what the reduction's body did, in program order.
        if (!deliveries_.empty() && deliveries_.back().node == &node) {
            events_.push_back(std::move(deliveries_.back()));
            deliveries_.pop_back();
        }
        return summaries_[&node] = summary;
    }

    Summary summarize_statement(Node& node, const Names& shadowed) {
        Summary summary;
        auto* block = dynamic_cast<scf::Block*>(&node);
        summary.synchronizes = block != nullptr && is_barrier(*block);
        Event event;
        event.node = &node;
        std::vector<analysis::User*> uses;
        try {
            uses = analysis::UsersView(users_, node).uses();
        } catch (const std::out_of_range&) {
            // A jump or a node the analysis never reaches uses nothing.
        }
        if (summary.synchronizes && uses.empty()) {
            plain_barriers_.insert(&node);
        }
        if (summary.synchronizes) {
            program_barriers_.push_back(&node);
        }
        for (const analysis::User* user : uses) {
            const std::string& container = user->container();
            const bool partial = shadowed.count(container) > 0;
            const bool writes = user->use() != analysis::Use::READ;
            const bool own = threads_.private_containers.count(container) > 0;
            if (writes) {
                written_.insert(container);
            }
            if (own) {
                private_uses_[container].push_back({&node, writes});
            }
            if (writes && (partial || !own)) {
                summary.shared_write = true;
            }
            if (partial || own) {
                continue;
            }
            Access access;
            access.write = writes;
            access.subsets = user->subsets();
            event.accesses[container].push_back(std::move(access));
        }
        if (!event.accesses.empty()) {
            events_.push_back(std::move(event));
        }
        return summary;
    }

    // A value each thread holds for itself exists only on the threads that wrote it: one written on index
    // 0 alone along some axes (a guarded statement, a reduction's accumulation or its delivery) is not
    // there for the threads off it, so no statement that those threads run may read it.
    void hold_private_values() const {
        for (const auto& [container, uses] : private_uses_) {
            const std::vector<PrivateUse>& all = uses;
            const auto check = [&](Node& writer, ThreadAxes zero) {
                for (const PrivateUse& use : all) {
                    const ThreadAxes left = zero & ~guard_around(*use.node);
                    if (use.write || left == 0 || inside(*use.node, writer)) {
                        continue;
                    }
                    throw InvalidKRELException(label_ + ": " + node_label(writer) + " writes " + container +
                                               ", which each thread holds for itself, only on the threads at "
                                               "index 0 along " +
                                               threads_.axis_names(left) + ", and " + node_label(*use.node) +
                                               " reads it on the others");
                }
            };
            for (const PrivateUse& use : all) {
                if (use.write && guard_around(*use.node) != 0) {
                    check(*use.node, guard_around(*use.node));
                }
            }
            for (const Event& event : events_) {
                if (event.delivery && event.zero != 0 && event.accesses.count(container) > 0) {
                    check(*event.node, event.zero);
                }
            }
        }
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

    static bool inside(const Node& node, const Node& outer) {
        for (const Node* at = &node; at != nullptr; at = at->get_parent()) {
            if (at == &outer) {
                return true;
            }
        }
        return false;
    }

    // The nodes from the node up to the kernel, both included.
    std::vector<Node*> path(Node& node) const {
        std::vector<Node*> nodes;
        for (Node* at = &node; at != nullptr; at = at->get_parent()) {
            nodes.push_back(at);
            if (at == &kernel_) {
                break;
            }
        }
        return nodes;
    }

    // The loop around the event (a delivery: around its reduction) that spreads it along the axis.
    scf::StructuredLoop* spreading(const Event& event, ThreadAxes axis) const {
        Node* start = event.delivery ? event.node->get_parent() : event.node;
        for (Node* at : path(*start)) {
            auto* loop = dynamic_cast<scf::StructuredLoop*>(at);
            if (loop != nullptr && (threads_.spreads(*loop) & axis) != 0) {
                return loop;
            }
        }
        return nullptr;
    }

    // Iteration k of both loops runs on the same thread.
    bool same_units(const scf::StructuredLoop& a, const scf::StructuredLoop& b) const {
        return threads_.spreads(a) == threads_.spreads(b) && symbolic::eq(a.init(), b.init()) &&
               symbolic::eq(a.update(), symbolic::subs(b.update(), b.indvar(), a.indvar())) &&
               (!threads_.same_units || threads_.same_units(a, b));
    }

    // The axes along which the two events may touch the container on different threads. Both in one
    // pass of a loop that spreads them along an axis touch an element in one iteration of it (a map's
    // iterations share nothing), so on one thread; across passes of `carrier` (the outermost loop of
    // the kernel that each thread runs in order around both; null within one pass of all) and in two
    // loops of one spread, the thread is the same only where both touch the same indices of the same
    // iteration.
    ThreadAxes apart(const Event& a, const Event& b, const std::string& container, Node* carrier) const {
        ThreadAxes differ = 0, matched = 0;
        symbolic::ExpressionMap renamed;
        Names allowed;
        std::vector<const scf::StructuredLoop*> loops;
        for (ThreadAxes axis = 1; axis <= threads_.launch; axis <<= 1) {
            if ((threads_.launch & axis) == 0) {
                continue;
            }
            scf::StructuredLoop* first = spreading(a, axis);
            scf::StructuredLoop* second = spreading(b, axis);
            if (first == nullptr || second == nullptr) {
                if (first != nullptr || second != nullptr || (a.zero & b.zero & axis) == 0) {
                    differ |= axis;
                }
                continue;
            }
            if (first == second && (carrier == nullptr || !inside(*first, *carrier))) {
                continue;
            }
            if (!same_units(*first, *second)) {
                differ |= axis;
                continue;
            }
            matched |= axis;
            loops.push_back(first);
            loops.push_back(second);
            allowed.insert(first->indvar()->get_name());
            if (first != second) {
                renamed[second->indvar()] = first->indvar();
            }
        }
        if (matched == 0 || same_indices(a, b, container, renamed, allowed, loops, carrier)) {
            return differ;
        }
        return differ | matched;
    }

    // Every pair of accesses of the container, one of them a write, touches the same indices once the
    // second event's loop variables are renamed, and the indices and the loops' starts use nothing that
    // differs between the two events beyond them.
    bool same_indices(const Event& a, const Event& b, const std::string& container,
                      const symbolic::ExpressionMap& renamed, Names allowed,
                      const std::vector<const scf::StructuredLoop*>& loops, Node* carrier) const {
        // The variables of loops around both that every thread runs in step.
        for (Node* at : path(*a.node)) {
            auto* loop = dynamic_cast<scf::StructuredLoop*>(at);
            if (loop != nullptr && inside(*b.node, *loop) &&
                (carrier == nullptr || !inside(*loop, *carrier) || loop == carrier)) {
                if (loop != carrier) {
                    allowed.insert(loop->indvar()->get_name());
                }
            }
        }
        const auto fits = [&](const symbolic::Expression& index) {
            for (const symbolic::Symbol& atom : symbolic::atoms(index)) {
                const std::string& name = atom->get_name();
                if (allowed.count(name) == 0 && (indvars_.count(name) > 0 || written_.count(name) > 0)) {
                    return false;
                }
            }
            return true;
        };
        for (const scf::StructuredLoop* loop : loops) {
            if (!fits(loop->init())) {
                return false;
            }
        }
        const std::vector<Access>& first = a.accesses.at(container);
        const std::vector<Access>& second = b.accesses.at(container);
        for (const Access& x : first) {
            for (const Access& y : second) {
                if (!x.write && !y.write) {
                    continue;
                }
                // A use of the whole container (a library call) has no indices to compare.
                if (!x.known || !y.known || x.subsets.empty() || x.subsets.size() != y.subsets.size()) {
                    return false;
                }
                for (std::size_t s = 0; s < x.subsets.size(); ++s) {
                    auto theirs = y.subsets[s];
                    for (symbolic::Expression& index : theirs) {
                        for (const auto& [from, to] : renamed) {
                            index = symbolic::subs(index, from, to);
                        }
                    }
                    if (!std::all_of(x.subsets[s].begin(), x.subsets[s].end(), fits) ||
                        !std::all_of(theirs.begin(), theirs.end(), fits) ||
                        !symbolic::all_eq(x.subsets[s], theirs)) {
                        return false;
                    }
                }
            }
        }
        return true;
    }

    // Where a barrier must stand: before one of the children lo + 1 .. hi of the sequence, or (around a
    // loop's passes) before one of 0 .. lo or hi + 1 .. its end.
    struct Need {
        scf::Sequence* sequence = nullptr;
        std::size_t lo = 0, hi = 0;
        bool wraps = false;
        std::string why;
    };

    // Every pair of events that touch a container on different threads of a block, one of them writing,
    // gets a barrier between them; refused where none can stand there.
    void order() {
        std::vector<Need> needs;
        for (std::size_t i = 0; i < events_.size(); ++i) {
            for (std::size_t j = i; j < events_.size(); ++j) {
                for (const auto& [container, accesses] : events_[i].accesses) {
                    const auto found = events_[j].accesses.find(container);
                    if (found == events_[j].accesses.end() || !(writes(accesses) || writes(found->second))) {
                        continue;
                    }
                    pair_needs(events_[i], events_[j], container, needs);
                }
            }
        }
        krel::stable_sort(needs.begin(), needs.end(),
                          [](const Need& x, const Need& y) { return !x.wraps && (y.wraps || x.hi < y.hi); });
        for (const Need& need : needs) {
            const auto met = [&](std::size_t at) {
                return need.wraps ? (at <= need.lo || at > need.hi) : (at > need.lo && at <= need.hi);
            };
            bool done = false;
            for (std::size_t at = 0; at < need.sequence->size() && !done; ++at) {
                Node& child = need.sequence->at(at);
                done = (barriers_.count(&child) > 0 && met(at)) ||
                       (plain_barriers_.count(&child) > 0 && met(at) && met(at + 1));
            }
            if (done) {
                continue;
            }
            std::vector<const scf::StructuredLoop*> lifts;
            const std::string divergent = divergence(*need.sequence, lifts);
            const std::size_t at = need.wraps ? need.lo : need.hi;
            if (!divergent.empty()) {
                throw InvalidKRELException(need.why + "; a barrier before " +
                                           node_label(need.sequence->at(at)) + " would stand " + divergent +
                                           ", which not every thread of the block reaches");
            }
            lifted_.insert(lifts.begin(), lifts.end());
            barriers_.insert(&need.sequence->at(at));
        }
    }

    // The program's own barriers stand where every thread of the block comes, or the bounds guards of the
    // maps around them move off them; a barrier that shares its statement with other work cannot leave
    // that work inside a guard. (A reduction that combines at barriers refuses such a guard itself.)
    void hold_program_barriers() {
        for (Node* barrier : program_barriers_) {
            auto* sequence = dynamic_cast<scf::Sequence*>(barrier->get_parent());
            if (sequence == nullptr) {
                continue;
            }
            std::vector<const scf::StructuredLoop*> lifts;
            std::string divergent = divergence(*sequence, lifts);
            if (divergent.empty() && !lifts.empty() && plain_barriers_.count(barrier) == 0) {
                divergent = "inside the bounds guard of " + loop_label(*lifts.front()) + " with other work";
            }
            if (!divergent.empty()) {
                throw InvalidKRELException(label_ + ": the barrier of " + node_label(*barrier) +
                                           " would stand " + divergent +
                                           ", which not every thread of the block reaches");
            }
            lifted_.insert(lifts.begin(), lifts.end());
        }
    }

    // Whether a barrier stands inside the node: a barrier of the program, a reduction that combines at
    // barriers, or one placed before a node below it.
    bool holds_barrier(Node& node) const {
        if (summaries_.at(&node).synchronizes) {
            return true;
        }
        return std::any_of(barriers_.begin(), barriers_.end(),
                           [&](const Node* before) { return before != &node && inside(*before, node); });
    }

    // The lifted maps, outermost first, put their condition around every node of their body that holds no
    // barrier, entering those that do down to the barriers themselves.
    void bound_lifted(Node& node) {
        if (lifted_.count(&node) > 0) {
            auto& map = static_cast<scf::StructuredLoop&>(node);
            bound_children(map.root(), map);
        }
        for (Node* part : inner_nodes(node)) {
            bound_lifted(*part);
        }
    }

    void bound_children(scf::Sequence& sequence, const scf::StructuredLoop& map) {
        for (std::size_t k = 0; k < sequence.size(); ++k) {
            Node& child = sequence.at(k);
            if (!holds_barrier(child)) {
                bounds_[&child].push_back(&map);
                continue;
            }
            if (auto* reduce = dynamic_cast<scf::Reduce*>(&child)) {
                throw InvalidKRELException(label_ + ": " + loop_label(*reduce) +
                                           " combines at barriers inside the bounds guard of " +
                                           loop_label(map) + ", which not every thread of the block passes");
            }
            if (auto* inner = dynamic_cast<scf::Sequence*>(&child)) {
                bound_children(*inner, map);
                continue;
            }
            for (Node* part : inner_nodes(child)) {
                bound_children(static_cast<scf::Sequence&>(*part), map);
            }
        }
    }

    static bool writes(const std::vector<Access>& accesses) {
        return std::any_of(accesses.begin(), accesses.end(),
                           [](const Access& access) { return access.write; });
    }

    void pair_needs(const Event& a, const Event& b, const std::string& container, std::vector<Need>& needs) {
        // The lowest node that holds both, and the loop each thread runs in order around it.
        std::vector<Node*> above_a = path(*a.node);
        Node* common = nullptr;
        for (Node* at : above_a) {
            if (inside(*b.node, *at)) {
                common = at;
                break;
            }
        }
        Node* carrier = nullptr;
        for (Node* at : path(*common)) {
            if (at != &kernel_ && at != common &&
                (dynamic_cast<scf::For*>(at) != nullptr || dynamic_cast<scf::While*>(at) != nullptr)) {
                carrier = at;
            }
        }
        if (&a != &b && common != a.node && common != b.node) {
            request(a, b, container, *common, apart(a, b, container, nullptr), nullptr, needs);
        }
        if (carrier != nullptr) {
            request(a, b, container, *common, apart(a, b, container, carrier), carrier, needs);
        }
    }

    void request(const Event& a, const Event& b, const std::string& container, Node& common,
                 ThreadAxes differ, Node* carrier, std::vector<Need>& needs) {
        if (differ == 0) {
            return;
        }
        // Program order: the event in the earlier child of the common node first.
        const auto child_of = [&](const Event& event) -> Node* {
            Node* child = event.node;
            while (child->get_parent() != &common) {
                child = child->get_parent();
            }
            return child;
        };
        Node* sequence_node = &common;
        Node* first_child = nullptr;
        Node* second_child = nullptr;
        if (&a == &b || dynamic_cast<scf::Sequence*>(&common) == nullptr) {
            // One event, or two in the cases of a branch: the barrier stands before the node that holds them.
            Node* holder = &a == &b ? a.node : &common;
            sequence_node = holder->get_parent();
            first_child = second_child = holder;
        } else {
            first_child = child_of(a);
            second_child = child_of(b);
        }
        auto* sequence = dynamic_cast<scf::Sequence*>(sequence_node);
        const int p = sequence != nullptr ? sequence->index(*first_child) : 0;
        const int q = sequence != nullptr ? sequence->index(*second_child) : 0;
        const Event& earlier = p <= q ? a : b;
        const Event& later = p <= q ? b : a;
        const std::string why = conflict(earlier, later, container, differ, carrier);
        if ((differ & ~threads_.block_axes) != 0) {
            throw InvalidKRELException(why + "; " + across_blocks(differ & ~threads_.block_axes));
        }
        if (first_child == second_child && &a != &b && carrier == nullptr) {
            // Threads in different cases of one branch would run both at once; where its conditions are
            // the same for every thread, all take one case.
            auto* branch = dynamic_cast<scf::IfElse*>(&common);
            bool same_case = branch != nullptr;
            for (std::size_t k = 0; same_case && k < branch->size(); ++k) {
                same_case = uniform(branch->at(k).second);
            }
            if (same_case) {
                return;
            }
            throw InvalidKRELException(why + "; they run in different cases of " + node_label(common) +
                                       ", which no barrier orders");
        }
        if (sequence == nullptr) {
            throw InvalidKRELException(why + "; no barrier can stand between them");
        }
        Need need;
        need.sequence = sequence;
        need.lo = std::min(p, q);
        need.hi = std::max(p, q);
        need.wraps = carrier != nullptr;
        need.why = why;
        needs.push_back(std::move(need));
    }

    std::string across_blocks(ThreadAxes axes) const {
        if (threads_.block_axes == 0) {
            return "no barrier orders them";
        }
        return "the threads along " + threads_.axis_names(axes) +
               " lie in different blocks: only a grid-wide barrier would order them";
    }

    std::string conflict(const Event& earlier, const Event& later, const std::string& container,
                         ThreadAxes differ, Node* carrier) const {
        std::string text = label_ + ": ";
        // A write on index 0 alone is named as such, whichever runs first.
        const auto on_index_zero = [&](const Event& event) {
            const ThreadAxes unspread = event.zero & ~spread_axes(event);
            return writes(event.accesses.at(container)) && unspread != 0 && (differ & ~unspread) == 0
                       ? unspread
                       : 0;
        };
        const Event* writer = on_index_zero(earlier) != 0 ? &earlier : &later;
        if (const ThreadAxes unspread = on_index_zero(*writer); unspread != 0) {
            const Event& user = writer == &earlier ? later : earlier;
            text += node_label(*writer->node) + " writes " + container +
                    " only on the threads at index 0 along " + threads_.axis_names(unspread) + ", and " +
                    node_label(*user.node) + " uses it on the others along " + threads_.axis_names(differ);
        } else {
            text += node_label(*later.node) +
                    (writes(later.accesses.at(container)) ? " writes " : " reads ") + container + ", which " +
                    node_label(*earlier.node) +
                    (writes(earlier.accesses.at(container)) ? " writes" : " reads") +
                    " on other threads along " + threads_.axis_names(differ);
        }
        if (carrier != nullptr) {
            text += " in another pass of " + node_label(*carrier);
        }
        return text;
    }

    // The axes the loops around the event spread it over.
    ThreadAxes spread_axes(const Event& event) const {
        ThreadAxes axes = 0;
        for (Node* at : path(event.delivery ? *event.node->get_parent() : *event.node)) {
            if (auto* loop = dynamic_cast<scf::StructuredLoop*>(at)) {
                axes |= threads_.spreads(*loop);
            }
        }
        return axes & threads_.launch;
    }

    // The value is the same on every thread of a block.
    bool uniform(const symbolic::Expression& value) const {
        for (const symbolic::Symbol& atom : symbolic::atoms(value)) {
            const std::string& name = atom->get_name();
            if (written_.count(name) > 0 || varying_.count(name) > 0) {
                return false;
            }
        }
        return true;
    }

    // Where a barrier in the sequence would stand that not every thread of a block reaches; empty where
    // all do. The block-level maps around it whose bounds guard leaves threads out, but whose passes are
    // the same for every thread, go into `lifts`: their guard can move off the barrier, unless a reduction
    // between them and it would deliver on the threads their guard leaves out.
    std::string divergence(scf::Sequence& sequence, std::vector<const scf::StructuredLoop*>& lifts) const {
        bool below_reduction = false;
        for (Node* at : path(sequence)) {
            const auto guarded = guards_.find(at);
            if (guarded != guards_.end() && (guarded->second & threads_.block_axes) != 0) {
                return "inside the guard of " + node_label(*at) + " on index 0 along " +
                       threads_.axis_names(guarded->second & threads_.block_axes);
            }
            if (auto* branch = dynamic_cast<scf::IfElse*>(at)) {
                for (std::size_t k = 0; k < branch->size(); ++k) {
                    if (!uniform(branch->at(k).second)) {
                        return "inside a branch whose condition differs between the threads";
                    }
                }
            } else if (dynamic_cast<scf::While*>(at) != nullptr) {
                return "inside while loop #" + std::to_string(at->element_id());
            } else if (auto* loop = dynamic_cast<scf::StructuredLoop*>(at)) {
                // A block-level loop's passes are the same for every thread where its count is; its
                // bounds guard is left to the dispatcher's answer. Other loops run in step where their
                // header is the same for all.
                if ((threads_.spreads(*loop) & threads_.block_axes) != 0) {
                    const bool all = threads_.passes_all && threads_.passes_all(*loop);
                    if (!uniform(loop->num_iterations()) ||
                        (!all && (below_reduction || dynamic_cast<scf::Map*>(loop) == nullptr))) {
                        return "inside the bounds guard of " + loop_label(*loop);
                    }
                    if (!all) {
                        lifts.push_back(loop);
                    }
                } else if (!uniform(loop->init()) || !uniform(loop->condition()) ||
                           !uniform(loop->update())) {
                    return "inside " + loop_label(*loop) + ", whose header differs between the threads";
                }
                below_reduction = below_reduction || dynamic_cast<scf::Reduce*>(loop) != nullptr;
            }
        }
        return "";
    }

    analysis::Users& users_;
    scf::StructuredLoop& kernel_;
    const KernelThreads& threads_;
    const std::string& label_;
    std::unordered_map<const Node*, Summary> summaries_;
    std::vector<Event> events_;
    // Deliveries of the reductions being summarized, innermost last.
    std::vector<Event> deliveries_;
    // What any statement of the kernel writes, the variables of its loops, those of its block-level loops.
    Names written_, indvars_, varying_;
    struct PrivateUse {
        Node* node = nullptr;
        bool write = false;
    };
    // The statements that use each container a thread holds for itself.
    std::map<std::string, std::vector<PrivateUse>> private_uses_;
    std::unordered_set<const Node*> plain_barriers_;
    // Every statement that waits at a barrier, in program order.
    std::vector<Node*> program_barriers_;
    ThreadGuards guards_;
    std::unordered_set<const Node*> barriers_;
    std::unordered_set<const Node*> lifted_;
    std::unordered_map<const Node*, std::vector<const scf::StructuredLoop*>> bounds_;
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

std::vector<scf::ControlFlowNode*> inner_nodes(scf::ControlFlowNode& node) {
    std::vector<scf::ControlFlowNode*> inner;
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

ThreadPlan plan_kernel_threads(analysis::AnalysisManager& manager, scf::StructuredLoop& kernel,
                               const KernelThreads& threads, const std::string& label) {
    return GuardPlanner(manager, kernel, threads, label).plan();
}

ThreadGuards plan_thread_guards(analysis::AnalysisManager& manager, scf::StructuredLoop& kernel,
                                const KernelThreads& threads, const std::string& label) {
    return plan_kernel_threads(manager, kernel, threads, label).guards;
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
