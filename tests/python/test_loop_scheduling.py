"""Loops handed over unscheduled come out of schedule() parallel outside and vectorised inside: six kernels
in one program, taken through expand, simplify, normalize and schedule for "openmp" and for "sequential",
compiled once per target, run on one and on four threads and compared with NumPy; the generated code shows
the OpenMP and vectorisation loops."""
import ctypes
import json
import re

import numpy as np
import pytest

from vexo import _krel as krel
from krel_testing import without_plain_copies
from krel_testing.loaded_library import compiled
from krel_testing.statements import add_statement

INT64 = krel.Scalar(krel.PrimitiveType.Int64)
DOUBLE = krel.Scalar(krel.PrimitiveType.Double)
ARRAY = krel.Pointer(DOUBLE)
TF = krel.TaskletCode
TRIAD, MATMUL, STENCIL, ROW_SUMS, SIBLINGS, TRIANGLE = range(6)


def kernels():
    """kernels(which, n, m, alpha, A, B, C, r) over doubles, every loop sequential:

    TRIAD     C[i] = A[i] + alpha * B[i]                                   map i < n
    MATMUL    C[i][j] += A[i][k] * B[k][j]                                 map i < n, for k < n, map j < n
    STENCIL   C[i][j] = A[i-1][j] + A[i+1][j] + A[i][j-1] + A[i][j+1]     maps 1 <= i < n-1, 1 <= j < m-1
    ROW_SUMS  r[i] = sum over k of A[i][k]                                 map i < n, reduce k < m
    SIBLINGS  m times: C[i] += A[i], then r[i] = alpha * C[n-1-i]           for t < m over two maps i < n
              (the second map reads what the first wrote in reverse: loop fusion leaves them apart, map
              fusion runs the second inside the first at the mirrored index, n-1-i, under one map whose
              body holds the t loop)
    TRIANGLE  C[i][j] = alpha * A[i][j] for j <= i                          map i < n, map j <= i
    """
    b = krel.StructuredKRELBuilder("kernels")
    for name, type_ in [("which", INT64), ("n", INT64), ("m", INT64), ("alpha", DOUBLE)]:
        b.add_container(name, type_, True)
    for name in "ABCr":
        b.add_container(name, ARRAY, True)
    for name in ("i", "j", "k", "t"):
        b.add_container(name, INT64)
    for name in ("p_triad", "p_mm", "s1", "s2", "s3", "acc", "p_tri"):
        b.add_container(name, DOUBLE)
    seq = krel.ScheduleType.sequential()

    def st(code, inputs, out, index=""):
        add_statement(b, code, inputs, out, index, DOUBLE)

    b.begin_if(f"which == {TRIAD}")
    b.begin_map("i", "0", "n", "1", seq)
    st(TF.fp_mul, [("alpha", ""), ("B", "i")], "p_triad")
    st(TF.fp_add, [("A", "i"), ("p_triad", "")], "C", "i")
    b.end_map()
    b.end_if()

    b.begin_if(f"which == {MATMUL}")
    b.begin_map("i", "0", "n", "1", seq)
    b.begin_for("k", "0", "n", "1")
    b.begin_map("j", "0", "n", "1", seq)
    st(TF.fp_mul, [("A", "i*n + k"), ("B", "k*n + j")], "p_mm")
    st(TF.fp_add, [("C", "i*n + j"), ("p_mm", "")], "C", "i*n + j")
    b.end_map()
    b.end_for()
    b.end_map()
    b.end_if()

    b.begin_if(f"which == {STENCIL}")
    b.begin_map("i", "1", "n - 1", "1", seq)
    b.begin_map("j", "1", "m - 1", "1", seq)
    st(TF.fp_add, [("A", "(i - 1)*m + j"), ("A", "(i + 1)*m + j")], "s1")
    st(TF.fp_add, [("A", "i*m + j - 1"), ("A", "i*m + j + 1")], "s2")
    st(TF.fp_add, [("s1", ""), ("s2", "")], "C", "i*m + j")
    b.end_map()
    b.end_map()
    b.end_if()

    b.begin_if(f"which == {ROW_SUMS}")
    b.begin_map("i", "0", "n", "1", seq)
    st(TF.assign, [("0.0", None)], "acc")
    b.begin_reduce("k", "0", "m", "1", [("add", "acc")])
    st(TF.fp_add, [("acc", ""), ("A", "i*m + k")], "acc")
    b.end_reduce()
    st(TF.assign, [("acc", "")], "r", "i")
    b.end_map()
    b.end_if()

    b.begin_if(f"which == {SIBLINGS}")
    b.begin_for("t", "0", "m", "1")
    b.begin_map("i", "0", "n", "1", seq)
    st(TF.fp_add, [("C", "i"), ("A", "i")], "C", "i")
    b.end_map()
    b.begin_map("j", "0", "n", "1", seq)
    st(TF.fp_mul, [("alpha", ""), ("C", "n - 1 - j")], "r", "j")
    b.end_map()
    b.end_for()
    b.end_if()

    b.begin_if(f"which == {TRIANGLE}")
    b.begin_map("i", "0", "n", "1", seq)
    b.begin_map("j", "0", "i + 1", "1", seq)
    st(TF.fp_mul, [("alpha", ""), ("A", "i*n + j")], "p_tri")
    st(TF.assign, [("p_tri", "")], "C", "i*n + j")
    b.end_map()
    b.end_map()
    b.end_if()

    program = b.move()
    program.validate()
    return program


