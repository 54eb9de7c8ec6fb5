"""The convolution adders of the Python builder, end to end: one program holds every case of CASES (1-D,
2-D and 3-D; one group, two groups and depthwise; strides 1 and 2; symmetric and asymmetric pads;
dilation 2; float32 and float64; batches of 1 and 3; an input that is a channel slice of a larger array),
built with add_conv_with_bias and add_conv, expanded and compiled once for "sequential" and once for
"openmp" (every batch map "CPU_PARALLEL"), run on NumPy arrays and compared with an im2col convolution
written here with np.pad, slicing and np.matmul. Then the block each adder builds, and its refusals: a
refused call leaves the scope stack and the IR exactly as they were."""
import itertools
import json

import numpy as np
import pytest

from vexo import _krel as krel

from krel_testing.library_nodes import library_node_entries
from test_compile import backend  # noqa: F401
from test_tensor_builder import check_refusal, dense, run_expanded, scalar, view_of


class Case:
    """batch, channels, outputs, group; the spatial extents, kernel, strides, pads (leading, then
    trailing), dilations; the bias; X as channels [first, first + channels) of `all` channels."""

    def __init__(self, name, dtype, sizes, spatial, kernel, strides, pads, dilations, bias, slice_=None):
        self.name, self.dtype, self.bias = name, dtype, bias
        self.batch, self.channels, self.outputs, self.group = sizes
        self.spatial, self.kernel, self.strides, self.pads, self.dilations = (
            spatial, kernel, strides, pads, dilations)
        self.first, self.all = slice_ or (0, self.channels)

    def out_shape(self):
        r = len(self.kernel)
        return [(d + self.pads[i] + self.pads[i + r] - self.dilations[i] * (k - 1) - 1) // self.strides[i] + 1
                for i, (d, k) in enumerate(zip(self.spatial, self.kernel))]


CASES = [
    Case("1-D, stride 2, asymmetric pads, dilation 2, two groups", np.float64, (3, 4, 6, 2), [11], [3], [2],
         [0, 2], [2], False),
    Case("1-D, pads 1, bias", np.float32, (1, 3, 4, 1), [10], [3], [1], [1, 1], [1], True),
    Case("2-D, strides 2 and 1, asymmetric pads, dilation 2, two groups, bias", np.float64, (3, 4, 6, 2),
         [7, 6], [3, 2], [2, 1], [1, 0, 1, 1], [1, 2], True),
    Case("2-D", np.float32, (1, 3, 8, 1), [5, 5], [3, 3], [1, 1], [1, 1, 1, 1], [1, 1], False),
    Case("2-D depthwise, bias", np.float32, (3, 4, 4, 4), [6, 6], [3, 3], [1, 1], [1, 1, 1, 1], [1, 1], True),
    Case("3-D, asymmetric pads, bias", np.float32, (1, 2, 3, 1), [4, 5, 3], [2, 3, 2], [1, 1, 1],
         [1, 0, 1, 0, 1, 1], [1, 1, 1], True),
    Case("3-D, strides 2, 1, 2, dilation 2, two groups", np.float64, (3, 4, 4, 2), [5, 4, 4], [3, 2, 2],
         [2, 1, 2], [1, 0, 1, 1, 1, 0], [2, 1, 1], False),
    Case("2-D, X a channel slice, stride 2, bias", np.float64, (2, 3, 5, 1), [5, 5], [2, 2], [2, 2],
         [0, 0, 0, 0], [1, 1], True, (2, 8)),
    Case("2-D depthwise with multiplier 2, dilation 2, X a channel slice", np.float32, (1, 3, 6, 3), [7, 7],
         [3, 3], [1, 2], [2, 2, 2, 2], [2, 2], False, (1, 5)),
]


