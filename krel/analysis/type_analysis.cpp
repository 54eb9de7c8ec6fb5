/*
 * Finds what lies behind opaque pointers and pointer-like structures by looking at the memlets on
 * their access nodes. A run picks the candidate containers, goes through their writes, reads,
 * views and moves in the chosen scope, and passes each base type that tells something to record,
 * which keeps the distinct ones per container. get_outer_type answers from that table, so a
 * candidate yields null until run has filled it. The table points into the memlets' own types, and
 * run does not clear it first.
 */
#include "krel/analysis/type_analysis.h"

#include <unordered_set>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/users.h"
#include "krel/analysis/users_view.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/structure.h"

namespace krel::analysis {

namespace {

bool is_opaque_pointer(const types::IType& t) {
    return t.type_id() == types::TypeID::Pointer && !static_cast<const types::Pointer&>(t).has_pointee_type();
}

// A declaration that carries no element type, so that the uses have to tell it.
bool is_candidate(const types::IType& declared) {
    return is_opaque_pointer(declared) ||
           (declared.type_id() == types::TypeID::Structure && declared.is_pointer_like());
}

}  // namespace

TypeAnalysis::TypeAnalysis(StructuredKREL& krel) : Analysis(krel), scope_(nullptr) {}

// scope_ is set before the body calls run, which reads it to choose the view.
TypeAnalysis::TypeAnalysis(StructuredKREL& krel, const structured_control_flow::ControlFlowNode* scope,
                           AnalysisManager& manager)
    : Analysis(krel), scope_(scope) {
    run(manager);
}

void TypeAnalysis::run(AnalysisManager& manager) {
    std::unordered_set<std::string> candidates;
    for (const auto& [name, declared] : krel_.containers()) {
        if (is_candidate(declared)) {
            candidates.insert(name);
        }
    }
    // Returning here keeps a function without candidates from asking the manager for the users
    // analysis.
    if (candidates.empty()) {
        return;
    }
    Users& users = manager.get<Users>();
    const UsersView view(users, scope_ != nullptr ? *scope_ : krel_.root());

    // Which side of the access node a kind of use looks at, and which memlet type dereferences there.
    // Each kind is one scan of the view; per container the kinds still come in this order.
    struct Kind {
        std::vector<User*> users;
        bool incoming;
        data_flow::MemletType dereferencing;
    };
    const Kind kinds[] = {
        {view.writes(), true, data_flow::MemletType::Dereference_Src},
        {view.reads(), false, data_flow::MemletType::Dereference_Dst},
        {view.views(), false, data_flow::MemletType::Dereference_Dst},
        {view.moves(), true, data_flow::MemletType::Dereference_Src},
    };
    for (const Kind& kind : kinds) {
        for (const User* user : kind.users) {
            // Symbol reads in loop headers or memlet subsets carry no access node, so there are no
            // edges to examine for them.
            if (candidates.count(user->container()) == 0 || user->element() == nullptr ||
                user->element()->element_type() != ElementType_AccessNode) {
                continue;
            }
            const auto& node = static_cast<const data_flow::AccessNode&>(*user->element());
            const auto examine = [&](const data_flow::Memlet& memlet) {
                const types::IType* t = &memlet.base_type();
                // A structure or a further opaque pointer does not tell the element type. Past
                // this check a pointer has a pointee, which the dereferencing case below relies
                // on.
                if (is_opaque_pointer(*t) || t->type_id() == types::TypeID::Structure) {
                    return;
                }
                // A dereferencing memlet names the type one level further out, so one pointer is
                // peeled off: a pointer to a pointer to float is recorded as a pointer to float.
                if (memlet.type() == kind.dereferencing && t->type_id() == types::TypeID::Pointer) {
                    t = &static_cast<const types::Pointer&>(*t).pointee_type();
                    if (is_opaque_pointer(*t)) {
                        return;
                    }
                }
                record(user->container(), *t);
            };
            const data_flow::DataFlowGraph& graph = node.get_parent();
            if (kind.incoming) {
                for (const data_flow::Memlet& memlet : graph.in_edges(node)) {
                    examine(memlet);
                }
            } else {
                for (const data_flow::Memlet& memlet : graph.out_edges(node)) {
                    examine(memlet);
                }
            }
        }
    }
}

void TypeAnalysis::record(const std::string& container, const types::IType& t) {
    std::set<const types::IType*>& recorded = outer_types_[container];
    // The set is ordered by address and would keep equal types of two memlets apart, so they are
    // compared by value here. Two float memlets leave one entry; a float and an int leave two, and
    // get_outer_type then returns null.
    for (const types::IType* known : recorded) {
        if (*known == t) {
            return;
        }
    }
    recorded.insert(&t);
}

const types::IType* TypeAnalysis::get_outer_type(const std::string& container) const {
    const types::IType& declared = krel_.type(container);
    if (!is_candidate(declared)) {
        return &declared;
    }
    const auto it = outer_types_.find(container);
    if (it == outer_types_.end() || it->second.size() != 1) {
        return nullptr;
    }
    return *it->second.begin();
}

}  // namespace krel::analysis
