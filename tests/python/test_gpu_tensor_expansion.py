"""The "cuda" and "rocm" expansions end to end. One program holds concatenations (2-D and 3-D, along each
axis, symbolic extents, inputs that are views of the result's own array) and matrix products (3-D and 4-D, float32 and float64, a transposed B, and two
products the GPU expanders refuse: A at an offset and a result inside a larger array), the products once
for each vendor. Expanded for "cuda" and for "rocm", every concatenation becomes copy nests and every
accepted product one strided-batched GEMM of the vendor; the refused ones are expanded by their own
expansion, whose nest of GEMMs the schedule's rewriter makes one strided-batched GEMM again. The program so expanded runs on the GPU host stand-in (the ROCm half with the types the
"rocm" expansion gave) after schedule("cuda") without loop scheduling, whose rewriter gives the GEMM of a
small convolution that the "cuda" expansion lowered the CUDA type, and again with the batched GEMMs' types reset, so that the
generic expansion computes them on the CPU as a "sequential" library; both agree with NumPy."""
import json

import numpy as np
import pytest

from vexo import _krel as krel

from krel_testing.gpu_emulation import StandIn, build_against_stand_in
from krel_testing.library_nodes import library_node_entries
from krel_testing.loaded_library import LoadedLibrary
from test_compile import COMPILER, backend  # noqa: F401
from test_conv_builder import CASES as CONVOLUTIONS, numpy_conv, texts
from test_tensor_builder import Statement, dense, scalar, view_of

VENDOR = {"cuda": "CUDAWithTransfers", "rocm": "ROCMWithTransfers"}


def concatenations(rng):
    S = []

    def concat(name, inputs, dim, symbolic=None):
        """np.concatenate of the inputs; `symbolic` names an axis other than `dim` whose extent is the
        argument N."""
        arrays = {f"x{k}": x for k, x in enumerate(inputs)}
        arrays["y"] = np.zeros(np.concatenate(inputs, axis=dim).shape, inputs[0].dtype)
        scalars = {"N": (np.int64, inputs[0].shape[symbolic])} if symbolic is not None else {}

        def tensor(n, array):
            if symbolic is None:
                return dense(array)
            shape = [str(e) for e in array.shape]
            shape[symbolic] = n("N")
            return krel.Tensor(scalar(array.dtype), shape)

        def emit(b, n, a):
            names = [n(f"x{k}") for k in range(len(inputs))]
            b.add_concat_op(names, [tensor(n, a[f"x{k}"]) for k in range(len(inputs))], n("y"),
                            tensor(n, a["y"]), dim)
        S.append(Statement(name, arrays, emit, lambda a: {"y": np.concatenate(
            [a[f"x{k}"] for k in range(len(inputs))], axis=dim)}, scalars=scalars))

    f32 = lambda *shape: rng.uniform(-2, 2, shape).astype(np.float32)  # noqa: E731
    f64 = lambda *shape: rng.uniform(-2, 2, shape)  # noqa: E731
    concat("2-D along 0", [f32(2, 3), f32(4, 3)], 0)
    concat("2-D along 1", [f64(3, 2), f64(3, 1), f64(3, 4)], 1)
    concat("3-D along 0", [f64(1, 2, 3), f64(2, 2, 3)], 0)
    concat("3-D along 1", [f32(2, 1, 3), f32(2, 3, 3)], 1)
    concat("3-D along 2", [f64(2, 3, 2), f64(2, 3, 3)], 2)
    concat("[N, 2] and [N, 3] along 1", [f32(5, 2), f32(5, 3)], 1, symbolic=0)
    concat("[2, N, 2] and [3, N, 2] along 0", [f64(2, 4, 2), f64(3, 4, 2)], 0, symbolic=1)

    def in_place(name, views, target):
        """y[target] = np.concatenate([y[view] for view in views]): the inputs are views of the result's own
        array, which NumPy reads whole before it writes."""
        def emit(b, n, a):
            y = a["y"]
            b.add_concat_op([n("y")] * len(views), [view_of(y, y[view]) for view in views], n("y"),
                            view_of(y, y[target]), 0)

        def expect(a):
            y = a["y"].copy()
            y[target] = np.concatenate([a["y"][view] for view in views])
            return {"y": y}
        S.append(Statement(name, {"y": f64(7)}, emit, expect))

    in_place("y[1:4] = concatenate([y[0:3]])", [slice(0, 3)], slice(1, 4))
    in_place("roll: y = concatenate([y[2:], y[:2]])", [slice(2, None), slice(None, 2)], slice(None))
    in_place("y[0:3] = concatenate([y[1:4]])", [slice(1, 4)], slice(0, 3))
    in_place("the same view: y = concatenate([y])", [slice(None)], slice(None))
    return S


