"""The random-program generator of scripts/fuzz-programs (tools/progfuzz/) and the guard-page arrays it
calls programs on: arrays that fault one element past their end (or before their start), views of one
buffer whose gaps show a stray write, descriptions with undefined behaviour dropped by the evaluation that
gives the expected results, bundles that a seed repeats, the driver's verdicts and exit codes, and every
entry of the known-failures list still failing (so the list stays true until its fault is mended)."""
import json
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tools"))

from progfuzz import generate, program as P  # noqa: E402
from progfuzz.driver import KNOWN, load_known  # noqa: E402

from krel_testing.guard_page_arrays import SharedBuffer, guarded  # noqa: E402

SUPPORT = REPO / "tests" / "support"


def in_child(code):
    """Runs the code in a fresh interpreter with the test support on its path; the completed process."""
    prelude = (f"import sys, ctypes; sys.path.insert(0, {str(SUPPORT)!r}); import numpy as np; "
               "from krel_testing.guard_page_arrays import guarded, SharedBuffer\n")
    return subprocess.run([sys.executable, "-c", prelude + code], capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize("where, offset, faults", [
    ("after", "a.nbytes", True),         # the first byte past the data
    ("after", "a.nbytes - 8", False),    # the last element
    ("before", "-1", True),              # the byte before the data
    ("before", "0", False),
    ("after", "0", True),                # an empty array: its pointer is on the page's edge
])
def test_a_guarded_array_faults_at_the_first_byte_outside_it(where, offset, faults):
    size = 0 if offset == "0" and where == "after" else 5
    code = (f"a = guarded(np.arange({size}.0), {where!r})\n"
            f"assert list(a) == list(np.arange({size}.0))\n"
            f"ctypes.c_char.from_address(a.ctypes.data + {offset}).value\nprint('read')")
    done = in_child(code)
    if faults:
        assert done.returncode == -11, (done.returncode, done.stderr)
    else:
        assert done.returncode == 0 and "read" in done.stdout, done.stderr


def test_views_of_one_buffer_keep_their_data_and_name_a_stray_write_in_a_gap():
    data = [np.arange(3.0), np.arange(5, dtype=np.int32), np.full(2, 7.0, np.float32)]
    shared = SharedBuffer(data, [8, 4, 0])
    for view, want in zip(shared.views, data):
        np.testing.assert_array_equal(view, want)
        assert view.ctypes.data % view.itemsize == 0
    assert shared.changed_gaps() == []
    # One element past the first view, one byte before the second: the first one's gap.
    ctypes_write = np.frombuffer(shared.mapping.map, np.uint8)
    ctypes_write[shared.views[0].ctypes.data + 24 - shared.mapping.address] = 0
    assert shared.changed_gaps() == [(0, 0)]
    # The last view ends at the guard page.
    done = in_child("s = SharedBuffer([np.arange(3.0), np.arange(2.0)])\nv = s.views[-1]\n"
                    "ctypes.c_char.from_address(v.ctypes.data + v.nbytes).value")
    assert done.returncode == -11, done.stderr


def c(value):
    return ["c", value]


def v(name):
    return ["v", name]


def loop(kind, var, end, body):
    return ["loop", kind, var, c(0), end, c(1), body, []]


def kernel(body, arrays=None, locals_=None, n=4):
    return {"args": [["n", "Int64", n]], "arrays": arrays or {"A": "Double", "B": "Double"},
            "locals": dict({"i": "Int64", "j": "Int64"}, **(locals_ or {})), "body": body,
            "specials": {}, "data_seed": 3}


# Each description does what C leaves undefined or what a map may not: the evaluation refuses it.
UNDEFINED = [
    ("index below 0", [loop("for", "i", v("n"), [["assign", ["e", "B", ["-", v("i"), c(1)]], c(1.0)]])]),
    ("zero divisor", [loop("for", "i", v("n"), [["assign", ["e", "B", ["idiv", v("n"), v("i")]], c(1.0)]])]),
    ("map iterations share an element",
     [loop("map", "i", v("n"), [["assign", ["e", "B", c(0)], ["e", "A", v("i")]]])]),
    ("a map reads what another iteration writes",
     [loop("map", "i", v("n"), [["assign", ["e", "B", ["+", v("i"), c(1)]], ["e", "B", v("i")]]])]),
    ("a scalar carried across map iterations",
     [["assign", ["v", "t"], c(0.0)],
      loop("map", "i", v("n"), [["assign", ["e", "B", v("i")], v("t")], ["assign", ["v", "t"], ["e", "A", v("i")]]])]),
    ("a scalar read after the map that set it",
     [loop("map", "i", v("n"), [["assign", ["v", "t"], ["e", "A", v("i")]]]), ["assign", ["e", "B", c(0)], v("t")]]),
    ("signed overflow", [["sym", "s", ["*", c(2**62), c(4)]]]),
    ("a view used before it is set", [["assign", ["e", "p", c(0)], c(1.0)]]),
]


@pytest.mark.parametrize("why, body", UNDEFINED, ids=[u[0] for u in UNDEFINED])
def test_the_evaluation_drops_a_description_with_undefined_behaviour(why, body):
    bundle = {"name": "u", "kernels": [kernel(body, locals_={"t": "Double", "s": "Int64", "p": ["ptr", "Double"]})]}
    with pytest.raises(P.Undefined):
        generate.expected_of(bundle)


def test_the_expected_arrays_follow_c_on_nan_views_narrowing_and_truncating_division():
    nan = float("nan")
    body = [
        # B[i] = A[i] > 0.5 ? 1 : 2, with NaN taking the else as C does
        loop("map", "i", v("n"), [["assign", ["v", "t"], ["e", "A", v("i")]],
                                  ["if", ["cmp", ">", v("t"), c(0.5)], [["assign", ["e", "B", v("i")], c(1.0)]],
                                   [["assign", ["e", "B", v("i")], c(2.0)]]]]),
        # through a view of B at 4: B[4 + i] = A[n-1-i]
        ["view", "p", "B", c(4)],
        loop("map", "i", v("n"), [["assign", ["e", "p", v("i")], ["e", "A", ["-", ["-", v("n"), c(1)], v("i")]]]]),
        # a 32-bit container keeps the low half of 2^32 + 5; idiv truncates toward zero
        ["sym", "s", ["+", c(2**32), c(5)]],
        ["assign", ["e", "R", c(0)], v("s")],
        ["assign", ["e", "R", c(1)], ["idiv", c(-7), c(2)]],
    ]
    k = kernel(body, {"A": "Double", "B": "Double", "R": "Int64"}, {"t": "Double", "s": "Int32", "p": ["ptr", "Double"]})
    data = {"A": np.array([1.0, nan, 0.25, -0.0]), "B": np.zeros(8), "R": np.zeros(2, np.int64)}
    evaluator = P.Evaluator({"kernels": [k]}, {name: (lambda at, d=d: d[at]) for name, d in data.items()})
    evaluator.run({"kernels": [k]})
    written = {name: [evaluator.arrays[name].get(at) for at in range(len(d))] for name, d in data.items()}
    assert written["B"][:4] == [1.0, 2.0, 2.0, 2.0]
    assert written["B"][4:6] == [-0.0, 0.25] and np.isnan(written["B"][6]) and written["B"][7] == 1.0
    assert written["R"] == [5, -3]
    assert evaluator.reach == {"A": 3, "B": 7, "R": 1}


# A device copy spans every element a map may touch under any data, so the accesses of a branch on data
# reach the caller's arrays though this run's data never take it; a branch on an index bounds them as run.
def data_branch(then, other=None, condition=("cmp", ">", v("t"), c(0.0))):
    return [loop("map", "i", v("n"), [["assign", ["v", "t"], ["e", "A", v("i")]],
                                      ["if", list(condition), then, other]])]


REACH_UNDER_BRANCHES = [
    ("a store past n only where the data are positive",
     data_branch([["assign", ["e", "B", ["+", v("n"), v("i")]], v("t")]]), {"A": 3, "B": 7, "C": -1}),
    ("a read only in the branch not taken",
     data_branch([["assign", ["e", "B", v("i")], ["e", "C", v("i")]]], [["assign", ["e", "B", v("i")], v("t")]]),
     {"A": 3, "B": 3, "C": 3}),
    ("a nested branch of the one not taken",
     data_branch([["if", ["cmp", "<", v("i"), c(2)], [["assign", ["e", "C", ["+", v("i"), c(5)]], v("t")]], None]]),
     {"A": 3, "B": -1, "C": 6}),
    ("a branch on the index reaches as it runs",
     data_branch([["assign", ["e", "B", ["+", v("i"), c(4)]], v("t")]], None, ("cmp", "<", v("i"), c(2))),
     {"A": 3, "B": 5, "C": -1}),
]


@pytest.mark.parametrize("why, body, reach", REACH_UNDER_BRANCHES, ids=[r[0] for r in REACH_UNDER_BRANCHES])
def test_the_arrays_hold_what_a_branch_on_data_may_reach(why, body, reach):
    k = kernel(body, {"A": "Double", "B": "Double", "C": "Double"}, {"t": "Double"})
    # No element is positive: the branches on data are never taken.
    data = {"A": -np.ones(4), "B": np.zeros(8), "C": np.zeros(8)}
    evaluator = P.Evaluator({"kernels": [k]}, {name: (lambda at, d=d: d[at]) for name, d in data.items()})
    evaluator.run({"kernels": [k]})
    assert evaluator.reach == reach


def window(kernel, strides=None, pads=None, dilations=None, **more):
    r = len(kernel)
    return dict({"kernel": kernel, "strides": strides or [1] * r, "pads": pads or [0] * (2 * r),
                 "dilations": dilations or [1] * r}, **more)


# (what, operation, operands (batch and channel axes included), geometry, the result by hand)
WINDOWS = [
    ("max, stride 2", "pool", [[[[1, 3, 2, 5]]]], window([2], [2], mode="max"), [[[3, 5]]]),
    ("max never takes the padding", "pool", [[[[-1.0, -2.0]]]], window([2], pads=[1, 1], mode="max"),
     [[[-1.0, -1.0, -2.0]]]),
    ("sum, dilation 2", "pool", [[[[1, 2, 3, 4, 5]]]], window([2], dilations=[2], mode="sum"), [[[4, 6, 8]]]),
    ("an integer average counts the padding and truncates toward zero", "pool", [[[[-3, 4]]]],
     window([2], pads=[1, 0], mode="avg"), [[[-1, 0]]]),
    ("a 2-D average", "pool", [[[[[1.0, 2.0], [3.0, 6.0]]]]], window([2, 2], mode="avg"), [[[[3.0]]]]),
    ("convolution", "conv", [[[[1.0, 2.0, 3.0]]], [[[1.0, -1.0]]]], window([2], outputs=1, group=1),
     [[[-1.0, -1.0]]]),
    ("convolution, padded", "conv", [[[[1.0, 2.0]]], [[[1.0, 1.0]]]], window([2], pads=[1, 1], outputs=1, group=1),
     [[[1.0, 3.0, 2.0]]]),
    ("convolution of two groups", "conv", [[[[1.0, 2.0], [3.0, 4.0]]], [[[2.0]], [[10.0]]]],
     window([1], outputs=2, group=2), [[[2.0, 4.0], [30.0, 40.0]]]),
    ("convolution summing over channels, stride 2", "conv", [[[[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]], [[[1.0], [2.0]]]],
     window([1], [2], outputs=1, group=1), [[[9.0, 15.0]]]),
]

@pytest.mark.parametrize("what, op, operands, geometry, want", WINDOWS, ids=[w[0] for w in WINDOWS])
def test_the_evaluation_of_pooling_and_convolution(what, op, operands, geometry, want):
    dtype = np.float64 if isinstance(np.ravel(operands[0])[0], float) else np.int32
    got = P.WINDOWS[op](*[np.array(x, dtype) for x in operands], geometry)
    assert got.shape == np.shape(want)
    np.testing.assert_array_equal(got, np.array(want))


def test_a_max_pooling_window_of_padding_only_is_undefined():
    with pytest.raises(P.Undefined):
        P.pool(np.ones((1, 1, 1)), window([2], pads=[2, 0], mode="max"))


def test_every_drawn_window_is_one_the_builder_accepts_and_validate_passes():
    from vexo import _krel as krel

    drawn = set()
    for seed in range(1, 40):
        for kernel in generate.bundle(seed, 6, "tensor")["kernels"]:
            if kernel["body"][0][1] in P.WINDOWS:
                drawn |= {f for f in kernel["features"] if f.startswith(("tensor-", "window-", "conv-"))}
                program, _ = P.build(krel, {"name": "w", "kernels": [kernel]})
                program.validate()
    assert drawn >= {"tensor-pool-max", "tensor-pool-sum", "tensor-pool-avg", "tensor-conv", "conv-groups",
                     "window-1d", "window-2d", "window-pads", "window-dilation"}, drawn


def test_a_seed_repeats_its_bundle_and_data_and_every_array_ends_where_the_program_reaches():
    first, again, other = generate.bundle(11), generate.bundle(11), generate.bundle(12)
    assert json.dumps(first) == json.dumps(again) != json.dumps(other)
    inputs, expected = generate.expected_of(first)
    inputs2, _ = generate.expected_of(again)
    for name in inputs:
        np.testing.assert_array_equal(inputs[name], inputs2[name])
        assert inputs[name].shape == expected[name].shape
    templates = {k["template"] for seed in range(1, 30) for k in generate.bundle(seed)["kernels"]}
    assert templates == {name for name, _ in generate.Generator.TEMPLATES}


def statements(body):
    for s in body:
        yield s
        for slot in {"if": (2, 3), "loop": (6,), "while": (1,)}.get(s[0], ()):
            yield from statements(s[slot] or [])


def test_the_reducer_keeps_only_what_the_failure_needs_and_every_step_stays_defined():
    """A stand-in for a failing case: "fails" while the arrays a view points into change. The reducer must
    end at one kernel holding the view and one store through it, every candidate it tried defined."""
    from progfuzz.reduce import shrink

    bundle = generate.bundle(3, 6)
    k = next(k for k, kernel in enumerate(bundle["kernels"]) if kernel["template"] == "views")
    bases = [f"A{k}", f"X{k}"]
    tried = []

    def fails(candidate):
        inputs, expected = generate.expected_of(candidate)  # raises if the reducer offered an undefined one
        tried.append(candidate)
        return any(name in inputs and not np.array_equal(inputs[name], expected[name]) for name in bases), None

    assert fails(bundle)[0]
    reduced, _ = shrink(bundle, fails, time.time() + 60)
    assert tried and len(reduced["kernels"]) == 1
    kept = [s[0] for s in statements(reduced["kernels"][0]["body"]) if s[0] != "loop"]
    assert kept.count("assign") == 1 and "view" in kept and set(kept) <= {"view", "if", "assign"}, kept
    assert fails(reduced)[0]


WARNING = 'x/fz7.cpp(28): warning #177-D: variable "_in" was declared but never referenced'
# (what, the failure being reduced, a candidate's result, whether it is the same failure)
SAME_FAILURE = [
    ("a wrong result in the program's array", {"kind": "wrong", "arrays": ["B5"]}, {"kind": "wrong", "arrays": ["B5"]},
     True),
    ("a wrong result in another program's", {"kind": "wrong", "arrays": ["B5"]}, {"kind": "wrong", "arrays": ["C2"]},
     False),
    ("another kind", {"kind": "wrong", "arrays": ["B5"]}, {"kind": "crash", "detail": "SIGSEGV in run"}, False),
    ("the same warning at another line of another folder", {"kind": "compile-warning", "detail": WARNING},
     {"kind": "compile-warning", "detail": WARNING.replace("x/", "seed7-built-cuda-compile-warning/1/").replace(
         "(28)", "(15)")}, True),
    ("another warning", {"kind": "compile-warning", "detail": WARNING},
     {"kind": "compile-warning", "detail": 'y/fz7.cpp(15): warning #550-D: variable "t1" was set but never used'},
     False),
    ("a crash in the same stage", {"kind": "crash", "detail": "SIGSEGV in run threads=None repeat=0: x"},
     {"kind": "crash", "detail": "SIGSEGV in run threads=2 repeat=1: y"}, True),
    ("a crash in another stage", {"kind": "crash", "detail": "SIGSEGV in run threads=None repeat=0: x"},
     {"kind": "crash", "detail": "SIGSEGV in compile: y"}, False),
    ("another signal", {"kind": "crash", "detail": "SIGSEGV in run threads=None repeat=0: x"},
     {"kind": "crash", "detail": "SIGABRT in run threads=None repeat=0: x"}, False),
]


@pytest.mark.parametrize("what, failure, result, same", SAME_FAILURE, ids=[c[0] for c in SAME_FAILURE])
def test_the_reducer_keeps_a_cut_only_where_the_failure_stays_the_same(what, failure, result, same):
    from progfuzz.reduce import same_failure

    assert bool(same_failure(failure, result)) == same


def run_driver(tmp_path, *words):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(REPO / "tools"), os.environ.get("PYTHONPATH", "")]))
    return subprocess.run([sys.executable, "-m", "progfuzz.driver", "--out", str(tmp_path / "out"), *words],
                          capture_output=True, text=True, env=env, timeout=600)


