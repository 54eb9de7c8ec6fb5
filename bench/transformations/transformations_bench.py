#!/usr/bin/python3
"""The loop transformations timed end to end, in one run: each kernel is built in Python, written as
JSON, rewritten by build/bench/transformations/transformation_recipe for each recipe of its closed table,
read back with StructuredKREL.parse, compiled for the "sequential" and the "openmp" target, checked
against NumPy and timed (median of several calls) beside NumPy.

    matmul     C = A @ B, 1000 x 1000, as the loop nest i, k, j
    jacobi     4-point Jacobi stencil, 2000 x 2000, 10 sweeps
    transpose  B = A.T, 4096 x 4096
    rows4      B = A + A over 4 x 2,000,000 as a map over 4 rows around a map over the columns: on more
               than four CPUs the outer map alone leaves CPUs idle, which the "collapse_outer" recipe (the
               two maps collapsed into one) mends

and each of them again written with shifted, strided and descending loops ("_offset"), which the
"normal_form" recipe (the loop normal form pass) brings back to loops from 0 by 1: beside the plain
kernel it must cost nothing at run time. The loop orders that stride minimisation, loop interchange and
the "Loop Normalization" pipeline (perfect loop distribution, then stride minimisation) act on:

    matmul_ijk        the product as i, j, k (k innermost reads B by columns), for ikj
    matmul_cleared    the same with C cleared by a j loop inside the i loop: distributed, then reordered
    jacobi_columns    the stencil with the column loop j outermost
    transpose_write   the transpose with the write innermost (transpose has the read innermost)

and the loop nests the tiling recipes ("tiled_16", "tiled_32", "tiled_64", "tiled_64_16": every loop of
each perfect nest tiled, the tile loops moved outwards by interchanges) are timed on, besides the
stencil and the transpose:

    gemm_for_nest     C += A @ B as a For nest i, j, k over rows of 1000 doubles (A[i][k])
    gemm_map_nest     the same as Map i, Map j, For k (the outer map takes the target's schedule)

(In the order i, k, j the interchange refuses to move j's tile loop past k: the For k carries C[i][j],
and its distances on the tiled j are not proven.)

The register tile ("register_tile_4x4") is timed on the same two GEMM nests: i and j tiled by 4, the
loops ordered i_tile, j_tile, k, i, j, the 4 x 4 tile peeled into a full case (constant trip counts, no
guard) and a guarded remainder, and the tile's loops marked for full unrolling, so that each k runs 16
fused multiply-adds of one row of B and one column of A; compare its GFLOP/s with "tiled_32",
"untransformed" and NumPy's BLAS:

    transformations_bench.py gemm_for_nest gemm_map_nest tiled_32 register_tile_4x4

and the kernel of the skewing recipes ("skew_outer": the inner loop skewed by 1, which enables rather than
speeds up, so its row is what the skew costs alone; "skew_interchange": skewed, then interchanged into a
wavefront order, the diagonals outermost):

    stencil_ne        A[i][j] = (A[i][j] + A[i - 1][j + 1]) / 2 swept in place over rows of 2000 doubles
                      as For i, For j: the north-east read carries the distance (1, -1), which forbids a
                      plain interchange

and the kernel of the "map_fusion" recipe (neighbouring maps fused through scalar registers, then block
fusion and dead data removed, repeated while anything changes):

    chain3            B = 2A, C = B + 1, D = C * C over 2*10^7 doubles as three maps, B and C allocated
                      by the program: fused, one map computes D from A alone; NumPy's expression makes the
                      temporaries

and the kernel of the tile-fusion recipes ("tiled_rows_32": both row maps tiled by 32; "tile_fused_32": then
fused, so that each tile of the second sweep runs right after the tile of the first sweep widened by one
row, while its rows of B are still in cache), with Numba's row beside NumPy's:

    jacobi_chain      two chained 4-point Jacobi sweeps over 2000 x 2000: B = J(A), then C = J(B)

    transformations_bench.py jacobi_chain tiled_rows_32 tile_fused_32

The staging recipe ("staged_32": tiled as tiled_32, then the tiles of the first point loop of each nest
staged, A's and B's 32 x 32 tiles copied into stack buffers before it by in-local storage and C's staged and
written back after it by out-local storage) runs on the same GEMM nests, beside the tiled code, the untransformed code, NumPy and Numba:

    transformations_bench.py gemm_for_nest gemm_map_nest tiled_32 staged_32

The GEMM rows also print GFLOP/s (2 n^3 over the median time), as does NumPy's A @ B (BLAS).

The "einsum" variant is no recipe of the tool but the program's own einsum() step (einsum detection, then
the conversion of dot and matrix products into "BLAS" dot and GEMM nodes), followed by expand() for the
einsum nodes it leaves; its "einsum() itself" row is the time of that call on a freshly built program.
Its kernels, beside gemm_for_nest (1000 x 1000, converted to one GEMM call):

    dot               s = out[0]; s += x[i] * y[i] for 10^7 elements; out[0] = s (converted to one dot call)

    transformations_bench.py gemm_for_nest dot tiled_32 einsum

Kernels with a Numba version (gemm_for_nest, gemm_map_nest, dot, chain3) also get a "Numba" row (@njit, and
parallel=True with prange in the openmp column), when Numba is installed.

A second table ("cpu_schedules") times the CPU schedule transformations on matmul and jacobi, built with
sequential maps: the "cpu_schedule" recipe (OMPTransform on every outermost map, VectorizeTransform on
every innermost map inside it) and "tiled_32_cpu_schedule" (tiled first), on THREADS threads, against the
sequential code, the tiled code (sequential, and built with parallel maps on THREADS threads), NumPy and
Numba parallel=True on THREADS threads (in a process of its own: its threading layer and our OpenMP
run-time are not made to share one), each row with its speed-up over the sequential code. The table
says how many CPUs the process may use, the load and the threads; on fewer CPUs than THREADS it says so.

Usage, from the source tree after scripts/setup (which builds the tool):
    PYTHONPATH=build/python VEXO_BACKEND_COMPILER=clang++-22 /usr/bin/python3 bench/transformations/transformations_bench.py
Recipe names as arguments run only those (the untransformed program always runs); kernel names as
arguments run only those kernels; "cpu_schedules" runs only the second table, "replay" only the third:
the longest transformation sequence that a recipe applies to a kernel, recorded, its replay (a dry run on
a clone, then the program, one invalidation per entry) timed against the recipe itself, followed by the
replayer's cost per entry for sequences of 10^3, 10^4 and 10^5 entries (replayed, and refused at the
last entry)."""

