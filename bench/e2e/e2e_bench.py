#!/usr/bin/python3
"""End-to-end timings on this machine, in one run: each kernel compiled with _compile for the
"sequential" and the "openmp" target, against the NumPy expression and against Numba (@njit with
prange; parallel=True for the OpenMP row), first call (our compile and load, Numba's JIT) apart from
later calls (the median of several); then the compile latency of the example program split into code
generation, compilation and link.

    triad     a = b + s * c                       over 2 * 10**7 doubles
    jacobi    4-point Jacobi stencil, 2000 x 2000, 10 sweeps (ping-pong between two grids)
    matmul    C = A @ B, 1000 x 1000, as the loop nest i, k, j
    gemm_cblas  the same product as one GEMM node printed as a cblas_dgemm call (the library NumPy uses)
    gemm_loops  the same GEMM node expanded into its loop nest i, j, k, the outer map scheduled as the row's
                target says ("CPU_PARALLEL" for openmp)
    exp       y = exp(x) over 10**7 floats, a C-math node in a map
    dot       r = x . y over 2 * 10**7 doubles: one DOT node, as a CBLAS call (the OpenBLAS that NumPy
              uses too) and lowered into a loop by expand
    mm_nest   C = A @ B, 1000 x 1000, as the nest i, j, k with a scalar tmp accumulating over k: the outer
              map "CPU_PARALLEL" on 1 and on 8 threads (the thread count in the schedule), the inner loops
              sequential, against the same nest for "sequential"
    row_sums  r[i] = sum of row i, 4000 x 4000, a scalar s accumulating over j, rows as mm_nest's

The rows "sched omp" of triad, jacobi, matmul and row_sums build the program with every loop sequential
and let schedule("openmp") choose: the loop schedulers parallelise the outermost maps (collapsing map
nests) and vectorise the innermost loops, against Numba with parallel=True. The GPU rows that follow time
schedule("cuda") of the same four programs, their code generation and their compile for "cuda" (no device
here: no kernel speed).

Numba comes from Debian's archive: bench/e2e/setup installs it (apt-get install python3-numba); without it
the Numba columns stay empty and the rest runs. Usage, from the source tree after scripts/setup and
bench/e2e/setup:
    PYTHONPATH=build/python VEXO_BACKEND_COMPILER=clang++-22 taskset -c 0-5 /usr/bin/python3 bench/e2e/e2e_bench.py
Kernel names as arguments (for instance gemm_cblas gemm_loops, or dot_cblas dot_loop) run only those.
Threads: OpenMP and Numba use the CPUs this process may run on."""

import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "support"))

from vexo import _krel as krel  # noqa: E402
from krel_testing.library_nodes import json_entries, with_implementation_types  # noqa: E402
from krel_testing.loaded_library import LoadedLibrary  # noqa: E402
from krel_testing.statements import add_statement  # noqa: E402

INT64 = krel.Scalar(krel.PrimitiveType.Int64)
DOUBLE = krel.Scalar(krel.PrimitiveType.Double)
ARRAY = krel.Pointer(DOUBLE)
REPEATS = 5
TF = krel.TaskletCode


class Program:
    """A builder with its arguments and locals declared; statement inputs are (container, index) pairs
    or (literal, None) for a double constant."""

    def __init__(self, name, arguments, locals_, schedule):
        self.b = krel.StructuredKRELBuilder(name)
        self.schedule = schedule
        for container, type_ in arguments:
            self.b.add_container(container, type_, True)
        for container, type_ in locals_:
            self.b.add_container(container, type_)

    def statement(self, code, inputs, out, out_index=""):
        add_statement(self.b, code, inputs, out, out_index, DOUBLE)

    def done(self):
        program = self.b.move()
        program.validate()
        return program


def triad_program(schedule):
    p = Program("triad", [("n", INT64), ("s", DOUBLE), ("a", ARRAY), ("b", ARRAY), ("c", ARRAY)], [("i", INT64)],
                schedule)
    p.b.begin_map("i", "0", "n", "1", schedule)
    p.statement(TF.fp_fma, [("s", ""), ("c", "i"), ("b", "i")], "a", "i")
    p.b.end_map()
    return p.done()


