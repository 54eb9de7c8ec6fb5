"""Tensor operations whose result lies in the container of an operand, as a NumPy front end emits them
(z *= 0.5, np.add(a, b, out=a), x[...] = x.T, z[1:] = np.exp(z[:-1])): one program holds every case
side by side, is expanded and compiled once for "sequential" and once for "openmp" (outermost maps
"CPU_PARALLEL"), and must compute what NumPy computes, whose rule is that every operand is read before
anything is written. Then which views take a temporary copy when the program is expanded, and the
reductions that validation refuses."""
import json
import re

import numpy as np
import pytest

from vexo import _krel as krel

from krel_testing.library_nodes import json_entries
from krel_testing.loaded_library import LoadedLibrary
from test_compile import backend  # noqa: F401
from test_tensor_builder import Statement, build, dense, parallel_outer_loops, scalar, softmax, view_of, zero_d


def cases(rng):
    f64 = lambda *shape: rng.uniform(-2.0, 2.0, shape)  # noqa: E731
    S = []

    def scale(b, n, a):  # z *= 0.5
        t = dense(a["z"])
        b.add_elementwise_op("mul", n("z"), t, "0.5", zero_d(np.float64), n("z"), t)
    S.append(Statement("scale", {"z": f64(3, 4)}, scale, lambda a: {"z": a["z"] * 0.5}))

    def double(b, n, a):  # z = z + z
        t = dense(a["z"])
        b.add_elementwise_op("add", n("z"), t, n("z"), t, n("z"), t)
    S.append(Statement("z+z", {"z": f64(7)}, double, lambda a: {"z": a["z"] + a["z"]}))

    def add_into(out):
        def emit(b, n, a):  # np.add(a, b, out=a) or out=b
            t = dense(a["a"])
            b.add_elementwise_op("add", n("a"), t, n("b"), t, n(out), t)
        return Statement(f"add out={out}", {"a": f64(2, 5), "b": f64(2, 5)}, emit, lambda a: {out: a["a"] + a["b"]})
    S += [add_into("a"), add_into("b")]

    def absolute(b, n, a):  # np.abs(z, out=z)
        b.add_elementwise_unary_op("abs", n("z"), dense(a["z"]), n("z"), dense(a["z"]))
    S.append(Statement("abs", {"z": f64(9)}, absolute, lambda a: {"z": np.abs(a["z"])}))

    def cast(b, n, a):  # np.copyto(z.view(np.float32), z): Int32 elements read, Float ones written over them
        z = a["z"]
        b.add_cast_op(n("z"), dense(z), n("z"), krel.Tensor(scalar(np.float32), [str(k) for k in z.shape]))
    S.append(Statement("cast", {"z": rng.integers(-50, 50, 6).astype(np.int32)}, cast,
                       lambda a: {"z": a["z"].astype(np.float32).view(np.int32)}))

    def shifted(direction):
        def emit(b, n, a):  # z[1:] = np.exp(z[:-1]), or z[:-1] = np.exp(z[1:])
            z = a["z"]
            source, target = (z[:-1], z[1:]) if direction == "right" else (z[1:], z[:-1])
            b.add_elementwise_unary_op("exp", n("z"), view_of(z, source), n("z"), view_of(z, target))

        def expect(a):
            z = a["z"].copy()
            if direction == "right":
                z[1:] = np.exp(z[:-1])
            else:
                z[:-1] = np.exp(z[1:])
            return {"z": z}
        return Statement(f"exp shifted {direction}", {"z": f64(8)}, emit, expect)
    S += [shifted("right"), shifted("left")]

    def transpose(b, n, a):  # x[...] = x.T
        x = a["x"]
        b.add_copy_op(n("x"), view_of(x, x.T), n("x"), dense(x))
    S.append(Statement("x = x.T", {"x": f64(5, 5)}, transpose, lambda a: {"x": a["x"].T.copy()}))

    def row_added(b, n, a):  # x += x[0]
        x = a["x"]
        row = krel.Tensor(scalar(x.dtype), [str(k) for k in x.shape], ["0", "1"], "0")
        b.add_elementwise_op("add", n("x"), dense(x), n("x"), row, n("x"), dense(x))
    S.append(Statement("x += x[0]", {"x": f64(4, 3)}, row_added, lambda a: {"x": a["x"] + a["x"][0]}))

    def broadcast_row(b, n, a):  # x[...] = np.broadcast_to(x[2], x.shape)
        x = a["x"]
        b.add_broadcast_op(n("x"), view_of(x, x[2]), n("x"), dense(x), ["3"], ["4", "3"])
    S.append(Statement("broadcast x[2]", {"x": f64(4, 3)}, broadcast_row,
                       lambda a: {"x": np.broadcast_to(a["x"][2], (4, 3)).copy()}))

    def gather(b, n, a):  # i[...] = x[i]
        i = a["i"]
        b.add_index_op(n("x"), dense(a["x"]), [n("i")], [dense(i)], n("i"), dense(i), 0)
    S.append(Statement("i = x[i]", {"x": rng.integers(0, 6, 6).astype(np.int64),
                                     "i": np.array([5, 0, 3, 3, 1], np.int64)}, gather,
                       lambda a: {"i": a["x"][a["i"]]}))

    def slice_(b, n, a):  # z[:4] = z[1::2]
        z = a["z"]
        b.add_slice_op(n("z"), dense(z), n("z"), view_of(z, z[:4]), 0, 1, 8, 2)
    S.append(Statement("z[:4] = z[1::2]", {"z": f64(8)}, slice_,
                       lambda a: {"z": np.concatenate([a["z"][1::2], a["z"][4:]])}))

    def roll(b, n, a):  # z[...] = np.concatenate([z[2:], z[:2]])
        z = a["z"]
        b.add_concat_op([n("z"), n("z")], [view_of(z, z[2:]), view_of(z, z[:2])], n("z"), dense(z), 0)
    S.append(Statement("roll", {"z": f64(7)}, roll, lambda a: {"z": np.roll(a["z"], -2)}))

    def where(b, n, a):  # z[...] = np.where(m, z[::-1], z)
        z = a["z"]
        b.add_conditional_copy_op(n("m"), dense(a["m"]), n("z"), view_of(z, z[::-1]), "0.0", zero_d(np.float64),
                                  n("z"), dense(z))
    S.append(Statement("where", {"m": rng.integers(0, 2, 6).astype(np.bool_), "z": f64(6)}, where,
                       lambda a: {"z": np.where(a["m"], a["z"][::-1], 0.0)}))

    def fma(b, n, a):  # p = p * q + p
        t = dense(a["p"])
        b.add_elementwise_tasklet_op(krel.TaskletCode.fp_fma, [n("p"), n("q"), n("p")], [t, t, t], n("p"), t)
        b.add_elementwise_cmath_op(krel.CMathFunction.atan2, n("q"), t, n("p"), t, n("q"), t)
    S.append(Statement("fma, atan2", {"p": f64(2, 3), "q": f64(2, 3)}, fma,
                       lambda a: {"p": a["p"] * a["q"] + a["p"], "q": np.arctan2(a["q"], a["p"] * a["q"] + a["p"])}))

    def softmax_rows(b, n, a):
        t = dense(a["x"])
        b.add_reduce_op("softmax", n("x"), t, n("x"), t, [-1], False)
    S.append(Statement("softmax", {"x": f64(3, 5)}, softmax_rows, lambda a: {"x": softmax(a["x"], -1, False)}))

    def deviation_into_column(b, n, a):  # x[:, 0] = np.std(x, axis=1)
        x = a["x"]
        b.add_reduce_op("std", n("x"), dense(x), n("x"), view_of(x, x[:, 0]), [1], False)

    def std_expect(a):
        x = a["x"].copy()
        x[:, 0] = np.std(a["x"], axis=1)
        return {"x": x}
    S.append(Statement("std into column", {"x": f64(3, 4)}, deviation_into_column, std_expect))

    def product(b, n, a):  # a = a @ b
        t = dense(a["a"])
        b.add_matmul_op(n("a"), t, n("b"), t, n("a"), t)
    S.append(Statement("a = a @ b", {"a": f64(4, 4), "b": f64(4, 4)}, product, lambda a: {"a": a["a"] @ a["b"]}))
    return S


