// Folds byte offsets into their uses: a transient pointer set once to the address k bytes into a
// container is read, written or viewed as that container itself wherever one memlet touches it, with k
// turned into elements of the use's own element type and added to the use's first index. The defining
// reference and the pointer stay; dead-reference elimination takes them once nothing uses them.
#pragma once

#include <string>

#include "krel/passes/pass.h"

namespace krel::passes {

class ByteReferenceElimination : public Pass {
public:
    std::string name() const override { return "ByteReferenceElimination"; }
    // True when at least one use was rewritten.
    bool run_pass(builder::StructuredKRELBuilder& builder,
                  analysis::AnalysisManager& analysis_manager) override;
    using Pass::run_pass;
};

}  // namespace krel::passes
