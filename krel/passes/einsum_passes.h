// The passes that take einsum and dot nodes out of a program again, into loop nests:
//   - EinsumExpansion lowers one einsum node of the empty implementation type per walk through the
//     node's own lowering (a refused node stays); the "EinsumExpansion" pipeline repeats it until no
//     einsum node can be lowered.
//   - EinsumLower lowers one einsum node per walk whatever its implementation type, and fails on a node
//     it cannot lower.
//   - DotExpansion lowers dot nodes of any implementation type, the "BLAS" ones included, through the
//     single-node library expansion: at most one per block and walk. Told so, it lowers only the nodes
//     of the empty implementation type and leaves the CBLAS calls ("BLAS") and other library calls
//     alone, since such a call runs far faster than its loop form.
// Candidates within a block are taken in element-id order, so the result does not depend on the
// graph's pointer-set order. Each is run as VisitorPass<...>.
#pragma once

#include <string>

#include "krel/ir/visitor/structured_krel_visitor.h"
#include "krel/passes/pass.h"
#include "krel/passes/pipeline.h"

namespace krel::passes {

class EinsumExpansion : public visitor::StructuredKRELVisitor {
public:
    EinsumExpansion(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager);

    // True when an einsum node of the block was lowered.
    bool accept(structured_control_flow::Block& block) override;
    using StructuredKRELVisitor::accept;
};

class EinsumLower : public visitor::StructuredKRELVisitor {
public:
    EinsumLower(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager);

    // True when the block's first einsum node was lowered; InvalidKRELException "EinsumLower: Could
    // not lower einsum node" when it refuses, with the IR as it was.
    bool accept(structured_control_flow::Block& block) override;
    using StructuredKRELVisitor::accept;
};

class DotExpansion : public visitor::NonStoppingStructuredKRELVisitor {
public:
    DotExpansion(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager,
                 bool empty_type_only = false);

    // True when a dot node of the block was lowered.
    bool accept(structured_control_flow::Block& block) override;
    using NonStoppingStructuredKRELVisitor::accept;

private:
    bool empty_type_only_;
};

// One walk of DotExpansion, named like VisitorPass<DotExpansion>; expand runs it with empty_type_only.
class DotExpansionPass : public Pass {
public:
    explicit DotExpansionPass(bool empty_type_only) : empty_type_only_(empty_type_only) {}

    std::string name() const override { return "DotExpansion"; }
    bool run_pass(builder::StructuredKRELBuilder& builder,
                  analysis::AnalysisManager& analysis_manager) override;
    using Pass::run_pass;

private:
    bool empty_type_only_;
};

// The "EinsumExpansion" pipeline: VisitorPass<EinsumExpansion> until no einsum node can be lowered.
// expand runs it, and einsum at its end for the nodes that no conversion took (an einsum node has no
// dispatcher, so none may reach code generation).
Pipeline einsum_expansion_pipeline();

}  // namespace krel::passes
