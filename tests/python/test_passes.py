"""The Python pass classes: Pass has no constructor, each pass reports whether it changed the program, and
LoopSchedulingPass resolves its targets in the scheduler registry before it exists, runs the schedulers
registered at start-up, and hands every schedule it applies to a Recorder, whose history replays to the
same program."""
import gc
import json
import sys

import pytest

from vexo import _krel as krel
from krel_testing.statements import add_statement

INT64 = krel.Scalar(krel.PrimitiveType.Int64)
DOUBLE = krel.Scalar(krel.PrimitiveType.Double)
ARRAY = krel.Pointer(DOUBLE)
TF = krel.TaskletCode


def loop_nests():
    """kernels(n, m, A, B, C, r), every loop unscheduled and every loop variable its own, so that the
    scheduling pass renames nothing and collapses nothing:

    map t < n { C[t] = A[t] + B[t] }
    map i < n { for k < n { map j < n { C[i*n + j] += A[i*n + k] * B[k*n + j] } } }
    map p < n { acc = 0; reduce q < m { acc += A[p*m + q] }; r[p] = acc }

    Returns the program and the element ids of the loops by variable."""
    b = krel.StructuredKRELBuilder("nests")
    for name in ("n", "m"):
        b.add_container(name, INT64, True)
    for name in "ABCr":
        b.add_container(name, ARRAY, True)
    for name in "tikjpq":
        b.add_container(name, INT64)
    for name in ("product", "acc"):
        b.add_container(name, DOUBLE)
    loops = {}

    def st(code, inputs, out, index=""):
        add_statement(b, code, inputs, out, index, DOUBLE)

    loops["t"] = b.begin_map("t", "0", "n", "1")
    st(TF.fp_add, [("A", "t"), ("B", "t")], "C", "t")
    b.end_map()

    loops["i"] = b.begin_map("i", "0", "n", "1")
    loops["k"] = b.begin_for("k", "0", "n", "1")
    loops["j"] = b.begin_map("j", "0", "n", "1")
    st(TF.fp_mul, [("A", "i*n + k"), ("B", "k*n + j")], "product")
    st(TF.fp_add, [("C", "i*n + j"), ("product", "")], "C", "i*n + j")
    b.end_map()
    b.end_for()
    b.end_map()

    loops["p"] = b.begin_map("p", "0", "n", "1")
    st(TF.assign, [("0.0", None)], "acc")
    loops["q"] = b.begin_reduce("q", "0", "m", "1", [("add", "acc")])
    st(TF.fp_add, [("acc", ""), ("A", "p*m + q")], "acc")
    b.end_reduce()
    st(TF.assign, [("acc", "")], "r", "p")
    b.end_map()

    analysis = krel.AnalysisManager(b).loop_analysis()
    ids = {var: analysis.loop_info(loop).element_id for var, loop in loops.items()}
    return b.move(), ids


def editing(program):
    return krel.StructuredKRELBuilder(program), krel.AnalysisManager(program)


def run(pass_, program):
    return pass_.run(*editing(program))


def test_the_classes_derive_from_pass_which_has_no_constructor():
    assert krel.Pass.__subclasses__() == [krel.SymbolPropagation, krel.SymbolPromotion,
                                          krel.SyncConditionPropagation, krel.LoopSchedulingPass]
    with pytest.raises(TypeError):
        krel.Pass()
    cases = [
        (krel.SymbolPropagation(), "SymbolPropagation", "<SymbolPropagation name='SymbolPropagation'>",
         "Create a symbol propagation pass."),
        (krel.SymbolPromotion(), "SymbolPromotion", "<SymbolPromotion name='SymbolPromotion'>",
         "Create a symbol promotion pass."),
        (krel.SyncConditionPropagation(), "SyncConditionPropagation",
         "<SyncConditionPropagation name='SyncConditionPropagation'>",
         "Create a synchronization condition propagation pass.\n\nPropagates synchronization conditions into "
         "GPU-scheduled maps."),
        (krel.LoopSchedulingPass(["openmp", "vectorize"]), "LoopSchedulingPass",
         "<LoopSchedulingPass>", "Create a loop-scheduling pass for the given targets."),
    ]
    for pass_, name, text, doc in cases:
        assert pass_.name == name
        assert repr(pass_) == text
        assert doc in type(pass_).__init__.__doc__
    assert "Run the pass, returning True if the KREL was modified" in krel.Pass.run.__doc__
    assert krel.Pass.name.__doc__ == "Get the pass name"
    assert "Attach a Recorder" in krel.LoopSchedulingPass.set_recorder.__doc__


