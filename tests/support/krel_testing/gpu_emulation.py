"""Generated host code built against the GPU host stand-in (tests/support/gpu_emulation/README.md) and
the stand-in's counters, from Python. The stand-in library is loaded into this process first, so that a
generated library linked against it shares its counters with the test."""
import ctypes
import os
import subprocess
from pathlib import Path

from vexo import _krel as krel

REPO = Path(__file__).resolve().parents[3]
# build/python/vexo/_krel...so -> build/
BUILD = Path(krel.__file__).resolve().parents[2]
INCLUDE = REPO / "tests" / "support" / "gpu_emulation" / "include"
LIBRARY = BUILD / "tests" / "support" / "gpu_emulation" / "libkrel_gpu_emulation.so"


# The counters of krel_gpu_emulation_count; the warp ones are also kept per launch.
WARP_TRAFFIC = ("warp_loads", "load_segments", "warp_stores", "store_segments")
TRAFFIC = ("launches", "allocations", "allocated_bytes", "copies_to_device", "bytes_to_device",
           "copies_to_host", "bytes_to_host", "copies_on_device", "bytes_on_device") + WARP_TRAFFIC


class StandIn:
    """The stand-in library of this build, loaded once; its counters."""

    _library = None

    def __init__(self):
        if StandIn._library is None:
            if not LIBRARY.exists():
                raise FileNotFoundError(f"{LIBRARY} is not built (cmake --build build --target krel_gpu_emulation)")
            library = ctypes.CDLL(str(LIBRARY), mode=os.RTLD_NOW | os.RTLD_GLOBAL)
            library.krel_gpu_emulation_calls.argtypes = [ctypes.c_char_p]
            library.krel_gpu_emulation_calls.restype = ctypes.c_long
            library.krel_gpu_emulation_live_allocations.restype = ctypes.c_long
            library.krel_gpu_emulation_live_handles.restype = ctypes.c_long
            library.krel_gpu_emulation_count.argtypes = [ctypes.c_char_p]
            library.krel_gpu_emulation_count.restype = ctypes.c_long
            library.krel_gpu_emulation_launch_count.argtypes = [ctypes.c_long, ctypes.c_char_p]
            library.krel_gpu_emulation_launch_count.restype = ctypes.c_long
            library.krel_gpu_emulation_reset.restype = None
            library.krel_gpu_emulation_seed.restype = ctypes.c_ulonglong
            library.krel_gpu_emulation_set_seed.argtypes = [ctypes.c_ulonglong]
            library.krel_gpu_emulation_set_seed.restype = None
            StandIn._library = library
        self.library = StandIn._library

    def calls(self, function):
        """Calls of the runtime or BLAS function of that name since the last reset."""
        return self.library.krel_gpu_emulation_calls(function.encode())

    def live_allocations(self):
        return self.library.krel_gpu_emulation_live_allocations()

    def live_handles(self):
        """BLAS handles of both libraries created and not yet destroyed."""
        return self.library.krel_gpu_emulation_live_handles()

    def count(self, counter):
        """A traffic counter since the last reset (krel_gpu_emulation.h names them: "launches",
        "copies_to_device", "bytes_to_host", "load_segments", ...)."""
        value = self.library.krel_gpu_emulation_count(counter.encode())
        if value < 0:
            raise KeyError(counter)
        return value

    def counts(self):
        """Every traffic counter since the last reset, by name: what a program call moved and ran when
        the stand-in was reset before it."""
        return {counter: self.count(counter) for counter in TRAFFIC}

    def launch_counts(self, n):
        """The warp counters of the n-th launch since the last reset; None when there was none."""
        values = {counter: self.library.krel_gpu_emulation_launch_count(n, counter.encode())
                  for counter in WARP_TRAFFIC}
        return None if any(value < 0 for value in values.values()) else values

    def reset(self):
        self.library.krel_gpu_emulation_reset()

    def seed(self):
        """The seed the kernel emulation draws the order of each launch's blocks from."""
        return self.library.krel_gpu_emulation_seed()

    def set_seed(self, seed):
        """Draws the block orders from `seed`, numbering the launches from 0 again: a run repeats one that
        printed it."""
        self.library.krel_gpu_emulation_set_seed(seed)


def build_against_stand_in(source, folder, name, compiler, link=()):
    """Compiles `source` (a program's to_cpp() text) as plain C++ into folder/lib<name>.so, with the
    stand-in's headers first on the include path and cuda_runtime.h included ahead, as CUDA compilers do,
    linked against the stand-in, this build's run-time library and the words of `link` ("-lblas" for a
    program that also calls CBLAS); returns the library's path."""
    folder = Path(folder)
    path = folder / f"{name}.cpp"
    path.write_text(source)
    library = folder / f"lib{name}.so"
    command = [compiler, "-std=c++20", "-shared", "-fPIC", "-Wno-pragma-once-outside-header",
               "-I", str(INCLUDE), "-include", "cuda_runtime.h",
               "-I", str(REPO / "rtl" / "include"), "-I", str(REPO / "arg-capture-io" / "include"),
               str(path), "-o", str(library),
               str(LIBRARY), f"-Wl,-rpath,{LIBRARY.parent}",
               "-L", str(BUILD / "rtl"), "-ltavio_rtl", f"-Wl,-rpath,{BUILD / 'rtl'}", *link]
    subprocess.run(command, check=True)
    return library
