// The TT-Metalium stand-in checked on its own, since every Tenstorrent test trusts what it reports: the
// bounds and page checks of buffers, a non-blocking write that reads the caller's memory only when the
// queue moves on, use after close, the work split, the program records and the report at exit.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "krel/testing/thrown_message.h"
#include "tenstorrent_fixture.h"
#include "tt-metalium/host_api.hpp"
#include "tt-metalium/tensor_accessor_args.hpp"
#include "tt-metalium/work_split.hpp"
#include "tt-standin/fake_device.hpp"

namespace krel::tenstorrent::testing::standin {
namespace {

namespace tm = tt::tt_metal;
using tt::standin::TransferRecord;

std::shared_ptr<tm::Buffer> dram(tm::IDevice* device, std::uint64_t size, std::uint64_t page_size) {
    return tm::CreateBuffer(
        {.device = device, .size = size, .page_size = page_size, .buffer_type = tm::BufferType::DRAM});
}

// Gives each test an open device 0 and closes whichever device the pointer names at the end. A
// test that closes and reopens the device must store the new pointer here.
class Standin : public StandinTest {
protected:
    void SetUp() override {
        StandinTest::SetUp();
        device = tm::CreateDevice(0);
    }
    void TearDown() override {
        // A test may have closed the device itself, and a second close throws. Closing comes
        // before the base class's teardown, in reverse of the setup.
        if (tt::standin::open_device(0) != nullptr) {
            tm::CloseDevice(device);
        }
        StandinTest::TearDown();
    }
    // Asks the device at each call, so it throws once the device is closed. A test that needs the
    // queue after that has to take the reference earlier.
    tm::CommandQueue& queue() { return device->command_queue(0); }