def scheduled(target):
    program = kernels()
    program.expand(target, "")
    program.simplify()
    program.normalize()
    program.schedule(target, "")
    program.validate()
    return program


@pytest.fixture(scope="module", params=["openmp", "sequential"])
def built(request, tmp_path_factory):
    program = scheduled(request.param)
    with compiled(program, tmp_path_factory.mktemp(request.param), request.param) as library:
        yield request.param, program, library, library.entry(program)


def pragmas(program):
    # The regions, not the plain copies of those too small for their threads.
    text = without_plain_copies(program.to_cpp())
    return [line.strip() for line in text.splitlines() if line.strip().startswith("#pragma")]


def test_the_schedules_are_parallel_outside_and_vectorised_inside(built):
    target, program, _, _ = built
    report = program.loop_report()
    lines = pragmas(program)
    # The branches on `which` hold nothing but parallel loops: they share one region of work-sharing loops.
    parallel = [line for line in lines if line.startswith(("#pragma omp parallel for", "#pragma omp for"))]
    vectorised = [line for line in lines if "vectorize(enable)" in line]
    if target == "openmp":
        # One parallel map per kernel (the sibling maps fused into one); vectorised: the innermost loops of
        # the matrix product, the stencil, the row sums and the triangle, which sit below a parallel map.
        # The stencil's inner map walks its rows in unit steps, so the pair is not collapsed into one.
        assert report.get("CPU_PARALLEL") == 6 == len(parallel), (report, lines)
        assert report.get("VECTORIZE") == 4 == len(vectorised), (report, lines)
        assert not any("_collapsed" in line for line in program.to_cpp().splitlines()), lines
    else:
        # Every innermost map or reduction: the triad, the matrix product, the stencil, the row sums and
        # the triangle; the fused sibling map holds the t loop, so it is no innermost loop.
        assert "CPU_PARALLEL" not in report and not parallel, (report, lines)
        assert report.get("VECTORIZE") == 5 == len(vectorised), (report, lines)


