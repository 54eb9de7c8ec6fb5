"""Programs built with the Python builder, compiled with `_compile`, loaded and run on NumPy arrays, and
compared with NumPy: every kernel for every target and dtype and for empty, single-element, odd and
large sizes.

One library per target and dtype holds all kernels behind a selector argument, so the compiler runs
once per library, not once per case. Maps are scheduled "CPU_PARALLEL" for the "openmp" target; an
unregistered target name builds for the host with the fixed options alone."""

import os

import numpy as np
import pytest

from vexo import _krel as krel
from krel_testing.loaded_library import LoadedLibrary
from krel_testing.statements import add_statement

INT64 = krel.Scalar(krel.PrimitiveType.Int64)
BOOL = krel.Scalar(krel.PrimitiveType.Bool)
ELEMENTS = {"float32": krel.PrimitiveType.Float, "float64": krel.PrimitiveType.Double,
            "int32": krel.PrimitiveType.Int32}
TARGETS = ("sequential", "openmp", "no_such_target")

# Selector values of the kernels.
ELEMENTWISE, NEST, REDUCTION, BRANCH, SCALAR_RETURN = range(5)


class Kernels:
    """kernels(which, n, m, alpha, A, B, C, r) -> T over arrays of dtype T:

    ELEMENTWISE    C[i] = alpha * A[i] + B[i]                       i < n       (map)
    NEST           C[i][j] = alpha * A[i][j] + B[i][j],
                   r[i] = sum over j of C[i][j]                     i < n, j < m (map of a map and a reduce)
    REDUCTION      r[0] = sum over i of A[i] * B[i]                 i < n       (reduce)
    BRANCH         C[i] = A[i] if A[i] > alpha else B[i] - A[i]     i < n       (for with an if/else)
    SCALAR_RETURN  returns alpha + sum over i of A[i]               i < n       (reduce, then return)

    Every other selector returns 0. Each kernel has scalars of its own: OpenMP makes a scalar private to
    the iterations of a "CPU_PARALLEL" map only when the map is its one user."""

    def __init__(self, dtype, target):
        self.dtype = dtype
        self.is_float = np.dtype(dtype).kind == "f"
        self.element = krel.Scalar(ELEMENTS[dtype])
        self.schedule = krel.ScheduleType.omp() if target == "openmp" else krel.ScheduleType.sequential()
        self.b = krel.StructuredKRELBuilder("kernels", self.element)
        for name, type_ in [("which", INT64), ("n", INT64), ("m", INT64), ("alpha", self.element)]:
            self.b.add_container(name, type_, True)
        for name in "ABCr":
            self.b.add_container(name, krel.Pointer(self.element), True)
        for name in "ijk":
            self.b.add_container(name, INT64)
        for name in ("t_elementwise", "t_nest", "acc_nest", "t_reduction", "acc_reduction", "acc_return"):
            self.b.add_container(name, self.element)
        self.b.add_container("flag", BOOL)

    def code(self, operation):
        if operation == "gt":
            return krel.TaskletCode.fp_ogt if self.is_float else krel.TaskletCode.int_sgt
        return getattr(krel.TaskletCode, ("fp_" if self.is_float else "int_") + operation)

    def statement(self, operation, inputs, out, out_index=""):
        """out[out_index] = operation(inputs): "assign", "gt" or the name of an fp_ or int_ code without
        its prefix; a (literal, None) input is a constant of the element type."""
        code = krel.TaskletCode.assign if operation == "assign" else self.code(operation)
        add_statement(self.b, code, inputs, out, out_index, self.element)

    def zero(self, name):
        self.statement("assign", [("0.0" if self.is_float else "0", None)], name)

    def affine(self, index, t):
        """C[index] = alpha * A[index] + B[index], through t"""
        self.statement("mul", [("alpha", ""), ("A", index)], t)
        self.statement("add", [(t, ""), ("B", index)], "C", index)

    def sum_into(self, acc, var, bound, terms, t=None):
        """acc = sum over var of the terms (one, or the product of two through t)"""
        self.zero(acc)
        self.b.begin_reduce(var, "0", bound, "1", [("add", acc)])
        if len(terms) == 1:
            self.statement("add", [(acc, ""), terms[0]], acc)
        else:
            self.statement("mul", terms, t)
            self.statement("add", [(acc, ""), (t, "")], acc)
        self.b.end_reduce()

    def build(self):
        b = self.b
        b.begin_if(f"which == {ELEMENTWISE}")
        b.begin_map("i", "0", "n", "1", self.schedule)
        self.affine("i", "t_elementwise")
        b.end_map()
        b.end_if()

        b.begin_if(f"which == {NEST}")
        b.begin_map("i", "0", "n", "1", self.schedule)
        b.begin_map("j", "0", "m", "1")
        self.affine("i*m + j", "t_nest")
        b.end_map()
        self.sum_into("acc_nest", "k", "m", [("C", "i*m + k")])
        self.statement("assign", [("acc_nest", "")], "r", "i")
        b.end_map()
        b.end_if()

        b.begin_if(f"which == {REDUCTION}")
        self.sum_into("acc_reduction", "i", "n", [("A", "i"), ("B", "i")], "t_reduction")
        self.statement("assign", [("acc_reduction", "")], "r", "0")
        b.end_if()

        b.begin_if(f"which == {BRANCH}")
        b.begin_for("i", "0", "n", "1")
        self.statement("gt", [("A", "i"), ("alpha", "")], "flag")
        b.begin_if("flag != 0")
        self.statement("assign", [("A", "i")], "C", "i")
        b.begin_else()
        self.statement("sub", [("B", "i"), ("A", "i")], "C", "i")
        b.end_if()
        b.end_for()
        b.end_if()

        b.begin_if(f"which == {SCALAR_RETURN}")
        self.sum_into("acc_return", "i", "n", [("A", "i")])
        self.statement("add", [("acc_return", ""), ("alpha", "")], "acc_return")
        b.add_return("acc_return")
        b.end_if()

        b.add_constant_return("0", self.element)
        program = b.move()
        program.validate()
        return program


