#!/usr/bin/python3
"""Kernels as plain loop nests a front end hands over unscheduled (every loop "SEQUENTIAL"), taken
through expand, simplify and schedule("openmp") ("ours"), and through expand, simplify, normalize and
schedule("openmp") ("norm", the README's order), compiled and timed against NumPy, against Numba
(parallel=True, prange over the same outer loop, the same loops inside) and against the same loops written
by hand as plain C++ with one `#pragma omp parallel for` on each plainly parallel outer loop, compiled with
the compiler and the options of the "openmp" record. First calls (ours: building, the methods,
compilation and load, the call; Numba's: its JIT) apart from later calls (the fastest of several: on a
shared machine the threaded rows vary most, upwards). The whole table is measured several times (runs),
each run building and compiling anew; the summary gives the minimum, median and maximum over the runs of
each ratio and of the geometric means, so that a row whose winner changes from run to run shows as such.
The ratio ours/norm is normalize's lead over the same program without it (below 1: normalize made the
kernel slower). Calls quicker than 2 ms (the small sizes) are timed one by one, many times, and the fastest
taken; every contender is then called with its arguments converted once.

The suite, eleven kernels:

    gemm        C = beta C + alpha A B, 1000 x 1000: maps i, j (scaling); map i, for k, map j
    2mm         T = alpha A B; D = beta D + T C, A 1000 x 1200, B 1200 x 1100, C 1100 x 1300: maps i, j
                around a sum over k into T[i][j] (B[k][j] walks a column) and D[i][j]
    atax        t = A x; y = A^T t, A 12000 x 14000: map i, for j; map j, for i (A[i][j] walks a column)
    bicg        s = r A; q = A p, A 14000 x 12000: map j, for i (a column); map i, for j
    mvt         x1 += A y1; x2 += A^T y2, A 13000 x 13000: map i, for j; map i, for j (A[j][i] a column)
    jacobi-2d   10 steps of the 5-point stencil on 2000 x 2000, B from A then A from B: maps i, j
    heat-3d     10 steps of the 7-point stencil on 160^3, ping-pong as jacobi-2d: maps i, j, k
    covariance  data 1800 x 1600: column means (map j, for i), centring (maps i, j), the full matrix
                (maps i, j, for k over data[k][i] data[k][j]), scaled by 1 / (n - 1)
    softmax     over the rows of 2048 x 2048: map i; for j (max), for j (exp, sum), map j (divide)
    layernorm   over the rows of 2048 x 2048: map i; for j (mean), for j (variance), map j (scale)
    conv2d      4 images, 32 to 32 channels of 56 x 56 (padded to 58), 3 x 3: maps b, o, h, w; for ci,
                kh, kw

2mm-acc, atax-acc, bicg-acc, mvt-acc and covariance-acc are 2mm, atax, bicg, mvt and covariance with the
running sum in a scalar, as a front end that keeps it in a register hands them over (acc = 0, or acc = x1[i]
for mvt's +=, before the inner loop; acc = ... + acc inside; the element stored from acc after it), against
Numba and the hand-written C in the same form. The summary gives the geometric means of the two forms of
the suite, eleven kernels each: as written (the element forms) and with the five scalar forms in their
place.

The shapes added, with their own geometric mean ("added"; "all" is every kernel measured):

    mvt-poly         mvt as PolyBench writes it: two maps over i, each with its own accumulator and inner
                     loop (acc1 = x1[i]; for j1: acc1 += A[i][j1] y1[j1]; x1[i] = acc1, and acc2 over
                     A[j2][i] y2[j2])
    covariance-poly  PolyBench's covariance: column means in acc, the centring, and the upper triangle
                     (map i, map j from i) of acc = the sum over k of data[k][i] data[k][j]; c = acc /
                     (n - 1) stored into cov[i][j] and cov[j][i]; data 1800 x 1600
    correlation      PolyBench's correlation: means, deviations (1 where at most eps, a branch), the data
                     centred and scaled, the triangle from j = i + 1 mirrored and the diagonal 1
    syrk             PolyBench's syrk: C = beta C + alpha A A^T on the lower triangle, A 1200 x 1000: map i;
                     map j to i; for k, map j to i over A[j][k] (a column)
    colsum-W         y = A.sum(axis=0) for A 4e6 x W, W = 2, 3, 4, 8 the argument m (known at run time):
                     map j, for i, the sum in acc; colsum-Wc the same with W a constant of the program
    colmax-W, colmin-W
                     y = A.max(axis=0) (A.min) for A 4e6 x W of doubles, W = 2, 3, 4 the argument m: map j,
                     acc = A[0][j], for i, acc = fmax(acc, A[i][j]) (fmin), the extremum in acc
    colmax-W-i64, colmin-W-i64
                     the same over Int64 (the integer max and min)
    xtw-3            y = X^T w, X 4e6 x 3, width at run time
    colsum-wide      the column sum of an 8 x 1e6 array (short and wide)
    atax-64, bicg-64, mvt-64, covariance-32
                     the suite's kernels at 64 x 64 (covariance's data 32 x 32)

The matrix-vector kernels hold a matrix of 1.3 GB: the bench needs about 5 GB of memory.

Usage, from the source tree after scripts/setup and bench/e2e/setup:
    PYTHONPATH=build/python VEXO_BACKEND_COMPILER=clang++-22 /usr/bin/python3 bench/e2e/sched_bench.py
Kernel names as arguments run only those; --runs N measures the table N times (5 when not given).
Threads: 8 (OMP_NUM_THREADS and Numba's), or THREADS=k. On a machine with more cores than threads, pin
the process to as many cores as threads (taskset -c 0-7) so that the threads of every contender share
the same cores."""

import ctypes
import math
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

THREADS = int(os.environ.get("THREADS", "8"))
# Set before any OpenMP run time is loaded: ours and the hand-written C read it once.
os.environ["OMP_NUM_THREADS"] = str(THREADS)

import numpy as np  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))

from e2e_bench import timed  # noqa: E402
from vexo import _krel as krel  # noqa: E402
from krel_testing.loaded_library import LoadedLibrary  # noqa: E402
from krel_testing.statements import add_statement  # noqa: E402

INT64 = krel.Scalar(krel.PrimitiveType.Int64)
DOUBLE = krel.Scalar(krel.PrimitiveType.Double)
ARRAY = krel.Pointer(DOUBLE)
TF = krel.TaskletCode
SEQ = krel.ScheduleType.sequential()
REPEATS = 7
SETTLE = 0.5
# Calls quicker than SHORT seconds (the small sizes) are timed in rounds of about ROUND seconds.
SHORT, ROUND = 0.002, 0.02
COMPILER = os.environ.get("VEXO_BACKEND_COMPILER", "clang++-22")
# The options of an "openmp" compile, in their order.
OPENMP_OPTIONS = ["-fPIC", "-fstack-protector-strong", "-D_FORTIFY_SOURCE=3", "-O3", "-fno-strict-aliasing",
                  "-march=native", "-mtune=native", "-ffp-contract=fast", "-fassociative-math",
                  "-freciprocal-math", "-fno-signed-zeros", "-fopenmp", "-funroll-loops", "-std=c++20",
                  "-fno-math-errno", "-fveclib=libmvec", "-Wno-pass-failed"]


class Nest:
    """A builder with the arguments in call order (scalars Int64 or Double, arrays of doubles) and the
    locals; loops are every one sequential."""

    def __init__(self, name, ints, doubles, arrays, int_locals, double_locals):
        self.b = krel.StructuredKRELBuilder(name)
        for n in ints:
            self.b.add_container(n, INT64, True)
        for n in doubles:
            self.b.add_container(n, DOUBLE, True)
        for n in arrays:
            self.b.add_container(n, ARRAY, True)
        for n in int_locals:
            self.b.add_container(n, INT64)
        for n in double_locals:
            self.b.add_container(n, DOUBLE)

    def st(self, code, inputs, out, index=""):
        add_statement(self.b, code, inputs, out, index, DOUBLE)

    def cmath(self, function, inputs, out, index=""):
        block = self.b.add_block()
        node = self.b.add_cmath(block, function, krel.PrimitiveType.Double)
        for k, (name, subset) in enumerate(inputs, start=1):
            self.b.add_memlet(block, self.b.add_access(block, name), "void", node, f"_in{k}", subset)
        self.b.add_memlet(block, node, "_out", self.b.add_access(block, out), "void", index)

    def map(self, var, start, end):
        self.b.begin_map(var, start, end, "1", SEQ)

    def loop(self, var, start, end):
        self.b.begin_for(var, start, end, "1")

    def done(self):
        program = self.b.move()
        program.validate()
        return program


def gemm():
    p = Nest("gemm", ["n"], ["alpha", "beta"], "ABC", "ijk", ["t"])
    p.map("i", "0", "n")
    p.map("j", "0", "n")
    p.st(TF.fp_mul, [("beta", ""), ("C", "i*n + j")], "C", "i*n + j")
    p.b.end_map()
    p.loop("k", "0", "n")
    p.st(TF.fp_mul, [("alpha", ""), ("A", "i*n + k")], "t")
    p.map("j", "0", "n")
    p.st(TF.fp_fma, [("t", ""), ("B", "k*n + j"), ("C", "i*n + j")], "C", "i*n + j")
    p.b.end_map()
    p.b.end_for()
    p.b.end_map()
    return p.done()


def two_mm():
    # T (ni x nj) = alpha A (ni x nk) B (nk x nj); D (ni x nl) = beta D + T C (nj x nl).
    p = Nest("two_mm", ["ni", "nj", "nk", "nl"], ["alpha", "beta"], ["A", "B", "C", "D", "T"], "ijk", ["u"])
    p.map("i", "0", "ni")
    p.map("j", "0", "nj")
    p.st(TF.assign, [("0.0", None)], "T", "i*nj + j")
    p.loop("k", "0", "nk")
    p.st(TF.fp_mul, [("alpha", ""), ("A", "i*nk + k")], "u")
    p.st(TF.fp_fma, [("u", ""), ("B", "k*nj + j"), ("T", "i*nj + j")], "T", "i*nj + j")
    p.b.end_for()
    p.b.end_map()
    p.b.end_map()
    p.map("i", "0", "ni")
    p.map("j", "0", "nl")
    p.st(TF.fp_mul, [("beta", ""), ("D", "i*nl + j")], "D", "i*nl + j")
    p.loop("k", "0", "nj")
    p.st(TF.fp_fma, [("T", "i*nj + k"), ("C", "k*nl + j"), ("D", "i*nl + j")], "D", "i*nl + j")
    p.b.end_for()
    p.b.end_map()
    p.b.end_map()
    return p.done()


