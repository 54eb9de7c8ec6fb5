// One launch driven through the kernel manager the way a dispatcher drives it, its host code put together
// as the C++ generator does (header includes, the snippets' globals, the dependency's includes, the
// function with its start-up lines), built against the stand-in with this tree's run-time header and run:
// the fake device's records show both circular buffers, the kernel on every used core, per-core arguments
// that hand out each of the 1000 units once, and the launch; unloading the library closes the device. The
// same library shows the 32-bit check of a kernel argument ending the program. Copies of a small library
// that fetches devices through the run-time header show the one device table of the process: shared by
// every program, closed when the last one that used it is unloaded, whatever the order, or at exit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "krel/symbolic/symbolic.h"
#include "krel/targets/tenstorrent/tt_device_readiness.h"
#include "krel/targets/tenstorrent/tt_kernel_management.h"
#include "tenstorrent_fixture.h"
#include "tt-standin/fake_device.hpp"

namespace krel::tenstorrent::testing::launch {
namespace {

using symbolic::parse;

struct GeneratedLaunch {
    std::string source;
    fs::path kernel;
};

// launch(n): buffers _tt_A (input) and _tt_B (output) of 1000 floats, and one reader kernel that takes
// both addresses, its first unit, its unit count and n.
GeneratedLaunch generate(const fs::path& kernels) {
    TTFunction f;
    const std::pair<fs::path, fs::path> paths(kernels, kernels / "launch.h");
    codegen::CodeSnippetFactory factory(&paths);
    codegen::CPPLanguageExtension language(f.function(), "");
    codegen::PrettyPrinter main(8, false);
    codegen::PrettyPrinter globals(0, false);
    emit_tt_device_ready(f.function(), main, globals, factory, "tt_device", 0);
    TTKernelManagementCodegen manager(
        main, factory, language, "tt_device", *f.block,
        {{"A", types::PrimitiveType::Float, "_tt_A", parse("1"), parse("1000"), true, false},
         {"B", types::PrimitiveType::Float, "_tt_B", parse("1"), parse("1000"), false, true}});
    manager.emit_default_size_distribution(parse("1000"));
    manager.emit_buffer_setup_code();
    const codegen::CodeSnippet& snippet =
        manager.emit_predefined_kernel("tt_reader_units", "void kernel_main() {}");
    const int kernel = manager.add_kernel(snippet, TTKernelTarget::Reader, {LiteralArg{"2"}},
                                          {MemArg{0, MemArgProperty::DeviceAddress},
                                           MemArg{1, MemArgProperty::DeviceAddress}, LateArg{"first_unit"},
                                           LateArg{"work_units"}, ExprArg{parse("n")}},
                                          false);
    manager.emit_kernel_tensor_addr_args(kernel);
    const int handle = manager.emit_kernel_load(kernel, manager.cores_var, nullptr, false);
    manager.emit_kernel_set_common_runtime_args(handle);
    const LateArgs late{{"first_unit", "units_done"}, {"work_units", "units_on_core"}};
    manager.emit_per_core_config([&] { manager.emit_set_runtime_args("core", late); });
    manager.emit_launch(true);

    // What the compile driver does with the kernel snippet.
    const fs::path kernel_file = manager.kernels[kernel].source;
    std::ofstream(kernel_file) << snippet.stream().str();
    std::string source = "#include <cstdint>\n#include <cstdio>\n#include <cstdlib>\n";
    for (const std::string& line : factory.globals_snippets()) {
        source += line + "\n";
    }
    std::vector<std::string> includes;
    for (const codegen::LibDependency* dependency : factory.get_used_lib_dependencies()) {
        dependency->enumerate_includes(includes);
    }
    for (const std::string& include : includes) {
        source += "#include <" + include + ">\n";
    }
    source += globals.str();
    source += "extern \"C\" void launch(std::int64_t n) {\n    ";
    source += factory.find("init_once")->second.stream().str();
    for (const char* buffer : {"_tt_A", "_tt_B"}) {
        source += std::string("    std::shared_ptr<tt::tt_metal::Buffer> ") + buffer +
                  " = tt::tt_metal::CreateBuffer({.device = tt_device, .size = 4096, .page_size = 1024, "
                  ".buffer_type = tt::tt_metal::BufferType::DRAM});\n";
    }
    source += "    {\n" + main.str() + "    }\n}\n";
    return {source, kernel_file};
}

class TTLaunchRun : public StandinTest {};

TEST_F(TTLaunchRun, EveryUnitReachesExactlyOneCore) {
    KREL_REQUIRE_BACKEND_COMPILER();
    vexo::compile::testing::TempDir dir;
    // The kernel folder's name reaches the host source only as a literal.
    const fs::path kernels = dir.path() / "kernels \"q\"\nx";
    fs::create_directories(kernels);
    const GeneratedLaunch generated = generate(kernels);
    {
        krel::testing::LoadedLibrary library(build_against_standin(dir.path(), "launch", generated.source));
        auto* launch = library.entry<void(std::int64_t)>("launch");
        EXPECT_EXIT(launch(std::int64_t{1} << 33), ::testing::KilledBySignal(SIGABRT),
                    "\\[ERROR\\] Tenstorrent argument n does not fit in 32 bits");
        launch(7);
        // The device stays open between calls; the second call finds it.
        EXPECT_EQ(tt::standin::open_device_count(), 1u);
        launch(7);
    }
    EXPECT_EQ(tt::standin::open_device_count(), 0u);

    const std::vector<tt::standin::LaunchRecord> launches = tt::standin::launches();
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_TRUE(launches[0].blocking);
    EXPECT_EQ(launches[0].queue, 0u);
    const tt::standin::ProgramRecord& program = launches[0].program;
    const std::size_t grid_cores = 64;
    ASSERT_EQ(program.circular_buffers.size(), 2u);
    for (std::uint8_t index = 0; index < 2; ++index) {
        const tt::standin::CircularBufferRecord& buffer = program.circular_buffers[index];
        EXPECT_EQ(buffer.total_size, 8u);
        EXPECT_EQ(buffer.page_sizes.at(index), 4u);
        EXPECT_EQ(buffer.data_formats.at(index), tt::DataFormat::Float32);
        EXPECT_EQ(buffer.cores.size(), grid_cores);
    }
    ASSERT_EQ(program.kernels.size(), 1u);
    const tt::standin::KernelRecord& kernel = program.kernels[0];
    EXPECT_EQ(kernel.file_name, generated.kernel.string());
    EXPECT_EQ(kernel.kind, tt::standin::KernelKind::Reader);
    EXPECT_EQ(kernel.cores.size(), grid_cores);
    // The accessor words of both buffers, then the kernel's own compile-time argument.
    EXPECT_EQ(kernel.compile_args, (std::vector<std::uint32_t>{1, 1, 2}));
    ASSERT_EQ(kernel.runtime_args.size(), grid_cores);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> units;
    for (const auto& [core, args] : kernel.runtime_args) {
        ASSERT_EQ(args.size(), 5u) << core.str();
        EXPECT_NE(args[0], args[1]);
        EXPECT_EQ(args[4], 7u);
        units.emplace_back(args[2], args[3]);
    }
    std::sort(units.begin(), units.end());
    std::uint32_t next = 0;
    for (const auto& [first, count] : units) {
        EXPECT_EQ(first, next);
        EXPECT_GE(count, 1u);
        next = first + count;
    }
    EXPECT_EQ(next, 1000u);
}

// A library that fetches devices through the run-time header, as a generated program does; copies of it
// stand for programs loaded into one process. Their device table is the process's one.
constexpr const char* kDeviceUser = R"(#include <tt-metalium/host_api.hpp>
#include <tavio_rtl/global_tenstorrent_init.h>
extern "C" tt::tt_metal::IDevice* device(int id) { return tavio::tenstorrent::tavio_get_tt_device(id); }
extern "C" void close_device(tt::tt_metal::IDevice* device) {
    tavio::tenstorrent::tavio_force_close_tt_device(device);
}
)";

class TTDeviceTable : public StandinTest {
protected:
    void SetUp() override {
        StandinTest::SetUp();
        const fs::path built = build_against_standin(dir_.path(), "device_user", kDeviceUser);
        for (const char* name : {"a", "b", "c"}) {
            copies_.push_back(dir_.path() / ("libuser_" + std::string(name) + ".so"));
            fs::copy_file(built, copies_.back());
        }
    }

