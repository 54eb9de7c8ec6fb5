"""Integer texts of the builder and of documents (bounds, strides, subscripts, conditions): C truncates an
integer quotient, so a "/" or a negative power that would be read as an exact quotient is refused and
idiv/imod are what such a text writes; programs read that way compile and compute what C computes. Powers
past the exponent limit are refused, and large powers below it are scheduled in bounded time."""

import re

import numpy as np
import pytest

from vexo import _krel as krel
from krel_testing.loaded_library import compiled

INT64 = krel.Scalar(krel.PrimitiveType.Int64)
HINT = "; integer division truncates as in C: write idiv(a, b) for the quotient (imod(a, b) for the remainder)"


def builder():
    b = krel.StructuredKRELBuilder("texts")
    for name in ("which", "n", "m"):
        b.add_container(name, INT64, True)
    b.add_container("A", krel.Pointer(INT64), True)
    b.add_container("i", INT64)
    return b


def in_loop(b):
    b.begin_for("i", "0", "n", "1")
    block = b.add_block()
    return {"block": block, "A": b.add_access(block, "A"),
            "tasklet": b.add_tasklet(block, krel.TaskletCode.assign, ["_in"], ["_out"])}


def nothing(b):
    return {}


REFUSED = [
    ("bound", nothing, lambda b, _: b.begin_map("i", "0", "(n/2)*2", "1"), "(n/2)*2",
     "holds the inexact division n/2" + HINT),
    ("difference", nothing, lambda b, _: b.begin_for("i", "0", "n - n/2", "1"), "n - n/2",
     "holds the inexact division n/2" + HINT),
    ("half up", nothing, lambda b, _: b.begin_reduce("i", "0", "(n + 1)/2", "1", []), "(n + 1)/2",
     "holds the inexact division (1 + n)/2" + HINT),
    ("start", nothing, lambda b, _: b.begin_for("i", "n/2", "n", "1"), "n/2",
     "holds the inexact division n/2" + HINT),
    ("stride", nothing, lambda b, _: b.begin_for("i", "0", "n", "m/2"), "m/2",
     "holds the inexact division m/2" + HINT),
    ("negative power", nothing, lambda b, _: b.begin_for("i", "0", "n**-1*n", "1"), "n**-1*n",
     "holds the inexact division n**(-1)" + HINT),
    ("division by zero", nothing, lambda b, _: b.begin_for("i", "0", "n/0", "1"), "n/0", "divides by zero"),
    ("idiv by zero", nothing, lambda b, _: b.begin_for("i", "0", "idiv(n, 0)", "1"), "idiv(n, 0)",
     "holds the division by zero idiv(n, 0)"),
    ("exponent 65", nothing, lambda b, _: b.begin_for("i", "0", "n**65", "1"), "n**65",
     "holds the power n**65, whose exponent is above the limit of 64"),
    ("exponent 10^6", nothing, lambda b, _: b.begin_map("i", "(n + 1)**1000000", "n", "1"), "(n + 1)**1000000",
     "holds the power (1 + n)**1000000, whose exponent is above the limit of 64"),
    ("condition", in_loop, lambda b, _: b.begin_if("i > 2*(n/3)"), "i > 2*(n/3)",
     "holds the inexact division n/3" + HINT),
    ("target subscript", in_loop, lambda b, _: b.add_assignment("A((i + 1)/2)", "i"), "(i + 1)/2",
     "holds the inexact division (1 + i)/2" + HINT),
    ("operand subscript", in_loop, lambda b, _: b.add_assignment("A(i)", "A((i/2)*2)"), "(i/2)*2",
     "holds the inexact division i/2" + HINT),
    ("operand subscript after a blank", in_loop, lambda b, _: b.add_assignment("A(i)", "A ((i/2)*2)"),
     "(i/2)*2", "holds the inexact division i/2" + HINT),
    ("memlet subset", in_loop,
     lambda b, at: b.add_memlet(at["block"], at["A"], "void", at["tasklet"], "_in", "i/2"), "i/2",
     "holds the inexact division i/2" + HINT),
    ("symbol assignment", nothing, lambda b, _: b.add_assignments("i", "n/2"), "n/2",
     "holds the inexact division n/2" + HINT),
    ("assumption", nothing, lambda b, _: b.add_assumption_ub("n", "m/2"), "m/2",
     "holds the inexact division m/2" + HINT),
    ("array size", nothing, lambda b, _: krel.Array(INT64, "n/2"), "n/2", "holds the inexact division n/2" + HINT),
]


@pytest.mark.parametrize("name, setup, call, text, problem", REFUSED, ids=[row[0] for row in REFUSED])
def test_division_texts_are_refused_naming_the_text_and_change_nothing(name, setup, call, text, problem):
    program = builder().move()
    b = krel.StructuredKRELBuilder(program)
    made = setup(b)
    before = program.to_json()
    with pytest.raises(ValueError, match="^" + re.escape(f'Integer expression "{text}" {problem}') + "$"):
        call(b, made)
    assert program.to_json() == before


# Selector values of the kernels of one library.
BOUND, REST, HALF_UP, SUBSCRIPT, CONDITION, REMAINDER, POWER, MEMLET = range(8)


