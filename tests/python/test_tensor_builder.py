"""The tensor adders of the Python builder, end to end: one program holds every statement of STATEMENTS
(element-wise, activation, cast, fill and reduction methods, a strided view, literals, repeated operands
and 0-d scalar statements), is moved out, expanded and compiled once for "sequential" and once for
"openmp" (the outermost loops of the expansion "CPU_PARALLEL"), run on NumPy arrays and compared with
the NumPy expressions. Then the graph each method builds, and its refusals: a refused call leaves the
scope stack and the IR exactly as they were."""
import json
import math

import numpy as np
import pytest

from vexo import _krel as krel

from krel_testing.library_nodes import json_entries, library_node_entries
from krel_testing.loaded_library import LoadedLibrary
from test_compile import backend  # noqa: F401

PRIMITIVE = {np.float32: krel.PrimitiveType.Float, np.float64: krel.PrimitiveType.Double,
             np.int32: krel.PrimitiveType.Int32, np.int64: krel.PrimitiveType.Int64,
             np.bool_: krel.PrimitiveType.Bool, np.uint8: krel.PrimitiveType.UInt8}


def scalar(dtype):
    return krel.Scalar(PRIMITIVE[np.dtype(dtype).type])


def zero_d(dtype):
    return krel.Tensor(scalar(dtype), [])


