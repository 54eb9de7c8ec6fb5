"""What the GPU roads copy around host loops of kernels, through the public API: a 1-D Jacobi time loop
over a symbolic n and T (A and B views of one buffer with gaps of known bytes, B ending at a guard page),
a time loop over two maps F = 2E and F = E * E that write every element of F without reading it, and a
time loop over two kernels that reach one buffer under
two names, scheduled for "cuda" and "rocm" alone and after expand,
simplify and normalize, one library per road. The host code is built against the GPU host stand-in with
the kernels' maps run as host loops on the device buffers, so the stand-in counts every allocation and
copy the generated code makes, and the results are compared with NumPy's. Then a map over rows that
allocates a buffer in each row between two kernels: the map stays a host loop, and the buffer, whose
pointer each row sets, keeps its copies inside it."""
import numpy as np

from vexo import _krel as krel

from krel_testing.gpu_emulation import StandIn, build_against_stand_in
from krel_testing.guard_page_arrays import SharedBuffer, status_in_child
from krel_testing.loaded_library import LoadedLibrary
from krel_testing.statements import add_statement
from test_compile import COMPILER
from test_gpu_copy_extents import on_both_roads, on_host_loops, scheduled_on_road

TF = krel.TaskletCode
INT64 = krel.Scalar(krel.PrimitiveType.Int64)
DOUBLE = krel.Scalar(krel.PrimitiveType.Double)
DOUBLES = krel.Pointer(DOUBLE)


def program():
    b = krel.StructuredKRELBuilder("resident")
    for name in ("n", "T", "k"):
        b.add_container(name, INT64, True)
    for name in "ABEFP":
        b.add_container(name, DOUBLES, True)
    for name in "tijeshquv":
        b.add_container(name, INT64)
    b.begin_for("t", "0", "T", "1")
    b.begin_map("i", "1", "n - 1", "1")
    add_statement(b, TF.fp_add, [("A", "i - 1"), ("A", "i + 1")], "B", "i", DOUBLE)
    b.end_map()
    b.begin_map("j", "1", "n - 1", "1")
    add_statement(b, TF.fp_add, [("B", "j - 1"), ("B", "j + 1")], "A", "j", DOUBLE)
    b.end_map()
    b.end_for()
    b.begin_for("u", "0", "T", "1")
    b.begin_map("e", "0", "k", "1")
    add_statement(b, TF.fp_add, [("E", "e"), ("E", "e")], "F", "e", DOUBLE)
    b.end_map()
    b.begin_map("v", "0", "k", "1")
    add_statement(b, TF.fp_mul, [("E", "v"), ("E", "v")], "F", "v", DOUBLE)
    b.end_map()
    b.end_for()
    # W = &P[5]: the first kernel doubles W[0:5], the second reads them as P[5:10]. Each kernel's copies
    # of its own name stay around it, or the second would read what the first wrote before the loop.
    b.add_container("W", DOUBLES)
    block = b.add_block()
    b.add_reference_memlet(block, b.add_access(block, "P"), b.add_access(block, "W"), "5")
    b.begin_for("s", "0", "T", "1")
    b.begin_map("h", "0", "5", "1")
    add_statement(b, TF.fp_add, [("W", "h"), ("W", "h")], "W", "h", DOUBLE)
    b.end_map()
    b.begin_map("q", "0", "5", "1")
    add_statement(b, TF.fp_add, [("P", "q + 5"), ("P", "q")], "P", "q", DOUBLE)
    b.end_map()
    b.end_for()
    return b.move()


def reference(n, steps, a, b, e, f, p):
    a, b, f, p = a.copy(), b.copy(), f.copy(), p.copy()
    for _ in range(steps):
        b[1:n - 1] = a[:n - 2] + a[2:]
        a[1:n - 1] = b[:n - 2] + b[2:]
    if steps > 0:
        f[:] = e * e
    for _ in range(steps):
        p[5:] = p[5:] + p[5:]
        p[:5] = p[5:] + p[:5]
    return a, b, f, p


# (n, T, k). A and B are copied once each way around the loop, n elements each (the longer of the two
# kernels' reaches), and not at all when no step runs or the maps are empty; E in and F out once, and
# neither when no step runs; F is never copied in; P and its view W, as built, take a copy each way per
# kernel and step. A copy of no bytes is not counted.
CASES = [(40, 3, 25), (33, 1, 1), (40, 0, 25), (2, 4, 0)]


