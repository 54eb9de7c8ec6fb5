"""The package as a user gets it. A build configured into a folder outside the source tree, the package
`cmake --install` puts below a prefix, and the wheel of `pip wheel .` installed into a virtual environment
each build, compile and run examples/first_road.py's program in a fresh interpreter that has neither the
source tree nor a build tree on its path, with VEXO_BACKEND_COMPILER unset. The module is compiled once,
into the outside folder, which the pip build, the install and the checks reuse. The installed trees
run with the build folder and the sources moved out of their way, so that nothing they do leans on them.
Paths hold blanks throughout."""

import contextlib
import glob
import hashlib
import json
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PYTHON = "/usr/bin/python3"
PYTHON_DIR = Path("lib") / "python3.11" / "dist-packages"  # below a CMake install prefix
MODULE = "_krel.cpython-311-x86_64-linux-gnu.so"

# Run in each fresh interpreter with the folder for the libraries as its argument: reports where the
# package came from and what the path holds, then runs the example as its own program.
RUN_EXAMPLE = """
import json, runpy, sys
import vexo, vexo._krel
print(json.dumps({"module": vexo._krel.__file__, "path": sys.path,
                  "library_paths": vexo._krel._default_library_paths()}))
sys.argv = ["first_road.py", sys.argv[1]]
runpy.run_path("first_road.py", run_name="__main__")
"""

# Compiles the example's program and prints the failure's message.
COMPILE_FAILURE = """
import runpy, sys
from vexo import _krel as krel
example = runpy.run_path("first_road.py")
try:
    example["build_row_sums"](krel.ScheduleType.sequential())._compile(sys.argv[1], "sequential")
except RuntimeError as e:
    print(e)
"""


def fresh_env(**extra):
    """The test's environment without what would point an interpreter or the compile road elsewhere."""
    env = {key: value for key, value in os.environ.items()
           if key not in ("PYTHONPATH", "PYTHONHOME", "PYTHONSTARTUP", "VEXO_BACKEND_COMPILER")}
    env.update(extra)
    return env


def run(command, cwd, env, timeout=600):
    done = subprocess.run([str(word) for word in command], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=timeout)
    assert done.returncode == 0, f"{command}\n{done.stdout}\n{done.stderr}"
    return done.stdout


@contextlib.contextmanager
def moved_away(*folders):
    """The folders renamed for the duration, so that whatever still reads them fails."""
    for folder in folders:
        folder.rename(folder.with_name(folder.name + " (moved away)"))
    try:
        yield
    finally:
        for folder in folders:
            folder.with_name(folder.name + " (moved away)").rename(folder)


def copy_sources(target):
    """The source tree without its build folders and caches, as a clone holds it."""
    def ignored(folder, names):
        at_top = Path(folder) == ROOT
        return [name for name in names if name in ("__pycache__", ".pytest_cache", ".git")
                or name.endswith(".egg-info") or (at_top and name.startswith("build"))]
    shutil.copytree(ROOT, target, ignore=ignored)


class Trees:
    def __init__(self, top):
        self.top = top
        self.sources = top / "the sources"
        self.build = top / "out of tree build"
        self.prefix = top / "pre fix"
        self.venv = top / "a venv"
        self.work = top / "work folder"
        self.package = self.prefix / PYTHON_DIR / "vexo"


@pytest.fixture(scope="module")
def trees():
    # A fixed folder, so that ccache finds the objects of an earlier run of this test on the same machine.
    top = Path(tempfile.gettempdir()) / f"vexo install test {hashlib.sha1(str(ROOT).encode()).hexdigest()[:10]}"
    shutil.rmtree(top, ignore_errors=True)
    t = Trees(top)
    t.work.mkdir(parents=True)
    copy_sources(t.sources)
    shutil.copy(ROOT / "examples" / "first_road.py", t.work)
    env = fresh_env(VEXO_CMAKE_BUILD_DIR=str(t.build))
    # Configured as a user would configure a folder of their own; without optimisation, which halves the
    # compile, the only costly step here. pip's build then builds this folder as it is configured.
    run(["cmake", "-S", t.sources, "-B", t.build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=None",
         "-DKREL_BUILD_TESTS=OFF", "-DKREL_BUILD_BENCH=OFF"], cwd=t.work, env=env)
    wheels = top / "wheels"
    run([PYTHON, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps", "--no-index", "-w", wheels,
         t.sources], cwd=t.work, env=env, timeout=3600)
    run(["cmake", "--install", t.build, "--prefix", t.prefix], cwd=t.work, env=env)
    run([PYTHON, "-m", "venv", "--system-site-packages", t.venv], cwd=t.work, env=env)
    [wheel] = wheels.glob("vexo-*.whl")
    run([t.venv / "bin" / "python", "-m", "pip", "install", "--no-deps", "--no-index", wheel], cwd=t.work,
        env=env)
    yield t
    shutil.rmtree(top, ignore_errors=True)


