"""A running value that a front end keeps in a scalar (sums, dot products, products, max, min, unsigned
max; Double, Float, Int64, UInt64; under a For or a Reduce, alone and in a time loop) and stores after
its walk over a column, followed by statements of the same iteration that read the scalar, the element it
was stored to or both, with one of them changed in between. normalize may give the running value the
element only where the two hold the same value at every such read; taken through the README's order, every
branch must compute what the statements compute one after another (a reference run here in Python), and
the shapes where the element still holds the scalar's value keep their reordered walk."""
import re

import numpy as np
import pytest

from vexo import _krel as krel
from krel_testing import in_readme_order, without_plain_copies
from krel_testing.loaded_library import compiled
from krel_testing.statements import add_statement

TF = krel.TaskletCode
TYPES = {"Double": np.float64, "Float": np.float32, "Int64": np.int64, "UInt64": np.uint64}
# Per type, the tasklets of the statements after the walk: add, sub, and a combination of two values.
OPS = {
    "Double": {"add": TF.fp_add, "sub": TF.fp_sub, "combine": TF.fp_mul},
    "Float": {"add": TF.fp_add, "sub": TF.fp_sub, "combine": TF.fp_mul},
    "Int64": {"add": TF.int_add, "sub": TF.int_sub, "combine": TF.int_smin},
    "UInt64": {"add": TF.int_add, "sub": TF.int_sub, "combine": TF.int_umin},
}
# The running value: the statement in the walk (acc = op(acc, B[r][i]), or acc += B[r][i] F[r]), the
# Reduce's operation, and how acc is set before the walk ("alpha", "0", or "element": the element stored).
RUNNING = {
    "sum": (TF.fp_add, "add", "alpha"),
    "dot": (TF.fp_fma, "add", "0"),
    "product": (TF.fp_mul, "mul", "alpha"),
    "int_sum": (TF.int_add, "add", "0"),
    "max": (TF.int_smax, "max", "alpha"),
    "min": (TF.int_smin, "min", "0"),
    "umax": (TF.int_umax, "max", "0"),
    "running_sum": (TF.fp_add, "add", "element"),
}
# The statements after the walk, one block each: (operation, inputs, output, index); an input is a
# container and an index ("" for acc), or a literal and None.
AFTER = {
    # Both read after the store; the element's read becomes a read of acc, stored to C and read again.
    "reads_both": [("assign", [("acc", "")], "C", "i"), ("add", [("acc", ""), ("C", "i")], "D", "2*i + 1")],
    # The element read after the store.
    "element_read": [("assign", [("acc", "")], "C", "2*i + 2"), ("sub", [("5", None), ("C", "2*i + 2")], "E", "i + 2")],
    # Two stores of values computed from acc, each of which could take the running value.
    "two_computed": [("combine", [("acc", ""), ("F", "i")], "D", "i"), ("add", [("acc", ""), ("H", "i")], "E", "i")],
    # A computed store, then acc read again.
    "computed_then_read": [("combine", [("acc", ""), ("F", "i")], "C", "i"), ("assign", [("acc", "")], "D", "i")],
    # The element changed between the store and a read of acc.
    "element_changed": [("assign", [("acc", "")], "C", "i"), ("add", [("C", "i"), ("F", "i")], "C", "i"),
                        ("add", [("acc", ""), ("C", "i")], "D", "i")],
    # acc changed between the store and a read of both.
    "scalar_changed": [("assign", [("acc", "")], "C", "i"), ("assign", [("F", "i")], "acc", ""),
                       ("add", [("acc", ""), ("C", "i")], "D", "i")],
    # Another element of the container written with another value before acc is read again.
    "other_element": [("assign", [("acc", "")], "C", "2*i"), ("add", [("acc", ""), ("F", "i")], "C", "2*i + 1"),
                      ("assign", [("acc", "")], "D", "i")],
    # The element holds acc's value at every read: the walk is reordered.
    "copied_twice": [("assign", [("acc", "")], "C", "i"), ("assign", [("acc", "")], "D", "i")],
    "one_store": [("add", [("acc", ""), ("F", "i")], "C", "i")],
}
# The branches: (running value, type, loop, after, in a time loop).
CASES = [
    *[("sum", "Double", loop, after, False) for after in AFTER for loop in ("for", "reduce")],
    *[("dot", "Float", "reduce", after, False) for after in AFTER],
    *[("dot", "Float", "reduce", after, True)
      for after in ("reads_both", "element_read", "two_computed", "element_changed", "scalar_changed")],
    *[(running, "Int64", loop, after, False) for running in ("int_sum", "max", "min")
      for after in ("reads_both", "two_computed", "element_changed", "copied_twice")
      for loop in ("for", "reduce")],
    *[("umax", "UInt64", "for", after, time) for after in ("element_read", "two_computed", "other_element")
      for time in (False, True)],
    *[("product", "Double", "reduce", after, True) for after in ("reads_both", "computed_then_read", "one_store")],
    *[("running_sum", "Double", "for", after, True) for after in ("reads_both", "element_read", "copied_twice")],
]
# Where a store keeps acc's value at every read (a plain copy, or a store after every read), the walk over
# the column still goes outside the map.
REORDERED = ("reads_both", "element_read", "computed_then_read", "copied_twice", "one_store")
ARRAYS = ("B", "C", "D", "E", "F", "H")


