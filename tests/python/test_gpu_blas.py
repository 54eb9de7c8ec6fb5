"""Dot and GEMM nodes on cuBLAS and hipBLAS end to end: one program holds every case four times (both
libraries, with and without transfers), its C++ text is compiled once against the GPU host stand-in,
loaded and run on NumPy arrays. The without-transfers rows take their device buffers from offloading
blocks of the same program. The stand-in checks that every device operand lies inside a live
allocation, so a buffer sized or addressed wrongly fails the call; every allocation and handle is gone
afterwards. Containers carry the names that the old generated code declared ("handle", "err", "dx",
...). A failing library call ends the program with the library's message, in a process of its own."""
import itertools
import json
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from vexo import _krel as krel

from krel_testing import child_python_path
from krel_testing.gpu_emulation import StandIn, build_against_stand_in
from krel_testing.library_nodes import library_node_entries
from krel_testing.loaded_library import LoadedLibrary
from test_compile import COMPILER, INT64
from test_gemm import COL_MAJOR, GUARD, ROW_MAJOR, Case

H2D, D2H, NONE = krel.DataTransferDirection.H2D, krel.DataTransferDirection.D2H, krel.DataTransferDirection.NONE
ALLOC, FREE = krel.BufferLifecycle.ALLOC, krel.BufferLifecycle.FREE
PRECISIONS = {"d": (krel.Scalar(krel.PrimitiveType.Double), np.float64, 8),
              "s": (krel.Scalar(krel.PrimitiveType.Float), np.float32, 4)}
# (route name, implementation type, offloading adder or None for the with-transfers road)
ROUTES = [("cuda_t", "CUDAWithTransfers", None), ("cuda_d", "CUDAWithoutTransfers", "add_cuda_offloading_block"),
          ("hip_t", "ROCMWithTransfers", None), ("hip_d", "ROCMWithoutTransfers", "add_rocm_offloading_block")]
# Host operands named like what the generated code used to declare for itself.
GEMM_A, GEMM_B = "handle", "err_cuda"
DOT_X, DOT_Y = "dx", "dA"
DOT_RESULT_NAMES = ["err", "err_hip", "handle_r", "dy", "dB", "dC", "status_create"]


class GemmCase(Case):
    """A GEMM case of a precision; beta 0 leaves C unread, so NaN there gives no NaN."""

    def __init__(self, precision, *arguments):
        super().__init__(*arguments)
        self.precision = precision

    def expected(self, a, b, c):
        op_a = self.a.view(a).T if self.trans_a else self.a.view(a)
        op_b = self.b.view(b).T if self.trans_b else self.b.view(b)
        result = c.copy()
        product = float(self.alpha) * np.dot(op_a.astype(np.float64), op_b.astype(np.float64))
        if float(self.beta) != 0:
            product = product + float(self.beta) * self.c.view(c)
        self.c.view(result)[:] = product
        return result


def gemm_cases():
    """Per precision: both layouts x transposes x alpha {1, 2.5} x beta {0, 1, -0.5} in double, the
    layouts x transposes in single, every second one with ld above packed; then k = 0 (C = beta C, also
    packed, where a factor's leading dimension is 0) and m or n = 0 (C untouched)."""
    shapes = [(2, 3, 4), (1, 1, 1), (3, 1, 2), (1, 4, 3), (4, 2, 1)]
    combos = {"d": itertools.product((ROW_MAJOR, COL_MAJOR), (False, True), (False, True), ("1", "2.5"),
                                     ("0", "1", "-0.5")),
              "s": itertools.product((ROW_MAJOR, COL_MAJOR), (False, True), (False, True), ("2.5",), ("-0.5",))}
    cases, sizes = [], {}
    for precision, combo in combos.items():
        offsets = [0, 0, 0]
        rows = [(*c, shapes[i % len(shapes)], i % 2) for i, c in enumerate(combo)]
        if precision == "d":
            rows += [(ROW_MAJOR, False, False, "2.5", "-0.5", (2, 3, 0), 1),
                     (COL_MAJOR, True, False, "1", "0", (3, 2, 0), 1),
                     # Packed with k = 0, a factor's leading dimension is 0, which the libraries refuse.
                     (ROW_MAJOR, False, False, "2.5", "-0.5", (2, 3, 0), 0),
                     (COL_MAJOR, False, False, "1", "0", (3, 2, 0), 0),
                     (ROW_MAJOR, True, True, "1", "0", (3, 2, 0), 0),
                     (COL_MAJOR, True, True, "2.5", "-0.5", (2, 3, 0), 0),
                     (ROW_MAJOR, False, True, "2.5", "-0.5", (0, 3, 2), 1),
                     (COL_MAJOR, False, False, "2.5", "0", (3, 0, 2), 1)]
        for layout, trans_a, trans_b, alpha, beta, shape, pad in rows:
            case = GemmCase(precision, layout, trans_a, trans_b, alpha, beta, shape, pad, offsets)
            cases.append(case)
            offsets = [offsets[0] + case.a.size + GUARD, offsets[1] + case.b.size + GUARD,
                       offsets[2] + case.c.size + GUARD]
        sizes[precision] = offsets
    return cases, sizes


