// What the GPU roads move around host loops of kernels, counted by the kernel emulation, with the results
// compared with the host's: one program of five nests, scheduled as a front end schedules it for "cuda"
// and "rocm", one emulated library each. The nests: a 1-D Jacobi time loop over a symbolic n (A and B two
// views of one buffer, B ending at an inaccessible page), 2-D and 3-D Jacobi time loops of constant size,
// a map F = 2E that writes all of F, and a time loop whose body also reads and writes its array on the
// host between two kernels. The arrays cross their loops on the device: copied in before them and out
// after them once, the copies as long as the longest reach of the loop's kernels and no longer, and
// copied around the host's accesses inside; F is not copied in. A map of no iterations launches nothing,
// and a loop of no steps leaves its arrays as they were. The scheduled sources also pass nvcc and hipcc.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../codegen/dispatch_fixture.h"
#include "../codegen/generated_code.h"
#include "../compile/compile_fixture.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/python/module_startup.h"
#include "krel/python/py_structured_krel.h"
#include "krel/symbolic/symbolic.h"
#include "krel/testing/fenced_memory.h"
#include "krel/testing/gpu_emulation.h"
#include "krel/testing/gpu_kernel_build.h"
#include "krel/testing/loaded_library.h"
#include "krel/testing/tasklet_blocks.h"

