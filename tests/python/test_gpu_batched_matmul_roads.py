"""Batched matrix products on the GPU roads a front end takes: one program of products (batches of 1 and
3, a 4-D batch, float32 and float64, transposed operands, factors at an offset in their arrays, a result
inside a larger array) scheduled for "cuda" and "rocm" after the target's own expansion and after expand,
simplify and normalize (the README's order), one library per road built against the GPU host stand-in
and run on NumPy arrays. However the product was lowered, the library runs each in one strided-batched
call over one device buffer per operand (a batch of one may be a plain GEMM): three allocations a
product, never a host loop of GEMMs with three allocations a matrix. Then a table of map nests around
one add_gemm, as built and in the README's order: those whose batches lie one stride apart (factors
shared or at offsets, C's rows padded, a 2-D batch) make one batched call, and those whose batches share
or overlap C, change a size, sit at offsets no stride gives or share the body with a statement keep one
GEMM a batch; every result is compared with the batches applied in turn."""
import itertools

import numpy as np
import pytest

from vexo import _krel as krel

from krel_testing import in_readme_order
from krel_testing.gpu_emulation import StandIn, build_against_stand_in
from krel_testing.loaded_library import LoadedLibrary
from krel_testing.statements import add_statement
from test_compile import COMPILER
from test_gpu_copy_extents import on_host_loops
from test_gpu_tensor_expansion import Product, arguments, build, check

INT64 = krel.Scalar(krel.PrimitiveType.Int64)
DOUBLE = krel.Scalar(krel.PrimitiveType.Double)
DOUBLES = krel.Pointer(DOUBLE)

swap = lambda x: np.swapaxes(x, -1, -2)  # noqa: E731

PRODUCTS = [
    Product("[3, 4, 5] @ [3, 5, 6] float64", np.float64, (3, 4, 5), (3, 5, 6), (3, 4, 6)),
    Product("[1, 4, 5] @ [1, 5, 2] float32", np.float32, (1, 4, 5), (1, 5, 2), (1, 4, 2)),
    Product("[2, 3, 4, 5] @ [2, 3, 5, 2] float64", np.float64, (2, 3, 4, 5), (2, 3, 5, 2), (2, 3, 4, 2)),
    Product("A.T @ B.T float32", np.float32, (3, 5, 4), (3, 6, 5), (3, 4, 6), a_view=swap, b_view=swap),
    Product("A at an offset float64", np.float64, (4, 3, 4), (3, 4, 2), (3, 3, 2), a_view=lambda a: a[1:]),
    Product("B.T at an offset, batch 1", np.float64, (1, 3, 5), (2, 2, 5), (1, 3, 2),
            b_view=lambda b: swap(b[1:])),
    Product("into a larger Y float32", np.float32, (3, 3, 4), (3, 4, 5), (3, 4, 6), y_view=lambda y: y[:, 1:, 1:]),
]

ROADS = ["expand", "readme"]


def on_road(program, target, road):
    """The program scheduled for the target: as built, after the target's expansion ("expand") or in the
    README's order; validated."""
    if road == "readme":
        in_readme_order(program, target)
    else:
        if road == "expand":
            program.expand(target, "")
        program.schedule(target, "")
    program.validate()
    return program


def run_on_stand_in(program, statements, target, folder, link=()):
    """Calls the scheduled program (its kernels' maps as host loops) once on fresh copies of the statements'
    arrays against the stand-in; the copies, the traffic counters and the plain and strided-batched GEMM
    calls of the target's library. Every device buffer and handle is released."""
    host = on_host_loops(program, folder)
    api = "cublas" if target == "cuda" else "hipblas"
    stand_in = StandIn()
    library_path = build_against_stand_in(host.to_cpp(), folder, "roads", COMPILER, link=link)
    copies, listed = arguments(statements)
    stand_in.reset()
    with LoadedLibrary(library_path) as library:
        library.entry(host)(*listed)
    counts = stand_in.counts()
    single = stand_in.calls(f"{api}Sgemm") + stand_in.calls(f"{api}Dgemm")
    batched = stand_in.calls(f"{api}SgemmStridedBatched") + stand_in.calls(f"{api}DgemmStridedBatched")
    assert stand_in.live_allocations() == 0 and stand_in.live_handles() == 0
    stand_in.reset()
    return copies, counts, single, batched


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("target", ["cuda", "rocm"])
def test_each_product_is_one_strided_batched_call(tmp_path, target, road):
    rng = np.random.default_rng(29)
    statements = [product.statement(rng, target) for product in PRODUCTS]
    program = on_road(build(statements), target, road)
    copies, counts, single, batched = run_on_stand_in(program, statements, target, tmp_path, link=["-lblas"])
    # A batch of one may have become a plain GEMM: one call all the same.
    ones = sum(1 for product in PRODUCTS if product.shapes[2][0] == 1)
    assert batched + single == len(PRODUCTS) and single <= ones, (batched, single)
    assert (counts["allocations"], counts["copies_to_device"], counts["copies_to_host"]) == \
        (3 * len(PRODUCTS), 3 * len(PRODUCTS), len(PRODUCTS)), counts
    check(statements, copies, f"{target} {road}")


