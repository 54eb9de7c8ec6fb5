import pytest

from vexo import _krel as krel

CAST_MESSAGE = ("Unable to cast Python instance of type {} to C++ type '?' (#define "
                "PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for details)")


def test_no_constructor():
    with pytest.raises(TypeError, match="No constructor defined!$"):
        krel.ScheduleType()


def test_sequential():
    schedule = krel.ScheduleType.sequential()
    assert schedule.value == "SEQUENTIAL"
    assert schedule.category == krel.ScheduleTypeCategory.None_
    assert schedule.properties == {}
    assert repr(schedule) == "<ScheduleType value='SEQUENTIAL'>"


def test_every_factory_gives_a_new_object():
    assert krel.ScheduleType.sequential() is not krel.ScheduleType.sequential()
    assert krel.ScheduleType.sequential() != krel.ScheduleType.sequential()


class Index:
    def __index__(self):
        return 3


@pytest.mark.parametrize("argument, properties", [
    ((), {}),
    ((None,), {}),
    ((8,), {"num_threads": "8"}),
    ((1,), {"num_threads": "1"}),
    ((Index(),), {"num_threads": "3"}),
    ((2**40,), {"num_threads": str(2**40)}),
])
def test_omp(argument, properties):
    schedule = krel.ScheduleType.omp(*argument)
    assert schedule.value == "CPU_PARALLEL"
    assert schedule.category == krel.Parallelizer
    assert schedule.properties == properties
    assert repr(schedule) == "<ScheduleType value='CPU_PARALLEL'>"


@pytest.mark.parametrize("threads", [0, -1, -2**40])
def test_omp_refuses_thread_counts_below_one(threads):
    with pytest.raises(ValueError, match=f"^ScheduleType.omp: num_threads must be at least 1, got {threads}$"):
        krel.ScheduleType.omp(threads)


@pytest.mark.parametrize("argument, type_text", [
    (2.0, "<class 'float'>"),
    ("8", "<class 'str'>"),
    (object(), "<class 'object'>"),
])
def test_omp_refuses_non_integers_with_the_cast_message(argument, type_text):
    with pytest.raises(RuntimeError) as raised:
        krel.ScheduleType.omp(argument)
    assert str(raised.value) == CAST_MESSAGE.format(type_text)


@pytest.mark.parametrize("factory, value", [("cuda_offload", "CUDA_Offload"),
                                            ("rocm_offload", "ROCM_Offload")])
def test_offload_properties(factory, value):
    make = getattr(krel.ScheduleType, factory)
    schedule = make(krel.X_GRID, 32)
    assert schedule.value == value
    assert schedule.category == krel.Offloader
    assert schedule.properties == {"target_level": "X_GRID", "parallel_size": "32"}
    assert repr(schedule) == f"<ScheduleType value='{value}'>"

    levels = ["X_GRID", "Y_GRID", "Z_GRID", "X_BLOCK", "Y_BLOCK", "Z_BLOCK", "WARP"]
    for level in levels:
        assert make(getattr(krel, level), 1).properties["target_level"] == level
    for strategy, text in [(krel.Register, "register"), (krel.Shared, "shared"), (krel.Global, "global")]:
        properties = make(krel.WARP, 32, strategy).properties
        assert properties == {"target_level": "WARP", "parallel_size": "32", "partial_storage": text}
    assert make(krel.X_BLOCK, 64, krel.Shared, "partials").properties == {
        "target_level": "X_BLOCK", "parallel_size": "64", "partial_storage": "shared",
        "partial_container": "partials"}
    assert make(krel.X_BLOCK, 64, partial_container=b"buf").properties == {
        "target_level": "X_BLOCK", "parallel_size": "64", "partial_container": "buf"}
    # Sizes are stored as given; the GPU passes judge them later.
    assert make(krel.X_BLOCK, 0).properties["parallel_size"] == "0"
    assert make(krel.X_BLOCK, -4).properties["parallel_size"] == "-4"
    assert make(krel.X_BLOCK, 2**31 - 1).properties["parallel_size"] == str(2**31 - 1)
    assert make(krel.X_BLOCK, -2**31).properties["parallel_size"] == str(-2**31)
    assert make(krel.X_BLOCK, Index()).properties["parallel_size"] == "3"


@pytest.mark.parametrize("factory", ["cuda_offload", "rocm_offload"])
def test_offload_failures(factory):
    make = getattr(krel.ScheduleType, factory)
    for size in (2**31, -2**31 - 1, 2**63 - 1):
        with pytest.raises(ValueError, match=(f"^ScheduleType.{factory}: parallel_size must fit in a "
                                              f"signed 32-bit integer, got {size}$")):
            make(krel.X_GRID, size)
    with pytest.raises(RuntimeError, match="^Invalid TargetLevel$"):
        make(krel.TargetLevel(9), 1)
    with pytest.raises(RuntimeError, match="^Invalid TargetLevel$"):
        make(krel.TargetLevel(-1), 1, krel.ReduceStrategy(3))  # the level is checked first
    with pytest.raises(RuntimeError, match="^Invalid ReduceStrategy$"):
        make(krel.WARP, 32, krel.ReduceStrategy(3), 7)  # the strategy before the container
    with pytest.raises(RuntimeError) as raised:
        make(krel.WARP, 32, 0)
    assert str(raised.value) == CAST_MESSAGE.format("<class 'int'>")
    with pytest.raises(RuntimeError) as raised:
        make(krel.WARP, 32, krel.Register, 7)
    assert str(raised.value) == CAST_MESSAGE.format("<class 'int'>")
    for arguments in [(0, 32), (krel.Register, 32), (krel.WARP, 32.0), (krel.WARP, "32"),
                      (krel.WARP,), (krel.WARP, 2**63)]:
        with pytest.raises(TypeError):
            make(*arguments)


def test_properties_are_a_copy():
    schedule = krel.ScheduleType.cuda_offload(krel.X_GRID, 32)
    schedule.properties["target_level"] = "WARP"
    schedule.properties.clear()
    assert schedule.properties == {"target_level": "X_GRID", "parallel_size": "32"}


def test_docstrings():
    assert krel.ScheduleType.value.__doc__ == "Get the schedule type identifier"
    assert krel.ScheduleType.category.__doc__ == "Get the schedule type category"
    assert krel.ScheduleType.properties.__doc__ == "Get all schedule properties"
    assert krel.ScheduleType.sequential.__doc__.endswith("Create a sequential schedule type\n")
