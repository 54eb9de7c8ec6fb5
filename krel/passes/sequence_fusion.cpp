#include "krel/passes/sequence_fusion.h"

#include "krel/builder/structured_krel_builder.h"
#include "krel/passes/structural_walk.h"

namespace krel::passes {

namespace scf = structured_control_flow;

bool SequenceFusion::run_pass(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager&) {
    return sweep_sequences(builder.subject().root(), [&](scf::Sequence& sequence) {
        bool changed = false;
        // A chain of nested sequences collapses at one index: whatever lands at i is looked at again.
        for (std::size_t i = 0; i < sequence.size(); ++i) {
            while (i < sequence.size() && sequence.at(i).element_type() == ElementType_Sequence) {
                builder.move_children(static_cast<scf::Sequence&>(sequence.at(i)), sequence, i + 1);
                builder.remove_child(sequence, i);
                changed = true;
            }
        }
        return changed;
    });
}

}  // namespace krel::passes
