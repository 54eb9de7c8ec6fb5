// The Tenstorrent rules for moving the data of one offloaded region between host and device: one device
// buffer container per transfer argument, a TTDataOffloadingNode per pointer argument in a fresh block
// before the region (copy in with allocation, or allocate) and in a fresh block after it (copy out, or
// free), and the region renamed to the device containers. The data-offloading dispatcher later prints
// those nodes as buffer creation and host/device copies. TenstorrentTransform is built on it;
// expand_blas moves the inputs of a DOT node the same way (nothing in the system calls it).
//
// Device containers are "_tt_" + the host name. A container of that name is reused only when it is a
// Tenstorrent device buffer; any other (a user's "_tt_A" of type float*) is left alone and the device
// copy takes the next free name. A buffer that the region writes is copied in all the same unless the
// region is a map that writes every element of it over the whole transfer and reads none of it before
// writing it (tt_write_coverage.h): whole pages come back, and a page the device filled only in part would
// bring back garbage. The arguments analysis marks every argument as read, so what a map reads first is
// asked of the map itself; a region that is no map is copied in as the flags say.
#pragma once

#include <string>
#include <vector>

#include "krel/analysis/arguments_analysis.h"
#include "krel/ir/types/storage_type.h"
#include "krel/symbolic/symbolic.h"

namespace krel {
class PassReportConsumer;
}
namespace krel::builder {
class StructuredKRELBuilder;
}
namespace krel::analysis {
class AnalysisManager;
}
namespace krel::types {
class IType;
}
namespace krel::structured_control_flow {
class Block;
class ControlFlowNode;
class Sequence;
}  // namespace krel::structured_control_flow
namespace krel::math::blas {
class BLASNode;
}

namespace krel::tenstorrent {

// One pointer argument that lives in device memory while an offloaded region runs.
struct TransferArg {
    // padded_size is size rounded up to whole pages.
    TransferArg(std::string name, const types::IType& type, symbolic::Expression size,
                symbolic::Expression page_size, analysis::RegionArgument region);

    std::string name;
    // The argument's outer type; carried, not read by the expansion. Not owned.
    const types::IType* type;
    // Bytes moved between host and device.
    symbolic::Expression size;
    analysis::RegionArgument region;
    // Bytes of one device page.
    symbolic::Expression page_size;
    symbolic::Expression padded_size;
};

// The structure type of a Tenstorrent device buffer and the storage that marks it.
inline constexpr const char* kTenstorrentBufferType = "std::shared_ptr<tt::tt_metal::Buffer>";

// A container of this type is a Tenstorrent device buffer (the structure above in "Tenstorrent_DRAM").
bool is_tenstorrent_device_buffer(const types::IType& type);

class TenstorrentOffloadingExpansion {
public:
    // The handle is "tt_device", force_synchronous false, no report consumer; nothing is owned.
    TenstorrentOffloadingExpansion(builder::StructuredKRELBuilder& builder,
                                   analysis::AnalysisManager& analysis_manager,
                                   structured_control_flow::ControlFlowNode& node);
    virtual ~TenstorrentOffloadingExpansion() = default;

    // "Tenstorrent_Local", nothing allocated.
    virtual types::StorageType local_device_storage_type();
    // "Tenstorrent_DRAM" of `size` bytes, the page size as its argument.
    virtual types::StorageType global_device_storage_type(symbolic::Expression size,
                                                          symbolic::Expression page_size);
    // "_tt_".
    virtual std::string copy_prefix();

    void set_report(PassReportConsumer* report) { report_consumer_ = report; }
    std::string name() const { return "TenstorrentMovementExpansion"; }
    bool force_synchronous() const { return force_synchronous_; }
    // Every transfer node made afterwards blocks the host until it is done.
    void set_force_synchronous(bool force_synchronous) { force_synchronous_ = force_synchronous; }
    const std::string& device_handle() const { return device_handle_; }

    // The sequence that holds the node; InvalidKRELException naming the node when it has none.
    structured_control_flow::Sequence& require_parent_scope();
    // Blocks made once per expansion: allocate block, copy-in block, the node, copy-out block.
    structured_control_flow::Block* require_copy_in_block();
    structured_control_flow::Block* require_allocate_block();
    structured_control_flow::Block* require_copy_out_block();

    // One transfer node in `block` (connectors and edges as the node's direction and lifecycle need);
    // `node` gives its debug information. A name that is no container fails as Function::type does,
    // before anything is added.
    void copy_to_device(builder::StructuredKRELBuilder& builder,
                        structured_control_flow::ControlFlowNode& node, std::string host, std::string device,
                        symbolic::Expression size, symbolic::Expression page_size,
                        structured_control_flow::Block& block);
    void copy_to_device_with_allocation(builder::StructuredKRELBuilder& builder,
                                        structured_control_flow::ControlFlowNode& node, std::string host,
                                        std::string device, symbolic::Expression size,
                                        structured_control_flow::Block& block,
                                        symbolic::Expression page_size);
    void copy_from_device(builder::StructuredKRELBuilder& builder,
                          structured_control_flow::ControlFlowNode& node,
                          structured_control_flow::Block& block, std::string host, std::string device,
                          symbolic::Expression size, symbolic::Expression page_size);
    void allocate_device_arg(builder::StructuredKRELBuilder& builder,
                             structured_control_flow::ControlFlowNode& node,
                             structured_control_flow::Block& block, std::string host, std::string device,
                             symbolic::Expression size, symbolic::Expression page_size);
    // The FREE node carries no size.
    void deallocate_device_arg(builder::StructuredKRELBuilder& builder,
                               structured_control_flow::ControlFlowNode& node,
                               structured_control_flow::Block& block, std::string device,
                               symbolic::Expression size, symbolic::Expression page_size);

    // The whole data movement of the node, in four passes over the arguments in vector order: device
    // containers (for every argument), copy-in blocks in argument order before the node, the node renamed
    // to the device containers, copy-out blocks after it (so in reverse argument order). The parent scope
    // and every host container are checked before anything changes.
    void create_offloaded_memory_handling(std::vector<TransferArg>& args);

    // Moves x and y of a DOT node to the device and marks it "TENSTORRENT_WithoutTransfers". Another
    // BLAS node is reported ("Unsupported BLAS operation: <code>") and left alone; an input on any
    // connector but "__x" and "__y" raises InvalidKRELException "DotNode has unexpected input: <conn>"
    // before anything changes.
    void expand_blas(math::blas::BLASNode& node);

protected:
    builder::StructuredKRELBuilder& builder_;
    analysis::AnalysisManager& analysis_manager_;
    structured_control_flow::ControlFlowNode& node_;

private:
    // The device container of each argument: "_tt_" + name when it is free or already a device buffer,
    // else the next free name after it.
    std::string device_container_name(const std::string& host);
    // Whether the node writes every element of the buffer over the whole transfer.
    bool may_skip_copy_in(const TransferArg& arg);
    // Whether the device buffer must start with the host's data: an input that is no output, or an output
    // the node may leave alone somewhere or read before it writes it.
    bool needs_copy_in(const TransferArg& arg);

    std::string device_handle_ = "tt_device";
    bool force_synchronous_ = false;
    PassReportConsumer* report_consumer_ = nullptr;
    structured_control_flow::Sequence* parent_scope_ = nullptr;
    structured_control_flow::Block* copy_in_block_ = nullptr;
    structured_control_flow::Block* allocate_block_ = nullptr;
    structured_control_flow::Block* copy_out_block_ = nullptr;
};

}  // namespace krel::tenstorrent