def test_the_driver_reports_each_failure_in_its_table_and_exits_1_unless_it_is_known(tmp_path):
    # A case that cannot finish within its timeout: a failure of kind "timeout" for the library as a whole.
    words = ["--count", "1", "--kernels", "1", "--seed", "5", "--roads", "built", "--targets", "sequential",
             "--jobs", "1", "--reduce", "0", "--timeout", "0.01"]
    unknown = run_driver(tmp_path, *words)
    assert unknown.returncode == 1, unknown.stderr
    assert "built      sequential" in unknown.stdout and "timeout" in unknown.stdout
    failures = json.loads((tmp_path / "out" / "failures.json").read_text())
    assert [(f["seed"], f["kernel"], f["kind"]) for f in failures] == [(5, None, "timeout")]
    known = tmp_path / "known.json"
    known.write_text(json.dumps({"failures": [{"tag": "slow", "cases": [
        {"seed": 5, "kernel": None, "kind": "timeout", "runs": [["built", "sequential"]]}]}]}))
    listed = run_driver(tmp_path, *words, "--known", str(known))
    assert listed.returncode == 0, listed.stderr
    assert "[known: slow]" in listed.stdout


def test_pooling_and_convolution_programs_compute_what_the_generator_expects(tmp_path):
    # Seed 5's tensor library: two max poolings, an average pooling and a convolution of two groups.
    done = run_driver(tmp_path, "--count", "6", "--seed", "5", "--only", "tensor", "--roads", "built",
                      "--targets", "sequential", "--jobs", "1", "--reduce", "0")
    assert done.returncode == 0, done.stdout + done.stderr
    for feature in ("tensor-pool-max 2", "tensor-pool-avg 1", "tensor-conv 1", "conv-groups 1"):
        assert feature in done.stdout, done.stdout


