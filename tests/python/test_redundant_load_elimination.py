"""Redundant-load elimination from Python: `simplify` (loop fusion on) and `normalize` run the pass once
each, as the "MemoryDependency" pass scope under their stage; and the blocks of the pass's table as one
small program (a store and two loads, a store, a load and a second store, a store beside a read through
another access node), compiled untouched and after `simplify` (two compiler runs): both give NumPy's
results, and the simplified program reads the stored elements from "rle_" scalars where the pass may
rewrite."""

import json
import os
import subprocess
import sys
import textwrap

import numpy as np

from vexo import _krel as krel
from krel_testing.loaded_library import LoadedLibrary
from test_compile import backend  # noqa: F401

TF = krel.TaskletCode
INT64 = krel.Scalar(krel.PrimitiveType.Int64)
DOUBLE = krel.Scalar(krel.PrimitiveType.Double)
ARRAY = krel.Pointer(DOUBLE)
N = 9


def statement(b, block, code, sources, target):
    """target = code(sources) in the block; each source and the target an (access node, subset) pair."""
    connectors = [f"_in{k}" for k in range(len(sources))]
    tasklet = b.add_tasklet(block, code, connectors, ["_out"])
    for (node, subset), connector in zip(sources, connectors):
        b.add_memlet(block, node, "void", tasklet, connector, subset)
    b.add_memlet(block, tasklet, "_out", target[0], "void", target[1])


def build():
    """Three maps over i < n, one block each."""
    b = krel.StructuredKRELBuilder("loads")
    b.add_container("n", INT64, True)
    for name in ("x", "y", "a", "b", "c", "d", "e", "f"):
        b.add_container(name, ARRAY, True)
    b.add_container("i", INT64)

    def block_in_map():
        b.begin_map("i", "0", "n", "1")
        return b.add_block()

    # a[i] = x[i] * y[i]; b[i] = a[i] + x[i]; c[i] = a[i] - y[i], both loads from the stored node.
    block = block_in_map()
    stored = b.add_access(block, "a")
    statement(b, block, TF.fp_mul, [(b.add_access(block, "x"), "i"), (b.add_access(block, "y"), "i")], (stored, "i"))
    statement(b, block, TF.fp_add, [(stored, "i"), (b.add_access(block, "x"), "i")], (b.add_access(block, "b"), "i"))
    statement(b, block, TF.fp_sub, [(stored, "i"), (b.add_access(block, "y"), "i")], (b.add_access(block, "c"), "i"))
    b.end_map()
    # d[i] = x[i] + y[i]; e[i] = d[i] * d[i]; d[i] = e[i] - x[i], read back into f[i].
    block = block_in_map()
    first = b.add_access(block, "d")
    statement(b, block, TF.fp_add, [(b.add_access(block, "x"), "i"), (b.add_access(block, "y"), "i")], (first, "i"))
    product = b.add_access(block, "e")
    statement(b, block, TF.fp_mul, [(first, "i"), (first, "i")], (product, "i"))
    second = b.add_access(block, "d")
    statement(b, block, TF.fp_sub, [(product, "i"), (b.add_access(block, "x"), "i")], (second, "i"))
    statement(b, block, TF.fp_add, [(second, "i"), (b.add_access(block, "y"), "i")], (b.add_access(block, "f"), "i"))
    b.end_map()
    # f[i + n] = y[i + n] read through another access node of y, beside y[i] = x[i] * 2 stored and
    # loaded back into x[i + n] (the elements differ, so the block's order does not matter).
    block = block_in_map()
    statement(b, block, TF.assign, [(b.add_access(block, "y"), "i + n")], (b.add_access(block, "f"), "i + n"))
    stored = b.add_access(block, "y")
    two = b.add_constant(block, "2.0", DOUBLE)
    statement(b, block, TF.fp_mul, [(b.add_access(block, "x"), "i"), (two, "")], (stored, "i"))
    statement(b, block, TF.assign, [(stored, "i")], (b.add_access(block, "x"), "i + n"))
    b.end_map()
    program = b.move()
    program.validate()
    return program


def expected(arrays):
    x, y = arrays["x"][:N].copy(), arrays["y"][:N].copy()
    out = {name: value.copy() for name, value in arrays.items()}
    out["a"][:N] = x * y
    out["b"][:N] = out["a"][:N] + x
    out["c"][:N] = out["a"][:N] - y
    d = x + y
    out["e"][:N] = d * d
    out["d"][:N] = out["e"][:N] - x
    out["f"][:N] = out["d"][:N] + y
    out["f"][N:] = arrays["y"][N:]
    out["y"][:N] = x * 2
    out["x"][N:] = out["y"][:N]
    return out


def test_the_blocks_compute_what_numpy_computes_with_and_without_the_pass(backend, tmp_path):
    untouched, simplified = build(), build()
    simplified.simplify()
    simplified.validate()
    containers = json.loads(simplified.to_json())["containers"]
    assert any(name.startswith("rle_") for name in containers)
    rng = np.random.default_rng(123)
    arrays = {name: rng.uniform(-2, 2, 2 * N) for name in ("x", "y", "a", "b", "c", "d", "e", "f")}
    reference = expected(arrays)
    for label, program in (("untouched", untouched), ("simplify", simplified)):
        copies = {name: value.copy() for name, value in arrays.items()}
        with LoadedLibrary(program._compile(str(tmp_path / label), "sequential")) as library:
            library.entry(program)(N, *copies.values())
        for name, value in reference.items():
            np.testing.assert_allclose(copies[name], value, rtol=1e-13, err_msg=f"{label}: {name}")


# In a fresh interpreter: statistics stay on once enabled.
STATISTICS_SCRIPT = textwrap.dedent("""
    import json, sys
    sys.path[:0] = sys.argv[1:]
    from vexo import _krel as krel
    import test_redundant_load_elimination as t

    krel._enable_statistics()
    program = t.build()
    program.simplify()
    program.normalize()
    print(json.dumps(krel._statistics_report(2)))
""")


def test_simplify_and_normalize_run_the_pass_once_each():
    here = os.path.dirname(os.path.abspath(__file__))
    support = os.path.join(os.path.dirname(here), "support")
    done = subprocess.run([sys.executable, "-c", STATISTICS_SCRIPT, here, support], capture_output=True, text=True,
                          check=True)
    report = json.loads(done.stdout)
    stages = {}
    stage = None
    for line in report.splitlines():
        text = line.strip()
        if text.startswith("Stage "):
            stage = text.split()[1]
            stages[stage] = 0
        elif text.startswith("Pass MemoryDependency") and stage is not None:
            stages[stage] += 1
    assert stages == {"simplify": 1, "normalize": 1}
