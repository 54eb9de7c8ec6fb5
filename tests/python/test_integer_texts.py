"""Integer texts of the builder and of documents (bounds, strides, subscripts, conditions): C truncates an
integer quotient, so a "/" or a negative power that would be read as an exact quotient is refused and
idiv/imod are what such a text writes; programs read that way compile and compute what C computes. Powers
past the exponent limit are refused, and large powers below it are scheduled in bounded time. Such texts
hold integers of 64 bits only (no double, no floating-point container, no constant C cannot write), and
the 64-bit limits themselves compile to what they say; a loop of stride 0, a name no container declares, a
call of a function generated code does not compute and the spellings of Python (^, //, %, and, or, not,
chained comparisons) are refused naming what to write, a ^ in documents and replays too."""

import json
import re
import time

import numpy as np
import pytest

from vexo import _krel as krel
from krel_testing.loaded_library import compiled

INT64 = krel.Scalar(krel.PrimitiveType.Int64)
DOUBLE = krel.Scalar(krel.PrimitiveType.Double)
INT64_MIN, INT64_MAX = -2**63, 2**63 - 1
HINT = "; integer division truncates as in C: write idiv(a, b) for the quotient (imod(a, b) for the remainder)"
NUMBER = "holds the floating-point number %s; an integer expression holds integers only"
CONTAINER = "holds the floating-point container %s; an integer expression holds integers only"
LARGE = "holds the integer %s, which is outside the signed 64-bit range"
XOR = "uses ^: write a**b for a power (exclusive or is no operation of these expressions)"
UNDECLARED = "holds the name %s, which is no container of the program"
NO_FUNCTION = "holds the call %s, and %s is no function of integer expressions (idiv, imod, min, max)"


