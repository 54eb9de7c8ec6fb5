/*
 * Replaces reads of symbol containers by the value last assigned to them, so that assignment
 * blocks, branch conditions, memlet subsets, access nodes, library nodes and loop headers read the
 * source value directly. A run takes the containers in name order and asks the dependency analysis
 * which writes reach each read. One reaching write leads to forwarding, two lead to an attempt to
 * move a copy up into both branches. Users, dominance and dependencies are fetched once at the
 * start and not refreshed, so the run records what it deleted or rearranged and consults those
 * records as it goes. Access nodes that now name another container are merged and cleaned up at
 * the end. Forwarding leaves the defining assignment in place.
 */
#include "krel/passes/symbol_propagation.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/data_dependency_analysis.h"
#include "krel/analysis/dominance_analysis.h"
#include "krel/analysis/users.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/library_node.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/passes/primitive_width.h"
#include "krel/symbolic/simplification.h"
#include "symcore/add.h"
#include "symcore/integer.h"
#include "symcore/mul.h"

namespace krel::passes {

namespace scf = structured_control_flow;

// Gives the old value of sym in terms of its new value after the update sym := expr, or null when
// that cannot be expressed. For i := i + 1 the result is i - 1. For i := 2 * i it is i / 2: an old
// 3 became 6, and 6 / 2 is 3 again. An update that does not read sym has lost the old value, so it
// has no inverse.
symbolic::Expression inverse(const symbolic::Symbol& sym, const symbolic::Expression& expr) {
    if (!symbolic::uses(expr, sym)) {
        return nullptr;
    }
    const bool sum = symcore::is_a<symcore::Add>(*expr);
    const bool product = symcore::is_a<symcore::Mul>(*expr);
    if (!sum && !product) {
        return nullptr;
    }
    const auto args = expr->get_args();
    // Exactly one other operand is handled; i + n + 1 has three and is refused.
    if (args.size() != 2) {
        return nullptr;
    }
    // The constant may stand first or second, so both positions are tried. The other operand has
    // to be an integer literal: i + n gives null, because n could itself change before the read.
    for (std::size_t k = 0; k < 2; ++k) {
        const symbolic::Expression& other = args[1 - k];
        if (symbolic::eq(args[k], sym) && symcore::is_a<symcore::Integer>(*other)) {
            return sum ? symbolic::sub(sym, other) : symbolic::div(sym, other);
        }
    }
    return nullptr;
}

namespace symbol_propagation_detail {

using analysis::Use;
using analysis::User;

// Only transient scalars whose type can serve as a symbol are candidates for propagation.
bool is_symbol_container(const StructuredKREL& function, const std::string& name) {
    if (!function.is_transient(name) || !function.exists(name)) {
        return false;
    }
    const types::IType& type = function.type(name);
    return type.type_id() == types::TypeID::Scalar && type.is_symbol();
}

// Void stands for a name without a declared type as well as for a type that is not scalar, so
// callers can ask about any symbol without testing it first.
types::PrimitiveType scalar_kind(const StructuredKREL& function, const std::string& name) {
    const types::IType* type = function.find_type(name);
    return type != nullptr && type->type_id() == types::TypeID::Scalar ? type->primitive_type()
                                                                       : types::PrimitiveType::Void;
}

// Whether `container = rhs` leaves in the container the value rhs writes, so that a read of the container
// may read rhs instead. The symbols compute with whole numbers, while C truncates what a narrower
// container receives, wraps what unsigned operands compute, and converts what an unsigned container
// receives: such values are propagated only as a copy of the same type or as a constant in range.
bool holds_as_written(const StructuredKREL& function, const std::string& container,
                      const symbolic::Expression& rhs) {
    const types::PrimitiveType kind = scalar_kind(function, container);
    // A copy between containers of the same type is accepted first, even for unsigned or narrow
    // types, since nothing is converted. A copy from another type falls through to the rules
    // below.
    if (symcore::is_a<symcore::Symbol>(*rhs)) {
        const types::PrimitiveType source = scalar_kind(function, rhs->__str__());
        if (source == kind) {
            return true;
        }
    }
    // Every other kind accepts only literals that fit. A signed 8-bit container may pass on 100
    // but not 300, and not i + 1 either, whose result might be truncated when stored.
    if (kind != types::PrimitiveType::Int64 && kind != types::PrimitiveType::Int128 &&
        kind != types::PrimitiveType::Bool) {
        if (!symcore::is_a<symcore::Integer>(*rhs)) {
            return false;
        }
        const auto& value = static_cast<const symcore::Integer&>(*rhs);
        return value.is_small() && holds_integer(kind, value.small());
    }
    // With an unsigned u equal to 0, u - 1 wraps to a huge value in the program while the symbols
    // would give -1. One unsigned operand therefore rules out the whole expression.
    for (const symbolic::Symbol& atom : symbolic::atoms(rhs)) {
        if (is_unsigned_integer(scalar_kind(function, atom->get_name()))) {
            return false;
        }
    }
    return true;
}

// Null also covers a user without an element and writes made by something else, such as a loop
// header or an access node. Callers take null as a reason to leave the read alone.
scf::AssignmentBlock* assignment_block(const User& user) {
    Element* element = user.element();
    return element != nullptr && element->element_type() == ElementType_AssignmentBlock
               ? static_cast<scf::AssignmentBlock*>(element)
               : nullptr;
}

// The right side the block gives the symbol; null when it assigns none.
symbolic::Expression assigned(const scf::AssignmentBlock& block, const symbolic::Symbol& symbol) {
    const auto found = block.assignments().find(symbol);
    return found == block.assignments().end() ? nullptr : found->second;
}

// e with s replaced by value when the result is still a condition; null otherwise (a condition that is
// the bare symbol, given a value that is no condition).
symbolic::Condition substituted_condition(const symbolic::Condition& condition, const symbolic::Symbol& s,
                                          const symbolic::Expression& value, bool simplified) {
    // The condition is widened to a plain expression because substitution can change its kind: a
    // bare symbol c replaced by the literal 1 becomes an integer, which the Boolean test below
    // turns into null.
    symbolic::Expression result = symbolic::subs(symbolic::Expression(condition), s, value);
    if (simplified) {
        result = symbolic::simplify(result);
    }
    if (!symcore::is_a_Boolean(*result)) {
        return nullptr;
    }
    return symcore::rcp_static_cast<const symcore::Boolean>(result);
}

// One run: the analyses of its start and what it has done so far.
class Propagation {
public:
    Propagation(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager)
        : builder_(builder), function_(builder.subject()), users_(manager.get<analysis::Users>()),
          dominance_(manager.get<analysis::DominanceAnalysis>()),
          dependencies_(manager.get<analysis::DataDependencyAnalysis>()) {}

