"""The concrete transformation classes from Python: their constructors, properties, text forms and
registration; one program with a loop nest per class, transformed through them and compiled before and
after; and the nodes a transformation was built on, which another transformation or another program's
builder must not let it read once they are gone."""
import ctypes
import gc
import json
import re

import numpy as np
import pytest

from vexo import _krel as krel

from krel_testing.loaded_library import LoadedLibrary
from krel_testing.statements import add_statement

TF = krel.TaskletCode
INT64 = krel.Scalar(krel.PrimitiveType.Int64)
DOUBLE = krel.Scalar(krel.PrimitiveType.Double)
ARRAY = krel.Pointer(DOUBLE)
# Rows of WIDTH doubles: a nest over B[i, j] keeps both subscripts, which the dependence tests read.
WIDTH = 8
ROWS = krel.Pointer(krel.Array(DOUBLE, str(WIDTH)))

CLASSES = ["LoopTiling", "LoopInterchange", "LoopDistribute", "LoopSkewing", "OutLocalStorage", "MapCollapse",
           "MapFusion", "TileFusion", "LoopPeeling", "VectorizeTransform", "UnrollTransform", "OMPTransform",
           "InLocalStorage", "LocalStorage"]
# Registration order: the GPU offload classes (tests/python/test_gpu_transformations.py) stand after
# TileFusion.
REGISTERED = CLASSES[:8] + ["CUDATransform", "CUDAParallelizeNestedMap", "CUDAOffloadTransform",
                            "CUDAOffloadNestedLoop"] + CLASSES[8:]


class Small:
    """map i < N { for j < 8 { B[i, j] = B[i, j] + B[i, j] } }; reduce k < N (s += A[k]); map m < N {}
    (empty), built and held open by its builder; the loops and one access node as views."""

    def __init__(self, name="small"):
        b = krel.StructuredKRELBuilder(name)
        for container, type_ in [("N", INT64), ("A", ARRAY), ("B", ROWS), ("s", DOUBLE)]:
            b.add_container(container, type_, True)
        for container in ("i", "j", "k", "m"):
            b.add_container(container, INT64)
        self.map = b.begin_map("i", "0", "N", "1")
        self.for_ = b.begin_for("j", "0", str(WIDTH), "1")
        add_statement(b, TF.fp_add, [("B", "i, j"), ("B", "i, j")], "B", "i, j")
        b.end_for()
        b.end_map()
        self.reduce = b.begin_reduce("k", "0", "N", "1", [("add", "s")])
        block = b.add_block()
        tasklet = b.add_tasklet(block, TF.fp_add, ["_in0", "_in1"], ["_out"])
        self.access = b.add_access(block, "A")
        b.add_memlet(block, self.access, "void", tasklet, "_in0", "k")
        b.add_memlet(block, b.add_access(block, "s"), "void", tasklet, "_in1", "")
        b.add_memlet(block, tasklet, "_out", b.add_access(block, "s"), "void", "")
        b.end_reduce()
        self.empty = b.begin_map("m", "0", "N", "1")
        b.end_map()
        self.builder = b
        self.manager = krel.AnalysisManager(b)


@pytest.fixture
def small():
    return Small()


