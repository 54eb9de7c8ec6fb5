#include "krel/targets/gpu/passes/data_transfer_minimization.h"

#include <memory>
#include <optional>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/control_flow_analysis.h"
#include "krel/analysis/dominance_analysis.h"
#include "krel/analysis/users.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/symbolic/symbolic.h"
#include "krel/targets/gpu/passes/buffer_reuse.h"

namespace krel::passes {

namespace scf = structured_control_flow;
using analysis::DeviceFreeSite;
using analysis::OffloadHolder;
using offloading::DataOffloadingNode;

namespace {

// A holder whose node an earlier elimination removed is forgotten; candidates naming it are stale.
bool still_in_block(const OffloadHolder& holder) {
    return holder.node() != nullptr;
}

bool site_still_frees(const DeviceFreeSite& site) {
    return site.holder != nullptr && site.holder->offload == site.node && site.node->is_free();
}

// Removes the node with its memlets and the access nodes it leaves without any, and forgets its record.
void remove_transfer(builder::StructuredKRELBuilder& builder, OffloadHolder& holder) {
    scf::Block& block = *holder.block;
    builder.clear_code_node_legacy(block, *holder.offload);
    holder.forget();
}

// The access node whose pointer the site's node frees.
const data_flow::AccessNode* freed_access(const DeviceFreeSite& site) {
    const int device = site.node->dev_ptr_input_idx();
    if (device < 0) {
        return nullptr;
    }
    const std::string& connector = site.node->inputs().at(static_cast<std::size_t>(device));
    for (const data_flow::Memlet& memlet : site.block->dataflow().in_edges(*site.node)) {
        if (memlet.dst_conn() == connector) {
            return dynamic_cast<const data_flow::AccessNode*>(&memlet.src());
        }
    }
    return nullptr;
}

// The memlet into the host side goes; its access node goes too once nothing else uses it.
void remove_host_side(builder::StructuredKRELBuilder& builder, OffloadHolder& holder) {
    scf::Block& block = *holder.block;
    data_flow::AccessNode* access = holder.host_access;
    if (holder.host_memlet != nullptr) {
        builder.remove_memlet(block, *holder.host_memlet);
    }
    if (access != nullptr && block.dataflow().in_degree(*access) == 0 &&
        block.dataflow().out_degree(*access) == 0) {
        builder.remove_node(block, *access);
    }
}

// How a transfer pair is to be rewritten, decided before anything changes.
struct PairPlan {
    bool reference = false;
    bool drop_first_free = false;
    // The free site that goes in favour of the one that stays, when the names differ.
    std::optional<DeviceFreeSite> chosen;
};

const std::vector<DeviceFreeSite>* sites_of(const analysis::DataTransferEliminationAnalysis& analysis,
                                            const std::string& container) {
    const auto found = analysis.device_free_sites.find(container);
    return found == analysis.device_free_sites.end() ? nullptr : &found->second;
}

// The staying free post-dominates every use of `device` but the removed free's: the buffer `device` now
// points into is not released before its last use.
bool free_outlives_uses(analysis::Users& users, analysis::DominanceAnalysis& dominance,
                        const DeviceFreeSite& stay, const data_flow::AccessNode* removed,
                        const std::string& device) {
    const data_flow::AccessNode* access = freed_access(stay);
    analysis::User* stay_user = access == nullptr ? nullptr : user_for_element(users, access->data(), access);
    if (stay_user == nullptr) {
        return false;
    }
    for (analysis::User* use : users.uses(device)) {
        if (use == stay_user || (removed != nullptr && use->element() == removed)) {
            continue;
        }
        if (!dominance.post_dominates(*stay_user, *use)) {
            return false;
        }
    }
    return true;
}

// Two names: the first buffer must be released before the second copy (by the first node itself, or by
// its one free, which must then lie on every way to the second copy), so that nothing reads it under its
// own name once the second name shares it; and one free of each name, one of which provably comes last.
std::optional<PairPlan> plan_renamed_pair(const OffloadHolder& first, const OffloadHolder& second,
                                          const analysis::DataTransferEliminationAnalysis& analysis,
                                          analysis::ControlFlowAnalysis& control_flow, analysis::Users& users,
                                          analysis::DominanceAnalysis& dominance) {
    // A copy into a buffer that already exists would lose that buffer.
    if (!second.offload->is_alloc()) {
        return std::nullopt;
    }
    const std::string& d2 = second.device_access->data();
    const auto* sites1 = sites_of(analysis, first.device_access->data());
    const auto* sites2 = sites_of(analysis, d2);
    if (sites1 == nullptr || sites2 == nullptr || sites1->size() != 1 || sites2->size() != 1) {
        return std::nullopt;
    }
    const DeviceFreeSite& s1 = sites1->front();
    const DeviceFreeSite& s2 = sites2->front();
    if (!site_still_frees(s1) || !site_still_frees(s2)) {
        return std::nullopt;
    }
    if (s1.node != first.offload && !control_flow.dominates(*s1.block, *second.block)) {
        return std::nullopt;
    }
    PairPlan plan;
    plan.reference = true;
    const DeviceFreeSite* stay = nullptr;
    if (control_flow.post_dominates(*s2.block, *s1.block)) {
        plan.chosen = s1;
        stay = &s2;
    } else if (control_flow.post_dominates(*s1.block, *s2.block)) {
        plan.chosen = s2;
        stay = &s1;
    } else {
        return std::nullopt;
    }
    plan.drop_first_free = plan.chosen->node == first.offload;
    const data_flow::AccessNode* removed = plan.chosen->node == s2.node ? freed_access(s2) : nullptr;
    if (!free_outlives_uses(users, dominance, *stay, removed, d2)) {
        return std::nullopt;
    }
    return plan;
}

}  // namespace

bool DataTransferMinimizationPass::run_pass(builder::StructuredKRELBuilder& builder,
                                            analysis::AnalysisManager& manager) {
    analysis::DataTransferEliminationAnalysis analysis(builder.subject(), manager);
    analysis.run();
    return eliminate_candidates(builder, manager, analysis);
}

bool DataTransferMinimizationPass::eliminate_candidates(builder::StructuredKRELBuilder& builder,
                                                        analysis::AnalysisManager& manager,
                                                        analysis::DataTransferEliminationAnalysis& analysis) {
    // The pairs' proofs read the IR as it was before this run: fetched before the first change.
    analysis::ControlFlowAnalysis* control_flow = nullptr;
    analysis::Users* users = nullptr;
    analysis::DominanceAnalysis* dominance = nullptr;
    if (!analysis.transfer_pairs.empty()) {
        control_flow = &manager.get<analysis::ControlFlowAnalysis>();
        users = &manager.get<analysis::Users>();
        dominance = &manager.get<analysis::DominanceAnalysis>();
    }
    std::size_t count = 0;
    const auto live = [](const analysis::EliminationCandidate& candidate) {
        return still_in_block(*candidate.holder) && still_in_block(*candidate.killer);
    };
    for (const auto& candidate : analysis.malloc_first_transfers) {
        if (live(candidate)) {
            count += eliminate_malloc_first_transfer(builder, *candidate.holder, *candidate.killer);
        }
    }
    for (const auto& candidate : analysis.redundant_d2h_transfers) {
        if (live(candidate) && candidate.holder->h2d_part) {
            count += eliminate_redundant_d2h(builder, *candidate.holder, *candidate.killer);
        }
    }
    for (const auto& candidate : analysis.transfer_pairs) {
        if (live(candidate)) {
            count += eliminate_transfer_pair(builder, *candidate.holder, *candidate.killer, analysis,
                                             *control_flow, *users, *dominance, false);
        }
    }
    return count > 0;
}

bool DataTransferMinimizationPass::eliminate_malloc_first_transfer(builder::StructuredKRELBuilder& builder,
                                                                   OffloadHolder&, OffloadHolder& transfer) {
    DataOffloadingNode& node = *transfer.offload;
    if (!node.is_h2d() || !node.is_alloc()) {
        return false;
    }
    remove_host_side(builder, transfer);
    transfer.remove_h2d_parts();
    node.remove_h2d();
    return true;
}

bool DataTransferMinimizationPass::eliminate_redundant_d2h(builder::StructuredKRELBuilder& builder,
                                                           OffloadHolder&, OffloadHolder& transfer) {
    DataOffloadingNode& node = *transfer.offload;
    if (!node.is_d2h()) {
        return false;
    }
    if (node.is_free()) {
        remove_host_side(builder, transfer);
        node.remove_d2h();
        transfer.remove_d2h_parts();
    } else {
        remove_transfer(builder, transfer);
    }
    return true;
}

bool DataTransferMinimizationPass::eliminate_transfer_pair(
    builder::StructuredKRELBuilder& builder, OffloadHolder& first, OffloadHolder& second,
    const analysis::DataTransferEliminationAnalysis& analysis, analysis::ControlFlowAnalysis& control_flow,
    analysis::Users& users, analysis::DominanceAnalysis& dominance, bool remove_first) {
    if (first.offload == nullptr || second.offload == nullptr || first.device_access == nullptr ||
        second.device_access == nullptr || !second.offload->is_h2d()) {
        return false;
    }
    DataOffloadingNode& first_node = *first.offload;
    DataOffloadingNode& second_node = *second.offload;
    const std::string d1 = first.device_access->data();
    const std::string d2 = second.device_access->data();
    std::optional<PairPlan> plan;
    if (d1 == d2) {
        // A copy out that keeps its buffer, then a new allocation under the same name: the buffer may
        // have been freed in between, which no table of frees by name can rule out.
        if (!first.free_part && second_node.is_alloc()) {
            return false;
        }
        plan = PairPlan{false, true, std::nullopt};
    } else {
        plan = plan_renamed_pair(first, second, analysis, control_flow, users, dominance);
        if (!plan) {
            return false;
        }
    }

    const DebugInfo first_device_info = first.device_access->debug_info();
    const DebugInfo second_device_info = second.device_access->debug_info();
    const DebugInfo memlet_info = DebugInfo::merge(first_node.debug_info(), second_node.debug_info());
    scf::Block& block = *second.block;
    // An access node of the second name that feeds other nodes of the block survives the removal of the
    // copy and takes the reference itself, so that they read the pointer after it is set. Decided now:
    // once the copy is gone, a new node may take the address of one that went with it.
    data_flow::AccessNode* second_device = block.dataflow().out_degree(*second.device_access) > 0 &&
                                                   block.dataflow().in_degree(*second.device_access) == 1
                                               ? second.device_access
                                               : nullptr;

    const bool pure_free = !first_node.has_transfer() && first_node.is_free();
    if (remove_first || pure_free) {
        remove_transfer(builder, first);
    } else if (first_node.is_d2h() && first_node.is_free() && plan->drop_first_free) {
        first_node.remove_free();
        first.free_part = false;
    }
    remove_transfer(builder, second);
    if (plan->reference) {
        const std::unique_ptr<types::IType> base_type = builder.subject().type(d1).clone();
        data_flow::AccessNode& source = builder.add_access(block, d1, first_device_info);
        data_flow::AccessNode& target =
            second_device != nullptr ? *second_device : builder.add_access(block, d2, second_device_info);
        builder.add_reference_memlet(block, source, target, {symbolic::zero()}, *base_type, memlet_info);
        if (plan->chosen && !plan->drop_first_free) {
            remove_transfer(builder, *plan->chosen->holder);
        }
    }
    return true;
}

}  // namespace krel::passes
