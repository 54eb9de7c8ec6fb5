"""The pooling and upsampling adders of the Python builder, end to end: one program holds every case of
POOLS (max, sum and average; 1-D and 2-D; strides, pads and dilation; float32, float64, int32 and uint8
with values above 127) and of RESIZES (both coordinate conventions, 2x, a non-integer ratio, an output
extent of 1 and explicit scale factors; float32 and float64), built with add_pooling and
add_upsample_bilinear2d, expanded and compiled once for "openmp" with every outermost map "CPU_PARALLEL",
run on NumPy arrays and compared with references written here: np.pad with the mode's identity and
sliding_window_view for pooling, index arrays for the upsampling. Then the block each adder builds and its
refusals: a refused call leaves the scope stack and the IR exactly as they were."""
import json

import numpy as np
import pytest

from vexo import _krel as krel

from krel_testing.library_nodes import library_node_entries
from krel_testing.loaded_library import LoadedLibrary
from test_compile import backend  # noqa: F401
from test_tensor_builder import dense, parallel_outer_loops, scalar


class Pool:
    """mode, dtype, batch and channels, spatial extents, kernel, strides, pads (leading, then trailing),
    dilations, and the range of the input values."""

    def __init__(self, name, mode, dtype, sizes, spatial, kernel, strides, pads, dilations, low, high):
        self.name, self.mode, self.dtype = name, mode, dtype
        self.batch, self.channels = sizes
        self.spatial, self.kernel, self.strides, self.pads, self.dilations = (
            spatial, kernel, strides, pads, dilations)
        self.low, self.high = low, high

    def out_shape(self):
        r = len(self.kernel)
        return [(d + self.pads[i] + self.pads[i + r] - self.dilations[i] * (k - 1) - 1) // self.strides[i] + 1
                for i, (d, k) in enumerate(zip(self.spatial, self.kernel))]


POOLS = [
    Pool("2-D max, kernel 2, stride 2", "max", np.float32, (2, 3), [6, 8], [2, 2], [2, 2], [0, 0, 0, 0], [1, 1],
         -10, 10),
    Pool("2-D average with pads 1: the padding counts", "avg", np.float64, (1, 2), [5, 6], [3, 3], [1, 1],
         [1, 1, 1, 1], [1, 1], -10, 10),
    Pool("1-D sum, dilation 2", "sum", np.int32, (1, 2), [9], [2], [1], [0, 0], [2], -1000, 1000),
    Pool("2-D max of uint8 above 127, trailing pads", "max", np.uint8, (1, 2), [5, 5], [2, 2], [1, 1], [0, 1, 0, 1],
         [1, 1], 0, 255),
    Pool("2-D average of uint8 sums above 127", "avg", np.uint8, (2, 2), [4, 6], [1, 2], [1, 2], [0, 0, 0, 0],
         [1, 1], 64, 127),
    Pool("1-D max, kernel 3, stride 2, pads 1, dilation 2", "max", np.float64, (2, 1), [11], [3], [2], [1, 1], [2],
         -10, 10),
]


def numpy_pool(c, x):
    """The input padded with the mode's identity, every window (dilated, strided) taken, then max, the sum in
    the element type, or that sum divided by the full window volume (truncated as C divides integers)."""
    r = len(c.kernel)
    if c.mode == "max":
        fill = -np.inf if np.issubdtype(c.dtype, np.floating) else np.iinfo(c.dtype).min
    else:
        fill = 0
    padded = np.pad(x, [(0, 0), (0, 0)] + [(c.pads[i], c.pads[i + r]) for i in range(r)], constant_values=fill)
    extents = [d * (k - 1) + 1 for k, d in zip(c.kernel, c.dilations)]
    windows = np.lib.stride_tricks.sliding_window_view(padded, extents, axis=tuple(range(2, 2 + r)))
    windows = windows[(slice(None), slice(None)) + tuple(slice(None, None, s) for s in c.strides)
                      + tuple(slice(None, None, d) for d in c.dilations)]
    axes = tuple(range(2 + r, 2 + 2 * r))
    if c.mode == "max":
        return windows.max(axis=axes)
    total = windows.sum(axis=axes, dtype=c.dtype)
    if c.mode == "sum":
        return total
    volume = int(np.prod(c.kernel))
    if np.issubdtype(c.dtype, np.floating):
        return total / volume
    return np.trunc(total.astype(np.float64) / volume).astype(c.dtype)


class Resize:
    def __init__(self, name, dtype, in_shape, out_hw, align, factors=()):
        self.name, self.dtype, self.in_shape, self.align, self.factors = name, dtype, in_shape, align, list(factors)
        self.out_shape = list(in_shape[:2]) + list(out_hw)