def omp_threads(library, count):
    # The library's own OpenMP run time, reached through its dependencies.
    library.library.omp_set_num_threads(ctypes.c_int(count))


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("n, m", [(0, 0), (1, 1), (37, 13), (129, 67)])
def test_every_kernel_matches_numpy(built, threads, n, m):
    target, _, library, entry = built
    if target == "openmp":
        omp_threads(library, threads)
    elif threads != 1:
        pytest.skip("a sequential library runs on one thread")
    rng = np.random.default_rng(n * 1000 + m)
    # Quarters of small integers: every sum and product is exact, so reassociation cannot change one.
    def values(count):
        return (rng.integers(-8, 9, count) / 4).astype(np.float64)

    alpha = 0.75
    size = max(n * max(n, m), 1)
    A, B = values(size), values(size)

    def run(which, C, r):
        entry(which, n, m, alpha, A, B, C, r)
        return C, r

    C, _ = run(TRIAD, np.full(size + 1, -7.0), np.full(1, -7.0))
    np.testing.assert_array_equal(C[:n], A[:n] + alpha * B[:n])
    assert C[n] == -7.0

    C0 = values(size)
    C, _ = run(MATMUL, C0.copy(), np.full(1, -7.0))
    if n:
        want = C0[:n * n].reshape(n, n) + A[:n * n].reshape(n, n) @ B[:n * n].reshape(n, n)
        np.testing.assert_array_equal(C[:n * n].reshape(n, n), want)

    C, _ = run(STENCIL, np.full(size, -7.0), np.full(1, -7.0))
    if n and m:
        grid, out = A[:n * m].reshape(n, m), C[:n * m].reshape(n, m)
        want = np.full((n, m), -7.0)
        want[1:-1, 1:-1] = grid[:-2, 1:-1] + grid[2:, 1:-1] + grid[1:-1, :-2] + grid[1:-1, 2:]
        np.testing.assert_array_equal(out, want)

    _, r = run(ROW_SUMS, np.full(1, -7.0), np.full(n + 1, -7.0))
    if n:
        np.testing.assert_array_equal(r[:n], A[:n * m].reshape(n, m).sum(axis=1))
    assert r[n] == -7.0

    C0 = values(n + 1)
    C, r = run(SIBLINGS, C0.copy(), np.full(n + 1, -7.0))
    np.testing.assert_array_equal(C[:n], C0[:n] + m * A[:n])
    np.testing.assert_array_equal(r[:n], alpha * C[:n][::-1] if m else np.full(n, -7.0))
    assert C[n] == C0[n] and r[n] == -7.0

    C, _ = run(TRIANGLE, np.full(size, -7.0), np.full(1, -7.0))
    if n:
        want = np.where(np.tri(n, dtype=bool), alpha * A[:n * n].reshape(n, n), -7.0)
        np.testing.assert_array_equal(C[:n * n].reshape(n, n), want)


def copy_while():
    """i = 0; while: C[i] = A[i]; i = i + 1; continue while (i < n) | (i < 1): simplify makes a map of it
    whose condition is the disjunction."""
    b = krel.StructuredKRELBuilder("copy_while")
    for name, type_ in (("n", INT64), ("A", ARRAY), ("C", ARRAY)):
        b.add_container(name, type_, True)
    b.add_container("i", INT64)
    b.add_assignments("i", "0")
    b.begin_while()
    add_statement(b, TF.assign, [("A", "i")], "C", "i")
    b.add_assignments("i", "i + 1")
    b.begin_if("(i < n) | (i < 1)")
    b.add_continue()
    b.begin_else()
    b.add_break()
    b.end_if()
    b.end_while()
    program = b.move()
    program.validate()
    return program


def with_parallel_maps(program):
    """The program as a document whose maps a front end scheduled "CPU_PARALLEL" itself."""
    b = krel.StructuredKRELBuilder("parallel")
    b.add_container("i", INT64)
    b.begin_map("i", "0", "1", "1", krel.ScheduleType.omp())
    b.end_map()
    parallel = json.loads(b.move().to_json())
    schedule = []

    def walk(node, found):
        if isinstance(node, dict):
            if node.get("type") == "map":
                found.append(node)
            for value in node.values():
                walk(value, found)
        elif isinstance(node, list):
            for value in node:
                walk(value, found)

    walk(parallel, schedule)
    document = json.loads(program.to_json())
    maps = []
    walk(document, maps)
    for node in maps:
        node["schedule_type"] = schedule[0]["schedule_type"]
    return krel.StructuredKREL.parse(json.dumps(document))


