"""The Python transformation interface as far as it stands without the concrete classes: the abstract
base class, the recorder's empty history, its file and its text form, and arguments of the wrong type
refused before any native call."""

import pytest

from vexo import _krel as krel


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
