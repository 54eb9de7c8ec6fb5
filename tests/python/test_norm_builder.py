"""The normalisation adders of the Python builder, end to end: one program holds every case of
BATCH_CASES and LAYER_CASES, built with add_batchnorm_with_bias and add_layernorm_with_bias, expanded and
compiled once for "sequential" and once for "openmp" (every outermost map "CPU_PARALLEL"), run on NumPy
arrays and compared with the NumPy formulas. Batch normalisation: [N, C] and [N, C, H, W], float32 and
float64, epsilon a literal or a scalar argument, Gamma a strided view and B_out a transposed view of a
fresh array. Layer normalisation over the last 1, 2 and 3 axes, with empty Gamma and Beta names among
them, and on float32 data around 10^4. Then the block each adder builds, and its refusals: a refused
call leaves the scope stack and the IR exactly as they were."""
import json

import numpy as np
import pytest

from vexo import _krel as krel

from krel_testing.library_nodes import library_node_entries
from test_compile import backend  # noqa: F401
from test_tensor_builder import check_refusal, dense, run_expanded, scalar, view_of

EPSILON = 1e-3


class BatchCase:
    """The shape [N, C, ...]; Gamma every second element of a longer array; B_out the transpose of a fresh
    array of the reversed shape; epsilon a literal text, or None for the scalar argument."""

    def __init__(self, name, dtype, shape, strided_gamma, transposed_out, epsilon, short_names=False):
        self.name, self.dtype, self.shape = name, dtype, shape
        self.strided_gamma, self.transposed_out, self.epsilon = strided_gamma, transposed_out, epsilon
        self.short_names = short_names


# Containers named as a hand-written kernel would name them: the generated code's own locals must not
# hide them.
SHORT_NAMES = {"batch": "x", "var": "var", "mean": "e", "gamma": "g", "beta": "b", "out": "out", "eps": "eps"}


BATCH_CASES = [
    BatchCase("[N, C] float64, epsilon an argument, short container names", np.float64, [5, 3], False, False, None,
              short_names=True),
    BatchCase("[N, C] float32, Gamma strided, B_out transposed, epsilon a literal", np.float32, [3, 4], True, True,
              "1e-05"),
    BatchCase("[N, C, H, W] float32, Gamma strided, B_out transposed", np.float32, [2, 3, 4, 5], True, True, None),
    BatchCase("[N, C, H, W] float64, epsilon a literal", np.float64, [2, 3, 4, 5], False, False, "1e-05"),
]


def batch_arrays(c, rng):
    channels = c.shape[1]
    gamma_base = rng.standard_normal(2 * channels + 1).astype(c.dtype)
    out_base = np.full(c.shape[::-1], 7.0, dtype=c.dtype)
    return {"batch": (3.0 * rng.standard_normal(c.shape)).astype(c.dtype),
            "var": rng.uniform(0.25, 2.0, channels).astype(c.dtype),
            "mean": rng.standard_normal(channels).astype(c.dtype),
            "gamma_base": gamma_base, "gamma": gamma_base[1::2] if c.strided_gamma else gamma_base[:channels],
            "beta": rng.standard_normal(channels).astype(c.dtype),
            "out_base": out_base, "out": out_base.T if c.transposed_out else out_base.reshape(c.shape)}


def numpy_batch_norm(c, a):
    epsilon = EPSILON if c.epsilon is None else float(c.epsilon)
    at_channel = (slice(None),) + (None,) * (len(c.shape) - 2)
    normalised = (a["batch"].astype(np.float64) - a["mean"][at_channel]) / np.sqrt(
        a["var"].astype(np.float64)[at_channel] + epsilon)
    return normalised * a["gamma"][at_channel] + a["beta"][at_channel]


