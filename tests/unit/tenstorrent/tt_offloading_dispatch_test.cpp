// The data-offloading dispatcher: the texts of its five routines and what it prints for each direction and
// lifecycle, its instrumentation records, its refusals before anything is printed, and a generated program
// of offloading nodes only, built against the stand-in and run for several sizes: A goes to the device,
// the host then overwrites A, and the device's copy comes back into B.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "krel/codegen/instrumentation_plan.h"
#include "krel/compile/src_file_compiler_builder.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/sequence.h"
#include "krel/library_nodes/registration.h"
#include "krel/symbolic/symbolic.h"
#include "krel/targets/tenstorrent/tenstorrent_vocabulary.h"
#include "krel/targets/tenstorrent/tt_data_offloading_dispatcher.h"
#include "krel/targets/tenstorrent/tt_data_offloading_node.h"
#include "krel/testing/tasklet_blocks.h"
#include "krel/testing/thrown_message.h"
#include "tenstorrent_fixture.h"
#include "tt-standin/fake_device.hpp"
#include "tt_offloading_program.h"

namespace krel::tenstorrent::testing::offloading_dispatch {
namespace {

using D = offloading::DataTransferDirection;
using L = offloading::BufferLifecycle;
using symbolic::parse;

// Collects the text of several nodes. The factory is kept along with it because it remembers what
// was already emitted, so later nodes do not repeat the device lookup or a routine.
struct Dispatched {
    std::string main;
    std::string globals;
    codegen::CodeSnippetFactory factory{nullptr};
};

// Appends to what earlier nodes left in out. An exact comparison of out.main therefore has to come
// before the next node is added.
void dispatch_into(Dispatched& out, TTFunction& f, const TTDataOffloadingNode& node) {
    const Printed printed = print_node<TTDataOffloadingNodeDispatcher>(f.function(), node, out.factory);
    out.main += printed.main;
    out.globals += printed.globals;
}

// Advances by one character after a hit, so overlapping matches count as well: "aa" occurs twice
// in "aaa".
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

TEST(TTOffloadingDispatch, CopyInWithAllocation) {
    TTFunction f;
    Dispatched out;
    // 4096 is already a multiple of the 1024-byte page, so allocation and transfer show the same
    // size. The buffer has to be created before the transfer that fills it, and the closing 0 is
    // the blocking flag.
    dispatch_into(out, f, add_wired(f.builder, *f.block, D::H2D, L::ALLOC, "4096", "1024", "A", "_tt_A"));
    EXPECT_EQ(out.main, "_tt_A = tt::tt_metal::CreateBuffer({\n"
                        "    .device = tt_device, \n"
                        "    .size = static_cast<tt::tt_metal::DeviceAddr>(4096),\n"
                        "    .page_size = static_cast<tt::tt_metal::DeviceAddr>(1024), \n"
                        "    .buffer_type = tt::tt_metal::BufferType::DRAM\n"
                        "});\n"
                        "__tavio_tt_h2d_transfer(\n"
                        "\ttt_device, \n"
                        "\t0, \n"
                        "\t_tt_A, A, \n"
                        "\t4096,\n"
                        "\t0\n"
                        ");\n");
    // The device lookup and the routine, once each.
    EXPECT_EQ(out.factory.find("init_once")->second.stream().str(),
              "tt::tt_metal::IDevice* tt_device = tavio::tenstorrent::tavio_get_tt_device(0);\n");
    EXPECT_EQ(count(out.globals, "static void __tavio_tt_h2d_transfer("), 1u);

    // Pages round the allocation up, not the transfer; an empty transfer still gets its page.
    TTFunction g;
    Dispatched rounded;
    // 1000 bytes take 16 pages of 64, so the buffer gets 1024 bytes while the copy still moves
    // 1000.
    dispatch_into(rounded, g, add_wired(g.builder, *g.block, D::H2D, L::ALLOC, "1000", "64", "A", "_tt_A"));
    // Zero bytes would round to zero pages; the lower bound of one page gives 64. With direction
    // NONE no transfer follows.
    dispatch_into(rounded, g, add_wired(g.builder, *g.block, D::NONE, L::ALLOC, "0", "64", "A", "_tt_B"));
    // With n unknown, the lower bound cannot be worked out during generation and stays in the text
    // as a call of __tavio_max.
    dispatch_into(rounded, g, add_wired(g.builder, *g.block, D::H2D, L::ALLOC, "4*n", "1024", "A", "_tt_A"));
    EXPECT_NE(rounded.main.find(".size = static_cast<tt::tt_metal::DeviceAddr>(1024),\n"), std::string::npos);
    EXPECT_NE(rounded.main.find("\t1000,\n"), std::string::npos);
    EXPECT_NE(rounded.main.find("_tt_B = tt::tt_metal::CreateBuffer({\n    .device = tt_device, \n"
                                "    .size = static_cast<tt::tt_metal::DeviceAddr>(64),"),
              std::string::npos)
        << rounded.main;
    EXPECT_NE(rounded.main.find(".size = static_cast<tt::tt_metal::DeviceAddr>(__tavio_max("),
              std::string::npos)
        << rounded.main;
    // Three nodes were printed, but the one with direction NONE copies nothing.
    EXPECT_EQ(count(rounded.main, "__tavio_tt_h2d_transfer("), 2u);
    EXPECT_EQ(count(rounded.globals, "static void __tavio_tt_h2d_transfer("), 1u);
    EXPECT_EQ(count(rounded.factory.find("init_once")->second.stream().str(), "tavio_get_tt_device"), 1u);
}

TEST(TTOffloadingDispatch, CopyOutWithFreeAndTheFullCopies) {
    TTFunction f;
    Dispatched out;
    // No page size is needed, as nothing is allocated. FREE adds no statement of its own: the
    // buffer goes when its shared pointer does. The final true asks for a blocking read and
    // becomes the closing 1.
    dispatch_into(out, f, add_wired(f.builder, *f.block, D::D2H, L::FREE, "4*n", "", "B", "_tt_B", true));
    EXPECT_EQ(out.main, "__tavio_tt_d2h_transfer(\n"
                        "\ttt_device,\t0,\n"
                        "\t_tt_B, B, \n"
                        "\t4*n,\n"
                        "\t1\n"
                        ");\n");
    // These go into the same out, so each routine must still be defined once after two reads and a
    // write.
    dispatch_into(out, f, add_wired(f.builder, *f.block, D::H2D, L::NO_CHANGE, "4*n", "", "A", "_tt_A"));
    dispatch_into(out, f, add_wired(f.builder, *f.block, D::D2H, L::NO_CHANGE, "4*n", "", "B", "_tt_B"));
    EXPECT_EQ(count(out.globals, "static void __tavio_tt_d2h_transfer("), 1u);
    EXPECT_EQ(count(out.globals, "static void __tavio_tt_h2d_transfer("), 1u);

    codegen::PrettyPrinter stream(0, false), globals(0, false);
    codegen::CodeSnippetFactory factory(nullptr);
    // Called directly, without a node. The read takes the device buffer before the host pointer
    // and the write takes them the other way round, yet the printed calls both put the device
    // buffer first.
    TTDataOffloadingNodeDispatcher::dispatch_enqueue_read_full(stream, globals, factory, "res_tt",
                                                               "res_tt_host", "tt_device", true, 0);
    TTDataOffloadingNodeDispatcher::dispatch_enqueue_write_full(stream, globals, factory, "x_host", "x_tt",
                                                                "tt_device", false, 1);
    EXPECT_EQ(stream.str(), "tt::tt_metal::EnqueueReadBuffer(\n"
                            "\ttt_device->command_queue(0), \n"
                            "\tres_tt, res_tt_host, \n"
                            "\t1\n"
                            ");\n"
                            "tt::tt_metal::EnqueueWriteBuffer(\n"
                            "\ttt_device->command_queue(1), \n"
                            "\tx_tt, x_host, \n"
                            "\t0\n"
                            ");\n");
    // The full copies call the Metal API themselves, so they need no routine among the globals.
    EXPECT_EQ(globals.str(), "");
}

TEST(TTOffloadingDispatch, NodesThatCopyNothingPrintNothing) {
    TTFunction f;
    for (const auto& [direction, lifecycle] :
         {std::pair{D::NONE, L::FREE}, std::pair{D::NONE, L::NO_CHANGE}}) {
        Dispatched out;
        const auto& node = add_wired(f.builder, *f.block, direction, lifecycle, "4*n", "1024", "A", "_tt_A");
        dispatch_into(out, f, node);
        EXPECT_EQ(out.main + out.globals, "");
        // Not even the device lookup may be requested, or a program would open a device for nodes
        // that do nothing.
        EXPECT_TRUE(out.factory.snippets().empty());
        codegen::CPPLanguageExtension language(f.function(), "");
        const codegen::InstrumentationInfo info =
            TTDataOffloadingNodeDispatcher(language, f.function(), node.get_parent(), node)
                .instrumentation_info();
        // Without a transfer the record keeps the general description of a library node and
        // carries no byte count.
        EXPECT_EQ(info.element_desc(), "library_node:::TTOffloading");
        EXPECT_TRUE(info.metrics().empty());
    }
}

TEST(TTOffloadingDispatch, TransfersReportTheirBytes) {
    TTFunction f;
    codegen::CPPLanguageExtension language(f.function(), "");
    // The description follows the direction alone; the lifecycle must not change it.
    const struct {
        D direction;
        L lifecycle;
        const char* description;
    } cases[] = {{D::D2H, L::FREE, "d2h_transfer"},
                 {D::D2H, L::NO_CHANGE, "d2h_transfer"},
                 {D::H2D, L::ALLOC, "h2d_transfer"},
                 {D::H2D, L::NO_CHANGE, "h2d_transfer"}};
    for (const auto& c : cases) {
        const auto& node =
            add_wired(f.builder, *f.block, c.direction, c.lifecycle, "4*n", "1024", "A", "_tt_A");
        const codegen::InstrumentationInfo info =
            TTDataOffloadingNodeDispatcher(language, f.function(), node.get_parent(), node)
                .instrumentation_info();
        EXPECT_EQ(info.element_id(), node.element_id());
        EXPECT_EQ(info.element_desc(), c.description);
        EXPECT_EQ(info.target_type().value(), "TENSTORRENT");
        EXPECT_EQ(info.event_type(), codegen::InstrumentationEventType::NONE);
        EXPECT_EQ(info.loop_info(), analysis::LoopInfo());
        // The metric is the size expression as text, since n is known only at run time. It is the
        // size of the transfer, not of the allocation rounded up to pages of 1024.
        EXPECT_EQ(info.metrics(), (std::unordered_map<std::string, std::string>{{"pcie_bytes", "4*n"}}));
    }
}

TEST(TTOffloadingDispatch, RefusalsComeBeforeAnythingIsPrinted) {
    // A new function for each refusal keeps the cases apart. The node lives in f and is gone when
    // the lambda returns, so its id is handed back by value along with the message.
    const auto refusal = [](const std::function<const TTDataOffloadingNode&(TTFunction&)>& make) {
        TTFunction f;
        const TTDataOffloadingNode& node = make(f);
        Dispatched out;
        const std::string message =
            krel::testing::thrown_message<InvalidKRELException>([&] { dispatch_into(out, f, node); });
        EXPECT_EQ(out.main + out.globals, "");
        return std::pair{message, node.element_id()};
    };
    // Builds a node with valid fields but no memlets, so that the connector checks are what
    // refuses it.
    const auto bare = [](TTFunction& f, D direction, L lifecycle,
                         const std::string& size) -> TTDataOffloadingNode& {
        return f.builder.add_library_node<TTDataOffloadingNode>(
            *f.block, DebugInfo(), direction, lifecycle, size.empty() ? symbolic::Expression() : parse(size),
            false, "tt_device", parse("1024"), 0);
    };
    {
        // Both connectors are missing here, and the message names _dev, so that one is checked
        // first.
        const auto [message, id] = refusal(
            [&](TTFunction& f) -> const TTDataOffloadingNode& { return bare(f, D::D2H, L::FREE, "4*n"); });
        EXPECT_EQ(message, "TTOffloading node " + std::to_string(id) + " has no memlet on connector _dev");
    }
    {
        const auto [message, id] = refusal([&](TTFunction& f) -> const TTDataOffloadingNode& {
            auto& node = bare(f, D::D2H, L::NO_CHANGE, "4*n");
            // With _dev connected, the check moves on to the host side.
            f.builder.add_computational_memlet(*f.block, f.builder.add_access(*f.block, "_tt_B"), node,
                                               "_dev", {}, kDeviceBuffer);
            return node;
        });
        EXPECT_EQ(message, "TTOffloading node " + std::to_string(id) + " has no memlet on connector _hst");
    }
    {
        const auto [message, id] = refusal([&](TTFunction& f) -> const TTDataOffloadingNode& {
            // Both memlets are in place, so the empty size is the one thing left to refuse.
            return add_wired(f.builder, *f.block, D::H2D, L::ALLOC, "", "1024", "A", "_tt_A");
        });
        EXPECT_EQ(message, "TTOffloading node " + std::to_string(id) + " has no size");
    }
    {
        const auto [message, id] = refusal([&](TTFunction& f) -> const TTDataOffloadingNode& {
            // This function has no container called dev. The case after the refusals declares one,
            // and the same handle is then accepted.
            return add_wired(f.builder, *f.block, D::H2D, L::ALLOC, "4*n", "1024", "A", "_tt_A", false,
                             "dev");
        });
        EXPECT_EQ(message, "TTOffloading node " + std::to_string(id) +
                               ": device handle dev is neither tt_device nor a container");
    }
    // A device the program holds itself needs no lookup.
    TTFunction f;
    f.builder.add_container("dev", kOpaquePointer);
    Dispatched out;
    dispatch_into(
        out, f, add_wired(f.builder, *f.block, D::H2D, L::ALLOC, "4*n", "1024", "A", "_tt_A", false, "dev"));
    EXPECT_NE(out.main.find(".device = dev, "), std::string::npos);
    // No snippet was made at all, since the handle comes from the program itself.
    EXPECT_EQ(out.factory.find("init_once"), out.factory.snippets().end());
}

TEST_F(TTOffloadingRun, ACopyInAndOutSurvivesTheHostOverwritingItsMemory) {
    KREL_REQUIRE_BACKEND_COMPILER();
    vexo::compile::testing::TempDir dir;
    builder::StructuredKRELBuilder b("tt_round_trip", FunctionType_CPU);
    build_round_trip(b, "tt_device");
    {
        codegen::testing::LoadedLibrary library(codegen::testing::build_library(
            b.subject(), dir.path(), nullptr, nullptr, {}, configure_for_standin));
        auto* round_trip = library.entry<void(std::int64_t, float*, float*)>("tt_round_trip");
        // In bytes: 0; 400, less than a page of 1024; 4096, four whole pages; 20000, which is 19
        // pages and 544 bytes.
        for (const std::int64_t n : {0, 100, 1024, 5000}) {
            SCOPED_TRACE(std::to_string(n) + " floats");
            // The 16 extra elements hold -1 and must keep it. The inputs start at 1.0 and rise, so
            // an element that was never copied cannot pass for a result.
            std::vector<float> a(static_cast<std::size_t>(n)), b_out(static_cast<std::size_t>(n) + 16, -1.0f);
            for (std::int64_t i = 0; i < n; ++i) {
                a[static_cast<std::size_t>(i)] = 0.5f * static_cast<float>(i) + 1.0f;
            }
            // Taken before the call, because the program doubles A in place and the original
            // values would be lost.
            const std::vector<float> old = a;
            // The transfer record keeps growing over the calls, so the count below is a
            // difference.
            const std::size_t earlier = tt::standin::transfers().size();
            round_trip(n, a.data(), b_out.data());
            for (std::size_t i = 0; i < b_out.size(); ++i) {
                // B must hold the values from before the doubling. As no input is zero, a copy
                // taken after the host's write would differ.
                ASSERT_EQ(b_out[i], i < old.size() ? old[i] : -1.0f) << "B[" << i << "]";
                if (i < old.size()) {
                    ASSERT_EQ(a[i], 2 * old[i]);
                }
            }
            // Every buffer went when its shared pointer did, and the host never changed memory under a write.
            EXPECT_EQ(tt::standin::live_buffer_count(), 0u);
            EXPECT_TRUE(tt::standin::take_faults().empty());
            // A write and a read, each of whole pages and of a part page where the size has both.
            const std::size_t bytes = 4 * static_cast<std::size_t>(n);
            // For 400 bytes this is 0 + 1, for 4096 bytes 1 + 0, for 20000 bytes 1 + 1, and for an
            // empty transfer 0. Doubling it covers the write and the read.
            const std::size_t per_direction = (bytes >= 1024 ? 1 : 0) + (bytes % 1024 != 0 ? 1 : 0);
            EXPECT_EQ(tt::standin::transfers().size() - earlier, 2 * per_direction);
        }
        // Four calls leave one device open: the lookup is shared between them, and the device
        // closes when the library is unloaded at the end of this block.
        EXPECT_EQ(tt::standin::open_device_count(), 1u);
    }
    EXPECT_EQ(tt::standin::open_device_count(), 0u);

    // A device handle that is neither the looked-up device nor a container stops the generation.
    builder::StructuredKRELBuilder unknown("tt_unknown_device", FunctionType_CPU);
    // The program declares no container named dev, so the refusal surfaces through build_library
    // before there is a library to load.
    build_round_trip(unknown, "dev");
    vexo::compile::testing::TempDir other;
    // Searches for part of the message, as the text in front of it contains the node's id.
    EXPECT_NE(krel::testing::thrown_message<InvalidKRELException>([&] {
                  codegen::testing::build_library(unknown.subject(), other.path(), nullptr, nullptr, {},
                                                  configure_for_standin);
              }).find("device handle dev is neither tt_device nor a container"),
              std::string::npos);
}

}  // namespace
}  // namespace krel::tenstorrent::testing::offloading_dispatch
