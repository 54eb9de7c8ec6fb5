#include "krel/passes/unique_loop_indvars.h"

#include <string>
#include <unordered_set>

#include "krel/analysis/analysis_manager.h"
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

// Whether the loop's final value of its variable may be read once the loop is left.
bool final_value_read(analysis::Users& users, scf::StructuredLoop& loop) {
    const std::string& name = loop.indvar()->get_name();
    if (!users.has_user(name, &loop, analysis::Use::WRITE, false, false, true)) {
        return true;
    }
    analysis::User* update = users.get_user(name, &loop, analysis::Use::WRITE, false, false, true);
    // Some read that is no other loop's header read; the loop's own condition normally is one.
    bool any_read = false;
    for (analysis::User* after : users.all_uses_after(*update)) {
        if (after->use() != analysis::Use::READ || after->container() != name) {
            continue;
        }
        any_read =
            any_read || dynamic_cast<const analysis::ForUser*>(after) == nullptr || after->element() == &loop;
        if (analysis::Users::lies_inside(*after, loop) || reads_own_value_of_other_loop(*after, loop)) {
            continue;
        }
        return true;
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
        if (unique_loop_indvars_detail::final_value_read(analysis_manager_.get<analysis::Users>(), loop)) {
            return false;
        }
        const std::string fresh = builder_.find_new_name(name + "_");
        builder_.add_container(fresh, builder_.subject().type(name));
        const symbolic::Symbol old = loop.indvar();
        const symbolic::Symbol renamed = symbolic::symbol(fresh);
        // The init runs before the loop's first write: a read of the name there is the value from before
        // the loop, which stays in the old container.
        const symbolic::Expression init = loop.init();
        loop.replace(old, renamed);
        builder_.update_loop(loop, renamed, loop.condition(), init, loop.update());
        taken_.insert(fresh);
        analysis_manager_.invalidate_all();
        return true;
    }

    // The names the loops walked so far have taken.
    std::unordered_set<std::string> taken_;
};

}  // namespace

bool UniqueLoopIndvars::run_pass(builder::StructuredKRELBuilder& builder,
                                 analysis::AnalysisManager& analysis_manager) {
    UniqueLoopIndvarsVisitor visitor(builder, analysis_manager);
    return visitor.visit();
}

}  // namespace krel::passes
