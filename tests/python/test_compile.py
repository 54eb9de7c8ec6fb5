"""Compiling from Python and the text forms of a program: _compile builds a library that the test loader
loads and that computes what NumPy computes; refusals name their cause before anything is generated; dumps,
JSON, DOT and C++ text, the loop report and the three forms of expand."""
import json
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

from vexo import _krel as krel

from corpus_walk import corpus_path
from krel_testing.loaded_library import LoadedLibrary
from krel_testing.statements import add_statement

ROOT = Path(__file__).resolve().parents[2]
COMPILER = os.environ.get("VEXO_BACKEND_COMPILER", "clang++-22")

INT64 = krel.Scalar(krel.PrimitiveType.Int64)
DOUBLE = krel.Scalar(krel.PrimitiveType.Double)
DOUBLE_PTR = krel.Pointer(DOUBLE)
P = np.ctypeslib.ndpointer


@pytest.fixture
def backend(monkeypatch):
    monkeypatch.setenv("VEXO_BACKEND_COMPILER", COMPILER)


def scaled_sum(schedule=None, name="scaled_sum"):
    """C[i*m + j] = alpha * A[i*m + j] + B[i*m + j] over an n x m nest of maps; the outer map has the
    given schedule."""
    builder = krel.StructuredKRELBuilder(name)
    for arg, type_ in (("n", INT64), ("m", INT64), ("alpha", DOUBLE), ("A", DOUBLE_PTR), ("B", DOUBLE_PTR),
                       ("C", DOUBLE_PTR)):
        builder.add_container(arg, type_, True)
    builder.add_container("i", INT64)
    builder.add_container("j", INT64)
    builder.begin_map("i", "0", "n", "1", schedule)
    builder.begin_map("j", "0", "m", "1")
    block = builder.add_block()
    fma = builder.add_tasklet(block, krel.TaskletCode.fp_fma, ["_in1", "_in2", "_in3"], ["_out"])
    at = "i*m + j"
    builder.add_memlet(block, builder.add_access(block, "alpha"), "void", fma, "_in1")
    builder.add_memlet(block, builder.add_access(block, "A"), "void", fma, "_in2", at)
    builder.add_memlet(block, builder.add_access(block, "B"), "void", fma, "_in3", at)
    builder.add_memlet(block, fma, "_out", builder.add_access(block, "C"), "void", at)
    builder.end_map()
    builder.end_map()
    program = builder.move()
    program.validate()
    return program


def invalid_program():
    program = scaled_sum()
    # A tasklet whose result goes nowhere.
    builder = krel.StructuredKRELBuilder(program)
    block = builder.add_block()
    tasklet = builder.add_tasklet(block, krel.TaskletCode.assign, ["_in"], ["_out"])
    builder.add_memlet(block, builder.add_access(block, "alpha"), "void", tasklet, "_in")
    return program


# ---- _compile ------------------------------------------------------------------------------------

@pytest.mark.parametrize("target, schedule", [
    ("sequential", None),
    ("openmp", "omp"),
    # A name without a record builds for the host.
    ("no_such_target", None),
])
def test_compiled_library_computes_the_numpy_expression(backend, tmp_path, target, schedule):
    program = scaled_sum(krel.ScheduleType.omp() if schedule == "omp" else None)
    folder = tmp_path / "new" / "folder"
    path = program._compile(str(folder), target)
    assert path == str(folder / "libscaled_sum.so")
    rng = np.random.default_rng(7)
    with LoadedLibrary(path) as library:
        entry = library.entry(program)
        for n, m in ((0, 3), (1, 1), (17, 5), (300, 301)):
            a = rng.standard_normal((n, m))
            b = rng.standard_normal((n, m))
            c = np.full((n, m), np.nan)
            entry(n, m, -1.25, a, b, c)
            # The library is built with relaxed floating-point rules (contraction into fused multiply-adds).
            np.testing.assert_allclose(c, -1.25 * a + b, rtol=1e-12, atol=1e-12)


