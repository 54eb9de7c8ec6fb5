#!/usr/bin/python3
"""The whole road from Python: a program built with StructuredKRELBuilder, run through expand, simplify,
normalize and schedule, compiled with _compile for the "sequential" and the "openmp" target, loaded with
ctypes, run on NumPy arrays and compared with NumPy.

    C[i][j] = alpha * A[i][j] + B[i][j]      for every row i and column j
    rows[i] = sum over j of C[i][j]

The rows are a map, scheduled "CPU_PARALLEL" for OpenMP; the columns are a map and then a reduction.
Prints per target its check, then the time of the compiled call and of the same computation in NumPy on
2000 x 2000 values, and the time of the four methods and the compilation. The check is the verdict (exits
with 1 on a mismatch); the times are information.

Usage (from the source tree, after scripts/setup):
    PYTHONPATH=build/python VEXO_BACKEND_COMPILER=clang++-22 /usr/bin/python3 examples/first_road.py [folder]
The libraries go to <folder>/<target>/, into a temporary folder removed at the end when none is given."""

import ctypes
import os
import sys
import tempfile
import time

import numpy as np

from vexo import _krel as krel

INT64 = krel.Scalar(krel.PrimitiveType.Int64)
DOUBLE = krel.Scalar(krel.PrimitiveType.Double)


def statement(builder, code, inputs, out, out_index=""):
    """One block: out[out_index] = code(inputs...), each input a (container, index) pair, "" for a scalar."""
    block = builder.add_block()
    connectors = [f"_in{k}" for k in range(len(inputs))]
    tasklet = builder.add_tasklet(block, code, connectors, ["_out"])
    for (name, index), connector in zip(inputs, connectors):
        builder.add_memlet(block, builder.add_access(block, name), "void", tasklet, connector, index)
    builder.add_memlet(block, tasklet, "_out", builder.add_access(block, out), "void", out_index)


def build_row_sums(rows_schedule):
    b = krel.StructuredKRELBuilder("row_sums")
    # The arguments, in the order of the entry function's parameters.
    for name, type_ in [("n", INT64), ("m", INT64), ("alpha", DOUBLE)] + [(a, krel.Pointer(DOUBLE)) for a in
                                                                          ("A", "B", "C", "rows")]:
        b.add_container(name, type_, True)
    # Used only inside the row map, so each row has its own under OpenMP.
    for name, type_ in [("i", INT64), ("j", INT64), ("k", INT64), ("acc", DOUBLE)]:
        b.add_container(name, type_)

    b.begin_map("i", "0", "n", "1", rows_schedule)
    b.begin_map("j", "0", "m", "1")
    statement(b, krel.TaskletCode.fp_fma, [("alpha", ""), ("A", "i*m + j"), ("B", "i*m + j")], "C", "i*m + j")
    b.end_map()

    # acc = 0, then acc = acc + C[i][k] over k, then rows[i] = acc.
    block = b.add_block()
    zero = b.add_tasklet(block, krel.TaskletCode.assign, ["_in0"], ["_out"])
    b.add_memlet(block, b.add_constant(block, "0.0", DOUBLE), "void", zero, "_in0")
    b.add_memlet(block, zero, "_out", b.add_access(block, "acc"), "void")
    b.begin_reduce("k", "0", "m", "1", [("add", "acc")])
    statement(b, krel.TaskletCode.fp_add, [("acc", ""), ("C", "i*m + k")], "acc")
    b.end_reduce()
    statement(b, krel.TaskletCode.assign, [("acc", "")], "rows", "i")
    b.end_map()
    return b.move()


def load(library_path):
    library = ctypes.CDLL(library_path, mode=os.RTLD_NOW | os.RTLD_LOCAL)
    entry = library.row_sums
    # extern "C" void row_sums(int64_t n, int64_t m, double alpha, double* A, double* B, double* C, double* rows)
    array = np.ctypeslib.ndpointer(np.float64, flags="C_CONTIGUOUS")
    entry.argtypes = [ctypes.c_int64, ctypes.c_int64, ctypes.c_double, array, array, array, array]
    entry.restype = None
    return entry


def numpy_row_sums(alpha, A, B, C, rows):
    """The same computation in NumPy, writing into the same outputs."""
    np.multiply(A, alpha, out=C)
    np.add(C, B, out=C)
    np.sum(C, axis=1, out=rows)


def best_ms(call):
    """The fastest of a few calls, in milliseconds, after one that brings the arrays into memory."""
    call()
    best = float("inf")
    for _ in range(5):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return 1e3 * best


def times(row_sums, compile_ms):
    """The compiled call against NumPy on 2000 x 2000 values, and the compile time, in one line."""
    n = m = 2000
    rng = np.random.default_rng(11)
    A, B, C, rows = rng.uniform(-1.0, 1.0, (n, m)), rng.uniform(-1.0, 1.0, (n, m)), np.empty((n, m)), np.empty(n)
    compiled = best_ms(lambda: row_sums(n, m, 0.75, A, B, C, rows))
    numpy = best_ms(lambda: numpy_row_sums(0.75, A, B, C, rows))
    ratio, word = (numpy / compiled, "faster") if compiled <= numpy else (compiled / numpy, "slower")
    return (f"compiled call {compiled:.2f} ms, NumPy {numpy:.2f} ms ({ratio:.2f}x {word}), "
            f"methods and compile {compile_ms:.0f} ms")


def run(folder, target, schedule):
    program = build_row_sums(schedule)
    program.validate()
    start = time.perf_counter()
    # The optimisation methods, in the order a front end runs them.
    program.expand()
    program.simplify()
    program.normalize()
    program.schedule(target, "")
    program.validate()
    library_path = program._compile(os.path.join(folder, target), target)
    compile_ms = 1e3 * (time.perf_counter() - start)
    row_sums = load(library_path)

    n, m, alpha = 37, 53, 0.75
    rng = np.random.default_rng(7)
    A, B = rng.uniform(-1.0, 1.0, (n, m)), rng.uniform(-1.0, 1.0, (n, m))
    C, rows = np.full((n, m), np.nan), np.full(n, np.nan)
    row_sums(n, m, alpha, A, B, C, rows)

    want_C = alpha * A + B
    want_rows = want_C.sum(axis=1)
    # The compiler's relaxed floating-point options (contraction into fused multiply-adds, reassociated
    # sums) may change the last bits: the tolerance is some units of rounding of the largest row's
    # magnitude. A NaN (an element never written) fails every comparison.
    tolerance = 16 * np.finfo(np.float64).eps * np.abs(want_C).sum(axis=1).max()
    error = np.max([np.abs(C - want_C).max(), np.abs(rows - want_rows).max()])  # NaN stays NaN
    ok = bool(error <= tolerance)
    print(f"{target}: {'ok' if ok else 'MISMATCH'}, largest difference {error:.3g}, {library_path}")
    print(f"{target} time: {times(row_sums, compile_ms)}", flush=True)
    return ok


def main(argv):
    schedules = {"sequential": krel.ScheduleType.sequential(), "openmp": krel.ScheduleType.omp()}
    if len(argv) > 1:
        os.makedirs(argv[1], exist_ok=True)
        results = [run(argv[1], target, schedule) for target, schedule in schedules.items()]
    else:
        with tempfile.TemporaryDirectory(prefix="first_road_") as folder:
            results = [run(folder, target, schedule) for target, schedule in schedules.items()]
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
