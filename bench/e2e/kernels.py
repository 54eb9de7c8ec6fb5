#!/usr/bin/python3
"""Whole kernels as a NumPy front end builds them (tensor statements on views, temporaries allocated and
freed around them), run through the optimisation methods in the front end's order (expand, simplify,
normalize, schedule) for "sequential" and "openmp", compiled, and timed against NumPy and Numba in the
same run: first call (building, the four methods, compilation and load, the call) apart from later calls
(the median of several). A second table splits the compile latency of each row into the four methods,
code generation, compilation and link.

    gemm        C = alpha A B + beta C, 500 x 500 doubles: matmul, two scalings and a sum
    2mm         D = alpha A B C + beta D, 400 x 400: two matmuls, then as gemm
    atax        y = A^T (A x), A 2000 x 2000: two matrix-vector products (the second on a transposed view)
    bicg        s = r A and q = A p, A 2000 x 2000
    mvt         x1' = x1 + A y1, x2' = x2 + A^T y2, A 2000 x 2000
    jacobi-2d   20 steps of the 5-point stencil on 500 x 500, B from A and A from B: per half-step four
                additions and a scaling on shifted views of the interior
    heat-3d     10 steps of the 7-point stencil on 60^3, ping-pong as jacobi-2d (six neighbours summed,
                then 0.125 sum + 0.25 centre)
    covariance  data 500 x 400: column means, centring (the means broadcast by stride 0; twice, since the
                matrix product takes no container as both operands), the product of the centred data's
                transpose with itself, scaled by 1 / (n - 1)
    softmax     over the rows of 1024 x 1024: one "ml::Softmax" node
    layernorm   over the rows of 1024 x 1024: mean, centring, variance, rsqrt and scaling, the row
                statistics broadcast by stride 0
    conv2d      N = 4, 32 to 32 channels of 28 x 28, kernel 3 x 3, pads 1: one "ml::Conv" node (im2col and
                one CBLAS GEMM per image)

The matrix products become CBLAS GEMM calls (the BLAS NumPy uses too); the openmp rows run the same code
with the OpenMP run-time linked, since no loop scheduler exists yet: every loop runs as the expansion
scheduled it ("SEQUENTIAL"). Numba's kernels are plain loop nests with prange over the outermost loop
(parallel=True for the OpenMP row).

Usage, from the source tree after scripts/setup and bench/e2e/setup:
    PYTHONPATH=build/python VEXO_BACKEND_COMPILER=clang++-22 taskset -c 0-5 /usr/bin/python3 bench/e2e/kernels.py
Kernel names as arguments run only those."""

import os
import re
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

from e2e_bench import REPEATS, later, load_numba, timed  # noqa: E402
from vexo import _krel as krel  # noqa: E402
from krel_testing.loaded_library import LoadedLibrary  # noqa: E402

F64 = krel.Scalar(krel.PrimitiveType.Double)
ARRAY = krel.Pointer(F64)
SCALAR = krel.Tensor(F64, [])
TARGETS = ("sequential", "openmp")
STAGES = ("expand", "simplify", "normalize", "schedule")


def tensor(shape, strides=None, offset=0):
    if strides is None:
        strides = [int(np.prod(shape[k + 1:], dtype=np.int64)) for k in range(len(shape))]
    return krel.Tensor(F64, [str(n) for n in shape], [str(s) for s in strides], str(offset))


def window(shape, starts, extents):
    """The view of a dense array of `shape` that starts at `starts` and has `extents`."""
    strides = [int(np.prod(shape[k + 1:], dtype=np.int64)) for k in range(len(shape))]
    return tensor(extents, strides, sum(s * t for s, t in zip(starts, strides)))


def transposed(rows, columns):
    """The transpose of a dense rows x columns matrix."""
    return tensor([columns, rows], [1, columns])