def initial(after, init):
    """What sets acc before the walk; `acc = element` reads the first statement's output."""
    if init == "element":
        _, _, out, at = AFTER[after][0]
        return out, at
    return ("alpha", "") if init == "alpha" else ("0", None)


def walked(update):
    """The inputs of the statement in the walk."""
    return [("B", "r*n + i"), ("F", "r"), ("acc", "")] if update == TF.fp_fma else [("acc", ""), ("B", "r*n + i")]


def program():
    """One branch on `which` per case of CASES, in their order."""
    b = krel.StructuredKRELBuilder("running_values")
    index = krel.Scalar(krel.PrimitiveType.Int64)
    for name in ("which", "n", "m", "steps"):
        b.add_container(name, index, True)
    for type_name in TYPES:
        element = krel.Scalar(getattr(krel.PrimitiveType, type_name))
        b.add_container(f"alpha_{type_name}", element, True)
        for name in ARRAYS:
            b.add_container(f"{name}_{type_name}", krel.Pointer(element), True)
        b.add_container(f"acc_{type_name}", element)
    for name in ("i", "r", "t"):
        b.add_container(name, index)
    for which, (running, type_name, loop, after, time) in enumerate(CASES):
        element = krel.Scalar(getattr(krel.PrimitiveType, type_name))

        def st(code, inputs, out, at=""):
            named = [(name if at is None else f"{name}_{type_name}", at) for name, at in inputs]
            add_statement(b, code, named, f"{out}_{type_name}", at, element)

        update, reduction, init = RUNNING[running]
        b.begin_if(f"which == {which}")
        if time:
            b.begin_for("t", "0", "steps", "1")
        b.begin_map("i", "0", "n", "1", krel.ScheduleType.sequential())
        st(TF.assign, [initial(after, init)], "acc")
        if loop == "reduce":
            b.begin_reduce("r", "0", "m", "1", [(reduction, f"acc_{type_name}")])
        else:
            b.begin_for("r", "0", "m", "1")
        st(update, walked(update), "acc")
        b.end_reduce() if loop == "reduce" else b.end_for()
        for operation, inputs, out, at in AFTER[after]:
            st(TF.assign if operation == "assign" else OPS[type_name][operation], inputs, out, at)
        b.end_map()
        if time:
            # The next step reads what other iterations stored: the steps stay outside the map.
            b.begin_map("i", "0", "n", "1", krel.ScheduleType.sequential())
            st(OPS[type_name]["add"], [("F", "i"), ("C", "n - 1 - i")], "F", "i")
            b.end_map()
            b.end_for()
        b.end_if()
    return b.move()


def apply(code, values):
    """The tasklet on NumPy scalars of one type, as C computes it (unsigned arithmetic wraps)."""
    a = values[0]
    if code in (TF.assign,):
        return a
    b = values[1]
    with np.errstate(over="ignore"):
        return {TF.fp_add: lambda: a + b, TF.int_add: lambda: a + b, TF.fp_sub: lambda: a - b,
                TF.int_sub: lambda: a - b, TF.fp_mul: lambda: a * b, TF.fp_fma: lambda: a * b + values[2],
                TF.int_smax: lambda: max(a, b), TF.int_umax: lambda: max(a, b), TF.int_smin: lambda: min(a, b),
                TF.int_umin: lambda: min(a, b)}[code]()


