// The search with which an offload test refuses a loop whose body calls a library node with an effect
// beyond its outputs (a print, a call into the run-time): such a node cannot move to a device, and on the
// host it would run in a thread of its own. Only blocks are looked at; tasklets never count.
#pragma once

#include <string>

#include "krel/ir/visitor/structured_krel_visitor.h"

namespace krel::data_flow {
class DataFlowGraph;
}

namespace krel::transformations {

// The first library node of the graph with such an effect, named as a refusal names the statement: its code
// and the containers it touches ("Free of x"), or its code alone; "" where there is none.
std::string side_effect_statement(const data_flow::DataFlowGraph& graph);
// The same of the first block under the sequence, however deeply nested, that holds one.
std::string side_effect_statement(const structured_control_flow::Sequence& body);

class SideEffectFinder : public visitor::ImmutableStructuredKRELVisitor {
public:
    SideEffectFinder(StructuredKREL& function, analysis::AnalysisManager& analysis_manager,
                     structured_control_flow::StructuredLoop& loop);

    // True at the first block of the loop's body, however deeply nested, that holds such a node.
    bool visit() override;
    bool accept(structured_control_flow::Block& node) override;
    // After visit() found one: the node as side_effect_statement names it.
    const std::string& found() const { return found_; }

private:
    structured_control_flow::StructuredLoop& loop_;
    std::string found_;
};

}  // namespace krel::transformations
