"""Map nests as a front end hands them over unscheduled, in one program per target taken through expand,
simplify and schedule, compiled once and compared with NumPy on one and on four threads: a heat-3d
half-step (three maps, the innermost unit-stride), a three-map nest whose innermost map walks a column
(collapsed whole), a 2-D convolution (four maps around the channel and 3-tap loops), a depthwise one (the
3-tap loops right inside the output column) and a row softmax (exp in a vectorised loop). The generated text
shows the collapse above the unit-stride maps, the indices recovered once per iteration and the vector
loops; the library calls glibc's vector exp."""
import ctypes
import re
import subprocess

import numpy as np
import pytest

from vexo import _krel as krel
from krel_testing import without_plain_copies
from krel_testing.loaded_library import compiled
from krel_testing.statements import add_statement

INT64 = krel.Scalar(krel.PrimitiveType.Int64)
DOUBLE = krel.Scalar(krel.PrimitiveType.Double)
ARRAY = krel.Pointer(DOUBLE)
TF = krel.TaskletCode
SEQ = krel.ScheduleType.sequential()
HEAT, COLUMNS, CONV, DEPTHWISE, SOFTMAX = range(5)


def nests():
    """nests(which, n, c, A, W, B) over doubles, every loop sequential; n is the extent of every axis,
    c the number of channels:

    HEAT       B[i][j][k] = 0.125 (six neighbours of A) + 0.25 A[i][j][k]     maps 1 <= i, j, k < n-1
    COLUMNS    B[(k*n + j)*n + i] = 2 A[(i*n + j)*n + k]                      maps i, j, k < n
    CONV       B[b][o][h][w] = sum over ci, kh, kw of A[b][ci][h+kh][w+kw] W[o][ci][kh][kw], A padded
               (n + 2 wide), b < 2, o and ci < c                              maps b, o, h, w; for ci, kh, kw
    DEPTHWISE  B[ci][h][w] = sum over kh, kw of A[ci][h+kh][w+kw] W[ci][kh][kw]  maps ci, h, w; for kh, kw
    SOFTMAX    B[i][j] = exp(A[i][j] - max of row i) / the row's sum          map i; for j, for j, map j
    """
    b = krel.StructuredKRELBuilder("nests")
    for name in ("which", "n", "c"):
        b.add_container(name, INT64, True)
    for name in "AWB":
        b.add_container(name, ARRAY, True)
    for name in ("i", "j", "k", "bi", "o", "h", "w", "ci", "kh", "kw", "j1", "j2"):
        b.add_container(name, INT64)
    for name in ("s0", "s1", "s2", "s3", "s4", "s5", "s6", "acc", "dw", "top", "total", "d", "e"):
        b.add_container(name, DOUBLE)

    def st(code, inputs, out, index=""):
        add_statement(b, code, inputs, out, index, DOUBLE)

    def cmath(function, inputs, out, index=""):
        block = b.add_block()
        node = b.add_cmath(block, function, krel.PrimitiveType.Double)
        for k, (name, subset) in enumerate(inputs, start=1):
            b.add_memlet(block, b.add_access(block, name), "void", node, f"_in{k}", subset)
        b.add_memlet(block, node, "_out", b.add_access(block, out), "void", index)

    def maps(*headers):
        for var, start, end in headers:
            b.begin_map(var, start, end, "1", SEQ)

    def end_maps(count):
        for _ in range(count):
            b.end_map()

    b.begin_if(f"which == {HEAT}")
    maps(("i", "1", "n - 1"), ("j", "1", "n - 1"), ("k", "1", "n - 1"))

    def at(di, dj, dk):
        return f"((i + {di})*n + j + {dj})*n + k + {dk}"
    neighbours = [(-1, 0, 0), (1, 0, 0), (0, -1, 0), (0, 1, 0), (0, 0, -1), (0, 0, 1)]
    st(TF.fp_add, [("A", at(*neighbours[0])), ("A", at(*neighbours[1]))], "s0")
    for k, offset in enumerate(neighbours[2:], start=1):
        st(TF.fp_add, [(f"s{k - 1}", ""), ("A", at(*offset))], f"s{k}")
    st(TF.fp_mul, [("0.25", None), ("A", at(0, 0, 0))], "s5")
    st(TF.fp_fma, [("0.125", None), ("s4", ""), ("s5", "")], "B", at(0, 0, 0))
    end_maps(3)
    b.end_if()

    b.begin_if(f"which == {COLUMNS}")
    maps(("i", "0", "n"), ("j", "0", "n"), ("k", "0", "n"))
    st(TF.fp_mul, [("2.0", None), ("A", "(i*n + j)*n + k")], "B", "(k*n + j)*n + i")
    end_maps(3)
    b.end_if()

    b.begin_if(f"which == {CONV}")
    maps(("bi", "0", "2"), ("o", "0", "c"), ("h", "0", "n"), ("w", "0", "n"))
    st(TF.assign, [("0.0", None)], "acc")
    b.begin_for("ci", "0", "c", "1")
    b.begin_for("kh", "0", "3", "1")
    b.begin_for("kw", "0", "3", "1")
    st(TF.fp_fma, [("A", "((bi*c + ci)*(n + 2) + h + kh)*(n + 2) + w + kw"), ("W", "((o*c + ci)*3 + kh)*3 + kw"),
                   ("acc", "")], "acc")
    b.end_for()
    b.end_for()
    b.end_for()
    st(TF.assign, [("acc", "")], "B", "((bi*c + o)*n + h)*n + w")
    end_maps(4)
    b.end_if()

    b.begin_if(f"which == {DEPTHWISE}")
    maps(("ci", "0", "c"), ("h", "0", "n"), ("w", "0", "n"))
    st(TF.assign, [("0.0", None)], "dw")
    b.begin_for("kh", "0", "3", "1")
    b.begin_for("kw", "0", "3", "1")
    st(TF.fp_fma, [("A", "(ci*(n + 2) + h + kh)*(n + 2) + w + kw"), ("W", "(ci*3 + kh)*3 + kw"), ("dw", "")], "dw")
    b.end_for()
    b.end_for()
    st(TF.assign, [("dw", "")], "B", "(ci*n + h)*n + w")
    end_maps(3)
    b.end_if()

    b.begin_if(f"which == {SOFTMAX}")
    maps(("i", "0", "n"))
    st(TF.assign, [("A", "i*n")], "top")
    b.begin_for("j", "0", "n", "1")
    cmath(krel.CMathFunction.fmax, [("top", ""), ("A", "i*n + j")], "top")
    b.end_for()
    st(TF.assign, [("0.0", None)], "total")
    b.begin_for("j1", "0", "n", "1")
    st(TF.fp_sub, [("A", "i*n + j1"), ("top", "")], "d")
    cmath(krel.CMathFunction.exp, [("d", "")], "e")
    st(TF.assign, [("e", "")], "B", "i*n + j1")
    st(TF.fp_add, [("total", ""), ("e", "")], "total")
    b.end_for()
    maps(("j2", "0", "n"))
    st(TF.fp_div, [("B", "i*n + j2"), ("total", "")], "B", "i*n + j2")
    end_maps(2)
    b.end_if()

    program = b.move()
    program.validate()
    return program


