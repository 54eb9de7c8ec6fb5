import pytest

from vexo import _krel as krel


def location(info):
    return (info.filename, info.function, info.start_line, info.start_column, info.end_line,
            info.end_column)


@pytest.mark.parametrize("arguments, expected", [
    ((), ("", "", 0, 0, 0, 0)),
    (("a.py", 3, 4, 5, 6), ("a.py", "", 3, 4, 5, 6)),
    (("a.py", 9, 8, 1, 0), ("a.py", "", 9, 8, 1, 0)),  # an end before the start is accepted
    (("a.py", "f", 3, 4, 5, 6), ("a.py", "f", 3, 4, 5, 6)),
    (("", 0, 0, 0, 0), ("", "", 0, 0, 0, 0)),
    (("a.py", 2**64 - 1, 0, 0, 0), ("a.py", "", 2**64 - 1, 0, 0, 0)),
])
def test_debug_info_constructors(arguments, expected):
    assert location(krel.DebugInfo(*arguments)) == expected


def test_debug_info_keywords():
    info = krel.DebugInfo(filename="m.py", function="g", start_line=1, start_column=2, end_line=3,
                          end_column=4)
    assert location(info) == ("m.py", "g", 1, 2, 3, 4)


@pytest.mark.parametrize("arguments", [
    ("a.py", -1, 0, 0, 0),
    ("a.py", 1.0, 0, 0, 0),
    ("a.py", 2**64, 0, 0, 0),
    (None, 1, 2, 3, 4),
    ("a.py", 1, 2, 3),
])
def test_debug_info_refuses_bad_arguments(arguments):
    with pytest.raises(TypeError):
        krel.DebugInfo(*arguments)


def test_debug_info_is_read_only():
    info = krel.DebugInfo("a.py", 1, 2, 3, 4)
    with pytest.raises(AttributeError):
        info.start_line = 7
    assert info.start_line == 1


def test_target_options():
    default = krel.TargetOptions()
    assert (default.target, default.category, default.remote_tuning, default.already_normalized) == (
        "", "", False, False)
    options = krel.TargetOptions("openmp", "server")
    assert (options.target, options.category, options.remote_tuning, options.already_normalized) == (
        "openmp", "server", False, False)
    options = krel.TargetOptions("cuda", "hpc", True, True)
    assert (options.remote_tuning, options.already_normalized) == (True, True)
    options = krel.TargetOptions(target="rocm", category="c", already_normalized=True)
    assert (options.target, options.remote_tuning, options.already_normalized) == ("rocm", False, True)


def test_target_options_fields_are_written_in_place():
    options = krel.TargetOptions("openmp", "server")
    options.remote_tuning = True
    assert (options.target, options.category, options.remote_tuning, options.already_normalized) == (
        "openmp", "server", True, False)
    options.already_normalized = True
    options.target = "sequential"
    assert (options.target, options.category, options.remote_tuning, options.already_normalized) == (
        "sequential", "server", True, True)
    with pytest.raises(TypeError):
        options.remote_tuning = "yes"
    with pytest.raises(TypeError):
        krel.TargetOptions("openmp")
