// The transfer minimisation and then the device buffer reuse, as the cuda schedule runs them, on programs
// of CUDA transfers and scratch buffers around sequential loops over device buffers,
// compiled as plain C++ against the GPU host stand-in (device memory is host memory, in allocations of its
// own). One generated function holds every program twice, selected by `which`: first the programs the
// passes rewrote, then the same programs as built. The library is built with the address sanitizer and called
// by a sanitized driver, so a copy dropped wrongly gives other numbers, a buffer freed under an alias is a
// use-after-free report and a lost free a leak; the driver writes each run's copies, allocations, live
// buffers and outputs, which the test compares with the reference results.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "../../codegen/dispatch_fixture.h"
#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/structured/if_else.h"
#include "krel/library_nodes/offloading/cuda_data_offloading_node.h"
#include "krel/library_nodes/stdlib/stdlib_builders.h"
#include "krel/targets/cuda/cuda_offloading_dispatcher.h"
#include "krel/targets/gpu/passes/buffer_reuse.h"
#include "krel/targets/gpu/passes/data_transfer_minimization.h"
#include "krel/testing/gpu_emulation.h"
#include "krel/testing/tasklet_blocks.h"
#include "krel/testing/transfer_program.h"

namespace krel::testing::transfer_differential {
namespace {

namespace fs = std::filesystem;
namespace scf = structured_control_flow;
namespace sym = symbolic;
using D = offloading::DataTransferDirection;
using L = offloading::BufferLifecycle;

// Builds every program as one branch of a single function, runs the two passes, then builds the
// same list again behind it and has a generated driver call all branches. With nine programs,
// calls 0 to 8 run the rewritten ones and calls 9 to 17 the ones as built, so list position ties a
// program to its two runs. The second round must come after the passes, or it would be rewritten
// too. Each pair of runs is checked against the other and against plain arithmetic on the same
// input.
const types::Scalar kIndex(types::PrimitiveType::Int64);
const types::Scalar kReal(types::PrimitiveType::Double);
const types::Pointer kRealPointer(kReal);
constexpr int kLength = 16;

// transfers(which, n, A, B): program `which` on the n doubles of A and B.
class DifferentialFunction {
public:
    // The four containers added with true are the arguments, in the order of the driver's own
    // declaration of transfers, so both change together. The scalars x, j and t are shared by all
    // cases, since a call runs one case.
    DifferentialFunction() {
        builder.add_container("which", kIndex, true);
        builder.add_container("n", kIndex, true);
        builder.add_container("A", kRealPointer, true);
        builder.add_container("B", kRealPointer, true);
        builder.add_container("x", kReal);
        builder.add_container("j", kIndex);
        builder.add_container("t", kIndex);
    }

    // The next case of the dispatch on `which`, its containers suffixed with the case number.
    scf::Sequence& next_case() {
        // Suffix and condition must use the same number, so the suffix is made before the counter
        // moves on: the third call gives "_2" and the branch for which == 2.
        suffix_ = "_" + std::to_string(cases_);
        return builder.add_case(branches_, sym::Eq(sym::symbol("which"), sym::integer(cases_++)));
    }
    // The case's own pointer of that name, made at its first mention.
    std::string device(const std::string& name) {
        // The suffix keeps equal names in different programs apart: dA is dA_2 in case 2 and dA_11
        // when the same program is built again. A name that already carries the suffix must not
        // come back in here, since it would get a second one.
        const std::string full = name + suffix_;
        if (!builder.subject().exists(full)) {
            builder.add_container(full, kRealPointer);
        }
        return full;
    }
    // One node can allocate and copy in, copy back and free, or with D::NONE allocate or free
    // alone. Only dev is suffixed here; host is used as given, so a host buffer of the case's own
    // is passed by the full name that device() returned.
    void transfer(scf::Sequence& parent, D direction, L lifecycle, const std::string& host,
                  const std::string& dev) {
        scf::Block& block = builder.add_block(parent);
        auto& node = builder.add_library_node<cuda::CUDADataOffloadingNode>(
            block, DebugInfo(), direction, lifecycle, sym::parse("8*n"), sym::zero());
        krel::testing::transfers::wire_transfer(builder, block, node, host, device(dev), kRealPointer,
                                                kRealPointer);
    }
    // for (j = 0; j < n; j++) out[j] = in0[j] + in1[j], on the case's device buffers.
    void add(scf::Sequence& parent, const std::string& in0, const std::string& in1, const std::string& out) {
        const sym::Symbol j = sym::symbol("j");
        auto& loop =
            builder.add_for(parent, j, sym::Lt(j, sym::symbol("n")), sym::zero(), sym::add(j, sym::one()));
        add_computation(builder, loop.root(), data_flow::TaskletCode::fp_add, device(out), "j",
                        {{device(in0), "j"}, {device(in1), "j"}});
    }
    void twice(scf::Sequence& parent, const std::string& buffer) { add(parent, buffer, buffer, buffer); }
    // Copy in, double on the device, copy back and free.
    void round_trip(scf::Sequence& parent, const std::string& buffer) {
        // Costs two copies and one allocation as built and leaves A doubled on the host, so k
        // trips in a row multiply A by 2^k.
        transfer(parent, D::H2D, L::ALLOC, "A", buffer);
        twice(parent, buffer);
        transfer(parent, D::D2H, L::FREE, "A", buffer);
    }