import ctypes
import json
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench" / "e2e"))
sys.path.insert(0, str(ROOT / "tests" / "support"))

import e2e_bench as e2e  # noqa: E402
from e2e_bench import krel  # noqa: E402
from krel_testing.loaded_library import LoadedLibrary  # noqa: E402

TOOL = ROOT / "build" / "bench" / "transformations" / "transformation_recipe"
HALF_SWEEPS = 5
THREADS = 8
SCHEDULE_RECIPES = ("cpu_schedule", "tiled_32_cpu_schedule")


def transpose_program(schedule):
    p = e2e.Program("transpose", [("n", e2e.INT64), ("A", e2e.ARRAY), ("B", e2e.ARRAY)],
                    [("i", e2e.INT64), ("j", e2e.INT64)], schedule)
    p.b.begin_map("i", "0", "n", "1", schedule)
    p.b.begin_map("j", "0", "n", "1")
    p.statement(e2e.TF.assign, [("A", "i*n + j")], "B", "j*n + i")
    p.b.end_map()
    p.b.end_map()
    return p.done()


def rows4_program(schedule):
    p = e2e.Program("rows4", [("n", e2e.INT64), ("m", e2e.INT64), ("A", e2e.ARRAY), ("B", e2e.ARRAY)],
                    [("i", e2e.INT64), ("j", e2e.INT64)], schedule)
    p.b.begin_map("i", "0", "n", "1", schedule)
    p.b.begin_map("j", "0", "m", "1")
    p.statement(e2e.TF.fp_add, [("A", "i*m + j"), ("A", "i*m + j")], "B", "i*m + j")
    p.b.end_map()
    p.b.end_map()
    return p.done()


def transpose_write_program(schedule):
    """transpose with i innermost: the writes of B are contiguous, the reads of A are not."""
    p = e2e.Program("transpose_write", [("n", e2e.INT64), ("A", e2e.ARRAY), ("B", e2e.ARRAY)],
                    [("i", e2e.INT64), ("j", e2e.INT64)], schedule)
    p.b.begin_map("j", "0", "n", "1", schedule)
    p.b.begin_map("i", "0", "n", "1")
    p.statement(e2e.TF.assign, [("A", "i*n + j")], "B", "j*n + i")
    p.b.end_map()
    p.b.end_map()
    return p.done()


def matmul_ijk_program(schedule, cleared=False):
    """C = A @ B as i, j, k with C cleared beforehand (or, cleared, by a j loop inside the i loop)."""
    p = e2e.Program("matmul_cleared" if cleared else "matmul_ijk",
                    [("n", e2e.INT64), ("A", e2e.ARRAY), ("B", e2e.ARRAY), ("C", e2e.ARRAY)],
                    [("i", e2e.INT64), ("j", e2e.INT64), ("k", e2e.INT64)], schedule)
    p.b.begin_map("i", "0", "n", "1", schedule)
    if cleared:
        p.b.begin_map("j", "0", "n", "1")
        p.statement(e2e.TF.assign, [("0.0", None)], "C", "i*n + j")
        p.b.end_map()
    p.b.begin_map("j", "0", "n", "1")
    p.b.begin_for("k", "0", "n", "1")
    p.statement(e2e.TF.fp_fma, [("A", "i*n + k"), ("B", "k*n + j"), ("C", "i*n + j")], "C", "i*n + j")
    p.b.end_for()
    p.b.end_map()
    p.b.end_map()
    return p.done()


# Rows of N_MM doubles: A[i][k] keeps both subscripts, which the dependence test of loop interchange
# needs to see that rows i and i' never share an element (a linearised i*n + k hides it). kernels() uses
# the same size.
N_MM = 1000
ROWS = krel.Pointer(krel.Array(e2e.DOUBLE, str(N_MM)))


def gemm_nest_program(schedule, maps):
    """C += A @ B over rows of N_MM as the perfect nest i, j, k: For loops only, or Map i (with the
    schedule), Map j, For k."""
    p = e2e.Program("gemm_map_nest" if maps else "gemm_for_nest",
                    [("n", e2e.INT64), ("A", ROWS), ("B", ROWS), ("C", ROWS)],
                    [("i", e2e.INT64), ("j", e2e.INT64), ("k", e2e.INT64)], schedule)
    if maps:
        p.b.begin_map("i", "0", "n", "1", schedule)
        p.b.begin_map("j", "0", "n", "1")
    else:
        p.b.begin_for("i", "0", "n", "1")
        p.b.begin_for("j", "0", "n", "1")
    p.b.begin_for("k", "0", "n", "1")
    p.statement(e2e.TF.fp_fma, [("A", "i, k"), ("B", "k, j"), ("C", "i, j")], "C", "i, j")
    p.b.end_for()
    if maps:
        p.b.end_map()
        p.b.end_map()
    else:
        p.b.end_for()
        p.b.end_for()
    return p.done()


