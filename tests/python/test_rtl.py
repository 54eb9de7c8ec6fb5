"""The run-time library end to end: a program written as the code generator writes it (capture
context, instrumented and captured regions, raw constant loads, integer helpers in C++ and in C) is
compiled with the backend compiler and the fixed options of a compile, linked with -ltavio_rtl alone,
run in processes of its own, and what the library wrote is read back with json and numpy."""
import importlib
import itertools
import json
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

from krel_testing import child_python_path

ROOT = Path(__file__).resolve().parents[2]
DRIVER = Path(__file__).resolve().with_name("rtl_driver.py")
COMPILER = os.environ.get("VEXO_BACKEND_COMPILER", "clang++-22")

# The fixed options of a compile from Python, in their order.
COMMON = ["-fPIC", "-fstack-protector-strong", "-D_FORTIFY_SOURCE=3", "-O3", "-fno-strict-aliasing",
          "-march=native", "-mtune=native", "-ffp-contract=fast"]
COMPILE = ["-funroll-loops", "-std=c++20"]
# What the "openmp" record adds.
OPENMP = ["-fno-math-errno", "-fveclib=libmvec", "-Wno-pass-failed", "-fopenmp"]
LINK = ["-shared", "-ltavio_rtl", "-lm", "-lstdc++", "-lblas"]
INCLUDES = ["-I", str(ROOT / "rtl" / "include"), "-I", str(ROOT / "arg-capture-io" / "include")]


def build_dir():
    # The build tree whose module the tests import (PYTHONPATH=build/python): build/python/vexo/_krel...so
    return Path(importlib.import_module("vexo._krel").__file__).resolve().parents[2]


# ---- the program, printed as the code generator prints it ----------------------------------------

def open_region(fn, element_id, element_type, target, event, loops=(0, 0, 0), nest=-1):
    """The 29 lines before an instrumented region."""
    p = f"{fn}_{element_id}"
    num_loops, num_fors, depth = loops
    fields = [("file_name", '"model.py"'), ("function_name", f'"{fn}"'), ("line_begin", "3"),
              ("line_end", "9"), ("column_begin", "4"), ("column_end", "30"), ("krel_name", f'"{fn}"'),
              ("krel_file", '"out/kernel.json"'), ("arg_capture_path", '"out/arg_captures"'),
              ("features_file", '"out/kernel.npz"'), ("opt_report_file", '"out/kernel.opt_report.json"'),
              ("element_id", str(element_id)), ("element_type", f'"{element_type}"'),
              ("target_type", f'"{target}"'), ("loopnest_index", str(nest)), ("num_loops", str(num_loops)),
              ("num_maps", "0"), ("num_fors", str(num_fors)), ("num_whiles", "0"), ("max_depth", str(depth)),
              ("is_perfectly_nested", "1"), ("is_perfectly_parallel", "0"), ("is_elementwise", "1"),
              ("has_side_effects", "0"), ("region_uuid", f'"{p}"'), ("transfer_tuning_session_id", '""')]
    v = f"__tavio_{p}"  # the variables' stem: the trace's region name under the generated-name prefix
    lines = [f"__tavio_metadata_t {v}_md;"]
    lines += [f"{v}_md.{name} = {value};" for name, value in fields]
    lines += [f"long long {v}_id = __tavio_instrumentation_init(&{v}_md, __TAVIO_EVENT_SET_{event});",
              f"__tavio_instrumentation_enter({v}_id);"]
    assert len(lines) == 29
    return "\n".join(lines)


def close_region(fn, element_id, metrics):
    h = f"__tavio_{fn}_{element_id}_id"
    return "\n".join([f"__tavio_instrumentation_exit({h});"]
                     + [f'__tavio_instrumentation_metric({h}, "{k}", {v});' for k, v in metrics]
                     + [f"__tavio_instrumentation_finalize({h});"])


