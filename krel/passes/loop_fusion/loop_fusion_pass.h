// Fuses neighbouring loops of a sequence, so that a producer loop and the consumer that follows it (also
// across a block that only allocates) become one loop. Fusion by domain moves the first nest's body to the
// front of the second's when their map stacks iterate over the same domain level by level and no shared
// container is accessed with diverging subsets; otherwise fusion by access hands the pair to the
// fusion-by-access worker, which rewrites the consumer to compute what it reads. The pass walks the
// program once and keeps its own loop analysis and the candidates' summaries current while it edits, so
// a chain of loops fuses in one run. Loops may share their variables' names (both over i): a loop
// variable is local to its loop.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "krel/analysis/loop_analysis.h"
#include "krel/ir/visitor/structured_krel_visitor.h"
#include "krel/passes/loop_fusion/indirect_access_finder.h"
#include "krel/passes/pass.h"
#include "krel/symbolic/assumptions.h"
#include "krel/transformations/fusion/fusion_by_access.h"

namespace krel::passes::loop_fusion {

struct LoopFusionConfig {
    // The worker's permission to place copies in front of a sequential consumer loop.
    bool access_worker_option = true;
    bool fuse_by_domain = true;
    bool fuse_by_access = true;
};

class LoopFusionPass : public Pass {
public:
    // Everything one run shares.
    struct State {
        State(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager);

        builder::StructuredKRELBuilder& builder;
        analysis::AnalysisManager& analysis_manager;
        // The run's own, updated edit by edit; the manager's cached one goes stale while the pass works.
        analysis::LoopAnalysis loop_analysis;
        FusionCandidates candidates;
        int fused_by_domain = 0;
        int fused_by_access = 0;
        int run_id;
        // The loops whose induction variable some read after the loop may see with the value the loop
        // left, decided before the first edit (the manager's data-dependency analysis goes stale after it).
        std::unordered_set<std::uint64_t> exit_value_read;
        // The induction-variable records the candidates point at, copied out of the assumptions analysis
        // so that they outlive any later run of it.
        std::unordered_map<std::uint64_t, symbolic::Assumption> indvar_records;

        // The candidate of the first child loop; null without child loops. std::out_of_range
        // "unordered_map::at" when that loop has no candidate.
        FusionLoopCandidate* get_next_level_map_stack(FusionLoopCandidate& candidate);
        // The candidate of the parent loop; null at the top or when the parent has none.
        FusionLoopCandidate* get_parent(FusionLoopCandidate& candidate);
        int total_fused_count() const { return fused_by_domain + fused_by_access; }
        // std::out_of_range "unordered_map::at" for a loop without a candidate.
        FusionLoopCandidate& candidate_of(const structured_control_flow::ControlFlowNode& loop);
    };

    LoopFusionPass() = default;
    explicit LoopFusionPass(const LoopFusionConfig& config) : config_(config) {}

    std::string name() const override { return "LoopFusionPass"; }
    using Pass::run_pass;
    // True when at least one pair was fused, by domain or by access. With statistics on, the current
    // scope receives the counts as "fused-by-domain" and "fused-by-access".
    bool run_pass(builder::StructuredKRELBuilder& builder,
                  analysis::AnalysisManager& analysis_manager) override;

    // What the walk needs: the state's loop analysis run, one candidate per For, Map and Reduce with its
    // region and the exit-value answers, and the finder's summaries.
    static void prepare(State& state);

    static const symbolic::Assumption* find_indvar_boundaries(const symbolic::Symbol& indvar,
                                                              const symbolic::Assumptions& assumptions);

    const LoopFusionConfig& config() const { return config_; }

private:
    LoopFusionConfig config_;
};

struct FusionMatchResult {
    // The first loop no longer stands in the sequence.
    bool fused = false;
    // A loop must be walked again for inner pairs.
    bool revisit = false;
    // The loop to walk again; null means the second loop.
    structured_control_flow::ControlFlowNode* node = nullptr;
};

struct FusionCheckResult {
    bool fusable = true;
    bool dependent = false;
    bool subset_conflict = false;
};

// What the neighbour visitor asks of a pair of loops.
class PatternHandler {
public:
    virtual ~PatternHandler() = default;
    virtual FusionMatchResult match(structured_control_flow::StructuredLoop& first,
                                    structured_control_flow::StructuredLoop& second, bool move) = 0;
    // The first loop touches none of `names` (the containers of the block between the two loops).
    virtual bool check_no_overlap(const structured_control_flow::StructuredLoop& first,
                                  const structured_control_flow::StructuredLoop& second,
                                  const std::unordered_set<std::string>& names) = 0;
    // The loop writes none of `symbols` (those an allocation between the pair reads for its size: fusing
    // moves the loop behind the allocation).
    virtual bool writes_none_of(const structured_control_flow::StructuredLoop& loop,
                                const std::unordered_set<std::string>& symbols) = 0;
};

class LoopFusionHandler : public PatternHandler, public LoopFusionByAccessWorker {
public:
    using ArgMap = std::unordered_map<std::string, FusionArg>;
    using Merge = std::function<void(const std::string&, FusionArg&, ArgMap&)>;

    LoopFusionHandler(const LoopFusionConfig& config, LoopFusionPass::State& state);

