// The GPU offload transformations run without a device: one function holds a map for each of
// CUDATransform, ROCMTransform, CUDAOffloadTransform and the ROCm offload template, over input-only,
// output and in-out pointers and a scalar; after the transformations the maps' schedules are set back to
// "SEQUENTIAL", so that the function compiles as plain C++ against the GPU host stand-in, whose device
// memory is host memory. The copies, the frees and the renaming to the device containers are then checked
// by the results, which must be the unoffloaded function's, and by the stand-in's counters (every buffer
// allocated once and freed). One library holds both runtimes' cases.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../codegen/dispatch_fixture.h"
#include "../codegen/generated_code.h"
#include "krel/targets/cuda/cuda_offloading_dispatcher.h"
#include "krel/targets/gpu/transformations/cuda_transform.h"
#include "krel/targets/gpu/transformations/rocm_transform.h"
#include "krel/targets/rocm/rocm_offloading_dispatcher.h"
#include "krel/testing/gpu_emulation.h"
#include "loop_fixture.h"

namespace krel::transformations::testing::gpu_offload_end_to_end {
namespace {

using data_flow::TaskletCode;
using gpu::TargetLevel;

const types::Pointer kReals(kReal);

class ROCMLevelOffload final : public gpu::GPUOffloadTransform<rocm::ROCMDataOffloadingNode> {
public:
    using GPUOffloadTransform::GPUOffloadTransform;
    std::string name() const override { return "ROCMLevelOffload"; }
};

using Entry = void(std::int64_t, double, double*, double*, double*, double*, double*);

// offloaded(n, alpha, a, b, c, d, e):
//   CUDATransform:        b[i] = a[i] * alpha      (a read, b written)
//   ROCMTransform:        c[i] = c[i] + a[i]       (c read and written)
//   CUDAOffloadTransform: d[i] = a[i] + alpha
//   ROCm offload:         e[i] = b[i] * b[i]       (b, copied back by the first map, read again)
std::unique_ptr<StructuredKREL> offloaded_function() {
    builder::StructuredKRELBuilder b("offloaded", FunctionType_CPU);
    b.add_container("n", kIndex, true);
    b.add_container("alpha", kReal, true);
    for (const char* name : {"a", "b", "c", "d", "e"}) {
        b.add_container(name, kReals, true);
    }
    std::vector<scf::Map*> maps;
    for (const char* var : {"i", "j", "k", "l"}) {
        b.add_container(var, kIndex);
        maps.push_back(&b.add_map(b.subject().root(), sym::symbol(var), cond(std::string(var) + " < n"),
                                  e("0"), e(std::string(var) + " + 1"),
                                  scf::ScheduleType_Sequential::create()));
    }
    statement(b, maps[0]->root(), TaskletCode::fp_mul, "b", "i", {{"a", "i"}, {"alpha", ""}});
    statement(b, maps[1]->root(), TaskletCode::fp_add, "c", "j", {{"c", "j"}, {"a", "j"}});
    statement(b, maps[2]->root(), TaskletCode::fp_add, "d", "k", {{"a", "k"}, {"alpha", ""}});
    statement(b, maps[3]->root(), TaskletCode::fp_mul, "e", "l", {{"b", "l"}, {"b", "l"}});

    analysis::AnalysisManager manager(b.subject());
    std::vector<std::unique_ptr<OffloadTransform>> transformations;
    transformations.push_back(std::make_unique<cuda::CUDATransform>(*maps[0], 256, true));
    transformations.push_back(std::make_unique<rocm::ROCMTransform>(*maps[1], 64, true));
    transformations.push_back(std::make_unique<cuda::CUDAOffloadTransform>(*maps[2], sym::integer(1024),
                                                                           TargetLevel::X_GRID, true));
    transformations.push_back(
        std::make_unique<ROCMLevelOffload>(*maps[3], sym::integer(64), TargetLevel::Y_GRID, true));
    for (auto& transformation : transformations) {
        EXPECT_TRUE(transformation->try_apply(b, manager)) << transformation->name();
    }
    // The kernels themselves are the kernel dispatchers' to print: here the maps run on the host.
    for (scf::Map* map : maps) {
        b.update_schedule_type(*map, scf::ScheduleType_Sequential::create());
    }
    return b.move();
}

TEST(GPUOffloadEndToEnd, OffloadedMapsComputeTheUnoffloadedResultsAndFreeEveryDeviceBuffer) {
    KREL_REQUIRE_GENERATED_CODE();
    KREL_REQUIRE_UNSANITIZED_RUNTIME();
    cuda::register_cuda_offloading_node();
    rocm::register_rocm_offloading_node();
    std::unique_ptr<StructuredKREL> function = offloaded_function();
    if (HasFailure()) {
        return;
    }
    function->validate();
    const vexo::compile::testing::TempDir dir;
    const krel::testing::LoadedLibrary library(codegen::testing::build_library(
        *function, dir.path(), nullptr, nullptr, {}, &krel::testing::configure_gpu_emulation));
    for (const std::int64_t n : {std::int64_t{1000}, std::int64_t{1}, std::int64_t{0}}) {
        SCOPED_TRACE("n = " + std::to_string(n));
        const double alpha = 1.5;
        std::vector<double> a(n + 1), b(n + 1, -1.0), c(n + 1), d(n + 1, -1.0), e(n + 1, -1.0);
        for (std::int64_t i = 0; i <= n; ++i) {
            a[i] = 0.25 * static_cast<double>(i) - 3.0;
            c[i] = 2.0 * static_cast<double>(i % 7);
        }
        std::vector<double> expected_b = b, expected_c = c, expected_d = d, expected_e = e;
        for (std::int64_t i = 0; i < n; ++i) {
            expected_b[i] = a[i] * alpha;
            expected_c[i] = c[i] + a[i];
            expected_d[i] = a[i] + alpha;
            expected_e[i] = expected_b[i] * expected_b[i];
        }
        const std::vector<double> original_a = a;
        krel_gpu_emulation_reset();
        library.entry<Entry>("offloaded")(n, alpha, a.data(), b.data(), c.data(), d.data(), e.data());
        EXPECT_EQ(a, original_a);
        EXPECT_EQ(b, expected_b);
        EXPECT_EQ(c, expected_c);
        EXPECT_EQ(d, expected_d);
        EXPECT_EQ(e, expected_e);
        // Two maps per runtime and two buffers per map, each allocated once; the one a map writes is
        // copied back once, and copied in only where the map reads it too (c), not where the map writes
        // all of it (b and d on CUDA, e on HIP).
        for (const auto& [api, copies] : {std::pair<std::string, long>{"cuda", 4}, {"hip", 5}}) {
            EXPECT_EQ(krel_gpu_emulation_calls((api + "Malloc").c_str()), 4) << api;
            EXPECT_EQ(krel_gpu_emulation_calls((api + "Free").c_str()), 4) << api;
            EXPECT_EQ(krel_gpu_emulation_calls((api + "Memcpy").c_str()), copies) << api;
        }
        EXPECT_EQ(krel_gpu_emulation_live_allocations(), 0);
    }
}

}  // namespace
}  // namespace krel::transformations::testing::gpu_offload_end_to_end
