"""Replayed loop transformations on bodies that read their loop variables as data (a tasklet input that
reads i or j, not only a subscript): one program with a nest per transformation, replayed from a recorded
history, compiled before and after and run on the same arrays; every output must come out the same."""
import json

import numpy as np

from vexo import _krel as krel

from krel_testing.loaded_library import LoadedLibrary

INT64 = krel.Scalar(krel.PrimitiveType.Int64)
ARRAY = krel.Pointer(INT64)
W = 6
# N is no multiple of any tile below, so every remainder path runs.
N = 11

# (output, loop variables, builder steps) per nest; a step is ("for"|"map", var, init, end) or
# ("=", target, value). Each nest writes its own outputs; X is the one input.
NESTS = [
    # tiled
    (["O1"], [("for", "i1", "0", "N"), ("for", "j1", "0", str(W)),
              ("=", f"O1(i1 * {W} + j1)", f"((3 * i1) - j1) + X(i1 * {W} + j1)")]),
    # tiled on two levels
    (["O2"], [("for", "i2", "0", "N"), ("=", "O2(i2)", "X(i2) - (5 * i2)")]),
    # interchanged
    (["O3"], [("for", "i3", "0", "N"), ("for", "j3", "0", str(W)),
              ("=", f"O3(i3 * {W} + j3)", "i3 - (7 * j3)")]),
    # skewed by 1: the inner variable's values move by i
    (["O4"], [("for", "i4", "0", "N"), ("for", "j4", "0", "3"),
              ("=", "O4(3 * i4 + j4)", "(O4(3 * i4 + j4) + i4) - j4")]),
    # skewed by -2
    (["O5"], [("for", "i5", "0", "N"), ("for", "j5", "0", str(W)),
              ("=", f"O5(i5 * {W} + j5)", "(2 * j5) - i5")]),
    # split at 3
    (["O6"], [("for", "i6", "0", "N"), ("=", "O6(i6)", "(i6 * i6) + X(i6)")]),
    # shifted by its init
    (["O7"], [("for", "i7", "1", "N"), ("=", "O7(i7)", "i7 - X(i7)")]),
    # tiled, then the tile's loop peeled: its counter runs from 0 and the body reads counter + tile
    (["O8"], [("for", "i8", "0", "N"), ("=", "O8(i8)", "(4 * i8) + X(i8)")]),
    # inner loop unrolled
    (["O9"], [("for", "i9", "0", "N"), ("for", "j9", "0", "4"), ("=", f"O9(i9 * {W} + j9)", "(i9 * j9) + j9")]),
    # collapsed: both indices come back from the linear one
    (["O10"], [("map", "i10", "0", "N"), ("map", "j10", "0", str(W)),
               ("=", f"O10(i10 * {W} + j10)", "i10 - (3 * j10)")]),
    # distributed
    (["O11", "O12"], [("for", "i11", "0", "N"), ("=", "O11(i11)", "i11 + X(i11)"),
                      ("=", "O12(i11)", "(2 * O11(i11)) - i11")]),
    # vectorised
    (["O13"], [("map", "i13", "0", "N"), ("=", "O13(i13)", "(3 * i13) + X(i13)")]),
    # OpenMP
    (["O14"], [("map", "i14", "0", "N"), ("=", "O14(i14)", "i14 - X(i14)")]),
    # both tiled, then tile-fused
    (["O15", "O16"], [("map", "i15", "0", "N"), ("=", "O15(i15)", "X(i15) + i15"), ("end",),
                      ("map", "j15", "0", "N"), ("=", "O16(j15)", "O15(j15) * j15")]),
    # X's row staged for k17 (in-local storage)
    (["O17"], [("map", "i17", "0", "N"), ("for", "k17", "0", str(W)),
               ("=", f"O17(i17 * {W} + k17)", f"X(i17 * {W} + k17) + (i17 * k17)")]),
    # O18's row staged for k18 (out-local storage)
    (["O18"], [("map", "i18", "0", "N"), ("for", "k18", "0", str(W)),
               ("=", f"O18(i18 * {W} + k18)", f"(O18(i18 * {W} + k18) + k18) - i18")]),
    # O19's row staged for k19 (local storage)
    (["O19"], [("map", "i19", "0", "N"), ("for", "k19", "0", str(W)),
               ("=", f"O19(i19 * {W} + k19)", "(X(i19) * k19) + i19")]),
]
OUTPUTS = [name for outputs, _ in NESTS for name in outputs]


