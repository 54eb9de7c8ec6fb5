"""Column sums y[j] = sum_i X[i, j] as a front end writes them (a map over the columns around a loop over
the rows), in the README's order (expand, simplify, normalize) and scheduled for "cuda" and "rocm", one
library per road with every width in it, run on the strict kernel emulation on arrays that end at a guard
page. Normalize turns each into a sum over the rows around the map over the columns; where the columns
give the kernel's threads their work (many of them, or a count known only at launch) each thread owns its
column: no atomics, the rows added in order, so the result is NumPy's to the bit and the same whatever
order the emulation runs the blocks in. A few columns keep their rows spread over threads."""
import re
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

# Each nest's count of columns, and whether its columns own their threads.
WIDTHS = [("1", False), ("3", False), ("130", True), ("1000", True), ("m", True)]
# The columns the symbolic nest is called with.
M = 200
ROWS = (0, 1, 7)


def column_sums():
    """column_sums(n, m, X0, Y0, ..., X4, Y4): nest k: map j < width_k: for i < n:
    Y_k[j] = Y_k[j] + X_k[i*width_k + j]."""
    b = krel.StructuredKRELBuilder("column_sums")
    for name in ("n", "m"):
        b.add_container(name, INT64, True)
    for k in range(len(WIDTHS)):
        for array in ("X", "Y"):
            b.add_container(f"{array}{k}", krel.Pointer(DOUBLE), True)
        for index in ("i", "j"):
            b.add_container(f"{index}{k}", INT64)
    for k, (width, _) in enumerate(WIDTHS):
        b.begin_map(f"j{k}", "0", width, "1")
        b.begin_for(f"i{k}", "0", "n", "1")
        add_statement(b, TF.fp_add, [(f"Y{k}", f"j{k}"), (f"X{k}", f"i{k}*{width} + j{k}")], f"Y{k}", f"j{k}",
                      DOUBLE)
        b.end_for()
        b.end_map()
    program = b.move()
    program.validate()
    return program


def kernels_reading(folder, array):
    """The bodies of the generated kernels that take `array` as an argument."""
    bodies = []
    for path in sorted(p for p in folder.iterdir() if p.suffix in (".cu", ".hip", ".cpp")):
        text = path.read_text()
        for match in re.finditer(r"__global__[^{;]*\b_\w*_%s\b[^{;]*\{" % array, text):
            depth, end = 1, match.end()
            while depth and end < len(text):
                depth += {"{": 1, "}": -1}.get(text[end], 0)
                end += 1
            bodies.append(text[match.start():end])
    return bodies


def inputs(rng, n, width):
    """Values of very different magnitudes (any other order of the additions rounds differently), one
    column holding a NaN where there is a row."""
    x = rng.standard_normal((n, width)) * 10.0 ** rng.integers(-12, 12, size=(n, width))
    if n:
        x[n // 2, width // 2] = np.nan
    return x


@pytest.mark.parametrize("target", ["cuda", "rocm"])
def test_wide_column_sums_run_a_thread_per_column_without_atomics(tmp_path, target):
    program = in_readme_order(column_sums(), target)
    folder = tmp_path / target
    library = compile_target(program, target, folder, CaseFailure)
    for k, (width, owned) in enumerate(WIDTHS):
        if owned:
            bodies = kernels_reading(folder, f"X{k}")
            assert bodies, f"{target}: no kernel takes X{k}"
            assert not any("atomic" in body for body in bodies), f"{target}: columns of {width}: {bodies}"
    stand_in = StandIn()
    rng = np.random.default_rng(11)
    with library:
        entry = library.entry(program)
        for n in ROWS:
            cases = [inputs(rng, n, M if width == "m" else int(width)) for width, _ in WIDTHS]
            results = []
            for seed in (1, 2):
                stand_in.set_seed(seed)
                arrays = []
                for x in cases:
                    # A row of nothing still has its column sums: the input holds one element then.
                    arrays += [guarded(x.reshape(-1) if x.size else np.zeros(1)), guarded(np.zeros(x.shape[1]))]
                entry(n, M, *arrays)
                results.append([arrays[2 * k + 1].copy() for k in range(len(WIDTHS))])
            for k, (width, owned) in enumerate(WIDTHS):
                want = cases[k].sum(axis=0)
                message = f"{target}: {width} columns, n = {n}"
                if owned:
                    # The rows in order, as NumPy adds them down axis 0; the same bits for either block order.
                    np.testing.assert_array_equal(results[0][k], want, err_msg=message)
                    assert results[0][k].tobytes() == results[1][k].tobytes(), message
                else:
                    # Another order of the additions: within rounding of the sum of the magnitudes.
                    scale = np.nansum(np.abs(cases[k]), axis=0)
                    for result in results:
                        close = np.abs(result[k] - want) <= 1e-12 * scale
                        assert np.all(close | (np.isnan(want) & np.isnan(result[k]))), (message, result[k], want)