def builder():
    b = krel.StructuredKRELBuilder("texts")
    for name in ("which", "n", "m"):
        b.add_container(name, INT64, True)
    b.add_container("A", krel.Pointer(INT64), True)
    b.add_container("i", INT64)
    b.add_container("x", DOUBLE)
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
    # Numbers C computes in double, and containers that hold one.
    ("half bound", nothing, lambda b, _: b.begin_for("i", "0", "0.5*n", "1"), "0.5*n", NUMBER % "0.5"),
    ("bound less a half", nothing, lambda b, _: b.begin_map("i", "0", "n - 0.5", "1"), "n - 0.5",
     NUMBER % "-0.5"),
    ("idiv of a double", nothing, lambda b, _: b.begin_for("i", "0", "idiv(n, 2.0)", "1"), "idiv(n, 2.0)",
     NUMBER % "2.0"),
    ("double bound", nothing, lambda b, _: b.begin_for("i", "0", "x", "1"), "x", CONTAINER % "x"),
    ("double start", nothing, lambda b, _: b.begin_reduce("i", "x + 1", "n", "1", []), "x + 1",
     CONTAINER % "x"),
    ("stride 1.5", nothing, lambda b, _: b.begin_for("i", "0", "n", "1.5"), "1.5", NUMBER % "1.5"),
    ("subscript of a half", in_loop, lambda b, _: b.add_assignment("A(0.5*i)", "i"), "0.5*i", NUMBER % "0.5"),
    ("double operand subscript", in_loop, lambda b, _: b.add_assignment("A(i)", "A(x)"), "x", CONTAINER % "x"),
    ("double memlet subset", in_loop,
     lambda b, at: b.add_memlet(at["block"], at["A"], "void", at["tasklet"], "_in", "x"), "x", CONTAINER % "x"),
    ("symbol assignment of a half", nothing, lambda b, _: b.add_assignments("i", "0.5*n"), "0.5*n",
     NUMBER % "0.5"),
    ("symbol assignment of a double", nothing, lambda b, _: b.add_assignments("i", "x"), "x", CONTAINER % "x"),
    ("integer condition with a half", in_loop, lambda b, _: b.begin_if("i < 0.5"), "i < 0.5", NUMBER % "0.5"),
    ("idiv of a double in a condition", in_loop, lambda b, _: b.begin_if("idiv(x, 2) < 1"), "idiv(x, 2) < 1",
     CONTAINER % "x"),
    # Constants outside the signed 64-bit range, which C has no literal for.
    ("2**63", nothing, lambda b, _: b.begin_for("i", "0", "2**63", "1"), "2**63", LARGE % "9223372036854775808"),
    ("INT64_MAX + 1", nothing, lambda b, _: b.begin_for("i", "0", "9223372036854775807 + 1", "1"),
     "9223372036854775807 + 1", LARGE % "9223372036854775808"),
    ("2**64*n", nothing, lambda b, _: b.begin_map("i", "0", "2**64*n", "1"), "2**64*n",
     LARGE % "18446744073709551616"),
    ("below INT64_MIN", in_loop, lambda b, _: b.begin_if("i > -9223372036854775809"), "i > -9223372036854775809",
     LARGE % "-9223372036854775809"),
    # Operators of Python and C that the texts spell otherwise.
    ("xor bound", nothing, lambda b, _: b.begin_for("i", "0", "n ^ 2", "1"), "n ^ 2", XOR),
    ("xor subscript", in_loop, lambda b, _: b.add_assignment("A(i)", "A(i ^ 1)"), "i ^ 1", XOR),
    ("floor division", nothing, lambda b, _: b.begin_for("i", "0", "n // 2", "1"), "n // 2",
     "uses //: write idiv(a, b) for the integer quotient, which truncates toward zero as C's / does"),
    ("remainder", in_loop, lambda b, _: b.add_assignment("A(i % 2)", "i"), "i % 2",
     "uses %: write imod(a, b) for the remainder, as C's % computes it"),
    ("and", in_loop, lambda b, _: b.begin_if("i > 1 and i < 5"), "i > 1 and i < 5",
     "uses and: write & between two conditions"),
    ("or", in_loop, lambda b, _: b.begin_if("i < 1 or i > 5"), "i < 1 or i > 5",
     "uses or: write | between two conditions"),
    ("not", in_loop, lambda b, _: b.begin_if("not i < 5"), "not i < 5", "uses not: write ~ before a condition"),
    ("chained comparison", in_loop, lambda b, _: b.begin_if("1 < i < 5"), "1 < i < 5",
     "chains comparisons: write two comparisons joined by &, as 1 < i & i < 5"),
    # Calls that generated code does not compute (it failed to print them, sizeof(n) with std::bad_cast).
    ("unknown function", nothing, lambda b, _: b.begin_for("i", "0", "foo(n)", "1"), "foo(n)",
     NO_FUNCTION % ("foo(n)", "foo")),
    ("C function in a subscript", in_loop, lambda b, _: b.add_assignment("A(abs(i))", "i"), "abs(i)",
     NO_FUNCTION % ("abs(i)", "abs")),
    ("C function in a condition", in_loop, lambda b, _: b.begin_if("floor(i) < n"), "floor(i) < n",
     NO_FUNCTION % ("floor(i)", "floor")),
    ("idiv of one operand", nothing, lambda b, _: b.begin_map("i", "0", "idiv(n)", "1"), "idiv(n)",
     "holds the call idiv(n), and idiv takes 2 arguments"),
    ("sizeof of no type", nothing, lambda b, _: b.begin_for("i", "0", "sizeof(n)", "1"), "sizeof(n)",
     "holds the call sizeof(n), whose argument describes no type"),
    ("usable size of a sum", nothing, lambda b, _: b.begin_for("i", "0", "malloc_usable_size(n + 1)", "1"),
     "malloc_usable_size(n + 1)", "holds the call malloc_usable_size(1 + n), whose argument is no container"),
    ("the analyses' dynamic size", nothing, lambda b, _: b.begin_for("i", "0", "dynamic_sizeof(A)", "1"),
     "dynamic_sizeof(A)", "holds the call dynamic_sizeof(A), which generated code has no spelling for"),
    # Messages of their own (no text is named as an integer expression).
    ("stride 0", nothing, lambda b, _: b.begin_for("i", "0", "n", "0"), None,
     'Stride "0" of the loop over i is 0: the loop would never end'),
    ("stride n - n", nothing, lambda b, _: b.begin_map("i", "0", "n", "n - n"), None,
     'Stride "n - n" of the loop over i is 0: the loop would never end'),
    ("bound zoo", nothing, lambda b, _: b.begin_for("i", "0", "zoo", "1"), None,
     'Bound "zoo" of the loop over i is no finite integer'),
    ("bound nan", nothing, lambda b, _: b.begin_map("i", "0", "nan", "1"), None,
     'Bound "nan" of the loop over i is no finite integer'),
    ("bound True", nothing, lambda b, _: b.begin_for("i", "0", "True", "1"), None,
     'Bound "True" of the loop over i is a condition, not an integer'),
    ("bound n < m", nothing, lambda b, _: b.begin_for("i", "0", "n < m", "1"), None,
     'Bound "n < m" of the loop over i is a condition, not an integer'),
    ("start n < m", nothing, lambda b, _: b.begin_reduce("i", "n < m", "n", "1", []), None,
     'Start "n < m" of the loop over i is a condition, not an integer'),
    ("stride oo", nothing, lambda b, _: b.begin_for("i", "0", "n", "oo"), None,
     'Stride "oo" of the loop over i is no finite integer'),
]


