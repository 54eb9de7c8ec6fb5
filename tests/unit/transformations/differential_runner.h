// The compiled half of the transformation harness: a corpus (krel/testing/loop_nest_corpus.h) is built
// twice, a rewrite is applied to each nest of the copy (a refusal must leave that nest's JSON as it was),
// the copy's normal-form maps run backwards, both functions are compiled (two libraries per run) and run
// on seeded random inputs for several sizes, and each nest's slot of the output is compared: integers
// exactly, other values within a relative tolerance, since both CPU targets compile with relaxed
// floating-point rules. The result says, per nest, how often the rewrite applied and the first difference.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../codegen/dispatch_fixture.h"
#include "krel/testing/loop_nest_corpus.h"

namespace krel::transformations::testing {

namespace loop_nests = krel::testing::loop_nests;

// Rewrites nest `index` (child `index` of the root) of the copy; returns how many rewrites it applied.
using NestRewrite = std::function<int(builder::StructuredKRELBuilder&, analysis::AnalysisManager&,
                                      structured_control_flow::Sequence& nest, std::size_t index)>;

struct DifferentialOutcome {
    std::vector<int> applied;
    // "" where the nest computed the same; otherwise the size, the position and both values.
    std::vector<std::string> differences;
    // Nests whose JSON a refused rewrite changed.
    std::vector<std::string> changed_by_refusal;
};

namespace differential {

using Entry = void(std::int64_t, std::int64_t, double*, double*);

struct Run {
    long n, m;
    std::vector<double> x;
};

inline std::vector<Run> runs() {
    std::mt19937 generator(20261217);
    std::uniform_real_distribution<double> value(-2.0, 2.0);
    std::vector<Run> result;
    for (const auto& [n, m] :
         std::vector<std::pair<long, long>>{{0, 0}, {1, 0}, {2, 1}, {3, 5}, {5, 2}, {4, 3}}) {
        Run run{n, m, std::vector<double>(loop_nests::kCorpusInput)};
        for (double& v : run.x) {
            v = value(generator);
        }
        result.push_back(std::move(run));
    }
    return result;
}

inline std::vector<double> execute(Entry* entry, const Run& run, std::size_t nests) {
    std::vector<double> x = run.x;
    std::vector<double> out(nests * loop_nests::kCorpusSlot);
    for (std::size_t k = 0; k < out.size(); ++k) {
        out[k] = 0.25 * static_cast<double>(k % 7);
    }
    entry(run.n, run.m, x.data(), out.data());
    return out;
}

inline bool same(double a, double b) {
    if (a == std::rint(a) && b == std::rint(b)) {
        return a == b;
    }
    return std::fabs(a - b) <= 1e-9 * std::max({1.0, std::fabs(a), std::fabs(b)});
}

inline Entry* load(krel::testing::LoadedLibrary& library, const std::string& name) {
    return library.entry<Entry>(name);
}

}  // namespace differential

// How both libraries are compiled beyond the defaults: a target's hook (the openmp target's adds its
// flags, for nests with parallel maps), or none.
using CompilerHook = bool (*)(vexo::compile::SrcFileCompilerBuilder&);

// name names the two libraries (name + "_untouched", name + "_rewritten"); dir holds them.
inline DifferentialOutcome run_differential(const std::string& name,
                                            const std::vector<loop_nests::LoopNest>& nests,
                                            const NestRewrite& rewrite, const std::filesystem::path& dir,
                                            CompilerHook configure_compiler = nullptr) {
    namespace fs = std::filesystem;
    DifferentialOutcome outcome{std::vector<int>(nests.size()), std::vector<std::string>(nests.size()), {}};
    const std::string untouched_name = name + "_untouched";
    const std::string rewritten_name = name + "_rewritten";
    auto untouched = loop_nests::build_corpus(untouched_name, nests);
    auto rewritten = loop_nests::build_corpus(rewritten_name, nests);
    {
        builder::StructuredKRELBuilder b(*rewritten);
        analysis::AnalysisManager manager(*rewritten);
        serializer::JSONSerializer serializer;
        for (std::size_t k = 0; k < nests.size(); ++k) {
            auto& nest = static_cast<structured_control_flow::Sequence&>(rewritten->root().at(k));
            nlohmann::json before;
            serializer.serialize_node(before, nest);
            outcome.applied[k] = rewrite(b, manager, nest, k);
            nlohmann::json after;
            serializer.serialize_node(after, nest);
            if (outcome.applied[k] == 0 && after != before) {
                outcome.changed_by_refusal.push_back(nests[k].name);
            }
        }
        loop_nests::reverse_maps(b, manager);
        rewritten->validate();
    }
    fs::create_directories(dir / "untouched");
    fs::create_directories(dir / "rewritten");
    krel::testing::LoadedLibrary reference(codegen::testing::build_library(
        *untouched, dir / "untouched", nullptr, nullptr, {}, configure_compiler));
    krel::testing::LoadedLibrary library(codegen::testing::build_library(
        *rewritten, dir / "rewritten", nullptr, nullptr, {}, configure_compiler));
    differential::Entry* expected_entry = differential::load(reference, untouched_name);
    differential::Entry* entry = differential::load(library, rewritten_name);
    for (const differential::Run& run : differential::runs()) {
        const std::vector<double> expected = differential::execute(expected_entry, run, nests.size());
        const std::vector<double> actual = differential::execute(entry, run, nests.size());
        for (std::size_t k = 0; k < nests.size(); ++k) {
            for (long p = 0; p < loop_nests::kCorpusSlot && outcome.differences[k].empty(); ++p) {
                const std::size_t at = k * loop_nests::kCorpusSlot + p;
                if (!differential::same(expected[at], actual[at])) {
                    std::ostringstream text;
                    text << "n " << run.n << ", m " << run.m << ", res[" << p << "]: " << expected[at]
                         << " before, " << actual[at] << " after";
                    outcome.differences[k] = text.str();
                }
            }
        }
    }
    return outcome;
}

}  // namespace krel::transformations::testing
