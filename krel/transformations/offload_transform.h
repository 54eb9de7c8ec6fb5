// Moving one parallel map onto an accelerator, the part that is the same for every target: whether the
// map can go (its arguments contiguous and sized, no scalar written, no effectful library node, no two
// arguments that are one buffer), the names of the device copies (copy_prefix(), the map's element id,
// "_", the host name), where the copies go (copy-in blocks in name order before the map, copy-out or free
// blocks in reverse name order after it, each of the bytes krel/analysis/offload_sizes.h gives: what the
// map touches, nothing for an empty range), the map's switch to the device copies and its new schedule.
// A target implements the hooks: the storage and schedule it uses and the nodes that allocate, copy and
// free. apply ends with invalidate_all, like every rewrite of this folder.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/types/storage_type.h"
#include "krel/symbolic/symbolic.h"
#include "krel/transformations/transformation.h"

namespace krel::analysis {
struct RegionArgument;
}
namespace krel::structured_control_flow {
class Block;
class StructuredLoop;
}  // namespace krel::structured_control_flow

namespace krel::transformations {

// How the refusal of a map whose copies have no size begins.
inline constexpr std::string_view kUnboundedArgs = "unbounded args";

class OffloadTransform : public Transformation {
public:
    // allow_dynamic_sizes is kept for the targets (a count known only at run time).
    OffloadTransform(structured_control_flow::StructuredLoop& loop, bool allow_dynamic_sizes);

    // Refusals, reported in this order: "reduce" (unless take_reductions), a For (false, nothing reported),
    // "already scheduled", "unranged args", per argument in name order "cannot infer type: x", "type is not
    // contiguous: x", "scalar output: x is written inside and used outside", then "cannot determine num
    // iterations", "unbounded args" (a pointer argument that offload_sizes.h cannot size, which apply could
    // not copy; followed by ": " and the reason where it names one), "side effects" and "aliased args" (two
    // pointer arguments that are views or moves of one buffer would get two device copies, and the later
    // copy-back would overwrite what the other brought back). Never throws for a refusal.
    bool can_be_applied(builder::StructuredKRELBuilder& builder,
                        analysis::AnalysisManager& analysis_manager) override;
    void apply(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager) override;

    // A Reduce passes the tests as a map does, for a target whose kernels reduce (a GPU reduction kernel
    // that combines in its blocks); never unless set.
    void take_reductions() { reductions_ = true; }
    bool takes_reductions() const { return reductions_; }

    // Where a target keeps containers that live only inside the device region.
    virtual types::StorageType local_device_storage_type() = 0;
    // The storage of a device buffer of `size` bytes.
    virtual types::StorageType global_device_storage_type(symbolic::Expression size) = 0;
    virtual structured_control_flow::ScheduleType transformed_schedule_type() = 0;
    // A fixed text that starts every device container name of the target; it must itself be a valid
    // start of a container name.
    virtual std::string copy_prefix() = 0;
    virtual void setup_device(builder::StructuredKRELBuilder& builder,
                              structured_control_flow::Block& block) = 0;
    virtual void teardown_device(builder::StructuredKRELBuilder& builder,
                                 structured_control_flow::Block& block) = 0;
    // Afterwards the function has a container `device` that can stand for `host` inside the loop.
    virtual void add_device_buffer(builder::StructuredKRELBuilder& builder, std::string host,
                                   std::string device, symbolic::Expression size) = 0;
    virtual void allocate_device_arg(builder::StructuredKRELBuilder& builder,
                                     structured_control_flow::Block& block, std::string host,
                                     std::string device, symbolic::Expression size,
                                     symbolic::Expression aux) = 0;
    virtual void deallocate_device_arg(builder::StructuredKRELBuilder& builder,
                                       structured_control_flow::Block& block, std::string device,
                                       symbolic::Expression size, symbolic::Expression aux) = 0;
    virtual void copy_to_device(builder::StructuredKRELBuilder& builder, std::string host, std::string device,
                                symbolic::Expression size, symbolic::Expression aux,
                                structured_control_flow::Block& block) = 0;
    // The block allocates the device buffer of `size` bytes and copies the host data into it.
    virtual void copy_to_device_with_allocation(builder::StructuredKRELBuilder& builder, std::string host,
                                                std::string device, symbolic::Expression size,
                                                symbolic::Expression aux,
                                                structured_control_flow::Block& block) = 0;
    virtual void copy_from_device(builder::StructuredKRELBuilder& builder,
                                  structured_control_flow::Block& block, std::string host, std::string device,
                                  symbolic::Expression size, symbolic::Expression aux) = 0;
    // The block copies the device data back into `host` and frees the device buffer.
    virtual void copy_from_device_with_free(builder::StructuredKRELBuilder& builder,
                                            structured_control_flow::Block& block, std::string host,
                                            std::string device, symbolic::Expression size,
                                            symbolic::Expression aux) = 0;

    // Every pointer argument's symbol becomes its device copy's, in the loop's header and whole body.
    void update_loop_containers(const std::map<std::string, analysis::RegionArgument>& arguments,
                                std::string prefix);
    // add_device_buffer for each pointer argument whose device container does not exist yet.
    void handle_device_setup_and_teardown(
        builder::StructuredKRELBuilder& builder,
        const std::map<std::string, analysis::RegionArgument>& arguments,
        const std::unordered_map<std::string, symbolic::Expression>& argument_sizes, std::string prefix);

protected:
    // copy_prefix(), the loop's element id in decimal, "_".
    std::string device_prefix();

    structured_control_flow::StructuredLoop& loop;
    bool allow_dynamic_sizes;

private:
    bool reductions_ = false;
};

}  // namespace krel::transformations
