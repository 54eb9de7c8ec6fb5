/*
 * Walks the blocks of a function and lets the first willing mapper claim each library node. The
 * pass owns the mapper list; the visitor, a temporary inside run_pass, only refers to it and must
 * not outlive it.
 */
#include "krel/passes/target_mapping_pass.h"

#include <algorithm>
#include <utility>

#include "krel/ir/data_flow/data_flow_graph.h"

namespace krel::passes {

TargetMappingPass::TargetMappingPass(TargetMappers mappers) : mappers_(std::move(mappers)) {}

bool TargetMappingPass::run_pass(builder::StructuredKRELBuilder& builder,
                                 analysis::AnalysisManager& analysis_manager) {
    return TargetMappingVisitor(builder, analysis_manager, mappers_).visit();
}

TargetMappingVisitor::TargetMappingVisitor(builder::StructuredKRELBuilder& builder,
                                           analysis::AnalysisManager& analysis_manager,
                                           const TargetMappers& mappers)
    : NonStoppingStructuredKRELVisitor(builder, analysis_manager), mappers_(mappers) {}

bool TargetMappingVisitor::accept(structured_control_flow::Block& block) {
    // The graph hands its nodes over in no defined order.
    auto found = block.dataflow().library_nodes();
    // The pointers are copied out and sorted before the first mapper runs, so a claim cannot
    // change the order in which the rest are offered.
    std::vector<data_flow::LibraryNode*> nodes(found.begin(), found.end());
    std::sort(nodes.begin(), nodes.end(),
              [](const auto* a, const auto* b) { return a->element_id() < b->element_id(); });
    // One claim makes the whole block report true; a later refusal does not reset it.
    bool mapped = false;
    for (data_flow::LibraryNode* node : nodes) {
        for (const auto& mapper : mappers_) {
            if (mapper->try_map(builder_, analysis_manager_, *node)) {
                mapped = true;
                break;
            }
        }
    }
    return mapped;
}

}  // namespace krel::passes
