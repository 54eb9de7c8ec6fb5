// The whole road in C++: a program built with the builder, compiled into a shared library for the
// "sequential" and the "openmp" target, loaded into this process, run on arrays and checked against a
// plain loop, then timed against that loop on a bigger problem.
//
//     C[i][j] = alpha * A[i][j] + B[i][j]      for every row i and column j
//     rows[i] = sum over j of C[i][j]
//
// The rows are a map, scheduled "CPU_PARALLEL" for OpenMP; the columns are a map and then a reduction.
// Usage: row_sums [--statistics] [output folder]; the libraries go to <folder>/<target>/ (a fresh
// temporary folder, removed at the end, when none is given). Each target prints its check, then a line
// with the time of the compiled call and of the plain loop (compiled with this program) on 2000 x 2000
// values, and the time of the compilation; the times are information, the check is the verdict.
// --statistics adds a line per target with the milliseconds of code generation, compilation and link.
// Exits with 1 on a mismatch, 2 on any other failure.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "krel/builder/structured_krel_builder.h"
#include "krel/codegen/default_dispatchers.h"
#include "krel/codegen/omp/omp_map_dispatcher.h"
#include "krel/codegen/vectorize/vectorize_dispatcher.h"
#include "krel/compile/compile_entry.h"
#include "krel/compile/vexo_target.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/serializer/library_node_serializer.h"
#include "krel/statistics/codegen_statistics.h"
#include "krel/symbolic/symbolic.h"
#include "krel/targets/plugin_context.h"
#include "krel/testing/loaded_library.h"

namespace {

namespace fs = std::filesystem;
namespace scf = krel::structured_control_flow;
using krel::builder::StructuredKRELBuilder;
using krel::data_flow::TaskletCode;
using krel::symbolic::parse;
using krel::symbolic::symbol;

// The entry function's C signature: the arguments in the order they were declared.
using RowSums = void(std::int64_t n, std::int64_t m, double alpha, double* A, double* B, double* C,
                     double* rows);

// The loop i from 0 while i < bound, step 1.
struct Range {
    std::string indvar;
    std::string bound;
};

scf::Map& add_map(StructuredKRELBuilder& b, scf::Sequence& parent, const Range& r,
                  const scf::ScheduleType& schedule) {
    return b.add_map(parent, symbol(r.indvar), krel::symbolic::Lt(symbol(r.indvar), parse(r.bound)),
                     parse("0"), parse(r.indvar + " + 1"), schedule);
}

// One block: out[out_index] = code(inputs...), each input a container and its index ("" for a scalar).
void add_statement(StructuredKRELBuilder& b, scf::Sequence& parent, TaskletCode code,
                   const std::vector<std::pair<std::string, std::string>>& inputs, const std::string& out,
                   const std::string& out_index) {
    auto subset = [](const std::string& index) {
        return index.empty() ? std::vector<krel::symbolic::Expression>{}
                             : std::vector<krel::symbolic::Expression>{parse(index)};
    };
    scf::Block& block = b.add_block(parent);
    std::vector<std::string> connectors;
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        connectors.push_back("_in" + std::to_string(k));
    }
    krel::data_flow::Tasklet& tasklet = b.add_tasklet(block, code, "_out", connectors);
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        b.add_computational_memlet(block, b.add_access(block, inputs[k].first), tasklet, connectors[k],
                                   subset(inputs[k].second));
    }
    b.add_computational_memlet(block, tasklet, "_out", b.add_access(block, out), subset(out_index));
}