def test_a_loop_no_single_comparison_bounds_stays_off_openmp(tmp_path):
    """OpenMP takes a loop only when one comparison bounds its variable: the scheduler leaves a map of
    (i < n) | (i < 1) sequential, and the generator refuses a front end's parallel one by name, before
    the C++ compiler would."""
    program = copy_while()
    program.simplify()
    program.schedule("openmp", "")
    assert "CPU_PARALLEL" not in program.loop_report()
    with compiled(program, tmp_path, "openmp") as library:
        entry = library.entry(program)
        for n in (0, 1, 5):
            A, C = np.arange(1.0, n + 2), np.full(n + 1, -7.0)
            entry(n, A, C)
            copied = max(n, 1)
            np.testing.assert_array_equal(C[:copied], A[:copied])
            assert (C[copied:] == -7.0).all()
    front_end = copy_while()
    front_end.simplify()
    with pytest.raises(RuntimeError, match=r"CPU_PARALLEL map #\d+: its condition .* bounds i by no single "
                                           r"comparison, which an OpenMP loop needs"):
        with_parallel_maps(front_end).to_cpp()


def three_loops():
    """y[i] = 2 x[i]; z[i] = the sum of x[k] over k < i (a triangle: the last rows take longest);
    w[i] = y[n-1-i] + z[n-1-i]: three maps that schedule() makes work-sharing loops of one region."""
    b = krel.StructuredKRELBuilder("three_loops")
    b.add_container("n", INT64, True)
    for name in "xyzw":
        b.add_container(name, ARRAY, True)
    for name in ("i", "k"):
        b.add_container(name, INT64)
    seq = krel.ScheduleType.sequential()
    b.begin_map("i", "0", "n", "1", seq)
    add_statement(b, TF.fp_add, [("x", "i"), ("x", "i")], "y", "i", DOUBLE)
    b.end_map()
    b.begin_map("i", "0", "n", "1", seq)
    add_statement(b, TF.assign, [("0.0", None)], "z", "i", DOUBLE)
    b.begin_for("k", "0", "i", "1")
    add_statement(b, TF.fp_add, [("z", "i"), ("x", "k")], "z", "i", DOUBLE)
    b.end_for()
    b.end_map()
    b.begin_map("i", "0", "n", "1", seq)
    add_statement(b, TF.fp_add, [("y", "n - 1 - i"), ("z", "n - 1 - i")], "w", "i", DOUBLE)
    b.end_map()
    program = b.move()
    program.validate()
    return program


def test_loops_of_one_region_wait_only_for_the_loops_they_read(tmp_path):
    """Work-sharing loops of one region keep the barrier a later loop needs, and only that one: the sum
    over the triangle reads nothing y's loop wrote (no barrier between them); the mirrored walk reads both
    (a barrier after the triangle, whose last rows another thread is still summing when the first thread
    starts the walk, and the region's end after the walk)."""
    program = three_loops()
    program.schedule("openmp", "")
    lines = pragmas(program)
    loops = [line for line in lines if line.startswith("#pragma omp for")]
    assert "#pragma omp parallel" in lines and len(loops) == 3, lines
    assert [line.endswith(" nowait") for line in loops] == [True, False, True], loops
    with compiled(program, tmp_path, "openmp") as library:
        entry = library.entry(program)
        for threads in (1, 4):
            omp_threads(library, threads)
            for n in (0, 1, 7, 3001):
                x = np.arange(n, dtype=np.float64) % 7
                y, z, w = np.full(n, -1.0), np.full(n, -1.0), np.full(n, -1.0)
                entry(n, x, y, z, w)
                sums = np.concatenate(([0.0], np.cumsum(x)[:-1])) if n else x
                np.testing.assert_array_equal(w, (2 * x + sums)[::-1], err_msg=f"{threads} threads, n = {n}")