def capture_dumps(element_id, dumps, after):
    return "\n".join(f"\t__tavio_capture_raw(__tavio_capture_ctx, {i}, {addr}, {size}, {code}, "
                     f"{'true' if after else 'false'}, {element_id});" for i, addr, size, code in dumps)


def open_capture(element_id, dumps):
    return (f"const bool __tavio_cap_en_{element_id} = __tavio_capture_enter(__tavio_capture_ctx, {element_id});\n"
            f"if (__tavio_cap_en_{element_id}){{\n{capture_dumps(element_id, dumps, False)}\n}}")


def close_capture(element_id, dumps):
    return (f"if (__tavio_cap_en_{element_id}){{\n{capture_dumps(element_id, dumps, True)}\n}}\n"
            "__tavio_capture_end(__tavio_capture_ctx);")


def body(text, depth=1):
    return textwrap.indent(text, "    " * depth)


# Arguments of the kernel's loop in name order; (index, address, size in bytes, primitive type code).
KERNEL_ARGS = ["A", "B", "C", "D", "E", "n", "s"]
KERNEL_IN = [(0, "A", "4 * n", 14), (2, "C", "4 * n", 4), (3, "D", "n", 7), (4, "E", "n", 1),
             (5, "&n", "8", 5), (6, "&s", "8", 15)]
KERNEL_OUT = [(1, "B", "8 * n", 15), (2, "C", "4 * n", 4), (3, "D", "n", 7), (4, "E", "n", 1)]

HEADER = """\
#include <alloca.h>
#include <malloc.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <tavio_rtl/tavio_rtl.h>
#include <tavio_rtl/arg_capture_io.h>
#include <omp.h>
"""


def kernel_source():
    loop = """\
for (long long i = 0; i < n; i = 1 + i)
{
    B[i] = A[i] * s;
    C[i] = C[i] * 2 - 1;
    D[i] = (unsigned char)(D[i] + 1);
    E[i] = !E[i];
}"""
    team_work = """\
{
    volatile double x = 0;
    for (int k = 0; k < 100; ++k) x = x + k;
}"""
    return f"""{HEADER}
static __tavio_capture_t* __tavio_capture_ctx;
static void __attribute__((constructor(1000))) __tavio_capture_ctx_init(void) {{
\t__tavio_capture_ctx = __tavio_capture_init("kernel", "out/arg_captures");
}}

extern "C" void kernel(float * A, double * B, int * C, unsigned char * D, bool * E, long long n, double s)
{{
{body(open_capture(12, KERNEL_IN))}
{body(open_region("kernel", 12, "for", "SEQUENTIAL", "CPU", (1, 1, 1), 0))}
{body(loop)}
{body(close_region("kernel", 12, [("flop", "2*n")]))}
{body(close_capture(12, KERNEL_OUT))}
}}

extern "C" void team(long long per_thread)
{{
    #pragma omp parallel num_threads(8)
    {{
        for (long long i = 0; i < per_thread; i = 1 + i)
        {{
{body(open_region("team", 7, "map", "CPU_PARALLEL", "CPU", (1, 0, 1), 0), 3)}
{body(team_work, 3)}
{body(close_region("team", 7, [("team_thread", "omp_get_thread_num()"), ("iteration", "i")]), 3)}
        }}
    }}
}}

extern "C" void nest(long long n)
{{
{body(open_region("nest", 3, "for", "SEQUENTIAL", "CPU", (1, 1, 1), 0))}
    for (long long i = 0; i < n; i = 1 + i)
    {{
{body(open_region("nest", 5, "library_node:::Malloc", "SEQUENTIAL", "NONE"), 2)}
        void* p = malloc(64);
        free(p);
{body(close_region("nest", 5, []), 2)}
    }}
{body(close_region("nest", 3, [("flop", "0")]))}
}}

extern "C" const void* weights(double* out)
{{
    double * _out;
    arg_capture::ArgCaptureIO::read_data_from_raw_file("weights.bin", _out, 32);
    for (int i = 0; i < 4; ++i) out[i] = _out[i];
    return _out;
}}

template <class T> static void store(unsigned long long* values, unsigned char* negative, int k, T r)
{{
    values[k] = (unsigned long long)r;
    negative[k] = r < T(0);
}}
#define CASE(k, r) store(values, negative, k, r);
// Hundreds of cases: optimising them would cost the test most of its compile time.
extern "C" __attribute__((optnone)) void int_table_cpp(unsigned long long* values, unsigned char* negative)
{{
#include "int_cases.inc"
}}
extern "C" int int_table_size(void)
{{
    return INT_CASES;
}}
"""


