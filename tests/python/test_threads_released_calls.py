"""Python threads and the long calls of a program: compile, expand, simplify, normalize and schedule run
without the interpreter lock, so another thread keeps running meanwhile (also while a remote exchange
waits); eight threads that take eight programs through the front end's order at once, repeated, get the
code and the results one thread gets; and one program used from two threads at once refuses every use
from the second thread with a message naming it, and works again once the first call has ended."""
import json
import os
import re
import subprocess
import sys
import textwrap
import threading
import time
from collections import Counter
from pathlib import Path

import numpy as np
from vexo import _krel as krel

from krel_testing import child_python_path
from krel_testing.loaded_library import LoadedLibrary
from test_compile import backend  # noqa: F401

INT64 = krel.Scalar(krel.PrimitiveType.Int64)
DOUBLE = krel.Scalar(krel.PrimitiveType.Double)
ARRAY = krel.Pointer(DOUBLE)

# The element-wise statement of each program; NumPy computes it with x for x(i). Whole numbers in, whole
# numbers out (a quarter of a whole number is exact too), so any difference is a wrong result.
ELEMENTWISE = [
    "x(i) * 3",
    "x(i) + x(i) * x(i)",
    "x(i) - 2",
    "x(i) / 4",
    "(x(i) + 1) * (x(i) - 1)",
    "-x(i) + 5",
    "x(i) * x(i) * x(i)",
    "2 * x(i) + 7",
]


def build(index, copies=1):
    """Program `index`: y(i) = its element-wise statement over a map; B, the transpose of A plus index,
    written by a column walk that normalize turns around; out(0), the sum of x; out(1), x.x by a DOT node.
    With copies > 1 all of it repeats on the same arrays (a larger program, the same results)."""
    b = krel.StructuredKRELBuilder(f"threaded_{index}")
    for name, type_ in [("n", INT64), ("m", INT64), ("k", INT64), ("x", ARRAY), ("y", ARRAY), ("A", ARRAY),
                        ("B", ARRAY), ("out", ARRAY)]:
        b.add_container(name, type_, True)
    for name, type_ in [("i", INT64), ("j", INT64), ("s", DOUBLE), ("r", DOUBLE)]:
        b.add_container(name, type_)
    for _ in range(copies):
        b.begin_map("i", "0", "n", "1")
        b.add_assignment("y(i)", ELEMENTWISE[index])
        b.end_map()
        b.begin_for("j", "0", "k", "1")
        b.begin_for("i", "0", "m", "1")
        b.add_assignment("B(j*m + i)", f"A(i*k + j) + {index}")
        b.end_for()
        b.end_for()
        b.add_assignment("s", "0")
        b.begin_for("i", "0", "n", "1")
        b.add_assignment("s", "s + x(i)")
        b.end_for()
        b.add_assignment("out(0)", "s")
        b.add_dot("x", "x", "r", "n", "1", "1")
        b.add_assignment("out(1)", "r")
    return b.move()


STAGES = ("expand", "simplify", "normalize", "schedule")


def front_end_order(program):
    program.expand()
    program.simplify()
    program.normalize()
    program.schedule("openmp", "")


def check_results(library, program, index):
    rng = np.random.default_rng(index)
    n, m, k = 1001, 37, 23
    x = rng.integers(-50, 50, n).astype(np.float64)
    A = rng.integers(-50, 50, m * k).astype(np.float64)
    y, B, out = np.full(n, np.nan), np.full(m * k, np.nan), np.full(2, np.nan)
    library.entry(program)(n, m, k, x, y, A, B, out)
    np.testing.assert_array_equal(y, eval(ELEMENTWISE[index].replace("x(i)", "x")))
    np.testing.assert_array_equal(B, (A.reshape(m, k) + index).T.ravel())
    assert out[0] == x.sum()
    assert out[1] == x @ x


class Ticker:
    """A thread that counts while it runs; `ticks` is how far it got."""

    def __init__(self):
        self.ticks = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stop.is_set():
            self.ticks += 1
            time.sleep(0.002)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


def ticks_during(call):
    """How far a ticking thread got while `call` ran; the call's result."""
    with Ticker() as ticker:
        time.sleep(0.01)
        before = ticker.ticks
        result = call()
        during = ticker.ticks - before
    return during, result


def test_another_thread_keeps_running_while_a_program_compiles(backend, tmp_path):
    program = build(1, copies=6)
    front_end_order(program)
    # Holding the lock, the ticker would get a tick at most at the two switches around the call: the
    # compile lasts far longer than the 2 ms of one tick.
    during, path = ticks_during(lambda: program._compile(str(tmp_path), "openmp", threads=1))
    assert during >= 20, f"the ticking thread advanced {during} times during the compile"
    with LoadedLibrary(path) as library:
        check_results(library, program, 1)


def test_another_thread_keeps_running_while_the_passes_work_on_a_large_program():
    program = build(1, copies=40)
    during, _ = ticks_during(lambda: front_end_order(program))
    assert during >= 20, f"the ticking thread advanced {during} times during expand, simplify, normalize, schedule"


def test_another_thread_keeps_running_while_the_remote_service_answers(tmp_path, monkeypatch):
    from krel_testing.https_test_server import HttpsTestServer
    program = build(2)
    server = HttpsTestServer({"/vexo/transfertune_krel": {"body": json.dumps({}), "delay": 0.5}}, tmp_path / "srv")
    try:
        monkeypatch.setenv("RPC_SERVER", server.url("/vexo"))
        monkeypatch.setenv("KREL_RPC_CA_FILE", server.ca_file)
        monkeypatch.setenv("HOME", str(tmp_path))
        monkeypatch.delenv("VEXO_JOB_TOKEN", raising=False)
        monkeypatch.setenv("VEXO_ACCESS_TOKEN", "threads-test-token")
        during, _ = ticks_during(lambda: program.schedule("openmp", "", remote_tuning=True))
        assert server.requests(), "the exchange never reached the service"
    finally:
        server.stop()
    assert during >= 20, f"the ticking thread advanced {during} times during the exchange"