def matrix_vector(p, out, matrix, vector, width, row, column, outer, outer_end, inner, inner_end):
    """out[outer] = sum over inner of matrix[row*width + column] vector[inner]: map outer, for inner."""
    p.map(outer, "0", outer_end)
    p.st(TF.assign, [("0.0", None)], out, outer)
    p.loop(inner, "0", inner_end)
    p.st(TF.fp_fma, [(matrix, f"{row}*{width} + {column}"), (vector, inner), (out, outer)], out, outer)
    p.b.end_for()
    p.b.end_map()


def atax():
    # A is m x n: t = A x (m), y = A^T t (n).
    p = Nest("atax", ["m", "n"], [], ["A", "x", "y", "t"], "ij", [])
    matrix_vector(p, "t", "A", "x", "n", "i", "j", "i", "m", "j", "n")
    matrix_vector(p, "y", "A", "t", "n", "i", "j", "j", "n", "i", "m")
    return p.done()


def bicg():
    # A is n x m: s = r A (m), q = A p (n).
    p = Nest("bicg", ["n", "m"], [], ["A", "r", "p", "s", "q"], "ij", [])
    matrix_vector(p, "s", "A", "r", "m", "i", "j", "j", "m", "i", "n")
    matrix_vector(p, "q", "A", "p", "m", "i", "j", "i", "n", "j", "m")
    return p.done()


def mvt():
    p = Nest("mvt", ["n"], [], ["A", "x1", "x2", "y1", "y2"], "ij", [])
    for out, vector, row, column in (("x1", "y1", "i", "j"), ("x2", "y2", "j", "i")):
        p.map("i", "0", "n")
        p.loop("j", "0", "n")
        p.st(TF.fp_fma, [("A", f"{row}*n + {column}"), (vector, "j"), (out, "i")], out, "i")
        p.b.end_for()
        p.b.end_map()
    return p.done()


# The same five with the running sum in a scalar, as a front end that keeps it in a register emits them:
# acc set before the inner loop (0, or the element itself for mvt's +=), acc = ... + acc inside, the
# element stored from acc after it.
def two_mm_acc():
    p = Nest("two_mm_acc", ["ni", "nj", "nk", "nl"], ["alpha", "beta"], ["A", "B", "C", "D", "T"], "ijk",
             ["u", "acc"])
    p.map("i", "0", "ni")
    p.map("j", "0", "nj")
    p.st(TF.assign, [("0.0", None)], "acc")
    p.loop("k", "0", "nk")
    p.st(TF.fp_mul, [("alpha", ""), ("A", "i*nk + k")], "u")
    p.st(TF.fp_fma, [("u", ""), ("B", "k*nj + j"), ("acc", "")], "acc")
    p.b.end_for()
    p.st(TF.assign, [("acc", "")], "T", "i*nj + j")
    p.b.end_map()
    p.b.end_map()
    p.map("i", "0", "ni")
    p.map("j", "0", "nl")
    p.st(TF.fp_mul, [("beta", ""), ("D", "i*nl + j")], "acc")
    p.loop("k", "0", "nj")
    p.st(TF.fp_fma, [("T", "i*nj + k"), ("C", "k*nl + j"), ("acc", "")], "acc")
    p.b.end_for()
    p.st(TF.assign, [("acc", "")], "D", "i*nl + j")
    p.b.end_map()
    p.b.end_map()
    return p.done()


def matrix_vector_acc(p, out, matrix, vector, width, row, column, outer, outer_end, inner, inner_end,
                      keep=False):
    """matrix_vector with the sum in acc; keep: acc starts from out[outer] (out += ...)."""
    p.map(outer, "0", outer_end)
    p.st(TF.assign, [(out, outer) if keep else ("0.0", None)], "acc")
    p.loop(inner, "0", inner_end)
    p.st(TF.fp_fma, [(matrix, f"{row}*{width} + {column}"), (vector, inner), ("acc", "")], "acc")
    p.b.end_for()
    p.st(TF.assign, [("acc", "")], out, outer)
    p.b.end_map()


def atax_acc():
    p = Nest("atax_acc", ["m", "n"], [], ["A", "x", "y", "t"], "ij", ["acc"])
    matrix_vector_acc(p, "t", "A", "x", "n", "i", "j", "i", "m", "j", "n")
    matrix_vector_acc(p, "y", "A", "t", "n", "i", "j", "j", "n", "i", "m")
    return p.done()


def bicg_acc():
    p = Nest("bicg_acc", ["n", "m"], [], ["A", "r", "p", "s", "q"], "ij", ["acc"])
    matrix_vector_acc(p, "s", "A", "r", "m", "i", "j", "j", "m", "i", "n")
    matrix_vector_acc(p, "q", "A", "p", "m", "i", "j", "i", "n", "j", "m")
    return p.done()


def mvt_acc():
    p = Nest("mvt_acc", ["n"], [], ["A", "x1", "x2", "y1", "y2"], "ij", ["acc"])
    matrix_vector_acc(p, "x1", "A", "y1", "n", "i", "j", "i", "n", "j", "n", keep=True)
    matrix_vector_acc(p, "x2", "A", "y2", "n", "j", "i", "i", "n", "j", "n", keep=True)
    return p.done()


def covariance_acc():
    p = Nest("covariance_acc", ["n", "m"], ["scale", "count"], ["data", "mean", "cov"], "ijk", ["acc"])
    p.map("j", "0", "m")
    p.st(TF.assign, [("0.0", None)], "acc")
    p.loop("i", "0", "n")
    p.st(TF.fp_add, [("acc", ""), ("data", "i*m + j")], "acc")
    p.b.end_for()
    p.st(TF.fp_div, [("acc", ""), ("count", "")], "mean", "j")
    p.b.end_map()
    centre(p)
    p.map("i", "0", "m")
    p.map("j", "0", "m")
    p.st(TF.assign, [("0.0", None)], "acc")
    p.loop("k", "0", "n")
    p.st(TF.fp_fma, [("data", "k*m + i"), ("data", "k*m + j"), ("acc", "")], "acc")
    p.b.end_for()
    p.st(TF.fp_mul, [("acc", ""), ("scale", "")], "cov", "i*m + j")
    p.b.end_map()
    p.b.end_map()
    return p.done()


def jacobi_2d():
    p = Nest("jacobi_2d", ["n", "steps"], [], "AB", ["t", "i", "j"], ["s0", "s1", "s2", "s3"])
    p.loop("t", "0", "steps")
    for src, dst in (("A", "B"), ("B", "A")):
        p.map("i", "1", "n - 1")
        p.map("j", "1", "n - 1")
        p.st(TF.fp_add, [(src, "i*n + j"), (src, "i*n + j - 1")], "s0")
        p.st(TF.fp_add, [("s0", ""), (src, "i*n + j + 1")], "s1")
        p.st(TF.fp_add, [("s1", ""), (src, "(i + 1)*n + j")], "s2")
        p.st(TF.fp_add, [("s2", ""), (src, "(i - 1)*n + j")], "s3")
        p.st(TF.fp_mul, [("0.2", None), ("s3", "")], dst, "i*n + j")
        p.b.end_map()
        p.b.end_map()
    p.b.end_for()
    return p.done()


def heat_3d():
    p = Nest("heat_3d", ["n", "steps"], [], "AB", ["t", "i", "j", "k"], [f"s{k}" for k in range(6)])

    def at(di, dj, dk):
        return f"((i + {di})*n + j + {dj})*n + k + {dk}"

    neighbours = [(-1, 0, 0), (1, 0, 0), (0, -1, 0), (0, 1, 0), (0, 0, -1), (0, 0, 1)]
    p.loop("t", "0", "steps")
    for src, dst in (("A", "B"), ("B", "A")):
        p.map("i", "1", "n - 1")
        p.map("j", "1", "n - 1")
        p.map("k", "1", "n - 1")
        p.st(TF.fp_add, [(src, at(*neighbours[0])), (src, at(*neighbours[1]))], "s0")
        for k, offset in enumerate(neighbours[2:], start=1):
            p.st(TF.fp_add, [(f"s{k - 1}", ""), (src, at(*offset))], f"s{k}")
        p.st(TF.fp_mul, [("0.25", None), (src, at(0, 0, 0))], "s5")
        p.st(TF.fp_fma, [("0.125", None), ("s4", ""), ("s5", "")], dst, at(0, 0, 0))
        p.b.end_map()
        p.b.end_map()
        p.b.end_map()
    p.b.end_for()
    return p.done()


def centre(p):
    """data[i][j] -= mean[j]: maps i, j."""
    p.map("i", "0", "n")
    p.map("j", "0", "m")
    p.st(TF.fp_sub, [("data", "i*m + j"), ("mean", "j")], "data", "i*m + j")
    p.b.end_map()
    p.b.end_map()


def covariance():
    # data is n x m; mean has m entries; cov is m x m.
    p = Nest("covariance", ["n", "m"], ["scale", "count"], ["data", "mean", "cov"], "ijk", [])
    p.map("j", "0", "m")
    p.st(TF.assign, [("0.0", None)], "mean", "j")
    p.loop("i", "0", "n")
    p.st(TF.fp_add, [("mean", "j"), ("data", "i*m + j")], "mean", "j")
    p.b.end_for()
    p.st(TF.fp_div, [("mean", "j"), ("count", "")], "mean", "j")
    p.b.end_map()
    centre(p)
    p.map("i", "0", "m")
    p.map("j", "0", "m")
    p.st(TF.assign, [("0.0", None)], "cov", "i*m + j")
    p.loop("k", "0", "n")
    p.st(TF.fp_fma, [("data", "k*m + i"), ("data", "k*m + j"), ("cov", "i*m + j")], "cov", "i*m + j")
    p.b.end_for()
    p.st(TF.fp_mul, [("cov", "i*m + j"), ("scale", "")], "cov", "i*m + j")
    p.b.end_map()
    p.b.end_map()
    return p.done()


