#include "krel/analysis/users.h"

#include <boost/functional/hash.hpp>
#include <boost/range/iterator_range.hpp>

#include <algorithm>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <unordered_set>

#include "krel/ir/exceptions.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/return.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/structured/while.h"
#include "krel/ir/traced_exception.h"

namespace krel::analysis {

namespace scf = structured_control_flow;

namespace {

constexpr std::uint64_t loop_kinds = ElementType_For | ElementType_Map | ElementType_Reduce;
constexpr std::uint64_t data_flow_node_kinds =
    ElementType_AccessNode | ElementType_ConstantNode | ElementType_Tasklet | ElementType_LibraryNode;

bool is_loop_element(const Element* element) {
    return element != nullptr && (element->element_type() & loop_kinds) != 0;
}

const std::string& null_pointer_name() {
    static const std::string name = symbolic::__nullptr__()->get_name();
    return name;
}

// The names met so far in one subset, one block's assignments or one branch's conditions. They are
// mostly few, and a short list then beats a hash set that allocates; a long list moves into one.
class SeenNames {
public:
    // Whether `name` is met for the first time; then it is noted.
    bool first_time(const std::string& name) {
        if (!many_.empty()) {
            return many_.insert(name).second;
        }
        if (std::find(few_.begin(), few_.end(), name) != few_.end()) {
            return false;
        }
        few_.push_back(name);
        if (few_.size() > kFew) {
            many_.insert(few_.begin(), few_.end());
            few_.clear();
        }
        return true;
    }
    void clear() {
        few_.clear();
        many_.clear();
    }

private:
    static constexpr std::size_t kFew = 16;
    std::vector<std::string> few_;
    std::unordered_set<std::string> many_;
};

// The control-flow nodes of the tree below `node`, itself included: each gets an entry and an exit.
std::size_t count_nodes(scf::ControlFlowNode& node) {
    std::size_t count = 1;
    switch (node.element_type()) {
    case ElementType_Sequence: {
        auto& sequence = static_cast<scf::Sequence&>(node);
        for (std::size_t i = 0; i < sequence.size(); ++i) {
            sequence.prefetch_ahead(i);
            count += count_nodes(sequence.at(i));
        }
        break;
    }
    case ElementType_IfElse: {
        auto& if_else = static_cast<scf::IfElse&>(node);
        for (std::size_t i = 0; i < if_else.size(); ++i) {
            count += count_nodes(if_else.at(i).first);
        }
        break;
    }
    case ElementType_While:
        count += count_nodes(static_cast<scf::While&>(node).root());
        break;
    case ElementType_For:
    case ElementType_Map:
    case ElementType_Reduce:
        count += count_nodes(static_cast<scf::StructuredLoop&>(node).root());
        break;
    default:
        break;
    }
    return count;
}

// The block that owns a data-flow graph, null for a graph of the unstructured form.
scf::ControlFlowNode* owning_block(const data_flow::DataFlowGraph& graph) {
    return dynamic_cast<scf::ControlFlowNode*>(const_cast<Element*>(graph.get_parent()));
}

}  // namespace

// ---- User ------------------------------------------------------------------------------------------------

User::User(graph::Vertex vertex, const std::string& container, Element* element, Use use)
    : vertex_(vertex), container_(container), element_(element), use_(use) {}

User::~User() = default;

const std::vector<std::vector<symbolic::Expression>>& User::subsets() const {
    if (subsets_computed_) {
        return subsets_;
    }
    if (!container_.empty()) {
        if (element_ != nullptr && element_->element_type() == ElementType_AccessNode) {
            auto& node = static_cast<data_flow::AccessNode&>(*element_);
            const data_flow::DataFlowGraph& graph = node.get_parent();
            if (use_ == Use::READ || use_ == Use::VIEW) {
                for (const data_flow::Memlet& memlet : graph.out_edges(node)) {
                    subsets_.push_back(memlet.subset());
                }
            } else {
                for (const data_flow::Memlet& memlet : graph.in_edges(node)) {
                    subsets_.push_back(memlet.subset());
                }
            }
        } else {
            subsets_.emplace_back();
        }
    }
    subsets_computed_ = true;
    return subsets_;
}

ForUser::ForUser(graph::Vertex vertex, const std::string& container, Element* element, Use use, bool is_init,
                 bool is_condition, bool is_update)
    : User(vertex, container, element, use), is_init_(is_init), is_condition_(is_condition),
      is_update_(is_update) {}

// ---- Keys ------------------------------------------------------------------------------------------------

bool Users::UserProps::operator==(const UserProps& other) const {
    const bool same_element = element == nullptr || other.element == nullptr
                                  ? element == other.element
                                  : element->element_id() == other.element->element_id();
    return same_element && container == other.container && use == other.use && is_init == other.is_init &&
           is_condition == other.is_condition && is_update == other.is_update;
}

std::size_t Users::UserPropsHash::operator()(const UserProps& props) const {
    std::size_t seed = std::hash<std::string>()(props.container);
    boost::hash_combine(seed, props.element != nullptr ? props.element->element_id() : 0);
    boost::hash_combine(seed, static_cast<int>(props.use));
    boost::hash_combine(seed, props.is_init);
    boost::hash_combine(seed, props.is_condition);
    boost::hash_combine(seed, props.is_update);
    return seed;
}

// ---- Building --------------------------------------------------------------------------------------------

Users::Users(StructuredKREL& krel) : Analysis(krel), node_(&krel.root()) {}

Users::Users(StructuredKREL& krel, scf::ControlFlowNode& node) : Analysis(krel), node_(&node) {}

Users::~Users() = default;

User* Users::add_user(User* user) {
    made_.push_back(user);
    building_.push_back(user);
    return user;
}

void Users::register_users() {
    users_.reserve(users_.size() + building_.size());
    for (User* user : building_) {
        users_.emplace(user->vertex(), user);
    }
    // The users stay in building_ until their keys are stored: see store_user_keys.
}

namespace {

// One lock for the lookup tables of all users analyses: has_user and get_user are const, so several
// threads may ask one analysis at once, and the first of them fills its table.
std::mutex& lookup_mutex() {
    static std::mutex mutex;
    return mutex;
}

// The keys of has_user and get_user are stored on the first of them after a run, not by the run: most
// passes never ask, and for them this table would be the largest of the analysis. Call with the lookup
// mutex held; `pending` is the users made whose keys are not stored yet, in the order they were made,
// so that the first user under a key keeps it.
void store_user_keys(std::vector<User*>& pending,
                     std::unordered_map<Users::UserProps, User*, Users::UserPropsHash>& lookup) {
    if (pending.empty()) {
        return;
    }
    lookup.reserve(lookup.size() + pending.size());
    for (User* user : pending) {
        if (user->use() == Use::NONE) {
            continue;
        }
        // A header use is found under its first flag only.
        const auto* header = dynamic_cast<const ForUser*>(user);
        const bool is_init = header != nullptr && header->is_init();
        const bool is_condition = header != nullptr && !is_init && header->is_condition();
        const bool is_update = header != nullptr && !is_init && !is_condition;
        lookup.try_emplace(Users::UserProps{user->container(), user->element(), user->use(), is_init,
                                            is_condition, is_update},
                           user);
    }
    pending.clear();
}

}  // namespace

User* Users::make_entry(scf::ControlFlowNode& node) {
    User* entry = structural(&node);
    entries_[&node] = entry;
    return entry;
}

User* Users::make_exit(scf::ControlFlowNode& node) {
    User* exit = structural(&node);
    exits_[&node] = exit;
    return exit;
}

User* Users::structural(Element* element) {
    return add_user(&plain_store_.emplace_back(boost::add_vertex(graph_), "", element, Use::NONE));
}

User* Users::user(const std::string& container, Element* element, Use use) {
    return add_user(&plain_store_.emplace_back(boost::add_vertex(graph_), container, element, use));
}

User* Users::for_user(const std::string& container, Element* loop, Use use, bool is_init, bool is_condition,
                      bool is_update) {
    if (!is_loop_element(loop) || !(is_init || is_condition || is_update)) {
        throw Traced<std::invalid_argument>("Invalid user type");
    }
    return add_user(&header_store_.emplace_back(boost::add_vertex(graph_), container, loop, use, is_init,
                                                is_condition, is_update));
}

void Users::link(const User* from, const User* to) {
    boost::add_edge(from->vertex(), to->vertex(), graph_);
}

void Users::link_once(const User* from, const User* to) {
    if (!boost::edge(from->vertex(), to->vertex(), graph_).second) {
        link(from, to);
    }
}

// ---- Jumps -----------------------------------------------------------------------------------------------

void Users::add_jump(User* from, bool breaks) {
    pending_jumps_.push_back({from, breaks});
}

void Users::follow_jumps(User* exit, std::size_t since) {
    bool breaks = false;
    bool continues = false;
    for (std::size_t i = since; i < pending_jumps_.size(); ++i) {
        breaks = breaks || pending_jumps_[i].breaks;
        continues = continues || !pending_jumps_[i].breaks;
    }
    // Ended by returns only: the exit stays a dead end, joined into the sink with the returns.
    if (breaks) {
        add_jump(exit, true);
    }
    if (continues) {
        add_jump(exit, false);
    }
}

void Users::close_loop(const scf::ControlFlowNode& loop, std::size_t since, User* next_iteration, User* exit,
                       User* back) {
    // A jump inside an inner loop was taken by that loop, so every jump still waiting belongs to this one.
    for (std::size_t i = since; i < pending_jumps_.size(); ++i) {
        const PendingJump jump = pending_jumps_[i];
        Jump& target = jumps_[jump.from];
        target.loop = &loop;
        if (jump.breaks) {
            target.breaks = true;
            pending_breaks_.push_back({jump.from, exit, back});
        } else {
            target.continues = true;
            link_once(jump.from, next_iteration);
        }
    }
    pending_jumps_.resize(since);
}

void Users::link_breaks() {
    // The loop's exit leads back along its back edge, added first, and on to what follows the loop, which
    // its parent linked later. A break leaves for the latter only: it never starts another iteration. A
    // loop that is the analysed tree has nothing after it, and its breaks are sinks like its exit.
    for (const PendingBreak& jump : pending_breaks_) {
        for (const auto& edge : boost::make_iterator_range(boost::out_edges(jump.exit->vertex(), graph_))) {
            const graph::Vertex next = boost::target(edge, graph_);
            if (next != jump.back->vertex()) {
                boost::add_edge(jump.from->vertex(), next, graph_);
            }
        }
    }
    pending_breaks_.clear();
}

void Users::leave_tree() {
    const auto found = exits_.find(node_);
    const User* exit = found != exits_.end() ? found->second : nullptr;
    for (const PendingJump& jump : pending_jumps_) {
        Jump& target = jumps_[jump.from];
        target.breaks = target.breaks || jump.breaks;
        target.continues = target.continues || !jump.breaks;
        if (exit != nullptr && exit != jump.from) {
            link_once(jump.from, exit);
        }
    }
    pending_jumps_.clear();
}

std::pair<User*, User*> Users::traverse(data_flow::DataFlowGraph& graph) {
    User* first = nullptr;
    User* last = nullptr;
    const auto append = [&](User* next) {
        if (first == nullptr) {
            first = next;
        } else {
            link(last, next);
        }
        last = next;
    };

    SeenNames seen;
    for (data_flow::DataFlowNode* node : graph.topological_sort()) {
        const ElementType kind = node->element_type();
        if (kind == ElementType_ConstantNode) {
            continue;
        }
        if (kind == ElementType_AccessNode) {
            auto& access = static_cast<data_flow::AccessNode&>(*node);
            if (access.data() != null_pointer_name()) {
                if (graph.in_degree(access) > 0) {
                    bool moved = false;
                    for (const data_flow::Memlet& memlet : graph.in_edges(access)) {
                        const data_flow::MemletType type = memlet.type();
                        moved = moved || type == data_flow::MemletType::Reference ||
                                type == data_flow::MemletType::Dereference_Src;
                    }
                    append(user(access.data(), &access, moved ? Use::MOVE : Use::WRITE));
                }
                if (graph.out_degree(access) > 0) {
                    bool viewed = false;
                    for (const data_flow::Memlet& memlet : graph.out_edges(access)) {
                        const data_flow::MemletType type = memlet.type();
                        viewed = viewed || type == data_flow::MemletType::Reference ||
                                 type == data_flow::MemletType::Dereference_Dst;
                    }
                    append(user(access.data(), &access, viewed ? Use::VIEW : Use::READ));
                }
            }
        } else if (kind == ElementType_LibraryNode) {
            auto& library_node = static_cast<data_flow::LibraryNode&>(*node);
            for (const symbolic::Symbol& symbol : library_node.symbols()) {
                append(user(symbol->get_name(), &library_node, Use::READ));
            }
        }
        for (data_flow::Memlet& memlet : graph.out_edges(*node)) {
            seen.clear();
            for (const symbolic::Expression& index : memlet.subset()) {
                for (const symbolic::Symbol& atom : symbolic::atoms(index)) {
                    if (seen.first_time(atom->get_name())) {
                        append(user(atom->get_name(), &memlet, Use::READ));
                    }
                }
            }
        }
    }
    return {first, last};
}

std::pair<User*, User*> Users::traverse_loop(scf::StructuredLoop& loop) {
    User* entry = make_entry(loop);
    User* exit = make_exit(loop);

    User* cursor = entry;
    const auto chain = [&](User* next) {
        link(cursor, next);
        cursor = next;
    };
    for (const symbolic::Symbol& atom : symbolic::atoms(loop.init())) {
        chain(for_user(atom->get_name(), &loop, Use::READ, true, false, false));
    }
    chain(for_user(loop.indvar()->get_name(), &loop, Use::WRITE, true, false, false));
    // The back edge leads to the first condition read, so that the next iteration reads every symbol of
    // the condition again, in order; a condition without symbols leaves it at the initial write, where
    // the body starts too.
    User* back = nullptr;
    for (const symbolic::Symbol& atom : symbolic::atoms(loop.condition())) {
        chain(for_user(atom->get_name(), &loop, Use::READ, false, true, false));
        back = back != nullptr ? back : cursor;
        link(cursor, exit);
    }
    User* header = cursor;
    back = back != nullptr ? back : header;

    const std::size_t jumps = pending_jumps_.size();
    const auto [body_first, body_last] = traverse(loop.root());
    link(header, body_first);
    // A body that always ends control would leave the update without a predecessor, a second source of
    // the graph: the update then hangs on the body's own exit, which follows its last child that
    // continues, so it stays after the body like in every other loop. That exit then leads on to the
    // update, inside the loop, rather than where the body's jumps go.
    cursor = body_last;
    if (body_last == nullptr) {
        cursor = exits_.at(&loop.root());
        while (pending_jumps_.size() > jumps && pending_jumps_.back().from == cursor) {
            pending_jumps_.pop_back();
        }
    }
    User* update = nullptr;
    for (const symbolic::Symbol& atom : symbolic::atoms(loop.update())) {
        chain(for_user(atom->get_name(), &loop, Use::READ, false, false, true));
        update = update != nullptr ? update : cursor;
    }
    chain(for_user(loop.indvar()->get_name(), &loop, Use::WRITE, false, false, true));
    update = update != nullptr ? update : cursor;
    link(cursor, exit);
    link(exit, back);
    close_loop(loop, jumps, update, exit, back);
    return {entry, exit};
}

std::pair<User*, User*> Users::traverse(scf::ControlFlowNode& node) {
    switch (node.element_type()) {
    case ElementType_Block: {
        auto& block = static_cast<scf::Block&>(node);
        User* entry = make_entry(block);
        User* exit = make_exit(block);
        const auto [first, last] = traverse(block.dataflow());
        if (first != nullptr) {
            link(entry, first);
            link(last, exit);
        } else {
            link(entry, exit);
        }
        return {entry, exit};
    }
    case ElementType_AssignmentBlock: {
        auto& block = static_cast<scf::AssignmentBlock&>(node);
        User* entry = make_entry(block);
        User* cursor = entry;
        SeenNames seen;
        for (const auto& [symbol, expression] : block.assignments()) {
            for (const symbolic::Symbol& atom : symbolic::atoms(expression)) {
                if (symbolic::is_pointer(atom) || !seen.first_time(atom->get_name())) {
                    continue;
                }
                User* read = user(atom->get_name(), &block, Use::READ);
                link(cursor, read);
                cursor = read;
            }
        }
        for (const auto& [symbol, expression] : block.assignments()) {
            User* write = user(symbol->get_name(), &block, Use::WRITE);
            link(cursor, write);
            cursor = write;
        }
        User* exit = make_exit(block);
        link(cursor, exit);
        return {entry, exit};
    }
    case ElementType_Sequence: {
        auto& sequence = static_cast<scf::Sequence&>(node);
        User* entry = make_entry(sequence);
        User* cursor = entry;
        bool ended = false;
        std::size_t jumps = pending_jumps_.size();
        for (std::size_t i = 0; i < sequence.size() && !ended; ++i) {
            sequence.prefetch_ahead(i);
            jumps = pending_jumps_.size();
            const auto [first, last] = traverse(sequence.at(i));
            link(cursor, first);
            ended = last == nullptr;
            cursor = ended ? cursor : last;
        }
        // The exit hangs on the last child that continues; when a child ended control the sequence
        // reports no exit to its parent, and what follows the sequence is not reached through it.
        User* exit = make_exit(sequence);
        link(cursor, exit);
        if (ended) {
            follow_jumps(exit, jumps);
        }
        return {entry, ended ? nullptr : exit};
    }
    case ElementType_IfElse: {
        auto& if_else = static_cast<scf::IfElse&>(node);
        User* entry = make_entry(if_else);
        User* cursor = entry;
        SeenNames seen;
        for (std::size_t i = 0; i < if_else.size(); ++i) {
            for (const symbolic::Symbol& atom : symbolic::atoms(if_else.at(i).second)) {
                if (!seen.first_time(atom->get_name())) {
                    continue;
                }
                User* read = user(atom->get_name(), &if_else, Use::READ);
                link(cursor, read);
                cursor = read;
            }
        }
        User* exit = nullptr;
        for (std::size_t i = 0; i < if_else.size(); ++i) {
            const auto [first, last] = traverse(if_else.at(i).first);
            link(cursor, first);
            if (last != nullptr) {
                if (exit == nullptr) {
                    exit = make_exit(if_else);
                }
                link(last, exit);
            }
        }
        if (!if_else.is_surely_complete()) {
            if (exit == nullptr) {
                exit = make_exit(if_else);
            }
            link(cursor, exit);
        }
        return {entry, exit};
    }
    case ElementType_While: {
        auto& loop = static_cast<scf::While&>(node);
        User* entry = make_entry(loop);
        const std::size_t jumps = pending_jumps_.size();
        const auto [first, last] = traverse(loop.root());
        User* exit = make_exit(loop);
        link(entry, first);
        if (last != nullptr) {
            link(last, exit);
        }
        link(entry, exit);
        link(exit, entry);
        // A continue goes where the end of the body goes: to the exit, whose back edge starts the next
        // iteration, so that a view of the loop ends at its exit on every path.
        close_loop(loop, jumps, exit, exit, entry);
        return {entry, exit};
    }
    case ElementType_For:
    case ElementType_Map:
    case ElementType_Reduce:
        return traverse_loop(static_cast<scf::StructuredLoop&>(node));
    case ElementType_Continue:
    case ElementType_Break: {
        // Like a return, nothing follows a jump in its sequence; it leads into its loop instead.
        User* jump = structural(&node);
        entries_[&node] = jump;
        exits_[&node] = jump;
        add_jump(jump, node.element_type() == ElementType_Break);
        return {jump, nullptr};
    }
    case ElementType_Return: {
        auto& ret = static_cast<scf::Return&>(node);
        User* returned =
            ret.is_data() && !ret.data().empty() ? user(ret.data(), &ret, Use::READ) : structural(&ret);
        entries_[&ret] = returned;
        exits_[&ret] = returned;
        return {returned, nullptr};
    }
    default:
        throw Traced<std::invalid_argument>("Invalid control flow node type");
    }
}

void Users::find_source_and_sink(const std::pair<User*, User*>& ends) {
    const auto [entry, exit] = ends;
    // One pass over the users for both ends: on a large function each visit of a vertex is a cache miss.
    // The exit of a loop leads back into the loop: a subtree that is one loop has its exit joined into
    // the sink as if nothing followed it.
    std::vector<User*> sinks;
    for (User* candidate : made_) {
        const graph::Vertex vertex = candidate->vertex();
        if (boost::in_degree(vertex, graph_) == 0) {
            if (source_ != nullptr) {
                throw InvalidKRELException("Users Analysis: Non-unique source node");
            }
            source_ = candidate;
        }
        if (boost::out_degree(vertex, graph_) == 0 || candidate == exit) {
            sinks.push_back(candidate);
        }
    }
    // The entry of a while loop has its back edge coming in: a subtree that is one while loop gets a
    // joint source in front of its entry. It leads somewhere, so it is no sink.
    if (source_ == nullptr) {
        if (entry == nullptr) {
            throw InvalidKRELException("Users Analysis: No source node");
        }
        source_ = structural(nullptr);
        link(source_, entry);
    }
    if (sinks.empty()) {
        throw InvalidKRELException("Users Analysis: No sink node");
    }
    if (sinks.size() == 1 && boost::out_degree(sinks.front()->vertex(), graph_) == 0) {
        sink_ = sinks.front();
        return;
    }
    sink_ = structural(nullptr);
    for (User* sink : sinks) {
        link(sink, sink_);
    }
}

void Users::run(AnalysisManager&) {
    users_lookup_.clear();
    entries_.clear();
    exits_.clear();
    reads_.clear();
    writes_.clear();
    views_.clear();
    moves_.clear();
    uses_.clear();
    jumps_.clear();
    pending_jumps_.clear();
    pending_breaks_.clear();
    made_.clear();
    building_.clear();
    users_.clear();
    plain_store_.clear();
    header_store_.clear();
    graph_.clear();
    source_ = nullptr;
    sink_ = nullptr;

    // The tables of entries and exits are filled without growing on the way.
    const std::size_t nodes = count_nodes(*node_);
    entries_.reserve(nodes);
    exits_.reserve(nodes);

    // What was made is registered even when the walk fails, so that a failed run leaves what it built.
    try {
        const auto ends = traverse(*node_);
        link_breaks();
        leave_tree();
        if (!made_.empty()) {
            find_source_and_sink(ends);
        }
    } catch (...) {
        register_users();
        throw;
    }
    register_users();
    if (made_.empty()) {
        return;
    }

    for (const auto& [name, type] : krel_.containers()) {
        reads_.try_emplace(name);
        writes_.try_emplace(name);
        views_.try_emplace(name);
        moves_.try_emplace(name);
    }
    for (User* user : made_) {
        if (user->use() == Use::NONE || user->container().empty()) {
            continue;
        }
        UserLists& lists = user->use() == Use::READ    ? reads_
                           : user->use() == Use::WRITE ? writes_
                           : user->use() == Use::VIEW  ? views_
                                                       : moves_;
        lists[user->container()].push_back(user);
        uses_[user->container()].push_back(user);
    }
}

// ---- Queries ---------------------------------------------------------------------------------------------

std::list<User*> Users::uses() const {
    std::list<User*> result;
    for (User* user : made_) {
        if (user->use() != Use::NONE) {
            result.push_back(user);
        }
    }
    return result;
}

std::list<User*> Users::uses(const std::string& container) const {
    const auto it = uses_.find(container);
    return it != uses_.end() ? std::list<User*>(it->second.begin(), it->second.end()) : std::list<User*>();
}

std::size_t Users::num_uses(const std::string& container) const {
    const auto it = uses_.find(container);
    return it != uses_.end() ? it->second.size() : 0;
}

std::list<User*> Users::all_of(Use use) const {
    std::list<User*> result;
    for (User* user : made_) {
        if (user->use() == use) {
            result.push_back(user);
        }
    }
    return result;
}

std::list<User*> Users::reads() const {
    return all_of(Use::READ);
}

std::list<User*> Users::writes() const {
    return all_of(Use::WRITE);
}

std::list<User*> Users::views() const {
    return all_of(Use::VIEW);
}

std::list<User*> Users::moves() const {
    return all_of(Use::MOVE);
}

const std::list<User*>& Users::reads(const std::string& container) const {
    return reads_.at(container);
}

const std::list<User*>& Users::writes(const std::string& container) const {
    return writes_.at(container);
}

const std::list<User*>& Users::views(const std::string& container) const {
    return views_.at(container);
}

const std::list<User*>& Users::moves(const std::string& container) const {
    return moves_.at(container);
}

std::size_t Users::num_reads(const std::string& container) const {
    return reads_.at(container).size();
}

std::size_t Users::num_writes(const std::string& container) const {
    return writes_.at(container).size();
}

std::size_t Users::num_views(const std::string& container) const {
    return views_.at(container).size();
}

std::size_t Users::num_moves(const std::string& container) const {
    return moves_.at(container).size();
}

scf::ControlFlowNode* Users::scope(const User* user) {
    if (user == nullptr || user->element() == nullptr) {
        return nullptr;
    }
    Element* element = user->element();
    const std::uint64_t kind = element->element_type();
    if ((kind & data_flow_node_kinds) != 0) {
        return owning_block(static_cast<data_flow::DataFlowNode&>(*element).get_parent());
    }
    if (kind == ElementType_Memlet) {
        return owning_block(static_cast<data_flow::Memlet&>(*element).get_parent());
    }
    if (kind == ElementType_AssignmentBlock) {
        return static_cast<scf::ControlFlowNode&>(*element).get_parent();
    }
    return dynamic_cast<scf::ControlFlowNode*>(element);
}

bool Users::lies_inside(const User& user, const scf::ControlFlowNode& node) {
    for (const scf::ControlFlowNode* at = scope(&user); at != nullptr; at = at->get_parent()) {
        if (at == &node) {
            return true;
        }
    }
    return false;
}

bool Users::has_user(const std::string& container, Element* element, Use use, bool is_init, bool is_condition,
                     bool is_update) const {
    if (element == nullptr) {
        return false;
    }
    const std::lock_guard<std::mutex> lock(lookup_mutex());
    // Analyses are never const objects: the manager and callers own them as plain ones.
    auto& self = const_cast<Users&>(*this);
    store_user_keys(self.building_, self.users_lookup_);
    return users_lookup_.count(UserProps{container, element, use, is_init, is_condition, is_update}) > 0;
}

User* Users::get_user(const std::string& container, Element* element, Use use, bool is_init,
                      bool is_condition, bool is_update) const {
    const std::lock_guard<std::mutex> lock(lookup_mutex());
    auto& self = const_cast<Users&>(*this);
    store_user_keys(self.building_, self.users_lookup_);
    return users_lookup_.at(UserProps{container, element, use, is_init, is_condition, is_update});
}

}  // namespace krel::analysis
