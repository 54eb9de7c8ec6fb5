"""Column maxima and minima of a few columns through normalize and the OpenMP schedule: the rows of each
tile run at once, each thread combining into a copy of its own that starts from the operation's identity,
or the order written runs where that pays more; either way every column's extremum is NumPy's, infinities,
NaN and the integer limits included, on one thread and on four."""
import ctypes

import numpy as np
import pytest

from vexo import _krel as krel
from krel_testing import in_readme_order
from krel_testing.loaded_library import compiled
from krel_testing.statements import add_statement

TF = krel.TaskletCode
INT64 = krel.Scalar(krel.PrimitiveType.Int64)
DOUBLE = krel.Scalar(krel.PrimitiveType.Double)

# which: (element kind, operation, the extremum kept in a scalar (else in the element), NumPy's reduction).
KERNELS = {
    0: ("double", krel.CMathFunction.fmax, True, np.fmax),
    1: ("double", krel.CMathFunction.fmin, True, np.fmin),
    2: ("int64", TF.int_smax, True, np.maximum),
    3: ("int64", TF.int_smin, True, np.minimum),
    4: ("double", krel.CMathFunction.fmax, False, np.fmax),
    5: ("int64", TF.int_smin, False, np.minimum),
}


def extrema():
    """extrema(which, n, m, A, y, IA, IY): y[j] (IY[j]) = the maximum or minimum over i < n of A[i][j]
    (IA[i][j]), A and IA n x m, m an argument; map j: acc = A[0][j]; for i: acc = op(acc, A[i][j]);
    y[j] = acc, or the same with y[j] itself in place of acc."""
    b = krel.StructuredKRELBuilder("extrema")
    for name in ("which", "n", "m"):
        b.add_container(name, INT64, True)
    for name, element in (("A", DOUBLE), ("y", DOUBLE), ("IA", INT64), ("IY", INT64)):
        b.add_container(name, krel.Pointer(element), True)
    for name in ("i", "j", "iacc"):
        b.add_container(name, INT64)
    b.add_container("acc", DOUBLE)

    def combine(operation, kind, inputs, out, at):
        if kind == "int64":
            add_statement(b, operation, inputs, out, at, INT64)
            return
        block = b.add_block()
        node = b.add_cmath(block, operation, krel.PrimitiveType.Double)
        for k, (name, subset) in enumerate(inputs, start=1):
            b.add_memlet(block, b.add_access(block, name), "void", node, f"_in{k}", subset)
        b.add_memlet(block, node, "_out", b.add_access(block, out), "void", at)

    for which, (kind, operation, in_scalar, _) in KERNELS.items():
        matrix, out = ("A", "y") if kind == "double" else ("IA", "IY")
        cell = (("acc" if kind == "double" else "iacc"), "") if in_scalar else (out, "j")
        b.begin_if(f"which == {which}")
        b.begin_map("j", "0", "m", "1", krel.ScheduleType.sequential())
        add_statement(b, TF.assign, [(matrix, "j")], *cell)
        b.begin_for("i", "0", "n", "1")
        combine(operation, kind, [cell, (matrix, "i*m + j")], *cell)
        b.end_for()
        if in_scalar:
            add_statement(b, TF.assign, [cell], out, "j")
        b.end_map()
        b.end_if()
    program = b.move()
    program.validate()
    return program


@pytest.fixture(scope="module")
def library(tmp_path_factory):
    program = in_readme_order(extrema(), "openmp")
    program.validate()
    with compiled(program, tmp_path_factory.mktemp("extrema"), "openmp") as loaded:
        yield program, loaded, loaded.entry(program)


def test_the_rows_of_every_extremum_can_run_at_once(library):
    program, _, _ = library
    text = program.to_cpp()
    starts = [text.index(f"if(which == {which})") for which in KERNELS] + [len(text)]
    for k, which in enumerate(KERNELS):
        branch = text[starts[k]:starts[k + 1]]
        kind, operation, _, _ = KERNELS[which]
        name = {krel.CMathFunction.fmax: "__tavio_fmax", krel.CMathFunction.fmin: "__tavio_fmin",
                TF.int_smax: "max", TF.int_smin: "min"}[operation]
        assert f"reduction({name} : " in branch, (which, branch)


def columns(rng, kind, n, m):
    """n x m values with the extremes a wrong starting copy or combiner would show: column 0 all of the
    lowest value, the last column all of the highest, NaN scattered among the doubles (never a whole
    column), the full range of Int64 elsewhere."""
    if kind == "double":
        A = rng.standard_normal((n, m)) * 1e300
        A[rng.random((n, m)) < 0.02] = np.nan
        A[:, 0], A[:, -1] = -np.inf, np.inf
        A[0, 1 % m] = np.nan
        return A
    info = np.iinfo(np.int64)
    A = rng.integers(info.min, info.max, (n, m), dtype=np.int64, endpoint=True)
    A[:, 0], A[:, -1] = info.min, info.max
    return A


@pytest.mark.parametrize("threads", [1, 4])
# Two, three and four columns on both sides of the run-time choice (65536 elements, the columns fewer than
# the threads), wider arrays of three tiles (fewer than the threads: the rows of each run at once) and of
# four, and too few rows.
@pytest.mark.parametrize("n, m", [(33000, 2), (21846, 3), (21845, 3), (16387, 4), (1, 2), (64, 1030),
                                  (40, 1700), (31, 3000)])
def test_column_extrema_match_numpy(library, threads, n, m):
    _, loaded, entry = library
    loaded.library.omp_set_num_threads(ctypes.c_int(threads))
    rng = np.random.default_rng(n * 7 + m)
    for which, (kind, _, _, reduction) in KERNELS.items():
        A = columns(rng, kind, n, m)
        out = np.full(m, -7.0 if kind == "double" else -7, dtype=A.dtype)
        doubles, integers = (A, out) if kind == "double" else (np.zeros(1), np.zeros(1))
        ints, iout = (A, out) if kind == "int64" else (np.zeros(1, np.int64), np.zeros(1, np.int64))
        entry(which, n, m, doubles.reshape(-1), integers, ints.reshape(-1), iout)
        np.testing.assert_array_equal(out, reduction.reduce(A, axis=0), err_msg=f"{which} {kind}")