# (class, arguments by position, arguments by keyword) of constructions that must succeed.
def accepted(s):
    return [
        ("LoopTiling", (s.map, 4), {"loop": s.map, "tile_size": 4}),
        ("LoopTiling", (s.for_, 0), {"loop": s.reduce, "tile_size": 2**64 - 1}),
        ("LoopInterchange", (s.map, s.for_), {"outer_loop": s.map, "inner_loop": s.for_}),
        ("LoopDistribute", (s.map,), {"loop": s.reduce}),
        ("LoopSkewing", (s.map, s.for_), {"outer_loop": s.map, "inner_loop": s.for_, "skew_factor": -3}),
        ("LoopSkewing", (s.map, s.for_, 2**31 - 1), {"outer_loop": s.map, "inner_loop": s.for_}),
        ("MapCollapse", (s.map, 2), {"loop": s.empty, "count": 1}),
        ("MapFusion", (s.map, s.reduce), {"first_map": s.map, "second_loop": s.for_}),
        ("TileFusion", (s.map, s.empty), {"first_map": s.map, "second_map": s.map}),
        ("LoopPeeling", (s.for_,), {"loop": s.map, "predicate": True}),
        ("VectorizeTransform", (s.for_,), {"loop": s.reduce}),
        ("UnrollTransform", (s.for_,), {"loop": s.map}),
        ("OMPTransform", (s.map,), {"loop": s.empty}),
        ("OutLocalStorage", (s.reduce, s.access), {"loop": s.map, "access_node": s.access}),
        ("InLocalStorage", (s.reduce, s.access), {"loop": s.reduce, "access_node": s.access}),
        ("InLocalStorage", (s.reduce, s.access, "NV_Shared"),
         {"loop": s.for_, "access_node": s.access, "storage_type": "CPU_Stack"}),
        ("LocalStorage", (s.reduce, s.access), {"loop": s.map, "access_node": s.access}),
    ]


def test_constructors_accept_their_arguments_by_position_and_by_keyword(small):
    for name, positional, keywords in accepted(small):
        kind = getattr(krel, name)
        for made in (kind(*positional), kind(**keywords)):
            assert type(made) is kind
            assert isinstance(made, krel.Transformation)
            assert made.name == name
            assert repr(made) == f"<{name} name='{name}'>"


def refused(s):
    return [
        ("LoopTiling", (s.map, -1)), ("LoopTiling", (s.map, 2**64)), ("LoopTiling", (s.map, 4.0)),
        ("LoopTiling", (s.map,)), ("LoopTiling", (None, 4)), ("LoopTiling", (s.access, 4)),
        ("LoopTiling", (s.builder, 4)),
        ("LoopInterchange", (s.map, None)), ("LoopInterchange", (s.map,)),
        ("LoopDistribute", (None,)), ("LoopDistribute", (s.access,)),
        ("LoopSkewing", (s.map, s.for_, 2**31)), ("LoopSkewing", (s.map, s.for_, -2**31 - 1)),
        ("LoopSkewing", (s.map, s.for_, 1.5)),
        # A Map argument refuses the other loops.
        ("MapCollapse", (s.for_, 2)), ("MapCollapse", (s.reduce, 2)), ("MapCollapse", (s.map, -2)),
        ("MapFusion", (s.for_, s.map)), ("MapFusion", (s.map, s.access)),
        ("TileFusion", (s.map, s.for_)), ("TileFusion", (s.reduce, s.map)),
        ("LoopPeeling", (s.map, None)), ("LoopPeeling", (s.map, 1)),
        ("VectorizeTransform", (None,)), ("UnrollTransform", (s.access,)),
        ("OMPTransform", (s.for_,)), ("OMPTransform", (s.reduce,)),
        ("OutLocalStorage", (s.map, s.map)), ("OutLocalStorage", (s.access, s.access)),
        ("OutLocalStorage", (s.map, None)), ("OutLocalStorage", (s.map, s.access, "CPU_Stack")),
        ("InLocalStorage", (s.map, s.access, None)), ("InLocalStorage", (s.map, s.access, 3)),
        ("InLocalStorage", (s.map,)),
        ("LocalStorage", (s.map, s.for_)), ("LocalStorage", (None, s.access)), ("LocalStorage", (s.map,)),
    ]


def test_constructors_refuse_wrong_types_ranges_and_none_with_type_error(small, capfd):
    capfd.readouterr()
    for name, arguments in refused(small):
        with pytest.raises(TypeError, match="incompatible constructor arguments"):
            getattr(krel, name)(*arguments)
    with pytest.raises(TypeError):
        krel.LoopTiling(loop=small.map, size=4)
    # Refused by the bindings before anything native runs: nothing reaches the module's logger.
    assert "Uncaught exception" not in capfd.readouterr().err


