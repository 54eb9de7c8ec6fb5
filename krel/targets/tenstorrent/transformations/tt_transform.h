// Moves one parallel map onto a Tenstorrent device, in two stages. The plan (try_create_transform_plan)
// only examines the map: unit stride from zero, every pointer argument accessed one-dimensionally by the
// map's own induction variable, buffers of 32-bit elements (Int32, UInt32, Float), scalar arguments of at
// most 32 bits that are no 16-bit floats, known sizes, a body that the combined kernel can hold (nothing
// it calls that the kernel lacks, tt_kernel_body.h) and a map that the tiling accepts; it lists what has
// to move. Applying a plan puts the device buffers and their copies around the map (the offloading
// expansion) and splits the map into a "TENSTORRENT_Dev" map over tiles of 1024 iterations around the map
// itself, which becomes the "TENSTORRENT" per-core map. The map dispatcher writes the kernels of the
// outer map.
//
// Refusals go to the report consumer and are never thrown; every refusal and every misuse leaves the IR
// unchanged. The transform has no from_json and no replay row: its scheduler records nothing.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "krel/targets/tenstorrent/transformations/tt_offloading_expansion.h"
#include "krel/transformations/offload_transform.h"

namespace krel::structured_control_flow {
class StructuredLoop;
}

namespace krel::tenstorrent {

// A non-pointer argument of the map, passed to the kernel in a 32-bit runtime argument.
struct ScalarArg {
    // Always a Scalar; owned by the function.
    const types::IType* type;
    std::string name;
};

// What one offloaded map moves. Refers to types of the function: valid only while the IR is unchanged.
struct TransformPlan {
    // One per pointer argument, in name order.
    std::vector<TransferArg> transfer_args;
    // One per other argument, in name order.
    std::vector<ScalarArg> scalar_args;
    // The map's own containers, sorted by name so that the kernel text is the same on every run.
    std::vector<std::string> locals;
    std::uint32_t tile_size = 1024;
};

class TenstorrentTransform : public transformations::OffloadTransform, public TenstorrentOffloadingExpansion {
public:
    // The map is the loop to offload; allow_dynamic_sizes goes to the argument-size queries.
    TenstorrentTransform(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager,
                         structured_control_flow::StructuredLoop& map, bool allow_dynamic_sizes);

    // Also the expansion's consumer.
    void set_report(PassReportConsumer* report) override;
    std::string name() const override { return "TenstorrentTransform"; }

    // The plan, or null after the reason went to the report consumer. Changes no IR, only fills
    // analysis caches; does not test the loop's kind. std::invalid_argument "Invalid primitive type" for a
    // type outside the enumeration.
    std::unique_ptr<TransformPlan> try_create_transform_plan(builder::StructuredKRELBuilder& builder,
                                                             analysis::AnalysisManager& analysis_manager);
    // InvalidTransformationDescriptionException "TenstorrentTransform: can only offload Map nodes." for
    // any other loop; otherwise whether there is a plan.
    bool can_be_applied(builder::StructuredKRELBuilder& builder,
                        analysis::AnalysisManager& analysis_manager) override;
    // Applies a plan of this transform's map on the IR it was computed on; the map test of
    // can_be_applied is made first.
    void apply_plan(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager,
                    std::unique_ptr<TransformPlan> plan);
    // InvalidTransformationException "TenstorrentTransform: the map cannot be offloaded" when there is no
    // plan, with the IR unchanged.
    void apply(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager) override;
    // False, with the IR unchanged, when there is no plan.
    bool try_apply(builder::StructuredKRELBuilder& builder,
                   analysis::AnalysisManager& analysis_manager) override;
    // "transformation_type", "subgraph" {"0": {"element_id", "type": "map"}} and "parameters"
    // {"force_synchronous", "allow_dynamic_sizes"}.
    void to_json(nlohmann::json& j) const override;

    // The offload hooks. The one-argument global storage and add_device_buffer raise std::runtime_error
    // "Global memory always requires page size on Tenstorrent": device buffers take the expansion's form.
    types::StorageType local_device_storage_type() override;
    types::StorageType global_device_storage_type(symbolic::Expression size) override;
    using TenstorrentOffloadingExpansion::global_device_storage_type;
    structured_control_flow::ScheduleType transformed_schedule_type() override;
    std::string copy_prefix() override;
    // An empty block before `block`, which must be a child of the function's root sequence.
    void setup_device(builder::StructuredKRELBuilder& builder,
                      structured_control_flow::Block& block) override;
    void teardown_device(builder::StructuredKRELBuilder& builder,
                         structured_control_flow::Block& block) override;
    void add_device_buffer(builder::StructuredKRELBuilder& builder, std::string host, std::string device,
                           symbolic::Expression size) override;
    // These pass on to the expansion's operations of the same name with the map as node; the auxiliary
    // expression is the page size. There is no freeing copy back: the last one copies only.
    void allocate_device_arg(builder::StructuredKRELBuilder& builder, structured_control_flow::Block& block,
                             std::string host, std::string device, symbolic::Expression size,
                             symbolic::Expression page_size) override;
    void deallocate_device_arg(builder::StructuredKRELBuilder& builder, structured_control_flow::Block& block,
                               std::string device, symbolic::Expression size,
                               symbolic::Expression page_size) override;
    void copy_to_device(builder::StructuredKRELBuilder& builder, std::string host, std::string device,
                        symbolic::Expression size, symbolic::Expression page_size,
                        structured_control_flow::Block& block) override;
    void copy_to_device_with_allocation(builder::StructuredKRELBuilder& builder, std::string host,
                                        std::string device, symbolic::Expression size,
                                        symbolic::Expression page_size,
                                        structured_control_flow::Block& block) override;
    void copy_from_device(builder::StructuredKRELBuilder& builder, structured_control_flow::Block& block,
                          std::string host, std::string device, symbolic::Expression size,
                          symbolic::Expression page_size) override;
    void copy_from_device_with_free(builder::StructuredKRELBuilder& builder,
                                    structured_control_flow::Block& block, std::string host,
                                    std::string device, symbolic::Expression size,
                                    symbolic::Expression page_size) override;

private:
    // Null after the reason went to the report consumer.
    std::unique_ptr<TransformPlan> refuse(const std::string& reason);
    void require_map() const;
};

// The first pointer argument, in name order, that the size table leaves out (or holds no size for):
// "transfer arg <name> not sized"; "" when every one is sized. The application copies each by its size.
std::string unsized_transfer_arg_refusal(const std::map<std::string, analysis::RegionArgument>& arguments,
                                         const std::unordered_map<std::string, symbolic::Expression>& sizes);

// The subtree of the node holds only sequences and blocks. Nothing in the system calls it.
bool has_no_nested_loops(const structured_control_flow::ControlFlowNode& node);

}  // namespace krel::tenstorrent