C_SOURCE = """\
#include <stdint.h>
#include <tavio_rtl/tavio_rtl.h>
#include <tavio_rtl/arg_capture_io.h>

#define CASE(k, r) do { __tavio_int128_t v = (r); values[k] = (unsigned long long)v; negative[k] = v < 0; } while (0);
void int_table_c(unsigned long long* values, unsigned char* negative)
{
#include "int_cases.inc"
}
"""

# ---- integer helpers against Python's integers ----------------------------------------------------

VALUES = {
    "int8_t": [-128, -3, 5, 127], "uint8_t": [0, 200, 255], "int16_t": [-30000], "uint16_t": [65535],
    "int32_t": [-2**31, -7, 2**31 - 1], "uint32_t": [4000000000, 3], "int64_t": [-2**63, -5, 2**63 - 1],
    "uint64_t": [2**64 - 1, 1],
}
POW_BASES = [("int8_t", v) for v in (-3, -2, -1, 0, 1, 5)] + [("uint8_t", v) for v in (0, 2, 255)] + [
    ("int32_t", -7), ("int32_t", 3), ("uint32_t", 4000000000), ("uint32_t", 2), ("int64_t", -2),
    ("int64_t", 10), ("uint64_t", 3), ("uint64_t", 2**64 - 1)]
POW_EXPONENTS = [("int8_t", v) for v in (-2, -1, 0, 1, 3)] + [
    ("uint8_t", 2), ("uint8_t", 7), ("int32_t", 40), ("int32_t", -3), ("uint64_t", 63), ("uint64_t", 5)]


def literal(ctype, value):
    if value == -2**63:
        text = "(-9223372036854775807LL - 1)"
    elif value < 0:
        text = f"(-{-value}LL)"
    else:
        text = f"{value}ULL"
    return f"(({ctype}){text})"


def truncating_power(base, exponent):
    if exponent >= 0:
        return base ** exponent
    if base == 1:
        return 1
    if base == -1:
        return -1 if exponent % 2 else 1
    return 0  # 1 / b^-e truncates to 0, also for b = 0


def int_cases():
    """(C expression, exact value) for min and max of every pair and the powers that fit 64 bits."""
    typed = [(t, v) for t, vs in VALUES.items() for v in vs]
    cases = []
    for (ta, a), (tb, b) in itertools.product(typed, repeat=2):
        cases.append((f"__tavio_min({literal(ta, a)}, {literal(tb, b)})", min(a, b)))
        cases.append((f"__tavio_max({literal(ta, a)}, {literal(tb, b)})", max(a, b)))
    for (tb, b), (te, e) in itertools.product(POW_BASES, POW_EXPONENTS):
        r = truncating_power(b, e)
        lo, hi = (0, 2**64) if tb.startswith("u") else (-2**63, 2**63)
        if lo <= r < hi:
            cases.append((f"__tavio_sym_pow({literal(tb, b)}, {literal(te, e)})", r))
    return cases


# ---- building and running -------------------------------------------------------------------------

def compiler_run(args, cwd):
    proc = subprocess.run(args, cwd=cwd, capture_output=True, text=True)
    assert proc.returncode == 0 and proc.stderr == "", f"{' '.join(args)}\n{proc.stderr}"