@pytest.mark.parametrize("name, setup, call, text, problem", REFUSED, ids=[row[0] for row in REFUSED])
def test_division_texts_are_refused_naming_the_text_and_change_nothing(name, setup, call, text, problem):
    program = builder().move()
    b = krel.StructuredKRELBuilder(program)
    made = setup(b)
    before = program.to_json()
    message = problem if text is None else f'Integer expression "{text}" {problem}'
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        call(b, made)
    assert program.to_json() == before


# Powers of numbers past 65536 bits are refused before they are computed, and a long number in a message
# shows its first and last digits and its count.
SIZES = [
    ("8888888888888**88888", "the power 8888888888888**88888 would hold more than 65536 bits"),
    ("min(min(i, -5-3*8888888888888**88888), n)", "the power 8888888888888**88888 would hold more than 65536 bits"),
    ("2**65537", "the power 2**65537 would hold more than 65536 bits"),
    ("n*(2**1000)**1000", "the power 107150860718...205668069376 (302 digits)**1000 would hold more than 65536 bits"),
    # Past the core's bound the power is kept as written, not computed, and its exponent is refused.
    ("(-3)**(10**30)", "holds the power (-3)**1000000000000000000000000000000, whose exponent is above the limit "
                       "of 64"),
    ("2**65536", "holds the integer 200352993040...905719156736 (19729 digits), which is outside the signed 64-bit "
                 "range"),
    ("n + " + "9" * 100, "holds the integer 999999999999...999999999999 (100 digits), which is outside the signed "
                         "64-bit range"),
]


@pytest.mark.parametrize("text, problem", SIZES, ids=[row[0][:30] for row in SIZES])
def test_large_numbers_are_refused_quickly_in_short_messages(text, problem):
    b = builder()
    start = time.perf_counter()
    with pytest.raises((ValueError, RuntimeError)) as refused:
        b.begin_for("i", "0", text, "1")
    # Computing 8888888888888**88888 took seconds; the refusal takes microseconds.
    assert time.perf_counter() - start < 3
    message = str(refused.value).split("\n")[0]
    assert problem in message
    assert len(message) < 300 + len(text)


def test_a_caret_in_a_value_is_no_power():
    b = builder()
    in_loop(b)
    with pytest.raises(RuntimeError, match=re.escape('"^" is none of them')):
        b.add_assignment("A(i)", "i ^ 1")


# Selector values of the kernels of one library.
BOUND, REST, HALF_UP, SUBSCRIPT, CONDITION, REMAINDER, POWER, MEMLET, FUNCTIONS = range(9)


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
    # The IR's own functions stay in integer texts.
    case(FUNCTIONS, lambda: loop("map", "min(n + 1, max(iabs(m - 3), trunc_i32(zext_i64(m))))",
                                 lambda: b.add_assignment("A(i)", "imod(i, 2)")))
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
    if which == FUNCTIONS:
        end = min(n + 1, max(abs(m - 3), m))
        A[:end] = np.arange(end) % 2
    return A


