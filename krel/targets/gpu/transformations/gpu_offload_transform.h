// Offloading one map to a GPU runtime (CUDA or HIP) through its data-offloading nodes: every device
// allocation, copy and free that OffloadTransform::apply asks for becomes one node of the runtime's class
// in a block, joined by memlets to access nodes of the host and device containers, which the runtime's
// transfer dispatcher prints as allocation, copy and free calls. Written once over the node class; what a
// runtime differs in (its device storage, its device-name prefix) is the node class's GPURuntime row.
//
// Two transformations sit on these hooks: GPUOffloadTransform, a map mapped to one level of the launch
// hierarchy ("CUDA_Offload", "ROCM_Offload", CUDAOffloadTransform in cuda_transform.h), and
// GPUKernelMapTransform, a map made the X dimension of a kernel ("CUDA", "ROCM": CUDATransform and
// ROCMTransform). Both refuse, after the framework's test, a map whose device names are taken by a
// container that is not a device pointer of the runtime (devices are named "_cuda_<id>_<name>", a name a
// program may hold for its own reasons), saying so to the report; a device copy made earlier is reused.
// They also refuse a map that shares an array of the host (a staging buffer on the stack or the heap) with
// the code around it: a kernel takes pointers and scalars, and such a buffer has no device copy.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "krel/ir/debug_info.h"
#include "krel/ir/structured/gpu_schedule.h"
#include "krel/ir/types/storage_type.h"
#include "krel/ir/types/type.h"
#include "krel/library_nodes/offloading/data_offloading_node.h"
#include "krel/symbolic/symbolic.h"
#include "krel/transformations/offload_transform.h"

namespace krel::builder {
class StructuredKRELBuilder;
}
namespace krel::cuda {
class CUDADataOffloadingNode;
}
namespace krel::rocm {
class ROCMDataOffloadingNode;
}

