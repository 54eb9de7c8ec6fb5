"""The Tenstorrent target from Python: one program is scheduled for "tenstorrent" (library-node mapping,
then the Tenstorrent loop scheduler), compiled with `_compile(..., "tenstorrent")` against the TT-Metalium
stand-in of this build (TT_METAL_HOME names its tree), and called on NumPy arrays. The stand-in runs the
data-movement kernel files the compilation wrote from one kernel library built here, and the fixed
compute kernels of DOT and GEMM as its models; it checks every device access against its buffer and
reports what is left open. The same program with a double GEMM beside the Tenstorrent nodes, which keeps
the CBLAS road, runs too: the CBLAS header then comes without its own bfloat16, which the TT-Metalium
headers define. Every kernel file written is compiled on its own first, as TT-Metalium compiles it.

Three more programs are compiled once for the module and loaded two or three at a time, as one Python
session that compiles several functions for the device does: they share the one open device, which
closes when the last of them is unloaded. One has maps whose kernels would call what a Tenstorrent kernel
lacks (kept on the host), one a loop inside its offloaded map, and one a map that writes an array whole,
which is then only allocated on the device (the stand-in's transfer counts show it)."""
import ctypes
import json
import os
import signal
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from vexo import _krel as krel

from krel_testing.library_nodes import json_entries
from krel_testing.loaded_library import LoadedLibrary
from krel_testing.statements import add_statement
from test_compile import COMPILER

# build/python/vexo/_krel...so -> build/
BUILD = Path(krel.__file__).resolve().parents[2]
STANDIN_HOME = BUILD / "tt_standin"
STANDIN_LIBRARY = STANDIN_HOME / "build" / "lib" / "libtt_metal.so"
KERNEL_INCLUDE = STANDIN_HOME / "kernel" / "include"
SUPPORT = Path(__file__).resolve().parents[1] / "support"

BOOL = krel.Scalar(krel.PrimitiveType.Bool)
INT32 = krel.Scalar(krel.PrimitiveType.Int32)
INT64 = krel.Scalar(krel.PrimitiveType.Int64)
FLOAT = krel.Scalar(krel.PrimitiveType.Float)
DOUBLE = krel.Scalar(krel.PrimitiveType.Double)
TF = krel.TaskletCode

# The fixed compute kernels, which the stand-in runs as its models (0 DOT, 1 GEMM).
COMPUTE_MODELS = {"tt_compute_dot.tt.cpp": 0, "tt_compute_gemm_simple.tt.cpp": 1}
# GEMM shape and leading dimensions, each above the packed one.
M, N, K = 33, 40, 17
LDA, LDB, LDC = K + 3, N + 2, N + 5


class StandIn:
    """The stand-in library of this build, loaded once into this process, so that the generated library
    and the kernel library (both linked against it) share its device."""

    _library = None

    def __init__(self):
        if StandIn._library is None:
            if not STANDIN_LIBRARY.exists():
                raise FileNotFoundError(f"{STANDIN_LIBRARY} is not built (cmake --build build --target tt_standin)")
            library = ctypes.CDLL(str(STANDIN_LIBRARY), mode=os.RTLD_NOW | os.RTLD_GLOBAL)
            for name in ("tt_standin_open_device_count", "tt_standin_live_buffer_count",
                         "tt_standin_launch_count", "tt_standin_unemulated_run_count"):
                getattr(library, name).restype = ctypes.c_size_t
            library.tt_standin_transfer_count.argtypes = [ctypes.c_int]
            library.tt_standin_transfer_count.restype = ctypes.c_size_t
            library.tt_standin_transfer_bytes.argtypes = [ctypes.c_int]
            library.tt_standin_transfer_bytes.restype = ctypes.c_uint64
            library.tt_standin_take_faults.restype = ctypes.c_char_p
            library.tt_standin_register_compute_model.argtypes = [ctypes.c_char_p, ctypes.c_int]
            library.tt_standin_register_compute_model.restype = ctypes.c_void_p
            library.tt_standin_release_compute_model.argtypes = [ctypes.c_void_p]
            library.tt_standin_release_compute_model.restype = None
            StandIn._library = library
        self.library = StandIn._library

    def faults(self):
        return [line for line in self.library.tt_standin_take_faults().decode().split("\n") if line]

    def open_devices(self):
        return self.library.tt_standin_open_device_count()

    def live_buffers(self):
        return self.library.tt_standin_live_buffer_count()

    def launches(self):
        return self.library.tt_standin_launch_count()

    def unemulated_runs(self):
        return self.library.tt_standin_unemulated_run_count()

    def transfers(self):
        """(count, bytes) of the host-to-device and of the device-to-host transfers so far."""
        return tuple((self.library.tt_standin_transfer_count(d), self.library.tt_standin_transfer_bytes(d))
                     for d in (0, 1))

    def model(self, file, model):
        handle = self.library.tt_standin_register_compute_model(os.fsencode(file), model)
        assert handle, file
        return handle

    def release(self, handle):
        self.library.tt_standin_release_compute_model(handle)


