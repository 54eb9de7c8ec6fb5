"""The matrix product end to end: programs built with add_gemm, compiled, run on NumPy arrays and
compared with np.dot. Each program holds every case twice, once printed as a CBLAS call and once expanded
into loops (the JSON form selects the implementation type and, for column-major cases, the layout), so
one compiled library checks both routes against NumPy and against each other. A third program is
compiled with the "ols" instrumentation and run in a process of its own: its trace shows the records of
the GEMM calls outside loops and the evaluated flop count of a loop around one. The calls themselves are
checked without compiling: keywords and defaults against the positional form, and refusals against the
program they leave."""
import itertools
import json
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from vexo import _krel as krel
from krel_testing import child_python_path
from krel_testing.library_nodes import library_node_entries
from krel_testing.loaded_library import LoadedLibrary
# The backend fixture sets the compiler that the compile tests use.
from test_compile import backend  # noqa: F401

INT64 = krel.Scalar(krel.PrimitiveType.Int64)
DOUBLE = krel.Scalar(krel.PrimitiveType.Double)
DOUBLE_PTR = krel.Pointer(DOUBLE)
FLOAT_PTR = krel.Pointer(krel.Scalar(krel.PrimitiveType.Float))
ROW_MAJOR, COL_MAJOR = 101, 102
GUARD = 3  # elements between the regions of two cases, which nothing may write
SENTINEL = -777.0


def gemm_nodes(document):
    """The GEMM node objects of a JSON document, in the order they were added."""
    return sorted(library_node_entries(document, "GEMM"), key=lambda node: node["element_id"])


def both_routes(program, layouts):
    """The program with the GEMM nodes given their layouts (one per node, in the order they were added),
    every second one from the first on lowered into loops and the others kept for CBLAS."""
    document = json.loads(program.to_json())
    nodes = gemm_nodes(document)
    assert len(nodes) == len(layouts)
    for index, (node, layout) in enumerate(zip(nodes, layouts)):
        node["layout"] = layout
        node["implementation_type"] = "" if index % 2 == 0 else "BLAS"
    expanded = krel.StructuredKREL.parse(json.dumps(document))
    expanded.expand()
    expanded.validate()
    assert len(gemm_nodes(json.loads(expanded.to_json()))) == len(layouts) // 2
    return expanded


class Stored:
    """One matrix as BLAS stores it: `lines` lines of `ld` elements from `offset` on in a flat buffer."""

    def __init__(self, rows, cols, layout, pad, offset):
        self.rows, self.cols, self.layout = rows, cols, layout
        self.lines, self.line = (rows, cols) if layout == ROW_MAJOR else (cols, rows)
        self.ld = self.line + pad
        self.offset = offset
        self.size = self.lines * self.ld

    def view(self, buffer):
        """The rows x cols matrix inside the buffer (a NumPy view, so writes reach the buffer)."""
        block = buffer[self.offset:self.offset + self.size].reshape(self.lines, self.ld)[:, :self.line]
        return block if self.layout == ROW_MAJOR else block.T


class Case:
    """C = alpha * op(A) @ op(B) + beta * C with op(A) m x k, op(B) k x n."""

    def __init__(self, layout, trans_a, trans_b, alpha, beta, shape, pad, offsets):
        self.layout, self.trans_a, self.trans_b, self.alpha, self.beta = layout, trans_a, trans_b, alpha, beta
        m, n, k = shape
        self.m, self.n, self.k = m, n, k
        self.a = Stored(*((k, m) if trans_a else (m, k)), layout, pad, offsets[0])
        self.b = Stored(*((n, k) if trans_b else (k, n)), layout, pad, offsets[1])
        self.c = Stored(m, n, layout, pad, offsets[2])

    def expected(self, a, b, c):
        op_a = self.a.view(a).T if self.trans_a else self.a.view(a)
        op_b = self.b.view(b).T if self.trans_b else self.b.view(b)
        result = c.copy()
        self.c.view(result)[:] = float(self.alpha) * np.dot(op_a, op_b) + float(self.beta) * self.c.view(c)
        return result