class FrontEnd:
    """A builder with the arguments in call order; temporaries are transient buffers, allocated where they
    are declared and freed by free_temporaries, as a front end emits NumPy's intermediate arrays."""

    def __init__(self, name):
        self.b = krel.StructuredKRELBuilder(name)
        self.name = name
        self.temporaries = []

    def arguments(self, *names):
        for name in names:
            self.b.add_container(name, ARRAY, True)

    def temporary(self, name, shape):
        self.b.add_container(name, ARRAY)
        self.b.add_malloc_block(name, str(8 * int(np.prod(shape))))
        self.temporaries.append(name)
        return name

    def free_temporaries(self):
        for name in reversed(self.temporaries):
            self.b.add_free_block(name)
        self.temporaries = []

    def scaled_sum(self, x, alpha, y, beta, out, shape):
        """out = alpha x + beta y"""
        t = tensor(shape)
        ax, by = self.temporary(f"{out}_ax", shape), self.temporary(f"{out}_by", shape)
        self.b.add_elementwise_op("mul", x, t, repr(alpha), SCALAR, ax, t)
        self.b.add_elementwise_op("mul", y, t, repr(beta), SCALAR, by, t)
        self.b.add_elementwise_op("add", ax, t, by, t, out, t)

    def done(self):
        self.free_temporaries()
        program = self.b.move()
        program.validate()
        return program


ALPHA, BETA = 1.5, 1.2


def gemm_program(name, n):
    f = FrontEnd(name)
    f.arguments("A", "B", "C", "C_out")
    product = f.temporary("AB", [n, n])
    f.b.add_matmul_op("A", tensor([n, n]), "B", tensor([n, n]), product, tensor([n, n]))
    f.scaled_sum(product, ALPHA, "C", BETA, "C_out", [n, n])
    return f.done()


def two_mm_program(name, n):
    f = FrontEnd(name)
    f.arguments("A", "B", "C", "D", "D_out")
    t = tensor([n, n])
    ab, abc = f.temporary("AB", [n, n]), f.temporary("ABC", [n, n])
    f.b.add_matmul_op("A", t, "B", t, ab, t)
    f.b.add_matmul_op(ab, t, "C", t, abc, t)
    f.scaled_sum(abc, ALPHA, "D", BETA, "D_out", [n, n])
    return f.done()


def atax_program(name, n):
    f = FrontEnd(name)
    f.arguments("A", "x", "y")
    ax = f.temporary("Ax", [n, 1])
    f.b.add_matmul_op("A", tensor([n, n]), "x", tensor([n, 1]), ax, tensor([n, 1]))
    f.b.add_matmul_op("A", transposed(n, n), ax, tensor([n, 1]), "y", tensor([n, 1]))
    return f.done()


def bicg_program(name, n):
    f = FrontEnd(name)
    f.arguments("A", "r", "p", "s", "q")
    f.b.add_matmul_op("r", tensor([1, n]), "A", tensor([n, n]), "s", tensor([1, n]))
    f.b.add_matmul_op("A", tensor([n, n]), "p", tensor([n, 1]), "q", tensor([n, 1]))
    return f.done()


def mvt_program(name, n):
    f = FrontEnd(name)
    f.arguments("A", "x1", "x2", "y1", "y2", "x1_out", "x2_out")
    column = tensor([n, 1])
    ay, aty = f.temporary("Ay1", [n, 1]), f.temporary("ATy2", [n, 1])
    f.b.add_matmul_op("A", tensor([n, n]), "y1", column, ay, column)
    f.b.add_elementwise_op("add", "x1", column, ay, column, "x1_out", column)
    f.b.add_matmul_op("A", transposed(n, n), "y2", column, aty, column)
    f.b.add_elementwise_op("add", "x2", column, aty, column, "x2_out", column)
    return f.done()