    // One program, loaded until reset.
    struct User {
        explicit User(const fs::path& path) : library(std::make_unique<krel::testing::LoadedLibrary>(path)) {}
        tt::tt_metal::IDevice* device(int id = 0) const {
            return library->entry<tt::tt_metal::IDevice*(int)>("device")(id);
        }
        void close(tt::tt_metal::IDevice* device) const {
            library->entry<void(tt::tt_metal::IDevice*)>("close_device")(device);
        }
        void unload() { library.reset(); }
        std::unique_ptr<krel::testing::LoadedLibrary> library;
    };
    User load(std::size_t k) const { return User(copies_.at(k)); }

    vexo::compile::testing::TempDir dir_;
    std::vector<fs::path> copies_;
};

TEST_F(TTDeviceTable, ProgramsShareTheDeviceUntilTheLastUserIsUnloaded) {
    KREL_REQUIRE_BACKEND_COMPILER();
    // Unloaded in the order they were loaded, then in the reverse order.
    for (const bool reverse : {false, true}) {
        SCOPED_TRACE(reverse ? "reverse order" : "load order");
        std::vector<User> users;
        for (std::size_t k = 0; k < 3; ++k) {
            users.push_back(load(k));
        }
        EXPECT_EQ(tt::standin::open_device_count(), 0u);
        tt::tt_metal::IDevice* first = users[2].device();
        EXPECT_EQ(tt::standin::open_device_count(), 1u);
        EXPECT_EQ(users[0].device(), first);
        EXPECT_EQ(users[1].device(), first);
        for (std::size_t k = 0; k < 3; ++k) {
            User& user = users[reverse ? 2 - k : k];
            user.unload();
            EXPECT_EQ(tt::standin::open_device_count(), k < 2 ? 1u : 0u) << k;
            for (const User& other : users) {
                if (other.library != nullptr) {
                    EXPECT_EQ(other.device(), first);
                }
            }
        }
    }
}

TEST_F(TTDeviceTable, AProgramThatNeverFetchedTheDeviceClosesNothing) {
    KREL_REQUIRE_BACKEND_COMPILER();
    User idle = load(0);
    User busy = load(1);
    tt::tt_metal::IDevice* device = busy.device();
    idle.unload();
    EXPECT_EQ(tt::standin::open_device(0), device);
    busy.unload();
    EXPECT_EQ(tt::standin::open_device_count(), 0u);
}

TEST_F(TTDeviceTable, AForcedCloseHoldsForEveryProgramAndAFailedOpenKeepsNothing) {
    KREL_REQUIRE_BACKEND_COMPILER();
    User a = load(0);
    User b = load(1);
    tt::tt_metal::IDevice* first = a.device();
    EXPECT_EQ(b.device(), first);
    // A pointer the table never handed out is left alone.
    b.close(nullptr);
    EXPECT_EQ(tt::standin::open_device_count(), 1u);
    a.close(first);
    EXPECT_EQ(tt::standin::open_device_count(), 0u);
    tt::tt_metal::IDevice* again = b.device();
    EXPECT_EQ(tt::standin::open_device(0), again);
    EXPECT_EQ(a.device(), again);
    // The stand-in has one device: number 1 fails to open, and the table keeps nothing of it.
    EXPECT_THROW(a.device(1), std::runtime_error);
    EXPECT_EQ(tt::standin::open_device_count(), 1u);
    EXPECT_EQ(b.device(), again);
    // A device closed behind the table's back does not end the process when the last program leaves.
    tt::tt_metal::CloseDevice(again);
    a.unload();
    b.unload();
    EXPECT_EQ(tt::standin::open_device_count(), 0u);
}

TEST_F(TTDeviceTable, TheDeviceIsClosedWhenTheProcessEnds) {
    KREL_REQUIRE_BACKEND_COMPILER();
    // The stand-in fails a process that leaves a device open (status 3); the table closes what it opened.
    EXPECT_EXIT(
        {
            User a = load(0);
            User b = load(1);
            a.device();
            b.device();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace krel::tenstorrent::testing::launch
