"""Parallel maps and the names of generated code, end to end: scalars written by the iterations of a
"CPU_PARALLEL" map are each iteration's own (and the last iteration's after the map) or refused; an empty
For removed by simplify leaves its variable as the loop would; the names that generated code declares
cannot be taken by a program; to_cpp compiles alone; CBLAS calls refuse sizes that do not fit its int."""
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

from vexo import _krel as krel

from krel_testing import child_python_path
from krel_testing.library_nodes import with_implementation_types
from krel_testing.loaded_library import LoadedLibrary
from krel_testing.statements import add_statement

ROOT = Path(__file__).resolve().parents[2]
COMPILER = os.environ.get("VEXO_BACKEND_COMPILER", "clang++-22")
INT64 = krel.Scalar(krel.PrimitiveType.Int64)
DOUBLE = krel.Scalar(krel.PrimitiveType.Double)
ARRAY = krel.Pointer(DOUBLE)
INT_ARRAY = krel.Pointer(INT64)
TF = krel.TaskletCode


@pytest.fixture
def backend(monkeypatch):
    monkeypatch.setenv("VEXO_BACKEND_COMPILER", COMPILER)


def builder_with(name, arguments, locals_):
    b = krel.StructuredKRELBuilder(name)
    for container, type_ in arguments:
        b.add_container(container, type_, True)
    for container, type_ in locals_:
        b.add_container(container, type_)
    return b


def statement(b, code, inputs, out, out_index=""):
    add_statement(b, code, inputs, out, out_index, DOUBLE)


# ---- Scalars written in parallel maps --------------------------------------------------------------

def shared_temporary():
    """Two maps on 8 threads share one temporary t, which the program reads after the second:
    y[i] = x[i]*x[i] + x[i]; z[i] = (x[i] + 1)^2; last[0] = t, the second map's last value."""
    b = builder_with("shared_temporary", [("n", INT64), ("x", ARRAY), ("y", ARRAY), ("z", ARRAY), ("last", ARRAY)],
                     [("i", INT64), ("t", DOUBLE)])
    parallel = krel.ScheduleType.omp(8)
    b.begin_map("i", "0", "n", "1", parallel)
    statement(b, TF.fp_mul, [("x", "i"), ("x", "i")], "t")
    statement(b, TF.fp_add, [("t", ""), ("x", "i")], "y", "i")
    b.end_map()
    b.begin_map("i", "0", "n", "1", parallel)
    statement(b, TF.fp_add, [("x", "i"), ("1.0", None)], "t")
    statement(b, TF.fp_mul, [("t", ""), ("t", "")], "z", "i")
    b.end_map()
    statement(b, TF.assign, [("t", "")], "last", "0")
    program = b.move()
    program.validate()
    return program


def test_a_temporary_of_every_iteration_is_private_and_the_last_one_survives(backend, tmp_path):
    program = shared_temporary()
    pragmas = [line.strip() for line in program.to_cpp().splitlines() if line.strip().startswith("#pragma omp")]
    # The first map's t reaches the read at the end too, should the second map run no iteration.
    assert pragmas == [
        "#pragma omp parallel for schedule(static) num_threads(8) lastprivate(t) firstprivate(x, y)",
        "#pragma omp parallel for schedule(static) num_threads(8) lastprivate(t) firstprivate(x, z)",
    ]
    with LoadedLibrary(program._compile(str(tmp_path / "out"), "openmp")) as library:
        entry = library.entry(program)
        rng = np.random.default_rng(5)
        # Whole numbers: every result is exact, so any race shows as a difference.
        x = rng.integers(-1000, 1000, 20011).astype(np.float64)
        for _ in range(100):
            y, z, last = np.full_like(x, np.nan), np.full_like(x, np.nan), np.full(1, np.nan)
            entry(len(x), x, y, z, last)
            np.testing.assert_array_equal(y, x * x + x)
            np.testing.assert_array_equal(z, (x + 1) * (x + 1))
            assert last[0] == x[-1] + 1


def accumulation():
    b = builder_with("accumulation", [("n", INT64), ("x", ARRAY), ("res", ARRAY)], [("i", INT64), ("s", DOUBLE)])
    statement(b, TF.assign, [("0.0", None)], "s")
    b.begin_map("i", "0", "n", "1", krel.ScheduleType.omp())
    statement(b, TF.fp_add, [("s", ""), ("x", "i")], "s")
    b.end_map()
    statement(b, TF.assign, [("s", "")], "res", "0")
    return b.move()


