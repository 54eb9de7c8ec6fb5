#include "krel/passes/normalization/normalize.h"

#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/passes/block_fusion.h"
#include "krel/passes/dead_cfg_elimination.h"
#include "krel/passes/dead_data_elimination.h"
#include "krel/passes/loop_fusion/loop_fusion_pass.h"
#include "krel/passes/normalization/accumulator_to_element.h"
#include "krel/passes/normalization/column_walk_interchange.h"
#include "krel/passes/normalization/map_fusion_pass.h"
#include "krel/passes/normalization/perfect_loop_distribution.h"
#include "krel/passes/normalization/stride_minimization.h"
#include "krel/passes/pipeline.h"
#include "krel/passes/redundant_load_elimination.h"
#include "krel/passes/tasklet_fusion.h"
#include "krel/passes/visitor_pass.h"
#include "krel/statistics/statistics_scope.h"

namespace krel::passes::normalization {

void normalize(StructuredKREL& krel, bool enable_fusion) {
    const StatisticsScope scope("normalize", "Stage");
    builder::StructuredKRELBuilder builder(krel);
    analysis::AnalysisManager manager(krel);

    if (!enable_fusion) {
        Pipeline loop_normalization("Loop Normalization");
        loop_normalization.add_pass<AccumulatorToElementPass>();
        loop_normalization.add_pass<PerfectLoopDistributionPass>(true);
        loop_normalization.add_pass<StrideMinimization>();
        loop_normalization.add_pass<ColumnWalkInterchangePass>();
        loop_normalization.run(builder, manager);
        return;
    }

    Pipeline stride_minimization("Stride Minimization");
    stride_minimization.add_pass<StrideMinimization>();
    stride_minimization.run(builder, manager);

    // The single passes run once each; only the pipelines repeat to their fixed points.
    Pipeline dead_code = Pipeline::dead_code_elimination();
    DeadDataElimination dead_data;
    loop_fusion::LoopFusionPass loop_fusion(loop_fusion::LoopFusionConfig{true, true, true});
    loop_fusion.run(builder, manager, false);
    dead_data.run(builder, manager, false);
    dead_code.run(builder, manager);

    Pipeline block_fusion("BlockFusion");
    block_fusion.add_pass<VisitorPass<BlockFusion>>();
    block_fusion.run(builder, manager);

    RedundantLoadEliminationPass().run(builder, manager, false);
    dead_data.run(builder, manager, false);
    VisitorPass<TaskletFusion>().run(builder, manager, false);

    Pipeline map_fusion("MapFusion");
    // Hoisting allowed, producer into consumer not: only consumers move into their producers.
    map_fusion.add_pass<MapFusionPass>(true, false);
    map_fusion.add_pass<VisitorPass<BlockFusion>>();
    map_fusion.add_pass<DeadDataElimination>(true);
    map_fusion.add_pass<DeadCFGElimination>(true);
    map_fusion.run(builder, manager);

    // A reduction that follows the statement initialising its cell (a matrix product's C[i][j] = 0, then
    // the sum over k) is interchanged only once the two are apart. This runs last: the fusions above
    // would otherwise take such nests together again. A running sum kept in a scalar is first given the
    // element it ends in, where the nest is to be reordered so: the scalar cannot follow the reduction's
    // cells out of the Map. A loop is taken apart only where the exchange then follows: a row walk kept
    // whole runs as one work-sharing loop, not as its initialising loop, a barrier and its walk.
    Pipeline reduction_interchange("Reduction Interchange");
    reduction_interchange.add_pass<AccumulatorToElementPass>();
    reduction_interchange.add_pass<PerfectLoopDistributionPass>(true);
    reduction_interchange.add_pass<StrideMinimization>();
    reduction_interchange.add_pass<ColumnWalkInterchangePass>();
    reduction_interchange.run(builder, manager);
}

}  // namespace krel::passes::normalization