def emit_batch(b, c, k, a):
    """The containers of case k and its call; the arguments in container order."""
    element = scalar(c.dtype)
    names = {role: SHORT_NAMES[role] if c.short_names else f"b{k}_{role}"
             for role in ("batch", "var", "mean", "gamma", "beta", "out")}
    for name in names.values():
        b.add_container(name, krel.Pointer(element), True)
    epsilon = c.epsilon
    if epsilon is None:
        epsilon = SHORT_NAMES["eps"] if c.short_names else f"b{k}_eps"
        b.add_container(epsilon, element, True)
    b.add_batchnorm_with_bias(names["batch"], dense(a["batch"]), names["var"], dense(a["var"]), names["mean"],
                              dense(a["mean"]), names["gamma"], view_of(a["gamma_base"], a["gamma"]),
                              names["beta"], dense(a["beta"]), epsilon, element, names["out"],
                              view_of(a["out_base"], a["out"]))
    arguments = [a["batch"], a["var"], a["mean"], a["gamma_base"], a["beta"], a["out_base"]]
    return arguments + ([EPSILON] if c.epsilon is None else [])


def tolerance(dtype):
    return 2e-6 if dtype == np.float32 else 1e-12


class LayerCase:
    """X of the shape normalised over its last k axes; Gamma and Beta present or not (None: no name); epsilon
    a literal text, or None for the scalar argument; `mean` shifts the N(0, 1) data."""

    def __init__(self, name, dtype, shape, k, gamma, beta, epsilon, mean=0.0):
        self.name, self.dtype, self.shape, self.k = name, dtype, shape, k
        self.gamma, self.beta, self.epsilon, self.mean = gamma, beta, epsilon, mean


LAYER_CASES = [
    LayerCase("k 1, no Gamma, no Beta, float32", np.float32, [4, 6, 8], 1, False, False, "1e-05"),
    LayerCase("k 2, Gamma, float64, epsilon an argument", np.float64, [4, 6, 8], 2, True, False, None),
    LayerCase("k 3, Beta only (an empty Gamma name), float32", np.float32, [4, 6, 8], 3, False, True, None),
    LayerCase("k 1, Gamma and Beta, float64", np.float64, [4, 6, 8], 1, True, True, "1e-05"),
    LayerCase("k 1, Gamma, an empty Beta name, float32, mean 10^4", np.float32, [4, 6, 8], 1, True, False, "1e-05",
              1e4),
    LayerCase("k 3, Gamma and Beta, float32, mean 10^4", np.float32, [4, 6, 8], 3, True, True, None, 1e4),
]


def layer_arrays(c, rng):
    inner = c.shape[len(c.shape) - c.k:]
    return {"x": (c.mean + rng.standard_normal(c.shape)).astype(c.dtype),
            "gamma": rng.standard_normal(inner).astype(c.dtype), "beta": rng.standard_normal(inner).astype(c.dtype),
            "y": np.full(c.shape, 7.0, dtype=c.dtype)}


def numpy_layer_norm(c, a):
    axes = tuple(range(len(c.shape) - c.k, len(c.shape)))
    x = a["x"].astype(np.float64)
    mean = x.mean(axis=axes, keepdims=True)
    variance = ((x - mean) ** 2).mean(axis=axes, keepdims=True)
    y = (x - mean) / np.sqrt(variance + (EPSILON if c.epsilon is None else float(c.epsilon)))
    if c.gamma:
        y = y * a["gamma"]
    if c.beta:
        y = y + a["beta"]
    return y


def emit_layer(b, c, k, a):
    element = scalar(c.dtype)
    names = {role: f"l{k}_{role}" for role in ("x", "gamma", "beta", "y")}
    for name in names.values():
        b.add_container(name, krel.Pointer(element), True)
    epsilon = c.epsilon
    if epsilon is None:
        epsilon = f"l{k}_eps"
        b.add_container(epsilon, element, True)
    b.add_layernorm_with_bias(names["x"], dense(a["x"]), names["gamma"] if c.gamma else "", dense(a["gamma"]),
                              names["beta"] if c.beta else "", dense(a["beta"]), epsilon, element, names["y"],
                              dense(a["y"]), c.k)
    return [a["x"], a["gamma"], a["beta"], a["y"]] + ([EPSILON] if c.epsilon is None else [])


