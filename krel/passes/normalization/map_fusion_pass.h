// Fuses neighbouring loops during normalisation: in every sequence, each Map with a non-empty body is
// tried as the producer of the loop right after it, or of the loop after a block that only allocates
// memory (which then moves in front of the producer, where the fused code may need it). The fusion itself,
// its direction and its legality, is krel::transformations::MapFusion's; the two options go to it
// unchanged (hoisting, producer into consumer). The scan moves on by one position after every attempt:
// neighbourhoods a fusion creates wait for the next run, which the pipeline around the pass repeats while
// it reports a change.
#pragma once

#include <string>

#include "krel/ir/visitor/structured_krel_visitor.h"
#include "krel/passes/pass.h"

namespace krel::passes::normalization {

class MapFusion : public visitor::NonStoppingStructuredKRELVisitor {
public:
    MapFusion(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager,
              bool allow_hoisting, bool allow_producer_into_consumer);
    ~MapFusion() override = default;

    // The fusions inside this one sequence; true when one was applied.
    bool accept(structured_control_flow::Sequence& sequence) override;
    using visitor::NonStoppingStructuredKRELVisitor::accept;

private:
    bool allow_hoisting_;
    bool allow_producer_into_consumer_;
};

class MapFusionPass : public Pass {
public:
    MapFusionPass(bool allow_hoisting, bool allow_producer_into_consumer)
        : allow_hoisting_(allow_hoisting), allow_producer_into_consumer_(allow_producer_into_consumer) {}

    std::string name() const override { return "MapFusion"; }
    bool run_pass(builder::StructuredKRELBuilder& builder,
                  analysis::AnalysisManager& analysis_manager) override;
    using Pass::run_pass;

private:
    bool allow_hoisting_;
    bool allow_producer_into_consumer_;
};

}  // namespace krel::passes::normalization
