// The kernel manager's texts: the program and grid lines, circular buffers, kernel loads in their three
// configuration forms, every kind of kernel argument with its refusals, the run-time dependency, the device
// lookup written once per compilation, the work split and the per-core loop, and the names the host code
// declares, which no container of the program may use.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "krel/codegen/c_string_literal.h"
#include "krel/library_nodes/blas/blas_lib_dependency.h"
#include "krel/symbolic/symbolic.h"
#include "krel/targets/tenstorrent/tt_device_readiness.h"
#include "krel/targets/tenstorrent/tt_kernel_management.h"
#include "krel/targets/tenstorrent/tt_runtime_dependency.h"
#include "krel/testing/thrown_message.h"
#include "tenstorrent_fixture.h"

namespace krel::tenstorrent::testing::kernel_management {
namespace {

using symbolic::parse;
using types::PrimitiveType;

// The fields are filled by position. `page_elements` counts elements, not bytes: 32 of Int32 give
// a page of 128 bytes. `elements` is what an ElementCount argument prints; its default `n` isn't a
// constant and so leads to a run-time check.
TTDataMovementConfig movement(const std::string& buffer, PrimitiveType type, const std::string& page_elements,
                              const std::string& elements = "n") {
    return {"host_" + buffer, type, buffer, parse(page_elements), parse(elements), true, false};
}

// A manager over f's function printing into its own stream; the snippets' output folder is `folder`.
struct Manager {
    // The members are initialized in the order of their declaration below, and each uses earlier
    // ones: the factory takes the address of `paths`, and the manager takes the stream, the
    // factory and the language. The manager must stay last, because its constructor already prints
    // into `stream`.
    explicit Manager(std::vector<TTDataMovementConfig> configs = {}, std::optional<std::string> program = {},
                     const fs::path& folder = "/kernels")
        : paths(folder, folder / "h.h"), factory(&paths), language(f.function(), ""),
          manager(stream, factory, language, "tt_device", *f.block, std::move(configs), std::move(program)) {}

    // What the manager printed since the last call.
    std::string take() {
        const std::string text = stream.str();
        stream.clear();
        return text;
    }
    // Repeated calls with one name give the same snippet, so several kernels can share a source
    // file.
    const codegen::CodeSnippet& file_kernel(const std::string& name) {
        return manager.emit_predefined_kernel(name, "void kernel_main() {}");
    }