def left_alone(kind):
    """A program whose one nest the map-nest rule leaves as the front end gave it, and the text that names
    why: a time loop around one map, a For perfectly nested around two maps, a While around two maps and
    a call with side effects."""
    b = krel.StructuredKRELBuilder("left")
    for name in ("n", "steps"):
        b.add_container(name, INT64, True)
    b.add_container("x", ARRAY, True)
    for name in ("t", "i", "j"):
        b.add_container(name, INT64)
    sequential = krel.ScheduleType.sequential()
    if kind == "while":
        b.begin_while()
    else:
        b.begin_for("t", "0", "steps", "1")
    b.begin_map("i", "0", "n", "1", sequential)
    if kind == "perfect":
        b.begin_map("j", "0", "n", "1", sequential)
        add_statement(b, TF.fp_mul, [("x", "i*n + j"), ("2.0", None)], "x", "i*n + j", DOUBLE)
        b.end_map()
    else:
        add_statement(b, TF.fp_mul, [("x", "i"), ("2.0", None)], "x", "i", DOUBLE)
    b.end_map()
    if kind == "while":
        b.begin_map("j", "0", "n", "1", sequential)
        add_statement(b, TF.fp_add, [("x", "j"), ("1.0", None)], "x", "j", DOUBLE)
        b.end_map()
        b.add_free_block("x")
        b.add_break()
        b.end_while()
    else:
        b.end_for()
    program = b.move()
    program.validate()
    return program


@pytest.mark.parametrize("target", ["openmp", "cuda", "rocm"])
@pytest.mark.parametrize("kind, loop, why", [
    ("time loop", r"For t \(element \d+\)", "a For around at most one map"),
    ("perfect", r"For t \(element \d+\)", "a perfectly nested For"),
    ("while", r"While \(element \d+\)", "a While with side effects: Free of x"),
])
def test_verbose_schedule_names_each_nest_it_leaves_and_why(capfd, target, kind, loop, why):
    program = left_alone(kind)
    capfd.readouterr()
    program.schedule(target, "")
    assert capfd.readouterr().err == ""
    program.schedule(target, "", verbose=True)
    lines = capfd.readouterr().err.splitlines()
    expected = (rf'\[INFO\] schedule\("{target}"\) leaves the loop nest at {loop} as the front end gave it '
                rf'\({why}\); a front end schedules its maps itself')
    assert len(lines) == 1 and re.fullmatch(expected, lines[0]), lines


def branch_program(condition):
    """map i < n: if <condition>: x[i] = 2 x[i]."""
    b = krel.StructuredKRELBuilder("branch")
    for name in ("n", "k"):
        b.add_container(name, INT64, True)
    b.add_container("x", ARRAY, True)
    b.add_container("i", INT64)
    b.begin_map("i", "0", "n", "1", krel.ScheduleType.sequential())
    b.begin_if(condition)
    add_statement(b, TF.fp_mul, [("x", "i"), ("2.0", None)], "x", "i", DOUBLE)
    b.end_if()
    b.end_map()
    program = b.move()
    program.validate()
    return program


def schedule_values(node):
    """Every schedule type's value in the program's JSON."""
    if isinstance(node, dict):
        found = [node["schedule_type"]["value"]] if isinstance(node.get("schedule_type"), dict) else []
        return found + [value for child in node.values() for value in schedule_values(child)]
    if isinstance(node, list):
        return [value for child in node for value in schedule_values(child)]
    return []


@pytest.mark.parametrize("target", ["cuda", "rocm"])
def test_verbose_schedule_names_a_map_whose_branch_leaves_its_copies_unsized(capfd, target):
    """No range holds the iterations where i % 2 == 0, so no copy of x can end where the writes do: the map
    stays on the host and the verbose schedule says why. A branch on i < k narrows the copy and offloads
    in silence."""
    import json
    program = branch_program("imod(i, 2) == 0")
    capfd.readouterr()
    program.schedule(target, "", verbose=True)
    lines = capfd.readouterr().err.splitlines()
    expected = (rf'\[INFO\] schedule\("{target}"\) leaves the loop nest at Map i \(element \d+\) as the front end '
                r'gave it \(unbounded args: x is accessed where a branch on imod\(i, 2\) == 0 bounds a loop index '
                r'in a way the copy cannot follow\); a front end schedules its maps itself')
    assert len(lines) == 1 and re.fullmatch(expected, lines[0]), lines
    assert set(schedule_values(json.loads(program.to_json()))) == {"SEQUENTIAL"}

    program = branch_program("i < k")
    program.schedule(target, "", verbose=True)
    assert capfd.readouterr().err == ""
    assert set(schedule_values(json.loads(program.to_json()))) != {"SEQUENTIAL"}


