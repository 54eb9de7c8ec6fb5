"""Loops that share their variable's name, the shape a front end hands over (each statement a map over i):
a loop variable is local to its loop, so map fusion, fusion by access and the pipelines that fuse loops
treat such pairs as they treat pairs over i and j. One program holds every case, each behind a block that
keeps its loops apart from the next case's; it is compiled untouched, after `simplify` and after
`normalize` (three compiler runs), and every version must give NumPy's results. MapFusion from Python
fuses the pair over one name, and refuses (leaving the JSON as it was) where the producer does not write
what the consumer reads."""

import json

import numpy as np
import pytest

from vexo import _krel as krel
from krel_testing.loaded_library import LoadedLibrary
from krel_testing.statements import add_statement
from test_compile import backend  # noqa: F401

TF = krel.TaskletCode
INT64 = krel.Scalar(krel.PrimitiveType.Int64)
DOUBLE = krel.Scalar(krel.PrimitiveType.Double)
ARRAY = krel.Pointer(DOUBLE)
N, M = 7, 5
# name: elements; every array is an argument.
ARRAYS = {"A": N + 1, "B": N, "C": N, "D": N + 1, "E": N, "F": N, "G": N, "P": N * M, "Q": N * M,
          "R": N * M, "X": N, "Y": N, "Z": N, "marks": 5}


def a_map(b, var, bound, body):
    b.begin_map(var, "0", bound, "1")
    body()
    b.end_map()


def build(name="shared_names"):
    """The cases in order, each followed by marks[k] = A[k]: a block no loop fuses across."""
    b = krel.StructuredKRELBuilder(name)
    b.add_container("n", INT64, True)
    b.add_container("m", INT64, True)
    for array in ARRAYS:
        b.add_container(array, ARRAY, True)
    for var in ("i", "j"):
        b.add_container(var, INT64)
    two = ("2.0", None)

    def separate(k):
        add_statement(b, TF.assign, [("A", str(k))], "marks", str(k))

    maps = {}
    # The pair of the front end: B = A * 2, C = B + A, both over i.
    maps["pair"] = [b.begin_map("i", "0", "n", "1")]
    add_statement(b, TF.fp_mul, [("A", "i"), two], "B", "i", DOUBLE)
    b.end_map()
    maps["pair"].append(b.begin_map("i", "0", "n", "1"))
    add_statement(b, TF.fp_add, [("B", "i"), ("A", "i")], "C", "i")
    b.end_map()
    separate(0)
    # A shifted read of a wider producer: E = D[i] + D[i + 1].
    a_map(b, "i", "n + 1", lambda: add_statement(b, TF.fp_mul, [("A", "i"), ("A", "i")], "D", "i"))
    a_map(b, "i", "n", lambda: add_statement(b, TF.fp_add, [("D", "i"), ("D", "i + 1")], "E", "i"))
    separate(1)
    # Two two-dimensional nests over (i, j) each.
    a_map(b, "i", "n", lambda: a_map(b, "j", "m", lambda: add_statement(
        b, TF.fp_mul, [("A", "i"), ("Q", "i*m + j")], "P", "i*m + j")))
    a_map(b, "i", "n", lambda: a_map(b, "j", "m", lambda: add_statement(
        b, TF.fp_add, [("P", "i*m + j"), ("Q", "i*m + j")], "R", "i*m + j")))
    separate(2)
    # A pair over i and j, as before.
    a_map(b, "i", "n", lambda: add_statement(b, TF.fp_add, [("A", "i"), two], "F", "i", DOUBLE))
    a_map(b, "j", "n", lambda: add_statement(b, TF.fp_mul, [("F", "j"), ("F", "j")], "G", "j"))
    separate(3)
    # The three-map chain over one i: X = 3A, Y = X - A, Z = Y * X.
    a_map(b, "i", "n", lambda: add_statement(b, TF.fp_mul, [("A", "i"), ("3.0", None)], "X", "i", DOUBLE))
    a_map(b, "i", "n", lambda: add_statement(b, TF.fp_sub, [("X", "i"), ("A", "i")], "Y", "i"))
    a_map(b, "i", "n", lambda: add_statement(b, TF.fp_mul, [("Y", "i"), ("X", "i")], "Z", "i"))
    separate(4)
    program = b.move()
    program.validate()
    return program


