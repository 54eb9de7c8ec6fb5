#!/usr/bin/python3
"""End-to-end timings of the tensor nodes on this machine, in the table of e2e_bench.py (its Case,
run_case and print_table): each program built through the Python builder's tensor adders (the Python
user's route), expanded, compiled for "sequential" and "openmp" (the outermost maps "CPU_PARALLEL"),
against the NumPy expression and a Numba kernel (prange; parallel=True for the OpenMP row).

    add            z = x + y over 10**7 floats
    add_bcast      Z = X + r, X of 4000 x 2500 floats, r a row read with stride 0
    add_inplace    x += y over 10**7 floats: the result is x's own view, so the nest is add's, reading each
                   element just before it writes it (against np.add(x, y, out=x))
    add_shifted    x[1:] += x[:-1] over the same floats: the operand x[:-1] overlaps the result x[1:], so
                   it is copied into a heap buffer first (one more pass over the data, and a Malloc and a
                   Free per call), against NumPy, which copies too
    maximum        z = np.maximum(x, y) over 10**7 floats (fmaxf)
    add_vec        add with the innermost map "VECTORIZE"
    add_bcast_vec  add_bcast with the innermost map "VECTORIZE"
    chain          z = np.maximum(x, y) * 2 + 1 over 10**7 floats: three nodes, so three nests through two
                   temporaries (arguments, so nothing is allocated per call; NumPy allocates its two), against
                   one fused Numba loop. Fusing the nests is the passes' work; the row records the gap.
    chain_vec      chain with the innermost maps "VECTORIZE"
    exp            y = np.exp(x) over 10**7 floats in [-20, 20]: the C-math map of e2e_bench.py's exp row,
                   lowered from an "ml::Exp" node
    sigmoid        y = 1 / (1 + np.exp(-x)) over the same floats
    gelu_tanh      the tanh formulation of GELU, 0.5 x (1 + tanh(sqrt(2/pi) (x + 0.044715 x^3)))
    exp_vec        exp with the innermost map "VECTORIZE"
    sigmoid_vec    sigmoid with the innermost map "VECTORIZE"
    einsum_matmul  "ij,jk->ik" over 512 x 512 x 512 doubles with dims i, j, k: an einsum node lowered by
                   expand into Map i, For j, For k (the innermost loop the output's column), against
                   np.einsum and e2e_bench.py's Numba matmul kernel (the same loop order)
    einsum_matmul_np   the same program against np.matmul
    einsum_matmul_vec  einsum_matmul with its innermost map "VECTORIZE"
    sum_rows       y = np.sum(X, axis=1), X of 4096 x 4096 floats: a map over the rows around a reduction
                   loop along each row (unit stride; a reduction carries no vectorize pragma and the
                   options allow reassociation, so it vectorises)
    sum_cols       y = np.sum(X, axis=0): a map over the columns around a reduction loop that walks X with
                   stride 4096 (the kept axes stay outside; reordering is a later pass's job)
    sum_all        s = np.sum(x) over 10**7 floats (keepdims, into one element): no map, so its openmp row
                   runs the sequential code
    softmax        np.exp(X - max) / sum over the rows of 4096 x 1024 floats: max, subtraction, exp, sum
                   and division, each a nest of its own; the element-wise steps are "SEQUENTIAL" maps
                   (scalar) and expf stays a scalar call
    conv2d         add_conv, N = 8, C = 64, 56 x 56 floats, kernel 3 x 3, 64 outputs, pad 1, lowered
                   into the im2col patch fill and one CBLAS GEMM per image ("_n" "CPU_PARALLEL" for openmp),
                   against NumPy's im2col (sliding_window_view and np.matmul on the same BLAS) and a Numba
                   direct convolution (prange over the batch). The openmp row runs BLAS single-threaded
                   (openblas_set_num_threads(1): a threaded BLAS inside parallel iterations would
                   oversubscribe the CPUs), NumPy's reference of that row included; the sequential row
                   leaves BLAS its threads. The patch matrix is 64 · 9 · 3136 floats (7.2 MB), one per
                   thread at a time.
    transpose      Y = X.T, 4096 x 4096 floats: one "ml::Copy" from the transposed view of X (strides 1, n)
                   into dense Y; the innermost map walks X with stride 4096. Against
                   np.ascontiguousarray(X.T) (a fresh array each call) and a Numba loop over the rows of Y
    concat4        np.concatenate of four 1024 x 1024 floats along axis 0 into 4096 x 1024: one "ml::Concat",
                   lowered into one nest over Y whose body branches on the row (one branch per input)
    concat4_vec    concat4 with the innermost maps "VECTORIZE"
    where          y = np.where(m, x1, x2) over 10**7 floats with a Bool mask (one byte an element, as NumPy's):
                   one "ml::ConditionalCopy", lowered into one map whose body branches on the mask
    where_vec      where with the innermost map "VECTORIZE"
    bmm            add_matmul_op, Y = A @ B for 64 float32 matrices of 256 x 256 (times 256 x 256): one batch
                   map "_b0" around one CBLAS GEMM per matrix ("CPU_PARALLEL" for openmp), against np.matmul on
                   the same BLAS and a Numba kernel calling np.dot per matrix under prange. BLAS threads as
                   for conv2d: the openmp row runs BLAS single-threaded (openblas_set_num_threads(1) through
                   ctypes, since OPENBLAS_NUM_THREADS is read only when the library loads), NumPy's reference
                   of that row included; the sequential row leaves BLAS its threads.
    gather         add_index_op, y = x[idx] for 10**7 int64 indices into 10**6 floats: one map over the
                   indices that loads each index and copies the element, against NumPy's advanced indexing
                   written into y (np.take(x, idx, out=y): the same gather without NumPy's temporary)
    gather_vec     gather with the map "VECTORIZE" (sequential row; the openmp row keeps it "CPU_PARALLEL")
    maxpool        add_pooling "max", 2 x 2, stride 2, on 8 x 64 x 112 x 112 floats: maps n, c, od0, od1 around
                   an accumulator and two reduce loops of 2 (which the compiler unrolls), against NumPy's
                   x.reshape(8, 64, 56, 2, 56, 2).max(axis=(3, 5)) and a Numba loop (prange over the batch);
                   map "n" "CPU_PARALLEL" for openmp
    maxpool_vec    maxpool with the innermost map (od1) "VECTORIZE"
    upsample2x     add_upsample_bilinear2d, 8 x 64 x 56 x 56 floats to 112 x 112 (align_corners false): one
                   block per scalar step in double, against NumPy through index arrays (four gathers and the
                   weighting) and a Numba loop (prange over the batch)
    layernorm      add_layernorm_with_bias over the last axis of 4096 x 1024 floats with Gamma and Beta: the
                   mean, then the mean of the squared deviations (two passes over X, as NumPy's formula reads
                   it twice too), each sum a reduction loop, then the normalisation nest; every map
                   "SEQUENTIAL" and scalar, the outermost ones "CPU_PARALLEL" for openmp. The square root
                   is once per row. Against the NumPy formula and a Numba kernel (prange over the rows).
    layernorm_vec  layernorm with the innermost maps "VECTORIZE"
    batchnorm      add_batchnorm_with_bias over 8 x 64 x 56 x 56 floats: one nest whose block computes
                   (x - E) / sqrt(Var + eps) * Gamma + Beta per element, sqrtf a C-math call once per element;
                   against the NumPy formula and a Numba kernel (prange over the batch, the scale once per
                   channel)
    batchnorm_vec  batchnorm with the innermost map "VECTORIZE": without -fno-math-errno sqrtf stays a
                   scalar call, which the row shows

A "SEQUENTIAL" map is printed with the compiler's vectorisation switched off, so the sequential rows run
scalar; the _vec rows ask for vectorisation of the innermost map and show what that costs. The bodies
of exp, sigmoid and gelu_tanh are branch-free with affine indices, yet expf and tanhf stay scalar calls
even under "VECTORIZE": the fixed compile options have neither -fno-math-errno nor a vector math library. Where the one
map of a nest is also its outermost, the openmp row keeps it "CPU_PARALLEL". The reduction rows make the
outermost map of every nest "CPU_PARALLEL" in the openmp row.

A later tensor item adds its kernels to the dict of numba_kernels and its rows to cases().

Usage, from the source tree after scripts/setup and bench/e2e/setup:
    PYTHONPATH=build/python VEXO_BACKEND_COMPILER=clang++-22 taskset -c 0-5 /usr/bin/python3 bench/e2e/tensor_bench.py
Kernel names as arguments run only those."""