def test_the_storage_types_of_staged_tiles(small):
    def storage(transformation):
        return json.loads(transformation.to_json())["parameters"]["storage_type"]["value"]

    assert storage(krel.InLocalStorage(small.reduce, small.access)) == "CPU_Stack"
    assert storage(krel.InLocalStorage(small.reduce, small.access, "NV_Shared")) == "NV_Shared"
    assert storage(krel.OutLocalStorage(small.reduce, small.access)) == "CPU_Stack"
    # Only the two texts, whole and in this case.
    for text in ("nv_shared", "", "CPU_Heap", "CPU_Stack "):
        with pytest.raises(ValueError, match=f"^Unsupported storage_type: {re.escape(text)}$"):
            krel.InLocalStorage(small.reduce, small.access, text)


def test_distributing_a_loop_with_an_empty_body_raises_index_error(small):
    with pytest.raises(IndexError, match="range"):
        krel.LoopDistribute(small.empty)


def test_properties_before_apply(small):
    tiling = krel.LoopTiling(small.map, 4)
    for prop in ("inner_loop", "outer_loop"):
        with pytest.raises(RuntimeError, match=r"^Accessing tiled loop before their creation\.$"):
            getattr(tiling, prop)
    collapse = krel.MapCollapse(small.map, 2)
    assert type(collapse.collapsed_loop) is krel.Map
    assert collapse.collapsed_loop.element_id == small.map.element_id
    fusion = krel.TileFusion(small.map, small.empty)
    with pytest.raises(krel.InvalidTransformationException, match=r"^Accessing fused loop before apply\.$"):
        fusion.fused_loop
    assert fusion.radius == 0
    staged = krel.LocalStorage(small.reduce, small.access)
    assert staged.local_container == ""
    # Read-only: none can be set.
    for transformation, prop in [(tiling, "inner_loop"), (tiling, "outer_loop"), (collapse, "collapsed_loop"),
                                 (fusion, "fused_loop"), (fusion, "radius"), (staged, "local_container")]:
        with pytest.raises(AttributeError):
            setattr(transformation, prop, None)


def test_properties_after_apply_are_views_of_the_most_derived_class(small):
    b, am = small.builder, small.manager
    tiling = krel.LoopTiling(small.map, 4)
    tiling.apply(b, am)
    assert type(tiling.outer_loop) is krel.Map
    assert type(tiling.inner_loop) is krel.Map
    assert tiling.inner_loop.element_id == small.map.element_id
    assert tiling.outer_loop.body.child(0).element_id == small.map.element_id
    inner_tiling = krel.LoopTiling(small.for_, 2)
    inner_tiling.apply(b, am)
    assert type(inner_tiling.outer_loop) is krel.For


