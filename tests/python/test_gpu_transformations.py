"""The GPU offload transformation classes from Python: CUDATransform and CUDAOffloadTransform with their
defaults and conversions, their tests and rewrites of a program (device copies named by the CUDA prefix,
the map's new schedule, transfer nodes around it), their refusals, and a map that another transformation
replaced."""
import json

import pytest

from vexo import _krel as krel

from krel_testing.statements import add_statement

TF = krel.TaskletCode
INT64 = krel.Scalar(krel.PrimitiveType.Int64)
DOUBLE = krel.Scalar(krel.PrimitiveType.Double)
ARRAY = krel.Pointer(DOUBLE)


class Scale:
    """map i < count { B[i] = A[i] * alpha }, then for j < N { B[j] = B[j] + B[j] }: the program, a builder
    and a manager over it, and the two loops as views."""

    def __init__(self, count="N"):
        b = krel.StructuredKRELBuilder("scale")
        for name, type_ in [("N", INT64), ("alpha", DOUBLE), ("A", ARRAY), ("B", ARRAY)]:
            b.add_container(name, type_, True)
        b.add_container("i", INT64)
        b.add_container("j", INT64)
        b.begin_map("i", "0", count, "1")
        add_statement(b, TF.fp_mul, [("A", "i"), ("alpha", "")], "B", "i")
        b.end_map()
        b.begin_for("j", "0", "N", "1")
        add_statement(b, TF.fp_add, [("B", "j"), ("B", "j")], "B", "j")
        b.end_for()
        self.program = b.move()
        self.builder = krel.StructuredKRELBuilder(self.program)
        self.manager = krel.AnalysisManager(self.program)
        loops = self.manager.loop_analysis()
        self.map = loops.find_loop_by_indvar("i")
        self.for_ = loops.find_loop_by_indvar("j")

    def json(self):
        return json.loads(self.program.to_json())


def parameters(transformation):
    return json.loads(transformation.to_json())["parameters"]


def test_defaults_conversions_reprs_and_docstrings():
    s = Scale()
    cuda = krel.CUDATransform(s.map)
    assert parameters(cuda) == {"block_size": 32}
    # Allowed dynamic sizes are written, so that a replay of the description allows them too.
    assert parameters(krel.CUDATransform(map=s.map, block_size=-5, allow_dynamic_sizes=True)) == \
        {"block_size": -5, "allow_dynamic_sizes": True}
    assert repr(cuda) == "<CUDATransform name='CUDATransform'>"
    offload = krel.CUDAOffloadTransform(s.map)
    assert parameters(offload) == {"parallel_size": "32", "target_level": "X_GRID"}
    assert parameters(krel.CUDAOffloadTransform(loop=s.for_, parallel_size=128,
                                                target_level=krel.TargetLevel.Y_BLOCK)) == \
        {"parallel_size": "128", "target_level": "Y_BLOCK"}
    assert repr(offload) == "<CUDAOffloadTransform name='CUDAOffloadTransform'>"
    assert krel.CUDATransform.__init__.__doc__.split("\n\n", 1)[1] == (
        "Create a CUDA offload transformation.\n\nArgs:\n    map: The top-level map to offload to a CUDA kernel "
        "(X dimension)\n    block_size: Threads per block along X (default: 32)\n    allow_dynamic_sizes: Permit "
        "non-constant iteration counts (default: False)\n")
    assert krel.CUDAOffloadTransform.__init__.__doc__.split("\n\n", 1)[1] == (
        "Offload a map to a CUDA kernel dimension (produces a CUDA_Offload schedule).\n\nArgs:\n    loop: The map "
        "to offload\n    parallel_size: Threads/blocks along this dimension (default: 32)\n    target_level: "
        "Grid/block/warp target level (default: X_GRID)\n    allow_dynamic_sizes: Permit non-constant iteration "
        "counts (default: False)\n")
    assert "map: vexo._krel.Map, block_size: int = 32, allow_dynamic_sizes: bool = False" in \
        krel.CUDATransform.__init__.__doc__
    assert "loop: vexo._krel.StructuredLoop, parallel_size: int = 32" in krel.CUDAOffloadTransform.__init__.__doc__


