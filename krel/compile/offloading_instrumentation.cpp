/*
 * Gathers the library calls that run outside structured loops and puts them into an
 * instrumentation plan. A visitor walks the program once from its root and sorts matching nodes
 * into two lists, which the function at the end then hands to the plan, transfers first and BLAS
 * nodes second.
 */
#include "krel/compile/offloading_instrumentation.h"

#include <vector>

#include "krel/codegen/instrumentation_plan.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/visitor/structured_krel_visitor.h"
#include "krel/library_nodes/blas/blas_node.h"
#include "krel/library_nodes/offloading/data_offloading_node.h"
#include "krel/library_nodes/offloading/external_data_offloading_node.h"

namespace krel::auto_util {

// Collects the library nodes of the blocks it reaches; the bodies of structured loops are not entered.
class LibNodeFinder : public visitor::ActualStructuredKRELVisitor {
public:
    bool visit(structured_control_flow::Block& block) override {
        for (data_flow::LibraryNode* node : block.dataflow().library_nodes()) {
            // The two casts are tested independently, so a node of both types would land in both
            // lists; library nodes of other types are passed over.
            if (auto* offloading = dynamic_cast<offloading::DataOffloadingNode*>(node)) {
                offloading_nodes.push_back(offloading);
            }
            if (auto* blas = dynamic_cast<math::blas::BLASNode*>(node)) {
                blas_nodes.push_back(blas);
            }
        }
        return false;
    }
    using visitor::ActualStructuredKRELVisitor::visit;

    // Returning without visiting the body is what keeps nodes inside a loop out of the lists.
    bool handleStructuredLoop(structured_control_flow::StructuredLoop&) override { return false; }

    // Borrowed pointers into the program's dataflow graphs, valid while the program keeps these
    // nodes.
    std::vector<offloading::DataOffloadingNode*> offloading_nodes;
    std::vector<math::blas::BLASNode*> blas_nodes;
};

void add_offloading_instrumentations(codegen::InstrumentationPlan& plan, StructuredKREL& program) {
    LibNodeFinder finder;
    program.root().accept(finder);
    for (const offloading::DataOffloadingNode* node : finder.offloading_nodes) {
        // External transfers run code of their users' own, which the plan cannot describe.
        if (dynamic_cast<const offloading::ExternalDataOffloadingNode*>(node) != nullptr) {
            continue;
        }
        plan.elements().insert(node);
    }
    for (const math::blas::BLASNode* node : finder.blas_nodes) {
        plan.elements().insert(node);
    }
}

}  // namespace krel::auto_util