def division_kernels():
    """texts(which, n, m, A): one kernel per selector, each with a text that divides by idiv or imod;
    A has n + 2 elements and the kernels write at most its first n + 1."""
    b = builder()

    def case(which, build):
        b.begin_if(f"which == {which}")
        build()
        b.end_if()

    def loop(kind, end, body, start="0"):
        (b.begin_map("i", start, end, "1") if kind == "map" else b.begin_for("i", start, end, "1"))
        body()
        b.end_map() if kind == "map" else b.end_for()

    case(BOUND, lambda: loop("map", "idiv(n, 2)*2", lambda: b.add_assignment("A(i)", "1")))
    case(REST, lambda: loop("map", "n - idiv(n, 2)", lambda: b.add_assignment("A(i)", "1")))
    case(HALF_UP, lambda: loop("for", "idiv(n + 1, 2)", lambda: b.add_assignment("A(i)", "1")))
    case(SUBSCRIPT, lambda: loop("for", "n", lambda: b.add_assignment("A(idiv(i + 1, 2))", "i")))

    def conditional():
        b.begin_if("i > 2*idiv(n, 3)")
        b.add_assignment("A(i)", "1")
        b.end_if()

    case(CONDITION, lambda: loop("for", "n", conditional))
    case(REMAINDER, lambda: loop("for", "n", lambda: b.add_assignment("A(imod(i, 3))", "i")))
    # A power at the limit: m**64 is 0 for m = 0 and 1 for m = 1.
    case(POWER, lambda: loop("map", "n*m**64", lambda: b.add_assignment("A(i)", "1")))

    def memlet_store():
        # A memlet's subset is split at its outer commas only: idiv's own comma stays inside.
        block = b.add_block()
        tasklet = b.add_tasklet(block, krel.TaskletCode.assign, ["_in"], ["_out"])
        b.add_memlet(block, b.add_access(block, "i"), "void", tasklet, "_in", "")
        b.add_memlet(block, tasklet, "_out", b.add_access(block, "A"), "void", "idiv(i, 2)")

    case(MEMLET, lambda: loop("for", "n", memlet_store))
    program = b.move()
    program.validate()
    return program


def expected(which, n, m):
    A = np.full(n + 2, -1, np.int64)
    for i in range(n):
        if which == BOUND and i < n // 2 * 2 or which == REST and i < n - n // 2:
            A[i] = 1
        if which == HALF_UP and i < (n + 1) // 2 or which == CONDITION and i > 2 * (n // 3):
            A[i] = 1
        if which == SUBSCRIPT:
            A[(i + 1) // 2] = i
        if which == REMAINDER:
            A[i % 3] = i
        if which == POWER and i < n * m ** 64:
            A[i] = 1
        if which == MEMLET:
            A[i // 2] = i
    return A


@pytest.mark.parametrize("target", ["sequential", "openmp"])
def test_idiv_and_imod_texts_compute_what_c_computes(tmp_path, target):
    program = division_kernels()
    if target == "openmp":
        program.schedule("openmp", "")
    with compiled(program, tmp_path, target) as library:
        entry = library.entry(program)
        for which in range(MEMLET + 1):
            for n, m in [(0, 1), (1, 1), (4, 0), (5, 1), (7, 1), (12, 1)]:
                A = np.full(n + 2, -1, np.int64)
                entry(which, n, m, A)
                np.testing.assert_array_equal(A, expected(which, n, m), err_msg=f"which={which} n={n} m={m}")


def document_with(replacements):
    """The program "for i in [0, n): A[i] = 1" as JSON, with texts replaced."""
    b = builder()
    b.begin_map("i", "0", "n", "1")
    b.add_assignment("A(i)", "1")
    b.end_map()
    text = b.move().to_json()
    for old, new in replacements.items():
        assert old in text
        text = text.replace(old, new)
    return text


HOSTILE = [
    ("start 10^6", {'"init":"0"': '"init":"(n+1)**1000000"'},
     "StructuredLoop #1: Initialization expression (1 + n)**1000000 holds the power (1 + n)**1000000, whose "
     "exponent is above the limit of 64"),
    ("start 65", {'"init":"0"': '"init":"(n+1)**65"'},
     "StructuredLoop #1: Initialization expression (1 + n)**65 holds the power (1 + n)**65, whose exponent is "
     "above the limit of 64"),
    ("start -1", {'"init":"0"': '"init":"(n+1)**(-1)"'},
     "StructuredLoop #1: Initialization expression (1 + n)**(-1) holds the inexact division (1 + n)**(-1)" + HINT),
    ("bound", {'"condition":"(i < n)"': '"condition":"(i < (n + m)**100)"'},
     "StructuredLoop #1: Condition expression i < (m + n)**100 holds the power (m + n)**100, whose exponent is "
     "above the limit of 64"),
    ("subset", {'"subset":["i"]': '"subset":["(i + 1)/2"]'},
     "Memlet #8: Subset dimension 0 (1 + i)/2 holds the inexact division (1 + i)/2" + HINT),
    ("start 64", {'"init":"0"': '"init":"(n+1)**64"'}, None),
    ("start 63", {'"init":"0"': '"init":"(n+1)**63"'}, None),
    ("sum to the 64th", {'"init":"0"': '"init":"(n + m + which + 1)**64"'}, None),
]


@pytest.mark.parametrize("name, replacements, message", HOSTILE, ids=[row[0] for row in HOSTILE])
def test_hostile_documents_are_refused_or_scheduled(name, replacements, message):
    program = krel.StructuredKREL.parse(document_with(replacements))
    if message is None:
        program.validate()
        # Below the exponent limit the analyses stop at their term budget instead of multiplying out.
        program.schedule("openmp", "")
        program.validate()
        return
    with pytest.raises(RuntimeError, match="^" + re.escape(message) + "$"):
        program.validate()