def layer_tolerance(c):
    # The mean of float data around 10^4 is known to a few float ulps of 10^4 (2^-10): so are the deviations.
    return 4 * 2.0**-10 if c.mean else tolerance(c.dtype) * 10


@pytest.mark.parametrize("target", ["sequential", "openmp"])
def test_every_case_computes_what_the_numpy_formula_computes(backend, tmp_path, target):
    rng = np.random.default_rng(5)
    b = krel.StructuredKRELBuilder("norm_adders")
    batch_data = [batch_arrays(c, rng) for c in BATCH_CASES]
    layer_data = [layer_arrays(c, rng) for c in LAYER_CASES]
    arguments = []
    for k, (c, a) in enumerate(zip(BATCH_CASES, batch_data)):
        arguments += emit_batch(b, c, k, a)
    for k, (c, a) in enumerate(zip(LAYER_CASES, layer_data)):
        arguments += emit_layer(b, c, k, a)
    run_expanded(b.move(), {"ml::BatchNorm": len(BATCH_CASES), "ml::LayerNorm": len(LAYER_CASES)}, target,
                 tmp_path, arguments)
    for c, a in zip(BATCH_CASES, batch_data):
        np.testing.assert_allclose(a["out"], numpy_batch_norm(c, a), rtol=tolerance(c.dtype),
                                   atol=tolerance(c.dtype), err_msg=c.name)
    for c, a in zip(LAYER_CASES, layer_data):
        np.testing.assert_allclose(a["y"], numpy_layer_norm(c, a), rtol=layer_tolerance(c), atol=layer_tolerance(c),
                                   err_msg=c.name)


# ---- The block of each adder and its refusals ------------------------------------------------------

FLOAT = krel.Scalar(krel.PrimitiveType.Float)
INT64 = krel.Scalar(krel.PrimitiveType.Int64)
T = krel.Tensor
BATCH = T(FLOAT, ["N", "3", "4"])
CHANNELS = T(FLOAT, ["3"])
LAYER = T(FLOAT, ["N", "4"])
INNER = T(FLOAT, ["4"])


def base_builder():
    """Float pointers x, v, m, g, b, y, the Float eps, N and an open map: statements go into its body."""
    b = krel.StructuredKRELBuilder("norm_refusals")
    for name in ("x", "v", "m", "g", "b", "y"):
        b.add_container(name, krel.Pointer(FLOAT), True)
    b.add_container("eps", FLOAT, True)
    b.add_container("N", INT64, True)
    b.add_container("i", INT64)
    b.begin_map("i", "0", "4", "1")
    return b


def batch_norm(b, batch="x", batch_type=BATCH, gamma="g", channels=CHANNELS, epsilon="eps", epsilon_type=FLOAT,
               out_type=BATCH):
    b.add_batchnorm_with_bias(batch, batch_type, "v", channels, "m", channels, gamma, channels, "b", channels,
                              epsilon, epsilon_type, "y", out_type)


def test_the_batch_norm_adder_feeds_its_operands_in_connector_order():
    b = base_builder()
    batch_norm(b)
    batch_norm(b, epsilon="1e-05")
    b.end_map()
    document = json.loads(b.move().to_json())
    nodes = library_node_entries(document, "ml::BatchNorm")
    assert [node["batch_layout"]["shape"] for node in nodes] == [["N", "3", "4"]] * 2
    blocks = document["root"]["children"][0]["root"]["children"]
    for block, epsilon in zip(blocks, ("eps", "1e-05")):
        graph = block["dataflow"]
        names = {node["element_id"]: node.get("data") for node in graph["nodes"]}
        assert [edge["dst_conn"] for edge in graph["edges"]] == ["Batch", "Var", "E", "Gamma", "Beta", "epsilon",
                                                                 "B_out"]
        assert [names[edge["src"]] for edge in graph["edges"]] == ["x", "v", "m", "g", "b", epsilon, "y"]




