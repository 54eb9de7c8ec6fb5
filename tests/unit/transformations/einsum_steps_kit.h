// The einsum transformations run by hand the way detection runs them: every accumulating tasklet below a
// node is lifted (blocks in program order, tasklets in element-id order), then every einsum node is
// extended until nothing folds and promoted until the next loop is refused.
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/control_flow_children.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/structured/block.h"
#include "krel/library_nodes/tensor/einsum_node.h"
#include "krel/transformations/einsum_extend.h"
#include "krel/transformations/einsum_lift.h"
#include "krel/transformations/einsum_promotion.h"

namespace krel::transformations::testing::einsum_steps {

// Filled by lift_extend_promote. Each counter holds successful applications summed over the nodes,
// so a matrix product promoted through its three loops adds 3 to promoted while lifted grows by 1.
struct StepCounts {
    int lifted = 0;
    int extended = 0;
    int promoted = 0;
    // The einsum nodes as the last step left them, in the order their tasklets were lifted.
    std::vector<math::tensor::EinsumNode*> nodes;
};

// The blocks are gathered into a list before anything is transformed, parents before their
// children. If node is itself a block, it is part of the result.
inline std::vector<structured_control_flow::Block*>
blocks_below(structured_control_flow::ControlFlowNode& node) {
    std::vector<structured_control_flow::Block*> blocks;
    // The walk is a named std::function because the lambda passes itself on to for_each_child; it
    // captures by reference and is used only while this call runs.
    std::function<void(structured_control_flow::ControlFlowNode&)> walk =
        [&](structured_control_flow::ControlFlowNode& current) {
            if (auto* block = dynamic_cast<structured_control_flow::Block*>(&current)) {
                blocks.push_back(block);
            }
            analysis::for_each_child(current, walk);
        };
    walk(node);
    return blocks;
}

// The vector is taken by value, so the caller's order stays as it was.
template <class T> std::vector<T*> by_element_id(std::vector<T*> items) {
    std::sort(items.begin(), items.end(),
              [](const T* a, const T* b) { return a->element_id() < b->element_id(); });
    return items;
}

inline StepCounts lift_extend_promote(builder::StructuredKRELBuilder& b, analysis::AnalysisManager& manager,
                                      structured_control_flow::ControlFlowNode& root) {
    StepCounts counts;
    for (structured_control_flow::Block* block : blocks_below(root)) {
        const auto tasklets = block->dataflow().tasklets();
        // The tasklets are copied into a vector first, because a lift takes its tasklet out of the
        // block while the loop is still running.
        for (data_flow::Tasklet* tasklet :
             by_element_id(std::vector<data_flow::Tasklet*>(tasklets.begin(), tasklets.end()))) {
            EinsumLift lift(*tasklet);
            if (!lift.can_be_applied(b, manager)) {
                continue;
            }
            lift.apply(b, manager);
            ++counts.lifted;
            std::vector<math::tensor::EinsumNode*> found;
            for (data_flow::LibraryNode* library : block->dataflow().library_nodes()) {
                if (auto* einsum = dynamic_cast<math::tensor::EinsumNode*>(library)) {
                    found.push_back(einsum);
                }
            }
            // Earlier lifts may have left other einsum nodes in the same block. The one with the
            // highest element id is taken as the newest, which relies on ids growing as elements
            // are created.
            counts.nodes.push_back(by_element_id(found).back());
        }
    }
    // node is a reference to the stored pointer, so the replacement that each step yields lands in
    // counts.nodes.
    for (math::tensor::EinsumNode*& node : counts.nodes) {
        // Extension has to finish before promotion starts: EinsumExtend refuses a node that
        // already has a dimension, and EinsumPromotion refuses a loop body where a tasklet still
        // stands next to the node.
        for (;;) {
            EinsumExtend extend(*node);
            if (!extend.can_be_applied(b, manager)) {
                break;
            }
            extend.apply(b, manager);
            node = extend.new_einsum_node();
            ++counts.extended;
        }
        // Each round replaces one enclosing loop by a dimension, so the rounds end at the latest
        // when no loop is left around the node.
        for (;;) {
            EinsumPromotion promotion(*node);
            if (!promotion.can_be_applied(b, manager)) {
                break;
            }
            promotion.apply(b, manager);
            node = promotion.new_einsum_node();
            ++counts.promoted;
        }
    }
    return counts;
}

}  // namespace krel::transformations::testing::einsum_steps
