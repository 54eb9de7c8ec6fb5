// Map nests a front end hands over (krel/testing/map_nest_shapes.h: reproducers of faults found before,
// kernels in host loops, and programs drawn from a fixed list of seeds), scheduled for "cuda" and "rocm" as a
// front end schedules them (alone, and after expand, simplify and normalize), run on the kernel emulation
// against the same function compiled for the host, for sizes with 0 and 1 in every dimension. Every array is
// exactly as long as the host run reads or writes of it and ends where an inaccessible page begins, so a copy
// sized past the caller's array stops the run; each case runs in a forked child, whose crash, wrong element
// or device buffer left allocated fails the test under the case's name. The cases are split into a few
// functions of the same signature (the passes take time that grows faster than the function's size), each
// one generated library per target and pipeline.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <gmpxx.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../codegen/dispatch_fixture.h"
#include "../codegen/generated_code.h"
#include "../compile/compile_fixture.h"
#include "krel/python/module_startup.h"
#include "krel/python/py_structured_krel.h"
#include "krel/testing/access_trace.h"
#include "krel/testing/fenced_memory.h"
#include "krel/testing/forked_runs.h"
#include "krel/testing/gpu_emulation.h"
#include "krel/testing/gpu_kernel_build.h"
#include "krel/testing/loaded_library.h"
#include "krel/testing/map_nest_shapes.h"

namespace krel::python::gpu_offload_differential {
namespace {

namespace fs = std::filesystem;
namespace shapes = krel::testing::map_nest_shapes;
using shapes::Element;

constexpr std::size_t kArrays = 3 * shapes::kPerKind;

using D = double*;
using F = float*;
using I = std::int32_t*;
using Entry = void(std::int64_t, std::int64_t, std::int64_t, std::int64_t, D, D, D, D, D, D, D, D, F, F, F, F,
                   F, F, F, F, I, I, I, I, I, I, I, I);

using shapes::shapes_function;
using Shapes = shapes::ShapesFunction;

Element kind_of(std::size_t array) {
    return static_cast<Element>(array / shapes::kPerKind);
}

std::string array_name(std::size_t array) {
    return shapes::array_name(kind_of(array), array % shapes::kPerKind);
}

std::size_t element_bytes(std::size_t array) {
    return kind_of(array) == Element::f64 ? 8 : 4;
}

// The elements of every array a run of case `which` touches, by the reference interpreter.
std::array<std::size_t, kArrays> touched(const StructuredKREL& function, std::size_t which,
                                         const std::array<std::int64_t, 3>& sizes) {
    krel::testing::AccessTracer tracer;
    krel::testing::StructuredInterpreter(function, &tracer, 100'000'000)
        .run({{"which", static_cast<long>(which)}, {"n", sizes[0]}, {"m", sizes[1]}, {"k", sizes[2]}});
    std::map<std::string, std::size_t> ends;
    for (const krel::testing::TracedAccess& access : tracer.accesses) {
        if (access.subset.size() == 1) {
            std::size_t& end = ends[access.container];
            end = std::max(end, static_cast<std::size_t>(access.subset[0].get_ui()) + 1);
        }
    }
    std::array<std::size_t, kArrays> lengths{};
    for (std::size_t array = 0; array < kArrays; ++array) {
        const auto end = ends.find(array_name(array));
        lengths[array] = end == ends.end() ? 0 : end->second;
    }
    return lengths;
}

// One run's arrays, fenced, filled with small dyadic values that every sum and product keeps exact.
struct RunArrays {
    std::vector<krel::testing::FencedArray> arrays;

    RunArrays(const std::array<std::size_t, kArrays>& lengths, std::size_t salt) {
        for (std::size_t array = 0; array < kArrays; ++array) {
            arrays.emplace_back(lengths[array] * element_bytes(array));
            void* data = arrays.back().data();
            for (std::size_t e = 0; e < lengths[array]; ++e) {
                const long value = static_cast<long>((e * 7 + array * 3 + salt) % 13) - 6;
                switch (kind_of(array)) {
                case Element::f64:
                    static_cast<double*>(data)[e] = 0.25 * static_cast<double>(value);
                    break;
                case Element::f32:
                    static_cast<float*>(data)[e] = 0.5f * static_cast<float>(value);
                    break;
                case Element::i32:
                    static_cast<std::int32_t*>(data)[e] = static_cast<std::int32_t>(value);
                    break;
                }
            }
        }
    }

    template <class T> T* at(std::size_t array) const { return static_cast<T*>(arrays[array].data()); }

