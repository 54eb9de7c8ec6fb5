"""Matrix-vector and matrix-product nests as a front end hands them over (flat row-major pointers, every
loop sequential), taken through the README's order (expand, simplify, normalize, schedule("openmp")) in a
few programs compiled once each, and compared with NumPy on one, two and four threads at sizes that are no multiples
of the vector width, with a second tile of columns that is partial: the reductions that walk a column run
over the rows of a tile of columns, the rows of each tile in parallel (each thread summing into a copy of
its own) or the tiles in parallel where there are as many tiles as threads (three tiles of 1029 columns:
the tiles on two threads, the rows on four), and the matrix products sum over k outside j. A column walk
of a constant width of three runs its rows in parallel, untiled. The initialising, walking and storing
parts of a nest share one parallel region. The same nests with the running sum in a scalar (acc set before the inner loop, stored after it) take the
same shape, also where simplify fused a row walk and a column walk into one map (PolyBench's mvt), the
sum is an integer set by a symbol assignment, two sums share one walk, or the sum of a triangle whose
inner loop starts at the outer index is stored to two elements (covariance's and correlation's mirrored
halves); where the scalar or the element is used otherwise in between, or after the store, or where no
reordering can follow (a triangular bound, a scalar set from the map's index before the loop), the nest
keeps its scalar and still computes NumPy's result."""
import ctypes
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
import pytest

from vexo import _krel as krel
from krel_testing import without_plain_copies
from krel_testing.loaded_library import compiled
from krel_testing.statements import add_statement

TF = krel.TaskletCode
(PRODUCTS, ATAX, BICG, MVT, COLUMN_MEANS, PRODUCTS_ACC, ATAX_ACC, BICG_ACC, MVT_ACC, COLUMN_MEANS_ACC,
 COLUMN_SUMS_REDUCE, USED_AFTER_STORE, ELEMENT_READ, SUMMED_AGAIN, MVT_TWO_SUMS, COVARIANCE_MIRRORED,
 CORRELATION_MIRRORED, COLUMN_SUMS_INT64, COLUMN_SUMS_INT32, TWO_SUMS_ONE_WALK, TRIANGULAR_BOUND,
 SCALED_BY_INDEX, ADDED_TO_ELEMENT, THREE_COLUMNS, EVEN_ROWS, ABOVE_V, SYRK, SYRK_RUNNING) = range(28)
# Per branch, the loops over tiles of columns that normalize makes: one per column walk it reorders.
TILED = {PRODUCTS: 0, ATAX: 1, BICG: 1, MVT: 1, COLUMN_MEANS: 1, PRODUCTS_ACC: 0, ATAX_ACC: 1, BICG_ACC: 1,
         MVT_ACC: 1, COLUMN_MEANS_ACC: 1, COLUMN_SUMS_REDUCE: 1, USED_AFTER_STORE: 0, ELEMENT_READ: 0,
         SUMMED_AGAIN: 0, MVT_TWO_SUMS: 1, COVARIANCE_MIRRORED: 0, CORRELATION_MIRRORED: 0, COLUMN_SUMS_INT64: 1,
         COLUMN_SUMS_INT32: 1, TWO_SUMS_ONE_WALK: 1, TRIANGULAR_BOUND: 0, SCALED_BY_INDEX: 0,
         ADDED_TO_ELEMENT: 0, THREE_COLUMNS: 0, EVEN_ROWS: 1, ABOVE_V: 0, SYRK: 0, SYRK_RUNNING: 0}
# The column walks reordered without tiles (a constant width): rows in parallel, summed into copies.
UNTILED = {THREE_COLUMNS: 1}
# The branches whose nest initialises, walks and stores in one parallel region (no loop of its own);
# where the columns or rows are few, the walk runs in the order written, chosen when it runs.
ONE_REGION = (COLUMN_MEANS, COLUMN_MEANS_ACC, THREE_COLUMNS)
# The mirrored triangles sum over k outside the map over j, as the products do.
K_OUTSIDE_J = (PRODUCTS, PRODUCTS_ACC, COVARIANCE_MIRRORED, CORRELATION_MIRRORED)
# The column walks whose sums a map sets before the walk: the order written sets each column's sum where
# it walks it, without a pass of its own.
SET_WHERE_WALKED = (ATAX, BICG, COLUMN_MEANS, ATAX_ACC, BICG_ACC, COLUMN_MEANS_ACC, COLUMN_SUMS_REDUCE,
                    TWO_SUMS_ONE_WALK)
# The column walks that keep their sum in the scalar: the element is stored once, after the walk.
KEEP_SCALAR = (TRIANGULAR_BOUND, SCALED_BY_INDEX, ADDED_TO_ELEMENT)
# The row walks u = A v (u[i] = 0, then the sum over j), which need no reordering: they stay whole, one
# work-sharing loop, not an initialising loop, a barrier and the walk.
ROW_WALK_WHOLE = (ATAX, BICG)