@pytest.fixture(scope="module")
def program(tmp_path_factory):
    work = tmp_path_factory.mktemp("rtl_program")
    rtl = build_dir() / "rtl"
    assert (rtl / "libtavio_rtl.so").is_file(), f"no libtavio_rtl.so in {rtl}"
    cases = int_cases()
    (work / "int_cases.inc").write_text(
        f"#define INT_CASES {len(cases)}\n" + "".join(f"CASE({k}, {expr})\n" for k, (expr, _) in enumerate(cases)))
    (work / "kernel.cpp").write_text(kernel_source())
    (work / "helpers.c").write_text(C_SOURCE)
    # C as C17, warnings as errors; then the C++ program with the options of an "openmp" compile, linked
    # with -ltavio_rtl alone and no undefined symbol left.
    compiler_run([COMPILER, "-x", "c", "-std=c17", "-Wall", "-Werror", "-fPIC", "-O0", *INCLUDES, "-I", str(work),
                  "-c", "helpers.c", "-o", "helpers.o"], work)
    compiler_run([COMPILER, *COMMON, *COMPILE, *OPENMP, "-Wall", "-Werror", *INCLUDES, "-I", str(work),
                  "kernel.cpp", "helpers.o", "-o", "libkernel.so", "-L", str(rtl), f"-Wl,-rpath,{rtl}",
                  "-Wl,--no-undefined", *LINK], work)
    return work / "libkernel.so", [value for _, value in cases]


def run(program, scenario, cwd, env=None):
    environment = {k: v for k, v in os.environ.items() if not k.startswith("TAVIO_RTL_")}
    environment.update(env or {})
    environment["PYTHONPATH"] = child_python_path()
    return subprocess.run([sys.executable, str(DRIVER), str(program[0]), scenario], cwd=cwd, env=environment,
                          capture_output=True, text=True, timeout=300)


def warnings(proc):
    return [line for line in proc.stderr.splitlines() if line.startswith("[WARNING] tavio_rtl:")]


@pytest.fixture(scope="module")
def regions(program, tmp_path_factory):
    """One run of the kernel (twice), the OpenMP team and the nested regions, with the default trace file."""
    cwd = tmp_path_factory.mktemp("regions")
    proc = run(program, "regions", cwd)
    assert proc.returncode == 0, proc.stderr
    assert warnings(proc) == []
    return cwd


def test_trace_has_one_well_formed_line_per_region_execution(regions):
    lines = [json.loads(line) for line in (regions / "tavio_rtl_trace.jsonl").read_text().splitlines()]
    assert all(line["duration_ns"] >= 0 for line in lines)
    assert len({line["pid"] for line in lines}) == 1

    kernel = [line for line in lines if line["region"] == "kernel_12"]
    assert len(kernel) == 2
    for line in kernel:
        assert line["metrics"] == {"flop": 14}
        assert (line["krel_name"], line["element_id"], line["element_type"], line["target_type"],
                line["event_set"]) == ("kernel", 12, "for", "SEQUENTIAL", "CPU")
        assert (line["file_name"], line["line_begin"], line["column_end"], line["loopnest_index"]) == (
            "model.py", 3, 30, 0)
        assert line["krel_file"] == "out/kernel.json" and line["is_elementwise"] is True

    team = [line for line in lines if line["region"] == "team_7"]
    assert len(team) == 8 * 200
    pairs = {(line["metrics"]["team_thread"], line["metrics"]["iteration"]) for line in team}
    assert pairs == set(itertools.product(range(8), range(200)))
    assert len({line["thread"] for line in team}) == 8

    outer = [line for line in lines if line["region"] == "nest_3"]
    inner = [line for line in lines if line["region"] == "nest_5"]
    assert len(outer) == 1 and len(inner) == 50
    begin, end = outer[0]["start_ns"], outer[0]["start_ns"] + outer[0]["duration_ns"]
    for line in inner:
        assert begin <= line["start_ns"] and line["start_ns"] + line["duration_ns"] <= end
        assert (line["element_type"], line["event_set"], line["metrics"]) == ("library_node:::Malloc", "NONE", {})


