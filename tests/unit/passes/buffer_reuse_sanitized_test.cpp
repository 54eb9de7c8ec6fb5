// Local buffer reuse checked by the address sanitizer: one function holds a (Conv, BatchNorm, ReLU, Conv,
// BatchNorm) chain with its frees after the chain, which the pipeline rewrites into the first buffer, and
// the same chain with each buffer freed after its last reader, which it must leave alone (rewritten, the
// later stages would write freed memory). Expanded and built with -fsanitize=address, the function is
// called by a sanitized driver on both branches: a use after free or a leak ends the driver with the
// sanitizer's report, and both branches must produce the same numbers.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "../codegen/dispatch_fixture.h"
#include "chain_fixture.h"
#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/types/scalar.h"
#include "krel/library_nodes/stdlib/stdlib_builders.h"
#include "krel/passes/local_buffer_reuse.h"
#include "krel/testing/library_node_block.h"

namespace krel::testing::buffer_reuse_sanitized {
namespace {

namespace fs = std::filesystem;
using chain_fixture::ChainStages;
using chain_fixture::kChainPointer;

const types::Scalar kIndex(types::PrimitiveType::Int64);

// buffer_reuse(which, x, w, var, mean, gamma, beta, y): the chain of branch `which` over x, its result
// copied into y.
std::unique_ptr<StructuredKREL> build_chains() {
    builder::StructuredKRELBuilder b("buffer_reuse", FunctionType_CPU, kIndex);
    b.add_container("which", kIndex, true);
    for (const char* name : {"x", "w", "bn_var", "bn_mean", "bn_gamma", "bn_beta", "y"}) {
        b.add_container(name, kChainPointer, true);
    }
    auto& branches = b.add_if_else(b.subject().root());
    for (const long which : {0L, 1L}) {
        auto& arm = b.add_case(branches, symbolic::Eq(symbolic::symbol("which"), symbolic::integer(which)));
        ChainStages stages{b, arm, which == 0 ? "c_" : "e_"};
        stages.layers("cbrcb", "x", which == 1, [&](const std::string& last) {
            stdlib::add_memcpy_block(b, arm, last, "y", symbolic::integer(768), kChainPointer, DebugInfo());
        });
    }
    b.add_constant_return(b.subject().root(), "0", kIndex);
    b.subject().validate();
    return b.move();
}

TEST(BufferReuseSanitized, TheRewrittenChainNeitherUsesFreedMemoryNorLeaks) {
    KREL_REQUIRE_BACKEND_COMPILER();
    KREL_REQUIRE_UNSANITIZED_RUNTIME();
    auto function = build_chains();
    builder::StructuredKRELBuilder b(*function);
    {
        analysis::AnalysisManager manager(*function);
        ASSERT_TRUE(passes::local_buffer_reuse_pipeline().run(b, manager));
    }
    ASSERT_TRUE(expand_for_codegen(b));
    function->validate();
    vexo::compile::testing::TempDir dir;
    const fs::path library = codegen::testing::build_library(*function, dir.path(), nullptr, nullptr,
                                                             codegen::testing::sanitized_library_options());
    const std::string driver =
        "#include <cmath>\n#include <cstdint>\n#include <vector>\n"
        "extern \"C\" int64_t buffer_reuse(int64_t, double*, double*, double*, double*, double*, double*, "
        "double*);\n"
        "int main() {\n"
        "  std::vector<double> x(96), w(81), var(3), mean(3), gamma(3), beta(3);\n"
        "  for (int i = 0; i < 96; ++i) x[i] = std::sin(0.37 * i);\n"
        "  for (int i = 0; i < 81; ++i) w[i] = std::cos(0.11 * i) / 9.0;\n"
        "  for (int c = 0; c < 3; ++c) { var[c] = 0.5 + c; mean[c] = 0.1 * c; gamma[c] = 1.0 - 0.2 * c; "
        "beta[c] = 0.05 * c; }\n"
        "  std::vector<double> reused(96, 7.0), kept(96, 7.0);\n"
        "  if (buffer_reuse(0, x.data(), w.data(), var.data(), mean.data(), gamma.data(), beta.data(), "
        "reused.data()) != 0) return 3;\n"
        "  if (buffer_reuse(1, x.data(), w.data(), var.data(), mean.data(), gamma.data(), beta.data(), "
        "kept.data()) != 0) return 4;\n"
        "  if (reused != kept) return 5;\n"
        "  if (reused == std::vector<double>(96, 7.0)) return 6;\n"
        "  return 0;\n"
        "}\n";
    // The convolution's products call CBLAS, which the library leaves to its caller.
    codegen::testing::run_sanitized_driver(dir.path(), driver, {library}, {"-lblas"});
}

}  // namespace
}  // namespace krel::testing::buffer_reuse_sanitized
