"""The Python example runs as a user would run it, in a process of its own: it compiles for both CPU
targets, and its verdict is its exit code; the times it prints are information, never checked."""
import importlib
import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def test_first_road_agrees_with_numpy_on_both_targets(tmp_path):
    module_dir = Path(importlib.import_module("vexo").__file__).resolve().parents[1]
    env = dict(os.environ, PYTHONPATH=str(module_dir))
    env.setdefault("VEXO_BACKEND_COMPILER", "clang++-22")
    done = subprocess.run([sys.executable, str(ROOT / "examples" / "first_road.py"), str(tmp_path)], env=env,
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    # Per target its check, then its times (printed for the reader, never compared).
    lines = done.stdout.splitlines()
    assert [line.split(":")[0] for line in lines] == ["sequential", "sequential time", "openmp", "openmp time"]
    assert all(": ok," in line for line in lines[::2]), done.stdout
    for target in ("sequential", "openmp"):
        assert (tmp_path / target / "librow_sums.so").is_file()


def test_the_transformations_example_agrees_with_numpy_and_replays_its_history(tmp_path):
    module_dir = Path(importlib.import_module("vexo").__file__).resolve().parents[1]
    env = dict(os.environ, PYTHONPATH=str(module_dir))
    env.setdefault("VEXO_BACKEND_COMPILER", "clang++-22")
    done = subprocess.run([sys.executable, str(ROOT / "examples" / "transformations.py"), str(tmp_path)],
                          env=env, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    lines = done.stdout.splitlines()
    assert [line.split(":")[0] for line in lines] == [
        "build", "tile", "interchange", "parallelise", "compile transformed", "check transformed", "save",
        "replay", "compile replayed", "check replayed"], done.stdout
    assert "loop order i_tile0, j_tile0, i, j, k" in done.stdout, done.stdout
    assert ": ok," in lines[5] and ": ok," in lines[9], done.stdout
    assert "fresh build identical" in lines[7], done.stdout
    assert (tmp_path / "history.json").is_file()
