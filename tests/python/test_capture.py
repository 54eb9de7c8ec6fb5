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


def two_nests(debug_info=None):
    """B[i] = A[i] * A[i] over i < n; then C[3*k + j] = A[k] + B[k] over k < n, j < 3."""
    builder = krel.StructuredKRELBuilder("two_nests")
    for name, type_ in (("A", DOUBLE_PTR), ("B", DOUBLE_PTR), ("C", DOUBLE_PTR), ("n", INT64)):
        builder.add_container(name, type_, True)
    for index in ("i", "k", "j"):
        builder.add_container(index, INT64)
    builder.begin_for("i", "0", "n", "1", debug_info=debug_info or krel.DebugInfo())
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



def test_a_relative_capture_path_is_taken_from_the_compile_and_no_text_reaches_the_source_as_a_trigraph(
        monkeypatch, tmp_path, capfd):
    monkeypatch.setenv("VEXO_BACKEND_COMPILER", COMPILER)
    compile_here, run_here = tmp_path / "compile_here", tmp_path / "run_here"
    compile_here.mkdir()
    run_here.mkdir()
    # Trigraphs in the capture path, the source file's and the function's names of a nest.
    program = two_nests(krel.DebugInfo("src??/m??=.py", "fn??(", 3, 1, 4, 2))
    program.add_metadata("arg_capture_path", "caps??=rel")
    monkeypatch.chdir(compile_here)
    capfd.readouterr()
    library = program._compile(str(tmp_path / "out"), "sequential", instrumentation_mode="ols", capture_args=True)
    printed = capfd.readouterr()
    folder = compile_here / "caps??=rel"
    assert "trigraph" not in printed.err
    assert f"Argument captures go to {folder}" in printed.out.splitlines()

    trace = tmp_path / "trace.jsonl"
    env = dict(os.environ, TAVIO_RTL_TRACE=str(trace), PYTHONPATH=child_python_path())
    subprocess.run([sys.executable, "-c", DRIVER, library, "4"], cwd=run_here, env=env, check=True)
    assert not any(run_here.glob("caps*"))
    index = read_lines(folder / "index.jsonl")
    assert {entry["container"] for entry in index} == {"A", "B", "C", "n"}
    lines = read_lines(trace)
    assert {line["arg_capture_path"] for line in lines} == {str(folder)}
    first = [line for line in lines if line["loopnest_index"] == 0]
    assert [(line["file_name"], line["function_name"]) for line in first] == [("src??/m??=.py", "fn??(")]


# name: (element type, read array, read subscript, written array, written subscript, size, code).
# Subscripts the arguments analysis cannot split (strided, divided, a remainder times the size) and a
# 32-bit size; each nest has arrays of its own, so that every dump can be checked against the arrays
# before and after the call.
SUBSCRIPT_NESTS = [
    ("Double", "A1", "2*i + 1", "B1", "3*i", "n", krel.TaskletCode.fp_add),
    ("Double", "A2", "idiv(i, 2)", "B2", "imod(i, 3)*n + idiv(i, 3)", "n", krel.TaskletCode.fp_add),
    ("Float", "F", "2*k", "G", "k", "m", krel.TaskletCode.fp_add),
    ("Int32", "I", "k", "J", "3*k + 2", "m", krel.TaskletCode.int_add),
    ("Int64", "K", "idiv(i, 3)", "L", "2*i", "n", krel.TaskletCode.int_add),
]
NUMPY_TYPES = {"Double": np.float64, "Float": np.float32, "Int32": np.int32, "Int64": np.int64}


def subscript_nests():
    builder = krel.StructuredKRELBuilder("subscripts")
    for element, read, _, written, _, _, _ in SUBSCRIPT_NESTS:
        for name in (read, written):
            builder.add_container(name, krel.Pointer(krel.Scalar(getattr(krel.PrimitiveType, element))), True)
    builder.add_container("n", INT64, True)
    builder.add_container("m", krel.Scalar(krel.PrimitiveType.Int32), True)
    builder.add_container("i", INT64)
    builder.add_container("k", krel.Scalar(krel.PrimitiveType.Int32))
    for _, read, read_index, written, written_index, size, code in SUBSCRIPT_NESTS:
        counter = "i" if size == "n" else "k"
        builder.begin_for(counter, "0", size, "1")
        tasklet(builder, code, [(read, read_index.replace("i", counter) if counter == "k" else read_index)] * 2,
                (written, written_index))
        builder.end_for()
    program = builder.move()
    program.validate()
    return program


