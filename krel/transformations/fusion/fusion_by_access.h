// Fusion by access: a producer Map whose writes a neighbouring consumer reads is copied, once per distinct
// consumer read subset, in front of the consumer's body with its indices replaced by expressions in the
// consumer's indices, so that each consumer iteration computes what it reads. The copies write the
// containers in place (the producer goes) or scalar "_fused_tmp" registers (the producer stays). The
// loop-fusion handler derives from the worker and supplies the builder, the loop analysis and the
// candidate records; it tries pairs the fusion by domain could not fuse.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "krel/transformations/fusion/fusion_records.h"

namespace krel::analysis {
class LoopAnalysis;
}
namespace krel::builder {
class StructuredKRELBuilder;
}
namespace krel::structured_control_flow {
class Sequence;
}

namespace krel::passes::loop_fusion {

enum class FusionDirection : std::int32_t {
    None = 0,
    ProducerIntoConsumer = 1,
    ConsumerIntoProducer = 2,
};

// What the producer writes and the consumer reads (`fused`), what the consumer writes, and whether the
// consumer writes something else the producer touches.
struct FusionRegs {
    std::unordered_set<std::string> fused;
    std::unordered_set<std::string> consumer_writes;
    bool conflict = false;
};

// The first three fields are the handler's fusion result; the worker always leaves the second and third
// false and 0.
struct FusionByAccessOutcome {
    bool producer_removed = false;
    bool revisit = false;
    std::uint64_t node = 0;
    bool applied = false;
};

class LoopFusionByAccessWorker {
public:
    using Loops = std::vector<structured_control_flow::StructuredLoop*>;
    using Replacements = std::vector<std::pair<symbolic::Symbol, symbolic::Expression>>;

    struct Plan {
        Plan(structured_control_flow::StructuredLoop* producer,
             structured_control_flow::StructuredLoop* consumer)
            : producer_loop(producer), consumer_loop(consumer) {}

        structured_control_flow::StructuredLoop* producer_loop;
        structured_control_flow::StructuredLoop* consumer_loop;
        FusionDirection direction = FusionDirection::None;
        // Outermost first.
        Loops producer_loops;
        structured_control_flow::Sequence* producer_body = nullptr;
        structured_control_flow::Block* producer_block = nullptr;
        FusionLoopCandidate* producer_leaf_candidate = nullptr;
        Loops consumer_loops;
        structured_control_flow::Sequence* consumer_body = nullptr;
        FusionLoopCandidate* consumer_leaf_candidate = nullptr;
        std::vector<FusionRegCandidate> regs;
        // The copies go in front of the first non-Map consumer loop, into the body of the loop around it.
        bool outer_target = false;
        structured_control_flow::Sequence* outer_target_body = nullptr;
        bool remove_producer = false;

        structured_control_flow::Sequence* consumer_target_sequence() const;
        // std::out_of_range for an outer target with fewer than two consumer loops.
        structured_control_flow::StructuredLoop* consumer_target_loop() const;
    };

    virtual ~LoopFusionByAccessWorker() = default;
    virtual analysis::LoopAnalysis& get_loop_analysis() = 0;
    virtual FusionLoopCandidate* get_fuse_candidate(structured_control_flow::StructuredLoop& loop) = 0;
    virtual builder::StructuredKRELBuilder& builder() = 0;
    // The producer code of `plan` now also stands in the consumer: first is the candidate of the
    // producer's innermost loop, second that of the plan's consumer_target_loop().
    virtual void update_copied_leaf_contents_from_first_to_second(const Plan& plan,
                                                                  FusionLoopCandidate* first,
                                                                  FusionLoopCandidate* second) = 0;
    virtual FusionByAccessOutcome apply_producer_into_consumer(Plan& plan);
    // Always std::runtime_error "ConsumerIntoProducer fusion not yet supported".
    virtual FusionByAccessOutcome apply_consumer_into_producer(Plan& plan);

    // Plans and applies; all false when there is no plan. `remove_producer`: write in place and remove
    // the producer loop.
    FusionByAccessOutcome try_fuse_by_access(FusionLoopCandidate& producer, FusionLoopCandidate& consumer,
                                             bool remove_producer);
    // A complete plan or none; the IR is not touched.
    std::unique_ptr<Plan> try_create_fusion_by_access_plan(FusionLoopCandidate& producer,
                                                           FusionLoopCandidate& consumer,
                                                           bool remove_producer);
    FusionByAccessOutcome apply_fusion_by_access_plan(std::unique_ptr<Plan> plan);

    // `local_indices`: the loop variables both nests bind and use only as such (each nest's own), which
    // are no shared container.
    static FusionRegs find_fusion_regs(const FusionLoopCandidate& producer,
                                       const FusionLoopCandidate& consumer,
                                       const std::set<std::string>& local_indices = {});
    // From `loop` down to the innermost For, Map or Reduce around `sequence`. std::runtime_error when
    // `loop` does not enclose the sequence.
    static Loops collect_loop_parents(structured_control_flow::Sequence* sequence,
                                      structured_control_flow::StructuredLoop* loop);
    // The loop and the loops inside it in the analysis' pre-order; empty when one of them is a While.
    Loops collect_structured_sub_tree(structured_control_flow::StructuredLoop& loop);

    // How the first nest's indices follow from the second's when both access one element: one pair per
    // loop of `first_loops`, or empty when some access of the second nest is not derivable from exactly
    // one iteration of the first inside its bounds (and on anything the solver or isl cannot decide).
    // `first_is_consumer` says which side the first is; the range test always asks whether the
    // consumer's elements lie within the producer's.
    static Replacements solve_subsets(const Subset& first_subset, const Subset& second_subset,
                                      const Loops& first_loops, const Loops& second_loops,
                                      const symbolic::Assumptions& first_assumptions,
                                      const symbolic::Assumptions& second_assumptions,
                                      bool first_is_consumer);

    // Every element the producer writes with `producer_subset` inside its bounds is read by the consumer
    // with one of `consumer_subsets` inside its bounds; false on anything isl cannot decide.
    static bool consumer_reads_cover(const Subset& producer_subset,
                                     const std::vector<Subset>& consumer_subsets,
                                     const symbolic::Assumptions& producer_assumptions,
                                     const symbolic::Assumptions& consumer_assumptions);

    // Where the copies go in a consumer nest with loops that are not maps: a candidate whose subset uses
    // such a loop's variable must not be written by the consumer (its copy goes in the innermost body);
    // one whose subset does not must be written by it (an accumulation target) and allowed (its copy goes
    // in front of the first such loop); not both kinds, and not in front of the nest itself. False to
    // refuse; `first_sequential` is the position of that loop when the copies go in front of it, else the
    // size of the nest.
    static bool sequential_consumer_placement(const Loops& consumer_loops,
                                              const std::vector<FusionRegCandidate>& regs,
                                              const std::function<bool(const std::string&)>& consumer_writes,
                                              bool allow_accumulation_target, std::size_t& first_sequential);

    // Permits copies in front of a sequential consumer loop (the accumulation target).
    bool allow_accumulation_target = true;
};

}  // namespace krel::passes::loop_fusion
