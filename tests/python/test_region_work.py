"""The count that decides whether a parallel region is worth its threads is computed before the region
starts, also for loops the program never reaches: a division or remainder in an extent must not trap where
its divisor is zero at a size the loops around make empty, or in a case the program does not take. Each
case at the sizes that make a divisor zero and at sizes that run every loop, on one and on four threads,
compared with NumPy. The cases share one program, chosen by `which`."""
import ctypes

import numpy as np
import pytest

from vexo import _krel as krel
from krel_testing.loaded_library import compiled
from krel_testing.statements import add_statement

INT64 = krel.Scalar(krel.PrimitiveType.Int64)
DOUBLE = krel.Scalar(krel.PrimitiveType.Double)
ARRAY = krel.Pointer(DOUBLE)
TF = krel.TaskletCode
SEQ = krel.ScheduleType.sequential()

# which: the loops, each C[i] counting the iterations of its inner loop.
#   BY_INDEX        map 1 <= i < n: for k < idiv(m, i)          (n = 1: m / (n - 1) at the last i)
#   REMAINDER       map 1 <= i < n: for k < imod(m, i)
#   BY_DIFFERENCE   map i < n: for k < idiv(m, n - i)           (n = 0: m / n at the first i)
#   IN_A_CASE       map i < n: C[i] = 1; if (s > 0) map j < idiv(m, s): D[j] = 2    (s = 0: m / s)
CASES = BY_INDEX, REMAINDER, BY_DIFFERENCE, IN_A_CASE = range(4)


def counting_loops():
    b = krel.StructuredKRELBuilder("counting_loops")
    for name in ("which", "n", "m", "s"):
        b.add_container(name, INT64, True)
    for name in "CD":
        b.add_container(name, ARRAY, True)
    for name in "ijk":
        b.add_container(name, INT64)

    def counted(start, extent):
        b.begin_map("i", start, "n", "1", SEQ)
        b.begin_for("k", "0", extent, "1")
        add_statement(b, TF.fp_add, [("C", "i"), ("1.0", None)], "C", "i", DOUBLE)
        b.end_for()
        b.end_map()

    for which, start, extent in [(BY_INDEX, "1", "idiv(m, i)"), (REMAINDER, "1", "imod(m, i)"),
                                 (BY_DIFFERENCE, "0", "idiv(m, n - i)")]:
        b.begin_if(f"which == {which}")
        counted(start, extent)
        b.end_if()
    b.begin_if(f"which == {IN_A_CASE}")
    b.begin_map("i", "0", "n", "1", SEQ)
    add_statement(b, TF.assign, [("1.0", None)], "C", "i", DOUBLE)
    b.end_map()
    b.begin_if("s > 0")
    b.begin_map("j", "0", "idiv(m, s)", "1", SEQ)
    add_statement(b, TF.assign, [("2.0", None)], "D", "j", DOUBLE)
    b.end_map()
    b.end_if()
    b.end_if()
    program = b.move()
    program.validate()
    return program


def expected(which, n, m, s):
    C, D = np.zeros(max(n, 1)), np.zeros(max(m, 1))
    if which == IN_A_CASE:
        C[:n] = 1.0
        if s > 0:
            D[:m // s] = 2.0
        return C, D
    for i in range(1 if which != BY_DIFFERENCE else 0, n):
        C[i] = {BY_INDEX: lambda: m // i, REMAINDER: lambda: m % i, BY_DIFFERENCE: lambda: m // (n - i)}[which]()
    return C, D


def test_the_worth_of_a_region_is_counted_without_dividing_by_zero(tmp_path):
    program = counting_loops()
    program.schedule("openmp", "")
    text = program.to_cpp()
    assert "__tavio_omp_worth_threads(" in text, text
    with compiled(program, tmp_path, "openmp") as library:
        entry = library.entry(program)
        for threads in (1, 4):
            library.library.omp_set_num_threads(ctypes.c_int(threads))
            for which, n, m, s in [(BY_INDEX, 1, 7, 0), (BY_INDEX, 0, 7, 0), (BY_INDEX, 9, 1000, 0),
                                   (REMAINDER, 1, 7, 0), (REMAINDER, 9, 1000, 0),
                                   (BY_DIFFERENCE, 0, 7, 0), (BY_DIFFERENCE, 9, 1000, 0),
                                   (IN_A_CASE, 5, 7, 0), (IN_A_CASE, 5, 7, -3), (IN_A_CASE, 5, 7, 2)]:
                C, D = np.zeros(max(n, 1)), np.zeros(max(m, 1))
                entry(which, n, m, s, C, D)
                want_C, want_D = expected(which, n, m, s)
                message = f"case {which}, n = {n}, m = {m}, s = {s}, {threads} threads"
                np.testing.assert_array_equal(C, want_C, err_msg=message)
                np.testing.assert_array_equal(D, want_D, err_msg=message)