def test_registration_order_reprs_and_docstrings():
    assert [kind.__name__ for kind in krel.Transformation.__subclasses__()] == REGISTERED
    for name in REGISTERED:
        kind = getattr(krel, name)
        assert kind.__bases__ == (krel.Transformation,)
        assert getattr(krel, name).__module__ == krel.Transformation.__module__
    first_lines = {
        "LoopTiling": "Create a loop tiling transformation.",
        "LoopInterchange": "Create a loop interchange transformation.",
        "LoopDistribute": "Create a loop distribution transformation.",
        "LoopSkewing": "Create a loop skewing transformation.",
        "MapCollapse": "Create a map collapse transformation.",
        "MapFusion": "Create a map fusion transformation.",
        "TileFusion": "Create a tile fusion transformation.",
        "LoopPeeling": "Create a loop peeling transformation.",
        "VectorizeTransform": "Create a vectorize transformation.",
        "UnrollTransform": "Create an unroll transformation.",
        "OMPTransform": "Create an OpenMP transformation.",
        "OutLocalStorage": "Create an out-of-loop local storage transformation.",
        "InLocalStorage": "Create an in-local-storage transformation (stage a read tile).",
        "LocalStorage": "Create a local-storage transformation.",
    }
    for name, line in first_lines.items():
        # pybind11 puts the signature first; the docstring follows after a blank line.
        doc = getattr(krel, name).__init__.__doc__
        assert doc.split("\n\n", 1)[1].splitlines()[0] == line, name
        assert doc.count("__init__(") == 1, name
    assert "    skew_factor: The skewing factor (default: 1)" in krel.LoopSkewing.__init__.__doc__
    assert "skew_factor: int = 1" in krel.LoopSkewing.__init__.__doc__
    assert "predicate: bool = False" in krel.LoopPeeling.__init__.__doc__
    assert "loop: vexo._krel.Map" in krel.OMPTransform.__init__.__doc__
    assert "loop: vexo._krel.StructuredLoop" in krel.VectorizeTransform.__init__.__doc__
    assert "access_node: vexo._krel.AccessNode, storage_type: str = 'CPU_Stack'" in krel.InLocalStorage.__init__.__doc__
    docs = {("LoopTiling", "inner_loop"): "Get the inner (tiled) loop after apply",
            ("LoopTiling", "outer_loop"): "Get the outer (tile) loop after apply",
            ("MapCollapse", "collapsed_loop"): "Get the collapsed map after apply",
            ("TileFusion", "fused_loop"): "Get the fused loop after apply",
            ("TileFusion", "radius"): "Get the computed radius",
            ("LocalStorage", "local_container"): "Name of the created local buffer (valid after apply())"}
    for (name, prop), doc in docs.items():
        assert getattr(getattr(krel, name), prop).__doc__ == doc


# ---- One program, one nest per class ----

# The program's arrays after the inputs N, A and B: (name, type, its value computed by NumPy).
OUTPUTS = [
    ("T1", ARRAY, lambda A, B: A + A),
    ("T2", ROWS, lambda A, B: B * A[:, None]),
    ("X3", ARRAY, lambda A, B: A + A),
    ("Y3", ARRAY, lambda A, B: (A + A) * A),
    ("T4", ROWS, lambda A, B: B + A[:, None]),
    ("T5", ROWS, lambda A, B: B * B),
    ("E6", ARRAY, lambda A, B: A * A),
    ("F6", ARRAY, lambda A, B: A * A + A),
    ("P7", ARRAY, lambda A, B: A + A),
    ("Q7", ARRAY, lambda A, B: (A + A) * A),
    ("T8", ARRAY, lambda A, B: A * A),
    ("T9", ARRAY, lambda A, B: A * A),
    ("T10", ROWS, lambda A, B: B + B),
    ("T11", ARRAY, lambda A, B: A + A),
    ("T12", ROWS, lambda A, B: B + B),
    ("T13", ROWS, lambda A, B: B * B),
    ("T14", ROWS, lambda A, B: B * A[:, None]),
]