std::unique_ptr<krel::StructuredKREL> build_row_sums(const scf::ScheduleType& rows_schedule) {
    const krel::types::Scalar int64(krel::types::PrimitiveType::Int64);
    const krel::types::Scalar real(krel::types::PrimitiveType::Double);
    const krel::types::Pointer array(real);

    StructuredKRELBuilder b("row_sums", krel::FunctionType_CPU);
    b.add_container("n", int64, true);
    b.add_container("m", int64, true);
    b.add_container("alpha", real, true);
    for (const char* name : {"A", "B", "C", "rows"}) {
        b.add_container(name, array, true);
    }
    // Used only inside the row map, so each row has its own under OpenMP.
    for (const char* name : {"i", "j", "k"}) {
        b.add_container(name, int64);
    }
    b.add_container("acc", real);

    const scf::ScheduleType sequential = scf::ScheduleType_Sequential::create();
    scf::Sequence& row = add_map(b, b.subject().root(), {"i", "n"}, rows_schedule).root();
    scf::Sequence& columns = add_map(b, row, {"j", "m"}, sequential).root();
    add_statement(b, columns, TaskletCode::fp_fma, {{"alpha", ""}, {"A", "i*m + j"}, {"B", "i*m + j"}}, "C",
                  "i*m + j");

    // acc = 0, then acc = acc + C[i][k] over k, then rows[i] = acc.
    scf::Block& init = b.add_block(row);
    krel::data_flow::Tasklet& zero = b.add_tasklet(init, TaskletCode::assign, "_out", {"_in0"});
    b.add_computational_memlet(init, b.add_constant(init, "0.0", real), zero, "_in0", {});
    b.add_computational_memlet(init, zero, "_out", b.add_access(init, "acc"), {});
    scf::Reduce& sum = b.add_reduce(row, symbol("k"), krel::symbolic::Lt(symbol("k"), parse("m")), parse("0"),
                                    parse("k + 1"), {{scf::ReductionOperation_Add, "acc"}}, sequential);
    add_statement(b, sum.root(), TaskletCode::fp_add, {{"acc", ""}, {"C", "i*m + k"}}, "acc", "");
    add_statement(b, row, TaskletCode::assign, {{"acc", ""}}, "rows", "i");
    return b.move();
}

// What a front end's start-up does once per process: dispatchers, serializers, the CPU plugins and the
// built-in target records.
krel::plugins::Context& start_up() {
    krel::codegen::register_default_dispatchers();
    krel::serializer::register_default_serializers();
    krel::omp::register_omp_plugin();
    krel::vectorize::register_vectorize_plugin();
    krel::plugins::Context& context = krel::plugins::global_plugin_context();
    vexo::target::register_builtin_targets(context);
    return context;
}

// The arguments of one call: n x m values in A and B, and the outputs C and rows.
struct Problem {
    std::int64_t n, m;
    double alpha = 0.75;
    std::vector<double> A, B, C, rows;

    Problem(std::int64_t rows_count, std::int64_t columns)
        : n(rows_count), m(columns), A(n * m), B(n * m), C(n * m, -1.0), rows(n, -1.0) {
        for (std::int64_t e = 0; e < n * m; ++e) {
            A[e] = std::sin(0.1 * static_cast<double>(e));
            B[e] = 0.001 * static_cast<double>(e % 97) - 0.05;
        }
    }
    void call(RowSums* entry) { entry(n, m, alpha, A.data(), B.data(), C.data(), rows.data()); }
};

// The computation as a plain loop: what the compiled call is timed against.
void reference_row_sums(std::int64_t n, std::int64_t m, double alpha, double* A, double* B, double* C,
                        double* rows) {
    for (std::int64_t i = 0; i < n; ++i) {
        double sum = 0.0;
        for (std::int64_t j = 0; j < m; ++j) {
            C[i * m + j] = alpha * A[i * m + j] + B[i * m + j];
            sum += C[i * m + j];
        }
        rows[i] = sum;
    }
}

