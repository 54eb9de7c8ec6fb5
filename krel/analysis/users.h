// The def-use analysis: every use of every container (data containers and symbols) by an IR element is
// one User, and all users of the analysed tree are linked in program order into one graph with a single
// source and a single sink, an entry and an exit user per control-flow node, back edges for loops and the
// jumps of breaks and continues. Per-container lists answer "who reads, writes, views or moves x"; the
// walks answer what comes after a use or between two uses; UsersView narrows the answers to one subtree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "krel/analysis/analysis.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/element.h"
#include "krel/ir/graph/graph.h"
#include "krel/ir/structured/control_flow_node.h"
#include "krel/symbolic/symbolic.h"

namespace krel::structured_control_flow {
class StructuredLoop;
}

namespace krel::analysis {

enum class Use : int {
    // Structural: the entry or exit of a control-flow node, a node that uses nothing, the joint sink.
    NONE = 0,
    READ = 1,
    // Memlet into an access node, assignment, induction variable of a loop.
    WRITE = 2,
    // The container's memory is exposed under another name: source of a reference or of a "deref" source.
    VIEW = 3,
    // The pointer is re-pointed: destination of a reference or of a "deref" destination.
    MOVE = 4,
};

class User {
public:
    User(graph::Vertex vertex, const std::string& container, Element* element, Use use);
    virtual ~User();
    User(const User&) = delete;
    User& operator=(const User&) = delete;

    graph::Vertex vertex() const { return vertex_; }
    // Empty for structural users.
    const std::string& container() const { return container_; }
    // Null only for the joint sink, and for the joint source of a subtree that is one while loop.
    Element* element() const { return element_; }
    Use use() const { return use_; }

    // What the use touches, one index list per memlet: an access node's outgoing memlets (READ, VIEW) or
    // incoming ones (WRITE, MOVE) in edge order; one empty subset (the whole scalar or symbol) for any
    // other element; none for a structural user. Computed on the first call.
    const std::vector<std::vector<symbolic::Expression>>& subsets() const;

private:
    graph::Vertex vertex_;
    std::string container_;
    Element* element_;
    Use use_;
    mutable std::vector<std::vector<symbolic::Expression>> subsets_;
    mutable bool subsets_computed_ = false;
};

// A use in the header of a For, Map or Reduce; exactly one flag is set for the users the analysis makes.
class ForUser : public User {
public:
    ForUser(graph::Vertex vertex, const std::string& container, Element* element, Use use, bool is_init,
            bool is_condition, bool is_update);

    // In the init, or the first write of the induction variable.
    bool is_init() const { return is_init_; }
    bool is_condition() const { return is_condition_; }
    // In the update, or the update's write of the induction variable.
    bool is_update() const { return is_update_; }

private:
    bool is_init_;
    bool is_condition_;
    bool is_update_;
};

class UsersView;
class DominanceAnalysis;

// Vertices, users and nodes are allocated in about the order in which the walks meet them; a hash that
// keeps the order of addresses keeps the accesses of the analysis' tables close together on large
// functions.
struct AddressHash {
    std::size_t operator()(const void* address) const {
        return reinterpret_cast<std::uintptr_t>(address) >> 4;
    }
};

class Users : public Analysis {
public:
    // The lookup key of a non-structural user. Elements compare by id, not by address.
    struct UserProps {
        std::string container;
        Element* element;
        Use use;
        bool is_init;
        bool is_condition;
        bool is_update;

        bool operator==(const UserProps& other) const;
    };
    struct UserPropsHash {
        std::size_t operator()(const UserProps& props) const;
    };

    // The whole function.
    explicit Users(StructuredKREL& krel);
    // Only the subtree below `node`; owned by the caller, outside any manager.
    Users(StructuredKREL& krel, structured_control_flow::ControlFlowNode& node);
    ~Users() override;