N_DOT = 10_000_000


def dot_program(schedule):
    """out[0] += x . y through the scalar s, as a For loop: what einsum() turns into one dot call."""
    p = e2e.Program("dot", [("n", e2e.INT64), ("x", e2e.ARRAY), ("y", e2e.ARRAY), ("out", e2e.ARRAY)],
                    [("i", e2e.INT64), ("s", e2e.DOUBLE)], schedule)
    p.statement(e2e.TF.assign, [("out", "0")], "s")
    p.b.begin_for("i", "0", "n", "1")
    p.statement(e2e.TF.fp_fma, [("x", "i"), ("y", "i"), ("s", "")], "s")
    p.b.end_for()
    p.statement(e2e.TF.assign, [("s", "")], "out", "0")
    return p.done()


N_NE = 2000
NE_ROWS = krel.Pointer(krel.Array(e2e.DOUBLE, str(N_NE)))


def stencil_ne_program(schedule):
    """In place over rows of N_NE: A[i][j] = 0.5 * (A[i][j] + A[i - 1][j + 1]) for i from 1, j below n - 1.
    Each row reads the row above as already updated; For loops, so the target's schedule plays no part."""
    p = e2e.Program("stencil_ne", [("n", e2e.INT64), ("A", NE_ROWS)],
                    [("i", e2e.INT64), ("j", e2e.INT64), ("around", e2e.DOUBLE)], schedule)
    p.b.begin_for("i", "1", "n", "1")
    p.b.begin_for("j", "0", "n - 1", "1")
    p.statement(e2e.TF.fp_add, [("A", "i, j"), ("A", "i - 1, j + 1")], "around")
    p.statement(e2e.TF.fp_mul, [("0.5", None), ("around", "")], "A", "i, j")
    p.b.end_for()
    p.b.end_for()
    return p.done()


N_CHAIN = 2000


def jacobi_chain_program(schedule):
    """B = J(A) over the inner rows and columns, then C = J(B): two maps over rows, each with a map over the
    columns; each sweep has scalars of its own."""
    names = [f"{name}_{s}" for s in ("AB", "BC") for name in ("vertical", "horizontal", "around")]
    p = e2e.Program("jacobi_chain", [("n", e2e.INT64), ("A", e2e.ARRAY), ("B", e2e.ARRAY), ("C", e2e.ARRAY)],
                    [("i", e2e.INT64), ("j", e2e.INT64), ("k", e2e.INT64), ("l", e2e.INT64)]
                    + [(name, e2e.DOUBLE) for name in names], schedule)
    for row, column, src, dst in (("i", "j", "A", "B"), ("k", "l", "B", "C")):
        vertical, horizontal, around = (f"{name}_{src}{dst}" for name in ("vertical", "horizontal", "around"))
        p.b.begin_map(row, "1", "n - 1", "1", schedule)
        p.b.begin_map(column, "1", "n - 1", "1")
        p.statement(e2e.TF.fp_add, [(src, f"({row} - 1)*n + {column}"), (src, f"({row} + 1)*n + {column}")],
                    vertical)
        p.statement(e2e.TF.fp_add, [(src, f"{row}*n + {column} - 1"), (src, f"{row}*n + {column} + 1")],
                    horizontal)
        p.statement(e2e.TF.fp_add, [(vertical, ""), (horizontal, "")], around)
        p.statement(e2e.TF.fp_mul, [("0.25", None), (around, "")], dst, f"{row}*n + {column}")
        p.b.end_map()
        p.b.end_map()
    return p.done()


def numpy_jacobi_chain(A, B, C):
    B[1:-1, 1:-1] = 0.25 * ((A[:-2, 1:-1] + A[2:, 1:-1]) + (A[1:-1, :-2] + A[1:-1, 2:]))
    C[1:-1, 1:-1] = 0.25 * ((B[:-2, 1:-1] + B[2:, 1:-1]) + (B[1:-1, :-2] + B[1:-1, 2:]))


def numpy_stencil_ne(A):
    for i in range(1, A.shape[0]):
        A[i, :-1] = 0.5 * (A[i, :-1] + A[i - 1, 1:])


def jacobi_columns_program(schedule):
    """jacobi with the column loop outermost: every access strides by a row."""
    p = e2e.Program("jacobi_columns", [("n", e2e.INT64), ("half_sweeps", e2e.INT64), ("A", e2e.ARRAY),
                                       ("B", e2e.ARRAY)],
                    [("t", e2e.INT64), ("i", e2e.INT64), ("j", e2e.INT64), ("vertical", e2e.DOUBLE),
                     ("horizontal", e2e.DOUBLE), ("around", e2e.DOUBLE)], schedule)

    def sweep(src, dst):
        p.b.begin_map("j", "1", "n - 1", "1", schedule)
        p.b.begin_map("i", "1", "n - 1", "1")
        p.statement(e2e.TF.fp_add, [(src, "(i - 1)*n + j"), (src, "(i + 1)*n + j")], "vertical")
        p.statement(e2e.TF.fp_add, [(src, "i*n + j - 1"), (src, "i*n + j + 1")], "horizontal")
        p.statement(e2e.TF.fp_add, [("vertical", ""), ("horizontal", "")], "around")
        p.statement(e2e.TF.fp_mul, [("0.25", None), ("around", "")], dst, "i*n + j")
        p.b.end_map()
        p.b.end_map()

    p.b.begin_for("t", "0", "half_sweeps", "1")
    sweep("A", "B")
    sweep("B", "A")
    p.b.end_for()
    return p.done()


