// The target record "tenstorrent": its fields, what its compiler hook makes of TT_METAL_HOME (and which
// values it refuses before touching the builder), its library-node pass and its schedulers, and one
// program built through the hook against the stand-in installation, with a kernel file that is not C++,
// run in a process of its own without LD_LIBRARY_PATH.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../compile/compile_fixture.h"
#include "krel/analysis/analysis_manager.h"
#include "krel/compile/src_file_compiler_builder.h"
#include "krel/compile/tenstorrent_target.h"
#include "krel/library_nodes/blas/dot_node.h"
#include "krel/library_nodes/blas/gemm_node.h"
#include "krel/platform/process_runner.h"
#include "krel/serializer/json_serializer.h"
#include "krel/symbolic/symbolic.h"
#include "krel/targets/tenstorrent/schedulers/tenstorrent_scheduler.h"
#include "krel/testing/thrown_message.h"
#include "tenstorrent_fixture.h"
#include "tt_offloading_program.h"

namespace krel::tenstorrent::testing::record {
namespace {

namespace blas = math::blas;
using vexo::compile::SrcFileCompiler;
using vexo::compile::SrcFileCompilerBuilder;
using vexo::compile::testing::road_builder;
using vexo::compile::testing::ScopedEnv;
using vexo::target::TargetOptions;
using Words = std::vector<std::string>;

// The builder's lists as one text, for before-and-after comparisons.
std::string lists(const SrcFileCompilerBuilder& b) {
    std::ostringstream out;
    for (const auto& word : b.common_options) {
        out << "common " << word << "\n";
    }
    for (const auto& word : b.compile_options) {
        out << "compile " << word << "\n";
    }
    for (const auto& path : b.include_paths) {
        out << "include " << path.string() << "\n";
    }
    for (const auto& lib : b.library_paths) {
        out << "lib " << lib.path.string() << (lib.rpath ? " rpath" : "") << "\n";
    }
    for (const auto& word : b.link_options) {
        out << "link " << word << "\n";
    }
    for (const auto& [extension, sub] : b.redirects) {
        out << "redirect " << extension << "\n";
    }
    return out.str();
}

bool configure(SrcFileCompilerBuilder& builder) {
    return tenstorrent_target.configure_compiler(builder);
}

TEST(TenstorrentTarget, TheRecordHasEveryHookButExpansion) {
    EXPECT_EQ(tenstorrent_target.version, 2);
    EXPECT_EQ(tenstorrent_target.name, "tenstorrent");
    EXPECT_NE(tenstorrent_target.configure_compiler, nullptr);
    // `expand` then runs for "tenstorrent" what it runs for a target without a hook of its own.
    EXPECT_EQ(tenstorrent_target.expansion_pass, nullptr);
    EXPECT_NE(tenstorrent_target.library_node_pass, nullptr);
    EXPECT_NE(tenstorrent_target.schedulers, nullptr);
}

TEST(TenstorrentTarget, TheHookAddsTheInstallationsFoldersAndAKernelWriterForTTCppFiles) {
    const std::filesystem::path cwd = std::filesystem::current_path();
    struct Case {
        const char* home;
        std::filesystem::path build;
    };
    const std::vector<Case> cases = {
        {"/opt/tt-metal", "/opt/tt-metal/build"},
        {"/opt/tt-metal/", "/opt/tt-metal/build"},
        // Relative and empty homes are taken against the working directory: a relative run path would
        // be resolved against wherever the program later runs.
        {"", cwd / "build"},
        {"tt/home", cwd / "tt/home/build"},
        // Each path stays one word of the commands, whatever a shell would make of it.
        {"/opt/my tt/$(touch x);'\"", "/opt/my tt/$(touch x);'\"/build"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("TT_METAL_HOME=") + c.home);
        ScopedEnv home(kTTMetalHomeVariable, c.home);
        SrcFileCompilerBuilder main = road_builder();
        ASSERT_TRUE(configure(main));
        const std::filesystem::path lib = c.build / "lib";
        EXPECT_EQ(main.include_paths,
                  (std::vector<std::filesystem::path>{"/inc", c.build / "include",
                                                      c.build / "include/metalium-thirdparty"}));
        EXPECT_EQ(main.compile_options, (Words{"-std=c++20", "-DSPDLOG_FMT_EXTERNAL"}));
        EXPECT_EQ(main.common_options, Words{"-O3"});
        EXPECT_EQ(main.link_options, (Words{"-shared", "-ltt_metal"}));
        EXPECT_EQ(main.library_paths, (std::vector<vexo::compile::LibPath>{{"/libdir", true}, {lib, true}}));

        // The run path reaches the linker as the directory itself, without quotes.
        const std::unique_ptr<SrcFileCompiler> compiler = main.build();
        Words link;
        compiler->add_link_args(link);
        EXPECT_EQ(link, (Words{"-L", "/libdir", "-Wl,-rpath,/libdir", "-L", lib.string(),
                               "-Wl,-rpath," + lib.string(), "-shared", "-ltt_metal"}));

        // Kernel files are written into the output folder and never compiled: no compiler, no options.
        ASSERT_EQ(compiler->redirects().size(), 1u);
        const SrcFileCompiler& kernels = *compiler->redirects().at("tt.cpp");
        EXPECT_EQ(kernels.compiler(), std::nullopt);
        EXPECT_EQ(kernels.src_extension(), "tt.cpp");
        EXPECT_EQ(kernels.output_dir(), "/out");
        EXPECT_TRUE(kernels.compile_args().empty());
        EXPECT_TRUE(kernels.common_args().empty());
        EXPECT_TRUE(kernels.lib_paths().empty());
        EXPECT_TRUE(kernels.link_options().empty());
    }
}

TEST(TenstorrentTarget, ASecondConfigurationAddsEverythingAgainAndKeepsOneKernelWriter) {
    ScopedEnv home(kTTMetalHomeVariable, "/opt/tt");
    SrcFileCompilerBuilder once = road_builder();
    ASSERT_TRUE(configure(once));
    SrcFileCompilerBuilder twice = road_builder();
    ASSERT_TRUE(configure(twice));
    ASSERT_TRUE(configure(twice));
    EXPECT_EQ(twice.include_paths.size(), 5u);
    EXPECT_EQ(twice.library_paths.size(), 3u);
    EXPECT_EQ(twice.link_options, (Words{"-shared", "-ltt_metal", "-ltt_metal"}));
    EXPECT_EQ(twice.compile_options, (Words{"-std=c++20", "-DSPDLOG_FMT_EXTERNAL", "-DSPDLOG_FMT_EXTERNAL"}));
    EXPECT_EQ(twice.redirects.size(), 1u);
    EXPECT_EQ(twice.redirects.count("tt.cpp"), 1u);
}

TEST(TenstorrentTarget, AnUnsetOrUnsafeHomeIsRefusedBeforeTheBuilderChanges) {
    struct Case {
        const char* home;
        std::string message;
    };
    const std::vector<Case> cases = {
        {nullptr, "TT_METAL_HOME not set"},
        {"/opt/tt,-rpath,/tmp/evil", "TT_METAL_HOME must not contain a comma or a line break"},
        {"/opt/tt\n-lmalicious", "TT_METAL_HOME must not contain a comma or a line break"},
        {"/opt/tt\r", "TT_METAL_HOME must not contain a comma or a line break"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.home == nullptr ? "unset" : c.home);
        ScopedEnv home(kTTMetalHomeVariable, c.home);
        SrcFileCompilerBuilder main = road_builder();
        const std::string before = lists(main);
        EXPECT_EQ(krel::testing::thrown_message<std::runtime_error>([&] { configure(main); }), c.message);
        EXPECT_EQ(lists(main), before);
    }
}

TEST(TenstorrentTarget, EveryCallOfTheSchedulersHookGivesOneNewTenstorrentScheduler) {
    const TargetOptions options{"tenstorrent", "", false, false};
    const auto first = tenstorrent_target.schedulers(options);
    const auto second = tenstorrent_target.schedulers(options);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(dynamic_cast<passes::scheduler::TenstorrentScheduler*>(first[0].get()), nullptr);
    EXPECT_NE(dynamic_cast<passes::scheduler::TenstorrentScheduler*>(second[0].get()), nullptr);
    EXPECT_NE(first[0].get(), second[0].get());
}

TEST(TenstorrentTarget, TheLibraryNodePassMapsWhatTheMapperTakesAndSaysWhetherItDid) {
    const TargetOptions options{"tenstorrent", "", false, false};
    const symbolic::Expression n = symbolic::symbol("n");
    {
        // Nothing to map: false, and the document is the same.
        TTFunction f;
        analysis::AnalysisManager manager(f.function());
        const std::string before =
            serializer::JSONSerializer().serialize(f.function(), nullptr, nullptr).dump();
        EXPECT_FALSE(tenstorrent_target.library_node_pass(f.builder, manager, options));
        EXPECT_EQ(serializer::JSONSerializer().serialize(f.function(), nullptr, nullptr).dump(), before);
    }
    TTFunction f;
    analysis::AnalysisManager manager(f.function());
    auto& dot = f.builder.add_library_node<blas::DotNode>(
        *f.block, DebugInfo(), blas::ImplementationType_BLAS, blas::BLAS_Precision::s, n);
    auto& transposed = f.builder.add_library_node<blas::GEMMNode>(
        *f.block, DebugInfo(), data_flow::ImplementationType_NONE, blas::BLAS_Precision::s,
        blas::BLAS_Layout::RowMajor, blas::BLAS_Transpose::Trans, blas::BLAS_Transpose::NoTrans, n, n, n, n,
        n, n);
    EXPECT_TRUE(tenstorrent_target.library_node_pass(f.builder, manager, options));
    EXPECT_EQ(dot.implementation_type(), ImplementationType_Tenstorrent_WithTransfers);
    EXPECT_EQ(transposed.implementation_type(), data_flow::ImplementationType_NONE);
    // Mapped once, the dot is not mapped again.
    EXPECT_FALSE(tenstorrent_target.library_node_pass(f.builder, manager, options));
}

// Loads the library in a fresh interpreter (so only its own run path can find libtt_metal), runs
// tt_round_trip on 300 floats and checks B against the input and A against its double.
const char* const kRoundTripScript = R"(
import ctypes, sys
library = ctypes.CDLL(sys.argv[1])
n = 300
a = (ctypes.c_float * n)(*[0.5 * i + 1.0 for i in range(n)])
b = (ctypes.c_float * n)()
library.tt_round_trip(ctypes.c_int64(n), a, b)
bad = [i for i in range(n) if b[i] != 0.5 * i + 1.0 or a[i] != 2 * (0.5 * i + 1.0)]
sys.exit("wrong elements %s" % bad[:8] if bad else 0)
)";

TEST_F(TTOffloadingRun,
       TheTenstorrentTargetsHookBuildsALibraryThatFindsTTMetalByItsRunPathAndLeavesKernelsUncompiled) {
    KREL_REQUIRE_BACKEND_COMPILER();
    vexo::compile::testing::TempDir dir;
    builder::StructuredKRELBuilder b("tt_round_trip", FunctionType_CPU);
    build_round_trip(b, "tt_device");
    const std::string kernel = "kernel_main() { this is no C++ at all";
    std::filesystem::path library;
    {
        ScopedEnv home(kTTMetalHomeVariable, standin_home().c_str());
        library =
            codegen::testing::build_library(b.subject(), dir.path(), nullptr, nullptr, {}, configure,
                                            [&](codegen::CodeSnippetFactory& snippets) {
                                                snippets.require("tt_round_trip_kernel_0", "tt.cpp", true)
                                                    << kernel;
                                            });
    }
    std::ifstream written(dir.path() / "tt_round_trip_kernel_0.tt.cpp");
    std::stringstream text;
    text << written.rdbuf();
    EXPECT_EQ(text.str(), kernel);
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_EQ(entry.path().filename().string().find("kernel_0.o"), std::string::npos) << entry.path();
    }
    // The child is a plain python3: a library that pulls in a sanitized stand-in cannot load there.
    KREL_REQUIRE_UNSANITIZED_RUNTIME();
    ScopedEnv no_search_path("LD_LIBRARY_PATH", nullptr);
    EXPECT_NO_THROW(vexo::compile::run_command({"/usr/bin/python3", "-c", kRoundTripScript, library.string()},
                                               "the round trip failed: ", vexo::compile::ToolKind::Linker));
}

}  // namespace
}  // namespace krel::tenstorrent::testing::record
