#!/usr/bin/python3
"""The three-map chain of a front end, each statement a map over the same variable i, over 2 * 10**7
doubles, as built and after `normalize`, which fuses the three maps into one (a loop variable is local to
its loop): fused, the chain reads A once and X and Y from registers instead of memory. Against NumPy and
Numba in the same run, with e2e_bench's columns and rows ("sequential", "openmp").

    X = 3 A        Y = X - A        Z = Y X

Usage, from the source tree after scripts/setup and bench/e2e/setup:
    PYTHONPATH=build/python VEXO_BACKEND_COMPILER=clang++-22 taskset -c 0-5 /usr/bin/python3 bench/e2e/fusion_bench.py"""

import numpy as np

from e2e_bench import ARRAY, DOUBLE, INT64, TF, Case, Program, load_numba, print_table

N_CHAIN = 2 * 10**7


def chain_program(normalized):
    def build(schedule):
        p = Program("chain3", [("n", INT64), ("A", ARRAY), ("X", ARRAY), ("Y", ARRAY), ("Z", ARRAY)],
                    [("i", INT64)], schedule)
        for code, inputs, out in ((TF.fp_mul, [("A", "i"), ("3.0", None)], "X"),
                                  (TF.fp_sub, [("X", "i"), ("A", "i")], "Y"),
                                  (TF.fp_mul, [("Y", "i"), ("X", "i")], "Z")):
            p.b.begin_map("i", "0", "n", "1", schedule)
            p.statement(code, inputs, out, "i")
            p.b.end_map()
        program = p.done()
        if normalized:
            program.normalize()
            program.validate()
        return program
    return build


def numba_kernels(parallel):
    import numba

    jit = numba.njit(parallel=parallel, cache=False)
    prange = numba.prange

    # As NumPy runs it: three passes over the arrays.
    def chain(A, X, Y, Z):
        for i in prange(A.shape[0]):
            X[i] = 3.0 * A[i]
        for i in prange(A.shape[0]):
            Y[i] = X[i] - A[i]
        for i in prange(A.shape[0]):
            Z[i] = Y[i] * X[i]

    return (jit(chain),)


def numpy_chain(d):
    np.multiply(d["A"], 3.0, out=d["X"])
    np.subtract(d["X"], d["A"], out=d["Y"])
    np.multiply(d["Y"], d["X"], out=d["Z"])


def cases():
    rng = np.random.default_rng(0)

    def chain_inputs():
        return {"A": rng.random(N_CHAIN), "X": np.zeros(N_CHAIN), "Y": np.zeros(N_CHAIN), "Z": np.zeros(N_CHAIN)}

    return [Case(name, chain_program(normalized), chain_inputs,
                 lambda f, d: f(N_CHAIN, d["A"], d["X"], d["Y"], d["Z"]), numpy_chain,
                 lambda k, d: k[0](d["A"], d["X"], d["Y"], d["Z"]), lambda d: np.concatenate([d["X"], d["Y"], d["Z"]]))
            for name, normalized in (("chain3", False), ("chain3 nrm", True))]


def main():
    print_table(cases(), load_numba(numba_kernels))


if __name__ == "__main__":
    main()