def c_string(text):
    """A C string literal of the text, every byte outside printable ASCII (and the quote and backslash)
    as an octal escape."""
    out = []
    for byte in os.fsencode(text):
        char = chr(byte)
        out.append(char if 32 <= byte < 127 and char not in '"\\?' else f"\\{byte:03o}")
    return '"' + "".join(out) + '"'


def compile_each_kernel(files):
    """Each kernel file compiled on its own against the stand-in's kernel headers, as TT-Metalium compiles
    a kernel when the program creates it: a kernel that needs more than its own includes give fails here,
    not on a user's first call."""
    subprocess.run([COMPILER, "-std=c++20", "-fsyntax-only", f"-I{KERNEL_INCLUDE}", *map(str, files)], check=True)


def build_kernel_library(folder, files):
    """The kernel files compiled into folder/libtt_kernels.so against the stand-in's kernel headers, each
    inside a namespace of its own (its includes, made before, are then skipped), its kernel_main
    registered under the file's path while the library is loaded. Each file is first compiled on its
    own (compile_each_kernel)."""
    compile_each_kernel(files)
    source = ("#include <cstdint>\n#include <cstddef>\n#include <cstring>\n#include <stdint.h>\n"
              "#include <dataflow_api.h>\n#include <debug/dprint.h>\n"
              "#include <tools/profiler/kernel_profiler.hpp>\n")
    for index, file in enumerate(files):
        space = f"tt_standin_kernel_{index}"
        source += f"namespace {space} {{\n{Path(file).read_text()}\n}}\n"
        source += (f"static const tt::standin::kernel::Registration {space}_registration("
                   f"{c_string(str(file))}, &{space}::kernel_main);\n")
    path = Path(folder) / "tt_kernels.cpp"
    path.write_text(source)
    library = Path(folder) / "libtt_kernels.so"
    lib_dir = STANDIN_LIBRARY.parent
    subprocess.run([COMPILER, "-std=c++20", "-shared", "-fPIC", "-Wall", f"-I{KERNEL_INCLUDE}", str(path),
                    "-o", str(library), f"-L{lib_dir}", f"-Wl,-rpath,{lib_dir}", "-ltt_metal"], check=True)
    return library


def tenstorrent_program(with_double_gemm=False):
    """tt_program(n, s, A, B, C, D, E, x, y, r, GA, GB, GC[, DA, DB, DC]) over floats:

    C[i] = s * A[i] + B[i]                 map i < n, offloaded
    D[i] = A[i] + B[i] for even i          map of stride 2, which the scheduler leaves on the host
    E[i] = s * A[i] where A[i] > 0         map i < n with a conditional write, offloaded (E keeps the rest)
    r[0] = dot(x, y) over n elements       DOT on host arrays
    GC = GA @ GB (M x K times K x N)       GEMM with leading dimensions above packed, alpha 1, beta 0
    DC = DA @ DB in double                 with_double_gemm: a GEMM that keeps the CBLAS road
    """
    b = krel.StructuredKRELBuilder("tt_program")
    b.add_container("n", INT32, True)
    b.add_container("s", FLOAT, True)
    for name in ("A", "B", "C", "D", "E", "x", "y", "r", "GA", "GB", "GC"):
        b.add_container(name, krel.Pointer(FLOAT), True)
    if with_double_gemm:
        for name in ("DA", "DB", "DC"):
            b.add_container(name, krel.Pointer(DOUBLE), True)
    for name in ("i", "j", "k"):
        b.add_container(name, INT32)
    for name in ("t", "u", "dot_result"):
        b.add_container(name, FLOAT)
    b.add_container("positive", BOOL)

    b.begin_map("i", "0", "n", "1")
    add_statement(b, TF.fp_mul, [("s", ""), ("A", "i")], "t")
    add_statement(b, TF.fp_add, [("t", ""), ("B", "i")], "C", "i")
    b.end_map()

    b.begin_map("j", "0", "n", "2")
    add_statement(b, TF.fp_add, [("A", "j"), ("B", "j")], "D", "j")
    b.end_map()

    b.begin_map("k", "0", "n", "1")
    add_statement(b, TF.fp_ogt, [("A", "k"), ("0.0", None)], "positive", "", FLOAT)
    b.begin_if("positive != 0")
    add_statement(b, TF.fp_mul, [("s", ""), ("A", "k")], "u")
    add_statement(b, TF.assign, [("u", "")], "E", "k")
    b.end_if()
    b.end_map()

    b.add_dot("x", "y", "dot_result", "n", "1", "1")
    b.add_assignment("r(0)", "dot_result")

    b.add_gemm("GA", "GB", "GC", "1.0", "0.0", str(M), str(N), str(K), lda=str(LDA), ldb=str(LDB), ldc=str(LDC))
    if with_double_gemm:
        b.add_gemm("DA", "DB", "DC", "1.0", "0.0", "4", "4", "4")
    program = b.move()
    program.validate()
    return program