class _Branches:
    """A builder that builds only the branches on `which` whose value is in `kept`: every call inside
    another branch does nothing."""

    def __init__(self, builder, kept):
        self._builder, self._kept, self._skipped = builder, kept, 0

    def __getattr__(self, name):
        method = getattr(self._builder, name)

        def call(*arguments):
            if name == "begin_if":
                if self._skipped:
                    self._skipped += 1
                    return None
                chosen = re.fullmatch(r"which == (\d+)", arguments[0])
                if chosen is not None and int(chosen.group(1)) not in self._kept:
                    self._skipped = 1
                    return None
            elif self._skipped:
                self._skipped -= 1 if name == "end_if" else 0
                return None
            return method(*arguments)

        return call


# The branches of each program: normalize takes time that grows faster than the program (8.5 s on all
# 28 branches, 3.2 s on four programs of 7), so the nests are split into programs of the same signature.
PARTS = tuple(tuple(range(first, first + 7)) for first in range(0, 28, 7))


def nests(kept=tuple(range(28)), name="nests"):
    """nests(which, n, m, scale, A, B, C, u, v, w, IA, IS, JA, JS) over doubles, A n x m, IA and JA n x m of
    Int64 and Int32, every loop sequential:

    PRODUCTS      C = A B, B m x n: maps i, j around C[i][j] = 0 and a sum over k of A[i][k] B[k][j]
    ATAX          u = A v, w = A^T u: map i, for j; map j, for i over A[i][j] (a column)
    BICG          w = v A (v of n), u = A C (C of m): map j, for i (a column); map i, for j
    MVT           u += A v, w += A^T C, A n x n: map i, for j; map i, for j over A[j][i] (a column)
    COLUMN_MEANS  w[j] = scale times the sum over i of A[i][j]: map j, for i (a column)

    The *_ACC forms are the same five with the sum in the scalar acc (mvt's starts from the element);
    COLUMN_SUMS_REDUCE sums the columns into acc under a Reduce. The column walks that must stay as they
    are, each still computing its sum:
    USED_AFTER_STORE  w = v A, and acc added n times to u[j] by a loop after the store (u of m)
    ELEMENT_READ      w[j] = the sum over i of A[i][j] w[j]: the element is read while acc sums
    SUMMED_AGAIN      w[j] = the sum of A's column j, then of v, both into acc by two loops

    Further running sums in scalars:
    MVT_TWO_SUMS          MVT as PolyBench writes it: two maps over i, sums in acc1 and acc2 over loops j1
                          and j2 of their own, which simplify fuses into one map (a row and a column walk)
    COVARIANCE_MIRRORED   C (m x m) = scale A^T A: map i, map j from i, acc over k, c = acc scale stored to
                          C[i][j] and C[j][i]
    CORRELATION_MIRRORED  C = A^T A off the diagonal (1 on it): map i to m - 1 (C[i][i] = 1), map j from
                          i + 1, acc stored to C[i][j] and C[j][i] by two statements; C[m-1][m-1] = 1
    COLUMN_SUMS_INT64/32  IS (JS) = the column sums of IA (JA), the sum in an integer acc set to 0
    TWO_SUMS_ONE_WALK     w = the column sums of A and u those of A * A, in acc and bcc over one walk
    TRIANGULAR_BOUND      w[j] = the sum over i < min(n, j + 1) of A[i][j]
    SCALED_BY_INDEX       w[j] = the sum over i of A[i][j] s, s = j set before the walk
    ADDED_TO_ELEMENT      w[j] += the sum over i of A[i][j], kept in acc: the store reads w[j] too
    THREE_COLUMNS         w[j] = scale times the sum over i of A[3i + j], j < 3 (A read as n x 3; m >= 3)
    EVEN_ROWS             w[j] = the sum over the even i of A[i][j], into the element under a branch
    ABOVE_V               w[j] = the sum of the A[i][j] above v[j], into a scalar under a branch on the data
                          (clang cannot vectorise the loop over i on every processor)
    SYRK                  PolyBench's syrk, C (n x n) = scale C + scale A A^T on the lower triangle: map i;
                          map j to i (scaling); for k: t = scale A[i][k], map j to i over A[j][k] (a column)
    SYRK_RUNNING          the same with t a running sum over k (t += scale A[i][k], from 0 for each i): the
                          walk over k cannot go inside the map over j
    """
    index, real = krel.Scalar(krel.PrimitiveType.Int64), krel.Scalar(krel.PrimitiveType.Double)
    int32 = krel.Scalar(krel.PrimitiveType.Int32)
    sequential = krel.ScheduleType.sequential()
    b = _Branches(krel.StructuredKRELBuilder(name), kept)
    for name in ("which", "n", "m"):
        b.add_container(name, index, True)
    b.add_container("scale", real, True)
    for name in ("A", "B", "C", "u", "v", "w"):
        b.add_container(name, krel.Pointer(real), True)
    for name, element in (("IA", index), ("IS", index), ("JA", int32), ("JS", int32)):
        b.add_container(name, krel.Pointer(element), True)
    for name in ("i", "j", "k", "j1", "j2"):
        b.add_container(name, index)
    for name in ("acc", "acc1", "acc2", "bcc", "c", "s", "t"):
        b.add_container(name, real)
    b.add_container("iacc", index)
    b.add_container("above", krel.Scalar(krel.PrimitiveType.Bool))
    b.add_container("above_sum", real)
    b.add_container("jacc", int32)

    def st(code, inputs, out, at=""):
        add_statement(b, code, inputs, out, at, real)

    def summed(out, at, outer, outer_end, inner, inner_end, inputs, acc, keep=False):
        """out[at] (= 0 unless keep) += fma of the inputs: map outer, for inner; with acc, the sum in acc,
        which starts from out[at] where keep, and is stored to out[at] after the loop."""
        cell = ("acc", "") if acc else (out, at)
        b.begin_map(outer, "0", outer_end, "1", sequential)
        if acc or not keep:
            st(TF.assign, [(out, at) if keep else ("0.0", None)], *cell)
        b.begin_for(inner, "0", inner_end, "1")
        st(TF.fp_fma, [*inputs, cell], *cell)
        b.end_for()
        if acc:
            st(TF.assign, [cell], out, at)
        b.end_map()

    def reduction(out, outer, outer_end, inner, inner_end, matrix_index, vector, acc, keep=False):
        """out[outer] (= 0 unless keep) += A[matrix_index] vector[inner]."""
        summed(out, outer, outer, outer_end, inner, inner_end, [("A", matrix_index), (vector, inner)], acc, keep)

    def column_walk(which, update, after, reduce=False, end="n", before=None):
        """map j: before(); acc = 0; for (or reduce) i to end: update(); after() stores acc."""
        b.begin_if(f"which == {which}")
        b.begin_map("j", "0", "m", "1", sequential)
        if before is not None:
            before()
        st(TF.assign, [("0.0", None)], "acc")
        if reduce:
            b.begin_reduce("i", "0", end, "1", [("add", "acc")])
        else:
            b.begin_for("i", "0", end, "1")
        update()
        b.end_reduce() if reduce else b.end_for()
        after()
        b.end_map()
        b.end_if()

    for acc, (products, atax, bicg, mvt) in ((False, (PRODUCTS, ATAX, BICG, MVT)),
                                             (True, (PRODUCTS_ACC, ATAX_ACC, BICG_ACC, MVT_ACC))):
        b.begin_if(f"which == {products}")
        b.begin_map("i", "0", "n", "1", sequential)
        summed("C", "i*n + j", "j", "n", "k", "m", [("A", "i*m + k"), ("B", "k*n + j")], acc)
        b.end_map()
        b.end_if()

        b.begin_if(f"which == {atax}")
        reduction("u", "i", "n", "j", "m", "i*m + j", "v", acc)
        reduction("w", "j", "m", "i", "n", "i*m + j", "u", acc)
        b.end_if()

        b.begin_if(f"which == {bicg}")
        reduction("w", "j", "m", "i", "n", "i*m + j", "v", acc)
        reduction("u", "i", "n", "j", "m", "i*m + j", "C", acc)
        b.end_if()

        b.begin_if(f"which == {mvt}")
        reduction("u", "i", "n", "j", "n", "i*n + j", "v", acc, keep=True)
        reduction("w", "i", "n", "j", "n", "j*n + i", "C", acc, keep=True)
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

    def add_column():
        st(TF.fp_add, [("acc", ""), ("A", "i*m + j")], "acc")

    column_walk(COLUMN_MEANS_ACC, add_column, lambda: st(TF.fp_mul, [("acc", ""), ("scale", "")], "w", "j"))
    column_walk(COLUMN_SUMS_REDUCE, add_column, lambda: st(TF.assign, [("acc", "")], "w", "j"), reduce=True)

    def store_twice():
        st(TF.assign, [("acc", "")], "w", "j")
        # Read again by a loop after the store, which no block fusion takes in.
        b.begin_for("k", "0", "n", "1")
        st(TF.fp_add, [("u", "j"), ("acc", "")], "u", "j")
        b.end_for()

    def sum_v_too():
        b.begin_for("k", "0", "n", "1")
        st(TF.fp_add, [("acc", ""), ("v", "k")], "acc")
        b.end_for()
        st(TF.assign, [("acc", "")], "w", "j")

    column_walk(USED_AFTER_STORE, lambda: st(TF.fp_fma, [("A", "i*m + j"), ("v", "i"), ("acc", "")], "acc"),
                store_twice)
    column_walk(ELEMENT_READ, lambda: st(TF.fp_fma, [("A", "i*m + j"), ("w", "j"), ("acc", "")], "acc"),
                lambda: st(TF.assign, [("acc", "")], "w", "j"))
    column_walk(SUMMED_AGAIN, add_column, sum_v_too)

    b.begin_if(f"which == {MVT_TWO_SUMS}")
    for out, vector, acc, j, at in (("u", "v", "acc1", "j1", "i*n + j1"), ("w", "C", "acc2", "j2", "j2*n + i")):
        b.begin_map("i", "0", "n", "1", sequential)
        st(TF.assign, [(out, "i")], acc)
        b.begin_for(j, "0", "n", "1")
        st(TF.fp_fma, [("A", at), (vector, j), (acc, "")], acc)
        b.end_for()
        st(TF.assign, [(acc, "")], out, "i")
        b.end_map()
    b.end_if()

    def mirrored(which, first_row_end, first_column, stored, diagonal):
        """C[i][j] = C[j][i] = stored(acc) for acc the sum over k of A[k][i] A[k][j], j from first_column."""
        b.begin_if(f"which == {which}")
        b.begin_map("i", "0", first_row_end, "1", sequential)
        if diagonal:
            st(TF.assign, [("1.0", None)], "C", "i*m + i")
        b.begin_map("j", first_column, "m", "1", sequential)
        st(TF.assign, [("0.0", None)], "acc")
        b.begin_for("k", "0", "n", "1")
        st(TF.fp_fma, [("A", "k*m + i"), ("A", "k*m + j"), ("acc", "")], "acc")
        b.end_for()
        value = stored()
        st(TF.assign, [(value, "")], "C", "i*m + j")
        st(TF.assign, [(value, "")], "C", "j*m + i")
        b.end_map()
        b.end_map()
        if diagonal:
            st(TF.assign, [("1.0", None)], "C", "(m - 1)*m + m - 1")
        b.end_if()

    def scaled():
        st(TF.fp_mul, [("acc", ""), ("scale", "")], "c")
        return "c"

    mirrored(COVARIANCE_MIRRORED, "m", "i", scaled, False)
    mirrored(CORRELATION_MIRRORED, "m - 1", "i + 1", lambda: "acc", True)

    for which, acc, matrix, sums, element in ((COLUMN_SUMS_INT64, "iacc", "IA", "IS", index),
                                             (COLUMN_SUMS_INT32, "jacc", "JA", "JS", int32)):
        b.begin_if(f"which == {which}")
        b.begin_map("j", "0", "m", "1", sequential)
        add_statement(b, TF.assign, [("0", None)], acc, "", element)
        b.begin_for("i", "0", "n", "1")
        add_statement(b, TF.int_add, [(acc, ""), (matrix, "i*m + j")], acc, "", element)
        b.end_for()
        add_statement(b, TF.assign, [(acc, "")], sums, "j", element)
        b.end_map()
        b.end_if()

    def store_w():
        st(TF.assign, [("acc", "")], "w", "j")

    def squares_too():
        add_column()
        st(TF.fp_fma, [("A", "i*m + j"), ("A", "i*m + j"), ("bcc", "")], "bcc")

    def both_stored():
        store_w()
        st(TF.assign, [("bcc", "")], "u", "j")

    column_walk(TWO_SUMS_ONE_WALK, squares_too, both_stored, before=lambda: st(TF.assign, [("0.0", None)], "bcc"))
    column_walk(TRIANGULAR_BOUND, add_column, store_w, end="min(n, j + 1)")
    column_walk(SCALED_BY_INDEX, lambda: st(TF.fp_fma, [("A", "i*m + j"), ("s", ""), ("acc", "")], "acc"), store_w,
                before=lambda: st(TF.assign, [("j", "")], "s"))
    column_walk(ADDED_TO_ELEMENT, add_column, lambda: st(TF.fp_add, [("acc", ""), ("w", "j")], "w", "j"))

    b.begin_if(f"which == {EVEN_ROWS}")
    b.begin_map("j", "0", "m", "1", sequential)
    st(TF.assign, [("0.0", None)], "w", "j")
    b.begin_for("i", "0", "n", "1")
    b.begin_if("imod(i, 2) == 0")
    st(TF.fp_add, [("w", "j"), ("A", "i*m + j")], "w", "j")
    b.end_if()
    b.end_for()
    b.end_map()
    b.end_if()

    # A sum of its own: the conditional sum into acc would keep the other nests' acc from their shapes.
    b.begin_if(f"which == {ABOVE_V}")
    b.begin_map("j", "0", "m", "1", sequential)
    st(TF.assign, [("0.0", None)], "above_sum")
    b.begin_for("i", "0", "n", "1")
    add_statement(b, TF.fp_ogt, [("A", "i*m + j"), ("v", "j")], "above", "", real)
    b.begin_if("above == 1")
    st(TF.fp_add, [("above_sum", ""), ("A", "i*m + j")], "above_sum")
    b.end_if()
    b.end_for()
    st(TF.assign, [("above_sum", "")], "w", "j")
    b.end_map()
    b.end_if()

    b.begin_if(f"which == {THREE_COLUMNS}")
    b.begin_map("j", "0", "3", "1", sequential)
    st(TF.assign, [("0.0", None)], "acc")
    b.begin_for("i", "0", "n", "1")
    st(TF.fp_add, [("acc", ""), ("A", "3*i + j")], "acc")
    b.end_for()
    st(TF.fp_mul, [("acc", ""), ("scale", "")], "w", "j")
    b.end_map()
    b.end_if()

    for which in (SYRK, SYRK_RUNNING):
        b.begin_if(f"which == {which}")
        b.begin_map("i", "0", "n", "1", sequential)
        b.begin_map("j", "0", "i + 1", "1", sequential)
        st(TF.fp_mul, [("scale", ""), ("C", "i*n + j")], "C", "i*n + j")
        b.end_map()
        if which == SYRK_RUNNING:
            st(TF.assign, [("0.0", None)], "t")
        b.begin_for("k", "0", "m", "1")
        if which == SYRK:
            st(TF.fp_mul, [("scale", ""), ("A", "i*m + k")], "t")
        else:
            st(TF.fp_fma, [("scale", ""), ("A", "i*m + k"), ("t", "")], "t")
        b.begin_map("j", "0", "i + 1", "1", sequential)
        st(TF.fp_fma, [("t", ""), ("A", "j*m + k"), ("C", "i*n + j")], "C", "i*n + j")
        b.end_map()
        b.end_for()
        b.end_map()
        b.end_if()

    program = b.move()
    program.validate()
    return program