def softmax():
    p = Nest("softmax", ["n"], [], "AB", ["i", "j", "j1", "j2"], ["top", "total", "d", "e"])
    p.map("i", "0", "n")
    p.st(TF.assign, [("A", "i*n")], "top")
    p.loop("j", "0", "n")
    p.cmath(krel.CMathFunction.fmax, [("top", ""), ("A", "i*n + j")], "top")
    p.b.end_for()
    p.st(TF.assign, [("0.0", None)], "total")
    p.loop("j1", "0", "n")
    p.st(TF.fp_sub, [("A", "i*n + j1"), ("top", "")], "d")
    p.cmath(krel.CMathFunction.exp, [("d", "")], "e")
    p.st(TF.assign, [("e", "")], "B", "i*n + j1")
    p.st(TF.fp_add, [("total", ""), ("e", "")], "total")
    p.b.end_for()
    p.map("j2", "0", "n")
    p.st(TF.fp_div, [("B", "i*n + j2"), ("total", "")], "B", "i*n + j2")
    p.b.end_map()
    p.b.end_map()
    return p.done()


def layernorm():
    p = Nest("layernorm", ["n"], ["count", "eps"], "AB", ["i", "j", "j1", "j2"],
             ["total", "mean", "d", "var", "var1", "root", "inv"])
    p.map("i", "0", "n")
    p.st(TF.assign, [("0.0", None)], "total")
    p.loop("j", "0", "n")
    p.st(TF.fp_add, [("total", ""), ("A", "i*n + j")], "total")
    p.b.end_for()
    p.st(TF.fp_div, [("total", ""), ("count", "")], "mean")
    p.st(TF.assign, [("0.0", None)], "var")
    p.loop("j1", "0", "n")
    p.st(TF.fp_sub, [("A", "i*n + j1"), ("mean", "")], "d")
    p.st(TF.fp_fma, [("d", ""), ("d", ""), ("var", "")], "var")
    p.b.end_for()
    p.st(TF.fp_div, [("var", ""), ("count", "")], "var1")
    p.st(TF.fp_add, [("var1", ""), ("eps", "")], "var1")
    p.cmath(krel.CMathFunction.sqrt, [("var1", "")], "root")
    p.st(TF.fp_div, [("1.0", None), ("root", "")], "inv")
    p.map("j2", "0", "n")
    p.st(TF.fp_sub, [("A", "i*n + j2"), ("mean", "")], "B", "i*n + j2")
    p.st(TF.fp_mul, [("B", "i*n + j2"), ("inv", "")], "B", "i*n + j2")
    p.b.end_map()
    p.b.end_map()
    return p.done()


def conv2d():
    p = Nest("conv2d", ["n", "c", "images"], [], "AWB", ["bi", "o", "h", "w", "ci", "kh", "kw"], ["acc"])
    p.map("bi", "0", "images")
    p.map("o", "0", "c")
    p.map("h", "0", "n")
    p.map("w", "0", "n")
    p.st(TF.assign, [("0.0", None)], "acc")
    p.loop("ci", "0", "c")
    p.loop("kh", "0", "3")
    p.loop("kw", "0", "3")
    p.st(TF.fp_fma, [("A", "((bi*c + ci)*(n + 2) + h + kh)*(n + 2) + w + kw"), ("W", "((o*c + ci)*3 + kh)*3 + kw"),
                     ("acc", "")], "acc")
    for _ in range(3):
        p.b.end_for()
    p.st(TF.assign, [("acc", "")], "B", "((bi*c + o)*n + h)*n + w")
    for _ in range(4):
        p.b.end_map()
    return p.done()


# PolyBench's own forms, as its loops read, with the running sums in scalars.
def mvt_poly():
    """Two maps over i, each with its own accumulator and inner loop: x1 += A y1 along the rows, x2 += A^T y2
    down the columns."""
    p = Nest("mvt_poly", ["n"], [], ["A", "x1", "x2", "y1", "y2"], ["i", "j1", "j2"], ["acc1", "acc2"])
    for out, vector, acc, j, at in (("x1", "y1", "acc1", "j1", "i*n + j1"), ("x2", "y2", "acc2", "j2", "j2*n + i")):
        p.map("i", "0", "n")
        p.st(TF.assign, [(out, "i")], acc)
        p.loop(j, "0", "n")
        p.st(TF.fp_fma, [("A", at), (vector, j), (acc, "")], acc)
        p.b.end_for()
        p.st(TF.assign, [(acc, "")], out, "i")
        p.b.end_map()
    return p.done()


def column_means(p, mean="mean"):
    """mean[j] = the sum over i of data[i][j], divided by count: map j, for i, the sum in acc."""
    p.map("j", "0", "m")
    p.st(TF.assign, [("0.0", None)], "acc")
    p.loop("i", "0", "n")
    p.st(TF.fp_add, [("acc", ""), ("data", "i*m + j")], "acc")
    p.b.end_for()
    p.st(TF.fp_div, [("acc", ""), ("count", "")], mean, "j")
    p.b.end_map()


def mirrored_products(p, out, start, stored):
    """out[i][j] and out[j][i] = stored(sum over k of data[k][i] data[k][j]) for j from start (i or i + 1)
    to m: map i, map j, for k, the sum in acc."""
    p.map("i", "0", "m" if start == "i" else "m - 1")
    if start != "i":
        p.st(TF.assign, [("1.0", None)], out, "i*m + i")
    p.map("j", start, "m")
    p.st(TF.assign, [("0.0", None)], "acc")
    p.loop("k", "0", "n")
    p.st(TF.fp_fma, [("data", "k*m + i"), ("data", "k*m + j"), ("acc", "")], "acc")
    p.b.end_for()
    stored()
    p.st(TF.assign, [("c", "")], out, "i*m + j")
    p.st(TF.assign, [("c", "")], out, "j*m + i")
    p.b.end_map()
    p.b.end_map()


def covariance_poly():
    """data n x m: the column means, the centring, and the upper triangle of the covariance mirrored into the
    lower one (c = acc / (n - 1) stored twice)."""
    p = Nest("covariance_poly", ["n", "m"], ["count", "div"], ["data", "mean", "cov"], "ijk", ["acc", "c"])
    column_means(p)
    centre(p)
    mirrored_products(p, "cov", "i", lambda: p.st(TF.fp_div, [("acc", ""), ("div", "")], "c"))
    return p.done()


def correlation():
    """data n x m: column means, deviations (1 where one is at most eps), data centred and scaled by
    sqrt(n) times the deviation, then the correlation's upper triangle mirrored, the diagonal 1."""
    p = Nest("correlation", ["n", "m"], ["count", "eps", "root_n"], ["data", "mean", "stddev", "corr"], "ijk",
             ["acc", "c", "d", "v", "s"])
    p.b.add_container("small", krel.Scalar(krel.PrimitiveType.Bool))
    column_means(p)
    p.map("j", "0", "m")
    p.st(TF.assign, [("0.0", None)], "acc")
    p.loop("i", "0", "n")
    p.st(TF.fp_sub, [("data", "i*m + j"), ("mean", "j")], "d")
    p.st(TF.fp_fma, [("d", ""), ("d", ""), ("acc", "")], "acc")
    p.b.end_for()
    p.st(TF.fp_div, [("acc", ""), ("count", "")], "v")
    p.cmath(krel.CMathFunction.sqrt, [("v", "")], "s")
    add_statement(p.b, TF.fp_ole, [("s", ""), ("eps", "")], "small", "", DOUBLE)
    p.b.begin_if("small == 1")
    p.st(TF.assign, [("1.0", None)], "s")
    p.b.end_if()
    p.st(TF.assign, [("s", "")], "stddev", "j")
    p.b.end_map()
    p.map("i", "0", "n")
    p.map("j", "0", "m")
    p.st(TF.fp_sub, [("data", "i*m + j"), ("mean", "j")], "d")
    p.st(TF.fp_mul, [("root_n", ""), ("stddev", "j")], "v")
    p.st(TF.fp_div, [("d", ""), ("v", "")], "data", "i*m + j")
    p.b.end_map()
    p.b.end_map()
    mirrored_products(p, "corr", "i + 1", lambda: p.st(TF.assign, [("acc", "")], "c"))
    p.st(TF.assign, [("1.0", None)], "corr", "(m - 1)*m + m - 1")
    return p.done()


def syrk():
    """C (n x n) = beta C + alpha A A^T on the lower triangle, A n x m: map i; map j to i (scaling); for k,
    map j to i over A[j][k] (a column)."""
    p = Nest("syrk", ["n", "m"], ["alpha", "beta"], ["A", "C"], "ijk", ["t"])
    p.map("i", "0", "n")
    p.map("j", "0", "i + 1")
    p.st(TF.fp_mul, [("beta", ""), ("C", "i*n + j")], "C", "i*n + j")
    p.b.end_map()
    p.loop("k", "0", "m")
    p.st(TF.fp_mul, [("alpha", ""), ("A", "i*m + k")], "t")
    p.map("j", "0", "i + 1")
    p.st(TF.fp_fma, [("t", ""), ("A", "j*m + k"), ("C", "i*n + j")], "C", "i*n + j")
    p.b.end_map()
    p.b.end_for()
    p.b.end_map()
    return p.done()


def column_walk(p, m, start, combine):
    """The program of map j < m: acc = start; for i < n: combine() (into acc); y[j] = acc."""
    p.map("j", "0", m)
    p.st(TF.assign, [start], "acc")
    p.loop("i", "0", "n")
    combine()
    p.b.end_for()
    p.st(TF.assign, [("acc", "")], "y", "j")
    p.b.end_map()
    return p.done()