def jacobi_program(schedule):
    # Each sweep has scalars of its own, as the rows were first measured (shared ones are private to the
    # iterations as well: every iteration writes them before reading them).
    sweeps = ("AB", "BA")
    scalars = [f"{name}_{s}" for s in sweeps for name in ("j", "vertical", "horizontal", "around")]
    p = Program("jacobi", [("n", INT64), ("half_sweeps", INT64), ("A", ARRAY), ("B", ARRAY)],
                [("t", INT64), ("i", INT64)] + [(name, INT64 if name.startswith("j_") else DOUBLE) for name in scalars],
                schedule)

    def sweep(src, dst):
        j, vertical, horizontal, around = (f"{name}_{src}{dst}" for name in ("j", "vertical", "horizontal", "around"))
        p.b.begin_map("i", "1", "n - 1", "1", schedule)
        p.b.begin_map(j, "1", "n - 1", "1")
        p.statement(TF.fp_add, [(src, f"(i - 1)*n + {j}"), (src, f"(i + 1)*n + {j}")], vertical)
        p.statement(TF.fp_add, [(src, f"i*n + {j} - 1"), (src, f"i*n + {j} + 1")], horizontal)
        p.statement(TF.fp_add, [(vertical, ""), (horizontal, "")], around)
        p.statement(TF.fp_mul, [("0.25", None), (around, "")], dst, f"i*n + {j}")
        p.b.end_map()
        p.b.end_map()

    p.b.begin_for("t", "0", "half_sweeps", "1")
    for src, dst in sweeps:
        sweep(src, dst)
    p.b.end_for()
    return p.done()


def matmul_program(schedule):
    p = Program("matmul", [("n", INT64), ("A", ARRAY), ("B", ARRAY), ("C", ARRAY)],
                [("i", INT64), ("j", INT64), ("k", INT64)], schedule)
    p.b.begin_map("i", "0", "n", "1", schedule)
    p.b.begin_map("j", "0", "n", "1")
    p.statement(TF.assign, [("0.0", None)], "C", "i*n + j")
    p.b.end_map()
    p.b.begin_for("k", "0", "n", "1")
    p.b.begin_map("j", "0", "n", "1")
    p.statement(TF.fp_fma, [("A", "i*n + k"), ("B", "k*n + j"), ("C", "i*n + j")], "C", "i*n + j")
    p.b.end_map()
    p.b.end_for()
    p.b.end_map()
    return p.done()


def mm_nest_program(schedule):
    p = Program("mm_nest", [("n", INT64), ("A", ARRAY), ("B", ARRAY), ("C", ARRAY)],
                [("i", INT64), ("j", INT64), ("k", INT64), ("tmp", DOUBLE)], schedule)
    p.b.begin_map("i", "0", "n", "1", schedule)
    p.b.begin_for("j", "0", "n", "1")
    p.statement(TF.assign, [("0.0", None)], "tmp")
    p.b.begin_for("k", "0", "n", "1")
    p.statement(TF.fp_fma, [("A", "i*n + k"), ("B", "k*n + j"), ("tmp", "")], "tmp")
    p.b.end_for()
    p.statement(TF.assign, [("tmp", "")], "C", "i*n + j")
    p.b.end_for()
    p.b.end_map()
    return p.done()


def row_sums_program(schedule):
    p = Program("row_sums", [("n", INT64), ("A", ARRAY), ("r", ARRAY)], [("i", INT64), ("j", INT64), ("s", DOUBLE)],
                schedule)
    p.b.begin_map("i", "0", "n", "1", schedule)
    p.statement(TF.assign, [("0.0", None)], "s")
    p.b.begin_for("j", "0", "n", "1")
    p.statement(TF.fp_add, [("s", ""), ("A", "i*n + j")], "s")
    p.b.end_for()
    p.statement(TF.assign, [("s", "")], "r", "i")
    p.b.end_map()
    return p.done()


def dot_program(implementation_type):
    """res[0] = x . y through one DOT node of the implementation type ("BLAS", or "" for the loop). The
    node is sequential whatever the target: CBLAS threads by itself."""
    def build(schedule):
        b = krel.StructuredKRELBuilder("dot_blas" if implementation_type else "dot_loop")
        for container, type_ in (("n", INT64), ("x", ARRAY), ("y", ARRAY), ("res", ARRAY)):
            b.add_container(container, type_, True)
        b.add_container("r", DOUBLE)
        b.add_dot("x", "y", "r", "n", "1", "1")
        b.add_assignment("res(0)", "r")
        program = with_implementation_types(b.move(), "DOT", [implementation_type])
        program.expand()
        program.validate()
        return program
    return build


