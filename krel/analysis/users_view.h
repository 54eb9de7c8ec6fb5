// The users of one control-flow subtree, over a Users analysis: what a loop or block reads, writes, views
// and moves, and the order walks bounded by the subtree's exit. Not cached; built when needed and dropped
// before the function changes.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "krel/analysis/users.h"
#include "krel/ir/structured/control_flow_node.h"

namespace krel::analysis {

class UsersView {
public:
    // std::out_of_range when the analysis recorded no entry or no exit for the node (a node outside the
    // analysed tree or never reached, an if/else whose branches all return).
    UsersView(Users& users, const structured_control_flow::ControlFlowNode& node);

    // New vectors of the view's uses, in no defined order: all but structural ones, or one kind, for all
    // containers or for one.
    std::vector<User*> uses() const;
    std::vector<User*> uses(const std::string& container) const;
    std::vector<User*> reads() const;
    std::vector<User*> reads(const std::string& container) const;
    std::vector<User*> writes() const;
    std::vector<User*> writes(const std::string& container) const;
    std::vector<User*> views() const;
    std::vector<User*> views(const std::string& container) const;
    std::vector<User*> moves() const;
    std::vector<User*> moves(const std::string& container) const;

    // The walks below end at the view's exit and at the jumps that leave the node (a break or continue of
    // a loop around it, a break of the viewed loop itself), as if they were further exits.

    // The uses reachable from `user` before the view's exit is passed (no back edge out of the exit).
    std::unordered_set<User*> all_uses_after(User& user) const;
    // The uses reachable from `first` before `second` or the view's exit is met, both excepted.
    std::unordered_set<User*> all_uses_between(User& first, User& second) const;
    // The containers in breadth-first order of their first use from the view's entry.
    std::vector<std::string> all_containers_in_order() const;

private:
    std::vector<User*> select(Use use, const std::string* container) const;
    // Whether the walks go on past the user.
    bool passes(const User* user) const;

    Users& users_;
    User* entry_;
    User* exit_;
    // Every user inside the node: its exit, not its entry.
    std::unordered_set<User*> sub_users_;
    // The users inside the node that jump out of it.
    std::unordered_set<const User*, AddressHash> jumps_out_;
};

}  // namespace krel::analysis