def classes_program():
    """One nest per class, each over its own loop variables and arrays:
    1 map i1: T1 = A + A                      (tiling)
    2 for i2, for j2: T2 = B * A[i2]          (interchange)
    3 for i3: X3 = A + A; Y3 = X3 * A         (distribution)
    4 for i4, for j4: T4 = B + A[i4]          (skewing)
    5 map i5, map j5: T5 = B * B              (collapse)
    6 map i6: E6 = A * A; map k6: F6 = E6 + A (map fusion)
    7 map i7: P7 = A + A; map j7: Q7 = P7 * A (both tiled, then tile fusion)
    8 for i8: T8 = A * A                      (tiled, then the tile's loop peeled)
    9 map i9: T9 = A * A                      (vectorised)
    10 map i10, for k10 < 8: T10 = B + B      (k10 unrolled)
    11 map i11: T11 = A + A                   (OpenMP)
    12 map i12, for k12 < 8: T12 = B + B      (B's row staged for k12: in-local storage)
    13 map i13, for k13 < 8: T13 = B * B      (T13's row staged for k13: out-local storage)
    14 map i14, for k14 < 8: T14 = B * A[i14] (T14's row staged for k14: local storage)"""
    b = krel.StructuredKRELBuilder("classes")
    for name, type_ in [("N", INT64), ("A", ARRAY), ("B", ROWS)] + [(name, type_) for name, type_, _ in OUTPUTS]:
        b.add_container(name, type_, True)
    for var in ("i1 i2 j2 i3 i4 j4 i5 j5 i6 k6 i7 j7 i8 i9 i10 k10 i11 i12 k12 i13 k13 i14 k14").split():
        b.add_container(var, INT64)

    def loop(kind, var, end="N"):
        return getattr(b, "begin_" + kind)(var, "0", end, "1")

    loop("map", "i1"), add_statement(b, TF.fp_add, [("A", "i1"), ("A", "i1")], "T1", "i1"), b.end_map()
    loop("for", "i2"), loop("for", "j2", str(WIDTH))
    add_statement(b, TF.fp_mul, [("B", "i2, j2"), ("A", "i2")], "T2", "i2, j2")
    b.end_for(), b.end_for()
    loop("for", "i3")
    add_statement(b, TF.fp_add, [("A", "i3"), ("A", "i3")], "X3", "i3")
    add_statement(b, TF.fp_mul, [("X3", "i3"), ("A", "i3")], "Y3", "i3")
    b.end_for()
    loop("for", "i4"), loop("for", "j4", str(WIDTH))
    add_statement(b, TF.fp_add, [("B", "i4, j4"), ("A", "i4")], "T4", "i4, j4")
    b.end_for(), b.end_for()
    loop("map", "i5"), loop("map", "j5", str(WIDTH))
    add_statement(b, TF.fp_mul, [("B", "i5, j5"), ("B", "i5, j5")], "T5", "i5, j5")
    b.end_map(), b.end_map()
    loop("map", "i6"), add_statement(b, TF.fp_mul, [("A", "i6"), ("A", "i6")], "E6", "i6"), b.end_map()
    loop("map", "k6"), add_statement(b, TF.fp_add, [("E6", "k6"), ("A", "k6")], "F6", "k6"), b.end_map()
    loop("map", "i7"), add_statement(b, TF.fp_add, [("A", "i7"), ("A", "i7")], "P7", "i7"), b.end_map()
    loop("map", "j7"), add_statement(b, TF.fp_mul, [("P7", "j7"), ("A", "j7")], "Q7", "j7"), b.end_map()
    loop("for", "i8"), add_statement(b, TF.fp_mul, [("A", "i8"), ("A", "i8")], "T8", "i8"), b.end_for()
    loop("map", "i9"), add_statement(b, TF.fp_mul, [("A", "i9"), ("A", "i9")], "T9", "i9"), b.end_map()
    loop("map", "i10"), loop("for", "k10", str(WIDTH))
    add_statement(b, TF.fp_add, [("B", "i10, k10"), ("B", "i10, k10")], "T10", "i10, k10")
    b.end_for(), b.end_map()
    loop("map", "i11"), add_statement(b, TF.fp_add, [("A", "i11"), ("A", "i11")], "T11", "i11"), b.end_map()
    for nest, code, out in (("12", TF.fp_add, "T12"), ("13", TF.fp_mul, "T13")):
        loop("map", "i" + nest), loop("for", "k" + nest, str(WIDTH))
        at = f"i{nest}, k{nest}"
        add_statement(b, code, [("B", at), ("B", at)], out, at)
        b.end_for(), b.end_map()
    loop("map", "i14"), loop("for", "k14", str(WIDTH))
    add_statement(b, TF.fp_mul, [("B", "i14, k14"), ("A", "i14")], "T14", "i14, k14")
    b.end_for(), b.end_map()
    return b.move()


def access_node(loop, container):
    """The access node of the container in the first block of the loop's body."""
    return next(node for node in loop.body.child(0).dataflow.data_nodes if node.data == container)


