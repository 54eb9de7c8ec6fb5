"""The copy, broadcast, concatenation and conditional-copy adders of the Python builder, end to end: one
program holds every statement of the table (copies between views, transposes, squeezes and reshapes,
np.broadcast_to, np.concatenate, np.where with broadcasting masks and literal sources, float32 and
int32, symbolic extents), is expanded and compiled once for "openmp" with the outermost maps
"CPU_PARALLEL", run on NumPy arrays and compared with NumPy. Then the graph each adder builds, and its
refusals: a refused call leaves the scope stack and the IR exactly as they were."""
import json

import numpy as np
import pytest

from vexo import _krel as krel

from krel_testing.library_nodes import library_node_entries
from krel_testing.loaded_library import LoadedLibrary
from test_compile import backend  # noqa: F401
from test_tensor_builder import (DOUBLE, POINT, VECTOR, Statement, base_builder, block_of, build, dense,
                                 parallel_outer_loops, scalar, view_of, zero_d)


def statements(rng):
    f32 = lambda *shape: rng.uniform(-3.0, 3.0, shape).astype(np.float32)  # noqa: E731
    i32 = lambda *shape: rng.integers(-50, 50, shape).astype(np.int32)  # noqa: E731
    masks = lambda *shape: rng.integers(0, 2, shape).astype(np.bool_)  # noqa: E731
    S = []

    def copy(name, x, y_shape, expect, y_view=None):
        """Y = expect(x); y_view(base) is the view of Y's buffer that receives it."""
        y = np.zeros(y_shape, x.dtype)

        def emit(b, n, a):
            target = view_of(a["y"], y_view(a["y"])) if y_view else dense(a["y"])
            b.add_copy_op(n("x"), dense(a["x"]), n("y"), target)
        S.append(Statement(name, {"x": x, "y": y}, emit,
                           lambda a: {"y": _placed(y_shape, y_view, expect(a["x"]), x.dtype)}))

    for make in (f32, i32):
        copy("column-major target", make(3, 4), (4, 3), lambda x: x, y_view=lambda y: y.T)
        copy("transpose [2, 3] to [3, 2]", make(2, 3), (3, 2), lambda x: x.T)
        copy("squeeze", make(1, 5, 1, 3), (5, 3), lambda x: x.reshape(5, 3))
        copy("reshape [2, 6] to [3, 4]", make(2, 6), (3, 4), lambda x: x.reshape(3, 4))
        copy("reshape [2, 2, 3, 3] to [2, 3, 6, 1]", make(2, 2, 3, 3), (2, 3, 6, 1), lambda x: x.reshape(2, 3, 6, 1))

    def reversed_source(b, n, a):
        b.add_copy_op(n("x"), view_of(a["x"], a["x"][::-1, ::-1]), n("y"), dense(a["y"]))
    S.append(Statement("reversed source", {"x": f32(4, 5), "y": np.zeros((4, 5), np.float32)}, reversed_source,
                       lambda a: {"y": a["x"][::-1, ::-1]}))

    def symbolic_reshape(b, n, a):
        N, M = n("N"), n("M")
        t = scalar(np.float32)
        b.add_copy_op(n("x"), krel.Tensor(t, [f"{N}*{M}"]), n("y"), krel.Tensor(t, [N, M]))
    S.append(Statement("reshape [N*M] to [N, M]", {"x": f32(15), "y": np.zeros((3, 5), np.float32)},
                       symbolic_reshape, lambda a: {"y": a["x"].reshape(3, 5)},
                       scalars={"N": (np.int64, 3), "M": (np.int64, 5)}))

    def broadcast(name, x, shape):
        def emit(b, n, a):
            b.add_broadcast_op(n("x"), dense(a["x"]), n("y"), dense(a["y"]), [str(e) for e in x.shape],
                               [str(e) for e in shape])
        S.append(Statement(name, {"x": x, "y": np.zeros(shape, x.dtype)}, emit,
                           lambda a: {"y": np.broadcast_to(a["x"], shape)}))

    for make in (f32, i32):
        broadcast("broadcast [1, 4] to [3, 4]", make(1, 4), (3, 4))
        broadcast("broadcast [4] to [3, 4]", make(4), (3, 4))
        broadcast("broadcast [3, 1] to [2, 3, 4]", make(3, 1), (2, 3, 4))

    def concat(name, inputs, dim, repeat=()):
        """np.concatenate of the inputs, then the inputs named in `repeat` again."""
        arrays = {f"x{k}": x for k, x in enumerate(inputs)}
        order = list(arrays) + list(repeat)
        shape = np.concatenate([arrays[k] for k in order], axis=dim).shape
        arrays["y"] = np.zeros(shape, inputs[0].dtype)

        def emit(b, n, a):
            b.add_concat_op([n(k) for k in order], [dense(a[k]) for k in order], n("y"), dense(a["y"]), dim)
        S.append(Statement(name, arrays, emit,
                           lambda a: {"y": np.concatenate([a[k] for k in order], axis=dim)}))

    for make in (f32, i32):
        concat("concatenate two along 1", [make(4, 2), make(4, 4)], 1)
        concat("concatenate three along 0", [make(2, 3), make(1, 3), make(3, 3)], 0)
        concat("concatenate four along 2", [make(2, 3, 1), make(2, 3, 2), make(2, 3, 1), make(2, 3, 3)], 2)
        concat("one container twice", [make(2, 2), make(2, 3)], 1, repeat=("x0",))

    def where(name, mask, x1, x2, expect, literal=None, zero_d_mask=False):
        arrays = {"x1": x1, "y": np.zeros(x1.shape, x1.dtype)}
        if x2 is not None:
            arrays["x2"] = x2
        scalars = {}
        if zero_d_mask:
            scalars["m"] = (np.bool_, bool(mask))
        else:
            arrays["m"] = mask

        def emit(b, n, a):
            mask_type = zero_d(np.bool_) if zero_d_mask else dense(a["m"])
            second, second_type = (literal, zero_d(x1.dtype)) if literal else (n("x2"), dense(a["x2"]))
            b.add_conditional_copy_op(n("m"), mask_type, n("x1"), dense(a["x1"]), second, second_type, n("y"),
                                      dense(a["y"]))
        S.append(Statement(name, arrays, emit, lambda a: {"y": expect(a)}, scalars=scalars))

    for make in (f32, i32):
        where("where with a [1, N] mask", masks(1, 4), make(3, 4), make(3, 4),
              lambda a: np.where(a["m"], a["x1"], a["x2"]))
        where("where with a 0-d mask", False, make(3, 4), make(3, 4), lambda a: a["x2"], zero_d_mask=True)
        literal = "0.5" if make is f32 else "7"
        where("where with a literal X2", masks(3, 4), make(3, 4), None,
              lambda a, literal=literal: np.where(a["m"], a["x1"], np.array(literal, dtype=a["x1"].dtype)),
              literal=literal)
    return S


