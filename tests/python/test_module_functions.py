"""The module functions outside the classes: the plugin context, the statistics setting of the
environment, the statistics switch and its reports, and the library search paths.

Statistics collection, once on, stays on for the process, so everything that switches it on runs in a
subprocess of its own."""

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from test_core_nodes import binary_map
from vexo import _krel as krel

UNSET = object()


def test_the_plugin_context_is_one_address_for_the_life_of_the_process():
    first = krel._plugin_context()
    assert isinstance(first, int) and first > 0
    assert krel._plugin_context() == first


# VEXO_STATISTICS: (is it "1", its value as std::stoi reads it, or the exception that reading raises).
ENVIRONMENT = [
    (UNSET, False, 0),
    ("1", True, 1),
    ("2", False, 2),
    ("0", False, 0),
    ("-1", False, -1),
    ("01", False, 1),
    ("1 ", False, 1),
    (" 2", False, 2),
    ("3abc", False, 3),
    ("  7abc", False, 7),
    ("", False, ValueError),
    ("x", False, ValueError),
    ("true", False, ValueError),
    ("2147483647", False, 2147483647),
    ("2147483648", False, IndexError),
    ("-2147483649", False, IndexError),
    ("99999999999", False, IndexError),
]


@pytest.mark.parametrize("value, enabled, mode", ENVIRONMENT)
def test_the_statistics_setting_of_the_environment(monkeypatch, capfd, value, enabled, mode):
    if value is UNSET:
        monkeypatch.delenv("VEXO_STATISTICS", raising=False)
    else:
        monkeypatch.setenv("VEXO_STATISTICS", value)
    assert krel._statistics_enabled_by_env() is enabled
    capfd.readouterr()
    if isinstance(mode, int):
        assert krel._statistics_mode_by_env() == mode
        return
    with pytest.raises(mode) as raised:
        krel._statistics_mode_by_env()
    assert str(raised.value) == "stoi"
    # The translator's record comes before the Python exception.
    assert capfd.readouterr().err.startswith("Uncaught exception: 'stoi'")


def test_reading_the_environment_switches_nothing_on(monkeypatch):
    monkeypatch.setenv("VEXO_STATISTICS", "1")
    assert krel._statistics_enabled_by_env()
    program = krel.StructuredKRELBuilder("quiet").move()
    program.simplify()
    assert krel._statistics_report(2) == ""


@pytest.mark.parametrize("level", [2.0, 2**31, -2**31 - 1, "1", None])
def test_a_report_level_must_be_a_32_bit_int(level):
    with pytest.raises(TypeError):
        krel._statistics_report(level)


def test_the_default_library_paths_are_the_build_trees_run_time_folders():
    # Imported from build/python/vexo/, the module lies in the build tree beside the run-time libraries.
    build = Path(krel.__file__).resolve().parents[2]
    paths = krel._default_library_paths()
    assert paths == [str(build / "rtl"), str(build / "arg-capture-io")]
    assert all(Path(path).is_dir() for path in paths)


# Runs in a fresh interpreter on the program of the file argv[1] and prints what it saw as one JSON object.
STATISTICS_SCRIPT = textwrap.dedent("""
    import json, sys
    from vexo import _krel as krel

    seen = {}
    early = krel.StructuredKREL.from_file(sys.argv[1])
    early.simplify()
    seen["before"] = krel._statistics_report(2)
    krel._enable_statistics()
    krel._enable_statistics()
    late = krel.StructuredKREL.from_file(sys.argv[1])
    # Remote tuning without a credential (HOME is an empty folder and no token variable is set) is
    # refused, its stage closed.
    seen["refused"] = None
    try:
        late.schedule("sequential", "", True)
    except RuntimeError as error:
        seen["refused"] = str(error)
    late.simplify()
    late.schedule("none", "")
    late.schedule("sequential", "")
    seen["detailed"] = krel._statistics_report(2)
    seen["compact"] = krel._statistics_report(0)
    seen["summary"] = krel._statistics_summary()
    seen["level_1"] = krel._statistics_report(1)
    late._compile(sys.argv[2], "sequential")
    seen["after_compile"] = krel._statistics_summary()
    print(json.dumps(seen))
""")


@pytest.fixture(scope="module")
def statistics(tmp_path_factory):
    env = dict(os.environ)
    env.setdefault("VEXO_BACKEND_COMPILER", "clang++-22")
    folder = tmp_path_factory.mktemp("statistics")
    env["HOME"] = str(folder)
    for name in ("VEXO_JOB_TOKEN", "VEXO_ACCESS_TOKEN"):
        env.pop(name, None)
    program = folder / "late.json"
    program.write_text(json.dumps(binary_map("late")))
    result = subprocess.run([sys.executable, "-c", STATISTICS_SCRIPT, str(program), str(folder / "out")],
                            capture_output=True, text=True, env=env, check=True)
    return json.loads(result.stdout)


def lines_of(report):
    """(indent, text) of every line."""
    return [(len(line) - len(line.lstrip(" ")), line.strip()) for line in report.splitlines()]


def test_nothing_is_recorded_before_statistics_are_enabled(statistics):
    assert statistics["before"] == ""


def test_the_detailed_report_nests_passes_and_pipelines_in_their_stage(statistics):
    lines = lines_of(statistics["detailed"])
    assert lines[0] == (0, "VEXO Statistics:")
    stages = [(indent, text.split()[1]) for indent, text in lines if text.startswith("Stage ")]
    # Each stage at the top of the tree: the refused schedule closed its scope.
    assert [name for _, name in stages] == ["schedule", "simplify", "schedule", "schedule"]
    assert {indent for indent, _ in stages} == {2}
    simplify = lines.index(next(line for line in lines if line[1].startswith("Stage simplify")))
    below = []
    for indent, text in lines[simplify + 1:]:
        if indent <= 2:
            break
        below.append((indent, " ".join(text.split()[:2])))
    assert (4, "Pass SymbolPromotion") in below
    assert (4, "Pipeline DeadCodeElimination") in below
    assert (6, "Pass DeadCFGElimination") in below
    assert (4, "Pipeline MapFusion") in below
    assert (4, "Pass TaskletFusion") in below
    # Steps repeated until they settle ran once on a program where they find nothing; type minimization
    # runs twice by itself.
    assert below.count((4, "Pass CommonAssignmentElimination")) == 1
    assert below.count((4, "Pass ConditionElimination")) == 1
    assert below.count((4, "Pass TypeMinimization")) == 2


def test_the_refusal_names_what_is_missing(statistics):
    if statistics["refused"] is None:
        pytest.skip("a credential file of an installed system exists on this machine")
    assert statistics["refused"].startswith("VEXO access token not found. Please set VEXO_JOB_TOKEN")


def test_the_summary_is_the_report_at_level_one(statistics):
    assert statistics["summary"] == statistics["level_1"] != ""
    assert "1 x DeadCFGElimination" in statistics["summary"]
    # The compact report keeps the pipelines but not the passes inside them.
    compact = [text for _, text in lines_of(statistics["compact"])]
    assert any(text.startswith("Pipeline DeadCodeElimination") for text in compact)
    assert not any(text.startswith("Pass SequenceFusion") for text in compact)


def test_enabling_statistics_records_the_compilation_too(statistics):
    assert "Codegen Statistics:" not in statistics["summary"]
    compile_part = statistics["after_compile"].split("Codegen Statistics:\n", 1)
    assert len(compile_part) == 2
    assert compile_part[1].startswith("  Codegen: ")