def library_nodes(program):
    """(code, implementation type) of every library node of the program."""
    entries = json_entries(json.loads(program.to_json()), lambda value: value.get("type") == "library_node")
    return [(entry["code"], entry["implementation_type"]) for entry in entries]


def map_schedules(program):
    """The schedule types of the maps of the program, by induction variable."""
    found = {}
    for entry in json_entries(json.loads(program.to_json()),
                              lambda value: value.get("type") == "map" and "indvar" in value):
        found.setdefault(entry["indvar"], []).append(entry["schedule_type"]["value"])
    return found


@pytest.fixture
def tenstorrent_environment(monkeypatch):
    monkeypatch.setenv("TT_METAL_HOME", str(STANDIN_HOME))
    monkeypatch.setenv("VEXO_BACKEND_COMPILER", COMPILER)


def test_expand_for_tenstorrent_changes_nothing_target_specific():
    expanded = tenstorrent_program()
    expanded.expand("tenstorrent", "")
    plain = tenstorrent_program()
    plain.expand("none", "")
    assert expanded.to_json() == plain.to_json()


@pytest.mark.parametrize("with_double_gemm", [False, True], ids=["device nodes", "with a CBLAS GEMM"])
def test_the_program_runs_on_the_stand_in_and_agrees_with_numpy(tenstorrent_environment, tmp_path, capfd,
                                                                  with_double_gemm):
    program = tenstorrent_program(with_double_gemm)
    program.schedule("tenstorrent", "")
    program.validate()
    assert "is unknown" not in capfd.readouterr().out
    nodes = library_nodes(program)
    assert ("DOT", "TENSTORRENT_WithTransfers") in nodes
    assert ("GEMM", "TENSTORRENT_WithTransfers") in nodes
    assert (("GEMM", "BLAS") in nodes) == with_double_gemm, nodes
    schedules = map_schedules(program)
    assert schedules["j"] == ["SEQUENTIAL"], schedules
    assert "TENSTORRENT_Dev" in sum(schedules.values(), []), schedules

    folder = tmp_path / "out"
    library_path = program._compile(str(folder), "tenstorrent")
    # Beside the TT-Metalium headers the CBLAS header comes with its own bfloat16 renamed.
    (main_source,) = [file for file in folder.glob("*.cpp") if not file.name.endswith(".tt.cpp")]
    lines = main_source.read_text().splitlines()
    includes = [line for line in lines if line.startswith("#include") and "blas" in line]
    assert includes == (["#include <tavio_rtl/cblas_without_bfloat16.h>"] if with_double_gemm else []), includes
    kernel_files = sorted(folder.glob("*.tt.cpp"))
    names = {file.name for file in kernel_files}
    assert set(COMPUTE_MODELS) <= names, names
    assert sum(1 for name in names if name.endswith(".combined.tt.cpp")) == 2, names
    movement = [file for file in kernel_files if file.name not in COMPUTE_MODELS]
    kernels_path = build_kernel_library(tmp_path, movement)
    # The compute kernels run as the stand-in's models; they must compile all the same.
    compile_each_kernel([file for file in kernel_files if file.name in COMPUTE_MODELS])

    stand_in = StandIn()
    stand_in.faults()
    models = [stand_in.model(folder / name, model) for name, model in COMPUTE_MODELS.items()]
    rng = np.random.default_rng(7)
    try:
        with LoadedLibrary(kernels_path), LoadedLibrary(library_path) as library:
            entry = library.entry(program)
            for n in (1, 1000, 2500):
                launches = stand_in.launches()
                a = rng.uniform(-1, 1, n).astype(np.float32)
                b_ = rng.uniform(-1, 1, n).astype(np.float32)
                c = np.full(n, np.nan, dtype=np.float32)
                d = np.full(n, -5.0, dtype=np.float32)
                e = np.full(n, -9.0, dtype=np.float32)
                x = rng.uniform(-1, 1, n).astype(np.float32)
                y = rng.uniform(-1, 1, n).astype(np.float32)
                r = np.full(2, 7.0, dtype=np.float32)
                ga = rng.uniform(-1, 1, M * LDA).astype(np.float32)
                gb = rng.uniform(-1, 1, K * LDB).astype(np.float32)
                gc = np.full(M * LDC, np.nan, dtype=np.float32)
                s = np.float32(1.5)
                doubles = [rng.uniform(-1, 1, 16), rng.uniform(-1, 1, 16), np.full(16, np.nan)]
                entry(n, s, a, b_, c, d, e, x, y, r, ga, gb, gc, *(doubles if with_double_gemm else []))
                assert stand_in.faults() == [], n

                np.testing.assert_allclose(c, s * a + b_, rtol=1e-6, atol=1e-6, err_msg=f"n={n}")
                want_d = np.full(n, -5.0, dtype=np.float32)
                want_d[::2] = a[::2] + b_[::2]
                np.testing.assert_array_equal(d, want_d)
                np.testing.assert_allclose(e, np.where(a > 0, s * a, np.float32(-9.0)), rtol=1e-6, atol=1e-6)
                want_dot = float(np.dot(x.astype(np.float64), y.astype(np.float64)))
                assert abs(float(r[0]) - want_dot) <= 1e-4 * float(np.abs(x * y).sum()) + 1e-6, (r, want_dot)
                assert r[1] == 7.0
                a_view = ga.reshape(M, LDA)[:, :K].astype(np.float64)
                b_view = gb.reshape(K, LDB)[:, :N].astype(np.float64)
                c_view = gc.reshape(M, LDC)
                np.testing.assert_allclose(c_view[:, :N], a_view @ b_view, rtol=1e-4, atol=1e-4)
                # Beyond n in each row of C the GEMM writes nothing.
                assert np.isnan(c_view[:, N:]).all()
                if with_double_gemm:
                    da, db, dc = (array.reshape(4, 4) for array in doubles)
                    np.testing.assert_allclose(dc, da @ db, rtol=1e-12, atol=1e-12)
                # Two maps, one DOT and one GEMM launch on the device.
                assert stand_in.launches() - launches == 4, n
            assert stand_in.unemulated_runs() == 0
    finally:
        for handle in models:
            stand_in.release(handle)
    # With the library unloaded its device is closed, and every buffer was freed before.
    assert stand_in.faults() == []
    assert stand_in.live_buffers() == 0
    assert stand_in.open_devices() == 0