def build():
    b = krel.StructuredKRELBuilder("index_reads")
    b.add_container("N", INT64, True)
    b.add_container("X", ARRAY, True)
    for name in OUTPUTS:
        b.add_container(name, ARRAY, True)
    variables = sorted({step[1] for _, steps in NESTS for step in steps if step[0] in ("for", "map")})
    for var in variables:
        b.add_container(var, INT64)
    for _, steps in NESTS:
        open_loops = []
        for step in steps:
            if step[0] == "=":
                b.add_assignment(step[1], step[2])
            elif step[0] == "end":
                getattr(b, "end_" + open_loops.pop())()
            else:
                kind, var, init, end = step
                getattr(b, "begin_" + kind)(var, init, end, "1")
                open_loops.append(kind)
        while open_loops:
            getattr(b, "end_" + open_loops.pop())()
    program = b.move()
    program.validate()
    return program


def access_node(loop, container):
    """The access node of the container in the first block of the loop's body."""
    return next(node for node in loop.body.child(0).dataflow.data_nodes if node.data == container)


def described(name, loop, **parameters):
    """A description of a transformation the bindings have no class for, the loop as node "0"."""
    return {"transformation_type": name, "parameters": parameters, "subgraph": {"0": {"element_id": loop.element_id}}}


def record_history(program):
    """Every transformation applied to its nest of the program through a recorder; the ones without a
    class come last as hand-written descriptions of loops nothing before them changed."""
    b, am = krel.StructuredKRELBuilder(program), krel.AnalysisManager(program)

    def loop(var):
        return am.loop_analysis().find_loop_by_indvar(var)

    recorder = krel.Recorder()

    def record(transformation):
        assert recorder.apply(transformation, b, am), transformation
        return transformation

    record(krel.LoopTiling(loop("i1"), 4))
    record(krel.LoopInterchange(loop("i3"), loop("j3")))
    record(krel.LoopSkewing(loop("i4"), loop("j4"), 1))
    record(krel.LoopSkewing(loop("i5"), loop("j5"), -2))
    record(krel.LoopPeeling(record(krel.LoopTiling(loop("i8"), 4)).inner_loop))
    record(krel.UnrollTransform(loop("j9")))
    record(krel.MapCollapse(loop("i10"), 2))
    record(krel.LoopDistribute(loop("i11")))
    record(krel.VectorizeTransform(loop("i13")))
    record(krel.OMPTransform(loop("i14")))
    producer, consumer = record(krel.LoopTiling(loop("i15"), 4)), record(krel.LoopTiling(loop("j15"), 4))
    record(krel.TileFusion(producer.outer_loop, consumer.outer_loop))
    record(krel.InLocalStorage(loop("k17"), access_node(loop("k17"), "X")))
    record(krel.OutLocalStorage(loop("k18"), access_node(loop("k18"), "O18")))
    record(krel.LocalStorage(loop("k19"), access_node(loop("k19"), "O19")))
    return json.loads(recorder.history) + [
        described("MultiLevelTiling", loop("i2"), tile_size=4, tile_size_2=2),
        described("LoopSplit", loop("i6"), split_point="3"),
        described("LoopShift", loop("i7"), offset="1"),
    ]


def run(program, folder):
    x = np.arange(N * W, dtype=np.int64) * 13 % 29 - 9
    # Outputs start from a pattern, as some nests add to what they find.
    outputs = {name: np.arange(N * W, dtype=np.int64) * (k + 2) % 17 for k, name in enumerate(OUTPUTS)}
    with LoadedLibrary(program._compile(str(folder), "openmp")) as library:
        library.entry(program)(N, x, *(outputs[name] for name in OUTPUTS))
    return outputs


def test_every_replayed_loop_transformation_keeps_what_a_body_reading_its_variables_computes(tmp_path):
    history = record_history(build())
    replayed = build()
    krel.Replayer().apply(krel.StructuredKRELBuilder(replayed), krel.AnalysisManager(replayed), json.dumps(history))
    replayed.validate()
    before = build()
    assert replayed.to_json() != before.to_json()
    expected, got = run(before, tmp_path / "before"), run(replayed, tmp_path / "after")
    wrong = {name: int(np.count_nonzero(got[name] != expected[name])) for name in OUTPUTS}
    assert {name: count for name, count in wrong.items() if count} == {}
