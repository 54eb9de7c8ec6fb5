// Standard-library nodes generated, compiled, loaded and run on real arrays: buffers allocated on the
// heap and the stack, filled, copied into, read by loops and released, compared with a reference
// computed here; and the same library built with the address sanitizer, run by a sanitized driver, so
// that an overflow, a leak or a double free fails the test.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../codegen/dispatch_fixture.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/library_nodes/stdlib/stdlib_builders.h"
#include "krel/platform/process_runner.h"
#include "krel/symbolic/symbolic.h"
#include "krel/testing/tasklet_blocks.h"
#include "stdlib_fixture.h"

namespace krel::stdlib::testing::end_to_end {
namespace {

namespace fs = std::filesystem;
using data_flow::TaskletCode;
using krel::testing::add_computation;
using symbolic::parse;
using symbolic::symbol;

// stdlib_memory(n, x, res) writes 4n + 1 doubles of res:
//   p = malloc(16n); memset(p, 0, 16n); memcpy(p <- x, 8n); res[i] = p[i] + p[i] for i < 2n; free(p)
//   q = calloc(n + 1, 8); memmove(q <- x, 8n); res[2n + i] = q[i] + q[i] for i <= n; free(q)
//   r = alloca(8n); memcpy(r <- x, 8n); res[3n + 1 + i] = r[i] + r[i] for i < n
using Entry = std::int64_t(std::int64_t, double*, double*);
constexpr const char* kName = "stdlib_memory";

std::vector<double> reference(const std::vector<double>& x) {
    const std::size_t n = x.size();
    std::vector<double> res(4 * n + 1, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        res[i] = res[2 * n + i] = res[3 * n + 1 + i] = 2 * x[i];
    }
    return res;
}

void doubled_loop(builder::StructuredKRELBuilder& b, const std::string& indvar, const std::string& bound,
                  const std::string& source, const std::string& offset) {
    auto& root = b.subject().root();
    auto& loop = b.add_for(root, symbol(indvar), symbolic::Lt(symbol(indvar), parse(bound)), parse("0"),
                           parse(indvar + " + 1"));
    add_computation(b, loop.root(), TaskletCode::fp_add, "res", offset + indvar,
                    {{source, indvar}, {source, indvar}});
}

void build_memory_program(builder::StructuredKRELBuilder& b) {
    auto& root = b.subject().root();
    b.add_container("n", kInt64, true);
    b.add_container("x", kDoublePointer, true);
    b.add_container("res", kDoublePointer, true);
    for (const char* pointer : {"p", "q", "r"}) {
        b.add_container(pointer, kDoublePointer);
    }
    for (const char* indvar : {"i", "j", "k"}) {
        b.add_container(indvar, kInt64);
    }
    const DebugInfo none;

    add_malloc_block(b, root, "p", parse("16*n"), kDoublePointer, none);
    add_memset_block(b, root, "p", parse("0"), parse("16*n"), kDoublePointer, none);
    add_memcpy_block(b, root, "x", "p", parse("8*n"), kDoublePointer, none);
    doubled_loop(b, "i", "2*n", "p", "");
    add_free_block(b, root, "p", kDoublePointer, none);

    auto& calloc_block = b.add_block(root);
    auto& calloc_node = b.add_library_node<CallocNode>(calloc_block, none, parse("n + 1"), parse("8"));
    b.add_computational_memlet(calloc_block, calloc_node, "_ret", b.add_access(calloc_block, "q"), {},
                               kDoublePointer);
    add_memmove_block(b, root, "x", "q", parse("8*n"), kDoublePointer, none);
    doubled_loop(b, "j", "n + 1", "q", "2*n + ");
    add_free_block(b, root, "q", kDoublePointer, none);

    auto& alloca_block = b.add_block(root);
    auto& alloca_node = b.add_library_node<AllocaNode>(alloca_block, none, parse("8*n"));
    b.add_computational_memlet(alloca_block, alloca_node, "_ret", b.add_access(alloca_block, "r"), {},
                               kDoublePointer);
    add_memcpy_block(b, root, "x", "r", parse("8*n"), kDoublePointer, none);
    doubled_loop(b, "k", "n", "r", "3*n + 1 + ");

    b.add_constant_return(root, "0", kInt64);
    b.subject().validate();
}

std::vector<double> inputs(std::size_t n) {
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = 0.5 * static_cast<double>(i) - 1.25;
    }
    return x;
}

TEST(StdlibEndToEnd, AllocatedBuffersAreFilledCopiedReadAndReleased) {
    KREL_REQUIRE_BACKEND_COMPILER();
    builder::StructuredKRELBuilder b(kName, FunctionType_CPU, kInt64);
    build_memory_program(b);
    vexo::compile::testing::TempDir dir;
    codegen::testing::LoadedLibrary library(codegen::testing::build_library(b.subject(), dir.path()));
    auto* entry = library.entry<Entry>(kName);
    ASSERT_NE(entry, nullptr);
    for (const std::size_t n : {1u, 3u, 8u}) {
        std::vector<double> x = inputs(n);
        std::vector<double> res(4 * n + 1, -7.0);
        EXPECT_EQ(entry(static_cast<std::int64_t>(n), x.data(), res.data()), 0);
        EXPECT_EQ(res, reference(x)) << "n = " << n;
    }
}

TEST(StdlibEndToEnd, TheSanitizedLibraryNeitherOverflowsNorLeaks) {
    KREL_REQUIRE_BACKEND_COMPILER();
    KREL_REQUIRE_UNSANITIZED_RUNTIME();
    builder::StructuredKRELBuilder b(kName, FunctionType_CPU, kInt64);
    build_memory_program(b);
    vexo::compile::testing::TempDir dir;
    const fs::path library = codegen::testing::build_library(b.subject(), dir.path(), nullptr, nullptr,
                                                             codegen::testing::sanitized_library_options());

    // The driver repeats the reference of this test; every difference is an exit status of its own.
    std::ostringstream driver;
    driver << "#include <cstdint>\n#include <vector>\n"
              "extern \"C\" int64_t stdlib_memory(int64_t, double*, double*);\n"
              "int main() {\n"
              "  for (int64_t n = 1; n <= 9; n += 4) {\n"
              "    std::vector<double> x(n), res(4 * n + 1, -7.0), want(4 * n + 1, 0.0);\n"
              "    for (int64_t i = 0; i < n; ++i) {\n"
              "      x[i] = 0.5 * i - 1.25;\n"
              "      want[i] = want[2 * n + i] = want[3 * n + 1 + i] = 2 * x[i];\n"
              "    }\n"
              "    if (stdlib_memory(n, x.data(), res.data()) != 0) return 3;\n"
              "    if (res != want) return 4;\n"
              "  }\n"
              "  return 0;\n"
              "}\n";
    codegen::testing::run_sanitized_driver(dir.path(), driver.str(), {library});
}

}  // namespace
}  // namespace krel::stdlib::testing::end_to_end
