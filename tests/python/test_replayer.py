"""The Python Replayer: a description text replayed on the program a builder edits, whole or not at all,
with the native replayer's errors as Python exceptions, and arguments of the wrong type refused before
anything runs."""
import json

import pytest

from vexo import _krel as krel

from krel_testing.statements import add_statement

INT64 = krel.Scalar(krel.PrimitiveType.Int64)
DOUBLE_PTR = krel.Pointer(krel.Scalar(krel.PrimitiveType.Double))


def program_with_loops():
    """map i < N { C[i] = A[i] + A[i] }; for j < N { C[j] = C[j] + A[j] }, moved into a program; returns
    the program and the element ids of the two loops."""
    builder = krel.StructuredKRELBuilder("replayed")
    builder.add_container("N", INT64, True)
    builder.add_container("A", DOUBLE_PTR, True)
    builder.add_container("C", DOUBLE_PTR, True)
    builder.add_container("i", INT64)
    builder.add_container("j", INT64)
    first = builder.begin_map("i", "0", "N", "1")
    add_statement(builder, krel.TaskletCode.fp_add, [("A", "i"), ("A", "i")], "C", "i")
    builder.end_map()
    second = builder.begin_for("j", "0", "N", "1")
    add_statement(builder, krel.TaskletCode.fp_add, [("C", "j"), ("A", "j")], "C", "j")
    builder.end_for()
    loops = krel.AnalysisManager(builder).loop_analysis()
    ids = [loops.loop_info(first).element_id, loops.loop_info(second).element_id]
    return builder.move(), ids


def tiling(element_id, tile_size=4):
    return {"transformation_type": "LoopTiling", "parameters": {"tile_size": tile_size},
            "subgraph": {"0": {"element_id": element_id}}}


@pytest.fixture
def replay():
    """(program, loop ids, apply(text)): apply replays the text on the program through a fresh builder
    and manager."""
    program, ids = program_with_loops()

    def apply(desc):
        return krel.Replayer().apply(krel.StructuredKRELBuilder(program), krel.AnalysisManager(program), desc)

    return program, ids, apply


def test_a_sequence_applies_in_order(replay):
    program, ids, apply = replay
    before = program.to_json()
    assert apply("[]") is None
    assert program.to_json() == before
    assert apply(json.dumps([tiling(ids[0]), tiling(ids[1], 2)])) is None
    loops = krel.AnalysisManager(program).loop_analysis()
    # Each loop gained its tile loop.
    assert len(loops.loops()) == 4
    assert len(loops.outermost_loops()) == 2


def test_a_loop_view_taken_before_a_replay_stays_usable():
    program, ids = program_with_loops()
    loops = krel.AnalysisManager(program).loop_analysis()
    second = loops.outermost_loops()[1]
    krel.Replayer().apply(krel.StructuredKRELBuilder(program), krel.AnalysisManager(program),
                          json.dumps([tiling(ids[0])]))
    assert krel.AnalysisManager(program).loop_analysis().loop_info(second).element_id == ids[1]


@pytest.mark.parametrize("make_desc, exception, message", [
    (lambda ids: "{}", RuntimeError, r"^Transformation data must be an array\.$"),
    (lambda ids: "[] []", RuntimeError, r"^\[json.exception.parse_error.101\] .*expected end of input"),
    (lambda ids: "[1] // comment", RuntimeError, r"^\[json.exception.parse_error.101\]"),
    (lambda ids: json.dumps([tiling(ids[0]), 3]), RuntimeError,
     r"cannot use operator\[\] with a string argument with number$"),
    (lambda ids: json.dumps([tiling(ids[0]), {"transformation_type": 7}]), RuntimeError,
     r"type must be string, but is number$"),
    # The first entry is valid; a failing later one leaves it unapplied all the same.
    (lambda ids: json.dumps([tiling(ids[0]), {"transformation_type": "Foo"}]),
     krel.InvalidTransformationDescriptionException, r"^Unknown transformation: Foo$"),
    (lambda ids: json.dumps([tiling(ids[0]), {"transformation_type": "MapFusion"}]),
     krel.InvalidTransformationDescriptionException, r"^Unknown transformation: MapFusion$"),
    (lambda ids: json.dumps([tiling(ids[0]), {"subgraph": {}}]),
     krel.InvalidTransformationDescriptionException,
     r'^Replayer: description has no member "transformation_type"$'),
    # Members of the wrong JSON kind are named with what they hold.
    (lambda ids: json.dumps([tiling(ids[0]), dict(tiling(ids[1]), subgraph=[{"element_id": ids[1]}])]),
     krel.InvalidTransformationDescriptionException,
     r'^Replayer: entry 1 \(LoopTiling\): "subgraph" must be an object of nodes by their slot .*, found '
     r'array \[\{"element_id":\d+\}\]$'),
    (lambda ids: json.dumps([tiling(ids[0]), tiling(str(ids[1]))]), krel.InvalidTransformationDescriptionException,
     r'^Replayer: entry 1 \(LoopTiling\): "element_id" of subgraph node "0" must be an unsigned integer, found '
     r'string "\d+"$'),
    (lambda ids: json.dumps([dict(tiling(ids[0]), parameters=[4])]), krel.InvalidTransformationDescriptionException,
     r'^Replayer: entry 0 \(LoopTiling\): "parameters" must be an object, found array \[4\]$'),
    (lambda ids: json.dumps([{"transformation_type": "LoopSplit", "parameters": {"split_point": 5},
                              "subgraph": {"0": {"element_id": ids[0]}}}]),
     krel.InvalidTransformationDescriptionException,
     r'^Replayer: entry 0 \(LoopSplit\): a parameter is of the wrong kind \(.*type must be string, but is '
     r'number\) in "parameters" \{"split_point":5\}$'),
    (lambda ids: json.dumps([tiling(ids[0]), tiling(123456789)]),
     krel.InvalidTransformationDescriptionException, r"^Element with ID 123456789 not found\.$"),
    (lambda ids: json.dumps([tiling(ids[0]), tiling(ids[1], 1)]), krel.InvalidTransformationException,
     r"^Transformation LoopTiling cannot be applied\.$"),
])
def test_a_refused_description_raises_and_changes_nothing(replay, make_desc, exception, message):
    program, ids, apply = replay
    before = program.to_json()
    with pytest.raises(exception, match=message):
        apply(make_desc(ids))
    assert program.to_json() == before