@pytest.mark.parametrize("target", ["sequential", "openmp"])
def test_idiv_and_imod_texts_compute_what_c_computes(tmp_path, target):
    program = division_kernels()
    if target == "openmp":
        program.schedule("openmp", "")
    with compiled(program, tmp_path, target) as library:
        entry = library.entry(program)
        for which in range(FUNCTIONS + 1):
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
    ("non-integer start", {'"init":"0"': '"init":"0.5"'},
     "StructuredLoop #1: Initialization expression 0.5 " + NUMBER % "0.5"),
    ("stride 1.5", {'"update":"1 + i"': '"update":"1.5 + i"'},
     "StructuredLoop #1: Update expression 1.5 + i " + NUMBER % "1.5"),
    ("stride 0", {'"update":"1 + i"': '"update":"i"'},
     "StructuredLoop #1: Update expression i has stride 0: the loop would never end"),
    ("double bound", {'"condition":"(i < n)"': '"condition":"(i < x)"'},
     "StructuredLoop #1: Condition expression i < x " + CONTAINER % "x"),
    ("bound beyond 64 bits", {'"condition":"(i < n)"': '"condition":"(i < 9223372036854775808)"'},
     "StructuredLoop #1: Condition expression i < 9223372036854775808 " + LARGE % "9223372036854775808"),
    ("undeclared bound", {'"condition":"(i < n)"': '"condition":"(i < N)"'},
     "StructuredLoop #1: Condition expression i < N " + UNDECLARED % "N"),
    ("undeclared loop variable", {'"indvar":"i"': '"indvar":"j"', '"update":"1 + i"': '"update":"1 + j"'},
     "StructuredLoop #1: Update expression 1 + j " + UNDECLARED % "j"),
    ("undeclared subscript", {'"subset":["i"]': '"subset":["i + M"]'},
     "Memlet #8: Subset dimension 0 M + i " + UNDECLARED % "M"),
    ("half subscript", {'"subset":["i"]': '"subset":["0.5*i"]'},
     "Memlet #8: Subset dimension 0 0.5*i " + NUMBER % "0.5"),
    ("unknown function", {'"condition":"(i < n)"': '"condition":"(i < foo(n))"'},
     "StructuredLoop #1: Condition expression i < foo(n) " + NO_FUNCTION % ("foo(n)", "foo")),
    ("sizeof of no type", {'"subset":["i"]': '"subset":["sizeof(i)"]'},
     "Memlet #8: Subset dimension 0 sizeof(i) holds the call sizeof(i), whose argument describes no type"),
    ("start INT64_MIN", {'"init":"0"': '"init":"max(m, -9223372036854775808)"'}, None),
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


# A "^" that no writer of documents puts there (it writes a power **): C and Python would read it as
# exclusive or, the expression reader as a power.
CARETS = [
    ("bound", {'"condition":"(i < n)"': '"condition":"(i < n^2)"'}, 'map 1: "condition" (i < n^2)'),
    ("start", {'"init":"0"': '"init":"2 ^ m"'}, 'map 1: "init" 2 ^ m'),
    ("subset", {'"subset":["i"]': '"subset":["i ^ 1"]'}, 'memlet 8: "subset" i ^ 1'),
]


@pytest.mark.parametrize("name, replacements, where", CARETS, ids=[row[0] for row in CARETS])
def test_a_caret_in_a_document_is_refused_naming_the_power(name, replacements, where):
    with pytest.raises(RuntimeError, match="^" + re.escape(f"JSON {where} {XOR}") + "$"):
        krel.StructuredKREL.parse(document_with(replacements))


# A division by a constant zero, which the builder refuses in a text: a document may not ask for one
# either, written so or as a divisor that reads as 0.
ZERO_DIVISORS = [
    ("idiv bound", {'"condition":"(i < n)"': '"condition":"(i < idiv(n, 0))"'},
     'map 1: "condition" (i < idiv(n, 0))', "idiv(n, 0)"),
    ("imod bound", {'"condition":"(i < n)"': '"condition":"(i < imod(n, 0))"'},
     'map 1: "condition" (i < imod(n, 0))', "imod(n, 0)"),
    ("divisor n - n", {'"condition":"(i < n)"': '"condition":"(i < idiv(n, n - n))"'},
     'map 1: "condition" (i < idiv(n, n - n))', "idiv(n, 0)"),
    ("start", {'"init":"0"': '"init":"min(m, imod(m, 2*m - m - m))"'},
     'map 1: "init" min(m, imod(m, 2*m - m - m))', "imod(m, 0)"),
    ("nested in a subset", {'"subset":["i"]': '"subset":["i + idiv(idiv(n, 0), 2)"]'},
     'memlet 8: "subset" i + idiv(idiv(n, 0), 2)', "idiv(n, 0)"),
]