def layer_norm(b, x_type=LAYER, gamma="g", gamma_type=INNER, beta="b", epsilon="eps", y_type=LAYER, k=1):
    b.add_layernorm_with_bias("x", x_type, gamma, gamma_type, beta, gamma_type, epsilon, FLOAT, "y", y_type, k)


def test_the_layer_norm_adder_feeds_x_the_given_gamma_and_beta_epsilon_and_y_out():
    b = base_builder()
    layer_norm(b)
    layer_norm(b, gamma="", beta="", epsilon="1e-05", k=2)
    b.end_map()
    document = json.loads(b.move().to_json())
    nodes = library_node_entries(document, "ml::LayerNorm")
    assert [(node["num_normalized_dims"], node["affine"], node["has_bias"]) for node in nodes] == [
        (1, True, True), (2, False, False)]
    blocks = document["root"]["children"][0]["root"]["children"]
    for block, names in zip(blocks, (["x", "g", "b", "eps", "y"], ["x", "1e-05", "y"])):
        graph = block["dataflow"]
        data = {node["element_id"]: node.get("data") for node in graph["nodes"]}
        assert [data[edge["src"]] for edge in graph["edges"]] == names


REFUSALS = [
    (lambda b: batch_norm(b, gamma="nope"), RuntimeError, "add_batchnorm_with_bias: Gamma is not a container: nope"),
    (lambda b: batch_norm(b, epsilon="1e-5e"), RuntimeError,
     "add_batchnorm_with_bias: epsilon is neither a container nor a literal: ConstantNode 1e-5e"),
    (lambda b: batch_norm(b, batch_type=T(FLOAT, ["N"])), RuntimeError,
     "add_batchnorm_with_bias: Batch needs a batch and a channel axis, not the shape \\[N\\]"),
    (lambda b: batch_norm(b, channels=T(FLOAT, ["4"])), RuntimeError,
     "add_batchnorm_with_bias: Var must have the shape \\[3\\], not \\[4\\]"),
    (lambda b: batch_norm(b, epsilon_type=krel.Scalar(krel.PrimitiveType.Double)), RuntimeError,
     "add_batchnorm_with_bias: epsilon holds Double elements, Batch holds Float"),
    (lambda b: batch_norm(b, epsilon_type=T(FLOAT, [])), TypeError, ""),
    (lambda b: layer_norm(b, beta="nope"), RuntimeError, "add_layernorm_with_bias: Beta is not a container: nope"),
    (lambda b: layer_norm(b, k=0), RuntimeError,
     "add_layernorm_with_bias: num_normalized_dims must be between 1 and 2, not 0"),
    (lambda b: layer_norm(b, k=3), RuntimeError,
     "add_layernorm_with_bias: num_normalized_dims must be between 1 and 2, not 3"),
    (lambda b: layer_norm(b, gamma_type=T(FLOAT, ["3"])), RuntimeError,
     "add_layernorm_with_bias: Gamma must have the shape \\[4\\], not \\[3\\]"),
    (lambda b: layer_norm(b, y_type=T(FLOAT, ["N", "4"], ["1", "N"], "0")), RuntimeError,
     "add_layernorm_with_bias: Y_out must be a dense row-major tensor at offset 0"),
    (lambda b: layer_norm(b, x_type=T(FLOAT, ["N", "4"], ["4", "1"], "2")), RuntimeError,
     "add_layernorm_with_bias: X must be a dense row-major tensor at offset 0"),
    (lambda b: layer_norm(b, k=1.0), TypeError, ""),
]


@pytest.mark.parametrize("call, error, message", REFUSALS)
def test_a_refused_call_leaves_the_scopes_and_the_ir_as_they_were(call, error, message):
    check_refusal(base_builder, call, error, message)
