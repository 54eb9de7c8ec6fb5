#include "krel/codegen/omp/omp_parallel_region.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/users.h"
#include "krel/analysis/users_view.h"
#include "krel/codegen/arg_capture_plan.h"
#include "krel/codegen/dispatcher_registries.h"
#include "krel/codegen/dispatchers/node_dispatcher.h"
#include "krel/codegen/dispatchers/statement_guards.h"
#include "krel/codegen/instrumentation_plan.h"
#include "krel/codegen/omp/omp_data_sharing.h"
#include "krel/codegen/omp/omp_region_work.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/text/pretty_printer.h"

namespace krel::omp {

namespace {

namespace scf = structured_control_flow;

thread_local OMPLevel omp_current_level = OMPLevel::top;
// The work-sharing loops of the region being printed that end without a barrier of their own.
thread_local const std::unordered_set<const scf::ControlFlowNode*>* loops_without_barrier = nullptr;

bool runs_as_omp_loop(const scf::ControlFlowNode& node) {
    const auto* loop = dynamic_cast<const scf::StructuredLoop*>(&node);
    return loop != nullptr &&
           (loop->element_type() == ElementType_Map || loop->element_type() == ElementType_Reduce) &&
           loop->schedule_type().value() == "CPU_PARALLEL";
}

// A child that a shared region prints as one of its work-sharing loops: a parallel loop whose thread
// count is the region's and which nothing prints code around (instrumentation, argument capture and
// statement guards run once, not once per thread).
bool shares_a_region(const scf::ControlFlowNode& node, const codegen::InstrumentationPlan& instrumentation,
                     const codegen::ArgCapturePlan& capture) {
    if (instrumentation.should_instrument(node) || capture.should_instrument(node) ||
        codegen::StatementGuards::line_before(node) != nullptr ||
        codegen::StatementGuards::condition_of(node) != nullptr) {
        return false;
    }
    // A branch between such loops (a choice of one nest's order): every thread evaluates its conditions
    // over what the loops before it shared, and takes the same case.
    if (const auto* branch = dynamic_cast<const scf::IfElse*>(&node)) {
        for (std::size_t k = 0; k < branch->size(); ++k) {
            const scf::Sequence& body = branch->at(k).first;
            for (std::size_t c = 0; c < body.size(); ++c) {
                if (!shares_a_region(body.at(c), instrumentation, capture)) {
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

// The containers a child of a region reads and writes, by name; `everything` where it views or moves one
// (its accesses then reach containers under other names) or the analysis does not know it.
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

// Of a work-sharing loop, its variable and the scalars each thread has a copy of (the private clause)
// are left out: no other child sees them.
Accesses accesses_of(StructuredKREL& function, analysis::AnalysisManager& manager, analysis::Users& users,
                     scf::ControlFlowNode& node) {
    Accesses found;
    try {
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

// A loop that prints as one plain work-sharing loop, whose barrier a nowait clause drops. Tiles around
// rows print a choice of loops, some inside a sequential loop over the tiles, and keep theirs.
bool plain_work_sharing_loop(scf::ControlFlowNode& node) {
    return runs_as_omp_loop(node) && parallel_rows_inside(static_cast<scf::StructuredLoop&>(node)) == nullptr;
}

// The children's work-sharing loops whose closing barrier orders nothing: the region's end is a barrier,
// and a child that touches nothing the children since the last certain barrier wrote, and writes nothing
// they touched, needs none before it (the initialising loop of one nest beside the walk of another, mvt's
// two walks). A branch's last loops count as the branch's end; a branch is never taken as a barrier,
// since the case it takes may hold none.
std::unordered_set<const scf::ControlFlowNode*>
loops_needing_no_barrier(StructuredKREL& function, analysis::AnalysisManager& manager,
                         scf::Sequence& sequence, std::size_t first, std::size_t last) {
    analysis::Users& users = manager.get<analysis::Users>();
    std::vector<Accesses> children;
    for (std::size_t k = first; k < last; ++k) {
        children.push_back(accesses_of(function, manager, users, sequence.at(k)));
    }
    std::unordered_set<const scf::ControlFlowNode*> unfenced;
    Accesses since_barrier;
    for (std::size_t k = first; k < last; ++k) {
        since_barrier.add(children[k - first]);
        const bool free = k + 1 == last || !must_wait(since_barrier, children[k + 1 - first]);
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
    return unfenced;
}

// Names the region's loops without a barrier while it is printed, and the enclosing region's again after,
// however the printing ends.
class RegionLoops {
public:
    explicit RegionLoops(const std::unordered_set<const scf::ControlFlowNode*>& loops)
        : saved_(loops_without_barrier) {
        loops_without_barrier = &loops;
    }
    ~RegionLoops() { loops_without_barrier = saved_; }
    RegionLoops(const RegionLoops&) = delete;
    RegionLoops& operator=(const RegionLoops&) = delete;

private:
    const std::unordered_set<const scf::ControlFlowNode*>* saved_;
};

// The barriers the region's threads meet at, its end included: those of its loops that keep theirs, in
// the case of a branch that holds the most.
std::size_t synchronisations(scf::Sequence& sequence, std::size_t first, std::size_t last,
                             const std::unordered_set<const scf::ControlFlowNode*>& unfenced) {
    const auto fenced = [&](const scf::ControlFlowNode& node) {
        return runs_as_omp_loop(node) && unfenced.count(&node) == 0 ? 1 : 0;
    };
    std::size_t count = 1;
    for (std::size_t k = first; k < last; ++k) {
        if (const auto* branch = dynamic_cast<const scf::IfElse*>(&sequence.at(k))) {
            std::size_t most = 0;
            for (std::size_t c = 0; c < branch->size(); ++c) {
                const scf::Sequence& body = branch->at(c).first;
                std::size_t in_case = 0;
                for (std::size_t l = 0; l < body.size(); ++l) {
                    in_case += fenced(body.at(l));
                }
                most = std::max(most, in_case);
            }
            count += most;
            continue;
        }
        count += fenced(sequence.at(k));
    }
    return count;
}

std::size_t print_parallel_region(codegen::LanguageExtension& language, StructuredKREL& function,
                                  analysis::AnalysisManager& manager, scf::Sequence& sequence,
                                  std::size_t first, codegen::InstrumentationPlan& instrumentation,
                                  codegen::ArgCapturePlan& capture, codegen::PrettyPrinter& main,
                                  codegen::PrettyPrinter& globals, codegen::CodeSnippetFactory& factory) {
    if (omp_level() != OMPLevel::top) {
        return 0;
    }
    std::size_t last = first;
    while (last < sequence.size() && shares_a_region(sequence.at(last), instrumentation, capture)) {
        ++last;
    }
    // One loop alone opens its own region.
    if (last - first < 2) {
        return 0;
    }
    const std::unordered_set<const scf::ControlFlowNode*> unfenced =
        loops_needing_no_barrier(function, manager, sequence, first, last);
    const RegionLoops in_this_region(unfenced);
    std::vector<scf::ControlFlowNode*> nodes;
    for (std::size_t k = first; k < last; ++k) {
        nodes.push_back(&sequence.at(k));
    }
    const std::string worth =
        worth_threads_condition(language, manager, nodes, synchronisations(sequence, first, last, unfenced));
    const auto print_children = [&](OMPLevel level) {
        const OMPLevelScope children(level);
        for (std::size_t k = first; k < last; ++k) {
            codegen::create_dispatcher(language, function, manager, sequence.at(k), instrumentation, capture)
                ->dispatch(main, globals, factory);
        }
    };
    // The plain copy prints each body at the top level, as a work-sharing loop's is.
    print_worth_threads_choice(
        main, worth,
        [&] {
            main << "#pragma omp parallel" << std::endl;
            main << "{" << std::endl;
            main.changeIndent(4);
            print_children(OMPLevel::region);
            main.changeIndent(-4);
            main << "}" << std::endl;
        },
        [&] { print_children(OMPLevel::serial); });
    return last - first;
}

}  // namespace

bool ends_without_barrier(const structured_control_flow::ControlFlowNode& loop) {
    return omp_level() == OMPLevel::region && loops_without_barrier != nullptr &&
           loops_without_barrier->count(&loop) > 0;
}

const char* const kOpenMPHeader = "#ifdef _OPENMP\n#include <omp.h>\n#endif";

OMPLevel omp_level() {
    return omp_current_level;
}

OMPLevelScope::OMPLevelScope(OMPLevel level) : saved_(omp_current_level) {
    omp_current_level = level;
}

OMPLevelScope::~OMPLevelScope() {
    omp_current_level = saved_;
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

void register_parallel_regions() {
    codegen::SequenceRunDispatcherRegistry::instance().register_run_dispatcher("openmp",
                                                                               print_parallel_region);
}

}  // namespace krel::omp
