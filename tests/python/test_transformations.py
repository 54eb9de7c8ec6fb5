"""The Python transformation interface: the abstract base class, the recorder's empty history, its file
and its text form, arguments of the wrong type refused before any native call, and the recorder applying
concrete transformations (the classes themselves: test_transformation_classes.py)."""
import json

import pytest

from vexo import _krel as krel

from krel_testing.statements import add_statement


def test_transformation_has_no_constructor():
    with pytest.raises(TypeError):
        krel.Transformation()
    for member in ("can_be_applied", "apply", "try_apply", "to_json"):
        assert callable(getattr(krel.Transformation, member))
    assert isinstance(krel.Transformation.name, property)
    assert krel.Transformation.name.__doc__ == "Get the transformation name"


def test_a_fresh_recorder_has_an_empty_history(tmp_path):
    recorder = krel.Recorder()
    assert recorder.history == "[]"
    assert recorder.get_history() == "[]"
    assert repr(recorder) == "<Recorder transformations=0>"
    recorder.save(str(tmp_path / "text.json"))
    recorder.save(tmp_path / "path.json")
    assert (tmp_path / "text.json").read_text() == "[]"
    assert (tmp_path / "path.json").read_text() == "[]"


def test_saving_into_a_missing_folder_raises_runtime_error(tmp_path):
    target = tmp_path / "missing" / "history.json"
    with pytest.raises(RuntimeError, match="^Failed to open file for saving transformations: "):
        krel.Recorder().save(target)
    assert not target.exists()


@pytest.mark.parametrize("call", [
    lambda recorder: recorder.save(None),
    lambda recorder: recorder.save(3),
    lambda recorder: recorder.apply(None, None, None),
    lambda recorder: recorder.apply(recorder, None, None),
])
def test_arguments_of_the_wrong_type_raise_type_error(call, capfd):
    recorder = krel.Recorder()
    capfd.readouterr()
    with pytest.raises(TypeError):
        call(recorder)
    assert "Uncaught exception" not in capfd.readouterr().err
    assert recorder.history == "[]"


def test_docstrings():
    assert krel.Recorder.__init__.__doc__.strip().endswith("Create an empty transformation recorder")
    assert ("Apply a transformation and record it.\n\nArgs:\n    transformation: The transformation to apply\n"
            "    builder: The KREL builder\n    analysis_manager: The analysis manager\n"
            "    skip_if_not_applicable: If True, skip if transformation cannot be applied\n\nReturns:\n"
            "    True if the transformation was applied, False if skipped") in krel.Recorder.apply.__doc__
    assert krel.Recorder.history.__doc__ == "Get the transformation history as a JSON string"
    assert "Save the recorded transformation history to a file" in krel.Recorder.save.__doc__
    assert "Serialize the transformation to a JSON string" in krel.Transformation.to_json.__doc__


def nest():
    """map i < N { for j < 8 { B[i, j] = B[i, j] + B[i, j] } }, held open by its builder; (builder, manager,
    the map, the for)."""
    b = krel.StructuredKRELBuilder("nest")
    b.add_container("N", krel.Scalar(krel.PrimitiveType.Int64), True)
    b.add_container("B", krel.Pointer(krel.Array(krel.Scalar(krel.PrimitiveType.Double), "8")), True)
    for name in ("i", "j"):
        b.add_container(name, krel.Scalar(krel.PrimitiveType.Int64))
    outer = b.begin_map("i", "0", "N", "1")
    inner = b.begin_for("j", "0", "8", "1")
    add_statement(b, krel.TaskletCode.fp_add, [("B", "i, j"), ("B", "i, j")], "B", "i, j")
    b.end_for()
    b.end_map()
    return b, krel.AnalysisManager(b), outer, inner


def test_the_recorder_keeps_the_description_each_transformation_had_before_it_applied():
    b, am, outer, inner = nest()
    recorder = krel.Recorder()
    refused = krel.LoopTiling(outer, 1)
    assert recorder.apply(refused, b, am, True) is False
    assert recorder.apply(refused, b, am, skip_if_not_applicable=True) is False
    with pytest.raises(krel.InvalidTransformationException, match=r"^Transformation LoopTiling cannot be applied\.$"):
        recorder.apply(refused, b, am)
    assert recorder.history == "[]"

    tiling = krel.LoopTiling(outer, 4)
    written = json.loads(tiling.to_json())
    outer_id = outer.element_id
    assert recorder.apply(tiling, b, am) is True
    interchange = krel.LoopInterchange(tiling.inner_loop, inner)
    assert recorder.apply(interchange, b, am, False) is True
    # apply and try_apply of the transformation itself record nothing.
    krel.OMPTransform(tiling.outer_loop).apply(b, am)
    assert krel.UnrollTransform(am.loop_analysis().find_loop_by_indvar("j")).try_apply(b, am)
    assert repr(recorder) == "<Recorder transformations=2>"

    history = recorder.get_history()
    assert history == recorder.history
    assert history == json.dumps(json.loads(history), separators=(",", ":"), sort_keys=True, ensure_ascii=False)
    assert "\n" not in history
    first, second = json.loads(history)
    assert [first["transformation_type"], second["transformation_type"]] == ["LoopTiling", "LoopInterchange"]
    # The first description is the one to_json wrote before the change, plus the loop information of
    # the program as it was: one loop nest of two loops under the map.
    loop_info = first["subgraph"]["0"].pop("loop_info")
    assert first == written
    assert (loop_info["num_loops"], loop_info["max_depth"]) == (2, 2)
    # The interchange was described on the tiled program: its outer loop is the map inside the tile loop.
    assert second["subgraph"]["0"]["element_id"] == outer_id
    assert second["subgraph"]["0"]["loop_info"]["max_depth"] == 2


def test_a_full_unroll_past_the_bound_is_refused_by_every_road_naming_the_bound():
    b = krel.StructuredKRELBuilder("long_walk")
    b.add_container("B", krel.Pointer(krel.Scalar(krel.PrimitiveType.Double)), True)
    b.add_container("j", krel.Scalar(krel.PrimitiveType.Int64))
    b.begin_for("j", "0", "512", "1")
    add_statement(b, krel.TaskletCode.fp_add, [("B", "j"), ("B", "j")], "B", "j")
    b.end_for()
    am = krel.AnalysisManager(b)
    unroll = krel.UnrollTransform(am.loop_analysis().find_loop_by_indvar("j"))
    message = (r"^Transformation UnrollTransform cannot be applied\. Its 512 trips are more than "
               r"UnrollTransform::max_copies \(64 copies of the body\); to unroll it partially, tile it by at "
               r"most that many \(LoopTiling\), peel the tile's loop \(LoopPeeling\) and unroll the full tile's "
               r"loop\.$")
    assert not unroll.can_be_applied(b, am)
    with pytest.raises(krel.InvalidTransformationException, match=message):
        unroll.apply(b, am)
    with pytest.raises(krel.InvalidTransformationException, match=message):
        krel.Recorder().apply(unroll, b, am)
    with pytest.raises(krel.InvalidTransformationException, match=message):
        krel.Replayer().apply(b, am, json.dumps([json.loads(unroll.to_json())]))