RESIZES = [
    Resize("2x", np.float32, [2, 3, 4, 5], [8, 10], False),
    Resize("aligned corners, 3 to 5 and 4 to 7", np.float64, [1, 2, 3, 4], [5, 7], True),
    Resize("scale factors 2.0 and 1.5", np.float32, [1, 2, 3, 4], [6, 6], False, [2.0, 1.5]),
    Resize("a ratio of 5 / 3 and an output height of 1", np.float64, [2, 1, 4, 3], [1, 5], False),
]


def numpy_resize(c, x):
    """The source coordinates as index arrays, then the four corners weighted."""
    def taps(axis):
        size, out = c.in_shape[2 + axis], c.out_shape[2 + axis]
        o = np.arange(out, dtype=np.float64)
        if not c.align:
            ratio = 1.0 / c.factors[axis] if c.factors else size / out
            raw = ratio * (o + 0.5) - 0.5
            s = raw * (raw > 0.0)
        elif out == 1:
            s = np.zeros(out)
        else:
            s = (size - 1.0) / (out - 1.0) * o
        whole = s.astype(np.int64)
        i0 = np.clip(whole, 0, size - 1)
        return i0, np.minimum(i0 + 1, size - 1), s - whole

    (h0, h1, lh), (w0, w1, lw) = taps(0), taps(1)
    x = x.astype(np.float64)
    top = x[:, :, h0][:, :, :, w0] * (1.0 - lw) + x[:, :, h0][:, :, :, w1] * lw
    bottom = x[:, :, h1][:, :, :, w0] * (1.0 - lw) + x[:, :, h1][:, :, :, w1] * lw
    return top * (1.0 - lh)[:, None] + bottom * lh[:, None]


def texts(values):
    return [str(v) for v in values]


def test_every_case_computes_what_numpy_computes(backend, tmp_path):
    rng = np.random.default_rng(5)
    b = krel.StructuredKRELBuilder("window_adders")
    arguments, checks = [], []
    for k, c in enumerate(POOLS):
        x = rng.integers(c.low, c.high, size=[c.batch, c.channels] + c.spatial, endpoint=True).astype(c.dtype)
        if np.issubdtype(c.dtype, np.floating):
            x = (x / 8).astype(c.dtype)
        y = np.full([c.batch, c.channels] + c.out_shape(), 77, dtype=c.dtype)
        for name in ("x", "y"):
            b.add_container(f"p{k}_{name}", krel.Pointer(scalar(c.dtype)), True)
        b.add_pooling(c.mode, f"p{k}_x", dense(x), f"p{k}_y", dense(y), texts([c.batch, c.channels] + c.spatial),
                      texts(c.kernel), texts(c.strides), texts(c.pads), texts(c.dilations))
        arguments += [x, y]
        checks.append((c.name, y, numpy_pool(c, x), c.dtype))
    for k, c in enumerate(RESIZES):
        x = rng.standard_normal(c.in_shape).astype(c.dtype)
        y = np.full(c.out_shape, 77, dtype=c.dtype)
        for name in ("x", "y"):
            b.add_container(f"u{k}_{name}", krel.Pointer(scalar(c.dtype)), True)
        b.add_upsample_bilinear2d(f"u{k}_x", dense(x), f"u{k}_y", dense(y), texts(c.in_shape), texts(c.out_shape),
                                  c.align, c.factors)
        arguments += [x, y]
        checks.append((c.name, y, numpy_resize(c, x), c.dtype))
    program = b.move()
    program.validate()
    document = json.loads(program.to_json())
    assert len(library_node_entries(document, "ml::Pooling")) == len(POOLS)
    assert len(library_node_entries(document, "ml::UpsampleBilinear2D")) == len(RESIZES)
    program.expand()
    program.validate()
    program = parallel_outer_loops(program)
    program.validate()
    with LoadedLibrary(program._compile(str(tmp_path), "openmp")) as library:
        library.entry(program)(*arguments)
    for name, actual, expected, dtype in checks:
        if np.issubdtype(dtype, np.floating):
            tolerance = 1e-5 if dtype == np.float32 else 1e-12
            np.testing.assert_allclose(actual, expected, rtol=tolerance, atol=tolerance, err_msg=name)
        else:
            np.testing.assert_array_equal(actual, expected, err_msg=name)


# ---- The block of each adder and its refusals ------------------------------------------------------

FLOAT = krel.Scalar(krel.PrimitiveType.Float)
INT64 = krel.Scalar(krel.PrimitiveType.Int64)
T = krel.Tensor
X = T(FLOAT, ["N", "3", "8", "8"])
Y = T(FLOAT, ["N", "3", "4", "4"])
UP = T(FLOAT, ["N", "3", "16", "16"])
POOLING = [["N", "3", "8", "8"], ["2", "2"], ["2", "2"], [], []]
RESIZING = [["N", "3", "8", "8"], ["N", "3", "16", "16"], False, []]


