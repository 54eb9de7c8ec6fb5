// A loop nest cut out of a program, compiled on its own and run on the arrays it meets inside the whole
// program, computes what it computes there.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dispatch_fixture.h"
#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/cutout/cutout.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/symbolic/symbolic.h"
#include "krel/testing/tasklet_blocks.h"

namespace krel::codegen::testing {
namespace {

TEST(CutoutEndToEnd, ACutOutNestComputesWhatItComputesInTheWholeProgram) {
    KREL_REQUIRE_BACKEND_COMPILER();
    namespace df = data_flow;
    using symbolic::parse;
    using symbolic::symbol;
    const types::Scalar int64(types::PrimitiveType::Int64);
    const types::Scalar float64(types::PrimitiveType::Double);

    // whole(C, A, N, B, scale): B[i] = A[i] * A[i]; then C[3*k + j] = (A[k] + B[k]) * scale, a nest that
    // reads what the first loop wrote, with a local of its own.
    builder::StructuredKRELBuilder builder("whole", FunctionType_CPU, int64);
    StructuredKREL& whole = builder.subject();
    builder.add_container("C", types::Pointer(float64), true);
    builder.add_container("A", types::Pointer(float64), true);
    builder.add_container("N", int64, true);
    builder.add_container("B", types::Pointer(float64), true);
    builder.add_container("scale", float64, true);
    for (const char* index : {"i", "k", "j"}) {
        builder.add_container(index, int64);
    }
    builder.add_container("sum", float64);
    const auto below = [](const char* index, const char* bound) {
        return symbolic::Lt(symbol(index), parse(bound));
    };
    auto& first = builder.add_for(whole.root(), symbol("i"), below("i", "N"), parse("0"), parse("i + 1"));
    krel::testing::add_computation(builder, first.root(), df::TaskletCode::fp_mul, "B", "i",
                                   {{"A", "i"}, {"A", "i"}});
    auto& nest = builder.add_for(whole.root(), symbol("k"), below("k", "N"), parse("0"), parse("k + 1"));
    auto& inner = builder.add_for(nest.root(), symbol("j"), below("j", "3"), parse("0"), parse("j + 1"));
    krel::testing::add_computation(builder, inner.root(), df::TaskletCode::fp_add, "sum", "",
                                   {{"A", "k"}, {"B", "k"}});
    krel::testing::add_computation(builder, inner.root(), df::TaskletCode::fp_mul, "C", "3*k + j",
                                   {{"sum", ""}, {"scale", ""}});
    builder.add_return(whole.root(), "N");
    ASSERT_NO_THROW(whole.validate());

    analysis::AnalysisManager manager(whole);
    const std::unique_ptr<StructuredKREL> part = krel::util::cutout(whole, manager, nest);
    ASSERT_NO_THROW(part->validate());
    // Its arguments in name order: the arrays it touches, the bound and the scalar.
    ASSERT_EQ(part->arguments(), (std::vector<std::string>{"A", "B", "C", "N", "scale"}));

    vexo::compile::testing::TempDir dir;
    LoadedLibrary whole_library(build_library(whole, dir.path()));
    LoadedLibrary part_library(build_library(*part, dir.path()));
    auto* run_whole =
        whole_library.entry<std::int64_t(double*, double*, std::int64_t, double*, double)>("whole");
    auto* run_part = part_library.entry<void(double*, double*, double*, std::int64_t, double)>(part->name());
    ASSERT_NE(run_whole, nullptr);
    ASSERT_NE(run_part, nullptr);

    for (const std::int64_t n : {0, 1, 7}) {
        SCOPED_TRACE(n);
        std::vector<double> a(n), b(n, -1.0), c(3 * n, -1.0);
        for (std::int64_t k = 0; k < n; ++k) {
            a[k] = 0.5 * static_cast<double>(k) - 1.25;
        }
        const std::vector<double> a_before = a;
        EXPECT_EQ(run_whole(c.data(), a.data(), n, b.data(), 2.0), n);

        // The nest meets A as given and B as the first loop left it, which is also how it ends.
        std::vector<double> part_b = b;
        std::vector<double> part_c(3 * n, -1.0);
        std::vector<double> part_a = a_before;
        run_part(part_a.data(), part_b.data(), part_c.data(), n, 2.0);
        EXPECT_EQ(part_a, a_before);
        EXPECT_EQ(part_b, b);
        EXPECT_EQ(part_c, c);
    }
}

}  // namespace
}  // namespace krel::codegen::testing