class _Parts:
    """The programs of PARTS as one: their generated text, the OpenMP runtime they share and an entry that
    calls the program holding the branch."""

    def __init__(self, programs, libraries):
        self.programs, self.libraries = programs, libraries
        self.library = libraries[0].library
        self.entries = [library.entry(program) for program, library in zip(programs, libraries)]

    def to_cpp(self):
        return "\n".join(program.to_cpp() for program in self.programs)

    def entry(self, which, *arguments):
        part = next(k for k, kept in enumerate(PARTS) if which in kept)
        self.entries[part](which, *arguments)


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    """The programs, their libraries and entry, and what the compiles printed on the standard error."""
    programs, contexts, libraries = [], [], []
    for part, kept in enumerate(PARTS):
        program = nests(kept, f"nests{part}")
        program.expand()
        program.simplify()
        program.normalize()
        program.schedule("openmp", "")
        program.validate()
        programs.append(program)
    # The compiler runs in a process of its own, which writes to this process's descriptor 2.
    with tempfile.TemporaryFile() as caught:
        saved = os.dup(2)
        os.dup2(caught.fileno(), 2)
        try:
            for program in programs:
                contexts.append(compiled(program, tmp_path_factory.mktemp("openmp"), "openmp"))
                libraries.append(contexts[-1].__enter__())
        finally:
            os.dup2(saved, 2)
            os.close(saved)
        caught.seek(0)
        errors = caught.read().decode(errors="replace")
    parts = _Parts(programs, libraries)
    try:
        yield parts, parts, parts.entry, errors
    finally:
        for context in reversed(contexts):
            context.__exit__(None, None, None)


