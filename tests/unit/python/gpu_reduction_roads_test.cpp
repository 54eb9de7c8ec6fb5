// The reductions a NumPy front end writes most (sum, max, mean and softmax over axis 0, 1, -1 and (0, 1) of
// 2-D and 3-D arrays, constant and symbolic extents, small and past a tile of normalize's) on both GPU
// roads: scheduled for "cuda" and "rocm" after expand alone and in the README's order (expand, simplify,
// normalize). Normalize walks rows innermost, so a sum down the columns becomes a Reduce over the rows
// around a map over the columns; the schedulers must still give it a thread per column, so that every
// nest the expand road puts on the device the README's order puts there too. Each road's cases run on the
// kernel emulation and agree with the host's own lowering; one library per target and road holds every
// case, and the README road's sources pass nvcc and hipcc.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../codegen/dispatch_fixture.h"
#include "../codegen/generated_code.h"
#include "../compile/compile_fixture.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/structured/while.h"
#include "krel/library_nodes/tensor/mean_std.h"
#include "krel/library_nodes/tensor/softmax_node.h"
#include "krel/library_nodes/tensor/sum_max_min.h"
#include "krel/python/module_startup.h"
#include "krel/python/py_structured_krel.h"
#include "krel/testing/gpu_differential.h"
#include "krel/testing/gpu_kernel_build.h"