import json
import os
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

from e2e_bench import INT64, Case, load_numba, print_table, schedule_json  # noqa: E402
from e2e_bench import numba_kernels as e2e_numba_kernels  # noqa: E402
from vexo import _krel as krel  # noqa: E402
from krel_testing.library_nodes import json_entries, with_library_nodes  # noqa: E402

FLOAT = krel.Scalar(krel.PrimitiveType.Float)


def numba_kernels(parallel):
    """One kernel per row name, compiled for the sequential (parallel False) or the OpenMP row."""
    import numba

    jit = numba.njit(parallel=parallel, cache=False)
    prange = numba.prange

    def add(x, y, z):
        for i in prange(x.shape[0]):
            z[i] = x[i] + y[i]

    def add_bcast(X, r, Z):
        for i in prange(X.shape[0]):
            for j in range(X.shape[1]):
                Z[i, j] = X[i, j] + r[j]

    def maximum(x, y, z):
        for i in prange(x.shape[0]):
            z[i] = max(x[i], y[i])

    def chain(x, y, z):
        two, one = np.float32(2.0), np.float32(1.0)
        for i in prange(x.shape[0]):
            z[i] = max(x[i], y[i]) * two + one

    def exp(x, y):
        for i in prange(x.shape[0]):
            y[i] = np.exp(x[i])

    def sigmoid(x, y):
        one = np.float32(1.0)
        for i in prange(x.shape[0]):
            y[i] = one / (one + np.exp(-x[i]))

    def gelu_tanh(x, y):
        half, one, c, k = np.float32(0.5), np.float32(1.0), np.float32(0.044715), np.float32(0.797884560802865)
        for i in prange(x.shape[0]):
            v = x[i]
            y[i] = (v * half) * (one + np.tanh(k * (v + (c * v) * (v * v))))

    def sum_rows(X, y):
        for i in prange(X.shape[0]):
            total = np.float32(0.0)
            for j in range(X.shape[1]):
                total += X[i, j]
            y[i] = total

    def sum_cols(X, y):
        for j in prange(X.shape[1]):
            total = np.float32(0.0)
            for i in range(X.shape[0]):
                total += X[i, j]
            y[j] = total

    def sum_all(x, s):
        total = np.float32(0.0)
        for i in prange(x.shape[0]):
            total += x[i]
        s[0] = total

    def softmax(X, Y):
        for i in prange(X.shape[0]):
            high = X[i, 0]
            for j in range(X.shape[1]):
                high = max(high, X[i, j])
            total = np.float32(0.0)
            for j in range(X.shape[1]):
                Y[i, j] = np.exp(X[i, j] - high)
                total += Y[i, j]
            for j in range(X.shape[1]):
                Y[i, j] = Y[i, j] / total

    def bmm(A, B, Y):
        for i in prange(A.shape[0]):
            Y[i] = np.dot(A[i], B[i])

    def gather(x, idx, y):
        for i in prange(idx.shape[0]):
            y[i] = x[idx[i]]

    def conv2d(X, W, Y):
        # Numba cannot read a dict global: the pad follows from the shapes (stride 1).
        n, c, h, w = X.shape
        outputs, k = W.shape[0], W.shape[2]
        pad = (Y.shape[2] - h + k - 1) // 2
        for b in prange(n):
            for o in range(outputs):
                for i in range(h):
                    for j in range(w):
                        acc = np.float32(0.0)
                        for ic in range(c):
                            for p in range(k):
                                y = i - pad + p
                                if y < 0 or y >= h:
                                    continue
                                for q in range(k):
                                    x = j - pad + q
                                    if 0 <= x < w:
                                        acc += X[b, ic, y, x] * W[o, ic, p, q]
                        Y[b, o, i, j] = acc

    def transpose(X, Y):
        for i in prange(Y.shape[0]):
            for j in range(Y.shape[1]):
                Y[i, j] = X[j, i]

    def concat4(a, b, c, e, Y):
        rows = a.shape[0]
        for i in prange(rows):
            for j in range(a.shape[1]):
                Y[i, j] = a[i, j]
        for i in prange(rows):
            for j in range(b.shape[1]):
                Y[rows + i, j] = b[i, j]
        for i in prange(rows):
            for j in range(c.shape[1]):
                Y[2 * rows + i, j] = c[i, j]
        for i in prange(rows):
            for j in range(e.shape[1]):
                Y[3 * rows + i, j] = e[i, j]

    def where(m, x1, x2, y):
        for i in prange(y.shape[0]):
            y[i] = x1[i] if m[i] else x2[i]

    def maxpool(X, Y):
        for b in prange(Y.shape[0]):
            for c in range(Y.shape[1]):
                for i in range(Y.shape[2]):
                    for j in range(Y.shape[3]):
                        Y[b, c, i, j] = max(max(X[b, c, 2 * i, 2 * j], X[b, c, 2 * i, 2 * j + 1]),
                                            max(X[b, c, 2 * i + 1, 2 * j], X[b, c, 2 * i + 1, 2 * j + 1]))

    def upsample2x(X, Y):
        h, w, oh, ow = X.shape[2], X.shape[3], Y.shape[2], Y.shape[3]
        for b in prange(Y.shape[0]):
            for c in range(Y.shape[1]):
                for i in range(oh):
                    s = max((i + 0.5) * h / oh - 0.5, 0.0)
                    i0 = int(s)
                    i1 = min(i0 + 1, h - 1)
                    lh = s - i0
                    for j in range(ow):
                        t = max((j + 0.5) * w / ow - 0.5, 0.0)
                        j0 = int(t)
                        j1 = min(j0 + 1, w - 1)
                        lw = t - j0
                        top = X[b, c, i0, j0] * (1.0 - lw) + X[b, c, i0, j1] * lw
                        bottom = X[b, c, i1, j0] * (1.0 - lw) + X[b, c, i1, j1] * lw
                        Y[b, c, i, j] = top * (1.0 - lh) + bottom * lh

    def layernorm(X, g, b, Y):
        for i in prange(X.shape[0]):
            total = np.float32(0.0)
            for j in range(X.shape[1]):
                total += X[i, j]
            mean = total / X.shape[1]
            squares = np.float32(0.0)
            for j in range(X.shape[1]):
                squares += (X[i, j] - mean) * (X[i, j] - mean)
            rstd = np.float32(1.0) / np.sqrt(squares / X.shape[1] + np.float32(1e-5))
            for j in range(X.shape[1]):
                Y[i, j] = (X[i, j] - mean) * rstd * g[j] + b[j]

    def batchnorm(X, v, m, g, b, Y):
        for n in prange(X.shape[0]):
            for c in range(X.shape[1]):
                scale = g[c] / np.sqrt(v[c] + np.float32(1e-5))
                for i in range(X.shape[2]):
                    for j in range(X.shape[3]):
                        Y[n, c, i, j] = (X[n, c, i, j] - m[c]) * scale + b[c]

    # e2e_bench.py's matmul kernel: row i, then the contraction, then the output's column.
    matmul = e2e_numba_kernels(parallel)[2]
    return {"add": jit(add), "add_bcast": jit(add_bcast), "maximum": jit(maximum), "chain": jit(chain), "exp": jit(exp),
            "sigmoid": jit(sigmoid), "gelu_tanh": jit(gelu_tanh), "matmul": matmul, "sum_rows": jit(sum_rows),
            "sum_cols": jit(sum_cols), "sum_all": jit(sum_all), "softmax": jit(softmax),
            "conv2d": jit(conv2d), "transpose": jit(transpose), "concat4": jit(concat4), "where": jit(where),
            "bmm": jit(bmm), "gather": jit(gather), "maxpool": jit(maxpool),
            "upsample2x": jit(upsample2x), "layernorm": jit(layernorm), "batchnorm": jit(batchnorm)}


