"""2-D convolutions on the GPU roads a front end takes: one program of float64 convolutions (strides 1 and
2, with and without padding, batches of 1 and 3, a bias; a float32 GEMM on ROCm is a kernel file of its
own, which to_cpp() leaves out) scheduled for "cuda" and "rocm"
after the target's expansion and in the README's order, one library per road built against the GPU host
stand-in with the kernels' maps run as host loops on their device buffers, and compared with an im2col
convolution written with NumPy. After the target's expansion every convolution runs on the device: its
gather and its reordering are kernels and its product one GEMM, so the host copies X, W and the bias in and
Y out, once each."""
import numpy as np
import pytest

from test_conv_builder import Case, numpy_conv, texts
from test_gpu_batched_matmul_roads import on_road, run_on_stand_in
from test_gpu_tensor_expansion import build, check
from test_tensor_builder import Statement, dense

CASES = [
    Case("stride 1, pads 1, batch 1", np.float64, (1, 2, 3, 1), [6, 6], [3, 3], [1, 1], [1, 1, 1, 1], [1, 1],
         False),
    Case("stride 2, pads 1, batch 3, bias", np.float64, (3, 2, 4, 1), [7, 6], [3, 3], [2, 2], [1, 1, 1, 1],
         [1, 1], True),
    Case("stride 1, no padding, batch 2", np.float64, (2, 3, 2, 1), [5, 5], [2, 2], [1, 1],
         [0, 0, 0, 0], [1, 1], False),
    Case("strides 2 and 1, asymmetric pads, batch 1", np.float64, (1, 1, 2, 1), [5, 4], [2, 3], [2, 1],
         [0, 1, 1, 1], [1, 1], True),
]


def statement(c, rng):
    x = rng.standard_normal([c.batch, c.channels] + c.spatial).astype(c.dtype)
    w = rng.standard_normal([c.outputs, c.channels] + c.kernel).astype(c.dtype)
    y = np.full([c.batch, c.outputs] + c.out_shape(), 7.0, dtype=c.dtype)
    arrays = {"x": x, "w": w, "y": y}
    if c.bias:
        arrays["b"] = rng.standard_normal(c.outputs).astype(c.dtype)

    def emit(b, n, a):
        common = (texts([c.batch, c.channels] + c.spatial), texts(c.kernel), texts(c.strides), texts(c.pads),
                  texts(c.dilations), str(c.outputs), "1")
        if c.bias:
            b.add_conv_with_bias(n("x"), dense(a["x"]), n("w"), dense(a["w"]), n("y"), dense(a["y"]), n("b"),
                                 dense(a["b"]), *common)
        else:
            b.add_conv(n("x"), dense(a["x"]), n("w"), dense(a["w"]), n("y"), dense(a["y"]), *common)
    result = Statement(c.name, arrays, emit, lambda a: {"y": numpy_conv(c, a["x"], a["w"], a.get("b"))})
    result.tolerance = 1e-5 if c.dtype == np.float32 else 1e-12
    return result


@pytest.mark.parametrize("road", ["expand", "readme"])
@pytest.mark.parametrize("target", ["cuda", "rocm"])
def test_convolutions_agree_with_numpy_and_run_on_the_device_after_the_targets_expansion(tmp_path, target, road):
    rng = np.random.default_rng(37)
    statements = [statement(c, rng) for c in CASES]
    program = on_road(build(statements), target, road)
    source = program.to_cpp()
    kernels = source.count("<<<") + source.count("hipLaunchKernelGGL(")
    copies, counts, gemms, _ = run_on_stand_in(program, statements, target, tmp_path)
    check(statements, copies, f"{target} {road}")
    if road == "expand":
        # Per convolution: the gather and the reordering, one GEMM, and X, W (and the bias) in, Y out.
        inputs = sum(3 if c.bias else 2 for c in CASES)
        assert (kernels, gemms, counts["copies_to_host"]) == (2 * len(CASES), len(CASES), len(CASES)), counts
        assert counts["copies_to_device"] >= inputs, counts
