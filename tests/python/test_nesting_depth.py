"""Deep nests stay cheap: the passes that analyse which definitions reach a read keep one stand-in per
container for the value from before an if without an else, so nested ifs cost polynomial time and memory
where copies per definition doubled at every level."""

import re
import time

import numpy as np
import pytest

from vexo import _krel as krel
from krel_testing.loaded_library import compiled

INT64 = krel.Scalar(krel.PrimitiveType.Int64)


# A long value: the reader walks its chains of operations in loops, in the order a recursion would.
LONG_VALUE = " + ".join(f"B({k % 3}) * {k % 5 + 1} - {k % 4}" for k in range(3000)) + " - (B(1) - -B(2)) * -2"


def long_value(B):
    return sum(B[k % 3] * (k % 5 + 1) - k % 4 for k in range(3000)) - (B[1] + B[2]) * -2


def nested_ifs(depth, in_loop, with_long_value=False):
    """s = 0, then `depth` ifs without an else nested in each other, the k-th adding k to s when n > k;
    A[0] = s at the end (in a loop over i < 1 when `in_loop`, so the reads see a loop boundary), and
    A[1] = LONG_VALUE over B `with_long_value`."""
    b = krel.StructuredKRELBuilder("nested_ifs")
    b.add_container("n", INT64, True)
    b.add_container("A", krel.Pointer(INT64), True)
    b.add_container("B", krel.Pointer(INT64), True)
    b.add_container("s", INT64)
    b.add_container("i", INT64)
    if with_long_value:
        b.add_assignment("A(1)", LONG_VALUE)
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
    program = nested_ifs(depth, False, True)
    program.simplify()
    with compiled(program, tmp_path, "sequential") as library:
        entry = library.entry(program)
        B = np.array([3, -7, 11], np.int64)
        for n in (-1, 0, 1, 2, 37, depth, depth + 5):
            A = np.zeros(2, np.int64)
            entry(n, A, B)
            assert A[0] == sum(range(max(0, min(n, depth)))), n
            assert A[1] == long_value(B)


# One limit for every reader and builder: the document reader's levels of sequences, the expression
# reader's levels of parentheses, the assignment values' levels of parentheses, signs and calls.
LIMIT = 500


def opener(kind):
    """Opens one scope of the kind in the builder b; a loop over i."""
    return {
        "for": lambda b: b.begin_for("i", "0", "n", "1"),
        "map": lambda b: b.begin_map("i", "0", "n", "1"),
        "reduce": lambda b: b.begin_reduce("i", "0", "n", "1", []),
        "while": lambda b: b.begin_while(),
        "if": lambda b: b.begin_if("n > 0"),
    }[kind]


def deep_builder(levels, kind):
    b = krel.StructuredKRELBuilder("deep")
    b.add_container("n", INT64, True)
    b.add_container("A", krel.Pointer(INT64), True)
    b.add_container("i", INT64)
    for _ in range(levels):
        opener(kind)(b)
    return b


@pytest.mark.parametrize("kind", ["for", "map", "reduce", "while", "if"])
def test_the_builder_refuses_a_scope_past_the_limit_and_what_it_accepts_reads_back(kind):
    # The root is one level of sequences, each body or case one more.
    b = deep_builder(LIMIT - 1, kind)
    with pytest.raises(RuntimeError, match=f"^Cannot begin_{kind}: the program would nest more than {LIMIT} "
                                           "levels of sequences"):
        opener(kind)(b)
    b.add_assignment("A(0)", "n")
    program = b.move()
    program.validate()
    again = krel.StructuredKREL.parse(program.to_json())
    again.validate()
    assert again.to_json() == program.to_json()


def test_a_deep_nest_below_the_limit_simplifies():
    b = deep_builder(60, "for")
    b.add_assignment("A(0)", "A(0) + 1")
    program = b.move()
    program.simplify()
    program.normalize()
    program.validate()


VALUE_NESTS = [
    ("parentheses", lambda k: "(" * k + "n" + ")" * k),
    ("leading minus signs", lambda k: "-" * k + "n"),
    ("leading plus signs", lambda k: "+" * k + "n"),
    ("minus signs before a number", lambda k: "-" * k + "3"),
    ("calls", lambda k: "idiv(" * k + "n" + ", 2)" * k),
]


@pytest.mark.parametrize("name, text", VALUE_NESTS, ids=[row[0] for row in VALUE_NESTS])
def test_an_assignment_value_nested_past_the_limit_is_refused_before_it_recurses(name, text):
    b = deep_builder(0, "for")
    b.add_assignment("A(0)", text(LIMIT))
    for deep in (LIMIT + 1, 20000):
        with pytest.raises(RuntimeError, match=re.escape(
                f"(it nests parentheses, signs and calls more than {LIMIT} levels deep)")):
            b.add_assignment("A(1)", text(deep))


def test_an_assignment_value_of_many_terms_is_read_in_linear_time():
    b = deep_builder(0, "for")
    start = time.perf_counter()
    b.add_assignment("A(0)", "A(0)" + "".join(f" {'+-*'[k % 3]} A({k % 7})" for k in range(100000)))
    # About a second on a slow machine; the text read quadratically took three seconds for 8,000 terms.
    assert time.perf_counter() - start < BOUND
