// Heap passes checked by the address sanitizer: a program built with -fsanitize=address once as written
// and once after the pass, both called by one sanitized driver. Dead-data elimination deletes an owned
// buffer with its allocation, writes and free; a wrong deletion leaves a free of a pointer never
// allocated (the loop that frees the previous iteration's buffer), a leak or a read of released memory.
// Allocation management moves allocations to entry and frees to every return; a wrong move leaves a
// buffer too small, a leak, or a free of a pointer that an early return never set. Each of them ends the
// driver with the sanitizer's report.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "../codegen/dispatch_fixture.h"
#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/storage_type.h"
#include "krel/library_nodes/stdlib/stdlib_builders.h"
#include "krel/passes/dead_data_elimination.h"
#include "krel/passes/pipeline.h"
#include "krel/platform/process_runner.h"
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
const types::Pointer kRealPointer{types::Scalar(types::PrimitiveType::Double)};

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

// Builds each function into a sanitized library of its own and runs the driver over all of them.
void run_sanitized(const std::vector<StructuredKREL*>& functions, const char* driver_text) {
    vexo::compile::testing::TempDir dir;
    std::vector<fs::path> libraries;
    for (StructuredKREL* function : functions) {
        const fs::path folder = dir.path() / function->name();
        fs::create_directories(folder);
        libraries.push_back(codegen::testing::build_library(*function, folder, nullptr, nullptr,
                                                            codegen::testing::sanitized_library_options()));
    }
    codegen::testing::run_sanitized_driver(dir.path(), driver_text, libraries);
}

TEST(SanitizedHeap, DeadDataEliminationLeavesNoLeakNoDoubleFreeAndNoStrayPointer) {
    KREL_REQUIRE_BACKEND_COMPILER();
    KREL_REQUIRE_UNSANITIZED_RUNTIME();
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

    run_sanitized({before.get(), after.get()}, kDriver);
}

// name(n, w, x, res), called with w = n, x of n + 2 doubles, res of 4n + 8:
//   if (n == 0) return 5
//   p = malloc(8n + 8); p[i] = x[i] + x[i] for i < n; res[j] = p[j] for j < n; free(p)
//   if (0 < n) q = malloc(16); q[0] = x[0]; res[n] = q[0]; free(q)
//   for k < 2: { c = malloc(8n + 8); c[0] = x[k]; res[n + 1 + k] = c[0]; free(c) }
//   w := w + 2; s = malloc(8w); s[i] = x[0] for i < w; res[n + 4] = s[w - 1]; free(s)
//   return 0
// After allocation management p is allocated at entry and freed at both returns. q stays a node (its
// Malloc runs in a branch: a free at the early return would free an unset pointer), c stays in its loop
// and s stays because its size argument changes before it.
std::unique_ptr<StructuredKREL> build_allocation_program(const std::string& name) {
    StructuredKRELBuilder b(name, FunctionType_CPU, kIndex);
    b.add_container("n", kIndex, true);
    b.add_container("w", kIndex, true);
    b.add_container("x", kRealPointer, true);
    b.add_container("res", kRealPointer, true);
    auto& root = b.subject().root();
    const DebugInfo none;
    for (const char* buffer : {"p", "q", "c", "s"}) {
        b.add_container(buffer, kRealPointer);
    }
    auto& early = b.add_if_else(root);
    b.add_constant_return(b.add_case(early, symbolic::Eq(symbol("n"), parse("0"))), "5", kIndex);

    stdlib::add_malloc_block(b, root, "p", parse("8*n + 8"), kRealPointer, none);
    auto& fill = count_up(b, root, "i", "n");
    add_computation(b, fill.root(), TaskletCode::fp_add, "p", "i", {{"x", "i"}, {"x", "i"}});
    auto& read_back = count_up(b, root, "j", "n");
    add_computation(b, read_back.root(), TaskletCode::assign, "res", "j", {{"p", "j"}});
    stdlib::add_free_block(b, root, "p", kRealPointer, none);

    auto& some = b.add_if_else(root);
    stdlib::add_malloc_block(b, b.add_case(some, symbolic::Lt(parse("0"), symbol("n"))), "q", parse("16"),
                             kRealPointer, none);
    add_computation(b, root, TaskletCode::assign, "q", "0", {{"x", "0"}});
    add_computation(b, root, TaskletCode::assign, "res", "n", {{"q", "0"}});
    stdlib::add_free_block(b, root, "q", kRealPointer, none);

    auto& twice = count_up(b, root, "k", "2");
    stdlib::add_malloc_block(b, twice.root(), "c", parse("8*n + 8"), kRealPointer, none);
    add_computation(b, twice.root(), TaskletCode::assign, "c", "0", {{"x", "k"}});
    add_computation(b, twice.root(), TaskletCode::assign, "res", "n + 1 + k", {{"c", "0"}});
    stdlib::add_free_block(b, twice.root(), "c", kRealPointer, none);

    b.add_assignments(root, {{symbol("w"), parse("w + 2")}});
    stdlib::add_malloc_block(b, root, "s", parse("8*w"), kRealPointer, none);
    auto& spread = count_up(b, root, "l", "w");
    add_computation(b, spread.root(), TaskletCode::assign, "s", "l", {{"x", "0"}});
    add_computation(b, root, TaskletCode::assign, "res", "n + 4", {{"s", "w - 1"}});
    stdlib::add_free_block(b, root, "s", kRealPointer, none);

    b.add_constant_return(root, "0", kIndex);
    b.subject().validate();
    return b.move();
}