def matmul_offset_program(schedule):
    """matmul with i from 1 to n and k counting down."""
    p = e2e.Program("matmul_offset", [("n", e2e.INT64), ("A", e2e.ARRAY), ("B", e2e.ARRAY), ("C", e2e.ARRAY)],
                    [("i", e2e.INT64), ("j", e2e.INT64), ("k", e2e.INT64)], schedule)
    p.b.begin_map("i", "1", "n + 1", "1", schedule)
    p.b.begin_map("j", "0", "n", "1")
    p.statement(e2e.TF.assign, [("0.0", None)], "C", "(i - 1)*n + j")
    p.b.end_map()
    p.b.begin_for("k", "n - 1", "-1", "-1")
    p.b.begin_map("j", "0", "n", "1")
    p.statement(e2e.TF.fp_fma, [("A", "(i - 1)*n + k"), ("B", "k*n + j"), ("C", "(i - 1)*n + j")], "C",
                "(i - 1)*n + j")
    p.b.end_map()
    p.b.end_for()
    p.b.end_map()
    return p.done()


def jacobi_offset_program(schedule):
    """jacobi with the sweeps counted by 2 and the rows from 2 to n - 1 (read as i - 1)."""
    p = e2e.Program("jacobi_offset", [("n", e2e.INT64), ("half_sweeps", e2e.INT64), ("A", e2e.ARRAY),
                                      ("B", e2e.ARRAY)],
                    [("t", e2e.INT64), ("i", e2e.INT64), ("j", e2e.INT64), ("vertical", e2e.DOUBLE),
                     ("horizontal", e2e.DOUBLE), ("around", e2e.DOUBLE)], schedule)

    def sweep(src, dst):
        p.b.begin_map("i", "2", "n", "1", schedule)
        p.b.begin_map("j", "1", "n - 1", "1")
        p.statement(e2e.TF.fp_add, [(src, "(i - 2)*n + j"), (src, "i*n + j")], "vertical")
        p.statement(e2e.TF.fp_add, [(src, "(i - 1)*n + j - 1"), (src, "(i - 1)*n + j + 1")], "horizontal")
        p.statement(e2e.TF.fp_add, [("vertical", ""), ("horizontal", "")], "around")
        p.statement(e2e.TF.fp_mul, [("0.25", None), ("around", "")], dst, "(i - 1)*n + j")
        p.b.end_map()
        p.b.end_map()

    p.b.begin_for("t", "0", "2*half_sweeps", "2")
    sweep("A", "B")
    sweep("B", "A")
    p.b.end_for()
    return p.done()


def transpose_offset_program(schedule):
    """transpose with i counting down and j from 1 to n."""
    p = e2e.Program("transpose_offset", [("n", e2e.INT64), ("A", e2e.ARRAY), ("B", e2e.ARRAY)],
                    [("i", e2e.INT64), ("j", e2e.INT64)], schedule)
    p.b.begin_map("i", "n - 1", "-1", "-1", schedule)
    p.b.begin_map("j", "1", "n + 1", "1")
    p.statement(e2e.TF.assign, [("A", "i*n + j - 1")], "B", "(j - 1)*n + i")
    p.b.end_map()
    p.b.end_map()
    return p.done()


N_CHAIN3 = 20_000_000


def chain3_program(schedule):
    """B = 2A, C = B + 1, D = C * C over n as three maps; B and C are allocated and freed by the program.
    Each map has a variable of its own, as a front end gives sibling loops that may fuse."""
    p = e2e.Program("chain3", [("n", e2e.INT64), ("A", e2e.ARRAY), ("D", e2e.ARRAY)],
                    [("i0", e2e.INT64), ("i1", e2e.INT64), ("i2", e2e.INT64), ("B", e2e.ARRAY),
                     ("C", e2e.ARRAY)], schedule)
    p.b.add_malloc_block("B", "8*n")
    p.b.begin_map("i0", "0", "n", "1", schedule)
    p.statement(e2e.TF.fp_mul, [("2.0", None), ("A", "i0")], "B", "i0")
    p.b.end_map()
    p.b.add_malloc_block("C", "8*n")
    p.b.begin_map("i1", "0", "n", "1", schedule)
    p.statement(e2e.TF.fp_add, [("B", "i1"), ("1.0", None)], "C", "i1")
    p.b.end_map()
    p.b.begin_map("i2", "0", "n", "1", schedule)
    p.statement(e2e.TF.fp_mul, [("C", "i2"), ("C", "i2")], "D", "i2")
    p.b.end_map()
    p.b.add_free_block("B")
    p.b.add_free_block("C")
    return p.done()


def numpy_chain3(d):
    B = 2.0 * d["A"]
    C = B + 1.0
    np.multiply(C, C, out=d["D"])


class Kernel:
    """flops: the floating-point operations of one call, for a GFLOP/s column; None prints none.
    argtypes: the C signature for a program whose arguments the loader's entry does not take (pointers
    to rows), None for the entry."""

    def __init__(self, name, build, make_inputs, ours, numpy_call, result, flops=None, argtypes=None,
                 numba=False):
        self.name, self.build, self.make_inputs = name, build, make_inputs
        self.ours, self.numpy_call, self.result = ours, numpy_call, result
        self.flops, self.argtypes = flops, argtypes
        # Whether the first table has a Numba row for it (print_numba).
        self.numba = numba


