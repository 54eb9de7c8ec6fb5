// The passes that take einsum and dot nodes out of a program again, into loop nests:
//   - EinsumExpansion lowers one einsum node of the empty implementation type per walk through the
//     node's own lowering (a refused node stays); the "EinsumExpansion" pipeline repeats it until no
//     einsum node can be lowered.
//   - EinsumLower lowers one einsum node per walk whatever its implementation type, and fails on a node
//     it cannot lower.
//   - DotExpansion lowers dot nodes of any implementation type, the "BLAS" ones included, through the
//     single-node library expansion: at most one per block and walk.
// Candidates within a block are taken in element-id order, so the result does not depend on the
// graph's pointer-set order. Each is run as VisitorPass<...>.
#pragma once

#include "krel/ir/visitor/structured_krel_visitor.h"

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
    DotExpansion(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager);

    // True when a dot node of the block was lowered.
    bool accept(structured_control_flow::Block& block) override;
    using NonStoppingStructuredKRELVisitor::accept;
};

}  // namespace krel::passes