def stencil_half_step(f, source, target, shape, neighbours, centre_weight, weight, temporaries):
    """target's interior = weight * (sum of the neighbour windows) [+ centre_weight * centre]."""
    interior = [n - 2 for n in shape]
    t = tensor(interior)
    centre = window(shape, [1] * len(shape), interior)
    views = [window(shape, starts, interior) for starts in neighbours]
    f.b.add_elementwise_op("add", source, views[0], source, views[1], temporaries[0], t)
    for k, view in enumerate(views[2:]):
        f.b.add_elementwise_op("add", temporaries[k], t, source, view, temporaries[k + 1], t)
    total = temporaries[len(views) - 2]
    if centre_weight is None:
        f.b.add_elementwise_op("mul", total, t, repr(weight), SCALAR, target, centre)
        return
    scaled, kept = temporaries[len(views) - 1], temporaries[len(views)]
    f.b.add_elementwise_op("mul", total, t, repr(weight), SCALAR, scaled, t)
    f.b.add_elementwise_op("mul", source, centre, repr(centre_weight), SCALAR, kept, t)
    f.b.add_elementwise_op("add", scaled, t, kept, t, target, centre)


def stencil_program(name, shape, steps, neighbours, centre_weight, weight):
    f = FrontEnd(name)
    f.arguments("A", "B")
    f.b.add_container("t", krel.Scalar(krel.PrimitiveType.Int64))
    interior = [n - 2 for n in shape]
    temporaries = [f.temporary(f"s{k}", interior) for k in range(len(neighbours) + 1)]
    f.b.begin_for("t", "0", str(steps), "1")
    stencil_half_step(f, "A", "B", shape, neighbours, centre_weight, weight, temporaries)
    stencil_half_step(f, "B", "A", shape, neighbours, centre_weight, weight, temporaries)
    f.b.end_for()
    return f.done()


JACOBI_NEIGHBOURS = [(1, 0), (1, 2), (0, 1), (2, 1), (1, 1)]
HEAT_NEIGHBOURS = [(0, 1, 1), (2, 1, 1), (1, 0, 1), (1, 2, 1), (1, 1, 0), (1, 1, 2)]


def covariance_program(name, n, m):
    f = FrontEnd(name)
    f.arguments("data", "cov")
    mean, centred = f.temporary("mean", [m]), f.temporary("centred", [n, m])
    # add_matmul_op refuses one container as both operands (the block fails validation with two access
    # nodes of it), so the centred data is computed twice, as a front end copying c for c.T @ c would.
    again, product = f.temporary("centred_again", [n, m]), f.temporary("product", [m, m])
    f.b.add_reduce_op("mean", "data", tensor([n, m]), mean, tensor([m]), [0], False)
    for target in (centred, again):
        f.b.add_elementwise_op("sub", "data", tensor([n, m]), mean, tensor([n, m], [0, 1]), target, tensor([n, m]))
    f.b.add_matmul_op(centred, transposed(n, m), again, tensor([n, m]), product, tensor([m, m]))
    f.b.add_elementwise_op("mul", product, tensor([m, m]), repr(1.0 / (n - 1)), SCALAR, "cov", tensor([m, m]))
    return f.done()


def softmax_program(name, n, m):
    f = FrontEnd(name)
    f.arguments("x", "y")
    f.b.add_reduce_op("softmax", "x", tensor([n, m]), "y", tensor([n, m]), [-1], False)
    return f.done()


LAYERNORM_EPSILON = 1e-5


def layernorm_program(name, n, m):
    f = FrontEnd(name)
    f.arguments("x", "y")
    matrix, rows, by_row = tensor([n, m]), tensor([n]), tensor([n, m], [1, 0])
    mean, centred = f.temporary("mean", [n]), f.temporary("centred", [n, m])
    squares, variance = f.temporary("squares", [n, m]), f.temporary("variance", [n])
    shifted, scale = f.temporary("shifted", [n]), f.temporary("scale", [n])
    f.b.add_reduce_op("mean", "x", matrix, mean, rows, [-1], False)
    f.b.add_elementwise_op("sub", "x", matrix, mean, by_row, centred, matrix)
    f.b.add_elementwise_op("mul", centred, matrix, centred, matrix, squares, matrix)
    f.b.add_reduce_op("mean", squares, matrix, variance, rows, [-1], False)
    f.b.add_elementwise_op("add", variance, rows, repr(LAYERNORM_EPSILON), SCALAR, shifted, rows)
    f.b.add_elementwise_unary_op("rsqrt", shifted, rows, scale, rows)
    f.b.add_elementwise_op("mul", centred, matrix, scale, by_row, "y", matrix)
    return f.done()