# (precision, incx, incy, count) over vectors of 3n + 3 elements; inc 0 repeats one element.
DOT_CASES = [(p, incx, incy, count) for p in ("d", "s")
             for incx, incy, count in (("1", "1", "n"), ("2", "-1", "n"), ("-1", "2", "n"), ("0", "1", "n"),
                                       ("1", "0", "n - 1"))]


def dot_reference(case, x, y, n):
    _, incx, incy, count = case
    count = max(eval(count, {}, {"n": n}), 0)

    def elements(vector, inc):
        inc = int(inc)
        span = (count - 1) * abs(inc) + 1 if count > 0 else 0
        return np.array([vector[i * inc if inc >= 0 else span - 1 + i * inc] for i in range(count)],
                        dtype=np.float64)

    return float(np.dot(elements(x, incx), elements(y, incy)))


def host(name, precision):
    return f"{name}_{precision}"


def device(name, route):
    return f"d_{name}_{route}"


def served_by_hipblas(case, route):
    """Single-precision GEMM on device memory of ROCm is the hand-tuned kernel's (the ROCm plug-in chooses
    it), which runs on the kernel emulation of the C++ tests, not on this stand-in: such cases stay out."""
    return not (route == "hip_d" and case.precision == "s")


def gpu_blas_program():
    """gpu_blas(n, <A_p, B_p, C_p_route for p, route>, <dx_p, dA_p>, <res_p_route>): every GEMM case and
    every dot case on every route; res_p_route[k] is the k-th dot product of precision p on that route."""
    cases, sizes = gemm_cases()
    builder = krel.StructuredKRELBuilder("gpu_blas")
    builder.add_container("n", INT64, True)
    for precision, (scalar, _, _) in PRECISIONS.items():
        pointer = krel.Pointer(scalar)
        for name in [GEMM_A, GEMM_B] + [f"C_{route}" for route, _, _ in ROUTES] + [DOT_X, DOT_Y] + \
                [f"res_{route}" for route, _, _ in ROUTES]:
            builder.add_container(host(name, precision), pointer, True)
        for route, _, adder in ROUTES:
            if adder:
                for name in (GEMM_A, GEMM_B, "C", DOT_X, DOT_Y):
                    builder.add_container(device(host(name, precision), route), pointer)
    vector_bytes = {p: f"{width}*(3*n + 3)" for p, (_, _, width) in PRECISIONS.items()}
    matrix_bytes = {p: [f"{PRECISIONS[p][2] * size}" for size in sizes[p]] for p in PRECISIONS}

    def operands(precision, route, adder):
        """The names the nodes of a route read: the host arrays, or their device copies."""
        names = {"A": host(GEMM_A, precision), "B": host(GEMM_B, precision), "C": host(f"C_{route}", precision),
                 "x": host(DOT_X, precision), "y": host(DOT_Y, precision)}
        if adder:
            names = {"A": device(host(GEMM_A, precision), route), "B": device(host(GEMM_B, precision), route),
                     "C": device(host("C", precision), route), "x": device(host(DOT_X, precision), route),
                     "y": device(host(DOT_Y, precision), route)}
        return names

    # The device copies of the without-transfers routes.
    for route, _, adder in ROUTES:
        if adder:
            for precision in PRECISIONS:
                names = operands(precision, route, adder)
                type_ = krel.Pointer(PRECISIONS[precision][0])
                add = getattr(builder, adder)
                for key, source, size in (("A", host(GEMM_A, precision), matrix_bytes[precision][0]),
                                          ("B", host(GEMM_B, precision), matrix_bytes[precision][1]),
                                          ("C", host(f"C_{route}", precision), matrix_bytes[precision][2]),
                                          ("x", host(DOT_X, precision), vector_bytes[precision]),
                                          ("y", host(DOT_Y, precision), vector_bytes[precision])):
                    add(source, names[key], H2D, ALLOC, type_, size)
    implementation_types = {"GEMM": [], "DOT": []}
    slots = {}
    results = iter(DOT_RESULT_NAMES + [f"r{k}" for k in range(1000)])
    for route, implementation_type, adder in ROUTES:
        for case in cases:
            if not served_by_hipblas(case, route):
                continue
            names = operands(case.precision, route, adder)
            builder.add_gemm(names["A"], names["B"], names["C"], case.alpha, case.beta, str(case.m), str(case.n),
                             str(case.k), case.trans_a, case.trans_b, [str(case.a.offset)], [str(case.b.offset)],
                             [str(case.c.offset)], str(case.a.ld), str(case.b.ld), str(case.c.ld))
            implementation_types["GEMM"].append((implementation_type, case.layout))
        for case in DOT_CASES:
            precision, incx, incy, count = case
            names = operands(precision, route, adder)
            result = next(results)
            builder.add_container(result, PRECISIONS[precision][0])
            builder.add_dot(names["x"], names["y"], result, count, incx, incy, [], [])
            slot = slots.setdefault((precision, route), [])
            builder.add_assignment(f"{host('res_' + route, precision)}({len(slot)})", result)
            slot.append(case)
            implementation_types["DOT"].append((implementation_type, None))
    for route, _, adder in ROUTES:
        if adder:
            for precision in PRECISIONS:
                names = operands(precision, route, adder)
                type_ = krel.Pointer(PRECISIONS[precision][0])
                add = getattr(builder, adder)
                add(host(f"C_{route}", precision), names["C"], D2H, FREE, type_, matrix_bytes[precision][2])
                for key, size in (("A", matrix_bytes[precision][0]), ("B", matrix_bytes[precision][1]),
                                  ("x", vector_bytes[precision]), ("y", vector_bytes[precision])):
                    add("", names[key], NONE, FREE, type_, size)
    document = json.loads(builder.move().to_json())
    for code, chosen in implementation_types.items():
        entries = sorted(library_node_entries(document, code), key=lambda node: node["element_id"])
        assert len(entries) == len(chosen)
        for entry, (implementation_type, layout) in zip(entries, chosen):
            entry["implementation_type"] = implementation_type
            if layout is not None:
                entry["layout"] = layout
    program = krel.StructuredKREL.parse(json.dumps(document))
    program.validate()
    return program, cases, sizes, slots


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    folder = tmp_path_factory.mktemp("gpu_blas")
    program, cases, sizes, slots = gpu_blas_program()
    source = program.to_cpp()
    return program, cases, sizes, slots, source, build_against_stand_in(source, folder, "gpu_blas", COMPILER)


