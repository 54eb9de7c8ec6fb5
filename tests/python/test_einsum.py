"""Einsum nodes from Python: add_einsum, expand (its "EinsumExpansion" pipeline lowers them) and _compile,
every case one node of one program, against np.einsum added to what the output held; then the adder's
refusals, each before the program changes."""
import numpy as np
import pytest

from vexo import _krel as krel

from krel_testing.loaded_library import LoadedLibrary
from test_compile import backend  # noqa: F401

TYPES = {np.float64: krel.PrimitiveType.Double, np.int32: krel.PrimitiveType.Int32}

# (equation, extents of its letters, dtype); a scalar result goes to a one-element output.
CASES = [
    ("ij,jk->ik", {"i": 3, "j": 4, "k": 5}, np.float64),
    ("bij,bjk->bik", {"b": 2, "i": 3, "j": 4, "k": 2}, np.float64),
    ("i,i->", {"i": 7}, np.float64),
    ("i,j->ij", {"i": 3, "j": 4}, np.float64),
    ("ii->", {"i": 5}, np.float64),
    ("ijk,jl->ikl", {"i": 2, "j": 3, "k": 4, "l": 3}, np.float64),
    ("ij,jk,kl->il", {"i": 3, "j": 4, "k": 2, "l": 3}, np.float64),
    ("ij,jk->ik", {"i": 4, "j": 3, "k": 5}, np.int32),
]


def dense(dtype, shape):
    strides, step = [], 1
    for extent in reversed(shape):
        strides.insert(0, str(step))
        step *= extent
    return krel.Tensor(krel.Scalar(TYPES[dtype]), [str(n) for n in shape], strides, "0")


def einsum_program(rng):
    builder = krel.StructuredKRELBuilder("einsums")
    arguments, expected = [], []
    for k, (equation, extents, dtype) in enumerate(CASES):
        operands, result = equation.split("->")
        names, types, indices, arrays = [], [], [], []
        for position, letters in enumerate(operands.split(",")):
            shape = tuple(extents[letter] for letter in letters)
            array = rng.integers(-5, 6, size=shape) if dtype is np.int32 else rng.uniform(-1, 1, size=shape)
            array = np.ascontiguousarray(array.astype(dtype))
            name = f"a{k}_{position}"
            builder.add_container(name, krel.Pointer(krel.Scalar(TYPES[dtype])), True)
            names.append(name)
            types.append(dense(dtype, shape))
            indices.append(list(letters))
            arrays.append(array)
        out_shape = tuple(extents[letter] for letter in result) or (1,)
        out = np.ascontiguousarray((np.arange(np.prod(out_shape)).reshape(out_shape) % 7 - 3).astype(dtype))
        builder.add_container(f"o{k}", krel.Pointer(krel.Scalar(TYPES[dtype])), True)
        letters = "".join(dict.fromkeys(equation.replace(",", "").replace("->", "")))
        dims = [(letter, "0", str(extents[letter])) for letter in letters]
        builder.add_einsum(names, f"o{k}", dims, list(result) or ["0"], indices, types, dense(dtype, out_shape))
        arguments += arrays + [out]
        expected.append((out, out + np.einsum(equation, *arrays).reshape(out_shape)))
    return builder.move(), arguments, expected


def test_einsums_lowered_by_expand_compute_what_np_einsum_computes(backend, tmp_path):
    program, arguments, expected = einsum_program(np.random.default_rng(11))
    program.validate()
    program.expand()
    program.validate()
    assert '"Einsum"' not in program.to_json(), "every einsum node was lowered"
    with LoadedLibrary(program._compile(str(tmp_path), "sequential")) as library:
        library.entry(program)(*arguments)
    for got, want in expected:
        if got.dtype == np.int32:
            np.testing.assert_array_equal(got, want)
        else:
            np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-12)


def einsum_builder():
    builder = krel.StructuredKRELBuilder("refusals")
    for name in ("A", "B", "C"):
        builder.add_container(name, krel.Pointer(krel.Scalar(krel.PrimitiveType.Double)), True)
    return builder


def matmul_arguments(**changes):
    view = dense(np.float64, (2, 2))
    arguments = dict(inputs=["A", "B"], output="C", dims=[("i", "0", "2"), ("j", "0", "2"), ("k", "0", "2")],
                     out_indices=["i", "j"], in_indices=[["i", "k"], ["k", "j"]], input_types=[view, view],
                     output_type=view)
    arguments.update(changes)
    return arguments


@pytest.mark.parametrize("changes, error, message", [
    (dict(input_types=[dense(np.float64, (2, 2)), krel.Scalar(krel.PrimitiveType.Double)]), RuntimeError,
     "Unable to cast Python instance of type"),
    (dict(input_types=[dense(np.float64, (2, 2)), None]), TypeError, "None"),
    (dict(input_types=[dense(np.float64, (2, 2))]), RuntimeError, "add_einsum: 2 inputs but 1 input types"),
    (dict(in_indices=[["i", "k"]]), RuntimeError,
     "EinsumNode: Number of input containers != number of input indices"),
    (dict(dims=[("null", "0", "2")]), RuntimeError, "null"),
    (dict(dims=[("a-b", "0", "2")]), RuntimeError, "Induction variable name a-b"),
    (dict(dims=[("i", "0", "2 +")]), RuntimeError, "2 +"),
    (dict(out_indices=["i", "j)"]), RuntimeError, "j)"),
])
def test_add_einsum_refuses_before_the_program_changes(changes, error, message):
    builder = einsum_builder()
    builder.add_einsum(**matmul_arguments())
    before = builder.move().to_json()
    builder = einsum_builder()
    builder.add_einsum(**matmul_arguments())
    with pytest.raises(error) as raised:
        builder.add_einsum(**matmul_arguments(**changes))
    assert message in str(raised.value)
    assert builder.move().to_json() == before
