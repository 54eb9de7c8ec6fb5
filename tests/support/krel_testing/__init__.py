"""Python support of the tests that run generated libraries."""
import os
from pathlib import Path

SUPPORT_DIR = str(Path(__file__).resolve().parents[1])


def child_python_path():
    """PYTHONPATH for a driver that runs in a process of its own: this support folder, then the caller's
    path, so that the driver loads its library through the same loader as the tests."""
    inherited = os.environ.get("PYTHONPATH")
    return SUPPORT_DIR + (os.pathsep + inherited if inherited else "")
