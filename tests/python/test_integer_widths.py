"""Values of containers narrower than 64 bits or unsigned are what C makes of them (truncated, wrapped), on
every road: as built, after simplify and after normalize the same program computes the same results, and
the builder refuses a constant that such a container could not hold."""

import re

import numpy as np
import pytest

from vexo import _krel as krel
from krel_testing.loaded_library import compiled

P = krel.PrimitiveType
INT64 = krel.Scalar(P.Int64)
INT32 = krel.Scalar(P.Int32)
UINT64 = krel.Scalar(P.UInt64)

N, M = 5, 2**32 + 5


def decide(b, condition, slot):
    """R(slot) = 1 where the condition holds, else 2."""
    b.begin_if(condition)
    b.add_assignment(f"R({slot})", "1")
    b.end_if()
    b.begin_if(f"~({condition})")
    b.add_assignment(f"R({slot})", "2")
    b.end_if()


# (what, containers, statements, slot of R, expected) with n = 5 and m = 2**32 + 5: each writes R(slot).
WIDTHS = [
    ("Int32 copy of 2**32 + 5 is 5", {"s0": INT32},
     lambda b: (b.add_assignment("s0", "m"), decide(b, "s0 == m", 0)), 0, 2),
    ("Int32 copy of 2**32 + 5 read as a value", {"s1": INT32},
     lambda b: (b.add_assignment("s1", "m"), b.add_assignment("R(1)", "s1")), 1, 5),
    ("Int32 n + 2**31 - 1 wraps below 0", {"s2": INT32},
     lambda b: (b.add_assignment("s2", "n + 2147483647"), decide(b, "s2 < 0", 2)), 2, 1),
    # idiv(s3, 10**9) + 5 of the wrapped s3 = -2147483644 is 3 (of 2147483652 it would be 7).
    ("Int32 wrapped value in a subscript", {"s3": INT32},
     lambda b: (b.add_assignment("s3", "n + 2147483647"), b.add_assignment("R(idiv(s3, 1000000000) + 5)", "7")),
     3, 7),
    ("UInt64 n - 6 is huge", {"u0": UINT64},
     lambda b: (b.add_assignment("u0", "n - 6"), decide(b, "u0 > 100", 4)), 4, 1),
    ("UInt64 loop down to -1 runs no iteration", {"u1": UINT64},
     lambda b: (b.begin_for("u1", "n - 1", "-1", "-1"), b.add_assignment("R(6)", "R(6) + 1"), b.end_for()), 6, 0),
    ("Int32 constant in range and its copies", {"s4": INT32, "s5": INT32},
     lambda b: (b.add_assignment("s4", "-7"), b.add_assignment("s5", "s4"), b.add_assignment("R(7)", "s5 + n")),
     7, -2),
    ("Int64 copy of an Int32 keeps it", {"s6": INT32, "w": INT64},
     lambda b: (b.add_assignment("s6", "m"), b.add_assignment("w", "s6"), b.add_assignment("R(8)", "w")), 8, 5),
]


def widths_program():
    b = krel.StructuredKRELBuilder("widths")
    b.add_container("n", INT64, True)
    b.add_container("m", INT64, True)
    b.add_container("R", krel.Pointer(INT64), True)
    for _, containers, _, _, _ in WIDTHS:
        for name, type_ in containers.items():
            b.add_container(name, type_)
    for _, _, statements, _, _ in WIDTHS:
        statements(b)
    program = b.move()
    program.validate()
    return program


@pytest.mark.parametrize("road", ["as built", "simplify", "normalize", "simplify and normalize"])
def test_narrow_and_unsigned_values_are_what_c_makes_of_them_on_every_road(tmp_path, road):
    program = widths_program()
    if "simplify" in road:
        program.simplify()
    if "normalize" in road:
        program.normalize()
    program.validate()
    results = np.zeros(16, np.int64)
    with compiled(program, tmp_path, "sequential") as library:
        library.entry(program)(N, M, results)
    expected = np.zeros(16, np.int64)
    for _, _, _, slot, value in WIDTHS:
        expected[slot] = value
    for what, _, _, slot, _ in WIDTHS:
        assert results[slot] == expected[slot], f"{road}: {what}"
    np.testing.assert_array_equal(results, expected)


OUT_OF_RANGE = [
    ("add_assignment", INT32, "2147483648", "Unsupported assignment expression: 2147483648 (the number 2147483648 "
     "is outside the range of Scalar(Int32))"),
    ("add_assignment", INT32, "4294967296", "Unsupported assignment expression: 4294967296 (the number 4294967296 "
     "is outside the range of Scalar(Int32))"),
    ("add_assignment", INT32, "-2147483649", "Unsupported assignment expression: -2147483649 (the number "
     "-2147483649 is outside the range of Scalar(Int32))"),
    ("add_assignment", krel.Scalar(P.Int8), "128", "Unsupported assignment expression: 128 (the number 128 is "
     "outside the range of Scalar(Int8))"),
    ("add_assignment", krel.Scalar(P.UInt32), "4294967296", "Unsupported assignment expression: 4294967296 (the "
     "number 4294967296 is outside the range of Scalar(UInt32))"),
    ("add_assignments", INT32, "2147483648", 'Integer expression "2147483648" holds the integer 2147483648, which '
     "is outside the range of Scalar(Int32), the type of s"),
    ("add_assignments", krel.Scalar(P.Int16), "-32769", 'Integer expression "-32769" holds the integer -32769, '
     "which is outside the range of Scalar(Int16), the type of s"),
    ("add_assignments", UINT64, "-1", 'Integer expression "-1" holds the integer -1, which is outside the range '
     "of Scalar(UInt64), the type of s"),
]


@pytest.mark.parametrize("method, type_, value, message", OUT_OF_RANGE)
def test_constants_a_container_cannot_hold_are_refused(method, type_, value, message):
    b = krel.StructuredKRELBuilder("f")
    b.add_container("s", type_)
    with pytest.raises(RuntimeError if method == "add_assignment" else ValueError,
                       match="^" + re.escape(message) + "$"):
        getattr(b, method)("s", value)


@pytest.mark.parametrize("type_, value", [(INT32, "2147483647"), (INT32, "-2147483648"), (krel.Scalar(P.Int8), "-128"),
                                          (krel.Scalar(P.UInt32), "4294967295"), (UINT64, "9223372036854775807"),
                                          (INT64, "4294967296")])
def test_constants_within_range_are_taken(type_, value):
    for method in ("add_assignment", "add_assignments"):
        b = krel.StructuredKRELBuilder("f")
        b.add_container("s", type_)
        getattr(b, method)("s", value)