CONV = (4, 32, 28, 32)  # batch, input channels, extent, output channels


def conv_program(name):
    batch, channels, extent, outputs = CONV
    f = FrontEnd(name)
    f.arguments("X", "W", "Y")
    f.b.add_conv("X", tensor([batch, channels, extent, extent]), "W", tensor([outputs, channels, 3, 3]), "Y",
                 tensor([batch, outputs, extent, extent]), [str(n) for n in (batch, channels, extent, extent)],
                 ["3", "3"], ["1", "1"], ["1", "1", "1", "1"], ["1", "1"], str(outputs), "1")
    return f.done()


def numpy_stencil(A, B, steps, step):
    for _ in range(steps):
        step(A, B)
        step(B, A)


def numpy_jacobi_step(src, dst):
    dst[1:-1, 1:-1] = 0.2 * (src[1:-1, :-2] + src[1:-1, 2:] + src[:-2, 1:-1] + src[2:, 1:-1] + src[1:-1, 1:-1])


def numpy_heat_step(src, dst):
    total = (src[:-2, 1:-1, 1:-1] + src[2:, 1:-1, 1:-1] + src[1:-1, :-2, 1:-1] + src[1:-1, 2:, 1:-1]
             + src[1:-1, 1:-1, :-2] + src[1:-1, 1:-1, 2:])
    dst[1:-1, 1:-1, 1:-1] = 0.125 * total + 0.25 * src[1:-1, 1:-1, 1:-1]


def numpy_layernorm(x, y):
    centred = x - x.mean(axis=-1, keepdims=True)
    y[...] = centred / np.sqrt((centred * centred).mean(axis=-1, keepdims=True) + LAYERNORM_EPSILON)


def numpy_softmax(x, y):
    shifted = np.exp(x - x.max(axis=-1, keepdims=True))
    np.divide(shifted, shifted.sum(axis=-1, keepdims=True), out=y)


def numpy_conv(X, W, Y):
    batch, channels, extent, outputs = CONV
    padded = np.pad(X, ((0, 0), (0, 0), (1, 1), (1, 1)))
    patches = np.lib.stride_tricks.sliding_window_view(padded, (3, 3), axis=(2, 3))
    # patches: [batch, channels, extent, extent, 3, 3]
    np.einsum("bchwkl,ockl->bohw", patches, W, out=Y, optimize=True)