def run_and_compare(program, folder):
    """Compiles the program for "openmp", runs it on N = 37 (no multiple of the tiles) and compares
    every output with NumPy; NaN-filled outputs show an element never written."""
    rng = np.random.default_rng(3)
    n = 37
    A, B = rng.uniform(-2.0, 2.0, n), rng.uniform(-2.0, 2.0, (n, WIDTH))
    outputs = [np.full((n,) if type_ is ARRAY else (n, WIDTH), np.nan) for _, type_, _ in OUTPUTS]
    array = np.ctypeslib.ndpointer(np.float64, flags="C_CONTIGUOUS")
    with LoadedLibrary(program._compile(str(folder), "openmp")) as library:
        # Rows of WIDTH doubles are pointers to arrays, which the entry's checks do not take.
        library.function(program.name, [ctypes.c_int64] + [array] * (2 + len(OUTPUTS)))(n, A, B, *outputs)
    for (name, _, expected), got in zip(OUTPUTS, outputs):
        np.testing.assert_allclose(got, expected(A, B), rtol=1e-14, atol=0, err_msg=name)


def refusals(loop):
    """Transformations the program's nests refuse: (transformation, why)."""
    return [
        (krel.LoopTiling(loop("i1"), 1), "a tile of one"),
        (krel.LoopTiling(loop("i1"), 0), "a tile of zero, which applied untested would never end"),
        (krel.MapCollapse(loop("i5"), 1), "a collapse of one map"),
        (krel.MapCollapse(loop("i1"), 2), "a collapse of a map without an inner map"),
        (krel.VectorizeTransform(loop("i8")), "a For"),
        (krel.UnrollTransform(loop("i1")), "a trip count that is no constant"),
        (krel.LoopSkewing(loop("i2"), loop("j2"), 0), "a skew factor of 0"),
        (krel.TileFusion(loop("i7"), loop("j7")), "maps that are not tiled"),
        (krel.MapFusion(loop("i9"), loop("i11")), "loops that share nothing"),
        (krel.LoopPeeling(loop("i8")), "a loop with one bound"),
        (krel.InLocalStorage(loop("k13"), access_node(loop("k13"), "T13")), "a container the loop writes"),
        (krel.OutLocalStorage(loop("k12"), access_node(loop("k12"), "B")), "a container the loop only reads"),
        (krel.LocalStorage(loop("i3"), access_node(loop("i3"), "X3")), "a tile without constant extents"),
    ]


def apply_sequence(program):
    """Map fusion straight (the replay table has no row for it), then every other class through a
    recorder; returns the recorder and the applied transformations by class name."""
    b, am = krel.StructuredKRELBuilder(program), krel.AnalysisManager(program)

    def loop(var):
        return am.loop_analysis().find_loop_by_indvar(var)

    fusion = krel.MapFusion(loop("i6"), loop("k6"))
    fusion.apply(b, am)
    recorder = krel.Recorder()
    applied = {"MapFusion": fusion}

    def record(transformation):
        assert recorder.apply(transformation, b, am), transformation
        applied.setdefault(transformation.name, transformation)
        return transformation

    record(krel.LoopTiling(loop("i1"), 4))
    record(krel.LoopInterchange(loop("i2"), loop("j2")))
    record(krel.LoopDistribute(loop("i3")))
    record(krel.LoopSkewing(loop("i4"), loop("j4")))
    record(krel.MapCollapse(loop("i5"), 2))
    producer, consumer = record(krel.LoopTiling(loop("i7"), 4)), record(krel.LoopTiling(loop("j7"), 4))
    record(krel.TileFusion(producer.outer_loop, consumer.outer_loop))
    record(krel.LoopPeeling(record(krel.LoopTiling(loop("i8"), 4)).inner_loop))
    record(krel.VectorizeTransform(loop("i9")))
    record(krel.UnrollTransform(loop("k10")))
    record(krel.OMPTransform(loop("i11")))
    record(krel.InLocalStorage(loop("k12"), access_node(loop("k12"), "B")))
    record(krel.OutLocalStorage(loop("k13"), access_node(loop("k13"), "T13")))
    record(krel.LocalStorage(loop("k14"), access_node(loop("k14"), "T14")))
    return recorder, applied