@pytest.fixture(scope="module", params=["openmp", "sequential"])
def built(request, tmp_path_factory):
    program = nests()
    program.expand()
    program.simplify()
    program.schedule(request.param, "")
    program.validate()
    with compiled(program, tmp_path_factory.mktemp(request.param), request.param) as library:
        yield request.param, program, library, library.entry(program)


def loops_of(text):
    """Every for loop of the generated text: (header, body, the headers of the loops in the body, whether a
    hint to vectorise it stands before it)."""
    lines = text.splitlines()
    found = []
    for start, line in enumerate(lines):
        if not line.strip().startswith("for("):
            continue
        depth, body = 0, []
        for inner in lines[start + 1:]:
            depth += inner.count("{") - inner.count("}")
            body.append(inner)
            if depth == 0:
                break
        inner_loops = [b.strip() for b in body if b.strip().startswith("for(")]
        found.append((line.strip(), "\n".join(body), inner_loops, "vectorize(enable)" in lines[start - 1]))
    return found


def test_unit_stride_maps_stay_for_the_vectoriser_and_collapsed_indices_are_recovered_once(built):
    target, program, _, _ = built
    # The regions, not the plain copies of those too small for their threads.
    text = without_plain_copies(program.to_cpp())
    pragmas = [line.strip() for line in text.splitlines() if line.strip().startswith("#pragma")]
    parallel = [p for p in pragmas if p.startswith("#pragma omp parallel for")]
    vectorised = [p for p in pragmas if "vectorize(enable)" in p]
    if target == "openmp":
        # One parallel level per kernel; the heat stencil's and the convolutions' inner maps walk unit
        # strides and stay maps, the column nest is collapsed whole.
        assert len(parallel) == 5, pragmas
        assert len(re.findall(r"for\(\w+_collapsed\d+ = 0;", text)) == 4, text
    else:
        assert not parallel
    loops = loops_of(text)
    for header, body, inner_loops, _ in loops:
        condition = header.split(";")[1]
        # Bounds are computed before the loop: no call, division or remainder in a condition.
        assert "__tavio_" not in condition and "/" not in condition and "%" not in condition, header
        if not inner_loops:
            # Indices come from containers computed outside the innermost loop.
            for index in re.findall(r"\[([^\]]*)\]", body):
                assert "/" not in index and "%" not in index, (header, index)
    # The depthwise convolution's output column takes the mark of the two 3-tap loops right inside it;
    # the full convolution's 3-tap loop keeps its own, a channel loop of unknown length lying between.
    outer_vectorised = [(header, inner) for header, _, inner, hinted in loops if hinted and inner]
    assert len(outer_vectorised) == 1, outer_vectorised
    assert all("< 3;" in inner for inner in outer_vectorised[0][1]), outer_vectorised
    innermost_short = [header for header, _, inner, hinted in loops if hinted and not inner and "< 3;" in header]
    assert len(innermost_short) == 1, innermost_short
    # Besides: the heat stencil's row, the column nest's in the sequential build, the softmax's three.
    assert len(vectorised) == (6 if target == "openmp" else 7), pragmas