SUBSCRIPT_DRIVER = textwrap.dedent("""
    import ctypes, os, sys
    import numpy as np
    from krel_testing.loaded_library import LoadedLibrary
    names, dtypes, n, m = sys.argv[2].split(","), sys.argv[3].split(","), int(sys.argv[4]), int(sys.argv[5])
    arrays = {name: (np.arange(4 * n + 8) % 97 + 1).astype(dtype) for name, dtype in zip(names, dtypes)}
    before = {name: array.copy() for name, array in arrays.items()}
    with LoadedLibrary(sys.argv[1]) as library:
        argtypes = [np.ctypeslib.ndpointer(dtype) for dtype in dtypes] + [ctypes.c_int64, ctypes.c_int32]
        library.function("subscripts", argtypes)(*arrays.values(), n, m)
    np.savez("arrays.npz", pid=os.getpid(), **{"in_" + k: v for k, v in before.items()}, **arrays)
""")


def test_strided_and_divided_subscripts_and_a_32_bit_size_dump_every_element_touched(monkeypatch, tmp_path, capfd):
    monkeypatch.setenv("VEXO_BACKEND_COMPILER", COMPILER)
    captures = tmp_path / "captures"
    program = subscript_nests()
    program.add_metadata("arg_capture_path", str(captures))
    library = program._compile(str(tmp_path / "out"), "sequential", capture_args=True)
    assert "cannot be dumped" not in capfd.readouterr().err

    names = [name for nest in SUBSCRIPT_NESTS for name in (nest[1], nest[3])]
    element_of = {name: nest[0] for nest in SUBSCRIPT_NESTS for name in (nest[1], nest[3])}
    dtypes = [np.dtype(NUMPY_TYPES[nest[0]]).name for nest in SUBSCRIPT_NESTS for _ in range(2)]
    n, m = 10, 7
    env = dict(os.environ, PYTHONPATH=child_python_path())
    env.pop("TAVIO_RTL_CAPTURE_ALL", None)
    subprocess.run([sys.executable, "-c", SUBSCRIPT_DRIVER, library, ",".join(names), ",".join(dtypes), str(n),
                    str(m)], cwd=tmp_path, env=env, check=True)
    arrays = np.load(tmp_path / "arrays.npz")

    # The elements each nest touches: the highest subscript over its loop, plus one.
    touched = {}
    for _, read, read_index, written, written_index, size, _ in SUBSCRIPT_NESTS:
        count = n if size == "n" else m
        for name, index in ((read, read_index), (written, written_index)):
            highest = max(eval(index.replace("k", "i"), {"i": i, "n": n, "idiv": lambda a, b: a // b,
                                                         "imod": lambda a, b: a % b}) for i in range(count))
            touched[name] = highest + 1
    seen = set()
    for entry in read_lines(captures / "index.jsonl"):
        name = entry["container"]
        data = np.load(captures / entry["file"])
        assert entry["pid"] == int(arrays["pid"]) and entry["file"].startswith(f"subscripts_{entry['pid']}_")
        assert list(data.shape) == entry["shape"] and entry["bytes"] == data.nbytes
        if name in ("n", "m"):
            assert entry["when"] == "entry" and data.tolist() == [n if name == "n" else m]
            continue
        if name in ("i", "k"):
            # The counters, shared by the nests, are arguments of each.
            continue
        assert data.dtype == arrays[name].dtype and entry["type"] == element_of[name]
        assert touched[name] <= len(data) <= len(arrays[name]), name
        reference = arrays["in_" + name] if entry["when"] == "entry" else arrays[name]
        np.testing.assert_array_equal(data, reference[:len(data)], err_msg=f"{name} {entry['when']}")
        seen.add((name, entry["when"]))
    assert seen == {(name, "entry") for name in names} | {(nest[3], "exit") for nest in SUBSCRIPT_NESTS}
