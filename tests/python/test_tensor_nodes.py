"""Binary tensor nodes from Python through the placeholder route (krel_testing.library_nodes): a tasklet on
the node's connectors, its JSON entry replaced by the node's, expanded, compiled and run against NumPy on
views that are transposed, reversed, broadcast, scalar and of another dtype, all in one library."""
import json

import numpy as np
import pytest

from vexo import _krel as krel

from krel_testing.library_nodes import library_node_entries, with_library_nodes
from krel_testing.loaded_library import LoadedLibrary
from test_compile import backend  # noqa: F401

TYPES = {np.float32: krel.PrimitiveType.Float, np.float64: krel.PrimitiveType.Double,
         np.int32: krel.PrimitiveType.Int32}


def view_of(array, view):
    """The IR tensor type of a NumPy view of `array` (strides and offset in elements)."""
    item = array.itemsize
    offset = (view.__array_interface__["data"][0] - array.__array_interface__["data"][0]) // item
    return krel.Tensor(krel.Scalar(TYPES[array.dtype.type]), [str(n) for n in view.shape],
                       [str(s // item) for s in view.strides], str(offset))


class Case:
    """c = op(a, b) on NumPy views of fresh arrays; make(rng) gives (base arrays, views)."""

    def __init__(self, code, ufunc, dtype, shape, make_a, make_b, scalar_b=None):
        self.code, self.ufunc, self.dtype, self.shape = code, ufunc, dtype, shape
        self.make_a, self.make_b, self.scalar_b = make_a, make_b, scalar_b


def dense(shape):
    return lambda rng, dtype: (lambda base: (base, base))(values(rng, dtype, shape))


def values(rng, dtype, shape):
    if np.issubdtype(dtype, np.integer):
        data = rng.integers(1, 9, size=shape) * rng.choice([-1, 1], size=shape)
    else:
        data = rng.uniform(0.5, 2.0, size=shape) * rng.choice([-1.0, 1.0], size=shape)
    return np.ascontiguousarray(data.astype(dtype))


def transposed(shape):
    return lambda rng, dtype: (lambda base: (base, base.T))(values(rng, dtype, shape[::-1]))


def reversed_(shape):
    return lambda rng, dtype: (lambda base: (base, base[::-1, ::-1]))(values(rng, dtype, shape))


def row(shape):
    return lambda rng, dtype: (lambda base: (base, np.broadcast_to(base, shape)))(values(rng, dtype, shape[-1:]))


CASES = [
    Case("ml::Add", np.add, np.float32, (3, 4), dense((3, 4)), dense((3, 4))),
    Case("ml::Sub", np.subtract, np.float64, (3, 4), dense((3, 4)), reversed_((3, 4))),
    Case("ml::Div", np.divide, np.float64, (4, 3), transposed((4, 3)), row((4, 3))),
    Case("ml::Maximum", np.maximum, np.int32, (2, 5), dense((2, 5)), row((2, 5))),
    Case("ml::Mul", np.multiply, np.float64, (7,), dense((7,)), None, scalar_b=-1.5),
]


def tensor_program(cases, rng):
    """One node per case, on containers a<k>, b<k> (or the scalar s<k>) and c<k>; returns the program
    and the arguments in order."""
    b = krel.StructuredKRELBuilder("tensors")
    arguments, views = [], []
    for k, case in enumerate(cases):
        element = krel.Scalar(TYPES[case.dtype])
        a_base, a_view = case.make_a(rng, case.dtype)
        c = np.zeros(case.shape, dtype=case.dtype)
        feeds = [("C", f"c{k}", c, c), ("A", f"a{k}", a_base, a_view)]
        if case.scalar_b is None:
            b_base, b_view = case.make_b(rng, case.dtype)
            feeds.append(("B", f"b{k}", b_base, b_view))
        for _, name, base, _ in feeds:
            b.add_container(name, krel.Pointer(element), True)
            arguments.append(base)
        if case.scalar_b is not None:
            b.add_container(f"s{k}", element, True)
            arguments.append(case.scalar_b)
        block = b.add_block()
        t = b.add_tasklet(block, krel.TaskletCode.fp_add, ["C", "A", "B"], ["_out"])
        for connector, name, base, view in feeds:
            b.add_memlet(block, b.add_access(block, name), "void", t, connector, "", view_of(base, view))
        if case.scalar_b is not None:
            b.add_memlet(block, b.add_access(block, f"s{k}"), "void", t, "B", "", element)
        views.append((c, a_view, b_view if case.scalar_b is None else case.scalar_b))
    document = with_library_nodes(json.loads(b.move().to_json()), [
        {"code": case.code, "shape": [str(n) for n in case.shape], "result_quant": 0} for case in cases])
    return krel.StructuredKREL.parse(json.dumps(document)), arguments, views


def test_binary_nodes_read_from_json_compute_what_numpy_computes(backend, tmp_path):
    program, arguments, views = tensor_program(CASES, np.random.default_rng(5))
    document = json.loads(program.to_json())
    assert [len(library_node_entries(document, case.code)) for case in CASES] == [1] * len(CASES)
    program.validate()
    program.expand()
    program.validate()
    with LoadedLibrary(program._compile(str(tmp_path), "sequential")) as library:
        library.entry(program)(*arguments)
    for case, (c, a, b) in zip(CASES, views):
        expected = case.ufunc(a, b)
        if np.issubdtype(case.dtype, np.integer):
            np.testing.assert_array_equal(c, expected, err_msg=case.code)
        else:
            np.testing.assert_allclose(c, expected, rtol=1e-6, err_msg=case.code)


def test_a_pow_of_integers_is_refused_by_validation():
    b = krel.StructuredKRELBuilder("ipow")
    element = krel.Scalar(krel.PrimitiveType.Int32)
    b.add_container("x", krel.Pointer(element), True)
    block = b.add_block()
    t = b.add_tasklet(block, krel.TaskletCode.fp_add, ["C", "A", "B"], ["_out"])
    x = b.add_access(block, "x")
    for connector in ("C", "A", "B"):
        b.add_memlet(block, x, "void", t, connector, "", krel.Tensor(element, ["4"]))
    document = with_library_nodes(json.loads(b.move().to_json()), [{"code": "ml::Pow", "shape": ["4"]}])
    program = krel.StructuredKREL.parse(json.dumps(document))
    with pytest.raises(Exception, match="^TensorNode: This operation does not support integer types. Found type: Int32$"):
        program.validate()
