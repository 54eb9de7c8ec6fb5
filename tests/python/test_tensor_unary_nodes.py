"""Unary, cast, fill, GELU, C-math and tasklet tensor nodes from Python through the placeholder route
(krel_testing.library_nodes): a tasklet on the node's connectors, its JSON entry replaced by the node's,
expanded, compiled and run against NumPy, all in one library; and the reader's refusal of a connector
name that generated code could not carry."""
import json
import math

import numpy as np
import pytest

from vexo import _krel as krel

from krel_testing.library_nodes import with_library_nodes
from krel_testing.loaded_library import LoadedLibrary
from test_compile import backend  # noqa: F401

TYPES = {np.float32: krel.PrimitiveType.Float, np.float64: krel.PrimitiveType.Double,
         np.int32: krel.PrimitiveType.Int32, np.bool_: krel.PrimitiveType.Bool}


def dense(array):
    return krel.Tensor(krel.Scalar(TYPES[array.dtype.type]), [str(n) for n in array.shape],
                       [str(s // array.itemsize) for s in array.strides], "0")


def gelu_tanh(x):
    return 0.5 * x * (1.0 + np.tanh(math.sqrt(2.0 / math.pi) * (x + 0.044715 * x**3)))


class Case:
    """target = reference(*operands); `fields` the node's JSON keys besides "shape"; `scalar` a value
    passed as a scalar argument on the last operand connector."""

    def __init__(self, fields, connectors, target, operands, reference, scalar=None):
        self.fields, self.connectors, self.target, self.operands = fields, connectors, target, operands
        self.reference, self.scalar = reference, scalar


def cases(rng):
    x32 = rng.uniform(-30.0, 30.0, (3, 4)).astype(np.float32)
    x64 = np.array([0.0, -40.0, -3.5, 0.25, 12.0])
    fractions = rng.uniform(-9.0, 9.0, (2, 5))
    a32, b32 = rng.uniform(-2.0, 2.0, 6).astype(np.float32), rng.uniform(-2.0, 2.0, 6).astype(np.float32)
    p, q = rng.uniform(-1.0, 1.0, 8), rng.uniform(-1.0, 1.0, 8)
    ints = np.array([0, 3, -2, 0, 7, 0], dtype=np.int32)
    return [
        Case({"code": "ml::Sigmoid"}, ["Y", "X"], np.zeros_like(x32), [x32], lambda x: 1 / (1 + np.exp(-x))),
        Case({"code": "ml::GELU", "tanh_approx": True}, ["Y", "X"], np.zeros_like(x64), [x64], gelu_tanh),
        Case({"code": "ml::Cast", "result_quant": 4}, ["Y", "X"], np.zeros((2, 5), dtype=np.int32), [fractions],
             lambda x: x.astype(np.int32)),
        Case({"code": "ml::CMath", "inputs": ["_out", "_in1", "_in2"], "cmath_function": "atan2"},
             ["_out", "_in1", "_in2"], np.zeros(6, dtype=np.float32), [a32, b32], np.arctan2),
        Case({"code": "ml::Tasklet", "inputs": ["r", "p", "q"], "tasklet_code": 13}, ["r", "p", "q"],
             np.zeros(8, dtype=np.bool_), [p, q], np.less),
        Case({"code": "ml::LogicalNot"}, ["Y", "X"], np.zeros(6, dtype=np.bool_), [ints], np.logical_not),
        Case({"code": "ml::Fill"}, ["Y", "X"], np.zeros((3, 3)), [], lambda s: np.full((3, 3), s), scalar=-1.25),
    ]


def unary_program(case_list):
    """One node per case on containers t<k> (target), o<k>_<n> (operands) and s<k> (a scalar)."""
    b = krel.StructuredKRELBuilder("unary_nodes")
    arguments = []
    for k, case in enumerate(case_list):
        feeds = [(case.connectors[0], f"t{k}", case.target)]
        feeds += [(connector, f"o{k}_{n}", array)
                  for n, (connector, array) in enumerate(zip(case.connectors[1:], case.operands))]
        for _, name, array in feeds:
            b.add_container(name, krel.Pointer(krel.Scalar(TYPES[array.dtype.type])), True)
            arguments.append(array)
        if case.scalar is not None:
            b.add_container(f"s{k}", krel.Scalar(krel.PrimitiveType.Double), True)
            arguments.append(case.scalar)
        block = b.add_block()
        t = b.add_tasklet(block, krel.TaskletCode.fp_add, case.connectors, ["_out"])
        for connector, name, array in feeds:
            b.add_memlet(block, b.add_access(block, name), "void", t, connector, "", dense(array))
        if case.scalar is not None:
            b.add_memlet(block, b.add_access(block, f"s{k}"), "void", t, case.connectors[-1], "",
                         krel.Scalar(krel.PrimitiveType.Double))
    document = with_library_nodes(json.loads(b.move().to_json()), [
        dict(case.fields, shape=[str(n) for n in case.target.shape]) for case in case_list])
    return krel.StructuredKREL.parse(json.dumps(document)), arguments


def test_nodes_read_from_json_compute_what_numpy_computes(backend, tmp_path):
    case_list = cases(np.random.default_rng(11))
    program, arguments = unary_program(case_list)
    program.validate()
    program.expand()
    program.validate()
    with LoadedLibrary(program._compile(str(tmp_path), "sequential")) as library:
        library.entry(program)(*arguments)
    for case in case_list:
        expected = case.reference(*case.operands) if case.scalar is None else case.reference(case.scalar)
        if case.target.dtype.kind in "biu":
            np.testing.assert_array_equal(case.target, expected, err_msg=case.fields["code"])
        else:
            np.testing.assert_allclose(case.target, expected, rtol=1e-5, atol=1e-30, err_msg=case.fields["code"])


def test_a_connector_name_generated_code_could_not_carry_is_refused_on_reading():
    b = krel.StructuredKRELBuilder("bad_connector")
    element = krel.Scalar(krel.PrimitiveType.Double)
    b.add_container("x", krel.Pointer(element), True)
    block = b.add_block()
    t = b.add_tasklet(block, krel.TaskletCode.fp_add, ["_out", "_in"], ["_out"])
    x = b.add_access(block, "x")
    for connector in ("_out", "_in"):
        b.add_memlet(block, x, "void", t, connector, "", krel.Tensor(element, ["4"]))
    document = with_library_nodes(json.loads(b.move().to_json()), [
        {"code": "ml::Tasklet", "shape": ["4"], "inputs": ["_out", "a-b"], "tasklet_code": 0}])
    with pytest.raises(Exception, match="Connector name a-b"):
        krel.StructuredKREL.parse(json.dumps(document))