def test_the_exported_entry_sets_both_switches_and_keeps_the_target():
    """What a native caller of the loaded module links against: the entry and the two one-byte switches
    under their C++ names."""
    module = ctypes.CDLL(krel.__file__, mode=os.RTLD_NOW | os.RTLD_NOLOAD)
    entry = module._ZN4krel11tenstorrent27register_tenstorrent_pluginEbb
    entry.argtypes = [ctypes.c_bool, ctypes.c_bool]
    entry.restype = None
    metrics = ctypes.c_bool.in_dll(module, "_ZN4krel11tenstorrent20tt_emit_full_metricsE")
    close = ctypes.c_bool.in_dll(module, "_ZN4krel11tenstorrent35tt_force_close_devices_after_kernelE")
    assert (metrics.value, close.value) == (False, False)
    try:
        for wanted in ((True, False), (False, True), (True, True)):
            entry(*wanted)
            assert (metrics.value, close.value) == wanted
    finally:
        entry(False, False)
    # The process's targets are untouched: "tenstorrent" is still known.
    program = tenstorrent_program()
    program.schedule("tenstorrent", "")
    assert ("DOT", "TENSTORRENT_WithTransfers") in library_nodes(program)


class StdString(ctypes.Structure):
    """The start of a std::string of libstdc++: where its characters are and how many."""
    _fields_ = [("data", ctypes.c_void_p), ("size", ctypes.c_size_t)]


@pytest.mark.parametrize("name, text", [
    ("LibraryNodeType_Tenstorrent_Offloading", "TTOffloading"),
    ("LibraryNodeType_Tenstorrent_CreateDevice", "TTCreateDevice"),
    ("ImplementationType_Tenstorrent_WithTransfers", "TENSTORRENT_WithTransfers"),
    ("ImplementationType_Tenstorrent_WithoutTransfers", "TENSTORRENT_WithoutTransfers"),
    ("TargetType_Tenstorrent", "TENSTORRENT"),
])
def test_the_vocabulary_is_exported_with_its_texts(name, text):
    """Each constant is one object in the module's dynamic symbols, under its C++ name, holding its text."""
    module = ctypes.CDLL(krel.__file__, mode=os.RTLD_NOW | os.RTLD_NOLOAD)
    constant = StdString.in_dll(module, f"_ZN4krel11tenstorrent{len(name)}{name}E")
    assert ctypes.string_at(constant.data, constant.size).decode() == text


# ---- Several programs in one process ----------------------------------------------------------------

# Elements of the calls: below one work unit, one unit with a part unit, and several units.
SIZES = (1, 1000, 2500)


