"""Arithmetic on NaN and infinities comes out as C computes it on every CPU road: x - x, x * 0 and a
comparison of x with itself keep a NaN or an infinity, the relaxed rules of the host compile applying only
to the sums of reductions (which may add in another order, and still give NaN or an infinity where NumPy
does). The shapes share one program, chosen by `which`, compiled for "sequential" and "openmp", as built
and through the README's order, and run on data holding NaN, both infinities and signed zeros."""
import numpy as np
import pytest

from vexo import _krel as krel
from krel_testing import in_readme_order
from krel_testing.loaded_library import compiled
from krel_testing.statements import add_statement

INT64 = krel.Scalar(krel.PrimitiveType.Int64)
DOUBLE = krel.Scalar(krel.PrimitiveType.Double)
BOOL = krel.Scalar(krel.PrimitiveType.Bool)
TF = krel.TaskletCode
SEQ = krel.ScheduleType.sequential()

# which: what the program computes over x < n, with `reps` repetitions where it says so.
#   SELF_SUB     reps times: F[x] = F[x] - F[x]; F[x] = F[x] - F[x]
#   COPY_SUB     c = A[x]; B[x] = A[x] - c
#   TIMES_ZERO   B[x] = A[x] * 0.0
#   SELF_EQUAL   E[x] = A[x] == A[x]
#   SUM          B[0] = the sum of A[k] over k < n      (a reduction: any order of the additions)
CASES = SELF_SUB, COPY_SUB, TIMES_ZERO, SELF_EQUAL, SUM = range(5)


def ieee_shapes():
    b = krel.StructuredKRELBuilder("ieee_shapes")
    for name in ("which", "n", "reps"):
        b.add_container(name, INT64, True)
    for name in "AFB":
        b.add_container(name, krel.Pointer(DOUBLE), True)
    b.add_container("E", krel.Pointer(BOOL), True)
    for name in ("x", "t", "k"):
        b.add_container(name, INT64)
    for name in ("c", "s"):
        b.add_container(name, DOUBLE)

    def case(which):
        b.begin_if(f"which == {which}")

    case(SELF_SUB)
    b.begin_for("t", "0", "reps", "1")
    b.begin_map("x", "0", "n", "1", SEQ)
    add_statement(b, TF.fp_sub, [("F", "x"), ("F", "x")], "F", "x")
    add_statement(b, TF.fp_sub, [("F", "x"), ("F", "x")], "F", "x")
    b.end_map()
    b.end_for()
    b.end_if()

    case(COPY_SUB)
    b.begin_map("x", "0", "n", "1", SEQ)
    add_statement(b, TF.assign, [("A", "x")], "c")
    add_statement(b, TF.fp_sub, [("A", "x"), ("c", "")], "B", "x")
    b.end_map()
    b.end_if()

    case(TIMES_ZERO)
    b.begin_map("x", "0", "n", "1", SEQ)
    add_statement(b, TF.fp_mul, [("A", "x"), ("0.0", None)], "B", "x", DOUBLE)
    b.end_map()
    b.end_if()

    case(SELF_EQUAL)
    b.begin_map("x", "0", "n", "1", SEQ)
    add_statement(b, TF.fp_oeq, [("A", "x"), ("A", "x")], "E", "x")
    b.end_map()
    b.end_if()

    case(SUM)
    add_statement(b, TF.assign, [("0.0", None)], "s", "", DOUBLE)
    b.begin_for("k", "0", "n", "1")
    add_statement(b, TF.fp_add, [("s", ""), ("A", "k")], "s")
    b.end_for()
    add_statement(b, TF.assign, [("s", "")], "B", "0")
    b.end_if()
    program = b.move()
    program.validate()
    return program


SPECIAL = np.array([np.nan, np.inf, -np.inf, 0.0, -0.0, 1.5, -2.25, 1e308])


def expected(which, A, F, reps):
    """(F, B, E) after the call, B and E starting as -7 and False."""
    F, B, E = F.copy(), np.full(A.size, -7.0), np.zeros(A.size, dtype=np.bool_)
    with np.errstate(invalid="ignore", over="ignore"):
        if which == SELF_SUB:
            for _ in range(2 * reps):
                F = F - F
        elif which == COPY_SUB:
            B = A - A
        elif which == TIMES_ZERO:
            B = A * 0.0
        elif which == SELF_EQUAL:
            E = A == A
        else:
            B[0] = np.sum(A)
    return F, B, E


@pytest.mark.parametrize("target", ["sequential", "openmp"])
@pytest.mark.parametrize("order", ["as built", "readme"])
def test_nan_and_infinities_come_out_as_c_computes_them(tmp_path, target, order):
    program = ieee_shapes()
    if order == "readme":
        in_readme_order(program, target)
    else:
        # Only the loop that carries the sum may regroup its arithmetic.
        assert program.to_cpp().count("#pragma clang fp reassociate(on)") == 1
    datasets = [SPECIAL, np.tile(SPECIAL, 9), np.array([np.inf, -np.inf, 1.0] * 5), np.full(37, np.nan),
                np.array([np.inf] * 20 + [1.0])]
    with compiled(program, tmp_path, target) as library:
        entry = library.entry(program)
        for which in CASES:
            for data in datasets:
                for reps in (1, 3):
                    A, F = data.copy(), data.copy()
                    B, E = np.full(A.size, -7.0), np.zeros(A.size, dtype=np.bool_)
                    entry(which, A.size, reps, A, F, B, E)
                    message = f"{order}, {target}: case {which}, reps {reps}, data {data[:6]}"
                    want = expected(which, A, data, reps)
                    for got, wanted in zip((F, B, E), want):
                        np.testing.assert_array_equal(got, wanted, err_msg=message)
                    # Zeros keep their sign as C computes it.
                    zeros = B == 0
                    np.testing.assert_array_equal(np.signbit(B[zeros]), np.signbit(want[1][zeros]),
                                                  err_msg=message)
