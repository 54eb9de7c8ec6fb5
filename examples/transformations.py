#!/usr/bin/python3
"""Transformations from Python: a matrix product built with StructuredKRELBuilder, tiled, interchanged
and parallelised through a Recorder, compiled with _compile for the "openmp" target, run on NumPy arrays
and checked against NumPy; the recorder's history is saved, read back and replayed on a fresh build of the
same program, which must come out identical and compute the same.

    C[i][j] += A[i][k] * B[k][j]     for i, j, k < n, over rows of N doubles (C starts at zero)

as Map i, Map j, For k. Both maps are tiled by 32 (LoopTiling), the tile loop of j is moved outside i
(LoopInterchange), giving i_tile, j_tile, i, j, k, and the outer tile loop is given the OpenMP schedule
(OMPTransform). Prints one line per step; the check of each run is the verdict (exits with 1 on a
mismatch), the times are information.

Usage (from the source tree, after scripts/setup):
    PYTHONPATH=build/python VEXO_BACKEND_COMPILER=clang++-22 /usr/bin/python3 examples/transformations.py [folder]
The libraries and the history go to <folder>, into a temporary folder removed at the end when none is
given."""

import ctypes
import os
import sys
import tempfile
import time

import numpy as np

from vexo import _krel as krel

N = 256
TILE = 32
INT64 = krel.Scalar(krel.PrimitiveType.Int64)
DOUBLE = krel.Scalar(krel.PrimitiveType.Double)
# Rows of N doubles: A[i, k] keeps both subscripts, which the interchange's dependence test needs to see
# that two rows never share an element (a linearised i*n + k would hide it).
ROWS = krel.Pointer(krel.Array(DOUBLE, str(N)))


def build_matmul():
    b = krel.StructuredKRELBuilder("matmul")
    for name, type_ in [("n", INT64), ("A", ROWS), ("B", ROWS), ("C", ROWS)]:
        b.add_container(name, type_, True)
    for name in ("i", "j", "k"):
        b.add_container(name, INT64)
    b.begin_map("i", "0", "n", "1")
    b.begin_map("j", "0", "n", "1")
    b.begin_for("k", "0", "n", "1")
    block = b.add_block()
    fma = b.add_tasklet(block, krel.TaskletCode.fp_fma, ["_in0", "_in1", "_in2"], ["_out"])
    for name, subset, connector in [("A", "i, k", "_in0"), ("B", "k, j", "_in1"), ("C", "i, j", "_in2")]:
        b.add_memlet(block, b.add_access(block, name), "void", fma, connector, subset)
    b.add_memlet(block, fma, "_out", b.add_access(block, "C"), "void", "i, j")
    b.end_for()
    b.end_map()
    b.end_map()
    return b.move()


def step(label, start, text):
    print(f"{label}: {text} ({1e3 * (time.perf_counter() - start):.1f} ms)", flush=True)


def transform(program):
    """The three steps through one recorder; returns it."""
    builder, manager = krel.StructuredKRELBuilder(program), krel.AnalysisManager(program)
    recorder = krel.Recorder()
    loops = manager.loop_analysis()

    start = time.perf_counter()
    rows = krel.LoopTiling(loops.find_loop_by_indvar("i"), TILE)
    recorder.apply(rows, builder, manager)
    columns = krel.LoopTiling(manager.loop_analysis().find_loop_by_indvar("j"), TILE)
    recorder.apply(columns, builder, manager)
    step("tile", start, f"i and j by {TILE}: {rows.outer_loop.indvar}, {columns.outer_loop.indvar}")

    start = time.perf_counter()
    # The interchange replaces both loops: the tile loops are found again by their variables.
    recorder.apply(krel.LoopInterchange(rows.inner_loop, columns.outer_loop), builder, manager)
    order = []
    loop = manager.loop_analysis().outermost_loops()[0]
    while True:
        order.append(loop.indvar)
        inner = loop.body.child(0) if loop.body.size == 1 else None
        if not isinstance(inner, krel.StructuredLoop):
            break
        loop = inner
    step("interchange", start, "loop order " + ", ".join(order))

    start = time.perf_counter()
    outer = manager.loop_analysis().outermost_loops()[0]
    recorder.apply(krel.OMPTransform(outer), builder, manager)
    step("parallelise", start, f"{outer.indvar} scheduled {outer.schedule_type.value}")
    return recorder


def load(library_path):
    library = ctypes.CDLL(library_path, mode=os.RTLD_NOW | os.RTLD_LOCAL)
    # extern "C" void matmul(int64_t n, double (*A)[N], double (*B)[N], double (*C)[N])
    array = np.ctypeslib.ndpointer(np.float64, flags="C_CONTIGUOUS")
    library.matmul.argtypes = [ctypes.c_int64, array, array, array]
    library.matmul.restype = None
    return library.matmul


def compile_and_check(label, program, folder):
    """Compiles, runs once on random rows and compares with NumPy's A @ B; True when they agree."""
    start = time.perf_counter()
    program.validate()
    matmul = load(program._compile(os.path.join(folder, label), "openmp"))
    step(f"compile {label}", start, "openmp")
    rng = np.random.default_rng(5)
    A, B = rng.uniform(-1.0, 1.0, (N, N)), rng.uniform(-1.0, 1.0, (N, N))
    C = np.zeros((N, N))
    start = time.perf_counter()
    matmul(N, A, B, C)
    want = A @ B
    # Sums of N products in another order: some units of rounding of the largest magnitude.
    tolerance = 64 * np.finfo(np.float64).eps * N
    error = float(np.abs(C - want).max())
    ok = error <= tolerance
    step(f"check {label}", start, f"{'ok' if ok else 'MISMATCH'}, largest difference from NumPy {error:.3g}")
    return ok


def run(folder):
    start = time.perf_counter()
    program = build_matmul()
    step("build", start, "Map i, Map j, For k")
    recorder = transform(program)
    ok = compile_and_check("transformed", program, folder)

    start = time.perf_counter()
    path = os.path.join(folder, "history.json")
    recorder.save(path)
    step("save", start, f"{repr(recorder)} to {os.path.basename(path)}")

    start = time.perf_counter()
    fresh = build_matmul()
    with open(path, encoding="utf-8") as saved:
        krel.Replayer().apply(krel.StructuredKRELBuilder(fresh), krel.AnalysisManager(fresh), saved.read())
    same = fresh.to_json() == program.to_json()
    step("replay", start, f"fresh build {'identical' if same else 'DIFFERENT'}")
    return compile_and_check("replayed", fresh, folder) and ok and same


def main(argv):
    if len(argv) > 1:
        os.makedirs(argv[1], exist_ok=True)
        ok = run(argv[1])
    else:
        with tempfile.TemporaryDirectory(prefix="transformations_") as folder:
            ok = run(folder)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
