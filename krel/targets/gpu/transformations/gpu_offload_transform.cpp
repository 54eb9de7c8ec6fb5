/*
 * Gives a loop its device buffers, the transfers around it and an offloading schedule, once for
 * CUDA and once for ROCm. The transfer hooks differ only in the direction and lifecycle they hand
 * to add_transfer, which looks up the container types and lets add_offloading_node build the node
 * and its edges. A device container must therefore exist before a hook refers to it. Two
 * transforms share the hooks: one puts a loop on a grid level with a given size, the other makes
 * it a kernel map with a block size. Both run offload_test_passes first and then their own launch
 * limits.
 */
#include "krel/targets/gpu/transformations/gpu_offload_transform.h"

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/arguments_analysis.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/pointer.h"
#include "krel/library_nodes/offloading/cuda_data_offloading_node.h"
#include "krel/library_nodes/offloading/rocm_data_offloading_node.h"
#include "krel/serializer/json_serializer.h"
#include "krel/targets/gpu/transformations/cuda_transform.h"
#include "krel/targets/gpu/transformations/rocm_transform.h"
#include "krel/transformations/transformation_description.h"
#include "krel/transformations/transformation_exceptions.h"

namespace krel::gpu {

namespace scf = structured_control_flow;
namespace sym = symbolic;
using offloading::BufferLifecycle;
using offloading::DataTransferDirection;

namespace {

// The largest grid along X, and along Y or Z, in blocks.
constexpr std::int64_t kMaxGridX = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kMaxGridYZ = 65535;

}  // namespace

// Only arrays in the host's stack or heap count. A pointer gives false even if it points to host
// memory, since pointer arguments get a device copy instead.
bool is_host_array(const types::IType& type) {
    if (type.type_id() != types::TypeID::Array) {
        return false;
    }
    const std::string storage = type.storage_type().value();
    return storage == types::StorageType::CPU_Stack().value() ||
           storage == types::StorageType::CPU_Heap().value();
}

// Direction and lifecycle decide which edges the node gets. H2D without allocation and both forms
// of D2H read the host and the device pointer; H2D with ALLOC reads the host pointer and writes
// the device pointer; NONE with ALLOC only writes the device pointer, and NONE with FREE only
// reads it.
template <class Node>
void add_offloading_node(builder::StructuredKRELBuilder& builder, scf::Block& block, const std::string& host,
                         const std::string& device, DataTransferDirection direction,
                         BufferLifecycle lifecycle, const types::IType& host_type,
                         const types::IType& device_type, const DebugInfo& debug_info,
                         const sym::Expression& size, sym::Expression device_id) {
    // The host pointer is an input for D2H too: the node takes the address it copies to, and the
    // pointer itself does not change.
    const bool host_in = direction != DataTransferDirection::NONE;
    // With ALLOC the device pointer has no value yet, so an H2D copy that allocates must not read
    // it. Otherwise the data flow would show a use before the definition.
    const bool device_in = direction == DataTransferDirection::D2H ||
                           (direction == DataTransferDirection::H2D && lifecycle != BufferLifecycle::ALLOC) ||
                           (direction == DataTransferDirection::NONE && lifecycle == BufferLifecycle::FREE);
    // Allocation is what gives the device container its pointer, so only then does the node write
    // it.
    const bool device_out = lifecycle == BufferLifecycle::ALLOC;
    data_flow::AccessNode* host_access = host_in ? &builder.add_access(block, host, DebugInfo()) : nullptr;
    data_flow::AccessNode* device_input =
        device_in ? &builder.add_access(block, device, DebugInfo()) : nullptr;
    data_flow::AccessNode* device_output =
        device_out ? &builder.add_access(block, device, DebugInfo()) : nullptr;
    // The node has to exist before the memlets, which attach to it by connector name.
    auto& node =
        builder.add_library_node<Node>(block, debug_info, direction, lifecycle, size, std::move(device_id));
    // The empty subset passes the pointer as a whole rather than one element. "_dev" serves as the
    // input and as the output connector, so the direction of the edge tells whether the pointer is
    // read or written.
    if (host_access != nullptr) {
        builder.add_computational_memlet(block, *host_access, node, "_hst", {}, host_type, DebugInfo());
    }
    if (device_input != nullptr) {
        builder.add_computational_memlet(block, *device_input, node, "_dev", {}, device_type, DebugInfo());
    }
    if (device_output != nullptr) {
        builder.add_computational_memlet(block, node, "_dev", *device_output, {}, device_type, DebugInfo());
    }
}

// ---- GPUTransferHooks ----

template <class Node> types::StorageType GPUTransferHooks<Node>::local_device_storage_type() {
    // Only the storage name is given, with no size and no allocation fields, unlike the global
    // form below.
    return types::StorageType(Runtime::device_storage);
}

template <class Node>
types::StorageType GPUTransferHooks<Node>::global_device_storage_type(sym::Expression size) {
    // Both allocation fields are Unmanaged: the buffer is obtained and released by the transfer
    // nodes with the ALLOC and FREE lifecycles, not by the container.
    return types::StorageType(Runtime::device_storage, std::move(size), types::AllocationType::Unmanaged,
                              types::AllocationType::Unmanaged, sym::Expression());
}

template <class Node>
void GPUTransferHooks<Node>::add_device_buffer(builder::StructuredKRELBuilder& builder, std::string host,
                                               std::string device, sym::Expression size) {
    // The device container takes the host container's type and differs only in storage. The type
    // is cloned so that the host container keeps its own storage. There is no test for an existing
    // name here, unlike in allocate_device_arg.
    std::unique_ptr<types::IType> type = builder.subject().type(host).clone();
    type->set_storage_type(global_device_storage_type(std::move(size)));
    builder.add_container(device, *type, false, false);
}

template <class Node>
void GPUTransferHooks<Node>::allocate_device_arg(builder::StructuredKRELBuilder& builder, scf::Block& block,
                                                 std::string host, std::string device, sym::Expression size,
                                                 sym::Expression) {
    // An existing container is used as it stands, type included; offload_test_passes has refused
    // names held by anything but a device pointer. A second call for the same name thus adds only
    // another allocation node.
    if (!builder.subject().exists(device)) {
        std::unique_ptr<types::IType> type = builder.subject().type(host).clone();
        // The node allocates the buffer, so the container records no size of its own.
        const types::StorageType sized = global_device_storage_type(size);
        type->set_storage_type(types::StorageType(sized.value()));
        builder.add_container(device, *type, false, false);
    }
    // The device name stands in for the host as well: with direction NONE no host access is made,
    // but add_transfer still looks up a host type and needs a container that exists.
    add_transfer(builder, block, device, device, device, DataTransferDirection::NONE, BufferLifecycle::ALLOC,
                 size);
}

template <class Node>
void GPUTransferHooks<Node>::deallocate_device_arg(builder::StructuredKRELBuilder& builder, scf::Block& block,
                                                   std::string device, sym::Expression size,
                                                   sym::Expression) {
    // As for the allocation, the device name fills the unused host arguments. FREE makes the
    // device pointer an input, so it must hold an allocated buffer by this point.
    add_transfer(builder, block, device, device, device, DataTransferDirection::NONE, BufferLifecycle::FREE,
                 size);
}

template <class Node>
void GPUTransferHooks<Node>::copy_to_device(builder::StructuredKRELBuilder& builder, std::string host,
                                            std::string device, sym::Expression size, sym::Expression,
                                            scf::Block& block) {
    // The device pointer is read, so the buffer must have been allocated earlier;
    // copy_to_device_with_allocation is the form for a buffer that does not exist yet.
    add_transfer(builder, block, host, host, device, DataTransferDirection::H2D, BufferLifecycle::NO_CHANGE,
                 size);
}

template <class Node>
void GPUTransferHooks<Node>::copy_to_device_with_allocation(builder::StructuredKRELBuilder& builder,
                                                            std::string host, std::string device,
                                                            sym::Expression size, sym::Expression,
                                                            scf::Block& block) {
    // ALLOC turns the device pointer into an output of the same node that copies, so no separate
    // allocation block is needed before it. The device container itself must already be declared.
    add_transfer(builder, block, host, host, device, DataTransferDirection::H2D, BufferLifecycle::ALLOC,
                 size);
}

template <class Node>
void GPUTransferHooks<Node>::copy_from_device(builder::StructuredKRELBuilder& builder, scf::Block& block,
                                              std::string host, std::string device, sym::Expression size,
                                              sym::Expression) {
    // The buffer stays allocated after the copy and can be used again; releasing it is left to a
    // later node.
    add_transfer(builder, block, host, host, device, DataTransferDirection::D2H, BufferLifecycle::NO_CHANGE,
                 size);
}

template <class Node>
void GPUTransferHooks<Node>::copy_from_device_with_free(builder::StructuredKRELBuilder& builder,
                                                        scf::Block& block, std::string host,
                                                        std::string device, sym::Expression size,
                                                        sym::Expression) {
    // One node copies and then ends the buffer's life, so it has to be the last use of this device
    // pointer before a new allocation.
    add_transfer(builder, block, host, host, device, DataTransferDirection::D2H, BufferLifecycle::FREE, size);
}

// The container that supplies the host type is named apart from the host itself, because
// allocation and release have no host container to name.
template <class Node>
void GPUTransferHooks<Node>::add_transfer(builder::StructuredKRELBuilder& builder, scf::Block& block,
                                          const std::string& host, const std::string& host_type_of,
                                          const std::string& device, DataTransferDirection direction,
                                          BufferLifecycle lifecycle, const sym::Expression& size) {
    // Both lookups first: a missing container fails before the block changes.
    const types::IType& host_type = builder.subject().type(host_type_of);
    const types::IType& device_type = builder.subject().type(device);
    // The device id is the constant 0, so each of these transfers addresses the same device. The
    // node carries the loop's debug information, which ties it to the source of the loop it
    // serves.
    add_offloading_node<Node>(builder, block, host, device, direction, lifecycle, host_type, device_type,
                              this->loop.debug_info(), size, sym::integer(0));
}

// The common first half of both can_be_applied methods. It changes nothing in the function; a
// refusal made here is reported if a report is attached, and the base class's test runs in
// between.
template <class Node>
bool GPUTransferHooks<Node>::offload_test_passes(builder::StructuredKRELBuilder& builder,
                                                 analysis::AnalysisManager& analysis_manager) {
    // A count known only when the program runs is offloaded only where the caller allows it.
    if (!this->allow_dynamic_sizes && this->loop.element_type() == ElementType_Map) {
        // A missing count passes this test, and loops other than maps are not asked at all. A map
        // over 0 to N is refused unless dynamic sizes are allowed, while one over 0 to 100 goes
        // on.
        const sym::Expression trips = this->loop.num_iterations();
        if (!trips.is_null() && !symcore::is_a<symcore::Integer>(*trips)) {
            if (this->report != nullptr) {
                this->report->transform_impossible(this, "non-constant iteration count");
            }
            return false;
        }
    }
    if (!OffloadTransform::can_be_applied(builder, analysis_manager)) {
        return false;
    }
    const StructuredKREL& function = builder.subject();
    const std::string prefix = this->device_prefix();
    // These are the containers that the loop shares with the code around it, so data private to
    // the loop is not examined below.
    const std::map<std::string, analysis::RegionArgument>& arguments =
        analysis_manager.get<analysis::ArgumentsAnalysis>().arguments(analysis_manager, this->loop);
    for (const auto& [name, argument] : arguments) {
        // A name without a container type gives null and is skipped here.
        if (const types::IType* type = function.find_type(name); type != nullptr && is_host_array(*type)) {
            if (this->report != nullptr) {
                this->report->transform_impossible(this,
                                                   name + " is an array of the host that the code around the "
                                                          "loop uses too: no kernel takes it");
            }
            return false;
        }
        // Scalars need no device copy, and a free name can be declared later. Only a pointer whose
        // prefixed name is already in use needs the closer look.
        if (!argument.is_ptr || !function.exists(prefix + name)) {
            continue;
        }
        const types::IType& taken = function.type(prefix + name);
        // Both the kind and the storage must match, because allocate_device_arg reuses an existing
        // container without comparing types. A device copy left by an earlier offload of the same
        // argument passes and is shared.
        if (taken.type_id() != types::TypeID::Pointer ||
            taken.storage_type().value() != Runtime::device_storage) {
            if (this->report != nullptr) {
                this->report->transform_impossible(this, "the device copy's name " + prefix + name +
                                                             " is taken by a container that is no " +
                                                             Runtime::device_storage + " pointer");
            }
            return false;
        }
    }
    return true;
}

// ---- GPUOffloadTransform ----

template <class Node>
GPUOffloadTransform<Node>::GPUOffloadTransform(scf::StructuredLoop& loop, sym::Expression parallel_size,
                                               TargetLevel target_level, bool allow_dynamic_sizes)
    : GPUTransferHooks<Node>(loop, allow_dynamic_sizes), parallel_size_(std::move(parallel_size)),
      target_level_(target_level) {}

// Only the three grid levels are accepted, since this transform opens the kernel; block and warp
// levels need an offloaded loop around them and belong to GPUOffloadNestedLoop. The limits are
// inclusive: 65535 blocks pass along Y and 65536 do not, though X would still take them.
template <class Node>
bool GPUOffloadTransform<Node>::can_be_applied(builder::StructuredKRELBuilder& builder,
                                               analysis::AnalysisManager& analysis_manager) {
    if (!this->offload_test_passes(builder, analysis_manager)) {
        return false;
    }
    const std::optional<std::int64_t> size = sym::int64_constant(parallel_size_);
    // The size must be a known constant even if dynamic iteration counts are allowed: that
    // permission covers the trip count, not the launch size.
    if (!size || *size < 1) {
        return false;
    }
    switch (target_level_) {
    case TargetLevel::X_GRID:
        return *size <= kMaxGridX;
    case TargetLevel::Y_GRID:
    case TargetLevel::Z_GRID:
        return *size <= kMaxGridYZ;
    default:
        return false;
    }
}

template <class Node> scf::ScheduleType GPUOffloadTransform<Node>::transformed_schedule_type() {
    scf::ScheduleType schedule(GPUTransferHooks<Node>::Runtime::OffloadSchedule::value(),
                               scf::ScheduleTypeCategory_Offloader);
    // GPUOffloadNestedLoop looks for these two property names on enclosing loops, so a change of
    // name or format here must be made there too.
    schedule.set_property("target_level", target_level_to_string(target_level_));
    schedule.set_property("parallel_size", serializer::JSONSerializer::expression(parallel_size_));
    return schedule;
}

template <class Node> void GPUOffloadTransform<Node>::to_json(nlohmann::json& j) const {
    j["transformation_type"] = this->name();
    j["parameters"] = nlohmann::json::object();
    nlohmann::json parameters = nlohmann::json::object();
    // An invalid level raises here, as it does when the schedule is built.
    parameters["target_level"] = target_level_to_string(target_level_);
    parameters["parallel_size"] = serializer::JSONSerializer::expression(parallel_size_);
    transformations::write_description(j, this->name(), std::move(parameters), {&this->loop});
}

// ---- GPUKernelMapTransform ----

template <class Target>
GPUKernelMapTransform<Target>::GPUKernelMapTransform(scf::StructuredLoop& loop, int block_size,
                                                     bool allow_dynamic_sizes)
    : GPUTransferHooks<typename Target::Node>(loop, allow_dynamic_sizes), block_size_(block_size) {}

template <class Target>
bool GPUKernelMapTransform<Target>::can_be_applied(builder::StructuredKRELBuilder& builder,
                                                   analysis::AnalysisManager& analysis_manager) {
    if (!this->offload_test_passes(builder, analysis_manager)) {
        return false;
    }
    // Returns false so that a test can report and refuse in one statement; without a report the
    // refusal is silent.
    const auto refuse = [this](const std::string& reason) {
        if (this->report != nullptr) {
            this->report->transform_impossible(this, reason);
        }
        return false;
    };
    // The constructor takes any int, so the range is tested here as well as in from_json. Zero is
    // allowed and means that no size was chosen.
    if (block_size_ < 0 || block_size_ > kMaxThreadsPerBlock) {
        return refuse("a block of " + std::to_string(block_size_) + " threads");
    }
    const sym::Expression trips = this->loop.num_iterations();
    // A count that is not constant gets this far only where offload_test_passes let it through,
    // and the number of blocks cannot be computed before the program runs, so the grid test is
    // skipped.
    if (trips.is_null() || !symcore::is_a<symcore::Integer>(*trips)) {
        return true;
    }
    const std::optional<std::int64_t> count = sym::int64_constant(trips);
    // Beyond 64 bits: more blocks than any grid has, or no iterations at all.
    if (!count && !symcore::down_cast<const symcore::Integer&>(*trips).is_negative()) {
        return refuse("more blocks than a grid holds");
    }
    // Zero is replaced by the schedule's default, which also keeps the division below from
    // dividing by zero.
    const std::int64_t threads =
        block_size_ != 0 ? block_size_ : Runtime::KernelSchedule::default_block_size_x;
    // The quotient is rounded up: 100 iterations in blocks of 32 give 3 full blocks and a rest of
    // 4, so 4 blocks. Adding the rest separately avoids the overflow that count + threads - 1
    // could cause near the 64-bit maximum. With blocks of 32, 68719476704 iterations just fill the
    // X grid and one more is refused. An empty count here is a negative number beyond 64 bits,
    // which needs no blocks.
    if (count && *count / threads + (*count % threads != 0 ? 1 : 0) > kMaxGridX) {
        return refuse("more blocks than a grid holds");
    }
    return true;
}

template <class Target> scf::ScheduleType GPUKernelMapTransform<Target>::transformed_schedule_type() {
    scf::ScheduleType schedule(Runtime::KernelSchedule::value(), scf::ScheduleTypeCategory_Offloader);
    // The dimension is stored as the decimal text of the enum value, not as its name.
    schedule.set_property("dimension", std::to_string(static_cast<int>(GPUDimension::X)));
    // Size 0 leaves the property out. can_be_applied then counts with default_block_size_x, so
    // whatever reads the schedule has to assume the same default for a missing property.
    if (block_size_ != 0) {
        schedule.set_property("block_size",
                              serializer::JSONSerializer::expression(sym::integer(block_size_)));
    }
    return schedule;
}

template <class Target> void GPUKernelMapTransform<Target>::to_json(nlohmann::json& j) const {
    // Unlike the schedule, the description always holds the block size, 0 included, because
    // from_json requires the member.
    nlohmann::json parameters{{"block_size", block_size_}};
    // Written only when set, so that a description of a map of constant count reads as before.
    if (this->allow_dynamic_sizes) {
        parameters["allow_dynamic_sizes"] = true;
    }
    // Left out when false, which from_json reads back as false, so the setting survives the round
    // trip.
    if (this->takes_reductions()) {
        parameters["reductions"] = true;
    }
    transformations::write_description(j, name(), std::move(parameters), {&this->loop});
}

template <class Target>
GPUKernelMapTransform<Target>
GPUKernelMapTransform<Target>::from_json(builder::StructuredKRELBuilder& builder, const nlohmann::json& j) {
    const std::string class_name = Target::name;
    const std::uint64_t id = transformations::read_element_id(j, "0", class_name);
    const std::uint64_t block_size = transformations::read_unsigned_parameter(j, "block_size", class_name);
    // The bound is tested on the 64-bit value, before the cast to int below: 4294967297 would
    // otherwise become 1 on a 32-bit int and pass as a valid size.
    if (block_size > static_cast<std::uint64_t>(kMaxThreadsPerBlock)) {
        throw transformations::InvalidTransformationDescriptionException(
            class_name + ": block_size must be at most 1024, got " + std::to_string(block_size));
    }
    bool allow_dynamic_sizes = false;
    const nlohmann::json& parameters = transformations::required_member(j, "parameters", class_name);
    // The flag is optional and defaults to false, but a member of another type, such as 1 or
    // "true", is an error and is not converted.
    if (const auto flag = parameters.find("allow_dynamic_sizes"); flag != parameters.end()) {
        if (!flag->is_boolean()) {
            throw transformations::InvalidTransformationDescriptionException(
                class_name + ": allow_dynamic_sizes is not a boolean: " + flag->dump());
        }
        allow_dynamic_sizes = flag->get<bool>();
    }
    scf::StructuredLoop& loop =
        transformations::find_described_loop(builder, id, transformations::kDescriptionErrorStructuredLoop);
    GPUKernelMapTransform transform(loop, static_cast<int>(block_size), allow_dynamic_sizes);
    // The constructor has no argument for reductions, so the setting is made on the finished
    // object. It has to be in place before can_be_applied runs on the result.
    if (const auto flag = parameters.find("reductions"); flag != parameters.end()) {
        if (!flag->is_boolean()) {
            throw transformations::InvalidTransformationDescriptionException(
                class_name + ": reductions is not a boolean: " + flag->dump());
        }
        if (flag->get<bool>()) {
            transform.take_reductions();
        }
    }
    return transform;
}

// ---- Instances ----

#define KREL_GPU_OFFLOADING_NODE_INSTANCES(NODE)                                                             \
    template void add_offloading_node<NODE>(builder::StructuredKRELBuilder&, scf::Block&,                    \
                                            const std::string&, const std::string&, DataTransferDirection,   \
                                            BufferLifecycle, const types::IType&, const types::IType&,       \
                                            const DebugInfo&, const sym::Expression&, sym::Expression);      \
    template class GPUTransferHooks<NODE>;                                                                   \
    template class GPUOffloadTransform<NODE>;

// The template bodies are in this source file, so a node type used elsewhere needs its line here.
KREL_GPU_OFFLOADING_NODE_INSTANCES(cuda::CUDADataOffloadingNode)
KREL_GPU_OFFLOADING_NODE_INSTANCES(rocm::ROCMDataOffloadingNode)
#undef KREL_GPU_OFFLOADING_NODE_INSTANCES

template class GPUKernelMapTransform<cuda::CUDAKernelTarget>;
// The kernel map is instantiated by target, not by node: the target names its node type, and
// through it the hooks instantiated above.
template class GPUKernelMapTransform<rocm::ROCMKernelTarget>;

}  // namespace krel::gpu