def numpy_conv(c, x, w, b):
    """im2col: the padded input's window at each kernel offset, sliced with the strides, then one matmul
    per group."""
    r = len(c.kernel)
    out = c.out_shape()
    padded = np.pad(x, [(0, 0), (0, 0)] + [(c.pads[i], c.pads[i + r]) for i in range(r)])
    columns = []
    for offsets in itertools.product(*[range(k) for k in c.kernel]):
        window = tuple(slice(o * d, o * d + s * (n - 1) + 1, s)
                       for o, d, s, n in zip(offsets, c.dilations, c.strides, out))
        columns.append(padded[(slice(None), slice(None)) + window])
    # (N, C, K..., O...) flattened to (N, C, prod K, prod O): a row (c, k...) per column (o...).
    patches = np.stack(columns, axis=2).reshape(c.batch, c.channels, -1, int(np.prod(out)))
    cin_g, cout_g = c.channels // c.group, c.outputs // c.group
    y = np.empty((c.batch, c.outputs, int(np.prod(out))), dtype=np.float64)
    for g in range(c.group):
        weights = w[g * cout_g:(g + 1) * cout_g].reshape(cout_g, -1).astype(np.float64)
        rows = patches[:, g * cin_g:(g + 1) * cin_g].reshape(c.batch, -1, int(np.prod(out)))
        y[:, g * cout_g:(g + 1) * cout_g] = np.matmul(weights, rows.astype(np.float64))
    if c.bias:
        y += b.astype(np.float64)[None, :, None]
    return y.reshape([c.batch, c.outputs] + out)