def scheduled(program, schedule, vectorize):
    """The expanded program with every outermost map scheduled as the row's target says and, for a _vec
    row, every innermost map "VECTORIZE" unless it is also an outermost one under OpenMP."""
    program.expand()
    document = json.loads(program.to_json())
    outer = schedule_json(schedule)
    vector = dict(schedule_json(krel.ScheduleType.sequential()), value="VECTORIZE", category=2)

    def walk(value, in_map):
        """Schedules the maps below value; True when there is one."""
        if isinstance(value, list):
            return any([walk(item, in_map) for item in value])
        if not isinstance(value, dict):
            return False
        is_map = value.get("type") == "map"
        inner = any([walk(item, in_map or is_map) for item in value.values()])
        if is_map:
            if not in_map:
                value["schedule_type"] = outer
            if vectorize and not inner and (in_map or outer["value"] == "SEQUENTIAL"):
                value["schedule_type"] = vector
        return is_map or inner

    walk(document, False)
    program = krel.StructuredKREL.parse(json.dumps(document))
    program.validate()
    return program


def adder_program(name, sizes, containers, statements):
    """The program of Python builder calls: size arguments, then Float pointer arguments, then the calls;
    statements(b) adds them."""
    b = krel.StructuredKRELBuilder(name)
    for size in sizes:
        b.add_container(size, INT64, True)
    for container in containers:
        b.add_container(container, krel.Pointer(FLOAT), True)
    statements(b)
    return b.move()


def vector():
    return krel.Tensor(FLOAT, ["n"])


def binary_program(name, op_type, vectorize):
    def build(schedule):
        t = vector()
        program = adder_program(name, ["n"], ["z", "x", "y"],
                                lambda b: b.add_elementwise_op(op_type, "x", t, "y", t, "z", t))
        return scheduled(program, schedule, vectorize)
    return build


def in_place_program(name, operand):
    """x[target] += x[operand]: the target is x[1:] when the operand starts at 0, else all of x."""
    def build(schedule):
        shifted = operand == "shifted"
        target = krel.Tensor(FLOAT, ["n - 1"], ["1"], "1") if shifted else vector()
        source = krel.Tensor(FLOAT, ["n - 1"], ["1"], "0") if shifted else krel.Tensor(FLOAT, ["n"])
        second = "x" if shifted else "y"
        program = adder_program(name, ["n"], ["x", "y"],
                                lambda b: b.add_elementwise_op("add", "x", target, second, source, "x", target))
        return scheduled(program, schedule, False)
    return build