    // Builds everything from scratch; the manager is not consulted. InvalidKRELException when the graph
    // has no unique source or no sink, std::invalid_argument for a node kind it does not know.
    void run(AnalysisManager& manager) override;
    std::string name() const override { return "Users"; }

    // ---- All uses ----
    // Lists of pointers into the analysis, valid until it is run again or destroyed. Orders are not
    // program order (use the walks below for that).
    std::list<User*> uses() const;
    // Empty for a name nothing uses.
    std::list<User*> uses(const std::string& container) const;
    std::size_t num_uses(const std::string& container) const;
    std::list<User*> reads() const;
    std::list<User*> writes() const;
    std::list<User*> views() const;
    std::list<User*> moves() const;
    // Per container; every container of the function has an entry, and so has every symbol that is
    // used. std::out_of_range for any other name.
    const std::list<User*>& reads(const std::string& container) const;
    const std::list<User*>& writes(const std::string& container) const;
    const std::list<User*>& views(const std::string& container) const;
    const std::list<User*>& moves(const std::string& container) const;
    std::size_t num_reads(const std::string& container) const;
    std::size_t num_writes(const std::string& container) const;
    std::size_t num_views(const std::string& container) const;
    std::size_t num_moves(const std::string& container) const;

    // The control-flow node where the use happens: the block of a data-flow node or memlet, the parent of
    // an assignment block, the node itself for other control-flow nodes; null for the joint sink.
    static structured_control_flow::ControlFlowNode* scope(const User* user);
    // The use's scope is the node or lies below it; a use without an element lies nowhere.
    static bool lies_inside(const User& user, const structured_control_flow::ControlFlowNode& node);

    // The user an element makes of a container, by kind and loop-header flags; structural users are not
    // found. A null element is never found.
    bool has_user(const std::string& container, Element* element, Use use, bool is_init = false,
                  bool is_condition = false, bool is_update = false) const;
    // std::out_of_range when there is none.
    User* get_user(const std::string& container, Element* element, Use use, bool is_init = false,
                   bool is_condition = false, bool is_update = false) const;

    // ---- Order ----
    // Every use reachable from `user` (through back edges too), `user` itself excepted.
    std::unordered_set<User*> all_uses_after(User& user) const;
    // What a search over the uses after one does at the next: walks on past it, does not walk past it
    // (the caller knows that nothing it looks for lies beyond), or ends with what it looked for.
    enum class Step { further, not_past, found };
    // The same walk as all_uses_after, structural users included, each handed to `visit` once in
    // breadth-first order until it answers `found`; a node that `pass_over` accepts is crossed from its
    // entry straight to its exit, so a search that knows a subtree holds nothing it looks for does not
    // walk it. Only a node no jump or return leaves may be passed over, or the uses its jumps reach may be
    // missed. Answers whether the search found.
    bool find_use_after(User& user,
                        const std::function<bool(const structured_control_flow::ControlFlowNode&)>& pass_over,
                        const std::function<Step(User&)>& visit) const;
    // The uses from which `second` is reached without passing `first`, both excepted; when `first` does
    // not lie on every path to `second` this reaches back to the start of the function.
    std::unordered_set<User*> all_uses_between(User& first, User& second) const;
    // The containers in breadth-first order of their first use from the start.
    std::vector<std::string> all_containers_in_order() const;
    // The transient containers all of whose uses lie inside `node`. std::out_of_range when the node has no
    // entry or exit user.
    std::unordered_set<std::string> locals(structured_control_flow::ControlFlowNode& node);

protected:
    friend class UsersView;
    friend class DominanceAnalysis;

    using UserList = std::list<User*>;
    using UserLists = std::unordered_map<std::string, UserList>;

    // Records a user made by the walk, to be stored under its key; the first user stored under a key
    // keeps it.
    User* add_user(User* user);
    // (first user, last user) of the part of the graph built; a null last means that control does not
    // continue after the node: it returns or jumps (a null first, for a data-flow graph, that nothing was
    // made).
    std::pair<User*, User*> traverse(structured_control_flow::ControlFlowNode& node);
    std::pair<User*, User*> traverse(data_flow::DataFlowGraph& graph);

