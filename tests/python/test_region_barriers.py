"""Work-sharing loops of one parallel region that reach the same array under different names keep the
barrier between them: a loop that writes through a pointer made to point into A (before the region, in a
branch, through a chain of pointers, as a view of a view) and a later loop that reads A must not overlap,
nor a loop writing A directly and a later one reading it through a view. The cases share one program,
chosen by `which`, taken through the README's order and through `schedule` alone, run on one and on four
threads, often enough that a dropped barrier shows (the later loop reads the mirrored half of the array,
which other threads are still writing)."""
import ctypes

import numpy as np
import pytest

from vexo import _krel as krel
from krel_testing import in_readme_order, without_plain_copies
from krel_testing.loaded_library import compiled
from krel_testing.statements import add_statement

INT64 = krel.Scalar(krel.PrimitiveType.Int64)
DOUBLE = krel.Scalar(krel.PrimitiveType.Double)
ARRAY = krel.Pointer(DOUBLE)
TF = krel.TaskletCode
SEQ = krel.ScheduleType.sequential()

# which: (how P comes to point into A, the first loop, the second loop); A holds n + 2 elements. The second
# loop reads both ends of what the first wrote, so that no fusion joins the two.
#   BEFORE   P = &A[0]                          P[i] = x[i] + 1     B[i] = A[n-1-i] + A[i]
#   BRANCH   P = s > 0 ? &A[0] : &x[0]          P[i] = x[i] + 1     B[i] = A[n-1-i] + A[i]
#   CHAIN    Q = &A[0]; R = &Q[0]; P = &R[0]    P[i] = x[i] + 1     B[i] = A[n-1-i] + A[i]
#   NESTED   Q = &A[1]; P = &Q[1]               P[i] = x[i] + 1     B[i] = A[n+1-i] + A[i+2]
#   READ     P = &A[0]                          A[i] = x[i] + 1     B[i] = P[n-1-i] + P[i]
#   APART    P = &A[0]                          P[i] = x[i] + 1     B[i] = x[n-1-i] + x[i]  (no barrier needed)
CASES = BEFORE, BRANCH, CHAIN, NESTED, READ, APART = range(6)


def view(b, target, source, index):
    """target = &source[index], a block of its own."""
    block = b.add_block()
    b.add_reference_memlet(block, b.add_access(block, source), b.add_access(block, target), index)


def aliasing_loops():
    b = krel.StructuredKRELBuilder("aliasing_loops")
    for name, type_ in [("which", INT64), ("n", INT64), ("s", INT64)]:
        b.add_container(name, type_, True)
    for name in "AxB":
        b.add_container(name, ARRAY, True)
    for name in "PQR":
        b.add_container(name, ARRAY)
    b.add_container("i", INT64)

    def loop(out, inputs, start="0"):
        b.begin_map("i", start, "n", "1", SEQ)
        add_statement(b, TF.fp_add, inputs, out[0], out[1], DOUBLE)
        b.end_map()

    def case(which, make_views, written="P", read=("A", "n - 1 - i", "i")):
        b.begin_if(f"which == {which}")
        make_views()
        loop((written, "i"), [("x", "i"), ("1.0", None)])
        loop(("B", "i"), [(read[0], read[1]), (read[0], read[2])], start="1")
        b.end_if()

    case(BEFORE, lambda: view(b, "P", "A", "0"))

    def in_branch():
        b.begin_if("s > 0")
        view(b, "P", "A", "0")
        b.begin_else()
        view(b, "P", "x", "0")
        b.end_if()

    case(BRANCH, in_branch)

    def chain():
        view(b, "Q", "A", "0")
        view(b, "R", "Q", "0")
        view(b, "P", "R", "0")

    case(CHAIN, chain)

    def nested():
        view(b, "Q", "A", "1")
        view(b, "P", "Q", "1")

    case(NESTED, nested, read=("A", "n + 1 - i", "i + 2"))
    case(READ, lambda: view(b, "P", "A", "0"), written="A", read=("P", "n - 1 - i", "i"))
    case(APART, lambda: view(b, "P", "A", "0"), read=("x", "n - 1 - i", "i"))
    program = b.move()
    program.validate()
    return program


def expected(which, n, s, x):
    """(A, x, B) after the call, A starting as -1 everywhere and B as -2."""
    A, x, B = np.full(n + 2, -1.0), x.copy(), np.full(n, -2.0)
    written = A[2:] if which == NESTED else (x if which == BRANCH and s <= 0 else A)
    written[:n] = x[:n] + 1.0
    source, last = {NESTED: (A, n + 1), APART: (x, n - 1)}.get(which, (A, n - 1))
    B[1:] = (source[last - np.arange(n)] + source[last - n + 1:last + 1])[1:]
    return A, x, B


def omp_threads(library, count):
    library.library.omp_set_num_threads(ctypes.c_int(count))


@pytest.mark.parametrize("order", ["readme", "schedule"])
def test_loops_reaching_one_array_by_other_names_keep_their_barrier(tmp_path, order):
    program = aliasing_loops()
    if order == "readme":
        in_readme_order(program)
    program.schedule("openmp", "")
    text = without_plain_copies(program.to_cpp())
    loops = [line.strip() for line in text.splitlines() if line.strip().startswith("#pragma omp for")]
    if order == "schedule":
        # Each case one region of two loops; only the loop writing through P beside a loop reading x
        # drops its barrier, and every region's last loop (the region's end is one).
        assert [line.endswith(" nowait") for line in loops] == [flag for which in CASES for flag in (which == APART, True)], loops
    else:
        assert loops, text
    n = 200_000
    rng = np.random.default_rng(7)
    with compiled(program, tmp_path, "openmp") as library:
        entry = library.entry(program)
        for threads in (1, 2, 3, 4):
            omp_threads(library, threads)
            for which, s in [(BEFORE, 1), (BRANCH, 1), (BRANCH, 0), (CHAIN, 1), (NESTED, 1), (READ, 1),
                             (APART, 1)]:
                for run in range(20):
                    x = rng.integers(0, 1000, n + 2).astype(np.float64)
                    A, B = np.full(n + 2, -1.0), np.full(n, -2.0)
                    want = expected(which, n, s, x)
                    entry(which, n, s, A, x, B)
                    message = f"{order}: case {which}, s = {s}, {threads} threads, run {run}"
                    for got, wanted in zip((A, x, B), want):
                        np.testing.assert_array_equal(got, wanted, err_msg=message)
