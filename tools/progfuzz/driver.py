"""scripts/fuzz-programs: random programs down every road and target against the generator's own results.
Each bundle of kernels (one program, so one library per road and target) runs as one case per road and
target, each case in a child process with a timeout; failures are reduced into reproducers."""

import argparse
import collections
import json
import os
import shutil
import signal
import subprocess
import sys
import time
from concurrent.futures import FIRST_COMPLETED, ThreadPoolExecutor, wait
from pathlib import Path

import numpy as np

from . import generate
from .roads import CPU_TARGETS, GPU_TARGETS, ROADS, TARGETS

HERE = Path(__file__).resolve().parent
KNOWN = HERE / "known_failures.json"
FAILURE_KINDS = ["wrong", "neighbour", "crash", "sanitizer", "timeout", "compile-error", "compile-warning", "device-fault", "replay-refused", "replay-differs",
                 "validate-refused", "error"]
LAYOUTS = ["after", "after", "before", "shared", "shared"]


def child_environment():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(HERE.parent)] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
    env.setdefault("VEXO_BACKEND_COMPILER", "clang++-22")
    env.setdefault("TAVIO_RTL_OMP_STATEMENTS", "0")
    return env


def layout_of(bundle):
    """Where each array lies: alone before or after a guard page, or a view of the bundle's shared
    buffer; drawn from the seed."""
    rng = np.random.default_rng([bundle["seed"], 7])
    names = sorted(n for k in bundle["kernels"] for n in k["arrays"])
    return {name: LAYOUTS[int(rng.integers(len(LAYOUTS)))] for name in names}


def prepare(bundle, folder):
    """Writes the bundle's data (the caller's arrays and the expected ones) once for all its cases."""
    folder.mkdir(parents=True, exist_ok=True)
    inputs, expected = generate.expected_of(bundle)
    arrays = {f"in_{n}": a for n, a in inputs.items()}
    arrays.update({f"out_{n}": a for n, a in expected.items()})
    np.savez(folder / "data.npz", **arrays)
    (folder / "bundle.json").write_text(json.dumps(bundle))


def run_case(folder, bundle, road, target, timeout, threads=None, repeats=None, replay=None):
    """Runs one case in a child; returns the result: kind, detail, and the stage a crash stopped in."""
    folder.mkdir(parents=True, exist_ok=True)
    spec = {"bundle": bundle, "road": road, "target": target, "data": "data.npz", "layout": layout_of(bundle),
            "threads": threads, "repeats": repeats or (3 if TARGETS[target][1] == "openmp" else 1),
            "replay": replay}
    (folder / "case.json").write_text(json.dumps(spec))
    for stale in ("result.json", "stage"):
        (folder / stale).unlink(missing_ok=True)
    command = [sys.executable, "-m", "progfuzz.case", str(folder)]
    with open(folder / "stderr", "wb") as err, open(folder / "stdout", "wb") as out:
        try:
            env = child_environment()
            # The emulation's order of blocks, drawn from the bundle's seed: a run repeats.
            env.setdefault("KREL_GPU_EMULATION_SEED", str(bundle["seed"]))
            process = subprocess.run(command, stdout=out, stderr=err, env=env, timeout=timeout)
            status = process.returncode
        except subprocess.TimeoutExpired:
            return {"kind": "timeout", "detail": f"no verdict after {timeout} s in {stage_of(folder)}"}
    said = (folder / "stderr").read_text(errors="replace")
    result_file = folder / "result.json"
    report = sanitizer_report(said)
    if result_file.exists():
        result = json.loads(result_file.read_text())
        if report and result["kind"] == "pass":
            return {"kind": "sanitizer", "detail": report}
        return result
    if report:
        return {"kind": "sanitizer", "detail": report}
    last = [line for line in said.splitlines() if line.strip()][-1:] or [""]
    if status < 0:
        name = signal.Signals(-status).name if -status in signal.valid_signals() else str(-status)
        return {"kind": "crash", "detail": f"{name} in {stage_of(folder)}: {last[0][:300]}"}
    return {"kind": "error", "detail": f"exit status {status} in {stage_of(folder)}: {last[0][:300]}"}


def stage_of(folder):
    stage = folder / "stage"
    return stage.read_text() if stage.exists() else "build"


def sanitizer_report(said):
    for line in said.splitlines():
        if "Sanitizer" in line and ("ERROR" in line or "WARNING" in line) or "runtime error:" in line:
            return line.strip()[:300]
    return None


def load_known(path=KNOWN):
    """The known failures: each a tag naming the fault area, the open issue that mends it, its reproducer,
    and the cases of the seeds it fails ({"seed", "kernel" (null: the library as a whole), "kind", "runs":
    [[road, target], ...]}).
    A race's case lists every road it may show on with that target, whether this run saw it or not."""
    if not path.exists():
        return []
    return json.loads(path.read_text())["failures"]