@on_both_roads
def test_a_time_loop_copies_its_arrays_once_each_way(tmp_path, target, pipeline):
    host = on_host_loops(scheduled_on_road(program(), target, pipeline), tmp_path)
    stand_in = StandIn()
    runtime = "cuda" if target == "cuda" else "hip"
    with LoadedLibrary(build_against_stand_in(host.to_cpp(), tmp_path, "resident", COMPILER)) as library:
        entry = library.entry(host)
        rng = np.random.default_rng(7)
        for n, steps, k in CASES:
            a, b = rng.integers(-8, 8, size=n) / 4.0, rng.integers(-8, 8, size=n) / 4.0
            e, f = rng.integers(-8, 8, size=k) / 4.0, np.full(k, -1.0)
            p = rng.integers(-8, 8, size=10) / 4.0
            want = reference(n, steps, a, b, e, f, p)
            jacobi, scaled, viewed = SharedBuffer([a, b]), SharedBuffer([e, f]), SharedBuffer([p])
            stand_in.reset()
            entry(n, steps, k, *jacobi.views, *scaled.views, *viewed.views)
            got = (jacobi.views[0], jacobi.views[1], scaled.views[1], viewed.views[0])
            for name, value, wanted in zip("ABFP", got, want):
                np.testing.assert_array_equal(value, wanted, err_msg=f"{name}, n = {n}, T = {steps}")
            assert not jacobi.changed_gaps() and not scaled.changed_gaps()
            assert np.array_equal(scaled.views[0], e)
            counts = stand_in.counts()
            jacobi_moves = steps > 0 and n > 2
            # The pipeline's reference propagation makes W's kernel work on P itself: one name, whose
            # copies then leave the loop too.
            view_copies, view_allocations, view_bytes = (steps > 0, 1, 80 * (steps > 0)) if pipeline else (
                2 * steps, 2 * steps, (40 + 80) * steps)
            scale_moves = steps > 0 and k > 0
            copies = 2 * jacobi_moves + scale_moves + view_copies
            assert (counts["copies_to_device"], counts["copies_to_host"]) == (copies, copies), (n, steps, counts)
            assert stand_in.calls(f"{runtime}Malloc") == 4 + view_allocations
            assert counts["bytes_to_device"] == counts["bytes_to_host"] == (
                8 * k * scale_moves + 16 * n * jacobi_moves + view_bytes)
            assert stand_in.live_allocations() == 0


def buffer_per_row():
    """buffer_per_row(n, R, A, B): map r < R: P = malloc(n doubles); map i < n: P[i] = A[r*n + i] +
    A[r*n + i]; map j < n: B[r*n + j] = P[j] + 1; free(P). The row map stays a host loop around its two
    kernels, and P's pointer is set anew in each row."""
    b = krel.StructuredKRELBuilder("buffer_per_row")
    for name in ("n", "R"):
        b.add_container(name, INT64, True)
    for name in "AB":
        b.add_container(name, DOUBLES, True)
    b.add_container("P", DOUBLES)
    for name in "rij":
        b.add_container(name, INT64)
    b.begin_map("r", "0", "R", "1")
    b.add_malloc_block("P", "8*n")
    b.begin_map("i", "0", "n", "1")
    add_statement(b, TF.fp_add, [("A", "r*n + i"), ("A", "r*n + i")], "P", "i", DOUBLE)
    b.end_map()
    b.begin_map("j", "0", "n", "1")
    add_statement(b, TF.fp_add, [("P", "j"), ("1.0", None)], "B", "r*n + j", DOUBLE)
    b.end_map()
    b.add_free_block("P")
    b.end_map()
    return b.move()


@on_both_roads
def test_a_buffer_allocated_in_each_row_keeps_its_copies_in_the_loop(tmp_path, target, pipeline):
    # Its copies moved before the loop would read through a pointer not yet set.
    host = on_host_loops(scheduled_on_road(buffer_per_row(), target, pipeline), tmp_path)
    stand_in = StandIn()
    with LoadedLibrary(build_against_stand_in(host.to_cpp(), tmp_path, "per_row", COMPILER)) as library:
        entry = library.entry(host)
        rng = np.random.default_rng(13)
        for n, rows in [(17, 3), (5, 1), (9, 0)]:
            a, b = rng.integers(-8, 8, size=n * rows) / 4.0, np.full(n * rows, -1.0)
            arrays = SharedBuffer([a, b])

            def run():
                stand_in.reset()
                entry(n, rows, *arrays.views)
                counts = stand_in.counts()
                # At most A and B in and B out once a row (the pipeline fuses the row into one kernel); P
                # crosses neither way, its kernels share its device buffer.
                return (np.array_equal(arrays.views[1], 2 * a + 1) and stand_in.live_allocations() == 0 and
                        counts["copies_to_device"] <= 2 * rows and counts["copies_to_host"] <= rows)
            assert status_in_child(run) == 0, (n, rows)