def gpu_shape(kind):
    """shape(n, m, l, x, y, z): one nest of a common device shape, every loop sequential.

    3-D        y[(i*m + j)*l + k] = x[(i*m + j)*l + k] + 1              maps i < n, j < m, k < l
    jacobi     l times: y = x[i-1] + x[i+1] in 3-D, then x = y[i-1] + y[i+1], both sweeps over i, j, k
    jacobi 2-D l times: y = x[i-1][j] + x[i][j+1], then x = y[i-1][j] + y[i][j+1], both sweeps over i, j
    row        z[i] = 3 x[i*m], then y[i*m + j] = x[i*m + j] + 1         map i < n: map j < m
    shift      if j > 0: y[i*m + j] = x[i*m + j - 1] + x[i*m + j]        maps i < n, j < m
    boundary   if i < 1 | i > n-2 | j < 1 | j > m-2: y = x, else y = x[i-1][j] + x[i+1][j]
    scalar     s = x[i]; after the map z[0] = s                          map i < n
    grid       y[i] = 2 x[i]                                             map i < 10^14
    twice      y[i] = x[i*m + n - 1 - i]                                 map i < n
    one row    y[i*m + j] = -7                                           maps i < 1, j < m
    """
    b = krel.StructuredKRELBuilder("shape")
    for name in ("n", "m", "l"):
        b.add_container(name, INT64, True)
    for name in "xyz":
        b.add_container(name, ARRAY, True)
    for name in ("t", "i", "j", "k"):
        b.add_container(name, INT64)
    b.add_container("s", DOUBLE)
    sequential = krel.ScheduleType.sequential()

    def maps(*headers):
        for var, start, end in headers:
            b.begin_map(var, start, end, "1", sequential)

    def end_maps(count):
        for _ in range(count):
            b.end_map()

    if kind == "3-D":
        maps(("i", "0", "n"), ("j", "0", "m"), ("k", "0", "l"))
        add_statement(b, TF.fp_add, [("x", "(i*m + j)*l + k"), ("1.0", None)], "y", "(i*m + j)*l + k", DOUBLE)
        end_maps(3)
    elif kind == "jacobi":
        b.begin_for("t", "0", "l", "1")
        for source, target in (("x", "y"), ("y", "x")):
            maps(("i", "1", "n - 1"), ("j", "0", "m"), ("k", "0", "m"))
            add_statement(b, TF.fp_add, [(source, "((i - 1)*m + j)*m + k"), (source, "((i + 1)*m + j)*m + k")],
                          target, "(i*m + j)*m + k", DOUBLE)
            end_maps(3)
        b.end_for()
    elif kind == "jacobi 2-D":
        b.begin_for("t", "0", "l", "1")
        for source, target in (("x", "y"), ("y", "x")):
            maps(("i", "1", "n - 1"), ("j", "1", "m - 1"))
            add_statement(b, TF.fp_add, [(source, "(i - 1)*m + j"), (source, "i*m + j + 1")], target, "i*m + j",
                          DOUBLE)
            end_maps(2)
        b.end_for()
    elif kind == "row":
        maps(("i", "0", "n"))
        add_statement(b, TF.fp_mul, [("x", "i*m"), ("3.0", None)], "z", "i", DOUBLE)
        maps(("j", "0", "m"))
        add_statement(b, TF.fp_add, [("x", "i*m + j"), ("1.0", None)], "y", "i*m + j", DOUBLE)
        end_maps(2)
    elif kind == "shift":
        maps(("i", "0", "n"), ("j", "0", "m"))
        b.begin_if("j > 0")
        add_statement(b, TF.fp_add, [("x", "i*m + j - 1"), ("x", "i*m + j")], "y", "i*m + j", DOUBLE)
        b.end_if()
        end_maps(2)
    elif kind == "boundary":
        maps(("i", "0", "n"), ("j", "0", "m"))
        b.begin_if("i < 1 | i > n - 2 | j < 1 | j > m - 2")
        add_statement(b, TF.assign, [("x", "i*m + j")], "y", "i*m + j", DOUBLE)
        b.begin_else()
        add_statement(b, TF.fp_add, [("x", "(i - 1)*m + j"), ("x", "(i + 1)*m + j")], "y", "i*m + j", DOUBLE)
        b.end_if()
        end_maps(2)
    elif kind == "scalar":
        maps(("i", "0", "n"))
        add_statement(b, TF.assign, [("x", "i")], "s", "", DOUBLE)
        end_maps(1)
        add_statement(b, TF.assign, [("s", "")], "z", "0", DOUBLE)
    elif kind == "one row":
        # The shape of a [1, m] array's initialisation: the clean-ups remove the outer map, which runs once.
        maps(("i", "0", "1"), ("j", "0", "m"))
        add_statement(b, TF.assign, [("-7.0", None)], "y", "i*m + j", DOUBLE)
        end_maps(2)
    elif kind == "grid":
        maps(("i", "0", "100000000000000"))
        add_statement(b, TF.fp_mul, [("x", "i"), ("2.0", None)], "y", "i", DOUBLE)
        end_maps(1)
    else:
        maps(("i", "0", "n"))
        add_statement(b, TF.assign, [("x", "i*m + n - 1 - i")], "y", "i", DOUBLE)
        end_maps(1)
    program = b.move()
    program.validate()
    return program