class Libraries:
    """One loaded library per target and dtype, compiled on first use; prepare(program, target, dtype), when
    given, may change the program before it is compiled."""

    def __init__(self, tmp_path_factory, prepare=None):
        self.tmp_path_factory = tmp_path_factory
        self.prepare = prepare
        self.loaded = {}

    def library(self, target, dtype):
        if (target, dtype) not in self.loaded:
            program = Kernels(dtype, target).build()
            if self.prepare is not None:
                self.prepare(program, target, dtype)
            folder = self.tmp_path_factory.mktemp(f"{target}_{dtype}")
            library = LoadedLibrary(program._compile(str(folder), target))
            self.loaded[target, dtype] = library, library.entry(program)
        return self.loaded[target, dtype][0]

    def __call__(self, target, dtype):
        """The entry function of that library."""
        self.library(target, dtype)
        return self.loaded[target, dtype][1]

    def close(self):
        for library, _ in self.loaded.values():
            library.close()


def built_libraries(tmp_path_factory, prepare=None):
    """Yields the Libraries of a module fixture and closes them after. VEXO_BACKEND_COMPILER is the
    caller's, clang++-22 when unset."""
    saved = os.environ.get("VEXO_BACKEND_COMPILER")
    os.environ.setdefault("VEXO_BACKEND_COMPILER", "clang++-22")
    built = Libraries(tmp_path_factory, prepare)
    yield built
    built.close()
    if saved is None:
        del os.environ["VEXO_BACKEND_COMPILER"]


@pytest.fixture(scope="module")
def libraries(tmp_path_factory):
    yield from built_libraries(tmp_path_factory)


def inputs(dtype, count, seed):
    """Small integers, for floats in quarters: every product and partial sum of the largest size is exact
    in float32, so neither contraction into fused multiply-adds nor reassociated sums (the relaxed
    floating-point options of the compiler) can change a result, and results compare exactly; and no
    int32 sum overflows, which C++ would not wrap as NumPy does."""
    values = np.random.default_rng(seed).integers(-8, 9, count)
    return (values / 4 if np.dtype(dtype).kind == "f" else values * 3).astype(dtype)


def alpha_of(dtype):
    return 0.75 if np.dtype(dtype).kind == "f" else 3


def same(got, want, dtype):
    np.testing.assert_array_equal(np.asarray(got, dtype), np.asarray(want).astype(dtype))


