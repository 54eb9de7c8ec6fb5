"""GPU nests as a front end writes them into a JSON file, read back and printed: what no launch could run
as the host does is refused with a message naming the loop and the axis, before any text (the nests the
generators guard run on the kernel emulation in tests/unit/codegen/gpu/thread_guards_end_to_end_test.cpp).
Kernel maps ("CUDA") have no schedule factory: the file's schedule is written as a front end would write
it."""
import json

import pytest

from vexo import _krel as krel

from krel_testing.statements import add_statement

TF = krel.TaskletCode
INT64 = krel.Scalar(krel.PrimitiveType.Int64)
DOUBLE = krel.Scalar(krel.PrimitiveType.Double)
DEVICE = {"cuda": krel.Pointer(DOUBLE, krel.StorageType.NV_Generic()),
          "rocm": krel.Pointer(DOUBLE, krel.StorageType.AMD_Generic())}
OFFLOAD = {"cuda": krel.ScheduleType.cuda_offload, "rocm": krel.ScheduleType.rocm_offload}


def builder(target, arrays="ABT"):
    b = krel.StructuredKRELBuilder("nest")
    for name in arrays:
        b.add_container(name, DEVICE[target], True)
    b.add_container("N", INT64, True)
    b.add_container("alpha", DOUBLE, True)
    for name in ("i", "j"):
        b.add_container(name, INT64)
    return b


def through_a_file(program, tmp_path, edit=None):
    """The program written to a JSON file (changed by `edit` on the way) and read back."""
    document = json.loads(program.to_json())
    if edit is not None:
        edit(document)
    path = tmp_path / "program.json"
    path.write_text(json.dumps(document))
    return krel.StructuredKREL.from_file(str(path))


def kernel_maps(document, value="CUDA"):
    """Every map of the document becomes a kernel map of its depth's dimension, 8 threads a block."""
    def walk(node, depth):
        if node.get("type") == "map":
            node["schedule_type"] = {"category": 0, "value": value,
                                     "properties": {"dimension": str(depth), "block_size": "8"}}
            depth += 1
        if "root" in node:
            walk(node["root"], depth)
        for child in node.get("children", []):
            walk(child, depth)
    walk(document["root"], 0)


@pytest.mark.parametrize("target", ["cuda", "rocm"])
def test_nests_no_launch_runs_as_the_host_does_are_refused_by_name(tmp_path, target):
    # map i < 2 (X_GRID) { T[i] = alpha; map j < N (Y_GRID 4) { B[N*i + j] = T[i] } }: T is written in the
    # first block along y only, and every block along y reads it; no barrier orders blocks.
    b = builder(target)
    b.begin_map("i", "0", "2", "1", schedule_type=OFFLOAD[target](krel.TargetLevel.X_GRID, 2))
    add_statement(b, TF.assign, [("alpha", "")], "T", "i")
    b.begin_map("j", "0", "N", "1", schedule_type=OFFLOAD[target](krel.TargetLevel.Y_GRID, 4))
    add_statement(b, TF.assign, [("T", "i")], "B", "N*i + j")
    b.end_map()
    b.end_map()
    with pytest.raises(RuntimeError, match=r"kernel kernel_nest_1: a statement of loop #1 \(i\) writes T only "
                                           r"on the threads at index 0 along grid y, and a statement of loop "
                                           r"#\d+ \(j\) uses it on the others along grid y; the threads along "
                                           r"grid y lie in different blocks: only a grid-wide barrier would "
                                           r"order them$"):
        through_a_file(b.move(), tmp_path).to_cpp()

    # A block of 65 threads along z: CUDA takes 64 there, HIP 1024.
    b = builder(target)
    b.begin_map("i", "0", "N", "1", schedule_type=OFFLOAD[target](krel.TargetLevel.Z_BLOCK, 65))
    add_statement(b, TF.assign, [("alpha", "")], "T", "i")
    b.end_map()
    program = through_a_file(b.move(), tmp_path)
    if target == "cuda":
        with pytest.raises(RuntimeError, match=r"^GPUOffloadMapDispatcher: kernel kernel_nest_1: block size 65 "
                                               r"along z \(loop #1, i\) is outside 1\.\.64$"):
            program.to_cpp()
    else:
        assert "hipLaunchKernelGGL(kernel_nest_1" in program.to_cpp()


@pytest.mark.parametrize("shape, message", [
    # map i < N { for k < 4 { map j = k; j < 8 { A[i] = alpha } } }: every thread runs the for loop on its
    # own, so the threads along y would run different iterations of it at once.
    ("for", r"map #\d+ \(j\) along y lies in loop #\d+ \(k\), which each thread runs in order: its "
            r"threads would run different iterations of it at once"),
    # map i < N { map j < i*i { A[i] = alpha } }: the launch, sized on the host, would need the largest i*i
    # of every thread, which only the kernel knows.
    ("square", r"map #\d+ \(j\) along y has a count, max\(0, i\*\*2\), that no launch can cover: it varies "
               r"with i of loop #1 otherwise than linearly"),
    # map i < N { acc = 0; reduce k < N into acc { acc += alpha }; map j < 8 { A[8*i + j] = acc } }: the
    # reduction runs on the threads at index 0 along y alone, and acc is each thread's own.
    ("private", r"a statement of loop #\d+ \(k\) writes acc, which each thread holds for itself, only on the threads at index 0 "
                r"along y, and a statement of loop #\d+ \(j\) reads it on the others"),
])
def test_a_kernel_map_that_no_launch_can_run_is_refused(tmp_path, shape, message):
    b = builder("cuda", "A")
    b.add_container("k", INT64)
    b.begin_map("i", "0", "N", "1")
    if shape == "private":
        b.add_container("acc", DOUBLE)
        add_statement(b, TF.assign, [("0.0", None)], "acc", "", DOUBLE)
        b.begin_reduce("k", "0", "N", "1", [("add", "acc")])
        add_statement(b, TF.fp_add, [("acc", ""), ("alpha", "")], "acc", "")
        b.end_reduce()
        b.begin_map("j", "0", "8", "1")
        add_statement(b, TF.assign, [("acc", "")], "A", "8*i + j")
    elif shape == "for":
        b.begin_for("k", "0", "4", "1")
        b.begin_map("j", "k", "8", "1")
    else:
        b.begin_map("j", "0", "i*i", "1")
    if shape != "private":
        add_statement(b, TF.assign, [("alpha", "")], "A", "i")
    b.end_map()
    if shape == "for":
        b.end_for()
    b.end_map()
    program = through_a_file(b.move(), tmp_path, kernel_maps)
    with pytest.raises(RuntimeError, match=r"^CUDA kernel kernel_nest_1: " + message + "$"):
        program.to_cpp()
