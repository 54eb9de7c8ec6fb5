/*
 * Scans a sequence from front to back, offers each Map and the loop behind it to the fusion
 * transformation, and applies the pairs whose test succeeds. The scan and the edits share one
 * sequence, so positions and sizes are read afresh after each fusion. The pass builds a visitor
 * per run, passes it both options and returns whether the visit changed anything.
 */
#include "krel/passes/normalization/map_fusion_pass.h"

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/transformations/fusion/map_fusion.h"
#include "krel/transformations/loop_legality.h"

namespace krel::passes::normalization {

namespace scf = structured_control_flow;

MapFusion::MapFusion(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager,
                     bool allow_hoisting, bool allow_producer_into_consumer)
    : visitor::NonStoppingStructuredKRELVisitor(builder, analysis_manager), allow_hoisting_(allow_hoisting),
      allow_producer_into_consumer_(allow_producer_into_consumer) {}

bool MapFusion::accept(scf::Sequence& sequence) {
    if (sequence.size() < 2) {
        return false;
    }
    // The kind is tested before the cast, so a block or a While reaches neither the cast nor
    // root().
    const auto loop_with_body = [](scf::ControlFlowNode& node) {
        return transformations::is_structured_loop(node) &&
               static_cast<scf::StructuredLoop&>(node).root().size() > 0;
    };
    bool applied = false;
    // The size is read again in each round because a fusion can shorten the sequence: with three
    // children and a fusion at j = 0 that leaves two, j = 1 fails 1 + 1 < 2 and the scan ends.
    for (std::size_t j = 0; j + 1 < sequence.size(); ++j) {
        scf::ControlFlowNode& producer = sequence.at(j);
        if (producer.element_type() != ElementType_Map ||
            static_cast<scf::Map&>(producer).root().size() == 0) {
            continue;
        }
        scf::ControlFlowNode& next = sequence.at(j + 1);
        if (transformations::is_structured_loop(next)) {
            // An empty loop directly behind the Map ends the attempt; the scan does not look past
            // it for another consumer.
            if (!loop_with_body(next)) {
                continue;
            }
            transformations::MapFusion fusion(static_cast<scf::Map&>(producer),
                                              static_cast<scf::StructuredLoop&>(next), true, allow_hoisting_,
                                              allow_producer_into_consumer_);
            if (fusion.can_be_applied(builder_, analysis_manager_)) {
                fusion.apply(builder_, analysis_manager_);
                applied = true;
            }
            continue;
        }
        if (j + 2 >= sequence.size() || !transformations::MapFusion::is_allocation_block(next) ||
            !loop_with_body(sequence.at(j + 2))) {
            continue;
        }
        // Taken before apply, which may remove the producer from the sequence; the id still tells
        // afterwards whether the child at j is the same Map.
        const std::size_t producer_id = producer.element_id();
        transformations::MapFusion fusion(static_cast<scf::Map&>(producer),
                                          static_cast<scf::StructuredLoop&>(sequence.at(j + 2)), false,
                                          allow_hoisting_, allow_producer_into_consumer_);
        if (fusion.can_be_applied(builder_, analysis_manager_)) {
            fusion.apply(builder_, analysis_manager_);
            // The allocation goes in front of the producer, where the fused code may use it; where the
            // producer itself went, it already stands in front of the consumer.
            if (sequence.at(j).element_id() == producer_id) {
                builder_.move_child(sequence, j + 1, sequence, j);
            }
            applied = true;
        }
    }
    return applied;
}

bool MapFusionPass::run_pass(builder::StructuredKRELBuilder& builder,
                             analysis::AnalysisManager& analysis_manager) {
    MapFusion visitor(builder, analysis_manager, allow_hoisting_, allow_producer_into_consumer_);
    return visitor.visit();
}

}  // namespace krel::passes::normalization
