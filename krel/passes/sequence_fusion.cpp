#include "krel/passes/sequence_fusion.h"

#include "krel/builder/structured_krel_builder.h"
#include "krel/passes/structural_walk.h"

namespace krel::passes {

namespace scf = structured_control_flow;

bool SequenceFusion::run_pass(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager&) {
    using ChildEdit = krel::builder::StructuredKRELBuilder::ChildEdit;
    return sweep_sequences(builder.subject().root(), [&](scf::Sequence& sequence) {
        // Most sequences hold no sequence: they are left as they are rather than have their list of
        // children rebuilt.
        bool nested = false;
        for (std::size_t i = 0; i < sequence.size() && !nested; ++i) {
            sequence.prefetch_ahead(i);
            nested = sequence.at(i).element_type() == ElementType_Sequence;
        }
        if (!nested) {
            return false;
        }
        // A chain of nested sequences collapses in place: whatever a splice brings in is looked at again.
        return builder.edit_children(sequence, [](scf::ControlFlowNode& child) {
            return child.element_type() == ElementType_Sequence
                       ? ChildEdit::splice(static_cast<scf::Sequence&>(child))
                       : ChildEdit::keep();
        });
    });
}

}  // namespace krel::passes
