"""Programs built through the Python builder are the programs the IR builder builds: the documents under
corpus/builder/ are written by the C++ unit test BuilderCorpus from the same programs written call by
call with the IR builder, and each view of the Python-built program must match its document, element
ids and debug information included."""

import json

import pytest

from corpus_walk import CORPUS, check_program
from vexo import _krel as krel

INT64 = krel.Scalar(krel.PrimitiveType.Int64)
INT32 = krel.Scalar(krel.PrimitiveType.Int32)
DOUBLE = krel.Scalar(krel.PrimitiveType.Double)
FLOAT = krel.Scalar(krel.PrimitiveType.Float)
DOUBLE_PTR = krel.Pointer(DOUBLE)


def line(number):
    return krel.DebugInfo("prog.py", "kernel", number, 1, number, 20)


def branches_and_loops():
    b = krel.StructuredKRELBuilder("branches_and_loops")
    b.add_container("N", INT64, True)
    for name in ("i", "j", "k", "x"):
        b.add_container(name, INT64)
    b.add_container("acc", DOUBLE)
    b.add_container("m", DOUBLE)

    b.begin_while(line(1))
    b.begin_if("i < N", line(2))
    b.add_assignments("i", "i + 1", line(3))
    b.begin_else(line(4))
    b.begin_if("i == N", debug_info=line(5))
    b.add_break(line(6))
    b.end_if()
    b.add_continue(line(7))
    b.end_if()
    b.end_while()

    b.begin_for("j", "N - 1", "-1", "-1", line(8))
    b.add_assignments("x", "j", line(9))
    b.end_for()

    b.begin_map("k", "0", "N", "1")
    b.add_empty_assignments()
    b.end_map()
    b.begin_map("k", "0", "N", "1", krel.ScheduleType.omp(4), line(10))
    b.add_empty_assignments(line(11))
    b.end_map()

    b.begin_reduce("i", "0", "N", "2", [("add", "acc"), ("max", "m")], krel.ScheduleType.omp())
    b.add_empty_assignments()
    b.end_reduce()
    return b.move()


def data_flow():
    b = krel.StructuredKRELBuilder("data_flow")
    b.add_container("A", DOUBLE_PTR, True)
    b.add_container("B", DOUBLE_PTR, True)
    b.add_container("N", INT64, True)
    b.add_container("i", INT64)
    b.add_container("x", DOUBLE)
    for name in ("a", "b", "c"):
        b.add_container(name, INT32)
    b.add_container("p", DOUBLE_PTR)

    b.begin_for("i", "0", "N", "1")
    b.add_assignment("A(i)", "A(i) - B(i)", line(2))
    b.add_assignment("A(i)", "2*B(i)")
    b.add_assignment("x", "A(i)/B(i)")
    b.end_for()
    b.add_assignment("c", "a + b")
    b.add_assignment("c", "b - a")
    b.add_assignment("p", "A")

    copy = b.add_block(line(3))
    source = b.add_access(copy, "A", line(3))
    move = b.add_tasklet(copy, krel.TaskletCode.assign, ["_in"], ["_out"], line(3))
    sink = b.add_access(copy, "x", line(3))
    b.add_memlet(copy, source, "void", move, "_in", "N - 1", debug_info=line(3))
    b.add_memlet(copy, move, "_out", sink, "void", debug_info=line(3))

    total = b.add_block()
    half = b.add_constant(total, "1.5", DOUBLE)
    read = b.add_access(total, "x")
    add = b.add_tasklet(total, krel.TaskletCode.fp_add, ["_in1", "_in2"], ["_out"])
    write = b.add_access(total, "x")
    b.add_memlet(total, half, "void", add, "_in1")
    b.add_memlet(total, read, "void", add, "_in2")
    b.add_memlet(total, add, "_out", write, "void")

    view = b.add_block()
    b.add_reference_memlet(view, b.add_access(view, "A"), b.add_access(view, "p"), "i + 1")
    return b.move()


def tensor_ops():
    b = krel.StructuredKRELBuilder("tensor_ops")
    b.add_container("n", INT64, True)
    for name in ("x", "y", "z"):
        b.add_container(name, krel.Pointer(FLOAT), True)
    b.add_container("w", krel.Pointer(INT32), True)
    b.add_container("a", FLOAT, True)
    b.add_container("b", FLOAT, True)
    b.add_container("c", FLOAT)
    b.add_container("k", INT32, True)
    vector, point = krel.Tensor(FLOAT, ["n"]), krel.Tensor(FLOAT, [])

    b.add_elementwise_op("max", "x", vector, "y", vector, "z", vector, line(1))
    b.add_elementwise_op("mul", "z", vector, "2", point, "y", vector)
    b.add_elementwise_op("add", "a", point, "b", point, "c", point, line(2))
    b.add_elementwise_op("max", "a", point, "a", point, "c", point)
    b.add_elementwise_tasklet_op(krel.TaskletCode.fp_fma, ["x", "y", "x"], [vector] * 3, "z", vector, line(3))
    b.add_elementwise_tasklet_op(krel.TaskletCode.fp_mul, ["a", "0.5"], [point, point], "c", point)
    b.add_elementwise_cmath_op(krel.CMathFunction.atan2, "x", vector, "y", vector, "z", vector, line(4))
    b.add_elementwise_unary_cmath_op(krel.CMathFunction.exp, "x", vector, "z", vector)
    b.add_elementwise_unary_op("sigmoid", "x", vector, "z", vector, line(5))
    b.add_relu("x", vector, "z", vector)
    b.add_gelu("x", vector, "z", vector, tanh_approx=True)
    b.add_cast_op("x", vector, "w", krel.Tensor(INT32, ["n"]), line(6))
    b.add_reduce_op("sum", "x", krel.Tensor(FLOAT, ["n", "4"]), "z", vector, [1], False, line(7))
    b.add_reduce_op("softmax", "x", krel.Tensor(FLOAT, ["n", "4"]), "y", krel.Tensor(FLOAT, ["n", "4"]), [-1], False)
    b.add_arange("k", INT32, "100", INT32, "3", INT32, "w", krel.Tensor(INT32, ["n"]), line(8))
    b.add_fill_op("1.5", FLOAT, "z", vector)
    b.add_fill_op("a", FLOAT, "z", vector)
    return b.move()


PROGRAMS = {"branches_and_loops": branches_and_loops, "data_flow": data_flow, "tensor_ops": tensor_ops}


def test_every_document_has_a_program():
    assert sorted(path.stem for path in (CORPUS / "builder").glob("*.json")) == sorted(PROGRAMS)


@pytest.mark.parametrize("name", sorted(PROGRAMS))
def test_python_builder_builds_the_document(name):
    document = json.loads((CORPUS / "builder" / f"{name}.json").read_text())
    program = PROGRAMS[name]()
    program.validate()
    check_program(program, document)
    # Everything the views do not show, node attributes and memlet types included.
    assert json.loads(program.to_json()) == document