def column_sum_builder(width=None):
    """y[j] = the sum over i of A[i][j], A n x m, the sum in acc (map j, for i): `points.sum(axis=0)` as a
    front end writes it. width: the number of columns as a constant of the program, else the argument m."""
    name = "colsum" if width is None else f"colsum_c{width}"

    def build():
        p = Nest(name, ["n"] + (["m"] if width is None else []), [], ["A", "y"], "ij", ["acc"])
        m = "m" if width is None else str(width)
        return column_walk(p, m, ("0.0", None), lambda: p.st(TF.fp_add, [("acc", ""), ("A", f"i*{m} + j")], "acc"))

    build.__name__ = name
    return build


# The column extrema: the function's name, then the element type, the combining statement and NumPy's.
EXTREMA = {
    "colmax": (DOUBLE, krel.CMathFunction.fmax, "max"),
    "colmin": (DOUBLE, krel.CMathFunction.fmin, "min"),
    "colmax_i64": (INT64, TF.int_smax, "max"),
    "colmin_i64": (INT64, TF.int_smin, "min"),
}


def column_extremum_builder(name):
    """y[j] = the maximum or minimum over i of A[i][j], A n x m, m an argument, the extremum in acc (map j:
    acc = A[0][j]; for i: acc = op(acc, A[i][j]); y[j] = acc): `A.max(axis=0)` as a front end writes it."""
    element, operation, _ = EXTREMA[name]

    def build():
        p = Nest(name, ["n", "m"], [], [], "ij", [])
        for array in ("A", "y"):
            p.b.add_container(array, krel.Pointer(element), True)
        p.b.add_container("acc", element)
        combine = p.cmath if element == DOUBLE else p.st
        return column_walk(p, "m", ("A", "j"), lambda: combine(operation, [("acc", ""), ("A", "i*m + j")], "acc"))

    build.__name__ = name
    return build


def xtw():
    """y = X^T w, X n x m (few columns): map j, for i, the sum in acc."""
    p = Nest("xtw", ["n", "m"], [], ["X", "w", "y"], "ij", ["acc"])
    p.map("j", "0", "m")
    p.st(TF.assign, [("0.0", None)], "acc")
    p.loop("i", "0", "n")
    p.st(TF.fp_fma, [("X", "i*m + j"), ("w", "i"), ("acc", "")], "acc")
    p.b.end_for()
    p.st(TF.assign, [("acc", "")], "y", "j")
    p.b.end_map()
    return p.done()


# The same loops by hand: one parallel-for on each plainly parallel outer loop, nothing else.
HAND_WRITTEN = r"""
#include <cmath>
#include <cstdint>
using I = std::int64_t;
extern "C" {
void gemm(I n, double alpha, double beta, double* A, double* B, double* C) {
#pragma omp parallel for
    for (I i = 0; i < n; ++i) {
        for (I j = 0; j < n; ++j) C[i*n + j] *= beta;
        for (I k = 0; k < n; ++k) {
            double t = alpha * A[i*n + k];
            for (I j = 0; j < n; ++j) C[i*n + j] += t * B[k*n + j];
        }
    }
}
void two_mm(I ni, I nj, I nk, I nl, double alpha, double beta, double* A, double* B, double* C, double* D,
            double* T) {
#pragma omp parallel for
    for (I i = 0; i < ni; ++i)
        for (I j = 0; j < nj; ++j) {
            T[i*nj + j] = 0.0;
            for (I k = 0; k < nk; ++k) T[i*nj + j] += alpha * A[i*nk + k] * B[k*nj + j];
        }
#pragma omp parallel for
    for (I i = 0; i < ni; ++i)
        for (I j = 0; j < nl; ++j) {
            D[i*nl + j] *= beta;
            for (I k = 0; k < nj; ++k) D[i*nl + j] += T[i*nj + k] * C[k*nl + j];
        }
}
void atax(I m, I n, double* A, double* x, double* y, double* t) {
#pragma omp parallel for
    for (I i = 0; i < m; ++i) {
        t[i] = 0.0;
        for (I j = 0; j < n; ++j) t[i] += A[i*n + j] * x[j];
    }
#pragma omp parallel for
    for (I j = 0; j < n; ++j) {
        y[j] = 0.0;
        for (I i = 0; i < m; ++i) y[j] += A[i*n + j] * t[i];
    }
}
void bicg(I n, I m, double* A, double* r, double* p, double* s, double* q) {
#pragma omp parallel for
    for (I j = 0; j < m; ++j) {
        s[j] = 0.0;
        for (I i = 0; i < n; ++i) s[j] += A[i*m + j] * r[i];
    }
#pragma omp parallel for
    for (I i = 0; i < n; ++i) {
        q[i] = 0.0;
        for (I j = 0; j < m; ++j) q[i] += A[i*m + j] * p[j];
    }
}
void mvt(I n, double* A, double* x1, double* x2, double* y1, double* y2) {
#pragma omp parallel for
    for (I i = 0; i < n; ++i)
        for (I j = 0; j < n; ++j) x1[i] += A[i*n + j] * y1[j];
#pragma omp parallel for
    for (I i = 0; i < n; ++i)
        for (I j = 0; j < n; ++j) x2[i] += A[j*n + i] * y2[j];
}
void two_mm_acc(I ni, I nj, I nk, I nl, double alpha, double beta, double* A, double* B, double* C, double* D,
                double* T) {
#pragma omp parallel for
    for (I i = 0; i < ni; ++i)
        for (I j = 0; j < nj; ++j) {
            double acc = 0.0;
            for (I k = 0; k < nk; ++k) acc += alpha * A[i*nk + k] * B[k*nj + j];
            T[i*nj + j] = acc;
        }
#pragma omp parallel for
    for (I i = 0; i < ni; ++i)
        for (I j = 0; j < nl; ++j) {
            double acc = beta * D[i*nl + j];
            for (I k = 0; k < nj; ++k) acc += T[i*nj + k] * C[k*nl + j];
            D[i*nl + j] = acc;
        }
}
void atax_acc(I m, I n, double* A, double* x, double* y, double* t) {
#pragma omp parallel for
    for (I i = 0; i < m; ++i) {
        double acc = 0.0;
        for (I j = 0; j < n; ++j) acc += A[i*n + j] * x[j];
        t[i] = acc;
    }
#pragma omp parallel for
    for (I j = 0; j < n; ++j) {
        double acc = 0.0;
        for (I i = 0; i < m; ++i) acc += A[i*n + j] * t[i];
        y[j] = acc;
    }
}
void bicg_acc(I n, I m, double* A, double* r, double* p, double* s, double* q) {
#pragma omp parallel for
    for (I j = 0; j < m; ++j) {
        double acc = 0.0;
        for (I i = 0; i < n; ++i) acc += A[i*m + j] * r[i];
        s[j] = acc;
    }
#pragma omp parallel for
    for (I i = 0; i < n; ++i) {
        double acc = 0.0;
        for (I j = 0; j < m; ++j) acc += A[i*m + j] * p[j];
        q[i] = acc;
    }
}
void mvt_acc(I n, double* A, double* x1, double* x2, double* y1, double* y2) {
#pragma omp parallel for
    for (I i = 0; i < n; ++i) {
        double acc = x1[i];
        for (I j = 0; j < n; ++j) acc += A[i*n + j] * y1[j];
        x1[i] = acc;
    }
#pragma omp parallel for
    for (I i = 0; i < n; ++i) {
        double acc = x2[i];
        for (I j = 0; j < n; ++j) acc += A[j*n + i] * y2[j];
        x2[i] = acc;
    }
}
void covariance_acc(I n, I m, double scale, double count, double* data, double* mean, double* cov) {
#pragma omp parallel for
    for (I j = 0; j < m; ++j) {
        double acc = 0.0;
        for (I i = 0; i < n; ++i) acc += data[i*m + j];
        mean[j] = acc / count;
    }
#pragma omp parallel for
    for (I i = 0; i < n; ++i)
        for (I j = 0; j < m; ++j) data[i*m + j] -= mean[j];
#pragma omp parallel for
    for (I i = 0; i < m; ++i)
        for (I j = 0; j < m; ++j) {
            double acc = 0.0;
            for (I k = 0; k < n; ++k) acc += data[k*m + i] * data[k*m + j];
            cov[i*m + j] = acc * scale;
        }
}
static void jacobi_step(I n, const double* s, double* d) {
#pragma omp parallel for
    for (I i = 1; i < n - 1; ++i)
        for (I j = 1; j < n - 1; ++j)
            d[i*n + j] = 0.2 * (s[i*n + j] + s[i*n + j - 1] + s[i*n + j + 1] + s[(i + 1)*n + j] + s[(i - 1)*n + j]);
}
void jacobi_2d(I n, I steps, double* A, double* B) {
    for (I t = 0; t < steps; ++t) {
        jacobi_step(n, A, B);
        jacobi_step(n, B, A);
    }
}
static void heat_step(I n, const double* s, double* d) {
#pragma omp parallel for
    for (I i = 1; i < n - 1; ++i)
        for (I j = 1; j < n - 1; ++j)
            for (I k = 1; k < n - 1; ++k) {
                I c = (i*n + j)*n + k;
                d[c] = 0.125 * (s[c - n*n] + s[c + n*n] + s[c - n] + s[c + n] + s[c - 1] + s[c + 1]) + 0.25 * s[c];
            }
}
void heat_3d(I n, I steps, double* A, double* B) {
    for (I t = 0; t < steps; ++t) {
        heat_step(n, A, B);
        heat_step(n, B, A);
    }
}
void covariance(I n, I m, double scale, double count, double* data, double* mean, double* cov) {
#pragma omp parallel for
    for (I j = 0; j < m; ++j) {
        mean[j] = 0.0;
        for (I i = 0; i < n; ++i) mean[j] += data[i*m + j];
        mean[j] /= count;
    }
#pragma omp parallel for
    for (I i = 0; i < n; ++i)
        for (I j = 0; j < m; ++j) data[i*m + j] -= mean[j];
#pragma omp parallel for
    for (I i = 0; i < m; ++i)
        for (I j = 0; j < m; ++j) {
            cov[i*m + j] = 0.0;
            for (I k = 0; k < n; ++k) cov[i*m + j] += data[k*m + i] * data[k*m + j];
            cov[i*m + j] *= scale;
        }
}
void softmax(I n, double* A, double* B) {
#pragma omp parallel for
    for (I i = 0; i < n; ++i) {
        double top = A[i*n];
        for (I j = 0; j < n; ++j) top = std::fmax(top, A[i*n + j]);
        double total = 0.0;
        for (I j = 0; j < n; ++j) {
            double e = std::exp(A[i*n + j] - top);
            B[i*n + j] = e;
            total += e;
        }
        for (I j = 0; j < n; ++j) B[i*n + j] /= total;
    }
}
void layernorm(I n, double count, double eps, double* A, double* B) {
#pragma omp parallel for
    for (I i = 0; i < n; ++i) {
        double total = 0.0;
        for (I j = 0; j < n; ++j) total += A[i*n + j];
        double mean = total / count, var = 0.0;
        for (I j = 0; j < n; ++j) var += (A[i*n + j] - mean) * (A[i*n + j] - mean);
        double inv = 1.0 / std::sqrt(var / count + eps);
        for (I j = 0; j < n; ++j) B[i*n + j] = (A[i*n + j] - mean) * inv;
    }
}
void conv2d(I n, I c, I images, double* A, double* W, double* B) {
#pragma omp parallel for
    for (I b = 0; b < images; ++b)
        for (I o = 0; o < c; ++o)
            for (I h = 0; h < n; ++h)
                for (I w = 0; w < n; ++w) {
                    double acc = 0.0;
                    for (I ci = 0; ci < c; ++ci)
                        for (I kh = 0; kh < 3; ++kh)
                            for (I kw = 0; kw < 3; ++kw)
                                acc += A[((b*c + ci)*(n + 2) + h + kh)*(n + 2) + w + kw] * W[((o*c + ci)*3 + kh)*3 + kw];
                    B[((b*c + o)*n + h)*n + w] = acc;
                }
}
void mvt_poly(I n, double* A, double* x1, double* x2, double* y1, double* y2) {
#pragma omp parallel for
    for (I i = 0; i < n; ++i) {
        double acc1 = x1[i];
        for (I j1 = 0; j1 < n; ++j1) acc1 += A[i*n + j1] * y1[j1];
        x1[i] = acc1;
    }
#pragma omp parallel for
    for (I i = 0; i < n; ++i) {
        double acc2 = x2[i];
        for (I j2 = 0; j2 < n; ++j2) acc2 += A[j2*n + i] * y2[j2];
        x2[i] = acc2;
    }
}
static void column_means(I n, I m, double count, const double* data, double* mean) {
#pragma omp parallel for
    for (I j = 0; j < m; ++j) {
        double acc = 0.0;
        for (I i = 0; i < n; ++i) acc += data[i*m + j];
        mean[j] = acc / count;
    }
}
void covariance_poly(I n, I m, double count, double div, double* data, double* mean, double* cov) {
    column_means(n, m, count, data, mean);
#pragma omp parallel for
    for (I i = 0; i < n; ++i)
        for (I j = 0; j < m; ++j) data[i*m + j] -= mean[j];
#pragma omp parallel for
    for (I i = 0; i < m; ++i)
        for (I j = i; j < m; ++j) {
            double acc = 0.0;
            for (I k = 0; k < n; ++k) acc += data[k*m + i] * data[k*m + j];
            double c = acc / div;
            cov[i*m + j] = c;
            cov[j*m + i] = c;
        }
}
void correlation(I n, I m, double count, double eps, double root_n, double* data, double* mean, double* stddev,
                 double* corr) {
    column_means(n, m, count, data, mean);
#pragma omp parallel for
    for (I j = 0; j < m; ++j) {
        double acc = 0.0;
        for (I i = 0; i < n; ++i) acc += (data[i*m + j] - mean[j]) * (data[i*m + j] - mean[j]);
        double s = std::sqrt(acc / count);
        stddev[j] = s <= eps ? 1.0 : s;
    }
#pragma omp parallel for
    for (I i = 0; i < n; ++i)
        for (I j = 0; j < m; ++j) data[i*m + j] = (data[i*m + j] - mean[j]) / (root_n * stddev[j]);
#pragma omp parallel for
    for (I i = 0; i < m - 1; ++i) {
        corr[i*m + i] = 1.0;
        for (I j = i + 1; j < m; ++j) {
            double acc = 0.0;
            for (I k = 0; k < n; ++k) acc += data[k*m + i] * data[k*m + j];
            corr[i*m + j] = acc;
            corr[j*m + i] = acc;
        }
    }
    corr[(m - 1)*m + m - 1] = 1.0;
}
void syrk(I n, I m, double alpha, double beta, double* A, double* C) {
#pragma omp parallel for
    for (I i = 0; i < n; ++i) {
        for (I j = 0; j <= i; ++j) C[i*n + j] *= beta;
        for (I k = 0; k < m; ++k) {
            double t = alpha * A[i*m + k];
            for (I j = 0; j <= i; ++j) C[i*n + j] += t * A[j*m + k];
        }
    }
}
void colsum(I n, I m, double* A, double* y) {
#pragma omp parallel for
    for (I j = 0; j < m; ++j) {
        double acc = 0.0;
        for (I i = 0; i < n; ++i) acc += A[i*m + j];
        y[j] = acc;
    }
}
#define COLSUM_CONSTANT(W)                                          \
    void colsum_c##W(I n, double* A, double* y) {                   \
        _Pragma("omp parallel for")                                 \
        for (I j = 0; j < W; ++j) {                                 \
            double acc = 0.0;                                       \
            for (I i = 0; i < n; ++i) acc += A[i*W + j];            \
            y[j] = acc;                                             \
        }                                                           \
    }
COLSUM_CONSTANT(2)
COLSUM_CONSTANT(3)
COLSUM_CONSTANT(4)
COLSUM_CONSTANT(8)
static inline I imax(I a, I b) { return a < b ? b : a; }
static inline I imin(I a, I b) { return b < a ? b : a; }
#define COLUMN_EXTREMUM(NAME, T, PICK)                              \
    void NAME(I n, I m, T* A, T* y) {                               \
        _Pragma("omp parallel for")                                 \
        for (I j = 0; j < m; ++j) {                                 \
            T acc = A[j];                                           \
            for (I i = 0; i < n; ++i) acc = PICK(acc, A[i*m + j]);  \
            y[j] = acc;                                             \
        }                                                           \
    }
COLUMN_EXTREMUM(colmax, double, std::fmax)
COLUMN_EXTREMUM(colmin, double, std::fmin)
COLUMN_EXTREMUM(colmax_i64, I, imax)
COLUMN_EXTREMUM(colmin_i64, I, imin)
void xtw(I n, I m, double* X, double* w, double* y) {
#pragma omp parallel for
    for (I j = 0; j < m; ++j) {
        double acc = 0.0;
        for (I i = 0; i < n; ++i) acc += X[i*m + j] * w[i];
        y[j] = acc;
    }
}
}
"""


