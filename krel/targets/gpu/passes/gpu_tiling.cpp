/*
 * Tiles a loop, stages what the inner loop reads and buffers what it writes. The test performs the
 * tiling and the staging on a clone and records the accepted container names; apply() repeats both
 * on the real function from that record, so it belongs after a successful test on the same object,
 * with the function unchanged in between. Names are recorded instead of nodes because the clone's
 * nodes die with it. The write buffers are no part of the trial: apply() tests each one just
 * before making it. A failed test leaves the record empty.
 */
#include "krel/targets/gpu/passes/gpu_tiling.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <list>
#include <map>
#include <memory>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/type_analysis.h"
#include "krel/analysis/users.h"
#include "krel/analysis/users_view.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/gpu_schedule.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/storage_type.h"
#include "krel/targets/gpu/passes/kernel_local_storage.h"
#include "krel/targets/gpu/passes/sync_condition_propagation.h"
#include "krel/transformations/loop_tiling.h"
#include "krel/transformations/out_local_storage.h"
#include "krel/transformations/transformation_description.h"

namespace krel::transformations {

namespace scf = structured_control_flow;

namespace {

const ElementErrors kGPUTilingLoopErrors{DescriptionErrorType::description, "", " is not a loop."};

// The first read of each container in the loop's body, by container.
std::map<std::string, data_flow::AccessNode*> tiling_first_reads(analysis::AnalysisManager& manager,
                                                                 scf::StructuredLoop& loop) {
    std::map<std::string, data_flow::AccessNode*> reads;
    for (analysis::User* read : analysis::UsersView(manager.get<analysis::Users>(), loop.root()).reads()) {
        if (auto* node = dynamic_cast<data_flow::AccessNode*>(read->element())) {
            // emplace() keeps an entry that is already there, so the first read in the view's
            // order stands for the container. Reads whose element is not an access node are left
            // out.
            reads.emplace(read->container(), node);
        }
    }
    return reads;
}

// Stages each named container read by the inner loop, in ascending order, then propagates the barriers'
// conditions in the whole function.
void stage_tiled_reads(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager,
                       scf::StructuredLoop& inner, scf::StructuredLoop& outer,
                       const std::set<std::string>& names) {
    for (const std::string& name : names) {
        // The reads are looked up anew for each name, because staging the previous container may
        // have rewritten the loop and replaced its nodes. A name the loop no longer reads is
        // skipped.
        const std::map<std::string, data_flow::AccessNode*> reads = tiling_first_reads(manager, inner);
        const auto found = reads.find(name);
        if (found == reads.end()) {
            continue;
        }
        KernelLocalStorage staging(inner, outer.indvar(), *found->second);
        // Tested again here because the recorded answer was given before any container was staged,
        // and an earlier staging may have changed it. A refusal skips this container and the
        // others go on.
        if (staging.can_be_applied(builder, manager)) {
            staging.apply(builder, manager);
        }
        manager.invalidate_all();
    }
    // One run after the last staging covers the barriers of all the containers.
    passes::SyncConditionPropagation().run_pass(builder, manager);
    manager.invalidate_all();
}

}  // namespace

GPUTiling::GPUTiling(scf::StructuredLoop& loop, std::size_t tile_size) : loop_(loop), tile_size_(tile_size) {}

bool GPUTiling::can_be_applied(builder::StructuredKRELBuilder& builder,
                               analysis::AnalysisManager& analysis_manager) {
    // A set left from an earlier test would name containers of an earlier state of the program.
    staged_.clear();
    std::unique_ptr<StructuredKREL> clone = builder.subject().clone();
    builder::StructuredKRELBuilder clone_builder(*clone);
    // The tests on the clone have to reason from the same assumptions as tests on the real
    // function would.
    clone_builder.copy_assumptions(builder.subject());
    analysis::AnalysisManager clone_manager(*clone, analysis_manager.assumptions());
    // The clone keeps the element ids, so the id leads to the counterpart of loop_, which itself
    // belongs to the caller's function and must not change during a test.
    auto* loop = dynamic_cast<scf::StructuredLoop*>(clone_builder.find_element_by_id(loop_.element_id()));
    if (loop == nullptr) {
        return false;
    }
    LoopTiling tiling(*loop, tile_size_);
    if (!tiling.can_be_applied(clone_builder, clone_manager)) {
        return false;
    }
    tiling.apply(clone_builder, clone_manager);
    clone_manager.invalidate_all();
    scf::StructuredLoop& inner = *tiling.inner_loop();
    scf::StructuredLoop& outer = *tiling.outer_loop();
    // Each container is tested on the tiled clone before any staging, so these answers do not
    // depend on the order of the names.
    for (const auto& [name, node] : tiling_first_reads(clone_manager, inner)) {
        if (KernelLocalStorage(inner, outer.indvar(), *node).can_be_applied(clone_builder, clone_manager)) {
            staged_.insert(name);
        }
    }
    if (staged_.empty()) {
        return false;
    }
    // The whole rewrite on the clone: each GPU map around the new barriers must have taken their guards
    // inside, else its threads past the end would skip them.
    stage_tiled_reads(clone_builder, clone_manager, inner, outer, staged_);
    // The walk goes outwards from the tile loop. Sequential loops and maps without a GPU schedule
    // are passed over, and a single GPU map that fails the check refuses the whole tiling.
    for (scf::ControlFlowNode* node : scf::ControlFlowNode::parent_chain(outer)) {
        auto* map = dynamic_cast<scf::Map*>(node);
        if (map != nullptr && gpu::is_gpu_schedule(map->schedule_type()) &&
            !gpu::ScheduleType_GPU_Offload::nested_sync(map->schedule_type())) {
            // The names were recorded before this check, so they are dropped again; otherwise an
            // apply() after the refusal would stage them.
            staged_.clear();
            return false;
        }
    }
    return true;
}

void GPUTiling::apply(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager) {
    // The tiling's own test is not repeated here: the one made on the clone has to hold for the
    // function as it is now.
    LoopTiling tiling(loop_, tile_size_);
    tiling.apply(builder, analysis_manager);
    analysis_manager.invalidate_all();
    scf::StructuredLoop& inner = *tiling.inner_loop();
    scf::StructuredLoop& outer = *tiling.outer_loop();
    stage_tiled_reads(builder, analysis_manager, inner, outer, staged_);
    // From here on the accessors answer instead of throwing, and they give loops of the caller's
    // function, not of the clone.
    applied_ = true;
    inner_loop_ = &inner;
    outer_loop_ = &outer;

    // Arrays and pointers the inner loop writes, each through its first write; scalars and structures stay.
    std::vector<std::string> written;
    {
        // The view and the type analysis end with this scope, before the rewrites below invalidate
        // the manager's results; only the names are carried on.
        analysis::UsersView view(analysis_manager.get<analysis::Users>(), inner.root());
        const analysis::TypeAnalysis types(builder.subject(), &inner, analysis_manager);
        for (analysis::User* write : view.writes()) {
            if (dynamic_cast<data_flow::AccessNode*>(write->element()) == nullptr) {
                continue;
            }
            const types::IType* type = types.get_outer_type(write->container());
            // A container whose type cannot be found is passed over like a scalar.
            if (type == nullptr || type->type_id() == types::TypeID::Scalar ||
                type->type_id() == types::TypeID::Structure) {
                continue;
            }
            // Keeps one entry per container in the order of first writes: writes to B, A, B give
            // B, A.
            if (std::find(written.begin(), written.end(), write->container()) == written.end()) {
                written.push_back(write->container());
            }
        }
    }
    for (const std::string& name : written) {
        data_flow::AccessNode* node = nullptr;
        // The write is searched for again by name, since buffering the previous container may have
        // replaced the nodes seen while collecting.
        for (analysis::User* write :
             analysis::UsersView(analysis_manager.get<analysis::Users>(), inner.root()).writes(name)) {
            node = dynamic_cast<data_flow::AccessNode*>(write->element());
            if (node != nullptr) {
                break;
            }
        }
        if (node == nullptr) {
            continue;
        }
        OutLocalStorage local(inner, *node, types::StorageType::CPU_Stack());
        // A refused container goes on being written directly; the tiling and the staged reads stay
        // in place.
        if (local.can_be_applied(builder, analysis_manager)) {
            local.apply(builder, analysis_manager);
        }
        analysis_manager.invalidate_all();
    }
}

scf::StructuredLoop* GPUTiling::inner_loop() const {
    if (!applied_) {
        throw InvalidKRELException("Accessing tiled loop before their creation.");
    }
    return inner_loop_;
}

scf::StructuredLoop* GPUTiling::outer_loop() const {
    if (!applied_) {
        throw InvalidKRELException("Accessing tiled loop before their creation.");
    }
    return outer_loop_;
}

void GPUTiling::to_json(nlohmann::json& j) const {
    // The staged names are not written, so a tiling read back from JSON has to pass
    // can_be_applied() before its apply() stages anything.
    write_description(j, name(), {{"size", tile_size_}}, {&loop_});
}

GPUTiling GPUTiling::from_json(builder::StructuredKRELBuilder& builder, const nlohmann::json& j) {
    const std::uint64_t id = read_element_id(j, "0", "GPUTiling");
    scf::StructuredLoop& loop = find_described_loop(builder, id, kGPUTilingLoopErrors);
    return GPUTiling(loop, read_unsigned_parameter(j, "size", "GPUTiling"));
}

}  // namespace krel::transformations
