"""The setuptools build behind `pip install .` and `pip wheel .`: it runs the project's CMake and installs
what `cmake --install` installs (the module, libtavio_rtl, the argument-capture library and their headers)
into the package vexo/ that setuptools then installs or packs, in the layout the module looks for:

    vexo/__init__.py  vexo/_krel.cpython-311-x86_64-linux-gnu.so
    vexo/include/tavio_rtl/*.h  vexo/lib/libtavio_rtl.so  vexo/lib/libarg_capture_io.so

The CMake build folder is VEXO_CMAKE_BUILD_DIR when that is set, else one in setuptools' temporary
folder. A folder that holds no build yet is configured as a Release build of the module and the run-time
libraries alone; one that does is built as it was configured."""

import os
import shutil
import subprocess
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

SOURCE = Path(__file__).resolve().parent


def run(command):
    """Runs one step as a list of words (never through a shell); a failure names the step."""
    done = subprocess.run([str(word) for word in command])
    if done.returncode != 0:
        raise RuntimeError(f"vexo: the CMake step failed (exit status {done.returncode}): "
                           + " ".join(str(word) for word in command))


def cache_value(build, name):
    """The value of one entry of a configured CMake folder's cache."""
    for line in (build / "CMakeCache.txt").read_text().splitlines():
        if line.startswith(name + ":"):
            return line.partition("=")[2]
    raise RuntimeError(f"vexo: {build / 'CMakeCache.txt'} has no entry {name}")


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        if self.inplace:
            raise RuntimeError("vexo: an in-place (editable) build is not supported; build with CMake and "
                               "import from <build>/python, or install the package")
        build = Path(os.environ.get("VEXO_CMAKE_BUILD_DIR") or Path(self.build_temp) / "cmake").resolve()
        if not (build / "CMakeCache.txt").is_file():
            configure = ["cmake", "-S", SOURCE, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                         "-DKREL_BUILD_TESTS=OFF", "-DKREL_BUILD_BENCH=OFF"]
            if shutil.which("ninja"):
                configure += ["-G", "Ninja"]
            run(configure)
        run(["cmake", "--build", build] + (["--parallel", self.parallel] if self.parallel else []))

        # Installed into a staging prefix first: the build's KREL_PYTHON_INSTALL_DIR says where below it
        # the package lands.
        staging = Path(self.build_temp).resolve() / "cmake-install"
        shutil.rmtree(staging, ignore_errors=True)
        run(["cmake", "--install", build, "--prefix", staging, "--strip"])
        installed = staging / cache_value(build, "KREL_PYTHON_INSTALL_DIR") / "vexo"
        package = Path(self.get_ext_fullpath(ext.name)).resolve().parent
        shutil.copytree(installed, package, dirs_exist_ok=True)
        if not Path(self.get_ext_fullpath(ext.name)).is_file():
            raise RuntimeError(f"vexo: the CMake install gave no {Path(self.get_ext_fullpath(ext.name)).name}")


setup(
    packages=["vexo"],
    package_dir={"": "python"},
    ext_modules=[Extension("vexo._krel", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
)