def axpy_program():
    """tt_axpy(n, s, A, B, C): C[i] = s * A[i] + B[i], offloaded; C is written at every element and read
    nowhere, so it is allocated on the device, not copied in."""
    b = krel.StructuredKRELBuilder("tt_axpy")
    b.add_container("n", INT32, True)
    b.add_container("s", FLOAT, True)
    for name in ("A", "B", "C"):
        b.add_container(name, krel.Pointer(FLOAT), True)
    b.add_container("i", INT32)
    b.add_container("t", FLOAT)
    b.begin_map("i", "0", "n", "1")
    add_statement(b, TF.fp_mul, [("s", ""), ("A", "i")], "t")
    add_statement(b, TF.fp_add, [("t", ""), ("B", "i")], "C", "i")
    b.end_map()
    return b.move()


# The named floating constants, which the kernel's head does not define: each keeps its map on the host.
KEPT_CONSTANTS = (("p", "G", TF.fp_add, "NAN"), ("q", "H", TF.fp_mul, "-INFINITY"), ("r", "K", TF.fp_add, "INFINITY"),
                  ("s", "L", TF.fp_mul, "-NAN"))


def kept_program():
    """tt_kept(n, A, B, C, D, E, F, G, H, K, L): seven maps whose kernels would call or name what a
    Tenstorrent kernel lacks, kept on the host, and one offloaded map:

    C[i] = A[i] if i**3 > 1000 else B[i]    a symbolic power (__tavio_sym_pow)
    D[j] = fmod(A[j], B[j])                 fp_rem
    E[k] = A[k] or B[k] is NaN              fp_uno (std::isnan)
    F[l] = A[l] * B[l] + 0x1.8p1            offloaded: a hexadecimal constant is a literal of the kernel
    G[p] = A[p] + NAN, H[q] = A[q] * -INFINITY, K[r] = A[r] + INFINITY, L[s] = A[s] * -NAN
                                            named constants of <cmath>
    """
    b = krel.StructuredKRELBuilder("tt_kept")
    b.add_container("n", INT32, True)
    for name in ("A", "B", "C", "D", "E", "F", "G", "H", "K", "L"):
        b.add_container(name, krel.Pointer(FLOAT), True)
    for name in ("i", "j", "k", "l", "p", "q", "r", "s"):
        b.add_container(name, INT32)
    b.add_container("unordered", BOOL)
    b.begin_map("i", "0", "n", "1")
    b.begin_if("i**3 > 1000")
    add_statement(b, TF.assign, [("A", "i")], "C", "i")
    b.begin_else()
    add_statement(b, TF.assign, [("B", "i")], "C", "i")
    b.end_if()
    b.end_map()
    b.begin_map("j", "0", "n", "1")
    add_statement(b, TF.fp_rem, [("A", "j"), ("B", "j")], "D", "j")
    b.end_map()
    b.begin_map("k", "0", "n", "1")
    add_statement(b, TF.fp_uno, [("A", "k"), ("B", "k")], "unordered")
    b.begin_if("unordered != 0")
    add_statement(b, TF.assign, [("1.0", None)], "E", "k", FLOAT)
    b.begin_else()
    add_statement(b, TF.assign, [("0.0", None)], "E", "k", FLOAT)
    b.end_if()
    b.end_map()
    b.begin_map("l", "0", "n", "1")
    add_statement(b, TF.fp_fma, [("A", "l"), ("B", "l"), ("0x1.8p1", None)], "F", "l", FLOAT)
    b.end_map()
    for index, out, code, constant in KEPT_CONSTANTS:
        b.begin_map(index, "0", "n", "1")
        add_statement(b, code, [("A", index), (constant, None)], out, index, FLOAT)
        b.end_map()
    return b.move()


def nested_program():
    """tt_nested(n, k, A, C): C[i] = A[i] doubled k times by a loop inside the offloaded map. The bound,
    the count and the indices are 64-bit, as a NumPy front end passes them: each value travels in a 32-bit
    word that the host checks before the launch."""
    b = krel.StructuredKRELBuilder("tt_nested")
    b.add_container("n", INT64, True)
    b.add_container("k", INT64, True)
    for name in ("A", "C"):
        b.add_container(name, krel.Pointer(FLOAT), True)
    for name in ("i", "j"):
        b.add_container(name, INT64)
    b.add_container("t", FLOAT)
    b.begin_map("i", "0", "n", "1")
    add_statement(b, TF.assign, [("A", "i")], "t")
    b.begin_for("j", "0", "k", "1")
    add_statement(b, TF.fp_mul, [("t", ""), ("2.0", None)], "t", "", FLOAT)
    b.end_for()
    add_statement(b, TF.assign, [("t", "")], "C", "i")
    b.end_map()
    return b.move()


# The extent of the staged program: two pages of the device buffer, the second partly used.
STAGED = 1500


