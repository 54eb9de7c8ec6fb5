// A program of Tenstorrent data-offloading nodes for the dispatcher's tests and for the target record's
// compile road, and the fixture that runs such programs.
#pragma once

#include <string>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/structured/sequence.h"
#include "krel/symbolic/symbolic.h"
#include "krel/testing/tasklet_blocks.h"
#include "tenstorrent_fixture.h"

namespace krel::tenstorrent::testing {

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
        register_offloading_dispatcher();
    }
};

}  // namespace krel::tenstorrent::testing