def test_wrong_types_and_sizes_outside_32_bits_are_type_errors():
    s = Scale()
    for arguments in [(s.for_,), (None,), (s.map, 2**31), (s.map, -2**31 - 1), (s.map, 32.0), (s.map, 32, 1),
                      (s.map, 32, None)]:
        with pytest.raises(TypeError, match="incompatible constructor arguments"):
            krel.CUDATransform(*arguments)
    for arguments in [(s.map, 2**31), (s.map, 32, 3), (s.map, 32, krel.ReduceStrategy.Shared), (s.map, 32, None),
                      (s.map, 32, krel.TargetLevel.X_GRID, 0), (None,)]:
        with pytest.raises(TypeError, match="incompatible constructor arguments"):
            krel.CUDAOffloadTransform(*arguments)


def test_a_kernel_map_gets_its_schedule_and_copies_of_its_pointers():
    s = Scale()
    cuda = krel.CUDATransform(s.map, 128, allow_dynamic_sizes=True)
    assert cuda.can_be_applied(s.builder, s.manager)
    cuda.apply(s.builder, s.manager)
    program = s.json()
    device = f"_cuda_{s.map.element_id}_"
    containers = program["containers"]
    for host in ("A", "B"):
        assert containers[device + host]["storage_type"]["value"] == "NV_Generic"
    assert device + "alpha" not in containers
    root = program["root"]["children"]
    # Copy-ins of A and B, the map, the copy-back of B and the free of A, then the loop.
    assert [child["type"] for child in root] == ["block", "block", "map", "block", "block", "for"]
    schedule = root[2]["schedule_type"]
    assert (schedule["value"], schedule["properties"]) == ("CUDA", {"block_size": "128", "dimension": "0"})
    codes = [node["code"] for child in root if child["type"] == "block"
             for node in child["dataflow"]["nodes"] if node["type"] == "library_node"]
    assert codes == ["CUDAOffloading"] * 4


def test_a_level_offload_gets_its_level_and_size():
    s = Scale()
    offload = krel.CUDAOffloadTransform(s.map, 256, krel.TargetLevel.Y_GRID, allow_dynamic_sizes=True)
    assert offload.try_apply(s.builder, s.manager)
    schedule = s.json()["root"]["children"][2]["schedule_type"]
    assert (schedule["value"], schedule["properties"]) == \
        ("CUDA_Offload", {"parallel_size": "256", "target_level": "Y_GRID"})


@pytest.mark.parametrize("make", [
    lambda s: krel.CUDATransform(s.map, 1025),
    lambda s: krel.CUDATransform(s.map, -1),
    # 2**31 iterations of one thread each: one block more than a grid has.
    lambda s: krel.CUDATransform(s.map, 1),
    lambda s: krel.CUDAOffloadTransform(s.map, 0),
    lambda s: krel.CUDAOffloadTransform(s.map, 65536, krel.TargetLevel.Z_GRID),
    lambda s: krel.CUDAOffloadTransform(s.map, 32, krel.TargetLevel.X_BLOCK),
    lambda s: krel.CUDAOffloadTransform(s.for_),
])
def test_refusals_answer_false_and_apply_raises_changing_nothing(make):
    s = Scale("2147483648")
    transformation = make(s)
    before = s.program.to_json()
    assert not transformation.can_be_applied(s.builder, s.manager)
    with pytest.raises(krel.InvalidTransformationException,
                       match=rf"^Transformation {transformation.name} cannot be applied\.$"):
        transformation.apply(s.builder, s.manager)
    assert not transformation.try_apply(s.builder, s.manager)
    assert s.program.to_json() == before


@pytest.mark.parametrize("count, allowed, applies", [
    ("N", False, False), ("N", True, True), ("1000", False, True),
])
def test_a_map_of_a_run_time_count_is_offloaded_only_with_dynamic_sizes(count, allowed, applies):
    for make in (lambda s: krel.CUDATransform(s.map, allow_dynamic_sizes=allowed),
                 lambda s: krel.CUDAOffloadTransform(s.map, allow_dynamic_sizes=allowed)):
        s = Scale(count)
        before = s.program.to_json()
        assert make(s).can_be_applied(s.builder, s.manager) is applies
        assert s.program.to_json() == before