def test_symbol_promotion_and_propagation_report_the_change():
    b = krel.StructuredKRELBuilder("symbols")
    for name in ("n", "A"):
        b.add_container(name, INT64 if name == "n" else ARRAY, True)
    for name in ("s", "u", "i"):
        b.add_container(name, INT64)
    # s = n + 1 as data flow (promotion moves it into an assignment); u := n, read by the loop bound
    # (propagation forwards n into it).
    add_statement(b, TF.int_add, [("n", ""), ("1", None)], "s", "", INT64)
    b.add_assignments("u", "n")
    b.begin_for("i", "0", "u", "1")
    add_statement(b, TF.fp_add, [("A", "i"), ("A", "s")], "A", "i")
    b.end_for()
    program = b.move()
    for pass_ in (krel.SymbolPromotion(), krel.SymbolPropagation()):
        before = program.to_json()
        assert run(pass_, program) is True, pass_.name
        assert program.to_json() != before
    program.validate()
    assert run(krel.SymbolPromotion(), program) is False


@pytest.mark.parametrize("targets, message", [
    (["openmp", "gpu"], "No loop scheduler registered for target 'gpu'"),
    (["OpenMP"], "No loop scheduler registered for target 'OpenMP'"),
    # The target record's name, not a registry name.
    (["sequential"], "No loop scheduler registered for target 'sequential'"),
])
def test_an_unknown_target_raises_before_a_pass_exists(targets, message):
    with pytest.raises(RuntimeError) as raised:
        krel.LoopSchedulingPass(targets)
    assert str(raised.value) == message


def test_arguments_of_the_wrong_type_raise_type_error():
    program, _ = loop_nests()
    builder, manager = editing(program)
    pass_ = krel.LoopSchedulingPass(["openmp"], offload_unknown_sizes=False)
    for call in (lambda: krel.LoopSchedulingPass("openmp"), lambda: krel.LoopSchedulingPass([1]),
                 lambda: krel.LoopSchedulingPass(["openmp"], None),
                 lambda: krel.LoopSchedulingPass(["openmp"], offload_unknown_sizes=1),
                 lambda: pass_.set_recorder(None), lambda: pass_.run(None, manager),
                 lambda: pass_.run(builder, None), lambda: pass_.run(manager, builder)):
        with pytest.raises(TypeError):
            call()
    assert "CPU_PARALLEL" not in program.loop_report()


@pytest.mark.parametrize("targets, report", [
    ([], {}),
    (["openmp"], {"CPU_PARALLEL": 3}),
    # The innermost loops: the triad's map, the matrix product's map j, the row sums' reduction.
    (["vectorize"], {"VECTORIZE": 3}),
    (["vectorize", "vectorize"], {"VECTORIZE": 3}),
    # The triad's map is parallel now, which the vectoriser leaves alone.
    (["openmp", "vectorize"], {"CPU_PARALLEL": 3, "VECTORIZE": 2}),
])
def test_the_schedulers_registered_at_start_up_schedule_their_loops(targets, report):
    program, _ = loop_nests()
    before = program.to_json()
    assert run(krel.LoopSchedulingPass(targets), program) is bool(report)
    got = {kind: count for kind, count in program.loop_report().items()
           if kind in ("CPU_PARALLEL", "VECTORIZE") and count}
    assert got == report
    if not report:
        assert program.to_json() == before
    program.validate()