def kernels():
    rng = np.random.default_rng(0)
    n_mm, n_grid, n_t = N_MM, 2000, 4096

    def mm_inputs():
        return {"A": rng.random((n_mm, n_mm)), "B": rng.random((n_mm, n_mm)), "C": np.zeros((n_mm, n_mm))}

    def grid_inputs():
        A = rng.random((n_grid, n_grid))
        return {"A": A, "B": A.copy()}

    def t_inputs():
        return {"A": rng.random((n_t, n_t)), "B": np.zeros((n_t, n_t))}

    rows, columns = 4, 2_000_000

    def rows_inputs():
        return {"A": rng.random((rows, columns)), "B": np.zeros((rows, columns))}

    plain_kernels = [
        Kernel("matmul", e2e.matmul_program, mm_inputs,
               lambda f, d: f(n_mm, d["A"].reshape(-1), d["B"].reshape(-1), d["C"].reshape(-1)),
               lambda d: np.matmul(d["A"], d["B"], out=d["C"]), lambda d: d["C"]),
        Kernel("jacobi", e2e.jacobi_program, grid_inputs,
               lambda f, d: f(n_grid, HALF_SWEEPS, d["A"].reshape(-1), d["B"].reshape(-1)),
               lambda d: e2e.numpy_jacobi(d["A"], d["B"], HALF_SWEEPS), lambda d: d["A"]),
        Kernel("transpose", transpose_program, t_inputs,
               lambda f, d: f(n_t, d["A"].reshape(-1), d["B"].reshape(-1)),
               lambda d: np.copyto(d["B"], d["A"].T), lambda d: d["B"]),
    ]
    offsets = {"matmul": matmul_offset_program, "jacobi": jacobi_offset_program,
               "transpose": transpose_offset_program}
    orders = {"matmul": [("matmul_ijk", matmul_ijk_program),
                         ("matmul_cleared", lambda schedule: matmul_ijk_program(schedule, cleared=True))],
              "jacobi": [("jacobi_columns", jacobi_columns_program)],
              "transpose": [("transpose_write", transpose_write_program)]}
    def mm_call(f, d):
        f(n_mm, d["A"].reshape(-1), d["B"].reshape(-1), d["C"].reshape(-1))

    result = [Kernel("rows4", rows4_program, rows_inputs,
                     lambda f, d: f(rows, columns, d["A"].reshape(-1), d["B"].reshape(-1)),
                     lambda d: np.add(d["A"], d["A"], out=d["B"]), lambda d: d["B"])]
    for plain in plain_kernels:
        result.append(plain)
        result.append(Kernel(plain.name + "_offset", offsets[plain.name], plain.make_inputs, plain.ours,
                             plain.numpy_call, plain.result))
        for name, build in orders[plain.name]:
            result.append(Kernel(name, build, plain.make_inputs, plain.ours, plain.numpy_call, plain.result))
    for maps in (False, True):
        result.append(Kernel("gemm_map_nest" if maps else "gemm_for_nest",
                             lambda schedule, maps=maps: gemm_nest_program(schedule, maps), mm_inputs, mm_call,
                             lambda d: np.matmul(d["A"], d["B"], out=d["C"]), lambda d: d["C"], flops=2.0 * n_mm ** 3,
                             argtypes=[ctypes.c_int64] + [np.ctypeslib.ndpointer(np.float64, flags="C")] * 3,
                             numba=True))

    def dot_inputs():
        return {"x": rng.random(N_DOT), "y": rng.random(N_DOT), "out": np.zeros(1)}

    def numpy_dot(d):
        d["out"][0] += d["x"] @ d["y"]

    result.append(Kernel("dot", dot_program, dot_inputs, lambda f, d: f(N_DOT, d["x"], d["y"], d["out"]), numpy_dot,
                         lambda d: d["out"], flops=2.0 * N_DOT,
                         numba=True))
    result.append(Kernel("stencil_ne", stencil_ne_program, lambda: {"A": rng.random((N_NE, N_NE))},
                         lambda f, d: f(N_NE, d["A"]), lambda d: numpy_stencil_ne(d["A"]), lambda d: d["A"],
                         argtypes=[ctypes.c_int64, np.ctypeslib.ndpointer(np.float64, flags="C")]))
    result.append(Kernel("chain3", chain3_program,
                         lambda: {"A": rng.random(N_CHAIN3), "D": np.zeros(N_CHAIN3)},
                         lambda f, d: f(N_CHAIN3, d["A"], d["D"]), numpy_chain3, lambda d: d["D"],
                         numba=True))

    def chain_inputs():
        return {"A": rng.random((N_CHAIN, N_CHAIN)), "B": np.zeros((N_CHAIN, N_CHAIN)),
                "C": np.zeros((N_CHAIN, N_CHAIN))}

    result.append(Kernel("jacobi_chain", jacobi_chain_program, chain_inputs,
                         lambda f, d: f(N_CHAIN, d["A"].reshape(-1), d["B"].reshape(-1), d["C"].reshape(-1)),
                         lambda d: numpy_jacobi_chain(d["A"], d["B"], d["C"]), lambda d: d["C"],
                         numba=True))
    return result


def recipe_names():
    listed = subprocess.run([str(TOOL), "--list"], capture_output=True, text=True, check=True).stdout
    return [line.split("\t")[0] for line in listed.splitlines() if line]