const char* const kAllocationDriver =
    "#include <cstdint>\n#include <vector>\n"
    "extern \"C\" int64_t allocation_before(int64_t, int64_t, double*, double*);\n"
    "extern \"C\" int64_t allocation_after(int64_t, int64_t, double*, double*);\n"
    "int main() {\n"
    "  for (int64_t n = 0; n <= 5; ++n) {\n"
    "    std::vector<double> x(n + 2), want(4 * n + 8, -9.0);\n"
    "    for (int64_t i = 0; i < n + 2; ++i) x[i] = 0.5 * i - 1.75;\n"
    "    if (n > 0) {\n"
    "      for (int64_t i = 0; i < n; ++i) want[i] = x[i] + x[i];\n"
    "      want[n] = x[0];\n"
    "      want[n + 1] = x[0];\n"
    "      want[n + 2] = x[1];\n"
    "      want[n + 4] = x[0];\n"
    "    }\n"
    "    const int64_t code = n == 0 ? 5 : 0;\n"
    "    std::vector<double> before(4 * n + 8, -9.0), after(4 * n + 8, -9.0);\n"
    "    if (allocation_before(n, n, x.data(), before.data()) != code) return 3;\n"
    "    if (before != want) return 4;\n"
    "    if (allocation_after(n, n, x.data(), after.data()) != code) return 5;\n"
    "    if (after != want) return 6;\n"
    "  }\n"
    "  return 0;\n"
    "}\n";

TEST(SanitizedHeap, AllocationManagementFreesWhatItAllocatesAtEveryReturn) {
    KREL_REQUIRE_BACKEND_COMPILER();
    KREL_REQUIRE_UNSANITIZED_RUNTIME();
    auto before = build_allocation_program("allocation_before");
    auto after = build_allocation_program("allocation_after");
    {
        StructuredKRELBuilder builder(*after);
        analysis::AnalysisManager manager(*after);
        passes::Pipeline memory = passes::Pipeline::memory();
        ASSERT_TRUE(memory.run(builder, manager));
        ASSERT_NO_THROW(after->validate());
        EXPECT_FALSE(memory.run(builder, manager));
    }
    const auto managed = [&](const std::string& container) {
        const types::StorageType storage = after->type(container).storage_type();
        return std::make_pair(storage.allocation() == types::AllocationType::Managed,
                              storage.deallocation() == types::AllocationType::Managed);
    };
    EXPECT_EQ(managed("p"), std::make_pair(true, true));
    for (const char* kept : {"q", "c", "s"}) {
        EXPECT_EQ(managed(kept), std::make_pair(false, false)) << kept;
    }
    run_sanitized({before.get(), after.get()}, kAllocationDriver);
}

}  // namespace
}  // namespace krel::testing::sanitized_heap