def inputs(seed):
    rng = np.random.default_rng(seed)
    arrays = {name: np.full(size, -9.0) for name, size in ARRAYS.items()}
    arrays["A"] = rng.uniform(-2, 2, ARRAYS["A"])
    arrays["Q"] = rng.uniform(-2, 2, ARRAYS["Q"])
    return arrays


def expected(arrays):
    a, q = arrays["A"], arrays["Q"].reshape(N, M)
    out = {name: value.copy() for name, value in arrays.items()}
    out["B"] = a[:N] * 2
    out["C"] = out["B"] + a[:N]
    out["D"] = a * a
    out["E"] = out["D"][:N] + out["D"][1:]
    out["P"] = (a[:N, None] * q).ravel()
    out["R"] = out["P"] + q.ravel()
    out["F"] = a[:N] + 2
    out["G"] = out["F"] * out["F"]
    out["X"] = a[:N] * 3
    out["Y"] = out["X"] - a[:N]
    out["Z"] = out["Y"] * out["X"]
    out["marks"] = a[:5].copy()
    return out


def top_level_maps(program):
    return sum(1 for child in json.loads(program.to_json())["root"]["children"] if "indvar" in child)


def test_fused_and_unfused_forms_compute_what_numpy_computes(backend, tmp_path):
    untouched, simplified, normalized = build(), build(), build()
    simplified.simplify()
    normalized.normalize()
    for program in (simplified, normalized):
        program.validate()
    # Eleven top-level maps, two of them the nests' outer loops. Each pair over one domain becomes one map;
    # the shifted pair keeps its wider producer (the consumer reads registers).
    assert top_level_maps(untouched) == 11
    assert top_level_maps(simplified) == 6
    assert top_level_maps(normalized) == 6
    arrays = inputs(102)
    reference = expected(arrays)
    for label, program in (("untouched", untouched), ("simplify", simplified), ("normalize", normalized)):
        copies = {name: value.copy() for name, value in arrays.items()}
        with LoadedLibrary(program._compile(str(tmp_path / label), "sequential")) as library:
            library.entry(program)(N, M, *copies.values())
        for name, value in reference.items():
            np.testing.assert_allclose(copies[name], value, rtol=1e-13, err_msg=f"{label}: {name}")


def pair_over_i(shifted):
    """B = A[i] * A[i] over i < n, then C = B[i] (+ B[i + 1]) over i < n."""
    b = krel.StructuredKRELBuilder("pair")
    b.add_container("n", INT64, True)
    for array in "ABC":
        b.add_container(array, ARRAY, True)
    b.add_container("i", INT64)
    producer = b.begin_map("i", "0", "n", "1")
    add_statement(b, TF.fp_mul, [("A", "i"), ("A", "i")], "B", "i")
    b.end_map()
    consumer = b.begin_map("i", "0", "n", "1")
    add_statement(b, TF.fp_add, [("B", "i"), ("B", "i + 1" if shifted else "i")], "C", "i")
    b.end_map()
    return b, producer, consumer


@pytest.mark.parametrize("shifted", [False, True])
def test_map_fusion_from_python_fuses_a_pair_over_one_name_and_refuses_an_uncovered_read(shifted):
    b, producer, consumer = pair_over_i(shifted)
    fusion = krel.MapFusion(producer, consumer)
    applies = fusion.can_be_applied(b, krel.AnalysisManager(b))
    assert applies is not shifted
    if applies:
        fusion.apply(b, krel.AnalysisManager(b))
    program = b.move()
    program.validate()
    if shifted:
        # B[n] is read and never written: the program is the one built, to the byte.
        assert program.to_json() == pair_over_i(shifted)[0].move().to_json()
    else:
        # The producer stays; the consumer computes A[i] * A[i] itself and no longer reads B.
        consumer_json = json.loads(program.to_json())["root"]["children"][1]
        assert "B" not in accessed(consumer_json)
        assert "A" in accessed(consumer_json)


def accessed(value):
    """The containers of the access nodes in a JSON subtree."""
    if isinstance(value, dict):
        found = {value["data"]} if value.get("type") == "access_node" else set()
        return found.union(*(accessed(v) for v in value.values()))
    if isinstance(value, list):
        return set().union(*(accessed(v) for v in value))
    return set()