def test_a_replayed_sequence_may_stage_a_tile_in_local_storage_and_still_compute_the_same(tmp_path):
    # Seed 53's sequence tiles, peels and then stages a tile its loop reads. (Seed 47's staged a pooling
    # window's input whose padding branch bounds k + 3*od - 1: the tile ran past the array, and is refused.)
    done = run_driver(tmp_path, "--count", "6", "--seed", "53", "--roads", "replay", "--targets", "sequential",
                      "--jobs", "1", "--reduce", "0")
    assert done.returncode == 0, done.stdout + done.stderr
    assert "replayed-in-local-storage 1" in done.stdout, done.stdout


def lib_bundle(*ops):
    view = ["X", [2], [1], 0]
    return {"kernels": [{"body": [["lib", op, "Double", [view] * count, view, [], False] for op, count in ops]}]}


# (what, bundle, target, the stage that refused, whether the README says that stage takes it)
REFUSALS = [
    ("schedule(\"openmp\") leaves what it cannot prove", lib_bundle(), "openmp", "schedule", True),
    ("schedule(\"sequential\") too", lib_bundle(), "vectorised", "schedule", True),
    ("a GPU scheduler may refuse with its reason", lib_bundle(), "cuda", "schedule", False),
    ("expand lowers element-wise nodes", lib_bundle(("add", 2), ("max", 2)), "sequential", "expand", True),
    ("expand may refuse a convolution's layout", lib_bundle(("add", 2), ("conv", 2)), "sequential", "expand", False),
    ("a reduction node", lib_bundle(("sum", 1)), "sequential", "expand", False),
    ("simplify may refuse", lib_bundle(), "sequential", "simplify", False),
]


