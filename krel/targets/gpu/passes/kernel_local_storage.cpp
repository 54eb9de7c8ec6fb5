/*
 * Stages the array elements that a loop inside a GPU kernel reads into a buffer in block-shared
 * memory, filled in parallel just before the loop, and points the loop's read at that buffer.
 * is_candidate checks the shape of the kernel and of the read; plan_staging adds the constant
 * sizes, the free thread dimension and the memory budget, without changing the IR. can_be_applied
 * and apply both go through that plan, so they accept the same loops. The order of the buffer's
 * array levels in the plan and the order of the indices built in apply must stay in step.
 */
#include "krel/targets/gpu/passes/kernel_local_storage.h"

#include <nlohmann/json.hpp>

#include <array>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/type_analysis.h"
#include "krel/analysis/users.h"
#include "krel/analysis/users_view.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/gpu_schedule.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/array.h"
#include "krel/ir/types/type_utilities.h"
#include "krel/passes/dead_cfg_elimination.h"
#include "krel/passes/sequence_fusion.h"
#include "krel/passes/trivial_array_elimination.h"
#include "krel/serializer/json_serializer.h"
#include "krel/symbolic/polynomials.h"
#include "krel/transformations/local_storage_helpers.h"
#include "krel/transformations/transformation_description.h"
#include "krel/transformations/transformation_exceptions.h"

