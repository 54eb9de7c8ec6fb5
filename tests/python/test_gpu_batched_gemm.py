"""Batched GEMM nodes on cuBLAS and hipBLAS end to end: every case on the four routes (both libraries,
with and without transfers) in one program, compiled once against the GPU host stand-in and run on NumPy
arrays, compared with np.matmul over the whole buffer of C. The stand-in checks that every device
operand lies inside a live allocation over the span the call touches, so a buffer sized by
batch_count·stride (too small for a stride of 0, too large for a padded one) fails the call; the
without-transfers rows hand the stand-in their arrays as the caller's device memory."""
import ctypes
import itertools
import json

import numpy as np
import pytest

from vexo import _krel as krel

from krel_testing.gpu_emulation import StandIn, build_against_stand_in
from krel_testing.library_nodes import library_node_entries
from krel_testing.loaded_library import LoadedLibrary
from test_batched_gemm import ELEMENT, Case, batched_program, buffer_size, element_indices, operand
from test_compile import COMPILER

ROUTES = ["CUDAWithTransfers", "CUDAWithoutTransfers", "ROCMWithTransfers", "ROCMWithoutTransfers"]
SCALARS = [(1.0, 0.0), (2.5, 1.0), (1.0, -0.5), (2.5, 0.0), (1.0, 1.0), (2.5, -0.5)]


def gpu_cases():
    """Both layouts x transposes x batch {0, 1, 3} x stride of B {packed, 0, padded above the matrix},
    alpha and beta in turn; then k = 0 (C = beta C, also packed, where a factor's leading dimension is 0)
    and m = 0 (C untouched)."""
    cases = []
    combos = itertools.product(("row", "col"), ("NN", "TN", "NT", "TT"), (0, 1, 3), ("packed", "shared", "padded"))
    for index, (layout, trans, batch, stride_b) in enumerate(combos):
        alpha, beta = SCALARS[index % len(SCALARS)]
        case = Case(layout, trans, batch, 2 + index % 2, 3, 2 + index % 3, alpha=alpha, beta=beta,
                    pad=index % 2, precision="d" if index % 4 else "s")
        if stride_b == "shared":
            case.stride_b = 0
        elif stride_b == "padded":
            case.gap = 3
        cases.append(case)
    cases += [Case("row", "NN", 2, 2, 3, 0, alpha=2.5, beta=-0.5, pad=1),
              Case("col", "TN", 3, 3, 2, 0, alpha=1.0, beta=0.0, pad=1),
              # Packed with k = 0, a factor's leading dimension is 0, which the libraries refuse.
              Case("row", "NN", 2, 2, 3, 0, alpha=2.5, beta=-0.5, pad=0),
              Case("col", "NN", 3, 3, 2, 0, alpha=1.0, beta=0.0, pad=0),
              Case("row", "TT", 1, 3, 2, 0, alpha=1.0, beta=0.0, pad=0),
              Case("col", "TT", 2, 2, 3, 0, alpha=2.5, beta=-0.5, pad=0),
              Case("row", "NT", 2, 0, 3, 2, alpha=2.5, beta=-0.5, pad=1)]
    return cases


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    cases = gpu_cases()
    document = batched_program(cases * len(ROUTES), name="gpu_batched")
    nodes = sorted(library_node_entries(document, "BatchedGEMM"), key=lambda node: node["element_id"])
    assert len(nodes) == len(cases) * len(ROUTES)
    for index, node in enumerate(nodes):
        node["implementation_type"] = ROUTES[index // len(cases)]
    program = krel.StructuredKREL.parse(json.dumps(document))
    program.validate()
    source = program.to_cpp()
    return program, cases, source, build_against_stand_in(source, tmp_path_factory.mktemp("b"), "gpu_batched",
                                                          COMPILER)


def test_one_strided_batched_call_per_node(built):
    _, cases, source, _ = built
    for api in ("cublas", "hipblas"):
        calls = source.count(f"= {api}Sgemm") + source.count(f"= {api}Dgemm")
        assert calls == 2 * len(cases), api
        assert source.count(f"{api}Handle_t __tavio_{api}_handle;") == 1


def test_every_route_agrees_with_matmul(built):
    program, cases, _, library_path = built
    stand_in = StandIn()
    rng = np.random.default_rng(5)
    arguments, expected, adopted = [], [], []
    for route in ROUTES:
        for case in cases:
            _, dtype, _ = ELEMENT[case.precision]
            buffers = {name: rng.uniform(-1, 1, buffer_size(case, name)).astype(dtype) for name in "ABC"}
            want = buffers["C"].astype(np.float64)
            written = element_indices(case, "C")
            product = np.matmul(operand(case, buffers["A"].astype(np.float64), "A"),
                                operand(case, buffers["B"].astype(np.float64), "B"))
            if case.beta == 0:
                # C is not read: NaN there must not come through.
                buffers["C"][written] = np.nan
                want[written] = case.alpha * product
            else:
                want[written] = case.alpha * product + case.beta * want[written]
            if case.m == 0 or case.batch == 0:
                want = buffers["C"].astype(np.float64)
            expected.append(want)
            arguments += [buffers["A"], buffers["B"], buffers["C"]]
            if route.endswith("WithoutTransfers"):
                adopted += [buffers["A"], buffers["B"], buffers["C"]]
    stand_in.reset()
    adopt = stand_in.library.krel_gpu_emulation_adopt_device_memory
    adopt.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
    for array in adopted:
        adopt(array.ctypes.data, array.nbytes)
    with LoadedLibrary(library_path) as library:
        library.entry(program)(*arguments)
    assert stand_in.live_allocations() == 0 and stand_in.live_handles() == 0
    # m, n or the batch count 0 calls nothing; k = 0 still calls.
    called = sum(1 for case in cases if case.m and case.n and case.batch)
    for api in ("cublas", "hipblas"):
        assert stand_in.calls(f"{api}SgemmStridedBatched") + stand_in.calls(f"{api}DgemmStridedBatched") == \
            2 * called, api
    stand_in.reset()
    for index, want in enumerate(expected):
        case = cases[index % len(cases)]
        c = arguments[3 * index + 2].astype(np.float64)
        tolerance = 1e-5 if case.precision == "s" else 1e-12
        np.testing.assert_allclose(c, want, rtol=tolerance, atol=tolerance,
                                   err_msg=f"{ROUTES[index // len(cases)]} {case!r}")
