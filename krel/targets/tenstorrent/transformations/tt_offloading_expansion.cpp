/*
 * Surrounds a node with the transfer nodes that connect host containers to their device buffers.
 * create_offloaded_memory_handling drives the work: it settles the device containers, puts an
 * allocation, with or without a copy in, before the node, renames the pointers inside the node,
 * and adds the closing transfers behind it. expand_blas builds the arguments of a dot product and
 * takes the same path before it switches the node's implementation. The copy, allocate and
 * deallocate methods differ only in the direction and lifecycle they hand to add_transfer_node,
 * which does the wiring.
 */
#include "krel/targets/tenstorrent/transformations/tt_offloading_expansion.h"

#include <utility>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/structure.h"
#include "krel/ir/types/type_utilities.h"
#include "krel/library_nodes/blas/dot_node.h"
#include "krel/passes/primitive_width.h"
#include "krel/targets/tenstorrent/tenstorrent_vocabulary.h"
#include "krel/targets/tenstorrent/transformations/tt_write_coverage.h"
#include "krel/targets/tenstorrent/tt_data_offloading_node.h"
#include "krel/transformations/loop_legality.h"
#include "krel/transformations/pass_report_consumer.h"
#include "symcore/functions.h"

namespace krel::tenstorrent {

namespace {

namespace scf = structured_control_flow;
namespace sym = symbolic;
using offloading::BufferLifecycle;
using offloading::DataTransferDirection;

// What one transfer node is: its step, and the containers it connects. A copy reads both pointers; only
// an allocation produces the device pointer.
struct TransferStep {
    DataTransferDirection direction;
    BufferLifecycle lifecycle;
    // Null for a free, which needs no size.
    sym::Expression size;
    std::string host;  // empty when the host side is not connected
    std::string device;
};

// Derives the wiring from direction and lifecycle. H2D with ALLOC reads the host pointer and
// writes the device pointer; H2D or D2H with NO_CHANGE reads both; NONE with ALLOC only writes the
// device pointer, and NONE with FREE only reads it. The host pointer is an input even for D2H,
// because the node writes through it and leaves the pointer itself unchanged.
void add_transfer_node(builder::StructuredKRELBuilder& builder, const scf::ControlFlowNode& node,
                       scf::Block& block, const TransferStep& step, bool blocking,
                       const std::string& device_handle, const sym::Expression& page_size) {
    const Function& function = builder.subject();
    const bool host_input = step.direction != DataTransferDirection::NONE;
    const bool device_output = step.lifecycle == BufferLifecycle::ALLOC;
    // Never true together with device_output, so the block gets at most one access to the device
    // container.
    const bool device_input =
        (step.direction != DataTransferDirection::NONE && !device_output) ||
        (step.direction == DataTransferDirection::NONE && step.lifecycle == BufferLifecycle::FREE);
    // Both lookups come first: a missing container fails before the block gains anything.
    const types::IType* host_type = host_input ? &function.type(step.host) : nullptr;
    const types::IType& device_type = function.type(step.device);
    const DebugInfo debug_info = node.debug_info();

    data_flow::AccessNode* host_access = host_input ? &builder.add_access(block, step.host) : nullptr;
    data_flow::AccessNode* device_in = device_input ? &builder.add_access(block, step.device) : nullptr;
    data_flow::AccessNode* device_out = device_output ? &builder.add_access(block, step.device) : nullptr;
    auto& transfer = builder.add_library_node<TTDataOffloadingNode>(
        block, debug_info, step.direction, step.lifecycle, step.size, blocking, device_handle, page_size, 0);
    if (host_access != nullptr) {
        builder.add_computational_memlet(block, *host_access, transfer, "_hst", {}, *host_type);
    }
    // Both device edges use the connector "_dev"; whether the pointer is read or produced shows
    // only in the direction of the edge.
    if (device_in != nullptr) {
        builder.add_computational_memlet(block, *device_in, transfer, "_dev", {}, device_type);
    }
    if (device_out != nullptr) {
        builder.add_computational_memlet(block, transfer, "_dev", *device_out, {}, device_type);
    }
}

// A loop up to a bound S runs max(0, S) times: the bound, when the count (or a size floored the same way)
// has that form. A transfer of S elements moves nothing when S is not positive, so the loop then covers it
// as well.
sym::Expression count_of_nonnegative(const sym::Expression& iterations) {
    // Opens only a max of two arguments, one of them zero, on whichever side it stands: max(0, N)
    // gives N, while max(N, 4) and max(0, N, M) come back as they are. The expression must not be
    // null, which may_skip_copy_in tests before it calls.
    if (!symcore::is_a<symcore::Max>(*iterations) || iterations->get_args().size() != 2) {
        return iterations;
    }
    const symcore::vec_basic bounds = iterations->get_args();
    if (sym::eq(bounds[0], sym::zero())) {
        return bounds[1];
    }
    return sym::eq(bounds[1], sym::zero()) ? bounds[0] : iterations;
}

}  // namespace

// Keeps the address of the type, which must therefore outlive the argument. The parameters size
// and page_size have been moved from by the time the padded size is formed, hence this->; the
// header must declare both members before padded_size, since members are initialized in the order
// of declaration. The padding rounds up to whole pages: 5000 bytes with pages of 4096 give 2
// pages, so 8192.
TransferArg::TransferArg(std::string name, const types::IType& type, sym::Expression size,
                         sym::Expression page_size, analysis::RegionArgument region)
    : name(std::move(name)), type(&type), size(std::move(size)), region(region),
      page_size(std::move(page_size)),
      padded_size(sym::mul(sym::divide_ceil(this->size, this->page_size), this->page_size)) {}

// The type id is tested first because the cast to Structure depends on it. Storage is compared by
// name only, so a buffer of any size or page size is recognized.
bool is_tenstorrent_device_buffer(const types::IType& type) {
    return type.type_id() == types::TypeID::Structure &&
           static_cast<const types::Structure&>(type).name() == kTenstorrentBufferType &&
           type.storage_type().value() == StorageType_Tenstorrent_DRAM.value();
}

TenstorrentOffloadingExpansion::TenstorrentOffloadingExpansion(builder::StructuredKRELBuilder& builder,
                                                               analysis::AnalysisManager& analysis_manager,
                                                               scf::ControlFlowNode& node)
    : builder_(builder), analysis_manager_(analysis_manager), node_(node) {}

types::StorageType TenstorrentOffloadingExpansion::local_device_storage_type() {
    return types::StorageType(StorageType_Tenstorrent_Local.value(), sym::Expression(),
                              types::AllocationType::Unmanaged, types::AllocationType::Unmanaged,
                              sym::Expression());
}

// The size and the page size travel with the type, the page size in the storage type's last
// argument, so each device container records its own layout.
types::StorageType TenstorrentOffloadingExpansion::global_device_storage_type(sym::Expression size,
                                                                              sym::Expression page_size) {
    return types::StorageType(StorageType_Tenstorrent_DRAM.value(), std::move(size),
                              types::AllocationType::Unmanaged, types::AllocationType::Unmanaged,
                              std::move(page_size));
}

std::string TenstorrentOffloadingExpansion::copy_prefix() {
    return std::string(TENSTORRENT_DEVICE_CONTAINER_PREFIX);
}

// Finds the sequence that holds the node and remembers it, so the node must not move to another
// parent while this object is in use. It throws without having changed anything, which lets
// create_offloaded_memory_handling call it early as a mere check.
scf::Sequence& TenstorrentOffloadingExpansion::require_parent_scope() {
    if (parent_scope_ == nullptr) {
        scf::ControlFlowNode* parent = node_.get_parent();
        if (parent == nullptr || parent->element_type() != ElementType_Sequence) {
            throw InvalidKRELException(name() + ": element " + std::to_string(node_.element_id()) +
                                       " does not sit directly in a sequence");
        }
        parent_scope_ = static_cast<scf::Sequence*>(parent);
    }
    return *parent_scope_;
}

// Made on the first request and handed out again afterwards, so that several transfers can share
// one block.
scf::Block* TenstorrentOffloadingExpansion::require_copy_in_block() {
    if (copy_in_block_ == nullptr) {
        copy_in_block_ = &builder_.add_block_before(require_parent_scope(), node_, node_.debug_info());
    }
    return copy_in_block_;
}

// Anchored to the copy-in block and not to the node, which gives the order allocate, copy in, node
// whichever of the two blocks is asked for first. Asking for this block therefore creates the
// copy-in block as well.
scf::Block* TenstorrentOffloadingExpansion::require_allocate_block() {
    if (allocate_block_ == nullptr) {
        scf::Block& copy_in = *require_copy_in_block();
        allocate_block_ = &builder_.add_block_before(require_parent_scope(), copy_in, node_.debug_info());
    }
    return allocate_block_;
}

// Made once, like the copy-in block, but placed behind the node.
scf::Block* TenstorrentOffloadingExpansion::require_copy_out_block() {
    if (copy_out_block_ == nullptr) {
        copy_out_block_ = &builder_.add_block_after(require_parent_scope(), node_, node_.debug_info());
    }
    return copy_out_block_;
}

// Fills a buffer that already exists: the device pointer is read, so an allocation must have run
// before this block.
void TenstorrentOffloadingExpansion::copy_to_device(builder::StructuredKRELBuilder& builder,
                                                    scf::ControlFlowNode& node, std::string host,
                                                    std::string device, sym::Expression size,
                                                    sym::Expression page_size, scf::Block& block) {
    add_transfer_node(builder, node, block,
                      {DataTransferDirection::H2D, BufferLifecycle::NO_CHANGE, std::move(size),
                       std::move(host), std::move(device)},
                      force_synchronous_, device_handle_, page_size);
}

// Allocates and fills in one node, so the device pointer is its output and no separate allocation
// may precede it for the same buffer.
void TenstorrentOffloadingExpansion::copy_to_device_with_allocation(builder::StructuredKRELBuilder& builder,
                                                                    scf::ControlFlowNode& node,
                                                                    std::string host, std::string device,
                                                                    sym::Expression size, scf::Block& block,
                                                                    sym::Expression page_size) {
    add_transfer_node(builder, node, block,
                      {DataTransferDirection::H2D, BufferLifecycle::ALLOC, std::move(size), std::move(host),
                       std::move(device)},
                      force_synchronous_, device_handle_, page_size);
}

// Leaves the lifecycle of the device buffer unchanged and reads both pointers.
void TenstorrentOffloadingExpansion::copy_from_device(builder::StructuredKRELBuilder& builder,
                                                      scf::ControlFlowNode& node, scf::Block& block,
                                                      std::string host, std::string device,
                                                      sym::Expression size, sym::Expression page_size) {
    add_transfer_node(builder, node, block,
                      {DataTransferDirection::D2H, BufferLifecycle::NO_CHANGE, std::move(size),
                       std::move(host), std::move(device)},
                      force_synchronous_, device_handle_, page_size);
}

// Reserves the buffer without moving data, so the host name is not used and its contents are
// undefined until the node writes them.
void TenstorrentOffloadingExpansion::allocate_device_arg(builder::StructuredKRELBuilder& builder,
                                                         scf::ControlFlowNode& node, scf::Block& block,
                                                         std::string /*host*/, std::string device,
                                                         sym::Expression size, sym::Expression page_size) {
    add_transfer_node(
        builder, node, block,
        {DataTransferDirection::NONE, BufferLifecycle::ALLOC, std::move(size), "", std::move(device)},
        force_synchronous_, device_handle_, page_size);
}

// The free needs only the device pointer; the size is ignored and the node gets a null one.
void TenstorrentOffloadingExpansion::deallocate_device_arg(builder::StructuredKRELBuilder& builder,
                                                           scf::ControlFlowNode& node, scf::Block& block,
                                                           std::string device, sym::Expression /*size*/,
                                                           sym::Expression page_size) {
    add_transfer_node(
        builder, node, block,
        {DataTransferDirection::NONE, BufferLifecycle::FREE, sym::Expression(), "", std::move(device)},
        force_synchronous_, device_handle_, page_size);
}

// For a host container A the first choice is "_tt_A". It is returned when the name is unused, and
// also when it already belongs to a device buffer, which is then shared; only a container of
// another kind under that name leads to a fresh one. The caller must thus test whether the name
// exists before adding a container.
std::string TenstorrentOffloadingExpansion::device_container_name(const std::string& host) {
    const std::string name = copy_prefix() + host;
    const Function& function = builder_.subject();
    if (!function.exists(name) || is_tenstorrent_device_buffer(function.type(name))) {
        return name;
    }
    return builder_.find_new_name(name);
}

// True only when the loop is shown to overwrite every element that is copied back. Each doubt
// answers false, which costs a needless copy but keeps the host data intact.
bool TenstorrentOffloadingExpansion::may_skip_copy_in(const TransferArg& arg) {
    if (!transformations::is_structured_loop(node_) || arg.type == nullptr) {
        return false;
    }
    auto& loop = static_cast<scf::StructuredLoop&>(node_);
    // The count is compared with the size below, and that says something about the elements
    // reached only for a loop that starts at 0 and steps by 1: starting at 1 would leave element 0
    // unwritten.
    if (!writes_every_element(loop, arg.name) || !sym::eq(loop.init(), sym::zero()) ||
        loop.stride().is_null() || !sym::eq(loop.stride(), sym::one())) {
        return false;
    }
    // The map must also reach every element that comes back: a larger buffer's tail would be garbage.
    const sym::Expression iterations = loop.num_iterations();
    const sym::Expression element = types::get_contiguous_element_size(*arg.type, true);
    if (iterations.is_null() || element.is_null() || arg.size.is_null()) {
        return false;
    }
    // The plan floors a transfer's size at 0 as a count is floored: compare the two where positive.
    const sym::Expression moved = count_of_nonnegative(arg.size);
    // With 4-byte elements, a count of max(0, N) and a size of 4*N, the first comparison fails and
    // the second compares N*4 with 4*N and holds. A size of max(0, 4*N) is opened to 4*N and
    // matches too. With a size of 4*(N + 1) neither holds, so the last element keeps its host
    // value through the copy in.
    return sym::eq(sym::mul(iterations, element), arg.size) ||
           sym::eq(sym::mul(count_of_nonnegative(iterations), element), moved);
}

// An argument that is only read is copied in, and one neither read nor written is merely
// allocated. An output is copied in even if the node never reads it, because the copy back returns
// the whole buffer and would otherwise put undefined data over elements the node did not write.
bool TenstorrentOffloadingExpansion::needs_copy_in(const TransferArg& arg) {
    if (!arg.region.is_output) {
        return arg.region.is_input;
    }
    if (!may_skip_copy_in(arg)) {
        return true;
    }
    // The cast holds because may_skip_copy_in has just returned true, which it does only for a
    // structured loop. A full overwrite does not help an element that is read before it is
    // written, so that case still needs the host data.
    return arg.region.is_input &&
           reads_before_writing(static_cast<const scf::StructuredLoop&>(node_), arg.name);
}

// The caller's arguments are only read here. Those that are no pointers get no transfer and are
// not renamed.
void TenstorrentOffloadingExpansion::create_offloaded_memory_handling(std::vector<TransferArg>& args) {
    // Everything that can refuse is asked before the first change.
    const Function& function = builder_.subject();
    bool moves_pointers = false;
    for (const TransferArg& arg : args) {
        if (arg.region.is_ptr) {
            // Called for its failure on a missing container; the result is dropped.
            function.type(arg.name);
            moves_pointers = true;
        }
    }
    if (moves_pointers) {
        require_parent_scope();
    }

    // Holds one name for each argument, pointer or not, so that devices[k] belongs to args[k] in
    // the loops below.
    std::vector<std::string> devices;
    devices.reserve(args.size());
    for (const TransferArg& arg : args) {
        std::string device = device_container_name(arg.name);
        if (!function.exists(device)) {
            // The container is declared with the size rounded up to whole pages, while the
            // transfers below are given the exact size.
            const types::Structure buffer(global_device_storage_type(arg.padded_size, arg.page_size), 0, "",
                                          kTenstorrentBufferType);
            builder_.add_container(device, buffer, false, false);
        }
        devices.push_back(std::move(device));
    }
    for (std::size_t k = 0; k < args.size(); ++k) {
        const TransferArg& arg = args[k];
        if (!arg.region.is_ptr) {
            continue;
        }
        // Each block goes directly before the node, so the blocks stand in the order of the
        // arguments and all run before it.
        scf::Block& block = builder_.add_block_before(require_parent_scope(), node_, node_.debug_info());
        if (needs_copy_in(arg)) {
            copy_to_device_with_allocation(builder_, node_, arg.name, devices[k], arg.size, block,
                                           arg.page_size);
        } else {
            allocate_device_arg(builder_, node_, block, arg.name, devices[k], arg.size, arg.page_size);
        }
    }
    for (std::size_t k = 0; k < args.size(); ++k) {
        if (args[k].region.is_ptr) {
            // Only the node itself is rewritten. The transfer blocks lie outside it and keep the
            // host names, which they need to reach the host data.
            node_.replace(sym::symbol(args[k].name), sym::symbol(devices[k]));
        }
    }
    for (std::size_t k = 0; k < args.size(); ++k) {
        const TransferArg& arg = args[k];
        if (!arg.region.is_ptr) {
            continue;
        }
        // Each block goes directly behind the node and so in front of those added earlier: for
        // arguments A and B the order is node, B, A.
        scf::Block& block = builder_.add_block_after(require_parent_scope(), node_, node_.debug_info());
        if (arg.region.is_output) {
            copy_from_device(builder_, node_, block, arg.name, devices[k], arg.size, arg.page_size);
        } else {
            deallocate_device_arg(builder_, node_, block, devices[k], arg.size, arg.page_size);
        }
    }
}

// Handles dot products only; another operation is reported as impossible and left unchanged. The
// BLAS node must lie inside the node this expansion was built for, since the renaming of the
// pointers covers just that one.
void TenstorrentOffloadingExpansion::expand_blas(math::blas::BLASNode& node) {
    auto* dot = dynamic_cast<math::blas::DotNode*>(&node);
    if (dot == nullptr) {
        if (report_consumer_ != nullptr) {
            report_consumer_->report_impossible(name(), "Unsupported BLAS operation: " + node.code().value());
        }
        return;
    }
    // Sizes are in bytes and a page holds 1024 elements: 32-bit values give an element of 4 and a
    // page of 4096, 64-bit values 8 and 8192.
    const sym::Expression element = sym::integer(passes::primitive_bit_width(node.scalar_primitive()) / 8);
    const sym::Expression page_size = sym::mul(element, sym::integer(1024));
    std::vector<TransferArg> args;
    const data_flow::DataFlowGraph& graph = node.get_parent();
    for (const data_flow::Memlet& memlet : graph.in_edges(node)) {
        // The inputs are all checked while the arguments are gathered, so a malformed node throws
        // before the program is changed.
        if (memlet.dst_conn() != "__x" && memlet.dst_conn() != "__y") {
            throw InvalidKRELException("DotNode has unexpected input: " + memlet.dst_conn());
        }
        if (memlet.src().element_type() != ElementType_AccessNode) {
            throw InvalidKRELException("DotNode input " + memlet.dst_conn() +
                                       " does not come from a container");
        }
        const auto& source = static_cast<const data_flow::AccessNode&>(memlet.src());
        // Each vector moves n elements: for n = 100 and 4-byte values 400 bytes, which the
        // argument pads to one page of 4096.
        args.emplace_back(source.data(), memlet.base_type(), sym::mul(dot->n(), element), page_size,
                          analysis::RegionArgument{true, true, false, false, true});
    }
    if (report_consumer_ != nullptr) {
        report_consumer_->report_possible(name());
    }
    create_offloaded_memory_handling(args);
    // Set once the transfers stand as nodes of their own around the node, which is what the chosen
    // implementation relies on, as it brings none itself.
    node.implementation_type() = ImplementationType_Tenstorrent_WithoutTransfers;
    if (report_consumer_ != nullptr) {
        report_consumer_->report_applied(name(), nlohmann::json());
    }
}

}  // namespace krel::tenstorrent
