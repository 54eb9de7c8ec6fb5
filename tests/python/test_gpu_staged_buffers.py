"""Nests whose tiles a replayed transformation staged in arrays of the host (LocalStorage, InLocalStorage,
OutLocalStorage), scheduled for "cuda" and "rocm" as replayed and after expand, simplify and normalize,
built with nvcc and hipcc and run on the strict kernel emulation (every kernel access checked against the
live device allocations) on arrays that end at a guard page, one library per road, every result compared
with NumPy's. A buffer staged inside a tile map is a buffer of the kernel's thread: the tile map is a
kernel and the loops that share the buffer run in its thread. A buffer the host code around the nest also
uses has no device copy: that nest stays on the host with its line. A nest without a buffer is offloaded
as before."""
import json
import re
import sys
from pathlib import Path

import numpy as np
import pytest

from vexo import _krel as krel

from krel_testing import in_readme_order
from krel_testing.guard_page_arrays import guarded
from krel_testing.statements import add_statement

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))

from progfuzz.case import CaseFailure  # noqa: E402
from progfuzz.roads import compile_target, staged_accesses  # noqa: E402

TF = krel.TaskletCode
INT64 = krel.Scalar(krel.PrimitiveType.Int64)
DOUBLE = krel.Scalar(krel.PrimitiveType.Double)
DOUBLES = krel.Pointer(DOUBLE)
ARRAYS = ("A0", "C0", "A1", "B1", "A2", "B2", "X3", "S3", "A4", "D4")


def program():
    b = krel.StructuredKRELBuilder("staged")
    b.add_container("n", INT64, True)
    for name in ARRAYS:
        b.add_container(name, DOUBLES, True)
    for name in ("i", "j", "k", "l", "m"):
        b.add_container(name, INT64)
    # 0: C0[i] = A0[i + 3] / 0.5, A0's tile read and written through one buffer.
    b.begin_map("i", "0", "n", "1")
    add_statement(b, TF.fp_div, [("A0", "i + 3"), ("0.5", None)], "C0", "i", DOUBLE)
    b.end_map()
    # 1: B1[j] = A1[j] * 2, B1's tile written into a buffer and copied back.
    b.begin_map("j", "0", "n", "1")
    add_statement(b, TF.fp_mul, [("A1", "j"), ("2.0", None)], "B1", "j", DOUBLE)
    b.end_map()
    # 2: B2[l] = A2[l + 1] + 1, A2's shifted tile read into a buffer.
    b.begin_map("l", "0", "n", "1")
    add_statement(b, TF.fp_add, [("A2", "l + 1"), ("1.0", None)], "B2", "l", DOUBLE)
    b.end_map()
    # 3: S3[0] += X3[k] over nine elements, X3 read into a buffer of nine before the loop.
    b.begin_for("k", "0", "9", "1")
    add_statement(b, TF.fp_add, [("S3", "0"), ("X3", "k")], "S3", "0", DOUBLE)
    b.end_for()
    # 4: no buffer.
    b.begin_map("m", "0", "n", "1")
    add_statement(b, TF.fp_add, [("A4", "m"), ("1.0", None)], "D4", "m", DOUBLE)
    b.end_map()
    return b.move()


# (what is staged, the loop's variable, the tile around it or None, the array staged).
# A tile of 512 keeps its buffer on the thread's stack (a shorter one the device compilers hold in
# registers).
STAGINGS = [(krel.LocalStorage, "i", 16, "A0"), (krel.OutLocalStorage, "j", 512, "B1"),
            (krel.InLocalStorage, "l", 4, "A2"), (krel.InLocalStorage, "k", None, "X3")]


def innermost(manager, indvar):
    loops = [loop for loop in manager.loop_analysis().loops()
             if isinstance(loop, krel.StructuredLoop) and str(loop.indvar) == indvar]
    return loops[-1]