    FusionMatchResult match(structured_control_flow::StructuredLoop& first,
                            structured_control_flow::StructuredLoop& second, bool move) override;
    bool check_no_overlap(const structured_control_flow::StructuredLoop& first,
                          const structured_control_flow::StructuredLoop& second,
                          const std::unordered_set<std::string>& names) override;
    bool writes_none_of(const structured_control_flow::StructuredLoop& loop,
                        const std::unordered_set<std::string>& symbols) override;

    // ---- The worker's hooks ----
    analysis::LoopAnalysis& get_loop_analysis() override;
    // std::out_of_range "unordered_map::at" for a loop without a candidate.
    FusionLoopCandidate* get_fuse_candidate(structured_control_flow::StructuredLoop& loop) override;
    builder::StructuredKRELBuilder& builder() override;
    void update_copied_leaf_contents_from_first_to_second(const Plan& plan, FusionLoopCandidate* first,
                                                          FusionLoopCandidate* second) override;

    // ---- The steps of match ----
    // How the two loops' shared containers constrain a fusion at one level. `renaming` sends the first
    // nest's matched variables to the second's; the summaries compared are the local ones or the nested.
    // A loop variable that both nests of the pair under match bind, and use as nothing else, is passed
    // over: each nest's is its own.
    FusionCheckResult check_ins_outs(const ArgMap& first, const ArgMap& second,
                                     symbolic::ExpressionMap& renaming, bool use_local, bool not_both_maps);
    FusionCheckResult check_ins_outs(FusionLoopCandidate& first, FusionLoopCandidate& second,
                                     symbolic::ExpressionMap& renaming, bool use_local, bool not_both_maps);
    // Same tight bounds and the same update once `renaming` is applied to the first; no hazard.
    bool loop_match(FusionLoopCandidate& a, FusionLoopCandidate& b, symbolic::ExpressionMap& renaming);
    // Moves (or copies) the first nest's body at `first`'s level to the front of `target`, renames it and
    // brings the loop analysis and the candidates up to date.
    FusionMatchResult fuse_contents(structured_control_flow::ControlFlowNode* first_loop,
                                    FusionLoopCandidate* first, FusionLoopCandidate* second,
                                    const symbolic::ExpressionMap& renaming,
                                    structured_control_flow::Sequence& target, bool move);
    FusionMatchResult try_complex_fuse_producer_into_consumer(FusionLoopCandidate& first,
                                                              FusionLoopCandidate& second, bool move,
                                                              bool leaves);

    // ---- Keeping the records current ----
    void update_fused_seq(structured_control_flow::Sequence& sequence,
                          const symbolic::ExpressionMap& renaming);
    void update_candidate_state(structured_control_flow::ControlFlowNode* first_loop,
                                FusionLoopCandidate* first, FusionLoopCandidate* second,
                                const symbolic::ExpressionMap& renaming);
    void update_moved_candidate_states(FusionLoopCandidate* first, const symbolic::ExpressionMap& renaming);
    // Folds the first nest's records into the second's, level by level, from the fused level up to
    // `node`'s. std::bad_function_call for an empty merge.
    void update_candidate_args_up(structured_control_flow::ControlFlowNode* node, FusionLoopCandidate* first,
                                  FusionLoopCandidate* second, const Merge& merge);

private:
    // Some loop of `candidate`'s nest, from it down to `last` (inclusive), leaves its induction variable
    // to a read after the loop.
    bool exit_value_read_between(FusionLoopCandidate& candidate, const FusionLoopCandidate* last);
    bool exit_value_read_in_subtree(FusionLoopCandidate& candidate);
    // Every loop from `candidate` down to the one above `last` holds nothing but the next level: the
    // levels above a fused one are removed with the first loop.
    bool only_the_next_level_above(FusionLoopCandidate& candidate, const FusionLoopCandidate* last);
    // The renaming sends the first nest's matched variables to names none of its loops binds (identities
    // aside): the moved body then neither captures a renamed variable in one of its own loops nor meets a
    // chain (i to j, j to k) that a renaming applied name by name would follow.
    static bool renames_apart(structured_control_flow::StructuredLoop& first,
                              const symbolic::ExpressionMap& renaming);
    void merge_record(const std::string& name, const FusionArg& arg, ArgMap& target);

    LoopFusionPass::State& state_;
    LoopFusionConfig config_;
    // fuse_contents is copying the first nest instead of moving it: its records stay with it.
    bool copying_ = false;
    // The loop variables both nests of the pair under match bind and use only as such: each nest's own,
    // which check_ins_outs passes over.
    std::set<std::string> local_indices_;
};

// Offers every pair of neighbouring loops of each sequence it walks to the handler (also a pair across a
// block that is empty or only allocates), and descends only into what it visits.
class NeighboringPatternVisitor : public visitor::ActualStructuredKRELVisitor {
public:
    explicit NeighboringPatternVisitor(PatternHandler& handler) : handler_(handler) {}

    using visitor::ActualStructuredKRELVisitor::visit;
    bool visit(structured_control_flow::Sequence& sequence) override;

private:
    PatternHandler& handler_;
};

// Debug printers; nothing in the system calls them.
std::ostream& operator<<(std::ostream& out, const symbolic::Symbol& symbol);
std::ostream& operator<<(std::ostream& out, const symbolic::Expression& expression);
std::ostream& operator<<(std::ostream& out, const symbolic::Assumption& assumption);
std::ostream& operator<<(std::ostream& out, const symbolic::Assumptions& assumptions);

}  // namespace krel::passes::loop_fusion
