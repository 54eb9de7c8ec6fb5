"""A map writing through a view and a later map reading the viewed array by its own name: the two touch
one buffer under two names, so no fusion or reordering may run the reads before the writes. The view is
made before the maps, in a branch (onto the array or onto the map's own input), as a view of a view and
as a chain of views; a nest whose interchange the view's writes forbid and a loop whose distribution they forbid close the list. Each case goes through the README's order, simplify alone and normalize alone, one
library per order, and must give NumPy's result."""

import ctypes

import numpy as np
import pytest

from vexo import _krel as krel
from krel_testing.loaded_library import compiled

DOUBLE = krel.Scalar(krel.PrimitiveType.Double)
ARRAY = krel.Pointer(DOUBLE)
INT64 = krel.Scalar(krel.PrimitiveType.Int64)
N = 8
# The arrays hold N rows of N: the nest walks them as rows, the other cases use the first row.
ELEMENTS = N * N
# Each case: the chain of views from A (offsets), whether a branch may point the view at x instead,
# how many elements the loops walk, and whether both statements share one sequential loop instead of
# standing in two maps (distribution must then keep each read after the writes of earlier iterations).
CASES = [
    ("view before the maps", [0], False, N, False),
    ("view set in a branch", [0], True, N, False),
    ("view of a view", [1, 1], False, N - 2, False),
    ("chain of views", [1, 0, 1], False, N - 2, False),
    ("one loop, view before it", [0], False, N, True),
    ("one loop, view of a view", [1, 1], False, N - 2, True),
]


def program():
    """views(which, s, A, B, x): case `which`; P[i] = x[i] + 1 through the view, then B[i] = A[n-1-i]."""
    b = krel.StructuredKRELBuilder("views")
    b.add_container("which", INT64, True)
    b.add_container("s", INT64, True)
    for name in ("A", "B", "x"):
        b.add_container(name, ARRAY, True)
    b.add_container("i", INT64)
    for which, (_, offsets, branch, walked, together) in enumerate(CASES):
        b.begin_if(f"which == {which}")
        chain = [f"p{which}_{k}" for k in range(len(offsets))]
        for name in chain:
            b.add_container(name, ARRAY)
        if branch:
            b.begin_if("s > 0")
        source = "A"
        for name, offset in zip(chain, offsets):
            block = b.add_block()
            b.add_reference_memlet(block, b.add_access(block, source), b.add_access(block, name), str(offset))
            source = name
        if branch:
            b.begin_else()
            block = b.add_block()
            b.add_reference_memlet(block, b.add_access(block, "x"), b.add_access(block, chain[-1]), "0")
            b.end_if()
        loop, end = (b.begin_for, b.end_for) if together else (b.begin_map, b.end_map)
        loop("i", "0", str(walked), "1")
        b.add_assignment(f"{chain[-1]}(i)", "(x(i) + 1.0)")
        if not together:
            end()
            loop("i", "0", str(walked), "1")
        b.add_assignment("B(i)", f"A(({N - 1} - i))")
        end()
        b.end_if()
    # P[j*N + i] = A[(j + 1)*N + i - 1] + 1 over i, j: each element reads one the iteration (i - 1, j + 1)
    # wrote, so the column walk must not become a row walk.
    b.begin_if(f"which == {len(CASES)}")
    b.add_container("nest_view", ARRAY)
    block = b.add_block()
    b.add_reference_memlet(block, b.add_access(block, "A"), b.add_access(block, "nest_view"), "0")
    b.add_container("j", INT64)
    b.begin_for("i", "1", str(N), "1")
    b.begin_for("j", "0", str(N - 1), "1")
    b.add_assignment(f"nest_view((j*{N} + i))", f"(A((((j + 1)*{N} + i) - 1)) + 1.0)")
    b.end_for()
    b.end_for()
    b.end_if()
    # For i: P[i] = x[i] + 1, then For j: B[i*N + j] = A[N-1-i] + x[j]: split into two loops, every read
    # of A would see the writes of later iterations.
    b.begin_if(f"which == {len(CASES) + 1}")
    b.add_container("loop_view", ARRAY)
    block = b.add_block()
    b.add_reference_memlet(block, b.add_access(block, "A"), b.add_access(block, "loop_view"), "0")
    b.begin_for("i", "0", str(N), "1")
    b.add_assignment("loop_view(i)", "(x(i) + 1.0)")
    b.begin_for("j", "0", str(N), "1")
    b.add_assignment(f"B((i*{N} + j))", f"(A(({N - 1} - i)) + x(j))")
    b.end_for()
    b.end_for()
    b.end_if()
    built = b.move()
    built.validate()
    return built


def expected_nest(which, arrays):
    out = {name: value.copy() for name, value in arrays.items()}
    for i in range(1, N) if which == len(CASES) else range(N):
        if which == len(CASES):
            for j in range(N - 1):
                out["A"][j * N + i] = out["A"][(j + 1) * N + i - 1] + 1
        else:
            out["A"][i] = out["x"][i] + 1
            out["B"][i * N : i * N + N] = out["A"][N - 1 - i] + out["x"][:N]
    return out


def expected(case, s, arrays):
    _, offsets, branch, walked, together = case
    out = {name: value.copy() for name, value in arrays.items()}
    target, start = ("x", 0) if branch and s <= 0 else ("A", sum(offsets))
    for first, last in [(i, i + 1) for i in range(walked)] if together else [(0, walked)]:
        out[target][start + first : start + last] = out["x"][first:last] + 1
        out["B"][first:last] = out["A"][N - 1 - np.arange(first, last)]
    return out


ROADS = {
    "readme": ("expand", "simplify", "normalize"),
    "simplify": ("simplify",),
    "normalize": ("normalize",),
}


@pytest.mark.parametrize("road", sorted(ROADS))
def test_writes_through_a_view_stay_before_reads_of_the_array(tmp_path, road):
    built = program()
    for step in ROADS[road]:
        getattr(built, step)()
    built.schedule("sequential", "")
    built.validate()
    rng = np.random.default_rng(5)
    with compiled(built, tmp_path, "sequential") as library:
        entry = library.function("views", [ctypes.c_int64, ctypes.c_int64] + [ctypes.c_void_p] * 3)
        for which, case in enumerate(CASES):
            for s in (1, 0) if case[2] else (1,):
                arrays = {name: rng.integers(-9, 9, ELEMENTS).astype(np.float64) for name in ("A", "B", "x")}
                got = {name: value.copy() for name, value in arrays.items()}
                entry(which, s, *[ctypes.c_void_p(got[name].ctypes.data) for name in ("A", "B", "x")])
                want = expected(case, s, arrays)
                for name in ("A", "B", "x"):
                    np.testing.assert_array_equal(got[name], want[name], err_msg=f"{case[0]}, s={s}: {name}")
        for which in (len(CASES), len(CASES) + 1):
            arrays = {name: rng.integers(-9, 9, ELEMENTS).astype(np.float64) for name in ("A", "B", "x")}
            got = {name: value.copy() for name, value in arrays.items()}
            entry(which, 0, *[ctypes.c_void_p(got[name].ctypes.data) for name in ("A", "B", "x")])
            want = expected_nest(which, arrays)
            for name in ("A", "B", "x"):
                np.testing.assert_array_equal(got[name], want[name], err_msg=f"loops through a view {which}: {name}")
