import importlib
import subprocess
import sys
import textwrap

import pytest

from vexo import _krel as krel


def test_module_loads_with_its_docstring():
    assert krel.__doc__ == (
        "A JIT compiler for Numpy-based Python programs targeting various hardware backends."
    )


def test_module_file_sits_in_the_package_folder():
    assert krel.__file__.endswith("vexo/_krel.cpython-311-x86_64-linux-gnu.so")


def test_import_again_in_the_same_interpreter_reuses_the_module():
    # A second run of the body would try to bind every class again and fail the import.
    first = sys.modules.pop("vexo._krel")
    try:
        again = importlib.import_module("vexo._krel")
        assert again is first
        assert again.ScheduleType is first.ScheduleType
    finally:
        sys.modules["vexo._krel"] = first


def test_a_failing_module_body_becomes_import_error():
    # Loading the same library under another name runs the body a second time in this interpreter; its
    # classes are bound already, so the body fails, and the import reports the C++ error as ImportError.
    # A subprocess keeps the half-initialised module away from the other tests.
    script = textwrap.dedent("""
        import importlib.machinery, importlib.util
        from vexo import _krel
        loader = importlib.machinery.ExtensionFileLoader("other._krel", _krel.__file__)
        spec = importlib.util.spec_from_file_location("other._krel", _krel.__file__, loader=loader)
        try:
            spec.loader.exec_module(importlib.util.module_from_spec(spec))
        except ImportError as error:
            print(type(error).__name__, error)
        # The first module is untouched and still works.
        print(_krel.ScheduleType.sequential().value)
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            check=True)
    assert result.stdout.splitlines() == [
        'ImportError generic_type: type "PrimitiveType" is already registered!',
        "SEQUENTIAL",
    ]


def test_translator_logs_one_record_and_raises_the_mapped_exception(capfd):
    capfd.readouterr()
    with pytest.raises(RuntimeError) as raised:
        krel.ScheduleType.cuda_offload(krel.TargetLevel(9), 1)
    assert str(raised.value) == "Invalid TargetLevel"
    err = capfd.readouterr().err
    records = [line for line in err.splitlines() if line.startswith("Uncaught exception: ")]
    assert records == ["Uncaught exception: 'Invalid TargetLevel', trace:"]
    # The frames of the throw follow, numbered from 0.
    assert err.splitlines()[1].lstrip().startswith("0# ")


def test_errors_of_python_arguments_are_not_logged(capfd):
    # Overload resolution fails before any C++ code runs: nothing crosses the translator.
    capfd.readouterr()
    with pytest.raises(TypeError):
        krel.ScheduleType.cuda_offload(0, 1)
    assert "Uncaught exception" not in capfd.readouterr().err


@pytest.mark.parametrize(
    "call, exception, message",
    [
        # std::invalid_argument
        (lambda: krel.Tensor(krel.Scalar(krel.Float), ["2"]).squeeze(0), ValueError,
         "cannot squeeze axis with size != 1"),
        # std::out_of_range
        (lambda: krel.Tensor(krel.Scalar(krel.Float), ["2"]).flip(1), IndexError,
         "axis out of range for flip"),
        # the IR's invalid-IR exception
        (lambda: krel.ScheduleType.rocm_offload(krel.WARP, 32, krel.ReduceStrategy(3)), RuntimeError,
         "Invalid ReduceStrategy"),
        # std::bad_optional_access, any other std::exception
        (lambda: krel.Pointer().pointee_type, RuntimeError, "bad optional access"),
    ],
    ids=["invalid_argument", "out_of_range", "invalid_krel", "other_std_exception"],
)
def test_native_exceptions_become_the_standard_python_exceptions(capfd, call, exception, message):
    capfd.readouterr()
    with pytest.raises(exception) as raised:
        call()
    assert type(raised.value) is exception
    assert str(raised.value) == message
    records = [line for line in capfd.readouterr().err.splitlines()
               if line.startswith("Uncaught exception: ")]
    assert len(records) == 1 and records[0].startswith(f"Uncaught exception: '{message}'")
