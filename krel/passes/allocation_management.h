// Allocation and free nodes at the top level of a function become the storage type of the pointer they
// serve: an Alloca a container the generated function allocates on the stack, a Malloc one it allocates
// on the heap at entry, and a Free of such a container one it frees at the end and at every return.
// Only what is sure to run in the same way at entry and at exit moves there: an allocation whose write
// comes before every other use, sized by arguments nothing reassigns, and a free after every other use.
#pragma once

#include "krel/analysis/dominance_analysis.h"
#include "krel/analysis/users.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/library_node.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/visitor/structured_krel_visitor.h"

namespace krel::passes {

class AllocationManagement : public visitor::NonStoppingStructuredKRELVisitor {
public:
    AllocationManagement(builder::StructuredKRELBuilder& builder,
                         analysis::AnalysisManager& analysis_manager);

    // True when at least one node of the block was turned into storage.
    bool accept(structured_control_flow::Block& block) override;
    using visitor::NonStoppingStructuredKRELVisitor::accept;

    bool can_be_applied_allocation(data_flow::DataFlowGraph& graph, data_flow::LibraryNode& node);
    void apply_allocation(data_flow::DataFlowGraph& graph, data_flow::LibraryNode& node);
    bool can_be_applied_deallocation(data_flow::DataFlowGraph& graph, data_flow::LibraryNode& node);
    void apply_deallocation(data_flow::DataFlowGraph& graph, data_flow::LibraryNode& node);

private:
    analysis::Users& users();
    analysis::DominanceAnalysis& dominance();
    bool at_top_level(const data_flow::DataFlowGraph& graph) const;
};

}  // namespace krel::passes