def add_bcast_program(vectorize):
    def build(schedule):
        matrix = krel.Tensor(FLOAT, ["m", "n"])
        row = krel.Tensor(FLOAT, ["m", "n"], ["0", "1"], "0")
        program = adder_program("add_bcast_vec" if vectorize else "add_bcast", ["m", "n"], ["Z", "X", "r"],
                                lambda b: b.add_elementwise_op("add", "X", matrix, "r", row, "Z", matrix))
        return scheduled(program, schedule, vectorize)
    return build


def chain_program(vectorize):
    """z = np.maximum(x, y) * 2 + 1 as three nodes, through the temporaries t0 and t1 (arguments, so the
    program allocates nothing)."""
    def build(schedule):
        t, point = vector(), krel.Tensor(FLOAT, [])

        def statements(b):
            b.add_elementwise_op("max", "x", t, "y", t, "t0", t)
            b.add_elementwise_op("mul", "t0", t, "2", point, "t1", t)
            b.add_elementwise_op("add", "t1", t, "1", point, "z", t)
        program = adder_program("chain_vec" if vectorize else "chain", ["n"], ["z", "x", "y", "t0", "t1"],
                                statements)
        return scheduled(program, schedule, vectorize)
    return build


def unary_program(name, statement, vectorize):
    """The program's name becomes an extern "C" function: not "exp", which the C math header declares."""
    def build(schedule):
        program = adder_program(name, ["n"], ["y", "x"], lambda b: statement(b, vector()))
        return scheduled(program, schedule, vectorize)
    return build


def unary_op(op_type):
    return lambda b, t: b.add_elementwise_unary_op(op_type, "x", t, "y", t)


def numpy_gelu_tanh(x):
    return 0.5 * x * (1.0 + np.tanh(0.797884560802865 * (x + 0.044715 * x**3)))


def einsum_matmul_program(size, vectorize):
    """C[i, k] += A[i, j] * B[j, k] as one einsum node, expanded; the outer map scheduled as the row says and,
    for the _vec row, the innermost map "VECTORIZE" (unless that is the outer map under OpenMP)."""
    def build(schedule):
        double = krel.Scalar(krel.PrimitiveType.Double)
        b = krel.StructuredKRELBuilder("einsum_matmul_vec" if vectorize else "einsum_matmul")
        for name in ("A", "B", "C"):
            b.add_container(name, krel.Pointer(double), True)
        view = krel.Tensor(double, [str(size)] * 2, [str(size), "1"], "0")
        dims = [(letter, "0", str(size)) for letter in "ijk"]
        b.add_einsum(["A", "B"], "C", dims, ["i", "k"], [["i", "j"], ["j", "k"]], [view, view], view)
        program = b.move()
        program.expand()
        document = json.loads(program.to_json())
        maps = json_entries(document, lambda value: value.get("type") == "map")
        outer = schedule_json(schedule)
        maps[0]["schedule_type"] = outer
        if vectorize and (len(maps) > 1 or outer["value"] == "SEQUENTIAL"):
            maps[-1]["schedule_type"] = dict(schedule_json(krel.ScheduleType.sequential()), value="VECTORIZE",
                                             category=2)
        program = krel.StructuredKREL.parse(json.dumps(document))
        program.validate()
        return program
    return build


def reduce_program(name, code, shape, axes, target_shape, keepdims=False):
    """One reduction node over the constant shape, "Y" on y and "X" on x (dense), through the placeholder
    route, expanded; the outermost map of every nest scheduled as the row's target says."""
    def build(schedule):
        b = krel.StructuredKRELBuilder(name)
        b.add_container("y", krel.Pointer(FLOAT), True)
        b.add_container("x", krel.Pointer(FLOAT), True)
        block = b.add_block()
        t = b.add_tasklet(block, krel.TaskletCode.fp_add, ["Y", "X"], ["_out"])
        for connector, container, extents in (("Y", "y", target_shape), ("X", "x", shape)):
            strides = [str(int(np.prod(extents[k + 1:]))) for k in range(len(extents))]
            b.add_memlet(block, b.add_access(block, container), "void", t, connector, "",
                         krel.Tensor(FLOAT, [str(n) for n in extents], strides, "0"))
        document = with_library_nodes(json.loads(b.move().to_json()), [
            {"code": code, "shape": [str(n) for n in shape], "axes": axes, "keepdims": keepdims}])
        program = krel.StructuredKREL.parse(json.dumps(document))
        program.expand()
        document = json.loads(program.to_json())
        outer = schedule_json(schedule)
        for node in outermost_maps(document):
            node["schedule_type"] = outer
        program = krel.StructuredKREL.parse(json.dumps(document))
        program.validate()
        return program
    return build


def outermost_maps(value):
    """The maps of a JSON document that lie in no other loop."""
    if isinstance(value, dict):
        if value.get("type") == "map":
            return [value]
        if value.get("type") in ("for", "while", "reduce"):
            return []
        return [found for item in value.values() for found in outermost_maps(item)]
    if isinstance(value, list):
        return [found for item in value for found in outermost_maps(item)]
    return []


def reduce_cases():
    rng = np.random.default_rng(2)
    side, n, softmax_shape = 4096, 10**7, (4096, 1024)

    def matrix_inputs():
        return {"x": rng.random((side, side), dtype=np.float32), "y": np.zeros(side, dtype=np.float32)}

    def sum_case(name, axis):
        return Case(name, reduce_program(name, "ml::Sum", [side, side], [axis], [side]), matrix_inputs,
                    lambda f, d: f(d["y"], d["x"].reshape(-1)),
                    lambda d: np.sum(d["x"], axis=axis, out=d["y"]),
                    lambda k, d: k[name](d["x"], d["y"]), lambda d: d["y"], rtol=1e-4)

    def vector_inputs():
        return {"x": rng.random(n, dtype=np.float32), "s": np.zeros(1, dtype=np.float32)}

    def softmax_inputs():
        return {"x": rng.uniform(-50.0, 50.0, softmax_shape).astype(np.float32),
                "y": np.zeros(softmax_shape, dtype=np.float32)}

    def numpy_softmax(d):
        shifted = np.exp(d["x"] - d["x"].max(axis=1, keepdims=True))
        np.divide(shifted, shifted.sum(axis=1, keepdims=True), out=d["y"])

    return [
        sum_case("sum_rows", 1),
        sum_case("sum_cols", 0),
        Case("sum_all", reduce_program("sum_all", "ml::Sum", [n], [0], [1], keepdims=True), vector_inputs,
             lambda f, d: f(d["s"], d["x"]), lambda d: np.copyto(d["s"], np.sum(d["x"])),
             lambda k, d: k["sum_all"](d["x"], d["s"]), lambda d: d["s"], rtol=1e-4),
        Case("softmax", reduce_program("softmax_node", "ml::Softmax", list(softmax_shape), [1],
                                       list(softmax_shape)), softmax_inputs,
             lambda f, d: f(d["y"].reshape(-1), d["x"].reshape(-1)), numpy_softmax,
             lambda k, d: k["softmax"](d["x"], d["y"]), lambda d: d["y"], rtol=1e-5, atol=1e-7),
    ]


