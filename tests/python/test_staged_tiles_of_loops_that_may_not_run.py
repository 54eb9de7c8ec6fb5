"""Staged tiles (local, in-local and out-local storage) of accesses inside loops that may run no iteration.
Each nest reads or writes its arrays only inside an inner loop over j < m (or j < idiv(m, i)); at m = 0
it touches none of their elements, and the caller's arrays there are empty, right before a guard page;
a staged loop over j's tiles runs no iteration either.
A replayed staging copies a tile in and back only where the accesses run, and a last partial tile only
as far as they reach: one library holds every nest, replayed from a recorded history, and runs at m = 0
and at m > 0 on arrays that end at a guard page, against NumPy. A staging whose inner loop runs in some
iterations of the staged loop and not in others (j < idiv(m, i)) cannot be guarded that way: it is
refused, and its replay says why. A branch around the accesses that bounds the staged loop's index
(i < m, i >= m, i == m) keeps the copies within what it lets the accesses reach: those nests' arrays hold
only that, with the guard page after them or, for a bound from below, before them. A branch that bounds
no index (imod(i, 2) == 0) leaves the staging as it was, its copies reaching the whole tile."""
import json

import numpy as np
import pytest

from vexo import _krel as krel

from krel_testing.guard_page_arrays import guarded, status_in_child
from krel_testing.loaded_library import LoadedLibrary

INT64 = krel.Scalar(krel.PrimitiveType.Int64)
ARRAY = krel.Pointer(INT64)
# No multiple of the tile of 4: the last tile of i is partial.
N = 11


def body_of(loop, depth):
    """The loop `depth` levels inside the loop (0: itself), each the first child of the one above."""
    for _ in range(depth):
        loop = loop.body.child(0)
    return loop


def access_node(loop, depth, container):
    """The access node of the container in the first block of the loop `depth` levels inside (inside the
    first case of a branch there)."""
    first = body_of(loop, depth).body.child(0)
    block = first if hasattr(first, "dataflow") else first.case(0).child(0)
    return next(node for node in block.dataflow.data_nodes if node.data == container)


def tile_i(record, loops, k):
    """Tiles the loop over i<k> by 4: the staged loop is the tile's loop over i."""
    return record(krel.LoopTiling(loops(f"i{k}"), 4)).inner_loop


def tile_i_and_j(record, loops, k):
    """Tiles j<k> by 4, then i<k> by 4: the staged loop over i holds the tile loop over j, which holds j."""
    record(krel.LoopTiling(loops(f"j{k}"), 4))
    return record(krel.LoopTiling(loops(f"i{k}"), 4)).inner_loop


def tile_j(record, loops, k):
    """Tiles j<k> by 4: the staged loop is the tile loop over j, whose tile of B[i] is one element."""
    return record(krel.LoopTiling(loops(f"j{k}"), 4)).outer_loop


def plain(start, trips, step):
    """The reference: for i from start below n, for j below trips(m, i): b[i] = step(b[i], a, i, j)."""
    def run(n, m, a, b):
        b = b.copy()
        for i in range(start, n):
            for j in range(trips(m, i)):
                b[i] = step(b[i], a, i, j)
        return b
    return run


def branched(holds, at, step):
    """The reference: for i below n, for j below m, where holds(i, m): b[at(i, m)] = step(b[at(i, m)], a,
    i, j)."""
    def run(n, m, a, b):
        b = b.copy()
        for i in range(n):
            for j in range(m):
                if holds(i, m):
                    b[at(i, m)] = step(b[at(i, m)], a, i, j)
        return b
    return run


# (the branch's condition, what the assignment writes, the side of the guard page).
BELOW_M = ("{i} < m", "{B}({i})", "after")
FROM_M = ("{i} >= m", "{B}({i} - m)", "before")
AT_M = ("{i} == m", "{B}({i} - m)", "after")
TO_M_LESS_1 = ("{i} <= m - 1", "{B}({i})", "after")
PAST_M_LESS_1 = ("{i} > m - 1", "{B}({i} - m)", "before")
# The copies reach the whole tile under it: B holds n elements.
EVEN = ("imod({i}, 2) == 0", "{B}({i})", "after")