def numba_kernels(parallel):
    import numba

    jit = numba.njit(parallel=parallel, cache=False)
    prange = numba.prange

    def gemm(A, B, C, out):
        n = A.shape[0]
        for i in prange(n):
            for j in range(n):
                out[i, j] = BETA * C[i, j]
            for k in range(n):
                a = ALPHA * A[i, k]
                for j in range(n):
                    out[i, j] += a * B[k, j]

    def two_mm(A, B, C, D, out):
        n = A.shape[0]
        tmp = np.zeros((n, n))
        for i in prange(n):
            for k in range(n):
                a = ALPHA * A[i, k]
                for j in range(n):
                    tmp[i, j] += a * B[k, j]
        for i in prange(n):
            for j in range(n):
                out[i, j] = BETA * D[i, j]
            for k in range(n):
                t = tmp[i, k]
                for j in range(n):
                    out[i, j] += t * C[k, j]

    def atax(A, x, y):
        n = A.shape[0]
        ax = np.zeros(n)
        for i in prange(n):
            s = 0.0
            for j in range(n):
                s += A[i, j] * x[j]
            ax[i] = s
        for j in prange(n):
            s = 0.0
            for i in range(n):
                s += A[i, j] * ax[i]
            y[j] = s

    def bicg(A, r, p, s, q):
        n = A.shape[0]
        for j in prange(n):
            t = 0.0
            for i in range(n):
                t += r[i] * A[i, j]
            s[j] = t
        for i in prange(n):
            t = 0.0
            for j in range(n):
                t += A[i, j] * p[j]
            q[i] = t

    def mvt(A, x1, x2, y1, y2, x1_out, x2_out):
        n = A.shape[0]
        for i in prange(n):
            t = x1[i]
            for j in range(n):
                t += A[i, j] * y1[j]
            x1_out[i] = t
        for i in prange(n):
            t = x2[i]
            for j in range(n):
                t += A[j, i] * y2[j]
            x2_out[i] = t

    def jacobi(A, B, steps):
        n = A.shape[0]
        for _ in range(steps):
            for i in prange(1, n - 1):
                for j in range(1, n - 1):
                    B[i, j] = 0.2 * (A[i, j - 1] + A[i, j + 1] + A[i - 1, j] + A[i + 1, j] + A[i, j])
            for i in prange(1, n - 1):
                for j in range(1, n - 1):
                    A[i, j] = 0.2 * (B[i, j - 1] + B[i, j + 1] + B[i - 1, j] + B[i + 1, j] + B[i, j])

    def heat_step(src, dst):
        n = src.shape[0]
        for i in prange(1, n - 1):
            for j in range(1, n - 1):
                for k in range(1, n - 1):
                    total = (src[i - 1, j, k] + src[i + 1, j, k] + src[i, j - 1, k] + src[i, j + 1, k]
                             + src[i, j, k - 1] + src[i, j, k + 1])
                    dst[i, j, k] = 0.125 * total + 0.25 * src[i, j, k]

    heat_step = jit(heat_step)

    def heat(A, B, steps):
        for _ in range(steps):
            heat_step(A, B)
            heat_step(B, A)

    def covariance(data, cov):
        n, m = data.shape
        mean = np.zeros(m)
        for j in range(m):
            s = 0.0
            for i in range(n):
                s += data[i, j]
            mean[j] = s / n
        centred = np.empty((n, m))
        for i in prange(n):
            for j in range(m):
                centred[i, j] = data[i, j] - mean[j]
        for i in prange(m):
            for j in range(m):
                s = 0.0
                for k in range(n):
                    s += centred[k, i] * centred[k, j]
                cov[i, j] = s / (n - 1)

    def softmax(x, y):
        n, m = x.shape
        for i in prange(n):
            top = x[i, 0]
            for j in range(m):
                top = max(top, x[i, j])
            total = 0.0
            for j in range(m):
                y[i, j] = np.exp(x[i, j] - top)
                total += y[i, j]
            for j in range(m):
                y[i, j] /= total

    def layernorm(x, y):
        n, m = x.shape
        for i in prange(n):
            mean = 0.0
            for j in range(m):
                mean += x[i, j]
            mean /= m
            variance = 0.0
            for j in range(m):
                d = x[i, j] - mean
                variance += d * d
            scale = 1.0 / np.sqrt(variance / m + LAYERNORM_EPSILON)
            for j in range(m):
                y[i, j] = (x[i, j] - mean) * scale

    def conv(X, W, Y):
        batch, channels, extent, _ = X.shape
        outputs = W.shape[0]
        for b in prange(batch):
            for o in range(outputs):
                for h in range(extent):
                    for w in range(extent):
                        s = 0.0
                        for c in range(channels):
                            for k in range(3):
                                for l in range(3):
                                    y, x = h + k - 1, w + l - 1
                                    if 0 <= y < extent and 0 <= x < extent:
                                        s += X[b, c, y, x] * W[o, c, k, l]
                        Y[b, o, h, w] = s

    kernels = {name: jit(kernel) for name, kernel in (
        ("gemm", gemm), ("2mm", two_mm), ("atax", atax), ("bicg", bicg), ("mvt", mvt), ("jacobi-2d", jacobi),
        ("covariance", covariance), ("softmax", softmax), ("layernorm", layernorm), ("conv2d", conv))}
    kernels["heat-3d"] = heat
    return kernels