def test_the_vectorised_exp_calls_the_vector_math_library(built):
    # glibc's vector forms are named by the vector ABI: _ZGV, the ISA letter, the lane count, "v", the name.
    _, _, library, _ = built
    symbols = subprocess.run(["nm", "-D", "--undefined-only", library.path], capture_output=True, text=True,
                             check=True).stdout
    assert re.search(r"\b_ZGV[a-z]N\d+v_exp\b", symbols), symbols


def omp_threads(library, count):
    library.library.omp_set_num_threads(ctypes.c_int(count))


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("n, c", [(0, 0), (1, 1), (2, 3), (3, 2), (9, 3), (30, 5)])
def test_every_nest_matches_numpy(built, threads, n, c):
    target, _, library, entry = built
    if target == "openmp":
        omp_threads(library, threads)
    elif threads != 1:
        pytest.skip("a sequential library runs on one thread")
    rng = np.random.default_rng(n * 100 + c)

    # Quarters of small integers: every sum and product is exact, so no order of summation changes one.
    def values(*shape):
        return (rng.integers(-8, 9, shape) / 4).astype(np.float64)

    def run(which, A, W, B):
        entry(which, n, c, A.reshape(-1), W.reshape(-1), B.reshape(-1))
        return B

    empty = np.zeros(1)
    A = values(max(n, 1), max(n, 1), max(n, 1))
    B = run(HEAT, A, empty, np.full(A.shape, -7.0))
    if n:
        want = np.full(A.shape, -7.0)
        inner = (slice(1, -1),) * 3
        six = (A[:-2, 1:-1, 1:-1] + A[2:, 1:-1, 1:-1] + A[1:-1, :-2, 1:-1] + A[1:-1, 2:, 1:-1] + A[1:-1, 1:-1, :-2]
               + A[1:-1, 1:-1, 2:])
        want[inner] = 0.125 * six + 0.25 * A[inner]
        np.testing.assert_array_equal(B, want)

    B = run(COLUMNS, A, empty, np.full(A.shape, -7.0))
    if n:
        np.testing.assert_array_equal(B, 2 * A.transpose(2, 1, 0))

    X, W = values(2, max(c, 1), n + 2, n + 2), values(max(c, 1), max(c, 1), 3, 3)
    B = run(CONV, X, W, np.full((2, max(c, 1), max(n, 1), max(n, 1)), -7.0))
    if n and c:
        windows = np.lib.stride_tricks.sliding_window_view(X, (3, 3), axis=(2, 3))
        np.testing.assert_array_equal(B, np.einsum("bchwkl,ockl->bohw", windows, W))

    X, W = values(max(c, 1), n + 2, n + 2), values(max(c, 1), 3, 3)
    B = run(DEPTHWISE, X, W, np.full((max(c, 1), max(n, 1), max(n, 1)), -7.0))
    if n and c:
        windows = np.lib.stride_tricks.sliding_window_view(X, (3, 3), axis=(1, 2))
        np.testing.assert_array_equal(B, np.einsum("chwkl,ckl->chw", windows, W))

    X = rng.uniform(-30.0, 30.0, (max(n, 1), max(n, 1)))
    B = run(SOFTMAX, X, empty, np.full(X.shape, -7.0))
    if n:
        shifted = np.exp(X - X.max(axis=1, keepdims=True))
        np.testing.assert_allclose(B, shifted / shifted.sum(axis=1, keepdims=True), rtol=1e-13, atol=1e-300)