@pytest.mark.parametrize("target", ["sequential", "openmp"])
def test_in_place_and_overlapping_operations_compute_what_numpy_computes(backend, tmp_path, target):
    statement_list = cases(np.random.default_rng(11))
    expected = [s.expect({name: array.copy() for name, array in s.arrays.items()}) for s in statement_list]
    program, arguments = build(statement_list)
    program.validate()
    program.expand()
    program.validate()
    if target == "openmp":
        program = parallel_outer_loops(program)
        program.validate()
    with LoadedLibrary(program._compile(str(tmp_path), target)) as library:
        library.entry(program)(*arguments)
    for statement, values in zip(statement_list, expected):
        for name, value in values.items():
            got = statement.arrays[name]
            if got.dtype.kind in "biu":
                np.testing.assert_array_equal(got, value, err_msg=statement.name)
            else:
                np.testing.assert_allclose(got, value, rtol=1e-12, atol=1e-12, err_msg=statement.name)


# ---- Which views take a copy ----------------------------------------------------------------------

DOUBLE = krel.Scalar(krel.PrimitiveType.Double)


def vector(extent, offset="0", stride="1"):
    return krel.Tensor(DOUBLE, [extent], [stride], offset)


def copies_after_expand(emit):
    """The pointer containers that expanding the program of emit(b) adds, and the Malloc nodes in it."""
    b = krel.StructuredKRELBuilder("copies")
    b.add_container("z", krel.Pointer(DOUBLE), True)
    for name in ("n", "m"):
        b.add_container(name, krel.Scalar(krel.PrimitiveType.Int64), True)
    emit(b)
    program = b.move()
    program.validate()
    before = set(json.loads(program.to_json())["containers"])
    program.expand()
    program.validate()
    document = json.loads(program.to_json())
    # The matrix product's pointers into its operands are named "<operand>_ref".
    added = sorted(name for name, t in document["containers"].items()
                   if name not in before and t["type"] == "pointer" and not re.search("_ref[0-9]*$", name))
    mallocs = json_entries(document, lambda v: v.get("code") == "Malloc")
    return added, len(mallocs)