def check_captures(folder, calls):
    """Every file of the index equals the argument at entry or exit of its call, and every argument
    that the region reads or writes is there."""
    index = [json.loads(line) for line in (folder / "index.jsonl").read_text().splitlines()]
    assert {line["execution"] for line in index} == set(calls)
    for execution, call in calls.items():
        mine = [line for line in index if line["execution"] == execution]
        assert {(line["arg_idx"], line["when"]) for line in mine} == (
            {(i, "entry") for i, *_ in KERNEL_IN} | {(i, "exit") for i, *_ in KERNEL_OUT})
        for line in mine:
            assert (line["function"], line["element_id"]) == ("kernel", 12)
            array = np.load(folder / line["file"])
            name = KERNEL_ARGS[line["arg_idx"]]
            expected = call[("in_" if line["when"] == "entry" else "out_") + name]
            assert array.dtype == expected.dtype and array.shape == expected.shape, line
            np.testing.assert_array_equal(array, expected, err_msg=str(line))


def test_captured_arguments_read_back_with_numpy_first_execution_only(regions):
    check_captures(regions / "out" / "arg_captures", {0: np.load(regions / "kernel_call_0.npz")})
    assert not list((regions / "out" / "arg_captures").glob("kernel_12_1_*"))


def test_capture_of_every_execution_on_request(program, tmp_path):
    proc = run(program, "kernel", tmp_path, {"TAVIO_RTL_CAPTURE_ALL": "1", "TAVIO_RTL_TRACE": "t.jsonl"})
    assert proc.returncode == 0, proc.stderr
    check_captures(tmp_path / "out" / "arg_captures",
                   {k: np.load(tmp_path / f"kernel_call_{k}.npz") for k in (0, 1)})


def test_failures_of_the_library_switch_its_output_off_and_the_program_goes_on(program, tmp_path):
    (tmp_path / "out").write_text("a file where the capture folder's parent should be")
    proc = run(program, "regions", tmp_path, {"TAVIO_RTL_TRACE": str(tmp_path / "missing" / "trace.jsonl")})
    assert proc.returncode == 0, proc.stderr
    assert "finished" in proc.stderr
    messages = warnings(proc)
    assert len(messages) == 2, proc.stderr
    assert any("cannot create the capture folder 'out/arg_captures'" in m for m in messages)
    assert any("cannot open the trace file" in m and "instrumentation output is off" in m for m in messages)


def test_integer_helpers_agree_with_python_in_cpp_and_c(program, tmp_path):
    proc = run(program, "ints", tmp_path)
    assert proc.returncode == 0, proc.stderr
    tables = json.loads(proc.stdout)
    expected = program[1]
    cases = int_cases()
    for name in ("int_table_cpp", "int_table_c"):
        wrong = [(cases[k][0], got, want) for k, (got, want) in enumerate(zip(tables[name], expected)) if got != want]
        assert wrong == [], name


def test_raw_constant_file_is_read_once(program, tmp_path):
    values = np.array([1.5, -2.0, 3.25, 1e-300])
    (tmp_path / "weights.bin").write_bytes(values.tobytes())
    proc = run(program, "weights", tmp_path)
    assert proc.returncode == 0, proc.stderr
    result = json.loads(proc.stdout)
    assert result == {"first": values.tolist(), "second": values.tolist(), "same_buffer": True}


@pytest.mark.parametrize("content, message", [
    (b"\0" * 24, "[ERROR] tavio_rtl: raw file 'weights.bin' holds 24 bytes, 32 expected"),
    (None, "[ERROR] tavio_rtl: cannot read 32 bytes from raw file 'weights.bin': No such file or directory"),
])
def test_short_or_missing_raw_file_stops_the_program(program, tmp_path, content, message):
    if content is not None:
        (tmp_path / "weights.bin").write_bytes(content)
    proc = run(program, "weights", tmp_path)
    assert proc.returncode == 1
    assert message in proc.stderr.splitlines()
    assert "finished" not in proc.stderr


