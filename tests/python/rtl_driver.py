"""Runs one scenario of the run-time library tests in a process of its own (the library reads its
environment once per process): loads the compiled program with the test loader, calls it, and leaves what the
test compares in the working directory or on standard output.

Usage: rtl_driver.py LIBRARY SCENARIO
"""
import ctypes
import json
import sys
from types import SimpleNamespace

import numpy as np

from krel_testing.loaded_library import LoadedLibrary

P = np.ctypeslib.ndpointer


def entries(library):
    """The program's functions, with their C signatures."""
    function = library.function
    return SimpleNamespace(
        kernel=function("kernel", [P(np.float32), P(np.float64), P(np.int32), P(np.uint8), P(np.bool_),
                                   ctypes.c_longlong, ctypes.c_double]),
        team=function("team", [ctypes.c_longlong]),
        nest=function("nest", [ctypes.c_longlong]),
        weights=function("weights", [P(np.float64)], ctypes.c_void_p),
        int_table_cpp=function("int_table_cpp", [P(np.uint64), P(np.uint8)]),
        int_table_c=function("int_table_c", [P(np.uint64), P(np.uint8)]),
        int_table_size=function("int_table_size", [], ctypes.c_int))


def kernel_inputs(seed):
    rng = np.random.default_rng(seed)
    n = 7
    return {
        "A": rng.standard_normal(n).astype(np.float32),
        "B": np.zeros(n),
        "C": np.array([-3, -1, 0, 1, 2, 2**31 - 1, -2**31], dtype=np.int32),
        "D": np.array([0, 1, 127, 128, 200, 254, 255], dtype=np.uint8),
        "E": np.array([True, False, True, True, False, False, True]),
        "n": np.array([n], dtype=np.int64),
        "s": np.array([0.5 + seed], dtype=np.float64),
    }


def run_kernel(lib, seed):
    """Calls the kernel once; returns its arguments before and after the call."""
    args = kernel_inputs(seed)
    before = {k: v.copy() for k, v in args.items()}
    lib.kernel(args["A"], args["B"], args["C"], args["D"], args["E"], int(args["n"][0]), float(args["s"][0]))
    expected_B = before["A"].astype(np.float64) * before["s"][0]
    assert np.array_equal(args["B"], expected_B), "the kernel computed wrong values"
    return before, args


def save(name, before, after):
    np.savez(name, **{"in_" + k: v for k, v in before.items()}, **{"out_" + k: v for k, v in after.items()})


def main():
    with LoadedLibrary(sys.argv[1]) as library:
        run_scenario(entries(library), sys.argv[2])
    print("finished", file=sys.stderr)


def run_scenario(lib, scenario):
    if scenario == "regions":
        for seed in (0, 1):
            save(f"kernel_call_{seed}.npz", *run_kernel(lib, seed))
        lib.team(200)
        lib.nest(50)
    elif scenario == "kernel":
        for seed in (0, 1):
            save(f"kernel_call_{seed}.npz", *run_kernel(lib, seed))
    elif scenario == "ints":
        size = lib.int_table_size()
        tables = {}
        for name in ("int_table_cpp", "int_table_c"):
            bits = np.zeros(size, dtype=np.uint64)
            negative = np.zeros(size, dtype=np.uint8)
            getattr(lib, name)(bits, negative)
            tables[name] = [int(b) - (2**64 if neg else 0) for b, neg in zip(bits, negative)]
        print(json.dumps(tables))
    elif scenario == "weights":
        first = np.zeros(4)
        address = lib.weights(first)
        with open("weights.bin", "wb") as f:  # the data is constant: a later change is not seen
            f.write(np.full(4, -1.0).tobytes())
        second = np.zeros(4)
        same = lib.weights(second) == address
        print(json.dumps({"first": first.tolist(), "second": second.tolist(), "same_buffer": same}))
    else:
        sys.exit(f"unknown scenario {scenario}")


if __name__ == "__main__":
    main()
