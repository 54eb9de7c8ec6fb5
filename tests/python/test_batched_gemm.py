"""Batched matrix products read from JSON, lowered by expand into loops, compiled into one library and
run on NumPy arrays: every layout and transposition, constant and container scalars, padded leading
dimensions and strides, single batches and dimensions of 1, each compared with np.matmul over the whole
buffer of C (so a write outside the matrices shows). Also what reading refuses and what expand leaves."""
import json
from dataclasses import dataclass

import numpy as np
import pytest

from vexo import _krel as krel

from krel_testing.library_nodes import graphs, library_node_entries
from krel_testing.loaded_library import LoadedLibrary
from test_compile import backend  # noqa: F401

INT64 = krel.Scalar(krel.PrimitiveType.Int64)
ELEMENT = {"d": (krel.Scalar(krel.PrimitiveType.Double), np.float64, 100),
           "s": (krel.Scalar(krel.PrimitiveType.Float), np.float32, 115)}
LAYOUT = {"row": 101, "col": 102}
TRANS = {"N": 111, "T": 112, "C": 113}
INPUTS = ["__A", "__B", "__C", "__alpha", "__beta"]


@dataclass
class Case:
    layout: str
    trans: str            # of A and B, e.g. "NT"
    batch: int
    m: int
    n: int
    k: int
    alpha: object = 1.0   # a number is a constant node; a string the name of a container argument
    beta: object = 0.0
    pad: int = 0          # added to every leading dimension
    gap: int = 0          # added to every stride beyond the span of one matrix
    stride_a: int = None  # overrides A's stride (0 reuses one A for the whole batch)
    stride_b: int = None  # the same for B
    precision: str = "d"
    symbolic: bool = False  # m, n and k passed as arguments instead of written as numbers


CASES = [
    Case("row", "NN", 3, 2, 3, 4),
    Case("row", "TN", 2, 3, 2, 4, alpha=2.5, beta=-0.5),
    Case("row", "NT", 2, 4, 3, 2, alpha="alpha", beta="beta"),
    Case("row", "TT", 2, 2, 5, 3, alpha=1, beta=1),
    Case("col", "NN", 3, 2, 3, 4),
    Case("col", "TN", 2, 3, 2, 4, alpha=-1.5, beta=2.0),
    Case("col", "NT", 2, 4, 3, 2, alpha="alpha", beta=0),
    Case("col", "TT", 2, 2, 5, 3, alpha=1.0, beta="beta"),
    # Padding inside and between the matrices: what lies there must stay as it was.
    Case("row", "NN", 2, 3, 4, 2, pad=2, gap=3, beta=0.75),
    Case("col", "TT", 2, 3, 4, 2, pad=1, gap=5, alpha=0.5, beta="beta"),
    Case("col", "NT", 3, 2, 2, 3, pad=3, beta=1.0),
    # One A for the whole batch.
    Case("row", "NN", 3, 2, 2, 2, stride_a=0, beta=1.0),
    Case("col", "TN", 3, 2, 3, 2, stride_a=0),
    # Ones.
    Case("row", "NN", 1, 3, 4, 5, alpha="alpha", beta="beta"),
    Case("col", "NN", 1, 1, 1, 1, beta=1.0),
    Case("row", "TN", 4, 1, 3, 2),
    Case("col", "NT", 2, 3, 1, 2, beta="beta"),
    Case("row", "NT", 2, 2, 3, 1, alpha=3.0, beta=-1.0),
    Case("col", "TT", 1, 2, 2, 1, pad=2),
    # Single precision, and sizes the generated code reads from its arguments.
    Case("row", "TN", 2, 3, 4, 5, alpha=1.25, beta=0.5, precision="s"),
    Case("col", "NT", 2, 3, 2, 4, alpha="alpha", beta="beta", precision="s", pad=1),
    Case("row", "NT", 2, 3, 4, 2, alpha="alpha", beta=1.0, symbolic=True, pad=1, gap=2),
    Case("col", "TN", 3, 2, 4, 3, symbolic=True, gap=1),
]