def staged_program():
    """tt_staged(X, Y, Z): Z[i] = X[i] + Y[i] in int32 over i < STAGED, with Z staged whole in a host array
    around the map (LocalStorage), which the map then reads and writes in Z's place."""
    b = krel.StructuredKRELBuilder("tt_staged")
    for name in ("X", "Y", "Z"):
        b.add_container(name, krel.Pointer(INT32), True)
    b.add_container("i", INT64)
    b.begin_map("i", "0", str(STAGED), "1")
    add_statement(b, TF.int_add, [("X", "i"), ("Y", "i")], "Z", "i")
    b.end_map()
    program = b.move()
    builder, manager = krel.StructuredKRELBuilder(program), krel.AnalysisManager(program)
    loop = manager.loop_analysis().find_loop_by_indvar("i")
    z = next(node for node in loop.body.child(0).dataflow.data_nodes if node.data == "Z")
    staging = krel.LocalStorage(loop, z)
    assert staging.can_be_applied(builder, manager)
    staging.apply(builder, manager)
    return program


def run_axpy(entry, n, rng):
    a, b_ = rng.uniform(-1, 1, n).astype(np.float32), rng.uniform(-1, 1, n).astype(np.float32)
    c = np.full(n, np.nan, dtype=np.float32)
    s = np.float32(-0.75)
    entry(n, s, a, b_, c)
    np.testing.assert_allclose(c, s * a + b_, rtol=1e-6, atol=1e-6, err_msg=f"tt_axpy n={n}")


def run_kept(entry, n, rng):
    a = rng.uniform(-4, 4, n).astype(np.float32)
    b_ = rng.uniform(0.5, 2, n).astype(np.float32) * rng.choice([-1, 1], n).astype(np.float32)
    a[::7] = np.nan
    b_[3::11] = np.nan
    outputs = [np.full(n, -9.0, dtype=np.float32) for _ in range(8)]
    entry(n, a, b_, *outputs)
    c, d, e, f, g, h, k, l_ = outputs
    index = np.arange(n, dtype=np.int64)
    np.testing.assert_array_equal(c, np.where(index**3 > 1000, a, b_), err_msg=f"tt_kept C n={n}")
    np.testing.assert_array_equal(d, np.fmod(a, b_), err_msg=f"tt_kept D n={n}")
    np.testing.assert_array_equal(e, (np.isnan(a) | np.isnan(b_)).astype(np.float32), err_msg=f"tt_kept E n={n}")
    np.testing.assert_array_equal(f, a * b_ + np.float32(3), err_msg=f"tt_kept F n={n}")
    with np.errstate(invalid="ignore"):
        np.testing.assert_array_equal(g, a + np.float32(np.nan), err_msg=f"tt_kept G n={n}")
        np.testing.assert_array_equal(h, a * np.float32(-np.inf), err_msg=f"tt_kept H n={n}")
        np.testing.assert_array_equal(k, a + np.float32(np.inf), err_msg=f"tt_kept K n={n}")
        np.testing.assert_array_equal(l_, a * np.float32(-np.nan), err_msg=f"tt_kept L n={n}")


def run_staged(entry, n, rng):
    x, y = (rng.integers(-2**20, 2**20, STAGED, dtype=np.int32) for _ in range(2))
    z = np.full(STAGED, -1, dtype=np.int32)
    entry(x, y, z)
    np.testing.assert_array_equal(z, x + y, err_msg="tt_staged")


def run_nested(entry, n, rng):
    a = rng.uniform(-1, 1, n).astype(np.float32)
    c = np.zeros(n, dtype=np.float32)
    entry(n, 3, a, c)
    np.testing.assert_array_equal(c, a * np.float32(8), err_msg=f"tt_nested n={n}")


class Compiled:
    """One program scheduled for "tenstorrent" and compiled, with its checked call."""

    def __init__(self, make, run, folder):
        self.program = make()
        self.program.validate()
        self.program.schedule("tenstorrent", "")
        self.program.validate()
        self.run = run
        self.folder = folder
        self.library = self.program._compile(str(folder), "tenstorrent")
        self.kernels = sorted(folder.glob("*.tt.cpp"))


@pytest.fixture(scope="module")
def programs(tmp_path_factory):
    """The four programs compiled once for the module, with one kernel library of all their kernels."""
    saved = {name: os.environ.get(name) for name in ("TT_METAL_HOME", "VEXO_BACKEND_COMPILER")}
    os.environ["TT_METAL_HOME"] = str(STANDIN_HOME)
    os.environ["VEXO_BACKEND_COMPILER"] = COMPILER
    root = tmp_path_factory.mktemp("programs")
    try:
        compiled = {name: Compiled(make, run, root / name) for name, make, run in (
            ("axpy", axpy_program, run_axpy), ("kept", kept_program, run_kept),
            ("nested", nested_program, run_nested), ("staged", staged_program, run_staged))}
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value
    kernels = [file for program in compiled.values() for file in program.kernels]
    return compiled, build_kernel_library(root, kernels)