def later(call):
    """The fastest of REPEATS timings of the call; a call quicker than SHORT is timed REPEATS times as
    often as fit in ROUND seconds, each call on its own (a round of calls would count every time a thread
    was descheduled on a busy machine), and the fastest call taken."""
    probes = [timed(call) for _ in range(3)]
    once = min(probes)
    if once >= SHORT:
        return min(probes + [timed(call) for _ in range(REPEATS - 3)])
    calls = REPEATS * max(1, int(ROUND / max(once, 1e-7)))
    return min(probes + [timed(call) for _ in range(calls)])


def hand_written(folder):
    source = Path(folder) / "hand.cpp"
    source.write_text(HAND_WRITTEN)
    library = Path(folder) / "libhand.so"
    subprocess.run([COMPILER, *OPENMP_OPTIONS, "-shared", str(source), "-o", str(library), "-lm"], check=True)
    return ctypes.CDLL(str(library))


def c_arguments(arguments):
    """The arguments of a hand-written kernel: ints as int64, floats as double, arrays by the address of
    their data (the caller keeps the arrays)."""
    converted = []
    for a in arguments:
        if isinstance(a, np.ndarray):
            assert a.dtype in (np.float64, np.int64) and a.flags.c_contiguous
            converted.append(ctypes.c_void_p(a.ctypes.data))
        elif isinstance(a, float):
            converted.append(ctypes.c_double(a))
        else:
            converted.append(ctypes.c_int64(a))
    return converted