def run_in_threads(work, count):
    """work(index) in `count` threads started together; their results by index, the first failure raised."""
    results, failures = [None] * count, []
    start = threading.Barrier(count)

    def body(index):
        try:
            start.wait()
            results[index] = work(index)
        except BaseException as failure:  # noqa: B036 - reported in the main thread
            failures.append(failure)

    threads = [threading.Thread(target=body, args=(index,)) for index in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if failures:
        raise failures[0]
    return results


def test_eight_threads_take_eight_programs_through_the_passes_and_compile_as_one_thread_does(backend, tmp_path):
    count = len(ELEMENTWISE)

    def passes(index):
        program = build(index, copies=2)
        front_end_order(program)
        return program

    alone = [passes(index).to_cpp() for index in range(count)]
    for _ in range(3):
        assert [program.to_cpp() for program in run_in_threads(passes, count)] == alone
    # The last round compiles too, all eight at once into one folder (their files are named apart).
    programs = run_in_threads(passes, count)
    paths = run_in_threads(lambda index: programs[index]._compile(str(tmp_path), "openmp", threads=1), count)
    for index, (program, path) in enumerate(zip(programs, paths)):
        with LoadedLibrary(path) as library:
            check_results(library, program, index)


IN_USE = re.compile(r"StructuredKREL 'threaded_3' is in use by a call running in another thread")

# What a second thread may try on a program while the first compiles it: every use reaches the IR.
SECOND_USES = {
    "to_json": lambda program, views: program.to_json(),
    "exists": lambda program, views: program.exists("x"),
    "metadata": lambda program, views: program.add_metadata("owner", "second"),
    "simplify": lambda program, views: program.simplify(),
    "compile": lambda program, views: program._compile(views["folder"], "openmp"),
    "view": lambda program, views: len(views["root"]),
    "builder": lambda program, views: krel.StructuredKRELBuilder(program),
    "analysis": lambda program, views: views["manager"].loop_analysis(),
}


def test_a_program_used_from_a_second_thread_during_a_compile_is_refused_naming_it(backend, tmp_path):
    program = build(3, copies=4)
    front_end_order(program)
    views = {"root": program.root, "manager": krel.AnalysisManager(program), "folder": str(tmp_path / "second")}
    compiled = {}
    first = threading.Thread(target=lambda: compiled.update(path=program._compile(str(tmp_path), "openmp",
                                                                                   threads=1)))
    refused = {use: 0 for use in SECOND_USES}
    first.start()
    # Every use in turn, for as long as the compile runs.
    while first.is_alive():
        for use, call in SECOND_USES.items():
            try:
                call(program, views)
            except RuntimeError as error:
                assert IN_USE.search(str(error)), (use, error)
                refused[use] += 1
    first.join()
    assert all(refused.values()), f"uses never refused while the compile ran: {refused}"
    # The compile was not disturbed, and afterwards the program and its views are free again.
    assert len(views["root"]) == len(program.root)
    views["manager"].loop_analysis()
    with LoadedLibrary(compiled["path"]) as library:
        check_results(library, program, 3)


# In a fresh interpreter, since statistics stay on: a compile runs while statistics are switched on, then
# four threads take four programs through the passes and compile them, recording.
STATISTICS_SCRIPT = textwrap.dedent("""
    import json, sys, threading
    sys.path.insert(0, sys.argv[2])
    from vexo import _krel as krel
    import test_threads_released_calls as threads

    seen = {}
    big = threads.build(3, copies=6)
    threads.front_end_order(big)
    first = threading.Thread(target=lambda: seen.update(big=big._compile(sys.argv[1] + "/big", "openmp",
                                                                          threads=1)))
    first.start()
    while first.is_alive():
        try:
            big.to_json()
        except RuntimeError:
            break
    krel._enable_statistics()
    # The switch waited for the running compile: its program is free again.
    seen["free_after_switch"] = bool(big.to_json())
    first.join()

    def passes_and_compile(index):
        program = threads.build(index)
        threads.front_end_order(program)
        return program, program._compile(sys.argv[1], "openmp", threads=1)

    seen["compiled"] = [(index, path) for index, (program, path) in
                        enumerate(threads.run_in_threads(passes_and_compile, 4))]
    seen["report"] = krel._statistics_report(0)
    print(json.dumps(seen))
""")


def test_switching_statistics_on_waits_for_the_running_calls_and_then_calls_record_one_at_a_time(backend,
                                                                                              tmp_path):
    env = dict(os.environ, PYTHONPATH=child_python_path())
    result = subprocess.run([sys.executable, "-c", STATISTICS_SCRIPT, str(tmp_path), str(Path(__file__).parent)],
                            capture_output=True, text=True, env=env, timeout=300)
    assert result.returncode == 0, result.stderr[-4000:]
    seen = json.loads(result.stdout)
    assert seen["free_after_switch"]
    # Each call's stage is a scope of its own at the top of the record, none inside another's.
    stages = [line for line in seen["report"].splitlines() if line.lstrip().startswith("Stage ")]
    assert all(line.startswith("  Stage ") for line in stages), seen["report"]
    assert Counter(line.split()[1] for line in stages) == {name: 4 for name in STAGES}, seen["report"]
    for index, path in seen["compiled"]:
        with LoadedLibrary(path) as library:
            check_results(library, build(index), index)
    with LoadedLibrary(seen["big"]) as library:
        check_results(library, build(3, copies=6), 3)