def rewritten(program, recipe, folder):
    """(the program after the tool applied the recipe, read back from its JSON; the number of
    transformations the tool says it applied)."""
    source = Path(folder) / f"{program.name}_{recipe}_in.json"
    target = Path(folder) / f"{program.name}_{recipe}_out.json"
    source.write_text(program.to_json())
    run = subprocess.run([str(TOOL), recipe, str(source), str(target)], check=True, capture_output=True,
                         text=True)
    result = krel.StructuredKREL.parse(target.read_text())
    result.validate()
    found = re.search(r": (\d+) transformations applied", run.stderr)
    return result, found.group(1) if found else "?"


EINSUM = "einsum"


def with_einsum(program):
    """(the program after einsum() and expand(), the BLAS calls it made as "dot+gemm" text, the seconds
    einsum() took)."""
    start = time.perf_counter()
    program.einsum()
    seconds = time.perf_counter() - start
    document = program.to_json()
    calls = f"{document.count(chr(34) + 'DOT' + chr(34))}+{document.count(chr(34) + 'GEMM' + chr(34))}"
    program.expand()
    program.validate()
    return program, calls, seconds


def measure(kernel, recipe, target, folder):
    """(median seconds of later calls, agrees with NumPy, transformations applied) for the recipe's code on
    the target."""
    schedule = krel.ScheduleType.omp() if target == "openmp" else krel.ScheduleType.sequential()
    if recipe == EINSUM:
        program, applied, _ = with_einsum(kernel.build(schedule))
    else:
        program, applied = rewritten(kernel.build(schedule), recipe, folder)
    _, seconds, agrees = run_program(kernel, program, str(Path(folder) / f"{kernel.name}_{recipe}_{target}"), target)
    return seconds, agrees, applied


def run_program(kernel, program, folder, target):
    """(seconds of _compile, median seconds of later calls, agrees with NumPy) for the program's code on
    the target, compiled into the folder."""
    start = time.perf_counter()
    library = LoadedLibrary(program._compile(folder, target))
    compile_seconds = time.perf_counter() - start
    entry = library.entry(program) if kernel.argtypes is None else library.function(program.name, kernel.argtypes)
    data = kernel.make_inputs()
    reference = {k: v.copy() for k, v in data.items()}
    kernel.ours(entry, data)
    kernel.numpy_call(reference)
    agrees = np.allclose(kernel.result(data), kernel.result(reference), rtol=1e-9, atol=1e-9)
    seconds = e2e.later(lambda: kernel.ours(entry, data))
    library.close()
    return compile_seconds, seconds, agrees


def gflops(kernel, seconds):
    """The kernel's GFLOP/s at that time as text, "" for a kernel without an operation count."""
    if kernel.flops is None or seconds <= 0:
        return ""
    return f"{kernel.flops / seconds / 1e9:.2f}"


# Numba's rows of the first table, one process per kernel (its threading layer and our OpenMP run-time
# are not made to share one): the medians of @njit and of parallel=True, as JSON.
NUMBA_ROW_SCRIPT = """
import json, sys
import numpy as np
sys.path.insert(0, sys.argv[1])
import e2e_bench as e2e
kernel, n = sys.argv[2], int(sys.argv[3])
rng = np.random.default_rng(0)
times = []
for parallel in (False, True):
    jit = e2e.numba_kernels(parallel)
    if kernel == "dot":
        x, y, out = rng.random(n), rng.random(n), np.zeros(1)
        call = lambda: jit[4](x, y, out)
    elif kernel == "chain3":
        import numba

        @numba.njit(parallel=parallel, cache=False)
        def chain3(A, D):
            for i in numba.prange(A.shape[0]):
                c = 2.0 * A[i] + 1.0
                D[i] = c * c

        A, D = rng.random(n), np.zeros(n)
        call = lambda: chain3(A, D)
    elif kernel == "jacobi_chain":
        A, B, C = rng.random((n, n)), np.zeros((n, n)), np.zeros((n, n))
        call = lambda: jit[7](A, B, C)
    else:
        A, B, C = rng.random((n, n)), rng.random((n, n)), np.zeros((n, n))
        call = lambda: jit[5](A, B, C)
    call()
    times.append(e2e.later(call))
print(json.dumps(times))
"""


def print_numba(kernel):
    """The kernel's Numba row: @njit in the sequential column, parallel=True in the openmp one, each timed
    after a first call that compiles it; a note when Numba does not run."""
    size = {"dot": N_DOT, "jacobi_chain": N_CHAIN, "chain3": N_CHAIN3}.get(kernel.name, N_MM)
    done = subprocess.run([sys.executable, "-c", NUMBA_ROW_SCRIPT, str(ROOT / "bench" / "e2e"), kernel.name,
                           str(size)], capture_output=True, text=True)
    if done.returncode != 0:
        print(f"{kernel.name:16} {'Numba':22} did not run: {done.stderr.strip().splitlines()[-1:]}", flush=True)
        return
    times = json.loads(done.stdout.strip().splitlines()[-1])
    cells = " ".join(f"{seconds:11.4f}" for seconds in times)
    rates = ", ".join(r for r in (gflops(kernel, seconds) for seconds in times) if r)
    print(f"{kernel.name:16} {'Numba':22} {cells}  {'':6}  {'':7}  {rates}", flush=True)


# ---- The CPU schedule transformations on THREADS threads ----------------------------------------------