def numba_kernels():
    import numba
    jit = numba.njit(parallel=True, cache=False)
    prange = numba.prange

    def gemm(n, alpha, beta, A, B, C):
        for i in prange(n):
            for j in range(n):
                C[i, j] *= beta
            for k in range(n):
                t = alpha * A[i, k]
                for j in range(n):
                    C[i, j] += t * B[k, j]

    def two_mm(ni, nj, nk, nl, alpha, beta, A, B, C, D, T):
        for i in prange(ni):
            for j in range(nj):
                T[i, j] = 0.0
                for k in range(nk):
                    T[i, j] += alpha * A[i, k] * B[k, j]
        for i in prange(ni):
            for j in range(nl):
                D[i, j] *= beta
                for k in range(nj):
                    D[i, j] += T[i, k] * C[k, j]

    def atax(m, n, A, x, y, t):
        for i in prange(m):
            t[i] = 0.0
            for j in range(n):
                t[i] += A[i, j] * x[j]
        for j in prange(n):
            y[j] = 0.0
            for i in range(m):
                y[j] += A[i, j] * t[i]

    def bicg(n, m, A, r, p, s, q):
        for j in prange(m):
            s[j] = 0.0
            for i in range(n):
                s[j] += A[i, j] * r[i]
        for i in prange(n):
            q[i] = 0.0
            for j in range(m):
                q[i] += A[i, j] * p[j]

    def mvt(n, A, x1, x2, y1, y2):
        for i in prange(n):
            for j in range(n):
                x1[i] += A[i, j] * y1[j]
        for i in prange(n):
            for j in range(n):
                x2[i] += A[j, i] * y2[j]

    def two_mm_acc(ni, nj, nk, nl, alpha, beta, A, B, C, D, T):
        for i in prange(ni):
            for j in range(nj):
                acc = 0.0
                for k in range(nk):
                    acc += alpha * A[i, k] * B[k, j]
                T[i, j] = acc
        for i in prange(ni):
            for j in range(nl):
                acc = beta * D[i, j]
                for k in range(nj):
                    acc += T[i, k] * C[k, j]
                D[i, j] = acc

    def atax_acc(m, n, A, x, y, t):
        for i in prange(m):
            acc = 0.0
            for j in range(n):
                acc += A[i, j] * x[j]
            t[i] = acc
        for j in prange(n):
            acc = 0.0
            for i in range(m):
                acc += A[i, j] * t[i]
            y[j] = acc

    def bicg_acc(n, m, A, r, p, s, q):
        for j in prange(m):
            acc = 0.0
            for i in range(n):
                acc += A[i, j] * r[i]
            s[j] = acc
        for i in prange(n):
            acc = 0.0
            for j in range(m):
                acc += A[i, j] * p[j]
            q[i] = acc

    def mvt_acc(n, A, x1, x2, y1, y2):
        for i in prange(n):
            acc = x1[i]
            for j in range(n):
                acc += A[i, j] * y1[j]
            x1[i] = acc
        for i in prange(n):
            acc = x2[i]
            for j in range(n):
                acc += A[j, i] * y2[j]
            x2[i] = acc

    def covariance_acc(n, m, scale, count, data, mean, cov):
        for j in prange(m):
            acc = 0.0
            for i in range(n):
                acc += data[i, j]
            mean[j] = acc / count
        for i in prange(n):
            for j in range(m):
                data[i, j] -= mean[j]
        for i in prange(m):
            for j in range(m):
                acc = 0.0
                for k in range(n):
                    acc += data[k, i] * data[k, j]
                cov[i, j] = acc * scale

    def jacobi_2d(n, steps, A, B):
        for _ in range(steps):
            for i in prange(1, n - 1):
                for j in range(1, n - 1):
                    B[i, j] = 0.2 * (A[i, j] + A[i, j - 1] + A[i, j + 1] + A[i + 1, j] + A[i - 1, j])
            for i in prange(1, n - 1):
                for j in range(1, n - 1):
                    A[i, j] = 0.2 * (B[i, j] + B[i, j - 1] + B[i, j + 1] + B[i + 1, j] + B[i - 1, j])

    def heat_3d(n, steps, A, B):
        for _ in range(steps):
            for i in prange(1, n - 1):
                for j in range(1, n - 1):
                    for k in range(1, n - 1):
                        B[i, j, k] = 0.125 * (A[i - 1, j, k] + A[i + 1, j, k] + A[i, j - 1, k] + A[i, j + 1, k]
                                              + A[i, j, k - 1] + A[i, j, k + 1]) + 0.25 * A[i, j, k]
            for i in prange(1, n - 1):
                for j in range(1, n - 1):
                    for k in range(1, n - 1):
                        A[i, j, k] = 0.125 * (B[i - 1, j, k] + B[i + 1, j, k] + B[i, j - 1, k] + B[i, j + 1, k]
                                              + B[i, j, k - 1] + B[i, j, k + 1]) + 0.25 * B[i, j, k]

    def covariance(n, m, scale, count, data, mean, cov):
        for j in prange(m):
            mean[j] = 0.0
            for i in range(n):
                mean[j] += data[i, j]
            mean[j] /= count
        for i in prange(n):
            for j in range(m):
                data[i, j] -= mean[j]
        for i in prange(m):
            for j in range(m):
                cov[i, j] = 0.0
                for k in range(n):
                    cov[i, j] += data[k, i] * data[k, j]
                cov[i, j] *= scale

    def softmax(n, A, B):
        for i in prange(n):
            top = A[i, 0]
            for j in range(n):
                top = max(top, A[i, j])
            total = 0.0
            for j in range(n):
                e = math.exp(A[i, j] - top)
                B[i, j] = e
                total += e
            for j in range(n):
                B[i, j] /= total

    def layernorm(n, count, eps, A, B):
        for i in prange(n):
            total = 0.0
            for j in range(n):
                total += A[i, j]
            mean = total / count
            var = 0.0
            for j in range(n):
                var += (A[i, j] - mean) * (A[i, j] - mean)
            inv = 1.0 / math.sqrt(var / count + eps)
            for j in range(n):
                B[i, j] = (A[i, j] - mean) * inv

    def conv2d(n, c, images, A, W, B):
        for b in prange(images):
            for o in range(c):
                for h in range(n):
                    for w in range(n):
                        acc = 0.0
                        for ci in range(c):
                            for kh in range(3):
                                for kw in range(3):
                                    acc += A[b, ci, h + kh, w + kw] * W[o, ci, kh, kw]
                        B[b, o, h, w] = acc

    def mvt_poly(n, A, x1, x2, y1, y2):
        for i in prange(n):
            acc1 = x1[i]
            for j1 in range(n):
                acc1 += A[i, j1] * y1[j1]
            x1[i] = acc1
        for i in prange(n):
            acc2 = x2[i]
            for j2 in range(n):
                acc2 += A[j2, i] * y2[j2]
            x2[i] = acc2

    def covariance_poly(n, m, count, div, data, mean, cov):
        for j in prange(m):
            acc = 0.0
            for i in range(n):
                acc += data[i, j]
            mean[j] = acc / count
        for i in prange(n):
            for j in range(m):
                data[i, j] -= mean[j]
        for i in prange(m):
            for j in range(i, m):
                acc = 0.0
                for k in range(n):
                    acc += data[k, i] * data[k, j]
                c = acc / div
                cov[i, j] = c
                cov[j, i] = c

    def correlation(n, m, count, eps, root_n, data, mean, stddev, corr):
        for j in prange(m):
            acc = 0.0
            for i in range(n):
                acc += data[i, j]
            mean[j] = acc / count
        for j in prange(m):
            acc = 0.0
            for i in range(n):
                acc += (data[i, j] - mean[j]) * (data[i, j] - mean[j])
            s = math.sqrt(acc / count)
            stddev[j] = 1.0 if s <= eps else s
        for i in prange(n):
            for j in range(m):
                data[i, j] = (data[i, j] - mean[j]) / (root_n * stddev[j])
        for i in prange(m - 1):
            corr[i, i] = 1.0
            for j in range(i + 1, m):
                acc = 0.0
                for k in range(n):
                    acc += data[k, i] * data[k, j]
                corr[i, j] = acc
                corr[j, i] = acc
        corr[m - 1, m - 1] = 1.0

    def syrk(n, m, alpha, beta, A, C):
        for i in prange(n):
            for j in range(i + 1):
                C[i, j] *= beta
            for k in range(m):
                t = alpha * A[i, k]
                for j in range(i + 1):
                    C[i, j] += t * A[j, k]

    def colsum(n, m, A, y):
        for j in prange(m):
            acc = 0.0
            for i in range(n):
                acc += A[i, j]
            y[j] = acc

    def colsum_constant(width):
        # The width is a constant of the compiled function, as it is of the program: a closure's integer.
        def f(n, A, y):
            for j in prange(width):
                acc = 0.0
                for i in range(n):
                    acc += A[i, j]
                y[j] = acc

        f.__name__ = f"colsum_c{width}"
        return f

    def column_extremum(name):
        pick = max if EXTREMA[name][2] == "max" else min

        def f(n, m, A, y):
            for j in prange(m):
                acc = A[0, j]
                for i in range(n):
                    acc = pick(acc, A[i, j])
                y[j] = acc

        f.__name__ = name
        return f

    def xtw(n, m, X, w, y):
        for j in prange(m):
            acc = 0.0
            for i in range(n):
                acc += X[i, j] * w[i]
            y[j] = acc

    return {f.__name__: jit(f) for f in (gemm, two_mm, atax, bicg, mvt, jacobi_2d, heat_3d, covariance, softmax,
                                          layernorm, conv2d, two_mm_acc, atax_acc, bicg_acc, mvt_acc,
                                          covariance_acc, mvt_poly, covariance_poly, correlation, syrk, colsum,
                                          xtw, *(colsum_constant(width) for width in NARROW),
                                          *(column_extremum(name) for name in EXTREMA))}


# ---- NumPy -------------------------------------------------------------------------------------------

def np_stencil(A, B, steps, step):
    for _ in range(steps):
        step(A, B)
        step(B, A)


def np_jacobi(s, d):
    d[1:-1, 1:-1] = 0.2 * (s[1:-1, 1:-1] + s[1:-1, :-2] + s[1:-1, 2:] + s[2:, 1:-1] + s[:-2, 1:-1])


def np_heat(s, d):
    d[1:-1, 1:-1, 1:-1] = 0.125 * (s[:-2, 1:-1, 1:-1] + s[2:, 1:-1, 1:-1] + s[1:-1, :-2, 1:-1] + s[1:-1, 2:, 1:-1]
                                   + s[1:-1, 1:-1, :-2] + s[1:-1, 1:-1, 2:]) + 0.25 * s[1:-1, 1:-1, 1:-1]


def np_covariance(d):
    d["mean"][:] = d["data"].mean(axis=0)
    d["data"] -= d["mean"]
    np.matmul(d["data"].T, d["data"], out=d["cov"])
    d["cov"] *= d["scale"]


def np_softmax(d):
    e = np.exp(d["A"] - d["A"].max(axis=1, keepdims=True))
    d["B"][:] = e / e.sum(axis=1, keepdims=True)


def np_layernorm(d):
    A = d["A"]
    mean = A.mean(axis=1, keepdims=True)
    d["B"][:] = (A - mean) / np.sqrt(((A - mean) ** 2).mean(axis=1, keepdims=True) + d["eps"])


def np_conv(d):
    A, W, B = d["A"], d["W"], d["B"]
    n = B.shape[2]
    B[:] = 0.0
    for kh in range(3):
        for kw in range(3):
            B += np.einsum("bchw,oc->bohw", A[:, :, kh:kh + n, kw:kw + n], W[:, :, kh, kw], optimize=True)