class Nest:
    """A map nest over `bounds` (index names p0, p1, ...) around one add_gemm of row-major operands:
    op(A) m x k at A[a], B k x n at B[b] (None: B from its first element in every batch), C m x n with
    rows ldc apart at C[c] (None: the same C in every batch). `calls` are the strided-batched and the
    plain GEMM calls it makes: by default one batched call, or with `fused` false one GEMM a batch;
    `beside` puts a statement next to the product."""

    def __init__(self, name, bounds, mnk, a, b, c, alpha="1", beta="0", ldc=None, fused=True, beside=False,
                 calls=None):
        self.name, self.bounds, self.mnk, self.subsets = name, bounds, mnk, (a, b, c)
        self.alpha, self.beta, self.ldc, self.beside = alpha, beta, ldc, beside
        self.calls = calls or ((1, 0) if fused else (0, len(self.batches())))

    def batches(self):
        bounds = [int(eval(str(bound), {}, dict(SYMBOLS))) for bound in self.bounds]
        return [dict(zip([f"p{j}" for j in range(len(bounds))], point))
                for point in itertools.product(*[range(bound) for bound in bounds])]

    def shape(self, at):
        """m, n, k and where each operand starts in the batch of the indices `at`."""
        values = dict(SYMBOLS, **at)
        m, n, k = (int(eval(str(size), {}, values)) for size in self.mnk)
        return (m, n, k), [int(eval(s, {}, values)) if s is not None else 0 for s in self.subsets]

    def sizes(self):
        ldc_of = lambda n: self.ldc or n  # noqa: E731
        reach = [1, 1, 1]
        for at in self.batches():
            (m, n, k), (a, b, c) = self.shape(at)
            reach = [max(reach[0], a + m * k), max(reach[1], b + k * n), max(reach[2], c + (m - 1) * ldc_of(n) + n)]
        return reach

    def expect(self, a, b, c):
        c = c.copy()
        for at in self.batches():
            (m, n, k), (sa, sb, sc) = self.shape(at)
            ldc = self.ldc or n
            rows = sc + np.arange(m)[:, None] * ldc + np.arange(n)[None, :]
            product = a[sa:sa + m * k].reshape(m, k) @ b[sb:sb + k * n].reshape(k, n)
            c[rows] = float(self.alpha) * product + float(self.beta) * c[rows]
        return c


# Sizes given at run time, as Int64 arguments ahead of the arrays.
SYMBOLS = {"nb": 3, "rows": 2, "depth": 4}

NESTS = [
    Nest("three products", [3], (2, 3, 4), "p0*8", "p0*12", "p0*6"),
    Nest("batch and sizes given at run time", ["nb"], ("rows", 3, "depth"), "p0*rows*depth", "p0*depth*3",
         "2 + p0*rows*3", beta="1"),
    Nest("B shared, C = 2.5 A B + C", [3], (2, 3, 4), "p0*8", None, "p0*6", alpha="2.5", beta="1"),
    Nest("2 x 3 batch at offsets", [2, 3], (2, 3, 4), "5 + p0*24 + p1*8", "p0*36 + p1*12", "1 + p0*18 + p1*6"),
    Nest("rows of C 5 apart, matrices 12 apart", [3], (2, 3, 4), "p0*8", "p0*12", "p0*12", ldc=5, beta="-0.5"),
    Nest("one C for every batch, accumulated", [3], (2, 3, 4), "p0*8", "p0*12", None, beta="1", fused=False),
    Nest("matrices of C overlap", [3], (2, 3, 4), "p0*8", "p0*12", "p0*3", beta="0.5", fused=False),
    Nest("rows grow with the batch", [3], ("p0 + 1", 3, 4), "p0*8", "p0*12", "p0*9", fused=False),
    Nest("offset quadratic in the batch", [3], (2, 3, 4), "p0*p0*8", "p0*12", "p0*6", fused=False),
    # The inner map alone is strided: one batched call of three for each of the two outer batches.
    Nest("strides that do not nest", [2, 3], (2, 3, 4), "p0*100 + p1*8", "p0*36 + p1*12", "p0*18 + p1*6",
         calls=(2, 0)),
    Nest("a statement beside the product", [3], (2, 3, 4), "p0*8", "p0*12", "p0*6", fused=False, beside=True),
]


