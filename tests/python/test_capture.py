"""Outermost-loop instrumentation with argument capture through _compile: a program of two loop nests is
compiled with instrumentation_mode="ols" and capture_args=True and run in a process of its own (the
run-time library reads its environment once per process); its trace has one line per execution of each
nest with the evaluated flop count, and the captured files hold the arrays before and after each nest."""
import json
import os
import subprocess
import sys
import textwrap

import numpy as np

from vexo import _krel as krel
from krel_testing import child_python_path

COMPILER = os.environ.get("VEXO_BACKEND_COMPILER", "clang++-22")
INT64 = krel.Scalar(krel.PrimitiveType.Int64)
DOUBLE = krel.Scalar(krel.PrimitiveType.Double)
DOUBLE_PTR = krel.Pointer(DOUBLE)

# Calls two_nests(A, B, C, n) once per size and saves the arguments before and after each call.
DRIVER = textwrap.dedent("""
    import ctypes, sys
    import numpy as np
    from krel_testing.loaded_library import LoadedLibrary
    P = np.ctypeslib.ndpointer
    rng = np.random.default_rng(3)
    with LoadedLibrary(sys.argv[1]) as library:
        entry = library.function("two_nests", [P(np.float64), P(np.float64), P(np.float64), ctypes.c_int64])
        for call, n in enumerate(int(word) for word in sys.argv[2:]):
            A, B, C = rng.standard_normal(n), np.full(n, -7.0), np.full(3 * n, -9.0)
            before = dict(A=A.copy(), B=B.copy(), C=C.copy())
            entry(A, B, C, n)
            np.savez(f"call_{call}.npz", **{"in_" + k: v for k, v in before.items()}, A=A, B=B, C=C)
""")


def tasklet(builder, code, sources, destination):
    """destination = code(sources) in a new block; each side a (container, index) pair."""
    block = builder.add_block()
    inputs = [f"_in{k}" for k in range(len(sources))]
    node = builder.add_tasklet(block, code, inputs, ["_out"])
    for (container, index), connector in zip(sources, inputs):
        builder.add_memlet(block, builder.add_access(block, container), "void", node, connector, index)
    container, index = destination
    builder.add_memlet(block, node, "_out", builder.add_access(block, container), "void", index)


def two_nests():
    """B[i] = A[i] * A[i] over i < n; then C[3*k + j] = A[k] + B[k] over k < n, j < 3."""
    builder = krel.StructuredKRELBuilder("two_nests")
    for name, type_ in (("A", DOUBLE_PTR), ("B", DOUBLE_PTR), ("C", DOUBLE_PTR), ("n", INT64)):
        builder.add_container(name, type_, True)
    for index in ("i", "k", "j"):
        builder.add_container(index, INT64)
    builder.begin_for("i", "0", "n", "1")
    tasklet(builder, krel.TaskletCode.fp_mul, [("A", "i"), ("A", "i")], ("B", "i"))
    builder.end_for()
    builder.begin_for("k", "0", "n", "1")
    builder.begin_for("j", "0", "3", "1")
    tasklet(builder, krel.TaskletCode.fp_add, [("A", "k"), ("B", "k")], ("C", "3*k + j"))
    builder.end_for()
    builder.end_for()
    program = builder.move()
    program.validate()
    return program


def read_lines(path):
    return [json.loads(line) for line in path.read_text().splitlines()]


def test_outermost_loops_are_traced_with_their_flop_count_and_capture_their_arrays(monkeypatch, tmp_path, capfd):
    monkeypatch.setenv("VEXO_BACKEND_COMPILER", COMPILER)
    captures = tmp_path / "captures"
    program = two_nests()
    program.add_metadata("arg_capture_path", str(captures))
    capfd.readouterr()
    library = program._compile(str(tmp_path / "out"), "sequential", instrumentation_mode="ols", capture_args=True)
    printed = capfd.readouterr().out.splitlines()
    # The first nest has A, B and n; the second also C.
    assert sorted(line for line in printed if line.startswith("Created capture plan")) == [
        "Created capture plan for 3 arguments.", "Created capture plan for 4 arguments."]

    sizes = [5, 2]
    trace = tmp_path / "trace.jsonl"
    env = dict(os.environ, TAVIO_RTL_TRACE=str(trace), PYTHONPATH=child_python_path())
    env.pop("TAVIO_RTL_CAPTURE_ALL", None)
    subprocess.run([sys.executable, "-c", DRIVER, library, *map(str, sizes)], cwd=tmp_path, env=env, check=True)

    # One line per execution of each nest, in the order they ran; the flop count is evaluated at run time.
    lines = read_lines(trace)
    assert [(line["loopnest_index"], line["metrics"]["flop"]) for line in lines] == [
        (0, 5), (1, 15), (0, 2), (1, 6)]
    assert all(line["element_type"] == "for" and line["event_set"] == "CPU" for line in lines)
    nest_of = {line["element_id"]: line["loopnest_index"] for line in lines}
    assert len(nest_of) == 2

    # Only the first execution of each nest is dumped: every argument at entry, what it wrote at exit,
    # numbered in name order.
    first = np.load(tmp_path / "call_0.npz")
    a, b_before, c_before = first["in_A"], first["in_B"], first["in_C"]
    expected = {
        (0, "entry"): [a, b_before, np.array([5])],
        (0, "exit"): {1: a * a},
        (1, "entry"): [a, a * a, c_before, np.array([5])],
        (1, "exit"): {2: first["C"]},
    }
    seen = set()
    for entry in read_lines(captures / "index.jsonl"):
        assert entry["execution"] == 0
        nest = nest_of[entry["element_id"]]
        wanted = expected[(nest, entry["when"])]
        value = wanted[entry["arg_idx"]]
        np.testing.assert_array_equal(np.load(captures / entry["file"]), value)
        seen.add((nest, entry["when"], entry["arg_idx"]))
    assert seen == {(0, "entry", 0), (0, "entry", 1), (0, "entry", 2), (0, "exit", 1),
                    (1, "entry", 0), (1, "entry", 1), (1, "entry", 2), (1, "entry", 3), (1, "exit", 2)}
    np.testing.assert_array_equal(first["C"], np.repeat(a + a * a, 3))

