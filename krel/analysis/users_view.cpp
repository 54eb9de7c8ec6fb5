/*
 * Answers which container uses come before, after or between others by walking the use graph
 * breadth-first, over the whole function in `Users` and within one control-flow node in
 * `UsersView`. Graph edges join vertices, and the shared table of users maps each vertex back to
 * its `User`. Constructing a view makes one walk from the node's entry that collects the users
 * inside it and the jumps that leave it. The `select` queries then filter that set, while the
 * view's order queries walk the graph again and stop where `passes` says so. A view keeps a
 * reference to its `Users` and raw pointers into it, so it must not outlive the analysis.
 */
#include "krel/analysis/users_view.h"

#include <boost/range/iterator_range.hpp>

#include <deque>
#include <memory>
#include <unordered_map>

#include "krel/ir/structured/structured_krel.h"

namespace krel::analysis {

namespace {

enum class Direction { forward, backward };

// Breadth-first over the use graph from `start`. `handle` sees each user once, the first time it is taken
// from the queue, and answers whether its neighbours (successors or predecessors, in edge order) are
// queued.
template <class UserTable, class Handle>
void breadth_first(const graph::Graph& graph, const UserTable& users, User& start, Direction direction,
                   Handle handle) {
    // A user may be queued several times, once per edge that leads to it. `visited` is tested when
    // it is taken out, so cycles made by loops still end.
    std::deque<User*> queue{&start};
    std::unordered_set<User*, AddressHash> visited;
    while (!queue.empty()) {
        User* user = queue.front();
        queue.pop_front();
        // The insertion comes first, so `handle` is not called again for a repeated user. A false
        // answer drops only this user's edges; its neighbours can still be reached by another
        // path.
        if (!visited.insert(user).second || !handle(user)) {
            continue;
        }
        if (direction == Direction::forward) {
            for (const auto& edge : boost::make_iterator_range(boost::out_edges(user->vertex(), graph))) {
                queue.push_back(users.at(boost::target(edge, graph)));
            }
        } else {
            // Walking backward needs a Boost graph that stores incoming edges as well as outgoing
            // ones.
            for (const auto& edge : boost::make_iterator_range(boost::in_edges(user->vertex(), graph))) {
                queue.push_back(users.at(boost::source(edge, graph)));
            }
        }
    }
}

// Appends the user's container to `order` at its first use.
void record_container(const User& user, std::vector<std::string>& order,
                      std::unordered_set<std::string>& seen) {
    // Both conditions are needed: a structural user that names a container is still recorded.
    if (user.container().empty() && user.use() == Use::NONE) {
        return;
    }
    if (seen.insert(user.container()).second) {
        order.push_back(user.container());
    }
}

}  // namespace

// ---- Walks of the whole graph ----------------------------------------------------------------------------

std::unordered_set<User*> Users::all_uses_after(User& user) const {
    std::unordered_set<User*> result;
    // The start is left out even when a loop leads back to it. Structural users are not collected
    // but are walked through, otherwise the uses behind them would be lost.
    breadth_first(graph_, users_, user, Direction::forward, [&](User* next) {
        if (next != &user && next->use() != Use::NONE) {
            result.insert(next);
        }
        return true;
    });
    return result;
}

// Unlike `breadth_first`, this walk can stop at the first hit and can jump from a node's entry
// straight to its exit.
bool Users::find_use_after(
    User& user, const std::function<bool(const structured_control_flow::ControlFlowNode&)>& pass_over,
    const std::function<Step(User&)>& visit) const {
    std::deque<User*> queue{&user};
    std::unordered_set<User*, AddressHash> visited;
    while (!queue.empty()) {
        User* next = queue.front();
        queue.pop_front();
        if (!visited.insert(next).second) {
            continue;
        }
        // The start is never shown to `visit`, but its successors are followed.
        if (next != &user) {
            const Step step = visit(*next);
            if (step == Step::found) {
                return true;
            }
            // The walk does not continue behind this user, yet users already queued from other
            // branches are still visited.
            if (step == Step::not_past) {
                continue;
            }
        }
        if (next->use() == Use::NONE && next != &user) {
            // An element that is no control-flow node, or a null one, gives a null pointer here,
            // and the walk follows the plain edges.
            if (auto* node = dynamic_cast<structured_control_flow::ControlFlowNode*>(next->element())) {
                const auto entry = entries_.find(node);
                const auto exit = exits_.find(node);
                // Entry and exit users can share one element, so comparing with the recorded entry
                // makes sure that the skip starts at the front of the node. A node whose entry is
                // also its exit has nothing to skip.
                if (entry != entries_.end() && entry->second == next && exit != exits_.end() &&
                    exit->second != next && pass_over(*node)) {
                    // Only the exit is queued: uses inside the node, and jumps or returns from it,
                    // are not followed from here. The exit itself still goes to `visit`.
                    queue.push_back(exit->second);
                    continue;
                }
            }
        }
        for (const auto& edge : boost::make_iterator_range(boost::out_edges(next->vertex(), graph_))) {
            queue.push_back(users_.at(boost::target(edge, graph_)));
        }
    }
    return false;
}

// Walks backward from `second` and stops at `first`. If some path reaches `second` without meeting
// `first`, the walk follows it back to the source and collects its uses too. With `first` equal to
// `second` the result is empty.
std::unordered_set<User*> Users::all_uses_between(User& first, User& second) const {
    std::unordered_set<User*> result;
    breadth_first(graph_, users_, second, Direction::backward, [&](User* previous) {
        if (previous == &first) {
            return false;
        }
        if (previous != &second && previous->use() != Use::NONE) {
            result.insert(previous);
        }
        return true;
    });
    return result;
}

std::vector<std::string> Users::all_containers_in_order() const {
    std::vector<std::string> order;
    if (source_ == nullptr) {
        return order;
    }
    std::unordered_set<std::string> seen;
    breadth_first(graph_, users_, *source_, Direction::forward, [&](User* next) {
        record_container(*next, order, seen);
        return true;
    });
    return order;
}

std::unordered_set<std::string> Users::locals(structured_control_flow::ControlFlowNode& node) {
    // The view's constructor throws for a node without a recorded entry or exit, and so does this
    // method.
    const UsersView view(*this, node);
    std::unordered_map<std::string, std::size_t> inside;
    for (const User* user : view.uses()) {
        ++inside[user->container()];
    }
    std::unordered_set<std::string> result;
    for (const auto& [container, count] : inside) {
        // A container is local when every use of it lies inside the node: with 3 uses in all and 2
        // inside, it is not. Containers without a use inside never enter the map.
        if (krel_.is_transient(container) && count == num_uses(container)) {
            result.insert(container);
        }
    }
    return result;
}

// ---- UsersView -------------------------------------------------------------------------------------------

UsersView::UsersView(Users& users, const structured_control_flow::ControlFlowNode& node)
    : users_(users), entry_(users.entries_.at(&node)), exit_(users.exits_.at(&node)) {
    // A break leads past its loop and a continue into the loop's next iteration: out of the node unless
    // the loop lies inside it, or, for a break, is a loop inside it.
    const auto leaves = [&](const Users::Jump& jump) {
        // Climbs from the jump's loop through its parents; meeting the node means that the loop is
        // the node or lies inside it.
        bool inside = false;
        for (const auto* loop = jump.loop; loop != nullptr && !inside; loop = loop->get_parent()) {
            inside = loop == &node;
        }
        // When the node is the loop itself, its continue stays inside and its break leaves. For a
        // block in the loop's body both leave; for a sequence around the loop both stay.
        return !inside || (jump.breaks && jump.loop == &node);
    };
    // Forward from the entry up to the exit and the jumps out: inside a node control leaves only through
    // these or through a return, so this also finds the reads of containers that the node's returns make.
    // The joint sink (no element) lies outside every node.
    breadth_first(users_.graph_, users_.users_, *entry_, Direction::forward, [&](User* next) {
        // The exit is tested before the entry, so a node with a single user for both ends the walk
        // at once and leaves the view without users.
        if (next == exit_) {
            if (next != entry_) {
                sub_users_.insert(next);
            }
            return false;
        }
        if (next == entry_) {
            return true;
        }
        if (next->element() == nullptr) {
            return false;
        }
        sub_users_.insert(next);
        const auto jump = users_.jumps_.find(next);
        if (jump != users_.jumps_.end() && leaves(jump->second)) {
            // The jump itself still belongs to the view; only what follows it does not.
            jumps_out_.insert(next);
            return false;
        }
        return true;
    });
}

// The walks ask this after they have recorded the user, so a use at the exit or at a jump out is
// still reported.
bool UsersView::passes(const User* user) const {
    return user != exit_ && jumps_out_.count(user) == 0;
}

// As a filter `Use::NONE` means every kind except structural, so structural users cannot be
// selected. A null `container` means all containers.
std::vector<User*> UsersView::select(Use use, const std::string* container) const {
    std::vector<User*> result;
    for (User* user : sub_users_) {
        const bool kind = use == Use::NONE ? user->use() != Use::NONE : user->use() == use;
        if (kind && (container == nullptr || user->container() == *container)) {
            result.push_back(user);
        }
    }
    return result;
}

std::vector<User*> UsersView::uses() const {
    return select(Use::NONE, nullptr);
}

std::vector<User*> UsersView::uses(const std::string& container) const {
    return select(Use::NONE, &container);
}

std::vector<User*> UsersView::reads() const {
    return select(Use::READ, nullptr);
}

std::vector<User*> UsersView::reads(const std::string& container) const {
    return select(Use::READ, &container);
}

std::vector<User*> UsersView::writes() const {
    return select(Use::WRITE, nullptr);
}

std::vector<User*> UsersView::writes(const std::string& container) const {
    return select(Use::WRITE, &container);
}

std::vector<User*> UsersView::views() const {
    return select(Use::VIEW, nullptr);
}

std::vector<User*> UsersView::views(const std::string& container) const {
    return select(Use::VIEW, &container);
}

std::vector<User*> UsersView::moves() const {
    return select(Use::MOVE, nullptr);
}

std::vector<User*> UsersView::moves(const std::string& container) const {
    return select(Use::MOVE, &container);
}

// Loops inside the node are followed around, so a use that stands earlier in a loop's body can
// count as after `user`. From the exit or a jump out the result is empty.
std::unordered_set<User*> UsersView::all_uses_after(User& user) const {
    std::unordered_set<User*> result;
    breadth_first(users_.graph_, users_.users_, user, Direction::forward, [&](User* next) {
        if (next != &user && next->use() != Use::NONE) {
            result.insert(next);
        }
        return passes(next);
    });
    return result;
}

// Walks forward from `first`, unlike the backward walk in `Users`: uses on a branch that never
// reaches `second` are collected too.
std::unordered_set<User*> UsersView::all_uses_between(User& first, User& second) const {
    std::unordered_set<User*> result;
    breadth_first(users_.graph_, users_.users_, first, Direction::forward, [&](User* next) {
        if (next == &second) {
            return false;
        }
        if (next != &first && next->use() != Use::NONE) {
            result.insert(next);
        }
        return passes(next);
    });
    return result;
}

// The entry is recorded here if it names a container, although `uses` leaves it out.
std::vector<std::string> UsersView::all_containers_in_order() const {
    std::vector<std::string> order;
    std::unordered_set<std::string> seen;
    breadth_first(users_.graph_, users_.users_, *entry_, Direction::forward, [&](User* next) {
        record_container(*next, order, seen);
        return passes(next);
    });
    return order;
}

}  // namespace krel::analysis