@pytest.mark.parametrize("name, replacements, where, division", ZERO_DIVISORS,
                         ids=[row[0] for row in ZERO_DIVISORS])
def test_a_division_by_zero_in_a_document_is_refused_naming_it(name, replacements, where, division):
    with pytest.raises(RuntimeError,
                       match="^" + re.escape(f"JSON {where} holds the division by zero {division}") + "$"):
        krel.StructuredKREL.parse(document_with(replacements))


@pytest.mark.parametrize("point, problem", [
    ("imod(n, 0)", "holds the division by zero imod(n, 0)"),
    ("idiv(n, n - n)", "holds the division by zero idiv(n, 0)"),
    ("n**65", "holds the power n**65, whose exponent is above the limit of 64"),
])
def test_a_replayed_split_point_follows_the_rule_of_texts(point, problem):
    b = builder()
    loop = b.begin_map("i", "0", "n", "1")
    b.add_assignment("A(i)", "1")
    b.end_map()
    program = b.move()
    before = program.to_json()
    split = {"transformation_type": "LoopSplit", "parameters": {"split_point": point},
             "subgraph": {"0": {"element_id": loop.element_id}}}
    with pytest.raises(krel.InvalidTransformationDescriptionException,
                       match="^" + re.escape(f'LoopSplit: split_point "{point}" {problem}') + "$"):
        krel.Replayer().apply(krel.StructuredKRELBuilder(program), krel.AnalysisManager(program),
                              json.dumps([split]))
    assert program.to_json() == before


def test_documents_write_powers_that_read_back():
    b = builder()
    b.begin_map("i", "0", "n**2", "1")
    b.add_assignment("A(i**2 + 2*i)", "1")
    b.end_map()
    text = b.move().to_json()
    assert "**" in text and "^" not in text
    assert krel.StructuredKREL.parse(text).to_json() == text


# Selector values of the kernels of the limits library.
MIN_CONDITION, MAX_CONDITION, MIN_COEFFICIENT, MAX_BOUND, MIN_BOUND, CONSTANTS, REALS, SPLIT = range(8)
SIZE = 8


def limits_kernels():
    """limits(which, n, m, x, A, D) with the 64-bit limits written into conditions, bounds and tasklets,
    one kernel per selector; A and D have SIZE elements, and the loops run below n <= SIZE. Returns the
    program and the element id of the map of SPLIT."""
    b = krel.StructuredKRELBuilder("limits")
    for name in ("which", "n", "m"):
        b.add_container(name, INT64, True)
    b.add_container("x", DOUBLE, True)
    b.add_container("A", krel.Pointer(INT64), True)
    b.add_container("D", krel.Pointer(DOUBLE), True)
    b.add_container("i", INT64)

    def case(which, build):
        b.begin_if(f"which == {which}")
        build()
        b.end_if()

    def when(condition, target, value="1"):
        b.begin_if(condition)
        b.add_assignment(target, value)
        b.end_if()

    def conditions(pairs):
        for condition, target in pairs:
            when(condition, target)

    case(MIN_CONDITION, lambda: conditions([("n > -9223372036854775808", "A(0)"),
                                            ("n == -9223372036854775808", "A(1)")]))
    case(MAX_CONDITION, lambda: conditions([("n < 9223372036854775807", "A(0)"),
                                            ("n == 9223372036854775807", "A(1)")]))
    # -2^63 as the coefficient of a sum's term: -1 < 0 for m = 1.
    case(MIN_COEFFICIENT, lambda: when("-9223372036854775808*m + 9223372036854775807 < 0", "A(0)"))

    def bounded(start, end, step, leave):
        b.begin_for("i", start, end, step)
        b.begin_if(leave)
        b.add_break()
        b.end_if()
        b.add_assignment("A(i)", "i")
        b.end_for()

    case(MAX_BOUND, lambda: bounded("0", "9223372036854775807", "1", "i >= n"))
    case(MIN_BOUND, lambda: bounded("n - 1", "-9223372036854775808", "-1", "i < 0"))

    def constants():
        for target, value in [("A(0)", "-9223372036854775808"), ("A(1)", "9223372036854775807"),
                              ("D(0)", "-9223372036854775808"), ("D(1)", "9223372036854775807")]:
            b.add_assignment(target, value)

    case(CONSTANTS, constants)

    def reals():
        # A comparison of reals: i < x is no i <= x - 1.
        when("x < 0.5", "A(0)")
        b.begin_map("i", "0", "n", "1")
        when("i < x", "D(i)")
        b.end_map()

    case(REALS, reals)
    split = []

    def doubled():
        split.append(b.begin_map("i", "0", "n", "1").element_id)
        b.add_assignment("A(i)", "2*A(i)")
        b.end_map()

    case(SPLIT, doubled)
    return b.move(), split[0]