def test_every_class_rewrites_its_nest_and_the_program_computes_the_same(tmp_path):
    program = classes_program()
    program.validate()
    run_and_compare(program, tmp_path / "before")

    before = program.to_json()
    b, am = krel.StructuredKRELBuilder(program), krel.AnalysisManager(program)
    skipping = krel.Recorder()
    for transformation, why in refusals(lambda var: am.loop_analysis().find_loop_by_indvar(var)):
        assert not transformation.can_be_applied(b, am), why
        assert not transformation.try_apply(b, am), why
        assert not skipping.apply(transformation, b, am, True), why
        name = transformation.name
        with pytest.raises(krel.InvalidTransformationException, match=rf"^Transformation {name} cannot be applied\.$"):
            transformation.apply(b, am)
        with pytest.raises(krel.InvalidTransformationException, match=rf"^Transformation {name} cannot be"):
            skipping.apply(transformation, b, am)
        assert program.to_json() == before, why
    assert skipping.history == "[]" and repr(skipping) == "<Recorder transformations=0>"

    recorder, applied = apply_sequence(program)
    assert sorted(applied) == sorted(CLASSES)
    loops = krel.AnalysisManager(program).loop_analysis()
    assert loops.find_loop_by_indvar("i9").schedule_type.value == "VECTORIZE"
    assert loops.find_loop_by_indvar("i11").schedule_type.value == "CPU_PARALLEL"
    assert type(applied["MapCollapse"].collapsed_loop) is krel.Map
    assert type(applied["TileFusion"].fused_loop) is krel.For
    assert applied["TileFusion"].radius == 0
    assert applied["LocalStorage"].local_container.startswith("_local_storage_T14")
    assert program.exists(applied["LocalStorage"].local_container)
    program.validate()
    run_and_compare(program, tmp_path / "after")

    # The history: compact text, one description per recorded apply, in order, each with the loop
    # information of the IR it was written on.
    history = recorder.get_history()
    assert history == recorder.history
    assert history == json.dumps(json.loads(history), separators=(",", ":"), sort_keys=True, ensure_ascii=False)
    entries = json.loads(history)
    assert [entry["transformation_type"] for entry in entries] == [
        "LoopTiling", "LoopInterchange", "LoopDistribute", "LoopSkewing", "MapCollapse", "LoopTiling",
        "LoopTiling", "TileFusion", "LoopTiling", "LoopPeeling", "VectorizeTransform", "UnrollTransform",
        "OMPTransform", "InLocalStorage", "OutLocalStorage", "LocalStorage"]
    assert repr(recorder) == f"<Recorder transformations={len(entries)}>"
    assert all("loop_info" in entry["subgraph"]["0"] for entry in entries)

    # Replayed on a fresh build (after the same map fusion), the history gives the same program.
    fresh = classes_program()
    fb, fam = krel.StructuredKRELBuilder(fresh), krel.AnalysisManager(fresh)
    krel.MapFusion(fam.loop_analysis().find_loop_by_indvar("i6"), fam.loop_analysis().find_loop_by_indvar("k6")).apply(
        fb, fam)
    krel.Replayer().apply(fb, fam, history)
    assert fresh.to_json() == program.to_json()


# ---- Nodes that are gone ----

def gone(element_id):
    return pytest.raises(krel.InvalidTransformationException,
                         match=rf"^Element with ID {element_id} is no longer in the program\.$")


def test_a_transformation_on_a_loop_that_another_one_replaced_raises_before_any_native_call(small):
    b, am = small.builder, small.manager
    inner_id = small.for_.element_id
    tiling = krel.LoopTiling(small.for_, 2)
    krel.LoopInterchange(small.map, small.for_).apply(b, am)
    recorder = krel.Recorder()
    for call in (lambda: tiling.can_be_applied(b, am), lambda: tiling.apply(b, am),
                 lambda: tiling.try_apply(b, am), lambda: recorder.apply(tiling, b, am),
                 lambda: recorder.apply(tiling, b, am, True), tiling.to_json):
        with gone(inner_id):
            call()
    assert recorder.history == "[]"
    assert tiling.name == "LoopTiling" and repr(tiling) == "<LoopTiling name='LoopTiling'>"
    # The view itself says so too.
    with pytest.raises(RuntimeError, match=rf"^For #{inner_id} is no longer part of its program$"):
        small.for_.indvar


