// The named pipelines of the structural simplifications. Each pass of a list repeats until it settles,
// and the list until a whole walk changes nothing, so the order below only decides which pass sees the
// function first.
#include "krel/passes/allocation_management.h"
#include "krel/passes/block_fusion.h"
#include "krel/passes/byte_reference_elimination.h"
#include "krel/passes/condition_elimination.h"
#include "krel/passes/constant_propagation.h"
#include "krel/passes/dead_cfg_elimination.h"
#include "krel/passes/dead_data_elimination.h"
#include "krel/passes/dead_reference_elimination.h"
#include "krel/passes/for_classification.h"
#include "krel/passes/pipeline.h"
#include "krel/passes/reference_propagation.h"
#include "krel/passes/sequence_fusion.h"
#include "krel/passes/symbol_evolution.h"
#include "krel/passes/symbol_propagation.h"
#include "krel/passes/tasklet_fusion.h"
#include "krel/passes/trivial_reference_conversion.h"
#include "krel/passes/visitor_pass.h"

namespace krel::passes {

// The flag swaps only the block fusion; tasklet and sequence fusion run either way. The pipeline
// is built afresh on each call and returned by value, so adding a pass to the result leaves later
// calls unaffected.
Pipeline Pipeline::dataflow_simplification(bool no_libnodes) {
    Pipeline pipeline("DataflowSimplification");
    if (no_libnodes) {
        pipeline.add_pass<NoLibnodesBlockFusionPass>();
    } else {
        pipeline.add_pass<VisitorPass<BlockFusion>>();
    }
    pipeline.add_pass<VisitorPass<TaskletFusion>>();
    pipeline.add_pass<SequenceFusion>();
    return pipeline;
}

Pipeline Pipeline::symbolic_simplification() {
    Pipeline pipeline("SymbolicSimplification");
    pipeline.add_pass<SymbolPropagation>();
    return pipeline;
}

// A subset of the control-flow pipeline below: it leaves out block fusion and condition
// elimination, so blocks are not fused here.
Pipeline Pipeline::dead_code_elimination() {
    Pipeline pipeline("DeadCodeElimination");
    pipeline.add_pass<DeadCFGElimination>();
    pipeline.add_pass<SequenceFusion>();
    return pipeline;
}

// Symbol evolution runs after propagation, so whatever it leaves for propagation is taken up in
// the next walk of the list. A pass added here must not undo another's change, or the walks would
// never settle.
Pipeline Pipeline::expression_combine() {
    Pipeline pipeline("ExpressionCombine");
    pipeline.add_pass<SymbolPropagation>();
    pipeline.add_pass<DeadDataElimination>();
    pipeline.add_pass<SymbolEvolution>();
    pipeline.add_pass<VisitorPass<TaskletFusion>>();
    return pipeline;
}

// Block fusion is the plain variant here, with no switch like the one in the dataflow pipeline: a
// caller that needs the variant without library nodes cannot ask for it through this list.
Pipeline Pipeline::controlflow_simplification() {
    Pipeline pipeline("ControlFlowSimplification");
    pipeline.add_pass<DeadCFGElimination>();
    pipeline.add_pass<VisitorPass<BlockFusion>>();
    pipeline.add_pass<SequenceFusion>();
    pipeline.add_pass<VisitorPass<ConditionElimination>>();
    return pipeline;
}

Pipeline Pipeline::data_parallelism() {
    Pipeline pipeline("DataParallelism");
    // Classification sees the loops before this walk's propagation and elimination. If either
    // changes something in walk 1, walk 2 classifies again on the result; a walk without changes
    // ends the run.
    pipeline.add_pass<ForClassificationPass>();
    pipeline.add_pass<SymbolPropagation>();
    pipeline.add_pass<DeadDataElimination>();
    return pipeline;
}

Pipeline Pipeline::memlet_combine() {
    Pipeline pipeline("MemletCombine");
    pipeline.add_pass<ReferencePropagation>();
    pipeline.add_pass<DeadReferenceElimination>();
    pipeline.add_pass<ByteReferenceElimination>();
    pipeline.add_pass<VisitorPass<TrivialReferenceConversion>>();
    return pipeline;
}

Pipeline Pipeline::memory() {
    Pipeline pipeline("Memory");
    pipeline.add_pass<VisitorPass<AllocationManagement>>();
    return pipeline;
}

Pipeline Pipeline::constant_elimination() {
    Pipeline pipeline("ConstantElimination");
    pipeline.add_pass<ConstantPropagation>();
    // Runs after propagation, so data whose last read propagation removed can go in the same walk.
    pipeline.add_pass<DeadDataElimination>();
    return pipeline;
}

}  // namespace krel::passes