DEVICE_SOURCE = """\
#include <cstdint>
#include <tavio_rtl/tavio_rtl.h>
#include <tavio_rtl/arg_capture_io.h>
__attribute__((global)) void k(long long* o, int a, unsigned b, int64_t c, uint8_t d)
{
    o[0] = __tavio_min(a, b) + __tavio_max(c, b) + __tavio_sym_pow(a, 3) + __tavio_min(d, -1);
}
long long host(int n)
{
    return __tavio_max(n, 0u) + __tavio_instrumentation_init(nullptr, __TAVIO_EVENT_SET_CUDA);
}
"""


# Every combine function of the reduction merges (tavio_device.h), called from a kernel.
COMBINE_TYPES = [("int", "int"), ("unsigned_int", "unsigned int"), ("long_long", "long long"),
                 ("unsigned_long_long", "unsigned long long"), ("float", "float"), ("double", "double")]
COMBINE_SOURCE = "#include <tavio_rtl/tavio_rtl.h>\n" + "".join(
    f"__global__ void merge_{name}({spelled}* slot, {spelled} value)\n{{\n"
    + "".join(f"    __tavio_reduce_combine_{op}_{name}(slot, value);\n" for op in ("add", "mul", "min", "max"))
    + "}\n" for name, spelled in COMBINE_TYPES)
NVCC = Path("/usr/local/cuda/bin/nvcc")


def test_headers_compile_as_cuda_and_hip_host_and_device_code(tmp_path):
    (tmp_path / "device.cu").write_text(DEVICE_SOURCE)
    flags = ["-std=c++20", "-Wall", "-Werror", "-fsyntax-only", *INCLUDES, "device.cu"]
    # Without --*-host-only or --*-device-only one command checks both sides; without the runtime headers
    # (-nogpuinc) the header leaves the device functions out.
    compiler_run([COMPILER, "-x", "hip", "-nogpuinc", "-nogpulib", "--offload-arch=gfx1201", *flags], tmp_path)
    # The device compilers, with their runtimes and the combine functions: nvcc for CUDA (clang's CUDA mode
    # does not take this toolkit) and Debian's hipcc. A missing toolkit fails: scripts/setup installs hipcc.
    (tmp_path / "combine.cu").write_text(DEVICE_SOURCE.replace("__attribute__((global))", "__global__")
                                         + COMBINE_SOURCE)
    assert NVCC.is_file(), f"no CUDA toolkit: {NVCC} is missing"
    compiler_run([str(NVCC), "-x", "cu", "-std=c++17", "-arch=sm_80", *INCLUDES, "-c", "combine.cu",
                  "-o", "combine_cuda.o"], tmp_path)
    hipcc = shutil.which("hipcc")
    assert hipcc, "no hipcc on PATH: scripts/setup installs it"
    compiler_run([hipcc, "-x", "hip", "--offload-arch=gfx90a", "-std=c++17", *INCLUDES, "-c", "combine.cu",
                  "-o", "combine_hip.o"], tmp_path)


# What a region's choice between its threads and its plain copy is answered, per setting: the statements
# per barrier, 12288 when unset and when the setting is no decimal count (with one warning), each barrier
# asking for that many again.
WORTH_THREADS = [
    (None, [(12287, 1, False), (12288, 1, True), (24575, 2, False), (24576, 2, True), (20000, 0, True)], 0),
    ("0", [(0, 1, True), (1, 5, True)], 0),
    ("100", [(99, 1, False), (100, 1, True), (299, 3, False), (300, 3, True)], 0),
    ("-5", [(12287, 1, False), (12288, 1, True)], 1),
    ("+5", [(5, 1, False)], 1),
    (" 5", [(5, 1, False)], 1),
    ("5x", [(5, 1, False)], 1),
    ("99999999999999999999", [(12288, 1, True)], 1),
]