def written_by_some_iterations():
    b = builder_with("some_iterations", [("n", INT64), ("x", ARRAY), ("res", ARRAY)], [("i", INT64), ("t", DOUBLE)])
    statement(b, TF.assign, [("0.0", None)], "t")
    b.begin_map("i", "0", "n", "1", krel.ScheduleType.omp())
    b.begin_if("i < 3")
    statement(b, TF.assign, [("x", "i")], "t")
    b.end_if()
    b.end_map()
    statement(b, TF.assign, [("t", "")], "res", "0")
    return b.move()


@pytest.mark.parametrize("build, container, reason", [
    (accumulation, "s", "an iteration may read the value another one wrote"),
    (written_by_some_iterations, "t", "it is read after the map, and the last iteration does not surely write it"),
])
def test_a_scalar_the_iterations_would_race_on_is_refused(backend, tmp_path, build, container, reason):
    program = build()
    program.validate()
    before = program.to_json()
    map_id = json.loads(before)["root"]["children"][1]["element_id"]
    message = (f"Scalar container {container} is written by several iterations of the parallel map #{map_id}: "
               f"{reason}")
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        program._compile(str(tmp_path / "out"), "openmp")
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        program.to_cpp()
    assert program.to_json() == before


# ---- The variable of an empty For after simplify ---------------------------------------------------

def empty_loops():
    """Three empty For loops whose variables the program stores afterwards, and one whose variable it
    does not use."""
    b = builder_with("empty_loops", [("n", INT64), ("out", INT_ARRAY)],
                     [("k", INT64), ("j", INT64), ("m", INT64), ("unused", INT64)])
    for var, start, end, step in (("k", "0", "n", "1"), ("j", "3", "n", "2"), ("m", "n", "0", "-3"),
                                  ("unused", "0", "n", "1")):
        b.begin_for(var, start, end, step)
        b.end_for()
    for slot, var in enumerate(("k", "j", "m")):
        b.add_assignment(f"out({slot})", var)
    program = b.move()
    program.validate()
    return program


def loop_exit_values(n):
    values = []
    for start, step, done in ((0, 1, lambda v: v >= n), (3, 2, lambda v: v >= n), (n, -3, lambda v: v <= 0)):
        v = start
        while not done(v):
            v += step
        values.append(v)
    return values


def test_an_empty_for_removed_by_simplify_leaves_its_variable_as_the_loop_would(backend, tmp_path):
    program = empty_loops()
    results = {}
    for stage in ("before", "after"):
        if stage == "after":
            program.simplify()
            program.validate()
            assert program.loop_report().get("for", 0) == 0, program.loop_report()
        with LoadedLibrary(program._compile(str(tmp_path / stage), "sequential")) as library:
            entry = library.entry(program)
            for n in (-4, 0, 1, 2, 3, 4, 7, 100):
                out = np.full(3, -99, dtype=np.int64)
                entry(n, out)
                results[stage, n] = out.tolist()
    for n in (-4, 0, 1, 2, 3, 4, 7, 100):
        assert results["before", n] == loop_exit_values(n), n
        assert results["after", n] == results["before", n], n


# ---- Names -------------------------------------------------------------------------------------------

def test_main_and_the_generated_code_prefix_are_refused():
    with pytest.raises(Exception, match="^Program name main is reserved$"):
        krel.StructuredKRELBuilder("main")
    b = krel.StructuredKRELBuilder("f")
    for name in ("__tavio_capture_ctx", "__tavio_private_t", "__tavio_max", "__TAVIO_EVENT_SET_CPU", "__Tavio_x"):
        with pytest.raises(Exception, match=f"^Container name {name} begins with the reserved prefix __tavio_$"):
            b.add_container(name, DOUBLE)
    for name in ("__tavio", "tavio_x", "_tavio_x", "main_", "__capture_ctx"):
        b.add_container(name, DOUBLE)


# Calls names(n, __capture_ctx, x) and checks x[i] = x0[i] * 2 + 1 + i.
NAMES_DRIVER = textwrap.dedent("""
    import ctypes, sys
    import numpy as np
    from krel_testing.loaded_library import LoadedLibrary
    x = np.arange(9, dtype=np.float64)
    with LoadedLibrary(sys.argv[1]) as library:
        entry = library.function("names", [ctypes.c_int64, ctypes.c_double, np.ctypeslib.ndpointer(np.float64)])
        entry(len(x), 2.0, x)
    assert (x == np.arange(9) * 2 + 1 + np.arange(9)).all(), x
    print("ok")
""")