def _placed(shape, y_view, values, dtype):
    """The buffer of Y's shape once its view y_view (or all of it) holds the values."""
    y = np.zeros(shape, dtype)
    (y_view(y) if y_view else y)[...] = values
    return y


def test_the_four_adders_compute_what_numpy_computes(backend, tmp_path):
    statement_list = statements(np.random.default_rng(11))
    program, arguments = build(statement_list)
    program.validate()
    program.expand()
    program.validate()
    document = json.loads(program.to_json())
    for code in ("ml::Copy", "ml::Broadcast", "ml::Concat", "ml::ConditionalCopy"):
        assert not library_node_entries(document, code)
    program = parallel_outer_loops(program)
    program.validate()
    with LoadedLibrary(program._compile(str(tmp_path), "openmp")) as library:
        library.entry(program)(*arguments)
    for statement in statement_list:
        for name, expected in statement.expect(statement.arrays).items():
            np.testing.assert_array_equal(statement.arrays[name], expected, err_msg=f"{statement.name}: {name}")


# ---- The graph of each adder and its refusals -----------------------------------------------------

BOOL = krel.Scalar(krel.PrimitiveType.Bool)
MASK = krel.Tensor(BOOL, ["4"])
MATRIX = krel.Tensor(DOUBLE, ["2", "2"])


def with_mask(b):
    b.add_container("m", krel.Pointer(BOOL), True)
    return b


def test_the_adders_build_the_blocks_their_nodes_expect():
    b = base_builder()
    b.add_copy_op("x", MATRIX, "y", krel.Tensor(DOUBLE, ["2", "2"], ["1", "2"], "0"))
    assert block_of(b) == ([("access_node", "x"), ("access_node", "y"), ("library_node", "ml::Copy")],
                           [("x", "void", "X"), ("y", "void", "Y")])
    b = base_builder()
    b.add_broadcast_op("x", krel.Tensor(DOUBLE, ["1", "4"]), "y", krel.Tensor(DOUBLE, ["3", "4"]), ["1", "4"],
                       ["3", "4"])
    nodes, edges = block_of(b)
    assert nodes[2] == ("library_node", "ml::Broadcast") and edges == [("x", "void", "X"), ("y", "void", "Y")]
    b = base_builder()
    b.add_concat_op(["x", "y", "x"], [VECTOR] * 3, "z", krel.Tensor(DOUBLE, ["12"]), 0)
    nodes, edges = block_of(b)
    assert nodes == [("access_node", "x"), ("access_node", "y"), ("access_node", "z"),
                     ("library_node", "ml::Concat")]
    assert edges == [("x", "void", "X0"), ("y", "void", "X1"), ("x", "void", "X2"), ("z", "void", "Y")]
    b = with_mask(base_builder())
    b.add_conditional_copy_op("m", MASK, "x", VECTOR, "0.25", POINT, "z", VECTOR)
    nodes, edges = block_of(b)
    assert nodes == [("access_node", "m"), ("access_node", "x"), ("constant_node", "0.25"), ("access_node", "z"),
                     ("library_node", "ml::ConditionalCopy")]
    assert [edge[2] for edge in edges] == ["Mask", "X1", "X2", "Y"]


