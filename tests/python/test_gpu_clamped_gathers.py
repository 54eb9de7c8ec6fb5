"""Gathers of convolution windows whose input index is clamped into the image by hand,
X[b, c, max(0, min(p*stride + r - pad, H - 1)), max(0, min(q*stride + s - pad, W - 1))], as a front end
writes an edge-replicating im2col. The GPU roads collapse such a nest into two thread dimensions, which
turns the clamped index into maxima and minima over floord and mod: sizing the copies of X must stay a
matter of milliseconds at the extents of a real layer (scheduled in a process of its own with a time
limit, on every target and road), and on small extents the copies must be exactly what the gathers reach
(arrays ending at guard pages, the strict kernel emulation, compared with NumPy)."""
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from vexo import _krel as krel

from krel_testing import in_readme_order
from krel_testing.gpu_emulation import StandIn
from krel_testing.guard_page_arrays import guarded
from krel_testing.statements import add_statement

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))

from progfuzz.case import CaseFailure  # noqa: E402
from progfuzz.roads import compile_target  # noqa: E402

TF = krel.TaskletCode
INT64 = krel.Scalar(krel.PrimitiveType.Int64)
DOUBLE = krel.Scalar(krel.PrimitiveType.Double)


class Gather:
    """patches[b, p, q, c, r, s] = X[b, c, clamp(p*stride + r - pad), clamp(q*stride + s - pad)] over
    images of `shape` (B, C, H, W), B a number or "n"; `flipped` reads the rows bottom up,
    X[b, c, H - 1 - clamp(...), ...], so that the clamp counts with a negative sign."""

    def __init__(self, shape, kernel, stride, pad, flipped=False):
        self.shape, self.kernel, self.stride, self.pad, self.flipped = shape, kernel, stride, pad, flipped
        _, _, h, w = shape
        self.out = [(extent + 2 * pad - k) // stride + 1 for extent, k in zip((h, w), kernel)]

    def extents(self):
        """B, C, P, Q, R, S."""
        b, c, _, _ = self.shape
        return [b, self.out[0], self.out[1], c, self.kernel[0], self.kernel[1]]

    def row(self, position, offset, extent):
        return f"max(0, min({position}*{self.stride} + {offset} - {self.pad}, {extent} - 1))"

    def add(self, builder, k):
        b, c, h, w = (str(e) for e in self.shape)
        _, p, q, _, r, s = (str(e) for e in self.extents())
        builder.add_container(f"X{k}", nested([c, h, w]), True)
        builder.add_container(f"patches{k}", nested([p, q, c, r, s]), True)
        indices = [f"{v}{k}" for v in "bpqcrs"]
        for index in indices:
            builder.add_container(index, INT64)
        for index, extent in zip(indices, (b, p, q, c, r, s)):
            builder.begin_map(index, "0", extent, "1")
        bi, pi, qi, ci, ri, si = indices
        height = self.row(pi, ri, h)
        if self.flipped:
            height = f"{h} - 1 - {height}"
        read = f"{bi}, {ci}, {height}, {self.row(qi, si, w)}"
        add_statement(builder, TF.assign, [(f"X{k}", read)], f"patches{k}", ", ".join(indices))
        for _ in indices:
            builder.end_map()

    def reference(self, x, batch):
        _, _, h, w = x.shape
        p, q = np.arange(self.out[0]), np.arange(self.out[1])
        r, s = np.arange(self.kernel[0]), np.arange(self.kernel[1])
        rows = np.clip(p[:, None] * self.stride + r[None, :] - self.pad, 0, h - 1)
        if self.flipped:
            rows = h - 1 - rows
        columns = np.clip(q[:, None] * self.stride + s[None, :] - self.pad, 0, w - 1)
        # [b, c, p, r, q, s] -> [b, p, q, c, r, s]
        gathered = x[:, :, rows[:, :, None, None], columns[None, None, :, :]]
        return gathered.transpose(0, 2, 4, 1, 3, 5).reshape([batch] + self.extents()[1:])


def nested(extents):
    """A pointer to rows of the given inner extents."""
    element = DOUBLE
    for extent in reversed(extents):
        element = krel.Array(element, extent)
    return krel.Pointer(element)


def program(gathers, name="clamped_gathers"):
    builder = krel.StructuredKRELBuilder(name)
    builder.add_container("n", INT64, True)
    for k, gather in enumerate(gathers):
        gather.add(builder, k)
    result = builder.move()
    result.validate()
    return result


# The shapes of one layer: 8 images of 64 channels of 56 x 56, a 3 x 3 window at stride 2 and pad 1, and
# the same window at stride 1 over a batch known only at the call, rows read bottom up.
LAYER = [Gather((8, 64, 56, 56), (3, 3), 2, 1), Gather(("n", 16, 28, 28), (3, 3), 1, 1, flipped=True),
         Gather(("n", 64, 56, 56), (3, 3), 2, 1)]

SCHEDULE_EVERY_ROAD = """
import sys
sys.path.insert(0, {support!r})
sys.path.insert(0, {here!r})
from krel_testing import in_readme_order
from test_gpu_clamped_gathers import LAYER, program
for target in ("cuda", "rocm", "openmp", "sequential"):
    program(LAYER).schedule(target, "")
    in_readme_order(program(LAYER), target)
print("scheduled")
"""


def test_a_clamped_layer_schedules_promptly_on_every_target_and_road():
    here = Path(__file__).resolve().parent
    script = SCHEDULE_EVERY_ROAD.format(support=str(here.parent / "support"), here=str(here))
    try:
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("scheduling the clamped gathers of one layer did not finish within 60 s")
    assert done.returncode == 0 and done.stdout.strip() == "scheduled", done.stderr[-2000:]


# Windows that run past every edge, one past a single edge, a window larger than the image, a stride that
# skips rows, and a batch known only at the call.
GATHERS = [
    Gather((2, 3, 7, 6), (3, 3), 2, 1),
    Gather((1, 2, 5, 4), (2, 3), 1, 0),
    Gather((1, 1, 3, 4), (5, 5), 1, 2),
    Gather((2, 2, 6, 5), (3, 2), 3, 2, flipped=True),
    Gather(("n", 2, 5, 5), (3, 3), 1, 1),
]


@pytest.mark.parametrize("road", ["as built", "readme"])
@pytest.mark.parametrize("target", ["cuda", "rocm"])
def test_clamped_gathers_copy_what_they_reach_and_agree_with_numpy(tmp_path, target, road):
    scheduled = program(GATHERS)
    if road == "readme":
        in_readme_order(scheduled, target)
    else:
        scheduled.schedule(target, "")
    scheduled.validate()
    source = scheduled.to_cpp()
    runtime = "cuda" if target == "cuda" else "hip"
    # Every gather runs on the device: its image and its patches have a device buffer each.
    assert source.count(f"{runtime}Malloc(") == 2 * len(GATHERS), source
    library = compile_target(scheduled, target, tmp_path / target, CaseFailure)
    StandIn()
    rng = np.random.default_rng(23)
    with library:
        entry = library.entry(scheduled)
        for n in (1, 3):
            arguments, wanted = [n], []
            for gather in GATHERS:
                shape = [n if e == "n" else e for e in gather.shape]
                x = rng.standard_normal(shape)
                patches = guarded(np.full([shape[0]] + gather.extents()[1:], 7.0))
                arguments += [guarded(x), patches]
                wanted.append((patches, gather.reference(x, shape[0])))
            entry(*arguments)
            for k, (patches, want) in enumerate(wanted):
                np.testing.assert_array_equal(patches, want, err_msg=f"{target} {road}, gather {k}, n = {n}")