def test_maps_whose_kernels_would_not_compile_stay_on_the_host(programs, capfd):
    compiled, _ = programs
    # The verbose schedule names each such map and why, one line each.
    program = kept_program()
    capfd.readouterr()
    program.schedule("tenstorrent", "", verbose=True)
    lines = capfd.readouterr().err.splitlines()
    reasons = [(indvar, f"calls {why}") for indvar, why in (("i", "__tavio_sym_pow"), ("j", "fmod"),
                                                            ("k", "std::isnan"))]
    reasons += [(index, "names " + constant.lstrip("-")) for index, _, _, constant in KEPT_CONSTANTS]
    for indvar, why in reasons:
        assert any(line.startswith(f'[INFO] schedule("tenstorrent") leaves the loop nest at Map {indvar} (element ')
                   and f"(body {why}, which a Tenstorrent kernel does not define)" in line
                   for line in lines), (indvar, lines)
    assert len(lines) == len(reasons), lines
    assert map_schedules(compiled["kept"].program) == {
        "i": ["SEQUENTIAL"], "j": ["SEQUENTIAL"], "k": ["SEQUENTIAL"], "l_tile0": ["TENSTORRENT_Dev"],
        "l": ["TENSTORRENT"], **{index: ["SEQUENTIAL"] for index, _, _, _ in KEPT_CONSTANTS}}
    # A loop inside a map runs in the kernel, for each element.
    assert "TENSTORRENT_Dev" in sum(map_schedules(compiled["nested"].program).values(), [])
    kernels = [file.name for file in compiled["kept"].kernels]
    assert len(kernels) == 1 and kernels[0].endswith(".combined.tt.cpp"), kernels


@pytest.mark.parametrize("count", [2, 3])
@pytest.mark.parametrize("reverse", [False, True], ids=["unloaded in load order", "unloaded in reverse"])
def test_programs_in_one_process_share_the_device(programs, count, reverse):
    """Two or three programs loaded at once, called in an order of their own, each against NumPy; the
    device opens on the first call and closes when the last program is unloaded."""
    compiled, kernels = programs
    chosen = [compiled[name] for name in ("axpy", "kept", "nested")[:count]]
    stand_in = StandIn()
    stand_in.faults()
    rng = np.random.default_rng(11)
    with LoadedLibrary(kernels):
        loaded = [LoadedLibrary(program.library) for program in chosen]
        try:
            entries = [library.entry(program.program) for library, program in zip(loaded, chosen)]
            assert stand_in.open_devices() == 0
            for n in SIZES:
                for k in reversed(range(count)):
                    chosen[k].run(entries[k], n, rng)
                    assert stand_in.open_devices() == 1
            assert stand_in.faults() == []
            order = list(reversed(range(count))) if reverse else list(range(count))
            for step, k in enumerate(order):
                loaded[k].close()
                left = order[step + 1:]
                assert stand_in.open_devices() == (1 if left else 0), (step, k)
                for other in left:
                    chosen[other].run(entries[other], SIZES[-1], rng)
        finally:
            for library in loaded:
                library.close()
    assert stand_in.faults() == []
    assert stand_in.live_buffers() == 0
    assert stand_in.open_devices() == 0


def test_a_buffer_the_map_only_writes_is_not_copied_in(programs):
    compiled, kernels = programs
    axpy = compiled["axpy"]
    stand_in = StandIn()
    n = 2500
    with LoadedLibrary(kernels), LoadedLibrary(axpy.library) as library:
        entry = library.entry(axpy.program)
        before = stand_in.transfers()
        run_axpy(entry, n, np.random.default_rng(5))
        after = stand_in.transfers()
    # Each buffer moves in whole pages of 1024 floats and one padded part page: two transfers of 12288
    # bytes for 2500 floats. A and B go in, C only comes out.
    per_buffer = np.array([2, 3 * 4096])
    assert tuple(map(tuple, np.subtract(after, before))) == (tuple(2 * per_buffer), tuple(per_buffer))
    assert stand_in.faults() == []


def test_a_host_array_staged_around_the_map_is_offloaded_in_its_place(programs):
    compiled, kernels = programs
    staged = compiled["staged"]
    # The map reads and writes the staged array's device buffer, a pointer to its int32 elements.
    kernel = "".join(file.read_text() for file in staged.kernels)
    assert "int32_t* _tt__local_storage_Z0 = " in kernel, kernel
    stand_in = StandIn()
    with LoadedLibrary(kernels), LoadedLibrary(staged.library) as library:
        entry = library.entry(staged.program)
        launches = stand_in.launches()
        rng = np.random.default_rng(3)
        for _ in range(2):
            run_staged(entry, STAGED, rng)
        # The sum into the staged array and the copy back into Z, one launch each per call.
        assert stand_in.launches() - launches == 4
    assert stand_in.faults() == []
    assert stand_in.live_buffers() == 0