    void call(Entry* entry, std::size_t which, const std::array<std::int64_t, 3>& s) const {
        entry(static_cast<std::int64_t>(which), s[0], s[1], s[2], at<double>(0), at<double>(1), at<double>(2),
              at<double>(3), at<double>(4), at<double>(5), at<double>(6), at<double>(7), at<float>(8),
              at<float>(9), at<float>(10), at<float>(11), at<float>(12), at<float>(13), at<float>(14),
              at<float>(15), at<std::int32_t>(16), at<std::int32_t>(17), at<std::int32_t>(18),
              at<std::int32_t>(19), at<std::int32_t>(20), at<std::int32_t>(21), at<std::int32_t>(22),
              at<std::int32_t>(23));
    }
};

// The first element where two runs differ, as text; empty when they agree everywhere.
std::string first_difference(const RunArrays& got, const RunArrays& want) {
    for (std::size_t array = 0; array < kArrays; ++array) {
        const std::size_t bytes = want.arrays[array].bytes();
        if (std::memcmp(got.arrays[array].data(), want.arrays[array].data(), bytes) == 0) {
            continue;
        }
        const std::size_t size = element_bytes(array);
        for (std::size_t e = 0; e < bytes / size; ++e) {
            if (std::memcmp(static_cast<char*>(got.arrays[array].data()) + e * size,
                            static_cast<char*>(want.arrays[array].data()) + e * size, size) != 0) {
                std::ostringstream text;
                text << array_name(array) << "[" << e << "] = ";
                switch (kind_of(array)) {
                case Element::f64:
                    text << got.at<double>(array)[e] << ", expected " << want.at<double>(array)[e];
                    break;
                case Element::f32:
                    text << got.at<float>(array)[e] << ", expected " << want.at<float>(array)[e];
                    break;
                case Element::i32:
                    text << got.at<std::int32_t>(array)[e] << ", expected "
                         << want.at<std::int32_t>(array)[e];
                    break;
                }
                return text.str();
            }
        }
    }
    return "";
}

struct Road {
    std::string name;
    // Null for the host: the function as the front end gave it.
    const char* target;
    bool pipeline;
    const char* launches;
};

// The cases each function holds.
constexpr std::size_t kCasesPerFunction = 12;

std::size_t functions_for(std::size_t cases) {
    return (cases + kCasesPerFunction - 1) / kCasesPerFunction;
}

std::string function_name(std::size_t part) {
    return "shapes_" + std::to_string(part);
}

// The sources of part `part` of the cases on the road, generated here (one at a time: generation shares the
// dispatcher registries).
krel::testing::GeneratedSources road_sources(const Road& road, std::size_t part, const fs::path& dir) {
    Shapes shaped =
        shapes_function(function_name(part), part * kCasesPerFunction, (part + 1) * kCasesPerFunction);
    PyStructuredKREL program(std::move(shaped.function));
    if (road.pipeline) {
        program.expand();
        program.simplify();
        program.normalize();
    }
    if (road.target != nullptr) {
        program.schedule(road.target, "", false);
    }
    program.validate();
    const fs::path folder = dir / (road.target == nullptr ? "host" : road.name) / std::to_string(part);
    fs::create_directories(folder);
    return krel::testing::write_program_sources(program.krel(), folder, function_name(part));
}

// The libraries of every road, a vector of `parts` per road, compiled two at a time.
std::vector<std::vector<fs::path>> build_roads(const std::vector<Road>& roads, std::size_t parts,
                                               const fs::path& dir) {
    std::vector<krel::testing::GeneratedSources> sources;
    for (const Road& road : roads) {
        for (std::size_t part = 0; part < parts; ++part) {
            sources.push_back(road_sources(road, part, dir));
        }
    }
    std::vector<fs::path> built(sources.size());
    for (std::size_t first = 0; first < sources.size(); first += 2) {
        std::vector<std::future<fs::path>> builds;
        for (std::size_t k = first; k < std::min(first + 2, sources.size()); ++k) {
            builds.push_back(std::async(std::launch::async, [&sources, k, parts]() {
                return krel::testing::build_emulated_library(sources[k], function_name(k % parts));
            }));
        }
        for (std::size_t k = 0; k < builds.size(); ++k) {
            built[first + k] = builds[k].get();
        }
    }
    std::vector<std::vector<fs::path>> libraries(roads.size());
    for (std::size_t k = 0; k < built.size(); ++k) {
        libraries[k / parts].push_back(built[k]);
    }
    return libraries;
}

std::string sizes_text(const std::array<std::int64_t, 3>& s) {
    return "n = " + std::to_string(s[0]) + ", m = " + std::to_string(s[1]) + ", k = " + std::to_string(s[2]);
}

// The cases of shapes(), as the reference function was built with them.
const std::vector<shapes::ShapeCase>& shapes_cases() {
    static const std::vector<shapes::ShapeCase> cases = shapes_function().cases;
    return cases;
}

// One case on every road, for every size tuple, against the host (`entries`: the function that holds the
// case on each road): the failures, each written as a line.
int run_case(std::size_t which, const StructuredKREL& reference, Entry* host, const std::vector<Road>& roads,
             const std::vector<Entry*>& entries) {
    const std::vector<std::array<std::int64_t, 3>>& tuples = shapes_cases()[which].sizes;
    std::vector<std::array<std::size_t, kArrays>> lengths;
    for (const auto& tuple : tuples) {
        lengths.push_back(touched(reference, which, tuple));
    }
    int failures = 0;
    for (std::size_t r = 0; r < roads.size(); ++r) {
        long launches = 0;
        for (std::size_t t = 0; t < tuples.size(); ++t) {
            // Written first, so that the last line of a child that crashed names its run.
            std::printf("%s, %s\n", roads[r].name.c_str(), sizes_text(tuples[t]).c_str());
            std::fflush(stdout);
            const std::size_t salt = which * 31 + t;
            RunArrays want(lengths[t], salt);
            want.call(host, which, tuples[t]);
            RunArrays got(lengths[t], salt);
            krel_gpu_emulation_reset();
            got.call(entries[r], which, tuples[t]);
            launches += krel_gpu_emulation_calls(roads[r].launches);
            const std::string difference = first_difference(got, want);
            if (!difference.empty()) {
                std::printf("  wrong result: %s\n", difference.c_str());
                ++failures;
            }
            if (krel_gpu_emulation_live_allocations() != 0) {
                std::printf("  %ld device buffers left allocated\n", krel_gpu_emulation_live_allocations());
                ++failures;
            }
        }
        std::printf("launched %ld on %s\n", launches, roads[r].name.c_str());
    }
    return failures;
}

// The launches a child counted on the road (its line "launched <count> on <road>"); -1 without one.
long launches_on(const std::string& output, const std::string& road) {
    std::istringstream lines(output);
    const std::string tail = " on " + road;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("launched ", 0) == 0 && line.size() > tail.size() &&
            line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
            return std::stol(line.substr(9));
        }
    }
    return -1;
}