def branches(text):
    """The generated text of each branch: from its `if (which == k)` to the next."""
    starts = [(int(match.group(1)), match.start()) for match in re.finditer(r"if\s*\(\s*which == (\d+)\s*\)", text)]
    return {which: text[start:(starts[k + 1][1] if k + 1 < len(starts) else len(text))]
            for k, (which, start) in enumerate(starts)}


def test_column_walks_sum_the_rows_of_each_tile_in_parallel_and_products_sum_outside_j(built):
    program, _, _, _ = built
    # The regions, not the plain copies of those too small for their threads.
    text = without_plain_copies(program.to_cpp())
    found = branches(text)
    assert sorted(found) == sorted(TILED), sorted(found)
    for which, tiled in TILED.items():
        branch = found[which]
        # A column walk reordered: the loop over the rows sums into a copy of one tile per thread, and
        # the loop over tiles runs in parallel instead where the tiles are as many as the threads; both
        # forms hold the vectorised loop over one tile's columns inside the loop over the rows.
        assert len(re.findall(r"if \(\(.*\) >= omp_get_(num|max)_threads\(\)\)", branch)) == tiled, branch
        assert branch.count("reduction(+ : ") == tiled + UNTILED.get(which, 0), branch
        assert len(re.findall(r"vectorize\(enable\).*\n\s*for\(\w+ = \w+_tile\d+;", branch)) == 2 * tiled, branch
        # Where the columns are fewer than three and no fewer than the threads, the rows fewer than 32 or
        # the elements fewer than 65536, the order written runs.
        assert len(re.findall(r"if\(32 <= [^&\n]+ && 65536 <= [^&\n]+ && \(3 <= [^|\n]+ \|\| [^<\n]+ < "
                              r"__tavio_omp_threads\(\)\)\)", branch)) == tiled, branch
        if which in SET_WHERE_WALKED:
            written = branch[branch.index("else if("):]
            assert re.search(r"_in0 = 0\.0;.*// Reduce", written, re.S), written
        # No nest is left on one thread.
        assert "#pragma omp for" in branch or "#pragma omp parallel for" in branch, (which, branch)
        # The initialising, walking and storing loops are work-sharing loops of one region (one around
        # the branches on `which` that hold nothing but such loops).
        if which in ONE_REGION:
            assert "#pragma omp for" in branch and "omp parallel for" not in branch, branch
    # The products sum over k outside j in both forms, and so do the mirrored triangles: the row of B (of
    # A) is walked by the innermost loop.
    for which in K_OUTSIDE_J:
        assert re.search(r"for\(k\w* = 0;[^\n]*\n\s*\{\s*// Map\s*#pragma[^\n]*\n\s*for\(j", found[which]), found[which]
    for which in ROW_WALK_WHOLE:
        assert re.search(r"\(reinterpret_cast<double \*>\(u\)\)\[i\w*\] = _out;\s*\}\s*// Reduce\s*(#pragma[^\n]*\s*)?"
                         r"for\(j\w* = 0;", found[which]), found[which]
    # Where no reordering follows, the sum stays in its register: w[j] is stored once, after the walk.
    for which in KEEP_SCALAR:
        assert len(re.findall(r"\(reinterpret_cast<double \*>\(w\)\)\[[^\]]*\] = _out;", found[which])) == 1, found[which]
    # syrk's walk over k runs inside the map over j, along the rows of A, the element summed in a scalar set
    # right before it; a running t keeps the order written.
    assert re.search(r"C_sum\w* = _out;\s*\}\s*for\(k", found[SYRK]), found[SYRK]
    assert "C_sum" not in found[SYRK_RUNNING], found[SYRK_RUNNING]
    # No statement is left that copies an element onto itself (two sums of one walk once left a parallel
    # map of such copies behind).
    copy = (r"double _in0 = \(reinterpret_cast<double \*>\((\w+)\)\)\[([^\]]*)\];\s*double _out;\s*_out = _in0;"
            r"\s*\(reinterpret_cast<double \*>\(\1\)\)\[\2\] = _out;")
    assert not re.search(copy, text), re.search(copy, text).group(0)