def test_an_untested_transformation_is_tested_by_apply():
    s = Scale()
    krel.CUDATransform(s.map, allow_dynamic_sizes=True).apply(s.builder, s.manager)
    assert s.json()["root"]["children"][2]["schedule_type"]["value"] == "CUDA"


def test_a_map_that_another_transformation_replaced_raises():
    # map i < N { for k < 4 { B[4i + k] = A[4i + k] + A[4i + k] } }, whose map the interchange replaces.
    b = krel.StructuredKRELBuilder("nest")
    for name, type_ in [("N", INT64), ("A", ARRAY), ("B", ARRAY)]:
        b.add_container(name, type_, True)
    b.add_container("i", INT64)
    b.add_container("k", INT64)
    outer = b.begin_map("i", "0", "N", "1")
    inner = b.begin_for("k", "0", "4", "1")
    add_statement(b, TF.fp_add, [("A", "4*i + k"), ("A", "4*i + k")], "B", "4*i + k")
    b.end_for()
    b.end_map()
    am = krel.AnalysisManager(b)
    outer_id = outer.element_id
    made = [krel.CUDATransform(outer), krel.CUDAOffloadTransform(outer)]
    krel.LoopInterchange(outer, inner).apply(b, am)
    for transformation in made:
        for call in (lambda: transformation.can_be_applied(b, am), lambda: transformation.apply(b, am),
                     lambda: transformation.try_apply(b, am), transformation.to_json):
            with pytest.raises(krel.InvalidTransformationException,
                               match=rf"^Element with ID {outer_id} is no longer in the program\.$"):
                call()


def nested_maps(at):
    """map i < N { map j < M { A[at] = A[at] + A[at] } }: the program, a builder, a manager and the two maps."""
    b = krel.StructuredKRELBuilder("nested")
    for name, type_ in [("N", INT64), ("M", INT64), ("A", ARRAY)]:
        b.add_container(name, type_, True)
    b.add_container("i", INT64)
    b.add_container("j", INT64)
    b.begin_map("i", "0", "N", "1")
    b.begin_map("j", "0", "M", "1")
    add_statement(b, TF.fp_add, [("A", at), ("A", at)], "A", at)
    b.end_map()
    b.end_map()
    program = b.move()
    builder = krel.StructuredKRELBuilder(program)
    manager = krel.AnalysisManager(program)
    loops = manager.loop_analysis()
    return program, builder, manager, loops.find_loop_by_indvar("i"), loops.find_loop_by_indvar("j")


def test_a_nested_map_takes_the_next_dimension_of_its_kernel():
    program, builder, manager, outer, inner = nested_maps("j")
    nested = krel.CUDAParallelizeNestedMap(inner, 8)
    assert repr(nested) == "<CUDAParallelizeNestedMap name='CUDAParallelizeNestedMap'>"
    assert krel.CUDAParallelizeNestedMap.__init__.__doc__.split("\n\n", 1)[1] == (
        "Parallelize a nested map as the next CUDA grid dimension (parent X->Y, Y->Z).\n\nArgs:\n    loop: The "
        "nested (sequential) map to parallelize\n    block_size: Threads per block along this dimension\n")
    assert parameters(nested) == {"block_size": 8}
    # Its parent is no kernel yet.
    assert not nested.can_be_applied(builder, manager)
    assert krel.CUDATransform(outer, 32, allow_dynamic_sizes=True).try_apply(builder, manager)
    manager.invalidate_all()
    assert krel.CUDAParallelizeNestedMap(inner, 8).try_apply(builder, manager)
    kernel = next(child for child in json.loads(program.to_json())["root"]["children"] if child["type"] == "map")
    schedule = kernel["root"]["children"][0]["schedule_type"]
    assert (schedule["value"], schedule["properties"]) == ("CUDA", {"block_size": "8", "dimension": "1"})
    for arguments in [(inner, -1), (inner,), (inner, 2 ** 64)]:
        with pytest.raises(TypeError, match="incompatible constructor arguments"):
            krel.CUDAParallelizeNestedMap(*arguments)
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        krel.CUDAParallelizeNestedMap(None, 8)