def replayed():
    """The program after the tilings and stagings, replayed from their history on a fresh copy."""
    original = program()
    source = original.to_json()
    builder, manager = krel.StructuredKRELBuilder(original), krel.AnalysisManager(original)
    recorder = krel.Recorder()
    for stage, indvar, tile, array in STAGINGS:
        if tile is not None:
            assert recorder.apply(krel.LoopTiling(innermost(manager, indvar), tile), builder, manager, True)
        loop = innermost(manager, indvar)
        node = next(node for node, _, _ in staged_accesses(krel, loop, {array}))
        assert recorder.apply(stage(loop, node), builder, manager, True), (stage, array)
    copy = krel.StructuredKREL.parse(source)
    krel.Replayer().apply(krel.StructuredKRELBuilder(copy), krel.AnalysisManager(copy), recorder.get_history())
    assert copy.to_json() == original.to_json()
    return copy


def device_loops(node, on_device=False):
    """The induction variables of the loops of the document that run in a kernel."""
    if isinstance(node, list):
        return {name for value in node for name in device_loops(value, on_device)}
    if not isinstance(node, dict):
        return set()
    found = set()
    if node.get("type") in ("map", "for", "reduce") and "indvar" in node:
        schedule = node.get("schedule_type")
        on_device = on_device or (isinstance(schedule, dict) and schedule.get("value") != "SEQUENTIAL")
        if on_device:
            found.add(node["indvar"])
    return found | {name for value in node.values() for name in device_loops(value, on_device)}


def reference(n, a0, a1, a2, x3, s3, a4):
    return {"C0": a0[3:n + 3] / 0.5, "B1": a1 * 2.0, "B2": a2[1:] + 1.0, "S3": s3 + x3.sum(),
            "D4": a4 + 1.0}


@pytest.mark.parametrize("target", ["cuda", "rocm"])
@pytest.mark.parametrize("pipeline", [False, True], ids=["as replayed", "after expand, simplify, normalize"])
def test_staged_nests_run_in_their_kernels_or_stay_on_the_host_named(tmp_path, capfd, target, pipeline):
    scheduled = replayed()
    if pipeline:
        in_readme_order(scheduled)
    capfd.readouterr()
    scheduled.schedule(target, "", verbose=True)
    lines = capfd.readouterr().err.splitlines()
    # As replayed, the buffer of nine elements that the host's loop reads after the staging copy keeps that
    # copy on the host, named, and the loop with it; the pipeline reads the sum from X3 itself, in a lone
    # Reduce that is a reduction kernel of its own. Every other nest runs in a kernel, the tiled ones with
    # their buffers in its threads.
    summing = [line for line in lines if re.search(r" at (For|Reduce) k ", line)]
    staging = [line for line in lines if line not in summing]
    assert len(summing) == (0 if pipeline else 1) and len(staging) == (0 if pipeline else 1), lines
    for line in staging:
        assert re.fullmatch(r'\[INFO\] schedule\("%s"\) leaves the loop nest at Map \S+ \(element \d+\) as the '
                            r'front end gave it \(_in_local_storage_X3\w* is an array of the host that the code '
                            r'around the loop uses too: no kernel takes it\); a front end schedules its maps '
                            r'itself' % target, line), line
    on_device = device_loops(json.loads(scheduled.to_json())["root"])
    assert {"i_tile0", "j_tile0", "l_tile0", "m"} <= on_device and ("k" in on_device) == pipeline, on_device
    library = compile_target(scheduled, target, tmp_path / target, CaseFailure)
    rng = np.random.default_rng(5)
    with library:
        entry = library.entry(scheduled)
        for n in (600, 37, 16, 1, 0):
            a0, a1, a2, a4 = (rng.integers(-8, 8, size=size) / 4.0 for size in (n + 3, n, n + 1, n))
            x3, s3 = rng.integers(-8, 8, size=9) / 4.0, np.array([0.25])
            want = reference(n, a0, a1, a2, x3, s3, a4)
            # Every array ends at an inaccessible page: a copy past its end stops the run.
            outputs = {name: guarded(np.full(want[name].size, -1.0)) for name in ("C0", "B1", "B2", "D4")}
            outputs["S3"] = guarded(s3)
            inputs = {name: guarded(a) for name, a in (("A0", a0), ("A1", a1), ("A2", a2), ("X3", x3), ("A4", a4))}
            entry(n, *[inputs[name] if name in inputs else outputs[name] for name in ARRAYS])
            for name, wanted in want.items():
                np.testing.assert_array_equal(outputs[name], wanted, err_msg=f"{target} {name}, n = {n}")