@pytest.mark.parametrize("k", [2**32, -1])
def test_a_64_bit_argument_outside_the_kernels_word_ends_the_program_before_the_launch(programs, k):
    """The nested map's count k reaches the kernel in a 32-bit word: a value outside [0, 2^32 - 1] would
    arrive as another number, so the host names the argument and ends the program before the launch."""
    compiled, kernels = programs
    nested = compiled["nested"]
    code = (f"import ctypes, sys; sys.path.insert(0, {str(SUPPORT)!r}); import numpy as np\n"
            "from krel_testing.loaded_library import LoadedLibrary\n"
            f"with LoadedLibrary({str(kernels)!r}), LoadedLibrary({str(nested.library)!r}) as library:\n"
            "    f = library.function('tt_nested', [ctypes.c_int64, ctypes.c_int64, ctypes.c_void_p, ctypes.c_void_p])\n"
            "    a, c = np.ones(4, np.float32), np.zeros(4, np.float32)\n"
            f"    f(4, {k}, a.ctypes.data, c.ctypes.data)\n"
            "    print('returned', c)\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == -signal.SIGABRT, (done.returncode, done.stdout, done.stderr)
    assert "[ERROR] Tenstorrent argument k does not fit in 32 bits" in done.stderr, done.stderr
    assert "returned" not in done.stdout


def test_a_count_below_zero_runs_nothing_and_moves_nothing(programs):
    """A bound below the map's start runs it zero times: the copies are empty, as for a count of 0, never
    a negative size the runtime would read as almost 2^64 bytes."""
    compiled, kernels = programs
    axpy = compiled["axpy"]
    stand_in = StandIn()
    stand_in.faults()
    with LoadedLibrary(kernels), LoadedLibrary(axpy.library) as library:
        entry = library.entry(axpy.program)
        for n in (0, -5):
            before = stand_in.transfers()
            arrays = [np.zeros(1, dtype=np.float32) for _ in range(3)]
            entry(n, np.float32(2), *arrays)
            moved = np.subtract(stand_in.transfers(), before)
            assert moved[:, 1].tolist() == [0, 0], (n, moved)
            assert all(not array.any() for array in arrays), n
    assert stand_in.faults() == []


# Maps the Tenstorrent transformation keeps on the host for reasons of their headers and indices: the map's
# variable, its header (var, start, end, step) and the index it reads A and B at; the reason of its line.
LEFT_MAPS = [
    ("w", ("0", "N", "1"), "w", "use of arg d does not map to uint32_t"),
    ("i", ("1", "n", "1"), "i", "non zero start"),
    ("j", ("0", "n", "2"), "j", "non-1 stride"),
    ("k", ("0", "n - 1", "1"), "k + 1", "use of arg A with subset {1 + k} not indVar"),
    ("l", ("0", "n", "1"), "n - 1 - l", "use of arg A with subset {-1 - l + n} not indVar"),
]


def test_the_verbose_schedule_names_every_map_it_keeps_on_the_host_and_why(capfd):
    b = krel.StructuredKRELBuilder("tt_left")
    b.add_container("n", INT32, True)
    b.add_container("N", INT64, True)
    b.add_container("d", DOUBLE, True)
    for name in ("A", "B", "C"):
        b.add_container(name, krel.Pointer(FLOAT), True)
    for indvar, _, _, _ in LEFT_MAPS:
        b.add_container(indvar, INT64 if indvar == "w" else INT32)
    for indvar, header, at, _ in LEFT_MAPS:
        b.begin_map(indvar, *header)
        # Its 64-bit bound travels in a checked word; the double it compares with has none.
        if indvar == "w":
            b.begin_if("w < d")
        add_statement(b, TF.fp_add, [("A", at), ("B", at)], "C", indvar)
        if indvar == "w":
            b.end_if()
        b.end_map()
    # A 2-D nest, whose inner index no 1-D kernel takes.
    for indvar in ("p", "q"):
        b.add_container(indvar, INT32)
        b.begin_map(indvar, "0", "n", "1")
    add_statement(b, TF.fp_add, [("A", "p*n + q"), ("B", "p*n + q")], "C", "p*n + q")
    for _ in range(2):
        b.end_map()
    program = b.move()
    capfd.readouterr()
    program.schedule("tenstorrent", "", verbose=True)
    lines = capfd.readouterr().err.splitlines()
    reasons = [(indvar, why) for indvar, _, _, why in LEFT_MAPS]
    reasons.append(("p", "use of arg A with subset {q + n*p} not indVar"))
    assert len(lines) == len(reasons), lines
    for line, (indvar, why) in zip(lines, reasons):
        assert line.startswith(f'[INFO] schedule("tenstorrent") leaves the loop nest at Map {indvar} (element ')
        assert line.endswith(f"as the front end gave it ({why}); a front end schedules its maps itself"), line
