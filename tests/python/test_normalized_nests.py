"""Matrix-vector and matrix-product nests as a front end hands them over (flat row-major pointers, every
loop sequential), taken through the README's order (expand, simplify, normalize, schedule("openmp")) in one
program compiled once, and compared with NumPy on one and on four threads at sizes that are no multiples
of the vector width, with a second tile of columns that is partial: the reductions that walk a column run
over the rows of a tile of columns, the tile loop parallel, and the matrix products sum over k outside j."""
import ctypes
import re

import numpy as np
import pytest

from vexo import _krel as krel
from krel_testing.loaded_library import compiled
from krel_testing.statements import add_statement

TF = krel.TaskletCode
PRODUCTS, ATAX, BICG, MVT, COLUMN_MEANS = range(5)


def nests():
    """nests(which, n, m, scale, A, B, C, u, v, w) over doubles, A n x m, every loop sequential:

    PRODUCTS      C = A B, B m x n: maps i, j around C[i][j] = 0 and a sum over k of A[i][k] B[k][j]
    ATAX          u = A v, w = A^T u: map i, for j; map j, for i over A[i][j] (a column)
    BICG          w = v A (v of n), u = A C (C of m): map j, for i (a column); map i, for j
    MVT           u += A v, w += A^T C, A n x n: map i, for j; map i, for j over A[j][i] (a column)
    COLUMN_MEANS  w[j] = scale times the sum over i of A[i][j]: map j, for i (a column)
    """
    index, real = krel.Scalar(krel.PrimitiveType.Int64), krel.Scalar(krel.PrimitiveType.Double)
    sequential = krel.ScheduleType.sequential()
    b = krel.StructuredKRELBuilder("nests")
    for name in ("which", "n", "m"):
        b.add_container(name, index, True)
    b.add_container("scale", real, True)
    for name in ("A", "B", "C", "u", "v", "w"):
        b.add_container(name, krel.Pointer(real), True)
    for name in ("i", "j", "k"):
        b.add_container(name, index)

    def st(code, inputs, out, at=""):
        add_statement(b, code, inputs, out, at, real)

    def reduction(out, outer, outer_end, inner, inner_end, matrix_index, vector, keep=False):
        """out[outer] (= 0 unless keep) += A[matrix_index] vector[inner]: map outer, for inner."""
        b.begin_map(outer, "0", outer_end, "1", sequential)
        if not keep:
            st(TF.assign, [("0.0", None)], out, outer)
        b.begin_for(inner, "0", inner_end, "1")
        st(TF.fp_fma, [("A", matrix_index), (vector, inner), (out, outer)], out, outer)
        b.end_for()
        b.end_map()

    b.begin_if(f"which == {PRODUCTS}")
    b.begin_map("i", "0", "n", "1", sequential)
    b.begin_map("j", "0", "n", "1", sequential)
    st(TF.assign, [("0.0", None)], "C", "i*n + j")
    b.begin_for("k", "0", "m", "1")
    st(TF.fp_fma, [("A", "i*m + k"), ("B", "k*n + j"), ("C", "i*n + j")], "C", "i*n + j")
    b.end_for()
    b.end_map()
    b.end_map()
    b.end_if()

    b.begin_if(f"which == {ATAX}")
    reduction("u", "i", "n", "j", "m", "i*m + j", "v")
    reduction("w", "j", "m", "i", "n", "i*m + j", "u")
    b.end_if()

    b.begin_if(f"which == {BICG}")
    reduction("w", "j", "m", "i", "n", "i*m + j", "v")
    reduction("u", "i", "n", "j", "m", "i*m + j", "C")
    b.end_if()

    b.begin_if(f"which == {MVT}")
    reduction("u", "i", "n", "j", "n", "i*n + j", "v", keep=True)
    reduction("w", "i", "n", "j", "n", "j*n + i", "C", keep=True)
    b.end_if()

    b.begin_if(f"which == {COLUMN_MEANS}")
    b.begin_map("j", "0", "m", "1", sequential)
    st(TF.assign, [("0.0", None)], "w", "j")
    b.begin_for("i", "0", "n", "1")
    st(TF.fp_add, [("w", "j"), ("A", "i*m + j")], "w", "j")
    b.end_for()
    st(TF.fp_mul, [("w", "j"), ("scale", "")], "w", "j")
    b.end_map()
    b.end_if()

    program = b.move()
    program.validate()
    return program


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    program = nests()
    program.expand()
    program.simplify()
    program.normalize()
    program.schedule("openmp", "")
    program.validate()
    with compiled(program, tmp_path_factory.mktemp("openmp"), "openmp") as library:
        yield program, library, library.entry(program)


def test_column_walks_run_over_the_rows_of_parallel_tiles_and_products_sum_outside_j(built):
    program, _, _ = built
    text = program.to_cpp()
    lines = [line.strip() for line in text.splitlines()]
    parallel_headers = [lines[k + 1] for k, line in enumerate(lines[:-1])
                        if line.startswith("#pragma omp parallel for")]
    # atax's A^T u, bicg's u A, mvt's A^T u0 and the column means: the tile loop over columns is the
    # parallel one, and a vectorised loop over one tile's columns stands inside the loop over the rows.
    tiles = [header for header in parallel_headers if re.match(r"for\(\w+_tile\d+ = 0;", header)]
    assert len(tiles) == 4, parallel_headers
    assert len(re.findall(r"vectorize\(enable\).*\n\s*for\(\w+ = \w+_tile\d+;", text)) == 4, text
    # No nest is left on one thread: every outermost loop of a branch is a parallel one.
    assert len(parallel_headers) == 15, parallel_headers


def omp_threads(library, count):
    library.library.omp_set_num_threads(ctypes.c_int(count))


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("n, m", [(1, 1), (3, 5), (5, 3), (7, 1029), (1030, 9), (517, 517)])
def test_every_nest_matches_numpy(built, threads, n, m):
    _, library, entry = built
    omp_threads(library, threads)
    rng = np.random.default_rng(n * 10000 + m)

    # Quarters of small integers: every sum and product is exact, so no order of summation changes one.
    def values(*shape):
        return (rng.integers(-8, 9, shape) / 4).astype(np.float64)

    def run(which, A, B, C, u, v, w):
        entry(which, n, m, 0.25, *(x.reshape(-1) for x in (A, B, C, u, v, w)))

    A, B = values(n, m), values(m, n)
    C, u, v, w = np.full((n, n), -7.0), values(n), values(m), values(m)
    run(PRODUCTS, A, B, C, u, v, w)
    np.testing.assert_array_equal(C, A @ B)

    u, v, w = np.full(n, -7.0), values(m), np.full(m, -7.0)
    run(ATAX, A, B, C, u, v, w)
    np.testing.assert_array_equal(u, A @ v)
    np.testing.assert_array_equal(w, A.T @ (A @ v))

    C, u, v, w = values(m), np.full(n, -7.0), values(n), np.full(m, -7.0)
    run(BICG, A, B, C.reshape(1, -1), u, v, w)
    np.testing.assert_array_equal(w, v @ A)
    np.testing.assert_array_equal(u, A @ C)

    square = values(n, n)
    u0, v, w0, y2 = values(n), values(n), values(n), values(n)
    u, w = u0.copy(), w0.copy()
    run(MVT, square, B, y2, u, v, w)
    np.testing.assert_array_equal(u, u0 + square @ v)
    np.testing.assert_array_equal(w, w0 + square.T @ y2)

    w = np.full(m, -7.0)
    run(COLUMN_MEANS, A, B, C, u, v, w)
    np.testing.assert_array_equal(w, A.sum(axis=0) * 0.25)