def test_the_exception_types_are_module_attributes_derived_from_exception(replay, capfd):
    for name in ("InvalidTransformationException", "InvalidTransformationDescriptionException"):
        kind = getattr(krel, name)
        assert issubclass(kind, Exception)
        assert kind.__name__ == name
    assert not issubclass(krel.InvalidTransformationException, krel.InvalidTransformationDescriptionException)
    _, _, apply = replay
    capfd.readouterr()
    with pytest.raises(krel.InvalidTransformationDescriptionException) as raised:
        apply('[{"transformation_type": "Foo"}]')
    assert str(raised.value) == "Unknown transformation: Foo"
    # The module's translator logs the native error once before it becomes the Python one.
    records = [line for line in capfd.readouterr().err.splitlines() if line.startswith("Uncaught exception: ")]
    assert records == ["Uncaught exception: 'Unknown transformation: Foo', trace:"]


@pytest.mark.parametrize("call", [
    lambda program: krel.Replayer().apply(krel.StructuredKRELBuilder(program), krel.AnalysisManager(program), []),
    lambda program: krel.Replayer().apply(krel.StructuredKRELBuilder(program), krel.AnalysisManager(program), {}),
    lambda program: krel.Replayer().apply(krel.StructuredKRELBuilder(program), krel.AnalysisManager(program), b"[]"),
    lambda program: krel.Replayer().apply(krel.StructuredKRELBuilder(program), krel.AnalysisManager(program), None),
    lambda program: krel.Replayer().apply(None, krel.AnalysisManager(program), "[]"),
    lambda program: krel.Replayer().apply(krel.StructuredKRELBuilder(program), None, "[]"),
    lambda program: krel.Replayer().apply(krel.StructuredKRELBuilder(program), krel.AnalysisManager(program)),
])
def test_arguments_of_the_wrong_type_raise_type_error(call, capfd):
    program, _ = program_with_loops()
    capfd.readouterr()
    with pytest.raises(TypeError):
        call(program)
    assert "Uncaught exception" not in capfd.readouterr().err


def test_a_manager_of_another_program_is_refused():
    program, ids = program_with_loops()
    other, _ = program_with_loops()
    before = program.to_json()
    with pytest.raises(RuntimeError, match="^The analysis manager belongs to another program"):
        krel.Replayer().apply(krel.StructuredKRELBuilder(program), krel.AnalysisManager(other),
                              json.dumps([tiling(ids[0])]))
    assert program.to_json() == before


def test_text_form_and_docstring():
    assert repr(krel.Replayer()) == "<Replayer>"
    assert krel.Replayer.__init__.__doc__.strip().endswith("Create a Replayer")
    assert "Apply a transformation described by the given JSON description to the KREL using the provided " \
           "builder and analysis manager" in krel.Replayer.apply.__doc__


def test_a_sequence_recorded_from_python_replays_into_the_same_program():
    recorded, ids = program_with_loops()
    fresh, _ = program_with_loops()
    b, am = krel.StructuredKRELBuilder(recorded), krel.AnalysisManager(recorded)
    loops = am.loop_analysis()
    recorder = krel.Recorder()
    first = krel.LoopTiling(loops.find_loop_by_indvar("i"), 8)
    recorder.apply(first, b, am)
    recorder.apply(krel.OMPTransform(first.outer_loop), b, am)
    recorder.apply(krel.LoopTiling(am.loop_analysis().find_loop_by_indvar("j"), 2), b, am)
    assert recorded.to_json() != fresh.to_json()
    krel.Replayer().apply(krel.StructuredKRELBuilder(fresh), krel.AnalysisManager(fresh), recorder.history)
    assert fresh.to_json() == recorded.to_json()
    # One description alone is no sequence.
    with pytest.raises(RuntimeError, match=r"^Transformation data must be an array\.$"):
        krel.Replayer().apply(krel.StructuredKRELBuilder(fresh), krel.AnalysisManager(fresh), first.to_json())
