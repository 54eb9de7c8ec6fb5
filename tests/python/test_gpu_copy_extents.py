"""What the GPU roads copy of each array, end to end through the public API: nests whose accesses stop
short of the loops' own bounds (triangles whose longest row is not their last, a read A[n - i + j] that
never reaches A[n], a branch on a double argument, a boundary branch i < 3 whose arrays hold 3 elements or
rows, branches on an integer argument around a kernel's body whose arrays hold no element where the
branch fails, an index a For steps after its condition read it),
scheduled for "cuda" and "rocm" alone and after expand, simplify and normalize, one library per road. The
host code is built against the GPU host stand-in with the kernels' maps run as host loops on the device
buffers, so each copy moves exactly the bytes the generated code asks for. Every input ends at an
inaccessible page, and each nest's two outputs are the two rows X[0] and X[1] of one buffer that ends at
one: a copy past the reach of the accesses either stops the run (SIGSEGV, in a child process) or, copied
back, overwrites the other row's results."""
import json
import os

import numpy as np
import pytest

from vexo import _krel as krel

from krel_testing import in_readme_order
from krel_testing.gpu_emulation import StandIn, build_against_stand_in
from krel_testing.guard_page_arrays import guard_page_array
from krel_testing.loaded_library import LoadedLibrary
from krel_testing.statements import add_statement
from test_compile import COMPILER

TF = krel.TaskletCode
INT64 = krel.Scalar(krel.PrimitiveType.Int64)
DOUBLE = krel.Scalar(krel.PrimitiveType.Double)
DOUBLES = krel.Pointer(DOUBLE)


def loops(b, headers):
    for kind, var, start, end in headers:
        if kind == "map":
            b.begin_map(var, start, end, "1")
        else:
            b.begin_for(var, start, end, "1")


def close(b, headers):
    for kind, _, _, _ in reversed(headers):
        if kind == "map":
            b.end_map()
        else:
            b.end_for()


def pair_of_rows(b, k, headers, out_index, read_index):
    """B<k>[out] = A<k>[read] + 1 and C<k>[out] = A<k>[read] * 2 under the loops."""
    loops(b, headers)
    add_statement(b, TF.fp_add, [(f"A{k}", read_index), ("1.0", None)], f"B{k}", out_index, DOUBLE)
    add_statement(b, TF.fp_mul, [(f"A{k}", read_index), ("2.0", None)], f"C{k}", out_index, DOUBLE)
    close(b, headers)


def upper(start):
    """map i < n, map j in [start, n)."""
    return [("map", "i", "0", "n"), ("map", "j", start, "n")]


# Each nest: its build, and what it computes for n and x on the input, as the lengths of A, B and C and
# the reference of (B, C) from zeros: the cells (output, read) B and C get, or a function of A giving
# them, and the length of B and C where the cells may leave their end untouched.
def reference_pairs(n, a, cells, length=0):
    length = max([e + 1 for e, _ in cells] + [length])
    b, c = np.zeros(length), np.zeros(length)
    for out, read in cells:
        b[out] = a[read] + 1.0
        c[out] = a[read] * 2.0
    return b, c


NESTS = [
    # map i < n, j in [i, n): B[i*n + j] = A[j - i]
    ("upper triangle", lambda b, k: pair_of_rows(b, k, upper("i"), "i*n + j", "j - i"),
     lambda n, x, m: (n, [(i * n + j, j - i) for i in range(n) for j in range(i, n)])),
    # j in [i + 1, n)
    ("strict upper triangle", lambda b, k: pair_of_rows(b, k, upper("i + 1"), "i*n + j", "j - i - 1"),
     lambda n, x, m: (n - 1, [(i * n + j, j - i - 1) for i in range(n) for j in range(i + 1, n)])),
    # an upper For over j in [i, n) inside the map
    ("upper For", lambda b, k: pair_of_rows(b, k, [("map", "i", "0", "n"), ("for", "j", "i", "n")],
                                             "i*n + j", "j - i"),
     lambda n, x, m: (n, [(i * n + j, j - i) for i in range(n) for j in range(i, n)])),
    # map i < n, j < i: B[i*n + j] = A[n - i + j], every read in A[1 .. n - 1]
    ("lower triangle reading A[n - i + j]",
     lambda b, k: pair_of_rows(b, k, [("map", "i", "0", "n"), ("map", "j", "0", "i")], "i*n + j", "n - i + j"),
     lambda n, x, m: (n, [(i * n + j, n - i + j) for i in range(n) for j in range(i)])),
]