TEST(GpuOffloadDifferential, EveryRoadComputesTheHostsResultWithinTheCallersArrays) {
    KREL_REQUIRE_GENERATED_CODE();
    KREL_REQUIRE_UNSANITIZED_RUNTIME();
    fill_plugin_registries();
    const vexo::compile::testing::TempDir dir;
    const Shapes reference = shapes_function();
    const std::vector<Road> roads = {
        {"host", nullptr, false, ""},
        {"cuda", "cuda", false, "cudaLaunchKernel"},
        {"rocm", "rocm", false, "hipLaunchKernel"},
        {"cuda after expand, simplify, normalize", "cuda", true, "cudaLaunchKernel"},
        {"rocm after expand, simplify, normalize", "rocm", true, "hipLaunchKernel"},
    };
    const std::size_t parts = functions_for(reference.cases.size());
    const std::vector<std::vector<fs::path>> paths = build_roads(roads, parts, dir.path());
    std::vector<std::unique_ptr<krel::testing::LoadedLibrary>> libraries;
    // entries[part][road]
    std::vector<std::vector<Entry*>> entries(parts);
    for (std::size_t r = 0; r < roads.size(); ++r) {
        for (std::size_t part = 0; part < parts; ++part) {
            libraries.push_back(std::make_unique<krel::testing::LoadedLibrary>(paths[r][part]));
            entries[part].push_back(libraries.back()->entry<Entry>(function_name(part)));
        }
    }
    const std::vector<Road> devices(roads.begin() + 1, roads.end());

    const std::vector<krel::testing::ChildRun> runs =
        krel::testing::in_children(reference.cases.size(), 2, [&](std::size_t which) {
            const std::vector<Entry*>& held = entries[which / kCasesPerFunction];
            return run_case(which, *reference.function, held[0], devices,
                            std::vector<Entry*>(held.begin() + 1, held.end()));
        });
    std::size_t offloaded = 0;
    for (std::size_t which = 0; which < runs.size(); ++which) {
        const shapes::ShapeCase& c = reference.cases[which];
        const krel::testing::ChildRun& run = runs[which];
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
            << c.name << "\n"
            << c.description
            << (WIFSIGNALED(run.status) ? "killed by signal " + std::to_string(WTERMSIG(run.status)) + "\n"
                                        : "")
            << run.output;
        // Every reproducer runs on the device when scheduled alone, but the one whose index no bound covers,
        // which stays on the host (normalised, a step of 2 becomes an index the layout analysis cannot
        // split); so do the kernels in host loops; most seeded programs run there on every road.
        // The products and column reductions run on the device on every road, and the front end's passes
        // before the schedule make no fewer launches than the schedule alone.
        const std::size_t reproducers = shapes::reproducers().size() + shapes::host_loop_reproducers().size();
        const std::size_t products = reproducers + shapes::product_reproducers().size();
        bool everywhere = true;
        for (std::size_t r = 0; r < devices.size(); ++r) {
            const Road& road = devices[r];
            const long launches = launches_on(run.output, road.name);
            everywhere = everywhere && launches > 0;
            if (which < reproducers && !road.pipeline) {
                const bool host_only = shapes::stays_on_host(c.name);
                EXPECT_EQ(launches > 0, !host_only) << c.name << " on " << road.name;
            }
            if (which >= reproducers && which < products) {
                EXPECT_GT(launches, 0) << c.name << " on " << road.name;
                if (road.pipeline) {
                    const long alone = launches_on(run.output, devices[r - 2].name);
                    EXPECT_GE(launches, alone)
                        << c.name << " on " << road.name << " against " << devices[r - 2].name;
                }
            }
        }
        offloaded += everywhere ? 1 : 0;
    }
    EXPECT_GE(2 * offloaded, runs.size());
}

}  // namespace
}  // namespace krel::python::gpu_offload_differential
