// Which containers carry a value or an overwrite from one iteration of a counted loop to a later one,
// between which two uses and at which iteration distances; and which of them are plain accumulations
// (reductions). The for classification proves sequential loops parallel from these tables; loop
// interchange, distribution, tiling and skewing read the pairs and the distance sets to prove legality.
//
// How to read the tables (after run, for a loop with available(loop) true; every other loop answers
// false to the bool queries and an empty table to the others):
//  - pairs(loop): one record per pair of uses of one container that meet in different iterations, the
//    source in the earlier iteration: a write and a later read (read_after_write), a write and a later
//    write (write_after_write), a read and a later write of what it read (write_after_read). Each carries
//    its distance set: the isl text of (later iteration) - (earlier iteration) over the loop variable and
//    the induction variables of the loops inside it, with `dimensions` naming the set's dimensions in
//    order; an empty text means "some distance", never "none". Scalars always have an empty text. The
//    dimensions are the iteration symbols the index vectors mention: a loop they do not mention (A[0]
//    written in every iteration gives "{ [] }") may be at any distance.
//  - dependencies(loop): per container with a write-sourced pair, the union of the distances of all its
//    read-after-write and write-after-write pairs (empty text as soon as one of them is undetermined);
//    the kind is read_after_write when one such pair is. Write-after-read pairs are not merged here.
//  - reductions(loop): the containers whose every use in the loop body is an accumulation of one kind.
// The analysis owns a private detailed data-dependency analysis and a private assumptions analysis with
// branch conditions; the pairs point at User objects of the manager's Users, valid while it is cached.
// Isl texts are for the analyses only: they never reach generated code.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "krel/analysis/analysis.h"
#include "krel/analysis/users.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/structured/control_flow_node.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/symbolic/polyhedral.h"

namespace krel::analysis {

class AssumptionsAnalysis;
class DataDependencyAnalysis;

enum class LoopCarriedDependency : std::int32_t {
    // A write of one iteration reaches a read of the same container in a later iteration.
    read_after_write = 0,
    // A write of one iteration is written again, by itself or another write, in a later iteration.
    write_after_write = 1,
    // A read of one iteration sees an element that a write of a later iteration overwrites.
    write_after_read = 2,
};

// Any kind but write_after_write forbids running the iterations in any order.
inline bool is_hazard(LoopCarriedDependency type) {
    return type != LoopCarriedDependency::write_after_write;
}

struct LoopCarriedDependencyPair {
    // The use of the earlier iteration: a write, or the read of a write_after_read pair.
    User* source;
    // The use of the later iteration.
    User* sink;
    LoopCarriedDependency type;
    // Never `empty` in a stored pair.
    symbolic::maps::DependenceDeltas deltas;
};

struct LoopCarriedDependencyInfo {
    LoopCarriedDependency type;
    symbolic::maps::DependenceDeltas deltas;
};

class LoopCarriedDependencyAnalysis : public Analysis {
public:
    using Dependencies = std::unordered_map<std::string, LoopCarriedDependencyInfo>;

    // The loops of the function's root sequence: what the manager builds.
    explicit LoopCarriedDependencyAnalysis(StructuredKREL& krel);
    // Only loops inside the given sequence.
    LoopCarriedDependencyAnalysis(StructuredKREL& krel, structured_control_flow::Sequence& node);
    ~LoopCarriedDependencyAnalysis() override;

    // Recomputes every table. Exceptions of the analyses it calls pass through and leave the tables
    // incomplete.
    void run(AnalysisManager& manager) override;
    std::string name() const override { return "LoopCarriedDependencyAnalysis"; }

    // The private detailed data-dependency analysis over the same sequence, made (not run) on first call.
    DataDependencyAnalysis& detailed_dda();

    // ---- Queries, keyed by the loop object ----
    // The loop was analysed: a counted loop with a positive constant stride inside the sequence, whose
    // boundary the data-dependency analysis recorded.
    bool available(structured_control_flow::StructuredLoop& loop) const;
    const Dependencies& dependencies(structured_control_flow::StructuredLoop& loop) const;
    const std::vector<LoopCarriedDependencyPair>& pairs(structured_control_flow::StructuredLoop& loop) const;
    // The pairs, in stored order, with one end inside a and the other inside b (either way round). A use
    // lies inside a node when its scope is the node or below it; uses without an element lie nowhere.
    std::vector<const LoopCarriedDependencyPair*>
    pairs_between(structured_control_flow::StructuredLoop& loop,
                  const structured_control_flow::ControlFlowNode& a,
                  const structured_control_flow::ControlFlowNode& b, AnalysisManager& manager) const;
    bool has_loop_carried(structured_control_flow::StructuredLoop& loop) const;
    bool has_loop_carried_raw(structured_control_flow::StructuredLoop& loop) const;
    // Some pair of a kind other than write_after_write.
    bool has_loop_carried_hazard(structured_control_flow::StructuredLoop& loop) const;

    // ---- Reductions (reduction_detection.cpp) ----
    // Fills the loop's reductions from its infos; run calls it for every analysed loop.
    void detect_reductions(structured_control_flow::StructuredLoop& loop);
    // In ascending container order.
    const std::vector<structured_control_flow::ReductionInfo>&
    reductions(structured_control_flow::StructuredLoop& loop) const;
    bool has_reductions(structured_control_flow::StructuredLoop& loop) const;
    // The loop has reductions and every hazard pair is on a reduction container.
    bool is_reduction_only(structured_control_flow::StructuredLoop& loop) const;

private:
    using Loop = structured_control_flow::StructuredLoop;

    bool analysable(structured_control_flow::ControlFlowNode& loop);
    void analyse_loop(AnalysisManager& manager, Loop& loop);
    // Per scope of a use, its table with the loop variable of the loop and of every loop inside it
    // varying: built once per scope while one loop is analysed.
    struct VaryingTables {
        std::vector<symbolic::Symbol> varying;
        std::unordered_map<const structured_control_flow::ControlFlowNode*, symbolic::Assumptions> tables;
    };
    const symbolic::Assumptions& varying_table(VaryingTables& tables, const User& user);
    // The distances at which `sink` in a later iteration of the loop touches what `source` touched.
    symbolic::maps::DependenceDeltas pair_test(AnalysisManager& manager, User& source, User& sink, Loop& loop,
                                               VaryingTables& tables);
    void merge(Loop& loop, const std::string& container, LoopCarriedDependency type,
               const symbolic::maps::DependenceDeltas& deltas);

    // What one loop's reduction walk has found so far.
    struct ReductionScan;
    bool qualifying_update(const data_flow::DataFlowGraph& graph, const data_flow::AccessNode& target,
                           Loop& loop, const symbolic::Assumptions& table, ReductionScan& scan);
    bool only_accumulated(const std::string& container, Loop& loop,
                          const std::unordered_set<const User*>& accounted) const;

    structured_control_flow::Sequence& node_;
    std::unordered_map<Loop*, Dependencies, AddressHash> dependencies_;
    std::unordered_map<Loop*, std::vector<LoopCarriedDependencyPair>, AddressHash> pairs_;
    std::unordered_map<Loop*, std::vector<structured_control_flow::ReductionInfo>, AddressHash> reductions_;
    std::unique_ptr<DataDependencyAnalysis> detailed_dda_;
    std::unique_ptr<AssumptionsAnalysis> assumptions_analysis_;
    // The manager's, as of the last run.
    Users* users_ = nullptr;
};

}  // namespace krel::analysis