# (name, loop over i from, bound of j, the assignment to {B}({i}) (or to what it names), tiling, staging,
# the staged container, depth of its access below the staged loop, reference, lengths of B and A at
# m > 0, refused, the branch around the assignment and the side of the arrays' guard page (None: no
# branch, guarded after)). {B}, {A}, {i} and {j} are nest k's own names.
NESTS = [
    ("local storage of B[i] += A[j]", 0, "m", "{B}({i}) + {A}({j})", tile_i, krel.LocalStorage, "B", 1,
     plain(0, lambda m, i: m, lambda b, a, i, j: b + a[j]), lambda n, m: (n, m), False, None),
    ("out-local storage of B[i] = 2 B[i] - A[j]", 0, "m", "(2 * {B}({i})) - {A}({j})", tile_i,
     krel.OutLocalStorage, "B", 1, plain(0, lambda m, i: m, lambda b, a, i, j: 2 * b - a[j]),
     lambda n, m: (n, m), False, None),
    ("in-local storage of A in B[i] += A[i] * j", 0, "m", "{B}({i}) + ({A}({i}) * {j})", tile_i,
     krel.InLocalStorage, "A", 1, plain(0, lambda m, i: m, lambda b, a, i, j: b + a[i] * j),
     lambda n, m: (n, n), False, None),
    ("local storage of B[i] += A[j], j tiled too", 0, "m", "{B}({i}) + {A}({j})", tile_i_and_j,
     krel.LocalStorage, "B", 2, plain(0, lambda m, i: m, lambda b, a, i, j: b + a[j]),
     lambda n, m: (n, m), False, None),
    ("local storage of B[i] += A[imod(j, 3)], i from 1, j below idiv(m, i)", 1, "idiv(m, {i})",
     "{B}({i}) + {A}(imod({j}, 3))", tile_i, krel.LocalStorage, "B", 1,
     plain(1, lambda m, i: m // i, lambda b, a, i, j: b + a[j % 3]), lambda n, m: (n, min(m, 3)), True,
     None),
    ("out-local storage of B[i] at the tile loop of j below idiv(m, i), i from 1", 1, "idiv(m, {i})",
     "{B}({i}) + {A}(imod({j}, 3))", tile_j, krel.OutLocalStorage, "B", 1,
     plain(1, lambda m, i: m // i, lambda b, a, i, j: b + a[j % 3]), lambda n, m: (n, min(m, 3)), False,
     None),
    ("local storage of B[i] at the tile loop of j below m", 0, "m", "{B}({i}) - {A}({j})", tile_j,
     krel.LocalStorage, "B", 1, plain(0, lambda m, i: m, lambda b, a, i, j: b - a[j]), lambda n, m: (n, m),
     False, None),
    ("local storage of B[i] += A[j] where i < m", 0, "m", "{B}({i}) + {A}({j})", tile_i, krel.LocalStorage,
     "B", 1, branched(lambda i, m: i < m, lambda i, m: i, lambda b, a, i, j: b + a[j]),
     lambda n, m: (min(n, m), m), False, BELOW_M),
    ("out-local storage of B[i] = 2 B[i] - A[j] where i < m", 0, "m", "(2 * {B}({i})) - {A}({j})", tile_i,
     krel.OutLocalStorage, "B", 1,
     branched(lambda i, m: i < m, lambda i, m: i, lambda b, a, i, j: 2 * b - a[j]),
     lambda n, m: (min(n, m), m), False, BELOW_M),
    ("in-local storage of A in B[i] += A[i] * j where i < m", 0, "m", "{B}({i}) + ({A}({i}) * {j})", tile_i,
     krel.InLocalStorage, "A", 1,
     branched(lambda i, m: i < m, lambda i, m: i, lambda b, a, i, j: b + a[i] * j),
     lambda n, m: (min(n, m), min(n, m)), False, BELOW_M),
    ("local storage of B[i - m] += A[j] where i >= m", 0, "m", "{B}({i} - m) + {A}({j})", tile_i,
     krel.LocalStorage, "B", 1,
     branched(lambda i, m: i >= m, lambda i, m: i - m, lambda b, a, i, j: b + a[j]),
     lambda n, m: (max(n - m, 0), m), False, FROM_M),
    ("out-local storage of B[i - m] = 2 B[i - m] - A[j] where i >= m", 0, "m",
     "(2 * {B}({i} - m)) - {A}({j})", tile_i, krel.OutLocalStorage, "B", 1,
     branched(lambda i, m: i >= m, lambda i, m: i - m, lambda b, a, i, j: 2 * b - a[j]),
     lambda n, m: (max(n - m, 0), m), False, FROM_M),
    ("local storage of B[i - m] += A[j] where i == m", 0, "m", "{B}({i} - m) + {A}({j})", tile_i,
     krel.LocalStorage, "B", 1,
     branched(lambda i, m: i == m, lambda i, m: i - m, lambda b, a, i, j: b + a[j]),
     lambda n, m: (1 if m < n else 0, m), False, AT_M),
    ("out-local storage of B[i] = 2 B[i] - A[j] where i <= m - 1", 0, "m", "(2 * {B}({i})) - {A}({j})",
     tile_i, krel.OutLocalStorage, "B", 1,
     branched(lambda i, m: i <= m - 1, lambda i, m: i, lambda b, a, i, j: 2 * b - a[j]),
     lambda n, m: (min(n, m), m), False, TO_M_LESS_1),
    ("local storage of B[i - m] += A[j] where i > m - 1", 0, "m", "{B}({i} - m) + {A}({j})", tile_i,
     krel.LocalStorage, "B", 1,
     branched(lambda i, m: i > m - 1, lambda i, m: i - m, lambda b, a, i, j: b + a[j]),
     lambda n, m: (max(n - m, 0), m), False, PAST_M_LESS_1),
    ("local storage of B[i] += A[j] where imod(i, 2) == 0, which bounds no index", 0, "m",
     "{B}({i}) + {A}({j})", tile_i, krel.LocalStorage, "B", 1,
     branched(lambda i, m: i % 2 == 0, lambda i, m: i, lambda b, a, i, j: b + a[j]),
     lambda n, m: (n, m), False, EVEN),
]


def names(k):
    return {"B": f"B{k}", "A": f"A{k}", "i": f"i{k}", "j": f"j{k}"}


def build():
    b = krel.StructuredKRELBuilder("staged_tiles_of_empty_loops")
    b.add_container("n", INT64, True)
    b.add_container("m", INT64, True)
    for k in range(len(NESTS)):
        for container in ("B", "A"):
            b.add_container(names(k)[container], ARRAY, True)
        b.add_container(f"i{k}", INT64)
        b.add_container(f"j{k}", INT64)
    for k, (_, start, bound, assignment, *_, branch) in enumerate(NESTS):
        b.begin_for(f"i{k}", str(start), "n", "1")
        b.begin_for(f"j{k}", "0", bound.format(**names(k)), "1")
        if branch is None:
            b.add_assignment(f"B{k}(i{k})", assignment.format(**names(k)))
        else:
            condition, target, _ = branch
            b.begin_if(condition.format(**names(k)))
            b.add_assignment(target.format(**names(k)), assignment.format(**names(k)))
            b.end_if()
        b.end_for()
        b.end_for()
    program = b.move()
    program.validate()
    return program


def record_history(program):
    """The tilings and stagings of every nest as a recorded history, and the descriptions of the stagings
    that were refused, with the refusals' messages."""
    b, am = krel.StructuredKRELBuilder(program), krel.AnalysisManager(program)
    recorder = krel.Recorder()

    def record(transformation):
        assert recorder.apply(transformation, b, am), transformation
        return transformation

    def loops(var):
        return am.loop_analysis().find_loop_by_indvar(var)

    refused = []
    for k, (name, _, _, _, tiling, staging, container, depth, _, _, refuse, _) in enumerate(NESTS):
        loop = tiling(record, loops, k)
        staged = staging(loop, access_node(loop, depth, names(k)[container]))
        applicable = staged.can_be_applied(b, am)
        assert applicable != refuse, name
        if applicable:
            record(staged)
        else:
            refused.append(json.loads(staged.to_json()))
    return json.loads(recorder.history), refused


def run_in_child(entry, n, m, seed):
    """Calls the entry on fresh arrays that end at a guard page, in a child process: its exit status is 0
    when every output matches NumPy, 1 on a wrong element, a signal on a fault. At m = 0 each nest's
    arrays are empty: the program touches none of their elements."""
    def check():
        rng = np.random.default_rng(seed)
        arguments, wanted = [n, m], []
        for _, _, _, _, _, _, _, _, compute, lengths, _, branch in NESTS:
            b_length, a_length = lengths(n, m) if m > 0 else (0, 0)
            side = "after" if branch is None else branch[2]
            b, a = (guarded(rng.integers(-9, 9, size=length), side) for length in (b_length, a_length))
            arguments += [b, a]
            wanted.append((b, compute(n, m, np.array(a), np.array(b))))
        entry(*arguments)
        return all(np.array_equal(got, want) for got, want in wanted)
    return status_in_child(check)


@pytest.mark.parametrize("target", ["sequential", "openmp"])
def test_staged_tiles_touch_only_what_the_loops_reach(tmp_path, target):
    history, refused = record_history(build())
    replayed = build()
    krel.Replayer().apply(krel.StructuredKRELBuilder(replayed), krel.AnalysisManager(replayed),
                          json.dumps(history))
    replayed.validate()
    with LoadedLibrary(replayed._compile(str(tmp_path / target), target)) as library:
        entry = library.entry(replayed)
        failed = {(n, m): run_in_child(entry, n, m, seed)
                  for seed, (n, m) in enumerate([(N, 0), (1, 0), (N, 5), (N, 1), (3, 7)])}
    assert {case: status for case, status in failed.items() if status} == {}

    # A history that holds the refused staging names why when it is replayed.
    for description in refused:
        again = build()
        with pytest.raises(krel.InvalidTransformationException,
                           match="LocalStorage cannot be applied. The loop over .* may run in some "
                                 "iterations of the staged loop and not in others: .*reads i4, an index "
                                 "of the nest"):
            krel.Replayer().apply(krel.StructuredKRELBuilder(again), krel.AnalysisManager(again),
                                  json.dumps(history + [description]))


def declared(name, sizes, arrays, indices):
    """A builder with the Int64 arguments, the Int64 array arguments and the Int64 locals."""
    b = krel.StructuredKRELBuilder(name)
    for names, kind, argument in ((sizes, INT64, True), (arrays, ARRAY, True), (indices, INT64, False)):
        for container in names:
            b.add_container(container, kind, argument)
    return b


def test_a_loop_beside_the_accesses_that_may_not_run_leaves_the_tile_staged():
    """Only the loops around the staged container's accesses guard its copies: a loop beside them over
    k < idiv(m, i), which runs in some iterations of i and not in others, writes only C."""
    b = declared("beside", ("n", "m"), ("A", "B", "C"), ("i", "j", "k"))
    b.begin_for("i", "1", "n", "1")
    b.begin_for("k", "0", "idiv(m, i)", "1")
    b.add_assignment("C(k)", "C(k) + i")
    b.end_for()
    b.begin_for("j", "0", "m", "1")
    b.add_assignment("B(i)", "B(i) + A(j)")
    b.end_for()
    b.end_for()
    program = b.move()
    program.validate()
    builder, am = krel.StructuredKRELBuilder(program), krel.AnalysisManager(program)
    loop = krel.LoopTiling(am.loop_analysis().find_loop_by_indvar("i"), 4)
    assert loop.try_apply(builder, am)
    staged = loop.inner_loop
    node = next(node for node in staged.body.child(1).body.child(0).dataflow.data_nodes if node.data == "B")
    for staging in (krel.LocalStorage, krel.OutLocalStorage):
        assert staging(staged, node).can_be_applied(builder, am), staging


def two_sites_and_a_branch():
    """B1[i] gains A1[j] for j < m and loses A1[k] for k < p: two inner loops, either of which may run
    alone; B2[u] gains 1 under a branch on p > 0."""
    b = declared("two_sites", ("n", "m", "p"), ("A1", "B1", "B2"), ("i", "j", "k", "u"))
    b.begin_for("i", "0", "n", "1")
    b.begin_for("j", "0", "m", "1")
    b.add_assignment("B1(i)", "B1(i) + A1(j)")
    b.end_for()
    b.begin_for("k", "0", "p", "1")
    b.add_assignment("B1(i)", "B1(i) - A1(k)")
    b.end_for()
    b.end_for()
    b.begin_for("u", "0", "n", "1")
    b.begin_if("p > 0")
    b.add_assignment("B2(u)", "B2(u) + 1")
    b.end_if()
    b.end_for()
    program = b.move()
    program.validate()
    return program


def staged_at_the_tiles(program):
    """Both nests tiled by 4 and the B1 and B2 tiles staged at the tiles' loops, as a recorded history."""
    builder, am = krel.StructuredKRELBuilder(program), krel.AnalysisManager(program)
    recorder = krel.Recorder()
    for index, container, first_block in (("i", "B1", lambda loop: loop.body.child(0).body.child(0)),
                                          ("u", "B2", lambda loop: loop.body.child(0).case(0).child(0))):
        tiling = krel.LoopTiling(am.loop_analysis().find_loop_by_indvar(index), 4)
        assert recorder.apply(tiling, builder, am)
        loop = tiling.inner_loop
        node = next(node for node in first_block(loop).dataflow.data_nodes if node.data == container)
        assert recorder.apply(krel.LocalStorage(loop, node), builder, am), container
    return recorder.history


def test_copies_run_where_any_of_the_accesses_run(tmp_path):
    """The copies of B1 run when either inner loop does, those of B2 only where its branch lets the
    accesses run; the arrays hold only what the program touches, before a guard page."""
    replayed = two_sites_and_a_branch()
    krel.Replayer().apply(krel.StructuredKRELBuilder(replayed), krel.AnalysisManager(replayed),
                          staged_at_the_tiles(two_sites_and_a_branch()))
    replayed.validate()

    def call(entry, n, m, p, seed):
        rng = np.random.default_rng(seed)
        a = guarded(rng.integers(-9, 9, size=max(m, p)))
        b1 = guarded(rng.integers(-9, 9, size=n if m + p > 0 else 0))
        b2 = guarded(rng.integers(-9, 9, size=n if p > 0 else 0))
        want1 = np.array(b1) + (np.array(a)[:m].sum() - np.array(a)[:p].sum()) if m + p > 0 else np.array(b1)
        want2 = np.array(b2) + 1
        entry(n, m, p, a, b1, b2)
        return np.array_equal(b1, want1) and np.array_equal(b2, want2)

    with LoadedLibrary(replayed._compile(str(tmp_path / "two_sites"), "sequential")) as library:
        entry = library.entry(replayed)
        failed = {case: status_in_child(lambda: call(entry, *case, seed))
                  for seed, case in enumerate([(N, 0, 0), (N, 3, 0), (N, 0, 2), (N, 3, 2), (1, 0, 1)])}
    assert {case: status for case, status in failed.items() if status} == {}


def padded_window(write, read):
    """for o < 8: for k < 3: if 0 <= o + k - 1 < 8: B[write] += A[read]: a window of three with one
    element of padding on either side, as a front end lowers a padded 1-D convolution or pooling. The
    branch keeps the accesses inside arrays of 8 elements; the loops' ranges alone reach from -1 to 8."""
    b = declared("padded", (), ("A", "B"), ("o", "k"))
    b.begin_for("o", "0", "8", "1")
    b.begin_for("k", "0", "3", "1")
    b.begin_if("0 <= o + k - 1 && o + k - 1 < 8")
    b.add_assignment(f"B({write})", f"B({write}) + A({read})")
    b.end_if()
    b.end_for()
    b.end_for()
    program = b.move()
    program.validate()
    return program


@pytest.mark.parametrize("staging, container, write, read", [
    (krel.InLocalStorage, "A", "o", "o + k - 1"),
    (krel.LocalStorage, "A", "o", "o + k - 1"),
    (krel.OutLocalStorage, "B", "o + k - 1", "o"),
    (krel.LocalStorage, "B", "o + k - 1", "o"),
])
def test_a_padding_branch_on_a_sum_of_indices_refuses_the_staging(staging, container, write, read):
    """A tile of the window's padded array staged at the tile loop of o would copy A[-1] and A[n] (or write
    B back there): the branch bounds o + k, which no copy follows, so the staging is refused and its
    replay says why."""
    program = padded_window(write, read)
    builder, am = krel.StructuredKRELBuilder(program), krel.AnalysisManager(program)
    recorder = krel.Recorder()
    tiling = krel.LoopTiling(am.loop_analysis().find_loop_by_indvar("o"), 4)
    assert recorder.apply(tiling, builder, am)
    loop = tiling.inner_loop
    block = loop.body.child(0).body.child(0).case(0).child(0)
    staged = staging(loop, next(node for node in block.dataflow.data_nodes if node.data == container))
    assert not staged.can_be_applied(builder, am)
    again = padded_window(write, read)
    with pytest.raises(krel.InvalidTransformationException,
                       match="cannot be applied. A branch on .* bounds the indices of the nest in a way the "
                             "copies cannot keep within"):
        krel.Replayer().apply(krel.StructuredKRELBuilder(again), krel.AnalysisManager(again),
                              json.dumps(json.loads(recorder.history) + [json.loads(staged.to_json())]))