SIZES_1D = {"empty": 0, "one": 1, "odd": 37, "large": 100_003}
SIZES_2D = {"empty": (0, 0), "one": (1, 1), "odd": (7, 13), "large": (317, 311)}


def run_1d(entry, which, dtype, n):
    alpha = alpha_of(dtype)
    A, B = inputs(dtype, n, 1), inputs(dtype, n, 2)
    # One element more than the loops may touch, which must keep its value.
    C, r = np.full(n + 1, -7, dtype), np.full(2, -7, dtype)
    result = entry(which, n, 0, alpha, A, B, C, r)
    assert C[n] == -7 and r[1] == -7
    return alpha, A, B, C[:n], r, result


@pytest.mark.parametrize("target", TARGETS)
@pytest.mark.parametrize("dtype", list(ELEMENTS))
@pytest.mark.parametrize("size", list(SIZES_1D))
class TestKernels:
    def test_elementwise(self, libraries, target, dtype, size):
        alpha, A, B, C, _, result = run_1d(libraries(target, dtype), ELEMENTWISE, dtype, SIZES_1D[size])
        same(C, alpha * A + B, dtype)
        assert result == 0

    def test_nest_with_row_sums(self, libraries, target, dtype, size):
        n, m = SIZES_2D[size]
        alpha = alpha_of(dtype)
        A, B = inputs(dtype, n * m, 3), inputs(dtype, n * m, 4)
        C, r = np.full(n * m, -7, dtype), np.full(n + 1, -7, dtype)
        libraries(target, dtype)(NEST, n, m, alpha, A, B, C, r)
        terms = alpha * A + B
        same(C, terms, dtype)
        same(r[:n], terms.reshape(n, m).sum(axis=1), dtype)
        assert r[n] == -7

    def test_reduction(self, libraries, target, dtype, size):
        _, A, B, _, r, _ = run_1d(libraries(target, dtype), REDUCTION, dtype, SIZES_1D[size])
        same(r[0], (A * B).sum(), dtype)

    def test_loop_with_a_branch(self, libraries, target, dtype, size):
        alpha, A, B, C, _, _ = run_1d(libraries(target, dtype), BRANCH, dtype, SIZES_1D[size])
        same(C, np.where(A > alpha, A, B - A), dtype)

    def test_scalar_return(self, libraries, target, dtype, size):
        alpha, A, _, _, _, result = run_1d(libraries(target, dtype), SCALAR_RETURN, dtype, SIZES_1D[size])
        same(result, alpha + A.sum(), dtype)


@pytest.mark.parametrize("target, with_openmp", [("sequential", False), ("openmp", True), ("no_such_target", False)])
def test_only_the_openmp_target_links_the_openmp_run_time(libraries, target, with_openmp):
    # Looked up among the library's own dependencies: a build without -fopenmp would run every map on
    # one thread and still give the right results.
    assert hasattr(libraries.library(target, "float64").library, "omp_get_max_threads") == with_openmp


@pytest.mark.parametrize("dtype", list(ELEMENTS))
def test_an_unknown_selector_returns_zero_and_writes_nothing(libraries, dtype):
    entry = libraries("sequential", dtype)
    A = inputs(dtype, 5, 5)
    C, r = np.full(5, -7, dtype), np.full(1, -7, dtype)
    assert entry(99, 5, 5, alpha_of(dtype), A, A, C, r) == 0
    assert (C == -7).all() and (r == -7).all()


def test_arguments_are_checked_against_the_program_before_the_call(libraries):
    entry = libraries("sequential", "float64")
    A = np.zeros(4)
    for args, error, message in [
        ((0, 4, 0, 1.0, A, A, A), TypeError, "takes 8 arguments"),
        ((0, 4, 0, 1.0, A, A.astype(np.float32), A, A), TypeError, "argument B: expects dtype float64"),
        ((0, 4, 0, 1.0, A, A, np.zeros(8)[::2], A), ValueError, "argument C: the array must be C-contiguous"),
        ((0, 4, 0, 1.0, [0.0] * 4, A, A, A), TypeError, "argument A: expects a NumPy array"),
    ]:
        with pytest.raises(error, match=message):
            entry(*args)
