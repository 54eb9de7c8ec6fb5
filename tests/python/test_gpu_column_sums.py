"""Column sums y[j] = sum_i X[i, j] as a front end writes them (a map over the columns around a loop over
the rows), in the README's order (expand, simplify, normalize) and scheduled for "cuda" and "rocm", one
library per road with every width in it, run on the strict kernel emulation on arrays that end at a guard
page. Normalize turns each into a sum over the rows around the map over the columns; where the columns
give the kernel's threads their work (many of them, or a count known only at launch) each thread owns its
column: no atomics, the rows added in order, so the result is NumPy's to the bit and the same whatever
order the emulation runs the blocks in. A few columns keep their rows spread over threads."""
import re
import sys
from pathlib import Path

import numpy as np
import pytest

from vexo import _krel as krel

from krel_testing import in_readme_order
from krel_testing.gpu_emulation import StandIn
from krel_testing.guard_page_arrays import guarded
from krel_testing.statements import add_statement

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))

from progfuzz.case import CaseFailure  # noqa: E402
from progfuzz.roads import compile_target  # noqa: E402

TF = krel.TaskletCode
INT64 = krel.Scalar(krel.PrimitiveType.Int64)
DOUBLE = krel.Scalar(krel.PrimitiveType.Double)

# Each nest's count of columns, and whether its columns own their threads.
WIDTHS = [("1", False), ("3", False), ("130", True), ("1000", True), ("m", True)]
# The columns the symbolic nest is called with.
M = 200
ROWS = (0, 1, 7)


def column_sums():
    """column_sums(n, m, X0, Y0, ..., X4, Y4): nest k: map j < width_k: for i < n:
    Y_k[j] = Y_k[j] + X_k[i*width_k + j]."""
    b = krel.StructuredKRELBuilder("column_sums")
    for name in ("n", "m"):
        b.add_container(name, INT64, True)
    for k in range(len(WIDTHS)):
        for array in ("X", "Y"):
            b.add_container(f"{array}{k}", krel.Pointer(DOUBLE), True)
        for index in ("i", "j"):
            b.add_container(f"{index}{k}", INT64)
    for k, (width, _) in enumerate(WIDTHS):
        b.begin_map(f"j{k}", "0", width, "1")
        b.begin_for(f"i{k}", "0", "n", "1")
        add_statement(b, TF.fp_add, [(f"Y{k}", f"j{k}"), (f"X{k}", f"i{k}*{width} + j{k}")], f"Y{k}", f"j{k}",
                      DOUBLE)
        b.end_for()
        b.end_map()
    program = b.move()
    program.validate()
    return program


def kernels_reading(folder, array):
    """The bodies of the generated kernels that take `array` as an argument."""
    bodies = []
    for path in sorted(p for p in folder.iterdir() if p.suffix in (".cu", ".hip", ".cpp")):
        text = path.read_text()
        for match in re.finditer(r"__global__[^{;]*\b_\w*_%s\b[^{;]*\{" % array, text):
            depth, end = 1, match.end()
            while depth and end < len(text):
                depth += {"{": 1, "}": -1}.get(text[end], 0)
                end += 1
            bodies.append(text[match.start():end])
    return bodies


