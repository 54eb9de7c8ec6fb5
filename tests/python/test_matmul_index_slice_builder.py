"""The matrix-multiplication, gather and slice adders of the Python builder, end to end: one program holds
every case of CASES (products 2-D, batched on both operands, on A only and on B only, transposed through
their strides, float32 and float64, into a view of a larger array; gathers of one and two index tensors at
the start, middle and end of X; slices with steps 2 and 3 and an empty one), expanded, its outermost maps
"CPU_PARALLEL", compiled once for "openmp", run on NumPy arrays and compared with np.matmul, advanced
indexing and basic slicing. Then the refusals of the three adders: a refused call leaves the scope stack
and the IR exactly as they were."""
import json

import numpy as np
import pytest

from vexo import _krel as krel

from krel_testing.library_nodes import library_node_entries
from krel_testing.loaded_library import LoadedLibrary
from test_compile import backend  # noqa: F401
from test_tensor_builder import dense, parallel_outer_loops, scalar, view_of


def transposed(rng, dtype, shape):
    """A view with the given shape whose last two axes are stored exchanged, and its base array."""
    stored = list(shape)
    stored[-1], stored[-2] = stored[-2], stored[-1]
    base = rng.standard_normal(stored).astype(dtype)
    return base, np.swapaxes(base, -1, -2)


class Product:
    def __init__(self, name, dtype, a, b, into=None, transpose=(False, False)):
        self.name, self.dtype, self.a, self.b, self.into, self.transpose = name, dtype, a, b, into, transpose

    def arrays(self, rng):
        arrays = {}
        for key, shape, flip in (("a", self.a, self.transpose[0]), ("b", self.b, self.transpose[1])):
            if flip:
                arrays[key + "_base"], arrays[key] = transposed(rng, self.dtype, shape)
            else:
                arrays[key] = arrays[key + "_base"] = rng.standard_normal(shape).astype(self.dtype)
        shape = np.matmul(arrays["a"], arrays["b"]).shape
        big = np.full([n + 3 for n in shape] if self.into else shape, 7.0, dtype=self.dtype)
        arrays["y_base"] = big
        arrays["y"] = big[tuple(slice(1, 1 + n) for n in shape)] if self.into else big
        return arrays

    def emit(self, b, k, a):
        for name in ("a", "b", "y"):
            b.add_container(f"c{k}_{name}", krel.Pointer(scalar(self.dtype)), True)
        b.add_matmul_op(f"c{k}_a", view_of(a["a_base"], a["a"]), f"c{k}_b", view_of(a["b_base"], a["b"]),
                        f"c{k}_y", view_of(a["y_base"], a["y"]))
        return [a["a_base"], a["b_base"], a["y_base"]]

    def check(self, a):
        expected = np.full_like(a["y_base"], 7.0)
        if self.into:
            expected[tuple(slice(1, 1 + n) for n in a["y"].shape)] = np.matmul(a["a"], a["b"])
        else:
            expected = np.matmul(a["a"], a["b"])
        tolerance = 1e-5 if self.dtype == np.float32 else 1e-12
        np.testing.assert_allclose(a["y_base"], expected, rtol=tolerance, atol=tolerance, err_msg=self.name)


class Gather:
    """y = x[(slice(None),) * offset + (i0, i1, ...)] with the index tensors of one shape."""

    def __init__(self, name, dtype, x, offset, index_shape, count):
        self.name, self.dtype, self.x, self.offset, self.index_shape, self.count = (
            name, dtype, x, offset, index_shape, count)

    def arrays(self, rng):
        x = rng.standard_normal(self.x).astype(self.dtype)
        indices = [rng.integers(0, self.x[self.offset + j], self.index_shape).astype(np.int64)
                   for j in range(self.count)]
        y = np.full(x[self.key(indices)].shape, 7.0, dtype=self.dtype)
        return {"x": x, "indices": indices, "y": y}

    def key(self, indices):
        return (slice(None),) * self.offset + tuple(indices)

    def emit(self, b, k, a):
        names = [f"c{k}_i{j}" for j in range(self.count)]
        for name in [f"c{k}_x", f"c{k}_y"]:
            b.add_container(name, krel.Pointer(scalar(self.dtype)), True)
        for name in names:
            b.add_container(name, krel.Pointer(scalar(np.int64)), True)
        b.add_index_op(f"c{k}_x", dense(a["x"]), names, [dense(i) for i in a["indices"]], f"c{k}_y",
                       dense(a["y"]), self.offset)
        return [a["x"], a["y"]] + a["indices"]

    def check(self, a):
        np.testing.assert_array_equal(a["y"], a["x"][self.key(a["indices"])], err_msg=self.name)


class Slice:
    def __init__(self, name, dtype, x, dim, start, end, step):
        self.name, self.dtype, self.x, self.dim, self.bounds = name, dtype, x, dim, (start, end, step)

    def key(self):
        return (slice(None),) * self.dim + (slice(*self.bounds),)

    def arrays(self, rng):
        x = (rng.standard_normal(self.x) * 10).astype(self.dtype)
        return {"x": x, "y": np.full(x[self.key()].shape, 7, dtype=self.dtype)}

    def emit(self, b, k, a):
        for name in ("x", "y"):
            b.add_container(f"c{k}_{name}", krel.Pointer(scalar(self.dtype)), True)
        b.add_slice_op(f"c{k}_x", dense(a["x"]), f"c{k}_y", dense(a["y"]), self.dim, *self.bounds)
        return [a["x"], a["y"]]

    def check(self, a):
        np.testing.assert_array_equal(a["y"], a["x"][self.key()], err_msg=self.name)