def omp_threads(library, count):
    library.library.omp_set_num_threads(ctypes.c_int(count))


@pytest.mark.parametrize("threads", [1, 2, 4])
# Below 3 columns, 32 rows or 65536 elements the column walks run in the order written; (600, 130) and
# (300, 1029) walk rows, on one tile and on three.
# (63, 65): enough rows and columns, too few elements (the small matrix-vector shapes).
@pytest.mark.parametrize("n, m", [(1, 1), (3, 5), (5, 3), (7, 1029), (1030, 9), (63, 65), (517, 517), (600, 130),
                                  (300, 1029)])
def test_every_nest_matches_numpy(built, threads, n, m):
    _, library, entry, _ = built
    omp_threads(library, threads)
    rng = np.random.default_rng(n * 10000 + m)

    # Quarters of small integers: every sum and product is exact, so no order of summation changes one.
    def values(*shape):
        return (rng.integers(-8, 9, shape) / 4).astype(np.float64)

    no_integers = (np.zeros(1, np.int64), np.zeros(1, np.int64), np.zeros(1, np.int32), np.zeros(1, np.int32))

    def run(which, A, B, C, u, v, w, integers=no_integers):
        entry(which, n, m, 0.25, *(x.reshape(-1) for x in (A, B, C, u, v, w, *integers)))

    A, B = values(n, m), values(m, n)
    square = values(n, n)
    for products, atax, bicg, mvt in ((PRODUCTS, ATAX, BICG, MVT), (PRODUCTS_ACC, ATAX_ACC, BICG_ACC, MVT_ACC)):
        C, u, v, w = np.full((n, n), -7.0), values(n), values(m), values(m)
        run(products, A, B, C, u, v, w)
        np.testing.assert_array_equal(C, A @ B, err_msg=str(products))

        u, v, w = np.full(n, -7.0), values(m), np.full(m, -7.0)
        run(atax, A, B, C, u, v, w)
        np.testing.assert_array_equal(u, A @ v, err_msg=str(atax))
        np.testing.assert_array_equal(w, A.T @ (A @ v), err_msg=str(atax))

        C, u, v, w = values(m), np.full(n, -7.0), values(n), np.full(m, -7.0)
        run(bicg, A, B, C.reshape(1, -1), u, v, w)
        np.testing.assert_array_equal(w, v @ A, err_msg=str(bicg))
        np.testing.assert_array_equal(u, A @ C, err_msg=str(bicg))

        u0, v, w0, y2 = values(n), values(n), values(n), values(n)
        u, w = u0.copy(), w0.copy()
        run(mvt, square, B, y2, u, v, w)
        np.testing.assert_array_equal(u, u0 + square @ v, err_msg=str(mvt))
        np.testing.assert_array_equal(w, w0 + square.T @ y2, err_msg=str(mvt))

    w = np.full(m, -7.0)
    run(COLUMN_MEANS, A, B, C, u, v, w)
    np.testing.assert_array_equal(w, A.sum(axis=0) * 0.25)

    for which, expected in ((COLUMN_MEANS_ACC, A.sum(axis=0) * 0.25), (COLUMN_SUMS_REDUCE, A.sum(axis=0))):
        w = np.full(m, -7.0)
        run(which, A, B, C, u, v, w)
        np.testing.assert_array_equal(w, expected, err_msg=str(which))

    w = np.full(m, -7.0)
    run(EVEN_ROWS, A, B, C, u, v, w)
    np.testing.assert_array_equal(w, A[::2].sum(axis=0))
    v, w = values(m), np.full(m, -7.0)
    run(ABOVE_V, A, B, C, u, v, w)
    np.testing.assert_array_equal(w, np.where(A > v, A, 0.0).sum(axis=0))

    if m >= 3:
        w = np.full(m, -7.0)
        run(THREE_COLUMNS, A, B, C, u, v, w)
        np.testing.assert_array_equal(w[:3], A.reshape(-1)[:3 * n].reshape(n, 3).sum(axis=0) * 0.25)
        np.testing.assert_array_equal(w[3:], -7.0)

    v, u, w = values(n), np.full(m, -7.0), np.full(m, -7.0)
    run(USED_AFTER_STORE, A, B, C, u, v, w)
    np.testing.assert_array_equal(w, v @ A)
    np.testing.assert_array_equal(u, -7.0 + n * (v @ A))

    w0 = values(m)
    w = w0.copy()
    run(ELEMENT_READ, A, B, C, u, v, w)
    np.testing.assert_array_equal(w, A.sum(axis=0) * w0)

    w = np.full(m, -7.0)
    run(SUMMED_AGAIN, A, B, C, u, v, w)
    np.testing.assert_array_equal(w, A.sum(axis=0) + v.sum())

    u0, v, w0, y2 = values(n), values(n), values(n), values(n)
    u, w = u0.copy(), w0.copy()
    run(MVT_TWO_SUMS, square, B, y2, u, v, w)
    np.testing.assert_array_equal(u, u0 + square @ v)
    np.testing.assert_array_equal(w, w0 + square.T @ y2)

    products = A.T @ A
    for which, expected in ((COVARIANCE_MIRRORED, products * 0.25),
                            (CORRELATION_MIRRORED, products - np.diag(np.diag(products)) + np.eye(m))):
        C = np.full((m, m), -7.0)
        run(which, A, B, C, u, v, w)
        np.testing.assert_array_equal(C, expected, err_msg=str(which))

    IA, JA = rng.integers(-8, 9, (n, m)), rng.integers(-8, 9, (n, m)).astype(np.int32)
    IS, JS = np.full(m, -7, np.int64), np.full(m, -7, np.int32)
    run(COLUMN_SUMS_INT64, A, B, C, u, v, w, (IA, IS, JA, JS))
    np.testing.assert_array_equal(IS, IA.sum(axis=0))
    run(COLUMN_SUMS_INT32, A, B, C, u, v, w, (IA, IS, JA, JS))
    np.testing.assert_array_equal(JS, JA.sum(axis=0, dtype=np.int32))

    u, w = np.full(m, -7.0), np.full(m, -7.0)
    run(TWO_SUMS_ONE_WALK, A, B, C, u, v, w)
    np.testing.assert_array_equal(w, A.sum(axis=0))
    np.testing.assert_array_equal(u, (A * A).sum(axis=0))

    w = np.full(m, -7.0)
    run(TRIANGULAR_BOUND, A, B, C, u, v, w)
    np.testing.assert_array_equal(w, [A[:min(n, j + 1), j].sum() for j in range(m)])

    w = np.full(m, -7.0)
    run(SCALED_BY_INDEX, A, B, C, u, v, w)
    np.testing.assert_array_equal(w, A.sum(axis=0) * np.arange(m))

    w0 = values(m)
    w = w0.copy()
    run(ADDED_TO_ELEMENT, A, B, C, u, v, w)
    np.testing.assert_array_equal(w, w0 + A.sum(axis=0))

    lower = np.tril(np.ones((n, n), bool))
    for which, rows in ((SYRK, 0.25 * A), (SYRK_RUNNING, np.cumsum(0.25 * A, axis=1))):
        C0 = values(n, n)
        C = C0.copy()
        run(which, A, B, C, u, v, w)
        np.testing.assert_array_equal(C, np.where(lower, 0.25 * C0 + rows @ A.T, C0), err_msg=str(which))


