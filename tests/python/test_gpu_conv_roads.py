"""2-D convolutions on the GPU roads a front end takes: one program of float64 convolutions (strides 1 and
2, with and without padding, batches of 1 and 3, a bias; a float32 GEMM on ROCm is a kernel file of its
own, which to_cpp() leaves out) scheduled for "cuda" and "rocm"
after the target's expansion and in the README's order, one library per road built against the GPU host
stand-in with the kernels' maps run as host loops on their device buffers, and compared with an im2col
convolution written with NumPy. After the target's expansion every convolution runs on the device: its
gather and its reordering are kernels and its product one GEMM, so the host copies X, W and the bias in and
Y out, once each. Then convolutions whose batch is given at run time, in one library per target built
against the strict kernel emulation and called on arrays that end at a guard page with batches of 0, 1
and 3: every nest is a kernel (the scheduler names none it leaves on the host), each product one GEMM,
and no array crosses more bytes than it holds."""
import sys
from pathlib import Path

import numpy as np
import pytest

from vexo import _krel as krel

from krel_testing.gpu_emulation import StandIn
from krel_testing.guard_page_arrays import guarded
from test_conv_builder import Case, numpy_conv, texts
from test_gpu_batched_matmul_roads import on_road, run_on_stand_in
from test_gpu_tensor_expansion import build, check
from test_tensor_builder import Statement, dense, scalar

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))

from progfuzz.case import CaseFailure  # noqa: E402
from progfuzz.roads import compile_target  # noqa: E402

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


# Convolutions whose batch is the run-time argument "nb": the batch of each case is the one it is called
# with.
RUN_TIME = [
    Case("stride 1, pads 1", np.float64, (0, 2, 3, 1), [6, 6], [3, 3], [1, 1], [1, 1, 1, 1], [1, 1], False),
    Case("stride 2, pads 1, bias", np.float64, (0, 2, 4, 1), [7, 6], [3, 3], [2, 2], [1, 1, 1, 1], [1, 1], True),
    Case("strides 2 and 1, asymmetric pads, bias", np.float64, (0, 1, 2, 1), [5, 4], [2, 3], [2, 1],
         [0, 1, 1, 1], [1, 1], True),
]
BATCHES = (0, 1, 3)
LEFT_ON_HOST = "leaves the loop nest"