class Kernel:
    """One row pair: how to build the program (from its name), fresh inputs, how to call ours (entry, data),
    NumPy and Numba (kernels, data), and the arrays compared."""

    def __init__(self, name, build, make_inputs, ours, numpy_call, numba_call, results, rtol=1e-9):
        self.name, self.build, self.make_inputs = name, build, make_inputs
        self.ours, self.numpy_call, self.numba_call = ours, numpy_call, numba_call
        self.results, self.rtol = results, rtol


def kernels():
    rng = np.random.default_rng(0)
    n_gemm, n_2mm, n_vec, n_jacobi, n_heat, steps_jacobi, steps_heat = 500, 400, 2000, 500, 60, 20, 10
    cov_n, cov_m, rows = 500, 400, 1024

    def random(*shape):
        return rng.random(shape)

    def flat(d, *names):
        return [d[name].reshape(-1) for name in names]

    return [
        Kernel("gemm", lambda name: gemm_program(name, n_gemm),
               lambda: {"A": random(n_gemm, n_gemm), "B": random(n_gemm, n_gemm), "C": random(n_gemm, n_gemm),
                        "C_out": np.zeros((n_gemm, n_gemm))},
               lambda f, d: f(*flat(d, "A", "B", "C", "C_out")),
               lambda d: np.add(ALPHA * (d["A"] @ d["B"]), BETA * d["C"], out=d["C_out"]),
               lambda k, d: k["gemm"](d["A"], d["B"], d["C"], d["C_out"]), ["C_out"]),
        Kernel("2mm", lambda name: two_mm_program(name, n_2mm),
               lambda: {"A": random(n_2mm, n_2mm), "B": random(n_2mm, n_2mm), "C": random(n_2mm, n_2mm),
                        "D": random(n_2mm, n_2mm), "D_out": np.zeros((n_2mm, n_2mm))},
               lambda f, d: f(*flat(d, "A", "B", "C", "D", "D_out")),
               lambda d: np.add(ALPHA * (d["A"] @ d["B"] @ d["C"]), BETA * d["D"], out=d["D_out"]),
               lambda k, d: k["2mm"](d["A"], d["B"], d["C"], d["D"], d["D_out"]), ["D_out"]),
        Kernel("atax", lambda name: atax_program(name, n_vec),
               lambda: {"A": random(n_vec, n_vec), "x": random(n_vec), "y": np.zeros(n_vec)},
               lambda f, d: f(*flat(d, "A", "x", "y")),
               lambda d: np.matmul(d["A"].T, d["A"] @ d["x"], out=d["y"]),
               lambda k, d: k["atax"](d["A"], d["x"], d["y"]), ["y"]),
        Kernel("bicg", lambda name: bicg_program(name, n_vec),
               lambda: {"A": random(n_vec, n_vec), "r": random(n_vec), "p": random(n_vec), "s": np.zeros(n_vec),
                        "q": np.zeros(n_vec)},
               lambda f, d: f(*flat(d, "A", "r", "p", "s", "q")),
               lambda d: (np.matmul(d["r"], d["A"], out=d["s"]), np.matmul(d["A"], d["p"], out=d["q"])),
               lambda k, d: k["bicg"](d["A"], d["r"], d["p"], d["s"], d["q"]), ["s", "q"]),
        Kernel("mvt", lambda name: mvt_program(name, n_vec),
               lambda: {"A": random(n_vec, n_vec), "x1": random(n_vec), "x2": random(n_vec), "y1": random(n_vec),
                        "y2": random(n_vec), "x1_out": np.zeros(n_vec), "x2_out": np.zeros(n_vec)},
               lambda f, d: f(*flat(d, "A", "x1", "x2", "y1", "y2", "x1_out", "x2_out")),
               lambda d: (np.add(d["x1"], d["A"] @ d["y1"], out=d["x1_out"]),
                          np.add(d["x2"], d["A"].T @ d["y2"], out=d["x2_out"])),
               lambda k, d: k["mvt"](d["A"], d["x1"], d["x2"], d["y1"], d["y2"], d["x1_out"], d["x2_out"]),
               ["x1_out", "x2_out"]),
        Kernel("jacobi-2d",
               lambda name: stencil_program(name, [n_jacobi] * 2, steps_jacobi, JACOBI_NEIGHBOURS, None, 0.2),
               lambda: (lambda A: {"A": A, "B": A.copy()})(random(n_jacobi, n_jacobi)),
               lambda f, d: f(*flat(d, "A", "B")),
               lambda d: numpy_stencil(d["A"], d["B"], steps_jacobi, numpy_jacobi_step),
               lambda k, d: k["jacobi-2d"](d["A"], d["B"], steps_jacobi), ["A", "B"]),
        Kernel("heat-3d",
               lambda name: stencil_program(name, [n_heat] * 3, steps_heat, HEAT_NEIGHBOURS, 0.25, 0.125),
               lambda: (lambda A: {"A": A, "B": A.copy()})(random(n_heat, n_heat, n_heat)),
               lambda f, d: f(*flat(d, "A", "B")),
               lambda d: numpy_stencil(d["A"], d["B"], steps_heat, numpy_heat_step),
               lambda k, d: k["heat-3d"](d["A"], d["B"], steps_heat), ["A", "B"]),
        Kernel("covariance", lambda name: covariance_program(name, cov_n, cov_m),
               lambda: {"data": random(cov_n, cov_m), "cov": np.zeros((cov_m, cov_m))},
               lambda f, d: f(*flat(d, "data", "cov")),
               lambda d: np.divide((d["data"] - d["data"].mean(0)).T @ (d["data"] - d["data"].mean(0)), cov_n - 1,
                                   out=d["cov"]),
               lambda k, d: k["covariance"](d["data"], d["cov"]), ["cov"]),
        Kernel("softmax", lambda name: softmax_program(name, rows, rows),
               lambda: {"x": rng.uniform(-4.0, 4.0, (rows, rows)), "y": np.zeros((rows, rows))},
               lambda f, d: f(*flat(d, "x", "y")),
               lambda d: numpy_softmax(d["x"], d["y"]),
               lambda k, d: k["softmax"](d["x"], d["y"]), ["y"]),
        Kernel("layernorm", lambda name: layernorm_program(name, rows, rows),
               lambda: {"x": rng.uniform(-4.0, 4.0, (rows, rows)), "y": np.zeros((rows, rows))},
               lambda f, d: f(*flat(d, "x", "y")),
               lambda d: numpy_layernorm(d["x"], d["y"]),
               lambda k, d: k["layernorm"](d["x"], d["y"]), ["y"]),
        Kernel("conv2d", conv_program,
               lambda: {"X": rng.standard_normal(CONV[:3] + (CONV[2],)),
                        "W": rng.standard_normal((CONV[3], CONV[1], 3, 3)),
                        "Y": np.zeros((CONV[0], CONV[3], CONV[2], CONV[2]))},
               lambda f, d: f(*flat(d, "X", "W", "Y")),
               lambda d: numpy_conv(d["X"], d["W"], d["Y"]),
               lambda k, d: k["conv2d"](d["X"], d["W"], d["Y"]), ["Y"]),
    ]