def builder_guide_shapes():
    """The shapes the builder guide shows in one program, as a front end hands them over: a map nest over
    an array argument of symbolic extent (A: Pointer(Array(Double, "m")), A[i][j] *= 2), a map that
    becomes vectorised (x[i] += 1) and a row sum in a For inside a map (s[i] += A[i][j])."""
    b = krel.StructuredKRELBuilder("guide_shapes")
    for name, type_ in (("n", INT64), ("m", INT64), ("A", krel.Pointer(krel.Array(DOUBLE, "m"))),
                        ("x", DOUBLE_PTR), ("s", DOUBLE_PTR), ("two", DOUBLE), ("one", DOUBLE)):
        b.add_container(name, type_, True)
    for name in "ijk":
        b.add_container(name, INT64)
    b.begin_map("i", "0", "n", "1")
    b.begin_map("j", "0", "m", "1")
    add_statement(b, krel.TaskletCode.fp_mul, [("A", "i, j"), ("two", "")], "A", "i, j")
    b.end_map()
    b.end_map()
    b.begin_map("i", "0", "n", "1")
    add_statement(b, krel.TaskletCode.fp_add, [("x", "i"), ("one", "")], "x", "i")
    b.end_map()
    b.begin_map("i", "0", "n", "1")
    b.begin_for("k", "0", "m", "1")
    add_statement(b, krel.TaskletCode.fp_add, [("s", "i"), ("A", "i, k")], "s", "i")
    b.end_for()
    b.end_map()
    program = b.move()
    program.validate()
    return program


@pytest.mark.parametrize("target", ["sequential", "openmp"])
def test_generated_code_compiles_without_a_word_on_standard_error(backend, tmp_path, capfd, target):
    """What the compiler would say of the code we generate reaches the user's standard error, who can do
    nothing about it: these shapes, simplified, normalised and scheduled (vectorised loops, OpenMP regions),
    compile without a line there."""
    program = builder_guide_shapes()
    program.simplify()
    program.normalize()
    program.schedule(target, "")
    capfd.readouterr()
    path = program._compile(str(tmp_path), target)
    assert capfd.readouterr().err == ""
    n, m = 37, 13
    a = np.arange(n * m, dtype=np.float64).reshape(n, m)
    x = np.linspace(0.0, 1.0, n)
    s = np.ones(n)
    expected_a, expected_x, expected_s = 2 * a, x + 1, 1 + (2 * a).sum(axis=1)
    with LoadedLibrary(path) as library:
        library.entry(program)(n, m, a, x, s, 2.0, 1.0)
    np.testing.assert_allclose(a, expected_a)
    np.testing.assert_allclose(x, expected_x)
    np.testing.assert_allclose(s, expected_s, rtol=1e-12)


def test_every_option_is_accepted_by_keyword(backend, tmp_path):
    program = scaled_sum()
    path = program._compile(output_folder=str(tmp_path), target="sequential", instrumentation_mode="",
                            capture_args=False, debug_build=True, threads=4, reuse_sources=False)
    again = program._compile(str(tmp_path), "sequential", threads=1, reuse_sources=True)
    assert path == again
    a, b, c = np.ones((2, 3)), np.arange(6.0).reshape(2, 3), np.zeros((2, 3))
    with LoadedLibrary(again) as library:
        library.entry(program)(2, 3, 2.0, a, b, c)
    np.testing.assert_allclose(c, 2.0 + b)


def test_an_invalid_program_is_refused_with_the_validators_message_and_no_folder(tmp_path):
    program = invalid_program()
    with pytest.raises(Exception) as validated:
        program.validate()
    with pytest.raises(type(validated.value)) as compiled:
        program._compile(str(tmp_path / "never"), "sequential")
    assert str(compiled.value) == str(validated.value)
    assert not (tmp_path / "never").exists()


@pytest.mark.parametrize("mode, capture, message", [
    ("OLS", False, "Unsupported instrumentation plan: OLS"),
    ("none", False, "Unsupported instrumentation plan: none"),
    ("", True, 'Argument capture needs the metadata "arg_capture_path": dump the program first or add it'),
])
def test_refusals_come_before_anything_is_generated(tmp_path, mode, capture, message):
    folder = tmp_path / "made"
    with pytest.raises(RuntimeError) as raised:
        scaled_sum()._compile(str(folder), "sequential", instrumentation_mode=mode, capture_args=capture)
    assert str(raised.value) == message
    assert folder.is_dir() and list(folder.iterdir()) == []


def test_more_build_threads_than_a_compile_may_start_are_refused_before_anything_is_made(tmp_path):
    folder = tmp_path / "made"
    with pytest.raises(ValueError) as raised:
        scaled_sum()._compile(str(folder), "sequential", threads=10**9)
    assert str(raised.value).split("\n")[0] == (
        "_compile: threads 1000000000 is more than the 1024 build workers a compile may start (0: one per core)")
    assert not folder.exists()