@pytest.mark.parametrize("what, bundle, target, stage, accepted", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_a_refusal_fails_only_where_the_readme_says_the_stage_takes_the_program(what, bundle, target, stage,
                                                                               accepted):
    from progfuzz.roads import accepted_by_readme

    assert accepted_by_readme(bundle, target, stage) == accepted


@pytest.mark.parametrize("target, kind", [("openmp", "refused-accepted"), ("cuda", "refused")])
def test_a_case_reports_a_schedule_refusal_by_what_the_readme_says(target, kind, tmp_path, monkeypatch):
    from progfuzz import case, driver
    from progfuzz.roads import Refusal

    def refuse(*_):
        raise Refusal("schedule", RuntimeError("no schedule today"))

    monkeypatch.setattr(case, "apply_road", refuse)
    bundle = generate.bundle(3, 1, "elementwise")
    driver.prepare(bundle, tmp_path)
    (tmp_path / "case").mkdir()
    (tmp_path / "case" / "case.json").write_text(json.dumps({"bundle": bundle, "road": "built", "target": target,
                                                             "data": "data.npz", "layout": {}}))
    result = case.run_case(tmp_path / "case")
    assert result == {"kind": kind, "detail": "schedule: RuntimeError: no schedule today"}


def test_the_driver_refuses_an_unknown_road_or_target(tmp_path):
    for words, message in ((["--roads", "fast"], "unknown road 'fast'"), (["--targets", "gpu"], "unknown target 'gpu'")):
        done = run_driver(tmp_path, *words)
        assert done.returncode == 2 and message in done.stderr


KNOWN_FAILURES = load_known(KNOWN)


# A reproducer on a GPU target compiles with the device compiler first: "DeviceCompile" in its name, as
# every such test has, lets a machine without the toolkits leave it out.
@pytest.mark.parametrize("entry", KNOWN_FAILURES, ids=[
    ("DeviceCompile-" if entry["found"]["target"] in ("cuda", "rocm") else "") + entry["tag"]
    for entry in KNOWN_FAILURES])
def test_each_known_failure_still_fails(entry, tmp_path):
    """A known failure whose reproducer passes is mended: its entry leaves the list (and its cases then
    pass in the fixed slice of scripts/test)."""
    script = KNOWN.parent / entry["reproducer"] / "repro.py"
    env = dict(os.environ, KREL_TESTS_SUPPORT=str(SUPPORT), TMPDIR=str(tmp_path))
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, env=env, timeout=600)
    assert "ModuleNotFoundError" not in done.stderr and "ImportError" not in done.stderr, done.stderr
    assert done.returncode != 0, f"{entry['tag']} no longer fails: remove it from {KNOWN.name}\n{done.stdout}"
    if entry["kind"] == "crash":
        assert done.returncode < 0, (done.returncode, done.stdout, done.stderr[-2000:])
    else:
        # The reproducer names the kind it sees ("wrong: ...", "compile-error: ...").
        assert done.returncode == 1 and f"{entry['kind']}: " in done.stdout, (done.stdout, done.stderr[-2000:])