def compile_split(name, summary):
    """Milliseconds of code generation, compilation and link recorded for the program so far."""
    split = {"gen": 0, "compile": 0, "link": 0}
    for ms, key in re.findall(r"^\s+(\d+) ms\s+\d+\s+(\S+)$", summary, re.M):
        program, _, step = key.rpartition("@")
        if program.split(":")[0] != name:
            continue
        step = "compile" if step == "build" else step
        if step in split:
            split[step] += int(ms)
    return split


def run_row(kernel, target, folder, numba_set):
    name = f"bench_{kernel.name.replace('-', '_')}_{target}"
    loaded, latency = [], {}

    def first_call():
        program = kernel.build(name)
        for stage in STAGES:
            start = time.perf_counter()
            if stage == "schedule":
                program.schedule(target, "")
            else:
                getattr(program, stage)()
            latency[stage] = 1000 * (time.perf_counter() - start)
        library = LoadedLibrary(program._compile(str(Path(folder) / name), target))
        loaded.append((library, library.entry(program)))
        kernel.ours(loaded[0][1], kernel.make_inputs())

    row = {"first": timed(first_call)}
    latency.update(compile_split(name, krel._statistics_summary()))
    row["latency"] = latency
    library, entry = loaded[0]
    data = kernel.make_inputs()
    reference = {k: v.copy() for k, v in data.items()}
    kernel.ours(entry, data)
    kernel.numpy_call(reference)
    row["agrees"] = all(np.allclose(data[r], reference[r], rtol=kernel.rtol, atol=kernel.rtol)
                        for r in kernel.results)
    row["ours"] = later(lambda: kernel.ours(entry, data))
    library.close()
    data = kernel.make_inputs()
    row["numpy"] = later(lambda: kernel.numpy_call(data))
    if numba_set is not None:
        data = kernel.make_inputs()
        row["numba_first"] = timed(lambda: kernel.numba_call(numba_set, data))
        row["numba"] = later(lambda: kernel.numba_call(numba_set, data))
    return row