def names_program(loop_id):
    """Containers named as the generated code named its own variables before they took the prefix: the
    capture context, the instrumentation record and handle of the loop, the per-iteration buffer."""
    stem = f"names_{loop_id}"
    b = builder_with("names", [("n", INT64), ("__capture_ctx", DOUBLE), ("x", ARRAY)],
                     [("i", INT64), (f"{stem}_md", DOUBLE), (f"{stem}_id", DOUBLE), ("__capture_ctx_init", DOUBLE)])
    b.begin_map("i", "0", "n", "1", krel.ScheduleType.omp(2))
    statement(b, TF.fp_mul, [("x", "i"), ("__capture_ctx", "")], f"{stem}_md")
    b.add_assignment(f"{stem}_id", "i")
    statement(b, TF.fp_add, [(f"{stem}_md", ""), ("1.0", None)], "__capture_ctx_init")
    statement(b, TF.fp_add, [("__capture_ctx_init", ""), (f"{stem}_id", "")], "x", "i")
    b.end_map()
    program = b.move()
    program.validate()
    return program, json.loads(program.to_json())["root"]["children"][0]["element_id"]


def test_containers_named_like_the_old_generated_names_compile_and_run(backend, tmp_path):
    _, loop_id = names_program(0)
    program, same_id = names_program(loop_id)
    assert same_id == loop_id
    program.add_metadata("arg_capture_path", str(tmp_path / "captures"))
    library = program._compile(str(tmp_path / "out"), "openmp", instrumentation_mode="ols", capture_args=True)
    env = dict(os.environ, TAVIO_RTL_TRACE=str(tmp_path / "trace.jsonl"), PYTHONPATH=child_python_path())
    done = subprocess.run([sys.executable, "-c", NAMES_DRIVER, library], cwd=tmp_path, env=env,
                          capture_output=True, text=True)
    assert done.returncode == 0 and done.stdout.strip().endswith("ok"), done.stderr


# ---- to_cpp and CBLAS sizes ----------------------------------------------------------------------

def dot(n, name="dot"):
    b = builder_with(name, [("n", INT64), ("x", ARRAY), ("y", ARRAY), ("res", ARRAY)], [("r", DOUBLE)])
    b.add_dot("x", "y", "r", n, "1", "1")
    b.add_assignment("res(0)", "r")
    program = with_implementation_types(b.move(), "DOT", ["BLAS"])
    program.validate()
    return program


def test_to_cpp_of_a_blas_program_compiles_on_its_own(tmp_path):
    text = dot("n").to_cpp()
    assert "#include <cblas.h>" in text
    source = tmp_path / "dot.cpp"
    source.write_text(text)
    subprocess.run([COMPILER, "-std=c++20", "-fsyntax-only", "-Wno-pragma-once-outside-header",
                    "-I", str(ROOT / "rtl" / "include"), str(source)], check=True)


def test_a_constant_cblas_size_beyond_int_is_refused(backend, tmp_path):
    program = dot("2147483648")
    before = program.to_json()
    with pytest.raises(RuntimeError, match=r"^DOT node #\d+: n = 2147483648 does not fit the 32-bit int that CBLAS"
                                           r" takes$"):
        program._compile(str(tmp_path / "dot"), "sequential")
    assert program.to_json() == before
    b = builder_with("gemm", [("n", INT64), ("A", ARRAY), ("B", ARRAY), ("C", ARRAY)], [])
    b.add_gemm("A", "B", "C", "1.0", "0", "n", "n", "3000000000")
    gemm = with_implementation_types(b.move(), "GEMM", ["BLAS"])
    with pytest.raises(RuntimeError, match=r"^GEMM node #\d+: K = 3000000000 does not fit"):
        gemm._compile(str(tmp_path / "gemm"), "sequential")


# Calls dot(n, x, y, res) for each n given: prints the result, and the guard aborts on the last.
DOT_DRIVER = textwrap.dedent("""
    import ctypes, sys
    import numpy as np
    P = np.ctypeslib.ndpointer
    from krel_testing.loaded_library import LoadedLibrary
    x, y, res = np.arange(4.0), np.full(4, 2.0), np.zeros(1)
    with LoadedLibrary(sys.argv[1]) as library:
        entry = library.function("dot", [ctypes.c_int64, P(np.float64), P(np.float64), P(np.float64)])
        for n in map(int, sys.argv[2:]):
            entry(n, x, y, res)
            print(res[0], flush=True)
""")


def test_a_symbolic_cblas_size_beyond_int_aborts_with_a_message(backend, tmp_path):
    library = dot("n")._compile(str(tmp_path / "dot"), "sequential")
    done = subprocess.run([sys.executable, "-c", DOT_DRIVER, library, "4", str(2**31)], capture_output=True,
                          text=True, env=dict(os.environ, PYTHONPATH=child_python_path()))
    assert done.stdout.split() == ["12.0"]
    assert done.returncode != 0
    assert "DOT node #" in done.stderr and ": n does not fit the 32-bit int that CBLAS takes" in done.stderr
