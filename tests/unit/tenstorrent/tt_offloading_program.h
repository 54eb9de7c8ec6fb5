// Programs of Tenstorrent data-offloading nodes, wired as the offloading expansion wires them, for the
// dispatcher's tests and for the target record's compile road, and the fixture that runs them.
#pragma once

#include <string>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/structured/sequence.h"
#include "krel/library_nodes/registration.h"
#include "krel/symbolic/symbolic.h"
#include "krel/targets/tenstorrent/tt_data_offloading_dispatcher.h"
#include "krel/targets/tenstorrent/tt_data_offloading_node.h"
#include "krel/testing/tasklet_blocks.h"
#include "tenstorrent_fixture.h"

namespace krel::tenstorrent::testing {

// A node wired as the offloading expansion wires it: host container `host` into "_hst", the device buffer
// `device` out of "_dev" for an allocation and into it otherwise.
inline TTDataOffloadingNode&
add_wired(builder::StructuredKRELBuilder& b, structured_control_flow::Block& block,
          offloading::DataTransferDirection direction, offloading::BufferLifecycle lifecycle,
          const std::string& size, const std::string& page_size, const std::string& host,
          const std::string& device, bool blocking = false, const std::string& handle = "tt_device") {
    auto& node = b.add_library_node<TTDataOffloadingNode>(
        block, DebugInfo(), direction, lifecycle,
        size.empty() ? symbolic::Expression() : symbolic::parse(size), blocking, handle,
        page_size.empty() ? symbolic::Expression() : symbolic::parse(page_size), 0);
    for (const std::string& input : node.inputs()) {
        const bool is_host = input == "_hst";
        b.add_computational_memlet(block, b.add_access(block, is_host ? host : device), node, input, {},
                                   is_host ? static_cast<const types::IType&>(kFloatPointer) : kDeviceBuffer);
    }
    if (node.is_alloc()) {
        b.add_computational_memlet(block, node, "_dev", b.add_access(block, device), {}, kDeviceBuffer);
    }
    return node;
}

// tt_round_trip(n, A, B): A to the device (allocating), A[i] += A[i] on the host, the device copy into B
// (freeing), all in pages of 1024 bytes; `handle` names the device.
inline void build_round_trip(builder::StructuredKRELBuilder& b, const std::string& handle) {
    b.add_container("n", kInt64, true);
    b.add_container("A", kFloatPointer, true);
    b.add_container("B", kFloatPointer, true);
    b.add_container("_tt_A", kDeviceBuffer);
    b.add_container("i", kInt64);
    auto& root = b.subject().root();
    add_wired(b, b.add_block(root), offloading::DataTransferDirection::H2D,
              offloading::BufferLifecycle::ALLOC, "4*n", "1024", "A", "_tt_A", false, handle);
    auto& loop =
        b.add_for(root, symbolic::symbol("i"), symbolic::Lt(symbolic::symbol("i"), symbolic::parse("n")),
                  symbolic::parse("0"), symbolic::parse("i + 1"));
    krel::testing::add_computation(b, loop.root(), data_flow::TaskletCode::fp_add, "A", "i",
                                   {{"A", "i"}, {"A", "i"}});
    add_wired(b, b.add_block(root), offloading::DataTransferDirection::D2H, offloading::BufferLifecycle::FREE,
              "4*n", "1024", "B", "_tt_A", true, handle);
    b.subject().validate();
}

// The stand-in's checks, with the offloading nodes' dispatcher registered for the generated programs.
class TTOffloadingRun : public StandinTest {
protected:
    void SetUp() override {
        StandinTest::SetUp();
        codegen::register_library_node_dispatcher<TTDataOffloadingNode, TTDataOffloadingNodeDispatcher>(
            LibraryNodeType_Tenstorrent_Offloading, data_flow::ImplementationType_NONE);
    }
};

}  // namespace krel::tenstorrent::testing