def stored_dims(case, operand, m, n, k):
    """(rows, columns) of the stored matrix: op(A) is m x k, op(B) is k x n, C is m x n."""
    rows, cols = {"A": (m, k), "B": (k, n), "C": (m, n)}[operand]
    transposed = operand != "C" and case.trans["AB".index(operand)] == "T"
    return (cols, rows) if transposed else (rows, cols)


def stored_shape(case, operand):
    return stored_dims(case, operand, case.m, case.n, case.k)


def leading_dimension(case, operand):
    rows, cols = stored_shape(case, operand)
    return (cols if case.layout == "row" else rows) + case.pad


def span(case, operand):
    """Elements one stored matrix reaches, padding included."""
    rows, cols = stored_shape(case, operand)
    outer = rows if case.layout == "row" else cols
    return outer * leading_dimension(case, operand)


def stride(case, operand):
    if operand == "A" and case.stride_a is not None:
        return case.stride_a
    if operand == "B" and case.stride_b is not None:
        return case.stride_b
    return span(case, operand) + case.gap


def buffer_size(case, operand):
    """Elements the batch spans (one for an empty batch, so that the buffer has an address)."""
    return max((case.batch - 1) * stride(case, operand) + span(case, operand), 1)


def element_indices(case, operand):
    """batch x rows x cols indices into the buffer of every element of the stored matrices."""
    rows, cols = stored_shape(case, operand)
    ld = leading_dimension(case, operand)
    r = np.arange(rows)[None, :, None]
    c = np.arange(cols)[None, None, :]
    b = np.arange(case.batch)[:, None, None] * stride(case, operand)
    return b + (r * ld + c if case.layout == "row" else c * ld + r)


def operand(case, buffer, name):
    stored = buffer[element_indices(case, name)]
    transposed = name != "C" and case.trans["AB".index(name)] == "T"
    return np.swapaxes(stored, 1, 2) if transposed else stored


def node_fields(case, index):
    fields = {"code": "BatchedGEMM", "precision": ELEMENT[case.precision][2], "layout": LAYOUT[case.layout],
              "trans_a": TRANS[case.trans[0]], "trans_b": TRANS[case.trans[1]], "batch_count": str(case.batch)}
    dims = [f"{dim}{index}" for dim in "mnk"] if case.symbolic else [str(case.m), str(case.n), str(case.k)]
    fields.update(zip("mnk", dims))
    for matrix in "abc":
        rows, cols = stored_dims(case, matrix.upper(), *dims)
        fields["ld" + matrix] = f"{cols if case.layout == 'row' else rows} + {case.pad}"
        fields["stride_" + matrix] = str(stride(case, matrix.upper()))
    return fields


def batched_program(cases, name="batched_gemms"):
    """One block per case: a placeholder tasklet fed like the node, replaced by the node in the JSON."""
    builder = krel.StructuredKRELBuilder(name)
    blocks = []
    for index, case in enumerate(cases):
        scalar, _, _ = ELEMENT[case.precision]
        pointer = krel.Pointer(scalar)
        for matrix in "abc":
            builder.add_container(f"{matrix}{index}", pointer, True)
        for role in ("alpha", "beta"):
            if isinstance(getattr(case, role), str):
                builder.add_container(f"{role}{index}", scalar, True)
        if case.symbolic:
            for dim in "mnk":
                builder.add_container(f"{dim}{index}", INT64, True)
        block = builder.add_block()
        placeholder = builder.add_tasklet(block, krel.TaskletCode.assign, INPUTS, ["_out"])
        for matrix, connector in zip("abc", INPUTS):
            builder.add_memlet(block, builder.add_access(block, f"{matrix}{index}"), "void", placeholder, connector,
                               "", pointer)
        for role, connector in (("alpha", "__alpha"), ("beta", "__beta")):
            value = getattr(case, role)
            source = (builder.add_access(block, f"{role}{index}") if isinstance(value, str)
                      else builder.add_constant(block, repr(value), scalar))
            builder.add_memlet(block, source, "void", placeholder, connector, "", scalar)
        blocks.append(block)
    document = json.loads(builder.move().to_json())
    for graph in graphs(document):
        tasklet = next(node for node in graph["nodes"] if node["type"] == "tasklet")
        feeds_a = next(edge["src"] for edge in graph["edges"] if edge["dst_conn"] == "__A")
        data = next(node["data"] for node in graph["nodes"] if node["element_id"] == feeds_a)
        index = int(data[1:])
        node = {"type": "library_node", "element_id": tasklet["element_id"], "debug_info": tasklet["debug_info"],
                "implementation_type": ""}
        node.update(node_fields(cases[index], index))
        graph["nodes"][graph["nodes"].index(tasklet)] = node
    return document