def einsum_cases():
    rng = np.random.default_rng(1)
    size = 512

    def inputs():
        return {"A": rng.random((size, size)), "B": rng.random((size, size)), "C": np.zeros((size, size))}

    def case(name, vectorize, numpy_call):
        return Case(name, einsum_matmul_program(size, vectorize), inputs,
                    lambda f, d: f(d["A"].reshape(-1), d["B"].reshape(-1), d["C"].reshape(-1)), numpy_call,
                    lambda k, d: k["matmul"](d["A"], d["B"], d["C"]), lambda d: d["C"], rtol=1e-9)

    return [
        case("einsum_matmul", False, lambda d: np.einsum("ij,jk->ik", d["A"], d["B"], out=d["C"])),
        case("einsum_matmul_np", False, lambda d: np.matmul(d["A"], d["B"], out=d["C"])),
        case("einsum_matmul_vec", True, lambda d: np.einsum("ij,jk->ik", d["A"], d["B"], out=d["C"])),
    ]


CONV = {"batch": 8, "channels": 64, "size": 56, "kernel": 3, "outputs": 64, "pad": 1}


def blas_threads(count):
    """Sets the threads of the OpenBLAS that NumPy and the generated code share (its environment variable is
    read only when the library loads); None when this BLAS has no such switch."""
    import ctypes
    try:
        library = ctypes.CDLL("libblas.so.3")
        library.openblas_set_num_threads(count)
        return count
    except (OSError, AttributeError):
        return None


def with_blas_batch_map(program, indvar, schedule):
    """The expanded program with the batch map of `indvar` scheduled as the row says, and BLAS the row's
    threads: one in a parallel row, where each iteration calls BLAS, else all of this process's CPUs."""
    program.expand()
    document = json.loads(program.to_json())
    for node in json_entries(document, lambda value: value.get("type") == "map" and value.get("indvar") == indvar):
        node["schedule_type"] = schedule_json(schedule)
    program = krel.StructuredKREL.parse(json.dumps(document))
    program.validate()
    blas_threads(1 if schedule_json(schedule)["value"] != "SEQUENTIAL" else len(os.sched_getaffinity(0)))
    return program


def conv_program(schedule):
    """One convolution through add_conv, expanded; the batch map "_n0" gets the row's schedule, and BLAS the
    row's threads."""
    c = CONV
    n, ch, size, k, out, pad = (str(c[key]) for key in ("batch", "channels", "size", "kernel", "outputs", "pad"))
    b = krel.StructuredKRELBuilder("conv2d")
    for container in ("y", "x", "w"):
        b.add_container(container, krel.Pointer(FLOAT), True)
    shape = [n, ch, size, size]
    b.add_conv("x", krel.Tensor(FLOAT, shape), "w", krel.Tensor(FLOAT, [out, ch, k, k]), "y",
               krel.Tensor(FLOAT, [n, out, size, size]), shape, [k, k], ["1", "1"], [pad] * 4, ["1", "1"], out, "1")
    return with_blas_batch_map(b.move(), "_n0", schedule)


def numpy_conv(X, W, Y):
    """im2col with a window view of the padded input, then one matmul over the batch."""
    pad, k = CONV["pad"], CONV["kernel"]
    padded = np.pad(X, ((0, 0), (0, 0), (pad, pad), (pad, pad)))
    windows = np.lib.stride_tricks.sliding_window_view(padded, (k, k), axis=(2, 3))
    n, c, h, w = X.shape
    patches = windows.transpose(0, 1, 4, 5, 2, 3).reshape(n, c * k * k, h * w)
    np.matmul(W.reshape(W.shape[0], -1), patches, out=Y.reshape(n, W.shape[0], h * w))


def conv_cases():
    rng = np.random.default_rng(2)
    c = CONV
    n, ch, size, out, k = c["batch"], c["channels"], c["size"], c["outputs"], c["kernel"]

    def inputs():
        return {"X": rng.standard_normal((n, ch, size, size), dtype=np.float32),
                "W": rng.standard_normal((out, ch, k, k), dtype=np.float32),
                "Y": np.zeros((n, out, size, size), dtype=np.float32)}

    patch_bytes = ch * k * k * size * size * 4
    print(f"conv2d: patch buffer {patch_bytes / 1e6:.1f} MB per thread at a time (peak: threads x that)")
    return [Case("conv2d", conv_program, inputs,
                 lambda f, d: f(d["Y"].reshape(-1), d["X"].reshape(-1), d["W"].reshape(-1)),
                 lambda d: numpy_conv(d["X"], d["W"], d["Y"]),
                 lambda kernels, d: kernels["conv2d"](d["X"], d["W"], d["Y"]), lambda d: d["Y"], rtol=1e-4,
                 atol=1e-4)]


def transpose_program(schedule):
    """Y = X.T as one copy: X read through its transposed view (strides 1, n), Y dense."""
    program = adder_program("transpose", ["n"], ["Y", "X"], lambda b: b.add_copy_op(
        "X", krel.Tensor(FLOAT, ["n", "n"], ["1", "n"], "0"), "Y", krel.Tensor(FLOAT, ["n", "n"])))
    return scheduled(program, schedule, False)