def guarded_by_a_double(b, k):
    """map i < n: if i < x: B[i + 5] = A[i] + 1 (and C), x a double."""
    b.begin_map("i", "0", "n", "1")
    b.begin_if("i < x")
    add_statement(b, TF.fp_add, [(f"A{k}", "i"), ("1.0", None)], f"B{k}", "i + 5", DOUBLE)
    add_statement(b, TF.fp_mul, [(f"A{k}", "i"), ("2.0", None)], f"C{k}", "i + 5", DOUBLE)
    b.end_if()
    b.end_map()


NESTS.append(("a branch on i < x for a double x", guarded_by_a_double,
              lambda n, x, m: (n, [(i + 5, i) for i in range(n) if i < x])))


def boundary_when(condition, headers, out_index, read_index):
    """The loops, then if condition: B[out] = A[read] + 1 (and C)."""
    def build(b, k):
        loops(b, headers)
        b.begin_if(condition)
        add_statement(b, TF.fp_add, [(f"A{k}", read_index), ("1.0", None)], f"B{k}", out_index, DOUBLE)
        add_statement(b, TF.fp_mul, [(f"A{k}", read_index), ("2.0", None)], f"C{k}", out_index, DOUBLE)
        b.end_if()
        close(b, headers)
    return build


def boundary(headers, index):
    """The loops, then if i < 3: B[index] = A[index] + 1 (and C): a boundary row or element whose arrays
    hold only what the branch reaches, 3 elements (1-D) or 3 rows (2-D)."""
    return boundary_when("i < 3", headers, index, index)


# Ahead of the branch on a double, whose map normalize would otherwise fuse with theirs and keep on the host.
NESTS[4:4] = [("a boundary if i < 3 in 1-D", boundary([("map", "i", "0", "n")], "i"),
              lambda n, x, m: (min(n, 3), [(i, i) for i in range(min(n, 3))])),
              ("a boundary if i < 3 in 2-D",
               boundary([("map", "i", "0", "n"), ("map", "j", "0", "n")], "i*n + j"),
              lambda n, x, m: (min(n, 3) * n, [(i * n + j, i * n + j) for i in range(min(n, 3)) for j in range(n)]))]


def guarded_by_data(b, k):
    """map i < n: t = A[i]; if t <= 0: B[n + i] = t + 1 (and C): the branch reads what the kernel loads,
    so the copies end where the access could, 2n, and no further."""
    b.begin_map("i", "0", "n", "1")
    add_statement(b, TF.assign, [(f"A{k}", "i")], "t", "")
    b.begin_if("t <= 0.0")
    add_statement(b, TF.fp_add, [("t", ""), ("1.0", None)], f"B{k}", "n + i", DOUBLE)
    add_statement(b, TF.fp_mul, [("t", ""), ("2.0", None)], f"C{k}", "n + i", DOUBLE)
    b.end_if()
    b.end_map()


# The arrays hold 2n elements whatever the data: a copy past them faults even where no A[i] <= 0.
NESTS.insert(0, ("a branch on data at B[n + i]", guarded_by_data,
                 lambda n, x, m: (n, lambda a: [(n + i, i) for i in range(n) if a[i] <= 0], 2 * n)))


def on_an_argument(b, k):
    """map i < n: if m > 0: B[i] = A[i*m] + 1 (and C) else: B[i + 2] = A[i] + 1: where m <= 0 A holds
    n elements, not (n - 1)*m + 1, and B and C n + 2; where m > 0 and n = 1, A holds one."""
    b.begin_map("i", "0", "n", "1")
    b.begin_if("m > 0")
    add_statement(b, TF.fp_add, [(f"A{k}", "i*m"), ("1.0", None)], f"B{k}", "i", DOUBLE)
    add_statement(b, TF.fp_mul, [(f"A{k}", "i*m"), ("2.0", None)], f"C{k}", "i", DOUBLE)
    b.begin_else()
    add_statement(b, TF.fp_add, [(f"A{k}", "i"), ("1.0", None)], f"B{k}", "i + 2", DOUBLE)
    add_statement(b, TF.fp_mul, [(f"A{k}", "i"), ("2.0", None)], f"C{k}", "i + 2", DOUBLE)
    b.end_if()
    b.end_map()


# Ahead of the branch on a double, as the boundary ifs. Where the branch on m fails, the arrays hold nothing.
NESTS[-1:-1] = [
    ("a branch on m > 0 around the body, with an else", on_an_argument,
     lambda n, x, m: (n if m <= 0 else (n - 1) * m + 1 if n > 0 else 0,
                      [(i, i * m) for i in range(n)] if m > 0 else [(i + 2, i) for i in range(n)])),
    ("a boundary if m >= 3 and i < 3",
     boundary_when("m >= 3 && i < 3", [("map", "i", "0", "n")], "i", "i"),
     lambda n, x, m: (min(n, 3) if m >= 3 else 0, [(i, i) for i in range(min(n, 3))] if m >= 3 else [])),
    ("an upper triangle under m == 2",
     boundary_when("m == 2", upper("i"), "i*n + j", "j - i"),
     lambda n, x, m: (n if m == 2 else 0,
                      [(i * n + j, j - i) for i in range(n) for j in range(i, n)] if m == 2 else [])),
]