@pytest.mark.parametrize("value, named", [
    ("", None),
    ("no-such-compiler-anywhere", "no-such-compiler-anywhere"),
    (None, "none of clang++-21, clang++-<N> (any N) and clang++"),
])
def test_a_compiler_that_cannot_run_is_named_with_its_variable(monkeypatch, tmp_path, value, named):
    if value is None:
        # Unset, with no clang on PATH: the failure names what it looked for, before anything is written.
        monkeypatch.delenv("VEXO_BACKEND_COMPILER", raising=False)
        monkeypatch.setenv("PATH", str(tmp_path))
    else:
        monkeypatch.setenv("VEXO_BACKEND_COMPILER", value)
    with pytest.raises(RuntimeError) as raised:
        scaled_sum()._compile(str(tmp_path), "sequential")
    assert "VEXO_BACKEND_COMPILER" in str(raised.value)
    if named:
        assert named in str(raised.value)
    # What was written before the compile stays.
    assert (tmp_path / "scaled_sum.h").is_file() == (value is not None)


# ---- Text forms and dumps ------------------------------------------------------------------------

def test_json_round_trips_through_text_and_files(tmp_path):
    for program in (scaled_sum(), krel.StructuredKREL.from_file(str(corpus_path("kitchen_sink")))):
        text = program.to_json()
        assert "\n" not in text
        assert krel.StructuredKREL.parse(text).to_json() == text
        program.dump(str(tmp_path / program.name))
        written = tmp_path / program.name / (program.name + ".json")
        assert written.read_text().startswith('{\n  "')
        assert json.loads(written.read_text()) == json.loads(text)
        assert krel.StructuredKREL.from_file(str(written)).to_json() == text


def test_dump_records_where_an_instrumented_run_leaves_its_data(tmp_path):
    program = scaled_sum()
    out = tmp_path / "out"
    program.dump(str(out), "stage", dump_dot=True, record_for_instrumentation=True)
    assert sorted(p.name for p in out.iterdir()) == ["scaled_sum.stage.dot", "scaled_sum.stage.json"]
    assert program.metadata("krel_file") == str(out / "scaled_sum.stage.json")
    assert program.metadata("arg_capture_path") == str(out / "arg_captures")
    assert program.metadata("features_file") == str(out / "scaled_sum.stage.npz")
    assert program.metadata("opt_report_file") == str(out / "scaled_sum.stage.opt_report.json")
    assert (out / "scaled_sum.stage.dot").read_text() == program.to_dot()
    assert program.to_dot().startswith("digraph ")


@pytest.mark.parametrize("blocked, message", [
    ("scaled_sum.json", "Failed to open file: "),
    ("scaled_sum.dot", "Could not open file "),
])
def test_a_file_that_cannot_be_written_fails_the_dump(tmp_path, blocked, message):
    # A folder of the file's name stands where the file would go.
    (tmp_path / blocked).mkdir()
    with pytest.raises(RuntimeError) as raised:
        scaled_sum().dump(str(tmp_path), dump_dot=True)
    assert str(raised.value).startswith(message)
    assert str(tmp_path / blocked) in str(raised.value)


def test_cpp_text_is_a_header_that_compiles(tmp_path):
    text = scaled_sum().to_cpp()
    assert text.startswith("#pragma once\n")
    assert text.splitlines()[-1] == "}"
    header = tmp_path / "scaled_sum.h"
    header.write_text(text)
    subprocess.run([COMPILER, "-std=c++20", "-fsyntax-only", "-Wno-pragma-once-outside-header",
                    "-I", str(ROOT / "rtl" / "include"), "-x", "c++", str(header)], check=True)
    with pytest.raises(Exception):
        invalid_program().to_cpp()


def test_loop_report_counts_loops_by_kind_and_schedule():
    assert krel.StructuredKRELBuilder("empty").move().loop_report() == {}
    assert scaled_sum(krel.ScheduleType.omp()).loop_report() == {"MAP": 2, "CPU_PARALLEL": 1, "SEQUENTIAL": 1}
    builder = krel.StructuredKRELBuilder("loops")
    builder.add_container("i", INT64)
    builder.begin_for("i", "0", "4", "1")
    builder.end_for()
    builder.begin_while()
    builder.add_break()
    builder.end_while()
    assert builder.move().loop_report() == {"FOR": 1, "SEQUENTIAL": 1, "WHILE": 1}


def test_expand_in_its_three_forms():
    program = scaled_sum()
    before = program.to_json()
    program.expand()
    program.expand("sequential", "")
    program.expand(krel.TargetOptions("openmp", "latency"))
    program.expand(options=krel.TargetOptions("no_such_target", ""))
    # Nothing here is lowered: the program stays as it was.
    assert program.to_json() == before
    with pytest.raises(TypeError):
        program.expand(target="sequential", category="")