def known_tag(known, seed, road, target, kind, kernel):
    for entry in known:
        for case in entry.get("cases", []):
            if (case["seed"], case.get("kernel"), case["kind"]) == (seed, kernel, kind) and \
                    [road, target] in case["runs"]:
                return entry["tag"]
    return None


class Tally:
    def __init__(self):
        self.cases = collections.Counter()
        self.kinds = collections.Counter()
        self.features = collections.Counter()
        self.programs = 0
        self.bundles = 0
        self.runs = 0
        self.failures = []
        self.start = time.time()

    def rate(self):
        minutes = max(time.time() - self.start, 1e-9) / 60
        return self.programs / minutes

    def progress(self):
        failed = len(self.failures)
        known = sum(1 for f in self.failures if f.get("known"))
        return (f"programs {self.programs} ({self.bundles} libraries' worth) | cases {sum(self.cases.values())} "
                f"| runs {self.runs} | failures {failed} ({known} known) | {self.rate():.1f} programs/min")

    def table(self):
        kinds = ["pass", "refused"] + [k for k in FAILURE_KINDS if any(key[2] == k for key in self.kinds)]
        rows = sorted({(road, target) for road, target, _ in self.kinds})
        head = f"{'road':<10} {'target':<12}" + "".join(f"{k:>16}" for k in kinds)
        lines = [head, "-" * len(head)]
        for road, target in rows:
            lines.append(f"{road:<10} {target:<12}" + "".join(f"{self.kinds[(road, target, k)]:>16}" for k in kinds))
        return "\n".join(lines)


def parse(argv):
    parser = argparse.ArgumentParser(prog="fuzz-programs", description=__doc__)
    parser.add_argument("--seconds", type=float, help="run for this long (default: until --count)")
    parser.add_argument("--count", type=int, help="programs to run (kernels; grouped into libraries)")
    parser.add_argument("--seed", type=int, default=1, help="first seed; each library takes the next")
    parser.add_argument("--roads", default=",".join(ROADS), help=f"comma-separated of {', '.join(ROADS)}")
    parser.add_argument("--targets", default=",".join(CPU_TARGETS), help=f"comma-separated of {', '.join(TARGETS)}")
    parser.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) // 2))
    parser.add_argument("--out", default="fuzz-programs-out", help="folder for reproducers and the summary")
    parser.add_argument("--kernels", type=int, default=6, help="programs grouped into one library")
    parser.add_argument("--timeout", type=float, default=180, help="seconds one case may take")
    parser.add_argument("--reduce", type=int, default=3, help="failures to reduce into reproducers")
    parser.add_argument("--reduce-seconds", type=float, default=300, help="time for reducing one failure")
    parser.add_argument("--keep", action="store_true", help="keep every case's folder (not only failures')")
    parser.add_argument("--known", default=str(KNOWN), help="the list of known failures")
    parser.add_argument("--only", choices=[name for name, _ in generate.Generator.TEMPLATES],
                        help="draw every program from this one template")
    args = parser.parse_args(argv)
    args.roads = [r for r in args.roads.split(",") if r]
    args.targets = [t for t in args.targets.split(",") if t]
    for road in args.roads:
        if road not in ROADS:
            parser.error(f"unknown road {road!r} (roads: {', '.join(ROADS)})")
    for target in args.targets:
        if target not in TARGETS:
            parser.error(f"unknown target {target!r} (targets: {', '.join(TARGETS)})")
    if args.seconds is None and args.count is None:
        args.count = args.kernels * 4
    return args


def main(argv=None):
    args = parse(argv if argv is not None else sys.argv[1:])
    out = Path(args.out).resolve()
    work = out / "work"
    work.mkdir(parents=True, exist_ok=True)
    known = load_known(Path(args.known))
    tally = Tally()
    deadline = time.time() + args.seconds if args.seconds else None
    seed = args.seed
    pending = {}
    tty = sys.stderr.isatty()
    shown = 0.0

    def more_programs():
        if deadline and time.time() >= deadline:
            return False
        return args.count is None or tally.programs < args.count

    with ThreadPoolExecutor(args.jobs) as pool:
        while True:
            while more_programs() and len(pending) < 2 * args.jobs:
                bundle = generate.bundle(seed, args.kernels, args.only)
                folder = work / str(seed)
                prepare(bundle, folder)
                tally.programs += len(bundle["kernels"])
                tally.bundles += 1
                for kernel in bundle["kernels"]:
                    tally.features.update(kernel["features"])
                for road in args.roads:
                    for target in args.targets:
                        future = pool.submit(run_case, folder / f"{road}-{target}", bundle, road, target,
                                             args.timeout)
                        pending[future] = (seed, bundle, road, target)
                seed += 1
            if not pending:
                break
            done, _ = wait(list(pending), timeout=2, return_when=FIRST_COMPLETED)
            for future in done:
                case_seed, bundle, road, target = pending.pop(future)
                record(tally, known, future.result(), case_seed, bundle, road, target, work, args)
            if tty or time.time() - shown >= 15:
                line = tally.progress()
                print(("\r" + line) if tty else line, end="" if tty else "\n", file=sys.stderr, flush=True)
                shown = time.time()
    print(file=sys.stderr)
    reproducers = reduce_failures(tally, args, work, out)
    summary = write_summary(tally, args, out, reproducers)
    print(summary)
    unknown = [f for f in tally.failures if not f.get("known")]
    return 1 if unknown else 0


