"""Every tasklet code's C++ spelling against NumPy. The harness program (written by the
tasklet_harness_writer of the build tree from the C++ language extension) applies each code to a
table of inputs of every dtype the code is defined on: NaN, infinities, negative zero and subnormals,
unsigned wrap-around, shifts by the width minus one, unsigned codes on signed inputs. It is compiled with
the backend compiler and run; each result must equal NumPy's for the same dtype, bit for bit (any NaN
matches any NaN)."""
import collections
import importlib
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]
COMPILER = os.environ.get("VEXO_BACKEND_COMPILER", "clang++-22")


def build_dir():
    # The build tree whose module the tests import (PYTHONPATH=build/python): build/python/vexo/_krel...so
    return Path(importlib.import_module("vexo._krel").__file__).resolve().parents[2]


@pytest.fixture(scope="module")
def results(tmp_path_factory):
    writer = build_dir() / "tests" / "tasklet_harness_writer"
    if not writer.exists():
        pytest.skip(f"{writer} is not built")
    folder = tmp_path_factory.mktemp("tasklets")
    source, program, output = folder / "harness.cpp", folder / "harness", folder / "results.txt"
    subprocess.run([str(writer), str(source)], check=True)
    subprocess.run([COMPILER, "-std=c++20", "-O1", "-I", str(ROOT / "rtl" / "include"), str(source), "-o",
                    str(program)], check=True)
    subprocess.run([str(program), str(output)], check=True)
    groups = collections.defaultdict(list)
    for line in output.read_text().splitlines():
        applied, result = line.split(" = ")
        code, dtype, *operands = applied.split()
        groups[code, dtype].append((operands, result))
    return groups


def parse(text, dtype):
    return float.fromhex(text) if np.dtype(dtype).kind == "f" else int(text)


def unsigned(x):
    return x.view(np.dtype(x.dtype.str.replace("i", "u"))) if x.dtype.kind == "i" else x


def on_unsigned(op):
    """The code on the unsigned counterpart of the operands; an integer result is read back in the
    operands' own dtype, as the store into the container does."""
    def apply(a, b):
        u = unsigned(a)
        r = op(u, unsigned(b))
        return r.view(a.dtype) if r.dtype == u.dtype else r
    return apply


def truncating_div(a, b):
    q = np.floor_divide(a, b)
    inexact = (np.fmod(a, b) != 0) & ((a < 0) != (b < 0))
    return np.where(inexact, q + 1, q).astype(a.dtype)


def compare(a, b):
    return (a > b).astype(np.int64) - (a < b).astype(np.int64)


def either_nan(a, b):
    return np.isnan(a) | np.isnan(b)


def unordered(op):
    return lambda a, b: either_nan(a, b) | op(a, b)


REFERENCE = {
    "assign": lambda a: a,
    "fp_neg": np.negative,
    "fp_add": np.add, "fp_sub": np.subtract, "fp_mul": np.multiply, "fp_div": np.divide,
    "fp_rem": np.fmod,
    "fp_fma": lambda a, b, c: a * b + c,
    "fp_oeq": np.equal,
    "fp_one": lambda a, b: ~either_nan(a, b) & (a != b),
    "fp_oge": np.greater_equal, "fp_ogt": np.greater, "fp_ole": np.less_equal, "fp_olt": np.less,
    "fp_ord": lambda a, b: ~either_nan(a, b),
    "fp_ueq": unordered(np.equal), "fp_une": unordered(np.not_equal), "fp_ugt": unordered(np.greater),
    "fp_uge": unordered(np.greater_equal), "fp_ult": unordered(np.less), "fp_ule": unordered(np.less_equal),
    "fp_uno": either_nan,
    "int_add": np.add, "int_sub": np.subtract, "int_mul": np.multiply,
    "int_sdiv": truncating_div, "int_srem": np.fmod,
    "int_udiv": on_unsigned(np.floor_divide), "int_urem": on_unsigned(np.remainder),
    "int_and": np.bitwise_and, "int_or": np.bitwise_or, "int_xor": np.bitwise_xor,
    "int_shl": np.left_shift, "int_ashr": np.right_shift, "int_lshr": on_unsigned(np.right_shift),
    "int_smin": np.minimum, "int_smax": np.maximum, "int_scmp": compare,
    "int_umin": on_unsigned(np.minimum), "int_umax": on_unsigned(np.maximum), "int_ucmp": on_unsigned(compare),
    "int_eq": np.equal, "int_ne": np.not_equal,
    "int_sge": np.greater_equal, "int_sgt": np.greater, "int_sle": np.less_equal, "int_slt": np.less,
    "int_uge": on_unsigned(np.greater_equal), "int_ugt": on_unsigned(np.greater),
    "int_ule": on_unsigned(np.less_equal), "int_ult": on_unsigned(np.less),
    "int_abs": np.abs,
}

FLOATS = ("float32", "float64")
INTEGERS = ("int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64")


def expected_dtypes(code):
    if code == "assign":
        return FLOATS + INTEGERS
    if code.startswith("fp_"):
        return FLOATS
    signed_only = ("sdiv", "srem", "ashr", "smin", "smax", "scmp", "sge", "sgt", "sle", "slt", "abs")
    return INTEGERS[:4] if code.endswith(signed_only) else INTEGERS


def same(got, want):
    if isinstance(want, (float, np.floating)):
        return (np.isnan(got) and np.isnan(want)) or np.array(got).tobytes() == np.array(want).tobytes()
    return got == want


@pytest.mark.parametrize("code", list(REFERENCE))
def test_code_matches_numpy(results, code):
    assert {dtype for c, dtype in results if c == code} == set(expected_dtypes(code))
    mismatches = []
    with np.errstate(all="ignore"):
        for dtype in expected_dtypes(code):
            rows = results[code, dtype]
            assert rows, f"no inputs of {dtype} were applied"
            columns = zip(*[operands for operands, _ in rows])
            arrays = [np.array([parse(v, dtype) for v in column], dtype=dtype) for column in columns]
            want = REFERENCE[code](*arrays)
            for k, (operands, result) in enumerate(rows):
                expected = want[k]
                got = parse(result, dtype) if want.dtype.kind == "f" else int(result)
                if want.dtype.kind == "f":
                    got = want.dtype.type(got)
                else:
                    expected = int(expected)
                if not same(got, expected):
                    mismatches.append(f"{code} {dtype} {operands}: C++ {result}, NumPy {expected}")
    assert not mismatches, "\n".join(mismatches[:20])