def limits_expected(which, n, m, x):
    A = np.arange(SIZE, dtype=np.int64) + 10
    D = np.full(SIZE, -1.0)
    if which == MIN_CONDITION:
        A[0] = 1 if n > INT64_MIN else A[0]
        A[1] = 1 if n == INT64_MIN else A[1]
    if which == MAX_CONDITION:
        A[0] = 1 if n < INT64_MAX else A[0]
        A[1] = 1 if n == INT64_MAX else A[1]
    if which == MIN_COEFFICIENT and INT64_MIN * m + INT64_MAX < 0:
        A[0] = 1
    if which in (MAX_BOUND, MIN_BOUND):
        A[:n] = np.arange(n)
    if which == CONSTANTS:
        A[0], A[1], D[0], D[1] = INT64_MIN, INT64_MAX, float(INT64_MIN), float(INT64_MAX)
    if which == REALS:
        A[0] = 1 if x < 0.5 else A[0]
        D[:n] = np.where(np.arange(n) < x, 1.0, -1.0)
    if which == SPLIT:
        A[:n] *= 2
    return A, D


LIMIT_CALLS = [(MIN_CONDITION, n, 0, 0.0) for n in (5, INT64_MIN, INT64_MAX, INT64_MIN + 1)] + \
    [(MAX_CONDITION, n, 0, 0.0) for n in (5, INT64_MIN, INT64_MAX, INT64_MAX - 1)] + \
    [(MIN_COEFFICIENT, 0, m, 0.0) for m in (0, 1)] + \
    [(which, n, 0, 0.0) for which in (MAX_BOUND, MIN_BOUND, SPLIT) for n in (0, 1, 5, SIZE)] + \
    [(CONSTANTS, 0, 0, 0.0)] + \
    [(REALS, n, 0, x) for n in (0, 5) for x in (-1.0, 0.25, 0.5, 2.0, 2.5, 3.0)]


def test_64_bit_limits_compile_to_what_they_say(tmp_path, capfd):
    program, split_map = limits_kernels()
    loops_before = len(krel.AnalysisManager(program).loop_analysis().loops())
    # A cut at -2^63 leaves the first part empty; read as 2^63, both parts would run every iteration.
    split = {"transformation_type": "LoopSplit", "parameters": {"split_point": "-9223372036854775808"},
             "subgraph": {"0": {"element_id": split_map}}}
    krel.Replayer().apply(krel.StructuredKRELBuilder(program), krel.AnalysisManager(program), json.dumps([split]))
    assert len(krel.AnalysisManager(program).loop_analysis().loops()) == loops_before + 1
    # A replayed parameter is a text from another hand too.
    split["parameters"]["split_point"] = "n ^ 2"
    with pytest.raises(krel.InvalidTransformationDescriptionException,
                       match="^" + re.escape(f"LoopSplit: split_point {XOR}") + "$"):
        krel.Replayer().apply(krel.StructuredKRELBuilder(program), krel.AnalysisManager(program),
                              json.dumps([split]))
    program.validate()
    capfd.readouterr()
    with compiled(program, tmp_path, "sequential") as library:
        # Nor does the compiler say a word of the limits as they are printed.
        assert capfd.readouterr().err == ""
        entry = library.entry(program)
        for which, n, m, x in LIMIT_CALLS:
            A = np.arange(SIZE, dtype=np.int64) + 10
            D = np.full(SIZE, -1.0)
            entry(which, n, m, x, A, D)
            expected_A, expected_D = limits_expected(which, n, m, x)
            message = f"which={which} n={n} m={m} x={x}"
            np.testing.assert_array_equal(A, expected_A, err_msg=message)
            np.testing.assert_array_equal(D, expected_D, err_msg=message)
