"""The builder's memory adders from Python: heap buffers allocated, filled, copied into, read by a loop
and released, compiled and run on NumPy arrays; the helpers that place allocations."""
import numpy as np
import pytest

from vexo import _krel as krel

# The backend fixture sets the compiler that the compile tests use.
from krel_testing.loaded_library import LoadedLibrary
from test_compile import DOUBLE, DOUBLE_PTR, INT64, backend  # noqa: F401


def doubled(builder, indvar, bound, source, offset=""):
    """res[offset + indvar] = source[indvar] + source[indvar] for indvar < bound."""
    builder.begin_for(indvar, "0", bound, "1")
    block = builder.add_block()
    add = builder.add_tasklet(block, krel.TaskletCode.fp_add, ["_in1", "_in2"], ["_out"])
    read = builder.add_access(block, source)
    builder.add_memlet(block, read, "void", add, "_in1", indvar)
    builder.add_memlet(block, read, "void", add, "_in2", indvar)
    builder.add_memlet(block, add, "_out", builder.add_access(block, "res"), "void", offset + indvar)
    builder.end_for()


def memory_program():
    """memory(n, x, res) writes 3n doubles of res: [2x, 0, 2x].
    p = malloc(16n) by the block adder, zeroed by a memset node, x copied in by the block adder; a loop
    reads 2n of it; p is freed by the block adder. q = malloc(8n), x copied in and q freed, all three as
    nodes wired by hand."""
    builder = krel.StructuredKRELBuilder("memory")
    for arg, type_ in (("n", INT64), ("x", DOUBLE_PTR), ("res", DOUBLE_PTR)):
        builder.add_container(arg, type_, True)
    for local, type_ in (("p", DOUBLE_PTR), ("q", DOUBLE_PTR), ("i", INT64), ("j", INT64)):
        builder.add_container(local, type_)

    builder.add_malloc_block("p", "16*n")
    block = builder.add_block()
    fill = builder.add_memset(block, "0", "16*n")
    builder.add_memlet(block, builder.add_access(block, "p"), "void", fill, "_ptr")
    builder.add_memcpy_block("x", "p", "8*n")
    doubled(builder, "i", "2*n", "p")
    builder.add_free_block("p")

    block = builder.add_block()
    allocation = builder.add_malloc(block, "8*n")
    builder.add_memlet(block, allocation, "_ret", builder.add_access(block, "q"), "void")
    block = builder.add_block()
    copy = builder.add_memcpy(block, count="8*n")
    builder.add_memlet(block, builder.add_access(block, "x"), "void", copy, "_src")
    builder.add_memlet(block, builder.add_access(block, "q"), "void", copy, "_dst")
    doubled(builder, "j", "n", "q", "2*n + ")
    block = builder.add_block()
    release = builder.add_free(block)
    builder.add_memlet(block, builder.add_access(block, "q"), "void", release, "_ptr")

    assert [node.code for node in (fill, allocation, copy, release)] == ["Memset", "Malloc", "Memcpy", "Free"]
    program = builder.move()
    program.validate()
    return program


def test_memory_adders_compile_to_what_numpy_computes(backend, tmp_path):
    program = memory_program()
    rng = np.random.default_rng(3)
    with LoadedLibrary(program._compile(str(tmp_path), "sequential")) as library:
        entry = library.entry(program)
        for n in (1, 4, 33):
            x = rng.standard_normal(n)
            res = np.full(3 * n, np.nan)
            entry(n, x, res)
            np.testing.assert_array_equal(res, np.concatenate([2 * x, np.zeros(n), 2 * x]))


def test_a_block_adder_for_a_missing_container_adds_nothing():
    builder = krel.StructuredKRELBuilder("f")
    builder.add_container("p", DOUBLE_PTR)
    before = builder.insert_block_at_root_start()
    for call in (lambda: builder.add_malloc_block("ghost", "8"),
                 lambda: builder.add_memcpy_block("p", "ghost", "8"),
                 lambda: builder.add_memcpy_block("ghost", "p", "8"),
                 lambda: builder.add_free_block("ghost")):
        with pytest.raises(RuntimeError, match="Type: Container ghost not found"):
            call()
    program = builder.move()
    assert program.root.size == 1
    assert program.root.child(0).element_id == before.element_id


def test_placement_helpers():
    builder = krel.StructuredKRELBuilder("f")
    builder.add_container("n", INT64, True)
    builder.add_container("i", INT64)
    assert builder.is_hoistable_size("8*n")
    assert builder.is_hoistable_size("16")
    assert not builder.is_hoistable_size("8*i")
    assert builder.get_sizeof(DOUBLE) == "8"
    assert builder.get_sizeof(krel.Scalar(krel.PrimitiveType.Float)) == "4"
    builder.begin_for("i", "0", "n", "1")
    builder.add_block()
    first = builder.insert_block_at_root_start()
    builder.end_for()
    program = builder.move()
    assert program.root.child(0).element_id == first.element_id