def test_a_transformation_handed_another_programs_builder_raises():
    one, two = Small("one"), Small("two")
    tiling = krel.LoopTiling(one.map, 4)
    # The two programs are built alike, so the id exists in both: the root tells them apart.
    assert one.map.element_id == two.map.element_id
    with gone(one.map.element_id):
        tiling.can_be_applied(two.builder, two.manager)
    with gone(one.map.element_id):
        krel.Recorder().apply(tiling, two.builder, two.manager, True)
    assert tiling.can_be_applied(one.builder, one.manager)


def test_a_distribution_whose_first_child_went_raises():
    """for a { for b { for c } }: the distribution of a keeps b, its first child, which the interchange of
    b and c replaces while a stays."""
    builder = krel.StructuredKRELBuilder("deep")
    builder.add_container("N", INT64, True)
    builder.add_container("B", ROWS, True)
    for var in "abc":
        builder.add_container(var, INT64)
    a = builder.begin_for("a", "0", "N", "1")
    b = builder.begin_for("b", "0", "N", "1")
    c = builder.begin_for("c", "0", str(WIDTH), "1")
    add_statement(builder, TF.fp_add, [("B", "b, c"), ("B", "b, c")], "B", "b, c")
    builder.end_for(), builder.end_for(), builder.end_for()
    manager = krel.AnalysisManager(builder)
    distribute = krel.LoopDistribute(a)
    child_id = b.element_id
    krel.LoopInterchange(b, c).apply(builder, manager)
    assert a.indvar == "a"
    with gone(child_id):
        distribute.can_be_applied(builder, manager)


def tiled_outer_loop():
    """The tile loop of a program held by nothing but the views and the transformation."""
    s = Small()
    program = s.builder.move()
    loop = program.root.child(0)
    tiling = krel.LoopTiling(loop, 4)
    tiling.apply(krel.StructuredKRELBuilder(program), krel.AnalysisManager(program))
    return tiling.outer_loop


def test_a_result_loop_outlives_every_other_reference_to_its_program():
    outer = tiled_outer_loop()
    gc.collect()
    assert outer.indvar.startswith("i_tile")
    assert outer.body.child(0).indvar == "i"
    assert type(outer) is krel.Map


def test_a_result_loop_that_a_later_transformation_replaced_raises(small):
    b, am = small.builder, small.manager
    tiling = krel.LoopTiling(small.for_, 2)
    tiling.apply(b, am)
    outer = tiling.outer_loop
    outer_id = outer.element_id
    krel.LoopInterchange(small.map, outer).apply(b, am)
    with gone(outer_id):
        tiling.outer_loop
    with pytest.raises(RuntimeError, match="is no longer part of its program"):
        outer.indvar


def test_an_open_scope_that_a_transformation_removed_is_refused_cleanly():
    b = krel.StructuredKRELBuilder("open")
    for name, type_ in [("N", INT64), ("B", ROWS)]:
        b.add_container(name, type_, True)
    b.add_container("i", INT64), b.add_container("j", INT64)
    outer = b.begin_for("i", "0", "N", "1")
    inner = b.begin_for("j", "0", str(WIDTH), "1")
    add_statement(b, TF.fp_add, [("B", "i, j"), ("B", "i, j")], "B", "i, j")
    krel.LoopInterchange(outer, inner).apply(b, krel.AnalysisManager(b))
    for call in (b.add_block, b.end_for, lambda: b.begin_map("k", "0", "N", "1"),
                 lambda: add_statement(b, TF.assign, [("B", "i, j")], "B", "i, j")):
        with pytest.raises(RuntimeError, match=rf"open scope of For #\d+ is no longer part of its program"):
            call()