def dense(array):
    return krel.Tensor(scalar(array.dtype), [str(n) for n in array.shape],
                       [str(s // array.itemsize) for s in array.strides], "0")


def view_of(base, view):
    """The tensor type of a NumPy view of `base`: strides and offset in elements."""
    item = base.itemsize
    offset = (view.__array_interface__["data"][0] - base.__array_interface__["data"][0]) // item
    return krel.Tensor(scalar(base.dtype), [str(n) for n in view.shape], [str(s // item) for s in view.strides],
                       str(offset))


def softmax(x, axis, keepdims):
    shifted = np.exp(x - np.max(x, axis=axis, keepdims=True))
    return shifted / np.sum(shifted, axis=axis, keepdims=True)


def gelu_exact(x):
    return 0.5 * x * (1.0 + np.vectorize(math.erf)(x / math.sqrt(2.0)))


def gelu_tanh(x):
    return 0.5 * x * (1.0 + np.tanh(math.sqrt(2.0 / math.pi) * (x + 0.044715 * x**3)))


class Statement:
    """Arrays (pointer arguments) and scalars (by-value arguments) named within the statement; emit(b, n)
    adds the calls, n(name) giving the program's name of a container; expect(a) the expected values of the
    arrays it writes, by name."""

    def __init__(self, name, arrays, emit, expect, scalars=None, locals_=None):
        self.name, self.arrays, self.emit, self.expect = name, arrays, emit, expect
        self.scalars, self.locals = scalars or {}, locals_ or {}


def statements(rng):
    f32 = lambda *shape: rng.uniform(-3.0, 3.0, shape).astype(np.float32)  # noqa: E731
    f64 = lambda *shape: rng.uniform(-3.0, 3.0, shape)  # noqa: E731
    positive = rng.uniform(0.1, 4.0, (2, 3))
    base = f64(4, 3)
    flipped = f64(3, 4)
    ints = rng.integers(-5, 6, (4, 6)).astype(np.int32)
    S = []

    def chain(b, n, a):
        t = dense(a["x"])
        b.add_elementwise_op("max", n("x"), t, n("y"), t, n("t0"), t)
        b.add_elementwise_op("mul", n("t0"), t, "2", zero_d(np.float32), n("t1"), t)
        b.add_elementwise_op("add", n("t1"), t, "1", zero_d(np.float32), n("z"), t)
    S.append(Statement("chain", {"x": f32(7), "y": f32(7), "t0": np.zeros(7, np.float32),
                                 "t1": np.zeros(7, np.float32), "z": np.zeros(7, np.float32)},
                       chain, lambda a: {"z": np.maximum(a["x"], a["y"]) * 2 + 1}))

    def binary(op, reference, dtype=np.float64, literal=None):
        def emit(b, n, a):
            t = dense(a["c"])
            if literal is None:
                b.add_elementwise_op(op, n("a"), t, n("b"), t, n("c"), t)
            else:
                b.add_elementwise_op(op, n("a"), t, literal, zero_d(dtype), n("c"), t)
        if dtype == np.int32:
            def make():
                return rng.integers(1, 9, (2, 3)).astype(dtype)
        else:
            def make():
                return rng.uniform(0.1, 4.0, (2, 3)).astype(dtype)
        arrays = {"a": make(), "b": make(), "c": np.zeros((2, 3), dtype)}
        expect = (lambda a: {"c": reference(a["a"], a["b"])}) if literal is None else \
                 (lambda a: {"c": reference(a["a"], dtype(float(literal)))})
        return Statement(op, arrays, emit, expect)
    S += [binary("sub", np.subtract), binary("div", np.divide), binary("pow", np.power),
          binary("min", np.minimum, np.int32), binary("pow", np.power, literal="2.5"),
          binary("div", np.floor_divide, np.int32)]

    def square(b, n, a):
        t = dense(a["x"])
        b.add_elementwise_op("mul", n("x"), t, n("x"), t, n("y"), t)
    S.append(Statement("square", {"x": f64(5), "y": np.zeros(5)}, square, lambda a: {"y": a["x"] * a["x"]}))

    def strided(b, n, a):
        # x^T + y, x given by the tensor type of its transposed view.
        b.add_elementwise_op("add", n("x"), view_of(a["x"], a["x"].T), n("y"), dense(a["y"]), n("z"), dense(a["z"]))
    S.append(Statement("strided", {"x": base, "y": f64(3, 4), "z": np.zeros((3, 4))}, strided,
                       lambda a: {"z": a["x"].T + a["y"]}))

    def reversed_(b, n, a):
        b.add_elementwise_unary_op("abs", n("x"), view_of(a["x"], a["x"][::-1, ::-1]), n("y"), dense(a["y"]))
    S.append(Statement("reversed", {"x": flipped, "y": np.zeros((3, 4))}, reversed_,
                       lambda a: {"y": np.abs(a["x"][::-1, ::-1])}))

    def unary(op, x, dtype_out, reference):
        def emit(b, n, a):
            b.add_elementwise_unary_op(op, n("x"), dense(a["x"]), n("y"), dense(a["y"]))
        return Statement(op, {"x": x, "y": np.zeros(x.shape, dtype_out)}, emit, lambda a: {"y": reference(a["x"])})
    S += [unary("sigmoid", f32(3, 4), np.float32, lambda x: 1 / (1 + np.exp(-x))),
          unary("sqrt", positive, np.float64, np.sqrt), unary("tanh", f64(6), np.float64, np.tanh),
          unary("exp", f32(6), np.float32, np.exp), unary("rsqrt", positive, np.float64, lambda x: 1 / np.sqrt(x)),
          unary("logical_not", ints, np.bool_, np.logical_not)]

    def literal_unary(b, n, a):
        b.add_elementwise_unary_op("exp", "0.5", zero_d(np.float64), n("y"), dense(a["y"]))
    S.append(Statement("exp_of_literal", {"y": np.zeros(4)}, literal_unary, lambda a: {"y": np.full(4, np.exp(0.5))}))

    def activation(method, x, reference, **keywords):
        def emit(b, n, a):
            getattr(b, method)(n("x"), dense(a["x"]), n("y"), dense(a["y"]), **keywords)
        return Statement(method, {"x": x, "y": np.zeros_like(x)}, emit, lambda a: {"y": reference(a["x"])})
    S += [activation("add_relu", f64(3, 3), lambda x: np.maximum(x, 0.0)),
          activation("add_gelu", f64(8), gelu_exact),
          activation("add_gelu", f32(8), gelu_tanh, tanh_approx=True)]

    def cast(b, n, a):
        b.add_cast_op(n("x"), dense(a["x"]), n("y"), dense(a["y"]))
    S.append(Statement("cast", {"x": f64(2, 5) * 3, "y": np.zeros((2, 5), np.int32)}, cast,
                       lambda a: {"y": a["x"].astype(np.int32)}))

    def fills(b, n, a):
        b.add_fill_op("-1.25", scalar(np.float64), n("y"), dense(a["y"]))
        b.add_fill_op(n("s"), scalar(np.int32), n("w"), dense(a["w"]))
    S.append(Statement("fill", {"y": np.zeros((3, 3)), "w": np.zeros(5, np.int32)}, fills,
                       lambda a: {"y": np.full((3, 3), -1.25), "w": np.full(5, 7, np.int32)},
                       scalars={"s": (np.int32, 7)}))

    def cmath(b, n, a):
        t = dense(a["p"])
        b.add_elementwise_cmath_op(krel.CMathFunction.atan2, n("p"), t, n("q"), t, n("r"), t)
        b.add_elementwise_unary_cmath_op(krel.CMathFunction.log1p, n("q"), t, n("u"), t)
    S.append(Statement("cmath", {"p": f32(6), "q": np.abs(f32(6)), "r": np.zeros(6, np.float32),
                                 "u": np.zeros(6, np.float32)}, cmath,
                       lambda a: {"r": np.arctan2(a["p"], a["q"]), "u": np.log1p(a["q"])}))

    def fma(b, n, a):
        t = dense(a["p"])
        # p * q + p: the two inputs named p read one access node.
        b.add_elementwise_tasklet_op(krel.TaskletCode.fp_fma, [n("p"), n("q"), n("p")], [t, t, t], n("r"), t)
        b.add_elementwise_tasklet_op(krel.TaskletCode.fp_olt, [n("p"), "0.5"], [t, zero_d(np.float64)], n("m"),
                                     dense(a["m"]))
    S.append(Statement("tasklet", {"p": f64(2, 4), "q": f64(2, 4), "r": np.zeros((2, 4)),
                                   "m": np.zeros((2, 4), np.bool_)}, fma,
                       lambda a: {"r": a["p"] * a["q"] + a["p"], "m": a["p"] < 0.5}))

    def reduce(op, axes, keepdims, reference, x):
        def emit(b, n, a):
            b.add_reduce_op(op, n("x"), dense(a["x"]), n("y"), dense(a["y"]), axes, keepdims)
        shape = reference(x, axis=tuple(axes), keepdims=keepdims).shape
        return Statement(f"{op}{axes}", {"x": x, "y": np.zeros(shape, x.dtype)}, emit,
                         lambda a: {"y": reference(a["x"], axis=tuple(axes), keepdims=keepdims)})
    S += [reduce("sum", [1], False, np.sum, f64(4, 6)), reduce("sum", [0], True, np.sum, f64(4, 6)),
          reduce("mean", [-1], False, np.mean, f64(3, 5)), reduce("mean", [0, 2], False, np.mean, f64(2, 3, 4)),
          reduce("max", [0], False, np.max, f32(5, 3)), reduce("min", [1], True, np.min, ints),
          reduce("sum", [1], False, np.sum, ints), reduce("std", [0], False, np.std, f64(5, 3)),
          reduce("std", [-1], True, np.std, f32(3, 4) * 100 + 1e4), reduce("softmax", [-1], False, softmax, f64(3, 5)),
          reduce("softmax", [0, 1], False, softmax, f32(2, 3, 2) * 20)]

    def ranges(b, n, a):
        # np.arange(-1.5, 2.0, 0.25) from literals; np.arange(3, 3 + 4 * k, k) from the containers s and k.
        b.add_arange("-1.5", scalar(np.float64), "2.0", scalar(np.float64), "0.25", scalar(np.float64), n("r"),
                     dense(a["r"]))
        b.add_arange(n("s"), scalar(np.int64), "100", scalar(np.int64), n("k"), scalar(np.int64), n("q"),
                     dense(a["q"]))
    S.append(Statement("arange", {"r": np.zeros(14), "q": np.zeros(4, np.int64)}, ranges,
                       lambda a: {"r": np.arange(-1.5, 2.0, 0.25), "q": np.arange(3, 3 + 4 * 5, 5)},
                       scalars={"s": (np.int64, 3), "k": (np.int64, 5)}))

    def scalar_mode(b, n, a):
        d, i = zero_d(np.float64), zero_d(np.int64)
        for name, op, lhs, rhs, t in (("sum", "add", "u", "v", d), ("quotient", "div", "k", "l", i),
                                      ("biggest", "max", "u", "v", d), ("smallest", "min", "k", "l", i),
                                      ("power", "pow", "u", "2.0", d)):
            b.add_elementwise_op(op, n(lhs), t, rhs if rhs[0].isdigit() else n(rhs), t, n(name), t)
        b.add_elementwise_tasklet_op(krel.TaskletCode.fp_mul, [n("u"), n("u")], [d, d], n("square"), d)
        for slot, name in enumerate(("sum", "quotient", "biggest", "smallest", "power", "square")):
            b.add_assignment(f"{n('out')}({slot})", n(name))
    S.append(Statement("scalars", {"out": np.zeros(6)}, scalar_mode,
                       lambda a: {"out": np.array([-1.5 + 2.25, int(-7 / 2), 2.25, -7, 2.25, 2.25])},
                       scalars={"u": (np.float64, -1.5), "v": (np.float64, 2.25), "k": (np.int64, -7),
                                "l": (np.int64, 2)},
                       locals_={"sum": np.float64, "quotient": np.int64, "biggest": np.float64,
                                "smallest": np.int64, "power": np.float64, "square": np.float64}))
    return S


def build(statement_list):
    """The program over every statement, its containers s<k>_<name>; the arguments in declaration order."""
    b = krel.StructuredKRELBuilder("tensor_adders")
    arguments = []
    for k, statement in enumerate(statement_list):
        def n(name, k=k):
            return f"s{k}_{name}"
        for name, array in statement.arrays.items():
            b.add_container(n(name), krel.Pointer(scalar(array.dtype)), True)
            arguments.append(array)
        for name, (dtype, value) in statement.scalars.items():
            b.add_container(n(name), scalar(dtype), True)
            arguments.append(value)
        for name, dtype in statement.locals.items():
            b.add_container(n(name), scalar(dtype))
        statement.emit(b, n, statement.arrays)
    return b.move(), arguments


def parallel_outer_loops(program):
    """The program read back with every map that stands in no other loop "CPU_PARALLEL"."""
    document = json.loads(program.to_json())
    b = krel.StructuredKRELBuilder("schedule")
    b.add_container("i", krel.Scalar(krel.PrimitiveType.Int64))
    b.begin_map("i", "0", "1", "1", krel.ScheduleType.omp())
    b.end_map()
    omp = json.loads(b.move().to_json())["root"]["children"][0]["schedule_type"]
    changed = 0

    def walk(value, in_loop):
        nonlocal changed
        if isinstance(value, dict):
            kind = value.get("type")
            if kind == "map" and not in_loop:
                value["schedule_type"] = omp
                changed += 1
            inner = in_loop or kind in ("map", "for", "while", "reduce")
            for item in value.values():
                walk(item, inner)
        elif isinstance(value, list):
            for item in value:
                walk(item, in_loop)

    walk(document, False)
    assert changed > 0
    return krel.StructuredKREL.parse(json.dumps(document))


def run_expanded(program, counts, target, folder, arguments):
    """Validates the program, checks that it holds counts[code] library nodes of each code, expands it and
    checks that none is left, makes its outermost maps "CPU_PARALLEL" for "openmp", compiles it for the
    target in the folder and calls it with the arguments."""
    program.validate()
    for code, count in counts.items():
        assert len(library_node_entries(json.loads(program.to_json()), code)) == count, code
    program.expand()
    program.validate()
    for code in counts:
        assert not library_node_entries(json.loads(program.to_json()), code), code
    if target == "openmp":
        program = parallel_outer_loops(program)
        program.validate()
    with LoadedLibrary(program._compile(str(folder), target)) as library:
        library.entry(program)(*arguments)


def check_refusal(base_builder, call, error, message):
    """call(b), on a builder whose innermost scope is an open map, raises error matching message and
    leaves the scope stack and the IR exactly as they were."""
    expected = base_builder()
    expected.end_map()
    expected = expected.move().to_json()
    b = base_builder()
    with pytest.raises(error, match=message):
        call(b)
    # The map is still the innermost scope: ending it is the only way to the same document.
    b.end_map()
    assert b.move().to_json() == expected


def test_scalar_statements_become_tasklets_and_c_math_nodes():
    statement_list = [s for s in statements(np.random.default_rng(3)) if s.name == "scalars"]
    program, _ = build(statement_list)
    document = json.loads(program.to_json())
    codes = [node["code"] for node in json_entries(document, lambda v: v.get("type") == "tasklet")]
    # add, div, min and the tasklet op; then the six assignments.
    assert codes[:4] == [int(krel.TaskletCode.fp_add), int(krel.TaskletCode.int_sdiv),
                         int(krel.TaskletCode.int_smin), int(krel.TaskletCode.fp_mul)]
    assert [node["code"] for node in json_entries(document, lambda v: v.get("type") == "library_node")] == \
        ["CMath", "CMath"]
    assert not [e for e in json_entries(document, lambda v: str(v.get("code", "")).startswith("ml::"))]


@pytest.mark.parametrize("target", ["sequential", "openmp"])
def test_every_statement_computes_what_numpy_computes(backend, tmp_path, target):
    statement_list = statements(np.random.default_rng(5))
    program, arguments = build(statement_list)
    program.validate()
    program.expand()
    program.validate()
    assert not library_node_entries(json.loads(program.to_json()), "ml::Add")
    if target == "openmp":
        program = parallel_outer_loops(program)
        program.validate()
    with LoadedLibrary(program._compile(str(tmp_path), target)) as library:
        library.entry(program)(*arguments)
    for statement in statement_list:
        for name, expected in statement.expect(statement.arrays).items():
            got = statement.arrays[name]
            if got.dtype.kind in "biu":
                np.testing.assert_array_equal(got, expected, err_msg=f"{statement.name}: {name}")
            else:
                tolerance = 1e-5 if got.dtype == np.float32 else 1e-12
                np.testing.assert_allclose(got, expected, rtol=tolerance, atol=tolerance,
                                           err_msg=f"{statement.name}: {name}")


# ---- The graph of each method and its refusals ----------------------------------------------------

DOUBLE = krel.Scalar(krel.PrimitiveType.Double)
VECTOR = krel.Tensor(DOUBLE, ["4"])
POINT = krel.Tensor(DOUBLE, [])
INT64 = krel.Scalar(krel.PrimitiveType.Int64)


def base_builder():
    """Containers x, y, z (pointers), s (Double), k (Int64), and an open map: statements go into its body."""
    b = krel.StructuredKRELBuilder("refusals")
    for name in ("x", "y", "z"):
        b.add_container(name, krel.Pointer(DOUBLE), True)
    b.add_container("s", DOUBLE, True)
    b.add_container("k", INT64, True)
    b.add_container("i", INT64)
    b.begin_map("i", "0", "4", "1")
    return b


def block_of(builder):
    """The nodes (kind, data or code) and memlets (source, connector) of the map body's last block."""
    builder.end_map()
    document = json.loads(builder.move().to_json())
    graph = document["root"]["children"][-1]["root"]["children"][-1]["dataflow"]
    nodes = {node["element_id"]: node for node in graph["nodes"]}

    def name(node):
        return node.get("data", node.get("code"))
    return ([(node["type"], name(node)) for node in graph["nodes"]],
            [(name(nodes[edge["src"]]), edge["src_conn"], edge["dst_conn"]) for edge in graph["edges"]])


def test_a_tensor_add_feeds_every_tensor_into_the_node_result_first():
    b = base_builder()
    b.add_elementwise_op("add", "x", VECTOR, "y", VECTOR, "z", VECTOR)
    nodes, edges = block_of(b)
    assert nodes == [("library_node", "ml::Add"), ("access_node", "z"), ("access_node", "x"), ("access_node", "y")]
    assert edges == [("z", "void", "C"), ("x", "void", "A"), ("y", "void", "B")]


def test_a_literal_becomes_a_constant_and_a_repeated_name_one_access_node():
    b = base_builder()
    b.add_elementwise_op("mul", "x", VECTOR, "x", VECTOR, "z", VECTOR)
    nodes, edges = block_of(b)
    assert nodes.count(("access_node", "x")) == 1 and edges[1:] == [("x", "void", "A"), ("x", "void", "B")]
    b = base_builder()
    b.add_elementwise_op("sub", "1.5", POINT, "x", VECTOR, "z", VECTOR)
    nodes, edges = block_of(b)
    assert ("constant_node", "1.5") in nodes and edges[1] == ("1.5", "void", "A")
    b = base_builder()
    b.add_elementwise_tasklet_op(krel.TaskletCode.fp_fma, ["x", "z", "x"], [VECTOR] * 3, "z", VECTOR)
    nodes, edges = block_of(b)
    # The input named like the output reads the output's access node: a node takes each container once.
    assert nodes.count(("access_node", "x")) == 1 and nodes.count(("access_node", "z")) == 1
    assert [edge[2] for edge in edges] == ["_out", "_in1", "_in2", "_in3"]


@pytest.mark.parametrize("kinds, op, code", [
    ((krel.PrimitiveType.Int32, krel.PrimitiveType.UInt8), "div", "int_udiv"),
    ((krel.PrimitiveType.UInt8, krel.PrimitiveType.Int32), "div", "int_udiv"),
    ((krel.PrimitiveType.Int64, krel.PrimitiveType.Int64), "div", "int_sdiv"),
    ((krel.PrimitiveType.Float, krel.PrimitiveType.Int32), "div", "fp_div"),
    ((krel.PrimitiveType.Int32, krel.PrimitiveType.Int32), "max", "int_smax"),
    ((krel.PrimitiveType.Double, krel.PrimitiveType.Double), "max", "CMath"),
    ((krel.PrimitiveType.Bool, krel.PrimitiveType.Int32), "add", "ml::Add"),
])
def test_zero_dimensional_operands_choose_the_scalar_operation(kinds, op, code):
    b = base_builder()
    for name, kind in zip(("a", "c"), kinds):
        b.add_container(name, krel.Scalar(kind))
    b.add_elementwise_op(op, "a", krel.Tensor(krel.Scalar(kinds[0]), []), "c", krel.Tensor(krel.Scalar(kinds[1]), []),
                         "a", krel.Tensor(krel.Scalar(kinds[0]), []))
    nodes, edges = block_of(b)
    expected = getattr(krel.TaskletCode, code, None)
    assert nodes[0][1] == (int(expected) if expected is not None else code)
    connectors = ["_out", "_in1", "_in2"] if expected is not None or code == "CMath" else ["C", "A", "B"]
    assert sorted(edge[1] if edge[1] != "void" else edge[2] for edge in edges) == sorted(connectors)


def test_a_non_zero_offset_keeps_the_tensor_node():
    b = base_builder()
    shifted = krel.Tensor(DOUBLE, [], [], "1")
    b.add_elementwise_op("add", "x", shifted, "y", POINT, "z", POINT)
    assert block_of(b)[0][0] == ("library_node", "ml::Add")


T = VECTOR
REFUSALS = [
    (lambda b: b.add_elementwise_op("mod", "x", T, "y", T, "z", T), RuntimeError, "Unsupported elementwise op: mod"),
    (lambda b: b.add_elementwise_op("pow", "k", krel.Tensor(INT64, []), "k", krel.Tensor(INT64, []), "k",
                                    krel.Tensor(INT64, [])), RuntimeError, "pow of the integer scalars Int64 and Int64"),
    (lambda b: b.add_elementwise_op("max", "s", POINT, "k", krel.Tensor(INT64, []), "s", POINT), RuntimeError,
     "max of the scalars Double and Int64"),
    (lambda b: b.add_elementwise_op("add", "x", T, "y", T, "nope", T), RuntimeError,
     "add_elementwise_op: C is not a container: nope"),
    # Found last: a bad literal after valid containers.
    (lambda b: b.add_elementwise_op("add", "x", T, "1.5x", POINT, "z", T), RuntimeError,
     "add_elementwise_op: B is neither a container nor a literal: ConstantNode 1.5x has non-floating-point"),
    (lambda b: b.add_elementwise_op("add", "x", DOUBLE, "y", T, "z", T), TypeError, ""),
    (lambda b: b.add_elementwise_op("add", "x", None, "y", T, "z", T), TypeError, ""),
    (lambda b: b.add_elementwise_tasklet_op(krel.TaskletCode.fp_add, ["x", "y"], [T], "z", T), ValueError,
     "2 inputs but 1 input types"),
    (lambda b: b.add_elementwise_tasklet_op(krel.TaskletCode.fp_add, ["x", "y"], [T, None], "z", T), TypeError,
     "an input type is None"),
    (lambda b: b.add_elementwise_tasklet_op(krel.TaskletCode.fp_add, ["x", "2 + 2"], [T, POINT], "z", T),
     RuntimeError, "input 2 is neither a container nor a literal: ConstantNode 2 \\+ 2"),
    (lambda b: b.add_elementwise_cmath_op(krel.CMathFunction.sin, "x", T, "y", T, "z", T), RuntimeError,
     "Tried to construct an elementwise binary CMath op but provided CMathFunction: sin"),
    (lambda b: b.add_elementwise_cmath_op(krel.CMathFunction.frexp, "x", T, "y", T, "z", T), RuntimeError,
     "binary CMath op but provided CMathFunction: frexp"),
    (lambda b: b.add_elementwise_cmath_op(krel.CMathFunction.fma, "x", T, "y", T, "z", T), RuntimeError,
     "binary CMath op but provided CMathFunction: fma"),
    (lambda b: b.add_elementwise_cmath_op(krel.CMathFunction.atan2, "x", T, "0.5", T, "z", T), RuntimeError,
     "add_elementwise_cmath_op: B is not a container: 0.5"),
    (lambda b: b.add_elementwise_unary_cmath_op(krel.CMathFunction.modf, "x", T, "z", T), RuntimeError,
     "Tried to construct an elementwise unary CMath op but provided CMathFunction: modf"),
    (lambda b: b.add_elementwise_unary_cmath_op(krel.CMathFunction.scalbn, "x", T, "z", T), RuntimeError,
     "unary CMath op but provided CMathFunction: scalbn"),
    (lambda b: b.add_elementwise_unary_cmath_op(krel.CMathFunction.scalbln, "x", T, "z", T), RuntimeError,
     "unary CMath op but provided CMathFunction: scalbln"),
    (lambda b: b.add_elementwise_unary_cmath_op(krel.CMathFunction.fma, "x", T, "z", T), RuntimeError,
     "unary CMath op but provided CMathFunction: fma"),
    (lambda b: b.add_elementwise_unary_op("relu", "x", T, "z", T), RuntimeError, "Unsupported elementwise unary op: relu"),
    (lambda b: b.add_elementwise_unary_op("exp", "e", POINT, "z", T), RuntimeError,
     "add_elementwise_unary_op: A is neither a container nor a literal: ConstantNode e"),
    (lambda b: b.add_relu("x", T, "nope", T), RuntimeError, "add_relu: Y is not a container: nope"),
    (lambda b: b.add_gelu("nope", T, "z", T, True), RuntimeError, "add_gelu: X is not a container: nope"),
    (lambda b: b.add_cast_op("x;", T, "z", T), RuntimeError, "add_cast_op: A is neither a container nor a literal"),
    (lambda b: b.add_fill_op("one", INT64, "z", T), RuntimeError,
     "add_fill_op: X is neither a container nor a literal: ConstantNode one has non-integer scalar type"),
    (lambda b: b.add_fill_op("1", T, "z", T), TypeError, ""),
    (lambda b: b.add_reduce_op("prod", "x", T, "s", POINT, [0], False), RuntimeError,
     "Unsupported reduce operation: prod"),
    (lambda b: b.add_reduce_op("sum", "x", T, "nope", POINT, [0], False), RuntimeError,
     "add_reduce_op: output is not a container: nope"),
    (lambda b: b.add_reduce_op("sum", "x", T, "s", POINT, [0.5], False), TypeError, ""),
    (lambda b: b.add_reduce_op("softmax", "x", T, "y", T, [0], True), RuntimeError,
     "Unsupported attribute on library node: softmax"),
    (lambda b: b.add_arange("0", INT64, "4", INT64, "one", INT64, "z", T), RuntimeError,
     "add_arange: step is neither a container nor a literal: ConstantNode one has non-integer scalar type"),
    (lambda b: b.add_arange("0", INT64, "4", INT64, "1", INT64, "nope", T), RuntimeError,
     "add_arange: out is not a container: nope"),
]


@pytest.mark.parametrize("call, error, message", REFUSALS)
def test_a_refused_call_leaves_the_scopes_and_the_ir_as_they_were(call, error, message):
    check_refusal(base_builder, call, error, message)