class Product:
    """y = a @ b over views of the bases: `a_view`, `b_view` and `y_view` map a base to the operand."""

    def __init__(self, name, dtype, a, b, y, a_view=None, b_view=None, y_view=None, accepted=True):
        self.name, self.dtype, self.shapes, self.accepted = name, dtype, (a, b, y), accepted
        same = lambda x: x  # noqa: E731
        self.views = (a_view or same, b_view or same, y_view or same)

    def statement(self, rng, vendor):
        bases = {key: rng.uniform(-1, 1, shape).astype(self.dtype) for key, shape in zip("aby", self.shapes)}
        bases["y"][...] = 7.0
        a_view, b_view, y_view = self.views

        def emit(b, n, arrays):
            b.add_matmul_op(n("a"), view_of(arrays["a"], a_view(arrays["a"])), n("b"),
                            view_of(arrays["b"], b_view(arrays["b"])), n("y"),
                            view_of(arrays["y"], y_view(arrays["y"])))

        def expect(arrays):
            y = np.full(self.shapes[2], 7.0, self.dtype)
            y_view(y)[...] = np.matmul(a_view(arrays["a"]).astype(np.float64),
                                       b_view(arrays["b"]).astype(np.float64))
            return {"y": y}
        statement = Statement(f"{vendor}: {self.name}", bases, emit, expect)
        statement.tolerance = 1e-5 if self.dtype == np.float32 else 1e-12
        return statement


PRODUCTS = [
    Product("[2, 3, 4] @ [2, 4, 5] float32", np.float32, (2, 3, 4), (2, 4, 5), (2, 3, 5)),
    Product("[2, 3, 4] @ [2, 4, 5] float64", np.float64, (2, 3, 4), (2, 4, 5), (2, 3, 5)),
    Product("[2, 3, 4, 5] @ [2, 3, 5, 2] float64", np.float64, (2, 3, 4, 5), (2, 3, 5, 2), (2, 3, 4, 2)),
    Product("[3, 2, 2, 3] @ [3, 2, 3, 4] float32", np.float32, (3, 2, 2, 3), (3, 2, 3, 4), (3, 2, 2, 4)),
    Product("[2, 3, 4] @ B.T float32", np.float32, (2, 3, 4), (2, 5, 4), (2, 3, 5),
            b_view=lambda b: np.swapaxes(b, -1, -2)),
    Product("[3, 4, 2] @ B.T float64", np.float64, (3, 4, 2), (3, 3, 2), (3, 4, 3),
            b_view=lambda b: np.swapaxes(b, -1, -2)),
    # The batched call reads A from its first element and writes packed results.
    Product("A at an offset", np.float64, (3, 3, 4), (2, 4, 2), (2, 3, 2), a_view=lambda a: a[1:],
            accepted=False),
    Product("into a larger Y", np.float32, (2, 3, 4), (2, 4, 5), (2, 4, 6),
            y_view=lambda y: y[:, 1:, 1:], accepted=False),
]


