// Device maps run end to end: one program of eight cases (float, scaled by a float scalar, int32 and uint32
// element-wise, a conditional write, a buffer read and written in place, bounds and values through
// __tavio_min and __tavio_max, a map of constant size) is generated with the map dispatcher and built
// against the stand-in, its kernel files are built into one kernel library, and each call runs every
// kernel on the fake device's kernel emulation. The same program with sequential host maps is the
// reference. The fake device reports no access outside a buffer or L1 and shows every work unit written
// back exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "../codegen/dispatch_fixture.h"
#include "krel/codegen/dispatcher_registries.h"
#include "krel/library_nodes/registration.h"
#include "krel/targets/tenstorrent/tenstorrent_vocabulary.h"
#include "krel/targets/tenstorrent/tt_data_offloading_dispatcher.h"
#include "krel/targets/tenstorrent/tt_map_dispatcher.h"
#include "tenstorrent_fixture.h"
#include "tt-standin/fake_device.hpp"
#include "tt_map_program.h"

namespace krel::tenstorrent::testing::map_run {
namespace {

using data_flow::TaskletCode;
using Op = DeviceMapCases::Operand;

// The first letter of a name picks the element type in Arrays and enters the seed. The order is
// also the one in which call() passes the pointers.
constexpr const char* kArrays[] = {"A", "B", "C", "D", "E", "F", "H", "I", "J", "K", "U", "V"};
// Below the 1024 elements of a work unit, so the map over H takes one unit whatever n is.
constexpr std::size_t kConstantSize = 1000;

// Device and reference program go through the same calls, so a case added here reaches both. Entry
// and call() repeat the order in which n, alpha and the arrays are added; a new argument has to go
// into those places too.
void build_cases(builder::StructuredKRELBuilder& b, bool device) {
    b.add_container("n", kInt64, true);
    b.add_container("alpha", kFloat, true);
    DeviceMapCases p(b, device);
    for (const char* name : {"A", "B", "C", "D", "E", "F", "H"}) {
        p.add_array(name, kFloatPointer);
    }
    for (const char* name : {"I", "J", "K"}) {
        p.add_array(name, kInt32Pointer);
    }
    for (const char* name : {"U", "V"}) {
        p.add_array(name, kUInt32Pointer);
    }
    // Added without the flag that n and alpha carry, t7 stays local to the program and has no slot
    // in Entry.
    b.add_container("t7", kInt64);
    p.add_case("i1", "n", {"A", "B"}, {"C"}, [&](auto& body, const std::string& i) {
        p.compute(body, TaskletCode::fp_add, {"C", i}, {{"A", i}, {"B", i}});
    });
    p.add_case(
        "i2", "n", {"A", "B"}, {"D"},
        [&](auto& body, const std::string& i) {
            // The empty index marks alpha as a scalar operand: D[i] = alpha * A[i] + B[i].
            p.compute(body, TaskletCode::fp_fma, {"D", i}, {{"alpha", ""}, {"A", i}, {"B", i}});
        },
        /*blocking=*/true);
    p.add_case("i3", "n", {"I"}, {"J"}, [&](auto& body, const std::string& i) {
        p.compute(body, TaskletCode::int_add, {"J", i}, {{"I", i}, {"I", i}});
    });
    p.add_case("i4", "n", {"U"}, {"V"}, [&](auto& body, const std::string& i) {
        p.compute(body, TaskletCode::int_mul, {"V", i}, {{"U", i}, {"U", i}});
    });
    p.add_case("i5", "n", {"A"}, {"E"}, [&](auto& body, const std::string& i) {
        // E[0] and E[3] become squares of A, while E[1] and E[2] must come back with their old
        // values. Pages are written back whole, so the old contents have to reach the device
        // first, although E is listed as an output alone.
        auto& branch = b.add_if_else(body);
        auto& taken = b.add_case(
            branch, symbolic::Eq(symbolic::mod(symbolic::symbol(i), symbolic::integer(3)), symbolic::zero()));
        p.compute(taken, TaskletCode::fp_mul, {"E", i}, {{"A", i}, {"A", i}});
    });
    p.add_case("i6", "n", {}, {"F"}, [&](auto& body, const std::string& i) {
        p.compute(body, TaskletCode::fp_add, {"F", i}, {{"F", i}, {"F", i}});
    });
    p.add_case("i7", "n", {"I"}, {"K"}, [&](auto& body, const std::string& i) {
        // t7 is set before the addition of the same pass reads it, so no pass depends on another.
        // It is 3 for i = 0 to 2, 11 for i = 10, and 50 from i = 49 on.
        b.add_assignments(body,
                          {{symbolic::symbol("t7"), symbolic::parse("max(min(" + i + " + 1, 50), 3)")}});
        p.compute(body, TaskletCode::int_add, {"K", i}, {{"I", i}, {"t7", ""}});
    });
    // The bound is a literal instead of n, so this map has work even when n is 0.
    p.add_case("i8", std::to_string(kConstantSize), {}, {"H"}, [&](auto& body, const std::string& i) {
        p.compute(body, TaskletCode::fp_mul, {"H", i}, {{"H", i}, {"H", i}});
    });
    b.subject().validate();
}

// Every array of one call, with room beyond n that nothing may touch.
struct Arrays {
    explicit Arrays(std::size_t n) {
        for (const char* name : kArrays) {
            // The eight extra elements are filled and compared like the rest, so a write past the
            // bound shows up as a difference.
            const std::size_t size = (std::string(name) == "H" ? kConstantSize : n) + 8;
            std::vector<std::uint32_t>& words = data[name];
            words.resize(size);
            for (std::size_t i = 0; i < size; ++i) {
                // Contents depend on name and index alone, so two Arrays of the same n start out
                // equal. A[0] has seed 65 and A[1] has 72.
                const auto seed = static_cast<std::uint32_t>(i * 7 + static_cast<std::size_t>(name[0]));
                if (std::string("IJK").find(name[0]) != std::string::npos) {
                    // The cast comes before the subtraction, which would wrap in unsigned
                    // arithmetic. Values run from -1000 to 1000; I[0] is 73 - 1000 = -927.
                    const auto value = static_cast<std::int32_t>(seed % 2001) - 1000;
                    std::memcpy(&words[i], &value, 4);
                } else if (std::string("UV").find(name[0]) != std::string::npos) {
                    words[i] = seed * 2654435761u;
                } else {
                    // Multiples of 0.125 from -62.25 to 62.25 keep the cases' float sums and
                    // products exact, also with alpha = 2.5. Fused and separate rounding then give
                    // the same bits, which the bitwise comparison relies on.
                    const float value = static_cast<float>(static_cast<int>(seed % 997) - 498) * 0.125f;
                    std::memcpy(&words[i], &value, 4);
                }
            }
        }
    }
    void* operator[](const char* name) { return data.at(name).data(); }
    // Floats and integers alike are kept as 32-bit patterns, so one loop can compare them bit for
    // bit.
    std::map<std::string, std::vector<std::uint32_t>> data;
};

using Entry = void(std::int64_t, float, void*, void*, void*, void*, void*, void*, void*, void*, void*, void*,
                   void*, void*);

void call(Entry* entry, std::int64_t n, float alpha, Arrays& a) {
    entry(n, alpha, a["A"], a["B"], a["C"], a["D"], a["E"], a["F"], a["H"], a["I"], a["J"], a["K"], a["U"],
          a["V"]);
}

class TTMapRun : public StandinTest {
protected:
    void SetUp() override {
        StandinTest::SetUp();
        register_offloading_dispatcher();
        // Generation looks the dispatcher up by schedule type, so this has to be registered before
        // a device program is built.
        codegen::MapDispatcherRegistry::instance().register_map_dispatcher(
            ScheduleType_Tenstorrent_Device::value,
            [](codegen::LanguageExtension& language, StructuredKREL& function,
               analysis::AnalysisManager& manager, structured_control_flow::Map& map,
               codegen::InstrumentationPlan& instrumentation,
               codegen::ArgCapturePlan& capture) -> std::unique_ptr<codegen::NodeDispatcher> {
                return std::make_unique<TenstorrentMapDispatcher>(language, function, manager, map,
                                                                  instrumentation, capture);
            });
    }
};

TEST_F(TTMapRun, EveryCaseMatchesTheSequentialProgram) {
    KREL_REQUIRE_BACKEND_COMPILER();
    vexo::compile::testing::TempDir dir;
    const fs::path device_dir = dir.path() / "device";
    const fs::path host_dir = dir.path() / "host";
    // With a directory of its own, the device program's output can be scanned for kernel files
    // without meeting the host program's.
    fs::create_directories(device_dir);
    fs::create_directories(host_dir);
    builder::StructuredKRELBuilder device("tt_cases", FunctionType_CPU);
    build_cases(device, true);
    builder::StructuredKRELBuilder host("host_cases", FunctionType_CPU);
    build_cases(host, false);

    const fs::path device_library = codegen::testing::build_library(device.subject(), device_dir, nullptr,
                                                                    nullptr, {}, configure_for_standin);
    std::vector<fs::path> kernel_files;
    for (const fs::directory_entry& entry : fs::directory_iterator(device_dir)) {
        // The kernel files appear when the device library is generated, so the scan has to follow
        // that build.
        if (entry.path().string().ends_with(".tt.cpp")) {
            kernel_files.push_back(entry.path());
        }
    }
    ASSERT_EQ(kernel_files.size(), 8u);
    // Declared outside the inner block, the kernels stay loaded until after the device library
    // that launches them is gone.
    krel::testing::LoadedLibrary kernels(build_kernel_library(dir.path(), "tt_cases_kernels", kernel_files));
    krel::testing::LoadedLibrary reference(codegen::testing::build_library(host.subject(), host_dir));
    auto* expected_entry = reference.entry<Entry>("host_cases");
    {
        krel::testing::LoadedLibrary library(device_library);
        auto* entry = library.entry<Entry>("tt_cases");
        // No work, a single element, a part unit, exactly one unit, and two sizes whose last unit
        // is partly filled.
        for (const std::int64_t n : {0, 1, 1000, 1024, 3000, 5000}) {
            SCOPED_TRACE("n = " + std::to_string(n));
            Arrays expected(static_cast<std::size_t>(n));
            Arrays got(static_cast<std::size_t>(n));
            // The launch record grows from call to call; this mark separates the launches of the
            // present call from earlier ones.
            const std::size_t earlier = tt::standin::launches().size();
            call(expected_entry, n, 2.5f, expected);
            call(entry, n, 2.5f, got);
            for (const char* name : kArrays) {
                const std::vector<std::uint32_t>& want = expected.data.at(name);
                const std::vector<std::uint32_t>& have = got.data.at(name);
                for (std::size_t i = 0; i < want.size(); ++i) {
                    ASSERT_EQ(have[i], want[i]) << name << "[" << i << "]";
                }
            }
            ASSERT_EQ(tt::standin::take_faults(), std::vector<std::string>{});
            const std::vector<tt::standin::LaunchRecord> launches = tt::standin::launches();
            // The seven maps over n launch only with work; the constant one always.
            const std::size_t units = static_cast<std::size_t>((n + 1023) / 1024);
            ASSERT_EQ(launches.size() - earlier, n > 0 ? 8u : 1u);
            for (std::size_t l = earlier; l < launches.size(); ++l) {
                const tt::standin::LaunchRecord& launch = launches[l];
                // The map over H comes last in the program and has one unit. At n = 0 it is the
                // sole launch, so this picks 1 there too.
                const std::size_t launch_units = l + 1 == launches.size() ? 1 : units;
                std::set<std::uint32_t> buffers;
                for (const auto& [where, access] : launch.dram_writes) {
                    EXPECT_EQ(access.count, 1u) << "page at " << where.second;
                    EXPECT_EQ(access.size, 4096u);
                    buffers.insert(where.first);
                }
                // One page per unit for each buffer written: at n = 3000 a map with one output
                // writes 3 pages.
                EXPECT_EQ(launch.dram_writes.size(), buffers.size() * launch_units);
                std::size_t fetches = 0;
                for (const tt::standin::KernelRunRecord& run : launch.runs) {
                    EXPECT_TRUE(run.emulated) << run.file_name;
                    // Runs without a fetch zone add nothing; at() would throw for them.
                    fetches += run.zones.count("fetch") != 0 ? run.zones.at("fetch") : 0;
                }
                EXPECT_EQ(fetches, launch_units);
            }
            // Only the second case asks for a blocking launch.
            if (n > 0) {
                // At n = 0 there is one record, and earlier + 1 would lie past the end.
                EXPECT_FALSE(launches[earlier].blocking);
                EXPECT_TRUE(launches[earlier + 1].blocking);
            }
        }
    }
    // Checked after the inner block, because the device stays open until the library is unloaded.
    EXPECT_EQ(tt::standin::open_device_count(), 0u);
}

}  // namespace
}  // namespace krel::tenstorrent::testing::map_run