def run_example(t, python, env, name, own_tree=None):
    """The example in a fresh interpreter started in the work folder; its report and its library folder.
    No folder of the interpreter's path lies in a source tree or a build tree other than `own_tree`."""
    libraries = t.work / name
    lines = run([python, "-s", "-c", RUN_EXAMPLE, libraries], cwd=t.work, env=env).splitlines()
    report = json.loads(lines[0])
    # Per target its check, then its times (printed for the reader, never compared).
    assert [line.split(":")[0] for line in lines[1:]] == ["sequential", "sequential time", "openmp",
                                                          "openmp time"], lines
    assert all(": ok," in line for line in lines[1::2]), lines
    for target in ("sequential", "openmp"):
        assert (libraries / target / "librow_sums.so").is_file()
    for entry in report["path"]:
        for tree in {ROOT, t.sources, t.build} - {own_tree}:
            assert not (t.work / entry).resolve().is_relative_to(tree), (entry, tree)
    return report, libraries


def run_paths(binary):
    """The RUNPATH and RPATH entries of a shared object."""
    dynamic = subprocess.run(["readelf", "-d", str(binary)], capture_output=True, text=True, check=True).stdout
    return [line.split("[", 1)[1].rsplit("]", 1)[0] for line in dynamic.splitlines()
            if "(RUNPATH)" in line or "(RPATH)" in line]


def test_a_build_folder_outside_the_source_tree_finds_its_own_sources(trees):
    report, _ = run_example(trees, PYTHON, fresh_env(PYTHONPATH=str(trees.build / "python")), "from the build",
                            own_tree=trees.build)
    assert Path(report["module"]) == trees.build / "python" / "vexo" / MODULE
    assert report["library_paths"] == [str(trees.build / "rtl"), str(trees.build / "arg-capture-io")]


def test_a_build_whose_sources_have_gone_says_so_when_it_compiles(trees):
    with moved_away(trees.sources):
        message = run([PYTHON, "-s", "-c", COMPILE_FAILURE, trees.work / "no sources"], cwd=trees.work,
                      env=fresh_env(PYTHONPATH=str(trees.build / "python")))
    assert message.startswith(f"run-time headers not found under {trees.sources / 'rtl' / 'include'} "), message
    assert not (trees.work / "no sources" / "librow_sums.so").exists()


def test_cmake_install_gives_a_package_that_works_on_its_own(trees):
    package = trees.package
    for name in ("__init__.py", MODULE, "include/tavio_rtl/tavio_rtl.h", "include/tavio_rtl/arg_capture_io.h",
                 "lib/libtavio_rtl.so", "lib/libarg_capture_io.so"):
        assert (package / name).is_file(), name
    for binary in [package / MODULE] + sorted((package / "lib").glob("*.so")):
        assert all(trees.build.name not in entry for entry in run_paths(binary)), (binary, run_paths(binary))
    with moved_away(trees.build, trees.sources):
        report, libraries = run_example(trees, PYTHON, fresh_env(PYTHONPATH=str(package.parent)), "from the prefix")
    assert Path(report["module"]) == package / MODULE
    assert report["library_paths"] == [str(package / "lib")]
    # A compiled library finds the run-time library of the installed package, and nothing of the build.
    compiled = run_paths(libraries / "openmp" / "librow_sums.so")
    assert str(package / "lib") in ":".join(compiled).split(":"), compiled
    assert trees.build.name not in ":".join(compiled), compiled


def test_the_wheel_installs_into_a_virtual_environment(trees):
    [site] = glob.glob(str(trees.venv / "lib" / "python3.*" / "site-packages"))
    package = Path(site) / "vexo"
    assert {p.name for p in (package / "include" / "tavio_rtl").iterdir()} >= {"tavio_rtl.h", "arg_capture_io.h"}
    with moved_away(trees.build, trees.sources):
        report, _ = run_example(trees, trees.venv / "bin" / "python", fresh_env(), "from the venv")
    assert Path(report["module"]) == package / MODULE
    assert report["library_paths"] == [str(package / "lib")]