def layout_cases():
    """Layouts x transposes x alpha x beta, shapes and padding taken in turn."""
    shapes = [(1, 1, 1), (2, 3, 4), (3, 1, 2), (1, 4, 3), (4, 2, 1)]
    cases, offsets = [], [0, 0, 0]
    combos = itertools.product((ROW_MAJOR, COL_MAJOR), (False, True), (False, True), ("1.0", "2.5"),
                               ("0", "1", "-0.5"))
    for index, (layout, trans_a, trans_b, alpha, beta) in enumerate(combos):
        case = Case(layout, trans_a, trans_b, alpha, beta, shapes[index % len(shapes)], index % 2, offsets)
        cases.append(case)
        offsets = [offsets[0] + case.a.size + GUARD, offsets[1] + case.b.size + GUARD,
                   offsets[2] + case.c.size + GUARD]
    return cases, offsets


def add_case(builder, case, c_name, scalars):
    builder.add_gemm("A", "B", c_name, scalars.get(case.alpha, case.alpha), scalars.get(case.beta, case.beta),
                     str(case.m), str(case.n), str(case.k), case.trans_a, case.trans_b, [str(case.a.offset)],
                     [str(case.b.offset)], [str(case.c.offset)], str(case.a.ld), str(case.b.ld), str(case.c.ld))


def test_every_layout_transpose_and_scalar_agrees_with_numpy_through_cblas_and_loops(backend, tmp_path):
    cases, (a_size, b_size, c_size) = layout_cases()
    builder = krel.StructuredKRELBuilder("gemm_table")
    for name in ("A", "B", "C_loops", "C_cblas"):
        builder.add_container(name, DOUBLE_PTR, True)
    # Every third case takes its scalars from containers: no shortcut for 1 and 0 applies then.
    names = {"1.0": "one", "2.5": "two_and_a_half", "0": "zero", "1": "unit", "-0.5": "minus_half"}
    for name in names.values():
        builder.add_container(name, DOUBLE, True)
    layouts = []
    for index, case in enumerate(cases):
        scalars = names if index % 3 == 2 else {}
        add_case(builder, case, "C_loops", scalars)
        add_case(builder, case, "C_cblas", scalars)
        layouts += [case.layout, case.layout]
    program = both_routes(builder.move(), layouts)

    rng = np.random.default_rng(11)
    a, b = np.full(a_size, SENTINEL), np.full(b_size, SENTINEL)
    c = np.full(c_size, SENTINEL)
    for case in cases:
        case.a.view(a)[:] = rng.standard_normal((case.a.rows, case.a.cols))
        case.b.view(b)[:] = rng.standard_normal((case.b.rows, case.b.cols))
        # Padding and guards keep the sentinel; only the elements of C are data.
        case.c.view(c)[:] = rng.standard_normal((case.c.rows, case.c.cols))
    # Each case has a region of its own, so applying them in turn gives the expected buffers.
    expected = c.copy()
    for case in cases:
        expected = case.expected(a, b, expected)

    a_in, b_in = a.copy(), b.copy()
    c_loops, c_cblas = c.copy(), c.copy()
    with LoadedLibrary(program._compile(str(tmp_path / "out"), "sequential")) as library:
        library.entry(program)(a, b, c_loops, c_cblas, 1.0, 2.5, 0.0, 1.0, -0.5)
    np.testing.assert_array_equal(a, a_in)
    np.testing.assert_array_equal(b, b_in)
    for index, case in enumerate(cases):
        what = (f"case {index}: {'row' if case.layout == ROW_MAJOR else 'column'}-major, "
                f"{'T' if case.trans_a else 'N'}{'T' if case.trans_b else 'N'}, alpha {case.alpha}, "
                f"beta {case.beta}, m n k {case.m} {case.n} {case.k}")
        region = slice(case.c.offset, case.c.offset + case.c.size + GUARD)
        np.testing.assert_allclose(c_loops[region], expected[region], rtol=1e-12, atol=1e-12, err_msg="loops " + what)
        np.testing.assert_allclose(c_cblas[region], expected[region], rtol=1e-12, atol=1e-12, err_msg="CBLAS " + what)


