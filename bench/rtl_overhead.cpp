// What instrumentation costs the measured program: one instrumented empty region (the record, init,
// enter, exit, one metric, finalize and its trace line), one captured region whose execution is not
// dumped, and a loop nest of about a millisecond with and without instrumentation around it.
#include <benchmark/benchmark.h>

#include <tavio_rtl/tavio_rtl.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// The scratch folder of this run: the trace file and the capture folder, removed at the end.
std::filesystem::path scratch;

// The block generated code prints around an outermost loop, for function "bench", element 1.
#define OPEN_REGION                                                                                          \
    __tavio_metadata_t bench_1_md;                                                                           \
    bench_1_md.file_name = "bench.py";                                                                       \
    bench_1_md.function_name = "bench";                                                                      \
    bench_1_md.line_begin = 1;                                                                               \
    bench_1_md.line_end = 2;                                                                                 \
    bench_1_md.column_begin = 0;                                                                             \
    bench_1_md.column_end = 10;                                                                              \
    bench_1_md.krel_name = "bench";                                                                          \
    bench_1_md.krel_file = "/tmp/out/bench.json";                                                            \
    bench_1_md.arg_capture_path = "/tmp/out/arg_captures";                                                   \
    bench_1_md.features_file = "/tmp/out/bench.npz";                                                         \
    bench_1_md.opt_report_file = "/tmp/out/bench.opt_report.json";                                           \
    bench_1_md.element_id = 1;                                                                               \
    bench_1_md.element_type = "for";                                                                         \
    bench_1_md.target_type = "SEQUENTIAL";                                                                   \
    bench_1_md.loopnest_index = 0;                                                                           \
    bench_1_md.num_loops = 2;                                                                                \
    bench_1_md.num_maps = 0;                                                                                 \
    bench_1_md.num_fors = 2;                                                                                 \
    bench_1_md.num_whiles = 0;                                                                               \
    bench_1_md.max_depth = 2;                                                                                \
    bench_1_md.is_perfectly_nested = 1;                                                                      \
    bench_1_md.is_perfectly_parallel = 0;                                                                    \
    bench_1_md.is_elementwise = 0;                                                                           \
    bench_1_md.has_side_effects = 0;                                                                         \
    bench_1_md.region_uuid = "bench_1";                                                                      \
    bench_1_md.transfer_tuning_session_id = "";                                                              \
    long long bench_1_id = __tavio_instrumentation_init(&bench_1_md, __TAVIO_EVENT_SET_CPU);                 \
    __tavio_instrumentation_enter(bench_1_id);

// Uses bench_1_id, which OPEN_REGION declares, so both macros must expand in the same scope,
// OPEN_REGION first. The flop argument is evaluated only after the exit call, so working it out
// falls outside the region. Finalize is the last call made with the id.
#define CLOSE_REGION(flop)                                                                                   \
    __tavio_instrumentation_exit(bench_1_id);                                                                \
    __tavio_instrumentation_metric(bench_1_id, "flop", flop);                                                \
    __tavio_instrumentation_finalize(bench_1_id);

// The macros expand inside the loop body, so each iteration fills a new record and gets its id
// from a new init call. The reported time is therefore that of a region's whole life, not of an
// enter and exit pair alone.
void BM_InstrumentedEmptyRegion(benchmark::State& state) {
    for (auto _ : state) {
        // No semicolon follows, as the macro ends its last statement itself. The names it declares
        // live until the end of this iteration.
        OPEN_REGION
        benchmark::ClobberMemory();
        // A count of 0 still makes the metric call, so its cost stays in the measurement.
        CLOSE_REGION(0)
    }
}
BENCHMARK(BM_InstrumentedEmptyRegion);

void BM_CapturedRegionNotDumped(benchmark::State& state) {
    // The library may call this function several times while it settles on an iteration count.
    // Being static, the context is created on the first call and shared by the later ones. The
    // path is built from scratch, which main must have filled before the benchmarks run.
    static __tavio_capture_t* __capture_ctx =
        __tavio_capture_init("bench", (scratch / "arg_captures").c_str());
    const bool first = __tavio_capture_enter(__capture_ctx, 1);  // the one dumped execution, outside the loop
    // Each enter is paired with an end, also here where nothing is captured in between, so the
    // timed loop starts with no execution open.
    __tavio_capture_end(__capture_ctx);
    benchmark::DoNotOptimize(first);
    for (auto _ : state) {
        const bool __tavio_cap_en_1 = __tavio_capture_enter(__capture_ctx, 1);
        // The flag would guard the argument captures in generated code. Here it is only kept
        // alive, so an iteration costs one enter and one end.
        benchmark::DoNotOptimize(__tavio_cap_en_1);
        __tavio_capture_end(__capture_ctx);
    }
}
BENCHMARK(BM_CapturedRegionNotDumped);

// A 2-D five-point stencil of 1024 x 1024 doubles, about a millisecond, as an outermost loop nest.
constexpr long long N = 1024;

// Both arrays must hold N * N doubles in row order and must not overlap. The border of b is never
// written. Each inner point takes four additions and one multiplication, the 5 in the flop count
// passed to CLOSE_REGION.
void stencil(const double* a, double* b) {
    // Rows and columns run from 1 to N - 2, which keeps every neighbour inside the array. The
    // first point, i = 1 and j = 1, writes b[1025] from a[1025], a[1], a[2049], a[1024] and
    // a[1026].
    for (long long i = 1; i < N - 1; ++i)
        for (long long j = 1; j < N - 1; ++j)
            b[i * N + j] = 0.2 * (a[i * N + j] + a[(i - 1) * N + j] + a[(i + 1) * N + j] + a[i * N + j - 1] +
                                  a[i * N + j + 1]);
}

void BM_LoopNest(benchmark::State& state) {
    // Filling both vectors here writes to all their pages, 8 MiB each, before timing starts, so
    // first-touch page faults stay out of the loop.
    std::vector<double> a(N * N, 1.0), b(N * N);
    const bool instrumented = state.range(0) != 0;
    for (auto _ : state) {
        // The test is made in both variants, so it does not add to the difference between them.
        if (instrumented) {
            OPEN_REGION
            stencil(a.data(), b.data());
            // The stencil has 1022 x 1022 inner points, so this reports 5 * 1,044,484 = 5,222,420
            // operations.
            CLOSE_REGION(5 * (N - 2) * (N - 2))
        } else {
            stencil(a.data(), b.data());
        }
        // Nothing reads b afterwards. Letting its address escape and then clobbering memory forces
        // the stores to happen; without the pair the compiler could drop the uninstrumented
        // stencil.
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
}
// Registers two runs, instrumented:0 and instrumented:1. The difference of their times is the cost
// of the instrumentation around one nest.
BENCHMARK(BM_LoopNest)->ArgName("instrumented")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

// Written out instead of using BENCHMARK_MAIN because the scratch folder and the trace variable
// must be in place before the first region runs.
int main(int argc, char** argv) {
    // Kept as a string because mkdtemp replaces the six X characters in place and needs a writable
    // buffer.
    std::string folder = (std::filesystem::temp_directory_path() / "tavio_rtl_bench_XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr)
        return 1;
    // Assigned only now, since folder holds the real name only after mkdtemp has succeeded.
    scratch = folder;
    ::setenv("TAVIO_RTL_TRACE", (scratch / "trace.jsonl").c_str(), 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(scratch);
    return 0;
}
