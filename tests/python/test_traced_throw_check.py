# scripts/traced-throw-check: it passes on the repository and fails, naming the line, on a bare throw of
# a standard exception in krel/, while traced throws, rethrows, comments and other folders pass.
import pathlib
import shutil
import subprocess

REPO = pathlib.Path(__file__).resolve().parents[2]
CHECK = REPO / "scripts" / "traced-throw-check"


def test_repository_has_no_bare_throw():
    result = subprocess.run([str(CHECK)], capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr


def test_each_bare_throw_in_krel_is_named(tmp_path):
    (tmp_path / "scripts").mkdir()
    shutil.copy(CHECK, tmp_path / "scripts")
    files = {
        "krel/a/clean.cpp": ('throw Traced<std::runtime_error>("x");\nthrow;\n'
                             '// a bare `throw std::X(...)` loses the trace\n'
                             'int f() { return 1; }  // throw std::logic_error here would be wrong\n'),
        "krel/a/bare.cpp": 'void f() {\n    if (x) {\n        throw std::runtime_error("x");\n    }\n}\n',
        "krel/b/bare.h": "inline void g() { throw ::std::bad_function_call(); }\n",
        "symcore/own.h": 'inline void h() { throw std::runtime_error("symcore keeps its own"); }\n',
    }
    for name, text in files.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(text)
    subprocess.run(["git", "init", "-q", str(tmp_path)], check=True)
    subprocess.run(["git", "-C", str(tmp_path), "add", "."], check=True)

    result = subprocess.run([str(tmp_path / "scripts" / "traced-throw-check")], capture_output=True, text=True)

    assert result.returncode == 1
    named = [line.split(":")[0].strip() for line in result.stderr.splitlines()[1:]]
    assert named == ["krel/a/bare.cpp", "krel/b/bare.h"]
    assert "krel/a/bare.cpp:3:" in result.stderr
