/*
 * Tests whether a sequential Map or Reduce may run its iterations at once and, when it may, gives
 * it the CPU_PARALLEL schedule. can_be_applied goes through a chain of tests in which the first
 * refusal wins, and an empty refusal means yes. check_parallel_map judges the scalars the body
 * writes and lists those that need a container of their own. apply computes that list afresh,
 * renames the listed scalars and then sets the schedule; it does not look at the refusal, so
 * can_be_applied must have passed on the same IR before.
 */
#include "krel/transformations/omp_transform.h"

#include <set>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/data_dependency_analysis.h"
#include "krel/analysis/induction_exit_value.h"
#include "krel/analysis/partial_sums.h"
#include "krel/analysis/users.h"
#include "krel/analysis/users_view.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/type.h"
#include "krel/transformations/loop_legality.h"
#include "krel/transformations/transformation_description.h"

namespace krel::transformations {

namespace scf = structured_control_flow;
namespace sym = symbolic;

namespace {

// Some value the body writes into the container reaches a read outside the body: after the map, in its
// header, or in a later run of a loop around it. A definition the analysis does not know counts as one.
bool omp_value_leaves_body(analysis::DataDependencyAnalysis& dependencies, scf::StructuredLoop& map,
                           const std::string& name) {
    const analysis::DefinitionMap definitions = dependencies.definitions(name);
    // The escaping definitions cover every container of the body, hence the filter by name. With t
    // = a[i]; b[i] = t and no other read of t, each read lies under map.root() and the answer is
    // false; one read of t after the map makes it true.
    for (const auto& [definition, reads] : dependencies.escaping_definitions(map)) {
        if (definition->container() != name) {
            continue;
        }
        const auto found = definitions.find(definition);
        if (found == definitions.end()) {
            return true;
        }
        for (const analysis::User* read : found->second) {
            // A read inside the body is passed over even if it sees the value of an earlier
            // iteration: check_parallel_map catches that case through the upward exposed reads.
            if (!analysis::Users::lies_inside(*read, map.root())) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

ParallelMapCheck check_parallel_map(StructuredKREL& function, analysis::AnalysisManager& analysis_manager,
                                    scf::StructuredLoop& map) {
    ParallelMapCheck check;
    if (has_break_or_return(map)) {
        check.refusal = "branch out";
        return check;
    }
    if (analysis::exit_value_may_be_read(analysis_manager, map)) {
        check.refusal = "exit value";
        return check;
    }
    auto& users = analysis_manager.get<analysis::Users>();
    const analysis::UsersView body(users, map.root());
    std::set<std::string> written;
    for (const analysis::User* user : body.writes()) {
        written.insert(user->container());
    }
    // Moves count as writes, so a scalar the body only moves is judged like the others.
    for (const analysis::User* user : body.moves()) {
        written.insert(user->container());
    }
    const std::unordered_set<std::string> locals = users.locals(map.root());
    auto& dependencies = analysis_manager.get<analysis::DataDependencyAnalysis>();
    // A map the analysis did not reach (after a return, say) tells nothing about its scalars.
    const bool known = dependencies.has_loop_boundary(map);
    // Stays empty for a map the analysis did not reach; the loop below then refuses at its first
    // shared scalar without consulting it.
    std::set<std::string> exposed;
    if (known) {
        for (const analysis::User* read : dependencies.upward_exposed_reads(map)) {
            exposed.insert(read->container());
        }
    }
    for (const std::string& name : written) {
        // Left out are the map's own variable, names the function does not hold, containers local
        // to the body and everything that is not a scalar. exists comes before type, so a type is
        // asked only of a container that is there.
        if (name == map.indvar()->get_name() || !function.exists(name) || locals.count(name) > 0 ||
            function.type(name).type_id() != types::TypeID::Scalar) {
            continue;
        }
        // In t = a[i]; b[i] = t * 2 the scalar t passes and becomes a temporary. In s = s + a[i]
        // the read of s comes before the write, so s is exposed and the map is refused. known
        // stands first so that the last test runs only on a map the analysis reached.
        if (!known || function.is_argument(name) || function.is_external(name) || exposed.count(name) > 0 ||
            omp_value_leaves_body(dependencies, map, name)) {
            check.refusal = "shared scalar";
            // Drops the names collected so far: if a passes and b refuses, the caller gets the
            // refusal with an empty list.
            check.shared_temporaries.clear();
            return check;
        }
        check.shared_temporaries.push_back(name);
    }
    return check;
}

// All new names are gathered first and replaced in one pass over the body. Each container is added
// before the next name is sought, so two scalars cannot be given the same one. Code outside
// map.root(), the loop's header included, keeps the old names.
void privatise_shared_temporaries(builder::StructuredKRELBuilder& builder, scf::StructuredLoop& map,
                                  const std::vector<std::string>& scalars) {
    sym::ExpressionMap renamed;
    for (const std::string& name : scalars) {
        const std::string fresh = builder.find_new_name(name + "_private");
        builder.add_container(fresh, builder.subject().type(name));
        renamed[sym::symbol(name)] = sym::symbol(fresh);
    }
    if (!renamed.empty()) {
        map.root().replace(renamed);
    }
}

// Keeps a pointer to the loop, which must stay alive in the IR until apply and to_json are done.
OMPTransform::OMPTransform(scf::StructuredLoop& loop) : loop_(&loop) {}

std::string OMPTransform::name() const {
    return "OMPTransform";
}

bool OMPTransform::can_be_applied(builder::StructuredKRELBuilder& builder,
                                  analysis::AnalysisManager& analysis_manager) {
    std::string refusal;
    if (loop_->element_type() != ElementType_Map && loop_->element_type() != ElementType_Reduce) {
        refusal = "not a Map or Reduce";
    } else if (loop_->schedule_type().category() != scf::ScheduleTypeCategory_None) {
        // apply sets the Parallelizer category, so a loop that has already been transformed is
        // refused here.
        refusal = "not sequential";
    } else if (loop_->canonical_bound_upper().is_null() && loop_->canonical_bound_lower().is_null()) {
        // OpenMP takes a loop only when one comparison bounds its variable ((i < 1) | (i < n) is none).
        refusal = "no single bound";
    } else {
        refusal = check_parallel_map(builder.subject(), analysis_manager, *loop_).refusal;
    }
    // Only a Reduce gets this far without being a Map, and only when every earlier test passed.
    if (refusal.empty() && loop_->element_type() != ElementType_Map) {
        refusal = analysis::partial_sums(builder.subject(), analysis_manager, *loop_).refusal;
    }
    if (report != nullptr) {
        if (refusal.empty()) {
            report->transform_possible(this);
        } else {
            report->transform_impossible(this, refusal);
        }
    }
    return refusal.empty();
}

void OMPTransform::apply(builder::StructuredKRELBuilder& builder,
                         analysis::AnalysisManager& analysis_manager) {
    // Has to run before the renaming, while the body still uses the shared names.
    const ParallelMapCheck check = check_parallel_map(builder.subject(), analysis_manager, *loop_);
    privatise_shared_temporaries(builder, *loop_, check.shared_temporaries);
    builder.update_schedule_type(*loop_,
                                 scf::ScheduleType("CPU_PARALLEL", scf::ScheduleTypeCategory_Parallelizer));
    if (report != nullptr) {
        report->transform_applied(this);
    }
    // The body now names other containers, so cached uses and dependencies would still speak of
    // the old scalars.
    analysis_manager.invalidate_all();
}

void OMPTransform::to_json(nlohmann::json& j) const {
    j["transformation_type"] = name();
    j["subgraph"] = {{"0",
                      {{"element_id", loop_->element_id()},
                       {"type", loop_->element_type() == ElementType_Map ? "map" : "loop"}}}};
}

OMPTransform OMPTransform::from_json(builder::StructuredKRELBuilder& builder, const nlohmann::json& j) {
    // Takes any structured loop; whether it is a Map or a Reduce is left to can_be_applied.
    const std::uint64_t id = read_element_id(j, "0", "OMPTransform");
    return OMPTransform(find_described_loop(builder, id, kDescriptionErrorStructuredLoop));
}

}  // namespace krel::transformations