// The fastest of a few calls, in milliseconds, after one call that brings the arrays into memory.
double best_ms(Problem& problem, RowSums* entry) {
    problem.call(entry);
    double best = INFINITY;
    for (int k = 0; k < 5; ++k) {
        const auto start = std::chrono::steady_clock::now();
        problem.call(entry);
        best = std::min(
            best,
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

// Runs the library on a 37 x 53 problem, then times it against the plain loop on 2000 x 2000 values;
// the largest difference from the reference loop on the small problem, relative to the size of the
// values compared.
double run_and_compare(const fs::path& library_path, double& compiled_ms, double& loop_ms) {
    Problem small(37, 53);
    {
        krel::testing::LoadedLibrary library(library_path);
        RowSums* entry = library.entry<RowSums>("row_sums");
        small.call(entry);
        Problem big(2000, 2000);
        compiled_ms = best_ms(big, entry);
        loop_ms = best_ms(big, reference_row_sums);
    }
    const std::int64_t n = small.n, m = small.m;
    const double alpha = small.alpha;
    const std::vector<double>&A = small.A, &B = small.B, &C = small.C, &rows = small.rows;
    double worst = 0.0;
    auto compare = [&worst](double got, double want, double scale) {
        const double error = std::abs(got - want) / std::max(scale, 1.0);
        // A NaN compares false: it is the worst of all.
        worst = error <= worst ? worst : (std::isnan(error) ? INFINITY : error);
    };
    for (std::int64_t i = 0; i < n; ++i) {
        double sum = 0.0, magnitude = 0.0;
        for (std::int64_t j = 0; j < m; ++j) {
            const double c = alpha * A[i * m + j] + B[i * m + j];
            compare(C[i * m + j], c, std::abs(c));
            sum += c;
            magnitude += std::abs(c);
        }
        compare(rows[i], sum, magnitude);
    }
    return worst;
}

// The recorded steps summed by kind ("<file>@gen", "<file>@compile" or "@build", "<function>@link"),
// then forgotten, so that each target reports its own.
std::string take_step_times() {
    krel::passes::CodegenStatistics& statistics = krel::passes::CodegenStatistics::instance();
    std::uint64_t generation = 0, compilation = 0, link = 0;
    auto ends_with = [](const std::string& key, const std::string& suffix) {
        return key.size() >= suffix.size() &&
               key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    for (const auto& [key, ms] : statistics.durations_ms) {
        if (ends_with(key, "@gen")) {
            generation += ms;
        } else if (ends_with(key, "@compile") || ends_with(key, "@build")) {
            compilation += ms;
        } else if (ends_with(key, "@link")) {
            link += ms;
        }
    }
    statistics.counts.clear();
    statistics.durations_ms.clear();
    return "codegen " + std::to_string(generation) + " ms, compilation " + std::to_string(compilation) +
           " ms, link " + std::to_string(link) + " ms";
}

// "compiled call 1.20 ms, plain loop 2.50 ms (2.08x faster), compile 950 ms".
std::string times_line(double compiled_ms, double loop_ms, double compile_ms) {
    char line[160];
    std::snprintf(line, sizeof line, "compiled call %.2f ms, plain loop %.2f ms (%.2fx %s), compile %.0f ms",
                  compiled_ms, loop_ms,
                  compiled_ms <= loop_ms ? loop_ms / compiled_ms : compiled_ms / loop_ms,
                  compiled_ms <= loop_ms ? "faster" : "slower", compile_ms);
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    // The compiler's relaxed floating-point options (contraction, reassociation) change the last bits.
    constexpr double kTolerance = 1e-12;
    fs::path folder;
    bool temporary = false;
    int first = 1;
    const bool statistics = argc > 1 && std::string(argv[1]) == "--statistics";
    krel::passes::CodegenStatistics::instance().enabled = statistics;
    first += statistics ? 1 : 0;
    try {
        if (argc > first) {
            folder = argv[first];
        } else {
            std::string pattern = (fs::temp_directory_path() / "row_sums_XXXXXX").string();
            if (mkdtemp(pattern.data()) == nullptr) {
                std::cerr << "row_sums: cannot create a temporary folder" << std::endl;
                return 2;
            }
            folder = pattern;
            temporary = true;
        }
        krel::plugins::Context& context = start_up();
        int status = 0;
        for (const char* target : {"sequential", "openmp"}) {
            const bool parallel = std::string(target) == "openmp";
            const scf::ScheduleType schedule =
                parallel ? scf::ScheduleType("CPU_PARALLEL", scf::ScheduleTypeCategory_Parallelizer)
                         : scf::ScheduleType_Sequential::create();
            std::unique_ptr<krel::StructuredKREL> program = build_row_sums(schedule);
            vexo::compile::CompileRequest request;
            request.output_folder = folder / target;
            request.target = target;
            const auto start = std::chrono::steady_clock::now();
            const fs::path library = vexo::compile::compile_program(*program, context, request);
            const double compile_ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            double compiled_ms = 0.0, loop_ms = 0.0;
            const double error = run_and_compare(library, compiled_ms, loop_ms);
            const bool ok = error <= kTolerance;
            std::cout << target << ": " << (ok ? "ok" : "MISMATCH") << ", largest relative error " << error
                      << ", " << library.string() << std::endl;
            std::cout << target << " time: " << times_line(compiled_ms, loop_ms, compile_ms) << std::endl;
            if (statistics) {
                std::cout << target << " compile time: " << take_step_times() << std::endl;
            }
            status = ok ? status : 1;
        }
        if (temporary) {
            fs::remove_all(folder);
        }
        return status;
    } catch (const std::exception& error) {
        std::cerr << "row_sums: " << error.what() << std::endl;
        if (temporary) {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
        return 2;
    }
}