def double_into(target, source):
    return lambda b: b.add_elementwise_op("mul", "z", source, "2.0", krel.Tensor(DOUBLE, []), "z", target)


@pytest.mark.parametrize("emit, copies", [
    # The same view: element by element, no copy.
    (double_into(vector("8"), vector("8")), []),
    (lambda b: b.add_elementwise_unary_op("exp", "z", vector("n", "m"), "z", vector("n", "m")), []),
    # z[:4] = z[4:] * 2 and z[:n] = z[n:2n] * 2 are apart.
    (double_into(vector("4"), vector("4", "4")), []),
    (double_into(vector("n"), vector("n", "n")), []),
    # z[4:] = z[:4][::-1] * 2: apart with a negative stride too.
    (double_into(vector("4", "4"), vector("4", "3", "-1")), []),
    # z[1:] = z[:-1] * 2 overlaps; so does the reversed z[::-1], and z[:n] against z[m:m+n], unknown.
    (double_into(vector("7", "1"), vector("7")), ["_z_copy"]),
    (double_into(vector("8"), vector("8", "7", "-1")), ["_z_copy"]),
    (double_into(vector("n"), vector("n", "m")), ["_z_copy"]),
    # A stride of unknown sign.
    (double_into(vector("4"), vector("4", "4", "m")), ["_z_copy"]),
    # The copy of a square matrix into its transpose, and a matrix product into an operand.
    (lambda b: b.add_copy_op("z", krel.Tensor(DOUBLE, ["3", "3"], ["1", "3"], "0"), "z",
                             krel.Tensor(DOUBLE, ["3", "3"])), ["_z_copy"]),
    (lambda b: b.add_matmul_op("z", krel.Tensor(DOUBLE, ["3", "3"]), "z", krel.Tensor(DOUBLE, ["3", "3"], [], "9"),
                               "z", krel.Tensor(DOUBLE, ["3", "3"], [], "9")), ["_z_copy"]),
])
def test_only_views_that_may_overlap_the_result_take_a_copy(emit, copies):
    added, mallocs = copies_after_expand(emit)
    # find_new_name numbers the buffer: "_z_copy0".
    assert [name.rstrip("0123456789") for name in added] == copies
    assert mallocs == len(copies)