    // Has to stay above branches_, which is initialised from it.
    builder::StructuredKRELBuilder builder{"transfers", FunctionType_CPU, kIndex};
    // Still used after the passes have run, to add the second round of cases, so this node has to
    // survive them.
    scf::IfElse& branches_ = builder.add_if_else(builder.subject().root());

private:
    int cases_ = 0;
    std::string suffix_;
};

struct Program {
    const char* name;
    // Called twice, for two different cases, so it must take its device names through the function
    // object and keep nothing between calls.
    std::function<void(DifferentialFunction&, scf::Sequence&)> build;
    // A and B as the program leaves them.
    std::function<void(std::vector<double>&, std::vector<double>&)> reference;
    // Copies the passes save.
    int saved_copies;
    // Allocations the passes save; -1 where only "no more" is checked.
    int saved_allocations = -1;
};

std::vector<Program> programs() {
    using F = DifferentialFunction;
    const auto scale = [](double factor) {
        return [factor](std::vector<double>& a, std::vector<double>&) {
            for (double& value : a) {
                value *= factor;
            }
        };
    };
    return {
        {"a fresh host buffer's copy in goes",
         [](F& f, scf::Sequence& s) {
             // H is allocated but never written, so copying it in brings nothing the program
             // needs, yet dA must still be allocated. Three copies as built become two.
             const std::string h = f.device("H");
             stdlib::add_malloc_block(f.builder, s, h, sym::parse("8*n"), kRealPointer, DebugInfo());
             f.transfer(s, D::H2D, L::ALLOC, h, "dA");
             f.transfer(s, D::H2D, L::ALLOC, "B", "dB");
             f.add(s, "dB", "dB", "dA");
             f.transfer(s, D::D2H, L::FREE, "A", "dA");
             f.transfer(s, D::NONE, L::FREE, "", "dB");
             stdlib::add_free_block(f.builder, s, h, kRealPointer, DebugInfo());
         },
         [](std::vector<double>& a, std::vector<double>& b) {
             for (std::size_t i = 0; i < a.size(); ++i) {
                 a[i] = 2 * b[i];
             }
         },
         1},
        {"the copy back of a buffer only read goes",
         [](F& f, scf::Sequence& s) {
             f.transfer(s, D::H2D, L::ALLOC, "A", "dA");
             f.transfer(s, D::NONE, L::ALLOC, "", "dB");
             f.add(s, "dA", "dA", "dB");
             // B is the real result here and its copy back stays. The copy on the next line would
             // write A's own values over themselves, but the free it carries must remain, or a
             // buffer would stay live.
             f.transfer(s, D::D2H, L::FREE, "B", "dB");
             f.transfer(s, D::D2H, L::FREE, "A", "dA");
         },
         [](std::vector<double>& a, std::vector<double>& b) {
             for (std::size_t i = 0; i < a.size(); ++i) {
                 b[i] = 2 * a[i];
             }
         },
         1},
        {"two round trips through one device name",
         [](F& f, scf::Sequence& s) {
             f.round_trip(s, "dA");
             f.round_trip(s, "dA");
         },
         scale(4), 1},
        {"three round trips through three names",
         [](F& f, scf::Sequence& s) {
             // Each seam between two trips saves one copy, so six become four, also when the names
             // differ.
             f.round_trip(s, "dA");
             f.round_trip(s, "dB");
             f.round_trip(s, "dC");
         },
         scale(8), 2},
        {"a kept copy back, its own free, then a second name",
         [](F& f, scf::Sequence& s) {
             f.transfer(s, D::H2D, L::ALLOC, "A", "dA");
             f.twice(s, "dA");
             f.transfer(s, D::D2H, L::NO_CHANGE, "A", "dA");
             f.transfer(s, D::NONE, L::FREE, "", "dA");
             f.round_trip(s, "dB");
         },
         scale(4), 1},
        {"a host read in one case between two round trips",
         [](F& f, scf::Sequence& s) {
             f.round_trip(s, "dA");
             // The first branch is empty and the second reads A[0] into x; n = 16 takes the
             // second. The host needs the first trip's result there, yet one of the four copies
             // can still go.
             auto& node = f.builder.add_if_else(s);
             f.builder.add_case(node, sym::Lt(sym::symbol("n"), sym::integer(2)));
             add_computation(f.builder, f.builder.add_case(node, sym::Ge(sym::symbol("n"), sym::integer(2))),
                             data_flow::TaskletCode::assign, "x", "", {{"A", "0"}});
             f.round_trip(s, "dB");
         },
         scale(4), 1},
        {"round trips repeated in a loop stay",
         [](F& f, scf::Sequence& s) {
             f.round_trip(s, "dA");
             const sym::Symbol t = sym::symbol("t");
             // The body runs twice, so A is doubled once before the loop and twice in it, and all
             // 2 + 2 * 2 = 6 copies are expected to remain.
             auto& loop =
                 f.builder.add_for(s, t, sym::Lt(t, sym::integer(2)), sym::zero(), sym::add(t, sym::one()));
             f.round_trip(loop.root(), "dB");
         },
         scale(8), 0},
        {"two scratch buffers one after the other share one allocation",
         [](F& f, scf::Sequence& s) {
             // With a for A's old values, dS = 2a, dA = 4a, dT = 8a and at last dA = 8a + 4a =
             // 12a. dS is freed before dT is allocated, so one buffer can serve both and three
             // allocations become two.
             f.transfer(s, D::H2D, L::ALLOC, "A", "dA");
             f.transfer(s, D::NONE, L::ALLOC, "", "dS");
             f.add(s, "dA", "dA", "dS");
             f.add(s, "dS", "dS", "dA");
             f.transfer(s, D::NONE, L::FREE, "", "dS");
             f.transfer(s, D::NONE, L::ALLOC, "", "dT");
             f.add(s, "dA", "dA", "dT");
             f.add(s, "dT", "dA", "dA");
             f.transfer(s, D::NONE, L::FREE, "", "dT");
             f.transfer(s, D::D2H, L::FREE, "A", "dA");
         },
         scale(12), 0, 1},
        {"scratch buffers live together keep their own",
         [](F& f, scf::Sequence& s) {
             f.transfer(s, D::H2D, L::ALLOC, "A", "dA");
             f.transfer(s, D::NONE, L::ALLOC, "", "dS");
             f.add(s, "dA", "dA", "dS");
             // dT is allocated while dS is still needed. Apart, they hold 3a and 2a and A ends as
             // 5a; in one buffer dT would overwrite dS and the sum would be 3a + 3a = 6a.
             f.transfer(s, D::NONE, L::ALLOC, "", "dT");
             f.add(s, "dS", "dA", "dT");
             f.add(s, "dS", "dT", "dA");
             f.transfer(s, D::NONE, L::FREE, "", "dS");
             f.transfer(s, D::NONE, L::FREE, "", "dT");
             f.transfer(s, D::D2H, L::FREE, "A", "dA");
         },
         scale(5), 0, 0},
    };
}

// One line per call: which, memcpy calls, malloc calls, live allocations, then A and B.
std::string driver_source(int calls, const fs::path& results) {
    std::ostringstream text;
    // The counters are reset before each call, so a line counts one program alone. %.17g writes
    // enough digits to read back the same double, which the exact comparisons in the test rely on.
    // Exit code 2 is an output that did not open, 3 a non-zero return of transfers, 4 a failed
    // close.
    text << "#include <cstdint>\n#include <cstdio>\n#include <vector>\n"
            "extern \"C\" int64_t transfers(int64_t, int64_t, double*, double*);\n"
            "extern \"C\" long krel_gpu_emulation_calls(const char*);\n"
            "extern \"C\" long krel_gpu_emulation_live_allocations(void);\n"
            "extern \"C\" void krel_gpu_emulation_reset(void);\n"
            "int main() {\n"
            "  std::FILE* out = std::fopen(\""
         << results.string()
         << "\", \"w\");\n"
            "  if (out == nullptr) return 2;\n"
            "  for (int64_t which = 0; which < "
         << calls << "; ++which) {\n"
         << "    std::vector<double> a(" << kLength << "), b(" << kLength << ");\n"
         << "    for (int i = 0; i < " << kLength
         << "; ++i) { a[i] = 0.25 * i - 1.5; b[i] = 3.0 - 0.5 * i; }\n"
            "    krel_gpu_emulation_reset();\n"
            "    if (transfers(which, "
         << kLength
         << ", a.data(), b.data()) != 0) return 3;\n"
            "    std::fprintf(out, \"%ld %ld %ld %ld\", (long)which, "
            "krel_gpu_emulation_calls(\"cudaMemcpy\"),\n"
            "                 krel_gpu_emulation_calls(\"cudaMalloc\"), "
            "krel_gpu_emulation_live_allocations());\n"
            "    for (double v : a) std::fprintf(out, \" %.17g\", v);\n"
            "    for (double v : b) std::fprintf(out, \" %.17g\", v);\n"
            "    std::fprintf(out, \"\\n\");\n"
            "  }\n"
            "  return std::fclose(out) == 0 ? 0 : 4;\n"
            "}\n";
    return text.str();
}

// The counts start at -1, a value no real run gives, so a line that ends early cannot pass for a
// run that left 0 buffers live.
struct Outcome {
    long copies = -1;
    long allocations = -1;
    long live = -1;
    std::vector<double> a;
    std::vector<double> b;
};

std::vector<Outcome> read_runs(const fs::path& path) {
    // A file that cannot be opened gives an empty list, which the test's size check catches.
    std::vector<Outcome> runs;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        long which = 0;
        Outcome run;
        fields >> which >> run.copies >> run.allocations >> run.live;
        run.a.resize(kLength);
        run.b.resize(kLength);
        for (double& v : run.a) {
            fields >> v;
        }
        for (double& v : run.b) {
            fields >> v;
        }
        runs.push_back(std::move(run));
    }
    return runs;
}

TEST(TransferMinimizationOnTheStandIn, RewrittenProgramsComputeWhatTheOriginalsDoWithFewerCopies) {
    KREL_REQUIRE_BACKEND_COMPILER();
    KREL_REQUIRE_UNSANITIZED_RUNTIME();
    cuda::register_cuda_offloading_node();
    const std::vector<Program> list = programs();
    DifferentialFunction f;
    for (const Program& program : list) {
        program.build(f, f.next_case());
    }
    {
        // The manager ends with this scope, before more cases are added that its analyses would
        // know nothing of.
        analysis::AnalysisManager manager(f.builder.subject());
        // As the cuda schedule runs them.
        ASSERT_TRUE(passes::DataTransferMinimizationPass().run(f.builder, manager, false));
        ASSERT_TRUE(passes::DeviceBufferReusePass(false).run(f.builder, manager, false));
    }
    for (const Program& program : list) {
        program.build(f, f.next_case());
    }
    // Comes after the last case, so every branch falls through to it; the driver takes any other
    // value for a failure.
    f.builder.add_constant_return(f.builder.subject().root(), "0", kIndex);
    ASSERT_NO_THROW(f.builder.subject().validate());

    const vexo::compile::testing::TempDir dir;
    std::vector<std::string> options = codegen::testing::sanitized_library_options();
    const fs::path library = codegen::testing::build_library(f.builder.subject(), dir.path(), nullptr,
                                                             nullptr, options, &configure_gpu_emulation);
    const fs::path results = dir.path() / "runs.txt";
    codegen::testing::run_sanitized_driver(dir.path(),
                                           driver_source(static_cast<int>(2 * list.size()), results),
                                           {library, gpu_emulation_library()});
    const std::vector<Outcome> runs = read_runs(results);
    ASSERT_EQ(runs.size(), 2 * list.size());
    for (std::size_t k = 0; k < list.size(); ++k) {
        SCOPED_TRACE(list[k].name);
        const Outcome& after = runs[k];
        const Outcome& before = runs[list.size() + k];
        std::vector<double> a(kLength);
        std::vector<double> b(kLength);
        // The same formulas as in the driver's text, to be changed together. The values are
        // multiples of a quarter, so the small factors above give exact doubles and can be
        // compared with ==.
        for (int i = 0; i < kLength; ++i) {
            a[i] = 0.25 * i - 1.5;
            b[i] = 3.0 - 0.5 * i;
        }
        list[k].reference(a, b);
        // The programs as built are checked too, so a mistake in a program or its reference is not
        // taken for one of the passes.
        EXPECT_EQ(before.a, a);
        EXPECT_EQ(before.b, b);
        EXPECT_EQ(after.a, a);
        EXPECT_EQ(after.b, b);
        EXPECT_EQ(before.copies - after.copies, list[k].saved_copies);
        EXPECT_EQ(after.live, 0);
        EXPECT_EQ(before.live, 0);
        EXPECT_LE(after.allocations, before.allocations);
        if (list[k].saved_allocations >= 0) {
            EXPECT_EQ(before.allocations - after.allocations, list[k].saved_allocations);
        }
    }
}

}  // namespace
}  // namespace krel::testing::transfer_differential
