"""scripts/sanitizer-ctest on a CTest folder of stand-in executables: a shard whose tests all passed and
whose only failure is the leak checker's own crash at exit runs once more; a second crash, a leak report
or a failing test fails the run without hiding anything."""
import pathlib
import subprocess
import textwrap

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = REPO / "scripts" / "sanitizer-ctest"

PASSED = "[==========] 3 tests from 1 test suite ran.\n[  PASSED  ] 3 tests.\n"
CRASH = "Tracer caught signal 11: addr=0x350 pc=0x7f96 sp=0x7f96\n==9925==LeakSanitizer has encountered a fatal error.\n"
LEAK = ("==9925==ERROR: LeakSanitizer: detected memory leaks\n\nDirect leak of 8 byte(s) in 1 object(s)\n"
        "SUMMARY: AddressSanitizer: 8 byte(s) leaked in 1 allocation(s).\n")
FAILED = "[  FAILED  ] Suite.Case\n[  PASSED  ] 2 tests.\n"

# Each run of a stand-in prints the text of its turn (the last one again when it runs more often) and
# exits with 1 when the text has a failure in it.
CASES = {
    "the checker crashes once after a pass": ([PASSED + CRASH, PASSED], 0, 2),
    "the checker crashes twice": ([PASSED + CRASH, PASSED + CRASH], 1, 2),
    "a leak report before the crash": ([PASSED + LEAK + CRASH, PASSED], 1, 1),
    "a failing test before the crash": ([FAILED + CRASH, PASSED], 1, 1),
    "a clean pass": ([PASSED], 0, 1),
}


def stand_in(folder, name, turns):
    """An executable that prints turns[k] on its k-th run and counts its runs in <name>.runs."""
    script = folder / name
    script.write_text(textwrap.dedent("""\
        #!/usr/bin/python3
        import pathlib, sys
        counter = pathlib.Path(sys.argv[0] + ".runs")
        run = int(counter.read_text()) if counter.exists() else 0
        counter.write_text(str(run + 1))
        turns = {turns!r}
        text = turns[min(run, len(turns) - 1)]
        sys.stderr.write(text)
        sys.exit(0 if text.endswith("tests.\\n") and "FAILED" not in text else 1)
        """).format(turns=turns))
    script.chmod(0o755)
    return script


def runs(script):
    return int(pathlib.Path(str(script) + ".runs").read_text())


@pytest.mark.parametrize("case", CASES)
def test_only_the_checkers_own_crash_after_a_pass_runs_again(tmp_path, case):
    turns, verdict, expected_runs = CASES[case]
    shard = stand_in(tmp_path, "shard", turns)
    neighbour = stand_in(tmp_path, "neighbour", [PASSED])
    (tmp_path / "CTestTestfile.cmake").write_text(f'add_test(shard "{shard}")\nadd_test(neighbour "{neighbour}")\n')

    done = subprocess.run([str(SCRIPT), str(tmp_path), "2"], capture_output=True, text=True, timeout=120)

    assert done.returncode == verdict, done.stdout + done.stderr
    assert runs(shard) == expected_runs
    assert runs(neighbour) == 1
    said = [line for line in done.stdout.splitlines() if "running it once more" in line]
    assert said == (["[test] shard: all its tests passed, then the leak checker crashed at exit; running it once more"]
                    if expected_runs == 2 else [])