def nested_kernel():
    """nested_maps over A[M*i + j], the outer map offloaded at X_GRID: the program, a builder, a manager and
    the inner map."""
    program, builder, manager, outer, _ = nested_maps("M*i + j")
    assert krel.CUDAOffloadTransform(outer, 64, allow_dynamic_sizes=True).try_apply(builder, manager)
    manager.invalidate_all()
    return program, builder, manager, manager.loop_analysis().find_loop_by_indvar("j")


def test_a_nested_loop_takes_a_further_level_of_its_kernel():
    program, builder, manager, inner = nested_kernel()
    nested = krel.CUDAOffloadNestedLoop(inner, krel.TargetLevel.X_BLOCK, 128)
    assert repr(nested) == "<CUDAOffloadNestedLoop name='GPUOffloadNestedLoop'>"
    assert nested.name == "GPUOffloadNestedLoop"
    assert krel.CUDAOffloadNestedLoop.__init__.__doc__.split("\n\n", 1)[1] == (
        "Offload a nested (sequential) map/reduce to a further CUDA target level.\n\nArgs:\n    loop: The nested "
        "map or reduce to offload\n    target_level: Block/warp target level (must nest correctly under "
        "ancestors)\n    parallel_size: Threads along this dimension\n")
    assert parameters(nested) == {"parallel_size": "128", "target_level": "X_BLOCK"}
    # A block level needs its grid level above it.
    assert not krel.CUDAOffloadNestedLoop(inner, krel.TargetLevel.Y_BLOCK, 8).can_be_applied(builder, manager)
    assert not krel.CUDAOffloadNestedLoop(inner, krel.TargetLevel.WARP, 32).can_be_applied(builder, manager)
    assert nested.try_apply(builder, manager)
    kernel = next(child for child in json.loads(program.to_json())["root"]["children"] if child["type"] == "map")
    schedule = kernel["root"]["children"][0]["schedule_type"]
    assert (schedule["value"], schedule["properties"]) == \
        ("CUDA_Offload", {"parallel_size": "128", "target_level": "X_BLOCK"})
    for arguments in [(inner, krel.TargetLevel.X_BLOCK), (inner, 3, 8), (inner, krel.TargetLevel.X_BLOCK, 2 ** 31),
                      (inner, krel.TargetLevel.X_BLOCK, 8.0), (None, krel.TargetLevel.X_BLOCK, 8)]:
        with pytest.raises(TypeError, match="incompatible constructor arguments"):
            krel.CUDAOffloadNestedLoop(*arguments)


@pytest.mark.parametrize("schedule", [None, krel.ScheduleType.cuda_offload(krel.TargetLevel.X_GRID, 32)])
def test_sync_condition_propagation_moves_the_guard_below_the_barrier(schedule):
    # map i < N { B[i] = A[i] * alpha; barrier; B[i] = B[i] + B[i] }, offloaded or not.
    b = krel.StructuredKRELBuilder("sync")
    for name, type_ in [("N", INT64), ("alpha", DOUBLE), ("A", ARRAY), ("B", ARRAY)]:
        b.add_container(name, type_, True)
    b.add_container("i", INT64)
    b.begin_map("i", "0", "N", "1", schedule_type=schedule)
    add_statement(b, TF.fp_mul, [("A", "i"), ("alpha", "")], "B", "i")
    b.add_barrier_local_block()
    add_statement(b, TF.fp_add, [("B", "i"), ("B", "i")], "B", "i")
    b.end_map()
    program = b.move()
    builder, manager = krel.StructuredKRELBuilder(program), krel.AnalysisManager(program)
    before = program.to_json()
    if schedule is None:
        assert krel.SyncConditionPropagation().run(builder, manager) is False
        assert program.to_json() == before
        return
    assert krel.SyncConditionPropagation().run(builder, manager) is True
    kernel = next(child for child in json.loads(program.to_json())["root"]["children"] if child["type"] == "map")
    assert kernel["schedule_type"]["properties"]["nested_sync"] == "true"
    assert [child["type"] for child in kernel["root"]["children"]] == ["if_else", "block", "if_else"]
    program.validate()


