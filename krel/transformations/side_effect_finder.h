// The search with which an offload test refuses a loop whose body calls a library node with an effect
// beyond its outputs (a print, a call into the run-time): such a node cannot move to a device, and on the
// host it would run in a thread of its own. Only blocks are looked at; tasklets never count.
#pragma once

#include "krel/ir/visitor/structured_krel_visitor.h"

namespace krel::transformations {

class SideEffectFinder : public visitor::ImmutableStructuredKRELVisitor {
public:
    SideEffectFinder(StructuredKREL& function, analysis::AnalysisManager& analysis_manager,
                     structured_control_flow::StructuredLoop& loop);

    // True at the first block of the loop's body, however deeply nested, that holds such a node.
    bool visit() override;
    bool accept(structured_control_flow::Block& node) override;

private:
    structured_control_flow::StructuredLoop& loop_;
};

}  // namespace krel::transformations