    bool run();

private:
    void propagate(const std::string& container);
    bool join(User& read, User& first, User& second);
    bool x_untouched_until(const std::string& x, User& branch, User& copy);
    void forward(User& read, User& definition);
    symbolic::Expression value_at_read(User& read, User& definition, symbolic::Expression rhs);
    bool rewrite(User& read, const symbolic::Symbol& s, const symbolic::Expression& rhs);
    bool rewrite_access_node(data_flow::AccessNode& node, const std::string& container,
                             const symbolic::Expression& rhs);
    bool rewrite_loop(User& read, scf::StructuredLoop& loop, const symbolic::Symbol& s,
                      const symbolic::Expression& rhs);
    void replace_by_constant(scf::Block& block, data_flow::AccessNode& node, const std::string& container,
                             long value);
    void tidy_retargeted();

    builder::StructuredKRELBuilder& builder_;
    StructuredKREL& function_;
    analysis::Users& users_;
    analysis::DominanceAnalysis& dominance_;
    analysis::DataDependencyAnalysis& dependencies_;
    bool changed_ = false;
    // Containers that took part in a successful join. What the analyses recorded about them no
    // longer matches the blocks, so the rest of the run does not start a propagation from them.
    std::unordered_set<std::string> skip_;
    // Access nodes renamed to another container, kept until the end so that merging happens once
    // all rewriting is over.
    std::vector<data_flow::AccessNode*> retargeted_;
    // Elements this run deleted; the analyses still know their users, which are passed over.
    std::unordered_set<const Element*> deleted_;
};

bool Propagation::run() {
    // Names are copied out and sorted so that the order of work does not depend on how the
    // container map iterates, and so that the loop below does not walk the map while the function
    // is being edited.
    std::vector<std::string> names;
    for (const auto& [name, type] : function_.containers()) {
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        if (skip_.count(name) == 0 && is_symbol_container(function_, name)) {
            propagate(name);
        }
    }
    tidy_retargeted();
    return changed_;
}

// Handles the reads of one container. Reads reached by no write, or by three or more, are left as
// they are.
void Propagation::propagate(const std::string& container) {
    const auto definitions = dependencies_.defined_by(container);
    // By element id, so that runs rewrite in the same order.
    std::vector<std::pair<User*, const analysis::UserSet*>> reads;
    for (const auto& [read, writes] : definitions) {
        if (read->use() == Use::READ && read->element() != nullptr) {
            reads.emplace_back(read, &writes);
        }
    }
    std::sort(reads.begin(), reads.end(), [](const auto& a, const auto& b) {
        return a.first->element()->element_id() < b.first->element()->element_id();
    });
    for (const auto& [read, writes] : reads) {
        // An earlier rewrite may have replaced this access node by a constant and removed its
        // memlets; the analysis still lists them, and there is nothing left to rewrite.
        if (deleted_.count(read->element()) > 0) {
            continue;
        }
        std::vector<User*> reaching(writes->begin(), writes->end());
        if (reaching.size() == 2) {
            // A join requires this to be the container's single read and removes it, so no further
            // reads remain to be handled.
            if (join(*read, *reaching[0], *reaching[1])) {
                return;
            }
        } else if (reaching.size() == 1) {
            forward(*read, *reaching[0]);
        }
    }
}

// True when no use of x, read or write, lies between the branch's assignment and the copy. A use
// counts only if it is in both the set between the two points and the set after the branch.
bool Propagation::x_untouched_until(const std::string& x, User& branch, User& copy) {
    const auto after = users_.all_uses_after(branch);
    for (User* user : users_.all_uses_between(branch, copy)) {
        if (user->container() == x && after.count(user) > 0) {
            return false;
        }
    }
    return true;
}

// Turns "s := 1" in one branch, "s := 2" in the other and "x := s" after them into "x := 1" and "x
// := 2" in the branches, and drops the copy. The assignments to s stay. Every test comes before
// the first edit, so a false return leaves all three blocks unchanged.
bool Propagation::join(User& read, User& first, User& second) {
    const std::string& container = first.container();
    // The copy must post-dominate both writes. Otherwise some path would run a branch without
    // reaching the copy, and x would be changed there although it was not before.
    if (second.container() != container || dependencies_.is_undefined_user(first) ||
        dependencies_.is_undefined_user(second) || users_.num_reads(container) != 1 ||
        !dominance_.post_dominates(read, first) || !dominance_.post_dominates(read, second)) {
        return false;
    }
    scf::AssignmentBlock* b1 = assignment_block(first);
    scf::AssignmentBlock* b2 = assignment_block(second);
    scf::AssignmentBlock* b3 = assignment_block(read);
    if (b1 == nullptr || b2 == nullptr || b3 == nullptr) {
        return false;
    }
    const symbolic::Symbol s = symbolic::symbol(container);
    symbolic::Symbol x;
    // Only a plain copy qualifies; x := s + 1 is not found here and x stays null.
    for (const auto& [left, right] : b3->assignments()) {
        if (symbolic::eq(right, s)) {
            x = left;
            break;
        }
    }
    // A branch block that already assigns x would have that entry overwritten by the edit below.
    if (x == nullptr || assigned(*b1, x) != nullptr || assigned(*b2, x) != nullptr) {
        return false;
    }
    const symbolic::Expression e1 = assigned(*b1, s);
    const symbolic::Expression e2 = assigned(*b2, s);
    if (e1 == nullptr || e2 == nullptr || !holds_as_written(function_, container, e1) ||
        !holds_as_written(function_, container, e2)) {
        return false;
    }
    // A value that reads x is accepted only when it is x itself, which makes the branch assignment
    // x := x.
    for (const symbolic::Expression& e : {e1, e2}) {
        if (symbolic::uses(e, x) && !symbolic::eq(e, x)) {
            return false;
        }
    }
    // A use of x between a branch and the copy would see the new value early, or a write there be lost;
    // so would another assignment of the copy's block that reads x.
    const std::string& x_name = x->get_name();
    if (!x_untouched_until(x_name, first, read) || !x_untouched_until(x_name, second, read)) {
        return false;
    }
    for (const auto& [left, right] : b3->assignments()) {
        if (!symbolic::eq(left, x) && symbolic::uses(right, x)) {
            return false;
        }
    }
    b1->assignments()[x] = e1;
    b2->assignments()[x] = e2;
    b3->assignments().erase(x);
    skip_.insert(x_name);
    skip_.insert(container);
    changed_ = true;
    return true;
}

// Replaces the read by the value of the one write that reaches it, after checking that this value
// still means the same at the read.
void Propagation::forward(User& read, User& definition) {
    if (dependencies_.is_undefined_user(definition)) {
        return;
    }
    scf::AssignmentBlock* block = assignment_block(definition);
    const symbolic::Symbol s = symbolic::symbol(read.container());
    if (block == nullptr) {
        return;
    }
    symbolic::Expression rhs = assigned(*block, s);
    // A right side that reads s, as in s := s + 1, refers to the value before the write, so
    // putting it in place of s would give a wrong result. Dominance ensures that the assignment
    // has run on every path to the read.
    if (rhs == nullptr || symbolic::eq(s, rhs) || symbolic::uses(rhs, s) ||
        !holds_as_written(function_, read.container(), rhs) || !dominance_.dominates(definition, read)) {
        return;
    }
    // Simplifying matters beyond looks: an undone update can leave (i - 1) + 1, which has to
    // become plain i before an access node can take it, since those accept only a symbol or an
    // integer.
    rhs = value_at_read(read, definition, rhs);
    if (rhs != nullptr && rewrite(read, s, symbolic::simplify(rhs))) {
        changed_ = true;
    }
}

// rhs as it must read at `read` to mean what it meant at `definition`, or null. The atoms written on a
// path from the definition to the read, back edges included, must each be updated once, on every such
// path, by an update with an inverse. The definition dominates the read, so the uses between the two are
// exactly the uses on those paths.
symbolic::Expression Propagation::value_at_read(User& read, User& definition, symbolic::Expression rhs) {
    // With t := i + 1 followed by i := i + 1, a read of t needs the old i, which is now i - 1, so
    // the value becomes (i - 1) + 1, that is i. Without the correction the read would give i + 1,
    // one too many.
    std::set<std::string> atoms;
    for (const symbolic::Symbol& atom : symbolic::atoms(rhs)) {
        if (!symbolic::eq(atom, symbolic::__nullptr__())) {
            atoms.insert(atom->get_name());
        }
    }
    std::vector<User*> changes;
    for (User* user : users_.all_uses_between(definition, read)) {
        // A move gives the container a new value just as a write does, so both count as changes.
        if ((user->use() == Use::WRITE || user->use() == Use::MOVE) && atoms.count(user->container()) > 0) {
            changes.push_back(user);
        }
    }
    std::set<std::string> handled;
    for (User* user : changes) {
        // The insertion fails on the second change of the same container, which gives up, since
        // only a single update is undone. The dominance tests make sure that this update runs on
        // every path between the definition and the read.
        if (!handled.insert(user->container()).second || !dominance_.dominates(definition, *user) ||
            !dominance_.dominates(*user, read)) {
            return nullptr;
        }
        scf::AssignmentBlock* update_block = assignment_block(*user);
        if (update_block == nullptr) {
            return nullptr;
        }
        const symbolic::Symbol a = symbolic::symbol(user->container());
        const symbolic::Expression update = assigned(*update_block, a);
        if (update == nullptr) {
            return nullptr;
        }
        // The update may read nothing but its own symbol. Each undone expression then mentions
        // only that symbol, so with several changed atoms the order of substitution does not
        // affect the result.
        for (const symbolic::Symbol& atom : symbolic::atoms(update)) {
            if (!symbolic::eq(atom, a)) {
                return nullptr;
            }
        }
        const symbolic::Expression undone = inverse(a, update);
        if (undone == nullptr) {
            return nullptr;
        }
        rhs = symbolic::subs(rhs, a, undone);
    }
    return rhs;
}

// Puts rhs in place of s in the element that holds the read, and tells whether anything was
// replaced. The element's kind decides which part is rewritten; kinds not listed are left alone.
bool Propagation::rewrite(User& read, const symbolic::Symbol& s, const symbolic::Expression& rhs) {
    Element* element = read.element();
    switch (element->element_type()) {
    case ElementType_AssignmentBlock: {
        bool replaced = false;
        for (auto& [left, right] : static_cast<scf::AssignmentBlock*>(element)->assignments()) {
            if (symbolic::uses(right, s)) {
                right = symbolic::subs(right, s, rhs);
                replaced = true;
            }
        }
        return replaced;
    }
    case ElementType_IfElse: {
        // Values that mention an is_nv symbol are kept out of branch conditions.
        for (const symbolic::Symbol& atom : symbolic::atoms(rhs)) {
            if (symbolic::is_nv(atom)) {
                return false;
            }
        }
        auto& branches = *static_cast<scf::IfElse*>(element);
        // New conditions are gathered first and stored only when all of them are valid. If the
        // second of two conditions cannot take the value, the first keeps its old form too.
        std::vector<std::pair<std::size_t, symbolic::Condition>> updates;
        for (std::size_t i = 0; i < branches.size(); ++i) {
            const symbolic::Condition& condition = branches.at(i).second;
            if (!symbolic::uses(condition, s)) {
                continue;
            }
            symbolic::Condition updated = substituted_condition(condition, s, rhs, false);
            if (updated == nullptr) {
                return false;
            }
            updates.emplace_back(i, updated);
        }
        for (const auto& [i, condition] : updates) {
            builder_.update_if_else_condition(branches, i, condition);
        }
        return !updates.empty();
    }
    case ElementType_Memlet: {
        auto& memlet = *static_cast<data_flow::Memlet*>(element);
        // Works on a copy of the subset, which is handed back through the setter only if some
        // dimension changed.
        std::vector<symbolic::Expression> subset = memlet.subset();
        bool replaced = false;
        for (symbolic::Expression& dimension : subset) {
            if (symbolic::uses(dimension, s)) {
                dimension = symbolic::subs(dimension, s, rhs);
                replaced = true;
            }
        }
        if (replaced) {
            memlet.set_subset(subset);
        }
        return replaced;
    }
    case ElementType_AccessNode:
        return rewrite_access_node(*static_cast<data_flow::AccessNode*>(element), read.container(), rhs);
    case ElementType_LibraryNode: {
        auto& node = *static_cast<data_flow::LibraryNode*>(element);
        bool replaced = false;
        for (const symbolic::Symbol& t : node.symbols()) {
            if (symbolic::eq(t, s)) {
                node.replace(t, rhs);
                replaced = true;
            }
        }
        return replaced;
    }
    case ElementType_For:
    case ElementType_Map:
    case ElementType_Reduce:
        return rewrite_loop(read, *static_cast<scf::StructuredLoop*>(element), s, rhs);
    default:
        return false;
    }
}

// A node can stand for a container or a literal but not for a formula, so a value like i + 1 is
// refused here and the node goes on reading the symbol.
bool Propagation::rewrite_access_node(data_flow::AccessNode& node, const std::string& container,
                                      const symbolic::Expression& rhs) {
    auto* block = dynamic_cast<scf::Block*>(node.get_parent().get_parent());
    if (block == nullptr) {
        return false;
    }
    if (symcore::is_a<symcore::Symbol>(*rhs)) {
        const symbolic::Symbol t = symcore::rcp_static_cast<const symcore::Symbol>(rhs);
        // A name the function does not declare (a parameter of the target) has no container to read.
        if (symbolic::is_nullptr(t) || !function_.exists(t->get_name()) ||
            function_.type(t->get_name()).type_id() == types::TypeID::Pointer) {
            return false;
        }
        // The node keeps its memlets and only names another container. The block may now hold
        // several nodes for that container, hence the note for the final tidying.
        node.data(t->get_name());
        retargeted_.push_back(&node);
        return true;
    }
    if (symcore::is_a<symcore::Integer>(*rhs)) {
        const auto& value = static_cast<const symcore::Integer&>(*rhs);
        // The literal is printed from a 64-bit value; a wider one stays a read of the symbol.
        if (!value.is_small()) {
            return false;
        }
        replace_by_constant(*block, node, container, value.small());
        return true;
    }
    return false;
}

// Swaps the node for a new constant node of the container's type that takes over all its memlets.
void Propagation::replace_by_constant(scf::Block& block, data_flow::AccessNode& node,
                                      const std::string& container, long value) {
    data_flow::DataFlowGraph& graph = node.get_parent();
    auto& constant =
        builder_.add_constant(block, std::to_string(value), function_.type(container), node.debug_info());
    // Pointers are collected first because the steps below add and remove memlets in the same
    // graph. The copies are made before the originals go, as they take their connectors, subsets
    // and types from them.
    std::vector<data_flow::Memlet*> outgoing, incoming;
    for (data_flow::Memlet& memlet : graph.out_edges(node)) {
        outgoing.push_back(&memlet);
    }
    for (data_flow::Memlet& memlet : graph.in_edges(node)) {
        incoming.push_back(&memlet);
    }
    for (data_flow::Memlet* memlet : outgoing) {
        builder_.add_memlet(block, constant, memlet->src_conn(), memlet->dst(), memlet->dst_conn(),
                            memlet->subset(), memlet->base_type(), memlet->debug_info());
    }
    for (data_flow::Memlet* memlet : incoming) {
        builder_.add_memlet(block, memlet->src(), memlet->src_conn(), constant, memlet->dst_conn(),
                            memlet->subset(), memlet->base_type(), memlet->debug_info());
    }
    for (data_flow::Memlet* memlet : outgoing) {
        // Recorded along with the node itself, because a memlet of this node can also be listed as
        // a read of another symbol used in its subset.
        deleted_.insert(memlet);
        builder_.remove_memlet(block, *memlet);
    }
    for (data_flow::Memlet* memlet : incoming) {
        deleted_.insert(memlet);
        builder_.remove_memlet(block, *memlet);
    }
    deleted_.insert(&node);
    builder_.remove_node(block, node);
}

// Rewrites just the part of the loop header that this read belongs to. The parts can see different
// values: the initial value is computed once before the loop, while condition and update are
// evaluated again after the body, where s may have been written.
bool Propagation::rewrite_loop(User& read, scf::StructuredLoop& loop, const symbolic::Symbol& s,
                               const symbolic::Expression& rhs) {
    const auto* header = dynamic_cast<const analysis::ForUser*>(&read);
    if (header == nullptr) {
        return false;
    }
    symbolic::Expression init = loop.init();
    symbolic::Expression update = loop.update();
    symbolic::Condition condition = loop.condition();
    if (header->is_init() && symbolic::uses(init, s)) {
        init = symbolic::simplify(symbolic::subs(init, s, rhs));
    } else if (header->is_condition() && symbolic::uses(condition, s)) {
        // A null result returns before the builder is called, so the loop keeps its header.
        condition = substituted_condition(condition, s, rhs, true);
        if (condition == nullptr) {
            return false;
        }
    } else if (header->is_update() && symbolic::uses(update, s)) {
        update = symbolic::simplify(symbolic::subs(update, s, rhs));
    } else {
        return false;
    }
    // The header is set as a whole; the two parts that were not rewritten are passed back with
    // their current values.
    builder_.update_loop(loop, loop.indvar(), condition, init, update);
    return true;
}

// Access nodes pointed at another container take over the reads of their siblings of that container;
// nodes left without memlets go.
void Propagation::tidy_retargeted() {
    // Each affected graph is noted once, together with its block, before any merging, so the sweep
    // below does not need the nodes themselves to find it.
    std::vector<std::pair<scf::Block*, data_flow::DataFlowGraph*>> graphs;
    for (data_flow::AccessNode* node : retargeted_) {
        if (deleted_.count(node) > 0) {
            continue;
        }
        data_flow::DataFlowGraph& graph = node->get_parent();
        auto* block = dynamic_cast<scf::Block*>(graph.get_parent());
        if (block != nullptr &&
            std::none_of(graphs.begin(), graphs.end(), [&](const auto& g) { return g.second == &graph; })) {
            graphs.emplace_back(block, &graph);
        }
    }
    for (data_flow::AccessNode* node : retargeted_) {
        if (deleted_.count(node) == 0) {
            builder_.merge_siblings(*node);
        }
    }
    for (const auto& [block, graph] : graphs) {
        // Unconnected nodes are listed before removal so that the graph's node collection is not
        // changed while it is being walked. The sweep looks at every access node of the graph, not
        // just the renamed ones.
        std::vector<const data_flow::AccessNode*> unused;
        for (const data_flow::AccessNode* node : graph->data_nodes()) {
            if (graph->in_degree(*node) == 0 && graph->out_degree(*node) == 0) {
                unused.push_back(node);
            }
        }
        for (const data_flow::AccessNode* node : unused) {
            builder_.remove_node(*block, *node);
        }
    }
}

}  // namespace symbol_propagation_detail

// All state lives in a temporary object, so nothing carries over between calls. Reads that a
// rewrite newly creates are not in the analyses of the same run, and a chain such as a := b, c :=
// a may need another call to be followed to its end. The result tells whether anything changed.
bool SymbolPropagation::run_pass(builder::StructuredKRELBuilder& builder,
                                 analysis::AnalysisManager& analysis_manager) {
    return symbol_propagation_detail::Propagation(builder, analysis_manager).run();
}

}  // namespace krel::passes