namespace krel::gpu {

// An array that the host holds itself, on its stack or heap (a staging buffer of the nest): declared in a
// kernel it is a buffer of one thread, and no kernel takes it as a parameter.
bool is_host_array(const types::IType& type);

// What the transformations need of a runtime, by its node class (specialised for the CUDA and ROCm
// nodes): the storage value of its device pointers, the prefix of its device containers and the tags of
// its kernel-map and offload schedules.
template <class Node> struct GPURuntime;

template <> struct GPURuntime<cuda::CUDADataOffloadingNode> {
    static constexpr const char* device_storage = "NV_Generic";
    static const std::string& prefix() { return cuda::CUDA_DEVICE_VAR_PREFIX; }
    using KernelSchedule = cuda::ScheduleType_CUDA;
    using OffloadSchedule = cuda::ScheduleType_CUDA_Offload;
};

template <> struct GPURuntime<rocm::ROCMDataOffloadingNode> {
    static constexpr const char* device_storage = "AMD_Generic";
    static const std::string& prefix() { return rocm::ROCM_DEVICE_VAR_PREFIX; }
    using KernelSchedule = rocm::ScheduleType_ROCM;
    using OffloadSchedule = rocm::ScheduleType_ROCM_Offload;
};

// One node of class Node in `block`, with the access nodes its direction and lifecycle give it: the host
// container into "_hst" (a copy), the device container into "_dev" (a copy without allocation, or a free)
// and out of "_dev" (an allocation). Element ids: access nodes (host, device in, device out), the node,
// then the memlets in the same order; access nodes and memlets carry no debug information, the node
// `debug_info`. The memlets' base types are `host_type` and `device_type`.
template <class Node>
void add_offloading_node(builder::StructuredKRELBuilder& builder, structured_control_flow::Block& block,
                         const std::string& host, const std::string& device,
                         offloading::DataTransferDirection direction, offloading::BufferLifecycle lifecycle,
                         const types::IType& host_type, const types::IType& device_type,
                         const DebugInfo& debug_info, const symbolic::Expression& size,
                         symbolic::Expression device_id);

// The device hooks of every GPU offload transformation, over the runtime's node class. Buffers are
// pointers of the runtime's device storage; each hook adds one node, on device 0, with the loop's debug
// information and the hook's size (the aux expression is not read).
template <class Node> class GPUTransferHooks : public transformations::OffloadTransform {
public:
    using Runtime = GPURuntime<Node>;

    GPUTransferHooks(structured_control_flow::StructuredLoop& loop, bool allow_dynamic_sizes)
        : OffloadTransform(loop, allow_dynamic_sizes) {}

    types::StorageType local_device_storage_type() override;
    types::StorageType global_device_storage_type(symbolic::Expression size) override;
    std::string copy_prefix() override { return Runtime::prefix(); }
    void setup_device(builder::StructuredKRELBuilder&, structured_control_flow::Block&) override {}
    void teardown_device(builder::StructuredKRELBuilder&, structured_control_flow::Block&) override {}

    // A clone of the host container's type with the storage of global_device_storage_type(size).
    void add_device_buffer(builder::StructuredKRELBuilder& builder, std::string host, std::string device,
                           symbolic::Expression size) override;
    // The device container when it is missing (device storage without a size), then NONE / ALLOC.
    void allocate_device_arg(builder::StructuredKRELBuilder& builder, structured_control_flow::Block& block,
                             std::string host, std::string device, symbolic::Expression size,
                             symbolic::Expression aux) override;
    // NONE / FREE.
    void deallocate_device_arg(builder::StructuredKRELBuilder& builder, structured_control_flow::Block& block,
                               std::string device, symbolic::Expression size,
                               symbolic::Expression aux) override;
    // H2D / NO_CHANGE.
    void copy_to_device(builder::StructuredKRELBuilder& builder, std::string host, std::string device,
                        symbolic::Expression size, symbolic::Expression aux,
                        structured_control_flow::Block& block) override;
    // H2D / ALLOC.
    void copy_to_device_with_allocation(builder::StructuredKRELBuilder& builder, std::string host,
                                        std::string device, symbolic::Expression size,
                                        symbolic::Expression aux,
                                        structured_control_flow::Block& block) override;
    // D2H / NO_CHANGE.
    void copy_from_device(builder::StructuredKRELBuilder& builder, structured_control_flow::Block& block,
                          std::string host, std::string device, symbolic::Expression size,
                          symbolic::Expression aux) override;
    // D2H / FREE.
    void copy_from_device_with_free(builder::StructuredKRELBuilder& builder,
                                    structured_control_flow::Block& block, std::string host,
                                    std::string device, symbolic::Expression size,
                                    symbolic::Expression aux) override;

protected:
    // Without allow_dynamic_sizes, a map whose iteration count is no integer constant is refused ("non-
    // constant iteration count" to the report); then OffloadTransform's test (with its reports), then
    // every pointer argument's device name free or a pointer of the runtime's device storage ("the device
    // copy's name _cuda_7_x is taken by a container that is no NV_Generic pointer") and no argument an
    // array of the host ("_local_storage_A0 is an array of the host that the code around the loop uses
    // too: no kernel takes it").
    bool offload_test_passes(builder::StructuredKRELBuilder& builder,
                             analysis::AnalysisManager& analysis_manager);

private:
    // The hook's node between `host` and `device`, with the types looked up before anything is added.
    void add_transfer(builder::StructuredKRELBuilder& builder, structured_control_flow::Block& block,
                      const std::string& host, const std::string& host_type_of, const std::string& device,
                      offloading::DataTransferDirection direction, offloading::BufferLifecycle lifecycle,
                      const symbolic::Expression& size);
};

// A map mapped to one level of the launch hierarchy with a parallel size along it ("CUDA_Offload",
// "ROCM_Offload"). The concrete class gives the name (CUDAOffloadTransform); the ROCm instance has no
// class of its own.
template <class Node> class GPUOffloadTransform : public GPUTransferHooks<Node> {
public:
    // No checks here; can_be_applied judges the size and the level.
    GPUOffloadTransform(structured_control_flow::StructuredLoop& loop, symbolic::Expression parallel_size,
                        TargetLevel target_level, bool allow_dynamic_sizes);

    // The offload test, then the parallel size: an integer from 1 up to 2^31 - 1 blocks for X_GRID,
    // 65535 for Y_GRID and Z_GRID; every block and warp level refuses. The size's refusals are silent.
    bool can_be_applied(builder::StructuredKRELBuilder& builder,
                        analysis::AnalysisManager& analysis_manager) override;
    // The offload schedule with "target_level" (InvalidKRELException "Invalid TargetLevel" outside the
    // seven) and "parallel_size".
    structured_control_flow::ScheduleType transformed_schedule_type() override;
    // "parameters": "target_level" (the name) and "parallel_size" (its text); "subgraph" "0" the loop.
    // For an invalid level: "Invalid TargetLevel", with "transformation_type" and empty "parameters"
    // written.
    void to_json(nlohmann::json& j) const override;

    const symbolic::Expression& parallel_size() const { return parallel_size_; }
    TargetLevel target_level() const { return target_level_; }

private:
    symbolic::Expression parallel_size_;
    TargetLevel target_level_;
};

// A map made the X dimension of a kernel ("CUDA", "ROCM") with `block_size` threads per block. Target
// names the runtime's node class (Node) and the class name (name).
template <class Target> class GPUKernelMapTransform : public GPUTransferHooks<typename Target::Node> {
public:
    using Runtime = GPURuntime<typename Target::Node>;

    // No checks here; can_be_applied judges the block size.
    GPUKernelMapTransform(structured_control_flow::StructuredLoop& loop, int block_size,
                          bool allow_dynamic_sizes = false);

    std::string name() const override { return Target::name; }
    // The offload test, then a block size from 0 to 1024 ("a block of 2000 threads") and, for a constant
    // trip count n, at most 2^31 - 1 blocks of b threads, b the block size or for 0 the schedule's default
    // (32, 64) ("more blocks than a grid holds").
    bool can_be_applied(builder::StructuredKRELBuilder& builder,
                        analysis::AnalysisManager& analysis_manager) override;
    // Value Runtime::KernelSchedule, category Offloader, "dimension" "0" and, unless the block size is 0,
    // "block_size".
    structured_control_flow::ScheduleType transformed_schedule_type() override;
    // "parameters": {"block_size": the number}, and "allow_dynamic_sizes": true when it is set; "subgraph"
    // "0" the loop.
    void to_json(nlohmann::json& j) const override;
    // "subgraph"/"0"/"element_id" and "parameters"/"block_size" through the checked readers; a block size
    // above 1024 is InvalidTransformationDescriptionException "<name>: block_size must be at most 1024,
    // got <n>"; an unknown id "Element with ID <id> not found.", another element "Element with ID <id> is
    // not a StructuredLoop.". allow_dynamic_sizes is "parameters"/"allow_dynamic_sizes" where present (a
    // boolean, else "<name>: allow_dynamic_sizes is not a boolean: <value>"), false otherwise.
    static GPUKernelMapTransform from_json(builder::StructuredKRELBuilder& builder, const nlohmann::json& j);

    int block_size() const { return block_size_; }
    bool dynamic_sizes_allowed() const { return this->allow_dynamic_sizes; }

private:
    int block_size_;
};

// The largest block a kernel launch takes, per dimension and in all.
inline constexpr int kMaxThreadsPerBlock = 1024;

}  // namespace krel::gpu
