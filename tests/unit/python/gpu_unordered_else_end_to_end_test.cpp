// The else of a branch on a double, built by the Python builder, is the negation of its condition in the
// kernels of schedule("cuda") and schedule("rocm") too: NaN takes the else of `t > 0.5`, of a
// conjunction and of the last case of an else-if chain, infinities and both zeros the branch C gives
// them. Run on the kernel emulation, every output compared bit for bit with the host's C.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "../codegen/dispatch_fixture.h"
#include "../codegen/generated_code.h"
#include "../compile/compile_fixture.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/python/module_startup.h"
#include "krel/python/py_structured_krel.h"
#include "krel/python/py_structured_krel_builder.h"
#include "krel/testing/gpu_emulation.h"
#include "krel/testing/gpu_kernel_build.h"
#include "krel/testing/loaded_library.h"

namespace krel::python::gpu_unordered_else {
namespace {

const types::Scalar kIndex(types::PrimitiveType::Int64);
const types::Scalar kReal(types::PrimitiveType::Double);
const types::Pointer kReals(kReal);

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
const std::vector<double> kValues = {kNaN, -kNaN, kInf, -kInf, 0.0, -0.0,   0.5,     0.25,
                                     0.75, 1.0,   -1.0, 2.0,   3.0, 5e-324, -5e-324, 1e308};

using Entry = void(double*, double*, double*, double*);

// branches(X, Y, Z, W), for i < 16 and t = X[i]: Y = t > 0.5 ? t : 0; Z = 0.5 < t && t < 2 ? t : -t;
// W = -1, 0, 1 for t < 0, t == 0, t > 0 and 7 else (NaN).
std::unique_ptr<PyStructuredKREL> branches() {
    const DebugInfo none;
    PyStructuredKRELBuilder b("branches");
    for (const char* name : {"X", "Y", "Z", "W"}) {
        b.add_container(name, kReals, true);
    }
    b.add_container("i", kIndex, false);
    b.add_container("t", kReal, false);
    const auto map = [&](const char* out, auto body) {
        b.begin_map("i", "0", std::to_string(kValues.size()), "1", nullptr, none);
        b.add_assignment("t", "X(i)", none);
        body(std::string(out) + "(i)");
        b.end_map();
    };
    const auto branch = [&](const std::string& condition, auto then, auto otherwise) {
        b.begin_if(condition, none);
        then();
        b.begin_else(none);
        otherwise();
        b.end_if();
    };
    const auto store = [&](const std::string& target, const std::string& value) {
        return [&b, &none, target, value] {
            b.add_assignment(target, value, none);
        };
    };
    map("Y", [&](const std::string& y) { branch("t > 0.5", store(y, "t"), store(y, "0.0")); });
    map("Z", [&](const std::string& z) { branch("0.5 < t && t < 2", store(z, "t"), store(z, "-t")); });
    map("W", [&](const std::string& w) {
        branch("t < 0.0", store(w, "-1.0"), [&] {
            branch("t == 0.0", store(w, "0.0"), [&] { branch("t > 0.0", store(w, "1.0"), store(w, "7.0")); });
        });
    });
    return b.move();
}

std::vector<std::vector<double>> expected() {
    std::vector<std::vector<double>> want(3);
    for (const double t : kValues) {
        want[0].push_back(t > 0.5 ? t : 0.0);
        want[1].push_back(0.5 < t && t < 2 ? t : -t);
        want[2].push_back(t < 0.0 ? -1.0 : t == 0.0 ? 0.0 : t > 0.0 ? 1.0 : 7.0);
    }
    return want;
}

TEST(GpuUnorderedElse, NanInfinitiesAndSignedZerosTakeTheBranchCGivesThemInKernels) {
    KREL_REQUIRE_GENERATED_CODE();
    KREL_REQUIRE_UNSANITIZED_RUNTIME();
    fill_plugin_registries();
    const std::vector<std::vector<double>> want = expected();
    for (const char* target : {"cuda", "rocm"}) {
        SCOPED_TRACE(target);
        const vexo::compile::testing::TempDir dir;
        std::unique_ptr<PyStructuredKREL> scheduled = branches();
        scheduled->schedule(target, "", false);
        scheduled->validate();
        const krel::testing::LoadedLibrary library(krel::testing::build_emulated_library(
            krel::testing::write_program_sources(scheduled->krel(), dir.path(), "branches"), "branches"));
        std::vector<double> x = kValues;
        std::vector<std::vector<double>> out(3, std::vector<double>(kValues.size(), 99.0));
        krel_gpu_emulation_reset();
        library.entry<Entry>("branches")(x.data(), out[0].data(), out[1].data(), out[2].data());
        EXPECT_GT(
            krel_gpu_emulation_calls(std::string(target) == "cuda" ? "cudaLaunchKernel" : "hipLaunchKernel"),
            0);
        for (std::size_t k = 0; k < out.size(); ++k) {
            for (std::size_t i = 0; i < kValues.size(); ++i) {
                EXPECT_EQ(std::bit_cast<std::uint64_t>(out[k][i]), std::bit_cast<std::uint64_t>(want[k][i]))
                    << "output " << k << " for " << kValues[i] << ": " << out[k][i] << ", expected "
                    << want[k][i];
            }
        }
    }
}

}  // namespace
}  // namespace krel::python::gpu_unordered_else
