// An offload target whose device is this machine's heap, so that what the offload framework does (which
// arguments get copies, where the copies go, what the map is switched to) is checked by running the
// offloaded program: a device buffer is a malloc'd pointer, copies are Memcpy nodes, frees Free nodes,
// and the map becomes "CPU_PARALLEL", with the OpenMP rules of omp_transform.h on top of the framework's
// test. Every hook call is logged, with the block it filled, for the placement checks.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/pointer.h"
#include "krel/library_nodes/stdlib/stdlib_builders.h"
#include "krel/transformations/offload_transform.h"
#include "krel/transformations/omp_transform.h"
#include "krel/transformations/transformation_description.h"

namespace krel::testing {

class HostOffloadTransform : public transformations::OffloadTransform {
public:
    static inline const std::string kPrefix = "hostdev_";

    // One hook call: its name, the host and device containers it was given ("" where it has none) and
    // the element id of its block (0 for the hooks without one).
    struct Call {
        std::string hook, host, device;
        std::size_t block;
    };

    explicit HostOffloadTransform(structured_control_flow::StructuredLoop& loop,
                                  bool allow_dynamic_sizes = false)
        : OffloadTransform(loop, allow_dynamic_sizes) {}

    std::string name() const override { return "HostOffloadTransform"; }

    // The framework's test, then the OpenMP rules, whose refusal is reported after the framework's
    // "possible".
    bool can_be_applied(builder::StructuredKRELBuilder& builder,
                        analysis::AnalysisManager& analysis_manager) override {
        if (!OffloadTransform::can_be_applied(builder, analysis_manager)) {
            return false;
        }
        const std::string refusal =
            transformations::check_parallel_map(builder.subject(), analysis_manager, map()).refusal;
        if (!refusal.empty() && report != nullptr) {
            report->transform_impossible(this, refusal);
        }
        return refusal.empty();
    }

    void apply(builder::StructuredKRELBuilder& builder,
               analysis::AnalysisManager& analysis_manager) override {
        const std::vector<std::string> temporaries =
            transformations::check_parallel_map(builder.subject(), analysis_manager, map())
                .shared_temporaries;
        OffloadTransform::apply(builder, analysis_manager);
        transformations::privatise_shared_temporaries(builder, map(), temporaries);
        analysis_manager.invalidate_all();
    }

    void to_json(nlohmann::json& j) const override {
        transformations::write_description(j, name(), nlohmann::json::object(), {&loop});
    }

    types::StorageType local_device_storage_type() override { return types::StorageType::CPU_Stack(); }
    types::StorageType global_device_storage_type(symbolic::Expression) override {
        return types::StorageType::CPU_Heap();
    }
    structured_control_flow::ScheduleType transformed_schedule_type() override {
        return structured_control_flow::ScheduleType(
            "CPU_PARALLEL", structured_control_flow::ScheduleTypeCategory_Parallelizer);
    }
    std::string copy_prefix() override { return kPrefix; }
    void setup_device(builder::StructuredKRELBuilder&, structured_control_flow::Block&) override {}
    void teardown_device(builder::StructuredKRELBuilder&, structured_control_flow::Block&) override {}

    void add_device_buffer(builder::StructuredKRELBuilder& builder, std::string host, std::string device,
                           symbolic::Expression size) override {
        calls.push_back({"add_device_buffer", host, device, 0});
        const types::IType& type = builder.subject().type(host);
        if (const auto* pointer = dynamic_cast<const types::Pointer*>(&type); pointer != nullptr) {
            const types::StorageType storage = global_device_storage_type(size);
            if (pointer->has_pointee_type()) {
                builder.add_container(device, types::Pointer(storage, 0, "", pointer->pointee_type()));
            } else {
                builder.add_container(device, types::Pointer(storage, 0, ""));
            }
        } else {
            builder.add_container(device, type);
        }
    }
    void allocate_device_arg(builder::StructuredKRELBuilder& builder, structured_control_flow::Block& block,
                             std::string host, std::string device, symbolic::Expression size,
                             symbolic::Expression) override {
        calls.push_back({"allocate_device_arg", host, device, block.element_id()});
        if (!builder.subject().exists(device)) {
            add_device_buffer(builder, host, device, size);
        }
        stdlib::add_malloc_node(builder, block, device, size, builder.subject().type(device),
                                loop.debug_info());
    }
    void deallocate_device_arg(builder::StructuredKRELBuilder& builder, structured_control_flow::Block& block,
                               std::string device, symbolic::Expression, symbolic::Expression) override {
        calls.push_back({"deallocate_device_arg", "", device, block.element_id()});
        stdlib::add_free_node(builder, block, device, builder.subject().type(device), loop.debug_info());
    }
    void copy_to_device(builder::StructuredKRELBuilder& builder, std::string host, std::string device,
                        symbolic::Expression size, symbolic::Expression,
                        structured_control_flow::Block& block) override {
        calls.push_back({"copy_to_device", host, device, block.element_id()});
        stdlib::add_memcpy_node(builder, block, host, device, size, builder.subject().type(host),
                                loop.debug_info());
    }
    // The Malloc's result feeds the Memcpy's destination, which orders the two in the block.
    void copy_to_device_with_allocation(builder::StructuredKRELBuilder& builder, std::string host,
                                        std::string device, symbolic::Expression size, symbolic::Expression,
                                        structured_control_flow::Block& block) override {
        calls.push_back({"copy_to_device_with_allocation", host, device, block.element_id()});
        const types::IType& type = builder.subject().type(device);
        data_flow::AccessNode& buffer = builder.add_access(block, device);
        auto& allocation = builder.add_library_node<stdlib::MallocNode>(block, loop.debug_info(), size);
        builder.add_computational_memlet(block, allocation, allocation.output(0), buffer, {}, type);
        data_flow::AccessNode& source = builder.add_access(block, host);
        auto& copy = builder.add_library_node<stdlib::MemcpyNode>(block, loop.debug_info(), size);
        builder.add_computational_memlet(block, source, copy, "_src", {}, builder.subject().type(host));
        builder.add_computational_memlet(block, buffer, copy, "_dst", {}, type);
    }
    void copy_from_device(builder::StructuredKRELBuilder& builder, structured_control_flow::Block& block,
                          std::string host, std::string device, symbolic::Expression size,
                          symbolic::Expression) override {
        calls.push_back({"copy_from_device", host, device, block.element_id()});
        stdlib::add_memcpy_node(builder, block, device, host, size, builder.subject().type(device),
                                loop.debug_info());
    }
    // A Memcpy has no output to order a Free after it, so the Free goes into a block of its own right
    // after the hook's block.
    void copy_from_device_with_free(builder::StructuredKRELBuilder& builder,
                                    structured_control_flow::Block& block, std::string host,
                                    std::string device, symbolic::Expression size,
                                    symbolic::Expression) override {
        calls.push_back({"copy_from_device_with_free", host, device, block.element_id()});
        const types::IType& type = builder.subject().type(device);
        stdlib::add_memcpy_node(builder, block, device, host, size, type, loop.debug_info());
        auto& parent = static_cast<structured_control_flow::Sequence&>(*block.get_parent());
        stdlib::add_free_node(builder, builder.add_block_after(parent, block, loop.debug_info()), device,
                              type, loop.debug_info());
    }

    std::vector<Call> calls;

private:
    structured_control_flow::Map& map() { return static_cast<structured_control_flow::Map&>(loop); }
};

}  // namespace krel::testing