namespace krel::python::gpu_host_loop_residency {
namespace {

namespace fs = std::filesystem;
namespace scf = structured_control_flow;
namespace sym = symbolic;
using data_flow::TaskletCode;
using krel::testing::add_computation;

const types::Scalar kIndex(types::PrimitiveType::Int64);
const types::Pointer kReals{types::Scalar(types::PrimitiveType::Double)};

constexpr std::int64_t kSide = 12;  // the 2-D Jacobi: kSide x kSide
constexpr std::int64_t kCube = 6;   // the 3-D Jacobi: kCube x kCube x kCube

// Entry: (n, T, U, k, A, B, C, D, E, F, G, H, X, Y).
using Entry = void(std::int64_t, std::int64_t, std::int64_t, std::int64_t, double*, double*, double*, double*,
                   double*, double*, double*, double*, double*, double*);

scf::Sequence& map(builder::StructuredKRELBuilder& b, scf::Sequence& parent, const std::string& var,
                   const std::string& begin, const std::string& end) {
    b.add_container(var, kIndex);
    return b
        .add_map(parent, sym::symbol(var), sym::Lt(sym::symbol(var), sym::parse(end)), sym::parse(begin),
                 sym::add(sym::symbol(var), sym::one()), scf::ScheduleType_Sequential::create())
        .root();
}

scf::Sequence& steps(builder::StructuredKRELBuilder& b, scf::Sequence& parent, const std::string& var,
                     const std::string& count) {
    b.add_container(var, kIndex);
    return b
        .add_for(parent, sym::symbol(var), sym::Lt(sym::symbol(var), sym::symbol(count)), sym::zero(),
                 sym::add(sym::symbol(var), sym::one()))
        .root();
}

// dst[c] = src[c - 12] + src[c + 12] + src[c - 1] + src[c + 1] over the inner cells c = s*12 + w.
void sweep_2d(builder::StructuredKRELBuilder& b, scf::Sequence& parent, const std::string& s,
              const std::string& w, const std::string& src, const std::string& dst) {
    scf::Sequence& cell = map(b, map(b, parent, s, "1", "11"), w, "1", "11");
    const std::string c = s + "*12 + " + w;
    add_computation(b, cell, TaskletCode::fp_add, dst, c, {{src, c + " - 12"}, {src, c + " + 12"}});
    add_computation(b, cell, TaskletCode::fp_add, dst, c, {{dst, c}, {src, c + " - 1"}});
    add_computation(b, cell, TaskletCode::fp_add, dst, c, {{dst, c}, {src, c + " + 1"}});
}

// dst[c] = src[c - 36] + src[c + 36] + src[c - 1] + src[c + 1] over the inner cells c = a*36 + b*6 + c.
void sweep_3d(builder::StructuredKRELBuilder& b, scf::Sequence& parent, const std::string& prefix,
              const std::string& src, const std::string& dst) {
    scf::Sequence& cell = map(b, map(b, map(b, parent, prefix + "a", "1", "5"), prefix + "b", "1", "5"),
                              prefix + "c", "1", "5");
    const std::string c = prefix + "a*36 + " + prefix + "b*6 + " + prefix + "c";
    add_computation(b, cell, TaskletCode::fp_add, dst, c, {{src, c + " - 36"}, {src, c + " + 36"}});
    add_computation(b, cell, TaskletCode::fp_add, dst, c, {{dst, c}, {src, c + " - 1"}});
    add_computation(b, cell, TaskletCode::fp_add, dst, c, {{dst, c}, {src, c + " + 1"}});
}

std::unique_ptr<PyStructuredKREL> program() {
    builder::StructuredKRELBuilder b("steps", FunctionType_CPU);
    for (const char* size : {"n", "T", "U", "k"}) {
        b.add_container(size, kIndex, true);
    }
    for (const char* name : {"A", "B", "C", "D", "E", "F", "G", "H", "X", "Y"}) {
        b.add_container(name, kReals, true);
    }
    scf::Sequence& root = b.subject().root();
    scf::Sequence& jacobi = steps(b, root, "t", "T");
    add_computation(b, map(b, jacobi, "i", "1", "n - 1"), TaskletCode::fp_add, "B", "i",
                    {{"A", "i - 1"}, {"A", "i + 1"}});
    add_computation(b, map(b, jacobi, "j", "1", "n - 1"), TaskletCode::fp_add, "A", "j",
                    {{"B", "j - 1"}, {"B", "j + 1"}});
    scf::Sequence& jacobi_2d = steps(b, root, "u", "U");
    sweep_2d(b, jacobi_2d, "p", "q", "C", "D");
    sweep_2d(b, jacobi_2d, "r", "s", "D", "C");
    add_computation(b, map(b, root, "e", "0", "k"), TaskletCode::fp_add, "F", "e", {{"E", "e"}, {"E", "e"}});
    scf::Sequence& jacobi_3d = steps(b, root, "v", "U");
    sweep_3d(b, jacobi_3d, "g", "G", "H");
    sweep_3d(b, jacobi_3d, "k", "H", "G");
    // Between the two kernels of each step the host reads and writes X[0], which the kernels copy with the
    // rest of X.
    scf::Sequence& touched = steps(b, root, "h", "T");
    add_computation(b, map(b, touched, "x", "1", "n"), TaskletCode::fp_add, "X", "x",
                    {{"X", "x"}, {"X", "x"}});
    add_computation(b, touched, TaskletCode::fp_add, "Y", "0", {{"Y", "0"}, {"X", "0"}});
    add_computation(b, touched, TaskletCode::fp_add, "X", "0", {{"Y", "0"}, {"Y", "0"}});
    add_computation(b, map(b, touched, "z", "1", "n"), TaskletCode::fp_add, "X", "z",
                    {{"X", "z"}, {"X", "z"}});
    return std::make_unique<PyStructuredKREL>(b.move());
}

struct Sizes {
    std::int64_t n, T, U, k;
};

// The arrays in argument order: A and B, E and F each two halves of one buffer.
struct Arrays {
    explicit Arrays(const Sizes& z)
        : jacobi(2 * z.n), c(kSide * kSide), d(kSide * kSide), scaled(2 * z.k), g(kCube * kCube * kCube),
          h(kCube * kCube * kCube), x(z.n), y(1) {}