namespace krel::transformations {

namespace scf = structured_control_flow;
namespace sym = symbolic;

namespace {

// Upper bounds on the shared memory of one kernel, as plan_staging sums it: 49152 and 65536 bytes.
// A sum equal to the bound still passes.
constexpr std::int64_t kCUDASharedBytes = 48 * 1024;
constexpr std::int64_t kROCMSharedBytes = 64 * 1024;

const ElementErrors kKernelLocalStorageLoopErrors{DescriptionErrorType::description, "", " is not a loop."};

std::vector<scf::ControlFlowNode*> staging_chain(scf::StructuredLoop& loop) {
    const std::list<scf::ControlFlowNode*> chain = scf::ControlFlowNode::parent_chain(loop);
    return {chain.begin(), chain.end()};
}

// is_candidate looks up this prefix with "0" appended to detect an earlier staging, and apply
// derives the new buffer's name from it, so both must use the same spelling.
std::string staging_buffer_prefix(const std::string& container) {
    return "_shared_" + container;
}

// The kernel maps around the loop, innermost first, when every map there is one of them ("CUDA" or "ROCM"
// alike) or sequential; none otherwise. An offload schedule defines no thread indices, and a kernel mixing
// runtimes would name one runtime's indices in the other's code.
std::optional<std::vector<scf::Map*>> staging_kernel_maps(const std::vector<scf::ControlFlowNode*>& chain) {
    std::vector<scf::Map*> maps;
    for (scf::ControlFlowNode* node : chain) {
        auto* map = dynamic_cast<scf::Map*>(node);
        if (map == nullptr) {
            continue;
        }
        const std::string& value = map->schedule_type().value();
        if (value == scf::ScheduleType_Sequential::value) {
            continue;
        }
        // No value means an unusable chain, while an empty list means that no kernel map was
        // found; callers have to tell the two apart.
        if ((value != "CUDA" && value != "ROCM") ||
            (!maps.empty() && maps.front()->schedule_type().value() != value)) {
            return std::nullopt;
        }
        maps.push_back(map);
    }
    return maps;
}

// The loop's iteration count as an integer constant, exact or approximate; null when neither is one.
sym::Expression constant_trip_count(const scf::StructuredLoop& loop) {
    sym::Expression n = loop.num_iterations();
    if (n.is_null() || !symcore::is_a<symcore::Integer>(*n)) {
        n = loop.num_iterations_approx();
    }
    // The count becomes the buffer's extent and is compared with block sizes, so a symbolic one is
    // of no use here.
    if (n.is_null() || !symcore::is_a<symcore::Integer>(*n)) {
        return sym::Expression();
    }
    return n;
}

int staging_dimension(const scf::ScheduleType& schedule) {
    const int dimension = std::stoi(schedule.properties().at("dimension"));
    // The value indexes arrays of three in dim_indvars and dim_size, with 0, 1 and 2 standing for
    // x, y and z; anything else would reach outside them.
    if (dimension < 0 || dimension > 2) {
        throw InvalidKRELException("Unknown dimension in GPU Schedule type: " + std::to_string(dimension));
    }
    return dimension;
}

// Bytes of block-shared memory the type holds: the whole of a level stored "NV_Shared", the elements'
// share times their count for an array above one; none for a size that is not constant.
std::optional<std::int64_t> shared_memory_bytes(const types::IType& type) {
    if (type.storage_type().value() == types::StorageType::NV_Shared().value()) {
        return sym::int64_constant(types::get_type_size(type, false));
    }
    if (type.type_id() != types::TypeID::Array) {
        return 0;
    }
    const auto& array = static_cast<const types::Array&>(type);
    const std::optional<std::int64_t> inner = shared_memory_bytes(array.element_type());
    // An unknown size and a size of zero are both handed up as they are. Returning on zero also
    // keeps the division below from dividing by zero.
    if (!inner || *inner == 0) {
        return inner;
    }
    const std::optional<std::int64_t> count = sym::int64_constant(array.num_elements());
    // Dividing the cap first keeps the product at or below 2^40, so the multiplication cannot
    // overflow. A shared level of 64 bytes inside an array of 8 gives 512.
    if (!count || *count < 0 || *count > (std::int64_t{1} << 40) / *inner) {
        return std::nullopt;
    }
    return *count * *inner;
}

// What the rewrite needs, all known before the IR changes.
struct StagingPlan {
    bool hip = false;
    // In the order x, y, z, the same order that chosen counts in.
    std::array<sym::Symbol, 3> thread_indices;
    // The dimension whose threads share out the copying, one element per thread.
    int chosen = 0;
    std::unique_ptr<types::IType> buffer_type;
    data_flow::AccessNode* read = nullptr;
    // The indices of the loop's single read, still written in the loop's variable; apply
    // substitutes into them to form the copy's source.
    std::vector<sym::Expression> subset;
    // Not owned. apply uses this pointer before it invalidates the analyses.
    const types::IType* outer_type = nullptr;
};

}  // namespace

KernelLocalStorage::KernelLocalStorage(scf::StructuredLoop& loop, sym::Expression offset,
                                       const data_flow::AccessNode& access_node)
    : loop_(loop), offset_(std::move(offset)), access_node_(access_node), container_(access_node.data()) {}

// True for exactly one read; no read and several reads both give false.
bool KernelLocalStorage::reads_container(std::string container, analysis::UsersView& view) {
    return view.reads(container).size() == 1;
}

bool KernelLocalStorage::uses_inner_indvar(analysis::UsersView& view) {
    for (analysis::User* read : view.reads(container_)) {
        // A read with several subsets, or none, is passed over and does not count as using the
        // variable.
        if (read->subsets().size() != 1) {
            continue;
        }
        for (const sym::Expression& index : read->subsets().front()) {
            if (sym::uses(index, loop_.indvar())) {
                return true;
            }
        }
    }
    return false;
}

// A dimension without a GPU map keeps a null symbol, which available_dims takes as not free. Where
// two maps name the same dimension, the later one in the list wins.
std::tuple<sym::Symbol, sym::Symbol, sym::Symbol>
KernelLocalStorage::dim_indvars(std::vector<scf::ControlFlowNode*> nodes) {
    std::array<sym::Symbol, 3> indvars;
    for (scf::ControlFlowNode* node : nodes) {
        auto* map = dynamic_cast<scf::Map*>(node);
        if (map == nullptr || !gpu::is_gpu_schedule(map->schedule_type())) {
            continue;
        }
        indvars[static_cast<std::size_t>(staging_dimension(map->schedule_type()))] = map->indvar();
    }
    return {indvars[0], indvars[1], indvars[2]};
}

std::tuple<sym::Expression, sym::Expression, sym::Expression>
KernelLocalStorage::dim_size(std::vector<scf::ControlFlowNode*> nodes) {
    // A dimension without a GPU map counts as one thread, so it adds an extent of 1 to the buffer.
    // Maps of block size 32 on x and 8 on y give 32, 8, 1.
    std::array<sym::Expression, 3> sizes{sym::integer(1), sym::integer(1), sym::integer(1)};
    for (scf::ControlFlowNode* node : nodes) {
        auto* map = dynamic_cast<scf::Map*>(node);
        if (map == nullptr || !gpu::is_gpu_schedule(map->schedule_type())) {
            continue;
        }
        sizes[static_cast<std::size_t>(staging_dimension(map->schedule_type()))] =
            gpu::gpu_block_size(map->schedule_type());
    }
    return {sizes[0], sizes[1], sizes[2]};
}

// A dimension is free when it has a GPU map, the read does not depend on that map's variable, and
// its block has at least as many threads as the loop has steps. All threads along it then read the
// same elements and can fetch one each. With 16 steps and a block of 32 on x, x is free if no
// index uses its variable; a block of 8 would leave steps 8 to 15 without a thread.
std::tuple<bool, bool, bool> KernelLocalStorage::available_dims(std::vector<sym::Expression> indices,
                                                                analysis::AnalysisManager&) {
    const std::vector<scf::ControlFlowNode*> chain = staging_chain(loop_);
    const sym::Expression n = constant_trip_count(loop_);
    const auto [sx, sy, sz] = dim_size(chain);
    const auto [ix, iy, iz] = dim_indvars(chain);
    const std::array<sym::Expression, 3> sizes{sx, sy, sz};
    const std::array<sym::Symbol, 3> indvars{ix, iy, iz};
    std::array<bool, 3> free{};
    for (std::size_t d = 0; d < 3; ++d) {
        if (indvars[d].is_null() || n.is_null()) {
            continue;
        }
        bool used = false;
        for (const sym::Expression& index : indices) {
            for (const sym::Symbol& atom : sym::atoms(index)) {
                used = used || sym::eq(atom, indvars[d]);
            }
        }
        // A comparison that stays symbolic does not count as true, so a block size that is not
        // known leaves the dimension unavailable.
        free[d] = !used && sym::is_true(sym::Ge(sizes[d], n));
    }
    return {free[0], free[1], free[2]};
}

// Leaves the trip count, the free dimension and the memory budget to plan_staging, so
// GPUTilingPass can ask it about loops that are not tiled yet.
bool KernelLocalStorage::is_candidate(scf::StructuredLoop& loop, const std::string& container,
                                      builder::StructuredKRELBuilder& builder,
                                      analysis::AnalysisManager& analysis_manager) {
    // A buffer of the container exists already: it is staged in this kernel.
    if (builder.subject().exists(staging_buffer_prefix(container) + "0")) {
        return false;
    }
    // The loop has to run inside one thread; a map that itself spreads its steps over threads
    // cannot be staged.
    if (auto* map = dynamic_cast<scf::Map*>(&loop);
        map != nullptr && gpu::is_gpu_schedule(map->schedule_type())) {
        return false;
    }
    const std::optional<std::vector<scf::Map*>> maps = staging_kernel_maps(staging_chain(loop));
    // plan_staging relies on this test when it dereferences the list and takes its first and last
    // map.
    if (!maps || maps->size() < 2) {
        return false;
    }
    // The buffer is built from the innermost element type, so that type must be known and must not
    // be a pointer.
    const types::IType* outer = analysis_manager.get<analysis::TypeAnalysis>().get_outer_type(container);
    if (outer == nullptr ||
        types::peel_to_innermost_element(*outer, -100).type_id() == types::TypeID::Pointer) {
        return false;
    }
    analysis::UsersView view(analysis_manager.get<analysis::Users>(), loop.root());
    // apply renames the container throughout the loop and copies nothing back, so a write would
    // end up in the buffer and be lost to the array. A view or a moved pointer would reach the
    // data by a way the rewrite does not follow.
    if (!view.writes(container).empty() || !view.views(container).empty() || !view.moves(container).empty()) {
        return false;
    }
    const std::vector<analysis::User*> reads = view.reads(container);
    // apply gives new indices to the memlets of one access node. A second read would be renamed to
    // the buffer while keeping indices meant for the array.
    if (reads.size() != 1 || reads.front()->subsets().size() != 1) {
        return false;
    }
    // The copy runs before the loop and evaluates the indices there. If the body assigned a symbol
    // k used in an index, the copy would fetch elements for the old k.
    for (analysis::User* use : view.uses(container)) {
        for (const std::vector<sym::Expression>& subset : use->subsets()) {
            for (const sym::Expression& index : subset) {
                for (const sym::Symbol& atom : sym::atoms(index)) {
                    if (!view.moves(atom->get_name()).empty() || !view.writes(atom->get_name()).empty()) {
                        return false;
                    }
                }
            }
        }
    }
    // The indices must be polynomials in the kernel maps' variables and the loop's own, and at
    // least one must use the loop's variable. A read of A[i] below a loop over j is refused, since
    // each step would fetch the same element.
    std::vector<sym::Symbol> variables;
    for (scf::Map* map : *maps) {
        variables.push_back(map->indvar());
    }
    variables.push_back(loop.indvar());
    bool uses_loop = false;
    for (const sym::Expression& index : reads.front()->subsets().front()) {
        if (sym::polynomial(index, variables).is_null()) {
            return false;
        }
        uses_loop = uses_loop || sym::uses(index, loop.indvar());
    }
    return uses_loop;
}

namespace {

// The plan of the staging, or none when nothing can be staged (no constant count, no candidate, no free
// dimension, too much shared memory).
// A refusal that a user would not guess from the program (a container of its own under a thread-index
// name) is said in `refusal`.
std::optional<StagingPlan> plan_staging(KernelLocalStorage& staging, builder::StructuredKRELBuilder& builder,
                                        analysis::AnalysisManager& analysis_manager, std::string& refusal) {
    scf::StructuredLoop& loop = staging.loop();
    const sym::Expression n = constant_trip_count(loop);
    if (n.is_null() ||
        !KernelLocalStorage::is_candidate(loop, staging.container(), builder, analysis_manager)) {
        return std::nullopt;
    }
    const std::vector<scf::ControlFlowNode*> chain = staging_chain(loop);
    const auto [bx, by, bz] = staging.dim_size(chain);
    // These sizes become extents of the buffer, and the memory sum needs them as numbers.
    for (const sym::Expression& size : {bx, by, bz}) {
        const std::optional<std::int64_t> value = sym::int64_constant(size);
        if (!value || *value < 1) {
            return std::nullopt;
        }
    }
    StagingPlan plan;
    analysis::UsersView view(analysis_manager.get<analysis::Users>(), loop.root());
    // is_candidate has established that there is exactly one read with one subset, so taking the
    // front of both lists is valid. The read may still belong to an element other than an access
    // node, which is refused below.
    analysis::User* read = view.reads(staging.container()).front();
    plan.read = dynamic_cast<data_flow::AccessNode*>(read->element());
    if (plan.read == nullptr) {
        return std::nullopt;
    }
    plan.subset = read->subsets().front();
    const auto [fx, fy, fz] = staging.available_dims(plan.subset, analysis_manager);
    if (!fx && !fy && !fz) {
        return std::nullopt;
    }
    // With several free dimensions, x is preferred over y and y over z.
    plan.chosen = fx ? 0 : fy ? 1 : 2;
    const std::vector<scf::Map*> maps = *staging_kernel_maps(chain);
    plan.hip = maps.front()->schedule_type().value() == "ROCM";
    const std::string prefix = plan.hip ? "_hip_thread_idx_" : "_cuda_thread_idx_";
    // All three names are checked, whichever dimension was chosen, because apply makes sure a
    // container exists for each of them.
    for (std::size_t d = 0; d < 3; ++d) {
        plan.thread_indices[d] = sym::symbol(prefix + std::string(1, "xyz"[d]));
        const std::string conflict =
            thread_index_container_conflict(builder.subject(), plan.thread_indices[d]->get_name());
        if (!conflict.empty()) {
            refusal = conflict;
            return std::nullopt;
        }
    }
    plan.outer_type = analysis_manager.get<analysis::TypeAnalysis>().get_outer_type(staging.container());
    const types::IType& element = types::peel_to_innermost_element(*plan.outer_type, -100);
    const types::StorageType generic =
        plan.hip ? types::StorageType::AMD_Generic() : types::StorageType::NV_Generic();
    // The type is built from the inside out: the shared level of n elements first, then one level
    // for each dimension that was not chosen. The chosen one gets no level, because its threads
    // fill the n elements together. With x chosen, n of 16, 8 threads on y and 1 on z, the buffer
    // is [8][1][16], indexed y, z, x; choosing y gives the order x, z, y, and choosing z gives x,
    // y, z.
    const types::Array a1(types::StorageType::NV_Shared(), 8, "", element, n);
    const types::Array a2(generic, 8, "", a1, bz);
    const types::IType& b = plan.chosen == 2 ? static_cast<const types::IType&>(a1) : a2;
    const types::Array a3(generic, 8, "", b, by);
    const types::IType& c = plan.chosen == 1 ? static_cast<const types::IType&>(a2) : a3;
    const types::Array a4(generic, 8, "", c, bx);
    plan.buffer_type = plan.chosen == 0 ? a3.clone() : a4.clone();

    // The kernel's shared memory, this buffer included, within what a block has.
    std::int64_t total = 0;
    const std::optional<std::int64_t> own = shared_memory_bytes(*plan.buffer_type);
    if (!own) {
        return std::nullopt;
    }
    total += *own;
    // The maps are listed innermost first, so the last one spans the whole kernel. The set counts
    // a container once however often it is used. The new buffer is not in the IR yet, hence its
    // separate share above.
    std::set<std::string> names;
    for (analysis::User* use :
         analysis::UsersView(analysis_manager.get<analysis::Users>(), *maps.back()).uses()) {
        names.insert(use->container());
    }
    for (const std::string& name : names) {
        // A used name that is no container of the function has no type to measure.
        if (!builder.subject().exists(name)) {
            continue;
        }
        const std::optional<std::int64_t> bytes = shared_memory_bytes(builder.subject().type(name));
        // A shared size that is not constant cannot be held against the limit, so the plan is
        // dropped.
        if (!bytes) {
            return std::nullopt;
        }
        total += *bytes;
    }
    if (total > (plan.hip ? kROCMSharedBytes : kCUDASharedBytes)) {
        return std::nullopt;
    }
    return plan;
}

}  // namespace

// Runs the full plan and discards it, leaving the IR as it was. Just the refusals that carry a
// text reach the report; the others return false silently.
bool KernelLocalStorage::can_be_applied(builder::StructuredKRELBuilder& builder,
                                        analysis::AnalysisManager& analysis_manager) {
    std::string refusal;
    const bool planned = plan_staging(*this, builder, analysis_manager, refusal).has_value();
    if (!planned && !refusal.empty() && report != nullptr) {
        report->transform_impossible(this, refusal);
    }
    return planned;
}

void KernelLocalStorage::apply(builder::StructuredKRELBuilder& builder,
                               analysis::AnalysisManager& analysis_manager) {
    std::string refusal;
    // The plan is made afresh from the current IR, and a refusal throws before anything has been
    // changed.
    std::optional<StagingPlan> planned = plan_staging(*this, builder, analysis_manager, refusal);
    if (!planned) {
        throw InvalidKRELException(refusal.empty() ? "No available GPU tiling dimension found!"
                                                   : "KernelLocalStorage: " + refusal);
    }
    StagingPlan& plan = *planned;
    const sym::Symbol& indvar = loop_.indvar();
    const sym::Symbol& thread = plan.thread_indices[static_cast<std::size_t>(plan.chosen)];
    // The step that a thread fetches. With an offset of 64, thread 5 takes step 69 and puts it in
    // slot 5.
    const sym::Expression first = sym::add(thread, offset_);

    for (const sym::Symbol& index : plan.thread_indices) {
        ensure_thread_index_container(builder, index);
    }
    const std::string buffer = builder.find_new_name(staging_buffer_prefix(container_));
    builder.add_container(buffer, *plan.buffer_type);

    // Same order as the levels of the buffer type: the dimensions not chosen, in x, y, z order,
    // then the chosen thread index, which picks the slot.
    std::vector<sym::Expression> buffer_subset;
    for (std::size_t d = 0; d < 3; ++d) {
        if (static_cast<int>(d) != plan.chosen) {
            buffer_subset.push_back(plan.thread_indices[d]);
        }
    }
    buffer_subset.push_back(thread);

    auto& parent = static_cast<scf::Sequence&>(*loop_.get_parent());
    scf::Sequence& staging = builder.add_sequence_before(parent, loop_, loop_.debug_info());
    // Where the loop lies in another loop, threads may still be reading the buffer from the round
    // before; this barrier holds the refill back until they are done.
    add_local_barrier_block(builder, staging, 0, DebugInfo());
    scf::IfElse& guard = builder.add_if_else(staging, DebugInfo());
    // The loop's own condition, asked for the thread's step, keeps surplus threads from copying.
    // For a loop from 64 while j < 80 with offset 64, thread 15 tests 79 and copies, while thread
    // 16 tests 80 and does nothing, so no slot past the 16 is written.
    scf::Sequence& inside = builder.add_case(guard, sym::subs(loop_.condition(), indvar, first), DebugInfo());
    scf::Block& copy = builder.add_block(inside, DebugInfo());
    data_flow::AccessNode& source = builder.add_access(copy, container_, DebugInfo());
    data_flow::AccessNode& target = builder.add_access(copy, buffer, DebugInfo());
    data_flow::Tasklet& tasklet =
        builder.add_tasklet(copy, data_flow::TaskletCode::assign, "out_", {"in_"}, DebugInfo());
    std::vector<sym::Expression> source_subset;
    for (const sym::Expression& index : plan.subset) {
        // The copy reads what the loop would read at that step: an index i + j becomes i + thread
        // + 64 for an offset of 64.
        source_subset.push_back(sym::subs(index, indvar, first));
    }
    builder.add_computational_memlet(copy, source, tasklet, "in_", source_subset, *plan.outer_type,
                                     DebugInfo());
    builder.add_computational_memlet(copy, tasklet, "out_", target, buffer_subset, *plan.buffer_type,
                                     DebugInfo());
    // Each thread has filled at most one slot but goes on to read slots filled by others, so none
    // may enter the loop before all copies are finished.
    add_local_barrier_block(builder, staging, staging.size(), DebugInfo());

    // The copy block stands before the loop, outside this renaming, and so keeps reading the
    // original array.
    loop_.replace(sym::symbol(container_), sym::symbol(buffer));
    std::vector<sym::Expression> read_subset;
    for (const sym::Expression& index : buffer_subset) {
        // Within the loop the slot follows the step instead of the thread: j = 69 with offset 64
        // reads slot 5, the one thread 5 filled. The other indices do not contain the chosen
        // thread symbol and stay as they are.
        read_subset.push_back(sym::subs(index, thread, sym::sub(indvar, offset_)));
    }
    data_flow::DataFlowGraph& graph = plan.read->get_parent();
    // The renamed access still carries the array's indices and type, so both are replaced together
    // to match the buffer.
    for (data_flow::Memlet& memlet : graph.out_edges(*plan.read)) {
        memlet.set_subset(read_subset);
        memlet.set_base_type(*plan.buffer_type);
    }
    // The cleanup passes below must see the new blocks and names, not results computed before the
    // rewrite.
    analysis_manager.invalidate_all();

    passes::DeadCFGElimination dead_cfg;
    passes::SequenceFusion fusion;
    passes::TrivialArrayElimination trivial;
    // One pass may open up work for another, so the three are repeated until a full round changes
    // nothing. The |= does not short-circuit, so all three run in each round.
    bool changed = true;
    while (changed) {
        changed = false;
        changed |= dead_cfg.run(builder, analysis_manager, false);
        changed |= fusion.run(builder, analysis_manager, false);
        changed |= trivial.run(builder, analysis_manager, false);
    }
}

void KernelLocalStorage::to_json(nlohmann::json& j) const {
    write_description(j, name(), {{"offset", serializer::JSONSerializer::expression(offset_)}}, {&loop_});
    // from_json looks up the loop as element 0 and this access node as element 1, so the keys must
    // agree on both sides.
    j["subgraph"]["1"] = {{"element_id", access_node_.element_id()}, {"type", "access_node"}};
}

KernelLocalStorage KernelLocalStorage::from_json(builder::StructuredKRELBuilder& builder,
                                                 const nlohmann::json& j) {
    const std::string class_name = "KernelLocalStorage";
    const std::uint64_t loop_id = read_element_id(j, "0", class_name);
    scf::StructuredLoop& loop = find_described_loop(builder, loop_id, kKernelLocalStorageLoopErrors);
    const std::uint64_t node_id = read_element_id(j, "1", class_name);
    auto* node = dynamic_cast<data_flow::AccessNode*>(builder.find_element_by_id(node_id));
    // An element of another kind fails the cast and ends in the same error as a null result of the
    // lookup.
    if (node == nullptr) {
        throw InvalidTransformationDescriptionException("Access node with ID " + std::to_string(node_id) +
                                                        " not found.");
    }
    const std::string text = read_string_parameter(j, "offset", class_name);
    return KernelLocalStorage(loop, parse_expression_parameter(builder, text, "offset", class_name), *node);
}

}  // namespace krel::transformations