REFUSALS = [
    (lambda b: b.add_copy_op("x", VECTOR, "nope", VECTOR), RuntimeError, "add_copy_op: Y is not a container: nope"),
    (lambda b: b.add_copy_op("x", VECTOR, "y", krel.Tensor(DOUBLE, ["5"])), RuntimeError,
     "add_copy_op: TensorCopyNode: Number of elements of layouts do not match: 4 != 5"),
    (lambda b: b.add_copy_op("x", VECTOR, "y", krel.Tensor(krel.Scalar(krel.PrimitiveType.Float), ["4"])),
     RuntimeError, "add_copy_op: Y holds Float elements, X holds Double"),
    (lambda b: b.add_broadcast_op("x", VECTOR, "y", MATRIX, ["4"], ["2", "2 +"]), RuntimeError,
     "Parsing Unsuccessful"),
    (lambda b: b.add_broadcast_op("x", VECTOR, "y", krel.Tensor(DOUBLE, ["3", "4"]), ["4"], ["4", "3"]),
     RuntimeError, "add_broadcast_op: Library Node: Output tensor shape does not match expected shape"),
    (lambda b: b.add_broadcast_op("x", krel.Tensor(DOUBLE, ["3"]), "y", krel.Tensor(DOUBLE, ["3", "4"]), ["3"],
                                  ["3", "4"]), RuntimeError,
     "add_broadcast_op: BroadcastNode: Could not resolve indvars for inputs"),
    (lambda b: b.add_concat_op(["x", "y"], [VECTOR], "z", krel.Tensor(DOUBLE, ["8"]), 0), ValueError,
     "add_concat_op: 2 tensors but 1 tensor types"),
    (lambda b: b.add_concat_op(["x", "y"], [VECTOR, None], "z", krel.Tensor(DOUBLE, ["8"]), 0), TypeError,
     "a tensor type is None"),
    (lambda b: b.add_concat_op([], [], "z", VECTOR, 0), ValueError, "add_concat_op: no tensors to concatenate"),
    (lambda b: b.add_concat_op(["x", "y"], [VECTOR] * 2, "z", krel.Tensor(DOUBLE, ["8"]), 1), RuntimeError,
     "add_concat_op: ConcatNode: Cat dimension must be in \\[0, 0\\] but got: 1"),
    (lambda b: b.add_concat_op(["x", "y"], [VECTOR] * 2, "z", krel.Tensor(DOUBLE, ["9"]), 0), RuntimeError,
     "add_concat_op: ConcatNode: Cat dimension does not match with the sum of tensor dimensions: 8 != 9"),
    (lambda b: b.add_concat_op(["x", "y"], [VECTOR] * 2, "z", krel.Tensor(DOUBLE, ["8"]), 0.5), TypeError,
     "incompatible function arguments"),
    (lambda b: b.add_conditional_copy_op("m", MASK, "x", VECTOR, "x", VECTOR, "z", VECTOR), RuntimeError,
     "Cannot add ConditionalTensorCopyNode with the same data for X1 and X2"),
    (lambda b: b.add_conditional_copy_op("m", MASK, "x", VECTOR, "1.5.5", POINT, "z", VECTOR), RuntimeError,
     "add_conditional_copy_op: X2 is neither a container nor a literal: ConstantNode 1.5.5"),
    (lambda b: b.add_conditional_copy_op("m", MASK, "x", VECTOR, "0.5", VECTOR, "z", VECTOR), RuntimeError,
     "add_conditional_copy_op: X2 is the literal 0.5, which needs a tensor type without axes"),
    (lambda b: b.add_conditional_copy_op("m", VECTOR, "x", VECTOR, "y", VECTOR, "z", VECTOR), RuntimeError,
     "add_conditional_copy_op: ConditionalTensorCopyNode: Expected a boolean element type"),
    (lambda b: b.add_conditional_copy_op("m", MASK, "x", MATRIX, "y", VECTOR, "z", VECTOR), RuntimeError,
     "add_conditional_copy_op: ConditionalTensorCopyNode: Shapes mismatch"),
]


@pytest.mark.parametrize("call, error, message", REFUSALS)
def test_a_refused_call_leaves_the_scopes_and_the_ir_as_they_were(call, error, message):
    expected = with_mask(base_builder())
    expected.end_map()
    expected = expected.move().to_json()
    b = with_mask(base_builder())
    with pytest.raises(error, match=message):
        call(b)
    b.end_map()
    assert b.move().to_json() == expected