def np_correlation(d):
    data = d["data"]
    d["mean"][:] = data.mean(axis=0)
    deviation = np.sqrt(((data - d["mean"]) ** 2).mean(axis=0))
    deviation[deviation <= d["eps"]] = 1.0
    d["stddev"][:] = deviation
    data -= d["mean"]
    data /= d["root_n"] * deviation
    np.matmul(data.T, data, out=d["corr"])
    np.fill_diagonal(d["corr"], 1.0)


def np_syrk(d):
    lower = np.tril(np.ones(d["C"].shape, dtype=bool))
    d["C"][lower] = d["beta"] * d["C"][lower] + d["alpha"] * (d["A"] @ d["A"].T)[lower]


def np_column_sums(d):
    d["A"].sum(axis=0, out=d["y"])


def np_column_extremum(pick):
    def call(d):
        (np.max if pick == "max" else np.min)(d["A"], axis=0, out=d["y"])
    return call


# The widths of the column maxima and minima.
EXTREMA_WIDTHS = (2, 3, 4)
# The widths of the narrow column sums; their rows; the short-wide column sum's rows and columns.
NARROW = (2, 3, 4, 8)
n_narrow = 4_000_000
WIDE = (8, 1_000_000)
ATAX, BICG, MVT = ["m", "n", "A", "x", "y", "t"], ["n", "m", "A", "r", "p", "s", "q"], ["n", "A", "x1", "x2", "y1", "y2"]
COVARIANCE = ["n", "m", "scale", "count", "data", "mean", "cov"]
# The group of a kernel: the eleven of the suite, their scalar-accumulator twins, the shapes added.
SUITE, TWIN, ADDED = "suite", "twin", "added"
ACC = "-acc"
# The width of the kernel column.
NAME = 16


class Kernel:
    """A kernel: its program, fresh inputs (a dict, arrays in their NumPy shapes), the argument names in
    call order, NumPy's form on the dict, which arrays are compared, and its group."""

    def __init__(self, name, build, inputs, arguments, numpy_call, results, group=None):
        self.name, self.build, self.inputs, self.arguments = name, build, inputs, arguments
        self.numpy_call, self.results = numpy_call, results
        self.group = group or (TWIN if name.endswith(ACC) else SUITE)

    def values(self, d, flat):
        return [d[a].reshape(-1) if flat and isinstance(d[a], np.ndarray) else d[a] for a in self.arguments]


def kernels():
    rng = np.random.default_rng(0)
    n_mm, n_jac, n_heat, steps, n_rows = 1000, 2000, 160, 10, 2048
    ni, nj, nk, nl = 1000, 1100, 1200, 1300
    # atax's A is m_mv x n_mv, bicg's n_mv x m_mv, mvt's n_mvt x n_mvt; covariance's data n_cov x m_cov.
    m_mv, n_mv, n_mvt, n_cov, m_cov = 12000, 14000, 13000, 1800, 1600
    conv_n, conv_c, images = 56, 32, 4
    n_syrk, m_syrk = 1200, 1000

    def mm(n, *names):
        return {name: rng.random((n, n)) for name in names}

    def gemm_inputs():
        return {"n": n_mm, "alpha": 1.5, "beta": 1.2, **mm(n_mm, "A", "B", "C")}

    def two_mm_inputs():
        return {"ni": ni, "nj": nj, "nk": nk, "nl": nl, "alpha": 1.5, "beta": 1.2, "A": rng.random((ni, nk)),
                "B": rng.random((nk, nj)), "C": rng.random((nj, nl)), "D": rng.random((ni, nl)),
                "T": np.zeros((ni, nj))}

    def atax_inputs(m=m_mv, n=n_mv):
        return lambda: {"m": m, "n": n, "A": rng.random((m, n)), "x": rng.random(n), "y": rng.random(n),
                        "t": rng.random(m)}

    def bicg_inputs(n=n_mv, m=m_mv):
        return lambda: {"n": n, "m": m, "A": rng.random((n, m)), "r": rng.random(n), "p": rng.random(m),
                        "s": rng.random(m), "q": rng.random(n)}

    def mvt_inputs(n=n_mvt):
        return lambda: {"n": n, "A": rng.random((n, n)), **{v: rng.random(n) for v in ("x1", "x2", "y1", "y2")}}

    def grid_inputs(n, dims):
        def make():
            A = rng.random((n,) * dims)
            return {"n": n, "steps": steps, "A": A, "B": A.copy()}
        return make

    def cov_inputs(n=n_cov, m=m_cov):
        return lambda: {"n": n, "m": m, "scale": 1.0 / (n - 1), "div": float(n - 1), "count": float(n),
                        "data": rng.random((n, m)), "mean": np.zeros(m), "cov": np.zeros((m, m))}

    def corr_inputs():
        return {"n": n_cov, "m": m_cov, "count": float(n_cov), "eps": 0.1, "root_n": math.sqrt(n_cov),
                "data": rng.random((n_cov, m_cov)), "mean": np.zeros(m_cov), "stddev": np.zeros(m_cov),
                "corr": np.zeros((m_cov, m_cov))}

    def syrk_inputs():
        return {"n": n_syrk, "m": m_syrk, "alpha": 1.5, "beta": 1.2, "A": rng.random((n_syrk, m_syrk)),
                "C": rng.random((n_syrk, n_syrk))}

    def columns_inputs(n, m, constant=False):
        def make():
            d = {"n": n, "A": rng.random((n, m)), "y": np.zeros(m)}
            return d if constant else {"m": m, **d}
        return make

    def extrema_inputs(n, m, element):
        def make():
            if element == INT64:
                A = rng.integers(-2**62, 2**62, (n, m), dtype=np.int64)
            else:
                A = rng.standard_normal((n, m))
            return {"n": n, "m": m, "A": A, "y": np.zeros(m, A.dtype)}
        return make

    def xtw_inputs():
        return {"n": n_narrow, "m": 3, "X": rng.random((n_narrow, 3)), "w": rng.random(n_narrow), "y": np.zeros(3)}

    def rows_inputs(*scalars):
        return lambda: {"n": n_rows, **dict(scalars), "A": rng.normal(size=(n_rows, n_rows)),
                        "B": np.zeros((n_rows, n_rows))}

    def conv_inputs():
        return {"n": conv_n, "c": conv_c, "images": images,
                "A": rng.random((images, conv_c, conv_n + 2, conv_n + 2)), "W": rng.random((conv_c, conv_c, 3, 3)),
                "B": np.zeros((images, conv_c, conv_n, conv_n))}

    def gemm_np(d):
        d["C"] *= d["beta"]
        d["C"] += d["alpha"] * (d["A"] @ d["B"])

    def two_mm_np(d):
        np.matmul(d["alpha"] * d["A"], d["B"], out=d["T"])
        d["D"] *= d["beta"]
        d["D"] += d["T"] @ d["C"]

    def atax_np(d):
        np.matmul(d["A"], d["x"], out=d["t"])
        np.matmul(d["A"].T, d["t"], out=d["y"])

    def bicg_np(d):
        np.matmul(d["r"], d["A"], out=d["s"])
        np.matmul(d["A"], d["p"], out=d["q"])

    def mvt_np(d):
        d["x1"] += d["A"] @ d["y1"]
        d["x2"] += d["A"].T @ d["y2"]

    return [
        Kernel("gemm", gemm, gemm_inputs, ["n", "alpha", "beta", "A", "B", "C"], gemm_np, ["C"]),
        Kernel("2mm", two_mm, two_mm_inputs, ["ni", "nj", "nk", "nl", "alpha", "beta", "A", "B", "C", "D", "T"],
               two_mm_np, ["D"]),
        Kernel("atax", atax, atax_inputs(), ATAX, atax_np, ["y"]),
        Kernel("bicg", bicg, bicg_inputs(), BICG, bicg_np, ["s", "q"]),
        Kernel("mvt", mvt, mvt_inputs(), MVT, mvt_np, ["x1", "x2"]),
        Kernel("jacobi-2d", jacobi_2d, grid_inputs(n_jac, 2), ["n", "steps", "A", "B"],
               lambda d: np_stencil(d["A"], d["B"], d["steps"], np_jacobi), ["A"]),
        Kernel("heat-3d", heat_3d, grid_inputs(n_heat, 3), ["n", "steps", "A", "B"],
               lambda d: np_stencil(d["A"], d["B"], d["steps"], np_heat), ["A"]),
        Kernel("covariance", covariance, cov_inputs(), COVARIANCE, np_covariance, ["cov"]),
        Kernel("softmax", softmax, rows_inputs(), ["n", "A", "B"], np_softmax, ["B"]),
        Kernel("layernorm", layernorm, rows_inputs(("count", float(n_rows)), ("eps", 1e-5)),
               ["n", "count", "eps", "A", "B"], np_layernorm, ["B"]),
        Kernel("conv2d", conv2d, conv_inputs, ["n", "c", "images", "A", "W", "B"], np_conv, ["B"]),
        Kernel("2mm-acc", two_mm_acc, two_mm_inputs, ["ni", "nj", "nk", "nl", "alpha", "beta", "A", "B", "C", "D",
                                                      "T"], two_mm_np, ["D"]),
        Kernel("atax-acc", atax_acc, atax_inputs(), ATAX, atax_np, ["y"]),
        Kernel("bicg-acc", bicg_acc, bicg_inputs(), BICG, bicg_np, ["s", "q"]),
        Kernel("mvt-acc", mvt_acc, mvt_inputs(), MVT, mvt_np, ["x1", "x2"]),
        Kernel("covariance-acc", covariance_acc, cov_inputs(), COVARIANCE, np_covariance, ["cov"]),
        # The shapes added to the suite: PolyBench's own loops, narrow and short-wide column sums, small sizes.
        Kernel("mvt-poly", mvt_poly, mvt_inputs(), MVT, mvt_np, ["x1", "x2"], ADDED),
        Kernel("covariance-poly", covariance_poly, cov_inputs(), ["n", "m", "count", "div", "data", "mean", "cov"],
               np_covariance, ["cov"], ADDED),
        Kernel("correlation", correlation, corr_inputs,
               ["n", "m", "count", "eps", "root_n", "data", "mean", "stddev", "corr"], np_correlation, ["corr"], ADDED),
        Kernel("syrk", syrk, syrk_inputs, ["n", "m", "alpha", "beta", "A", "C"], np_syrk, ["C"], ADDED),
        *(Kernel(f"colsum-{width}", column_sum_builder(), columns_inputs(n_narrow, width), ["n", "m", "A", "y"],
                 np_column_sums, ["y"], ADDED) for width in NARROW),
        *(Kernel(f"colsum-{width}c", column_sum_builder(width), columns_inputs(n_narrow, width, True),
                 ["n", "A", "y"], np_column_sums, ["y"], ADDED) for width in NARROW),
        *(Kernel(f"{name.replace('_i64', '')}-{width}{'-i64' if element == INT64 else ''}",
                 column_extremum_builder(name), extrema_inputs(n_narrow, width, element), ["n", "m", "A", "y"],
                 np_column_extremum(pick), ["y"], ADDED)
          for name, (element, _, pick) in EXTREMA.items() for width in EXTREMA_WIDTHS),
        Kernel("xtw-3", xtw, xtw_inputs, ["n", "m", "X", "w", "y"], lambda d: np.matmul(d["X"].T, d["w"], out=d["y"]),
               ["y"], ADDED),
        Kernel("colsum-wide", column_sum_builder(), columns_inputs(*WIDE), ["n", "m", "A", "y"], np_column_sums, ["y"],
               ADDED),
        Kernel("atax-64", atax, atax_inputs(64, 64), ATAX, atax_np, ["y"], ADDED),
        Kernel("bicg-64", bicg, bicg_inputs(64, 64), BICG, bicg_np, ["s", "q"], ADDED),
        Kernel("mvt-64", mvt, mvt_inputs(64), MVT, mvt_np, ["x1", "x2"], ADDED),
        Kernel("covariance-32", covariance, cov_inputs(32, 32), COVARIANCE, np_covariance, ["cov"], ADDED),
    ]