    std::vector<double> jacobi, c, d, scaled, g, h, x, y;
};

void fill(Arrays& a) {
    std::size_t k = 0;
    for (std::vector<double>* v : {&a.jacobi, &a.c, &a.d, &a.scaled, &a.g, &a.h, &a.x, &a.y}) {
        for (std::size_t i = 0; i < v->size(); ++i, ++k) {
            (*v)[i] = 0.125 * static_cast<double>((k * 7) % 23) - 1.0;
        }
    }
}

void host_2d(const std::vector<double>& src, std::vector<double>& dst) {
    for (std::int64_t s = 1; s < kSide - 1; ++s) {
        for (std::int64_t w = 1; w < kSide - 1; ++w) {
            const std::int64_t c = s * kSide + w;
            dst[c] = src[c - kSide] + src[c + kSide] + src[c - 1] + src[c + 1];
        }
    }
}

void host_3d(const std::vector<double>& src, std::vector<double>& dst) {
    for (std::int64_t a = 1; a < kCube - 1; ++a) {
        for (std::int64_t b = 1; b < kCube - 1; ++b) {
            for (std::int64_t w = 1; w < kCube - 1; ++w) {
                const std::int64_t c = (a * kCube + b) * kCube + w;
                dst[c] = src[c - kCube * kCube] + src[c + kCube * kCube] + src[c - 1] + src[c + 1];
            }
        }
    }
}

// What the program computes, on the host.
void host(const Sizes& z, Arrays& a) {
    double* A = a.jacobi.data();
    double* B = A + z.n;
    for (std::int64_t t = 0; t < z.T; ++t) {
        for (std::int64_t i = 1; i < z.n - 1; ++i) {
            B[i] = A[i - 1] + A[i + 1];
        }
        for (std::int64_t j = 1; j < z.n - 1; ++j) {
            A[j] = B[j - 1] + B[j + 1];
        }
    }
    for (std::int64_t u = 0; u < z.U; ++u) {
        host_2d(a.c, a.d);
        host_2d(a.d, a.c);
    }
    for (std::int64_t e = 0; e < z.k; ++e) {
        a.scaled[z.k + e] = a.scaled[e] + a.scaled[e];
    }
    for (std::int64_t v = 0; v < z.U; ++v) {
        host_3d(a.g, a.h);
        host_3d(a.h, a.g);
    }
    for (std::int64_t h = 0; h < z.T; ++h) {
        for (std::int64_t i = 1; i < z.n; ++i) {
            a.x[i] = a.x[i] + a.x[i];
        }
        a.y[0] = a.y[0] + a.x[0];
        a.x[0] = a.y[0] + a.y[0];
        for (std::int64_t i = 1; i < z.n; ++i) {
            a.x[i] = a.x[i] + a.x[i];
        }
    }
}

// The arrays copied into fenced memory, each ending at an inaccessible page, run and copied back.
void run(const krel::testing::LoadedLibrary& library, const Sizes& z, Arrays& a) {
    std::vector<krel::testing::FencedArray> fenced;
    std::vector<double*> p;
    for (std::vector<double>* v : {&a.jacobi, &a.c, &a.d, &a.scaled, &a.g, &a.h, &a.x, &a.y}) {
        fenced.emplace_back(v->size() * sizeof(double));
        std::memcpy(fenced.back().data(), v->data(), v->size() * sizeof(double));
        p.push_back(static_cast<double*>(fenced.back().data()));
    }
    library.entry<Entry>("steps")(z.n, z.T, z.U, z.k, p[0], p[0] + z.n, p[1], p[2], p[3], p[3] + z.k, p[4],
                                  p[5], p[6], p[7]);
    std::size_t k = 0;
    for (std::vector<double>* v : {&a.jacobi, &a.c, &a.d, &a.scaled, &a.g, &a.h, &a.x, &a.y}) {
        std::memcpy(v->data(), p[k++], v->size() * sizeof(double));
    }
}

struct Case {
    Sizes sizes;
    // What one call moves and runs; -1 is not checked.
    long launches, allocations, copies_in, copies_out, bytes_in, bytes_out;
};

// Three steps: 6 + 6 + 6 launches for the Jacobi loops, 1 for F = 2E and 6 for the loop with host
// accesses; 2 allocations and copies each way for each Jacobi loop, 2 allocations and 1 copy each way for F =
// 2E (F is not copied in); X is allocated and copied each way once around its loop, and at each step copied
// back before the host's accesses and in again after them. No steps: only F = 2E launches and copies (the
// caller's arrays may end before a kernel's reach when no step runs). An empty 1-D range (n = 1) and an empty
// map (k = 0) launch nothing.
const std::vector<Case>& cases() {
    static const std::vector<Case> all{
        {{40, 3, 3, 50}, 25, 9, 11, 11, -1, -1},
        {{33, 1, 2, 1}, 13, 9, 9, 9, -1, -1},
        {{40, 0, 0, 50}, 1, 9, 1, 1, 8 * 50, 8 * 50},
        {{1, 3, 3, 0}, 12, -1, -1, -1, -1, -1},
    };
    return all;
}

void expect_same(const std::vector<double>& got, const std::vector<double>& want, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i] != want[i]) {
            ADD_FAILURE() << what << "[" << i << "] = " << got[i] << ", expected " << want[i];
            return;
        }
    }
}

