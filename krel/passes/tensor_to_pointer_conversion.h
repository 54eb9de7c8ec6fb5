// Tensor types are views (element type, shape, strides, offset) that only memlets carry; code generation
// wants plain pointer accesses. This visitor rewrites every memlet whose base type is a tensor into an
// access through a pointer to the element type at the single linear index offset + sum(index_d *
// stride_d). The memlets of a tensor node with an implementation type are left as they are: the node
// stays a library node, printed by the dispatcher of that type, which reads the views itself (the CUDA
// softmax). Run it as VisitorPass<TensorToPointerConversion>.
#pragma once

#include "krel/ir/visitor/structured_krel_visitor.h"

namespace krel::passes {

class TensorToPointerConversion : public visitor::NonStoppingStructuredKRELVisitor {
public:
    TensorToPointerConversion(builder::StructuredKRELBuilder& builder,
                              analysis::AnalysisManager& analysis_manager);

    // True when the block has a tensor memlet it converts. A zero-dimensional tensor becomes its element type
    // with the subset kept; an empty subset takes the data side's own type. Every tensor memlet of the block
    // is checked before any is converted: one whose subset does not have one index per dimension throws
    // std::out_of_range naming it, and a data side that is no container throws InvalidKRELException;
    // the block is unchanged then.
    bool accept(structured_control_flow::Block& block) override;
    using NonStoppingStructuredKRELVisitor::accept;
};

}  // namespace krel::passes
