#include "krel/targets/gpu/passes/host_loop_residency.h"

#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/reference_analysis.h"
#include "krel/analysis/users.h"
#include "krel/analysis/users_view.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/library_node.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/return.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/structured/while.h"
#include "krel/ir/types/type.h"
#include "krel/library_nodes/offloading/cuda_data_offloading_node.h"
#include "krel/library_nodes/offloading/gpu_data_offloading_node.h"
#include "krel/library_nodes/offloading/rocm_data_offloading_node.h"
#include "krel/library_nodes/vocabulary.h"
#include "krel/symbolic/symbolic.h"
#include "krel/targets/gpu/transformations/gpu_offload_transform.h"

namespace krel::passes {

namespace scf = structured_control_flow;
namespace sym = symbolic;
using offloading::BufferLifecycle;
using offloading::DataTransferDirection;
using offloading::GPUDataOffloadingNode;

namespace {

// Every for loop and map below `node`, inner ones before the loops around them; `returns` is set where a
// return lies below it. A map the scheduler kept on the host around kernels runs as a for loop does.
void collect_for_loops(scf::ControlFlowNode& node, std::vector<scf::StructuredLoop*>& loops, bool& returns) {
    if (auto* sequence = dynamic_cast<scf::Sequence*>(&node)) {
        for (std::size_t i = 0; i < sequence->size(); ++i) {
            collect_for_loops(sequence->at(i), loops, returns);
        }
    } else if (auto* loop = dynamic_cast<scf::StructuredLoop*>(&node)) {
        collect_for_loops(loop->root(), loops, returns);
        if (dynamic_cast<scf::For*>(loop) != nullptr || dynamic_cast<scf::Map*>(loop) != nullptr) {
            loops.push_back(loop);
        }
    } else if (auto* branch = dynamic_cast<scf::IfElse*>(&node)) {
        for (std::size_t i = 0; i < branch->size(); ++i) {
            collect_for_loops(branch->at(i).first, loops, returns);
        }
    } else if (auto* while_loop = dynamic_cast<scf::While*>(&node)) {
        collect_for_loops(while_loop->root(), loops, returns);
    } else if (dynamic_cast<scf::Return*>(&node) != nullptr) {
        returns = true;
    }
}

bool has_return(scf::ControlFlowNode& node) {
    std::vector<scf::StructuredLoop*> ignored;
    bool returns = false;
    collect_for_loops(node, ignored, returns);
    return returns;
}

// One GPU transfer node in a block that is a child of the loop's body.
struct Transfer {
    scf::Block* block = nullptr;
    GPUDataOffloadingNode* node = nullptr;
    std::size_t position = 0;
    std::string host;
    std::string device;
};

// A device buffer of one kernel: its allocating copy in and its freeing copy back (or free).
struct Mirror {
    std::string device;
    const Transfer* alloc = nullptr;
    const Transfer* release = nullptr;
    bool malformed = false;
};

// What the loop's body does, child by child.
struct Body {
    std::vector<Transfer> transfers;
    // The children, as they stood before anything changed.
    std::vector<scf::ControlFlowNode*> children;
    // Containers some memlet of a block uses other than a transfer's: the blocks' positions, and whether
    // one of them writes the container.
    std::map<std::string, std::vector<std::size_t>> block_used;
    std::set<std::string> block_written;
    // The positions of the children that are no blocks, or blocks of device calls, and use the container.
    std::map<std::string, std::vector<std::size_t>> nested_uses;
    // The positions of the blocks whose library calls run on the device.
    std::set<std::size_t> device_calls;
    // Pointers a block sets (a buffer allocated at each step): their copies cannot leave the loop.
    std::set<std::string> repointed;
};

bool is_gpu_transfer(const data_flow::DataFlowNode& node) {
    return dynamic_cast<const GPUDataOffloadingNode*>(&node) != nullptr;
}

// A library call whose copies were extracted (a GEMM between a kernel that fills its operand and one that
// reads its result): it works on device buffers, as a kernel does.
bool is_device_call(const data_flow::DataFlowNode& node) {
    const auto* library = dynamic_cast<const data_flow::LibraryNode*>(&node);
    if (library == nullptr) {
        return false;
    }
    const std::string& implementation = library->implementation_type().value();
    return implementation == cuda::ImplementationType_CUDAWithoutTransfers.value() ||
           implementation == rocm::ImplementationType_ROCMWithoutTransfers.value();
}

void record_block(scf::Block& block, std::size_t position, Body& body) {
    data_flow::DataFlowGraph& graph = block.dataflow();
    for (data_flow::AccessNode* access : graph.data_nodes()) {
        bool other = false;
        bool writes = false;
        bool device = false;
        for (const data_flow::Memlet& memlet : graph.out_edges(*access)) {
            device = device || is_device_call(memlet.dst());
            other = other || !(is_gpu_transfer(memlet.dst()) || is_device_call(memlet.dst()));
        }
        for (const data_flow::Memlet& memlet : graph.in_edges(*access)) {
            if (memlet.is_dst_write() && !is_gpu_transfer(memlet.src())) {
                body.repointed.insert(access->data());
            }
            device = device || is_device_call(memlet.src());
            writes = writes || !(is_gpu_transfer(memlet.src()) || is_device_call(memlet.src()));
        }
        if (device) {
            std::vector<std::size_t>& positions = body.nested_uses[access->data()];
            if (positions.empty() || positions.back() != position) {
                positions.push_back(position);
            }
            body.device_calls.insert(position);
        }
        if (other || writes) {
            std::vector<std::size_t>& positions = body.block_used[access->data()];
            if (positions.empty() || positions.back() != position) {
                positions.push_back(position);
            }
        }
        if (writes) {
            body.block_written.insert(access->data());
        }
    }
    for (data_flow::LibraryNode* library : graph.library_nodes()) {
        auto* node = dynamic_cast<GPUDataOffloadingNode*>(library);
        if (node == nullptr) {
            continue;
        }
        Transfer transfer{&block, node, position, "", ""};
        for (const data_flow::Memlet& memlet : graph.in_edges(*node)) {
            if (const auto* access = dynamic_cast<const data_flow::AccessNode*>(&memlet.src())) {
                (memlet.dst_conn() == "_hst" ? transfer.host : transfer.device) = access->data();
            }
        }
        for (const data_flow::Memlet& memlet : graph.out_edges(*node)) {
            if (const auto* access = dynamic_cast<const data_flow::AccessNode*>(&memlet.dst())) {
                transfer.device = access->data();
            }
        }
        body.transfers.push_back(transfer);
    }
}

Body record_body(analysis::Users& users, scf::Sequence& sequence) {
    Body body;
    for (std::size_t i = 0; i < sequence.size(); ++i) {
        body.children.push_back(&sequence.at(i));
        if (auto* block = dynamic_cast<scf::Block*>(&sequence.at(i))) {
            record_block(*block, i, body);
            continue;
        }
        std::set<std::string> seen;
        for (analysis::User* use : analysis::UsersView(users, sequence.at(i)).uses()) {
            if (seen.insert(use->container()).second) {
                body.nested_uses[use->container()].push_back(i);
            }
        }
    }
    return body;
}

// The mirrors of each host array, by host name, in the order of their allocations.
std::map<std::string, std::vector<Mirror>> mirrors_by_host(const Body& body) {
    std::map<std::string, Mirror> by_device;
    std::vector<std::string> order;
    for (const Transfer& transfer : body.transfers) {
        Mirror& mirror = by_device[transfer.device];
        if (mirror.device.empty()) {
            mirror.device = transfer.device;
            order.push_back(transfer.device);
        }
        const GPUDataOffloadingNode& node = *transfer.node;
        const bool allocates = node.is_alloc() && !node.is_d2h();
        const bool releases = node.is_free() && !node.is_h2d();
        const Transfer*& slot = allocates ? mirror.alloc : mirror.release;
        mirror.malformed = mirror.malformed || (!allocates && !releases) || slot != nullptr;
        slot = &transfer;
    }
    std::map<std::string, std::vector<Mirror>> result;
    for (const std::string& device : order) {
        Mirror& mirror = by_device[device];
        // An allocation without a copy in names its host array only in its copy back.
        std::string host = mirror.alloc != nullptr ? mirror.alloc->host : "";
        if (host.empty() && mirror.release != nullptr && mirror.release->node->is_d2h()) {
            host = mirror.release->host;
        }
        result[host].push_back(mirror);
    }
    return result;
}

// The mirror is one kernel's, in the loop alone: an allocating copy in, later a release of the same host
// array, uses in between only by children that are loops, and none outside the loop.
bool mirror_is_plain(const Mirror& mirror, const std::string& host, const Body& body, analysis::Users& users,
                     const scf::StructuredLoop& loop) {
    if (mirror.malformed || mirror.alloc == nullptr || mirror.release == nullptr || host.empty() ||
        (mirror.alloc->node->is_h2d() && mirror.alloc->host != host) ||
        mirror.alloc->position >= mirror.release->position ||
        (mirror.release->node->is_d2h() && mirror.release->host != host) ||
        body.block_used.count(mirror.device) > 0 ||
        typeid(*mirror.alloc->node) != typeid(*mirror.release->node)) {
        return false;
    }
    if (const auto found = body.nested_uses.find(mirror.device); found != body.nested_uses.end()) {
        for (const std::size_t position : found->second) {
            if (position <= mirror.alloc->position || position >= mirror.release->position ||
                (dynamic_cast<const scf::StructuredLoop*>(body.children[position]) == nullptr &&
                 body.device_calls.count(position) == 0)) {
                return false;
            }
        }
    }
    for (const analysis::User* use : users.uses(mirror.device)) {
        if (!analysis::Users::lies_inside(*use, loop)) {
            return false;
        }
    }
    return true;
}

// No symbol of a size is the loop's variable or assigned inside the loop: the copies before and after it
// take the sizes the kernels' copies had inside.
bool fixed_in_loop(const sym::Expression& expression, const analysis::UsersView& view,
                   const scf::StructuredLoop& loop) {
    for (const sym::Symbol& symbol : sym::atoms(expression)) {
        if (symbol->get_name() == loop.indvar()->get_name() || !view.writes(symbol->get_name()).empty()) {
            return false;
        }
    }
    return true;
}

bool sizes_fixed_in_loop(const std::vector<Mirror>& mirrors, const analysis::UsersView& view,
                         const scf::StructuredLoop& loop) {
    for (const Mirror& mirror : mirrors) {
        for (const Transfer* transfer : {mirror.alloc, mirror.release}) {
            if (!transfer->node->size().is_null() && !fixed_in_loop(transfer->node->size(), view, loop)) {
                return false;
            }
        }
    }
    return true;
}

// The host arrays whose mirrors all qualify and whose host pointer the loop uses only through them.
std::map<std::string, std::vector<Mirror>> hoistable(const Body& body, analysis::Users& users,
                                                     scf::StructuredLoop& loop) {
    const analysis::UsersView view(users, loop);
    std::map<std::string, std::vector<Mirror>> result;
    for (auto& [host, mirrors] : mirrors_by_host(body)) {
        bool plain = !host.empty() && body.nested_uses.count(host) == 0 && body.repointed.count(host) == 0;
        for (std::size_t i = 0; plain && i < mirrors.size(); ++i) {
            const auto& allocation = *mirrors[i].alloc->node;
            const auto& first_allocation = *mirrors.front().alloc->node;
            plain = mirror_is_plain(mirrors[i], host, body, users, loop) &&
                    (i == 0 || mirrors[i - 1].release->position < mirrors[i].alloc->position) &&
                    typeid(allocation) == typeid(first_allocation);
        }
        // A block of host code that touches the array holds none of its copies.
        if (const auto touched = body.block_used.find(host); plain && touched != body.block_used.end()) {
            for (const Mirror& mirror : mirrors) {
                for (const std::size_t position : touched->second) {
                    plain =
                        plain && position != mirror.alloc->position && position != mirror.release->position;
                }
            }
        }
        if (plain && sizes_fixed_in_loop(mirrors, view, loop)) {
            result.emplace(host, std::move(mirrors));
        }
    }
    return result;
}

// The containers the uses may reach, the name itself included; false where a pointer of unknown target
// reaches them.
bool origins_of(analysis::Users& users, analysis::ReferenceAnalysis& references,
                const analysis::UsersView& view, const std::string& name, std::set<std::string>& origins) {
    origins.insert(name);
    std::set<const analysis::User*> seen;
    return analysis::collect_reference_origins(users, references, view.uses(name), origins, seen);
}

// Drops the arrays that may share a buffer with another pointer the loop uses: their host copies would no
// longer see each other's writes between the kernels.
void drop_shared_buffers(analysis::AnalysisManager& manager, const StructuredKREL& function,
                         scf::StructuredLoop& loop, std::map<std::string, std::vector<Mirror>>& arrays) {
    auto& users = manager.get<analysis::Users>();
    auto& references = manager.get<analysis::ReferenceAnalysis>();
    const analysis::UsersView view(users, loop);
    std::map<std::string, std::set<std::string>> origins;
    bool unknown = false;
    for (const std::string& name : view.all_containers_in_order()) {
        const types::IType* type = function.find_type(name);
        if (type != nullptr && type->type_id() == types::TypeID::Pointer) {
            unknown = !origins_of(users, references, view, name, origins[name]) || unknown;
        }
    }
    for (auto array = arrays.begin(); array != arrays.end();) {
        std::set<std::string> own_devices;
        for (const Mirror& mirror : array->second) {
            own_devices.insert(mirror.device);
        }
        bool shared = unknown;
        for (const auto& [name, reach] : origins) {
            if (name == array->first || own_devices.count(name) > 0) {
                continue;
            }
            for (const std::string& origin : origins[array->first]) {
                shared = shared || reach.count(origin) > 0;
            }
        }
        array = shared ? arrays.erase(array) : std::next(array);
    }
}

// One allocation and copy in before the loop, one copy back (where a kernel wrote the array) and free after
// it, over the largest span of the kernels' copies; every kernel then works on the first one's buffer.
template <class Node>
void hoist(builder::StructuredKRELBuilder& builder, scf::Sequence& parent, scf::StructuredLoop& loop,
           const Body& body, const std::string& host, const std::vector<Mirror>& mirrors,
           const sym::Expression& runs) {
    const std::string device = mirrors.front().device;
    sym::Expression size;
    bool written = false;
    for (const Mirror& mirror : mirrors) {
        for (const Transfer* transfer : {mirror.alloc, mirror.release}) {
            const sym::Expression& span = transfer->node->size();
            if (!span.is_null()) {
                size = size.is_null() ? span : sym::max(size, span);
            }
        }
        written = written || mirror.release->node->is_d2h();
    }
    // A loop of no steps copies nothing: the caller's array may be shorter than any kernel's reach then.
    size = sym::mul(size, runs);
    const DebugInfo info = mirrors.front().alloc->node->debug_info();
    const sym::Expression device_id = mirrors.front().alloc->node->device_id();
    // Where every kernel writes all its span without reading it and the host never looks, the largest
    // span is written at every step before anything reads it: no copy in. Read before the kernels'
    // own copies below are cleared away with their nodes.
    const auto touched = body.block_used.find(host);
    bool fill = touched != body.block_used.end();
    for (const Mirror& mirror : mirrors) {
        fill = fill || mirror.alloc->node->is_h2d();
    }
    for (const Mirror& mirror : mirrors) {
        if (mirror.device != device) {
            if (const auto uses = body.nested_uses.find(mirror.device); uses != body.nested_uses.end()) {
                for (const std::size_t position : uses->second) {
                    body.children[position]->replace(sym::symbol(mirror.device), sym::symbol(device));
                }
            }
        }
        builder.clear_code_node_legacy(*mirror.alloc->block, *mirror.alloc->node);
        builder.clear_code_node_legacy(*mirror.release->block, *mirror.release->node);
    }
    const std::unique_ptr<types::IType> host_type = builder.subject().type(host).clone();
    const std::unique_ptr<types::IType> device_type = builder.subject().type(device).clone();
    scf::Block& before = builder.add_block_before(parent, loop, info);
    gpu::add_offloading_node<Node>(builder, before, fill ? host : device, device,
                                   fill ? DataTransferDirection::H2D : DataTransferDirection::NONE,
                                   BufferLifecycle::ALLOC, fill ? *host_type : *device_type, *device_type,
                                   info, size, device_id);
    scf::Block& after = builder.add_block_after(parent, loop, info);
    gpu::add_offloading_node<Node>(builder, after, written ? host : device, device,
                                   written ? DataTransferDirection::D2H : DataTransferDirection::NONE,
                                   BufferLifecycle::FREE, written ? *host_type : *device_type, *device_type,
                                   info, size, device_id);
    if (touched == body.block_used.end()) {
        return;
    }
    // Around each run of neighbouring host blocks that touch the array: the kernels' results come back
    // before it (where a kernel writes the array), the host's go out again after it (where the host
    // writes it).
    const std::vector<std::size_t>& positions = touched->second;
    for (std::size_t first = 0; first < positions.size();) {
        std::size_t last = first;
        while (last + 1 < positions.size() && positions[last + 1] == positions[last] + 1) {
            ++last;
        }
        if (written) {
            scf::Block& back = builder.add_block_before(loop.root(), *body.children[positions[first]], info);
            gpu::add_offloading_node<Node>(builder, back, host, device, DataTransferDirection::D2H,
                                           BufferLifecycle::NO_CHANGE, *host_type, *device_type, info, size,
                                           device_id);
        }
        if (body.block_written.count(host) > 0) {
            scf::Block& out = builder.add_block_after(loop.root(), *body.children[positions[last]], info);
            gpu::add_offloading_node<Node>(builder, out, host, device, DataTransferDirection::H2D,
                                           BufferLifecycle::NO_CHANGE, *host_type, *device_type, info, size,
                                           device_id);
        }
        first = last + 1;
    }
}

// The arrays of one loop whose copies left it.
std::size_t hoist_loop(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager,
                       scf::StructuredLoop& loop) {
    auto* parent = dynamic_cast<scf::Sequence*>(loop.get_parent());
    if (parent == nullptr || loop.schedule_type().category() != scf::ScheduleTypeCategory_None ||
        has_return(loop.root())) {
        return 0;
    }
    const sym::Expression trips = loop.num_iterations();
    auto& users = manager.get<analysis::Users>();
    if (trips.is_null() || !fixed_in_loop(trips, analysis::UsersView(users, loop), loop)) {
        return 0;
    }
    const sym::Expression runs = sym::min(sym::one(), trips);
    const Body body = record_body(users, loop.root());
    std::map<std::string, std::vector<Mirror>> arrays = hoistable(body, users, loop);
    if (arrays.empty()) {
        return 0;
    }
    drop_shared_buffers(manager, builder.subject(), loop, arrays);
    for (const auto& [host, mirrors] : arrays) {
        if (dynamic_cast<const cuda::CUDADataOffloadingNode*>(mirrors.front().alloc->node) != nullptr) {
            hoist<cuda::CUDADataOffloadingNode>(builder, *parent, loop, body, host, mirrors, runs);
        } else if (dynamic_cast<const rocm::ROCMDataOffloadingNode*>(mirrors.front().alloc->node) !=
                   nullptr) {
            hoist<rocm::ROCMDataOffloadingNode>(builder, *parent, loop, body, host, mirrors, runs);
        }
    }
    if (!arrays.empty()) {
        manager.invalidate_all();
    }
    return arrays.size();
}

}  // namespace

bool HostLoopResidencyPass::run_pass(builder::StructuredKRELBuilder& builder,
                                     analysis::AnalysisManager& manager) {
    std::vector<scf::StructuredLoop*> loops;
    bool returns = false;
    collect_for_loops(builder.subject().root(), loops, returns);
    std::size_t hoisted = 0;
    for (scf::StructuredLoop* loop : loops) {
        hoisted += hoist_loop(builder, manager, *loop);
    }
    return hoisted > 0;
}

}  // namespace krel::passes