CASES = [
    Product("[5, 7] @ [7, 4]", np.float32, [5, 7], [7, 4]),
    Product("[3, 5, 7] @ [3, 7, 4]", np.float64, [3, 5, 7], [3, 7, 4]),
    Product("[2, 3, 5, 7] @ [7, 4]", np.float32, [2, 3, 5, 7], [7, 4]),
    Product("[5, 7] @ [3, 7, 4]", np.float64, [5, 7], [3, 7, 4]),
    Product("A.T @ B.T", np.float32, [5, 7], [7, 4], transpose=(True, True)),
    Product("batched A.T @ B", np.float64, [3, 5, 7], [3, 7, 4], transpose=(True, False)),
    Product("into a view of a larger array", np.float32, [2, 5, 7], [7, 4], into=True),
    Gather("x[:, i0, :]", np.float32, [4, 5, 3], 1, [6], 1),
    Gather("x[i0, i1] with [2, 3] indices", np.float64, [5, 4, 3], 0, [2, 3], 2),
    Gather("x[:, i0] with [2, 2] indices", np.float32, [4, 6], 1, [2, 2], 1),
    Gather("x[:, i0, i1] on 3-D", np.float64, [3, 4, 5], 1, [7], 2),
    Slice("x[:, 2:7:2]", np.float32, [4, 9], 1, 2, 7, 2),
    Slice("x[0:10:3]", np.float64, [10], 0, 0, 10, 3),
    Slice("x[:, 3:3]", np.int32, [4, 9], 1, 3, 3, 1),
]


def test_every_case_computes_what_numpy_computes(backend, tmp_path):
    rng = np.random.default_rng(5)
    b = krel.StructuredKRELBuilder("matmul_index_slice")
    data = [c.arrays(rng) for c in CASES]
    arguments = []
    for k, (c, a) in enumerate(zip(CASES, data)):
        arguments += c.emit(b, k, a)
    program = b.move()
    program.validate()
    document = json.loads(program.to_json())
    for code, kind in (("ml::MatMul", Product), ("ml::Index", Gather), ("ml::Slice", Slice)):
        assert len(library_node_entries(document, code)) == sum(isinstance(c, kind) for c in CASES)
    program.expand()
    program.validate()
    program = parallel_outer_loops(program)
    program.validate()
    with LoadedLibrary(program._compile(str(tmp_path), "openmp")) as library:
        library.entry(program)(*arguments)
    for c, a in zip(CASES, data):
        c.check(a)


# ---- The refusals --------------------------------------------------------------------------------------

FLOAT = krel.Scalar(krel.PrimitiveType.Float)
INT64 = krel.Scalar(krel.PrimitiveType.Int64)
T = krel.Tensor


def base_builder():
    """Containers x, y, i, j (Float or Int64 pointers) and an open map: statements go into its body."""
    b = krel.StructuredKRELBuilder("refusals")
    for name in ("x", "y"):
        b.add_container(name, krel.Pointer(FLOAT), True)
    for name in ("i", "j"):
        b.add_container(name, krel.Pointer(INT64), True)
    b.add_container("k", INT64)
    b.begin_map("k", "0", "4", "1")
    return b


X = T(FLOAT, ["4", "9"])
IDX = T(INT64, ["6"])
REFUSALS = [
    (lambda b: b.add_matmul_op("x", T(FLOAT, ["3", "4", "5"]), "x", T(FLOAT, ["4", "5", "2"]), "y",
                               T(FLOAT, ["3", "4", "2"])), RuntimeError,
     "add_matmul_op: Batch dimension 2 mismatch between A and B. A has 3, B has 4"),
    (lambda b: b.add_matmul_op("x", T(FLOAT, ["4", "5"]), "x", T(FLOAT, ["5", "2"]), "y",
                               T(FLOAT, ["4", "2"], ["1", "4"], "0")), RuntimeError,
     "add_matmul_op: MatMulNode: Y must hold row-major matrices"),
    (lambda b: b.add_matmul_op("x", T(FLOAT, ["5"]), "x", T(FLOAT, ["5", "2"]), "y", T(FLOAT, ["2"])),
     RuntimeError, "add_matmul_op: MatMulNode: Input A must have at least 2 dimensions"),
    (lambda b: b.add_index_op("x", X, [], [], "y", T(FLOAT, ["4", "6"]), 1), ValueError, "add_index_op"),
    (lambda b: b.add_index_op("x", X, ["i", "j"], [IDX], "y", T(FLOAT, ["4", "6"]), 1), ValueError,
     "add_index_op"),
    (lambda b: b.add_index_op("x", X, ["i"], [IDX], "y", T(FLOAT, ["4", "9"]), 1), RuntimeError,
     "add_index_op: Y must have the shape \\[4, 6\\], not \\[4, 9\\]"),
    (lambda b: b.add_index_op("x", X, ["i"], [None], "y", T(FLOAT, ["4", "6"]), 1), TypeError, ""),
    (lambda b: b.add_slice_op("x", X, "y", T(FLOAT, ["4", "3"]), 1, 2, 10, 3), RuntimeError,
     "add_slice_op: SliceNode: end 10 is beyond the extent 9 of dimension 1"),
    (lambda b: b.add_slice_op("x", X, "nope", T(FLOAT, ["4", "3"]), 1, 2, 7, 2), RuntimeError,
     "add_slice_op: Y is not a container: nope"),
]


@pytest.mark.parametrize("call, error, message", REFUSALS)
def test_a_refused_call_leaves_the_scopes_and_the_ir_as_they_were(call, error, message):
    expected = base_builder()
    expected.end_map()
    expected = expected.move().to_json()
    b = base_builder()
    with pytest.raises(error, match=message):
        call(b)
    b.end_map()
    assert b.move().to_json() == expected