def inputs(rng, n, width):
    """Values of very different magnitudes (any other order of the additions rounds differently), one
    column holding a NaN where there is a row."""
    x = rng.standard_normal((n, width)) * 10.0 ** rng.integers(-12, 12, size=(n, width))
    if n:
        x[n // 2, width // 2] = np.nan
    return x


@pytest.mark.parametrize("target", ["cuda", "rocm"])
def test_wide_column_sums_run_a_thread_per_column_without_atomics(tmp_path, target):
    program = in_readme_order(column_sums(), target)
    folder = tmp_path / target
    library = compile_target(program, target, folder, CaseFailure)
    for k, (width, owned) in enumerate(WIDTHS):
        if owned:
            bodies = kernels_reading(folder, f"X{k}")
            assert bodies, f"{target}: no kernel takes X{k}"
            assert not any("atomic" in body for body in bodies), f"{target}: columns of {width}: {bodies}"
    stand_in = StandIn()
    rng = np.random.default_rng(11)
    with library:
        entry = library.entry(program)
        for n in ROWS:
            cases = [inputs(rng, n, M if width == "m" else int(width)) for width, _ in WIDTHS]
            results = []
            for seed in (1, 2):
                stand_in.set_seed(seed)
                arrays = []
                for x in cases:
                    # A row of nothing still has its column sums: the input holds one element then.
                    arrays += [guarded(x.reshape(-1) if x.size else np.zeros(1)), guarded(np.zeros(x.shape[1]))]
                entry(n, M, *arrays)
                results.append([arrays[2 * k + 1].copy() for k in range(len(WIDTHS))])
            for k, (width, owned) in enumerate(WIDTHS):
                want = cases[k].sum(axis=0)
                message = f"{target}: {width} columns, n = {n}"
                if owned:
                    # The rows in order, as NumPy adds them down axis 0; the same bits for either block order.
                    np.testing.assert_array_equal(results[0][k], want, err_msg=message)
                    assert results[0][k].tobytes() == results[1][k].tobytes(), message
                else:
                    # Another order of the additions: within rounding of the sum of the magnitudes.
                    scale = np.nansum(np.abs(cases[k]), axis=0)
                    for result in results:
                        close = np.abs(result[k] - want) <= 1e-12 * scale
                        assert np.all(close | (np.isnan(want) & np.isnan(result[k]))), (message, result[k], want)


FLOAT = krel.Scalar(krel.PrimitiveType.Float)
# A few columns, whose rows the threads of a block share: (columns, operation, element type).
FEW = [(width, op, dtype) for width in (1, 3, 64, 127) for op in ("sum", "max") for dtype in (np.float64, np.float32)]
# Rows of the column nests, with the elements of the full reductions beside them (the last: many blocks).
FEW_ROWS = ((0, 0), (1, 1), (7, 31), (1000, 1000), (0, 20000))
# Full reductions of m elements to one, each a kernel of its own: (operation, element type).
FULL = [("sum", np.float64), ("max", np.float32)]
# A front end's reductions of every one of m elements: (operation, element type, the input's shape and
# row-major strides, the axes, the result). A "0-d" result is a local scalar stored to B_t[0] after it, a
# "kept" one B_t of one element (keepdims), a "whole" one the softmax of every element, from a max and a sum
# of them all.
TENSORS = [("sum", np.float64, ["m"], ["1"], [0], "0-d"), ("max", np.float32, ["m", "1"], ["1", "1"], [0, 1], "0-d"),
           ("sum", np.float64, ["m"], ["1"], [0], "kept"), ("max", np.float32, ["1", "m"], ["m", "1"], [0, 1], "kept"),
           ("softmax", np.float64, ["1", "m"], ["m", "1"], [0, 1], "whole")]


def add_reduction(b, op, dtype, target, index, source, at):
    """target[index] = op(target[index], source[at]) in a block: fp_add, or fmax of the element type."""
    inputs = [(target, index), (source, at)]
    if op == "sum":
        add_statement(b, TF.fp_add, inputs, target, index, DOUBLE)
        return
    block = b.add_block()
    primitive = krel.PrimitiveType.Double if dtype == np.float64 else krel.PrimitiveType.Float
    node = b.add_cmath(block, krel.CMathFunction.fmax, primitive)
    for position, (name, where) in enumerate(inputs):
        b.add_memlet(block, b.add_access(block, name), "void", node, f"_in{position + 1}", where)
    b.add_memlet(block, node, "_out", b.add_access(block, target), "void", index)


def few_column_reductions():
    """few(n, m, X0, Y0, ..., Z, W, V0, S0, V1, S1, A0, B0, ...): nest k: map j < width_k: for i < n:
    Y_k[j] = op_k(Y_k[j], X_k[i*width_k + j]); then W = the sums of Z's 3 columns, written over W (W[j] = 0
    first); then for each full reduction f: for e < m + f: S_f[0] = op_f(S_f[0], V_f[e]); then B_t = op_t(A_t)
    for each front end's reduction t."""
    b = krel.StructuredKRELBuilder("few_columns")
    for name in ("n", "m"):
        b.add_container(name, INT64, True)
    for k, (_, _, dtype) in enumerate(FEW):
        element = DOUBLE if dtype == np.float64 else FLOAT
        for array in ("X", "Y"):
            b.add_container(f"{array}{k}", krel.Pointer(element), True)
        for index in ("i", "j"):
            b.add_container(f"{index}{k}", INT64)
    for name in ("Z", "W"):
        b.add_container(name, krel.Pointer(DOUBLE), True)
    for index in ("a", "c", "r"):
        b.add_container(index, INT64)
    for f, (_, dtype) in enumerate(FULL):
        element = DOUBLE if dtype == np.float64 else FLOAT
        for array in ("V", "S"):
            b.add_container(f"{array}{f}", krel.Pointer(element), True)
        b.add_container(f"e{f}", INT64)
    for k, (width, op, dtype) in enumerate(FEW):
        b.begin_map(f"j{k}", "0", str(width), "1")
        b.begin_for(f"i{k}", "0", "n", "1")
        add_reduction(b, op, dtype, f"Y{k}", f"j{k}", f"X{k}", f"i{k}*{width} + j{k}")
        b.end_for()
        b.end_map()
    b.begin_map("a", "0", "3", "1")
    add_statement(b, TF.fp_add, [("0.0", None), ("0.0", None)], "W", "a", DOUBLE)
    b.end_map()
    b.begin_map("c", "0", "3", "1")
    b.begin_for("r", "0", "n", "1")
    add_statement(b, TF.fp_add, [("W", "c"), ("Z", "r*3 + c")], "W", "c", DOUBLE)
    b.end_for()
    b.end_map()
    for f, (op, dtype) in enumerate(FULL):
        # Counts of their own, which no fusion merges into one loop.
        b.begin_for(f"e{f}", "0", f"m + {f}", "1")
        add_reduction(b, op, dtype, f"S{f}", "0", f"V{f}", f"e{f}")
        b.end_for()
    for t, (op, dtype, shape, strides, axes, result) in enumerate(TENSORS):
        element = DOUBLE if dtype == np.float64 else FLOAT
        for array in ("A", "B"):
            b.add_container(f"{array}{t}", krel.Pointer(element), True)
        view = krel.Tensor(element, shape, strides, "0")
        if result == "0-d":
            b.add_container(f"s{t}", element)
            b.add_reduce_op(op, f"A{t}", view, f"s{t}", krel.Tensor(element, []), axes, False)
            b.add_assignment(f"B{t}(0)", f"s{t}")
        elif result == "kept":
            one = krel.Tensor(element, ["1"] * len(shape), ["1"] * len(shape), "0")
            b.add_reduce_op(op, f"A{t}", view, f"B{t}", one, axes, True)
        else:
            b.add_reduce_op(op, f"A{t}", view, f"B{t}", view, axes, False)
    program = b.move()
    program.validate()
    return program


def expected(op, start, x):
    """NumPy's reduction down the rows onto the starting values; the max skips a NaN as fmax does."""
    if op == "sum":
        return start + x.sum(axis=0, dtype=x.dtype)
    return np.fmax(start, np.fmax.reduce(x, axis=0, initial=-np.inf).astype(x.dtype))


def assert_close(result, want, x, dtype, message):
    """Another order of the additions: within rounding of the sum of the magnitudes."""
    scale = np.nansum(np.abs(x.astype(np.float64)), axis=0) + np.abs(want)
    close = np.abs(result.astype(np.float64) - want) <= (1e-12 if dtype == np.float64 else 1e-5) * scale
    assert np.all(close | (np.isnan(want) & np.isnan(result))), (message, result, want)


def run_few_columns(library, program, stand_in, rng, n, m):
    """Each nest's input, starting values and results under two block orders."""
    cases = [(inputs(rng, n, width).astype(dtype), rng.standard_normal(width).astype(dtype))
             for width, _, dtype in FEW]
    z = rng.standard_normal((n, 3))
    cases += [(inputs(rng, m + f, 1).astype(dtype), rng.standard_normal(1).astype(dtype))
              for f, (_, dtype) in enumerate(FULL)]
    tensors = [rng.standard_normal(m).astype(dtype) for _, dtype, _, _, _, _ in TENSORS]
    results = []
    for seed in (1, 2):
        stand_in.set_seed(seed)
        arrays = []
        for x, start in cases[:len(FEW)]:
            arrays += [guarded(x.reshape(-1) if x.size else np.zeros(1, x.dtype)), guarded(start.copy())]
        arrays += [guarded(z.reshape(-1) if z.size else np.zeros(1)), guarded(np.full(3, 7.0))]
        for x, start in cases[len(FEW):]:
            arrays += [guarded(x.reshape(-1) if x.size else np.zeros(1, x.dtype)), guarded(start.copy())]
        for x, (op, dtype, _, _, _, _) in zip(tensors, TENSORS):
            # A reduction to one element writes over what it held.
            result = np.zeros(max(m, 1), dtype) if op == "softmax" else np.full(1, 7.0, dtype)
            arrays += [guarded(x if m else np.zeros(1, dtype)), guarded(result)]
        library.entry(program)(n, m, *arrays)
        results.append([array.copy() for array in arrays[1::2]])
    return cases + tensors, z, results


def expected_tensor(op, x):
    """NumPy's sum, max (the identity of no elements) or softmax of every element of x."""
    if op == "sum":
        return np.array([x.sum()])
    if op == "max":
        return np.array([x.max() if x.size else -np.inf], x.dtype)
    if not x.size:
        return x
    e = np.exp(x - x.max())
    return e / e.sum()


@pytest.mark.parametrize("road", ["readme", "built"])
@pytest.mark.parametrize("target", ["cuda", "rocm"])
def test_few_column_reductions_combine_in_the_block(tmp_path, target, road):
    program = few_column_reductions()
    if road == "readme":
        in_readme_order(program, target)
    else:
        # The front end's reductions expanded, nothing else changed.
        program.expand()
        program.schedule(target, "")
    folder = tmp_path / target
    library = compile_target(program, target, folder, CaseFailure)
    slots = [(f"X{k}", f"Y{k}", case) for k, case in enumerate(FEW)]
    slots += [(f"V{f}", f"S{f}", case) for f, case in enumerate(FULL)]
    for source, target_array, case in slots:
        bodies = kernels_reading(folder, source)
        # After normalize the rows spread over the block's threads, which combine first: one merge per
        # block and slot, after the barriers; a full reduction is a kernel of its own. The single columns
        # fuse into one loop of several sums that declares one, which stays on the host. As built each
        # thread adds its column's rows in a register, and a loop over one array's elements stays on the host.
        if road == "readme" and case[0] != 1:
            assert len(bodies) == 1, (target, case, bodies)
        for body in bodies:
            merges = re.findall(r"(?:\batomic\w*|__tavio_reduce_combine_\w+)\(&\(reinterpret_cast<[\w ]+\*>\("
                                r"_\w*_%s\)\)" % target_array, body)
            assert len(merges) == (road == "readme"), (target, case, body)
            if merges:
                assert body.index("__syncthreads") < body.index(merges[0]), (target, case, body)
    for t in (t for t, case in enumerate(TENSORS) if case[-1] == "kept"):
        # A result of one element is the kernel's one slot on both roads: one merge per block, after the
        # barriers.
        bodies = kernels_reading(folder, f"A{t}")
        assert len(bodies) == 1, (target, TENSORS[t], bodies)
        merges = re.findall(r"(?:\batomic\w*|__tavio_reduce_combine_\w+)\(&\(reinterpret_cast<[\w ]+\*>\("
                            r"_\w*_B%d\)\)\[0\]" % t, bodies[0])
        assert len(merges) == 1 and bodies[0].index("__syncthreads") < bodies[0].index(merges[0]), bodies[0]
    stand_in = StandIn()
    rng = np.random.default_rng(5)
    with library:
        for n, m in FEW_ROWS:
            cases, z, results = run_few_columns(library, program, stand_in, rng, n, m)
            for k, ((width, op, dtype), (x, start)) in enumerate(zip(FEW, cases)):
                message = f"{target} {road}: {op} of {width} {np.dtype(dtype).name} columns, n = {n}"
                # The same launch shape adds in the same order whatever order the blocks run in.
                assert results[0][k].tobytes() == results[1][k].tobytes(), message
                assert results[0][k].dtype == dtype
                assert_close(results[0][k], expected(op, start, x), x, dtype, message)
            assert_close(results[0][len(FEW)], z.sum(axis=0), z, np.float64, f"{target} {road}: W = sum, n = {n}")
            for f, ((op, dtype), (x, start)) in enumerate(zip(FULL, cases[len(FEW):])):
                message = f"{target} {road}: {op} of {m + f} {np.dtype(dtype).name} elements"
                got = [result[len(FEW) + 1 + f] for result in results]
                # Blocks merge in the order they end: a sum over several is the same only within rounding.
                if op == "max" or m <= 128:
                    assert got[0].tobytes() == got[1].tobytes(), message
                assert got[0].dtype == dtype
                assert_close(got[0], expected(op, start, x), x, dtype, message)
            first = len(FEW) + 1 + len(FULL)
            for t, ((op, dtype, _, _, _, form), x) in enumerate(zip(TENSORS, cases[len(FEW) + len(FULL):])):
                message = f"{target} {road}: front end's {op} of {m} {np.dtype(dtype).name} elements to {form}"
                got = [result[first + t][:m] if op == "softmax" else result[first + t] for result in results]
                if op == "max" or m <= 128:
                    assert got[0].tobytes() == got[1].tobytes(), message
                assert got[0].dtype == dtype
                if op == "max":
                    # Exact, the identity of no elements included.
                    assert np.array_equal(got[0], expected_tensor(op, x)), (message, got[0])
                else:
                    assert_close(got[0], expected_tensor(op, x), x.reshape(-1, 1), dtype, message)