def record(tally, known, result, seed, bundle, road, target, work, args):
    kind = result["kind"]
    tally.cases[(road, target)] += 1
    tally.kinds[(road, target, kind)] += 1
    tally.runs += result.get("runs", 0)
    tally.features.update(f"replayed-{step}" for step in result.get("steps") or [])
    folder = work / str(seed) / f"{road}-{target}"
    if kind in ("pass", "refused"):
        if not args.keep:
            shutil.rmtree(folder / "build", ignore_errors=True)
        return
    # A wrong result or a changed neighbour names its arrays, so its kernels; any other failure is the
    # library's as a whole.
    owners = sorted({k for k, kernel in enumerate(bundle["kernels"])
                     for name in result.get("arrays", []) if name in kernel["arrays"]}) or [None]
    for k in owners:
        failure = {"seed": seed, "road": road, "target": target, "kind": kind, "kernel": k,
                   "detail": result.get("detail", "")}
        if k is not None:
            kernel = bundle["kernels"][k]
            failure["template"] = kernel["template"]
            failure["arrays"] = sorted(set(result.get("arrays", [])) & set(kernel["arrays"]))
            failure["detail"] = "; ".join(part for part in failure["detail"].split("; ")
                                          if part.split(" ")[-1] in failure["arrays"] or
                                          any(f"{name} (" in part for name in failure["arrays"]))
            failure["suspect"] = suspect(kernel, road, target, kind)
        tag = known_tag(known, seed, road, target, kind, k)
        if tag:
            failure["known"] = tag
        tally.failures.append(failure)


def suspect(kernel, road, target, kind):
    """A guess at the fault area from the kernel's features, for reading the summary (the reducer's
    reproducer is the evidence)."""
    features = set(kernel["features"])
    if kind == "wrong" and {"data-condition", "else"} <= features or "else-break" in features:
        return "nan-else"
    if kind == "wrong" and target == "openmp" and any(f.startswith("view-") for f in features):
        return "omp-nowait"
    if "connector-name" in features:
        return "connector-shadow"
    if "int32-narrowing" in features:
        return "int32-width"
    return kernel["template"]


def reduce_failures(tally, args, work, out):
    from .reduce import reduce_failure

    written = []
    seen = set()
    for failure in tally.failures:
        key = (failure["kind"], failure["road"], failure["target"], failure.get("template"))
        if failure.get("known") or key in seen or len(written) >= args.reduce:
            continue
        seen.add(key)
        bundle = json.loads((work / str(failure["seed"]) / "bundle.json").read_text())
        print(f"reducing {failure['kind']} of seed {failure['seed']} on {failure['road']}/{failure['target']}",
              file=sys.stderr, flush=True)
        folder = reduce_failure(bundle, failure, args, out)
        failure["reproducer"] = str(folder)
        written.append(folder)
    return written


def write_summary(tally, args, out, reproducers):
    lines = [tally.progress(), "", tally.table(), ""]
    if tally.failures:
        lines.append("failures:")
        for f in tally.failures:
            mark = f" [known: {f['known']}]" if f.get("known") else ""
            where = f" kernel {f['kernel']} ({f['template']}, looks like {f['suspect']})" if f["kernel"] is not None else ""
            lines.append(f"  seed {f['seed']} {f['road']}/{f['target']} {f['kind']}{where}{mark}: {f['detail'][:240]}")
            if f.get("reproducer"):
                lines.append(f"    reproducer: {f['reproducer']}/repro.py")
        lines.append("")
    lines.append("features exercised (programs): " +
                 ", ".join(f"{name} {count}" for name, count in sorted(tally.features.items())))
    text = "\n".join(lines)
    (out / "summary.txt").write_text(text + "\n")
    (out / "failures.json").write_text(json.dumps(tally.failures, indent=1))
    return text


if __name__ == "__main__":
    sys.exit(main())
