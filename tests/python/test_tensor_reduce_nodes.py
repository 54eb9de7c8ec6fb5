"""Reductions, softmax and the range node from Python through the placeholder route
(krel_testing.library_nodes): a tasklet on the node's connectors, its JSON entry replaced by the node's,
expanded, compiled and run against NumPy, all in one library."""
import json

import numpy as np

from vexo import _krel as krel

from krel_testing.library_nodes import with_library_nodes
from krel_testing.loaded_library import LoadedLibrary
from test_compile import backend  # noqa: F401

TYPES = {np.float32: krel.PrimitiveType.Float, np.float64: krel.PrimitiveType.Double,
         np.int32: krel.PrimitiveType.Int32}


def dense(array):
    return krel.Tensor(krel.Scalar(TYPES[array.dtype.type]), [str(n) for n in array.shape],
                       [str(s // array.itemsize) for s in array.strides], "0")


def softmax(x, axis):
    shifted = np.exp(x - np.max(x, axis=axis, keepdims=True))
    return shifted / np.sum(shifted, axis=axis, keepdims=True)


class Case:
    """target = expected; `node` the node's JSON keys; `operands` the arrays on the connectors after the
    target's, `scalars` the values on the scalar connectors after those."""

    def __init__(self, node, connectors, target, expected, operands=(), scalars=()):
        self.node, self.connectors, self.target, self.expected = node, connectors, target, expected
        self.operands, self.scalars = list(operands), list(scalars)


def reduction(code, x, axes, keepdims, expected):
    node = {"code": code, "shape": [str(n) for n in x.shape], "axes": axes, "keepdims": keepdims}
    return Case(node, ["Y", "X"], np.zeros(np.shape(expected), dtype=x.dtype), expected, [x])


def cases(rng):
    x = rng.uniform(-3.0, 3.0, (3, 4, 5))
    x32 = rng.uniform(-500.0, 500.0, (4, 6)).astype(np.float32)
    ints = rng.integers(-100, 100, (4, 3), dtype=np.int32)
    return [
        reduction("ml::Sum", x, [1], False, np.sum(x, axis=1)),
        reduction("ml::Max", ints, [0], True, np.max(ints, axis=0, keepdims=True)),
        reduction("ml::Mean", x32, [-1], False, np.mean(x32, axis=-1)),
        reduction("ml::Std", x, [0, 2], True, np.std(x, axis=(0, 2), keepdims=True)),
        reduction("ml::Softmax", x32, [-1], False, softmax(x32, -1)),
        reduction("ml::Softmax", x, [0, 2], False, softmax(x, (0, 2))),
        Case({"code": "ml::Arange", "shape": ["9"]}, ["_out", "_start", "_end", "_step"], np.zeros(9),
             np.arange(0.5, 2.75, 0.25), scalars=[0.5, 2.75, 0.25]),
    ]


def reduce_program(case_list):
    """One node per case on containers t<k> (target), o<k> (operand) and s<k>_<n> (scalars)."""
    b = krel.StructuredKRELBuilder("reduce_nodes")
    arguments = []
    double = krel.Scalar(krel.PrimitiveType.Double)
    for k, case in enumerate(case_list):
        feeds = [(case.connectors[0], f"t{k}", case.target)]
        feeds += [(connector, f"o{k}", array) for connector, array in zip(case.connectors[1:], case.operands)]
        for _, name, array in feeds:
            b.add_container(name, krel.Pointer(krel.Scalar(TYPES[array.dtype.type])), True)
            arguments.append(array)
        scalar_connectors = case.connectors[1 + len(case.operands):]
        for n, value in enumerate(case.scalars):
            b.add_container(f"s{k}_{n}", double, True)
            arguments.append(value)
        block = b.add_block()
        t = b.add_tasklet(block, krel.TaskletCode.fp_add, case.connectors, ["_out"])
        for connector, name, array in feeds:
            b.add_memlet(block, b.add_access(block, name), "void", t, connector, "", dense(array))
        for n, connector in enumerate(scalar_connectors):
            b.add_memlet(block, b.add_access(block, f"s{k}_{n}"), "void", t, connector, "", double)
    document = with_library_nodes(json.loads(b.move().to_json()), [case.node for case in case_list])
    return krel.StructuredKREL.parse(json.dumps(document)), arguments


def test_reductions_softmax_and_range_read_from_json_compute_what_numpy_computes(backend, tmp_path):
    case_list = cases(np.random.default_rng(5))
    program, arguments = reduce_program(case_list)
    program.validate()
    program.expand()
    program.validate()
    with LoadedLibrary(program._compile(str(tmp_path), "sequential")) as library:
        library.entry(program)(*arguments)
    for case in case_list:
        if case.target.dtype.kind in "iu":
            np.testing.assert_array_equal(case.target, case.expected, err_msg=case.node["code"])
        else:
            np.testing.assert_allclose(case.target, case.expected, rtol=1e-5, atol=1e-7, err_msg=case.node["code"])