def test_one_view_read_twice_is_copied_once():
    added, _ = copies_after_expand(lambda b: b.add_elementwise_op("add", "z", vector("8", "7", "-1"), "z",
                                                                  vector("8", "7", "-1"), "z", vector("8")))
    assert len(added) == 1


# ---- What validation refuses, and what it keeps -----------------------------------------------------

MATRIX = krel.Tensor(DOUBLE, ["4", "6"])
COLUMN = krel.Tensor(DOUBLE, ["4"], ["6"], "0")   # x[:, 0]
ROW = krel.Tensor(DOUBLE, ["6"], ["1"], "0")      # x[0]
LAST_ROW = krel.Tensor(DOUBLE, ["6"], ["1"], "24")  # past x: apart from it


def reduction_program(op, output_type, axes, keepdims=False):
    b = krel.StructuredKRELBuilder("reduce")
    b.add_container("x", krel.Pointer(DOUBLE), True)
    b.add_reduce_op(op, "x", MATRIX, "x", output_type, axes, keepdims)
    return b.move()


@pytest.mark.parametrize("op, output_type, axes, keepdims, code", [
    ("sum", COLUMN, [1], False, "ml::Sum"),
    ("max", ROW, [0], False, "ml::Max"),
    ("min", krel.Tensor(DOUBLE, ["1", "6"]), [0], True, "ml::Min"),
    ("mean", COLUMN, [-1], False, "ml::Mean"),
])
def test_a_reduction_into_the_tensor_it_reduces_is_refused(op, output_type, axes, keepdims, code):
    message = (f"On libNode #\\d+: {code} writes its result Y over its input X in the container x, before it "
               "has read X; reduce into another container")
    with pytest.raises(RuntimeError, match=message):
        reduction_program(op, output_type, axes, keepdims).validate()
    # An expansion of the unvalidated program refuses it as well, before it changes anything.
    program = reduction_program(op, output_type, axes, keepdims)
    document = program.to_json()
    with pytest.raises(RuntimeError, match=message):
        program.expand()
    assert program.to_json() == document


@pytest.mark.parametrize("op, output_type, axes", [
    ("sum", LAST_ROW, [0]),          # apart from its input
    ("std", COLUMN, [1]),            # reads all of X into temporaries first
    ("softmax", MATRIX, [-1]),
])
def test_a_reduction_that_reads_its_input_first_or_lies_apart_is_kept(op, output_type, axes):
    reduction_program(op, output_type, axes).validate()


@pytest.mark.parametrize("wrong, message", [
    (krel.Tensor(krel.Scalar(krel.PrimitiveType.Float), ["4"]),
     "TensorNode: All input memlets must have the same primitive type. Found Float and Double"),
    (vector("5"), "On libNode #\\d+: input A tensor shape must match shape: Given: 4 Expected shape: 5"),
])
def test_a_shared_access_node_hides_no_type_or_shape_mismatch(wrong, message):
    def refusal(result):
        b = krel.StructuredKRELBuilder("mismatch")
        for name in ("z", "y"):
            b.add_container(name, krel.Pointer(DOUBLE), True)
        b.add_elementwise_op("add", "z", vector("4"), "z", vector("4"), result, wrong)
        with pytest.raises(RuntimeError, match=message) as refused:
            b.move().validate()
        return str(refused.value)
    # The result z reads the operands' access node; the result y has one of its own.
    assert refusal("z") == refusal("y")
