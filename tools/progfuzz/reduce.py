"""Reduction of a failing bundle: kernels, statements, branches, loops and sizes are taken away while the
case still fails the same way (same kind, same road and target), each candidate kept only when the
generator's evaluation still finds it defined. The result is written as the program's JSON, its
description and a stand-alone Python reproducer."""

import copy
import json
import re
import time
from pathlib import Path

import numpy as np

from . import generate, program as P
from .roads import TARGETS, road_methods

SUPPORT_DIR = Path(__file__).resolve().parents[2] / "tests" / "support"


def candidates(bundle):
    """Smaller bundles, the largest cuts first."""
    kernels = bundle["kernels"]
    if len(kernels) > 1:
        half = len(kernels) // 2
        for part in (kernels[:half], kernels[half:]):
            yield dict(bundle, kernels=part)
        for k in range(len(kernels)):
            yield dict(bundle, kernels=kernels[:k] + kernels[k + 1:])
    for k in range(len(kernels)):
        for body in smaller_bodies(kernels[k]["body"]):
            smaller = copy.deepcopy(bundle)
            smaller["kernels"][k]["body"] = body
            yield smaller
        for a, (name, type_, value) in enumerate(kernels[k]["args"]):
            if isinstance(value, int) and type_ == "Int64":
                for less in sorted({0, 1, 2, value // 2, value - 1}):
                    if 0 <= less < value:
                        smaller = copy.deepcopy(bundle)
                        smaller["kernels"][k]["args"][a][2] = less
                        yield smaller


def smaller_bodies(body):
    """The body with one statement removed, an if replaced by one of its branches, a loop by a loop of
    its inner statements only, or one of these applied inside a nested body."""
    for k, statement in enumerate(body):
        yield body[:k] + body[k + 1:]
        tag = statement[0]
        if tag == "if":
            yield body[:k] + statement[2] + body[k + 1:]
            if statement[3] is not None:
                yield body[:k] + statement[3] + body[k + 1:]
                yield body[:k] + [statement[:3] + [None]] + body[k + 1:]
        nested = {"if": (2, 3), "loop": (6,), "while": (1,)}.get(tag, ())
        for slot in nested:
            if statement[slot] is None:
                continue
            for inner in smaller_bodies(statement[slot]):
                changed = list(statement)
                changed[slot] = inner
                yield body[:k] + [changed] + body[k + 1:]
        if tag == "loop" and statement[1] == "map":
            as_for = list(statement)
            as_for[1] = "for"
            yield body[:k] + [as_for] + body[k + 1:]


def defined(bundle):
    try:
        generate.expected_of(bundle)
        return True
    except P.Undefined:
        return False


def shrink(bundle, fails, deadline):
    """The smallest bundle reached by taking the first smaller candidate that is still defined and still
    fails (`fails(candidate)` gives (whether, its result)), again from there, until none does or the
    deadline passes; returns it with the result of its last failing run (None when nothing was cut)."""
    best, last = bundle, None
    progress = True
    while progress and time.time() < deadline:
        progress = False
        for candidate in candidates(best):
            if time.time() >= deadline:
                break
            if not defined(candidate):
                continue
            still, result = fails(candidate)
            if still:
                best, last, progress = candidate, result, True
                break
    return best, last


def diagnostic(detail):
    """A compiler's diagnostic without the file and line it names: the warning or error and its text."""
    found = re.search(r"\b(warning|error)(?=[\s:#]).*", detail)  # not a folder named for the kind
    return found.group(0) if found else detail


def same_failure(failure, result):
    """Whether a candidate's result is the failure being reduced: the same kind; for a wrong result or a
    changed neighbour, in an array of the program it was found in; for a compile's complaint, the same
    diagnostic (a cut that leaves a variable unused warns otherwise); for a crash, the same signal in the
    same stage (build, road, compile or run)."""
    if result["kind"] != failure["kind"]:
        return False
    if failure.get("arrays"):
        return bool(set(result.get("arrays", [])) & set(failure["arrays"]))
    if failure["kind"] in ("compile-warning", "compile-error"):
        return diagnostic(result.get("detail", "")) == diagnostic(failure.get("detail", ""))
    if failure["kind"] == "crash":
        return result.get("detail", "").split(" ")[:3] == failure.get("detail", "").split(" ")[:3]
    return True


def reduce_failure(bundle, failure, args, out):
    from .driver import prepare, run_case

    road, target, kind = failure["road"], failure["target"], failure["kind"]
    folder = out / f"seed{failure['seed']}-{road}-{target}-{kind}"
    scratch = folder / "scratch"
    deadline = time.time() + args.reduce_seconds
    threads = None
    tries = 0

    def fails(candidate, threads_=None):
        nonlocal tries
        tries += 1
        case = scratch / str(tries)
        prepare(candidate, case)
        result = run_case(case / "case", candidate, road, target, args.timeout, threads_)
        return same_failure(failure, result), result

    best, last = shrink(bundle, lambda candidate: fails(candidate, threads), deadline)
    last = last or failure
    if TARGETS[target][1] == "openmp" and time.time() < deadline:
        for count in (1, 2, 4, 7):
            still, result = fails(best, [count])
            if still:
                threads, last = [count], result
                break
    write_reproducer(folder, best, road, target, kind, last.get("detail", ""), failure["seed"], threads)
    import shutil

    shutil.rmtree(scratch, ignore_errors=True)
    return folder


def array_literal(array):
    return f"np.frombuffer(bytes.fromhex({array.tobytes().hex()!r}), np.{array.dtype.name}).copy()"


def write_reproducer(folder, bundle, road, target, kind, detail, seed, threads):
    """The program's JSON, the description, and repro.py, which builds the program with the builder calls
    spelled out, takes it down the road, calls it on guard-page arrays and exits 1 where a result differs
    (a crash ends it by its signal)."""
    from vexo import _krel as krel

    folder.mkdir(parents=True, exist_ok=True)
    program, lines = P.build(krel, bundle)
    (folder / "program.json").write_text(program.to_json())
    (folder / "description.json").write_text(json.dumps(bundle, indent=1))
    inputs, expected = generate.expected_of(bundle)
    from .driver import layout_of

    layout = layout_of(bundle)
    types = {n: t for k in bundle["kernels"] for n, t in k["arrays"].items()}
    scalars = {name: value for k in bundle["kernels"] for name, _, value in k["args"]}
    schedule, compile_as = TARGETS[target]
    runs = threads or ([1, 2, 4, 7] if compile_as == "openmp" else [None])
    source = [
        f'"""Reproducer of a {kind} found by scripts/fuzz-programs: seed {seed}, road {road}, target {target}.',
        f"{detail[:400]}",
        "",
        "Run with the module on PYTHONPATH; exits 1 (or dies by the signal) while the failure is there, 0 once",
        'it is mended. It uses the repository\'s tests/support and tools/progfuzz (compile and load)."""',
        "import os, sys",
        "from pathlib import Path",
        "import numpy as np",
        "from vexo import _krel as krel",
        "# The tree this lies in (tools/progfuzz/known/<tag>/), else the tree it was found with.",
        "HERE = Path(__file__).resolve()",
        "ROOTS = [p for p in HERE.parents if (p / 'tools' / 'progfuzz').is_dir()] or "
        f"[Path({str(SUPPORT_DIR.parents[1])!r})]",
        "sys.path[:0] = [os.environ.get('KREL_TESTS_SUPPORT', str(ROOTS[0] / 'tests' / 'support')), "
        "str(ROOTS[0] / 'tools')]",
        "from progfuzz.reduce import check",
        "",
    ] + lines + ["program.validate()"]
    source += [f"program.{method}()" for method in road_methods(bundle, road)]
    if road == "replay":
        from .roads import arrays_of, replayed

        class Refused(Exception):
            def __init__(self, kind, detail):
                super().__init__(detail)

        try:
            base = P.build(krel, bundle)[0]
            for method in road_methods(bundle, road):
                getattr(base, method)()
            _, sequence = replayed(krel, base, bundle["seed"], Refused, arrays_of(bundle))
            source += [f"HISTORY = {sequence['history']!r}  # {sequence['steps']}",
                       "krel.Replayer().apply(krel.StructuredKRELBuilder(program), krel.AnalysisManager(program), "
                       "HISTORY)"]
        except Refused as refused:
            source.append(f"raise SystemExit({str(refused)[:200]!r})  # the recorded sequence does not replay")
    if schedule:
        source.append(f"program.schedule({schedule!r}, '')")
    source += ["inputs = {"] + [f"    {name!r}: {array_literal(array)}," for name, array in sorted(inputs.items())]
    source += ["}", "expected = {"] + [f"    {name!r}: {array_literal(array)}," for name, array in sorted(expected.items())]
    source += [
        "}",
        f"layout = {layout!r}",
        f"scalars = {scalars!r}",
        f"types = {types!r}",
        f"order = {P.argument_order(bundle)!r}",
        f"sys.exit(check(program, {target!r}, inputs, expected, layout, scalars, types, order, {runs!r}, "
        f"{3 if compile_as == 'openmp' else 1}))",
    ]
    (folder / "repro.py").write_text("\n".join(source) + "\n")


def check(program, target, inputs, expected, layout, scalars, types, order, runs, repeats):
    """What a reproducer runs: the program compiled for the target and called on the caller's arrays laid
    out as the case laid them, `repeats` times for each thread count; prints each failure as
    "<kind>: ..." and returns 1 when there was one (a crash ends the process by its signal), else 0."""
    import tempfile

    from .case import Arrays, CaseFailure, compare
    from .roads import compile_target

    try:
        library = compile_target(program, target, Path(tempfile.mkdtemp(prefix="repro-")), CaseFailure)
    except CaseFailure as failure:
        print(f"{failure.kind}: {failure.detail}")
        return 1
    failed = 0
    with library:
        entry = library.entry(program)
        for threads in runs:
            library.set_threads(threads)
            for _ in range(repeats):
                arrays = Arrays(None, inputs, layout)
                try:
                    entry(*[arrays.arrays[n] if n in arrays.arrays else scalars[n] for n in order])
                except CaseFailure as failure:
                    print(f"{failure.kind}: {failure.detail}")
                    return 1
                for name, want in expected.items():
                    wrong = compare(name, types[name], want, np.asarray(arrays.arrays[name]))
                    if wrong:
                        print(f"wrong: threads {threads}: {wrong}")
                        failed = 1
                moved = arrays.neighbours()
                if moved:
                    print(f"neighbour: threads {threads}: {moved[0]}")
                    failed = 1
    return failed