def copied(d):
    return {k: (v.copy() if isinstance(v, np.ndarray) else v) for k, v in d.items()}


def agrees(kernel, ours, reference):
    return all(np.allclose(ours[r], reference[r], rtol=1e-9, atol=1e-9) for r in kernel.results)


def run_ours(kernel, folder, normalize, run, data, expected):
    """First call and later calls of the scheduled program on the data, and whether it agrees with
    NumPy's results."""
    loaded = []

    def first_call():
        program = kernel.build()
        program.expand()
        program.simplify()
        if normalize:
            program.normalize()
        program.schedule("openmp", "")
        out = Path(folder) / f"{kernel.name}_{int(normalize)}_{run}"
        library = LoadedLibrary(program._compile(str(out), "openmp"))
        loaded.append((library, library.entry(program)))
        loaded[0][1](*kernel.values(data, True))

    first = timed(first_call)
    library, entry = loaded[0]
    ok = agrees(kernel, data, expected)
    # Later calls go straight to the C function with the arguments converted once (the entry checks each
    # call), so that the small kernels time their loops rather than the checks.
    values = kernel.values(data, True)
    converted = [p.convert(value) for p, value in zip(entry.parameters, values)]
    seconds = later(lambda: entry.function(*converted))
    library.close()
    return first, seconds, ok


def checked_c_call(kernel, hand, data, expected):
    function = getattr(hand, kernel.build.__name__)
    values = kernel.values(data, False)
    converted = c_arguments(values)
    function(*converted)
    ok = agrees(kernel, data, expected)
    return later(lambda: function(*converted)), ok


# The ratios of a row, each time of another over ours (above 1: ours is faster), the lead of the README
# order ("norm": ours with normalize) over ours without it (above 1: normalize made it faster), and
# NumPy's lead over norm (above 1: NumPy is faster).
RATIOS = ("Numba/ours", "Numba/norm", "C/ours", "C/norm", "ours/norm", "norm/NumPy")


def measure(kernel, folder, hand, numba_set, run):
    """One row: the times and the ratios of RATIOS. The inputs are made once and each contender works on
    a copy of them (copying is quicker than drawing the numbers again); the largest are over a gigabyte,
    so there is one copy at a time besides them."""
    inputs = kernel.inputs()
    reference = copied(inputs)
    kernel.numpy_call(reference)
    expected = {name: reference[name] for name in kernel.results}
    del reference
    ours_first, ours, ours_ok = run_ours(kernel, folder, False, run, copied(inputs), expected)
    norm_first, norm, norm_ok = run_ours(kernel, folder, True, run, copied(inputs), expected)
    # The OpenMP, OpenBLAS and Numba run times keep their threads spinning for a while after a call:
    # each contender starts once the last one's threads are asleep.
    time.sleep(SETTLE)
    c_seconds, c_ok = checked_c_call(kernel, hand, copied(inputs), expected)
    time.sleep(SETTLE)
    data = copied(inputs)
    numpy_seconds = later(lambda: kernel.numpy_call(data))
    del data
    time.sleep(SETTLE)
    numba_first = numba_seconds = math.nan
    if numba_set is not None:
        function = numba_set[kernel.build.__name__]
        values = kernel.values(copied(inputs), False)
        numba_first = timed(lambda: function(*values))
        numba_seconds = later(lambda: function(*values))
        del values
    time.sleep(SETTLE)
    ratios = {"Numba/ours": numba_seconds / ours, "Numba/norm": numba_seconds / norm, "C/ours": c_seconds / ours,
              "C/norm": c_seconds / norm, "ours/norm": ours / norm, "norm/NumPy": norm / numpy_seconds}
    print(f"{kernel.name:{NAME}} {ours_first:9.3f} {ours:9.5f} {norm_first:9.3f} {norm:9.5f} {numpy_seconds:9.5f}"
          f" {numba_first:9.3f} {numba_seconds:9.5f} {c_seconds:9.5f} {ratios['Numba/ours']:10.2f}"
          f" {ratios['Numba/norm']:10.2f} {ratios['C/ours']:7.2f} {ratios['C/norm']:7.2f} {ratios['ours/norm']:9.2f}"
          f"  {'yes' if ours_ok and norm_ok and c_ok else 'NO'}", flush=True)
    return ratios


def geometric_mean(values):
    return math.exp(sum(math.log(v) for v in values) / len(values))


def spread(values):
    ordered = sorted(values)
    middle = len(ordered) // 2
    median = ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2
    return f"{ordered[0]:6.2f} {median:6.2f} {ordered[-1]:6.2f}"


def forms(chosen):
    """The kernels of each form of the suite: as written ("element": the matrix-vector and product kernels
    accumulate into the element), and with the scalar-accumulator twins in place of those ("scalar");
    the kernels without a twin count in both. Then the shapes added ("added") and every kernel ("all")."""
    names = [kernel.name for kernel in chosen]
    group = {kernel.name: kernel.group for kernel in chosen}
    element = [name for name in names if group[name] == SUITE]
    scalar = [name + ACC if name + ACC in names else name for name in element]
    scalar += [name for name in names if group[name] == TWIN and name not in scalar]
    added = [name for name in names if group[name] == ADDED]
    return [(label, members) for label, members in (("element", element), ("scalar", scalar), ("added", added),
                                                    ("all", names)) if members]


def summary(chosen, rows, runs):
    """Minimum, median and maximum over the runs of every ratio of every kernel, and of the geometric
    means of the kernels' ratios (a run's mean over every kernel of the form that it measured)."""
    print(f"\nover {runs} run{'s' if runs > 1 else ''}: minimum, median and maximum of each ratio")
    header = f"{'kernel':{NAME}}" + "".join(f" {key:>20}" for key in RATIOS)
    print(header)
    print("-" * len(header))
    for kernel in chosen:
        print(f"{kernel.name:{NAME}}" + "".join(f" {spread([row[key] for row in rows[kernel.name]]):>20}"
                                               for key in RATIOS))
    for label, members in forms(chosen):
        means = [{key: geometric_mean([rows[name][run][key] for name in members]) for key in RATIOS}
                 for run in range(runs)]
        print(f"{'mean ' + label:{NAME}}" + "".join(f" {spread([mean[key] for mean in means]):>20}"
                                               for key in RATIOS) + f"  (geometric, {len(members)} kernels)")


def arguments(argv):
    runs, names = 5, []
    k = 0
    while k < len(argv):
        if argv[k] == "--runs" and k + 1 < len(argv):
            runs = int(argv[k + 1])
            k += 2
            continue
        names.append(argv[k])
        k += 1
    return max(runs, 1), set(names)


def main():
    runs, selected = arguments(sys.argv[1:])
    numba_set = None
    try:
        import numba
        numba.set_num_threads(min(THREADS, numba.config.NUMBA_NUM_THREADS))
        numba_set = numba_kernels()
    except ImportError:
        print("Numba is not installed (bench/e2e/setup installs it): its columns stay empty")
    chosen = [kernel for kernel in kernels() if not selected or kernel.name in selected]
    rows = {kernel.name: [] for kernel in chosen}
    header = (f"{'kernel':{NAME}} {'ours 1st':>9} {'ours':>9} {'norm 1st':>9} {'norm':>9} {'NumPy':>9} {'Numba 1st':>9}"
              f" {'Numba':>9} {'C':>9} {'Numba/ours':>10} {'Numba/norm':>10} {'C/ours':>7} {'C/norm':>7} {'ours/norm':>9}"
              f"  agrees")
    with tempfile.TemporaryDirectory(prefix="sched_bench_") as folder:
        hand = hand_written(folder)
        for run in range(runs):
            print(f"run {run + 1} of {runs}; threads: {THREADS}; CPUs: {len(os.sched_getaffinity(0))}; load average"
                  f" {os.getloadavg()[0]:.1f}; later calls: fastest of {REPEATS}")
            print(header)
            print("-" * len(header))
            for kernel in chosen:
                rows[kernel.name].append(measure(kernel, folder, hand, numba_set, run))
    print("(seconds; a ratio above 1 means ours is faster, ours/norm: normalize's lead, norm/NumPy: NumPy's lead"
          " over norm)")
    if chosen:
        summary(chosen, rows, runs)


if __name__ == "__main__":
    main()