@pytest.mark.parametrize("threads", [1, 2, 4])
# Tall arrays of few columns, on both sides of the choice: three columns from 65536 elements walk the rows
# of their one tile, one row fewer the order written; one and two columns walk the rows where the threads
# are more than the columns, else the order written.
@pytest.mark.parametrize("n, m", [(21846, 3), (21845, 3), (32771, 2), (65539, 1), (16387, 4)])
def test_narrow_column_walks_match_numpy(built, threads, n, m):
    _, library, entry, _ = built
    omp_threads(library, threads)
    rng = np.random.default_rng(n + m)
    A = (rng.integers(-8, 9, (n, m)) / 4).astype(np.float64)
    # The other operands of the entry, which column sums do not touch.
    B, C, u, v = np.zeros(1), np.zeros(1), np.zeros(1), np.zeros(1)
    integers = (np.zeros(1, np.int64), np.zeros(1, np.int64), np.zeros(1, np.int32), np.zeros(1, np.int32))
    for which, expected in ((COLUMN_MEANS, A.sum(axis=0) * 0.25), (COLUMN_MEANS_ACC, A.sum(axis=0) * 0.25),
                            (COLUMN_SUMS_REDUCE, A.sum(axis=0)), (TWO_SUMS_ONE_WALK, A.sum(axis=0))):
        w = np.full(m, -7.0)
        u = np.full(m, -7.0)
        entry(which, n, m, 0.25, *(x.reshape(-1) for x in (A, B, C, u, v, w, *integers)))
        np.testing.assert_array_equal(w, expected, err_msg=str(which))
        if which == TWO_SUMS_ONE_WALK:
            np.testing.assert_array_equal(u, (A * A).sum(axis=0))


