/*
 * Finds, for each analysable loop, the pairs of uses of one container that touch the same data in
 * different iterations, and the distances between those iterations. A run rebuilds the private
 * assumptions and the detailed data-dependency analysis, then walks the loops and crosses the
 * upward-exposed reads with the escaping definitions. Each combination goes through an isl-based
 * distance test; a non-empty answer is stored as a pair, and write-sourced ones are also merged
 * into a per-container summary. Reduction detection comes last for each loop because it reads that
 * summary. Wherever a distance can't be worked out, the result falls back to "some distance" and
 * not to "none". The queries only look up the tables filled by the last run.
 */
#include "krel/analysis/loop_carried_dependency_analysis.h"

#include <isl/ctx.h>
#include <isl/set.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <limits>
#include <tuple>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/assumptions_analysis.h"
#include "krel/analysis/data_dependency_analysis.h"
#include "krel/analysis/loop_analysis.h"
#include "krel/analysis/memory_layout_analysis.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/types/scalar.h"
#include "krel/statistics/statistics_scope.h"

namespace krel::analysis {

namespace scf = structured_control_flow;
namespace sym = symbolic;
using sym::maps::DependenceDeltas;

namespace {

// Not empty, yet without a text: the encoding of "carried at some unknown distance". Callers must
// test `empty` before they look at the text.
DependenceDeltas carried_undetermined() {
    return DependenceDeltas{false, "", {}};
}

DependenceDeltas carried_none() {
    return DependenceDeltas{true, "", {}};
}

// The isl union of the distance texts, printed; empty when isl cannot read one of them or unite them.
std::string carried_union(const std::vector<const std::string*>& texts) {
    // Declared before any set so that the context is destroyed last; the sets must be freed while
    // it is still alive.
    sym::polyhedral::IslCtx isl;
    if (isl.ctx == nullptr) {
        return "";
    }
    isl_set* united = nullptr;
    for (const std::string* text : texts) {
        isl_set* next = isl_set_read_from_str(isl.ctx, text->c_str());
        if (next == nullptr) {
            isl_set_free(united);
            return "";
        }
        // isl_set_union takes over both arguments, even when it fails, so a null result leaves
        // nothing to free here. The first set read simply becomes the running union.
        united = united == nullptr ? next : isl_set_union(united, next);
        if (united == nullptr) {
            return "";
        }
    }
    // isl_set_to_str hands out a malloc'ed string, which is why it is copied into `result` and
    // then released with std::free.
    char* printed = united != nullptr ? isl_set_to_str(united) : nullptr;
    std::string result = printed != nullptr ? printed : "";
    std::free(printed);
    isl_set_free(united);
    return result;
}

// A fixed order of uses (the analysis's sets are hashed by address): by element, then container, kind
// and header role; uses without an element last.
bool carried_before(const User* a, const User* b) {
    const auto key = [](const User* u) {
        const auto* header = dynamic_cast<const ForUser*>(u);
        // The largest size_t stands in for a missing element, which puts such uses behind those
        // that have one.
        const std::size_t id =
            u->element() != nullptr ? u->element()->element_id() : std::numeric_limits<std::size_t>::max();
        return std::make_tuple(
            id, u->container(), static_cast<int>(u->use()), header != nullptr && header->is_init(),
            header != nullptr && header->is_condition(), header != nullptr && header->is_update());
    };
    return key(a) < key(b);
}

// Takes either a set of User pointers or a map keyed by them; for a map only the key is kept.
template <class Range> std::vector<User*> carried_sorted(const Range& range) {
    std::vector<User*> users;
    for (const auto& entry : range) {
        if constexpr (std::is_pointer_v<std::decay_t<decltype(entry)>>) {
            users.push_back(entry);
        } else {
            users.push_back(entry.first);
        }
    }
    std::sort(users.begin(), users.end(), carried_before);
    return users;
}

// What a use touches, one index vector per memlet, in the layout of the container where the memory
// layout analysis has one.
std::vector<std::vector<sym::Expression>> carried_access_subsets(const User& user,
                                                                 const MemoryLayoutAnalysis& layout) {
    // A use whose element is not an access node has no memlets to look up, so the index vectors
    // stored on the use itself are taken.
    const auto* node = dynamic_cast<const data_flow::AccessNode*>(user.element());
    if (node == nullptr) {
        return user.subsets();
    }
    std::vector<std::vector<sym::Expression>> subsets;
    const data_flow::DataFlowGraph& graph = node->get_parent();
    const auto take = [&](const data_flow::Memlet& memlet) {
        const MemoryAccess* access = layout.access(memlet);
        subsets.push_back(access != nullptr ? access->subset : memlet.subset());
    };
    // Data read from an access node leaves on its out-edges and data written to it arrives on its
    // in-edges, so the kind of use decides which memlets describe the touched elements. A node
    // read through two memlets yields two index vectors.
    if (user.use() == Use::READ || user.use() == Use::VIEW) {
        for (const data_flow::Memlet& memlet : graph.out_edges(*node)) {
            take(memlet);
        }
    } else if (user.use() == Use::WRITE || user.use() == Use::MOVE) {
        for (const data_flow::Memlet& memlet : graph.in_edges(*node)) {
            take(memlet);
        }
    }
    return subsets;
}

}  // namespace

LoopCarriedDependencyAnalysis::LoopCarriedDependencyAnalysis(StructuredKREL& krel)
    : LoopCarriedDependencyAnalysis(krel, krel.root()) {}

LoopCarriedDependencyAnalysis::LoopCarriedDependencyAnalysis(StructuredKREL& krel, scf::Sequence& node)
    : Analysis(krel), node_(node) {}

LoopCarriedDependencyAnalysis::~LoopCarriedDependencyAnalysis() = default;

DataDependencyAnalysis& LoopCarriedDependencyAnalysis::detailed_dda() {
    // Made once and kept across runs, so a reference handed out earlier stays valid. run must pass
    // through here before analysable, which dereferences the pointer directly.
    if (detailed_dda_ == nullptr) {
        detailed_dda_ = std::make_unique<DataDependencyAnalysis>(krel_, node_);
        detailed_dda_->detailed = true;
    }
    return *detailed_dda_;
}

void LoopCarriedDependencyAnalysis::run(AnalysisManager& manager) {
    // The tables go first: their pairs point at User objects of an earlier run, and an exception
    // further down must not leave such entries behind.
    dependencies_.clear();
    pairs_.clear();
    reductions_.clear();
    assumptions_analysis_.reset();
    assumptions_analysis_ = std::make_unique<AssumptionsAnalysis>(krel_, /*use_conditions=*/true);
    assumptions_analysis_->run(manager);
    users_ = &manager.get<Users>();
    {
        passes::StatisticsScope scope("DetailedDDA", "Analysis");
        detailed_dda().run(manager);
    }
    // The manager's loop list covers the whole function and includes While loops; analysable
    // filters it, and the static_cast relies on that check.
    for (scf::ControlFlowNode* node : manager.get<LoopAnalysis>().loops_in_pre_order()) {
        if (analysable(*node)) {
            analyse_loop(manager, static_cast<Loop&>(*node));
        }
    }
}

bool LoopCarriedDependencyAnalysis::analysable(scf::ControlFlowNode& node) {
    auto* loop = dynamic_cast<Loop*>(&node);
    if (loop == nullptr || !loop->is_monotonic() || !detailed_dda_->has_loop_boundary(*loop)) {
        return false;
    }
    // Climbs from the loop's parent to look for the analysed sequence, so loops elsewhere in the
    // function are skipped when the analysis was built for an inner sequence.
    for (const scf::ControlFlowNode* up = loop->get_parent(); up != nullptr; up = up->get_parent()) {
        if (up == &node_) {
            return true;
        }
    }
    return false;
}

// Every pair of a read or write that may see another iteration's value (upward-exposed reads) with a
// write that may outlive its iteration (escaping definitions), tested in both directions.
void LoopCarriedDependencyAnalysis::analyse_loop(AnalysisManager& manager, Loop& loop) {
    // Sorting makes the order of the stored pairs independent of where the User objects happen to
    // lie in memory.
    const std::vector<User*> reads = carried_sorted(detailed_dda_->upward_exposed_reads(loop));
    const std::vector<User*> writes = carried_sorted(detailed_dda_->escaping_definitions(loop));
    // An analysed loop has its entries even when nothing carries.
    dependencies_[&loop];
    // Creating this entry is also what makes available() answer true, even if no pair is ever
    // added.
    std::vector<LoopCarriedDependencyPair>& found = pairs_[&loop];
    VaryingTables tables;
    // Only this loop's variable and those of the loops inside it may differ between the two
    // iterations compared; enclosing loops stay at one common iteration. For a nest i, j, k
    // analysed at j, the list is j and k, while i is left as its table has it. While loops add
    // nothing, having no induction variable.
    tables.varying.push_back(loop.indvar());
    for (scf::ControlFlowNode* inner : manager.get<LoopAnalysis>().descendants(&loop)) {
        if (const auto* nested = dynamic_cast<const Loop*>(inner)) {
            tables.varying.push_back(nested->indvar());
        }
    }
    // The first argument is the use in the earlier iteration, the second the one in the later
    // iteration. Write-after-read pairs are stored but kept out of the merged summary, which
    // covers write-sourced pairs only.
    const auto record = [&](User& source, User& sink, LoopCarriedDependency type) {
        DependenceDeltas d = pair_test(manager, source, sink, loop, tables);
        if (d.empty) {
            return;
        }
        found.push_back({&source, &sink, type, d});
        if (type != LoopCarriedDependency::write_after_read) {
            merge(loop, source.container(), type, d);
        }
    };
    for (User* w : writes) {
        for (User* r : reads) {
            if (r->container() == w->container()) {
                record(*w, *r, LoopCarriedDependency::read_after_write);
            }
        }
    }
    // Both orders are tested, and a write is also paired with itself: a single write to A[0]
    // overwrites its own element in the next iteration.
    for (User* w1 : writes) {
        for (User* w2 : writes) {
            if (w1->container() == w2->container()) {
                record(*w1, *w2, LoopCarriedDependency::write_after_write);
            }
        }
    }
    // The read-after-write test with the roles swapped, which gives different answers. For A[i] =
    // A[i-1], the element written in iteration 4 is read in iteration 5, so the first pass finds
    // distance 1 and this one finds nothing. For A[i] = A[i+1], the element read in iteration 4 is
    // written in iteration 5, and it is the other way round.
    for (User* r : reads) {
        for (User* w : writes) {
            if (r->container() == w->container()) {
                record(*r, *w, LoopCarriedDependency::write_after_read);
            }
        }
    }
    detect_reductions(loop);
}

const sym::Assumptions& LoopCarriedDependencyAnalysis::varying_table(VaryingTables& tables,
                                                                     const User& user) {
    // Uses in the same scope share one table, so the copy below is made once per scope and
    // analysed loop, not once per pair.
    const scf::ControlFlowNode* scope = Users::scope(&user);
    const auto known = tables.tables.find(scope);
    if (known != tables.tables.end()) {
        return known->second;
    }
    // A copy, because the flags changed below hold for the loop under analysis only and must not
    // leak into the assumptions used for other loops.
    sym::Assumptions table = assumptions_analysis_->get(*scope, true);
    for (const sym::Symbol& indvar : tables.varying) {
        if (const auto found = table.find(indvar); found != table.end()) {
            // An induction variable still marked constant would count as having the same value in
            // both iterations, hiding the distance between them.
            found->second.constant(false);
        }
    }
    return tables.tables.emplace(scope, std::move(table)).first->second;
}

// A scalar always carries, at an undetermined distance; an array where two of its index vectors meet
// in different iterations, at the union of their distances.
DependenceDeltas LoopCarriedDependencyAnalysis::pair_test(AnalysisManager& manager, User& source, User& sink,
                                                          Loop& loop, VaryingTables& tables) {
    if (source.container() != sink.container()) {
        return carried_none();
    }
    // Must stay ahead of the element check: a scalar use without an element still carries, whereas
    // an array use without one is dropped as having no index vectors to compare.
    if (dynamic_cast<const types::Scalar*>(&krel_.type(source.container())) != nullptr) {
        return carried_undetermined();
    }
    if (source.element() == nullptr || sink.element() == nullptr) {
        return carried_none();
    }
    const MemoryLayoutAnalysis& layout = manager.get<MemoryLayoutAnalysis>();
    const auto source_subsets = carried_access_subsets(source, layout);
    const auto sink_subsets = carried_access_subsets(sink, layout);
    // Both references come from the same map. The second call may insert into it, which is fine
    // only because unordered_map keeps references to its elements valid when it grows.
    const sym::Assumptions& source_table = varying_table(tables, source);
    const sym::Assumptions& sink_table = varying_table(tables, sink);
    sym::AssumptionsBounds source_bounds(source_table);
    sym::AssumptionsBounds sink_bounds(sink_table);

    std::vector<DependenceDeltas> met;
    for (const auto& a : source_subsets) {
        for (const auto& b : sink_subsets) {
            DependenceDeltas d;
            try {
                d = sym::maps::dependence_deltas(a, b, loop.indvar(), source_bounds, sink_bounds);
            } catch (const std::exception&) {
                // A failed test proves nothing about independence, so the whole pair becomes
                // undetermined, whatever the other index vectors gave.
                return carried_undetermined();
            }
            if (d.empty) {
                continue;
            }
            // One combination at an unknown distance settles the pair: a union of the remaining
            // known sets would look complete while missing it.
            if (d.deltas.empty()) {
                return carried_undetermined();
            }
            met.push_back(std::move(d));
        }
    }
    if (met.empty()) {
        return carried_none();
    }
    if (met.size() == 1) {
        return met.front();
    }
    // Several index vectors met, so their sets are joined. A write of A[i] against one access node
    // reading A[i-1] and A[i-2] gives distances 1 and 2, and the pair gets one set holding both.
    std::vector<const std::string*> texts;
    for (const DependenceDeltas& d : met) {
        texts.push_back(&d.deltas);
    }
    std::string united = carried_union(texts);
    if (united.empty()) {
        return carried_undetermined();
    }
    return DependenceDeltas{false, std::move(united), met.front().dimensions};
}

// The container's info holds the union of the distances of all its write-sourced pairs; one pair of
// undetermined distance makes the whole undetermined, since a client reads a known set as complete.
void LoopCarriedDependencyAnalysis::merge(Loop& loop, const std::string& container,
                                          LoopCarriedDependency type, const DependenceDeltas& deltas) {
    Dependencies& infos = dependencies_[&loop];
    const auto found = infos.find(container);
    if (found == infos.end()) {
        infos.emplace(container, LoopCarriedDependencyInfo{type, deltas});
        return;
    }
    LoopCarriedDependencyInfo& info = found->second;
    // Read-after-write wins over write-after-write and is not downgraded later. The kind has to be
    // updated before the early returns below, or a container with an undetermined distance could
    // keep the weaker kind.
    if (type == LoopCarriedDependency::read_after_write) {
        info.type = LoopCarriedDependency::read_after_write;
    }
    if (info.deltas.empty) {
        info.deltas = deltas;
        return;
    }
    // Undetermined is final: no further pair can turn it back into a known set.
    if (info.deltas.deltas.empty()) {
        return;
    }
    // An undetermined newcomer and a failed union both arrive here as an empty text and make the
    // summary undetermined.
    std::string united = deltas.deltas.empty() ? "" : carried_union({&info.deltas.deltas, &deltas.deltas});
    if (united.empty()) {
        info.deltas = carried_undetermined();
        return;
    }
    info.deltas.deltas = std::move(united);
}

// ---- Queries
// ------------------------------------------------------------------------------------------------

bool LoopCarriedDependencyAnalysis::available(Loop& loop) const {
    // Tells a loop analysed without findings from one that was not analysed; the other queries
    // answer both alike.
    return pairs_.count(&loop) > 0;
}

const LoopCarriedDependencyAnalysis::Dependencies&
LoopCarriedDependencyAnalysis::dependencies(Loop& loop) const {
    static const Dependencies none;
    // Looks up with find, not operator[], so that a query never adds an entry; unknown loops share
    // one static empty table.
    const auto found = dependencies_.find(&loop);
    return found != dependencies_.end() ? found->second : none;
}

const std::vector<LoopCarriedDependencyPair>& LoopCarriedDependencyAnalysis::pairs(Loop& loop) const {
    static const std::vector<LoopCarriedDependencyPair> none;
    const auto found = pairs_.find(&loop);
    return found != pairs_.end() ? found->second : none;
}

std::vector<const LoopCarriedDependencyPair*>
LoopCarriedDependencyAnalysis::pairs_between(Loop& loop, const scf::ControlFlowNode& a,
                                             const scf::ControlFlowNode& b, AnalysisManager&) const {
    std::vector<const LoopCarriedDependencyPair*> between;
    for (const LoopCarriedDependencyPair& pair : pairs(loop)) {
        // A pair that matches both ways round, for instance when a and b are the same node, is
        // still listed once. The returned pointers refer to the stored table and become invalid
        // with the next run.
        if ((Users::lies_inside(*pair.source, a) && Users::lies_inside(*pair.sink, b)) ||
            (Users::lies_inside(*pair.source, b) && Users::lies_inside(*pair.sink, a))) {
            between.push_back(&pair);
        }
    }
    return between;
}

bool LoopCarriedDependencyAnalysis::has_loop_carried(Loop& loop) const {
    // False also for a loop that was not analysed, so it shows the absence of dependencies only
    // together with available().
    return !pairs(loop).empty();
}

bool LoopCarriedDependencyAnalysis::has_loop_carried_raw(Loop& loop) const {
    const auto& all = pairs(loop);
    return std::any_of(all.begin(), all.end(), [](const LoopCarriedDependencyPair& pair) {
        return pair.type == LoopCarriedDependency::read_after_write;
    });
}

bool LoopCarriedDependencyAnalysis::has_loop_carried_hazard(Loop& loop) const {
    const auto& all = pairs(loop);
    // Write-after-read counts here but not in has_loop_carried_raw: A[i] = A[i+1] is a hazard
    // without any read-after-write pair. A loop with nothing but write-after-write pairs gives
    // false here and true in has_loop_carried.
    return std::any_of(all.begin(), all.end(),
                       [](const LoopCarriedDependencyPair& pair) { return is_hazard(pair.type); });
}

}  // namespace krel::analysis
