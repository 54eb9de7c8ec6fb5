# The formatting check of scripts/format-check: it must pass on the repository and fail, naming the file,
# on one that differs from its formatted form, or a check that silently passes everything goes unnoticed.
import pathlib
import subprocess

REPO = pathlib.Path(__file__).resolve().parents[2]
CHECK = REPO / "scripts" / "format-check"


def run_check(*args):
    return subprocess.run(["bash", str(CHECK), *map(str, args)], capture_output=True, text=True)


def test_repository_is_formatted():
    result = run_check()
    assert result.returncode == 0, result.stdout + result.stderr


def test_each_differing_file_is_named_and_fails(tmp_path):
    clean = tmp_path / "clean.cpp"
    clean.write_text("int f(int x);\n")
    stray = tmp_path / "stray.h"
    stray.write_text("#pragma once\nint  g();\n")  # one stray space
    header = tmp_path / "long.h"
    header.write_text("#pragma once\nint h(int a,int b);\n")

    assert run_check(clean).returncode == 0

    result = run_check(clean, stray, header)
    assert result.returncode == 1
    named = [line.strip() for line in result.stderr.splitlines()[1:]]
    assert named == [str(header), str(stray)]


def test_fix_formats_the_file_in_place(tmp_path):
    stray = tmp_path / "stray.cpp"
    stray.write_text("int  g();\n")
    assert run_check("--fix", stray).returncode == 0
    assert stray.read_text() == "int g();\n"
    assert run_check(stray).returncode == 0


def test_files_that_are_not_cpp_are_left_alone(tmp_path):
    listed = {"CMakeLists.txt": "add_library(x  a.cpp)\n", "README.md": "# Title\n\nint  g();\n",
              "run.py": "x = {'a':1}\n"}
    for name, text in listed.items():
        (tmp_path / name).write_text(text)
    stray = tmp_path / "stray.cpp"
    stray.write_text("int  g();\n")
    result = run_check("--fix", *(tmp_path / name for name in listed), stray)
    assert result.returncode == 0, result.stderr
    assert {name: (tmp_path / name).read_text() for name in listed} == listed
    assert stray.read_text() == "int g();\n"
    assert all(f"skipping {tmp_path / name}: not a C++ file" in result.stderr for name in listed)
    assert run_check(*(tmp_path / name for name in listed)).returncode == 0


def test_a_missing_file_is_an_error_not_a_pass(tmp_path):
    result = run_check(tmp_path / "absent.cpp")
    assert result.returncode == 2
