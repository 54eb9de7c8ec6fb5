#include "krel/passes/normalization/perfect_loop_distribution.h"

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/loop_analysis.h"
#include "krel/ir/stable_sort.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/passes/normalization/stride_minimization.h"
#include "krel/transformations/loop_distribute.h"
#include "krel/transformations/loop_legality.h"

namespace krel::passes::normalization {

namespace scf = structured_control_flow;

namespace {

bool is_statement(const scf::ControlFlowNode& node) {
    return node.element_type() == ElementType_Block || node.element_type() == ElementType_AssignmentBlock;
}

// Several children, of which the first that is not a block or a symbol assignment is a structured loop.
bool has_loop_first(scf::StructuredLoop& loop) {
    scf::Sequence& body = loop.root();
    if (body.size() <= 1) {
        return false;
    }
    std::size_t k = 0;
    while (k < body.size() && is_statement(body.at(k))) {
        ++k;
    }
    return k < body.size() && transformations::is_structured_loop(body.at(k));
}

// The distribution around the first child, else around the first later child that is a structured loop,
// where LoopDistribute accepts it: a row walk whose running sum a scalar carries from the block before it
// keeps that block, and a column walk fused after it is still cut off.
std::optional<transformations::LoopDistribute> first_cut(builder::StructuredKRELBuilder& builder,
                                                         analysis::AnalysisManager& analysis_manager,
                                                         scf::StructuredLoop& loop) {
    scf::Sequence& body = loop.root();
    for (std::size_t k = 0; k < body.size(); ++k) {
        if (k > 0 && !transformations::is_structured_loop(body.at(k))) {
            continue;
        }
        transformations::LoopDistribute distribute(loop, body.at(k));
        if (distribute.can_be_applied(builder, analysis_manager)) {
            return distribute;
        }
    }
    return std::nullopt;
}

// A walk that needs no reordering: the Map's body holds one loop, a For or Reduce, beside statements,
// and that loop would not go outside the Map once it is the Map's only child (a row walk and its `t[i] =
// 0`). Taking such a body apart only adds a loop, under OpenMP a work-sharing loop and its barrier. Other
// bodies are taken apart as before: several loops (a fused row and column walk, a product's
// initialising map beside its sum), an inner Map (a kernel of its own on a device).
bool cut_serves_nothing(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager,
                        scf::StructuredLoop& loop) {
    scf::Sequence& body = loop.root();
    scf::ControlFlowNode* walk = nullptr;
    for (std::size_t k = 0; k < body.size(); ++k) {
        if (is_statement(body.at(k))) {
            continue;
        }
        if (walk != nullptr || !transformations::is_structured_loop(body.at(k)) ||
            body.at(k).element_type() == ElementType_Map) {
            return false;
        }
        walk = &body.at(k);
    }
    if (walk == nullptr) {
        return false;
    }
    const StrideMinimization::Path path = StrideMinimization::path_to(analysis_manager, *walk);
    // An outermost Map's statements go to a nest of their own; deeper, they stay in the nest
    // StrideMinimization scores.
    return !StrideMinimization::would_take_last_loop_outside(builder, analysis_manager, path, {},
                                                             path.size() == 2);
}

}  // namespace

bool PerfectLoopDistributionPass::wanted(builder::StructuredKRELBuilder& builder,
                                         analysis::AnalysisManager& analysis_manager,
                                         scf::StructuredLoop& loop) {
    // A sequential loop is taken apart as ever: its loops add no barrier, and the exchange test reads a Map.
    return has_loop_first(loop) && (!only_before_reordering_ || loop.element_type() != ElementType_Map ||
                                    !cut_serves_nothing(builder, analysis_manager, loop));
}

bool PerfectLoopDistributionPass::can_be_applied(builder::StructuredKRELBuilder& builder,
                                                 analysis::AnalysisManager& analysis_manager,
                                                 scf::StructuredLoop& loop) {
    return wanted(builder, analysis_manager, loop) && first_cut(builder, analysis_manager, loop).has_value();
}

void PerfectLoopDistributionPass::apply(builder::StructuredKRELBuilder& builder,
                                        analysis::AnalysisManager& analysis_manager,
                                        scf::StructuredLoop& loop) {
    std::optional<transformations::LoopDistribute> cut = first_cut(builder, analysis_manager, loop);
    if (cut) {
        cut->apply(builder, analysis_manager);
    }
}

bool PerfectLoopDistributionPass::run_pass(builder::StructuredKRELBuilder& builder,
                                           analysis::AnalysisManager& analysis_manager) {
    std::vector<std::vector<scf::ControlFlowNode*>> paths;
    {
        const analysis::LoopAnalysis& loops = analysis_manager.get<analysis::LoopAnalysis>();
        const std::vector<scf::ControlFlowNode*> outermost = loops.outermost_loops();
        for (scf::ControlFlowNode* loop : outermost) {
            for (auto& path : loops.loop_tree_paths(loop)) {
                paths.push_back(std::move(path));
            }
        }
    }
    krel::stable_sort(paths.begin(), paths.end(),
                      [](const auto& a, const auto& b) { return a.size() > b.size(); });
    if (paths.empty() || paths.front().empty()) {
        return false;
    }
    bool changed = false;
    for (std::size_t level = paths.front().size(); level >= 1; --level) {
        // In path order; a loop shared by several paths is a candidate once.
        std::vector<scf::StructuredLoop*> candidates;
        std::set<const scf::ControlFlowNode*> seen;
        for (const auto& path : paths) {
            if (path.size() < level) {
                break;
            }
            scf::ControlFlowNode* node = path[level - 1];
            if (transformations::is_structured_loop(*node) && seen.insert(node).second) {
                candidates.push_back(static_cast<scf::StructuredLoop*>(node));
            }
        }
        // Tested against the same analyses, then applied as tested: a distribution keeps the loops of
        // its level as they are, and the tested objects need no new analysis to apply.
        std::vector<transformations::LoopDistribute> accepted;
        for (scf::StructuredLoop* loop : candidates) {
            if (!wanted(builder, analysis_manager, *loop)) {
                continue;
            }
            std::optional<transformations::LoopDistribute> cut = first_cut(builder, analysis_manager, *loop);
            if (cut) {
                accepted.push_back(*cut);
            }
        }
        for (transformations::LoopDistribute& distribute : accepted) {
            distribute.apply(builder, analysis_manager);
        }
        changed = changed || !accepted.empty();
    }
    return changed;
}

}  // namespace krel::passes::normalization