def test_views_of_numpy_slices_multiply_like_the_slices(backend, tmp_path):
    """Blocks of larger row-major matrices, passed as views at their first element with the leading
    dimension of the whole matrix: C[1:4, 2:4] = 0.5 * A[2:5, 1:4] @ B[0:2, 3:6].T + 2 * C[1:4, 2:4], and
    C[4:6, 0:3] = A[0:3, 4:6].T @ B[1:4, 0:3]; and the whole of D = A @ A, one operand twice."""
    rows = cols = 6
    builder = krel.StructuredKRELBuilder("gemm_slices")
    for name in ("A", "B", "C_loops", "C_cblas", "D_loops", "D_cblas"):
        builder.add_container(name, DOUBLE_PTR, True)
    builder.add_container("r", INT64, True)
    for c_name in ("C_loops", "C_cblas"):
        builder.add_gemm("A", "B", c_name, "0.5", "2", "3", "2", "3", False, True, ["2*6 + 1"], ["r*6 + 3"],
                         ["6 + 2"], "6", "6", "6")
        builder.add_gemm("A", "B", c_name, "1", "0", "2", "3", "3", True, False, ["4"], ["6 + 0"], ["4*6"],
                         "6", "6", "6")
    for d_name in ("D_loops", "D_cblas"):
        builder.add_gemm("A", "A", d_name, "1", "0", "6", "6", "6")
    program = both_routes(builder.move(), [ROW_MAJOR] * 6)

    rng = np.random.default_rng(5)
    a, b = rng.standard_normal((rows, cols)), rng.standard_normal((rows, cols))
    c = rng.standard_normal((rows, cols))
    expected = c.copy()
    expected[1:4, 2:4] = 0.5 * np.dot(a[2:5, 1:4], b[0:2, 3:6].T) + 2 * c[1:4, 2:4]
    expected[4:6, 0:3] = np.dot(a[0:3, 4:6].T, b[1:4, 0:3])
    c_loops, c_cblas = c.copy(), c.copy()
    d_loops, d_cblas = np.full((rows, cols), SENTINEL), np.full((rows, cols), SENTINEL)
    with LoadedLibrary(program._compile(str(tmp_path / "out"), "sequential")) as library:
        library.entry(program)(a, b, c_loops, c_cblas, d_loops, d_cblas, 0)
    np.testing.assert_allclose(c_loops, expected, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(c_cblas, expected, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(d_loops, np.dot(a, a), rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(d_cblas, np.dot(a, a), rtol=1e-12, atol=1e-12)


# Calls traced(A, B, C, n, t) once and prints nothing; the trace file is the result.
DRIVER = textwrap.dedent("""
    import ctypes, sys
    import numpy as np
    from krel_testing.loaded_library import LoadedLibrary
    P = np.ctypeslib.ndpointer
    n, t = int(sys.argv[2]), int(sys.argv[3])
    A, B, C = np.ones(n * n), np.ones(n * n), np.zeros(n * n)
    with LoadedLibrary(sys.argv[1]) as library:
        entry = library.function("traced", [P(np.float64), P(np.float64), P(np.float64), ctypes.c_int64,
                                            ctypes.c_int64])
        entry(A, B, C, n, t)
    assert np.all(C == n * (t + 4)), C
""")


def traced_program():
    """C += A @ B at the top level, in a branch and in a while loop; t times in a For, and once in a Map:
    with ones in A and B, C ends as n * (t + 4) everywhere."""
    builder = krel.StructuredKRELBuilder("traced")
    for name, type_ in (("A", DOUBLE_PTR), ("B", DOUBLE_PTR), ("C", DOUBLE_PTR), ("n", INT64), ("t", INT64)):
        builder.add_container(name, type_, True)
    builder.add_container("i", INT64)
    builder.add_container("j", INT64)

    def gemm():
        builder.add_gemm("A", "B", "C", "1.0", "1.0", "n", "n", "n")

    gemm()
    builder.begin_if("n > 0")
    gemm()
    builder.end_if()
    builder.begin_while()
    gemm()
    builder.add_break()
    builder.end_while()
    builder.begin_for("i", "0", "t", "1")
    gemm()
    builder.end_for()
    builder.begin_map("j", "0", "1", "1")
    gemm()
    builder.end_map()
    program = builder.move()
    program.validate()
    return program


def gemm_builder():
    builder = krel.StructuredKRELBuilder("gemm_calls")
    for name, type_ in (("A", DOUBLE_PTR), ("B", DOUBLE_PTR), ("C", DOUBLE_PTR), ("F", FLOAT_PTR),
                        ("I", krel.Pointer(INT64)), ("s", DOUBLE), ("n", INT64)):
        builder.add_container(name, type_, True)
    return builder


def test_keywords_and_defaults_build_what_the_positional_call_builds():
    positional = gemm_builder()
    positional.add_gemm("A", "B", "C", "s", "0.5", "n", "3", "2", False, False, [], [], [], "", "", "")
    positional.add_gemm("A", "B", "C", "1", "0", "2", "n", "4", True, False, ["1"], [], ["n"], "5", "", "7")
    keywords = gemm_builder()
    keywords.add_gemm(C="C", B="B", A="A", beta="0.5", alpha="s", k="2", n="3", m="n")
    keywords.add_gemm("A", "B", "C", "1", "0", "2", "n", "4", ldc="7", c_subset=["n"], lda="5", a_subset=["1"],
                      trans_a=True)
    assert keywords.move().to_json() == positional.move().to_json()


@pytest.mark.parametrize("call, message", [
    (dict(alpha="0x1"), "alpha is neither a decimal number nor a container: 0x1"),
    (dict(beta="2.0f"), "beta is neither a decimal number nor a container: 2.0f"),
    (dict(alpha="n"), "alpha container n must be a Float or Double scalar"),
    (dict(A="I"), "add_gemm: I must be a pointer to Float or Double"),
    (dict(B="F"), "add_gemm: A, B and C must point to one element type, but F is"),
    (dict(C="s"), "BLAS operand s must be a pointer"),
    (dict(C="ghost"), "Container ghost not found"),
    (dict(a_subset=["0", "1"]), "Scalar type must have no subset"),
    (dict(m="n +"), 'Parsing Unsuccessful in "n +"'),
])
def test_a_refused_call_raises_and_leaves_the_program_as_it_was(call, message):
    builder = gemm_builder()
    builder.add_gemm("A", "B", "C", "1", "0", "n", "n", "n")
    program = builder.move()
    before = program.to_json()
    arguments = dict(A="A", B="B", C="C", alpha="1", beta="0", m="2", n="2", k="2")
    arguments.update(call)
    with pytest.raises(RuntimeError, match=re.escape(message)):
        krel.StructuredKRELBuilder(program).add_gemm(**arguments)
    assert program.to_json() == before


def test_ols_traces_each_gemm_outside_loops_and_the_flop_count_of_a_loop_around_one(backend, tmp_path):
    program = traced_program()
    library = program._compile(str(tmp_path / "out"), "sequential", instrumentation_mode="ols")
    trace = tmp_path / "trace.jsonl"
    n, t = 3, 4
    env = dict(os.environ, TAVIO_RTL_TRACE=str(trace), PYTHONPATH=child_python_path())
    subprocess.run([sys.executable, "-c", DRIVER, library, str(n), str(t)], cwd=tmp_path, env=env, check=True)
    lines = [json.loads(line) for line in trace.read_text().splitlines()]

    gemm_lines = [line for line in lines if line["element_type"] == "library_node:::GEMM"]
    assert len(gemm_lines) == 3, lines
    assert len({line["element_id"] for line in gemm_lines}) == 3
    for line in gemm_lines:
        assert line["target_type"] == "CPU_PARALLEL" and line["event_set"] == "CPU"
        assert line["metrics"] == {} and line["loopnest_index"] == -1
    # The GEMMs inside the For and the Map are measured as part of their loops, each product counting
    # 2*n^3 + 2*n^2 operations.
    loops = {line["element_type"]: line for line in lines if line["element_type"] != "library_node:::GEMM"}
    assert len(lines) == 6 and set(loops) == {"for", "while", "map"}
    assert loops["for"]["metrics"]["flop"] == t * (2 * n ** 3 + 2 * n ** 2)
    assert loops["map"]["metrics"]["flop"] == 2 * n ** 3 + 2 * n ** 2