def exp_program(schedule):
    floats = krel.Pointer(krel.Scalar(krel.PrimitiveType.Float))
    p = Program("expf_map", [("n", INT64), ("x", floats), ("y", floats)], [("i", INT64)], schedule)
    p.b.begin_map("i", "0", "n", "1", schedule)
    block = p.b.add_block()
    node = p.b.add_cmath(block, krel.CMathFunction.exp, krel.PrimitiveType.Float)
    p.b.add_memlet(block, p.b.add_access(block, "x"), "void", node, "_in1", "i")
    p.b.add_memlet(block, node, "_out", p.b.add_access(block, "y"), "void", "i")
    p.b.end_map()
    return p.done()


def gemm_program(name):
    b = krel.StructuredKRELBuilder(name)
    for container, type_ in (("n", INT64), ("A", ARRAY), ("B", ARRAY), ("C", ARRAY)):
        b.add_container(container, type_, True)
    b.add_gemm("A", "B", "C", "1.0", "0", "n", "n", "n")
    program = b.move()
    program.validate()
    return program


def gemm_cblas_program(schedule):
    return gemm_program("gemm_cblas")


def schedule_json(schedule):
    """The JSON form of a schedule type, read off a one-map program."""
    b = krel.StructuredKRELBuilder("schedule")
    b.add_container("i", INT64)
    b.begin_map("i", "0", "1", "1", schedule)
    b.end_map()
    return json.loads(b.move().to_json())["root"]["children"][0]["schedule_type"]


def gemm_loops_program(schedule):
    """The GEMM node with the empty implementation type, expanded; its outer map gets the schedule."""
    program = with_implementation_types(gemm_program("gemm_loops"), "GEMM", [""])
    program.expand()
    document = json.loads(program.to_json())
    wanted = schedule_json(schedule)
    for node in json_entries(document, lambda value: value.get("type") == "map" and value.get("indvar") == "_i0"):
        node["schedule_type"] = wanted
    program = krel.StructuredKREL.parse(json.dumps(document))
    program.validate()
    return program


# ---- NumPy and Numba ---------------------------------------------------------------------------------

def numpy_jacobi(A, B, half_sweeps):
    for _ in range(half_sweeps):
        B[1:-1, 1:-1] = 0.25 * ((A[:-2, 1:-1] + A[2:, 1:-1]) + (A[1:-1, :-2] + A[1:-1, 2:]))
        A[1:-1, 1:-1] = 0.25 * ((B[:-2, 1:-1] + B[2:, 1:-1]) + (B[1:-1, :-2] + B[1:-1, 2:]))


def numba_kernels(parallel):
    import numba

    jit = numba.njit(parallel=parallel, cache=False)
    prange = numba.prange

    def triad(a, b, c, s):
        for i in prange(a.shape[0]):
            a[i] = b[i] + s * c[i]

    def jacobi(A, B, half_sweeps):
        n = A.shape[0]
        for _ in range(half_sweeps):
            for i in prange(1, n - 1):
                for j in range(1, n - 1):
                    B[i, j] = 0.25 * ((A[i - 1, j] + A[i + 1, j]) + (A[i, j - 1] + A[i, j + 1]))
            for i in prange(1, n - 1):
                for j in range(1, n - 1):
                    A[i, j] = 0.25 * ((B[i - 1, j] + B[i + 1, j]) + (B[i, j - 1] + B[i, j + 1]))

    def matmul(A, B, C):
        n = A.shape[0]
        for i in prange(n):
            for j in range(n):
                C[i, j] = 0.0
            for k in range(n):
                a = A[i, k]
                for j in range(n):
                    C[i, j] += a * B[k, j]

    def exp(x, y):
        for i in prange(x.shape[0]):
            y[i] = np.exp(x[i])

    def dot(x, y, res):
        total = 0.0
        for i in prange(x.shape[0]):
            total += x[i] * y[i]
        res[0] = total

    def mm_nest(A, B, C):
        n = A.shape[0]
        for i in prange(n):
            for j in range(n):
                tmp = 0.0
                for k in range(n):
                    tmp += A[i, k] * B[k, j]
                C[i, j] = tmp

    def row_sums(A, r):
        n = A.shape[0]
        for i in prange(n):
            s = 0.0
            for j in range(A.shape[1]):
                s += A[i, j]
            r[i] = s

    def jacobi_chain(A, B, C):
        n = A.shape[0]
        for i in prange(1, n - 1):
            for j in range(1, n - 1):
                B[i, j] = 0.25 * ((A[i - 1, j] + A[i + 1, j]) + (A[i, j - 1] + A[i, j + 1]))
        for i in prange(1, n - 1):
            for j in range(1, n - 1):
                C[i, j] = 0.25 * ((B[i - 1, j] + B[i + 1, j]) + (B[i, j - 1] + B[i, j + 1]))

    return (jit(triad), jit(jacobi), jit(matmul), jit(exp), jit(dot), jit(mm_nest), jit(row_sums),
            jit(jacobi_chain))