def program():
    b = krel.StructuredKRELBuilder("extents")
    b.add_container("n", INT64, True)
    b.add_container("x", DOUBLE, True)
    b.add_container("m", INT64, True)
    for k in range(len(NESTS)):
        for name in "ABC":
            b.add_container(f"{name}{k}", DOUBLES, True)
    for name in ("i", "j"):
        b.add_container(name, INT64)
    b.add_container("t", DOUBLE)
    for k, (_, build, _) in enumerate(NESTS):
        build(b, k)
    return b.move()


def on_host_loops(scheduled, folder):
    """The scheduled program with every kernel map a sequential map again, read back from its JSON."""
    document = json.loads(scheduled.to_json())

    def walk(node):
        schedule = node.get("schedule_type")
        if node.get("type") == "map" and schedule is not None and schedule.get("value") in ("CUDA", "ROCM"):
            node["schedule_type"] = {"category": 3, "properties": {}, "value": "SEQUENTIAL"}
        if "root" in node:
            walk(node["root"])
        for child in node.get("children", []):
            walk(child)
    walk(document["root"])
    path = folder / "host_loops.json"
    path.write_text(json.dumps(document))
    return krel.StructuredKREL.from_file(str(path))


def run_in_child(entry, n, x, m, seed):
    """Calls the entry on fresh fenced arrays in a child process; the child's exit status: 0 when every
    output matches the reference, 1 on a wrong element, a signal on a fault."""
    pid = os.fork()
    if pid != 0:
        return os.waitpid(pid, 0)[1]
    status = 1
    try:
        rng = np.random.default_rng(seed)
        arguments, wanted = [n, x, m], []
        for _, _, cells_of in NESTS:
            a_length, cells, *length = cells_of(n, x, m)
            a = guard_page_array(max(a_length, 0))
            a[:] = rng.integers(-8, 8, size=a.size) / 4.0
            want_b, want_c = reference_pairs(n, a, cells(a) if callable(cells) else cells, *length)
            rows = guard_page_array((2, want_b.size))
            arguments += [a, rows[0], rows[1]]
            wanted.append((rows, want_b, want_c))
        entry(*arguments)
        status = 0 if all(np.array_equal(rows[0], b) and np.array_equal(rows[1], c)
                          for rows, b, c in wanted) else 1
    finally:
        os._exit(status)


def scheduled_on_road(scheduled, target, pipeline):
    """The program scheduled for the target as a front end does, after expand, simplify and normalize
    where `pipeline` says so; validated."""
    if pipeline:
        in_readme_order(scheduled)
    scheduled.schedule(target, "")
    scheduled.validate()
    return scheduled


ROADS = [pytest.mark.parametrize("target", ["cuda", "rocm"]),
         pytest.mark.parametrize("pipeline", [False, True], ids=["as built", "after expand, simplify, normalize"])]


def on_both_roads(test):
    """Runs the test for each target, as built and after the front end's pipeline."""
    for mark in reversed(ROADS):
        test = mark(test)
    return test


@on_both_roads
def test_every_copy_stays_within_what_the_accesses_reach(tmp_path, target, pipeline):
    scheduled = scheduled_on_road(program(), target, pipeline)
    runtime = "cuda" if target == "cuda" else "hip"
    source = scheduled.to_cpp()
    # Every triangle and the branch on data are offloaded; the branch on a double is not (no copy size states where C's i < x
    # stops), so its nest keeps to the host.
    assert source.count(f"{runtime}Malloc(") == 3 * (len(NESTS) - 1), source
    host = on_host_loops(scheduled, tmp_path)
    StandIn()
    with LoadedLibrary(build_against_stand_in(host.to_cpp(), tmp_path, "extents", COMPILER)) as library:
        entry = library.entry(host)
        for seed, (n, x, m) in enumerate([(7, 2.5, 2), (1, 0.5, 0), (0, -1.0, 3), (9, 100.0, -1), (2, 3.0, 3),
                                           (5, 1.0, 0), (1, 0.5, 2)]):
            status = run_in_child(entry, n, x, m, seed)
            assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, (
                f"n = {n}, x = {x}, m = {m}: " + (f"signal {os.WTERMSIG(status)}" if os.WIFSIGNALED(status)
                                         else "wrong result"))
