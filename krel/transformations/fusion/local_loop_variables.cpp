#include "krel/transformations/fusion/local_loop_variables.h"

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/control_flow_children.h"
#include "krel/analysis/users.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/transformations/loop_legality.h"

namespace krel::transformations {

namespace local_loop_variables {

namespace scf = structured_control_flow;

bool binds(const scf::ControlFlowNode& node, const std::string& name) {
    return is_structured_loop(node) &&
           static_cast<const scf::StructuredLoop&>(node).indvar()->get_name() == name;
}

// The use lies in a loop of the nest that binds the name: its body or its header, the init's reads
// excepted (they read the value from before the loop). A write must be the header's own.
bool is_local_use(const analysis::User& user, const scf::ControlFlowNode& nest) {
    const scf::ControlFlowNode* scope = analysis::Users::scope(&user);
    const auto* header = dynamic_cast<const analysis::ForUser*>(&user);
    if (user.use() == analysis::Use::WRITE) {
        return header != nullptr && scope != nullptr && binds(*scope, user.container());
    }
    if (user.use() != analysis::Use::READ) {
        return false;
    }
    const bool init_read = header != nullptr && header->is_init();
    for (const scf::ControlFlowNode* at = scope; at != nullptr; at = at->get_parent()) {
        if (binds(*at, user.container()) && !(at == scope && init_read)) {
            return true;
        }
        if (at == &nest) {
            break;
        }
    }
    return false;
}

// Of `names`, those every use of which in the nest is local.
std::set<std::string> used_only_locally(StructuredKREL& function, scf::StructuredLoop& nest,
                                        const std::set<std::string>& names) {
    analysis::Users users(function, nest);
    // The analysis of a subtree consults no manager: this one only satisfies the signature.
    analysis::AnalysisManager unused(function);
    users.run(unused);
    std::set<std::string> local;
    for (const std::string& name : names) {
        bool all_local = true;
        for (const analysis::User* user : users.uses(name)) {
            all_local = all_local && is_local_use(*user, nest);
        }
        if (all_local) {
            local.insert(name);
        }
    }
    return local;
}

}  // namespace local_loop_variables

void collect_loop_variables(structured_control_flow::ControlFlowNode& node, std::set<std::string>& names) {
    if (is_structured_loop(node)) {
        names.insert(static_cast<structured_control_flow::StructuredLoop&>(node).indvar()->get_name());
    }
    analysis::for_each_child(
        node, [&](structured_control_flow::ControlFlowNode& child) { collect_loop_variables(child, names); });
}

std::set<std::string> shared_local_loop_variables(StructuredKREL& function,
                                                  structured_control_flow::StructuredLoop& first,
                                                  structured_control_flow::StructuredLoop& second) {
    std::set<std::string> first_names;
    std::set<std::string> second_names;
    collect_loop_variables(first, first_names);
    collect_loop_variables(second, second_names);
    std::set<std::string> both;
    for (const std::string& name : first_names) {
        if (second_names.count(name) > 0) {
            both.insert(name);
        }
    }
    if (both.empty()) {
        return both;
    }
    const std::set<std::string> in_first = local_loop_variables::used_only_locally(function, first, both);
    if (in_first.empty()) {
        return in_first;
    }
    return local_loop_variables::used_only_locally(function, second, in_first);
}

}  // namespace krel::transformations