def run_time_batch_program():
    """conv_batch(nb, x0, w0, y0[, b0], x1, ...): each case convolved over nb images."""
    b = krel.StructuredKRELBuilder("conv_batch")
    b.add_container("nb", krel.Scalar(krel.PrimitiveType.Int64), True)
    for k, c in enumerate(RUN_TIME):
        element = scalar(c.dtype)
        names = ("x", "w", "y", "b") if c.bias else ("x", "w", "y")
        for name in names:
            b.add_container(f"c{k}_{name}", krel.Pointer(element), True)
        sample = arrays_of(c, 1, np.random.default_rng(0))
        # The batch is the outermost extent: the strides of one image are those of any number of them.
        tensor = lambda a: krel.Tensor(element, ["nb"] + [str(n) for n in a.shape[1:]],  # noqa: E731
                                       [str(s // a.itemsize) for s in a.strides], "0")
        tensors = [f"c{k}_x", tensor(sample["x"]), f"c{k}_w", dense(sample["w"]), f"c{k}_y", tensor(sample["y"])]
        geometry = (["nb"] + texts([c.channels] + c.spatial), texts(c.kernel), texts(c.strides), texts(c.pads),
                    texts(c.dilations), str(c.outputs), "1")
        if c.bias:
            b.add_conv_with_bias(*tensors, f"c{k}_b", dense(sample["b"]), *geometry)
        else:
            b.add_conv(*tensors, *geometry)
    return b.move()


def arrays_of(c, batch, rng):
    arrays = {"x": rng.standard_normal([batch, c.channels] + c.spatial).astype(c.dtype),
              "w": rng.standard_normal([c.outputs, c.channels] + c.kernel).astype(c.dtype),
              "y": np.full([batch, c.outputs] + c.out_shape(), 7.0, dtype=c.dtype)}
    if c.bias:
        arrays["b"] = rng.standard_normal(c.outputs).astype(c.dtype)
    return arrays


def expected_y(c, batch, arrays):
    if batch == 0:
        return arrays["y"]
    sized = Case(c.name, c.dtype, (batch, c.channels, c.outputs, c.group), c.spatial, c.kernel, c.strides,
                 c.pads, c.dilations, c.bias)
    return numpy_conv(sized, arrays["x"], arrays["w"], arrays.get("b"))


def copies_of(source, array):
    """The lines of the host source that copy the array to the device, as printed."""
    return [line for line in source.splitlines() if "Memcpy(_dev, (reinterpret_cast<double *>(%s))" % array in line]


@pytest.mark.parametrize("road", ["expand", "readme"])
@pytest.mark.parametrize("target", ["cuda", "rocm"])
def test_a_batch_given_at_run_time_runs_on_the_device(tmp_path, capfd, target, road):
    program = run_time_batch_program()
    if road == "readme":
        program.expand()
        program.simplify()
        program.normalize()
    else:
        program.expand(target, "")
    capfd.readouterr()
    program.schedule(target, "", verbose=True)
    program.validate()
    said = capfd.readouterr().err
    assert LEFT_ON_HOST not in said, said
    source = program.to_cpp()
    kernels = source.count("<<<") + source.count("hipLaunchKernelGGL(")
    if road == "expand":
        assert kernels == 2 * len(RUN_TIME), source
    else:
        # A host loop over the images around the gather's kernel and the GEMM; W goes in once, before it
        # (at the function's own level).
        assert kernels >= len(RUN_TIME), source
        for k in range(len(RUN_TIME)):
            lines = copies_of(source, f"c{k}_w")
            assert len(lines) == 1 and lines[0].startswith(" " * 8 + "__tavio_err"), (k, lines)
    library = compile_target(program, target, tmp_path / target, CaseFailure)
    stand_in = StandIn()
    api = "cublas" if target == "cuda" else "hipblas"
    rng = np.random.default_rng(43)
    with library:
        entry = library.entry(program)
        for batch in BATCHES:
            cases = [arrays_of(c, batch, rng) for c in RUN_TIME]
            # An empty array still has an element: its pointer lies before the guard page all the same.
            listed = [{name: guarded(a if a.size else np.zeros(1)) for name, a in arrays.items()} for arrays in cases]
            stand_in.reset()
            entry(batch, *[array for arrays in listed for array in arrays.values()])
            counts = stand_in.counts()
            gemms = stand_in.calls(f"{api}Dgemm")
            assert stand_in.live_allocations() == 0, (batch, counts)
            message = f"{target} {road}, batch {batch}"
            for c, arrays, results in zip(RUN_TIME, cases, listed):
                got = results["y"][:arrays["y"].size].reshape(arrays["y"].shape)
                np.testing.assert_allclose(got, expected_y(c, batch, arrays), rtol=1e-12, atol=1e-12,
                                           err_msg=f"{message}: {c.name}")
            if road == "readme":
                assert gemms == batch * len(RUN_TIME), (message, counts)
                continue
            # Each array crosses once each way it must: X, W, the bias and Y in, Y out; one GEMM a case.
            moved = sum(a.nbytes for arrays in cases for a in arrays.values())
            back = sum(arrays["y"].nbytes for arrays in cases)
            assert counts["bytes_to_device"] <= moved and counts["bytes_to_host"] <= back, (message, counts)
            if batch:
                assert (gemms, counts["copies_to_host"]) == (len(RUN_TIME), len(RUN_TIME)), (message, counts)
                assert counts["copies_to_device"] <= sum(len(arrays) for arrays in cases), (message, counts)