@pytest.mark.parametrize("setting, asked, warned", WORTH_THREADS)
def test_regions_worth_their_threads_by_the_setting(tmp_path, setting, asked, warned):
    library = build_dir() / "rtl" / "libtavio_rtl.so"
    script = textwrap.dedent(f"""
        import ctypes
        worth = ctypes.CDLL({str(library)!r}).__tavio_omp_worth_threads
        worth.argtypes = [ctypes.c_double, ctypes.c_longlong]
        worth.restype = ctypes.c_bool
        print([worth(s, b) for s, b in {[(s, b) for s, b, _ in asked]!r} for _ in range(2)])
    """)
    environment = {k: v for k, v in os.environ.items() if not k.startswith("TAVIO_RTL_")}
    if setting is not None:
        environment["TAVIO_RTL_OMP_STATEMENTS"] = setting
    proc = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, env=environment, capture_output=True,
                          text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == str([expected for _, _, expected in asked for _ in range(2)])
    assert len(warnings(proc)) == warned, proc.stderr


THREADS_SOURCE = """
#include <cstdio>
#include <tavio_rtl/tavio_rtl.h>
int main() {
#ifdef _OPENMP
    omp_set_num_threads(5);
    int inside = 0;
    int alone = 0;
    #pragma omp parallel num_threads(3)
    {
        #pragma omp single
        inside = __tavio_omp_threads();
    }
    #pragma omp parallel num_threads(1)
    alone = __tavio_omp_threads();
    std::printf("%d %d %d\\n", __tavio_omp_threads(), inside, alone);
#else
    std::printf("%d\\n", __tavio_omp_threads());
#endif
}
"""


def test_thread_count_of_generated_choices_inside_and_outside_regions(tmp_path):
    """The count a nest chooses its order by: the team's inside a region (of one thread too, which OpenMP
    counts as not in parallel), the next region's outside it, one thread where OpenMP is off."""
    (tmp_path / "threads.cpp").write_text(THREADS_SOURCE)
    for options, expected in ((OPENMP, "5 3 1"), ([], "1")):
        compiler_run([COMPILER, *COMPILE, *options, "-Wall", "-Werror", *INCLUDES, "threads.cpp", "-o", "threads"],
                     tmp_path)
        proc = subprocess.run([str(tmp_path / "threads")], capture_output=True, text=True, timeout=60)
        assert (proc.returncode, proc.stdout.strip()) == (0, expected), proc.stderr


# What a translation unit holds around the CBLAS header of a program that also holds Tenstorrent host code,
# whose headers define a class bfloat16 (before it or after it), and a macro of that name, with what the
# name means after the header.
BESIDE_BFLOAT16 = {
    "class_before": ("struct bfloat16 { unsigned short bits; };\n#include <tavio_rtl/cblas_without_bfloat16.h>\n",
                     "std::is_class_v<bfloat16>"),
    "class_after": ("#include <tavio_rtl/cblas_without_bfloat16.h>\nstruct bfloat16 { unsigned short bits; };\n",
                    "std::is_class_v<bfloat16>"),
    "macro_before": ("#define bfloat16 float\n#include <tavio_rtl/cblas_without_bfloat16.h>\n",
                     "std::is_same_v<bfloat16, float>"),
}
BESIDE_BFLOAT16_USE = """static_assert({meaning});
double norm2(int n, const double* x) {{ return cblas_ddot(n, x, 1, x, 1); }}
void scale(int n, float a, float* x) {{ cblas_sscal(n, a, x, 1); }}
"""


def test_the_cblas_header_leaves_bfloat16_to_the_other_headers(tmp_path):
    for name, (source, meaning) in BESIDE_BFLOAT16.items():
        (tmp_path / f"{name}.cpp").write_text("#include <type_traits>\n" + source
                                              + BESIDE_BFLOAT16_USE.format(meaning=meaning))
    compiler_run([COMPILER, "-std=c++20", "-Wall", "-Werror", "-fsyntax-only", *INCLUDES,
                  *(f"{name}.cpp" for name in BESIDE_BFLOAT16)], tmp_path)
