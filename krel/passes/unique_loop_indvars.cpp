#include "krel/passes/unique_loop_indvars.h"

#include <cstddef>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/control_flow_children.h"
#include "krel/analysis/users.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/visitor/structured_krel_visitor.h"

namespace krel::passes {

namespace scf = structured_control_flow;

namespace unique_loop_indvars_detail {

// The loop encloses `node`: it is one of the node's ancestors.
bool encloses(const scf::ControlFlowNode& loop, const scf::ControlFlowNode& node) {
    for (const scf::ControlFlowNode* parent = node.get_parent(); parent != nullptr;
         parent = parent->get_parent()) {
        if (parent == &loop) {
            return true;
        }
    }
    return false;
}

// A read that sees a value of another loop over the same name, not what `loop` left behind: the
// condition or update of a loop over that name outside `loop`, which its own init wrote first.
bool reads_own_value_of_other_loop(const analysis::User& read, const scf::StructuredLoop& loop) {
    const auto* header = dynamic_cast<const analysis::ForUser*>(&read);
    if (header == nullptr || !(header->is_condition() || header->is_update())) {
        return false;
    }
    const auto* other = dynamic_cast<const scf::StructuredLoop*>(read.element());
    return other != nullptr && other != &loop && other->indvar()->get_name() == loop.indvar()->get_name() &&
           !encloses(*other, loop);
}

// What the searches of one run ask of the tree again and again, each answered once: the subtrees that
// hold a plain read of a name, those a jump or return leaves. The tree's shape does not change during the
// run; the reads are those of the users analysis in hand, forgotten when it is built again.
class ControlFlowFacts {
public:
    bool holds_plain_read(const analysis::Users& users, const scf::ControlFlowNode& node,
                          const std::string& name);
    // A break, continue or return lies in the subtree.
    bool jumps(const scf::ControlFlowNode& node);
    static bool inside_loop(const scf::ControlFlowNode& node);
    static bool holds_loop(const scf::ControlFlowNode& node);
    // Nothing reachable from the use reads the name plainly: a search from there finds nothing.
    bool clean(const std::string& name, const analysis::User& use) const {
        const auto held = clean_.find(name);
        return held != clean_.end() && held->second.count(&use) != 0;
    }
    void add_clean(const std::string& name, const std::vector<const analysis::User*>& uses) {
        clean_[name].insert(uses.begin(), uses.end());
    }
    // The users analysis was built again: its users are new.
    void forget_reads() {
        plain_reads_.clear();
        clean_.clear();
    }

private:
    std::unordered_map<std::string, std::unordered_set<const scf::ControlFlowNode*>> plain_reads_;
    std::unordered_map<std::string, std::unordered_set<const analysis::User*>> clean_;
    std::unordered_map<const scf::ControlFlowNode*, bool> jumps_;
};

// A read of `name` that no loop's test of it could ignore: anything but the condition or update of a
// loop over `name` itself.
bool is_plain_read(const analysis::User& read, const std::string& name) {
    const auto* header = dynamic_cast<const analysis::ForUser*>(&read);
    if (header == nullptr || !(header->is_condition() || header->is_update())) {
        return true;
    }
    const auto* loop = dynamic_cast<const scf::StructuredLoop*>(read.element());
    return loop == nullptr || loop->indvar()->get_name() != name;
}

bool ControlFlowFacts::holds_plain_read(const analysis::Users& users, const scf::ControlFlowNode& node,
                                        const std::string& name) {
    auto [held, fresh] = plain_reads_.try_emplace(name);
    if (fresh) {
        for (const analysis::User* read : users.reads(name)) {
            if (!is_plain_read(*read, name)) {
                continue;
            }
            // The node whose entry and exit bracket the read holds it, and so does every node around
            // it: the loop of a header read, the block of a data-flow read, the assignment block of an
            // assignment (whose scope is its parent).
            const scf::ControlFlowNode* element = dynamic_cast<const scf::ControlFlowNode*>(read->element());
            const scf::ControlFlowNode* scope = analysis::Users::scope(read);
            for (const scf::ControlFlowNode* start : {element, scope}) {
                for (const scf::ControlFlowNode* at = start; at != nullptr; at = at->get_parent()) {
                    if (!held->second.insert(at).second) {
                        break;
                    }
                }
            }
        }
    }
    return held->second.count(&node) != 0;
}

bool ControlFlowFacts::jumps(const scf::ControlFlowNode& node) {
    if (const auto known = jumps_.find(&node); known != jumps_.end()) {
        return known->second;
    }
    const ElementType type = node.element_type();
    bool result = type == ElementType_Return || type == ElementType_Break || type == ElementType_Continue;
    analysis::for_each_child(const_cast<scf::ControlFlowNode&>(node),
                             [&](scf::ControlFlowNode& child) { result = jumps(child) || result; });
    jumps_.emplace(&node, result);
    return result;
}

// A For, Map, Reduce or While: a node whose back edge leads into its body again.
bool is_loop(const scf::ControlFlowNode& node) {
    const ElementType type = node.element_type();
    return type == ElementType_For || type == ElementType_Map || type == ElementType_Reduce ||
           type == ElementType_While;
}

bool ControlFlowFacts::inside_loop(const scf::ControlFlowNode& node) {
    for (const scf::ControlFlowNode* parent = node.get_parent(); parent != nullptr;
         parent = parent->get_parent()) {
        if (is_loop(*parent)) {
            return true;
        }
    }
    return false;
}

bool ControlFlowFacts::holds_loop(const scf::ControlFlowNode& node) {
    bool result = false;
    analysis::for_each_child(const_cast<scf::ControlFlowNode&>(node), [&](scf::ControlFlowNode& child) {
        result = result || is_loop(child) || holds_loop(child);
    });
    return result;
}

// Whether the loop's final value of its variable may be read once the loop is left.
bool final_value_read(analysis::Users& users, scf::StructuredLoop& loop, ControlFlowFacts& facts) {
    const std::string& name = loop.indvar()->get_name();
    if (!users.has_user(name, &loop, analysis::Use::WRITE, false, false, true)) {
        return true;
    }
    analysis::User* update = users.get_user(name, &loop, analysis::Use::WRITE, false, false, true);
    // Some read that is no other loop's header read; the loop's own condition normally is one.
    bool any_read = false;
    // A subtree without a plain read of the name holds neither a read that counts nor one that the
    // search below could find; one that holds the loop is where the search starts from.
    const auto pass_over = [&](const scf::ControlFlowNode& node) {
        return &node != &loop && !encloses(node, loop) && !facts.holds_plain_read(users, node, name) &&
               !facts.jumps(node);
    };
    // A search that meets no plain read at all leaves everything it walked known clean: the uses beyond
    // those were walked too, passed over or known clean before. Sibling loops over one name then walk
    // each part of the program once, not once per loop before it. The loop's own header reads are no
    // plain reads but set the flag above, so inside the loop the search walks on.
    bool plain_met = false;
    std::vector<const analysis::User*> walked;
    const auto step = [&](analysis::User& after) {
        if (facts.clean(name, after) && !analysis::Users::lies_inside(after, loop)) {
            return analysis::Users::Step::not_past;
        }
        walked.push_back(&after);
        if (after.use() != analysis::Use::READ || after.container() != name) {
            return analysis::Users::Step::further;
        }
        plain_met = plain_met || is_plain_read(after, name);
        any_read =
            any_read || dynamic_cast<const analysis::ForUser*>(&after) == nullptr || after.element() == &loop;
        return analysis::Users::lies_inside(after, loop) || reads_own_value_of_other_loop(after, loop)
                   ? analysis::Users::Step::further
                   : analysis::Users::Step::found;
    };
    if (users.find_use_after(*update, pass_over, step)) {
        return true;
    }

    if (!plain_met) {
        facts.add_clean(name, walked);
    }
    // Without any such read the walk gives nothing to go by, and the loop keeps its name.
    return !any_read;
}

}  // namespace unique_loop_indvars_detail

namespace {

class UniqueLoopIndvarsVisitor : public visitor::NonStoppingStructuredKRELVisitor {
public:
    using NonStoppingStructuredKRELVisitor::NonStoppingStructuredKRELVisitor;

