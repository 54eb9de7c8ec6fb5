#!/usr/bin/python3
"""End-to-end timings of the tensor nodes on this machine, in the table of e2e_bench.py (its Case,
run_case and print_table): each node built from JSON through the placeholder route
(tests/support/krel_testing/library_nodes.py), expanded, compiled for "sequential" and "openmp" (the
outermost map "CPU_PARALLEL"), against the NumPy expression and a Numba kernel (prange; parallel=True for
the OpenMP row).

    add            z = x + y over 10**7 floats
    add_bcast      Z = X + r, X of 4000 x 2500 floats, r a row read with stride 0
    maximum        z = np.maximum(x, y) over 10**7 floats (fmaxf)
    add_vec        add with the innermost map "VECTORIZE"
    add_bcast_vec  add_bcast with the innermost map "VECTORIZE"
    exp            y = np.exp(x) over 10**7 floats in [-20, 20]: the C-math map of e2e_bench.py's exp row,
                   lowered from an "ml::Exp" node
    sigmoid        y = 1 / (1 + np.exp(-x)) over the same floats
    gelu_tanh      the tanh formulation of GELU, 0.5 x (1 + tanh(sqrt(2/pi) (x + 0.044715 x^3)))
    exp_vec        exp with the innermost map "VECTORIZE"
    sigmoid_vec    sigmoid with the innermost map "VECTORIZE"

A "SEQUENTIAL" map is printed with the compiler's vectorisation switched off, so the sequential rows run
scalar; the _vec rows ask for vectorisation of the innermost map and show what that costs. The bodies
of exp, sigmoid and gelu_tanh are branch-free with affine indices, yet expf and tanhf stay scalar calls
even under "VECTORIZE": the fixed compile options have neither -fno-math-errno nor a vector math library. Where the one
map of a nest is also its outermost, the openmp row keeps it "CPU_PARALLEL".

A later tensor item adds its kernels to the dict of numba_kernels and its rows to cases().

Usage, from the source tree after scripts/setup and bench/e2e/setup:
    PYTHONPATH=build/python VEXO_BACKEND_COMPILER=clang++-22 taskset -c 0-5 /usr/bin/python3 bench/e2e/tensor_bench.py
Kernel names as arguments run only those."""

import json
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

from e2e_bench import INT64, Case, load_numba, print_table, schedule_json  # noqa: E402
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

    return {"add": jit(add), "add_bcast": jit(add_bcast), "maximum": jit(maximum), "exp": jit(exp),
            "sigmoid": jit(sigmoid), "gelu_tanh": jit(gelu_tanh)}


def tensor_node_program(name, code, sizes, views, keys=None):
    """One element-wise node of `code` (with the further JSON keys) over the shape named by the size
    arguments, its connectors fed by the pointer arguments `views` maps to (shape, strides) texts, through
    the placeholder route."""
    b = krel.StructuredKRELBuilder(name)
    for size in sizes:
        b.add_container(size, INT64, True)
    for connector, (container, _, _) in views.items():
        b.add_container(container, krel.Pointer(FLOAT), True)
    block = b.add_block()
    t = b.add_tasklet(block, krel.TaskletCode.fp_add, list(views), ["_out"])
    for connector, (container, shape, strides) in views.items():
        b.add_memlet(block, b.add_access(block, container), "void", t, connector, "",
                     krel.Tensor(FLOAT, shape, strides, "0"))
    document = with_library_nodes(json.loads(b.move().to_json()),
                                  [{"code": code, "shape": list(sizes), "result_quant": 0, **(keys or {})}])
    return krel.StructuredKREL.parse(json.dumps(document))


def scheduled(program, schedule, rank, vectorize):
    """The expanded program with its outermost map ("_i0") scheduled as the row's target says and, for a
    _vec row, its innermost map ("_i<rank - 1>") "VECTORIZE" unless that is the outermost one under OpenMP."""
    program.expand()
    document = json.loads(program.to_json())
    outer = schedule_json(schedule)
    vector = dict(schedule_json(krel.ScheduleType.sequential()), value="VECTORIZE", category=2)
    innermost = f"_i{rank - 1}"
    for node in json_entries(document, lambda value: value.get("type") == "map"):
        if node["indvar"] == "_i0":
            node["schedule_type"] = outer
        if vectorize and node["indvar"] == innermost and (innermost != "_i0" or outer["value"] == "SEQUENTIAL"):
            node["schedule_type"] = vector
    program = krel.StructuredKREL.parse(json.dumps(document))
    program.validate()
    return program


def add_program(vectorize, code="ml::Add", name="add"):
    def build(schedule):
        views = {"C": ("z", ["n"], ["1"]), "A": ("x", ["n"], ["1"]), "B": ("y", ["n"], ["1"])}
        return scheduled(tensor_node_program(name, code, ["n"], views), schedule, 1, vectorize)
    return build


def add_bcast_program(vectorize):
    def build(schedule):
        views = {"C": ("Z", ["m", "n"], ["n", "1"]), "A": ("X", ["m", "n"], ["n", "1"]),
                 "B": ("r", ["m", "n"], ["0", "1"])}
        return scheduled(tensor_node_program("add_bcast_vec" if vectorize else "add_bcast", "ml::Add", ["m", "n"],
                                             views), schedule, 2, vectorize)
    return build


def unary_program(name, code, vectorize, keys=None):
    """The program's name becomes an extern "C" function: not "exp", which the C math header declares."""
    def build(schedule):
        views = {"Y": ("y", ["n"], ["1"]), "X": ("x", ["n"], ["1"])}
        return scheduled(tensor_node_program(name, code, ["n"], views, keys), schedule, 1, vectorize)
    return build


def numpy_gelu_tanh(x):
    return 0.5 * x * (1.0 + np.tanh(0.797884560802865 * (x + 0.044715 * x**3)))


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
        vector_case("add", add_program(False), np.add, "add"),
        matrix_case("add_bcast", add_bcast_program(False)),
        vector_case("maximum", add_program(False, "ml::Maximum", "maximum"), np.maximum, "maximum"),
        vector_case("add_vec", add_program(True, name="add_vec"), np.add, "add"),
        matrix_case("add_bcast_vec", add_bcast_program(True)),
        unary_case("exp", unary_program("exp_node", "ml::Exp", False), np.exp, "exp"),
        unary_case("sigmoid", unary_program("sigmoid_node", "ml::Sigmoid", False), sigmoid, "sigmoid"),
        unary_case("gelu_tanh", unary_program("gelu_tanh_node", "ml::GELU", False, {"tanh_approx": True}),
                   numpy_gelu_tanh, "gelu_tanh", rtol=1e-5, atol=1e-5),
        unary_case("exp_vec", unary_program("exp_vec_node", "ml::Exp", True), np.exp, "exp"),
        unary_case("sigmoid_vec", unary_program("sigmoid_vec_node", "ml::Sigmoid", True), sigmoid, "sigmoid"),
    ]


def main():
    print_table(cases(), load_numba(numba_kernels), set(sys.argv[1:]))


if __name__ == "__main__":
    main()