# ---- Timing ------------------------------------------------------------------------------------------

def timed(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def later(call):
    return statistics.median(timed(call) for _ in range(REPEATS))


class Variant:
    """One row of a kernel: the label, the target, the schedule of its parallel loops and the Numba
    threads (None: every CPU this process may use)."""

    def __init__(self, label, target, schedule, threads=None, scheduled=False):
        self.label, self.target, self.schedule, self.threads = label, target, schedule, threads
        # The loops are built sequential and schedule(target) picks their schedules before the compile.
        self.scheduled = scheduled


def both_targets():
    return [Variant("sequential", "sequential", krel.ScheduleType.sequential()),
            Variant("openmp", "openmp", krel.ScheduleType.omp())]


def thread_counts():
    """The parallel maps' rows: the same nest sequential, then OpenMP on 1 and on 8 threads."""
    return [Variant("sequential", "sequential", krel.ScheduleType.sequential(), 1),
            Variant("openmp 1t", "openmp", krel.ScheduleType.omp(1), 1),
            Variant("openmp 8t", "openmp", krel.ScheduleType.omp(8), 8)]


def scheduled_openmp():
    return Variant("sched omp", "openmp", krel.ScheduleType.sequential(), scheduled=True)


class Case:
    """One kernel: its program, fresh inputs, how to call ours, NumPy's and Numba's, and the check."""

    def __init__(self, name, build, make_inputs, ours, numpy_call, numba_call, result, rtol=1e-9,
                 variants=both_targets, atol=1e-9, scheduled=False):
        self.name, self.build, self.make_inputs = name, build, make_inputs
        self.ours, self.numpy_call, self.numba_call, self.result = ours, numpy_call, numba_call, result
        # How closely ours must agree with NumPy: single precision agrees to a few ulps only.
        self.rtol = rtol
        # Where a formula cancels (1 + tanh(x) for large negative x) one ulp of a term is absolute.
        self.atol = atol
        self.variants = variants() + ([scheduled_openmp()] if scheduled else [])


def cases():
    rng = np.random.default_rng(0)
    n_triad, n_grid, half_sweeps, n_mm, n_exp, n_rows = 2 * 10**7, 2000, 5, 1000, 10**7, 4000

    def triad_inputs():
        return {"a": np.zeros(n_triad), "b": rng.random(n_triad), "c": rng.random(n_triad), "s": 3.0}

    def grid_inputs():
        A = rng.random((n_grid, n_grid))
        return {"A": A, "B": A.copy()}

    def dot_inputs():
        return {"x": rng.random(n_triad), "y": rng.random(n_triad), "res": np.zeros(1)}

    def mm_inputs():
        return {"A": rng.random((n_mm, n_mm)), "B": rng.random((n_mm, n_mm)), "C": np.zeros((n_mm, n_mm))}

    def rows_inputs():
        return {"A": rng.random((n_rows, n_rows)), "r": np.zeros(n_rows)}

    def exp_inputs():
        return {"x": rng.uniform(-20.0, 20.0, n_exp).astype(np.float32), "y": np.zeros(n_exp, dtype=np.float32)}

    return [
        Case("triad", triad_program, triad_inputs,
             lambda f, d: f(n_triad, d["s"], d["a"], d["b"], d["c"]),
             lambda d: np.add(d["b"], d["s"] * d["c"], out=d["a"]),
             lambda k, d: k[0](d["a"], d["b"], d["c"], d["s"]), lambda d: d["a"], scheduled=True),
        Case("jacobi", jacobi_program, grid_inputs,
             lambda f, d: f(n_grid, half_sweeps, d["A"].reshape(-1), d["B"].reshape(-1)),
             lambda d: numpy_jacobi(d["A"], d["B"], half_sweeps),
             lambda k, d: k[1](d["A"], d["B"], half_sweeps), lambda d: d["A"], scheduled=True),
        Case("matmul", matmul_program, mm_inputs,
             lambda f, d: f(n_mm, d["A"].reshape(-1), d["B"].reshape(-1), d["C"].reshape(-1)),
             lambda d: np.matmul(d["A"], d["B"], out=d["C"]),
             lambda k, d: k[2](d["A"], d["B"], d["C"]), lambda d: d["C"], scheduled=True),
        Case("exp", exp_program, exp_inputs,
             lambda f, d: f(n_exp, d["x"], d["y"]),
             lambda d: np.exp(d["x"], out=d["y"]),
             lambda k, d: k[3](d["x"], d["y"]), lambda d: d["y"], rtol=1e-6),
    ] + [Case(name, build, mm_inputs,
              lambda f, d: f(n_mm, d["A"].reshape(-1), d["B"].reshape(-1), d["C"].reshape(-1)),
              lambda d: np.dot(d["A"], d["B"], out=d["C"]),
              lambda k, d: k[2](d["A"], d["B"], d["C"]), lambda d: d["C"])
         for name, build in (("gemm_cblas", gemm_cblas_program), ("gemm_loops", gemm_loops_program))
    ] + [
        Case(name, dot_program(implementation_type), dot_inputs,
             lambda f, d: f(n_triad, d["x"], d["y"], d["res"]),
             lambda d: d["res"].__setitem__(0, np.dot(d["x"], d["y"])),
             lambda k, d: k[4](d["x"], d["y"], d["res"]), lambda d: d["res"])
        for name, implementation_type in (("dot_cblas", "BLAS"), ("dot_loop", ""))
    ] + [
        Case("mm_nest", mm_nest_program, mm_inputs,
             lambda f, d: f(n_mm, d["A"].reshape(-1), d["B"].reshape(-1), d["C"].reshape(-1)),
             lambda d: np.matmul(d["A"], d["B"], out=d["C"]),
             lambda k, d: k[5](d["A"], d["B"], d["C"]), lambda d: d["C"], variants=thread_counts),
        Case("row_sums", row_sums_program, rows_inputs,
             lambda f, d: f(n_rows, d["A"].reshape(-1), d["r"]),
             lambda d: np.sum(d["A"], axis=1, out=d["r"]),
             lambda k, d: k[6](d["A"], d["r"]), lambda d: d["r"], variants=thread_counts, scheduled=True),
    ]


def run_case(case, variant, folder, numba_set):
    schedule, target = variant.schedule, variant.target
    data = case.make_inputs()
    loaded = []

    def first_call():
        program = case.build(schedule)
        if variant.scheduled:
            program.schedule(target, "")
        label = variant.label.replace(" ", "_")
        library = LoadedLibrary(program._compile(str(Path(folder) / f"{case.name}_{label}"), target))
        loaded.append((library, library.entry(program)))
        case.ours(loaded[0][1], data)

    row = {"first": timed(first_call)}
    library, entry = loaded[0]
    # Ours against NumPy on the same fresh inputs (the stencil works in place).
    data = case.make_inputs()
    reference = {k: (v.copy() if isinstance(v, np.ndarray) else v) for k, v in data.items()}
    case.ours(entry, data)
    case.numpy_call(reference)
    row["agrees"] = np.allclose(case.result(data), case.result(reference), rtol=case.rtol, atol=case.atol)
    row["ours"] = later(lambda: case.ours(entry, data))
    library.close()
    data = case.make_inputs()
    row["numpy"] = later(lambda: case.numpy_call(data))
    if numba_set is not None:
        import numba
        numba.set_num_threads(min(variant.threads or len(os.sched_getaffinity(0)), numba.config.NUMBA_NUM_THREADS))
        data = case.make_inputs()
        row["numba_first"] = timed(lambda: case.numba_call(numba_set, data))
        row["numba"] = later(lambda: case.numba_call(numba_set, data))
    return row


def compile_latency():
    """The example's own statistics lines: code generation, compilation and link per target, the median
    of several runs."""
    example = ROOT / "build" / "examples" / "row_sums"
    if not example.exists():
        return None
    runs = {}
    for _ in range(REPEATS):
        done = subprocess.run([str(example), "--statistics"], capture_output=True, text=True, check=True)
        for target, generation, compilation, link in re.findall(
                r"^(\w+) compile time: codegen (\d+) ms, compilation (\d+) ms, link (\d+) ms$", done.stdout, re.M):
            runs.setdefault(target, []).append((int(generation), int(compilation), int(link)))
    return {t: tuple(statistics.median(r[k] for r in rows) for k in range(3)) for t, rows in runs.items()}


def load_numba(make_kernels):
    """The Numba kernels for the sequential and the OpenMP rows, from make_kernels(parallel); empty, with a
    note, when Numba is not installed."""
    try:
        numba_sets = {"sequential": make_kernels(False), "openmp": make_kernels(True)}
        import numba
        numba.set_num_threads(len(os.sched_getaffinity(0)))
    except ImportError:
        print("Numba is not installed (bench/e2e/setup installs it): its columns stay empty")
        numba_sets = {}
    return numba_sets


def print_table(case_list, numba_sets, selected=()):
    """One row per case and target ("sequential", "openmp"), the cases named in `selected` only when it is
    not empty, after a line with the machine's CPUs and load."""
    # Other work on the machine slows the threaded rows most: the load says how busy it was.
    print(f"CPUs: {len(os.sched_getaffinity(0))}; load average {os.getloadavg()[0]:.1f}; later calls: median of"
          f" {REPEATS}")
    header = (f"{'kernel':10} {'target':11} {'ours 1st':>9} {'ours':>9} {'NumPy':>9} {'Numba 1st':>10} {'Numba':>9}"
              f" {'NumPy/ours':>11} {'Numba/ours':>11}  agrees")
    print(header)
    print("-" * len(header))
    with tempfile.TemporaryDirectory(prefix="e2e_bench_") as folder:
        for case in case_list:
            if selected and case.name not in selected:
                continue
            for variant in case.variants:
                row = run_case(case, variant, folder, numba_sets.get(variant.target))
                numba_first = f"{row['numba_first']:10.3f}" if "numba" in row else f"{'-':>10}"
                numba_later = f"{row['numba']:9.4f}" if "numba" in row else f"{'-':>9}"
                numba_ratio = f"{row['numba'] / row['ours']:11.2f}" if "numba" in row else f"{'-':>11}"
                print(f"{case.name:10} {variant.label:11} {row['first']:9.3f} {row['ours']:9.4f} {row['numpy']:9.4f}"
                      f" {numba_first} {numba_later} {row['numpy'] / row['ours']:11.2f} {numba_ratio}  "
                      f"{'yes' if row['agrees'] else 'NO'}", flush=True)
    print("(seconds; a ratio above 1 means ours is faster)")


def gpu_scheduling(selected=()):
    """The GPU rows: how long schedule("cuda") takes for the four "sched omp" programs, first call apart
    from later calls (the median over fresh programs), how many "CUDA" maps it made, the code generation of
    the scheduled program (to_cpp(), first and later calls on one program), and one _compile for "cuda"
    (nvcc for the main source and each kernel file, then the link; VEXO_CUDA_ARCH as set, sm_80 when not).
    The kernels' own speed needs a device."""
    builds = {"triad": triad_program, "jacobi": jacobi_program, "matmul": matmul_program,
              "row_sums": row_sums_program}

    def scheduled(build):
        program = build(krel.ScheduleType.sequential())
        program.schedule("cuda", "")
        return program

    def compiled(program):
        with tempfile.TemporaryDirectory() as folder:
            return timed(lambda: program._compile(folder, "cuda"))

    os.environ.setdefault("VEXO_CUDA_ARCH", "sm_80")
    header = (f"{'kernel':10} {'row':11} {'sched 1st':>10} {'sched':>9} {'kernels':>8} {'gen 1st':>9} {'gen':>9}"
              f" {'compile':>8}")
    print(header)
    print("-" * len(header))
    for name, build in builds.items():
        if selected and name not in selected:
            continue
        first = timed(lambda: scheduled(build))
        later_schedule = statistics.median(timed(lambda: scheduled(build)) for _ in range(REPEATS))
        program = scheduled(build)
        kernels = program.loop_report().get("CUDA", 0)
        generation_first = timed(program.to_cpp)
        generation = later(program.to_cpp)
        compilation = compiled(program)
        print(f"{name:10} {'sched cuda':11} {first:10.4f} {later_schedule:9.4f} {kernels:8} {generation_first:9.4f}"
              f" {generation:9.4f} {compilation:8.2f}", flush=True)
    print("(seconds)")


def main():
    numba_sets = load_numba(numba_kernels)
    print_table(cases(), numba_sets, set(sys.argv[1:]))
    gpu_scheduling(set(sys.argv[1:]))
    latency = compile_latency()
    if latency is None:
        print("build/examples/row_sums is not built: no compile latency")
        return
    print("compile latency of the example (ms, median): target, code generation, compilation, link")
    for target, (generation, compilation, link) in latency.items():
        print(f"  {target:11} {generation:6.0f} {compilation:6.0f} {link:6.0f}")


if __name__ == "__main__":
    main()
