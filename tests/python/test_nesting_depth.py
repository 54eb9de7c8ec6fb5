"""Deep nests stay cheap: the passes that analyse which definitions reach a read keep one stand-in per
container for the value from before an if without an else, so nested ifs cost polynomial time and memory
where copies per definition doubled at every level."""

import time

import numpy as np
import pytest

from vexo import _krel as krel
from krel_testing.loaded_library import compiled

INT64 = krel.Scalar(krel.PrimitiveType.Int64)


def nested_ifs(depth, in_loop):
    """s = 0, then `depth` ifs without an else nested in each other, the k-th adding k to s when n > k;
    A[0] = s at the end (in a loop over i < 1 when `in_loop`, so the reads see a loop boundary)."""
    b = krel.StructuredKRELBuilder("nested_ifs")
    b.add_container("n", INT64, True)
    b.add_container("A", krel.Pointer(INT64), True)
    b.add_container("s", INT64)
    b.add_container("i", INT64)
    b.add_assignment("s", "0")
    if in_loop:
        b.begin_for("i", "0", "1", "1")
    for k in range(depth):
        b.begin_if(f"n > {k}")
        b.add_assignment("s", f"s + {k}")
    for _ in range(depth):
        b.end_if()
    if in_loop:
        b.end_for()
    b.add_assignment("A(0)", "s")
    return b.move()


# Seconds: the mended passes take a few hundredths at depth 100 on a slow machine; copying the
# definitions per branch took seconds at depth 16 and doubles with every level.
BOUND = 10.0


@pytest.mark.parametrize("road", ["simplify", "normalize"])
@pytest.mark.parametrize("in_loop", [False, True], ids=["straight", "in a loop"])
def test_nested_ifs_without_else_pass_in_polynomial_time(road, in_loop):
    program = nested_ifs(100, in_loop)
    start = time.perf_counter()
    getattr(program, road)()
    assert time.perf_counter() - start < BOUND
    program.validate()


def test_nested_ifs_compute_the_sum_after_simplify(tmp_path):
    depth = 100
    program = nested_ifs(depth, False)
    program.simplify()
    with compiled(program, tmp_path, "sequential") as library:
        entry = library.entry(program)
        for n in (-1, 0, 1, 2, 37, depth, depth + 5):
            A = np.zeros(1, np.int64)
            entry(n, A)
            assert A[0] == sum(range(max(0, min(n, depth)))), n