    structured_control_flow::ControlFlowNode* node_;
    graph::Graph graph_;
    User* source_ = nullptr;
    User* sink_ = nullptr;
    using NodeUsers = std::unordered_map<const structured_control_flow::ControlFlowNode*, User*, AddressHash>;

    std::unordered_map<graph::Vertex, User*, AddressHash> users_;
    NodeUsers entries_;
    NodeUsers exits_;
    std::unordered_map<UserProps, User*, UserPropsHash> users_lookup_;
    UserLists reads_;
    UserLists writes_;
    UserLists views_;
    UserLists moves_;

    // Where the users that jump lead: a break or continue, and the exit of a sequence that a jump ends
    // (not reached when the program runs; it leads where the jump leads so that it is no dead end). The
    // loop is the one the jump breaks or continues, null when that loop lies outside the analysed tree
    // (the jump then leads to the tree's exit). A sequence's exit may both break and continue when the
    // branches of its last node jump both ways.
    struct Jump {
        const structured_control_flow::ControlFlowNode* loop = nullptr;
        bool breaks = false;
        bool continues = false;
    };
    std::unordered_map<const User*, Jump, AddressHash> jumps_;

private:
    User* structural(Element* element);
    // A structural user of the node, recorded as its entry or exit.
    User* make_entry(structured_control_flow::ControlFlowNode& node);
    User* make_exit(structured_control_flow::ControlFlowNode& node);
    User* user(const std::string& container, Element* element, Use use);
    User* for_user(const std::string& container, Element* loop, Use use, bool is_init, bool is_condition,
                   bool is_update);
    void link(const User* from, const User* to);
    // Jumps can reach one target on several ways (a continue and the exit of the body it ends).
    void link_once(const User* from, const User* to);
    std::pair<User*, User*> traverse_loop(structured_control_flow::StructuredLoop& loop);

    // A jump whose target is not known yet: a continue's until its loop is built, a break's until what
    // follows its loop is linked, and either while no enclosing loop of the analysed tree was met.
    void add_jump(User* from, bool breaks);
    // The exit of a sequence that `jumps since` ended leads where they lead.
    void follow_jumps(User* exit, std::size_t since);
    // Takes the jumps added since `since`, which all belong to `loop`: continues lead to `next_iteration`,
    // breaks wait for link_breaks, past the loop's `exit` but not along its `back` edge.
    void close_loop(const structured_control_flow::ControlFlowNode& loop, std::size_t since,
                    User* next_iteration, User* exit, User* back);
    void link_breaks();
    // Jumps left without a loop leave the analysed tree: to its exit, or they are sinks.
    void leave_tree();
    void find_source_and_sink(const std::pair<User*, User*>& ends);
    std::list<User*> all_of(Use use) const;

    // Stores the users made by the walk in users_. Their keys wait in building_ and go into users_lookup_
    // on the first has_user or get_user: most passes never ask, and the table would be the analysis'
    // largest.
    void register_users();

    // Every user in the order it was made, so that lists and searches come out alike on every run.
    std::vector<User*> made_;
    // The users made whose keys are not in users_lookup_ yet.
    std::vector<User*> building_;
    // Where the users live: in blocks of many, so that a large function costs a few allocations for its
    // users rather than one each, and dropping them frees a few blocks.
    std::deque<User> plain_store_;
    std::deque<ForUser> header_store_;
    // Every non-structural use per container, for uses(name) and locals.
    std::unordered_map<std::string, std::vector<User*>> uses_;

    // Jumps of the walk whose targets are not linked yet (see add_jump, close_loop).
    struct PendingJump {
        User* from;
        bool breaks;
    };
    struct PendingBreak {
        User* from;
        User* exit;
        User* back;
    };
    std::vector<PendingJump> pending_jumps_;
    std::vector<PendingBreak> pending_breaks_;
};

}  // namespace krel::analysis