def test_the_compile_prints_nothing_on_the_standard_error(built):
    """Where clang cannot vectorise a loop the schedulers marked (ABOVE_V's loop over i, on some
    processors), the user sees nothing of it: the pragma is the schedulers', not the user's."""
    assert built[3] == "", built[3]


def column_sum(body):
    """map j < m: w[j] = 0; for i < n: body (a statement into w[j] or acc), then w[j] = acc."""
    index, real = krel.Scalar(krel.PrimitiveType.Int64), krel.Scalar(krel.PrimitiveType.Double)
    b = krel.StructuredKRELBuilder("column_sum")
    for name in ("n", "m"):
        b.add_container(name, index, True)
    for name in ("A", "w"):
        b.add_container(name, krel.Pointer(real), True)
    for name in ("i", "j"):
        b.add_container(name, index)
    b.add_container("acc", real)
    b.begin_map("j", "0", "m", "1", krel.ScheduleType.sequential())
    add_statement(b, TF.assign, [("0.0", None)], "w", "j", real)
    add_statement(b, TF.assign, [("0.0", None)], "acc", "", real)
    b.begin_for("i", "0", "n", "1")
    body(b, lambda code, inputs, out, at="": add_statement(b, code, inputs, out, at, real))
    b.end_for()
    add_statement(b, TF.fp_add, [("acc", ""), ("w", "j")], "w", "j", real)
    b.end_map()
    program = b.move()
    program.validate()
    return program