def arrays(c, rng):
    x_all = rng.standard_normal([c.batch, c.all] + c.spatial).astype(c.dtype)
    w = rng.standard_normal([c.outputs, c.channels // c.group] + c.kernel).astype(c.dtype)
    return {"x_all": x_all, "x": x_all[:, c.first:c.first + c.channels], "w": w,
            "b": rng.standard_normal(c.outputs).astype(c.dtype),
            "y": np.full([c.batch, c.outputs] + c.out_shape(), 7.0, dtype=c.dtype)}


def texts(values):
    return [str(v) for v in values]


def emit(b, c, k, a):
    """The containers of case k and its call: X passed as the view of its base array."""
    element = scalar(c.dtype)
    for name in ("x", "w", "b", "y"):
        b.add_container(f"c{k}_{name}", krel.Pointer(element), True)
    geometry = [texts([c.batch, c.channels] + c.spatial), texts(c.kernel), texts(c.strides), texts(c.pads),
                texts(c.dilations), str(c.outputs), str(c.group)]
    tensors = [f"c{k}_x", view_of(a["x_all"], a["x"]), f"c{k}_w", dense(a["w"]), f"c{k}_y", dense(a["y"])]
    if c.bias:
        b.add_conv_with_bias(*tensors, f"c{k}_b", dense(a["b"]), *geometry)
    else:
        b.add_conv(*tensors, *geometry)
    return [a["x_all"], a["w"], a["b"], a["y"]]


@pytest.mark.parametrize("target", ["sequential", "openmp"])
def test_every_case_computes_what_the_numpy_convolution_computes(backend, tmp_path, target):
    rng = np.random.default_rng(11)
    b = krel.StructuredKRELBuilder("conv_adders")
    data = [arrays(c, rng) for c in CASES]
    arguments = []
    for k, (c, a) in enumerate(zip(CASES, data)):
        arguments += emit(b, c, k, a)
    run_expanded(b.move(), {"ml::Conv": len(CASES)}, target, tmp_path, arguments)
    for c, a in zip(CASES, data):
        tolerance = 1e-5 if c.dtype == np.float32 else 1e-12
        np.testing.assert_allclose(a["y"], numpy_conv(c, a["x"], a["w"], a["b"]), rtol=tolerance, atol=tolerance,
                                   err_msg=c.name)


# ---- The block of each adder and its refusals ------------------------------------------------------

FLOAT = krel.Scalar(krel.PrimitiveType.Float)
X = krel.Tensor(FLOAT, ["N", "3", "5", "5"])
W = krel.Tensor(FLOAT, ["8", "3", "3", "3"])
Y = krel.Tensor(FLOAT, ["N", "8", "5", "5"])
B = krel.Tensor(FLOAT, ["8"])
GEOMETRY = [["N", "3", "5", "5"], ["3", "3"], ["1", "1"], ["1", "1", "1", "1"], ["1", "1"], "8", "1"]
INT64 = krel.Scalar(krel.PrimitiveType.Int64)


def base_builder():
    """Containers x, w, y, b (Float pointers), N and an open map: statements go into its body."""
    b = krel.StructuredKRELBuilder("conv_refusals")
    for name in ("x", "w", "y", "b"):
        b.add_container(name, krel.Pointer(FLOAT), True)
    b.add_container("N", INT64, True)
    b.add_container("i", INT64)
    b.begin_map("i", "0", "4", "1")
    return b


def test_the_adders_feed_x_w_y_and_b_into_one_node_in_this_order():
    b = base_builder()
    b.add_conv("x", X, "w", W, "y", Y, *GEOMETRY)
    b.add_conv_with_bias("x", X, "w", W, "y", Y, "b", B, *GEOMETRY)
    b.end_map()
    document = json.loads(b.move().to_json())
    nodes = library_node_entries(document, "ml::Conv")
    assert [node["with_bias"] for node in nodes] == [False, True]
    assert nodes[1]["shape"] == ["N", "3", "5", "5"] and nodes[1]["pads"] == ["1", "1", "1", "1"]
    assert nodes[1]["output_channels"] == "8" and nodes[1]["group"] == "1"
    blocks = [child for child in document["root"]["children"][0]["root"]["children"]]
    for block, connectors in zip(blocks, (["X", "W", "Y"], ["X", "W", "Y", "B"])):
        graph = block["dataflow"]
        names = {node["element_id"]: node.get("data") for node in graph["nodes"]}
        assert [edge["dst_conn"] for edge in graph["edges"]] == connectors
        assert [names[edge["src"]] for edge in graph["edges"]] == [c.lower() for c in connectors]


T = krel.Tensor
REFUSALS = [
    (lambda b: b.add_conv("nope", X, "w", W, "y", Y, *GEOMETRY), RuntimeError, "add_conv: X is not a container: nope"),
    (lambda b: b.add_conv_with_bias("x", X, "w", W, "y", Y, "bias", B, *GEOMETRY), RuntimeError,
     "add_conv_with_bias: B is not a container: bias"),
    (lambda b: b.add_conv("x", X, "w", W, "y", Y, ["N", "3", "5"], *GEOMETRY[1:]), RuntimeError,
     "add_conv: ConvNode shape must match kernel spatial dimensions \\+ 2"),
    (lambda b: b.add_conv("x", X, "w", W, "y", Y, *GEOMETRY[:3], ["1", "1"], *GEOMETRY[4:]), RuntimeError,
     "add_conv: ConvNode pads must have 2 \\* spatial dimensions"),
    (lambda b: b.add_conv("x", X, "w", W, "y", Y, *GEOMETRY[:6], "0"), RuntimeError,
     "add_conv: ConvNode group must be at least 1, not 0"),
    (lambda b: b.add_conv("x", X, "w", W, "y", Y, *GEOMETRY[:6], "2"), RuntimeError,
     "add_conv: ConvNode input channels must be divisible by groups"),
    (lambda b: b.add_conv("x", X, "w", W, "y", Y, *GEOMETRY[:4], [], "8", "1"), RuntimeError,
     "add_conv: ConvNode dilations cannot be empty"),
    (lambda b: b.add_conv("x", X, "w", W, "y", Y, *GEOMETRY[:5], "8 +", "1"), RuntimeError, ""),
    (lambda b: b.add_conv("x", X, "w", T(FLOAT, ["8", "3", "3", "2"]), "y", Y, *GEOMETRY), RuntimeError,
     "add_conv: W must have the shape \\[8, 3, 3, 3\\], not \\[8, 3, 3, 2\\]"),
    (lambda b: b.add_conv("x", X, "w", W, "y", T(FLOAT, ["N", "8", "3", "3"]), *GEOMETRY), RuntimeError,
     "add_conv: Y must have the shape \\[N, 8, 5, 5\\], not \\[N, 8, 3, 3\\]"),
    (lambda b: b.add_conv_with_bias("x", X, "w", W, "y", Y, "b", T(FLOAT, ["3"]), *GEOMETRY), RuntimeError,
     "add_conv_with_bias: B must have the shape \\[8\\], not \\[3\\]"),
    (lambda b: b.add_conv("x", T(krel.Scalar(krel.PrimitiveType.Double), ["N", "3", "5", "5"]), "w", W, "y", Y,
                          *GEOMETRY), RuntimeError, "add_conv: W holds Float elements, X holds Double"),
    (lambda b: b.add_conv("x", T(INT64, ["N", "3", "5", "5"]), "w", W, "y", Y, *GEOMETRY), RuntimeError,
     "add_conv: the elements must be floating-point, not Int64"),
    (lambda b: b.add_conv("x", FLOAT, "w", W, "y", Y, *GEOMETRY), TypeError, ""),
]


@pytest.mark.parametrize("call, error, message", REFUSALS)
def test_a_refused_call_leaves_the_scopes_and_the_ir_as_they_were(call, error, message):
    check_refusal(base_builder, call, error, message)
