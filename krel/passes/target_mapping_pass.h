// Offers every library node of a function to a target's mappers, in the mappers' order: the first mapper
// that claims a node ends the search for that node. The nodes of a block are offered in the order they
// were added to its graph (ascending element id), so two runs over one program ask the same questions in
// the same order. Refusals are results; a mapper's exception passes on unchanged.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "krel/ir/visitor/structured_krel_visitor.h"
#include "krel/passes/pass.h"
#include "krel/passes/target_mapper.h"

namespace krel::passes {

using TargetMappers = std::vector<std::shared_ptr<plugins::TargetMapper>>;

class TargetMappingPass : public Pass {
public:
    explicit TargetMappingPass(TargetMappers mappers);

    std::string name() const override { return "TargetMapper"; }
    // True when any library node of the function was claimed.
    bool run_pass(builder::StructuredKRELBuilder& builder,
                  analysis::AnalysisManager& analysis_manager) override;
    using Pass::run_pass;

private:
    TargetMappers mappers_;
};

class TargetMappingVisitor : public visitor::NonStoppingStructuredKRELVisitor {
public:
    TargetMappingVisitor(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager,
                         const TargetMappers& mappers);

    // True when a node of the block was claimed.
    bool accept(structured_control_flow::Block& block) override;
    using NonStoppingStructuredKRELVisitor::accept;

private:
    const TargetMappers& mappers_;
};

}  // namespace krel::passes