def under_even_rows(statement):
    def body(b, st):
        b.begin_if("imod(i, 2) == 0")
        statement(st)
        b.end_if()
    return body


@pytest.mark.parametrize("body, vectorised", [
    # Into the element that stays put from row to row, under a branch: clang keeps the sum in memory.
    (under_even_rows(lambda st: st(TF.fp_add, [("w", "j"), ("A", "i*m + j")], "w", "j")), False),
    # The same without the branch, into acc under it, and a store that moves with i are vectorised.
    (lambda b, st: st(TF.fp_add, [("w", "j"), ("A", "i*m + j")], "w", "j"), True),
    (under_even_rows(lambda st: st(TF.fp_add, [("acc", ""), ("A", "i*m + j")], "acc")), True),
    (under_even_rows(lambda st: st(TF.assign, [("w", "j")], "A", "i*m + j")), True),
])
def test_a_sum_in_memory_under_a_branch_is_not_marked_for_vectorising(body, vectorised):
    program = column_sum(body)
    program.simplify()
    program.schedule("openmp", "")
    text = program.to_cpp()
    inner = re.search(r"((?:#pragma[^\n]*\n\s*)?)for\(i = 0;", text)
    assert inner is not None, text
    assert ("vectorize(enable)" in inner.group(1)) == vectorised, text


def test_every_nest_and_kernel_matches_numpy_as_plain_loops(tmp_path):
    """The plain copies of the regions, which every other test skips (the suite runs each region on its
    threads): the nests above, the scheduled kernels and the collapsed nests compared with NumPy again in a
    process whose regions all count as too small for their threads."""
    here = Path(__file__).resolve()
    tests = [f"{here}::test_every_nest_matches_numpy",
             f"{here.with_name('test_loop_scheduling.py')}::test_every_kernel_matches_numpy",
             f"{here.with_name('test_scheduled_nests.py')}::test_every_nest_matches_numpy"]
    environment = dict(os.environ, TAVIO_RTL_OMP_STATEMENTS=str(2 ** 62))
    proc = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *tests], cwd=tmp_path,
                          env=environment, capture_output=True, text=True, timeout=900)
    assert proc.returncode == 0, proc.stdout[-4000:] + proc.stderr[-2000:]
    assert re.search(r"\b\d+ passed\b", proc.stdout) and " failed" not in proc.stdout, proc.stdout[-2000:]
