"""One case in a process of its own: a bundle built through the builder, taken down one road, scheduled
and compiled for one target, loaded and called on guard-page arrays and views of one buffer, each result
compared with the generator's own. The verdict is a JSON document written to the case's folder; a crash
or a hang leaves it unwritten, and the parent reads that from the exit status.

    python3 -m progfuzz.case CASE_FOLDER       (CASE_FOLDER/case.json in, CASE_FOLDER/result.json out)
"""

import json
import os
import sys
import traceback
from pathlib import Path

import numpy as np

from . import program as P
from .roads import Refusal, accepted_by_readme, apply_road, compile_target, run_settings

TOLERANCE = {"Double": 1e-9, "Float": 1e-4}


class CaseFailure(Exception):
    def __init__(self, kind, detail):
        super().__init__(detail)
        self.kind = kind
        self.detail = detail


def compare(name, type_, expected, got):
    """A description of the first differences, or None. NaN equals NaN, a zero either sign; floats within
    the tolerance stated for their type (the arithmetic here is exact on the generator's values but for
    the relaxed floating-point options), integers exactly."""
    if type_ in TOLERANCE:
        same = (np.isnan(expected) & np.isnan(got)) | np.isclose(expected, got, rtol=TOLERANCE[type_], atol=0)
        same |= expected == got
    else:
        same = expected == got
    bad = np.nonzero(~same)[0]
    if bad.size == 0:
        return None
    shown = ", ".join(f"[{k}] {expected[k]!r} expected, {got[k]!r} found" for k in bad[:4])
    return f"{name} ({type_}): {bad.size} of {expected.size} elements wrong: {shown}"


class Arrays:
    """The caller's arrays of one call: some alone against a guard page after or before them, the others
    views of one buffer in a row, their gaps checked after the call."""

    def __init__(self, bundle, inputs, layout):
        from krel_testing.guard_page_arrays import SharedBuffer, guarded

        self.arrays, shared = {}, []
        for name in sorted(inputs):
            where = layout.get(name, "after")
            if where == "shared":
                shared.append(name)
            else:
                self.arrays[name] = guarded(inputs[name], where)
        self.shared = None
        if shared:
            self.shared = SharedBuffer([inputs[n] for n in shared], [8 + 8 * (k % 3) for k in range(len(shared))])
            self.shared_names = shared
            self.arrays.update(zip(shared, self.shared.views))

    def neighbours(self):
        if self.shared is None:
            return None
        changed = self.shared.changed_gaps()
        if not changed:
            return None
        names = sorted({self.shared_names[k] for k, _ in changed if k is not None})
        return f"bytes changed in the gaps after {names or 'none'} (view, byte): {changed[:6]}", names


def call_arguments(bundle, arrays):
    values = {}
    for kernel in bundle["kernels"]:
        for name, _, value in kernel["args"]:
            values[name] = value
    return [arrays[name] if name in arrays else values[name] for name in P.argument_order(bundle)]


def array_types(bundle):
    return {name: type_ for kernel in bundle["kernels"] for name, type_ in kernel["arrays"].items()}


def run_case(folder):
    spec = json.loads((folder / "case.json").read_text())
    bundle, road, target = spec["bundle"], spec["road"], spec["target"]
    data = np.load(folder.parent / spec["data"])
    inputs = {name[3:]: data[name] for name in data.files if name.startswith("in_")}
    expected = {name[4:]: data[name] for name in data.files if name.startswith("out_")}
    from vexo import _krel as krel

    program, _ = P.build(krel, bundle)
    try:
        program.validate()
    except Exception as error:  # the generator writes shapes the README accepts
        raise CaseFailure("validate-refused", str(error).splitlines()[0] if str(error) else repr(error))
    stage = folder / "stage"
    stage.write_text("road")
    try:
        program, sequence = apply_road(krel, program, bundle, road, target, CaseFailure)
    except Refusal as refusal:
        kind = "refused-accepted" if accepted_by_readme(bundle, target, refusal.stage) else "refused"
        return {"kind": kind, "detail": f"{refusal.stage}: {type(refusal.error).__name__}: {first_line(refusal.error)}"}
    steps = sequence["steps"] if sequence else None
    stage.write_text("compile")
    library = compile_target(program, target, folder / "build", CaseFailure)
    types = array_types(bundle)
    runs = 0
    with library:
        entry = library.entry(program)
        for threads in run_settings(target, spec.get("threads")):
            library.set_threads(threads)
            for repeat in range(spec.get("repeats", 1)):
                stage.write_text(f"run threads={threads} repeat={repeat}")
                arrays = Arrays(bundle, inputs, spec["layout"])
                try:
                    entry(*call_arguments(bundle, arrays.arrays))
                except CaseFailure as failure:
                    return {"kind": failure.kind, "runs": runs + 1, "detail": failure.detail, "steps": steps}
                runs += 1
                wrong = {}
                for name, want in expected.items():
                    found = compare(name, types[name], want, np.asarray(arrays.arrays[name]))
                    if found:
                        wrong[name] = found
                where = f"threads={threads} run {repeat + 1}" if threads else "run 1"
                if wrong:
                    return {"kind": "wrong", "runs": runs, "arrays": sorted(wrong), "steps": steps,
                            "detail": f"{where}: " + "; ".join(wrong[n] for n in sorted(wrong))}
                moved = arrays.neighbours()
                if moved:
                    return {"kind": "neighbour", "runs": runs, "arrays": moved[1], "steps": steps,
                            "detail": f"{where}: {moved[0]}"}
    return {"kind": "pass", "runs": runs, "steps": steps}


def first_line(error):
    text = str(error).strip()
    return text.splitlines()[0][:300] if text else repr(error)


def main():
    folder = Path(sys.argv[1])
    support = Path(__file__).resolve().parents[2] / "tests" / "support"
    sys.path.insert(0, str(support))
    try:
        result = run_case(folder)
    except CaseFailure as failure:
        result = {"kind": failure.kind, "detail": failure.detail}
    except Exception as error:
        result = {"kind": "error", "detail": f"{type(error).__name__}: {first_line(error)}",
                  "trace": traceback.format_exc()[-2000:]}
    (folder / "result.json").write_text(json.dumps(result))
    sys.stdout.flush()
    os._exit(0)  # no teardown of the loaded libraries' threads


if __name__ == "__main__":
    main()
