#include "krel/passes/sequence_fusion.h"

#include "krel/builder/structured_krel_builder.h"
#include "krel/passes/structural_walk.h"

namespace krel::passes {

namespace scf = structured_control_flow;

bool SequenceFusion::run_pass(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager&) {
    using ChildEdit = krel::builder::StructuredKRELBuilder::ChildEdit;
    return sweep_sequences(builder.subject().root(), [&](scf::Sequence& sequence) {
        // A chain of nested sequences collapses in place: whatever a splice brings in is looked at again.
        return builder.edit_children(sequence, [](scf::ControlFlowNode& child) {
            return child.element_type() == ElementType_Sequence
                       ? ChildEdit::splice(static_cast<scf::Sequence&>(child))
                       : ChildEdit::keep();
        });
    });
}

}  // namespace krel::passes