def concat4_program(vectorize):
    def build(schedule):
        part = krel.Tensor(FLOAT, ["n", "n"])
        names = ["A", "B", "C", "D"]
        program = adder_program("concat4_vec" if vectorize else "concat4", ["n"], ["Y"] + names,
                                lambda b: b.add_concat_op(names, [part] * 4, "Y",
                                                          krel.Tensor(FLOAT, ["4*n", "n"]), 0))
        return scheduled(program, schedule, vectorize)
    return build


def where_program(vectorize):
    def build(schedule):
        b = krel.StructuredKRELBuilder("where_vec" if vectorize else "where_node")
        b.add_container("n", INT64, True)
        for name in ("y", "x1", "x2"):
            b.add_container(name, krel.Pointer(FLOAT), True)
        bool_type = krel.Scalar(krel.PrimitiveType.Bool)
        b.add_container("m", krel.Pointer(bool_type), True)
        t = vector()
        b.add_conditional_copy_op("m", krel.Tensor(bool_type, ["n"]), "x1", t, "x2", t, "y", t)
        return scheduled(b.move(), schedule, vectorize)
    return build


BMM = {"batch": 64, "m": 256, "k": 256, "n": 256}


def bmm_program(schedule):
    """One batched product through add_matmul_op, expanded; the batch map "_b0" gets the row's schedule."""
    batch, m, k, n = (str(BMM[key]) for key in ("batch", "m", "k", "n"))
    b = krel.StructuredKRELBuilder("bmm")
    for container in ("y", "a", "b"):
        b.add_container(container, krel.Pointer(FLOAT), True)
    b.add_matmul_op("a", krel.Tensor(FLOAT, [batch, m, k]), "b", krel.Tensor(FLOAT, [batch, k, n]), "y",
                    krel.Tensor(FLOAT, [batch, m, n]))
    return with_blas_batch_map(b.move(), "_b0", schedule)


GATHER = {"indices": 10**7, "elements": 10**6}


def gather_program(vectorize):
    def build(schedule):
        indices, elements = str(GATHER["indices"]), str(GATHER["elements"])
        b = krel.StructuredKRELBuilder("gather")
        for container in ("y", "x"):
            b.add_container(container, krel.Pointer(FLOAT), True)
        b.add_container("idx", krel.Pointer(INT64), True)
        b.add_index_op("x", krel.Tensor(FLOAT, [elements]), ["idx"], [krel.Tensor(INT64, [indices])], "y",
                       krel.Tensor(FLOAT, [indices]), 0)
        return scheduled(b.move(), schedule, vectorize)
    return build


def copy_cases():
    rng = np.random.default_rng(3)
    side, block, n = 4096, 1024, 10**7

    def transpose_inputs():
        return {"X": rng.random((side, side), dtype=np.float32), "Y": np.zeros((side, side), dtype=np.float32)}

    def concat_inputs():
        parts = {name: rng.random((block, block), dtype=np.float32) for name in "ABCD"}
        return dict(parts, Y=np.zeros((4 * block, block), dtype=np.float32))

    def concat_case(name, vectorize):
        return Case(name, concat4_program(vectorize), concat_inputs,
                    lambda f, d: f(block, d["Y"], d["A"], d["B"], d["C"], d["D"]),
                    lambda d: np.concatenate([d["A"], d["B"], d["C"], d["D"]], axis=0, out=d["Y"]),
                    lambda k, d: k["concat4"](d["A"], d["B"], d["C"], d["D"], d["Y"]), lambda d: d["Y"])

    def where_inputs():
        return {"m": rng.integers(0, 2, n).astype(np.bool_), "x1": rng.random(n, dtype=np.float32),
                "x2": rng.random(n, dtype=np.float32), "y": np.zeros(n, dtype=np.float32)}

    def where_case(name, vectorize):
        return Case(name, where_program(vectorize), where_inputs,
                    lambda f, d: f(n, d["y"], d["x1"], d["x2"], d["m"]),
                    lambda d: np.copyto(d["y"], np.where(d["m"], d["x1"], d["x2"])),
                    lambda k, d: k["where"](d["m"], d["x1"], d["x2"], d["y"]), lambda d: d["y"])

    return [
        Case("transpose", transpose_program, transpose_inputs, lambda f, d: f(side, d["Y"], d["X"]),
             lambda d: d.__setitem__("Y", np.ascontiguousarray(d["X"].T)),
             lambda k, d: k["transpose"](d["X"], d["Y"]), lambda d: d["Y"]),
        concat_case("concat4", False),
        concat_case("concat4_vec", True),
        where_case("where", False),
        where_case("where_vec", True),
    ]


def matmul_index_cases():
    rng = np.random.default_rng(3)
    batch, m, k, n = (BMM[key] for key in ("batch", "m", "k", "n"))

    def bmm_inputs():
        return {"A": rng.standard_normal((batch, m, k), dtype=np.float32),
                "B": rng.standard_normal((batch, k, n), dtype=np.float32),
                "Y": np.zeros((batch, m, n), dtype=np.float32)}

    def gather_inputs():
        return {"x": rng.random(GATHER["elements"], dtype=np.float32),
                "idx": rng.integers(0, GATHER["elements"], GATHER["indices"], dtype=np.int64),
                "y": np.zeros(GATHER["indices"], dtype=np.float32)}

    def gather_case(name, vectorize):
        return Case(name, gather_program(vectorize), gather_inputs, lambda f, d: f(d["y"], d["x"], d["idx"]),
                    lambda d: np.take(d["x"], d["idx"], out=d["y"]),
                    lambda kernels, d: kernels["gather"](d["x"], d["idx"], d["y"]), lambda d: d["y"], rtol=0,
                    atol=0)

    return [Case("bmm", bmm_program, bmm_inputs,
                 lambda f, d: f(d["Y"].reshape(-1), d["A"].reshape(-1), d["B"].reshape(-1)),
                 lambda d: np.matmul(d["A"], d["B"], out=d["Y"]),
                 lambda kernels, d: kernels["bmm"](d["A"], d["B"], d["Y"]), lambda d: d["Y"], rtol=1e-4, atol=1e-4),
            gather_case("gather", False), gather_case("gather_vec", True)]


POOL = {"batch": 8, "channels": 64, "size": 112}