    TTFunction f;
    std::pair<fs::path, fs::path> paths;
    codegen::CodeSnippetFactory factory;
    codegen::CPPLanguageExtension language;
    codegen::PrettyPrinter stream{0, false};
    TTKernelManagementCodegen manager;
};

TEST(TenstorrentRuntimeDependency, IncludesEachHeaderOnceInOrderAndTakesBfloat16FromCBLAS) {
    const TenstorrentRuntimeDependency& dependency = TenstorrentRuntimeDependency::instance();
    EXPECT_EQ(&dependency, &TenstorrentRuntimeDependency::instance());
    EXPECT_EQ(dependency.name(), "tenstorrent_runtime");
    EXPECT_EQ(dependency.globally_unique_ids(), std::vector<std::string_view>{"bfloat16"});
    TTFunction f;
    codegen::CodeSnippetFactory factory(nullptr);
    codegen::PrettyPrinter main(0, false), globals(0, false);
    // The dependency is requested three times, twice through the device lookup and once directly,
    // and must still be listed once.
    emit_tt_device_ready(f.function(), main, globals, factory, "tt_device", 0);
    require_tenstorrent_runtime(factory);
    emit_tt_device_ready(f.function(), main, globals, factory, "tt_device", 0);
    ASSERT_EQ(factory.get_used_lib_dependencies(), std::vector<const codegen::LibDependency*>{&dependency});
    // The vector starts with an entry to show that `enumerate_includes` appends and keeps what is
    // there.
    std::vector<std::string> includes{"earlier.h"};
    dependency.enumerate_includes(includes);
    EXPECT_EQ(includes,
              (std::vector<std::string>{"earlier.h", "memory", "vector", "tt-metalium/host_api.hpp",
                                        "tt-metalium/work_split.hpp", "tt-metalium/tensor_accessor_args.hpp",
                                        "tavio_rtl/global_tenstorrent_init.h", "tracy/Tracy.hpp",
                                        "tt-metalium/tt_metal_profiler.hpp"}));
    // The CBLAS header claims "bfloat16" too: in either order it yields the name to these headers.
    for (const bool blas_first : {true, false}) {
        SCOPED_TRACE(blas_first ? "blas first" : "tenstorrent first");
        codegen::CodeSnippetFactory both(nullptr);
        if (blas_first) {
            math::blas::require_blas(both);
        }
        require_tenstorrent_runtime(both);
        // BLAS is required here in both rounds, so with `blas_first` it is requested twice, around
        // the Tenstorrent request.
        math::blas::require_blas(both);
        std::vector<std::string> together;
        both.enumerate_includes(together);
        // The expected list is the same in both rounds: the CBLAS wrapper header comes first, then
        // the runtime's headers in their own order, whichever was requested first.
        std::vector<std::string> expected{"tavio_rtl/cblas_without_bfloat16.h"};
        dependency.enumerate_includes(expected);
        EXPECT_EQ(together, expected);
    }
}

TEST(TenstorrentDeviceReadiness, TheLookupIsWrittenOncePerCompilation) {
    TTFunction f;
    codegen::CodeSnippetFactory factory(nullptr);
    codegen::PrettyPrinter main(0, false), globals(0, false);
    // Two launches share one factory, as two launches in one compiled function would.
    for (int launch = 0; launch < 2; ++launch) {
        emit_tt_device_ready(f.function(), main, globals, factory, "tt_device", 0);
    }
    // The lookup goes into the `init_once` snippet and not into the function's body. Two calls
    // leave a single newline in `globals`, so the second one adds nothing there either.
    EXPECT_EQ(main.str(), "");
    EXPECT_EQ(globals.str(), "\n");
    EXPECT_NE(factory.find("tenstorrent_global_init"), factory.snippets().end());
    ASSERT_NE(factory.find("init_once"), factory.snippets().end());
    EXPECT_EQ(factory.find("init_once")->second.stream().str(),
              "tt::tt_metal::IDevice* tt_device = tavio::tenstorrent::tavio_get_tt_device(0);\n");
    // A function that holds the device itself gets the headers only.
    TTFunction g;
    // A container with the device's name makes the function the holder of the device, so a lookup
    // would declare the name a second time.
    g.builder.add_container("tt_device", kOpaquePointer);
    codegen::CodeSnippetFactory own(nullptr);
    emit_tt_device_ready(g.function(), main, globals, own, "tt_device", 0);
    EXPECT_TRUE(own.snippets().empty());
    EXPECT_TRUE(own.is_available(&TenstorrentRuntimeDependency::instance()));
}

// Without a program name the manager declares `tt_program` itself in its constructor; with one it
// prints the grid line alone and uses the given name in the later calls.
TEST(TTKernelManagement, ProgramGridAndCircularBuffers) {
    Manager own;
    EXPECT_EQ(own.take(),
              "tt::tt_metal::Program tt_program;\n"
              "tt::tt_metal::CoreCoord tt_full_grid = tt_device->compute_with_storage_grid_size();\n");
    own.manager.emit_buffer_setup_code();
    EXPECT_EQ(own.take(), "");
    // These are the expressions before any work split. `emit_default_size_distribution` replaces
    // `num_cores_expr` later.
    EXPECT_EQ(own.manager.grid_cores_expr, "(tt_full_grid.x * tt_full_grid.y)");
    EXPECT_EQ(own.manager.num_cores_expr, "tt_full_grid.num_cores()");

    Manager given({movement("a", PrimitiveType::Int32, "32"), movement("b", PrimitiveType::Float, "1")},
                  "prog");
    EXPECT_EQ(given.take(),
              "tt::tt_metal::CoreCoord tt_full_grid = tt_device->compute_with_storage_grid_size();\n");
    EXPECT_EQ(given.manager.program_var, "prog");
    given.manager.emit_buffer_setup_code();
    // A buffer's index is its position in the configurations. The page size is elements times
    // element size, 32 * 4 = 128 bytes, and the buffer holds two pages, 256 bytes. For `b` the
    // same rule gives 4 and 8.
    EXPECT_EQ(given.take(),
              "auto tt_cb_0_config = tt::tt_metal::CircularBufferConfig(256, {{0, tt::DataFormat::Int32}})\n"
              "\t.set_page_size(0, 128);\n"
              "auto tt_cb_0 = tt::tt_metal::CreateCircularBuffer(prog, tt_full_grid, tt_cb_0_config);\n"
              "auto tt_cb_1_config = tt::tt_metal::CircularBufferConfig(8, {{1, tt::DataFormat::Float32}})\n"
              "\t.set_page_size(1, 4);\n"
              "auto tt_cb_1 = tt::tt_metal::CreateCircularBuffer(prog, tt_full_grid, tt_cb_1_config);\n");

    // A symbolic page size stays symbolic: `m` elements of 4 bytes in two pages print as 8*m.
    // Double is a known type without a device format, and it stands second so that the first
    // buffer's text can be checked.
    Manager unsupported(
        {movement("a", PrimitiveType::UInt32, "m"), movement("b", PrimitiveType::Double, "1")});
    unsupported.take();
    EXPECT_EQ(krel::testing::thrown_message<std::runtime_error>(
                  [&] { unsupported.manager.emit_buffer_setup_code(); }),
              "Unsupported primitive type: Double");
    // The buffers before the refused one stay printed.
    EXPECT_NE(unsupported.take().find("CircularBufferConfig(8*m, {{0, tt::DataFormat::UInt32}})"),
              std::string::npos);
    // A value that is no primitive type raises `invalid_argument`, unlike the known but
    // unsupported type above, which raises `runtime_error`.
    Manager invalid({movement("a", static_cast<PrimitiveType>(19), "1")});
    EXPECT_EQ(krel::testing::thrown_message<std::invalid_argument>(
                  [&] { invalid.manager.emit_buffer_setup_code(); }),
              "Invalid primitive type");
}

// Kernels have two numbers: `add_kernel` returns the index in `kernels`, and `emit_kernel_load`
// returns the index of the load. The printed names carry both, so `kernel_movWr_1_2` is kernel 1
// in load 2.
TEST(TTKernelManagement, KernelsLoadInTheirThreeForms) {
    Manager m({movement("a", PrimitiveType::Float, "1"), movement("b", PrimitiveType::Float, "1")});
    const codegen::CodeSnippet& reader = m.file_kernel("tt_reader");
    // The addresses are compared, so the second request must return the stored snippet and not an
    // equal copy.
    EXPECT_EQ(&m.file_kernel("tt_reader"), &reader);
    EXPECT_EQ(reader.stream().str(), "void kernel_main() {}\n");
    EXPECT_EQ(reader.extension(), "tt.cpp");
    const int r = m.manager.add_kernel(reader, TTKernelTarget::Reader, {LiteralArg{"7"}}, {}, true);
    const int w = m.manager.add_kernel(reader, TTKernelTarget::Writer, {},
                                       {MemArg{1, MemArgProperty::DeviceAddress}}, false);
    const int c = m.manager.add_kernel(reader, TTKernelTarget::Compute, {ExprArg{parse("3")}}, {}, true);
    // The reader was also added with true as its last argument, but the flag holds for the compute
    // kernel and not for the reader.
    EXPECT_FALSE(m.manager.kernels[r].fp32_dest_acc_en);
    EXPECT_TRUE(m.manager.kernels[c].fp32_dest_acc_en);
    EXPECT_EQ(m.manager.kernels[r].source, "/kernels/tt_reader.tt.cpp");
    m.take();
    // The compute kernel is added last and loaded first, which keeps its two numbers apart: index
    // 2, load 0.
    EXPECT_EQ(m.manager.emit_kernel_load(c, "all_cores", nullptr, false), 0);
    EXPECT_EQ(m.manager.emit_kernel_load(r, "all_cores", nullptr, false), 1);
    EXPECT_EQ(
        m.take(),
        "auto kernel_compute_2_0 = tt::tt_metal::CreateKernel(tt_program, \"/kernels/tt_reader.tt.cpp\", "
        "all_cores, tt::tt_metal::ComputeConfig { \n"
        "    .fp32_dest_acc_en = 1,\n"
        "    .compile_args = {3}\n"
        "});\n"
        "auto kernel_movRd_0_1 = tt::tt_metal::CreateKernel(tt_program, \"/kernels/tt_reader.tt.cpp\", "
        "all_cores, tt::tt_metal::ReaderDataMovementConfig({7}, {}));\n");
    // This must precede the load. It declares the argument vectors, and the load then passes
    // `compile_args_k1` in place of a literal list.
    m.manager.emit_kernel_tensor_addr_args(w);
    EXPECT_EQ(m.manager.emit_kernel_load(w, "all_cores", nullptr, false), 2);
    // The argument is the load's index, 2, not the kernel's. The kernel variable is named after
    // both, while the vector is named after kernel 1.
    m.manager.emit_kernel_set_common_runtime_args(2);
    EXPECT_EQ(m.take(),
              "std::vector<uint32_t> compile_args_k1, rt_common_args_k1;\n"
              "tt::tt_metal::TensorAccessorArgs(b).append_to(compile_args_k1, rt_common_args_k1);\n"
              "compile_args_k1.insert(compile_args_k1.end(), {});\n"
              "auto kernel_movWr_1_2 = tt::tt_metal::CreateKernel(tt_program, \"/kernels/tt_reader.tt.cpp\", "
              "all_cores, tt::tt_metal::WriterDataMovementConfig(compile_args_k1, {}));\n"
              "tt::tt_metal::SetCommonRuntimeArgs(tt_program, kernel_movWr_1_2, rt_common_args_k1);\n");
    // Without accessor arguments there are no common arguments to set.
    m.manager.emit_kernel_set_common_runtime_args(0);
    EXPECT_EQ(m.take(), "");
    // A kernel that takes no buffer address still gets its vectors, and its own arguments go into them.
    m.manager.emit_kernel_tensor_addr_args(r);
    // A kernel can be loaded again. The load number goes on to 3, and as the vectors now exist,
    // the literal 7 is inserted into them where the first load printed {7} inline.
    m.manager.emit_kernel_load(r, "all_cores", nullptr, false);
    EXPECT_EQ(m.take(),
              "std::vector<uint32_t> compile_args_k0, rt_common_args_k0;\n"
              "compile_args_k0.insert(compile_args_k0.end(), {7});\n"
              "auto kernel_movRd_0_3 = tt::tt_metal::CreateKernel(tt_program, \"/kernels/tt_reader.tt.cpp\", "
              "all_cores, tt::tt_metal::ReaderDataMovementConfig(compile_args_k0, {}));\n");
    m.manager.emit_launch(true);
    EXPECT_EQ(m.take(), "tt::tt_metal::EnqueueProgram(tt_device->command_queue(0), tt_program, 1);\n");

    // A snippet that is no file, and a target outside the three.
    codegen::PrettyPrinter& text = m.factory.require("inline_kernel", "cpp", false);
    text << "void kernel_main() {}";
    const int inline_kernel =
        m.manager.add_kernel(m.factory.find("inline_kernel")->second, TTKernelTarget::Reader, {}, {}, false);
    // For a snippet that isn't a file, `source` holds the code itself and not a path. Adding such
    // a kernel works; loading it is refused.
    EXPECT_EQ(m.manager.kernels[inline_kernel].source, "void kernel_main() {}");
    EXPECT_EQ(krel::testing::thrown_message<std::runtime_error>(
                  [&] { m.manager.emit_kernel_load(inline_kernel, "all_cores", nullptr, false); }),
              "Not implemented");
    const int odd = m.manager.add_kernel(reader, static_cast<TTKernelTarget>(7), {}, {}, false);
    EXPECT_EQ(krel::testing::thrown_message<std::runtime_error>(
                  [&] { m.manager.emit_kernel_load(odd, "all_cores", nullptr, false); }),
              "Invalid kernel target 7");
    // Both refusals come before anything is printed, so no half-written load stays in the host
    // code.
    EXPECT_EQ(m.take(), "");
}

TEST(TTKernelManagement, TheKernelPathIsALiteralWhateverTheFolderHolds) {
    // The quotes and the newline would end the string literal or break the line if the path were
    // printed as it is.
    const fs::path folder = "/out \"dir\"\nx";
    Manager m({}, {}, folder);
    const int k = m.manager.add_kernel(m.file_kernel("k"), TTKernelTarget::Reader, {}, {}, false);
    m.take();
    m.manager.emit_kernel_load(k, "all_cores", nullptr, false);
    const std::string line = m.take();
    EXPECT_NE(line.find(codegen::c_string_literal((folder / "k.tt.cpp").string())), std::string::npos)
        << line;
    // The sole newline must be the one that ends the statement, which means the newline in the
    // folder's name was escaped.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
}

TEST(TTKernelArguments, EachKindPrintsAsItsTableSays) {
    // `a` has a symbolic element count and `b` a constant one, so ElementCount can be seen both
    // with and without the run-time check.
    Manager m(
        {movement("a", PrimitiveType::Float, "1", "n"), movement("b", PrimitiveType::Float, "1", "1024")});
    const LateArgs late{{"work_units", "units_on_core"}};
    // Earlier output is dropped first, so the result is the text of this argument list alone.
    const auto print = [&](const std::vector<KernelArg>& args, const LateArgs* map) {
        m.take();
        m.manager.emit_resolved_args(args, map);
        return m.take();
    };
    EXPECT_EQ(print({MemArg{0, MemArgProperty::CircularBufferIndex}, LiteralArg{"1"}, ExprArg{parse("4")}},
                    nullptr),
              "0, 1, 4");
    EXPECT_EQ(print({}, nullptr), "");
    EXPECT_EQ(
        print({MemArg{1, MemArgProperty::DeviceAddress}, MemArg{1, MemArgProperty::ElementCount}}, nullptr),
        "b->address(), 1024");
    EXPECT_EQ(print({LateArg{"work_units"}}, &late), "units_on_core");
    // The arguments so far were literals, constants, addresses and resolved late names, none of
    // which needs the check. This has to be tested before the next print, which brings the helper
    // in.
    EXPECT_EQ(m.factory.find("tt_u32_checked_once"), m.factory.snippets().end());
    // A value computed at run time is checked there; the helper is written once.
    EXPECT_EQ(print({ExprArg{parse("n")}, MemArg{0, MemArgProperty::ElementCount}}, nullptr),
              "__tavio_u32_checked(n, \"n\"), __tavio_u32_checked(n, \"n\")");
    EXPECT_NE(m.factory.find("tt_u32_checked_once"), m.factory.snippets().end());
    // Two checked values were printed, yet the helper's definition is there once.
    ASSERT_EQ(m.factory.globals_snippets().size(), 1u);
    EXPECT_NE(
        m.factory.globals_snippets().begin()->find("static uint32_t __tavio_u32_checked(long long value"),
        std::string::npos);

    // `message` is compared as a prefix, which leaves out the element number at its end. `printed`
    // is what reached the stream before the refusal: arguments are written one at a time, so "x, "
    // with its separator stays.
    const struct {
        const char* name;
        std::vector<KernelArg> args;
        const LateArgs* late;
        const char* message;
        const char* printed;
    } refused[] = {
        {"a late argument without a map",
         {LiteralArg{"x"}, LateArg{"work_units"}},
         nullptr,
         "Late arg, but no resolution info provided: work_units",
         "x, "},
        {"a late argument the map lacks",
         {LateArg{"first_unit"}},
         &late,
         "Late argument not found: first_unit",
         ""},
        {"a property outside the three",
         {MemArg{0, static_cast<MemArgProperty>(5)}},
         nullptr,
         "Unknown memory argument property",
         ""},
        {"a constant beyond 32 bits",
         {ExprArg{parse("4294967296")}},
         nullptr,
         "Tenstorrent argument 4294967296 does not fit in 32 bits (element ",
         ""},
        {"a negative constant",
         {ExprArg{parse("-1")}},
         nullptr,
         "Tenstorrent argument -1 does not fit in 32 bits",
         ""},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        m.take();
        const std::string message = krel::testing::thrown_message<std::runtime_error>(
            [&] { m.manager.emit_resolved_args(c.args, c.late); });
        EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
        EXPECT_EQ(m.take(), c.printed);
    }
    // 4294967295 is 2^32 - 1, the largest accepted constant; the refused 4294967296 in the table
    // is one more.
    EXPECT_EQ(print({ExprArg{parse("4294967295")}}, nullptr), "4294967295");
    m.take();
    // There are two configurations, so index 2 is the first beyond them. The failed lookup gives
    // `out_of_range`, which is not a `runtime_error`, and the first argument is already printed.
    EXPECT_THROW(m.manager.emit_resolved_args(
                     {LiteralArg{"1"}, MemArg{2, MemArgProperty::CircularBufferIndex}}, nullptr),
                 std::out_of_range);
    EXPECT_EQ(m.take(), "1, ");
}

TEST(TTKernelArguments, RuntimeArgumentsPerLoadedKernel) {
    Manager m({movement("a", PrimitiveType::Float, "1")});
    const LateArgs late{{"first_unit", "units_done"}, {"work_units", "units_on_core"}};
    // With no kernel added or loaded yet, the call merely has to get through; its output is
    // dropped by the `take` below.
    m.manager.emit_set_runtime_args("core", late);
    const int plain = m.manager.add_kernel(m.file_kernel("k"), TTKernelTarget::Reader, {},
                                           {MemArg{0, MemArgProperty::DeviceAddress}}, false);
    // The two kernels differ in their run-time arguments: the first has an address, which is known
    // without the map, and this one has late names that the map must resolve.
    const int with_late = m.manager.add_kernel(m.file_kernel("k"), TTKernelTarget::Writer, {},
                                               {LateArg{"first_unit"}, LateArg{"work_units"}}, false);
    m.take();
    // With the flag, a kernel with late arguments gets them at once, for the cores it is loaded on.
    m.manager.emit_kernel_load(plain, "all_cores", &late, true);
    // This load is for `main_cores`, and the arguments set along with it must name the same cores.
    m.manager.emit_kernel_load(with_late, "main_cores", &late, true);
    const std::string loads = m.take();
    // The flag alone doesn't set arguments: the reader has no late one, so its address is left for
    // `emit_set_runtime_args`.
    EXPECT_EQ(loads.find("SetRuntimeArgs(tt_program, kernel_movRd"), std::string::npos) << loads;
    EXPECT_NE(
        loads.find("tt::tt_metal::SetRuntimeArgs(tt_program, kernel_movWr_1_1, main_cores, {units_done, "
                   "units_on_core});\n"),
        std::string::npos)
        << loads;
    // Called on its own, this prints a line for both loaded kernels, in the order of loading,
    // whether or not they have late arguments.
    m.manager.emit_set_runtime_args("core", late);
    EXPECT_EQ(
        m.take(),
        "tt::tt_metal::SetRuntimeArgs(tt_program, kernel_movRd_0_0, core, {a->address()});\n"
        "tt::tt_metal::SetRuntimeArgs(tt_program, kernel_movWr_1_1, core, {units_done, units_on_core});\n");
}

TEST(TTWorkSplit, SplitLineAndPerCoreLoop) {
    Manager m;
    m.take();
    // The loop needs the names of the main and remainder cores, which are set by the split. Asking
    // for it first fails on the empty optional.
    EXPECT_THROW(m.manager.emit_per_core_config([] {}), std::bad_optional_access);
    // Besides printing the line, this stores the names it declares, and the per-core loop and the
    // later loads build on them.
    m.manager.emit_default_size_distribution(parse("1000"));
    EXPECT_EQ(
        m.take(),
        "auto [num_cores, all_cores, main_cores, remainder_cores, units_per_main, units_per_remainder] = "
        "tt::tt_metal::split_work_to_cores(tt_full_grid, 1000);\n");
    EXPECT_EQ(m.manager.cores_var, "all_cores");
    EXPECT_EQ(m.manager.num_cores_expr, "num_cores");
    EXPECT_EQ(m.manager.main_split, (std::pair<std::string, std::string>{"main_cores", "units_per_main"}));
    EXPECT_EQ(m.manager.remainder_split,
              (std::pair<std::string, std::string>{"remainder_cores", "units_per_remainder"}));
    // An indented stream shows that the loop's lines start from the current indentation and not
    // from column 0.
    m.stream.changeIndent(4);
    // The callback's code runs after `units_on_core` is chosen and before it is added to
    // `units_done`, so there `units_done` is the first unit of the current core. With four units
    // on each of the first two cores it reads 0, then 4.
    m.manager.emit_per_core_config([&] { m.stream << "body();" << std::endl; });
    EXPECT_EQ(m.take(), "    uint32_t units_done = 0;\n"
                        "    for (auto& tt_range : all_cores.ranges()) {\n"
                        "        for (auto& core : tt_range) {\n"
                        "            uint32_t units_on_core = 0;\n"
                        "            if (main_cores.contains(core)) {\n"
                        "            \tunits_on_core = units_per_main;\n"
                        "            } else if (remainder_cores.contains(core)) {\n"
                        "            \tunits_on_core = units_per_remainder;\n"
                        "            } else {\n"
                        "            \tTT_ASSERT(false, \"Core not in specified core ranges\");\n"
                        "            }\n"
                        "            body();\n"
                        "            units_done += units_on_core;\n"
                        "        }\n"
                        "    }\n"
                        "\n");
    // The loop indents for its nested blocks and must give the stream back at the indentation it
    // found.
    EXPECT_EQ(m.stream.indent(), 4);
    // The stored split isn't used up by the first loop, so a second loop can be printed from it.
    m.manager.emit_per_core_config([] {});
    EXPECT_NE(m.take().find("units_done += units_on_core;"), std::string::npos);
    m.manager.emit_buffer_setup_code();
}

TEST(TTDeclaredNames, ContainersOfTheLaunchNamesAreRefused) {
    Manager m({movement("a", PrimitiveType::Float, "1")});
    m.manager.add_declared_name("tt_tile_idx");
    m.manager.add_declared_name("A_tt");
    // Most of these names haven't been declared here: there is one buffer and no kernel, yet
    // `tt_cb_3` and `kernel_movRd_0_2` are refused. The numbered names are thus matched by their
    // form, so a container can't collide with a later one. The two names added above are refused
    // as given.
    for (const char* name : {"num_cores", "tt_tile_idx", "A_tt", "tt_program", "core", "tt_cb_3",
                             "tt_cb_0_config", "kernel_movRd_0_2", "compile_args_k4", "units_on_core"}) {
        // The message ends with the number of the block the manager was made for, which leads the
        // user to the launch in question.
        EXPECT_EQ(krel::testing::thrown_message<std::runtime_error>(
                      [&] { m.manager.check_referenced_names({name}); }),
                  "Container " + std::string(name) +
                      " clashes with a name the Tenstorrent code declares (element " +
                      std::to_string(m.f.block->element_id()) + ")");
    }
    // These come close without matching: a longer name, a buffer name without a number, a kernel
    // name with one number instead of two. `tt_device` must pass, because a function may hold the
    // device in a container of that name.
    for (const char* name : {"num_cores2", "n", "tt_cb_x", "kernel_movRd_0", "A", "tt_device"}) {
        EXPECT_NO_THROW(m.manager.check_referenced_names({name})) << name;
    }
    // The manager checks what it prints itself.
    EXPECT_THROW(m.manager.emit_resolved_args({ExprArg{parse("num_cores + 1")}}, nullptr),
                 std::runtime_error);
    // The size of the work is an expression of the program too, so its symbols go through the same
    // check as the arguments.
    EXPECT_THROW(m.manager.emit_default_size_distribution(parse("units_done")), std::runtime_error);
}

}  // namespace
}  // namespace krel::tenstorrent::testing::kernel_management
