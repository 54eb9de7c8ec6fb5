/*
 * Builds einsum nodes in three phases and, in a separate visitor, trades them for BLAS nodes. The
 * lifting phase fills a map from element id to einsum node, the extension phase swaps entries in
 * it as nodes are rebuilt, and the promotion phase starts from what the map then holds. A phase
 * ends when its queue is empty, and the next one relies on that. The conversion visitor shares
 * only the ordered node listing with detection and carries nothing from one block to the next.
 */
#include "krel/passes/einsum_detection.h"

#include <algorithm>
#include <map>
#include <vector>

#include "krel/ir/data_flow/library_node.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/structured/block.h"
#include "krel/library_nodes/tensor/einsum_node.h"
#include "krel/transformations/einsum_extend.h"
#include "krel/transformations/einsum_lift.h"
#include "krel/transformations/einsum_promotion.h"
#include "krel/transformations/einsum_to_dot.h"
#include "krel/transformations/einsum_to_gemm.h"

namespace krel::passes {

namespace {

using math::tensor::EinsumNode;

template <class T> void sort_by_element_id(std::vector<T*>& items) {
    std::sort(items.begin(), items.end(),
              [](const T* a, const T* b) { return a->element_id() < b->element_id(); });
}

// The result is a snapshot: conversion edits the graph while walking it, and nodes created
// meanwhile do not show up in the list.
std::vector<EinsumNode*> einsum_nodes_of(structured_control_flow::Block& block) {
    std::vector<EinsumNode*> nodes;
    for (data_flow::LibraryNode* node : block.dataflow().library_nodes()) {
        if (auto* einsum = dynamic_cast<EinsumNode*>(node)) {
            nodes.push_back(einsum);
        }
    }
    sort_by_element_id(nodes);
    return nodes;
}

// The first liftable tasklet of the block, lifted; false when there is none.
bool lift_one(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager,
              structured_control_flow::Block& block) {
    const auto set = block.dataflow().tasklets();
    std::vector<data_flow::Tasklet*> tasklets(set.begin(), set.end());
    sort_by_element_id(tasklets);
    // A tasklet that refuses is skipped, but the first applied lift ends the call, because the
    // remaining pointers were collected before the graph was edited. The caller asks again for a
    // fresh list.
    for (data_flow::Tasklet* tasklet : tasklets) {
        transformations::EinsumLift lift(*tasklet);
        if (lift.can_be_applied(builder, manager)) {
            lift.apply(builder, manager);
            return true;
        }
    }
    return false;
}

}  // namespace

bool EinsumDetectionPass::run_pass(builder::StructuredKRELBuilder& builder,
                                   analysis::AnalysisManager& analysis_manager) {
    BlockFinder finder(builder, analysis_manager);
    finder.visit();
    if (finder.blocks().empty()) {
        return false;
    }
    // A copy, since the loop consumes its queue while the finder only lends its list.
    std::list<structured_control_flow::Block*> queue = finder.blocks();
    bool changed = false;
    // Keyed by element id: the phases below walk it in that order.
    std::map<std::size_t, EinsumNode*> found;
    while (!queue.empty()) {
        structured_control_flow::Block* block = queue.front();
        queue.pop_front();
        // Nodes are collected before the lift, so a newly lifted node is picked up when its block
        // comes round again. With two liftable tasklets and no einsum node at first, the visits
        // find none, one and two nodes, and the third lifts nothing. Ids seen before are ignored
        // by emplace.
        for (EinsumNode* node : einsum_nodes_of(*block)) {
            found.emplace(node->element_id(), node);
        }
        if (lift_one(builder, analysis_manager, *block)) {
            changed = true;
            queue.push_front(block);
        }
    }

    std::list<EinsumNode*> work;
    for (const auto& [id, node] : found) {
        work.push_back(node);
    }
    while (!work.empty()) {
        EinsumNode* node = work.front();
        work.pop_front();
        transformations::EinsumExtend extend(*node);
        if (!extend.can_be_applied(builder, analysis_manager)) {
            continue;
        }
        // The entry goes before apply, while the old node can still be asked for its id.
        // Afterwards only the node handed back by the transformation is used.
        found.erase(node->element_id());
        extend.apply(builder, analysis_manager);
        EinsumNode* extended = extend.new_einsum_node();
        found.emplace(extended->element_id(), extended);
        work.push_front(extended);
        changed = true;
    }

    // The work list is empty here, so refilling it from the map brings in the extended nodes and
    // not the ones they replaced.
    for (const auto& [id, node] : found) {
        work.push_back(node);
    }
    while (!work.empty()) {
        EinsumNode* node = work.front();
        work.pop_front();
        transformations::EinsumPromotion promotion(*node);
        if (!promotion.can_be_applied(builder, analysis_manager)) {
            continue;
        }
        // The map is not updated in this phase, so its pointers may name replaced nodes from here
        // on and must not be followed.
        promotion.apply(builder, analysis_manager);
        work.push_front(promotion.new_einsum_node());
        changed = true;
    }
    return changed;
}

BlockFinder::BlockFinder(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager)
    : NonStoppingStructuredKRELVisitor(builder, analysis_manager) {}

bool BlockFinder::accept(structured_control_flow::Block& block) {
    blocks_.push_back(&block);
    // True although nothing was edited; the detection pass drops the result of the walk and looks
    // at the list instead.
    return true;
}

EinsumConversion::EinsumConversion(builder::StructuredKRELBuilder& builder,
                                   analysis::AnalysisManager& analysis_manager, PassReportConsumer* report)
    : NonStoppingStructuredKRELVisitor(builder, analysis_manager), report_(report) {}

bool EinsumConversion::accept(structured_control_flow::Block& block) {
    bool changed = false;
    for (EinsumNode* node : einsum_nodes_of(block)) {
        transformations::Einsum2Dot dot(*node);
        // The consumer is set before the applicability check, so that it is already in place when
        // the check runs.
        if (report_ != nullptr) {
            dot.set_report(report_);
        }
        if (dot.can_be_applied(builder_, analysis_manager_)) {
            dot.apply(builder_, analysis_manager_);
            changed = true;
            // Once the dot form has been applied, the node must not be offered to the second
            // transformation.
            continue;
        }
        transformations::Einsum2Gemm gemm(*node);
        if (report_ != nullptr) {
            gemm.set_report(report_);
        }
        if (gemm.can_be_applied(builder_, analysis_manager_)) {
            gemm.apply(builder_, analysis_manager_);
            changed = true;
        }
    }
    return changed;
}

}  // namespace krel::passes
