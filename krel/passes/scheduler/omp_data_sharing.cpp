/*
 * Sorts the containers used in the body of a parallel map or reduce into OpenMP's private,
 * lastprivate and firstprivate lists. One rule object serves one call: it views the uses inside
 * the body, asks the dependency analysis which reads may see a value from elsewhere and which
 * writes reach a read outside, and picks a list for each name. A scalar that cannot have separate
 * copies goes to fail with a message naming it and the loop.
 */
#include "krel/passes/scheduler/omp_data_sharing.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <unordered_set>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/control_flow_children.h"
#include "krel/analysis/data_dependency_analysis.h"
#include "krel/analysis/users.h"
#include "krel/analysis/users_view.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/traced_exception.h"
#include "krel/ir/types/type.h"

namespace krel::omp {

namespace {

namespace scf = structured_control_flow;

// Searches the whole subtree, so a break that only leaves an inner loop counts as well.
bool holds_jump(scf::ControlFlowNode& node) {
    const ElementType kind = node.element_type();
    if (kind == ElementType_Break || kind == ElementType_Continue || kind == ElementType_Return) {
        return true;
    }
    bool found = false;
    analysis::for_each_child(node, [&](scf::ControlFlowNode& child) { found = found || holds_jump(child); });
    return found;
}

// The write runs in every iteration that reaches the end of the body: only sequences lie between the
// node that makes it and the body, and nothing in the body jumps.
bool surely_written(const analysis::User& write, const scf::Sequence& body) {
    // The initialisation in a nested loop's header runs even when that loop makes no iteration;
    // its other writes may not run at all.
    if (const auto* header = dynamic_cast<const analysis::ForUser*>(&write);
        header != nullptr && !header->is_init()) {
        return false;
    }
    const scf::ControlFlowNode* node = analysis::Users::scope(&write);
    if (node == nullptr) {
        return false;
    }
    // A write below an If or inside a nested loop's body meets a node that is no sequence on the
    // way up, and so is not sure. The starting node itself may be of any kind.
    while (node != &body) {
        node = node->get_parent();
        if (node == nullptr || (node != &body && node->element_type() != ElementType_Sequence)) {
            return false;
        }
    }
    return true;
}

std::string shared_write(const std::string& name, const scf::StructuredLoop& map, const char* reason) {
    return "Scalar container " + name + " is written by several iterations of the parallel " +
           (map.element_type() == ElementType_Map ? "map #" : "reduce #") + std::to_string(map.element_id()) +
           ": " + reason;
}

class SharingRule {
public:
    SharingRule(StructuredKREL& function, analysis::AnalysisManager& manager, scf::StructuredLoop& map)
        : function_(function), map_(map), users_(manager.get<analysis::Users>()), body_(users_, map.root()),
          dependencies_(manager.get<analysis::DataDependencyAnalysis>()) {}

    MapDataSharing decide() {
        MapDataSharing sharing;
        const std::unordered_set<std::string> locals = users_.locals(map_.root());
        // The ordered set visits each name once and makes the lists independent of the order of
        // uses.
        std::set<std::string> used;
        for (const analysis::User* user : body_.uses()) {
            used.insert(user->container());
        }
        for (const std::string& name : used) {
            if (name == map_.indvar()->get_name() || !function_.exists(name) || function_.is_external(name)) {
                continue;
            }
            const bool changed = !body_.writes(name).empty() || !body_.moves(name).empty();
            if (locals.count(name) > 0) {
                // A local that is only read enters no list; one that changes enters both, so
                // local_privates is a subset of privates.
                if (changed) {
                    sharing.privates.push_back(name);
                    sharing.local_privates.push_back(name);
                }
                continue;
            }
            const types::TypeID kind = function_.type(name).type_id();
            if (kind == types::TypeID::Scalar && changed) {
                // Private and lastprivate copies both start without a value, so the check comes
                // before the choice between them.
                check_private(name);
                (read_after_map(name) ? sharing.lastprivates : sharing.privates).push_back(name);
            } else if ((kind == types::TypeID::Scalar && !body_.reads(name).empty()) ||
                       (kind == types::TypeID::Pointer && body_.moves(name).empty())) {
                sharing.firstprivates.push_back(name);
            }
        }
        std::sort(sharing.privates.begin(), sharing.privates.end());
        return sharing;
    }

private:
    // An iteration that may read what another one wrote cannot have a copy of its own.
    void check_private(const std::string& name) {
        // With t = a[i]; b[i] = t the read sees the iteration's own write and passes; with t = t +
        // a[i] the read comes first and is refused.
        for (const analysis::User* read : dependencies_.upward_exposed_reads(map_)) {
            if (read->container() == name) {
                fail(shared_write(name, map_, "an iteration may read the value another one wrote"));
            }
        }
    }

    // A value written in the body reaches a read outside it: after the map, or in a later run of a loop
    // around it. A write the analysis has no definition for counts as reaching one.
    bool read_after_map(const std::string& name) {
        const std::vector<analysis::User*> inside = body_.uses(name);
        const std::unordered_set<const analysis::User*> in_body(inside.begin(), inside.end());
        const analysis::DefinitionMap definitions = dependencies_.definitions(name);
        bool read = false;
        for (analysis::User* write : body_.writes(name)) {
            const auto found = definitions.find(write);
            read = read || found == definitions.end();
            if (found != definitions.end()) {
                for (const analysis::User* reached : found->second) {
                    read = read || in_body.count(reached) == 0;
                }
            }
        }
        // Lastprivate copies out what the last iteration left. An unconditional t = a[i] always
        // leaves a value; with if (a[i] > 0) t = a[i] the last iteration may have written nothing.
        if (read && !last_iteration_writes(name)) {
            fail(shared_write(name, map_,
                              "it is read after the map, and the last iteration does not surely write it"));
        }
        return read;
    }

    bool last_iteration_writes(const std::string& name) {
        if (holds_jump(map_.root())) {
            return false;
        }
        // One sure write is enough: conditional writes beside it change which value the iteration
        // ends with, not whether there is one.
        for (const analysis::User* write : body_.writes(name)) {
            if (surely_written(*write, map_.root())) {
                return true;
            }
        }
        return false;
    }

    StructuredKREL& function_;
    scf::StructuredLoop& map_;
    analysis::Users& users_;
    // Built from users_, so it must stay declared below it: members are initialised in declaration
    // order.
    analysis::UsersView body_;
    analysis::DataDependencyAnalysis& dependencies_;
};

}  // namespace

MapDataSharing map_data_sharing(StructuredKREL& function, analysis::AnalysisManager& manager,
                                structured_control_flow::StructuredLoop& map) {
    return SharingRule(function, manager, map).decide();
}

}  // namespace krel::omp
