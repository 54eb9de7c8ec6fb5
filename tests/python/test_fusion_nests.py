"""Producer and consumer nests as a new user hands them over, taken through the README's order (expand,
simplify, normalize, schedule) and compiled once: a copy of an 8 x 8 array, then an accumulation of the
rows of another into it with a For between the consumer's maps. Loop fusion by access may fuse such a
pair only where every loop of both nests keeps its range; the copy must never land in front of the For
without its inner map. The nests come as row-major offsets into pointers and as pointers to rows, with
loop variables distinct, shared and swapped between the nests, with three maps and with two For loops;
every one must give NumPy's result and write nothing past its rows."""

import ctypes

import numpy as np

from vexo import _krel as krel
from krel_testing.loaded_library import compiled
from krel_testing.statements import add_statement

TF = krel.TaskletCode
INT64 = krel.Scalar(krel.PrimitiveType.Int64)
DOUBLE = krel.Scalar(krel.PrimitiveType.Double)
ARRAY = krel.Pointer(DOUBLE)
ROWS = krel.Pointer(krel.Array(DOUBLE, "8"))
# Ten rows of eight: the nests index the first eight, the last two catch a stray write.
ELEMENTS = 80
FLAT, TWO_D = ("A", "B", "C"), ("P", "Q", "R")


def nests():
    """nests(which, A, B, C, P, Q, R): case `which` of the list below."""
    b = krel.StructuredKRELBuilder("nests")
    b.add_container("which", INT64, True)
    for name in FLAT:
        b.add_container(name, ARRAY, True)
    for name in TWO_D:
        b.add_container(name, ROWS, True)
    for name in ("i", "j", "l", "k", "k2", "i0", "j0", "l0"):
        b.add_container(name, INT64)

    def loops(*headers):
        for kind, var, end in headers:
            (b.begin_map if kind == "map" else b.begin_for)(var, "0", end, "1")

    def close(*headers):
        for kind, _, _ in reversed(headers):
            (b.end_map if kind == "map" else b.end_for)()

    def nest(headers, code, inputs, out, index):
        loops(*headers)
        add_statement(b, code, inputs, out, index)
        close(*headers)

    def pair(producer, consumer, out, copied, added, at, at0, added_at):
        """The producer nest sets out[at] = copied[at]; the consumer nest adds added[added_at] to out[at0]."""
        nest(producer, TF.assign, [(copied, at)], out, at)
        nest(consumer, TF.fp_add, [(out, at0), (added, added_at)], out, at0)

    rows = [("map", "i", "8"), ("map", "j", "8")]

    def accumulation(i, j):
        return [("map", i, "8"), ("for", "k", "8"), ("map", j, "8")]

    cases = [
        # The pair first met: map, map; map, For, map over offsets i*8 + j.
        lambda: pair(rows, accumulation("i0", "j0"), "C", "A", "B", "i*8 + j", "i0*8 + j0", "k*8 + j0"),
        lambda: pair(rows, accumulation("i0", "j0"), "R", "P", "Q", "i, j", "i0, j0", "k, j0"),
        lambda: pair(rows, accumulation("j", "i"), "C", "A", "B", "i*8 + j", "j*8 + i", "k*8 + i"),
        lambda: pair(rows, accumulation("i", "j"), "C", "A", "B", "i*8 + j", "i*8 + j", "k*8 + j"),
        lambda: pair([("map", "i", "4"), ("map", "j", "4"), ("map", "l", "4")],
                     [("map", "i0", "4"), ("for", "k", "4"), ("map", "j0", "4"), ("map", "l0", "4")],
                     "C", "A", "B", "i*16 + j*4 + l", "i0*16 + j0*4 + l0", "k*16 + j0*4 + l0"),
        lambda: pair(rows, [("map", "i0", "8"), ("for", "k", "4"), ("for", "k2", "2"), ("map", "j0", "8")],
                     "C", "A", "B", "i*8 + j", "i0*8 + j0", "(2*k + k2)*8 + j0"),
        # A row sum accumulated into a copy, which fusion may place in front of the For.
        lambda: pair([("map", "i", "8")], [("map", "i0", "8"), ("for", "k", "8")], "C", "A", "B", "i", "i0",
                     "i0*8 + k"),
    ]
    for which, case in enumerate(cases):
        b.begin_if(f"which == {which}")
        case()
        b.end_if()
    program = b.move()
    program.validate()
    return program, len(cases)


def expected(which, arrays):
    out = {name: value.copy() for name, value in arrays.items()}
    if which == 1:
        p, q = (arrays[name][:64].reshape(8, 8) for name in "PQ")
        out["R"][:64] = (p + q.sum(axis=0)).ravel()
    elif which == 6:
        out["C"][:8] = arrays["A"][:8] + arrays["B"][:64].reshape(8, 8).sum(axis=1)
    elif which == 4:
        a, b = (arrays[name][:64].reshape(4, 16) for name in "AB")
        out["C"][:64] = (a + b.sum(axis=0)).ravel()
    else:
        a, b = (arrays[name][:64].reshape(8, 8) for name in "AB")
        out["C"][:64] = (a + b.sum(axis=0)).ravel()
    return out


def test_every_nest_gives_numpys_result_through_the_front_end_order(tmp_path):
    program, count = nests()
    program.expand()
    program.simplify()
    program.normalize()
    program.schedule("sequential", "")
    program.validate()
    rng = np.random.default_rng(146)
    with compiled(program, tmp_path, "sequential") as library:
        entry = library.function("nests", [ctypes.c_int64] + [ctypes.c_void_p] * 6)
        for which in range(count):
            arrays = {name: rng.uniform(-2, 2, ELEMENTS) for name in FLAT + TWO_D}
            got = {name: value.copy() for name, value in arrays.items()}
            entry(which, *[ctypes.c_void_p(got[name].ctypes.data) for name in FLAT + TWO_D])
            want = expected(which, arrays)
            for name in FLAT + TWO_D:
                np.testing.assert_allclose(got[name], want[name], rtol=1e-12, err_msg=f"case {which}, {name}")
