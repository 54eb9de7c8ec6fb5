// Inside one block, a code node may store an element through a pointer while other code nodes load the
// same element back from that very access node. The stored value then goes into a fresh "rle_" scalar,
// every load reads the scalar instead of memory, and memory gets the value through a copy tasklet, or not
// at all when the block stores to the same element again. Code is generated in the block's topological
// order, so a store is rewritten only where no other access node of its container reads or writes memory
// at a place of its own (one that the copy would now pass or miss): the later stores that drop the copy
// are the only others allowed.
//
// Runs once in `simplify`'s loop-fusion branch, after block fusion, and once in `normalize` with fusion,
// before its second dead-data run. Every block is visited once, in tree order; all candidates of a block
// are decided before its first edit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "krel/ir/visitor/structured_krel_visitor.h"
#include "krel/passes/pass.h"

namespace krel::data_flow {
class AccessNode;
class Memlet;
}  // namespace krel::data_flow

namespace krel::passes {

class RedundantLoadEliminationPass : public Pass {
public:
    struct State {
        // The stores rewritten in one run.
        std::uint64_t count = 0;
        // Every "rle_" counter below it is taken: the builder's first free name from 0 is the first free
        // one from here, found without trying the run's earlier names again.
        std::uint64_t next_name = 0;
    };

    std::string name() const override { return "MemoryDependency"; }
    using Pass::run_pass;
    // True when some store was rewritten. The analysis manager is not read.
    bool run_pass(builder::StructuredKRELBuilder& builder,
                  analysis::AnalysisManager& analysis_manager) override;
};

// One store that may be rewritten, with what the test of its block found.
struct RedundantCandidate {
    data_flow::AccessNode* access = nullptr;
    // The single incoming memlet of `access`.
    data_flow::Memlet* write = nullptr;
    // Every outgoing memlet of `access`, in edge order: the loads.
    std::vector<data_flow::Memlet*> reads;
    // A later store in the block writes the same container at an equal subset (the copy is dropped), or
    // at another subset (the candidate stays as it is).
    bool rewritten_same = false;
    bool rewritten_other = false;
    // Another access node of the container reads or writes memory at its own place in the block, other
    // than a later store from a code node: the candidate stays as it is.
    bool other_access = false;
};

class RedundantLoadVisitor : public visitor::ActualStructuredKRELVisitor {
public:
    RedundantLoadVisitor(builder::StructuredKRELBuilder& builder, RedundantLoadEliminationPass::State& state)
        : builder_(builder), state_(state) {}

    using visitor::ActualStructuredKRELVisitor::visit;
    // Rewrites the block's candidates; true.
    bool visit(structured_control_flow::Block& block) override;

private:
    builder::StructuredKRELBuilder& builder_;
    RedundantLoadEliminationPass::State& state_;
};

}  // namespace krel::passes