def test_a_recorded_schedule_lists_each_application_and_replays_to_the_same_program():
    program, ids = loop_nests()
    pass_ = krel.LoopSchedulingPass(["openmp", "vectorize"])
    recorder = krel.Recorder()
    pass_.set_recorder(recorder)
    assert run(pass_, program) is True
    history = json.loads(recorder.get_history())
    steps = [(step["transformation_type"], step["subgraph"]["0"]["element_id"]) for step in history]
    assert steps == [("OMPTransform", ids["t"]), ("OMPTransform", ids["i"]), ("OMPTransform", ids["p"]),
                     ("VectorizeTransform", ids["j"]), ("VectorizeTransform", ids["q"])]
    assert repr(recorder) == "<Recorder transformations=5>"
    for step in history:
        info = step["subgraph"]["0"]["loop_info"]
        assert info["element_id"] == step["subgraph"]["0"]["element_id"]
    # Each written before its change: the matrix product's map was still sequential around two loops.
    assert history[1]["subgraph"]["0"]["loop_info"]["max_depth"] == 3

    fresh, _ = loop_nests()
    krel.Replayer().apply(*editing(fresh), recorder.history)
    # The barriers the scheduler found the regions can drop are no transformation: the replayed loops
    # keep theirs.
    scheduled = json.loads(program.to_json())
    assert without_barrier_marks(scheduled) and json.loads(fresh.to_json()) == scheduled


def without_barrier_marks(node):
    """Drops the "nowait" marks of the schedules in the document; the count dropped."""
    dropped = 0
    if isinstance(node, dict):
        properties = node.get("properties")
        if isinstance(properties, dict) and properties.pop("nowait", None) is not None:
            dropped += 1
        for value in node.values():
            dropped += without_barrier_marks(value)
    elif isinstance(node, list):
        for value in node:
            dropped += without_barrier_marks(value)
    return dropped


def test_the_pass_keeps_its_recorder_alive_and_the_last_recorder_set_takes_the_descriptions():
    pass_ = krel.LoopSchedulingPass(["openmp"])
    dropped = krel.Recorder()
    count = sys.getrefcount(dropped)
    pass_.set_recorder(dropped)
    assert sys.getrefcount(dropped) == count + 1
    del dropped
    gc.collect()
    assert run(pass_, loop_nests()[0]) is True

    first, second = krel.Recorder(), krel.Recorder()
    pass_.set_recorder(first)
    assert run(pass_, loop_nests()[0]) is True
    pass_.set_recorder(second)
    assert run(pass_, loop_nests()[0]) is True
    assert (repr(first), repr(second)) == ("<Recorder transformations=3>",) * 2


def triangle():
    """tri(A, B): map i < 64 { map j < i + 1 { B[i*64 + j] = A[i*64 + j] + A[i*64 + j] } }. Two map levels
    need no collapse, and the inner bound reads i, so the kernel shaping leaves the inner map as it is:
    the GPU schedulers change the program only by the offload they record. Returns the program and the
    element id of map i."""
    b = krel.StructuredKRELBuilder("tri")
    for name in "AB":
        b.add_container(name, ARRAY, True)
    for name in "ij":
        b.add_container(name, INT64)
    outer = b.begin_map("i", "0", "64", "1")
    b.begin_map("j", "0", "i + 1", "1")
    add_statement(b, TF.fp_add, [("A", "i*64 + j"), ("A", "i*64 + j")], "B", "i*64 + j", DOUBLE)
    b.end_map()
    b.end_map()
    outer_id = krel.AnalysisManager(b).loop_analysis().loop_info(outer).element_id
    return b.move(), outer_id