def row_less_its_sum(sum_loop, sum_var):
    """map i < N { acc = 0; <sum_loop> sum_var < M: acc += A[i*M + sum_var]; map j < M { B[i*M + j] =
    A[i*M + j] - acc } }: the program, a builder, a manager and the inner map."""
    b = krel.StructuredKRELBuilder("rows")
    for name, type_ in [("N", INT64), ("M", INT64), ("A", ARRAY), ("B", ARRAY)]:
        b.add_container(name, type_, True)
    b.add_container("acc", DOUBLE)
    for name in ("i", "j", "l"):
        b.add_container(name, INT64)
    b.begin_map("i", "0", "N", "1")
    add_statement(b, TF.assign, [("0.0", None)], "acc", "", DOUBLE)
    if sum_loop == "reduce":
        b.begin_reduce(sum_var, "0", "M", "1", [("add", "acc")])
    else:
        b.begin_for(sum_var, "0", "M", "1")
    add_statement(b, TF.fp_add, [("acc", ""), ("A", f"i*M + {sum_var}")], "acc", "")
    b.end_reduce() if sum_loop == "reduce" else b.end_for()
    inner = b.begin_map("j", "0", "M", "1")
    add_statement(b, TF.fp_sub, [("A", "i*M + j"), ("acc", "")], "B", "i*M + j")
    b.end_map()
    b.end_map()
    return b.move(), inner


def triangle(step):
    """map i < N { map j from i while j < N step `step` { A[i*N + j] = A[i*N + j] + A[i*N + j] } }."""
    b = krel.StructuredKRELBuilder("triangle")
    for name, type_ in [("N", INT64), ("A", ARRAY)]:
        b.add_container(name, type_, True)
    b.add_container("i", INT64)
    b.add_container("j", INT64)
    b.begin_map("i", "0", "N", "1")
    inner = b.begin_map("j", "i", "N", step)
    add_statement(b, TF.fp_add, [("A", "i*N + j"), ("A", "i*N + j")], "A", "i*N + j")
    b.end_map()
    b.end_map()
    return b.move(), inner


@pytest.mark.parametrize("make, applies", [
    # The sum runs whole on every thread of the row.
    (lambda: row_less_its_sum("for", "l"), True),
    # The map's variable, set from the thread index at the kernel's top, is the For's too: the For would
    # leave it at M before the map's guard reads it.
    (lambda: row_less_its_sum("for", "j"), False),
    # The reduction would accumulate on index 0 along y alone, and acc is each thread's own: the other
    # threads of the row would read 0.
    (lambda: row_less_its_sum("reduce", "l"), False),
    # A launch sized on the host covers a count of N - i by its largest value, N at i = 0.
    (lambda: triangle("1"), True),
    # ceil((N - i) / 3) has its largest value at no end of i's range that the generator could take.
    (lambda: triangle("3"), False),
])
def test_a_nested_map_takes_a_dimension_only_where_its_kernel_can_run_it(make, applies):
    program, inner = make()
    builder = krel.StructuredKRELBuilder(program)
    manager = krel.AnalysisManager(program)
    outer = manager.loop_analysis().find_loop_by_indvar("i")
    assert krel.CUDATransform(outer, 32, allow_dynamic_sizes=True).try_apply(builder, manager)
    manager.invalidate_all()
    assert krel.CUDAParallelizeNestedMap(inner, 8).can_be_applied(builder, manager) is applies
    if applies:
        assert krel.CUDAParallelizeNestedMap(inner, 8).try_apply(builder, manager)
        program.to_cpp()


@pytest.mark.parametrize("target, launch", [("cuda", "<<<"), ("rocm", "hipLaunchKernelGGL(")])
@pytest.mark.parametrize("step", ["1", "3"])
def test_a_scheduled_triangle_is_generated_as_one_kernel(target, launch, step):
    # A step of 3 keeps the inner map in each thread of its row: no launch covers its count.
    program, _ = triangle(step)
    program.schedule(target, "")
    assert program.to_cpp().count(launch) == 1