def reference(case, n, m, steps, alpha, arrays):
    """The branch's statements one after another, on copies of the arrays."""
    running, type_name, _, after, time = case
    dtype = TYPES[type_name]
    arrays = {name: array.copy() for name, array in arrays.items()}
    scalars = {"alpha": dtype(alpha), "acc": dtype(0)}
    update, _, init = RUNNING[running]

    def read(name, at, i, r):
        if at is None:
            return dtype(int(name))
        if at == "":
            return scalars[name]
        return arrays[name][eval(at, {"i": i, "r": r, "n": n})]

    def write(name, at, i, value):
        if at == "":
            scalars[name] = dtype(value)
        else:
            arrays[name][eval(at, {"i": i, "n": n})] = value

    for _ in range(steps if time else 1):
        for i in range(n):
            write("acc", "", i, read(*initial(after, init), i, 0))
            for r in range(m):
                write("acc", "", i, apply(update, [read(name, at, i, r) for name, at in walked(update)]))
            for operation, inputs, out, at in AFTER[after]:
                code = TF.assign if operation == "assign" else OPS[type_name][operation]
                write(out, at, i, apply(code, [read(name, at_, i, 0) for name, at_ in inputs]))
        if time:
            for i in range(n):
                arrays["F"][i] = apply(OPS[type_name]["add"], [arrays["F"][i], arrays["C"][n - 1 - i]])
    return arrays


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    compiled_program = in_readme_order(program(), "openmp")
    compiled_program.validate()
    with compiled(compiled_program, tmp_path_factory.mktemp("running"), "openmp") as library:
        yield compiled_program, library, library.entry(compiled_program)


def branches(text):
    """The generated text of each branch: from its `if (which == k)` to the next."""
    starts = [(int(match.group(1)), match.start()) for match in re.finditer(r"if\s*\(\s*which == (\d+)\s*\)", text)]
    return {which: text[start:(starts[k + 1][1] if k + 1 < len(starts) else len(text))]
            for k, (which, start) in enumerate(starts)}


def test_the_walks_whose_element_keeps_the_value_are_still_reordered(built):
    found = branches(without_plain_copies(built[0].to_cpp()))
    for which, (_, _, _, after, time) in enumerate(CASES):
        if after in REORDERED and not time:
            walk = r"for\(r\w* = 0;[^\n]*\n\s*\{\s*// Map\s*#pragma[^\n]*\n\s*for\(i"
            assert re.search(walk, found[which]), (CASES[which], found[which])
        # No copy of an element onto itself is left where the element took the running value.
        copy = r"(\w+)\)\)\[(\w+)\];\s+\w+ out;\s+out = in;\s+\(reinterpret_cast<\w+ \*>\(\1\)\)\[\2\]"
        assert not re.search(copy, found[which]), (CASES[which], found[which])


def arguments(n, m, rng, specials):
    """Per type, alpha and the arrays: B the m x n column walk's matrix, F and H of length n (and m), the
    outputs C, D, E long enough for index 2i + 2, filled with a value no statement computes. With specials,
    a tenth of the floating elements of B are NaN or infinities, so some walks carry them to every read."""
    values = {}
    for type_name, dtype in TYPES.items():
        length = 2 * n + 3 + m
        if dtype in (np.float64, np.float32):
            # Quarters near one: products stay in range and every sum is exact in both types.
            draw = lambda size: (rng.integers(2, 7, size) / 4).astype(dtype)
        else:
            draw = lambda size: rng.integers(-9 if dtype == np.int64 else 0, 10, size).astype(dtype)
        arrays = {"B": draw(m * n), "F": draw(length), "H": draw(length)}
        if specials and dtype in (np.float64, np.float32):
            chosen = rng.random(m * n) < 0.1
            arrays["B"][chosen] = rng.choice(np.array([np.nan, np.inf, -np.inf], dtype), int(chosen.sum()))
        for name in ("C", "D", "E"):
            arrays[name] = np.full(length, 77, dtype)
        values[type_name] = (dtype(3), arrays)
    return values


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("n, m, specials", [(1, 0, False), (5, 3, False), (9, 1, False), (37, 6, False),
                                              (37, 6, True)])
def test_every_branch_computes_the_statements_in_order(built, threads, n, m, specials):
    _, library, entry = built
    library.library.omp_set_num_threads(threads)
    steps = 2
    rng = np.random.default_rng(100 * n + m)
    for which, case in enumerate(CASES):
        values = arguments(n, m, rng, specials)
        flat = []
        for type_name in TYPES:
            alpha, arrays = values[type_name]
            flat += [alpha, *(arrays[name] for name in ARRAYS)]
        alpha, arrays = values[case[1]]
        with np.errstate(invalid="ignore"):  # inf - inf is NaN, as in C
            expected = reference(case, n, m, steps, alpha, arrays)
        entry(which, n, m, steps, *flat)
        for name in ("C", "D", "E"):
            if case[1] in ("Double", "Float"):
                np.testing.assert_allclose(arrays[name], expected[name], rtol=1e-6, err_msg=f"{case} {name}")
            else:
                np.testing.assert_array_equal(arrays[name], expected[name], err_msg=f"{case} {name}")