def maxpool_program(vectorize):
    """2 x 2 max pooling with stride 2 through add_pooling, expanded and scheduled as the row says."""
    def build(schedule):
        n, ch, size = (str(POOL[key]) for key in ("batch", "channels", "size"))
        half = str(POOL["size"] // 2)
        shape = [n, ch, size, size]
        program = adder_program("maxpool_vec" if vectorize else "maxpool", [], ["y", "x"],
                                lambda b: b.add_pooling("max", "x", krel.Tensor(FLOAT, shape), "y",
                                                        krel.Tensor(FLOAT, [n, ch, half, half]), shape, ["2", "2"],
                                                        ["2", "2"], [], []))
        return scheduled(program, schedule, vectorize)
    return build


def upsample_program(schedule):
    n, ch, size = (str(POOL[key]) for key in ("batch", "channels", "size"))
    half = str(POOL["size"] // 2)
    program = adder_program("upsample2x", [], ["y", "x"],
                            lambda b: b.add_upsample_bilinear2d("x", krel.Tensor(FLOAT, [n, ch, half, half]), "y",
                                                                krel.Tensor(FLOAT, [n, ch, size, size]),
                                                                [n, ch, half, half], [n, ch, size, size], False, []))
    return scheduled(program, schedule, False)


def numpy_upsample(X, Y):
    """Bilinear 2x through index arrays: the source rows and columns, their neighbours and weights."""
    def taps(size, out):
        s = np.maximum((np.arange(out) + 0.5) * (size / out) - 0.5, 0.0)
        i0 = s.astype(np.int64)
        return i0, np.minimum(i0 + 1, size - 1), (s - i0).astype(np.float32)

    (h0, h1, lh), (w0, w1, lw) = taps(X.shape[2], Y.shape[2]), taps(X.shape[3], Y.shape[3])
    top, bottom = X[:, :, h0], X[:, :, h1]
    top = top[:, :, :, w0] * (1 - lw) + top[:, :, :, w1] * lw
    bottom = bottom[:, :, :, w0] * (1 - lw) + bottom[:, :, :, w1] * lw
    np.copyto(Y, top * (1 - lh)[:, None] + bottom * lh[:, None])


def window_cases():
    rng = np.random.default_rng(3)
    n, ch, size = POOL["batch"], POOL["channels"], POOL["size"]
    half = size // 2

    def pool_inputs():
        return {"X": rng.standard_normal((n, ch, size, size), dtype=np.float32),
                "Y": np.zeros((n, ch, half, half), dtype=np.float32)}

    def upsample_inputs():
        return {"X": rng.standard_normal((n, ch, half, half), dtype=np.float32),
                "Y": np.zeros((n, ch, size, size), dtype=np.float32)}

    def pool_case(name, vectorize):
        return Case(name, maxpool_program(vectorize), pool_inputs,
                    lambda f, d: f(d["Y"].reshape(-1), d["X"].reshape(-1)),
                    lambda d: np.copyto(d["Y"], d["X"].reshape(n, ch, half, 2, half, 2).max(axis=(3, 5))),
                    lambda k, d: k["maxpool"](d["X"], d["Y"]), lambda d: d["Y"], rtol=0, atol=0)

    return [
        pool_case("maxpool", False),
        pool_case("maxpool_vec", True),
        Case("upsample2x", upsample_program, upsample_inputs,
             lambda f, d: f(d["Y"].reshape(-1), d["X"].reshape(-1)), lambda d: numpy_upsample(d["X"], d["Y"]),
             lambda k, d: k["upsample2x"](d["X"], d["Y"]), lambda d: d["Y"], rtol=1e-5, atol=1e-5),
    ]


LAYERNORM = (4096, 1024)
BATCHNORM = (8, 64, 56, 56)
NORM_EPSILON = 1e-5


def layernorm_program(vectorize):
    """add_layernorm_with_bias over the last axis of X, with Gamma and Beta and a literal epsilon."""
    def build(schedule):
        rows, cols = (str(n) for n in LAYERNORM)
        matrix, row = krel.Tensor(FLOAT, [rows, cols]), krel.Tensor(FLOAT, [cols])

        def statements(b):
            b.add_layernorm_with_bias("x", matrix, "g", row, "b", row, str(NORM_EPSILON), FLOAT, "y", matrix, 1)
        program = adder_program("layernorm_vec" if vectorize else "layernorm", [], ["y", "x", "g", "b"], statements)
        return scheduled(program, schedule, vectorize)
    return build


def batchnorm_program(vectorize):
    """add_batchnorm_with_bias over [N, C, H, W] with a literal epsilon."""
    def build(schedule):
        shape = [str(n) for n in BATCHNORM]
        tensor, channels = krel.Tensor(FLOAT, shape), krel.Tensor(FLOAT, [shape[1]])

        def statements(b):
            b.add_batchnorm_with_bias("x", tensor, "v", channels, "m", channels, "g", channels, "b", channels,
                                      str(NORM_EPSILON), FLOAT, "y", tensor)
        program = adder_program("batchnorm_vec" if vectorize else "batchnorm", [],
                                ["y", "x", "v", "m", "g", "b"], statements)
        return scheduled(program, schedule, vectorize)
    return build


def numpy_layernorm(d):
    x = d["x"]
    mean = x.mean(axis=1, keepdims=True)
    variance = ((x - mean) ** 2).mean(axis=1, keepdims=True)
    np.copyto(d["y"], (x - mean) / np.sqrt(variance + np.float32(NORM_EPSILON)) * d["g"] + d["b"])


def numpy_batchnorm(d):
    at_channel = (slice(None), None, None)
    scale = (d["g"] / np.sqrt(d["v"] + np.float32(NORM_EPSILON)))[at_channel]
    np.copyto(d["y"], (d["x"] - d["m"][at_channel]) * scale + d["b"][at_channel])


def norm_cases():
    rng = np.random.default_rng(3)
    rows, cols = LAYERNORM
    n, c, h, w = BATCHNORM

    def layer_inputs():
        return {"x": rng.standard_normal(LAYERNORM, dtype=np.float32), "g": rng.standard_normal(cols, dtype=np.float32),
                "b": rng.standard_normal(cols, dtype=np.float32), "y": np.zeros(LAYERNORM, dtype=np.float32)}

    def batch_inputs():
        return {"x": rng.standard_normal(BATCHNORM, dtype=np.float32),
                "v": rng.uniform(0.5, 2.0, c).astype(np.float32), "m": rng.standard_normal(c, dtype=np.float32),
                "g": rng.standard_normal(c, dtype=np.float32), "b": rng.standard_normal(c, dtype=np.float32),
                "y": np.zeros(BATCHNORM, dtype=np.float32)}

    def layer_case(name, vectorize):
        return Case(name, layernorm_program(vectorize), layer_inputs,
                    lambda f, d: f(d["y"].reshape(-1), d["x"].reshape(-1), d["g"], d["b"]), numpy_layernorm,
                    lambda k, d: k["layernorm"](d["x"], d["g"], d["b"], d["y"]), lambda d: d["y"], rtol=1e-4,
                    atol=1e-4)

    def batch_case(name, vectorize):
        return Case(name, batchnorm_program(vectorize), batch_inputs,
                    lambda f, d: f(d["y"].reshape(-1), d["x"].reshape(-1), d["v"], d["m"], d["g"], d["b"]),
                    numpy_batchnorm, lambda k, d: k["batchnorm"](d["x"], d["v"], d["m"], d["g"], d["b"], d["y"]),
                    lambda d: d["y"], rtol=1e-5, atol=1e-5)

    return [layer_case("layernorm", False), layer_case("layernorm_vec", True), batch_case("batchnorm", False),
            batch_case("batchnorm_vec", True)]


def cases():
    rng = np.random.default_rng(0)
    n, rows, cols = 10**7, 4000, 2500

    def vector_inputs():
        return {"x": rng.random(n, dtype=np.float32), "y": rng.random(n, dtype=np.float32),
                "z": np.zeros(n, dtype=np.float32)}

    def matrix_inputs():
        return {"X": rng.random((rows, cols), dtype=np.float32), "r": rng.random(cols, dtype=np.float32),
                "Z": np.zeros((rows, cols), dtype=np.float32)}

    def vector_case(name, build, numpy_function, kernel):
        return Case(name, build, vector_inputs, lambda f, d: f(n, d["z"], d["x"], d["y"]),
                    lambda d: numpy_function(d["x"], d["y"], out=d["z"]),
                    lambda k, d: k[kernel](d["x"], d["y"], d["z"]), lambda d: d["z"], rtol=1e-6)

    def in_place_case(name, shifted):
        def numpy_call(d):
            if shifted:
                np.add(d["x"][1:], d["x"][:-1], out=d["x"][1:])
            else:
                np.add(d["x"], d["y"], out=d["x"])

        def numba_call(k, d):
            if shifted:
                k["add"](d["x"][:-1].copy(), d["x"][1:], d["x"][1:])
            else:
                k["add"](d["x"], d["y"], d["x"])
        return Case(name, in_place_program(name, "shifted" if shifted else "other"), vector_inputs,
                    lambda f, d: f(n, d["x"], d["y"]), numpy_call, numba_call, lambda d: d["x"], rtol=1e-6)

    def chain_inputs():
        return dict(vector_inputs(), t0=np.zeros(n, dtype=np.float32), t1=np.zeros(n, dtype=np.float32))

    def chain_case(name, vectorize):
        return Case(name, chain_program(vectorize), chain_inputs,
                    lambda f, d: f(n, d["z"], d["x"], d["y"], d["t0"], d["t1"]),
                    lambda d: np.copyto(d["z"], np.maximum(d["x"], d["y"]) * 2 + 1),
                    lambda k, d: k["chain"](d["x"], d["y"], d["z"]), lambda d: d["z"], rtol=1e-6)

    def matrix_case(name, build):
        return Case(name, build, matrix_inputs,
                    lambda f, d: f(rows, cols, d["Z"].reshape(-1), d["X"].reshape(-1), d["r"]),
                    lambda d: np.add(d["X"], d["r"], out=d["Z"]),
                    lambda k, d: k["add_bcast"](d["X"], d["r"], d["Z"]), lambda d: d["Z"], rtol=1e-6)

    def unary_inputs():
        return {"x": rng.uniform(-20.0, 20.0, n).astype(np.float32), "y": np.zeros(n, dtype=np.float32)}

    def unary_case(name, build, numpy_function, kernel, rtol=1e-6, atol=1e-9):
        return Case(name, build, unary_inputs, lambda f, d: f(n, d["y"], d["x"]),
                    lambda d: np.copyto(d["y"], numpy_function(d["x"])),
                    lambda k, d: k[kernel](d["x"], d["y"]), lambda d: d["y"], rtol=rtol, atol=atol)

    def sigmoid(x):
        return 1.0 / (1.0 + np.exp(-x))

    return [
        vector_case("add", binary_program("add", "add", False), np.add, "add"),
        matrix_case("add_bcast", add_bcast_program(False)),
        in_place_case("add_inplace", False),
        in_place_case("add_shifted", True),
        vector_case("maximum", binary_program("maximum", "max", False), np.maximum, "maximum"),
        vector_case("add_vec", binary_program("add_vec", "add", True), np.add, "add"),
        matrix_case("add_bcast_vec", add_bcast_program(True)),
        chain_case("chain", False),
        chain_case("chain_vec", True),
        unary_case("exp", unary_program("exp_node", unary_op("exp"), False), np.exp, "exp"),
        unary_case("sigmoid", unary_program("sigmoid_node", unary_op("sigmoid"), False), sigmoid, "sigmoid"),
        unary_case("gelu_tanh",
                   unary_program("gelu_tanh_node", lambda b, t: b.add_gelu("x", t, "y", t, tanh_approx=True), False),
                   numpy_gelu_tanh, "gelu_tanh", rtol=1e-5, atol=1e-5),
        unary_case("exp_vec", unary_program("exp_vec_node", unary_op("exp"), True), np.exp, "exp"),
        unary_case("sigmoid_vec", unary_program("sigmoid_vec_node", unary_op("sigmoid"), True), sigmoid, "sigmoid"),
    ] + (einsum_cases() + reduce_cases() + conv_cases() + copy_cases() + matmul_index_cases() + window_cases()
         + norm_cases())


def main():
    print_table(cases(), load_numba(numba_kernels), set(sys.argv[1:]))


if __name__ == "__main__":
    main()