@pytest.mark.parametrize("target, transformation, block_size, schedule", [
    ("cuda", "CUDATransform", 64, "CUDA"),
    ("rocm", "ROCMTransform", 64, "ROCM"),
])
def test_a_recorded_gpu_schedule_lists_each_offload_and_replays_to_the_same_program(
        target, transformation, block_size, schedule):
    program, outer = triangle()
    pass_ = krel.LoopSchedulingPass([target])
    recorder = krel.Recorder()
    pass_.set_recorder(recorder)
    assert run(pass_, program) is True
    assert program.loop_report().get(schedule) == 1
    history = json.loads(recorder.get_history())
    steps = [(step["transformation_type"], step["subgraph"]["0"]["element_id"], step["parameters"]["block_size"])
             for step in history]
    assert steps == [(transformation, outer, block_size)]
    program.validate()

    fresh, _ = triangle()
    krel.Replayer().apply(*editing(fresh), recorder.history)
    assert fresh.to_json() == program.to_json()


def test_a_recorder_dropped_after_set_recorder_does_not_crash_a_later_gpu_run():
    pass_ = krel.LoopSchedulingPass(["cuda"])
    dropped = krel.Recorder()
    pass_.set_recorder(dropped)
    del dropped
    gc.collect()
    assert run(pass_, triangle()[0]) is True


def mirrored(host_read):
    """mirror(N, A, B): A copied into dA, doubled there by a loop, copied back; B is read on the host when
    host_read, which keeps every argument on the host."""
    b = krel.StructuredKRELBuilder("mirror")
    b.add_container("N", INT64, True)
    for name in "AB":
        b.add_container(name, ARRAY, True)
    b.add_container("dA", ARRAY)
    b.add_container("k", INT64)
    b.add_container("x", DOUBLE)
    b.add_cuda_offloading_block("A", "dA", krel.DataTransferDirection.H2D, krel.BufferLifecycle.ALLOC, ARRAY,
                                "8*N")
    b.begin_for("k", "0", "N", "1")
    add_statement(b, TF.fp_add, [("dA", "k"), ("dA", "k")], "dA", "k", DOUBLE)
    b.end_for()
    b.add_cuda_offloading_block("A", "dA", krel.DataTransferDirection.D2H, krel.BufferLifecycle.FREE, ARRAY,
                                "8*N")
    if host_read:
        add_statement(b, TF.assign, [("B", "0")], "x", "", DOUBLE)
    return b.move()


def storage_of(program, name):
    return json.loads(program.to_json())["containers"][name]["storage_type"]["value"]


@pytest.mark.parametrize("is_rocm, storage", [(False, "NV_Generic"), (True, "AMD_Generic")])
def test_promote_device_residency_keeps_device_only_arguments_on_the_device(is_rocm, storage, capfd):
    kept = mirrored(host_read=True)
    before = kept.to_json()
    capfd.readouterr()
    assert kept.promote_device_residency(is_rocm) is False
    assert capfd.readouterr().err == ""
    # Verbose, the one line that says why.
    assert kept.promote_device_residency(is_rocm, verbose=True) is False
    assert capfd.readouterr().err == "[INFO] promote_device_residency leaves mirror as it was: B is used on the host\n"
    assert kept.to_json() == before

    program = mirrored(host_read=False)
    analysis = krel.AnalysisManager(program).loop_analysis()
    loops = len(analysis.loops())
    # A loop the builder adds leaves the cached answers as they were ...
    editor = krel.StructuredKRELBuilder(program)
    editor.begin_for("k", "0", "N", "1")
    add_statement(editor, TF.fp_add, [("dA", "k"), ("dA", "k")], "dA", "k", DOUBLE)
    editor.end_for()
    assert len(analysis.loops()) == loops
    assert program.promote_device_residency(is_rocm) is True
    program.validate()
    # ... the promotion drops them.
    assert len(analysis.loops()) == loops + 1
    assert storage_of(program, "A") == storage
    # The mirror became the argument itself: no transfer is left.
    assert '"CUDAOffloading"' not in program.to_json()