    bool accept(scf::For& loop) override { return give_unique_name(loop); }
    bool accept(scf::Map& loop) override { return give_unique_name(loop); }
    using NonStoppingStructuredKRELVisitor::accept;

private:
    bool give_unique_name(scf::StructuredLoop& loop) {
        const std::string name = loop.indvar()->get_name();
        if (taken_.insert(name).second) {
            return false;
        }
        if (unique_loop_indvars_detail::final_value_read(analysis_manager_.get<analysis::Users>(), loop,
                                                         facts_)) {
            return false;
        }
        const std::string fresh = fresh_name(name + "_");
        builder_.add_container(fresh, builder_.subject().type(name));
        const symbolic::Symbol old = loop.indvar();
        const symbolic::Symbol renamed = symbolic::symbol(fresh);
        // The init runs before the loop's first write: a read of the name there is the value from before
        // the loop, which stays in the old container.
        const symbolic::Expression init = loop.init();
        loop.replace(old, renamed);
        builder_.update_loop(loop, renamed, loop.condition(), init, loop.update());
        taken_.insert(fresh);
        // The users analysis now holds the loop's uses under the old name. A loop no other loop encloses
        // and that holds none is reached by no later loop's search (no back edge leads into it, and no
        // later loop lies inside it), so the analysis stays as it is for them; otherwise it is built
        // again. The pass drops it when it ends.
        if (facts_.inside_loop(loop) || facts_.holds_loop(loop)) {
            analysis_manager_.invalidate_all();
            facts_.forget_reads();
        }
        return true;
    }

    // The builder's first unused "<prefix><k>", found without trying again the k that earlier loops of
    // this run took or passed over: nothing removes a container while the pass runs, so the name the
    // builder's own search would give lies at or after the last one given.
    std::string fresh_name(const std::string& prefix) {
        std::size_t& counter = next_counter_[prefix];
        while (builder_.subject().exists(prefix + std::to_string(counter))) {
            ++counter;
        }
        return prefix + std::to_string(counter++);
    }

    // The names the loops walked so far have taken.
    std::unordered_set<std::string> taken_;
    std::unordered_map<std::string, std::size_t> next_counter_;
    unique_loop_indvars_detail::ControlFlowFacts facts_;
};

}  // namespace

bool UniqueLoopIndvars::run_pass(builder::StructuredKRELBuilder& builder,
                                 analysis::AnalysisManager& analysis_manager) {
    UniqueLoopIndvarsVisitor visitor(builder, analysis_manager);
    return visitor.visit();
}

}  // namespace krel::passes