TEST(GpuHostLoopResidency, ArraysCrossHostLoopsOnTheDeviceAndEmptyMapsLaunchNothing) {
    KREL_REQUIRE_GENERATED_CODE();
    KREL_REQUIRE_UNSANITIZED_RUNTIME();
    fill_plugin_registries();
    for (const char* target : {"cuda", "rocm"}) {
        SCOPED_TRACE(target);
        const vexo::compile::testing::TempDir dir;
        std::unique_ptr<PyStructuredKREL> scheduled = program();
        scheduled->schedule(target, "", false);
        scheduled->validate();
        const krel::testing::LoadedLibrary library(krel::testing::build_emulated_library(
            krel::testing::write_program_sources(scheduled->krel(), dir.path(), "steps"), "steps"));
        for (const Case& c : cases()) {
            const Sizes& z = c.sizes;
            SCOPED_TRACE("n = " + std::to_string(z.n) + ", T = " + std::to_string(z.T) +
                         ", U = " + std::to_string(z.U) + ", k = " + std::to_string(z.k));
            Arrays got(z);
            fill(got);
            Arrays want = got;
            host(z, want);
            krel_gpu_emulation_reset();
            run(library, z, got);
            expect_same(got.jacobi, want.jacobi, "A and B");
            expect_same(got.c, want.c, "C");
            expect_same(got.d, want.d, "D");
            expect_same(got.scaled, want.scaled, "E and F");
            expect_same(got.g, want.g, "G");
            expect_same(got.h, want.h, "H");
            expect_same(got.x, want.x, "X");
            expect_same(got.y, want.y, "Y");
            EXPECT_EQ(krel_gpu_emulation_live_allocations(), 0);
            const std::vector<std::pair<const char*, long>> counts{
                {"launches", c.launches},          {"allocations", c.allocations},
                {"copies_to_device", c.copies_in}, {"copies_to_host", c.copies_out},
                {"bytes_to_device", c.bytes_in},   {"bytes_to_host", c.bytes_out}};
            for (const auto& [counter, wanted] : counts) {
                if (wanted >= 0) {
                    EXPECT_EQ(krel_gpu_emulation_count(counter), wanted) << counter;
                }
            }
        }
    }
}

TEST(GpuHostLoopResidency, DeviceCompileTheScheduledProgramPassesNvccAndHipcc) {
    KREL_REQUIRE_GENERATED_CODE();
    fill_plugin_registries();
    for (const char* target : {"cuda", "rocm"}) {
        SCOPED_TRACE(target);
        std::unique_ptr<PyStructuredKREL> scheduled = program();
        scheduled->schedule(target, "", false);
        const vexo::compile::testing::TempDir dir;
        const krel::testing::GeneratedSources sources =
            krel::testing::write_program_sources(scheduled->krel(), dir.path(), "steps");
        const bool cuda = std::string(target) == "cuda";
        const fs::path unit = krel::testing::write_device_compile_unit(sources, cuda);
        const std::vector<std::string> include{"-I", dir.path().string()};
        if (cuda) {
            codegen::testing::device_compile_cuda(unit, include);
        } else {
            codegen::testing::device_compile_hip(unit, include);
        }
    }
}

}  // namespace
}  // namespace krel::python::gpu_host_loop_residency