def arguments_and_expectations(cases, rng):
    """The arguments in the program's order, and for every case the expected buffer of C."""
    arguments, expected = [], []
    for case in cases:
        _, dtype, _ = ELEMENT[case.precision]
        buffers = {name: rng.standard_normal(buffer_size(case, name)).astype(dtype) for name in "ABC"}
        scalars = {"alpha": rng.uniform(-2, 2), "beta": rng.uniform(-2, 2)}
        alpha = scalars["alpha"] if isinstance(case.alpha, str) else case.alpha
        beta = scalars["beta"] if isinstance(case.beta, str) else case.beta
        product = np.matmul(operand(case, buffers["A"].astype(np.float64), "A"),
                            operand(case, buffers["B"].astype(np.float64), "B"))
        want = buffers["C"].astype(np.float64).copy()
        written = element_indices(case, "C")
        want[written] = alpha * product + beta * want[written]
        expected.append(want)
        arguments += [buffers["A"], buffers["B"], buffers["C"]]
        arguments += [dtype(scalars[role]) for role in ("alpha", "beta") if isinstance(getattr(case, role), str)]
        if case.symbolic:
            arguments += [case.m, case.n, case.k]
    return arguments, expected


def test_batched_products_compute_what_matmul_computes(backend, tmp_path):
    program = krel.StructuredKREL.parse(json.dumps(batched_program(CASES)))
    program.validate()
    program.expand()
    assert not library_node_entries(json.loads(program.to_json()), "BatchedGEMM")
    program.validate()

    rng = np.random.default_rng(2024)
    arguments, expected = arguments_and_expectations(CASES, rng)
    with LoadedLibrary(program._compile(str(tmp_path), "sequential")) as library:
        library.entry(program)(*arguments)
    position = 0
    for case, want in zip(CASES, expected):
        c = arguments[position + 2]
        tolerance = 1e-5 if case.precision == "s" else 1e-12
        np.testing.assert_allclose(c.astype(np.float64), want, rtol=tolerance, atol=tolerance, err_msg=repr(case))
        position += 3 + sum(isinstance(getattr(case, role), str) for role in ("alpha", "beta")) + 3 * case.symbolic


def one_node_document(**changes):
    document = batched_program([Case("row", "NN", 2, 2, 2, 2)], name="one")
    (node,) = library_node_entries(document, "BatchedGEMM")
    for key, value in changes.items():
        if value is None:
            del node[key]
        else:
            node[key] = value
    return document


@pytest.mark.parametrize("changes, message", [
    ({"m": None}, "m"),
    ({"stride_c": None}, "stride_c"),
    ({"trans_b": None}, "trans_b"),
    ({"layout": "RowMajor"}, "layout"),
    ({"precision": -1}, "precision"),
    ({"lda": 2}, "lda"),
    ({"k": "2 +"}, "2 +"),
])
def test_reading_refuses_a_node_with_a_bad_field(changes, message):
    with pytest.raises(Exception, match=message):
        krel.StructuredKREL.parse(json.dumps(one_node_document(**changes)))


@pytest.mark.parametrize("changes", [{"trans_a": 113}, {"layout": 103}, {"precision": 122}])
def test_expand_leaves_a_node_it_cannot_lower(changes):
    program = krel.StructuredKREL.parse(json.dumps(one_node_document(**changes)))
    program.expand()
    (node,) = library_node_entries(json.loads(program.to_json()), "BatchedGEMM")
    assert {key: node[key] for key in changes} == changes