def convolution(rng):
    """The one-group 2-D case of the convolution adders' table: an im2row gather and one GEMM."""
    c = next(case for case in CONVOLUTIONS if case.name == "2-D")
    x = rng.standard_normal([c.batch, c.channels] + c.spatial).astype(c.dtype)
    w = rng.standard_normal([c.outputs, c.channels // c.group] + c.kernel).astype(c.dtype)
    y = np.full([c.batch, c.outputs] + c.out_shape(), 7.0, dtype=c.dtype)

    def emit(b, n, a):
        b.add_conv(n("x"), dense(a["x"]), n("w"), dense(a["w"]), n("y"), dense(a["y"]),
                   texts([c.batch, c.channels] + c.spatial), texts(c.kernel), texts(c.strides), texts(c.pads),
                   texts(c.dilations), str(c.outputs), str(c.group))
    statement = Statement("convolution " + c.name, {"x": x, "w": w, "y": y}, emit,
                          lambda a: {"y": numpy_conv(c, a["x"], a["w"], None)})
    statement.tolerance = 1e-5
    return statement


def build(statement_list):
    b = krel.StructuredKRELBuilder("gpu_tensor_expansion")
    for k, statement in enumerate(statement_list):
        def n(name, k=k):
            return f"s{k}_{name}"
        for name in statement.arrays:
            b.add_container(n(name), krel.Pointer(scalar(statement.arrays[name].dtype)), True)
        for name, (dtype, _) in statement.scalars.items():
            b.add_container(n(name), scalar(dtype), True)
        statement.emit(b, n, statement.arrays)
    return b.move()


def arguments(statement_list):
    """Fresh copies of every statement's arrays, and the argument list over them in declaration order."""
    copies, listed = [], []
    for statement in statement_list:
        arrays = {name: array.copy() for name, array in statement.arrays.items()}
        copies.append(arrays)
        listed += list(arrays.values()) + [value for _, value in statement.scalars.values()]
    return copies, listed


def check(statement_list, copies, label):
    for statement, arrays in zip(statement_list, copies):
        for name, expected in statement.expect(statement.arrays).items():
            tolerance = getattr(statement, "tolerance", 0)
            np.testing.assert_allclose(arrays[name], expected, rtol=tolerance, atol=tolerance,
                                       err_msg=f"{label}: {statement.name}")


def gemms(document):
    return sorted(library_node_entries(document, "BatchedGEMM"), key=lambda node: node["element_id"])


@pytest.fixture(scope="module")
def expanded():
    rng = np.random.default_rng(17)
    statement_list = concatenations(rng)
    statement_list += [product.statement(rng, vendor) for vendor in VENDOR for product in PRODUCTS]
    statement_list.append(convolution(rng))
    text = build(statement_list).to_json()
    documents = {}
    for target in VENDOR:
        program = krel.StructuredKREL.parse(text)
        program.expand(target, "")
        program.validate()
        documents[target] = json.loads(program.to_json())
    return statement_list, documents


def test_each_vendor_gets_one_batched_call_per_accepted_product_and_no_tensor_node(expanded):
    _, documents = expanded
    accepted = sum(product.accepted for product in PRODUCTS)
    for target, document in documents.items():
        for code in ("ml::Concat", "ml::MatMul", "ml::Conv"):
            assert not library_node_entries(document, code), (target, code)
        nodes = gemms(document)
        assert len(nodes) == len(VENDOR) * accepted, target
        assert {node["implementation_type"] for node in nodes} == {VENDOR[target]}
    # The two vendors' expansions differ only in the type they give.
    assert json.dumps(documents["cuda"]).replace(VENDOR["cuda"], VENDOR["rocm"]) == json.dumps(documents["rocm"])


def test_gpu_expansion_on_the_stand_in_and_the_generic_expansion_agree_with_numpy(expanded, backend, tmp_path):
    statement_list, documents = expanded
    accepted = sum(product.accepted for product in PRODUCTS)

    # The first half of the products is CUDA's, the second ROCm's, in the order they were expanded.
    document = json.loads(json.dumps(documents["cuda"]))
    for index, node in enumerate(gemms(document)):
        node["implementation_type"] = VENDOR["cuda" if index < accepted else "rocm"]
    program = krel.StructuredKREL.parse(json.dumps(document))
    # The rewriter makes each refused product's nest of GEMMs one batched GEMM (a new node, so last by
    # id), gives it and the "BLAS" GEMM of the convolution the CUDA type and leaves the typed batched GEMMs
    # alone. The loops stay on the host (no loop scheduling): the stand-in runs no kernels.
    program.schedule(krel.TargetOptions("cuda", "", False), False)
    program.validate()
    scheduled = json.loads(program.to_json())
    refused = len(VENDOR) * (len(PRODUCTS) - accepted)
    assert [node["implementation_type"] for node in gemms(scheduled)] == \
        [node["implementation_type"] for node in gemms(document)] + [VENDOR["cuda"]] * refused
    plain = library_node_entries(scheduled, "GEMM")
    assert plain and {node["implementation_type"] for node in plain} == {VENDOR["cuda"]}
    stand_in = StandIn()
    # The refused products' own expansion calls CBLAS.
    library_path = build_against_stand_in(program.to_cpp(), tmp_path, "gpu_tensor_expansion", COMPILER,
                                          link=["-lblas"])
    copies, listed = arguments(statement_list)
    stand_in.reset()
    with LoadedLibrary(library_path) as library:
        library.entry(program)(*listed)
    for api, extra in (("cublas", refused), ("hipblas", 0)):
        assert stand_in.calls(f"{api}SgemmStridedBatched") + stand_in.calls(f"{api}DgemmStridedBatched") == \
            accepted + extra, api
    # The convolution's GEMM runs once.
    assert stand_in.calls("cublasSgemm") + stand_in.calls("cublasDgemm") == len(plain)
    assert stand_in.live_allocations() == 0 and stand_in.live_handles() == 0
    stand_in.reset()
    check(statement_list, copies, "stand-in")
    on_stand_in = copies

    # The same program with the GEMMs' types reset: the generic expansion computes them on the CPU.
    document = json.loads(json.dumps(documents["cuda"]))
    for node in gemms(document):
        node["implementation_type"] = ""
    program = krel.StructuredKREL.parse(json.dumps(document))
    program.expand()
    program.validate()
    assert not gemms(json.loads(program.to_json()))
    copies, listed = arguments(statement_list)
    (tmp_path / "cpu").mkdir()
    with LoadedLibrary(program._compile(str(tmp_path / "cpu"), "sequential")) as library:
        library.entry(program)(*listed)
    check(statement_list, copies, "generic expansion")
    for statement, gpu, cpu in zip(statement_list, on_stand_in, copies):
        tolerance = getattr(statement, "tolerance", 0)
        np.testing.assert_allclose(gpu["y"], cpu["y"], rtol=tolerance, atol=tolerance, err_msg=statement.name)