namespace krel::python::gpu_reduction_roads {
namespace {

namespace scf = structured_control_flow;
using krel::testing::gpu_differential::DifferentialFunction;
using krel::testing::gpu_differential::DifferentialProgram;
using krel::testing::gpu_differential::Pipeline;
using krel::testing::gpu_differential::Target;
using krel::testing::gpu_differential::tensor_node;
using Axes = std::vector<std::int64_t>;
using Extents = std::vector<std::string>;

enum class Kind { sum, max, mean, softmax };

const char* kind_name(Kind kind) {
    switch (kind) {
    case Kind::sum:
        return "sum";
    case Kind::max:
        return "max";
    case Kind::mean:
        return "mean";
    default:
        return "softmax";
    }
}

// An array's extents, the sizes it is called with (the arrays hold 4n + 8 doubles) and its name.
struct Shape {
    Extents extents;
    std::vector<std::int64_t> sizes;
    const char* name;
};

const std::vector<Shape>& shapes() {
    static const std::vector<Shape> all{
        {{"7", "5"}, {9}, "[7, 5]"},
        {{"n", "3"}, {1, 5, 37}, "[n, 3]"},
        {{"3", "4", "5"}, {16}, "[3, 4, 5]"},
        {{"2", "n", "2"}, {1, 5, 37}, "[2, n, 2]"},
        // Wider than normalize's tiles.
        {{"40", "36"}, {400}, "[40, 36]"},
    };
    return all;
}

// The extents left when the axes are reduced away.
Extents reduced(const Extents& extents, const Axes& axes) {
    Extents left;
    for (std::size_t d = 0; d < extents.size(); ++d) {
        bool gone = false;
        for (const std::int64_t axis : axes) {
            gone = gone || static_cast<std::size_t>(
                               axis < 0 ? axis + static_cast<std::int64_t>(extents.size()) : axis) == d;
        }
        if (!gone) {
            left.push_back(extents[d]);
        }
    }
    return left;
}

// B = kind(A) over the axes, A of the shape's extents; a reduction over every axis keeps them (B is an
// array, not a scalar).
void reduction(DifferentialFunction& f, scf::Sequence& s, Kind kind, const Extents& x, const Axes& axes) {
    Extents y = reduced(x, axes);
    const bool keep = y.empty();
    if (keep) {
        y.assign(x.size(), "1");
    }
    switch (kind) {
    case Kind::sum:
        tensor_node<math::tensor::SumNode>(f, s, "A", x, "B", y, axes, keep);
        break;
    case Kind::max:
        tensor_node<math::tensor::MaxNode>(f, s, "A", x, "B", y, axes, keep);
        break;
    case Kind::mean:
        tensor_node<math::tensor::MeanNode>(f, s, "A", x, "B", y, axes, keep);
        break;
    case Kind::softmax:
        tensor_node<math::tensor::SoftmaxNode>(f, s, "A", x, "B", x, axes, false);
        break;
    }
}

// Sums over every axis and shape; the others, whose nests differ from a sum's only in their operations or
// in maps after it (a mean's scaling, a softmax's exponentials and quotients), over the shapes that tell
// the roads apart: axis 0 at constant extents, and the symbolic and wide ones.
struct Row {
    Kind kind;
    std::size_t shape;
    std::vector<Axes> axes;
};

const std::vector<Row>& rows() {
    static const std::vector<Row> all{
        {Kind::sum, 0, {{0}, {1}, {0, 1}}},
        {Kind::sum, 1, {{0}, {-1}}},
        {Kind::sum, 2, {{0}, {1}, {-1}, {0, 1}}},
        {Kind::sum, 3, {{1}}},
        {Kind::sum, 4, {{0}}},
        {Kind::max, 0, {{0}}},
        {Kind::max, 1, {{0}}},
        {Kind::max, 2, {{1}}},
        {Kind::max, 4, {{-1}}},
        {Kind::mean, 0, {{0}}},
        {Kind::mean, 2, {{-1}}},
        {Kind::mean, 3, {{0, 1}}},
        {Kind::softmax, 0, {{0}, {-1}}},
        {Kind::softmax, 1, {{0}}},
        {Kind::softmax, 2, {{0}, {1}, {0, 1}}},
        {Kind::softmax, 4, {{0}}},
    };
    return all;
}

std::vector<DifferentialProgram> table() {
    std::vector<DifferentialProgram> programs;
    for (const Row& row : rows()) {
        const Shape& shape = shapes()[row.shape];
        for (const Axes& over : row.axes) {
            std::string name = std::string(kind_name(row.kind)) + " of " + shape.name + " over (";
            for (std::size_t k = 0; k < over.size(); ++k) {
                name += std::to_string(over[k]) + (k + 1 == over.size() ? ")" : ", ");
            }
            programs.push_back(
                {name,
                 [kind = row.kind, extents = shape.extents, over](DifferentialFunction& f, scf::Sequence& s) {
                     reduction(f, s, kind, extents, over);
                 },
                 nullptr, false, shape.sizes});
        }
    }
    return programs;
}

bool on_device(const scf::ControlFlowNode& node);

bool any_on_device(const scf::Sequence& sequence) {
    for (std::size_t k = 0; k < sequence.size(); ++k) {
        if (on_device(sequence.at(k))) {
            return true;
        }
    }
    return false;
}

// Whether the node is, or holds, a loop a device runs.
bool on_device(const scf::ControlFlowNode& node) {
    if (const auto* loop = dynamic_cast<const scf::StructuredLoop*>(&node)) {
        return loop->schedule_type().value() != scf::ScheduleType_Sequential::value ||
               any_on_device(loop->root());
    }
    if (const auto* sequence = dynamic_cast<const scf::Sequence*>(&node)) {
        return any_on_device(*sequence);
    }
    if (const auto* branch = dynamic_cast<const scf::IfElse*>(&node)) {
        for (std::size_t k = 0; k < branch->size(); ++k) {
            if (any_on_device(branch->at(k).first)) {
                return true;
            }
        }
    }
    if (const auto* loop = dynamic_cast<const scf::While*>(&node)) {
        return any_on_device(loop->root());
    }
    return false;
}

// The outermost loops of the sequence that run wholly on the host.
int host_nests(const scf::Sequence& sequence) {
    int count = 0;
    for (std::size_t k = 0; k < sequence.size(); ++k) {
        const scf::ControlFlowNode& node = sequence.at(k);
        if (dynamic_cast<const scf::StructuredLoop*>(&node) != nullptr ||
            dynamic_cast<const scf::While*>(&node) != nullptr) {
            count += on_device(node) ? 0 : 1;
        } else if (const auto* inner = dynamic_cast<const scf::Sequence*>(&node)) {
            count += host_nests(*inner);
        } else if (const auto* branch = dynamic_cast<const scf::IfElse*>(&node)) {
            for (std::size_t c = 0; c < branch->size(); ++c) {
                count += host_nests(branch->at(c).first);
            }
        }
    }
    return count;
}

// Per case of the dispatch, the nests left on the host.
std::vector<int> host_nests_per_case(StructuredKREL& function) {
    const scf::Sequence& root = function.root();
    for (std::size_t k = 0; k < root.size(); ++k) {
        if (const auto* cases = dynamic_cast<const scf::IfElse*>(&root.at(k))) {
            std::vector<int> counts;
            for (std::size_t c = 0; c < cases->size(); ++c) {
                counts.push_back(host_nests(cases->at(c).first));
            }
            return counts;
        }
    }
    return {};
}

void expand_road(PyStructuredKREL& held, const Target& target) {
    held.expand();
    held.schedule(target.name, "", false);
}

void readme_road(PyStructuredKREL& held, const Target& target) {
    held.expand();
    held.simplify();
    held.normalize();
    held.schedule(target.name, "", false);
}

// Runs every case of the library for each of its sizes; the kernel launches of each case in all.
std::vector<long> run_cases(const std::filesystem::path& path,
                            const std::vector<DifferentialProgram>& programs, const std::string& road) {
    using namespace krel::testing::gpu_differential;
    const krel::testing::LoadedLibrary library(path);
    Entry* entry = library.entry<Entry>("diff");
    std::vector<long> launches;
    for (std::size_t c = 0; c < programs.size(); ++c) {
        long launched = 0;
        for (const std::int64_t n : programs[c].sizes) {
            const std::string what = programs[c].name + " (" + road + "), n = " + std::to_string(n);
            krel_gpu_emulation_reset();
            const std::vector<std::vector<double>> after =
                call_on_host(entry, static_cast<std::int64_t>(c), c, n);
            EXPECT_EQ(krel_gpu_emulation_live_allocations(), 0) << what;
            launched += krel_gpu_emulation_count("launches");
            const auto as_built = static_cast<std::int64_t>(programs.size() + c);
            expect_same_arrays(after, call_on_host(entry, as_built, c, n), what);
        }
        launches.push_back(launched);
    }
    return launches;
}

TEST(GpuReductionRoadsEndToEnd, TheReadmeOrderOffloadsEveryNestTheExpandRoadOffloads) {
    KREL_REQUIRE_GENERATED_CODE();
    KREL_REQUIRE_UNSANITIZED_RUNTIME();
    fill_plugin_registries();
    const std::vector<DifferentialProgram> programs = table();
    std::vector<const DifferentialProgram*> pointers;
    for (const DifferentialProgram& program : programs) {
        pointers.push_back(&program);
    }
    const vexo::compile::testing::TempDir dir;
    for (const Target& target : krel::testing::gpu_differential::targets()) {
        SCOPED_TRACE(target.name);
        std::vector<int> host[2];
        std::vector<long> launched[2];
        for (const int road : {0, 1}) {
            const Pipeline pipeline{road == 0 ? "expand" : "readme",
                                    [&](PyStructuredKREL& held, const Target& t) {
                                        (road == 0 ? expand_road : readme_road)(held, t);
                                        host[road] = host_nests_per_case(held.krel());
                                        return true;
                                    }};
            bool ran = false;
            const std::filesystem::path path = krel::testing::gpu_differential::build_pipeline_library(
                pointers, pipeline, target, dir.path(), ran);
            ASSERT_EQ(host[road].size(), programs.size());
            launched[road] = run_cases(path, programs, pipeline.name);
        }
        for (std::size_t c = 0; c < programs.size(); ++c) {
            // The README's order may fuse the expansion's nests into fewer kernels (a sum's zero fill into
            // its rows'), never leave one on the host that the expand road offloads.
            EXPECT_LE(host[1][c], host[0][c])
                << programs[c].name << ": nests on the host, expand " << host[0][c] << ", the README's order "
                << host[1][c] << "; launches " << launched[0][c] << " and " << launched[1][c];
            EXPECT_EQ(launched[1][c] > 0, launched[0][c] > 0) << programs[c].name;
        }
    }
}

// One translation unit per target of every case after the README's order.
TEST(GpuReductionRoadsDeviceCompile, TheReadmeOrderSourcesCompile) {
    KREL_REQUIRE_GENERATED_CODE();
    // The README's order over every case took six minutes in the sanitizer tree.
    KREL_REQUIRE_UNSANITIZED_RUNTIME();
    fill_plugin_registries();
    const std::vector<DifferentialProgram> programs = table();
    for (const Target& target : krel::testing::gpu_differential::targets()) {
        SCOPED_TRACE(target.name);
        DifferentialFunction f(target);
        for (const DifferentialProgram& program : programs) {
            program.build(f, f.next_case());
        }
        PyStructuredKREL held(f.builder.move());
        readme_road(held, target);
        held.expand();
        const vexo::compile::testing::TempDir dir;
        const krel::testing::GeneratedSources sources =
            krel::testing::write_program_sources(held.krel(), dir.path(), "diff");
        const std::filesystem::path unit = krel::testing::write_device_compile_unit(sources, !target.is_rocm);
        const std::vector<std::string> include{"-I", dir.path().string()};
        if (target.is_rocm) {
            codegen::testing::device_compile_hip(unit, include);
        } else {
            codegen::testing::device_compile_cuda(unit, include);
        }
    }
}

}  // namespace
}  // namespace krel::python::gpu_reduction_roads