def main():
    selected = set(sys.argv[1:])
    krel._enable_statistics()
    numba_sets = load_numba(numba_kernels)
    print(f"CPUs: {len(os.sched_getaffinity(0))}; load average {os.getloadavg()[0]:.1f}; later calls: median of"
          f" {REPEATS}")
    header = (f"{'kernel':10} {'target':10} {'ours 1st':>9} {'ours':>9} {'NumPy':>9} {'Numba 1st':>10} {'Numba':>9}"
              f" {'NumPy/ours':>11} {'Numba/ours':>11}  agrees")
    print(header)
    print("-" * len(header))
    latencies = []
    with tempfile.TemporaryDirectory(prefix="kernels_bench_") as folder:
        for kernel in kernels():
            if selected and kernel.name not in selected:
                continue
            for target in TARGETS:
                row = run_row(kernel, target, folder, numba_sets.get(target))
                latencies.append((kernel.name, target, row["latency"]))
                numba_first = f"{row['numba_first']:10.3f}" if "numba" in row else f"{'-':>10}"
                numba_later = f"{row['numba']:9.4f}" if "numba" in row else f"{'-':>9}"
                numba_ratio = f"{row['numba'] / row['ours']:11.2f}" if "numba" in row else f"{'-':>11}"
                print(f"{kernel.name:10} {target:10} {row['first']:9.3f} {row['ours']:9.4f} {row['numpy']:9.4f}"
                      f" {numba_first} {numba_later} {row['numpy'] / row['ours']:11.2f} {numba_ratio}  "
                      f"{'yes' if row['agrees'] else 'NO'}", flush=True)
    print("(seconds; a ratio above 1 means ours is faster; no loop is scheduled yet)")
    print()
    columns = STAGES + ("gen", "compile", "link")
    print(f"{'compile latency (ms)':21}" + "".join(f"{c:>10}" for c in columns))
    for name, target, latency in latencies:
        print(f"{name:10} {target:10}" + "".join(f"{latency[c]:10.0f}" for c in columns))
    print("(one first call each; gen, compile and link as the compile driver records them)")


if __name__ == "__main__":
    main()