@pytest.mark.parametrize("target", ["cuda", "rocm"])
# The kernels launched, scheduled alone and after the passes (which split the row statement from the
# inner map).
@pytest.mark.parametrize("kind, kernels", [("3-D", (1, 1)), ("jacobi", (2, 2)), ("jacobi 2-D", (2, 2)), ("row", (1, 2)),
                                           ("shift", (1, 1)), ("boundary", (1, 1)), ("one row", (1, 1))])
def test_common_device_shapes_become_kernels_in_silence(capfd, target, kind, kernels):
    """A 3-D nest of symbolic extents (alone and as the two sweeps of a time loop over one set of
    indices), a time loop around two 2-D sweeps, a row statement before an inner map whose index the layout analysis cannot split, a row
    shifted under a branch on j, the 2-D boundary stencil and a nest whose outer map runs once: each nest
    becomes a kernel, scheduled alone
    and after expand, simplify and normalize, and the verbose schedule has nothing to say."""
    import json
    kernel = "CUDA" if target == "cuda" else "ROCM"
    for pipeline in (False, True):
        program = gpu_shape(kind)
        if pipeline:
            program.expand()
            program.simplify()
            program.normalize()
        capfd.readouterr()
        program.schedule(target, "", verbose=True)
        assert capfd.readouterr().err == "", (kind, pipeline)
        source = program.to_cpp()
        launches = re.findall(r"kernel_shape_\d+<<<|hipLaunchKernelGGL\(kernel_shape_\d+,", source)
        assert len(launches) == kernels[pipeline], (kind, pipeline)
        assert kernel in schedule_values(json.loads(program.to_json()))


@pytest.mark.parametrize("target", ["cuda", "rocm"])
@pytest.mark.parametrize("kind, why", [
    ("scalar", r"scalar output: s is written inside and used outside"),
    ("grid", r"more blocks than a grid holds"),
    ("twice", r"unbounded args: x is accessed at .*, which reads i in more than one term"),
])
def test_verbose_gpu_schedule_names_every_map_it_keeps_on_the_host(capfd, target, kind, why):
    """Whatever refuses a map's kernel, a written scalar the program reads after the map, a grid too large
    for the runtime or a linear index whose interval bound would copy past the array, the verbose schedule
    names the map and the reason, and the map stays as the front end gave it."""
    import json
    program = gpu_shape(kind)
    capfd.readouterr()
    program.schedule(target, "", verbose=True)
    lines = capfd.readouterr().err.splitlines()
    expected = (rf'\[INFO\] schedule\("{target}"\) leaves the loop nest at Map i \(element \d+\) as the front '
                rf'end gave it \({why}\); a front end schedules its maps itself')
    assert len(lines) == 1 and re.fullmatch(expected, lines[0]), lines
    assert set(schedule_values(json.loads(program.to_json()))) == {"SEQUENTIAL"}
