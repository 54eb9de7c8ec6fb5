// Merges neighbouring plain blocks of a sequence into one when running the merged graph means the same
// as running the two graphs one after the other: neither block may write a symbol the other one's
// subsets or library nodes read, no reference or dereference memlet may take part, and the second graph
// may only read the containers the first one accesses: its reads are joined to the node holding what the
// first graph leaves behind, and no write of the second can overtake a read or a write of the first. Blocks
// holding library nodes with side effects never fuse; with `no_libnodes` no block holding a library node
// does.
#pragma once

#include <string>
#include <unordered_set>

#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/visitor/structured_krel_visitor.h"
#include "krel/passes/pass.h"

namespace krel::passes {

// One weakly connected component of a graph under test: its access nodes (constants left out), and of
// them those at the edge toward the other block (sinks of the first graph, sources of the second).
struct ComponentState {
    std::unordered_set<data_flow::AccessNode*> access_nodes;
    std::unordered_set<data_flow::AccessNode*> boundary_nodes;
};

class BlockFusion : public visitor::NonStoppingStructuredKRELVisitor {
public:
    // The bool defaults to false so that VisitorPass<BlockFusion> builds the plain variant.
    BlockFusion(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager,
                bool no_libnodes = false);

    // Fuses every fusable run of neighbouring blocks of the sequence into the run's first block.
    bool accept(structured_control_flow::Sequence& sequence) override;
    using visitor::NonStoppingStructuredKRELVisitor::accept;

    // Whether `second`, the graph of the block right behind the one of `first`, can be merged into it.
    bool can_be_applied(data_flow::DataFlowGraph& first, data_flow::DataFlowGraph& second);
    // Copies the graph of `second` into `first`, its sources of containers `first` already accesses
    // joined to the node that accessed them last; `second` is left as it was.
    void apply(structured_control_flow::Block& first, structured_control_flow::Block& second);

private:
    bool no_libnodes_;
};

// The plain visitor pass runs BlockFusion with no_libnodes false; this one leaves every block that
// holds a library node as it is.
class NoLibnodesBlockFusionPass : public Pass {
public:
    std::string name() const override { return "BlockFusion"; }
    bool run_pass(builder::StructuredKRELBuilder& builder,
                  analysis::AnalysisManager& analysis_manager) override;
    using Pass::run_pass;
};

}  // namespace krel::passes
