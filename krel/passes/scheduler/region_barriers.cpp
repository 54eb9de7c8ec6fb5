#include "krel/passes/scheduler/region_barriers.h"

#include <exception>
#include <set>
#include <unordered_set>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/control_flow_children.h"
#include "krel/analysis/reference_analysis.h"
#include "krel/analysis/users.h"
#include "krel/analysis/users_view.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/type.h"
#include "krel/passes/scheduler/omp_data_sharing.h"
#include "krel/symbolic/symbolic.h"

namespace krel::omp {

namespace {

namespace scf = structured_control_flow;

// The containers a child of a region reads and writes; `everything` where it views or moves a pointer,
// reaches one whose target is not known, or the analyses do not know the child.
struct Accesses {
    std::unordered_set<std::string> reads;
    std::unordered_set<std::string> writes;
    bool everything = false;

    void add(const Accesses& other) {
        reads.insert(other.reads.begin(), other.reads.end());
        writes.insert(other.writes.begin(), other.writes.end());
        everything = everything || other.everything;
    }
    void clear() { *this = Accesses(); }
};

// Adds to `names` every container their pointers may point into, as the child's uses of them reach them.
// False where a pointer's target is not known.
bool add_pointees(StructuredKREL& function, analysis::Users& users, analysis::ReferenceAnalysis& references,
                  const analysis::UsersView& view, std::unordered_set<std::string>& names) {
    std::set<std::string> origins;
    std::set<const analysis::User*> seen;
    for (const std::string& name : names) {
        if (function.exists(name) && function.type(name).type_id() == types::TypeID::Pointer &&
            !analysis::collect_reference_origins(users, references, view.uses(name), origins, seen)) {
            return false;
        }
    }
    for (const std::string& origin : origins) {
        if (!function.exists(origin)) {
            // A raw address may be anything; a null pointer reaches nothing.
            if (!symbolic::is_nullptr(symbolic::symbol(origin))) {
                return false;
            }
            continue;
        }
        names.insert(origin);
    }
    return true;
}

// Of a work-sharing loop, its variable and the scalars each thread has a copy of (the private clause)
// are left out: no other child sees them.
Accesses accesses_of(StructuredKREL& function, analysis::AnalysisManager& manager,
                     scf::ControlFlowNode& node) {
    Accesses found;
    try {
        analysis::Users& users = manager.get<analysis::Users>();
        const analysis::UsersView view(users, node);
        if (!view.views().empty() || !view.moves().empty()) {
            found.everything = true;
            return found;
        }
        for (const analysis::User* read : view.reads()) {
            found.reads.insert(read->container());
        }
        for (const analysis::User* write : view.writes()) {
            found.writes.insert(write->container());
        }
        if (runs_as_omp_loop(node)) {
            auto& loop = static_cast<scf::StructuredLoop&>(node);
            std::vector<std::string> own = map_data_sharing(function, manager, loop).privates;
            own.push_back(loop.indvar()->get_name());
            for (const std::string& name : own) {
                found.reads.erase(name);
                found.writes.erase(name);
            }
        }
        auto& references = manager.get<analysis::ReferenceAnalysis>();
        found.everything = !add_pointees(function, users, references, view, found.reads) ||
                           !add_pointees(function, users, references, view, found.writes);
    } catch (const std::exception&) {
        // A loop whose sharing is refused fails where it is printed; here it only keeps its barriers.
        found.everything = true;
    }
    return found;
}

bool meets(const std::unordered_set<std::string>& names, const std::unordered_set<std::string>& others) {
    for (const std::string& name : names) {
        if (others.count(name) > 0) {
            return true;
        }
    }
    return false;
}

// A later child must wait for the earlier ones: it writes what they read or wrote, or reads what they
// wrote.
bool must_wait(const Accesses& earlier, const Accesses& later) {
    return earlier.everything || later.everything || meets(later.writes, earlier.writes) ||
           meets(later.writes, earlier.reads) || meets(later.reads, earlier.writes);
}

// Adds the children's work-sharing loops whose closing barrier orders nothing before a later child: a
// child that touches nothing the children since the last certain barrier wrote, and writes nothing they
// touched, needs none before it (the initialising loop of one nest beside the walk of another, mvt's two
// walks). A branch's last loops count as the branch's end; a branch is never taken as a barrier, since
// the case it takes may hold none. The last child is left to the region's end.
void add_loops_needing_no_barrier(StructuredKREL& function, analysis::AnalysisManager& manager,
                                  scf::Sequence& sequence, std::size_t first, std::size_t last,
                                  std::unordered_set<const scf::ControlFlowNode*>& unfenced) {
    std::vector<Accesses> children;
    for (std::size_t k = first; k < last; ++k) {
        children.push_back(accesses_of(function, manager, sequence.at(k)));
    }
    Accesses since_barrier;
    for (std::size_t k = first; k + 1 < last; ++k) {
        since_barrier.add(children[k - first]);
        const bool free = !must_wait(since_barrier, children[k + 1 - first]);
        scf::ControlFlowNode& child = sequence.at(k);
        if (auto* branch = dynamic_cast<scf::IfElse*>(&child)) {
            for (std::size_t c = 0; free && c < branch->size(); ++c) {
                scf::Sequence& body = branch->at(c).first;
                if (body.size() > 0 && plain_work_sharing_loop(body.at(body.size() - 1))) {
                    unfenced.insert(&body.at(body.size() - 1));
                }
            }
            continue;
        }
        if (!plain_work_sharing_loop(child)) {
            continue;
        }
        if (free) {
            unfenced.insert(&child);
        } else {
            since_barrier.clear();
        }
    }
}

// The runs of children that may share a region, in this sequence and every one below it.
void add_unfenced_loops(StructuredKREL& function, analysis::AnalysisManager& manager,
                        scf::ControlFlowNode& node,
                        std::unordered_set<const scf::ControlFlowNode*>& unfenced) {
    if (auto* sequence = dynamic_cast<scf::Sequence*>(&node)) {
        std::size_t first = 0;
        while (first < sequence->size()) {
            std::size_t last = first;
            while (last < sequence->size() && may_share_a_region(sequence->at(last))) {
                ++last;
            }
            if (last - first >= 2) {
                add_loops_needing_no_barrier(function, manager, *sequence, first, last, unfenced);
            }
            first = last == first ? first + 1 : last;
        }
    }
    analysis::for_each_child(
        node, [&](scf::ControlFlowNode& child) { add_unfenced_loops(function, manager, child, unfenced); });
}

// Every Map and Reduce below the node.
void collect_loops(scf::ControlFlowNode& node, std::vector<scf::StructuredLoop*>& loops) {
    if (node.element_type() == ElementType_Map || node.element_type() == ElementType_Reduce) {
        loops.push_back(static_cast<scf::StructuredLoop*>(&node));
    }
    analysis::for_each_child(node, [&](scf::ControlFlowNode& child) { collect_loops(child, loops); });
}

}  // namespace

const std::string kNoBarrierProperty = "nowait";

bool runs_as_omp_loop(const scf::ControlFlowNode& node) {
    const auto* loop = dynamic_cast<const scf::StructuredLoop*>(&node);
    return loop != nullptr &&
           (loop->element_type() == ElementType_Map || loop->element_type() == ElementType_Reduce) &&
           loop->schedule_type().value() == "CPU_PARALLEL";
}

bool may_share_a_region(const scf::ControlFlowNode& node) {
    if (const auto* branch = dynamic_cast<const scf::IfElse*>(&node)) {
        for (std::size_t k = 0; k < branch->size(); ++k) {
            const scf::Sequence& body = branch->at(k).first;
            for (std::size_t c = 0; c < body.size(); ++c) {
                if (!may_share_a_region(body.at(c))) {
                    return false;
                }
            }
        }
        return true;
    }
    if (!runs_as_omp_loop(node)) {
        return false;
    }
    const auto& properties = static_cast<const scf::StructuredLoop&>(node).schedule_type().properties();
    return properties.find("num_threads") == properties.end();
}

bool recorded_without_barrier(const scf::ControlFlowNode& loop) {
    const auto* structured = dynamic_cast<const scf::StructuredLoop*>(&loop);
    if (structured == nullptr) {
        return false;
    }
    const auto& properties = structured->schedule_type().properties();
    const auto found = properties.find(kNoBarrierProperty);
    return found != properties.end() && found->second == "true";
}

bool plain_work_sharing_loop(scf::ControlFlowNode& node) {
    return runs_as_omp_loop(node) && parallel_rows_inside(static_cast<scf::StructuredLoop&>(node)) == nullptr;
}

scf::StructuredLoop* parallel_rows_inside(scf::StructuredLoop& loop) {
    if (loop.element_type() != ElementType_Map || !runs_as_omp_loop(loop) || loop.root().size() != 1) {
        return nullptr;
    }
    scf::ControlFlowNode& child = loop.root().at(0);
    return child.element_type() == ElementType_Reduce && runs_as_omp_loop(child)
               ? static_cast<scf::StructuredLoop*>(&child)
               : nullptr;
}

scf::Map* parallel_tiles_around(scf::StructuredLoop& loop) {
    if (loop.element_type() != ElementType_Reduce) {
        return nullptr;
    }
    auto* body = dynamic_cast<scf::Sequence*>(loop.get_parent());
    auto* map = body == nullptr ? nullptr : dynamic_cast<scf::Map*>(body->get_parent());
    return map != nullptr && &map->root() == body && parallel_rows_inside(*map) == &loop ? map : nullptr;
}

bool record_region_barriers(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager) {
    StructuredKREL& function = builder.subject();
    std::unordered_set<const scf::ControlFlowNode*> unfenced;
    add_unfenced_loops(function, manager, function.root(), unfenced);
    std::vector<scf::StructuredLoop*> loops;
    collect_loops(function.root(), loops);
    bool changed = false;
    for (scf::StructuredLoop* loop : loops) {
        const bool wanted = unfenced.count(loop) > 0;
        if (wanted == recorded_without_barrier(*loop) &&
            (wanted || loop->schedule_type().properties().count(kNoBarrierProperty) == 0)) {
            continue;
        }
        const scf::ScheduleType& old = loop->schedule_type();
        scf::ScheduleType updated(old.value(), old.category());
        for (const auto& [key, text] : old.properties()) {
            if (key != kNoBarrierProperty) {
                updated.set_property(key, text);
            }
        }
        if (wanted) {
            updated.set_property(kNoBarrierProperty, "true");
        }
        builder.update_schedule_type(*loop, updated);
        changed = true;
    }
    return changed;
}

}  // namespace krel::omp
