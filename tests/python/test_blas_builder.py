"""The dot product from Python: `add_dot` builds a CBLAS-dispatched DOT node; the same nodes read back
with the empty implementation type are lowered into loops. One compiled library holds every case of both
routes, run on NumPy arrays against np.dot. Refusals of `add_dot` leave the IR exactly as it was."""
import json
from pathlib import Path

import numpy as np
import pytest

from vexo import _krel as krel

from krel_testing.library_nodes import library_node_entries, with_implementation_types
from krel_testing.loaded_library import LoadedLibrary
# The backend fixture sets the compiler that the compile tests use.
from test_compile import backend  # noqa: F401

INT64 = krel.Scalar(krel.PrimitiveType.Int64)
DOUBLE = krel.Scalar(krel.PrimitiveType.Double)
FLOAT = krel.Scalar(krel.PrimitiveType.Float)
DTYPES = {"d": np.float64, "s": np.float32}

# (precision, X, Y, count, incx, incy, x_subset, y_subset), each computed through CBLAS and through the
# expansion. Counts are the argument n; every vector holds 3n + 3 elements.
CASES = [
    ("d", "xd", "yd", "n", "1", "1", [], []),
    ("s", "xs", "ys", "n", "1", "1", [], []),
    ("d", "xd", "yd", "n", "2", "3", [], []),
    ("s", "xs", "ys", "n", "3", "2", [], []),
    ("d", "xd", "yd", "n", "1", "1", ["1"], ["n + 2"]),
    ("d", "xd", "xd", "n", "1", "1", [], []),
    ("s", "xs", "ys", "n - 1", "1", "1", [], ["1"]),
    # A negative stride walks its vector from the end, as CBLAS does.
    ("d", "xd", "yd", "n", "-2", "1", [], []),
    ("s", "xs", "ys", "n", "1", "-3", [], ["1"]),
]
ROUTES = ("BLAS", "")


def reference(case, arrays, n):
    precision, x, y, count, incx, incy, x_subset, y_subset = case
    env = {"n": n}
    count, incx, incy = (eval(text, {}, env) for text in (count, incx, incy))
    x_start = eval(x_subset[0], {}, env) if x_subset else 0
    y_start = eval(y_subset[0], {}, env) if y_subset else 0
    count = max(count, 0)
    xv = arrays[x][x_start:][::abs(incx)][:count][::1 if incx >= 0 else -1]
    yv = arrays[y][y_start:][::abs(incy)][:count][::1 if incy >= 0 else -1]
    return np.dot(xv, yv), np.dot(np.abs(xv), np.abs(yv))


def dot_program(name="dot_cases"):
    """dot_cases(n, xd, yd, xs, ys, res_d, res_s): res_<p>[k] = the k-th dot product of its precision,
    the cases of CASES once for each route, CBLAS first."""
    builder = krel.StructuredKRELBuilder(name)
    builder.add_container("n", INT64, True)
    for prefix, scalar in (("d", DOUBLE), ("s", FLOAT)):
        builder.add_container("x" + prefix, krel.Pointer(scalar), True)
        builder.add_container("y" + prefix, krel.Pointer(scalar), True)
    builder.add_container("res_d", krel.Pointer(DOUBLE), True)
    builder.add_container("res_s", krel.Pointer(FLOAT), True)
    slots = {"d": 0, "s": 0}
    placed = []
    for route in ROUTES:
        for case in CASES:
            precision, x, y, count, incx, incy, x_subset, y_subset = case
            result = f"r{len(placed)}"
            builder.add_container(result, DOUBLE if precision == "d" else FLOAT)
            builder.add_dot(x, y, result, count, incx, incy, x_subset, y_subset)
            builder.add_assignment(f"res_{precision}({slots[precision]})", result)
            placed.append((route, case, slots[precision]))
            slots[precision] += 1
    return builder.move(), placed, slots


def dot_nodes(document):
    return library_node_entries(document, "DOT")