def nest_program():
    b = krel.StructuredKRELBuilder("gemm_nests")
    for name in SYMBOLS:
        b.add_container(name, INT64, True)
    for index, nest in enumerate(NESTS):
        for name in "ABCD":
            b.add_container(f"{name}{index}", DOUBLES, True)
    for name in ("p0", "p1"):
        b.add_container(name, INT64)
    for index, nest in enumerate(NESTS):
        names = [f"p{j}" for j in range(len(nest.bounds))]
        for name, bound in zip(names, nest.bounds):
            b.begin_map(name, "0", str(bound), "1")
        if nest.beside:
            add_statement(b, krel.TaskletCode.fp_add, [(f"D{index}", "p0"), (f"D{index}", "p0")], f"D{index}",
                          "p0", DOUBLE)
        m, n, k = (str(size) for size in nest.mnk)
        a, bb, c = ([s] if s is not None else [] for s in nest.subsets)
        b.add_gemm(f"A{index}", f"B{index}", f"C{index}", nest.alpha, nest.beta, m, n, k, False, False, a, bb, c,
                   "", "", str(nest.ldc) if nest.ldc else "")
        for _ in names:
            b.end_map()
    return b.move()


@pytest.mark.parametrize("road", ["built", "readme"])
@pytest.mark.parametrize("target", ["cuda", "rocm"])
def test_a_nest_of_gemms_is_one_batched_call_only_where_its_batches_are_strided_apart(tmp_path, target, road):
    program = on_road(nest_program(), target, road)
    host = on_host_loops(program, tmp_path)
    api = "cublas" if target == "cuda" else "hipblas"
    stand_in = StandIn()
    library_path = build_against_stand_in(host.to_cpp(), tmp_path, "gemm_nests", COMPILER)
    rng = np.random.default_rng(31)
    listed, expected = list(SYMBOLS.values()), []
    for nest in NESTS:
        a, b, c = (rng.uniform(-1, 1, size) for size in nest.sizes())
        d = rng.uniform(-1, 1, 3)
        expected.append((nest.expect(a, b, c), d * 2))
        listed += [a, b, c, d]
    stand_in.reset()
    with LoadedLibrary(library_path) as library:
        library.entry(host)(*listed)
    batched = stand_in.calls(f"{api}DgemmStridedBatched")
    single = stand_in.calls(f"{api}Dgemm")
    assert (batched, single) == tuple(map(sum, zip(*(nest.calls for nest in NESTS))))
    assert stand_in.live_allocations() == 0 and stand_in.live_handles() == 0
    stand_in.reset()
    for index, (nest, (c, d)) in enumerate(zip(NESTS, expected)):
        arrays = listed[len(SYMBOLS) + 4 * index:]
        np.testing.assert_allclose(arrays[2], c, rtol=1e-12, atol=1e-12, err_msg=nest.name)
        if nest.beside:
            np.testing.assert_allclose(arrays[3], d, err_msg=nest.name)


def test_DeviceCompile_the_batched_calls_build_with_the_cuda_toolkit(monkeypatch, tmp_path, capfd):
    """The products and the nest table in the README's order, given to _compile for "cuda": nvcc and cuBLAS
    take the strided-batched calls, their offsets and the nests kept as loops, with nothing to say of them.
    (This machine has no hipBLAS headers for the "rocm" road; the hipBLAS text of the calls is compiled
    against the stand-in's header by the dispatchers' unit tests.)"""
    target = "cuda"
    monkeypatch.setenv("VEXO_BACKEND_COMPILER", COMPILER)
    monkeypatch.setenv("VEXO_CUDA_ARCH", "sm_80")
    monkeypatch.delenv("VEXO_ROCM_ARCH", raising=False)
    rng = np.random.default_rng(41)
    statements = [product.statement(rng, target) for product in PRODUCTS]
    for program in (on_road(build(statements), target, "readme"), on_road(nest_program(), target, "readme")):
        capfd.readouterr()
        folder = tmp_path / program.name
        folder.mkdir()
        assert program._compile(str(folder), target).endswith(".so")
        said = capfd.readouterr()
        assert "warning" not in said.err + said.out, said.err