    tm::IDevice* device = nullptr;
};

TEST_F(Standin, BuffersAreWholePagesAndEveryAccessStaysInside) {
    // The three sizes break one rule each: no bytes at all, 100 bytes that are not whole pages of
    // 64, and a page size of zero.
    EXPECT_THROW(dram(device, 0, 64), std::invalid_argument);
    EXPECT_THROW(dram(device, 100, 64), std::invalid_argument);
    EXPECT_THROW(dram(device, 128, 0), std::invalid_argument);
    auto buffer = dram(device, 256, 64);
    EXPECT_EQ(buffer->num_pages(), 4u);
    // Larger than any region that could be accepted, so a refusal is about the device buffer. The
    // sevens would stand out against the buffer's zeros if a refused write got through.
    std::vector<std::uint8_t> host(512, 7);
    // The buffer ends at 256. The region at 192 runs to 320 and the one at 256 starts at the end.
    // The last offset is 2^64 - 64, a whole number of pages whose sum with 64 wraps to 0, so a
    // bounds check that merely adds the two would let it pass.
    const struct {
        tm::BufferRegion region;
        const char* message;
    } refused[] = {
        {{192, 128}, "outside the buffer"}, {{256, 64}, "outside the buffer"},
        {{32, 64}, "not whole pages"},      {{0, 100}, "not whole pages"},
        {{64, 0}, "an empty region"},       {{~std::uint64_t{0} - 63, 64}, "outside the buffer"},
    };
    // Writes and reads are tried with the same regions, since each direction has to make the
    // checks on its own entry point.
    for (const auto& c : refused) {
        SCOPED_TRACE(std::to_string(c.region.offset) + " + " + std::to_string(c.region.size));
        EXPECT_NE(krel::testing::thrown_message<std::exception>([&] {
                      tm::EnqueueWriteSubBuffer(queue(), buffer, host.data(), c.region, true);
                  }).find(c.message),
                  std::string::npos);
        EXPECT_NE(krel::testing::thrown_message<std::exception>([&] {
                      tm::EnqueueReadSubBuffer(queue(), buffer, host.data(), c.region, true);
                  }).find(c.message),
                  std::string::npos);
    }
    EXPECT_THROW(tm::EnqueueWriteBuffer(queue(), buffer, nullptr, true), std::invalid_argument);
    // Queues 0 and 1 are both used in these tests, and 2 is the first index past them.
    EXPECT_THROW(device->command_queue(2), std::out_of_range);
    // Nothing refused reached the device.
    EXPECT_TRUE(tt::standin::transfers().empty());
    // A new buffer holds zeros, so this shows that none of the sevens arrived.
    EXPECT_EQ(tt::standin::buffer_bytes(*buffer), std::vector<std::uint8_t>(256, 0));
}

TEST_F(Standin, ANonBlockingWriteReadsTheCallerMemoryWhenTheQueueMovesOn) {
    auto buffer = dram(device, 128, 64);
    std::vector<std::uint8_t> host(128);
    std::iota(host.begin(), host.end(), 0);
    // Keeps the bytes as they were at the call, because host is changed while the write is still
    // pending.
    const std::vector<std::uint8_t> asked = host;
    // The call just queues the write. Until queue 0 moves on, the device has nothing and the
    // caller's memory must stay as it is.
    tm::EnqueueWriteSubBuffer(queue(), buffer, host.data(), {0, 128}, false);
    EXPECT_TRUE(tt::standin::transfers().empty());
    // Bytes 5 and 70 held 5 and 70, so both values really change, and the fault has to count 2.
    host[5] = 200;
    host[70] = 201;
    // Another queue does not move this one on.
    std::vector<std::uint8_t> other(64);
    // A blocking read on queue 1 completes at once and still sees zeros, as the write waits on
    // queue 0.
    tm::EnqueueReadSubBuffer(device->command_queue(1), buffer, other.data(), {0, 64}, true);
    EXPECT_EQ(other, std::vector<std::uint8_t>(64, 0));
    // A blocking read on queue 0 first runs the write queued before it, and that is when the
    // changed bytes are noticed.
    tm::EnqueueReadSubBuffer(queue(), buffer, other.data(), {64, 64}, true);
    // Taking the faults also clears them, so the later check for none covers just what follows.
    const std::vector<std::string> faults = tt::standin::take_faults();
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_NE(faults[0].find("2 caller bytes changed before the write ran"), std::string::npos) << faults[0];
    // The device received what the memory held when the write ran.
    EXPECT_EQ(tt::standin::buffer_bytes(*buffer), host);
    const std::vector<TransferRecord> transfers = tt::standin::transfers();
    // Transfers are listed in the order they ran, not in the order they were asked for: the read
    // on queue 1 comes first although the write was enqueued before it.
    ASSERT_EQ(transfers.size(), 3u);
    EXPECT_EQ(transfers[0].queue, 1u);
    EXPECT_EQ(transfers[1].direction, TransferRecord::Write);
    EXPECT_FALSE(transfers[1].blocking);
    EXPECT_EQ(transfers[2].offset, 64u);

    // A blocking write has read the memory when it returns; a later change is the caller's business.
    tm::EnqueueWriteBuffer(queue(), buffer, asked.data(), true);
    std::vector<std::uint8_t> copy = asked;
    // Finish runs this write while copy is unchanged, so the change after it is no fault. Moving
    // the change above Finish would be one.
    tm::EnqueueWriteBuffer(queue(), buffer, copy.data(), false);
    tm::Finish(queue());
    copy[0] = 99;
    EXPECT_TRUE(tt::standin::take_faults().empty());
    EXPECT_EQ(tt::standin::buffer_bytes(*buffer), asked);
    // A non-blocking read lands when the queue runs it.
    std::vector<std::uint8_t> back(128, 0);
    // The destination must stay alive until Finish, since its bytes are filled in then. Before
    // that, back still holds its zeros.
    tm::EnqueueReadBuffer(queue(), buffer, back.data(), false);
    EXPECT_EQ(back, std::vector<std::uint8_t>(128, 0));
    tm::Finish(queue());
    EXPECT_EQ(back, asked);
}

TEST_F(Standin, AClosedDeviceIsNeverUsedAgainAndReportsItsBuffers) {
    // Held across the close on purpose, to provoke the report about a buffer left on the device.
    auto buffer = dram(device, 64, 64);
    // Taken while the device is open, because queue() throws after the close and the test needs a
    // stale queue to enqueue on.
    tm::CommandQueue& q = queue();
    std::vector<std::uint8_t> host(64, 1);
    tm::EnqueueWriteBuffer(q, buffer, host.data(), false);
    EXPECT_TRUE(tm::CloseDevice(device));
    // The pending write ran before the device closed, and the buffer left on it is a fault.
    EXPECT_EQ(tt::standin::transfers().size(), 1u);
    const std::vector<std::string> faults = tt::standin::take_faults();
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_NE(faults[0].find("closed with the buffer at"), std::string::npos) << faults[0];
    // Covers the ways back to a closed device: asking for a queue, asking for the grid, creating a
    // buffer, writing through the old queue reference, and closing again. Each has to give the
    // same message instead of touching freed state.
    for (const auto& use : std::vector<std::function<void()>>{
             [&] { device->command_queue(0); }, [&] { device->compute_with_storage_grid_size(); },
             [&] { dram(device, 64, 64); }, [&] { tm::EnqueueWriteBuffer(q, buffer, host.data(), true); },
             [&] {
                 tm::CloseDevice(device);
             }}) {
        EXPECT_NE(krel::testing::thrown_message<std::runtime_error>(use).find("used after CloseDevice"),
                  std::string::npos);
    }
    // Releasing a buffer after its device closed is allowed, and is_initialized may still be asked
    // of the closed device.
    buffer.reset();
    EXPECT_FALSE(device->is_initialized());
    // A closed device opens again as a new one.
    tm::IDevice* again = tm::CreateDevice(0);
    // The new device has another address, so a stale pointer cannot pass for the reopened device.
    EXPECT_NE(again, device);
    // One device can be open per id, and id 1 is refused as well, although nothing is open under
    // it.
    EXPECT_THROW(tm::CreateDevice(0), std::runtime_error);
    EXPECT_THROW(tm::CreateDevice(1), std::runtime_error);
    // Hands the new device to the fixture, whose teardown would otherwise leave it open.
    device = again;
}

// Every unit goes to exactly one core, the way the per-core loop of generated host code hands them out.
TEST(StandinWorkSplit, EveryUnitOnExactlyOneCore) {
    // Grids of 64, 6 and 1 cores: a square one, one whose sides differ so that swapped coordinates
    // show up, and the smallest.
    for (const tm::CoreCoord grid : {tm::CoreCoord(8, 8), tm::CoreCoord(3, 2), tm::CoreCoord(1, 1)}) {
        const std::size_t cores = grid.x * grid.y;
        // The counts sit around the points where the split changes: no work, one unit, one core
        // idle, one unit per core, one unit too many, an uneven load and an even one. For the
        // single-core grid, cores - 1 would repeat the zero, so 1 is used instead.
        for (const std::uint64_t units :
             {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{cores - 1 > 0 ? cores - 1 : 1},
              std::uint64_t{cores}, std::uint64_t{cores + 1}, std::uint64_t{1000},
              std::uint64_t{5 * cores}}) {
            SCOPED_TRACE(grid.str() + " grid, " + std::to_string(units) + " units");
            // Main cores carry one unit more than remainder cores. For 1000 units on 64 cores, 40
            // main cores take 16 and 24 remainder cores take 15, which is 640 + 360.
            auto [num_cores, all_cores, main_cores, remainder_cores, units_per_main, units_per_remainder] =
                tm::split_work_to_cores(grid, units);
            // There are no more cores than units, so no core is started without work, and zero
            // units give an empty set.
            EXPECT_EQ(num_cores, std::min<std::uint64_t>(units, cores));
            EXPECT_EQ(all_cores.num_cores(), num_cores);
            EXPECT_EQ(main_cores.num_cores() + remainder_cores.num_cores(), num_cores);
            // The two loads are compared just when there are remainder cores, as the second number
            // describes no core otherwise.
            EXPECT_TRUE(remainder_cores.empty() || units_per_main == units_per_remainder + 1);
            std::uint64_t units_done = 0;
            std::set<tm::CoreCoord> seen;
            for (auto& tt_range : all_cores.ranges()) {
                for (auto& core : tt_range) {
                    EXPECT_TRUE(core.x < grid.x && core.y < grid.y) << core.str();
                    EXPECT_TRUE(seen.insert(core).second) << core.str();
                    // Unequal answers mean that the core is in exactly one of the two groups. In
                    // both or in neither, the loop would pick a wrong load for it.
                    EXPECT_NE(main_cores.contains(core), remainder_cores.contains(core)) << core.str();
                    const std::uint32_t units_on_core =
                        main_cores.contains(core) ? units_per_main : units_per_remainder;
                    EXPECT_GE(units_on_core, 1u);
                    units_done += units_on_core;
                }
            }
            // With distinct cores and the sum right, no unit is lost or handed out twice.
            EXPECT_EQ(units_done, units);
        }
    }
    // 2^32 would become 0 if it were narrowed to 32 bits, so the split refuses it instead of
    // handing out no work.
    EXPECT_THROW(tm::split_work_to_cores({8, 8}, std::uint64_t{1} << 32), std::invalid_argument);
    // The two ranges share core (1, 1), which would be counted and visited twice.
    EXPECT_THROW(tm::CoreRangeSet({tm::CoreRange({0, 0}, {1, 1}), tm::CoreRange({1, 1}, {2, 2})}),
                 std::invalid_argument);
}

TEST_F(Standin, ProgramsRecordWhatTheyLaunch) {
    vexo::compile::testing::TempDir dir;
    const std::string kernel = (dir.path() / "k.tt.cpp").string();
    // The file has to exist before the kernels are created, because a missing source is refused at
    // creation.
    std::ofstream(kernel) << "void kernel_main() {}\n";
    auto buffer = dram(device, 64, 64);
    // Two cores, (0, 0) and (1, 0), which lets the test set arguments on one and check that the
    // other has none.
    const tm::CoreRangeSet cores(tm::CoreRange({0, 0}, {1, 0}));
    tm::Program program;
    auto config = tm::CircularBufferConfig(8, {{1, tt::DataFormat::Float32}}).set_page_size(1, 4);
    tm::CreateCircularBuffer(program, cores, config);
    // Index 1 is already taken on core (1, 0), so an overlap on a single core is enough to refuse.
    EXPECT_THROW(tm::CreateCircularBuffer(program, tm::CoreCoord(1, 0), config), std::invalid_argument);
    // 6 bytes are not whole pages of 4. Index 2 is still free on these cores, so the size is what
    // gets refused.
    EXPECT_THROW(
        tm::CreateCircularBuffer(
            program, cores, tm::CircularBufferConfig(6, {{2, tt::DataFormat::Int32}}).set_page_size(2, 4)),
        std::invalid_argument);
    // A page size can be set just for an index that the configuration declares, and this one
    // declares 1.
    EXPECT_THROW(tm::CircularBufferConfig(8, {{1, tt::DataFormat::Float32}}).set_page_size(2, 4),
                 std::invalid_argument);
    std::vector<std::uint32_t> compile_args{7}, common_args;
    // The accessor arguments go behind what the vector already holds, so the 7 keeps its place and
    // later offsets count from there. For this buffer they add one compile argument and no common
    // argument.
    tm::TensorAccessorArgs(buffer).append_to(compile_args, common_args);
    EXPECT_EQ(compile_args, (std::vector<std::uint32_t>{7, 1}));
    EXPECT_TRUE(common_args.empty());
    const auto reader =
        tm::CreateKernel(program, kernel, cores, tm::ReaderDataMovementConfig(compile_args, {}));
    const auto compute = tm::CreateKernel(program, kernel, cores,
                                          tm::ComputeConfig{.fp32_dest_acc_en = 1, .compile_args = {3}});
    // Core (0, 0) already runs a reader, and a core takes one kernel of that kind.
    EXPECT_THROW(tm::CreateKernel(program, kernel, tm::CoreCoord(0, 0), tm::ReaderDataMovementConfig({}, {})),
                 std::invalid_argument);
    // No writer exists on these cores yet, so the missing file is the reason for the refusal.
    EXPECT_THROW(tm::CreateKernel(program, kernel + ".missing", cores, tm::WriterDataMovementConfig({}, {})),
                 std::invalid_argument);
    tm::SetRuntimeArgs(program, reader, tm::CoreCoord(1, 0), {buffer->address(), 5});
    tm::SetCommonRuntimeArgs(program, compute, {9});
    // Core (2, 0) is outside the kernel's range. The next call uses a handle that no creation
    // returned.
    EXPECT_THROW(tm::SetRuntimeArgs(program, reader, tm::CoreCoord(2, 0), {1}), std::invalid_argument);
    EXPECT_THROW(tm::SetRuntimeArgs(program, 5, tm::CoreCoord(0, 0), {1}), std::invalid_argument);
    // A non-blocking launch is queued like a write, so there is no launch record until Finish runs
    // it.
    tm::EnqueueProgram(queue(), program, false);
    EXPECT_TRUE(tt::standin::launches().empty());
    tm::Finish(queue());
    const std::vector<tt::standin::LaunchRecord> launches = tt::standin::launches();
    ASSERT_EQ(launches.size(), 1u);
    const tt::standin::ProgramRecord& record = launches[0].program;
    // One circular buffer and two kernels: the refused creations above must have left nothing in
    // the program.
    ASSERT_EQ(record.circular_buffers.size(), 1u);
    EXPECT_EQ(record.circular_buffers[0].total_size, 8u);
    EXPECT_EQ(record.circular_buffers[0].page_sizes.at(1), 4u);
    ASSERT_EQ(record.kernels.size(), 2u);
    EXPECT_EQ(record.kernels[0].kind, tt::standin::KernelKind::Reader);
    EXPECT_EQ(record.kernels[0].compile_args, compile_args);
    EXPECT_EQ(record.kernels[0].runtime_args.at(tm::CoreCoord(1, 0)),
              (std::vector<std::uint32_t>{buffer->address(), 5}));
    // A core without runtime arguments has no entry at all, which keeps it distinct from one given
    // an empty list.
    EXPECT_EQ(record.kernels[0].runtime_args.count(tm::CoreCoord(0, 0)), 0u);
    EXPECT_TRUE(record.kernels[1].fp32_dest_acc_en);
    EXPECT_EQ(record.kernels[1].common_runtime_args, std::vector<std::uint32_t>{9});
    // A core outside the device's grid is refused at launch.
    tm::Program wide;
    // Creating the kernel succeeds because a program is not tied to a device. The grid is known
    // once the program is enqueued.
    tm::CreateKernel(wide, kernel, tm::CoreCoord(8, 0), tm::ComputeConfig{});
    EXPECT_THROW(tm::EnqueueProgram(queue(), wide, true), std::invalid_argument);
}

// What a NoC transfer leaves before its barrier, and the page sizes kernels assume: one reader kernel that
// brings page 0 of `src` into L1 and sends it on to page 0 of `dst`, by mode: 0 waits for each barrier; 1
// copies the landing page before the read's barrier; 2 ends without the write's barrier; 3 and 4 assume
// pages of 32 bytes, through accessors and an address generator.
constexpr const char* kTransferKernel = R"(#include <cstdint>
#include <cstring>

#include <dataflow_api.h>

void kernel_main() {
    const std::uint32_t src = get_arg_val<std::uint32_t>(0);
    const std::uint32_t dst = get_arg_val<std::uint32_t>(1);
    const std::uint32_t mode = get_arg_val<std::uint32_t>(2);
    const std::uint32_t page = mode == 3 ? 32 : 64;
    constexpr auto src_args = TensorAccessorArgs<0, 0>();
    constexpr auto dst_args = TensorAccessorArgs<src_args.next_compile_time_args_offset(), 0>();
    const auto in = TensorAccessor(src_args, src, page);
    const auto out = TensorAccessor(dst_args, dst, page);
    const std::uint32_t landing = get_write_ptr(0);
    const std::uint32_t copy = landing + 64;
    void* landing_bytes = reinterpret_cast<void*>(static_cast<std::uintptr_t>(landing));
    void* copy_bytes = reinterpret_cast<void*>(static_cast<std::uintptr_t>(copy));
    std::memset(landing_bytes, 0xEE, 64);
    if (mode == 4) {
        const InterleavedAddrGenFast<true> generator = {
            .bank_base_address = src, .page_size = 32, .data_format = DataFormat::Float32};
        noc_async_read_tile(0, generator, landing);
    } else {
        noc_async_read_page(0, in, landing);
    }
    if (mode == 1) {
        std::memcpy(copy_bytes, landing_bytes, 64);
    }
    noc_async_read_barrier();
    if (mode != 1) {
        std::memcpy(copy_bytes, landing_bytes, 64);
    }
    noc_async_write_page(0, out, copy);
    if (mode != 2) {
        noc_async_write_barrier();
    }
}
)";

TEST_F(Standin, ANocTransferIsDoneAtItsBarrierAndPagesAreTheBuffers) {
    vexo::compile::testing::TempDir dir;
    const fs::path kernel = dir.path() / "transfer.tt.cpp";
    std::ofstream(kernel) << kTransferKernel;
    // The launches below run code from this library, so it has to stay loaded until the last mode
    // is done.
    const krel::testing::LoadedLibrary kernels(
        build_kernel_library(dir.path(), "transfer_kernels", {kernel}));
    // Page 0 of the source holds 1 to 64. That range contains neither 0 nor 0xEE, so arrived data,
    // an untouched destination and the filled landing page can be told apart.
    std::vector<std::uint8_t> source(128);
    std::iota(source.begin(), source.end(), 1);
    // An empty page means that the contents of dst are not checked. For modes 0 to 2 faults is the
    // exact list, for 3 and 4 a fragment that each fault must contain.
    struct Mode {
        const char* name;
        std::vector<std::uint8_t> page;  // what page 0 of dst holds after the launch
        std::vector<std::string> faults;
    };
    const std::string where = "kernel " + kernel.string() + " on core (0, 0): ";
    // The position in this list is the mode number passed to the kernel. In mode 1 the read has
    // not landed when the page is copied, so 0xEE travels on without a fault. In mode 2 the write
    // never reaches dst, and the read does not count as open because its barrier was waited for.
    const std::vector<Mode> modes{
        {"every barrier waited for", std::vector<std::uint8_t>(source.begin(), source.begin() + 64), {}},
        {"the landing page used before the read's barrier", std::vector<std::uint8_t>(64, 0xEE), {}},
        {"no write barrier",
         std::vector<std::uint8_t>(64, 0),
         {where + "ends with 0 NoC reads and 1 NoC writes that no barrier completed"}},
        {"accessors of 32-byte pages", {}, {" has pages of 32 bytes; the buffer's are 64"}},
        {"an address generator of 32-byte pages", {}, {" has pages of 32 bytes; the buffer's are 64"}},
    };
    for (std::uint32_t mode = 0; mode < modes.size(); ++mode) {
        SCOPED_TRACE(modes[mode].name);
        // New buffers for each mode, so dst starts as zeros and a page written by an earlier mode
        // cannot hide a lost write.
        auto src = dram(device, 128, 64);
        auto dst = dram(device, 128, 64);
        tm::EnqueueWriteBuffer(queue(), src, source.data(), true);
        tm::Program program;
        // Two pages of 64 bytes: the kernel lands the read in the first and keeps its copy in the
        // second, at the write pointer plus 64.
        tm::CreateCircularBuffer(
            program, tm::CoreCoord(0, 0),
            tm::CircularBufferConfig(128, {{0, tt::DataFormat::Float32}}).set_page_size(0, 64));
        std::vector<std::uint32_t> compile_args, common_args;
        // src has to come before dst, since the kernel looks for the second accessor's arguments
        // where the first one's end.
        tm::TensorAccessorArgs(src).append_to(compile_args, common_args);
        tm::TensorAccessorArgs(dst).append_to(compile_args, common_args);
        const auto reader = tm::CreateKernel(program, kernel.string(), tm::CoreCoord(0, 0),
                                             tm::ReaderDataMovementConfig(compile_args, {}));
        tm::SetRuntimeArgs(program, reader, tm::CoreCoord(0, 0), {src->address(), dst->address(), mode});
        // Blocking, so the launch has finished when dst and the faults are read.
        tm::EnqueueProgram(queue(), program, true);
        const std::vector<std::uint8_t> written = tt::standin::buffer_bytes(*dst);
        if (!modes[mode].page.empty()) {
            EXPECT_EQ(std::vector<std::uint8_t>(written.begin(), written.begin() + 64), modes[mode].page);
        }
        const std::vector<std::string> faults = tt::standin::take_faults();
        // The modes from 3 on report an address that varies from run to run, so their faults are
        // matched in pieces below.
        if (mode < 3) {
            EXPECT_EQ(faults, modes[mode].faults);
            continue;
        }
        // Both accessors, or the one generator, named with their buffer.
        const std::string named = mode == 3 ? "a tensor accessor" : "an address generator";
        // Mode 3 gives both accessors 32-byte pages, hence two faults. In mode 4 the accessors
        // keep 64 and just the generator for src is wrong, hence one.
        ASSERT_EQ(faults.size(), mode == 3 ? 2u : 1u) << ::testing::PrintToString(faults);
        for (const std::string& fault : faults) {
            // rfind from position 0 matches at the start alone, so this compares the prefix up to
            // the address.
            EXPECT_EQ(fault.rfind(where + named + " of the DRAM buffer at 0x", 0), 0u) << fault;
            EXPECT_NE(fault.find(modes[mode].faults[0]), std::string::npos) << fault;
        }
    }
}

TEST(StandinAssertions, FormatTheirMessage) {
    // 33 % 32 is 1, so the assertion fails. The braces are filled in order with 32 and 16, and the
    // text of the condition follows. The source position after "at" is left out of the comparison.
    EXPECT_EQ(krel::testing::thrown_message<std::runtime_error>([] {
                  const int h = 33;
                  TT_ASSERT(h % 32 == 0, "H and W must be divisible by {} and {}", 32, 16);
              }).rfind("H and W must be divisible by 32 and 16 (TT_ASSERT(h % 32 == 0) failed at ", 0),
              0u);
    EXPECT_NO_THROW(TT_ASSERT(true, "never"));
    // 1000 holds 15 whole multiples of 64, which gives 960. A multiple of zero has no meaning and
    // is refused.
    EXPECT_EQ(tt::round_down(1000, 64), 960u);
    EXPECT_THROW(tt::round_down(1, 0), std::invalid_argument);
}

// At exit the stand-in names what was left and fails the process; a clean process exits as it meant to.
TEST(StandinExitReport, LeftoversFailTheProcess) {
    // The statement runs in a child process, so the device left open does not reach other tests.
    // These are plain tests without the fixture, whose own open device 0 would make
    // CreateDevice(0) throw. Code 3 replaces the 0 passed to std::exit.
    EXPECT_EXIT(
        {
            tm::CreateDevice(0);
            std::exit(0);
        },
        ::testing::ExitedWithCode(3), "\\[tt-standin\\] at exit: device 0 is still open");
    EXPECT_EXIT(
        {
            // Kept alive past every destructor of the process.
            new std::shared_ptr<tm::Buffer>(dram(tm::CreateDevice(0), 64, 64));
            std::exit(0);
        },
        ::testing::ExitedWithCode(3),
        "the buffer at 0x[0-9a-f]+ \\(64 bytes\\) on device 0 is still allocated");
    // The buffer is still held when the device closes, and no test takes the fault here, so the
    // exit report has to name it.
    EXPECT_EXIT(
        {
            tm::IDevice* device = tm::CreateDevice(0);
            auto buffer = dram(device, 64, 64);
            tm::CloseDevice(device);
            std::exit(0);
        },
        ::testing::ExitedWithCode(3), "at exit: device 0 closed with the buffer");
    // The counterpart to the cases above: with nothing left, the exit code stays 0. The empty
    // pattern matches any output, so the code is what this case checks.
    EXPECT_EXIT(
        {
            tm::CloseDevice(tm::CreateDevice(0));
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace krel::tenstorrent::testing::standin
