// Einsum detection and conversion:
//   - EinsumDetectionPass lifts accumulating tasklets into einsum nodes (EinsumLift), folds the products
//     that feed them (EinsumExtend) and lets them absorb their loops (EinsumPromotion). Blocks are taken
//     from a queue in program order; a block whose tasklet was lifted goes back to the front, so that all
//     of its tasklets are lifted before the next block. Each node is then extended, and then promoted, as
//     far as it goes before the next one is tried.
//   - EinsumConversion replaces the einsum nodes of a block by BLAS nodes: Einsum2Dot first, Einsum2Gemm
//     only where the dot form does not apply.
// Tasklets, library nodes and einsum nodes are tried in element-id order, never in the graph's hash-set
// order, so two runs on one program give the same IR.
#pragma once

#include <list>
#include <string>

#include "krel/ir/visitor/structured_krel_visitor.h"
#include "krel/passes/pass.h"

namespace krel {
class PassReportConsumer;
}

namespace krel::passes {

class EinsumDetectionPass : public Pass {
public:
    EinsumDetectionPass() = default;

    std::string name() const override { return "EinsumDetectionPass"; }
    // Whether any lift, extension or promotion was applied; false for a program without blocks.
    bool run_pass(builder::StructuredKRELBuilder& builder,
                  analysis::AnalysisManager& analysis_manager) override;
    using Pass::run_pass;
};

// Every block of the program, in walk order.
class BlockFinder : public visitor::NonStoppingStructuredKRELVisitor {
public:
    BlockFinder(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager);

    bool accept(structured_control_flow::Block& block) override;
    using NonStoppingStructuredKRELVisitor::accept;

    const std::list<structured_control_flow::Block*>& blocks() const { return blocks_; }

private:
    std::list<structured_control_flow::Block*> blocks_;
};

class EinsumConversion : public visitor::NonStoppingStructuredKRELVisitor {
public:
    // The report consumer (not owned) is handed to each transformation when it is not null.
    EinsumConversion(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager,
                     PassReportConsumer* report = nullptr);

    // True when an einsum node of the block was converted.
    bool accept(structured_control_flow::Block& block) override;
    using NonStoppingStructuredKRELVisitor::accept;

private:
    PassReportConsumer* report_;
};

}  // namespace krel::passes