# Numba's timings, printed as JSON by a process of its own.
NUMBA_SCRIPT = """
import json, sys
import numpy as np
sys.path.insert(0, sys.argv[1])
import e2e_bench as e2e
import numba
threads, n_mm, n_grid, half_sweeps = (int(a) for a in sys.argv[2:6])
numba.set_num_threads(threads)
_, jacobi, matmul, *_ = e2e.numba_kernels(True)
rng = np.random.default_rng(0)
A, B, C = rng.random((n_mm, n_mm)), rng.random((n_mm, n_mm)), np.zeros((n_mm, n_mm))
matmul(A, B, C)
G = rng.random((n_grid, n_grid))
H = G.copy()
jacobi(G, H, half_sweeps)
print(json.dumps({"matmul": e2e.later(lambda: matmul(A, B, C)),
                  "jacobi": e2e.later(lambda: jacobi(G, H, half_sweeps))}))
"""


def numba_times():
    """{kernel: median seconds} of Numba parallel=True on THREADS threads, {} with a note when it fails."""
    environment = dict(os.environ, NUMBA_NUM_THREADS=str(THREADS))
    done = subprocess.run([sys.executable, "-c", NUMBA_SCRIPT, str(ROOT / "bench" / "e2e"), str(THREADS),
                           str(N_MM), "2000", str(HALF_SWEEPS)], capture_output=True, text=True, env=environment)
    if done.returncode != 0:
        print(f"Numba did not run: {done.stderr.strip().splitlines()[-1:] or done.returncode}")
        return {}
    return json.loads(done.stdout.strip().splitlines()[-1])


def measure_on_threads(kernel, recipe, target, built_parallel, threads, folder):
    """(median seconds, agrees with NumPy, transformations applied) for the recipe's code, the program
    built with parallel maps or sequential ones, on the target with that many OpenMP threads."""
    schedule = krel.ScheduleType.omp() if built_parallel else krel.ScheduleType.sequential()
    program, applied = rewritten(kernel.build(schedule), recipe, folder)
    label = f"{kernel.name}_{recipe}_{target}_{'parallel' if built_parallel else 'sequential'}"
    library = LoadedLibrary(program._compile(str(Path(folder) / label), target))
    if target == "openmp":
        set_threads = library.library.omp_set_num_threads
        set_threads.argtypes = [ctypes.c_int]
        set_threads(threads)
    entry = library.entry(program) if kernel.argtypes is None else library.function(program.name, kernel.argtypes)
    data = kernel.make_inputs()
    reference = {k: v.copy() for k, v in data.items()}
    kernel.ours(entry, data)
    kernel.numpy_call(reference)
    agrees = np.allclose(kernel.result(data), kernel.result(reference), rtol=1e-9, atol=1e-9)
    seconds = e2e.later(lambda: kernel.ours(entry, data))
    library.close()
    return seconds, agrees, applied


def cpu_schedule_table(all_kernels, folder):
    cpus = len(os.sched_getaffinity(0))
    note = "" if cpus >= THREADS else f" (fewer CPUs than the {THREADS} threads: the threaded rows share them)"
    print()
    print(f"CPU schedules. nproc {cpus} (of {os.cpu_count()} on the machine); load average"
          f" {os.getloadavg()[0]:.1f}; threads {THREADS}{note}; median of {e2e.REPEATS} later calls")
    header = f"{'kernel':10} {'variant':34} {'seconds':>9} {'speed-up':>9}  agrees  applied"
    print(header)
    print("-" * len(header))
    numba = numba_times()
    # label, recipe, target, built with parallel maps, threads
    variants = [
        ("sequential", "untransformed", "sequential", False, 1),
        ("tiled_32, sequential", "tiled_32", "sequential", False, 1),
        (f"tiled_32, built parallel, {THREADS} threads", "tiled_32", "openmp", True, THREADS),
        (f"cpu_schedule, {THREADS} threads", "cpu_schedule", "openmp", False, THREADS),
        (f"tiled_32_cpu_schedule, {THREADS} threads", "tiled_32_cpu_schedule", "openmp", False, THREADS),
    ]
    for kernel in all_kernels:
        if kernel.name not in ("matmul", "jacobi"):
            continue
        sequential = None
        for label, recipe, target, built_parallel, threads in variants:
            seconds, agrees, applied = measure_on_threads(kernel, recipe, target, built_parallel, threads, folder)
            sequential = seconds if sequential is None else sequential
            print(f"{kernel.name:10} {label:34} {seconds:9.4f} {sequential / seconds:9.2f}  {'yes' if agrees else 'NO':6}"
                  f"  {applied}", flush=True)
        data = kernel.make_inputs()
        numpy_seconds = e2e.later(lambda: kernel.numpy_call(data))
        print(f"{kernel.name:10} {'NumPy':34} {numpy_seconds:9.4f} {sequential / numpy_seconds:9.2f}", flush=True)
        if kernel.name in numba:
            label = f"Numba parallel=True, {THREADS} threads"
            print(f"{kernel.name:10} {label:34} {numba[kernel.name]:9.4f} {sequential / numba[kernel.name]:9.2f}",
                  flush=True)
    print("(seconds; speed-up over the sequential row)")