def arguments(program, sizes, n, rng, nan_in_c_for=()):
    """The arrays of one call by name; C regions of the cases in `nan_in_c_for` hold NaN."""
    arrays = {"n": n}
    for precision, (_, dtype, _) in PRECISIONS.items():
        a_size, b_size, c_size = sizes[precision]
        arrays[host(GEMM_A, precision)] = rng.uniform(-1, 1, a_size).astype(dtype)
        arrays[host(GEMM_B, precision)] = rng.uniform(-1, 1, b_size).astype(dtype)
        c = rng.uniform(-1, 1, c_size).astype(dtype)
        for case in nan_in_c_for:
            if case.precision == precision:
                case.c.view(c)[:] = np.nan
        for route, _, _ in ROUTES:
            arrays[host(f"C_{route}", precision)] = c.copy()
            arrays[host(f"res_{route}", precision)] = np.full(len(DOT_CASES) // 2, 7.0, dtype=dtype)
        arrays[host(DOT_X, precision)] = rng.uniform(-1, 1, 3 * n + 3).astype(dtype)
        arrays[host(DOT_Y, precision)] = rng.uniform(-1, 1, 3 * n + 3).astype(dtype)
    return arrays


def test_the_source_declares_one_handle_per_library(built):
    program, _, _, _, source, _ = built
    for api in ("cublas", "hipblas"):
        assert source.count(f"{api}Handle_t __tavio_{api}_handle;") == 1, api
        assert source.count(f"{api}Create(&__tavio_{api}_handle)") == 1, api
        assert source.count(f"{api}Destroy(__tavio_{api}_handle)") == 1, api
    assert source.count("#include <cublas_v2.h>") == 1 and source.count("#include <hipblas/hipblas.h>") == 1
    # No status check depends on the debug switch: the library calls are always checked.
    assert source.count("CUBLAS error: ") == source.count("= cublas")
    assert source.count("ROCMBLAS error: ") == source.count("= hipblas")


def test_every_route_agrees_with_numpy(built):
    program, cases, sizes, slots, _, library_path = built
    stand_in = StandIn()
    rng = np.random.default_rng(11)
    beta_zero = [case for case in cases if float(case.beta) == 0]
    with LoadedLibrary(library_path) as library:
        entry = library.entry(program)
        names = list(program.arguments)
        for n in (0, 1, 5, 37):
            arrays = arguments(program, sizes, n, rng, beta_zero)
            before = {name: value.copy() for name, value in arrays.items() if isinstance(value, np.ndarray)}
            stand_in.reset()
            entry(*[arrays[name] for name in names])
            for route, _, _ in ROUTES:
                for precision in PRECISIONS:
                    c_name = host(f"C_{route}", precision)
                    expected = before[c_name].copy()
                    for case in cases:
                        if case.precision == precision and served_by_hipblas(case, route):
                            expected = case.expected(before[host(GEMM_A, precision)],
                                                     before[host(GEMM_B, precision)], expected)
                    tolerance = 1e-12 if precision == "d" else 1e-5
                    np.testing.assert_allclose(arrays[c_name], expected, rtol=tolerance, atol=tolerance,
                                               err_msg=f"{route} {precision} n={n}")
                    for slot, case in enumerate(slots[(precision, route)]):
                        got = float(arrays[host(f"res_{route}", precision)][slot])
                        want = dot_reference(case, before[host(DOT_X, precision)],
                                             before[host(DOT_Y, precision)], n)
                        assert abs(got - want) <= tolerance * (1 + abs(want)) * 10, (route, case, n, got, want)
                for name in (GEMM_A, GEMM_B, DOT_X, DOT_Y):
                    for precision in PRECISIONS:
                        np.testing.assert_array_equal(arrays[host(name, precision)], before[host(name, precision)])
            assert stand_in.live_allocations() == 0
            assert stand_in.live_handles() == 0
            for api in ("cublas", "hipblas"):
                assert stand_in.calls(f"{api}Create") == 1 and stand_in.calls(f"{api}Destroy") == 1
            # m or n = 0 calls nothing; k = 0 still calls.
            gemm_calls = {route: sum(1 for case in cases if case.m and case.n and served_by_hipblas(case, route))
                          for route, _, _ in ROUTES}
            assert stand_in.calls("cublasDgemm") + stand_in.calls("cublasSgemm") == \
                gemm_calls["cuda_t"] + gemm_calls["cuda_d"]
            assert stand_in.calls("hipblasDgemm") + stand_in.calls("hipblasSgemm") == \
                gemm_calls["hip_t"] + gemm_calls["hip_d"]


DRIVER = textwrap.dedent("""
    import sys
    import numpy as np
    from vexo import _krel as krel
    from krel_testing.gpu_emulation import StandIn
    from krel_testing.loaded_library import LoadedLibrary
    from test_gpu_blas import gpu_blas_program, arguments
    program, _, sizes, _ = gpu_blas_program()
    StandIn()
    with LoadedLibrary(sys.argv[1]) as library:
        entry = library.entry(program)
        arrays = arguments(program, sizes, 3, np.random.default_rng(1))
        entry(*[arrays[name] for name in program.arguments])
    print("returned")
""")


@pytest.mark.parametrize("routine, message", [("cublasSgemm", "CUBLAS error: "), ("hipblasSgemm", "ROCMBLAS error: "),
                                              ("cublasDdot", "CUBLAS error: ")])
def test_a_failing_library_call_ends_the_program_with_its_message(built, routine, message):
    library_path = built[5]
    environment = dict(os.environ, KREL_GPU_EMULATION_FAIL_ROUTINE=routine,
                       PYTHONPATH=os.path.dirname(__file__) + os.pathsep + child_python_path())
    finished = subprocess.run([sys.executable, "-c", DRIVER, str(library_path)], env=environment,
                              capture_output=True, text=True, timeout=120)
    assert finished.returncode == 1, finished.stderr
    assert "returned" not in finished.stdout
    assert re.search(re.escape(message) + r"\d+ File: \S+gpu_blas\.cpp, Line: \d+", finished.stderr), finished.stderr