def base_builder():
    """Containers x, y (Float pointers), N and an open map: statements go into its body."""
    b = krel.StructuredKRELBuilder("window_refusals")
    for name in ("x", "y"):
        b.add_container(name, krel.Pointer(FLOAT), True)
    b.add_container("N", INT64, True)
    b.add_container("i", INT64)
    b.begin_map("i", "0", "4", "1")
    return b


def test_the_adders_feed_x_and_y_into_one_node():
    b = base_builder()
    b.add_pooling("avg", "x", X, "y", Y, *POOLING)
    b.add_upsample_bilinear2d("x", X, "y", UP, *RESIZING[:3], [2.0, 2.0])
    b.end_map()
    document = json.loads(b.move().to_json())
    pool, = library_node_entries(document, "ml::Pooling")
    assert pool["mode"] == "avg" and pool["kernel_shape"] == ["2", "2"] and pool["pads"] == []
    resize, = library_node_entries(document, "ml::UpsampleBilinear2D")
    assert resize["output_shape"] == ["N", "3", "16", "16"] and resize["scale_factors"] == [2.0, 2.0]
    for block in document["root"]["children"][0]["root"]["children"]:
        graph = block["dataflow"]
        names = {node["element_id"]: node.get("data") for node in graph["nodes"]}
        assert [(names[edge["src"]], edge["dst_conn"]) for edge in graph["edges"]] == [("x", "X"), ("y", "Y")]


def test_an_output_shape_written_with_constant_quotients_is_the_shape_the_node_computes():
    b = base_builder()
    b.add_pooling("max", "x", X, "y", T(FLOAT, ["N", "3", "1 + idiv(7, 2)", "imod(14, 10)"]), *POOLING)
    b.end_map()
    pool, = library_node_entries(json.loads(b.move().to_json()), "ml::Pooling")
    assert pool["mode"] == "max"


REFUSALS = [
    (lambda b: b.add_pooling("average", "x", X, "y", Y, *POOLING), RuntimeError,
     "^Unknown pooling mode. Only max, sum, and avg are supported bug got: average$"),
    (lambda b: b.add_pooling("max", "nope", X, "y", Y, *POOLING), RuntimeError,
     "add_pooling: X is not a container: nope"),
    (lambda b: b.add_pooling("max", "x", X, "y", Y, ["N", "3", "8"], *POOLING[1:]), RuntimeError,
     "add_pooling: PoolingNode shape must match kernel spatial dimensions \\+ 2"),
    (lambda b: b.add_pooling("max", "x", X, "y", Y, *POOLING[:3], ["1", "1"], []), RuntimeError,
     "add_pooling: PoolingNode pads must have 2 \\* spatial dimensions"),
    (lambda b: b.add_pooling("max", "x", X, "y", X, *POOLING), RuntimeError,
     "add_pooling: Y must have the shape \\[N, 3, 4, 4\\], not \\[N, 3, 8, 8\\]"),
    (lambda b: b.add_pooling("max", "x", X, "y", T(FLOAT, ["N", "3", "idiv(9, 2)", "imod(n, 5)"]), *POOLING),
     RuntimeError, "add_pooling: Y must have the shape \\[N, 3, 4, 4\\], not \\[N, 3, idiv\\(9, 2\\), imod\\(n, 5\\)\\]"),
    (lambda b: b.add_pooling("sum", "x", X, "y", Y, *POOLING[:2], ["2 +"], [], []), RuntimeError, ""),
    (lambda b: b.add_upsample_bilinear2d("x", X, "y", UP, *RESIZING[:3], [2.0]), RuntimeError,
     "add_upsample_bilinear2d: UpsampleBilinear2DNode: scale_factors must be empty or have 2 entries"),
    (lambda b: b.add_upsample_bilinear2d("x", X, "y", UP, *RESIZING[:3], [2.0, float("inf")]), RuntimeError,
     "scale factors must be finite and positive, not inf"),
    (lambda b: b.add_upsample_bilinear2d("x", X, "y", T(FLOAT, ["N", "1", "16", "16"]), RESIZING[0],
                                         ["N", "1", "16", "16"], False, []), RuntimeError,
     "output_shape must keep N and C of input_shape: \\[N, 1\\] is not \\[N, 3\\]"),
    (lambda b: b.add_upsample_bilinear2d("x", T(INT64, ["N", "3", "8", "8"]), "y", T(INT64, ["N", "3", "16", "16"]),
                                         *RESIZING), RuntimeError,
     "add_upsample_bilinear2d: the elements must be floating-point, not Int64"),
    (lambda b: b.add_upsample_bilinear2d("x", FLOAT, "y", UP, *RESIZING), TypeError, ""),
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