def replay_table(all_kernels, folder):
    """The longest transformation sequence any recipe applies to any kernel (built with sequential maps),
    recorded and replayed by the tool's replay mode: the recipe's own time and the replay's (a dry run on
    a clone, then the program, one invalidation per entry), each the median of five on a fresh copy.
    Recipes whose passes no history holds, or whose replay fails, do not count."""
    longest, counted = None, 0
    for kernel in all_kernels:
        source = Path(folder) / f"{kernel.name}_replay_in.json"
        source.write_text(kernel.build(krel.ScheduleType.sequential()).to_json())
        done = subprocess.run([str(TOOL), "--replay", str(source)], check=True, capture_output=True, text=True)
        for line in done.stdout.splitlines():
            row = json.loads(line)
            if not row.get("identical") or not row["entries"]:
                continue
            counted += 1
            if longest is None or row["entries"] > longest[1]["entries"]:
                longest = (kernel.name, row)
    print()
    print(f"Replay: the longest of {counted} recorded sequences that replay to the same program; median of 5")
    header = f"{'kernel':16} {'recipe':22} {'entries':>7} {'recipe s':>10} {'replay s':>10} {'replay/recipe':>13}"
    print(header)
    print("-" * len(header))
    if longest is None:
        print("(no recipe applied a transformation)")
        return
    name, row = longest
    ratio = row["replay_seconds"] / row["recipe_seconds"] if row["recipe_seconds"] > 0 else float("nan")
    print(f"{name:16} {row['recipe']:22} {row['entries']:7} {row['recipe_seconds']:10.5f}"
          f" {row['replay_seconds']:10.5f} {ratio:13.2f}", flush=True)
    replay_length_table(all_kernels, folder)


def replay_length_table(all_kernels, folder):
    """The replayer's cost per entry as a sequence grows: matmul_ijk's register tile followed by copies
    of its last unroll mark, replayed once per length; and the refusal of the same sequence with an
    unknown name at its end, which comes before anything is applied. Both should grow linearly."""
    kernel = next(k for k in all_kernels if k.name == "matmul_ijk")
    source = Path(folder) / "matmul_ijk_lengths_in.json"
    source.write_text(kernel.build(krel.ScheduleType.sequential()).to_json())
    done = subprocess.run([str(TOOL), "--replay-lengths", str(source)], check=True, capture_output=True, text=True)
    print()
    print("Replay length: one replay of a sequence of that many entries, and the refusal of one more")
    header = f"{'entries':>8} {'replay s':>10} {'us/entry':>9} {'refusal s':>10} {'us/entry':>9}"
    print(header)
    print("-" * len(header))
    for line in done.stdout.splitlines():
        row = json.loads(line)
        n = row["entries"]
        print(f"{n:8} {row['replay_seconds']:10.4f} {1e6 * row['replay_seconds'] / n:9.2f}"
              f" {row['refusal_seconds']:10.4f} {1e6 * row['refusal_seconds'] / n:9.3f}", flush=True)


def main():
    if not TOOL.exists():
        sys.exit(f"{TOOL} is not built (cmake --build build --target transformation_recipe)")
    names = recipe_names() + [EINSUM]
    all_kernels = kernels()
    kernel_names = [k.name for k in all_kernels]
    only_schedules = sys.argv[1:] == ["cpu_schedules"]
    if sys.argv[1:] == ["replay"]:
        with tempfile.TemporaryDirectory(prefix="transformations_bench_") as folder:
            replay_table(all_kernels, folder)
        return
    selected = set(a for a in sys.argv[1:] if a not in kernel_names and a != "cpu_schedules")
    chosen_kernels = set(a for a in sys.argv[1:] if a in kernel_names)
    unknown = selected - set(names)
    if unknown:
        sys.exit(f"unknown recipes: {', '.join(sorted(unknown))}; the table has {', '.join(names)}"
                 f" and the kernels {', '.join(kernel_names)}")
    # The schedule recipes want sequential maps: their rows are the second table's.
    recipes = [r for r in names if r == "untransformed" or (not selected and r not in SCHEDULE_RECIPES)
               or r in selected]
    if not only_schedules:
        print(f"CPUs: {len(os.sched_getaffinity(0))}; load average {os.getloadavg()[0]:.1f}; median of"
              f" {e2e.REPEATS} later calls")
        header = (f"{'kernel':16} {'variant':22} {'sequential':>11} {'openmp':>11}  agrees  applied"
                  "  GFLOP/s seq, omp")
        print(header)
        print("-" * len(header))
    with tempfile.TemporaryDirectory(prefix="transformations_bench_") as folder:
        for kernel in all_kernels:
            if only_schedules or (chosen_kernels and kernel.name not in chosen_kernels):
                continue
            for recipe in recipes:
                cells, agreed, rates, counts = [], True, [], []
                for target in ("sequential", "openmp"):
                    seconds, agrees, applied = measure(kernel, recipe, target, folder)
                    cells.append(f"{seconds:11.4f}")
                    rates.append(gflops(kernel, seconds))
                    counts.append(applied)
                    agreed = agreed and agrees
                print(f"{kernel.name:16} {recipe:22} {' '.join(cells)}  {'yes' if agreed else 'NO':6}"
                      f"  {'/'.join(counts):7}  {', '.join(r for r in rates if r)}", flush=True)
                if recipe == EINSUM:
                    times = [with_einsum(kernel.build(krel.ScheduleType.sequential()))[2] for _ in range(e2e.REPEATS)]
                    print(f"{kernel.name:16} {'einsum() itself':22} {sorted(times)[len(times) // 2]:11.4f}", flush=True)
            data = kernel.make_inputs()
            numpy_seconds = e2e.later(lambda: kernel.numpy_call(data))
            print(f"{kernel.name:16} {'NumPy':22} {numpy_seconds:11.4f} {'':>11}  {'':6}  {'':7}"
                  f"  {gflops(kernel, numpy_seconds)}", flush=True)
            if kernel.numba:
                print_numba(kernel)
        if not only_schedules:
            print("(seconds)")
        if only_schedules or not sys.argv[1:]:
            cpu_schedule_table(all_kernels, folder)
        if not sys.argv[1:]:
            replay_table(all_kernels, folder)


if __name__ == "__main__":
    main()
