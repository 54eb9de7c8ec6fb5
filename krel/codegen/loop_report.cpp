/*
 * Tallies loops and library nodes while the visitor walks the tree. The structured loops share one
 * helper that adds to two keys, a While has no schedule to read and adds to one, and a block is
 * searched node by node for its library nodes.
 */
#include "krel/codegen/loop_report.h"

#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/library_node.h"
#include "krel/ir/structured/schedule_type.h"

namespace krel::codegen {

LoopReport::LoopReport(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager)
    : StructuredKRELVisitor(builder, analysis_manager) {}

void LoopReport::count_loop(const char* kind, const structured_control_flow::StructuredLoop& loop) {
    // A new key starts at zero: one "CPU_PARALLEL" map leaves "MAP" and "CPU_PARALLEL" at 1 each.
    ++report[kind];
    ++report[loop.schedule_type().value()];
}

bool LoopReport::accept(structured_control_flow::Block& node) {
    for (const data_flow::DataFlowNode& data_flow_node : node.dataflow().nodes()) {
        if (const auto* library_node = dynamic_cast<const data_flow::LibraryNode*>(&data_flow_node)) {
            ++report[library_node->code().value()];
        }
    }
    return false;
}

bool LoopReport::accept(structured_control_flow::For& node) {
    count_loop("FOR", node);
    return false;
}

bool LoopReport::accept(structured_control_flow::While&) {
    ++report["WHILE"];
    return false;
}

bool LoopReport::accept(structured_control_flow::Map& node) {
    count_loop("MAP", node);
    return false;
}

bool LoopReport::accept(structured_control_flow::Reduce& node) {
    count_loop("REDUCE", node);
    return false;
}

}  // namespace krel::codegen