def test_both_routes_compute_what_np_dot_computes(backend, tmp_path):
    program, placed, slots = dot_program()
    assert [node["implementation_type"] for node in dot_nodes(json.loads(program.to_json()))] == ["BLAS"] * len(placed)
    program = with_implementation_types(program, "DOT", [route for route, _, _ in placed])
    program.expand()
    program.validate()
    # The expansion lowered exactly its half; the CBLAS nodes stay for their dispatcher.
    assert [node["implementation_type"] for node in dot_nodes(json.loads(program.to_json()))] == ["BLAS"] * len(CASES)
    path = program._compile(str(tmp_path), "sequential")
    sources = list(Path(tmp_path).glob("*.cpp"))
    assert len(sources) == 1
    assert sources[0].read_text().count("#include <cblas.h>") == 1

    rng = np.random.default_rng(7)
    with LoadedLibrary(path) as library:
        entry = library.entry(program)
        for n in (0, 1, 2, 100_003):
            arrays = {}
            for prefix, dtype in DTYPES.items():
                arrays["x" + prefix] = rng.uniform(-1.0, 1.0, 3 * n + 3).astype(dtype)
                arrays["y" + prefix] = rng.uniform(-1.0, 1.0, 3 * n + 3).astype(dtype)
            # A sentinel that neither route may add to.
            results = {p: np.full(slots[p], 7.0, dtype=dtype) for p, dtype in DTYPES.items()}
            entry(n, arrays["xd"], arrays["yd"], arrays["xs"], arrays["ys"], results["d"], results["s"])
            for route, case, slot in placed:
                expected, magnitude = reference(case, arrays, n)
                got = results[case[0]][slot]
                # Both routes may sum in any order; single precision loses more on the way.
                tolerance = (1e-12 if case[0] == "d" else 1e-4) * (magnitude + 1.0)
                assert abs(float(got) - float(expected)) <= tolerance, (route or "expansion", case, n, got, expected)


def base_builder():
    builder = krel.StructuredKRELBuilder("refusals")
    for name, type_ in (("n", INT64), ("xd", krel.Pointer(DOUBLE)), ("xs", krel.Pointer(FLOAT)),
                        ("xi", krel.Pointer(INT64)), ("xo", krel.Pointer()), ("rd", DOUBLE), ("rs", FLOAT),
                        ("ri", INT64)):
        builder.add_container(name, type_, name in ("n", "xd", "xs", "xi", "xo"))
    builder.add_block()
    return builder


@pytest.mark.parametrize("args, message", [
    (("xi", "xi", "ri", "n", "1", "1"), "result ri must be a Float or Double scalar"),
    (("xd", "xd", "ri", "n", "1", "1"), "result ri must be a Float or Double scalar"),
    (("xs", "xs", "rd", "n", "1", "1"), "xs must be a pointer to Double like the result rd"),
    (("xd", "xs", "rd", "n", "1", "1"), "xs must be a pointer to Double"),
    (("xi", "xi", "rd", "n", "1", "1"), "xi must be a pointer to Double"),
    (("xo", "xd", "rd", "n", "1", "1"), "xo must be a pointer to Double"),
    (("rd", "xd", "rd", "n", "1", "1"), "rd must be a pointer"),
    (("xd", "xd", "xd", "n", "1", "1"), "result xd must be a Float or Double scalar"),
    (("xd", "nope", "rd", "n", "1", "1"), "Type: Container nope not found"),
    (("xd", "xd", "nope", "n", "1", "1"), "Type: Container nope not found"),
    (("xd", "xd", "rd", "n +", "1", "1"), ""),
    (("xd", "xd", "rd", "n", "1", "(2"), ""),
    (("xd", "xd", "rd", "n", "1", "1", ["0", "1"]), ""),
    (("xd", "xd", "rd", "n", "1", "1", [], ["1 +"]), ""),
])
def test_refusals_leave_the_ir_unchanged(args, message):
    expected = base_builder().move().to_json()
    builder = base_builder()
    with pytest.raises(RuntimeError, match=message):
        builder.add_dot(*args)
    assert builder.move().to_json() == expected


def test_add_dot_places_a_view_block_and_a_cblas_node():
    builder = base_builder()
    builder.add_container("r2", DOUBLE)
    builder.add_dot("xd", "xd", "rd", "n", "2", "1")
    builder.add_dot("xd", "xd", "r2", "n", "1", "1", ["3"])
    program = builder.move()
    program.validate()
    document = json.loads(program.to_json())
    blocks = document["root"]["children"]
    # The block of base_builder, then a view block and a dot block per call; the first view stays empty.
    assert len(blocks) == 5
    assert blocks[1]["dataflow"]["nodes"] == []
    assert sorted(node["data"] for node in blocks[3]["dataflow"]["nodes"]) == ["xd", "xd_view_0"]
    assert [edge["dst_conn"] for edge in blocks[3]["dataflow"]["edges"]] == ["ref"]
    first, second = dot_nodes(document)
    assert (first["precision"], first["incx"], first["n"]) == (ord("d"), "2", "n")
    assert first["implementation_type"] == "BLAS"
    # x · x: one access node feeds both inputs.
    assert sorted(node.get("data", "") for node in blocks[2]["dataflow"]["nodes"]) == ["", "rd", "xd"]
    assert program.exists("xd_view_0")
    assert second["code"] == "DOT"
