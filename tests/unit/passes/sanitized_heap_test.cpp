// Dead-data elimination on heap buffers, checked by the address sanitizer: one program, built with
// -fsanitize=address once as written and once after the pass, both called by one sanitized driver. The
// pass deletes an owned buffer with its allocation, writes and free; a wrong deletion leaves a free of a
// pointer never allocated (the loop that frees the previous iteration's buffer), a leak or a read of
// released memory, and each of them ends the driver with the sanitizer's report.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "../codegen/dispatch_fixture.h"
#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/compile/process_runner.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/library_nodes/stdlib/stdlib_builders.h"
#include "krel/passes/dead_data_elimination.h"
#include "krel/passes/pipeline.h"
#include "krel/symbolic/symbolic.h"
#include "krel/testing/tasklet_blocks.h"

namespace krel::testing::sanitized_heap {
namespace {

namespace fs = std::filesystem;
namespace scf = structured_control_flow;
using builder::StructuredKRELBuilder;
using data_flow::TaskletCode;
using symbolic::parse;
using symbolic::symbol;

const types::Scalar kIndex(types::PrimitiveType::Int64);
const types::Pointer kRealPointer(types::Scalar(types::PrimitiveType::Double));

scf::For& count_up(StructuredKRELBuilder& b, scf::Sequence& parent, const std::string& var,
                   const std::string& bound) {
    b.add_container(var, kIndex);
    return b.add_for(parent, symbol(var), symbolic::Lt(symbol(var), parse(bound)), parse("0"),
                     parse(var + " + 1"));
}

// name(n, x, res), x of n + 1 doubles, res of 2n + 1:
//   kept = malloc(8n + 8), dropped = malloc(8n + 8)
//   kept[i] = x[i] + x[i], dropped[i] = x[i] * x[i] for i < n; res[j] = kept[j] for j < n; free both
//   for i <= n: { if (i > 0) free(buf); buf = malloc(64); buf[0] = x[i]; res[n + i] = x[i] + x[0] }
//   free(buf)
// dropped is never read: the pass deletes it. buf is never read either, but the loop's free meets the
// previous iteration's buffer, which the pass cannot see as its own: it must stay.
std::unique_ptr<StructuredKREL> build_heap_program(const std::string& name) {
    StructuredKRELBuilder b(name, FunctionType_CPU, kIndex);
    b.add_container("n", kIndex, true);
    b.add_container("x", kRealPointer, true);
    b.add_container("res", kRealPointer, true);
    auto& root = b.subject().root();
    const DebugInfo none;
    for (const char* buffer : {"kept", "dropped", "buf"}) {
        b.add_container(buffer, kRealPointer);
    }
    for (const char* buffer : {"kept", "dropped"}) {
        stdlib::add_malloc_block(b, root, buffer, parse("8*n + 8"), kRealPointer, none);
    }
    auto& fill = count_up(b, root, "i", "n");
    add_computation(b, fill.root(), TaskletCode::fp_add, "kept", "i", {{"x", "i"}, {"x", "i"}});
    add_computation(b, fill.root(), TaskletCode::fp_mul, "dropped", "i", {{"x", "i"}, {"x", "i"}});
    auto& read_back = count_up(b, root, "j", "n");
    add_computation(b, read_back.root(), TaskletCode::assign, "res", "j", {{"kept", "j"}});
    stdlib::add_free_block(b, root, "kept", kRealPointer, none);
    stdlib::add_free_block(b, root, "dropped", kRealPointer, none);

    auto& loop = count_up(b, root, "k", "n + 1");
    auto& previous = b.add_if_else(loop.root());
    stdlib::add_free_block(b, b.add_case(previous, symbolic::Gt(symbol("k"), parse("0"))), "buf",
                           kRealPointer, none);
    stdlib::add_malloc_block(b, loop.root(), "buf", parse("64"), kRealPointer, none);
    add_computation(b, loop.root(), TaskletCode::assign, "buf", "0", {{"x", "k"}});
    add_computation(b, loop.root(), TaskletCode::fp_add, "res", "n + k", {{"x", "k"}, {"x", "0"}});
    stdlib::add_free_block(b, root, "buf", kRealPointer, none);

    b.add_constant_return(root, "0", kIndex);
    b.subject().validate();
    return b.move();
}

// The driver checks both libraries against its own reference; every difference is an exit status of its own.
const char* const kDriver = "#include <cstdint>\n#include <vector>\n"
                            "extern \"C\" int64_t heap_before(int64_t, double*, double*);\n"
                            "extern \"C\" int64_t heap_after(int64_t, double*, double*);\n"
                            "int main() {\n"
                            "  for (int64_t n = 0; n <= 9; n += 3) {\n"
                            "    std::vector<double> x(n + 1), want(2 * n + 1);\n"
                            "    for (int64_t i = 0; i <= n; ++i) x[i] = 0.75 * i - 2.5;\n"
                            "    for (int64_t i = 0; i < n; ++i) want[i] = x[i] + x[i];\n"
                            "    for (int64_t i = 0; i <= n; ++i) want[n + i] = x[i] + x[0];\n"
                            "    std::vector<double> before(2 * n + 1, -9.0), after(2 * n + 1, -9.0);\n"
                            "    if (heap_before(n, x.data(), before.data()) != 0) return 3;\n"
                            "    if (before != want) return 4;\n"
                            "    if (heap_after(n, x.data(), after.data()) != 0) return 5;\n"
                            "    if (after != want) return 6;\n"
                            "  }\n"
                            "  return 0;\n"
                            "}\n";

TEST(SanitizedHeap, DeadDataEliminationLeavesNoLeakNoDoubleFreeAndNoStrayPointer) {
    KREL_REQUIRE_BACKEND_COMPILER();
#if defined(__SANITIZE_ADDRESS__)
    // The generated libraries link this tree's run-time library, built with this build's sanitizer
    // runtime; the driver's own runtime cannot load beside it. The normal build runs this test.
    GTEST_SKIP() << "needs a run-time library built without a sanitizer";
#endif
    auto before = build_heap_program("heap_before");
    auto after = build_heap_program("heap_after");
    {
        StructuredKRELBuilder builder(*after);
        analysis::AnalysisManager manager(*after);
        passes::Pipeline alone("dead_data_elimination");
        alone.add_pass<passes::DeadDataElimination>();
        ASSERT_TRUE(alone.run(builder, manager));
        ASSERT_NO_THROW(after->validate());
    }
    // The unread buffer went; the loop's buffer and the buffer read back stayed.
    EXPECT_FALSE(after->exists("dropped"));
    EXPECT_TRUE(after->exists("kept"));
    EXPECT_TRUE(after->exists("buf"));

    vexo::compile::testing::TempDir dir;
    const std::vector<std::string> sanitized{"-fsanitize=address", "-fno-omit-frame-pointer", "-g"};
    std::vector<std::string> libraries;
    for (StructuredKREL* function : {before.get(), after.get()}) {
        const fs::path folder = dir.path() / function->name();
        fs::create_directories(folder);
        libraries.push_back(
            codegen::testing::build_library(*function, folder, nullptr, nullptr, sanitized).string());
    }

    const fs::path driver = dir.path() / "driver.cpp";
    std::ofstream(driver) << kDriver;
    const fs::path program = dir.path() / "driver";
    std::vector<std::string> link{vexo::compile::testing::real_compiler(), "-fsanitize=address", "-o",
                                  program.string(), driver.string()};
    for (const std::string& library : libraries) {
        link.push_back(library);
        link.push_back("-Wl,-rpath," + fs::path(library).parent_path().string());
    }
    vexo::compile::run_command(link, "driver does not build: ", vexo::compile::ToolKind::Linker);
    vexo::compile::testing::ScopedEnv options("ASAN_OPTIONS", "detect_leaks=1:halt_on_error=1");
    EXPECT_NO_THROW(vexo::compile::run_command(
        {program.string()}, "the sanitized driver failed: ", vexo::compile::ToolKind::Linker));
}

}  // namespace
}  // namespace krel::testing::sanitized_heap
